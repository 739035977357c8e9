#include "storage_utilities/ip_man.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/netcfg.h"
#include "platform/thread_id.h"
#include "storage_utilities/ping.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/exec.h"
#include "utl/utl_n.h"

namespace {

// How many script names a run draws before it gives up on creating one.
constexpr int script_name_tries = 100;

std::string ipm_text(uint32_t ip) {
  char t[utl_n::ip_text_size];
  return utl_n::ip_to_string(ip, t);
}

// The adapters as GetAdaptersInfo gives them (two calls); empty with ok false on failure.
std::vector<unsigned char> ipm_adapters(bool* ok) {
  ZKTR_ENTRY("ip_man_c::adapters");
  uint32_t size = 0;
  *ok = false;
  const uint32_t first = plat::netcfg::GetAdaptersInfo(nullptr, &size);
  if (first != 111 || size == 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to query adapters info, error %u", first);
    return {};
  }
  std::vector<unsigned char> block(size);
  const uint32_t second =
      plat::netcfg::GetAdaptersInfo(reinterpret_cast<plat::netcfg::IP_ADAPTER_INFO*>(block.data()), &size);
  if (second != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to query adapters info, error %u", 0u);
    return {};
  }
  *ok = true;
  return block;
}

const plat::netcfg::IP_ADAPTER_INFO* ipm_first(const std::vector<unsigned char>& block) {
  return block.empty() ? nullptr : reinterpret_cast<const plat::netcfg::IP_ADAPTER_INFO*>(block.data());
}

std::string ipm_trimmed(const char* from) {
  while (*from && std::isspace(static_cast<unsigned char>(*from))) ++from;
  std::string s(from);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// One blank-separated token at *at; *at moves past it.
std::string ipm_token(const char** at) {
  const char* p = *at;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* b = p;
  while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
  *at = p;
  return std::string(b, p);
}

// A whole decimal number (sign only when allowed) that fits 32 bits.
bool ipm_number(const std::string& t, bool with_sign, long long* out) {
  size_t i = 0;
  if (with_sign && !t.empty() && (t[0] == '-' || t[0] == '+')) i = 1;
  if (i == t.size() || t.size() - i > 10) return false;
  for (size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
  const long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (with_sign ? (v < -2147483648ll || v > 2147483647ll) : v > 4294967295ll) return false;
  *out = v;
  return true;
}

void ipm_message(ptr_list_ct<message_c>& messages, const char* id, const std::vector<std::string>& params = {}) {
  auto* m = new message_c(id);
  for (const auto& p : params) *m << p.c_str();
  messages.append(m);
}

template <class T>
void ipm_plain(value_list_ct<ip_mask_s>& from, value_list_ct<T>& to) {
  ip_mask_s v;
  for (bool ok = from.first(v); ok; ok = from.next(v, false)) to.append(v.ip);
}

}  // namespace

// ---- what is configured here

int32_t ip_man_c::if_my_ips(value_list_ct<ip_mask_s>& ips, value_list_ct<ip_mask_s>* found) {
  value_list_ct<unsigned long> plain;
  ipm_plain(ips, plain);
  return if_my_ips(plain, found, nullptr);
}

int32_t ip_man_c::if_my_ips(value_list_ct<unsigned long>& ips, value_list_ct<ip_mask_s>* found, bool* zero_address) {
  ZKTR_ENTRY("ip_man_c::if_my_ips");
  value_list_ct<unsigned long> left;
  unsigned long v;
  for (bool ok = ips.first(v); ok; ok = ips.next(v, false)) left.append(v);
  const uint64_t requested = left.num();
  if (zero_address) *zero_address = false;
  bool ok = false;
  const auto block = ipm_adapters(&ok);
  if (!ok) return 3;
  for (const auto* a = ipm_first(block); a; a = a->Next) {
    for (const auto* e = &a->IpAddressList; e; e = e->Next) {
      const uint32_t ip = utl_n::string_to_ip(e->IpAddress);
      if (ip == 0 && zero_address) *zero_address = true;
      while (left.find(ip)) {
        if (found) found->append({ip, utl_n::string_to_ip(e->IpMask)});
        if (_is_ip_address_duplicated(ip)) break;  // a duplicate is not configured here
        left.remove_current();
      }
    }
  }
  if (left.num() == 0) return 0;
  return left.num() == requested ? 1 : 2;
}

bool ip_man_c::if_my_ip(uint32_t ip) {
  value_list_ct<unsigned long> one;
  one.append(ip);
  return if_my_ips(one) == 0;
}

bool ip_man_c::_is_ip_address_duplicated(uint32_t ip) {
  ZKTR_ENTRY("ip_man_c::_is_ip_address_duplicated");
  const uint32_t state = plat::netcfg::dad_state(htonl(ip));
  ZKTR_PRINT(TR_DEBUG, "fetch move_ip:[%s] DadState is [%d]\n", ipm_text(ip).c_str(), static_cast<int>(state));
  return state == plat::netcfg::IpDadStateDuplicate;
}

// ---- on the network

bool ip_man_c::if_ip_assigned(uint32_t ip) { return if_ip_assigned(ip, probe_unknown); }

bool ip_man_c::if_ip_assigned(uint32_t ip, const ip_probe_s& probe) {
  ZKTR_ENTRY("ip_man_c::if_ip_assigned");
  bool ok = false;
  size_t adapters = 0;
  const auto block = ipm_adapters(&ok);
  for (const auto* a = ipm_first(block); a; a = a->Next) ++adapters;
  const bool ping_test = cfg_get_bool("AdditionalIPPingTest", adapters > 1);
  for (int attempt = 0; attempt < probe.requests; ++attempt) {
    uint8_t mac[6] = {};
    uint32_t len = sizeof mac;
    const uint32_t asked = probe.answer_ms ? plat::netcfg::send_arp_within(htonl(ip), 0, mac, &len, probe.answer_ms)
                                           : plat::netcfg::SendARP(htonl(ip), 0, mac, &len);
    if (asked == 0) {
      if (!ping_test) return true;
      if (ping_c().is_ip_alive(ip, 3)) return true;
    }
    if (attempt + 1 < probe.requests && probe.pause_ms) plat::sleep_ms(probe.pause_ms);
  }
  return false;
}

void ip_man_c::_flush_ARP_cache() {
  ZKTR_ENTRY("ip_man_c::_flush_ARP_cache");
  bool ok = false;
  const auto block = ipm_adapters(&ok);
  if (!ok) return;
  for (const auto* a = ipm_first(block); a; a = a->Next)
    if (plat::netcfg::FlushIpNetTable(a->Index) != 0)
      ZKTR_PRINT(TR_ERROR, "Unable to flush ARP cache for adapter #%d", static_cast<int>(a->Index));
}

bool ip_man_c::_if_addresses_assigned(value_list_ct<ip_mask_s>& ips, uint32_t* taken, const ip_probe_s& probe) {
  value_list_ct<unsigned long> plain;
  ipm_plain(ips, plain);
  return _if_addresses_assigned(plain, taken, probe);
}

bool ip_man_c::_if_addresses_assigned(value_list_ct<unsigned long>& ips, uint32_t* taken, const ip_probe_s& probe) {
  _flush_ARP_cache();
  unsigned long v;
  for (bool ok = ips.first(v); ok; ok = ips.next(v, false))
    if (if_ip_assigned(static_cast<uint32_t>(v), probe)) {
      if (taken) *taken = static_cast<uint32_t>(v);
      return true;
    }
  return false;
}

bool ip_man_c::_declare_new_ip_addresses(value_list_ct<ip_mask_s>& ips) {
  value_list_ct<unsigned long> plain;
  ipm_plain(ips, plain);
  return _declare_new_ip_addresses(plain);
}

bool ip_man_c::_declare_new_ip_addresses(value_list_ct<unsigned long>& ips) {
  unsigned long v;
  for (bool ok = ips.first(v); ok; ok = ips.next(v, false)) {
    uint8_t mac[6] = {};
    uint32_t len = sizeof mac;
    const uint32_t ip = htonl(static_cast<uint32_t>(v));
    (void)plat::netcfg::SendARP(ip, ip, mac, &len);
  }
  return true;
}

// ---- the scripts

std::string ip_man_c::_host_ip_setting() {
  cfg_value_c* v = cfg_find_value("MoveIpByHostIp", nullptr);
  if (!v) return {};
  const std::string raw = v->first_string();
  if (raw.size() <= 4) return {};
  // Only an address goes between the script's quotes: anything else could end them.
  const uint32_t ip = utl_n::string_to_ip(raw.c_str());
  return ip && ipm_text(ip) == raw ? raw : std::string();
}

void ip_man_c::_create_script_path(const char* kind, char* out) {
  std::snprintf(out, script_path_size, "%s/tmp/%s_%u.vbs", plat::host_root().c_str(), kind,
                utl_n::sequential_number());
}

namespace {

const char* const ipm_setup[] = {
    "Set StdOut = WScript.StdOut",
    "Set objWMIService = GetObject(\"winmgmts:\\\\.\\root\\cimv2\")",
    // One line of the script.
    "Set colNetAdapters = objWMIService.ExecQuery (\"Select * from Win32_NetworkAdapterConfiguration where IPEnabled=TRUE and DHCPEnabled=FALSE\")",
};

void ipm_lines(utl_stream_c& out, std::initializer_list<const char*> lines) {
  for (const char* l : lines) out << l << "\n";
}

template <size_t N>
void ipm_lines(utl_stream_c& out, const char* const (&lines)[N]) {
  for (const char* l : lines) out << l << "\n";
}

// The walk over the adapters starts alike in both scripts.
const char* const ipm_adapter_walk[] = {
    "",
    "reboot_required = False",
    "For Each objNetAdapter in colNetAdapters",
    "  addresses = \"\"",
    "  masks = \"\"",
    "  isset = 0",
    "  isexec = 0",
};

// An address the adapter keeps: it goes into the lists given again.
const char* const ipm_keep_address[] = {
    "      Else",
    "        If addresses <> \"\" Then addresses = addresses & \",\"",
    "        If masks <> \"\" Then masks = masks & \",\"",
    "        addresses = addresses & objNetAdapter.IPAddress(i)",
    "        masks = masks & objNetAdapter.IPSubnet(i)",
    "      End If",
    "    End If",
    "  Next",
};

// The adapter's own addresses, kept but for the unset ones.
void ipm_existing(utl_stream_c& out) {
  ipm_lines(out, {
                     "  For i = low To high",
                     "    parts = Split(objNetAdapter.IPAddress(i), \".\")",
                     "    If UBound(parts) = 3 Then",
                     "      If objNetAdapter.IPAddress(i) = \"\" Or objNetAdapter.IPAddress(i) = \"0.0.0.0\" Then",
                     "        isexec = 1",
                 });
  ipm_lines(out, ipm_keep_address);
}

void ipm_enable_static(utl_stream_c& out) {
  ipm_lines(out, {
                     "    arrIPAddresses = Split(addresses, \",\")",
                     "    arrSubnetMasks = Split(masks, \",\")",
                     "    For retry_times = 0 To 20",
                     "      errEnable = objNetAdapter.EnableStatic(arrIPAddresses, arrSubnetMasks)",
                     "      If errEnable = 0 Or errEnable = 1 Then Exit For",
                     "      WScript.Sleep 5000",
                     "    Next",
                 });
}

}  // namespace

bool ip_man_c::_create_add_script(value_list_ct<ip_mask_s>& ips, utl_stream_c& out) {
  const bool primary = cfg_get_bool("MovedIPAsPrimaryIP", false);
  out << "hostip = \"" << _host_ip_setting().c_str() << "\"\n";
  for (const char* l : ipm_setup) out << l << "\n";
  const unsigned long n = static_cast<unsigned long>(ips.num());
  out << "numIPs = " << n << "\n";
  out << "Dim addrs(" << static_cast<long>(n) - 1 << ")\n";
  out << "Dim subnets(" << static_cast<long>(n) - 1 << ")\n";
  ip_mask_s v;
  unsigned long i = 0;
  for (bool ok = ips.first(v); ok; ok = ips.next(v, false), ++i) {
    out << "addrs(" << i << ") = \"" << ipm_text(v.ip).c_str() << "\"\n";
    out << "subnets(" << i << ") = \"" << ipm_text(v.mask).c_str() << "\"\n";
  }
  ipm_lines(out, ipm_adapter_walk);
  ipm_lines(out, {
                     "  low = LBound(objNetAdapter.IPAddress)",
                     "  high = UBound(objNetAdapter.IPAddress)",
                 });
  const std::initializer_list<const char*> added = {
      "  For i = low To high",
      "    If Not IsIPV6Address(objNetAdapter.IPAddress(i)) Then",
      "      same_net = False",
      "      For j = low To i - 1",
      "        If IsNetIDSame(objNetAdapter.IPAddress(i), objNetAdapter.IPSubnet(i), objNetAdapter.IPAddress(j), "
      "objNetAdapter.IPSubnet(j), True) Then same_net = True",
      "      Next",
      "      If Not same_net Then",
      "        For j = 0 To numIPs - 1",
      "          If addrs(j) <> \"\" Then",
      "            If IsNetIDSame(objNetAdapter.IPAddress(i), objNetAdapter.IPSubnet(i), addrs(j), subnets(j), False) "
      "Then",
      "              isexec = 1",
      "              If addresses <> \"\" Then addresses = addresses & \",\"",
      "              If masks <> \"\" Then masks = masks & \",\"",
      "              addresses = addresses & addrs(j)",
      "              masks = masks & subnets(j)",
      "            End If",
      "          End If",
      "        Next",
      "      End If",
      "    End If",
      "  Next",
  };
  if (!primary) ipm_existing(out);
  ipm_lines(out, added);
  if (primary) ipm_existing(out);
  ipm_lines(out, {"  If isexec = 1 Then"});
  ipm_enable_static(out);
  ipm_lines(out, {
                     "    If errEnable = 0 Or errEnable = 1 Then",
                     "      If errEnable = 1 Then reboot_required = True",
                     "      For Each a In arrIPAddresses",
                     "        For j = 0 To numIPs - 1",
                     "          If addrs(j) = a Then addrs(j) = \"\"",
                     "        Next",
                     "      Next",
                     "    Else",
                     "      StdOut.WriteLine \"1 \" & errEnable & \" \" & addresses",
                     "      Wscript.Quit 1",
                     "    End If",
                     "  End If",
                     "Next",
                     "For i = 0 To numIPs - 1",
                     "  If addrs(i) <> \"\" Then",
                     "    StdOut.WriteLine \"0 \" & addrs(i)",
                     "    Wscript.Quit 1",
                     "  End If",
                     "Next",
                     "If reboot_required Then StdOut.WriteLine \"2\"",
                     "",
                     "Function IsNetIDSame(adapterIP, adapterMask, addIp, addMask, skipHostip)",
                     "  If hostip <> \"\" And skipHostip = False Then",
                     "    IsNetIDSame = (adapterIP = hostip)",
                     "  ElseIf adapterMask <> addMask Then",
                     "    IsNetIDSame = False",
                     "  Else",
                     "    IsNetIDSame = (NetId(adapterIP, adapterMask) = NetId(addIp, addMask))",
                     "  End If",
                     "End Function",
                     "",
                     "Function NetId(ip, mask)",
                     "  ipParts = Split(ip, \".\")",
                     "  maskParts = Split(mask, \".\")",
                     "  factor = 1",
                     "  NetId = 0",
                     "  For k = UBound(ipParts) To 0 Step -1",
                     "    NetId = NetId + factor * (CLng(ipParts(k)) And CLng(maskParts(k)))",
                     "    factor = factor * 256",
                     "  Next",
                     "End Function",
                     "",
                     "Function IsIPV6Address(address)",
                     "  IsIPV6Address = (InStr(address, \":\") > 0)",
                     "End Function",
                     "",
                     "WScript.Quit 0",
                 });
  return true;
}

bool ip_man_c::_create_remove_script(value_list_ct<unsigned long>& ips, utl_stream_c& out) {
  for (const char* l : ipm_setup) out << l << "\n";
  const unsigned long n = static_cast<unsigned long>(ips.num());
  out << "numIPs = " << n << "\n";
  out << "Dim addrs(" << static_cast<long>(n) - 1 << ")\n";
  unsigned long v, i = 0;
  for (bool ok = ips.first(v); ok; ok = ips.next(v, false), ++i)
    out << "addrs(" << i << ") = \"" << ipm_text(static_cast<uint32_t>(v)).c_str() << "\"\n";
  ipm_lines(out, ipm_adapter_walk);
  ipm_lines(out, {
                     "  is_first_addr = 0",
                     "  low = LBound(objNetAdapter.IPAddress)",
                     "  high = UBound(objNetAdapter.IPAddress)",
                     "  For i = low To high",
                     "    parts = Split(objNetAdapter.IPAddress(i), \".\")",
                     "    If UBound(parts) = 3 Then",
                     "      removed = False",
                     "      For j = 0 To numIPs - 1",
                     "        If objNetAdapter.IPAddress(i) = addrs(j) Then removed = True",
                     "      Next",
                     "      If objNetAdapter.IPAddress(i) = \"\" Or objNetAdapter.IPAddress(i) = \"0.0.0.0\" Then",
                     "        isexec = 1",
                     "      ElseIf removed Then",
                     "        isexec = 1",
                     "        If i = low Then is_first_addr = 1",
                 });
  ipm_lines(out, ipm_keep_address);
  ipm_lines(out, {
                     "  If isexec = 1 Then",
                     "    nbt = objNetAdapter.TcpipNetbiosOptions",
                     "    nbt_off = False",
                     "    If nbt <> 2 And is_first_addr = 1 Then",
                     "      objNetAdapter.SetTcpipNetbios(2)",
                     "      nbt_off = True",
                     "    End If",
                     "    If addresses = \"\" Then StdOut.WriteLine \"3 \" & objNetAdapter.IPAddress(0)",
                 });
  ipm_enable_static(out);
  ipm_lines(out, {
                     "    If errEnable = 1 Then reboot_required = True",
                     "    If errEnable <> 0 And errEnable <> 1 Then",
                     "      StdOut.WriteLine \"1 \" & errEnable & \" \" & addresses",
                     "      Wscript.Quit 1",
                     "    End If",
                     "    If nbt_off Then",
                     "      errNbt = objNetAdapter.SetTcpipNetbios(nbt)",
                     "      If nbt = 0 And errNbt = 100 Then objNetAdapter.SetTcpipNetbios(1)",
                     "    End If",
                     "    If addresses <> \"\" Then Ping arrIPAddresses(0)",
                     "  End If",
                     "Next",
                     "If reboot_required Then StdOut.WriteLine \"2\"",
                     "",
                     "Function Ping(strHost)",
                     "  Set objShell = CreateObject(\"WScript.Shell\")",
                     "  For ping_times = 1 To 10",
                     "    Set objExec = objShell.Exec(\"ping -n 1 -w 1000 \" & strHost)",
                     "    strPingResults = LCase(objExec.StdOut.ReadAll)",
                     "    If InStr(strPingResults, \"reply from\") > 0 Then Exit For",
                     "    WScript.Sleep 1000",
                     "  Next",
                     "End Function",
                     "",
                     "WScript.Quit 0",
                 });
  return true;
}

void ip_man_c::_process_script_output(const char* script, ptr_list_ct<utl_stream_c>& lines,
                                      ptr_list_ct<message_c>& messages, bool quiet) {
  ZKTR_ENTRY("ip_man_c::_process_script_output");
  for (utl_stream_c* l = lines.first(); l; l = lines.next()) {
    const char* at = l->c_str();
    long long code = -1;
    bool readable = ipm_number(ipm_token(&at), false, &code);
    if (readable && code == 1) {
      long long result = 0;
      readable = ipm_number(ipm_token(&at), true, &result);
      if (readable && !quiet) ipm_message(messages, "ER00426", {std::to_string(result), ipm_trimmed(at)});
    } else if (readable && code == 0) {
      if (!quiet) ipm_message(messages, "ER00427", {ipm_trimmed(at)});
    } else if (readable && code == 2) {
      ipm_message(messages, "IR00425");
    } else if (readable && code == 3) {
      if (!quiet) ipm_message(messages, "ER00428", {ipm_trimmed(at)});
    } else {
      readable = false;
    }
    if (!readable) ipm_message(messages, "ER00422", {l->c_str(), script ? script : ""});
  }
}

bool ip_man_c::_write_script(const char* path, const utl_stream_c& text) {
  const std::string dir = plat::host_path("tmp");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // A new file only, never through a link: the script host runs what it holds.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (!plat::write_all(plat::real_fs(), fd, text.c_str(), text.length())) {
    ::close(fd);
    ::unlink(path);
    return false;
  }
  if (::close(fd) != 0) {
    ::unlink(path);
    return false;
  }
  return true;
}

bool ip_man_c::_run_script(const char* path, uint32_t* exit_code, ptr_list_ct<utl_stream_c>& out) {
  ptr_list_ct<utl_stream_c> err;
  exec_c exec(path);
  const bool ran = exec.execute_vbs_script_with_cscript(path, script_seconds, exit_code, &out, &err);
  err.remove_all();
  ::unlink(path);
  return ran;
}

bool ip_man_c::_script(const char* kind, const utl_stream_c& text, ptr_list_ct<message_c>& messages,
                       script_run_s& run) {
  // A name already taken (what a killed run left, another process's script)
  // is left alone: the next number is drawn, a bounded number of times.
  bool written = false;
  for (int tries = 0; tries < script_name_tries && !written; ++tries) {
    _create_script_path(kind, run.path);
    errno = 0;
    written = _write_script(run.path, text);
    if (!written && errno != EEXIST) break;
  }
  if (!written) {
    ipm_message(messages, "ER00033", {run.path});
    return false;
  }
  if (!_run_script(run.path, &run.exit_code, run.out)) {
    run.out.remove_all();
    ipm_message(messages, "ER00095", {run.path});
    return false;
  }
  return true;
}

// ---- add and remove

bool ip_man_c::add_ip_addresses(value_list_ct<ip_mask_s>& ips, ptr_list_ct<message_c>& messages, bool undo,
                                const ip_probe_s& probe, const std::function<void()>& free) {
  ZKTR_ENTRY("ip_man_c::add_ip_addresses");
  value_list_ct<ip_mask_s> found;
  if (if_my_ips(ips, &found) == 3) {
    ipm_message(messages, "WR00419");
    return false;
  }
  value_list_ct<ip_mask_s> to_add;
  value_list_ct<unsigned long> found_ips;
  ipm_plain(found, found_ips);
  ip_mask_s v;
  for (bool ok = ips.first(v); ok; ok = ips.next(v, false))
    if (!found_ips.find(v.ip)) to_add.append(v);
  if (to_add.num() == 0) return true;
  uint32_t taken = 0;
  if (_if_addresses_assigned(to_add, &taken, probe)) {
    ipm_message(messages, "IG00415", {ipm_text(taken)});
    return false;
  }
  if (free) free();
  utl_stream_c text;
  _create_add_script(to_add, text);
  script_run_s run;
  if (!_script("addIP", text, messages, run)) return false;
  _declare_new_ip_addresses(to_add);
  bool result = true;
  if (run.exit_code == 0) {
    _process_script_output(run.path, run.out, messages, false);
  } else if (if_my_ips(ips) == 0) {
    _process_script_output(run.path, run.out, messages, true);
  } else {
    _process_script_output(run.path, run.out, messages, false);
    if (undo) {
      ipm_message(messages, "IR00417");
      ipm_message(messages, remove_ip_addresses(to_add, messages, false) ? "IR00421" : "WR00420");
    }
    result = false;
  }
  return result;
}

bool ip_man_c::remove_ip_addresses(value_list_ct<ip_mask_s>& ips, ptr_list_ct<message_c>& messages, bool undo) {
  value_list_ct<unsigned long> plain;
  ipm_plain(ips, plain);
  return remove_ip_addresses(plain, messages, undo);
}

bool ip_man_c::remove_ip_addresses(value_list_ct<unsigned long>& ips, ptr_list_ct<message_c>& messages,
                                   bool undo) {
  ZKTR_ENTRY("ip_man_c::remove_ip_addresses");
  value_list_ct<ip_mask_s> found;
  bool zero = false;
  if (if_my_ips(ips, &found, &zero) == 3) {
    ipm_message(messages, "ER00416");
    return false;
  }
  value_list_ct<unsigned long> to_remove;
  ipm_plain(found, to_remove);
  if (to_remove.num() == 0) {
    unsigned long first = 0;
    if (!zero || !ips.first(first)) return true;
    to_remove.append(first);
  }
  utl_stream_c text;
  _create_remove_script(to_remove, text);
  script_run_s run;
  if (!_script("remIP", text, messages, run)) return false;
  bool result = true;
  if (run.exit_code != 0) {
    const int32_t again = if_my_ips(ips, &found);
    if (again == 1 || found.num() == 0) {
      _process_script_output(run.path, run.out, messages, true);
    } else {
      _process_script_output(run.path, run.out, messages, false);
      if (undo) {
        if (again == 3) {
          ipm_message(messages, "WR00419");
          ipm_message(messages, "WR00418");
        } else {
          ipm_message(messages, "IR00417");
          if (add_ip_addresses(found, messages, false)) {
            ipm_message(messages, "IR00421");
          } else {
            ipm_message(messages, "WR00418");
            ip_mask_s v;
            for (bool ok = found.first(v); ok; ok = found.next(v, false))
              ZKTR_PRINT(TR_DEBUG, "\tTried to add ip %s\n", ipm_text(v.ip).c_str());
          }
        }
      }
      result = false;
    }
  }
  return result;
}
