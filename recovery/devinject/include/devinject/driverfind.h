// CDriverFind: the best INF driver for one device under a folder tree. Ids
// are the device's hardware ids (most specific first), then its compatible
// ids; an id's index is its rank (0 best). For each INF the model sections
// that fit the target processor and Windows version are searched for the
// first line naming an id, and candidates are ranked by BetterMatch: rank,
// the section's OS version, DriverVer's date, then its version as text.
#pragma once
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "devinject/dr_types.h"

namespace devinject {

struct DEVINJECT_API _DriverInfo {
  std::u16string InfFile;
  std::u16string Date;
  std::u16string Version;
  std::u16string HardwareId;  // the finder's id that matched
  std::u16string Section;
  DWORD MajorVersion = 5;
  DWORD MinorVersion = 0;
  int Rank = 0;
};

class DEVINJECT_API CDriverFind {
 public:
  CDriverFind(DWORD arch, DWORD major, DWORD minor);
  // Lines go to output (taken over) instead of the library's log file.
  CDriverFind(DWORD arch, DWORD major, DWORD minor, ILogOutput* output);
  ~CDriverFind();
  CDriverFind(const CDriverFind&) = delete;
  CDriverFind& operator=(const CDriverFind&) = delete;

  void SetHardwareIds(const char16_t* multi, DWORD length);
  void AppendCompatibleHardwareIds(const char16_t* multi, DWORD length);
  void SetHardwareIds(const std::vector<std::u16string>& ids);
  const std::vector<std::u16string>& GetHardwareIds() const { return m_vecHardwareId; }

  // Any thread, during a search.
  void StopFind();
  void Reset();
  int IsStopped();

  // The caller owns the records returned; null when there is none.
  _DriverInfo* FindBestDriverUnderDirectory(std::u16string folder, int recursive);
  _DriverInfo* GetDriverInfo(const std::u16string& inf);
  // Nonzero when a is to be preferred to b (also on a full tie).
  static int BetterMatch(const _DriverInfo* a, const _DriverInfo* b);
  void dump_driver(const _DriverInfo* d);

  void get_manufactures_list(std::vector<std::u16string>& out);
  void get_matched_sections_list(const std::vector<std::u16string>& bases, std::vector<std::u16string>& out);
  int is_inf_mode_section_matched(std::u16string section, std::u16string base);
  _DriverInfo* get_matched_information(const std::u16string& section);
  void get_match_os_version(std::u16string section, DWORD& major, DWORD& minor);
  static void save_buffer_into_vector(const char16_t* multi, DWORD length, std::vector<std::u16string>& out);
  static void split_string(const std::u16string& text, const std::u16string& delimiter,
                           std::vector<std::u16string>& out);
  void trim_text(std::u16string& text, std::u16string chars);

 private:
  template <class... A>
  void log(int level, const char16_t* format, const A&... a) {
    m_log.Write(level, 0, format, a...);
  }

  std::vector<std::u16string> m_vecHardwareId;
  std::u16string m_strInfFile;
  DWORD m_dwProcessorArchitecture;
  DWORD m_dwMajorVersion;
  DWORD m_dwMinorVersion;
  int m_bStop = 0;
  CDRLog m_log;
  std::mutex m_cs;
};

}  // namespace devinject
