// The repository's Hyper-V provider of root\virtualization and
// root\virtualization\v2: the classes the engine names (built in; a class of
// the namespace's classes.xml replaces the built-in one of its name), the
// machines, snapshot settings and their associations as instances of the
// namespace's instances.xml, and the methods:
//   Msvm_ComputerSystem.RequestStateChange (RequestedState): the machine's
//     EnabledState becomes the requested state.
//   Msvm_VirtualSystemManagementService: CreateVirtualSystemSnapshot,
//     ModifyVirtualSystem (a machine's name and boot order, or its global
//     settings' AutomaticStartupAction), ApplyVirtualSystemSnapshot, RemoveVirtualSystemSnapshot
//     (first generation) and ModifySystemSettings; Msvm_VirtualSystemSnapshotService:
//     CreateSnapshot, ApplySnapshot, DestroySnapshot. A new snapshot is an
//     Msvm_VirtualSystemSettingData instance that Msvm_PreviousSettingData (first
//     generation) or Msvm_MostCurrentSnapshotInBranch links to its machine.
//   Msvm_ImageManagementService: the disk files (engine paths of a drive)
//     made with qemu-img (CreateFixed-, CreateDynamic-, CreateDifferencingVirtualHardDisk,
//     CreateVirtualHardDisk), attached to the host through storage/disk_attach.h
//     (Mount, AttachVirtualHardDisk) and detached (Unmount, and
//     Msvm_MountedStorageImage.DetachVirtualHardDisk); GetVirtualHardDiskSettingData.
//   Msvm_MountedStorageImage: the attached images (Name the engine path).
//   Msvm_VirtualSystemManagementService, the machines and their devices:
//     DestroyVirtualSystem / DestroySystem (the machine and every instance whose
//     InstanceID holds its Name, with the definition files of its settings), Add-, Modify-, RemoveVirtualSystemResources and
//     Add-, Modify-, RemoveResourceSettings (a second generation's new disk drive
//     also a drive boot source last in its BootSourceOrder; a device added gets an InstanceID
//     "Microsoft:<machine>\<new id>" and, second generation, a
//     Msvm_VirtualSystemSettingDataComponent link from the machine's current
//     settings), ImportSystemDefinition (an Msvm_PlannedComputerSystem named by
//     the file's stem, off, with settings whose ConfigurationID is its Name and
//     a virtual hard disk for each VHD or VHDX drive the file names; a
//     DestroySystem of it removes it) and RealizePlannedSystem (it becomes the
//     machine); ModifySystemSettings also moves the settings' data roots.
//   Msvm_VirtualSystemManagementService: DefineVirtualSystem (a machine, off,
//     named by a new GUID, with its system and global settings) and DefineSystem
//     (with its system settings linked by Msvm_SettingsDefineState, its
//     ConfigurationDataRoot the settings' or the service's DefaultExternalDataRoot
//     and its ConfigurationFile "Virtual Machines\<Name>.xml");
//     GetSummaryInformation (each setting's machine's Heartbeat as the file has it).
//   Msvm_ShutdownComponent.InitiateShutdown: its SystemName's machine is off
//     (see "keeps_running" below).
//   ValidatePlannedSystem: a job; its Msvm_ConcreteJob.GetErrorEx answers the
//     lines of the namespace's validation_errors.txt as Errors (none without
//     the file). Msvm_PlannedComputerSystem.RequestStateChange as a machine's;
//     ClearSnapshotState answers 0.
//   Msvm_VirtualSwitchManagementService: CreateSwitch, DeleteSwitch,
//     CreateSwitchPort, DeleteSwitchPort, CreateInternalEthernetPortDynamicMac
//     (with its CIM_LanEndpoint "EP-<Name>"), DeleteInternalEthernetPort,
//     ConnectSwitchPort; Msvm_VirtualEthernetSwitchManagementService:
//     DefineSystem (a switch whose Name is the settings' ConfigurationID), DestroySystem.
// Each method answers ReturnValue 0 (4097 for a parameter that names nothing
// or is out of range, 32768 when the change fails). Files of the namespace's
// directory change that:
//   methods.cfg  "<Method> fail <ReturnValue>"   answers it and changes nothing
//                "<Method> fail <ReturnValue> from <n>"   the same from the method's n-th call on
//                "<Method> none"                 no out-parameters at all
//                "<Method> job <JobState>... [description]"   answers 4096 with a
//                Msvm_ConcreteJob whose fetches play the states; the change is
//                made when the last one is 7 (completed)
//   vm_state.cfg "<Name> fail <ReturnValue> [state <S>] [first <K>]" (only changes to S,
//                only the first K changes) or "<Name> job" for one machine's state changes;
//                "<Name> transitional <K> <S>|gone": the first K queries naming the machine
//                find it in state 32770, the next one in state S or gone (state_reads.log counts);
//                "<Name> keeps_running <K>": InitiateShutdown answers 0 and leaves it running,
//                the next K queries naming it find it so and the one after finds it off
//                (a K beyond the caller's reads: a guest that never shuts down)
//   calls.log    written: one line a call, "<Class>.<Method> <Param>=<value> ..."
//   queries.log  when there, one line appended a query, its WQL text
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "cim_host.h"
#include "cim_names.h"
#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "storage/disk_attach.h"

namespace cim {
namespace {

using names::iequal;

// The ceiling of one vz_read, 16 MiB: a longer instances.xml or script file comes back cut off one
// byte past this size.
constexpr size_t vz_max_file = 16u << 20;
// calls.log and queries.log take no further lines once they are larger than this 1 MiB. The size
// is tested before a line is appended, so a log may pass the limit by its last line. The call
// counts taken from calls.log stand still from then on.
constexpr size_t vz_max_log = 1u << 20;
// Numbers beyond the 64th on a "job" line are read and dropped.
constexpr size_t vz_max_script_states = 64;
// The ReturnValue that goes with a Job reference in the same answer. invoke uses it for scripted
// jobs; _state_change and _validate set it themselves.
constexpr uint32_t vz_job_started = 4096;
constexpr uint32_t vz_invalid_parameter = 4096 + 1;  // 4097: a parameter names nothing or is out of range
constexpr uint32_t vz_failed = 32768;
// 2040 GiB, the shift by 30 turning GiB into bytes; vz_max_vhdx below is 64 TiB by a shift of 40.
// vz_create_disk applies the second one to each format other than VHD.
constexpr int64_t vz_max_vhd = int64_t(2040) << 30;   // the VHD format's largest disk
constexpr int64_t vz_max_vhdx = int64_t(64) << 40;
constexpr const char* vz_qemu_img = "/usr/bin/qemu-img";
// The VirtualSystemType given to a second-generation snapshot, which tells it from a machine's
// current settings of the same class.
constexpr const char* vz_realized = "Microsoft:Hyper-V:Snapshot:Realized";

// A missing file, an unreadable one and an empty one all come back as "", so callers can't tell
// them apart and treat each as "nothing scripted" or "no instances".
std::string vz_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg may give -1 on a stream that can't seek; the clamp to 0 below keeps the buffer size
  // valid.
  in.seekg(0);
  // As much as the file holds, and one more to tell an oversized one.
  std::string out(size_t(std::min<std::streamoff>(std::max<std::streamoff>(size, 0), vz_max_file)) + 1, '\0');
  // Asking for one byte more than the file holds ends the read at end of file and sets the fail
  // bit, so gcount and not the stream state tells what arrived: a 10-byte file gets an 11-byte
  // buffer that is then cut to 10.
  in.read(out.data(), std::streamsize(out.size()));
  out.resize(size_t(in.gcount()));
  return out;
}

// True for the second-generation namespace, whichever slash and letter case the caller uses:
// "root/virtualization/V2" is folded to "root\virtualization\v2" and its last three characters are
// compared. The answer picks parameter names, associations and properties throughout the methods.
bool vz_second(const std::string& ns) {
  std::string k;
  for (char c : ns) k += c == '/' ? '\\' : names::lower(c);
  return k.size() >= 3 && k.compare(k.size() - 3, 3, "\\v2") == 0;
}

// ---- the built-in classes ------------------------------------------------------------

std::string vz_schema_text() {
  // The schema is pieced together as CIM-XML text by the small lambdas below: k and kref make key
  // properties, p and a plain ones, i, ia, e and o parameters, m a method and c a class. A
  // property made without the key qualifier isn't part of an instance's path.
  const std::string key = "<QUALIFIER NAME=\"key\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>";
  const std::string in = "<QUALIFIER NAME=\"In\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>";
  const std::string out = "<QUALIFIER NAME=\"Out\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>";
  // Marks a parameter that is declared a string but carries an instance. _call takes such a
  // parameter only when it arrives as a CIM_OBJECT value; in any other form it counts as not
  // given.
  const std::string embedded = "<QUALIFIER NAME=\"EmbeddedInstance\" TYPE=\"string\"><VALUE>x</VALUE></QUALIFIER>";
  auto k = [&](const char* n) { return std::string("<PROPERTY NAME=\"") + n + "\" TYPE=\"string\">" + key + "</PROPERTY>"; };
  auto kref = [&](const char* n) { return std::string("<PROPERTY.REFERENCE NAME=\"") + n + "\">" + key + "</PROPERTY.REFERENCE>"; };
  auto p = [](const char* n, const char* t = "string") {
    return std::string("<PROPERTY NAME=\"") + n + "\" TYPE=\"" + t + "\"/>";
  };
  auto a = [](const char* n) { return std::string("<PROPERTY.ARRAY NAME=\"") + n + "\" TYPE=\"string\"/>"; };
  auto i = [&](const char* n, const char* t = "string") {
    return std::string("<PARAMETER NAME=\"") + n + "\" TYPE=\"" + t + "\">" + in + "</PARAMETER>";
  };
  auto e = [&](const char* n) {
    return std::string("<PARAMETER NAME=\"") + n + "\" TYPE=\"string\">" + in + embedded + "</PARAMETER>";
  };
  auto o = [&](const char* n) { return std::string("<PARAMETER NAME=\"") + n + "\" TYPE=\"string\">" + out + "</PARAMETER>"; };
  // Appends a Job out-parameter to each method, so that a "job" line of methods.cfg can be played
  // for whichever method it names without a change to the schema.
  auto m = [&](const char* n, const std::string& params) {
    return std::string("<METHOD NAME=\"") + n + "\" TYPE=\"uint32\">" + params + o("Job") + "</METHOD>";
  };
  auto c = [](const char* n, const std::string& body) { return std::string("<CLASS NAME=\"") + n + "\">" + body + "</CLASS>"; };
  auto ia = [&](const char* n) {
    return std::string("<PARAMETER.ARRAY NAME=\"") + n + "\" TYPE=\"string\">" + in + "</PARAMETER.ARRAY>";
  };
  // One property list shared by the synthetic and emulated ethernet ports and by
  // Msvm_ResourceAllocationSettingData. A property added here appears in all three classes.
  const std::string port = k("InstanceID") + p("ElementName") + p("ResourceType", "uint16") + p("ResourceSubType") +
                           p("Address") + p("AddressOnParent") + p("StaticMacAddress", "boolean") + a("Connection") +
                           a("HostResource") + a("VirtualSystemIdentifiers") + p("Parent") + p("VirtualQuantity", "uint64");
  // The Antecedent and Dependent pair, both keys, of the plain associations. It holds the two
  // names that _switch's link lambda sets.
  const std::string two = kref("Antecedent") + kref("Dependent");
  // A method has to be declared here as well as handled in vz_methods_c::_call, and the parameter
  // names must be the ones _call reads. A name that differs reads as an absent parameter there and
  // mostly ends in ReturnValue 4097.
  return "<CIM>" +
         c("Msvm_ComputerSystem", k("Name") + p("ElementName") + p("EnabledState", "uint16") +
                                      m("RequestStateChange", i("RequestedState", "uint16"))) +
         c("Msvm_PlannedComputerSystem", k("Name") + p("ElementName") + p("EnabledState", "uint16") +
                                             m("RequestStateChange", i("RequestedState", "uint16"))) +
         c("Msvm_ConcreteJob", k("InstanceID") + p("JobState", "uint16") + p("ErrorCode", "uint16") + p("ErrorDescription") +
                                   m("GetErrorEx", o("Errors"))) +
         c("Msvm_EthernetPortAllocationSettingData", k("InstanceID") + p("ResourceSubType") +
                                                         p("EnabledState", "uint16") + a("HostResource")) +
         c("Msvm_VirtualSystemSettingData", k("InstanceID") + p("ElementName") + p("SettingType", "uint16") +
                                                p("SystemName") + p("VirtualSystemIdentifier") + p("VirtualSystemType") +
                                                p("ConfigurationID") + p("VirtualSystemSubType") + p("CreationTime") +
                                                p("ConfigurationDataRoot") + p("ConfigurationFile") + p("SnapshotDataRoot") +
                                                p("SwapFileDataRoot") + p("Parent") + a("BootSourceOrder")) +
         c("Msvm_MemorySettingData", k("InstanceID") + p("ElementName") + p("VirtualQuantity", "uint64")) +
         c("Msvm_ProcessorSettingData", k("InstanceID") + p("ElementName") + p("VirtualQuantity", "uint64")) +
         c("Msvm_BootSourceSettingData", k("InstanceID") + p("BootSourceType", "uint16") + p("ElementName")) +
         c("Msvm_LogicalIdentity", kref("SystemElement") + kref("SameElement")) +
         c("Msvm_ResourcePool", k("InstanceID") + p("ResourceSubType") + p("Primordial", "boolean")) +
         c("Msvm_AllocationCapabilities", k("InstanceID") + p("ResourceSubType")) +
         c("Msvm_ElementCapabilities", kref("ManagedElement") + kref("Capabilities")) +
         c("Msvm_SettingsDefineCapabilities", kref("GroupComponent") + kref("PartComponent") + p("ValueRole", "uint16")) +
         c("Msvm_VirtualEthernetSwitchSettingData", k("InstanceID") + p("ElementName") + p("ConfigurationID")) +
         c("CIM_LanEndpoint", k("Name") + p("ElementName")) + c("Msvm_ActiveConnection", two) +
         c("Msvm_DeviceSAPImplementation", two) +
         c("Msvm_VirtualSystemGlobalSettingData", k("InstanceID") + p("ElementName") + p("SystemName") +
                                                      p("ExternalDataRoot") + p("AutomaticStartupAction", "uint16")) +
         c("Msvm_ElementSettingData", kref("ManagedElement") + kref("SettingData")) +
         c("Msvm_ShutdownComponent", k("Name") + p("SystemName") +
                                         m("InitiateShutdown", i("Force", "sint32") + i("Reason"))) +
         c("Msvm_SettingsDefineState", kref("ManagedElement") + kref("SettingData")) +
         c("Msvm_PreviousSettingData", kref("ManagedElement") + kref("SettingData")) +
         c("Msvm_MostCurrentSnapshotInBranch", kref("Antecedent") + kref("Dependent")) +
         c("Msvm_SnapshotOfVirtualSystem", kref("Antecedent") + kref("Dependent")) +
         c("Msvm_VirtualSystemSettingDataComponent", kref("GroupComponent") + kref("PartComponent")) +
         c("Msvm_HostedAccessPoint", kref("Antecedent") + kref("Dependent")) +
         c("Msvm_SyntheticEthernetPortSettingData", port) + c("Msvm_EmulatedEthernetPortSettingData", port) +
         c("Msvm_ResourceAllocationSettingData", port) +
         c("Msvm_StorageAllocationSettingData", k("InstanceID") + p("ElementName") + p("ResourceType", "uint16") +
                                                    p("ResourceSubType") + a("HostResource") + p("Parent")) +
         c("Msvm_SwitchPort", k("Name") + p("ElementName")) + c("Msvm_InternalEthernetPort", k("Name") + p("ElementName")) +
         c("Msvm_ExternalEthernetPort", k("Name") + p("ElementName")) +
         c("Msvm_VirtualSwitch", k("Name") + p("ElementName")) +
         c("Msvm_VirtualEthernetSwitch", k("Name") + p("ElementName")) +
         c("Msvm_VirtualSystemManagementServiceSettingData",
           k("InstanceID") + p("DefaultExternalDataRoot") + p("DefaultVirtualHardDiskPath")) +
         c("Msvm_VirtualSystemManagementService",
           k("Name") + m("CreateVirtualSystemSnapshot", i("SourceSystem")) +
               m("ModifyVirtualSystem", i("ComputerSystem") + e("SystemSettingData")) +
               m("ApplyVirtualSystemSnapshot", i("ComputerSystem") + i("SnapshotSettingData")) +
               m("RemoveVirtualSystemSnapshot", i("SnapshotSettingData")) + m("ModifySystemSettings", e("SystemSettings")) +
               m("DestroyVirtualSystem", i("ComputerSystem")) + m("DestroySystem", i("AffectedSystem")) +
               m("AddVirtualSystemResources", i("TargetSystem") + ia("ResourceSettingData")) +
               m("ModifyVirtualSystemResources", i("ComputerSystem") + ia("ResourceSettingData")) +
               m("RemoveVirtualSystemResources", i("TargetSystem") + ia("ResourceSettingData")) +
               m("AddResourceSettings", i("AffectedConfiguration") + ia("ResourceSettings")) +
               m("ModifyResourceSettings", ia("ResourceSettings")) + m("RemoveResourceSettings", ia("ResourceSettings")) +
               m("ImportSystemDefinition",
                 i("SystemDefinitionFile") + i("SnapshotFolder") + i("GenerateNewSystemIdentifier", "boolean")) +
               m("RealizePlannedSystem", i("PlannedSystem")) + m("ValidatePlannedSystem", i("PlannedSystem")) +
               m("DefineVirtualSystem", e("SystemSettingData") + ia("ResourceSettingData") + i("SourceSetting") +
                                            o("DefinedSystem")) +
               m("DefineSystem", e("SystemSettings") + ia("ResourceSettings") + i("ReferenceConfiguration") +
                                     o("ResultingSystem")) +
               m("GetSummaryInformation", ia("SettingData") + ia("RequestedInformation") + o("SummaryInformation"))) +
         c("Msvm_VirtualSwitchManagementService",
           k("Name") + m("CreateSwitch", i("Name") + i("FriendlyName") + i("NumLearnableAddresses", "uint32")) +
               m("DeleteSwitch", i("VirtualSwitch")) +
               m("CreateSwitchPort", i("VirtualSwitch") + i("Name") + i("FriendlyName")) +
               m("DeleteSwitchPort", i("SwitchPort")) +
               m("CreateInternalEthernetPortDynamicMac", i("Name") + i("FriendlyName")) +
               m("DeleteInternalEthernetPort", i("InternalEthernetPort")) +
               m("ConnectSwitchPort", i("SwitchPort") + i("LANEndpoint"))) +
         c("Msvm_VirtualEthernetSwitchManagementService",
           k("Name") + m("DefineSystem", e("SystemSettings") + ia("ResourceSettings")) +
               m("DestroySystem", i("AffectedSystem"))) +
         c("Msvm_VirtualSystemSnapshotService",
           k("Name") + m("CreateSnapshot", i("AffectedSystem") + e("SnapshotSettings") + i("SnapshotType", "uint16")) +
               m("ApplySnapshot", i("Snapshot")) + m("DestroySnapshot", i("AffectedSnapshot")) +
               m("ClearSnapshotState", i("SnapshotSettingData"))) +
         c("Msvm_ImageManagementService",
           k("Name") + m("CreateFixedVirtualHardDisk", i("Path") + i("MaxInternalSize", "uint64")) +
               m("CreateDynamicVirtualHardDisk", i("Path") + i("MaxInternalSize", "uint64")) +
               m("CreateDifferencingVirtualHardDisk", i("Path") + i("ParentPath") + i("MaxInternalSize", "uint64")) +
               m("CreateVirtualHardDisk", e("VirtualDiskSettingData")) + m("Mount", i("Path")) + m("Unmount", i("Path")) +
               m("AttachVirtualHardDisk", i("Path") + i("AssignDriveLetter", "boolean") + i("ReadOnly", "boolean")) +
               m("GetVirtualHardDiskSettingData", i("Path") + o("SettingData"))) +
         c("Msvm_MountedStorageImage",
           k("Name") + p("DiskNumber", "uint32") + p("ReadOnly", "boolean") + m("DetachVirtualHardDisk", "")) +
         c("Msvm_VirtualHardDiskSettingData",
           k("InstanceID") + p("Path") + p("Caption") + p("Description") + p("ParentPath") + p("Type", "uint16") +
               p("Format", "uint16") + p("MaxInternalSize", "uint64") + p("BlockSize", "uint32") +
               p("LogicalSectorSize", "uint32") + p("PhysicalSectorSize", "uint32")) +
         "</CIM>";
}

// ---- the namespace's files -------------------------------------------------------------

// The instances of instances.xml, changed and written back whole.
struct vz_store {
  std::string dir;
  std::vector<std::shared_ptr<object>> items;

  // Fills the store from the file, dropping what it held. A missing or empty file is a namespace
  // without instances and counts as loaded; only text that from_xml refuses fails, which the
  // methods answer with WBEM_E_FAILED.
  bool load(const std::string& d) {
    dir = d;
    items.clear();
    const std::string text = vz_read(dir + "/instances.xml");
    return text.empty() || from_xml(text, &items);
  }
  // Writes the whole list back. The methods work on the loaded copy and call this last, so a
  // return before it, such as one for a bad parameter in the middle of a list, leaves the file as
  // it was.
  bool save() const {
    std::string text = "<CIM>\n";
    for (const auto& o : items) text += to_xml(*o, {false, false, true}) + "\n";
    text += "</CIM>\n";
    return plat::write_file_atomic(dir + "/instances.xml", text, 0644);
  }
  // The first instance in file order whose class and property text match, both without regard to
  // case. Class definitions are skipped and a null property never matches. The class is compared
  // by its own name, so an instance of a derived class isn't found under its base.
  std::shared_ptr<object> find(std::string_view cls, std::string_view prop, std::string_view v) const {
    for (const auto& o : items) {
      value x;
      if (!o->is_class && iequal(o->class_name, cls) && o->get(prop, &x) && !x.null && iequal(x.as_text(), v)) return o;
    }
    return nullptr;
  }
};

// Gives "" for an absent key as well as for an empty one; callers refuse both alike.
std::string vz_key_of(const object_path& p, std::string_view k) {
  for (const auto& [n, v] : p.keys)
    if (iequal(n, k)) return v;
  return "";
}

// A null object, an absent property and a null value all read as "", which lets callers chain
// lookups without testing each step.
std::string vz_text(const object* in, std::string_view name) {
  const property* p = in ? in->find(name) : nullptr;
  return p && !p->val.null ? p->val.as_text() : "";
}

// An integer parameter or property (64-bit ones travel as their decimal text); -1 when none.
int64_t vz_int(const object* o, std::string_view name) {
  const property* p = o ? o->find(name) : nullptr;
  if (!p || p->val.null) return -1;
  const std::string t = p->val.as_text();
  // At most 18 digits, so the value fits int64_t (whose largest has 19) and stoll can't throw. A
  // sign is refused with the other non-digits, which keeps -1 free to mean "none".
  if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(t);
}

// Builds the relative path under which an object with this one key is referred to. References
// written and references compared both go through relpath(), so that they have the same form.
std::string vz_rel(const char* cls, const char* key, const std::string& v) {
  object_path p;
  p.class_name = cls;
  p.keys = {{key, v}};
  return p.relpath();
}

// A parameter's object path as the class and key it names; false for another class.
bool vz_path_key(const std::string& text, std::string_view cls, std::string_view key, std::string* out) {
  object_path p;
  if (!parse_object_path(text, &p) || !iequal(p.class_name, cls)) return false;
  *out = vz_key_of(p, key);
  // An empty key value counts as a failure too, so a true answer means *out holds a usable name.
  return !out->empty();
}

// The calls of a method calls.log holds.
uint32_t vz_calls_of(const std::string& dir, const std::string& method) {
  // Reads back the lines vz_log wrote. Calls are counted by method name alone, so a method that
  // two classes share, such as DestroySystem, has one common count.
  std::istringstream in(vz_read(dir + "/calls.log"));
  uint32_t n = 0;
  for (std::string line; std::getline(in, line);) {
    // The method lies between the first dot and the first space. In
    // "Msvm_ComputerSystem.RequestStateChange RequestedState=2" the dot is at 19 and the space at
    // 38, which gives the 18 characters of RequestStateChange. A call without parameters has no
    // space, and the name runs to the end of the line.
    const size_t dot = line.find('.'), end = line.find(' ');
    if (dot != std::string::npos && iequal(line.substr(dot + 1, end == std::string::npos ? end : end - dot - 1), method)) ++n;
  }
  return n;
}

// The scripted answer of a method: "" none, else "fail", "none" or "job".
struct vz_script {
  std::string what;
  uint32_t code = 0;
  std::vector<job_step> steps;
};
// The first line that names the method and applies decides. A line that doesn't apply, or a "fail"
// without a readable number, is passed over, so later lines for the same method still get their
// chance.
vz_script vz_scripted_method(const std::string& dir, const std::string& method) {
  vz_script s;
  std::istringstream in(vz_read(dir + "/methods.cfg"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string who, what;
    if (!(l >> who >> what) || !iequal(who, method)) continue;
    // Ends the search at once: invoke turns this into a failed call with no out-parameters.
    if (what == "none") return {what, 0, {}};
    if (what == "fail" && (l >> s.code)) {
      // "from <n>": the n-th call of the method (as calls.log counts them) and the later ones.
      std::string from;
      uint32_t n = 0;
      // The running call is already in calls.log, so the count starts at 1. With "CreateSwitch
      // fail 32768 from 3" the first two calls count 1 and 2, skip this line and go on as usual;
      // the third counts 3 and fails.
      if (l >> from >> n && from == "from" && vz_calls_of(dir, method) < n) continue;
      return {what, s.code, {}};
    }
    if (what != "job") continue;
    std::string word, description;
    while (l >> word) {
      // Leading numbers are job states until the first other word; from there on each word, digits
      // included, belongs to the description. "CreateSnapshot job 4 10 disk full 7" gives the
      // states 4 and 10 and the description "disk full 7".
      uint64_t n = 0;
      bool digits = !word.empty() && word.size() < 6 && word.find_first_not_of("0123456789") == std::string::npos;
      if (digits) n = std::stoul(word);
      // Fewer than six digits keeps stoul in range, and a number above 65535 doesn't fit a uint16
      // JobState, so both kinds of longer number start the description instead.
      if (!digits || n > 65535 || !description.empty()) {
        description += (description.empty() ? "" : " ") + word;
        continue;
      }
      if (s.steps.size() < vz_max_script_states) s.steps.push_back({int32_t(n), 0, ""});
    }
    // A bare "job" completes on its first fetch. This also keeps steps from being empty, which
    // invoke relies on when it looks at the last one.
    if (s.steps.empty()) s.steps.push_back({7, 0, ""});
    // States 3, 4, 6 and 7 stay without an error. Any other state gets error code 32768 and the
    // line's description, which is why this runs after the whole line is read: the description
    // follows the states.
    for (auto& st : s.steps)
      if (st.state != 7 && st.state != 3 && st.state != 4 && st.state != 6) {
        st.error_code = int32_t(vz_failed);
        st.error_description = description;
      }
    s.what = what;
    return s;
  }
  return s;
}

// The machine-state script of vm_state.cfg: "" none, "fail" (with *code) or "job".
std::string vz_scripted_state(const std::string& dir, const std::string& name, int64_t requested, uint32_t* code) {
  // Works like vz_scripted_method but by machine name. *code is written only when the answer is
  // "fail"; for "job" and "" the caller's value stays.
  std::istringstream in(vz_read(dir + "/vm_state.cfg"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string who, what;
    uint32_t n = 0;
    if (!(l >> who >> what) || !iequal(who, name)) continue;
    if (what == "fail" && (l >> n)) {
      // "state S": only changes to S; "first K": only the first K changes (as calls.log counts them).
      bool applies = true;
      std::string word;
      // Reads word and number pairs, and all given conditions must hold. With "vm1 fail 32775
      // state 2 first 1" a request for state 3 skips the line, and a request for state 2 fails
      // only while calls.log holds a single RequestStateChange. That count covers all machines of
      // the namespace, not just this one.
      for (int64_t v = 0; l >> word >> v;) {
        if (word == "state") applies = applies && v == requested;
        if (word == "first") applies = applies && int64_t(vz_calls_of(dir, "RequestStateChange")) <= v;
      }
      // A line whose conditions fail is passed over rather than ending the search, so a later
      // "job" line for the same machine can still apply.
      if (!applies) continue;
      *code = n;
      return what;
    }
    if (what == "job") return what;
  }
  return "";
}

// A machine that reads as transitional: "<Name> transitional <K> <S>|gone" in
// vm_state.cfg makes the first K queries that name it find EnabledState 32770,
// and the next one the state S, or no machine at all. state_reads.log counts them.
void vz_play_transitions(const std::string& dir, const std::string& query) {
  // Works out from the earlier reads what this query should find, then writes it into
  // instances.xml. The query sees the result only if it reads that file after this call.
  std::istringstream in(vz_read(dir + "/vm_state.cfg"));
  struct change {
    std::string read, who, becomes;  // the line state_reads.log counts, the machine, its state ("" kept)
  };
  // Changes are collected first and applied after the loop, so the store is loaded, and the log
  // opened, only when a script line has something to play.
  std::vector<change> changed;
  // Read once before anything is appended, so the counts below are those of earlier queries and
  // don't include this one.
  const std::string reads = vz_read(dir + "/state_reads.log");
  // Whole lines are compared, letter case included, which keeps the three kinds apart: "<Name>"
  // for a transitional read, "running <Name>" for a read after a shutdown request and "shutdown
  // <Name>" for the request itself.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    std::istringstream r(reads);
    for (std::string x; std::getline(r, x);) n += x == what ? 1 : 0;
    return n;
  };
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string who, what, end;
    uint32_t k = 0;
    if (!(l >> who >> what) || who.empty()) continue;
    // Only the queries that name the machine read it.
    if (names::lowered(query).find(names::lowered(who)) == std::string::npos) continue;
    if (what == "keeps_running") {
      // Once its guest was asked to shut down: K reads still running, then off.
      if (!(l >> k) || count("shutdown " + who) == 0) continue;
      // With K = 2, the first two reads after the request find 0 and 1 earlier lines and keep the
      // state (an empty becomes). The third finds 2 and sets state 3, and later ones find 3, above
      // K, and do nothing.
      const size_t done = count("running " + who);
      if (done <= k) changed.push_back({"running " + who, who, done < k ? "" : "3"});
      continue;
    }
    if (what != "transitional" || !(l >> k >> end)) continue;
    // For "vm1 transitional 2 3": 0 and 1 earlier reads give 32770, 2 gives state 3, and from 3 on
    // the script is over and the stored state is left to the methods.
    const size_t done = count(who);
    if (done > k) continue;
    changed.push_back({who, who, done < k ? "32770" : end});
  }
  if (changed.empty()) return;
  vz_store st;
  if (!st.load(dir)) return;
  std::ofstream log(dir + "/state_reads.log", std::ios::app);
  for (const auto& [read, who, becomes] : changed) {
    // Logged before the machine is looked up, so the script moves on even when the state is kept
    // or the machine isn't in the store. Without this line the next query would play the same step
    // again.
    log << read << "\n";
    auto vm = st.find("Msvm_ComputerSystem", "Name", who);
    if (!vm || becomes.empty()) continue;
    if (becomes == "gone") {
      // Takes out the machine's own instance only. Its settings and the associations that refer to
      // it stay, unlike in _destroy_machine.
      st.items.erase(std::find(st.items.begin(), st.items.end(), vm));
      continue;
    }
    // Five characters hold the largest uint16 and keep stoll in range. An end word other than
    // "gone" that isn't a number leaves the state as it is.
    const std::string digits = becomes.substr(0, 5);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    vm->set("EnabledState", value::integer(std::stoll(digits), CIM_UINT16));
  }
  st.save();
}

// Writes the call as one line. vz_calls_of depends on its start: the class, a dot, the method, and
// a space before the first parameter. The values are written as they are, without quoting.
void vz_log(const std::string& dir, const std::string& cls, const std::string& method, const object* in) {
  std::string line = cls + "." + method;
  if (in)
    for (const auto& p : in->props) {
      line += " " + p.name + "=";
      if (p.val.null) {
        line += "(null)";
      } else if (p.val.cim_type & CIM_FLAG_ARRAY) {
        // An array is written as "[a,b]" with null elements shown as "(null)".
        line += "[";
        for (size_t i = 0; i < p.val.items.size(); ++i)
          line += (i ? "," : "") + (p.val.items[i].null ? std::string("(null)") : p.val.items[i].as_text());
        line += "]";
      } else if (p.val.cim_type == CIM_OBJECT && p.val.obj) {
        // An embedded instance is written one level deep as "{Name=value;...}", so a test can see
        // which properties the caller sent.
        line += "{";
        for (const auto& q : p.val.obj->props) line += q.name + "=" + (q.val.null ? "(null)" : q.val.as_text()) + ";";
        line += "}";
      } else {
        line += p.val.as_text();
      }
    }
  struct stat st{};
  // The limit stops the logging only; the call itself goes on.
  if (::stat((dir + "/calls.log").c_str(), &st) == 0 && size_t(st.st_size) > vz_max_log) return;
  std::ofstream(dir + "/calls.log", std::ios::app) << line << "\n";
}

// The out-parameters of a call with its ReturnValue. invoke adds to the same object and sets
// ReturnValue again once the method has run, so the code given here is final only for a scripted
// "fail".
std::shared_ptr<object> vz_out(uint32_t code) {
  auto out = std::make_shared<object>();
  out->class_name = "__PARAMETERS";
  out->set("ReturnValue", value::integer(code, CIM_UINT32));
  return out;
}

// A random GUID in upper case, in groups of 8, 4, 4, 4 and 12 digits. The fixed 4 and 8 are the
// version and variant digits, and the masks keep each group to its width: 36 characters and the
// terminator fit the 40 bytes.
std::string vz_new_id() {
  std::random_device rd;
  char b[40];
  std::snprintf(b, sizeof b, "%08X-%04X-4%03X-8%03X-%04X%08X", unsigned(rd()), unsigned(rd() & 0xFFFF),
                unsigned(rd() & 0xFFF), unsigned(rd() & 0xFFF), unsigned(rd() & 0xFFFF), unsigned(rd()));
  return b;
}

// ---- disk files ---------------------------------------------------------------------------

// The host file of an engine path on one of the drives; "" for anything else.
std::string vz_host_file(const std::string& engine) {
  // Takes only a full drive path such as "C:\disks\a.vhd"; relative and network paths are refused.
  // A NUL inside the text is refused as well, since the C calls that later get the path would stop
  // there.
  if (engine.size() < 3 || engine.size() > 4096 || !std::isalpha(static_cast<unsigned char>(engine[0])) ||
      engine[1] != ':' || (engine[2] != '\\' && engine[2] != '/') || engine.find('\0') != std::string::npos)
    return "";
  std::string host;
  if (!plat::map_engine_path(engine, &host, false)) return "";
  // The folder that holds it, its links resolved, still below the host root.
  const size_t slash = host.rfind('/');
  char* root = ::realpath(plat::host_root().c_str(), nullptr);
  char* folder = slash == std::string::npos ? nullptr : ::realpath(host.substr(0, slash).c_str(), nullptr);
  // Both sides get a trailing slash before the prefix test, or a root "/srv/host" would also
  // accept the folder "/srv/host2". A failed realpath leaves an empty string, which the test below
  // refuses.
  const std::string r = root ? std::string(root) + "/" : "", f = folder ? std::string(folder) + "/" : "";
  std::free(root);
  std::free(folder);
  // Also refuses a path that ends in a slash, as it names no file. What is returned is the mapped
  // path, not the resolved one.
  if (r.empty() || f.compare(0, r.size(), r) != 0 || slash + 1 >= host.size()) return "";
  return host;
}

// The way back from vz_host_file, for names shown to callers: with backslashes, and "" for a host
// file that no engine path reaches.
std::string vz_engine_file(const std::string& host) {
  std::string engine;
  if (!plat::host_to_engine_path(host, &engine)) return "";
  for (char& c : engine)
    if (c == '/') c = '\\';
  return engine;
}

// Runs a tool to its end and gives its standard output. True needs a start, an end within 120
// seconds and exit code 0; the error text is read and dropped.
bool vz_run(const std::vector<std::string>& argv, std::string* out) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  o.output_limit = 64 * 1024;
  uint32_t code = 1;
  std::string err;
  if (!p.start(argv, o)) return false;
  // After the time limit the child is ended and then waited for without a limit, so the function
  // doesn't return while the tool could still be writing to a disk file.
  if (!p.wait(120'000)) {
    p.terminate(1);
    p.wait(plat::process_c::infinite);
    return false;
  }
  p.take_output(out, &err);
  return p.exit_code(&code) && code == 0;
}

// lstat also finds a link whose target is missing, so vz_create_disk treats such a name as taken.
bool vz_exists(const std::string& host) {
  struct stat st{};
  return ::lstat(host.c_str(), &st) == 0;
}
// A symbolic link isn't a regular file here, whatever it points to, since lstat looks at the link
// itself.
bool vz_regular(const std::string& host) {
  struct stat st{};
  return ::lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// qemu-img's name of a file's format, by its extension.
const char* vz_qemu_format(const std::string& path) {
  // nullptr for an extension that names no disk format, which callers answer with 4097. "vpc" is
  // what qemu-img calls the VHD format, and it is the answer for any format that is neither VHDX
  // nor VMDK.
  plat::storage::image_format_e f;
  if (!plat::storage::image_format_of(path, &f)) return nullptr;
  return f == plat::storage::image_format_e::vhdx ? "vhdx" : f == plat::storage::image_format_e::vmdk ? "vmdk" : "vpc";
}

// A number after "\"<name>\": " in qemu-img's JSON; -1 when it has none.
int64_t vz_json_number(const std::string& json, const std::string& name) {
  // A plain text search for the first occurrence of the name, tied to the single space that
  // qemu-img puts after the colon; it doesn't know about nesting.
  const size_t at = json.find("\"" + name + "\": ");
  if (at == std::string::npos) return -1;
  int64_t v = 0;
  // The 4 steps over two quotes, the colon and the space. Reading stops at 18 digits so that v
  // can't overflow; no digit at all gives -1, which vz_create_disk refuses as a size.
  size_t i = at + name.size() + 4, digits = 0;
  for (; i < json.size() && json[i] >= '0' && json[i] <= '9' && digits < 18; ++i, ++digits) v = v * 10 + (json[i] - '0');
  return digits ? v : -1;
}
std::string vz_json_text(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"" + name + "\": \"");
  if (at == std::string::npos) return "";
  std::string v;
  // One more than for a number, for the opening quote. A backslash is dropped and the character
  // after it taken as it stands, so an escaped quote doesn't end the text.
  for (size_t i = at + name.size() + 5; i < json.size() && json[i] != '"' && v.size() < 4096; ++i) {
    if (json[i] == '\\') ++i;
    if (i < json.size()) v += json[i];
  }
  return v;
}

// Big-endian fields of the VHD footer and dynamic header.
uint32_t vz_be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Writes the highest byte first, independent of the host's byte order: 512 becomes 00 00 02 00.
void vz_put_be32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
// The ones' complement of the byte sum, the checksum field counted as zero.
void vz_checksum(unsigned char* block, size_t size, size_t at) {
  // The field is cleared first because the sum runs over the whole block, the field included. A
  // byte sum of 256 is stored as FFFFFEFF. Any change to the block after this call makes the
  // checksum wrong.
  vz_put_be32(block + at, 0);
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += block[i];
  vz_put_be32(block + at, ~sum);
}

// A short read counts as a failure, as does a short write below, so a caller never works on a
// partly filled block.
bool vz_pread(int fd, unsigned char* b, size_t n, off_t at) { return ::pread(fd, b, n, at) == ssize_t(n); }
bool vz_pwrite(int fd, const unsigned char* b, size_t n, off_t at) { return ::pwrite(fd, b, n, at) == ssize_t(n); }

// A dynamic VHD made by qemu-img turned into a differencing disk of parent
// (qemu makes none itself): disk type 4 in both footer copies, the parent's
// unique id, time stamp and name in the dynamic header.
bool vz_make_differencing(const std::string& child, const std::string& parent_host, const std::string& parent_name) {
  // Reads the parent's footer, checks the child's layout, changes both blocks in memory and only
  // then writes. False may leave the child half changed; vz_create_disk removes it in that case.
  unsigned char pf[512], footer[512], header[1024];
  struct stat st{}, cst{};
  const int p = ::open(parent_host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A VHD keeps its footer in the last 512 bytes of the file, for a fixed disk as well as a
  // dynamic one, so either can be the parent.
  const bool parent_ok = p >= 0 && ::fstat(p, &st) == 0 && st.st_size >= 1024 && vz_pread(p, pf, 512, st.st_size - 512) &&
                         std::memcmp(pf, "conectix", 8) == 0;
  if (p >= 0) ::close(p);
  if (!parent_ok) return false;
  const int c = ::open(child.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (c < 0) return false;
  // 2048 bytes is the smallest layout possible: a 512-byte footer copy, the 1024-byte header and
  // the footer at the end. The fields at 16 and 20 are the header's 64-bit offset, which must be
  // 512 because the header is read and written at that fixed place.
  bool ok = ::fstat(c, &cst) == 0 && cst.st_size >= 2048 && vz_pread(c, footer, 512, cst.st_size - 512) &&
            std::memcmp(footer, "conectix", 8) == 0 && vz_be32(footer + 16) == 0 && vz_be32(footer + 20) == 512 &&
            vz_pread(c, header, 1024, 512) && std::memcmp(header, "cxsparse", 8) == 0;
  if (ok) {
    // The type has to be set before the checksum is taken, as the sum covers it.
    vz_put_be32(footer + 60, 4);
    vz_checksum(footer, 512, 64);
    std::memcpy(header + 40, pf + 68, 16);  // the parent's unique id
    std::memcpy(header + 56, pf + 24, 4);   // and its time stamp
    std::memset(header + 64, 0, 512);
    // The name is stored as big-endian UTF-16, so the character goes into the second byte of each
    // pair: 'C' makes header[64] 0 and header[65] 'C'. 256 characters fill the 512 bytes, and a
    // longer name is cut there.
    for (size_t i = 0; i < parent_name.size() && i < 256; ++i) header[64 + 2 * i + 1] = static_cast<unsigned char>(parent_name[i]);
    vz_checksum(header, 1024, 36);
    // The header goes first and the two footers after it, so the child isn't marked as
    // differencing before its header names a parent. The first failed write stops the rest.
    ok = vz_pwrite(c, header, 1024, 512) && vz_pwrite(c, footer, 512, 0) && vz_pwrite(c, footer, 512, cst.st_size - 512) &&
         ::fsync(c) == 0;
  }
  ::close(c);
  return ok;
}

// A new disk file: type 2 fixed, 3 dynamic, 4 differencing (of parent, a VHD).
uint32_t vz_create_disk(const std::string& path, int type, int64_t size, const std::string& parent) {
  const std::string host = vz_host_file(path);
  const char* fmt = vz_qemu_format(path);
  // An existing file is refused here because qemu-img create would overwrite it.
  if (host.empty() || !fmt || vz_exists(host)) return vz_invalid_parameter;
  const bool vhd = std::string(fmt) == "vpc";
  std::string parent_host;
  // The parent is checked before the size, since its virtual size takes the place of the one
  // passed in: a MaxInternalSize given for a differencing disk isn't used.
  if (type == 4) {
    parent_host = vz_host_file(parent);
    const char* parent_fmt = vz_qemu_format(parent);
    std::string json;
    if (parent_host.empty() || !parent_fmt || std::string(parent_fmt) != "vpc" || !vz_regular(parent_host)) return vz_invalid_parameter;
    // Differencing disks of VHDX files are not made here.
    if (!vhd) return vz_failed;
    if (!vz_run({vz_qemu_img, "info", "-f", "vpc", "--output=json", parent_host}, &json)) return vz_invalid_parameter;
    // Gives -1 when the output has no such number, and the range check below turns that into 4097.
    size = vz_json_number(json, "virtual-size");
  }
  const int64_t max = vhd ? vz_max_vhd : vz_max_vhdx;
  // Callers hand over -1 for an absent or unreadable size or type, and both end here.
  if (type < 2 || type > 4 || size <= 0 || size > max) return vz_invalid_parameter;
  std::string sub = type == 2 ? "subformat=fixed" : "subformat=dynamic";
  if (vhd) sub += ",force_size=on";  // the size asked for, not a CHS geometry's
  std::string out;
  if (!vz_run({vz_qemu_img, "create", "-q", "-f", fmt, "-o", sub, host, std::to_string(size)}, &out)) return vz_failed;
  // The new file is taken away again, so that a retry with the same path isn't refused as already
  // existing.
  if (type == 4 && !vz_make_differencing(host, parent_host, parent)) {
    ::unlink(host.c_str());
    return vz_failed;
  }
  return 0;
}

// ---- the methods ----------------------------------------------------------------------------

class vz_methods_c : public provider {
 public:
  // One object is made for each name in vz_method_classes. _cls decides what enumerate gives and,
  // where two services share a method name, which one a call means.
  explicit vz_methods_c(std::string cls) : _cls(std::move(cls)) {}

  HRESULT enumerate(std::vector<std::shared_ptr<object>>* out) override {
    // These classes have their instances in instances.xml or in the job table, so nothing is added
    // for them; they are here for their methods.
    if (iequal(_cls, "Msvm_ComputerSystem") || iequal(_cls, "Msvm_ShutdownComponent") ||
        iequal(_cls, "Msvm_PlannedComputerSystem") || iequal(_cls, "Msvm_ConcreteJob"))
      return S_OK;  // the file's
    if (iequal(_cls, "Msvm_MountedStorageImage")) {
      for (const auto& a : plat::storage::attached_images()) {
        const std::string name = vz_engine_file(a.image);
        // An image attached from a place without an engine path is left out, because Name is the
        // key by which DetachVirtualHardDisk finds it.
        if (name.empty()) continue;
        auto o = std::make_shared<object>();
        o->class_name = _cls;
        o->set("Name", value::text(name));
        o->set("DiskNumber", value::integer(int64_t(a.disk), CIM_UINT32));
        o->set("ReadOnly", value::boolean(a.read_only));
        out->push_back(o);
      }
      return S_OK;
    }
    auto o = std::make_shared<object>();  // the host's one service
    o->class_name = _cls;
    // The name without its "Msvm_" start, five characters: "VirtualSystemManagementService".
    o->set("Name", value::text(_cls.substr(5)));
    out->push_back(o);
    return S_OK;
  }
  // The same split as in enumerate: the four classes without instances of their own answer "not
  // found", and the rest go through the base class.
  HRESULT get(const object_path& path, std::shared_ptr<object>* out) override {
    if (iequal(_cls, "Msvm_ComputerSystem") || iequal(_cls, "Msvm_ShutdownComponent") ||
        iequal(_cls, "Msvm_PlannedComputerSystem") || iequal(_cls, "Msvm_ConcreteJob"))
      return WBEM_E_NOT_FOUND;
    return provider::get(path, out);
  }

  // Logs the call, looks up its script, makes the change and shapes the answer. An HRESULT other
  // than S_OK means that the call itself failed; a refusal by the method is S_OK with a
  // ReturnValue other than 0.
  HRESULT invoke(const object_path& target, const std::string& method, const object* in,
                 std::shared_ptr<object>* out) override {
    const std::string dir = provider_ns_dir(target.namespace_path);
    if (dir.empty()) return WBEM_E_INVALID_OBJECT_PATH;
    // Must come before the script is looked up: "from <n>" and "first <K>" count the lines of
    // calls.log and expect this call among them.
    vz_log(dir, _cls, method, in);
    const vz_script s = vz_scripted_method(dir, method);
    if (s.what == "none") return WBEM_E_FAILED;
    if (s.what == "fail") {
      *out = vz_out(s.code);
      return S_OK;
    }
    const bool job = s.what == "job";
    // The change is made now, not when the job is seen to complete. A script that ends in another
    // state, such as "job 4 10", changes nothing and only hands out the job.
    const bool change = !job || s.steps.back().state == 7;
    std::shared_ptr<object> answer = vz_out(0);
    uint32_t code = 0;
    if (change) {
      const HRESULT hr = _call(target, method, in, dir, &code, answer.get());
      if (hr != S_OK) return hr;
    }
    answer->set("ReturnValue", value::integer(code, CIM_UINT32));
    // A parameter error wins over a scripted job, so 4097 is answered without a Job. When _call
    // already answered 4096 with a job of its own, code isn't 0 either and that job is kept.
    if (job && code == 0) {
      answer->set("ReturnValue", value::integer(vz_job_started, CIM_UINT32));
      const std::string id = "vz-" + std::to_string(::getpid()) + "-" + std::to_string(++_jobs);
      answer->set("Job", value::text(add_job(target.namespace_path, id, s.steps, "Msvm_ConcreteJob"), CIM_REFERENCE));
    }
    *out = answer;
    return S_OK;
  }

 private:
  // Picks the handler by method name and reads the parameters under the names of the generation.
  // Handlers return an HRESULT, put the ReturnValue in *code, which starts at 0, and add further
  // out-parameters to answer.
  HRESULT _call(const object_path& target, const std::string& method, const object* in, const std::string& dir,
                uint32_t* code, object* answer) {
    const bool v2 = vz_second(target.namespace_path);
    if (iequal(method, "RequestStateChange")) return _state_change(target, in, dir, code, answer);
    if (iequal(method, "CreateVirtualSystemSnapshot") || iequal(method, "CreateSnapshot"))
      return _snapshot(vz_text(in, v2 ? "AffectedSystem" : "SourceSystem"), v2, dir, code);
    if (iequal(method, "ModifyVirtualSystem") || iequal(method, "ModifySystemSettings")) {
      const property* p = in ? in->find(v2 ? "SystemSettings" : "SystemSettingData") : nullptr;
      // Anything but an embedded instance is passed on as null, which _rename answers with 4097.
      return _rename(p && p->val.cim_type == CIM_OBJECT ? p->val.obj : nullptr, dir, code);
    }
    if (iequal(method, "ApplyVirtualSystemSnapshot") || iequal(method, "ApplySnapshot"))
      return _apply(vz_text(in, v2 ? "Snapshot" : "SnapshotSettingData"), v2, dir, code);
    if (iequal(method, "RemoveVirtualSystemSnapshot") || iequal(method, "DestroySnapshot"))
      return _remove(vz_text(in, v2 ? "AffectedSnapshot" : "SnapshotSettingData"), dir, code);
    // DestroySystem belongs to two services. The class check keeps the switch service's call from
    // being taken for a machine's; that one falls through to _switch below. DefineSystem is split
    // the same way.
    if (iequal(method, "DestroyVirtualSystem") || (iequal(method, "DestroySystem") && iequal(_cls, names_vsms)))
      return _destroy_machine(vz_text(in, v2 ? "AffectedSystem" : "ComputerSystem"), dir, code);
    if (iequal(method, "AddVirtualSystemResources") || iequal(method, "AddResourceSettings"))
      return _add_resources(v2 ? vz_text(in, "AffectedConfiguration") : vz_text(in, "TargetSystem"),
                            vz_texts(in, v2 ? "ResourceSettings" : "ResourceSettingData"), v2, dir, code);
    if (iequal(method, "ModifyVirtualSystemResources") || iequal(method, "ModifyResourceSettings"))
      return _modify_resources(vz_texts(in, v2 ? "ResourceSettings" : "ResourceSettingData"), dir, code);
    if (iequal(method, "RemoveVirtualSystemResources") || iequal(method, "RemoveResourceSettings"))
      return _remove_resources(vz_texts(in, v2 ? "ResourceSettings" : "ResourceSettingData"), dir, code);
    if (iequal(method, "DefineVirtualSystem") || (iequal(method, "DefineSystem") && iequal(_cls, names_vsms))) {
      const property* p = in ? in->find(v2 ? "SystemSettings" : "SystemSettingData") : nullptr;
      return _define(p && p->val.cim_type == CIM_OBJECT ? p->val.obj.get() : nullptr, v2, dir, code, answer);
    }
    if (iequal(method, "GetSummaryInformation")) return _summary(vz_texts(in, "SettingData"), dir, answer);
    // The one thing that matters is the component the call is made on; the Force and Reason
    // parameters go into calls.log and aren't read here.
    if (iequal(method, "InitiateShutdown")) return _shutdown(vz_key_of(target, "Name"), dir, code);
    if (iequal(method, "ImportSystemDefinition")) return _import(vz_text(in, "SystemDefinitionFile"), dir, code);
    if (iequal(method, "RealizePlannedSystem")) return _realize(vz_text(in, "PlannedSystem"), dir, code);
    if (iequal(method, "ValidatePlannedSystem")) return _validate(target, vz_text(in, "PlannedSystem"), dir, code, answer);
    if (iequal(method, "GetErrorEx")) return _errors(dir, answer);
    if (iequal(method, "ClearSnapshotState")) return S_OK;
    // Tested after the names above, so the two switch services get here only with methods that
    // weren't matched before.
    if (iequal(_cls, "Msvm_VirtualSwitchManagementService") || iequal(_cls, "Msvm_VirtualEthernetSwitchManagementService"))
      return _switch(method, in, dir, code);
    // Whatever is left is tried as a disk method, and _disk answers WBEM_E_INVALID_METHOD for a
    // name it doesn't know.
    return _disk(target, method, in, code, answer);
  }

  static constexpr const char* names_vsms = "Msvm_VirtualSystemManagementService";

  // The elements of a string-array parameter (a scalar text counts as one).
  static std::vector<std::string> vz_texts(const object* in, std::string_view name) {
    // A null element becomes "" instead of being skipped, so the count stays that of the caller,
    // and the empty text is then refused by the handlers that parse it.
    const property* p = in ? in->find(name) : nullptr;
    std::vector<std::string> out;
    if (!p || p->val.null) return out;
    if (!(p->val.cim_type & CIM_FLAG_ARRAY)) return {p->val.as_text()};
    for (const auto& v : p->val.items) out.push_back(v.null ? "" : v.as_text());
    return out;
  }

  // The path of a stored object by its key (InstanceID, else Name).
  static std::string _ref_of(const object& o) {
    // An association that has neither key isn't meant to be passed here, as its path would have an
    // empty Name.
    const std::string id = vz_text(&o, "InstanceID");
    return id.empty() ? vz_rel(o.class_name.c_str(), "Name", vz_text(&o, "Name"))
                      : vz_rel(o.class_name.c_str(), "InstanceID", id);
  }
  // Everything that refers to the object by reference, and the object itself, gone.
  static void _drop(vz_store& st, const std::shared_ptr<object>& o) {
    // Goes one step only: the associations that refer to the object are removed, but not the
    // objects at their other ends. _destroy_machine therefore collects a machine's settings and
    // devices itself.
    const std::string ref = _ref_of(*o);
    std::vector<std::shared_ptr<object>> kept;
    for (auto& x : st.items) {
      if (x == o) continue;
      bool refers = false;
      for (const auto& p : x->props) {
        // Each reference is parsed and compared by its relative path, so one written with a host
        // or namespace in front matches as well.
        object_path a;
        if (p.val.cim_type == CIM_REFERENCE && !p.val.null && parse_object_path(p.val.s, &a) &&
            iequal(a.relpath(), ref))
          refers = true;
      }
      if (!refers) kept.push_back(x);
    }
    st.items = std::move(kept);
  }
  // The stored object a path names (its class and first key), or null.
  static std::shared_ptr<object> _named(const vz_store& st, const std::string& path) {
    // Only the first key takes part, which is enough for classes with a single key. A path of the
    // wrong class isn't refused here: the object is looked up in whichever class the path names.
    object_path p;
    if (path.empty() || !parse_object_path(path, &p) || p.keys.empty()) return nullptr;
    return st.find(p.class_name, p.keys[0].first, p.keys[0].second);
  }

  // Takes a real or a planned machine. What is removed is first gathered in a list of its own,
  // because _drop replaces st.items each time.
  HRESULT _destroy_machine(const std::string& machine_path, const std::string& dir, uint32_t* code) {
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    std::string name;
    std::shared_ptr<object> vm;
    if (vz_path_key(machine_path, "Msvm_ComputerSystem", "Name", &name)) vm = st.find("Msvm_ComputerSystem", "Name", name);
    else if (vz_path_key(machine_path, "Msvm_PlannedComputerSystem", "Name", &name))
      vm = st.find("Msvm_PlannedComputerSystem", "Name", name);
    // This comma form is used throughout: the method ran, so the HRESULT is S_OK, and the refusal
    // travels as ReturnValue 4097.
    if (!vm) return *code = vz_invalid_parameter, S_OK;
    // Its settings and devices carry its GUID in their InstanceIDs.
    std::vector<std::shared_ptr<object>> mine{vm};
    for (const auto& o : st.items) {
      value id;
      // The name is looked for anywhere in the InstanceID, which covers "Microsoft:<name>" of the
      // settings, "Microsoft:<name>\<id>" of a device and "Microsoft:Planned:<name>". New
      // instances that belong to a machine need its name in their InstanceID to be found here.
      if (o != vm && o->get("InstanceID", &id) && !id.null && names::lowered(id.s).find(names::lowered(name)) != std::string::npos)
        mine.push_back(o);
    }
    for (const auto& o : mine) _drop(st, o);
    // Saved before any file is deleted: if this fails, the machine still exists and its definition
    // files are still there.
    if (!st.save()) return WBEM_E_FAILED;
    // As Hyper-V does, the definition files of the machine and its snapshots go with it.
    for (const auto& o : mine) {
      // A definition is the settings' data root joined with its file, as "D:\VMs" and "Virtual
      // Machines\<Name>.xml". Settings without either part have no file to delete, and a file that
      // is already gone is no error.
      const std::string root = vz_text(o.get(), "ConfigurationDataRoot"), file = vz_text(o.get(), "ConfigurationFile");
      if (!iequal(o->class_name, "Msvm_VirtualSystemSettingData") || root.empty() || file.empty()) continue;
      if (const std::string host = vz_host_file(root + "\\" + file); !host.empty()) ::unlink(host.c_str());
    }
    return S_OK;
  }

  HRESULT _add_resources(const std::string& machine_path, const std::vector<std::string>& texts, bool v2,
                         const std::string& dir, uint32_t* code) {
    // Parses each text as one instance, gives it a new key and, for the second generation, links
    // it to the machine's settings.
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    std::string name;
    if (!vz_path_key(machine_path, "Msvm_ComputerSystem", "Name", &name) || !st.find("Msvm_ComputerSystem", "Name", name) ||
        texts.empty())
      return *code = vz_invalid_parameter, S_OK;
    // The machine's current settings, which its devices are components of.
    std::string settings;
    const std::string vm_ref = vz_rel("Msvm_ComputerSystem", "Name", name);
    // The loop doesn't stop at a match, so with several links the last one in the file counts.
    // Without a link, settings stays empty and the devices are added unlinked.
    for (const auto& o : st.items) {
      value a, b;
      object_path pa;
      if (iequal(o->class_name, "Msvm_SettingsDefineState") && o->get("ManagedElement", &a) && !a.null &&
          o->get("SettingData", &b) && !b.null && parse_object_path(a.s, &pa) && iequal(pa.relpath(), vm_ref))
        settings = b.s;
    }
    // A text that can't be used ends the call before save, so the devices before it in the list
    // aren't added either.
    for (const std::string& t : texts) {
      std::vector<std::shared_ptr<object>> parsed;
      if (!from_xml(t, &parsed) || parsed.size() != 1 || parsed[0]->is_class ||
          parsed[0]->class_name.size() < 12 ||
          !iequal(parsed[0]->class_name.substr(parsed[0]->class_name.size() - 11), "SettingData"))
        return *code = vz_invalid_parameter, S_OK;
      auto o = parsed[0];
      // A given InstanceID, such as that of the default setting the caller copied, is replaced.
      // The new one carries the machine's name, by which _destroy_machine finds the device.
      o->set("InstanceID", value::text("Microsoft:" + name + "\\" + vz_new_id()));
      // Names the key outright, as the sent XML need not mark one.
      o->keys = {"InstanceID"};
      st.items.push_back(o);
      if (v2 && !settings.empty()) {
        auto link = std::make_shared<object>();
        link->class_name = "Msvm_VirtualSystemSettingDataComponent";
        link->set("GroupComponent", value::text(settings, CIM_REFERENCE));
        link->set("PartComponent", value::text(_ref_of(*o), CIM_REFERENCE));
        st.items.push_back(link);
        if (iequal(vz_text(o.get(), "ResourceSubType"), "Microsoft:Hyper-V:Synthetic Disk Drive"))
          _add_boot_source(st, name, settings, *o);
      }
    }
    return st.save() ? S_OK : WBEM_E_FAILED;
  }

  // A new disk drive of a second-generation machine: a drive boot source
  // (its Msvm_LogicalIdentity naming the drive) at the end of BootSourceOrder.
  static void _add_boot_source(vz_store& st, const std::string& machine, const std::string& settings_ref,
                               const object& drive) {
    // Settings that can't be found leave the drive without a boot source; the drive itself is
    // still added.
    object_path p;
    if (!parse_object_path(settings_ref, &p)) return;
    auto settings = st.find("Msvm_VirtualSystemSettingData", "InstanceID", vz_key_of(p, "InstanceID"));
    if (!settings) return;
    auto source = std::make_shared<object>();
    source->class_name = "Msvm_BootSourceSettingData";
    // Holds the machine's name like the other InstanceIDs, so the boot source goes when the
    // machine is destroyed.
    source->set("InstanceID", value::text("Microsoft:" + machine + "\\Boot\\" + vz_new_id()));
    source->set("BootSourceType", value::integer(1, CIM_UINT16));
    st.items.push_back(source);
    auto identity = std::make_shared<object>();
    identity->class_name = "Msvm_LogicalIdentity";
    identity->set("SystemElement", value::text(_ref_of(*source), CIM_REFERENCE));
    identity->set("SameElement", value::text(_ref_of(drive), CIM_REFERENCE));
    st.items.push_back(identity);
    value order;
    // An absent or null order starts as an empty string array. value::none makes a null value, so
    // the null mark has to be cleared below or the appended path wouldn't count.
    if (!settings->get("BootSourceOrder", &order) || order.null) order = value::none(CIM_STRING | CIM_FLAG_ARRAY);
    order.null = false;
    order.items.push_back(value::text(_ref_of(*source)));
    settings->set("BootSourceOrder", order);
  }

  // Copies the sent properties over the stored ones; properties that aren't sent keep their
  // values. The instance must exist already under the same class and InstanceID, and one bad text
  // means that none of the list is saved.
  HRESULT _modify_resources(const std::vector<std::string>& texts, const std::string& dir, uint32_t* code) {
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    if (texts.empty()) return *code = vz_invalid_parameter, S_OK;
    for (const std::string& t : texts) {
      std::vector<std::shared_ptr<object>> parsed;
      value id;
      if (!from_xml(t, &parsed) || parsed.size() != 1 || !parsed[0]->get("InstanceID", &id) || id.null)
        return *code = vz_invalid_parameter, S_OK;
      auto mine = st.find(parsed[0]->class_name, "InstanceID", id.s);
      if (!mine) return *code = vz_invalid_parameter, S_OK;
      for (const auto& p : parsed[0]->props) mine->set(p.name, p.val);
    }
    return st.save() ? S_OK : WBEM_E_FAILED;
  }

  // Paths are resolved one after the other against the shrinking store, so the same path given
  // twice is refused the second time with 4097, and then nothing is removed from the file.
  HRESULT _remove_resources(const std::vector<std::string>& paths, const std::string& dir, uint32_t* code) {
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    if (paths.empty()) return *code = vz_invalid_parameter, S_OK;
    for (const std::string& path : paths) {
      auto mine = _named(st, path);
      if (!mine) return *code = vz_invalid_parameter, S_OK;
      _drop(st, mine);
    }
    return st.save() ? S_OK : WBEM_E_FAILED;
  }

  // A new machine, off, named by a new GUID, with its settings: the global
  // and system settings (first generation, ExternalDataRoot kept as given), or
  // the system settings that Msvm_SettingsDefineState links to it.
  HRESULT _define(const object* settings, bool v2, const std::string& dir, uint32_t* code, object* answer) {
    if (!settings) return *code = vz_invalid_parameter, S_OK;
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    const std::string name = vz_new_id(), element = vz_text(settings, "ElementName");
    // Adds to the loaded copy only. The first-generation check further down can still refuse the
    // call, and then none of these instances reach the file.
    auto add = [&](const char* cls) {
      auto o = std::make_shared<object>();
      o->class_name = cls;
      st.items.push_back(o);
      return o;
    };
    auto vm = add("Msvm_ComputerSystem");
    vm->set("Name", value::text(name));
    vm->set("ElementName", value::text(element));
    // 3 is the state in which a machine is off; _shutdown, _import and _realize set the same
    // value.
    vm->set("EnabledState", value::integer(3, CIM_UINT16));
    auto vs = add("Msvm_VirtualSystemSettingData");
    vs->set("InstanceID", value::text("Microsoft:" + name));
    vs->set("ElementName", value::text(element));
    if (v2) {
      vs->set("ConfigurationID", value::text(name));
      vs->set("VirtualSystemIdentifier", value::text(name));
      vs->set("VirtualSystemType", value::text("Microsoft:Hyper-V:System:Realized"));
      const std::string sub = vz_text(settings, "VirtualSystemSubType");
      // Without a subtype the machine is made as "SubType:1"; a caller that wants another kind has
      // to send it.
      vs->set("VirtualSystemSubType", value::text(sub.empty() ? "Microsoft:Hyper-V:SubType:1" : sub));
      // Its definition where the settings put it, else in the host's default folder.
      std::string root = vz_text(settings, "ConfigurationDataRoot");
      // The setting given wins, then the service's DefaultExternalDataRoot, then the fixed folder
      // below. These are texts in the instance: no folder or definition file is made here.
      if (root.empty())
        for (const auto& o : st.items)
          if (!o->is_class && iequal(o->class_name, "Msvm_VirtualSystemManagementServiceSettingData"))
            root = vz_text(o.get(), "DefaultExternalDataRoot");
      vs->set("ConfigurationDataRoot", value::text(root.empty() ? "C:\\ProgramData\\Microsoft\\Windows\\Hyper-V" : root));
      vs->set("ConfigurationFile", value::text("Virtual Machines\\" + name + ".xml"));
      auto link = add("Msvm_SettingsDefineState");
      link->set("ManagedElement", value::text(_ref_of(*vm), CIM_REFERENCE));
      link->set("SettingData", value::text(_ref_of(*vs), CIM_REFERENCE));
    } else {
      const property* root = settings->find("ExternalDataRoot");
      // An empty ExternalDataRoot is accepted, an absent or null one isn't.
      if (!root || root->val.null) return *code = vz_invalid_parameter, S_OK;  // always written by the engine
      vs->set("SystemName", value::text(name));
      vs->set("SettingType", value::integer(3, CIM_UINT16));
      auto g = add("Msvm_VirtualSystemGlobalSettingData");
      g->set("InstanceID", value::text("Microsoft:" + name + "\\global"));
      g->set("ElementName", value::text(element));
      g->set("SystemName", value::text(name));
      // Kept in the global settings, and not in vs as the second generation does with its
      // ConfigurationDataRoot.
      g->set("ExternalDataRoot", value::text(root->val.as_text()));
    }
    if (!st.save()) return WBEM_E_FAILED;
    answer->set(v2 ? "ResultingSystem" : "DefinedSystem", value::text(_ref_of(*vm), CIM_REFERENCE));
    return S_OK;
  }

  // The summary of each setting's machine: its Heartbeat as the file gives it
  // (null when it has none), and its Name.
  HRESULT _summary(const std::vector<std::string>& settings, const std::string& dir, object* answer) {
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    // Starts as a null array of objects and is marked not null at once, so that an empty request
    // is answered with an empty list.
    value list = value::none(CIM_OBJECT | CIM_FLAG_ARRAY);
    list.null = false;
    // Each path gives one entry in the order asked for. A path that names nothing gives an entry
    // with an empty Name and a null Heartbeat rather than an error.
    for (const std::string& path : settings) {
      auto s = _named(st, path);
      std::string name = s ? vz_text(s.get(), "ConfigurationID") : "";
      // The machine's name is taken from the first of ConfigurationID, SystemName and
      // VirtualSystemIdentifier that isn't empty, which covers the settings and snapshots of both
      // generations.
      if (s && name.empty()) name = vz_text(s.get(), "SystemName");
      if (s && name.empty()) name = vz_text(s.get(), "VirtualSystemIdentifier");
      auto vm = name.empty() ? nullptr : st.find("Msvm_ComputerSystem", "Name", name);
      auto o = std::make_shared<object>();
      o->class_name = "Msvm_SummaryInformation";
      o->set("Name", value::text(name));
      value beat;
      o->set("Heartbeat", vm && vm->get("Heartbeat", &beat) ? beat : value::none(CIM_UINT16));
      list.items.push_back(value::embedded(o));
    }
    answer->set("SummaryInformation", list);
    return S_OK;
  }

  // The guest shuts down: its machine is off.
  HRESULT _shutdown(const std::string& component, const std::string& dir, uint32_t* code) {
    // Goes from the component's Name to its SystemName and from there to the machine; a break in
    // that chain is answered with 4097.
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    auto c = component.empty() ? nullptr : st.find("Msvm_ShutdownComponent", "Name", component);
    auto vm = c ? st.find("Msvm_ComputerSystem", "Name", vz_text(c.get(), "SystemName")) : nullptr;
    if (!vm) return *code = vz_invalid_parameter, S_OK;
    // A scripted guest answers and goes on running (its reads play it).
    const std::string name = vz_text(vm.get(), "Name");
    std::istringstream in(vz_read(dir + "/vm_state.cfg"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::string who, what;
      if (l >> who >> what && what == "keeps_running" && iequal(who, name)) {
        // This line is what arms "keeps_running" in vz_play_transitions. It is written with the
        // name as vm_state.cfg spells it, since the lines are later compared letter by letter. The
        // store isn't saved here, so the machine stays in its state.
        std::ofstream(dir + "/state_reads.log", std::ios::app) << "shutdown " << who << "\n";
        return S_OK;
      }
    }
    vm->set("EnabledState", value::integer(3, CIM_UINT16));
    return st.save() ? S_OK : WBEM_E_FAILED;
  }

  // A definition file's machine planned (its Name the file's stem), then made real.
  HRESULT _import(const std::string& file, const std::string& dir, uint32_t* code) {
    const std::string host = vz_host_file(file);
    // For "D:\in\web.xml" the slash is at 5 and the dot at 9, which gives the name "web". The last
    // dot counts, so "web.v2.xml" becomes "web.v2". A name like ".xml" has no stem and is refused
    // by the check below.
    const size_t slash = file.find_last_of("\\/"), dot = file.rfind('.');
    if (host.empty() || !vz_regular(host) || dot == std::string::npos || dot <= slash + 1)
      return *code = vz_invalid_parameter, S_OK;
    const std::string name = file.substr(slash + 1, dot - slash - 1);
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    // A machine or plan of this name exists already; that is a failed change (32768), as the
    // parameter itself is in order.
    if (st.find("Msvm_ComputerSystem", "Name", name) || st.find("Msvm_PlannedComputerSystem", "Name", name))
      return *code = vz_failed, S_OK;
    auto o = std::make_shared<object>();
    o->class_name = "Msvm_PlannedComputerSystem";
    o->set("Name", value::text(name));
    o->set("ElementName", value::text(name));
    o->set("EnabledState", value::integer(3, CIM_UINT16));
    st.items.push_back(o);
    // Its settings, which the importer then moves to this host's roots.
    auto settings = std::make_shared<object>();
    settings->class_name = "Msvm_VirtualSystemSettingData";
    // Has the name in it, so that _destroy_machine of the plan takes these settings along; the
    // disks below do the same.
    settings->set("InstanceID", value::text("Microsoft:Planned:" + name));
    settings->set("ElementName", value::text(name));
    settings->set("ConfigurationID", value::text(name));
    settings->set("VirtualSystemType", value::text("Microsoft:Hyper-V:System:Planned"));
    st.items.push_back(settings);
    // Its disks at the paths the definition names, which the importer moves too.
    const std::vector<std::string> disks = _defined_disks(host);
    for (size_t i = 0; i < disks.size(); ++i) {
      auto disk = std::make_shared<object>();
      disk->class_name = "Msvm_StorageAllocationSettingData";
      disk->set("InstanceID", value::text("Microsoft:" + name + "\\Disk" + std::to_string(i) + "\\L"));
      disk->set("ResourceType", value::integer(31, CIM_UINT16));
      disk->set("ResourceSubType", value::text("Microsoft:Hyper-V:Virtual Hard Disk"));
      // The path is taken over as the definition gives it and isn't checked on this host, since it
      // may belong to the machine's former one.
      disk->set("HostResource", value::strings({disks[i]}));
      st.items.push_back(disk);
    }
    return st.save() ? S_OK : WBEM_E_FAILED;
  }
  // The "pathname" texts of a definition's drives of type VHD or VHDX, in
  // file order (a definition of at most 1 MiB; at most 64 disks). Hyper-V
  // writes its definitions in UTF-16 with a byte-order mark; 8-bit text is
  // read as it is.
  static std::vector<std::string> _defined_disks(const std::string& host) {
    // A plain text scan, not an XML parser: it looks for drive elements and, inside each, for the
    // texts of type and pathname.
    std::vector<std::string> out;
    std::ifstream in(host, std::ios::binary);
    std::string text(1 << 20, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    // FF FE is the little-endian byte-order mark. It is skipped and the rest turned into UTF-8,
    // because the tag searches below work on 8-bit text.
    if (text.size() >= 2 && uint8_t(text[0]) == 0xff && uint8_t(text[1]) == 0xfe) {
      text = plat::utf16_to_utf8(plat::utf16le_units(text.data() + 2, text.size() - 2));
    }
    // The text of the first element with this tag, with attributes skipped by going on to the next
    // '>'. In "<type>VHD</type>" that is at 5 and the closing tag at 9, giving the 3 characters
    // from 6. A missing part gives "". Entities such as &amp; are left as they are.
    const auto element = [](const std::string& within, const char* tag) {
      const std::string open = std::string("<") + tag, close = std::string("</") + tag + ">";
      const size_t at = within.find(open), body = at == std::string::npos ? at : within.find('>', at);
      const size_t end = body == std::string::npos ? body : within.find(close, body);
      return end == std::string::npos ? std::string() : within.substr(body + 1, end - body - 1);
    };
    // The tag is searched without its '>', so numbered elements such as "<drive0>" are found too,
    // and "</drive" ends them in the same way.
    for (size_t at = text.find("<drive"); at != std::string::npos && out.size() < 64; at = text.find("<drive", at + 1)) {
      const size_t end = text.find("</drive", at);
      // A drive that isn't closed, for instance where the 1 MiB limit cut the text, ends the scan;
      // the drives before it are kept.
      if (end == std::string::npos) break;
      const std::string drive = text.substr(at, end - at);
      const std::string type = element(drive, "type"), path = element(drive, "pathname");
      if ((type == "VHD" || type == "VHDX") && !path.empty()) out.push_back(path);
    }
    return out;
  }
  // A validation runs as a job whose errors GetErrorEx gives: the lines of
  // validation_errors.txt, each one error's CIM-XML text.
  HRESULT _validate(const object_path& target, const std::string& planned, const std::string& dir, uint32_t* code,
                    object* answer) {
    // Loads the store only to make sure that the plan exists; nothing is changed or saved.
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    std::string name;
    if (!vz_path_key(planned, "Msvm_PlannedComputerSystem", "Name", &name) ||
        !st.find("Msvm_PlannedComputerSystem", "Name", name))
      return *code = vz_invalid_parameter, S_OK;
    *code = vz_job_started;
    // The job reports state 4 on its first fetch and 7 after that. The code 4096 set above tells
    // invoke to leave this Job in place.
    const std::string id = "validate-" + std::to_string(::getpid()) + "-" + std::to_string(++_jobs);
    answer->set("Job", value::text(add_job(target.namespace_path, id, {{4, 0, ""}, {7, 0, ""}}, "Msvm_ConcreteJob"),
                                   CIM_REFERENCE));
    return S_OK;
  }
  static HRESULT _errors(const std::string& dir, object* answer) {
    // The errors belong to the namespace, not to the job that was asked, so each job gives the
    // same ones. Without the file the answer has no Errors at all; a file with no text sets an
    // empty list.
    std::ifstream in(dir + "/validation_errors.txt");
    if (!in) return S_OK;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    answer->set("Errors", value::strings(lines));
    return S_OK;
  }
  HRESULT _realize(const std::string& planned, const std::string& dir, uint32_t* code) {
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    std::string name;
    std::shared_ptr<object> p;
    if (vz_path_key(planned, "Msvm_PlannedComputerSystem", "Name", &name)) p = st.find("Msvm_PlannedComputerSystem", "Name", name);
    if (!p) return *code = vz_invalid_parameter, S_OK;
    // The instance is changed in place and keeps its Name, so the settings and disks whose
    // InstanceIDs hold that name remain the machine's.
    p->class_name = "Msvm_ComputerSystem";
    p->set("EnabledState", value::integer(3, CIM_UINT16));
    return st.save() ? S_OK : WBEM_E_FAILED;
  }

  // The switch services: switches, ports and internal ethernet ports by their
  // Name; the second generation's switch named by its ConfigurationID.
  HRESULT _switch(const std::string& method, const object* in, const std::string& dir, uint32_t* code) {
    // Handles creating, connecting and deleting for both switch services; the method name tells
    // which class and which parameter is meant.
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    auto add = [&](const char* cls, const std::string& name, const std::string& element) {
      auto o = std::make_shared<object>();
      o->class_name = cls;
      o->set("Name", value::text(name));
      o->set("ElementName", value::text(element));
      st.items.push_back(o);
      return o;
    };
    auto link = [&](const char* cls, const std::string& a, const std::string& b) {
      auto o = std::make_shared<object>();
      o->class_name = cls;
      o->set("Antecedent", value::text(a, CIM_REFERENCE));
      o->set("Dependent", value::text(b, CIM_REFERENCE));
      st.items.push_back(o);
    };
    const std::string name = vz_text(in, "Name"), friendly = vz_text(in, "FriendlyName");
    if (iequal(method, "CreateSwitch") || iequal(method, "CreateSwitchPort") ||
        iequal(method, "CreateInternalEthernetPortDynamicMac")) {
      const char* cls = iequal(method, "CreateSwitch") ? "Msvm_VirtualSwitch"
                        : iequal(method, "CreateSwitchPort") ? "Msvm_SwitchPort" : "Msvm_InternalEthernetPort";
      // A Name is unique within its class: a port may share the name of a switch, but two switches
      // may not share one.
      if (name.empty() || st.find(cls, "Name", name)) return *code = vz_invalid_parameter, S_OK;
      // The switch has to exist, but the new port keeps no record of which one it was made on.
      if (iequal(method, "CreateSwitchPort") && !_named(st, vz_text(in, "VirtualSwitch")))
        return *code = vz_invalid_parameter, S_OK;
      auto o = add(cls, name, friendly);
      // An internal port comes with its endpoint "EP-<Name>", and the association runs from the
      // port to the endpoint. ConnectSwitchPort needs such an endpoint as its LANEndpoint.
      if (iequal(method, "CreateInternalEthernetPortDynamicMac"))
        link("Msvm_DeviceSAPImplementation", _ref_of(*o), _ref_of(*add("CIM_LanEndpoint", "EP-" + name, friendly)));
      return st.save() ? S_OK : WBEM_E_FAILED;
    }
    if (iequal(method, "ConnectSwitchPort")) {
      auto port = _named(st, vz_text(in, "SwitchPort")), ep = _named(st, vz_text(in, "LANEndpoint"));
      if (!port || !ep) return *code = vz_invalid_parameter, S_OK;
      // Nothing checks for an earlier connection, so each call adds an association.
      link("Msvm_ActiveConnection", _ref_of(*port), _ref_of(*ep));
      return st.save() ? S_OK : WBEM_E_FAILED;
    }
    if (iequal(method, "DefineSystem")) {
      const property* p = in ? in->find("SystemSettings") : nullptr;
      const object* sw = p && p->val.cim_type == CIM_OBJECT ? p->val.obj.get() : nullptr;
      // The caller picks the identifier, and it becomes the Name. An empty one or one in use is
      // refused.
      const std::string id = vz_text(sw, "ConfigurationID");
      if (id.empty() || st.find("Msvm_VirtualEthernetSwitch", "Name", id)) return *code = vz_invalid_parameter, S_OK;
      add("Msvm_VirtualEthernetSwitch", id, vz_text(sw, "ElementName"));
      return st.save() ? S_OK : WBEM_E_FAILED;
    }
    // What remains are the delete methods, which differ only in the parameter that holds the path.
    // A method name that isn't among them is invalid.
    const char* param = iequal(method, "DeleteSwitch")                 ? "VirtualSwitch"
                        : iequal(method, "DeleteSwitchPort")           ? "SwitchPort"
                        : iequal(method, "DeleteInternalEthernetPort") ? "InternalEthernetPort"
                        : iequal(method, "DestroySystem")              ? "AffectedSystem"
                                                                       : nullptr;
    if (!param) return WBEM_E_INVALID_METHOD;
    auto o = _named(st, vz_text(in, param));
    if (!o) return *code = vz_invalid_parameter, S_OK;
    // The endpoint was made along with the port and is found by the same "EP-" rule. _drop also
    // removes the associations that refer to either of them.
    if (iequal(method, "DeleteInternalEthernetPort"))
      if (auto ep = st.find("CIM_LanEndpoint", "Name", "EP-" + vz_text(o.get(), "Name"))) _drop(st, ep);
    _drop(st, o);
    return st.save() ? S_OK : WBEM_E_FAILED;
  }

  HRESULT _state_change(const object_path& target, const object* in, const std::string& dir, uint32_t* code,
                        object* answer) {
    const std::string name = vz_key_of(target, "Name");
    if (name.empty()) return WBEM_E_INVALID_OBJECT_PATH;
    const property* requested = in ? in->find("RequestedState") : nullptr;
    // Checked before the conversion to uint16 below: the accepted requests are 2 to 32768.
    if (!requested || requested->val.null || requested->val.i < 2 || requested->val.i > 32768)
      return *code = vz_invalid_parameter, S_OK;
    // Scripts come before the store, so a "fail" line is answered even for a machine that
    // instances.xml doesn't hold.
    const std::string scripted = vz_scripted_state(dir, name, requested->val.i, code);
    if (scripted == "fail") return S_OK;
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    auto vm = st.find(iequal(target.class_name, "Msvm_PlannedComputerSystem") ? "Msvm_PlannedComputerSystem"
                                                                                : "Msvm_ComputerSystem",
                      "Name", name);
    if (!vm) return *code = vz_invalid_parameter, S_OK;
    vm->set("EnabledState", value::integer(requested->val.i, CIM_UINT16));
    if (!st.save()) return WBEM_E_FAILED;
    // The new state is saved before the job is handed out, so a query sees it even while the job
    // still reports state 4.
    if (scripted == "job") {
      *code = vz_job_started;
      const std::string id = "state-" + std::to_string(::getpid()) + "-" + std::to_string(++_jobs);
      answer->set("Job", value::text(add_job(target.namespace_path, id, {{4, 0, ""}, {7, 0, ""}}, "Msvm_ConcreteJob"),
                                     CIM_REFERENCE));
    }
    return S_OK;
  }

  // The association that names a machine's newest snapshot.
  static const char* _link_class(bool v2) { return v2 ? "Msvm_MostCurrentSnapshotInBranch" : "Msvm_PreviousSettingData"; }
  // Makes the snapshot the machine's newest by dropping the machine's earlier link of this class
  // and adding a new one, which keeps it to one link per machine. An empty snapshot_id only drops.
  static void _link(vz_store& st, bool v2, const std::string& machine, const std::string& snapshot_id) {
    const char* cls = _link_class(v2);
    const std::string vm_ref = vz_rel("Msvm_ComputerSystem", "Name", machine);
    std::vector<std::shared_ptr<object>> kept;
    for (auto& o : st.items) {
      value v;
      if (iequal(o->class_name, cls) && o->get(v2 ? "Antecedent" : "ManagedElement", &v) && !v.null) {
        object_path p;
        // Compares the machine by its Name key alone, so a reference in another spelling or with a
        // namespace in front is replaced as well.
        if (parse_object_path(v.s, &p) && iequal(vz_key_of(p, "Name"), machine)) continue;
      }
      kept.push_back(o);
    }
    st.items = std::move(kept);
    if (snapshot_id.empty()) return;
    auto link = std::make_shared<object>();
    link->class_name = cls;
    link->set(v2 ? "Antecedent" : "ManagedElement", value::text(vm_ref, CIM_REFERENCE));
    link->set(v2 ? "Dependent" : "SettingData",
              value::text(vz_rel("Msvm_VirtualSystemSettingData", "InstanceID", snapshot_id), CIM_REFERENCE));
    st.items.push_back(link);
  }
  static std::shared_ptr<object> _snapshot_of(const vz_store& st, const std::string& path) {
    std::string id;
    if (!vz_path_key(path, "Msvm_VirtualSystemSettingData", "InstanceID", &id)) return nullptr;
    return st.find("Msvm_VirtualSystemSettingData", "InstanceID", id);
  }
  // Each generation records the snapshot's machine in another property; _snapshot writes the same
  // two that are read here.
  static std::string _machine_of(const object& snapshot, bool v2) {
    value v;
    return snapshot.get(v2 ? "VirtualSystemIdentifier" : "SystemName", &v) && !v.null ? v.s : "";
  }

  // Adds the snapshot's settings and makes it the machine's newest. It records the name and links
  // only; no disk or memory state is copied.
  HRESULT _snapshot(const std::string& machine_path, bool v2, const std::string& dir, uint32_t* code) {
    vz_store st;
    std::string name;
    if (!st.load(dir)) return WBEM_E_FAILED;
    if (!vz_path_key(machine_path, "Msvm_ComputerSystem", "Name", &name)) return *code = vz_invalid_parameter, S_OK;
    auto vm = st.find("Msvm_ComputerSystem", "Name", name);
    if (!vm) return *code = vz_invalid_parameter, S_OK;
    value element;
    vm->get("ElementName", &element);
    // Counts the settings instances of the whole namespace, current settings and snapshots of all
    // machines. With two of them, a machine "web" gets a snapshot "web - (2)".
    size_t count = 0;
    for (const auto& o : st.items) count += iequal(o->class_name, "Msvm_VirtualSystemSettingData") ? 1 : 0;
    auto s = std::make_shared<object>();
    s->class_name = "Msvm_VirtualSystemSettingData";
    const std::string id = "Microsoft:" + vz_new_id();
    s->set("InstanceID", value::text(id));
    // A machine without an ElementName lends its Name to the snapshot.
    s->set("ElementName", value::text((element.null ? name : element.s) + " - (" + std::to_string(count) + ")"));
    if (v2) {
      s->set("VirtualSystemType", value::text(vz_realized));
      s->set("VirtualSystemIdentifier", value::text(name));
    } else {
      s->set("SettingType", value::integer(5, CIM_UINT16));
      s->set("SystemName", value::text(name));
    }
    st.items.push_back(s);
    _link(st, v2, name, id);
    return st.save() ? S_OK : WBEM_E_FAILED;
  }

  // Changes the properties this provider knows about and leaves the others alone, unlike
  // _modify_resources, which copies whatever is sent.
  HRESULT _rename(const std::shared_ptr<object>& setting, const std::string& dir, uint32_t* code) {
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    value id, element;
    if (setting && iequal(setting->class_name, "Msvm_VirtualSystemGlobalSettingData")) {
      // The first generation's global settings: the start-up action changed.
      value action;
      auto global = setting->get("InstanceID", &id) && !id.null
                        ? st.find("Msvm_VirtualSystemGlobalSettingData", "InstanceID", id.s)
                        : nullptr;
      if (!global || !setting->get("AutomaticStartupAction", &action) || action.null)
        return *code = vz_invalid_parameter, S_OK;
      global->set("AutomaticStartupAction", value::integer(action.i, CIM_UINT16));
      return st.save() ? S_OK : WBEM_E_FAILED;
    }
    // ElementName must be in the sent settings even when only the boot order or a data root is to
    // change, as it is written back each time.
    if (!setting || !setting->get("InstanceID", &id) || id.null || !setting->get("ElementName", &element))
      return *code = vz_invalid_parameter, S_OK;
    auto mine = st.find("Msvm_VirtualSystemSettingData", "InstanceID", id.s);
    if (!mine) return *code = vz_invalid_parameter, S_OK;
    mine->set("ElementName", element);
    // A root that is absent or null keeps its stored value. Only the text in the settings moves;
    // no file does.
    for (const char* root : {"ConfigurationDataRoot", "SnapshotDataRoot", "SwapFileDataRoot"})
      if (value v; setting->get(root, &v) && !v.null) mine->set(root, v);
    // The order is replaced as a whole, so the caller has to send the complete list.
    if (value order; setting->get("BootSourceOrder", &order) && !order.null) mine->set("BootSourceOrder", order);
    return st.save() ? S_OK : WBEM_E_FAILED;
  }

  // Applying means that the machine's link to its newest snapshot now names this one. The
  // machine's state and devices stay as they are.
  HRESULT _apply(const std::string& snapshot_path, bool v2, const std::string& dir, uint32_t* code) {
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    auto s = _snapshot_of(st, snapshot_path);
    if (!s || _machine_of(*s, v2).empty()) return *code = vz_invalid_parameter, S_OK;
    value id;
    s->get("InstanceID", &id);
    _link(st, v2, _machine_of(*s, v2), id.s);
    return st.save() ? S_OK : WBEM_E_FAILED;
  }

  // Removes the snapshot with the associations that name it, the machine's link to its newest
  // snapshot among them; no other snapshot takes that place.
  HRESULT _remove(const std::string& snapshot_path, const std::string& dir, uint32_t* code) {
    vz_store st;
    if (!st.load(dir)) return WBEM_E_FAILED;
    auto s = _snapshot_of(st, snapshot_path);
    if (!s) return *code = vz_invalid_parameter, S_OK;
    value id;
    s->get("InstanceID", &id);
    const std::string ref = vz_rel("Msvm_VirtualSystemSettingData", "InstanceID", id.s);
    std::vector<std::shared_ptr<object>> kept;
    for (auto& o : st.items) {
      if (o == s) continue;
      bool refers = false;
      for (const auto& p : o->props)
        if (p.val.cim_type == CIM_REFERENCE && !p.val.null && p.val.s == ref) refers = true;
      if (!refers) kept.push_back(o);
    }
    st.items = std::move(kept);
    return st.save() ? S_OK : WBEM_E_FAILED;
  }

  HRESULT _disk(const object_path& target, const std::string& method, const object* in, uint32_t* code,
                object* answer) {
    namespace ps = plat::storage;
    // Absent parameters come out as "" and -1, which the functions below refuse with 4097, so they
    // aren't tested here.
    const std::string path = vz_text(in, "Path");
    const int64_t size = vz_int(in, "MaxInternalSize");
    if (iequal(method, "CreateFixedVirtualHardDisk")) return *code = vz_create_disk(path, 2, size, ""), S_OK;
    if (iequal(method, "CreateDynamicVirtualHardDisk")) return *code = vz_create_disk(path, 3, size, ""), S_OK;
    if (iequal(method, "CreateDifferencingVirtualHardDisk"))
      return *code = vz_create_disk(path, 4, size, vz_text(in, "ParentPath")), S_OK;
    if (iequal(method, "CreateVirtualHardDisk")) {
      const property* p = in ? in->find("VirtualDiskSettingData") : nullptr;
      const object* d = p && p->val.cim_type == CIM_OBJECT ? p->val.obj.get() : nullptr;
      const std::string parent = vz_text(d, "ParentPath");
      const int64_t t = vz_int(d, "Type");
      // A ParentPath makes the disk differencing whatever Type says. Without one Type decides, and
      // a Type of 4 is then refused for its empty parent.
      return *code = vz_create_disk(vz_text(d, "Path"), parent.empty() ? int(t) : 4, vz_int(d, "MaxInternalSize"), parent),
             S_OK;
    }
    if (iequal(method, "Mount") || iequal(method, "AttachVirtualHardDisk")) {
      const std::string host = vz_host_file(path);
      ps::image_format_e f;
      const property* ro = in ? in->find("ReadOnly") : nullptr;
      uint64_t disk = 0;
      if (host.empty() || !ps::image_format_of(host, &f) || !vz_regular(host)) return *code = vz_invalid_parameter, S_OK;
      // Without a ReadOnly parameter, which Mount doesn't declare, the image is attached for
      // writing. The disk number isn't part of the answer; Msvm_MountedStorageImage lists it.
      return *code = ps::attach_image(host, f, ro && !ro->val.null && ro->val.b, &disk) ? 0 : vz_failed, S_OK;
    }
    if (iequal(method, "Unmount") || iequal(method, "DetachVirtualHardDisk")) {
      // Unmount names the file by its Path parameter, while DetachVirtualHardDisk is called on a
      // mounted image whose Name is the path.
      const std::string host = vz_host_file(iequal(method, "Unmount") ? path : vz_key_of(target, "Name"));
      // The image is looked up among the attached ones by its host path; a file that isn't
      // attached is answered with 4097.
      for (const auto& a : ps::attached_images())
        if (!host.empty() && a.image == host) return *code = ps::detach_image(a.disk) ? 0 : vz_failed, S_OK;
      return *code = vz_invalid_parameter, S_OK;
    }
    if (iequal(method, "GetVirtualHardDiskSettingData")) {
      const std::string host = vz_host_file(path);
      std::string json;
      const char* fmt = vz_qemu_format(path);
      // The format is given to qemu-img outright from the extension, so a file whose content is of
      // another format makes the tool fail instead of being reported as something else.
      if (host.empty() || !fmt || !vz_regular(host) || !vz_run({vz_qemu_img, "info", "-f", fmt, "--output=json", host}, &json))
        return *code = vz_invalid_parameter, S_OK;
      object d;
      d.class_name = "Msvm_VirtualHardDiskSettingData";
      d.set("InstanceID", value::text("Microsoft:" + path));
      d.set("Path", value::text(path));
      // Follows the format qemu-img reports: 3 for VHDX and 2 for the others.
      d.set("Format", value::integer(vz_json_text(json, "format") == "vhdx" ? 3 : 2, CIM_UINT16));
      // 64-bit integers are carried as decimal text, as vz_int expects them on the way in.
      d.set("MaxInternalSize", value::text(std::to_string(vz_json_number(json, "virtual-size")), CIM_UINT64));
      answer->set("SettingData", value::text(to_xml(d, {false, false, true})));
      return S_OK;
    }
    return WBEM_E_INVALID_METHOD;
  }

  std::string _cls;
  // Numbers the jobs this object makes. It is atomic because one provider object serves the calls
  // of both namespaces.
  std::atomic<uint64_t> _jobs{0};
};

const char* const vz_method_classes[] = {"Msvm_ComputerSystem", "Msvm_ShutdownComponent", "Msvm_PlannedComputerSystem",
                                         "Msvm_ConcreteJob", "Msvm_VirtualSystemManagementService",
                                         "Msvm_VirtualSystemSnapshotService", "Msvm_ImageManagementService",
                                         "Msvm_MountedStorageImage", "Msvm_VirtualSwitchManagementService",
                                         "Msvm_VirtualEthernetSwitchManagementService"};

// Folds slashes and case as vz_second does and also drops leading slashes, so
// "//root/Virtualization" counts. Other namespaces, those below these two included, don't match.
bool vz_namespace(std::string_view ns) {
  std::string k;
  for (char c : ns) k += c == '/' ? '\\' : names::lower(c);
  while (!k.empty() && k[0] == '\\') k.erase(0, 1);
  return k == "root\\virtualization" || k == "root\\virtualization\\v2";
}

}  // namespace

// The second generation's primordial pools and the default settings their
// capabilities name (ValueRole 0), as a Hyper-V host always has them; a
// namespace whose instances.xml holds pools of its own keeps only those.
void virtualization_defaults(std::string_view ns, std::vector<std::shared_ptr<object>>* found) {
  std::string k;
  for (char c : ns) k += c == '/' ? '\\' : names::lower(c);
  while (!k.empty() && k[0] == '\\') k.erase(0, 1);
  if (k != "root\\virtualization\\v2") return;
  // A single pool among the instances found turns all the defaults off, so a test that brings its
  // own pools must bring all it needs.
  for (const auto& o : *found)
    if (!o->is_class && iequal(o->class_name, "Msvm_ResourcePool")) return;
  // One row for each kind of resource: tag goes into the InstanceIDs, sub is the ResourceSubType,
  // cls the class of the default setting and type its ResourceType.
  struct kind {
    const char *tag, *sub, *cls;
    int64_t type;
  };
  static constexpr kind kinds[] = {
      {"SCSI", "Microsoft:Hyper-V:Synthetic SCSI Controller", "Msvm_ResourceAllocationSettingData", 6},
      {"DD", "Microsoft:Hyper-V:Synthetic Disk Drive", "Msvm_ResourceAllocationSettingData", 17},
      {"DVD", "Microsoft:Hyper-V:Synthetic DVD Drive", "Msvm_ResourceAllocationSettingData", 16},
      {"HD", "Microsoft:Hyper-V:Virtual Hard Disk", "Msvm_StorageAllocationSettingData", 31},
      {"CD", "Microsoft:Hyper-V:Virtual CD/DVD Disk", "Msvm_StorageAllocationSettingData", 31},
      {"SEP", "Microsoft:Hyper-V:Synthetic Ethernet Port", "Msvm_SyntheticEthernetPortSettingData", 10},
      {"EEP", "Microsoft:Hyper-V:Emulated Ethernet Port", "Msvm_EmulatedEthernetPortSettingData", 10},
  };
  auto add = [found](const char* cls) {
    auto o = std::make_shared<object>();
    o->class_name = cls;
    found->push_back(o);
    return o;
  };
  // Each of the 7 rows makes five instances, 35 in all. They form the chain a client follows:
  // pool, Msvm_ElementCapabilities, capabilities, Msvm_SettingsDefineCapabilities, default
  // setting.
  for (const kind& d : kinds) {
    // For "DD" the pool is "Microsoft:Primordial\DD", its capabilities add "\Capabilities" to
    // that, and the setting is "Microsoft:Definition\DD\Default". The references below are built
    // from the same strings, so a change to one form has to be made in both places.
    const std::string tag = std::string("Microsoft:Primordial\\") + d.tag, def_id = std::string("Microsoft:Definition\\") + d.tag + "\\Default";
    auto pool = add("Msvm_ResourcePool");
    pool->set("InstanceID", value::text(tag));
    pool->set("ResourceSubType", value::text(d.sub));
    pool->set("Primordial", value::boolean(true));
    auto caps = add("Msvm_AllocationCapabilities");
    caps->set("InstanceID", value::text(tag + "\\Capabilities"));
    caps->set("ResourceSubType", value::text(d.sub));
    auto setting = add(d.cls);
    setting->set("InstanceID", value::text(def_id));
    setting->set("ResourceSubType", value::text(d.sub));
    setting->set("ResourceType", value::integer(d.type, CIM_UINT16));
    auto element = add("Msvm_ElementCapabilities");
    element->set("ManagedElement", value::text(vz_rel("Msvm_ResourcePool", "InstanceID", tag), CIM_REFERENCE));
    element->set("Capabilities", value::text(vz_rel("Msvm_AllocationCapabilities", "InstanceID", tag + "\\Capabilities"), CIM_REFERENCE));
    auto defines = add("Msvm_SettingsDefineCapabilities");
    defines->set("GroupComponent", value::text(vz_rel("Msvm_AllocationCapabilities", "InstanceID", tag + "\\Capabilities"), CIM_REFERENCE));
    defines->set("PartComponent", value::text(vz_rel(d.cls, "InstanceID", def_id), CIM_REFERENCE));
    defines->set("ValueRole", value::integer(0, CIM_UINT16));
  }
}

// Plays the scripted machine states for a query and records its text. It does nothing for other
// namespaces or when the namespace has no directory.
void virtualization_query(std::string_view ns, std::string_view text) {
  if (!vz_namespace(ns)) return;
  const std::string dir = provider_ns_dir(std::string(ns));
  struct stat st{};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Class names have no regard to case in WQL, so the text is lowered first. Queries that don't
  // mention the machine class don't use up a scripted read.
  if (names::lowered(std::string(text)).find("msvm_computersystem") != std::string::npos)
    vz_play_transitions(dir, std::string(text));
  // Only while the file is there: a test that wants the queries makes it.
  if (::stat((dir + "/queries.log").c_str(), &st) != 0 || size_t(st.st_size) > vz_max_log) return;
  std::ofstream(dir + "/queries.log", std::ios::app) << text << "\n";
}

namespace {
// Tells whether the schema text has been built; read through virtualization_schema_made.
std::atomic<bool> vz_schema_made{false};
}  // namespace

// Made on the first query of a virtualization namespace: every other namespace's
// queries (a file server's page files among them) neither run its code nor keep its text.
const char* virtualization_schema(std::string_view ns) {
  if (!vz_namespace(ns)) return nullptr;
  // A function-local static: built once, by the first call that gets past the namespace check,
  // even with several threads. The text lives on to the end of the program, so the pointer
  // returned stays valid.
  static const std::string text = [] {
    vz_schema_made = true;
    return vz_schema_text();
  }();
  return text.c_str();
}

bool virtualization_schema_made() { return vz_schema_made; }

std::shared_ptr<provider> virtualization_provider(std::string_view ns, std::string_view cls) {
  // Both namespaces share these objects, which hold no namespace of their own; the generation is
  // taken from the target path of each call.
  static const std::vector<std::shared_ptr<vz_methods_c>> providers = [] {
    std::vector<std::shared_ptr<vz_methods_c>> v;
    for (const char* c : vz_method_classes) v.push_back(std::make_shared<vz_methods_c>(c));
    return v;
  }();
  if (!vz_namespace(ns)) return nullptr;
  for (size_t i = 0; i < std::size(vz_method_classes); ++i)
    if (iequal(cls, vz_method_classes[i])) return providers[i];
  // A class without methods here: the caller gets no provider for it.
  return nullptr;
}

}  // namespace cim
