// The DNS side of the network-resources manager: reading the master's A
// records back from the scenario's servers and the TTL of a host's records.
// All server traffic goes through one ns_chat_c per server.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "net_redirection/net_resources_man.h"
#include "network_services/net_info.h"
#include "network_services/ns_chat.h"
#include "platform/clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/utl_n.h"

namespace {

constexpr int query_tries = 5;
constexpr int64_t query_pause_ms = 1000;
constexpr size_t max_label = 63;
constexpr size_t max_name = 253;

bool is_ipv4_text(const char* text) {
  in_addr a{};
  return text && ::inet_pton(AF_INET, text, &a) == 1;
}

std::vector<std::string> dns_servers(scenario_conf_c& conf) {
  vkf_value_c v;
  conf.get_scenario_data(scenario_row::redirect_dns_dns_server_ips, v);
  std::vector<std::string> out;
  if (const vkf_string_array_c* list = v.string_array())
    for (uint64_t i = 0; i < list->count(); ++i) out.emplace_back(list->at(i) ? list->at(i) : "");
  return out;
}

void trace_addresses(const std::string& name, const std::string& server, const std::vector<uint32_t>& ips) {
  ZKTR_ENTRY("net_resources_man_c::_get_dns_recs");
  std::string line = "IPs for " + name + " at DNS server " + server + ":";
  char text[utl_n::ip_text_size];
  for (uint32_t ip : ips) line += std::string(" ") + utl_n::ip_to_string(ip, text);
  ZKTR_PRINT(TR_DEBUG, "%s\n", line.c_str());
}

void append_message(utl_stream_c& error, message_c& m) { error << m.text(); }

}  // namespace

bool net_resources_man_c::is_dns_host_name(const char* name) {
  if (!name) return false;
  const size_t n = std::strlen(name);
  if (n == 0 || n > max_name) return false;
  size_t label = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '.') {
      // An empty label is allowed only as the root's dot at the end.
      if (label == 0 && !(i == n - 1 && i > 0)) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
    if (++label > max_label) return false;
  }
  return true;
}

std::string net_resources_man_c::_record_name(scenario_conf_c& conf) {
  vkf_value_c app, name;
  const bool hyper_v = conf.get_scenario_data(scenario_row::application, app).as_ulong() == VKF_APP_HYPER_V;
  conf.get_scenario_data(hyper_v ? scenario_row::switchover_virtual_machine_fq_name
                                 : scenario_row::switchover_master_fq_name,
                         name);
  return name.text_or_empty();
}

int net_resources_man_c::_get_dns_recs(const char* server, const char* name, std::vector<uint32_t>& out,
                                       utl_stream_c& error) {
  ZKTR_ENTRY("net_resources_man_c::_get_dns_recs");
  ns_chat_c dns(server);
  int e = 0;
  for (int i = 0; i < query_tries; ++i) {
    if (i > 0) plat::clock().sleep_for(query_pause_ms);
    out.clear();
    e = dns.query_A_rec(name, &out);
    if (e != 0) {
      error << "Unable to query DNS record: ";
      dns.get_error_text(error, e);
      break;
    }
    if (!out.empty()) break;
  }
  return e;
}

bool net_resources_man_c::_get_dns_recs(scenario_conf_c& conf, std::vector<uint32_t>& out, utl_stream_c& error,
                                        bool& consistent) {
  ZKTR_ENTRY("net_resources_man_c::_get_dns_recs");
  consistent = true;
  out.clear();
  const std::string name = _record_name(conf);
  if (!is_dns_host_name(name.c_str())) {
    // Nothing but a host name goes to a server.
    ZKTR_PRINT(TR_ERROR, "The record name of %zu bytes is not a host name: no server asked\n", name.size());
    message_c m("ER00253");
    m << name.c_str();
    append_message(error, m);
    return false;
  }
  const std::vector<std::string> servers = dns_servers(conf);
  size_t tried = 0;
  bool answered = false, last_is_address = false;
  for (; tried < servers.size() && !answered; ++tried) {
    const std::string& server = servers[tried];
    last_is_address = is_ipv4_text(server.c_str());
    utl_stream_c why;
    if (!last_is_address) {
      why << "not an address";
    } else if (_get_dns_recs(server.c_str(), name.c_str(), out, why) == 0) {
      answered = true;
      break;
    }
    ZKTR_PRINT(TR_ERROR, "Unable to query %s for %s: %s\n", server.c_str(), name.c_str(),
               why.length() ? why.c_str() : "error unknown");
  }
  if (tried == servers.size() && !answered) --tried;
  if (servers.empty() || !last_is_address) {
    message_c m("ER00253");
    m << name.c_str();
    append_message(error, m);
    out.clear();
    return false;
  }
  if (!answered || out.empty()) {
    message_c m("ER00255");
    m << name.c_str();
    append_message(error, m);
    out.clear();
    return false;
  }
  const std::string& first = servers[tried];
  trace_addresses(name, first, out);
  for (size_t i = tried + 1; i < servers.size(); ++i) {
    const std::string& server = servers[i];
    std::vector<uint32_t> other;
    utl_stream_c why;
    if (!is_ipv4_text(server.c_str()) || _get_dns_recs(server.c_str(), name.c_str(), other, why) != 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to query %s for %s: %s\n", server.c_str(), name.c_str(),
                 why.length() ? why.c_str() : "not an address");
      continue;
    }
    trace_addresses(name, server, other);
    if (!net_info_c::are_ips_identical(out, other)) {
      message_c m("ER00256");
      m << name.c_str() << first.c_str() << server.c_str();
      append_message(error, m);
      consistent = false;
      out.clear();
      return false;
    }
  }
  return true;
}

bool net_resources_man_c::update_ttl(const char* server, const char* host, const char* key_file, utl_stream_c& error,
                                     uint32_t ttl, bool use_credentials, const char* user, const char* password) {
  ZKTR_ENTRY("net_resources_man_c::update_ttl");
  if (!is_dns_host_name(host)) {
    ZKTR_PRINT(TR_ERROR, "The host name is not a host name: no update\n");
    error << "Not a host name";
    return false;
  }
  ns_chat_c dns(server);
  if (key_file && *key_file) dns.set_UNIX_api(key_file);
  if (use_credentials) dns.set_WINDOWS_api(user, password);
  if (const int e = dns.set_ttl_for_A_rec(host, ttl)) {
    dns.get_error_text(error, e);
    return false;
  }
  return true;
}
