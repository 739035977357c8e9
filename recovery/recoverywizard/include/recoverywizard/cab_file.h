// The patch copier's cabinet helper: whether a file is a cabinet, the name
// of the first file inside it, and that file unpacked to a target (a file
// that is no cabinet is copied). Cabinets come from outside: the name inside
// must be one plain path component, and neither the source nor the target's
// folder is followed through a link.
#pragma once
#include <cstdint>
#include <string>

#include "devinject/dr_log.h"

namespace wizard {

class CabFile {
 public:
  // The program's own log.
  CabFile();
  // Takes the output over (tests read the lines).
  explicit CabFile(devinject::ILogOutput* output);
  virtual ~CabFile() = default;
  CabFile(const CabFile&) = delete;
  CabFile& operator=(const CabFile&) = delete;

  // True for a cabinet; a file that cannot be read logs and counts as none.
  bool isCabFile(const std::u16string& path);
  // The first file's name inside the cabinet, kept in OriginalFileName();
  // false (logged) for a cabinet that does not read, holds no file or names
  // its first file with a folder part.
  bool getOriginalFileName(const std::u16string& path);
  const std::u16string& OriginalFileName() const { return m_name; }
  // 0, or the system's error code: 2 no source, 5 a source that is a link or
  // no regular file, 3 a target folder missing or a link, 123 a target name
  // that is not plain, 13 a cabinet that does not read, 29 a failed write.
  uint32_t extractCabFile(const std::u16string& source, const std::u16string& target);

 private:
  devinject::CDRLog m_log;
  std::u16string m_name;
};

}  // namespace wizard
