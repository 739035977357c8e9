#include "oci_sim/oci_catalogue.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

namespace ocisim {
namespace {

const char* const ocisim_schema =
    "create table if not exists v_instance(instance_name text, version text);"
    "create table if not exists v_parameter(name text, value text);"
    "create table if not exists v_system_parameter(name text, value text);"
    "create table if not exists v_tablespace(ts integer, name text);"
    "create table if not exists dba_tablespaces(tablespace_name text, block_size integer, contents text);"
    "create table if not exists v_datafile(file integer, name text, ts integer);"
    "create table if not exists v_tempfile(file integer, name text, ts integer);"
    "create table if not exists v_logfile(grp integer, member text);"
    "create table if not exists v_database(log_mode text, flashback_on text);"
    "create table if not exists v_archive_dest(dest_id integer, destination text, target text);"
    "create table if not exists ocisim_users(name text, password text);"
    "create table if not exists ocisim_faults(text text, code integer, message text, remaining integer);"
    "create table if not exists ocisim_log(seq integer primary key, op text, detail text);"
    "create table if not exists ocisim_queries(text text primary key, answer text);";

}  // namespace

const std::vector<std::pair<const char*, const char*>>& query_map() {
  static const std::vector<std::pair<const char*, const char*>> map = {
      {"select instance_name, version from v$instance",
       "select instance_name as INSTANCE_NAME, version as VERSION from v_instance order by rowid"},
      {"select value from v$parameter where name = 'db_block_size'",
       "select value as VALUE from v_parameter where name = 'db_block_size' order by rowid"},
      {"select TS#, NAME from v$tablespace", "select ts as \"TS#\", name as NAME from v_tablespace order by rowid"},
      {"select GROUP#, MEMBER from v$logfile",
       "select grp as \"GROUP#\", member as MEMBER from v_logfile order by rowid"},
      {"select value from v$parameter where name = 'control_files'",
       "select value as VALUE from v_parameter where name = 'control_files' order by rowid"},
      {"select log_mode from v$database", "select log_mode as LOG_MODE from v_database order by rowid"},
      {"select dest_id, destination from v$archive_dest where destination is not null and target='PRIMARY'",
       "select dest_id as DEST_ID, destination as DESTINATION from v_archive_dest where destination is not null "
       "and target = 'PRIMARY' order by rowid"},
      {"select flashback_on from v$database", "select flashback_on as FLASHBACK_ON from v_database order by rowid"},
      {"select value from v$parameter where name = 'db_recovery_file_dest'",
       "select value as VALUE from v_parameter where name = 'db_recovery_file_dest' order by rowid"},
      {"select block_size,contents from dba_tablespaces where TABLESPACE_NAME=:name",
       "select block_size as BLOCK_SIZE, contents as CONTENTS from dba_tablespaces where tablespace_name = :name "
       "order by rowid"},
      {"select FILE#, NAME from v$datafile where TS#=:id",
       "select file as \"FILE#\", name as NAME from v_datafile where ts = :id order by rowid"},
      {"select FILE#, NAME from v$tempfile where TS#=:id",
       "select file as \"FILE#\", name as NAME from v_tempfile where ts = :id order by rowid"},
      {"select id, name from v$datafile", "select file as ID, name as NAME from v_datafile order by rowid"},
      {"select value from V$SYSTEM_PARAMETER where name = 'spfile'",
       "select value as VALUE from v_system_parameter where name = 'spfile' order by rowid"},
      {"select value from v$parameter where name ='compatible'",
       "select value as VALUE from v_parameter where name = 'compatible' order by rowid"},
  };
  return map;
}

const char* sqlite_query_for(std::string_view text) {
  for (const auto& [oracle, sqlite] : query_map())
    if (text == oracle) return sqlite;
  return nullptr;
}

std::string sid_of_connect_name(std::string_view connect_name) {
  const size_t slash = connect_name.rfind('/');
  std::string_view sid = slash == std::string_view::npos ? connect_name : connect_name.substr(slash + 1);
  if (sid.empty() || sid.size() > 64) return {};
  std::string out;
  for (char c : sid) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '$' && c != '#') return {};
    out += static_cast<char>(std::tolower(u));
  }
  return out;
}

std::string database_file(const std::string& home_host_dir, std::string_view connect_name) {
  const std::string sid = sid_of_connect_name(connect_name);
  if (sid.empty()) return {};
  return home_host_dir + "/database/" + sid + ".ocisim";
}

bool ensure_schema(sqlite3* db) { return db && sqlite3_exec(db, ocisim_schema, nullptr, nullptr, nullptr) == SQLITE_OK; }

const char* client_file() { return HA_OCISIM_CLIENT_FILE; }

bool install_client(const std::string& home_host_dir) {
  std::error_code ec;
  std::filesystem::create_directories(home_host_dir + "/BIN", ec);
  std::filesystem::copy_file(client_file(), home_host_dir + "/BIN/oci.dll",
                             std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

database_c::database_c(const std::string& home_host_dir, std::string_view sid) {
  const std::string file = database_file(home_host_dir, sid);
  if (file.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(home_host_dir + "/database", ec);
  if (sqlite3_open(file.c_str(), &_db) != SQLITE_OK || !ensure_schema(_db)) {
    sqlite3_close(_db);
    _db = nullptr;
  }
}

database_c::~database_c() { sqlite3_close(_db); }

bool database_c::exec(const std::string& sql) {
  return _db && sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool database_c::add_user(const std::string& name, const std::string& password) {
  sqlite3_stmt* s = nullptr;
  if (!_db || sqlite3_prepare_v2(_db, "insert into ocisim_users values(?, ?)", -1, &s, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, password.c_str(), -1, SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_finalize(s);
  return ok;
}

bool database_c::add_fault(const std::string& text, int32_t code, const std::string& message, int32_t remaining) {
  sqlite3_stmt* s = nullptr;
  if (!_db || sqlite3_prepare_v2(_db, "insert into ocisim_faults values(?, ?, ?, ?)", -1, &s, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s, 2, code);
  sqlite3_bind_text(s, 3, message.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s, 4, remaining);
  const bool ok = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_finalize(s);
  return ok;
}

bool database_c::add_query(const std::string& text, const std::string& answer) {
  sqlite3_stmt* s = nullptr;
  if (!_db || sqlite3_prepare_v2(_db, "insert or replace into ocisim_queries values(?, ?)", -1, &s, nullptr) !=
                  SQLITE_OK)
    return false;
  sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, answer.c_str(), -1, SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_finalize(s);
  return ok;
}

std::vector<std::string> database_c::log() {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  if (!_db || sqlite3_prepare_v2(_db, "select op, detail from ocisim_log order by seq", -1, &s, nullptr) != SQLITE_OK)
    return out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    const auto* op = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    out.push_back(std::string(op ? op : "") + ": " + (detail ? detail : ""));
  }
  sqlite3_finalize(s);
  return out;
}

}  // namespace ocisim
