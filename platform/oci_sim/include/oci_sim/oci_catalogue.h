// The Oracle databases of a host as the OCI client library libhaocisim.so
// answers for them (platform/oci.h's entry points). The library stands in an
// Oracle home as "<home>/BIN/oci.dll"; each database of that home is one
// SQLite file "<home>/database/<sid>.ocisim" (sid in lower case), found by
// the last '/'-separated part of the connect name. A database file holds
// the views the client answers from:
//   v_instance(instance_name, version)          v$instance
//   v_parameter(name, value)                    v$parameter
//   v_system_parameter(name, value)             V$SYSTEM_PARAMETER
//   v_tablespace(ts, name)                      v$tablespace (TS#, NAME)
//   dba_tablespaces(tablespace_name, block_size, contents)
//   v_datafile(file, name, ts), v_tempfile(file, name, ts)
//   v_logfile(grp, member)                      v$logfile (GROUP#, MEMBER)
//   v_database(log_mode, flashback_on)
//   v_archive_dest(dest_id, destination, target)
// and the client's own:
//   ocisim_users(name, password, sysdba)  who may log on (names ignoring
//       case); sysdba 1 lets a session begin as SYSDBA
//   ocisim_faults(text, code, message, remaining, status)  the status (-1,
//       OCI_ERROR, when NULL) with an ORA error record for the next
//       `remaining` (-1: every) executions of the statement text, or calls
//       when text is "OCILogon", "OCIServerAttach", "OCISessionBegin",
//       "OCITransCommit", "OCITransRollback" or "OCIStmtFetch"; with status
//       1 (success with information) the call does its work first
//   ocisim_procedures(name, answer)  the PL/SQL block "BEGIN name(...); END;"
//       runs the SQLite query answer with the binds as ?1..?n; the values of
//       its first row go to the binds of their positions (NULL: left as is)
//   ocisim_columns(text, position, name, type, size, precision, scale)  the
//       column descriptors a statement text reports in place of those its
//       SQLite columns' declared types give (column_of_decltype)
//   ocisim_log(seq, op, detail)      statement texts and bound values, in
//       order (passwords are never written)
//   ocisim_queries(text, answer)     the SQLite query that answers a
//       statement text in place of the fixed one (its ":name" markers take
//       the bound values): columns and rows of the database's choosing
// The client answers only the fixed statement texts it knows (query_map);
// any other text fails with ORA-00942, a wrong password with ORA-01017, a
// connect name without a database file with ORA-12154.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ocisim {

using sb2_t = int16_t;

// A select-list column as its descriptor reports it.
struct column_s {
  std::string name;
  uint16_t type = 1;  // OCI external type
  uint16_t size = 0;
  sb2_t precision = 0;
  int8_t scale = 0;
};
// A column of an SQLite declared type: NUMBER[(p[,s])] (INTEGER and REAL as
// NUMBER), DATE, TIMESTAMP, LONG, RAW(n), CHAR(n); anything else (or none)
// as VARCHAR2(n), 4000 without a size.
column_s column_of_decltype(const char* name, const char* decltype_text);
// The scripted descriptors of a statement text, in position order.
std::vector<column_s> scripted_columns(sqlite3* db, const std::string& text);

// The client library's file (copied into a home by install_client).
const char* client_file();
// The same client lacking the entry point OCITransRollback.
const char* partial_client_file();
// What the client loaded from "<home>/BIN/oci.dll" logged of its calls
// since clear_client_calls ("OCILogon env#1 err#2 user=... password=<redacted>
// db=..."), and its live handles (-1 when this process has not loaded it).
std::vector<std::string> client_calls(const std::string& home_host_dir);
void clear_client_calls(const std::string& home_host_dir);
long live_handles(const std::string& home_host_dir);
// Copies the client (or another file) into "<home host dir>/BIN/oci.dll"; false on failure.
bool install_client(const std::string& home_host_dir, const char* file = nullptr);
// The SID a connect name names: its last '/'-separated part, lower case;
// empty when that holds anything but letters, digits, '_', '$' and '#' or
// more than 64 characters.
std::string sid_of_connect_name(std::string_view connect_name);
// "<home host dir>/database/<sid>.ocisim"; empty for a connect name
// sid_of_connect_name refuses.
std::string database_file(const std::string& home_host_dir, std::string_view connect_name);
// Creates the tables in db when missing; false on an SQLite error.
bool ensure_schema(sqlite3* db);
// The client's statement texts with the SQLite query that answers each;
// null for a text it does not know.
const char* sqlite_query_for(std::string_view text);
const std::vector<std::pair<const char*, const char*>>& query_map();

// A database file opened (created when missing) for a test or a fuzz target.
class database_c {
 public:
  database_c(const std::string& home_host_dir, std::string_view sid);
  ~database_c();
  database_c(const database_c&) = delete;
  database_c& operator=(const database_c&) = delete;

  bool ok() const { return _db != nullptr; }
  sqlite3* db() { return _db; }
  bool exec(const std::string& sql);
  bool add_user(const std::string& name, const std::string& password, bool sysdba = false);
  bool add_fault(const std::string& text, int32_t code, const std::string& message, int32_t remaining,
                 int32_t status = -1);
  bool add_procedure(const std::string& name, const std::string& answer);
  bool add_column(const std::string& text, int32_t position, const column_s& column);
  bool add_query(const std::string& text, const std::string& answer);
  // "op: detail" lines of the log, oldest first.
  std::vector<std::string> log();

 private:
  sqlite3* _db = nullptr;
};

}  // namespace ocisim
