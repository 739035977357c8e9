#include "sync/walk_cache.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/fs.h"
#include "sync/snapshot_file.h"
#include "tlog/zktr.h"
#include "utl/digest.h"

// The file: a header, a section per directory walked in the walk's order,
// an end. Numbers little-endian, varints of 7 bits a byte.
//   header:  magic, u32 version, u8 marks, i64 start, u64 root device, u64 root
//            inode, u32 length and the walked directory, u64 md5_hash64 of these
//   section: 'S', varint length, payload, u64 md5_hash64 of it; payload:
//            varint length and rel, varint device, varint count, entries
//            (varint inode, ctime seconds (zigzag), nanoseconds, mode, size,
//            u8 flags, varint word when it has one)
//   end:     'E', u64 sections, end mark
namespace {

constexpr char magic[8] = {'z', 'k', '.', 'w', 'a', 'l', 'k', '\n'};
constexpr char end_mark[8] = {'w', 'a', 'l', 'k', '.', 'e', 'n', 'd'};
constexpr size_t end_size = 1 + 8 + 8;
constexpr size_t max_payload = 8u << 20;  // a section of max_section entries fits
constexpr size_t flush_at = 64u << 10;
constexpr uint8_t flag_word = 1, flag_marked = 2;

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += char(uint8_t(v >> (8 * i)));
}

void put_var(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += char(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out += char(uint8_t(v));
}

uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

// Reads a payload's fields; bad once anything runs past its end.
struct cursor_s {
  const char* p;
  const char* end;
  bool bad = false;
  uint64_t var() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) break;
      const uint8_t b = uint8_t(*p++);
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    bad = true;
    return 0;
  }
  uint64_t u64() {
    if (end - p < 8) {
      bad = true;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(p[i])) << (8 * i);
    p += 8;
    return v;
  }
  uint8_t u8() {
    if (p == end) {
      bad = true;
      return 0;
    }
    return uint8_t(*p++);
  }
  std::string_view bytes(uint64_t n) {
    if (uint64_t(end - p) < n) {
      bad = true;
      return {};
    }
    std::string_view v(p, size_t(n));
    p += n;
    return v;
  }
};

// The order in which the walk enters directories: depth first, each
// directory's subdirectories in the order of their names.
int walk_order(std::string_view a, std::string_view b) {
  for (;;) {
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : a.empty() ? -1 : 1;
    const size_t sa = a.find('/'), sb = b.find('/');
    const int c = snap_n::compare_names_total(a.substr(0, sa), b.substr(0, sb));
    if (c) return c;
    a = sa == std::string_view::npos ? std::string_view() : a.substr(sa + 1);
    b = sb == std::string_view::npos ? std::string_view() : b.substr(sb + 1);
  }
}

int64_t ctime_ns_of(const struct stat& st) { return int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec; }

}  // namespace

// The earlier file, read forward through a buffer.
class walk_cache_c::reader_c {
 public:
  explicit reader_c(int fd) : _fd(fd) {}
  ~reader_c() { ::close(_fd); }
  reader_c(const reader_c&) = delete;
  reader_c& operator=(const reader_c&) = delete;

  bool read(void* out, size_t n) {
    char* o = static_cast<char*>(out);
    while (n) {
      if (_at == _have && !_fill()) return false;
      const size_t k = std::min(n, _have - _at);
      std::memcpy(o, _buf + _at, k);
      _at += k, o += k, n -= k;
    }
    return true;
  }
  bool var(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!read(&b, 1)) return false;
      *v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

 private:
  bool _fill() {
    const ssize_t n = plat::fs().pread(_fd, _buf, sizeof _buf, _offset);
    if (n <= 0) return false;
    _offset += n;
    _at = 0;
    _have = size_t(n);
    return true;
  }
  int _fd;
  off_t _offset = 0;
  char _buf[64 * 1024];
  size_t _at = 0, _have = 0;
};

walk_cache_c::walk_cache_c(std::string path, std::string walked, bool marks, int64_t start_ns)
    : _path(std::move(path)), _walked(std::move(walked)), _marks(marks), _start_ns(start_ns) {}

walk_cache_c::~walk_cache_c() {
  _drop_earlier();
  if (_out >= 0) {
    ::close(_out);
    plat::fs().unlinkat(AT_FDCWD, _out_path.c_str(), 0);
  }
}

bool walk_cache_c::supported_fs(int64_t fs_type) {
  switch (fs_type) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

void walk_cache_c::_drop_earlier() {
  _in.reset();
  _pending = false;
}

void walk_cache_c::open(const struct stat& root_st, bool write) {
  ZKTR_ENTRY("walk_cache_c::open");
  std::string header;
  header.append(magic, sizeof magic);
  for (int i = 0; i < 4; ++i) header += char(uint8_t(format_version >> (8 * i)));
  header += char(_marks ? 1 : 0);
  const size_t start_at = header.size();
  put_u64(header, uint64_t(_start_ns));
  put_u64(header, uint64_t(root_st.st_dev));
  put_u64(header, uint64_t(root_st.st_ino));
  for (int i = 0; i < 4; ++i) header += char(uint8_t(_walked.size() >> (8 * i)));
  header += _walked;

  _root_dev = uint64_t(root_st.st_dev);
  const int fd = plat::fs().open(_path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) {
    struct stat fst{};
    std::string earlier(header.size() + 8, '\0');
    char end[end_size];
    const bool whole = plat::fs().fstat(fd, &fst) == 0 && uint64_t(fst.st_size) >= earlier.size() + end_size &&
                       plat::fs().pread(fd, earlier.data(), earlier.size(), 0) == ssize_t(earlier.size()) &&
                       plat::fs().pread(fd, end, end_size, fst.st_size - off_t(end_size)) == ssize_t(end_size) &&
                       end[0] == 'E' && std::memcmp(end + 9, end_mark, 8) == 0;
    cursor_s c{earlier.data() + start_at, earlier.data() + earlier.size()};
    const int64_t earlier_start = int64_t(c.u64());
    // The same walk but for its start: the same version, marks, root and directory.
    const bool same = whole && earlier.compare(0, start_at, header, 0, start_at) == 0 &&
                      earlier.compare(start_at + 8, header.size() - start_at - 8, header, start_at + 8,
                                      header.size() - start_at - 8) == 0;
    cursor_s sum{earlier.data() + header.size(), earlier.data() + earlier.size()};
    // A start after this walk's: the clock went back, and change times with it.
    if (same && sum.u64() == md5_hash64(earlier.data(), header.size()) && earlier_start <= _start_ns) {
      _in = std::make_unique<reader_c>(fd);
      _earlier_usable = true;
      _earlier_start_ns = earlier_start;
      std::string skip(header.size() + 8, '\0');
      if (!_in->read(skip.data(), skip.size())) _drop_earlier();
    } else {
      ::close(fd);
      ZKTR_PRINT(TR_DEBUG, "The walk's cache %s is of another walk or damaged: every entry is read\n", _path.c_str());
    }
  }
  if (!write) return;
  _remove_left_over();
  // A name of its own: two walks of the root for two replicas may run at once.
  _out_path = _path + ".new" + std::to_string(::getpid()) + "_" + std::to_string(utl_n::generate_unique_id64());
  _out = plat::fs().open(_out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (_out < 0) {
    ZKTR_PRINT(TR_DEBUG, "No walk cache %s: %s\n", _out_path.c_str(), strerror(errno));
    return;
  }
  _writing = true;
  _buffer = header;
  put_u64(_buffer, md5_hash64(header.data(), header.size()));
}

// The new files of walks whose engine ended before they did (a kill, a
// crash): nothing else removes them.
void walk_cache_c::_remove_left_over() {
  const size_t slash = _path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : _path.substr(0, slash);
  const std::string prefix = _path.substr(slash == std::string::npos ? 0 : slash + 1) + ".new";
  std::vector<std::string> names;
  if (!plat::fs().list_dir(dir.c_str(), &names)) return;
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && pid != long(::getpid()) && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
      plat::fs().unlinkat(AT_FDCWD, (dir + "/" + name).c_str(), 0);
  }
}

void walk_cache_c::_end_section() {
  if (!_section_open) return;
  _section_open = false;
  if (!_writing) return;
  std::string& payload = _out_payload;
  payload.clear();
  put_var(payload, _section_rel.size());
  payload += _section_rel;
  put_var(payload, _dir_dev);
  put_var(payload, _section_count);
  payload += _section;
  _buffer += 'S';
  put_var(_buffer, payload.size());
  _buffer += payload;
  // A directory unchanged since the earlier walk writes the section it read:
  // its sum is the one checked then.
  const size_t earlier = _matched.size() >= 8 ? _matched.size() - 8 : 0;
  if (earlier == payload.size() && earlier && std::memcmp(_matched.data(), payload.data(), earlier) == 0)
    _buffer.append(_matched, earlier, 8);
  else
    put_u64(_buffer, md5_hash64(payload.data(), payload.size()));
  ++_sections;
  if (_buffer.size() >= flush_at) _flush();
}

void walk_cache_c::_flush() {
  ZKTR_ENTRY("walk_cache_c::_flush");
  if (!_writing || _buffer.empty()) return;
  const char* p = _buffer.data();
  size_t n = _buffer.size();
  while (n) {
    const ssize_t w = plat::fs().write(_out, p, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      ZKTR_PRINT(TR_DEBUG, "The walk's cache %s is not written: %s\n", _out_path.c_str(), strerror(errno));
      _writing = false;
      break;
    }
    p += w, n -= size_t(w);
  }
  _buffer.clear();
}

void walk_cache_c::enter(const std::string& rel, uint64_t dev) {
  _end_section();
  _matched.clear();
  _section.clear();
  _section_count = 0;
  _entries.clear();
  _dir_dev = dev;
  // Beyond a mount point the file system may be another: its entries are read.
  _dir_known = _dir_dev == _root_dev;
  if (!_dir_known) return;
  _section_open = true;
  _section_rel = rel;
  if (_in) _read_section(rel);
}

void walk_cache_c::_read_section(const std::string& rel) {
  ZKTR_ENTRY("walk_cache_c::_read_section");
  for (;;) {
    if (!_pending) {
      uint8_t tag = 0;
      uint64_t length = 0;
      if (!_in->read(&tag, 1) || tag != 'S' || !_in->var(&length) || length > max_payload) {
        // The end, or damage: what follows is read.
        _drop_earlier();
        return;
      }
      _payload.resize(size_t(length) + 8);
      if (!_in->read(_payload.data(), _payload.size())) {
        _drop_earlier();
        return;
      }
      cursor_s c{_payload.data(), _payload.data() + length};
      const uint64_t rel_length = c.var();
      const std::string_view r = c.bytes(rel_length);
      if (c.bad) {
        _drop_earlier();
        return;
      }
      _pending_rel.assign(r);
      _pending = true;
    }
    const int order = walk_order(_pending_rel, rel);
    // A directory gone since: its section is passed over.
    if (order < 0) {
      _pending = false;
      continue;
    }
    // A directory new since: no section; the one read waits for its own.
    if (order > 0) return;
    _pending = false;
    const size_t length = _payload.size() - 8;
    cursor_s s{_payload.data() + length, _payload.data() + _payload.size()};
    if (s.u64() != md5_hash64(_payload.data(), length)) {
      ZKTR_PRINT(TR_DEBUG, "The walk's cache %s is damaged at %s: what follows is read\n", _path.c_str(), rel.c_str());
      _drop_earlier();
      return;
    }
    cursor_s c{_payload.data(), _payload.data() + length};
    c.bytes(c.var());
    const uint64_t dev = c.var();
    const uint64_t count = c.var();
    if (c.bad || dev != _dir_dev || count > max_section) return;
    _entries.reserve(size_t(count));
    for (uint64_t i = 0; i < count && !c.bad; ++i) {
      entry_s e;
      e.ino = c.var();
      e.ctime_s = unzigzag(c.var());
      e.ctime_ns = uint32_t(c.var());
      e.mode = uint32_t(c.var());
      e.size = c.var();
      const uint8_t flags = c.u8();
      e.facts.has_word = flags & flag_word;
      e.facts.marked = flags & flag_marked;
      if (e.facts.has_word) e.facts.word = uint32_t(c.var());
      _entries.push_back(e);
    }
    if (c.bad || c.p != c.end) {
      _entries.clear();
      _drop_earlier();
      return;
    }
    _matched.swap(_payload);
    std::sort(_entries.begin(), _entries.end(), [](const entry_s& a, const entry_s& b) { return a.ino < b.ino; });
    return;
  }
}

bool walk_cache_c::find(const struct stat& st, facts_s* out) const {
  if (!_dir_known || _entries.empty() || uint64_t(st.st_dev) != _dir_dev) return false;
  const uint64_t ino = uint64_t(st.st_ino);
  auto it = std::lower_bound(_entries.begin(), _entries.end(), ino,
                             [](const entry_s& e, uint64_t i) { return e.ino < i; });
  // Changed within the earlier walk's tick, or since the clock went back.
  const int64_t changed = ctime_ns_of(st);
  const int64_t racy = st.st_ctim.tv_nsec ? racy_ns : racy_whole_seconds_ns;
  if (changed >= _earlier_start_ns - racy || changed > _start_ns) return false;
  for (; it != _entries.end() && it->ino == ino; ++it) {
    if (it->ctime_s == int64_t(st.st_ctim.tv_sec) && it->ctime_ns == uint32_t(st.st_ctim.tv_nsec) &&
        it->mode == uint32_t(st.st_mode) && it->size == uint64_t(st.st_size)) {
      *out = it->facts;
      return true;
    }
  }
  return false;
}

void walk_cache_c::keep(const struct stat& st, const facts_s& facts, bool found) {
  ++(found ? _found : _missed);
  if (!_section_open || !_writing || uint64_t(st.st_dev) != _dir_dev || _section_count >= max_section) return;
  put_var(_section, uint64_t(st.st_ino));
  put_var(_section, zigzag(int64_t(st.st_ctim.tv_sec)));
  put_var(_section, uint64_t(st.st_ctim.tv_nsec));
  put_var(_section, uint64_t(st.st_mode));
  put_var(_section, uint64_t(st.st_size));
  _section += char((facts.has_word ? flag_word : 0) | (facts.marked ? flag_marked : 0));
  if (facts.has_word) put_var(_section, facts.word);
  ++_section_count;
}

bool walk_cache_c::finish() {
  ZKTR_ENTRY("walk_cache_c::finish");
  _end_section();
  _drop_earlier();
  if (_out < 0) return false;
  if (_writing) {
    _buffer += 'E';
    put_u64(_buffer, _sections);
    _buffer.append(end_mark, sizeof end_mark);
    _flush();
  }
  const bool written = _writing && ::close(_out) == 0;
  if (!_writing) ::close(_out);
  _out = -1;
  _writing = false;
  if (written && plat::fs().renameat(AT_FDCWD, _out_path.c_str(), AT_FDCWD, _path.c_str(), 0) == 0) return true;
  plat::fs().unlinkat(AT_FDCWD, _out_path.c_str(), 0);
  return false;
}
