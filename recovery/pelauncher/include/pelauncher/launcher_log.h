// The launcher's own log, "{system}\DR\Log\pelauncher.log": 8-bit lines
// ending in CR LF behind a banner, appended to across runs, each line flushed
// at once. A log that cannot be opened or written drops its lines silently.
//
//   pelauncher::CLauncherLog log;
//   log.Open(u"X:\\windows\\system32\\DR\\Log\\pelauncher.log");
//   log.Print(1168, 0, u"%s: Fail to CopyFiles[%s, %s]", fn, from, to);
#pragma once
#include <string>

#include "devinject/dr_log.h"
#include "devinject/file_list.h"

namespace pelauncher {

using devinject::BOOL;
using devinject::DWORD;

inline constexpr size_t launcher_text_max = 1023;

class CLauncherLog : public devinject::IFileListLogger {
 public:
  CLauncherLog() = default;
  virtual ~CLauncherLog();
  CLauncherLog(const CLauncherLog&) = delete;
  CLauncherLog& operator=(const CLauncherLog&) = delete;

  // An empty path does nothing; another open file is closed first.
  void Open(const std::u16string& path);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  const std::u16string& path() const { return path_; }

  template <class... A>
  void Write(DWORD code, int level, const char16_t* format, const A&... a) {
    const devinject::log_arg_s args[] = {devinject::make_log_arg(a)..., devinject::log_arg_s{}};
    std::u16string text;
    if (!devinject::format_log_text(format, args, sizeof...(A), launcher_text_max, &text)) text = format;
    line(code, level, text);
  }
  template <class... A>
  void Print(DWORD code, int level, const char16_t* format, const A&... a) {
    Write(code, level, format, a...);
  }
  // The module list's lines.
  void Print(DWORD code, int level, const char16_t* text) override { line(code, level, text); }

  // The line prefix "[time      level      pid      tid      code] ".
  static std::string prefix(DWORD code, int level);
  static std::string time_stamp();

 private:
  void line(DWORD code, int level, std::u16string_view text);
  bool put(const std::string& bytes);

  int fd_ = -1;
  bool good_ = false;
  std::u16string path_;
};

}  // namespace pelauncher
