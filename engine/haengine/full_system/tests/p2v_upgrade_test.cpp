// Status data of an older version upgraded from the master's newer record
// (field by field), the transient shadow copy of the protected volumes on the
// shadow-copy stand-in, and the full-synchronisation test of a volume.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "full_system/p2v_controller.h"
#include "host_root_fixture.h"
#include "platform/volumes.h"
#include "sleep_recorder.h"
#include "utl/config.h"

namespace {

class upgrade_probe_c : public p2v_controller {
 public:
  upgrade_probe_c() : p2v_controller("1", 7, nullptr, nullptr, true) {}
  using p2v_controller::_create_vss_snapshot;
  using p2v_controller::_get_vss_volume_paths;
  using p2v_controller::_upgrade_status_data_from_src;
  using p2v_controller::_volume_need_full_sync;
};

const char16_t* const volume_a = u"\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\";

// The master's record: every field the upgrade may take over set to a
// value of its own, on one disk with one volume.
p2v::p2v_disks_info master_record(uint32_t version) {
  p2v::p2v_disks_info m;
  m.serial_version = int32_t(version);
  m._vsys_info.host_name = u"master";
  m._vsys_info.is_vm_running = true;
  m._vsys_info.engine_port = 25000;
  m._vsys_info.os_boot_type = 1;
  m._root_directories_in_sceanrio = {u"C:\\data"};
  p2v::vdisk_info d;
  d.disk_size = 1000, d.cylinders = 7, d.tracks_per_cylinder = 255, d.sectors_per_track = 63;
  d.bytes_per_sector = 4096, d.mbr = "M", d.partition = "P", d.is_dynamic = true, d.disk_part_type = 1;
  d.same_as_master = false, d.protected_volume_num = 2, d.disk_id = u"{disk}", d.adapter_name = u"adapter";
  d.device_path = u"path", d.friend_name = u"friend", d.name = u"disk0", d.address = u"addr", d.gpt_guid = u"{gpt}";
  d.signature_in_number = 77, d.flag = 5, d.media_type = 12, d.device_type = 7, d.partition_style = 2;
  d.bus_type = 11, d.health = 1, d.status = 1;
  d.extent_info.resize(2);
  d.partition_info.resize(3);
  d.disk_no = 9, d.signature = u"master sig", d.new_signature = u"master new", d.new_disk_size = 999;
  p2v::vvolume_info v;
  v.is_protected = true;  // the master's look-up sees protected volumes only
  v.name = volume_a, v.driver_letter = u'E', v.volume_size = 500, v.guid = u"{vol}", v.dos_device_name = u"dos";
  v.is_pagefile = true, v.is_dynamic = true, v.disk_indexes = {3};
  v.mount_points = {u"E:\\mnt\\"}, v.mount_points_located_on = {u"E:"}, v.mount_points_target_volume_name = {u"t"};
  v.disk_signature = 1234, v.offset = 1048576, v.is_accessible = false, v.vds_guid = u"{vds}";
  v.expected_volume_size = 600, v.ori_free_size = 100, v.vol_flags = 3, v.health = 2, v.status = 4;
  v.volume_type = 10, v.is_fs_valid = false, v.fs_flags = 6, v.total_allocation_units = 50;
  v.available_allocation_units = 20, v.allocation_unit_size = 4096;
  v.new_guid = u"{master new guid}", v.new_name = u"master new name", v.new_volume_size = 1, v.cur_free_size = 1;
  d.volume_info = {v};
  m._vsys_info.disks = {d, p2v::vdisk_info()};
  return m;
}

// The replica's record: one disk, its volume named as the master's, its
// replica-side fields its own.
void own_record(p2v::p2v_disks_info& r, uint32_t version) {
  r.serial_version = int32_t(version);
  r._vsys_info.host_name = u"old";
  r._vsys_info.engine_port = 25001;
  r._vsys_info.os_boot_type = 0;
  r._root_directories_in_sceanrio = {u"C:\\old"};
  p2v::vdisk_info d;
  d.serial_version = int32_t(version);
  d.disk_size = 1, d.disk_no = 4, d.signature = u"own sig", d.new_signature = u"own new", d.new_disk_size = 2;
  p2v::vvolume_info v;
  v.serial_version = int32_t(version);
  v.name = volume_a, v.driver_letter = u'E', v.volume_size = 1, v.guid = u"{own}";
  v.new_guid = u"{replica}", v.new_name = u"replica name", v.new_volume_size = 8, v.cur_free_size = 9;
  d.volume_info = {v};
  r._vsys_info.disks = {d};
}

TEST(p2v_upgrade, AMasterOf16005Over16000TakesTheFieldsCopiedInEveryCaseOnly) {
  upgrade_probe_c c;
  p2v::p2v_disks_info& own = c.disks_info();
  own_record(own, 16000);
  const p2v::p2v_disks_info src = master_record(16005);
  ASSERT_TRUE(c._upgrade_status_data_from_src(src));
  const p2v::vsystem_info& s = own._vsys_info;
  EXPECT_EQ(s.host_name, u"master");
  EXPECT_TRUE(s.is_vm_running);
  EXPECT_EQ(s.engine_port, 25001) << "copied only below 16000";
  EXPECT_EQ(own._root_directories_in_sceanrio, std::vector<std::u16string>{u"C:\\old"});
  EXPECT_EQ(s.os_boot_type, 0) << "a field of 16120";
  ASSERT_EQ(s.disks.size(), 2u) << "a default disk appended for the master's second";
  const p2v::vdisk_info& d = s.disks[0];
  // Below 16000 only:
  EXPECT_EQ(d.disk_size, 1);
  EXPECT_EQ(d.cylinders, 0);
  EXPECT_EQ(d.mbr, "");
  EXPECT_FALSE(d.is_dynamic);
  EXPECT_EQ(d.disk_part_type, 3);
  // In every case:
  EXPECT_FALSE(d.same_as_master);
  EXPECT_EQ(d.protected_volume_num, 2);
  EXPECT_EQ(d.disk_id, u"{disk}");
  EXPECT_EQ(d.adapter_name, u"adapter");
  EXPECT_EQ(d.device_path, u"path");
  EXPECT_EQ(d.friend_name, u"friend");
  EXPECT_EQ(d.name, u"disk0");
  EXPECT_EQ(d.address, u"addr");
  EXPECT_EQ(d.gpt_guid, u"{gpt}");
  EXPECT_EQ(d.signature_in_number, 77);
  EXPECT_EQ(d.flag, 5);
  EXPECT_EQ(d.media_type, 12);
  EXPECT_EQ(d.device_type, 7);
  EXPECT_EQ(d.partition_style, 2);
  EXPECT_EQ(d.bus_type, 11);
  EXPECT_EQ(d.health, 1);
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.extent_info.size(), 2u);
  EXPECT_EQ(d.partition_info.size(), 3u);
  // Never:
  EXPECT_EQ(d.disk_no, 4);
  EXPECT_EQ(d.signature, u"own sig");
  EXPECT_EQ(d.new_signature, u"own new");
  EXPECT_EQ(d.new_disk_size, 2);
  ASSERT_EQ(d.volume_info.size(), 1u);
  const p2v::vvolume_info& v = d.volume_info[0];
  // Below 16000 only:
  EXPECT_EQ(v.volume_size, 1);
  EXPECT_EQ(v.guid, u"{own}");
  EXPECT_EQ(v.dos_device_name, u"");
  EXPECT_FALSE(v.is_pagefile);
  EXPECT_TRUE(v.disk_indexes.empty());
  // In every case:
  EXPECT_EQ(v.mount_points, std::vector<std::u16string>{u"E:\\mnt\\"});
  EXPECT_EQ(v.mount_points_located_on, std::vector<std::u16string>{u"E:"});
  EXPECT_EQ(v.mount_points_target_volume_name, std::vector<std::u16string>{u"t"});
  EXPECT_EQ(v.disk_signature, 1234);
  EXPECT_EQ(v.offset, 1048576);
  EXPECT_FALSE(v.is_accessible);
  EXPECT_EQ(v.vds_guid, u"{vds}");
  EXPECT_EQ(v.expected_volume_size, 600);
  EXPECT_EQ(v.ori_free_size, 100);
  EXPECT_EQ(v.vol_flags, 3);
  EXPECT_EQ(v.health, 2);
  EXPECT_EQ(v.status, 4);
  EXPECT_EQ(v.volume_type, 10);
  EXPECT_FALSE(v.is_fs_valid);
  EXPECT_EQ(v.fs_flags, 6);
  EXPECT_EQ(v.total_allocation_units, 50);
  EXPECT_EQ(v.available_allocation_units, 20);
  EXPECT_EQ(v.allocation_unit_size, 4096);
  // The replica's own, for the upgrade from the destination:
  EXPECT_EQ(v.new_guid, u"{replica}");
  EXPECT_EQ(v.new_name, u"replica name");
  EXPECT_EQ(v.new_volume_size, 8);
  EXPECT_EQ(v.cur_free_size, 9);
}

TEST(p2v_upgrade, ARecordBelow16000TakesItsVolumeByLetterAndTheOlderFieldsToo) {
  upgrade_probe_c c;
  p2v::p2v_disks_info& own = c.disks_info();
  own_record(own, 15000);
  own._vsys_info.disks[0].volume_info[0].name.clear();
  ASSERT_TRUE(c._upgrade_status_data_from_src(master_record(16005)));
  EXPECT_EQ(own._vsys_info.engine_port, 25000);
  EXPECT_EQ(own._root_directories_in_sceanrio, std::vector<std::u16string>{u"C:\\data"});
  const p2v::vdisk_info& d = own._vsys_info.disks[0];
  EXPECT_EQ(d.cylinders, 7);
  EXPECT_EQ(d.mbr, "M");
  EXPECT_EQ(d.disk_part_type, 1);
  const p2v::vvolume_info& v = d.volume_info[0];
  EXPECT_EQ(v.name, volume_a) << "found by its letter, named as the master names it";
  EXPECT_EQ(v.guid, u"{vol}");
  EXPECT_EQ(v.disk_indexes, std::vector<uint64_t>{3});
  EXPECT_EQ(v.new_name, u"replica name");
}

TEST(p2v_upgrade, AMasterOf16120Over16005TakesTheBootTypeOnly) {
  upgrade_probe_c c;
  p2v::p2v_disks_info& own = c.disks_info();
  own_record(own, 16005);
  ASSERT_TRUE(c._upgrade_status_data_from_src(master_record(16120)));
  EXPECT_EQ(own._vsys_info.os_boot_type, 1);
  EXPECT_EQ(own._vsys_info.host_name, u"old");
  ASSERT_EQ(own._vsys_info.disks.size(), 1u);
  EXPECT_EQ(own._vsys_info.disks[0].disk_id, u"");
  EXPECT_TRUE(own._vsys_info.disks[0].volume_info[0].mount_points.empty());
  // Nothing from a master of the same version.
  own_record(own, 16120);
  ASSERT_TRUE(c._upgrade_status_data_from_src(master_record(16120)));
  EXPECT_EQ(own._vsys_info.os_boot_type, 0);
}

// A host with drives C: and G: (both shadow-copy providers) and D: (FAT32);
// the stand-in's calls logged, a configuration a test fills, pauses recorded.
class p2v_transient_snapshot : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/" + plat::volumes_file_name) << "C: = drives/C\nD: = drives/D\nG: = drives/G\n";
    std::ofstream(_root + "/volume_facts.cfg") << "C: vss=software\nD: vss=none fs=FAT32\nG: vss=software\n";
    for (const char* d : {"C", "D", "G"}) plat::make_dirs(_root + "/drives/" + d);
    plat::make_dirs(_root + "/vss");
    std::ofstream(_root + "/vss/calls.log");
    // C: twice (the two disks of a spanned volume), D: FAT32, G: unprotected.
    p2v::vsystem_info& s = c.disks_info()._vsys_info;
    s.disks.resize(2);
    const auto volume = [](const char16_t* name, int16_t fs, bool is_protected) {
      p2v::vvolume_info v;
      v.new_name = name, v.fs_type = fs, v.is_protected = is_protected;
      return v;
    };
    s.disks[0].volume_info = {volume(u"C:\\", 4, true), volume(u"D:\\", 3, true), volume(u"G:\\", 4, false)};
    s.disks[1].volume_info = {volume(u"C:\\", 4, true), volume(u"", 9, true)};
  }
  void TearDown() override {
    _cfg.reset();
    host_root_fixture::TearDown();
  }
  void configure(const std::string& lines) {
    const std::string path = _root + "/haengine_p2v.cfg";
    std::ofstream(path) << lines;
    _cfg = std::make_unique<cfg_file_c>();
    ASSERT_TRUE(_cfg->read_this(path.c_str(), nullptr, true));
  }
  std::vector<std::string> calls(const std::string& prefix) {
    std::ifstream in(_root + "/vss/calls.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  upgrade_probe_c c;
  std::vector<uint32_t> pauses;
  sleep_recorder_c _sleeps{[this](uint32_t ms) { pauses.push_back(ms); }};
  std::unique_ptr<cfg_file_c> _cfg;
};

TEST_F(p2v_transient_snapshot, TheProtectedNtfsAndRefsVolumesWithANameAreListed) {
  std::vector<std::u16string> paths;
  c._get_vss_volume_paths(paths);
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"C:\\", u"C:\\"}));
}

TEST_F(p2v_transient_snapshot, EachAttemptAddsASpannedVolumeOnceAndFailuresPauseBetween) {
  struct row {
    const char* what;
    std::string config, script;
    size_t attempts;
    std::vector<uint32_t> pauses;
  } rows[] = {
      {"the defaults: one attempt", "", "DoSnapshotSet 0x80042306 9\n", 1, {}},
      {"three failing", "MaxNumOfVSSRetries = 3\nVSSRetryTimeout = 7\n", "DoSnapshotSet 0x80042306 9\n", 3,
       {7000, 7000}},
      {"the second succeeds", "[Other]\nmaxnumofvssretries = 3\n", "DoSnapshotSet 0x80042306 1\n", 2, {30000}},
      {"none asked for", "MaxNumOfVSSRetries = 0\n", "", 0, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    configure(r.config);
    std::ofstream(_root + "/vss/script.cfg") << r.script;
    std::ofstream(_root + "/vss/calls.log", std::ios::trunc);
    pauses.clear();
    c._create_vss_snapshot();
    EXPECT_EQ(calls("DoSnapshotSet").size(), r.attempts);
    const std::vector<std::string> added = calls("AddToSnapshotSet");
    EXPECT_EQ(added.size(), r.attempts) << "C: once an attempt, D: never";
    for (const std::string& a : added) EXPECT_NE(a.find("C:\\"), std::string::npos) << a;
    EXPECT_EQ(pauses, r.pauses);
    // Made and dropped: no copy stays.
    std::ifstream rec(_root + "/vss/copies.rec");
    std::string text((std::istreambuf_iterator<char>(rec)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("id="), std::string::npos) << text;
  }
}

TEST(p2v_full_sync, OnlyAnUnfinishedFullSynchronisationIsAskedAbout) {
  upgrade_probe_c c;
  p2v::vvolume_info v;
  v.name = u"E";
  v.new_name = u"Q:\\";  // no such volume: it cannot be opened
  struct row {
    int32_t type, status;
    bool expected;
  } rows[] = {{4, 4, false}, {1, 4, false}, {2, 3, false}, {2, 4, true}};
  for (const row& r : rows) {
    c.disks_info()._sync_type = r.type;
    c.disks_info()._sync_status = r.status;
    EXPECT_EQ(c._volume_need_full_sync(v), r.expected) << r.type << "/" << r.status;
  }
}

}  // namespace
