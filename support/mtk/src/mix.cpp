#include "mtk/mix.h"

#include <locale.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>

#include "mtk/sync.h"
#include "platform/host_root.h"
#include "platform/thread_id.h"
#include "platform/utf.h"

const int32_t mix_n::ABSURD = -31749;
const char* const mix_n::True = "True";
const char* const mix_n::False = "False";
const uint64_t mix_n::invalid_index = ~uint64_t{0};

mtk_crit_section_c* mix_n::_tm_cs = nullptr;
char mix_n::_exedir[4096] = {};
char* mix_n::_exename = nullptr;

namespace {


bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Unit letters in powers of 1024; 0 for anything else.
int64_t unit_multiplier(char c) {
  switch (c) {
    case 'B': case 'b': return 1;
    case 'K': case 'k': return int64_t{1} << 10;
    case 'M': case 'm': return int64_t{1} << 20;
    case 'G': case 'g': return int64_t{1} << 30;
    case 'T': case 't': return int64_t{1} << 40;
    default: return 0;
  }
}

// Digits only, not above the signed 64-bit range.
bool read_decimal(const std::string& digits, int64_t& out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE || digits.empty() || *end) return false;
  out = v;
  return true;
}

// 1,024 and 12,345,678: a ',' at every fourth place from the right, digits elsewhere.
bool parse_separated(const char* rest, size_t len, int64_t& out) {
  std::string digits;
  for (size_t pos = 1; pos <= len; ++pos) {
    char c = rest[len - pos];
    if (pos % 4 != 0 && is_digit(c))
      digits.insert(digits.begin(), c);
    else if (pos % 4 == 0 && c == ',')
      continue;
    else
      return false;
  }
  return read_decimal(digits, out);
}

// 1.5K, 2.5MB: a number with a fraction and one unit letter, optionally followed by b.
bool parse_fraction(const char* rest, int64_t& out) {
  double d = 0;
  char letter = 0, b = 0, extra = 0;
  int n = std::sscanf(rest, "%lg%c%c%c", &d, &letter, &b, &extra);
  if (n == 3) {
    if ((b != 'b' && b != 'B') || letter == 'b' || letter == 'B') return false;
  } else if (n != 2) {
    return false;
  }
  int64_t mult = unit_multiplier(letter);
  if (!mult) return false;
  double r = d * static_cast<double>(mult);
  if (!(r >= 0 && r < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(r);
  return true;
}

// 10M, 1G512M, 10KB, 1K5: runs of digits, each times the unit letter after it.
bool parse_suffixed(const char* rest, int64_t& out) {
  int64_t total = 0;
  int64_t run = -1;  // the digit run being read, -1 when none
  char prev = 0;
  auto add = [&](int64_t mult) {
    int64_t part;
    bool ok = !__builtin_mul_overflow(run, mult, &part) && !__builtin_add_overflow(total, part, &total);
    run = -1;
    return ok;
  };
  for (const char* p = rest; *p; prev = *p++) {
    char c = *p;
    if (is_digit(c)) {
      // Each run is limited to the signed 32-bit range.
      run = (run < 0 ? 0 : run * 10) + (c - '0');
      if (run > 2147483647) return false;
    } else if (c == 'b' || c == 'B') {
      if (prev == 'b' || prev == 'B') return false;
      // A bare b is the byte unit: it ends its run rather than joining it to the next.
      if (is_digit(prev) && !add(1)) return false;
    } else if (is_digit(prev) && unit_multiplier(c) > 1) {
      if (!add(unit_multiplier(c))) return false;
    } else if (is_blank(c)) {
      while (is_blank(*p)) ++p;
      if (*p) return false;
      break;
    } else {
      return false;
    }
  }
  if (run >= 0 && !add(1)) return false;
  out = total;
  return true;
}

template <class C>
struct chars_s;

template <>
struct chars_s<char> {
  static bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
  static bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
  static bool alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
  static char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
};

// The UTF-16 forms follow the Unicode character table, whatever locale the program set.
locale_t unicode_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

template <>
struct chars_s<char16_t> {
  static bool alnum(char16_t c) {
    locale_t l = unicode_locale();
    return (l ? iswalnum_l(c, l) : std::iswalnum(c)) != 0;
  }
  static bool digit(char16_t c) {
    locale_t l = unicode_locale();
    return (l ? iswdigit_l(c, l) : std::iswdigit(c)) != 0;
  }
  static bool alpha(char16_t c) {
    locale_t l = unicode_locale();
    return (l ? iswalpha_l(c, l) : std::iswalpha(c)) != 0;
  }
};

template <class C>
bool char_matches(C p, C t, bool case_sensitive, C (*lower)(C)) {
  switch (p) {
    case '?': return chars_s<C>::alnum(t);
    case '#': return t == '#' || chars_s<C>::digit(t);
    case '@': return t == '@' || chars_s<C>::alpha(t);
    default: return case_sensitive ? p == t : lower(p) == lower(t);
  }
}

// Each pattern character other than '*' matches exactly one text character,
// so on a mismatch it is enough to let the latest '*' swallow one more
// character: the same answer as trying every split, without its exponential cost.
template <class C>
bool wildcard_match(const C* pat, const C* text, bool case_sensitive, C (*lower)(C)) {
  if (!pat || !text) return false;
  const C* star = nullptr;
  const C* star_text = nullptr;
  while (*text) {
    if (*pat == '*') {
      star = pat++;
      star_text = text;
    } else if (*pat && char_matches(*pat, *text, case_sensitive, lower)) {
      ++pat;
      ++text;
    } else if (star) {
      pat = star + 1;
      text = ++star_text;
    } else {
      return false;
    }
  }
  while (*pat == '*') ++pat;
  return *pat == 0;
}

char lower8(char c) { return chars_s<char>::lower(c); }

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16_to_utf8(const char16_t* s) {
  return plat::utf16_to_utf8(s);
}

char* exe_name_loaded() { return std::atomic_ref<char*>(mix_n::_exename).load(std::memory_order_acquire); }

// The run-time library's texts are 26 characters with the terminator.
const size_t time_text_size = 26;

}  // namespace

// ---- numbers ----

bool mix_n::parse_formatted_integer_string(const char* text, int64_t& value) {
  if (!text) return false;
  const char* s = text;
  while (is_space(*s)) ++s;
  bool negative = *s == '-';
  if (negative) ++s;
  if (*s == '0') {
    while (*s == '0') ++s;
    const char* w = s;
    while (is_space(*w)) ++w;
    if (!*w) {
      value = 0;
      return true;
    }
  }
  // What follows the sign and leading zeros must be a number: no second sign,
  // no white space between zeros and digits.
  if (!is_digit(*s)) return false;
  const char* rest = s;
  size_t len = std::strlen(rest);
  int64_t result = 0;
  if (std::strspn(rest, "0123456789") == len) {
    errno = 0;
    unsigned long long u = std::strtoull(rest, nullptr, 10);
    if (errno == ERANGE) return false;
    // Above the signed range the number stands for its 64-bit pattern.
    result = static_cast<int64_t>(u);
  } else if (std::strchr(rest, ',') && len < 32) {
    if (!parse_separated(rest, len, result)) return false;
  } else if (std::strchr(rest, '.')) {
    if (!parse_fraction(rest, result)) return false;
  } else {
    if (len >= 32 || !parse_suffixed(rest, result)) return false;
  }
  if (negative) {
    if (result <= 0 || result == INT64_MAX) return false;
    result = -result;
  }
  value = result;
  return true;
}

int mix_n::float_cmp(double a, double b) {
  const double tol = 0.00001;
  if (std::abs(b) < tol) {
    if (std::abs(a) < tol) return 0;
    return a >= 0 ? 1 : -1;
  }
  if (std::abs(a) < tol) return b <= 0 ? 1 : -1;
  if (std::abs((a - b) / a) < tol) return 0;
  return b <= a ? 1 : -1;
}

// ---- wildcards ----

bool mix_n::regcmp(const char* pattern, const char* text, bool case_sensitive) {
  return wildcard_match<char>(pattern, text, case_sensitive, lower8);
}

bool mix_n::regcmp_w(const char16_t* pattern, const char16_t* text, bool case_sensitive) {
  return wildcard_match<char16_t>(pattern, text, case_sensitive, _wchar_to_lower);
}

char16_t mix_n::_wchar_to_lower(char16_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  locale_t l = unicode_locale();
  wint_t r = l ? towlower_l(c, l) : std::towlower(c);
  return r <= 0xFFFF ? static_cast<char16_t>(r) : c;
}

// ---- time ----

char* mix_n::asctime_r(const struct tm* t, char* buffer) {
  if (!t || !buffer) return nullptr;
  mtk_lock_c l(_tm_cs);
  const char* r = std::asctime(t);
  // Years beyond four digits give longer texts than the caller's buffer holds.
  if (!r || std::strlen(r) >= time_text_size) return nullptr;
  std::strcpy(buffer, r);
  return buffer;
}

char* mix_n::ctime_r(const int64_t* time, char* buffer) {
  if (!time || !buffer) return nullptr;
  time_t tt = static_cast<time_t>(*time);
  mtk_lock_c l(_tm_cs);
  const char* r = std::ctime(&tt);
  if (!r || std::strlen(r) >= time_text_size) return nullptr;
  std::strcpy(buffer, r);
  return buffer;
}

namespace {

// The shared-buffer conversion under the conversions' lock, copied out.
bool broken_down_time(const int64_t* time, struct tm* out, struct tm* (*convert)(const time_t*)) {
  if (!time || !out) return false;
  time_t tt = static_cast<time_t>(*time);
  mtk_lock_c l(mix_n::_tm_cs);
  const struct tm* r = convert(&tt);
  if (!r) return false;
  *out = *r;
  return true;
}

}  // namespace

bool mix_n::gmtime_r(const int64_t* time, struct tm* out) {
  return broken_down_time(time, out, [](const time_t* t) { return std::gmtime(t); });
}

bool mix_n::localtime_r(const int64_t* time, struct tm* out) {
  return broken_down_time(time, out, [](const time_t* t) { return std::localtime(t); });
}

// ---- the running program ----

bool mix_n::_set_exe_dir_dir_name(const char* path) {
  std::string p;
  if (path) {
    p = path;
  } else {
    // The program's own place is the host root: everything kept beside the
    // program lives there.
    std::string name = plat::program_file_name();
    if (name.empty()) return false;
    std::string root = plat::host_root();
    p = (root == "/" ? std::string() : root) + "/" + name;
  }
  for (char& c : p)
    if (c == '\\') c = '/';
  // Room for the path, its terminator and, without a '/', the empty directory's.
  if (p.size() + 2 > sizeof(_exedir)) return false;
  char* name;
  size_t slash = p.rfind('/');
  if (slash != std::string::npos) {
    std::memcpy(_exedir, p.c_str(), p.size() + 1);
    _exedir[slash] = 0;
    name = _exedir + slash + 1;
  } else {
    _exedir[0] = 0;
    std::memcpy(_exedir + 1, p.c_str(), p.size() + 1);
    name = _exedir + 1;
  }
  std::atomic_ref<char*>(_exename).store(name, std::memory_order_release);
  return true;
}

const char* mix_n::get_exe_dir(char* out) {
  if (!exe_name_loaded()) {
    mtk_lock_c l(_tm_cs);
    if (!exe_name_loaded()) _set_exe_dir_dir_name(nullptr);
  }
  const char* r = exe_name_loaded() ? _exedir : nullptr;
  if (out) std::strcpy(out, r ? r : "");
  return r;
}

const char* mix_n::get_exe_name(char* out) {
  if (!exe_name_loaded()) {
    mtk_lock_c l(_tm_cs);
    if (!exe_name_loaded()) _set_exe_dir_dir_name(nullptr);
  }
  const char* r = exe_name_loaded();
  if (out) std::strcpy(out, r ? r : "");
  return r;
}

void mix_n::forget_exe_dir() {
  mtk_lock_c l(_tm_cs);
  std::atomic_ref<char*>(_exename).store(nullptr, std::memory_order_release);
}

bool mix_n::reset_exe_dir(const char16_t* path) {
  if (!path) return false;
  std::string p = utf16_to_utf8(path);
  if (p.empty()) return false;
  return _set_exe_dir_dir_name(p.c_str());
}

// ---- wrappers ----

void mix_n::sleep(int milliseconds) { plat::sleep_ms(static_cast<uint32_t>(milliseconds)); }

void mix_n::yield() { plat::yield_cpu(); }

// There is no COM here; a thread has nothing to set up or tear down.
bool mix_n::_com_init() { return true; }
void mix_n::_com_uninit() {}
