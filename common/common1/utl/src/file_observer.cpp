#include "utl/file_observer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "mtk/thread.h"
#include "platform/host_root.h"
#include "tlog/zktr.h"
#include "tlog/zktr_api.h"

namespace {
// As large as the notification buffer of the folder watch it replaces.
constexpr size_t notify_buffer_size = 17152;
}  // namespace

void tlog_file_observer_c::update() {
  char text[16] = {};
  size_t size = sizeof text;
  zktr_reparse_file(text, size, nullptr);
}

file_observer_subject_c::~file_observer_subject_c() {
  mtk_lock_c lock(&_cs);
  while (_observers.num()) {
    _observers.first();
    _observers.remove_current();
  }
}

void file_observer_subject_c::add_observer(file_observer_c* observer) {
  if (!observer) return;
  mtk_lock_c lock(&_cs);
  _observers.append(observer);
}

void file_observer_subject_c::remove_observer(file_observer_c* observer) {
  mtk_lock_c lock(&_cs);
  const uint64_t n = _observers.num();
  for (uint64_t i = 0; i < n; ++i) {
    const void* o = i == 0 ? _observers.first() : _observers.next();
    if (o == observer) {
      _observers.remove_current();
      return;
    }
  }
}

void file_observer_subject_c::update_observers() {
  if (!_enabled.load(std::memory_order_relaxed)) return;
  mtk_lock_c lock(&_cs);
  const uint64_t n = _observers.num();
  for (uint64_t i = 0; i < n; ++i) {
    auto* o = static_cast<file_observer_c*>(const_cast<void*>(i == 0 ? _observers.first() : _observers.next()));
    if (o) o->update();
  }
}

std::string windows_file_observer_subject_c::watched_name(const std::string& program_name) {
  const size_t dot = program_name.rfind('.');
  return dot == std::string::npos ? program_name + ".tlog" : program_name.substr(0, dot + 1) + "tlog";
}

windows_file_observer_subject_c::windows_file_observer_subject_c() {
  _name = watched_name(plat::program_file_name());
  _start(plat::host_root());
}

windows_file_observer_subject_c::windows_file_observer_subject_c(const char* folder, const char* file_name) {
  _name = file_name ? file_name : "";
  _start(folder ? folder : "");
}

void windows_file_observer_subject_c::_start(const std::string& folder) {
  ZKTR_ENTRY("windows_file_observer_subject_c::windows_file_observer_subject_c");
  _inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (_inotify < 0 || ::inotify_add_watch(_inotify, (folder + "/").c_str(), IN_MODIFY | IN_ONLYDIR) < 0) {
    ZKTR_PRINT(TR_ERROR, "cannot open engine folder to monitor!");
    if (_inotify >= 0) ::close(_inotify);
    _inotify = -1;
    return;
  }
  _wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (_wake < 0) {
    ZKTR_PRINT(TR_ERROR, "create io completion port for tlog monitor failed!");
    return;
  }
  ZKTR_PRINT(TR_DEBUG, "Creating ---Trace monitor thread--- to monitor tlog file.");
  _thread = new mtk_thread_c(_monitor, this, "Trace monitor thread", 0);
}

void windows_file_observer_subject_c::_monitor(void* arg) {
  ZKTR_ENTRY("windows_file_observer_subject_c::_monitor");
  auto* self = static_cast<windows_file_observer_subject_c*>(arg);
  // Aligned for the event records read into it.
  auto* buffer = new uint64_t[notify_buffer_size / sizeof(uint64_t)];
  ZKTR_PRINT(TR_DEBUG, "----Monitoring tlog file change----");
  while (!self->_stop) {
    pollfd fds[2] = {{self->_inotify, POLLIN, 0}, {self->_wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ZKTR_PRINT(TR_ERROR, "Error in GetQueuedCompletionStatus, error = %d\n", errno);
      break;
    }
    if (self->_stop) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t n = ::read(self->_inotify, buffer, notify_buffer_size);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      ZKTR_PRINT(TR_ERROR, "Error in ReadDirectoryChangesW, error = %d\n", errno);
      break;
    }
    const char* p = reinterpret_cast<const char*>(buffer);
    const char* end = p + n;
    while (p + sizeof(inotify_event) <= end) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      if ((ev->mask & IN_MODIFY) && ev->len && self->_name == ev->name) self->update_observers();
      if (self->_stop) break;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  delete[] buffer;
}

windows_file_observer_subject_c::~windows_file_observer_subject_c() {
  ZKTR_ENTRY("windows_file_observer_subject_c::~windows_file_observer_subject_c");
  _stop = true;
  if (_wake >= 0) {
    const uint64_t one = 1;
    if (::write(_wake, &one, sizeof one) < 0) ZKTR_PRINT(TR_ERROR, "cannot wake the trace monitor thread");
  }
  ZKTR_PRINT(TR_DEBUG, "Exit trace monitor thread.");
  if (_thread) {
    _thread->wait(4294967295u);
    delete _thread;
    _thread = nullptr;
  }
  ZKTR_PRINT(TR_DEBUG, "Close monitor IO Port handle.");
  if (_wake >= 0) ::close(_wake);
  ZKTR_PRINT(TR_DEBUG, "Close monitor folder handle.");
  if (_inotify >= 0) ::close(_inotify);
}
