#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "mtk/mix.h"
#include "platform/deploy_secret.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/multi_lang.h"
#include "utl/stream.h"

namespace {

constexpr size_t number_buffer = 48;

// Allocation failures are rare; keeping the trace entry out of the growth
// path keeps appending cheap.
[[gnu::cold, gnu::noinline]] void trace_alloc_failure(bool first, size_t bytes) {
  ZKTR_ENTRY("utl_stream_c::_add_memory");
  if (first)
    ZKTR_PRINT(TR_ERROR, "Allocate memory failed. The length of memory to allocate is %d\n", int(bytes));
  else
    ZKTR_PRINT(TR_ERROR, "Failed: Allocate memory failed. The length of memory to allocate is %d.\n",
               int(bytes));
}

// The text of a double as the system writes it; returns its length.
size_t format_double(double x, char* buf) {
  if (x <= -2147483647.0 || x >= 2147483647.0) {
    // The system's exponent has at least three digits ("e+010").
    int n = snprintf(buf, number_buffer, "%15.9e", x);
    char* e = strchr(buf, 'e');
    if (!e || (e[1] != '+' && e[1] != '-')) return size_t(n);
    char* digits = e + 2;
    size_t have = strlen(digits);
    if (have < 3) {
      size_t pad = 3 - have;
      memmove(digits + pad, digits, have + 1);
      memset(digits, '0', pad);
      n += int(pad);
    }
    return size_t(n);
  }
  int n = snprintf(buf, number_buffer, "%.4f", x);
  if (strchr(buf, '.')) {
    while (n > 0 && buf[n - 1] == '0') buf[--n] = 0;
    if (n > 0 && buf[n - 1] == '.') buf[--n] = 0;
  }
  return size_t(n);
}

bool stream_is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

int lower(char c) { return tolower(static_cast<unsigned char>(c)); }

// _stricmp: difference of the first differing bytes in lower case.
int stricmp_bytes(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int x = lower(*a), y = lower(*b);
    if (x != y || x == 0) return x - y;
  }
}

bool equal_bytes(const char* a, const char* b, size_t n, bool case_sensitive) {
  if (case_sensitive) return memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool points_into(const char* p, const char* block, size_t size) {
  const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(block);
  return block && a >= b && a < b + size;
}

}  // namespace

// --- construction ---------------------------------------------------------

utl_stream_c::utl_stream_c() { _add_memory(0); }

utl_stream_c::utl_stream_c(size_t capacity) { _add_memory(capacity); }

utl_stream_c::utl_stream_c(const char* text, size_t n) {
  _add_memory(n);
  if (text && n) _append(text, strnlen(text, n));
}

utl_stream_c::utl_stream_c(const char* text, bool trim_space, const char* trim_chars) {
  _add_memory(0);
  if (!text || (!trim_space && !trim_chars)) {
    *this << text;
    return;
  }
  auto is_sep = [&](char c) {
    return (trim_space && stream_is_space(c)) || (trim_chars && c && strchr(trim_chars, c));
  };
  const char* begin = text;
  while (*begin && is_sep(*begin)) ++begin;
  const char* end = begin + strlen(begin);
  while (end > begin && is_sep(end[-1])) --end;
  if (!_add_memory(size_t(end - begin))) return;
  // Each inner run of separators becomes one blank.
  bool in_run = false;
  for (const char* p = begin; p < end; ++p) {
    if (is_sep(*p)) {
      in_run = true;
      continue;
    }
    if (in_run) _buffer[_length++] = ' ';
    in_run = false;
    _buffer[_length++] = *p;
  }
  _buffer[_length] = 0;
}

utl_stream_c::utl_stream_c(const utl_stream_c& other) : zk_stream_c(other) {
  _add_memory(0);
  _append(other._buffer, other._buffer ? other._length : 0);
}

utl_stream_c& utl_stream_c::operator=(const utl_stream_c& other) {
  if (this != &other) {
    truncate(0);
    _append(other._buffer, other._buffer ? other._length : 0);
  }
  return *this;
}

utl_stream_c::~utl_stream_c() { free(_buffer); }

// --- growth ---------------------------------------------------------------

bool utl_stream_c::_add_memory(size_t n) {
  if (_capacity == 0) {
    if (n > SIZE_MAX - 2) {
      trace_alloc_failure(true, n);
      return false;
    }
    const size_t capacity = std::max<size_t>(n, 30) + 1;
    char* block = static_cast<char*>(malloc(capacity + 1));
    if (!block) {
      trace_alloc_failure(true, capacity + 1);
      return false;
    }
    block[0] = 0;
    _buffer = block;
    _capacity = capacity;
    _length = 0;
    return true;
  }
  if (n > SIZE_MAX - _length - 2) {
    trace_alloc_failure(false, n);
    return false;
  }
  const size_t need = _length + n + 1;
  if (_capacity >= need) return true;
  // Geometric above 1 KiB too: a stream built by many small appends would
  // otherwise be copied over and over (quadratic in its length).
  size_t capacity = _length <= 1024 ? 2 * _length : _length + _length / 2;
  if (capacity < need || capacity < _length) capacity = need;
  char* block = static_cast<char*>(realloc(_buffer, capacity + 1));
  if (!block) {
    trace_alloc_failure(false, capacity + 1);
    return false;
  }
  _buffer = block;
  _capacity = capacity;
  return true;
}

void utl_stream_c::_append(const char* p, size_t n) {
  if (!p || n == 0) return;
  // The text may be part of this stream, which growing may move.
  const bool own = points_into(p, _buffer, _capacity + 1);
  const size_t offset = own ? size_t(p - _buffer) : 0;
  if (!_add_memory(n)) return;
  if (own) p = _buffer + offset;
  memmove(_buffer + _length, p, n);
  _length += n;
  _buffer[_length] = 0;
}

bool utl_stream_c::_splice(size_t pos, size_t n, const char* p, size_t m) {
  if (!_buffer || pos > _length || n > _length - pos) return false;
  if (points_into(p, _buffer, _capacity + 1)) {
    const std::string copy(p, m);
    return _splice(pos, n, copy.data(), m);
  }
  if (m > n && !_add_memory(m - n)) return false;
  memmove(_buffer + pos + m, _buffer + pos + n, _length - pos - n + 1);
  if (m) memcpy(_buffer + pos, p, m);
  _length = _length - n + m;
  return true;
}

// --- appending --------------------------------------------------------------

utl_stream_c& utl_stream_c::operator<<(unsigned long long value) {
  char buf[number_buffer];
  snprintf(buf, sizeof buf, "%llu", value);
  return *this << static_cast<const char*>(buf);
}

utl_stream_c& utl_stream_c::operator<<(long long value) {
  char buf[number_buffer];
  snprintf(buf, sizeof buf, "%lld", value);
  return *this << static_cast<const char*>(buf);
}

utl_stream_c& utl_stream_c::operator<<(bool value) { return *this << (value ? mix_n::True : mix_n::False); }

utl_stream_c& utl_stream_c::operator<<(double value) {
  char buf[number_buffer];
  format_double(value, buf);
  return *this << static_cast<const char*>(buf);
}

utl_stream_c& utl_stream_c::operator<<(unsigned long value) { return *this << static_cast<unsigned long long>(value); }

utl_stream_c& utl_stream_c::operator<<(unsigned int value) { return *this << static_cast<unsigned long long>(value); }

utl_stream_c& utl_stream_c::operator<<(unsigned short value) { return *this << static_cast<unsigned int>(value); }

utl_stream_c& utl_stream_c::operator<<(long value) { return *this << static_cast<long long>(value); }

utl_stream_c& utl_stream_c::operator<<(int value) { return *this << static_cast<long long>(value); }

utl_stream_c& utl_stream_c::operator<<(short value) { return *this << static_cast<int>(value); }

utl_stream_c& utl_stream_c::operator<<(char c) {
  if (c == 1) {
    truncate(0);
    return *this;
  }
  _append(&c, 1);
  return *this;
}

utl_stream_c& utl_stream_c::operator<<(const utl_stream_c& other) {
  _append(other._buffer, other._buffer ? other._length : 0);
  return *this;
}

utl_stream_c& utl_stream_c::operator<<(const char16_t* text) {
  if (!text || !*text) return *this;
  int bytes = 0;
  if (!multi_lang_str_n::wide_to_utf8_sized(text, nullptr, &bytes) || bytes <= 1) return *this;
  if (!_add_memory(size_t(bytes) - 1)) return *this;
  int room = int(std::min<size_t>(_capacity - _length + 1, size_t(bytes)));
  if (multi_lang_str_n::wide_to_utf8_sized(text, _buffer + _length, &room)) _length += size_t(bytes) - 1;
  _buffer[_length] = 0;
  return *this;
}

utl_stream_c& utl_stream_c::operator<<(const char* text) {
  if (text && *text) _append(text, strlen(text));
  return *this;
}

// --- comparison ---------------------------------------------------------------

bool utl_stream_c::operator==(const utl_stream_c& other) const {
  const size_t other_length = other._buffer ? other._length : 0;
  return _length == other_length && memcmp(c_str(), other.c_str(), _length) == 0;
}

bool utl_stream_c::operator==(const char16_t* text) const {
  if (!text || !*text) return _length == 0;
  basis_multi_lang_c conv;
  const char* utf8 = conv.wide_to_utf8(text);
  return utf8 && *this == utf8;
}

bool utl_stream_c::operator==(const char* text) const {
  if (!text || !*text) return _length == 0;
  return _length == strlen(text) && memcmp(c_str(), text, _length) == 0;
}

int utl_stream_c::compare(const char* text, bool case_sensitive) const {
  if (!_buffer) return text && *text ? -1 : 0;
  if (!text) return _length > 0 ? 1 : 0;
  if (!case_sensitive) return stricmp_bytes(_buffer, text);
  const size_t n = strlen(text);
  const int r = memcmp(_buffer, text, std::min(n, _length));
  if (r != 0) return r < 0 ? -1 : 1;
  return _length < n ? -1 : _length > n ? 1 : 0;
}

int utl_stream_c::compare(const utl_stream_c& other, bool case_sensitive) const {
  if (!other._buffer) return compare(static_cast<const char*>(nullptr), case_sensitive);
  if (!_buffer) return other._length > 0 ? -1 : 0;
  if (!case_sensitive) return stricmp_bytes(_buffer, other._buffer);
  const int r = memcmp(_buffer, other._buffer, std::min(_length, other._length));
  if (r != 0) return r < 0 ? -1 : 1;
  return _length < other._length ? -1 : _length > other._length ? 1 : 0;
}

bool utl_stream_c::starts_with(const char* text, bool case_sensitive) const {
  if (!_buffer || !text) return false;
  const size_t n = strlen(text);
  return n <= _length && equal_bytes(_buffer, text, n, case_sensitive);
}

bool utl_stream_c::ends_with(const char* text, bool case_sensitive) const {
  if (!_buffer || !text) return false;
  const size_t n = strlen(text);
  return n <= _length && equal_bytes(_buffer + _length - n, text, n, case_sensitive);
}

// --- suffix removal -------------------------------------------------------------

bool utl_stream_c::_strip_text(const char* text, size_t n) {
  if (!text || n == 0) return true;
  if (!_buffer || n > _length || memcmp(_buffer + _length - n, text, n) != 0) return false;
  _length -= n;
  _buffer[_length] = 0;
  return true;
}

bool utl_stream_c::strip_suffix(unsigned long long value) {
  char buf[number_buffer];
  const int n = snprintf(buf, sizeof buf, "%llu", value);
  return _strip_text(buf, size_t(n));
}

bool utl_stream_c::strip_suffix(long long value) {
  char buf[number_buffer];
  const int n = snprintf(buf, sizeof buf, "%lld", value);
  return _strip_text(buf, size_t(n));
}

bool utl_stream_c::strip_suffix(bool value) { return strip_suffix(value ? mix_n::True : mix_n::False); }

bool utl_stream_c::strip_suffix(double value) {
  char buf[number_buffer];
  const size_t n = format_double(value, buf);
  return _strip_text(buf, n);
}

bool utl_stream_c::strip_suffix(unsigned long value) { return strip_suffix(static_cast<unsigned long long>(value)); }

bool utl_stream_c::strip_suffix(unsigned int value) { return strip_suffix(static_cast<unsigned long long>(value)); }

bool utl_stream_c::strip_suffix(unsigned short value) { return strip_suffix(static_cast<unsigned int>(value)); }

bool utl_stream_c::strip_suffix(long value) { return strip_suffix(static_cast<long long>(value)); }

bool utl_stream_c::strip_suffix(int value) { return strip_suffix(static_cast<long long>(value)); }

bool utl_stream_c::strip_suffix(short value) { return strip_suffix(static_cast<int>(value)); }

bool utl_stream_c::strip_suffix(char c) { return _strip_text(&c, 1); }

bool utl_stream_c::strip_suffix(const utl_stream_c& other) {
  if (!other._buffer) return true;
  // Copy first: other may be this stream.
  const std::string tail(other._buffer, other._length);
  return _strip_text(tail.data(), tail.size());
}

bool utl_stream_c::strip_suffix(const char16_t* text) {
  if (!text || !*text) return true;
  basis_multi_lang_c conv;
  const char* utf8 = conv.wide_to_utf8(text);
  return utf8 ? _strip_text(utf8, strlen(utf8)) : false;
}

bool utl_stream_c::strip_suffix(const char* text) { return _strip_text(text, text ? strlen(text) : 0); }

// --- access -----------------------------------------------------------------------

const char* utl_stream_c::c_str() const { return _buffer ? _buffer : ""; }

char utl_stream_c::char_at(size_t pos) const { return pos < _length ? _buffer[pos] : 0; }

char utl_stream_c::last_char() const { return _length ? _buffer[_length - 1] : 0; }

int64_t utl_stream_c::find_char(char c) const {
  const char* s = c_str();
  const void* p = memchr(s, c, _length + 1);
  return p ? static_cast<const char*>(p) - s : mix_n::ABSURD;
}

int64_t utl_stream_c::rfind_char(char c) const {
  const char* s = c_str();
  const void* p = memrchr(s, c, _length + 1);
  return p ? static_cast<const char*>(p) - s : -1;
}

const char* utl_stream_c::find_str(const char* text) const {
  if (!_buffer) return nullptr;
  if (!text || !*text) return _length == 0 ? _buffer : nullptr;
  const size_t pos = std::string_view(_buffer, _length).find(text);
  return pos == std::string_view::npos ? nullptr : _buffer + pos;
}

int64_t utl_stream_c::index_of(const char* text) const {
  const char* p = find_str(text);
  return p ? p - _buffer : -1;
}

// --- editing ------------------------------------------------------------------------

void utl_stream_c::truncate(size_t n) {
  if (_buffer && n < _length) {
    _length = n;
    _buffer[n] = 0;
  }
}

void utl_stream_c::chop() {
  if (_length) truncate(_length - 1);
}

void utl_stream_c::set_char_at(size_t pos, char c) {
  if (pos >= _length) return;
  _buffer[pos] = c;
  if (c == 0) _length = pos;
}

void utl_stream_c::append_spaces(size_t n) {
  if (n == 0 || !_add_memory(n)) return;
  memset(_buffer + _length, ' ', n);
  _length += n;
  _buffer[_length] = 0;
}

void utl_stream_c::change_case(bool upper) {
  for (size_t i = 0; i < _length; ++i) {
    const char c = _buffer[i];
    if (upper && c >= 'a' && c <= 'z') _buffer[i] = char(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') _buffer[i] = char(c - 'A' + 'a');
  }
}

void utl_stream_c::reverse() {
  if (_length >= 2) std::reverse(_buffer, _buffer + _length);
}

void utl_stream_c::trim(bool collapse) {
  if (!_buffer) return;
  size_t end = _length;
  while (end > 0 && stream_is_space(_buffer[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && stream_is_space(_buffer[begin])) ++begin;
  size_t out = 0;
  for (size_t i = begin; i < end; ++i) {
    if (collapse && stream_is_space(_buffer[i])) {
      if (!stream_is_space(_buffer[i - 1])) _buffer[out++] = ' ';  // i > begin here
      continue;
    }
    _buffer[out++] = _buffer[i];
  }
  _length = out;
  _buffer[_length] = 0;
}

bool utl_stream_c::replace_char(char c, char d) {
  bool found = false;
  for (size_t i = 0; i < _length; ++i) {
    if (_buffer[i] == c) {
      _buffer[i] = d;
      found = true;
    }
  }
  return found;
}

bool utl_stream_c::replace(const char* old_text, const char* new_text) {
  const char* p = find_str(old_text);
  if (!p) return false;
  const size_t old_n = old_text ? strlen(old_text) : 0;
  if (!new_text) new_text = "";
  return _splice(size_t(p - _buffer), old_n, new_text, strlen(new_text));
}

void utl_stream_c::insert_at(const char* text, size_t pos) {
  if (!text || !*text) return;
  if (pos < _length) _splice(pos, 0, text, strlen(text));
  else _append(text, strlen(text));
}

void utl_stream_c::insert_cr(size_t pos) { insert_at("\r", pos); }

void utl_stream_c::to_crlf() {
  size_t missing = 0;
  for (size_t i = 0; i < _length; ++i)
    if (_buffer[i] == '\n' && (i == 0 || _buffer[i - 1] != '\r')) ++missing;
  if (missing == 0 || !_add_memory(missing)) return;
  // Fill from the back; write position minus read position is the number of
  // carriage returns still to insert.
  size_t src = _length, dst = _length + missing;
  _buffer[dst] = 0;
  while (dst > src) {
    const char c = _buffer[--src];
    _buffer[--dst] = c;
    if (c == '\n' && (src == 0 || _buffer[src - 1] != '\r')) _buffer[--dst] = '\r';
  }
  _length += missing;
}

utl_stream_c utl_stream_c::left(size_t n) const {
  utl_stream_c s;
  s._append(_buffer, std::min(n, _length));
  return s;
}

utl_stream_c utl_stream_c::right(size_t n) const {
  utl_stream_c s;
  const size_t k = std::min(n, _length);
  s._append(_buffer ? _buffer + _length - k : nullptr, k);
  return s;
}

utl_stream_c utl_stream_c::mid(size_t pos, size_t n) const {
  utl_stream_c s;
  const size_t start = std::min(pos, _length);
  s._append(_buffer ? _buffer + start : nullptr, std::min(n, _length - start));
  return s;
}

const char* utl_stream_c::add_system_error_text(bool with_code, int code) {
  if (code <= 0) code = int(plat::last_error());
  if (plat::win_error_has_text(uint32_t(code))) *this << plat::win_error_text(uint32_t(code)).c_str();
  for (int i = 0; i < 2 && _length && (last_char() == '\n' || last_char() == '\r'); ++i) chop();
  if (with_code) *this << "(" << code << ")";
  return c_str();
}

// ---------------------------------------------------------------- protected values

namespace {

// A byte buffer that may hold plain text or key bytes, cleared when it goes.
class secret_bytes_c {
 public:
  explicit secret_bytes_c(size_t n) : _bytes(n, 0) {}
  ~secret_bytes_c() {
    if (!_bytes.empty()) OPENSSL_cleanse(_bytes.data(), _bytes.size());
  }
  secret_bytes_c(const secret_bytes_c&) = delete;
  secret_bytes_c& operator=(const secret_bytes_c&) = delete;
  unsigned char* data() { return _bytes.data(); }
  size_t size() const { return _bytes.size(); }

 private:
  std::vector<unsigned char> _bytes;
};

// One CBC pass over whole blocks, from the deployment's initialisation vector.
// Nothing is written to out unless the cipher could be set up.
bool aes_cbc(bool encrypt, size_t length, const unsigned char* in, unsigned char* out,
             const unsigned char* key) {
  ZKTR_ENTRY("aes_cbc");
  if (!key || !in || !out || length % 16 != 0 || length > size_t(INT32_MAX)) return false;
  unsigned char iv[plat::protected_value_iv_size];
  if (!plat::protected_value_iv(iv)) {
    ZKTR_PRINT(TR_ERROR, "The deployment secret cannot be used, error %u\n", plat::last_error());
    return false;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  OPENSSL_cleanse(iv, sizeof iv);
  int done = 0;
  if (ok) ok = EVP_CipherUpdate(ctx, out, &done, in, int(length)) == 1 && size_t(done) == length;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok)
    ZKTR_PRINT(TR_ERROR, "AES-256-CBC %s of %zu bytes failed\n", encrypt ? "encryption" : "decryption",
               length);
  return ok;
}

// Decodes a stored text and decrypts it into plain (room for the decoded
// length). False for a length no writer produces.
bool decode_and_decrypt(const utl_stream_c& text, secret_bytes_c& cipher, size_t* decoded,
                        const unsigned char* key, unsigned char* plain) {
  ZKTR_ENTRY("decode_and_decrypt");
  *decoded = cipher.size();
  if (!base64_c::decode(text, reinterpret_cast<char*>(cipher.data()), decoded)) return false;
  if (*decoded == 0 || *decoded % 16 != 0) {
    ZKTR_PRINT(TR_ERROR, "A protected value decodes to %zu bytes, not whole AES blocks\n", *decoded);
    plat::set_last_error(plat::ERROR_INVALID_DATA);
    return false;
  }
  return plain ? aes_cbc(false, *decoded, cipher.data(), plain, key) : true;
}

}  // namespace

bool aes_cbc_encrypt(size_t n, const void* bytes, size_t out_length, void* out,
                     const unsigned char* key) {
  ZKTR_ENTRY("aes_cbc_encrypt");
  if (out_length != aes_padded_size(n) || (n && !bytes)) return false;
  if (n == 0) return true;
  // Only the n bytes are read; the fill is ours.
  secret_bytes_c padded(out_length);
  std::memcpy(padded.data(), bytes, n);
  return aes_cbc(true, out_length, padded.data(), static_cast<unsigned char*>(out), key);
}

bool aes_cbc_decrypt(size_t length, const void* bytes, void* out, const unsigned char* key) {
  ZKTR_ENTRY("aes_cbc_decrypt");
  if (length == 0) return false;
  return aes_cbc(false, length, static_cast<const unsigned char*>(bytes),
                 static_cast<unsigned char*>(out), key);
}

bool aes_encrypt_to_base64(size_t n, const void* bytes, zk_stream_c& out, const unsigned char* key) {
  ZKTR_ENTRY("aes_encrypt_to_base64");
  secret_bytes_c cipher(aes_padded_size(n));
  if (!aes_cbc_encrypt(n, bytes, cipher.size(), cipher.data(), key)) return false;
  utl_stream_c text;
  base64_encode_block(cipher.data(), cipher.size(), text);
  out << text;
  return true;
}

bool zk_stream_c::encrypt_to_base64(zk_stream_c& out, const unsigned char* key) const {
  ZKTR_ENTRY("zk_stream_c::encrypt_to_base64");
  const auto* self = dynamic_cast<const utl_stream_c*>(this);
  if (!self) return false;
  if (self->length() == 0) return true;
  return aes_encrypt_to_base64(self->length(), self->c_str(), out, key);
}

bool zk_stream_c::decrypt_from_base64(utl_stream_c& target, const unsigned char* key) const {
  ZKTR_ENTRY("zk_stream_c::decrypt_from_base64");
  const auto* self = dynamic_cast<const utl_stream_c*>(this);
  if (!self) return false;
  if (self->length() == 0) return true;
  secret_bytes_c cipher(base64_c::decoded_size_max(self->length()));
  secret_bytes_c plain(cipher.size() + 1);
  size_t decoded = 0;
  if (!decode_and_decrypt(*self, cipher, &decoded, key, plain.data())) return false;
  plain.data()[decoded] = 0;
  target << static_cast<char>(1);
  target << reinterpret_cast<const char*>(plain.data());
  return true;
}

bool zk_stream_c::decrypt_from_base64_into(char* out, size_t* length) const {
  ZKTR_ENTRY("zk_stream_c::decrypt_from_base64_into");
  const auto* self = dynamic_cast<const utl_stream_c*>(this);
  if (!self || !length) return false;
  if (self->length() == 0) {
    *length = 0;
    return true;
  }
  secret_bytes_c cipher(base64_c::decoded_size_max(self->length()));
  size_t decoded = 0;
  if (!decode_and_decrypt(*self, cipher, &decoded, nullptr, nullptr)) return false;
  if (!out || *length < decoded) {
    ZKTR_PRINT(TR_ERROR, "A protected value needs %zu bytes, the buffer holds %zu\n", decoded,
               out ? *length : 0);
    *length = decoded;
    return false;
  }
  unsigned char key[plat::protected_value_key_size];
  bool ok = plat::protected_value_first_key(key) &&
            aes_cbc(false, decoded, cipher.data(), reinterpret_cast<unsigned char*>(out), key);
  OPENSSL_cleanse(key, sizeof key);
  if (ok) *length = decoded;
  return ok;
}
