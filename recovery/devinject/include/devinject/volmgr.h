// MRVVolMgr: a path on a volume without a drive letter made reachable. A
// volume GUID path ("\\?\Volume{G}\Windows") is mounted at the first free
// drive letter, or with every letter taken at "<Windows>\TEMP\<G>\", and
// given back under that mount point; DismountVol removes the mount point
// again (a folder made under TEMP stays). Internal to the library.
#pragma once
#include <string>

#include "devinject/dr_log.h"
#include "devinject/dr_types.h"

namespace devinject {

class MRVVolMgr {
 public:
  explicit MRVVolMgr(CDRLog* log = nullptr) : m_pLog(log) {}

  static bool IsVolumeGuidPath(const std::u16string& path);
  DWORD GetMntDir(const std::u16string& volumePath, std::u16string& mountDir);
  DWORD GetVolPath(const std::u16string& path, std::u16string& volumeRoot);
  DWORD MountVol(const std::u16string& path, std::u16string& mounted);
  DWORD DismountVol(const std::u16string& mounted);

  // The temp folder once worked out ("C:\Windows\TEMP\"), empty before.
  const std::u16string& temp_dir() const { return m_strTempDir; }

 private:
  template <class... A>
  void Log(DWORD code, int level, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->Write(level, code, format, a...);
  }

  CDRLog* m_pLog = nullptr;
  std::u16string m_strTempDir;
};

}  // namespace devinject
