// Captures the trace lines written while some code runs (the trace
// library echoes its lines to standard output in verbose mode).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "remove_tree.h"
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

// The same with every trace level on, logging into a scratch directory that
// is removed afterwards; the trace is then put back as the process started it.
template <class F>
std::string captured_trace_all_levels(F&& f) {
  char pattern[] = "/tmp/transport_trace_XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string config = dir + "/t.tlog";
  auto load = [&](const std::string& text) {
    FILE* file = fopen(config.c_str(), "w");
    if (!file) return;
    fputs(text.c_str(), file);
    fclose(file);
    char reply[4096];
    size_t size = sizeof reply;
    zktr_reparse_file(reply, size, config.c_str());
  };
  load("LogDirectoryName " + dir + "/log\nDefaultLoggingRank all\n");
  std::string out = captured_trace(f);
  zktr_reset();
  if (!ha_test::remove_tree(dir)) ADD_FAILURE() << dir;
  return out;
}
