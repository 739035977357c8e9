#include "storage_utilities/cab_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "platform/cabinet.h"
#include "platform/fs.h"
#include "platform/volumes.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace win32::compress {
namespace {

// The receiver of this thread's notifications, and whether any thread set one.
thread_local cab_reader::fdi_callback_i* current_receiver = nullptr;
std::atomic<bool> receiver_stored{false};

int fdi_error_of(plat::cab_error_e e) {
  switch (e) {
    case plat::cab_error_e::none: return FDIERROR_NONE;
    case plat::cab_error_e::open: return FDIERROR_CABINET_NOT_FOUND;
    case plat::cab_error_e::not_a_cabinet: return FDIERROR_NOT_A_CABINET;
    case plat::cab_error_e::no_memory: return FDIERROR_ALLOC_FAIL;
    case plat::cab_error_e::decompress: return FDIERROR_MDI_FAIL;
    case plat::cab_error_e::write: return FDIERROR_TARGET_FILE;
    case plat::cab_error_e::stopped: return FDIERROR_USER_ABORT;
    default: return FDIERROR_CORRUPT_CABINET;
  }
}

FDINOTIFICATION notification_of(const plat::cab_entry_s& e) {
  FDINOTIFICATION n;
  n.cb = int32_t(e.size);
  n.psz1 = e.name.c_str();
  n.date = e.date;
  n.time = e.time;
  n.attribs = e.attribs;
  return n;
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

cab_reader::cab_reader(const std::u16string& path) : _path(path) {
  ZKTR_ENTRY("cab_reader::cab_reader");
  const int fd = plat::map_engine_path(wstring_to_utf8(path), &_host_path, false)
                     ? ::open(_host_path.c_str(), O_RDONLY | O_CLOEXEC)
                     : -1;
  if (fd < 0) {
    ZKTR_PRINT(TR_ERROR, "Open file %s failed in cab_reader.", wstring_to_utf8(path).c_str());
    return;
  }
  ::close(fd);
  // FDIIsCabinet: the whole directory read and within the bounds.
  const plat::cab_error_e e =
      plat::cab_walk(_host_path, [](const plat::cab_entry_s&) { return -1; }, [](const plat::cab_entry_s&, int) { return true; });
  if (e != plat::cab_error_e::none) {
    _erf.erfOper = fdi_error_of(e);
    _erf.fError = true;
    ZKTR_PRINT(TR_ERROR, "FDIIsCabinet failed in cab_reader.");
    return;
  }
  _status = 0;
}

cab_reader::~cab_reader() = default;

bool cab_reader::start_fdi_copy() {
  _erf = ERF();
  auto fail = [&](int oper) {
    _erf.erfOper = oper;
    _erf.fError = true;
    return false;
  };
  if (_status != 0) return fail(FDIERROR_CABINET_NOT_FOUND);
  const file_system::file f(_path);
  const std::string name = wstring_to_utf8(f.name()), folder = wstring_to_utf8(f.parent_path());
  FDINOTIFICATION info;
  info.psz1 = name.c_str();
  info.psz2 = name.c_str();
  info.psz3 = folder.c_str();
  fdi_callback(fdintCABINET_INFO, info);
  int pending = -1;  // handed out and not yet told closed
  const plat::cab_error_e e = plat::cab_walk(
      _host_path,
      [&](const plat::cab_entry_s& entry) {
        FDINOTIFICATION n = notification_of(entry);
        const intptr_t fd = fdi_callback(fdintCOPY_FILE, n);
        if (fd == -1) return -2;
        if (fd == 0) return -1;
        pending = int(fd);
        return pending;
      },
      [&](const plat::cab_entry_s& entry, int fd) {
        pending = -1;
        FDINOTIFICATION n = notification_of(entry);
        n.hf = fd;
        const intptr_t done = fdi_callback(fdintCLOSE_FILE_INFO, n);
        return done != -1 && done != 0;
      });
  if (pending >= 0) ::close(pending);
  return e == plat::cab_error_e::none ? true : fail(fdi_error_of(e));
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
