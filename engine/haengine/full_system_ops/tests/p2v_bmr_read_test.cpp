// The protected layout as a restore reads it: inside Windows PE this
// machine's disks without opening the data file unless asked, the letter
// defaults of an unlettered system volume, and the recorded volumes found
// again on a restored machine by each of their names.
#include <gtest/gtest.h>

#include <fstream>

#include "full_system/p2v_controller.h"
#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "host_root_fixture.h"
#include "platform/fault_fs.h"

namespace {

using bmr::local_volume_s;

// Stands in for the three things the controller asks of the machine: whether it runs in Windows
// PE, its disks and its local volumes. A test fills the fields before calling get_disks_layout.
// Since pe starts as true, a test of a restored machine must clear it.
class read_probe_c : public p2v_bmr_restore_controller {
 public:
  read_probe_c() : p2v_bmr_restore_controller("7", "7", "1", "C:/fs/7/") {}
  bool pe = true;
  p2v::vsystem_info machine;
  std::vector<local_volume_s> volumes;

 protected:
  bool _in_windows_pe() override { return pe; }
  bool _read_host_system(p2v::vsystem_info& out) override {
    // This read cannot fail, so a disk count taken from machine.disks shows that the layout came
    // from the machine and not from the data file.
    out = machine;
    return true;
  }
  std::vector<local_volume_s> _local_volumes() override { return volumes; }
};

// Counts the opens of the data file.
class open_counter_c : public plat::fault_fs_c {
 public:
  size_t opens = 0;
  int open(const char* path, int flags, unsigned mode) override {
    const std::string p(path);
    // The length check comes first because size() - 5 would wrap around on a shorter path and
    // compare would then throw. Opens for reading and for writing both count.
    if (p.size() >= 5 && p.compare(p.size() - 5, 5, "7.dat") == 0) ++opens;
    return plat::fault_fs_c::open(path, flags, mode);
  }
};

// Volumes start out protected, so a test of how protection gets decided has to clear is_protected
// itself.
p2v::vvolume_info volume(const char16_t* name, char16_t letter, bool system = false) {
  p2v::vvolume_info v;
  v.name = name;
  v.driver_letter = letter;
  v.is_protected = true;
  v.is_system = system;
  return v;
}

class p2v_bmr_read : public host_root_fixture {
 protected:
  // Saves a record of one disk in the folder the probes are built with. It returns void because
  // ASSERT_TRUE can only be used in a void function.
  void data_file(const std::vector<p2v::vvolume_info>& volumes) {
    p2v::p2v_disks_info info;
    p2v::vdisk_info d;
    // A number the tests can recognise: reading back 4 proves that the disk came from this record.
    d.disk_no = 4;
    d.volume_info = volumes;
    info._vsys_info.disks.push_back(d);
    plat::make_dirs(host("fs/7"));
    ASSERT_TRUE(p2v_controller::save_disks_info(u"7", u"C:\\fs\\7\\", info));
  }
};

TEST_F(p2v_bmr_read, InsideWindowsPeTheDataFileWaitsToBeAskedFor) {
  data_file({volume(u"\\\\?\\Volume{1}\\", u'C')});
  open_counter_c counter;
  // Installed after data_file has saved the record, so the opens made by that save are not
  // counted.
  plat::install_fs(&counter);
  read_probe_c c;
  c.machine.disks.resize(2);
  p2v::p2v_disks_info local;
  ASSERT_TRUE(c.get_disks_layout(local, false));
  EXPECT_EQ(local._vsys_info.disks.size(), 2u);
  EXPECT_EQ(counter.opens, 0u);
  p2v::p2v_disks_info recorded;
  ASSERT_TRUE(c.get_disks_layout(recorded, true));
  plat::install_fs(nullptr);
  // A lower bound, as the number of opens one load takes is not part of what is tested.
  EXPECT_GE(counter.opens, 1u);
  ASSERT_EQ(recorded._vsys_info.disks.size(), 1u);
  EXPECT_EQ(recorded._vsys_info.disks[0].disk_no, 4);
}

TEST_F(p2v_bmr_read, AnUnletteredSystemVolumeGetsTheDefaultsOfItsFirmware) {
  struct row_s {
    int32_t boot_type;
    int32_t cluster, fs, unit;
  };
  // Boot type 1 (UEFI) expects file system 3 with 1024-byte units, and boot type 0 expects 4 with
  // 4096.
  for (const row_s& r : {row_s{1, 1024, 3, 1024}, row_s{0, 4096, 4, 4096}}) {
    SCOPED_TRACE(r.boot_type);
    read_probe_c c;
    c.pe = false;  // a machine read directly after the data file fails
    c.disks_info()._vsys_info.os_boot_type = r.boot_type;
    p2v::vdisk_info d;
    p2v::vvolume_info sys = volume(u"s", u' ', true);
    sys.is_protected = false;
    sys.is_fs_valid = false;
    p2v::vvolume_info fat = volume(u"f", u'E');
    fat.is_protected = false;
    fat.fs_type = 3;  // FAT32, not the system volume: as read
    p2v::vvolume_info ntfs = volume(u"n", u'F');
    ntfs.is_protected = false;
    ntfs.fs_type = 4;
    d.volume_info = {sys, fat, ntfs};
    c.machine.disks.push_back(d);
    p2v::p2v_disks_info out;
    ASSERT_TRUE(c.get_disks_layout(out, false));
    ASSERT_EQ(out._vsys_info.disks.size(), 1u);
    const auto& v = out._vsys_info.disks[0].volume_info;
    EXPECT_TRUE(v[0].is_protected);
    // The character '0' (0x30), not a null character: the blank letter is replaced by a visible
    // placeholder.
    EXPECT_EQ(v[0].driver_letter, u'0');
    EXPECT_EQ(v[0].cluster_size, r.cluster);
    EXPECT_EQ(v[0].fs_type, r.fs);
    EXPECT_EQ(v[0].allocation_unit_size, r.unit);
    // Both lettered volumes went in unprotected. Only the one with file system 4 comes out
    // protected, while file system 3 gains that only as the system volume.
    EXPECT_FALSE(v[1].is_protected);
    EXPECT_TRUE(v[2].is_protected);
  }
}

// Each recorded volume agrees with one local volume in a single respect: the name with case aside
// ({A} and {a}), new_name, the drive letter (E and e:\), the system flag, and the mount point. The
// other names and letters match nothing, so a lost rule shows up at its own index.
TEST_F(p2v_bmr_read, ARecordedVolumeIsFoundByEachOfItsNames) {
  p2v::vvolume_info by_new_name = volume(u"\\\\?\\Volume{old2}\\", u'X');
  by_new_name.new_name = u"\\\\?\\Volume{b}\\";
  p2v::vvolume_info by_mount = volume(u"\\\\?\\Volume{old4}\\", u' ');
  by_mount.mount_points = {u"C:\\mnt\\data\\"};
  data_file({volume(u"\\\\?\\Volume{A}\\", u'Y'), by_new_name, volume(u"\\\\?\\Volume{old3}\\", u'E'),
             volume(u"\\\\?\\Volume{old5}\\", u' ', true), by_mount});
  read_probe_c c;
  // Outside Windows PE the record is used even when it is not asked for. With pe left true the
  // result would be the probe's empty machine.
  c.pe = false;
  c.volumes = {{u"\\\\?\\Volume{a}\\", u"{a}", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1", u"", {}, false, 1},
               {u"\\\\?\\Volume{b}\\", u"{b}", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2", u"", {}, false, 2},
               {u"\\\\?\\Volume{c}\\", u"{c}", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3", u"e:\\", {}, false, 3},
               {u"\\\\?\\Volume{d}\\", u"{d}", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4", u"", {}, true, 4},
               {u"\\\\?\\Volume{e}\\", u"{e}", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume5", u"",
                {u"C:\\mnt\\data\\"}, false, 5}};
  p2v::p2v_disks_info out;
  ASSERT_TRUE(c.get_disks_layout(out, false));
  ASSERT_EQ(out._vsys_info.disks.size(), 1u);
  const auto& v = out._vsys_info.disks[0].volume_info;
  ASSERT_EQ(v.size(), 5u);
  const char16_t* wanted[] = {u"{a}", u"{b}", u"{c}", u"{d}", u"{e}"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v[i].new_guid, wanted[i]);
    // The local volumes carry free sizes 1 to 5 in order, so this also shows that the figures came
    // from the matching volume.
    EXPECT_EQ(v[i].cur_free_size, int64_t(i + 1));
    EXPECT_FALSE(v[i]._new_dos_device_name.empty());
  }
  // The matches are kept in the data file.
  p2v::p2v_disks_info saved;
  ASSERT_TRUE(p2v_controller::load_disks_info(u"7", u"C:\\fs\\7\\", saved));
  EXPECT_EQ(saved._vsys_info.disks[0].volume_info[3].new_guid, u"{d}");

  // A volume without any match: the machine is read directly instead.
  read_probe_c lost;
  lost.pe = false;
  // Only the first recorded volume can still be found. One match out of five is not enough to keep
  // the record, so the result has the machine's three disks instead of the recorded one.
  lost.volumes = {c.volumes[0]};
  lost.machine.disks.resize(3);
  p2v::p2v_disks_info direct;
  ASSERT_TRUE(lost.get_disks_layout(direct, false));
  EXPECT_EQ(direct._vsys_info.disks.size(), 3u);
}

}  // namespace
