// What one Oracle database holds, read over the OCI client
// (application_db/woci_wrapper.h) by fixed queries of its dynamic views:
// the instance name, block size, tablespaces with their data (and temporary)
// files, log and control files, the archiving mode with its destinations and
// the flashback area. Values from outside (tablespace names and numbers) are
// bound, never part of a text. Every object keeps the text of its last
// failure; one thread uses the objects at a time.
//
//   ora_db_manager_c m;
//   woci_connection_c* c = m.create_connection(user, password, "orcl", 1, true);
//   ora_db_c db(0, "orcl");
//   if (c && db.initiate(c)) write(db);   // db owns c now
//   db.close_connection();
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utl/stream.h"

class ora_db_common_c;
class woci_connection_c;
using ora_db_list_t = std::vector<std::unique_ptr<ora_db_common_c>>;

class ora_db_common_c {
 public:
  enum : int32_t { path_dir = 2, path_file = 3, path_none = 7 };

  ora_db_common_c(int32_t id, const char* name, const char* path, int32_t path_kind);
  virtual ~ora_db_common_c();
  ora_db_common_c(const ora_db_common_c&) = delete;
  ora_db_common_c& operator=(const ora_db_common_c&) = delete;

  virtual bool initiate(woci_connection_c*) { return true; }
  virtual void clear_all() { _children.clear(); }
  virtual woci_connection_c* create_connection(const char*, const char*, const char*, int32_t, bool) {
    return nullptr;
  }
  virtual ora_db_list_t* get_db_list() { return nullptr; }
  virtual void close_connection() {}
  virtual woci_connection_c* get_connection() { return nullptr; }
  virtual size_t get_tbs_count() { return 0; }
  virtual size_t get_log_count() { return 0; }
  virtual size_t get_ctl_count() { return 0; }
  virtual size_t get_arch_count() { return 0; }
  virtual bool is_archivelog() { return false; }
  virtual bool is_flashback_on() { return false; }
  virtual bool is_temporary() { return false; }
  virtual const char* get_instance_name() { return nullptr; }
  virtual const char* get_alert_file() { return nullptr; }
  virtual int32_t get_db_block_size() { return 0; }
  virtual ora_db_list_t* get_tbs_list() { return nullptr; }
  virtual ora_db_list_t* get_log_list() { return nullptr; }
  virtual ora_db_list_t* get_ctl_list() { return nullptr; }
  virtual ora_db_list_t* get_arch_list() { return nullptr; }
  virtual std::unique_ptr<ora_db_list_t> get_all_data_files() { return nullptr; }
  virtual ora_db_list_t* get_file_list() { return nullptr; }
  virtual uint32_t get_block_size() { return 0; }

  int32_t get_id() const { return _id; }
  const char* get_name() const { return _name.c_str(); }
  const char* get_path() const { return _path.c_str(); }
  int32_t get_path_kind() const { return _path_kind; }
  const char* get_last_error() const { return _last_error.c_str(); }
  ora_db_list_t& children() { return _children; }

 protected:
  int32_t _id;
  std::string _name;
  std::string _path;
  int32_t _path_kind;
  ora_db_list_t _children;
  std::string _last_error;
};

// A data, temporary, log or control file, an archive destination or the
// flashback area.
class ora_db_container_c : public ora_db_common_c {
 public:
  ora_db_container_c(int32_t id, const char* path, int32_t path_kind, bool temp_file = false);
  ~ora_db_container_c() override;
  bool is_temporary() override { return _temp_file; }

 private:
  bool _temp_file;
};

class ora_db_tablespace_c : public ora_db_common_c {
 public:
  ora_db_tablespace_c(int32_t id, const char* name);
  ~ora_db_tablespace_c() override;
  // Its attributes and files (the connection stays the database's).
  bool initiate(woci_connection_c* connection) override;
  bool is_temporary() override { return _temporary; }
  ora_db_list_t* get_file_list() override { return &_children; }
  uint32_t get_block_size() override { return _block_size; }

 private:
  bool _set_attributes(woci_connection_c* c);
  bool _set_file_list(woci_connection_c* c, bool temporary);

  bool _temporary = false;
  uint32_t _block_size = 0;
};

class ora_db_c : public ora_db_common_c {
 public:
  ora_db_c(int32_t id, const char* name);
  ~ora_db_c() override;
  // Takes the connection (owned from now on) and reads the database; every
  // step runs, false when any failed (the last failing step's text stays).
  bool initiate(woci_connection_c* connection) override;
  void clear_all() override;
  void close_connection() override;
  woci_connection_c* get_connection() override { return _connection.get(); }
  size_t get_tbs_count() override { return _children.size(); }
  size_t get_log_count() override { return _log_files.size(); }
  size_t get_ctl_count() override { return _control_files.size(); }
  size_t get_arch_count() override { return _archive_dests.size(); }
  bool is_archivelog() override { return _archivelog; }
  bool is_flashback_on() override { return _flashback_on; }
  const char* get_instance_name() override { return _instance_name.c_str(); }
  const char* get_alert_file() override { return _alert_file.c_str(); }
  int32_t get_db_block_size() override { return _db_block_size; }
  ora_db_list_t* get_tbs_list() override { return &_children; }
  ora_db_list_t* get_log_list() override { return &_log_files; }
  ora_db_list_t* get_ctl_list() override { return &_control_files; }
  ora_db_list_t* get_arch_list() override { return &_archive_dests; }
  std::unique_ptr<ora_db_list_t> get_all_data_files() override;
  ora_db_container_c* get_flashback() { return _flashback.get(); }

 private:
  bool _set_instance();
  bool _set_db_block_size();
  bool _set_tbs_list();
  bool _set_log_list();
  bool _set_ctl_list();
  bool _set_arch_flag();
  bool _set_arch_list();
  bool _set_flashback_flag();
  bool _set_flashback_folder();
  // The step failed on an OCI exception: last_error = prefix + message.
  void _failed(const char* prefix, const char* trace, const char* message);

  std::string _instance_name;
  std::string _alert_file;
  std::unique_ptr<woci_connection_c> _connection;
  ora_db_list_t _log_files;
  ora_db_list_t _control_files;
  ora_db_list_t _archive_dests;
  std::unique_ptr<ora_db_container_c> _flashback;
  bool _archivelog = false;
  bool _flashback_on = false;
  int32_t _db_block_size = 0;
};

class ora_db_manager_c : public ora_db_common_c {
 public:
  ora_db_manager_c();
  ~ora_db_manager_c() override;
  // Appends a database of that name.
  bool initiate_name(const char* database_name);
  // A logged-on connection (tries times, 300 ms apart), or null with
  // last_error set; the caller owns it.
  woci_connection_c* create_connection(const char* user, const char* password, const char* connect_name,
                                       int32_t tries, bool simple) override;
  ora_db_list_t* get_db_list() override { return &_children; }
};

namespace ora_db_n {

// The statement texts, as sent.
// The Oracle text of a client failure ("ORA-01017: ..."), as the
// discovery's messages carry it: the client's "Error - " head and its line
// end left out.
std::string oci_text(const char* client_text);
class oci_failure_c {
 public:
  explicit oci_failure_c(const char* client_text) : _text(oci_text(client_text)) {}
  const char* get_exc_message() const { return _text.c_str(); }

 private:
  std::string _text;
};

extern const char* const instance_query;
extern const char* const block_size_query;
extern const char* const tablespaces_query;
extern const char* const log_files_query;
extern const char* const control_files_query;
extern const char* const log_mode_query;
extern const char* const archive_dests_query;
extern const char* const flashback_on_query;
extern const char* const recovery_dest_query;
extern const char* const tbs_attributes_query;
extern const char* const data_files_query;
extern const char* const temp_files_query;
extern const char* const all_data_files_query;
extern const char* const spfile_query;
extern const char* const compatible_query;

// The pause between two logon tries, in milliseconds.
inline constexpr uint32_t logon_pause_ms = 300;

}  // namespace ora_db_n
