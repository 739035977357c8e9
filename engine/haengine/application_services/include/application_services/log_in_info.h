// The stored log-ins of virtualisation servers: user and password per server
// and port, in "<host root>/vm/virtual_server_log_in.xml". Passwords are kept
// protected (AES-256-CBC under the protected-value key, Base64); files of the
// older form (a root without "version") hold RC4 under the key of the
// setting log_in_key_setting, and are written in the current form when saved.
//
//   log_in_info_c::save_password("esx1", "443", "root", "pw");
//   log_in_info_c store;
//   std::string user, password;
//   if (store.find_entry_by_host("ESX1", "443", user, password)) ...
//
// Writers serialise on one process-wide lock (save_password); the file is
// replaced whole, so readers never see half of one. Passwords never reach
// the trace.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "utl/xml_tree.h"

class log_in_info_c {
 public:
  // The setting that holds the older form's key (its bytes, at most 16);
  // without it the installation's key (utl/digest.h) is taken.
  static constexpr const char* log_in_key_setting = "LogInStoreLegacyKey";
  static constexpr size_t legacy_key_size = 16;
  // A longer file is not read.
  static constexpr size_t file_size_limit = 4 * 1024 * 1024;

  log_in_info_c();
  virtual ~log_in_info_c();
  log_in_info_c(const log_in_info_c&) = delete;
  log_in_info_c& operator=(const log_in_info_c&) = delete;

  // The file's path below the current host root.
  static std::string file_path();

  // False (an empty store) when the file cannot be read.
  bool load();
  // The first entry of host (any case) whose port is absent, empty or equal (any
  // case); user and password (in the clear) on a match. Null when none.
  xml_item_c* find_entry_by_host(const char* host, const char* port, std::string& user, std::string& password);
  // As find_entry_by_host; an entry without a port is stored again with it.
  xml_item_c* find_entry_with_port(const char* host, const char* port, std::string& user, std::string& password);
  uint32_t get_entry_count();
  // The entry as stored (password protected; port "0" when absent).
  bool get_entry(uint32_t index, std::string& host, std::string& port, std::string& user, std::string& password);
  // In memory only; false when the password cannot be protected.
  bool set_entry(const char* host, const char* port, const char* user, const char* password);
  bool save();
  // Under the writers' lock: load, set_entry, save.
  static bool save_password(const char* host, const char* port, const char* user, const char* password);

  const std::string& path() const { return _path; }
  // The root's "version" as loaded ("" when absent: the older form).
  const std::string& loaded_version() const { return _version; }

 private:
  xml_item_c* _root();
  xml_item_c* _match(const char* host, const char* port);
  bool _reveal(xml_item_c* entry, std::string& password);
  bool _protect(const std::string& password, std::string& stored);

  std::string _path;
  unsigned char _legacy_key[legacy_key_size] = {};
  xml_tree_c _document;
  std::string _version;
  bool _has_version = false;
  // Entries of an older-form file that already hold the current form.
  std::set<const xml_item_c*> _current_form;
};
