/*
 * Turns the present devices of five classes into CriticalDevice records, which the caller owns.
 * ZrvCollectDeviceInfoW enters through CollectInfo, which runs one step per class into a single
 * shared list. A step lists the class, reads each device's INF for its driver files, resolves
 * their paths, makes the records, hangs on the parent chain where asked and drops duplicates. A
 * failing step is logged and remembered, and the later ones still run. The _DEVICEINFO entries are
 * working data that each step releases itself. Parent chains are raw pointers with one owner, so
 * copying a record means clearing the Parent of its source.
 */
#include "devcollect/collect.h"

#include <exception>

#include "devinject/device_tree.h"
#include "devinject/infparser.h"
#include "platform/host_facts.h"
#include "platform/utf.h"

namespace devcollect {
namespace {

using devinject::_DEVICEINFO;
using devinject::_DRIVERFILE;
using devinject::CDeviceEnumerator;

// A null log makes every message a no-op, so callers need not test for it.
template <class... A>
void say(CDRLog* log, int level, DWORD code, const char16_t* format, const A&... a) {
  if (log) log->Write(level, code, format, a...);
}

// The exit line comes from the destructor, so early returns and exceptions log it too. The name is
// kept as a pointer and must outlive the object; the callers pass literals.
struct trace_s {
  CDRLog* log;
  const char16_t* name;
  trace_s(CDRLog* l, const char16_t* n) : log(l), name(n) { say(log, 3, 0, u"Entry %s", name); }
  ~trace_s() { say(log, 3, 0, u"Exit %s", name); }
};

// Folds ASCII letters only; any other letter has to match exactly.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

bool iequal(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// The cut to 100 characters applies to records as well as to log lines, so AddDevice compares
// names that were cut alike. A class without a name gives an empty string.
std::u16string class_name(const GUID& g) {
  std::u16string name;
  if (!CDeviceEnumerator::GetClassNameFromGuid(&g, name)) name.clear();
  if (name.size() > 100) name.resize(100);
  return name;
}

// A driver file's name as the INF gives it: one plain component, or nothing.
bool plain_name(const std::u16string& name) {
  // The empty case is real: a path that ends in a backslash leaves no name after it.
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c == u'/' || c == u'\\' || c == u':' || c == 0) return false;
  return true;
}

const GUID system_devices = devinject::system_class_guid;

}  // namespace

GUID device_type_class(int type) {
  devinject::CDeviceInfo info(static_cast<CDRLog*>(nullptr));
  switch (type) {
    case DEV_NIC: return info.GetDevClassGuid(devinject::DEVCLASS_NIC);
    case DEV_SCSI: return info.GetDevClassGuid(devinject::DEVCLASS_SCSI);
    case DEV_USB: return info.GetDevClassGuid(devinject::DEVCLASS_USB);
    case DEV_HDC: return info.GetDevClassGuid(devinject::DEVCLASS_HDC);
    case DEV_DISK: return info.GetDevClassGuid(devinject::DEVCLASS_DISK);
    default: return info.GetDevClassGuid(0);
  }
}

int CollectInfo::CollectDeviceInfo(DWORD& code, std::vector<CriticalDevice>& devices) {
  say(m_pLog, 3, 0, u"Entry CollectInfo::CollectDeviceInfo");
  try {
    // Frees the chains of an earlier run and empties the list, so old records cannot make new ones
    // look like duplicates.
    FreeCriticalDevices(devices);
    const int r = CollectDRInfo(devices, code);
    // Nonzero means that the list stayed empty. This still returns 0, as -1 is kept for
    // exceptions; callers tell the outcome by code and the list.
    if (r) {
      say(m_pLog, 0, DWORD(r), u"Collect critical device information failed.");
      return 0;
    }
    say(m_pLog, 2, 0, u"Collect critical device information succeeded.");
    say(m_pLog, 3, 0, u"Exit CollectInfo::CollectDeviceInfo");
    return 0;
  } catch (const std::exception&) {
    say(m_pLog, 0, DWORD(-1), u"Exception in CollectInfo::CollectDeviceInfo ");
    code = 1;
    say(m_pLog, 3, 0, u"Exit CollectInfo::CollectDeviceInfo");
    return -1;
  }
}

int CollectInfo::CollectDRInfo(std::vector<CriticalDevice>& devices, DWORD& code) {
  trace_s t(m_pLog, u"CollectInfo::CollectDRInfo");
  struct step_s {
    int type;
    bool parents;
    DWORD failure;
    const char16_t* text;
  };
  // The order decides which record survives a duplicate, as the first one stays. If HDC and USB
  // both fail, code ends as 7, the later one's. HDC and SCSI share 5, so only the log tells them
  // apart.
  static constexpr step_s steps[] = {
      {DEV_NIC, true, 4, u"Collect NIC adapter and its parent device's driver and device inforamtion "},
      {DEV_HDC, true, 5, u"Collect HDC adapter and its parent device's driver and device inforamtion "},
      {DEV_SCSI, false, 5, u"Collect SCSI adapter driver and device inforamtion "},
      {DEV_USB, false, 7, u"Collect USB driver and device inforamtion "},
      {DEV_DISK, false, 8, u"Collect disk drive inforamtion "},
  };
  // Cleared only here: a later success does not wipe an earlier failure, so code can be nonzero
  // although records were collected.
  code = 0;
  for (const step_s& s : steps) {
    const DWORD r = CCollectDeviceInfo::CollectDeviceInfo(m_pLog, s.type, devices, s.parents);
    if (r) {
      code = s.failure;
      say(m_pLog, 0, r, u"%sfailed.", s.text);
    } else {
      say(m_pLog, 2, 0, u"%ssuccess.", s.text);
    }
  }
  return devices.empty() ? 2 : 0;
}

DWORD CCollectDeviceInfo::CollectDeviceInfo(CDRLog* log, int type, std::vector<CriticalDevice>& devices,
                                            bool parents) {
  trace_s t(log, u"CCollectDeviceInfo::CollectDeviceInfo");
  say(log, 2, 0, u"Collect Device info for DevType:%d, CollectParentDevice:%d", type, parents ? 1 : 0);
  std::vector<_DEVICEINFO> entries;
  const DWORD r = GetDeviceDriverInfo(log, entries, device_type_class(type));
  devinject::CDeviceInfo info(log);
  if (r) {
    say(log, 0, r, u"GetDeviceDriverInfo failed.");
    // The entries may be filled even though the call failed, for example when no INF of the class
    // could be read.
    info.ClearDeviceInfo(entries);
    return r;
  }
  for (const _DEVICEINFO& e : entries) {
    CriticalDevice record;
    MakeRecord(e, record);
    if (parents) {
      // A failed parent walk costs only the chain; the device itself is still recorded.
      if (DWORD p = CollectParentDriverInfo(log, e, record.Parent))
        say(log, 0, p, u"CollectParentDriverInfo failed for Device:%s", record.InstanceId);
    }
    AddDevice(log, devices, record);
  }
  info.ClearDeviceInfo(entries);
  return 0;
}

// Takes over record.Parent in either case: the chain moves into the list or is freed, and
// record.Parent is null afterwards. The instance id is not compared, so two identical cards in one
// machine give one record.
void CCollectDeviceInfo::AddDevice(CDRLog* log, std::vector<CriticalDevice>& devices, CriticalDevice& record) {
  for (const CriticalDevice& d : devices) {
    if (iequal(d.ClassName, record.ClassName) && iequal(d.HardwareId, record.HardwareId)) {
      say(log, 2, 0, u"Skipping device already collected: [class]%s : [hardwareid]%s", record.ClassName,
          record.HardwareId);
      // FreeCriticalDevices works on a list, so the chain is lent to a list of one. Clearing
      // record.Parent leaves that list the only owner.
      std::vector<CriticalDevice> dropped(1);
      dropped[0].Parent = record.Parent;
      record.Parent = nullptr;
      FreeCriticalDevices(dropped);
      return;
    }
  }
  devices.push_back(record);
  record.Parent = nullptr;  // the copy holds the chain now
}

// Returns 0 as soon as one device's INF gave its files, and 2 if none did. The entries are the
// caller's to clear in both cases.
DWORD CCollectDeviceInfo::GetDeviceDriverInfo(CDRLog* log, std::vector<_DEVICEINFO>& entries, const GUID& cls) {
  trace_s t(log, u"CCollectDeviceInfo::GetDeviceDriverInfo");
  const std::u16string name = class_name(cls);
  devinject::CDeviceInfo info(log);
  const DWORD r = info.GetDeviceInfoEx(entries, &cls, nullptr, plat::devices::DIGCF_PRESENT, 1, 0);
  if (r) {
    say(log, 0, r, u"GetDeviceInfoEx failed, class :%s", name);
    return r;
  }
  say(log, 2, 0, u"Get total %d devices for class %s", entries.size(), name);
  devinject::CInfParser parser(log);
  bool found = false;
  for (_DEVICEINFO& e : entries) {
    if (e.Drivers.empty()) continue;
    auto& files = e.Drivers.front().Files;
    if (files.empty() || !files.front()) continue;
    // The first file is the INF itself. Its path is copied because the call below is handed the
    // same list to change.
    const std::u16string inf = files.front()->FilePath;
    if (DWORD g = parser.GetDriverFiles(inf.c_str(), files))
      say(log, 0, g, u"GetDriverFiles failed for class:%s, Instance:%s", name, e.InstanceId);
    else
      found = true;
    // Runs after a failed read too, so whatever files the entry holds get their full paths.
    SetDrvPath(log, files);
  }
  return found ? 0 : 2;
}

void CCollectDeviceInfo::MakeRecord(const _DEVICEINFO& entry, CriticalDevice& record) {
  record.ClassName = class_name(entry.ClassGuid);
  if (!entry.Drivers.empty()) {
    const auto& d = entry.Drivers.front();
    record.Description = d.Desc.size() > 255 ? d.Desc.substr(0, 255) : d.Desc;
    if (!d.HardwareIds.empty()) record.HardwareId = d.HardwareIds.front();
    // Starts at 1 because slot 0 holds the INF, which is not listed among the record's files.
    for (size_t i = 1; i < d.Files.size(); ++i)
      if (d.Files[i]) record.Files.push_back({d.Files[i]->FilePath, d.Files[i]->PackageFile});
  }
  record.InstanceId = entry.InstanceId;
  // Overwrites without freeing, so the record passed in must not own a chain yet.
  record.Parent = nullptr;
}

// Writes parent only when there is one to record, then calls itself with the new record's own
// Parent as the target, so the chain grows upward link by link. A walk that ends at a system
// device, a system INF or an unlisted parent returns 0.
DWORD CCollectDeviceInfo::CollectParentDriverInfo(CDRLog* log, const _DEVICEINFO& entry, CriticalDevice*& parent,
                                                  int depth) {
  trace_s t(log, u"CCollectDeviceInfo::CollectParentDriverInfo");
  if (entry.ClassGuid == system_devices) return 0;
  // The device itself is depth 0, and depths 0 to 15 may each add a parent. The call at depth 16
  // fails, and the 16 links built by then stay.
  if (depth >= max_parent_depth) {
    say(log, 0, devinject::ERR_INVALID_DATA, u"Parent chain too long for:%s", entry.InstanceId);
    return devinject::ERR_INVALID_DATA;
  }
  plat::devices::SP_DEVINFO_DATA data;
  plat::devices::HDEVINFO set = nullptr;
  CDeviceEnumerator en;
  DWORD r = en.GetDevParentEx(entry.DevInst, data, set);
  // Closed before r is examined, so the failure path does not skip it.
  CDeviceEnumerator::CloseDevHandle(set);
  std::u16string parent_id;
  if (!r) r = CDeviceEnumerator::GetDeviceId(data.DevInst, parent_id);
  if (r) {
    say(log, 0, r, u"Get parent device info failed for:%s", class_name(entry.ClassGuid));
    return r;
  }
  // A device that is its own parent would otherwise be walked until the depth limit.
  if (data.DevInst == entry.DevInst) {
    say(log, 2, 0, u"Parent device is same as child device, Break");
    return 0;
  }
  const GUID parent_class = devinject::from_bytes(data.ClassGuid);
  if (parent_class == system_devices) return 0;
  std::vector<_DEVICEINFO> entries;
  devinject::CDeviceInfo info(log);
  // The device tree gives only the parent's instance, so its whole class is listed to get at its
  // driver data.
  r = GetDeviceDriverInfo(log, entries, parent_class);
  if (r) {
    say(log, 0, r, u"GetDeviceDriverInfo failed, class:%s", class_name(parent_class));
    info.ClearDeviceInfo(entries);
    return r;
  }
  // The parent is the listed device of the parent's instance, not the class's first.
  const _DEVICEINFO* found = nullptr;
  for (const _DEVICEINFO& e : entries)
    if (iequal(e.InstanceId, parent_id)) found = found ? found : &e;
  DWORD result = 0;
  if (!found) {
    say(log, 2, 0, u"Parent device %s is not collected", parent_id);
  } else if (iequal(found->InstanceId, entry.InstanceId)) {
    say(log, 2, 0, u"Parent device has same instance id with child device, Break");
  } else if (found->Drivers.empty() || found->Drivers.front().Files.empty() ||
             CDeviceEnumerator::IsSystemInf(found->Drivers.front().Files.front()->FilePath.c_str())) {
    // a system INF: no parent
  } else {
    // The new record hangs on the child's record from here on, so the chain is freed with the
    // child whatever happens further up.
    parent = new CriticalDevice;
    MakeRecord(*found, *parent);
    if (DWORD up = CollectParentDriverInfo(log, *found, parent->Parent, depth + 1))
      say(log, 0, up, u"CollectParentDriverInfo failed, class:%s, Instance:", parent->ClassName);
  }
  // Only now, since found points into entries and the recursion above still reads it.
  info.ClearDeviceInfo(entries);
  return result;
}

// Gives each file the folder its extension calls for, dropping any folder it came with:
// "x\foo.sys" becomes foo.sys in the drivers folder, foo.cat goes to the catalog folder, and
// foo.dll to the system directory.
void CCollectDeviceInfo::SetDrvPath(CDRLog* log, std::vector<_DRIVERFILE*>& files) {
  std::u16string cat, drivers;
  GetWinCatalogFilePath(log, cat);
  GetWinDriverFilePath(log, drivers);
  const std::u16string system = plat::utf8_to_utf16(plat::system_directory());
  // No step in the loop head: erasing moves the next file to the same index, so the other branches
  // advance by themselves.
  for (size_t i = 0; i < files.size();) {
    _DRIVERFILE* f = files[i];
    if (!f) {
      ++i;
      continue;
    }
    const std::u16string& p = f->FilePath;
    std::u16string ext;
    const size_t dot = p.rfind(u'.');
    // A dot in a folder name does no harm: "a.b\file" gives the extension "B\FILE", which matches
    // nothing, so the file goes to the system directory.
    if (p.size() > 3 && dot != std::u16string::npos && dot + 1 < p.size()) ext = p.substr(dot + 1);
    for (char16_t& c : ext) c = upper(c);
    // The INF keeps its path, as the parent walk later passes it to IsSystemInf.
    if (ext == u"INF") {
      say(log, 2, 0, u"%s: Got inf file[%s]", u"CCollectDeviceInfo::SetDrvPath", p);
      ++i;
      continue;
    }
    const size_t sep = p.rfind(u'\\');
    const std::u16string name = sep == std::u16string::npos ? p : p.substr(sep + 1);
    if (!plain_name(name)) {
      // An INF names its files; a name that climbs or holds a folder is no file of the driver.
      say(log, 1, devinject::ERR_INVALID_DATA, u"%s: Skipped driver file[%s]", u"CCollectDeviceInfo::SetDrvPath", p);
      // Has to follow the log line, because p refers into f. The slot is erased with it, so
      // ClearDeviceInfo never meets the freed pointer.
      delete f;
      files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    f->FilePath = (ext == u"CAT" ? cat : ext == u"SYS" ? drivers : system) + u"\\" + name;
    say(log, 2, 0, u"%s: Got driver file[%s]", u"CCollectDeviceInfo::SetDrvPath", f->FilePath);
    ++i;
  }
}

DWORD CCollectDeviceInfo::GetWinCatalogFilePath(CDRLog* log, std::u16string& path) {
  (void)log;
  path = plat::utf8_to_utf16(plat::system_directory()) + u"\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
  return 0;
}

DWORD CCollectDeviceInfo::GetWinDriverFilePath(CDRLog* log, std::u16string& path) {
  (void)log;
  path = plat::utf8_to_utf16(plat::system_directory()) + u"\\drivers";
  return 0;
}

}  // namespace devcollect

// Returns the last failing step's number, 1 after an exception, or 0. A nonzero result can come
// with records in the list, so the caller frees the list in every case.
extern "C" __attribute__((visibility("default"))) uint32_t ZrvCollectDeviceInfoW(std::vector<CriticalDevice>& devices) {
  uint32_t code = 0;
  try {
    // Made inside the try, so an exception from opening the log is caught as well.
    devinject::CDRLog log;
    log.Write(3, 0, u"Entry ZrvCollectDeviceInfoW");
    devcollect::CollectInfo collect(&log);
    // True only after an exception; failed steps have been logged by CollectInfo and show in code
    // alone.
    if (collect.CollectDeviceInfo(code, devices)) log.Write(0, code, u"ZrvCollectDeviceInfoW failed.");
    log.Write(3, 0, u"Exit ZrvCollectDeviceInfoW");
  } catch (...) {
    code = 1;  // nothing throws across the library's edge
  }
  return code;
}
