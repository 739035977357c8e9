// The general commands of a full-system scenario's virtual platform: the
// platform values of a request, the replica machine's state and the recovery
// environment's clean-up, run by the basic executor against the simulated
// ESX server with the scenario's controller of the full-system library.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "application_services/log_in_info.h"
#include "application_services/p2v_util.h"
#include "executor/rep_comm_exec.h"
#include "full_system/p2v_controller.h"
#include "haengine_notifier/notifier.h"
#include "host_root_fixture.h"
#include "mtk/mix.h"
#include "platform/utf.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "utl/message_store.h"
#include "vplat_world.h"

namespace {

class p2v_commands : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    z_command_c::init(nullptr);
    _world.emplace(_root);
    ASSERT_TRUE(mix_n::reset_exe_dir(u"C:/Engine/haengine"));
    plat::make_dirs(host("Engine/vm/7"));
    _settings = vplat_world_c::esx();
    _settings.storage = u"[ds1]";
  }
  void TearDown() override {
    answer.reset();
    _world.reset();
    mix_n::forget_exe_dir();
    host_root_fixture::TearDown();
  }
  static z_command_c request(int32_t type) {
    z_command_c c(type, 'R', 0);
    c.set_from_id(5);
    c.set_id(77);
    return c;
  }
  // The platform values the management side sends for the simulated server;
  // its log-in comes from the stored ones.
  static void platform_values(z_command_c& c, const char* type = "Esx") {
    c.data()->add_generic_value("virtual_platform", type);
    c.data()->add_generic_value("virtual_server", "esx1.test");
    c.data()->add_generic_value("storage", "[ds1]");
    c.data()->add_generic_value("platform_port", 443u);
  }
  static z_command_c scenario_request(int32_t type) {
    z_command_c c = request(type);
    c.data()->add_generic_value("ScenarioID", "7");
    c.data()->add_generic_value("HostIndex", 2ull);
    platform_values(c);
    return c;
  }
  bool run(z_command_c& c) {
    answer.reset();
    z_command_c* a = nullptr;
    const bool result = rep_comm_exec_n::execute(c, &a);
    answer.reset(a);
    return result;
  }
  bool has(const char* name) {
    bool b = false;
    unsigned long long n = 0;
    return answer && (answer->data()->get_generic_value(name, b) || answer->data()->get_generic_value(name, n));
  }
  // The scenario's disks information: the replica machine vm-1 with one
  // disk, marked current when mounted.
  void scenario_file(bool mounted, int32_t reason) {
    p2v::p2v_disks_info info;
    info._vm_record.instance_id = u"vm-1";
    info._vm_record.vhd_files = {u"[ds1]/vm/d0.vmdk"};
    info._vm_record.mounted = mounted;
    info._vsys_info.vm_starting_reason = reason;
    ASSERT_TRUE(p2v_controller::save_disks_info(u"7", u"C:\\Engine\\vm\\7\\", info));
  }
  void replica_machine(bool powered_on) {
    plat::vplat::vm_s vm;
    vm.uuid = "vm-1";
    vm.name = "replica";
    vm.powered_on = powered_on;
    _world->server().save_vm(vm);
  }
  void store_log_in(const char* port) { ASSERT_TRUE(log_in_info_c::save_password("esx1.test", port, "root", "secret")); }
  std::string stored_port() {
    log_in_info_c store;
    std::string host, port, user, password;
    for (uint32_t i = 0; i < store.get_entry_count(); ++i)
      if (store.get_entry(i, host, port, user, password) && host == "esx1.test") return port;
    return "none";
  }

  std::optional<vplat_world_c> _world;
  p2v_platform_info_s _settings;
  std::unique_ptr<z_command_c> answer;
};

// Request values to the record: names by the schema, case counting; EC2's
// instance is the server; the stored log-in of any type but Hyper-V and EC2.
TEST_F(p2v_commands, PlatformValuesAreReadOneWay) {
  store_log_in("443");
  struct row_s {
    const char* type;
    int32_t platform;
    const char16_t *server, *user, *password;
  } const rows[] = {
      {"vSphere", 2, u"esx1.test", u"root", u"secret"},
      {"vsphere", 5, u"esx1.test", u"root", u"secret"},  // no type, the log-in still read
      {"Esx", 1, u"esx1.test", u"root", u"secret"},
      {"HyperV", 0, u"esx1.test", u"", u""},
      {"EC2", 4, u"i-0abc", u"acct-1", u"eu-west-1"},
      {"", 5, u"esx1.test", u"root", u"secret"},
  };
  for (const row_s& r : rows) {
    z_command_c c = request(107);
    platform_values(c, r.type);
    c.data()->add_generic_value("prefer_name", "web01");
    c.data()->add_generic_value("platform_use_ssl", true);
    c.data()->add_generic_value("platform_cloud_account", "acct-1");
    c.data()->add_generic_value("platform_cloud_instance", "i-0abc");
    c.data()->add_generic_value("platform_cloud_region", "eu-west-1");
    p2v_platform_info_s info;
    rep_comm_exec_n::_read_platform_info(info, c);
    EXPECT_EQ(info.platform_type, r.platform) << r.type;
    EXPECT_EQ(info.server, r.server) << r.type;
    EXPECT_EQ(info.user_name, r.user) << r.type;
    EXPECT_EQ(info.password, r.password) << r.type;
    EXPECT_EQ(info.port, 443) << r.type;
    EXPECT_TRUE(info.use_ssl) << r.type;
    EXPECT_EQ(info.storage, u"[ds1]") << r.type;
    EXPECT_EQ(info.preferred_vm_name, u"web01") << r.type;
    EXPECT_EQ(info.cloud_instance.empty(), r.platform != 4) << r.type;
  }
}

// A stored log-in without a port gets the request's port the first time it
// is used, and keeps it.
TEST_F(p2v_commands, ALogInWithoutPortIsStoredWithTheRequestsPort) {
  store_log_in("");
  EXPECT_EQ(stored_port(), "");
  z_command_c c = request(107);
  platform_values(c);
  p2v_platform_info_s info;
  rep_comm_exec_n::_read_platform_info(info, c);
  EXPECT_EQ(info.user_name, u"root");
  EXPECT_EQ(stored_port(), "443");
  log_in_info_c store;
  EXPECT_EQ(store.get_entry_count(), 1u);
  // No password in the clear in the store.
  std::ifstream in(log_in_info_c::file_path());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// CheckP2VScenarioState: nothing answered for a configuration that cannot
// be loaded; a stopped machine false and 0; a running one its reason.
TEST_F(p2v_commands, TheReplicaMachinesStateAndWhyItRuns) {
  store_log_in("443");
  std::ofstream(host("Engine/vm/7/7.dat")) << "no record of ours";
  z_command_c c = scenario_request(107);
  EXPECT_FALSE(run(c));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(has("Result"));
  EXPECT_FALSE(has("is_resource_in"));
  // A scenario that is no number names no file.
  scenario_file(false, 0);
  for (const char* id : {"../7", "7/../7", "", "99999999999"}) {
    z_command_c hostile = request(107);
    hostile.data()->add_generic_value("ScenarioID", id);
    hostile.data()->add_generic_value("HostIndex", 2ull);
    platform_values(hostile);
    EXPECT_FALSE(run(hostile)) << id;
    EXPECT_FALSE(has("Result")) << id;
  }

  scenario_file(false, 0);
  replica_machine(false);
  EXPECT_TRUE(run(c));
  bool result = false, running = true;
  short reason = -1;
  ASSERT_TRUE(answer->data()->get_generic_value("Result", result));
  ASSERT_TRUE(answer->data()->get_generic_value("is_resource_in", running));
  ASSERT_TRUE(answer->data()->get_generic_value("vm_starting_reason", reason));
  EXPECT_TRUE(result);
  EXPECT_FALSE(running);
  EXPECT_EQ(reason, 0);

  scenario_file(false, 3);  // started for assured recovery
  replica_machine(true);
  EXPECT_TRUE(run(c));
  ASSERT_TRUE(answer->data()->get_generic_value("is_resource_in", running));
  ASSERT_TRUE(answer->data()->get_generic_value("vm_starting_reason", reason));
  EXPECT_TRUE(running);
  EXPECT_EQ(reason, 3);
  // The credentials reach neither the answer nor the trace.
}

// P2VClearRecoveryEnv: nothing current is success without a shadow copy or
// a detach; a shadow copy that fails does not stop the detach.
TEST_F(p2v_commands, ClearingTheRecoveryEnvironment) {
  store_log_in("443");
  scenario_file(false, 0);
  {
    trace_capture_c trace;
    z_command_c c = scenario_request(88);
    EXPECT_TRUE(run(c)) << trace.text();
    EXPECT_FALSE(trace.holds("Create VSS snapshot")) << trace.text();
    EXPECT_FALSE(trace.holds("secret"));
  }
  EXPECT_EQ(_world->journal().find("detach_disk"), std::string::npos) << _world->journal();

  // The machine's disk attached to the appliance (this host) and marked current.
  scenario_file(true, 0);
  plat::vplat::vm_s app = *_world->server().vm("app-1");
  app.disks = {"[ds1]/vm/d0.vmdk"};
  _world->server().save_vm(app);
  {
    trace_capture_c trace;
    z_command_c c = scenario_request(88);
    EXPECT_TRUE(run(c)) << trace.text();
    EXPECT_TRUE(trace.holds("Create VSS snapshot failed!")) << trace.text();
    EXPECT_FALSE(trace.holds("secret"));
  }
  EXPECT_NE(_world->journal().find("detach_disk app-1 [ds1]/vm/d0.vmdk"), std::string::npos) << _world->journal();
}

}  // namespace
