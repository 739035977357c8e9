#include "recoverywizard/netcfg_dialog.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "devinject/sys_utils.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "recoverywizard/controls.h"
#include "recoverywizard/device_manager.h"
#include "recoverywizard/routines.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"

namespace wizard {
namespace {

constexpr int address_fields[] = {ctl_net_address, ctl_net_mask, ctl_net_gateway, ctl_net_dns1, ctl_net_dns2};
constexpr int address_labels[] = {20078, 20076, 20074};
constexpr int dns_labels[] = {20072, 20070};
constexpr int radios[] = {ctl_net_ip_auto, ctl_net_ip_static, ctl_net_dns_auto, ctl_net_dns_static};

bool same_text(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  auto low = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (low(a[i]) != low(b[i])) return false;
  return true;
}

// ipconfig as the system finds its tools: on the search path.
std::vector<std::u16string> ipconfig_all() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::string found = "ipconfig";
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string d = dirs.substr(at, colon - at), f = (d.empty() ? "." : d) + "/ipconfig";
    if (::access(f.c_str(), X_OK) == 0) {
      found = f;
      break;
    }
    at = colon + 1;
  }
  return {plat::utf8_to_utf16(found), u"/all"};
}

}  // namespace

std::array<uint8_t, 4> ParseAddress(std::u16string_view text) {
  std::array<uint8_t, 4> out{};
  for (uint8_t& b : out) {
    const size_t dot = text.find(u'.');
    const std::u16string_view part = text.substr(0, dot);
    text = dot == std::u16string_view::npos ? std::u16string_view{} : text.substr(dot + 1);
    uint32_t n = 0;
    for (char16_t c : part) {
      if (c < u'0' || c > u'9') break;
      n = n * 10 + uint32_t(c - u'0');
      n &= 0xFFFFFF;  // the low byte is all that is kept
    }
    b = uint8_t(n & 0xFF);
  }
  return out;
}

CNetCfgDlg::CNetCfgDlg(devinject::CDRLog* log) {
  if (!log) _own_log = std::make_unique<devinject::CDRLog>();
  _log = log ? log : _own_log.get();
  using ui::control_kind_e;
  for (int id : address_fields) _model.add(id, control_kind_e::edit);
  for (int id : address_labels) _model.add(id, control_kind_e::static_text);
  for (int id : dns_labels) _model.add(id, control_kind_e::static_text);
  _model.add(ctl_net_adapters, control_kind_e::combo);
  for (int id : radios) _model.add(id, control_kind_e::radio);
  _model.add(ctl_net_link_text, control_kind_e::static_text);
  _model.add(ctl_net_speed, control_kind_e::static_text);
  _model.add(ctl_net_refresh, control_kind_e::button);
  _model.add(ctl_net_apply, control_kind_e::button);
  _model.add(ctl_net_apply_close, control_kind_e::button);
  _model.add(ctl_net_cancel, control_kind_e::button);
}

CNetCfgDlg::~CNetCfgDlg() = default;

template <class... A>
void CNetCfgDlg::Log(devinject::DWORD code, int level, const char16_t* format, const A&... a) {
  if (!_log) return;
  const devinject::log_arg_s args[] = {devinject::make_log_arg(a)..., devinject::log_arg_s{}};
  std::u16string text;
  if (!devinject::format_log_text(format, args, sizeof...(A), 1023, &text)) text = format;
  if (code) {
    char tail[64];
    std::snprintf(tail, sizeof tail, "   ERRORCODE : [%u], LEVEL : [%d]", unsigned(code), level);
    for (const char* p = tail; *p; ++p) text += char16_t(*p);
  }
  if (text.size() > 1023) text.resize(1023);
  _log->Write(level, code, u"%s", text);
}

bool CNetCfgDlg::OnInitDialog() {
  _model.set_items(ctl_net_adapters, {LoadResString(325)});
  _caption = LoadResString(15);
  _current.clear();
  RefreshAdapters();
  SelectAdapter(u"");
  return true;
}

void CNetCfgDlg::OnDestroy() {
  Log(0, 2, u"Dump Network settings before exit network config windows");
  RunAndLogCommand(ipconfig_all(), *_log);
}

void CNetCfgDlg::RefreshAdapters() {
  Log(0, 2, u"Refresh network adapters");
  Log(0, 2, u"Dump Network settings before refresh NIC adapters");
  RunAndLogCommand(ipconfig_all(), *_log);
  // The entries point into the records: emptied before they are read again.
  std::vector<std::u16string> items = _model.find(ctl_net_adapters)->items;
  items.erase(items.begin(), items.end() - 1);
  _model.set_items(ctl_net_adapters, items);
  _records.clear();
  EnumAdapters();
}

void CNetCfgDlg::EnumAdapters() {
  devinject::CNetCfg cfg;
  cfg.ClearNetWorkAdapterList(_adapters);
  const devinject::DWORD e = read_adapters ? read_adapters(_adapters) : cfg.GetNetworkAdapterInfo(_adapters);
  Log(0, 2, u"There are %d network adapters detected", int(_adapters.size()));
  if (e) return;
  std::vector<std::u16string> items = _model.find(ctl_net_adapters)->items;
  for (const auto& a : _adapters) {
    items.insert(items.begin(), a.Description);
    _records.insert(_records.begin(), &a);
  }
  _model.set_items(ctl_net_adapters, items);
}

void CNetCfgDlg::SetModified(int modified) {
  _modified = modified;
  _model.enable(ctl_net_apply, modified != 0);
}

void CNetCfgDlg::SelectAdapter(const std::u16string& text) {
  const auto& items = _model.find(ctl_net_adapters)->items;
  if (adapter_entries() == 0) {
    _model.select(ctl_net_adapters, -1);
    for (int id : radios) _model.enable(id, false);
    for (int id : address_fields) _model.enable(id, false);
    _model.set_text(ctl_net_link_text, u"");
    _model.set_text(ctl_net_speed, u"");
    SetIcon(icon_link_down);
    return;
  }
  size_t pick = 0;
  for (size_t i = 0; i < adapter_entries(); ++i)
    if (same_text(items[i], text) && _records[i]) {
      pick = i;
      break;
    }
  _model.select(ctl_net_adapters, int(pick));
  _current = items[pick];
  if (_records[pick]) ShowAdapterSettings(_records[pick]);
  SetModified(0);
}

void CNetCfgDlg::ShowAdapterSettings(const devinject::_DR_NETWORK_ADAPTER* record) {
  if (!record || record->IpSettings.empty()) return;
  const devinject::_IP_SETTING& s = record->IpSettings[0];
  if (s.DhcpEnabled) {
    OnBnClickedIpAuto();
    if (s.AutoDns)
      OnBnClickedDnsAuto();
    else
      OnBnClickedDnsStatic();
  } else {
    OnBnClickedIpStatic();
  }
  if (!s.Addresses.empty()) {
    SetAddressText(ctl_net_address, s.Addresses[0].First);
    SetAddressText(ctl_net_mask, s.Addresses[0].Second);
  }
  if (!s.Gateways.empty()) SetAddressText(ctl_net_gateway, s.Gateways[0].First);
  if (s.DnsServers.size() > 0) SetAddressText(ctl_net_dns1, s.DnsServers[0]);
  if (s.DnsServers.size() > 1) SetAddressText(ctl_net_dns2, s.DnsServers[1]);
  char speed[32];
  std::snprintf(speed, sizeof speed, "%u Mbps", unsigned(record->Speed));
  std::u16string speed_text;
  for (const char* p = speed; *p; ++p) speed_text += char16_t(*p);
  _model.set_text(ctl_net_speed, speed_text);
  if (record->IsConnected) {
    SetIcon(icon_link_up);
    _model.set_text(ctl_net_link_text, LoadResString(351));
    for (int id : radios) _model.enable(id, true);
  } else {
    SetIcon(icon_link_down);
    _model.set_text(ctl_net_link_text, LoadResString(349));
    for (int id : radios) _model.enable(id, false);
    for (int id : address_fields) _model.enable(id, false);
  }
}

std::u16string CNetCfgDlg::GetAddressText(int field) const {
  const auto b = ParseAddress(_model.text(field));
  char t[20];
  std::snprintf(t, sizeof t, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  std::u16string out;
  for (const char* p = t; *p; ++p) out += char16_t(*p);
  return out;
}

void CNetCfgDlg::SetAddressText(int field, const std::u16string& text) {
  const auto b = ParseAddress(text);
  char t[20];
  std::snprintf(t, sizeof t, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  std::u16string out;
  for (const char* p = t; *p; ++p) out += char16_t(*p);
  _model.set_text(field, out);
}

int CNetCfgDlg::ApplySettings() {
  Log(0, 3, u"Enter CNetCfgDlg::ApplySettings");
  devinject::CSetIp setter(_log);
  const auto& items = _model.find(ctl_net_adapters)->items;
  size_t at = items.size();
  for (size_t i = 0; i < items.size() && at == items.size(); ++i)
    if (same_text(items[i], _current)) at = i;
  if (at == items.size()) return 0;
  if (at >= _records.size() || !_records[at]) {
    Log(0, 2, u"OnBnClickedOk: The selected NIC adapter is None");
    return 0;
  }
  const std::u16string name = _records[at]->AdapterName;
  Log(0, 2, u"OnBnClickedOk: The selected NIC adapter is %s", name);
  const std::u16string address = GetAddressText(ctl_net_address), mask = GetAddressText(ctl_net_mask),
                       gateway = GetAddressText(ctl_net_gateway), dns1 = GetAddressText(ctl_net_dns1),
                       dns2 = GetAddressText(ctl_net_dns2);
  auto failed = [&](const char16_t* what) {
    Log(plat::last_error(), 0, what, u"CNetCfgDlg::ApplySettings");
    return 0;
  };
  if (_dhcp) {
    if (!setter.SetDHCPByByAdapterName(name.c_str())) return failed(u"%s: SetDHCPByByAdapterName failed");
    if (_auto_dns) {
      if (!setter.SetDynamicDnsByAdapterName(name.c_str())) return failed(u"%s: SetDynamicDnsByAdapterName failed");
    } else if (!setter.SetStaticDnsByAdapterName(name.c_str(), dns1.c_str(), dns2.c_str())) {
      return failed(u"%s: SetStaticDnsByAdapterName failed");
    }
    return 1;
  }
  if (!setter.SetStaticIpByAdapterName(name.c_str(), address.c_str(), mask.c_str(), gateway.c_str()))
    return failed(u"%s: SetStaticIpByAdapterName failed");
  if (!setter.SetStaticDnsByAdapterName(name.c_str(), dns1.c_str(), dns2.c_str()))
    return failed(u"%s: SetStaticDnsByAdapterName failed");
  return 1;
}

void CNetCfgDlg::OnBnClickedIpAuto() {
  _model.set_check(ctl_net_ip_auto, 1);
  _model.set_check(ctl_net_ip_static, 0);
  for (int id : {ctl_net_address, ctl_net_mask, ctl_net_gateway}) _model.enable(id, false);
  for (int id : address_labels) _model.enable(id, false);
  _model.enable(ctl_net_dns_auto, true);
  _dhcp = 1;
  SetModified(1);
}

void CNetCfgDlg::OnBnClickedIpStatic() {
  _model.set_check(ctl_net_ip_auto, 0);
  _model.set_check(ctl_net_ip_static, 1);
  for (int id : {ctl_net_address, ctl_net_mask, ctl_net_gateway}) _model.enable(id, true);
  for (int id : address_labels) _model.enable(id, true);
  _model.enable(ctl_net_dns_auto, false);
  OnBnClickedDnsStatic();
  _dhcp = 0;
  _auto_dns = 0;
  SetModified(1);
}

void CNetCfgDlg::OnBnClickedDnsAuto() {
  _model.set_check(ctl_net_dns_auto, 1);
  _model.set_check(ctl_net_dns_static, 0);
  for (int id : {ctl_net_dns1, ctl_net_dns2}) _model.enable(id, false);
  for (int id : dns_labels) _model.enable(id, false);
  _auto_dns = 1;
  SetModified(1);
}

void CNetCfgDlg::OnBnClickedDnsStatic() {
  _model.set_check(ctl_net_dns_auto, 0);
  _model.set_check(ctl_net_dns_static, 1);
  for (int id : {ctl_net_dns1, ctl_net_dns2}) _model.enable(id, true);
  for (int id : dns_labels) _model.enable(id, true);
  _auto_dns = 0;
  SetModified(1);
}

void CNetCfgDlg::OnIpnFieldchanged() { SetModified(1); }

void CNetCfgDlg::OnBnClickedBtRefresh() {
  Log(0, 2, u"Enter CNetCfgDlg::OnBnClickedBtRefresh");
  const int sel = _model.selection(ctl_net_adapters);
  const std::u16string keep =
      sel >= 0 && size_t(sel) < adapter_entries() ? _model.find(ctl_net_adapters)->items[size_t(sel)] : u"";
  if (_modified && MessageBoxIds(0, 15, 326, ui::MB_YESNO | ui::MB_ICONINFORMATION) == ui::IDYES) ApplySettings();
  SetModified(0);
  RefreshAdapters();
  SelectAdapter(keep);
}

void CNetCfgDlg::OnBnClickedOk() {
  Log(0, 3, u"Enter CNetCfgDlg::OnBnClickedOk");
  const int sel = _model.selection(ctl_net_adapters);
  if (!_modified || sel < 0 || size_t(sel) >= adapter_entries()) return;
  const std::u16string keep = _model.find(ctl_net_adapters)->items[size_t(sel)];
  ApplySettings();
  SetModified(0);
  RefreshAdapters();
  SelectAdapter(keep);
}

void CNetCfgDlg::OnBnClickedOk2() {
  Log(0, 3, u"Enter CNetCfgDlg::OnBnClickedOk2");
  if (_modified) ApplySettings();
  _result = ui::IDOK;
}

void CNetCfgDlg::OnCbnSelchangeAdapter() {
  const int sel = _model.selection(ctl_net_adapters);
  if (sel < 0) return;
  const bool extra = size_t(sel) >= adapter_entries();
  std::u16string keep;
  if (!extra) {
    keep = _model.find(ctl_net_adapters)->items[size_t(sel)];
    if (same_text(keep, _current)) return;
  }
  if (_modified && MessageBoxIds(0, 15, 326, ui::MB_YESNO | ui::MB_ICONINFORMATION) == ui::IDYES) {
    ApplySettings();
    RefreshAdapters();
  }
  SetModified(0);
  if (extra) {
    if (run_device_manager) run_device_manager();
    RefreshAdapters();
  }
  SelectAdapter(keep);
}

void CNetCfgDlg::on_command(int id) {
  switch (id) {
    case ctl_net_refresh: OnBnClickedBtRefresh(); break;
    case ctl_net_apply: OnBnClickedOk(); break;
    case ctl_net_apply_close: OnBnClickedOk2(); break;
    case ctl_net_cancel: _result = ui::IDCANCEL; break;
    default: on_changed(id); break;
  }
}

void CNetCfgDlg::on_changed(int id) {
  switch (id) {
    case ctl_net_ip_auto: OnBnClickedIpAuto(); break;
    case ctl_net_ip_static: OnBnClickedIpStatic(); break;
    case ctl_net_dns_auto: OnBnClickedDnsAuto(); break;
    case ctl_net_dns_static: OnBnClickedDnsStatic(); break;
    case ctl_net_adapters: OnCbnSelchangeAdapter(); break;
    case ctl_net_address:
    case ctl_net_mask:
    case ctl_net_gateway:
    case ctl_net_dns1:
    case ctl_net_dns2: OnIpnFieldchanged(); break;
    default: break;
  }
}

int RunNetworkDialog(ui::message_queue_c& queue, const ui::terminal_options_s& o, bool plain) {
  CNetCfgDlg dlg;
  dlg.run_device_manager = [&] { RunDeviceManager(queue, o, plain); };
  dlg.OnInitDialog();
  if (plain)
    ui::run_plain(dlg, o);
  else
    ui::run_full_screen(dlg, o);
  dlg.OnDestroy();
  return dlg.result();
}

}  // namespace wizard
