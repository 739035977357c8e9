#include "application_db/woci_wrapper.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/dynlib.h"
#include "platform/oci.h"
#include "platform/registry.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/file_prop_access.h"
#include "utl/path.h"
#include "platform/utf.h"

namespace woci_reg_n {
namespace {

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

bool read_text(const std::string& key_path, const char* name, bool view_64, std::string& out, uint32_t* type) {
  woci_reg_key_s key(key_path, view_64);
  if (!key.h) return false;
  const std::u16string n = plat::utf8_to_utf16(name ? name : "");
  uint32_t t = 0, size = 0;
  if (plat::reg_query_value(key.h, n.c_str(), &t, nullptr, &size) != 0 || size > max_registry_text * 2) return false;
  std::u16string data(size / 2 + 1, u'\0');
  if (plat::reg_query_value(key.h, n.c_str(), &t, data.data(), &size) != 0) return false;
  if (t != plat::REG_SZ && t != plat::REG_EXPAND_SZ) return false;
  data.resize(size / 2);
  while (!data.empty() && data.back() == u'\0') data.pop_back();
  out = plat::utf16_to_utf8(data);
  if (type) *type = t;
  return out.size() < max_registry_text;
}

std::vector<std::string> subkeys(const std::string& key_path, bool view_64) {
  std::vector<std::string> out;
  woci_reg_key_s key(key_path, view_64);
  if (!key.h) return out;
  std::u16string name(max_registry_text, u'\0');
  for (uint32_t i = 0; i < 65536; ++i) {
    uint32_t len = uint32_t(name.size());
    const uint32_t e = plat::reg_enum_key(key.h, i, name.data(), &len);
    if (e == 234) continue;
    if (e != 0 || len == 0) break;
    out.push_back(plat::utf16_to_utf8(std::u16string_view(name.data(), len)));
  }
  return out;
}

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
  oci::env_create_f* env_create = nullptr;
  oci::handle_alloc_f* handle_alloc = nullptr;
  oci::handle_free_f* handle_free = nullptr;
  oci::error_get_f* error_get = nullptr;
  oci::logon_f* logon = nullptr;
  oci::logoff_f* logoff = nullptr;
  oci::server_attach_f* server_attach = nullptr;
  oci::server_detach_f* server_detach = nullptr;
  oci::session_begin_f* session_begin = nullptr;
  oci::session_end_f* session_end = nullptr;
  oci::attr_set_f* attr_set = nullptr;
  oci::attr_get_f* attr_get = nullptr;
  oci::stmt_prepare_f* stmt_prepare = nullptr;
  oci::bind_by_name_f* bind_by_name = nullptr;
  oci::stmt_execute_f* stmt_execute = nullptr;
  oci::define_by_pos_f* define_by_pos = nullptr;
  oci::stmt_fetch_f* stmt_fetch = nullptr;
  oci::param_get_f* param_get = nullptr;
  oci::descriptor_free_f* descriptor_free = nullptr;
  oci::terminate_f* terminate = nullptr;
};

// The library, what it was loaded from and how many runs use it: it is
// unloaded only when the last of them ends (the runs of the two discovery
// locks overlap).
struct woci_library_s {
  std::mutex lock;
  void* handle = nullptr;
  std::string host_path;
  int users = 0;
  woci_functions_s f;
};

woci_library_s& woci_library() {
  static woci_library_s* lib = new woci_library_s;  // used until the process ends
  return *lib;
}

const woci_functions_s& woci_fn() { return woci_library().f; }

template <class F>
bool woci_bind(void* h, const char* name, F*& out) {
  out = reinterpret_cast<F*>(plat::get_proc_address(h, name));
  return out != nullptr;
}

bool woci_bind_all(void* h, woci_functions_s& f) {
  return woci_bind(h, oci::env_create_name, f.env_create) && woci_bind(h, oci::handle_alloc_name, f.handle_alloc) &&
         woci_bind(h, oci::handle_free_name, f.handle_free) && woci_bind(h, oci::error_get_name, f.error_get) &&
         woci_bind(h, oci::logon_name, f.logon) && woci_bind(h, oci::logoff_name, f.logoff) &&
         woci_bind(h, oci::server_attach_name, f.server_attach) &&
         woci_bind(h, oci::server_detach_name, f.server_detach) &&
         woci_bind(h, oci::session_begin_name, f.session_begin) &&
         woci_bind(h, oci::session_end_name, f.session_end) && woci_bind(h, oci::attr_set_name, f.attr_set) &&
         woci_bind(h, oci::attr_get_name, f.attr_get) && woci_bind(h, oci::stmt_prepare_name, f.stmt_prepare) &&
         woci_bind(h, oci::bind_by_name_name, f.bind_by_name) &&
         woci_bind(h, oci::stmt_execute_name, f.stmt_execute) &&
         woci_bind(h, oci::define_by_pos_name, f.define_by_pos) &&
         woci_bind(h, oci::stmt_fetch_name, f.stmt_fetch) && woci_bind(h, oci::param_get_name, f.param_get) &&
         woci_bind(h, oci::descriptor_free_name, f.descriptor_free) &&
         woci_bind(h, oci::terminate_name, f.terminate);
}

// Loads (or keeps) the library at a host path, or the search path's when
// empty, and counts one more user. Under the library's lock.
bool woci_load_locked(woci_library_s& lib, const std::string& host_path) {
  ZKTR_ENTRY("woci_load_locked");
  if (lib.handle && (lib.host_path == host_path || lib.users > 0)) {
    ++lib.users;
    return true;
  }
  if (lib.handle) {
    plat::free_library(lib.handle);
    lib.handle = nullptr;
    lib.f = {};
  }
  void* h = host_path.empty() ? plat::load_library("oci.dll") : plat::load_library_file(host_path);
  if (!h) return false;
  woci_functions_s f;
  if (!woci_bind_all(h, f)) {
    ZKTR_PRINT(TR_ERROR, "The OCI library %s lacks an entry point\n", host_path.c_str());
    plat::free_library(h);
    return false;
  }
  lib.handle = h;
  lib.host_path = host_path;
  lib.f = f;
  lib.users = 1;
  return true;
}

// A database name is a SID: it names the password file and nothing else.
bool woci_plain_name(const char* name) {
  if (!name || !*name || std::strlen(name) > 64) return false;
  for (const char* p = name; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '$' && *p != '#') return false;
  return true;
}

std::string woci_dir(const char* text) {
  char buf[1024];
  path_n::standard_dir_path(text, buf, sizeof buf, true);
  return buf;
}

// A home (and the base beside it) whose password file for the database exists.
struct woci_home_s {
  std::string home;
  std::string base;
};

bool woci_home_has_database(const std::string& home, const char* database) {
  const std::string pwd = home + "/database/PWD" + database + ".ora";
  return file_manipulation_n::if_exists(pwd.c_str());
}

// The ORACLE_HOME values of a key and of its subkeys, each with the
// ORACLE_BASE beside it.
void woci_registry_homes(const char* key_path, bool view_64, std::vector<woci_home_s>& out) {
  auto read = [&](const std::string& path) {
    std::string home, base;
    if (!woci_reg_n::read_text(path, "ORACLE_HOME", view_64, home) || home.empty() || home.size() > 1000) return;
    if (!woci_reg_n::read_text(path, "ORACLE_BASE", view_64, base) || base.size() > 1000) base.clear();
    out.push_back({woci_dir(home.c_str()), base.empty() ? "" : woci_dir(base.c_str())});
  };
  read(key_path);
  for (const auto& s : woci_reg_n::subkeys(key_path, view_64)) read(std::string(key_path) + "\\" + s);
}

bool woci_find_home(const char* database, woci_home_s& found_home, bool& found) {
  found = false;
  if (!woci_plain_name(database)) return false;
  std::vector<woci_home_s> candidates;
  if (const char* e = std::getenv("ORACLE_HOME"); e && *e && std::strlen(e) < 1000) candidates.push_back({woci_dir(e), ""});
  if (plat::reg_is_64bit_system()) {
    woci_registry_homes("SOFTWARE\\ORACLE", true, candidates);
    woci_registry_homes("SOFTWARE\\WOW6432NODE\\ORACLE", false, candidates);
  } else {
    woci_registry_homes("SOFTWARE\\ORACLE", false, candidates);
  }
  found = !candidates.empty();
  for (auto& c : candidates) {
    if (!woci_home_has_database(c.home, database)) continue;
    found_home = c;
    if (const char* e = std::getenv("ORACLE_BASE"); e && *e && std::strlen(e) < 1000) found_home.base = woci_dir(e);
    if (found_home.base.empty()) found_home.base = "OracleBase";
    return true;
  }
  return false;
}

// The host file of an engine path, when it exists.
std::string woci_host_file(const std::string& engine_path) {
  std::string host;
  if (!plat::map_engine_path(engine_path, &host, false)) return {};
  return file_manipulation_n::if_exists(engine_path.c_str()) ? host : std::string();
}

// The ":name" placeholders of a statement text, in order (none inside quotes).
std::vector<std::string> woci_placeholders(const std::string& text) {
  std::vector<std::string> out;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') quoted = !quoted;
    if (quoted || text[i] != ':') continue;
    size_t j = i + 1;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
    if (j > i + 1) out.push_back(text.substr(i, j - i));
    i = j - 1;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- library

bool woci_wrapper_c::find_oracle_paths(const char* database_name, utl_stream_c& home, utl_stream_c& base,
                                       utl_stream_c& library, bool& found) {
  ZKTR_ENTRY("woci_wrapper_c::find_oracle_paths");
  woci_home_s h;
  if (!woci_find_home(database_name, h, found)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get Oracle_Home path for database '%s'\n", database_name ? database_name : "");
    return false;
  }
  home.truncate(0);
  home << h.home.c_str();
  base.truncate(0);
  base << h.base.c_str();
  library.truncate(0);
  library << h.home.c_str() << "/BIN/oci.dll";
  return true;
}

bool woci_wrapper_c::load_wocilib(const char* database_name, bool& found, utl_stream_c& home, utl_stream_c& base) {
  ZKTR_ENTRY("woci_wrapper_c::load_wocilib");
  utl_stream_c library;
  if (!find_oracle_paths(database_name, home, base, library, found)) return false;
  auto& lib = woci_library();
  std::lock_guard<std::mutex> g(lib.lock);
  if (!woci_load_locked(lib, woci_host_file(library.c_str())) &&
      !woci_load_locked(lib, std::string())) {
    ZKTR_PRINT(TR_ERROR, "Unable to find OCI.DLL for database '%s'\n", database_name);
    found = false;
    return false;
  }
  return true;
}

bool woci_wrapper_c::load_wocilib(const char* oci_path) {
  ZKTR_ENTRY("woci_wrapper_c::load_wocilib");
  if (!oci_path || !*oci_path) return false;
  const std::string host = woci_host_file(oci_path);
  if (host.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find OCI client %s\n", oci_path);
    return false;
  }
  auto& lib = woci_library();
  std::lock_guard<std::mutex> g(lib.lock);
  return woci_load_locked(lib, host);
}

void woci_wrapper_c::release_wocilib() {
  auto& lib = woci_library();
  std::lock_guard<std::mutex> g(lib.lock);
  if (lib.users > 0) --lib.users;
}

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
  lib.f = {};
}

bool woci_wrapper_c::is_loaded() {
  auto& lib = woci_library();
  std::lock_guard<std::mutex> g(lib.lock);
  return lib.handle != nullptr;
}

int woci_wrapper_c::users() {
  auto& lib = woci_library();
  std::lock_guard<std::mutex> g(lib.lock);
  return lib.users;
}

// ---------------------------------------------------------------- fields

unsigned& operator<<(unsigned& out, const woci_field_c& field) {
  out = 0;
  if (field.is_null()) return out;
  const char* t = field.get_field_string_value();
  while (*t == ' ') ++t;
  uint64_t v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*t)); ++t) v = (v * 10 + uint64_t(*t - '0')) & 0xFFFFFFFFull;
  out = unsigned(v);
  return out;
}

woci_field_c* woci_record_c::get_field_by_name(const char* column) {
  if (!column) return nullptr;
  for (auto& f : _fields)
    if (strcasecmp(f.name(), column) == 0) return &f;
  return nullptr;
}

// ---------------------------------------------------------------- connection

woci_connection_c::woci_connection_c(const char* user, const char* password, const char* connect_name)
    : _user(user ? user : ""), _password(password ? password : ""), _connect_name(connect_name ? connect_name : "") {}

woci_connection_c::~woci_connection_c() {
  _statements.clear();
  _end();
}

std::string woci_connection_c::oci_error_text() {
  if (!_err || !woci_fn().error_get) return "OCI error";
  unsigned char buf[1024] = {0};
  oci::sb4 code = 0;
  if (woci_fn().error_get(_err, 1, nullptr, &code, buf, sizeof buf, oci::htype_error) != oci::success)
    return "OCI error";
  return reinterpret_cast<char*>(buf);
}

void woci_connection_c::_end() {
  const auto& f = woci_fn();
  if (!f.handle_free) return;
  if (_connected) {
    if (_simple) f.logoff(_svc, _err);
    else {
      f.session_end(_svc, _err, _session, oci::mode_default);
      f.server_detach(_server, _err, oci::mode_default);
    }
  }
  if (!_simple && _svc) f.handle_free(_svc, oci::htype_svcctx);
  if (_session) f.handle_free(_session, oci::htype_session);
  if (_server) f.handle_free(_server, oci::htype_server);
  if (_err) f.handle_free(_err, oci::htype_error);
  if (_env) f.handle_free(_env, oci::htype_env);
  _svc = _session = _server = _err = _env = nullptr;
  _connected = false;
}

bool woci_connection_c::_begin(bool simple) {
  ZKTR_ENTRY("woci_connection_c::_begin");
  _statements.clear();
  _end();
  _error_text.clear();
  _simple = simple;
  const auto& f = woci_fn();
  if (!f.env_create) throw new woci_exc_common_c("The OCI client library is not loaded");
  if (f.env_create(&_env, oci::mode_threaded, nullptr, nullptr, nullptr, nullptr, 0, nullptr) != oci::success ||
      f.handle_alloc(_env, &_err, oci::htype_error, 0, nullptr) != oci::success) {
    _error_text = "Unable to create the OCI environment";
    _end();
    return false;
  }
  auto text = [](const std::string& s) { return reinterpret_cast<const oci::text_t*>(s.c_str()); };
  oci::sword rc;
  if (simple) {
    rc = f.logon(_env, _err, &_svc, text(_user), oci::ub4(_user.size()), text(_password),
                 oci::ub4(_password.size()), text(_connect_name), oci::ub4(_connect_name.size()));
  } else {
    rc = f.handle_alloc(_env, &_server, oci::htype_server, 0, nullptr);
    if (rc == oci::success) rc = f.handle_alloc(_env, &_svc, oci::htype_svcctx, 0, nullptr);
    if (rc == oci::success) rc = f.handle_alloc(_env, &_session, oci::htype_session, 0, nullptr);
    if (rc == oci::success)
      rc = f.server_attach(_server, _err, text(_connect_name), oci::sb4(_connect_name.size()), oci::mode_default);
    if (rc == oci::success) rc = f.attr_set(_svc, oci::htype_svcctx, _server, 0, oci::attr_server, _err);
    if (rc == oci::success)
      rc = f.attr_set(_session, oci::htype_session, const_cast<char*>(_user.c_str()), oci::ub4(_user.size()),
                      oci::attr_username, _err);
    if (rc == oci::success)
      rc = f.attr_set(_session, oci::htype_session, const_cast<char*>(_password.c_str()),
                      oci::ub4(_password.size()), oci::attr_password, _err);
    if (rc == oci::success) rc = f.session_begin(_svc, _err, _session, oci::cred_rdbms, oci::mode_default);
    if (rc == oci::success) rc = f.attr_set(_svc, oci::htype_svcctx, _session, 0, oci::attr_session, _err);
  }
  if (rc != oci::success) {
    _error_text = oci_error_text();
    ZKTR_PRINT(TR_ERROR, "Unable to log on to '%s' as '%s': %s\n", _connect_name.c_str(), _user.c_str(),
               _error_text.c_str());
    if (simple) _svc = nullptr;
    _end();
    return false;
  }
  _connected = true;
  return true;
}

bool woci_connection_c::initiate() { return _begin(true); }
bool woci_connection_c::initiate2() { return _begin(false); }

woci_stmt_c* woci_connection_c::create_statment(int32_t) {
  if (!_connected) throw new woci_exc_common_c("Not connected to the database");
  _statements.push_back(std::make_unique<woci_stmt_c>(this));
  return _statements.back().get();
}

void woci_connection_c::close_statment(woci_stmt_c* statement) {
  for (auto it = _statements.begin(); it != _statements.end(); ++it)
    if (it->get() == statement) {
      _statements.erase(it);
      return;
    }
}

// ---------------------------------------------------------------- statement

woci_stmt_c::woci_stmt_c(woci_connection_c* connection) : _connection(connection) {
  if (woci_fn().handle_alloc(_connection->env(), &_stmt, oci::htype_stmt, 0, nullptr) != oci::success) _stmt = nullptr;
}

woci_stmt_c::~woci_stmt_c() {
  if (_stmt && woci_fn().handle_free) woci_fn().handle_free(_stmt, oci::htype_stmt);
}

void woci_stmt_c::_check(int32_t rc, const char* call) {
  ZKTR_ENTRY("woci_stmt_c::_check");
  if (rc == oci::success || rc == oci::success_with_info) return;
  std::string message = _connection->oci_error_text();
  ZKTR_PRINT(TR_ERROR, "%s failed: %s\n", call, message.c_str());
  throw new woci_exc_common_c(message);
}

void woci_stmt_c::set_sql_string(const char* text, bool) {
  _text = text ? text : "";
  _placeholders = woci_placeholders(_text);
  _types.clear();
  _values.clear();
}

void woci_stmt_c::set_params_type(std::initializer_list<int32_t> types) { _types.assign(types); }
void woci_stmt_c::set_params_values(std::initializer_list<woci_param_value_c> values) { _values.assign(values); }

void woci_stmt_c::execute() {
  ZKTR_ENTRY("woci_stmt_c::execute");
  const auto& f = woci_fn();
  if (!_stmt) throw new woci_exc_common_c("No statement handle");
  void* err = _connection->err();
  _check(f.stmt_prepare(_stmt, err, reinterpret_cast<const oci::text_t*>(_text.c_str()), oci::ub4(_text.size()),
                        oci::ntv_syntax, oci::mode_default),
         "OCIStmtPrepare");
  if (_values.size() != _types.size() || _values.size() > _placeholders.size())
    throw new woci_exc_common_c("The statement's parameters do not match its text");
  _int_values.assign(_values.size(), 0);
  _text_values.assign(_values.size(), std::string());
  for (size_t i = 0; i < _values.size(); ++i) {
    const std::string& name = _placeholders[i];
    if (_types[i] == woci_n::param_text) {
      _text_values[i] = _values[i].text().substr(0, woci_n::max_text_param);
      _check(f.bind_by_name(_stmt, nullptr, err, reinterpret_cast<const oci::text_t*>(name.c_str()),
                            oci::sb4(name.size()), _text_values[i].data(), oci::sb4(_text_values[i].size() + 1),
                            oci::sqlt_str, nullptr, nullptr, nullptr, 0, nullptr, oci::mode_default),
             "OCIBindByName");
    } else {
      _int_values[i] = _values[i].number();
      _check(f.bind_by_name(_stmt, nullptr, err, reinterpret_cast<const oci::text_t*>(name.c_str()),
                            oci::sb4(name.size()), &_int_values[i], sizeof(int32_t), oci::sqlt_int, nullptr, nullptr,
                            nullptr, 0, nullptr, oci::mode_default),
             "OCIBindByName");
    }
  }
  _check(f.stmt_execute(_connection->svc(), _stmt, err, 0, 0, nullptr, nullptr, oci::mode_default), "OCIStmtExecute");
  oci::ub4 count = 0;
  _check(f.attr_get(_stmt, oci::htype_stmt, &count, nullptr, oci::attr_param_count, err), "OCIAttrGet");
  if (count > woci_n::max_columns) throw new woci_exc_common_c("Too many columns");
  _record.fields().clear();
  _buffers.clear();
  _indicators.assign(count, -1);
  _lengths.assign(count, 0);
  for (oci::ub4 i = 1; i <= count; ++i) {
    void* param = nullptr;
    _check(f.param_get(_stmt, oci::htype_stmt, err, &param, i), "OCIParamGet");
    const char* name = nullptr;
    oci::ub4 len = 0;
    const oci::sword rc = f.attr_get(param, oci::dtype_param, &name, &len, oci::attr_name, err);
    std::string column = rc == oci::success && name ? std::string(name, std::min<size_t>(len, 128)) : std::string();
    f.descriptor_free(param, oci::dtype_param);
    _check(rc, "OCIAttrGet");
    _record.fields().emplace_back(column);
    _buffers.push_back(std::make_unique<char[]>(woci_n::max_column_bytes));
    _check(f.define_by_pos(_stmt, nullptr, err, i, _buffers.back().get(), oci::sb4(woci_n::max_column_bytes),
                           oci::sqlt_str, &_indicators[i - 1], &_lengths[i - 1], nullptr, oci::mode_default),
           "OCIDefineByPos");
  }
}

woci_record_c* woci_stmt_c::fetch() {
  const auto& f = woci_fn();
  for (size_t i = 0; i < _buffers.size(); ++i) {
    _buffers[i][0] = 0;
    _indicators[i] = -1;
  }
  const oci::sword rc = f.stmt_fetch(_stmt, _connection->err(), 1, oci::fetch_next, oci::mode_default);
  if (rc == oci::no_data) return nullptr;
  _check(rc, "OCIStmtFetch");
  for (size_t i = 0; i < _buffers.size(); ++i) {
    _buffers[i][woci_n::max_column_bytes - 1] = 0;
    _record.fields()[i].set(_buffers[i].get(), _indicators[i] == -1);
  }
  return &_record;
}
