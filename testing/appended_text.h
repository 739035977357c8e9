// A file another process appends to (an engine's trace), followed by its name
// the way `tail -F` follows it: each look reads only what was appended since the
// one before, and the looks come when the file changes (inotify on its folder),
// not on a timer. A file replaced under the name (renamed away and made anew, as
// a trace is at a restart or when it grows past its limit) or cut shorter is read
// from its start on; what the follower holds runs on across it.
//
//   ha_test::appended_text_c trace(root + "/log/haengine.log");  // from its end now
//   start_something();
//   ASSERT_TRUE(ha_test::wait_for_text(trace, [](const std::string& t) {
//     return t.find("SR00193") != std::string::npos; }));
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ha_test {

class appended_text_c {
 public:
  enum class from_e { end, start };

  // from end: only what is written after now; from start: the file's text so far as well.
  explicit appended_text_c(std::string path, from_e from = from_e::end) : _path(std::move(path)) {
    const size_t slash = _path.rfind('/');
    _dir = slash == std::string::npos ? "." : slash == 0 ? "/" : _path.substr(0, slash);
    _inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    _watch();
    _open();
    if (from == from_e::end && _fd >= 0) {
      struct stat st {};
      if (::fstat(_fd, &st) == 0) _offset = static_cast<uint64_t>(st.st_size);
    }
    read();
  }
  ~appended_text_c() {
    if (_fd >= 0) ::close(_fd);
    if (_inotify >= 0) ::close(_inotify);
  }
  appended_text_c(const appended_text_c&) = delete;
  appended_text_c& operator=(const appended_text_c&) = delete;

  // What was read so far: the old file's last bytes before the new file's first
  // when the name was replaced.
  const std::string& text() const { return _text; }
  // Where the last read()'s bytes begin in text().
  size_t fresh() const { return _fresh; }
  // How many times the name was found on another file (or its file cut shorter).
  uint64_t replaced() const { return _replaced; }

  // Reads what was appended since the last read; true when there was any.
  bool read() {
    _fresh = _text.size();
    _drain_events();
    _take_rest();  // the bytes the old file got before its name moved on
    struct stat named {}, held {};
    const bool named_ok = ::stat(_path.c_str(), &named) == 0;
    const bool held_ok = _fd >= 0 && ::fstat(_fd, &held) == 0;
    if (named_ok && (!held_ok || named.st_ino != held.st_ino || named.st_dev != held.st_dev ||
                     static_cast<uint64_t>(held.st_size) < _offset)) {
      if (held_ok) ++_replaced;
      _open();
      _offset = 0;
      _take_rest();
    }
    return _text.size() > _fresh;
  }

  // Waits until the file or its name changes, or until the deadline; true on a change.
  // Without inotify (or before the folder exists) it looks again after a few ms.
  bool wait_change(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    auto left = duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    if (_wd < 0) {
      _watch();
      if (_wd >= 0) return true;  // the folder came: look at once
      left = std::min(left, milliseconds(5));
    }
    pollfd p{_inotify, POLLIN, 0};
    const int n = ::poll(&p, _wd >= 0 ? 1 : 0, static_cast<int>(left.count()));
    return n > 0 || _wd < 0;  // unwatched, each pause is a look
  }

 private:
  void _watch() {
    if (_inotify < 0 || _wd >= 0) return;
    _wd = ::inotify_add_watch(_inotify, _dir.c_str(),
                              IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                  IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
  }
  void _open() {
    if (_fd >= 0) ::close(_fd);
    _fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  void _take_rest() {
    if (_fd < 0) return;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::pread(_fd, buf, sizeof buf, static_cast<off_t>(_offset));
      if (n <= 0) return;
      _text.append(buf, static_cast<size_t>(n));
      _offset += static_cast<uint64_t>(n);
    }
  }
  // Every event read before the file is: a write after the read raises a new one.
  void _drain_events() {
    if (_inotify < 0) return;
    alignas(inotify_event) char buf[8192];
    bool folder_gone = false;
    for (;;) {
      const ssize_t n = ::read(_inotify, buf, sizeof buf);
      if (n <= 0) break;
      for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) folder_gone = true;
        at += sizeof(inotify_event) + e->len;
      }
    }
    if (folder_gone) {
      if (_wd >= 0) ::inotify_rm_watch(_inotify, _wd);
      _wd = -1;
      _watch();
    }
  }

  std::string _path, _dir;
  int _inotify = -1, _wd = -1, _fd = -1;
  uint64_t _offset = 0, _replaced = 0;
  std::string _text;
  size_t _fresh = 0;
};

// Waits until condition holds for the text followed so far, looked at once at
// first and then at each change of the file; false after limit.
inline bool wait_for_text(appended_text_c& file, const std::function<bool(const std::string&)>& condition,
                          std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  file.read();
  while (!condition(file.text())) {
    // A change that adds no bytes (the name's entry, its times) is looked past.
    do {
      if (!file.wait_change(end)) return file.read(), condition(file.text());
    } while (!file.read());
  }
  return true;
}

}  // namespace ha_test
