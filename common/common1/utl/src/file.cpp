#include "utl/file.h"

#include <sys/statvfs.h>

#include <cstring>

#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/path.h"

namespace {

// Engine setting, read where the configuration reader will answer it.
// TODO(config): look the key up in haengine.cfg once the reader is in.
bool cfg_bool(const char* /*key*/, bool default_value) { return default_value; }

}  // namespace

FILE_c::FILE_c() {
  _pre_read.set_file(this);
  _post_write.set_file(this);
}

FILE_c::~FILE_c() {
  if (_file) FILE_c::close();
  delete[] _boot_sector;
}

void FILE_c::_set_flags(uint32_t flags) {
  _open_flags = flags;
  _pre_read.set_flags(flags);
  _post_write.set_flags(flags);
}

bool FILE_c::_is_volume() const { return path_n::is_volume_pseudo_path(_name.c_str()); }

bool FILE_c::open(const char* path, const char* mode, void* transaction, uint32_t flags) {
  ZKTR_ENTRY("FILE_c::open");
  _position = 0;
  _set_flags(flags);
  if (path && path_n::is_volume_pseudo_path(path)) {
    // Raw volumes are not served on this host.
    _name.truncate(0);
    _name << path;
    _last_error = plat::ERROR_NOT_SUPPORTED;
    ZKTR_PRINT(TR_ERROR, "raw volume %s is not supported on this host\n", path);
    return false;
  }
  if (flags & open_async) {
    flags &= ~uint32_t(open_pre_read);
    _post_write.set_asynchronous(cfg_bool("EnableAIOWrite", true));
  }
  _set_flags(flags);
  if (!basic_file_c::open(path, mode, transaction, flags)) return false;
  _volume_size = 0;
  _fs_name[0] = 0;
  // The host reports no sector size for a file: blocks of 512.
  uint32_t sector = 0;
  struct statvfs st{};
  const zk_handle_t handle = basic_file_c::get_file_handle();
  _cluster_size = (handle != zk_invalid_handle && ::fstatvfs(handle, &st) == 0) ? uint32_t(st.f_bsize) : 0;
  _pre_read.set_block_size(sector ? sector : 512);
  _post_write.set_block_size(sector ? sector : 512);
  return true;
}

bool FILE_c::mknod(const char*, uint32_t, uint32_t) { return true; }

bool FILE_c::_seek_if_positioned(int64_t position) {
  if (basic_file_c::tell() == -1) {
    _position = -1;
    return true;
  }
  return basic_file_c::seek(position);
}

int64_t FILE_c::read(void* buffer, size_t length) {
  if (!_file) {
    _last_error = err_not_open;
    return -1;
  }
  if (_open_flags & open_async) {
    if (!_post_write.flush_and_wait()) {
      _last_error = err_pending_writes;
      return -1;
    }
  }
  int64_t n;
  char* dst = static_cast<char*>(buffer);
  const uint32_t len = length > UINT32_MAX ? UINT32_MAX : uint32_t(length);
  if (_open_flags & open_pre_read) {
    n = _pre_read.read_ahead(dst, _position, len);
  } else if (_open_flags & open_async) {
    n = _pre_read.read_ahead_async(dst, _position, len);
  } else {
    if (!_seek_if_positioned(_position)) return -1;
    n = basic_file_c::read(buffer, length);
  }
  if (n != -1 && _position != -1) _position += n;
  return n;
}

int64_t FILE_c::write(const void* buffer, size_t length) {
  if (!_file) {
    _last_error = err_not_open;
    return -1;
  }
  int64_t n;
  if (_open_flags & open_async) {
    const uint32_t len = length > UINT32_MAX ? UINT32_MAX : uint32_t(length);
    n = _post_write.write(static_cast<const char*>(buffer), _position, len);
  } else {
    if (basic_file_c::tell() == -1) {
      _position = -1;
    } else if (!basic_file_c::seek(_position)) {
      return -1;
    }
    n = basic_file_c::write(buffer, length);
  }
  if (n != -1 && _position != -1) _position += n;
  return n;
}

int64_t FILE_c::tell() { return _file ? _position : -1; }

bool FILE_c::seek(int64_t position) {
  if (!_file) return false;
  _position = position;
  return true;
}

bool FILE_c::flush() {
  if ((_open_flags & open_async) && _file && !_post_write.flush_and_wait()) return false;
  return basic_file_c::flush();
}

bool FILE_c::is_open() { return basic_file_c::is_open(); }

bool FILE_c::truncate(uint64_t length) {
  if (!_file) return truncate(_name.c_str(), length, nullptr);
  if ((_open_flags & open_async) && !_post_write.flush_and_wait()) return false;
  if (_is_volume()) return true;
  return basic_file_c::truncate(length);
}

bool FILE_c::truncate(const char* path, uint64_t length, void* transaction) {
  if (path && path_n::is_volume_pseudo_path(path)) return true;
  return basic_file_c::truncate(path ? path : "", length, transaction);
}

int64_t FILE_c::size() {
  if (_is_volume()) return int64_t(_volume_size);
  return basic_file_c::size();
}

bool FILE_c::is_consistent() {
  if (!_file || !_is_volume()) return true;
  return _consistent;
}

bool FILE_c::mark_consistent(bool consistent) {
  if (!_file) return false;
  if (_is_volume()) {
    if (!_volume_locked) return false;
    _consistent = consistent;
  }
  return true;
}

bool FILE_c::close() {
  ZKTR_ENTRY("FILE_c::close");
  if (!_file) return false;
  bool flushed = true;
  if (_open_flags & open_async) flushed = _post_write.flush_and_wait();
  _pre_read.release();
  _post_write.cache_base_c::release();
  const bool closed = basic_file_c::close();
  return flushed && closed;
}

namespace file_manipulation_n {

bool create_empty_file(const char* path) {
  ZKTR_ENTRY("file_manipulation_n::create_empty_file");
  FILE_c file;
  return file.open(path, "w");
}

}  // namespace file_manipulation_n
