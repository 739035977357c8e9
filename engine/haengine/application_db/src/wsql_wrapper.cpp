/*
 * Runs SQL Server statements through the wide-character calls of ODBC. A connection composes its
 * connection string or uses a data source name, allocates its handles, retries certain failures
 * and owns the statements it creates. A statement is prepared, given parameter types, which bind
 * buffers held in the object, then values, which only refill those buffers, and then executed. A
 * select statement also binds a field for each supported result column and hands out one record
 * that fetches refill or step through, until null marks the end. A failed call is generally raised
 * as wsql_exception_c; connecting turns that into false and a stored error.
 */
#include "application_db/wsql_wrapper.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdlib>
#include <cstring>

#include "application_db/sqlmng.h"
#include "mtk/mix.h"
#include "platform/host_root.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace {

// Relies on SQLWCHAR being 16 bits wide, like char16_t. The pointer is good only while the string
// lives and isn't resized, so callers hold the string in a local across the ODBC call.
SQLWCHAR* wsql_wide(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// A text for the driver manager's conversion to an 8-bit driver, which
// reads past the terminator of a short text: zeros up to 256 units follow.
std::u16string wsql_padded(const char* utf8) {
  std::u16string w = plat::utf8_to_utf16(utf8 ? utf8 : "");
  // Only short texts grow: "sa" becomes 2 units and 254 zeros, while one of 300 units keeps its
  // length and its own terminator. SQL_NTS still ends the text at the first zero.
  if (w.size() < 256) w.resize(256, u'\0');
  return w;
}

// Accepts a warning as success. Calls compared directly with SQL_SUCCESS are stricter: there a
// warning counts as a failure too.
bool wsql_ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

}  // namespace

// Doubling the closing bracket keeps a name from ending its own quoting: a]b becomes [a]]b]. An
// opening bracket needs no doubling.
std::string wsql_n::quote_name(const std::string& name) {
  std::string out = "[";
  for (char c : name) {
    out += c;
    if (c == ']') out += ']';
  }
  return out + "]";
}

// Braces keep a value from being read as further keywords: p;w}d becomes {p;w}}d}. Spaces at
// either end need them as well, or they could be trimmed away. An empty value is returned bare,
// and that test comes before front() and back(), which need at least one character.
std::string wsql_n::conn_value(const std::string& value) {
  const bool plain = value.find_first_of(";{}=") == std::string::npos &&
                     (value.empty() || (value.front() != ' ' && value.back() != ' '));
  if (plain) return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// Changes the environment of the whole process and overwrites values already there, so it belongs
// before the first connection and before other threads read the environment.
void wsql_n::use_host_odbc_files() {
  const std::string dir = plat::host_path("odbc");
  ::setenv("ODBCSYSINI", dir.c_str(), 1);
  // The user's own data sources stay out of the engine's.
  ::setenv("ODBCINI", (dir + "/user_odbc.ini").c_str(), 1);
}

// ---- wsql_exception_c ----

wsql_exception_c::wsql_exception_c(wsql_n::handle_t env, wsql_n::handle_t dbc, wsql_n::handle_t stmt) {
  ZKTR_ENTRY("wsql_exception_c::wsql_exception_c");
  // SQLError takes the most specific handle given; the others must be null then.
  SQLHENV e = stmt || dbc ? SQL_NULL_HENV : env;
  SQLHDBC d = stmt ? SQL_NULL_HDBC : dbc;
  // Each SQLError call hands over one diagnostic record and removes it, so the loop drains the
  // handle. The texts are joined in _message, while _code ends up as the native code of the last
  // record read.
  for (;;) {
    // Five characters of SQLSTATE and a terminator; the message buffer likewise holds 512 units
    // and a terminator.
    SQLWCHAR state[6] = {};
    SQLWCHAR message[513] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (SQLErrorW(e, d, stmt, state, &native, message, 513, &len) != SQL_SUCCESS) break;
    const std::string state8 = plat::utf16_to_utf8(reinterpret_cast<const char16_t*>(state));
    const std::string text = plat::utf16_to_utf8(reinterpret_cast<const char16_t*>(message));
    ZKTR_PRINT(TR_ERROR, "         SQLSTATE: %s\n", state8.c_str());
    ZKTR_PRINT(TR_ERROR, "Native Error Code: %ld\n", long(native));
    ZKTR_PRINT(TR_ERROR, "%s \n", text.c_str());
    _code = native;
    _message << text.c_str();
  }
}

wsql_exception_c::wsql_exception_c(const char* message, int32_t code) : _code(code) { _message << message; }

// ---- wsql_connection_c ----

wsql_connection_c::wsql_connection_c(const char* user, const char* password, const char* database, const char* server,
                                     const char* instance, bool trusted, bool auto_commit)
    : _trusted(trusted), _auto_commit(auto_commit) {
  // Nothing is opened here; the values are only stored until connect_instance uses them.
  _user << user;
  _password << password;
  _database << database;
  _server << server;
  _instance << instance;
}

wsql_connection_c::~wsql_connection_c() {
  ZKTR_ENTRY("wsql_connection_c::~wsql_connection_c");
  // Statement handles hang on the connection handle, so the statements go before the commit and
  // the disconnect below. Pointers from create_statement are dead from here on.
  _statements.delete_all();
  if (_dbc && _connected) {
    // Work left in an open transaction is kept, as the connection's users expect.
    if (SQLEndTran(SQL_HANDLE_DBC, _dbc, SQL_COMMIT) != SQL_SUCCESS) {
      // The exception is built only to collect the diagnostics and is not thrown, since a
      // destructor must not let one out.
      const wsql_exception_c e(nullptr, _dbc, nullptr);
      ZKTR_PRINT(TR_ERROR, "Unable to commit the open transaction of database %s: %s\n", _database.c_str(),
                 e.get_exception_message());
    }
  }
  _free_handles();
  std::fill(_completed.begin(), _completed.end(), '\0');
}

// ODBC demands this order: disconnect, free the connection, then free the environment. Nulling
// both handles makes a second call do nothing, so connect_instance can call it ahead of each
// attempt and the destructor again at the end.
void wsql_connection_c::_free_handles() {
  if (_dbc) {
    if (_connected) SQLDisconnect(_dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, _dbc);
    _dbc = nullptr;
  }
  if (_env) {
    SQLFreeHandle(SQL_HANDLE_ENV, _env);
    _env = nullptr;
  }
  _connected = false;
}

// Replaces any earlier name. Once it is not empty, connect_instance takes the SQLConnectW path and
// no longer needs a database or server.
void wsql_connection_c::set_data_source(const char* dsn) {
  _connection_string = utl_stream_c();
  _connection_string << dsn;
}

std::string wsql_connection_c::_compose_connection_string() {
  ZKTR_ENTRY("wsql_connection_c::_compose_connection_string");
  const bool named = _instance.is_not_empty();
  std::string s = "DRIVER={SQL Server};SERVER=";
  // A named instance takes the place of the server here. Each value passes through conn_value, so
  // a semicolon in a password can't start a new keyword.
  s += wsql_n::conn_value(named ? _instance.c_str() : _server.c_str());
  s += ";UID=" + wsql_n::conn_value(_user.c_str());
  s += ";PWD=" + wsql_n::conn_value(_password.c_str());
  s += ";DATABASE=" + wsql_n::conn_value(_database.c_str());
  if (named) {
    utl_stream_c port;
    // For instance SRV\A on port 1433 this appends ;Address=SRV\A,1433. If the port can't be
    // found, the string goes on without an address and the connection is still tried.
    if (sql_mng_c::get_instance_port(_instance.c_str(), port))
      s += ";Address=" + wsql_n::conn_value(std::string(_instance.c_str()) + "," + port.c_str());
    else
      ZKTR_PRINT(TR_ERROR, "Unable to determine port of MSSQL instance %s\n", _instance.c_str());
  }
  // Only a trusted connection asks for Windows authentication: a login
  // given with its password is checked as that login.
  return _trusted ? s + ";Trusted_Connection=Yes" : s;
}

// Makes one attempt and reports failure by returning false with _last_error filled. Statements
// must be created after it succeeds, because they copy the handles as they stand at that time.
bool wsql_connection_c::connect_instance() {
  ZKTR_ENTRY("wsql_connection_c::connect_instance");
  // These two refusals happen before any handle is touched and leave _last_error_code alone;
  // initiate has set it to 0, so no code from an earlier attempt is judged.
  if (!_trusted && (!_user.is_not_empty() || !_password.is_not_empty())) {
    ZKTR_PRINT(TR_ERROR, "Unable to initiate database connection. Username or password is not set\n");
    _last_error = utl_stream_c();
    _last_error << "Unable to initiate database connection. Username or password is not set";
    return false;
  }
  // Without a data source name both database and server are required, even when an instance is
  // given and will replace the server in the string.
  if (!_connection_string.is_not_empty() && (!_database.is_not_empty() || !_server.is_not_empty())) {
    ZKTR_PRINT(TR_ERROR, "Unable to initiate database connection. Connection string is not set\n");
    _last_error = utl_stream_c();
    _last_error << "Unable to initiate database connection. Connection string is not set";
    return false;
  }
  // Each attempt on handles of its own.
  _free_handles();
  try {
    if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &_env) != SQL_SUCCESS) {
      ZKTR_PRINT(TR_ERROR, "ERROR while allocating an environment handle\n");
      throw wsql_exception_c(_env, nullptr, nullptr);
    }
    // The version has to be declared before a connection handle can be allocated from this
    // environment.
    if (SQLSetEnvAttr(_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0) != SQL_SUCCESS)
      throw wsql_exception_c(_env, nullptr, nullptr);
    if (SQLAllocHandle(SQL_HANDLE_DBC, _env, &_dbc) != SQL_SUCCESS) {
      ZKTR_PRINT(TR_ERROR, "ERROR while allocating a connection handle\n");
      throw wsql_exception_c(_env, _dbc, nullptr);
    }
    // The login timeout only works if set before connecting. A driver that rejects it is merely
    // traced, and the attempt goes on with the driver's own limit.
    const uint32_t timeout = cfg_get_uint("SQLLoginTimeout", 30);
    if (SQLSetConnectAttrW(_dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(uintptr_t(timeout)), 0) !=
        SQL_SUCCESS)
      ZKTR_PRINT(TR_ERROR, "ERROR while set login timeout for a connection handle\n");
    SQLRETURN rc;
    if (_connection_string.is_not_empty()) {
      std::u16string dsn = wsql_padded(_connection_string.c_str());
      std::u16string user = wsql_padded(_user.c_str());
      std::u16string password = wsql_padded(_password.c_str());
      // SQLConnectW takes the login as separate arguments, so no quoting by conn_value is needed
      // on this path.
      rc = SQLConnectW(_dbc, wsql_wide(dsn), SQL_NTS, wsql_wide(user), SQL_NTS, wsql_wide(password), SQL_NTS);
      std::fill(password.begin(), password.end(), u'\0');
    } else {
      std::string composed = _compose_connection_string();
      std::u16string in = plat::utf8_to_utf16(composed);
      // The composed text carries the password, so it is zeroed as soon as its UTF-16 copy exists;
      // that copy and the output buffer are cleared after the call in the same way.
      std::fill(composed.begin(), composed.end(), '\0');
      SQLWCHAR out[255] = {};
      SQLSMALLINT out_len = 0;
      rc = SQLDriverConnectW(_dbc, nullptr, wsql_wide(in), SQL_NTS, out, 255, &out_len, SQL_DRIVER_NOPROMPT);
      std::fill(in.begin(), in.end(), u'\0');
      // The completed string may repeat the login, which is why the destructor overwrites
      // _completed. It is filled on this path only, not for a data source name.
      if (wsql_ok(rc)) _completed = plat::utf16_to_utf8(reinterpret_cast<const char16_t*>(out));
      std::memset(out, 0, sizeof out);
    }
    // Both handles exist here, and the exception reads from the connection handle, where a failed
    // connect leaves its diagnostics.
    if (!wsql_ok(rc)) throw wsql_exception_c(_env, _dbc, nullptr);
  } catch (const wsql_exception_c& e) {
    ZKTR_PRINT(TR_ERROR, "unable to create connection with database %s: %s\n", _database.c_str(),
               e.get_exception_message());
    _last_error = utl_stream_c();
    _last_error << e.get_exception_message();
    _last_error_code = e.get_error_code();
    // The handles of the failed attempt stay allocated; the next attempt or the destructor frees
    // them. As _connected is still false, no disconnect is tried on them.
    return false;
  }
  _connected = true;
  return true;
}

bool wsql_connection_c::initiate() {
  ZKTR_ENTRY("wsql_connection_c::initiate");
  _last_error_code = 0;
  bool ok = connect_instance();
  // At most 11 attempts in all: the first and ten retries. The loop stops early on success or on a
  // code that _is_retry_error rejects.
  for (int retry = 1; !ok && retry <= 10 && _is_retry_error(_last_error_code); ++retry) {
    ZKTR_PRINT(TR_DEBUG, "%dth retry to connect SQL instance\n", retry);
    // Cleared before each attempt so that the loop condition judges the code of that attempt and
    // not a leftover.
    _last_error_code = 0;
    mix_n::sleep(10'000);
    ok = connect_instance();
  }
  return ok;
}

// Kind 1 gives a plain statement, and any other value one that returns rows. The connection keeps
// ownership, so callers release it through close_statement and not with delete.
wsql_stmt_c* wsql_connection_c::create_statement(int32_t kind) {
  wsql_stmt_c* s = kind == 1 ? new wsql_stmt_c(this) : new wsql_select_stmt_c(this);
  _statements.add(s);
  return s;
}

void wsql_connection_c::close_statement(wsql_stmt_c* statement) {
  if (!statement) return;
  // A pointer that isn't in the list, such as one already closed, is ignored and not dereferenced.
  const size_t at = _statements.index_of(statement);
  if (at != array_ct<wsql_stmt_c>::npos) delete _statements.remove_at(at);
}

void wsql_connection_c::one_time_command(const char* sql) {
  wsql_stmt_c* s = create_statement(1);
  s->set_sql_string(sql, true);
  // If preparing or executing throws, close_statement is skipped and the statement stays with the
  // connection until that is destroyed.
  s->execute();
  close_statement(s);
}

void wsql_connection_c::commit() {
  // With a connection handle given, SQLTransact acts on this connection alone and not on others of
  // the environment.
  if (SQLTransact(_env, _dbc, SQL_COMMIT) != SQL_SUCCESS) throw wsql_exception_c(_env, _dbc, nullptr);
}

void wsql_connection_c::roll_back() {
  if (SQLTransact(_env, _dbc, SQL_ROLLBACK) != SQL_SUCCESS) throw wsql_exception_c(_env, _dbc, nullptr);
}

void wsql_connection_c::set_auto_commit(bool on) {
  ZKTR_ENTRY("wsql_connection_c::set_auto_commit");
  // Switching from manual to automatic commit makes ODBC commit an open transaction at once.
  const SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  if (SQLSetConnectAttrW(_dbc, SQL_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), 0) != SQL_SUCCESS) {
    ZKTR_PRINT(TR_ERROR, "ERROR while setting AUTOCOMMIT connection option\n");
    throw wsql_exception_c(_env, _dbc, nullptr);
  }
  // Recorded only after the driver has accepted the change, so a throw leaves the field at its old
  // value.
  _auto_commit = on;
}

// ---- wsql_stmt_c ----

wsql_stmt_c::wsql_stmt_c(wsql_connection_c* connection)
    : _env(connection->_get_env()), _dbc(connection->_get_dbc()), _connection(connection) {
  if (SQLAllocHandle(SQL_HANDLE_STMT, _dbc, &_stmt) != SQL_SUCCESS) {
    // A failed allocation leaves its diagnostics on the connection handle, so no statement is
    // passed. The throw keeps the object from coming to exist: its destructor won't run, and
    // create_statement adds nothing to its list.
    const wsql_exception_c e(_env, _dbc, nullptr);
    _stmt = nullptr;
    throw e;
  }
}

wsql_stmt_c::~wsql_stmt_c() {
  // Freeing the handle ends its parameter bindings, so with _stmt null _free_params skips the
  // driver call and just deletes the buffers.
  if (_stmt) SQLFreeHandle(SQL_HANDLE_STMT, _stmt);
  _stmt = nullptr;
  wsql_stmt_c::_reset();
}

void wsql_stmt_c::_free_params() {
  // The driver forgets the buffers before they go.
  if (_stmt && _num_params) SQLFreeStmt(_stmt, SQL_RESET_PARAMS);
  // Slots whose type code was unknown hold null, which delete[] accepts. Each buffer was allocated
  // as unsigned char[], hence the cast.
  for (int32_t i = 0; i < _num_params; ++i) delete[] static_cast<unsigned char*>(_param_values[i]);
  delete[] _param_values;
  delete[] _param_types;
  delete[] _param_indicators;
  _param_values = nullptr;
  _param_types = nullptr;
  _param_indicators = nullptr;
  _num_params = 0;
}

void wsql_stmt_c::_reset() {
  _free_params();
  _sql = utl_stream_c();
}

void wsql_stmt_c::set_sql_string(const char* text, bool remember) {
  // Replacing a remembered text also drops the parameters bound for it, so types must be set
  // again. With remember false the old text and the bindings stay, and only the prepared statement
  // changes. The first remembered text leaves parameters untouched.
  if (_sql.length() > 1) {
    if (remember) {
      _reset();
      _sql << text;
    }
  } else if (remember) {
    _sql << text;
  }
  std::u16string wide = plat::utf8_to_utf16(text ? text : "");
  if (SQLPrepareW(_stmt, wsql_wide(wide), SQL_NTS) != SQL_SUCCESS) throw wsql_exception_c(_env, _dbc, _stmt);
}

namespace {

// Buffer size of one value together with the C type it is held in and the SQL type it is sent as.
struct wsql_param_kind_s {
  size_t bytes;
  SQLSMALLINT c_type;
  SQLSMALLINT sql_type;
};

bool wsql_param_kind(int32_t code, wsql_param_kind_s* k) {
  switch (code) {
    case wsql_n::param_long:
      *k = {4, SQL_C_LONG, SQL_INTEGER};
      return true;
    case wsql_n::param_double_float:
      *k = {8, SQL_C_DOUBLE, SQL_FLOAT};
      return true;
    case wsql_n::param_float:
      *k = {4, SQL_C_FLOAT, SQL_FLOAT};
      return true;
    case wsql_n::param_double:
      *k = {8, SQL_C_DOUBLE, SQL_DOUBLE};
      return true;
    case wsql_n::param_text:
      *k = {255, SQL_C_WCHAR, SQL_WCHAR};
      return true;
    default:
      // An unknown code leaves *k untouched; the caller then binds nothing for that position.
      return false;
  }
}

}  // namespace

// The driver keeps the addresses of the value buffer and of the indicator and reads both at
// SQLExecute. Neither may move or be freed before SQL_RESET_PARAMS, which _free_params takes care
// of.
void wsql_stmt_c::_set_parameter_type(int32_t code, int32_t index, int32_t direction) {
  (void)direction;  // every parameter is an input
  wsql_param_kind_s k{};
  if (!wsql_param_kind(code, &k)) return;
  _param_indicators[index] = 0;
  if (!_param_values[index])
    _param_values[index] = new unsigned char[k.bytes]();
  else
    std::memset(_param_values[index], 0, k.bytes);
  // SQL_NTS makes the driver find the text's end by its terminator, so a new text needs no new
  // indicator.
  if (code == wsql_n::param_text) _param_indicators[index] = SQL_NTS;
  // A text's buffer length lets the driver read it within its buffer.
  const SQLLEN buffer_length = code == wsql_n::param_text ? SQLLEN(k.bytes) : 0;
  // ODBC counts parameter markers from 1, so index 0 binds the first question mark.
  const SQLRETURN rc = SQLBindParameter(_stmt, SQLUSMALLINT(index + 1), SQL_PARAM_INPUT, k.c_type, k.sql_type, 0, 0,
                                        _param_values[index], buffer_length,
                                        reinterpret_cast<SQLLEN*>(&_param_indicators[index]));
  if (rc != SQL_SUCCESS) throw wsql_exception_c(_env, _dbc, _stmt);
}

void wsql_stmt_c::set_params_type(std::initializer_list<int32_t> codes) {
  ZKTR_ENTRY("wsql_stmt_c::set_params_type");
  if (_num_params) {
    ZKTR_PRINT(TR_ERROR, "Inconsistent call, params already are set\n");
    // A repeated call starts over and forgets the remembered SQL text along with the old buffers.
    _reset();
  }
  const int32_t n = int32_t(codes.size());
  _param_types = new int32_t[size_t(n)]();
  _param_values = new void*[size_t(n)]();
  _param_indicators = new int64_t[size_t(n)]();
  // Set before binding starts: if a later bind throws, _free_params still covers the buffers
  // allocated so far, and the zeroed slots after them are harmless.
  _num_params = n;
  int32_t i = 0;
  for (int32_t code : codes) {
    _param_types[i] = code;
    _set_parameter_type(code, i, 1);
    ++i;
  }
}

// Values go by position into the bound buffers, so a statement can run repeatedly without
// rebinding. Too many are dropped, and with too few the remaining buffers keep their old content.
// Indicators aren't touched: a parameter marked null stays null until set_indicators_values
// changes it.
void wsql_stmt_c::set_params_values(std::initializer_list<wsql_param_value_c> values) {
  ZKTR_ENTRY("wsql_stmt_c::set_params_values");
  if (int32_t(values.size()) != _num_params)
    ZKTR_PRINT(TR_ERROR, "Inconsistent call, given num_params=%d differs from set value=%d\n", int(values.size()),
               int(_num_params));
  int32_t i = 0;
  for (const wsql_param_value_c& v : values) {
    if (i >= _num_params) break;
    void* buf = _param_values[i];
    const int32_t code = _param_types[i];
    const double* number = v.number();
    if (!buf) {
      ++i;
      continue;
    }
    if (code == wsql_n::param_text) {
      const std::u16string w = plat::utf8_to_utf16(v.text() ? *v.text() : "");
      // The limit counts UTF-16 units, so a character outside the basic plane uses two. 126 units
      // fill 252 bytes, and the terminator brings that to 254 of the 255 in the buffer.
      if (!v.text() || w.size() > wsql_n::max_text_param_units) {
        ZKTR_PRINT(TR_ERROR, "Text parameter %d refused: not a text of at most %zu characters\n", int(i + 1),
                   wsql_n::max_text_param_units);
        throw wsql_exception_c("Text parameter is not a text of at most 126 characters", 0);
      }
      // Clearing first supplies the terminator and removes the tail of a longer earlier text.
      std::memset(buf, 0, 255);
      std::memcpy(buf, w.data(), w.size() * 2);
    } else if (!number) {
      ZKTR_PRINT(TR_ERROR, "Parameter %d refused: a text where a number is declared\n", int(i + 1));
      // Parameters before this one have already been overwritten when the exception leaves, so the
      // set must be given again before executing.
      throw wsql_exception_c("Text given for a number parameter", 0);
    } else if (code == wsql_n::param_long) {
      // The fraction is cut toward zero, 7.9 giving 7. The number must fit 32 bits, as the
      // conversion is undefined beyond that.
      const int32_t n = int32_t(*number);
      std::memcpy(buf, &n, 4);
    } else if (code == wsql_n::param_float) {
      const float f = float(*number);
      std::memcpy(buf, &f, 4);
    } else {
      std::memcpy(buf, number, 8);
    }
    ++i;
  }
}

void wsql_stmt_c::set_indicators_values(std::initializer_list<int32_t> values) {
  ZKTR_ENTRY("wsql_stmt_c::set_indicators_values");
  if (int32_t(values.size()) != _num_params)
    ZKTR_PRINT(TR_ERROR, "Inconsistent call, given num_params=%d differs from set value=%d\n", int(values.size()),
               int(_num_params));
  int32_t i = 0;
  for (int32_t v : values) {
    if (i >= _num_params) break;
    // Goes straight into the bound array and takes effect at the next execute. SQL_NULL_DATA sends
    // a null; for a text this overwrites the SQL_NTS set at binding, so a text with a value needs
    // SQL_NTS or its byte length here.
    _param_indicators[i++] = int64_t(v);
  }
}

void wsql_stmt_c::execute() {
  if (!wsql_ok(SQLExecute(_stmt))) throw wsql_exception_c(_env, _dbc, _stmt);
}

// ---- wsql_select_stmt_c ----

wsql_select_stmt_c::wsql_select_stmt_c(wsql_connection_c* connection)
    : wsql_stmt_c(connection), _factory(new wsql_field_factory_c), _record(new wsql_record_c) {}

wsql_select_stmt_c::~wsql_select_stmt_c() {
  // The driver must let go of the column buffers before the record goes; the base destructor frees
  // the statement handle only after this body.
  _unbind();
  delete _record;
  delete _factory;
  _record = nullptr;
}

void wsql_select_stmt_c::_unbind() {
  // The field count tells whether anything is bound, so this has to run before the record is
  // reset, as its callers do.
  if (_stmt && _record && _record->num_of_fields()) SQLFreeStmt(_stmt, SQL_UNBIND);
}

void wsql_select_stmt_c::_reset() {
  // A walk left unfinished: the cursor goes before the fields it fills.
  if (_executed && _stmt) SQLFreeStmt(_stmt, SQL_CLOSE);
  _executed = false;
  _rows_used = 0;
  _unbind();
  _record->_reset();
  wsql_stmt_c::_reset();
}

void wsql_select_stmt_c::set_fetch_array_size(int64_t size) {
  // The open cursor's buffers were sized for the old number, so a change is ignored until the walk
  // ends or is reset.
  if (_executed) return;
  // 0 becomes 1 and 20000 becomes 15000. The new size is used from the next execute on.
  _fetch_array_size = size < 1 ? 1 : size > 15000 ? 15000 : size;
}

void wsql_select_stmt_c::execute() {
  // A cursor left open by an unfinished walk is closed first.
  if (_executed) SQLFreeStmt(_stmt, SQL_CLOSE);
  _executed = false;
  _rows_used = 0;
  // SQL_ROWSET_SIZE governs SQLExtendedFetch, the call behind _fetch_array; SQLFetch doesn't read
  // it.
  if (!wsql_ok(SQLSetStmtAttrW(_stmt, SQL_ROWSET_SIZE, reinterpret_cast<SQLPOINTER>(uintptr_t(_fetch_array_size)), 0)))
    throw wsql_exception_c(_env, _dbc, _stmt);
  wsql_stmt_c::execute();
  // Old bindings go before the record drops their fields, and the new result is then bound from
  // scratch because its columns or the block size may differ.
  _unbind();
  _record->_reset();
  // -1 means the last block has not been seen yet.
  _rows_in_last_block = -1;
  _bind_result();
  _executed = true;
}

void wsql_select_stmt_c::_bind_result() {
  SQLSMALLINT columns = 0;
  if (SQLNumResultCols(_stmt, &columns) != SQL_SUCCESS) throw wsql_exception_c(_env, _dbc, _stmt);
  for (SQLUSMALLINT col = 1; col <= SQLUSMALLINT(columns > 0 ? columns : 0); ++col) {
    SQLWCHAR name[32] = {};
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (SQLDescribeColW(_stmt, col, name, 32, &name_len, &type, &size, &digits, &nullable) != SQL_SUCCESS)
      throw wsql_exception_c(_env, _dbc, _stmt);
    const std::string name8 = plat::utf16_to_utf8(reinterpret_cast<const char16_t*>(name));
    uint64_t element = 0;
    SQLSMALLINT c_type = 0;
    SQLLEN buffer_length = 0;
    switch (type) {
      case SQL_WVARCHAR:
      case SQL_WCHAR:
      case SQL_CHAR:
      case SQL_VARCHAR:
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIME: {
        SQLLEN length = 0;
        if (SQLColAttributeW(_stmt, col, SQL_COLUMN_LENGTH, nullptr, 0, nullptr, &length) != SQL_SUCCESS)
          throw wsql_exception_c(_env, _dbc, _stmt);
        // Two spare units are added, up to 255 in all: a reported length of 20 gives 22 units or
        // 44 bytes, while 254 or a negative length gives 255 units or 510 bytes. Longer text
        // arrives cut to 254 units, since fetching accepts the truncation warning.
        const SQLLEN units = length < 0 || length > 253 ? 255 : length + 2;
        element = uint64_t(units) * 2;
        c_type = SQL_C_WCHAR;
        buffer_length = SQLLEN(element);
        break;
      }
      case SQL_BIGINT:
      case SQL_DOUBLE:
      case SQL_NUMERIC:
      case SQL_DECIMAL:
        // Read as doubles, which hold whole numbers exactly up to 2 to the power of 53.
        element = 8;
        c_type = SQL_C_DOUBLE;
        break;
      case SQL_INTEGER:
      case SQL_SMALLINT:
        element = 4;
        c_type = SQL_C_LONG;
        break;
      case SQL_FLOAT:
        element = 4;
        c_type = SQL_C_FLOAT;
        break;
      // With columns int, timestamp, varchar the timestamp gets no field, and the varchar becomes
      // the second field of the record.
      default:
        continue;  // not bound: later fields shift left
    }
    // The field gets room for a whole block. The driver places rows one element apart, so the
    // element size must equal that of the C type, or the buffer length for text.
    wsql_field_c* f = _factory->_get_new_field(type, element, name8.c_str(), uint64_t(_fetch_array_size));
    // Inserted before binding, so that _unbind sees a field even if SQLBindCol throws.
    _record->_insert_field(f);
    if (SQLBindCol(_stmt, col, c_type, f->_get_pointer(), buffer_length,
                   reinterpret_cast<SQLLEN*>(f->_get_null_ind())) != SQL_SUCCESS)
      throw wsql_exception_c(_env, _dbc, _stmt);
  }
}

// Returns the same record each time, so values must be read before the next call. After null a new
// execute is needed before fetching again.
wsql_record_c* wsql_select_stmt_c::fetch() { return _fetch_array_size == 1 ? _fetch_single() : _fetch_array(); }

wsql_record_c* wsql_select_stmt_c::_fetch_single() {
  const SQLRETURN rc = SQLFetch(_stmt);
  if (wsql_ok(rc)) return _record;
  if (rc == SQL_NO_DATA) {
    _close_cursor();
    return nullptr;
  }
  throw wsql_exception_c(_env, _dbc, _stmt);
}

wsql_record_c* wsql_select_stmt_c::_fetch_array() {
  // Must be tested before the step below: with a last block of 50 rows in a block size of 100, 50
  // used rows would otherwise look like the middle of a block.
  if (_rows_in_last_block != -1 && _rows_used >= _rows_in_last_block) {
    _close_cursor();
    return nullptr;
  }
  // Moves on inside the block without calling the driver. With size 100 and 250 rows, calls 1, 101
  // and 201 fetch blocks, the others step, and call 251 returns null.
  if (_rows_used != 0 && _rows_used != _fetch_array_size) {
    _record->_set_fields_array_indx();
    ++_rows_used;
    return _record;
  }
  _record->_set_fields_array_indx(true);
  _rows_used = 1;
  SQLULEN rows = 0;
  const SQLRETURN rc = SQLExtendedFetch(_stmt, SQL_FETCH_NEXT, 0, &rows, nullptr);
  if (wsql_ok(rc)) {
    // A short block is the last one.
    if (SQLLEN(rows) < _fetch_array_size) _rows_in_last_block = SQLLEN(rows);
    if (rows == 0) {
      _close_cursor();
      return nullptr;
    }
    return _record;
  }
  if (rc == SQL_NO_DATA) {
    // Rows starts at 0, so when the driver leaves it alone the rest is 0 and the walk ends. That
    // is how a result of exactly 200 rows ends with size 100: the third block fetch finds nothing.
    _rows_in_last_block = int64_t(rows % SQLULEN(_fetch_array_size));
    if (_rows_in_last_block == 0) {
      _close_cursor();
      return nullptr;
    }
    return _record;
  }
  throw wsql_exception_c(_env, _dbc, _stmt);
}

void wsql_select_stmt_c::_close_cursor() {
  const SQLRETURN rc = SQLCloseCursor(_stmt);
  if (!wsql_ok(rc) && rc != SQL_NO_DATA) throw wsql_exception_c(_env, _dbc, _stmt);
  _rows_used = 0;
  // Lets set_fetch_array_size work again and spares the next execute from closing a cursor that is
  // already closed.
  _executed = false;
}
