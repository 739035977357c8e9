// The module list "ModuleFiles.dr" of a recovery medium: UTF-16LE text with
// its mark, "name=" starting an element and "value;" adding to it, line breaks
// ignored. The launcher turns it into copy orders; the wizard asks it for the
// names of one group ("<VDDK>").
//
//   devinject::DRFileList list(&log);
//   if (list.Open(u"D:\\DrProgram") == 0) list.GetCopyFileList(pairs);
#pragma once
#include <map>
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "devinject/dr_types.h"

namespace devinject {

// Where the list's lines go: the launcher's log or the wizard's.
class IFileListLogger {
 public:
  virtual void Print(DWORD code, int level, const char16_t* text) = 0;

 protected:
  ~IFileListLogger() = default;
};

struct FileListElement {
  std::u16string Name;
  std::vector<std::u16string> Values;
};

struct CopyFilePair {
  std::u16string Source;
  std::u16string Destination;
};

inline constexpr char16_t dr_default_folder[] = u"X:\\windows\\system32\\DR";
inline constexpr size_t file_list_token_max = 2048;  // a token must be shorter
inline constexpr size_t file_list_read_bytes = 2048;
inline constexpr uint64_t file_list_size_max = 4u << 20;

class DRFileList {
 public:
  explicit DRFileList(IFileListLogger* logger = nullptr) : logger_(logger) {}
  ~DRFileList();
  DRFileList(const DRFileList&) = delete;
  DRFileList& operator=(const DRFileList&) = delete;

  DWORD Open(const std::u16string& folder);
  void Close();
  DWORD GetElements();
  DWORD ParseBuffer(const char16_t* chars, size_t count);
  void GetFilePathInfo(const std::u16string& text, std::u16string& source, std::u16string& target,
                       std::u16string& destination) const;
  DWORD GetCopyFileList(std::vector<CopyFilePair>& pairs);
  DWORD GetFilesFromFolder(const std::u16string& folder, const std::u16string& pattern,
                           const std::u16string& destination, std::vector<CopyFilePair>& pairs);
  DWORD GetCopyFileNames(const std::u16string& name, std::vector<std::u16string>& names);

  const std::vector<FileListElement>& elements() const { return elements_; }
  const std::vector<FileListElement>& entries() const { return entries_; }
  const std::map<std::u16string, std::u16string>& variables() const { return variables_; }

 private:
  template <class... A>
  void log(DWORD code, const char16_t* format, const A&... a) const {
    if (!logger_) return;
    const log_arg_s args[] = {make_log_arg(a)..., log_arg_s{}};
    std::u16string text;
    if (!format_log_text(format, args, sizeof...(A), log_text_max, &text)) text = format;
    logger_->Print(code, 0, text.c_str());
  }

  IFileListLogger* logger_;
  int fd_ = -1;
  bool open_ = false;
  std::u16string carry_;
  std::vector<FileListElement> elements_;
  std::vector<FileListElement> entries_;
  std::map<std::u16string, std::u16string> variables_;
  std::u16string base_;
  bool orphan_values_ = false;  // values before the first element
};

}  // namespace devinject
