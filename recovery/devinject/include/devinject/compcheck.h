// CCompCheck: does a driver fit a target platform and Windows version? For a
// driver binary the answer comes from its PE headers (machine type and
// subsystem version), for an INF from the INF parser. Platforms are the
// processor-architecture codes 0 (x86), 6 (IA-64), 9 (x64), 0xFFFF (other).
#pragma once
#include <cstdint>
#include <string_view>

#include "devinject/dr_log.h"
#include "devinject/dr_types.h"

namespace devinject {

class DEVINJECT_API CCompCheck {
 public:
  CCompCheck() = default;
  explicit CCompCheck(CDRLog* log) : m_pLog(log) {}
  ~CCompCheck() = default;
  CCompCheck(const CCompCheck&) = default;
  CCompCheck& operator=(const CCompCheck&) = default;

  // Built for platform, with a major subsystem version of at most major
  // (minors are not compared).
  BOOL IsBinaryCompatible(const char16_t* file, DWORD platform, DWORD major, DWORD minor);
  BOOL IsInfCompatible(const char16_t* inf, DWORD major, DWORD minor, DWORD platform);
  // Against the running system's native processor.
  BOOL IsInfCompatible(const char16_t* inf, DWORD major, DWORD minor);
  // The outputs are written only on TRUE.
  BOOL GetBinaryFileInfo(const char16_t* file, DWORD& platform, DWORD& major, DWORD& minor);

  static DWORD platform_of_machine(DWORD machine);

 private:
  BOOL BinaryFileInfo(const char16_t* file, DWORD& machine, DWORD& major, DWORD& minor);
  BOOL inf_compatible(const char16_t* inf, DWORD major, DWORD minor, DWORD platform);
  template <class... A>
  void log(int level, DWORD code, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->Write(level, code, format, a...);
  }

  CDRLog* m_pLog = nullptr;
};

// The PE fields the check reads, from an image's bytes: false when the DOS
// header, the NT headers' offset or the fields it names lie outside the bytes
// (reason: the log text of the failed step) or the signature is not "PE\0\0".
struct pe_fields_s {
  uint16_t machine = 0;
  uint16_t subsystem_major = 0;
  uint16_t subsystem_minor = 0;
};
enum class pe_read_e { ok, no_dos_header, no_nt_headers, not_pe };
pe_read_e read_pe_fields(std::string_view bytes, pe_fields_s* out);

}  // namespace devinject
