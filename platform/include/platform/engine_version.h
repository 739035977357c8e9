// The engine version this host's engine announces to its peers. Tests run an
// engine that looks older by writing one line into <host root>/engine_version:
//   16.5.6.120
// Without the file (or with one that does not read as a version) the built-in
// version applies.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

inline constexpr const char* engine_version_file_name = "engine_version";
inline constexpr const char* builtin_engine_version = "16.5.7.4795";

// The dotted version text ("16.5.7.4795"); read at every call.
std::string engine_version();
// The packed form peers compare: 6 bits major, 6 minor, 6 update, 14 build.
uint32_t engine_version_packed();
// 1 to 4 dotted decimal numbers, each within its field (missing ones are 0):
// true with the packed form; false for anything else.
bool pack_engine_version(std::string_view text, uint32_t* packed);

}  // namespace plat
