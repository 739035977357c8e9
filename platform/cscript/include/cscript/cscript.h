// The console script host of this system: it runs exactly the two address
// scripts the engine writes (known by their fixed lines), performing their
// loops against platform/netcfg in the host's network namespace, printing
// their output lines and ending with their exit code. Any other script is
// refused (exit code 1, an error line, nothing run).
//
//   cscript [//nologo] [//hostroot:<dir>] <script>
//
// The fixed pauses (5000 ms between EnableStatic attempts, 1000 ms between
// pings) sleep, unless "<host root>/cscript/pauses" exists: then each is
// appended there in milliseconds and skipped (tests).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace cscript {

enum class kind_e { none, add, remove };

struct script_s {
  kind_e kind = kind_e::none;
  std::string host_ip;
  std::vector<std::string> addrs, subnets;
  bool new_first = false;  // the add script's new-address loop runs first
};

inline constexpr size_t max_script_bytes = 1u << 20;
inline constexpr size_t max_addresses = 4096;

// The script a text holds; kind none with why when it is not one of the two.
script_s read_script(std::string_view text, std::string* why);
// Runs a read script: its output lines appended to out, its exit code returned.
int run(const script_s& script, std::vector<std::string>* out);

}  // namespace cscript
