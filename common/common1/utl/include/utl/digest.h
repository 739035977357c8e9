// Base64, MD5 digests and their 64- and 32-bit folds, RC4 with the
// installation's key, and the process-wide unique identifiers.
#pragma once
#include <cstddef>
#include <cstdint>

class basic_file_c;
class utl_stream_c;

// ---------------------------------------------------------------- Base64

// Appends the encoding of the bytes, without line breaks; null encodes nothing.
void base64_encode_block(const void* bytes, size_t length, utl_stream_c& out);

class base64_c {
 public:
  // Appends the encoding with a CR LF after each group whose input starts at
  // a multiple of 57 (so the first line holds 4 characters, the others 76).
  // False for null or zero length.
  static bool encode(const char* bytes, size_t length, utl_stream_c& out);
  // Replaces the stream's text (up to its first zero byte) by its encoding,
  // without line breaks.
  static void encode(utl_stream_c& text);
  // Drops every character outside the alphabet and "=", decodes the rest and
  // replaces the stream's text by the result (which ends at its first zero).
  static void decode(utl_stream_c& text);
  // Decodes the text as it stands into out. *length gives the room of out on
  // entry and receives the number of bytes; when out is too small nothing is
  // written, *length receives the room needed and the result is false.
  static bool decode(const utl_stream_c& text, char* out, size_t* length);
  // Bytes the decoding of a text of n characters produces at most.
  static size_t decoded_size_max(size_t n) { return (n + 3) / 4 * 3; }
};

// ---------------------------------------------------------------- MD5

// The RFC 1321 digest.
void md5_digest(const void* bytes, size_t length, unsigned char digest[16]);
// The digest as 32 lowercase hexadecimal digits and a terminator.
void md5_digest_text(const void* bytes, size_t length, char out[33]);
// Digest bytes 0-7 exclusive-or bytes 8-15, read as one big-endian number.
uint64_t md5_hash64(const void* bytes, size_t length);
// Digest words A, B and C (D takes no part) exclusive-or'ed, read big-endian.
uint32_t md5_hash32(const void* bytes, size_t length);

// Watches, and may cancel, a file digest read in chunks, and may read and
// seek on its behalf. The defaults use the file itself.
class md5_read_observer_c {
 public:
  virtual ~md5_read_observer_c() = default;
  // Told the file's path before the reading begins.
  virtual void file_begins(const char* path) {}
  // Reads up to size bytes at the file's position (fewer only at the end of
  // the file); -1 on failure.
  virtual int64_t read(basic_file_c* file, void* buffer, size_t size);
  // Moves the file to an absolute offset.
  virtual bool seek(basic_file_c* file, int64_t offset);
  virtual bool cancelled() { return false; }
  // The bytes of the chunk just read.
  virtual void bytes_done(uint64_t bytes) {}
};

// Chunk size of the whole-file digests; larger files fold the chunks' folds.
inline constexpr size_t md5_file_chunk = 1048576;

class md5_c {
 public:
  // 64-bit fold of the allocated ranges of an open file, each range read in
  // chunks of at most chunk_size bytes (0: md5_file_chunk) whose folds are
  // folded again; holes take no part. 0 for a file without data; 0 and ok
  // false on a read error or cancellation.
  static uint64_t _zk_md_sparse_file_64(basic_file_c* file, bool* ok, size_t chunk_size,
                                        md5_read_observer_c* observer = nullptr);
};

// 64-bit fold of a whole file (an engine or host path): mapped when at most 1 MiB, otherwise read in
// 1 MiB chunks whose folds are folded again. An empty path gives 0 and leaves
// ok alone; other failures set ok false and give 0.
uint64_t md5_hash64_file(const char* path, bool* ok = nullptr,
                         md5_read_observer_c* observer = nullptr);
// The same digest of a file open on a host descriptor, read from where it
// stands with plain reads into buffer (md5_file_chunk bytes): no mapping (a
// page fault per page) and no file layer, for digests of many files.
uint64_t md5_hash64_fd(int fd, char* buffer, bool* ok = nullptr, md5_read_observer_c* observer = nullptr);
// Maps the whole file and folds its digest to 64 or 32 bits; 0 and ok false
// when the file cannot be mapped (an empty file cannot).
uint64_t md5_hash_mapped_file(const char* path, bool fold64, bool* ok = nullptr);
uint64_t md5_hash64_mapped_file(const char* path);
uint32_t md5_hash32_mapped_file(const char* path);

// ---------------------------------------------------------------- unique ids

namespace utl_n {
// Issues the next process-wide identifier (never 0, all ones, or all ones in
// its low half) into either or both outputs; the 32-bit one gets the low half.
void generate_unique_id(uint32_t* id32, uint64_t* id64);
uint32_t generate_unique_id32();
uint64_t generate_unique_id64();
}  // namespace utl_n

// ---------------------------------------------------------------- RC4

struct rc4_state_s {
  int x = 0;
  int y = 0;
  int32_t data[256] = {};
};

// The key schedule over the first 16 bytes of key.
void RC4_set_key(rc4_state_s* state, const unsigned char* key);
// Combines the keystream with the input; in and out may be the same buffer.
void RC4(rc4_state_s* state, size_t length, const unsigned char* in, unsigned char* out);

// The installation's key protects stored passwords and configuration values
// and must be the same on every engine that shares them. It is a setting of
// the configuration file under this key; the engine hands its value to
// rc4_set_installation_key once it has read the file.
inline constexpr const char* rc4_key_setting = "ProtectedValueKey";
inline constexpr size_t rc4_key_size = 21;
// Takes the configured value: its bytes (at most 21, the rest zero) become the
// key. Null or empty brings back the default key. Only the first 16 bytes
// enter the key schedule.
void rc4_set_installation_key(const char* value);
// Copies the key in use.
void rc4_installation_key(unsigned char key[rc4_key_size]);

// Keys a fresh state with the installation's key and transforms the bytes;
// the same call encrypts and decrypts. 0, or 0xFFFFFFFF for null in or out.
uint32_t rc4_stream_crypto(size_t length, const void* in, void* out);
// Transforms a whole file in blocks of 512 bytes; 0, or 0xFFFFFFFF when a
// file cannot be opened, read or written (told on the standard error stream).
uint32_t rc4_file_crypto(const char* in_path, const char* out_path);
// RC4 of the source text, appended to target in Base64.
bool encrypt_rc4_base64(const utl_stream_c& source, utl_stream_c& target);
// Base64-decodes the source, decrypts it and sets target to the result text.
bool decrypt_base64_rc4(const utl_stream_c& source, utl_stream_c& target);
