// The ODBC client over unixODBC's driver manager and the driver named
// "SQL Server": a connection built from user, password, database, server or
// instance and two flags, connected with initiate (which never raises), and
// owning the statements made on it. A statement prepares one SQL text with
// "?" markers for its input parameters; a select statement binds one field
// per supported result column into its record and fills it on each fetch.
// A failing ODBC call raises a wsql_exception_c by value.
//
//   wsql_connection_c c("", "", "master", "(local)", "HOST\\SALES", true, false);
//   if (!c.initiate()) return report(c.get_last_error());
//   try {
//     auto* s = c.create_statement(2);
//     s->set_sql_string("select name from t where id = ?", true);
//     s->set_params_type({1});
//     s->set_params_values({42});
//     s->execute();
//     while (wsql_record_c* r = s->fetch()) ...
//     c.close_statement(s);
//   } catch (const wsql_exception_c& e) { report(e.get_exception_message()); }
//
// Values from outside are bound as parameters, never written into the text;
// an identifier that must be written goes through wsql_n::quote_name.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

#include "application_db/wsql_types.h"
#include "utl/array.h"
#include "utl/stream.h"

class wsql_connection_c;

namespace wsql_n {

// ODBC handles as the wrapper keeps them (SQLHANDLE).
typedef void* handle_t;

// Parameter type codes of set_params_type.
enum : int32_t { param_long = 1, param_double_float = 2, param_float = 3, param_double = 4, param_text = 5 };
// UTF-16 units a text parameter holds besides its terminator.
inline constexpr size_t max_text_param_units = 126;

// name in brackets with every ']' doubled, for an identifier written into an
// SQL text.
std::string quote_name(const std::string& name);
// A connection-string value: braced, with every '}' doubled, when it holds
// ';', '{', '}' or '=' (or starts or ends with a blank).
std::string conn_value(const std::string& value);
// Points unixODBC at the host root's "odbc" folder (odbcinst.ini, odbc.ini);
// the driver manager reads the place once per process: at the program's
// start, before any thread connects.
void use_host_odbc_files();

}  // namespace wsql_n

class wsql_exception_c {
 public:
  // Reads the diagnostic records of the most specific non-null handle.
  wsql_exception_c(wsql_n::handle_t env, wsql_n::handle_t dbc, wsql_n::handle_t stmt);
  // A failure the wrapper finds itself, before any driver call.
  wsql_exception_c(const char* message, int32_t code);
  virtual ~wsql_exception_c() = default;
  wsql_exception_c(const wsql_exception_c&) = default;
  wsql_exception_c& operator=(const wsql_exception_c&) = default;

  const char* get_exception_message() const { return _message.c_str(); }
  int32_t get_error_code() const { return _code; }

 private:
  utl_stream_c _message;
  int32_t _code = 0;
};

// One input parameter's value: a number or a UTF-8 text.
class wsql_param_value_c {
 public:
  wsql_param_value_c(int32_t v) : _v(double(v)) {}
  wsql_param_value_c(double v) : _v(v) {}
  wsql_param_value_c(const char* v) : _v(std::string(v ? v : "")) {}
  wsql_param_value_c(const std::string& v) : _v(v) {}
  const double* number() const { return std::get_if<double>(&_v); }
  const std::string* text() const { return std::get_if<std::string>(&_v); }

 private:
  std::variant<double, std::string> _v;
};

class wsql_stmt_c {
 public:
  // Allocates the statement handle on the connection's; raises on failure.
  explicit wsql_stmt_c(wsql_connection_c* connection);
  // Frees the declared parameters and forgets the remembered text.
  virtual void _reset();
  virtual ~wsql_stmt_c();
  wsql_stmt_c(const wsql_stmt_c&) = delete;
  wsql_stmt_c& operator=(const wsql_stmt_c&) = delete;

  virtual void execute();
  virtual bool is_select() const { return false; }
  virtual wsql_record_c* fetch() { return nullptr; }
  virtual wsql_record_c* get_current_record() { return nullptr; }
  virtual void set_fetch_array_size() {}

  // Prepares text; with remember, it becomes the remembered text (replacing
  // one, whose parameters are then freed).
  void set_sql_string(const char* text, bool remember);
  // One code per "?" marker, in marker order (a second call starts afresh).
  void set_params_type(std::initializer_list<int32_t> codes);
  // One value per declared parameter; a text longer than
  // wsql_n::max_text_param_units raises.
  void set_params_values(std::initializer_list<wsql_param_value_c> values);
  // Length/indicator per parameter: SQL_NULL_DATA (-1) sends a null.
  void set_indicators_values(std::initializer_list<int32_t> values);

  wsql_connection_c* get_connection() { return _connection; }
  const char* get_sql_string() const { return _sql.c_str(); }
  int32_t get_params_count() const { return _num_params; }

 protected:
  void _set_parameter_type(int32_t code, int32_t index, int32_t direction);
  void _free_params();

  wsql_n::handle_t _env = nullptr;
  wsql_n::handle_t _dbc = nullptr;
  wsql_n::handle_t _stmt = nullptr;
  utl_stream_c _sql;
  wsql_connection_c* _connection;
  int32_t _num_params = 0;
  int32_t* _param_types = nullptr;
  void** _param_values = nullptr;
  int64_t* _param_indicators = nullptr;
};

class wsql_select_stmt_c : public wsql_stmt_c {
 public:
  explicit wsql_select_stmt_c(wsql_connection_c* connection);
  void _reset() override;
  ~wsql_select_stmt_c() override;

  // Runs the statement and binds its result afresh.
  void execute() override;
  bool is_select() const override { return true; }
  // The record filled with the next row; null at the end (the cursor closed).
  wsql_record_c* fetch() override;
  wsql_record_c* get_current_record() override { return _record; }
  using wsql_stmt_c::set_fetch_array_size;
  // 1..15000 (0 or less: 1); ignored while executed.
  virtual void set_fetch_array_size(int64_t size);
  int64_t get_fetch_array_size() const { return _fetch_array_size; }
  bool is_executed() const { return _executed; }

 private:
  void _bind_result();
  void _unbind();
  wsql_record_c* _fetch_single();
  wsql_record_c* _fetch_array();
  void _close_cursor();

  wsql_field_factory_c* _factory;
  wsql_record_c* _record;
  int64_t _fetch_array_size = 1;
  int32_t _rows_used = 0;
  int64_t _rows_in_last_block = -1;
  bool _executed = false;
};

class wsql_connection_c {
 public:
  // instance: a designation "HOST\NAME", or empty for the server's default.
  wsql_connection_c(const char* user, const char* password, const char* database, const char* server,
                    const char* instance, bool trusted, bool auto_commit);
  virtual ~wsql_connection_c();
  wsql_connection_c(const wsql_connection_c&) = delete;
  wsql_connection_c& operator=(const wsql_connection_c&) = delete;

  // Connects, retrying while the server refuses logins as it upgrades
  // (native error 18401): at most 10 retries, 10 seconds apart. Never raises.
  bool initiate();
  // One attempt. Never raises.
  bool connect_instance();
  // kind 1 a plain statement, any other a select statement; the connection
  // owns it.
  wsql_stmt_c* create_statement(int32_t kind);
  void close_statement(wsql_stmt_c* statement);
  void one_time_command(const char* sql);
  void commit();
  void roll_back();
  void set_auto_commit(bool on);
  // Connects through this data source of odbc.ini (SQLConnect) instead of a
  // composed driver connection string.
  void set_data_source(const char* dsn);

  const char* get_last_error() const { return _last_error.c_str(); }
  int32_t get_last_error_code() const { return _last_error_code; }
  bool is_connected() const { return _connected; }
  bool get_auto_commit() const { return _auto_commit; }

  wsql_n::handle_t _get_env() const { return _env; }
  wsql_n::handle_t _get_dbc() const { return _dbc; }
  static bool _is_retry_error(int32_t code) { return code == 18401; }

 private:
  // The driver connection string; it holds the password and is never traced.
  std::string _compose_connection_string();
  void _free_handles();

  wsql_n::handle_t _env = nullptr;
  wsql_n::handle_t _dbc = nullptr;
  array_ct<wsql_stmt_c> _statements;
  utl_stream_c _user;
  utl_stream_c _password;
  utl_stream_c _connection_string;
  utl_stream_c _database;
  utl_stream_c _instance;
  utl_stream_c _server;
  utl_stream_c _last_error;
  int32_t _last_error_code = 0;
  bool _trusted;
  bool _auto_commit;
  bool _connected = false;
  // What the driver completed of the connection string; holds the password.
  std::string _completed;
};
