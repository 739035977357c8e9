// The stored log-ins of virtualisation servers.
#include "application_services/log_in_info.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "platform/lock_file.h"
#include "platform/unique_fd.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/xml_item.h"

namespace {

const char* const log_in_root_tag = "LOG_IN_ENTRIES";
const char* const log_in_entry_tag = "LOG_IN_ENTRY";
const char* const log_in_version = "1.1";

std::string log_in_dir() { return plat::host_path("vm"); }

// The whole file, when it is a regular file within the limit.
bool log_in_read_file(const std::string& path, std::string* text) {
  plat::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st = {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > log_in_info_c::file_size_limit)
    return false;
  text->assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text->size()) {
    const ssize_t n = ::read(fd.get(), text->data() + got, text->size() - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// RC4 of the stored text's Base64 under the older form's key.
bool log_in_reveal_legacy(const char* stored, const unsigned char* key, std::string& password) {
  utl_stream_c text(stored, std::strlen(stored));
  std::vector<char> bytes(base64_c::decoded_size_max(text.length()) + 1);
  size_t length = bytes.size();
  if (!base64_c::decode(text, bytes.data(), &length)) return false;
  rc4_state_s state;
  RC4_set_key(&state, key);
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  RC4(&state, length, data, data);
  password.assign(bytes.data(), strnlen(bytes.data(), length));
  std::memset(bytes.data(), 0, bytes.size());
  return true;
}

// Text attributes compared without regard to case; an absent one is null.
bool log_in_same(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

}  // namespace

std::string log_in_info_c::file_path() { return log_in_dir() + "/virtual_server_log_in.xml"; }

log_in_info_c::log_in_info_c() : _path(file_path()) {
  ZKTR_ENTRY("log_in_info_c::log_in_info_c");
  // The folder holds credentials: for the engine's account alone.
  if (!plat::make_dirs(log_in_dir()) || ::chmod(log_in_dir().c_str(), 0700) != 0)
    ZKTR_PRINT(TR_ERROR, "Failed to create VM folder %s.", log_in_dir().c_str());
  std::string key;
  if (cfg_value_c* v = cfg_find_value(log_in_key_setting, nullptr)) key = v->first_string();
  if (!key.empty()) {
    std::memcpy(_legacy_key, key.data(), std::min(key.size(), legacy_key_size));
  } else {
    unsigned char installation[rc4_key_size];
    rc4_installation_key(installation);
    std::memcpy(_legacy_key, installation, legacy_key_size);
    std::memset(installation, 0, sizeof installation);
  }
  std::memset(key.data(), 0, key.size());
  _document.set_version(log_in_version);
  load();
}

log_in_info_c::~log_in_info_c() { std::memset(_legacy_key, 0, sizeof _legacy_key); }

bool log_in_info_c::load() {
  ZKTR_ENTRY("log_in_info_c::load");
  _document.clear();
  _current_form.clear();
  _version.clear();
  _has_version = false;
  std::string text;
  // The declaration is optional; when there is one it is read as one.
  const auto parse = [&] {
    const size_t start = text.find_first_not_of(" \t\r\n");
    const bool declared = start != std::string::npos && text.compare(start, 5, "<?xml") == 0;
    return _document.load_from_str(text.c_str(), declared, true);
  };
  if (log_in_read_file(_path, &text) && parse() && _document.root() &&
      _document.root()->name_equals(log_in_root_tag)) {
    if (const char* v = _document.root()->attribute_text("version")) {
      _version = v;
      _has_version = true;
    }
    return true;
  }
  ZKTR_PRINT(TR_WARNING, "Load log-in info failed, this file may not exist.");
  _document.clear();
  auto* root = new xml_item_c(log_in_root_tag);
  root->set_attribute("version", log_in_version);
  _document.add_child(root, nullptr, true);
  _version = log_in_version;
  _has_version = true;
  return false;
}

xml_item_c* log_in_info_c::_root() {
  ZKTR_ENTRY("log_in_info_c::_root");
  xml_item_c* root = _document.root();
  if (!root) ZKTR_PRINT(TR_ERROR, "Bad format for log-in info xml.");
  return root;
}

xml_item_c* log_in_info_c::_match(const char* host, const char* port) {
  xml_item_c* root = _root();
  if (!root || !host) return nullptr;
  for (xml_item_c* e = root->first_child_item(); e; e = e->next_sibling_item()) {
    if (!e->name_equals(log_in_entry_tag) || !log_in_same(e->attribute_text("HOST"), host)) continue;
    // An entry stored without a port (absent or empty) stands for any.
    const char* p = e->attribute_text("PORT");
    if (!p || !*p || log_in_same(p, port ? port : "")) return e;
  }
  return nullptr;
}

bool log_in_info_c::_reveal(xml_item_c* entry, std::string& password) {
  password.clear();
  const char* stored = entry->attribute_text("PASSWORD");
  if (!stored || !*stored) return true;
  if (!_has_version && !_current_form.count(entry)) return log_in_reveal_legacy(stored, _legacy_key, password);
  unsigned char key[plat::protected_value_key_size];
  if (!plat::protected_value_first_key(key)) return false;
  utl_stream_c plain;
  const bool ok = utl_stream_c(stored, std::strlen(stored)).decrypt_from_base64(plain, key);
  std::memset(key, 0, sizeof key);
  if (ok) password.assign(plain.c_str(), plain.length());
  return ok;
}

bool log_in_info_c::_protect(const std::string& password, std::string& stored) {
  stored.clear();
  if (password.empty()) return true;
  unsigned char key[plat::protected_value_key_size];
  if (!plat::protected_value_first_key(key)) return false;
  utl_stream_c out;
  const bool ok = aes_encrypt_to_base64(password.size(), password.data(), out, key);
  std::memset(key, 0, sizeof key);
  if (ok) stored = out.c_str();
  return ok && !stored.empty();
}

xml_item_c* log_in_info_c::find_entry_by_host(const char* host, const char* port, std::string& user,
                                              std::string& password) {
  ZKTR_ENTRY("log_in_info_c::find_entry_by_host");
  xml_item_c* entry = _match(host, port);
  if (!entry) return nullptr;
  const char* u = entry->attribute_text("USER_NAME");
  user = u ? u : "";
  if (!_reveal(entry, password)) ZKTR_PRINT(TR_ERROR, "The stored password of %s cannot be read.\n", host);
  return entry;
}

xml_item_c* log_in_info_c::find_entry_with_port(const char* host, const char* port, std::string& user,
                                                std::string& password) {
  ZKTR_ENTRY("log_in_info_c::find_entry_with_port");
  xml_item_c* entry = find_entry_by_host(host, port, user, password);
  if (!entry) return nullptr;
  const char* p = entry->attribute_text("PORT");
  if ((!p || !*p) && port && *port) save_password(host, port, user.c_str(), password.c_str());
  return entry;
}

uint32_t log_in_info_c::get_entry_count() {
  xml_item_c* root = _root();
  return root ? static_cast<uint32_t>(xml_tree_count_children(root)) : 0;
}

bool log_in_info_c::get_entry(uint32_t index, std::string& host, std::string& port, std::string& user,
                              std::string& password) {
  xml_item_c* root = _root();
  if (!root) return false;
  xml_item_c* e = root->first_child_item();
  for (uint32_t i = 0; e && i < index; ++i) e = e->next_sibling_item();
  if (!e) return false;
  auto text = [e](const char* name, const char* absent) {
    const char* t = e->attribute_text(name);
    return std::string(t ? t : absent);
  };
  host = text("HOST", "");
  port = text("PORT", "0");
  user = text("USER_NAME", "");
  password = text("PASSWORD", "");
  return true;
}

bool log_in_info_c::set_entry(const char* host, const char* port, const char* user, const char* password) {
  ZKTR_ENTRY("log_in_info_c::set_entry");
  xml_item_c* root = _root();
  if (!root) return false;
  std::string stored;
  if (!_protect(password ? password : "", stored)) {
    // Storing an empty password would lose the credential without a word.
    ZKTR_PRINT(TR_ERROR, "The password of %s cannot be protected; the log-in is not stored.\n", host ? host : "");
    return false;
  }
  xml_item_c* entry = _match(host, port);
  if (entry) {
    const char* p = entry->attribute_text("PORT");
    if (!p || !*p) entry->set_attribute("PORT", port ? port : "");
  } else {
    entry = new xml_item_c(log_in_entry_tag);
    entry->set_attribute("HOST", host ? host : "");
    entry->set_attribute("PORT", port ? port : "");
    if (!xml_tree_attach(entry, root)) {
      delete entry;
      return false;
    }
  }
  entry->set_attribute("USER_NAME", user ? user : "");
  entry->set_attribute("PASSWORD", stored.c_str());
  _current_form.insert(entry);
  return true;
}

bool log_in_info_c::save() {
  ZKTR_ENTRY("log_in_info_c::save");
  xml_item_c* root = _root();
  if (!root) return false;
  if (!_has_version) {
    // Entries of the older form would otherwise be read with the current key.
    for (xml_item_c* e = root->first_child_item(); e; e = e->next_sibling_item()) {
      if (_current_form.count(e)) continue;
      std::string plain, stored;
      const char* old = e->attribute_text("PASSWORD");
      const bool ok = (!old || !*old || log_in_reveal_legacy(old, _legacy_key, plain)) && _protect(plain, stored);
      std::memset(plain.data(), 0, plain.size());
      if (!ok) {
        ZKTR_PRINT(TR_ERROR, "Failed to save XML to file %s.", _path.c_str());
        return false;
      }
      e->set_attribute("PASSWORD", stored.c_str());
      _current_form.insert(e);
    }
  }
  root->set_attribute("version", log_in_version);
  utl_stream_c text;
  _document.save_to_stream(text, true);
  if (!plat::write_file_atomic(_path, std::string(text.c_str(), text.length()), 0600)) {
    ZKTR_PRINT(TR_ERROR, "Failed to create %s.", _path.c_str());
    return false;
  }
  _version = log_in_version;
  _has_version = true;
  _current_form.clear();
  return true;
}

bool log_in_info_c::save_password(const char* host, const char* port, const char* user, const char* password) {
  ZKTR_ENTRY("log_in_info_c::save_password");
  // Between the threads and the processes of this host root: no saved
  // change is lost to another writer.
  plat::make_dirs(log_in_dir());
  plat::lock_file_c lock(log_in_dir() + "/virtual_server_log_in.lock", 0600, O_NOFOLLOW);
  if (!lock.open()) {
    ZKTR_PRINT(TR_ERROR, "Failed to create %s.", (log_in_dir() + "/virtual_server_log_in.lock").c_str());
    return false;
  }
  log_in_info_c store;
  return store.set_entry(host, port, user, password) && store.save();
}
