// CNetCfg: the IPv4 configuration of every network adapter of the running
// system through the IP Helper calls (platform/netcfg.h): names, hardware
// address, link speed and state, addresses and masks, gateways, DHCP, DNS and
// WINS servers, the DNS domain. It writes nothing. The system's 8-bit texts
// are taken in its ANSI code page (UTF-8 on this host) and held as UTF-16.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "devinject/dr_types.h"
#include "platform/netcfg.h"

namespace devinject {

struct DEVINJECT_API _IP_PAIR {
  std::u16string First;   // an address
  std::u16string Second;  // its mask, or a gateway's place ("0" first)
};

struct DEVINJECT_API _IP_SETTING {
  int32_t Version = 4;
  int32_t DhcpEnabled = 0;
  std::u16string DhcpServer;
  std::vector<_IP_PAIR> Addresses;
  std::vector<_IP_PAIR> Gateways;
  int32_t AutoDns = 0;
  std::vector<std::u16string> DnsServers;
  std::vector<std::u16string> WinsServers;
};

struct DEVINJECT_API _DR_NETWORK_ADAPTER {
  std::u16string AdapterName;
  std::u16string Description;
  uint32_t IsConnected = 0;
  uint32_t Speed = 0;  // Mbit/s
  std::u16string MacAddress;
  std::u16string DomainName;
  std::vector<_IP_SETTING> IpSettings;
};

class DEVINJECT_API CNetCfg {
 public:
  CNetCfg();
  explicit CNetCfg(CDRLog* log);
  CNetCfg(const char16_t* moduleName, const char16_t* logFileName);
  ~CNetCfg();
  CNetCfg(const CNetCfg&) = delete;
  // Both members copied; the logger stays the source's to release.
  CNetCfg& operator=(const CNetCfg& other);

  // Appends the machine's adapters and sets IsConnected of every adapter in the vector.
  DWORD GetNetworkAdapterInfo(std::vector<_DR_NETWORK_ADAPTER>& adapters);
  void ClearNetWorkAdapterList(std::vector<_DR_NETWORK_ADAPTER>& adapters);
  DWORD GetDnss(std::vector<std::u16string>& dnss, std::u16string& domain, int ipVersion);
  // Whether every address of the settings reaches one of its gateways (ARP).
  bool IsAdapterConnected(const std::vector<_IP_SETTING>& settings);

 private:
  friend struct netcfg_test_access;
  using row_list_t = std::vector<plat::netcfg::MIB_IFROW>;
  DWORD GetNetworkAdapterInfo4(std::vector<_DR_NETWORK_ADAPTER>& adapters);
  DWORD GetNativeAdapterInfo4(std::vector<uint8_t>& block, std::vector<const plat::netcfg::IP_ADAPTER_INFO*>& list);
  DWORD GetDnss4(std::vector<std::u16string>& dnss, std::u16string& domain);
  DWORD GetDnss4ByIndex(uint32_t index, std::vector<std::u16string>& dnss);
  DWORD GetAutoDns(const std::u16string& adapterName, int32_t& autoDns);
  DWORD GetIfTableList(row_list_t& rows);
  static bool IsHasPhysicalInterface(const row_list_t* rows);
  static bool GetSpeed(const row_list_t& rows, const std::u16string& mac, uint32_t& speed);
  bool IsAdapterConnected(const _DR_NETWORK_ADAPTER& adapter);
  static bool A2Wchar(const char* text, std::u16string& out);
  static bool MAC2Str(uint32_t length, const uint8_t* bytes, std::u16string& out);
  static void itowstr(uint32_t number, std::u16string& out, int radix);
  template <class... A>
  void Log(DWORD code, int level, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->Write(level, code, format, a...);
  }

  CDRLog* m_pLog = nullptr;
  BOOL m_bOwnLog = FALSE;
};

// CSetIp: static addresses, DHCP and DNS servers of one connection through
// netsh command lines (RunCmd: split into an argument vector, no shell). Each
// operation is non-zero when its command could be started, 0 with the last
// error set otherwise: 87 for a missing or unusable argument (an address that
// is not dotted IPv4, a name holding quotes or control characters), 206 for a
// line past 259 characters (refused, never cut), a registry error for an
// adapter without a connection name. netsh's own failures are in the log only.
// Made, assigned and destroyed as CNetCfg is.
class DEVINJECT_API CSetIp {
 public:
  CSetIp();
  explicit CSetIp(CDRLog* log);
  CSetIp(const char16_t* moduleName, const char16_t* logFileName);
  ~CSetIp();
  CSetIp(const CSetIp&) = delete;
  CSetIp& operator=(const CSetIp& other);

  int SetStaticIpByConnectName(const char16_t* connection, const char16_t* address, const char16_t* mask,
                               const char16_t* gateway);
  int SetStaticIpByAdapterName(const char16_t* adapter, const char16_t* address, const char16_t* mask,
                               const char16_t* gateway);
  int SetDHCPByConnectName(const char16_t* connection);
  int SetDHCPByByAdapterName(const char16_t* adapter);
  int SetStaticDnsByConnectName(const char16_t* connection, const char16_t* preferred, const char16_t* alternate);
  int SetStaticDnsByAdapterName(const char16_t* adapter, const char16_t* preferred, const char16_t* alternate);
  int SetDynamicDnsByConnectName(const char16_t* connection);
  int SetDynamicDnsByAdapterName(const char16_t* adapter);

 private:
  friend struct set_ip_test_access;
  static constexpr size_t line_chars = 260;
  int32_t GetConnectName(const char16_t* adapter, char16_t* buffer, DWORD bytes);
  static int IsIpvalid(const char16_t* address);
  int RunCommand(const std::u16string& line);
  // The line with its values, or empty with 206 logged when it would not fit.
  std::u16string Format(const std::u16string& line);
  template <class... A>
  void Log(DWORD code, int level, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->Write(level, code, format, a...);
  }

  CDRLog* m_pLog = nullptr;
  BOOL m_bOwnLog = FALSE;
};

}  // namespace devinject
