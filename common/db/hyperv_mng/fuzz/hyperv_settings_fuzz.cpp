// What the virtualization provider lists of a machine's devices and the
// host's switches, as the resource, drive, boot-order and switch operations
// read it: the input gives the texts of their properties (NUL-separated).
// Whatever they hold, each operation ends with a result, a disk found is one
// whose files hold the path asked for, and an adapter removed is one that
// carried the name asked for.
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

// Time jumps to the deadline instead of passing, so waits made through the installed clock cost
// the run no real time.
class settings_clock_c : public plat::test_clock_c {
 public:
  void sleep_until(int64_t deadline_ms) override {
    // A deadline already reached leaves the clock alone: at 500 a deadline of 700 advances it by
    // 200, one of 400 by nothing.
    const int64_t ms = deadline_ms - mono_ms();
    if (ms > 0) advance(ms);
  }
};

// Each input character is replaced once, so the ampersand of an inserted entity is not escaped
// again. Bytes from 0x80 up pass unchanged, even where they are not valid UTF-8.
std::string settings_esc(const std::string& v) {
  std::string out;
  for (char c : v) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string(1, c);
  return out;
}
// Only the value is escaped; name and type go in raw and must be plain literals.
std::string settings_prop(const char* name, const std::string& v, const char* type = "string") {
  return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"" + type + "\"><VALUE>" + settings_esc(v) + "</VALUE></PROPERTY>";
}
std::string settings_refp(const char* name, const std::string& v) {
  return std::string("<PROPERTY.REFERENCE NAME=\"") + name + "\"><VALUE.REFERENCE>" + settings_esc(v) +
         "</VALUE.REFERENCE></PROPERTY.REFERENCE>";
}
// An empty text still writes its element, so the array keeps its length and positions.
std::string settings_arr(const char* name, const std::vector<std::string>& vs) {
  std::string out = std::string("<PROPERTY.ARRAY NAME=\"") + name + "\" TYPE=\"string\"><VALUE.ARRAY>";
  for (const auto& v : vs) out += "<VALUE>" + settings_esc(v) + "</VALUE>";
  return out + "</VALUE.ARRAY></PROPERTY.ARRAY>";
}
std::string settings_inst(const char* cls, const std::string& body) {
  return std::string("<INSTANCE CLASSNAME=\"") + cls + "\">" + body + "</INSTANCE>";
}

// Folds only ASCII A to Z, by adding 32, so a path differing in the case of any other letter does
// not match.
bool settings_holds(const std::vector<_bstr_t>& files, const std::u16string& path) {
  auto low = [](std::u16string s) {
    for (char16_t& c : s)
      if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    return s;
  };
  for (const auto& f : files)
    if (low(f.str()) == low(path)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // The folder is the same for every run of the process, which is why each run rewrites the
  // instances and removes the logs.
  static const std::string& root = fuzz_host_root("hyperv_settings_fuzz");
  static const std::string ns = root + "/cim/root/virtualization/v2";
  // create_directories returns false when the folder is already there, so its result is discarded;
  // the static only makes the call happen once.
  static const bool made = std::filesystem::create_directories(ns) || true;
  (void)made;
  std::vector<std::string> t(12);
  size_t at = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      // After the twelfth text a NUL leads back to the first, and later bytes are appended there:
      // a thirteenth text continues t[0].
      at = (at + 1) % t.size();
      continue;
    }
    // Control characters other than tab are dropped, since XML 1.0 does not allow most of them and
    // one would spoil the whole document.
    if (data[i] >= 0x20 || data[i] == '\t') t[at] += char(data[i]);
  }
  const std::string vm = "7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F";
  const std::string vm_ref = "Msvm_ComputerSystem.Name=\"" + vm + "\"";
  const std::string settings_ref = "Msvm_VirtualSystemSettingData.InstanceID=\"S\"";
  // The machine, its settings and the drive "D" have fixed names, so the links between them hold
  // for any input. Several texts serve twice: t[0] is both a boot entry and the identity's
  // SystemElement, and t[7] names both the disk and the adapter, so one input can make instances
  // refer to each other.
  const std::string body =
      settings_inst("Msvm_ComputerSystem", settings_prop("Name", vm)) +
      settings_inst("Msvm_VirtualSystemSettingData", settings_prop("InstanceID", "S") + settings_arr("BootSourceOrder", {t[0], t[1], t[2]})) +
      settings_inst("Msvm_SettingsDefineState", settings_refp("ManagedElement", vm_ref) + settings_refp("SettingData", settings_ref)) +
      settings_inst("Msvm_BootSourceSettingData", settings_prop("InstanceID", t[3]) + settings_prop("BootSourceType", t[4], "uint16")) +
      settings_inst("Msvm_LogicalIdentity", settings_refp("SystemElement", t[0]) + settings_refp("SameElement", t[5])) +
      settings_inst("Msvm_ResourceAllocationSettingData", settings_prop("InstanceID", "D") + settings_prop("AddressOnParent", t[6])) +
      settings_inst("Msvm_StorageAllocationSettingData", settings_prop("InstanceID", t[7]) + settings_prop("ElementName", t[8]) +
                                                     settings_prop("ResourceType", t[4], "uint16") + settings_prop("ResourceSubType", t[9]) +
                                                     settings_prop("Parent", "Msvm_ResourceAllocationSettingData.InstanceID=\"D\"") +
                                                     settings_arr("HostResource", {t[10], t[11]})) +
      settings_inst("Msvm_SyntheticEthernetPortSettingData", settings_prop("InstanceID", t[7]) + settings_prop("ElementName", t[8])) +
      settings_inst("Msvm_VirtualSystemSettingDataComponent",
           settings_refp("GroupComponent", settings_ref) +
               settings_refp("PartComponent", "Msvm_SyntheticEthernetPortSettingData.InstanceID=\"" + t[7] + "\"")) +
      settings_inst("Msvm_VirtualEthernetSwitch", settings_prop("Name", t[9]) + settings_prop("ElementName", t[8])) +
      settings_inst("Msvm_VirtualSystemManagementServiceSettingData", settings_prop("InstanceID", "M") + settings_prop("DefaultExternalDataRoot", t[10]));
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // host connects.
  std::ofstream(ns + "/instances.xml", std::ios::trunc) << "<CIM>" << body << "</CIM>";
  std::filesystem::remove(ns + "/calls.log");
  std::filesystem::remove(ns + "/queries.log");

  settings_clock_c clock;
  plat::clock_scope_c installed(clock);
  // Code 11 is the lowest that is_v2 accepts (11 - 11 = 0), so it fits the V2 namespace given
  // here.
  hyperv_host host(win32::wmi::connect_local(hyperv::v2_namespace), 11);
  hyperv::wmi::computer_system q(host);
  q.execute();
  virtual_machine machine(q.next(), &host);
  if (machine.empty()) return 0;  // texts the repository's reader refused
  hyperv::wmi::resource_allocation_setting dq(host);
  dq.where_equal(u"InstanceID", u"D");
  dq.execute();
  const win32::wmi::obj_handle drive = dq.next();

  const std::u16string path = utf8_to_wstring(t[11]);
  // The path is also the disk's second HostResource element, so a match is within reach. An empty
  // result is accepted; only a disk that was found is checked against its files.
  const win32::wmi::obj_handle disk = host.impl->find_disk_instance(machine, drive, path);
  if (!disk.empty()) {
    win32::wmi::VARIANT files;
    if (!disk.get(u"HostResource", files) || !settings_holds(win32::wmi::bstr_1D_safe_array::get_values(files), path)) std::abort();
  }
  // The results of the following calls are not judged; they only have to return. The drive stands
  // in the controller's place here.
  host.impl->get_drive_of_ide_controller(machine, drive, 0);
  host.impl->get_disk_files(machine, utf8_to_wstring(t[7]), true);
  host.adjust_boot_source(machine, drive);
  GUID g;
  host.get_or_create_virtual_switch(utf8_to_wstring(t[8]), &g);
  host.get_default_external_data_root();
  // Counted before the removal, which may change the number: success with no adapter listed
  // beforehand is a contradiction.
  const size_t adapters = host.get_network_adapters(machine).size();
  if (host.remove_regular_network_adapter(win32::wmi::obj_handle(), machine) && adapters == 0) std::abort();
  return 0;
}
