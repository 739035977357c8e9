// Little-endian fields of the filter's requests and replies, as the tests spell them.
#pragma once
#include <cstdint>
#include <string>

inline std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
inline std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// A text after its 16-bit length.
inline std::string sized(const std::string& s) { return u16(static_cast<uint16_t>(s.size())) + s; }
