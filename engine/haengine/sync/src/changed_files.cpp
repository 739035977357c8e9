/*
 * Keeps the names changed under each root in memory and mirrors them in a file, so that a
 * resynchronisation can compare those names alone. Notes go to memory and a pending buffer;
 * make_durable() appends the buffer to the file, and forgetting removes names up to a mark on the
 * note counter. Whatever makes the list incomplete turns it into an overflow, which stands for
 * every file. _write_lock orders the work on the file and is taken before _lock, which guards the
 * names and counters. The rest answers a walk's questions about a sorted set of names and carries
 * such a set as text.
 */
#include "sync/changed_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/beneath_mount.h"
#include "platform/fs.h"
#include "tlog/zktr.h"

namespace {

// "F <root> <length>\n<name>\n" per name, "O\n" for an overflow, after the header.
constexpr std::string_view header = "haengine changed files 1\n";

// The length goes before the name, so a name may itself hold spaces or newlines: root 3 and "a/b"
// give "F 3 3\na/b\n".
void append_record(std::string& out, uint32_t root, std::string_view rel) {
  out += "F " + std::to_string(root) + " " + std::to_string(rel.size()) + "\n";
  out.append(rel.data(), rel.size());
  out += '\n';
}

// A decimal number up to the first of stop; false when it is not one or passes limit.
bool read_number(std::string_view text, size_t* at, char stop, uint64_t limit, uint64_t* out) {
  uint64_t n = 0;
  size_t i = *at;
  const size_t first = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + uint64_t(text[i] - '0');
    // Checked after each digit, so n is within limit before it is multiplied again: with
    // UINT32_MAX as limit the product cannot wrap. The digit count also ends a long run of leading
    // zeros.
    if (n > limit || i - first > 19) return false;
  }
  if (i == first || i >= text.size() || text[i] != stop) return false;
  *at = i + 1;
  *out = n;
  return true;
}

}  // namespace

changed_files_c::changed_files_c(std::string host_path) : changed_files_c(std::move(host_path), limits_s{}) {}

changed_files_c::changed_files_c(std::string host_path, limits_s limits)
    : _path(std::move(host_path)), _limits(limits) {}

changed_files_c::~changed_files_c() {
  if (_fd >= 0) ::close(_fd);
}

bool changed_files_c::plain_relative(std::string_view rel, size_t max_bytes) {
  if (rel.empty() || rel.size() > max_bytes || rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  // The bound includes rel.size() so that a trailing slash is seen: "a/" gives "a", then an empty
  // part at 2, and is refused. For "a" the next position is 2, past the end, and the loop stops.
  for (size_t at = 0; at <= rel.size();) {
    const size_t end = std::min(rel.find('/', at), rel.size());
    const std::string_view part = rel.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// Replaces the names in memory with those of the file, then leaves the file open for appending. A
// file that is missing, cut short or malformed becomes an overflow, not a shorter list.
void changed_files_c::load() {
  ZKTR_ENTRY("changed_files_c::load");
  std::lock_guard<std::mutex> w(_write_lock);
  std::string text;
  // Cleared only by a complete read, so a failed open, status or read and an oversized file all
  // end as an overflow.
  bool damaged = true;
  // At most what the limits let the record hold: a larger file is damaged.
  const uint64_t most = header.size() + 2 + std::min<uint64_t>(uint64_t(_limits.files) * (_limits.path_bytes + 32),
                                                                 _limits.name_bytes + uint64_t(_limits.files) * 32);
  plat::fs_c& f = plat::fs();
  const int fd = f.open(plat::beneath_mount(_path).c_str(), O_RDONLY, 0);
  struct stat st{};
  if (fd >= 0 && plat::fs().fstat(fd, &st) == 0 && uint64_t(st.st_size) <= most) {
    text.resize(size_t(st.st_size));
    damaged = !plat::read_all_at(f, fd, text.data(), text.size(), 0);
  }
  if (fd >= 0) ::close(fd);
  std::map<key_t, entry_s> entries;
  uint64_t notes = 0, bytes = 0;
  bool overflow = damaged || text.compare(0, header.size(), header) != 0;
  for (size_t at = header.size(); !overflow && at < text.size();) {
    // The names before this mark are dropped and what follows is not read: the list is already
    // known to be incomplete.
    if (text.compare(at, 2, "O\n") == 0) {
      overflow = true;
      break;
    }
    uint64_t root = 0, length = 0;
    at += 2;
    // The order of the tests matters: each number moves at past its stop character, so the
    // subtraction cannot wrap, and the length test keeps the last index inside the text. An append
    // cut short fails here: "F 3 3\na/" leaves 2 bytes where 4 are needed.
    if (text.compare(at - 2, 2, "F ") != 0 || !read_number(text, &at, ' ', UINT32_MAX, &root) ||
        !read_number(text, &at, '\n', _limits.path_bytes, &length) || text.size() - at < length + 1 ||
        text[at + length] != '\n') {
      overflow = true;
      break;
    }
    std::string rel = text.substr(at, length);
    at += length + 1;
    if (!plain_relative(rel, _limits.path_bytes)) {
      overflow = true;
      break;
    }
    bytes += rel.size();
    // A name that stands in the file twice, forgotten and noted again between rewrites, keeps one
    // entry with the later index.
    entries[{uint32_t(root), std::move(rel)}] = {++notes};
    if (entries.size() > _limits.files || bytes > _limits.name_bytes) overflow = true;
  }
  if (overflow) {
    ZKTR_PRINT(TR_LOG, "Changed-files record %s %s: the next resynchronisation compares every file\n", _path.c_str(),
               damaged ? "is missing or unreadable" : "overflowed or is damaged");
    entries.clear();
  }
  std::string content;
  uint64_t records = 0;
  {
    std::lock_guard<std::mutex> hold(_lock);
    _entries = std::move(entries);
    _name_bytes = overflow ? 0 : bytes;
    // One past the last loaded name, and so at least 1, since 0 means "none" in _held_at and
    // _overflow_at. With three names loaded the hold is at 4: a synchronisation with mark 3 does
    // not lift it.
    _notes = notes + 1;
    _held_at = _notes;
    _overflow_at = overflow ? _notes : 0;
    _pending.clear();
    _pending_records = 0;
    content = _content_locked();
    records = _entries.size();
  }
  // A record that already reads as it would be written is kept: its data
  // synced in place instead of a copy, a rename and the directory's sync on
  // the way to the restart's synchronisation.
  if (!overflow && text == content && _keep(records)) return;
  if (!_rewrite(content, records)) _drop_file();
}

// Called under _write_lock. _fd changes only once the sync has succeeded; on false the caller
// writes the file anew.
bool changed_files_c::_keep(uint64_t records) {
  plat::fs_c& f = plat::fs();
  const int fd = f.open(plat::beneath_mount(_path).c_str(), O_WRONLY | O_APPEND, 0);
  if (fd < 0) return false;
  if (f.sync(fd, true) != 0) {
    ::close(fd);
    return false;
  }
  if (_fd >= 0) ::close(_fd);
  _fd = fd;
  std::lock_guard<std::mutex> hold(_lock);
  _file_records = records;
  return true;
}

// Touches memory only: the name is on the disk once a later make_durable() returns true.
void changed_files_c::note(uint32_t root, std::string_view rel) {
  ZKTR_ENTRY("changed_files_c::note");
  std::lock_guard<std::mutex> hold(_lock);
  const uint64_t index = ++_notes;
  if (_overflow_at) {
    _overflow_at = index;  // this name is not kept either
    return;
  }
  if (!plain_relative(rel, _limits.path_bytes)) {
    ZKTR_PRINT(TR_LOG, "Changed-files record: a name of %zu bytes is not a plain relative path: overflowed\n",
               rel.size());
    _overflow_locked(index);
    return;
  }
  auto [it, added] = _entries.try_emplace({root, std::string(rel)}, entry_s{index});
  // A name noted again takes the new index, or forgetting an older change would lose the newer
  // one: noted at 5 and at 9, it survives forget_through(7).
  it->second.index = index;
  // Its record is already in the file or in _pending, and the file holds no indexes, so there is
  // nothing to append.
  if (!added) return;
  _name_bytes += rel.size();
  if (_entries.size() > _limits.files || _name_bytes > _limits.name_bytes) {
    ZKTR_PRINT(TR_LOG, "Changed-files record: more than %zu names or %zu bytes of them: overflowed\n", _limits.files,
               _limits.name_bytes);
    _overflow_locked(index);
    return;
  }
  append_record(_pending, root, rel);
  ++_pending_records;
}

// The caller holds _lock. Names already pending may stay ahead of the mark, as load() discards
// them when it meets it.
void changed_files_c::_overflow_locked(uint64_t index) {
  _overflow_at = index;
  _entries.clear();
  _name_bytes = 0;
  _pending += "O\n";
  ++_pending_records;
}

// On true, everything noted before the call is on the disk. On false the file is given up, but
// memory keeps the names, and the next call writes them all again.
bool changed_files_c::make_durable() {
  ZKTR_ENTRY("changed_files_c::make_durable");
  std::lock_guard<std::mutex> w(_write_lock);
  std::string out;
  uint64_t records = 0;
  const bool afresh = _fd < 0;
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (afresh) {
      // The file went with an earlier failure, and its removal may have failed
      // too: what is on the disk is older than what was noted since (an
      // overflow noted then adds nothing to append). Written whole again.
      out = _content_locked();
      records = _entries.size();
      _pending.clear();
      _pending_records = 0;
    } else {
      // Taken by swapping, so note() is not held up while the file is written; what it adds
      // meanwhile waits for the next call.
      out.swap(_pending);
      std::swap(records, _pending_records);
    }
  }
  if (afresh) {
    if (_rewrite(out, records)) return true;
    ZKTR_PRINT(TR_ERROR, "Changed-files record %s not written again (errno %d): removed\n", _path.c_str(), errno);
    _drop_file();
    return false;
  }
  if (out.empty()) return true;
  plat::fs_c& f = plat::fs();
  // A failed write may leave half a record at the end, so the file is dropped, not appended to
  // again.
  if (!plat::write_all(f, _fd, out.data(), out.size()) || f.sync(_fd, true) != 0) {
    ZKTR_PRINT(TR_ERROR, "Changed-files record %s not written (errno %d): removed\n", _path.c_str(), errno);
    _drop_file();
    return false;
  }
  std::lock_guard<std::mutex> hold(_lock);
  _file_records += records;
  return true;
}

uint64_t changed_files_c::noted() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _notes;
}

void changed_files_c::note_unreadable() {
  ZKTR_ENTRY("changed_files_c::note_unreadable");
  std::lock_guard<std::mutex> hold(_lock);
  const uint64_t index = ++_notes;
  // Marks this overflow as one that an acknowledgement cannot clear, only a synchronisation.
  _sticky = true;
  if (_overflow_at) {
    _overflow_at = index;
    return;
  }
  ZKTR_PRINT(TR_LOG, "Changed-files record: a journal whose names it cannot read: overflowed\n");
  _overflow_locked(index);
}

void changed_files_c::forget_through(uint64_t mark) { _forget(mark, true); }

void changed_files_c::_forget(uint64_t mark, bool by_synchronisation) {
  // The file first: no append may take notes this rewrite holds.
  std::lock_guard<std::mutex> w(_write_lock);
  std::string content;
  uint64_t records = 0;
  {
    std::lock_guard<std::mutex> hold(_lock);
    // An overflow later than mark stays: names were lost after the point the caller vouches for.
    const bool cleared = _overflow_at && _overflow_at <= mark && (by_synchronisation || !_sticky);
    if (cleared) {
      _overflow_at = 0;
      _sticky = false;
    }
    const size_t before = _entries.size();
    for (auto it = _entries.begin(); it != _entries.end();) {
      if (it->second.index > mark) {
        ++it;
        continue;
      }
      _name_bytes -= it->first.second.size();
      it = _entries.erase(it);
    }
    // After an acknowledgement forgotten names stay in the file until it holds
    // many more than it must; a synchronisation's end (rare) rewrites it.
    const bool forgot = _entries.size() != before;
    // A cleared overflow must be rewritten, as its "O" record would bring it back at the next
    // load. Otherwise the file may lag: with 100 names held it is kept up to 1224 records.
    // Forgotten names left in it only cause extra comparing after a restart.
    if (_fd >= 0 && !cleared && !(by_synchronisation && forgot) && _file_records <= 2 * _entries.size() + 1024)
      return;
    content = _content_locked();
    records = _entries.size();
    // The new content already holds the pending names; appending them as well would repeat them.
    _pending.clear();
    _pending_records = 0;
  }
  if (!_rewrite(content, records)) _drop_file();
}

void changed_files_c::hold() {
  std::lock_guard<std::mutex> hold(_lock);
  // At least 1, because 0 means not held.
  _held_at = std::max<uint64_t>(_notes, 1);
}

void changed_files_c::acknowledged(uint64_t mark) {
  {
    // While a hold stands, acknowledgements forget nothing. _lock is released before _forget(),
    // which takes _write_lock first and then _lock again.
    std::lock_guard<std::mutex> hold(_lock);
    if (_held_at) return;
  }
  _forget(mark, false);
}

void changed_files_c::synchronised(uint64_t mark) {
  {
    std::lock_guard<std::mutex> hold(_lock);
    // A synchronisation whose mark is older than the hold leaves it in place, though names up to
    // that mark are still forgotten below.
    if (_held_at && _held_at <= mark) _held_at = 0;
  }
  forget_through(mark);
}

bool changed_files_c::overflowed() const {
  std::lock_guard<std::mutex> hold(_lock);
  // Without an open file, before load() or after a failed write, the list counts as incomplete
  // too.
  return _overflow_at != 0 || _fd < 0;
}

size_t changed_files_c::size() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _entries.size();
}

// Empty both when nothing changed and when the list is incomplete; overflowed() tells the two
// apart.
std::map<uint32_t, std::vector<std::string>> changed_files_c::files() const {
  std::map<uint32_t, std::vector<std::string>> out;
  std::lock_guard<std::mutex> hold(_lock);
  if (_overflow_at || _fd < 0) return out;
  for (const auto& [key, e] : _entries) out[key.first].push_back(key.second);
  return out;
}

std::string changed_files_c::_content_locked() const {
  std::string out(header);
  if (_overflow_at) return out + "O\n";
  for (const auto& [key, e] : _entries) append_record(out, key.first, key.second);
  return out;
}

// Called under _write_lock. The content is synced under a temporary name before the rename, so a
// crash leaves either the earlier file or the whole new one. On false the callers drop the file.
bool changed_files_c::_rewrite(const std::string& content, uint64_t records) {
  plat::fs_c& f = plat::fs();
  const std::string path = plat::beneath_mount(_path);
  const std::string tmp = path + ".tmp";
  const int fd = f.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  if (!plat::write_all(f, fd, content.data(), content.size()) || f.sync(fd, true) != 0) {
    ::close(fd);
    plat::fs().unlinkat(AT_FDCWD, tmp.c_str(), 0);
    return false;
  }
  ::close(fd);
  if (f.rename_durable(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str()) != 0) {
    plat::fs().unlinkat(AT_FDCWD, tmp.c_str(), 0);
    return false;
  }
  // Opened again by its path because the earlier descriptor still leads to the file that was
  // replaced; appends there would be lost.
  const int next = f.open(path.c_str(), O_WRONLY | O_APPEND, 0);
  if (next < 0) return false;
  if (_fd >= 0) ::close(_fd);
  _fd = next;
  std::lock_guard<std::mutex> hold(_lock);
  _file_records = records;
  return true;
}

// A missing file is the mark of failure: load() reads it as an overflow, whereas a stale one would
// pass for a complete list. The directory is synced even when the file was already gone, as an
// earlier removal may not have reached the disk.
void changed_files_c::_drop_file() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  const std::string path = plat::beneath_mount(_path);
  if (plat::fs().unlinkat(AT_FDCWD, path.c_str(), 0) == 0 || errno == ENOENT) {
    plat::sync_parent_dir(plat::fs(), path);
  }
}

changed_subset_c::changed_subset_c(std::vector<std::string> names) : _names(std::move(names)) {
  // Both queries search by halves and rely on names with a common prefix standing together.
  std::sort(_names.begin(), _names.end());
  _names.erase(std::unique(_names.begin(), _names.end()), _names.end());
}

// With only "a/b" named, "a", "a/b" and "a/b/c" are wanted and "a/c" is not.
bool changed_subset_c::wants(std::string_view rel) const {
  if (rel.empty()) return true;  // the root
  auto listed = [&](std::string_view name) { return std::binary_search(_names.begin(), _names.end(), name); };
  // Named, or beneath a named directory.
  for (size_t at = rel.find('/'); at != std::string_view::npos; at = rel.find('/', at + 1))
    if (listed(rel.substr(0, at))) return true;
  if (listed(rel)) return true;
  // On the way to a named entry: some name starts with rel + "/".
  std::string prefix(rel);
  // The slash keeps "ab/x" from making "a" wanted.
  prefix += '/';
  const auto it = std::lower_bound(_names.begin(), _names.end(), prefix);
  return it != _names.end() && it->compare(0, prefix.size(), prefix) == 0;
}

// Gives the direct entries of rel that lead to named ones: "x/y/1", "x/y/2" and "x/z" give "y" and
// "z" for "x". False means that rel is named or lies beneath a named directory, so all of its
// entries are wanted and out stays empty.
bool changed_subset_c::entries_of(std::string_view rel, std::vector<std::string>* out) const {
  out->clear();
  auto listed = [&](std::string_view name) { return std::binary_search(_names.begin(), _names.end(), name); };
  if (!rel.empty()) {
    for (size_t at = rel.find('/'); at != std::string_view::npos; at = rel.find('/', at + 1))
      if (listed(rel.substr(0, at))) return false;
    if (listed(rel)) return false;
  }
  std::string prefix(rel);
  if (!prefix.empty()) prefix += '/';
  for (auto it = std::lower_bound(_names.begin(), _names.end(), prefix);
       it != _names.end() && it->compare(0, prefix.size(), prefix) == 0; ++it) {
    // The view is made before substr, which on the string itself would return a temporary that
    // rest would outlive.
    const std::string_view rest = std::string_view(*it).substr(prefix.size());
    const std::string_view entry = rest.substr(0, rest.find('/'));
    if (!entry.empty() && (out->empty() || out->back() != entry)) out->emplace_back(entry);
  }
  // "a.b" sorts between "a" and "a/c": an entry may come back after another.
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return true;
}

namespace changed_wire_n {

namespace {
constexpr std::string_view version = "v1;";

bool read_field(std::string_view text, size_t* at, uint64_t limit, uint64_t* out) {
  uint64_t n = 0;
  size_t i = *at;
  // At most 12 digits are taken, so n cannot wrap before the limit is tested; a 13th digit stands
  // where ':' must and is refused.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i - *at < 12; ++i) n = n * 10 + uint64_t(text[i] - '0');
  if (i == *at || i >= text.size() || text[i] != ':' || n > limit) return false;
  *at = i + 1;
  *out = n;
  return true;
}
}  // namespace

// Root 0 with "a/b" gives "v1;0:3:a/b". An empty result means a limit was passed; an empty list
// still gives "v1;".
std::string encode(const std::map<uint32_t, std::vector<std::string>>& files) {
  std::string out(version);
  size_t count = 0;
  for (const auto& [root, names] : files)
    for (const std::string& name : names) {
      if (root > max_root || ++count > max_names) return {};
      out += std::to_string(root) + ":" + std::to_string(name.size()) + ":" + name;
      if (out.size() > max_bytes) return {};
    }
  return out;
}

// Sets out only when the whole text is good, and why only on a refusal. "v1;" alone is a valid
// empty list.
bool decode(std::string_view text, std::map<uint32_t, std::vector<std::string>>* out, std::string* why) {
  auto refuse = [&](const char* text_why) {
    *why = text_why;
    return false;
  };
  if (text.size() > max_bytes || text.substr(0, version.size()) != version)
    return refuse("not a list of this version, or too long");
  std::map<uint32_t, std::vector<std::string>> names;
  size_t count = 0;
  for (size_t at = version.size(); at < text.size();) {
    uint64_t root = 0, length = 0;
    if (!read_field(text, &at, max_root, &root) || !read_field(text, &at, 4096, &length) || text.size() - at < length)
      return refuse("a damaged entry");
    const std::string_view name = text.substr(at, length);
    at += length;
    // encode() does not check the form of names, so it is checked here.
    if (!changed_files_c::plain_relative(name, 4096)) return refuse("a name that is no plain relative path");
    if (++count > max_names) return refuse("too many names");
    names[uint32_t(root)].emplace_back(name);
  }
  *out = std::move(names);
  return true;
}

}  // namespace changed_wire_n
