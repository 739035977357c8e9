// Collects what the trace writes while it lives.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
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

// Like trace_capture_c, but read while the capture goes on (text() ends
// trace_capture_c's): for a test that waits for a line another thread traces.
class trace_watch_c {
 public:
  trace_watch_c() {
    std::fflush(stdout);
    char path[] = "/tmp/trace_watch_XXXXXX";
    _file = ::mkstemp(path);
    if (_file >= 0) ::unlink(path);
    _saved = ::dup(STDOUT_FILENO);
    if (_file >= 0 && _saved >= 0) ::dup2(_file, STDOUT_FILENO);
    zktr_set_verbose(1);
  }
  ~trace_watch_c() {
    zktr_set_verbose(0);
    std::fflush(stdout);
    if (_saved >= 0) {
      ::dup2(_saved, STDOUT_FILENO);
      ::close(_saved);
    }
    if (_file >= 0) ::close(_file);
  }
  trace_watch_c(const trace_watch_c&) = delete;
  trace_watch_c& operator=(const trace_watch_c&) = delete;
  // Everything traced so far.
  std::string text() {
    std::fflush(stdout);
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (ssize_t n; _file >= 0 && (n = ::pread(_file, buf, sizeof buf, at)) > 0; at += n) out.append(buf, size_t(n));
    return out;
  }
  size_t count(const std::string& part) {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) ++n;
    return n;
  }

 private:
  int _file = -1;
  int _saved = -1;
};
