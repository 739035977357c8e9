#include "devinject/volmgr.h"

#include "devinject/sys_utils.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "storage/volume_device.h"

namespace devinject {

namespace {

constexpr const char16_t* op_mnt_dir = u"MRVVolMgr::GetMntDir";
constexpr const char16_t* op_vol_path = u"MRVVolMgr::GetVolPath";
constexpr const char16_t* op_mount = u"MRVVolMgr::MountVol";
constexpr const char16_t* op_dismount = u"MRVVolMgr::DismountVol";

std::string vm_to8(const std::u16string& s) { return plat::utf16_to_utf8(s); }
std::u16string vm_to16(const std::string& s) { return plat::utf8_to_utf16(s); }

// The error of a failed call, never 0.
DWORD vm_error() {
  const DWORD e = plat::last_error();
  return e ? e : ERR_GEN_FAILURE;
}

// GetVolumePathNameW into 260 characters.
bool volume_path_name(const std::u16string& path, std::u16string* out) {
  std::string root;
  plat::set_last_error(0);
  if (!plat::get_volume_path_name(vm_to8(path), &root)) {
    // A volume of a disk that is not mounted anywhere yet lies on the volume
    // its GUID path names, as GetVolumePathNameW answers it.
    const size_t close = path.find(u'}');
    plat::storage::model_volume_name_s v;
    if (close == std::u16string::npos || !plat::storage::find_model_volume(path.substr(0, close + 1), &v))
      return false;
    root = v.guid_name;
  }
  if (root.size() >= max_path) return plat::fail_with_error(ERR_FILENAME_EXCED_RANGE);
  *out = vm_to16(root);
  return true;
}

}  // namespace

bool MRVVolMgr::IsVolumeGuidPath(const std::u16string& path) {
  std::u16string head = path.substr(0, max_path - 1);
  head = ascii_upper(head);
  return head.rfind(u"\\\\?\\VOLUME{", 0) == 0;
}

DWORD MRVVolMgr::GetMntDir(const std::u16string& volumePath, std::u16string& mountDir) {
  mountDir.clear();
  std::vector<std::string> roots;
  plat::get_logical_drive_strings(&roots);
  uint32_t taken = 0;
  for (const auto& r : roots)
    if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') taken |= 1u << (r[0] - 'A');
  for (int i = 0; i < 26; ++i)
    if (!(taken & (1u << i))) {
      mountDir = std::u16string(1, char16_t(u'A' + i)) + u":\\";
      return 0;
    }
  if (m_strTempDir.empty()) {
    std::u16string windows = vm_to16(plat::system_root());
    if (windows.empty() || windows.size() >= max_path) {
      const DWORD e = windows.empty() ? ERR_PATH_NOT_FOUND : ERR_INSUFFICIENT_BUFFER;
      Log(e, 0, u"%s: Fail to get temp folder", op_mnt_dir);
      return e;
    }
    RemoveTrailingSlash(windows);
    m_strTempDir = windows + u"\\TEMP\\";
  }
  const size_t open = volumePath.find(u'{'), close = volumePath.rfind(u'}');
  const std::u16string guid =
      open != std::u16string::npos && close != std::u16string::npos && close > open
          ? volumePath.substr(open + 1, close - open - 1)
          : std::u16string();
  const std::u16string dir = m_strTempDir + guid + u"\\";
  if (IsFolder(dir)) {
    mountDir = dir;
    return 0;
  }
  plat::set_last_error(0);
  if (!CreateFolderTree(dir.substr(0, dir.size() - 1))) {
    const DWORD e = vm_error();
    Log(e, 0, u"%s: Cannot create[%s]", op_mnt_dir, dir);
    return e;
  }
  mountDir = dir;
  return 0;
}

DWORD MRVVolMgr::GetVolPath(const std::u16string& path, std::u16string& volumeRoot) {
  volumeRoot.clear();
  std::u16string root;
  if (!volume_path_name(path, &root)) {
    const DWORD e = vm_error();
    Log(e, 0, u"%s: Fail to get volume path name for[%s]", op_vol_path, path);
    return e;
  }
  if (root.empty() || root.back() != u'\\') root += u'\\';
  volumeRoot = root;
  return 0;
}

DWORD MRVVolMgr::MountVol(const std::u16string& path, std::u16string& mounted) {
  mounted = path;
  if (!IsVolumeGuidPath(path)) {
    Log(0, 2, u"%s: Path[%s] is not a volume guid path", op_mount, path);
    return 0;
  }
  std::u16string dir;
  if (const DWORD e = GetMntDir(path, dir)) {
    Log(e, 0, u"%s: Cannot get mount path for[%s]", op_mount, path);
    return e;
  }
  std::u16string root;
  if (const DWORD e = GetVolPath(path, root)) return e;
  // The rest of the path after the volume root (its separator included).
  const std::u16string rest = path.size() > root.size() ? path.substr(root.size()) : std::u16string();
  plat::set_last_error(0);
  if (!plat::storage::set_volume_mount_point(dir, root)) {
    const DWORD e = vm_error();
    Log(e, 0, u"%s: Fail to mount[%s] to [%s]", op_mount, root, dir);
    return e;
  }
  mounted = dir + rest;
  Log(0, 2, u"%s: Path[%s] is mounted to[%s]", op_mount, path, mounted);
  return 0;
}

DWORD MRVVolMgr::DismountVol(const std::u16string& mounted) {
  std::u16string point;
  if (!volume_path_name(mounted, &point)) {
    const DWORD e = vm_error();
    Log(e, 0, u"%s: Cannot get mount point for[%s]", op_dismount, mounted);
    return e;
  }
  plat::set_last_error(0);
  if (!plat::delete_volume_mount_point(vm_to8(point))) {
    const DWORD e = vm_error();
    Log(e, 0, u"%s: Fail to dismount[%s]", op_dismount, point);
    return e;
  }
  Log(0, 2, u"%s: Succeed to dismount[%s]", op_dismount, point);
  return 0;
}

}  // namespace devinject
