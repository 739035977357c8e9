#include "named_event/named_event.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace plat {

// Process-shared, robust: a process that dies holding the mutex does not
// block the others.
struct named_event_c::shared_s {
  uint32_t magic;
  uint32_t state;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

namespace {

constexpr uint32_t event_magic = 0x56455631;  // "VEV1"

bool lock(pthread_mutex_t* m) {
  const int rc = pthread_mutex_lock(m);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    return true;
  }
  return rc == 0;
}

std::string_view strip_prefix(std::string_view name) {
  for (std::string_view p : {"Global\\", "Local\\"})
    if (name.size() > p.size() && name.substr(0, p.size()) == p) return name.substr(p.size());
  return name;
}

// Builds an initialised page in a temporary file and renames it into place,
// so no opener ever maps a half-initialised event.
bool create_state_file(const std::string& path) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, sizeof(named_event_c::shared_s)) == 0;
  void* p = ok ? ::mmap(nullptr, sizeof(named_event_c::shared_s), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
               : MAP_FAILED;
  if (p != MAP_FAILED) {
    auto* s = static_cast<named_event_c::shared_s*>(p);
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&s->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&s->cond, &ca);
    pthread_condattr_destroy(&ca);
    s->state = 0;
    s->magic = event_magic;
    ::munmap(p, sizeof(named_event_c::shared_s));
  } else {
    ok = false;
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  // link() fails when another process won the race; its page is as good.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

std::string named_event_c::state_file(std::string_view name) {
  const std::string_view base = strip_prefix(name);
  if (base.empty() || base.size() > 200) return {};
  std::string file;
  for (char c : base) {
    if (c == '/' || c == '\\' || c == 0) return {};
    file += c;
  }
  if (file == "." || file == "..") return {};
  return host_path("named_events/" + file);
}

named_event_c::~named_event_c() { close(); }

bool named_event_c::open(std::string_view name) {
  close();
  const std::string path = state_file(name);
  if (path.empty()) {
    set_last_error(ERROR_INVALID_NAME);
    return false;
  }
  if (!make_dirs(host_path("named_events"))) {
    set_last_error_from_errno();
    return false;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!create_state_file(path)) {
      set_last_error_from_errno();
      return false;
    }
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    set_last_error_from_errno();
    return false;
  }
  struct stat st {};
  void* p = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(shared_s)))
    p = ::mmap(nullptr, sizeof(shared_s), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED || static_cast<shared_s*>(p)->magic != event_magic) {
    if (p != MAP_FAILED) ::munmap(p, sizeof(shared_s));
    set_last_error(ERROR_INVALID_DATA);
    return false;
  }
  _shared = static_cast<shared_s*>(p);
  return true;
}

void named_event_c::close() {
  if (_shared) ::munmap(_shared, sizeof(shared_s));
  _shared = nullptr;
}

bool named_event_c::set() {
  if (!_shared || !lock(&_shared->mutex)) return false;
  _shared->state = 1;
  pthread_cond_broadcast(&_shared->cond);
  pthread_mutex_unlock(&_shared->mutex);
  return true;
}

bool named_event_c::reset() {
  if (!_shared || !lock(&_shared->mutex)) return false;
  _shared->state = 0;
  pthread_mutex_unlock(&_shared->mutex);
  return true;
}

bool named_event_c::is_set() const {
  if (!_shared || !lock(&_shared->mutex)) return false;
  const bool s = _shared->state != 0;
  pthread_mutex_unlock(&_shared->mutex);
  return s;
}

uint32_t named_event_c::wait(uint32_t timeout_ms) const {
  if (!_shared || !lock(&_shared->mutex)) return WAIT_FAILED;
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += timeout_ms / 1000;
  until.tv_nsec += long(timeout_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  uint32_t result = WAIT_OBJECT_0;
  while (_shared->state == 0) {
    const int rc = timeout_ms == INFINITE_WAIT ? pthread_cond_wait(&_shared->cond, &_shared->mutex)
                                               : pthread_cond_timedwait(&_shared->cond, &_shared->mutex, &until);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&_shared->mutex);
    if (rc == ETIMEDOUT) {
      result = _shared->state ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
      break;
    }
  }
  pthread_mutex_unlock(&_shared->mutex);
  return result;
}

}  // namespace plat
