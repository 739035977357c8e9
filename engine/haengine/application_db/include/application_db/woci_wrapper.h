// The Oracle client (OCI) as the engine uses it, the twin of the ODBC client
// (wsql_wrapper.h): the one client library of the process, found in the
// Oracle home that holds a database, loaded at run time and bound by name
// (platform/oci.h); connections that log on in one call (OCILogon) or by
// server attach and a SYSDBA session; plain statements, PL/SQL blocks with
// output parameters and select statements whose rows come as typed fields
// (woci_types.h). Parameters are bound by position (OCIBindByPos). A failing
// OCI call raises woci_exc_excute_c (statements) or woci_exc_common_c
// (connections, handles) by value; a catcher of woci_exc_common_c catches
// both. Logons never raise. Passwords are never traced.
//
//   bool found = false;
//   utl_stream_c home, base;
//   if (!woci_wrapper_c::load_wocilib("orcl", found, home, base)) return fail(found);
//   woci_connection_c c("system", password, "orcl");
//   if (!c.initiate()) return fail(c.get_last_error());
//   try {
//     woci_stmt_c* s = c.create_statment(2);
//     s->set_sql_string("select FILE#, NAME from v$datafile where TS#=:id", true);
//     s->set_params_type({woci_n::param_int});
//     s->set_params_values({4});
//     s->execute();
//     while (woci_record_c* r = s->fetch()) use(r->get_field_by_name("NAME"));
//     c.close_statment(s);
//   } catch (const woci_exc_common_c& e) { report(e.get_exc_message()); }
//   woci_wrapper_c::unload_wocilib();
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "application_db/woci_types.h"
#include "utl/array.h"
#include "utl/stream.h"

namespace woci_n {
// Parameter type codes of set_params_type.
enum : int32_t { param_int = 1, param_double = 2, param_unsigned = 3, param_float = 4, param_text = 5 };
// A text parameter's buffer, and the bytes it holds besides its terminator.
inline constexpr size_t text_param_buffer = 255;
inline constexpr size_t max_text_param = 254;
inline constexpr uint32_t max_fetch_array_size = 15000;
// The longest text column element (its terminator included).
inline constexpr uint32_t max_text_column = 255;
}  // namespace woci_n

// What an Oracle installation leaves in HKEY_LOCAL_MACHINE, read in the
// 64-bit view (view_64) or the default one (the keys as named). Names and
// texts longer than max_registry_text bytes are left out.
namespace woci_reg_n {
inline constexpr size_t max_registry_text = 4096;
bool read_text(const std::string& key_path, const char* name, bool view_64, std::string& out,
               uint32_t* type = nullptr);
std::vector<std::string> subkeys(const std::string& key_path, bool view_64);
// Value names with their registry types, in creation order.
std::vector<std::pair<std::string, uint32_t>> values(const std::string& key_path, bool view_64);
}  // namespace woci_reg_n

class woci_exc_common_c {
 public:
  // The message of an OCI status, with the first error record of the
  // error handle where the status carries one.
  woci_exc_common_c(void* error_handle, int32_t status);
  // A refusal of the wrapper's own, before any OCI call.
  woci_exc_common_c(const char* message, int32_t code);
  virtual ~woci_exc_common_c() = default;
  woci_exc_common_c(const woci_exc_common_c&) = default;
  woci_exc_common_c& operator=(const woci_exc_common_c&) = default;

  const char* get_exc_message() const { return _message.c_str(); }
  int32_t get_error_code() const { return _code; }

 private:
  utl_stream_c _message;
  int32_t _code = 0;
};

class woci_exc_excute_c : public woci_exc_common_c {
 public:
  using woci_exc_common_c::woci_exc_common_c;
  ~woci_exc_excute_c() override = default;
};

class woci_wrapper_c {
 public:
  // Finds the Oracle home of the database and loads its "BIN/oci.dll",
  // else "oci.dll" by name, and binds the twenty entry points; the run that
  // loaded it uses it until unload_wocilib or release_wocilib. found: an
  // Oracle home was seen (false also when no library could be loaded).
  static bool load_wocilib(const char* database_name, bool& found, utl_stream_c& home, utl_stream_c& base);
  // Loads the library at an engine path (an instance's oci_path).
  static bool load_wocilib(const char* database_name, const char* oci_path);
  static bool load_wocilib(const char* oci_path) { return load_wocilib("", oci_path); }
  // The home search without loading; library = home + "/BIN/oci.dll".
  static bool get_oci_dll_path(const char* database_name, utl_stream_c& home, utl_stream_c* base = nullptr,
                               utl_stream_c* library = nullptr, bool* found = nullptr);
  static bool find_oracle_paths(const char* database_name, utl_stream_c& home, utl_stream_c& base,
                                utl_stream_c& library, bool& found) {
    return get_oci_dll_path(database_name, home, &base, &library, &found);
  }
  static bool get_oracle_home(const char* database_name, utl_stream_c& home, utl_stream_c& base);
  // Ends this run's use; the library is unloaded once no run uses it.
  static void unload_wocilib();
  // Ends this run's use and keeps the library loaded.
  static void release_wocilib();
  // Loaded and bound.
  static bool is_loaded();
  // Runs using the library now (tests).
  static int users();

  // Locates the Oracle home holding the database's password file: the
  // registry's "SOFTWARE\ORACLE" (64-bit view on a 64-bit host), then
  // "SOFTWARE\WOW6432NODE\ORACLE" (32-bit view). home receives the
  // home's engine path, base (when given) its base; found: a home key
  // named a home.
  static bool _get_oci_path(const char* database_name, utl_stream_c& home, utl_stream_c* base, bool& found);
  // One installation key: its "inst_loc", then its home subkeys in order
  // ("OraClient" ones skipped).
  static bool _scan_oracle_key(const char* key_path, bool view_64, const char* database, utl_stream_c& home,
                               utl_stream_c* base, bool& found);
  // One home key: the home (ORACLE_HOME of the environment, else of the
  // key) holds "database/PWD<database>.ora".
  static bool _get_oci_reg_path(const char* key_path, bool view_64, const char* database, utl_stream_c& home,
                                utl_stream_c* base, bool& found);
  // Binds the twenty entry points of a loaded library: all or none.
  static bool _load_oci_functions(void* library);
};

// One parameter's value: a number or an 8-bit text.
class woci_param_value_c {
 public:
  woci_param_value_c(int32_t v) : _v(double(v)) {}
  woci_param_value_c(uint32_t v) : _v(double(v)) {}
  woci_param_value_c(double v) : _v(v) {}
  woci_param_value_c(const char* v) : _v(std::string(v ? v : "")) {}
  woci_param_value_c(const std::string& v) : _v(v) {}
  const double* number() const { return std::get_if<double>(&_v); }
  const std::string* text() const { return std::get_if<std::string>(&_v); }

 private:
  std::variant<double, std::string> _v;
};

class woci_connection_c;

class woci_stmt_c {
 public:
  // Allocates the statement's error and statement handles; raises
  // woci_exc_common_c on failure.
  explicit woci_stmt_c(woci_connection_c* connection);
  virtual ~woci_stmt_c();
  // Frees the declared parameters and forgets the remembered text.
  virtual void _reset();
  virtual woci_record_c* fetch() { return nullptr; }
  // Runs the statement once (committing on success with the connection's
  // auto-commit); every fifth execution renews the handles.
  virtual void execute();
  virtual bool is_select() const { return false; }
  virtual woci_record_c* get_current_record() { return nullptr; }
  virtual void set_fetch_array_size() {}
  woci_stmt_c(const woci_stmt_c&) = delete;
  woci_stmt_c& operator=(const woci_stmt_c&) = delete;

  // Prepares the remembered text: with remember, text replaces it (or is
  // appended to a text of at most one character); without, the text
  // remembered before is prepared again.
  void set_sql_string(const char* text, bool remember);
  // The same for "BEGIN <text>; END;".
  void set_procedure_string(const char* text, bool remember);
  // One code per position (woci_n::param_*), bound afresh with zeroed values.
  void set_params_type(std::initializer_list<int32_t> codes);
  // One value per declared parameter; a text longer than
  // woci_n::max_text_param bytes raises.
  void set_params_values(std::initializer_list<woci_param_value_c> values);
  // Indicator per parameter: -1 sends a null.
  void set_indicators_values(std::initializer_list<int32_t> values);
  // After a PL/SQL block: the buffer bound at position (from 1); none (null
  // or 0) for a position outside the parameters or of another code.
  const char* get_output_string_from_proc(int32_t position);
  int32_t get_output_int_from_proc(int32_t position);
  float get_output_float_from_proc(int32_t position);
  double get_output_int64_from_proc(int32_t position);
  uint32_t get_output_unsign_int_from_proc(int32_t position);

  woci_connection_c* get_connection() { return _connection; }
  const char* get_sql_string() const { return _sql.c_str(); }
  int32_t get_params_count() const { return _num_params; }
  bool is_procedure() const { return _procedure; }

 protected:
  void _prepare();
  void _bind_param(int32_t index);
  void _regenerate_params_type();
  void _renew_handles();
  void _free_params();
  void* _param_buffer(int32_t position, int32_t code);

  void* _env = nullptr;
  void* _svc = nullptr;
  void* _stmt = nullptr;
  void* _err = nullptr;
  void* _bind = nullptr;
  utl_stream_c _sql;
  woci_connection_c* _connection;
  int32_t _num_params = 0;
  int32_t* _param_types = nullptr;
  void** _param_values = nullptr;
  int32_t* _param_indicators = nullptr;
  int32_t _executions = 0;
  bool _procedure = false;
};

class woci_select_stmt_c : public woci_stmt_c {
 public:
  explicit woci_select_stmt_c(woci_connection_c* connection);
  ~woci_select_stmt_c() override;
  void _reset() override;
  // The record filled with the next row; null at the end (the cursor closed).
  woci_record_c* fetch() override;
  // Runs the query and defines its result afresh.
  void execute() override;
  bool is_select() const override { return true; }
  woci_record_c* get_current_record() override { return _record; }
  using woci_stmt_c::set_fetch_array_size;
  // 1..15000 (0: 1); ignored while executed.
  virtual void set_fetch_array_size(uint32_t size);
  uint32_t get_fetch_array_size() const { return _fetch_array_size; }
  bool is_executed() const { return _executed; }

 private:
  void _bind_result();
  woci_record_c* _fetch_array();
  void _close_cursor();

  void* _column = nullptr;
  std::vector<void*> _defines;
  woci_field_factory_c* _factory;
  woci_record_c* _record;
  uint32_t _fetch_array_size = 1;
  int32_t _rows_in_last_block = -1;
  int32_t _rows_used = 0;
  bool _executed = false;
};

class woci_connection_c {
 public:
  woci_connection_c(const char* user, const char* password, const char* connect_string);
  virtual ~woci_connection_c();
  woci_connection_c(const woci_connection_c&) = delete;
  woci_connection_c& operator=(const woci_connection_c&) = delete;

  // Logs on in one call (OCILogon). Never raises.
  bool initiate();
  // Attaches to the server and begins a SYSDBA session. Never raises.
  bool initiate2();
  // kind 1 a plain statement, any other a select statement; the connection
  // owns it.
  woci_stmt_c* create_statment(int32_t kind);
  void close_statment(woci_stmt_c* statement);
  void one_time_command(const char* sql);
  void commit();
  void roll_back();
  void set_auto_commit(bool on) { _auto_commit = on; }
  bool get_auto_commit() const { return _auto_commit; }
  // "user/password@connect string", the Oracle logon form. It holds the
  // password: never trace, log or show it.
  void get_connection_string(utl_stream_c& out) const;
  // Turns the session's SQL trace on and selects the marker (quotes
  // doubled), which then stands in the session's trace file.
  void set_sql_trace_mode(const char* marker);

  const char* get_last_error() const { return _last_error.c_str(); }
  const char* get_error_text() const { return _last_error.c_str(); }
  bool is_connected() const { return _connected; }
  int32_t get_state() const { return _state; }

  void* _get_env() const { return _env; }
  void* _get_err() const { return _err; }
  void* _get_svc() const { return _svc; }

 private:
  bool _check_logon_data();
  bool _create_environment();
  // Success with information of a logon: the last error from its record.
  void _logon_warning();
  void _free_handles();

  void* _env = nullptr;
  void* _err = nullptr;
  void* _svc = nullptr;
  void* _server = nullptr;
  void* _session = nullptr;
  int32_t _state = 0;
  array_ct<woci_stmt_c> _statements;
  utl_stream_c _user;
  utl_stream_c _password;
  utl_stream_c _connect_string;
  utl_stream_c _last_error;
  bool _auto_commit = false;
  bool _connected = false;
};
