// Databases listed a second by the SQL Server database model (a connection,
// the version, the database list, each database's state and the snapshot
// sources, through the ODBC client, unixODBC and the project's driver)
// against the same SQLite queries made directly in the same run, each
// listing on a connection of its own; the ratio is the cost of the client,
// the driver manager and the driver. With the machine's load.
//   sql_db_list_bench [databases] [rounds]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "application_db/wsql_wrapper.h"
#include "application_discovery/sql_db.h"
#include "platform/host_root.h"
#include "sqlsim_odbc/catalogue.h"

namespace {

double sql_bench_seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One listing as the model makes it, straight from the catalogue.
long direct_listing(const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
  auto run = [&](const char* sql, const std::string* bound, auto on_row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
    if (bound) sqlite3_bind_text(st, 1, bound->data(), int(bound->size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) on_row(st);
    sqlite3_finalize(st);
  };
  long listed = 0;
  std::vector<std::string> names;
  run("SELECT value FROM sqlsim_server WHERE key = 'version'", nullptr, [&](sqlite3_stmt*) {});
  run("SELECT COALESCE(id, rowid), name FROM sqlsim_databases ORDER BY 1", nullptr, [&](sqlite3_stmt* st) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  });
  for (const std::string& n : names)
    run("SELECT state FROM sqlsim_databases WHERE name = ?", &n, [&](sqlite3_stmt* st) {
      listed += sqlite3_column_bytes(st, 0) > 0;
    });
  run("SELECT COALESCE(id, rowid), source_id, name FROM sqlsim_databases ORDER BY 1", nullptr,
      [&](sqlite3_stmt*) {});
  sqlite3_close(db);
  return listed;
}

long model_listing() {
  sql_db_manager_c m("", "", "HOST");
  if (!m.initiate(nullptr)) {
    std::fprintf(stderr, "listing failed: %s\n", m.get_last_error());
    std::abort();
  }
  return long(m.get_db_list()->size());
}

template <class F>
double sql_bench_rate(F listing, long databases, double min_seconds) {
  const auto t = std::chrono::steady_clock::now();
  long listed = 0;
  do {
    if (listing() != databases) std::abort();
    listed += databases;
  } while (sql_bench_seconds_since(t) < min_seconds);
  return double(listed) / sql_bench_seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  const long databases = argc > 1 ? std::atol(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/sql_db_list_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  ::setenv("HA_HOST_ROOT", root.c_str(), 1);
  wsql_n::use_host_odbc_files();
  if (!sqlsim::write_odbcinst(plat::host_path("odbc"), {{"SQL Server", sqlsim::driver_file()}})) return 1;
  {
    sqlsim::catalogue_c db("MSSQLSERVER");
    if (!db.exec("INSERT INTO sqlsim_server VALUES('version', '10.50.1600');"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(databases) +
                 ") INSERT INTO sqlsim_databases(name, id) SELECT 'database ' || i, i FROM n;"))
      return 1;
  }
  const std::string file = sqlsim::catalogue_path("MSSQLSERVER");
  double best_direct = 0, best_model = 0;
  for (int i = 0; i < rounds; ++i) {
    best_direct = std::max(best_direct, sql_bench_rate([&] { return direct_listing(file); }, databases, 1.0));
    best_model = std::max(best_model, sql_bench_rate(model_listing, databases, 1.0));
  }
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("databases %ld, best of %d rounds, load %.2f %.2f %.2f\n", databases, rounds, load[0], load[1],
              load[2]);
  std::printf("sqlite directly           %10.0f databases/s  1.00\n", best_direct);
  std::printf("model, client and driver  %10.0f databases/s  %.3f\n", best_model, best_model / best_direct);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
