// Whole machines: the first generation's registration from the definition
// file (links under ProgramData, the icacls grant, the wait for the
// listing), the unregistration, destroy, rename, the boot order; and the
// switches and ports of both generations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv.h"
#include "pausing_clock.h"
#include "platform/volumes.h"
#include "system_wrappers/random_mac.h"

using namespace hv_test;
using win32::wmi::obj_handle;

namespace {

constexpr const char* sys_vm = "5B6C7D8E-1A2B-4C3D-8E4F-A0B1C2D3E4F5";

class hyperv_systems_test : public hyperv_fixture {
 protected:
  void SetUp() override {
    hyperv_fixture::SetUp();
    ASSERT_TRUE(plat::map_engine_path("C:\\Windows\\system32\\icacls.exe", &_icacls));
    plat::make_dirs(_icacls.substr(0, _icacls.rfind('/')));
    {
      std::ifstream tool(AUTOMOUNT_TOOL_DOUBLE_PATH, std::ios::binary);
      std::ofstream(_icacls, std::ios::binary | std::ios::trunc) << tool.rdbuf();
    }
    ASSERT_EQ(::chmod(_icacls.c_str(), 0755), 0);
    _store = host("ProgramData/Microsoft/Windows/Hyper-V/");
    plat::make_dirs(_store + "Virtual Machines");
    plat::make_dirs(_store + "Virtual Machines Cache");
    plat::make_dirs(_store + "Snapshots");
    plat::make_dirs(host("VMs/Web/Virtual Machines"));
    std::ofstream(host("VMs/Web/Virtual Machines/") + sys_vm + ".xml") << "<configuration/>";
  }
  std::vector<std::string> icacls_runs() const {
    std::vector<std::string> lines;
    std::ifstream log(_icacls + ".log");
    for (std::string l; std::getline(log, l);) lines.push_back(l);
    return lines;
  }
  void icacls_exit(int code) { std::ofstream(_icacls + ".exit", std::ios::trunc) << code; }
  std::string link() const { return _store + "Virtual Machines/" + sys_vm + ".xml"; }
  std::string temp() const { return _store + "Virtual Machines/" + sys_vm + ".tmp"; }
  std::string cache() const { return _store + "Virtual Machines Cache/" + sys_vm + ".xml"; }
  static std::string config() { return std::string("C:\\VMs\\Web\\Virtual Machines\\") + sys_vm + ".xml"; }
  static std::string read_link(const std::string& p) {
    char b[4096];
    const ssize_t n = ::readlink(p.c_str(), b, sizeof b);
    return n > 0 ? std::string(b, size_t(n)) : "";
  }
  static std::string state(const std::string& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return "none";
    return S_ISLNK(st.st_mode) ? "link" : S_ISDIR(st.st_mode) ? "dir" : "file";
  }
  std::string _icacls, _store;
};

}  // namespace

TEST_F(hyperv_systems_test, registration_from_the_definition_file) {
  enum class at_link { nothing, file, dir, tmp };
  const struct {
    const char* label;
    at_link before;
    const char* file;  // the definition file given; null: the usual one
    int icacls;        // its exit code
    int listed_after;  // pauses before the machine is listed; -1 never
    bool result;
    size_t pauses;
    size_t runs;
    const char* link_after;  // "link" to the file, "dir", "file", "none"
    const char* temp_after;
  } cases[] = {
      {"listed at once", at_link::nothing, nullptr, 0, 0, true, 0, 1, "link", "none"},
      {"listed after three tests", at_link::nothing, nullptr, 0, 3, true, 3, 1, "link", "none"},
      {"an old link is replaced", at_link::file, nullptr, 0, 0, true, 0, 1, "link", "none"},
      {"never listed", at_link::nothing, nullptr, 0, -1, false, 60, 1, "link", "none"},
      {"a directory at the link", at_link::dir, nullptr, 0, 0, false, 0, 0, "dir", "none"},
      {"a leftover .tmp", at_link::tmp, nullptr, 0, 0, false, 0, 1, "link", "file"},
      {"icacls fails ten times", at_link::nothing, nullptr, 5, 0, false, 10, 10, "link", "none"},
      {"the file is the link", at_link::file, "link", 0, 0, false, 0, 0, "file", "none"},
      {"not named by a GUID", at_link::nothing, "C:\\VMs\\Web\\Virtual Machines\\web & del.xml", 0, 0, false, 0, 0, "none",
       "none"},
      {"a path climbing out", at_link::nothing, "C:\\VMs\\..\\VMs\\Web\\Virtual Machines\\x.xml", 0, 0, false, 0, 0, "none",
       "none"},
      {"a link for the file", at_link::nothing, "C:\\VMs\\5B6C7D8E-1A2B-4C3D-8E4F-A0B1C2D3E4F5.xml", 0, 0, false, 0, 0,
       "none", "none"},
      {"no such file", at_link::nothing, "C:\\VMs\\Web\\Virtual Machines\\5B6C7D8E-1A2B-4C3D-8E4F-A0B1C2D3E4F6.xml", 0, 0,
       false, 0, 0, "none", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& p : {link(), temp(), cache(), _icacls + ".log"}) ::unlink(p.c_str());
    ::rmdir(link().c_str());
    instances(false, "");
    icacls_exit(c.icacls);
    if (c.before == at_link::file) std::ofstream(link()) << "old";
    if (c.before == at_link::dir) plat::make_dirs(link());
    if (c.before == at_link::tmp) std::ofstream(temp()) << "leftover";
    std::ofstream(cache()) << "cache";
    std::ofstream(host("VMs/Web/Virtual Machines/web & del.xml")) << "x";  // refused for its name alone
    ::symlink("/etc/passwd", host(std::string("VMs/") + sys_vm + ".xml").c_str());

    pausing_clock_c clock;
    plat::clock_scope_c installed(clock);
    auto list = [&] {
      if (c.listed_after >= 0 && clock.pauses.size() == size_t(c.listed_after)) instances(false, machine(sys_vm, "Web"));
    };
    clock.on_pause = list;
    list();
    hyperv_host h(connect(false), os_of(false));
    const std::string file = !c.file ? config()
                             : std::string(c.file) == "link"
                                 ? "C:\\ProgramData\\Microsoft\\Windows\\Hyper-V\\Virtual Machines\\" + std::string(sys_vm) + ".xml"
                                 : c.file;
    EXPECT_EQ(h.register_vm(w(file)), c.result);
    EXPECT_EQ(clock.pauses.size(), c.pauses);
    EXPECT_EQ(icacls_runs().size(), c.runs);
    if (c.runs)
      EXPECT_EQ(icacls_runs()[0], "C:\\ProgramData\\Microsoft\\Windows\\Hyper-V\\Virtual Machines\\" + std::string(sys_vm) +
                                      ".xml|/grant|NT VIRTUAL MACHINE\\" + sys_vm + ":(F)|/L|");
    EXPECT_EQ(state(link()), c.link_after);
    if (std::string(c.link_after) == "link") {
      char* real = ::realpath(host("VMs/Web/Virtual Machines/").c_str(), nullptr);
      EXPECT_EQ(read_link(link()), std::string(real) + "/" + sys_vm + ".xml");
      std::free(real);
    }
    EXPECT_EQ(state(temp()), c.temp_after);
    if (c.before == at_link::tmp) EXPECT_EQ(state(cache()), "none");  // the old link's cache went with it
    // Nothing but the machine's own entries is left in the folder.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(_store + "Virtual Machines")) entries += e.path().filename().string().rfind("NEW", 0) == 0;
    EXPECT_EQ(entries, 0u);
  }
}

TEST_F(hyperv_systems_test, unregistration_drops_only_links) {
  const std::string snap = "5F6E7D8C-0000-4111-8222-000000000001";
  const std::string snapshot_link = _store + "Snapshots/" + snap + ".xml";
  for (const bool with_snapshots : {false, true}) {
    SCOPED_TRACE(with_snapshots);
    instances(false, machine(sys_vm, "Web") +
                         instance("Msvm_VirtualSystemSettingData", {text("InstanceID", "Microsoft:" + snap),
                                                                    number("SettingType", "uint16", 5),
                                                                    text("SystemName", sys_vm)}));
    ::unlink(link().c_str());
    ::unlink(snapshot_link.c_str());
    ASSERT_EQ(::symlink(host("VMs/Web/Virtual Machines/x.xml").c_str(), link().c_str()), 0);
    ASSERT_EQ(::symlink(host("VMs/Web/Snapshots/s.xml").c_str(), snapshot_link.c_str()), 0);
    std::ofstream(cache()) << "cache";
    std::ofstream(ns_dir(false) + "/queries.log", std::ios::trunc);
    pausing_clock_c clock;
    plat::clock_scope_c installed(clock);
    clock.on_pause = [&] { instances(false, ""); };  // Hyper-V lets the machine go
    hyperv_host h(connect(false), os_of(false));
    EXPECT_TRUE(h.unregister_vm(w(sys_vm), with_snapshots));
    EXPECT_EQ(state(link()), "none");
    EXPECT_EQ(state(cache()), "none");
    EXPECT_EQ(state(snapshot_link), with_snapshots ? "none" : "link");
    std::ifstream in(ns_dir(false) + "/queries.log");
    std::stringstream q;
    q << in.rdbuf();
    EXPECT_EQ(q.str().find("SettingType = '5'") != std::string::npos, with_snapshots) << q.str();
  }
  // A regular file where the link should be stays; the machine's going decides.
  ::unlink(link().c_str());
  std::ofstream(link()) << "not ours";
  instances(false, "");
  hyperv_host h(connect(false), os_of(false));
  EXPECT_TRUE(h.unregister_vm(w(sys_vm), false));
  EXPECT_EQ(state(link()), "file");
  instances(false, machine(sys_vm, "Web"));
  pausing_clock_c clock;
  plat::clock_scope_c installed(clock);
  EXPECT_FALSE(h.unregister_vm(w(sys_vm), false));
  EXPECT_EQ(clock.pauses.size(), 60u);
}

TEST_F(hyperv_systems_test, boot_order) {
  const std::string vm_ref = rel("Msvm_ComputerSystem", "Name", sys_vm);
  const std::string setting_id = std::string("Microsoft:") + sys_vm;
  const std::string setting_ref = rel("Msvm_VirtualSystemSettingData", "InstanceID", setting_id);
  auto source = [&](const std::string& id, int type) {
    return instance("Msvm_BootSourceSettingData", {text("InstanceID", id), number("BootSourceType", "uint16", type)});
  };
  auto drive = [&](const std::string& id) {
    return instance("Msvm_ResourceAllocationSettingData", {text("InstanceID", id)});
  };
  auto same = [&](const std::string& src, const std::string& d) {
    return instance("Msvm_LogicalIdentity", {ref("SystemElement", rel("Msvm_BootSourceSettingData", "InstanceID", src)),
                                             ref("SameElement", rel("Msvm_ResourceAllocationSettingData", "InstanceID", d))});
  };
  const std::string world = machine(sys_vm, "Web") + source("file", 3) + source("net", 2) + source("D", 1) +
                            source("E", 1) + source("lost", 1) + drive("Microsoft:D") + drive("Microsoft:E") +
                            same("D", "Microsoft:D") + same("E", "Microsoft:E") +
                            instance("Msvm_SettingsDefineState", {ref("ManagedElement", vm_ref), ref("SettingData", setting_ref)});
  auto order_of = [&](std::initializer_list<const char*> ids) {
    std::string v = "<PROPERTY.ARRAY NAME=\"BootSourceOrder\" TYPE=\"string\"><VALUE.ARRAY>";
    for (const char* id : ids) v += "<VALUE>" + xml_escaped(rel("Msvm_BootSourceSettingData", "InstanceID", id)) + "</VALUE>";
    return v + "</VALUE.ARRAY></PROPERTY.ARRAY>";
  };
  const struct {
    const char* label;
    std::initializer_list<const char*> before;
    bool result;
    bool modified;
    std::vector<std::string> after;
  } cases[] = {
      {"file, net, D", {"file", "net", "D"}, true, true, {"file", "D", "net"}},
      {"D first", {"D", "file", "net"}, true, false, {"D", "file", "net"}},
      {"D second after a file", {"file", "D", "net"}, true, false, {"file", "D", "net"}},
      {"net, E, D", {"net", "E", "D"}, true, true, {"D", "net", "E"}},
      {"a drive without its setting is dropped", {"net", "lost", "D"}, true, true, {"D", "net"}},
      {"no D", {"file", "net", "E"}, false, false, {"file", "net", "E"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    instances(true, world + "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">" + text("InstanceID", setting_id) +
                        order_of(c.before) + "</INSTANCE>");
    forget_calls(true);
    hyperv_host h(connect(true), os_of(true));
    hyperv::wmi::computer_system q(h);
    q.execute();
    virtual_machine vm(q.next(), &h);
    hyperv::wmi::resource_allocation_setting dq(h);
    dq.where_equal(u"InstanceID", u"Microsoft:D");
    dq.execute();
    const obj_handle d = dq.next();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(h.adjust_boot_source(vm, d), c.result);
    EXPECT_EQ(calls(true).find("ModifySystemSettings") != std::string::npos, c.modified) << calls(true);
    std::vector<std::string> after;
    win32::wmi::VARIANT v;
    const obj_handle setting = h.load_virtual_system_setting(vm);
    ASSERT_TRUE(setting.get(u"BootSourceOrder", v));
    for (const auto& b : win32::wmi::bstr_1D_safe_array::get_values(v)) {
      const std::string e = n(b.str());
      const size_t quote = e.find('"');
      after.push_back(e.substr(quote + 1, e.size() - quote - 2));
    }
    EXPECT_EQ(after, c.after);
  }
  hyperv_host v1(connect(false), os_of(false));
  virtual_machine none(obj_handle(), &v1);
  EXPECT_FALSE(v1.adjust_boot_source(none, obj_handle()));
}

TEST_F(hyperv_systems_test, destroy_rename_and_the_settings_of_each_generation) {
  const std::string own = std::string("Microsoft:") + sys_vm;
  const std::string vm_ref = rel("Msvm_ComputerSystem", "Name", sys_vm);
  for (const bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "second generation" : "first generation");
    instances(v2, machine(sys_vm, "Web") +
                      instance("Msvm_VirtualSystemSettingData", {text("InstanceID", own + "\\snap"), text("SystemName", "other")}) +
                      instance("Msvm_VirtualSystemSettingData",
                               {text("InstanceID", own), text("SystemName", sys_vm), text("ElementName", "Web")}) +
                      instance("Msvm_SettingsDefineState",
                               {ref("ManagedElement", vm_ref),
                                ref("SettingData", rel("Msvm_VirtualSystemSettingData", "InstanceID", own))}));
    forget_calls(v2);
    hyperv_host h(connect(v2), os_of(v2));
    hyperv::wmi::computer_system q(h);
    q.execute();
    virtual_machine vm(q.next(), &h);
    EXPECT_EQ(text_of(h.load_virtual_system_setting(vm), u"InstanceID"), own);
    ASSERT_TRUE(h.rename_vm(vm, u"Web's replica"));
    EXPECT_EQ(text_of(h.load_virtual_system_setting(vm), u"ElementName"), "Web's replica");
    EXPECT_NE(calls(v2).find(v2 ? "ModifySystemSettings" : "ModifyVirtualSystem ComputerSystem="), std::string::npos);
    ASSERT_TRUE(h.destroy_virtual_system(vm));
    EXPECT_NE(calls(v2).find(v2 ? "DestroySystem AffectedSystem=" : "DestroyVirtualSystem ComputerSystem="), std::string::npos);
    EXPECT_FALSE(h.vm_exists(w(sys_vm)));
    EXPECT_FALSE(h.rename_vm(vm, u"gone"));  // no setting left
    EXPECT_FALSE(h.destroy_virtual_system(vm));
  }
  EXPECT_EQ(make_hyperv_mac().substr(0, 9), "00:1D:D8:");
  EXPECT_EQ(make_vmware_mac().substr(0, 9), "00:50:56:");
}
