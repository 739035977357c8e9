/*
 * Reaches an Oracle database through an OCI client library loaded at run time. A load call finds
 * the Oracle home, binds the entry points into one process-wide table and counts a user; later OCI
 * calls take their pointer from that table. A connection owns its handles and the statements
 * created on it. A statement gets its text, then parameter types, then values, and is executed; a
 * select also describes its columns, builds a record of buffers for them and hands it out row by
 * row from fetch. Logon failures come back as false with a stored message, while statement and
 * transaction failures are thrown.
 */
#include "application_db/woci_wrapper.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/dynlib.h"
#include "platform/oci.h"
#include "platform/registry.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "platform/utf.h"
#include "utl/config.h"
#include "utl/file_prop_access.h"
#include "utl/message.h"
#include "utl/path.h"

namespace woci_reg_n {
namespace {

// Keeps a registry key open for the life of the object. A null handle means the key could not be
// opened, and the destructor then has nothing to close.
struct woci_reg_key_s {
  plat::hkey_t h = nullptr;
  woci_reg_key_s(const std::string& path, bool view_64) {
    const std::u16string p = plat::utf8_to_utf16(path);
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, p.c_str(), plat::KEY_READ | (view_64 ? plat::KEY_WOW64_64KEY : 0),
                           &h) != 0)
      h = nullptr;
  }
  ~woci_reg_key_s() {
    if (h) plat::reg_close_key(h);
  }
};

}  // namespace

// Asks for the size first and then for the data. The result is false for a missing key or value, a
// type that is not text, or a text that is too long; in the last case out has already been
// written, so it is to be used only after true.
bool read_text(const std::string& key_path, const char* name, bool view_64, std::string& out, uint32_t* type) {
  woci_reg_key_s key(key_path, view_64);
  if (!key.h) return false;
  const std::u16string n = plat::utf8_to_utf16(name ? name : "");
  uint32_t t = 0, size = 0;
  if (plat::reg_query_value(key.h, n.c_str(), &t, nullptr, &size) != 0 || size > max_registry_text * 2) return false;
  // The registry reports bytes while the buffer counts UTF-16 units. The extra unit leaves room
  // when the byte count is odd.
  std::u16string data(size / 2 + 1, u'\0');
  if (plat::reg_query_value(key.h, n.c_str(), &t, data.data(), &size) != 0) return false;
  // An expandable string is accepted but its variables are not expanded here; the type output lets
  // a caller tell the two apart.
  if (t != plat::REG_SZ && t != plat::REG_EXPAND_SZ) return false;
  // A stored string may or may not include its terminator, so trailing nulls are stripped. Four
  // characters with a terminator arrive as 10 bytes, are resized to 5 units and end as 4.
  data.resize(size / 2);
  while (!data.empty() && data.back() == u'\0') data.pop_back();
  out = plat::utf16_to_utf8(data);
  if (type) *type = t;
  return out.size() < max_registry_text;
}

// Lists the names directly below the key; a key that cannot be opened gives an empty list, the
// same as one without subkeys.
std::vector<std::string> subkeys(const std::string& key_path, bool view_64) {
  std::vector<std::string> out;
  woci_reg_key_s key(key_path, view_64);
  if (!key.h) return out;
  std::u16string name(max_registry_text, u'\0');
  for (uint32_t i = 0; i < 65536; ++i) {
    // The call overwrites the length with that of the name it found, so the full capacity has to
    // be set again on each pass.
    uint32_t len = uint32_t(name.size());
    const uint32_t e = plat::reg_enum_key(key.h, i, name.data(), &len);
    // Status 234 skips just this index, while any other non-zero status ends the list. The loop
    // bound keeps the skipping from going on without end.
    if (e == 234) continue;
    if (e != 0 || len == 0) break;
    out.push_back(plat::utf16_to_utf8(std::u16string_view(name.data(), len)));
  }
  return out;
}

// Works as subkeys does, but over the values of the key: it gives each value's name and type and
// does not read the data.
std::vector<std::pair<std::string, uint32_t>> values(const std::string& key_path, bool view_64) {
  std::vector<std::pair<std::string, uint32_t>> out;
  woci_reg_key_s key(key_path, view_64);
  if (!key.h) return out;
  std::u16string name(max_registry_text, u'\0');
  for (uint32_t i = 0; i < 65536; ++i) {
    uint32_t len = uint32_t(name.size()), type = 0;
    const uint32_t e = plat::reg_enum_value(key.h, i, name.data(), &len, &type);
    if (e == 234) continue;
    if (e != 0 || len == 0) break;
    out.emplace_back(plat::utf16_to_utf8(std::u16string_view(name.data(), len)), type);
  }
  return out;
}

}  // namespace woci_reg_n

namespace {

// The entry points bound from the one client library of the process.
struct woci_functions_s {
  // A null pointer means that no library is bound. The table is replaced as a whole, so its
  // entries are either all set or all null.
  oci::error_get_f* error_get = nullptr;
  oci::logon_f* logon = nullptr;
  oci::handle_free_f* handle_free = nullptr;
  oci::handle_alloc_f* handle_alloc = nullptr;
  oci::env_create_f* env_create = nullptr;
  oci::logoff_f* logoff = nullptr;
  oci::trans_commit_f* trans_commit = nullptr;
  oci::trans_rollback_f* trans_rollback = nullptr;
  oci::bind_by_pos_f* bind_by_pos = nullptr;
  oci::stmt_prepare_f* stmt_prepare = nullptr;
  oci::stmt_execute_f* stmt_execute = nullptr;
  oci::define_by_pos_f* define_by_pos = nullptr;
  oci::param_get_f* param_get = nullptr;
  oci::attr_get_f* attr_get = nullptr;
  oci::stmt_fetch_f* stmt_fetch = nullptr;
  oci::server_attach_f* server_attach = nullptr;
  oci::server_detach_f* server_detach = nullptr;
  oci::session_begin_f* session_begin = nullptr;
  oci::session_end_f* session_end = nullptr;
  oci::attr_set_f* attr_set = nullptr;
};

// The library, what it was loaded from and how many runs use it: it is
// unloaded only when the last of them ends (the runs of the two discovery
// locks overlap). The table is written only under the lock.
struct woci_library_s {
  // Guards the members below, which change together on a load or an unload.
  std::mutex lock;
  void* handle = nullptr;
  // Empty when the library was loaded by its bare name. It is meaningful only while handle is set.
  std::string host_path;
  // Can be 0 with the library still loaded; the next load then either takes it over or replaces
  // it.
  int users = 0;
  woci_functions_s f;
};

// The object is never deleted, so a connection destroyed while the process exits still finds a
// valid lock and table.
woci_library_s& woci_library() {
  static woci_library_s* lib = new woci_library_s;  // used until the process ends
  return *lib;
}

// One OCI call through the table; a call while no library is bound is
// refused as an invalid handle, never made through a null pointer.
template <class F, class... A>
oci::sword woci_call(F* woci_functions_s::*member, A... args) {
  // Only the pointer is copied under the lock; the call itself runs outside it, so a slow query
  // does not hold up other threads. The library therefore has to stay loaded during the call,
  // which is what the user count is for.
  F* fn;
  {
    auto& lib = woci_library();
    std::lock_guard<std::mutex> g(lib.lock);
    fn = lib.f.*member;
  }
  return fn ? fn(args...) : oci::invalid_handle;
}

template <class F>
bool woci_bind(void* h, const char* name, F*& out) {
  out = reinterpret_cast<F*>(plat::get_proc_address(h, name));
  return out != nullptr;
}

// Stops at the first missing name and can leave the table partly filled, so callers bind into a
// local table and install it only after success.
bool woci_bind_all(void* h, woci_functions_s& f) {
  return woci_bind(h, oci::error_get_name, f.error_get) && woci_bind(h, oci::logon_name, f.logon) &&
         woci_bind(h, oci::handle_free_name, f.handle_free) && woci_bind(h, oci::handle_alloc_name, f.handle_alloc) &&
         woci_bind(h, oci::env_create_name, f.env_create) && woci_bind(h, oci::logoff_name, f.logoff) &&
         woci_bind(h, oci::trans_commit_name, f.trans_commit) &&
         woci_bind(h, oci::trans_rollback_name, f.trans_rollback) &&
         woci_bind(h, oci::bind_by_pos_name, f.bind_by_pos) && woci_bind(h, oci::stmt_prepare_name, f.stmt_prepare) &&
         woci_bind(h, oci::stmt_execute_name, f.stmt_execute) &&
         woci_bind(h, oci::define_by_pos_name, f.define_by_pos) && woci_bind(h, oci::param_get_name, f.param_get) &&
         woci_bind(h, oci::attr_get_name, f.attr_get) && woci_bind(h, oci::stmt_fetch_name, f.stmt_fetch) &&
         woci_bind(h, oci::server_attach_name, f.server_attach) &&
         woci_bind(h, oci::server_detach_name, f.server_detach) &&
         woci_bind(h, oci::session_begin_name, f.session_begin) &&
         woci_bind(h, oci::session_end_name, f.session_end) && woci_bind(h, oci::attr_set_name, f.attr_set);
}

// Loads (or keeps) the library at a host path, or "oci.dll" by name when
// empty, and counts one more user. Under the library's lock.
bool woci_load_locked(woci_library_s& lib, const std::string& host_path) {
  ZKTR_ENTRY("woci_load_locked");
  // While someone uses the library, a request for a different path is served with the one already
  // loaded: with one user on home A, a request for home B makes two users of A. With no users
  // left, only the same path is reused.
  if (lib.handle && (lib.host_path == host_path || lib.users > 0)) {
    ++lib.users;
    return true;
  }
  // Nobody uses the old library and another path is wanted, so it goes before the new one is
  // tried. If the new one then fails to load, the process has no library bound.
  if (lib.handle) {
    plat::free_library(lib.handle);
    lib.handle = nullptr;
    lib.f = {};
  }
  void* h = host_path.empty() ? plat::load_library("oci.dll") : plat::load_library_file(host_path);
  if (!h) return false;
  woci_functions_s f;
  if (!woci_bind_all(h, f)) {
    // All or nothing: a library lacking one entry point binds none.
    ZKTR_PRINT(TR_ERROR, "The OCI library %s lacks an entry point\n", host_path.empty() ? "oci.dll" : host_path.c_str());
    plat::free_library(h);
    return false;
  }
  // Reached only with a complete table, so handle, path, functions and count change together.
  lib.handle = h;
  lib.host_path = host_path;
  lib.f = f;
  lib.users = 1;
  return true;
}

// A database name is a SID: it names the password file and nothing else.
bool woci_plain_name(const std::string& name) {
  // The name becomes part of a file path, so separators, dots and blanks are refused, as are an
  // empty name and one longer than 64 characters.
  if (name.empty() || name.size() > 64) return false;
  // The cast is needed because isalnum is undefined for a negative char.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '#') return false;
  return true;
}

// Callers pass texts shorter than 1000 bytes, which leaves some room in the buffer for what the
// conversion adds.
std::string woci_dir(const char* text) {
  char buf[1024];
  path_n::standard_dir_path(text, buf, sizeof buf, true);
  return buf;
}

// An environment value of a bounded length, or null.
const char* woci_env(const char* name) {
  const char* e = std::getenv(name);
  return e && *e && std::strlen(e) < 1000 ? e : nullptr;
}

// The host file of an engine path, when it exists.
std::string woci_host_file(const std::string& engine_path) {
  std::string host;
  // An empty result covers both cases: the path maps to nothing on this host, or the file does not
  // exist.
  if (!plat::map_engine_path(engine_path, &host, false)) return {};
  return file_manipulation_n::if_exists(engine_path.c_str()) ? host : std::string();
}

// The message of an OCI status (the first error record where it has one).
void woci_status_text(void* err, int32_t status, utl_stream_c& message, int32_t& code) {
  // The code stays 0 for a status without an error record; only the two statuses that have one set
  // it.
  code = 0;
  message.truncate(0);
  auto record = [&](const char* head) {
    unsigned char buf[512] = {0};
    oci::sb4 number = 0;
    // Without an error handle the record is skipped, and the message is the heading followed by an
    // empty text. The same happens when no library is bound, since the call then leaves the buffer
    // zeroed.
    if (err) woci_call(&woci_functions_s::error_get, err, oci::ub4(1), static_cast<oci::text_t*>(nullptr), &number,
                       buf, oci::ub4(sizeof buf), oci::htype_error);
    buf[sizeof buf - 1] = 0;
    code = number;
    message << head << reinterpret_cast<const char*>(buf) << "\n";
  };
  switch (status) {
    case oci::success: break;
    case oci::success_with_info: record("Error - OCI_SUCCESS_WITH_INFO: "); break;
    case oci::error: record("Error - "); break;
    case oci::need_data: message << "Error - OCI_NEED_DATA\n"; break;
    case oci::no_data: message << "Error - OCI_NODATA\n"; break;
    case oci::invalid_handle: message << "Error - OCI_INVALID_HANDLE\n"; break;
    case oci::still_executing: message << "Error - OCI_STILL_EXECUTE\n"; break;
    case oci::continue_status: message << "Error - OCI_CONTINUE\n"; break;
    default: message << "Error - status - " << int(status) << "\n"; break;
  }
}

}  // namespace

// ---------------------------------------------------------------- exceptions

woci_exc_common_c::woci_exc_common_c(void* error_handle, int32_t status) {
  // The text is copied out of the error handle here, so the exception stays usable after that
  // handle has been freed.
  woci_status_text(error_handle, status, _message, _code);
}

woci_exc_common_c::woci_exc_common_c(const char* message, int32_t code) : _code(code) {
  _message << (message ? message : "");
}

// ---------------------------------------------------------------- library

bool woci_wrapper_c::_get_oci_reg_path(const char* key_path, bool view_64, const char* database, utl_stream_c& home,
                                       utl_stream_c* base, bool& found) {
  // Tries one registry key as the home of the database. The environment goes before the registry,
  // so with ORACLE_HOME set in it the key's own value is not looked at.
  ZKTR_ENTRY("woci_wrapper_c::_get_oci_reg_path");
  std::string value;
  if (const char* e = woci_env("ORACLE_HOME")) {
    value = e;
    ZKTR_PRINT(TR_DEBUG, "Get ORACLE_HOME %s from OS environment variable.\n", e);
  } else {
    if (!woci_reg_n::read_text(key_path, "ORACLE_HOME", view_64, value) || value.size() >= 1000) return false;
    ZKTR_PRINT(TR_DEBUG, "Get ORACLE_HOME %s from regedit.\n", value.c_str());
  }
  const std::string dir = woci_dir(value.c_str());
  if (dir.empty()) return false;
  // Only a home on this host's volumes: the library is never taken from
  // anywhere else.
  std::string host;
  // Demands a letter and a colon at the start, which rules out network and relative paths before
  // the path is mapped to this host.
  const bool drive = dir.size() >= 2 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':';
  if (!drive || !plat::map_engine_path(dir, &host, false)) {
    ZKTR_PRINT(TR_DEBUG, "ORACLE_HOME %s is on no volume of this host.\n", dir.c_str());
    return false;
  }
  // Set before the password file is looked for, so a caller can tell "no Oracle home at all" from
  // "a home, but not this database's". It stays true when false is returned below.
  found = true;
  // The password file ties a home to a database: home D:/ora and database ORCL need
  // D:/ora/database/PWDORCL.ora. Without it the scan goes on to the next key.
  const std::string pwd = dir + "/database/PWD" + database + ".ora";
  if (!file_manipulation_n::if_exists(pwd.c_str())) {
    ZKTR_PRINT(TR_DEBUG, "%s not exist.\n", pwd.c_str());
    return false;
  }
  home.truncate(0);
  home << dir.c_str();
  if (!base) return true;
  std::string b;
  // The base is looked for in the environment, then in the registry, then in the OracleBase
  // setting. Finding none is not a failure: base keeps its old content and the result is still
  // true.
  if (const char* e = woci_env("ORACLE_BASE")) {
    b = e;
    ZKTR_PRINT(TR_DEBUG, "Get ORACLE_BASE %s from OS environment variable.\n", e);
  } else if (woci_reg_n::read_text(key_path, "ORACLE_BASE", view_64, b) && b.size() < 1000) {
    ZKTR_PRINT(TR_DEBUG, "Get ORACLE_BASE %s from regedit.\n", b.c_str());
  } else {
    b.clear();
  }
  std::string dir_base = b.empty() ? std::string() : woci_dir(b.c_str());
  if (dir_base.empty()) {
    cfg_value_c* v = cfg_find_value("OracleBase", nullptr);
    const char* t = v ? v->current_string() : nullptr;
    if (t && *t && std::strlen(t) < 1000) dir_base = woci_dir(t);
  }
  if (!dir_base.empty()) {
    base->truncate(0);
    *base << dir_base.c_str();
  }
  return true;
}

bool woci_wrapper_c::_scan_oracle_key(const char* key_path, bool view_64, const char* database, utl_stream_c& home,
                                      utl_stream_c* base, bool& found) {
  ZKTR_ENTRY("woci_wrapper_c::_scan_oracle_key");
  std::string inst_loc;
  // Only the presence of this value counts. A key without it is passed over with all its subkeys,
  // and the text read is not used.
  if (!woci_reg_n::read_text(key_path, "inst_loc", view_64, inst_loc)) return false;
  for (const std::string& sub : woci_reg_n::subkeys(key_path, view_64)) {
    if (sub.empty()) break;
    // Subkeys of a client installation are left out.
    if (sub.find("OraClient") != std::string::npos) continue;
    const std::string path = std::string(key_path) + "\\" + sub;
    // The first home that has the password file wins, so the order of the subkeys decides between
    // two that fit.
    if (_get_oci_reg_path(path.c_str(), view_64, database, home, base, found)) return true;
  }
  return false;
}

bool woci_wrapper_c::_get_oci_path(const char* database_name, utl_stream_c& home, utl_stream_c* base, bool& found) {
  ZKTR_ENTRY("woci_wrapper_c::_get_oci_path");
  found = false;
  std::string database = database_name ? database_name : "";
  // A global name is cut at its first dot before it is checked: orcl.example becomes orcl.
  if (const size_t dot = database.find('.'); dot != std::string::npos) database.resize(dot);
  if (!woci_plain_name(database)) return false;
  // On a 64-bit system the 64-bit key is searched first, and the 32-bit one only if that gave no
  // match.
  if (plat::reg_is_64bit_system()) {
    if (_scan_oracle_key("SOFTWARE\\ORACLE", true, database.c_str(), home, base, found)) return true;
    return _scan_oracle_key("SOFTWARE\\WOW6432NODE\\ORACLE", false, database.c_str(), home, base, found);
  }
  return _scan_oracle_key("SOFTWARE\\ORACLE", false, database.c_str(), home, base, found);
}

bool woci_wrapper_c::get_oci_dll_path(const char* database_name, utl_stream_c& home, utl_stream_c* base,
                                      utl_stream_c* library, bool* found) {
  ZKTR_ENTRY("woci_wrapper_c::get_oci_dll_path");
  bool seen = false;
  const bool ok = _get_oci_path(database_name, home, base, seen);
  // Passed on even when the call fails, for the reason noted where it is set.
  if (found) *found = seen;
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to get Oracle_Home path for database '%s'\n", database_name ? database_name : "");
    return false;
  }
  // The library path is put together from the home; whether the file exists is not tested here.
  if (library) {
    library->truncate(0);
    *library << home << "/BIN/oci.dll";
  }
  return true;
}

bool woci_wrapper_c::get_oracle_home(const char* database_name, utl_stream_c& home, utl_stream_c& base) {
  bool found = false;
  return _get_oci_path(database_name, home, &base, found);
}

// Only tests whether the library has the needed entry points. They are bound into a local table
// that is then dropped, so the table in use does not change.
bool woci_wrapper_c::_load_oci_functions(void* library) {
  woci_functions_s f;
  return library && woci_bind_all(library, f);
}

// A true result counts one user, to be given back by one call of release_wocilib or
// unload_wocilib.
bool woci_wrapper_c::load_wocilib(const char* database_name, bool& found, utl_stream_c& home, utl_stream_c& base) {
  ZKTR_ENTRY("woci_wrapper_c::load_wocilib");
  const char* name = database_name ? database_name : "";
  if (!_get_oci_path(name, home, &base, found)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get Oracle_Home path for database '%s'\n", name);
    return false;
  }
  utl_stream_c library;
  library << home << "/BIN/oci.dll";
  ZKTR_PRINT(TR_DEBUG, "Try to load OCI.DLL for database '%s' : path - %s\n", name, library.c_str());
  const std::string host = woci_host_file(library.c_str());
  auto& lib = woci_library();
  std::lock_guard<std::mutex> g(lib.lock);
  // The file below the home is tried first, then the bare name, which leaves the search to the
  // system. Both attempts run under one lock, so no other thread can load or unload in between.
  if ((host.empty() || !woci_load_locked(lib, host)) && !woci_load_locked(lib, std::string())) {
    ZKTR_PRINT(TR_ERROR, "Unable to find OCI.DLL for database '%s'\n", name);
    // Here found turns false although a home was seen, as no library could be loaded for it.
    found = false;
    return false;
  }
  return true;
}

// Unlike the overload above, this one has no fallback to the bare name: a path that is missing or
// does not load gives false. On success it counts one user in the same way.
bool woci_wrapper_c::load_wocilib(const char* database_name, const char* oci_path) {
  ZKTR_ENTRY("woci_wrapper_c::load_wocilib");
  const char* name = database_name ? database_name : "";
  if (!oci_path || !*oci_path) return false;
  ZKTR_PRINT(TR_DEBUG, "Try to load OCI.DLL for database '%s' : path - %s\n", name, oci_path);
  const std::string host = woci_host_file(oci_path);
  auto& lib = woci_library();
  std::lock_guard<std::mutex> g(lib.lock);
  if (host.empty() || !woci_load_locked(lib, host)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find OCI.DLL for database '%s'\n", name);
    return false;
  }
  return true;
}

// Gives back one use but leaves the library loaded even at 0, so a later load of the same path
// needs no new binding. The test keeps the count from going below zero.
void woci_wrapper_c::release_wocilib() {
  auto& lib = woci_library();
  std::lock_guard<std::mutex> g(lib.lock);
  if (lib.users > 0) --lib.users;
}

// Gives back one use and frees the library only when no other user is left. It can also be called
// at a count of 0, to free a library that release_wocilib left loaded.
void woci_wrapper_c::unload_wocilib() {
  ZKTR_ENTRY("woci_wrapper_c::unload_wocilib");
  auto& lib = woci_library();
  std::lock_guard<std::mutex> g(lib.lock);
  if (lib.users > 0) --lib.users;
  if (lib.users > 0 || !lib.handle) {
    if (lib.handle) ZKTR_PRINT(TR_LOG, "The OCI library stays loaded for %d other run(s)\n", lib.users);
    return;
  }
  plat::free_library(lib.handle);
  lib.handle = nullptr;
  lib.host_path.clear();
  // With the table cleared, a late OCI call is answered with an invalid handle instead of jumping
  // into freed code.
  lib.f = {};
}

bool woci_wrapper_c::is_loaded() {
  auto& lib = woci_library();
  std::lock_guard<std::mutex> g(lib.lock);
  return lib.handle != nullptr;
}

// The number is a snapshot; another thread can change it as soon as the lock is released.
int woci_wrapper_c::users() {
  auto& lib = woci_library();
  std::lock_guard<std::mutex> g(lib.lock);
  return lib.users;
}

// ---------------------------------------------------------------- connection

woci_connection_c::woci_connection_c(const char* user, const char* password, const char* connect_string) {
  _user << (user ? user : "");
  _password << (password ? password : "");
  _connect_string << (connect_string ? connect_string : "");
}

// The statements go first because their handles were allocated under the environment that
// _free_handles releases.
woci_connection_c::~woci_connection_c() {
  _statements.delete_all();
  _free_handles();
}

// Undoes as much of a logon as _state records: 0 nothing, 1 a simple logon, 2 a server attached, 3
// a session begun on that server. It ends with null handles and state 0, so calling it again does
// nothing. It serves both the destructor and the failure paths of the logons.
void woci_connection_c::_free_handles() {
  ZKTR_ENTRY("woci_connection_c::_free_handles");
  // By state: what the logon made is undone before the handles go.
  if (_state == 1) woci_call(&woci_functions_s::logoff, _svc, _err);
  if (_state == 3) woci_call(&woci_functions_s::session_end, _svc, _err, _session, oci::mode_default);
  if (_state == 2 || _state == 3) woci_call(&woci_functions_s::server_detach, _server, _err, oci::mode_default);
  if (_state == 1) _svc = nullptr;  // OCILogoff freed it
  if (_session) woci_call(&woci_functions_s::handle_free, _session, oci::htype_session);
  if (_server) woci_call(&woci_functions_s::handle_free, _server, oci::htype_server);
  // The error handle has to outlive the logoff, session end and detach above, which take it as an
  // argument.
  if (_err) woci_call(&woci_functions_s::handle_free, _err, oci::htype_error);
  // The environment releases whatever is still allocated under it.
  if (_env) woci_call(&woci_functions_s::handle_free, _env, oci::htype_env);
  _env = _err = _svc = _server = _session = nullptr;
  _state = 0;
  _connected = false;
}

// Runs before anything is allocated, so incomplete logon data leaves an existing connection of
// this object untouched.
bool woci_connection_c::_check_logon_data() {
  ZKTR_ENTRY("woci_connection_c::_check_logon_data");
  _last_error.truncate(0);
  if (!_user.length() || !_password.length())
    _last_error << "Unable to initiate database connection. Username or password is not set";
  else if (!_connect_string.length())
    _last_error << "Unable to initiate database connection. Database connection string is not set";
  else
    return true;
  ZKTR_PRINT(TR_ERROR, "%s\n", _last_error.c_str());
  return false;
}

bool woci_connection_c::_create_environment() {
  ZKTR_ENTRY("woci_connection_c::_create_environment");
  // A second logon of the same object starts from nothing.
  _statements.delete_all();
  _free_handles();
  // The threaded mode lets several threads use handles of this environment.
  if (woci_call(&woci_functions_s::env_create, &_env, oci::mode_threaded, static_cast<void*>(nullptr),
                static_cast<void*>(nullptr), static_cast<void*>(nullptr), static_cast<void*>(nullptr), size_t(0),
                static_cast<void**>(nullptr)) != oci::success) {
    _env = nullptr;
    _last_error.truncate(0);
    _last_error << "Unable to initialize environment.";
    ZKTR_PRINT(TR_ERROR, "%s\n", _last_error.c_str());
    return false;
  }
  return true;
}

// Must run while _err still holds the record, that is before _free_handles. The message built here
// is what the caller finds as the last error after the false result.
void woci_connection_c::_logon_warning() {
  ZKTR_ENTRY("woci_connection_c::_logon_warning");
  unsigned char buf[512] = {0};
  oci::sb4 code = 0;
  woci_call(&woci_functions_s::error_get, _err, oci::ub4(1), static_cast<oci::text_t*>(nullptr), &code, buf,
            oci::ub4(sizeof buf), oci::htype_error);
  buf[sizeof buf - 1] = 0;
  const char* text = reinterpret_cast<const char*>(buf);
  ZKTR_PRINT(TR_ERROR, "Error - OCI_SUCCESS_WITH_INFO: %s\n", text);
  // Code 28002 has a message of its own; every other warning shares the second one.
  message_c m(code == 28002 ? "ER01492" : "ER01493");
  m << text;
  _last_error.truncate(0);
  _last_error << m.text();
}

namespace {
const oci::text_t* woci_text(const utl_stream_c& s) { return reinterpret_cast<const oci::text_t*>(s.c_str()); }
}  // namespace

// Logs on with the single OCI logon call. Failures are thrown inside and caught below, so the
// caller sees false and a stored error text, with all handles released.
bool woci_connection_c::initiate() {
  ZKTR_ENTRY("woci_connection_c::initiate");
  if (!_check_logon_data()) return false;
  if (!_create_environment()) return false;
  try {
    oci::sword rc = woci_call(&woci_functions_s::handle_alloc, static_cast<const void*>(_env), &_err,
                              oci::htype_error, size_t(0), static_cast<void**>(nullptr));
    if (rc != oci::success) {
      // Cleared because a failed allocation leaves nothing to free; the exception then has no
      // handle to read a text from.
      _err = nullptr;
      throw woci_exc_common_c(static_cast<void*>(nullptr), rc);
    }
    rc = woci_call(&woci_functions_s::logon, _env, _err, &_svc, woci_text(_user), oci::ub4(_user.length()),
                   woci_text(_password), oci::ub4(_password.length()), woci_text(_connect_string),
                   oci::ub4(_connect_string.length()));
    if (rc == oci::success) {
      _connected = true;
      _state = 1;
      return true;
    }
    if (rc == oci::success_with_info) {
      // Oracle let the session in with a warning: it is closed again
      // rather than left open behind a false result.
      _logon_warning();
      // Without a service handle there is nothing to log off, so only the other handles are
      // released.
      _state = _svc ? 1 : 0;
      _free_handles();
      return false;
    }
    _svc = nullptr;
    throw woci_exc_common_c(_err, rc);
  } catch (const woci_exc_common_c& e) {
    _last_error.truncate(0);
    _last_error << e.get_exc_message() << ".";
    ZKTR_PRINT(TR_ERROR, "%s\n", _last_error.c_str());
    _free_handles();
    return false;
  }
}

// Logs on in separate steps and with the SYSDBA privilege, which the simple logon does not ask
// for. After each step that must be undone _state is raised, so a failure at any later point
// releases exactly what was reached.
bool woci_connection_c::initiate2() {
  ZKTR_ENTRY("woci_connection_c::initiate2");
  if (!_check_logon_data()) return false;
  if (!_create_environment()) return false;
  try {
    auto alloc = [&](void** out, oci::ub4 type) {
      const oci::sword rc = woci_call(&woci_functions_s::handle_alloc, static_cast<const void*>(_env), out, type,
                                      size_t(0), static_cast<void**>(nullptr));
      if (rc != oci::success) {
        *out = nullptr;
        // The service handle is allocated before the error handle, so _err can still be null here;
        // the exception copes with that and carries no record text.
        throw woci_exc_common_c(_err, rc);
      }
    };
    alloc(&_svc, oci::htype_svcctx);
    alloc(&_err, oci::htype_error);
    alloc(&_server, oci::htype_server);
    alloc(&_session, oci::htype_session);
    oci::sword rc = woci_call(&woci_functions_s::server_attach, _server, _err, woci_text(_connect_string),
                              oci::sb4(_connect_string.length()), oci::mode_default);
    if (rc != oci::success) throw woci_exc_common_c(_err, rc);
    // Set right after the attach, so a failure while setting attributes or beginning the session
    // still detaches the server.
    _state = 2;
    auto set = [&](void* target, oci::ub4 type, void* value, oci::ub4 size, oci::ub4 attribute) {
      const oci::sword r = woci_call(&woci_functions_s::attr_set, target, type, value, size, attribute, _err);
      if (r != oci::success) throw woci_exc_common_c(_err, r);
    };
    set(_svc, oci::htype_svcctx, _server, 0, oci::attr_server);
    set(_session, oci::htype_session, const_cast<char*>(_user.c_str()), oci::ub4(_user.length()), oci::attr_username);
    set(_session, oci::htype_session, const_cast<char*>(_password.c_str()), oci::ub4(_password.length()),
        oci::attr_password);
    rc = woci_call(&woci_functions_s::session_begin, _svc, _err, _session, oci::cred_rdbms, oci::sysdba);
    if (rc == oci::success_with_info) {
      // As the simple logon: the warned session is ended, not kept.
      _logon_warning();
      // The warned session does exist, so the state has to say so or it would not be ended.
      _state = 3;
      _free_handles();
      return false;
    }
    if (rc != oci::success) throw woci_exc_common_c(_err, rc);
    // Set before the session is tied to the service handle: if that step fails, the session is
    // still ended.
    _state = 3;
    set(_svc, oci::htype_svcctx, _session, 0, oci::attr_session);
    _connected = true;
    return true;
  } catch (const woci_exc_common_c& e) {
    _last_error.truncate(0);
    _last_error << e.get_exc_message() << ".";
    ZKTR_PRINT(TR_ERROR, "%s\n", _last_error.c_str());
    _free_handles();
    return false;
  }
}

// Kind 1 gives a plain statement and any other value a select. The connection keeps ownership, and
// the statement lives until close_statment or the connection's end.
woci_stmt_c* woci_connection_c::create_statment(int32_t kind) {
  woci_stmt_c* s = kind == 1 ? new woci_stmt_c(this) : new woci_select_stmt_c(this);
  _statements.add(s);
  return s;
}

// Deletes only a statement found in this connection's list; null or a statement of another
// connection is ignored.
void woci_connection_c::close_statment(woci_stmt_c* statement) {
  if (!statement) return;
  const size_t at = _statements.index_of(statement);
  if (at != array_ct<woci_stmt_c>::npos) delete _statements.remove_at(at);
}

namespace {
// Closes the connection's statement on every path.
struct woci_stmt_closer_s {
  woci_connection_c* c;
  woci_stmt_c* s;
  // Runs also when execute throws, so a failing command does not leave its statement in the list.
  ~woci_stmt_closer_s() { c->close_statment(s); }
};
}  // namespace

// Runs a text without parameters or result. Errors of the prepare and the execution reach the
// caller as exceptions.
void woci_connection_c::one_time_command(const char* sql) {
  woci_stmt_closer_s s{this, create_statment(1)};
  s.s->set_sql_string(sql, true);
  s.s->execute();
}

// Needed only when auto-commit is off; with it on, a plain statement commits as part of its
// execution.
void woci_connection_c::commit() {
  const oci::sword rc = woci_call(&woci_functions_s::trans_commit, _svc, _err, oci::ub4(0));
  if (rc != oci::success) throw woci_exc_common_c(_err, rc);
}

void woci_connection_c::roll_back() {
  const oci::sword rc = woci_call(&woci_functions_s::trans_rollback, _svc, _err, oci::ub4(0));
  if (rc != oci::success) throw woci_exc_common_c(_err, rc);
}

// The result holds the password in clear text, so it must not go into a trace or a message.
void woci_connection_c::get_connection_string(utl_stream_c& out) const {
  out.truncate(0);
  out << _user << "/" << _password << "@" << _connect_string;
}

// Switches tracing on for this session and then runs a query whose only content is the marker, so
// the marker can be found in the trace. Its row is not fetched.
void woci_connection_c::set_sql_trace_mode(const char* marker) {
  ZKTR_ENTRY("woci_connection_c::set_sql_trace_mode");
  one_time_command("ALTER SESSION SET SQL_TRACE = TRUE");
  one_time_command("ALTER SESSION SET TIMED_STATISTICS = TRUE");
  std::string text = "select '";
  for (const char* p = marker ? marker : ""; *p; ++p) {
    text += *p;
    // A quote inside a SQL literal has to be doubled: the marker it's becomes 'it''s' and does not
    // end the literal early.
    if (*p == '\'') text += '\'';
  }
  text += "'  from dual ";
  woci_stmt_closer_s s{this, create_statment(2)};
  s.s->set_sql_string(text.c_str(), true);
  s.s->execute();
}

// ---------------------------------------------------------------- statement

namespace {

struct woci_param_kind_s {
  oci::ub2 type;
  oci::sb4 size;
};

// Gives the OCI type and the buffer size for a declared parameter type. Float and double share the
// type and differ only in size, 4 or 8 bytes. False means an unknown code and leaves k unchanged.
bool woci_param_kind(int32_t code, woci_param_kind_s* k) {
  switch (code) {
    case woci_n::param_int: *k = {oci::sqlt_int, 4}; return true;
    case woci_n::param_double: *k = {oci::sqlt_flt, 8}; return true;
    case woci_n::param_unsigned: *k = {oci::sqlt_uin, 4}; return true;
    case woci_n::param_float: *k = {oci::sqlt_flt, 4}; return true;
    case woci_n::param_text: *k = {oci::sqlt_str, oci::sb4(woci_n::text_param_buffer)}; return true;
    default: return false;
  }
}

template <class T>
T woci_clamped(double d) {
  // Follows the rules of the field readers: NaN gives 0 and values outside the range stop at its
  // ends, so -5 for an unsigned parameter is sent as 0.
  if (!(d == d)) return 0;
  if (d <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (d >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(d);
}

}  // namespace

// Takes its handles from the connection, so the connection has to be logged on and must outlive
// the statement.
woci_stmt_c::woci_stmt_c(woci_connection_c* connection) : _connection(connection) {
  _env = connection->_get_env();
  _svc = connection->_get_svc();
  oci::sword rc = woci_call(&woci_functions_s::handle_alloc, static_cast<const void*>(_env), &_err, oci::htype_error,
                            size_t(0), static_cast<void**>(nullptr));
  if (rc != oci::success) {
    _err = nullptr;
    throw woci_exc_common_c(connection->_get_err(), rc);
  }
  rc = woci_call(&woci_functions_s::handle_alloc, static_cast<const void*>(_env), &_stmt, oci::htype_stmt, size_t(0),
                 static_cast<void**>(nullptr));
  if (rc != oci::success) {
    // The exception is made before the error handle is freed, since it reads its text from there.
    // The handle is freed by hand because no destructor runs after a constructor throws.
    woci_exc_common_c e(_err, rc);
    woci_call(&woci_functions_s::handle_free, _err, oci::htype_error);
    throw e;
  }
}

woci_stmt_c::~woci_stmt_c() {
  ZKTR_ENTRY("woci_stmt_c::~woci_stmt_c");
  // A destructor does not raise: a handle that will not go is traced.
  if (_stmt && woci_call(&woci_functions_s::handle_free, _stmt, oci::htype_stmt) != oci::success)
    ZKTR_PRINT(TR_ERROR, "Unable to free a statement handle\n");
  if (_err && woci_call(&woci_functions_s::handle_free, _err, oci::htype_error) != oci::success)
    ZKTR_PRINT(TR_ERROR, "Unable to free a statement's error handle\n");
  _stmt = _err = nullptr;
  woci_stmt_c::_reset();
}

// The count is set to 0 along with the pointers, so a second call finds nothing to free.
void woci_stmt_c::_free_params() {
  for (int32_t i = 0; i < _num_params; ++i) delete[] static_cast<unsigned char*>(_param_values[i]);
  delete[] _param_values;
  delete[] _param_types;
  delete[] _param_indicators;
  _param_values = nullptr;
  _param_types = nullptr;
  _param_indicators = nullptr;
  _num_params = 0;
}

void woci_stmt_c::_reset() {
  _free_params();
  _sql = utl_stream_c();
}

void woci_stmt_c::_prepare() {
  const oci::sword rc = woci_call(&woci_functions_s::stmt_prepare, _stmt, _err, woci_text(_sql),
                                  oci::ub4(_sql.length()), oci::ntv_syntax, oci::mode_default);
  if (rc != oci::success) throw woci_exc_excute_c(_err, rc);
}

// With remember set, text becomes the stored statement; without it, text is ignored and the stored
// one is prepared again. Storing a new statement over an old one also drops the parameters, so
// set_params_type has to come afterwards.
void woci_stmt_c::set_sql_string(const char* text, bool remember) {
  _procedure = false;
  if (remember) {
    if (_sql.length() > 1) _reset();
    _sql << (text ? text : "");
  }
  _prepare();
}

// Wraps the call in an anonymous block: p(:1) becomes BEGIN p(:1); END;. The text is therefore
// passed without a closing semicolon.
void woci_stmt_c::set_procedure_string(const char* text, bool remember) {
  _procedure = true;
  if (remember) {
    if (_sql.length() > 1) _reset();
    _sql << "BEGIN " << (text ? text : "") << "; END;";
  }
  _prepare();
}

// An unknown type is traced and left unbound. Its buffer stays null, which the setters and getters
// below test for.
void woci_stmt_c::_bind_param(int32_t index) {
  woci_param_kind_s k{};
  if (!woci_param_kind(_param_types[index], &k)) {
    ZKTR_ENTRY("woci_stmt_c::_bind_param");
    ZKTR_PRINT(TR_ERROR, "Parameter %d has the unknown type %d\n", int(index + 1), int(_param_types[index]));
    return;
  }
  _param_indicators[index] = 0;
  // A buffer from an earlier bind is cleared and used again, so its address stays the same. Values
  // have to be set after the bind.
  if (!_param_values[index])
    _param_values[index] = new unsigned char[size_t(k.size)]();
  else
    std::memset(_param_values[index], 0, size_t(k.size));
  // OCI counts bind positions from 1, the arrays here from 0. The client keeps the addresses of
  // buffer and indicator and uses them at execution, so both must stay allocated until then.
  const oci::sword rc = woci_call(&woci_functions_s::bind_by_pos, _stmt, &_bind, _err, oci::ub4(index + 1),
                                  _param_values[index], k.size, k.type, static_cast<void*>(&_param_indicators[index]),
                                  static_cast<oci::ub2*>(nullptr), static_cast<oci::ub2*>(nullptr), oci::ub4(0),
                                  static_cast<oci::ub4*>(nullptr), oci::mode_default);
  if (rc != oci::success) throw woci_exc_excute_c(_err, rc);
}

void woci_stmt_c::_regenerate_params_type() {
  for (int32_t i = 0; i < _num_params; ++i) _bind_param(i);
}

// Declares and binds the parameters. It needs a prepared text, and has to come before the values
// and indicators are set, since binding resets both. A second call replaces the first set and
// traces an error.
void woci_stmt_c::set_params_type(std::initializer_list<int32_t> codes) {
  ZKTR_ENTRY("woci_stmt_c::set_params_type");
  if (_num_params) {
    ZKTR_PRINT(TR_ERROR, "Inconsistent call, params already are set\n");
    _free_params();
  }
  const int32_t n = int32_t(codes.size());
  _param_types = new int32_t[size_t(n)]();
  _param_values = new void*[size_t(n)]();
  _param_indicators = new int32_t[size_t(n)]();
  _num_params = n;
  int32_t i = 0;
  for (int32_t code : codes) _param_types[i++] = code;
  _regenerate_params_type();
}

// Converts each value to the declared type of its position. A wrong number of values is traced but
// not refused: surplus ones are ignored, and parameters without a value keep what their buffer
// holds.
void woci_stmt_c::set_params_values(std::initializer_list<woci_param_value_c> values) {
  ZKTR_ENTRY("woci_stmt_c::set_params_values");
  if (int32_t(values.size()) != _num_params)
    ZKTR_PRINT(TR_ERROR, "Inconsistent call, given num_params=%d differs from set value=%d\n", int(values.size()),
               int(_num_params));
  int32_t i = 0;
  for (const woci_param_value_c& v : values) {
    if (i >= _num_params) break;
    void* buf = _param_values[i];
    const int32_t code = _param_types[i];
    const double* number = v.number();
    // A parameter of unknown type has no buffer. Its value is skipped, but the position still
    // advances so the later ones stay matched.
    if (!buf) {
      ++i;
      continue;
    }
    if (code == woci_n::param_text) {
      // The buffer holds 254 bytes and the terminator: a longer text is
      // refused, never cut or copied past it.
      if (!v.text() || v.text()->size() > woci_n::max_text_param) {
        ZKTR_PRINT(TR_ERROR, "Text parameter %d refused: not a text of at most %zu bytes\n", int(i + 1),
                   woci_n::max_text_param);
        throw woci_exc_excute_c("Text parameter is not a text of at most 254 bytes", 0);
      }
      // Clearing the whole buffer supplies the terminator and removes what is left of a longer
      // earlier text.
      std::memset(buf, 0, woci_n::text_param_buffer);
      std::memcpy(buf, v.text()->data(), v.text()->size());
    } else if (!number) {
      ZKTR_PRINT(TR_ERROR, "Parameter %d refused: a text where a number is declared\n", int(i + 1));
      throw woci_exc_excute_c("Text given for a number parameter", 0);
    } else if (code == woci_n::param_int) {
      const int32_t n = woci_clamped<int32_t>(*number);
      std::memcpy(buf, &n, 4);
    } else if (code == woci_n::param_unsigned) {
      const uint32_t n = woci_clamped<uint32_t>(*number);
      std::memcpy(buf, &n, 4);
    } else if (code == woci_n::param_float) {
      const float f = float(*number);
      std::memcpy(buf, &f, 4);
    } else {
      // What remains is param_double, whose 8 bytes are taken over unchanged.
      std::memcpy(buf, number, 8);
    }
    ++i;
  }
}

// An indicator of -1 sends a null whatever the buffer holds. As with the values, a wrong count is
// traced and the surplus ignored.
void woci_stmt_c::set_indicators_values(std::initializer_list<int32_t> values) {
  ZKTR_ENTRY("woci_stmt_c::set_indicators_values");
  if (int32_t(values.size()) != _num_params)
    ZKTR_PRINT(TR_ERROR, "Inconsistent call, given num_params=%d differs from set value=%d\n", int(values.size()),
               int(_num_params));
  int32_t i = 0;
  for (int32_t v : values) {
    if (i >= _num_params) break;
    _param_indicators[i++] = v;
  }
}

// Returns the buffer only when the position exists, is bound and holds at least the wanted bytes.
// Asking for 8 bytes of a param_int gives null, because its buffer has 4.
void* woci_stmt_c::_param_buffer(int32_t position, int32_t bytes) {
  if (position < 1 || position > _num_params || !_param_values[position - 1]) return nullptr;
  woci_param_kind_s k{};
  if (!woci_param_kind(_param_types[position - 1], &k) || k.size < bytes) return nullptr;
  return _param_values[position - 1];
}

// The pointer leads into the statement's own buffer and is stale once the parameters are bound
// again or freed. A position that is not a text parameter gives null.
const char* woci_stmt_c::get_output_string_from_proc(int32_t position) {
  if (position < 1 || position > _num_params || _param_types[position - 1] != woci_n::param_text) return nullptr;
  auto* buf = static_cast<char*>(_param_buffer(position, int32_t(woci_n::text_param_buffer)));
  // Read within the buffer whatever the client wrote into it.
  if (buf) buf[woci_n::text_param_buffer - 1] = 0;
  return buf;
}

namespace {
template <class T>
T woci_output(void* buf) {
  // Without a buffer the result is 0, so the numeric getters below do not tell a wrong position
  // from a real zero.
  T v{};
  if (buf) std::memcpy(&v, buf, sizeof v);
  return v;
}
}  // namespace

int32_t woci_stmt_c::get_output_int_from_proc(int32_t position) { return woci_output<int32_t>(_param_buffer(position, 4)); }
float woci_stmt_c::get_output_float_from_proc(int32_t position) { return woci_output<float>(_param_buffer(position, 4)); }
// Despite its name it reads the 8 bytes as a double, so it fits a parameter declared as
// param_double.
double woci_stmt_c::get_output_int64_from_proc(int32_t position) {
  return woci_output<double>(_param_buffer(position, 8));
}
uint32_t woci_stmt_c::get_output_unsign_int_from_proc(int32_t position) {
  return woci_output<uint32_t>(_param_buffer(position, 4));
}

void woci_stmt_c::execute() {
  const oci::ub4 mode = _connection->get_auto_commit() ? oci::commit_on_success : oci::mode_default;
  // The count of 1 runs a statement that is not a query once; a select passes 0 in its own
  // execute.
  const oci::sword rc = woci_call(&woci_functions_s::stmt_execute, _svc, _stmt, _err, oci::ub4(1), oci::ub4(0),
                                  static_cast<const void*>(nullptr), static_cast<void*>(nullptr), mode);
  if (rc != oci::success) throw woci_exc_excute_c(_err, rc);
  _renew_handles();
}

// Does nothing for four executions and replaces both handles on the fifth. If an allocation fails
// on the way, the handle concerned is null and the error is thrown.
void woci_stmt_c::_renew_handles() {
  if (++_executions < 5) return;
  woci_call(&woci_functions_s::handle_free, _stmt, oci::htype_stmt);
  woci_call(&woci_functions_s::handle_free, _err, oci::htype_error);
  _stmt = _err = nullptr;
  oci::sword rc = woci_call(&woci_functions_s::handle_alloc, static_cast<const void*>(_env), &_err, oci::htype_error,
                            size_t(0), static_cast<void**>(nullptr));
  if (rc != oci::success) {
    _err = nullptr;
    // The statement's own error handle is already gone here, so the connection's is used for the
    // text.
    throw woci_exc_common_c(_connection->_get_err(), rc);
  }
  rc = woci_call(&woci_functions_s::handle_alloc, static_cast<const void*>(_env), &_stmt, oci::htype_stmt, size_t(0),
                 static_cast<void**>(nullptr));
  if (rc != oci::success) {
    _stmt = nullptr;
    throw woci_exc_common_c(_err, rc);
  }
  // A new handle knows neither the text nor the parameters. The text is prepared first, because a
  // bind needs a prepared statement.
  _prepare();
  _regenerate_params_type();
  _executions = 0;
}

// ---------------------------------------------------------------- select

woci_select_stmt_c::woci_select_stmt_c(woci_connection_c* connection)
    : woci_stmt_c(connection), _factory(new woci_field_factory_c), _record(new woci_record_c) {}

woci_select_stmt_c::~woci_select_stmt_c() {
  // The statement handle goes first (the base), then the buffers it
  // filled: the base's destructor runs after this one, so the handle is
  // freed here before the record.
  if (_stmt) woci_call(&woci_functions_s::handle_free, _stmt, oci::htype_stmt);
  // Null tells the base destructor that the handle is already freed; the error handle is still
  // left to it.
  _stmt = nullptr;
  delete _record;
  delete _factory;
  _record = nullptr;
  _factory = nullptr;
}

void woci_select_stmt_c::_reset() {
  _executed = false;
  _rows_used = 0;
  _defines.clear();
  if (_record) _record->_reset();
  woci_stmt_c::_reset();
}

// Has no effect while a result is open, because the buffers were sized for it. The size is held
// between 1 and the maximum, so 0 counts as 1.
void woci_select_stmt_c::set_fetch_array_size(uint32_t size) {
  if (_executed) return;
  _fetch_array_size = size < 1 ? 1 : size > woci_n::max_fetch_array_size ? woci_n::max_fetch_array_size : size;
}

void woci_select_stmt_c::execute() {
  // The count of 0 makes OCI run the query without fetching a row; the buffers for the rows are
  // defined only afterwards, in _bind_result.
  const oci::sword rc = woci_call(&woci_functions_s::stmt_execute, _svc, _stmt, _err, oci::ub4(0), oci::ub4(0),
                                  static_cast<const void*>(nullptr), static_cast<void*>(nullptr), oci::mode_default);
  if (rc != oci::success) throw woci_exc_excute_c(_err, rc);
  _executed = false;
  _rows_used = 0;
  _record->_reset();
  // The value -1 means that the end of the result has not been seen yet.
  _rows_in_last_block = -1;
  _bind_result();
  // Set last, so a failure while binding the columns does not mark the result as open.
  _executed = true;
}

// Asks OCI for each column of the executed query, picks a field kind for it and gives the client
// the field's buffers to fill. It has to run after the execution and before the first fetch.
void woci_select_stmt_c::_bind_result() {
  auto check = [&](oci::sword rc) {
    if (rc != oci::success) throw woci_exc_excute_c(_err, rc);
  };
  oci::ub4 count = 0;
  check(woci_call(&woci_functions_s::attr_get, static_cast<const void*>(_stmt), oci::htype_stmt,
                  static_cast<void*>(&count), static_cast<oci::ub4*>(nullptr), oci::attr_param_count, _err));
  // Bounded before anything is sized by it.
  if (count > 1000) throw woci_exc_excute_c("The query has more than 1000 columns", 0);
  // There is one slot per column, including those that are skipped below and stay null.
  _defines.assign(count, nullptr);
  for (oci::ub4 col = 1; col <= count; ++col) {
    _column = nullptr;
    check(woci_call(&woci_functions_s::param_get, static_cast<const void*>(_stmt), oci::htype_stmt, _err, &_column,
                    col));
    oci::ub2 type = 0;
    const char* name = nullptr;
    oci::ub4 name_len = 0;
    signed char scale = 0;
    oci::sb2 precision = 0;
    auto get = [&](void* value, oci::ub4* size, oci::ub4 attribute) {
      check(woci_call(&woci_functions_s::attr_get, static_cast<const void*>(_column), oci::dtype_param, value, size,
                      attribute, _err));
    };
    get(&type, nullptr, oci::attr_data_type);
    get(static_cast<void*>(&name), &name_len, oci::attr_name);
    get(&scale, nullptr, oci::attr_scale);
    get(&precision, nullptr, oci::attr_precision);
    // Oracle's names are at most 128 bytes; a client's longer one is cut.
    const std::string column = name ? std::string(name, std::min<oci::ub4>(name_len, 1024)) : std::string();
    // Only numbers with a precision of 1 to 10 are narrowed: NUMBER(9) becomes a 4-byte integer,
    // which holds its largest value 999999999, and NUMBER(8,2) a 4-byte float. Any other precision
    // stays a number and is read as a double.
    if (type == oci::sqlt_num && precision >= 1 && precision <= 10)
      type = scale != 0 ? oci::sqlt_flt : precision == 10 ? oci::sqlt_uin : oci::sqlt_int;
    oci::ub2 define_type = 0;
    uint32_t element = 0;
    switch (type) {
      case oci::sqlt_chr:
      case oci::sqlt_str:
      case oci::sqlt_afc: {
        oci::ub2 size = 0;
        get(&size, nullptr, oci::attr_data_size);
        // One byte is added for the terminator: a column of 30 bytes gets an element of 31. The
        // sum is made in 32 bits, since 65535 plus 1 would wrap in 16.
        element = std::min<uint32_t>(uint32_t(size) + 1, woci_n::max_text_column);
        define_type = oci::sqlt_str;
        break;
      }
      // Oracle's own number format is converted by the client into an 8-byte float, which is what
      // the field readers expect of a number.
      case oci::sqlt_num: element = 8; define_type = oci::sqlt_flt; break;
      case oci::sqlt_int: element = 4; define_type = oci::sqlt_int; break;
      case oci::sqlt_flt: element = 4; define_type = oci::sqlt_flt; break;
      // Asks for the date as OCI's date structure rather than the raw column format, so the field
      // can copy it straight into a date_s.
      case oci::sqlt_dat: element = 8; define_type = oci::sqlt_odt; break;
      case oci::sqlt_uin: element = 4; define_type = oci::sqlt_uin; break;
      default: continue;  // not defined: later fields shift left
    }
    woci_field_c* f = _factory->_clone(type, element, column.c_str(), _fetch_array_size);
    if (!f) continue;
    // Inserted before the define, so the record owns the field and frees it if the define throws.
    _record->_insert_field(f);
    // The column is named by its place in the query, which differs from its place in the record
    // once a column was skipped: with the first of two skipped, column 2 is field 1. From here on
    // the field must not be resized, because the client writes to these addresses.
    check(woci_call(&woci_functions_s::define_by_pos, _stmt, &_defines[col - 1], _err, col, f->_get_pointer(),
                    oci::sb4(element), define_type, static_cast<void*>(f->_set_null_ind()),
                    static_cast<oci::ub2*>(nullptr), static_cast<oci::ub2*>(nullptr), oci::mode_default));
  }
}

// Returns the same record each time with the next row in it, so values to be kept must be copied
// before the next call. Null means the end of the result, and the cursor is then closed already.
woci_record_c* woci_select_stmt_c::fetch() {
  if (_fetch_array_size > 1) return _fetch_array();
  const oci::sword rc = woci_call(&woci_functions_s::stmt_fetch, _stmt, _err, oci::ub4(1), oci::fetch_next,
                                  oci::mode_default);
  if (rc == oci::success || rc == oci::success_with_info) return _record;
  if (rc == oci::no_data) {
    _close_cursor();
    return nullptr;
  }
  throw woci_exc_excute_c(_err, rc);
}

// Serves rows out of blocks. With blocks of 10 and 23 rows, calls 1, 11 and 21 fetch and the
// others step on. The third fetch reports the end, 23 % 10 gives 3 rows in the last block, and
// call 24 closes the cursor and returns null.
woci_record_c* woci_select_stmt_c::_fetch_array() {
  if (_rows_in_last_block != -1 && _rows_used >= _rows_in_last_block) {
    _close_cursor();
    return nullptr;
  }
  // The block still has rows, so every field moves one element on and the client is not called.
  if (_rows_used != 0 && _rows_used != int32_t(_fetch_array_size)) {
    _record->_set_fields_array_indx();
    ++_rows_used;
    return _record;
  }
  // The client fills the buffers from the first element, so the indexes go back there before the
  // block is read.
  _record->_set_fields_array_indx(true);
  _rows_used = 1;
  const oci::sword rc = woci_call(&woci_functions_s::stmt_fetch, _stmt, _err, oci::ub4(_fetch_array_size),
                                  oci::fetch_next, oci::mode_default);
  if (rc == oci::success || rc == oci::success_with_info) return _record;
  if (rc != oci::no_data) throw woci_exc_excute_c(_err, rc);
  // The end came during this fetch, and the block may still hold some rows. The row count is the
  // total over all blocks, hence the remainder below.
  oci::ub4 rows = 0;
  const oci::sword r = woci_call(&woci_functions_s::attr_get, static_cast<const void*>(_stmt), oci::htype_stmt,
                                 static_cast<void*>(&rows), static_cast<oci::ub4*>(nullptr), oci::attr_row_count, _err);
  if (r != oci::success) throw woci_exc_excute_c(_err, r);
  _rows_in_last_block = int32_t(rows % _fetch_array_size);
  // The total is a multiple of the block size: with 20 rows and blocks of 10, the third fetch
  // brought nothing, and the row just counted in _rows_used does not exist.
  if (_rows_in_last_block == 0) {
    _close_cursor();
    return nullptr;
  }
  return _record;
}

void woci_select_stmt_c::_close_cursor() {
  // Fetching 0 rows cancels the cursor; having no data is a normal answer here.
  const oci::sword rc = woci_call(&woci_functions_s::stmt_fetch, _stmt, _err, oci::ub4(0), oci::fetch_next,
                                  oci::mode_default);
  if (rc != oci::success && rc != oci::success_with_info && rc != oci::no_data) throw woci_exc_excute_c(_err, rc);
  _rows_used = 0;
  // A select counts its executions here and not in execute, because replacing the statement handle
  // there would lose the open result.
  _renew_handles();
  _executed = false;
}
