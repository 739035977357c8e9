// Scenario properties in the ready form other subsystems need: host
// addresses, credentials with their protected passwords, the proxy to go
// through, the spool directory, the replication mode and the alias names.
// Everything goes through the locked getters and setters by row; nothing
// here traces, since credentials pass through.
#include <string>
#include <vector>

#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "utl/array.h"
#include "utl/config.h"
#include "utl/program_dirs.h"
#include "utl/proxy_setting.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {


void assign(utl_stream_c& stream, const char* text, size_t n) {
  stream.truncate(0);
  stream << std::string(text, n).c_str();
}

// "user:" followed by the protected password. False without ":" (nothing
// set) or with nothing after it (the user set).
bool parse_credential(const char* text, const unsigned char* key, utl_stream_c& user, utl_stream_c& password) {
  if (!text) return false;
  const std::string c(text);
  const size_t colon = c.find(':');
  if (colon == std::string::npos) return false;
  assign(user, c.data(), colon);
  if (colon + 1 == c.size()) return false;
  const std::string stored = c.substr(colon + 1);
  utl_stream_c encoded(stored.c_str(), stored.size());
  return encoded.decrypt_from_base64(password, key);
}

// As parse_credential, then "DOMAIN\user" split at the first backslash.
bool parse_domain_credential(const char* text, const unsigned char* key, utl_stream_c& domain, utl_stream_c& user,
                             utl_stream_c& password) {
  if (!parse_credential(text, key, user, password)) return false;
  const std::string u(user.c_str(), user.length());
  const size_t slash = u.find('\\');
  domain.truncate(0);
  if (slash != std::string::npos) {
    assign(domain, u.data(), slash);
    assign(user, u.data() + slash + 1, u.size() - slash - 1);
  }
  return true;
}

bool bool_of(vkf_value_c& value) { return !value.lookup_failed() && value.as_bool(); }

// The non-empty fields of the text between separators.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(separator, begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

}  // namespace

// ------------------------------------------------------------ addresses

const char* scenario_conf_c::get_host_data_ip(uint64_t host, utl_stream_c& stream) {
  stream.truncate(0);
  vkf_value_c value;
  get_host_data(host_row::data_ip, host, value);
  const std::string data_ip = value.text_or_empty();
  if (!data_ip.empty() && utl_n::is_valid_ip_string(data_ip.c_str())) {
    stream << data_ip.c_str();
    return stream.c_str();
  }
  get_host_data(host_row::ip, host, value);
  stream << value.text_or_empty().c_str();
  return stream.c_str();
}

uint32_t scenario_conf_c::get_host_data_ip_address(uint64_t host) {
  utl_stream_c text;
  return utl_n::string_to_ip(get_host_data_ip(host, text));
}

void scenario_conf_c::get_master_address(uint32_t* address, uint16_t* port) {
  if (address) *address = get_host_data_ip_address(master_index);
  if (port) {
    vkf_value_c value;
    get_host_data(host_row::port, master_index, value);
    *port = value.lookup_failed() ? 0 : value.as_ushort();
  }
}

// ------------------------------------------------------------ credentials

bool scenario_conf_c::get_user_credential(uint64_t host, utl_stream_c& domain, utl_stream_c& user,
                                          utl_stream_c& password) {
  vkf_value_c value;
  get_host_data(host_row::user_credential, host, value);
  const std::string own = value.text_or_empty();
  if (!own.empty() && parse_domain_credential(own.c_str(), key(), domain, user, password)) return true;
  get_scenario_data(scenario_row::user_credential, value);
  const std::string scenario = value.text_or_empty();
  return !scenario.empty() && parse_domain_credential(scenario.c_str(), key(), domain, user, password);
}

bool scenario_conf_c::get_scenario_user_credential(utl_stream_c& user, utl_stream_c& password) {
  vkf_value_c value;
  get_scenario_data(scenario_row::user_credential, value);
  return parse_credential(value.text_or_empty().c_str(), key(), user, password);
}

bool scenario_conf_c::get_host_credential(uint32_t host_row, uint64_t host, utl_stream_c& user,
                                          utl_stream_c& password) {
  vkf_value_c value;
  get_host_data(host_row, host, value);
  return parse_credential(value.text_or_empty().c_str(), key(), user, password);
}

namespace {

// "user:" and the protected password; false when it cannot be protected.
bool credential_text(const unsigned char* key, const char* user, const char* password, utl_stream_c& out) {
  const std::string plain(password ? password : "");
  utl_stream_c in(plain.c_str(), plain.size());
  out.truncate(0);
  out << (user ? user : "") << ':';
  return in.encrypt_to_base64(out, key);
}

}  // namespace

bool scenario_conf_c::set_host_user_credential(uint64_t host, const char* user, const char* password) {
  utl_stream_c text;
  if (!credential_text(key(), user, password, text)) return false;
  return set_host_data(host_row::user_credential, host, vkf_value_c(text.c_str()));
}

bool scenario_conf_c::set_scenario_user_credential(const char* user, const char* password) {
  utl_stream_c text;
  if (!credential_text(key(), user, password, text)) return false;
  return set_scenario_data(scenario_row::user_credential, vkf_value_c(text.c_str()), false);
}

// ------------------------------------------------------------ proxy

bool scenario_conf_c::if_use_proxy_server(uint64_t host, bool* use, proxy_description_s* proxy) {
  if (use) *use = false;
  if (host == master_index) return true;
  // Only the master's own replicas talk to it through its proxy.
  if (parent_host_index(host) != master_index) return true;
  uint64_t proxy_host = master_index;
  uint64_t client = host;
  if (config_mode() == VKF_MODE_RECOVERY) {
    proxy_host = host;
    client = master_index;
  }
  vkf_value_c value;
  if (!bool_of(get_host_data(host_row::proxy, proxy_host, value))) return true;
  if (!bool_of(get_host_data(host_row::enable_proxy, client, value))) return true;
  const std::string server = get_host_data(host_row::server, proxy_host, value).text_or_empty();
  if (server.empty()) return false;
  get_host_data(host_row::proxy_port, proxy_host, value);
  const uint16_t port = value.lookup_failed() ? 0 : value.as_ushort();
  // No credential: the proxy takes connections without a log-on.
  utl_stream_c user, password;
  const std::string credential = get_host_data(host_row::credential, proxy_host, value).text_or_empty();
  if (!credential.empty() && !parse_credential(credential.c_str(), key(), user, password)) return false;
  if (proxy) {
    proxy->host = server;
    proxy->port = port;
    proxy->user.assign(user.c_str(), user.length());
    proxy->password.assign(password.c_str(), password.length());
  }
  if (use) *use = true;
  return true;
}

// ------------------------------------------------------------ modes

uint32_t scenario_conf_c::replication_mode() {
  const std::string name = scenario_text(scenario_row::replication_mode);
  if (name.empty()) return 0;
  const int64_t index = vkf_enum_index_by_name(vkf_enum_index_of("ReplicationMode"), name.c_str());
  return index < 0 ? 0 : static_cast<uint32_t>(index);
}

bool scenario_conf_c::is_scheduling_replication_mode() {
  vkf_value_c value;
  get_scenario_data(scenario_row::replication_mode, value);
  return !value.lookup_failed() && value.as_replication_mode() == VKF_REPL_SCHEDULING;
}

bool scenario_conf_c::is_scheduled_replication_mode() {
  vkf_value_c value;
  get_scenario_data(scenario_row::replication_mode, value);
  return !value.lookup_failed() && value.as_replication_mode() == VKF_REPL_SCHEDULED;
}

bool scenario_conf_c::get_stop_scenario() {
  vkf_value_c value;
  return bool_of(get_scenario_data(scenario_row::stop_scenario, value));
}

bool scenario_conf_c::is_regular_full_system() {
  return application() == VKF_APP_FULL_SYSTEM && config_mode() == VKF_MODE_REGULAR;
}

bool scenario_conf_c::is_regular_hyper_v() { return application() == VKF_APP_HYPER_V && config_mode() == VKF_MODE_REGULAR; }

bool scenario_conf_c::is_not_full_system() { return application() != VKF_APP_FULL_SYSTEM; }

bool scenario_conf_c::clear_integration_for_oracle() {
  if (application() != VKF_APP_ORACLE) return true;
  vkf_value_c value;
  value = false;
  return _set_scenario_data(scenario_row::keldrane_integrated, value);
}

const char* scenario_conf_c::format_virtual_platform_value(vkf_value_c& value, utl_stream_c& stream) {
  vkf_value_c probe(value);
  const int64_t index = probe.to_enum_index(VKF_ENUM_VIRTUAL_PLATFORM_TYPE);
  if (index >= 0) return format_virtual_platform_type(static_cast<uint64_t>(index), stream);
  stream.truncate(0);
  stream << value.as_text();
  return stream.c_str();
}

const char* scenario_conf_c::get_vm_local_directory(uint64_t host, vkf_value_c& value) {
  vkf_value_c platform;
  get_host_data(host_row::virtual_platform_type, host, platform);
  const uint32_t type = platform.as_virtual_platform_type();
  if (type == 0 || type >= 5) get_host_data(host_row::vm_local_directory, host, value);
  // An absent property reads as the empty text, not as its look-up error.
  if (type > 0 && type < 5) value.set_text("");
  else if (value.lookup_failed()) value.set_text("");
  const char* text = value.as_text();
  return text ? text : "";
}

// ------------------------------------------------------------ spool and aliases

bool scenario_conf_c::get_spool_directory(utl_stream_c& stream, uint64_t host) {
  if (cfg_value_c* setting = cfg_find_value("SpoolDirectory", nullptr)) {
    if (setting->error().length() == 0) {
      // The first line, without moving the cursor other readers share.
      stream << setting->first_string().c_str();
      return true;
    }
  }
  vkf_value_c value;
  get_host_data(host_row::spool_directory, host, value);
  const std::string own = value.text_or_empty();
  if (!own.empty()) {
    stream << own.c_str();
  } else {
    char tmp[4096] = {};
    utl_n::get_tmp_dir(tmp);
    stream << tmp;
  }
  const size_t n = stream.length();
  if (n && (stream.c_str()[n - 1] == '\\' || stream.c_str()[n - 1] == '/')) stream.truncate(n - 1);
  return true;
}

bool scenario_conf_c::get_undo_directory(std::string& out, uint64_t host) {
  utl_stream_c spool;
  get_spool_directory(spool, host);
  std::string dir = spool.c_str() ? spool.c_str() : "";
  for (char& c : dir)
    if (c == '\\') c = '/';
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  vkf_value_c port, scenario, owner;
  get_host_data(host_row::port, host, port);
  get_scenario_data(scenario_row::scenario_id, scenario);
  uint64_t scenario_id = scenario.lookup_failed() ? 0 : scenario.as_uint64();
  uint64_t owner_host = host;
  if (config_mode() == VKF_MODE_RECOVERY && host == 1) {
    // A recovery scenario uses what the scenario it was made from kept there.
    get_scenario_data(scenario_row::recovery_node_id, owner);
    owner_host = owner.lookup_failed() ? 0 : owner.as_uint64();
    vkf_value_c original;
    get_scenario_data(scenario_row::original_id, original);
    scenario_id = original.lookup_failed() ? 0 : original.as_uint64();
  }
  char buffer[4096];
  const unsigned port_number = port.lookup_failed() ? 0u : static_cast<unsigned>(port.as_uint64() & 0xFFFF);
  const int n = std::snprintf(buffer, sizeof buffer, "%s/spool_%u/%u_%u_undo", dir.c_str(), port_number,
                              static_cast<unsigned>(scenario_id), static_cast<unsigned>(owner_host));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  out = buffer;
  return true;
}

bool scenario_conf_c::parse_alias_info(string_array_c& first, string_array_c& second) {
  vkf_value_c value;
  get_scenario_data(scenario_row::trafic_redirection_alias_info, value);
  const std::vector<std::string> fields = split(value.text_or_empty(), ':');
  if (fields.size() != 2 && fields.size() != 3) return false;
  // The last item of the second field does not count.
  const size_t last_comma = fields[1].rfind(',');
  if (last_comma != std::string::npos && last_comma > 0)
    for (const std::string& item : split(fields[1].substr(0, last_comma), ',')) first.add(item.c_str());
  if (fields.size() == 3)
    for (const std::string& item : split(fields[2], ',')) second.add(item.c_str());
  return true;
}
