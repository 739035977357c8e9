// Small free functions used across the system: heap copies of strings,
// numbers and byte counts as text, system error texts, case-insensitive
// comparison of UTF-8 and UTF-16 text, IPv4 address text, 64-bit byte order, a
// process-wide sequence number, disk space and the process-wide proxy address.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class utl_stream_c;

namespace utl_n {

// Room the text outputs below need at most, terminator included.
inline constexpr size_t number_text_size = 32;  // number_as_st, bytes_as_str, bytes_as_text
inline constexpr size_t ip_text_size = 16;      // ip_to_string
inline constexpr size_t time_text_size = 26;    // time_as_str

// --- strings ----------------------------------------------------------------

// Heap copies, freed by the caller with delete[]; null for null. With
// size_classes the block is 16, 32, 64, 256 or 1024 bytes (the smallest that
// holds the text), exactly the text's size above that. str_strncopy reads no
// further than the text's terminator.
char* str_copy(const char* text, bool size_classes = false);
char* str_strncopy(const char* text, size_t n, bool size_classes = false);
char16_t* wide_str_copy(const char16_t* text);

// First occurrence of part in text ignoring ASCII case, or null.
const char* strstri(const char* text, const char* part);
// The position of name among names[0..count) (the exact text); none for a
// null or unknown name.
int32_t position_in(const char* name, const char* const* names, int32_t count, int32_t none);
// Compare after lowering the UTF-16 forms: -1, 0 or 1; 0 when either is null.
int utf8_stricmp(const char* a, const char* b);
// 0 when a is a prefix of b ignoring case, else the difference of the first
// differing (lowered) UTF-16 units; 0 when either is null.
int utf8_prefix_strnicmp(const char* a, const char* b);
int uni_stricmp(const char16_t* a, const char16_t* b);
// True when text matches the wildcard pattern (mix_n::regcmp_w on the UTF-16 forms).
bool utf8_regcmp(const char* pattern, const char* text, bool case_sensitive);
// Converts a UTF-16 text that a system call allocated (with malloc, the
// stand-in for the COM task allocator) to UTF-8 into out (out_size bytes),
// frees it and nulls *text. out gets the empty text when the text is missing
// or does not fit. Returns out.
char* take_cotaskmem_string(char* out, size_t out_size, char16_t** text);
template <size_t N>
char* take_cotaskmem_string(char (&out)[N], char16_t** text) {
  return take_cotaskmem_string(out, N, text);
}

// Letters, digits and ASCII punctuation other than '`'; inner runs of blanks
// and tabs become one blank.
std::string strip_str(const char* text);

// --- numbers as text -----------------------------------------------------------

// "%d" in a buffer of the calling thread that its next call overwrites.
const char* itoa(int value);
// Digits grouped by ',' ("1,234,567"); out null uses a buffer of the calling thread.
char* number_as_st(unsigned int value, char* out = nullptr);
// The same for 64-bit values; null when out is null.
char* number_as_st(uint64_t value, char* out);
// The size in the largest unit up to GB (steps of 1024) with up to two
// decimals ("1.5", "1,024"); unit gets 0 bytes, 1 KB, 2 MB, 3 GB. The count is
// taken as unsigned 64-bit.
void bytes_as_str(int64_t bytes, char* out, int* unit);
// bytes_as_str followed by "Bytes", "KB", "MB" or "GB"; out null uses a
// buffer of the calling thread.
char* bytes_as_text(uint64_t bytes, char* out = nullptr);
// The time as the run-time library's ctime text; true when there is one.
bool time_as_str(int64_t time, char* out);

// --- errors ---------------------------------------------------------------------

void set_last_error(int code);
int get_last_error();
// The system's text for code (code <= 0: the thread's last error) without
// trailing line ends, copied into out (out_size bytes, cut at a character
// boundary); out unchanged when the system has no text. Null for null out.
char* get_last_error_string(char* out, size_t out_size, int code);
template <size_t N>
char* get_last_error_string(char (&out)[N], int code) {
  return get_last_error_string(out, N, code);
}

// --- byte order and IPv4 text -------------------------------------------------------

uint64_t htonll(uint64_t value);
uint64_t ntohll(uint64_t value);
// Four dotted decimal numbers, the first 1 to 255, the others 0 to 255,
// optionally followed by white space and anything.
bool is_valid_ip_string(const char* text);
// The address of a dotted text in host order (first number in the top byte);
// the first number may be 0 here. 0 for null or invalid text.
uint32_t string_to_ip(const char* text);
// "a.b.c.d" from the top byte down; out needs ip_text_size bytes.
char* ip_to_string(uint32_t address, char* out);

// --- other -------------------------------------------------------------------------

// 1, 2, 3 ... across all threads of the process.
uint32_t sequential_number();
int64_t i32x32to64(uint32_t low, int32_t high);
void i64to32x32(uint64_t value, uint32_t* low, uint32_t* high);
// Bytes available to the caller and total bytes of the file system holding
// path; outputs are optional and 0 on failure.
bool get_disk_free_space(const char* path, uint64_t* free_for_caller, uint64_t* total);
// Allocation unit and sector size of the file system holding path; sector_bytes
// is optional.
bool get_cluster_size(const char* path, uint32_t* cluster_bytes, uint32_t* sector_bytes);
void set_proxy_address(const char* text);
void get_proxy_address(utl_stream_c& out);

}  // namespace utl_n
