// One SMTP server reply as it arrives, in pieces of any size: lines end in
// CR LF; the reply ends at its first final line ("250 ..." or a bare "250"),
// after any continuation lines ("250-..."). Bounded, so that a server cannot
// grow the client's memory with a reply that never ends.
#pragma once
#include <cstddef>
#include <string>

class smtp_reply_c {
 public:
  static constexpr size_t max_length = 65536;
  static constexpr int incomplete = -1;
  static constexpr int too_long = -2;

  void clear();
  // Appends received bytes: the reply's three-digit code once its final line
  // is there, incomplete before, too_long when max_length bytes hold no
  // final line (bytes past the bound are not kept).
  int feed(const char* bytes, size_t n);
  // Every line received, the unterminated tail included.
  const std::string& text() const { return _text; }
  int code() const { return _code; }

 private:
  std::string _text;
  size_t _scanned = 0;  // start of the first line not yet looked at
  int _code = incomplete;
};
