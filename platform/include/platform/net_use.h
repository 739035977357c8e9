// Network drive connections (WNetAddConnection2 / WNetCancelConnection2) to
// the shares of this host: "\\srv\share" is the folder "<host root>/unc/srv/
// share/". A share with a credentials file "<host root>/unc/srv/share.cred"
// (0600; lines "user salt-hex sha256(salt+password)-hex") is reached only
// after a connection made with one of them; without the file the current
// credentials will do. Connections made live in "<host root>/net_use.cfg",
// one "\\srv\share" a line; nothing is mounted.
//
//   if (uint32_t e = plat::net_use_add("\\\\srv\\logs", user, password)) ...;  // 5, 1326, 67
//   std::string host;
//   if (plat::net_use_host_path("\\\\srv\\logs\\a\\b.txt", &host)) ...
#pragma once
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
// The shares of "\\server" (WNetOpenEnum/WNetEnumResource over it): 0, or
// ERROR_BAD_NETPATH (53) for a server this host does not hold.
uint32_t net_use_enum_shares(std::string_view server, std::vector<std::string>* names);
// The share's credentials file with one entry more (test and setup tools).
bool net_use_add_credentials(std::string_view share, std::string_view user, std::string_view password);
// Whether a credentials file's text holds this user and password (the fuzz
// target's entry).
bool net_use_credentials_match(std::string_view file, std::string_view user, std::string_view password);

}  // namespace plat
