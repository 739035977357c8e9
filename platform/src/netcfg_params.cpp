// IP Helper's interface table, network parameters and per-adapter DNS
// servers, and the NDIS media state, over the adapter table and the kernel.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/netcfg.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/win_error.h"

namespace plat::netcfg {
namespace {

constexpr uint32_t params_error_not_found = 1168;

void params_put_text(char* field, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

bool params_ipv4(const std::string& s) { return !s.empty() && s.find(':') == std::string::npos; }

// The adapter's Index as GetAdaptersInfo gives it.
uint32_t params_index(const adapter_s& a, size_t place) {
  const std::string& id = a.device_id;
  if (!id.empty() && id.size() <= 10 && id.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long long n = std::strtoull(id.c_str(), nullptr, 10);
    if (n <= 0xFFFFFFFFull) return static_cast<uint32_t>(n);
  }
  return static_cast<uint32_t>(place + 1);
}

std::string params_text(const char16_t* name) {
  hkey_t k = nullptr;
  if (reg_open_key(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", KEY_QUERY_VALUE, &k))
    return {};
  std::u16string text(260, u'\0');
  uint32_t size = uint32_t(text.size() * 2), type = 0;
  const uint32_t e = reg_query_value(k, name, &type, text.data(), &size);
  reg_close_key(k);
  if (e || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  text.resize(size / 2);
  while (!text.empty() && text.back() == 0) text.pop_back();
  return utf16_to_utf8(text);
}

// A list of addresses into a head entry and the entries after it, the head always.
void params_put_list(IP_ADDR_STRING* head, const std::vector<std::string>& addrs, IP_ADDR_STRING* extra) {
  std::memset(head, 0, sizeof *head);
  IP_ADDR_STRING* last = nullptr;
  for (const auto& a : addrs) {
    IP_ADDR_STRING* e = last ? extra++ : head;
    std::memset(e, 0, sizeof *e);
    params_put_text(e->IpAddress, sizeof e->IpAddress, a);
    if (last) last->Next = e;
    last = e;
  }
}

std::vector<std::string> params_v4(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs)
    if (params_ipv4(a)) out.push_back(a);
  return out;
}

}  // namespace

uint32_t GetIfTable(MIB_IFTABLE* table, uint32_t* size, bool sorted) {
  if (!size) return ERROR_INVALID_PARAMETER;
  std::vector<MIB_IFROW> rows = interface_rows();
  if (sorted)
    std::stable_sort(rows.begin(), rows.end(), [](const MIB_IFROW& a, const MIB_IFROW& b) { return a.dwIndex < b.dwIndex; });
  const size_t needed = offsetof(MIB_IFTABLE, table) + std::max<size_t>(rows.size(), 1) * sizeof(MIB_IFROW);
  if (!table || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<uint32_t>(rows.size());
  if (!rows.empty()) std::memcpy(table->table, rows.data(), rows.size() * sizeof(MIB_IFROW));
  return 0;
}

uint32_t GetNetworkParams(FIXED_INFO* info, uint32_t* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> servers;
  for (const auto& a : read_adapters())
    for (const auto& s : params_v4(a.dns_servers))
      if (std::find(servers.begin(), servers.end(), s) == servers.end()) servers.push_back(s);
  const size_t needed = sizeof(FIXED_INFO) + (servers.size() > 1 ? servers.size() - 1 : 0) * sizeof(IP_ADDR_STRING);
  if (!info || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, needed);
  params_put_text(info->HostName, sizeof info->HostName, params_text(u"Hostname"));
  params_put_text(info->DomainName, sizeof info->DomainName, params_text(u"Domain"));
  params_put_list(&info->DnsServerList, servers, reinterpret_cast<IP_ADDR_STRING*>(info + 1));
  info->NodeType = 1;
  return 0;
}

uint32_t GetPerAdapterInfo(uint32_t index, IP_PER_ADAPTER_INFO* info, uint32_t* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  const std::vector<adapter_s> list = read_adapters();
  size_t place = 0;
  while (place < list.size() && params_index(list[place], place) != index) ++place;
  if (place == list.size()) return params_error_not_found;
  const std::vector<std::string> servers = params_v4(list[place].dns_servers);
  const size_t needed =
      sizeof(IP_PER_ADAPTER_INFO) + (servers.size() > 1 ? servers.size() - 1 : 0) * sizeof(IP_ADDR_STRING);
  if (!info || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, needed);
  info->AutoconfigEnabled = 1;
  params_put_list(&info->DnsServerList, servers, reinterpret_cast<IP_ADDR_STRING*>(info + 1));
  return 0;
}

uint32_t query_media_connect_status(std::string_view adapter_name, uint32_t* status) {
  const std::vector<adapter_s> list = read_adapters();
  for (size_t place = 0; place < list.size(); ++place) {
    if (adapter_name.empty() || list[place].guid.size() != adapter_name.size() ||
        !std::equal(adapter_name.begin(), adapter_name.end(), list[place].guid.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); }))
      continue;
    MIB_IFROW row{};
    row.dwIndex = params_index(list[place], place);
    if (const uint32_t e = GetIfEntry(&row)) return e;
    if (status) *status = row.dwOperStatus == IF_OPER_STATUS_OPERATIONAL ? 0 : 1;
    return 0;
  }
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace plat::netcfg
