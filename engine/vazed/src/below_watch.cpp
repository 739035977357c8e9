#include "below_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vazed {
namespace {

// The largest handle a file system gives (MAX_HANDLE_SZ).
constexpr size_t handle_max = 128;

std::string key_of(const void* fsid, const file_handle* fh) {
  std::string key(static_cast<const char*>(fsid), 8);
  key.append(reinterpret_cast<const char*>(&fh->handle_type), sizeof fh->handle_type);
  key.append(reinterpret_cast<const char*>(fh->f_handle), fh->handle_bytes);
  return key;
}

// The key fanotify's events give the file open at fd; empty when it has none.
std::string key_of_fd(int fd) {
  struct statfs sf {};
  alignas(file_handle) unsigned char room[sizeof(file_handle) + handle_max];
  auto* fh = reinterpret_cast<file_handle*>(room);
  fh->handle_bytes = handle_max;
  int mount_id = 0;
  if (::fstatfs(fd, &sf) != 0 || ::name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) != 0) return {};
  return key_of(&sf.f_fsid, fh);
}

}  // namespace

below_watch_c::below_watch_c(changed_f changed, std::string* why) : _changed(std::move(changed)) {
  _fan = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
  if (_fan < 0) {
    *why = std::string("fanotify: ") + std::strerror(errno);
    return;
  }
  _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake < 0) {
    *why = std::string("eventfd: ") + std::strerror(errno);
    ::close(_fan);
    _fan = -1;
    return;
  }
  _reader = std::thread([this] { _run(); });
}

below_watch_c::~below_watch_c() {
  if (_reader.joinable()) {
    const uint64_t one = 1;
    if (::write(_wake, &one, sizeof one) != sizeof one) {
      // An eventfd's counter takes a write unless it is full, and it is read only at the end.
    }
    _reader.join();
  }
  if (_wake >= 0) ::close(_wake);
  if (_fan >= 0) ::close(_fan);
}

void below_watch_c::held(int fd, dev_t dev, ino_t ino) {
  if (!on()) return;
  std::lock_guard<std::mutex> g(_mu);
  watched_s& w = _files[{dev, ino}];
  if (w.opens++ > 0) return;
  w.key = key_of_fd(fd);
  // Unwatched, the file is as before: its reader reads afresh only once it opens it again.
  if (w.key.empty() || ::fanotify_mark(_fan, FAN_MARK_ADD | FAN_MARK_INODE, FAN_MODIFY, fd, nullptr) != 0) {
    w.key.clear();
    return;
  }
  _keys[w.key] = {dev, ino};
}

void below_watch_c::let_go(int fd, dev_t dev, ino_t ino) {
  if (!on()) return;
  std::lock_guard<std::mutex> g(_mu);
  auto it = _files.find({dev, ino});
  if (it == _files.end() || --it->second.opens > 0) return;
  if (!it->second.key.empty()) {
    ::fanotify_mark(_fan, FAN_MARK_REMOVE | FAN_MARK_INODE, FAN_MODIFY, fd, nullptr);
    _keys.erase(it->second.key);
  }
  _files.erase(it);
}

// Events are packed at their lengths, not aligned: each part is copied out before it is read.
void below_watch_c::_run() {
  std::vector<char> buf(64 << 10);
  const pid_t own = ::getpid();
  for (;;) {
    pollfd p[2] = {{_fan, POLLIN, 0}, {_wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const ssize_t n = ::read(_fan, buf.data(), buf.size());
    if (n <= 0) continue;
    for (size_t at = 0; at + sizeof(fanotify_event_metadata) <= static_cast<size_t>(n);) {
      fanotify_event_metadata m{};
      std::memcpy(&m, buf.data() + at, sizeof m);
      if (m.vers != FANOTIFY_METADATA_VERSION || m.event_len < sizeof m || m.metadata_len < sizeof m ||
          m.metadata_len > m.event_len || at + m.event_len > static_cast<size_t>(n))
        return;
      if (m.mask & FAN_Q_OVERFLOW) {
        std::vector<file_k> all;
        {
          std::lock_guard<std::mutex> g(_mu);
          for (const auto& [file, w] : _files) all.push_back(file);
        }
        for (const file_k& f : all) _changed(f.first, f.second);
      } else if (m.pid != own) {
        _event(buf.data() + at + m.metadata_len, m.event_len - m.metadata_len);
      }
      at += m.event_len;
    }
  }
}

// The file named by an event's information records, if it is watched still.
void below_watch_c::_event(const char* at, size_t len) {
  constexpr size_t fsid_at = sizeof(fanotify_event_info_header);
  constexpr size_t handle_at = sizeof(fanotify_event_info_fid);
  while (len >= sizeof(fanotify_event_info_header)) {
    fanotify_event_info_header hdr{};
    std::memcpy(&hdr, at, sizeof hdr);
    if (hdr.len < sizeof hdr || hdr.len > len) return;
    file_handle fh{};
    if (hdr.info_type == FAN_EVENT_INFO_TYPE_FID && hdr.len >= handle_at + sizeof fh) {
      std::memcpy(&fh, at + handle_at, sizeof fh);
      if (fh.handle_bytes <= hdr.len - handle_at - sizeof fh) {
        std::string key(at + fsid_at, 8);
        key.append(reinterpret_cast<const char*>(&fh.handle_type), sizeof fh.handle_type);
        key.append(at + handle_at + sizeof fh, fh.handle_bytes);
        file_k file{};
        bool found = false;
        {
          std::lock_guard<std::mutex> g(_mu);
          auto it = _keys.find(key);
          if (it != _keys.end()) {
            file = it->second;
            found = true;
          }
        }
        if (found) _changed(file.first, file.second);
      }
    }
    at += hdr.len;
    len -= hdr.len;
  }
}

}  // namespace vazed
