// The kernel's page cache of a mount's files, kept between opens. A cached
// open keeps the pages of its node while the file below is as that node last
// saw it (the same inode, size, modification and change times), so a change
// by any road, one below the mount too, is not read from old pages by a later
// open. A change through the mount drops at once the pages of every other
// node of its file: the library gives each of a file's names a node of its
// own, and the kernel gives each node its own pages. A node is the number the
// kernel's requests name it by.
//
// The pages of a node a request holds locked (a cached write's) are never
// waited for by another request's drop: a cached write's drops of the other
// nodes go to a thread of their own, so two writers through two names of one
// file never wait for each other. An open that finds its node's pages unfit
// makes that node's queued drop itself, or waits for the one under way,
// before it is answered: a drop made after it would take the pages read since.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

struct fuse_session;

namespace vazed {

class kept_pages_c {
 public:
  // drop: the kernel's invalidation of a node's pages (offset, length; 0 to the end).
  using drop_f = void (*)(struct fuse_session* se, uint64_t node, off_t offset, off_t length);
  explicit kept_pages_c(drop_f drop, size_t nodes_max = size_t(1) << 16);
  ~kept_pages_c();
  kept_pages_c(const kept_pages_c&) = delete;
  kept_pages_c& operator=(const kept_pages_c&) = delete;

  // The session the drops go to; the drops of cached writes start then.
  void start(struct fuse_session* se);
  // Ends the thread of the cached writes' drops (those queued are made).
  void stop();

  // A cached open of node, its file below in st: true when the node's pages
  // may serve it (else the kernel drops them at the open).
  bool opened(uint64_t node, const struct stat& st);
  // A cached handle whose node was not known at its open (a create names the
  // directory): from its first read or write on, counted as an open of node
  // (which neither drops nor waits: the kernel may hold that request's pages locked).
  void adopted(uint64_t node, const struct stat& st);
  void closed(uint64_t node);

  enum class how_e {
    cached_write,  // the kernel wrote node's pages itself, and holds them locked
    direct_write,  // past node's pages: those of the range written are dropped
    resized,       // cut or grown: the kernel mends node's pages itself
    attributes,    // no data: node's stamp only
  };
  // A change through node of the file below (st: its state after it).
  void changed(uint64_t node, const struct stat& st, how_e how, off_t offset, off_t length);
  // A change of the file (device, inode) made past the daemon: the pages of
  // all its nodes are dropped, by the thread of the cached writes' drops.
  void changed_below(dev_t dev, ino_t ino);
  // Whether any node may hold pages: a change needs no look at its file when none does.
  bool any() const { return _known.load(std::memory_order_relaxed) > 0; }
  // Whether any node may hold pages of the file (device, inode).
  bool tracks(dev_t dev, ino_t ino);
  // The node whose drop the thread of cached writes' drops makes now (0: none).
  uint64_t dropping();

 private:
  struct node_s {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool valid = false;  // its pages are the file's as stamped
    int opens = 0;       // cached handles open through it
  };
  using file_k = std::pair<dev_t, ino_t>;
  void _stamp(uint64_t node, node_s& n, const struct stat& st);
  void _forget(uint64_t node);  // under _mu
  void _bound();                 // under _mu
  void _drop_later(const std::vector<uint64_t>& nodes);
  void _dropped(const std::vector<uint64_t>& nodes);
  void _no_later_drop(uint64_t node);
  void _run();

  drop_f _drop;
  size_t _nodes_max;
  std::atomic<struct fuse_session*> _se{nullptr};
  std::mutex _mu;  // nodes, files
  std::map<uint64_t, node_s> _nodes;
  std::map<file_k, std::set<uint64_t>> _files;
  std::atomic<size_t> _known{0};
  std::mutex _later_mu;  // later, dropping, stopping
  std::condition_variable _later_cv, _dropping_cv;
  std::set<uint64_t> _later;
  uint64_t _dropping = 0;  // the node the thread drops now
  bool _stopping = false;
  std::thread _dropper;
};

}  // namespace vazed
