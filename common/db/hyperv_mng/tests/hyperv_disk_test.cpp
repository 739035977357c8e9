// Virtual hard disk files made, attached and detached through the
// virtualization provider, checked with qemu-img (a reader we did not write)
// and the host's Virtual Disk Service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv.h"
#include "platform/process.h"
#include "system_wrappers/vds.h"

using namespace hv_test;

namespace {

// qemu-img info's JSON of a file, read with the format its extension names.
std::string image_info(const std::string& path, const char* format) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  std::string out, err;
  EXPECT_TRUE(p.start({"/usr/bin/qemu-img", "info", "-f", format, "--output=json", path}, o));
  EXPECT_TRUE(p.wait(60'000));
  p.take_output(&out, &err);
  return out + err;
}
bool holds(const std::string& json, const std::string& field) { return json.find(field) != std::string::npos; }

// The host disks the Virtual Disk Service offers unallocated, by name.
std::vector<std::string> vds_disks() {
  std::vector<std::string> out;
  auto disks = get_unallocated_disks();
  for (auto* d : disks) {
    vds_disk_prop_s prop;
    if (get_disk_prop(d, prop)) out.push_back(n(prop.name));
  }
  release_all(disks);
  release_vds_service();
  return out;
}

class hyperv_disk_test : public hyperv_fixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    hyperv_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C/VMs");
  }
  bool v2() const { return GetParam(); }
  std::string host_file(const std::string& name) const { return _root + "/drives/C/VMs/" + name; }
  virtual_hard_disk disk(const std::string& name) const {
    return virtual_hard_disk(w("C:\\VMs\\" + name), connect(v2()), os_of(v2()));
  }
};

}  // namespace

TEST_P(hyperv_disk_test, made_of_each_type) {
  const uint64_t mib = 1 << 20;
  {
    auto fixed = disk("fixed.vhd");
    ASSERT_TRUE(fixed.create_fixed(8 * mib)) << n(fixed.get_last_error());
    const std::string info = image_info(host_file("fixed.vhd"), "vpc");
    EXPECT_TRUE(holds(info, "\"virtual-size\": 8388608,")) << info;
    struct stat st{};
    ASSERT_EQ(::stat(host_file("fixed.vhd").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8 * mib + 512);  // every block there, and the footer
  }
  auto dynamic = disk("dynamic.vhd");
  ASSERT_TRUE(dynamic.create_dynamic(16 * mib));
  EXPECT_TRUE(holds(image_info(host_file("dynamic.vhd"), "vpc"), "\"virtual-size\": 16777216,"));
  struct stat st{};
  ASSERT_EQ(::stat(host_file("dynamic.vhd").c_str(), &st), 0);
  EXPECT_LT(st.st_size, int64_t(mib));

  // A differencing child of the dynamic one: its size, and its footer's type and parent.
  auto child = disk("child.vhd");
  ASSERT_TRUE(child.create_differencing(u"C:\\VMs\\dynamic.vhd", 0)) << n(child.get_last_error());
  EXPECT_TRUE(holds(image_info(host_file("child.vhd"), "vpc"), "\"virtual-size\": 16777216,"));
  std::ifstream in(host_file("child.vhd"), std::ios::binary);
  std::string head(1536, '\0');
  in.read(head.data(), std::streamsize(head.size()));
  EXPECT_EQ(head.substr(0, 8), "conectix");
  EXPECT_EQ(int(static_cast<unsigned char>(head[63])), 4);
  std::string parent;
  for (size_t i = 512 + 64; i < 512 + 576 && head[i + 1]; i += 2) parent += head[i + 1];
  EXPECT_EQ(parent, "C:\\VMs\\dynamic.vhd");

  // The second generation's creation, whatever the object's own connection.
  forget_calls(true);
  for (const auto& [name, type, size] : std::vector<std::tuple<const char*, int32_t, uint64_t>>{
           {"dynamic.vhdx", 3, 32 * mib}, {"fixed.vhdx", 2, 4 * mib}}) {
    SCOPED_TRACE(name);
    auto x = disk(name);
    ASSERT_TRUE(x.create(size, type, u"")) << n(x.get_last_error()) << calls(true);
    const std::string info = image_info(host_file(name), "vhdx");
    EXPECT_TRUE(holds(info, "\"virtual-size\": " + std::to_string(size) + ",")) << info;
    EXPECT_NE(calls(true).find(std::string("VirtualDiskSettingData={InstanceID=(null);Path=C:\\VMs\\") + name +
                               ";Caption=Virtual Hard Disk Setting Data;Description=Setting Data for a Virtual Hard "
                               "Disk;ParentPath=;Type=" +
                               std::to_string(type) + ";Format=3;MaxInternalSize=" + std::to_string(size) +
                               ";BlockSize=0;LogicalSectorSize=0;PhysicalSectorSize=0;}"),
              std::string::npos)
        << calls(true);
  }
  EXPECT_EQ(calls(false).find("CreateVirtualHardDisk"), std::string::npos);

  // Refused: a file there already, a size of nothing, a path off the drives.
  auto again = disk("dynamic.vhd");
  EXPECT_FALSE(again.create_dynamic(mib));
  EXPECT_EQ(again.get_last_error(), u"Error code is 4097");
  EXPECT_FALSE(disk("empty.vhd").create_fixed(0));
  virtual_hard_disk outside(u"/etc/evil.vhd", connect(v2()), os_of(v2()));
  EXPECT_FALSE(outside.create_dynamic(mib));
  virtual_hard_disk climbing(u"C:\\..\\..\\evil.vhd", connect(v2()), os_of(v2()));
  EXPECT_FALSE(climbing.create_dynamic(mib));
  EXPECT_FALSE(exists(_root + "/evil.vhd"));
  // A folder of the drive that is a link out of the host root.
  const std::string outside_dir = _root + "_outside";
  plat::make_dirs(outside_dir);
  struct gone_at_end {
    std::string dir;
    ~gone_at_end() {
      ::unlink((dir + "/linked.vhd").c_str());
      ::rmdir(dir.c_str());
    }
  } outside_gone{outside_dir};
  ASSERT_EQ(::symlink(outside_dir.c_str(), host_file("out").c_str()), 0);
  EXPECT_FALSE(disk("out\\linked.vhd").create_dynamic(mib));
  EXPECT_FALSE(exists(outside_dir + "/linked.vhd"));

  std::u16string data;
  EXPECT_TRUE(dynamic.get_setting_data(u"C:\\VMs\\dynamic.vhd", data));
  EXPECT_NE(n(data).find("<VALUE>16777216</VALUE>"), std::string::npos) << n(data);
  methods(v2(), "GetVirtualHardDiskSettingData fail 32768\n");
  data = u"stale";
  EXPECT_FALSE(dynamic.get_setting_data(u"C:\\VMs\\dynamic.vhd", data));
  EXPECT_EQ(data, u"");
  EXPECT_EQ(dynamic.get_last_error(), u"Error code is 32768");
}

TEST_P(hyperv_disk_test, attached_and_detached) {
  auto d = disk("Data.vhdx");
  ASSERT_TRUE(d.create(8 << 20, 3, u""));
  // A failure's text first, which a detach of an unattached file leaves alone.
  methods(v2(), "Mount fail 7\nAttachVirtualHardDisk fail 7\n");
  EXPECT_FALSE(d.attach());
  EXPECT_EQ(d.get_last_error(), u"Error code is 7");
  methods(v2(), "");
  EXPECT_FALSE(d.is_mounted());
  if (v2()) {
    EXPECT_FALSE(d.detach());
    EXPECT_EQ(d.get_last_error(), u"Error code is 7");
  }
  EXPECT_TRUE(vds_disks().empty());

  forget_calls(v2());
  ASSERT_TRUE(d.attach()) << n(d.get_last_error());
  EXPECT_NE(calls(v2()).find(v2() ? "AttachVirtualHardDisk Path=C:\\VMs\\Data.vhdx AssignDriveLetter=FALSE ReadOnly=FALSE"
                                  : "Mount Path=C:\\VMs\\Data.vhdx"),
            std::string::npos)
      << calls(v2());
  EXPECT_TRUE(d.is_mounted());
  EXPECT_TRUE(disk("DATA.VHDX").is_mounted());  // another case of the same name
  EXPECT_FALSE(disk("Data.vhd").is_mounted());
  EXPECT_EQ(vds_disks(), std::vector<std::string>{"\\\\?\\PhysicalDrive0"});
  struct stat st{};
  ASSERT_EQ(::stat((_root + "/storage/disk0.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8 << 20);

  ASSERT_TRUE(d.detach());
  EXPECT_FALSE(d.is_mounted());
  EXPECT_TRUE(vds_disks().empty());
  EXPECT_TRUE(plat::storage::attached_images().empty());
  // Detached already.
  EXPECT_FALSE(d.detach());
}

INSTANTIATE_TEST_SUITE_P(generations, hyperv_disk_test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "v2" : "v1"; });
