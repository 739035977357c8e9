// The replica's volumes mounted in their folders and checked against the
// master's layout on disk images (tables read back with sfdisk, file systems
// by their boot sectors' bytes), and the disks attached to and detached from
// the replica machine on the simulated server.
#include <gtest/gtest.h>

#include <optional>

#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "platform/utf.h"
#include "posted_ids.h"
#include "sleep_recorder.h"
#include "storage/disk_attach.h"
#include "sync/reparse_points.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/vds.h"
#include "trace_capture_scope.h"
#include "utl/file_manipulation.h"
#include "vplat_world.h"

namespace {

class volumes_probe_c : public p2v_controller {
 public:
  volumes_probe_c(const char* dir, p2v_platform_info_s* settings, bool skip)
      : p2v_controller("1", 7, dir, settings, skip) {
    _volume_retries = 0;
  }
  using p2v_controller::_check_disk_volumes;
  using p2v_controller::_mount_disk_volumes;
  using p2v_controller::_second_disks_info;
  using p2v_controller::_settings;
  using p2v_controller::_uni_attach_disks;
  using p2v_controller::_uni_create_default_partitions;
  using p2v_controller::_uni_detach_disks;
  using p2v_controller::vm_handle;
};

// Image 0 is the replica's disk; images 1 and 2 hold the layouts it is made
// from: two FAT partitions, the second at another place on each.
class p2v_volumes : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    plat::make_dirs(host("work"));
    make_image(0, 128 * mib);
    make_image(1, 128 * mib);
    sfdisk(1,
           "label: dos\\nlabel-id: 0x11111111\\nstart=2048, size=40960, type=c\\nstart=45056, size=40960, type=c\\n");
    make_image(2, 128 * mib);
    sfdisk(2,
           "label: dos\\nlabel-id: 0x22222222\\nstart=2048, size=40960, type=c\\nstart=65536, size=40960, type=c\\n");
  }
  void TearDown() override {
    release_vds_service();
    disk_image_fixture::TearDown();
  }
  // The master's record of the layout on image n.
  static p2v::vdisk_info source_of(int n) {
    p2v::vdisk_info d;
    win32::disk raw(n, 0);
    const std::vector<uint8_t> layout = raw.get_layout_bytes();
    const std::vector<uint8_t> mbr = raw.read_mbr();
    d.partition.assign(layout.begin(), layout.end());
    d.mbr.assign(mbr.begin(), mbr.end());
    d.partition_style = 1;
    const int64_t starts[2] = {2048 * 512, (n == 1 ? 45056 : 65536) * 512};
    for (int i = 0; i < 2; ++i) {
      p2v::vvolume_info v;
      v.is_protected = v.is_fs_valid = true;
      v.fs_type = 2;  // FAT: 40960 clusters of 512 bytes
      v.cluster_size = v.allocation_unit_size = 512;
      v.driver_letter = char16_t(u'E' + i);
      v.offset = starts[i];
      v.expected_volume_size = 16 * int64_t(mib);
      d.volume_info.push_back(v);
    }
    return d;
  }
  // A controller working in C:\work\ whose disk 0 was laid out from image n.
  std::unique_ptr<volumes_probe_c> laid_out(int n, p2v::vdisk_info& record) {
    auto c = std::make_unique<volumes_probe_c>("C:\\work\\", nullptr, false);
    c->set_notifier(_posts);
    record = source_of(n);
    record.new_signature = u"0a0b0c0d";
    EXPECT_TRUE(c->_uni_create_default_partitions(record, 0, u"0a0b0c0d"));
    return c;
  }
  // The FAT16 serial of the replica volume at that offset.
  std::vector<uint8_t> serial(uint64_t offset) const { return bytes(0, offset + 39, 4); }
  // Lower case: the drive table and the volume's own name differ in case.
  static std::string mounted_at(const std::string& folder) {
    std::string name;
    if (!file_manipulation_n::get_volume_name_from_mount_point(folder.c_str(), &name)) return {};
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return name;
  }
  static std::string lower(const std::u16string& s) {
    std::string out = plat::utf16_to_utf8(s);
    for (char& ch : out) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  }
  sleep_recorder_c _sleeps{[](uint32_t) {}};
  posted_s _posts;
};

TEST_F(p2v_volumes, EachProtectedVolumeIsMountedInItsFolderAndKeepsItThere) {
  p2v::vdisk_info record;
  auto c = laid_out(2, record);
  record.volume_info[1].is_protected = false;
  std::string traced;
  bool mounted = false;
  {
    trace_capture_c trace;
    mounted = c->_mount_disk_volumes(record, 0, false);
    traced = trace.text();
  }
  ASSERT_TRUE(mounted) << traced;
  const p2v::vvolume_info& e = record.volume_info[0];
  EXPECT_EQ(uint32_t(e.new_disk_signature), 0x0d0c0b0au);
  EXPECT_EQ(mounted_at("C:\\work\\E\\"), lower(e.new_name));
  EXPECT_TRUE(mounted_at("C:\\work\\F\\").empty());
  // Mounted already: the folder and what it holds stay; the names are read again.
  put("work/E/replicated.txt", "data");
  record.volume_info[0].new_name = u"stale";
  ASSERT_TRUE(c->_mount_disk_volumes(record, 0, false));
  EXPECT_EQ(content("work/E/replicated.txt"), "data");
  EXPECT_EQ(mounted_at("C:\\work\\E\\"), lower(record.volume_info[0].new_name));
  // A disk that does not show the volumes asked for.
  p2v::vdisk_info three = record;
  three.volume_info.push_back(three.volume_info[0]);
  trace_capture_c trace;
  EXPECT_FALSE(c->_mount_disk_volumes(three, 0, false));
  EXPECT_TRUE(trace.holds("The number of volumes of disk 0 do not match the input disk's")) << trace.text();
}

// need-format: a volume of the right file system is formatted again only
// when the last full synchronisation did not end.
TEST_F(p2v_volumes, AnUnfinishedFullSynchronisationFormatsTheVolumeAgain) {
  p2v::vdisk_info record;
  auto c = laid_out(2, record);
  const uint64_t e_at = mib;
  struct row {
    const char* what;
    int32_t type, status;
    bool formatted;
  } rows[] = {
      {"synchronised", 2, 3, false},
      {"no full synchronisation", 1, 0, false},
      {"a full synchronisation that did not end", 2, 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    c->disks_info()._sync_type = r.type;
    c->disks_info()._sync_status = r.status;
    const std::vector<uint8_t> before = serial(e_at);
    std::string traced;
    {
      trace_capture_c trace;
      ASSERT_TRUE(c->_mount_disk_volumes(record, 0, true));
      traced = trace.text();
    }
    EXPECT_EQ(serial(e_at) != before, r.formatted) << traced;
  }
}

// The replica's record says the second volume moved: the disk is laid out
// again from the master's record, keeping its own signature and size.
TEST_F(p2v_volumes, AVolumeThatMovedLaysTheDiskOutAgainFromTheMastersRecord) {
  p2v::vdisk_info record;
  auto c = laid_out(2, record);
  record.new_disk_size = 128 * int64_t(mib);
  c->disks_info()._vsys_info.disks = {record};
  c->_second_disks_info._vsys_info.disks = {source_of(1)};
  ASSERT_EQ(sfdisk_json(0).find("\"start\": 45056"), std::string::npos);
  std::string traced;
  bool checked = false;
  {
    trace_capture_c trace;
    checked = c->_check_disk_volumes(record, 0, 0);
    traced = trace.text();
  }
  EXPECT_TRUE(checked) << traced;
  EXPECT_NE(traced.find("Volume has been changed for disk 0 volume 1."), std::string::npos) << traced;
  EXPECT_EQ(_posts.said, std::vector<std::string>{"SR04504"});
  const std::string table = sfdisk_json(0);
  EXPECT_NE(table.find("\"start\": 45056"), std::string::npos) << table;
  EXPECT_NE(table.find("\"id\": \"0x0d0c0b0a\""), std::string::npos) << table;
  EXPECT_EQ(record.new_signature, u"0a0b0c0d");
  EXPECT_EQ(record.new_disk_size, 128 * int64_t(mib));
  EXPECT_EQ(record.volume_info[1].offset, 45056 * 512);

  // Now both agree: checked without a new layout, the test mounts gone.
  _posts.said.clear();
  c->disks_info()._vsys_info.disks = {record};
  ASSERT_TRUE(c->_check_disk_volumes(record, 0, 0));
  EXPECT_TRUE(_posts.said.empty());
  EXPECT_FALSE(win32::file_system::path_exists(u"C:\\work\\E"));
  // Another number of disks than the master's: nothing to compare.
  c->_second_disks_info._vsys_info.disks.clear();
  EXPECT_FALSE(c->_check_disk_volumes(record, 0, 0));
}

// The replica machine "vm-1" on the simulated ESX server.
class p2v_vm_disks : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    _world.emplace(_root);
    plat::make_dirs(host("fs/7"));
    _settings = vplat_world_c::esx();
    _settings.storage = u"[ds1]";
    plat::vplat::vm_s vm;
    vm.uuid = "vm-1";
    vm.name = "replica";
    _world->server().save_vm(vm);
    std::ofstream(_world->esx_root + "/vplat/disks") << "[ds1]/vm/d0.vmdk\n[ds1]/vm/d1.vmdk\n[ds1]/vm/d2.vmdk\n";
    for (const char* f : {"d0.vmdk", "d1.vmdk", "d2.vmdk", "d3.vmdk"})
      std::ofstream(_world->esx_root + "/vplat/datastores/ds1/vm/" + f) << "";
  }
  void TearDown() override {
    plat::storage::detach_all_images();
    release_vds_service();
    _world.reset();
    disk_image_fixture::TearDown();
  }
  std::unique_ptr<volumes_probe_c> controller() {
    auto c = std::make_unique<volumes_probe_c>("C:/fs/7/", &_settings, false);
    c->set_notifier(_posts);
    return c;
  }
  volumes_probe_c::vm_handle vm(volumes_probe_c& c) { return c.platform().get_vm(u"vm-1"); }
  static p2v::vdisk_info disk(bool is_protected, bool system) {
    p2v::vdisk_info d;
    p2v::vvolume_info v;
    v.is_protected = is_protected;
    v.is_system = system;
    d.volume_info = {v};
    return d;
  }
  std::optional<vplat_world_c> _world;
  p2v_platform_info_s _settings;
  posted_s _posts;
};

// Two disks with protected and system volumes: only the first is attached,
// as the boot disk; a disk without protected volumes never.
TEST_F(p2v_vm_disks, OnlyTheFirstSystemDiskBootsAndUnprotectedDisksStayOff) {
  auto c = controller();
  ASSERT_TRUE(c->is_initialized());
  c->disks_info()._vsys_info.disks = {disk(true, true), disk(true, true), disk(true, false), disk(false, false)};
  c->disks_info()._vm_record.vhd_files = {u"[ds1]/vm/d0.vmdk", u"[ds1]/vm/d1.vmdk", u"[ds1]/vm/d2.vmdk",
                                          u"[ds1]/vm/d3.vmdk"};
  _world->clear_journal();
  ASSERT_TRUE(c->_uni_attach_disks(vm(*c)));
  const std::string j = _world->journal();
  EXPECT_NE(j.find("attach_disk vm-1 [ds1]/vm/d0.vmdk boot\n"), std::string::npos) << j;
  EXPECT_NE(j.find("attach_multi_disks vm-1 1\nattach_disk vm-1 [ds1]/vm/d2.vmdk\n"), std::string::npos) << j;
  EXPECT_EQ(j.find("d1.vmdk"), std::string::npos) << j;
  EXPECT_EQ(j.find("d3.vmdk"), std::string::npos) << j;
  // Attached already: nothing asked again.
  _world->clear_journal();
  ASSERT_TRUE(c->_uni_attach_disks(vm(*c)));
  EXPECT_EQ(_world->journal().find("attach_"), std::string::npos) << _world->journal();
  // Files and records that do not pair.
  c->disks_info()._vm_record.vhd_files.pop_back();
  EXPECT_FALSE(c->_uni_attach_disks(vm(*c)));
}

TEST_F(p2v_vm_disks, AMissingFileIsDetachedEverywhereAndAPresentOneOnlyOffEsx) {
  struct row {
    const char* what;
    int32_t platform;
    std::vector<std::string> detached;
  } rows[] = {
      {"ESX keeps the disks whose files remain", virtualization::platform_esx, {"[ds1]/vm/d3.vmdk"}},
      {"Hyper-V detaches them all", virtualization::platform_hyperv, {"[ds1]/vm/d0.vmdk", "[ds1]/vm/d3.vmdk"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    plat::vplat::vm_s with = *_world->server().vm("vm-1");
    with.disks = {"[ds1]/vm/d0.vmdk", "[ds1]/vm/d3.vmdk"};
    _world->server().save_vm(with);
    auto c = controller();
    c->_settings.platform_type = r.platform;
    _world->clear_journal();
    ASSERT_TRUE(c->_uni_detach_disks(vm(*c)));
    std::vector<std::string> detached;
    std::istringstream lines(_world->journal());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("detach_disk vm-1 ", 0) == 0) detached.push_back(line.substr(17));
    EXPECT_EQ(detached, r.detached);
  }
}

TEST_F(p2v_vm_disks, EveryMissingDiskFileIsReported) {
  auto c = controller();
  p2v::snapshot_s record;
  record.vhd_files = {u"[ds1]/vm/gone1.vmdk", u"[ds1]/vm/d0.vmdk", u"[ds1]/vm/gone2.vmdk"};
  EXPECT_FALSE(c->is_disk_available(record));
  EXPECT_EQ(_posts.said, (std::vector<std::string>{"SR04506", "SR04506"}));
  ASSERT_EQ(_posts.texts.size(), 2u);
  EXPECT_NE(_posts.texts[1].find("gone2.vmdk"), std::string::npos) << _posts.texts[1];
  record.vhd_files = {u"[ds1]/vm/d0.vmdk"};
  EXPECT_TRUE(c->is_disk_available(record));
}

}  // namespace
