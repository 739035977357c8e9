// The replica machine's life cycle and state, disk signatures and the
// clean-up of a scenario's disks, against the simulated server: what the
// controller asked is read back from the server's journal.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "full_system/p2v_controller.h"
#include "host_root_fixture.h"
#include "sleep_recorder.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/notify_sink.h"
#include "vplat_world.h"

namespace {

// The controller's private roads, and a unique number the test chooses.
class probe_c : public p2v_controller {
 public:
  probe_c(const char* key, const char* dir, p2v_platform_info_s* settings)
      : p2v_controller(key, 7, dir, settings, false) {}
  using p2v_controller::_clean_up_mounted_disks;
  using p2v_controller::_destroy_disk;
  using p2v_controller::_destroy_disks;
  using p2v_controller::_destroy_vm;
  using p2v_controller::_generate_random_disk_signatures;
  using p2v_controller::_get_appliance;
  using p2v_controller::_power_off_vm;
  using p2v_controller::_search_mode_text;
  using p2v_controller::_uni_make_vm_ready;
  using p2v_controller::_update_exist_disk_signature;
  using p2v_controller::_vm_folder_name;
  using p2v_controller::no_vm_id;
  using p2v_controller::vm_handle;
  std::vector<uint32_t> numbers;
  std::vector<std::u16string> concealed;
  std::u16string refuse_conceal;

 protected:
  uint32_t _next_unique_number() override {
    if (numbers.empty()) return p2v_controller::_next_unique_number();
    const uint32_t n = numbers.front();
    numbers.erase(numbers.begin());
    return n;
  }
  bool _conceal_virtual_disks(const std::u16string& record, bool) override {
    concealed.push_back(record);
    return record != refuse_conceal;
  }
};

struct quiet_s : notifier_i {
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>&) override { ids.push_back(id); }
  void post(int64_t, uint64_t, const message_c& m) override { ids.push_back(m.id()); }
  std::vector<std::string> ids;
};

class p2v_vm : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    _world.emplace(_root);
    _esx = _world->esx_root;
    plat::make_dirs(host("fs/7"));
    _settings = vplat_world_c::esx();
    _settings.storage = u"[ds1]";
    _settings.preferred_vm_name = u"web01";
  }
  void TearDown() override {
    _world.reset();
    host_root_fixture::TearDown();
  }
  plat::vplat::server_c server() const { return _world->server(); }
  std::string journal() const { return _world->journal(); }
  void clear_journal() const { _world->clear_journal(); }
  std::unique_ptr<probe_c> controller() {
    auto c = std::make_unique<probe_c>("1", "C:/fs/7/", &_settings);
    c->set_notifier(_quiet);
    return c;
  }

  std::optional<vplat_world_c> _world;
  std::string _esx;
  p2v_platform_info_s _settings;
  quiet_s _quiet;
};

TEST_F(p2v_vm, AMachineIsCreatedFoundAndMadeReadyByPurpose) {
  auto c = controller();
  ASSERT_TRUE(c->is_initialized());
  EXPECT_EQ(c->_vm_folder_name(), u"web01_1_7");
  c->disks_info()._vm_record.instance_id = c->no_vm_id;
  c->numbers = {0xabcdef01};
  probe_c::vm_handle vm = c->_uni_make_vm_ready(u"replica", 4);
  ASSERT_TRUE(vm.is_valid());
  EXPECT_NE(journal().find("create_vm web01_1_7_abcdef01 folder=web01_1_7 purpose=4"), std::string::npos);
  // Purpose 4 never renames; the new machine's mark is 0.
  EXPECT_EQ(journal().find("rename "), std::string::npos);
  EXPECT_EQ(c->disks_info()._vsys_info.vm_starting_reason, 0);
  const std::u16string id = c->disks_info()._vm_record.instance_id;
  EXPECT_EQ(id, vm.get_id());
  EXPECT_TRUE(c->is_vm_registered(false));
  EXPECT_FALSE(c->is_vm_running());

  // A switch-over of the registered machine renames it and marks 2.
  clear_journal();
  ASSERT_TRUE(c->_uni_make_vm_ready(u"replica", 2).is_valid());
  EXPECT_NE(journal().find("rename " + plat::utf16_to_utf8(id) + " replica"), std::string::npos);
  EXPECT_EQ(journal().find("create_vm"), std::string::npos);
  EXPECT_EQ(c->disks_info()._vsys_info.vm_starting_reason, 2);

  // Its files kept but unregistered: registered again under the asked name.
  ASSERT_TRUE(c->unregister_vm(false, true));
  EXPECT_FALSE(c->is_vm_registered(false));
  clear_journal();
  probe_c::vm_handle again = c->_uni_make_vm_ready(u"restored", 0);
  ASSERT_TRUE(again.is_valid());
  EXPECT_NE(journal().find("register_vm " + plat::utf16_to_utf8(id) + " restored"), std::string::npos);
  EXPECT_EQ(c->disks_info()._vsys_info.vm_starting_reason, 0);

  // A suffix already in the preferred name is kept as it is.
  _settings.preferred_vm_name = u"db_1_7_old";
  EXPECT_EQ(controller()->_vm_folder_name(), u"db_1_7_old");
}

TEST_F(p2v_vm, PowerUnregisterAndDestroyInTheirOrder) {
  auto c = controller();
  c->disks_info()._vm_record.instance_id = c->no_vm_id;
  probe_c::vm_handle vm = c->_uni_make_vm_ready(u"replica", 0);
  ASSERT_TRUE(vm.is_valid());
  const std::string id = plat::utf16_to_utf8(vm.get_id());
  // A machine that does not run is off already: nothing asked, nothing said.
  clear_journal();
  _quiet.ids.clear();
  EXPECT_TRUE(c->_power_off_vm(vm, 1));
  EXPECT_EQ(journal(), "");
  EXPECT_TRUE(_quiet.ids.empty());
  ASSERT_TRUE(vm.power_on());
  int32_t reason = -1;
  EXPECT_TRUE(c->is_vm_running(reason));
  EXPECT_EQ(reason, 0);
  EXPECT_TRUE(c->power_off_vm(0));
  EXPECT_FALSE(c->is_vm_running());

  // Unregistered, then destroyed: registered as "<preferred>_destroy" first.
  ASSERT_TRUE(c->unregister_vm(false, false));
  clear_journal();
  EXPECT_TRUE(c->_destroy_vm());
  const std::string j = journal();
  const size_t reg = j.find("register_vm " + id + " web01_destroy"), gone = j.find("destroy " + id);
  ASSERT_NE(reg, std::string::npos) << j;
  ASSERT_NE(gone, std::string::npos) << j;
  EXPECT_LT(reg, gone);
  EXPECT_FALSE(server().vm(id));

  // No machine made: nothing asked of the platform.
  c->disks_info()._vm_record.instance_id = c->no_vm_id;
  clear_journal();
  EXPECT_TRUE(c->_destroy_vm());
  EXPECT_FALSE(c->is_vm_running());
  EXPECT_FALSE(c->is_vm_registered(false));
  EXPECT_EQ(journal(), "");
  EXPECT_TRUE(c->unregister_vm(true, false));
}

TEST_F(p2v_vm, TheDiskListIsSavedOnlyWhenItsCountHolds) {
  auto c = controller();
  c->disks_info()._vm_record.instance_id = c->no_vm_id;
  probe_c::vm_handle vm = c->_uni_make_vm_ready(u"replica", 0);
  ASSERT_TRUE(vm.is_valid());
  auto rec = server().vm(plat::utf16_to_utf8(vm.get_id()));
  rec->disks = {"[ds1]/a.vmdk", "[ds1]/b.vmdk"};
  server().save_vm(*rec);
  c->disks_info()._vm_record.vhd_files = {u"kept.vhd"};
  ASSERT_TRUE(c->unregister_vm(true, true));
  EXPECT_EQ(c->disks_info()._vm_record.vhd_files, std::vector<std::u16string>{u"kept.vhd"});
}

TEST_F(p2v_vm, TheApplianceIsFoundInALaterPassAfterItsPause) {
  auto c = controller();
  ASSERT_TRUE(c->is_initialized());
  _world->appliance_at("10.1.1.1");
  std::vector<uint32_t> pauses;
  std::string traced;
  {
    sleep_recorder_c record([&](uint32_t ms) {
      pauses.push_back(ms);
      _world->appliance_at("10.0.0.5");
    });
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File p2v_vm.cpp +debug")) << buf;
    trace_capture_c trace;
    std::u16string address;
    EXPECT_TRUE(c->_get_appliance(&address).is_valid());
    EXPECT_EQ(address, u"10.0.0.5");
    traced = trace.text();
  }
  EXPECT_EQ(pauses, std::vector<uint32_t>{6000});
  EXPECT_NE(traced.find("get vm by appliance IP succeeded after 1 retries."), std::string::npos) << traced;
  EXPECT_NE(traced.find("Unable to get vm by appliance IP 10.0.0.5."), std::string::npos) << traced;
}

TEST_F(p2v_vm, SignaturesAreNeverHandedOutTwiceNorForbiddenOnes) {
  std::u16string first, second;
  {
    auto a = controller();
    a->numbers = {0x444d494f, 0x5c003f00, 0x0000beef};
    first = a->_generate_random_disk_signatures();
    EXPECT_EQ(first, u"0000beef");
  }
  {
    // Another scenario beside it, after a restart: the same draw is refused.
    plat::make_dirs(host("fs/8"));
    probe_c b("8", "C:/fs/8/", &_settings);
    b.set_notifier(_quiet);
    b.numbers = {0x0000beef, 0x0000cafe};
    second = b._generate_random_disk_signatures();
    EXPECT_EQ(second, u"0000cafe");
  }
  EXPECT_EQ(content("fs/signatures.dat"), "0000beef0000cafe");
  // A file of ours that is not of whole texts counts as empty, is traced, and is replaced whole.
  put("fs/signatures.dat", "0000beef0");
  auto c = controller();
  c->numbers = {0x00000001};
  EXPECT_EQ(c->_generate_random_disk_signatures(), u"00000001");
  EXPECT_EQ(content("fs/signatures.dat"), "00000001");
  EXPECT_STREQ(c->_search_mode_text(5), "Unknown");
  EXPECT_STREQ(c->_search_mode_text(2), "OUTSIDE");
}

TEST_F(p2v_vm, CleanUpConcealsInOrderAndStopsAtTheFirstFailure) {
  auto c = controller();
  p2v::p2v_disks_info& info = c->disks_info();
  info._sn_records.resize(2);
  info._sn_records[0].instance_id = u"b1";
  info._sn_records[1].instance_id = u"b2";
  info._last_snapshot_id = u"last";
  info._last_vm_record.instance_id = u"L";
  info._vm_record.instance_id = u"vm";
  EXPECT_TRUE(c->_clean_up_mounted_disks(false));
  EXPECT_EQ(c->concealed, (std::vector<std::u16string>{u"b1", u"b2", u"L", u"vm"}));
  c->concealed.clear();
  c->refuse_conceal = u"b2";
  EXPECT_FALSE(c->_clean_up_mounted_disks(false));
  EXPECT_EQ(c->concealed, (std::vector<std::u16string>{u"b1", u"b2"}));
}

TEST_F(p2v_vm, DiskFilesAreDestroyedOnlyBeneathTheScenariosStorage) {
  std::ofstream(_esx + "/vplat/disks") << "[ds1]/vm/a.vmdk\n[ds1]/vm/b.vmdk\n";
  auto c = controller();
  p2v::p2v_disks_info& info = c->disks_info();
  // Nothing to destroy: no platform call at all.
  clear_journal();
  EXPECT_TRUE(c->_destroy_disks());
  EXPECT_EQ(journal(), "");
  info._vm_record.vhd_files = {u"[ds1]/vm/a.vmdk", u"[ds1]/vm/gone.vmdk"};
  info._sn_records.resize(1);
  info._sn_records[0].vhd_files = {u"[ds1]/vm/b.vmdk"};
  EXPECT_TRUE(c->_destroy_disks());
  EXPECT_TRUE(server().disk_files().empty());
  EXPECT_NE(journal().find("destroy_disk [ds1]/vm/a.vmdk appliance=10.0.0.5"), std::string::npos);
  // On EC2 the restore points' and the last state's ids are destroyed as well.
  std::ofstream(_esx + "/vplat/disks") << "snap-1\nsnap-last\n";
  _settings.platform_type = 4;
  auto ec2 = controller();
  ec2->disks_info()._sn_records.resize(1);
  ec2->disks_info()._sn_records[0].instance_id = u"snap-1";
  ec2->disks_info()._last_snapshot_id = u"snap-last";
  EXPECT_TRUE(ec2->_destroy_disks());
  EXPECT_TRUE(server().disk_files().empty());
  _settings.platform_type = 1;
  // A path outside the storage or climbing out of it is refused.
  for (const char16_t* bad : {u"", u"[ds2]/x.vmdk", u"[ds1]/../x.vmdk"}) EXPECT_FALSE(c->_destroy_disk(bad));
}

}  // namespace
