// The engine's two settings files in the directory "settings" beside the
// program: "nat_setting.xml" (NAT hosts and the proxy; the NAT settings tool
// writes it, the engine reads it) and "auth_setting.xml" (which folders each
// account may use). None of these classes traces: the proxy password must
// never reach a trace.
//
//   nat_mng_c nat;
//   if (nat.load()) for (auto* h : nat.hosts.hosts) use(h->ip, h->port);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/wintoken.h"
#include "utl/xml_tree.h"

struct setting_proxy_s {
  std::string server;  // the proxy counts as set when this is not empty
  uint32_t port = 0;
  std::string user;
  std::string password;  // plain, in memory only
};

class setting_nat_c {
 public:
  struct setting_host_s {
    std::string ip;
    uint32_t port = 0;
    // Byte for byte: an ip differing in case is another host.
    bool operator==(const setting_host_s& o) const { return ip == o.ip && port == o.port; }
  };
  virtual ~setting_nat_c() = default;
  void delete_all() { hosts.clear(); }
  std::vector<std::unique_ptr<setting_host_s>> hosts;
};

class setting_user_c {
 public:
  virtual ~setting_user_c() = default;
  std::string name;
  std::vector<std::string> folders;
};

class setting_auth_c {
 public:
  virtual ~setting_auth_c() = default;
  void delete_all() { users.clear(); }
  // The first user whose name matches the account decides. A folder admits
  // itself and the paths below it (after a separator), never a mere prefix.
  bool is_folder_allowed(const char* account, const char* path) const;
  std::vector<std::unique_ptr<setting_user_c>> users;
  bool enabled = false;
};

class setting_mng_c {
 public:
  setting_mng_c();
  virtual ~setting_mng_c() = default;
  bool load(const char* path);
  // Adds the element under the root, making the root "settings" first.
  bool add_item(xml_item_c* item);
  // Writes to a temporary file of mode 0600 and renames it into place.
  bool save(const char* path);
  void clear();
  bool read_proxy(setting_proxy_s& proxy);
  bool read_hosts(setting_nat_c& hosts);
  bool read_authentication(setting_auth_c& auth);

  xml_tree_c& document() { return _doc; }

 private:
  // The first direct child of the root with that name (case aside).
  xml_item_c* _find(const char* name) const;
  xml_tree_c _doc;
};

class nat_mng_c {
 public:
  static constexpr const char* file_name = "nat_setting.xml";
  nat_mng_c();
  virtual ~nat_mng_c();

  bool load();
  bool set_proxy(const setting_proxy_s& p);
  bool clear_proxy();
  bool add_host(const setting_nat_c::setting_host_s& host);
  bool add_hosts(const std::vector<setting_nat_c::setting_host_s>& list);
  // The first host whose ip equals the text (case aside); false for none.
  bool remove_host(const char* ip);
  bool clear_hosts();
  bool save_to_xml();

  const std::string& path() const { return _path; }

  setting_proxy_s proxy;
  setting_nat_c hosts;

 private:
  std::string _path;
  setting_mng_c _doc;
};

class auth_mng_c {
 public:
  static constexpr const char* file_name = "auth_setting.xml";
  auth_mng_c();
  virtual ~auth_mng_c() = default;

  bool load();
  bool load_from(const char* path);
  // Writes the document as loaded.
  bool save();
  // The switch of "settings/<name>.xml" (null: the default file); false
  // without a readable file.
  static bool is_enabled(const char* name = nullptr);

  const std::string& path() const { return _path; }
  setting_auth_c auth;

 private:
  std::string _path;
  setting_mng_c _doc;
};

// "<program directory>/settings", made (mode 0700) when missing.
std::string settings_dir();

// Whether the logged-on user's token is granted every bit of FILE_ALL_ACCESS
// on the path; a drive ("C:") is checked as its root ("C:\").
bool user_has_full_access(plat::token_t token, const char* path);
