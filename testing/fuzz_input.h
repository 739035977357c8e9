// The input of a fuzz target that scripts a catalogue, read a byte or a run
// at a time (zeros and short runs once it is spent), and a text written as an
// SQL blob literal so that no byte of it can end the statement.
//
//   fuzz_input_s in{data, data + size};
//   const size_t rows = in.byte() % 8;
//   const std::string v = "CAST(" + fuzz_sql_blob(in.bytes(in.byte())) + " AS TEXT)";
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct fuzz_input_s {
  const uint8_t* at;
  const uint8_t* end;
  uint8_t byte() { return at < end ? *at++ : 0; }
  std::string bytes(size_t n) {
    std::string s;
    while (n-- && at < end) s += char(*at++);
    return s;
  }
};

inline std::string fuzz_sql_blob(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "X'";
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out + "'";
}
