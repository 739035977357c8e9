// The agreed layout written to disk images through the storage service, read
// back with sfdisk and sgdisk; the volume map file beside the scenario's
// files.
#include <gtest/gtest.h>

#include "disk_image_fixture.h"
#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "platform/utf.h"
#include "sleep_recorder.h"
#include "system_wrappers/vds.h"
#include "utl/message.h"

namespace {

using namespace bmr;

class apply_probe_c : public p2v_bmr_restore_controller {
 public:
  apply_probe_c() : p2v_bmr_restore_controller("7", "restore 7", "1", "C:/fs/7/") {}
  p2v::vsystem_info local;

 protected:
  bool _read_host_system(p2v::vsystem_info& out) override {
    out = local;
    return true;
  }
};

class p2v_bmr_apply : public disk_image_fixture {
 protected:
  void TearDown() override {
    release_vds_service();
    disk_image_fixture::TearDown();
  }
  std::string sha(int n) { return run("sha256sum " + image(n)).substr(0, 64); }
  std::string map_file() const { return host("fs/7/7_volume_map.dat"); }
  // The source: disk 0 (MBR) with system, data and a third volume; its
  // first sector a recognisable boot code.
  p2v::vsystem_info source() {
    p2v::vsystem_info s;
    p2v::vdisk_info d;
    d.partition_style = 1;
    d.bytes_per_sector = 512;
    d.mbr.assign(512, char(0xAB));
    for (int i = 0; i < 3; ++i) {
      p2v::vvolume_info v;
      v.name = u"\\\\?\\Volume{0000000" + std::u16string(1, char16_t(u'1' + i)) + u"-0000-0000-0000-000000000000}\\";
      v.vds_guid = u"{" + std::u16string(1, char16_t(u'1' + i)) + u"}";
      v.is_protected = true;
      v.is_system = i == 0;
      v.is_boot = i == 0;
      v.driver_letter = char16_t(u'C' + i);
      v.fs_type = 4;
      d.volume_info.push_back(v);
    }
    s.disks.push_back(d);
    return s;
  }
  // The user's source-disk entry: partition i restores volume i.
  void name_masters(apply_probe_c& c, const p2v::vsystem_info& s) {
    master_disk_s m;
    for (size_t i = 0; i < s.disks[0].volume_info.size(); ++i) m.partitions[int64_t(i)].volume_id = s.disks[0].volume_info[i].name;
    c._master_disks[0] = m;
  }
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

layout_partition_s part(int64_t extent, uint64_t size, int32_t type) { return {0, extent, size, -1, type}; }
layout_partition_s free_entry(uint64_t size = 0) { return {0, 0, size, -1, pt_free}; }

TEST_F(p2v_bmr_apply, APlanOnTwoImagesAndALockedOne) {
  make_image(0, 256 * mib);
  make_image(1, 256 * mib);
  make_image(2, 64 * mib);
  sfdisk(2, "label: dos\\nstart=2048, size=8192, type=7\\n");
  const std::string locked_before = sha(2);
  apply_probe_c c;
  const p2v::vsystem_info s = source();
  name_masters(c, s);
  dest_disk_layout_s mbr;
  mbr.is_mbr = true;
  mbr.has_system_volume = true;
  mbr.system_disk_no = 0;
  mbr.system_extent_index = 0;
  mbr.partitions = {part(0, 32 * mib, pt_primary), part(1, 32 * mib, pt_primary), part(5, 16 * mib, pt_primary),
                    {0, 0, 0, -1, pt_extended}, part(6, 32 * mib, pt_logical), free_entry(100 * mib)};
  dest_disk_layout_s gpt;
  gpt.is_mbr = false;
  gpt.partitions = {part(7, 16 * mib, pt_reserved), part(8, 16 * mib, pt_reserved), part(2, 64 * mib, pt_gpt),
                    part(9, 0, pt_gpt), free_entry()};
  c._layout_mapping[0] = mbr;
  c._layout_mapping[1] = gpt;
  c._layout_mapping[2] = mbr;
  c._locked_disks = {2};
  ASSERT_TRUE(c.set_disk_layout(s)) << plat::utf16_to_utf8(c.last_error_text());

  const std::string t0 = sfdisk_json(0);
  EXPECT_NE(t0.find("\"label\": \"dos\""), std::string::npos) << t0;
  // Three primaries in plan order (the system one active), the extended
  // partition over the rest of the disk, the logical one inside it.
  for (const char* want : {"\"start\": 2048,\n            \"size\": 65536,\n            \"type\": \"6\",\n            \"bootable\": true",
                           "\"start\": 67584,\n            \"size\": 65536,\n            \"type\": \"6\"\n",
                           "\"start\": 133120,\n            \"size\": 32768,",
                           "\"start\": 165888,\n            \"size\": 358400,\n            \"type\": \"f\"",
                           "img5\",\n            \"start\": 167936,\n            \"size\": 65536,"})
    EXPECT_NE(t0.find(want), std::string::npos) << want << t0;
  int rc = 0;
  run("sfdisk --verify " + image(0), &rc);
  EXPECT_EQ(rc, 0);

  const std::string t1 = sfdisk_json(1);
  EXPECT_NE(t1.find("\"label\": \"gpt\""), std::string::npos) << t1;
  size_t reserved = 0, data = 0;
  for (size_t at = t1.find("E3C9E316"); at != std::string::npos; at = t1.find("E3C9E316", at + 1)) ++reserved;
  for (size_t at = t1.find("EBD0A0A2"); at != std::string::npos; at = t1.find("EBD0A0A2", at + 1)) ++data;
  EXPECT_EQ(reserved, 1u) << t1;  // the second reserved entry is dropped
  EXPECT_EQ(data, 2u) << t1;
  const std::string verify = run("sgdisk --verify " + image(1), &rc);
  EXPECT_EQ(rc, 0) << verify;
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  // The size-0 entry took the rest of the disk: nothing but alignment is free.
  const std::string free_text = run("sfdisk --list-free " + image(1));
  EXPECT_EQ(free_text.find("MiB"), std::string::npos) << free_text;

  // The source's boot code on both disks; the locked disk untouched.
  EXPECT_EQ(bytes(0, 0, 440), std::vector<uint8_t>(440, 0xAB));
  EXPECT_EQ(bytes(1, 0, 440), std::vector<uint8_t>(440, 0xAB));
  EXPECT_EQ(sha(2), locked_before);

  // The volume map names the new volumes after the source volumes they restore.
  ASSERT_TRUE(exists(map_file()));
  apply_probe_c again;
  ASSERT_TRUE(again._load_volumes_mapping());
  EXPECT_TRUE(again._volume_map.disks_initialized);
  ASSERT_EQ(again._volume_map.source_volumes.size(), 3u);
  std::set<std::u16string> restored;
  for (const auto& [name, v] : again._volume_map.source_volumes) restored.insert(v.name);
  EXPECT_EQ(restored.size(), 3u);
  EXPECT_EQ(c._layout_volume_entries.size(), 3u);
}

// Each kind of GPT entry and the type its partition is made with: an EFI system
// partition is made basic data like any volume, so this host can work on it (a
// UEFI source's bootability step turns it back); the reserved one keeps its type.
TEST_F(p2v_bmr_apply, EachGptEntryIsMadeWithTheTypeItsKindGets) {
  make_image(0, 256 * mib);
  apply_probe_c c;
  const p2v::vsystem_info s = source();
  name_masters(c, s);
  static constexpr const char* data = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  struct row {
    const char* what;
    layout_partition_s entry;
    const char* made;
  } rows[] = {{"EFI system partition", part(0, 32 * mib, pt_efi), data},
              {"Microsoft reserved", part(7, 16 * mib, pt_reserved), "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"},
              {"basic data", part(1, 32 * mib, pt_gpt), data},
              {"Windows recovery (the mapping types it gpt)", part(2, 32 * mib, pt_gpt), data}};
  dest_disk_layout_s gpt;
  gpt.is_mbr = false;
  gpt.has_system_volume = true;
  for (const row& r : rows) gpt.partitions.push_back(r.entry);
  gpt.partitions.push_back(free_entry());
  c._layout_mapping[0] = gpt;
  ASSERT_TRUE(c.set_disk_layout(s)) << plat::utf16_to_utf8(c.last_error_text());
  const std::string t = sfdisk_json(0);
  std::vector<std::string> types;
  for (size_t at = t.find("\"type\": \""); at != std::string::npos; at = t.find("\"type\": \"", at + 1)) {
    const size_t from = at + 9;
    types.push_back(t.substr(from, t.find('"', from) - from));
  }
  ASSERT_EQ(types.size(), std::size(rows)) << t;
  for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(types[i], rows[i].made) << rows[i].what << "\n" << t;
}

TEST_F(p2v_bmr_apply, WithoutASystemVolumeTheBootCodeIsZeros) {
  make_image(0, 64 * mib);
  put_bytes(0, 0, std::vector<uint8_t>(512, 0xFF));
  apply_probe_c c;
  dest_disk_layout_s d;
  d.partitions = {part(1, 16 * mib, pt_primary), free_entry()};
  c._layout_mapping[0] = d;
  ASSERT_TRUE(c.set_disk_layout(source()));
  EXPECT_EQ(bytes(0, 0, 440), std::vector<uint8_t>(440, 0));
  EXPECT_EQ(bytes(0, 510, 2), (std::vector<uint8_t>{0x55, 0xAA}));
}

TEST_F(p2v_bmr_apply, ARefusedCreateStopsAtItsDiskWithoutAVolumeMap) {
  make_image(0, 64 * mib);
  make_image(1, 64 * mib);
  put_faults("vds.createpartitionex.result = 0x80042401\n");
  apply_probe_c c;
  dest_disk_layout_s d;
  d.partitions = {part(1, 16 * mib, pt_primary), free_entry()};
  c._layout_mapping[0] = d;
  c._layout_mapping[1] = d;
  EXPECT_FALSE(c.set_disk_layout(source()));
  message_c m("ER09104");
  m << 0;
  EXPECT_EQ(plat::utf16_to_utf8(c.last_error_text()), m.text());
  EXPECT_EQ(c.changed_disks(), std::vector<int64_t>{0});
  EXPECT_FALSE(exists(map_file()));
}

TEST_F(p2v_bmr_apply, APlanThatDoesNotFitWritesNothing) {
  struct row_s {
    const char* name;
    std::vector<layout_partition_s> partitions;
  };
  std::vector<layout_partition_s> many(129, part(1, mib / 4, pt_gpt));
  const row_s rows[] = {
      {"past the disk's end", {part(1, 40 * mib, pt_primary), part(2, 40 * mib, pt_primary), free_entry()}},
      {"more than 128 entries", many},
      {"an unknown type", {part(1, mib, 9)}},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    make_image(0, 64 * mib);
    sfdisk(0, "label: dos\\nstart=2048, size=8192, type=7\\n");
    const std::string before = sha(0);
    apply_probe_c c;
    dest_disk_layout_s d;
    d.partitions = r.partitions;
    c._layout_mapping[0] = d;
    EXPECT_FALSE(c.set_disk_layout(source()));
    EXPECT_EQ(plat::utf16_to_utf8(c.last_error_text()), message_c("ER09102").text());
    EXPECT_EQ(sha(0), before);
    EXPECT_TRUE(c.changed_disks().empty());
  }
}

TEST_F(p2v_bmr_apply, AnExactMatchKeepsTheDisksAndMarksWhatNeedsAFormat) {
  make_image(0, 64 * mib);
  sfdisk(0, "label: dos\\nstart=2048, size=8192, type=7\\nstart=10240, size=8192, type=7\\n");
  apply_probe_c c;
  p2v::vsystem_info s = source();
  s.disks[0].volume_info.resize(2);
  for (int i = 0; i < 2; ++i) {
    p2v::disk_extent_info e;
    e.volume_id = s.disks[0].volume_info[size_t(i)].vds_guid;
    s.disks[0].extent_info.push_back(e);
  }
  c.local = s;
  c.local.disks[0].disk_no = 0;
  c.local.disks[0].volume_info[0].dos_device_name = u"\\Device\\HarddiskVolume1";
  c.local.disks[0].volume_info[0].offset = int64_t(mib);
  c.local.disks[0].volume_info[1].dos_device_name = u"\\Device\\HarddiskVolume2";
  c.local.disks[0].volume_info[1].fs_type = 3;  // FAT32 where the source had NTFS
  c._has_exact_match = true;
  c._exact_mapping[0] = {{0, 0, 0}, {1, 0, 1}, {5, 0, 0}};
  c._exact_mapping[4] = {{0, 0, 0}};  // no such local disk: traced and passed over
  ASSERT_TRUE(c.set_disk_layout(s));
  apply_probe_c again;
  ASSERT_TRUE(again._load_volumes_mapping());
  EXPECT_FALSE(again._volume_map.disks_initialized);
  ASSERT_EQ(again._volume_map.needs_format.size(), 2u);
  EXPECT_FALSE(again._volume_map.needs_format[u"\\Device\\HarddiskVolume1"]);
  EXPECT_TRUE(again._volume_map.needs_format[u"\\Device\\HarddiskVolume2"]);
  // The system volume's disk got the source's boot code.
  EXPECT_EQ(bytes(0, 0, 440), std::vector<uint8_t>(440, 0xAB));
  EXPECT_TRUE(again._volume_map.partition_locations.empty());  // an MBR disk
}

}  // namespace
