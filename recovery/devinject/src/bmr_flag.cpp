// Restore markers and the install folder (see bmr_flag.h).
#include "devinject/bmr_flag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "devinject/sys_utils.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"

namespace devinject {
namespace {

constexpr DWORD no_more_files = 18;
constexpr char16_t bmr_flag[] = u"BMRFlag", v2p_flag[] = u"V2PFlag";

void drop_one_separator(std::u16string& s) {
  if (!s.empty() && (s.back() == u'\\' || s.back() == u'/')) s.pop_back();
}

std::u16string flag_path(const char16_t* folder, const char16_t* name) {
  std::u16string f = folder ? std::u16string(folder) : plat::utf8_to_utf16(plat::system_root()).substr(0, 260);
  drop_one_separator(f);
  return f + u"\\temp\\" + name;
}

// Drive paths, and the volume GUID paths the volume search makes.
bool host_of(const std::u16string& path, std::string* host) {
  if (path.rfind(u"\\\\?\\Volume{", 0) == 0) return plat::map_engine_path(plat::utf16_to_utf8(path), host, false);
  return host_path_of(path, host);
}

bool exists(const std::u16string& path, bool folder = false) {
  std::string host;
  struct stat st {};
  return host_of(path, &host) && ::stat(host.c_str(), &st) == 0 && (!folder || S_ISDIR(st.st_mode));
}

}  // namespace

DWORD CBMRFlag::GetFlagFile(const char16_t* folder, std::u16string& out) {
  out = flag_path(folder, bmr_flag);
  return 0;
}

DWORD CBMRFlag::GetV2pFlagFile(const char16_t* folder, std::u16string& out) {
  out = flag_path(folder, v2p_flag);
  return 0;
}

DWORD CBMRFlag::_create(const char16_t* systemFolder, const char16_t* name, std::u16string& out) {
  std::u16string folder = systemFolder ? systemFolder : u"";
  drop_one_separator(folder);
  if (const size_t sep = folder.rfind(u'\\'); sep != std::u16string::npos) folder.resize(sep);
  const std::u16string path = flag_path(folder.c_str(), name);
  std::string host;
  DWORD error = 0;
  int fd = -1;
  if (!host_path_of(path, &host)) {
    error = plat::last_error();
  } else if ((fd = ::open(host.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)) < 0) {
    // Windows tells a missing folder from a missing file.
    error = errno == ENOENT ? ERR_PATH_NOT_FOUND : plat::set_last_error_from_errno();
  }
  if (error != 0) {
    if (m_log) m_log->Write(0, error, u"Create BMR flag file %s failed.", path);
    return error;
  }
  out = path;
  if (m_log) m_log->Write(2, 0, u"Create BMR flag file %s success", path);
  ::close(fd);
  return 0;
}

DWORD CBMRFlag::CreateFlag(const char16_t* systemFolder, std::u16string& out) {
  return _create(systemFolder, bmr_flag, out);
}
DWORD CBMRFlag::CreateV2pFlag(const char16_t* systemFolder, std::u16string& out) {
  return _create(systemFolder, v2p_flag, out);
}
int CBMRFlag::IsOsRestore() { return exists(flag_path(nullptr, bmr_flag)) ? 1 : 0; }
int CBMRFlag::IsV2pRestore() { return exists(flag_path(nullptr, v2p_flag)) ? 1 : 0; }

DWORD CBMRFlag::_clean(const char16_t* name, const char16_t* message) {
  const std::u16string path = flag_path(nullptr, name);
  std::string host;
  DWORD error = 0;
  if (!host_path_of(path, &host)) {
    error = plat::last_error();
  } else {
    ::chmod(host.c_str(), 0644);  // a read-only marker goes too
    if (::unlink(host.c_str()) != 0) error = plat::set_last_error_from_errno();
  }
  if (error != 0 && m_log) m_log->Write(0, error, message, path);
  return error;
}

DWORD CBMRFlag::CleanFlag() { return _clean(bmr_flag, u"Delete %s failed."); }
DWORD CBMRFlag::CleanV2pFlag() { return _clean(v2p_flag, u"Delete %s failed"); }

DWORD CVorelCom::QueryMorvaneInstallPath(const char16_t* root, std::u16string& out) {
  if (!root) return ERR_INVALID_PARAMETER;
  const std::u16string key = std::u16string(root) + u"\\QV\\Keldrane TDX\\InstallPath";
  CRegistry reg;
  if (const DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ)) {
    if (m_log) m_log->Write(0, e, u"Open Key %s failed.", key);
    return e;
  }
  if (const DWORD e = reg.QueryString(u"Path", out)) {
    if (m_log) m_log->Write(0, e, u"Query Mrovane install path failed.");
    return e;
  }
  return 0;
}

DWORD CVorelCom::GetMorvaneInstallPath(const char16_t* root, std::u16string& out) {
  static constexpr char16_t fn[] = u"CVorelCom::GetMorvaneInstallPath";
  if (const char* env = std::getenv("TessunInstallPath"); env && *env) {
    const std::u16string path = plat::utf8_to_utf16(env).substr(0, 260);
    if (IsVorelPath(path)) {
      out = path;
      return 0;
    }
  }
  std::u16string recorded;
  if (const DWORD e = QueryMorvaneInstallPath(root, recorded)) {
    if (m_log) m_log->Write(0, e, u"%s:QueryMorvaneInstallPath failed.", fn);
    return e;
  }
  if (IsVorelPath(recorded)) {
    out = recorded;
    return 0;
  }
  // Windows PE gives the volumes other letters: the same folder on any volume.
  const std::u16string relative = recorded.size() > 3 ? recorded.substr(3) : std::u16string();
  bool any = false;
  for (const std::string& name : plat::volume_table_names()) {
    if (name.rfind("Volume{", 0) != 0) continue;
    any = true;
    out = u"\\\\?\\" + plat::utf8_to_utf16(name) + u"\\" + relative;
    if (IsVorelPath(out)) return 0;
  }
  if (!any) {
    if (m_log) m_log->Write(0, no_more_files, u"%s:FindFirstVolumeW failed.", fn);
  }
  return no_more_files;
}

int CVorelCom::IsVorelPath(const std::u16string& folder) {
  if (folder.empty() || !exists(folder, true)) return 0;
  std::u16string f = folder;
  drop_one_separator(f);
  return exists(f + u"\\bin\\devinject.dll") ? 1 : 0;
}

}  // namespace devinject
