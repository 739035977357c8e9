// The repository stand-in: namespaces, classes, instances, providers, jobs and
// scripted faults of this host root.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "cim/cim.h"
#include "cim_host.h"
#include "cim_names.h"
#include "cim_storage.h"
#include "platform/accounts.h"
#include "platform/atomic_file.h"
#include "platform/host_root.h"

namespace cim {
namespace {

using names::iequal;
using names::lowered;

// Base classes every namespace has; the Win32 and storage classes the system's
// queries name live in root\cimv2 only.
const char base_schema[] = R"(<CIM>
<CLASS NAME="__SystemClass"/>
<CLASS NAME="__NAMESPACE" SUPERCLASS="__SystemClass">
 <PROPERTY NAME="Name" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
</CLASS>
<CLASS NAME="__PARAMETERS" SUPERCLASS="__SystemClass"/>
<CLASS NAME="CIM_ManagedElement">
 <PROPERTY NAME="Caption" TYPE="string"/><PROPERTY NAME="Description" TYPE="string"/>
</CLASS>
<CLASS NAME="CIM_ConcreteJob" SUPERCLASS="CIM_ManagedElement">
 <PROPERTY NAME="InstanceID" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="JobState" TYPE="uint16"/><PROPERTY NAME="ErrorCode" TYPE="uint16"/>
 <PROPERTY NAME="ErrorDescription" TYPE="string"/>
</CLASS>
</CIM>)";
// The PROPERTY.REFERENCE entries of Win32_ShadowStorage and Win32_NetworkAdapterSetting are what
// exec_query looks for when it answers associators and references queries. A class without a
// reference property is never searched there.
const char cimv2_schema[] = R"(<CIM>
<CLASS NAME="Win32_Service" SUPERCLASS="CIM_ManagedElement">
 <PROPERTY NAME="Name" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="State" TYPE="string"/><PROPERTY NAME="StartMode" TYPE="string"/><PROPERTY NAME="StartName" TYPE="string"/>
 <PROPERTY NAME="DisplayName" TYPE="string"/><PROPERTY NAME="PathName" TYPE="string"/>
 <PROPERTY NAME="ServiceType" TYPE="string"/><PROPERTY NAME="Started" TYPE="boolean"/>
</CLASS>
<CLASS NAME="Win32_OperatingSystem" SUPERCLASS="CIM_ManagedElement">
 <PROPERTY NAME="Name" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="Version" TYPE="string"/><PROPERTY NAME="OperatingSystemSKU" TYPE="uint32"/>
</CLASS>
<CLASS NAME="Win32_Processor" SUPERCLASS="CIM_ManagedElement">
 <PROPERTY NAME="DeviceID" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="NumberOfCores" TYPE="uint32"/><PROPERTY NAME="NumberOfLogicalProcessors" TYPE="uint32"/>
</CLASS>
<CLASS NAME="Win32_NetworkAdapter" SUPERCLASS="CIM_ManagedElement">
 <PROPERTY NAME="DeviceID" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="NetConnectionID" TYPE="string"/><PROPERTY NAME="NetConnectionStatus" TYPE="uint16"/>
 <PROPERTY NAME="MACAddress" TYPE="string"/>
 <PROPERTY NAME="GUID" TYPE="string"/><PROPERTY NAME="Name" TYPE="string"/><PROPERTY NAME="Index" TYPE="uint32"/>
</CLASS>
<CLASS NAME="Win32_NetworkAdapterConfiguration" SUPERCLASS="CIM_ManagedElement">
 <PROPERTY NAME="Index" TYPE="uint32"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY.ARRAY NAME="IPAddress" TYPE="string"/><PROPERTY.ARRAY NAME="IPSubnet" TYPE="string"/>
 <PROPERTY.ARRAY NAME="DefaultIPGateway" TYPE="string"/><PROPERTY.ARRAY NAME="DNSServerSearchOrder" TYPE="string"/>
 <PROPERTY NAME="SettingID" TYPE="string"/><PROPERTY NAME="MACAddress" TYPE="string"/>
 <PROPERTY NAME="DHCPEnabled" TYPE="boolean"/><PROPERTY NAME="IPEnabled" TYPE="boolean"/>
 <PROPERTY NAME="WINSPrimaryServer" TYPE="string"/><PROPERTY NAME="WINSSecondaryServer" TYPE="string"/>
 <PROPERTY NAME="TcpipNetbiosOptions" TYPE="uint32"/>
 <METHOD NAME="SetDNSServerSearchOrder" TYPE="uint32">
  <PARAMETER.ARRAY NAME="DNSServerSearchOrder" TYPE="string"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER.ARRAY>
 </METHOD>
 <METHOD NAME="SetTcpipNetbios" TYPE="uint32">
  <PARAMETER NAME="TcpipNetbiosOptions" TYPE="uint32"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER>
 </METHOD>
</CLASS>
<CLASS NAME="Win32_Volume" SUPERCLASS="CIM_ManagedElement">
 <PROPERTY NAME="DeviceID" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="DriveLetter" TYPE="string"/><PROPERTY NAME="Name" TYPE="string"/>
</CLASS>
<CLASS NAME="Win32_PageFile">
 <PROPERTY NAME="Name" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
</CLASS>
<CLASS NAME="Win32_ShadowStorage">
 <PROPERTY.REFERENCE NAME="Volume" REFERENCECLASS="Win32_Volume"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY.REFERENCE>
 <PROPERTY.REFERENCE NAME="DiffVolume" REFERENCECLASS="Win32_Volume"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY.REFERENCE>
 <PROPERTY NAME="MaxSpace" TYPE="uint64"/><PROPERTY NAME="AllocatedSpace" TYPE="uint64"/><PROPERTY NAME="UsedSpace" TYPE="uint64"/>
 <METHOD NAME="Create" TYPE="uint32">
  <PARAMETER NAME="Volume" TYPE="string"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER>
  <PARAMETER NAME="DiffVolume" TYPE="string"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER>
  <PARAMETER NAME="MaxSpace" TYPE="uint64"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER>
  <PARAMETER NAME="ShadowStorageID" TYPE="string"><QUALIFIER NAME="Out" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER>
 </METHOD>
</CLASS>
<CLASS NAME="Win32_NetworkAdapterSetting">
 <PROPERTY.REFERENCE NAME="Element"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY.REFERENCE>
 <PROPERTY.REFERENCE NAME="Setting"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY.REFERENCE>
</CLASS>
</CIM>)";
// Joined in by _all_classes for root\microsoft\windows\deduplication. namespace_exists has no
// fixed entry for that namespace, so connecting to it needs a directory under the host root or a
// registered provider.
const char dedup_schema[] = R"(<CIM>
<CLASS NAME="MSFT_DedupVolume">
 <PROPERTY NAME="VolumeId" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="Volume" TYPE="string"/><PROPERTY NAME="Enabled" TYPE="boolean"/>
</CLASS>
</CIM>)";

// The BcdElement subclasses declare just their payload. Their three keys (StoreFilePath, ObjectId,
// Type) come down from BcdElement when _all_classes joins the superclass chain, so a key changed
// there changes the paths of all of them.
const char wmi_schema[] = R"(<CIM>
<CLASS NAME="MSSMBios_RawSMBiosTables">
 <PROPERTY NAME="InstanceName" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="Size" TYPE="uint32"/><PROPERTY.ARRAY NAME="SMBiosData" TYPE="uint8"/>
</CLASS>
<CLASS NAME="BcdStore">
 <PROPERTY NAME="FilePath" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <METHOD NAME="OpenStore" TYPE="boolean">
  <PARAMETER NAME="File" TYPE="string"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER><PARAMETER NAME="Store" TYPE="object"><QUALIFIER NAME="Out" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER>
 </METHOD>
 <METHOD NAME="GetSystemDisk" TYPE="boolean"><PARAMETER NAME="Disk" TYPE="string"><QUALIFIER NAME="Out" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER></METHOD>
 <METHOD NAME="GetSystemPartition" TYPE="boolean"><PARAMETER NAME="Partition" TYPE="string"><QUALIFIER NAME="Out" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER></METHOD>
 <METHOD NAME="EnumerateObjects" TYPE="boolean">
  <PARAMETER NAME="Type" TYPE="uint32"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER><PARAMETER.ARRAY NAME="Objects" TYPE="object"><QUALIFIER NAME="Out" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER.ARRAY>
 </METHOD>
 <METHOD NAME="OpenObject" TYPE="boolean">
  <PARAMETER NAME="Id" TYPE="string"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER><PARAMETER NAME="Object" TYPE="object"><QUALIFIER NAME="Out" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER>
 </METHOD>
</CLASS>
<CLASS NAME="BcdObject">
 <PROPERTY NAME="Id" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="StoreFilePath" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY><PROPERTY NAME="Type" TYPE="uint32"/>
 <METHOD NAME="EnumerateElements" TYPE="boolean"><PARAMETER.ARRAY NAME="Elements" TYPE="object"><QUALIFIER NAME="Out" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PARAMETER.ARRAY></METHOD>
</CLASS>
<CLASS NAME="BcdElement">
 <PROPERTY NAME="StoreFilePath" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="ObjectId" TYPE="string"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY><PROPERTY NAME="Type" TYPE="uint32"><QUALIFIER NAME="key" TYPE="boolean"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>
</CLASS>
<CLASS NAME="BcdUnknownElement" SUPERCLASS="BcdElement"/>
<CLASS NAME="BcdDeviceElement" SUPERCLASS="BcdElement"><PROPERTY NAME="Device" TYPE="object"/></CLASS>
<CLASS NAME="BcdStringElement" SUPERCLASS="BcdElement"><PROPERTY NAME="String" TYPE="string"/></CLASS>
<CLASS NAME="BcdObjectElement" SUPERCLASS="BcdElement"><PROPERTY NAME="Id" TYPE="string"/></CLASS>
<CLASS NAME="BcdObjectListElement" SUPERCLASS="BcdElement"><PROPERTY.ARRAY NAME="Ids" TYPE="string"/></CLASS>
<CLASS NAME="BcdIntegerElement" SUPERCLASS="BcdElement"><PROPERTY NAME="Integer" TYPE="uint64"/></CLASS>
<CLASS NAME="BcdBooleanElement" SUPERCLASS="BcdElement"><PROPERTY NAME="Boolean" TYPE="boolean"/></CLASS>
<CLASS NAME="BcdIntegerListElement" SUPERCLASS="BcdElement"><PROPERTY.ARRAY NAME="Integers" TYPE="uint64"/></CLASS>
<CLASS NAME="BcdDeviceData">
 <PROPERTY NAME="DeviceType" TYPE="uint32"/><PROPERTY NAME="AdditionalOptions" TYPE="string"/>
</CLASS>
<CLASS NAME="BcdDevicePartitionData" SUPERCLASS="BcdDeviceData"><PROPERTY NAME="Path" TYPE="string"/></CLASS>
<CLASS NAME="BcdDeviceQualifiedPartitionData" SUPERCLASS="BcdDeviceData">
 <PROPERTY NAME="PartitionStyle" TYPE="uint32"/><PROPERTY NAME="DiskSignature" TYPE="string"/>
 <PROPERTY NAME="PartitionIdentifier" TYPE="string"/>
</CLASS>
<CLASS NAME="BcdDeviceUnknownData" SUPERCLASS="BcdDeviceData"><PROPERTY.ARRAY NAME="Data" TYPE="uint8"/></CLASS>
</CIM>)";

// The form in which namespaces are compared: leading separators dropped, lower case, backslashes.
// "/Root/CIMV2" and "\\root\\cimv2" both become "root\cimv2". Doubled inner or trailing separators
// are kept, and ns_dir then refuses them.
std::string ns_key(std::string_view ns) {
  while (!ns.empty() && (ns[0] == '\\' || ns[0] == '/')) ns.remove_prefix(1);
  std::string r = lowered(ns);
  std::replace(r.begin(), r.end(), '/', '\\');
  return r;
}

// The namespace's directory below the host root, or "" for a name that is not one.
std::string ns_dir(const std::string& root, std::string_view ns) {
  // Starting from the compared form makes the directory name lower case, so each spelling of a
  // namespace leads to the same directory.
  const std::string k = ns_key(ns);
  if (k.empty() || k.size() > 512) return "";
  std::string dir = root + "/cim";
  std::string part;
  // The loop runs one step past the end so that the last component is added by the same branch as
  // the others. For "root\cimv2", i = 4 adds "/root" and i = 10, the end, adds "/cimv2".
  for (size_t i = 0; i <= k.size(); ++i) {
    if (i == k.size() || k[i] == '\\') {
      // An empty component comes from a doubled or trailing separator.
      if (part.empty()) return "";
      dir += "/" + part;
      part.clear();
    } else if (std::isalnum(static_cast<unsigned char>(k[i])) || k[i] == '_') {
      // Letters, digits and underscore are the whole alphabet of a component, so a dot or a slash
      // cannot get into the directory name and the result stays below cim/.
      part += k[i];
    } else {
      return "";
    }
  }
  return dir;
}

// Follows symbolic links, as stat does. A missing or unreadable path counts as no directory.
bool is_dir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file that is missing or cannot be opened reads as empty text. The callers rely on this: no
// faults.cfg means no scripted faults, and no job file means no such job.
std::string read_text(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One table for the whole process. The host root is part of the key, so tests with different roots
// do not see each other's providers. Take m before touching the map.
struct registry_s {
  std::mutex m;
  std::map<std::string, std::shared_ptr<provider>> providers;  // root|ns|class, lowered
};
// A function-local static is made on first use, and thread-safely, so a provider_scope that is
// itself a global can register before main.
registry_s& registry() {
  static registry_s r;
  return r;
}
std::string provider_key(const std::string& root, std::string_view ns, std::string_view cls) {
  return root + "|" + ns_key(ns) + "|" + lowered(cls);
}
// Registered providers come first, so a test can put its own in place of a built-in one. The lock
// is held until return, also while the fallbacks below run. They must not call back into the
// registry, because std::mutex is not recursive.
std::shared_ptr<provider> find_provider(const std::string& root, std::string_view ns, std::string_view cls) {
  std::lock_guard<std::mutex> g(registry().m);
  auto it = registry().providers.find(provider_key(root, ns, cls));
  if (it != registry().providers.end()) return it->second;
  // For root\wmi this answer is final, even when it is null; the fallbacks below are not asked.
  if (ns_key(ns) == "root\\wmi") return firmware_provider(cls);
  if (auto rs = reportserver_provider(ns, cls)) return rs;
  if (auto vz = virtualization_provider(ns, cls)) return vz;
  return ns_key(ns) == "root\\cimv2" ? builtin_provider(cls) : nullptr;
}
bool provider_under(const std::string& root, std::string_view ns) {
  // The closing "|" keeps "root\cim" from matching keys of "root\cimv2". Keys are sorted, so those
  // with this prefix stand together, and the first key not less than the prefix tells whether
  // there is one.
  const std::string prefix = root + "|" + ns_key(ns) + "|";
  std::lock_guard<std::mutex> g(registry().m);
  auto it = registry().providers.lower_bound(prefix);
  return it != registry().providers.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// The three fixed namespaces exist without a directory. Another one exists when its directory is
// there or a provider is registered in it, and in both cases its name must be one that ns_dir
// accepts.
bool namespace_exists(const std::string& root, std::string_view ns) {
  const std::string k = ns_key(ns);
  if (k == "root" || k == "root\\cimv2" || k == "root\\wmi") return true;
  const std::string dir = ns_dir(root, ns);
  return !dir.empty() && (is_dir(dir) || provider_under(root, ns));
}

std::string this_computer() {
  std::string name;
  // The name goes into object paths and is compared with the host given to connect, so it must
  // never be empty.
  if (!plat::get_computer_name_ex(plat::ComputerNameNetBIOS, &name) || name.empty()) name = "LOCALHOST";
  return name;
}

// Base 0 takes "0x80041002" as well as decimal. That text reads as 2147749890 and is stored as the
// negative int32 with the same bits, so tests such as hr < 0 see a failure. `out` is left alone
// when the text is refused.
bool parse_hresult(const std::string& t, HRESULT* out) {
  char* end = nullptr;
  errno = 0;
  // strtoul reports overflow through errno and does not clear it on success, hence the reset
  // before the call.
  const unsigned long v = std::strtoul(t.c_str(), &end, 0);
  // The empty text is refused on its own because strtoul would turn it into 0 without an error.
  // The upper bound matters where unsigned long has 64 bits.
  if (t.empty() || *end || errno || v > 0xFFFFFFFFul) return false;
  *out = HRESULT(uint32_t(v));
  return true;
}

// A scripted failure of `op` on a class or namespace; S_OK when none.
HRESULT scripted_fault(const std::string& root, std::string_view op, std::string_view cls, std::string_view ns) {
  // Read afresh at each call, so a changed faults.cfg applies from the next operation on. The
  // first line that matches decides.
  std::istringstream in(read_text(root + "/cim/faults.cfg"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string o, target, code;
    // A line with fewer than three words is skipped, and words after the third are ignored.
    // Reading o[0] is fine because a successful >> never leaves the word empty.
    if (!(l >> o >> target >> code) || o[0] == '#' || !iequal(o, op)) continue;
    HRESULT hr = S_OK;
    if (!parse_hresult(code, &hr)) continue;
    // connect passes no class, so its lines match by "*" or by namespace. A matching line with the
    // code 0x0 also ends the search, which exempts its target from the lines below it.
    if (target == "*" || (!cls.empty() && iequal(target, cls)) || ns_key(target) == ns_key(ns)) return hr;
  }
  return S_OK;
}

// Tells whether an instance is the one a parsed path names. Names and values are compared without
// case, and values as text, so an integer key 2 matches "2" in a path.
bool key_match(const object& o, const object_path& p) {
  // The class must be the instance's own: a path that names a base class does not find an instance
  // of a subclass.
  if (!iequal(o.class_name, p.class_name)) return false;
  if (p.singleton) return o.singleton;
  // With equal counts, a path that gives just some of the keys cannot match. The loop then looks
  // each key up by name, so order does not matter.
  if (p.keys.size() != o.keys.size()) return false;
  for (const auto& [k, v] : p.keys) {
    const property* q = o.find(k);
    if (!q || q->val.null || !iequal(q->val.as_text(), v)) return false;
  }
  return true;
}

// Two paths name the same object (servers and namespaces ignored when absent).
bool same_path(std::string_view a, std::string_view b) {
  object_path pa, pb;
  if (!parse_object_path(a, &pa) || !parse_object_path(b, &pb)) return false;
  // A namespace counts just when both paths carry one, so a relative path can match a full one.
  if (!pa.namespace_path.empty() && !pb.namespace_path.empty() && ns_key(pa.namespace_path) != ns_key(pb.namespace_path))
    return false;
  if (!iequal(pa.class_name, pb.class_name) || pa.singleton != pb.singleton || pa.keys.size() != pb.keys.size())
    return false;
  // Compared position by position, which works because parse_object_path delivers the keys in name
  // order.
  for (size_t i = 0; i < pa.keys.size(); ++i)
    if (!iequal(pa.keys[i].first, pb.keys[i].first) || !iequal(pa.keys[i].second, pb.keys[i].second)) return false;
  return true;
}

}  // namespace

// The other host's side (cim_remote.cpp).
struct remote_link;
// exec_query passes its enumerator's own item list and step fault, so a remote result is
// afterwards walked by the same enumerator::next as a local one.
HRESULT remote_query(services& s, remote_link& link, std::string_view wql, std::vector<std::shared_ptr<object>>* items,
                     HRESULT* step_fault);
HRESULT remote_get(services& s, remote_link& link, std::string_view path, std::shared_ptr<object>* out);
HRESULT remote_put(remote_link& link, const object& o);
HRESULT remote_method(services& s, remote_link& link, std::string_view path, std::string_view method,
                      const object* in, std::shared_ptr<object>* out);

// ---- providers and jobs ----------------------------------------------------------

HRESULT provider::get(const object_path& path, std::shared_ptr<object>* out) {
  // Costs a full enumeration for each fetch. A provider with many instances or slow ones should
  // override this.
  std::vector<std::shared_ptr<object>> all;
  const HRESULT hr = enumerate(&all);
  // Failures are the negative codes. A positive success code such as WBEM_S_FALSE goes on to the
  // search.
  if (hr < 0) return hr;
  for (auto& o : all) {
    if (key_match(*o, path)) {
      *out = o;
      return S_OK;
    }
  }
  return WBEM_E_NOT_FOUND;
}

// The key is built once from the host root of this moment and kept, so the destructor removes the
// same entry even if the host root has changed since.
provider_scope::provider_scope(std::string ns, std::string cls, std::shared_ptr<provider> p)
    : _key(provider_key(plat::host_root(), ns, cls)) {
  std::lock_guard<std::mutex> g(registry().m);
  // An entry under the same key is replaced, and the destructor erases by key alone, so one key
  // should have one live scope at a time.
  registry().providers[_key] = std::move(p);
}
provider_scope::~provider_scope() {
  std::lock_guard<std::mutex> g(registry().m);
  registry().providers.erase(_key);
}
// Counts over all host roots. Built-in providers are not in the table and do not count.
size_t registered_providers() {
  std::lock_guard<std::mutex> g(registry().m);
  return registry().providers.size();
}

// The file's first line is the job's class and each further line is one step, in the form
// get_object reads back. The steps {4, 0, ""} and {7, 0, ""} of a CIM_ConcreteJob give the lines
// "CIM_ConcreteJob", "4 0 " and "7 0 ". A description must hold no line break, because a break
// would start another step.
std::string add_job(std::string_view ns, std::string_view id, const std::vector<job_step>& script,
                    std::string_view job_class) {
  const std::string dir = ns_dir(plat::host_root(), ns) + "/jobs";
  plat::make_dirs(dir);
  std::string text = std::string(job_class) + "\n";
  for (const auto& s : script)
    text += std::to_string(s.state) + " " + std::to_string(s.error_code) + " " + s.error_description + "\n";
  // The id becomes the file name, and get_object looks up ids of a single path component, so an id
  // must hold no separator.
  plat::write_file_atomic(dir + "/" + std::string(id) + ".job", text, 0600);
  object_path p;
  p.class_name = std::string(job_class);
  p.keys = {{"InstanceID", std::string(id)}};
  // The namespace appears in its compared form, so the path reads like
  // \\HOST\root\cimv2:CIM_ConcreteJob.InstanceID="7" whatever spelling the caller used.
  return "\\\\" + this_computer() + "\\" + ns_key(ns) + ":" + p.relpath();
}

// ---- enumerator and services -------------------------------------------------------

HRESULT enumerator::next(std::shared_ptr<object>* out) {
  // Cleared first, so the caller is not left holding the previous object at the end or on a
  // failure.
  out->reset();
  // A scripted fault strikes after the first object. With three items the first call delivers one
  // and the second returns the fault. _at does not move, so further calls return the fault again.
  if (_at < _items.size() && _step_fault != S_OK && _at > 0) return _step_fault;
  // With no item the fault comes at once, and with a single item right after it, in place of the
  // end mark.
  if (_at >= _items.size()) return _step_fault != S_OK ? _step_fault : WBEM_S_FALSE;
  *out = _items[_at++];
  return S_OK;
}

HRESULT services::connect(const char* host, const char* user, const char* password, const char* ns,
                          std::shared_ptr<services>* out) {
  // A local connection takes the caller's own identity: user and password go only to another host.
  out->reset();
  // Taken once and kept in the connection, so later calls read the same host root even if the
  // process switches to another.
  const std::string root = plat::host_root();
  const std::string computer = this_computer();
  const std::string h = host ? host : "";
  const std::string nspath = ns ? ns : "";
  // Null, empty, ".", "localhost" and this computer's name stay local; any other name goes to
  // connect_remote before local faults or namespaces are looked at.
  if (!(h.empty() || h == "." || iequal(h, computer) || iequal(h, "localhost")))
    return connect_remote(root, h, user, password, nspath, out);
  // Comes before the existence check, so a connect failure can also be scripted for a namespace
  // that does not exist.
  if (const HRESULT f = scripted_fault(root, "connect", "", nspath); f != S_OK) return f;
  // A null or empty namespace ends here too, because ns_dir has no directory for it.
  if (!namespace_exists(root, nspath)) return WBEM_E_INVALID_NAMESPACE;
  auto s = std::make_shared<services>();
  s->_root = root;
  s->_server = computer;
  // Keep the caller's spelling of the namespace, without the leading separator.
  std::string shown = nspath;
  while (!shown.empty() && (shown[0] == '\\' || shown[0] == '/')) shown.erase(0, 1);
  // The separators are unified but the case stays. Code that compares _ns has to go through
  // ns_key.
  std::replace(shown.begin(), shown.end(), '/', '\\');
  s->_ns = shown;
  *out = std::move(s);
  return S_OK;
}

// Matches a line by the class or by this connection's namespace, so one faults.cfg line can fail
// an operation for a whole namespace.
HRESULT services::_fault(std::string_view op, std::string_view cls) const {
  return scripted_fault(_root, op, cls, _ns);
}

// Writes into the object, so it must be given a copy or a fresh object, never one held by built_in
// or parsed_file.
void services::_stamp(object& o) {
  o.namespace_path = _ns;
  o.server = _server;
}

namespace {

// A built-in schema's classes, read once: the texts never change, and reading
// the root\\cimv2 one took most of each call's time. Shared read-only: every
// caller gets copies.
const std::vector<std::shared_ptr<object>>& built_in(const char* schema) {
  // The lock is held while parsing, so two threads do not read the same schema twice. The returned
  // reference outlives the lock because map entries do not move and none is ever erased.
  static std::mutex lock;
  // Keyed by the pointer and not by the text, so a schema must be a constant that lives as long as
  // the process.
  static std::map<const char*, std::vector<std::shared_ptr<object>>> parsed;
  std::lock_guard<std::mutex> l(lock);
  auto it = parsed.find(schema);
  if (it == parsed.end()) {
    std::vector<std::shared_ptr<object>> classes;
    from_xml(schema, &classes);
    it = parsed.emplace(schema, std::move(classes)).first;
  }
  return it->second;
}

using parsed_t = std::shared_ptr<const std::vector<std::shared_ptr<object>>>;

// A repository file's objects, read anew at every call (another process may have
// written it) and parsed only when its text differs from the one parsed last for
// that path: a search of a machine's devices parsed the same file dozens of times.
// Shared read-only, as the built-in schemas.
parsed_t parsed_file(const std::string& path, bool* parsed_whole) {
  static std::mutex lock;
  static std::map<std::string, std::tuple<std::string, parsed_t, bool>> last;  // path: text, objects, whole
  // Read outside the lock, so a slow disk does not hold up other threads.
  std::string text = read_text(path);
  {
    std::lock_guard<std::mutex> l(lock);
    const auto it = last.find(path);
    // The whole text is compared, not a time or a size, so a rewrite of equal length within the
    // same second is still noticed.
    if (it != last.end() && std::get<0>(it->second) == text) {
      *parsed_whole = std::get<2>(it->second);
      return std::get<1>(it->second);
    }
  }
  // Parsed without the lock: two threads may parse the same new text at once, and the later one's
  // result stays in the table. Each keeps using its own.
  auto objects = std::make_shared<std::vector<std::shared_ptr<object>>>();
  *parsed_whole = from_xml(text, objects.get());
  std::lock_guard<std::mutex> l(lock);
  // Clearing drops just the table's references. A caller that holds its parsed_t keeps those
  // objects alive.
  if (last.size() >= 64) last.clear();  // bounded: a test program has a host root per test
  // The outcome is stored with the objects, so a text that failed to parse is not parsed again and
  // still reports the failure.
  last[path] = {std::move(text), objects, *parsed_whole};
  return objects;
}

}  // namespace

// Builds the namespace's complete classes: gathers built-in and file definitions, settles
// duplicates by name, then gives each class what its superclasses declare. The work is done anew
// at each call, so callers that need several lookups should keep the result.
std::vector<std::shared_ptr<object>> services::_all_classes() {
  // Copies the list of pointers, not the classes. The objects are still the shared ones until they
  // are copied below.
  std::vector<std::shared_ptr<object>> raw = built_in(base_schema);
  auto add = [&raw](const char* schema) {
    const auto& classes = built_in(schema);
    raw.insert(raw.end(), classes.begin(), classes.end());
  };
  if (ns_key(_ns) == "root\\cimv2") add(cimv2_schema);
  if (ns_key(_ns) == "root\\microsoft\\windows\\deduplication") add(dedup_schema);
  if (ns_key(_ns) == "root\\wmi") add(wmi_schema);
  if (const char* vz = virtualization_schema(_ns)) add(vz);
  const std::string dir = ns_dir(_root, _ns);
  bool whole = false;
  const parsed_t file = parsed_file(dir + "/classes.xml", &whole);
  if (whole)
    for (auto& c : *file)
      if (c->is_class) raw.push_back(c);
  // Later definitions replace earlier ones of the same name.
  std::map<std::string, std::shared_ptr<object>> by_name;
  // The order of gathering decides: base classes, then the namespace's built-in ones, then the
  // file, so classes.xml can redefine a built-in class. The map also makes the result come out
  // sorted by lower-case name.
  for (auto& c : raw) by_name[lowered(c->class_name)] = c;
  std::vector<std::shared_ptr<object>> out;
  for (auto& [k, c] : by_name) {
    // The copy is essential: inheriting changes the class, and the original is shared by later
    // calls.
    auto full = std::make_shared<object>(*c);
    // Inherit the superclass chain's properties, keys and methods (bounded: no cycles).
    std::string sup = c->superclass;
    // Walks from the direct superclass upwards. A class that names itself or a loop of classes
    // stops after 32 steps, and a superclass that is not defined ends the walk.
    for (int depth = 0; !sup.empty() && depth < 32; ++depth) {
      auto it = by_name.find(lowered(sup));
      if (it == by_name.end()) break;
      // Nearest ancestor first, the order exec_method relies on when it looks for an inherited
      // provider.
      full->derivation.push_back(it->second->class_name);
      std::vector<property> inherited;
      for (const auto& p : it->second->props) {
        // A property already there wins, so a subclass, or a nearer ancestor, overrides the
        // declaration of one farther up.
        if (full->find(p.name)) continue;
        property q = p;
        if (q.class_origin.empty()) q.class_origin = it->second->class_name;
        inherited.push_back(std::move(q));
      }
      // Each ancestor goes in front of what is there, so the order runs from the topmost class
      // down: Win32_Service lists Caption and Description before Name and State.
      full->props.insert(full->props.begin(), inherited.begin(), inherited.end());
      // insert leaves an existing entry alone, so the class's own method stays in place of an
      // inherited one with the same name.
      for (const auto& m : it->second->methods) full->methods.insert(m);
      full->singleton = full->singleton || it->second->singleton;
      sup = it->second->superclass;
    }
    // Inherited properties got their origin above, so those still without one are the class's own.
    for (auto& p : full->props)
      if (p.class_origin.empty()) p.class_origin = full->class_name;
    _stamp(*full);
    out.push_back(std::move(full));
  }
  return out;
}

// The class handed out was built for this call, so the caller may change it without affecting
// others.
HRESULT services::_class(std::string_view name, std::shared_ptr<object>* out) {
  for (auto& c : _all_classes()) {
    if (iequal(c->class_name, name)) {
      *out = c;
      return S_OK;
    }
  }
  return WBEM_E_INVALID_CLASS;
}

// Instances of a class and of its subclasses, typed by their class.
HRESULT services::_instances(std::string_view cls, std::vector<std::shared_ptr<object>>* out) {
  // One snapshot of the classes serves the whole call, for the class test, the providers and the
  // typing.
  const auto classes = _all_classes();
  auto class_of = [&](std::string_view n) -> std::shared_ptr<object> {
    for (auto& c : classes)
      if (iequal(c->class_name, n)) return c;
    return nullptr;
  };
  auto wanted = [&](const object& c) {
    if (iequal(c.class_name, cls)) return true;
    for (const auto& d : c.derivation)
      if (iequal(d, cls)) return true;
    return false;
  };
  // Checked before anything is read or any provider runs. An unknown class is an error, unlike a
  // known class without instances, which gives S_OK and an empty list.
  if (!class_of(cls)) return WBEM_E_INVALID_CLASS;
  std::vector<std::shared_ptr<object>> found;
  const std::string dir = ns_dir(_root, _ns);
  bool whole = false;
  for (auto& o : *parsed_file(dir + "/instances.xml", &whole))
    if (!o->is_class) found.push_back(o);
  // Sees the instances of the file; the computed ones join afterwards.
  virtualization_defaults(_ns, &found);
  for (auto& c : classes) {
    if (!wanted(*c)) continue;
    if (auto p = find_provider(_root, _ns, c->class_name)) {
      std::vector<std::shared_ptr<object>> computed;
      // One failing provider fails the whole call. `out` is filled in the last loop, so nothing
      // has been added to it at this point.
      if (const HRESULT hr = p->enumerate(&computed); hr < 0) return hr;
      for (auto& o : computed) found.push_back(std::make_shared<object>(*o));
    }
  }
  // class_of cannot answer null here, because base_schema defines __NAMESPACE everywhere. The
  // branch also runs for __SystemClass, from which it derives.
  if (wanted(*class_of("__NAMESPACE"))) {
    const std::string k = ns_key(_ns);
    std::vector<std::string> children;
    // root\cimv2 exists without a directory, so the directory listing alone could miss it.
    if (k == "root") children.push_back("cimv2");
    if (!dir.empty())
      if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
          const std::string n = e->d_name;
          // "jobs" is where add_job keeps its scripts and not a namespace. The search in children
          // keeps cimv2 from being listed twice when it has a directory as well.
          if (n != "." && n != ".." && n != "jobs" && is_dir(dir + "/" + n) &&
              std::find(children.begin(), children.end(), n) == children.end())
            children.push_back(n);
        }
        ::closedir(d);
      }
    // readdir gives no particular order; sorting makes the result repeatable.
    std::sort(children.begin(), children.end());
    // A namespace the file names keeps the case it is written in there.
    auto named_in_file = [&](const std::string& n) {
      for (const auto& f : found) {
        value v;
        if (iequal(f->class_name, "__NAMESPACE") && f->get("Name", &v) && !v.null && iequal(v.s, n)) return true;
      }
      return false;
    };
    for (const auto& n : children) {
      // Skipping it also avoids a second instance for the same namespace.
      if (named_in_file(n)) continue;
      auto o = std::make_shared<object>();
      o->class_name = "__NAMESPACE";
      o->set("Name", value::text(n));
      found.push_back(o);
    }
  }
  for (auto& o : found) {
    // The file's instances were taken in unfiltered, so this is where those of other or undefined
    // classes fall away.
    auto c = class_of(o->class_name);
    if (!c || !wanted(*c)) continue;
    // The class's properties the instance does not carry are null; values keep their own type.
    auto typed = c->spawn_instance();
    for (const auto& p : o->props) {
      property* q = typed->find(p.name);
      if (!q) {
        // A property the class does not declare is kept as it is instead of being dropped.
        typed->props.push_back(p);
        continue;
      }
      // Just the value is taken over. The key mark and the class of origin stay as the class gave
      // them.
      q->val = p.val;
    }
    typed->class_name = c->class_name;
    typed->derivation = c->derivation;
    _stamp(*typed);
    out->push_back(std::move(typed));
  }
  return S_OK;
}

HRESULT services::exec_query(std::string_view text, std::unique_ptr<enumerator>* out) {
  out->reset();
  auto e = std::make_unique<enumerator>();
  if (_remote) {
    // Anything but S_OK returns with `out` still null. A fault for the later fetches is no failure
    // here; it travels in _step_fault.
    if (const HRESULT hr = remote_query(*this, *_remote, text, &e->_items, &e->_step_fault); hr != S_OK) return hr;
    *out = std::move(e);
    return S_OK;
  }
  // Called before parsing, so it is told of a query even if parse_wql then refuses it.
  virtualization_query(_ns, text);
  wql_query q;
  if (const HRESULT hr = parse_wql(text, &q); hr != S_OK) return hr;
  // A query for classes instead of instances: conditions are tested against the class objects,
  // with system properties such as __CLASS computed by get.
  if (q.kind == wql_query::select && iequal(q.class_name, "meta_class")) {
    if (const HRESULT f = _fault("exec_query", "meta_class"); f != S_OK) return f;
    for (auto& c : _all_classes()) {
      if (q.superclass_null && !c->superclass.empty()) continue;
      if (!q.superclass_is.empty() && !iequal(c->superclass, q.superclass_is)) continue;
      bool ok = true;
      for (const auto& cond : q.conditions) {
        value v;
        // A property the class lacks compares as empty text, so it can still satisfy a condition.
        // The instance query below rejects it instead.
        const std::string t = c->get(cond.name, &v) ? v.as_text() : "";
        ok = ok && (cond.like ? wql_like(t, cond.value) : iequal(t, cond.value));
      }
      if (ok) e->_items.push_back(c);
    }
  } else if (q.kind == wql_query::select) {
    if (const HRESULT f = _fault("exec_query", q.class_name); f != S_OK) return f;
    std::vector<std::shared_ptr<object>> all;
    if (const HRESULT hr = _instances(q.class_name, &all); hr != S_OK) return hr;
    for (auto& o : all) {
      bool ok = true;
      for (const auto& cond : q.conditions) {
        value v;
        // A missing or null property fails each condition, even LIKE '%', and one failed condition
        // is enough since they are joined by "and".
        if (!o->get(cond.name, &v) || v.null) {
          ok = false;
          break;
        }
        // Both sides are compared as text, so an integer property holding 7 equals the query's 7,
        // and a Boolean compares as TRUE or FALSE.
        const std::string t = v.as_text();
        ok = cond.like ? wql_like(t, cond.value) : iequal(t, cond.value);
        if (!ok) break;
      }
      if (ok) e->_items.push_back(o);
    }
    // Does not fail the query itself; enumerator::next delivers it after the first object. Class,
    // associators and references queries set no such fault.
    e->_step_fault = _fault("next", q.class_name);
  } else {
    object_path target;
    if (!parse_object_path(q.object_path, &target)) return WBEM_E_INVALID_OBJECT_PATH;
    if (const HRESULT f = _fault("exec_query", target.class_name); f != S_OK) return f;
    std::shared_ptr<object> self;
    // The target must exist. This is an ordinary fetch, so get_object faults apply to it, and for
    // a scripted job it uses up one step of the script.
    if (const HRESULT hr = get_object(q.object_path, &self); hr != S_OK) return hr;
    const auto classes = _all_classes();
    // An empty wanted class stands for no restriction. Otherwise the class itself or one of its
    // ancestors must have that name.
    auto is_a = [&](const std::string& cls, const std::string& want) {
      if (want.empty() || iequal(cls, want)) return true;
      for (auto& c : classes)
        if (iequal(c->class_name, cls))
          for (const auto& d : c->derivation)
            if (iequal(d, want)) return true;
      return false;
    };
    for (auto& c : classes) {
      bool has_ref = false;
      // A class counts as an association when it has at least one reference property, its own or
      // inherited.
      for (const auto& p : c->props) has_ref = has_ref || p.val.cim_type == CIM_REFERENCE;
      if (!has_ref) continue;
      std::vector<std::shared_ptr<object>> assocs;
      // A class whose instances cannot be had is passed over, so one failing provider does not
      // spoil the whole answer.
      if (_instances(c->class_name, &assocs) != S_OK) continue;
      for (auto& a : assocs) {
        // _instances also returns instances of subclasses, and those come up again when the loop
        // reaches their own class.
        if (!iequal(a->class_name, c->class_name)) continue;  // each association once, by its own class
        const property* mine = nullptr;
        // Finds the end that points at the target. If several do, the last one is taken as `mine`.
        for (const auto& p : a->props)
          if (p.val.cim_type == CIM_REFERENCE && !p.val.null && same_path(p.val.s, q.object_path)) mine = &p;
        if (!mine) continue;
        if (q.kind == wql_query::references) {
          if (is_a(a->class_name, q.result_class)) e->_items.push_back(a);
          continue;
        }
        if (!is_a(a->class_name, q.assoc_class)) continue;
        for (const auto& p : a->props) {
          // Told apart by address, not by value: when both ends name the target, the other end
          // still counts and the target is returned as its own associate.
          if (&p == mine || p.val.cim_type != CIM_REFERENCE || p.val.null) continue;
          std::shared_ptr<object> other;
          // An end that cannot be fetched is left out, for example one whose path names another
          // namespace, which get_object refuses.
          if (get_object(p.val.s, &other) != S_OK) continue;
          // No check for repeats: an object linked to the target by two associations appears
          // twice.
          if (is_a(other->class_name, q.result_class)) e->_items.push_back(other);
        }
      }
    }
  }
  *out = std::move(e);
  return S_OK;
}

HRESULT services::get_object(std::string_view text, std::shared_ptr<object>* out) {
  out->reset();
  if (_remote) return remote_get(*this, *_remote, text, out);
  object_path p;
  if (!parse_object_path(text, &p)) return WBEM_E_INVALID_OBJECT_PATH;
  // A path without a namespace means this connection's. One that names another namespace is
  // refused, not followed.
  if (!p.namespace_path.empty() && ns_key(p.namespace_path) != ns_key(_ns)) return WBEM_E_INVALID_NAMESPACE;
  if (const HRESULT f = _fault("get_object", p.class_name); f != S_OK) return f;
  std::shared_ptr<object> cls;
  if (const HRESULT hr = _class(p.class_name, &cls); hr != S_OK) return hr;
  // A path without keys, such as "Win32_Service", names the class itself. "Class=@" has no keys
  // either but means the single instance, so it goes on.
  if (p.keys.empty() && !p.singleton) {
    *out = cls;
    return S_OK;
  }
  // A scripted job: one step of its script per fetch.
  if (p.keys.size() == 1 && iequal(p.keys[0].first, "InstanceID")) {
    const std::string file = ns_dir(_root, _ns) + "/jobs/" + p.keys[0].second + ".job";
    // The id becomes a file name, so it must be a single path component.
    const bool plain_id = p.keys[0].second.find_first_of("/\\") == std::string::npos && p.keys[0].second != ".." &&
                          p.keys[0].second != ".";
    // An id that is not plain reads as empty text and so falls through to the ordinary instance
    // search, as a missing job file does.
    std::istringstream in(plain_id ? read_text(file) : "");
    std::string job_class, first, rest, line;
    // The class in the file must be the one the path names, and at least one step must be there;
    // otherwise the instance search below decides.
    if (std::getline(in, job_class) && iequal(job_class, p.class_name) && std::getline(in, first)) {
      while (std::getline(in, line)) rest += line + "\n";
      // The fetched step is removed by writing back the remaining ones. With the steps "4 0" and
      // "7 0" the first fetch reports 4 and leaves 7. The next finds nothing after its line,
      // writes nothing, and 7 is reported from then on.
      if (!rest.empty()) plat::write_file_atomic(file, job_class + "\n" + rest, 0600);
      std::istringstream l(first);
      job_step s;
      l >> s.state >> s.error_code;
      // Dropping the blanks first leaves the rest of the line, inner blanks included, as the
      // description. A line with a state alone gives error code 0 and no description.
      std::getline(l >> std::ws, s.error_description);
      auto job = cls->spawn_instance();
      job->set("InstanceID", value::text(p.keys[0].second));
      job->set("JobState", value::integer(s.state, CIM_UINT16));
      job->set("ErrorCode", value::integer(s.error_code, CIM_UINT16));
      // Left null when the step has no description, so a reader can tell "none" from an empty
      // text.
      if (!s.error_description.empty()) job->set("ErrorDescription", value::text(s.error_description));
      _stamp(*job);
      *out = job;
      return S_OK;
    }
  }
  std::vector<std::shared_ptr<object>> all;
  if (const HRESULT hr = _instances(p.class_name, &all); hr != S_OK) return hr;
  for (auto& o : all) {
    // key_match wants the exact class, so an instance of a subclass returned by _instances is not
    // taken for one of this class.
    if (key_match(*o, p)) {
      *out = o;
      return S_OK;
    }
  }
  return WBEM_E_NOT_FOUND;
}

HRESULT services::put(const object& instance) {
  if (instance.is_class) return WBEM_E_INVALID_PARAMETER;
  if (_remote) return remote_put(*_remote, instance);
  if (const HRESULT f = _fault("put", instance.class_name); f != S_OK) return f;
  std::shared_ptr<object> cls;
  if (const HRESULT hr = _class(instance.class_name, &cls); hr != S_OK) return hr;
  // A provider of the class takes over completely and instances.xml is not touched. Providers of
  // its superclasses are not asked, unlike in exec_method.
  if (auto p = find_provider(_root, _ns, cls->class_name)) return p->put(instance);
  const std::string dir = ns_dir(_root, _ns);
  std::vector<std::shared_ptr<object>> file;
  // Parsed anew instead of taken from parsed_file, because the loop below writes into these
  // objects and those of parsed_file are shared read-only.
  from_xml(read_text(dir + "/instances.xml"), &file);
  object mine = instance;
  // The keys come from the class, not from the caller, since relpath builds the instance's
  // identity from them.
  mine.keys.clear();
  for (const auto& pr : cls->props)
    if (pr.key) mine.keys.push_back(pr.name);
  const std::string rel = mine.relpath();
  if (rel.empty() && !mine.singleton) return WBEM_E_INVALID_PARAMETER;  // keys missing
  std::string text = "<CIM>\n";
  bool replaced = false;
  for (auto& o : file) {
    // An object read from the file gets the class's keys so that its relpath can be compared. For
    // objects of other classes the list means nothing, but there the class test fails first and
    // relpath is not used.
    o->keys = mine.keys;
    if (iequal(o->class_name, mine.class_name) && same_path(o->relpath(), rel)) {
      // The new text takes the place of the first match, and further matches are dropped. The
      // instance is replaced as a whole: properties it does not carry are not kept from the old
      // one.
      if (!replaced) text += to_xml(mine, {false, false, true}) + "\n";
      replaced = true;
      continue;
    }
    // The third option leaves out the system properties, which are computed on reading and do not
    // belong in the file.
    text += to_xml(*o, {false, false, true}) + "\n";
  }
  if (!replaced) text += to_xml(mine, {false, false, true}) + "\n";
  text += "</CIM>\n";
  plat::make_dirs(dir);
  // The file is replaced in one step, so a reader in another process does not see half of it.
  // parsed_file notices the new text at the next read.
  return plat::write_file_atomic(dir + "/instances.xml", text, 0644) ? S_OK : WBEM_E_FAILED;
}

HRESULT services::delete_instance(std::string_view path) {
  // Deletion is not passed on to another host; the call ends before the path is even parsed.
  if (_remote) return WBEM_E_NOT_SUPPORTED;
  object_path p;
  if (!parse_object_path(path, &p)) return WBEM_E_INVALID_OBJECT_PATH;
  if (!p.namespace_path.empty() && ns_key(p.namespace_path) != ns_key(_ns)) return WBEM_E_INVALID_NAMESPACE;
  if (const HRESULT f = _fault("delete", p.class_name); f != S_OK) return f;
  std::shared_ptr<object> cls;
  if (const HRESULT hr = _class(p.class_name, &cls); hr != S_OK) return hr;
  // Just the class's own provider is asked, not those of its superclasses. Without one the
  // deletion is not supported, even for an instance that stands in instances.xml.
  if (auto prov = find_provider(_root, _ns, cls->class_name)) return prov->remove(p);
  return WBEM_E_NOT_SUPPORTED;
}

namespace {
// The types for which exec_method turns text into a number. Reals, Booleans and date/times are not
// among them and arrive as sent.
bool is_integer_type(uint32_t t) {
  return t == CIM_SINT8 || t == CIM_UINT8 || t == CIM_SINT16 || t == CIM_UINT16 || t == CIM_SINT32 ||
         t == CIM_UINT32 || t == CIM_SINT64 || t == CIM_UINT64;
}
}  // namespace

HRESULT services::exec_method(std::string_view path, std::string_view method, const object* in,
                              std::shared_ptr<object>* out) {
  out->reset();
  if (_remote) return remote_method(*this, *_remote, path, method, in, out);
  object_path p;
  if (!parse_object_path(path, &p)) return WBEM_E_INVALID_OBJECT_PATH;
  if (const HRESULT f = _fault("exec_method", p.class_name); f != S_OK) return f;
  std::shared_ptr<object> cls;
  if (const HRESULT hr = _class(p.class_name, &cls); hr != S_OK) return hr;
  // Method names, like every WMI name, are compared without regard to case.
  const auto declared = std::find_if(cls->methods.begin(), cls->methods.end(),
                                     [&](const auto& m) { return names::iequal(m.first, method); });
  // Inherited methods are found too, because _all_classes has merged them into the class.
  if (declared == cls->methods.end()) return WBEM_E_INVALID_METHOD;
  // The provider of the class that declares the method, or of the target's own class.
  std::shared_ptr<provider> prov = find_provider(_root, _ns, cls->class_name);
  // derivation runs from the nearest ancestor upwards, so the closest provider is the one that
  // answers.
  for (size_t i = 0; !prov && i < cls->derivation.size(); ++i) prov = find_provider(_root, _ns, cls->derivation[i]);
  if (!prov) return WBEM_E_NOT_SUPPORTED;
  // Parameters declared as embedded objects arrive as their CIM-XML text.
  object args;
  if (in) {
    // Worked on as a copy: the conversions below must not show in the caller's object.
    args = *in;
    // Null for a method without input parameters. Arguments that match no declaration are passed
    // on unchanged.
    const auto& sig = declared->second.first;
    for (auto& a : args.props) {
      const property* decl = sig ? sig->find(a.name) : nullptr;
      // A text put into an integer parameter is converted, as Put converts it.
      if (decl && !decl->embedded && !a.val.null && a.val.cim_type == CIM_STRING && is_integer_type(decl->val.cim_type)) {
        const std::string& t = a.val.s;
        // The number of characters after an optional minus sign: "-42" gives 2, so the check below
        // starts at index 1. An empty text and a lone "-" both give 0 and are refused.
        const size_t digits = t.size() - (t.empty() || t[0] != '-' ? 0 : 1);
        // Eighteen digits always fit into 64 bits (the largest value has 19), so std::stoll cannot
        // throw. A plus sign, blanks and hexadecimal are refused.
        if (digits == 0 || digits > 18 || t.find_first_not_of("0123456789", t.size() - digits) != std::string::npos)
          return WBEM_E_TYPE_MISMATCH;
        a.val = value::integer(std::stoll(t), decl->val.cim_type);
        continue;
      }
      if (!decl || !decl->embedded || a.val.null || a.val.cim_type != CIM_STRING) continue;
      std::vector<std::shared_ptr<object>> parsed;
      // The text must hold exactly one object; a fragment with none or with several is an invalid
      // parameter.
      if (!from_xml(a.val.s, &parsed) || parsed.size() != 1) return WBEM_E_INVALID_PARAMETER;
      a.val = value::embedded(parsed[0]);
    }
  }
  // The provider gets the method name as the class declares it, whatever case the caller used, and
  // null when the caller gave no parameters.
  const HRESULT hr = prov->invoke(p, declared->first, in ? &args : nullptr, out);
  // Done even when the method failed, as a provider may hand back an object along with a failure
  // code.
  if (*out) _stamp(**out);
  return hr;
}

}  // namespace cim
