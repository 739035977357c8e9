// "SetDNSStaticIP": the adapter carrying an address also uses the requested
// DNS servers; the ones it uses already keep their place at the head of its
// search order, the others follow in the request's order.
#include <arpa/inet.h>
#include <strings.h>

#include <string>
#include <vector>

#include "exec_util.h"
#include "executor/rep_comm_exec.h"
#include "system_wrappers/network_adapter.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"

namespace rep_comm_exec_n {
namespace {

std::string text_of(const _bstr_t& b) { return wstring_to_utf8(b.str()); }

bool same_text(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// An IPv4 or IPv6 address text: nothing else reaches the adapter's method.
bool is_address(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

bool _set_dns_staticIP(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_set_dns_staticIP");
  std::string ip;
  std::vector<std::string> requested;
  get_text(*request.data(), "IP", &ip);
  get_string_list(*request.data(), "IpLst", &requested);
  bool result = true;
  const std::vector<win32::network_adapter_info> adapters = win32::physical_network_adapters();
  const win32::network_adapter_info* target = nullptr;
  for (const auto& a : adapters) {
    for (const auto& address : a.ip_addresses)
      if (same_text(text_of(address), ip)) target = &a;
    if (target) break;
  }
  if (target) {
    const std::string name = text_of(target->name);
    std::vector<std::string> wanted;
    for (const std::string& s : requested) {
      if (is_address(s)) wanted.push_back(s);
      else ZKTR_PRINT(TR_ERROR, "DNS server entry of %zu bytes is not an address: dropped\n", s.size());
    }
    for (const auto& current : target->dns_servers) {
      const std::string c = text_of(current);
      for (auto it = wanted.begin(); it != wanted.end(); ++it)
        if (same_text(*it, c)) {
          wanted.erase(it);
          break;
        }
    }
    if (wanted.empty()) {
      ZKTR_PRINT(TR_DEBUG, "No need to set DNS server of the network adapter %s.", name.c_str());
    } else {
      std::vector<_bstr_t> order = target->dns_servers;
      for (const std::string& s : wanted) order.emplace_back(s.c_str());
      bool reboot = false;
      int32_t error = 0;
      result = win32::call_adapter_config_method(target->device_id, u"SetDNSServerSearchOrder",
                                                 {{u"DNSServerSearchOrder", order}}, reboot, error);
      if (result) ZKTR_PRINT(TR_DEBUG, "Ok to set DNS server of the network adapter %s.", name.c_str());
      else ZKTR_PRINT(TR_ERROR, "Fail to set DNS server of the network adapter %s.The err is %ld", name.c_str(),
                      static_cast<long>(error));
    }
  }
  answer.data()->add_generic_value("Result", result);
  return true;
}

}  // namespace rep_comm_exec_n
