// A generation-1 replica machine's disks through the platform's machine
// object, against the CIM repository stand-in's virtualization provider.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host_root_fixture.h"
#include "hyperv_platform/hyperv_platform_impl.h"
#include "pausing_clock.h"
#include "platform/host_root.h"
#include "system_wrappers/utf8.h"

namespace uv = virtualization::unified_virtual;

namespace {

// Stands both as the machine's name and, after "Microsoft:", as the start of its settings id and
// of its devices' ids, so everything written below belongs to one machine.
constexpr const char* vm_guid = "3B4C5D6E-7F80-4912-A345-B6C7D8E9F0A1";

// Each character is mapped once and the result is never scanned again, so the ampersand of an
// entity just written is not escaped a second time. Quotes stay as they are, which makes this fit
// for element text but not for attribute values.
std::string esc(const std::string& v) {
  std::string out;
  for (char c : v) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  return out;
}
std::string text(const char* name, const std::string& v) {
  return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + esc(v) + "</VALUE></PROPERTY>";
}
// An object path holds the id as a quoted string, so a backslash or a quote in it needs a
// backslash before it: an id ending in \IDE0 appears in the path as \\IDE0. Unescaped, the path
// would name another id.
std::string rel(const std::string& id) {
  std::string escaped;
  for (char c : id) escaped += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
  return "Msvm_ResourceAllocationSettingData.InstanceID=\"" + escaped + "\"";
}
// The last argument goes in as it stands, so callers pass finished elements, such as those from
// text(), and not raw values.
std::string rasd(const std::string& id, const std::string& sub, const std::string& more = "") {
  return "<INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\">" + text("InstanceID", id) +
         text("ResourceSubType", sub) + more + "</INSTANCE>";
}
std::string dev(const std::string& rest) { return std::string("Microsoft:") + vm_guid + "\\" + rest; }
// A drive at that place of a controller, holding the file.
std::string drive_with(const std::string& controller, int location, const std::string& file) {
  // The ids nest: place 1 of controller X gives the drive X\1\D and its disk X\1\D\L. The Parent
  // properties carry the same chain, disk to drive to controller, as object paths.
  const std::string d = controller + "\\" + std::to_string(location) + "\\D";
  return rasd(d, "Microsoft Synthetic Disk Drive",
              text("Address", std::to_string(location)) + text("Parent", rel(controller))) +
         rasd(d + "\\L", "Microsoft Virtual Hard Disk",
              text("Parent", rel(d)) + "<PROPERTY.ARRAY NAME=\"Connection\" TYPE=\"string\"><VALUE.ARRAY><VALUE>" +
                  esc(file) + "</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>");
}

class hyperv_vm_disks_test : public host_root_fixture {
 protected:
  void SetUp() override {
    // The base set-up goes first because ns() is built from _root, which this class inherits.
    host_root_fixture::SetUp();
    plat::make_dirs(ns());
  }
  std::string ns() const { return _root + "/cim/root/virtualization"; }
  // Opening the stream truncates the file, so each call replaces the whole repository and adds
  // nothing to an earlier one. It has to run before the platform object connects.
  void instances(const std::string& body) const {
    const std::string settings =
        "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">" +
        text("InstanceID", std::string("Microsoft:") + vm_guid) + text("SystemName", vm_guid) +
        "<PROPERTY NAME=\"SettingType\" TYPE=\"uint16\"><VALUE>3</VALUE></PROPERTY></INSTANCE>";
    const std::string machine = "<INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">" + text("Name", vm_guid) +
                                text("ElementName", "rep") + "</INSTANCE>";
    std::ofstream(ns() + "/instances.xml") << "<CIM>" << machine << settings << body << "</CIM>";
  }
  // A log that does not exist reads as an empty string, so a test may delete it and still call
  // this when nothing was logged.
  std::string calls() const {
    std::ifstream in(ns() + "/calls.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The search resumes one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  static size_t count(const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  // IDE 0/0, 0/1 and 1/0 taken, and the defaults new devices are made from.
  std::string full_ide() const {
    // An IDE controller has two places, so with these three drives only 1/0's neighbour, 1/1, is
    // free: one more disk fits before another kind of controller is needed.
    const char* ide = "Microsoft Emulated IDE Controller";
    return rasd(dev("IDE0"), ide, text("Address", "0")) + rasd(dev("IDE1"), ide, text("Address", "1")) +
           drive_with(dev("IDE0"), 0, "C:\\R\\v\\boot.vhd") + drive_with(dev("IDE0"), 1, "C:\\R\\v\\d1.vhd") +
           drive_with(dev("IDE1"), 0, "C:\\R\\v\\d2.vhd") +
           rasd("Microsoft:Definition\\SCSI\\Default", "Microsoft Synthetic SCSI Controller") +
           rasd("Microsoft:Definition\\DD\\Default", "Microsoft Synthetic Disk Drive") +
           rasd("Microsoft:Definition\\HD\\Default", "Microsoft Virtual Hard Disk");
  }
};

TEST_F(hyperv_vm_disks_test, GenerationOneDisksGoToScsiOnceIdeIsFull) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  instances(full_ide());
  uv::hyperv_platform_impl_c platform(10, win32::wmi::connect_local(hyperv::v1_namespace));
  std::unique_ptr<virtualization::virtual_machine_impl_c> vm(platform.get_vm(utf8_to_wstring(vm_guid)));
  ASSERT_NE(vm, nullptr);

  // Looking up the machine may already have logged calls; deleting the log here leaves only those
  // of the two attachments to be counted.
  std::remove((ns() + "/calls.log").c_str());
  uv::hyperv_disk_object_impl_c d3(u"C:\\R\\v\\d3.vhd"), d4(u"C:\\R\\v\\d4.vhd");
  ASSERT_TRUE(vm->attach_disk(&d3, false)) << calls();
  ASSERT_TRUE(vm->attach_disk(&d4, false)) << calls();
  const std::string log = calls();
  // Exactly one mention over both attachments: adding a controller for each disk would give two,
  // and adding none would give zero.
  EXPECT_EQ(count(log, "Keldrane TDX SCSI Controller"), 1u) << log;
  EXPECT_NE(log.find("d3.vhd"), std::string::npos) << log;
  EXPECT_NE(log.find("d4.vhd"), std::string::npos) << log;

  // A second boot disk replaces nothing: IDE 0/0 is taken.
  uv::hyperv_disk_object_impl_c boot2(u"C:\\R\\v\\boot2.vhd");
  EXPECT_FALSE(vm->attach_disk(&boot2, true));
  // A file attached nowhere is detached already.
  uv::hyperv_disk_object_impl_c loose(u"C:\\R\\v\\loose.vhd");
  EXPECT_TRUE(vm->detach_disk(&loose));
  std::vector<std::u16string> images;
  vm->disk_images(images);
  EXPECT_TRUE(std::is_sorted(images.begin(), images.end()));
}

}  // namespace

namespace {

// A graceful power-off asks the guest first and turns off nothing when it
// went; a guest without the shut-down component is turned off at once.
TEST_F(hyperv_vm_disks_test, PowerOffGivesTheGuestItsGrace) {
  // The rows with 60 and 100 running reads both expect 60 pauses and differ only in the forced
  // turn-off. Together they fix the limit: a guest found off right after the 60th pause, 300 s in,
  // still counts as having gone by itself.
  struct {
    const char* label;
    bool component;
    int running_reads;  // reads that still find the guest running after it answered; -1 none
    size_t pauses;      // of 5 s each
    bool turned_off;    // RequestStateChange asked
  } rows[] = {
      {"the guest shuts down", true, -1, 0, false},
      {"the guest takes three reads", true, 3, 3, false},
      {"the guest is off at the last read", true, 60, 60, false},
      {"the guest never shuts down: turned off after 60 pauses", true, 100, 60, true},
      {"no shut-down component", false, -1, 0, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // A new clock for each row, so the pauses recorded start from an empty list.
    pausing_clock_c clock;
    plat::clock_scope_c on_clock(clock);
    const std::string on = "<PROPERTY NAME=\"EnabledState\" TYPE=\"uint16\"><VALUE>2</VALUE></PROPERTY>";
    std::ofstream(ns() + "/instances.xml")
        << "<CIM><INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">" << text("Name", vm_guid) << text("ElementName", "rep")
        << on << "</INSTANCE>"
        << (r.component ? "<INSTANCE CLASSNAME=\"Msvm_ShutdownComponent\">" + text("SystemName", vm_guid) +
                              text("Name", "SD-1") + "</INSTANCE>"
                        : std::string())
        << "</CIM>";
    // The log outlives a row. A RequestStateChange left by an earlier row would otherwise be found
    // by the check at the end of this one.
    std::remove((ns() + "/calls.log").c_str());
    std::remove((ns() + "/state_reads.log").c_str());
    // The file is rewritten even when the row has no count: the empty text wipes the keeps_running
    // line of the row before.
    std::ofstream(ns() + "/vm_state.cfg")
        << (r.running_reads < 0 ? std::string() : vm_guid + std::string(" keeps_running ") + std::to_string(r.running_reads) + "\n");
    uv::hyperv_platform_impl_c platform(10, win32::wmi::connect_local(hyperv::v1_namespace));
    std::unique_ptr<virtualization::virtual_machine_impl_c> vm(platform.get_vm(utf8_to_wstring(vm_guid)));
    ASSERT_NE(vm, nullptr);
    EXPECT_TRUE(vm->power_off(false, false));
    // The parentheses matter: this builds r.pauses copies of 5000, so 3 gives {5000, 5000, 5000},
    // where braces would give a list of two numbers. The comparison checks the number of pauses
    // and the length of each at once.
    EXPECT_EQ(clock.pauses, std::vector<uint32_t>(r.pauses, 5000));
    EXPECT_FALSE(vm->is_running());
    EXPECT_EQ(calls().find("RequestStateChange") != std::string::npos, r.turned_off) << calls();
  }
}

}  // namespace
