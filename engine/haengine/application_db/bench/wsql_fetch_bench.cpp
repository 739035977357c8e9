// Rows a second through the ODBC client, unixODBC and the project's driver,
// with fetch array sizes 1 and 1000, against the same SQLite query run
// directly in the same run; figures as ratios to the direct query, with the
// machine's load.
//   wsql_fetch_bench [rows] [rounds]
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "application_db/wsql_wrapper.h"
#include "platform/host_root.h"
#include "sqlsim_odbc/catalogue.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

const char* const bench_query = "SELECT id, name, score FROM t ORDER BY id";

// Every row read as the client reads it: two numbers and a text.
double direct_rate(const std::string& file, long rows) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
      sqlite3_prepare_v2(db, bench_query, -1, &st, nullptr) != SQLITE_OK)
    std::abort();
  // Timing starts once the file is open and the query prepared, so only stepping through the rows
  // is measured.
  const auto t = std::chrono::steady_clock::now();
  long n = 0;
  double sum = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    sum += double(sqlite3_column_int(st, 0)) + sqlite3_column_double(st, 2);
    // Asking for the UTF-16 length makes SQLite convert the text, so the name's conversion is part
    // of the cost. A row counts only if its name is not empty.
    n += sqlite3_column_bytes16(st, 1) > 0;
  }
  const double s = seconds_since(t);
  sqlite3_finalize(st);
  sqlite3_close(db);
  // A rate is worth printing only if every row arrived. Testing sum also keeps the values read in
  // use.
  if (n != rows || sum < 0) std::abort();
  return double(n) / s;
}

double client_rate(wsql_connection_c& conn, int64_t fetch_size, long rows) {
  auto* s = static_cast<wsql_select_stmt_c*>(conn.create_statement(2));
  s->set_fetch_array_size(fetch_size);
  // "rows" is the name main stores bench_query under with add_query, not SQL text.
  s->set_sql_string("rows", true);
  const auto t = std::chrono::steady_clock::now();
  s->execute();
  long n = 0;
  double sum = 0;
  while (wsql_record_c* r = s->fetch()) {
    int32_t id = 0;
    // The client's fields are numbered from 1, where SQLite's columns above start at 0.
    id << *(*r)[1];
    sum += id;
    n += *(*r)[2]->get_field_string_value() != 0;
  }
  // Taken before the statement is closed, so closing it is not part of the time.
  const double sec = seconds_since(t);
  conn.close_statement(s);
  if (n != rows || sum < 0) std::abort();
  return double(n) / sec;
}

}  // namespace

int main(int argc, char** argv) {
  // The row count must be at least 1: the table's recursive query starts from one row whatever the
  // limit, so 0 would fail the count check.
  const long rows = argc > 1 ? std::atol(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/wsql_fetch_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  ::setenv("HA_HOST_ROOT", root.c_str(), 1);
  // HA_HOST_ROOT is set before this, so that host paths lead into the temporary directory and not
  // to the machine's own configuration.
  wsql_n::use_host_odbc_files();
  if (!sqlsim::write_odbcinst(plat::host_path("odbc"), {{"SQL Server", sqlsim::driver_file()}})) return 1;
  {
    // The block closes this catalogue object before the direct query and the client open the
    // database.
    sqlsim::catalogue_c db("MSSQLSERVER");
    // The recursive query counts from 1 to rows: with 3 rows the names end in 1, 2 and 3 and the
    // scores are about 0.33, 0.67 and 1.
    if (!db.exec("CREATE TABLE t(id INTEGER, name VARCHAR(40), score DOUBLE);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(rows) + ") INSERT INTO t SELECT i, 'name of row ' || i, i / 3.0 FROM n;") ||
        !db.add_query("rows", bench_query))
      return 1;
  }
  const std::string file = sqlsim::catalogue_path("MSSQLSERVER");
  wsql_connection_c conn("", "", "master", "(local)", "", true, true);
  if (!conn.initiate()) {
    std::fprintf(stderr, "no connection: %s\n", conn.get_last_error());
    return 1;
  }
  // Each figure keeps its fastest round, the one least disturbed by other work; the three ways
  // take turns within a round so that they meet similar load.
  double best_direct = 0, best_1 = 0, best_1000 = 0;
  for (int i = 0; i < rounds; ++i) {
    best_direct = std::max(best_direct, direct_rate(file, rows));
    best_1 = std::max(best_1, client_rate(conn, 1, rows));
    best_1000 = std::max(best_1000, client_rate(conn, 1000, rows));
  }
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("rows %ld, best of %d rounds, load %.2f %.2f %.2f\n", rows, rounds, load[0], load[1], load[2]);
  std::printf("sqlite directly      %12.0f rows/s  1.00\n", best_direct);
  // The last column is the share of the direct rate: 50000 rows/s against 200000 prints 0.25.
  std::printf("client, fetch 1      %12.0f rows/s  %.2f\n", best_1, best_1 / best_direct);
  std::printf("client, fetch 1000   %12.0f rows/s  %.2f\n", best_1000, best_1000 / best_direct);
  // With an error_code the removal reports failure there instead of throwing, so a leftover
  // directory does not change the exit code.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
