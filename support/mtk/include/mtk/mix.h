// Small process-wide helpers: integer texts with size suffixes and thousands
// separators, tolerant comparison of doubles, the wildcard matcher, thread-safe
// time conversions, the program's directory and name, and a few wrappers.
#pragma once
#include <cstdint>
#include <ctime>

class mtk_crit_section_c;
class mtk_thread_c;

class mix_n {
 public:
  static const int32_t ABSURD;  // -31749: "no identifier"
  static const char* const True;
  static const char* const False;
  static const uint64_t invalid_index;  // all bits set: "not found"

  // Decimal integers with an optional '-', thousands separators (1,024), a
  // fraction with a unit letter (1.5K, 2.5MB) or unit letters (10M, 1G512M,
  // 10KB) in powers of 1024 up to T. On failure value keeps what it held.
  static bool parse_formatted_integer_string(const char* text, int64_t& value);
  // 0 when equal within a relative tolerance of 1e-5, 1 when a is greater, -1 when b is.
  static int float_cmp(double a, double b);

  // Whole text against whole pattern: '*' any run, '?' one letter or digit,
  // '#' one digit or '#', '@' one letter or '@'; no escape character.
  static bool regcmp(const char* pattern, const char* text, bool case_sensitive);
  static bool regcmp_w(const char16_t* pattern, const char16_t* text, bool case_sensitive);

  // Thread-safe forms of the shared-buffer conversions; buffers hold 26 characters.
  static char* asctime_r(const struct tm* t, char* buffer);
  static char* ctime_r(const int64_t* time, char* buffer);
  static bool gmtime_r(const int64_t* time, struct tm* out);
  static bool localtime_r(const int64_t* time, struct tm* out);

  // The program's directory ('/' separators, none trailing) and file name;
  // null when unknown. out, when given, receives a copy ("" when unknown).
  static const char* get_exe_dir(char* out = nullptr);
  static const char* get_exe_name(char* out = nullptr);
  // Makes path the program's path; for start-up, before other threads ask.
  static bool reset_exe_dir(const char16_t* path);
  // The next get_exe_dir finds the program's place again, under the host root
  // then in force. For a process that runs independent jobs one after another
  // (a test program), between two of them, when no other thread asks.
  static void forget_exe_dir();

  static void sleep(int milliseconds);
  static void yield();

  static mtk_crit_section_c* _tm_cs;
  static char _exedir[4096];
  static char* _exename;

 private:
  friend class mtk_thread_c;
  static char16_t _wchar_to_lower(char16_t c);
  // Null path: the running program's. False when nothing changed.
  static bool _set_exe_dir_dir_name(const char* path);
  static bool _com_init();
  static void _com_uninit();
};
