#include "devinject/netcfg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/win_error.h"

namespace devinject {

namespace nc = plat::netcfg;

namespace {

// What the system may hand back is bounded before it is allocated.
constexpr uint32_t net_block_max = 16u << 20;
// A chain of address entries is walked at most this far.
constexpr size_t net_chain_max = 4096;
constexpr uint32_t net_if_tries = 10;
constexpr int64_t net_if_wait_ms = 2000;

// The text of a fixed 8-bit field, up to its size.
std::string net_field(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

template <class F>
void net_walk(const nc::IP_ADDR_STRING& head, F each) {
  size_t n = 0;
  for (const nc::IP_ADDR_STRING* e = &head; e && n < net_chain_max; e = e->Next, ++n) each(*e, n);
}

}  // namespace

CNetCfg::CNetCfg() : m_pLog(new CDRLog()), m_bOwnLog(TRUE) {}
CNetCfg::CNetCfg(CDRLog* log) : m_pLog(log) {}
CNetCfg::CNetCfg(const char16_t* moduleName, const char16_t* logFileName)
    : m_pLog(new CDRLog(moduleName, logFileName)), m_bOwnLog(TRUE) {}

CNetCfg::~CNetCfg() {
  if (m_bOwnLog) delete m_pLog;
}

CNetCfg& CNetCfg::operator=(const CNetCfg& other) {
  if (this == &other) return *this;
  if (m_bOwnLog) delete m_pLog;
  m_pLog = other.m_pLog;
  m_bOwnLog = FALSE;
  return *this;
}

bool CNetCfg::A2Wchar(const char* text, std::u16string& out) {
  if (!text || !*text) return true;
  out = plat::utf8_to_utf16(text);
  return true;
}

bool CNetCfg::MAC2Str(uint32_t length, const uint8_t* bytes, std::u16string& out) {
  std::string text;
  char part[4];
  for (uint32_t i = 0; i < length && text.size() + 3 <= 100; ++i) {
    std::snprintf(part, sizeof part, i ? "-%.2x" : "%.2x", bytes[i]);
    text += part;
  }
  out = plat::utf8_to_utf16(text);
  return true;
}

void CNetCfg::itowstr(uint32_t number, std::u16string& out, int radix) {
  if (radix < 2 || radix > 36) radix = 10;
  std::u16string digits;
  do {
    const uint32_t d = number % uint32_t(radix);
    digits.insert(digits.begin(), char16_t(d < 10 ? u'0' + d : u'a' + d - 10));
    number /= uint32_t(radix);
  } while (number && digits.size() < 128);
  out = digits;
}

bool CNetCfg::IsHasPhysicalInterface(const row_list_t* rows) {
  if (!rows) return false;
  return std::any_of(rows->begin(), rows->end(), [](const nc::MIB_IFROW& r) { return r.dwPhysAddrLen != 0; });
}

bool CNetCfg::GetSpeed(const row_list_t& rows, const std::u16string& mac, uint32_t& speed) {
  if (rows.empty()) {
    speed = 100;
    return true;
  }
  for (const auto& r : rows) {
    std::u16string text;
    MAC2Str(std::min<uint32_t>(r.dwPhysAddrLen, nc::MAXLEN_PHYSADDR), r.bPhysAddr, text);
    if (text == mac) {
      speed = r.dwSpeed / 1000000;
      return true;
    }
  }
  speed = 0;
  return false;
}

DWORD CNetCfg::GetIfTableList(row_list_t& rows) {
  Log(0, 3, u"Entry CNetCfg::GetIfTableList");
  for (uint32_t attempt = 0; attempt < net_if_tries; ++attempt) {
    uint32_t size = 0;
    DWORD e = nc::GetIfTable(nullptr, &size, true);
    if (e != plat::ERROR_INSUFFICIENT_BUFFER) {
      Log(e, 0, u"GetIfTableList: GetIfTable for size failed");
      break;
    }
    if (size < sizeof(nc::MIB_IFTABLE) || size > net_block_max) {
      Log(ERR_NOT_ENOUGH_MEMORY, 0, u"GetIfTableList: Not enough memory for MIB_IFTABLE");
      break;
    }
    std::vector<uint8_t> buffer(size);
    auto* table = reinterpret_cast<nc::MIB_IFTABLE*>(buffer.data());
    e = nc::GetIfTable(table, &size, true);
    if (e) {
      Log(e, 0, u"GetIfTable failed.");
      continue;
    }
    const size_t room = (buffer.size() - offsetof(nc::MIB_IFTABLE, table)) / sizeof(nc::MIB_IFROW);
    const row_list_t got(table->table, table->table + std::min<size_t>(table->dwNumEntries, room));
    if (IsHasPhysicalInterface(&got)) {
      Log(0, 0, u"Get interface tale success.");
      rows.insert(rows.end(), got.begin(), got.end());
      break;
    }
    Log(0, 1, u"There is no physical interface, try %d times", attempt);
    plat::clock().sleep_for(net_if_wait_ms);
  }
  Log(0, 3, u"Exit CNetCfg::GetIfTableList");
  return 0;
}

DWORD CNetCfg::GetNativeAdapterInfo4(std::vector<uint8_t>& block,
                                     std::vector<const nc::IP_ADAPTER_INFO*>& list) {
  Log(0, 3, u"CNetCfg::GetNativeAdapterInfo4");
  uint32_t size = 0;
  DWORD e = nc::GetAdaptersInfo(nullptr, &size);
  if (e != plat::ERROR_BUFFER_OVERFLOW) {
    Log(e, 0, u"DrNet::GetNativeAdapterInfo: GetAdaptersInfo for size failed");
    return e;
  }
  if (size < sizeof(nc::IP_ADAPTER_INFO) || size > net_block_max) {
    Log(ERR_NOT_ENOUGH_MEMORY, 0, u"DrNet::GetNativeAdapterInfo: Not enough memory for IP_ADAPTER_INFO");
    return ERR_NOT_ENOUGH_MEMORY;
  }
  // Aligned for the records the system lays out in it.
  block.assign(size + alignof(nc::IP_ADAPTER_INFO), 0);
  auto* info = reinterpret_cast<nc::IP_ADAPTER_INFO*>(block.data());
  e = nc::GetAdaptersInfo(info, &size);
  if (e) {
    Log(e, 0, u"DrNet::GetNativeAdapterInfo: GetAdaptersInfo failed");
    block.clear();
    return e;
  }
  size_t n = 0;
  for (const nc::IP_ADAPTER_INFO* a = info; a && n < net_chain_max; a = a->Next, ++n)
    if (a->AddressLength != 0) list.push_back(a);
  Log(0, 3, u"Exit CNetCfg::GetNativeAdapterInfo4");
  return 0;
}

DWORD CNetCfg::GetDnss4(std::vector<std::u16string>& dnss, std::u16string& domain) {
  Log(0, 3, u"Entry CNetCfg::GetDnss4");
  uint32_t size = 0;
  DWORD e = nc::GetNetworkParams(nullptr, &size);
  if (e != plat::ERROR_BUFFER_OVERFLOW) {
    Log(e, 0, u"GetNetworkParamsGetNetworkParams failed for get buffer length");
    return e;
  }
  if (size < sizeof(nc::FIXED_INFO) || size > net_block_max) {
    Log(ERR_NOT_ENOUGH_MEMORY, 0, u"DrNet::GetDnsList: Not enough memory for PFIXED_INFO");
    return ERR_NOT_ENOUGH_MEMORY;
  }
  std::vector<uint8_t> block(size + alignof(nc::FIXED_INFO));
  auto* info = reinterpret_cast<nc::FIXED_INFO*>(block.data());
  e = nc::GetNetworkParams(info, &size);
  if (e) {
    Log(e, 0, u"DrNet::GetDnsList: GetNetworkParams for DNS failed");
  } else {
    domain.clear();
    A2Wchar(net_field(info->DomainName, sizeof info->DomainName).c_str(), domain);
    net_walk(info->DnsServerList, [&](const nc::IP_ADDR_STRING& s, size_t) {
      std::u16string t;
      A2Wchar(net_field(s.IpAddress, sizeof s.IpAddress).c_str(), t);
      dnss.push_back(t);
    });
  }
  Log(e, 3, u"Exit CNetCfg::GetDnss4");
  return e;
}

DWORD CNetCfg::GetDnss4ByIndex(uint32_t index, std::vector<std::u16string>& dnss) {
  Log(0, 3, u"Entry CNetCfg::GetDnss4ByIndex");
  uint32_t size = 0;
  DWORD e = nc::GetPerAdapterInfo(index, nullptr, &size);
  std::vector<uint8_t> block;
  if (e == plat::ERROR_BUFFER_OVERFLOW) {
    if (size < sizeof(nc::IP_PER_ADAPTER_INFO) || size > net_block_max) {
      e = ERR_NOT_ENOUGH_MEMORY;
    } else {
      block.assign(size + alignof(nc::IP_PER_ADAPTER_INFO), 0);
      e = nc::GetPerAdapterInfo(index, reinterpret_cast<nc::IP_PER_ADAPTER_INFO*>(block.data()), &size);
    }
  } else if (!e) {
    e = ERR_GEN_FAILURE;
  }
  if (e) {
    Log(e, 0, u"GetPerAdapterInfo failed, for index:%d", index);
    return e;
  }
  const auto* info = reinterpret_cast<const nc::IP_PER_ADAPTER_INFO*>(block.data());
  net_walk(info->DnsServerList, [&](const nc::IP_ADDR_STRING& s, size_t) {
    std::u16string t;
    A2Wchar(net_field(s.IpAddress, sizeof s.IpAddress).c_str(), t);
    dnss.push_back(t);
  });
  Log(0, 3, u"Exit CNetCfg::GetDnss4ByIndex");
  return 0;
}

DWORD CNetCfg::GetAutoDns(const std::u16string& adapterName, int32_t& autoDns) {
  Log(0, 3, u"Entry CNetCfg::GetAutoDns");
  autoDns = 0;
  const std::u16string key_name = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + adapterName;
  plat::hkey_t key = nullptr;
  DWORD e = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, key_name.c_str(), plat::KEY_QUERY_VALUE, &key);
  if (!e) {
    std::vector<uint8_t> data(1024 + 2, 0);
    uint32_t size = 1024, type = 0;
    e = plat::reg_query_value(key, u"NameServer", &type, data.data(), &size);
    if (!e) {
      const std::u16string text = plat::utf16le_units(data.data(), std::min<uint32_t>(size, 1024));
      autoDns = text.empty() || text[0] == 0 ? 1 : 0;
    } else if (e == 234) {
      autoDns = 1;
    }
    plat::reg_close_key(key);
  }
  Log(0, 3, u"Exit CNetCfg::GetAutoDns");
  return e;
}

bool CNetCfg::IsAdapterConnected(const _DR_NETWORK_ADAPTER& adapter) {
  if (adapter.AdapterName.empty()) {
    plat::set_last_error(ERR_INVALID_PARAMETER);
    Log(ERR_INVALID_PARAMETER, 0, u"CNetCfg::IsAdapterConnected: Input adapter is invalid");
    return false;
  }
  uint32_t status = 1;
  const DWORD e = nc::query_media_connect_status(plat::utf16_to_utf8(adapter.AdapterName), &status);
  if (e == plat::ERROR_FILE_NOT_FOUND) {
    Log(e, 0, u"CNetCfg::IsAdapterConnected: CreateFileW[%s] failed", u"\\\\.\\" + adapter.AdapterName);
    return false;
  }
  if (e) {
    Log(e, 0, u"CNetCfg::IsAdapterConnected: DeviceIoControl(IOCTL_NDIS_QUERY_GLOBAL_STATS)");
    return false;
  }
  return status == 0;
}

bool CNetCfg::IsAdapterConnected(const std::vector<_IP_SETTING>& settings) {
  for (const auto& s : settings)
    for (const auto& address : s.Addresses) {
      in_addr from{};
      ::inet_pton(AF_INET, plat::utf16_to_utf8(address.First).c_str(), &from);
      bool answered = false;
      for (const auto& g : s.Gateways) {
        if (g.First.empty()) break;
        in_addr to{};
        ::inet_pton(AF_INET, plat::utf16_to_utf8(g.First).c_str(), &to);
        uint8_t mac[8] = {};
        uint32_t len = 6;
        if (nc::SendARP(to.s_addr, from.s_addr, mac, &len) == 0) {
          answered = true;
          break;
        }
      }
      if (!answered) return false;
    }
  return true;
}

DWORD CNetCfg::GetNetworkAdapterInfo4(std::vector<_DR_NETWORK_ADAPTER>& adapters) {
  Log(0, 3, u"CNetCfg::GetNetworkAdapterInfo4");
  std::vector<uint8_t> block;
  std::vector<const nc::IP_ADAPTER_INFO*> list;
  if (const DWORD e = GetNativeAdapterInfo4(block, list)) {
    Log(e, 0, u"GetNativeAdapterInfo4 failed.");
    return e;
  }
  Log(0, 2, u"There is %d adapters in the host.", list.size());
  row_list_t rows;
  if (GetIfTableList(rows)) Log(0, 1, u"GetIfTableList failed.");
  for (const nc::IP_ADAPTER_INFO* a : list) {
    _DR_NETWORK_ADAPTER out;
    A2Wchar(net_field(a->AdapterName, sizeof a->AdapterName).c_str(), out.AdapterName);
    A2Wchar(net_field(a->Description, sizeof a->Description).c_str(), out.Description);
    MAC2Str(std::min<uint32_t>(a->AddressLength, nc::MAX_ADAPTER_ADDRESS_LENGTH), a->Address, out.MacAddress);
    std::vector<std::u16string> unused;
    if (GetDnss4(unused, out.DomainName)) Log(0, 1, u"GetDomain name failed.");
    GetSpeed(rows, out.MacAddress, out.Speed);
    _IP_SETTING ip;
    ip.Version = 4;
    net_walk(a->IpAddressList, [&](const nc::IP_ADDR_STRING& s, size_t) {
      _IP_PAIR p;
      A2Wchar(net_field(s.IpAddress, sizeof s.IpAddress).c_str(), p.First);
      A2Wchar(net_field(s.IpMask, sizeof s.IpMask).c_str(), p.Second);
      ip.Addresses.push_back(p);
    });
    net_walk(a->GatewayList, [&](const nc::IP_ADDR_STRING& s, size_t place) {
      _IP_PAIR p;
      A2Wchar(net_field(s.IpAddress, sizeof s.IpAddress).c_str(), p.First);
      itowstr(uint32_t(place), p.Second, 10);
      ip.Gateways.push_back(p);
    });
    if (a->HaveWins) {
      ip.WinsServers.resize(2);
      A2Wchar(net_field(a->PrimaryWinsServer.IpAddress, 16).c_str(), ip.WinsServers[0]);
      A2Wchar(net_field(a->SecondaryWinsServer.IpAddress, 16).c_str(), ip.WinsServers[1]);
    }
    if (a->DhcpEnabled) A2Wchar(net_field(a->DhcpServer.IpAddress, 16).c_str(), ip.DhcpServer);
    ip.DhcpEnabled = int32_t(a->DhcpEnabled);
    if (GetDnss4ByIndex(a->Index, ip.DnsServers)) Log(0, 1, u"GetDnss4ByIndex failed, for adapter:%s", out.AdapterName);
    GetAutoDns(out.AdapterName, ip.AutoDns);
    out.IpSettings.push_back(std::move(ip));
    adapters.push_back(std::move(out));
  }
  Log(0, 3, u"Exit CNetCfg::GetNetworkAdapterInfo4");
  return 0;
}

DWORD CNetCfg::GetNetworkAdapterInfo(std::vector<_DR_NETWORK_ADAPTER>& adapters) {
  Log(0, 3, u"Enter DrNet::GetNetworkAdapterInfo");
  const DWORD result = GetNetworkAdapterInfo4(adapters);
  if (result)
    Log(result, 0, u"GetNetworkAdapterInfo4 failed.");
  else
    Log(0, 2, u"GetNetworkAdapterInfo4 success. Adapter numbers:%d", adapters.size());
  for (auto& a : adapters) a.IsConnected = IsAdapterConnected(a) ? 1 : 0;
  Log(result, 3, u"Exit DrNet::GetNetworkAdapterInfo");
  return result;
}

CSetIp::CSetIp() : m_pLog(new CDRLog()), m_bOwnLog(TRUE) {}
CSetIp::CSetIp(CDRLog* log) : m_pLog(log) {}
CSetIp::CSetIp(const char16_t* moduleName, const char16_t* logFileName)
    : m_pLog(new CDRLog(moduleName, logFileName)), m_bOwnLog(TRUE) {}

CSetIp::~CSetIp() {
  if (m_bOwnLog) delete m_pLog;
}

CSetIp& CSetIp::operator=(const CSetIp& other) {
  if (this == &other) return *this;
  if (m_bOwnLog) delete m_pLog;
  m_pLog = other.m_pLog;
  m_bOwnLog = FALSE;
  return *this;
}

void CNetCfg::ClearNetWorkAdapterList(std::vector<_DR_NETWORK_ADAPTER>& adapters) { adapters.clear(); }

DWORD CNetCfg::GetDnss(std::vector<std::u16string>& dnss, std::u16string& domain, int ipVersion) {
  Log(0, 3, u"Entry CNetCfg::GetDnss IPVer:%d", ipVersion);
  DWORD result = 0;
  if (ipVersion == 4) {
    result = GetDnss4(dnss, domain);
    Log(result, 2, result ? u"GetDnss4 failed." : u"GetDnss4 Success.");
  } else {
    Log(DWORD(-1), 0, u"Don't support IPV6 now.");
    result = 0xFFFFFFFF;
  }
  Log(result, 3, u"Exit CNetCfg::GetDnss");
  return result;
}

}  // namespace devinject
