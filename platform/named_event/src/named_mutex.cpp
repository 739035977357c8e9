#include "named_event/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "named_folder.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HA_NAMED_MUTEX_TIMEDLOCK 1
#include <sanitizer/tsan_interface.h>
#endif
#endif

namespace plat {

struct named_mutex_c::shared_s {
  uint32_t magic;
  uint32_t pad;
  pthread_mutex_t mutex;
};

namespace {

constexpr uint32_t mutex_magic = 0x564d5831;  // "VMX1"

// The file that holds a name's mutex; empty for a name that cannot be one.
std::string mutex_file(std::string_view name) {
  const std::string events = named_event_c::state_file(name);
  if (events.empty()) return {};
  return host_path("named_mutexes/" + events.substr(events.rfind('/') + 1));
}

// As with the events, an initialised page goes in under a temporary name and
// is renamed over whatever stood there.
bool create_mutex_file(const std::string& path) {
  return named_detail::create_by_rename(path, [](int fd) {
    bool ok = ::ftruncate(fd, sizeof(named_mutex_c::shared_s)) == 0;
    void* p = ok ? ::mmap(nullptr, sizeof(named_mutex_c::shared_s), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                 : MAP_FAILED;
    ok = p != MAP_FAILED;
    if (ok) {
      auto* s = static_cast<named_mutex_c::shared_s*>(p);
      pthread_mutexattr_t attr;
      ::pthread_mutexattr_init(&attr);
      ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
      ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      ok = ::pthread_mutex_init(&s->mutex, &attr) == 0;
      ::pthread_mutexattr_destroy(&attr);
      std::atomic_ref<uint32_t>(s->magic).store(mutex_magic);
      ok = ok && ::msync(p, sizeof(named_mutex_c::shared_s), MS_SYNC) == 0;
      ::munmap(p, sizeof(named_mutex_c::shared_s));
    }
    return ok;
  });
}

}  // namespace

named_mutex_c::~named_mutex_c() { close(); }

bool named_mutex_c::open(std::string_view name) { return open_as(name, false); }

bool named_mutex_c::open_existing(std::string_view name) { return open_as(name, true); }

bool named_mutex_c::open_as(std::string_view name, bool existing_only) {
  close();
  const std::string path = mutex_file(name);
  int lock_fd = -1, fd = -1;
  if (!named_detail::lock_and_open(path, "named_mutexes", lock_fd, fd)) return false;
  shared_s* s = fd >= 0 ? named_detail::map_shared<shared_s>(fd, mutex_magic) : nullptr;
  // As with the events: every open handle holds a shared lock on the file,
  // and a file none holds names a mutex that is gone.
  if (s && existing_only && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::munmap(s, sizeof(shared_s));
    s = nullptr;
  }
  if (!s && existing_only) {
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    set_last_error(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!s) s = named_detail::recreate_and_map<shared_s>(path, fd, mutex_magic, create_mutex_file);
  if (s && ::flock(fd, LOCK_SH) != 0) {
    ::munmap(s, sizeof(shared_s));
    s = nullptr;
  }
  const int err = errno;
  ::close(lock_fd);
  if (!s) {
    if (fd >= 0) ::close(fd);
    set_last_error(err ? win_error_from_errno(err) : ERROR_INVALID_DATA);
    return false;
  }
  _shared = s;
  _holder_fd = fd;
  return true;
}

void named_mutex_c::close() {
  while (_count > 0 && _owner == std::this_thread::get_id()) release();
  if (_shared) ::munmap(_shared, sizeof(shared_s));
  if (_holder_fd >= 0) ::close(_holder_fd);
  _shared = nullptr;
  _holder_fd = -1;
  _count = 0;
  _owner = {};
}

uint32_t named_mutex_c::wait(uint32_t timeout_ms) {
  if (!_shared) return WAIT_FAILED;
  if (_count > 0 && _owner == std::this_thread::get_id()) {
    ++_count;
    return WAIT_OBJECT_0;
  }
  int rc;
  if (timeout_ms == INFINITE_WAIT) {
    rc = ::pthread_mutex_lock(&_shared->mutex);
  } else {
#ifdef HA_NAMED_MUTEX_TIMEDLOCK
    // ThreadSanitizer does not see pthread_mutex_clocklock take the mutex and
    // reports every release; its builds wait on the wall clock instead.
    timespec until{};
    ::clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      ++until.tv_sec;
      until.tv_nsec -= 1000000000L;
    }
    rc = ::pthread_mutex_timedlock(&_shared->mutex, &until);
    // Its timedlock sees only a plain success: an owner-died lock, ours all
    // the same, would make the release look like one of an unlocked mutex.
    if (rc == EOWNERDEAD) {
      __tsan_mutex_pre_lock(&_shared->mutex, __tsan_mutex_try_lock);
      __tsan_mutex_post_lock(&_shared->mutex, __tsan_mutex_try_lock, 0);
    }
#else
    const timespec until = named_detail::deadline_after(timeout_ms);
    rc = ::pthread_mutex_clocklock(&_shared->mutex, CLOCK_MONOTONIC, &until);
#endif
  }
  uint32_t result = WAIT_OBJECT_0;
  if (rc == EOWNERDEAD) {
    // The owner died holding it: it is ours now, and usable again.
    ::pthread_mutex_consistent(&_shared->mutex);
    result = WAIT_ABANDONED;
  } else if (rc == ETIMEDOUT) {
    return WAIT_TIMEOUT;
  } else if (rc != 0) {
    set_last_error(win_error_from_errno(rc));
    return WAIT_FAILED;
  }
  _owner = std::this_thread::get_id();
  _count = 1;
  return result;
}

bool named_mutex_c::release() {
  if (!_shared || _count == 0 || _owner != std::this_thread::get_id()) {
    set_last_error(ERROR_NOT_OWNER);
    return false;
  }
  if (--_count == 0) {
    _owner = {};
    ::pthread_mutex_unlock(&_shared->mutex);
  }
  return true;
}

}  // namespace plat
