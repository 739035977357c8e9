// The restore markers of a Windows installation ("<windows>\temp\BMRFlag"
// for a system restore, "V2PFlag" for a virtual-to-physical one) and the
// product's install folder, found again when Windows PE gave its volume
// another drive letter.
#pragma once
#include <string>

#include "devinject/dr_log.h"
#include "devinject/dr_types.h"

namespace devinject {

class DEVINJECT_API CBMRFlag {
 public:
  // The log is not owned and may be null.
  explicit CBMRFlag(CDRLog* log = nullptr) : m_log(log) {}
  ~CBMRFlag() {}
  CBMRFlag(const CBMRFlag&) = default;
  CBMRFlag& operator=(const CBMRFlag& o) {
    m_log = o.m_log;
    return *this;
  }

  // The marker of a Windows folder (null: the running system's); always 0.
  DWORD GetFlagFile(const char16_t* folder, std::u16string& out);
  DWORD GetV2pFlagFile(const char16_t* folder, std::u16string& out);
  // The marker of the installation a system folder belongs to (its parent
  // folder): 0 with the path made, or the error of creating the file.
  DWORD CreateFlag(const char16_t* systemFolder, std::u16string& out);
  DWORD CreateV2pFlag(const char16_t* systemFolder, std::u16string& out);
  int IsOsRestore();
  int IsV2pRestore();
  // 0, or the error of deleting the running system's marker (2 without one).
  DWORD CleanFlag();
  DWORD CleanV2pFlag();

 private:
  DWORD _create(const char16_t* systemFolder, const char16_t* name, std::u16string& out);
  DWORD _clean(const char16_t* name, const char16_t* message);
  CDRLog* m_log;
};

class DEVINJECT_API CVorelCom {
 public:
  explicit CVorelCom(CDRLog* log = nullptr) : m_log(log) {}
  CVorelCom(const CVorelCom&) = default;
  CVorelCom& operator=(const CVorelCom& o) {
    m_log = o.m_log;
    return *this;
  }
  virtual ~CVorelCom() {}

  // The recorded install path below HKLM\<root>: 0, 87 for a null root, or
  // the registry's error.
  DWORD QueryMorvaneInstallPath(const char16_t* root, std::u16string& out);
  // 0 with an install folder (one holding "bin\devinject.dll"): the one the
  // variable TessunInstallPath names, else the recorded one, else the same
  // folder on another volume; otherwise an error (18 when no volume has it).
  DWORD GetMorvaneInstallPath(const char16_t* root, std::u16string& out);

 private:
  int IsVorelPath(const std::u16string& folder);
  CDRLog* m_log;
};

}  // namespace devinject
