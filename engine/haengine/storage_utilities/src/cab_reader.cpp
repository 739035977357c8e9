#include "storage_utilities/cab_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mspack.h>

#include "platform/fs.h"
#include "platform/volumes.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace win32::compress {
namespace {

// Where FDI would write an entry: the descriptor the receiver handed back.
const char* const target_marker = "\x01" "receiver's descriptor";

struct cab_file_s {
  int fd = -1;
  bool owned = true;
};

}  // namespace

struct cab_system_s {
  mspack_system sys;
  int target_fd = -1;
};

namespace {

mspack_file* sys_open(mspack_system* self, const char* name, int mode) {
  auto* s = reinterpret_cast<cab_system_s*>(self);
  auto* f = new cab_file_s;
  if (name == target_marker) {
    if (mode != MSPACK_SYS_OPEN_WRITE || s->target_fd < 0) {
      delete f;
      return nullptr;
    }
    f->fd = s->target_fd;
    f->owned = false;
    return reinterpret_cast<mspack_file*>(f);
  }
  if (mode != MSPACK_SYS_OPEN_READ) {  // nothing but the receiver's descriptor is written
    delete f;
    return nullptr;
  }
  f->fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (f->fd < 0) {
    delete f;
    return nullptr;
  }
  return reinterpret_cast<mspack_file*>(f);
}

void sys_close(mspack_file* file) {
  auto* f = reinterpret_cast<cab_file_s*>(file);
  if (f->owned && f->fd >= 0) ::close(f->fd);
  delete f;
}

int sys_read(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<cab_file_s*>(file);
  for (;;) {
    const ssize_t n = ::read(f->fd, buffer, size_t(bytes));
    if (n < 0 && errno == EINTR) continue;
    return int(n);
  }
}

int sys_write(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<cab_file_s*>(file);
  if (bytes <= 0) return 0;
  return plat::write_all(plat::real_fs(), f->fd, buffer, size_t(bytes)) ? bytes : -1;
}

int sys_seek(mspack_file* file, off_t offset, int mode) {
  auto* f = reinterpret_cast<cab_file_s*>(file);
  const int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR : SEEK_END;
  return ::lseek(f->fd, offset, whence) < 0 ? -1 : 0;
}

off_t sys_tell(mspack_file* file) { return ::lseek(reinterpret_cast<cab_file_s*>(file)->fd, 0, SEEK_CUR); }
void sys_message(mspack_file*, const char*, ...) {}
void* sys_alloc(mspack_system*, size_t bytes) { return ::operator new(bytes, std::nothrow); }
void sys_free(void* p) { ::operator delete(p); }
void sys_copy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }


// The receiver of this thread's notifications, and whether any thread set one.
thread_local cab_reader::fdi_callback_i* current_receiver = nullptr;
std::atomic<bool> receiver_stored{false};

int fdi_error_of(int mspack_error) {
  switch (mspack_error) {
    case MSPACK_ERR_OK: return FDIERROR_NONE;
    case MSPACK_ERR_OPEN: return FDIERROR_CABINET_NOT_FOUND;
    case MSPACK_ERR_SIGNATURE: return FDIERROR_NOT_A_CABINET;
    case MSPACK_ERR_NOMEMORY: return FDIERROR_ALLOC_FAIL;
    case MSPACK_ERR_DECRUNCH: return FDIERROR_MDI_FAIL;
    case MSPACK_ERR_WRITE: return FDIERROR_TARGET_FILE;
    default: return FDIERROR_CORRUPT_CABINET;
  }
}

std::string latin1_to_utf8(const char* s) {
  std::u16string w;
  for (; *s; ++s) w.push_back(char16_t(static_cast<unsigned char>(*s)));
  return wstring_to_utf8(w);
}

bool iequal_ascii(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

// DosDateTimeToFileTime, as the seconds since 1970 it stands for (local time
// is UTC here).
bool dos_time(uint16_t date, uint16_t time, struct timespec* out) {
  struct tm t{};
  t.tm_year = 80 + (date >> 9);
  t.tm_mon = ((date >> 5) & 15) - 1;
  t.tm_mday = date & 31;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 63;
  t.tm_sec = (time & 31) * 2;
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59) return false;
  out->tv_sec = ::timegm(&t);
  out->tv_nsec = 0;
  return true;
}

}  // namespace

void cab_reader::set_current_receiver(fdi_callback_i* r) {
  current_receiver = r;
  if (r) receiver_stored = true;
}

intptr_t cab_reader::fdi_callback(int type, FDINOTIFICATION& n) {
  fdi_callback_i* r = receiver_stored ? current_receiver : nullptr;
  if (!r) return 0;
  switch (type) {
    case fdintCABINET_INFO: return r->cabinet_info(n);
    case fdintPARTIAL_FILE: return r->partial_file(n);
    case fdintCOPY_FILE: return r->copy_file(n);
    case fdintCLOSE_FILE_INFO: return r->close_file_info(n);
    case fdintNEXT_CABINET: return r->next_cabinet(n);
    case fdintENUMERATE: return r->enumerate(n);
    default: return 0;
  }
}

cab_reader::cab_reader(const std::u16string& path)
    : _path(path),
      _system(new cab_system_s{{sys_open, sys_close, sys_read, sys_write, sys_seek, sys_tell, sys_message, sys_alloc,
                                sys_free, sys_copy, nullptr},
                               -1}) {
  ZKTR_ENTRY("cab_reader::cab_reader");
  _fdi = mspack_create_cab_decompressor(&_system->sys);
  if (!_fdi) {
    ZKTR_PRINT(TR_ERROR, "FDICreate failed in cab_reader.");
    return;
  }
  const int fd = plat::map_engine_path(wstring_to_utf8(path), &_host_path, false)
                     ? ::open(_host_path.c_str(), O_RDONLY | O_CLOEXEC)
                     : -1;
  if (fd < 0) {
    ZKTR_PRINT(TR_ERROR, "Open file %s failed in cab_reader.", wstring_to_utf8(path).c_str());
    mspack_destroy_cab_decompressor(_fdi);
    _fdi = nullptr;
    return;
  }
  ::close(fd);
  _cabinet = _fdi->open(_fdi, _host_path.c_str());
  if (!_cabinet) {
    _erf.erfOper = fdi_error_of(_fdi->last_error(_fdi));
    _erf.fError = true;
    ZKTR_PRINT(TR_ERROR, "FDIIsCabinet failed in cab_reader.");
    mspack_destroy_cab_decompressor(_fdi);
    _fdi = nullptr;
    return;
  }
  _status = 0;
}

cab_reader::~cab_reader() {
  if (_fdi && _cabinet) _fdi->close(_fdi, _cabinet);
  if (_fdi) mspack_destroy_cab_decompressor(_fdi);
  delete _system;
}

bool cab_reader::start_fdi_copy() {
  _erf = ERF();
  if (!_fdi || !_cabinet) {
    _erf.erfOper = FDIERROR_CABINET_NOT_FOUND;
    _erf.fError = true;
    return false;
  }
  const file_system::file f(_path);
  const std::string name = wstring_to_utf8(f.name()), folder = wstring_to_utf8(f.parent_path());
  FDINOTIFICATION info;
  info.psz1 = name.c_str();
  info.psz2 = name.c_str();
  info.psz3 = folder.c_str();
  fdi_callback(fdintCABINET_INFO, info);
  auto fail = [&](int oper) {
    _erf.erfOper = oper;
    _erf.fError = true;
    return false;
  };
  for (mscabd_file* e = _cabinet->files; e; e = e->next) {
    const std::string entry = (e->attribs & MSCAB_ATTRIB_UTF_NAME) ? std::string(e->filename) : latin1_to_utf8(e->filename);
    FDINOTIFICATION n;
    n.cb = int32_t(e->length);
    n.psz1 = entry.c_str();
    n.date = uint16_t(((e->date_y - 1980) & 0x7F) << 9 | (e->date_m & 15) << 5 | (e->date_d & 31));
    n.time = uint16_t((e->time_h & 31) << 11 | (e->time_m & 63) << 5 | ((e->time_s / 2) & 31));
    n.attribs = uint16_t(e->attribs);
    const intptr_t fd = fdi_callback(fdintCOPY_FILE, n);
    if (fd == -1) return fail(FDIERROR_USER_ABORT);
    if (fd == 0) continue;
    _system->target_fd = int(fd);
    const int rc = _fdi->extract(_fdi, e, target_marker);
    _system->target_fd = -1;
    n.hf = fd;
    if (rc != MSPACK_ERR_OK) {
      ::close(int(fd));
      return fail(fdi_error_of(rc));
    }
    const intptr_t done = fdi_callback(fdintCLOSE_FILE_INFO, n);
    if (done == -1 || done == 0) return fail(FDIERROR_USER_ABORT);
  }
  return true;
}

bool cab_reader::list(std::u16string& out) {
  cab_lister lister(out);
  set_current_receiver(&lister);
  const bool ok = start_fdi_copy();
  set_current_receiver(nullptr);
  return ok;
}

intptr_t cab_reader::cab_lister::copy_file(FDINOTIFICATION& n) {
  _out += utf8_to_wstring(n.psz1) + u"\n";
  return 0;
}

std::u16string cab_reader::cab_extractor::_target() const {
  std::u16string folder = _folder;
  if (folder.empty() || (folder.back() != u'\\' && folder.back() != u'/')) folder += u'\\';
  return folder + (_new_name ? std::u16string(_new_name) : _name);
}

intptr_t cab_reader::cab_extractor::copy_file(FDINOTIFICATION& n) {
  if (_name_utf8.empty()) _name_utf8 = wstring_to_utf8(_name);
  if (!iequal_ascii(_name_utf8, n.psz1)) return 0;
  std::string host;
  const int fd = plat::map_engine_path(wstring_to_utf8(_target()), &host, false)
                     ? ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)
                     : -1;
  if (fd < 0) {
    _could_not_create = true;
    return 0;
  }
  _matched = true;
  return fd;
}

intptr_t cab_reader::cab_extractor::close_file_info(FDINOTIFICATION& n) {
  if (!_matched) return 0;
  ::close(int(n.hf));
  const std::u16string target = _target();
  file_system::set_attributes(target, n.attribs);
  struct timespec t{};
  std::string host;
  if (dos_time(n.date, n.time, &t) && plat::map_engine_path(wstring_to_utf8(target), &host, false)) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, t};
    ::utimensat(AT_FDCWD, host.c_str(), times, 0);
  }
  return -1;  // the one wanted file is done
}

bool cab_reader::extract(const std::u16string& name, const std::u16string& folder, const char16_t* new_name) {
  ZKTR_ENTRY("cab_reader::extract");
  if (_status != 0) {
    ZKTR_PRINT(TR_ERROR, "Error in extract %d", _status);
    return false;
  }
  cab_extractor extractor(name, folder, new_name);
  set_current_receiver(&extractor);
  const bool ran = start_fdi_copy();
  set_current_receiver(nullptr);
  if (ran) {
    ZKTR_PRINT(TR_DEBUG, "start_fdi_copy is successfully.");
    return false;
  }
  if (extractor.matched()) {
    ZKTR_PRINT(TR_DEBUG, "my_extractor._matched is %s", "matched");
    return _erf.erfOper == FDIERROR_USER_ABORT;
  }
  return false;
}

std::u16string cab_reader::error_text(int oper) {
  static const char16_t* const texts[] = {
      u"No error",
      u"Cabinet not found",
      u"Cabinet file does not have the correct format",
      u"Cabinet file has an unknown version number",
      u"Cabinet file is corrupt",
      u"Could not allocate enough memory",
      u"Unknown compression type in a cabinet folder",
      u"Failure decompressing data from a cabinet file",
      u"Failure writing to target file",
      u"Cabinets in a set do not have the same RESERVE sizes",
      u"Cabinet returned on fdintNEXT_CABINET is incorrect",
      u"FDI aborted",
  };
  return oper >= 0 && oper < int(sizeof texts / sizeof texts[0]) ? texts[oper] : u"<unknow file>";
}

std::u16string cab_reader::error_text() const { return error_text(_erf.erfOper); }

}  // namespace win32::compress
