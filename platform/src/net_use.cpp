#include "platform/net_use.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/hex.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/lock_file.h"
#include "platform/remote_hosts.h"
#include "platform/utf.h"
#include "platform/win_error.h"

namespace plat {
namespace {

constexpr uint32_t ERROR_NOT_CONNECTED = 2250;

bool plain_component(std::string_view c) {
  if (c.empty() || c == "." || c == ".." || c.size() > 255) return false;
  for (char ch : c)
    if (ch == '/' || ch == ':' || ch == '\0') return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string share_key(const unc_path_s& u) { return "\\\\" + lower(u.server) + "\\" + lower(u.share); }
// A server the remote-hosts table names keeps its shares in its own root, so
// every host that reaches it sees the same ones; others are this host's.
std::string server_dir(const std::string& server) {
  std::string root;
  if (remote_host_root(server, &root)) return root + "/unc/" + lower(server);
  return host_path("unc/" + lower(server));
}
std::string share_dir(const unc_path_s& u) { return server_dir(u.server) + "/" + lower(u.share); }
std::string cred_file(const unc_path_s& u) { return share_dir(u) + ".cred"; }

bool read_small(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(max_net_use_bytes + 1, '\0');
  in.read(out->data(), std::streamsize(out->size()));
  out->resize(size_t(in.gcount()));
  return out->size() <= max_net_use_bytes;
}

std::string digest(std::string_view salt, std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::string in(salt);
  in.append(password);
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
  OPENSSL_cleanse(in.data(), in.size());
  return std::string(reinterpret_cast<const char*>(md), n);
}

bool connected(const std::string& key) {
  std::string text;
  if (!read_small(host_path(net_use_file), &text)) return false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line == key) return true;
  return false;
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Rewrites the connection table with key in or out, under the table's lock.
bool set_connected(const std::string& key, bool on) {
  lock_file_c lock(host_path(std::string(net_use_file) + ".lock"));
  std::string text, kept;
  read_small(host_path(net_use_file), &text);
  std::istringstream lines(text);
  bool had = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == key) had = true;
    else if (!line.empty()) kept += line + "\n";
  }
  if (on) kept += key + "\n";
  const std::string tmp = host_path(std::string(net_use_file) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << kept;
    if (!out.flush()) return false;
  }
  ::rename(tmp.c_str(), host_path(net_use_file).c_str());
  return had;
}

}  // namespace

bool parse_unc_path(std::string_view path, unc_path_s* out) {
  if (path.size() < 2 || path.substr(0, 2) != "\\\\" || path.size() > 4096) return false;
  path.remove_prefix(2);
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t b = path.find('\\');
    parts.push_back(path.substr(0, b));
    if (b == std::string_view::npos) break;
    path.remove_prefix(b + 1);
  }
  // One trailing backslash is allowed; an empty part elsewhere is not.
  if (parts.size() < 2) return false;
  for (auto p : parts)
    if (!plain_component(p)) return false;
  unc_path_s u{std::string(parts[0]), std::string(parts[1]), {}};
  for (size_t i = 2; i < parts.size(); ++i) u.rest += (i > 2 ? "/" : "") + std::string(parts[i]);
  *out = std::move(u);
  return true;
}

bool net_use_credentials_match(std::string_view file, std::string_view user, std::string_view password) {
  std::istringstream lines{std::string(file)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string name, salt_hex, hash_hex, salt, hash;
    if (!(f >> name >> salt_hex >> hash_hex)) continue;
    if (lower(name) != lower(std::string(user))) continue;
    if (!bytes_of_hex(salt_hex, &salt) || !bytes_of_hex(hash_hex, &hash)) continue;
    const std::string d = digest(salt, password);
    if (d.size() == hash.size() && CRYPTO_memcmp(d.data(), hash.data(), d.size()) == 0) return true;
  }
  return false;
}

uint32_t net_use_add(std::string_view remote, std::string_view user, std::string_view password) {
  std::string_view r = remote;
  while (r.size() > 2 && r.back() == '\\') r.remove_suffix(1);
  unc_path_s u;
  if (!parse_unc_path(r, &u)) return ERROR_BAD_NET_NAME;
  if (!is_dir(share_dir(u))) return ERROR_BAD_NET_NAME;
  std::string creds;
  if (read_small(cred_file(u), &creds)) {
    // A share already connected takes the current credentials again.
    if (user.empty()) return connected(share_key(u)) ? 0 : ERROR_ACCESS_DENIED;
    if (!net_use_credentials_match(creds, user, password)) return ERROR_LOGON_FAILURE;
  }
  set_connected(share_key(u), true);
  return 0;
}

uint32_t net_use_cancel(std::string_view remote) {
  unc_path_s u;
  std::string_view r = remote;
  while (r.size() > 2 && r.back() == '\\') r.remove_suffix(1);
  if (!parse_unc_path(r, &u)) return ERROR_NOT_CONNECTED;
  return set_connected(share_key(u), false) ? 0 : ERROR_NOT_CONNECTED;
}

bool net_use_host_path(std::string_view path, std::string* out) {
  unc_path_s u;
  if (!parse_unc_path(path, &u)) return fail_with_error(ERROR_INVALID_NAME);
  const std::string dir = share_dir(u);
  if (!is_dir(dir)) return fail_with_error(ERROR_BAD_NET_NAME);
  struct stat st {};
  if (::stat(cred_file(u).c_str(), &st) == 0 && !connected(share_key(u))) return fail_with_error(ERROR_ACCESS_DENIED);
  *out = u.rest.empty() ? dir : dir + "/" + u.rest;
  return true;
}

uint32_t net_use_enum_shares(std::string_view server, std::vector<std::string>* names, size_t buffer_bytes) {
  names->clear();
  while (server.size() > 2 && server.back() == '\\') server.remove_suffix(1);
  if (server.size() < 3 || server.substr(0, 2) != "\\\\" || !plain_component(server.substr(2)) ||
      server.substr(2).find('\\') != std::string_view::npos)
    return ERROR_BAD_NETPATH;
  const std::string dir = server_dir(std::string(server.substr(2)));
  DIR* d = is_dir(dir) ? ::opendir(dir.c_str()) : nullptr;
  if (!d) return ERROR_BAD_NETPATH;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && is_dir(dir + "/" + n)) names->push_back(n);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  size_t used = 0, fit = 0;
  for (; fit < names->size(); ++fit) {
    const size_t remote = utf8_to_utf16(std::string(server) + "\\" + (*names)[fit]).size();
    if (buffer_bytes - used < net_resource_bytes(remote)) break;
    used += net_resource_bytes(remote);
  }
  if (fit == 0 && !names->empty()) {
    names->clear();
    return ERROR_MORE_DATA;
  }
  names->resize(fit);
  return 0;
}

bool net_use_add_credentials(std::string_view share, std::string_view user, std::string_view password) {
  unc_path_s u;
  if (!parse_unc_path(share, &u) || user.empty() || user.find_first_of(" \t\r\n") != std::string_view::npos)
    return fail_with_error(ERROR_INVALID_NAME);
  std::string salt(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1) return false;
  const std::string line = std::string(user) + " " + hex_of(salt) + " " + hex_of(digest(salt, password)) + "\n";
  const int fd = ::open(cred_file(u).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return set_last_error_from_errno() == 0;
  const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  ::close(fd);
  return ok;
}

}  // namespace plat
