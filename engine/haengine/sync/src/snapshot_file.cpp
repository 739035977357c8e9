/*
 * Reads and writes snapshot files through one in-memory window and turns file records into bytes
 * and back. _append copies into the window at position and widens its dirty range, _load_window
 * writes that range out before it moves the window, and _extract reads only what _have confirms,
 * waiting on the feed while the file is still being written. A failed step sets bad, after which
 * appends and extracts do nothing, so callers can test it once after a run of fields. A record is
 * its name followed by what _write puts out, and _read takes those fields in the same order.
 */
#include "sync/snapshot_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "authentication/object_security.h"
#include "platform/byte_order.h"
#include "platform/fs.h"
#include "sync/snapshot_feed.h"
#include "tlog/zktr.h"
#include "utl/multi_lang.h"
#include "utl/utl_n.h"

namespace {

constexpr size_t window_size = 1 << 20;

// The window's buffer grows as the window fills (to window_size at most), so
// opening a small snapshot never costs a whole window.
void make_room(std::vector<unsigned char>& buf, size_t n) {
  // n must not exceed window_size, which caps the result. Doubling keeps small appends from
  // resizing each time: 5000 bytes give a buffer of 5000, and 5001 then give 10000.
  if (buf.size() >= n) return;
  buf.resize(std::min(window_size, std::max({n, 2 * buf.size(), size_t(4096)})));
}

bool all_ascii(std::string_view s) {
  // One pass over plain bytes: an unoptimised build makes a call of each
  // step through a view's iterators.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* const end = p + s.size();
  unsigned char seen = 0;
  while (p != end) seen |= *p++;
  return seen < 0x80;
}

}  // namespace

namespace snap_n {

int compare_names(std::string_view a, std::string_view b) {
  // ASCII is the common case; its fold (A-Z only) and unit order are those
  // of the UTF-16 comparison below.
  if (all_ascii(a) && all_ascii(b)) {
    const size_t n = std::min(a.size(), b.size());
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(a.data());
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(b.data());
    for (size_t i = 0; i < n; ++i) {
      unsigned char x = pa[i], y = pb[i];
      // Folding goes to lower case, and that decides where the characters between Z and a fall: _
      // (0x5F) sorts before B, which counts as b (0x62).
      if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
      if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
  basis_multi_lang_c ca, cb;
  const std::string sa(a), sb(b);
  const char16_t* wa = ca.utf8_to_wide(sa.c_str());
  const char16_t* wb = cb.utf8_to_wide(sb.c_str());
  static const char16_t empty[1] = {0};
  return utl_n::uni_stricmp(wa ? wa : empty, wb ? wb : empty);
}

int compare_names_total(std::string_view a, std::string_view b) {
  const int r = compare_names(a, b);
  if (r) return r;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

namespace {

bool is_safe_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  // A stream suffix never names a parent: "..:s:$DATA" is still "..".
  const std::string_view base = c.substr(0, c.find(':'));
  return !((base == "." || base == "..") && c.size() != base.size());
}

}  // namespace

bool is_safe_record_path(std::string_view path) {
  if (path.empty()) return true;  // the root
  if (path.size() > max_name - 1) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = find_separator(path, start);
    if (end == std::string_view::npos) end = path.size();
    // A leading, doubled or trailing separator makes an empty component and fails here: "a/" gives
    // a and then an empty one.
    if (!is_safe_component(path.substr(start, end - start))) return false;
    start = end + 1;
    if (end == path.size()) break;
  }
  return true;
}

// Gives the verdict is_safe_record_path would give on dir/name. With dir_checked the caller
// vouches that dir has passed that test, so only the joined length and the name are looked at and
// no string is built. scratch is needed only for an unchecked, non-empty dir.
bool is_safe_file_record(std::string_view dir, std::string_view name, bool dir_checked, std::string* scratch) {
  if (name.empty() || find_separator(name) != std::string_view::npos) return false;
  // The drive colon is the path's first component's: the directory's.
  if (dir.empty()) return is_safe_record_path(name);
  if (!dir_checked) return is_safe_record_path(scratch->assign(dir).append(1, '/').append(name));
  if (dir.size() + 1 + name.size() > max_name - 1) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  return is_safe_component(name);
}

}  // namespace snap_n

// ---------------------------------------------------------------- snap_file_c

snap_file_c::snap_file_c() : _ring(5) { bad = true; }

snap_file_c::~snap_file_c() { close(); }

// Drops a feed from earlier use, so set_feed has to follow open. Writers open for reading as well,
// because _append reads in what lies under a new window.
bool snap_file_c::open(const std::string& path, open_mode_t mode) {
  close();
  _feed.reset();
  _feed_stop = nullptr;
  int flags = O_CLOEXEC;
  if (mode == open_read) flags |= O_RDONLY;
  if (mode == open_new) flags |= O_RDWR | O_CREAT | O_TRUNC;
  if (mode == open_update) flags |= O_RDWR;
  _fd = plat::fs().open(path.c_str(), flags, 0644);
  if (_fd < 0) return false;
  struct stat st{};
  _file_size = plat::fs().fstat(_fd, &st) == 0 ? uint64_t(st.st_size) : 0;
  _buf.clear();
  _win_start = 0;
  _win_len = 0;
  _dirty_lo = _dirty_hi = 0;
  _write_failed = false;
  position = 0;
  bad = false;
  return true;
}

bool snap_file_c::close(bool sync) {
  if (_fd < 0) return !_write_failed;
  bool ok = _flush_window();
  if (sync && ok && plat::fs().sync(_fd, false) != 0) ok = false;
  ::close(_fd);
  _fd = -1;
  bad = true;
  std::vector<unsigned char>().swap(_buf);
  return ok && !_write_failed;
}

bool snap_file_c::flush() { return _flush_window(); }

void snap_file_c::set_feed(std::shared_ptr<snapshot_feed_c> feed, std::function<bool()> stop) {
  _feed = std::move(feed);
  _feed_stop = std::move(stop);
  // What lies on disk past the published records may be a record half written.
  if (_feed) _file_size = _feed->published(nullptr);
}

// position stays, and the next read loads from disk again. The flush comes first, as dirty bytes
// exist only in the window.
void snap_file_c::forget_window() {
  _flush_window();
  _win_start = 0;
  _win_len = 0;
}

// Says whether the file reaches end, the offset after the last byte wanted. With a feed it blocks
// until that much is published. The length is tested before the state, so bytes published before
// the writer failed can still be read; only a need beyond them returns false.
bool snap_file_c::_have(uint64_t end) {
  while (end > _file_size) {
    if (!_feed) return false;
    snapshot_feed_c::state_t state;
    const uint64_t n = _feed->wait_beyond(_file_size, &state, _feed_stop);
    if (n > _file_size) _file_size = n;
    if (end <= _file_size) break;
    if (state != snapshot_feed_c::writing || (_feed_stop && _feed_stop())) return false;
  }
  return true;
}

// Writes the dirty range and leaves position alone. Short writes go on where they stopped. A
// failure is kept in _write_failed until the next open, so a later close still reports it, and the
// range is dropped, not tried again.
bool snap_file_c::_flush_window() {
  if (_dirty_hi <= _dirty_lo) return !_write_failed;
  size_t off = _dirty_lo;
  while (off < _dirty_hi) {
    const ssize_t n = plat::fs().pwrite(_fd, _buf.data() + off, _dirty_hi - off, off_t(_win_start + off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      _write_failed = true;
      bad = true;
      break;
    }
    off += size_t(n);
  }
  _dirty_lo = _dirty_hi = 0;
  return !_write_failed;
}

// The flush has to come before _win_start changes, since the dirty offsets count from it. At or
// past the end of the file the window is left empty without an error: an append starts from there,
// while _extract treats it as a failure.
bool snap_file_c::_load_window(uint64_t at) {
  if (!_flush_window()) return false;
  _win_start = at;
  _win_len = 0;
  const size_t want = size_t(std::min<uint64_t>(window_size, _file_size > at ? _file_size - at : 0));
  make_room(_buf, want);
  while (_win_len < want) {
    const ssize_t n = plat::fs().pread(_fd, _buf.data() + _win_len, want - _win_len, off_t(at + _win_len));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    _win_len += size_t(n);
  }
  return true;
}

void snap_file_c::_append(const void* data, size_t n) {
  if (bad || _fd < 0) return;
  const auto* src = static_cast<const unsigned char*>(data);
  while (n) {
    // The window may grow at its end but can't hold a gap, so a position before it, beyond its end
    // or at its full size needs a new one.
    if (position < _win_start || position > _win_start + _win_len || position - _win_start >= window_size) {
      // Start a new window here; what follows in the file is read in first
      // so an in-place rewrite keeps it.
      if (!_load_window(position)) {
        bad = true;
        return;
      }
    }
    const size_t at = size_t(position - _win_start);
    const size_t k = std::min(n, window_size - at);
    make_room(_buf, at + k);
    std::memcpy(_buf.data() + at, src, k);
    // An empty range has to be replaced, not widened, or it would reach back to 0. Separate writes
    // become one range: 10 to 14 and 100 to 110 give 10 to 110, and the bytes between are valid
    // because the window has no gaps.
    if (_dirty_hi <= _dirty_lo) {
      _dirty_lo = at;
      _dirty_hi = at + k;
    } else {
      _dirty_lo = std::min(_dirty_lo, at);
      _dirty_hi = std::max(_dirty_hi, at + k);
    }
    _win_len = std::max(_win_len, at + k);
    position += k;
    _file_size = std::max<uint64_t>(_file_size, position);
    src += k;
    n -= k;
  }
}

bool snap_file_c::_extract(void* out, size_t n) {
  if (bad || _fd < 0) return false;
  if (!_have(position + n)) {
    bad = true;
    return false;
  }
  auto* dst = static_cast<unsigned char*>(out);
  while (n) {
    if (position < _win_start || position >= _win_start + _win_len) {
      if (!_load_window(position) || _win_len == 0) {
        bad = true;
        return false;
      }
    }
    const size_t at = size_t(position - _win_start);
    const size_t k = std::min(n, _win_len - at);
    std::memcpy(dst, _buf.data() + at, k);
    position += k;
    dst += k;
    n -= k;
  }
  return true;
}

void snap_file_c::append_sized(const void* data, size_t n) {
  if (n > UINT32_MAX) {
    bad = true;
    return;
  }
  append_uint(uint32_t(n));
  _append(data, n);
}

const void* snap_file_c::extract_sized(size_t* n) {
  if (n) *n = 0;
  if (bad) return nullptr;
  const uint32_t length = extract_uint();
  if (bad) return nullptr;
  if (n) *n = length;
  // Tested before the slot is resized, so a damaged length can't claim memory for bytes the file
  // doesn't have. A block of length 0 fails too.
  if (length == 0 || !_have(position + length)) {
    bad = true;
    return nullptr;
  }
  // The result lives in one of five slots used in turn: it stays valid through four further calls
  // and is overwritten by the fifth.
  std::string& slot = _ring[_ring_next];
  _ring_next = (_ring_next + 1) % _ring.size();
  slot.resize(length);
  if (!_extract(slot.data(), length)) return nullptr;
  return slot.data();
}

// Reads a length that counts the closing NUL, then the text: "ab" is stored with length 3 and
// comes back as 2 characters. limit counts the NUL too. *none is set when no byte follows, and bad
// then stays clear, which tells an end between records from a broken text.
bool snap_file_c::read_text(size_t limit, std::string* out, bool* none) {
  if (none) *none = false;
  out->clear();
  if (bad) return false;
  if (position >= _file_size && !_have(position + 1)) {
    if (none) *none = true;
    return false;
  }
  const uint32_t length = extract_uint();
  if (bad || length == 0 || length > limit || !_have(position + length)) {
    bad = true;
    return false;
  }
  out->resize(length);
  if (!_extract(out->data(), length)) return false;
  // Just one NUL is allowed, at the end; one inside would cut the text short for code that goes by
  // c_str().
  if ((*out)[length - 1] != '\0' || std::memchr(out->data(), 0, length - 1) != nullptr) {
    bad = true;
    return false;
  }
  out->resize(length - 1);
  return true;
}

void snap_file_c::write_text(std::string_view text) {
  append_uint(uint32_t(text.size() + 1));
  _append(text.data(), text.size());
  const char nul = 0;
  _append(&nul, 1);
}

void snap_file_c::rewind() {
  position = 0;
  bad = _fd < 0 || _write_failed;
}

void snap_file_c::seek(size_t pos) { position = pos; }

// ---------------------------------------------------------------- records

std::string make_link_text(const char* target, const char* root_path, uint32_t reparse_kind, bool file_link) {
  std::string t = target ? target : "";
  char where = '!';
  if (root_path && *root_path) {
    std::string root = root_path;
    size_t rl = root.size();
    // rl is the root without its trailing separator. For target /data/a and root /data, rl is 5
    // and /a is kept; for root /data/ the cut is 6 and a is kept. The target must have a separator
    // at rl, so /database isn't taken as lying inside /data.
    if (rl && (root[rl - 1] == '/' || root[rl - 1] == '\\')) --rl;
    const std::string bare = root.substr(0, rl);
    if (t.size() > rl && utl_n::utf8_prefix_strnicmp(bare.c_str(), t.c_str()) == 0 &&
        (t[rl] == '/' || t[rl] == '\\')) {
      where = '*';
      // Cut the root as it was given, trailing separator included.
      t = t.substr(root.size() <= t.size() ? root.size() : rl);
    }
  }
  std::string out;
  out.reserve(t.size() + 3);
  out += where;
  out += reparse_kind == file_prop_data_s::reparse_symlink ? '(' : ')';
  out += file_link ? '&' : '#';
  out += t;
  return out;
}

bool link_text_inside_root(std::string_view text, std::string_view rel) {
  if (text.size() < 3) return false;
  if (text[0] == '*') return true;
  const std::string_view t = text.substr(3);
  if (t.empty() || t[0] == '/' || t[0] == '\\' || (t.size() > 1 && t[1] == ':')) return false;
  // The depth of the link's directory below the root, then the target's steps from it.
  long depth = 0;
  // For rel a/b/link the depth is 2, so ../../c goes 1, 0, 1 and passes, while ../../../c reaches
  // -1 and fails.
  for (size_t at = snap_n::find_separator(rel); at != std::string_view::npos; at = snap_n::find_separator(rel, at + 1))
    ++depth;
  for (size_t start = 0; start <= t.size();) {
    size_t end = snap_n::find_separator(t, start);
    if (end == std::string_view::npos) end = t.size();
    const std::string_view c = t.substr(start, end - start);
    if (c == "..") {
      if (--depth < 0) return false;
    } else if (!c.empty() && c != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

repl_file_c::repl_file_c() = default;

repl_file_c::repl_file_c(const file_prop_data_s& props, const char* root_path) {
  name << props.name.c_str();
  set_from_properties(props, root_path);
}

repl_file_c::~repl_file_c() = default;
named_repl_dir_c::~named_repl_dir_c() = default;

void repl_file_c::set_from_properties(const file_prop_data_s& props, const char* root_path) {
  reset();
  content_digest = acl_digest = 0;
  sd.reset();
  flags = 0;
  copy(props);
  name.truncate(0);
  name << props.name.c_str();
  file_link = props.file_link;
  const bool link = props.mode.is_link() || props.reparse_kind == reparse_symlink ||
                    props.reparse_kind == reparse_junction;
  if (link) {
    const std::string text = make_link_text(props.link_target.c_str(), root_path, props.reparse_kind, props.file_link);
    link_target.truncate(0);
    link_target << text.c_str();
  }
}

void repl_file_c::set_name(const char* n, const char* dir_path) {
  // Straight into the record's buffer (the comparison names every record),
  // unless a part is the record's own name.
  const char* own = name.c_str();
  const auto inside = [&](const char* p) {
    return p && !std::less<const char*>()(p, own) && !std::less<const char*>()(own + name.length(), p);
  };
  // The parts are copied first, since truncating name would destroy them. The copies lie outside
  // the buffer, so the second call doesn't come back here.
  if (inside(n) || inside(dir_path)) {
    const std::string a = n ? n : "", b = dir_path ? dir_path : "";
    set_name(n ? a.c_str() : nullptr, b.c_str());
    return;
  }
  name.truncate(0);
  if (!n) return;
  if (dir_path && *dir_path) {
    name << dir_path;
    if (n[0] != ':') name << "/";
  }
  name << n;
}

void repl_file_c::set_descriptor(std::unique_ptr<file_security_c> d) { sd = std::move(d); }

int repl_file_c::compare_names(const repl_file_c& a, const repl_file_c& b) {
  const std::string_view na(a.name.c_str()), nb(b.name.c_str());
  // Only a's origin is looked at, so records sorted together must share one; otherwise the answer
  // could change with the order of the arguments.
  if (a.origin == 'U') {
    const int c = na.compare(nb);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return snap_n::compare_names_total(na, nb);
}

uint64_t repl_file_c::write_record(base_serial_data_c& out, bool keep_sparse, int content_mode, int acl_mode,
                                   bool with_fraction) {
  std::string_view n(name.c_str());
  // A file is stored by its last component and a directory by its whole path: docs/a.txt is
  // written as a.txt with length 6. The path has to come from the directory the reader is in.
  if (!mode.is_dir()) {
    const size_t slash = n.find_last_of("/\\");
    if (slash != std::string_view::npos) n = n.substr(slash + 1);
  }
  if (n.empty()) n = ".";
  out.append_uint(uint32_t(n.size() + 1));
  out.append(n.data(), n.size());
  out.append_char(0);
  return _write(out, keep_sparse, content_mode, acl_mode, with_fraction);
}

// The flag byte goes out first and tells the reader which optional fields follow, so a field and
// its bit have to change together, here and in the readers. The record's own flags and origin are
// overwritten too; of the old flags only rf_not_listed survives.
uint64_t repl_file_c::_write(base_serial_data_c& out, bool keep_sparse, int content_mode, int acl_mode,
                             bool with_fraction) {
  uint8_t f = 0;
  if (content_mode == 1 || content_mode == 2) f |= snap_n::rf_content_digest;
  if (content_mode == 3 && content_digest) f |= snap_n::rf_content_digest;
  if (acl_mode == 1 || acl_mode == 2) f |= snap_n::rf_acl_digest;
  if (acl_mode == 3) {
    if (acl_digest) f |= snap_n::rf_acl_digest;
    if (sd) f |= snap_n::rf_descriptor;
  }
  if (size < (uint64_t(1) << 32)) f |= snap_n::rf_size32;
  if (with_fraction && mtime_ns < 1000000000u) f |= snap_n::rf_mtime_ns;
  f |= flags & snap_n::rf_not_listed;
  flags = f;
  origin = '-';
  uint32_t m = mode.mode();
  if (!keep_sparse) m &= ~uint32_t(file_mode_c::s_sparse);
  out.append_uchar(f);
  out.append_char(origin);
  out.append_int64(mtime);
  out.append_uint(uint32_t(uid));
  out.append_uint(uint32_t(gid));
  out.append_uint(m);
  if (f & snap_n::rf_size32) {
    out.append_uint(uint32_t(size));
  } else {
    out.append_uint64(size);
  }
  if (f & snap_n::rf_mtime_ns) out.append_uint(mtime_ns);
  if (f & snap_n::rf_content_digest) out.append_uint64(content_digest);
  if (f & snap_n::rf_acl_digest) out.append_uint64(acl_digest);
  if (f & snap_n::rf_descriptor) sd->descriptor().serialize(out, false);
  if (m & file_mode_c::s_link) {
    const std::string_view t(link_target.c_str());
    out.append_uint(uint32_t(t.size() + 1));
    out.append(t.data(), t.size());
    out.append_char(0);
  }
  return out.get_position();
}

int64_t repl_file_c::_read_uptil_acl(base_serial_data_c& in) {
  const size_t start = in.get_position();
  flags = in.extract_uchar();
  origin = in.extract_char();
  mtime = in.extract_int64();
  uid = int32_t(in.extract_uint());
  gid = int32_t(in.extract_uint());
  mode.set_zkmode(in.extract_uint());
  size = (flags & snap_n::rf_size32) ? in.extract_uint() : in.extract_uint64();
  mtime_ns = (flags & snap_n::rf_mtime_ns) ? in.extract_uint() : 0;
  // A fraction out of range is none.
  if (mtime_ns >= 1000000000u) {
    mtime_ns = 0;
    flags &= ~snap_n::rf_mtime_ns;
  }
  content_digest = acl_digest = 0;
  sd.reset();
  if (in.is_bad()) return -1;
  return int64_t(in.get_position() - start);
}

bool repl_file_c::_read_fixed_in_window(snap_file_c& in) {
  // The layout of _read_uptil_acl: flags, origin, mtime, uid, gid, mode, size, fraction.
  const unsigned char* p = in.peek(1);
  if (!p) return false;
  const uint8_t f = p[0];
  const size_t size_bytes = (f & snap_n::rf_size32) ? 4 : 8;
  // 22 is flags 1, origin 1, mtime 8, and uid, gid and mode 4 each. A 32-bit size and a fraction
  // make it 30, a 64-bit size and a fraction 34.
  const size_t n = 22 + size_bytes + ((f & snap_n::rf_mtime_ns) ? 4 : 0);
  p = in.peek(n);
  if (!p) return false;
  flags = f;
  origin = static_cast<char>(p[1]);
  mtime = static_cast<int64_t>(be_n::get64(p + 2));
  uid = int32_t(be_n::get32(p + 10));
  gid = int32_t(be_n::get32(p + 14));
  mode.set_zkmode(be_n::get32(p + 18));
  size = size_bytes == 4 ? be_n::get32(p + 22) : be_n::get64(p + 22);
  mtime_ns = (f & snap_n::rf_mtime_ns) ? be_n::get32(p + 22 + size_bytes) : 0;
  in.skip(n);
  if (mtime_ns >= 1000000000u) {
    mtime_ns = 0;
    flags &= ~snap_n::rf_mtime_ns;
  }
  content_digest = acl_digest = 0;
  sd.reset();
  return true;
}

int64_t repl_file_c::_read_rest(snap_file_c& in) {
  const size_t start = in.get_position();
  if (flags & snap_n::rf_descriptor) {
    auto d = std::make_unique<file_security_c>();
    if (d->descriptor().unserialize(in, false) && !in.is_bad()) {
      sd = std::move(d);
    } else {
      // A descriptor that does not read is dropped and the record goes on;
      // a failed buffer still fails the record below.
      flags &= ~snap_n::rf_descriptor;
      if (in.is_bad()) return -1;
    }
  }
  link_target.truncate(0);
  if (mode.mode() & file_mode_c::s_link) {
    std::string t;
    if (!in.read_text(snap_n::max_link_text, &t)) return -1;
    link_target << t.c_str();
  }
  return int64_t(in.get_position() - start);
}

int64_t repl_file_c::_read(snap_file_c& in) {
  snap_file_c* file = &in;
  const size_t start = in.get_position();
  // Most records lie whole in the window: their fixed fields without a call each.
  if (!_read_fixed_in_window(in) && _read_uptil_acl(in) < 0) return -1;
  // The digests come in the order _write puts them. The name isn't read here: it precedes the flag
  // byte, and the caller has to take it first.
  if (flags & snap_n::rf_content_digest) content_digest = in.extract_uint64();
  if (flags & snap_n::rf_acl_digest) acl_digest = in.extract_uint64();
  if (in.is_bad() || _read_rest(*file) < 0) return -1;
  return int64_t(in.get_position() - start);
}

// The header has a fixed 14 bytes (1, 1, 4 and 8), so a rewrite with the final counts leaves the
// records after it in place. position then stands at 14, not at the end.
void write_snapshot_header(snap_file_c& out, uint8_t content_flag, uint8_t acl_flag, uint64_t files, uint64_t bytes,
                           bool rewrite) {
  if (rewrite) {
    out.rewind();
  }
  out.append_uchar(content_flag);
  out.append_uchar(acl_flag);
  out.append_uint(uint32_t(files));
  out.append_uint64(bytes);
}

void write_end_marker(base_serial_data_c& out) {
  // The shape write_text gives a one-byte text: length 2, the byte, the NUL. read_text can
  // therefore take the marker where a record's name would stand.
  const unsigned char marker[6] = {0, 0, 0, 2, 0xFF, 0};
  out.append(marker, sizeof marker);
}
