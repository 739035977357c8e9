// One SQL Server instance for the database model's tests: the project's
// driver registered as "SQL Server" in an odbcinst.ini of the test process's
// own (ODBCSYSINI, read once per process), and the default instance's
// catalogue in the test's host root, filled by the test.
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

inline void sql_db_remove_odbc_dir();
inline const std::string& sql_db_odbc_dir() {
  static const std::string* const dir = [] {
    auto* d = new std::string("/tmp/sql_db_odbc." + std::to_string(::getpid()));
    plat::make_dirs(*d);
    std::atexit(sql_db_remove_odbc_dir);
    return d;
  }();
  return *dir;
}
inline void sql_db_remove_odbc_dir() {
  const std::string& d = sql_db_odbc_dir();
  for (const char* f : {"/odbcinst.ini", "/odbc.ini", "/user.ini"}) ::unlink((d + f).c_str());
  ::rmdir(d.c_str());
}

class sql_db_world : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& dir = sql_db_odbc_dir();
    ASSERT_TRUE(sqlsim::write_odbcinst(dir, {{"SQL Server", sqlsim::driver_file()}}));
    _sys = std::make_unique<env_scope_c>("ODBCSYSINI", dir.c_str());
    _user = std::make_unique<env_scope_c>("ODBCINI", (dir + "/user.ini").c_str());
    _db = std::make_unique<sqlsim::catalogue_c>("MSSQLSERVER");
    ASSERT_TRUE(_db->ok());
    ASSERT_TRUE(db().exec("INSERT INTO sqlsim_server VALUES('version', 'Microsoft SQL Server 2008 R2 - 10.50.1600');"
                          "INSERT INTO sqlsim_databases(name, id) VALUES('master', 1);"));
  }
  void TearDown() override {
    _db.reset();
    _user.reset();
    _sys.reset();
  }

  sqlsim::catalogue_c& db() { return *_db; }
  // The texts the driver was asked to prepare, in order.
  std::vector<std::string> prepared() {
    std::vector<std::string> out;
    for (const std::string& l : _db->log("prepare")) out.push_back(l.substr(sizeof("prepare: ") - 1));
    return out;
  }
  std::string log_text() {
    std::string all;
    for (const std::string& l : _db->log()) all += l + "\n";
    return all;
  }

  std::unique_ptr<env_scope_c> _sys;
  std::unique_ptr<env_scope_c> _user;
  std::unique_ptr<sqlsim::catalogue_c> _db;
};
