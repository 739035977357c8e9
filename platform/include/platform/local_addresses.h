// This host's own IPv4 addresses: as resolving the host's name gives them, and
// as its interfaces carry them.
//
// Either list may be fixed in the text file <host root>/local_addresses.cfg:
// one dotted address a line, '#' starts a comment, blank lines ignored.
// Without the file the computer's name (get_computer_name_ex) is resolved for
// real, and the interfaces are the kernel's. A file with a line that is no IPv4
// address fails the query (ERROR_INVALID_DATA), as does a file without any
// address.
#pragma once
#include <cstdint>
#include <vector>

namespace plat {

inline constexpr const char* local_addresses_file_name = "local_addresses.cfg";

// The addresses in host byte order, in the file's (or the resolver's) order
// without repeats. False with the last error set when none can be had.
bool get_local_ip_addresses(std::vector<uint32_t>* addresses);
// The addresses configured on this host's interfaces, loopback's too, in the
// host's network namespace when its root names one (platform/host_netns.h):
// what "is this address on this host" asks, where a name may resolve to
// another host's address or to none. False with the last error set when the
// interfaces cannot be read.
bool get_interface_ip_addresses(std::vector<uint32_t>* addresses);
// Whether the address (host byte order) is one of this host's.
bool is_ip_present(uint32_t address);

}  // namespace plat
