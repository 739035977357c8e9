// The four requests the engine sends the rewind filter, decoded byte for byte:
// numbers little-endian, a string item a u16 byte length and UTF-16LE units
// without a terminator. Everything not exactly one of these is refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "fltlib/zkrw_wire.h"

namespace zkrwd {

inline constexpr uint32_t kind_start = zkrw_wire::start_subject;
inline constexpr uint32_t kind_stop = zkrw_wire::stop_subject;
inline constexpr uint32_t kind_fetch = zkrw_wire::fetch_message;
inline constexpr uint32_t kind_config = zkrw_wire::set_config;
// The longest path text a string item may carry, in UTF-16 units.
inline constexpr size_t max_item_units = 4096;

struct request_s {
  uint32_t kind = 0;
  uint32_t subject = 0;  // start, stop
  // start: the NT volume names ("\??\Volume{...}\") and the paths below them, UTF-8.
  std::string source_volume, source_path, spool_volume, spool_path;
  uint32_t config = 0, value = 0;  // set configuration
};

// False with the reason for anything else: an unknown kind, a short or long
// request, an odd or oversized item, bad UTF-16 or a NUL inside a text.
bool decode_request(const void* data, size_t n, request_s* out, std::string* why);

}  // namespace zkrwd
