// A user-facing message being built: its text comes from the message store
// by identifier, and each argument fills the next numbered placeholder.
//
//   message_c m("er00012");            // looked up as "ER00012"
//   m << "S1" << host;                  // "%1" gets S1, then "%2" gets host
//   report(m.text());
//
// An argument with no placeholder left is appended in brackets.
#pragma once
#include <cstdint>

#include "utl/stream.h"

class message_c {
 public:
  explicit message_c(const char* id);
  ~message_c() = default;
  message_c(const message_c& other) = default;
  // Copies identifier, text and found flag; the argument number stays.
  message_c& operator=(const message_c& other);

  const char* text() const { return _text.c_str(); }
  const char* id() const { return _id.c_str(); }
  bool is_found() const { return _found; }

  // Fills the next placeholder with text, or appends "[text]".
  void _format_message(const char* text);

  message_c& operator<<(const char* text);
  message_c& operator<<(const utl_stream_c& text);
  message_c& operator<<(int value);
  message_c& operator<<(long value);
  message_c& operator<<(unsigned int value);
  message_c& operator<<(unsigned long value);
  message_c& operator<<(unsigned short value);
  message_c& operator<<(long long value);
  // The number in decimal as the next parameter; returns this message so
  // that calls chain.
  message_c& add_u64_param(uint64_t value);

 private:
  utl_stream_c _id;
  utl_stream_c _text;
  uint32_t _next = 1;
  bool _found = false;
};
