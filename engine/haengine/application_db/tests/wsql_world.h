// The host's SQL Server instances for the client's tests: odbcinst.ini and
// odbc.ini of the test's own host root (ODBCSYSINI; the machine's files and
// the user's are never read) naming the project's driver "SQL Server" and
// Debian's SQLite driver, and the catalogue of the default instance.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "env_scope.h"
#include "platform/host_root.h"
#include "sqlsim_odbc/catalogue.h"

inline constexpr const char* wsql_sqlite_driver_file = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

// unixODBC reads ODBCSYSINI once per process: the ini files live in one
// directory for the whole test process, rewritten by each test.
inline void wsql_remove_odbc_dir();
inline const std::string& wsql_odbc_dir() {
  // Kept to the end of the process: the remover runs after static destructors.
  static const std::string* const dir = [] {
    auto* d = new std::string("/tmp/wsql_odbc." + std::to_string(::getpid()));
    plat::make_dirs(*d);
    std::atexit(wsql_remove_odbc_dir);
    return d;
  }();
  return *dir;
}
inline void wsql_remove_odbc_dir() {
  const std::string& d = wsql_odbc_dir();
  for (const char* f : {"/odbcinst.ini", "/odbc.ini", "/user.ini"}) ::unlink((d + f).c_str());
  ::rmdir(d.c_str());
}

class wsql_world : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& dir = wsql_odbc_dir();
    _lite_file = plat::host_path("lite.db");
    ASSERT_TRUE(sqlsim::write_odbcinst(dir, {{"SQL Server", sqlsim::driver_file()}, {"SQLite3", wsql_sqlite_driver_file}},
                                       {{"sales_dsn", "SQL Server", "SRV1\\SALES"},
                                        {"lite", "SQLite3", "", "Database=" + _lite_file}}));
    _sys = std::make_unique<env_scope_c>("ODBCSYSINI", dir.c_str());
    _user = std::make_unique<env_scope_c>("ODBCINI", (dir + "/user.ini").c_str());
    _db = std::make_unique<sqlsim::catalogue_c>("MSSQLSERVER");
    ASSERT_TRUE(_db->ok());
  }
  void TearDown() override {
    _db.reset();
    _user.reset();
    _sys.reset();
  }

  sqlsim::catalogue_c& db() { return *_db; }
  size_t connects() { return _db->log("connect").size(); }
  std::string log_text() {
    std::string all;
    for (const std::string& l : _db->log()) all += l + "\n";
    return all;
  }

  std::string _lite_file;
  std::unique_ptr<env_scope_c> _sys;
  std::unique_ptr<env_scope_c> _user;
  std::unique_ptr<sqlsim::catalogue_c> _db;
};
