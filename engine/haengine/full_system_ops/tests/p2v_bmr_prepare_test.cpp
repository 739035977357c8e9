// The restored volumes prepared on a disk image: formatted only where their
// file system differs (blkid reads the partitions back), given their former
// letter or the first free one, and the spool on the roomiest.
#include <gtest/gtest.h>

#include <algorithm>

#include "disk_image_fixture.h"
#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "platform/utf.h"
#include "sync/reparse_points.h"
#include "storage_utilities/vds_volume.h"
#include "system_wrappers/vds.h"
#include "utl/message.h"
#include "utl/notify_sink.h"

namespace {

struct prepare_ids_s : notifier_i {
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>&) override { ids.push_back(id); }
  void post(int64_t, uint64_t, const message_c& m) override {
    ids.push_back(m.id());
    texts.push_back(m.text());
  }
  std::vector<std::string> ids, texts;
};

class prepare_probe_c : public p2v_bmr_restore_controller {
 public:
  prepare_probe_c() : p2v_bmr_restore_controller("7", "7", "1", "C:/fs/7/") {}
  std::map<std::u16string, uint64_t> free_bytes;

 protected:
  uint64_t _volume_free_bytes(const std::u16string& name) override { return free_bytes[name]; }
};

class p2v_bmr_prepare : public disk_image_fixture {
 protected:
  void TearDown() override {
    release_vds_service();
    disk_image_fixture::TearDown();
  }
  // The stand-in's volumes of the image, in partition order.
  std::vector<std::u16string> volumes() {
    std::vector<std::pair<uint64_t, std::u16string>> found;
    for (vds_volume_c& v : vds_volume_c::get_all_volumes()) {
      vds_volume_prop_s p;
      std::vector<vds_extent_s> extents;
      if (!v.refresh_property(p) || !v.get_volume_extents(extents) || extents.empty()) continue;
      found.push_back({extents.front().extent.ullOffset, p.name});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::u16string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }
  std::string blkid(uint64_t offset) {
    return run("blkid -p -o value -s TYPE -O " + std::to_string(offset) + " " + image(0));
  }
  std::string uuid(uint64_t offset) {
    return run("blkid -p -o value -s UUID -O " + std::to_string(offset) + " " + image(0));
  }
  p2v::vvolume_info source(char16_t letter, const char* name) {
    p2v::vvolume_info r;
    r.is_protected = true;
    r.driver_letter = letter;
    r.fs_type = 4;
    r.cluster_size = r.allocation_unit_size = 4096;
    r.name = plat::utf8_to_utf16(name);
    return r;
  }
  // Prepares machine id's restore and reads back the record of its one disk.
  void prepare(prepare_probe_c& c, const std::u16string& id, p2v::p2v_disks_info& back) {
    ASSERT_TRUE(c.prepare_bmr_environment(id)) << plat::utf16_to_utf8(c.last_error_text());
    ASSERT_TRUE(p2v_controller::load_disks_info(u"7", u"C:/fs/7/", back));
    ASSERT_EQ(back._vsys_info.disks.size(), 1u);
  }
  prepare_ids_s _ids;
};

TEST_F(p2v_bmr_prepare, VolumesAreFormattedOnlyWhereTheirTypeDiffersAndLetteredFromC) {
  make_image(0, 128 * mib);
  sfdisk(0, "label: dos\\nstart=2048, size=40960, type=7\\nstart=43008, size=40960, type=7\\nstart=83968, size=40960, type=7\\n");
  const uint64_t at[3] = {2048 * 512, 43008 * 512, 83968 * 512};
  const std::vector<std::u16string> v = volumes();
  ASSERT_EQ(v.size(), 3u);
  prepare_probe_c c;
  c.set_notifier(_ids);
  // Disk images hold no file system yet: exact matching formats only what is flagged.
  c._volume_map.source_volumes[v[0]] = source(u'E', "\\\\?\\Volume{1}\\");
  c._volume_map.source_volumes[v[1]] = source(u'C', "\\\\?\\Volume{2}\\");
  c._volume_map.source_volumes[v[2]] = source(u' ', "\\\\?\\Volume{3}\\");
  c._volume_map.source_volumes[v[2]].is_protected = false;
  c._volume_map.needs_format[v[0]] = true;
  c._volume_map.needs_format[v[1]] = false;
  ASSERT_TRUE(c._format_volumes(false));
  EXPECT_EQ(blkid(at[0]), "ntfs\n");
  EXPECT_EQ(blkid(at[1]), "");
  EXPECT_EQ(blkid(at[2]), "");
  // A volume already of the source's type and unit is never formatted again.
  const std::string first = uuid(at[0]);
  c._volume_map.needs_format[v[1]] = true;
  ASSERT_TRUE(c._format_volumes(true));
  EXPECT_EQ(uuid(at[0]), first);
  EXPECT_EQ(blkid(at[1]), "ntfs\n");
  EXPECT_EQ(blkid(at[2]), "");

  // E kept; C is this machine's own, so the next free letter; X never kept.
  c._volume_map.source_volumes[v[2]] = source(u'X', "\\\\?\\Volume{3}\\");
  ASSERT_TRUE(c.mount_all_volumes());
  auto paths = [](const std::u16string& name) {
    std::vector<std::u16string> p;
    vds_volume_c::attach_by_name(name).get_all_access_paths(p);
    return p;
  };
  // Those needing a letter take them in the order of their volume names.
  const bool c_first = v[1] < v[2];
  EXPECT_EQ(paths(v[0]), std::vector<std::u16string>{u"E:\\"});
  EXPECT_EQ(paths(v[1]), std::vector<std::u16string>{c_first ? u"D:\\" : u"F:\\"});
  EXPECT_EQ(paths(v[2]), std::vector<std::u16string>{c_first ? u"F:\\" : u"D:\\"});
  EXPECT_EQ(_ids.ids, (std::vector<std::string>{"SR04005", "SR04005", "SR04005"}));
  const std::string from_c = (message_c("SR04005") << "C:\\" << (c_first ? "D:\\" : "F:\\")).text();
  const std::string from_x = (message_c("SR04005") << "X:\\" << (c_first ? "F:\\" : "D:\\")).text();
  std::vector<std::string> want = {(message_c("SR04005") << "E:\\" << "E:\\").text()};
  want.push_back(c_first ? from_c : from_x);
  want.push_back(c_first ? from_x : from_c);
  EXPECT_EQ(_ids.texts, want);
}

TEST_F(p2v_bmr_prepare, TheSpoolGoesToTheRoomiestProtectedVolumeTheFirstOnATie) {
  struct row_s {
    const char* name;
    std::vector<uint64_t> free;
    std::vector<bool> is_protected;
    const char* want;
    int32_t boot_type = 0;  // 1: UEFI
    int system = -1;        // the system volume's place
  } rows[] = {
      {"most free", {10, 30, 20}, {true, true, true}, "V1"},
      {"a tie keeps the first", {30, 30, 20}, {true, true, true}, "V0"},
      {"an unprotected one is not a place", {10, 30, 20}, {true, false, true}, "V2"},
      {"none protected", {10, 30, 20}, {false, false, false}, ""},
      // Reached by its device name only, which no spool path can hold.
      {"a UEFI machine's EFI system partition is not a place", {10, 30, 20}, {true, true, true}, "V2", 1, 1},
      {"a BIOS machine's system volume is one", {10, 30, 20}, {true, true, true}, "V1", 0, 1},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    prepare_probe_c c;
    p2v::vdisk_info d;
    for (size_t i = 0; i < r.free.size(); ++i) {
      p2v::vvolume_info q;
      q.is_protected = r.is_protected[i];
      q.is_system = int(i) == r.system;
      q.new_name = u"V" + plat::utf8_to_utf16(std::to_string(i)) + u"\\";
      c.free_bytes[q.new_name] = r.free[i];
      d.volume_info.push_back(q);
    }
    c.disks_info()._vsys_info.disks = {d};
    c.disks_info()._vsys_info.os_boot_type = r.boot_type;
    EXPECT_EQ(plat::utf16_to_utf8(c.get_new_spool_path()), r.want);
  }
}

TEST_F(p2v_bmr_prepare, EachSourceVolumeIsMatchedToItsNewVolumeOrLeftUnprotected) {
  make_image(0, 128 * mib);
  sfdisk(0, "label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=40960, type=7\\nstart=43008, size=40960, type=7\\n");
  const std::vector<std::u16string> v = volumes();
  ASSERT_EQ(v.size(), 2u);
  const std::u16string id = u"{00000000-0000-0000-0000-0000000000aa}";
  {
    prepare_probe_c c;
    // The source's first volume by its name (case aside), the second by the
    // GUID the layout gave it, the third restored nowhere.
    c._volume_map.source_volumes[v[0]] = source(u'C', "\\\\?\\Volume{AAAA}\\");
    p2v::vvolume_info second = source(u'D', "\\\\?\\Volume{other}\\");
    second.new_guid = u"bbbb";
    second.guid = u"{00000000-0000-0000-0000-00000000bbbb}";
    c._volume_map.source_volumes[v[1]] = second;
    ASSERT_TRUE(c._save_volumes_mapping());
    p2v::p2v_disks_info info;
    info._vm_record.instance_id = id;
    p2v::vdisk_info d;
    char16_t letter = u'E';
    for (const char* name : {"\\\\?\\volume{aaaa}\\", "\\\\?\\Volume{xxxx}\\", "\\\\?\\Volume{cccc}\\"}) {
      p2v::vvolume_info q = source(letter++, name);
      d.volume_info.push_back(q);
    }
    d.volume_info[1].guid = u"bbbb";
    d.volume_info[2].guid = u"cccc";
    info._vsys_info.disks = {d};
    ASSERT_TRUE(p2v_controller::save_disks_info(u"7", u"C:/fs/7/", info));
  }
  prepare_probe_c c;
  p2v::p2v_disks_info back;
  ASSERT_NO_FATAL_FAILURE(prepare(c, id, back));
  const auto& q = back._vsys_info.disks[0].volume_info;
  // The new volumes' names: the stand-in's GUID paths of the partitions.
  EXPECT_EQ(q[0].new_name, u"\\\\?\\Volume{1234ABCD-0000-0000-0000-000000100000}\\");
  EXPECT_EQ(q[1].new_name, u"\\\\?\\Volume{1234ABCD-0000-0000-0000-000001500000}\\");
  EXPECT_EQ(q[0].new_guid, u"1234ABCD-0000-0000-0000-000000100000");
  EXPECT_TRUE(q[0].is_protected && q[1].is_protected);
  EXPECT_FALSE(q[2].is_protected);
  EXPECT_TRUE(q[2].new_name.empty());
  EXPECT_EQ(uint32_t(q[0].new_disk_signature), 0x1234abcdu);
  // A root directory on a source volume GUID path goes through the volume map.
  EXPECT_EQ(c.get_volume_path_name_from_root_dir(u"\\\\?\\Volume{00000000-0000-0000-0000-00000000bbbb}\\data"),
            q[1].new_name);
  EXPECT_EQ(c.get_volume_path_name_from_root_dir(u"\\\\?\\Volume{00000000-0000-0000-0000-00000000cccc}\\data"),
            u"");
  // A root on a drive letter, asked of a controller built afresh for the step
  // (the restored record read from the working directory).
  prepare_probe_c fresh;
  EXPECT_EQ(fresh.get_volume_path_name_from_root_dir(u"F:/"), q[1].new_name);
  EXPECT_EQ(fresh.get_volume_path_name_from_root_dir(u"E:\\data"), q[0].new_name);
  EXPECT_EQ(fresh.get_volume_path_name_from_root_dir(u"G:/"), u"");
}

// A UEFI machine's EFI system partition is restored onto the new one (basic
// data while the restore works on it) by its device name, as Windows gives an
// ESP no volume GUID path, and keeps the GUID its type goes back by once the
// machine is made bootable.
TEST_F(p2v_bmr_prepare, AUefiMachinesSystemPartitionIsReachedByItsDeviceAndKeepsItsGuid) {
  make_image(0, 128 * mib);
  sfdisk(0, "label: gpt\\nlabel-id: 5EC0D15C-0000-4000-8000-000000000001\\n"
            "start=2048, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=0E0E0E0E-0000-4000-8000-00000000000E\\n"
            "start=43008, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=0D0D0D0D-0000-4000-8000-00000000000D\\n");
  const std::vector<std::u16string> v = volumes();
  ASSERT_EQ(v.size(), 2u);
  const std::u16string id = u"{00000000-0000-0000-0000-0000000000aa}";
  {
    prepare_probe_c c;
    c._volume_map.source_volumes[v[0]] = source(u'S', "\\\\?\\Volume{esp}\\");
    c._volume_map.source_volumes[v[1]] = source(u'C', "\\\\?\\Volume{os}\\");
    ASSERT_TRUE(c._save_volumes_mapping());
    p2v::p2v_disks_info info;
    info._vm_record.instance_id = id;
    info._vsys_info.os_boot_type = 1;
    p2v::vdisk_info d;
    d.volume_info = {source(u'S', "\\\\?\\Volume{esp}\\"), source(u'C', "\\\\?\\Volume{os}\\")};
    d.volume_info[0].is_system = true;
    info._vsys_info.disks = {d};
    ASSERT_TRUE(p2v_controller::save_disks_info(u"7", u"C:/fs/7/", info));
  }
  prepare_probe_c c;
  p2v::p2v_disks_info back;
  ASSERT_NO_FATAL_FAILURE(prepare(c, id, back));
  const auto& q = back._vsys_info.disks[0].volume_info;
  EXPECT_EQ(plat::utf16_to_utf8(q[0].new_name).rfind("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume", 0), 0u)
      << plat::utf16_to_utf8(q[0].new_name);
  EXPECT_EQ(plat::utf16_to_utf8(q[0].new_guid), "0E0E0E0E-0000-4000-8000-00000000000E");
  EXPECT_EQ(plat::utf16_to_utf8(q[1].new_guid), "0D0D0D0D-0000-4000-8000-00000000000D");
}

TEST_F(p2v_bmr_prepare, WithoutAVolumeMapNothingChanges) {
  prepare_probe_c c;
  EXPECT_FALSE(c.prepare_bmr_environment(u"{00000000-0000-0000-0000-000000000000}"));
  EXPECT_EQ(plat::utf16_to_utf8(c.last_error_text()), "Failed to load volumes mapping.");
  EXPECT_EQ(c.last_error_code(), 3u);
  EXPECT_EQ(c.get_volume_path_name_from_root_dir(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\data"), u"");
  EXPECT_EQ(c.last_error_code(), 3u);
}

// The synchronisation's hooks on the restored machine build their controller
// afresh (full_system_ops/bmr_sync_hooks.h): it reads the restored record
// from the scenario's folder, so the spool goes onto the restored volume and
// the source's mount folder is made again there with the restored volume it
// names.
TEST_F(p2v_bmr_prepare, AControllerBuiltAfreshReadsTheRestoredRecord) {
  make_image(0, 64 * mib);
  sfdisk(0, "label: dos\\nlabel-id: 0x12345678\\nstart=2048, size=65536, type=7\\n");
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nVolume{12345678-0000-0000-0000-000000100000} = drives/C\n";
  std::ofstream(_root + "/volume_facts.cfg") << "C: guid=Volume{12345678-0000-0000-0000-000000100000} fs=NTFS\n";
  const std::u16string restored = u"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}\\";
  // The scenario's folder of an engine in C:\prog (OriginalID 7).
  plat::make_dirs(host("prog/vm/7"));
  p2v::p2v_disks_info info;
  p2v::vdisk_info d;
  p2v::vvolume_info q = source(u'C', "\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\");
  q.guid = u"{aaaaaaaa-0000-0000-0000-000000000001}";
  q.new_name = restored;
  q.mount_points_located_on = {u"mnt\\data"};
  q.mount_points_target_volume_name = {q.name};
  d.volume_info = {q};
  info._vsys_info.disks = {d};
  ASSERT_TRUE(p2v_controller::save_disks_info(u"7", u"C:\\prog\\vm\\7\\", info));
  // As the hooks build it: OriginalID, the scenario, this host, the folder.
  p2v_bmr_restore_controller c("7", "12", "2", "C:\\prog\\vm\\7\\");
  EXPECT_EQ(c.get_new_spool_path(), restored.substr(0, restored.size() - 1));
  plat::make_dirs(host("mnt/data"));
  put("mnt/data/stale.txt", "x");
  EXPECT_TRUE(c.update_mount_points_on_volumes(true));
  std::string mounted;
  ASSERT_TRUE(file_manipulation_n::get_volume_name_from_mount_point("C:\\mnt\\data", &mounted));
  EXPECT_EQ(mounted, plat::utf16_to_utf8(restored));
}

}  // namespace
