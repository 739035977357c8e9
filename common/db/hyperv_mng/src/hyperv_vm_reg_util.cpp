// A second-generation machine taken off the host with its files kept: the
// definition files of the machine and its snapshots copied aside, its disks
// pointed at their root images, the machine destroyed and the copies put
// back where they were, so that it can be registered again from them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "hyperv_internal.h"
#include "hyperv_mng/hyperv_vm_reg_util.h"
#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/host_root.h"
#include "platform/lock_file.h"
#include "platform/unique_fd.h"
#include "platform/volumes.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wmi_query.h"
#include "tlog/zktr.h"

namespace {

using hyperv::detail::text_of;
using win32::wmi::obj_handle;

constexpr size_t ru_max_copy_bytes = 64u << 20;

// A path below a drive as the engine gives it ("D:\a\b"): the drive's host
// directory open, the rest as host names joined by "/". False for another
// form, a drive not in the table, or a "..", "." or empty part.
bool ru_split(const std::string& path, plat::unique_fd* drive, std::string* rel) {
  if (path.size() < 4 || path.size() >= hyperv_vm_reg_util::max_path_units ||
      !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' || (path[2] != '\\' && path[2] != '/'))
    return false;
  const std::string dir = plat::volume_dir(path.substr(0, 2));
  if (dir.empty()) return false;
  rel->clear();
  size_t start = 3;
  for (;;) {
    const size_t end = path.find_first_of("\\/", start);
    const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
    if (!rel->empty()) *rel += '/';
    *rel += plat::host_name(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  drive->reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return drive->get() >= 0;
}

// The directory rel beneath base, made where missing; no link followed. A
// descriptor the caller owns, -1 on failure.
int ru_dirs_beneath(int base, const std::string& rel, bool make) {
  plat::unique_fd at(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  size_t start = 0;
  while (at.get() >= 0 && start < rel.size()) {
    const size_t end = rel.find('/', start);
    const std::string part = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (make && plat::fs().mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    at.reset(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return at.release();
}

// The file from (beneath its directory) copied to to, made durable under a
// temporary name and renamed into place.
bool ru_copy(int from_base, const std::string& from, int to_base, const std::string& to) {
  const size_t fs = from.rfind('/'), ts = to.rfind('/');
  const plat::unique_fd from_dir(ru_dirs_beneath(from_base, fs == std::string::npos ? "" : from.substr(0, fs), false));
  const plat::unique_fd to_dir(ru_dirs_beneath(to_base, ts == std::string::npos ? "" : to.substr(0, ts), true));
  if (from_dir.get() < 0 || to_dir.get() < 0) return false;
  const std::string from_name = fs == std::string::npos ? from : from.substr(fs + 1);
  const std::string to_name = ts == std::string::npos ? to : to.substr(ts + 1);
  const plat::unique_fd in(plat::fs().openat(from_dir.get(), from_name.c_str(), O_RDONLY | O_NOFOLLOW, 0));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > ru_max_copy_bytes)
    return false;
  std::string bytes(size_t(st.st_size), '\0');
  if (!plat::read_all_at(plat::fs(), in.get(), bytes.data(), bytes.size(), 0)) return false;
  const std::string tmp = to_name + ".copying";
  plat::fs().unlinkat(to_dir.get(), tmp.c_str(), 0);
  const plat::unique_fd out(
      plat::fs().openat(to_dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
  if (out.get() < 0) return false;
  if (!plat::write_all_at(plat::fs(), out.get(), bytes.data(), bytes.size(), 0) || plat::fs().sync(out.get(), false) != 0 ||
      plat::fs().rename_durable(to_dir.get(), tmp.c_str(), to_dir.get(), to_name.c_str()) != 0) {
    plat::fs().unlinkat(to_dir.get(), tmp.c_str(), 0);
    return false;
  }
  return true;
}

// Everything in the directory removed, no link followed.
bool ru_empty_dir(int dir) {
  plat::unique_fd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  std::vector<std::string> names;
  if (copy.get() < 0 || !plat::fs().list_dir(("/proc/self/fd/" + std::to_string(copy.get())).c_str(), &names))
    return false;
  bool ok = true;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      plat::unique_fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ok = sub.get() >= 0 && ru_empty_dir(sub.get()) && ok;
      ok = plat::fs().unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && ok;
    } else {
      ok = plat::fs().unlinkat(dir, name.c_str(), 0) == 0 && ok;
    }
  }
  return ok;
}

vm_config_file_s ru_load(const obj_handle& setting, bool snapshot) {
  vm_config_file_s f;
  f.data_root = wstring_to_utf8(text_of(setting, u"ConfigurationDataRoot"));
  f.file = wstring_to_utf8(text_of(setting, u"ConfigurationFile"));
  f.snapshot_root = snapshot ? f.data_root : wstring_to_utf8(text_of(setting, u"SnapshotDataRoot"));
  return f;
}

// The file's drive and its place beneath it, refused when it could leave its data root.
bool ru_place(const vm_config_file_s& f, plat::unique_fd* drive, std::string* rel) {
  if (f.data_root.empty() || f.file.empty() || f.file[0] == '\\' || f.file[0] == '/' ||
      (f.file.size() > 1 && f.file[1] == ':'))
    return false;
  return ru_split(f.full(), drive, rel);
}

// The file's place relative to its data root, as host names.
bool ru_relative(const std::string& file, std::string* rel) {
  if (file.empty() || file.size() >= hyperv_vm_reg_util::max_path_units) return false;
  rel->clear();
  size_t start = 0;
  for (;;) {
    const size_t end = file.find_first_of("\\/", start);
    const std::string part = file.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
    if (!rel->empty()) *rel += '/';
    *rel += plat::host_name(part);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

bool hyperv_vm_reg_util::unregister_vm(const char16_t* id, const obj_handle& setting) {
  ZKTR_ENTRY("hyperv_vm_reg_util::unregister_vm");
  if (!id) return false;
  vm_name = id;
  hyperv_host host(server, 11);
  virtual_machine vm(id, &host);
  const std::u16string name = vm.get_name();
  // The backup folder is named by the machine found, never by what the caller gave.
  if (vm.empty() || !hyperv::detail::is_guid_text(name)) {
    ZKTR_PRINT(TR_ERROR, "No virtual machine %s to unregister\n", wstring_to_utf8(vm_name).c_str());
    return false;
  }
  const std::string guid = wstring_to_utf8(name);
  if (!setting.empty()) {
    if (!_change_storage_to_root_disk(vm, setting)) {
      ZKTR_PRINT(TR_DEBUG, "Failed to change the virtual machine %s virtual hard disk image path, before destroying.\n",
                 guid.c_str());
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Attempting to destroy the virtual machine %s. \n", guid.c_str());
    const bool destroyed = host.destroy_vm(vm);
    if (!destroyed) ZKTR_PRINT(TR_ERROR, "Failed to destroy the virtual machine %s\n", guid.c_str());
    return destroyed;
  }
  // A second unregistration of the machine waits for the first.
  const std::string tmp = plat::host_path("tmp");
  plat::make_dirs(tmp);
  plat::lock_file_c lock(tmp + "/" + guid + ".unregister.lock", 0600, O_NOFOLLOW);
  if (!lock.open()) {
    ZKTR_PRINT(TR_ERROR, "Unable to lock the unregistration of %s\n", guid.c_str());
    return false;
  }
  const std::string backup = tmp + "/" + guid;
  const bool had_backup = ::mkdir(backup.c_str(), 0700) != 0 && errno == EEXIST;
  const plat::unique_fd backup_dir(::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (backup_dir.get() < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to make the backup directory %s\n", backup.c_str());
    return false;
  }
  if (had_backup) {
    ZKTR_PRINT(TR_DEBUG, "attempting to clear the content of vm configuration backup directory %s.\n", backup.c_str());
    if (!ru_empty_dir(backup_dir.get())) return false;
  }
  ZKTR_PRINT(TR_DEBUG, "the virtual machine %s configurations are backuped to the directory is %s\n", guid.c_str(),
             backup.c_str());

  const vm_config_file_s own = ru_load(host.load_virtual_system_setting(vm), false);
  std::vector<vm_config_file_s> snapshots;
  if (!_backup_vm_files(vm, backup_dir.get(), own, snapshots) || !_change_storage_to_root_disk(vm, setting)) {
    ZKTR_PRINT(TR_DEBUG, "Failed to change the virtual machine %s virtual hard disk image path, before destroying.\n",
               guid.c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Attempting to destroy the virtual machine %s. \n", guid.c_str());
  if (!host.destroy_vm(vm)) ZKTR_PRINT(TR_ERROR, "Failed to destroy the virtual machine %s\n", guid.c_str());
  const bool restored = _restore_vm_files(backup_dir.get(), own, snapshots);
  ZKTR_PRINT(TR_DEBUG, "%s to restore the virtual machine %s backuped configuration files.\n",
             restored ? "Succeeded" : "Failed", guid.c_str());
  // Kept for a later look when something could not be put back.
  if (restored && ru_empty_dir(backup_dir.get())) ::rmdir(backup.c_str());
  return restored;
}

bool hyperv_vm_reg_util::_backup_vm_files(virtual_machine& vm, int backup_dir, const vm_config_file_s& own,
                                          std::vector<vm_config_file_s>& snapshots) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_backup_vm_files");
  plat::unique_fd(ru_dirs_beneath(backup_dir, "VIRTUAL MACHINES", true));
  plat::unique_fd(ru_dirs_beneath(backup_dir, "SNAPSHOTS", true));
  // Every file copied, the machine's own too, or the machine is not destroyed.
  plat::unique_fd drive;
  std::string rel, backup_rel;
  if (!ru_place(own, &drive, &rel) || !ru_relative(own.file, &backup_rel) ||
      !ru_copy(drive.get(), rel, backup_dir, backup_rel)) {
    ZKTR_PRINT(TR_ERROR, "Failed to backup the file %s\n", own.full().c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "backup file %s to %s\n", own.full().c_str(), backup_rel.c_str());
  win32::wmi::associators_of q(server, vm.path());
  q.assoc_class = u"Msvm_SnapshotOfVirtualSystem";
  q.result_class = u"Msvm_VirtualSystemSettingData";
  q.execute();
  for (obj_handle s = q.next(); !s.empty(); s = q.next()) snapshots.push_back(ru_load(s, true));
  if (q.cursor() && q.cursor()->status < 0 && snapshots.empty()) return false;
  for (const vm_config_file_s& f : snapshots) {
    const bool ok = ru_place(f, &drive, &rel) && ru_relative(f.file, &backup_rel) &&
                    ru_copy(drive.get(), rel, backup_dir, backup_rel);
    ZKTR_PRINT(TR_DEBUG, "%s to backup the file %s to destination %s.\n", ok ? "Succeeded" : "Failed",
               f.full().c_str(), backup_rel.c_str());
    if (!ok) return false;
  }
  return true;
}

bool hyperv_vm_reg_util::_restore_vm_files(int backup_dir, const vm_config_file_s& own,
                                           const std::vector<vm_config_file_s>& snapshots) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_restore_vm_files");
  bool all = true;
  auto put_back = [&](const vm_config_file_s& f) {
    plat::unique_fd drive;
    std::string rel, backup_rel;
    bool ok = ru_place(f, &drive, &rel) && ru_relative(f.file, &backup_rel);
    if (ok) {
      // The folder that bears the file's name beside it.
      const size_t xml = rel.find(".xml");
      if (xml != std::string::npos && xml > 0 && rel[xml - 1] != '/') plat::unique_fd(ru_dirs_beneath(drive.get(), rel.substr(0, xml), true));
      ok = ru_copy(backup_dir, backup_rel, drive.get(), rel);
    }
    ZKTR_PRINT(TR_DEBUG, "%s to restore the file %s\n", ok ? "Succeeded" : "Failed", f.full().c_str());
    return ok;
  };
  {
    plat::unique_fd drive;
    std::string rel;
    if (ru_split(own.data_root, &drive, &rel)) plat::unique_fd(ru_dirs_beneath(drive.get(), rel + "/VIRTUAL MACHINES", true));
    if (ru_split(own.snapshot_root, &drive, &rel)) plat::unique_fd(ru_dirs_beneath(drive.get(), rel + "/SNAPSHOTS", true));
  }
  // Each file is tried; true only when every one is back.
  all = put_back(own);
  for (const vm_config_file_s& f : snapshots) all = put_back(f) && all;
  return all;
}
