#include "utl/mmap.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/basic_file.h"
#include "utl/file.h"
#include "utl/file_mode.h"

namespace {

constexpr uint32_t granularity = 65536;

// Size of the file behind a handle, -1 with the last error set.
int64_t handle_size(zk_handle_t handle) {
  struct stat st{};
  if (::fstat(handle, &st) != 0) {
    plat::set_last_error_from_errno();
    return -1;
  }
  return int64_t(st.st_size);
}

}  // namespace

mmap_c::mmap_c() = default;

mmap_c::~mmap_c() { close_file(); }

uint32_t mmap_c::allocation_granularity() { return granularity; }

bool mmap_c::_create_mapping(zk_handle_t handle, bool writable, const char* name) {
  ZKTR_ENTRY("mmap_c::_create_mapping");
  // A mapping of an empty file cannot be made, as on Windows.
  if (_size <= 0) {
    plat::set_last_error(plat::ERROR_FILE_INVALID);
    basic_file_c::_close_handle(handle);
    return false;
  }
  // A writable mapping larger than the file grows the file.
  const int64_t have = handle_size(handle);
  if (have < 0 || (writable && have < _size && ::ftruncate(handle, off_t(_size)) != 0)) {
    if (have >= 0) plat::set_last_error_from_errno();
    basic_file_c::_close_handle(handle);
    return false;
  }
  _mapping = handle;
  _read_only = !writable;
  _name.truncate(0);
  _name << name;
  return true;
}

bool mmap_c::open_for_write(const char* path, int64_t size) {
  ZKTR_ENTRY("mmap_c::open_for_write");
  // A mapping left open would keep serving views of the earlier file.
  close_file();
  if (!path || size < 0) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (zk_get_file_attributes(path, nullptr) == zk_invalid_file_attributes) {
    if (size == 0) return false;
    if (!file_manipulation_n::create_empty_file(path)) return false;
  }
  basic_file_c::auto_release_file_handle_c file(path, zk_generic_read | zk_generic_write, zk_open_existing,
                                                nullptr);
  if (file.handle() == zk_invalid_handle) return false;
  if (size == 0) {
    size = handle_size(file.handle());
    if (size < 0) return false;
  }
  _size = size;
  const zk_handle_t mapping = basic_file_c::_duplicate_handle(file.handle());
  if (mapping == zk_invalid_handle) return false;
  return _create_mapping(mapping, true, path);
}

bool mmap_c::open_for_write(basic_file_c* file, int64_t size) {
  ZKTR_ENTRY("mmap_c::open_for_write");
  close_file();
  if (!file || size < 0) return false;
  if (size == 0) size = file->size();
  if (size <= 0) return false;
  _size = size;
  const zk_handle_t handle = file->_get_file_handle();
  if (handle == zk_invalid_handle) return false;
  const zk_handle_t mapping = basic_file_c::_duplicate_handle(handle);
  utl_stream_c text;
  if (mapping == zk_invalid_handle) {
    ZKTR_PRINT(TR_ERROR, "Unable to duplicate handle for memory mapping, file %s, error %s\n", file->name(),
               text.add_system_error_text(false, 0));
    return false;
  }
  if (!_create_mapping(mapping, true, file->name())) {
    ZKTR_PRINT(TR_ERROR, "Unable to create file mapping, file %s, error %s\n", file->name(),
               text.add_system_error_text(false, 0));
    return false;
  }
  return true;
}

bool mmap_c::open_for_read(const char* path) {
  ZKTR_ENTRY("mmap_c::open_for_read");
  close_file();
  if (!path) return false;
  basic_file_c::auto_release_file_handle_c file(path, zk_generic_read, zk_open_existing, nullptr);
  if (file.handle() == zk_invalid_handle) return false;
  _size = handle_size(file.handle());
  if (_size < 0) return false;
  const zk_handle_t mapping = basic_file_c::_duplicate_handle(file.handle());
  if (mapping == zk_invalid_handle) return false;
  return _create_mapping(mapping, false, path);
}

bool mmap_c::open_for_read(basic_file_c* file) {
  ZKTR_ENTRY("mmap_c::open_for_read");
  close_file();
  if (!file) return false;
  _size = file->size();
  if (_size < 0) return false;
  const zk_handle_t handle = file->get_file_handle();
  if (handle == zk_invalid_handle) return false;
  const zk_handle_t mapping = basic_file_c::_duplicate_handle(handle);
  if (mapping == zk_invalid_handle) {
    ZKTR_PRINT(TR_ERROR, "Unable to duplicate handle for memory mapping, file %s, error %d\n", file->name(),
               int(plat::last_error()));
    return false;
  }
  return _create_mapping(mapping, false, file->name());
}

void* mmap_c::open_and_map_whole_file_for_read(const char* path) {
  ZKTR_ENTRY("mmap_c::open_and_map_whole_file_for_read");
  if (!open_for_read(path)) return nullptr;
  void* p = _map(0, 0);
  if (!p) close_file();
  return p;
}

void* mmap_c::open_and_map_whole_file_for_write(const char* path) {
  ZKTR_ENTRY("mmap_c::open_and_map_whole_file_for_write");
  if (!open_for_write(path, 0)) return nullptr;
  void* p = _map(0, 0);
  if (!p) close_file();
  return p;
}

void* mmap_c::map_for_read(int64_t offset, uint64_t length) {
  if (!_read_only) {
    plat::set_last_error(plat::ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return _map(offset, length);
}

void* mmap_c::map_for_write(int64_t offset, uint64_t length) {
  if (_read_only) {
    plat::set_last_error(plat::ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return _map(offset, length);
}

void* mmap_c::_map(int64_t offset, uint64_t length) {
  ZKTR_ENTRY("mmap_c::_map");
  // An offset outside the file has no view to point into.
  if (offset < 0 || offset > _size) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int64_t view_start = offset - offset % granularity;
  uint64_t view_length = length == 0 ? uint64_t(_size - view_start) : length + uint64_t(offset - view_start);
  if (view_start == _size) {
    view_length = 0;
  } else if (view_length > uint64_t(_size - view_start)) {
    view_length = uint64_t(_size - view_start);
  }
  const bool inside = _view && _view_offset <= view_start &&
                      uint64_t(_view_offset) + _view_length >= uint64_t(view_start) + view_length;
  if (!inside && !_remap(view_start, view_length)) return nullptr;
  _last = _view + (offset - _view_offset);
  return _last;
}

bool mmap_c::_remap(int64_t view_offset, uint64_t view_length) {
  ZKTR_ENTRY("mmap_c::_remap");
  _unmap();
  if (_mapping == zk_invalid_handle) {
    plat::set_last_error(plat::ERROR_INVALID_HANDLE);
    return false;
  }
  if (view_length == 0) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  const int prot = _read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  void* p = ::mmap(nullptr, size_t(view_length), prot, MAP_SHARED, _mapping, off_t(view_offset));
  if (p == MAP_FAILED) {
    plat::set_last_error_from_errno();
    return false;
  }
  _view = static_cast<char*>(p);
  _view_offset = view_offset;
  _view_length = view_length;
  return true;
}

void mmap_c::_unmap() {
  if (_view) ::munmap(_view, size_t(_view_length));
  _view = nullptr;
  _last = nullptr;
  _view_offset = 0;
  _view_length = 0;
}

void mmap_c::close_file() {
  _unmap();
  if (_mapping != zk_invalid_handle) basic_file_c::_close_handle(_mapping);
  _mapping = zk_invalid_handle;
  _name.truncate(0);
  _size = 0;
  _read_only = true;
}
