/*
 * Backs a simulated Oracle home with SQLite. A connect name is reduced to a lower-case sid, the
 * sid names a database file under the home, and a database_c opens that file, creates its tables
 * and fills the rows that script logons, faults, answers and column descriptors. Separate lookups
 * translate known Oracle statement texts into SQLite queries and declared types into column
 * descriptors. The remaining functions copy a client library into the home and, when this process
 * has already loaded it from there, reach its call log and handle count through exported functions
 * found by name.
 */
#include "oci_sim/oci_catalogue.h"

#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ocisim {
namespace {

// Column order matters here: add_fault, add_query, add_procedure and add_column insert by position
// without naming columns, so a new or moved column must be matched in them. The primary keys on
// ocisim_queries, ocisim_procedures and ocisim_columns are what make their "insert or replace"
// overwrite an earlier row; ocisim_users and ocisim_faults have none, so repeated adds pile up
// rows.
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
    "create table if not exists ocisim_users(name text, password text, sysdba integer default 0);"
    "create table if not exists ocisim_faults(text text, code integer, message text, remaining integer,"
    " status integer);"
    "create table if not exists ocisim_log(seq integer primary key, op text, detail text);"
    "create table if not exists ocisim_queries(text text primary key, answer text);"
    "create table if not exists ocisim_procedures(name text primary key, answer text);"
    "create table if not exists ocisim_columns(text text, position integer, name text, type integer,"
    " size integer, precision integer, scale integer, primary key(text, position));";

// The number in "NAME(a,b)" at index 0 or 1; dflt when absent.
int ocisim_decl_arg(const std::string& decl, int index, int dflt) {
  // For "NUMBER(10,2)" and index 1, p starts at "10,2)", moves past the comma to "2)", and strtol
  // stops at the parenthesis with 2. "NUMBER(10)" has no comma, so index 1 gives dflt.
  size_t at = decl.find('(');
  if (at == std::string::npos) return dflt;
  const char* p = decl.c_str() + at + 1;
  for (int i = 0; i < index; ++i) {
    p = std::strchr(p, ',');
    if (!p) return dflt;
    ++p;
  }
  char* end = nullptr;
  const long v = std::strtol(p, &end, 10);
  // When strtol consumes nothing, as for "CHAR()", end stays at p; that tells an empty argument
  // from a written 0.
  return end == p ? dflt : int(v);
}

}  // namespace

// Built once on first use and never changed, so the pointers handed out stay valid for the life of
// the process. The aliases give the result columns their Oracle names, quoted where they hold '#',
// and "order by rowid" keeps the row order repeatable. Parameter markers such as :name and :id
// appear under the same name on both sides, so a value can be bound by name.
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
      // Session settings: nothing to answer.
      {"ALTER SESSION SET SQL_TRACE = TRUE", "select 1 where 0"},
      {"ALTER SESSION SET TIMED_STATISTICS = TRUE", "select 1 where 0"},
  };
  return map;
}

// The match is exact, byte for byte: case and spacing count, which is why one entry keeps "name
// ='compatible'" without a space after the equals sign. The scan is linear over a short list.
const char* sqlite_query_for(std::string_view text) {
  for (const auto& [oracle, sqlite] : query_map())
    if (text == oracle) return sqlite;
  return nullptr;
}

// "//dbhost/ORCL" gives "orcl", and a name without '/' is taken whole. "ORCL/" leaves an empty
// last part and is refused. As the result becomes part of a file name, one bad character refuses
// the whole name instead of being dropped.
std::string sid_of_connect_name(std::string_view connect_name) {
  const size_t slash = connect_name.rfind('/');
  std::string_view sid = slash == std::string_view::npos ? connect_name : connect_name.substr(slash + 1);
  if (sid.empty() || sid.size() > 64) return {};
  std::string out;
  for (char c : sid) {
    // The cast matters because isalnum and tolower are undefined for negative values, which a
    // plain char can hold for bytes above 127.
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

// sqlite3_exec runs the statements one after another and stops at the first error. "if not exists"
// lets this run on every open; a table that is already there keeps its rows and also its old
// columns.
bool ensure_schema(sqlite3* db) { return db && sqlite3_exec(db, ocisim_schema, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Works on an upper-cased copy and matches by prefix, so "varchar2(30)" is treated as VARCHAR with
// size 30. A null declared type, which SQLite reports for an expression, falls through to the last
// branch with size 4000.
column_s column_of_decltype(const char* name, const char* decltype_text) {
  column_s c;
  c.name = name ? name : "";
  std::string d = decltype_text ? decltype_text : "";
  for (auto& ch : d) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  auto starts = [&](const char* p) { return d.rfind(p, 0) == 0; };
  if (starts("NUMBER") || starts("INTEGER") || starts("INT") || starts("REAL")) {
    c.type = 2;
    c.size = 22;
    c.precision = sb2_t(starts("NUMBER") ? ocisim_decl_arg(d, 0, 0) : 0);
    // Three cases: NUMBER(10,2) gets scale 2, NUMBER(10) gets scale 0, and a bare NUMBER, whose
    // precision came out 0, gets -127. INTEGER and REAL keep precision 0 and scale 0.
    c.scale = int8_t(starts("NUMBER") && c.precision ? ocisim_decl_arg(d, 1, 0) : starts("NUMBER") ? -127 : 0);
  } else if (starts("DATE")) {
    c.type = 12;
    c.size = 7;
  } else if (starts("TIMESTAMP")) {
    c.type = 187;
    c.size = 11;
  } else if (starts("LONG")) {
    c.type = 8;
    c.size = 0;
  } else if (starts("RAW")) {
    c.type = 23;
    c.size = uint16_t(ocisim_decl_arg(d, 0, 2000));
  } else if (starts("CHAR")) {
    c.type = 96;
    c.size = uint16_t(ocisim_decl_arg(d, 0, 1));
  } else {
    c.type = 1;
    c.size = uint16_t(starts("VARCHAR") ? ocisim_decl_arg(d, 0, 4000) : 4000);
  }
  return c;
}

// Position only sorts the rows: columns stored at positions 1 and 3 come back as elements 0 and 1.
// An empty result means no scripted columns, a null db or a failed prepare alike.
std::vector<column_s> scripted_columns(sqlite3* db, const std::string& text) {
  std::vector<column_s> out;
  sqlite3_stmt* s = nullptr;
  if (!db || sqlite3_prepare_v2(db,
                                "select name, type, size, precision, scale from ocisim_columns where text = ? "
                                "order by position limit 1000",
                                -1, &s, nullptr) != SQLITE_OK)
    return out;
  sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(s) == SQLITE_ROW) {
    column_s c;
    // The text belongs to the statement and is valid only until the next step or finalize, hence
    // the copy into c.name. A NULL name becomes an empty string, and NULL numbers read as 0 rather
    // than the defaults of column_s.
    const auto* n = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    c.name = n ? n : "";
    c.type = uint16_t(sqlite3_column_int(s, 1));
    c.size = uint16_t(sqlite3_column_int(s, 2));
    c.precision = sb2_t(sqlite3_column_int(s, 3));
    c.scale = int8_t(sqlite3_column_int(s, 4));
    out.push_back(c);
  }
  sqlite3_finalize(s);
  return out;
}

const char* client_file() { return HA_OCISIM_CLIENT_FILE; }
const char* partial_client_file() { return HA_OCISIM_PARTIAL_CLIENT_FILE; }

namespace {
// The client as the process loaded it from the home, or null.
void* ocisim_loaded_client(const std::string& home_host_dir) {
  // RTLD_NOLOAD never loads the library; it only finds one already in the process. A non-null
  // result still adds a reference, so each caller must match it with dlclose.
  return dlopen((home_host_dir + "/BIN/oci.dll").c_str(), RTLD_NOW | RTLD_NOLOAD);
}
}  // namespace

std::vector<std::string> client_calls(const std::string& home_host_dir) {
  std::vector<std::string> out;
  void* h = ocisim_loaded_client(home_host_dir);
  if (!h) return out;
  using calls_f = size_t(char*, size_t);
  if (auto* f = reinterpret_cast<calls_f*>(dlsym(h, "ocisim_calls"))) {
    // The first call, with no buffer, asks for the size; the second fills a string of that size.
    std::string all(f(nullptr, 0), '\0');
    f(all.data(), all.size());
    size_t start = 0;
    // Only text ended by a newline becomes an entry: "a\nb\n" gives "a" and "b", while a tail
    // without a newline is left out.
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(all.substr(start, nl - start));
  }
  dlclose(h);
  return out;
}

void clear_client_calls(const std::string& home_host_dir) {
  void* h = ocisim_loaded_client(home_host_dir);
  if (!h) return;
  if (auto* f = reinterpret_cast<void (*)()>(dlsym(h, "ocisim_clear_calls"))) f();
  dlclose(h);
}

long live_handles(const std::string& home_host_dir) {
  void* h = ocisim_loaded_client(home_host_dir);
  if (!h) return -1;
  long n = -1;
  // n keeps -1 when the loaded library has no such export, the same answer as for a library that
  // is not loaded.
  if (auto* f = reinterpret_cast<long (*)()>(dlsym(h, "ocisim_live_handles"))) n = f();
  dlclose(h);
  return n;
}

bool install_client(const std::string& home_host_dir, const char* file) {
  std::error_code ec;
  std::filesystem::create_directories(home_host_dir + "/BIN", ec);
  // The copy sets ec afresh, so the result reflects the copy alone; a directory that could not be
  // made shows up as a failed copy.
  std::filesystem::copy_file(file ? file : client_file(), home_host_dir + "/BIN/oci.dll",
                             std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

// Failure leaves _db null, which ok() reports and the other methods check before use. The sid
// passes through database_file, so a full connect name works too.
database_c::database_c(const std::string& home_host_dir, std::string_view sid) {
  const std::string file = database_file(home_host_dir, sid);
  if (file.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(home_host_dir + "/database", ec);
  if (sqlite3_open(file.c_str(), &_db) != SQLITE_OK || !ensure_schema(_db)) {
    // sqlite3_open can hand back a handle even when it fails, so it is closed here as well;
    // closing null does nothing.
    sqlite3_close(_db);
    _db = nullptr;
  }
}

database_c::~database_c() { sqlite3_close(_db); }

bool database_c::exec(const std::string& sql) {
  return _db && sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Each call adds a row, even for a name already present. SQLITE_TRANSIENT makes SQLite take its
// own copy of the bound text.
bool database_c::add_user(const std::string& name, const std::string& password, bool sysdba) {
  sqlite3_stmt* s = nullptr;
  if (!_db || sqlite3_prepare_v2(_db, "insert into ocisim_users(name, password, sysdba) values(?, ?, ?)", -1, &s,
                                 nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, password.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s, 3, sysdba ? 1 : 0);
  const bool ok = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_finalize(s);
  return ok;
}

bool database_c::add_fault(const std::string& text, int32_t code, const std::string& message, int32_t remaining,
                           int32_t status) {
  sqlite3_stmt* s = nullptr;
  if (!_db || sqlite3_prepare_v2(_db, "insert into ocisim_faults values(?, ?, ?, ?, ?)", -1, &s, nullptr) != SQLITE_OK)
    return false;
  // Bind indexes follow the column order of ocisim_faults, not the order of these calls; status is
  // the fifth column.
  sqlite3_bind_int(s, 5, status);
  sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s, 2, code);
  sqlite3_bind_text(s, 3, message.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s, 4, remaining);
  const bool ok = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_finalize(s);
  return ok;
}

// A second answer for the same text replaces the first. The key compares exactly, so a text
// differing in case or spacing is a separate row.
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

bool database_c::add_procedure(const std::string& name, const std::string& answer) {
  sqlite3_stmt* s = nullptr;
  if (!_db || sqlite3_prepare_v2(_db, "insert or replace into ocisim_procedures values(?, ?)", -1, &s, nullptr) !=
                  SQLITE_OK)
    return false;
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, answer.c_str(), -1, SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_finalize(s);
  return ok;
}

// The key is text and position together: adding position 2 again replaces that column and leaves
// the others of the statement.
bool database_c::add_column(const std::string& text, int32_t position, const column_s& c) {
  sqlite3_stmt* s = nullptr;
  if (!_db || sqlite3_prepare_v2(_db, "insert or replace into ocisim_columns values(?, ?, ?, ?, ?, ?, ?)", -1, &s,
                                 nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s, 2, position);
  sqlite3_bind_text(s, 3, c.name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s, 4, c.type);
  sqlite3_bind_int(s, 5, c.size);
  sqlite3_bind_int(s, 6, c.precision);
  sqlite3_bind_int(s, 7, c.scale);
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
  // Every prepared statement must be finalized before the destructor runs, since sqlite3_close
  // refuses a connection with statements outstanding.
  sqlite3_finalize(s);
  return out;
}

}  // namespace ocisim
