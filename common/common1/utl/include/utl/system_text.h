// The system's text for an error number, for trace lines.
#pragma once
#include <cstdint>
#include <string>

#include "utl/stream.h"

inline std::string system_text(uint32_t code) {
  utl_stream_c s;
  s.add_system_error_text(false, static_cast<int>(code));
  return s.c_str();
}
