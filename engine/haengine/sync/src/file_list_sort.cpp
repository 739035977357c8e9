/*
 * Sorts file records by name without holding them all in memory. append_record() packs each record
 * into a page of variable length and buffers it for a temporary file; sort_all_records() sorts
 * that file in runs and merges the runs pairwise; get_first_record() and get_next_record() then
 * read the pages back. Sorting also writes out the buffered rest, which the readers would
 * otherwise not see, so it has to come between appending and reading. The temporary file lives as
 * long as the object.
 */
#include "sync/file_list_sort.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "sync/snapshot_file.h"
#include "tlog/zktr.h"
#include "utl/file_mode.h"

namespace {

constexpr size_t io_chunk = 1 << 20;

// Page: u32 total length, then the fixed fields, then name and link bytes.
struct page_head_s {
  // Counts the head as well, so adding it to a page's start gives the start of the next page.
  uint32_t total;
  uint32_t mode;
  uint32_t hostmode;
  int32_t uid;
  int32_t gid;
  uint32_t link_count;
  uint64_t size;
  uint64_t valid;
  int64_t mtime;
  uint32_t mtime_ns;
  uint64_t reparse_kind;
  uint64_t file_id;
  uint64_t volume_serial;
  uint16_t name_len;
  uint16_t link_len;
  uint8_t file_link;
  uint8_t link_made;  // the link field already holds the record's link text
  uint8_t pad[2];
};
// Follows from the 8192-byte limit on name and link in append_record(); raising one without the
// other makes the reader refuse valid pages.
constexpr size_t max_page = sizeof(page_head_s) + 2 * 8192;

// Pages follow each other without alignment, so the field is copied out and not read in place. The
// view points into the page and lasts only as long as its buffer.
std::string_view page_name(const char* page) {
  uint16_t name_len;
  std::memcpy(&name_len, page + offsetof(page_head_s, name_len), sizeof name_len);
  return std::string_view(page + sizeof(page_head_s), name_len);
}

// The unread rest of buf moved to its start, then the file's next chunk up to
// end appended (off moves past it); false on a short read.
bool refill(int fd, std::string& buf, size_t& at, uint64_t& off, uint64_t end) {
  buf.erase(0, at);
  at = 0;
  const uint64_t want = std::min<uint64_t>(io_chunk, end - off);
  const size_t have = buf.size();
  buf.resize(have + want);
  if (want && !plat::read_all_at(plat::fs(), fd, buf.data() + have, want, off_t(off))) return false;
  off += want;
  return true;
}

// Reads the pages of [begin, end) of a file one by one through a buffer.
class page_reader_c {
 public:
  page_reader_c(int fd, uint64_t begin, uint64_t end) : _fd(fd), _off(begin), _end(end) {}
  // The next page, or null at the end or on a short read (*failed set).
  const char* next(bool* failed) {
    // The first test must come first, as _len() reads four bytes that have to be in the buffer. A
    // returned page stays valid until a later call refills.
    if (_at + sizeof(uint32_t) > _buf.size() || _at + _len() > _buf.size()) {
      if (!_fill()) {
        *failed = true;
        return nullptr;
      }
    }
    if (_at >= _buf.size()) return nullptr;
    const char* p = _buf.data() + _at;
    _at += _len();
    return p;
  }

 private:
  uint32_t _len() const {
    uint32_t t;
    std::memcpy(&t, _buf.data() + _at, sizeof t);
    return t;
  }
  bool _fill() {
    if (!refill(_fd, _buf, _at, _off, _end)) return false;
    if (_buf.empty()) return true;
    if (_buf.size() < sizeof(uint32_t)) return false;
    const uint32_t t = _len();
    // Rejects a damaged length before anyone steps by it. One refill is enough for a whole page,
    // since io_chunk is far larger than max_page.
    return t >= sizeof(page_head_s) && t <= max_page && t <= _buf.size();
  }
  int _fd;
  uint64_t _off, _end;
  std::string _buf;
  size_t _at = 0;
};

// Writes pages at increasing offsets through a buffer.
class page_writer_c {
 public:
  page_writer_c(int fd, uint64_t at) : _fd(fd), _off(at) {}
  // Copies the page, so the caller's pointer may go stale afterwards. The last pages reach the
  // file only through an explicit flush(), as no destructor writes them.
  bool put(const char* page) {
    uint32_t t;
    std::memcpy(&t, page, sizeof t);
    _buf.append(page, t);
    return _buf.size() < io_chunk || flush();
  }
  bool flush() {
    const bool ok = plat::write_all_at(plat::fs(), _fd, _buf.data(), _buf.size(), off_t(_off));
    _off += _buf.size();
    _buf.clear();
    return ok;
  }

 private:
  int _fd;
  uint64_t _off;
  std::string _buf;
};

bool page_less(const char* a, const char* b) { return snap_n::compare_names_total(page_name(a), page_name(b)) < 0; }

}  // namespace

file_list_sort_c::file_list_sort_c(const std::string& snapshot_path) : _path(snapshot_path + ".tmp") {}

file_list_sort_c::~file_list_sort_c() {
  if (_fd >= 0) ::close(_fd);
  plat::fs().unlinkat(AT_FDCWD, _path.c_str(), 0);
}

// The file is made on first use, and later calls keep the one that is open.
bool file_list_sort_c::_open() {
  if (_fd >= 0) return true;
  _fd = plat::fs().open(_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  _count = 0;
  _file_end = 0;
  return _fd >= 0;
}

bool file_list_sort_c::_flush_out() {
  if (_out.empty()) return true;
  const bool ok = plat::write_all_at(plat::fs(), _fd, _out.data(), _out.size(), off_t(_file_end));
  if (ok) _file_end += _out.size();
  _out.clear();
  return ok;
}

bool file_list_sort_c::append_record(const file_prop_data_s& p) {
  if (!_open()) return false;
  const std::string_view name(p.name.c_str()), link(p.link_target.c_str());
  // The limit also keeps both lengths within their 16-bit fields. An oversized record is refused,
  // not cut.
  if (name.size() > 8192 || link.size() > 8192) return false;
  page_head_s h{};
  h.total = uint32_t(sizeof h + name.size() + link.size());
  h.mode = p.mode.mode();
  h.hostmode = p.mode.hostmode();
  h.uid = p.uid;
  h.gid = p.gid;
  h.link_count = p.link_count;
  h.size = p.size;
  h.valid = p.loaded;
  h.mtime = p.mtime;
  h.mtime_ns = p.mtime_ns;
  h.reparse_kind = p.reparse_kind;
  h.file_id = p.file_id;
  h.volume_serial = p.volume_serial;
  h.name_len = uint16_t(name.size());
  h.link_len = uint16_t(link.size());
  h.file_link = p.file_link;
  h.link_made = p.user_word == 1;
  _out.append(reinterpret_cast<const char*>(&h), sizeof h);
  _out.append(name);
  _out.append(link);
  ++_count;
  return _out.size() < io_chunk || _flush_out();
}

bool file_list_sort_c::sort_all_records() {
  ZKTR_ENTRY("file_list_sort_c::sort_all_records");
  if (!_open() || !_flush_out()) return false;
  // Runs sorted in place.
  std::vector<uint64_t> bounds{0};
  {
    uint64_t off = 0;
    std::string run;
    // Each page with its name, taken out once rather than at every comparison.
    std::vector<std::pair<std::string_view, const char*>> order;
    page_reader_c in(_fd, 0, _file_end);
    bool failed = false;
    for (;;) {
      run.clear();
      uint64_t pages = 0;
      // Pages stay where the reader buffers them only until the next fill,
      // so each run is copied out.
      for (const char* p; pages < run_pages && run.size() < run_bytes && (p = in.next(&failed));) {
        uint32_t t;
        std::memcpy(&t, p, sizeof t);
        run.append(p, t);
        ++pages;
      }
      if (failed) return false;
      if (!pages) break;
      // The entries point into run, which must stay unchanged until the run has been written.
      order.clear();
      for (size_t at = 0; at < run.size();) {
        order.emplace_back(page_name(run.data() + at), run.data() + at);
        uint32_t t;
        std::memcpy(&t, run.data() + at, sizeof t);
        at += t;
      }
      std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return snap_n::compare_names_total(a.first, b.first) < 0;
      });
      // Sorting moves pages but keeps their total size, so the run fits exactly into the bytes it
      // came from. The reader has already buffered those, so nothing unread is overwritten.
      page_writer_c out(_fd, off);
      for (const auto& [name, p] : order)
        if (!out.put(p)) return false;
      if (!out.flush()) return false;
      off += run.size();
      bounds.push_back(off);
    }
  }
  // Two bounds are a single run, which is sorted already; one bound is an empty list.
  if (bounds.size() <= 2) return true;
  const std::string work_path = _path + "_msort";
  int work = plat::fs().open(work_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (work < 0) return false;
  int src = _fd, dst = work;
  bool ok = true;
  // Each pass halves the number of runs, rounding up: five runs become three, then two, then one.
  // The files swap roles after each pass, so src holds the newest result.
  while (ok && bounds.size() > 2) {
    std::vector<uint64_t> merged{0};
    for (size_t i = 0; ok && i + 1 < bounds.size(); i += 2) {
      const uint64_t a0 = bounds[i], a1 = bounds[i + 1];
      // The odd run at the end gets an empty partner and is copied through alone, because the next
      // pass reads from the other file.
      const uint64_t b1 = i + 2 < bounds.size() ? bounds[i + 2] : a1;
      page_reader_c ra(src, a0, a1), rb(src, a1, b1);
      // Two runs merged take as many bytes as before, so the output starts at the same offset as
      // its input.
      page_writer_c out(dst, a0);
      bool failed = false;
      const char* pa = ra.next(&failed);
      const char* pb = rb.next(&failed);
      while (!failed && (pa || pb)) {
        // On equal names the second run's page goes first.
        if (pa && (!pb || page_less(pa, pb))) {
          // The page is copied before the reader advances, as advancing may refill the buffer
          // under it.
          ok = out.put(pa);
          pa = ra.next(&failed);
        } else {
          ok = out.put(pb);
          pb = rb.next(&failed);
        }
        if (!ok) break;
      }
      ok = ok && !failed && out.flush();
      merged.push_back(b1);
    }
    bounds.swap(merged);
    std::swap(src, dst);
  }
  // Happens after an odd number of passes. After an even number the result is back in _fd and the
  // work file is merely removed.
  if (ok && src == work) {
    // The sorted pages ended in the work file: it becomes the temporary file.
    ok = plat::fs().renameat(AT_FDCWD, work_path.c_str(), AT_FDCWD, _path.c_str(), 0) == 0;
    if (ok) {
      ::close(_fd);
      // The renamed file is the one behind work, so that descriptor replaces the old one and must
      // not be closed below.
      _fd = work;
      work = -1;
    }
  }
  if (work >= 0) ::close(work);
  plat::fs().unlinkat(AT_FDCWD, work_path.c_str(), 0);
  return ok;
}

bool file_list_sort_c::_read_page(file_prop_data_s* out) {
  if (_read_pos >= _count || _fd < 0) return false;
  // Refills unless a whole page is surely buffered. The length is looked at only when the first
  // test has shown that it is there.
  if (_in.size() - _in_at < sizeof(uint32_t) + sizeof(page_head_s) ||
      [&] {
        uint32_t t;
        std::memcpy(&t, _in.data() + _in_at, sizeof t);
        return _in.size() - _in_at < t;
      }()) {
    if (!refill(_fd, _in, _in_at, _in_file_off, _file_end)) return false;
  }
  if (_in.size() - _in_at < sizeof(page_head_s)) return false;
  page_head_s h;
  std::memcpy(&h, _in.data() + _in_at, sizeof h);
  // The stored total must agree with both lengths, or the name and link would be taken from the
  // wrong bytes.
  if (h.total != sizeof h + h.name_len + h.link_len || _in.size() - _in_at < h.total) return false;
  const char* p = _in.data() + _in_at + sizeof h;
  // The caller may pass the same record again and again, so old values are cleared first.
  out->reset();
  out->name.truncate(0);
  out->name << std::string(p, h.name_len).c_str();
  out->link_target.truncate(0);
  out->link_target << std::string(p + h.name_len, h.link_len).c_str();
  out->mode.set_zkmode(h.mode);
  out->mode.set_hostmode(h.hostmode);
  out->mode.set_zkmode(h.mode);
  out->uid = h.uid;
  out->gid = h.gid;
  out->link_count = h.link_count;
  out->size = h.size;
  out->loaded = h.valid != 0;
  out->mtime = h.mtime;
  out->mtime_ns = h.mtime_ns;
  out->reparse_kind = uint32_t(h.reparse_kind);
  out->file_id = h.file_id;
  out->volume_serial = h.volume_serial;
  out->file_link = h.file_link != 0;
  out->user_word = h.link_made ? 1 : 0;
  // Moves on only after a complete page, so a failed read does not count as a record.
  _in_at += h.total;
  ++_read_pos;
  return true;
}

// Starts over from the beginning of the file, so the list can be read more than once.
bool file_list_sort_c::get_first_record(file_prop_data_s* out) {
  _read_pos = 0;
  _in.clear();
  _in_at = 0;
  _in_file_off = 0;
  return _read_page(out);
}

// False means the end of the list or a failed read.
bool file_list_sort_c::get_next_record(file_prop_data_s* out) { return _read_page(out); }
