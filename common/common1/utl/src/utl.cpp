/*
 * A set of free helpers for strings, numbers as text, error codes, IPv4 text, disk facts and a few
 * process-wide values. The case-blind UTF-8 comparisons share one scheme: plain ASCII is compared
 * byte by byte, anything else is converted to UTF-16 and lowered first. Most functions keep no
 * state; the exceptions are per-thread text buffers, the command counter and the proxy address,
 * which has its own lock. Strings returned by the copy functions belong to the caller.
 */
#include <endian.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <wctype.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "mtk/mix.h"
#include "mtk/sync.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/multi_lang.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Lower case of one UTF-16 unit by the Unicode tables; surrogates stay.
char16_t lower_unit(char16_t u) {
  if (u < 0x80) return (u >= 'A' && u <= 'Z') ? char16_t(u + ('a' - 'A')) : u;
  if (u >= 0xD800 && u <= 0xDFFF) return u;
  // Made once and used explicitly, so the result does not depend on the locale the process has
  // set. If it cannot be made, non-ASCII letters keep their case.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!utf8_locale) return u;
  const wint_t l = towlower_l(wint_t(u), utf8_locale);
  // A lower case form that does not fit into one UTF-16 unit is not used; the unit stays as it
  // was, and so the length of the text never changes.
  return (l <= 0xFFFF && (l < 0xD800 || l > 0xDFFF)) ? char16_t(l) : u;
}

// UTF-16 copy of a UTF-8 text, lowered; empty when it does not convert.
std::u16string lowered_utf16(const char* text) {
  basis_multi_lang_c conv;
  const char16_t* w = conv.utf8_to_wide(text);
  std::u16string s = w ? std::u16string(w) : std::u16string();
  for (auto& u : s) u = lower_unit(u);
  return s;
}

// Whether a text is ASCII alone, which lowers and converts byte for byte:
// the comparisons below then need neither a conversion nor an allocation
// (a walk compares every name it finds against the root's filters).
bool is_ascii_text(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p >= 0x80) return false;
  return true;
}

char16_t lowered_ascii_unit(char c) { return (c >= 'A' && c <= 'Z') ? char16_t(c + ('a' - 'A')) : char16_t(c); }

int compare_units(const std::u16string& a, const std::u16string& b) {
  const int r = a.compare(b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Rounds up to the next class: 17 bytes become 32, while 1025 is past the last class and stays
// 1025.
size_t size_class(size_t bytes) {
  for (size_t c : {16u, 32u, 64u, 256u, 1024u})
    if (bytes <= c) return c;
  return bytes;
}

// Reads one number as "%u" does: white space, an optional sign, digits.
// Values beyond 255 (and negative ones) come back as 256.
bool scan_octet(const char*& p, unsigned* value) {
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  unsigned v = 0;
  // Further digits are consumed but no longer added once the value is past 255, so a long number
  // cannot overflow: "99999" stops at 999 and comes back as 256.
  for (; isdigit(static_cast<unsigned char>(*p)); ++p)
    if (v <= 255) v = v * 10 + unsigned(*p - '0');
  // "-0" is still 0; other negative numbers become 256, which callers reject as out of range.
  if (v > 255 || (negative && v != 0)) v = 256;
  *value = v;
  return true;
}

// The "%u.%u.%u.%u%c" reading of an IPv4 text: true when four numbers were
// read and nothing, or white space, follows them.
bool scan_ip(const char* text, unsigned n[4]) {
  if (!text) return false;
  const char* p = text;
  // White space may stand before each number but not before a dot: "1. 2.3.4" is read, "1 .2.3.4"
  // is not.
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return false;
    if (!scan_octet(p, &n[i])) return false;
  }
  return *p == 0 || isspace(static_cast<unsigned char>(*p));
}

// Cuts a UTF-8 text so that it fits into size bytes without splitting a character.
void utl_copy_cut(char* out, size_t size, const char* text) {
  size_t n = strlen(text);
  // size must be at least 1, since the ending zero needs a byte. The loop steps back while the
  // first byte left out is a continuation byte: cutting "ab" plus a two-byte character to size 4
  // starts at 3, in the middle of the character, and ends at 2, leaving "ab".
  if (n >= size) {
    n = size - 1;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(out, text, n);
  out[n] = 0;
}

uint32_t logical_sector_size(dev_t dev) {
  // The device's own queue, or for a partition its disk's queue.
  const std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  // The first readable value other than zero wins. A partition has no queue directory of its own,
  // so the second path goes up to its disk; 512 is the fallback.
  for (const char* rel : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
    std::ifstream f(base + rel);
    uint32_t size = 0;
    if (f >> size && size) return size;
  }
  return 512;
}

}  // namespace

namespace utl_n {

// --- strings ----------------------------------------------------------------

char* str_copy(const char* text, bool size_classes) {
  if (!text) return nullptr;
  return str_strncopy(text, strlen(text), size_classes);
}

// Copies at most n bytes and stops at an earlier end of the text. The buffer is sized from n and
// filled with zeros, which also ends the string: n = 20 with size classes allocates 32 bytes. The
// caller frees it with delete[].
char* str_strncopy(const char* text, size_t n, bool size_classes) {
  if (!text) return nullptr;
  const size_t bytes = size_classes ? size_class(n + 1) : n + 1;
  char* copy = new char[bytes]();
  memcpy(copy, text, strnlen(text, n));
  return copy;
}

// The copied length includes the ending zero. The caller frees the result with delete[].
char16_t* wide_str_copy(const char16_t* text) {
  if (!text) return nullptr;
  const size_t n = std::char_traits<char16_t>::length(text);
  char16_t* copy = new char16_t[n + 1];
  memcpy(copy, text, (n + 1) * sizeof(char16_t));
  return copy;
}

// Returns the index of the first exact match, or none when the name is null or not in the list.
// The entries of names must not be null.
int32_t position_in(const char* name, const char* const* names, int32_t count, int32_t none) {
  if (name)
    for (int32_t i = 0; i < count; ++i)
      if (strcmp(name, names[i]) == 0) return i;
  return none;
}

const char* strstri(const char* text, const char* part) {
  ZKTR_ENTRY("utl_n::strstri");
  if (!text || !part) return nullptr;
  for (const char* t = text;; ++t) {
    size_t i = 0;
    // Cannot run past the end of text: its ending zero differs from any character of part that is
    // left.
    while (part[i] && tolower(static_cast<unsigned char>(t[i])) == tolower(static_cast<unsigned char>(part[i])))
      ++i;
    // Tested before the end of text, so an empty part matches at once, even in an empty text.
    if (!part[i]) return t;
    if (!*t) return nullptr;
  }
}

// Null on either side gives 0, the same as equal, so callers who need to tell the two apart must
// check first.
int utf8_stricmp(const char* a, const char* b) {
  ZKTR_ENTRY("utl_n::utf8_stricmp");
  if (!a || !b) return 0;
  if (is_ascii_text(a) && is_ascii_text(b)) {
    for (;; ++a, ++b) {
      const char16_t x = lowered_ascii_unit(*a), y = lowered_ascii_unit(*b);
      if (x != y) return x < y ? -1 : 1;
      if (!x) return 0;
    }
  }
  // A text that does not convert is compared as an empty one.
  return compare_units(lowered_utf16(a), lowered_utf16(b));
}

// Returns 0 when b begins with a, ignoring case: "Re" against "readme" gives 0, "readme" against
// "re" gives 97, the code of the 'a' that b lacks. An empty a matches everything.
int utf8_prefix_strnicmp(const char* a, const char* b) {
  ZKTR_ENTRY("utl_n::utf8_prefix_strnicmp");
  if (!a || !b) return 0;
  if (is_ascii_text(a) && is_ascii_text(b)) {
    for (size_t i = 0; a[i]; ++i) {
      const int ua = lowered_ascii_unit(a[i]), ub = b[i] ? lowered_ascii_unit(b[i]) : 0;
      if (ua != ub) return ua - ub;
    }
    return 0;
  }
  const std::u16string la = lowered_utf16(a), lb = lowered_utf16(b);
  for (size_t i = 0; i < la.size(); ++i) {
    const int ub = i < lb.size() ? lb[i] : 0;
    if (la[i] != ub) return int(la[i]) - ub;
  }
  return 0;
}

int uni_stricmp(const char16_t* a, const char16_t* b) {
  ZKTR_ENTRY("utl_n::uni_stricmp");
  if (!a || !b) return 0;
  std::u16string la(a), lb(b);
  for (auto& u : la) u = lower_unit(u);
  for (auto& u : lb) u = lower_unit(u);
  return compare_units(la, lb);
}

// Both texts are matched as UTF-16; if one of them does not convert, the result is false and not
// an error.
bool utf8_regcmp(const char* pattern, const char* text, bool case_sensitive) {
  ZKTR_ENTRY("utl_n::utf8_regcmp");
  basis_multi_lang_c p, t;
  const char16_t* wp = p.utf8_to_wide(pattern);
  const char16_t* wt = t.utf8_to_wide(text);
  if (!wp || !wt) return false;
  return mix_n::regcmp_w(wp, wt, case_sensitive);
}

// Takes over *text: it is freed and set to null even when out is null or the conversion fails. In
// the latter case out is an empty string.
char* take_cotaskmem_string(char* out, size_t out_size, char16_t** text) {
  ZKTR_ENTRY("utl_n::take_cotaskmem_string");
  if (out && out_size) {
    out[0] = 0;
    // The converter takes the size as an int, so a larger buffer is reported as INT32_MAX.
    int size = out_size > size_t(INT32_MAX) ? INT32_MAX : int(out_size);
    if (text && *text && !multi_lang_str_n::unicode_to_utf8(*text, out, &size)) out[0] = 0;
  }
  if (text) {
    free(*text);
    *text = nullptr;
  }
  return out;
}

// Keeps ASCII punctuation and alphanumeric characters, and turns each run of spaces and tabs
// between them into one space. Other characters vanish without leaving a gap: "  a \t b\nc "
// becomes "a bc".
std::string strip_str(const char* text) {
  ZKTR_ENTRY("utl_n::strip_str");
  static const char punctuation[] = ".,;:!?@#$%&*_-+=/\\'\"|(){}[]<>^~";
  std::string result;
  if (!text) return result;
  bool blank = false;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    if (c == ' ' || c == '\t') {
      blank = true;
    } else if (isalnum(static_cast<unsigned char>(c)) || strchr(punctuation, c)) {
      // The space is written only when a kept character follows, so there is none at the start or
      // the end.
      if (blank && !result.empty()) result += ' ';
      blank = false;
      result += c;
    }
  }
  return result;
}

// --- numbers as text ---------------------------------------------------------

const char* itoa(int value) {
  // One buffer per thread: the next call on the same thread overwrites the text returned before.
  thread_local char buffer[number_text_size];
  snprintf(buffer, sizeof buffer, "%d", value);
  return buffer;
}

// With a null out the text goes into a per-thread buffer, unlike the 64-bit form below, which
// returns null.
char* number_as_st(unsigned int value, char* out) {
  thread_local char buffer[number_text_size];
  return number_as_st(uint64_t(value), out ? out : buffer);
}

char* number_as_st(uint64_t value, char* out) {
  if (!out) return nullptr;
  char digits[number_text_size];
  const int n = snprintf(digits, sizeof digits, "%" PRIu64, value);
  char* o = out;
  for (int i = 0; i < n; ++i) {
    // A comma goes before a digit when the digits left are a multiple of three: 1234567 gets one
    // with 6 and with 3 left, giving "1,234,567". The largest value needs 27 bytes in out, with
    // the ending zero.
    if (i > 0 && (n - i) % 3 == 0) *o++ = ',';
    *o++ = digits[i];
  }
  *o = 0;
  return out;
}

// Writes the number without its unit and sets unit to 0 for bytes, 1 for KB, 2 for MB or 3 for GB,
// the index into the names in bytes_as_text. 1536 gives "1.5" and 1. A negative count is taken as
// a huge unsigned one and ends up in GB.
void bytes_as_str(int64_t bytes, char* out, int* unit) {
  ZKTR_ENTRY("utl_n::bytes_as_str");
  if (!out || !unit) return;
  *unit = 0;
  const uint64_t count = uint64_t(bytes);
  if (count < 1024) {
    number_as_st(count, out);
    return;
  }
  uint64_t divisor;
  if (count >= (uint64_t(1) << 30)) {
    *unit = 3;
    divisor = uint64_t(1) << 30;
  } else if (count < (uint64_t(1) << 20)) {
    *unit = 1;
    divisor = 1024;
  } else {
    *unit = 2;
    divisor = uint64_t(1) << 20;
  }
  const double value = double(count) / double(divisor);
  const uint64_t whole = uint64_t(value);
  number_as_st(whole, out);
  const double fraction = value - double(whole);
  if (fraction < 0.01) return;
  char decimals[number_text_size];
  snprintf(decimals, sizeof decimals, "%.2f", fraction);
  // 2047 bytes are about 1.999 KB; the fraction prints as "1.00", so the result is "2". The unit
  // is not raised: one byte less than 1 MB gives "1,024" in KB.
  if (decimals[0] == '1') {  // rounded up to 1.00
    number_as_st(whole + 1, out);
    return;
  }
  // decimals is "0.dd"
  if (decimals[3] == '0') decimals[3] = 0;
  // Skips the leading zero, so "0.5" is appended as ".5" to the whole part.
  strcat(out, decimals + 1);
}

// Puts the unit right after the number: 1536 becomes "1.5KB". With a null out the result lives in
// a per-thread buffer until the next such call.
char* bytes_as_text(uint64_t bytes, char* out) {
  thread_local char buffer[number_text_size];
  static const char* const units[] = {"Bytes", "KB", "MB", "GB"};
  if (!out) out = buffer;
  int unit = 0;
  bytes_as_str(int64_t(bytes), out, &unit);
  strcat(out, units[unit]);
  return out;
}

bool time_as_str(int64_t time, char* out) {
  ZKTR_ENTRY("utl_n::time_as_str");
  return mix_n::ctime_r(&time, out) != nullptr;
}

// --- errors ---------------------------------------------------------------------

void set_last_error(int code) {
  ZKTR_ENTRY("utl_n::set_last_error");
  plat::set_last_error(uint32_t(code));
}

int get_last_error() { return int(plat::last_error()); }

// A code of 0 or less stands for the current last error. When there is no text for the error, out
// is left as it was, so the caller should fill it beforehand.
char* get_last_error_string(char* out, size_t out_size, int code) {
  ZKTR_ENTRY("utl_n::get_last_error_string");
  if (!out) return nullptr;
  const uint32_t err = code <= 0 ? plat::last_error() : uint32_t(code);
  if (out_size == 0 || !plat::win_error_has_text(err)) return out;
  utl_copy_cut(out, out_size, plat::win_error_text(err).c_str());
  // Two rounds take off a closing "\r\n", one character each.
  for (int i = 0; i < 2; ++i) {
    const size_t n = strlen(out);
    if (n && (out[n - 1] == '\r' || out[n - 1] == '\n')) out[n - 1] = 0;
  }
  return out;
}

// --- byte order and IPv4 text --------------------------------------------------

uint64_t htonll(uint64_t value) { return htobe64(value); }

uint64_t ntohll(uint64_t value) { return be64toh(value); }

bool is_valid_ip_string(const char* text) {
  ZKTR_ENTRY("utl_n::is_valid_ip_string");
  unsigned n[4];
  if (!scan_ip(text, n)) return false;
  return n[0] >= 1 && n[0] <= 255 && n[1] <= 255 && n[2] <= 255 && n[3] <= 255;
}

uint32_t string_to_ip(const char* text) {
  ZKTR_ENTRY("utl_n::string_to_ip");
  unsigned n[4];
  if (!scan_ip(text, n) || n[0] > 255 || n[1] > 255 || n[2] > 255 || n[3] > 255) return 0;
  return (n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3];
}

// The reverse of string_to_ip; out must have room for ip_text_size bytes.
char* ip_to_string(uint32_t address, char* out) {
  if (out)
    snprintf(out, ip_text_size, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
             address & 0xFF);
  return out;
}

// --- other --------------------------------------------------------------------------

uint32_t sequential_number() {
  // An atomic, not a lock: pool threads still number commands while the
  // process exits, after function-local statics are destroyed.
  static std::atomic<uint32_t> counter{1};
  // Relaxed order is enough, as the numbers only have to differ and guard no other data. They
  // start at 1 and wrap through 0 after 2^32 calls.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// The high half goes through uint32_t before the shift, and the low half is unsigned, so neither
// spreads its sign: low 5 with high -1 gives 0xFFFFFFFF00000005.
int64_t i32x32to64(uint32_t low, int32_t high) { return int64_t(uint64_t(uint32_t(high)) << 32 | low); }

void i64to32x32(uint64_t value, uint32_t* low, uint32_t* high) {
  if (low) *low = uint32_t(value);
  if (high) *high = uint32_t(value >> 32);
}

namespace {

// statvfs of path, and stat when sb is given; false with the last error set
// (and traced).
bool path_fs_facts(const char* path, struct statvfs* st, struct stat* sb) {
  ZKTR_ENTRY("utl_n::path_fs_facts");
  if (!path) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (statvfs(path, st) != 0 || (sb && stat(path, sb) != 0)) {
    const uint32_t err = plat::set_last_error_from_errno();
    ZKTR_PRINT(TR_ERROR, "statvfs %s failed %u\n", path, err);
    return false;
  }
  return true;
}

}  // namespace

bool get_disk_free_space(const char* path, uint64_t* free_for_caller, uint64_t* total) {
  ZKTR_ENTRY("utl_n::get_disk_free_space");
  // Cleared first, so that a failed call leaves zeros and not old values. Either pointer may be
  // null.
  if (free_for_caller) *free_for_caller = 0;
  if (total) *total = 0;
  struct statvfs st;
  if (!path_fs_facts(path, &st, nullptr)) return false;
  // f_bavail counts the blocks open to ordinary users, without the reserved ones, in units of
  // f_frsize. The cast makes the product 64 bits wide.
  if (free_for_caller) *free_for_caller = uint64_t(st.f_bavail) * st.f_frsize;
  if (total) *total = uint64_t(st.f_blocks) * st.f_frsize;
  return true;
}

bool get_cluster_size(const char* path, uint32_t* cluster_bytes, uint32_t* sector_bytes) {
  ZKTR_ENTRY("utl_n::get_cluster_size");
  if (cluster_bytes) *cluster_bytes = 0;
  if (sector_bytes) *sector_bytes = 0;
  struct statvfs st;
  struct stat sb;
  if (!path_fs_facts(path, &st, &sb)) return false;
  // The block size stands in when the file system reports no fragment size.
  if (cluster_bytes) *cluster_bytes = uint32_t(st.f_frsize ? st.f_frsize : st.f_bsize);
  if (sector_bytes) *sector_bytes = logical_sector_size(sb.st_dev);
  return true;
}

namespace {
mtk_crit_section_c& proxy_lock() {
  // Never destroyed: connection threads may still ask at exit.
  static mtk_crit_section_c* cs = new mtk_crit_section_c;
  return *cs;
}
// To be used only while proxy_lock() is held, as both functions below do. It is never destroyed
// either.
utl_stream_c& proxy_text() {
  static utl_stream_c* text = new utl_stream_c;
  return *text;
}
}  // namespace

void set_proxy_address(const char* text) {
  ZKTR_ENTRY("utl_n::set_proxy_address");
  mtk_lock_c lock(&proxy_lock());
  proxy_text() << char(1) << text;
}

// Replaces what out held. The text is written into out under the lock, so a change made at the
// same time cannot be seen half done.
void get_proxy_address(utl_stream_c& out) {
  ZKTR_ENTRY("utl_n::get_proxy_address");
  mtk_lock_c lock(&proxy_lock());
  out << char(1) << proxy_text();
}

}  // namespace utl_n
