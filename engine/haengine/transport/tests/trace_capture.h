// Captures the trace lines written while a piece of code runs (the trace
// library echoes its lines to standard output in verbose mode).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tlog/zktr_api.h"

template <class F>
std::string captured_trace(F&& f) {
  zktr_set_verbose(1);
  testing::internal::CaptureStdout();
  f();
  std::string out = testing::internal::GetCapturedStdout();
  zktr_set_verbose(0);
  return out;
}
