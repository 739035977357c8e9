#include "utl/sparse_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/basic_file.h"
#include "utl/file_mode.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/volume_query.h"

namespace {

// Where the file handles keep a file's Windows attribute word.
constexpr const char* attr_xattr = "user.zk.attributes";
constexpr uint32_t pairs_per_buffer = sparse_file_c::range_buffer_size / 16;
constexpr int64_t nearby_unit = 65536;

// The attribute word behind a handle (0 when none is kept).
bool handle_attributes(zk_handle_t handle, uint32_t* attributes) {
  uint32_t raw = 0;
  const ssize_t n = ::fgetxattr(handle, attr_xattr, &raw, sizeof raw);
  if (n == ssize_t(sizeof raw)) {
    *attributes = raw;
    return true;
  }
  if (n < 0 && errno != ENODATA && errno != ENOTSUP) {
    plat::set_last_error_from_errno();
    return false;
  }
  *attributes = 0;
  return true;
}

// The allocated ranges of [offset, offset + length) of the file behind
// handle, clipped to that window, into pairs (at most max of them). 0, or
// ERROR_MORE_DATA when more ranges follow, or the error of the failed step.
// The handle's file position is left where it was.
uint32_t query_allocated_ranges(zk_handle_t handle, int64_t offset, int64_t length, int64_t* pairs, uint32_t max,
                                uint32_t* count) {
  *count = 0;
  if (offset < 0 || length < 0) return plat::ERROR_INVALID_PARAMETER;
  struct stat st{};
  if (::fstat(handle, &st) != 0) return plat::win_error_from_errno(errno);
  const off_t saved = ::lseek(handle, 0, SEEK_CUR);
  const int64_t end = std::min<int64_t>(offset + length, st.st_size);
  int64_t pos = offset;
  uint32_t result = 0;
  while (pos < end) {
    const off_t data = ::lseek(handle, off_t(pos), SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) result = plat::win_error_from_errno(errno);
      break;
    }
    if (data >= end) break;
    off_t hole = ::lseek(handle, data, SEEK_HOLE);
    if (hole < 0) {
      result = plat::win_error_from_errno(errno);
      break;
    }
    if (hole > end) hole = off_t(end);
    if (*count == max) {
      result = plat::ERROR_MORE_DATA;
      break;
    }
    pairs[2 * *count] = data;
    pairs[2 * *count + 1] = hole - data;
    ++*count;
    pos = hole;
  }
  if (saved >= 0) ::lseek(handle, saved, SEEK_SET);
  return result;
}

}  // namespace

sparse_file_c::sparse_file_c(basic_file_c* file) : _file(file) {}

sparse_file_c::~sparse_file_c() {
  delete[] _zero;
  delete[] _ranges;
}

bool sparse_file_c::_file_open() const { return _file && _file->is_open(); }

bool sparse_file_c::is_volume_support_sparse() {
  ZKTR_ENTRY("sparse_file_c::is_volume_support_sparse");
  if (!_file_open()) return false;
  if (_volume_sparse != 2) return _volume_sparse == 0;
  char drive[path_n::max_path];
  if (!path_n::drive_name_from_path(_file->name(), drive)) return false;
  _volume_sparse = file_manipulation_n::is_volume_support_sparse(drive) ? 0 : 1;
  return _volume_sparse == 0;
}

bool sparse_file_c::is_sparse() {
  ZKTR_ENTRY("sparse_file_c::is_sparse");
  if (!_file_open()) return false;
  if (_file_sparse != 2) return _file_sparse == 0;
  const zk_handle_t handle = _file->get_file_handle();
  uint32_t attributes = 0;
  if (handle == zk_invalid_handle || !handle_attributes(handle, &attributes)) return false;
  file_mode_c mode;
  mode.set_hostmode(attributes ? attributes : zk_attr_normal);
  _file_sparse = mode.is_sparse() ? 0 : 1;
  return _file_sparse == 0;
}

int64_t sparse_file_c::compressed_size() {
  ZKTR_ENTRY("sparse_file_c::compressed_size");
  if (!_file_open()) return -1;
  const zk_handle_t handle = _file->get_file_handle();
  struct stat st{};
  uint32_t attributes = 0;
  if (handle == zk_invalid_handle || ::fstat(handle, &st) != 0 || !handle_attributes(handle, &attributes)) return -1;
  // Only sparse and compressed files take less room than their size.
  if (attributes & (zk_attr_sparse_file | zk_attr_compressed))
    return std::min<int64_t>(int64_t(st.st_blocks) * 512, st.st_size);
  return st.st_size;
}

bool sparse_file_c::set_sparse(zk_handle_t handle) {
  ZKTR_ENTRY("sparse_file_c::set_sparse");
  if (handle == zk_invalid_handle) {
    plat::set_last_error(plat::ERROR_INVALID_HANDLE);
    return false;
  }
  uint32_t attributes = 0;
  if (!handle_attributes(handle, &attributes)) return false;
  attributes = (attributes & ~zk_attr_normal) | zk_attr_sparse_file;
  if (::fsetxattr(handle, attr_xattr, &attributes, sizeof attributes, 0) != 0) {
    plat::set_last_error(errno == ENOTSUP ? plat::ERROR_NOT_SUPPORTED : plat::win_error_from_errno(errno));
    return false;
  }
  uint32_t now = 0;
  return handle_attributes(handle, &now) && (now & zk_attr_sparse_file);
}

bool sparse_file_c::set_sparse(basic_file_c* file) {
  return file && set_sparse(file->get_file_handle());
}

bool sparse_file_c::set_sparse() {
  ZKTR_ENTRY("sparse_file_c::set_sparse");
  if (!_file_open()) return false;
  const zk_handle_t handle = _file->get_file_handle();
  if (handle == zk_invalid_handle) return false;
  _file_sparse = 2;
  if (set_sparse(handle)) return true;
  const uint32_t err = plat::last_error();
  utl_stream_c text;
  ZKTR_PRINT(TR_ERROR, "Unable to set sparse for %s[%s].\n", _file->name(), text.add_system_error_text(false, int(err)));
  plat::set_last_error(err);
  return false;
}

bool sparse_file_c::set_zero_data(int64_t offset, int64_t beyond_final_zero) {
  ZKTR_ENTRY("sparse_file_c::set_zero_data");
  if (!_file_open()) return false;
  if (offset < 0 || beyond_final_zero < offset) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  _file->flush();
  if (is_volume_support_sparse()) {
    const zk_handle_t handle = _file->get_file_handle();
    if (handle == zk_invalid_handle) return false;
    if (beyond_final_zero == offset) return true;
    if (::fallocate(handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset),
                    off_t(beyond_final_zero - offset)) == 0) {
      _file->flush();
      return true;
    }
    // A file system that cannot free blocks gets zeros written below.
    if (errno != EOPNOTSUPP) {
      const uint32_t err = plat::win_error_from_errno(errno);
      utl_stream_c text;
      ZKTR_PRINT(TR_ERROR, "failed to set zero data, name: %s, offset: %llu, beyond_final_zero: %llu[%s].\n",
                 _file->name(), static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(beyond_final_zero), text.add_system_error_text(false, int(err)));
      plat::set_last_error(err);
      return false;
    }
  }
  const int64_t size = _file->size();
  if (size < 0) return false;
  if (offset >= size) return true;
  if (!_zero) {
    const uint32_t sector = file_manipulation_n::bytes_per_sector(_file->name(), nullptr);
    _zero_size = sector ? uint64_t(sector) * 8 : 4096;
    _zero = new char[_zero_size]();
  }
  if (!_file->seek(offset)) return false;
  const int64_t end = std::min(size, beyond_final_zero);
  for (int64_t pos = offset; pos < end;) {
    const size_t piece = size_t(std::min<int64_t>(int64_t(_zero_size), end - pos));
    if (_file->write(_zero, piece) != int64_t(piece)) return false;
    pos += int64_t(piece);
  }
  return true;
}

void sparse_file_c::_reset_walk() {
  delete[] _ranges;
  _ranges = nullptr;
  _range_start = _range_length = _walk_position = 0;
  _next_index = _range_count = 0;
  _query_failed = false;
}

bool sparse_file_c::start_walk(bool allocated_only, int64_t offset, int64_t length) {
  ZKTR_ENTRY("sparse_file_c::start_walk");
  if (!_file_open()) return false;
  _reset_walk();
  if (offset < 0 || length < 0) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  _allocated_only = allocated_only;
  _range_start = _walk_position = offset;
  _range_length = length;
  _ranges = new int64_t[range_buffer_size / sizeof(int64_t)];
  return true;
}

bool sparse_file_c::start_walk_to_size(bool allocated_only, int64_t offset, int64_t limit) {
  ZKTR_ENTRY("sparse_file_c::start_walk_to_size");
  if (!_file_open()) return false;
  _file->flush();
  const int64_t size = _file->size();
  if (size < 0) return false;
  const int64_t end = limit == -1 ? size : std::min(size, limit);
  // The walk ends at the end of the file (or limit), wherever it starts.
  return start_walk(allocated_only, offset, std::max<int64_t>(end - offset, 0));
}

bool sparse_file_c::_get_next_ranges(int64_t offset, int64_t length) {
  ZKTR_ENTRY("sparse_file_c::_get_next_ranges");
  _next_index = _range_count = 0;
  const zk_handle_t handle = _file_open() && _ranges ? _file->get_file_handle() : zk_invalid_handle;
  if (handle == zk_invalid_handle) {
    plat::set_last_error(plat::ERROR_INVALID_HANDLE);
    _query_failed = true;
    return false;
  }
  plat::set_last_error(0);
  uint32_t count = 0;
  const uint32_t err = query_allocated_ranges(handle, offset, length, _ranges, pairs_per_buffer, &count);
  if (err && err != plat::ERROR_MORE_DATA) {
    utl_stream_c text;
    ZKTR_PRINT(TR_ERROR, "failed to get next ranges for %s, off: %llu, len: %llu (%s)", _file->name(),
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
               text.add_system_error_text(false, int(err)));
    plat::set_last_error(err);
    _query_failed = true;
    return false;
  }
  _range_count = count;
  return count > 0;
}

bool sparse_file_c::get_next_block(range_s* range) {
  ZKTR_ENTRY("sparse_file_c::get_next_block");
  if (!range || !_ranges) return false;
  for (;;) {
    if (_next_index < _range_count) {
      const int64_t offset = _ranges[2 * _next_index];
      const int64_t length = _ranges[2 * _next_index + 1];
      if (!_allocated_only && _walk_position < offset) {
        *range = {_walk_position, offset - _walk_position, true};
        _walk_position = offset;
        return true;
      }
      *range = {offset, length, false};
      _walk_position = offset + length;
      ++_next_index;
      return true;
    }
    if (_next_index > _range_count) return false;
    const int64_t end = _range_start + _range_length;
    const int64_t from = _walk_position;
    if (from < end && _get_next_ranges(from, end - from)) continue;
    _next_index = _range_count + 1;
    // Ranges that could not be read are not holes: the walk just ends.
    if (_query_failed || _allocated_only || from >= end) return false;
    *range = {from, end - from, true};
    _walk_position = end;
    return true;
  }
}

bool sparse_file_c::query_nearby_sparseness(range_list_c& list, int64_t offset, int64_t length) {
  ZKTR_ENTRY("sparse_file_c::query_nearby_sparseness");
  list.remove_all();
  if (!_file_open()) return false;
  const bool sparse = is_sparse();
  if (sparse) _file->flush();
  const int64_t size = _file->size();
  if (size < 0 || offset < 0) return false;
  if (length == -1) length = size - offset;
  if (length < 0) return false;
  const int64_t end = offset + length;
  if (sparse) {
    const int64_t start = offset - offset % nearby_unit;
    const int64_t stop = std::min(size, (end + nearby_unit - 1) / nearby_unit * nearby_unit);
    if (start < size) {
      if (!start_walk(false, start, stop - start)) return false;
      range_s r;
      while (get_next_block(&r)) {
        if (r.offset >= end || r.offset + r.length <= offset) continue;
        if (r.hole) {
          list.append(new range_s(r));
          continue;
        }
        const int64_t from = std::max(r.offset, offset);
        const int64_t to = std::min(r.offset + r.length, end);
        if (to > from) list.append(new range_s{from, to - from, false});
      }
      if (_query_failed) {
        list.remove_all();
        return false;
      }
    }
  } else if (offset < size) {
    list.append(new range_s{offset, std::min(length, size - offset), false});
  }
  return true;
}
