// The scenario's status data (its versions, its upgrade with the old file
// kept, an old working directory moved), a scenario removed from the
// simulated server and this host, and the replica's disks lent to this host
// and taken back around a shadow copy.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "platform/host_root.h"
#include "posted_ids.h"
#include "remove_tree.h"
#include "sleep_recorder.h"
#include "storage/disk_attach.h"
#include "system_wrappers/vds.h"
#include "trace_capture_scope.h"
#include "vplat_world.h"

namespace {

// One MiB is also where the test volume starts: sector 2048 times 512 bytes.
constexpr uint64_t state_mb = uint64_t(1) << 20;

// Opens the controller to the tests: the Hyper-V data folder becomes a path beneath the simulated
// host, and the volume retries are set to 0. The key names the status file, so key "1" works on
// 1.dat.
class state_probe_c : public p2v_controller {
 public:
  state_probe_c(const char* dir, p2v_platform_info_s* settings, const char* key = "1")
      : p2v_controller(key, 7, dir, settings, false) {
    _volume_retries = 0;
  }
  std::u16string data_root = u"C:\\hv\\";
  std::u16string _hyperv_data_root() override { return data_root; }
};

bool state_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A file that cannot be opened reads as an empty string, so comparing with expected content also
// fails when the file is absent.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The replica machine "vm-1" with the disk d0 (one FAT volume) in the
// scenario's folder "rep_1_7" of the server's datastore.
class p2v_scenario_state : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    // The simulated server needs _root, which the base fixture sets up, so it can only be built
    // after that call.
    _world.emplace(_root);
    plat::make_dirs(host("fs/7"));
    _settings = vplat_world_c::esx();
    _settings.storage = u"[ds1]";
    _settings.preferred_vm_name = u"rep";
    _world->server().save_vm(vm_1());
    plat::make_dirs(_world->esx_root + "/vplat/datastores/ds1/rep_1_7");
    ASSERT_TRUE(_world->server().add_disk_file("[ds1]/rep_1_7/d0.vmdk", 16 * state_mb));
    std::string file;
    ASSERT_TRUE(_world->server().disk_host_path("[ds1]/rep_1_7/d0.vmdk", &file));
    int rc = 0;
    std::string out = run("printf 'label: dos\\nlabel-id: 0x0a0b0c0d\\nstart=2048, type=6\\n' | "
                          "sfdisk --no-reread --no-tell-kernel -q " + file, &rc);
    ASSERT_EQ(rc, 0) << out;
    // mkfs.fat counts in blocks of 1024 bytes: 14336 of them are 14 MiB, which fits in the 15 MiB
    // left behind the partition's start on the 16 MiB disk.
    out = run("mkfs.fat --offset=2048 " + file + " 14336", &rc);
    ASSERT_EQ(rc, 0) << out;
    plat::make_dirs(_root + "/vss");
    // The log is created empty, so a test that causes no shadow copy still finds a file to read.
    std::ofstream(_root + "/vss/calls.log");
    std::ofstream(_root + "/vss/settings.cfg") << "plain_copy = yes\n";
  }
  void TearDown() override {
    // Attached images and the disk service refer to files beneath the fixture's root. They are let
    // go first, then the server, and the folder itself goes last.
    plat::storage::detach_all_images();
    release_vds_service();
    _world.reset();
    disk_image_fixture::TearDown();
  }
  static plat::vplat::vm_s vm_1() {
    plat::vplat::vm_s vm;
    vm.uuid = "vm-1";
    vm.name = "rep";
    return vm;
  }
  // Each call gives a fresh controller whose record exists only in memory: a test that needs 1.dat
  // must save it. The settings are passed by pointer and belong to the fixture, so the controller
  // must not outlive it.
  std::unique_ptr<state_probe_c> controller() {
    auto c = std::make_unique<state_probe_c>("C:/fs/7/", &_settings);
    c->set_notifier(_posts);
    p2v::p2v_disks_info& info = c->disks_info();
    info._vm_record.instance_id = u"vm-1";
    p2v::vdisk_info d;
    // The disk's label-id 0x0a0b0c0d written as hex text with its low byte first.
    d.new_signature = u"0d0c0b0a";
    d.new_disk_size = int64_t(16 * state_mb);
    p2v::vvolume_info v;
    v.is_protected = true;
    v.driver_letter = u'E';
    v.new_offset = int64_t(state_mb);
    v.fs_type = 2;
    d.volume_info = {v};
    info._vsys_info.disks = {d};
    // One file for one disk: the two lists have to match in length, or an upgrade that reads the
    // disks again is refused.
    info._vm_record.vhd_files = {u"[ds1]/rep_1_7/d0.vmdk"};
    return c;
  }
  size_t vss_commits() const {
    const std::string log = slurp(_root + "/vss/calls.log");
    size_t n = 0;
    for (size_t at = log.find("DoSnapshotSet"); at != std::string::npos; at = log.find("DoSnapshotSet", at + 1)) ++n;
    return n;
  }
  // Optional, so that SetUp can build the server once the root is known and TearDown can drop it
  // before the root goes. A test may then run the pair again for a clean host.
  std::optional<vplat_world_c> _world;
  p2v_platform_info_s _settings;
  posted_s _posts;
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

TEST_F(p2v_scenario_state, TheStatusVersionDecidesWhatRunsAndTheUpgradeKeepsTheOldFile) {
  // Support and upgrade are decided apart. Status 16121 is supported and 16120 is not, yet both
  // are upgraded. A source of 16505, newer than this engine writes, leaves the status alone, and
  // so does a status that is already 16504. The upgrade returns true in each row.
  struct row {
    uint32_t status, source;
    bool vm_xml;
    bool supported;
    std::vector<std::string> said;
    std::u16string vm_id;
    const char* backup;
  } rows[] = {
      {16121, 16504, false, true, {"IR03180"}, u"vm-1", "1.dat.16121"},
      {16120, 16504, false, false, {"ER09308", "IR03180"}, u"vm-1", "1.dat.16120"},
      {16000, 16505, false, false, {"ER09308"}, u"vm-1", nullptr},
      {16504, 16504, false, true, {}, u"vm-1", nullptr},
      // Below 16005 the replica's disk is attached, read again and detached.
      {15999, 16504, true, false, {"ER09308", "IR03180", "IR03166", "IR03167"},
       u"vm-1@C:\\hv\\Virtual Machines\\vm-1.xml", "1.dat.15999"},
      {15999, 16504, false, false, {"ER09308", "IR03180", "IR03166", "IR03167"}, u"vm-1", "1.dat.15999"},
  };
  plat::make_dirs(host("hv/Virtual Machines"));
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.status) + " from " + std::to_string(r.source));
    const std::string xml = host("hv/Virtual Machines/vm-1.xml");
    if (r.vm_xml)
      std::ofstream(xml) << "<vm/>";
    else
      ::unlink(xml.c_str());
    // Backups of earlier rows must go: two rows expect the same name 1.dat.15999, and the rows
    // without a backup check that no such file exists.
    ha_test::remove_files(host("fs/7"), "", "1.dat");
    auto c = controller();
    ASSERT_TRUE(p2v_controller::save_disks_info(u"1", u"C:/fs/7/", c->disks_info()));
    // Changed in memory after the save, so the backup's suffix must come from the loaded record:
    // the file itself was not written with this version.
    c->disks_info().serial_version = int32_t(r.status);
    // The list is compared as a whole below, so it must hold only what the two calls under test
    // post. ER09308 comes from the version check, the others from the upgrade.
    _posts.said.clear();
    EXPECT_EQ(c->is_metadata_version_support(), r.supported);
    p2v::p2v_disks_info source;
    source.serial_version = int32_t(r.source);
    EXPECT_TRUE(c->upgrade_scenario_status_data(source));
    EXPECT_EQ(_posts.said, r.said);
    EXPECT_EQ(c->disks_info()._vm_record.instance_id, r.vm_id);
    if (r.backup) {
      EXPECT_TRUE(state_exists(host("fs/7/") + r.backup));
      p2v::p2v_disks_info saved;
      ASSERT_TRUE(p2v_controller::load_disks_info(u"1", u"C:/fs/7/", saved));
      EXPECT_EQ(saved.version(), 16504u);
      EXPECT_EQ(saved._vm_record.instance_id, r.vm_id);
    } else {
      // The dot at the end keeps 1.dat itself, which is there, from matching.
      EXPECT_EQ(run("ls " + host("fs/7")).find("1.dat."), std::string::npos);
    }
  }
}

TEST_F(p2v_scenario_state, TheSynchronisationValuesAreSavedAndAnOldDirectoryMoved) {
  auto c = controller();
  ASSERT_TRUE(c->save_scenario_sync_type(3));
  ASSERT_TRUE(c->save_scenario_sync_status(0));
  p2v::p2v_disks_info saved;
  // Loading from the file shows that each setter saves at once and that the second save keeps the
  // first value.
  ASSERT_TRUE(p2v_controller::load_disks_info(u"1", u"C:/fs/7/", saved));
  EXPECT_EQ(saved._sync_type, 3);
  EXPECT_EQ(saved._sync_status, 0);

  plat::make_dirs(host("old"));
  // The capital letters matter: the extensions are matched without regard to case. A .bak file
  // stays behind, and where both folders hold a name the new folder's file wins and the old one is
  // deleted.
  std::ofstream(host("old/2.DAT")) << "old status";
  std::ofstream(host("old/fullsys.PAC")) << "old package";
  std::ofstream(host("old/layout.dat.bak")) << "backup";
  std::ofstream(host("old/both.dat")) << "old";
  plat::make_dirs(host("new"));
  std::ofstream(host("new/both.dat")) << "new";
  state_probe_c old("C:/old/", nullptr, "2"), fresh("C:/new/", nullptr, "2");
  EXPECT_TRUE(fresh.migrate_controller_from_old(old, _settings));
  EXPECT_EQ(slurp(host("new/2.DAT")), "old status");
  EXPECT_EQ(slurp(host("new/fullsys.PAC")), "old package");
  EXPECT_EQ(slurp(host("new/both.dat")), "new");
  EXPECT_FALSE(state_exists(host("old/2.DAT")));
  EXPECT_FALSE(state_exists(host("old/both.dat")));
  EXPECT_TRUE(state_exists(host("old/layout.dat.bak")));
  EXPECT_FALSE(state_exists(host("new/layout.dat.bak")));
}

TEST_F(p2v_scenario_state, OldStatusDataRemovesNothing) {
  auto c = controller();
  ASSERT_TRUE(p2v_controller::save_disks_info(u"1", u"C:/fs/7/", c->disks_info()));
  // The file on disk is current and only the record in memory is old. The clean-up must stop at
  // that version before it touches the machine, its disk or the folder.
  c->disks_info().serial_version = 16120;
  bool platform_failed = false;
  EXPECT_FALSE(c->clean_up_all_resources(platform_failed));
  EXPECT_FALSE(platform_failed);
  EXPECT_NE(std::find(_posts.said.begin(), _posts.said.end(), "ER09308"), _posts.said.end());
  EXPECT_TRUE(state_exists(host("fs/7/1.dat")));
  EXPECT_TRUE(_world->server().vm("vm-1").has_value());
  EXPECT_TRUE(_world->server().has_disk_file("[ds1]/rep_1_7/d0.vmdk"));
}

TEST_F(p2v_scenario_state, AllResourcesGoFromTheServerAndThisHost) {
  for (const bool settings_file : {false, true}) {
    SCOPED_TRACE(settings_file ? "with the settings file" : "without the settings file");
    // A host of its own each (a set-up over the first one's would leave it behind).
    if (settings_file) {
      TearDown();
      SetUp();
    }
    auto c = controller();
    ASSERT_TRUE(c->is_initialized());
    ASSERT_TRUE(p2v_controller::save_disks_info(u"1", u"C:/fs/7/", c->disks_info()));
    // The clean-up has to work from the controller's settings in both cases, with the settings
    // file in the folder and without it.
    if (settings_file)
      ASSERT_TRUE(c->_save_vps_info());
    else
      ::unlink(host("fs/7/1_vps.dat").c_str());
    std::ofstream(host("fs/7/other.txt")) << "kept only with the folder";
    // A disk is left lent to this host on purpose, so the clean-up has to take it back before it
    // can delete the disk's file.
    ASSERT_TRUE(c->enable_fs_access(nullptr));
    ASSERT_EQ(plat::storage::attached_images().size(), 1u);
    bool platform_failed = true;
    std::string traced;
    bool done = false;
    {
      trace_capture_c trace;
      done = c->clean_up_all_resources(platform_failed);
      traced = trace.text();
    }
    EXPECT_TRUE(done) << traced;
    EXPECT_FALSE(_world->server().vm("vm-1").has_value());
    // This machine belongs to the simulated server, not to the scenario, and has to survive.
    EXPECT_TRUE(_world->server().vm("app-1").has_value());
    EXPECT_TRUE(_world->server().disk_files().empty());
    EXPECT_TRUE(plat::storage::attached_images().empty());
    EXPECT_FALSE(state_exists(host("fs/7")));
    EXPECT_NE(_world->journal().find("delete_datastore_file [ds1]/rep_1_7 storage=[ds1]"), std::string::npos);
  }
}

TEST_F(p2v_scenario_state, AStorageFolderWithoutTheScenariosMarkerIsNeverHandedToThePlatform) {
  bool platform_failed = false;
  // The folder must carry the marker as a whole: "vm" lacks it, "rep_1_77" only starts with it,
  // and in the last path "rep_1_7" is the file's name, which leaves the datastore's root as its
  // folder. Deleting that would take other machines' files along.
  for (const char16_t* first : {u"[ds1]/vm/d9.vmdk", u"[ds1]/rep_1_77/d9.vmdk", u"[ds1]/rep_1_7"}) {
    SCOPED_TRACE(plat::utf16_to_utf8(first));
    auto c = controller();
    c->disks_info()._vm_record.vhd_files = {first};
    std::string traced;
    bool done = false;
    {
      trace_capture_c trace;
      done = c->clean_up_all_resources(platform_failed);
      traced = trace.text();
    }
    EXPECT_TRUE(done) << traced;
    // The clean-up removes the machine, so it is put back for the next path.
    _world->server().save_vm(vm_1());
  }
  EXPECT_EQ(_world->journal().find("delete_datastore_file"), std::string::npos) << _world->journal();
  // A root working directory is never removed with its content.
  state_probe_c root("C:/", &_settings);
  // With the all-zero id there is no machine to remove, which leaves only the question of the
  // working folder.
  root.disks_info()._vm_record.instance_id = u"{00000000-0000-0000-0000-000000000000}";
  std::ofstream(host("keep.txt")) << "x";
  EXPECT_TRUE(root.clean_up_all_resources(platform_failed));
  EXPECT_TRUE(state_exists(host("keep.txt")));
}

TEST_F(p2v_scenario_state, FileSystemAccessIsLentAndTakenBackAroundOneShadowCopy) {
  auto c = controller();
  ASSERT_TRUE(c->is_initialized());
  // Nothing mounted: nothing to take back, no shadow copy.
  EXPECT_TRUE(c->disable_fs_access(true));
  EXPECT_EQ(vss_commits(), 0u);
  _world->clear_journal();
  // With no restore point named, the machine's own record is mounted, and its id becomes the
  // current snapshot name.
  ASSERT_TRUE(c->enable_fs_access(nullptr));
  std::u16string mounted;
  ASSERT_TRUE(c->disks_info().get_current_snapshot_name(mounted));
  EXPECT_EQ(mounted, u"vm-1");
  // The machine was powered off and its disks freed before the exposure.
  EXPECT_NE(_world->journal().find("attach_disk app-1"), std::string::npos) << _world->journal();
  // The mounted record again: no conceal, exposed again.
  _world->clear_journal();
  ASSERT_TRUE(c->enable_fs_access("vm-1"));
  EXPECT_EQ(_world->journal().find("detach_disk"), std::string::npos) << _world->journal();
  EXPECT_EQ(plat::storage::attached_images().size(), 1u);
  ASSERT_TRUE(c->disable_fs_access(true));
  // The earlier call with nothing mounted made no copy, so the one counted here belongs to this
  // disable alone.
  EXPECT_EQ(vss_commits(), 1u) << slurp(_root + "/vss/calls.log");
  EXPECT_FALSE(c->disks_info().get_current_snapshot_name(mounted));
  EXPECT_TRUE(plat::storage::attached_images().empty());
}

TEST_F(p2v_scenario_state, TheZeroMachineMakesNoMachineCall) {
  auto c = controller();
  c->disks_info()._vm_record.instance_id = u"{00000000-0000-0000-0000-000000000000}";
  c->disks_info()._vm_record.vhd_files = {u"[ds1]/rep_1_7/d0.vmdk"};
  _world->clear_journal();
  // The result is left unchecked: only the journal matters, which must show no call that needs a
  // machine.
  c->enable_fs_access(nullptr);
  const std::string j = _world->journal();
  EXPECT_EQ(j.find("power_off"), std::string::npos) << j;
  EXPECT_EQ(j.find("detach_cdroms"), std::string::npos) << j;
}

}  // namespace

namespace {

TEST_F(p2v_scenario_state, AnOldRecordsReplicaSideIsReadAgainFromItsOwnDisk) {
  auto c = controller();
  p2v::p2v_disks_info& info = c->disks_info();
  p2v::vvolume_info& v = info._vsys_info.disks[0].volume_info[0];
  // Both values are wrong on purpose. If the upgrade only copied the old record they would
  // survive, while a real reading gives the offset 2048 * 512 = 1048576.
  v.new_name = u"stale";
  v.new_offset = 0;
  p2v::snapshot_s point;
  point.instance_id = u"rp-1";
  // The restore point names the same disk file as the machine, so its _vdisks must show the volume
  // just as the machine's record does.
  point.vhd_files = info._vm_record.vhd_files;
  info._sn_records = {point};
  ASSERT_TRUE(p2v_controller::save_disks_info(u"1", u"C:/fs/7/", info));
  // 16000 lies below 16005, where the upgrade reads the disk itself.
  info.serial_version = 16000;
  p2v::p2v_disks_info source;
  source.serial_version = 16504;
  ASSERT_TRUE(c->upgrade_scenario_status_data(source));
  p2v::p2v_disks_info saved;
  ASSERT_TRUE(p2v_controller::load_disks_info(u"1", u"C:/fs/7/", saved));
  const p2v::vvolume_info& read = saved._vsys_info.disks[0].volume_info[0];
  EXPECT_NE(read.new_name, u"stale");
  EXPECT_FALSE(read.new_guid.empty());
  EXPECT_FALSE(read._new_dos_device_name.empty());
  EXPECT_EQ(read.new_offset, int64_t(state_mb));
  EXPECT_EQ(uint32_t(read.new_disk_signature), 0x0a0b0c0du);
  EXPECT_GT(read.new_volume_size, 0);
  EXPECT_GT(read.cur_free_size, 0);
  EXPECT_EQ(saved._vsys_info.disks[0].new_signature, u"0d0c0b0a");
  EXPECT_EQ(saved._vsys_info.disks[0].new_disk_size, int64_t(16 * state_mb));
  // The restore point keeps the disk as it is now.
  ASSERT_EQ(saved._sn_records.size(), 1u);
  ASSERT_EQ(saved._sn_records[0]._vdisks.size(), 1u);
  EXPECT_EQ(saved._sn_records[0]._vdisks[0].volume_info[0].new_name, read.new_name);
  // Read and given back: nothing stays attached, no folder of the volume stays.
  EXPECT_TRUE(plat::storage::attached_images().empty());
  EXPECT_FALSE(state_exists(host("fs/7/E")));
}

TEST_F(p2v_scenario_state, MoreDiskFilesThanDisksLeaveTheStatusDataAsItWas) {
  auto c = controller();
  p2v::p2v_disks_info& info = c->disks_info();
  // Two files now stand against one disk record, so they cannot be paired. The upgrade must fail
  // before it renames the status file or attaches an image.
  info._vm_record.vhd_files.push_back(u"[ds1]/rep_1_7/d1.vmdk");
  ASSERT_TRUE(p2v_controller::save_disks_info(u"1", u"C:/fs/7/", info));
  info.serial_version = 16000;
  p2v::p2v_disks_info source;
  source.serial_version = 16504;
  EXPECT_FALSE(c->upgrade_scenario_status_data(source));
  EXPECT_FALSE(state_exists(host("fs/7/1.dat.16000")));
  EXPECT_TRUE(plat::storage::attached_images().empty());
}

}  // namespace
