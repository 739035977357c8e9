// The layout package made on a master of disk images (what the records say is
// what sfdisk wrote), unpacked on the replica by the pack file's reader, and
// its layout replaced by the replica's own.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "posted_ids.h"
#include "regf_fixture.h"
#include "system_wrappers/pack_file.h"
#include "system_wrappers/vds.h"
#include "trace_capture_scope.h"

namespace {

std::string package_slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Disk 0: the active system partition S: and E:; disk 1: D: unprotected;
// disk 2: F:. The master is called SRV.
class p2v_package : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    make_image(0, 64 * mib);
    sfdisk(0, "label: dos\\nlabel-id: 0x12345678\\nstart=2048, size=16384, type=6, bootable\\n"
              "start=18432, size=32768, type=7\\n");
    make_image(1, 32 * mib);
    sfdisk(1, "label: dos\\nlabel-id: 0x22222222\\nstart=2048, size=16384, type=7\\n");
    make_image(2, 32 * mib);
    sfdisk(2, "label: dos\\nlabel-id: 0x33333333\\nstart=2048, size=16384, type=7\\n");
    int rc = 0;
    const std::string out = run("mkfs.fat --offset=2048 " + image(0) + " 8192", &rc);
    ASSERT_EQ(rc, 0) << out;
    std::ofstream(_root + "/volumes.cfg")
        << "C: = drives/C\nS: = drives/S\nE: = drives/E\nD: = drives/D\nF: = drives/F\n";
    std::ofstream(_root + "/volume_facts.cfg")
        << "S: guid=Volume{12345678-0000-0000-0000-000000100000} fs=FAT cluster=512\n"
        << "E: guid=Volume{12345678-0000-0000-0000-000000900000} fs=NTFS cluster=4096\n"
        << "D: guid=Volume{22222222-0000-0000-0000-000000100000} fs=NTFS cluster=4096\n"
        << "F: guid=Volume{33333333-0000-0000-0000-000000100000} fs=NTFS cluster=4096\n";
    for (const char* d : {"S", "E", "D", "F", "C/master", "C/fs/7"}) plat::make_dirs(_root + "/drives/" + d);
    // The active partition is the system volume.
    plat::make_dirs(_root + "/storage/vol");
    std::ofstream(_root + "/storage/vol/{12345678-0000-0000-0000-000000100000}.state") << "system = yes\n";
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/domain.conf") << "computer=SRV\n";
  }
  void TearDown() override {
    release_vds_service();
    disk_image_fixture::TearDown();
  }
  static bool packs(const std::vector<std::string>& volumes, std::string* traced = nullptr) {
    trace_capture_c trace;
    const bool done = p2v_controller::create_packed_disks(volumes, "C:/master/fullsys.pac", "12");
    if (traced) *traced = trace.text();
    return done;
  }
  // The members of the package as another reader unpacks them.
  std::vector<std::u16string> members(const std::string& folder) {
    plat::make_dirs(host(folder));
    win32::file_system::pack_reader reader(u"C:/master/fullsys.pac");
    reader.unpack(plat::utf8_to_utf16("C:/" + folder));
    std::vector<std::u16string> names;
    for (const std::u16string& f : reader.files) names.push_back(f.substr(f.rfind(u'\\') + 1));
    return names;
  }
};

TEST_F(p2v_package, VolumesOnDisksZeroAndTwoNameTheirDisksFiles) {
  std::string traced;
  ASSERT_TRUE(packs({"E:", "F:\\", "S:"}, &traced)) << traced;
  EXPECT_EQ(members("other"), (std::vector<std::u16string>{u"layout.dat"}));
  // The same bytes as the master wrote.
  EXPECT_EQ(package_slurp(host("other/layout.dat")), package_slurp(host("master/layout.dat")));
  p2v::p2v_disks_info layout;
  ASSERT_TRUE(layout.load_disks_info(u"C:/other/layout.dat"));
  ASSERT_EQ(layout._vdisk_map.size(), 2u);
  EXPECT_EQ(layout._vdisk_map[0], u"C:\\master\\SRV-12DISK00.vhd");
  EXPECT_EQ(layout._vdisk_map[2], u"C:\\master\\SRV-12DISK02.vhd");
  EXPECT_EQ(layout._last_vm_record.instance_id, u"{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(layout._last_vm_record.vhd_files.size(), 2u);
  EXPECT_EQ(layout._root_directories_in_sceanrio, (std::vector<std::u16string>{u"E:", u"F:\\", u"S:"}));
  ASSERT_EQ(layout._vsys_info.disks.size(), 2u);
  EXPECT_EQ(layout._vsys_info.disks[0].signature, u"78563412");
}

TEST_F(p2v_package, AMissingFolderWritesNothing) {
  EXPECT_FALSE(p2v_controller::create_packed_disks({"E:"}, "C:/nowhere/fullsys.pac", "12"));
  EXPECT_EQ(run("ls " + _root + "/drives/C"), "fs\nmaster\n");
}

TEST_F(p2v_package, TheReplicaUnpacksLoadsAndRepacksItsOwnLayout) {
  ASSERT_TRUE(packs({"E:", "F:", "S:"}));
  plat::make_dirs(host("fs/7"));
  ::rename(host("master/fullsys.pac").c_str(), host("fs/7/fullsys.pac").c_str());
  p2v_controller c("7", 1, "C:/fs/7/", nullptr, false);
  posted_s posts;
  c.set_notifier(posts);
  p2v::p2v_disks_info loaded;
  ASSERT_TRUE(c.unpack_and_load_disk_info("C:/fs/7/fullsys.pac", loaded, true));
  EXPECT_EQ(loaded._vdisk_map.size(), 2u);
  p2v::p2v_disks_info saved;
  ASSERT_TRUE(p2v_controller::load_disks_info(u"7", u"C:/fs/7/", saved));
  EXPECT_EQ(saved._vdisk_map, loaded._vdisk_map);
  // The replica's own layout goes into the package; no partition image either side.
  saved._sync_type = 3;
  ASSERT_TRUE(p2v_controller::save_disks_info(u"7", u"C:/fs/7/", saved));
  ASSERT_TRUE(c.repack_and_disk_info("C:/fs/7/fullsys.pac"));
  EXPECT_EQ(package_slurp(host("fs/7/metadata/layout.dat")), package_slurp(host("fs/7/7.dat")));
  EXPECT_EQ(package_slurp(host("fs/7/metadata/layout.dat.bak")), package_slurp(host("master/layout.dat")));
  plat::make_dirs(host("again"));
  win32::file_system::pack_reader reader(u"C:/fs/7/fullsys.pac");
  reader.unpack(u"C:/again");
  ASSERT_EQ(reader.files.size(), 1u);
  EXPECT_EQ(package_slurp(host("again/layout.dat")), package_slurp(host("fs/7/7.dat")));
  // A package without a layout loads nothing, not the layout an earlier one left.
  win32::file_system::pack_files({}, u"C:/fs/7/empty.pac");
  EXPECT_FALSE(c.unpack_and_load_disk_info("C:/fs/7/empty.pac", loaded, false));
}

}  // namespace

namespace {

// The system partition S: is not protected: its image goes into the package
// beside the layout, and the boot store is unloaded around the copy and
// loaded again from the partition's "Boot\\BCD".
TEST_F(p2v_package, AnUnprotectedSystemPartitionIsPackedAsItsImage) {
  std::ofstream(_root + "/storage/vol/{12345678-0000-0000-0000-000000100000}.state") << "system = yes\nmounted = yes\n";
  // The system volume reached by its GUID path, as the store is named.
  std::ofstream(_root + "/volumes.cfg", std::ios::app) << "Volume{12345678-0000-0000-0000-000000100000} = drives/S\n";
  plat::make_dirs(_root + "/drives/S/Boot");
  const std::string store = _root + "/drives/S/Boot/BCD";
  ASSERT_TRUE(ha_test::write_empty_regf(store));
  ASSERT_TRUE(ha_test::hivex_merge(store, "HKEY_LOCAL_MACHINE\\X", "[HKEY_LOCAL_MACHINE\\X]\n\"From\"=\"bios\"\n"));
  std::string traced;
  ASSERT_TRUE(packs({"E:", "F:"}, &traced)) << traced;
  EXPECT_EQ(members("other"), (std::vector<std::u16string>{u"layout.dat", u"reserve_partition.rsp"}));
  // The partition's boot sector is in its image.
  std::ifstream disk(image(0), std::ios::binary);
  std::string boot(512, '\0');
  disk.seekg(2048 * 512);
  ASSERT_TRUE(disk.read(boot.data(), 512));
  std::ifstream rsp(host("other/reserve_partition.rsp"), std::ios::binary);
  std::ostringstream packed;
  packed << rsp.rdbuf();
  EXPECT_NE(packed.str().find(boot), std::string::npos);
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"BCD00000000", plat::KEY_READ, &k), 0u) << traced;
  char16_t from[16] = {};
  uint32_t size = sizeof from - 2;
  EXPECT_EQ(plat::reg_query_value(k, u"From", nullptr, from, &size), 0u);
  plat::reg_close_key(k);
  EXPECT_EQ(std::u16string(from), u"bios");
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"BCD00000000"), 0u);
}

}  // namespace
