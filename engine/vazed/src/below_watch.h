// Changes made below a mount, past the daemon (the engine's own writes
// through a descriptor it was handed, another program's), to files a cached
// handle holds open: the kernel keeps serving such a reader its node's pages
// until they are dropped, so each such file is watched while it is held
// (fanotify, an inode mark each) and a change by another process than the
// daemon drops them. A change through the mount is the daemon's own, and its
// pages are dealt with where it is made. A lost event (the queue overflowed)
// drops the pages of every file watched.
#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vazed {

class below_watch_c {
 public:
  using changed_f = std::function<void(dev_t dev, ino_t ino)>;
  // *why: why nothing is watched when it cannot be.
  below_watch_c(changed_f changed, std::string* why);
  ~below_watch_c();
  below_watch_c(const below_watch_c&) = delete;
  below_watch_c& operator=(const below_watch_c&) = delete;

  bool on() const { return _fan >= 0; }
  // A cached handle opened on the file (fd: it, below the mount); let_go at its release.
  void held(int fd, dev_t dev, ino_t ino);
  void let_go(int fd, dev_t dev, ino_t ino);

 private:
  using file_k = std::pair<dev_t, ino_t>;
  struct watched_s {
    int opens = 0;
    std::string key;  // the file as the events name it
  };
  void _run();

  changed_f _changed;
  int _fan = -1;
  int _wake = -1;  // an eventfd: the reader's end
  std::mutex _mu;  // files, keys
  std::map<file_k, watched_s> _files;
  std::map<std::string, file_k> _keys;
  std::thread _reader;
};

}  // namespace vazed
