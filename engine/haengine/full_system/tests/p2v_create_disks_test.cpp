// The replica's virtual disks sized from the master's layout, named, made on
// the simulated server, attached to this host, laid out and recorded; the
// host's auto-mount setting back as it was after the run.
#include <gtest/gtest.h>

#include <optional>

#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "platform/registry.h"
#include "posted_ids.h"
#include "sleep_recorder.h"
#include "storage/disk_attach.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/vds.h"
#include "trace_capture_scope.h"
#include "vplat_world.h"

namespace {

// Both are 64-bit because the sizes below, such as 100 * gb, don't fit in 32 bits.
constexpr uint64_t gb = uint64_t(1) << 30, mb = uint64_t(1) << 20;

// Makes the protected creation steps callable and fixes the id as 1 and the host index as 7; both
// numbers come back in the folder rep_1_7 and in the disk names.
class creation_probe_c : public p2v_controller {
 public:
  creation_probe_c(const char* dir, p2v_platform_info_s* settings) : p2v_controller("1", 7, dir, settings, false) {
    // Set after the base constructor has run, so it affects only the later calls, which then don't
    // repeat their attempts on volumes.
    _volume_retries = 0;
  }
  using p2v_controller::_uni_create_virtual_disks;
  using p2v_controller::_virtual_disk_name;
  using p2v_controller::_virtual_disk_size;
};

p2v::disk_partition_info partition(uint64_t at, uint64_t length, int32_t type = 7) {
  p2v::disk_partition_info p;
  p.partition_offset = int64_t(at);
  p.partition_size = int64_t(length);
  p.mbr_partition_type = type;
  return p;
}

// Only the two fields that matter for sizing are set; a default vvolume_info stands for an
// unprotected volume and adds nothing to the size.
p2v::vvolume_info protected_volume(uint64_t expected) {
  p2v::vvolume_info v;
  v.is_protected = true;
  v.expected_volume_size = int64_t(expected);
  return v;
}

TEST(p2v_disk_size, TheSizeFollowsTheMastersLayoutOrItsVolumes) {
  // In the second row the last partition ends at 1 MB + 60 GB + 41 GB, beyond the recorded 100 GB,
  // so that end plus 50 MB is used. In the third, adding up all partitions would give 139 GB. In
  // the last, 10 GB + 20 GB of protected volumes get 54 MB on top.
  struct row {
    const char* what;
    bool dynamic, same_layout;
    std::vector<p2v::disk_partition_info> partitions;
    std::vector<p2v::vvolume_info> volumes;
    uint64_t expected;
  } rows[] = {
      {"partitions ending at the disk's end", false, true, {partition(mb, 100 * gb - mb)}, {}, 100 * gb},
      {"the last partition beyond the recorded size",
       false,
       true,
       {partition(mb, 60 * gb), partition(60 * gb + mb, 41 * gb)},
       {},
       101 * gb + mb + 50 * mb},
      // Counted twice the logical one would take the sum past the disk.
      {"a logical partition inside the extended one",
       false,
       true,
       {partition(mb, 50 * gb), partition(50 * gb + mb, 49 * gb, 0x0F), partition(50 * gb + 2 * mb, 40 * gb)},
       {},
       100 * gb},
      {"a dynamic disk keeps its size", true, true, {partition(mb, 200 * gb)}, {}, 100 * gb},
      {"a new layout of two volumes",
       false,
       false,
       {partition(mb, 100 * gb)},
       {protected_volume(10 * gb), protected_volume(20 * gb), p2v::vvolume_info()},
       30 * gb + 54 * mb},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    p2v::vdisk_info d;
    // Every row records 100 GB, so a result of exactly that means the recorded size was kept.
    d.disk_size = int64_t(100 * gb);
    d.partition_style = 1;
    d.is_dynamic = r.dynamic;
    d.partition_info = r.partitions;
    d.volume_info = r.volumes;
    EXPECT_EQ(creation_probe_c::_virtual_disk_size(d, r.same_layout), r.expected);
  }
}

// Three source disks of one FAT partition each on the simulated ESX server;
// the server cannot make the second.
class p2v_create_disks : public disk_image_fixture {
 protected:
  // The order matters: the world needs the base's root, and the source image must exist before
  // source() reads its layout.
  void SetUp() override {
    disk_image_fixture::SetUp();
    _world.emplace(_root);
    plat::make_dirs(host("fs/7"));
    _settings = vplat_world_c::esx();
    _settings.storage = u"[ds1]";
    _settings.preferred_vm_name = u"rep";
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\MountMgr",
                                   plat::KEY_ALL_ACCESS, &k, nullptr),
              0u);
    // Automatic mounting starts out enabled, and the last test expects this same 0 after a run
    // that fails halfway.
    const uint32_t on = 0;
    plat::reg_set_value(k, u"NoAutoMount", plat::REG_DWORD, &on, sizeof on);
    plat::reg_close_key(k);
    make_image(0, 64 * mb);
    // In sectors of 512 bytes the partition starts at 1 MB and is 20 MB long, well inside the 64
    // MB image.
    sfdisk(0, "label: dos\\nlabel-id: 0x11111111\\nstart=2048, size=40960, type=6\\n");
  }
  void TearDown() override {
    // Goes from the top down: attached images and the disk service are let go before the server
    // and the folder that hold their files.
    plat::storage::detach_all_images();
    release_vds_service();
    _world.reset();
    disk_image_fixture::TearDown();
  }
  // A source disk whose layout is image 0's.
  static p2v::vdisk_info source(int32_t number) {
    p2v::vdisk_info d;
    // Reads the layout and the boot record from disk 0, so SetUp must have made image 0 before
    // this is called.
    win32::disk raw(0, 0);
    const std::vector<uint8_t> layout = raw.get_layout_bytes();
    const std::vector<uint8_t> mbr = raw.read_mbr();
    d.partition.assign(layout.begin(), layout.end());
    d.mbr.assign(mbr.begin(), mbr.end());
    d.disk_no = number;
    d.partition_style = 1;
    d.disk_size = int64_t(48 * mb);
    p2v::vvolume_info v = protected_volume(16 * mb);
    v.is_fs_valid = true;
    v.fs_type = 2;
    v.cluster_size = v.allocation_unit_size = 512;
    // Gives the volumes of disks 0, 1 and 2 the letters E, F and G. The sum is an int, hence the
    // cast.
    v.driver_letter = char16_t(u'E' + number);
    d.volume_info = {v};
    return d;
  }
  static uint32_t no_auto_mount() {
    plat::hkey_t k = nullptr;
    // The 7 is returned when the key can't be opened. It is no valid setting, so a failed read
    // can't pass for the expected 0.
    uint32_t value = 7, type = 0, size = sizeof value;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\MountMgr", plat::KEY_READ,
                           &k) != 0)
      return value;
    plat::reg_query_value(k, u"NoAutoMount", &type, &value, &size);
    plat::reg_close_key(k);
    return value;
  }
  std::optional<vplat_world_c> _world;
  p2v_platform_info_s _settings;
  posted_s _posts;
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

TEST_F(p2v_create_disks, ADiskNamesItsBaseHostIndexAndSignature) {
  creation_probe_c c("C:/fs/7/", &_settings);
  EXPECT_EQ(c._virtual_disk_name(0, u"0a0b0c0d"), u"-7-0a0b0c0d");
  // The first argument counts the map's entries in key order and is not the key itself: 1 reaches
  // the entry with key 3. The base name is the path without folder and extension, here first.
  c.disks_info()._vdisk_map = {{0, u"[ds1]/rep/first.vmdk"}, {3, u"C:/fs/7"}};
  EXPECT_EQ(c._virtual_disk_name(0, u"0a0b0c0d"), u"first-7-0a0b0c0d");
  // A directory of this host names no file: no base name.
  EXPECT_EQ(c._virtual_disk_name(1, u"0a0b0c0d"), u"-7-0a0b0c0d");
  // Unlike C:/fs/7, which SetUp created, this folder doesn't exist, so the path counts as a file
  // and gives the base name 8.
  c.disks_info()._vdisk_map[3] = u"C:/fs/8";
  EXPECT_EQ(c._virtual_disk_name(1, u"0a0b0c0d"), u"8-7-0a0b0c0d");
}

TEST_F(p2v_create_disks, TheRunStopsAtTheDiskThePlatformCannotMake) {
  std::ofstream(_world->esx_root + "/vplat/faults.cfg") << "create_disk b 28 no space left on ds1\n";
  auto c = std::make_unique<creation_probe_c>("C:/fs/7/", &_settings);
  c->set_notifier(_posts);
  ASSERT_TRUE(c->is_initialized());
  p2v::p2v_disks_info& info = c->disks_info();
  info._vsys_info.disks = {source(0), source(1), source(2)};
  // These names become the bases a, b and c. The refusal set up above names b, so it hits the
  // second disk only.
  info._vdisk_map = {{0, u"a.vmdk"}, {1, u"b.vmdk"}, {2, u"c.vmdk"}};
  std::string traced;
  // Starts as true, so the false checked below has to come from the call.
  bool created = true;
  {
    trace_capture_c trace;
    created = c->_uni_create_virtual_disks();
    traced = trace.text();
  }
  EXPECT_FALSE(created);
  EXPECT_NE(traced.find("Fail to create virtual disk 1."), std::string::npos) << traced;
  const std::string j = _world->journal();
  EXPECT_NE(j.find("create_disk [ds1]/rep_1_7/a-7-"), std::string::npos) << j;
  EXPECT_NE(j.find("create_disk [ds1]/rep_1_7/b-7-"), std::string::npos) << j;
  // The third disk is never asked for, so the run ends at the first refusal instead of trying the
  // rest.
  EXPECT_EQ(j.find("create_disk [ds1]/rep_1_7/c-7-"), std::string::npos) << j;
  EXPECT_NE(std::find(_posts.said.begin(), _posts.said.end(), "ER06005"), _posts.said.end());
  // Disk 0 made, laid out with the signature it was named by, and recorded as saved.
  p2v::p2v_disks_info saved;
  // Read back from the file and not from the live object, which shows that disk 0 was saved
  // although the run as a whole failed.
  ASSERT_TRUE(p2v_controller::load_disks_info(u"1", u"C:/fs/7/", saved));
  // There is a slot for each source disk, made or not; the check is fatal because the slots are
  // indexed below.
  ASSERT_EQ(saved._vm_record.vhd_files.size(), 3u);
  const std::u16string first = saved._vm_record.vhd_files[0];
  EXPECT_EQ(first.rfind(u"[ds1]/rep_1_7/a-7-", 0), 0u);
  // The last 13 characters are the eight of the signature and the five of .vmdk, so the name on
  // the server and the recorded signature must agree.
  EXPECT_EQ(first.substr(first.size() - 13), saved._vsys_info.disks[0].new_signature + u".vmdk");
  // The map entry moves from the plain a.vmdk to the full path of the disk that was made.
  EXPECT_EQ(saved._vdisk_map[0], first);
  EXPECT_TRUE(saved._vm_record.vhd_files[1].empty());
  EXPECT_TRUE(saved._vm_record.vhd_files[2].empty());
  EXPECT_FALSE(saved._vsys_info.disks[0].volume_info[0].new_name.empty());
  EXPECT_EQ(no_auto_mount(), 0u);
}

}  // namespace
