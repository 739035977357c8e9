#include "fsmon/fs_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <strings.h>

#include "fltlib/fltlib.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "tlog/zktr.h"
#include "utl/path.h"

namespace {

constexpr size_t guid_name_length = 48;  // "\\?\Volume{" + GUID + "}"
constexpr size_t max_volume_path = 1024;

bool begins_with_volume(const char* path) { return path && strncasecmp(path, "\\\\?\\Volume{", 11) == 0; }

}  // namespace

volume_c::volume_c(const char* guid_path) {
  ZKTR_ENTRY("volume_c::volume_c");
  if (!guid_path || std::strlen(guid_path) < guid_name_length || !begins_with_volume(guid_path)) {
    ZKTR_PRINT(TR_ERROR, "Volume name %s is unexpected.", guid_path ? guid_path : "");
    return;
  }
  const std::string name(guid_path, guid_name_length);
  const std::string dir = plat::volume_dir(name.substr(4));
  if (!dir.empty()) _fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (_fd < 0) {
    const uint32_t err = dir.empty() ? plat::ERROR_FILE_NOT_FOUND : plat::win_error_from_errno(errno);
    ZKTR_PRINT(TR_ERROR, "Fail to open volume %s. Error: <%s>", name.c_str(), plat::win_error_text(err).c_str());
  }
}

volume_c::~volume_c() {
  if (_fd >= 0) ::close(_fd);
}

bool volume_c::is_mounted() const { return _fd >= 0; }

bool get_volume_names(const char* path, std::string* drive, std::string* guid) {
  ZKTR_ENTRY("get_volume_names");
  if ((!drive && !guid) || !path || std::strlen(path) >= max_volume_path) return false;
  if (drive) drive->clear();
  if (guid) guid->clear();
  const std::u16string wide = plat::utf8_to_utf16(path);
  if (wide.empty()) return false;
  if (path_n::is_unc_path(path)) {
    ZKTR_PRINT(TR_LOG, "The volume %s is from a share location.", path);
    if (guid) *guid = path;
    return true;
  }
  char16_t dos[8] = {};
  std::string dos_name, guid_path;
  const plat::HRESULT hr = plat::FilterGetDosName(wide.c_str(), dos, 8);
  if (hr >= 0) {
    dos_name = plat::utf16_to_utf8(dos);
    if (!plat::get_volume_name_for_volume_mount_point(dos_name + "\\", &guid_path)) {
      volume_c v(path);
      if (!v.is_mounted()) {
        ZKTR_PRINT(TR_ERROR, "GetVolumeNameForVolumeMountPointW() error: %d.\n", int(plat::last_error()));
        return false;
      }
      ZKTR_PRINT(TR_LOG, "Volume %s is mounted with a mount point.", path);
      guid_path = path;
    }
  } else {
    ZKTR_PRINT(TR_LOG, "FilterGetDosName('%s') error: 0x%.8x.\n", path, unsigned(hr));
    if (!plat::get_volume_name_for_volume_mount_point(path, &guid_path)) {
      ZKTR_PRINT(TR_ERROR, "GetVolumeNameForVolumeMountPointW() error: %d.\n", int(plat::last_error()));
      if (!begins_with_volume(path)) return false;
      ZKTR_PRINT(TR_ERROR, "failed to get GUID name of volume %s, maybe the volume is offline.", path);
      guid_path = path;
    }
  }
  if (drive && !dos_name.empty()) {
    *drive = dos_name.substr(0, 2);
    *drive += '/';
  }
  if (guid) {
    if (guid_path.size() >= max_volume_path) return false;
    *guid = guid_path;
  }
  return true;
}

bool is_drive_path(const char* path) {
  return path && std::strlen(path) > 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

bool enable_privilege(plat::token_t token, uint64_t privilege_luid) {
  if (!plat::adjust_token_privileges(token, false, {{privilege_luid, plat::SE_PRIVILEGE_ENABLED}})) return false;
  return plat::last_error() != plat::ERROR_NOT_ALL_ASSIGNED;
}
