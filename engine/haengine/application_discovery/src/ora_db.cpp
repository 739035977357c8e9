#include "application_discovery/ora_db.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "application_db/woci_wrapper.h"
#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/file_prop_access.h"
#include "utl/message.h"
#include "utl/path.h"

namespace ora_db_n {

const char* const instance_query = "select instance_name, version from v$instance";
const char* const block_size_query = "select value from v$parameter where name = 'db_block_size'";
const char* const tablespaces_query = "select TS#, NAME from v$tablespace";
const char* const log_files_query = "select GROUP#, MEMBER from v$logfile";
const char* const control_files_query = "select value from v$parameter where name = 'control_files'";
const char* const log_mode_query = "select log_mode from v$database";
const char* const archive_dests_query =
    "select dest_id, destination from v$archive_dest where destination is not null and target='PRIMARY'";
const char* const flashback_on_query = "select flashback_on from v$database";
const char* const recovery_dest_query = "select value from v$parameter where name = 'db_recovery_file_dest'";
// The tablespace's name and number are bound.
const char* const tbs_attributes_query = "select block_size,contents from dba_tablespaces where TABLESPACE_NAME=:name";
const char* const data_files_query = "select FILE#, NAME from v$datafile where TS#=:id";
const char* const temp_files_query = "select FILE#, NAME from v$tempfile where TS#=:id";
const char* const all_data_files_query = "select id, name from v$datafile";
const char* const spfile_query = "select value from V$SYSTEM_PARAMETER where name = 'spfile'";
const char* const compatible_query = "select value from v$parameter where name ='compatible'";

std::string oci_text(const char* client_text) {
  std::string t = client_text ? client_text : "";
  if (t.rfind("Error - ", 0) == 0) t.erase(0, 8);
  if (t.size() >= 2 && t.compare(t.size() - 2, 2, "\n.") == 0) t.resize(t.size() - 2);
  else if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

}  // namespace ora_db_n

namespace {

// Numbers the databases for the trace lines only.
std::atomic<int32_t> ora_db_counter{0};

// One query on its own statement, closed on every path; every record
// handed to on_row until it answers false. OCI exceptions pass through.
template <class OnRow>
void ora_db_select(woci_connection_c* c, const char* text, const woci_param_value_c* param, OnRow on_row) {
  struct closer_s {
    woci_connection_c* c;
    woci_stmt_c* s = nullptr;
    ~closer_s() {
      if (s) c->close_statment(s);
    }
  } closer{c};
  closer.s = c->create_statment(0);
  closer.s->set_sql_string(text, true);
  if (param) {
    closer.s->set_params_type({param->text() ? int32_t(woci_n::param_text) : int32_t(woci_n::param_int)});
    closer.s->set_params_values({*param});
  }
  closer.s->execute();
  while (woci_record_c* row = closer.s->fetch())
    if (!on_row(*row)) break;
}

// A text column: none for a missing field or NULL.
bool ora_db_text(woci_record_c& row, const char* column, std::string& out) {
  woci_field_c* f = row.get_field_by_name(column);
  if (!f || f->is_null()) return false;
  out = f->get_field_string_value();
  return true;
}

// A number column; a text one by its leading decimal digits (cut to 32
// bits). 0 for a missing field or NULL.
uint32_t ora_db_number(woci_record_c& row, const char* column) {
  woci_field_c* f = row.get_field_by_name(column);
  uint32_t v = 0;
  if (!f || f->is_null()) return 0;
  if (f->get_field_woci_type() != woci_n::kind_text) return v << *f;
  const char* t = f->get_field_string_value();
  while (*t == ' ') ++t;
  uint64_t n = 0;
  for (; std::isdigit(static_cast<unsigned char>(*t)); ++t) n = (n * 10 + uint64_t(*t - '0')) & 0xFFFFFFFFull;
  return uint32_t(n);
}

std::string ora_db_dir(const std::string& text) {
  char buf[path_n::max_path];
  path_n::standard_dir_path(text.c_str(), buf, sizeof buf, true);
  return buf;
}

std::string ora_db_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---------------------------------------------------------------- common

ora_db_common_c::ora_db_common_c(int32_t id, const char* name, const char* path, int32_t path_kind)
    : _id(id), _name(name ? name : ""), _path(path ? path : ""), _path_kind(path_kind) {}

ora_db_common_c::~ora_db_common_c() = default;

ora_db_container_c::ora_db_container_c(int32_t id, const char* path, int32_t path_kind, bool temp_file)
    : ora_db_common_c(id, nullptr, path, path_kind), _temp_file(temp_file) {
  ZKTR_ENTRY("ora_db_container_c::ora_db_container_c");
  ZKTR_PRINT(TR_USER1, "ora_db_container_c instance creating {Params: id[%d]; path[%s]}\n", int(id), _path.c_str());
}

ora_db_container_c::~ora_db_container_c() {
  ZKTR_ENTRY("ora_db_container_c::~ora_db_container_c");
  ZKTR_PRINT(TR_USER1, "ora_db_container_c Instance destroyed\n\n");
}

// ---------------------------------------------------------------- tablespace

ora_db_tablespace_c::ora_db_tablespace_c(int32_t id, const char* name) : ora_db_common_c(id, name, nullptr, path_none) {
  ZKTR_ENTRY("ora_db_tablespace_c::ora_db_tablespace_c");
  ZKTR_PRINT(TR_USER1, "ora_db_tablespace_c instance creating {Params: id[%d]; name[%s]}\n", int(id), _name.c_str());
}

ora_db_tablespace_c::~ora_db_tablespace_c() {
  ZKTR_ENTRY("ora_db_tablespace_c::~ora_db_tablespace_c");
  ZKTR_PRINT(TR_USER1, "ora_db_tablespace_c Instance destroyed\n\n");
}

bool ora_db_tablespace_c::_set_attributes(woci_connection_c* c) {
  ZKTR_ENTRY("ora_db_tablespace_c::_set_attributes");
  try {
    const woci_param_value_c name(_name.c_str());
    ora_db_select(c, ora_db_n::tbs_attributes_query, &name, [&](woci_record_c& row) {
      _block_size = ora_db_number(row, "BLOCK_SIZE");
      std::string contents;
      _temporary = ora_db_text(row, "CONTENTS", contents) && contents == "TEMPORARY";
      return false;
    });
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    _last_error = std::string("Unable to set tablespace attributes: ") + e->get_exc_message();
    ZKTR_PRINT(TR_ERROR, "Unable to set tablespace attributes: %s\n", e->get_exc_message());
    return false;
  }
  return true;
}

bool ora_db_tablespace_c::_set_file_list(woci_connection_c* c, bool temporary) {
  ZKTR_ENTRY("ora_db_tablespace_c::_set_file_list");
  try {
    const woci_param_value_c id(_id);
    ora_db_select(c, temporary ? ora_db_n::temp_files_query : ora_db_n::data_files_query, &id,
                  [&](woci_record_c& row) {
                    std::string path;
                    ora_db_text(row, "NAME", path);
                    _children.push_back(std::make_unique<ora_db_container_c>(
                        int32_t(ora_db_number(row, "FILE#")), path.c_str(), path_file, temporary));
                    return true;
                  });
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    const char* what = temporary ? "Unable to get a list of tempfiles: " : "Unable to get a list of data files: ";
    _last_error = std::string(what) + e->get_exc_message();
    ZKTR_PRINT(TR_ERROR, "%s%s\n", what, e->get_exc_message());
    _children.clear();
    return false;
  }
  return true;
}

bool ora_db_tablespace_c::initiate(woci_connection_c* connection) {
  ZKTR_ENTRY("ora_db_tablespace_c::initiate");
  _children.clear();
  if (!connection) return false;
  if (!_set_attributes(connection)) return false;
  if (!_set_file_list(connection, false)) return false;
  if (_temporary && !_set_file_list(connection, true)) return false;
  return true;
}

// ---------------------------------------------------------------- database

ora_db_c::ora_db_c(int32_t id, const char* name) : ora_db_common_c(id, name, nullptr, path_none) {
  ZKTR_ENTRY("ora_db_c::ora_db_c");
  ZKTR_PRINT(TR_USER1, "ora_db_c instance creating {Params: id[%d]; name[%s]}\n", int(id), _name.c_str());
}

ora_db_c::~ora_db_c() {
  ZKTR_ENTRY("ora_db_c::~ora_db_c");
  clear_all();
  close_connection();
  ZKTR_PRINT(TR_USER1, "ora_db_c Instance destroyed\n\n");
}

void ora_db_c::clear_all() {
  _children.clear();
  _log_files.clear();
  _control_files.clear();
  _archive_dests.clear();
  _flashback.reset();
}

void ora_db_c::close_connection() { _connection.reset(); }

void ora_db_c::_failed(const char* prefix, const char* trace, const char* message) {
  ZKTR_ENTRY("ora_db_c::_failed");
  _last_error = std::string(prefix) + message;
  ZKTR_PRINT(TR_ERROR, trace, message);
}

bool ora_db_c::_set_instance() {
  try {
    ora_db_select(_connection.get(), ora_db_n::instance_query, nullptr, [&](woci_record_c& row) {
      std::string name;
      if (ora_db_text(row, "INSTANCE_NAME", name)) _instance_name = name;
      return false;
    });
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    _failed("Unable to get instance name: ", "Unable to get instance name: %s\n", e->get_exc_message());
    return false;
  }
  return true;
}

bool ora_db_c::_set_db_block_size() {
  try {
    ora_db_select(_connection.get(), ora_db_n::block_size_query, nullptr, [&](woci_record_c& row) {
      _db_block_size = int32_t(ora_db_number(row, "VALUE"));
      return false;
    });
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    _failed("Unable to get database block size: ", "Unable to get database block size: %s\n", e->get_exc_message());
    return false;
  }
  return true;
}

bool ora_db_c::_set_tbs_list() {
  ZKTR_ENTRY("ora_db_c::_set_tbs_list");
  try {
    bool ok = true;
    ora_db_select(_connection.get(), ora_db_n::tablespaces_query, nullptr, [&](woci_record_c& row) {
      std::string name;
      ora_db_text(row, "NAME", name);
      auto tbs = std::make_unique<ora_db_tablespace_c>(int32_t(ora_db_number(row, "TS#")), name.c_str());
      ora_db_tablespace_c* t = tbs.get();
      _children.push_back(std::move(tbs));
      if (!t->initiate(_connection.get())) {
        _last_error = t->get_last_error();
        ok = false;
        return false;
      }
      return true;
    });
    if (!ok) {
      _children.clear();
      return false;
    }
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    message_c m("SF00177");
    m << e->get_exc_message();
    _last_error = m.text();
    ZKTR_PRINT(TR_ERROR, "Unable to get a list of tablespaces %s\n", e->get_exc_message());
    _children.clear();
    return false;
  }
  return true;
}

bool ora_db_c::_set_log_list() {
  try {
    ora_db_select(_connection.get(), ora_db_n::log_files_query, nullptr, [&](woci_record_c& row) {
      std::string member;
      ora_db_text(row, "MEMBER", member);
      _log_files.push_back(
          std::make_unique<ora_db_container_c>(int32_t(ora_db_number(row, "GROUP#")), member.c_str(), path_file));
      return true;
    });
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    _failed("Unable to get a list of log files: ", "Unable to get a list of log files %s\n", e->get_exc_message());
    _log_files.clear();
    return false;
  }
  return true;
}

bool ora_db_c::_set_ctl_list() {
  ZKTR_ENTRY("ora_db_c::_set_ctl_list");
  try {
    ora_db_select(_connection.get(), ora_db_n::control_files_query, nullptr, [&](woci_record_c& row) {
      std::string value;
      ora_db_text(row, "VALUE", value);
      int32_t id = 0;
      size_t at = 0;
      while (at < value.size()) {
        const size_t end = value.find_first_of(", ", at);
        const std::string token = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!token.empty())
          _control_files.push_back(std::make_unique<ora_db_container_c>(id++, token.c_str(), path_file));
        if (end == std::string::npos) break;
        at = end + 1;
      }
      return false;
    });
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    _last_error = std::string("Unable to get a list of control files ") + e->get_exc_message();
    ZKTR_PRINT(TR_ERROR, "Unable to get a list of control files %s\n", e->get_exc_message());
    _control_files.clear();
    return false;
  }
  return true;
}

bool ora_db_c::_set_arch_flag() {
  _archivelog = false;
  try {
    ora_db_select(_connection.get(), ora_db_n::log_mode_query, nullptr, [&](woci_record_c& row) {
      std::string mode;
      _archivelog = ora_db_text(row, "LOG_MODE", mode) && mode == "ARCHIVELOG";
      return false;
    });
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    _failed("Unable to get archiving mode: ", "Unable to get archiving mode %s\n", e->get_exc_message());
    _archivelog = false;
    return false;
  }
  return true;
}

bool ora_db_c::_set_arch_list() {
  try {
    ora_db_select(_connection.get(), ora_db_n::archive_dests_query, nullptr, [&](woci_record_c& row) {
      std::string dest;
      if (ora_db_text(row, "DESTINATION", dest) && !dest.empty() && file_manipulation_n::if_exists(dest.c_str()))
        _archive_dests.push_back(
            std::make_unique<ora_db_container_c>(int32_t(ora_db_number(row, "DEST_ID")), dest.c_str(), path_dir));
      return true;
    });
    if (!_archive_dests.empty()) return true;
    ora_db_select(_connection.get(), ora_db_n::recovery_dest_query, nullptr, [&](woci_record_c& row) {
      std::string value;
      if (!ora_db_text(row, "VALUE", value)) return false;
      const std::string dir = ora_db_dir(value) + "/" + ora_db_upper(_instance_name) + "/ARCHIVELOG";
      if (file_manipulation_n::if_exists(dir.c_str()))
        _archive_dests.push_back(std::make_unique<ora_db_container_c>(1, dir.c_str(), path_dir));
      return false;
    });
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    _failed("Unable to get a list of archive directories: ", "Unable to get a list of archive directories %s\n",
            e->get_exc_message());
    _archive_dests.clear();
    return false;
  }
  return true;
}

bool ora_db_c::_set_flashback_flag() {
  _flashback_on = false;
  try {
    ora_db_select(_connection.get(), ora_db_n::flashback_on_query, nullptr, [&](woci_record_c& row) {
      std::string on;
      _flashback_on = ora_db_text(row, "FLASHBACK_ON", on) && on == "YES";
      return false;
    });
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    _failed("Unable to get flashback mode: ", "Unable to get flashback mode %s\n", e->get_exc_message());
    _flashback_on = false;
    return false;
  }
  return true;
}

bool ora_db_c::_set_flashback_folder() {
  try {
    ora_db_select(_connection.get(), ora_db_n::recovery_dest_query, nullptr, [&](woci_record_c& row) {
      std::string value;
      if (!ora_db_text(row, "VALUE", value)) return false;
      const std::string dir = ora_db_dir(value) + "/" + ora_db_upper(_instance_name) + "/FLASHBACK";
      if (file_manipulation_n::if_exists(dir.c_str()))
        _flashback = std::make_unique<ora_db_container_c>(0, dir.c_str(), path_dir);
      return false;
    });
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    _failed("Unable to get flashback directory: ", "Unable to get flashback directory %s\n", e->get_exc_message());
    return false;
  }
  return true;
}

bool ora_db_c::initiate(woci_connection_c* connection) {
  ZKTR_ENTRY("ora_db_c::initiate");
  _children.clear();
  _log_files.clear();
  _control_files.clear();
  _flashback.reset();
  _connection.reset(connection);
  if (!_connection) {
    _last_error = message_c("SF00176").text();
    ZKTR_PRINT(TR_ERROR, "Cannot initiate database %s because database connection does not exist\n", _name.c_str());
    return false;
  }
  bool ok = _set_instance();
  ok = _set_db_block_size() && ok;
  ok = _set_tbs_list() && ok;
  ok = _set_log_list() && ok;
  ok = _set_ctl_list() && ok;
  ok = _set_arch_flag() && ok;
  if (_archivelog) ok = _set_arch_list() && ok;
  ok = _set_flashback_flag() && ok;
  if (_flashback_on) ok = _set_flashback_folder() && ok;
  return ok;
}

std::unique_ptr<ora_db_list_t> ora_db_c::get_all_data_files() {
  ZKTR_ENTRY("ora_db_c::get_all_data_files");
  if (!_connection) return nullptr;
  auto list = std::make_unique<ora_db_list_t>();
  try {
    ora_db_select(_connection.get(), ora_db_n::all_data_files_query, nullptr, [&](woci_record_c& row) {
      std::string path;
      ora_db_text(row, "NAME", path);
      list->push_back(std::make_unique<ora_db_container_c>(int32_t(ora_db_number(row, "ID")), path.c_str(), path_file));
      return true;
    });
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    message_c m("SF00175");
    m << e->get_exc_message();
    _last_error = m.text();
    ZKTR_PRINT(TR_ERROR, "Unable to get a list of data files %s\n", e->get_exc_message());
    return nullptr;
  }
  return list;
}

// ---------------------------------------------------------------- manager

ora_db_manager_c::ora_db_manager_c() : ora_db_common_c(0, nullptr, nullptr, path_none) {
  ZKTR_ENTRY("ora_db_manager_c::ora_db_manager_c");
  ZKTR_PRINT(TR_USER1, "ora_db_manager_c instance creating\n");
}

ora_db_manager_c::~ora_db_manager_c() {
  ZKTR_ENTRY("ora_db_manager_c::~ora_db_manager_c");
  ZKTR_PRINT(TR_USER1, "ora_db_manager_c Instance destroyed\n\n");
}

bool ora_db_manager_c::initiate_name(const char* database_name) {
  _children.push_back(std::make_unique<ora_db_c>(ora_db_counter++, database_name));
  return true;
}

woci_connection_c* ora_db_manager_c::create_connection(const char* user, const char* password,
                                                        const char* connect_name, int32_t tries, bool simple) {
  ZKTR_ENTRY("ora_db_manager_c::create_connection");
  auto c = std::make_unique<woci_connection_c>(user, password, connect_name);
  try {
    for (int32_t i = 0; i < tries; ++i) {
      if (simple ? c->initiate() : c->initiate2()) break;
      plat::sleep_for_ms(ora_db_n::logon_pause_ms);
    }
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    _last_error = ora_db_n::oci_text(c->get_error_text());
    if (_last_error.empty()) _last_error = e->get_exc_message();
    ZKTR_PRINT(TR_ERROR, "%s\n", _last_error.c_str());
    return nullptr;
  }
  if (c->is_connected()) return c.release();
  _last_error = ora_db_n::oci_text(c->get_error_text());
  return nullptr;
}
