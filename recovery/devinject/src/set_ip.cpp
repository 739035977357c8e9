// CSetIp: netsh command lines for one connection's addresses and DNS servers.
#include <arpa/inet.h>

#include <cstring>

#include "devinject/netcfg.h"
#include "devinject/sys_utils.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf.h"

namespace devinject {
namespace {

constexpr DWORD err_invalid = ERR_INVALID_PARAMETER;

bool is_zero_address(const char16_t* a) { return std::u16string_view(a) == u"0.0.0.0"; }

// Values pasted between quotes or as words of a command line: a dotted IPv4
// address, a connection name without quotes or control characters.
bool dotted(const char16_t* a) {
  in_addr out{};
  return a && ::inet_pton(AF_INET, plat::utf16_to_utf8(a).c_str(), &out) == 1;
}
bool plain_name(const char16_t* n) {
  if (!n || !*n) return false;
  for (const char16_t* p = n; *p; ++p)
    if (*p < 0x20 || *p == 0x7F || *p == u'"') return false;
  return true;
}

int refuse(DWORD code) {
  plat::set_last_error(code);
  return 0;
}

enum class dns_form_e { dns, dnsserver, dnsservers };

dns_form_e dns_form() {
  CWinVer v;
  if (!v.ok()) return dns_form_e::dnsservers;
  if (v.info.major == 5 && (v.info.minor == 1 || v.info.minor == 2)) return dns_form_e::dns;
  if (v.info.major == 6 && v.info.minor == 0) return dns_form_e::dnsserver;
  return dns_form_e::dnsservers;
}

std::u16string quoted(const char16_t* name) { return u"\"" + std::u16string(name) + u"\""; }

}  // namespace

int CSetIp::IsIpvalid(const char16_t* address) { return address && !is_zero_address(address) ? 1 : 0; }

std::u16string CSetIp::Format(const std::u16string& line) {
  if (line.size() < line_chars) return line;
  Log(ERR_FILENAME_EXCED_RANGE, 0, u"Command line of %d characters is too long, not run: [%s]", int(line.size()),
      line.substr(0, 64));
  plat::set_last_error(ERR_FILENAME_EXCED_RANGE);
  return {};
}

int CSetIp::RunCommand(const std::u16string& line) {
  if (line.empty()) return 0;
  Log(0, 2, u"===> Run Command: [%s]", line);
  std::vector<std::u16string> lines;
  const BOOL rc = RunCmd(line, lines);
  for (const auto& l : lines) Log(0, 2, u" \\> %s", l);
  Log(0, 2, u"<=== End Run Command. Returned %d", int(rc));
  return rc ? 1 : 0;
}

int CSetIp::SetStaticIpByConnectName(const char16_t* connection, const char16_t* address, const char16_t* mask,
                                     const char16_t* gateway) {
  Log(0, 3, u"Entry CSetIp::SetStaticIpByConnectName");
  Log(0, 3, u"Connection Name:[%s]; IP Address:[%s]; Mask:[%s]; Gate Way:[%s]", connection, address, mask, gateway);
  const bool with_gateway = gateway && *gateway && !is_zero_address(gateway);
  if (!connection || !IsIpvalid(address) || !IsIpvalid(mask) || !plain_name(connection) || !dotted(address) ||
      !dotted(mask) || (with_gateway && !dotted(gateway))) {
    Log(0, 3, u"Exit CSetIp::SetStaticIpByConnectName");
    return refuse(err_invalid);
  }
  std::u16string line = u"netsh interface ip set address " + quoted(connection) + u" static " +
                        std::u16string(address) + u" " + std::u16string(mask);
  if (with_gateway) line += u" " + std::u16string(gateway) + u" 1";
  const int rc = RunCommand(Format(line));
  Log(0, 3, u"Exit CSetIp::SetStaticIpByConnectName");
  return rc;
}

int CSetIp::SetDHCPByConnectName(const char16_t* connection) {
  Log(0, 3, u"Entry CSetIp::SetDHCPByConnectName");
  Log(0, 3, u"Connection Name: [%s]", connection);
  if (!plain_name(connection)) {
    Log(0, 3, u"Exit CSetIp::SetDHCPByConnectName");
    return refuse(err_invalid);
  }
  const int rc = RunCommand(Format(u"netsh interface ip set address name=" + quoted(connection) + u" source=dhcp"));
  if (rc) RunCommand(u"ipconfig /renew");
  Log(0, 3, u"Exit CSetIp::SetDHCPByConnectName");
  return rc;
}

int CSetIp::SetStaticDnsByConnectName(const char16_t* connection, const char16_t* preferred,
                                      const char16_t* alternate) {
  Log(0, 3, u"Entry CSetIp::SetStaticDnsByConnectName");
  Log(0, 3, u"Connection Name:[%s], IP Address:[%s], Alter DNS:[%s]", connection, preferred, alternate);
  const bool with_alternate = alternate && *alternate && !is_zero_address(alternate);
  if (!connection || !IsIpvalid(preferred) || !plain_name(connection) || !dotted(preferred) ||
      (with_alternate && !dotted(alternate))) {
    Log(0, 3, u"Exit CSetIp::SetStaticDnsByConnectName");
    return refuse(err_invalid);
  }
  const dns_form_e form = dns_form();
  const std::u16string name = quoted(connection);
  std::u16string set, add;
  switch (form) {
    case dns_form_e::dns:
      set = u"netsh interface ip set dns " + name + u" " + preferred;
      add = u"netsh interface ip add dns " + name + u" ";
      break;
    case dns_form_e::dnsserver:
      set = u"netsh interface ip set dnsserver " + name + u" static " + preferred + u" primary";
      add = u"netsh interface ip add dnsserver " + name + u" ";
      break;
    case dns_form_e::dnsservers:
      set = u"netsh interface ip set dnsservers " + name + u" static " + preferred + u" primary";
      add = u"netsh interface ip add dnsservers " + name + u" ";
      break;
  }
  int rc = RunCommand(Format(set));
  if (rc && with_alternate) rc = RunCommand(Format(add + alternate + u" index=2"));
  Log(0, 3, u"Exit CSetIp::SetStaticDnsByConnectName");
  return rc;
}

int CSetIp::SetDynamicDnsByConnectName(const char16_t* connection) {
  Log(0, 3, u"Entry SetDynamicDnsByConnectName");
  Log(0, 3, u"Connection Name:[%s]", connection);
  if (!plain_name(connection)) {
    Log(0, 3, u"Exit SetDynamicDnsByConnectName");
    return refuse(err_invalid);
  }
  const std::u16string word = dns_form() == dns_form_e::dns ? u"dns" : u"dnsserver";
  const int rc = RunCommand(Format(u"netsh interface ip set " + word + u" " + quoted(connection) + u" source=dhcp"));
  Log(0, 3, u"Exit SetDynamicDnsByConnectName");
  return rc;
}

int32_t CSetIp::GetConnectName(const char16_t* adapter, char16_t* buffer, DWORD bytes) {
  // The adapter's name is one key of the path, never a way to another.
  if (!adapter || !*adapter || std::u16string_view(adapter).find(u'\\') != std::u16string_view::npos)
    return int32_t(err_invalid);
  const std::u16string key_name =
      u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" +
      std::u16string(adapter) + u"\\Connection";
  if (key_name.size() >= line_chars) return int32_t(ERR_FILENAME_EXCED_RANGE);
  plat::hkey_t key = nullptr;
  uint32_t e = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, key_name.c_str(), plat::KEY_QUERY_VALUE, &key);
  if (e) return int32_t(e);
  uint32_t type = 0, size = bytes;
  std::memset(buffer, 0, bytes);
  e = plat::reg_query_value(key, u"Name", &type, buffer, &size);
  plat::reg_close_key(key);
  if (!e && type != plat::REG_SZ) e = ERR_INVALID_DATA;
  // The buffer keeps its last character for the end of the text.
  if (!e && size >= bytes) e = 234;
  if (!e) buffer[bytes / sizeof(char16_t) - 1] = 0;
  return int32_t(e);
}

namespace {
// The adapter forms: the connection name read, then the connection form.
template <class F>
int by_adapter(CSetIp* self, CDRLog* log, const char16_t* adapter, const char16_t* exit_line, F&& connection_form,
               int32_t (CSetIp::*get)(const char16_t*, char16_t*, DWORD)) {
  char16_t name[260] = {};
  const int32_t e = (self->*get)(adapter, name, DWORD(sizeof name));
  int rc = 0;
  if (e) {
    if (log) log->Write(0, DWORD(e), u"Get connection name failed, for adapter;%s", adapter);
    plat::set_last_error(uint32_t(e));
  } else {
    rc = connection_form(name);
  }
  if (log) log->Write(3, 0, exit_line);
  return rc;
}
}  // namespace

int CSetIp::SetStaticIpByAdapterName(const char16_t* adapter, const char16_t* address, const char16_t* mask,
                                     const char16_t* gateway) {
  Log(0, 3, u"Entry CSetIp::SetStaticIpByAdapterName");
  Log(0, 3, u"Adapter Name:[%s]; IP Address:[%s]; Mask:[%s]; Gate Way:[%s]", adapter, address, mask, gateway);
  if (!adapter || !address || !mask) {
    Log(0, 3, u"Exit CSetIp::SetStaticIpByAdapterName");
    return refuse(err_invalid);
  }
  return by_adapter(
      this, m_pLog, adapter, u"Exit CSetIp::SetStaticIpByAdapterName",
      [&](const char16_t* c) { return SetStaticIpByConnectName(c, address, mask, gateway); }, &CSetIp::GetConnectName);
}

int CSetIp::SetDHCPByByAdapterName(const char16_t* adapter) {
  Log(0, 3, u"Entry CSetIp::SetDHCPByByAdapterName");
  Log(0, 3, u"Adapter Name:[%s]", adapter);
  return by_adapter(
      this, m_pLog, adapter, u"Exit CSetIp::SetDHCPByByAdapterName",
      [&](const char16_t* c) { return SetDHCPByConnectName(c); }, &CSetIp::GetConnectName);
}

int CSetIp::SetStaticDnsByAdapterName(const char16_t* adapter, const char16_t* preferred, const char16_t* alternate) {
  Log(0, 3, u"Entry CSetIp::SetStaticDnsByAdapterName");
  Log(0, 3, u"Adapter Name:[%s], IP Address:[%s], Alter DNS:[%s]", adapter, preferred, alternate);
  return by_adapter(
      this, m_pLog, adapter, u"Exit CSetIp::SetStaticDnsByAdapterName",
      [&](const char16_t* c) { return SetStaticDnsByConnectName(c, preferred, alternate); }, &CSetIp::GetConnectName);
}

int CSetIp::SetDynamicDnsByAdapterName(const char16_t* adapter) {
  Log(0, 3, u"Entry CSetIp::SetDynamicDnsByAdapterName");
  Log(0, 3, u"Adapter Name:[%s]", adapter);
  if (!adapter) {
    Log(0, 3, u"Exit CSetIp::SetDynamicDnsByAdapterName");
    return refuse(err_invalid);
  }
  return by_adapter(
      this, m_pLog, adapter, u"Exit CSetIp::SetDynamicDnsByAdapterName",
      [&](const char16_t* c) { return SetDynamicDnsByConnectName(c); }, &CSetIp::GetConnectName);
}

}  // namespace devinject
