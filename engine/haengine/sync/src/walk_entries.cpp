#include "walk_entries.h"

#include <dirent.h>

#include <algorithm>

#include "sync/snapshot_file.h"

namespace walk_n {

namespace {

// compare_names_total of two ASCII names: A-Z folded, then the bytes.
int compare_ascii_total(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  int bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = uint8_t(a[i]), y = uint8_t(b[i]);
    if (x != y && !bytes) bytes = x < y ? -1 : 1;
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return bytes;
}

// The first eight bytes of an ASCII name folded, big-endian, zeros after a
// shorter name: two keys that differ order their names as
// compare_ascii_total does (a name shorter than the other's prefix first).
uint64_t folded_prefix(std::string_view n) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    unsigned char c = i < n.size() ? uint8_t(n[i]) : 0;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    key = key << 8 | c;
  }
  return key;
}

}  // namespace

void dir_listing_c::start(int fd) {
  _fd = fd;
  _at = _have = 0;
  _ended = false;
}

const char* dir_listing_c::next() {
  for (;;) {
    if (_at >= _have) {
      if (_ended) return nullptr;
      const ssize_t n = ::getdents64(_fd, _buf.get(), buffer_size);
      if (n <= 0) {
        _ended = true;
        return nullptr;
      }
      _have = size_t(n);
      _at = 0;
    }
    const auto* e = reinterpret_cast<const struct dirent64*>(_buf.get() + _at);
    _at += e->d_reclen;
    const char* n = e->d_name;
    if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2]))) continue;
    return n;
  }
}

void sort_by_name(std::vector<repl_file_c*>& records, std::vector<name_key_s>& keys) {
  keys.clear();
  for (repl_file_c* r : records) {
    const std::string_view n(r->name.c_str(), r->name.length());
    unsigned char seen = 0;
    for (const char c : n) seen |= uint8_t(c);
    const bool plain = seen < 0x80 && r->origin != 'U';
    keys.push_back({r, n, plain, plain ? folded_prefix(n) : 0});
  }
  std::sort(keys.begin(), keys.end(), [](const name_key_s& a, const name_key_s& b) {
    if (a.plain && b.plain) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return compare_ascii_total(a.name, b.name) < 0;
    }
    return repl_file_c::compare_names(*a.record, *b.record) < 0;
  });
  for (size_t i = 0; i < keys.size(); ++i) records[i] = keys[i].record;
}

}  // namespace walk_n
