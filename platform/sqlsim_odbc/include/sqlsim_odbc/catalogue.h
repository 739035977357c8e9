// The host's SQL Server instances as the ODBC driver libhasqlsim.so answers
// for them: one SQLite catalogue per instance, "<host root>/sqlsim/<NAME>.db"
// (NAME the instance name in capitals, "MSSQLSERVER" for the default one).
// A catalogue holds the instance's own tables and the driver's:
//   sqlsim_queries(text, answer, columns)  statement texts the instance
//       answers beyond (or instead of) the driver's fixed ones: the SQLite
//       query run for the text (its "?" markers take the bound parameters,
//       ":current_db" the connection's DATABASE) and, optionally, the
//       declared column types ("WVARCHAR(40),BIGINT,...", one per column)
//   sqlsim_faults(op, state, native, message, remaining, text)  failures
//       scripted for "connect", "prepare", "execute" or "commit": SQLSTATE,
//       native error and message, for the next `remaining` calls (-1: every
//       call), only for the statement `text` when it is set; a SQLSTATE of
//       class "01" is a warning, the call succeeds with it
//   sqlsim_state_changes(seq, name, polls, state)  after `polls` more reads
//       of database `name`'s state, the state becomes `state` (the read that
//       uses up the polls sees it)
//   sqlsim_log(seq, op, detail)  what the driver was asked, in order: the
//       connection string (password masked), prepared texts, executions with
//       their parameter values, ends of transactions
// The instance's databases are the rows of sqlsim_databases(name, id,
// state, source_id), which the fixed texts read ("select cast(name as
// nvarchar(260)) name from dbo.sysdatabases" and the catalogue queries of the
// database model) and change ("ALTER DATABASE [x] SET SINGLE_USER WITH
// ROLLBACK IMMEDIATE", "DROP DATABASE [x]", ']' doubled inside the brackets);
// an id left NULL is the row's number. Beside them: sqlsim_filegroups(db_id,
// group_id, name), sqlsim_files(db_id, file_id, group_id, name, filename,
// type: 0 data, 1 log, 2 FILESTREAM; logs in group 0), sqlsim_server(key,
// value: "version" the sp_server_info text, "filestream_level") and
// sqlsim_logins(name, password): the SQL logins the instance accepts, any
// when it lists none (a trusted connection is always let in).
// The driver registers as "SQL Server" in an odbcinst.ini that
// write_odbcinst puts under the host root ("<host root>/odbc", ODBCSYSINI).
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sqlsim {

// The instance a SERVER value names: the text after its first '\', else the
// default instance.
std::string instance_of_server(std::string_view server);
// The catalogue file of an instance; empty for a name an instance cannot
// have (only letters, digits, '_', '$', '#' and '-', at most 64).
std::string catalogue_path(std::string_view instance);
// Creates the driver's tables in db when missing; false on an SQLite error.
bool ensure_schema(sqlite3* db);

// A catalogue opened (created when missing) for a test or a fuzz target to
// fill and to read the driver's log from.
class catalogue_c {
 public:
  explicit catalogue_c(std::string_view instance);
  ~catalogue_c();
  catalogue_c(const catalogue_c&) = delete;
  catalogue_c& operator=(const catalogue_c&) = delete;

  bool ok() const { return _db != nullptr; }
  sqlite3* db() { return _db; }
  // Runs SQLite statements (the instance's own tables and rows).
  bool exec(const std::string& sql);
  bool add_query(const std::string& text, const std::string& answer, const std::string& columns = "");
  bool add_fault(const std::string& op, const std::string& state, int32_t native, const std::string& message,
                 int32_t remaining);
  // A fault of op due only for one statement text.
  bool add_text_fault(const std::string& op, const std::string& text, const std::string& state, int32_t native,
                      const std::string& message, int32_t remaining);
  bool add_state_change(const std::string& database, int32_t polls, const std::string& state);
  // "op: detail" lines of the driver's log, oldest first; only op's when given.
  std::vector<std::string> log(const std::string& op = "");

 private:
  sqlite3* _db = nullptr;
};

// The built driver library.
std::string driver_file();
// Writes dir/odbcinst.ini with one section per (name, driver library) and an
// empty dir/odbc.ini unless dsns are given (name, driver name, SERVER value).
bool write_odbcinst(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& drivers,
                    const std::vector<std::vector<std::string>>& dsns = {});

}  // namespace sqlsim
