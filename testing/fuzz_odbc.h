// unixODBC for a fuzz target: the project's driver registered as "SQL Server"
// in an odbcinst.ini under the target's host root, the machine's files never
// read. Once per process.
//
//   static const std::string& root = fuzz_host_root("wsql_rows_fuzz");
//   if (!fuzz_odbc_ready(root)) std::abort();
#pragma once
#include <stdlib.h>

#include <string>

#include "sqlsim_odbc/catalogue.h"

inline bool fuzz_odbc_ready(const std::string& root) {
  static const bool ready = [&root] {
    const std::string dir = root + "/odbc";
    ::setenv("HA_HOST_ROOT", root.c_str(), 1);
    ::setenv("ODBCSYSINI", dir.c_str(), 1);
    ::setenv("ODBCINI", (dir + "/user.ini").c_str(), 1);
    return sqlsim::write_odbcinst(dir, {{"SQL Server", sqlsim::driver_file()}});
  }();
  return ready;
}
