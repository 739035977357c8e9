/*
 * Builds a tree of a SQL Server instance from catalog queries: the manager holds databases, a
 * database holds filegroups plus separate log and filestream lists, and a filegroup holds its data
 * files. Manager initiate opens its own connection to master and fills the first level; a
 * database's initiate then takes a connection from the caller and fills the levels below. Queries
 * go through sql_db_select, which hands rows to a lambda that appends children. Wrapper exceptions
 * are caught in the methods, which turn them into a false, zero or null result and in most cases a
 * last-error text. The manager's state pass marks databases as recovering or suspect, and
 * wait_mssql_db_status later polls on those marks.
 */
#include "application_discovery/sql_db.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "application_db/wsql_types.h"
#include "application_db/wsql_wrapper.h"
#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/path.h"

namespace sql_db_n {

const char* const version_query = "EXEC sp_server_info 2";
// Column aliases in these queries are the keys the readers pass to get_field_by_name. An alias
// that no longer matches raises no error: the field counts as missing and reads as empty text or
// 0.
const char* const databases_query = "select dbid, cast(name as nvarchar(260)) name from dbo.sysdatabases";
// source_database_id is NULL for a database that is not a snapshot, and sql_db_id turns that into
// 0, the value _set_db_list skips.
const char* const snapshots_query =
    "select database_id, source_database_id, cast(name as nvarchar(260)) name from sys.databases";
// The name is a bound parameter, never part of the text.
const char* const state_query = "select cast(DATABASEPROPERTYEX(?, 'status') as nvarchar(260)) state";
const char* const fs_level_query =
    "SELECT filestream_access_level = CONVERT(SMALLINT, SERVERPROPERTY('FilestreamEffectiveLevel'));";
// The database id is bound as well.
const char* const snapshot_files_query =
    "select groupid, rtrim(cast(filename as nvarchar(260))) filename from sys.sysaltfiles where dbid=?";
// These group ids become the ids of the filegroup objects and are later bound into
// data_files_query, so both must speak of the same database.
const char* const filegroups_query =
    "select groupid, cast(groupname as nvarchar(260)) groupname from dbo.sysfilegroups order by groupid";
const char* const data_files_query =
    "select fileid, rtrim(cast(filename as nvarchar(260))) filename, rtrim(cast(name as nvarchar(260))) name from "
    "dbo.sysfiles where groupid=?";
// Log files belong to no filegroup and carry group id 0, so no filegroup's own query picks them
// up.
const char* const log_files_query =
    "select fileid, rtrim(cast(filename as nvarchar(260))) filename, rtrim(cast(name as nvarchar(260))) name from "
    "dbo.sysfiles where groupid=0";
// The path is renamed to filename so that _set_container_list can read this result and the log
// file result with the same code; only the id column differs.
const char* const fs_files_query =
    "select file_id, rtrim(cast(physical_name as nvarchar(260))) filename, rtrim(cast(name as nvarchar(260))) name "
    "from sys.database_files where type = 2";
const char* const file_names_query =
    "select rtrim(cast(filename as nvarchar(260))) filename from sys.sysaltfiles where dbid=?";

}  // namespace sql_db_n

namespace {

// The field's text cut to at most max characters (whole UTF-8 sequences);
// empty for a missing field or NULL.
std::string sql_db_text(wsql_record_c& row, const char* column, size_t max_chars, size_t max_bytes) {
  wsql_field_c* f = row.get_field_by_name(column);
  // A column that is not text also gives an empty string, so callers cannot tell it from an empty
  // value.
  if (!f || f->is_null() || f->get_field_sql_type() != wsql_n::kind_text) return "";
  const char* t = f->get_field_string_value();
  std::string out = t ? t : "";
  size_t chars = 0, at = 0;
  for (; at < out.size(); ++at) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The loop stops on
    // the first byte of the character after the last allowed one: "aéb" with max_chars 2 stops at
    // offset 3, keeping "aé".
    if ((static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) break;
    ++chars;
  }
  // The byte limit may fall inside a character, so the cut moves back to a lead byte. With "aé" (3
  // bytes) and max_bytes 2, the cut goes from 3 to 2, which is a continuation byte, and then to 1,
  // leaving "a".
  while (at > max_bytes) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) --at;
  }
  out.resize(at);
  return out;
}

// A UTF-8 character takes at most four bytes, so with this byte limit the character count alone
// decides the cut for valid text.
std::string sql_db_name(wsql_record_c& row, const char* column) {
  return sql_db_text(row, column, sql_db_n::max_name_chars, sql_db_n::max_name_chars * 4);
}
// The byte limit is one below max_path, so the text and its terminating zero fit in max_path
// bytes.
std::string sql_db_path(wsql_record_c& row, const char* column) {
  return sql_db_text(row, column, path_n::max_path, path_n::max_path - 1);
}

// A number column: none for a missing field or NULL; a text is read as a
// decimal number.
std::optional<int64_t> sql_db_number(wsql_record_c& row, const char* column) {
  wsql_field_c* f = row.get_field_by_name(column);
  if (!f || f->is_null()) return std::nullopt;
  if (f->get_field_sql_type() == wsql_n::kind_text) {
    const char* t = f->get_field_string_value();
    if (!t) return std::nullopt;
    char* end = nullptr;
    // Parsing stops at the first character that is not a digit: "12abc" gives 12, while "abc"
    // leaves end at the start and gives none. Values beyond the 64-bit range are clamped by
    // strtoll.
    const long long v = std::strtoll(t, &end, 10);
    if (end == t) return std::nullopt;
    return v;
  }
  if (f->get_field_sql_type() == wsql_n::kind_none) return std::nullopt;
  long v = 0;
  v << *f;
  return v;
}

// Identifiers are read as unsigned 32-bit numbers; NULL reads as 0.
int32_t sql_db_id(wsql_record_c& row, const char* column) {
  wsql_field_c* f = row.get_field_by_name(column);
  if (!f || f->is_null()) return 0;
  // The value passes through uint32_t to keep the low 32 bits, so 4294967295 becomes -1 just as it
  // does on the numeric path below.
  if (f->get_field_sql_type() == wsql_n::kind_text) return int32_t(uint32_t(sql_db_number(row, column).value_or(0)));
  uint32_t v = 0;
  v << *f;
  return int32_t(v);
}

// One query on its own statement: created, bound, executed, every row
// handed to on_row, closed on every path.
template <class OnRow>
void sql_db_select(wsql_connection_c* c, const char* text, const wsql_param_value_c* param, OnRow on_row) {
  // The destructor closes the statement on normal return, early stop and exception alike. The
  // connection has to outlive this call.
  struct closer_s {
    wsql_connection_c* c;
    wsql_stmt_c* s = nullptr;
    ~closer_s() { c->close_statement(s); }
  } closer{c};
  closer.s = c->create_statement(2);
  closer.s->set_sql_string(text, true);
  if (param) {
    // A parameter that holds text is bound as text and any other as a number, so the one value
    // object determines both type and content.
    closer.s->set_params_type({param->text() ? int32_t(wsql_n::param_text) : int32_t(wsql_n::param_long)});
    closer.s->set_params_values({*param});
  }
  closer.s->execute();
  while (wsql_record_c* row = closer.s->fetch())
    if (!on_row(*row)) break;
}

// The state of a database, or none for no row or NULL.
std::optional<std::string> sql_db_read_state(wsql_connection_c* c, const char* database) {
  std::optional<std::string> state;
  const wsql_param_value_c name(database);
  sql_db_select(c, sql_db_n::state_query, &name, [&](wsql_record_c& row) {
    wsql_field_c* f = row.get_field_by_name("state");
    // None is kept apart from an empty string here: a field that is present but not of a text type
    // yields an empty state, not none.
    if (f && !f->is_null()) state = sql_db_name(row, "state");
    return false;
  });
  return state;
}

}  // namespace

// ---------------------------------------------------------------- common

sql_db_common_c::sql_db_common_c(int32_t id, const char* name, const char* path, int32_t path_kind)
    : _id(id), _path_kind(path_kind) {
  _name << (name ? name : "");
  _path << (path ? path : "");
}

sql_db_common_c::~sql_db_common_c() = default;

// The base has no server to connect to and always returns null; the manager has the working
// version.
wsql_connection_c* sql_db_common_c::create_connection(const char*, const char*, const char*, int32_t) {
  return nullptr;
}

// The stream is replaced before the new text is written, so errors do not pile up. For that reason
// text must not point into this object's own _last_error.
void sql_db_common_c::_set_last_error(const char* prefix, const char* text) {
  _last_error = utl_stream_c();
  _last_error << (prefix ? prefix : "") << (text ? text : "");
}

// ------------------------------------------------------------ filegroup

bool sql_db_tablespace_c::initiate(wsql_connection_c* connection) {
  // Clearing first lets a filegroup be initiated again without listing its files twice.
  clear_children();
  return _set_file_list(connection);
}

bool sql_db_tablespace_c::_set_file_list(wsql_connection_c* connection) {
  ZKTR_ENTRY("sql_db_tablespace_c::_set_file_list");
  if (!connection) return false;
  try {
    const wsql_param_value_c group(_id);
    sql_db_select(connection, sql_db_n::data_files_query, &group, [&](wsql_record_c& row) {
      _children.push_back(std::make_unique<sql_db_container_c>(sql_db_id(row, "fileid"), sql_db_name(row, "name").c_str(),
                                                               sql_db_path(row, "filename").c_str(), path_file));
      return true;
    });
  } catch (const wsql_exception_c& e) {
    message_c m("SF00175");
    m << e.get_exception_message();
    _set_last_error("", m.text());
    ZKTR_PRINT(TR_ERROR, "Unable to get a list of data files: %s\n", e.get_exception_message());
    // Files read before the failure are dropped, so a false result never leaves a partial list.
    clear_children();
    return false;
  }
  return true;
}

// ------------------------------------------------------------- database

sql_db_c::~sql_db_c() {
  _log_list.clear();
  _fs_list.clear();
}

void sql_db_c::clear_children() {
  _children.clear();
  _log_list.clear();
  _fs_list.clear();
}

// Deletes the connection that was given to initiate. It must therefore come from new, as
// create_connection supplies it, and the caller must not use or delete it afterwards. Resetting
// the pointer makes a second call harmless.
void sql_db_c::close_connection() {
  delete _connection;
  _connection = nullptr;
}

bool sql_db_c::initiate(wsql_connection_c* connection) {
  ZKTR_ENTRY("sql_db_c::initiate");
  clear_children();
  _connection = connection;
  if (!connection) {
    ZKTR_PRINT(TR_ERROR, "Cannot initiate database %s because database connection does not exist\n", get_name());
    return false;
  }
  // A snapshot gets only a flat file list; log and filestream lists stay empty for it.
  if (is_snapshot()) return _set_snapshot_list();
  const bool groups = _set_tbs_list();
  // Runs even when the filegroups failed, so the log list may be filled although the result is
  // false. If both fail, the last error is the one from the logs.
  const bool logs = _set_log_list();
  // The filestream result is not part of the return value: a failure leaves that list empty and
  // sets the last error, yet initiate can still return true.
  if (_fs_level > 0) _set_fs_list();
  return groups && logs;
}

bool sql_db_c::_set_snapshot_list() {
  ZKTR_ENTRY("sql_db_c::_set_snapshot_list");
  if (!_connection) return false;
  try {
    const wsql_param_value_c id(_id);
    sql_db_select(_connection, sql_db_n::snapshot_files_query, &id, [&](wsql_record_c& row) {
      _children.push_back(
          std::make_unique<sql_db_tablespace_c>(sql_db_id(row, "groupid"), sql_db_path(row, "filename").c_str()));
      return true;
    });
  } catch (const wsql_exception_c& e) {
    _set_last_error("Unable to get a list of snapshot files: ", e.get_exception_message());
    _children.clear();
    return false;
  }
  return true;
}

bool sql_db_c::_set_tbs_list() {
  ZKTR_ENTRY("sql_db_c::_set_tbs_list");
  if (!_connection) return false;
  try {
    sql_db_select(_connection, sql_db_n::filegroups_query, nullptr, [&](wsql_record_c& row) {
      _children.push_back(
          std::make_unique<sql_db_tablespace_c>(sql_db_id(row, "groupid"), sql_db_name(row, "groupname").c_str()));
      return true;
    });
  } catch (const wsql_exception_c& e) {
    _set_last_error("Unable to get a list of filegroups: ", e.get_exception_message());
    _children.clear();
    return false;
  }
  // The groups are filled only after the select has returned and closed its statement, so their
  // queries do not overlap with it on the shared connection.
  for (auto& group : _children)
    if (!group->initiate(_connection)) {
      // The error must be copied before the children are cleared, because the text belongs to the
      // group that is about to be destroyed.
      _set_last_error("", group->get_last_error());
      _children.clear();
      return false;
    }
  return true;
}

// Shared reader for log and filestream files. The caller chooses the target list, the path kind
// and the id column; on failure the target list is emptied and failure becomes the prefix of the
// last error.
bool sql_db_c::_set_container_list(const char* query, sql_db_list_t& list, int32_t path_kind, const char* id_column,
                                   const char* failure) {
  if (!_connection) return false;
  try {
    sql_db_select(_connection, query, nullptr, [&](wsql_record_c& row) {
      list.push_back(std::make_unique<sql_db_container_c>(sql_db_id(row, id_column), sql_db_name(row, "name").c_str(),
                                                          sql_db_path(row, "filename").c_str(), path_kind));
      return true;
    });
  } catch (const wsql_exception_c& e) {
    _set_last_error(failure, e.get_exception_message());
    list.clear();
    return false;
  }
  return true;
}

bool sql_db_c::_set_log_list() {
  ZKTR_ENTRY("sql_db_c::_set_log_list");
  return _set_container_list(sql_db_n::log_files_query, _log_list, path_file, "fileid",
                             "Unable to get a list of log files: ");
}

bool sql_db_c::_set_fs_list() {
  ZKTR_ENTRY("sql_db_c::_set_fs_list");
  // A filestream container is a directory on disk, hence path_dir where log files use path_file.
  return _set_container_list(sql_db_n::fs_files_query, _fs_list, path_dir, "file_id",
                             "Unable to get a list of filestream files: ");
}

bool sql_db_c::retrive_file_list(sql_db_manager_c& manager, std::vector<std::string>& names) {
  ZKTR_ENTRY("sql_db_c::retrive_file_list");
  // Uses its own connection to master, released on return, so it works without initiate having
  // been called. If connecting fails, names is left untouched and the reason is in the manager's
  // last error, not in this object's.
  std::unique_ptr<wsql_connection_c> c(manager.create_connection(nullptr, nullptr, "master", 1));
  if (!c) return false;
  names.clear();
  try {
    const wsql_param_value_c id(_id);
    // The query filters by database id only, so data and log files come back together.
    sql_db_select(c.get(), sql_db_n::file_names_query, &id, [&](wsql_record_c& row) {
      names.push_back(sql_db_path(row, "filename"));
      return true;
    });
  } catch (const wsql_exception_c& e) {
    _set_last_error("Unable to get a list of file in current db: ", e.get_exception_message());
    names.clear();
    return false;
  }
  return true;
}

// -------------------------------------------------------------- manager

sql_db_manager_c::sql_db_manager_c(const char* user, const char* password, const char* instance)
    : sql_db_common_c(0, nullptr, nullptr, path_none) {
  set_user(user);
  set_password(password);
  set_instance(instance);
}

void sql_db_manager_c::set_user(const char* user) {
  _user = utl_stream_c();
  _user << (user ? user : "");
}
void sql_db_manager_c::set_password(const char* password) {
  _password = utl_stream_c();
  _password << (password ? password : "");
}
void sql_db_manager_c::set_instance(const char* instance) {
  _instance = utl_stream_c();
  _instance << (instance ? instance : "");
}

bool sql_db_manager_c::initiate(wsql_connection_c*) {
  clear_children();
  // One missing part is enough to switch to a trusted connection: a user with an empty password is
  // treated like no user at all.
  if (!_user.is_not_empty() || !_password.is_not_empty()) _trusted = true;
  return _set_db_list();
}

// The caller owns the returned connection. On null the reason is in the last error.
wsql_connection_c* sql_db_manager_c::create_connection(const char* user, const char* password, const char* database,
                                                       int32_t attempts) {
  ZKTR_ENTRY("sql_db_manager_c::create_connection");
  auto* c = new wsql_connection_c(user, password, database, "(local)", _instance.c_str(), _trusted, false);
  for (int32_t i = 0; i < attempts; ++i) {
    if (c->initiate()) break;
    ZKTR_PRINT(TR_ERROR, "unable to create connection with database %s: %s\n", database ? database : "",
               c->get_last_error());
    // The pause follows each failed attempt, including the last, so three failures cost 900 ms and
    // a single failed attempt 300 ms before null is returned.
    plat::sleep_for_ms(300);
  }
  if (c->is_connected()) return c;
  // Copied before the delete, since the text comes from the connection object.
  _set_last_error("", c->get_last_error());
  delete c;
  return nullptr;
}

int32_t sql_db_manager_c::_get_version(wsql_connection_c* connection) {
  ZKTR_ENTRY("sql_db_manager_c::_get_version");
  bool row_seen = false;
  std::optional<std::string> text;
  try {
    sql_db_select(connection, sql_db_n::version_query, nullptr, [&](wsql_record_c& row) {
      row_seen = true;
      wsql_field_c* f = row.get_field_by_name("attribute_value");
      if (f && !f->is_null()) text = sql_db_name(row, "attribute_value");
      return false;
    });
  } catch (const wsql_exception_c& e) {
    _set_last_error("Unable to detect version of SQL Server: ", e.get_exception_message());
    return 0;
  }
  if (!row_seen) {
    _set_last_error("Unable to select from Master database.", "");
    return 0;
  }
  if (!text) {
    _set_last_error("Unable to detect version of SQL Server.", "");
    return 0;
  }
  // Only two results exist besides the failure value 0: a text with "7.00" gives 7, anything else
  // counts as 2000. So "8.00.194" and later servers share the value 2000, which the state checks
  // test for.
  return text->find("7.00") != std::string::npos ? 7 : 2000;
}

void sql_db_manager_c::_set_db_state(wsql_connection_c* connection, sql_db_c* database) {
  ZKTR_ENTRY("sql_db_manager_c::_set_db_state");
  if (!database) return;
  std::optional<std::string> state;
  try {
    state = sql_db_read_state(connection, database->get_name());
  } catch (const wsql_exception_c& e) {
    ZKTR_PRINT(TR_ERROR, "%s\n", e.get_exception_message());
    state.reset();
  }
  // An unreadable state does not fail the listing: the database stays in the list with neither
  // mark set, and only the last error and the trace tell of it.
  if (!state || state->empty() || *state == "NULL") {
    message_c m("SF00159");
    m << database->get_name();
    _set_last_error("", m.text());
    ZKTR_PRINT(TR_ERROR, "Unable to check status of database '%s'.\n", database->get_name());
    return;
  }
  // Other states, such as ONLINE, set no mark, and wait_mssql_db_status then returns at once.
  if (strcasecmp(state->c_str(), "RECOVERING") == 0) database->set_recovering(true);
  else if (strcasecmp(state->c_str(), "SUSPECT") == 0) database->set_suspect(true);
}

int16_t sql_db_manager_c::_get_fs_level(wsql_connection_c* connection) {
  ZKTR_ENTRY("sql_db_manager_c::_get_fs_level");
  std::optional<int64_t> level;
  try {
    sql_db_select(connection, sql_db_n::fs_level_query, nullptr, [&](wsql_record_c& row) {
      level = sql_db_number(row, "filestream_access_level");
      return false;
    });
  } catch (const wsql_exception_c& e) {
    _set_last_error("Unable to get file stream level: ", e.get_exception_message());
    return 0;
  }
  if (!level) {
    ZKTR_PRINT(TR_ERROR, "Unable to get file stream level\n");
    return 0;
  }
  if (*level < 0 || *level > 3) {
    // The value is 64 bits wide but printed as int, so anything beyond five digits is shown as -1:
    // 7 prints as 7, 5000000000 as -1.
    ZKTR_PRINT(TR_ERROR, "file stream level(%d) is incorrect.\n", int(*level < -99999 || *level > 99999 ? -1 : *level));
    return 0;
  }
  return int16_t(*level);
}

bool sql_db_manager_c::_set_db_list() {
  ZKTR_ENTRY("sql_db_manager_c::_set_db_list");
  std::unique_ptr<wsql_connection_c> c(create_connection(_user.c_str(), _password.c_str(), "master", 1));
  if (!c) return false;
  _version = _get_version(c.get());
  if (_version == 0) return false;
  // _fs_level goes in as a request and comes out as the level the server reports. At 0 the server
  // is not asked, and a failed query turns it into 0.
  if (_fs_level > 0) _fs_level = _get_fs_level(c.get());
  bool result = true;
  try {
    sql_db_select(c.get(), sql_db_n::databases_query, nullptr, [&](wsql_record_c& row) {
      _children.push_back(std::make_unique<sql_db_c>(sql_db_id(row, "dbid"), sql_db_name(row, "name").c_str()));
      return true;
    });
  } catch (const wsql_exception_c& e) {
    _set_last_error("Unable to get a list of databases: ", e.get_exception_message());
    _children.clear();
    // The steps below still run, over an empty list, and nothing later sets result back to true.
    result = false;
  }
  if (_version == 2000)
    for (auto& d : _children) _set_db_state(c.get(), static_cast<sql_db_c*>(d.get()));
  try {
    sql_db_select(c.get(), sql_db_n::snapshots_query, nullptr, [&](wsql_record_c& row) {
      const int32_t source = sql_db_id(row, "source_database_id");
      if (source == 0) return true;
      const int32_t id = sql_db_id(row, "database_id");
      const std::string name = sql_db_name(row, "name");
      for (auto& d : _children)
        if (d->get_id() == id && name == d->get_name()) static_cast<sql_db_c*>(d.get())->set_source_db_id(source);
      return true;
    });
  } catch (const wsql_exception_c& e) {
    _set_last_error("Unable to get the list of SQL snapshot: ", e.get_exception_message());
    // A failure at this step discards the databases already found as well, so callers get either a
    // complete list or none.
    _children.clear();
    result = false;
  }
  return result;
}

// Returns true when there is nothing to wait for or the awaited state has passed, false when the
// database ends up suspect, stays recovering too long or cannot be checked.
bool sql_db_manager_c::wait_mssql_db_status(sql_db_c* database, utl_stream_c& messages) {
  ZKTR_ENTRY("sql_db_manager_c::wait_mssql_db_status");
  if (!database) return true;
  const bool recovering = database->is_recovering();
  if (!recovering && !database->is_suspect()) return true;
  const char* awaited = recovering ? "RECOVERING" : "SUSPECT";
  const int64_t interval_ms = recovering ? 5000 : 10000;
  // A count of -1 never reaches 0, so a recovering wait is bounded by the deadline alone. A
  // suspect database gets five polls ten seconds apart, about 50 seconds in all.
  int32_t polls_left = recovering ? -1 : 5;
  if (_version != 2000) return true;
  std::unique_ptr<wsql_connection_c> c(create_connection(nullptr, nullptr, "master", 1));
  if (!c) {
    message_c m("SF00156");
    m << _instance.c_str() << _last_error.c_str();
    messages << m.text();
    return false;
  }
  // The Part's RECOVERING wait has no end; a database that never recovers
  // gives up after the start time-out instead of holding the thread.
  const int64_t deadline = plat::clock().mono_ms() + int64_t(cfg_get_uint("StartDBTimeout", 15)) * 60'000;
  std::string last;
  try {
    for (;;) {
      plat::sleep_for_ms(interval_ms);
      const std::optional<std::string> state = sql_db_read_state(c.get(), database->get_name());
      // No row or a NULL state ends the wait as failed, with nothing added to messages.
      if (!state) return false;
      last = *state;
      const bool same = strcasecmp(last.c_str(), awaited) == 0;
      if (polls_left > 0) --polls_left;
      ZKTR_PRINT(TR_DEBUG, "Attempt to wait for %s state; query: %s\n", awaited, sql_db_n::state_query);
      // Tested before the deadline, so a database that leaves RECOVERING on the last poll still
      // counts as changed.
      if (!same || polls_left == 0) break;
      // The deadline is looked at once per poll, so the wait can overrun it by one interval plus
      // the time of the query.
      if (recovering && plat::clock().mono_ms() >= deadline) {
        ZKTR_PRINT(TR_ERROR, "Database %s is still RECOVERING after the start time-out\n", database->get_name());
        messages << "Database " << database->get_name() << " is still recovering";
        return false;
      }
    }
  } catch (const wsql_exception_c& e) {
    ZKTR_PRINT(TR_ERROR, "Unable to check status of database '%s': %s\n", database->get_name(),
               e.get_exception_message());
    messages << e.get_exception_message();
    return false;
  }
  // Needed for the recovering case too: a change from RECOVERING to SUSPECT ends the loop as a
  // changed state but is still a failure, while RECOVERING to ONLINE gives true.
  if (strcasecmp(last.c_str(), "SUSPECT") == 0) return false;
  return strcasecmp(last.c_str(), awaited) != 0;
}
