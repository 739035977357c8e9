#include "storage/disk_drivers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "disk_image_fixture.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "storage/volume_device.h"

namespace {

using namespace plat::storage;

// Disk 0: MBR 0x12345678 with one partition at 1 MiB; disk 1: GPT, no partition.
class disk_drivers_test : public disk_image_fixture {
 protected:
  static constexpr const char* gpt_id = "6A1B2C3D-0000-4000-8000-00000000ABCD";
  void SetUp() override {
    disk_image_fixture::SetUp();
    make_image(0, 8 * mib);
    sfdisk(0, "label: dos\\nlabel-id: 0x12345678\\nstart=2048,size=4096,type=7\\n");
    make_image(1, 8 * mib);
    sfdisk(1, std::string("label: gpt\\nlabel-id: ") + gpt_id + "\\n");
  }
  static int open_disk(int n) {
    return create_file(u"\\\\.\\PhysicalDrive" + std::u16string(1, char16_t(u'0' + n)), GENERIC_READ | GENERIC_WRITE);
  }
  struct closer {
    int fd;
    ~closer() { close_handle(fd); }
  };
  void cluster_node() { std::ofstream(_root + "/cluster_state.cfg") << "cluster\tCLUS1\nnode\t19\n"; }
  static CLUSDISK_RECORD mbr_record(uint32_t signature) {
    CLUSDISK_RECORD r{};
    r.Owner.data1 = 0xC1;
    r.PartitionStyle = PARTITION_STYLE_MBR;
    std::memcpy(r.Signature, &signature, 4);
    return r;
  }
  static bool attach(int driver, const CLUSDISK_RECORD& r, bool on = true) {
    return device_io_control(driver, on ? IOCTL_CLUSDISK_ATTACH : IOCTL_CLUSDISK_DETACH, &r, sizeof r, nullptr, 0,
                             nullptr);
  }
};

TEST_F(disk_drivers_test, scsi_address_bus_type_and_the_ports_miniport) {
  put_cfg(1, "scsi_address = 2:0:5:1\nbus_type = 10\ncluster_capable = no\n");
  const int d0 = open_disk(0), d1 = open_disk(1);
  closer c0{d0}, c1{d1};
  SCSI_ADDRESS a{};
  uint32_t got = 0;
  ASSERT_TRUE(device_io_control(d0, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got));
  EXPECT_EQ(got, sizeof a);
  EXPECT_EQ(a.Length, sizeof a);
  EXPECT_EQ((std::vector<int>{a.PortNumber, a.PathId, a.TargetId, a.Lun}), (std::vector<int>{0, 0, 0, 0}));
  ASSERT_TRUE(device_io_control(d1, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got));
  EXPECT_EQ((std::vector<int>{a.PortNumber, a.PathId, a.TargetId, a.Lun}), (std::vector<int>{2, 0, 5, 1}));

  STORAGE_PROPERTY_QUERY q{StorageAdapterProperty, PropertyStandardQuery, {}};
  uint8_t descriptor[32] = {};
  ASSERT_TRUE(device_io_control(d1, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, descriptor, 32, &got));
  EXPECT_EQ(descriptor[24], 10);
  q.PropertyId = StorageDeviceProperty;
  EXPECT_FALSE(device_io_control(d1, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, descriptor, 32, &got));

  // Port 0 is cluster capable: its miniport does not know the query.
  SRB_IO_CONTROL srb{sizeof(SRB_IO_CONTROL), {'C', 'L', 'U', 'S', 'D', 'I', 'S', 'K'}, 10000, clusdisk_query, 0, 0};
  struct row {
    const char16_t* name;
    bool opens, answers;
  };
  for (const row& r : {row{u"\\\\.\\Scsi0:", true, false}, row{u"\\\\?\\SCSI2:", true, true},
                       row{u"\\\\.\\Scsi1:", false, false}, row{u"\\\\.\\Scsi2", false, false},
                       row{u"\\\\.\\Scsi02:", false, false}, row{u"\\\\.\\Scsi256:", false, false},
                       row{u"\\\\.\\Scsi0:\\..", false, false}}) {
    const int port = create_file(r.name, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(port >= 0, r.opens) << std::string(r.name, r.name + std::char_traits<char16_t>::length(r.name));
    if (port < 0) continue;
    closer cp{port};
    EXPECT_EQ(device_io_control(port, IOCTL_SCSI_MINIPORT, &srb, sizeof srb, nullptr, 0, &got), r.answers);
    SRB_IO_CONTROL other = srb;
    std::memcpy(other.Signature, "OTHERSIG", 8);
    EXPECT_FALSE(device_io_control(port, IOCTL_SCSI_MINIPORT, &other, sizeof other, nullptr, 0, &got));
    // A port is no disk.
    EXPECT_FALSE(device_io_control(port, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &a, sizeof a, &got));
  }
  put_cfg(0, "scsi_address = 300:0:0:0\n");
  EXPECT_FALSE(device_io_control(d0, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got));
}

TEST_F(disk_drivers_test, attributes_keep_their_owner_until_it_is_relinquished) {
  const int d = open_disk(0);
  closer c{d};
  SET_DISK_ATTRIBUTES s{};
  s.Version = sizeof s;
  s.Persist = 1;
  s.Attributes = DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY;
  s.AttributesMask = 3;
  s.Owner.data1 = 0xABCDEF01;
  ASSERT_TRUE(device_io_control(d, IOCTL_DISK_SET_DISK_ATTRIBUTES, &s, sizeof s, nullptr, 0, nullptr));
  EXPECT_EQ(disk_setting(0, "owner"), "{ABCDEF01-0000-0000-0000-000000000000}");
  EXPECT_EQ(disk_setting(0, "offline"), "yes");
  s.Attributes = 0;
  s.RelinquishOwnership = 1;
  ASSERT_TRUE(device_io_control(d, IOCTL_DISK_SET_DISK_ATTRIBUTES, &s, sizeof s, nullptr, 0, nullptr));
  EXPECT_EQ(disk_setting(0, "owner"), "");
  EXPECT_EQ(disk_setting(0, "offline"), "no");
}

TEST_F(disk_drivers_test, clusdisk_attaches_and_detaches_the_disk_of_a_signature) {
  int driver = -1;
  // Not a cluster node: no driver.
  EXPECT_EQ(nt_create_file(&driver, u"\\Device\\ClusDisk"), STATUS_OBJECT_NAME_NOT_FOUND);
  cluster_node();
  EXPECT_EQ(nt_create_file(&driver, u"\\Device\\ClusDisk2"), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(nt_create_file(&driver, u"\\device\\clusdisk"), STATUS_SUCCESS);
  ASSERT_GE(driver, 0);

  const int d0 = open_disk(0), d1 = open_disk(1);
  closer c0{d0}, c1{d1};
  const auto clustered = [](int fd) { return device_io_control(fd, IOCTL_VOLUME_IS_CLUSTERED, nullptr, 0, nullptr, 0, nullptr); };
  EXPECT_FALSE(clustered(d0));
  ASSERT_TRUE(attach(driver, mbr_record(0x12345678)));
  EXPECT_TRUE(clustered(d0));
  EXPECT_FALSE(clustered(d1));
  // The volume of a clustered disk is clustered, and tells its disk and partition.
  const int v = open_volume(u"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}", GENERIC_READ, 0);
  ASSERT_GE(v, 0);
  closer cv{v};
  EXPECT_TRUE(clustered(v));
  STORAGE_DEVICE_NUMBER n{};
  uint32_t got = 0;
  ASSERT_TRUE(device_io_control(v, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &got));
  EXPECT_EQ((std::vector<uint32_t>{n.DeviceType, n.DeviceNumber, n.PartitionNumber}),
            (std::vector<uint32_t>{FILE_DEVICE_DISK, 0, 1}));

  CLUSDISK_RECORD gpt{};
  gpt.PartitionStyle = PARTITION_STYLE_GPT;
  const win_guid_s id{0x6A1B2C3D, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0xAB, 0xCD}};
  std::memcpy(gpt.Signature, &id, 16);
  ASSERT_TRUE(attach(driver, gpt));
  EXPECT_TRUE(clustered(d1));
  ASSERT_TRUE(attach(driver, mbr_record(0x12345678), false));
  EXPECT_FALSE(clustered(d0));
  EXPECT_FALSE(clustered(v));

  // No disk of that signature, a record of another size, another style for
  // the signature, a scripted failure.
  plat::set_last_error(0);
  EXPECT_FALSE(attach(driver, mbr_record(0x11111111)));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  CLUSDISK_RECORD as_gpt = mbr_record(0x12345678);
  as_gpt.PartitionStyle = PARTITION_STYLE_GPT;
  EXPECT_FALSE(attach(driver, as_gpt));
  const CLUSDISK_RECORD r = mbr_record(0x12345678);
  EXPECT_FALSE(device_io_control(driver, IOCTL_CLUSDISK_ATTACH, &r, sizeof r - 1, nullptr, 0, nullptr));
  put_faults("clusdisk.attach = 1167\n");
  plat::set_last_error(0);
  EXPECT_FALSE(attach(driver, r));
  EXPECT_EQ(plat::last_error(), 1167u);
  EXPECT_FALSE(clustered(d0));
  EXPECT_EQ(nt_close(driver), STATUS_SUCCESS);
  put_faults("clusdisk.open = 5\n");
  EXPECT_EQ(nt_create_file(&driver, u"\\Device\\ClusDisk"), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
