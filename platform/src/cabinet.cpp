/*
 * Reads cabinets through libmspack, with the library's file access replaced by the functions here.
 * cab_walk checks the bounds of the whole cabinet, then offers its entries in turn to pick, which
 * skips the entry, stops the walk or returns a descriptor to extract into; written then hears of
 * each finished entry and may stop the walk. cab_list is a walk that skips everything, and
 * cab_extract one that stops after the first match, going through a temporary file and a rename.
 */
#include "platform/cabinet.h"

#include <fcntl.h>
#include <mspack.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace plat {

namespace {

// libmspack's file calls: the cabinet read by name, and entries written only
// into the descriptor of the current extraction, never to a file by name.
const char* const target_marker = "\x01" "the caller's descriptor";

// sys must stay the first member: the library hands back a pointer to it, which sys_open casts to
// the whole struct. target_fd is -1 except while one extraction runs.
struct system_s {
  mspack_system sys;
  int target_fd = -1;
};

// owned is false for the caller's descriptor: sys_close then frees the wrapper and leaves the
// descriptor open.
struct file_s {
  int fd = -1;
  bool owned = true;
};

mspack_file* sys_open(mspack_system* self, const char* name, int mode) {
  auto* s = reinterpret_cast<system_s*>(self);
  // Compared as a pointer, not as text, so a cabinet whose path has the same characters is not
  // taken for the target.
  if (name == target_marker) {
    if (mode != MSPACK_SYS_OPEN_WRITE || s->target_fd < 0) return nullptr;
    return reinterpret_cast<mspack_file*>(new (std::nothrow) file_s{s->target_fd, false});
  }
  if (mode != MSPACK_SYS_OPEN_READ) return nullptr;
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* f = new (std::nothrow) file_s{fd, true};
  if (!f) ::close(fd);
  return reinterpret_cast<mspack_file*>(f);
}

void sys_close(mspack_file* file) {
  auto* f = reinterpret_cast<file_s*>(file);
  if (f->owned) ::close(f->fd);
  delete f;
}

int sys_read(mspack_file* file, void* buffer, int bytes) {
  for (;;) {
    const ssize_t n = ::read(reinterpret_cast<file_s*>(file)->fd, buffer, size_t(bytes));
    // A read broken off by a signal is tried again; 0 at the end of the file and -1 on failure go
    // to the library as they are.
    if (n < 0 && errno == EINTR) continue;
    return int(n);
  }
}

int sys_write(mspack_file* file, void* buffer, int bytes) {
  const int fd = reinterpret_cast<file_s*>(file)->fd;
  const char* p = static_cast<const char*>(buffer);
  for (int left = bytes; left > 0;) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    // A short write goes on with the rest; a write that gets nowhere counts as a failure, or the
    // loop might not end.
    if (n <= 0) return -1;
    p += n;
    left -= int(n);
  }
  return bytes;
}

int sys_seek(mspack_file* file, off_t offset, int mode) {
  const int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR : SEEK_END;
  return ::lseek(reinterpret_cast<file_s*>(file)->fd, offset, whence) < 0 ? -1 : 0;
}

off_t sys_tell(mspack_file* file) { return ::lseek(reinterpret_cast<file_s*>(file)->fd, 0, SEEK_CUR); }
void sys_message(mspack_file*, const char*, ...) {}
void* sys_alloc(mspack_system*, size_t bytes) { return ::operator new(bytes, std::nothrow); }
void sys_free(void* p) { ::operator delete(p); }
void sys_copy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

cab_error_e error_of(int mspack_error) {
  switch (mspack_error) {
    case MSPACK_ERR_OK: return cab_error_e::none;
    case MSPACK_ERR_OPEN: return cab_error_e::open;
    case MSPACK_ERR_SIGNATURE: return cab_error_e::not_a_cabinet;
    case MSPACK_ERR_NOMEMORY: return cab_error_e::no_memory;
    case MSPACK_ERR_DECRUNCH: return cab_error_e::decompress;
    case MSPACK_ERR_WRITE: return cab_error_e::write;
    default: return cab_error_e::corrupt;
  }
}

std::string latin1_to_utf8(const char* s) {
  std::string out;
  for (; *s; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x80) {
      out += char(c);
    } else {
      // 0xE9 becomes 0xC3 0xA9: the top two bits go into the first byte, the low six into the
      // second.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* error_text(cab_error_e e) {
  switch (e) {
    case cab_error_e::none: return "no error";
    case cab_error_e::open: return "cannot be opened";
    case cab_error_e::not_a_cabinet: return "not a cabinet";
    case cab_error_e::no_memory: return "out of memory";
    case cab_error_e::corrupt: return "a corrupt cabinet, or one over the bounds";
    case cab_error_e::decompress: return "its data does not decompress";
    case cab_error_e::write: return "the entry could not be written";
    case cab_error_e::stopped: return "stopped";
  }
  return "?";
}

}  // namespace

bool cab_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

// pick answers -2 to stop, another negative number to skip the entry, or an open descriptor that
// stays the caller's to close.
cab_error_e cab_walk(const std::string& cab, const std::function<int(const cab_entry_s&)>& pick,
                     const std::function<bool(const cab_entry_s&, int)>& written) {
  system_s s{{sys_open, sys_close, sys_read, sys_write, sys_seek, sys_tell, sys_message, sys_alloc, sys_free, sys_copy,
              nullptr},
             -1};
  mscab_decompressor* d = mspack_create_cab_decompressor(&s.sys);
  if (!d) return cab_error_e::no_memory;
  std::unique_ptr<mscab_decompressor, void (*)(mscab_decompressor*)> own(d, mspack_destroy_cab_decompressor);
  mscabd_cabinet* c = d->open(d, cab.c_str());
  if (!c) {
    const cab_error_e e = error_of(d->last_error(d));
    // A null cabinet must not be reported as success, so a missing error code counts as corrupt.
    return e == cab_error_e::none ? cab_error_e::corrupt : e;
  }
  // Bounds first, before any entry is handed out.
  size_t count = 0;
  cab_error_e result = cab_error_e::none;
  for (mscabd_file* f = c->files; f && result == cab_error_e::none; f = f->next)
    if (++count > cab_max_entries || uint64_t(f->length) > cab_max_entry_bytes || !f->filename)
      result = cab_error_e::corrupt;
  for (mscabd_file* f = c->files; f && result == cab_error_e::none; f = f->next) {
    cab_entry_s e;
    e.name = (f->attribs & MSCAB_ATTRIB_UTF_NAME) ? std::string(f->filename) : latin1_to_utf8(f->filename);
    e.size = f->length;
    e.attribs = uint16_t(f->attribs);
    // DOS format, seven bits of years since 1980, four of month, five of day: 14 March 2001 is
    // 21<<9 | 3<<5 | 14, which is 0x2A6E.
    e.date = uint16_t(((f->date_y - 1980) & 0x7F) << 9 | (f->date_m & 15) << 5 | (f->date_d & 31));
    // Seconds are halved to fit five bits, so 13:45:30 packs as 13, 45 and 15, which is 0x6DAF.
    e.time = uint16_t((f->time_h & 31) << 11 | (f->time_m & 63) << 5 | ((f->time_s / 2) & 31));
    const int fd = pick(e);
    if (fd == -2) result = cab_error_e::stopped;
    if (fd < 0) continue;
    s.target_fd = fd;
    const int rc = d->extract(d, f, target_marker);
    // Cleared at once, so that opening the marker outside an extraction fails in sys_open.
    s.target_fd = -1;
    if (rc != MSPACK_ERR_OK) result = error_of(rc);
    else if (!written(e, fd)) result = cab_error_e::stopped;
  }
  d->close(d, c);
  return result;
}

bool cab_list(const std::string& cab, std::vector<cab_entry_s>* out, std::string* why) {
  out->clear();
  const cab_error_e e = cab_walk(
      cab,
      [&](const cab_entry_s& entry) {
        out->push_back(entry);
        return -1;
      },
      [](const cab_entry_s&, int) { return true; });
  if (e == cab_error_e::none) return true;
  // An error found midway must leave no partial list.
  out->clear();
  *why = error_text(e);
  return false;
}

bool cab_extract(const std::string& cab, std::string_view name, const std::string& folder, std::string_view as_name,
                 std::string* why) {
  // A plain as_name keeps the renamed file inside folder; one with a slash could lead out of it.
  if (!cab_plain_name(name) || !cab_plain_name(as_name)) return *why = "a name that is not plain", false;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return *why = "folder " + folder + " cannot be opened", false;
  static std::atomic<unsigned> serial{0};
  // The process id and the counter keep extractions running at once, in other processes or
  // threads, from sharing a temporary name.
  const std::string tmp = ".cab." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  bool found = false, done = false;
  int fd = -1;
  const cab_error_e e = cab_walk(
      cab,
      [&](const cab_entry_s& entry) {
        if (!ascii_iequals(entry.name, name)) return -1;
        found = true;
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        return fd < 0 ? -2 : fd;
      },
      [&](const cab_entry_s&, int) {
        done = true;
        return false;  // the one wanted entry is out
      });
  if (fd >= 0) ::close(fd);
  // Success is judged by done, not by e: a walk that got its entry ends as stopped. The rename
  // replaces an existing as_name in one step, so a reader does not see a half-written file.
  if (done && ::renameat(dir, tmp.c_str(), dir, std::string(as_name).c_str()) != 0) {
    done = false;
    *why = "cannot rename into " + std::string(as_name);
  } else if (!done) {
    *why = !found && e == cab_error_e::none ? "no entry " + std::string(name)
           : found && fd < 0                ? "cannot create a file in " + folder
                                            : error_text(e);
  }
  // Also reached when the rename failed, since done was reset above.
  if (!done && fd >= 0) ::unlinkat(dir, tmp.c_str(), 0);
  ::close(dir);
  return done;
}

}  // namespace plat
