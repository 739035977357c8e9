// The boot-media builder's log: one UTF-16LE text file per run, a line per
// message ("2024-01-02 03:04:05:006 [3] - text" and CR LF), writers of any
// thread and process serialised by a named mutex, a file past 20 MiB renamed
// with a time stamp before the next line.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "devinject/dr_log.h"

namespace mediabuilder {

class SPLogger {
 public:
  static constexpr uint64_t roll_over_bytes = 20971520;
  static constexpr size_t max_message = 1023;
  static constexpr uint32_t mutex_wait_ms = 5000;

  // The process's logger, made on first use.
  static SPLogger& Instance();
  // A logger of its own (tests); as Instance makes it: level 3, the default
  // name "SPLogger_<17 digits>" in the temporary folder.
  SPLogger();
  ~SPLogger();
  SPLogger(const SPLogger&) = delete;
  SPLogger& operator=(const SPLogger&) = delete;

  // An empty argument is ignored.
  void SetFolder(const std::u16string& folder);
  void SetName(const std::u16string& name);
  // 0 to 4; other values are ignored.
  void SetLevel(int level);
  int Level() const;
  std::u16string LogFile() const;

  // printf-style wide formats (devinject's conversions); the mutex wait's
  // result, 0 when the line was written or the level keeps it out.
  template <class... A>
  uint32_t LogInfo(const char16_t* format, const A&... a) {
    const devinject::log_arg_s args[] = {devinject::make_log_arg(a)..., devinject::log_arg_s{}};
    return write_args(3, format, args, sizeof...(A));
  }
  template <class... A>
  uint32_t LogError(const char16_t* format, const A&... a) {
    const devinject::log_arg_s args[] = {devinject::make_log_arg(a)..., devinject::log_arg_s{}};
    return write_args(1, format, args, sizeof...(A));
  }
  // CR LF as it is, whatever the level, without the mutex (start-up only).
  void WriteBlankLine();

  uint32_t write_args(int level, const char16_t* format, const devinject::log_arg_s* args, size_t count);

 private:
  void write_raw(const std::u16string& text, bool mark);

  mutable std::mutex m_fields;  // the names below, against a setter on another thread
  int nLevel = 3;
  std::u16string szLogFile;
  std::u16string szLogDir;
  std::u16string szLogName;
  std::u16string szMutexName;
};

// "%04d%02d%02d%02d%02d%02d%03d" of the local time now.
std::u16string local_time_stamp();

}  // namespace mediabuilder
