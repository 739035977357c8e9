// Other hosts this host reaches by name, each the host root that stands for
// it: the table "<host root>/remote_hosts.cfg", one "name root" a line ('#'
// a comment), names compared without regard to case. A root must be an
// absolute path without "." or ".." parts; a line that breaks this is left out.
//
//   std::string root;
//   if (plat::remote_host_root("dns1.ha.test", &root)) ... root + "/registry"
#pragma once
#include <string>
#include <string_view>

namespace plat {

inline constexpr const char* remote_hosts_file = "remote_hosts.cfg";
inline constexpr size_t max_remote_hosts_bytes = 1u << 20;

// The root of machine; false when the table has no such host.
bool remote_host_root(std::string_view machine, std::string* root);
// The table's text read the same way (a fuzz target's entry).
bool remote_host_root_in(std::string_view table, std::string_view machine, std::string* root);

}  // namespace plat
