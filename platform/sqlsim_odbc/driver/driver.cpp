// libhasqlsim.so: an ODBC driver that unixODBC's driver manager loads for
// the driver name "SQL Server". It answers the statement texts of its fixed
// table and of the instance's catalogue (sqlsim_odbc/catalogue.h) from the
// instance's SQLite catalogue, logs what it is asked and plays the failures
// scripted there. Result columns are bound column-wise; a block of
// SQL_ROWSET_SIZE rows comes per SQLExtendedFetch, the last one short.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <odbcinst.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "handles.h"
#include "platform/utf.h"
#include "sqlsim_odbc/catalogue.h"

using namespace sqlsim_drv;

namespace {

// Statement texts every instance answers, and the SQLite query for each. In
// an answer, ":current_db" is the connection's DATABASE value; "?" markers
// take the bound parameters in order. The database tables are
// sqlsim_databases(name, id, state, source_id), sqlsim_filegroups(db_id,
// group_id, name), sqlsim_files(db_id, file_id, group_id, name, filename,
// type: 0 data, 1 log, 2 FILESTREAM) and sqlsim_server(key, value) with the
// keys "version" and "filestream_level".
struct fixed_query_s {
  // Matched byte for byte against the prepared text once that is UTF-8, so a change in case,
  // spacing or the closing semicolon makes a different statement.
  const char* text;
  // Prepared as it stands by SQLPrepareW, so it must be a single SQLite statement whose result
  // columns line up with columns.
  const char* answer;
  // Comma-separated type names that parse_type knows, one for each result column of answer;
  // describe refuses the statement when the count differs.
  const char* columns;
};
// Yields the id of the connection's database, with the rowid standing in where id is NULL. An
// unknown database gives NULL, and since a comparison with NULL is not true in SQL, the queries
// built on it then return no rows instead of failing.
#define SQLSIM_CURRENT_DB "(SELECT COALESCE(id, rowid) FROM sqlsim_databases WHERE name = :current_db)"
// Kept apart from the table because SQLExecute compares the prepared text with it to decide
// whether an execution counts as a state read. Both uses must go on sharing this one string.
const char* const state_query_text = "select cast(DATABASEPROPERTYEX(?, 'status') as nvarchar(260)) state";
// Searched from the top by find_answer, first match wins. The state query joins from a one-row
// subselect with LEFT JOIN, so an unknown database still gives one row, holding NULL, where a
// plain SELECT would give none.
const fixed_query_s fixed_queries[] = {
    {"select cast(name as nvarchar(260)) name from dbo.sysdatabases", "SELECT name FROM sqlsim_databases",
     "WVARCHAR(260)"},
    {"EXEC sp_server_info 2",
     "SELECT 2 AS attribute_id, 'DBMS_VER' AS attribute_name, value AS attribute_value FROM sqlsim_server "
     "WHERE key = 'version'",
     "INTEGER,WVARCHAR(60),WVARCHAR(255)"},
    {"select dbid, cast(name as nvarchar(260)) name from dbo.sysdatabases",
     "SELECT COALESCE(id, rowid) AS dbid, substr(name, 1, 260) AS name FROM sqlsim_databases ORDER BY 1",
     "INTEGER,WVARCHAR(260)"},
    {"select database_id, source_database_id, cast(name as nvarchar(260)) name from sys.databases",
     "SELECT COALESCE(id, rowid) AS database_id, source_id AS source_database_id, substr(name, 1, 260) AS name "
     "FROM sqlsim_databases ORDER BY 1",
     "INTEGER,INTEGER,WVARCHAR(260)"},
    {state_query_text,
     "SELECT substr(d.state, 1, 260) AS state FROM (SELECT ? AS wanted) w LEFT JOIN sqlsim_databases d "
     "ON d.name = w.wanted",
     "WVARCHAR(260)"},
    {"SELECT filestream_access_level = CONVERT(SMALLINT, SERVERPROPERTY('FilestreamEffectiveLevel'));",
     "SELECT value AS filestream_access_level FROM sqlsim_server WHERE key = 'filestream_level'", "SMALLINT"},
    {"select groupid, rtrim(cast(filename as nvarchar(260))) filename from sys.sysaltfiles where dbid=?",
     "SELECT group_id AS groupid, rtrim(substr(filename, 1, 260)) AS filename FROM sqlsim_files WHERE db_id = ? "
     "ORDER BY file_id",
     "INTEGER,WVARCHAR(260)"},
    {"select groupid, cast(groupname as nvarchar(260)) groupname from dbo.sysfilegroups order by groupid",
     "SELECT group_id AS groupid, substr(name, 1, 260) AS groupname FROM sqlsim_filegroups WHERE db_id = "
     SQLSIM_CURRENT_DB " ORDER BY group_id",
     "INTEGER,WVARCHAR(260)"},
    {"select fileid, rtrim(cast(filename as nvarchar(260))) filename, rtrim(cast(name as nvarchar(260))) name "
     "from dbo.sysfiles where groupid=?",
     "SELECT file_id AS fileid, rtrim(substr(filename, 1, 260)) AS filename, rtrim(substr(name, 1, 260)) AS name "
     "FROM sqlsim_files WHERE db_id = " SQLSIM_CURRENT_DB " AND group_id = ? ORDER BY file_id",
     "INTEGER,WVARCHAR(260),WVARCHAR(260)"},
    {"select fileid, rtrim(cast(filename as nvarchar(260))) filename, rtrim(cast(name as nvarchar(260))) name "
     "from dbo.sysfiles where groupid=0",
     "SELECT file_id AS fileid, rtrim(substr(filename, 1, 260)) AS filename, rtrim(substr(name, 1, 260)) AS name "
     "FROM sqlsim_files WHERE db_id = " SQLSIM_CURRENT_DB " AND group_id = 0 ORDER BY file_id",
     "INTEGER,WVARCHAR(260),WVARCHAR(260)"},
    {"select file_id, rtrim(cast(physical_name as nvarchar(260))) filename, rtrim(cast(name as nvarchar(260))) "
     "name from sys.database_files where type = 2",
     "SELECT file_id, rtrim(substr(filename, 1, 260)) AS filename, rtrim(substr(name, 1, 260)) AS name "
     "FROM sqlsim_files WHERE db_id = " SQLSIM_CURRENT_DB " AND type = 2 ORDER BY file_id",
     "INTEGER,WVARCHAR(260),WVARCHAR(260)"},
    {"select rtrim(cast(filename as nvarchar(260))) filename from sys.sysaltfiles where dbid=?",
     "SELECT rtrim(substr(filename, 1, 260)) AS filename FROM sqlsim_files WHERE db_id = ? ORDER BY file_id",
     "WVARCHAR(260)"},
};
#undef SQLSIM_CURRENT_DB

// Lengths here count UTF-16 units, not bytes. SQL_NTS means the text runs to its terminator; a
// zero or another negative length gives an empty text, as does a null pointer. The cast needs
// SQLWCHAR to be a 16-bit unit.
std::u16string wide_text(const SQLWCHAR* s, SQLINTEGER len) {
  if (!s) return {};
  const char16_t* p = reinterpret_cast<const char16_t*>(s);
  if (len == SQL_NTS) return std::u16string(p);
  return len > 0 ? std::u16string(p, size_t(len)) : std::u16string();
}

std::string utf8(const SQLWCHAR* s, SQLINTEGER len) { return plat::utf16_to_utf8(wide_text(s, len)); }

// Copies text into a buffer of cap characters with its terminator; false
// when it had to be cut.
bool put_wide(const std::string& text, SQLWCHAR* out, SQLINTEGER cap, SQLINTEGER* len_out) {
  const std::u16string w = plat::utf8_to_utf16(text);
  // The full length is reported even when the copy below is cut, so that a caller can come back
  // with a large enough buffer.
  if (len_out) *len_out = SQLINTEGER(w.size());
  // With no room even for a terminator nothing is written, and only an empty text counts as
  // delivered whole.
  if (!out || cap <= 0) return w.empty();
  // One unit is held back for the terminator. "master" into a cap of 5 copies "mast" and the
  // terminator, reports length 6 and returns false.
  const size_t n = std::min(w.size(), size_t(cap - 1));
  std::memcpy(out, w.data(), n * 2);
  out[n] = 0;
  return n == w.size();
}

// The form for ODBC calls whose lengths are 16-bit. put_wide writes its 32-bit length into a local
// first, because writing it through the caller's pointer would overrun a SQLSMALLINT.
bool put_wide16(const std::string& text, SQLWCHAR* out, SQLSMALLINT cap, SQLSMALLINT* len_out) {
  SQLINTEGER n = 0;
  const bool whole = put_wide(text, out, cap, &n);
  if (len_out) *len_out = SQLSMALLINT(n);
  return whole;
}

// Errors are swallowed, so logging cannot change the result of the ODBC call being logged. The
// insert goes through the connection's own SQLite handle: inside an open transaction the line is
// committed or rolled back with everything else.
void log_line(dbc_s* dbc, const char* op, const std::string& detail) {
  if (!dbc->db) return;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(dbc->db, "INSERT INTO sqlsim_log(op, detail) VALUES(?, ?)", -1, &st, nullptr) != SQLITE_OK)
    return;
  // op may be bound without a copy because it outlives the statement; detail is copied by SQLite.
  sqlite3_bind_text(st, 1, op, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, detail.data(), int(detail.size()), SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
}

// A scripted failure for op, used up by one call; false when none is due.
// A fault naming a statement text is due only for that text.
bool due_fault(dbc_s* dbc, const char* op, diag_s* out, const std::string& text = "") {
  // A positive remaining counts down with each use, a negative one stays due for good, and zero is
  // spent. When several faults fit, the oldest row comes first and only that one is used by the
  // call. Callers that pass no text, such as connect and commit, leave it empty, so a fault meant
  // for them has a NULL text.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(dbc->db,
                         "SELECT rowid, state, native, message, remaining FROM sqlsim_faults "
                         "WHERE op = ? AND remaining != 0 AND (text IS NULL OR text = ?) ORDER BY rowid LIMIT 1",
                         -1, &st, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(st, 1, op, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
  bool found = false;
  int64_t rowid = 0, remaining = 0;
  if (sqlite3_step(st) == SQLITE_ROW) {
    found = true;
    rowid = sqlite3_column_int64(st, 0);
    // These pointers belong to the SELECT and die with sqlite3_finalize, so the texts are copied
    // into out before that.
    const char* s = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    const char* m = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    // A fault scripted without a state gets the general error HY000, which play_fault then treats
    // as an error and not as a warning.
    out->state = s ? s : "HY000";
    out->native = sqlite3_column_int(st, 2);
    out->message = m ? m : "";
    remaining = sqlite3_column_int64(st, 4);
  }
  sqlite3_finalize(st);
  // Only a counted fault is written back. A row with remaining 2 fires twice, going 2, 1, 0; one
  // with -1 is left untouched and fires on every matching call.
  if (found && remaining > 0) {
    const std::string dec = "UPDATE sqlsim_faults SET remaining = remaining - 1 WHERE rowid = " + std::to_string(rowid);
    sqlite3_exec(dbc->db, dec.c_str(), nullptr, nullptr, nullptr);
  }
  return found;
}

// A due fault on h: SQL_ERROR, SQL_SUCCESS_WITH_INFO for a warning, or
// SQL_SUCCESS when none is due.
SQLRETURN play_fault(dbc_s* dbc, handle_s* h, const char* op, const std::string& text = "") {
  diag_s d;
  if (!due_fault(dbc, op, &d, text)) return SQL_SUCCESS;
  // The diagnostic lands on the handle the application will ask, the connection for connect and
  // commit, the statement for prepare and execute, while the fault itself is looked up through the
  // connection.
  h->diags.push_back(d);
  // The first two characters of an SQLSTATE are its class, and class 01 is a warning. So 01000
  // lets the caller carry on with SQL_SUCCESS_WITH_INFO, while 40001 returns SQL_ERROR and stops
  // it.
  return d.state.rfind("01", 0) == 0 ? SQL_SUCCESS_WITH_INFO : SQL_ERROR;
}

// ---- connection strings ----

struct conn_pair_s {
  // Held in upper case, by parse_conn or as an upper-case literal in SQLConnectW, because find_key
  // compares exactly.
  std::string key;
  // The plain value, with outer braces removed and doubled '}' made single; compose_conn puts them
  // back.
  std::string value;
};

// Changes ASCII letters only and does not depend on the locale, so the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// key=value pairs; a value in braces may hold ';' and doubled '}'.
bool parse_conn(std::string_view s, std::vector<conn_pair_s>* out) {
  // Traced on "Server=a;PWD={x;y}}z}": the first pair is SERVER with "a"; the brace then opens a
  // value in which ';' is plain text and "}}" gives one '}', so the second pair is PWD with
  // "x;y}z".
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ';' || s[i] == ' ')) ++i;
    // Reached when only separators were left, so a trailing ';' adds no empty pair.
    if (i >= s.size()) break;
    const size_t eq = s.find('=', i);
    // Text without any '=' after it cannot form a pair and fails the whole string.
    if (eq == std::string_view::npos) return false;
    conn_pair_s p{upper(std::string(s.substr(i, eq - i))), ""};
    i = eq + 1;
    if (i < s.size() && s[i] == '{') {
      ++i;
      for (;;) {
        // The string ended before the closing brace.
        if (i >= s.size()) return false;
        if (s[i] == '}') {
          // A doubled '}' is one literal brace and the value goes on; a single one ends it.
          if (i + 1 < s.size() && s[i + 1] == '}') {
            p.value += '}';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        p.value += s[i++];
      }
      // After the closing brace only a separator or the end may follow, so "{a}b" is refused
      // rather than read as some mixture.
      if (i < s.size() && s[i] != ';') return false;
    } else {
      // An unbraced value runs up to the next ';' or the end. The index stops on the ';' itself,
      // which the skipping loop at the top then passes over.
      const size_t end = s.find(';', i);
      p.value = std::string(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end == std::string_view::npos ? s.size() : end;
    }
    // Repeated keys are all kept, in order. find_key returns the first, so the first one written
    // takes effect.
    out->push_back(std::move(p));
  }
  return true;
}

// The inverse of the brace handling in parse_conn: a value holding a special character is wrapped
// and its '}' doubled. "a;b}" becomes "{a;b}}}", which parses back to the same value.
std::string braced_if_needed(const std::string& v) {
  if (v.find_first_of(";{}= ") == std::string::npos) return v;
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// Rebuilds the string in the order of the pairs. The log asks for the password to be masked;
// SQLDriverConnectW asks for the real value, since ODBC's completed string is meant to be usable
// for connecting again. The test for PWD relies on keys being upper case.
std::string compose_conn(const std::vector<conn_pair_s>& pairs, bool mask_password) {
  std::string out;
  for (const conn_pair_s& p : pairs) {
    if (!out.empty()) out += ';';
    out += p.key + "=" + (mask_password && p.key == "PWD" ? std::string("***") : braced_if_needed(p.value));
  }
  return out;
}

// The result points into the vector and is valid only while that is neither changed nor destroyed;
// null means the key is absent, which differs from a present key with an empty value.
const std::string* find_key(const std::vector<conn_pair_s>& pairs, const char* key) {
  for (const conn_pair_s& p : pairs)
    if (p.key == key) return &p.value;
  return nullptr;
}

// A trusted connection is the host's own account, always let in; a SQL
// login must be one of sqlsim_logins, when the instance lists any.
bool login_accepted(dbc_s* dbc, const std::vector<conn_pair_s>& pairs) {
  const std::string* trusted = find_key(pairs, "TRUSTED_CONNECTION");
  // The value is compared without regard to case, and only "yes" skips the login table; any other
  // value falls through to the check of user and password.
  if (trusted && upper(*trusted) == "YES") return true;
  const std::string* user = find_key(pairs, "UID");
  const std::string* password = find_key(pairs, "PWD");
  sqlite3_stmt* st = nullptr;
  // Two counts in one row: how many logins the instance lists, and how many match this user and
  // password.
  if (sqlite3_prepare_v2(dbc->db,
                         "SELECT (SELECT COUNT(*) FROM sqlsim_logins), "
                         "(SELECT COUNT(*) FROM sqlsim_logins WHERE name = ? AND password = ?)",
                         -1, &st, nullptr) != SQLITE_OK)
    return false;
  // A missing user or password is looked up as an empty text, not as NULL, which would match no
  // row.
  const std::string u = user ? *user : "", p = password ? *password : "";
  sqlite3_bind_text(st, 1, u.data(), int(u.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, p.data(), int(p.size()), SQLITE_TRANSIENT);
  bool ok = false;
  // With no logins listed the counts are 0 and 0 and anyone gets in. With three listed and a wrong
  // password they are 3 and 0, and the login is refused.
  if (sqlite3_step(st) == SQLITE_ROW) ok = sqlite3_column_int(st, 0) == 0 || sqlite3_column_int(st, 1) > 0;
  sqlite3_finalize(st);
  return ok;
}

// A state read of a database counts toward its scripted state changes: the
// read that uses up a change's polls already sees its state.
void count_state_poll(dbc_s* dbc, const std::string& database) {
  // Traced for a change with polls 2: the first read lowers it to 1 and still sees the old state;
  // the second lowers it to 0, the new state is copied to the database row and the change is
  // deleted. SQLExecute calls this before the state query is stepped, which is why that second
  // read already gets the new state.
  sqlite3_stmt* st = nullptr;
  // Most reads have no change scripted: a look first, no write.
  if (sqlite3_prepare_v2(dbc->db, "SELECT 1 FROM sqlsim_state_changes WHERE name = ? AND polls > 0 LIMIT 1", -1, &st,
                         nullptr) != SQLITE_OK)
    return;
  sqlite3_bind_text(st, 1, database.data(), int(database.size()), SQLITE_TRANSIENT);
  const bool scripted = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  if (!scripted) return;
  // Only the earliest waiting change is lowered, so changes to one database take effect one after
  // another in the order of seq.
  if (sqlite3_prepare_v2(dbc->db,
                         "UPDATE sqlsim_state_changes SET polls = polls - 1 WHERE seq = "
                         "(SELECT seq FROM sqlsim_state_changes WHERE name = ? AND polls > 0 ORDER BY seq LIMIT 1)",
                         -1, &st, nullptr) != SQLITE_OK)
    return;
  sqlite3_bind_text(st, 1, database.data(), int(database.size()), SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
  // Copies the state of the change that has reached 0. Without the EXISTS test a read that
  // finishes no change would set the database's state to NULL, because the subselect would then be
  // empty.
  if (sqlite3_prepare_v2(dbc->db,
                         "UPDATE sqlsim_databases SET state = (SELECT state FROM sqlsim_state_changes c WHERE "
                         "c.name = sqlsim_databases.name AND c.polls = 0 ORDER BY seq DESC LIMIT 1) WHERE name = ? AND "
                         "EXISTS (SELECT 1 FROM sqlsim_state_changes c WHERE c.name = sqlsim_databases.name AND "
                         "c.polls = 0)",
                         -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, database.data(), int(database.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  // Comes after the copy, since the row is the source of the new state. Left in place, a finished
  // change would be applied again by later counted reads.
  if (sqlite3_prepare_v2(dbc->db, "DELETE FROM sqlsim_state_changes WHERE name = ? AND polls = 0", -1, &st,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, database.data(), int(database.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
}

// Opens the instance's catalogue, logs the attempt and plays its faults.
SQLRETURN open_instance(dbc_s* dbc, const std::vector<conn_pair_s>& pairs) {
  // dbc->db doubles as the mark of an open connection: non-null means connected. Statement
  // allocation, logging and SQLEndTran test it, so each failure path here has to leave it null.
  if (dbc->db) return dbc->fail("08002", 0, "Connection name in use");
  const std::string* server = find_key(pairs, "SERVER");
  if (!server || server->empty()) return dbc->fail("08001", 17, "SQL Server does not exist or access denied.");
  const std::string instance = sqlsim::instance_of_server(*server);
  const std::string path = sqlsim::catalogue_path(instance);
  // Opened without SQLITE_OPEN_CREATE, so a server name with no catalogue file behind it fails as
  // an unknown server instead of leaving a new empty file.
  if (path.empty() || sqlite3_open_v2(path.c_str(), &dbc->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed to free
    // it. Where the path was empty the handle is still null, and closing null does nothing.
    sqlite3_close(dbc->db);
    dbc->db = nullptr;
    return dbc->fail("08001", 17, "SQL Server does not exist or access denied.");
  }
  // Waits up to 5000 ms for a lock held by another connection to the same file before a statement
  // fails as busy.
  sqlite3_busy_timeout(dbc->db, 5000);
  // A stand-in's catalogue: its log lines need neither a flush to the disk
  // nor a journal file each.
  sqlite3_exec(dbc->db, "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY", nullptr, nullptr, nullptr);
  // Placed ahead of the first log line and the first fault lookup, because both use the
  // catalogue's tables.
  sqlsim::ensure_schema(dbc->db);
  dbc->instance = instance;
  const std::string* database = find_key(pairs, "DATABASE");
  dbc->database = database ? *database : "";
  // Logged before the fault and the login check, so that refused attempts show up in the log too.
  log_line(dbc, "connect", compose_conn(pairs, true) + " timeout=" + std::to_string(dbc->login_timeout));
  SQLRETURN rc = play_fault(dbc, dbc, "connect");
  // A scripted error skips the login check, so the caller sees one cause only. A scripted warning
  // does not: the login can still fail, and if it succeeds the warning is what the caller gets
  // back.
  if (rc != SQL_ERROR && !login_accepted(dbc, pairs)) {
    const std::string* user = find_key(pairs, "UID");
    rc = dbc->fail("28000", 18456, "Login failed for user '" + (user ? *user : std::string()) + "'.");
  }
  // Closing again lets the same connection handle try anew. The diagnostics live on the handle and
  // not in the database, so they can still be read after this.
  if (rc == SQL_ERROR) {
    sqlite3_close(dbc->db);
    dbc->db = nullptr;
  }
  return rc;
}

// ---- columns ----

struct type_name_s {
  // Upper case, to match the upper-cased name that parse_type looks for.
  const char* name;
  SQLSMALLINT type;
  // The length when the declaration gives none: WVARCHAR alone means 255, while WVARCHAR(260)
  // replaces it with 260.
  SQLULEN length;
};
const type_name_s type_names[] = {
    {"WVARCHAR", SQL_WVARCHAR, 255}, {"NVARCHAR", SQL_WVARCHAR, 255}, {"WCHAR", SQL_WCHAR, 1},
    {"NCHAR", SQL_WCHAR, 1},         {"CHAR", SQL_CHAR, 1},           {"VARCHAR", SQL_VARCHAR, 255},
    {"TEXT", SQL_VARCHAR, 255},      {"DATE", SQL_TYPE_DATE, 10},     {"TIME", SQL_TYPE_TIME, 8},
    {"TIMESTAMP", SQL_TYPE_TIMESTAMP, 23}, {"DATETIME", SQL_TYPE_TIMESTAMP, 23},
    {"BIGINT", SQL_BIGINT, 19},      {"DOUBLE", SQL_DOUBLE, 15},      {"NUMERIC", SQL_NUMERIC, 18},
    {"DECIMAL", SQL_DECIMAL, 18},    {"INTEGER", SQL_INTEGER, 10},    {"INT", SQL_INTEGER, 10},
    {"SMALLINT", SQL_SMALLINT, 5},   {"FLOAT", SQL_FLOAT, 15},        {"REAL", SQL_REAL, 7},
    {"BIT", SQL_BIT, 1},             {"TINYINT", SQL_TINYINT, 3},     {"VARBINARY", SQL_VARBINARY, 255},
    {"BINARY", SQL_BINARY, 255},     {"WLONGVARCHAR", SQL_WLONGVARCHAR, 1073741823},
    {"NTEXT", SQL_WLONGVARCHAR, 1073741823},
};

// "NAME" or "NAME(len)" or "NAME(len,scale)"; false for an unknown name.
bool parse_type(std::string_view t, column_s* col) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // Without a parenthesis open is npos, and substr(0, npos) takes the whole text as the name.
  const size_t open = t.find('(');
  const std::string name = upper(std::string(t.substr(0, open)));
  for (const type_name_s& n : type_names) {
    if (name != n.name) continue;
    col->type = n.type;
    col->length = n.length;
    if (open != std::string_view::npos) {
      SQLULEN len = 0;
      size_t i = open + 1;
      // Stops at the first non-digit, so in "NUMERIC(18,2)" the length is 18 and the scale is not
      // kept. The bound on len ends the loop long before the multiplication could overflow.
      for (; i < t.size() && t[i] >= '0' && t[i] <= '9' && len < 1'000'000'000; ++i) len = len * 10 + SQLULEN(t[i] - '0');
      // No digit after the parenthesis, as in "VARCHAR(max)", makes the whole type invalid.
      if (i == open + 1) return false;
      col->length = len;
    }
    return true;
  }
  return false;
}

// The name of "<prefix>[name]<suffix>", the name's ']' doubled inside the
// brackets; false for any other text.
bool bracketed_name(std::string_view text, std::string_view prefix, std::string_view suffix, std::string* name) {
  // The length test comes first: it leaves at least two characters between prefix and suffix, so
  // the subtractions below cannot wrap and front() and back() have something to read.
  if (text.size() < prefix.size() + suffix.size() + 2 || text.substr(0, prefix.size()) != prefix ||
      text.substr(text.size() - suffix.size()) != suffix)
    return false;
  std::string_view inner = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  if (inner.front() != '[' || inner.back() != ']') return false;
  inner = inner.substr(1, inner.size() - 2);
  name->clear();
  for (size_t i = 0; i < inner.size(); ++i) {
    // Inside the brackets a ']' counts only when doubled. "[a]]b]" gives "a]b", while "[a]b]" is
    // refused because the name would have ended early.
    if (inner[i] == ']') {
      if (i + 1 >= inner.size() || inner[i + 1] != ']') return false;
      ++i;
    }
    *name += inner[i];
  }
  // Empty brackets name no database.
  return !name->empty();
}

// The database statements of the fixed table: their answers name the
// database as an SQLite text.
bool database_statement(const std::string& text, std::string* answer) {
  std::string name;
  const char* sql = nullptr;
  // Setting name to itself alters nothing, but SQLite still counts the matched row. SQLRowCount
  // therefore gives 1 for a database that exists and 0 for one that does not.
  if (bracketed_name(text, "ALTER DATABASE ", " SET SINGLE_USER WITH ROLLBACK IMMEDIATE", &name))
    sql = "UPDATE sqlsim_databases SET name = name WHERE name = %Q";
  else if (bracketed_name(text, "DROP DATABASE ", "", &name))
    sql = "DELETE FROM sqlsim_databases WHERE name = %Q";
  if (!sql) return false;
  // %Q adds the quotes and doubles any quote in the name, so a name like it's goes in as 'it''s'
  // and stays one SQL literal.
  char* q = sqlite3_mprintf(sql, name.c_str());
  // sqlite3_mprintf returns null when memory runs out; the text then counts as not being a
  // database statement.
  if (!q) return false;
  *answer = q;
  sqlite3_free(q);
  return true;
}

// The answer of a statement text: the catalogue's own (an instance may
// answer a fixed text its own way), else the fixed table's.
bool find_answer(dbc_s* dbc, const std::string& text, std::string* answer, std::string* columns) {
  // Comes before the catalogue lookup, so a row in sqlsim_queries cannot override these
  // statements.
  if (database_statement(text, answer)) {
    // The UPDATE or DELETE behind them has no result columns, so there are no types to declare.
    columns->clear();
    return true;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(dbc->db, "SELECT answer, columns FROM sqlsim_queries WHERE text = ?", -1, &st, nullptr) !=
      SQLITE_OK)
    return false;
  sqlite3_bind_text(st, 1, text.data(), int(text.size()), SQLITE_TRANSIENT);
  bool found = false;
  if (sqlite3_step(st) == SQLITE_ROW) {
    found = true;
    const char* a = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const char* c = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    *answer = a ? a : "";
    *columns = c ? c : "";
  }
  sqlite3_finalize(st);
  // Stops here so that the catalogue's row hides a fixed entry with the same text.
  if (found) return true;
  for (const fixed_query_s& q : fixed_queries)
    if (text == q.text) {
      *answer = q.answer;
      *columns = q.columns;
      return true;
    }
  return false;
}

// Fills the statement's column list once, at prepare time, for the describe, bind and fetch calls
// to use. It returns false when the declared types do not fit the query, and SQLPrepareW then
// drops the query along with any columns added so far.
bool describe(stmt_s* s, const std::string& declared) {
  s->columns.clear();
  // Zero for a query that returns no rows, such as an UPDATE. The list then stays empty, which is
  // how SQLExecute and SQLRowCount tell such a statement from one with a result set.
  const int n = sqlite3_column_count(s->query);
  std::vector<std::string> types;
  if (!declared.empty()) {
    size_t at = 0;
    // Tracks parentheses so that a comma inside them does not split: "NUMERIC(18,2),INTEGER" gives
    // two types, not three.
    int depth = 0;
    std::string cur;
    for (; at < declared.size(); ++at) {
      const char c = declared[at];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == ',' && depth == 0) {
        types.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    // The last type has no comma after it and has to be added here.
    types.push_back(cur);
    if (int(types.size()) != n) return false;
  }
  for (int i = 0; i < n; ++i) {
    column_s col;
    const char* name = sqlite3_column_name(s->query, i);
    col.name = name ? name : "";
    // SQLite knows a declared type only for a result column taken straight from a table column;
    // for an expression, or a table column declared without a type, this is null and VARCHAR(255)
    // is used below.
    const char* decl = sqlite3_column_decltype(s->query, i);
    const std::string t = !types.empty() ? types[size_t(i)] : (decl ? decl : "VARCHAR(255)");
    if (!parse_type(t, &col)) return false;
    s->columns.push_back(col);
  }
  return true;
}

// Returns the statement to its unprepared state. Column bindings and parameters are left alone,
// since they belong to the handle and outlast a new prepare. Finalizing a null query does nothing,
// so it may be called at any time.
void drop_query(stmt_s* s) {
  sqlite3_finalize(s->query);
  s->query = nullptr;
  s->cursor_open = false;
  s->columns.clear();
}

// ---- parameters and rows ----

SQLLEN fixed_width(SQLSMALLINT c_type) {
  // Element size for the types whose size ODBC fixes, for callers that give no buffer length. Zero
  // means the type has no fixed size here, as with text.
  switch (c_type) {
    case SQL_C_LONG:
    case SQL_C_SLONG:
    case SQL_C_ULONG:
    case SQL_C_FLOAT:
      return 4;
    case SQL_C_DOUBLE:
    case SQL_C_SBIGINT:
    case SQL_C_UBIGINT:
      return 8;
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
    case SQL_C_USHORT:
      return 2;
    default:
      return 0;
  }
}

// Binds one parameter; its value text for the log.
bool bind_param(stmt_s* s, int at, const param_s& p, std::string* shown) {
  const SQLLEN ind = p.indicator ? *p.indicator : 0;
  // A null value pointer is bound as SQL NULL just like the SQL_NULL_DATA indicator. The log shows
  // NULL without quotes, which keeps it apart from the text 'NULL'.
  if (ind == SQL_NULL_DATA || !p.value) {
    *shown = "NULL";
    return sqlite3_bind_null(s->query, at) == SQLITE_OK;
  }
  switch (p.c_type) {
    case SQL_C_LONG:
    case SQL_C_SLONG: {
      int32_t v;
      // Copied rather than dereferenced, since the application's buffer need not be aligned for
      // the type.
      std::memcpy(&v, p.value, 4);
      *shown = std::to_string(v);
      return sqlite3_bind_int64(s->query, at, v) == SQLITE_OK;
    }
    case SQL_C_DOUBLE:
    case SQL_C_FLOAT: {
      double v;
      if (p.c_type == SQL_C_FLOAT) {
        float f;
        std::memcpy(&f, p.value, 4);
        v = f;
      } else {
        std::memcpy(&v, p.value, 8);
      }
      char buf[64];
      // %g keeps six significant digits, which affects the log alone; the full value is what gets
      // bound.
      std::snprintf(buf, sizeof buf, "%g", v);
      *shown = buf;
      return sqlite3_bind_double(s->query, at, v) == SQLITE_OK;
    }
    case SQL_C_WCHAR: {
      const char16_t* w = static_cast<const char16_t*>(p.value);
      size_t units = 0;
      // ODBC gives lengths in bytes, so they are halved to UTF-16 units: an indicator of 12 means
      // 6 units. A positive buffer length caps both the search for the terminator and a stated
      // length; without one only the terminator or the indicator ends the text.
      const size_t cap = p.buffer_length > 0 ? size_t(p.buffer_length) / 2 : SIZE_MAX;
      if (ind == SQL_NTS)
        while (units < cap && w[units]) ++units;
      else
        units = std::min(size_t(ind > 0 ? ind / 2 : 0), cap);
      // The quotes around the shown text are more than decoration: SQLExecute recognises a text
      // parameter by the leading quote and strips the pair to get the database name for the state
      // count.
      const std::string t = plat::utf16_to_utf8(std::u16string_view(w, units));
      *shown = "'" + t + "'";
      // SQLite has to take its own copy, because t ends with this block while the query may be
      // stepped much later, by a fetch.
      return sqlite3_bind_text(s->query, at, t.data(), int(t.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    case SQL_C_CHAR: {
      const char* c = static_cast<const char*>(p.value);
      const std::string t = ind == SQL_NTS ? std::string(c) : std::string(c, size_t(ind > 0 ? ind : 0));
      *shown = "'" + t + "'";
      return sqlite3_bind_text(s->query, at, t.data(), int(t.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    // An unsupported C type; SQLExecute reports it as HY003.
    default:
      return false;
  }
}

// Writes column i of the current row into element row of its bound buffers;
// false when a text was cut.
bool put_value(stmt_s* s, int col, const bound_col_s& b, SQLULEN row) {
  // Column-wise binding makes value and indicator two separate arrays, both indexed by the row's
  // position in the block.
  SQLLEN* ind = b.indicator ? b.indicator + row : nullptr;
  const SQLLEN width = b.buffer_length > 0 ? b.buffer_length : fixed_width(b.c_type);
  // Elements lie width bytes apart: with a buffer length of 522, row 2 starts at byte 1044.
  char* out = b.value ? static_cast<char*>(b.value) + SQLLEN(row) * width : nullptr;
  // Asked before any value is read, because SQLite leaves the column type undefined once a read
  // has converted the value. For NULL the value buffer keeps what it held, so the indicator is the
  // only sign of it.
  if (sqlite3_column_type(s->query, col) == SQLITE_NULL) {
    if (ind) *ind = SQL_NULL_DATA;
    return true;
  }
  switch (b.c_type) {
    case SQL_C_WCHAR:
    case SQL_C_CHAR: {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s->query, col));
      // The byte count is taken after sqlite3_column_text, so it is the length of the UTF-8 form
      // just made. Passing it keeps a text whole even with a zero byte inside.
      const std::string text(t ? t : "", size_t(sqlite3_column_bytes(s->query, col)));
      if (b.c_type == SQL_C_CHAR) {
        // The uncut length in bytes, without the terminator, so a caller can see how much was
        // lost.
        if (ind) *ind = SQLLEN(text.size());
        if (!out || width <= 0) return text.empty();
        const size_t n = std::min(text.size(), size_t(width - 1));
        std::memcpy(out, text.data(), n);
        out[n] = 0;
        return n == text.size();
      }
      const std::u16string w = plat::utf8_to_utf16(text);
      if (ind) *ind = SQLLEN(w.size() * 2);
      if (!out || width < 2) return w.empty();
      // width is in bytes and one unit goes to the terminator. A width of 10 holds 4 units:
      // "master" arrives as "mast", the indicator says 12 and the result is false.
      const size_t n = std::min(w.size(), size_t(width / 2 - 1));
      std::memcpy(out, w.data(), n * 2);
      // Written by bytes because out may not be aligned for a 16-bit store.
      std::memset(out + n * 2, 0, 2);
      return n == w.size();
    }
    case SQL_C_LONG:
    case SQL_C_SLONG: {
      // Read as 64 bits and narrowed, so only values that fit 32 bits arrive unchanged.
      const int32_t v = int32_t(sqlite3_column_int64(s->query, col));
      if (out) std::memcpy(out, &v, 4);
      break;
    }
    case SQL_C_FLOAT: {
      const float v = float(sqlite3_column_double(s->query, col));
      if (out) std::memcpy(out, &v, 4);
      break;
    }
    case SQL_C_DOUBLE: {
      const double v = sqlite3_column_double(s->query, col);
      if (out) std::memcpy(out, &v, 8);
      break;
    }
    case SQL_C_SBIGINT: {
      const int64_t v = sqlite3_column_int64(s->query, col);
      if (out) std::memcpy(out, &v, 8);
      break;
    }
    // SQLBindCol and SQLGetData let through only the types handled above, so a new C type has to
    // be added there and here together.
    default:
      break;
  }
  // Only the numeric types get this far; the text and NULL cases have set their indicator and
  // returned.
  if (ind) *ind = width;
  return true;
}

// Up to n rows into the bound buffers.
SQLRETURN fetch_rows(stmt_s* s, SQLULEN n, SQLULEN* got) {
  *got = 0;
  // SQLExecute opens the cursor. Without this test a fetch after a bare prepare would step a query
  // whose parameters had not been bound.
  if (!s->cursor_open || !s->query) return s->fail("24000", 0, "Invalid cursor state");
  bool cut = false;
  for (SQLULEN row = 0; row < n; ++row) {
    const int rc = sqlite3_step(s->query);
    // The end of the data makes a short block, not an error: five rows read in blocks of two come
    // as 2, 2 and 1.
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return s->fail("42000", rc, sqlite3_errmsg(s->dbc->db));
    // Bindings for columns the result does not have are passed over, as they may remain from an
    // earlier statement on the same handle. A cut text is only noted, so the rest of the block is
    // still delivered.
    for (const auto& [col, b] : s->bound)
      if (col >= 1 && col <= s->columns.size() && !put_value(s, col - 1, b, row)) cut = true;
    // Status entries are written for fetched rows only; the entries behind a short block keep
    // their old contents, so the row count has to be consulted.
    if (s->row_status) s->row_status[row] = SQL_ROW_SUCCESS;
    ++*got;
  }
  // Set before the empty case returns, so the application's counter reads 0 at the end of the
  // data.
  if (s->rows_fetched) *s->rows_fetched = *got;
  if (*got == 0) return SQL_NO_DATA;
  // One warning stands for the whole block, however many texts were cut; the indicators show which
  // ones.
  return cut ? s->warn("01004", 0, "String data, right truncation") : SQL_SUCCESS;
}

}  // namespace

extern "C" {

// Handles are plain heap objects owned by the caller until SQLFreeHandle gets them back with the
// same type, which is what picks the class to delete.
SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* out) {
  if (!out) return SQL_ERROR;
  switch (type) {
    case SQL_HANDLE_ENV:
      *out = new env_s;
      return SQL_SUCCESS;
    case SQL_HANDLE_DBC: {
      auto* d = new dbc_s;
      d->env = static_cast<env_s*>(input);
      *out = d;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
      auto* dbc = static_cast<dbc_s*>(input);
      // A statement needs an open catalogue, so allocating one before connecting fails. No
      // diagnostic is stored for it.
      if (!dbc || !dbc->db) return SQL_ERROR;
      auto* s = new stmt_s;
      s->dbc = dbc;
      *out = s;
      return SQL_SUCCESS;
    }
    default:
      return SQL_ERROR;
  }
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE h) {
  switch (type) {
    case SQL_HANDLE_ENV:
      delete static_cast<env_s*>(h);
      return SQL_SUCCESS;
    case SQL_HANDLE_DBC: {
      auto* d = static_cast<dbc_s*>(h);
      // Statements are to be freed first: sqlite3_close does not close a database that still has
      // prepared statements.
      if (d) sqlite3_close(d->db);
      delete d;
      return SQL_SUCCESS;
    }
    case SQL_HANDLE_STMT: {
      auto* s = static_cast<stmt_s*>(h);
      // Finalizes the SQLite query, which the connection needs before it can close.
      if (s) drop_query(s);
      delete s;
      return SQL_SUCCESS;
    }
    default:
      return SQL_ERROR;
  }
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT h, SQLUSMALLINT option) {
  auto* s = static_cast<stmt_s*>(h);
  switch (option) {
    case SQL_CLOSE:
      // Closing keeps the prepared query, the bindings and the parameters, so the statement can be
      // executed again at once. Unlike SQLCloseCursor it succeeds when no cursor is open.
      s->cursor_open = false;
      if (s->query) sqlite3_reset(s->query);
      return SQL_SUCCESS;
    case SQL_UNBIND:
      s->bound.clear();
      return SQL_SUCCESS;
    case SQL_RESET_PARAMS:
      s->params.clear();
      return SQL_SUCCESS;
    case SQL_DROP:
      // The handle is deleted here and must not be used afterwards, whereas the other options
      // leave it usable.
      return SQLFreeHandle(SQL_HANDLE_STMT, h);
    default:
      return s->fail("HY092", 0, "Invalid attribute/option identifier");
  }
}

// Every environment attribute is accepted and none is stored, so asking for an ODBC version has no
// effect on the driver.
SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }

SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
  auto* d = static_cast<dbc_s*>(h);
  d->diags.clear();
  // ODBC passes integer attributes in the pointer argument itself, so the pointer is converted to
  // a number and never dereferenced.
  const auto number = static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
  if (attr == SQL_ATTR_LOGIN_TIMEOUT) {
    d->login_timeout = uint32_t(number);
  } else if (attr == SQL_ATTR_AUTOCOMMIT) {
    const bool on = number == SQL_AUTOCOMMIT_ON;
    // Switching autocommit on commits whatever is open, as ODBC prescribes. Switching it off
    // starts nothing yet: SQLExecute sends BEGIN with the next statement.
    if (on && d->in_transaction && d->db) {
      sqlite3_exec(d->db, "COMMIT", nullptr, nullptr, nullptr);
      d->in_transaction = false;
    }
    d->auto_commit = on;
    // The attribute may be set before connecting, when there is no catalogue to log to.
    if (d->db) log_line(d, "autocommit", on ? "on" : "off");
  }
  // Attributes not handled above are accepted without effect.
  return SQL_SUCCESS;
}

// Can forward unchanged because the attributes acted on are numbers, with no text to convert.
SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER len) {
  return SQLSetConnectAttrW(h, attr, value, len);
}

SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC h, SQLHWND, SQLWCHAR* in, SQLSMALLINT in_len, SQLWCHAR* out,
                                    SQLSMALLINT out_cap, SQLSMALLINT* out_len, SQLUSMALLINT) {
  auto* d = static_cast<dbc_s*>(h);
  d->diags.clear();
  std::vector<conn_pair_s> pairs;
  if (!parse_conn(utf8(in, in_len), &pairs)) return d->fail("08001", 0, "Invalid connection string attribute");
  const SQLRETURN rc = open_instance(d, pairs);
  if (rc == SQL_ERROR) return rc;
  // By now the connection is open, so an output buffer too small for the string yields a warning
  // and not a failure.
  if (!put_wide16(compose_conn(pairs, false), out, out_cap, out_len))
    return d->warn("01004", 0, "String data, right truncation");
  return rc;
}

SQLRETURN SQL_API SQLConnectW(SQLHDBC h, SQLWCHAR* dsn, SQLSMALLINT dsn_len, SQLWCHAR* user, SQLSMALLINT user_len,
                              SQLWCHAR* password, SQLSMALLINT password_len) {
  auto* d = static_cast<dbc_s*>(h);
  d->diags.clear();
  const std::string name = utf8(dsn, dsn_len);
  char server[256] = {};
  // A data source without a SERVER entry leaves the text empty, and open_instance then refuses it
  // with 08001.
  SQLGetPrivateProfileString(name.c_str(), "SERVER", "", server, sizeof server, "odbc.ini");
  // No TRUSTED_CONNECTION pair is made, so a connection by this route goes through the user and
  // password check. The keys are written in upper case for find_key.
  const std::vector<conn_pair_s> pairs = {
      {"DSN", name}, {"SERVER", server}, {"UID", utf8(user, user_len)}, {"PWD", utf8(password, password_len)}};
  return open_instance(d, pairs);
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC h) {
  auto* d = static_cast<dbc_s*>(h);
  // Work not committed by now is given up. in_transaction is set only by SQLExecute, on a
  // statement of an open connection, so db is there to take the ROLLBACK.
  if (d->in_transaction) sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
  d->in_transaction = false;
  sqlite3_close(d->db);
  // Marks the handle as unconnected, so it can be connected again.
  d->db = nullptr;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT completion) {
  if (type != SQL_HANDLE_DBC) return SQL_ERROR;
  auto* d = static_cast<dbc_s*>(h);
  d->diags.clear();
  if (!d->db) return d->fail("08003", 0, "Connection not open");
  const bool commit = completion == SQL_COMMIT;
  if (commit) {
    // The commit fault comes before anything else happens. On an error the transaction is still
    // open, and the application can roll it back or try the commit again. Rollbacks have no
    // scripted failures.
    const SQLRETURN rc = play_fault(d, d, "commit");
    if (rc == SQL_ERROR) return rc;
  }
  log_line(d, commit ? "commit" : "rollback", d->in_transaction ? "open" : "none");
  // With nothing open there is nothing to send, and the call still succeeds; the log line tells
  // the two cases apart by "open" and "none".
  if (d->in_transaction) {
    sqlite3_exec(d->db, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    d->in_transaction = false;
  }
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLTransact(SQLHENV, SQLHDBC dbc, SQLUSMALLINT completion) {
  return SQLEndTran(SQL_HANDLE_DBC, dbc, SQLSMALLINT(completion));
}

SQLRETURN SQL_API SQLGetInfoW(SQLHDBC h, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT cap, SQLSMALLINT* len) {
  auto* d = static_cast<dbc_s*>(h);
  d->diags.clear();
  const char* text = nullptr;
  switch (type) {
    case SQL_DRIVER_ODBC_VER:
      text = "03.00";
      break;
    case SQL_DRIVER_NAME:
      text = "libhasqlsim.so";
      break;
    case SQL_DBMS_NAME:
      text = "Microsoft SQL Server";
      break;
    case SQL_DBMS_VER:
      text = "10.50.1600";
      break;
    case SQL_CURSOR_COMMIT_BEHAVIOR:
    case SQL_CURSOR_ROLLBACK_BEHAVIOR:
      // Cursors are reported to survive a commit or rollback. The value is a 16-bit number, hence
      // the length of 2.
      if (value) *static_cast<SQLUSMALLINT*>(value) = SQL_CB_PRESERVE;
      if (len) *len = 2;
      return SQL_SUCCESS;
    default:
      return d->fail("HY096", 0, "Information type out of range");
  }
  SQLSMALLINT units = 0;
  // For text, cap and len are in bytes while put_wide16 counts units. "03.00" is 5 units, so len
  // becomes 10 and a buffer of 12 bytes is needed to hold it with its terminator.
  const bool whole = put_wide16(text, static_cast<SQLWCHAR*>(value), SQLSMALLINT(cap / 2), &units);
  if (len) *len = SQLSMALLINT(units * 2);
  return whole ? SQL_SUCCESS : d->warn("01004", 0, "String data, right truncation");
}

SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  const auto number = static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
  switch (attr) {
    case SQL_ROWSET_SIZE:
    case SQL_ATTR_ROW_ARRAY_SIZE:
      // A block of zero rows would make every fetch look like the end of the data, so it is
      // refused.
      if (number == 0) return s->fail("HY024", 0, "Invalid attribute value");
      // Both attributes set the same field, so SQLFetch and SQLExtendedFetch share one block size
      // here.
      s->rowset = number;
      return SQL_SUCCESS;
    case SQL_ATTR_ROWS_FETCHED_PTR:
      // Only the pointer is kept. Later fetches write through it, so the application's variable
      // has to live until the attribute is changed or the statement freed; the same goes for the
      // status array below.
      s->rows_fetched = static_cast<SQLULEN*>(value);
      return SQL_SUCCESS;
    case SQL_ATTR_ROW_STATUS_PTR:
      s->row_status = static_cast<SQLUSMALLINT*>(value);
      return SQL_SUCCESS;
    case SQL_ATTR_ROW_BIND_TYPE:
      // put_value lays rows out column by column only, so row-wise binding is turned down here
      // rather than filling the buffers wrongly later.
      return number == SQL_BIND_BY_COLUMN ? SQL_SUCCESS : s->fail("HYC00", 0, "Optional feature not implemented");
    default:
      return SQL_SUCCESS;
  }
}

SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER len) {
  return SQLSetStmtAttrW(h, attr, value, len);
}

SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER, SQLINTEGER* len) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  if (!value) return SQL_SUCCESS;
  switch (attr) {
    // The index below relies on these four attribute numbers following one another from
    // SQL_ATTR_APP_ROW_DESC. Each gets its own address inside the statement, valid as long as the
    // statement is.
    case SQL_ATTR_APP_ROW_DESC:
    case SQL_ATTR_APP_PARAM_DESC:
    case SQL_ATTR_IMP_ROW_DESC:
    case SQL_ATTR_IMP_PARAM_DESC:
      *static_cast<SQLPOINTER*>(value) = &s->descriptors[attr - SQL_ATTR_APP_ROW_DESC];
      break;
    case SQL_ROWSET_SIZE:
    case SQL_ATTR_ROW_ARRAY_SIZE:
      *static_cast<SQLULEN*>(value) = s->rowset;
      break;
    default:
      return s->fail("HY092", 0, "Invalid attribute/option identifier");
  }
  if (len) *len = sizeof(SQLPOINTER);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER cap, SQLINTEGER* len) {
  return SQLGetStmtAttrW(h, attr, value, cap, len);
}

SQLRETURN SQL_API SQLPrepareW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER len) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  // The old query goes first, so a prepare that fails leaves no earlier query behind to be
  // executed by mistake.
  drop_query(s);
  s->text = utf8(text, len);
  // Logged ahead of the fault and the lookup, so unknown statement texts are recorded as well.
  log_line(s->dbc, "prepare", s->text);
  const SQLRETURN fault = play_fault(s->dbc, s, "prepare", s->text);
  if (fault == SQL_ERROR) return fault;
  std::string answer, columns;
  if (!find_answer(s->dbc, s->text, &answer, &columns))
    return s->fail("42000", 208, "Invalid object name in '" + s->text + "'.");
  // SQLite reports success but gives no statement for a text that is empty or only a comment,
  // hence the second test.
  if (sqlite3_prepare_v2(s->dbc->db, answer.c_str(), -1, &s->query, nullptr) != SQLITE_OK || !s->query) {
    drop_query(s);
    return s->fail("42000", 102, "Incorrect syntax in '" + s->text + "'.");
  }
  if (!describe(s, columns)) {
    drop_query(s);
    return s->fail("HY000", 0, "The catalogue's column types do not match the answer of '" + s->text + "'.");
  }
  // Either SQL_SUCCESS or the scripted warning, whose diagnostic is already on the statement.
  return fault;
}

SQLRETURN SQL_API SQLBindParameter(SQLHSTMT h, SQLUSMALLINT at, SQLSMALLINT io, SQLSMALLINT c_type, SQLSMALLINT,
                                   SQLULEN, SQLSMALLINT, SQLPOINTER value, SQLLEN buffer_length, SQLLEN* ind) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  if (at == 0) return s->fail("07009", 0, "Invalid descriptor index");
  if (io != SQL_PARAM_INPUT) return s->fail("HYC00", 0, "Optional feature not implemented");
  // Only the addresses are stored; SQLExecute reads the values. The application may therefore
  // change its buffers between executions without binding again, but must keep them alive. Binding
  // the same number again replaces the entry.
  s->params[at] = {c_type, value, buffer_length, ind};
  return SQL_SUCCESS;
}

// Counts what the application has to bind. The files query by group has two SQLite parameters,
// :current_db and "?", and reports 1, because the driver fills in the first itself.
SQLRETURN SQL_API SQLNumParams(SQLHSTMT h, SQLSMALLINT* n) {
  auto* s = static_cast<stmt_s*>(h);
  SQLSMALLINT count = 0;
  const int markers = s->query ? sqlite3_bind_parameter_count(s->query) : 0;
  for (int i = 1; i <= markers; ++i) {
    const char* named = sqlite3_bind_parameter_name(s->query, i);
    if (!named || std::strcmp(named, ":current_db") != 0) ++count;
  }
  if (n) *n = count;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT h) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  if (!s->query) return s->fail("HY010", 0, "Function sequence error");
  if (s->cursor_open) return s->fail("24000", 0, "Invalid cursor state");
  // SQLite refuses to bind to a query that has been stepped and not reset. Clearing as well makes
  // sure no value from the previous execution remains.
  sqlite3_reset(s->query);
  sqlite3_clear_bindings(s->query);
  std::string shown, first_text;
  const int markers = sqlite3_bind_parameter_count(s->query);
  // Counts the application's parameters separately from SQLite's index i. In the files query by
  // group, i = 1 is :current_db and is skipped, so i = 2 takes the application's parameter 1.
  SQLUSMALLINT next = 1;
  for (int i = 1; i <= markers; ++i) {
    const char* named = sqlite3_bind_parameter_name(s->query, i);
    if (named && std::strcmp(named, ":current_db") == 0) {
      sqlite3_bind_text(s->query, i, s->dbc->database.data(), int(s->dbc->database.size()), SQLITE_TRANSIENT);
      continue;
    }
    const auto p = s->params.find(next++);
    std::string value;
    if (p == s->params.end()) return s->fail("07002", 0, "COUNT field incorrect");
    if (!bind_param(s, i, p->second, &value)) return s->fail("HY003", 0, "Program type out of range");
    // next was raised when the parameter was looked up, so 2 means the first one. Only a quoted
    // value is a text; NULL and numbers leave first_text empty.
    if (next == 2 && value.size() >= 2 && value.front() == '\'') first_text = value.substr(1, value.size() - 2);
    shown += (shown.empty() ? " | " : ", ") + value;
  }
  // Logged before the statement runs. Besides recording failures, this order matters to
  // SQLRowCount: the log insert is itself a change on the connection and would otherwise replace
  // the statement's own count.
  log_line(s->dbc, "execute", s->text + shown);
  // Has to come before the query is stepped, so the read that uses up a change sees the new state.
  // It also precedes the fault, so an execution that is made to fail still counts as a read.
  if (s->text == state_query_text) count_state_poll(s->dbc, first_text);
  const SQLRETURN fault = play_fault(s->dbc, s, "execute", s->text);
  if (fault == SQL_ERROR) return fault;
  // A transaction starts with the first statement that gets this far in manual commit mode. A
  // statement stopped by a scripted error does not open one.
  if (!s->dbc->auto_commit && !s->dbc->in_transaction) {
    sqlite3_exec(s->dbc->db, "BEGIN", nullptr, nullptr, nullptr);
    s->dbc->in_transaction = true;
  }
  // A query with columns is not stepped here; the rows are produced by the fetch calls. An SQLite
  // error while producing them therefore appears at the fetch and not at the execute.
  if (!s->columns.empty()) {
    s->cursor_open = true;
    return fault;
  }
  int rc;
  // Without result columns there will be no fetch, so the statement has to run to its end here to
  // take effect.
  while ((rc = sqlite3_step(s->query)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return s->fail("42000", rc, sqlite3_errmsg(s->dbc->db));
  return fault;
}

// One result set per statement.
SQLRETURN SQL_API SQLMoreResults(SQLHSTMT h) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  // Moving past the only result set closes it. The reset ends SQLite's read and lets the statement
  // be executed again.
  if (s->cursor_open) {
    s->cursor_open = false;
    if (s->query) sqlite3_reset(s->query);
  }
  return SQL_NO_DATA;
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT h, SQLLEN* n) {
  auto* s = static_cast<stmt_s*>(h);
  // The count belongs to the last change on the whole connection, so it should be asked for right
  // after the execute. A result set reports -1, as its size is not known before it is fetched.
  if (n) *n = s->columns.empty() ? sqlite3_changes(s->dbc->db) : -1;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT h, SQLSMALLINT* n) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  if (!s->query) return s->fail("HY010", 0, "Function sequence error");
  if (n) *n = SQLSMALLINT(s->columns.size());
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT h, SQLUSMALLINT col, SQLWCHAR* name, SQLSMALLINT cap, SQLSMALLINT* name_len,
                                  SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  // An unprepared statement has an empty column list, so this one test refuses it as well as a
  // column out of range.
  if (col < 1 || col > s->columns.size()) return s->fail("07009", 0, "Invalid descriptor index");
  const column_s& c = s->columns[col - 1];
  if (type) *type = c.type;
  if (size) *size = c.length;
  // The scale is not kept by parse_type, so 0 is given for every column, and every column is
  // described as nullable.
  if (digits) *digits = 0;
  if (nullable) *nullable = SQL_NULLABLE;
  return put_wide16(c.name, name, cap, name_len) ? SQL_SUCCESS : s->warn("01004", 0, "String data, right truncation");
}

SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER text,
                                   SQLSMALLINT cap, SQLSMALLINT* len, SQLLEN* number) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  if (col < 1 || col > s->columns.size()) return s->fail("07009", 0, "Invalid descriptor index");
  const column_s& c = s->columns[col - 1];
  switch (field) {
    // Length and precision both come from the one stored length: 260 for WVARCHAR(260), 10 for
    // INTEGER.
    case SQL_COLUMN_LENGTH:
    case SQL_DESC_LENGTH:
    case SQL_COLUMN_PRECISION:
      if (number) *number = SQLLEN(c.length);
      return SQL_SUCCESS;
    case SQL_DESC_TYPE:
    case SQL_DESC_CONCISE_TYPE:
      if (number) *number = c.type;
      return SQL_SUCCESS;
    case SQL_DESC_NAME:
    case SQL_DESC_LABEL: {
      SQLSMALLINT units = 0;
      // As in SQLGetInfoW, the buffer size comes in bytes and the length goes back in bytes.
      const bool whole = put_wide16(c.name, static_cast<SQLWCHAR*>(text), SQLSMALLINT(cap / 2), &units);
      if (len) *len = SQLSMALLINT(units * 2);
      return whole ? SQL_SUCCESS : s->warn("01004", 0, "String data, right truncation");
    }
    default:
      return s->fail("HY091", 0, "Invalid descriptor field identifier");
  }
}

SQLRETURN SQL_API SQLBindCol(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER value, SQLLEN buffer_length,
                             SQLLEN* ind) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  if (col == 0) return s->fail("07009", 0, "Invalid descriptor index");
  // With both pointers null the column is unbound. An indicator without a value buffer remains a
  // valid binding, which reports lengths and NULLs only.
  if (!value && !ind) {
    s->bound.erase(col);
    return SQL_SUCCESS;
  }
  // Checking the type now gives the error at the bind call; put_value has no way to report an
  // unsupported type.
  switch (c_type) {
    case SQL_C_WCHAR:
    case SQL_C_CHAR:
    case SQL_C_LONG:
    case SQL_C_SLONG:
    case SQL_C_FLOAT:
    case SQL_C_DOUBLE:
    case SQL_C_SBIGINT:
      break;
    default:
      return s->fail("HY003", 0, "Program type out of range");
  }
  // The buffers are written by later fetches and must hold a whole block: 100 rows with a buffer
  // length of 522 need 52200 bytes and 100 indicators. The column number is not checked against
  // the result, since binding may come before preparing.
  s->bound[col] = {c_type, value, buffer_length, ind};
  return SQL_SUCCESS;
}

// A column of the row fetched last (a rowset of one), whole in one call.
SQLRETURN SQL_API SQLGetData(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT c_type, SQLPOINTER value,
                             SQLLEN buffer_length, SQLLEN* ind) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  // sqlite3_data_count is zero unless the last step produced a row, so this refuses a read before
  // the first fetch and after the end.
  if (!s->cursor_open || !s->query || sqlite3_data_count(s->query) == 0)
    return s->fail("24000", 0, "Invalid cursor state");
  if (col < 1 || col > s->columns.size()) return s->fail("07009", 0, "Invalid descriptor index");
  // The default type is read as 8-bit text for every column, whatever its SQL type.
  if (c_type == SQL_C_DEFAULT) c_type = SQL_C_CHAR;
  switch (c_type) {
    case SQL_C_WCHAR:
    case SQL_C_CHAR:
    case SQL_C_LONG:
    case SQL_C_SLONG:
    case SQL_C_FLOAT:
    case SQL_C_DOUBLE:
    case SQL_C_SBIGINT:
      break;
    default:
      return s->fail("HY003", 0, "Program type out of range");
  }
  // A temporary binding lets put_value do the work with its rules for NULL, cutting and lengths.
  // Row 0 means the caller's buffer itself. A repeated call starts the value from its beginning
  // again and does not continue a cut text.
  const bound_col_s target{c_type, value, buffer_length, ind};
  return put_value(s, col - 1, target, 0) ? SQL_SUCCESS : s->warn("01004", 0, "String data, right truncation");
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT h) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  SQLULEN got = 0;
  return fetch_rows(s, s->rowset, &got);
}

SQLRETURN SQL_API SQLExtendedFetch(SQLHSTMT h, SQLUSMALLINT orientation, SQLLEN, SQLULEN* rows,
                                   SQLUSMALLINT* status) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  // SQLite steps forward only, so no other direction can be served.
  if (orientation != SQL_FETCH_NEXT) return s->fail("HY106", 0, "Fetch type out of range");
  SQLUSMALLINT* const was = s->row_status;
  // The caller's status array is used for this one fetch and the previous pointer put back
  // afterwards; otherwise a later SQLFetch would write into an array that may be gone.
  if (status) s->row_status = status;
  SQLULEN got = 0;
  const SQLRETURN rc = fetch_rows(s, s->rowset, &got);
  s->row_status = was;
  if (rows) *rows = got;
  return rc;
}

SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT h) {
  auto* s = static_cast<stmt_s*>(h);
  s->diags.clear();
  // Closing without an open cursor is an error here, where SQLFreeStmt with SQL_CLOSE lets it
  // pass.
  if (!s->cursor_open) return s->fail("24000", 0, "Invalid cursor state");
  s->cursor_open = false;
  sqlite3_reset(s->query);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLWCHAR* state, SQLINTEGER* native,
                                 SQLWCHAR* message, SQLSMALLINT cap, SQLSMALLINT* len) {
  (void)type;
  // The type is not needed as long as handle_s sits at the start of the environment, connection
  // and statement objects, so the same address serves for each. The diagnostics are not cleared
  // here, unlike in most calls, so records can be read in any order and more than once.
  auto* hd = static_cast<handle_s*>(h);
  // Records count from 1; SQL_NO_DATA past the last one is what ends a caller's loop.
  if (!hd || rec < 1 || size_t(rec) > hd->diags.size()) return SQL_NO_DATA;
  const diag_s& d = hd->diags[size_t(rec - 1)];
  // Five characters and a terminator: ODBC fixes the size of the state buffer, so no capacity is
  // passed in.
  put_wide(d.state, state, 6, nullptr);
  if (native) *native = d.native;
  return put_wide16(d.message, message, cap, len) ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
}

SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT field, SQLPOINTER value,
                                   SQLSMALLINT cap, SQLSMALLINT* len) {
  (void)type;
  auto* hd = static_cast<handle_s*>(h);
  if (!hd) return SQL_INVALID_HANDLE;
  // The number of records belongs to the handle as a whole, so it is answered before rec is
  // checked and works with an empty list.
  if (field == SQL_DIAG_NUMBER) {
    if (value) *static_cast<SQLINTEGER*>(value) = SQLINTEGER(hd->diags.size());
    return SQL_SUCCESS;
  }
  if (rec < 1 || size_t(rec) > hd->diags.size()) return SQL_NO_DATA;
  const diag_s& d = hd->diags[size_t(rec - 1)];
  const std::string* text = nullptr;
  switch (field) {
    case SQL_DIAG_NATIVE:
      if (value) *static_cast<SQLINTEGER*>(value) = d.native;
      return SQL_SUCCESS;
    case SQL_DIAG_SQLSTATE:
      text = &d.state;
      break;
    case SQL_DIAG_MESSAGE_TEXT:
      text = &d.message;
      break;
    default:
      return SQL_ERROR;
  }
  SQLSMALLINT units = 0;
  // For text fields cap and len are bytes, unlike in SQLGetDiagRecW, where they count characters.
  const bool whole = put_wide16(*text, static_cast<SQLWCHAR*>(value), SQLSMALLINT(cap / 2), &units);
  if (len) *len = SQLSMALLINT(units * 2);
  return whole ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
}

SQLRETURN SQL_API SQLErrorW(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt, SQLWCHAR* state, SQLINTEGER* native,
                            SQLWCHAR* message, SQLSMALLINT cap, SQLSMALLINT* len) {
  // The most specific handle given is the one asked: statement, then connection, then environment.
  // Each cast goes through the real class to its handle_s part.
  handle_s* h = stmt ? static_cast<handle_s*>(static_cast<stmt_s*>(stmt))
                     : dbc ? static_cast<handle_s*>(static_cast<dbc_s*>(dbc))
                           : static_cast<handle_s*>(static_cast<env_s*>(env));
  if (!h || h->diags.empty()) return SQL_NO_DATA;
  const SQLRETURN rc = SQLGetDiagRecW(0, h, 1, state, native, message, cap, len);
  // Takes the record off the list once read, so repeated calls walk through the diagnostics and
  // end with SQL_NO_DATA. SQLGetDiagRecW leaves the list as it is.
  h->diags.erase(h->diags.begin());
  return rc;
}

}  // extern "C"

// The driver manager reads a failed connection's diagnostics through the
// 8-bit calls before it lets the driver go.
extern "C" {

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLCHAR* state, SQLINTEGER* native,
                                SQLCHAR* message, SQLSMALLINT cap, SQLSMALLINT* len) {
  (void)type;
  auto* hd = static_cast<handle_s*>(h);
  if (!hd || rec < 1 || size_t(rec) > hd->diags.size()) return SQL_NO_DATA;
  const diag_s& d = hd->diags[size_t(rec - 1)];
  // Writes at most five characters and the terminator.
  if (state) std::snprintf(reinterpret_cast<char*>(state), 6, "%s", d.state.c_str());
  if (native) *native = d.native;
  // The full length of the message in UTF-8 bytes, even when the copy below is cut.
  if (len) *len = SQLSMALLINT(d.message.size());
  if (message && cap > 0) std::snprintf(reinterpret_cast<char*>(message), size_t(cap), "%s", d.message.c_str());
  // Success needs room for the terminator too: a message of 20 bytes fits a cap of 21, while 20
  // gives SQL_SUCCESS_WITH_INFO.
  return message && cap > SQLSMALLINT(d.message.size()) ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
}

SQLRETURN SQL_API SQLError(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt, SQLCHAR* state, SQLINTEGER* native,
                           SQLCHAR* message, SQLSMALLINT cap, SQLSMALLINT* len) {
  handle_s* h = stmt ? static_cast<handle_s*>(static_cast<stmt_s*>(stmt))
                     : dbc ? static_cast<handle_s*>(static_cast<dbc_s*>(dbc))
                           : static_cast<handle_s*>(static_cast<env_s*>(env));
  if (!h || h->diags.empty()) return SQL_NO_DATA;
  const SQLRETURN rc = SQLGetDiagRec(0, h, 1, state, native, message, cap, len);
  // Removes the record even if its message was cut, so the rest of a long message cannot be
  // fetched by a second call.
  h->diags.erase(h->diags.begin());
  return rc;
}

}  // extern "C"
