// The full-system switch-over support: the adapter settings a replica
// machine gets, the Hyper-V MAC rule, the switch-over handed to controller
// doubles (and refused without them, as in the program), the EC2 road.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ha_core/full_system.h"
#include "ha_core/ha_task.h"
#include "ha_core/resource_tasks.h"
#include "ha_core_fixture.h"
#include "notification_trace.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/vm_network_mapping.h"
#include "trace_capture_scope.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

using namespace ha_core_test;

namespace {

// Builds one MultiEntry list with an IPAddr item per value, whatever the label. An empty vector
// still gives the list element, with no items in it; the Hyper-V test relies on that for mappings
// without addresses.
std::string fs_entries(const char* label, const std::vector<std::string>& values) {
  std::string text = std::string("<data label=\"") + label + "\" val=\"IPAddr\" type=\"MultiEntry\" mandatory=\"True\">";
  for (const std::string& v : values) text += data(label, v, "IPAddr");
  return text + "</data>";
}

// Gives one mapping object of the switch-over list. The source network's name is derived from the
// identifier ("nic-1" gives "m-nic-1"), so a test can tell from a setting's name which mapping it
// came from. WINS, mask, gateway and DNS are fixed. An empty replica_net describes an adapter that
// is not mapped.
std::string fs_mapping(const std::string& id, const std::string& replica_net, bool from_tree, bool dhcp,
                       const std::vector<std::string>& ips) {
  return "<object label=\"VirtualNetworkMapping\" id=\"4450\">" + data("VirtualMachineUUID", id, "String") +
         data("MasterVirtualNetworkName", "m-" + id, "String") + data("MasterVirtualNetworkUUID", "", "String") +
         data("ReplicaVirtualNetworkName", replica_net, "String") + data("ReplicaVirtualNetworkUUID", "", "String") +
         data("ApplySourceAdapterSetting", from_tree ? "True" : "False", "Bool") +
         data("UseDHCP", dhcp ? "True" : "False", "Bool") + data("MacAddress", "", "Text") +
         data("WinsPrimary", "10.9.9.1", "Text") + data("WinsSecondary", "", "Text") + fs_entries("IPs", ips) +
         fs_entries("Subnets", {"255.255.255.0"}) + fs_entries("Gateways", {"10.0.0.254"}) +
         fs_entries("DNS", {"10.0.0.53"}) + "</object>";
}

// An adapter of the database tree, the source machine's as it was described.
std::string fs_tree_adapter(const std::string& id, bool checked) {
  return "<data type=\"P2V_adapter\" checked=\"" + std::string(checked ? "True" : "False") + "\" P2V_adapter_id=\"" +
         id + "\" P2V_adapter_mac_address=\"00:50:56:00:00:03\" P2V_adapter_name=\"eth2\""
         " P2V_adapter_use_dhcp=\"False\" P2V_adapter_wins_parimary=\"10.8.8.1\">"
         "<data type=\"P2V_adapter_ip_nodes\"><data P2V_adapter_ip_value=\"10.0.0.30\"/>"
         "<data P2V_adapter_ip_value=\"10.0.0.31\"/></data>"
         "<data type=\"P2V_adapter_subnet_nodes\"><data P2V_adapter_subnet_value=\"255.255.0.0\"/></data>"
         "<data type=\"P2V_adapter_getway_nodes\"><data P2V_adapter_getway_value=\"10.0.0.1\"/></data>"
         "<data type=\"P2V_adapter_dns_nodes\"><data P2V_adapter_dns_value=\"10.0.0.2\"/></data></data>";
}

// A full-system pair whose replica 2 has the switch-over mappings, its
// machine's values and the hosts' cloud values given.
std::unique_ptr<scenario_conf_c> fs_conf(bool backward, const std::string& mappings, const std::string& tree = "",
                                         const std::string& replica_props = "", const std::string& master_props = "",
                                         const char* application = "FullSystem",
                                         const std::string& switchover = "") {
  // The configuration is made by editing the text of pair_text(). Each step finds an anchor and
  // replaces it with itself plus the addition, so the addition lands right behind the first match.
  // An anchor that is not in the text gives npos, and replace() then throws std::out_of_range; a
  // change to pair_text() has to keep these anchors.
  std::string text = pair_text(backward);
  const std::string automatic = data("Automatic", "False", "Bool");
  text.replace(text.find(automatic), automatic.size(), automatic + switchover);
  const std::string app = data("Application", "FileServer", "Application");
  text.replace(text.find(app), app.size(), data("Application", application, "Application"));
  const std::string failover = data("FailoverHost", "True", "Bool");
  // The item saying FailoverHost is True marks the replica's properties, so the machine's values
  // (CPU, memory, name) end up beside it.
  text.replace(text.find(failover), failover.size(), failover + replica_props);
  const std::string first_index = data("Index", "1", "Number");
  text.replace(text.find(first_index), first_index.size(), first_index + master_props);
  // The mapping list sits in replica 2's node, after its properties.
  const std::string end_of_replica = "</object></object></object></title>";
  // The first closing tag of the matched run ends the replica's property object. The list goes
  // between that tag and the two object tags after it, which keeps it inside the replica's node
  // but outside its properties, and the document well formed.
  text.replace(text.find(end_of_replica), end_of_replica.size(),
               "</object><data label=\"ListVirtualNetworkMappingsSwitchover\" val=\"4450\" type=\"MultiEntry\">" +
                   mappings + "</data></object></object></title>");
  // The tree is optional. It goes before the last closing object tag, found with rfind, and so
  // becomes the last child of the outermost object, behind the hosts.
  if (!tree.empty()) {
    const std::string end = "</object>";
    text.insert(text.rfind(end), "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" "
                                 "id=\"6799\"><data type=\"db_root\" name=\"r\">" +
                                     tree + "</data></object></object>");
  }
  return load_conf(text);
}

// A core whose network, controller and EC2 hooks return doubles. The doubles write what they are
// asked into the one list `calls`, in order, and answer according to the switches below, so a test
// sets the switches, runs one operation and compares the list.
class full_system_core_c : public recording_core_c {
 public:
  // Its tasks record into the members below: the queues end before they go.
  ~full_system_core_c() override { end_queues(); }
  class controller_double_c : public p2v_ha_controller_i {
   public:
    explicit controller_double_c(full_system_core_c& core) : _core(core) {}
    bool is_vm_running() override { return true; }
    // The machine is reported as registered because of a switch-over. This is the state in which
    // the release test expects the core to go on and unregister it.
    bool is_vm_registered(int32_t& reason) override {
      reason = registered_by_switchover;
      return true;
    }
    void set_notify_agent(uint32_t id, uint64_t host, const std::string& name) override {
      _core.calls.push_back("agent " + std::to_string(id) + " " + std::to_string(host) + " '" + name + "'");
    }
    bool do_switchover(const p2v_switchover_params_s& p) override {
      std::string adapters;
      // Each adapter adds a space and its name, so the list shows which adapters were handed over
      // and in what order: "switch over 4 8192 vm-12 m-nic-1" for one adapter.
      for (const ip_settings_s& s : p.adapters) adapters += " " + s.name;
      _core.calls.push_back("switch over " + p.cpu + " " + p.memory + " " + p.vm_name + adapters);
      return _core.switch_ok;
    }
    bool check_vm_is_alive_after_switchover() override {
      _core.calls.push_back("alive");
      return _core.alive_ok;
    }
    bool unregister_vm() override {
      _core.calls.push_back("unregister");
      return true;
    }
    void notify(const std::string& id, const std::string& parameter) override {
      _core.calls.push_back("notify " + id + " " + parameter);
    }
    // This text has to come back as the parameter of ER00400 when do_switchover refuses.
    std::string last_error() override { return "the disk is full"; }
    std::string current_vm_id() override { return "i-0abc"; }

   private:
    full_system_core_c& _core;
  };
  class controllers_double_c : public p2v_ha_controllers_i {
   public:
    explicit controllers_double_c(full_system_core_c& core) : _core(core) {}
    bool vm_folder(scenario_conf_c&, std::string& out) override {
      out = "/vms/replica";
      return true;
    }
    p2v_platform_s platform(scenario_conf_c&, uint64_t) override {
      p2v_platform_s p;
      p.type = _core.platform_type;
      return p;
    }
    // A new controller is made for each request and belongs to the caller. It holds a reference to
    // the core, so the core has to outlive it; the core's destructor ends the queues first for
    // that reason.
    std::unique_ptr<p2v_ha_controller_i> ha_controller(const std::string& id, uint64_t host,
                                                       const std::string& folder, const p2v_platform_s&) override {
      _core.calls.push_back("controller " + id + " " + std::to_string(host) + " " + folder);
      return std::make_unique<controller_double_c>(_core);
    }
    std::unique_ptr<p2v_bmr_restore_controller_i> bmr_controller(const std::string&, const std::string&, uint64_t,
                                                                 const std::string&) override {
      return nullptr;
    }

   private:
    full_system_core_c& _core;
  };
  // One class plays both the platform and the provider it gives out. provider() records the
  // account and region, then returns a second object on the same core, so both steps of a lookup
  // land in the same list.
  class ec2_double_c : public ec2_platform_i, public ec2_vm_provider_i {
   public:
    explicit ec2_double_c(full_system_core_c& core) : _core(core) {}
    std::unique_ptr<ec2_vm_provider_i> provider(const std::string& account, const std::string& region) override {
      _core.calls.push_back("account " + account + " " + region);
      return std::make_unique<ec2_double_c>(_core);
    }
    int32_t get_instances(const std::string& request, std::string& answer, std::string&) override {
      xml_tree_c asked;
      // The item points into `asked`, so the tree has to stay alive until the call is recorded. A
      // request that cannot be parsed or has no child leaves the item null, and the record shows
      // "-" in place of the missing names instead of failing here.
      const xml_item_c* item = asked.load_from_str(request.c_str(), false, true) && asked.root()
                                   ? asked.root()->first_child_item()
                                   : nullptr;
      _core.calls.push_back(std::string("instances ") + (asked.root() ? asked.root()->name() : "-") + " " +
                            (item ? item->name() : "-") + " " +
                            (item && item->attribute_text("id") ? item->attribute_text("id") : "-"));
      // The canned answer goes out with a return of 0 even when it is not XML, so the tests with
      // bad answers exercise the core's parsing and not a failed request.
      answer = _core.ec2_answer;
      return 0;
    }

   private:
    full_system_core_c& _core;
  };
  class net_double_c : public ha_net_resources_i {
   public:
    explicit net_double_c(full_system_core_c& core) : _core(core) {}
    bool add_net_res(scenario_conf_c&, uint64_t host, bool undo, int32_t, const uint32_t* address) override {
      char text[utl_n::ip_text_size] = "";
      _core.calls.push_back("add " + std::to_string(host) + (undo ? " undo " : " ") +
                            (address ? utl_n::ip_to_string(*address, text) : "all"));
      return _core.add_ok;
    }
    // Succeeds without a record, so the release test can compare the whole list with the
    // controller's calls alone.
    bool release_net_res(scenario_conf_c&, uint64_t, bool, bool, bool) override { return true; }

   private:
    full_system_core_c& _core;
  };
  std::unique_ptr<ha_net_resources_i> _net_resources(uint64_t) override { return std::make_unique<net_double_c>(*this); }
  // A null pointer stands for a program without controllers; the flag is read at each call, so a
  // test can set it after the core is made.
  p2v_ha_controllers_i* _p2v_controllers() override { return with_controllers ? &_controllers : nullptr; }
  ec2_platform_i* _ec2() override { return &_ec2_platform; }

  // The defaults let everything succeed. A test changes just the switch its case is about, and
  // gets the defaults back by making a new core.
  bool with_controllers = true, switch_ok = true, add_ok = true, alive_ok = true;
  int32_t platform_type = 0;
  std::string ec2_answer;
  std::vector<std::string> calls;

 private:
  // The doubles' constructors do no more than bind the reference, so passing *this while the core
  // is still being constructed reads nothing from it.
  controllers_double_c _controllers{*this};
  ec2_double_c _ec2_platform{*this};
};

class full_system : public fixture_c {
 protected:
  // Entries are registered for both 10 and 11 because the operations below touch both: the
  // expected calls name 10 for the controller and 11 for the agent.
  void SetUp() override {
    fixture_c::SetUp();
    ha_test::register_entries(10, {1, 2});
    ha_test::register_entries(11, {1, 2});
  }
  // Hides the fixture's member of the same name and makes the core on first use. After
  // fixture_c::core.reset() the next call gives a fresh one with an empty call list and default
  // switches. The cast is valid as long as no other kind of core is put into the fixture's
  // pointer.
  full_system_core_c& core() {
    if (!fixture_c::core) fixture_c::core = std::make_unique<full_system_core_c>();
    return static_cast<full_system_core_c&>(*fixture_c::core);
  }
};

// A configuration with a static adapter, one on DHCP, one described in the
// database tree and one not mapped: three settings in order, and the
// machine's addresses after a switch-over are the static ones alone.
TEST_F(full_system, TheAdapterSettingsComeFromTheMappingOrTheTree) {
  const std::string mappings = fs_mapping("nic-1", "lan", false, false, {"10.0.0.10", "10.0.0.11"}) +
                               fs_mapping("nic-2", "lan", false, true, {"10.0.0.20"}) +
                               fs_mapping("NIC-3", "lan", true, true, {"10.0.0.99"}) +
                               fs_mapping("nic-4", "", false, false, {"10.0.0.40"});
  auto conf = fs_conf(false, mappings, fs_tree_adapter("nic-3", false) + fs_tree_adapter("nic-3", true));
  ASSERT_NE(conf, nullptr);
  network_mapping_list_c list;
  ASSERT_TRUE(conf->get_hyper_v_vm_network_mapping_list(list, true, 2));
  std::vector<ip_settings_s> settings;
  core().build_p2v_adapter_settings(*conf, list, settings);
  // An assertion and not an expectation, since the checks below index the settings up to 2.
  ASSERT_EQ(settings.size(), 3u);

  ip_settings_s entry;
  entry.name = "m-nic-1";
  entry.network = "lan";
  entry.adapter_id = "nic-1";
  entry.wins_primary = "10.9.9.1";
  entry.addresses = {"10.0.0.10", "10.0.0.11"};
  entry.subnet_masks = {"255.255.255.0"};
  entry.gateways = {"10.0.0.254"};
  entry.dns_servers = {"10.0.0.53"};
  EXPECT_EQ(settings[0], entry);
  EXPECT_TRUE(settings[1].use_dhcp && settings[1].use_dhcp2);

  // The checked tree item of that identifier (its case aside), not the entry's values.
  ip_settings_s tree;
  tree.name = "m-NIC-3";
  tree.network = "lan";
  tree.adapter_id = "NIC-3";
  tree.from_db_tree = true;
  tree.mac_address = "00:50:56:00:00:03";
  tree.adapter_name = "eth2";
  tree.wins_primary = "10.8.8.1";
  tree.addresses = {"10.0.0.30", "10.0.0.31"};
  tree.subnet_masks = {"255.255.0.0"};
  tree.gateways = {"10.0.0.1"};
  tree.dns_servers = {"10.0.0.2"};
  EXPECT_EQ(settings[2], tree);

  vkf_string_array_c ips;
  // An entry left from before must be gone afterwards: the call replaces the array's contents and
  // does not append to them.
  ips.add("stale");
  // The call takes ownership of the configuration it is given, so it gets a copy; the original is
  // used again below.
  core().get_p2v_vm_switchover_ips(std::make_unique<scenario_conf_c>(*conf), 2, ips);
  std::vector<std::string> got;
  for (size_t i = 0; i < ips.count(); ++i) got.emplace_back(ips.at(i));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.10", "10.0.0.11", "10.0.0.30", "10.0.0.31"}));
  EXPECT_EQ(core().full_system_adapter_ips(*conf, 2).size(), 4u);
}

// The is-alive task of a backward full-system scenario keeps the master's
// record pointing at the first static address the machine got.
TEST_F(full_system, TheRecordKeptAfterASwitchOverIsTheMachinesAddress) {
  // Supplies the other two parts of the record: the DNS server comes from the redirection's list
  // and the name from MasterFQName. The address has to come from the adapter mappings.
  const std::string redirect =
      "<object label=\"TraficRedirection\" id=\"4600\" status=\"True\"><object label=\"RedirectDNS\" "
      "id=\"4700\" status=\"True\">" +
      fs_entries("DNS_ServerIPs", {"10.0.0.53"}) + "</object></object>" + data("MasterFQName", "m.test", "String");
  auto conf = fs_conf(true,
                      fs_mapping("nic-1", "lan", false, true, {"10.0.0.9"}) +
                          fs_mapping("nic-2", "lan", false, false, {"10.0.0.20", "10.0.0.21"}),
                      "", "", "", "FullSystem", redirect);
  ASSERT_NE(conf, nullptr);
  task_ping_master_c task(core(), *conf, 2, nullptr);
  task_ping_master_c::a_record_s record;
  ASSERT_TRUE(task._master_a_record(record));
  EXPECT_EQ(record.address, "10.0.0.20");
  EXPECT_EQ(record.name, "m.test");
  EXPECT_EQ(record.server, "10.0.0.53");
}

// The MAC of a Hyper-V adapter identifier: the third of exactly three
// non-empty parts, ':' before every second character from its end.
TEST_F(full_system, AHyperVAdapterIdentifierGivesItsMac) {
  // "12345" shows that the grouping starts at the end: 45, then 23, then the single 1 that is
  // left, giving "1:23:45". The rows with an empty answer break the rule on parts one way each:
  // two parts, an empty middle part, four parts, an empty last part.
  struct case_s {
    const char* id;
    const char* mac;
  } cases[] = {
      {"Microsoft:VM@NIC1@00155D010203", "00:15:5D:01:02:03"},
      {"a@b@12345", "1:23:45"},
      {"a@b", ""},
      {"a@@00155D010203", ""},
      {"a@b@c@00155D010203", ""},
      {"a@b@", ""},
  };
  for (const case_s& c : cases) EXPECT_EQ(hyperv_adapter_mac(c.id), c.mac) << c.id;

  // A Hyper-V scenario's adapter takes it as its network and MAC; an
  // identifier without it falls back to the entry's first text.
  auto conf = fs_conf(false, fs_mapping("x@y@00155D0A0B0C", "lan", false, false, {}) +
                                 fs_mapping("plain", "lan", false, false, {}),
                      "", "", "", "HyperV");
  ASSERT_NE(conf, nullptr);
  network_mapping_list_c list;
  ASSERT_TRUE(conf->get_hyper_v_vm_network_mapping_list(list, true, 2));
  std::vector<ip_settings_s> settings;
  core().build_p2v_adapter_settings(*conf, list, settings);
  ASSERT_EQ(settings.size(), 2u);
  // The mapping says "lan", but with the HyperV application the MAC taken from the identifier
  // replaces it as the network. The entry's own MacAddress is empty, so the MAC below can have
  // come from nowhere but the identifier.
  EXPECT_EQ(settings[0].network, "00:15:5D:0A:0B:0C");
  EXPECT_EQ(settings[0].mac_address, "00:15:5D:0A:0B:0C");
  EXPECT_EQ(settings[1].network, "lan");
  EXPECT_EQ(settings[1].mac_address, "");
}

// The switch-over after a failure: nothing to do forward; backward handed
// to the controller with the machine's values, or refused with the
// controller's message; without the controllers (the program) refused at
// once with nothing started.
TEST_F(full_system, TheSwitchOverAfterAFailureGoesToTheControllers) {
  const std::string props = data("CPUInfo", "4", "String") + data("MemoryInfo", "8192", "String") +
                            data("VirtualMachineName", "vm-12", "String");
  const std::string mappings = fs_mapping("nic-1", "lan", false, false, {"10.0.0.10"});
  // Platform 4 is the case in which the controller's machine identifier is passed back; with 0 the
  // instance stays empty although the double would give the same "i-0abc". In `messages`, SR00183
  // comes once the controllers are there and the switch-over begins, so the row without
  // controllers has ER00400 alone.
  struct case_s {
    const char* what;
    bool backward, controllers, switch_ok;
    int32_t platform;
    bool answer;
    std::vector<std::string> messages;
    std::vector<std::string> calls;
    const char* instance;
  } cases[] = {
      {"forward", false, true, true, 0, true, {}, {}, ""},
      {"backward", true, true, true, 0, true, {"SR00183"},
       {"controller 10 2 /vms/replica", "agent 11 1 ''", "switch over 4 8192 vm-12 m-nic-1"}, ""},
      {"backward on EC2", true, true, true, 4, true, {"SR00183"},
       {"controller 10 2 /vms/replica", "agent 11 1 ''", "switch over 4 8192 vm-12 m-nic-1"}, "i-0abc"},
      {"refused by the controller", true, true, false, 0, false, {"SR00183", "ER00400"},
       {"controller 10 2 /vms/replica", "agent 11 1 ''", "switch over 4 8192 vm-12 m-nic-1"}, ""},
      {"no controllers", true, false, true, 0, false, {"ER00400"}, {}, ""},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the previous case's core with its calls and switches; without this the recorded calls
    // would pile up from row to row.
    fixture_c::core.reset();
    full_system_core_c& k = core();
    k.with_controllers = c.controllers;
    k.switch_ok = c.switch_ok;
    k.platform_type = c.platform;
    auto conf = fs_conf(c.backward, mappings, "", props);
    ASSERT_NE(conf, nullptr);
    // The listed messages accumulate over the cases, so the position before the call marks where
    // this case's own messages begin.
    const size_t before = ha_test::listed().size();
    std::string instance;
    EXPECT_EQ(k._start_P2V_switchover_after_fail(*conf, &instance, nullptr), c.answer);
    std::vector<std::string> ids;
    const auto all = ha_test::listed();
    for (size_t i = before; i < all.size(); ++i) ids.push_back(all[i].id);
    EXPECT_EQ(ids, c.messages);
    EXPECT_EQ(k.calls, c.calls);
    EXPECT_EQ(instance, c.instance);
    // Two messages occur in the refused row alone. The last one must carry the controller's own
    // error text, not just the right identifier.
    if (c.messages.size() > 1) EXPECT_EQ(all.back().text, ha_test::message_text("ER00400", {"the disk is full"}));
  }
}

// DNS waits for the recovery instance of an EC2 full-system scenario only;
// a backward configuration asks the instance with host 1's cloud account.
TEST_F(full_system, TheCloudInstanceIsFoundWithTheRightHostsAccount) {
  const std::string ec2 = data("VirtualPlatformType", "EC2", "VirtualPlatformType");
  const std::string redirect = "<object label=\"TraficRedirection\" id=\"4600\" status=\"True\">"
                               "<object label=\"RedirectDNS\" id=\"4700\" status=\"True\"/></object>";
  // The answer is true when three things hold together: the application is FullSystem, the
  // platform is EC2 and DNS redirection is on. Each of the other rows takes one of them away.
  struct case_s {
    const char* what;
    const char* app;
    bool redirect;
    std::string props;
    bool answer;
  } cases[] = {
      {"EC2 with DNS", "FullSystem", true, ec2, true},
      {"EC2 without DNS", "FullSystem", false, ec2, false},
      {"another platform", "FullSystem", true, "", false},
      {"not full system", "FileServer", true, ec2, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = pair_text(false);
    const std::string app = data("Application", "FileServer", "Application");
    text.replace(text.find(app), app.size(), data("Application", c.app, "Application"));
    const std::string failover = data("FailoverHost", "True", "Bool");
    text.replace(text.find(failover), failover.size(), failover + c.props);
    if (c.redirect) {
      const std::string anchor = data("Automatic", "False", "Bool");
      text.replace(text.find(anchor), anchor.size(), anchor + redirect);
    }
    auto conf = load_conf(text);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(core().is_ec2_redirect_dns(*conf, 2), c.answer);
  }

  // The two hosts get different accounts and regions, so the recorded "account" call shows whose
  // values were used: acct-1 in eu-west-1 for host 1, acct-2 in us-east-1 for the replica.
  const std::string cloud = data("CloudProvider", "AmazonEC2", "CloudProviderType") +
                            data("CloudAccount", "acct-1", "String") + data("CloudRegion", "eu-west-1", "String");
  const std::string replica_cloud = data("CloudProvider", "AmazonEC2", "CloudProviderType") +
                                    data("CloudAccount", "acct-2", "String") +
                                    data("CloudRegion", "us-east-1", "String");
  // `found` is false where the answer lacks the instance asked for, lacks its address or is not
  // XML. The account is expected in those rows too, because the provider is asked before the
  // answer can be judged.
  struct ask_s {
    const char* what;
    bool backward;
    const char* answer;
    bool found;
    const char* account;
  } asks[] = {
      {"forward: the replica's account", false, "<instances><instance id=\"i-0abc\" ip=\"10.7.0.9\"/></instances>",
       true, "account acct-2 us-east-1"},
      {"backward: host 1's account", true, "<instances><instance id=\"i-0abc\" ip=\"10.7.0.9\"/></instances>", true,
       "account acct-1 eu-west-1"},
      {"another instance first", false,
       "<instances><instance id=\"i-other\" ip=\"10.9.9.9\"/><instance id=\"i-0abc\" ip=\"10.7.0.9\"/></instances>",
       true, "account acct-2 us-east-1"},
      {"only another instance", false, "<instances><instance id=\"i-other\" ip=\"10.9.9.9\"/></instances>", false,
       "account acct-2 us-east-1"},
      {"no address in the answer", false, "<instances><instance id=\"i-0abc\"/></instances>", false,
       "account acct-2 us-east-1"},
      {"not XML", false, "<instances", false, "account acct-2 us-east-1"},
      {"the provider's document, declared", false,
       "<?xml version=\"1.0\"?>\n<instances count=\"1\"><instance id=\"i-0abc\" ip=\"10.7.0.9\"/></instances>", true,
       "account acct-2 us-east-1"},
  };
  for (const ask_s& a : asks) {
    SCOPED_TRACE(a.what);
    fixture_c::core.reset();
    full_system_core_c& k = core();
    k.ec2_answer = a.answer;
    // The cloud values of a host are its common properties.
    std::string text = pair_text(a.backward);
    const std::string second = data("Index", "2", "Number");
    text.replace(text.find(second), second.size(), second + replica_cloud);
    const std::string first = data("Index", "1", "Number");
    text.replace(text.find(first), first.size(), first + cloud);
    auto conf = load_conf(text);
    ASSERT_NE(conf, nullptr);
    uint32_t ip = 0;
    EXPECT_EQ(k.get_ip_from_ec2_vm(*conf, 2, "i-0abc", ip), a.found);
    EXPECT_EQ(ip, a.found ? utl_n::string_to_ip("10.7.0.9") : 0u);
    // The provider is chosen first and the instances are requested second, one time each. Stopping
    // here on a wrong count keeps the two index accesses below within the list.
    ASSERT_EQ(k.calls.size(), 2u);
    EXPECT_EQ(k.calls[0], a.account);
    // The first word is the double's own label; the rest is the request as parsed: root
    // "instances", child "instance", and the identifier asked for.
    EXPECT_EQ(k.calls[1], "instances instances instance i-0abc");
    // The delayed redirection moves host 1's resources to that address alone.
    for (const bool add_ok : {true, false}) {
      // Clears the lookup's calls, so that the last entry belongs to this redirection.
      k.calls.clear();
      k.add_ok = add_ok;
      // Three results are told apart: 1 when the resources were moved, -1 when the address was
      // found but adding them failed, and 0 when there was no address. In the last case add_ok
      // makes no difference, since nothing may be added.
      EXPECT_EQ(k.redirect_to_ec2_instance(*conf, 2, "i-0abc"), a.found ? (add_ok ? 1 : -1) : 0);
      if (a.found) EXPECT_EQ(k.calls.back(), "add 1 undo 10.7.0.9");
      else EXPECT_NE(k.calls.back().substr(0, 4), "add ");
    }
  }
  // A long answer without the address, XML or not, is traced only in part.
  const std::string filler(64 * 1024, 'x');
  // The first answer is well-formed XML whose instance has no address; the second cannot be
  // parsed. Both put "END" behind 64 KiB of filler, so that word would show up in the trace only
  // if the whole answer were written.
  for (const std::string& answer : {"<instances><instance id=\"i-0abc\" a=\"" + filler + "END\"/></instances>",
                                    "<instances" + filler + "END"}) {
    fixture_c::core.reset();
    full_system_core_c& k = core();
    k.ec2_answer = answer;
    std::string text = pair_text(false);
    const std::string second = data("Index", "2", "Number");
    text.replace(text.find(second), second.size(), second + replica_cloud);
    auto conf = load_conf(text);
    ASSERT_NE(conf, nullptr);
    uint32_t ip = 0;
    trace_capture_c trace;
    EXPECT_FALSE(k.get_ip_from_ec2_vm(*conf, 2, "i-0abc", ip));
    // The beginning of the answer has to be there to help a reader of the trace, while its tail
    // must be missing and the whole trace must stay under 8192 characters, far below the length of
    // the filler.
    EXPECT_TRUE(trace.holds("<instances")) << trace.text().substr(0, 200);
    EXPECT_FALSE(trace.holds("END"));
    EXPECT_LT(trace.text().size(), 8192u);
  }
}

}  // namespace

// What this replica may still hold of the other direction goes at its run:
// the machine of the forward scenario, registered on the switch-over host,
// is given up through the controller; without the controllers the release
// fails with its reason.
TEST_F(full_system, TheReleaseOfTheReverseDirectionGivesTheRegisteredMachineUp) {
  for (const bool with : {true, false}) {
    SCOPED_TRACE(with ? "controllers" : "none");
    fixture_c::core.reset();
    full_system_core_c& k = core();
    k.with_controllers = with;
    auto forward = fs_conf(false, "");
    auto backward = fs_conf(true, "");
    ASSERT_NE(forward, nullptr);
    ASSERT_NE(backward, nullptr);
    // The reverse direction is entered as a running scenario before the forward one is released
    // for host 2.
    k.add_running_scenario(*backward, 1, 5);
    task_release_net_res_c release(k, *forward, 2, true, false, false, false);
    // The task's result follows the presence of controllers: true when the machine could be given
    // up, false when there is nobody to ask.
    EXPECT_EQ(release.run_here(), with);
    if (with) {
      // The controller is obtained, given its agent and told to unregister, in this order. No
      // "switch over" may appear, since a release must not start the machine's switch-over again.
      EXPECT_EQ(k.calls, (std::vector<std::string>{"controller 10 2 /vms/replica", "agent 11 1 ''", "unregister"}));
    } else {
      EXPECT_TRUE(k.calls.empty());
    }
  }
}
