/*
 * Gives processes a named block of shared memory, backed by a file under the host root and mapped
 * into each opener. Both ways of opening go through open_as, which works under a folder lock and
 * decides by flock whether the section is still held. Each open handle keeps a shared lock on the
 * file until close, so a section ends with its last handle even though its file stays on disk.
 */
#include "named_event/named_section.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "named_event/named_event.h"
#include "named_folder.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace plat {

namespace {
constexpr size_t section_max = 1u << 20;
}

std::string named_section_c::section_file(std::string_view name) {
  const std::string events = named_event_c::state_file(name);
  if (events.empty()) return {};
  // Only the last path component of the event's state file is kept, so sections follow the same
  // name rules as events.
  return host_path("named_sections/" + events.substr(events.rfind('/') + 1));
}

named_section_c::~named_section_c() { close(); }

bool named_section_c::create(std::string_view name, size_t size) { return open_as(name, size, false); }

bool named_section_c::open_existing(std::string_view name, size_t size) { return open_as(name, size, true); }

bool named_section_c::open_as(std::string_view name, size_t size, bool existing_only) {
  close();
  if (size == 0 || size > section_max) return fail_with_error(ERROR_INVALID_PARAMETER);
  const std::string path = section_file(name);
  int lock_fd = -1, fd = -1;
  if (!named_detail::lock_and_open(path, "named_sections", lock_fd, fd)) return false;
  // Openers take turns under the folder lock; a file no handle holds is a
  // section that is gone.
  const bool living = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  uint32_t error = 0;
  if (!living && existing_only) {
    error = ERROR_FILE_NOT_FOUND;
  } else if (!living) {
    // Closing the old descriptor also drops the exclusive lock the probe just took. The
    // replacement is a new file grown by ftruncate, so its bytes read as zero.
    if (fd >= 0) ::close(fd);
    fd = -1;
    const bool made = named_detail::create_by_rename(path, [size](int f) { return ::ftruncate(f, off_t(size)) == 0; });
    fd = made ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) error = win_error_from_errno(errno ? errno : EIO);
  }
  struct stat st {};
  // The first creator's size binds: with a living section of 528 bytes, asking for 512 fails here,
  // through create as well.
  if (!error && (::fstat(fd, &st) != 0 || st.st_size != off_t(size))) error = ERROR_INVALID_PARAMETER;
  void* view = MAP_FAILED;
  if (!error) {
    view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The shared lock must be held before the folder lock is let go, or the next opener would take
    // this section for a dead one and replace it.
    if (view == MAP_FAILED || ::flock(fd, LOCK_SH) != 0) error = win_error_from_errno(errno ? errno : EIO);
  }
  ::close(lock_fd);
  if (error) {
    if (view != MAP_FAILED) ::munmap(view, size);
    if (fd >= 0) ::close(fd);
    return fail_with_error(error);
  }
  _view = view;
  _size = size;
  _holder_fd = fd;
  return true;
}

void named_section_c::close() {
  if (_view) ::munmap(_view, _size);
  if (_holder_fd >= 0) ::close(_holder_fd);
  _view = nullptr;
  _size = 0;
  _holder_fd = -1;
}

}  // namespace plat
