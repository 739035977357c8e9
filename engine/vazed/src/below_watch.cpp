/*
 * Turns fanotify's modify events into calls of _changed for the files currently held, leaving out
 * the changes this process makes. held marks a file at its first open and stores the key its
 * events will carry; let_go takes both away at the last release. The reader thread in _run waits
 * for events, has read_fan_events turn them into keys and looks those up. _mu guards the two maps
 * that the callers and the reader share, and a write to _wake ends the reader.
 */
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

#include "vazed/fan_events.h"

namespace vazed {
namespace {

// The largest handle a file system gives (MAX_HANDLE_SZ).
constexpr size_t handle_max = 128;

// The bytes must be laid out as read_fan_events lays them out, or no event finds its file: 8 bytes
// of file system id, the handle's type, then the handle itself.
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
  // On entry this states the room available; the call replaces it with the handle's real size,
  // which key_of then copies by.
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
    // on() tests _fan, so -1 turns held and let_go into calls that do nothing.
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
    // The reader polls both descriptors, so it has to end before they are closed.
    _reader.join();
  }
  if (_wake >= 0) ::close(_wake);
  if (_fan >= 0) ::close(_fan);
}

void below_watch_c::held(int fd, dev_t dev, ino_t ino) {
  if (!on()) return;
  std::lock_guard<std::mutex> g(_mu);
  watched_s& w = _files[{dev, ino}];
  // The count rises even when the marking below fails, so each held still pairs with one let_go.
  if (w.opens++ > 0) return;
  w.key = key_of_fd(fd);
  // Unwatched, the file is as before: its reader reads afresh only once it opens it again.
  if (w.key.empty() || ::fanotify_mark(_fan, FAN_MARK_ADD | FAN_MARK_INODE, FAN_MODIFY, fd, nullptr) != 0) {
    w.key.clear();
    return;
  }
  // Events can arrive as soon as the mark is set, but _run looks keys up under _mu and so finds
  // this one.
  _keys[w.key] = {dev, ino};
}

void below_watch_c::let_go(int fd, dev_t dev, ino_t ino) {
  if (!on()) return;
  std::lock_guard<std::mutex> g(_mu);
  auto it = _files.find({dev, ino});
  // Two opens need two releases: the first takes opens from 2 to 1 and leaves the mark in place.
  if (it == _files.end() || --it->second.opens > 0) return;
  if (!it->second.key.empty()) {
    ::fanotify_mark(_fan, FAN_MARK_REMOVE | FAN_MARK_INODE, FAN_MODIFY, fd, nullptr);
    _keys.erase(it->second.key);
  }
  _files.erase(it);
}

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
    const fan_events_s events = read_fan_events(buf.data(), static_cast<size_t>(n), own);
    std::vector<file_k> files;
    {
      std::lock_guard<std::mutex> g(_mu);
      if (events.overflow) {
        for (const auto& [file, w] : _files) files.push_back(file);
      } else {
        for (const std::string& key : events.keys)
          if (auto it = _keys.find(key); it != _keys.end()) files.push_back(it->second);
      }
    }
    // Called without _mu, so the callback can use held or let_go itself. A file may have been let
    // go just before its call.
    for (const file_k& f : files) _changed(f.first, f.second);
  }
}

// Each part is copied out before it is read: the events are not aligned.
fan_events_s read_fan_events(const char* buf, size_t len, pid_t own) {
  constexpr size_t fsid_at = sizeof(fanotify_event_info_header);
  constexpr size_t handle_at = sizeof(fanotify_event_info_fid);
  fan_events_s out;
  for (size_t at = 0; at + sizeof(fanotify_event_metadata) <= len;) {
    fanotify_event_metadata m{};
    std::memcpy(&m, buf + at, sizeof m);
    // An accepted event is at least as long as its fixed part and no longer than what is left, so
    // at moves forward each round and stays within len.
    if (m.vers != FANOTIFY_METADATA_VERSION || m.metadata_len < sizeof m || m.metadata_len > m.event_len ||
        m.event_len > len - at)
      break;
    if (m.mask & FAN_Q_OVERFLOW) out.overflow = true;
    // The information records after the event's fixed part.
    const char* info = buf + at + m.metadata_len;
    size_t left = m.event_len - m.metadata_len;
    // Own events are passed over only here, after the overflow flag was taken, which counts
    // whatever pid it carries.
    while (m.pid != own && left >= sizeof(fanotify_event_info_header)) {
      fanotify_event_info_header hdr{};
      std::memcpy(&hdr, info, sizeof hdr);
      if (hdr.len < sizeof hdr || hdr.len > left) break;
      file_handle fh{};
      if (hdr.info_type == FAN_EVENT_INFO_TYPE_FID && hdr.len >= handle_at + sizeof fh) {
        std::memcpy(&fh, info + handle_at, sizeof fh);
        // A record is a 4-byte header, 8 bytes of file system id, the handle's 8-byte head and its
        // bytes. One of 28 bytes leaves 28 - 12 - 8 = 8 for the handle; a larger claim yields no
        // key.
        if (fh.handle_bytes <= hdr.len - handle_at - sizeof fh) {
          std::string key(info + fsid_at, 8);
          key.append(reinterpret_cast<const char*>(&fh.handle_type), sizeof fh.handle_type);
          key.append(info + handle_at + sizeof fh, fh.handle_bytes);
          out.keys.push_back(std::move(key));
        }
      }
      info += hdr.len;
      left -= hdr.len;
    }
    at += m.event_len;
  }
  return out;
}

}  // namespace vazed
