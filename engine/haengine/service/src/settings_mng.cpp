#include "service/settings_mng.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "authentication/security_descriptor.h"
#include "authentication/security_n.h"
#include "mtk/mix.h"
#include "platform/atomic_file.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "utl/digest.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/value.h"

namespace {

bool read_text(xml_item_c* item, const char* name, std::string& field) {
  labeled_value_c* v = item->find_attribute(name);
  if (!v) return false;
  const char* t = v->get_text();
  field = t ? t : "";
  return true;
}

bool is_true(xml_item_c* item, const char* name) {
  labeled_value_c* v = item->find_attribute(name);
  const char* t = v ? v->get_text() : nullptr;
  return t && strcmp(t, "True") == 0;
}

// The key of protected stored values, wiped when it goes.
class protected_key_c {
 public:
  protected_key_c() { _ok = plat::protected_value_first_key(_key); }
  ~protected_key_c() { explicit_bzero(_key, sizeof _key); }
  const unsigned char* get() const { return _ok ? _key : nullptr; }

 private:
  unsigned char _key[plat::protected_value_key_size] = {};
  bool _ok = false;
};

std::string exe_dir() {
  const char* d = mix_n::get_exe_dir();
  std::string dir = d ? d : plat::host_root();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

void wipe(utl_stream_c& s) { explicit_bzero(const_cast<char*>(s.c_str()), s.length()); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Names as the folder permission compares them.
bool name_matches(const std::string& user, const char* account) {
  if (utl_n::utf8_stricmp(user.c_str(), account) == 0) return true;
  return user.find('\\') == std::string::npos && account[0] == '\\' &&
         utl_n::utf8_stricmp(user.c_str(), account + 1) == 0;
}

// A Windows path as its root kind (0 relative or drive, 1 "\x", 2 "\\server")
// and its components, "." dropped and ".." collapsed. False when ".." climbs
// above the drive, the server and share, or the start of a relative path.
bool split_path(const std::string& path, int& kind, std::vector<std::string>& parts) {
  size_t i = 0;
  while (i < path.size() && is_separator(path[i])) ++i;
  kind = i >= 2 ? 2 : static_cast<int>(i);
  parts.clear();
  size_t fixed = kind == 2 ? 2 : 0;
  while (i < path.size()) {
    size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string part = path.substr(i, end - i);
    i = end;
    while (i < path.size() && is_separator(path[i])) ++i;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() <= fixed) return false;
      parts.pop_back();
      continue;
    }
    if (kind == 0 && parts.empty() && part.back() == ':') fixed = 1;
    parts.push_back(std::move(part));
  }
  return true;
}

// "C:\data" admits "C:\data" and what lies below it, whole components
// compared ignoring case: not "C:\database", not "C:\data\..\x".
bool folder_matches(const std::string& folder, const std::string& path) {
  int folder_kind = 0, path_kind = 0;
  std::vector<std::string> folder_parts, path_parts;
  if (folder.empty() || !split_path(folder, folder_kind, folder_parts) ||
      !split_path(path, path_kind, path_parts))
    return false;
  // "." names no folder at all.
  if (folder_kind == 0 && folder_parts.empty()) return false;
  if (folder_kind != path_kind || folder_parts.size() > path_parts.size()) return false;
  for (size_t i = 0; i < folder_parts.size(); ++i)
    if (utl_n::utf8_stricmp(folder_parts[i].c_str(), path_parts[i].c_str()) != 0) return false;
  return true;
}

}  // namespace

std::string settings_dir() {
  const std::string dir = exe_dir() + "/settings";
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    plat::make_dirs(exe_dir());
    ::mkdir(dir.c_str(), 0700);
  }
  return dir;
}

// ---------------------------------------------------------------- setting_mng_c

setting_mng_c::setting_mng_c() {
  _doc.set_version("1.1");
  _doc.set_encoding("UTF-8");
}

bool setting_mng_c::load(const char* path) {
  struct stat st{};
  if (!path || ::stat(path, &st) != 0) return false;
  return _doc.load(path);
}

bool setting_mng_c::add_item(xml_item_c* item) {
  if (!item) return false;
  if (!_doc.root() && !_doc.add_child(new xml_item_c("settings"), nullptr, true)) return false;
  return _doc.add_child(item, _doc.root(), true);
}

bool setting_mng_c::save(const char* path) {
  if (!path) return false;
  utl_stream_c text;
  _doc.save_to_stream(text, true);
  // The file may hold a protected password: never readable by others, never half written.
  return plat::write_file_atomic(path, std::string(text.c_str(), text.length()), 0600);
}

void setting_mng_c::clear() {
  if (_doc.root()) _doc.remove_root();
}

xml_item_c* setting_mng_c::_find(const char* name) const {
  for (xml_item_c* c = xml_tree_c::first_child(_doc.root()); c; c = static_cast<xml_item_c*>(c->next_sibling()))
    if (c->name() && strcasecmp(c->name(), name) == 0) return c;
  return nullptr;
}

bool setting_mng_c::read_proxy(setting_proxy_s& proxy) {
  xml_item_c* e = _find("proxy");
  if (!e) return false;
  read_text(e, "server", proxy.server);
  read_text(e, "user", proxy.user);
  read_text(e, "password", proxy.password);
  e->read_attribute("port", proxy.port, &value_c::as_uint);
  return true;
}

bool setting_mng_c::read_hosts(setting_nat_c& hosts) {
  xml_item_c* e = _find("hosts");
  if (!e) return false;
  for (xml_item_c* c = xml_tree_c::first_child(e); c; c = static_cast<xml_item_c*>(c->next_sibling())) {
    auto h = std::make_unique<setting_nat_c::setting_host_s>();
    read_text(c, "ip", h->ip);
    c->read_attribute("port", h->port, &value_c::as_uint);
    if (c->name() && strcasecmp(c->name(), "host") == 0 && !is_true(c, "local")) hosts.hosts.push_back(std::move(h));
  }
  return true;
}

bool setting_mng_c::read_authentication(setting_auth_c& auth) {
  xml_item_c* e = _find("authentication");
  if (!e) return false;
  if (e->find_attribute("enable")) auth.enabled = is_true(e, "enable");
  for (xml_item_c* u = xml_tree_c::first_child(e); u; u = static_cast<xml_item_c*>(u->next_sibling())) {
    auto user = std::make_unique<setting_user_c>();
    read_text(u, "name", user->name);
    for (xml_item_c* f = xml_tree_c::first_child(u); f; f = static_cast<xml_item_c*>(f->next_sibling())) {
      std::string folder;
      if (f->name() && strcasecmp(f->name(), "folder") == 0 && read_text(f, "name", folder))
        user->folders.push_back(folder);
    }
    auth.users.push_back(std::move(user));
  }
  return true;
}

// ---------------------------------------------------------------- nat_mng_c

nat_mng_c::nat_mng_c() : _path(settings_dir() + "/" + file_name) {}

nat_mng_c::~nat_mng_c() { explicit_bzero(proxy.password.data(), proxy.password.size()); }

bool nat_mng_c::load() {
  if (!_doc.load(_path.c_str())) return false;
  // Only the file's password text is ever turned into a password: a proxy
  // element without one leaves the password empty.
  std::string kept;
  kept.swap(proxy.password);
  if (_doc.read_proxy(proxy)) {
    explicit_bzero(kept.data(), kept.size());
    utl_stream_c stored;
    stored << proxy.password.c_str();
    explicit_bzero(proxy.password.data(), proxy.password.size());
    proxy.password.clear();
    utl_stream_c plain;
    const char* version = _doc.document().version();
    bool ok;
    if (version && strcasecmp(version, "1.0") == 0) {
      // The older form, only ever read.
      ok = stored.length() == 0 || decrypt_base64_rc4(stored, plain);
    } else {
      protected_key_c key;
      ok = key.get() && stored.decrypt_from_base64(plain, key.get());
    }
    if (ok) proxy.password = plain.c_str();
    wipe(plain);
    wipe(stored);
  } else {
    proxy.password.swap(kept);
  }
  _doc.read_hosts(hosts);
  _doc.clear();
  return true;
}

bool nat_mng_c::set_proxy(const setting_proxy_s& p) {
  proxy = p;
  return true;
}

bool nat_mng_c::clear_proxy() {
  proxy.server.clear();
  proxy.user.clear();
  explicit_bzero(proxy.password.data(), proxy.password.size());
  proxy.password.clear();
  proxy.port = 0;
  return true;
}

bool nat_mng_c::add_host(const setting_nat_c::setting_host_s& host) {
  for (const auto& h : hosts.hosts) {
    if (*h == host) {
      printf("Host (ip = %s, port=%lu) has already existed in the NAT settings.!\n", host.ip.c_str(),
             static_cast<unsigned long>(host.port));
      return true;
    }
  }
  hosts.hosts.push_back(std::make_unique<setting_nat_c::setting_host_s>(host));
  return true;
}

bool nat_mng_c::add_hosts(const std::vector<setting_nat_c::setting_host_s>& list) {
  for (const auto& h : list) hosts.hosts.push_back(std::make_unique<setting_nat_c::setting_host_s>(h));
  return true;
}

bool nat_mng_c::remove_host(const char* ip) {
  for (auto it = hosts.hosts.begin(); it != hosts.hosts.end(); ++it) {
    if (ip && strcasecmp((*it)->ip.c_str(), ip) == 0) {
      hosts.hosts.erase(it);
      return true;
    }
  }
  return false;
}

bool nat_mng_c::clear_hosts() {
  hosts.delete_all();
  return true;
}

bool nat_mng_c::save_to_xml() {
  _doc.clear();
  _doc.document().set_version("1.1");
  if (!proxy.server.empty()) {
    utl_stream_c plain, stored;
    plain << proxy.password.c_str();
    protected_key_c key;
    const bool ok = key.get() && plain.encrypt_to_base64(stored, key.get());
    wipe(plain);
    if (!ok) return false;
    auto* e = new xml_item_c("proxy");
    e->set_attribute("server", proxy.server.c_str());
    e->set_attribute("user", proxy.user.c_str());
    e->set_attribute("password", stored.c_str());
    e->set_attribute("port", static_cast<unsigned int>(proxy.port));
    if (!_doc.add_item(e)) {
      delete e;
      return false;
    }
  }
  auto* list = new xml_item_c("hosts");
  for (const auto& h : hosts.hosts) {
    auto* c = new xml_item_c("host");
    c->set_attribute("ip", h->ip.c_str());
    c->set_attribute("port", static_cast<unsigned int>(h->port));
    xml_tree_attach(c, list);
  }
  if (!_doc.add_item(list)) {
    _doc.document().remove(list);
    return false;
  }
  const bool saved = _doc.save(_path.c_str());
  // Nothing of the written form stays in memory.
  _doc.clear();
  return saved;
}

// ---------------------------------------------------------------- auth_mng_c

auth_mng_c::auth_mng_c() : _path(settings_dir() + "/" + file_name) {}

bool auth_mng_c::load() { return _doc.load(_path.c_str()) && _doc.read_authentication(auth); }

bool auth_mng_c::load_from(const char* path) {
  _path = path ? path : "";
  return load();
}

bool auth_mng_c::save() { return _doc.save(_path.c_str()); }

bool auth_mng_c::is_enabled(const char* name) {
  auth_mng_c m;
  if (name) m._path = settings_dir() + "/" + name + ".xml";
  return m.load() && m.auth.enabled;
}

bool setting_auth_c::is_folder_allowed(const char* account, const char* path) const {
  if (!account || !path) return false;
  for (const auto& u : users) {
    if (!name_matches(u->name, account)) continue;
    for (const auto& f : u->folders)
      if (folder_matches(f, path)) return true;
    return false;
  }
  return false;
}

// ---------------------------------------------------------------- full access

bool user_has_full_access(plat::token_t token, const char* path) {
  if (!path || !*path) return false;
  std::string p(path);
  if ((p.size() == 2 && p[1] == ':') ||
      (!is_separator(p.back()) && path_n::is_volume_guid_path(p.c_str(), false)))
    p += "\\";
  if (!token) return false;
  uint32_t length = 0;
  // Owner, group and DACL.
  void* sd = security_descriptor_c::get_file_relative_SD(p.c_str(), &length, 7);
  if (!sd) return false;
  uint32_t granted = 0;
  const bool ok = security_n::determine_my_max_allowed_access_for_obj(
      std::string_view(static_cast<const char*>(sd), length), &granted, token);
  free(sd);
  return ok && (granted & plat::FILE_ALL_ACCESS) == plat::FILE_ALL_ACCESS;
}
