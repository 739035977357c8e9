// The abstract output interface and the growable text buffer that serves as
// string builder and formatter throughout the system.
//
//   utl_stream_c s;
//   s << "disk " << 3 << ": " << 0.5;   // "disk 3: 0.5"
//   s << char(1) << "new";              // byte value 1 empties: "new"
//
// Text is UTF-8; UTF-16 text is converted when it enters. Lengths, indexes and
// positions count bytes.
#pragma once
#include <cstddef>
#include <cstdint>

class utl_stream_c;

// One << per value type, so formatting code can write into memory or a file.
class zk_stream_c {
 public:
  virtual ~zk_stream_c() = default;

  virtual zk_stream_c& operator<<(unsigned long long value) = 0;
  virtual zk_stream_c& operator<<(long long value) = 0;
  virtual zk_stream_c& operator<<(bool value) = 0;
  virtual zk_stream_c& operator<<(double value) = 0;
  virtual zk_stream_c& operator<<(unsigned long value) = 0;
  virtual zk_stream_c& operator<<(unsigned int value) = 0;
  virtual zk_stream_c& operator<<(unsigned short value) = 0;
  virtual zk_stream_c& operator<<(long value) = 0;
  virtual zk_stream_c& operator<<(int value) = 0;
  virtual zk_stream_c& operator<<(short value) = 0;
  virtual zk_stream_c& operator<<(char c) = 0;
  virtual zk_stream_c& operator<<(const utl_stream_c& other) = 0;
  virtual zk_stream_c& operator<<(const char16_t* text) = 0;
  virtual zk_stream_c& operator<<(const char* text) = 0;

  // Protected stored values: the stream's text encrypted with AES-256-CBC under
  // a 32-byte key (plat::protected_value_first_key or _second_key) and the
  // deployment's initialisation vector, zero-filled to a multiple of 16 bytes,
  // written as Base64 without line breaks. Peers and files share this form.
  // Only a stream that keeps its text (utl_stream_c) has anything to encrypt or
  // decrypt; others give false.
  //
  // Appends the stored text of this stream's text to out; an empty text
  // appends nothing. False (nothing appended) when the key material cannot be had.
  bool encrypt_to_base64(zk_stream_c& out, const unsigned char* key) const;
  // Replaces target's text by the plain text this stored text holds (up to its
  // first NUL, which drops the zero fill). An empty stored text leaves target
  // as it was and gives true. A wrong key gives meaningless text, not false.
  // False, target untouched, when the decoded length is 0 or not a multiple of
  // 16 (no writer makes such text) or the key material cannot be had.
  bool decrypt_from_base64(utl_stream_c& target, const unsigned char* key) const;
  // As decrypt_from_base64 with the first key, into out without a NUL added:
  // *length gives the room of out and receives the number of bytes. When out
  // is too small nothing is written, *length receives the room needed and the
  // result is false.
  bool decrypt_from_base64_into(char* out, size_t* length) const;

 protected:
  zk_stream_c() = default;
  zk_stream_c(const zk_stream_c&) = default;
  zk_stream_c& operator=(const zk_stream_c&) = default;
};

// Growable NUL-terminated byte buffer. buffer[length] is NUL after every
// operation; the block is null only after an allocation failure, and then
// every operation acts on the empty text.
class utl_stream_c : public zk_stream_c {
 public:
  utl_stream_c();
  // An empty stream with room for capacity bytes (at least 31).
  explicit utl_stream_c(size_t capacity);
  // The first min(n, strlen(text)) bytes of text.
  utl_stream_c(const char* text, size_t n);
  // text without leading and trailing separators, each inner run of them one
  // blank; separators are white space (with trim_space) and trim_chars bytes.
  utl_stream_c(const char* text, bool trim_space, const char* trim_chars);
  utl_stream_c(const utl_stream_c& other);
  utl_stream_c& operator=(const utl_stream_c& other);
  ~utl_stream_c() override;

  utl_stream_c& operator<<(unsigned long long value) override;
  utl_stream_c& operator<<(long long value) override;
  utl_stream_c& operator<<(bool value) override;
  // Within +-2147483647 four decimals without trailing zeros ("0.1235", "2"),
  // beyond that "%15.9e" with a three-digit exponent ("1.000000000e+010").
  utl_stream_c& operator<<(double value) override;
  utl_stream_c& operator<<(unsigned long value) override;
  utl_stream_c& operator<<(unsigned int value) override;
  utl_stream_c& operator<<(unsigned short value) override;
  utl_stream_c& operator<<(long value) override;
  utl_stream_c& operator<<(int value) override;
  utl_stream_c& operator<<(short value) override;
  // The byte value 1 empties the stream (keeping the block); any other byte,
  // NUL included, is appended.
  utl_stream_c& operator<<(char c) override;
  utl_stream_c& operator<<(const utl_stream_c& other) override;
  utl_stream_c& operator<<(const char16_t* text) override;
  utl_stream_c& operator<<(const char* text) override;

  // A null or empty text equals exactly the empty stream.
  virtual bool operator==(const utl_stream_c& other) const;
  virtual bool operator==(const char16_t* text) const;
  virtual bool operator==(const char* text) const;

  // Cuts the value's text (formatted as << does) off the end when the stream
  // ends with it. True also for an empty text; case-sensitive.
  virtual bool strip_suffix(unsigned long long value);
  virtual bool strip_suffix(long long value);
  virtual bool strip_suffix(bool value);
  virtual bool strip_suffix(double value);
  virtual bool strip_suffix(unsigned long value);
  virtual bool strip_suffix(unsigned int value);
  virtual bool strip_suffix(unsigned short value);
  virtual bool strip_suffix(long value);
  virtual bool strip_suffix(int value);
  virtual bool strip_suffix(short value);
  virtual bool strip_suffix(char c);
  virtual bool strip_suffix(const utl_stream_c& other);
  virtual bool strip_suffix(const char16_t* text);
  virtual bool strip_suffix(const char* text);

  // Case-sensitive: -1, 0 or 1 by unsigned bytes; otherwise negative, zero or
  // positive ignoring ASCII case. A missing side counts as the empty text.
  virtual int compare(const char* text, bool case_sensitive = true) const;
  virtual int compare(const utl_stream_c& other, bool case_sensitive = true) const;
  virtual bool starts_with(const char* text, bool case_sensitive = true) const;
  virtual bool ends_with(const char* text, bool case_sensitive = true) const;

  // The text, or "" when there is no block.
  virtual const char* c_str() const;

  size_t length() const { return _length; }
  size_t capacity() const { return _capacity; }
  bool is_not_empty() const { return _length > 0; }
  // NUL when pos >= length.
  char char_at(size_t pos) const;
  char last_char() const;
  // First index of c among 0..length (NUL is found at length), or -31749.
  int64_t find_char(char c) const;
  // Last index of c, or -1.
  int64_t rfind_char(char c) const;
  // First case-sensitive occurrence of text in the block, or null; a null or
  // empty text finds the block only when the stream is empty.
  const char* find_str(const char* text) const;
  // Index of the first occurrence of text, or -1.
  int64_t index_of(const char* text) const;

  void truncate(size_t n);
  void chop();
  // Writing NUL also cuts the text at pos.
  void set_char_at(size_t pos, char c);
  void append_spaces(size_t n);
  // ASCII letters only.
  void change_case(bool upper);
  void reverse();
  // Strips white space at both ends; with collapse each inner run becomes one blank.
  void trim(bool collapse);
  // Replaces every c by d; false when there was none.
  bool replace_char(char c, char d);
  // Replaces the first occurrence of old_text by new_text (null means "").
  bool replace(const char* old_text, const char* new_text);
  // Inserts before the byte at pos, or appends when pos >= length.
  void insert_at(const char* text, size_t pos);
  void insert_cr(size_t pos);
  // "\n" not preceded by "\r" becomes "\r\n".
  void to_crlf();

  utl_stream_c left(size_t n) const;
  utl_stream_c right(size_t n) const;
  utl_stream_c mid(size_t pos, size_t n) const;

  // Appends the system's text for code (code <= 0: the thread's last error),
  // drops up to two trailing line-end bytes and, with with_code, adds "(code)".
  const char* add_system_error_text(bool with_code, int code);

  // Makes room for n more bytes; the only place that allocates. False when the
  // room could not be had (the stream stays as it was).
  bool _add_memory(size_t n);

 private:
  // Appends n bytes of p (which may point into this stream's own block).
  void _append(const char* p, size_t n);
  bool _strip_text(const char* text, size_t n);
  // Replaces n bytes at pos by the m bytes of p.
  bool _splice(size_t pos, size_t n, const char* p, size_t m);

  char* _buffer = nullptr;
  size_t _length = 0;
  size_t _capacity = 0;
};

// ---------------------------------------------------------------- AES-256-CBC
// The block operations beneath protected stored values. key is 32 bytes; the
// initialisation vector is the deployment's (plat::protected_value_iv).

// The smallest multiple of 16 not below n.
inline size_t aes_padded_size(size_t n) { return (n + 15) / 16 * 16; }
// Encrypts the n bytes, zero-filled to aes_padded_size(n), and appends the
// Base64 of the result to out.
bool aes_encrypt_to_base64(size_t n, const void* bytes, zk_stream_c& out, const unsigned char* key);
// Encrypts the n bytes, zero-filled to a whole block, into out; out_length
// must be aes_padded_size(n). On failure out is unchanged.
bool aes_cbc_encrypt(size_t n, const void* bytes, size_t out_length, void* out,
                     const unsigned char* key);
// Decrypts length bytes into out (room for length bytes; may be bytes itself).
// False, out unchanged, for a length of 0 or not a multiple of 16.
bool aes_cbc_decrypt(size_t length, const void* bytes, void* out, const unsigned char* key);
