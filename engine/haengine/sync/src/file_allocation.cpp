/*
 * Holds two separate tools: a walker over the allocated ranges of an open file, and a file kept in
 * memory as fixed-size pages. The walker fetches extents in batches through _request() and hands
 * them out one by one in next_dirty_entry(), falling back to seeking for data where the file
 * system has no extent map. The memory file keeps its pages in _pages by index, where a null slot
 * is a page already given back, and a few spare pages in _free.
 */
#include "sync/file_allocation.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/last_error.h"
#include "tlog/zktr.h"

namespace {

// As many extents as fit behind the header; a buffer of 4096 bytes would give (4096 - 32) / 56 =
// 72.
constexpr uint32_t max_extents = (file_allocation_c::buffer_size - sizeof(fiemap)) / sizeof(fiemap_extent);

}  // namespace

file_allocation_c::file_allocation_c(FILE_c* file) : _file(file), _buffer(buffer_size, 0) {}

file_allocation_c::~file_allocation_c() = default;

// Fetches the next batch starting at _logical. True with nothing returned is the normal end,
// marked by _complete; false is an error.
bool file_allocation_c::_request() {
  ZKTR_ENTRY("file_allocation_c::_request");
  const int fd = _file->get_file_handle();
  _returned = _next = 0;
  if (!_seek_mode) {
    std::fill(_buffer.begin(), _buffer.end(), 0);
    auto* map = reinterpret_cast<fiemap*>(_buffer.data());
    map->fm_start = _logical;
    map->fm_length = FIEMAP_MAX_OFFSET - _logical;
    // Has the file's dirty data written out first, so that delayed allocations get their place on
    // the volume.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = max_extents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
      _returned = map->fm_mapped_extents;
      if (_returned == 0) _complete = true;
      // Leaves _logical just past the last extent, which is where the next request begins.
      for (uint32_t i = 0; i < _returned; ++i) {
        const fiemap_extent& e = map->fm_extents[i];
        _logical = e.fe_logical + e.fe_length;
        if (e.fe_flags & FIEMAP_EXTENT_LAST) _complete = true;
      }
      // A batch that is not full means that no extents are left.
      if (_returned < max_extents) _complete = true;
      return true;
    }
    // These two errors say that the file system offers no extent map. Others are real failures and
    // must not be hidden by the fallback.
    if (errno != EOPNOTSUPP && errno != ENOTTY) {
      plat::set_last_error_from_errno();
      ZKTR_PRINT(TR_ERROR, "failed to retrieval pointers of %s, %d\n", _file->name(), int(plat::last_error()));
      return false;
    }
    // Stays set for later requests; this one carries on below from the same _logical.
    _seek_mode = true;
  }
  // Without extents: the data ranges of the file, one a request.
  const off_t data = plat::fs().lseek(fd, off_t(_logical), SEEK_DATA);
  if (data < 0) {
    // ENXIO means no data at or after the offset, which is the end and not an error.
    if (errno == ENXIO) {
      _complete = true;
      return true;
    }
    plat::set_last_error_from_errno();
    ZKTR_PRINT(TR_ERROR, "failed to retrieval pointers of %s, %d\n", _file->name(), int(plat::last_error()));
    return false;
  }
  // With data in 0-4096 and 8192-12288, the first request gives (0, 4096), the second (8192,
  // 4096), and the third ends with ENXIO.
  off_t hole = plat::fs().lseek(fd, data, SEEK_HOLE);
  if (hole < 0) hole = data;
  auto* map = reinterpret_cast<fiemap*>(_buffer.data());
  // Here the field carries an offset in the file, while in extent mode it is a place on the
  // volume.
  map->fm_extents[0].fe_physical = uint64_t(data);
  map->fm_extents[0].fe_length = uint64_t(hole - data);
  map->fm_extents[0].fe_flags = 0;
  _returned = hole > data ? 1 : 0;
  _logical = uint64_t(hole);
  if (hole == data) _complete = true;
  return true;
}

// False stands for both the end and a failure. A batch whose extents are all skipped leads to
// another request, not to an early end.
bool file_allocation_c::next_dirty_entry(int64_t* offset, int64_t* length) {
  ZKTR_ENTRY("file_allocation_c::next_dirty_entry");
  if (!_file || !_file->is_open()) {
    ZKTR_PRINT(TR_ERROR, "failed to get file bitmap, %s was not opened\n", _file ? _file->name() : "");
    return false;
  }
  for (;;) {
    auto* map = reinterpret_cast<fiemap*>(_buffer.data());
    while (_next < _returned) {
      const fiemap_extent& e = map->fm_extents[_next++];
      // Extents without a place of their own on the volume hold no clusters.
      if (e.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_NOT_ALIGNED)) continue;
      if (e.fe_length == 0) continue;
      *offset = int64_t(e.fe_physical);
      *length = int64_t(e.fe_length);
      return true;
    }
    if (_complete) return false;
    if (!_request()) return false;
  }
}

// --- the memory file ------------------------------------------------------------

memory_file_c::memory_file_c() { _pages.reserve(100); }

memory_file_c::~memory_file_c() { close(); }

// The path is ignored. Opening again drops the earlier content, and a mode other than "read-once",
// in any letter case, sets no option.
bool memory_file_c::open(const char* /*path*/, const char* mode, void*, uint32_t) {
  if (_open) close();
  _open = true;
  _options = mode && strcasecmp(mode, "read-once") == 0 ? uint32_t(option_read_once) : 0u;
  return true;
}

char* memory_file_c::_take_page() {
  char* page = nullptr;
  if (!_free.empty()) {
    page = _free.back();
    _free.pop_back();
  } else {
    page = new char[page_size];
  }
  // Old bytes of a reused page would otherwise travel in aggregate files.
  std::memset(page, 0, page_size);
  return page;
}

// The slot stays in place as null, so later pages keep their index. At most two spare pages are
// held; further ones are freed.
void memory_file_c::_give_back(size_t index) {
  char* page = _pages[index];
  _pages[index] = nullptr;
  if (!page) return;
  if (_free.size() <= 1) {
    _free.push_back(page);
  } else {
    delete[] page;
  }
}

// Unlike a seek on disk, moving past the end grows the file at once. The page count rounds up:
// position page_size needs one page, page_size + 1 needs two.
bool memory_file_c::seek(int64_t position) {
  if (!_open || position < 0) return false;
  const uint64_t p = uint64_t(position);
  const uint64_t need = (p + page_size - 1) / page_size;
  while (_pages.size() < need) _pages.push_back(_take_page());
  _position = p;
  _size = std::max(_size, p);
  return true;
}

int64_t memory_file_c::write(const void* buffer, size_t length) {
  if (!_open) return 0;
  const uint64_t start = _position;
  // Seeking to the end of the write first makes the pages and raises _size; the position is then
  // set back for copying.
  if (!seek(int64_t(start + length))) return 0;
  _position = start;
  const char* from = static_cast<const char*>(buffer);
  uint64_t left = length;
  while (left > 0) {
    const size_t index = size_t(_position / page_size);
    const uint64_t in_page = _position % page_size;
    const uint64_t n = std::min(left, page_size - in_page);
    // A page given back after reading once has a null slot and needs a new page before it can be
    // written.
    if (!_pages[index]) _pages[index] = _take_page();
    std::memcpy(_pages[index] + in_page, from, n);
    from += n;
    left -= n;
    _position += n;
  }
  return int64_t(length);
}

int64_t memory_file_c::read(void* buffer, size_t length) {
  if (!_open || _position >= _size) return 0;
  uint64_t left = std::min<uint64_t>(length, _size - _position);
  const uint64_t total = left;
  char* to = static_cast<char*>(buffer);
  while (left > 0) {
    const size_t index = size_t(_position / page_size);
    const uint64_t in_page = _position % page_size;
    const uint64_t n = std::min(left, page_size - in_page);
    if (_pages[index]) {
      std::memcpy(to, _pages[index] + in_page, n);
    } else {
      // A page that was given back reads as zeros.
      std::memset(to, 0, n);
    }
    to += n;
    left -= n;
    _position += n;
    // A page goes once a read reaches its last byte, so one read only in part stays.
    if ((_options & option_read_once) && in_page + n == page_size) _give_back(index);
  }
  return int64_t(total);
}

// Also moves the position to length, and grows the file when length lies past the end.
bool memory_file_c::truncate(uint64_t length) {
  if (!seek(int64_t(length))) return false;
  _size = length;
  const size_t keep = size_t((length + page_size - 1) / page_size);
  for (size_t i = keep; i < _pages.size(); ++i) delete[] _pages[i];
  _pages.resize(keep);
  // The work is done: a false here would read as a failed truncation.
  return true;
}

bool memory_file_c::close() {
  // The pages are raw pointers owned by these two lists, so both must be freed before they are
  // cleared.
  for (char* p : _pages) delete[] p;
  for (char* p : _free) delete[] p;
  _pages.clear();
  _free.clear();
  _size = 0;
  _position = 0;
  _open = false;
  return true;
}

// Lends the memory at the position for direct access, with *length cut to the rest of that page.
// Neither position nor size changes, so a caller that fills it must seek past the bytes to make
// them count. The pointer ends with the page, as on close().
char* memory_file_c::current_page(uint64_t* length) {
  if (!_open || !length || *length == 0) return nullptr;
  // A position on a page boundary may lie one page past those that seek() made.
  const size_t index = size_t(_position / page_size);
  while (_pages.size() <= index) _pages.push_back(_take_page());
  if (!_pages[index]) _pages[index] = _take_page();
  const uint64_t in_page = _position % page_size;
  *length = std::min(*length, page_size - in_page);
  return _pages[index] + in_page;
}

size_t memory_file_c::held_pages() const {
  size_t n = 0;
  for (char* p : _pages) n += p != nullptr;
  return n;
}
