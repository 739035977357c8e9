// The full-system records' byte form, both ways. The reader is bounded by the
// bytes it holds: a negative length or count, or one larger than what is
// left can hold, fails it, and once failed it reads nothing more.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "full_system/p2v_common_def.h"

namespace p2v {

class record_writer_c {
 public:
  explicit record_writer_c(std::string& out) : _out(out) {}
  void i16(int16_t v) { _le(uint16_t(v), 2); }
  void i32(int32_t v) { _le(uint32_t(v), 4); }
  void u32(uint32_t v) { _le(v, 4); }
  void i64(int64_t v) { _le(uint64_t(v), 8); }
  void boolean(bool v) { u32(v ? serialized_true : serialized_false); }
  void text(const std::u16string& s) {
    i32(int32_t(s.size() * 2));
    for (char16_t c : s) _le(c, 2);
  }
  void bytes(const std::string& s) {
    i32(int32_t(s.size()));
    _out += s;
  }
  void texts(const std::vector<std::u16string>& list) {
    i32(int32_t(list.size()));
    for (const std::u16string& s : list) text(s);
  }
  template <class T>
  void records(const std::vector<T>& list) {
    i32(int32_t(list.size()));
    for (const T& r : list) r.serialize(_out);
  }
  std::string& out() { return _out; }

 private:
  void _le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) _out.push_back(char((v >> (8 * i)) & 0xff));
  }
  std::string& _out;
};

class record_reader_c {
 public:
  record_reader_c(const std::string& in, size_t pos) : _in(in), _pos(pos) {}
  bool ok() const { return _ok; }
  size_t pos() const { return _pos; }
  size_t left() const { return _ok ? _in.size() - _pos : 0; }
  void fail() { _ok = false; }

  int16_t i16() { return int16_t(_le(2)); }
  int32_t i32() { return int32_t(_le(4)); }
  uint32_t u32() { return uint32_t(_le(4)); }
  int64_t i64() { return int64_t(_le(8)); }
  // Exactly the true word is true.
  bool boolean() { return u32() == serialized_true; }
  // A length of 0 or 1 is the empty text with nothing after it; an odd
  // length's last byte is read and dropped.
  std::u16string text() {
    const int32_t n = i32();
    if (!_ok || n < 0 || size_t(n) > left()) return _failed<std::u16string>();
    if (n <= 1) return {};
    std::u16string s(size_t(n) / 2, u'\0');
    const unsigned char* p = _at();
    for (size_t i = 0; i < s.size(); ++i) s[i] = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
    _pos += size_t(n);
    return s;
  }
  std::string bytes() {
    const int32_t n = i32();
    if (!_ok || n < 0 || size_t(n) > left()) return _failed<std::string>();
    std::string s(_in, _pos, size_t(n));
    _pos += size_t(n);
    return s;
  }
  // A count of elements that take at least min_size bytes each.
  size_t count(size_t min_size) {
    const int32_t n = i32();
    if (!_ok || n < 0 || size_t(n) > left() / min_size) return _failed<size_t>();
    return size_t(n);
  }
  std::vector<std::u16string> texts() {
    std::vector<std::u16string> list;
    for (size_t i = 0, n = count(4); _ok && i < n; ++i) list.push_back(text());
    return _ok ? list : std::vector<std::u16string>{};
  }
  // Each element read with the version given.
  template <class T>
  std::vector<T> records(uint32_t version, size_t min_size) {
    std::vector<T> list;
    for (size_t i = 0, n = count(min_size); _ok && i < n; ++i) {
      T r;
      r.serial_version = int32_t(version);
      if (!r.deserialize(_in, _pos)) fail();
      list.push_back(std::move(r));
    }
    return _ok ? list : std::vector<T>{};
  }
  template <class T>
  void record(T& r, uint32_t version) {
    if (!_ok) return;
    r.serial_version = int32_t(version);
    if (!r.deserialize(_in, _pos)) fail();
  }

 private:
  const unsigned char* _at() const { return reinterpret_cast<const unsigned char*>(_in.data()) + _pos; }
  uint64_t _le(size_t n) {
    if (!_ok || left() < n) return _failed<uint64_t>();
    uint64_t v = 0;
    const unsigned char* p = _at();
    for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    _pos += n;
    return v;
  }
  template <class T>
  T _failed() {
    _ok = false;
    return T{};
  }
  const std::string& _in;
  size_t _pos;
  bool _ok = true;
};

// Reads into a fresh record of the same version and adopts it only when the
// whole record was read: a failed read leaves the record and pos as they were.
template <class T, class F>
bool read_whole(T& self, const std::string& in, size_t& pos, F&& read_fields) {
  T fresh;
  fresh.serial_version = self.serial_version;
  record_reader_c r(in, pos);
  read_fields(fresh, r);
  if (!r.ok()) return false;
  self = std::move(fresh);
  pos = r.pos();
  return true;
}

// The least bytes an element of each list takes, which bounds its count.
inline constexpr size_t min_volume_bytes = 24;
inline constexpr size_t min_disk_bytes = 12;
inline constexpr size_t min_extent_bytes = 100;
inline constexpr size_t min_partition_bytes = 64;
inline constexpr size_t min_snapshot_bytes = 20;
inline constexpr size_t min_adapter_bytes = 48;

}  // namespace p2v
