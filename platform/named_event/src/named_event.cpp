#include "named_event/named_event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "named_folder.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace plat {

// The whole state is one word that the kernel waits on (a futex of a shared
// mapping): no lock, no waiter record, nothing a process that dies at any
// point can leave held or half-changed for the others.
struct named_event_c::shared_s {
  uint32_t magic;
  uint32_t state;  // 0 not set, 1 set
  uint32_t kind;   // event_reset_e, fixed by the creator
};

namespace {

// "VEV3"; "VEV2" had no kind word, "VEV1" held a process-shared condition variable
constexpr uint32_t event_magic = 0x56455633;

std::atomic_ref<uint32_t> word(named_event_c::shared_s* s) { return std::atomic_ref<uint32_t>(s->state); }

long futex(uint32_t* addr, int op, uint32_t value, const timespec* until) {
  return ::syscall(SYS_futex, addr, op, value, until, nullptr, FUTEX_BITSET_MATCH_ANY);
}

std::string_view strip_prefix(std::string_view name) {
  for (std::string_view p : {"Global\\", "Local\\"})
    if (name.size() > p.size() && name.substr(0, p.size()) == p) return name.substr(p.size());
  return name;
}

// The event's first page, made under a temporary name (named_folder.h).
bool create_state_file(const std::string& path, event_reset_e kind) {
  return named_detail::create_by_rename(path, [kind](int fd) {
    const named_event_c::shared_s init{event_magic, 0, static_cast<uint32_t>(kind)};
    return ::write(fd, &init, sizeof(init)) == static_cast<ssize_t>(sizeof(init)) && ::fsync(fd) == 0;
  });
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
  if (file == "." || file == ".." || file == ".lock") return {};
  return host_path("named_events/" + file);
}

named_event_c::~named_event_c() { close(); }

bool named_event_c::open(std::string_view name, event_reset_e kind) { return open_as(name, kind, false); }

bool named_event_c::open_existing(std::string_view name) { return open_as(name, event_reset_e::manual, true); }

bool named_event_c::open_as(std::string_view name, event_reset_e kind, bool existing_only) {
  close();
  const std::string path = state_file(name);
  int lock_fd = -1, fd = -1;
  if (!named_detail::lock_and_open(path, "named_events", lock_fd, fd)) return false;
  shared_s* s = fd >= 0 ? named_detail::map_shared<shared_s>(fd, event_magic) : nullptr;
  // Every open handle holds a shared lock on the file: an event none holds
  // is gone. Openers take turns under the folder lock, so no other opener
  // takes its lock between this test and ours.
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
  if (!s) {
    s = named_detail::recreate_and_map<shared_s>(path, fd, event_magic,
                                                 [kind](const std::string& p) { return create_state_file(p, kind); });
  }
  if (s && ::flock(fd, LOCK_SH) != 0) {
    ::munmap(s, sizeof(shared_s));
    s = nullptr;
  }
  const int err = errno;
  ::close(lock_fd);  // drops the lock
  if (!s) {
    if (fd >= 0) ::close(fd);
    set_last_error(err ? win_error_from_errno(err) : ERROR_INVALID_DATA);
    return false;
  }
  _shared = s;
  _holder_fd = fd;
  return true;
}

void named_event_c::close() {
  if (_shared) ::munmap(_shared, sizeof(shared_s));
  if (_holder_fd >= 0) ::close(_holder_fd);
  _shared = nullptr;
  _holder_fd = -1;
}

event_reset_e named_event_c::kind() const {
  return _shared && std::atomic_ref<uint32_t>(_shared->kind).load() == uint32_t(event_reset_e::automatic)
             ? event_reset_e::automatic
             : event_reset_e::manual;
}

namespace {

// The waiters of this process on the installed clock: they sleep on the
// clock's condition wait, which a set() of this process notifies.
struct clocked_waiters_s {
  std::mutex lock;
  std::condition_variable set;
  std::atomic<int> count{0};
};
clocked_waiters_s& clocked_waiters() {
  static auto* w = new clocked_waiters_s;
  return *w;
}

}  // namespace

bool named_event_c::set() {
  if (!_shared) return false;
  // Only the setter that changed it wakes: waiters look at the word before they sleep.
  if (word(_shared).exchange(1) == 0) {
    futex(&_shared->state, FUTEX_WAKE, INT_MAX, nullptr);
    clocked_waiters_s& w = clocked_waiters();
    if (w.count.load() > 0) {
      // Under the lock: a waiter between its look at the word and its sleep holds it.
      std::lock_guard<std::mutex> l(w.lock);
      w.set.notify_all();
    }
  }
  return true;
}

bool named_event_c::reset() {
  if (!_shared) return false;
  word(_shared).store(0);
  return true;
}

bool named_event_c::is_set() const { return _shared && word(_shared).load() != 0; }

uint32_t named_event_c::wait(uint32_t timeout_ms) const {
  if (!_shared) return WAIT_FAILED;
  const timespec until = named_detail::deadline_after(timeout_ms);
  const bool automatic = kind() == event_reset_e::automatic;
  // An auto-reset event goes to the one waiter whose exchange takes the 1;
  // the others sleep on.
  auto take = [&] {
    if (!automatic) return word(_shared).load() != 0;
    uint32_t one = 1;
    return word(_shared).compare_exchange_strong(one, 0);
  };
  for (;;) {
    if (take()) return WAIT_OBJECT_0;
    if (timeout_ms == 0) return WAIT_TIMEOUT;
    // Sleeps only while the word still reads 0; an absolute monotonic end,
    // so a spurious wake-up does not stretch the wait.
    const long rc = futex(&_shared->state, FUTEX_WAIT_BITSET, 0, timeout_ms == INFINITE_WAIT ? nullptr : &until);
    if (rc != 0 && errno == ETIMEDOUT) return take() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    if (rc != 0 && errno != EAGAIN && errno != EINTR) return WAIT_FAILED;
  }
}

uint32_t named_event_c::wait_on_clock(uint32_t timeout_ms) const {
  clock_c& c = clock();
  if (&c == &real_clock() || !_shared || timeout_ms == 0) return wait(timeout_ms);
  const int64_t deadline = timeout_ms == INFINITE_WAIT ? INT64_MAX : c.mono_ms() + int64_t(timeout_ms);
  clocked_waiters_s& w = clocked_waiters();
  std::unique_lock<std::mutex> l(w.lock);
  ++w.count;
  uint32_t result = WAIT_TIMEOUT;
  for (;;) {
    if (wait(0) == WAIT_OBJECT_0) {
      result = WAIT_OBJECT_0;
      break;
    }
    if (c.mono_ms() >= deadline) break;
    c.wait_until(w.set, l, deadline);
  }
  --w.count;
  return result;
}

namespace named_detail {

int lock_folder(const std::string& dir) {
  if (!make_dirs(dir)) {
    set_last_error_from_errno();
    return -1;
  }
  // The engine's named objects are its own: no other account opens them.
  ::chmod(dir.c_str(), 0700);
  const int fd = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_last_error_from_errno();
    return -1;
  }
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return fd;
}

bool lock_and_open(const std::string& path, const char* folder, int& lock_fd, int& fd) {
  fd = -1;
  if (path.empty()) {
    set_last_error(ERROR_INVALID_NAME);
    return false;
  }
  lock_fd = lock_folder(host_path(folder));
  if (lock_fd < 0) return false;
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  return true;
}

timespec deadline_after(uint32_t ms) {
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += long(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  return until;
}

}  // namespace named_detail

}  // namespace plat
