// Network drive connections (WNetAddConnection2 / WNetCancelConnection2) to
// the shares of this host: "\\srv\share" is the folder "<host root>/unc/srv/
// share/". A share with a credentials file "<host root>/unc/srv/share.cred"
// (0600; lines "user salt-hex sha256(salt+password)-hex") is reached only
// after a connection made with one of them; without the file the current
// credentials will do. Connections made live in "<host root>/net_use.cfg",
// one "\\srv\share" a line; nothing is mounted. Another host, a server the
// remote-hosts table names (platform/remote_hosts.h), keeps its shares and
// their credentials files the same way below its own root:
// "<its root>/unc/srv/share/".
//
//   if (uint32_t e = plat::net_use_add("\\\\srv\\logs", user, password)) ...;  // 5, 1326, 67
//   std::string host;
//   if (plat::net_use_host_path("\\\\srv\\logs\\a\\b.txt", &host)) ...
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

inline constexpr uint32_t ERROR_BAD_NET_NAME = 67;
inline constexpr const char* net_use_file = "net_use.cfg";
inline constexpr size_t max_net_use_bytes = 1u << 16;

// "\\server\share[\rest]" taken apart. Names are one plain component each (no
// "." or "..", no '/', ':' or NUL); rest holds such components joined by '/',
// without a trailing one. False for anything else.
struct unc_path_s {
  std::string server, share, rest;
};
bool parse_unc_path(std::string_view path, unc_path_s* out);

// Connects to the share of remote (a longer path names its share). user empty:
// the current credentials, which a share with a credentials file refuses with
// ERROR_ACCESS_DENIED until it is connected; a user or password the file lacks is ERROR_LOGON_FAILURE;
// no such share ERROR_BAD_NET_NAME. The password is compared and not kept.
uint32_t net_use_add(std::string_view remote, std::string_view user, std::string_view password);
// Forgets the connection; 0, or ERROR_NOT_CONNECTED (2250) when there was none.
uint32_t net_use_cancel(std::string_view remote);
// The host path of a UNC path on a reachable share (connected, or needing no
// credentials); false with the last error 5, 67 or 123 (a bad path) else.
bool net_use_host_path(std::string_view path, std::string* out);
// The shares of "\\server" (WNetOpenEnum/WNetEnumResource over it), in name
// order: 0, or ERROR_BAD_NETPATH (53) for a server this host does not hold.
// One enumeration call of buffer_bytes gives the first shares whose entries
// (net_resource_bytes each) fit; ERROR_MORE_DATA (234, platform/win_error.h)
// when not even one does.
uint32_t net_use_enum_shares(std::string_view server, std::vector<std::string>* names,
                             size_t buffer_bytes = SIZE_MAX);
// An entry's bytes in the caller's buffer: the 64-bit NETRESOURCEW (48 bytes)
// and its UTF-16 texts with their NULs, the remote name "\\server\share" and
// the provider's name.
inline constexpr size_t net_resource_provider_units = 26;
inline constexpr size_t net_resource_bytes(size_t remote_units) {
  return 48 + 2 * (remote_units + 1) + 2 * net_resource_provider_units;
}
// The share's credentials file with one entry more (test and setup tools).
bool net_use_add_credentials(std::string_view share, std::string_view user, std::string_view password);
// Whether a credentials file's text holds this user and password (the fuzz
// target's entry).
bool net_use_credentials_match(std::string_view file, std::string_view user, std::string_view password);

}  // namespace plat
