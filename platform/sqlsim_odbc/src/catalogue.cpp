#include "sqlsim_odbc/catalogue.h"

#include <fstream>

#include "platform/host_root.h"

namespace sqlsim {

std::string instance_of_server(std::string_view server) {
  const size_t slash = server.find('\\');
  if (slash == std::string_view::npos) return "MSSQLSERVER";
  return std::string(server.substr(slash + 1));
}

std::string catalogue_path(std::string_view instance) {
  if (instance.empty() || instance.size() > 64) return "";
  std::string name;
  for (char c : instance) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '$' || c == '#' || c == '-';
    if (!plain) return "";
    name += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  return plat::host_path("sqlsim/" + name + ".db");
}

bool ensure_schema(sqlite3* db) {
  static const char* const schema =
      "CREATE TABLE IF NOT EXISTS sqlsim_queries(text TEXT PRIMARY KEY, answer TEXT NOT NULL, columns TEXT);"
      "CREATE TABLE IF NOT EXISTS sqlsim_faults(op TEXT NOT NULL, state TEXT NOT NULL, native INTEGER NOT NULL,"
      " message TEXT NOT NULL, remaining INTEGER NOT NULL, text TEXT);"
      "CREATE TABLE IF NOT EXISTS sqlsim_log(seq INTEGER PRIMARY KEY AUTOINCREMENT, op TEXT, detail TEXT);"
      "CREATE TABLE IF NOT EXISTS sqlsim_databases(name TEXT PRIMARY KEY, id INTEGER, state TEXT DEFAULT 'ONLINE',"
      " source_id INTEGER DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS sqlsim_filegroups(db_id INTEGER, group_id INTEGER, name TEXT);"
      "CREATE TABLE IF NOT EXISTS sqlsim_files(db_id INTEGER, file_id INTEGER, group_id INTEGER, name TEXT,"
      " filename TEXT, type INTEGER DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS sqlsim_server(key TEXT PRIMARY KEY, value);"
      "CREATE TABLE IF NOT EXISTS sqlsim_logins(name TEXT PRIMARY KEY, password TEXT);"
      "CREATE TABLE IF NOT EXISTS sqlsim_state_changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT,"
      " polls INTEGER, state TEXT);";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  // Catalogues written before these columns get them; a column already there
  // refuses and stays.
  for (const char* added : {"ALTER TABLE sqlsim_faults ADD COLUMN text TEXT",
                            "ALTER TABLE sqlsim_databases ADD COLUMN id INTEGER",
                            "ALTER TABLE sqlsim_databases ADD COLUMN state TEXT DEFAULT 'ONLINE'",
                            "ALTER TABLE sqlsim_databases ADD COLUMN source_id INTEGER DEFAULT 0"})
    sqlite3_exec(db, added, nullptr, nullptr, nullptr);
  return true;
}

catalogue_c::catalogue_c(std::string_view instance) {
  const std::string path = catalogue_path(instance);
  if (path.empty() || !plat::make_dirs(plat::host_path("sqlsim"))) return;
  if (sqlite3_open(path.c_str(), &_db) != SQLITE_OK || !ensure_schema(_db)) {
    sqlite3_close(_db);
    _db = nullptr;
    return;
  }
  sqlite3_busy_timeout(_db, 5000);
}

catalogue_c::~catalogue_c() { sqlite3_close(_db); }

bool catalogue_c::exec(const std::string& sql) {
  return _db && sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

namespace {

bool run_bound_texts(sqlite3* db, const char* sql, const std::vector<std::string>& texts,
                     const std::vector<int64_t>& numbers) {
  sqlite3_stmt* st = nullptr;
  if (!db || sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  int at = 1;
  for (const std::string& t : texts) sqlite3_bind_text(st, at++, t.data(), int(t.size()), SQLITE_TRANSIENT);
  for (int64_t n : numbers) sqlite3_bind_int64(st, at++, n);
  const bool done = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  return done;
}

}  // namespace

bool catalogue_c::add_query(const std::string& text, const std::string& answer, const std::string& columns) {
  return run_bound_texts(_db, "INSERT OR REPLACE INTO sqlsim_queries(text, answer, columns) VALUES(?, ?, ?)",
                         {text, answer, columns}, {});
}

bool catalogue_c::add_fault(const std::string& op, const std::string& state, int32_t native,
                            const std::string& message, int32_t remaining) {
  return run_bound_texts(_db,
                         "INSERT INTO sqlsim_faults(op, state, message, native, remaining) VALUES(?, ?, ?, ?, ?)",
                         {op, state, message}, {native, remaining});
}

bool catalogue_c::add_text_fault(const std::string& op, const std::string& text, const std::string& state,
                                 int32_t native, const std::string& message, int32_t remaining) {
  return run_bound_texts(
      _db, "INSERT INTO sqlsim_faults(op, text, state, message, native, remaining) VALUES(?, ?, ?, ?, ?, ?)",
      {op, text, state, message}, {native, remaining});
}

bool catalogue_c::add_state_change(const std::string& database, int32_t polls, const std::string& state) {
  return run_bound_texts(_db, "INSERT INTO sqlsim_state_changes(name, state, polls) VALUES(?, ?, ?)",
                         {database, state}, {polls});
}

std::vector<std::string> catalogue_c::log(const std::string& op) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (!_db || sqlite3_prepare_v2(_db, "SELECT op, detail FROM sqlsim_log ORDER BY seq", -1, &st, nullptr) != SQLITE_OK)
    return out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const char* o = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const char* d = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    if (!op.empty() && op != (o ? o : "")) continue;
    out.push_back(std::string(o ? o : "") + ": " + (d ? d : ""));
  }
  sqlite3_finalize(st);
  return out;
}

std::string driver_file() { return HA_SQLSIM_DRIVER_FILE; }

bool write_odbcinst(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& drivers,
                    const std::vector<std::vector<std::string>>& dsns) {
  if (!plat::make_dirs(dir)) return false;
  std::ofstream inst(dir + "/odbcinst.ini", std::ios::trunc);
  for (const auto& [name, file] : drivers) inst << "[" << name << "]\nDriver=" << file << "\nUsageCount=1\n\n";
  std::ofstream dsn(dir + "/odbc.ini", std::ios::trunc);
  for (const auto& d : dsns) {
    if (d.size() < 3) return false;
    dsn << "[" << d[0] << "]\nDriver=" << d[1] << "\nSERVER=" << d[2] << "\n";
    for (size_t i = 3; i < d.size(); ++i) dsn << d[i] << "\n";
    dsn << "\n";
  }
  inst.close();
  dsn.close();
  return bool(inst) && bool(dsn);
}

}  // namespace sqlsim
