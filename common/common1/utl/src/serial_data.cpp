#include "utl/serial_data.h"

#include <cstring>
#include <new>

#include "tlog/zktr.h"
#include "utl/byte_order.h"

base_serial_data_c::base_serial_data_c() = default;

base_serial_data_c::base_serial_data_c(const void* data, size_t n) {
  if (data != nullptr && n != 0) append(data, n);
}

base_serial_data_c::base_serial_data_c(const base_serial_data_c& other) {
  if (other.buffer != nullptr && other.size != 0) append(other.buffer, other.size);
}

base_serial_data_c::~base_serial_data_c() {
  ZKTR_ENTRY("base_serial_data_c::~base_serial_data_c");
  delete[] buffer;
}

void base_serial_data_c::_grow(size_t n) {
  ZKTR_ENTRY("base_serial_data_c::_grow");
  bad = false;
  // Whole granules, always more than what is needed.
  if (n > SIZE_MAX - size - block) throw std::bad_alloc();
  size_t new_capacity = block * ((size + n) / block + 1);
  auto* fresh = new unsigned char[new_capacity];
  if (size != 0) std::memcpy(fresh, buffer, size);
  delete[] buffer;
  buffer = fresh;
  capacity = new_capacity;
}

void base_serial_data_c::_append(const void* data, size_t n) {
  ZKTR_ENTRY("base_serial_data_c::_append");
  if (n >= capacity || position >= capacity - n) _grow(n);
  if (data == nullptr || n == 0) return;
  std::memcpy(buffer + position, data, n);
  position += n;
  if (position > size) size = position;
}

bool base_serial_data_c::_extract(void* out, size_t n) {
  ZKTR_ENTRY("base_serial_data_c::_extract");
  if (bad) return false;
  if (position > size || n > size - position) {
    bad = true;
    return false;
  }
  if (n != 0) std::memcpy(out, buffer + position, n);
  position += n;
  return true;
}

bool base_serial_data_c::extract(void* out, size_t n) { return _extract(out, n); }

void base_serial_data_c::append(const void* data, size_t n) { _append(data, n); }

void base_serial_data_c::append_sized(const void* data, size_t n) {
  ZKTR_ENTRY("base_serial_data_c::append_sized");
  // The length field has 32 bits; a cut length would corrupt the record.
  if (n > UINT32_MAX) {
    ZKTR_PRINT(TR_ERROR, "Item of %zu bytes is too long for serial data\r\n", n);
    bad = true;
    return;
  }
  append_uint(static_cast<uint32_t>(n));
  _append(data, n);
}

const void* base_serial_data_c::extract_sized(size_t* n) {
  ZKTR_ENTRY("base_serial_data_c::extract_sized");
  unsigned char raw[4];
  size_t length = _extract(raw, sizeof raw) ? be_n::get32(raw) : 0;
  if (n != nullptr) *n = length;
  if (bad) return nullptr;
  // The length comes from the data: check it against what remains.
  if (position > size || length > size - position) {
    ZKTR_PRINT(TR_ERROR, "Item length %zu exceeds the %zu bytes left\r\n", length,
               position > size ? size_t{0} : size - position);
    bad = true;
    return nullptr;
  }
  const unsigned char* item = buffer + position;
  position += length;
  return item;
}

void base_serial_data_c::rewind() {
  position = 0;
  bad = false;
}

void base_serial_data_c::seek(size_t pos) {
  ZKTR_ENTRY("base_serial_data_c::seek");
  if (pos > size) {
    position = size;
    bad = true;
  } else {
    position = pos;
    bad = false;
  }
}

void base_serial_data_c::append_char(char v) { _append(&v, 1); }

void base_serial_data_c::append_uchar(unsigned char v) { _append(&v, 1); }

void base_serial_data_c::append_bool(bool v) {
  unsigned char b = v ? 1 : 0;
  _append(&b, 1);
}

void base_serial_data_c::append_short(int16_t v) { append_ushort(static_cast<uint16_t>(v)); }

void base_serial_data_c::append_ushort(uint16_t v) {
  unsigned char raw[2];
  be_n::put16(raw, v);
  _append(raw, sizeof raw);
}

void base_serial_data_c::append_int(int32_t v) { append_uint(static_cast<uint32_t>(v)); }

void base_serial_data_c::append_uint(uint32_t v) {
  unsigned char raw[4];
  be_n::put32(raw, v);
  _append(raw, sizeof raw);
}

void base_serial_data_c::append_long(int32_t v) { append_uint(static_cast<uint32_t>(v)); }

void base_serial_data_c::append_ulong(uint32_t v) { append_uint(v); }

void base_serial_data_c::append_int64(int64_t v) { append_uint64(static_cast<uint64_t>(v)); }

void base_serial_data_c::append_uint64(uint64_t v) {
  unsigned char raw[8];
  be_n::put64(raw, v);
  _append(raw, sizeof raw);
}

void base_serial_data_c::append_string(const char* text) {
  if (text == nullptr) text = "";
  append_sized(text, std::strlen(text) + 1);
}

char base_serial_data_c::extract_char() {
  char v = 0;
  return _extract(&v, 1) ? v : 0;
}

unsigned char base_serial_data_c::extract_uchar() {
  unsigned char v = 0;
  return _extract(&v, 1) ? v : 0;
}

bool base_serial_data_c::extract_bool() { return extract_uchar() != 0; }

int16_t base_serial_data_c::extract_short() { return static_cast<int16_t>(extract_ushort()); }

uint16_t base_serial_data_c::extract_ushort() {
  unsigned char raw[2];
  return _extract(raw, sizeof raw) ? be_n::get16(raw) : 0;
}

int32_t base_serial_data_c::extract_int() { return static_cast<int32_t>(extract_uint()); }

uint32_t base_serial_data_c::extract_uint() {
  unsigned char raw[4];
  return _extract(raw, sizeof raw) ? be_n::get32(raw) : 0;
}

int32_t base_serial_data_c::extract_long() { return static_cast<int32_t>(extract_uint()); }

uint32_t base_serial_data_c::extract_ulong() { return extract_uint(); }

int64_t base_serial_data_c::extract_int64() { return static_cast<int64_t>(extract_uint64()); }

uint64_t base_serial_data_c::extract_uint64() {
  unsigned char raw[8];
  return _extract(raw, sizeof raw) ? be_n::get64(raw) : 0;
}

const char* base_serial_data_c::extract_string() {
  ZKTR_ENTRY("base_serial_data_c::extract_string");
  if (bad) return nullptr;
  size_t length = 0;
  auto* text = static_cast<const char*>(extract_sized(&length));
  if (text == nullptr) return nullptr;
  // Exactly one NUL, and it ends the item.
  const void* nul = length == 0 ? nullptr : std::memchr(text, 0, length);
  if (nul == nullptr || static_cast<const char*>(nul) != text + length - 1) {
    ZKTR_PRINT(TR_ERROR, "Malformed string item of length %zu\r\n", length);
    bad = true;
    return nullptr;
  }
  return text;
}

void base_serial_data_c::copy_data(const void* data, size_t n) {
  ZKTR_ENTRY("base_serial_data_c::copy_data");
  rewind();
  size = 0;
  if (data != nullptr && n != 0) {
    append(data, n);
    rewind();
  }
}

buffer_serial_data_c::buffer_serial_data_c(void* buf, size_t n) {
  ZKTR_ENTRY("buffer_serial_data_c::buffer_serial_data_c");
  if (buf != nullptr && n != 0) {
    buffer = static_cast<unsigned char*>(buf);
    size = capacity = n;
  }
}

buffer_serial_data_c::~buffer_serial_data_c() {
  // The block belongs to the caller.
  buffer = nullptr;
}

void buffer_serial_data_c::_grow(size_t) {}

void buffer_serial_data_c::_append(const void* data, size_t n) {
  ZKTR_ENTRY("buffer_serial_data_c::_append");
  if (bad) return;
  if (position > capacity || n > capacity - position) {
    ZKTR_PRINT(TR_ERROR, "No room for %zu bytes at %zu of %zu\r\n", n, position, capacity);
    bad = true;
    return;
  }
  base_serial_data_c::_append(data, n);
}

void buffer_serial_data_c::insert_and_keep(void* buf, size_t n) {
  ZKTR_ENTRY("buffer_serial_data_c::insert_and_keep");
  position = 0;
  if (buf != nullptr && n != 0) {
    buffer = static_cast<unsigned char*>(buf);
    size = capacity = n;
    bad = false;
  } else {
    buffer = nullptr;
    size = capacity = 0;
    bad = true;
  }
}
