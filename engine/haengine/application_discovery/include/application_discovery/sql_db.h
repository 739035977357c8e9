// What one SQL Server instance holds, read over the ODBC client
// (application_db/wsql_wrapper.h) by fixed catalogue queries: the manager
// lists the instance's databases with their states; a database its
// filegroups with their data files, its log files and FILESTREAM
// containers, or a snapshot's sparse files. Every object keeps the text of
// its last failure; texts read are cut to 260 characters, paths to the path
// limit. One thread uses the objects at a time.
//
//   sql_db_manager_c m(user, password, "HOST\\SALES");
//   if (!m.initiate(nullptr)) return report(m.get_last_error());
//   for (auto& d : *m.get_db_list()) {
//     auto* db = static_cast<sql_db_c*>(d.get());
//     wsql_connection_c* c = m.create_connection(user, password, db->get_name(), 1);
//     db->initiate(c);
//     db->close_connection();
//   }
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utl/stream.h"

class sql_db_common_c;
class wsql_connection_c;
using sql_db_list_t = std::vector<std::unique_ptr<sql_db_common_c>>;

class sql_db_common_c {
 public:
  // Path kinds: a file, a directory (FILESTREAM container), no path.
  enum : int32_t { path_dir = 2, path_file = 3, path_none = 7 };

  sql_db_common_c(int32_t id, const char* name, const char* path, int32_t path_kind);
  virtual ~sql_db_common_c();
  sql_db_common_c(const sql_db_common_c&) = delete;
  sql_db_common_c& operator=(const sql_db_common_c&) = delete;

  virtual bool initiate(wsql_connection_c* connection) = 0;
  virtual void clear_children() { _children.clear(); }
  virtual wsql_connection_c* create_connection(const char* user, const char* password, const char* database,
                                               int32_t attempts);
  virtual sql_db_list_t* get_db_list() { return nullptr; }
  virtual const char* get_user() { return nullptr; }
  virtual const char* get_password() { return nullptr; }
  virtual bool is_trusted() { return false; }
  virtual void set_user(const char*) {}
  virtual void set_password(const char*) {}
  virtual void set_instance(const char*) {}
  virtual size_t get_tbs_count() { return 0; }
  virtual wsql_connection_c* get_connection() { return nullptr; }
  virtual sql_db_list_t* get_tbs_list() { return nullptr; }
  virtual sql_db_list_t* get_log_list() { return nullptr; }
  virtual void close_connection() {}
  virtual sql_db_list_t* get_file_list() { return nullptr; }

  int32_t get_id() const { return _id; }
  const char* get_name() const { return _name.c_str(); }
  const char* get_path() const { return _path.c_str(); }
  int32_t get_path_kind() const { return _path_kind; }
  const char* get_last_error() const { return _last_error.c_str(); }
  sql_db_list_t& children() { return _children; }

 protected:
  void _set_last_error(const char* prefix, const char* text);

  int32_t _id;
  utl_stream_c _name;
  utl_stream_c _path;
  int32_t _path_kind;
  sql_db_list_t _children;
  utl_stream_c _last_error;
};

// A file: data, log or FILESTREAM container.
class sql_db_container_c : public sql_db_common_c {
 public:
  sql_db_container_c(int32_t id, const char* name, const char* path, int32_t path_kind)
      : sql_db_common_c(id, name, path, path_kind) {}
  bool initiate(wsql_connection_c*) override { return true; }
};

// A filegroup with its data files, or one sparse file of a snapshot.
class sql_db_tablespace_c : public sql_db_common_c {
 public:
  sql_db_tablespace_c(int32_t id, const char* name) : sql_db_common_c(id, name, nullptr, path_none) {}
  // Deletes the data files and reads them again.
  bool initiate(wsql_connection_c* connection) override;
  sql_db_list_t* get_file_list() override { return &_children; }
  bool _set_file_list(wsql_connection_c* connection);
};

class sql_db_manager_c;

class sql_db_c : public sql_db_common_c {
 public:
  sql_db_c() : sql_db_c(0, nullptr) {}
  sql_db_c(int32_t id, const char* name) : sql_db_common_c(id, name, nullptr, path_none) {}
  ~sql_db_c() override;

  // Holds the connection (not owned) and reads the filegroups and logs (and
  // the FILESTREAM containers when fs_level is above 0), or a snapshot's
  // sparse files.
  bool initiate(wsql_connection_c* connection) override;
  void clear_children() override;
  size_t get_tbs_count() override { return _children.size(); }
  wsql_connection_c* get_connection() override { return _connection; }
  sql_db_list_t* get_tbs_list() override { return &_children; }
  sql_db_list_t* get_log_list() override { return &_log_list; }
  // Deletes the held connection.
  void close_connection() override;

  sql_db_list_t& get_fs_list() { return _fs_list; }
  bool is_suspect() const { return _is_suspect; }
  bool is_recovering() const { return _is_recovering; }
  void set_suspect(bool on) { _is_suspect = on; }
  void set_recovering(bool on) { _is_recovering = on; }
  void set_source_db_id(int32_t id) { _source_db_id = id; }
  int32_t get_source_db_id() const { return _source_db_id; }
  bool is_snapshot() const { return _source_db_id != 0; }
  void set_fs_level(int16_t level) { _fs_level = level; }
  int16_t get_fs_level() const { return _fs_level; }

  bool _set_snapshot_list();
  bool _set_tbs_list();
  bool _set_log_list();
  bool _set_fs_list();
  // The physical file names of the database, read on a trusted connection
  // of the manager's; false (names as they were) without one.
  bool retrive_file_list(sql_db_manager_c& manager, std::vector<std::string>& names);

 private:
  bool _set_container_list(const char* query, sql_db_list_t& list, int32_t path_kind, const char* id_column,
                           const char* failure);

  wsql_connection_c* _connection = nullptr;
  sql_db_list_t _log_list;
  sql_db_list_t _fs_list;
  bool _is_suspect = false;
  bool _is_recovering = false;
  int32_t _source_db_id = 0;
  int16_t _fs_level = 0;
};

class sql_db_manager_c : public sql_db_common_c {
 public:
  // instance: the host name for the default instance, else "HOST\NAME".
  sql_db_manager_c(const char* user, const char* password, const char* instance);

  // Deletes the database list; trusted when user or password is empty;
  // _set_db_list. The argument is not used.
  bool initiate(wsql_connection_c* connection) override;
  // A connection to database as the manager's instance, or null with
  // last_error set; the caller owns it.
  wsql_connection_c* create_connection(const char* user, const char* password, const char* database,
                                       int32_t attempts) override;
  sql_db_list_t* get_db_list() override { return &_children; }
  const char* get_user() override { return _user.c_str(); }
  const char* get_password() override { return _password.c_str(); }
  bool is_trusted() override { return _trusted; }
  void set_user(const char* user) override;
  void set_password(const char* password) override;
  void set_instance(const char* instance) override;

  const char* get_instance() const { return _instance.c_str(); }
  void set_trusted(bool on) { _trusted = on; }
  // 0 unknown, 7 or 2000; known after _set_db_list.
  int32_t get_version() const { return _version; }
  void set_fs_level(int16_t level) { _fs_level = level; }
  int16_t get_fs_level() const { return _fs_level; }

  bool _set_db_list();
  int32_t _get_version(wsql_connection_c* connection);
  void _set_db_state(wsql_connection_c* connection, sql_db_c* database);
  int16_t _get_fs_level(wsql_connection_c* connection);
  // Until a recovering or suspect database leaves that state: true when it
  // did (and is not SUSPECT), false with a message appended otherwise. The
  // RECOVERING wait ends after "StartDBTimeout" minutes.
  bool wait_mssql_db_status(sql_db_c* database, utl_stream_c& messages);

 private:
  utl_stream_c _user;
  utl_stream_c _password;
  utl_stream_c _instance;
  bool _trusted = false;
  int32_t _version = 0;
  int16_t _fs_level = 0;
};

namespace sql_db_n {

// The catalogue queries, as sent.
extern const char* const version_query;
extern const char* const databases_query;
extern const char* const snapshots_query;
extern const char* const state_query;
extern const char* const fs_level_query;
extern const char* const snapshot_files_query;
extern const char* const filegroups_query;
extern const char* const data_files_query;
extern const char* const log_files_query;
extern const char* const fs_files_query;
extern const char* const file_names_query;

// Longest name and path texts kept, in characters and bytes.
inline constexpr size_t max_name_chars = 260;

}  // namespace sql_db_n
