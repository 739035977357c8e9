// What an instance answers to the database model's catalogue queries, as the
// model reads it through unixODBC from the project's driver: per query the
// input may script the answer (its columns, of the names the model reads or
// others, their declared types and lengths, the rows with NULLs, numbers and
// texts of any length). Whatever comes back, the model keeps names within
// 260 characters and paths within the path limit, and the wait for a
// database ends.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "application_discovery/sql_db.h"
#include "fuzz_host_root.h"
#include "fuzz_input.h"
#include "fuzz_odbc.h"
#include "sleep_recorder.h"
#include "sqlsim_odbc/catalogue.h"
#include "utl/config.h"
#include "utl/path.h"

namespace {

// Declared types are chosen independently of the cell values, so a text may arrive in a column
// declared INTEGER or BIT.
const char* const sql_db_fuzz_types[] = {"WVARCHAR", "WCHAR", "VARCHAR", "INTEGER", "BIGINT", "SMALLINT",
                                         "NUMERIC", "DOUBLE", "BIT",     "TINYINT", "VARBINARY"};
// Picked modulo the 12 entries for bytes below 200: 14 gives index 2, "database_id". Higher bytes
// make a name outside the pool, such as "c201".
const char* const sql_db_fuzz_columns[] = {"dbid",      "name",     "database_id", "source_database_id",
                                           "state",     "groupid",  "groupname",   "fileid",
                                           "filename",  "file_id",  "attribute_value", "filestream_access_level"};

// Counts UTF-8 characters, not bytes: continuation bytes have the form 10xxxxxx and are skipped,
// so a two-byte letter counts once. The name limit is in characters, and a byte count would reject
// valid names of non-ASCII letters.
size_t sql_db_fuzz_chars(const char* text) {
  size_t chars = 0;
  for (const char* p = text; *p; ++p)
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++chars;
  return chars;
}

// Names within 260 characters, paths (a snapshot's files are named by
// theirs) within the path limit.
void sql_db_fuzz_check(sql_db_list_t* list, bool named_by_path = false) {
  // A null list ends the recursion, as an object need not have files below it.
  if (!list) return;
  for (auto& o : *list) {
    if (std::string(o->get_path()).size() >= path_n::max_path) std::abort();
    // Path-like names are measured in bytes and must stay below the limit, while plain names may
    // reach theirs exactly. The recursive call below leaves the flag at false, so nested files are
    // held to the character limit.
    if (named_by_path ? std::string(o->get_name()).size() >= path_n::max_path
                      : sql_db_fuzz_chars(o->get_name()) > sql_db_n::max_name_chars)
      std::abort();
    sql_db_fuzz_check(o->get_file_list());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("sql_db_rows_fuzz");
  if (!fuzz_odbc_ready(root)) std::abort();
  const char* const texts[] = {sql_db_n::version_query,     sql_db_n::databases_query,  sql_db_n::snapshots_query,
                               sql_db_n::state_query,       sql_db_n::fs_level_query,   sql_db_n::snapshot_files_query,
                               sql_db_n::filegroups_query,  sql_db_n::data_files_query, sql_db_n::log_files_query,
                               sql_db_n::fs_files_query,    sql_db_n::file_names_query};

  fuzz_input_s in{data, data + size};
  {
    // The catalogue object lives only in this block, so it is destroyed before the model opens its
    // own connection.
    sqlsim::catalogue_c db("MSSQLSERVER");
    // The tables are emptied first because scripted queries and rows would otherwise carry over
    // from the previous input. The seed then gives database 5 with a data and a log file, and
    // database 6, whose source is 5, so both an ordinary database and a snapshot exist when no
    // answer is scripted over them.
    if (!db.ok() ||
        !db.exec("DELETE FROM sqlsim_queries; DELETE FROM sqlsim_log; DELETE FROM sqlsim_databases;"
                 "DELETE FROM sqlsim_files; DELETE FROM sqlsim_filegroups; DELETE FROM sqlsim_server;"
                 "INSERT INTO sqlsim_server VALUES('version', '10.50'), ('filestream_level', 2);"
                 "INSERT INTO sqlsim_databases(name, id, state, source_id) VALUES('sales', 5, 'RECOVERING', 0),"
                 " ('snap', 6, 'SUSPECT', 5);"
                 "INSERT INTO sqlsim_filegroups VALUES(5, 1, 'PRIMARY');"
                 "INSERT INTO sqlsim_files VALUES(5, 1, 1, 'd', 'C:\\d.mdf', 0), (5, 2, 0, 'l', 'C:\\l.ldf', 1),"
                 " (6, 3, 1, 'd', 'C:\\d.ss', 0);"))
      std::abort();
    for (size_t q = 0; q < std::size(texts) && in.at < in.end; ++q) {
      if (in.byte() % 2 == 0) continue;
      const size_t columns = 1 + in.byte() % 4;
      std::string types, select;
      std::vector<std::string> rows;
      const size_t row_count = in.byte() % 5;
      // Sized before the column loop, since the cells are produced column by column and each one
      // is appended to its row's text.
      rows.resize(row_count);
      for (size_t c = 0; c < columns; ++c) {
        const uint8_t pick = in.byte();
        const std::string name = pick < 200 ? sql_db_fuzz_columns[pick % std::size(sql_db_fuzz_columns)]
                                            : "c" + std::to_string(pick);
        // The length byte is always consumed, but only an odd one is declared: 7 gives "(7)", 8
        // gives no length. A declared length may be shorter than the text the row really holds.
        const uint8_t length = in.byte();
        types += (c ? "," : "") + std::string(sql_db_fuzz_types[in.byte() % std::size(sql_db_fuzz_types)]);
        if (length & 1) types += "(" + std::to_string(length) + ")";
        for (size_t r = 0; r < row_count; ++r) {
          const uint8_t kind = in.byte();
          std::string v;
          if (kind % 4 == 0)
            v = "NULL";
          else if (kind % 4 == 1)
            v = std::to_string(int64_t(in.byte()) * 16777259 - 2147483000);
          else if (kind % 4 == 2)
            v = std::to_string(double(in.byte()) / 3.0);
          else
            v = "CAST(" + fuzz_sql_blob(in.bytes(size_t(in.byte()) * 24)) + " AS TEXT)";
          rows[r] += (c ? ", " : "") + v + " AS \"" + name + "\"";
        }
      }
      for (size_t r = 0; r < row_count; ++r) select += (r ? " UNION ALL SELECT " : "SELECT ") + rows[r];
      if (row_count == 0) select = "SELECT 1 AS \"x\" WHERE 0";
      // The type list has to fit the select. The empty answer has the single column x, so the
      // types gathered for up to four columns are replaced by one.
      if (row_count == 0) types = "INTEGER";
      if (!db.add_query(texts[q], select, types)) std::abort();
    }
  }

  // Built once and kept for the life of the process, with the database wait's timeout set to 1 so
  // that the wait below stays short.
  static cfg_file_c* const cfg = [] {
    auto* c = new cfg_file_c;
    c->add_value("StartDBTimeout", "1");
    return c;
  }();
  (void)cfg;
  // Declared before the manager, so it is destroyed after it and is in place for every wait in
  // this run.
  sleep_recorder_c skipped(nullptr);
  sql_db_manager_c m("", "", "HOST");
  m.set_fs_level(1);
  m.initiate(nullptr);
  sql_db_fuzz_check(m.get_db_list());
  for (auto& d : *m.get_db_list()) {
    auto* database = static_cast<sql_db_c*>(d.get());
    // The level is read back from the manager after its initiate, not repeated as the constant 1,
    // so the database works with whatever the manager holds by then. It is set before the
    // database's own initiate.
    database->set_fs_level(m.get_fs_level());
    database->initiate(m.create_connection(nullptr, nullptr, database->get_name(), 1));
    // Only a snapshot's entries here are checked as paths; the log and filestream lists below
    // always get the character limit.
    sql_db_fuzz_check(database->get_tbs_list(), database->is_snapshot());
    sql_db_fuzz_check(database->get_log_list());
    sql_db_fuzz_check(&database->get_fs_list());
    std::vector<std::string> names;
    database->retrive_file_list(m, names);
    for (const std::string& n : names)
      if (n.size() >= path_n::max_path) std::abort();
    utl_stream_c messages;
    // Run while the connection is still open, for each listed database whatever its state; the
    // seeded states are RECOVERING and SUSPECT. Returning at all is what is tested here, as the
    // result is not looked at.
    m.wait_mssql_db_status(database, messages);
    database->close_connection();
  }
  return 0;
}
