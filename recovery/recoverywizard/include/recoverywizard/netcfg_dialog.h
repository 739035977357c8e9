// The network configuration dialog: the running system's adapters (read by
// CNetCfg, listed last first above the entry that opens the device manager),
// the IPv4 settings, link state and speed of the chosen one, and DHCP or a
// static address and DNS servers applied through CSetIp's netsh lines.
// "ipconfig /all" goes to the log before each reload and when the dialog ends.
// The main frame's Utilities command (11026) and its adapter summary run it
// with RunNetworkDialog.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "devinject/netcfg.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"
#include "wizard_ui/terminal.h"

namespace wizard {

inline constexpr int dialog_netcfg = 30018, command_network_dialog = 11026;
inline constexpr int ctl_net_address = 20093, ctl_net_mask = 20091, ctl_net_gateway = 20084, ctl_net_dns1 = 20080,
                     ctl_net_dns2 = 20079, ctl_net_adapters = 20099, ctl_net_refresh = 20098, ctl_net_apply = 1,
                     ctl_net_apply_close = 20187, ctl_net_cancel = 2, ctl_net_ip_auto = 20097,
                     ctl_net_ip_static = 20096, ctl_net_dns_auto = 20095, ctl_net_dns_static = 20082,
                     ctl_net_link_text = 30042, ctl_net_speed = 30043, ctl_net_link_icon = 30044;
inline constexpr int icon_link_up = 12002, icon_link_down = 12003;

// Four address bytes of a dotted text: each part up to the next '.', its
// leading digits as a decimal number, the low byte kept; missing parts 0.
std::array<uint8_t, 4> ParseAddress(std::u16string_view text);

class CNetCfgDlg final : public ui::presenter_i {
 public:
  // The log of the program (null: its own, with the default output).
  explicit CNetCfgDlg(devinject::CDRLog* log = nullptr);
  ~CNetCfgDlg() override;
  CNetCfgDlg(const CNetCfgDlg&) = delete;
  CNetCfgDlg& operator=(const CNetCfgDlg&) = delete;

  // The device manager, run modally for the extra entry (none: only the reload).
  std::function<void()> run_device_manager;
  // The adapters' reader (none: CNetCfg::GetNetworkAdapterInfo); its records
  // may come without IP settings, whose entry then shows nothing.
  std::function<devinject::DWORD(std::vector<devinject::_DR_NETWORK_ADAPTER>&)> read_adapters;

  bool OnInitDialog();
  // The window is going: the settings it leaves go to the log.
  void OnDestroy();
  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int id) override;
  void on_changed(int id) override;
  bool ended() const override { return _result != 0; }
  int result() const { return _result; }
  // The icon shown in 30044.
  int link_icon() const { return _icon; }
  bool modified() const { return _modified != 0; }

  void OnBnClickedBtRefresh();
  void OnBnClickedOk();
  void OnBnClickedOk2();
  void OnBnClickedIpAuto();
  void OnBnClickedIpStatic();
  void OnBnClickedDnsAuto();
  void OnBnClickedDnsStatic();
  void OnCbnSelchangeAdapter();
  void OnIpnFieldchanged();

 private:
  void RefreshAdapters();
  void EnumAdapters();
  void SelectAdapter(const std::u16string& text);
  void ShowAdapterSettings(const devinject::_DR_NETWORK_ADAPTER* record);
  int ApplySettings();
  std::u16string GetAddressText(int field) const;
  void SetAddressText(int field, const std::u16string& text);
  void SetModified(int modified);
  void SetIcon(int icon) { _icon = icon; }
  size_t adapter_entries() const { return _records.size(); }
  template <class... A>
  void Log(devinject::DWORD code, int level, const char16_t* format, const A&... a);

  ui::control_model_c _model;
  std::u16string _caption, _current;
  std::unique_ptr<devinject::CDRLog> _own_log;
  devinject::CDRLog* _log;
  int _dhcp = 0, _auto_dns = 0, _modified = 0, _icon = icon_link_down, _result = 0;
  std::vector<devinject::_DR_NETWORK_ADAPTER> _adapters;
  // The record of each adapter entry, in list order (the extra entry has none).
  std::vector<const devinject::_DR_NETWORK_ADAPTER*> _records;
};

// The Utilities menu's entry: the dialog through the terminal front end (line
// mode when plain) until it ends, its extra entry running the device manager;
// the dialog's result, which the frame ignores.
int RunNetworkDialog(ui::message_queue_c& queue, const ui::terminal_options_s& o, bool plain);

}  // namespace wizard
