// The log of the recovery tools: a CDRLog owns one ILogOutput, in practice a
// CFileOutput, which appends UTF-16 (or, continuing an older file, 8-bit)
// lines to "<log folder>\<name>.Log", heads every new file with a summary,
// moves on to "<name>00000001.log" and so on at 10 MiB, and serialises the
// writers of one file across threads and processes with a named mutex.
// A line is written when its level (0 errors ... 4 details) is at most the
// threshold: the installed IDRLogConfig's level, else the DWORD named after
// the module under HKLM "SOFTWARE\QV\Keldrane TDX\Debug", else 2.
//
//   devinject::CDRLog log;                        // the executable's log
//   log.Write(0, 5, u"%s: cannot open [%s]", u"Cls::Fn", path.c_str());
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "devinject/dr_types.h"

namespace plat {
class named_mutex_c;
}

namespace devinject {

// The host's log-level object (reference counted); the library calls only
// Release and GetLogLevel. Slot order binds across programs.
class DEVINJECT_API IDRLogConfig {
 public:
  virtual long AddRef() = 0;
  virtual long Release() = 0;
  virtual int GetLogLevel() = 0;  // -1: none set
  virtual void SetLogLevel(int level) = 0;

 protected:
  ~IDRLogConfig() = default;
};

// The installed configuration's level under the configuration lock; -1 when
// none is installed or it answers -1.
int configured_log_level();
bool log_config_installed();

// One line's sink; slot order binds across programs (the wizard hands its
// own log to the library's classes).
class DEVINJECT_API ILogOutput {
 public:
  virtual void Release() = 0;
  virtual void OutputA(int level, DWORD errorCode, const char* text) = 0;
  virtual void OutputW(int level, DWORD errorCode, const char16_t* text) = 0;

 protected:
  ~ILogOutput() = default;
};

inline constexpr uint64_t log_rotate_size = 0xA00000;  // 10 MiB
inline constexpr size_t log_text_max = 1023;

class DEVINJECT_API CFileOutput final : public ILogOutput {
 public:
  // Each name is kept only when shorter than 259 characters.
  CFileOutput(const char16_t* moduleName, const char16_t* logFileName);
  void Release() override;
  void OutputA(int level, DWORD errorCode, const char* text) override;
  void OutputW(int level, DWORD errorCode, const char16_t* text) override;

  // The file in use (Windows form; empty before the first line) and the
  // threshold (-1 until determined).
  std::u16string current_path() const;
  int threshold() const;
  // The named mutex's name for a log path: "Global\" and the path, '\' as
  // '/', upper case, cut to 260 characters.
  static std::u16string mutex_name(std::u16string_view path);

 private:
  ~CFileOutput();
  void write_line(int level, DWORD code, std::u16string_view wide, std::string_view narrow, bool is_wide);
  bool open_or_rotate();
  bool ensure_mutex();
  void determine_threshold();
  void close_file();
  void write_header();
  std::u16string prefix(int level, DWORD code, const struct log_time_s& t) const;
  void append(std::u16string_view prefix, std::u16string_view text);

  std::u16string m_logFile, m_path, m_module;
  int m_unicode = 1;
  int m_threshold = -1;
  int m_default = -1;  // the registry's level, read once
  int m_fd = -1;
  plat::named_mutex_c* m_mutex = nullptr;
  mutable std::mutex m_lock;
};

// One argument of a log line, kept by kind so that a format whose
// conversions do not fit its arguments is refused instead of read wrong.
struct log_arg_s {
  enum kind_e { none, sint, uint, wide, narrow, real } kind = none;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::u16string_view w;
  std::string_view n;
  bool null_text = false;
};

template <class T>
log_arg_s make_log_arg(const T& v) {
  log_arg_s a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
    a.kind = log_arg_s::wide;
    // Through a pointer: a literal's array is never null, which GCC warns of.
    const char16_t* p = v;
    a.null_text = p == nullptr;
    if (p) a.w = p;
  } else if constexpr (std::is_same_v<D, std::u16string> || std::is_same_v<D, std::u16string_view>) {
    a.kind = log_arg_s::wide;
    a.w = v;
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a.kind = log_arg_s::narrow;
    const char* p = v;
    a.null_text = p == nullptr;
    if (p) a.n = p;
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    a.kind = log_arg_s::narrow;
    a.n = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = log_arg_s::sint;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = log_arg_s::real;
    a.d = v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = log_arg_s::sint;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = log_arg_s::uint;
    a.u = v;
  } else {
    static_assert(std::is_pointer_v<D>, "a log argument is a number, a text or a pointer");
    a.kind = log_arg_s::uint;
    a.u = reinterpret_cast<uintptr_t>(v);
  }
  return a;
}

// printf of UTF-16 with the conversions the tools use (%s of wide text, %S
// of 8-bit text, d i u x X o c p %, flags, width, precision, the h l ll I64
// sizes): false for a conversion it does not know or whose argument is
// missing or of another kind. The text is cut at max characters.
bool format_log_text(std::u16string_view format, const log_arg_s* args, size_t count, size_t max,
                     std::u16string* out);

class DEVINJECT_API CDRLog {
 public:
  // A CFileOutput with empty module and log names: the executable's log.
  CDRLog();
  CDRLog(const char16_t* moduleName, const char16_t* logFileName);
  // Takes the output over (null: writes nothing).
  explicit CDRLog(ILogOutput* output);
  ~CDRLog();
  CDRLog(const CDRLog&) = delete;
  CDRLog& operator=(const CDRLog&) = delete;

  ILogOutput* output() const { return m_pOutput; }

  template <class... A>
  void Write(int level, DWORD errorCode, const char16_t* format, const A&... a) {
    const log_arg_s args[] = {make_log_arg(a)..., log_arg_s{}};
    write_args(level, errorCode, format, args, sizeof...(A), false);
  }
  // The form of the classes that add "   ERRORCODE : [%d], LEVEL : [%d]"
  // to a line with an error code.
  template <class... A>
  void WriteCoded(DWORD errorCode, int level, const char16_t* format, const A&... a) {
    const log_arg_s args[] = {make_log_arg(a)..., log_arg_s{}};
    write_args(level, errorCode, format, args, sizeof...(A), true);
  }
  void write_args(int level, DWORD errorCode, const char16_t* format, const log_arg_s* args, size_t count,
                  bool with_code);

 private:
  ILogOutput* m_pOutput = nullptr;
};

// The text of the line a refused format writes first.
inline constexpr const char16_t* log_exception_line = u"!!!!!Exception when write below log.!!!!!";

}  // namespace devinject

// Installs the host's log configuration: releases the one kept (once) and
// keeps config, whose one reference the caller hands over; null clears it.
extern "C" DEVINJECT_API void SetLogConfiger(devinject::IDRLogConfig* config);
