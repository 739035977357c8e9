#include "utl/storage_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "disk_image_fixture.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "storage/volume_device.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"

namespace {

namespace si = storage_info_n;

// Disk 0: MBR 0x12345678 holding C: (and C:\Windows) on its second
// partition; disk 1: GPT, its one volume mounted at C:\mnt\f; disk 2: RAW;
// disk 3: MBR 0x0BADF00D, offline and read-only.
class storage_info_test : public disk_image_fixture {
 protected:
  static constexpr const char* disk1_id = "6A1B2C3D-0000-4000-8000-00000000ABCD";
  static constexpr const char* vol1_id = "7B1B2C3D-0000-4000-8000-00000000EF01";
  void SetUp() override {
    disk_image_fixture::SetUp();
    make_image(0, 16 * mib);
    sfdisk(0, "label: dos\\nlabel-id: 0x12345678\\nstart=2048,size=4096,type=7\\nstart=8192,size=8192,type=7\\n");
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nVolume{7B1B2C3D-0000-4000-8000-00000000EF01} = drives/C/mnt/f\n";
    std::ofstream(_root + "/volume_facts.cfg") << "C: guid=Volume{12345678-0000-0000-0000-000000400000}\n";
    plat::make_dirs(host("Windows"));
    plat::make_dirs(host("data"));
    make_image(1, 8 * mib);
    sfdisk(1, std::string("label: gpt\\nlabel-id: ") + disk1_id + "\\nstart=2048,size=8192,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,uuid=" + vol1_id + "\\n");
    put_cfg(1, "bus_type = 10\nscsi_address = 1:2:3:4\n");
    plat::make_dirs(host("mnt/f"));
    make_image(2, 4 * mib);
    make_image(3, 4 * mib);
    sfdisk(3, "label: dos\\nlabel-id: 0x0BADF00D\\n");
    put_cfg(3, "offline = yes\nread_only_flag = yes\n");
  }
  static std::string sig(const si::disk_s& d) {
    utl_stream_c t;
    EXPECT_TRUE(si::get_disk_sig_text(d, t));
    return t.c_str();
  }
  static std::vector<uint32_t> numbers(si::disk_list_c& l) {
    std::vector<uint32_t> out;
    for (si::disk_s* d = l.first(); d; d = l.next()) out.push_back(d->disk_num);
    return out;
  }
  void cluster_node() { std::ofstream(_root + "/cluster_state.cfg") << "cluster\tCLUS1\nnode\t19\n"; }
};

TEST_F(storage_info_test, disk_records_describe_the_layout_address_and_attributes) {
  si::disk_s d0, d1, d3, raw;
  ASSERT_TRUE(si::get_disk_info(0, d0));
  EXPECT_EQ(d0.partition_style, si::style_mbr);
  EXPECT_EQ(sig(d0), "305419896");
  EXPECT_TRUE(d0.include_windows_dir);
  EXPECT_TRUE(d0.cluster_capable);
  EXPECT_FALSE(d0.already_clustered);
  EXPECT_EQ(d0.length, 16 * mib);
  EXPECT_EQ(d0.attributes, 0u);
  ASSERT_TRUE(si::get_disk_info(1, d1));
  EXPECT_EQ(sig(d1), std::string("{") + disk1_id + "}");
  EXPECT_FALSE(d1.include_windows_dir);
  EXPECT_EQ(d1.bus_type, 10u);
  EXPECT_EQ(d1.scsi_addr.packed(), 0x04030201u);
  ASSERT_TRUE(si::get_disk_info(3, d3));
  EXPECT_EQ(d3.attributes, plat::storage::DISK_ATTRIBUTE_OFFLINE | plat::storage::DISK_ATTRIBUTE_READ_ONLY);
  EXPECT_FALSE(si::get_disk_info(2, raw));
  EXPECT_FALSE(si::get_disk_info(7, raw));

  si::disk_list_c all, offline;
  ASSERT_TRUE(si::enum_disks(all, false));
  EXPECT_EQ(numbers(all), (std::vector<uint32_t>{0, 1, 3}));
  for (si::disk_s* d = all.first(); d; d = all.next()) EXPECT_EQ(d->is_online, d->disk_num != 3) << d->disk_num;
  ASSERT_TRUE(si::enum_offline_disks(offline));
  EXPECT_EQ(numbers(offline), (std::vector<uint32_t>{3}));

  // Signature texts match whatever their case; unknown ones find nothing.
  EXPECT_EQ(si::find_disk_by_sig("{6a1b2c3d-0000-4000-8000-00000000abcd}"), 1);
  EXPECT_EQ(si::find_disk_by_sig("305419896"), 0);
  EXPECT_EQ(si::find_disk_by_sig("12345678"), -1);
  EXPECT_EQ(si::find_disk_by_sig(nullptr), -1);
}

TEST_F(storage_info_test, disks_of_a_path_and_the_disks_its_ancestors_depend_on) {
  struct row {
    const char* path;
    uint32_t disk;
    const char* mount;
    bool full;
  } rows[] = {{"C:/data", 0, "C:\\", true},
              {"C:/data/missing/deeper", 0, "C:\\", false},
              {"C:/mnt/f", 1, "C:\\mnt\\f\\", true},
              {"C:\\mnt\\f\\new", 1, "C:\\mnt\\f\\", false}};
  for (const row& r : rows) {
    si::disk_list_c l;
    ASSERT_TRUE(si::get_disks_of_path(r.path, l)) << r.path;
    ASSERT_EQ(numbers(l), std::vector<uint32_t>{r.disk}) << r.path;
    si::disk_s* d = l.first();
    EXPECT_TRUE(d->is_online);
    ASSERT_EQ(d->dir_infos.num(), 1u);
    EXPECT_STREQ(d->dir_infos.first()->dir_path.c_str(), r.path);
    EXPECT_STREQ(d->dir_infos.first()->mount_path.c_str(), r.mount) << r.path;
    EXPECT_EQ(d->dir_infos.first()->is_full_match, r.full) << r.path;
  }
  si::disk_list_c none;
  EXPECT_FALSE(si::get_disks_of_path("Q:/nothing", none));
  EXPECT_FALSE(si::get_disks_of_path("", none));
  EXPECT_EQ(none.num(), 0u);

  // Below C:\mnt\f: the mounted disk and the drive's, each once; the path itself is not looked at.
  string_list_c sigs;
  si::get_depended_disk_sigids("C:/mnt/f/x/y/", sigs);
  si::get_depended_disk_sigids("C:/mnt/f/z", sigs);
  ASSERT_EQ(sigs.num_strings(), 2u);
  EXPECT_STREQ(sigs.first_string(), "{6A1B2C3D-0000-4000-8000-00000000ABCD}");
  EXPECT_STREQ(sigs.next_string(), "305419896");
  string_list_c only_drive;
  si::get_depended_disk_sigids("C:/mnt/f", only_drive);
  ASSERT_EQ(only_drive.num_strings(), 1u);
  EXPECT_STREQ(only_drive.first_string(), "305419896");
  string_list_c short_path;
  si::get_depended_disk_sigids("C:/", short_path);
  EXPECT_EQ(short_path.num_strings(), 0u);

  uint8_t number[12] = {}, guid[16] = {};
  ASSERT_TRUE(si::get_volume_device_number("C:/mnt/f/file", number, guid));
  uint32_t fields[3];
  std::memcpy(fields, number, sizeof fields);
  EXPECT_EQ((std::vector<uint32_t>{fields[0], fields[1], fields[2]}), (std::vector<uint32_t>{7, 1, 1}));
  EXPECT_EQ(guid[3], 0x7B);
  EXPECT_EQ(guid[15], 0x01);
  EXPECT_FALSE(si::get_volume_device_number("Q:/x", number, guid));
}

TEST_F(storage_info_test, offline_and_online_read_the_attributes_back) {
  EXPECT_EQ(si::offline_disk(0), 0);
  si::disk_s d;
  ASSERT_TRUE(si::get_disk_info(0, d));
  EXPECT_EQ(d.attributes, 3u);
  EXPECT_EQ(plat::storage::disk_setting(0, "owner"), "{5E0C4A71-9B2D-4F86-A3C1-7D18E2B6F054}");
  EXPECT_EQ(si::online_disk_by_sig("305419896"), 0);
  ASSERT_TRUE(si::get_disk_info(0, d));
  EXPECT_EQ(d.attributes, 0u);
  EXPECT_EQ(si::offline_disk_by_sig("{6A1B2C3D-0000-4000-8000-00000000ABCD}"), 0);
  EXPECT_EQ(si::offline_disk_by_sig("1"), -1);
  // A write-protected device keeps the read-only attribute: the read-back
  // differs. A refused call gives its error, a missing disk its own.
  put_cfg(0, "read_only = yes\n");
  EXPECT_EQ(si::online_disk(0), -1);
  EXPECT_EQ(si::offline_disk(0), 0);
  put_faults("disk0.set_attributes = 19\n");
  EXPECT_EQ(si::online_disk(0), 19);
  EXPECT_EQ(si::set_disk_attributes(9, 0, false), 2);
}

TEST_F(storage_info_test, clusdisk_attach_and_detach_change_the_cluster_state) {
  EXPECT_EQ(si::clusdisk_attach("305419896"), -1);  // no cluster here: no driver
  cluster_node();
  EXPECT_EQ(si::clusdisk_attach("{6A1B2C3D-0000-4000-8000-00000000ABCD}"), 0);
  si::disk_s d;
  ASSERT_TRUE(si::get_disk_info(1, d));
  EXPECT_TRUE(d.already_clustered);
  EXPECT_EQ(plat::storage::disk_setting(1, "owner"), "{5E0C4A71-9B2D-4F86-A3C1-7D18E2B6F054}");
  si::disk_list_c l;
  ASSERT_TRUE(si::get_disks_of_path("C:/mnt/f", l));
  EXPECT_TRUE(l.first()->already_clustered);
  // Detaching keeps the attributes and gives up the ownership.
  EXPECT_EQ(si::offline_disk(1), 0);
  EXPECT_EQ(si::clusdisk_detach("{6a1b2c3d-0000-4000-8000-00000000abcd}"), 0);
  ASSERT_TRUE(si::get_disk_info(1, d));
  EXPECT_FALSE(d.already_clustered);
  EXPECT_EQ(d.attributes, 3u);
  EXPECT_EQ(plat::storage::disk_setting(1, "owner"), "");
  EXPECT_EQ(si::clusdisk_detach("99"), -1);
  put_faults("clusdisk.attach = 5\n");
  EXPECT_EQ(si::clusdisk_attach("305419896"), -1);
}

TEST_F(storage_info_test, a_record_with_two_directories_reads_back_from_its_xml) {
  struct row {
    uint32_t style;
    const char* sig;
  } rows[] = {{si::style_mbr, "305419896"}, {si::style_gpt, "{6A1B2C3D-0000-4000-8000-00000000ABCD}"}};
  for (const row& r : rows) {
    si::disk_s d;
    ASSERT_TRUE(si::get_disk_info(r.style == si::style_mbr ? 0 : 1, d));
    d.is_online = true;
    d.already_clustered = true;
    for (const char* p : {"C:/a", "C:/b/c"}) {
      auto* dir = new si::dir_info_s;
      dir->dir_path << p;
      dir->mount_path << "C:\\";
      dir->is_full_match = std::strlen(p) == 4;
      d.dir_infos.append(dir);
    }
    xml_item_c item("disk");
    ASSERT_TRUE(d.to_xml(&item));
    EXPECT_STREQ(item.attribute_text("sig"), r.style == si::style_mbr ? "305419896" : r.sig);
    ASSERT_NE(item.child_named("dir_infomations"), nullptr);
    si::disk_s back;
    ASSERT_TRUE(back.from_xml(&item));
    EXPECT_EQ(sig(back), r.sig);
    EXPECT_EQ(back.disk_num, d.disk_num);
    EXPECT_EQ(back.scsi_addr.packed(), d.scsi_addr.packed());
    EXPECT_EQ(back.length, d.length);
    EXPECT_EQ(back.bus_type, d.bus_type);
    EXPECT_TRUE(back.is_online && back.already_clustered && back.cluster_capable);
    EXPECT_EQ(back.include_windows_dir, d.include_windows_dir);
    ASSERT_EQ(back.dir_infos.num(), 2u);
    EXPECT_STREQ(back.dir_infos.first()->dir_path.c_str(), "C:/a");
    EXPECT_TRUE(back.dir_infos.first()->is_full_match);
    EXPECT_STREQ(back.dir_infos.last()->dir_path.c_str(), "C:/b/c");
    EXPECT_FALSE(back.dir_infos.last()->is_full_match);
    EXPECT_STREQ(back.dir_infos.last()->mount_path.c_str(), "C:\\");
  }
  // Values that do not read stay 0.
  xml_item_c bad("disk");
  bad.set_attribute("PartitionStyle", 1u);
  bad.set_attribute("sig", "{not-a-guid}");
  bad.set_attribute("DiskNum", "x");
  si::disk_s back;
  ASSERT_TRUE(back.from_xml(&bad));
  EXPECT_EQ(back.disk_num, 0u);
  EXPECT_EQ(sig(back), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(back.dir_infos.num(), 0u);
}

}  // namespace
