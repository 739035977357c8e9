// The replica machine started for a switch-over or an assured-recovery test
// and the test undone, against the simulated server: what the controller
// asked is read back from the server's journal, the waits are counted by the
// sleep recorder. The offline fix-up and the mapping file are recorded only
// (their own tests are p2v_fixup's).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "application_services/log_in_info.h"
#include "full_system_ops/p2v_ha_controller.h"
#include "full_system_ops/p2v_ha_controllers.h"
#include "host_root_fixture.h"
#include "mtk/sync.h"
#include "sleep_recorder.h"
#include "utl/notify_sink.h"
#include "vplat_world.h"

namespace {

class switch_probe_c : public p2v_ha_controller {
 public:
  explicit switch_probe_c(p2v_platform_info_s* settings) : p2v_ha_controller("1", 7, "C:/fs/7/", settings, false) {}
  std::vector<vm_network_mapping_s> written;
  std::vector<uint16_t> fixed_up_with;
  std::vector<std::u16string> concealed;

 protected:
  bool _write_network_mappings(const std::vector<vm_network_mapping_s>& m) override {
    written = m;
    return true;
  }
  bool _fix_up_replica(bool, uint16_t processors) override {
    fixed_up_with.push_back(processors);
    return true;
  }
  bool _conceal_virtual_disks(const std::u16string& record, bool) override {
    concealed.push_back(record);
    return true;
  }
};

struct ids_s : notifier_i {
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>&) override { ids.push_back(id); }
  void post(int64_t, uint64_t, const message_c& m) override { ids.push_back(m.id()); }
  size_t count(const std::string& id) const { return size_t(std::count(ids.begin(), ids.end(), id)); }
  std::vector<std::string> ids;
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class p2v_switchover : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    _world.emplace(_root);
    plat::make_dirs(host("fs/7"));
    // Two processors at most for a machine; one network of the host.
    std::ofstream(_world->esx_root + "/vplat/server.cfg", std::ios::app) << "host 2 8192 4096\nnetwork vmnet0\n";
    _settings = vplat_world_c::esx();
    _settings.storage = u"[ds1]";
    _settings.preferred_vm_name = u"web01";
    _settings.host_system = u"host-9";
    _settings.nic_type = u"E1000";
    _config.cpu_count = 4;
    _config.memory_size = 2048;
    _config.vm_name = "web01";
  }
  void TearDown() override {
    _world.reset();
    host_root_fixture::TearDown();
  }
  std::unique_ptr<switch_probe_c> controller() {
    auto c = std::make_unique<switch_probe_c>(&_settings);
    c->set_notifier(_ids);
    c->disks_info()._vm_record.instance_id = u"{00000000-0000-0000-0000-000000000000}";
    return c;
  }
  void fault(const std::string& line) const {
    std::ofstream(_world->esx_root + "/vplat/faults.cfg", std::ios::app) << line << "\n";
  }
  std::string journal() const { return _world->journal(); }
  std::string vm_id(switch_probe_c& c) const { return plat::utf16_to_utf8(c.disks_info()._vm_record.instance_id); }
  // The replica's settings as its deployment stored them, for the HA core's controllers.
  void store_settings() {
    auto stored = controller();
    ASSERT_TRUE(stored->is_initialized());
    ASSERT_TRUE(stored->_save_vps_info());
  }

  std::optional<vplat_world_c> _world;
  p2v_platform_info_s _settings;
  vm_config_s _config;
  ids_s _ids;
  std::vector<uint32_t> _pauses;
};

TEST_F(p2v_switchover, WithoutMappingsNoAdapterIsConnectedAndTheCappedMachineBoots) {
  sleep_recorder_c record([&](uint32_t ms) { _pauses.push_back(ms); });
  auto c = controller();
  ASSERT_TRUE(c->do_switchover(_config));
  const std::string j = journal(), id = vm_id(*c);
  EXPECT_NE(j.find("create_snapshot " + id + " Bookmark for last state of the scenario"), std::string::npos) << j;
  EXPECT_FALSE(c->disks_info()._last_snapshot_id.empty());
  EXPECT_EQ(j.find("\nconnect_network"), std::string::npos);
  EXPECT_EQ(j.find("create_internal_network"), std::string::npos);
  // The host's cap in the machine, the asked count in the offline fix-up.
  EXPECT_NE(j.find("config_vm " + id + " host=host-9 processors=2 memory=2048 firmware=0"), std::string::npos) << j;
  EXPECT_EQ(c->fixed_up_with, std::vector<uint16_t>{4});
  EXPECT_EQ(_ids.count("WR02160"), 1u);
  EXPECT_LT(j.find("attach_tools_cdrom " + id), j.find("power_on " + id));
  EXPECT_EQ(_ids.count("IR03157"), 1u);
  EXPECT_TRUE(c->written.empty());

  // It answers on the third ask, each five seconds after the last.
  fault("is_alive " + id + " 1 2");
  EXPECT_TRUE(c->check_vm_is_alive_after_sw_or_ar("", true, nullptr));
  EXPECT_EQ(_pauses, (std::vector<uint32_t>{5000, 5000}));
  EXPECT_EQ(_ids.count("IR03169"), 1u);
}

TEST_F(p2v_switchover, AMappedNetworkGetsAnAdapterWithAMacOfThePlatform) {
  auto c = controller();
  vm_network_mapping_s known, missing;
  known.network = "vmnet0";
  missing.network = "No Such Network";
  _config.network_mappings = {known, missing};
  _config.cpu_count = 2;
  ASSERT_TRUE(c->do_switchover(_config));
  const std::string j = journal();
  EXPECT_EQ(occurrences(j, "connect_network "), 1u) << j;
  ASSERT_EQ(c->written.size(), 2u);
  EXPECT_EQ(c->written[0].mac_address.substr(0, 9), "00:50:56:");
  EXPECT_NE(j.find("connect_network " + vm_id(*c) + " vmnet0 mac=" + c->written[0].mac_address + " type=E1000"),
            std::string::npos);
  EXPECT_EQ(c->written[1].mac_address, "");
  EXPECT_EQ(_ids.count("WR02160"), 0u);
}

TEST_F(p2v_switchover, ATestWithoutMappingsRunsOnTheInternalNetworkAndIsUndoneOnce) {
  auto c = controller();
  vm_snapshot_ex_s record;
  ASSERT_TRUE(c->do_ar(_config, false, &record, nullptr));
  const std::string id = vm_id(*c);
  std::string j = journal();
  EXPECT_NE(j.find("create_internal_network Keldrane TDX internal for AR"), std::string::npos) << j;
  EXPECT_NE(j.find("connect_network " + id + " Keldrane TDX internal for AR mac= type=E1000"), std::string::npos);
  EXPECT_NE(j.find("create_snapshot " + id + " Integrity Testing"), std::string::npos);
  EXPECT_EQ(plat::utf16_to_utf8(record.vm_id), id);
  ASSERT_FALSE(record.ar_snapshot_id.empty());
  EXPECT_EQ(c->disks_info()._ar_snapshot_id, record.ar_snapshot_id);
  EXPECT_TRUE(c->is_vm_running());

  _world->clear_journal();
  ASSERT_TRUE(c->uni_do_ar_cleanup(&record));
  j = journal();
  const std::string sid = plat::utf16_to_utf8(record.ar_snapshot_id);
  EXPECT_LT(j.find("power_off " + id), j.find("revert_to_snapshot " + id + " " + sid));
  EXPECT_LT(j.find("revert_to_snapshot " + id), j.find("destroy_snapshot " + id + " " + sid));
  EXPECT_LT(j.find("destroy_snapshot " + id), j.find("unregister_vm " + id));
  // The disks exposed here again (the appliance looked up for them).
  EXPECT_LT(j.find("unregister_vm " + id), j.rfind("get_appliance_by_ip"));
  EXPECT_TRUE(c->disks_info()._ar_snapshot_id.empty());

  // The second call touches no machine.
  _world->clear_journal();
  EXPECT_TRUE(c->uni_do_ar_cleanup(&record));
  EXPECT_EQ(journal(), "");
}

TEST_F(p2v_switchover, AStopAfterTheDisksAreAttachedEndsAnAutomaticTestWithItsCleanUp) {
  auto c = controller();
  mtk_event_c stop;
  stop.set();
  vm_snapshot_ex_s record;
  EXPECT_TRUE(c->do_ar(_config, true, &record, &stop));
  const std::string j = journal(), id = vm_id(*c);
  EXPECT_EQ(j.find("attach_tools_cdrom"), std::string::npos) << j;
  EXPECT_EQ(j.find("power_on"), std::string::npos);
  EXPECT_NE(j.find("destroy_snapshot " + id), std::string::npos);
  EXPECT_NE(j.find("unregister_vm " + id), std::string::npos);
  EXPECT_TRUE(c->disks_info()._ar_snapshot_id.empty());
  // An automatic test's own record stays with the controller.
  EXPECT_TRUE(record.vm_id.empty());
}

TEST_F(p2v_switchover, AMachineStillRunningAfterFiveWaitsFailsTheCleanUpWithTheDisksExposed) {
  sleep_recorder_c recorder([&](uint32_t ms) { _pauses.push_back(ms); });
  auto c = controller();
  vm_snapshot_ex_s record;
  ASSERT_TRUE(c->do_ar(_config, false, &record, nullptr));
  const std::string id = vm_id(*c);
  fault("power_off_ignored " + id + " 1 1");
  _pauses.clear();
  _world->clear_journal();
  EXPECT_FALSE(c->uni_do_ar_cleanup(&record));
  EXPECT_EQ(_pauses, std::vector<uint32_t>(5, 1000));
  const std::string j = journal();
  EXPECT_EQ(j.find("unregister_vm"), std::string::npos) << j;
  EXPECT_NE(j.find("get_appliance_by_ip"), std::string::npos);
  EXPECT_FALSE(c->disks_info()._ar_snapshot_id.empty());
  // Not marked done: the clean-up is tried again.
  _world->clear_journal();
  EXPECT_TRUE(c->uni_do_ar_cleanup(&record));
  EXPECT_NE(journal().find("unregister_vm " + id), std::string::npos) << journal();
}

TEST_F(p2v_switchover, AnEc2SnapshotNeverCompleteIsPolled360TimesThenGivenUp) {
  sleep_recorder_c recorder([&](uint32_t ms) { _pauses.push_back(ms); });
  _settings.platform_type = 4;
  auto c = controller();
  fault("validate_snapshot * 5 copying 40%");
  vm_snapshot_ex_s record;
  EXPECT_FALSE(c->do_ar(_config, true, &record, nullptr));
  EXPECT_EQ(occurrences(journal(), "validate_snapshot "), 360u);
  EXPECT_EQ(_ids.count("WM00503"), 6u);
  EXPECT_EQ(_ids.count("ER02101"), 1u);
  EXPECT_EQ(std::count(_pauses.begin(), _pauses.end(), 5000u), 360);
  // The failed automatic test was cleaned up: the machine is gone again.
  EXPECT_NE(journal().find("unregister_vm "), std::string::npos);
}

TEST_F(p2v_switchover, AStartFromAnUnknownRestorePointGoesOnWithItsName) {
  auto c = controller();
  vm_snapshot_ex_s record;
  c->start_vm(_config, &record, "snap-missing");
  EXPECT_EQ(_ids.count("IR06034"), 1u);
  EXPECT_LT(std::find(_ids.ids.begin(), _ids.ids.end(), "IR06034") - _ids.ids.begin(), 1);
}

// The HA core's controller: the replica's stored settings and the stored
// log-in of the scenario's server connect it, the
// texts become the machine's configuration; the real fix-up then finds no
// replica system and the switch-over fails with the controller's reason.
TEST_F(p2v_switchover, TheHaCoresControllerRunsOnTheStoredSettings) {
  ASSERT_NO_FATAL_FAILURE(store_settings());
  p2v_ha_controllers_c controllers;
  p2v_platform_s platform;
  platform.type = 1;
  platform.host = "esx1.test";
  platform.port = 443;
  // No stored log-in of the server: it refuses.
  EXPECT_EQ(controllers.ha_controller("1", 7, "C:/fs/7/", platform), nullptr);
  ASSERT_TRUE(log_in_info_c::save_password("esx1.test", "443", "root", "secret"));
  // No settings stored for that scenario: nothing of it was deployed here, no
  // machine of it is registered, given up or switched over.
  {
    auto none = controllers.ha_controller("2", 7, "C:/fs/7/", platform);
    ASSERT_NE(none, nullptr);
    int32_t reason = 0;
    EXPECT_FALSE(none->is_vm_registered(reason));
    EXPECT_TRUE(none->unregister_vm());
    EXPECT_FALSE(none->do_switchover({}));
    EXPECT_NE(none->last_error().find("never deployed"), std::string::npos) << none->last_error();
  }
  auto c = controllers.ha_controller("1", 7, "C:/fs/7/", platform);
  ASSERT_NE(c, nullptr);
  p2v_switchover_params_s params;
  params.cpu = "4";
  params.memory = "2048";
  params.vm_name = "web01";
  c->set_notify_agent(1, 7, "");
  _world->clear_journal();
  EXPECT_FALSE(c->do_switchover(params));
  const std::string j = journal();
  EXPECT_NE(j.find("processors=2 memory=2048"), std::string::npos) << j;
  EXPECT_EQ(j.find("power_on"), std::string::npos);
}

// The stored settings keep neither the port nor TLS: both come from the
// scenario, so that an assured-recovery test or a switch-over reaches a
// server over TLS as the synchronisation did.
TEST_F(p2v_switchover, TheStoredControllerConnectsWithTheScenariosPortAndTls) {
  ASSERT_NO_FATAL_FAILURE(store_settings());
  ASSERT_TRUE(log_in_info_c::save_password("esx1.test", "443", "root", "secret"));
  for (const bool tls : {true, false}) {
    p2v_platform_s platform;
    platform.type = 1;
    platform.host = "esx1.test";
    platform.port = 443;
    platform.ssl = tls;
    p2v_stored_controller_c c("1", 7, "C:/fs/7/", &platform);
    ASSERT_TRUE(c.connected()) << tls;
    EXPECT_EQ(c.controller().platform_settings().use_ssl, tls);
    EXPECT_EQ(c.controller().platform_settings().port, 443);
  }
}

}  // namespace

namespace {

// The connection records EC2 platforms were made with.
std::vector<virtual_platform_conn_s>& ec2_made() {
  static std::vector<virtual_platform_conn_s> made;
  return made;
}
virtualization::virtual_platform_impl_c* recording_ec2(const virtual_platform_conn_s& conn) {
  ec2_made().push_back(conn);
  return ha_test::make_vplat<virtualization::platform_ec2>(conn);
}

// An EC2 replica's stored settings keep neither its account nor the recovery
// instance's launch settings: the HA core's controller takes them from the
// scenario's platform, so the switch-over's instance is launched with the
// scenario's type, subnet, groups, address and volumes, not EC2's defaults.
TEST_F(p2v_switchover, AnEc2ControllerLaunchesWithTheScenariosInstanceSettings) {
  ASSERT_NO_FATAL_FAILURE(store_settings());
  // The stored record of an EC2 replica: its appliance instance.
  p2v_platform_info_s ec2 = _settings;
  ec2.platform_type = p2v_platform_s::ec2;
  ec2.server = u"i-app";
  ec2.user_name.clear();
  ec2.password.clear();
  std::string vps;
  for (const auto& f : std::filesystem::directory_iterator(host("fs/7")))
    if (f.path().string().ends_with("_vps.dat")) vps = f.path().string();
  ASSERT_FALSE(vps.empty());
  std::ofstream(vps, std::ios::binary | std::ios::trunc) << p2v_controller::vps_bytes(ec2);
  p2v_platform_s platform;
  platform.type = p2v_platform_s::ec2;
  platform.host = "i-app";
  platform.account = "acct-1";
  platform.region = "eu-west-1";
  platform.instance_type = "m4.large";
  platform.subnet_id = "subnet-7";
  platform.dns_redirect_ip = "10.0.0.53";
  platform.volume_type = "io1";
  platform.iops_ratio = 50;
  platform.encryption = true;
  platform.security_group = "sg-7";
  platform.private_ip = "10.0.0.9";
  virtual_platform_makers_c makers;
  makers.add(virtualization::platform_ec2, recording_ec2);
  virtual_platform_env_s env;
  env.makers = &makers;
  virtual_platform_env_scope_c installed(env);
  ec2_made().clear();
  p2v_ha_controllers_c controllers;
  controllers.ha_controller("1", 7, "C:/fs/7/", platform);
  ASSERT_FALSE(ec2_made().empty());
  const virtual_platform_conn_s& c = ec2_made().back();
  EXPECT_EQ(c.server, u"i-app");
  EXPECT_EQ(c.user, u"acct-1");
  EXPECT_EQ(c.password, u"eu-west-1");
  EXPECT_EQ(c.instance_type, u"m4.large");
  EXPECT_EQ(c.subnet_id, u"subnet-7");
  EXPECT_EQ(c.dns_redirect_ip, u"10.0.0.53");
  EXPECT_EQ(c.ebs_volume_type, u"io1");
  EXPECT_EQ(c.ebs_iops_ratio, 50u);
  EXPECT_TRUE(c.ebs_encryption);
  EXPECT_EQ(c.security_group, u"sg-7");
  EXPECT_EQ(c.private_address, u"10.0.0.9");
}

}  // namespace
