// The Oracle instances of the host, their "OraInst" form, and the checks and
// client loading before a connection.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "application_db/woci_wrapper.h"
#include "application_discovery/oracle_discovery.h"
#include "network_services/service_mng.h"
#include "platform/registry.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/xml_document.h"
#include "utl/xml_tree.h"

namespace {

std::string ora_inst_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ora_inst_dir(const std::string& text, size_t size) {
  std::vector<char> buf(size);
  path_n::standard_dir_path(text.c_str(), buf.data(), buf.size(), true);
  return buf.data();
}

bool ora_inst_true(const xml_item_c* item, const char* name) {
  const char* v = item->attribute_text(name);
  return v && strcasecmp(v, "true") == 0;
}

// A key's subkey names beginning "KEY_".
std::vector<std::string> ora_inst_home_keys(const std::string& key_path, bool view_64) {
  std::vector<std::string> out;
  for (const std::string& name : woci_reg_n::subkeys(key_path, view_64))
    if (name.compare(0, 4, "KEY_") == 0) out.push_back(name);
  return out;
}

}  // namespace

namespace ora_discovery_n {

bool is_valid_sid(const std::string& sid) {
  if (sid.empty() || sid.size() > max_sid) return false;
  for (char c : sid)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '#') return false;
  return true;
}

std::string sid_of_autostart_name(const std::string& name) {
  static const char suffix[] = "_AUTOSTART";
  const size_t suffix_len = sizeof suffix - 1;
  if (name.size() < 10 || name.size() >= max_registry_text || name.compare(0, 4, "ORA_") != 0 ||
      name.compare(name.size() - suffix_len, suffix_len, suffix) != 0)
    return {};
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at <= name.size()) {
    const size_t end = name.find('_', at);
    const std::string piece = name.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return pieces.size() >= 2 ? ora_inst_lower(pieces[1]) : std::string();
}

std::string home_of_service_command(const std::string& command_line, const std::string& sid) {
  if (command_line.size() >= max_registry_text) return {};
  const std::string lower = ora_inst_lower(command_line);
  if (lower.find(" " + ora_inst_lower(sid)) == std::string::npos) return {};
  size_t b = 0, e = lower.size();
  while (b < e && std::isspace(static_cast<unsigned char>(lower[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(lower[e - 1]))) --e;
  std::string t = lower.substr(b, e - b);
  if (!t.empty() && t[0] == '"') t.erase(0, 1);
  const std::string norm = ora_inst_dir(t, max_registry_text);
  const size_t at = norm.find("/bin/oracle.exe");
  if (at == std::string::npos) return {};
  return norm.substr(0, at);
}

std::string inst_list_document(const ora_inst_list_t& list) {
  auto* root = new xml_item_c("OraInstList");
  for (const auto& r : list) {
    auto* item = new xml_item_c("OraInst");
    r->to_xml(item);
    xml_tree_attach(item, root);
  }
  xml_tree_c tree(root);
  tree.set_version("1.0");
  utl_stream_c s;
  tree.save_to_stream(s, true);
  return s.c_str() ? s.c_str() : "";
}

ora_inst_list_t inst_list_from_text(const char* text) {
  ZKTR_ENTRY("inst_list_from_text");
  ora_inst_list_t list;
  // With its declaration or without.
  xml_tree_c with_declaration, without_declaration;
  xml_tree_c* parsed = nullptr;
  if (text && with_declaration.load_from_secret_str(text, true)) parsed = &with_declaration;
  else if (text && without_declaration.load_from_secret_str(text, false)) parsed = &without_declaration;
  if (!parsed) {
    // The text may carry passwords: it is left out of the trace.
    ZKTR_PRINT(TR_ERROR, "Fail to load XML data from string %s\n", "(not shown)");
    return list;
  }
  xml_item_c* root = parsed->root();
  xml_item_c* found = nullptr;
  if (root && root->name_equals("OraInstList")) found = root;
  else if (root) found = parsed->get_item_by_name(root, "OraInstList", true);
  if (!found) return list;
  for (xml_item_c* c = found->first_child_item(); c; c = c->next_sibling_item()) {
    if (!c->name() || std::strcmp(c->name(), "OraInst") != 0) continue;
    auto r = std::make_unique<ora_inst_s>();
    r->from_xml(c);
    list.push_back(std::move(r));
  }
  return list;
}

}  // namespace ora_discovery_n

// ---------------------------------------------------------------- record

void ora_inst_s::to_xml(xml_item_c* item) const {
  if (!item) return;
  item->set_attribute("SID", SID.c_str());
  item->set_attribute("checked", checked ? "true" : "false");
  item->set_attribute("status", status ? "true" : "false");
  if (!status) return;
  item->set_attribute("service_name", service_name.c_str());
  item->set_attribute("home_path", home_path.c_str());
  item->set_attribute("base_path", base_path.c_str());
  item->set_attribute("oci_path", oci_path.c_str());
  item->set_attribute("user_name", user_name.c_str());
  item->set_attribute("password", password.c_str());
}

bool ora_inst_s::from_xml(const xml_item_c* item) {
  if (!item || !item->attribute_text("SID")) return false;
  SID = item->attribute_text("SID");
  checked = ora_inst_true(item, "checked");
  status = ora_inst_true(item, "status");
  if (!status) return true;
  auto read = [&](const char* name, std::string& field) {
    if (const char* v = item->attribute_text(name)) field = v;
  };
  read("service_name", service_name);
  read("home_path", home_path);
  read("base_path", base_path);
  read("oci_path", oci_path);
  read("user_name", user_name);
  read("password", password);
  return true;
}

// ---------------------------------------------------------------- listing

bool Oracle_discovery_c::get_instance_list(ora_inst_list_t& list) {
  ZKTR_ENTRY("Oracle_discovery_c::get_instance_list");
  if (plat::reg_is_64bit_system()) {
    _get_instance_list_via_registry("SOFTWARE\\ORACLE", list, true);
    _get_instance_list_via_registry("SOFTWARE\\WOW6432NODE\\ORACLE", list, false);
  } else {
    _get_instance_list_via_registry("SOFTWARE\\ORACLE", list, false);
  }
  return true;
}

bool Oracle_discovery_c::_get_instance_list_via_registry(const char* key_path, ora_inst_list_t& list, bool view_64) {
  ZKTR_ENTRY("Oracle_discovery_c::_get_instance_list_via_registry");
  std::string inst_loc;
  if (!woci_reg_n::read_text(key_path, "inst_loc", view_64, inst_loc)) {
    ZKTR_PRINT(TR_LOG, "No inst_loc in %s\n", key_path);
    return true;
  }
  for (const std::string& sub : ora_inst_home_keys(key_path, view_64)) {
    const std::string sub_path = std::string(key_path) + "\\" + sub;
    std::string base;
    if (woci_reg_n::read_text(sub_path, "ORACLE_BASE", view_64, base)) base = ora_inst_dir(base, 1024);
    for (const auto& [name, type] : woci_reg_n::values(sub_path, view_64)) {
      if (type != plat::REG_EXPAND_SZ) continue;
      const std::string sid = ora_discovery_n::sid_of_autostart_name(name);
      if (!ora_discovery_n::is_valid_sid(sid)) continue;
      bool started = false;
      std::string home;
      if (!_is_instance_started(sid, started, home)) continue;
      auto r = std::make_unique<ora_inst_s>(sid.c_str());
      r->status = started;
      r->checked = started;
      r->service_name = sid;
      r->home_path = home;
      r->base_path = base;
      if (!home.empty()) r->oci_path = home + "/BIN/oci.dll";
      list.push_back(std::move(r));
    }
  }
  return true;
}

bool Oracle_discovery_c::_is_instance_started(const std::string& sid, bool& started, std::string& home) {
  ZKTR_ENTRY("Oracle_discovery_c::_is_instance_started");
  started = false;
  if (sid.empty()) return false;
  const std::string service = "OracleService" + sid;
  service_mng_c scm;
  utl_stream_c err;
  int state = 0;
  if (!scm.get_service_state(service.c_str(), &state, err)) {
    ZKTR_PRINT(TR_LOG, "Unable to check \"%s\" service status. %s\n", service.c_str(), err.c_str());
    return false;
  }
  started = state == 2 || state == 4;
  std::vector<char> exec(service_mng_c::exec_path_size + 1, '\0');
  if (!scm.get_service_exec_path(service.c_str(), exec.data())) {
    ZKTR_PRINT(TR_LOG, "Unable to get the executable path of the service \"%s\".\n", service.c_str());
    return false;
  }
  const std::string command(exec.data(), strnlen(exec.data(), service_mng_c::exec_path_size));
  if (ora_inst_lower(command).find(" " + ora_inst_lower(sid)) == std::string::npos) {
    ZKTR_PRINT(TR_LOG, "Unable to get the Oracle instance name from \"%s\".\n", command.c_str());
    return false;
  }
  home = ora_discovery_n::home_of_service_command(command, sid);
  if (home.empty()) {
    ZKTR_PRINT(TR_LOG, "Unable to get the home path from \"%s\".\n", command.c_str());
    return false;
  }
  return true;
}

bool Oracle_discovery_c::_get_instance_reg_value(const char* sid, const char* value_name, std::string& out) {
  if (!sid || !*sid || !value_name || !*value_name) return false;
  if (_get_inst_value_via_registry(sid, value_name, "SOFTWARE\\ORACLE", out)) return true;
  return plat::reg_is_64bit_system() &&
         _get_inst_value_via_registry(sid, value_name, "SOFTWARE\\WOW6432NODE\\ORACLE", out);
}

bool Oracle_discovery_c::_get_inst_value_via_registry(const char* sid, const char* value_name, const char* key_path,
                                                      std::string& out) {
  ZKTR_ENTRY("Oracle_discovery_c::_get_inst_value_via_registry");
  const bool view_64 = plat::reg_is_64bit_system();
  std::string inst_loc;
  if (!woci_reg_n::read_text(key_path, "inst_loc", view_64, inst_loc)) return false;
  const std::string wanted = std::string("ORA_") + sid + "_AUTOSTART";
  for (const std::string& sub : ora_inst_home_keys(key_path, view_64)) {
    const std::string sub_path = std::string(key_path) + "\\" + sub;
    for (const auto& [name, type] : woci_reg_n::values(sub_path, view_64)) {
      if (type != plat::REG_EXPAND_SZ || strcasecmp(name.c_str(), wanted.c_str()) != 0) continue;
      out.clear();
      std::string value;
      if (woci_reg_n::read_text(sub_path, value_name, view_64, value)) {
        out = ora_inst_dir(value, 1024);
        ZKTR_PRINT(TR_LOG, "Get the value '%s' for key '%s' from registry.\n", out.c_str(), value_name);
      }
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- checks and client

namespace {

void ora_inst_missing_client(utl_stream_c& out) {
  ZKTR_ENTRY("ora_inst_missing_client");
  ZKTR_PRINT(TR_ERROR, "Unable to load 'OCI.DLL'. Error: The specified module could not be found.\n");
  out.truncate(0);
  out << message_c(plat::reg_is_64bit_system() ? "ER02033" : "ER01477").text();
}

void ora_inst_set_message(utl_stream_c& out, const char* id, const char* trace) {
  ZKTR_ENTRY("ora_inst_set_message");
  ZKTR_PRINT(TR_ERROR, "%s\n", trace);
  out.truncate(0);
  out << message_c(id).text();
}

}  // namespace

bool Oracle_discovery_c::is_conection_data_valid(const char* database_name, const char* user, const char* password,
                                                 utl_stream_c& out) {
  ZKTR_ENTRY("Oracle_discovery_c::is_conection_data_valid");
  if (!database_name || !*database_name) {
    ora_inst_set_message(out, "ER01478", "Database name is not specified");
    return false;
  }
  bool found = false;
  if (!woci_wrapper_c::load_wocilib(database_name, found, _oracle_home, _oracle_base)) {
    if (found) {
      ZKTR_PRINT(TR_ERROR, "Oracle is installed, but Oracle database named %s not exist.\n", database_name);
      message_c m("ER01491");
      m << database_name;
      out.truncate(0);
      out << m.text();
    } else {
      ora_inst_missing_client(out);
    }
    return false;
  }
  // One use per discoverer, however often it loads.
  if (_uses_client) woci_wrapper_c::release_wocilib();
  _uses_client = true;
  if (!password || !*password) {
    ora_inst_set_message(out, "ER01479", "Password is not specified");
    return false;
  }
  if (!user || !*user) {
    ora_inst_set_message(out, "ER01480", "User name is not specified");
    return false;
  }
  return true;
}

bool Oracle_discovery_c::is_conection_data_valid(const ora_inst_s& record, utl_stream_c& out) {
  if (record.service_name.empty()) {
    ora_inst_set_message(out, "ER01478", "Database name is not specified");
    return false;
  }
  if (record.password.empty()) {
    ora_inst_set_message(out, "ER01479", "Password is not specified");
    return false;
  }
  if (record.user_name.empty()) {
    ora_inst_set_message(out, "ER01480", "User name is not specified");
    return false;
  }
  return true;
}

bool Oracle_discovery_c::_load_oci_client(ora_inst_s& record, utl_stream_c& out) {
  ZKTR_ENTRY("Oracle_discovery_c::_load_oci_client");
  bool found = true;
  bool ok = true;
  if (record.home_path.empty() || record.base_path.empty() || record.oci_path.empty()) {
    utl_stream_c home, base, library;
    ok = woci_wrapper_c::find_oracle_paths(record.service_name.c_str(), home, base, library, found);
    if (ok) {
      record.home_path = home.c_str();
      record.base_path = base.c_str();
      record.oci_path = library.c_str();
    }
  }
  if (ok) ok = woci_wrapper_c::load_wocilib(record.oci_path.c_str());
  if (ok) {
    // One use per discoverer, however often it loads.
    if (_uses_client) woci_wrapper_c::release_wocilib();
    _uses_client = true;
    _oracle_home.truncate(0);
    _oracle_home << record.home_path.c_str();
    _oracle_base.truncate(0);
    _oracle_base << record.base_path.c_str();
    return true;
  }
  if (found) {
    ZKTR_PRINT(TR_ERROR, "Oracle is installed, but Oracle database named %s not exist.\n", record.SID.c_str());
    message_c m("ER01491");
    m << record.SID.c_str();
    out.truncate(0);
    out << m.text();
  } else {
    ora_inst_missing_client(out);
  }
  return false;
}

woci_connection_c* Oracle_discovery_c::open_connection_for_db(const char* user, const char* password,
                                                              const char* database_name, utl_stream_c& out) {
  ZKTR_ENTRY("Oracle_discovery_c::open_connection_for_db");
  woci_connection_c* c = _db_manager.create_connection(user, password, database_name, 1, true);
  if (c) return c;
  ZKTR_PRINT(TR_ERROR, "Unable to connect to database '%s' by user '%s'\n", database_name, user);
  message_c m("ER01482");
  m << database_name << user << _db_manager.get_last_error();
  out.truncate(0);
  out << m.text();
  ZKTR_PRINT(TR_LOG, "Try use another way to create the connection\n");
  c = _db_manager.create_connection(user, password, database_name, 1, false);
  if (c) out.truncate(0);
  return c;
}
