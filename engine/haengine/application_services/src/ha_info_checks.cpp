// The host HA information's checks of the host's own DNS record on each DNS
// server that matters, of the ping address, and the host's qualified name.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "application_services/ha_info.h"
#include "ms_cluster/ms_cluster.h"
#include "network_services/ns_chat.h"
#include "storage_utilities/ping.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {

// The ping check's tries and seconds per try.
constexpr int32_t ha_ping_tries = 3;
constexpr int32_t ha_ping_wait_s = 10;

std::string ha_dns_dotted(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF);
  return text;
}

// The plain password lives only here and is wiped when the object goes.
class ha_dns_password_c {
 public:
  ~ha_dns_password_c() {
    volatile char* p = _text;
    for (size_t i = 0; i < sizeof _text; ++i) p[i] = 0;
  }
  // From the protected stored form; false when it does not decrypt.
  bool reveal(const char* stored) {
    if (!stored || !*stored) return false;
    size_t length = sizeof _text - 1;
    if (!utl_stream_c(stored, std::strlen(stored)).decrypt_from_base64_into(_text, &length)) return false;
    _text[length] = 0;
    return true;
  }
  const char* text() const { return _text; }

 private:
  char _text[1024] = {};
};

}  // namespace

void ha_info_c::set_cluster(ms_cluster_c* cluster) {
  _cluster = cluster;
  _set_cluster(cluster);
}

void ha_info_c::_try_update_dns_record(ha_info_params_s& params) {
  ZKTR_ENTRY("ha_info_c::_try_update_dns_record");
  if (!params.try_dns_update) return;
  std::string name;
  if (!params.vm_fqdn.empty()) {
    ZKTR_PRINT(TR_DEBUG, "check fqdn:%s\n", params.vm_fqdn.c_str());
    if (params.vm_fqdn.find('.') != std::string::npos) name = params.vm_fqdn;
  } else if (params.master_fqdn.find('.') != std::string::npos) {
    name = params.master_fqdn;
  }
  if (name.empty()) return;
  // Empty when the network information was not gathered.
  for (const auto& server : dns_servers()) params.public_dns_list.push_back(ha_dns_dotted(server->address()));
  for (const std::string& server : params.public_dns_list) {
    // An empty entry stands for no server: nothing to refuse.
    const bool can = server.empty() ||
                     can_update_dns_ttl(server.c_str(), name.c_str(), params.dns_key_file_name.c_str(),
                                        params.bmr_reverse_replication, params.domain_admin_name.c_str(),
                                        params.domain_password.c_str());
    ZKTR_PRINT(TR_DEBUG, "Can DNS server %s be updated? %s\n", server.empty() ? "NULL" : server.c_str(),
               can ? "Yes" : "No");
    if (!can) failed_dns_servers.push_back(server);
  }
}

bool ha_info_c::can_update_dns_ttl(const char* server, const char* name, const char* key_file, bool use_credentials,
                                   const char* user, const char* password) {
  ZKTR_ENTRY("ha_info_c::can_update_dns_ttl");
  ns_chat_c dns(server);
  if (key_file && *key_file) dns.set_UNIX_api(key_file);
  if (use_credentials) {
    // A password that does not decrypt is no password: sending whatever the
    // decoding left would update unsigned or with a wrong secret, so the
    // server counts as failed.
    ha_dns_password_c plain;
    if (!plain.reveal(password)) {
      ZKTR_PRINT(TR_ERROR, "Fail to decrypt the password\n");
      return false;
    }
    if (dns.set_WINDOWS_api(user, plain.text()) != 0) return false;
  }
  ns_chat_c::ttl_list_t ttls;
  if (dns.query_A_rec(name, &ttls) != 0) return false;
  for (const auto& record : ttls) {
    // -1: a record whose TTL is 0.
    const uint32_t ttl = record.second < 0 ? 0u : static_cast<uint32_t>(record.second);
    if (dns.set_ttl_for_A_rec(name, ttl + 1) != 0) continue;
    if (dns.set_ttl_for_A_rec(name, ttl) == 0) return true;
    // The first write took: the record now has the longer TTL.
    ZKTR_PRINT(TR_WARNING, "DNS server %s took the TTL %u of %s but not its return to %u\n", server, ttl + 1, name,
               ttl);
  }
  return false;
}

void ha_info_c::_ping_check(const ha_info_params_s& params) {
  ZKTR_ENTRY("ha_info_c::_ping_check");
  if (!params.ping_check) return;
  ZKTR_PRINT(TR_DEBUG, "Ping check of %s\n", params.ping_ip.c_str());
  ping_c ping;
  can_ping = !params.ping_ip.empty() && ping._pr_pack(params.ping_ip.c_str(), ha_ping_tries, ha_ping_wait_s);
  ZKTR_PRINT(TR_DEBUG, "Ping check : %s.\n", can_ping ? "True" : "False");
}

bool ha_info_c::get_fully_qualified_name(const char* ip, utl_stream_c& out) {
  ZKTR_ENTRY("ha_info_c::get_fully_qualified_name");
  utl_stream_c computer;
  if (_cluster && _cluster->is_cluster_running()) {
    utl_stream_c network_name;
    if (!net_info_c::get_host_name(ip, network_name, _cluster)) {
      ZKTR_PRINT(TR_ERROR, "Unable to find cluster network name for ip %s\n", ip ? ip : "");
      for (const std::string& line : _cluster->take_errors()) ZKTR_PRINT(TR_ERROR, "%s\n", line.c_str());
      return false;
    }
    if (!get_computer_name(plat::ComputerNameDnsFullyQualified, computer)) {
      ZKTR_PRINT(TR_ERROR, "Unable to get fully qualified DNS name\n");
      return false;
    }
    const char* dot = std::strchr(computer.c_str(), '.');
    out.truncate(0);
    out << network_name.c_str() << (dot ? dot : "");
    return true;
  }
  if (!get_computer_name(plat::ComputerNameDnsFullyQualified, computer)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get fully qualified DNS name\n");
    return false;
  }
  out.truncate(0);
  out << computer.c_str();
  return true;
}
