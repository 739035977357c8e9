// The Oracle client (OCI) as the engine uses it: the one client library of
// the process, loaded from a database's Oracle home and bound by name
// (platform/oci.h); connections that log on simply (OCILogon) or by server
// attach and session begin; statements with values bound by the names their
// text gives (":name"), records and fields read as texts. OCI failures are
// thrown as a new woci_exc_common_c*, which the catcher deletes. Passwords
// are never traced.
//
//   bool found = false;
//   utl_stream_c home, base;
//   if (!woci_wrapper_c::load_wocilib("orcl", found, home, base)) return fail();
//   woci_connection_c c("system", password, "orcl");
//   if (c.initiate()) {
//     woci_stmt_c* s = c.create_statment(0);
//     s->set_sql_string("select FILE#, NAME from v$datafile where TS#=:id", true);
//     s->set_params_type({woci_n::param_int});
//     s->set_params_values({woci_param_value_c(int32_t(4))});
//     s->execute();
//     while (woci_record_c* r = s->fetch()) use(r->get_field_by_name("NAME"));
//     c.close_statment(s);
//   }
//   woci_wrapper_c::unload_wocilib();
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utl/stream.h"

namespace woci_n {
// Parameter types of set_params_type.
enum : int32_t { param_int = 1, param_text = 5 };
// Longest bound text and column value kept, in bytes.
inline constexpr size_t max_text_param = 255;
inline constexpr size_t max_column_bytes = 4096;
inline constexpr size_t max_columns = 256;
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
  explicit woci_exc_common_c(std::string message) : _message(std::move(message)) {}
  virtual ~woci_exc_common_c() = default;
  const char* get_exc_message() const { return _message.c_str(); }

 private:
  std::string _message;
};

class woci_wrapper_c {
 public:
  // Finds the Oracle home of the database (its password file
  // "<home>/database/PWD<db>.ora"), loads the home's "/BIN/oci.dll" (else
  // "oci.dll" from the search path) and binds the entry points; the run
  // that loaded it uses it until unload_wocilib or release_wocilib. found:
  // a home was seen.
  static bool load_wocilib(const char* database_name, bool& found, utl_stream_c& home, utl_stream_c& base);
  // Loads the library at an engine path (an instance's oci_path).
  static bool load_wocilib(const char* oci_path);
  // The home search without loading; library = home + "/BIN/oci.dll".
  static bool find_oracle_paths(const char* database_name, utl_stream_c& home, utl_stream_c& base,
                                utl_stream_c& library, bool& found);
  // Ends this run's use; the library is unloaded once no run uses it.
  static void unload_wocilib();
  // Ends this run's use and keeps the library loaded.
  static void release_wocilib();
  // Loaded and bound.
  static bool is_loaded();
  // Runs using the library now (tests).
  static int users();
};

class woci_connection_c;
class woci_record_c;

class woci_field_c {
 public:
  woci_field_c(std::string name) : _name(std::move(name)) {}
  const char* name() const { return _name.c_str(); }
  // The value as text; empty for NULL.
  const char* get_field_string_value() const { return _value.c_str(); }
  bool is_null() const { return _null; }
  void set(const char* value, bool null) {
    _value = value ? value : "";
    _null = null;
  }

 private:
  std::string _name;
  std::string _value;
  bool _null = true;
};

// The leading decimal digits of the value (0 for NULL or none), cut to 32 bits.
unsigned& operator<<(unsigned& out, const woci_field_c& field);

class woci_record_c {
 public:
  // The field of the column (ignoring case), or null.
  woci_field_c* get_field_by_name(const char* column);
  std::vector<woci_field_c>& fields() { return _fields; }

 private:
  std::vector<woci_field_c> _fields;
};

class woci_param_value_c {
 public:
  explicit woci_param_value_c(int32_t v) : _int(v), _is_text(false) {}
  explicit woci_param_value_c(const char* t) : _text(t ? t : ""), _is_text(true) {}
  bool is_text() const { return _is_text; }
  int32_t number() const { return _int; }
  const std::string& text() const { return _text; }

 private:
  int32_t _int = 0;
  std::string _text;
  bool _is_text;
};

class woci_stmt_c {
 public:
  explicit woci_stmt_c(woci_connection_c* connection);
  ~woci_stmt_c();
  woci_stmt_c(const woci_stmt_c&) = delete;
  woci_stmt_c& operator=(const woci_stmt_c&) = delete;

  void set_sql_string(const char* text, bool prepare);
  void set_params_type(std::initializer_list<int32_t> types);
  void set_params_values(std::initializer_list<woci_param_value_c> values);
  // Binds the values to the text's ":name" placeholders in order and runs it.
  void execute();
  // The next record (valid until the next fetch), or null after the last.
  woci_record_c* fetch();

 private:
  void _check(int32_t rc, const char* call);

  woci_connection_c* _connection;
  void* _stmt = nullptr;
  std::string _text;
  std::vector<int32_t> _types;
  std::vector<woci_param_value_c> _values;
  std::vector<int32_t> _int_values;
  std::vector<std::string> _text_values;
  std::vector<std::string> _placeholders;
  std::vector<std::unique_ptr<char[]>> _buffers;
  std::vector<int16_t> _indicators;
  std::vector<uint16_t> _lengths;
  woci_record_c _record;
};

class woci_connection_c {
 public:
  woci_connection_c(const char* user, const char* password, const char* connect_name);
  virtual ~woci_connection_c();
  woci_connection_c(const woci_connection_c&) = delete;
  woci_connection_c& operator=(const woci_connection_c&) = delete;

  // The simple logon (OCILogon); throws woci_exc_common_c* when the
  // library is not loaded.
  bool initiate();
  // Server attach and session begin.
  bool initiate2();
  bool is_connected() const { return _connected; }
  const char* get_error_text() const { return _error_text.c_str(); }

  woci_stmt_c* create_statment(int32_t kind);
  void close_statment(woci_stmt_c* statement);

  // The OCI error of the last failing call, "ORA-nnnnn: ..." (for the
  // statements of this connection).
  std::string oci_error_text();
  void* env() const { return _env; }
  void* err() const { return _err; }
  void* svc() const { return _svc; }

 private:
  bool _begin(bool simple);
  void _end();

  std::string _user;
  std::string _password;
  std::string _connect_name;
  std::string _error_text;
  void* _env = nullptr;
  void* _err = nullptr;
  void* _svc = nullptr;
  void* _server = nullptr;
  void* _session = nullptr;
  bool _simple = true;
  bool _connected = false;
  std::vector<std::unique_ptr<woci_stmt_c>> _statements;
};
