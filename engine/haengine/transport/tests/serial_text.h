// The bytes of a command or reply as text, for comparing payloads in tests.
#pragma once
#include <string>

#include "utl/serial_data.h"

inline std::string text_of(const base_serial_data_c& d) {
  return std::string(reinterpret_cast<const char*>(d.get_data()), d.get_size());
}
