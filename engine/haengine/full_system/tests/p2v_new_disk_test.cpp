// A new disk laid out and formatted for the replica, checked with sfdisk and
// the file-system tools rather than our own readers.
#include <gtest/gtest.h>

#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/vds.h"
#include "sleep_recorder.h"
#include "trace_capture_scope.h"
#include "utl/notify_sink.h"

namespace {

class layout_probe_c : public p2v_controller {
 public:
  layout_probe_c() : p2v_controller("1", 7, nullptr, nullptr, true) {}
  using p2v_controller::_uni_create_default_partitions;
  using p2v_controller::_uni_create_new_partitions;
};

struct silent_s : notifier_i {
  void post(int64_t, uint64_t, const char*, const std::vector<std::string>&) override {}
  void post(int64_t, uint64_t, const message_c&) override {}
};

class p2v_new_disk : public disk_image_fixture {
 protected:
  void TearDown() override {
    release_vds_service();
    disk_image_fixture::TearDown();
  }
  // The record of a source disk laid out on image n by sfdisk, as the
  // master's scan keeps it: its layout bytes, sector 0 and one volume a
  // partition.
  p2v::vdisk_info source_of(int n, int32_t vds_style, size_t volumes) {
    p2v::vdisk_info d;
    win32::disk raw(n, 0);
    const std::vector<uint8_t> layout = raw.get_layout_bytes();
    const std::vector<uint8_t> mbr = raw.read_mbr();
    d.partition.assign(layout.begin(), layout.end());
    d.mbr.assign(mbr.begin(), mbr.end());
    d.partition_style = vds_style;
    for (size_t i = 0; i < volumes; ++i) {
      p2v::vvolume_info v;
      v.is_protected = true;
      v.is_fs_valid = true;
      v.fs_type = 3;  // FAT32
      v.cluster_size = 512;
      v.allocation_unit_size = 512;
      v.driver_letter = char16_t(u'E' + i);
      v.expected_volume_size = 40 * int64_t(mib);
      d.volume_info.push_back(v);
    }
    return d;
  }
  std::string json(int n) { return sfdisk_json(n); }
  bool verifies(int n) {
    int rc = 0;
    run("sfdisk --verify " + image(n), &rc);
    return rc == 0;
  }
  silent_s _quiet;
};

// The service's fixed pauses (its format jobs) take no time here.
struct no_pauses_s {
  sleep_recorder_c sleeps{[](uint32_t) {}};
};

TEST_F(p2v_new_disk, AnMbrLayoutIsCopiedWithTheNewSignatureAndItsVolumesFormatted) {
  no_pauses_s quick;
  make_image(1, 128 * mib);
  sfdisk(1, "label: dos\\nlabel-id: 0x11223344\\nstart=2048, size=90112, type=c\\n");
  p2v::vdisk_info source = source_of(1, 1, 1);
  make_image(0, 128 * mib);
  layout_probe_c c;
  c.set_notifier(_quiet);
  ASSERT_TRUE(c._uni_create_default_partitions(source, 0, u"0a0b0c0d"));
  const std::string table = json(0);
  EXPECT_NE(table.find("\"label\": \"dos\""), std::string::npos) << table;
  EXPECT_NE(table.find("\"id\": \"0x0d0c0b0a\""), std::string::npos) << table;
  EXPECT_NE(table.find("\"start\": 2048"), std::string::npos) << table;
  EXPECT_TRUE(verifies(0));
  // The volume is a FAT file system the tools read, and its record knows it.
  int rc = 0;
  const std::string listing = run("MTOOLS_SKIP_CHECK=1 minfo -i " + image(0) + "@@1048576", &rc);
  EXPECT_EQ(rc, 0) << listing;
  const p2v::vvolume_info& v = source.volume_info[0];
  EXPECT_EQ(v.new_offset, int64_t(mib));
  EXPECT_EQ(uint32_t(v.new_disk_signature), 0x0d0c0b0au);
  EXPECT_FALSE(v.new_name.empty());
}

TEST_F(p2v_new_disk, AGptLayoutGetsFreshIdentifiersAndItsEfiAndRecoveryBecomeData) {
  no_pauses_s quick;
  make_image(1, 128 * mib);
  sfdisk(1,
         "label: gpt\\nlabel-id: 0A0B0C0D-1111-2222-3333-444455556666\\n"
         "start=2048, size=65536, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=11111111-2222-3333-4444-555555555555\\n"
         "start=67584, size=65536, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, uuid=22222222-2222-3333-4444-555555555555\\n");
  p2v::vdisk_info source = source_of(1, 2, 2);
  source.volume_info[1].is_fs_valid = false;  // left unformatted and unrecorded
  make_image(0, 128 * mib);
  layout_probe_c c;
  c.set_notifier(_quiet);
  ASSERT_TRUE(c._uni_create_default_partitions(source, 0, u"00000000"));
  const std::string table = json(0);
  EXPECT_EQ(table.find("0A0B0C0D-1111-2222-3333-444455556666"), std::string::npos) << table;
  EXPECT_EQ(table.find("11111111-2222-3333-4444-555555555555"), std::string::npos) << table;
  EXPECT_EQ(table.find("C12A7328"), std::string::npos) << table;
  EXPECT_EQ(table.find("DE94BBA4"), std::string::npos) << table;
  size_t data = 0;
  for (size_t at = table.find("EBD0A0A2"); at != std::string::npos; at = table.find("EBD0A0A2", at + 1)) ++data;
  EXPECT_EQ(data, 2u) << table;
  EXPECT_TRUE(verifies(0));
  EXPECT_FALSE(source.volume_info[0].new_name.empty());
  EXPECT_TRUE(source.volume_info[1].new_name.empty());
}

TEST_F(p2v_new_disk, ANewLayoutMakesOnePartitionAVolumeWithItsSlack) {
  make_image(0, 256 * mib);
  p2v::vdisk_info source;
  source.partition_style = 1;
  source.mbr.assign(512, '\0');
  for (int i = 0; i < 5; ++i) {
    p2v::vvolume_info v;
    v.is_protected = true;
    v.is_fs_valid = true;
    v.fs_type = 3;
    v.cluster_size = 512;
    v.allocation_unit_size = 512;
    v.driver_letter = char16_t(u'E' + i);
    v.expected_volume_size = 40 * int64_t(mib);
    source.volume_info.push_back(v);
  }
  layout_probe_c c;
  c.set_notifier(_quiet);
  ASSERT_TRUE(c._uni_create_new_partitions(source, 0));
  const std::string table = json(0);
  // Three primaries, the extended one, then two in it: each volume's size and 2 MiB.
  size_t sized = 0;
  for (size_t at = table.find("\"size\": 86016"); at != std::string::npos; at = table.find("\"size\": 86016", at + 1))
    ++sized;
  EXPECT_EQ(sized, 5u) << table;
  EXPECT_TRUE(table.find("\"type\": \"f\"") != std::string::npos || table.find("\"type\": \"5\"") != std::string::npos)
      << table;
  EXPECT_TRUE(verifies(0));
  for (const p2v::vvolume_info& v : source.volume_info) EXPECT_FALSE(v.new_name.empty());

  p2v::vdisk_info unknown = source;
  unknown.partition_style = 0;
  trace_capture_c trace;
  EXPECT_FALSE(c._uni_create_new_partitions(unknown, 0));
  EXPECT_TRUE(trace.holds("Unknown disk style VDS_PST_UNKNOWN."));
}

}  // namespace

namespace {

class paths_probe_c : public p2v_controller {
 public:
  paths_probe_c() : p2v_controller("1", 7, nullptr, nullptr, true) {}
  using p2v_controller::_get_sys_disk_index;
  using p2v_controller::_get_system_drive_path;
  using p2v_controller::_get_volume_path_name;
  using p2v_controller::_get_windows_dir_path;
  using p2v_controller::_product_version;
};

TEST_F(p2v_new_disk, TheSourcesNamesLeadToTheReplicasVolumes) {
  paths_probe_c c;
  p2v::p2v_disks_info& info = c.disks_info();
  info._vsys_info.sys_vol_path = u"C:\\Windows";
  info._vsys_info.disks.resize(1);
  p2v::vvolume_info sys;
  sys.is_protected = sys.is_system = true;
  sys.driver_letter = u'C';
  sys.name = u"\\\\?\\Volume{c}\\";
  sys.new_name = u"\\\\?\\Volume{x}\\";
  p2v::vvolume_info unlettered;
  unlettered.is_protected = true;
  unlettered.guid = u"{G-1}";
  unlettered.new_name = u"\\\\?\\Volume{y}\\";
  info._vsys_info.disks[0].volume_info = {sys, unlettered};
  struct {
    std::u16string key;
    int32_t mode;
    std::u16string found;
  } cases[] = {{u"c", 1, u"\\\\?\\Volume{x}\\"}, {u"{g-1}", 1, u"\\\\?\\Volume{y}\\"},
               {u"\\\\?\\VOLUME{C}\\", 0, u"\\\\?\\Volume{x}\\"}, {u"c", 2, u""}, {u"d", 1, u""}};
  for (const auto& k : cases) EXPECT_EQ(c._get_volume_path_name(k.key, k.mode), k.found) << k.mode;
  EXPECT_EQ(c._get_windows_dir_path(), u"\\\\?\\Volume{x}\\Windows");
  EXPECT_EQ(c._get_system_drive_path(), u"\\\\?\\Volume{x}\\");
  // The system disk by the volume's signature, else by the disk's new one.
  make_image(0, 32 * mib);
  sfdisk(0, "label: dos\\nlabel-id: 0x0a0b0c0d\\nstart=2048, type=7\\n");
  info._vsys_info.disks[0].volume_info[0].new_disk_signature = int32_t(0xFFFFFFFFu);
  info._vsys_info.disks[0].new_signature = u"0d0c0b0a";
  EXPECT_EQ(c._get_sys_disk_index(), 0);
  info._vsys_info.disks[0].volume_info[0].is_system = false;
  EXPECT_EQ(c._get_sys_disk_index(), -1);
  EXPECT_EQ(paths_probe_c::_product_version(u"C:\\no-such.exe"), u"");
}

}  // namespace
