// The system's one wire form for records sent between engines and kept in its
// own files: numbers big-endian, strings and byte blocks length-prefixed.
//
// Writing appends at the position, reading extracts from it. A failed read sets
// a sticky error flag, so a reader extracts a whole record and tests is_bad()
// once. Derived classes override single virtual operations and rely on their
// order; keep it.
#pragma once
#include <cstddef>
#include <cstdint>

class base_serial_data_c {
 public:
  base_serial_data_c();
  // The bytes are appended; the position is then at the end, so a reader
  // calls rewind() first.
  base_serial_data_c(const void* data, size_t n);
  base_serial_data_c(const base_serial_data_c& other);
  base_serial_data_c& operator=(const base_serial_data_c&) = delete;

 protected:
  virtual void _grow(size_t n);
  virtual void _append(const void* data, size_t n);
  virtual bool _extract(void* out, size_t n);

 public:
  virtual ~base_serial_data_c();
  virtual bool extract(void* out, size_t n);
  // Raw bytes, no length.
  virtual void append(const void* data, size_t n);
  // A 4-byte length, then the bytes.
  virtual void append_sized(const void* data, size_t n);
  // A pointer to the item inside the block (valid while the block is
  // unchanged), or null; *n receives the length read (0 when none was).
  virtual const void* extract_sized(size_t* n);
  // Position 0, error flag cleared.
  virtual void rewind();
  // Beyond the end: position at the end and the error flag set.
  virtual void seek(size_t pos);

  void append_char(char v);
  void append_uchar(unsigned char v);
  void append_bool(bool v);
  void append_short(int16_t v);
  void append_ushort(uint16_t v);
  void append_int(int32_t v);
  void append_uint(uint32_t v);
  // The system's long is 32 bits on the wire.
  void append_long(int32_t v);
  void append_ulong(uint32_t v);
  void append_int64(int64_t v);
  void append_uint64(uint64_t v);
  // Length counts the terminating NUL; null is written as "".
  void append_string(const char* text);

  // Each returns 0 when the read failed (the error flag is then set).
  char extract_char();
  unsigned char extract_uchar();
  bool extract_bool();
  int16_t extract_short();
  uint16_t extract_ushort();
  int32_t extract_int();
  uint32_t extract_uint();
  int32_t extract_long();
  uint32_t extract_ulong();
  int64_t extract_int64();
  uint64_t extract_uint64();
  // Points into the block (no copy), or null for a short or malformed item.
  const char* extract_string();

  // Replaces the content with the n bytes and rewinds.
  void copy_data(const void* data, size_t n);

  const unsigned char* get_data() const { return buffer; }
  size_t get_size() const { return size; }
  size_t get_capacity() const { return capacity; }
  size_t get_position() const { return position; }
  bool is_bad() const { return bad; }

 protected:
  unsigned char* buffer = nullptr;
  size_t size = 0;      // highest position ever written, or the size given
  size_t capacity = 0;  // bytes allocated
  size_t block = 16;    // growth granule
  size_t position = 0;
  bool bad = false;
};

// The same interface over a caller's fixed buffer, neither grown nor freed.
class buffer_serial_data_c : public base_serial_data_c {
 public:
  buffer_serial_data_c(void* buffer, size_t n);
  buffer_serial_data_c(const buffer_serial_data_c&) = delete;
  buffer_serial_data_c& operator=(const buffer_serial_data_c&) = delete;

 protected:
  void _grow(size_t n) override;
  // Sets the error flag instead of writing past the caller's buffer.
  void _append(const void* data, size_t n) override;

 public:
  ~buffer_serial_data_c() override;
  // Points the object at another caller buffer; without one the object is
  // empty and bad.
  void insert_and_keep(void* buffer, size_t n);
};
