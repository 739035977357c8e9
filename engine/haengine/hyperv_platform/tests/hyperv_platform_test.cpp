// The platform over the CIM repository stand-in's virtualization provider:
// disks made where the storage and names say, checked with qemu-img (a
// reader we did not write), and machines found by their identity.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "hyperv_platform/hyperv_appliance_impl.h"
#include "hyperv_platform/hyperv_platform_impl.h"
#include "pausing_clock.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "storage/disk_attach.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/vds.h"
#include "virtual_platform/virtual_platform_factory.h"

namespace uv = virtualization::unified_virtual;

namespace {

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

class hyperv_platform_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(ns_dir(false));
    plat::make_dirs(ns_dir(true));
    plat::make_dirs(_root + "/drives/C/R");
  }
  void TearDown() override {
    plat::storage::detach_all_images();
    host_root_fixture::TearDown();
  }
  std::string ns_dir(bool v2) const { return _root + "/cim/root/virtualization" + (v2 ? "/v2" : ""); }
  void instances(bool v2, const std::string& body) const {
    std::ofstream(ns_dir(v2) + "/instances.xml") << "<CIM>" << body << "</CIM>";
  }
  std::string calls() const {
    std::ifstream in(ns_dir(true) + "/calls.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::unique_ptr<uv::hyperv_platform_impl_c> platform(int32_t os) const {
    return std::make_unique<uv::hyperv_platform_impl_c>(
        os, win32::wmi::connect_local(uv::is_v2_os(os) ? hyperv::v2_namespace : hyperv::v1_namespace));
  }
};

TEST_F(hyperv_platform_test, CreateDiskMakesTheImageOfItsKindAndSize) {
  struct {
    int32_t os;
    bool thin;
    uint64_t mb;
    uint32_t sector;
    const char* file;    // below C:\R\v\, empty: refused
    const char* format;  // qemu-img's
    const char* subformat;  // a VHD's: a dynamic one has a block size
    uint64_t virtual_size;
  } cases[] = {
      {8, true, 3, 512, "d3.vhdx", "vhdx", nullptr, 4194304},
      {13, false, 4, 512, "d4.vhdx", "vhdx", nullptr, 4194304},
      {7, true, 5, 512, "d5.vhd", "vpc", "dynamic", 6291456},
      {7, false, 4, 512, "d6.vhd", "vpc", "fixed", 4194304},
      {8, true, 4, 0, "", nullptr, nullptr, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = platform(c.os);
    virtualization::vdisk_create_params_s params;
    params.storage = u"C:\\R\\";
    params.vm_folder = u"v";
    const std::string name = std::string(c.file).substr(0, std::string(c.file).find('.'));
    params.disk_name = utf8_to_wstring(name.empty() ? "z" + std::to_string(i) : name);
    params.thin = c.thin;
    params.size_mb = c.mb;
    params.bytes_per_sector = c.sector;
    std::unique_ptr<virtualization::virtual_object_impl_c> disk(p->create_disk(params));
    ++i;
    if (!*c.file) {
      EXPECT_EQ(disk, nullptr);
      continue;
    }
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(wstring_to_utf8(disk->get_id()), std::string("C:\\R\\v\\") + c.file);
    EXPECT_EQ(disk->get_object_type(), virtualization::object_disk);
    const std::string json = image_info(_root + "/drives/C/R/v/" + c.file, c.format);
    EXPECT_NE(json.find("\"virtual-size\": " + std::to_string(c.virtual_size)), std::string::npos) << json;
    if (c.subformat)
      EXPECT_EQ(json.find("\"cluster-size\"") != std::string::npos, std::string(c.subformat) == "dynamic") << json;
    // The platform finds what it made, in any case of letters.
    std::unique_ptr<virtualization::virtual_object_impl_c> found(p->get_disk(disk->get_id()));
    ASSERT_NE(found, nullptr);
    uv::hyperv_disk_object_impl_c upper(utf8_to_wstring(std::string("c:\\r\\V\\") + c.file));
    EXPECT_TRUE(p->is_same_disk(found.get(), &upper));
  }
}

TEST_F(hyperv_platform_test, CreateDiskRefusesNamesThatLeaveTheStorage) {
  auto p = platform(8);
  for (auto [folder, name] : {std::pair<const char16_t*, const char16_t*>{u"..", u"d"},
                              {u"v\\..\\..", u"d"},
                              {u"\\\\srv\\s", u"d"},
                              {u"v", u"..\\d"},
                              {u"v", u"C:d"}}) {
    virtualization::vdisk_create_params_s params;
    params.storage = u"C:\\R\\";
    params.vm_folder = folder;
    params.disk_name = name;
    params.size_mb = 4;
    params.bytes_per_sector = 512;
    EXPECT_EQ(std::unique_ptr<virtualization::virtual_object_impl_c>(p->create_disk(params)), nullptr);
  }
  EXPECT_FALSE(exists(_root + "/drives/C/d.vhdx"));
  EXPECT_FALSE(exists(_root + "/drives/C/R/d.vhdx"));
}

TEST_F(hyperv_platform_test, MachinesByIdentity) {
  const std::string guid = "4F1C0C6B-1D0E-4B5A-9A3E-1B2C3D4E5F60";
  instances(true, "<INSTANCE CLASSNAME=\"Msvm_ComputerSystem\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" + guid +
                      "</VALUE></PROPERTY><PROPERTY NAME=\"ElementName\" TYPE=\"string\"><VALUE>rep</VALUE>"
                      "</PROPERTY></INSTANCE>");
  auto p = platform(11);
  EXPECT_EQ(p->get_platform_type(), virtualization::platform_hyperv);
  EXPECT_EQ(p->get_error_code(), 0);
  EXPECT_TRUE(p->is_uefi_supported(u""));
  std::unique_ptr<virtualization::virtual_machine_impl_c> vm(p->get_vm(utf8_to_wstring(guid + "@C:\\x.xml")));
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(wstring_to_utf8(vm->get_id()), guid);
  EXPECT_EQ(wstring_to_utf8(vm->get_name()), "rep");
  std::string lower = guid;
  for (char& c : lower) c = char(std::tolower(c));
  EXPECT_EQ(std::unique_ptr<virtualization::virtual_machine_impl_c>(p->get_vm(utf8_to_wstring(lower))), nullptr);
  EXPECT_TRUE(p->is_vm_registered(utf8_to_wstring(guid)));
  EXPECT_FALSE(p->is_vm_registered(u"@C:\\x.xml"));

  // Valid: the identity's configuration file is there and not empty.
  EXPECT_FALSE(p->is_file_existed(utf8_to_wstring(guid), u"", false));
  put("x.xml", "");
  EXPECT_FALSE(p->is_file_existed(utf8_to_wstring(guid + "@C:\\x.xml"), u"", false));
  put("x.xml", "<x/>");
  EXPECT_TRUE(p->is_file_existed(utf8_to_wstring(guid + "@C:\\x.xml"), u"", false));

  // Whether a disk or a machine of an earlier run is there, by its kind.
  plat::make_dirs(host("dir.vhdx"));
  put("d.vhdx", "x");
  struct {
    const char16_t* id;
    int32_t kind;
    bool there;
  } rows[] = {{u"C:\\d.vhdx", virtualization::object_disk, true},
              {u"C:\\dir.vhdx", virtualization::object_disk, false},
              {u"C:\\none.vhdx", virtualization::object_disk, false},
              {u"C:\\d.vhdx", virtualization::object_network, false},
              {u"C:\\d.vhdx", virtualization::object_snapshot, false}};
  for (const auto& r : rows) {
    virtualization::p2v_object_impl_c descriptor(r.id, r.kind, u"");
    EXPECT_EQ(p->is_existed(&descriptor), r.there) << wstring_to_utf8(r.id) << " " << r.kind;
  }
  virtualization::p2v_object_impl_c machine(utf8_to_wstring(guid + "@C:\\x.xml"), virtualization::object_vm, u"");
  EXPECT_TRUE(p->is_existed(&machine));
  EXPECT_FALSE(p->is_existed(nullptr));

  EXPECT_EQ(p->get_property(u"a"), u"");
  p->set_property(u"a", u"b");
  EXPECT_EQ(p->get_property(u"a"), u"b");
}

TEST_F(hyperv_platform_test, TheFactoryMakesTypeZero) {
  virtual_platform_makers_c makers;
  add_hyperv_platform(makers);
  virtual_platform_env_s env;
  env.makers = &makers;
  virtual_platform_env_scope_c installed(env);
  std::unique_ptr<virtualization::virtual_platform_impl_c> p(CreateVirtualPlatform(0, {}));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->get_platform_type(), virtualization::platform_hyperv);
  EXPECT_EQ(p->get_id(), u"N/A");
}

}  // namespace

namespace {

TEST_F(hyperv_platform_test, CreateVmInItsDataRoot) {
  instances(false, "");
  auto p = platform(7);
  virtualization::vm_create_params_s params;
  params.name = u"rep";
  params.storage = u"D:\\VMs\\";
  params.folder = u"rep";
  std::unique_ptr<virtualization::virtual_machine_impl_c> vm(p->create_vm(params));
  ASSERT_NE(vm, nullptr);
  const std::string id = wstring_to_utf8(vm->get_id());
  const size_t at = id.find('@');
  ASSERT_NE(at, std::string::npos) << id;
  const std::string name = id.substr(0, at);
  EXPECT_EQ(id.substr(at + 1), "D:\\VMs\\rep\\Virtual Machines\\" + name + ".xml");
  EXPECT_EQ(wstring_to_utf8(vm->get_name()), "rep");
  std::ifstream in(ns_dir(false) + "/calls.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("ExternalDataRoot=D:\\VMs\\rep;"), std::string::npos) << log.str();
  // A folder that climbs out of the storage makes nothing.
  params.folder = u"..\\x";
  EXPECT_EQ(std::unique_ptr<virtualization::virtual_machine_impl_c>(p->create_vm(params)), nullptr);
}

// From Windows Server 2012 on the identity is the configuration the host
// reports for the machine it made.
TEST_F(hyperv_platform_test, CreateVmIdentityFromTheHostsConfiguration) {
  for (int32_t os : {8, 11, 13}) {
    SCOPED_TRACE(os);
    instances(true,
              "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemManagementServiceSettingData\"><PROPERTY "
              "NAME=\"DefaultExternalDataRoot\" TYPE=\"string\"><VALUE>D:\\Hyper-V</VALUE></PROPERTY></INSTANCE>");
    auto p = platform(os);
    virtualization::vm_create_params_s params;
    params.name = u"rep";
    params.storage = u"D:\\VMs\\";
    params.folder = u"rep";
    std::unique_ptr<virtualization::virtual_machine_impl_c> vm(p->create_vm(params));
    ASSERT_NE(vm, nullptr);
    const std::string id = wstring_to_utf8(vm->get_id());
    const size_t at = id.find('@');
    ASSERT_NE(at, std::string::npos) << id;
    const std::string name = id.substr(0, at);
    // Its definition below the data root asked for, not the host's default folder.
    EXPECT_EQ(id.substr(at + 1), "D:\\VMs\\rep\\Virtual Machines\\" + name + ".xml");
    // Code 8's platform reads the first-generation namespace, which the
    // repository keeps apart from the one the machine was made in.
    if (uv::is_v2_os(os)) EXPECT_TRUE(p->is_vm_registered(vm->get_id()));
  }
}

}  // namespace

namespace {

size_t count_of(const std::string& log, const std::string& what) {
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> unallocated_disks() {
  std::vector<std::string> out;
  auto disks = get_unallocated_disks();
  for (auto* d : disks) {
    vds_disk_prop_s prop;
    if (get_disk_prop(d, prop)) out.push_back(wstring_to_utf8(prop.name));
  }
  release_all(disks);
  release_vds_service();
  return out;
}

TEST_F(hyperv_platform_test, TheApplianceMountsTheReplicasDisksOnTheHost) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  auto p = platform(11);
  virtualization::vdisk_create_params_s params;
  params.storage = u"C:\\R\\";
  params.vm_folder = u"v";
  params.disk_name = u"a";
  params.thin = true;
  params.size_mb = 8;
  params.bytes_per_sector = 512;
  std::unique_ptr<virtualization::virtual_object_impl_c> disk(p->create_disk(params));
  ASSERT_NE(disk, nullptr);
  std::unique_ptr<virtualization::virtual_machine_impl_c> appliance(p->get_appliance_by_ip(u"10.0.0.1"));
  ASSERT_NE(appliance, nullptr);
  EXPECT_EQ(appliance->get_id(), u"HyperV-Appliance");
  EXPECT_EQ(appliance->get_name(), u"HyperV-Appliance");
  EXPECT_TRUE(appliance->is_running());

  // Never mounted: ten calls a second apart, the provider's text kept.
  std::ofstream(ns_dir(true) + "/methods.cfg") << "AttachVirtualHardDisk fail 7\n";
  std::remove((ns_dir(true) + "/calls.log").c_str());
  EXPECT_FALSE(appliance->attach_disk(disk.get(), false));
  EXPECT_EQ(count_of(calls(), "AttachVirtualHardDisk Path=C:\\R\\v\\a.vhdx"), 10u) << calls();
  EXPECT_EQ(clock.pauses, std::vector<uint32_t>(10, 1000));
  EXPECT_EQ(appliance->get_last_error(), u"Error code is 7");
  EXPECT_TRUE(unallocated_disks().empty());

  std::ofstream(ns_dir(true) + "/methods.cfg") << "";
  clock.pauses.clear();
  ASSERT_TRUE(appliance->attach_disk(disk.get(), false));
  EXPECT_EQ(clock.pauses, std::vector<uint32_t>(1, 1000));
  EXPECT_EQ(unallocated_disks(), std::vector<std::string>{"\\\\?\\PhysicalDrive0"});
  std::vector<std::u16string> images;
  appliance->disk_images(images);
  EXPECT_EQ(images, std::vector<std::u16string>{u"C:\\R\\v\\a.vhdx"});
  // Mounted already: no call, no wait.
  std::remove((ns_dir(true) + "/calls.log").c_str());
  clock.pauses.clear();
  EXPECT_TRUE(appliance->attach_disk(disk.get(), false));
  EXPECT_EQ(count_of(calls(), "AttachVirtualHardDisk"), 0u);
  EXPECT_TRUE(clock.pauses.empty());

  // A failed dismount is not tried again.
  std::ofstream(ns_dir(true) + "/methods.cfg") << "DetachVirtualHardDisk fail 9\n";
  EXPECT_FALSE(appliance->detach_disk(disk.get()));
  EXPECT_EQ(count_of(calls(), "DetachVirtualHardDisk"), 1u) << calls();
  EXPECT_EQ(appliance->get_last_error(), u"Error code is 9");
  std::ofstream(ns_dir(true) + "/methods.cfg") << "";
  ASSERT_TRUE(appliance->detach_disk(disk.get()));
  EXPECT_TRUE(unallocated_disks().empty());
  appliance->disk_images(images);
  EXPECT_TRUE(images.empty());
}

}  // namespace
