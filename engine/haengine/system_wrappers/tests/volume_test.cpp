#include "system_wrappers/volume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "storage/volume_device.h"
#include "volume_fixture.h"

namespace {

namespace fs = win32::file_system;
using volume_test = volume_fixture;

TEST_F(volume_test, a_bound_volume_and_a_raw_partition_of_an_mbr_disk) {
  fs::volume c(second, 0);
  ASSERT_TRUE(c.handle().valid());
  const auto extents = c.disk_extent();
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0].disk_number, 0u);
  EXPECT_EQ(extents[0].starting_offset, second_at);
  EXPECT_EQ(extents[0].length, 4 * mib);
  EXPECT_EQ(c.disk_numbers(), std::vector<uint64_t>{0});
  EXPECT_EQ(c.fist_disk_offset(0), second_at);
  EXPECT_EQ(c.fist_disk_offset(7), second_at) << "no extent on disk 7: the first extent's";
  EXPECT_EQ(c.layout_kind(), fs::layout_basic);
  EXPECT_TRUE(c.is_basic());
  EXPECT_EQ(c.drive_type(), 0);
  EXPECT_EQ(c.physical_to_logical(0, second_at + 4096), 4096u);
  EXPECT_EQ(c.physical_to_logical(0, first_at), 0u) << "outside the volume";
  EXPECT_EQ(c.physical_to_logical(1, second_at + 4096), 0u) << "another disk";
  EXPECT_EQ(c.logical_to_physical(512), (std::vector<std::pair<uint32_t, uint64_t>>{{0, second_at + 512}}));
  EXPECT_TRUE(c.logical_to_physical(4 * mib).empty()) << "past its end";
  EXPECT_EQ(c.drive_type_name(), u"Hard Disk");

  // Its file system is the drive's folder; the raw partition counts whole as free.
  EXPECT_TRUE(c.information_available());
  EXPECT_EQ(c.file_system_name(), u"NTFS");
  EXPECT_EQ(c.file_system_type(), fs::fs_ntfs);
  EXPECT_EQ(c.sector_size(), 512u);
  EXPECT_GE(c.cluster_size(), 512u);
  EXPECT_EQ(c.cluster_size() % 512, 0u);
  EXPECT_GT(c.capacity(), 0u);
  EXPECT_LE(c.total_free_size(), c.capacity());
  EXPECT_EQ(c.label(), u"");
  ASSERT_TRUE(c.set_label(u"Système"));
  EXPECT_EQ(c.label(), u"Système");
  EXPECT_EQ(fs::volume(u"C:\\", 0).label(), u"Système") << "one volume under both names";
  EXPECT_FALSE(c.set_label(u"a#b"));
  EXPECT_FALSE(c.set_label(std::u16string(33, u'x')));
  EXPECT_EQ(c.label(), u"Système");
  ASSERT_TRUE(c.clear_label());
  EXPECT_EQ(fs::volume(second, 0).label(), u"");
  fs::volume raw(first, 0);
  ASSERT_TRUE(raw.handle().valid());
  EXPECT_FALSE(raw.information_available());
  EXPECT_EQ(raw.sector_size(), 0u);
  EXPECT_EQ(raw.capacity(), 2 * mib);
  EXPECT_EQ(raw.total_free_size(), 2 * mib);
  EXPECT_EQ(raw.free_size_for_caller(), 2 * mib);

  // Three name forms, one device; only the GUID form finds its drive letter.
  for (const std::u16string& name :
       {second, std::u16string(u"C:\\"), std::u16string(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\")}) {
    fs::volume v(name, 0);
    EXPECT_TRUE(v.handle().valid()) << u8(name);
    EXPECT_EQ(v.nt_device_name(), u"\\Device\\HarddiskVolume2") << u8(name);
    EXPECT_EQ(v.find_drive_path(), name == second) << u8(name);
  }
  EXPECT_EQ(c.drive_path(), u"C:\\");
  EXPECT_EQ(raw.nt_device_name(), u"\\Device\\HarddiskVolume1");
  EXPECT_EQ(raw.drive_path(), u"");
  EXPECT_EQ(c.volume_guid_from_name(), u"{12345678-0000-0000-0000-000000400000}");
  EXPECT_EQ(fs::volume(u"C:\\", 0).volume_guid_from_name(), u"");
  EXPECT_EQ(fs::volume(u"\\\\?\\Volume{1", 0).volume_guid_from_name(), u"{1") << "a short name is read to its end only";
}

TEST_F(volume_test, a_guid_name_in_another_case_finds_its_drive) {
  std::ofstream(_root + "/volume_facts.cfg") << "C: guid=Volume{ABCDEF00-0000-0000-0000-000000400000}\n";
  for (const char16_t* name : {u"\\\\?\\Volume{abcdef00-0000-0000-0000-000000400000}\\",
                               u"\\\\?\\Volume{ABCDEF00-0000-0000-0000-000000400000}\\"}) {
    fs::volume v(name, 0);
    EXPECT_TRUE(v.find_drive_path()) << u8(name);
    EXPECT_EQ(v.drive_path(), u"C:\\") << u8(name);
  }
}

TEST_F(volume_test, mount_points_and_a_volume_mounted_in_a_folder) {
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n"
                                           "Volume{0000000a-0000-0000-0000-00000000000a} = drives/C/mnt/data\n";
  plat::make_dirs(_root + "/drives/C/mnt/data");
  fs::volume c(second, 0);
  EXPECT_EQ(c.mount_points(), std::vector<std::u16string>{u"C:\\"});
  const auto nested = c.nested_mount_points();
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].volume_name, second);
  EXPECT_EQ(nested[0].relative_path, u"mnt\\data\\");
  EXPECT_EQ(c.nested_mount_point_paths(), std::vector<std::u16string>{u"mnt\\data\\"});
  const fs::volume inner = fs::volume::volume_at_nested_mount_point(nested[0]);
  EXPECT_EQ(inner.name(), u"\\\\?\\Volume{0000000a-0000-0000-0000-00000000000a}\\");
  EXPECT_EQ(fs::volume(inner.name(), 0).mount_points(), std::vector<std::u16string>{u"C:\\mnt\\data\\"});
  EXPECT_EQ(fs::volume::volume_at_nested_mount_point({second, u"nothing\\"}).name(), u"");
  EXPECT_EQ(fs::volume::get_volume_name_for_mount_point(u"C:\\"), second);
  EXPECT_FALSE(fs::volume::delete_mount_point(nullptr));
}

TEST_F(volume_test, system_boot_and_paging_file_roles) {
  // Without the volume service: the active partition, only at an extent's offset.
  put_faults("vds.cocreateinstance = 0x80004005\n");
  EXPECT_TRUE(fs::volume(first, 0).is_system_volume());
  EXPECT_FALSE(fs::volume(second, 0).is_system_volume());
  // The Windows directory's drive is the boot volume.
  EXPECT_TRUE(fs::volume(second, 0).is_boot_volume());
  EXPECT_FALSE(fs::volume(first, 0).is_boot_volume());

  // Through the service: its flags decide.
  put_faults("");
  release_vds_service();
  put_state("{12345678-0000-0000-0000-000000400000}", "system = yes\n");
  EXPECT_TRUE(fs::volume(second, 0).is_system_volume());
  EXPECT_FALSE(fs::volume(first, 0).is_system_volume());
  EXPECT_FALSE(fs::volume(second, 0).is_boot_volume());
  put_state("{12345678-0000-0000-0000-000000100000}", "boot = yes\n");
  EXPECT_TRUE(fs::volume(first, 0).is_boot_volume());

  set_multi(u"PagingFiles", std::u16string(u"C:\\pagefile.sys 1024 2048\0\0", 27));
  EXPECT_EQ(fs::get_paging_files(), std::vector<std::u16string>{u"C:\\pagefile.sys 1024 2048"});
  fs::volume c(second, 0);
  EXPECT_TRUE(c.has_paging_file());
  EXPECT_EQ(c.paging_file_path(), u"C:\\pagefile.sys");
  EXPECT_FALSE(fs::volume(first, 0).has_paging_file());
  // "?": Windows chooses; the files it made carry the NT prefix, a short one is no path.
  set_multi(u"PagingFiles", std::u16string(u"?\0\0", 3));
  set_multi(u"ExistingPageFiles", std::u16string(u"\\??\\C:\\pagefile.sys\0\\?\0\0", 23));
  EXPECT_EQ(fs::get_paging_files(), (std::vector<std::u16string>{u"C:\\pagefile.sys", u""}));
  fs::volume again(second, 0);
  EXPECT_TRUE(again.has_paging_file());
  EXPECT_EQ(again.paging_file_path(), u"C:\\pagefile.sys");
}

TEST_F(volume_test, multi_strings_are_cut_at_nuls_and_never_read_past_their_end) {
  struct row {
    std::u16string text;
    std::vector<std::u16string> want;
  };
  for (const row& r : {row{std::u16string(u"a\0bc\0\0", 6), {u"a", u"bc"}}, row{std::u16string(u"a\0bc", 4), {u"a"}},
                       row{std::u16string(u"\0a\0", 3), {}}, row{u"abc", {}}, row{u"", {}},
                       row{std::u16string(u"a\0\0b\0", 5), {u"a"}}})
    EXPECT_EQ(fs::split_multi_string(r.text), r.want) << u8(r.text);
}

TEST_F(volume_test, lock_pauses_copies_and_the_destructor_unlock) {
  const int other =
      plat::storage::open_volume(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2", plat::storage::GENERIC_READ, 0);
  ASSERT_GE(other, 0);
  uint32_t got = 0;
  const auto lock_other = [&] {
    return plat::storage::device_io_control(other, plat::storage::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got);
  };
  const auto unlock_other = [&] {
    return plat::storage::device_io_control(other, plat::storage::FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &got);
  };
  ASSERT_TRUE(lock_other());
  {
    trace_log_c trace;
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File volume.cpp +debug")) << buf;
    fs::volume v(second, 1);
    EXPECT_FALSE(v.lock_volume());
    EXPECT_EQ(pauses, std::vector<uint32_t>(10, 1000)) << "ten failures, ten pauses";
    EXPECT_TRUE(trace.holds("Lock volume " + u8(second) + " failed, the error is 5.")) << trace.text();
  }
  ASSERT_TRUE(unlock_other());
  pauses.clear();
  {
    fs::volume v(second, 1);
    ASSERT_TRUE(v.lock_volume());
    put_faults("volume2.lock = 19\n");
    EXPECT_TRUE(v.lock_volume()) << "held already: nothing is sent";
    put_faults("");
    EXPECT_TRUE(pauses.empty());
    EXPECT_FALSE(lock_other());
    {
      const fs::volume copy(v);
      EXPECT_TRUE(copy.locked());
    }
    EXPECT_TRUE(lock_other()) << "the copy's end unlocked the shared handle";
    ASSERT_TRUE(unlock_other());
  }
  {
    fs::volume v(second, 1);
    ASSERT_TRUE(v.lock_volume());
  }
  EXPECT_TRUE(lock_other()) << "the destructor of a locked volume unlocks it";
  plat::storage::close_handle(other);
}

TEST_F(volume_test, whole_sectors_through_a_read_write_volume_only) {
  fs::volume rw(second, 1), ro(second, 0);
  std::vector<uint8_t> sector(512, 0x7E);
  EXPECT_FALSE(ro.write_boot_sector(sector)) << "opened read-only";
  EXPECT_FALSE(rw.write_boot_sector(std::vector<uint8_t>(511))) << "not one sector";
  ASSERT_TRUE(rw.write_boot_sector(sector));
  ASSERT_TRUE(rw.write_buffer_at(1024, std::vector<uint8_t>(512, 0x11)));
  EXPECT_FALSE(rw.write_buffer_at(100, std::vector<uint8_t>(512, 0x11))) << "unbuffered: whole sectors";
  EXPECT_EQ(bytes(0, second_at, 512), sector);
  EXPECT_EQ(bytes(0, second_at + 1024, 1), std::vector<uint8_t>{0x11});
  std::vector<uint8_t> back(512);
  ASSERT_TRUE(ro.read_boot_sector(back));
  EXPECT_EQ(back, sector);
  std::vector<uint8_t> large(4096);
  EXPECT_FALSE(ro.read_boot_sector(large)) << "not one sector";
  std::vector<uint8_t> some;
  ASSERT_TRUE(ro.read_at(1024, some, 512));
  EXPECT_EQ(some[0], 0x11);
  EXPECT_FALSE(fs::volume(u"\\\\?\\Volume{12345678-0000-0000-0000-000000999999}\\", 0).handle().valid());
}

TEST_F(volume_test, ensure_mounted_through_the_service_a_temporary_folder_or_a_letter) {
  const auto mounted = [&](const std::u16string& name) {
    fs::volume v(name, 0);
    return v.is_mounted();
  };
  ASSERT_FALSE(mounted(first));
  EXPECT_TRUE(fs::volume(first, 0).ensure_mounted());
  EXPECT_TRUE(mounted(first)) << "the service mounted it";

  // Without the service: the first temporary folder not there yet, gone afterwards.
  put_faults("vds.cocreateinstance = 0x80004005\n");
  release_vds_service();
  const std::string temp = _root + "/drives/C/Windows/Temp/qv_tdx_tmp";
  for (int i = 0; i < 4; ++i) plat::make_dirs(temp + std::to_string(i));
  std::ofstream(temp + "0/kept") << "x";
  EXPECT_TRUE(fs::volume(second, 0).ensure_mounted());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(exists(temp + std::to_string(i))) << i;
  EXPECT_TRUE(exists(temp + "0/kept"));
  EXPECT_FALSE(exists(temp + "4")) << "the folder it used is removed";
  EXPECT_TRUE(fs::volume::get_volume_name_for_mount_point(u"C:\\Windows\\Temp\\qv_tdx_tmp4\\").empty());
  EXPECT_EQ(fs::volume::get_volume_name_for_mount_point(u"C:\\"), second) << "C: stays bound to it";
  EXPECT_EQ(plat::volume_dir(u8(second)), plat::volume_dir("C:")) << "one volume, one folder";

  // All ten there: a free letter, its mount point deleted again.
  for (int i = 4; i < 10; ++i) plat::make_dirs(temp + std::to_string(i));
  EXPECT_TRUE(fs::volume(second, 0).ensure_mounted());
  std::vector<std::string> roots;
  plat::get_logical_drive_strings(&roots);
  EXPECT_EQ(roots, std::vector<std::string>{"C:\\"});
  // A volume that cannot be mounted anywhere: given up after the letter.
  EXPECT_FALSE(fs::volume(u"\\\\?\\Volume{12345678-0000-0000-0000-000000999999}\\", 0).ensure_mounted());
}

// Without the service and a free temporary folder: the highest free letter,
// and no other when that one cannot be assigned.
TEST_F(volume_test, ensure_mounted_takes_the_highest_free_letter_or_gives_up) {
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nZ: = drives/Z\n";
  for (int i = 0; i < 10; ++i) plat::make_dirs(_root + "/drives/C/Windows/Temp/qv_tdx_tmp" + std::to_string(i));
  struct {
    const char* faults;
    bool mounted;
  } cases[] = {
      {"", true},
      {"volume2.mount.y = 5\n", false},  // Y: is the one tried
      {"volume2.mount.x = 5\n", true},   // X: is never reached
      {"volume2.mount = 5\n", false},
  };
  for (const auto& c : cases) {
    put_faults(std::string("vds.cocreateinstance = 0x80004005\n") + c.faults);
    release_vds_service();
    EXPECT_EQ(fs::volume(second, 0).ensure_mounted(), c.mounted) << c.faults;
    std::vector<std::string> roots;
    plat::get_logical_drive_strings(&roots);
    EXPECT_EQ(roots, (std::vector<std::string>{"C:\\", "Z:\\"})) << "the letter is let go again";
  }
}

TEST_F(volume_test, a_files_cluster_runs_with_its_hole) {
  plat::make_dirs(_root + "/drives/C");
  const std::string path = _root + "/drives/C/sparse.bin";
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> block(64 * 1024, 0x5A);
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), ssize_t(block.size()));
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 1 << 20), ssize_t(block.size()));
  ASSERT_EQ(::fsync(fd), 0);
  const auto runs = fs::get_retrieval_pointers(fd);
  ::close(fd);
  ASSERT_EQ(runs.size(), 3u);
  uint64_t vcn = 0, allocated = 0;
  for (const auto& r : runs) {
    EXPECT_EQ(r.vcn, vcn) << "runs follow each other";
    vcn += r.count;
    if (r.lcn != -1) allocated += r.count;
  }
  EXPECT_EQ(runs[1].lcn, -1) << "the hole";
  EXPECT_EQ(fs::allocated_clusters_of_file(u"C:\\sparse.bin"), allocated);
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(path.c_str(), &sv), 0);
  EXPECT_EQ(allocated, 2 * block.size() / sv.f_frsize) << "two blocks written, nothing for the hole";
  EXPECT_EQ(fs::allocated_clusters_of_file(nullptr), 0u);
  EXPECT_EQ(fs::allocated_clusters_of_file(u"C:\\missing.bin"), 0u);
  EXPECT_TRUE(fs::get_retrieval_pointers(-1).empty());
}

TEST_F(volume_test, layout_kinds_of_volumes_over_several_extents) {
  mbr_disk(1, "start=2048,size=8192,type=42\\n", "0x00000042", 8 * mib);  // a dynamic disk
  make_image(2, 8 * mib);
  const auto id = [](int n) {
    return "{00000000-0000-0000-0000-0000000000" + std::string(n < 10 ? "0" : "") + std::to_string(n) + "}";
  };
  struct row {
    std::string extents;
    int kind;
  };
  const std::string m = std::to_string(mib);
  const std::vector<row> rows = {
      {std::to_string(2 * mib) + " 1:" + m + ":" + m + " 2:" + m + ":" + m, fs::layout_unknown},  // twice its extents
      {m + " 1:" + m + ":" + m + " 2:" + m + ":" + m, fs::layout_mirrored},
      {std::to_string(2 * mib) + " 1:" + m + ":" + m + " 2:" + m + ":" + m + " 0:0:" + m, fs::layout_raid5},
      {std::to_string(3 * mib) + " 1:" + m + ":" + m + " 2:" + m + ":" + m + " 0:0:" + m, fs::layout_striped},
      {std::to_string(3 * mib) + " 1:" + m + ":" + m + " 2:" + m + ":" + std::to_string(2 * mib), fs::layout_spanned},
      {std::to_string(4 * mib) + " 1:" + m + ":" + m + " 2:" + m + ":" + std::to_string(2 * mib), fs::layout_unknown},
      {m + " 1:" + m + ":" + m, fs::layout_simple},
      {m + " 2:" + m + ":" + m, fs::layout_basic},
      {m + " 7:" + m + ":" + m, fs::layout_unknown},  // no such disk
  };
  {
    std::ofstream cfg(storage() + "/dynamic.cfg");
    for (size_t i = 0; i < rows.size(); ++i) cfg << id(int(i)) << " = " << rows[i].extents << "\n";
    cfg << "{00000000-0000-0000-0000-000000000099} = 1 1:0\n";  // unreadable: no volume
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    fs::volume v(u"\\\\?\\Volume" + utf8_to_wstring(id(int(i))) + u"\\", 0);
    EXPECT_EQ(v.layout_kind(), rows[i].kind) << rows[i].extents;
  }
  fs::volume three(u"\\\\?\\Volume" + utf8_to_wstring(id(2)) + u"\\", 0);
  EXPECT_EQ(three.disk_numbers(), (std::vector<uint64_t>{0, 1, 2})) << "sorted by disk";
  EXPECT_EQ(three.fist_disk_offset(2), mib);
  std::vector<uint8_t> b(512);
  EXPECT_FALSE(three.read_at(0, b, 512)) << "its bytes are not modelled";
  EXPECT_FALSE(fs::volume(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000099}\\", 0).handle().valid());
}

TEST_F(volume_test, a_cdrom_volume_has_no_extents) {
  put_cfg(0, "drive_type = cdrom\n");
  fs::volume cd(first, 0);
  EXPECT_EQ(cd.drive_type(), 1);
  EXPECT_EQ(cd.drive_type_name(), u"CD-ROM/DVD");
  EXPECT_TRUE(cd.disk_extent().empty());
  EXPECT_TRUE(cd.disk_numbers().empty());
  EXPECT_EQ(cd.layout_kind(), fs::layout_unknown);
  EXPECT_EQ(cd.fist_disk_offset(0), 0u);
}

}  // namespace
