// Names of the host that a Windows path cannot hold as they are. A Linux name
// may contain '\' (a separator to the engine) and ':' (a drive's or a named
// stream's mark). Where a host name enters the engine each of the two becomes a
// private-use code point, as other Windows-path systems on POSIX hosts carry
// them: '\' U+F05C, ':' U+F03A (UTF-8 "\xEF\x81\x9C", "\xEF\x80\xBA"). Where an
// engine path leaves for the host the code points become the characters again.
// A name holding neither maps to itself, byte for byte.
//
//   plat::engine_name("12:30.log")           -> "12\xEF\x80\xBA" "30.log"
//   plat::host_name("C:\\d\\12\xEF\x80\xBA" "30.log:s")  -> "C:\\d\\12:30.log:s"
//
// The one ambiguity left: a host name that already holds U+F05C or U+F03A
// comes back from the engine with '\' or ':' in their place.
#pragma once
#include <string>
#include <string_view>

namespace plat {

inline constexpr std::string_view engine_backslash = "\xEF\x81\x9C";  // U+F05C
inline constexpr std::string_view engine_colon = "\xEF\x80\xBA";      // U+F03A

// A host name component, or a host path ('/' its only separator: every
// component of it), as the engine carries it. Never an engine path: its drive
// and separators would change.
std::string engine_name(std::string_view host);
// An engine name component, a path below a drive or volume root, or a whole
// engine path (its drive, separators and a stream's ':' are real characters
// and stay), as the host names it.
std::string host_name(std::string_view engine);
// Whether the text holds a '\' or ':' that engine_name changes; whether it
// holds a code point that host_name changes. Cheap checks before a copy.
bool needs_engine_name(std::string_view host);
bool needs_host_name(std::string_view engine);

}  // namespace plat
