// What the test program and the peer program z_peer say to each other: the
// command types they use and the values they carry.
#pragma once
#include <cstdint>

namespace z_peer_n {

// The peer answers with "Echo" = the request's "Text" and "From" = the
// request's sender id.
inline constexpr int32_t cmd_echo = 2;
// The peer waits "DelayMs" before it answers.
inline constexpr int32_t cmd_slow = 3;
// The peer answers at once and then, from its main thread, sends cmd_echo and
// a file of kind "Report" back on the same connection and reports with
// cmd_report.
inline constexpr int32_t cmd_reverse = 4;
// The peer reports the outcome of its own sends: "EchoRc", "EchoText",
// "FileRc", "FileReply".
inline constexpr int32_t cmd_report = 5;
// The peer ends.
inline constexpr int32_t cmd_quit = 6;

// The peer's own id and the id it expects of the test program.
inline constexpr uint64_t peer_id = 77;
inline constexpr uint64_t test_id = 5;

// The content of the file the peer sends back.
inline constexpr const char* peer_file_text = "file from the peer\n";

// A 64-bit FNV-1a hash of bytes.
inline uint64_t hash_bytes(const void* data, uint64_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t h = 1469598103934665603ull;
  for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

}  // namespace z_peer_n
