#include "devinject/drvinstall.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "devinject/driverfind.h"
#include "devinject/infparser.h"
#include "devinject/sys_utils.h"
#include "platform/fs.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"

namespace devinject {

namespace {

constexpr const char16_t* install_drv = u"CDrvInstall::InstallDrv";
constexpr const char16_t* install_drv_ex = u"CDrvInstall::InstallDrvEx";
constexpr const char16_t* from_dir = u"CDrvInstall::GetDrvFilesFromDir";
constexpr const char16_t* sub_dir = u"CDrvInstall::GetSubDir";
constexpr const char16_t* drv_files = u"CDrvInstall::GetDrvFiles";
constexpr DWORD no_more_items = 259;
constexpr DWORD wait_timeout = 258;
constexpr size_t id_chars = 2048;
const GUID no_class_yet = {0x4D36E97E, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

std::u16string upper(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}

bool lacks_driver(const CDev* d) {
  const GUID g = d->GetClassGuid();
  return g.is_zero() || g == no_class_yet || (d->GetDeviceService().empty() && d->GetInfFile().empty());
}

struct entry_s {
  std::u16string name;
  bool dir = false;
};

// A folder's entries in the order NTFS lists them (by name, without regard
// to case); links are not followed. False with the last error when it cannot
// be listed.
bool list_folder(const std::u16string& folder, std::vector<entry_s>* out) {
  std::string host;
  std::vector<std::string> names;
  if (!plat::map_engine_path(plat::utf16_to_utf8(folder), &host, false)) return false;
  if (!plat::fs().list_dir(host.c_str(), &names)) {
    plat::set_last_error(plat::ERROR_PATH_NOT_FOUND);
    return false;
  }
  for (const std::string& n : names) {
    struct stat st {};
    if (::lstat((host + "/" + n).c_str(), &st) != 0) continue;
    out->push_back({plat::utf8_to_utf16(n), S_ISDIR(st.st_mode)});
  }
  std::sort(out->begin(), out->end(), [](const entry_s& a, const entry_s& b) {
    const std::u16string la = upper(a.name), lb = upper(b.name);
    return la != lb ? la < lb : a.name < b.name;
  });
  return true;
}

std::u16string without_separator(std::u16string folder) {
  RemoveTrailingSeparator(folder);
  return folder;
}

}  // namespace

void CDrvInstall::DumpDevInfo(const CDev* dev) {
  if (!dev) return;
  Log(0, 2, u"---------Begin dev[%s]----------", dev->GetDeviceClass());
  std::vector<std::u16string> hw, cmp;
  dev->GetHardwareIdList(hw);
  dev->GetCompatibleIdList(cmp);
  Log(0, 2, u"Hardware ids:");
  for (const auto& id : hw) Log(0, 2, u"%s", upper(id));
  Log(0, 2, u"Compatible ids:");
  for (const auto& id : cmp) Log(0, 2, u"%s", upper(id));
  Log(0, 2, u"---------End Dev--------------");
}

DWORD CDrvInstall::select_devices(const char16_t* op, bool log_removed, std::vector<CDev*>& kept) {
  Log(0, 2, u"Enumerate all devices");
  std::vector<CDev*> all;
  CDevEnumerator en;
  if (const DWORD e = en.EnumDevices(all); e != 0) {
    Log(e, 0, u"%s: EnumDevices failed", op);
    for (CDev* d : all) d->Release();
    return e;
  }
  Log(0, 2, u"Total %d devices found", all.size());
  for (CDev* d : all) {
    if (lacks_driver(d)) kept.push_back(d);
    else d->Release();
  }
  // Devices sharing an id are one: the last enumerated stays.
  for (size_t i = 0; i < kept.size();) {
    std::vector<std::u16string> mine;
    kept[i]->GetHardwareIdList(mine);
    bool shared = false;
    for (size_t j = 0; j < kept.size() && !shared; ++j) {
      if (j == i) continue;
      std::vector<std::u16string> theirs;
      kept[j]->GetHardwareIdList(theirs);
      for (const auto& a : mine)
        shared = shared || std::any_of(theirs.begin(), theirs.end(),
                                       [&](const std::u16string& b) { return upper(a) == upper(b); });
    }
    if (!shared) {
      ++i;
      continue;
    }
    if (log_removed) {
      Log(0, 2, u"%s: below device is overlapped, will be removed", op);
      DumpDevInfo(kept[i]);
    }
    kept[i]->Release();
    kept.erase(kept.begin() + long(i));
  }
  Log(0, 2, u"Total %d unknown devices found", kept.size());
  if (kept.empty()) Log(0, 2, u"%s: there is no device without driver", op);
  return 0;
}

void CDrvInstall::report(const std::u16string& inf, DWORD result) {
  if (m_callback) m_callback(inf, result == 0 ? 1 : 0);
}

DWORD CDrvInstall::InstallDrv(const std::u16string& folder) {
  std::vector<CDev*> kept;
  if (const DWORD e = select_devices(install_drv, false, kept); e != 0 || kept.empty()) return e;
  CSysInfo sys;
  sys.Load();
  plat::os_version_record_s v;
  plat::get_version_ex(&v, false);
  CDriverFind finder(sys.wProcessorArchitecture, v.major, v.minor);
  DWORD result = 0;
  for (CDev* d : kept) {
    DWORD size = 0;
    d->GetHardwareIDs(nullptr, &size);
    if (size == 0) {
      Log(0, 4, u"%s: Skip this device because of no hids", install_drv);
      continue;
    }
    std::vector<char16_t> hw(size, 0);
    if (!d->GetHardwareIDs(hw.data(), &size)) {
      result = plat::last_error();
      Log(result, 0, u"%s: GetHardwareIDs failed", install_drv);
      break;
    }
    if (hw[0] == 0) continue;
    finder.SetHardwareIds(hw.data(), DWORD(hw.size()));
    DWORD csize = 0;
    d->GetCompatibleHardwareIDs(nullptr, &csize);
    if (csize != 0) {
      std::vector<char16_t> cmp(csize, 0);
      if (!d->GetCompatibleHardwareIDs(cmp.data(), &csize)) {
        Log(plat::last_error(), 0, u"%s: GetCompatibleHardwareIDs failed", install_drv);
      } else {
        Log(0, 0, u"%s: Append compatible hid %d", install_drv, csize);
        finder.AppendCompatibleHardwareIds(cmp.data(), DWORD(cmp.size()));
      }
    }
    Log(0, 4, u"Hardware IDs of this device......");
    for (const auto& id : finder.GetHardwareIds()) Log(0, 4, u"        %s", id);
    Log(0, 4, u"Find best matched driver for this device");
    std::unique_ptr<_DriverInfo> best(finder.FindBestDriverUnderDirectory(folder, 1));
    if (!best) {
      Log(no_more_items, 2, u"%s: Cannot find driver for this device", install_drv);
      continue;
    }
    const DWORD r = install_driver(best->InfFile);
    if (r != 0) Log(r, 0, u"%s: install_driver[%s] failed", install_drv, best->InfFile);
    else Log(0, 2, u"%s: install_driver[%s] succeed", install_drv, best->InfFile);
    report(best->InfFile, r);
  }
  for (CDev* d : kept) d->Release();
  return result;
}

DWORD CDrvInstall::InstallDrvEx(const std::vector<std::u16string>& folders) {
  std::vector<CDev*> kept;
  if (const DWORD e = select_devices(install_drv_ex, true, kept); e != 0 || kept.empty()) return e;
  for (const CDev* d : kept) DumpDevInfo(d);
  std::vector<_FIND_DRV_INFO> files;
  if (const DWORD e = GetDrvFiles(folders, files); e != 0) {
    Log(e, 0, u"%s: fail to find drivers", install_drv_ex);
    for (CDev* d : kept) d->Release();
    return e;
  }
  std::vector<std::set<std::u16string>> device_ids;
  for (const CDev* d : kept) {
    std::vector<std::u16string> ids;
    d->GetHardwareIdList(ids);
    d->GetCompatibleIdList(ids);
    std::set<std::u16string> s;
    for (const auto& id : ids) s.insert(upper(id));
    device_ids.push_back(std::move(s));
  }
  for (size_t i = 0; i < files.size();) {
    const _FIND_DRV_INFO& r = files[i];
    const bool fits = std::any_of(device_ids.begin(), device_ids.end(), [&](const std::set<std::u16string>& ids) {
      return std::any_of(ids.begin(), ids.end(), [&](const std::u16string& id) { return r.HardwareIds.count(id); });
    });
    if (!fits) {
      Log(0, 2, u"%s: There is no device for [%s], remove it", install_drv_ex, r.InfFile);
      files.erase(files.begin() + long(i));
      continue;
    }
    bool overlaps = false;
    for (size_t j = 0; j < files.size() && !overlaps; ++j)
      if (j != i)
        for (const auto& id : files[j].HardwareIds) overlaps = overlaps || r.HardwareIds.count(id) != 0;
    if (overlaps) {
      Log(0, 2, u"%s: There is overlapped driver[%s], remove it", install_drv_ex, r.InfFile);
      files.erase(files.begin() + long(i));
      continue;
    }
    ++i;
  }
  for (const _FIND_DRV_INFO& r : files) {
    Log(0, 2, u"%s: Install driver[%s]", install_drv_ex, r.InfFile);
    const DWORD e = install_driver(r.InfFile);
    if (e != 0) Log(e, 0, u"%s: Fail to install[%s]", install_drv_ex, r.InfFile);
    else Log(0, 2, u"%s: succeed to install[%s]", install_drv_ex, r.InfFile);
    report(r.InfFile, e);
  }
  for (CDev* d : kept) d->Release();
  return 0;
}

DWORD CDrvInstall::GetDrvFiles(const std::vector<std::u16string>& folders, std::vector<_FIND_DRV_INFO>& files) {
  std::vector<std::u16string> all;
  for (const auto& f : folders) {
    all.push_back(f);
    GetSubDir(f, all);
  }
  for (const auto& f : all)
    if (const DWORD e = GetDrvFilesFromDir(f, files); e != 0)
      Log(e, 0, u"%s: get drv files from folder[%s] failed", drv_files, f);
  if (files.empty()) {
    Log(no_more_items, 0, u"%s: cannot find any driver files", drv_files);
    return no_more_items;
  }
  return 0;
}

DWORD CDrvInstall::GetDrvFilesFromDir(const std::u16string& folder, std::vector<_FIND_DRV_INFO>& files) {
  const std::u16string base = without_separator(folder);
  const std::u16string pattern = base + u"\\*.inf";
  std::vector<entry_s> entries;
  bool any = list_folder(base, &entries);
  if (any) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const entry_s& e) {
                                   return e.name.size() < 4 || upper(e.name.substr(e.name.size() - 4)) != u".INF";
                                 }),
                  entries.end());
    if (entries.empty()) plat::set_last_error(plat::ERROR_FILE_NOT_FOUND);
    any = !entries.empty();
  }
  if (!any) {
    const DWORD e = plat::last_error();
    Log(e, 0, u"%s: Fail to find[%s]", from_dir, pattern);
    return e;
  }
  for (const entry_s& e : entries) {
    _FIND_DRV_INFO r;
    r.InfFile = base + u"\\" + e.name;
    r.Folder = folder;
    CInfParser parser(m_pLog);
    inf_id_map map;
    // A folder so named, or an INF that cannot be read, has no ids.
    if (!e.dir && parser.GetHardwareIds(r.InfFile.c_str(), map) == 0)
      for (const auto& [section, ids] : map)
        for (const auto& id : ids) r.HardwareIds.insert(upper(id.substr(0, id_chars - 1)));
    files.push_back(std::move(r));
  }
  return 0;
}

DWORD CDrvInstall::GetSubDir(const std::u16string& folder, std::vector<std::u16string>& subfolders) {
  std::vector<std::u16string> stack{folder};
  while (!stack.empty()) {
    const std::u16string f = stack.back();
    stack.pop_back();
    std::vector<entry_s> entries;
    if (!list_folder(without_separator(f), &entries)) {
      Log(plat::last_error(), 0, u"%s: Cannot do find operation under[%s]", sub_dir, f);
      continue;
    }
    for (const entry_s& e : entries) {
      if (!e.dir) continue;
      const std::u16string sub = without_separator(f) + u"\\" + e.name;
      stack.push_back(sub);
      subfolders.push_back(sub);
    }
  }
  return 0;
}

DWORD CDrvInstall::install_driver(std::u16string inf) {
  const std::u16string program = plat::utf8_to_utf16(plat::system_directory()) + u"\\drvload.exe";
  return RunCommand({program, inf}, 1);
}

DWORD CDrvInstall::RunCommand(const std::vector<std::u16string>& argv, int wait) {
  std::u16string shown;
  for (size_t i = 0; i < argv.size(); ++i) shown += (i ? u" \"" + argv[i] + u"\"" : argv[i]);
  Log(0, 2, u"Run command [%d] [%s]", wait, shown);
  std::vector<std::string> args;
  std::string program;
  if (argv.empty() || !plat::map_engine_path(plat::utf16_to_utf8(argv[0]), &program, false)) {
    const DWORD e = argv.empty() ? ERR_INVALID_PARAMETER : plat::last_error();
    Log(e, 0, u"Failed to run with specified command");
    return e;
  }
  args.push_back(program);
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(plat::utf16_to_utf8(argv[i]));
  plat::process_c p;
  plat::process_options_s o;
  // The tool keeps its state under this host's root.
  o.environment.push_back(std::string(plat::host_root_env) + "=" + plat::host_root());
  if (!p.start(args, o)) {
    const DWORD e = plat::last_error();
    Log(e, 0, u"Failed to run with specified command");
    return e;
  }
  if (!wait) {
    p.close();
    return 0;
  }
  uint32_t code = 0;
  if (!p.wait(drvload_timeout_ms)) {
    p.terminate(wait_timeout);
    p.wait(plat::process_c::infinite);
    Log(wait_timeout, 0, u"Command did not end in %d ms, killed", drvload_timeout_ms);
    return wait_timeout;
  }
  p.exit_code(&code);
  Log(code, 0, u"Command returned with error %ld", code);
  return code;
}

}  // namespace devinject
