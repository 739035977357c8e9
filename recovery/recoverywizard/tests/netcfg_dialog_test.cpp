// The network dialog over the host's adapter table: the list's order with
// its extra entry, the settings shown, the address parser, and a static
// address given through the line mode reaching a namespace the test made.
#include "recoverywizard/netcfg_dialog.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "devinject_fixture.h"
#include "host_root_fixture.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "plain_pages_flow.h"
#include "recoverywizard/context.h"
#include "recoverywizard/frame.h"
#include "recoverywizard/ip_monitor.h"
#include "wait_for.h"
#include "wizard_fixture.h"
#include "wizard_ui/terminal.h"

namespace {

using namespace wizard;

class wizard_netcfg_dialog : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    devinject_test::netsh_tools_on_path(_root, &old_path_);
    // ipconfig /all of the log reads this host's table.
    const char* root = std::getenv(plat::host_root_env);
    had_root_ = root != nullptr;
    old_root_ = root ? root : "";
    ::setenv(plat::host_root_env, _root.c_str(), 1);
    plat::make_dirs(_root + "/network");
    lang_ = std::make_unique<wizard_test::english_s>();
  }
  void TearDown() override {
    lang_.reset();
    ::setenv("PATH", old_path_.c_str(), 1);
    if (had_root_)
      ::setenv(plat::host_root_env, old_root_.c_str(), 1);
    else
      ::unsetenv(plat::host_root_env);
    host_root_fixture::TearDown();
  }
  void table(const std::string& text) { std::ofstream(_root + "/network/adapters.cfg") << text; }
  static void connection(const std::u16string& guid, const std::u16string& name) {
    const std::u16string key =
        u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" + guid +
        u"\\Connection";
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    const std::u16string v = name + u'\0';
    ASSERT_EQ(plat::reg_set_value(k, u"Name", plat::REG_SZ, v.data(), uint32_t(v.size() * 2)), 0u);
    plat::reg_close_key(k);
  }
  ui_test::captured_log_s log_;
  std::unique_ptr<wizard_test::english_s> lang_;
  std::string old_path_, old_root_;
  bool had_root_ = false;
};

TEST(wizard_netcfg_parse, address_texts_as_four_bytes) {
  struct {
    const char16_t* text;
    std::array<uint8_t, 4> bytes;
  } const cases[] = {
      {u"192.168.1", {192, 168, 1, 0}},   {u"10.0.0.5", {10, 0, 0, 5}}, {u"", {0, 0, 0, 0}},
      {u"300.1x.a.4", {44, 1, 0, 4}},     {u"1.2.3.4.5", {1, 2, 3, 4}}, {u"99999999999999.1", {255, 1, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAddress(c.text), c.bytes) << plat::utf16_to_utf8(c.text);
}

TEST_F(wizard_netcfg_dialog, adapters_last_first_above_the_extra_entry) {
  table("[1]\nGUID = {A}\nMAC = 02:00:00:00:00:01\nDescription = A\nDHCP = yes\nIPAddress = 10.1.0.2\n"
        "IPSubnet = 255.255.0.0\nDNSServerSearchOrder = 10.1.0.53, 10.1.0.54, 10.1.0.55, 10.1.0.56\n"
        "[2]\nGUID = {B}\nMAC = 02:00:00:00:00:02\nDescription = B\n"
        "[3]\nGUID = {C}\nMAC = 02:00:00:00:00:03\nDescription = C\nIPAddress = 10.3.0.2\nIPSubnet = 255.255.255.0\n"
        "DefaultIPGateway = 10.3.0.1\n");
  CNetCfgDlg dlg(&log_.log);
  ASSERT_TRUE(dlg.OnInitDialog());
  const ui::control_s& list = *dlg.model().find(ctl_net_adapters);
  EXPECT_EQ(list.items, (std::vector<std::u16string>{u"C", u"B", u"A", u"All network adapters"}));
  EXPECT_EQ(list.selection, 0);
  EXPECT_EQ(dlg.model().text(ctl_net_address), u"10.3.0.2");
  EXPECT_EQ(dlg.model().text(ctl_net_gateway), u"10.3.0.1");
  EXPECT_EQ(dlg.model().check(ctl_net_ip_static), 1);
  EXPECT_FALSE(dlg.modified());
  EXPECT_EQ(dlg.caption(), u"Recovery Wizard");
  EXPECT_TRUE(log_.has(2, u"===> Run Command: ["));
  EXPECT_TRUE(log_.has(2, u" \\> Ethernet adapter {C}:"));
  // A with DHCP and four servers: the first two shown.
  dlg.model().select(ctl_net_adapters, 2);
  dlg.on_changed(ctl_net_adapters);
  EXPECT_EQ(dlg.model().check(ctl_net_ip_auto), 1);
  EXPECT_EQ(dlg.model().text(ctl_net_dns1), u"10.1.0.53");
  EXPECT_EQ(dlg.model().text(ctl_net_dns2), u"10.1.0.54");
  EXPECT_EQ(dlg.model().text(ctl_net_speed).substr(dlg.model().text(ctl_net_speed).size() - 5), u" Mbps");
  // The extra entry: the device manager, then the list again and its first adapter.
  int visits = 0;
  dlg.run_device_manager = [&] { ++visits; };
  dlg.model().select(ctl_net_adapters, 3);
  dlg.on_changed(ctl_net_adapters);
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(dlg.model().selection(ctl_net_adapters), 0);
  // Cancel closes without applying, even with a change pending.
  dlg.on_command(ctl_net_ip_auto);
  EXPECT_TRUE(dlg.modified());
  dlg.on_command(ctl_net_cancel);
  EXPECT_EQ(dlg.result(), ui::IDCANCEL);
  EXPECT_FALSE(log_.has(3, u"Enter CNetCfgDlg::ApplySettings"));
}

TEST_F(wizard_netcfg_dialog, without_adapters_only_the_extra_entry) {
  CNetCfgDlg dlg(&log_.log);
  dlg.OnInitDialog();
  EXPECT_EQ(dlg.model().find(ctl_net_adapters)->items.size(), 1u);
  EXPECT_EQ(dlg.model().selection(ctl_net_adapters), -1);
  for (int id : {ctl_net_ip_auto, ctl_net_ip_static, ctl_net_dns_auto, ctl_net_dns_static, ctl_net_address})
    EXPECT_FALSE(dlg.model().find(id)->enabled) << id;
  EXPECT_EQ(dlg.model().text(ctl_net_link_text), u"");
  EXPECT_EQ(dlg.link_icon(), icon_link_down);
}

// A blank mask applies as 0.0.0.0: refused, and only the log says so.
TEST_F(wizard_netcfg_dialog, a_blank_mask_is_refused_in_the_log) {
  table("[1]\nGUID = {A}\nMAC = 02:00:00:00:00:01\nDescription = A\nNetConnectionID = LAN\nDHCP = yes\n");
  connection(u"{A}", u"LAN");
  CNetCfgDlg dlg(&log_.log);
  dlg.OnInitDialog();
  dlg.on_command(ctl_net_ip_static);
  dlg.model().set_text(ctl_net_address, u"10.0.0.5");
  dlg.on_changed(ctl_net_address);
  dlg.on_command(ctl_net_apply);
  EXPECT_TRUE(log_.has(0, u"CNetCfgDlg::ApplySettings: SetStaticIpByAdapterName failed   ERRORCODE : [87], LEVEL : [0]"));
  EXPECT_FALSE(dlg.ended());
}

// Through the line mode: LAN gets 10.0.0.5/24 on the namespace's interface.
TEST_F(wizard_netcfg_dialog, a_static_address_through_the_line_mode) {
  ha_test::netns_world_c net;
  const auto host = net.add_host("wncd", std::vector<std::vector<std::string>>{{"10.65.0.1/24"}});
  ha_test::netns_world_c::name_for(_root, host);
  table("[1]\nGUID = {A1}\nDescription = LAN adapter\nNetConnectionID = LAN\nInterface = eth0\n");
  connection(u"{A1}", u"LAN");
  CNetCfgDlg dlg(&log_.log);
  dlg.OnInitDialog();
  ASSERT_EQ(dlg.model().find(ctl_net_adapters)->items.front(), u"LAN adapter");
  // An adapter without a reachable gateway shows as not connected; the fields are opened here.
  for (int id : {ctl_net_ip_static, ctl_net_address, ctl_net_mask, ctl_net_gateway, ctl_net_dns1, ctl_net_dns2})
    dlg.model().enable(id, true);
  for (const char* line : {"check 20096 1", "set 20093 10.0.0.5", "set 20091 255.255.255.0", "set 20084 0.0.0.0",
                           "set 20080 10.0.0.53", "press 1"}) {
    const std::string answer = ui::plain_command(dlg, line);
    EXPECT_EQ(answer.substr(0, 2), "ok") << line << ": " << answer;
  }
  const std::string shown = ha_test::netns_world_c::output(host, "ip -4 -o addr show dev eth0");
  EXPECT_NE(shown.find("10.0.0.5/24"), std::string::npos) << shown;
  // The reload reads the change back.
  EXPECT_EQ(dlg.model().text(ctl_net_address), u"10.0.0.5");
  EXPECT_EQ(dlg.model().text(ctl_net_dns1), u"10.0.0.53");
  dlg.on_command(ctl_net_apply_close);
  EXPECT_EQ(dlg.result(), ui::IDOK);
  dlg.OnDestroy();
  EXPECT_TRUE(log_.has(2, u"Dump Network settings before exit network config windows"));
  EXPECT_TRUE(log_.has(2, u" \\> Ok."));
}

// The frame's adapter summary after the address change: the dialog sets the
// address in the namespace, the kernel's change reaches the IP monitor, whose
// event makes the frame read the adapters again.
TEST_F(wizard_netcfg_dialog, the_frames_summary_shows_the_address_after_the_change_event) {
  ha_test::netns_world_c net;
  const auto host = net.add_host("wncs", std::vector<std::vector<std::string>>{{"10.66.0.1/24"}});
  ha_test::netns_world_c::name_for(_root, host);
  table("[1]\nGUID = {A1}\nDescription = LAN adapter\nNetConnectionID = LAN\nInterface = eth0\n");
  connection(u"{A1}", u"LAN");
  ui::message_queue_c q;
  CDRContextImp ctx{&q, nullptr};
  context_scope_c scope{ctx};
  ctx.SetRecoveryType(3);
  CBDRWizard frame{q, 1024, 768};
  frame.SetPageFlow(std::make_unique<wizard_test::plain_pages_flow_c>(&frame));
  frame.OnInitDialog();
  auto summary = [&] { return plat::utf16_to_utf8(frame.model().text(ctl_frame_adapters)); };
  ASSERT_NE(summary().find("LAN adapter"), std::string::npos) << summary();
  EXPECT_EQ(summary().find("10.0.0.5"), std::string::npos) << summary();
  CIPMonitor monitor;
  monitor.Start();
  ASSERT_TRUE(monitor.running());
  CNetCfgDlg dlg(&log_.log);
  dlg.OnInitDialog();
  for (int id : {ctl_net_ip_static, ctl_net_address, ctl_net_mask, ctl_net_gateway}) dlg.model().enable(id, true);
  for (const char* line : {"check 20096 1", "set 20093 10.0.0.5", "set 20091 255.255.255.0", "set 20084 0.0.0.0",
                           "press 1"})
    EXPECT_EQ(ui::plain_command(dlg, line).substr(0, 2), "ok") << line;
  dlg.OnDestroy();
  EXPECT_TRUE(ha_test::wait_for([&] {
    q.pump();
    return summary().find("10.0.0.5") != std::string::npos;
  })) << summary();
  monitor.Stop();
  q.pump();
}

// A record without IP settings shows nothing: the fields, buttons and texts
// of the adapter shown before stay, and an apply goes to the new adapter.
TEST_F(wizard_netcfg_dialog, an_adapter_without_settings_keeps_what_was_shown) {
  CNetCfgDlg dlg(&log_.log);
  dlg.read_adapters = [](std::vector<devinject::_DR_NETWORK_ADAPTER>& out) {
    devinject::_DR_NETWORK_ADAPTER a;
    a.AdapterName = u"{A}";
    a.Description = u"A";
    a.IsConnected = 1;
    a.Speed = 1000;
    devinject::_IP_SETTING ip;
    ip.Addresses.push_back({u"10.1.0.2", u"255.255.0.0"});
    ip.Gateways.push_back({u"10.1.0.1", u"0"});
    ip.DnsServers = {u"10.1.0.53"};
    a.IpSettings.push_back(ip);
    devinject::_DR_NETWORK_ADAPTER b;
    b.AdapterName = u"{B}";
    b.Description = u"B";
    out.push_back(b);
    out.push_back(a);
    return devinject::DWORD(0);
  };
  ASSERT_TRUE(dlg.OnInitDialog());
  const ui::control_s& list = *dlg.model().find(ctl_net_adapters);
  ASSERT_EQ(list.items, (std::vector<std::u16string>{u"A", u"B", u"All network adapters"}));
  ASSERT_EQ(dlg.model().text(ctl_net_address), u"10.1.0.2");
  const ui::control_model_c shown = dlg.model();
  const int icon = dlg.link_icon();
  dlg.model().select(ctl_net_adapters, 1);
  dlg.on_changed(ctl_net_adapters);
  EXPECT_EQ(dlg.model().selection(ctl_net_adapters), 1);
  for (int id : {ctl_net_address, ctl_net_mask, ctl_net_gateway, ctl_net_dns1, ctl_net_dns2, ctl_net_speed,
                 ctl_net_link_text, ctl_net_ip_auto, ctl_net_ip_static, ctl_net_dns_auto, ctl_net_dns_static}) {
    EXPECT_EQ(dlg.model().text(id), shown.text(id)) << id;
    EXPECT_EQ(dlg.model().check(id), shown.check(id)) << id;
    EXPECT_EQ(dlg.model().find(id)->enabled, shown.find(id)->enabled) << id;
  }
  EXPECT_EQ(dlg.link_icon(), icon);
  EXPECT_FALSE(dlg.modified());
  // The kept fields applied belong to B now.
  dlg.model().set_text(ctl_net_address, u"10.1.0.3");
  dlg.on_changed(ctl_net_address);
  dlg.on_command(ctl_net_apply);
  EXPECT_TRUE(log_.has(2, u"OnBnClickedOk: The selected NIC adapter is {B}"));
}

}  // namespace
