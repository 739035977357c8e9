// The host's network shares (what NetShareEnum and friends give on Windows):
// the file <host root>/shares.xml, one "share" element a share with the
// attributes name, path, type, remark, permissions, max_users, descriptor,
// flags and server. Names compare without regard to case, as the system's do.
// A share with a server name is a scoped share of that virtual server (the
// level-503 shares of a cluster's network name): it lives beside the host's
// own shares and is seen only under its server name. While the stand-in's
// "lanmanserver" service (platform/scm.h) is installed and not running every
// call answers NERR_NetNotStarted.
//
//   plat::share_s s{.name = "docs", .path = "E:/docs"};
//   if (uint32_t e = plat::share_add(s)) ...;   // a Windows/NERR error code
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

inline constexpr const char* shares_file_name = "shares.xml";
// The share errors the system reports.
inline constexpr uint32_t NERR_DuplicateShare = 2118;
inline constexpr uint32_t NERR_NetNameNotFound = 2310;
inline constexpr uint32_t NERR_NetNotStarted = 2102;

struct share_s {
  std::string name = {};
  std::string path = {};  // an engine path
  uint32_t type = 0;  // 0 a disk share; administrative shares have other types
  std::string remark = {};
  uint32_t permissions = 0;
  int32_t max_users = -1;  // -1: no limit
  std::string descriptor = {};  // the security descriptor as text; empty: none
  uint32_t flags = 0;
  std::string server = {};  // empty: the host's own share
};

// Each returns 0 or the error code. A damaged file is ERROR_INVALID_DATA.
// server: empty for the host's own shares, else a virtual server's name.
uint32_t share_enum(std::vector<std::string>* names, const std::string& server = {});
uint32_t share_get(const std::string& name, share_s* out, const std::string& server = {});
// The share under its server name (share.server).
uint32_t share_add(const share_s& share);
// Changes the share of that name and server (all but name, path and server).
uint32_t share_set(const share_s& share);
uint32_t share_remove(const std::string& name, const std::string& server = {});

// WNetAddConnection2A to "\\\\server\\share": 0 when the server is in the
// remote-hosts table (platform/remote_hosts.h), else ERROR_BAD_NETPATH (53).
// Each call appends "<remote>\t<user>\t<result>" to "<host root>/
// net_connections.log"; the password is taken and never kept.
inline constexpr const char* net_connections_file = "net_connections.log";
uint32_t wnet_add_connection2(const std::string& remote, const std::string& user, const std::string& password);

// The shares of a file's text; false when it is damaged. For the fuzz target.
bool parse_shares(const std::string& text, std::vector<share_s>* out);

}  // namespace plat
