// Collects what the trace writes while it lives.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tlog/zktr_api.h"

class trace_capture_c {
 public:
  trace_capture_c() {
    zktr_set_verbose(1);
    testing::internal::CaptureStdout();
  }
  ~trace_capture_c() { text(); }
  trace_capture_c(const trace_capture_c&) = delete;
  trace_capture_c& operator=(const trace_capture_c&) = delete;
  const std::string& text() {
    if (!_done) {
      _text = testing::internal::GetCapturedStdout();
      zktr_set_verbose(0);
      _done = true;
    }
    return _text;
  }
  bool holds(const std::string& part) { return text().find(part) != std::string::npos; }

 private:
  std::string _text;
  bool _done = false;
};
