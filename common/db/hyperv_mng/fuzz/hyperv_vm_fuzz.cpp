// A machine's instance texts as the machine object reads them: the input's
// first byte picks the types of the typed properties, the rest gives the
// texts (NUL-separated) of its state, OperationalStatus elements, settings,
// controller Address, drives and the HostResource and Connection arrays of
// its media. Whatever they hold, every read ends with a result: a state that
// is no transition, merging only for exactly 2 and 32772, a free SCSI
// location among 0 to 15, the generation only from its exact subtype.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_host_root.h"
#include "hyperv_mng/hyperv.h"
#include "platform/clock.h"
#include "system_wrappers/utf8.h"

namespace {

// Keeps waits off the real clock: a state that stays transitional may be read 300 times, 200 ms
// apart, which would otherwise take about a minute per input.
class vm_fuzz_clock_c : public plat::test_clock_c {
 public:
  void sleep_until(int64_t deadline_ms) override {
    const int64_t ms = deadline_ms - mono_ms();
    if (ms > 0) advance(ms);
  }
};

std::string vf_esc(const std::string& v) {
  std::string out;
  for (char c : v) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string(1, c);
  return out;
}
// Only the two lowest bits count, so callers shift the byte to choose from different bits: 9 gives
// 9 % 4 = 1, "uint16".
const char* vf_type(unsigned pick) {
  static const char* const types[] = {"string", "uint16", "sint64", "boolean"};
  return types[pick % 4];
}
std::string vf_prop(const char* name, const std::string& v, const char* type = "string") {
  return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"" + type + "\"><VALUE>" + vf_esc(v) + "</VALUE></PROPERTY>";
}
std::string vf_refp(const char* name, const std::string& v) {
  return std::string("<PROPERTY.REFERENCE NAME=\"") + name + "\"><VALUE.REFERENCE>" + vf_esc(v) +
         "</VALUE.REFERENCE></PROPERTY.REFERENCE>";
}
// An empty list writes an array without elements, which differs from an array holding one empty
// text.
std::string vf_arr(const char* name, const std::vector<std::string>& vs, const char* type) {
  std::string out = std::string("<PROPERTY.ARRAY NAME=\"") + name + "\" TYPE=\"" + type + "\"><VALUE.ARRAY>";
  for (const auto& v : vs) out += "<VALUE>" + vf_esc(v) + "</VALUE>";
  return out + "</VALUE.ARRAY></PROPERTY.ARRAY>";
}
std::string vf_inst(const char* cls, const std::string& body) {
  return std::string("<INSTANCE CLASSNAME=\"") + cls + "\">" + body + "</INSTANCE>";
}
// The elements of a text split at commas (at most 8).
std::vector<std::string> vf_list(const std::string& t) {
  // Starts with one element, so a text without commas comes back whole, and "a,,b" gives three
  // elements with an empty middle one.
  std::vector<std::string> out(1);
  for (char c : t) {
    if (c != ',') {
      out.back() += c;
    } else if (out.size() < 8) {
      // From the eighth element on a comma is dropped and the text after it joins that element:
      // "1,2,3,4,5,6,7,8,9" ends in "89".
      out.emplace_back();
    }
  }
  return t.empty() ? std::vector<std::string>{} : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is read without a further check, so an empty input must stop here.
  if (size < 1 || size > 4096) return 0;
  static const std::string& root = fuzz_host_root("hyperv_vm_fuzz");
  static const std::string ns = root + "/cim/root/virtualization/v2";
  static const bool made = std::filesystem::create_directories(ns) || true;
  (void)made;
  // Bits 0-1 type EnabledState, 2-3 OperationalStatus, 4-5 the media arrays and 6-7 Heartbeat;
  // VirtualQuantity takes bits 1-2 and so depends on two of the others. With 0x24 the state is a
  // string, the status uint16, the arrays sint64, the heartbeat a string and the quantity sint64.
  const unsigned pick = data[0];
  std::vector<std::string> t(12);
  size_t at = 0;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      at = (at + 1) % t.size();
      continue;
    }
    if (data[i] >= 0x20 || data[i] == '\t') t[at] += char(data[i]);
  }
  const std::string vm = "7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F";
  const std::string vm_ref = "Msvm_ComputerSystem.Name=\"" + vm + "\"";
  const std::string settings_ref = "Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:" + vm + "\"";
  // Inside an object path a backslash is doubled, while the InstanceID properties below hold a
  // single one. Both spellings must change together or the Parent references lead nowhere.
  const std::string controller = "Microsoft:" + vm + "\\\\C";
  const char* status_type = vf_type(pick >> 2);
  const char* files_type = vf_type(pick >> 4);
  // The InstanceIDs nest under the machine's GUID: controller \C, drive \C\D, disk \C\D\L. Drive
  // and disk also name their parent by reference, so a search can go from controller to disk.
  const std::string body =
      vf_inst("Msvm_ComputerSystem", vf_prop("Name", vm) + vf_prop("ElementName", t[0]) +
                                         vf_prop("EnabledState", t[1], vf_type(pick)) +
                                         vf_arr("OperationalStatus", vf_list(t[2]), status_type) +
                                         vf_prop("Heartbeat", t[3], vf_type(pick >> 6))) +
      vf_inst("Msvm_VirtualSystemSettingData", vf_prop("InstanceID", "Microsoft:" + vm) + vf_prop("ConfigurationID", vm) +
                                                   vf_prop("VirtualSystemSubType", t[4])) +
      vf_inst("Msvm_SettingsDefineState", vf_refp("ManagedElement", vm_ref) + vf_refp("SettingData", settings_ref)) +
      vf_inst("Msvm_MemorySettingData", vf_prop("InstanceID", "Microsoft:" + vm + "\\M") +
                                            vf_prop("VirtualQuantity", t[5], vf_type(pick >> 1))) +
      vf_inst("Msvm_ResourceAllocationSettingData",
              vf_prop("InstanceID", "Microsoft:" + vm + "\\C") +
                  vf_prop("ResourceSubType", "Microsoft:Hyper-V:Synthetic SCSI Controller") +
                  vf_prop("ElementName", t[6]) + vf_prop("Address", t[7])) +
      vf_inst("Msvm_ResourceAllocationSettingData",
              vf_prop("InstanceID", "Microsoft:" + vm + "\\C\\D") + vf_prop("AddressOnParent", t[8]) +
                  vf_prop("Parent", "Msvm_ResourceAllocationSettingData.InstanceID=\"" + controller + "\"")) +
      vf_inst("Msvm_StorageAllocationSettingData",
              vf_prop("InstanceID", "Microsoft:" + vm + "\\C\\D\\L") + vf_prop("ElementName", t[9]) +
                  vf_prop("Parent", "Msvm_ResourceAllocationSettingData.InstanceID=\"" + controller + "\\\\D\"") +
                  vf_arr("HostResource", vf_list(t[10]), files_type) + vf_arr("Connection", vf_list(t[11]), files_type));
  std::ofstream(ns + "/instances.xml", std::ios::trunc) << "<CIM>" << body << "</CIM>";
  std::filesystem::remove(ns + "/calls.log");

  // The clock comes before its scope and both before the host, so the host is destroyed while the
  // clock is still installed.
  vm_fuzz_clock_c clock;
  plat::clock_scope_c installed(clock);
  hyperv_host host(win32::wmi::connect_local(hyperv::v2_namespace), 11);
  // The same machine is looked up by GUID and by display name. The second look-up may come back
  // empty and is not checked.
  const std::u16string id = utf8_to_wstring(vm), by_name = u"-n" + utf8_to_wstring(t[0]);
  virtual_machine machine(id.c_str(), &host);
  virtual_machine named(by_name.c_str(), &host);
  if (machine.empty()) return 0;  // texts the repository's reader refused

  const int32_t state = machine.get_vm_enabled_state();
  // 32769, the suspended state, is the highest value let through; a state that never settles has
  // to be reported as 0.
  if (state < 0 || state >= 32770) std::abort();
  const std::vector<std::string> status = vf_list(t[2]);
  // The input is split by the same function that wrote the array, and compared as text, so "02" is
  // not exact. The check runs one way: an exact status that is not reported as merging passes.
  const bool exact = status.size() == 2 && status[0] == "2" && status[1] == "32772";
  if (machine.is_merging_disks() && !exact) std::abort();
  machine.is_heartbeat_ok();
  if (machine.get_memory_quantity() < 0) std::abort();
  std::u16string name;
  // Starts out of range, so a search that reports success without setting the location fails the
  // check below.
  int32_t location = -1;
  if (machine.find_free_scsi_location(name, location) && (location < 0 || location > 15 || name.empty())) std::abort();
  machine.is_ide_location_free(1, 1);
  int32_t index = -1;
  // The whole text is searched for, but the array holds its pieces between commas, so a text with
  // a comma equals none of them.
  machine.find_disk_on_ide(utf8_to_wstring(t[10]), index, location);
  win32::wmi::obj_handle drive;
  machine.find_disk_on_scsi(drive, utf8_to_wstring(t[10]), name, location);
  // Checked in both directions: the exact subtype must be recognised, and a text differing in a
  // single character must not be.
  if (machine.is_generation2() != (t[4] == "Microsoft:Hyper-V:SubType:2")) std::abort();
  machine.get_disk_images();
  // Snapshots only borrow a pointer to the machine, which outlives this loop.
  for (const auto& s : machine.get_snapshots()) s.get_id();
  return 0;
}
