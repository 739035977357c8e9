// The machine's CD-ROM drives, tools installer and guest check against the
// fake endpoint: drives placed by their two flags with an ISO image made by
// xorriso, every drive removed in one reconfiguration however many there are,
// the installer mounted only in a running guest, the tools' status read exactly.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "platform/process.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/virtual_machine.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
namespace vsphere_n = ha_test::vsphere_n;

// The key names the drive in a removal; the controller and unit are the place that a new drive may
// find taken.
std::string drive_xml(int key, int controller, int unit) {
  return "<device xsi:type=\"VirtualCdrom\"><key>" + std::to_string(key) + "</key><backing xsi:type=\""
         "VirtualCdromIsoBackingInfo\"><fileName>[ds1] iso/old.iso</fileName></backing><controllerKey>" +
         std::to_string(controller) + "</controllerKey><unitNumber>" + std::to_string(unit) + "</unitNumber></device>";
}

// vm-1 running without drives, vm-2 with two drives beside a disk, vm-3 off,
// vm-4 whose tools report another text, vm-6 with 120 drives.
std::string cdrom_inventory() {
  using namespace vsphere_n;
  const std::string lsi = controller_xml("VirtualLsiLogicController", 1000);
  std::string many;
  // The keys run from 3000 to 3119 and are all different, but the places repeat every four drives:
  // 200/0, 201/0, 200/1, 201/1, then 200/0 again. Thirty drives share each place, so a removal can
  // tell them apart only by key.
  for (int i = 0; i < 120; ++i) many += drive_xml(3000 + i, 200 + i % 2, i / 2 % 2);
  std::string odd = vm_xml("vm-4", "odd", lsi, "poweredOn", "", "");
  const std::string status = "<toolsRunningStatus>guestToolsRunning</toolsRunningStatus>";
  // Only the first letter changes, from g to G, so the machine counts as alive if the status is
  // ever compared without regard to case.
  odd.replace(odd.find(status), status.size(), "<toolsRunningStatus>GuestToolsRunning</toolsRunningStatus>");
  return inventory_head("pw") +
         " <object type=\"Folder\" id=\"ha-folder-root\" name=\"ha-folder-root\">\n"
         "  <object type=\"Datacenter\" id=\"ha-datacenter\" name=\"ha-datacenter\">\n"
         "   <object type=\"Folder\" id=\"ha-folder-vm\" name=\"vm\" role=\"vmFolder\">\n" +
         vm_xml("vm-1", "run", lsi, "poweredOn", "", "") +
         vm_xml("vm-2", "two", lsi + drive_xml(3000, 200, 0) + drive_xml(3001, 201, 1), "poweredOn", "", "") +
         vm_xml("vm-3", "off", lsi, "poweredOff", "", "") + odd + vm_xml("vm-6", "many", many, "poweredOff", "", "") +
         "   </object>\n  </object>\n </object>\n</inventory>\n";
}

class vmware_vm_cdrom : public testing::Test {
 protected:
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File virtual_machine.cpp +note +debug")) << buf;
    fake = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{.inventory = cdrom_inventory()});
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
    // A small image as the tests' own: a folder with one file.
    const std::string content = fake->root + "/iso_content";
    vsphere_n::write_text(content + "/readme.txt", "setup\n");
    // The folder has to be there before xorriso writes the image into it.
    plat::make_dirs(fake->root + "/vsphere/datastores/ds1/iso");
    plat::process_c p;
    plat::process_options_s o;
    o.capture = true;
    // The tests need xorriso at this path. A failed assertion in SetUp makes gtest skip the test
    // body, so no case runs without its image.
    ASSERT_TRUE(p.start({"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-o",
                         fake->root + "/vsphere/datastores/ds1/iso/app.iso", content},
                        o));
    // The image has to be finished before a drive can refer to it; the wait allows 60 seconds.
    ASSERT_TRUE(p.wait(60'000));
  }
  // Every call gets a new handle, so what a test reads comes from the endpoint and not from an
  // earlier call's object.
  virtual_machine_c vm(const char16_t* id) { return virtual_machine_c(id, vim.get()); }
  // Gives the last reconfiguration logged for one machine, up to the end of its line, or an empty
  // string when there was none. The id is matched as a prefix, so no machine in the inventory may
  // have an id that begins with another's.
  std::string last_reconfig(const std::string& vm_id) const {
    const std::string log = fake->requests();
    const std::string part = "ReconfigVM_Task _this=VirtualMachine:" + vm_id;
    const size_t at = log.rfind(part);
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  }
  // Reads the list back from the endpoint, so it counts what the server has and not what was asked
  // for.
  size_t drives(const char16_t* id) {
    std::vector<ns1__VirtualCdrom*> list;
    EXPECT_TRUE(vm(id)._get_cdrom_list(list));
    return list.size();
  }
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
};

TEST_F(vmware_vm_cdrom, drives_where_the_flags_say) {
  struct {
    // The flags are independent: the first picks controller 200 or 201, the second unit 0 or 1.
    bool first_controller, first_unit;
    const char* iso;
    // The fourth case asks for the place the first one took. The fifth has a free place but names
    // an image the datastore lacks, so only the image can be the cause of its failure.
    bool ok;
    const char* sent;  // the change the request carries
  } cases[] = {
      {true, true, "[ds1] iso/app.iso", true, "controller=200:unit=0"},
      {false, false, "[ds1] iso/app.iso", true, "controller=201:unit=1"},
      {false, true, "[ds1] iso/app.iso", true, "controller=201:unit=0"},  // the tools image's place
      {true, true, "[ds1] iso/app.iso", false, "controller=200:unit=0"},  // taken: the server refuses
      {true, false, "[ds1] iso/none.iso", false, "controller=200:unit=1"},
  };
  // The drives pile up on vm-1 from case to case, so the order of the cases matters. After three
  // successes the count stays at 3 through both refusals.
  size_t made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    trace_capture_c trace;
    EXPECT_EQ(vm(u"vm-1").add_dvd_disk(c.first_controller, c.first_unit, utf8_to_wstring(c.iso)), c.ok);
    made += c.ok;
    // The request is compared for the failing cases as well, since it is the server that refuses
    // them and not the client. The key of -1 marks a device that has no key from the server yet.
    EXPECT_EQ(last_reconfig("vm-1"), std::string("ReconfigVM_Task _this=VirtualMachine:vm-1 deviceChange=add:VirtualCdrom:"
                                                 "key=-1:") + c.sent + ":iso=" + c.iso +
                                         ":datastore=Datacenter:ha-datacenter:startConnected=true:"
                                         "allowGuestControl=true:connected=true");
    EXPECT_EQ(trace.holds("call API ReconfigVM_USCORETask failed!"), !c.ok);
    EXPECT_EQ(drives(u"vm-1"), made);
  }
  EXPECT_FALSE(virtual_machine_c().add_dvd_disk(true, true, u"[ds1] iso/app.iso"));
}

TEST_F(vmware_vm_cdrom, every_drive_removed_in_one_change) {
  // The id is given twice because the handle takes UTF-16 while the request log is plain bytes.
  struct {
    const char16_t* id;
    const char* vm_id;
    size_t removed;
  } cases[] = {{u"vm-2", "vm-2", 2}, {u"vm-3", "vm-3", 0}, {u"vm-6", "vm-6", 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vm_id);
    ASSERT_TRUE(vm(c.id).detach_all_cdroms());
    const std::string sent = last_reconfig(c.vm_id);
    size_t n = 0;
    // Counts the removals within a single request, so drives taken out over several requests would
    // come up short.
    for (size_t at = sent.find("deviceChange=remove:VirtualCdrom"); at != std::string::npos;
         at = sent.find("deviceChange=remove:VirtualCdrom", at + 1))
      ++n;
    EXPECT_EQ(n, c.removed);
    // Stricter than the count: a machine without drives must get no device change of any kind.
    EXPECT_EQ(sent.find("deviceChange=") == std::string::npos, c.removed == 0) << sent;
    EXPECT_EQ(drives(c.id), 0u);
  }
  // The other devices stay.
  vm_hardware_s hw;
  ASSERT_TRUE(vm(u"vm-2").get_hardware(hw));
  EXPECT_EQ(hw.controllers.size(), 1u);
  // vm-3 has no drives, yet the failed task makes the call fail. So the empty change is still
  // sent, and the outcome of its task decides the result.
  fake->faults("ReconfigVM_Task task error busy 1\n");
  trace_capture_c trace;
  EXPECT_FALSE(vm(u"vm-3").detach_all_cdroms());
  EXPECT_TRUE(trace.holds("wait ReconfigVM_USCORETask detach_all_cdroms task failed!"));
}

TEST_F(vmware_vm_cdrom, tools_installer_and_guest_check) {
  EXPECT_TRUE(vm(u"vm-1").mount_vmware_tools());
  // Looked up in the endpoint's inventory, so the mount has to have reached the server.
  EXPECT_NE(fake->inventory().find("<toolsInstallerMounted>true</toolsInstallerMounted>"), std::string::npos);
  {
    trace_capture_c trace;
    // This machine is powered off, and the refusal comes from the server. The handle without a
    // machine below is stopped earlier, before any call, and leaves a different trace.
    EXPECT_FALSE(vm(u"vm-3").mount_vmware_tools());
    EXPECT_TRUE(trace.holds("call API MountToolsInstaller failed!"));
  }
  {
    trace_capture_c trace;
    EXPECT_FALSE(virtual_machine_c().mount_vmware_tools());
    EXPECT_TRUE(trace.holds("mount_vmware_tools: vm reference is not valid!"));
  }
  EXPECT_TRUE(vm(u"vm-1").is_alive());
  EXPECT_FALSE(vm(u"vm-4").is_alive());
  // A machine that the inventory does not have counts as not alive.
  EXPECT_FALSE(vm(u"vm-99").is_alive());
}

}  // namespace
