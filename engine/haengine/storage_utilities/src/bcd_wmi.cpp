#include "storage_utilities/bcd_wmi.h"

#include <algorithm>
#include <iterator>

#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace win32::bcd {
namespace {

using wmi::VARIANT;

const char16_t* const wmi_namespace = u"\\root\\WMI";

struct element_name_s {
  uint32_t type;
  const char16_t* name;
};
// In ascending order of type.
const element_name_s element_names[] = {
    {0x11000001, u"ApplicationDevice"}, {0x12000002, u"ApplicationPath"}, {0x12000004, u"Description"},
    {0x12000005, u"PreferredLocale"}, {0x12000016, u"UsbDebuggerTargetName"}, {0x12000030, u"LoadOptionsString"},
    {0x14000006, u"InheritedObjects"}, {0x14000008, u"RecoverySequence"}, {0x15000007, u"TruncatePhysicalMemory"},
    {0x15000011, u"DebuggerType"}, {0x15000012, u"SerialDebuggerPortAddress"}, {0x15000013, u"SerialDebuggerPort"},
    {0x15000014, u"SerialDebuggerBaudRate"}, {0x15000015, u"1394DebuggerChannel"},
    {0x15000018, u"DebuggerStartPolicy"}, {0x15000022, u"EmsPort"}, {0x15000023, u"EmsBaudRate"},
    {0x15000047, u"ConfigAccessPolicy"}, {0x16000009, u"AutoRecoveryEnabled"}, {0x16000010, u"DebuggerEnabled"},
    {0x16000017, u"DebuggerIgnoreUsermodeExceptions"}, {0x16000020, u"EmsEnabled"},
    {0x16000040, u"DisplayAdvancedOptions"}, {0x16000041, u"DisplayOptionsEdit"},
    {0x16000046, u"GraphicsModeDisabled"}, {0x21000001, u"OSDevice"}, {0x21000022, u"Device"},
    {0x22000002, u"SystemRoot"}, {0x22000011, u"KernelPath"}, {0x22000012, u"HalPath"},
    {0x22000013, u"DbgTransportPath"}, {0x22000023, u"FilePath"}, {0x23000003, u"AssociatedResumeObject"},
    {0x23000006, u"ResumeObject"}, {0x24000001, u"DisplayOrder"}, {0x24000002, u"BootSequence"},
    {0x24000010, u"ToolsDisplayOrder"}, {0x25000001, u"PassCount"}, {0x25000003, u"FailureCount"},
    {0x25000004, u"Timeout"}, {0x25000020, u"NxPolicy"}, {0x25000021, u"PAEPolicy"}, {0x25000031, u"RemoveMemory"},
    {0x25000032, u"IncreaseUserVa"}, {0x25000050, u"ClusterModeAddressing"}, {0x25000052, u"RestrictApicCluster"},
    {0x25000061, u"NumberOfProcessors"}, {0x25000063, u"ProcessorConfigurationFlags"}, {0x25000080, u"SafeBoot"},
    {0x26000005, u"AttemptResume"}, {0x26000010, u"DetectKernelAndHal"}, {0x26000022, u"WinPEMode"},
    {0x26000024, u"DisableCrashAutoReboot"}, {0x26000025, u"UseLastGoodSettings"},
    {0x26000027, u"AllowPrereleaseSignatures"}, {0x26000030, u"NoLowMemory"}, {0x26000040, u"UseVgaDriver"},
    {0x26000041, u"DisableBootDisplay"}, {0x26000042, u"DisableVesaBios"}, {0x26000051, u"UsePhysicalDestination"},
    {0x26000060, u"UseBootProcessorOnly"}, {0x26000062, u"ForceMaximumProcessors"},
    {0x26000070, u"UseFirmwarePciSettings"}, {0x26000071, u"MsiPolicy"}, {0x26000081, u"SafeBootAlternateShell"},
    {0x26000090, u"BootLogInitialization"}, {0x26000091, u"VerboseObjectLoadMode"}, {0x31000003, u"SdiDevice"},
    {0x32000004, u"SdiPath"}, {0x35000001, u"RamdiskImageOffset"}, {0x35000002, u"TftpClientPort"},
    {0x35000005, u"RamdiskImageLength"},
};

const char16_t* const well_known[well_known_object_count] = {
    u"{9dea862c-5cdd-4e70-acc1-f32b344d4795}", u"{a5a30fa2-3d06-4e9f-b5f4-a01df9d1fcba}",
    u"{b2721d73-1db4-4c62-bf78-c548a880142d}", u"{147aa509-0358-4473-b83b-d950dda00615}",
    u"{466f5a88-0af2-4f76-9038-095b170dc21c}", u"{fa926493-6f1c-4193-a414-58f0b2456d1e}",
};

// An embedded object of a property or an array item, as a handle of its own.
bcd_handle embedded(const VARIANT& v) {
  if (v.vt != wmi::VT_UNKNOWN || !v.punkVal) return {};
  return bcd_handle(new cim::object(*v.punkVal));
}

bool get_text(const wmi::obj_handle& h, const char16_t* name, std::u16string* out) {
  VARIANT v;
  if (h.empty() || !h.get(name, v) || v.vt != wmi::VT_BSTR) return false;
  *out = v.bstrVal;
  return true;
}

bool get_number(const wmi::obj_handle& h, const char16_t* name, uint64_t* out) {
  VARIANT v;
  if (h.empty() || !h.get(name, v)) return false;
  switch (v.vt) {
    case wmi::VT_I1: case wmi::VT_UI1: case wmi::VT_I2: case wmi::VT_UI2: case wmi::VT_I4: case wmi::VT_UI4:
    case wmi::VT_I8: case wmi::VT_UI8:
      *out = uint64_t(v.llVal);
      return true;
    default:
      return false;
  }
}

// A number as WMI hands it: 64-bit values travel as decimal text.
bool number_text(const VARIANT& v, std::u16string* out) {
  switch (v.vt) {
    case wmi::VT_BSTR:
      if (v.bstrVal.empty() || v.bstrVal.size() > 20 ||
          !std::all_of(v.bstrVal.begin(), v.bstrVal.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
        return false;
      *out = v.bstrVal;
      return true;
    case wmi::VT_UI1: case wmi::VT_UI2: case wmi::VT_UI4: case wmi::VT_UI8:
      *out = utf8_to_wstring(std::to_string(uint64_t(v.llVal)));
      return true;
    case wmi::VT_I1: case wmi::VT_I2: case wmi::VT_I4: case wmi::VT_I8:
      *out = utf8_to_wstring(std::to_string(v.llVal));
      return true;
    default:
      return false;
  }
}

// "[a, b]" of the items; false when one is not of the kind.
template <class F>
bool list_text(const VARIANT& v, F item, std::u16string* out) {
  if (!(v.vt & wmi::VT_ARRAY) || !v.parray) return false;
  std::u16string text = u"[";
  for (size_t i = 0; i < v.parray->elems.size(); ++i) {
    std::u16string one;
    if (!item(v.parray->elems[i], &one)) return false;
    if (i) text += u", ";
    text += one;
  }
  *out = text + u"]";
  return true;
}

bool string_item(const VARIANT& v, std::u16string* out) {
  if (v.vt != wmi::VT_BSTR) return false;
  *out = v.bstrVal;
  return true;
}

// Runs one method of the target and gives its out-parameters; empty when a
// step failed (traced).
template <class Proxy, class F>
wmi::obj_handle run_method(const char* what, const char16_t* method, const bcd_handle& target, F put_params) {
  ZKTR_ENTRY(what);
  Proxy proxy(wmi::connect_local(wmi_namespace));
  if (proxy.connection().status != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to connect to WMI namespace root\\WMI, Error Code 0X%08X.",
               unsigned(proxy.connection().status));
    return {};
  }
  wmi::method_call call = proxy.prepare_method(method, target);
  if (call.object_path().empty()) {
    ZKTR_PRINT(TR_ERROR, "Failed to prepare method %s.", wstring_to_utf8(method).c_str());
    return {};
  }
  put_params(call);
  wmi::method_result result = proxy.exec_method(call);
  if (!result.succeeded()) {
    ZKTR_PRINT(TR_ERROR, "Method %s failed: %s.", wstring_to_utf8(method).c_str(),
               wstring_to_utf8(result.error_text.str()).c_str());
    return {};
  }
  return result.out_params;
}

void no_params(wmi::method_call&) {}

element element_of(const bcd_handle& h) {
  element e;
  e.handle = h;
  get_text(h, u"StoreFilePath", &e.store_file_path);
  get_text(h, u"ObjectId", &e.object_id);
  uint64_t type = 0;
  if (get_number(h, u"Type", &type)) e.type = uint32_t(type);
  return e;
}

// The array of objects of an out-parameter, each as a handle.
std::vector<bcd_handle> handles_of(const wmi::obj_handle& out, const char16_t* name) {
  std::vector<bcd_handle> r;
  VARIANT v;
  if (out.empty() || !out.get(name, v) || v.vt != (wmi::VT_ARRAY | wmi::VT_UNKNOWN) || !v.parray) return r;
  for (const auto& item : v.parray->elems)
    if (bcd_handle h = embedded(item); !h.empty()) r.push_back(h);
  return r;
}

}  // namespace

store open_store(const std::u16string& file) {
  store s;
  // A class's method runs on the class itself.
  const wmi::obj_handle cls = store_proxy(wmi::connect_local(wmi_namespace)).get_object(u"BcdStore");
  if (cls.empty()) {
    ZKTR_ENTRY("win32::bcd::open_store");
    ZKTR_PRINT(TR_ERROR, "Failed to get WMI class BcdStore.");
    return s;
  }
  const wmi::obj_handle out = run_method<store_proxy>(
      "win32::bcd::open_store", u"OpenStore", bcd_handle(cls),
      [&](wmi::method_call& call) { call.set_param_bstr(u"File", _bstr_t(file)); });
  VARIANT v;
  if (!out.empty() && out.get(u"Store", v)) s.handle = embedded(v);
  s.failed = s.handle.empty();
  return s;
}

std::u16string store_file_path(const store& s) {
  std::u16string path;
  if (!s.failed) get_text(s.handle, u"FilePath", &path);
  return path;
}

namespace {
std::u16string store_text(const store& s, const char* what, const char16_t* method, const char16_t* result) {
  std::u16string text;
  if (s.failed) return text;
  get_text(run_method<store_proxy>(what, method, s.handle, no_params), result, &text);
  return text;
}
}  // namespace

std::u16string get_system_disk(const store& s) {
  return store_text(s, "win32::bcd::get_system_disk", u"GetSystemDisk", u"Disk");
}

std::u16string get_system_partition(const store& s) {
  return store_text(s, "win32::bcd::get_system_partition", u"GetSystemPartition", u"Partition");
}

std::vector<object> enumerate_objects(const store& s, uint32_t type) {
  std::vector<object> r;
  if (s.failed) return r;
  const wmi::obj_handle out =
      run_method<store_proxy>("win32::bcd::enumerate_objects", u"EnumerateObjects", s.handle,
                              [&](wmi::method_call& call) { call.set_param_int(u"Type", int32_t(type)); });
  for (const bcd_handle& h : handles_of(out, u"Objects")) r.push_back(object{false, s, h});
  return r;
}

object open_object(const store& s, const std::u16string& id) {
  object o;
  o.store = s;
  if (s.failed) return o;
  const wmi::obj_handle out =
      run_method<store_proxy>("win32::bcd::open_object", u"OpenObject", s.handle,
                              [&](wmi::method_call& call) { call.set_param_bstr(u"Id", _bstr_t(id)); });
  VARIANT v;
  if (!out.empty() && out.get(u"Object", v)) o.handle = embedded(v);
  o.failed = o.handle.empty();
  return o;
}

std::vector<element> enumerate_elements(const object& o) {
  std::vector<element> r;
  if (o.failed) return r;
  const wmi::obj_handle out =
      run_method<obj_proxy>("win32::bcd::enumerate_elements", u"EnumerateElements", o.handle, no_params);
  for (const bcd_handle& h : handles_of(out, u"Elements")) r.push_back(element_of(h));
  return r;
}

bcd_handle element_device(const element& e) {
  VARIANT v;
  if (e.handle.empty() || !e.handle.get(u"Device", v)) return {};
  return embedded(v);
}

device_data read_device_data(const bcd_handle& device) {
  device_data d;
  uint64_t type = 0;
  if (!get_number(device, u"DeviceType", &type)) return d;
  d.device_type = uint32_t(type);
  get_text(device, u"AdditionalOptions", &d.additional_options);
  d.failed = false;
  return d;
}

partition_data read_partition_data(const bcd_handle& device) {
  partition_data p;
  static_cast<device_data&>(p) = read_device_data(device);
  if (!p.failed) p.failed = !get_text(device, u"Path", &p.path);
  return p;
}

qualified_partition_data read_qualified_partition_data(const bcd_handle& device) {
  qualified_partition_data q;
  static_cast<device_data&>(q) = read_device_data(device);
  uint64_t style = 0;
  if (!q.failed)
    q.failed = !get_text(device, u"DiskSignature", &q.disk_signature) ||
               !get_text(device, u"PartitionIdentifier", &q.partition_identifier) ||
               !get_number(device, u"PartitionStyle", &style);
  q.partition_style = uint32_t(style);
  return q;
}

raw_device_data read_raw_device_data(const bcd_handle& device) {
  raw_device_data r;
  static_cast<device_data&>(r) = read_device_data(device);
  VARIANT v;
  if (r.failed || !device.get(u"Data", v) || v.vt != (wmi::VT_ARRAY | wmi::VT_UI1) || !v.parray) {
    r.failed = true;
    return r;
  }
  for (const auto& b : v.parray->elems) r.data.push_back(uint8_t(b.llVal));
  return r;
}

std::u16string device_text(const bcd_handle& device) {
  const device_data d = read_device_data(device);
  if (d.failed) return u"";
  std::u16string text;
  switch (d.device_type) {
    case boot_device: return u"{boot device}";
    case partition_device: get_text(device, u"Path", &text); return text;
    case file_device: return u"{file device}";
    case ramdisk_device: return u"{ramdisk device}";
    case unknown_device: return u"{unknown device}";
    case qualified_partition: get_text(device, u"DiskSignature", &text); return text;
    case locate_device: return u"{locate device}";
    case locate_ex_device: return u"{locate_ex device}";
    default: return u"";
  }
}

std::u16string element_value_text(const element& e) {
  VARIANT v;
  std::u16string text;
  auto read = [&](const char16_t* name) { return !e.handle.empty() && e.handle.get(name, v); };
  switch (element_format(e.type)) {
    case format_device:
      return read(u"Device") ? device_text(embedded(v)) : u"";
    case format_string:
      return read(u"String") && string_item(v, &text) ? text : u"";
    case format_object:
      return read(u"Id") && string_item(v, &text) ? text : u"";
    case format_object_list:
      return read(u"Ids") && list_text(v, string_item, &text) ? text : u"";
    case format_integer:
      return read(u"Integer") && number_text(v, &text) ? text : u"";
    case format_boolean:
      if (!read(u"Boolean") || v.vt != wmi::VT_BOOL) return u"";
      return v.boolVal ? u"true" : u"false";
    case format_integer_list:
      return read(u"Integers") && list_text(v, number_text, &text) ? text : u"";
    default:
      return u"";
  }
}

const char16_t* element_name(uint32_t type) {
  const auto* end = std::end(element_names);
  const auto* it = std::lower_bound(std::begin(element_names), end, type,
                                    [](const element_name_s& e, uint32_t t) { return e.type < t; });
  return it != end && it->type == type ? it->name : u"<unknown type>";
}

const char16_t* well_known_object(size_t index) { return index < well_known_object_count ? well_known[index] : u""; }

}  // namespace win32::bcd
