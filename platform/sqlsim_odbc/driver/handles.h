// The driver's handles: what unixODBC's driver manager hands back to the
// driver on every call, and the diagnostics each keeps until its next call.
#pragma once
#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sqlsim_drv {

struct diag_s {
  std::string state;
  int32_t native = 0;
  std::string message;
};

struct handle_s {
  std::vector<diag_s> diags;
  SQLRETURN fail(const char* state, int32_t native, const std::string& message) {
    diags.push_back({state, native, "[sqlsim] " + message});
    return SQL_ERROR;
  }
  SQLRETURN warn(const char* state, int32_t native, const std::string& message) {
    diags.push_back({state, native, "[sqlsim] " + message});
    return SQL_SUCCESS_WITH_INFO;
  }
};

struct env_s : handle_s {};

struct dbc_s : handle_s {
  env_s* env = nullptr;
  sqlite3* db = nullptr;
  std::string instance;
  std::string database;  // the connection string's DATABASE
  bool auto_commit = true;
  bool in_transaction = false;
  uint32_t login_timeout = 0;
};

struct column_s {
  std::string name;
  SQLSMALLINT type = SQL_VARCHAR;
  SQLULEN length = 255;
};

struct param_s {
  SQLSMALLINT c_type = 0;
  SQLPOINTER value = nullptr;
  SQLLEN buffer_length = 0;
  SQLLEN* indicator = nullptr;
};

struct bound_col_s {
  SQLSMALLINT c_type = 0;
  SQLPOINTER value = nullptr;
  SQLLEN buffer_length = 0;
  SQLLEN* indicator = nullptr;
};

struct stmt_s : handle_s {
  dbc_s* dbc = nullptr;
  std::string text;
  sqlite3_stmt* query = nullptr;
  std::vector<column_s> columns;
  std::map<SQLUSMALLINT, param_s> params;
  std::map<SQLUSMALLINT, bound_col_s> bound;
  bool cursor_open = false;
  SQLULEN rowset = 1;
  SQLULEN* rows_fetched = nullptr;
  SQLUSMALLINT* row_status = nullptr;
  char descriptors[4] = {};  // what the implicit descriptor handles point at
};

}  // namespace sqlsim_drv
