#include "utl/basic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mtk/sync.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/path.h"

namespace {

// Engine setting from haengine.cfg; the default when absent.
int64_t cfg_int(const char* key, int64_t default_value) {
  cfg_value_c* value = cfg_find_value(key, nullptr);
  return value ? value->as_int64() : default_value;
}

mtk_ref_counter_c& open_files() {
  static mtk_ref_counter_c counter;
  return counter;
}

// What a read or write of length that moved n bytes answers: n, unless the
// stream failed short, then -1 with its error kept (and cleared on it).
int64_t moved(zk_file_s* file, size_t n, size_t length, uint32_t& last_error) {
  if (n == length || zk_ferror(file) == 0) return int64_t(n);
  last_error = zk_ferror(file);
  zk_clearerr(file);
  return -1;
}

}  // namespace

basic_file_c::~basic_file_c() {
  if (_file) basic_file_c::close();
}

bool basic_file_c::open(const char* path, const char* mode, void* transaction, uint32_t flags) {
  ZKTR_ENTRY("basic_file_c::open");
  _name.truncate(0);
  if (path) {
    if (path_n::is_volume_guid_path(path, true)) {
      path_n::to_backslash_path(path, _name);
    } else {
      _name << path;
    }
  }
  if (!path || !mode) return false;
  _file = zk_fopen(path, mode, transaction, flags);
  if (!_file) {
    _last_error = plat::last_error();
    return false;
  }
  open_files().increase(1);
  return true;
}

bool basic_file_c::open_created(zk_handle_t fd, const char* path, const char* mode, uint32_t flags) {
  ZKTR_ENTRY("basic_file_c::open_created");
  _name.truncate(0);
  if (path) _name << path;
  _file = zk_fdopen_created(fd, mode, !(flags & open_exclusive), flags);
  if (!_file) {
    _last_error = plat::last_error();
    return false;
  }
  open_files().increase(1);
  return true;
}

bool basic_file_c::mknod(const char*, uint32_t, uint32_t) { return true; }

int64_t basic_file_c::read(void* buffer, size_t length) {
  ZKTR_ENTRY("basic_file_c::read");
  if (!_file) return -1;
  return moved(_file, zk_fread(buffer, length, _file), length, _last_error);
}

int64_t basic_file_c::write(const void* buffer, size_t length) {
  ZKTR_ENTRY("basic_file_c::write");
  if (!_file) return -1;
  return moved(_file, zk_fwrite(buffer, length, _file), length, _last_error);
}

bool basic_file_c::aio_read(void* buffer, uint64_t offset, uint64_t length, aio_request_s* request) {
  ZKTR_ENTRY("basic_file_c::aio_read");
  if (!request) return false;
  mtk_event_c* event = request->event;
  *request = aio_request_s{};
  request->event = event;
  request->file = _file;
  request->offset = offset;
  request->buffer = static_cast<char*>(buffer);
  request->length = length;
  if (!_file) {
    // Nothing is started; the request reads as complete so no one waits for it.
    request->state = aio_request_s::complete;
    request->length = 0;
    _last_error = 0xE0001;
    return false;
  }
  const uint32_t result = zk_aio_read(request);
  _last_error = result;
  zk_clearerr(_file);
  return result == 0;
}

bool basic_file_c::aio_write(const void* data, uint64_t offset, uint64_t length, aio_request_s* request) {
  ZKTR_ENTRY("basic_file_c::aio_write");
  if (!request) return false;
  if (!_file || !request->buffer || request->capacity < length) {
    request->state = aio_request_s::complete;
    request->length = 0;
    _last_error = _file ? plat::ERROR_INSUFFICIENT_BUFFER : 0xE0001;
    return false;
  }
  if (length) memmove(request->buffer, data, size_t(length));
  request->file = _file;
  request->offset = offset;
  request->length = length;
  request->state = 0;
  const uint32_t result = zk_aio_write(request);
  _last_error = result;
  zk_clearerr(_file);
  return result == 0;
}

bool basic_file_c::aio_wait(aio_request_s* request) {
  if (!request) return false;
  const uint32_t result = zk_aio_wait(request);
  _last_error = result;
  if (_file) zk_clearerr(_file);
  return result == 0;
}

bool basic_file_c::flush() {
  if (!_file) return true;
  if (zk_fflush(_file) == 0) return true;
  _last_error = zk_ferror(_file);
  zk_clearerr(_file);
  return false;
}

int64_t basic_file_c::tell() { return _file ? zk_ftell(_file) : -1; }

bool basic_file_c::seek(int64_t position) {
  if (!_file) return false;
  if (zk_fseek(_file, position) == 0) return true;
  // A stream's seek writes out its buffer first: a full disk can show here.
  _last_error = zk_ferror(_file);
  zk_clearerr(_file);
  return false;
}

bool basic_file_c::close() {
  ZKTR_ENTRY("basic_file_c::close");
  if (!_file) return false;
  const int result = zk_fclose(_file);
  _file = nullptr;
  // The stream is gone either way; a failure means its last bytes never reached the disk.
  --open_files();
  if (result != 0) _last_error = plat::win_error_from_errno(errno);
  return result == 0;
}

bool basic_file_c::is_open() { return _file != nullptr; }

bool basic_file_c::truncate(uint64_t length) {
  if (_file) {
    const uint32_t err = zk_ftruncate(_file, length);
    if (err) _last_error = err;
    return err == 0;
  }
  if (_name.is_not_empty()) return truncate(_name.c_str(), length, nullptr);
  return false;
}

int64_t basic_file_c::size() {
  ZKTR_ENTRY("basic_file_c::size");
  const zk_handle_t handle = get_file_handle();
  if (handle == zk_invalid_handle) return -1;
  if (_file && _file->stream) fflush(_file->stream);
  struct stat st{};
  if (::fstat(handle, &st) != 0) {
    _last_error = plat::win_error_from_errno(errno);
    return -1;
  }
  return int64_t(st.st_size);
}

bool basic_file_c::setvbuf(int mode, size_t size) {
  if (!_file || !_file->stream) return false;
  return zk_setvbuf(_file, mode, size) == 0;
}

zk_handle_t basic_file_c::get_file_handle() { return _get_file_handle(); }

zk_handle_t basic_file_c::_get_file_handle() { return _file ? zk_get_file_handle(_file) : zk_invalid_handle; }

int64_t basic_file_c::fprintf(const char* format, ...) {
  ZKTR_ENTRY("basic_file_c::fprintf");
  if (!_file || !format) return -1;
  char text[2048] = {};
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0 || size_t(n) >= sizeof text) return -1;
  return write(text, size_t(n));
}

int basic_file_c::chunk_length() { return int(cfg_int("ChunkLength", 65536)); }

int64_t basic_file_c::threshold_for_file_no_buffering() {
  return cfg_int("ThresholdForFileNoBuffering", 1073741824LL);
}

int basic_file_c::num_open_files() { return open_files().get_counter(); }

void basic_file_c::_count_open_handle() { open_files().increase(1); }

bool basic_file_c::truncate(const char* path, uint64_t length, void* transaction) {
  ZKTR_ENTRY("basic_file_c::truncate");
  const zk_handle_t handle = zk_create_file(path, zk_generic_write, zk_open_existing, transaction, true, 0);
  if (handle == zk_invalid_handle) return false;
  open_files().increase(1);
  const bool ok = ::ftruncate(handle, off_t(length)) == 0;
  if (!ok) plat::set_last_error_from_errno();
  _close_handle(handle);
  return ok;
}

zk_handle_t basic_file_c::_duplicate_handle(zk_handle_t handle) {
  ZKTR_ENTRY("basic_file_c::_duplicate_handle");
  if (handle == zk_invalid_handle) return zk_invalid_handle;
  const int dup = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    plat::set_last_error_from_errno();
    return zk_invalid_handle;
  }
  open_files().increase(1);
  return dup;
}

bool basic_file_c::_close_handle(zk_handle_t handle) {
  ZKTR_ENTRY("basic_file_c::_close_handle");
  if (handle == zk_invalid_handle) return false;
  if (::close(handle) != 0) {
    plat::set_last_error_from_errno();
    return false;
  }
  --open_files();
  return true;
}

basic_file_c::auto_release_file_handle_c::auto_release_file_handle_c(const char* path, uint32_t access,
                                                                     uint32_t disposition, void* transaction) {
  open(path, access, disposition, transaction);
}

basic_file_c::auto_release_file_handle_c::~auto_release_file_handle_c() {
  if (_handle != zk_invalid_handle) _close_handle(_handle);
}

zk_handle_t basic_file_c::auto_release_file_handle_c::open(const char* path, uint32_t access, void* transaction) {
  return open(path, access, zk_open_existing, transaction);
}

zk_handle_t basic_file_c::auto_release_file_handle_c::open(const char* path, uint32_t access, uint32_t disposition,
                                                           void* transaction) {
  if (_handle != zk_invalid_handle) return _handle;
  _handle = zk_create_file(path, access, disposition, transaction, true, 0);
  if (_handle != zk_invalid_handle) open_files().increase(1);
  return _handle;
}
