// The Oracle discovery runs and the "dbobj" tree they write.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "application_db/woci_wrapper.h"
#include "application_discovery/discovery_tree.h"
#include "application_discovery/oracle_discovery.h"
#include "network_services/net_info.h"
#include "platform/accounts.h"
#include "tlog/zktr.h"
#include "utl/file_prop_access.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/xml_tree.h"

namespace {

// The two run locks: single-database runs, and the per-instance steps of
// multi-instance runs. They do not exclude each other.
std::mutex& ora_single_run_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::mutex& ora_instance_run_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

bool ora_exists(const std::string& path) { return !path.empty() && file_manipulation_n::if_exists(path.c_str()); }

xml_item_c* ora_root_node() {
  auto* root = new xml_item_c("dbobj");
  root->set_attribute("name", "Oracle");
  root->set_attribute("type", "db_root");
  disc_tree_n::set_checked(root, true);
  disc_tree_n::set_change_state(root, true);
  disc_tree_n::set_visible(root, true);
  root->set_attribute("bs", "-1");
  return root;
}

xml_item_c* ora_instance_node(xml_item_c* root, const char* name) {
  xml_item_c* node = Oracle_discovery_c::create_xml_node(nullptr, disc_tree_n::kind_dbinstance, name);
  disc_tree_n::set_checked(node, true);
  disc_tree_n::set_change_state(node, true);
  disc_tree_n::set_visible(node, true);
  xml_tree_attach(node, root);
  return node;
}

std::string ora_render(xml_item_c* root) {
  xml_tree_c view(root, false);
  utl_stream_c s;
  view.save_to_stream(s, false);
  return s.c_str() ? s.c_str() : "";
}

// The instance name of "host/instance" or "instance": the last non-empty part.
std::string ora_instance_of(const char* database_name) {
  std::string last;
  std::string part;
  for (const char* p = database_name ? database_name : ""; ; ++p) {
    if (*p == '/' || *p == 0) {
      if (!part.empty()) last = part;
      part.clear();
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  return last;
}

}  // namespace

namespace ora_discovery_n {

std::string tree_text(const char* text) {
  std::string out;
  if (!text) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    const unsigned char c = *p;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    for (size_t i = 1; i < n; ++i)
      if ((p[i] & 0xC0) != 0x80) n = 0;
    // Overlong forms, surrogates and code points past U+10FFFF are no text either.
    if (n == 2 && c < 0xC2) n = 0;
    if (n == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0))) n = 0;
    if (n == 4 && ((c == 0xF0 && p[1] < 0x90) || c > 0xF4 || (c == 0xF4 && p[1] >= 0x90))) n = 0;
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7F))) {
      out += '?';
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  return out;
}

void set_ora_path(xml_item_c* node, const std::string& path, int32_t path_kind) {
  if (!node) return;
  const std::string clean = tree_text(path.c_str());
  std::string written = clean;
  std::string long_form = clean;
  if (disc_tree_n::long_path(long_form) && strcasecmp(long_form.c_str(), clean.c_str()) != 0)
    written = tree_text(long_form.c_str());
  node->set_attribute("path", written.c_str());
  if (path_kind == disc_tree_n::path_dir) node->set_attribute("path_type", "dir");
  else if (path_kind == disc_tree_n::path_file) node->set_attribute("path_type", "file");
}

}  // namespace ora_discovery_n

xml_item_c* Oracle_discovery_c::create_xml_node(ora_db_common_c* object, int32_t kind, const char* name) {
  auto* node = new xml_item_c("dbobj");
  node->set_attribute("name", ora_discovery_n::tree_text(object ? object->get_name() : name).c_str());
  const bool known = (kind >= 0 && kind <= 7) || kind == 16 || kind == 32;
  node->set_attribute("type", disc_tree_n::kind_text(known ? kind : disc_tree_n::kind_title));
  if (object && *object->get_path())
    ora_discovery_n::set_ora_path(node, object->get_path(), object->get_path_kind());
  return node;
}

Oracle_discovery_c::Oracle_discovery_c() = default;

Oracle_discovery_c::~Oracle_discovery_c() {
  if (_uses_client) woci_wrapper_c::release_wocilib();
}

bool Oracle_discovery_c::_lock_rule() const { return disc_tree_n::change_state_allowed(_product, _it_is_ar); }

xml_item_c* Oracle_discovery_c::_file_node(xml_item_c* parent, int32_t kind, const char* name,
                                          const std::string& path, int32_t path_kind) {
  xml_item_c* node = Oracle_discovery_c::create_xml_node(nullptr, kind, name);
  ora_discovery_n::set_ora_path(node, path, path_kind);
  xml_tree_attach(node, parent);
  return node;
}

bool Oracle_discovery_c::_query_db_parameters(ora_db_c& database) {
  if (*database.get_instance_name()) _instance_name = database.get_instance_name();
  woci_connection_c* c = database.get_connection();
  auto first_value = [&](const char* query, std::string& into) {
    woci_stmt_c* s = c->create_statment(0);
    struct closer_s {
      woci_connection_c* c;
      woci_stmt_c* s;
      ~closer_s() { c->close_statment(s); }
    } closer{c, s};
    s->set_sql_string(query, true);
    s->execute();
    if (woci_record_c* r = s->fetch())
      if (woci_field_c* f = r->get_field_by_name("VALUE"); f && !f->is_null()) into += f->get_field_string_value();
  };
  first_value(ora_db_n::spfile_query, _spfile);
  first_value(ora_db_n::compatible_query, _compatible);
  return true;
}

bool Oracle_discovery_c::_get_major_version(std::string& major) {
  size_t at = 0;
  while (at < _compatible.size() && _compatible[at] == '.') ++at;
  if (at >= _compatible.size()) return false;
  major = _compatible.substr(at, _compatible.find('.', at) - at);
  return true;
}

void Oracle_discovery_c::_write_common_files(xml_item_c* instance_node) {
  ZKTR_ENTRY("Oracle_discovery_c::_write_common_files");
  const std::string home = _oracle_home.c_str();
  const std::string base = _oracle_base.c_str();
  xml_item_c* common = Oracle_discovery_c::create_xml_node(nullptr, 16, "Common");
  disc_tree_n::set_checked(common, true);
  disc_tree_n::set_change_state(common, true);
  xml_tree_attach(common, instance_node);
  auto container = [&](const char* name, const std::string& path, int32_t kind, bool checked) {
    xml_item_c* n = _file_node(common, disc_tree_n::kind_container, name, path, kind);
    disc_tree_n::set_checked(n, checked);
    disc_tree_n::set_change_state(n, true);
  };
  std::string pwd = home + "/database/PWD" + _instance_name + ".ora";
  if (!ora_exists(pwd)) {
    std::string value;
    pwd.clear();
    if (_get_instance_reg_value(_instance_name.c_str(), ("ORA_" + _instance_name + "_PWFILE").c_str(), value) &&
        ora_exists(value))
      pwd = value;
  }
  if (!pwd.empty()) container("Password File", pwd, disc_tree_n::path_file, true);
  std::string param = !_spfile.empty() && ora_exists(_spfile) ? _spfile : home + "/dbs/spfile" + _instance_name + ".ora";
  if (!ora_exists(param)) param = home + "/database/SPFILE" + _instance_name + ".ORA";
  if (ora_exists(param)) {
    char buf[1024];
    path_n::standard_dir_path(param.c_str(), buf, sizeof buf, true);
    container("Parameter File", buf, disc_tree_n::path_file, true);
  }
  const std::string admin = base + "/admin/" + _instance_name;
  if (ora_exists(admin)) container("Admin", admin, disc_tree_n::path_dir, false);
  // The console service folders, named after the host's full DNS name.
  utl_stream_c fqdn;
  if (!net_info_c::get_computer_name(plat::ComputerNameDnsFullyQualified, fqdn) || fqdn.length() == 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to get fully qualified DNS name\n");
  } else {
    bool written = false;
    const std::string folder = home + "/" + fqdn.c_str() + "_" + _instance_name;
    if (ora_exists(folder)) {
      container("Console Service Folder", folder, disc_tree_n::path_dir, false);
      written = true;
    }
    const std::string support = home + "/oc4j/j2ee/OC4J_DBConsole_" + fqdn.c_str() + "_" + _instance_name;
    if (ora_exists(support)) {
      container("Console Service Support Folder", support, disc_tree_n::path_dir, false);
      written = true;
    }
    if (written) disc_tree_n::set_change_state(common, true);
  }
  if (!common->first_child_item()) xml_tree_remove(common);
}

void Oracle_discovery_c::_write_tablespace(xml_item_c* group, ora_db_common_c& tbs) {
  xml_item_c* node = Oracle_discovery_c::create_xml_node(&tbs, disc_tree_n::kind_tbs, nullptr);
  static const char* const system_names[] = {"system", "sysaux", "tools", "users", "indx", "cwmlite", "drsys"};
  bool system = strncasecmp(tbs.get_name(), "undotbs", 7) == 0;
  for (const char* n : system_names) system = system || strcasecmp(tbs.get_name(), n) == 0;
  if (system) {
    disc_tree_n::set_checked(node, true);
    disc_tree_n::set_change_state(node, _lock_rule());
  } else {
    disc_tree_n::set_checked(node, !tbs.is_temporary());
    disc_tree_n::set_change_state(node, tbs.is_temporary() ? true : _lock_rule());
    disc_tree_n::set_visible(node, true);
  }
  xml_tree_attach(node, group);
  ora_db_list_t* files = tbs.get_file_list();
  if (files && files->size() == 1) {
    node->set_attribute("path", ora_discovery_n::tree_text((*files)[0]->get_path()).c_str());
    if ((*files)[0]->get_path_kind() == disc_tree_n::path_file) node->set_attribute("path_type", "file");
    else if ((*files)[0]->get_path_kind() == disc_tree_n::path_dir) node->set_attribute("path_type", "dir");
    return;
  }
  if (!files) return;
  for (auto& f : *files) {
    xml_item_c* fn = Oracle_discovery_c::create_xml_node(f.get(), disc_tree_n::kind_container, nullptr);
    fn->set_attribute("name", "File");
    fn->set_attribute("checked", node->attribute_text("checked"));
    fn->set_attribute("change_state", node->attribute_text("change_state"));
    xml_tree_attach(fn, node);
  }
}

void Oracle_discovery_c::_write_database(xml_item_c* instance_node, ora_db_c& db) {
  xml_item_c* dbn = Oracle_discovery_c::create_xml_node(&db, disc_tree_n::kind_database, nullptr);
  xml_tree_attach(dbn, instance_node);
  dbn->set_attribute("name", ora_discovery_n::tree_text(db.get_instance_name()).c_str());
  disc_tree_n::set_checked(dbn, true);
  disc_tree_n::set_change_state(dbn, true);
  const bool lock = _lock_rule();
  auto file_group = [&](const char* name, int32_t kind, bool with_checked, ora_db_list_t& list) {
    xml_item_c* g = Oracle_discovery_c::create_xml_node(nullptr, kind, name);
    if (with_checked) disc_tree_n::set_checked(g, true);
    disc_tree_n::set_change_state(g, lock);
    xml_tree_attach(g, dbn);
    for (auto& f : list) {
      xml_item_c* n = Oracle_discovery_c::create_xml_node(f.get(), kind, nullptr);
      n->set_attribute("name", "File");
      disc_tree_n::set_checked(n, true);
      disc_tree_n::set_change_state(n, lock);
      xml_tree_attach(n, g);
    }
  };
  file_group("Control files", disc_tree_n::kind_ctrl, false, *db.get_ctl_list());
  file_group("Log files", disc_tree_n::kind_log, true, *db.get_log_list());
  xml_item_c* tbs = Oracle_discovery_c::create_xml_node(nullptr, disc_tree_n::kind_tbs, "Table Spaces");
  disc_tree_n::set_checked(tbs, true);
  disc_tree_n::set_change_state(tbs, true);
  xml_tree_attach(tbs, dbn);
  for (auto& t : *db.get_tbs_list()) _write_tablespace(tbs, *t);
  if (db.is_archivelog())
    for (auto& a : *db.get_arch_list()) {
      xml_item_c* n = Oracle_discovery_c::create_xml_node(a.get(), disc_tree_n::kind_archive, nullptr);
      n->set_attribute("name", "Archive");
      disc_tree_n::set_checked(n, db.is_flashback_on());
      disc_tree_n::set_change_state(n, true);
      disc_tree_n::set_visible(n, true);
      xml_tree_attach(n, dbn);
    }
  if (db.is_flashback_on() && db.get_flashback()) {
    xml_item_c* n = Oracle_discovery_c::create_xml_node(db.get_flashback(), 32, nullptr);
    n->set_attribute("name", "Flashback");
    disc_tree_n::set_checked(n, true);
    disc_tree_n::set_change_state(n, true);
    disc_tree_n::set_visible(n, true);
    xml_tree_attach(n, dbn);
  }
}

void Oracle_discovery_c::_write_instance_content(xml_item_c* instance_node, ora_db_c& database) {
  _write_common_files(instance_node);
  _write_database(instance_node, database);
}

bool Oracle_discovery_c::fetch_db_info(const char* user_name, const char* password, const char* database_name,
                                       const char*, int32_t product, bool it_is_ar, bool, utl_stream_c& out) {
  ZKTR_ENTRY("Oracle_discovery_c::fetch_db_info");
  std::lock_guard<std::mutex> run(ora_single_run_lock());
  const auto given = [](const char* t) { return t && *t ? t : "NULL"; };
  ZKTR_PRINT(TR_DEBUG, "Oracle Autodiscovery starting {Params: user[%s] db_name[%s] passwd[%s] it_is_ar[%s]}\n",
             given(user_name), given(database_name), password && *password ? "OK" : "NULL",
             it_is_ar ? "True" : "False");
  bool result = false;
  const std::string instance = ora_instance_of(database_name);
  ora_db_c database(0, instance.c_str());
  try {
    if (is_conection_data_valid(instance.c_str(), user_name, password, out) && !instance.empty()) {
      _it_is_ar = it_is_ar;
      _product = product;
      _instance_name += instance;
      _db_manager.initiate_name(instance.c_str());
      woci_connection_c* c = open_connection_for_db(user_name, password, database_name, out);
      if (!c) {
        ZKTR_PRINT(TR_ERROR, "Fail to open DB connection.\n");
      } else if (database.initiate(c) && _query_db_parameters(database)) {
        std::string major;
        if (_get_major_version(major)) {
          xml_item_c* root = ora_root_node();
          xml_tree_c owner(root);
          xml_item_c* inst = ora_instance_node(root, _instance_name.c_str());
          _write_instance_content(inst, database);
          out.truncate(0);
          out << ora_render(root).c_str();
          ZKTR_PRINT(TR_DEBUG, "Oracle Autodiscovery Finished\n");
          result = true;
        }
      }
    }
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    out.truncate(0);
    out << e->get_exc_message();
    result = false;
  } catch (...) {
    out.truncate(0);
    out << message_c("ER01471").text();
    result = false;
  }
  database.close_connection();
  if (_uses_client) {
    _uses_client = false;
    woci_wrapper_c::unload_wocilib();
  }
  return result;
}

bool Oracle_discovery_c::_fetch_db_info(ora_inst_s& record, int32_t product, bool it_is_ar,
                                        xml_item_c* instance_node, ora_db_c& database, utl_stream_c& out) {
  ZKTR_ENTRY("Oracle_discovery_c::_fetch_db_info");
  std::lock_guard<std::mutex> run(ora_instance_run_lock());
  const auto given = [](const std::string& t) { return t.empty() ? "NULL" : t.c_str(); };
  ZKTR_PRINT(TR_DEBUG, "Starting Oracle Autodiscovery {Params: user[%s] db_name[%s] passwd[%s] it_is_ar[%s]}\n",
             given(record.user_name), given(record.service_name), record.password.empty() ? "NULL" : "OK",
             it_is_ar ? "True" : "False");
  try {
    if (!is_conection_data_valid(record, out) || !_load_oci_client(record, out)) return false;
    _it_is_ar = it_is_ar;
    _product = product;
    _instance_name += record.SID;
    _db_manager.initiate_name(record.SID.c_str());
    woci_connection_c* c =
        open_connection_for_db(record.user_name.c_str(), record.password.c_str(), record.service_name.c_str(), out);
    if (!c) {
      ZKTR_PRINT(TR_ERROR, "Fail to open DB connection.\n");
      return false;
    }
    if (!database.initiate(c)) {
      ZKTR_PRINT(TR_ERROR, "Fail to initiate DB parameters.\n");
      out.truncate(0);
      out << database.get_last_error();
      return false;
    }
    _query_db_parameters(database);
    std::string major;
    if (!_get_major_version(major)) {
      ZKTR_PRINT(TR_ERROR, "Fail to get db version.\n");
      return false;
    }
    _write_instance_content(instance_node, database);
    ZKTR_PRINT(TR_DEBUG, "Oracle Autodiscovery Finished\n");
    return true;
  } catch (const woci_exc_common_c& caught) {
    const ora_db_n::oci_failure_c failure(caught.get_exc_message()), *e = &failure;
    out.truncate(0);
    out << e->get_exc_message();
  } catch (...) {
    out.truncate(0);
    out << message_c("ER01471").text();
  }
  return false;
}

bool Oracle_discovery_c::fetch_multi_db_info(ora_inst_list_t& list, int32_t product, bool it_is_ar,
                                             utl_stream_c& out) {
  ZKTR_ENTRY("Oracle_discovery_c::fetch_multi_db_info");
  xml_item_c* root = ora_root_node();
  xml_tree_c owner(root);
  bool result = false;
  for (auto& record : list) {
    if (record->SID.empty()) continue;
    xml_item_c* inst = ora_instance_node(root, record->SID.c_str());
    if (!record->checked) {
      disc_tree_n::set_checked(inst, false);
      disc_tree_n::set_enable(inst, false);
      continue;
    }
    ora_db_c database(0, record->SID.c_str());
    utl_stream_c error;
    bool ok = false;
    {
      Oracle_discovery_c one;
      ok = one._fetch_db_info(*record, product, it_is_ar, inst, database, error);
      database.close_connection();
    }
    if (!ok && error.length()) {
      disc_tree_n::set_checked(inst, false);
      disc_tree_n::set_change_state(inst, false);
      auto* node = new xml_item_c("dbobj");
      disc_tree_n::set_kind(node, disc_tree_n::kind_error_msg);
      disc_tree_n::set_name(node, ora_discovery_n::tree_text(error.c_str()).c_str());
      disc_tree_n::set_checked(node, false);
      disc_tree_n::set_change_state(node, false);
      xml_tree_attach(node, inst);
    }
    if (ok) result = true;
  }
  out.truncate(0);
  out << ora_render(root).c_str();
  return result;
}
