// The Hyper-V host as the full-system controller learns it: its facts from
// the host root's stand-ins (drive table, volume facts, services, CIM
// repository, registry, program files), the storage folder it hands out, and
// the deletions that stay beneath that folder whatever path a peer names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>


#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "env_scope.h"
#include "host_root_fixture.h"
#include "hyperv_platform/hyperv_platform_impl.h"
#include "pausing_clock.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "remove_tree.h"
#include "system_wrappers/utf8.h"
#include "utl/config.h"
#include "virtual_platform/virtual_platform_factory.h"

namespace uv = virtualization::unified_virtual;

namespace {

constexpr uint64_t gib = 1073741824;

// Lays out a host with drives C and D, each tied to one volume, and offers helpers that write
// services, management instances, registry keys and programs under _root. The configuration is
// made of files, so a test changes the host by rewriting one of them. Tests build their platform
// after arranging the host, unless they mean to see a change through an existing object.
class hyperv_host_info_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // Each drive with its volume, as the host lists its volumes.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n"
                                             "Volume{03000000-0000-0000-0000-000000000001} = drives/C\n"
                                             "Volume{04000000-0000-0000-0000-000000000002} = drives/D\n";
    // The same free size is given under the drive letter and under the volume name, so a lookup by
    // either finds 1048576 bytes on D:. The rows and the volume checks below count on that number.
    std::ofstream(_root + "/volume_facts.cfg") << "D: free=1048576\nVolume{04000000-0000-0000-0000-000000000002} free=1048576\n";
    // A volume the host can open has its raw image.
    plat::make_dirs(_root + "/rawvol");
    for (const char* v : {"volume{03000000-0000-0000-0000-000000000001}", "volume{04000000-0000-0000-0000-000000000002}"})
      std::ofstream(_root + "/rawvol/" + v + ".img") << std::string(4096, '\0');
    mounted("03000000-0000-0000-0000-000000000001", true);
    mounted("04000000-0000-0000-0000-000000000002", true);
    plat::make_dirs(_root + "/drives/C/ProgramData");
    plat::make_dirs(_root + "/drives/C/Users/Public");
    plat::make_dirs(_root + "/drives/D/R");
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
  }
  // Each call overwrites the volume's state file, so a test can dismount a volume that SetUp
  // mounted.
  void mounted(const std::string& guid, bool yes) const {
    plat::make_dirs(_root + "/storage/vol");
    std::ofstream(_root + "/storage/vol/{" + guid + "}.state") << "mounted = " << (yes ? "yes" : "no") << "\n";
  }
  // The v2 namespace is a subfolder of the v1 one. Instances written for one generation are
  // therefore in a different file from the other's, and a test must pick the side its platform
  // connects to.
  std::string ns_dir(bool v2) const { return _root + "/cim/root/virtualization" + (v2 ? "/v2" : ""); }
  // Replaces the whole instances file. A test that needs switches and a default root together has
  // to pass them in one body, or the later call erases the earlier.
  void instances(bool v2, const std::string& body) const {
    plat::make_dirs(ns_dir(v2));
    std::ofstream(ns_dir(v2) + "/instances.xml") << "<CIM>" << body << "</CIM>";
  }
  // The value is inserted without escaping, so it must not contain characters special to XML such
  // as "<" or "&".
  static std::string text(const char* name, const std::string& value) {
    return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + value + "</VALUE></PROPERTY>";
  }
  static std::string default_root(const std::string& root) {
    return "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemManagementServiceSettingData\">" +
           text("DefaultExternalDataRoot", root) + "</INSTANCE>";
  }
  // The fatal assertions leave only this helper, not the calling test, and they require it to
  // return void. With running false the service exists but is not started, which is a different
  // case from a service never created.
  static void service(const char* name, bool running) {
    ASSERT_TRUE(plat::scm::create_service({name, name, "\"/bin/true\""}));
    if (running) ASSERT_TRUE(plat::scm::start_service(name, {}));
  }
  // Creates the key and closes the handle at once; only the key's presence is left behind.
  static void key(const char16_t* path) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    plat::reg_close_key(k);
  }
  // Copies a program file from the test data to a path on drive C, making its folder first. A data
  // file that is missing reads as empty, and the assertion then names it instead of letting a
  // version check fail later for no visible reason.
  void program(const char* fixture, const std::string& rel) {
    std::ifstream in(std::string(HA_PE_FIXTURES) + "/" + fixture, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << fixture;
    plat::make_dirs(host(rel.substr(0, rel.rfind('/'))));
    put(rel, bytes);
  }
  // The namespace has to match the generation of os, just as instances has to be told the same
  // side. Each call gives a new object with no folders handed out and no settings, which the
  // deletion test uses.
  std::unique_ptr<uv::hyperv_platform_impl_c> platform(int32_t os) const {
    return std::make_unique<uv::hyperv_platform_impl_c>(
        os, win32::wmi::connect_local(uv::is_v2_os(os) ? hyperv::v2_namespace : hyperv::v1_namespace));
  }
  // The controller's settings naming a storage folder.
  static p2v_platform_info_s settings(const char16_t* storage) {
    p2v_platform_info_s info;
    info.platform_type = 0;
    info.storage = storage;
    return info;
  }
};

TEST_F(hyperv_host_info_test, ServicesFreeSpaceAndTheLargestDisk) {
  // Each row is one host. The first four use os 7, where vhdsvc, nvspwmi and vmms must all run;
  // with os 11 only vmms counts, so two stopped services there are no error. The second row writes
  // two names in capitals and still expects them found. The fourth creates only vmms and expects
  // the two absent names in checking order.
  struct {
    int32_t os;
    const char* running;  // the services listed, running unless in stopped
    const char* stopped;
    // The rows show that the setting can only raise the limit: with os 7, "100" leaves the usual
    // 2040 and "4096" replaces it.
    const char* max_vhd;  // "HyperVMaxVHDDiskSize", null: not set
    const char16_t* storage;
    bool good;
    std::vector<std::string> errors;
    uint64_t max_gib;
    // -1 means the value is not compared. For Q: and for an empty storage text the preset 77 must
    // still be there, which shows that the field was not written.
    int64_t free;  // the controller's 77 when no volume has the storage's letter
  } rows[] = {
      {7, "vhdsvc vmms", "nvspwmi", nullptr, u"d:\\R\\", false, {"nvspwmi"}, 2040, 1048576},
      {7, "VHDSVC NVSPWMI vmms", "", "100", u"D:\\R\\", true, {}, 2040, 1048576},
      {7, "vhdsvc nvspwmi vmms", "", "4096", u"C:\\", true, {}, 4096, -1},
      {7, "vmms", "", nullptr, u"Q:\\x", false, {"vhdsvc", "nvspwmi"}, 2040, 77},
      {11, "vmms", "vhdsvc nvspwmi", nullptr, u"D:\\", true, {}, 65536, 1048576},
      {8, "", "vmms", "70000", u"", false, {"vmms"}, 70000, 77},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(n++);
    // Removes the service files of the row before, as otherwise a service created there would
    // still be found in this one.
    ASSERT_TRUE(ha_test::remove_files(_root + "/services", ".svc"));
    for (const char* list : {r.running, r.stopped}) {
      std::string names = list;
      // Splits the list at spaces. For "vhdsvc vmms" the first name is characters 0 to 5, the next
      // starts at 7, and b ends at 12, past the length of 11. An empty list skips the loop.
      for (size_t b = 0; b < names.size();) {
        size_t e = names.find(' ', b);
        if (e == std::string::npos) e = names.size();
        service(names.substr(b, e - b).c_str(), list == r.running);
        b = e + 1;
      }
    }
    cfg_file_c cfg;
    if (r.max_vhd) cfg.add_value("HyperVMaxVHDDiskSize", r.max_vhd);
    p2v::host_ha_info_s info;
    // Both fields are preset to see what the call does with old content: 77 must survive where no
    // volume matches, and "stale" must be gone from the list in every row.
    info.free_storage_size = 77;
    info.error_services = {"stale"};
    // The call succeeds even where services are missing. Their state is reported in
    // is_service_good and error_services, not through the return value.
    ASSERT_TRUE(platform(r.os)->host_ha_info(info, settings(r.storage)));
    EXPECT_EQ(info.is_service_good, r.good);
    EXPECT_EQ(info.error_services, r.errors);
    // The field is in bytes: a row's 2040 stands for 2040 * 1073741824 = 2190433320960.
    EXPECT_EQ(uint64_t(info.max_file_size), r.max_gib * gib);
    if (r.free >= 0) EXPECT_EQ(info.free_storage_size, r.free);
    EXPECT_EQ(info.platform, virtualization::platform_hyperv);
    EXPECT_EQ(info.is_uefi_supported, uv::is_v2_os(r.os));
  }
}

TEST_F(hyperv_host_info_test, HostFactsFromTheirSources) {
  // The two counts differ so that the check for 6 below proves that logical processors are
  // counted.
  std::ofstream(_root + "/host_facts.cfg") << "processors = 1\nprocessor_logical = 6\n";
  // Two switches and the default root go into one call, since instances overwrites its file.
  instances(true, "<INSTANCE CLASSNAME=\"Msvm_VirtualEthernetSwitch\">" + text("Name", "9A1B-SW1") +
                      text("ElementName", "External") + "</INSTANCE><INSTANCE CLASSNAME=\"Msvm_VirtualEthernetSwitch\">" +
                      text("Name", "9A1B-SW2") + text("ElementName", "Internal") + "</INSTANCE>" +
                      default_root("D:\\VMs"));
  plat::make_dirs(_root + "/drives/D/VMs");
  // One program file is placed under both names, which is why os_version and smss_version are
  // expected to be equal.
  program("vmms.exe", "Windows/system32/ntdll.dll");
  program("vmms.exe", "Windows/system32/smss.exe");
  program("hal_macpi.dll", "Windows/system32/hal.dll");
  key(u"Software\\Wow6432Node");
  env_scope_c data("ProgramData", "C:\\ProgramData");
  auto p = platform(11);
  p2v::host_ha_info_s info;
  ASSERT_TRUE(p->host_ha_info(info, settings(u"D:\\R\\")));
  EXPECT_EQ(info.cpu_number, 6);
  EXPECT_GT(info.memory_size, 0);
  ASSERT_EQ(info.adapters.size(), 2u);
  EXPECT_EQ(info.adapters[0].adapter_id, u"9A1B-SW1");
  EXPECT_EQ(info.adapters[0].adapter_name, u"External");
  EXPECT_EQ(info.adapters[1].adapter_name, u"Internal");
  EXPECT_EQ(info.vm_default_folder, "C:\\ProgramData\\Microsoft\\Windows\\Hyper-V\\");
  // The root was given as "D:\VMs"; the expected text has the trailing "\" added.
  EXPECT_EQ(info.virtualmachine_setting, "D:\\VMs\\");
  EXPECT_EQ(info.os_version, "6.3.9600.16384");
  EXPECT_EQ(info.smss_version, "6.3.9600.16384");
  EXPECT_TRUE(info.is_64bit_os);
  EXPECT_EQ(info.hal, 5);
  EXPECT_FALSE(info.hal_desc.empty());
  ASSERT_EQ(info.volumes.size(), 2u);
  EXPECT_EQ(info.volumes[0].drive_letter, u"C:\\");
  EXPECT_EQ(info.volumes[1].drive_letter, u"D:\\");
  // The free size is not a field of its own here, so it is recovered as total minus used and
  // compared with the 1048576 written by SetUp.
  EXPECT_EQ(info.volumes[1].total_size - info.volumes[1].used_size, 1048576u);
  EXPECT_TRUE(info.volumes[1].is_fs_supported);
  // No disk image was written for this test, in contrast to the next one, which creates two.
  EXPECT_TRUE(info.disks.empty());
  EXPECT_EQ(info.platform_version, "");  // no Hyper-V role on this host
}

TEST_F(hyperv_host_info_test, ADiskThatCannotBeOpenedEndsTheAnswer) {
  for (int n : {0, 1}) {
    const int fd = ::open((_root + "/storage/disk" + std::to_string(n) + ".img").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The file is extended without writing data, so each disk reports 8 << 20 = 8388608 bytes at
    // almost no cost in space.
    ASSERT_EQ(::ftruncate(fd, off_t(8 << 20)), 0);
    ::close(fd);
  }
  auto p = platform(11);
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "disk 1 cannot be opened" : "both disks open");
    // The file is rewritten in both rounds, empty in the first. The same platform object is asked
    // twice, so the second answer also shows that the disks are opened again on each call.
    std::ofstream(_root + "/storage/faults.cfg") << (fault ? "disk1.open = 5\n" : "");
    p2v::host_ha_info_s info;
    // Preset values that the call would not produce by itself, to tell a field left alone from one
    // written. The maximum of 7, for example, is no valid result on this host.
    info.error_services = {"stale"};
    info.is_service_good = true;
    info.max_file_size = 7;
    EXPECT_EQ(p->host_ha_info(info, settings(u"D:\\R\\")), !fault);
    // The disk read before the failure stays in the list, so a false return comes with a partly
    // filled info.
    ASSERT_EQ(info.disks.size(), fault ? 1u : 2u);
    EXPECT_EQ(info.disks[0].index, 0u);
    EXPECT_EQ(info.disks[0].size, uint64_t(8 << 20));
    // The services' state and the largest disk are left as they were (the list emptied first).
    EXPECT_EQ(info.error_services, fault ? std::vector<std::string>{} : std::vector<std::string>{"vmms"});
    // Reads the reverse of what one might expect: true under the fault is only the preset value,
    // while the complete answer sets false because vmms is missing.
    EXPECT_EQ(info.is_service_good, fault);
    EXPECT_EQ(uint64_t(info.max_file_size), fault ? 7u : 65536 * gib);
  }
}

TEST_F(hyperv_host_info_test, PlatformVersionIsTheManagementServicesProgram) {
  auto p = platform(11);
  // Before the program, the registry key and the service instance exist, the version is empty text
  // and not an error.
  EXPECT_EQ(p->get_version(), "");
  program("vmms.exe", "Windows/System32/vmms.exe");
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization",
                                 plat::KEY_ALL_ACCESS, &k, nullptr),
            0u);
  plat::reg_close_key(k);
  plat::make_dirs(_root + "/cim/root/cimv2");
  std::ofstream(_root + "/cim/root/cimv2/instances.xml")
      << "<CIM><INSTANCE CLASSNAME=\"Win32_Service\">" << text("Name", "vmms") << "</INSTANCE></CIM>";
  // The same object that gave an empty version now gives the file's version, so an empty answer is
  // not remembered.
  EXPECT_EQ(p->get_version(), "6.3.9600.16384");
}

TEST_F(hyperv_host_info_test, TheStorageFolderLeavesHypervsStore) {
  // The first two rows name the store, once as a subfolder and once in other case, and both move
  // to the public folder. The third only has its separators and ending put in order. Rows four and
  // five leave the request empty, so the host's default root decides, moved or not. The last three
  // get no entry: ProgramData missing, PUBLIC missing when the move needs it, and a drive without
  // a volume.
  struct {
    const char* program_data;  // "": not set
    const char* public_folder;
    const char* default_root;
    const char16_t* requested;
    const char16_t* folder;  // null: no entry
  } rows[] = {
      {"C:\\ProgramData", "C:\\Users\\Public", "", u"C:\\ProgramData\\Microsoft\\Windows\\Hyper-V\\Virtual Machines",
       u"C:\\Users\\Public\\Keldrane TDX\\"},
      {"C:\\ProgramData", "C:\\Users\\Public", "", u"c:\\PROGRAMDATA\\microsoft\\windows\\hyper-v\\",
       u"C:\\Users\\Public\\Keldrane TDX\\"},
      {"C:\\ProgramData", "C:\\Users\\Public", "", u"D:/R", u"D:\\R\\"},
      {"C:\\ProgramData", "C:\\Users\\Public", "C:\\ProgramData\\Microsoft\\Windows\\Hyper-V", u"",
       u"C:\\Users\\Public\\Keldrane TDX\\"},
      {"C:\\ProgramData", "C:\\Users\\Public", "D:\\R", u"", u"D:\\R\\"},
      {"", "C:\\Users\\Public", "", u"D:\\R", nullptr},
      {"C:\\ProgramData", "", "", u"C:\\ProgramData\\Microsoft\\Windows\\Hyper-V\\", nullptr},
      {"C:\\ProgramData", "C:\\Users\\Public", "", u"Q:\\x", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(wstring_to_utf8(r.requested));
    // The variables hold for one row only, as the scopes end with the loop body.
    env_scope_c data("ProgramData", r.program_data);
    env_scope_c pub("PUBLIC", r.public_folder);
    // Written for each row, with an empty body when there is no default root, so that the previous
    // row's root does not carry over.
    instances(true, *r.default_root ? default_root(r.default_root) : "");
    auto p = platform(11);
    virtualization::object_property_tree tree;
    // An old Path is put in first; the checks below expect it replaced and the entry to have
    // exactly Name and Path.
    tree[u"[Prefer Saved Directory]"][u"Path"] = virtualization::property_value(u"old");
    const bool listed = p->get_obj_list(3, r.requested, tree);
    ASSERT_EQ(listed, r.folder != nullptr);
    if (!listed) continue;
    // The size is checked before the entry is read, because operator[] would insert a missing key
    // and hide its absence.
    ASSERT_EQ(tree.size(), 1u);
    const auto& entry = tree[u"[Prefer Saved Directory]"];
    EXPECT_EQ(entry.size(), 2u);
    EXPECT_EQ(entry.at(u"Name").wide, u"[Prefer Saved Directory]");
    EXPECT_EQ(entry.at(u"Path").wide, r.folder);
    std::vector<virtualization::virtual_object_impl_c*> out;
    // The second form of get_obj_list must agree with the first: one object, whose location is the
    // same folder.
    ASSERT_EQ(p->get_obj_list(3, r.requested, out, u""), 1);
    EXPECT_EQ(static_cast<virtualization::p2v_object_impl_c*>(out[0])->get_location(), r.folder);
    // The list holds plain pointers owned by the caller.
    delete out[0];
  }
  // A dismounted volume has no storage to offer.
  mounted("04000000-0000-0000-0000-000000000002", false);
  virtualization::object_property_tree none;
  EXPECT_FALSE(platform(11)->get_obj_list(3, u"D:\\R", none));
  // Datacenters and resource pools are other platforms'.
  auto p = platform(11);
  // Each other kind must fail in both forms, with no entry added to the tree and -1 instead of a
  // count of 0.
  for (int32_t kind : {0, 1, 2, 4}) {
    virtualization::object_property_tree tree;
    EXPECT_FALSE(p->get_obj_list(kind, u"D:\\R", tree));
    EXPECT_TRUE(tree.empty());
    std::vector<virtualization::virtual_object_impl_c*> out;
    EXPECT_EQ(p->get_obj_list(kind, u"D:\\R", out, u""), -1);
  }
}

TEST_F(hyperv_host_info_test, DeletionsStayBeneathTheStorageHandedOut) {
  env_scope_c data("ProgramData", "C:\\ProgramData");
  env_scope_c pub("PUBLIC", "C:\\Users\\Public");
  const std::string d = _root + "/drives/D/";
  plat::make_dirs(d + "R/v");
  plat::make_dirs(d + "R/tree/sub");
  plat::make_dirs(d + "keep");
  plat::make_dirs(_root + "/drives/C/Users/Public/Keldrane TDX");
  for (const char* f : {"R/v/d.vhdx", "R/v/e.vhdx", "outside.vhdx", "keep/k", "R/tree/a", "R/tree/sub/b"})
    std::ofstream(d + f) << "x";
  put("Users/Public/Keldrane TDX/p.vhdx", "x");
  // Three links that lead out of R: one to the whole drive, used as a folder in a path; one to a
  // file, named as the last part; and one deep inside a tree that is removed whole.
  ASSERT_EQ(::symlink(d.c_str(), (d + "R/link").c_str()), 0);
  ASSERT_EQ(::symlink((d + "outside.vhdx").c_str(), (d + "R/lnk.vhdx").c_str()), 0);
  ASSERT_EQ(::symlink((d + "keep").c_str(), (d + "R/tree/sub/out").c_str()), 0);

  // Nothing handed out yet: nothing to delete.
  EXPECT_FALSE(platform(11)->delete_datastore_file(u"D:\\R\\v\\d.vhdx", u""));
  // This platform has neither settings nor a folder handed out, so it has no root to accept the
  // path, although the file exists.
  EXPECT_TRUE(exists(d + "R/v/d.vhdx"));

  auto p = platform(11);
  // The two sources of permitted roots are set up separately: D:\R comes from the settings alone,
  // and the public folder from the list request below, whose store path is moved there.
  p->set_platform_info(settings(u"D:\\R\\"));
  virtualization::object_property_tree tree;
  ASSERT_TRUE(p->get_obj_list(3, u"C:\\ProgramData\\Microsoft\\Windows\\Hyper-V\\", tree));
  // The order of the rows matters. The third repeats the first and fails because destroy_disk does
  // not accept a missing file, whereas the datastore row for "none" succeeds. The folder v is
  // refused as a disk and removed as a datastore path at the end, after the rows that need it. The
  // row with an explicit length carries a null character inside the path, which a plain literal
  // would cut off.
  struct {
    bool datastore;  // delete_datastore_file, else destroy_disk
    std::u16string path;
    bool ok;
    const char* gone;  // below the host root, null: nothing
  } rows[] = {
      {false, u"D:\\R\\v\\d.vhdx", true, "drives/D/R/v/d.vhdx"},
      {false, u"d:/R/v/e.vhdx", true, "drives/D/R/v/e.vhdx"},
      {false, u"D:\\R\\v\\d.vhdx", false, nullptr},
      {false, u"C:\\Users\\Public\\Keldrane TDX\\p.vhdx", true, "drives/C/Users/Public/Keldrane TDX/p.vhdx"},
      {false, u"D:\\R\\..\\outside.vhdx", false, nullptr},
      {false, u"D:\\outside.vhdx", false, nullptr},
      {false, u"D:\\R\\link\\outside.vhdx", false, nullptr},
      {false, u"D:\\R\\link\\keep\\k", false, nullptr},
      {false, u"D:\\R\\lnk.vhdx", true, "drives/D/R/lnk.vhdx"},
      {false, u"\\\\srv\\s\\x.vhdx", false, nullptr},
      {false, u"D:\\R", false, nullptr},
      {false, u"D:\\R\\", false, nullptr},
      {false, u"D:\\R\\v", false, nullptr},
      {true, u"D:\\R\\.\\v", false, nullptr},
      {true, u"D:\\R\\\\v", false, nullptr},
      {true, std::u16string(u"D:\\R\\v\0x", 9), false, nullptr},
      {true, u"D:\\R\\none", true, nullptr},
      {true, u"D:\\R\\tree", true, "drives/D/R/tree"},
      {true, u"D:\\R\\v", true, "drives/D/R/v"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(wstring_to_utf8(r.path));
    // The disk object is only a carrier of the path, which destroy_disk reads back through get_id.
    uv::hyperv_disk_object_impl_c disk(r.path);
    EXPECT_EQ(r.datastore ? p->delete_datastore_file(r.path, u"") : p->destroy_disk(&disk, {}), r.ok);
    // Checked only where something should vanish. For lnk.vhdx the link must go, while the file it
    // points to is covered by the checks that follow.
    if (r.gone) EXPECT_FALSE(exists(_root + "/" + r.gone));
    // What lies outside, and what the links point at, stays.
    EXPECT_TRUE(exists(d + "outside.vhdx"));
    EXPECT_TRUE(exists(d + "keep/k"));
  }
  // Everything may be removed from inside the storage folder, but the folder itself stays.
  EXPECT_TRUE(exists(d + "R"));
}

// The full-system controller's road on a Windows Server 2008 R2 host, through
// the maker table's type 0 and the unified handles alone.
TEST_F(hyperv_host_info_test, TheControllersRoadThroughTypeZero) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  env_scope_c data("ProgramData", "C:\\ProgramData");
  // With version 6.1 the machine is managed through the v1 namespace, which is why instances and
  // file below use the v1 side and the disks end in .vhd.
  std::ofstream(_root + "/host_facts.cfg") << "version = 6.1\n";
  // The defaults new devices are made from.
  auto rasd = [](const char* id, const char* sub, const std::string& more = "") {
    return std::string("<INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\">") + text("InstanceID", id) +
           text("ResourceSubType", sub) + more + "</INSTANCE>";
  };
  auto type = [](int t) {
    return "<PROPERTY NAME=\"ResourceType\" TYPE=\"uint16\"><VALUE>" + std::to_string(t) + "</VALUE></PROPERTY>";
  };
  // These must exist before the machine gets its disks, since new controllers, drives and disks
  // are copied from the default instances.
  instances(false, rasd("Microsoft:Definition\\SCSI\\Default", "Microsoft Synthetic SCSI Controller", type(6)) +
                       rasd("Microsoft:Definition\\DD\\Default", "Microsoft Synthetic Disk Drive", type(22)) +
                       rasd("Microsoft:Definition\\HD\\Default", "Microsoft Virtual Hard Disk", type(21)));
  // Reads the file afresh on each call, so it shows the state after the latest operation. A file
  // that does not exist reads as empty text.
  auto file = [&](const std::string& name) {
    std::ifstream in(ns_dir(false) + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };

  // makers is declared before the environment that points to it, and so outlives it. The
  // environment must be installed before CreateVirtualPlatform is called, as the maker is looked
  // up there.
  virtual_platform_makers_c makers;
  add_hyperv_platform(makers);
  virtual_platform_env_s env;
  env.makers = &makers;
  virtual_platform_env_scope_c installed(env);
  uv::uni_virtual_platform_c platform(CreateVirtualPlatform(virtualization::platform_hyperv, {}));
  ASSERT_TRUE(platform.is_valid());
  ASSERT_EQ(platform.get_platform_type(), virtualization::platform_hyperv);
  std::vector<virtualization::virtual_object_impl_c*> listed;
  ASSERT_EQ(platform.get()->get_obj_list(3, u"D:\\R", listed, u""), 1);
  const std::u16string storage = static_cast<virtualization::p2v_object_impl_c*>(listed[0])->get_location();
  delete listed[0];
  EXPECT_EQ(storage, u"D:\\R\\");

  virtualization::vm_create_params_s machine;
  machine.name = u"rep";
  machine.storage = storage;
  machine.folder = u"rep";
  uv::uni_virtual_machine_c vm = platform.create_vm(machine);
  ASSERT_TRUE(vm.is_valid());
  std::string world = file("instances.xml");
  EXPECT_NE(world.find("<VALUE>rep</VALUE>"), std::string::npos);
  // The two IDE controllers Hyper-V gives every generation-1 machine.
  const std::string guid = wstring_to_utf8(vm.get_id().substr(0, vm.get_id().find(u'@')));
  // The controllers can be added only now, because their InstanceID contains the new machine's own
  // name. They must be in place before attach_disk, which puts the first disk on IDE 0 and the
  // second beside it. Inserting before the last closing tag keeps the file well formed.
  for (const char* n : {"0", "1"})
    world.insert(world.rfind("</CIM>"),
                 rasd(("Microsoft:" + guid + "\\IDE" + n).c_str(), "Microsoft Emulated IDE Controller",
                      text("Address", n) + type(5)));
  // Writes back the text read after create_vm, so the machine made there is preserved. Calling
  // instances here would have dropped it.
  std::ofstream(ns_dir(false) + "/instances.xml") << world;

  std::vector<uv::uni_virtual_platform_c::object_c> disks;
  // Both disks share the machine's folder under the storage that the platform handed out, which
  // later allows destroy_disk to remove one of them.
  for (const char16_t* name : {u"d0", u"d1"}) {
    virtualization::vdisk_create_params_s d;
    d.storage = storage;
    d.vm_folder = u"rep";
    d.disk_name = name;
    d.thin = true;
    d.size_mb = 8;
    d.bytes_per_sector = 512;
    disks.push_back(platform.create_disk(d));
    ASSERT_TRUE(disks.back().get());
  }
  EXPECT_TRUE(exists(_root + "/drives/D/R/rep/d0.vhd"));
  EXPECT_TRUE(exists(_root + "/drives/D/R/rep/d1.vhd"));
  // d0 as boot disk takes IDE 0/0 and d1 takes 0/1, so no SCSI controller is needed on this road.
  ASSERT_TRUE(vm.attach_disk(disks[0], true));
  ASSERT_TRUE(vm.attach_disk(disks[1], false));
  std::vector<std::u16string> images;
  vm.disk_images(images);
  // The list comes back sorted by file name, so the comparison does not depend on the order of
  // attachment.
  EXPECT_EQ(images, (std::vector<std::u16string>{u"D:\\R\\rep\\d0.vhd", u"D:\\R\\rep\\d1.vhd"}));

  virtualization::snapshot_settings_s snap;
  snap.name = u"before";
  uv::uni_vm_snapshot_c snapshot = vm.create_snapshot(snap);
  ASSERT_TRUE(snapshot.is_valid());
  EXPECT_EQ(snapshot.get_name(), u"before");
  EXPECT_TRUE(vm.revert_to_snapshot(snapshot, false));
  // The return value alone would not show that the host was asked; the log of calls does.
  EXPECT_NE(file("calls.log").find("ApplyVirtualSystemSnapshot"), std::string::npos);
  ASSERT_TRUE(vm.power_on());
  EXPECT_TRUE(vm.is_running());
  // The first argument asks for a hard stop, so no orderly shutdown is tried and nothing is waited
  // for.
  ASSERT_TRUE(vm.power_off(true, false));
  EXPECT_TRUE(vm.is_stopped());

  // The disk is detached before its file is destroyed, and the list read in between must show only
  // d0.
  ASSERT_TRUE(vm.detach_disk(disks[1]));
  vm.disk_images(images);
  EXPECT_EQ(images, std::vector<std::u16string>{u"D:\\R\\rep\\d0.vhd"});
  EXPECT_TRUE(platform.destroy_disk(disks[1], {}));
  EXPECT_FALSE(exists(_root + "/drives/D/R/rep/d1.vhd"));
  // The id is taken while the machine still exists, because it is needed after destroy to ask
  // whether the host has forgotten it.
  const std::u16string id = vm.get_id();
  ASSERT_TRUE(vm.destroy());
  EXPECT_FALSE(platform.is_vm_registered(id));
  EXPECT_EQ(file("instances.xml").find("<VALUE>rep</VALUE>"), std::string::npos);
}

}  // namespace

namespace {

// Counts every place where the text starts, overlapping ones included: "aa" occurs twice in "aaa".
// For the long names searched here this equals the plain count.
size_t count_in(const std::string& log, const std::string& what) {
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// A second-generation machine on a Windows Server 2012 R2 host: its disks on
// SCSI, the controller added once, the boot disk's drive first in the boot
// order, from the host's primordial pools alone.
TEST_F(hyperv_host_info_test, GenerationTwoDisksGoToScsiWithTheBootDiskFirst) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  // Empties the repository, so that nothing but the host's own pools is there to make new devices
  // from.
  instances(true, "");
  auto p = platform(11);
  virtualization::vm_create_params_s machine;
  machine.name = u"rep";
  machine.storage = u"D:\\R\\";
  machine.folder = u"rep";
  // Asking for UEFI is what makes this a second-generation machine.
  machine.uefi = 1;
  std::unique_ptr<virtualization::virtual_machine_impl_c> vm(p->create_vm(machine));
  ASSERT_NE(vm, nullptr);
  std::vector<std::unique_ptr<virtualization::virtual_object_impl_c>> disks;
  // The data disk is made and attached first on purpose. If the boot disk came first, it would
  // head the boot order without any adjustment, and the test would prove nothing.
  for (const char16_t* name : {u"data", u"boot"}) {
    virtualization::vdisk_create_params_s d;
    d.storage = u"D:\\R\\";
    d.vm_folder = u"rep";
    d.disk_name = name;
    d.thin = true;
    d.size_mb = 8;
    d.bytes_per_sector = 512;
    disks.emplace_back(p->create_disk(d));
    ASSERT_NE(disks.back(), nullptr);
  }
  auto file = [&](const std::string& name) {
    std::ifstream in(ns_dir(true) + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Drops the calls logged while the machine and the disks were made, so the counts below cover
  // the two attachments only.
  std::remove((ns_dir(true) + "/calls.log").c_str());
  ASSERT_TRUE(vm->attach_disk(disks[0].get(), false)) << file("calls.log");
  ASSERT_TRUE(vm->attach_disk(disks[1].get(), true)) << file("calls.log");
  const std::string log = file("calls.log");
  // The first attachment finds no free location and adds the controller; the second finds a place
  // on it. A count of 2 would mean that the search for a free location had failed.
  EXPECT_EQ(count_in(log, "Keldrane TDX SCSI Controller"), 1u) << log;
  EXPECT_EQ(count_in(log, "Microsoft:Hyper-V:Synthetic Disk Drive"), 2u) << log;
  std::vector<std::u16string> images;
  vm->disk_images(images);
  EXPECT_EQ(images, (std::vector<std::u16string>{u"D:\\R\\rep\\boot.vhdx", u"D:\\R\\rep\\data.vhdx"}));
  // The boot order is changed once, the boot disk's source (made second) put first.
  EXPECT_EQ(count_in(log, ".ModifySystemSettings "), 1u) << log;
  const std::string world = file("instances.xml");
  std::vector<std::string> sources;  // in the order they were made
  const std::string made = "CLASSNAME=\"Msvm_BootSourceSettingData\"";
  // Collects the id of each boot source in file order. The search goes to "\Boot\", skips its six
  // characters and any doubled backslash after it, and then takes hexadecimal digits and dashes
  // until another character ends the id.
  for (size_t at = world.find(made); at != std::string::npos; at = world.find(made, at + 1)) {
    const size_t b = world.find_first_not_of('\\', world.find("\\Boot\\", at) + 6);
    sources.push_back(world.substr(b, world.find_first_not_of("0123456789abcdefABCDEF-", b) - b));
  }
  // One source for each attached disk. The checks below index both, so a different count has to
  // stop the test here.
  ASSERT_EQ(sources.size(), 2u) << world;
  const size_t order = world.find("NAME=\"BootSourceOrder\"");
  ASSERT_NE(order, std::string::npos) << world;
  const size_t end = world.find("</PROPERTY.ARRAY>", order);
  // Both searches start at the order property, as the ids also occur earlier or later in the file.
  // The boot disk's source, made second, must come before the data disk's.
  EXPECT_LT(world.find(sources[1], order), world.find(sources[0], order)) << world;
  // The later of the two ids still lies before the end of the array, so together with the line
  // above both are inside it. An id not found gives npos, which is not below end, and fails.
  EXPECT_LT(world.find(sources[0], order), end) << world;
}

}  // namespace
