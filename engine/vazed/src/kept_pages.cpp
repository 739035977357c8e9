#include "vazed/kept_pages.h"

namespace vazed {
namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

kept_pages_c::kept_pages_c(drop_f drop, size_t nodes_max) : _drop(drop), _nodes_max(nodes_max) {}

kept_pages_c::~kept_pages_c() { stop(); }

void kept_pages_c::start(struct fuse_session* se) {
  _se = se;
  std::lock_guard<std::mutex> g(_later_mu);
  if (!_dropper.joinable() && !_stopping) _dropper = std::thread([this] { _run(); });
}

void kept_pages_c::stop() {
  {
    std::lock_guard<std::mutex> g(_later_mu);
    _stopping = true;
  }
  _later_cv.notify_all();
  if (_dropper.joinable()) _dropper.join();
}

void kept_pages_c::_stamp(uint64_t node, node_s& n, const struct stat& st) {
  if ((n.dev || n.ino) && (n.dev != st.st_dev || n.ino != st.st_ino)) {
    auto f = _files.find({n.dev, n.ino});
    if (f != _files.end() && f->second.erase(node) && f->second.empty()) _files.erase(f);
  }
  n.dev = st.st_dev;
  n.ino = st.st_ino;
  n.size = st.st_size;
  n.mtime = st.st_mtim;
  n.ctime = st.st_ctim;
  n.valid = true;
  _files[{n.dev, n.ino}].insert(node);
}

void kept_pages_c::_forget(uint64_t node) {
  auto it = _nodes.find(node);
  if (it == _nodes.end()) return;
  auto f = _files.find({it->second.dev, it->second.ino});
  if (f != _files.end() && f->second.erase(node) && f->second.empty()) _files.erase(f);
  _nodes.erase(it);
  _known.fetch_sub(1, std::memory_order_relaxed);
}

// Past the bound, the nodes no handle holds open are forgotten, their pages
// dropped first: a node known to none may hold none.
void kept_pages_c::_bound() {
  if (_nodes.size() <= _nodes_max) return;
  std::vector<uint64_t> idle;
  for (const auto& [node, n] : _nodes)
    if (n.opens == 0) idle.push_back(node);
  for (const uint64_t node : idle) _forget(node);
  _drop_later(idle);
}

bool kept_pages_c::opened(uint64_t node, const struct stat& st) {
  const auto fits = [&](const node_s& n) {
    return n.valid && n.dev == st.st_dev && n.ino == st.st_ino && n.size == st.st_size &&
           same_time(n.mtime, st.st_mtim) && same_time(n.ctime, st.st_ctim);
  };
  {
    std::lock_guard<std::mutex> g(_mu);
    auto it = _nodes.find(node);
    if (it != _nodes.end() && fits(it->second)) {
      ++it->second.opens;
      return true;
    }
  }
  // Unfit pages are gone before the node is stamped: no other open keeps them meanwhile.
  _no_later_drop(node);
  std::lock_guard<std::mutex> g(_mu);
  auto [it, made] = _nodes.try_emplace(node);
  _stamp(node, it->second, st);
  ++it->second.opens;
  if (made) {
    _known.fetch_add(1, std::memory_order_relaxed);
    _bound();
  }
  return false;
}

// A drop of node made after its open's answer would take the pages read
// through it since: one queued is made now instead, and one under way is
// waited for. The kernel drops them at such an open too, but not on every
// road of every kernel.
void kept_pages_c::_no_later_drop(uint64_t node) {
  {
    std::unique_lock<std::mutex> lock(_later_mu);
    _dropping_cv.wait(lock, [&] { return _dropping != node; });
    if (!_later.erase(node)) return;
  }
  if (struct fuse_session* se = _se.load()) _drop(se, node, 0, 0);
}

// Adopted inside the handle's first read or write, whose pages the kernel may
// hold locked: nothing is dropped or waited for here, and pages that wait for
// a drop stay unfit.
void kept_pages_c::adopted(uint64_t node, const struct stat& st) {
  std::lock_guard<std::mutex> g(_mu);
  auto [it, made] = _nodes.try_emplace(node);
  node_s& n = it->second;
  bool fit = made || n.valid;
  {
    std::lock_guard<std::mutex> later(_later_mu);
    if (_later.count(node) || _dropping == node) fit = false;
  }
  _stamp(node, n, st);
  n.valid = fit;
  ++n.opens;
  if (made) {
    _known.fetch_add(1, std::memory_order_relaxed);
    _bound();
  }
}

bool kept_pages_c::tracks(dev_t dev, ino_t ino) {
  if (!any()) return false;
  std::lock_guard<std::mutex> g(_mu);
  return _files.count({dev, ino}) > 0;
}

uint64_t kept_pages_c::dropping() {
  std::lock_guard<std::mutex> g(_later_mu);
  return _dropping;
}

void kept_pages_c::closed(uint64_t node) {
  std::lock_guard<std::mutex> g(_mu);
  auto it = _nodes.find(node);
  if (it != _nodes.end() && it->second.opens > 0) --it->second.opens;
}

void kept_pages_c::changed(uint64_t node, const struct stat& st, how_e how, off_t offset, off_t length) {
  if (!any()) return;
  std::vector<uint64_t> others;
  bool own = false;
  {
    std::lock_guard<std::mutex> g(_mu);
    auto f = _files.find({st.st_dev, st.st_ino});
    if (f != _files.end() && how != how_e::attributes)
      for (const uint64_t other : f->second)
        if (other != node) {
          others.push_back(other);
          _nodes[other].valid = false;
        }
    auto n = _nodes.find(node);
    if (n != _nodes.end() && n->second.dev == st.st_dev && n->second.ino == st.st_ino) {
      own = how == how_e::direct_write;
      // Pages another name's change left old stay unfit, whatever this change mends of them.
      const bool valid = n->second.valid;
      _stamp(node, n->second, st);
      n->second.valid = valid;
    } else if (n != _nodes.end()) {
      // Its name leads to another file since its pages were read (one put in
      // its place below the mount): they are not this file's.
      n->second.valid = false;
    }
  }
  struct fuse_session* se = _se.load();
  if (!se) return;
  if (own) _drop(se, node, offset, length);
  if (others.empty()) return;
  if (how == how_e::cached_write) {
    _drop_later(others);
    return;
  }
  for (const uint64_t other : others) _drop(se, other, 0, 0);
  _dropped(others);
}

void kept_pages_c::changed_below(dev_t dev, ino_t ino) {
  std::vector<uint64_t> nodes;
  {
    std::lock_guard<std::mutex> g(_mu);
    auto f = _files.find({dev, ino});
    if (f == _files.end()) return;
    for (const uint64_t node : f->second) {
      nodes.push_back(node);
      _nodes[node].valid = false;
    }
  }
  _drop_later(nodes);
}

// Dropped: a node no handle holds open and no open stamped since holds no
// pages, and is forgotten.
void kept_pages_c::_dropped(const std::vector<uint64_t>& nodes) {
  std::lock_guard<std::mutex> g(_mu);
  for (const uint64_t node : nodes) {
    auto it = _nodes.find(node);
    if (it != _nodes.end() && it->second.opens == 0 && !it->second.valid) _forget(node);
  }
}

void kept_pages_c::_drop_later(const std::vector<uint64_t>& nodes) {
  if (nodes.empty()) return;
  {
    std::lock_guard<std::mutex> g(_later_mu);
    _later.insert(nodes.begin(), nodes.end());
  }
  _later_cv.notify_one();
}

void kept_pages_c::_run() {
  std::unique_lock<std::mutex> lock(_later_mu);
  for (;;) {
    _later_cv.wait(lock, [&] { return _stopping || !_later.empty(); });
    if (_later.empty()) return;
    // One at a time, so that an open of a node waits for its drop only.
    const uint64_t node = *_later.begin();
    _later.erase(_later.begin());
    _dropping = node;
    lock.unlock();
    _drop(_se.load(), node, 0, 0);
    _dropped({node});
    lock.lock();
    _dropping = 0;
    _dropping_cv.notify_all();
  }
}

}  // namespace vazed
