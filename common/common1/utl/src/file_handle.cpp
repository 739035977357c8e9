#include "utl/file_handle.h"
#include "utl/fd_attributes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "mtk/sync.h"
#include "platform/fs.h"
#include "platform/last_error.h"
#include "platform/beneath_mount.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_mode.h"
#include "utl/path.h"
#include "utl/short_name.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Engine setting from haengine.cfg; the default when absent.
bool handle_cfg_bool(const char* key, bool default_value) { return cfg_get_bool(key, default_value); }

constexpr const char* handle_attr_xattr = "user.zk.attributes";

std::atomic<bool> g_security_access{false};

uint32_t error_of(int err) {
  switch (err) {
    case EEXIST: return plat::ERROR_FILE_EXISTS;
    case EISDIR: return plat::ERROR_ACCESS_DENIED;
    default: return plat::win_error_from_errno(err);
  }
}

// The host path of an engine path; false with the last error set. The path
// goes to the drive table as given (cut as the standard form cuts it), so a
// ".." that would climb above a drive is refused rather than clamped.
// Beneath a capture mount where the host reaches one (the engine's spool).
bool host_path_of(const char* path, std::string* host) {
  const std::string_view text(path, strnlen(path, path_n::max_path - 1));
  if (text.empty()) {
    plat::set_last_error(plat::ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!plat::map_engine_path(text, host)) return false;
  *host = plat::beneath_mount(std::move(*host));
  return true;
}

// What the extended attribute keeps of a word (the rest comes from the entry).
uint32_t kept_attributes(uint32_t attributes) {
  return attributes & ~(zk_attr_directory | zk_attr_normal | zk_attr_reparse_point);
}

// The permission bits that show the word's read-only (a directory's stay).
mode_t mode_for(uint32_t attributes, mode_t st_mode) {
  if (S_ISDIR(st_mode)) return st_mode & 07777;
  const mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;
  return ((attributes & zk_attr_readonly) ? (st_mode & ~write_bits) : (st_mode | S_IWUSR)) & 07777;
}

uint32_t host_attributes(const std::string& host) {
  struct stat lst{}, st{};
  if (::lstat(host.c_str(), &lst) != 0) {
    plat::set_last_error(error_of(errno));
    return zk_invalid_file_attributes;
  }
  const bool link = S_ISLNK(lst.st_mode);
  if (::stat(host.c_str(), &st) != 0) st = lst;
  uint32_t kept = 0;
  uint32_t raw = 0;
  if (::getxattr(host.c_str(), handle_attr_xattr, &raw, sizeof raw) == ssize_t(sizeof raw)) kept = raw;
  return zk_attributes_of(kept, st.st_mode, link);
}

bool set_host_attributes(const std::string& host, uint32_t attributes) {
  struct stat st{};
  if (::stat(host.c_str(), &st) != 0) {
    plat::set_last_error(error_of(errno));
    return false;
  }
  const uint32_t kept = kept_attributes(attributes);
  // File systems without user attributes keep only what the mode bits show.
  if (::setxattr(host.c_str(), handle_attr_xattr, &kept, sizeof kept, 0) != 0 && errno != ENOTSUP && errno != EPERM) {
    plat::set_last_error(error_of(errno));
    return false;
  }
  const mode_t mode = mode_for(attributes, st.st_mode);
  if (mode != (st.st_mode & 07777) && ::chmod(host.c_str(), mode) != 0) {
    plat::set_last_error(error_of(errno));
    return false;
  }
  return true;
}

// Sharing: an exclusive open excludes every other open of the file.
int lock_shared(int fd, bool share) { return ::flock(fd, (share ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 ? errno : 0; }

// "Others may only read": the open holding a write lock (open file
// description, dropped by the kernel with its last descriptor) on one byte far
// past any data; every other open for writing looks for it first.
constexpr off_t read_only_sentinel = std::numeric_limits<off_t>::max() - 1;

int sentinel_lock(int fd, short type, int command) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = read_only_sentinel;
  l.l_len = 1;
  if (::fcntl(fd, command, &l) != 0) return errno == EACCES ? EWOULDBLOCK : errno;
  return command == F_OFD_GETLK && l.l_type != F_UNLCK ? EWOULDBLOCK : 0;
}

// A writer meets a holder of "others may only read" as a sharing violation;
// the holder takes the lock only once no other writer has it.
int share_read_only(int fd, bool writing, uint32_t flags) {
  if (flags & open_share_read_only) return sentinel_lock(fd, F_WRLCK, F_OFD_SETLK);
  return writing ? sentinel_lock(fd, F_RDLCK, F_OFD_GETLK) : 0;
}

// A created file carries the archive bit and the attributes asked for.
void mark_created(int fd, uint32_t attributes) {
  uint32_t kept = (attributes & ~zk_attr_normal) | zk_attr_archive;
  (void)::fsetxattr(fd, handle_attr_xattr, &kept, sizeof kept, 0);
}

// One attempt of the host open; a host error number on failure.
int host_open(const std::string& host, uint32_t access, uint32_t disposition, bool share, uint32_t flags,
              uint32_t attributes, int* fd_out) {
  const bool want_read = access & (zk_generic_read | zk_generic_all | zk_file_read_data);
  const bool want_write = access & (zk_generic_write | zk_generic_all | zk_file_write_data | zk_file_append_data);
  const bool append_only =
      (access & zk_file_append_data) && !(access & (zk_generic_write | zk_generic_all | zk_file_write_data));
  int oflags = O_CLOEXEC;
  oflags |= want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (append_only) oflags |= O_APPEND;
  if (flags & open_write_through) oflags |= O_DSYNC;
  // A raw handle reads by position: a fifo put at the name opens at once
  // (its positioned read then fails) instead of waiting for a writer.
  if (!want_write && (flags & open_raw_handle)) oflags |= O_NONBLOCK;
  bool truncate = false;
  switch (disposition) {
    case zk_create_new: oflags |= O_CREAT | O_EXCL; break;
    case zk_create_always: oflags |= O_CREAT; truncate = true; break;
    case zk_open_always: oflags |= O_CREAT; break;
    case zk_truncate_existing: truncate = true; break;
    case zk_open_existing: break;
    default: return EINVAL;
  }
  // A read of what is there needs no look first: the open finds it or fails,
  // and nothing below asks what it is (one path walk less per file read).
  const bool look = want_write || truncate || disposition != zk_open_existing || (flags & open_share_read_only);
  struct stat st{};
  const bool existed = !look || ::stat(host.c_str(), &st) == 0;
  if (existed && !S_ISDIR(st.st_mode)) {
    // Read-only holds for every caller, as it does on Windows.
    if ((want_write || truncate) && !(st.st_mode & S_IWUSR)) return EACCES;
    // Overwriting a hidden or system file must name those attributes.
    if (disposition == zk_create_always) {
      const uint32_t have = host_attributes(host) & (zk_attr_hidden | zk_attr_system);
      if ((have & attributes) != have) return EACCES;
    }
  }
  const int fd = ::open(host.c_str(), oflags, 0666);
  if (fd < 0) return errno;
  if (const int err = lock_shared(fd, share)) {
    ::close(fd);
    return err;
  }
  // Before any truncation: a refused writer leaves the holder's file alone.
  if (const int err = S_ISDIR(st.st_mode) ? 0 : share_read_only(fd, want_write || truncate, flags)) {
    ::close(fd);
    return err;
  }
  // An empty file is not truncated: that makes the file system start writing
  // it back at its close (a stall per file). One that was there still gets
  // the new modification time a truncation gives.
  struct stat now{};
  if (truncate && ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_size == 0) {
    truncate = false;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (existed && ::futimens(fd, times) != 0) {
      const int err = errno;
      ::close(fd);
      return err;
    }
  }
  if (truncate && !S_ISDIR(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (!existed || disposition == zk_create_always) mark_created(fd, attributes);
  if (flags & open_sequential_scan) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  *fd_out = fd;
  return 0;
}

bool has_io(zk_file_s* f) {
  if (!f) return false;
  if (f->handle == zk_invalid_handle && !f->stream) {
    f->last_error = plat::ERROR_INVALID_BLOCK;
    return false;
  }
  return true;
}

// pread/pwrite until length or end of file; the count, error in *err.
size_t positioned_io(bool write, zk_handle_t fd, char* buffer, size_t length, uint64_t offset, uint32_t* err) {
  size_t done = 0;
  *err = 0;
  while (done < length) {
    const ssize_t n = write ? plat::fs().pwrite(fd, buffer + done, length - done, off_t(offset + done))
                            : ::pread(fd, buffer + done, length - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = error_of(errno);
      break;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

uint32_t aio_start(aio_request_s* r, bool write) {
  ZKTR_ENTRY(write ? "zk_aio_write" : "zk_aio_read");
  if (!r) return plat::ERROR_INVALID_PARAMETER;
  zk_file_s* f = r->file;
  r->state |= aio_request_s::complete;
  r->result = 0;
  if (!has_io(f)) {
    r->length = 0;
    if (r->event) r->event->set();
    return plat::ERROR_INVALID_BLOCK;
  }
  uint32_t err = 0;
  if (f->stream) {
    uint32_t seek_err = 0;
    if (::fseeko(f->stream, off_t(r->offset), SEEK_SET) != 0) seek_err = error_of(errno);
    size_t n = 0;
    if (!seek_err) {
      n = write ? fwrite(r->buffer, 1, size_t(r->length), f->stream) : fread(r->buffer, 1, size_t(r->length), f->stream);
      if (n < r->length && ferror(f->stream)) {
        f->last_error = error_of(errno);
        clearerr(f->stream);
      }
    }
    r->length = n;
    if (::fseeko(f->stream, off_t(r->offset), SEEK_SET) != 0 && !seek_err) seek_err = error_of(errno);
    err = seek_err ? seek_err : (n == 0 ? f->last_error : 0);
  } else {
    // The host completes the transfer at once; the request reads as done.
    r->length = positioned_io(write, f->handle, r->buffer, size_t(r->length), r->offset, &err);
    if (err) r->length = 0;
  }
  r->result = err;
  if (r->event) r->event->set();
  return err;
}

// A stream's reads, writes and seeks go through the file seam: C stdio keeps
// its buffer, and what it hands the descriptor is a step the fault twin can
// fail. The cookie is the descriptor itself.
int stream_fd(void* cookie) { return int(reinterpret_cast<intptr_t>(cookie)); }

ssize_t stream_read(void* cookie, char* buffer, size_t length) {
  ssize_t n;
  do n = plat::fs().read(stream_fd(cookie), buffer, length);
  while (n < 0 && errno == EINTR);
  return n;
}

// All of it or 0 with errno (stdio then marks the stream in error).
ssize_t stream_write(void* cookie, const char* buffer, size_t length) {
  return plat::write_all(plat::fs(), stream_fd(cookie), buffer, length) ? ssize_t(length) : 0;
}

int stream_seek(void* cookie, off64_t* position, int whence) {
  const off_t at = plat::fs().lseek(stream_fd(cookie), off_t(*position), whence);
  if (at < 0) return -1;
  *position = at;
  return 0;
}

int stream_close(void* cookie) { return ::close(stream_fd(cookie)); }

// What fdopen does besides: appending sets O_APPEND and starts at the end.
FILE* seam_stream(int fd, const char* mode) {
  if (mode[0] == 'a') {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || (!(fl & O_APPEND) && ::fcntl(fd, F_SETFL, fl | O_APPEND) != 0)) return nullptr;
    if (!strchr(mode, '+') && plat::fs().lseek(fd, 0, SEEK_END) < 0) return nullptr;
  }
  return ::fopencookie(reinterpret_cast<void*>(intptr_t(fd)), mode,
                       cookie_io_functions_t{stream_read, stream_write, stream_seek, stream_close});
}

// The record of an open descriptor: a stream unless it is asynchronous or raw.
// The record keeps the descriptor in both.
zk_file_s* file_record(int fd, const char* mode, uint32_t flags) {
  FILE* stream = nullptr;
  if (!(flags & (open_async | open_raw_handle))) {
    stream = seam_stream(fd, mode);
    if (!stream) {
      const int err = errno;
      ::close(fd);
      plat::set_last_error(error_of(err));
      errno = err;
      return nullptr;
    }
  }
  auto* f = new zk_file_s;
  f->flags = flags;
  f->handle = fd;
  f->stream = stream;
  return f;
}

}  // namespace

zk_handle_t zk_create_file(const char* path, uint32_t desired_access, uint32_t disposition, void* transaction,
                           bool share, uint32_t flags) {
  ZKTR_ENTRY("zk_create_file");
  if (!path) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return zk_invalid_handle;
  }
  if (flags & open_no_buffering) ZKTR_PRINT(TR_DEBUG, "NO BUFFERING file: %s\n", path);
  if (flags & open_sequential_scan) ZKTR_PRINT(TR_NOTE, "SEQUENTIAL SCAN file: %s\n", path);
  if (flags & open_write_through) ZKTR_PRINT(TR_NOTE, "WRITE THROUGH file: %s\n", path);
  if (flags & open_async) ZKTR_PRINT(TR_NOTE, "OVERLAPPED file: %s\n", path);
  const bool file_share = share;
  // A new name that is another entry's short name must not open that entry.
  reserve_short_path_name_s reserve(path, disposition, transaction);
  uint32_t err = 0;
  std::string host;
  if (transaction) {
    err = plat::ERROR_CALL_NOT_IMPLEMENTED;
  } else if (path_n::is_volume_pseudo_path(path)) {
    // A raw volume is its image file; it is never created or emptied.
    utl_stream_c device;
    device << path;
    if (!path_n::volume_pseudo_path_to_device_path(device)) {
      err = plat::ERROR_PATH_NOT_FOUND;
    } else {
      host = plat::raw_volume_image(device.c_str());
      if (host.empty()) err = plat::ERROR_PATH_NOT_FOUND;
      disposition = zk_open_existing;
    }
  } else if (!host_path_of(path, &host)) {
    err = plat::last_error();
  }
  int fd = zk_invalid_handle;
  int host_err = transaction ? ENOSYS : ENOENT;
  if (!err) {
    host_err = host_open(host, desired_access, disposition, file_share, flags, zk_attr_normal, &fd);
    if (host_err) err = error_of(host_err);
  }
  if (!err) return fd;
  // Callers that report the run time's error number find the host's.
  struct errno_setter_s {
    int* value;
    ~errno_setter_s() { errno = *value; }
  } set_errno{&host_err};
  utl_stream_c text;
  ZKTR_PRINT(TR_NOTE, "Failed to open %s, %s\n", path, text.add_system_error_text(false, int(err)));
  if (err == plat::ERROR_ACCESS_DENIED && disposition == zk_create_always) {
    const uint32_t attributes = host_attributes(host);
    if (attributes == zk_invalid_file_attributes) {
      ZKTR_PRINT(TR_NOTE, "Failed to get attr %s, %d\n", path, int(plat::last_error()));
      utl_n::set_last_error(int(err));
      return zk_invalid_handle;
    }
    const uint32_t again = zk_attr_normal | (attributes & (zk_attr_hidden | zk_attr_system));
    host_err = host_open(host, desired_access, zk_create_always, file_share, flags, again, &fd);
    if (!host_err) {
      set_host_attributes(host, (again & ~zk_attr_normal) | zk_attr_archive);
      return fd;
    }
    const uint32_t second = error_of(host_err);
    ZKTR_PRINT(TR_WARNING, "Failed to open (2nd) %s, %d\n", path, int(second));
    utl_n::set_last_error(int(second));
    return zk_invalid_handle;
  }
  utl_n::set_last_error(int(err));
  return zk_invalid_handle;
}

zk_file_s* zk_fopen(const char* path, const char* mode, void* transaction, uint32_t flags) {
  ZKTR_ENTRY("zk_fopen");
  if (!path || !mode) return nullptr;
  if (strcmp(path, "zk_stdout") == 0) {
    auto* f = new zk_file_s;
    f->stream = stdout;
    return f;
  }
  struct mode_s {
    const char* mode;
    uint32_t access;
    uint32_t disposition;
  };
  static constexpr mode_s modes[] = {
      {"r", zk_generic_read, zk_open_existing},
      {"r+", zk_generic_read | zk_generic_write, zk_open_always},
      {"w", zk_generic_write, zk_create_always},
      {"w+", zk_generic_read | zk_generic_write, zk_create_always},
      {"a", zk_file_append_data, zk_open_always},
      {"a+", zk_generic_read | zk_file_append_data, zk_open_always},
  };
  const mode_s* m = nullptr;
  for (const auto& candidate : modes)
    if (strcmp(candidate.mode, mode) == 0) m = &candidate;
  if (!m) {
    ZKTR_PRINT(TR_ERROR, "unsupported open mode \"%s\" for %s\n", mode, path);
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return nullptr;
  }
  uint32_t access = m->access;
  uint32_t disposition = m->disposition;
  if (flags & open_write_security) access |= zk_write_dac | zk_write_owner;
  if (flags & open_existing) disposition = zk_open_existing;
  const bool share = !(flags & open_exclusive);
  const bool security = zk_security_access_enabled() && !handle_cfg_bool("OpenFileWithoutSystemSecurity", false);
  if (security) access |= zk_access_system_security;

  zk_handle_t fd = zk_create_file(path, access, disposition, transaction, share, flags);
  if (fd == zk_invalid_handle) {
    const uint32_t err = plat::last_error();
    const int host_err = errno;
    utl_stream_c text;
    ZKTR_PRINT(TR_NOTE, "open with ACCESS_SYSTEM_SECURITY failed, err %d, %s\n", int(err),
               text.add_system_error_text(false, int(err)));
    const uint32_t privilege_not_held = 1314;
    if (!security || (err != privilege_not_held && err != plat::ERROR_ACCESS_DENIED)) {
      errno = host_err;
      return nullptr;
    }
    ZKTR_PRINT(TR_DEBUG, "unable to creat_file by enable ACCESS_SYSTEM_SECURITY%s\n", path);
    fd = zk_create_file(path, access & ~zk_access_system_security, disposition, transaction, share, flags);
    if (fd == zk_invalid_handle) {
      const uint32_t again = plat::last_error();
      const int again_errno = errno;
      ZKTR_PRINT(TR_WARNING, "unable to creat_file by disable ACCESS_SYSTEM_SECURITY %s,%d\n", path, int(again));
      utl_n::set_last_error(int(again));
      errno = again_errno;
      return nullptr;
    }
  }
  return file_record(fd, mode, flags);
}

zk_file_s* zk_fdopen_created(zk_handle_t fd, const char* mode, bool share, uint32_t flags) {
  ZKTR_ENTRY("zk_fdopen_created");
  if (fd == zk_invalid_handle || !mode) {
    if (fd != zk_invalid_handle) ::close(fd);
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (const int err = lock_shared(fd, share)) {
    ::close(fd);
    plat::set_last_error(error_of(err));
    errno = err;
    return nullptr;
  }
  mark_created(fd, zk_attr_normal);
  return file_record(fd, mode, flags);
}

int zk_fclose(zk_file_s* f) {
  ZKTR_ENTRY("zk_fclose");
  if (!f) return -1;
  int result = 0;
  if (f->stream) {
    if (f->stream != stdout) result = ::fclose(f->stream);  // closes the descriptor
  } else if (f->handle != zk_invalid_handle) {
    ::close(f->handle);
  }
  delete f;
  return result;
}

size_t zk_fread(void* buffer, size_t length, zk_file_s* f) {
  ZKTR_ENTRY("zk_fread");
  if (!has_io(f)) return 0;
  if (f->stream) {
    const size_t n = ::fread(buffer, 1, length, f->stream);
    if (n < length) {
      if (ferror(f->stream)) {
        f->last_error = error_of(errno ? errno : EIO);
        clearerr(f->stream);
        return 0;
      }
    }
    return n;
  }
  uint32_t err = 0;
  const size_t n = positioned_io(false, f->handle, static_cast<char*>(buffer), length, f->position, &err);
  if (err) f->last_error = err;
  f->position += n;
  return n;
}

size_t zk_fwrite(const void* buffer, size_t length, zk_file_s* f) {
  ZKTR_ENTRY("zk_fwrite");
  if (!has_io(f)) return 0;
  if (f->stream) {
    const size_t n = ::fwrite(buffer, 1, length, f->stream);
    if (n < length && ferror(f->stream)) {
      f->last_error = error_of(errno ? errno : EIO);
      clearerr(f->stream);
      return 0;
    }
    return n;
  }
  uint32_t err = 0;
  const size_t n =
      positioned_io(true, f->handle, static_cast<char*>(const_cast<void*>(buffer)), length, f->position, &err);
  if (err) f->last_error = err;
  f->position += n;
  return n;
}

int zk_fseek(zk_file_s* f, int64_t position) {
  ZKTR_ENTRY("zk_fseek");
  if (!has_io(f)) return -1;
  if (f->stream == stdout) return 0;
  if (!f->stream) {
    f->position = uint64_t(position);
    return 0;
  }
  if (::fseeko(f->stream, off_t(position), SEEK_SET) != 0) {
    f->last_error = error_of(errno);
    clearerr(f->stream);
    return -1;
  }
  return 0;
}

int64_t zk_ftell(zk_file_s* f) {
  if (!has_io(f)) return -1;
  if (!f->stream) return int64_t(f->position);
  const off_t pos = ::ftello(f->stream);
  if (pos < 0) f->last_error = error_of(errno);
  return pos;
}

uint32_t zk_ftruncate(zk_file_s* f, uint64_t length) {
  ZKTR_ENTRY("zk_ftruncate");
  if (!has_io(f)) return plat::ERROR_INVALID_BLOCK;
  if (f->stream) ::fflush(f->stream);
  if (plat::fs().ftruncate(zk_get_file_handle(f), off_t(length)) != 0) return error_of(errno);
  return 0;
}

int zk_fflush(zk_file_s* f) {
  if (!has_io(f)) return -1;
  // Buffered bytes meet a full disk here (or at the next seek), not at fwrite.
  const int result = f->stream ? ::fflush(f->stream) : plat::fs().sync(f->handle, false);
  if (result != 0) {
    f->last_error = error_of(errno ? errno : EIO);
    if (f->stream) clearerr(f->stream);
    return -1;
  }
  return 0;
}

zk_handle_t zk_get_file_handle(zk_file_s* f) {
  if (!f) return zk_invalid_handle;
  if (f->stream == stdout) return ::fileno(stdout);
  return f->handle;
}

bool zk_is_open(zk_file_s* f) { return f && (f->stream || f->handle != zk_invalid_handle); }

int zk_setvbuf(zk_file_s* f, int mode, size_t size) {
  if (!f || !f->stream) return -1;
  return ::setvbuf(f->stream, nullptr, mode, size);
}

uint32_t zk_ferror(zk_file_s* f) { return f ? f->last_error : plat::ERROR_INVALID_BLOCK; }

void zk_clearerr(zk_file_s* f) {
  if (f) f->last_error = 0;
}

uint32_t zk_aio_read(aio_request_s* request) { return aio_start(request, false); }
uint32_t zk_aio_write(aio_request_s* request) { return aio_start(request, true); }

uint32_t zk_aio_wait(aio_request_s* r) {
  ZKTR_ENTRY("zk_aio_wait");
  if (!r) return plat::ERROR_INVALID_PARAMETER;
  if (r->is_complete()) return 0;
  // Every transfer completes when it is started; a request that was never
  // started is reported, never waited for.
  r->state |= aio_request_s::complete;
  r->length = 0;
  if (r->file) r->file->last_error = plat::ERROR_INVALID_PARAMETER;
  return plat::ERROR_INVALID_PARAMETER;
}

void zk_enable_security_access() { g_security_access = true; }
bool zk_security_access_enabled() { return g_security_access; }

namespace {

// The host path of an attribute call's engine path; false without one, and
// for a call inside a transaction (not implemented: the last error says so).
bool attributes_host_path(const char* path, void* transaction, std::string* host) {
  if (transaction) {
    plat::set_last_error(plat::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  return path && host_path_of(path, host);
}

}  // namespace

uint32_t zk_get_file_attributes(const char* path, void* transaction) {
  ZKTR_ENTRY("zk_get_file_attributes");
  std::string host;
  if (!attributes_host_path(path, transaction, &host)) return zk_invalid_file_attributes;
  return host_attributes(host);
}

bool zk_set_file_attributes(const char* path, uint32_t attributes, void* transaction) {
  ZKTR_ENTRY("zk_set_file_attributes");
  std::string host;
  return attributes_host_path(path, transaction, &host) && set_host_attributes(host, attributes);
}

uint32_t zk_fd_kept_attributes(int fd) {
  uint32_t kept = 0;
  if (::fgetxattr(fd, handle_attr_xattr, &kept, sizeof kept) != ssize_t(sizeof kept)) kept = 0;
  return kept;
}

bool zk_fd_is_sparse(int fd) { return (zk_fd_kept_attributes(fd) & zk_attr_sparse_file) != 0; }

void zk_fd_add_kept_attributes(int fd, uint32_t bits) {
  const uint32_t kept = zk_fd_kept_attributes(fd) | bits;
  ::fsetxattr(fd, handle_attr_xattr, &kept, sizeof kept, 0);
}

uint32_t zk_fd_attributes(int fd, const struct stat& st) {
  return zk_attributes_of(zk_fd_kept_attributes(fd), st.st_mode, false);
}

bool zk_set_fd_attributes(int fd, const struct stat& st, uint32_t attributes) {
  const uint32_t kept = kept_attributes(attributes);
  // File systems without user attributes keep only what the mode bits show.
  if (::fsetxattr(fd, handle_attr_xattr, &kept, sizeof kept, 0) != 0 && errno != ENOTSUP && errno != EPERM) {
    plat::set_last_error(error_of(errno));
    return false;
  }
  const mode_t mode = mode_for(attributes, st.st_mode);
  if (mode != (st.st_mode & 07777) && ::fchmod(fd, mode) != 0) {
    plat::set_last_error(error_of(errno));
    return false;
  }
  return true;
}

uint32_t zk_attributes_of(uint32_t kept, uint32_t st_mode, bool link) {
  kept &= ~(zk_attr_directory | zk_attr_normal | zk_attr_reparse_point);
  uint32_t attributes = kept;
  if (S_ISDIR(st_mode)) {
    attributes |= zk_attr_directory;
  } else {
    attributes &= ~zk_attr_readonly;
    if (!(st_mode & S_IWUSR)) attributes |= zk_attr_readonly;
  }
  if (link) attributes |= zk_attr_reparse_point;
  return attributes ? attributes : zk_attr_normal;
}
