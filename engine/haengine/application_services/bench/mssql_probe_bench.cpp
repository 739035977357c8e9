// A SQL Server probe of the application service manager over an instance of
// many databases (a connection, the version, the database list with each
// database's state, the snapshot sources, through the ODBC client, unixODBC
// and the project's driver) against unixODBC's isql sending the list and the
// same state queries over one connection in the same run; "CheckSQLStateDelay"
// is 0. The ratio is probes per isql run. With the machine's load.
//   mssql_probe_bench [databases] [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "application_db/wsql_wrapper.h"
#include "application_services/db_service_mng.h"
#include "platform/host_root.h"
#include "sqlsim_odbc/catalogue.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace {

double probe_bench_seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

template <class F>
double probe_bench_rate(F run, double min_seconds) {
  const auto t = std::chrono::steady_clock::now();
  long runs = 0;
  do {
    run();
    ++runs;
  } while (probe_bench_seconds_since(t) < min_seconds);
  return double(runs) / probe_bench_seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  const long databases = argc > 1 ? std::atol(argv[1]) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/mssql_probe_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  ::setenv("HA_HOST_ROOT", root.c_str(), 1);
  wsql_n::use_host_odbc_files();
  if (!sqlsim::write_odbcinst(plat::host_path("odbc"), {{"SQL Server", sqlsim::driver_file()}},
                              {{"probe", "SQL Server", "HOST"}}))
    return 1;
  const std::string script = root + "/isql_input.sql";
  {
    sqlsim::catalogue_c db("MSSQLSERVER");
    if (!db.exec("INSERT INTO sqlsim_server VALUES('version', 'Microsoft SQL Server 2008 R2 - 10.50.1600');"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(databases) +
                 ") INSERT INTO sqlsim_databases(name, id, state) SELECT 'database' || i, i, 'ONLINE' FROM n;"))
      return 1;
    // isql sends texts, not bound parameters: each state query is a text of its own.
    std::ofstream sql(script);
    sql << "select dbid, cast(name as nvarchar(260)) name from dbo.sysdatabases\n";
    for (long i = 1; i <= databases; ++i) {
      const std::string name = "database" + std::to_string(i);
      const std::string text = "select cast(DATABASEPROPERTYEX('" + name + "', 'status') as nvarchar(260)) state";
      if (!db.add_query(text, "SELECT state FROM sqlsim_databases WHERE name = '" + name + "'")) return 1;
      sql << text << "\n";
    }
  }
  cfg_file_c cfg;
  cfg.add_value("CheckSQLStateDelay", "0");
  db_service_mng_c manager;
  auto probe = [&] {
    utl_stream_c err;
    if (!manager._is_mssql_inst_dbs_mount("HOST", "127.0.0.1", nullptr, false, err)) {
      std::fprintf(stderr, "probe failed: %s\n", err.c_str());
      std::abort();
    }
  };
  const std::string command = "isql -b -d, probe < '" + script + "' > /dev/null";
  auto isql = [&] {
    if (std::system(command.c_str()) != 0) std::abort();
  };
  double best_probe = 0, best_isql = 0;
  for (int i = 0; i < rounds; ++i) {
    best_isql = std::max(best_isql, probe_bench_rate(isql, 1.0));
    best_probe = std::max(best_probe, probe_bench_rate(probe, 1.0));
  }
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("databases %ld, best of %d rounds, load %.2f %.2f %.2f\n", databases, rounds, load[0], load[1],
              load[2]);
  std::printf("isql, the same state queries  %8.1f runs/s    1.00\n", best_isql);
  std::printf("probe, client and driver      %8.1f probes/s  %.3f\n", best_probe, best_probe / best_isql);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
