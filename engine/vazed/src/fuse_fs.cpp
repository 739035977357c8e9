#define FUSE_USE_VERSION 35
#include "vazed/fuse_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/falloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/fs.h"
#include "platform/mount_table.h"
#include "platform/process.h"
#include "vazed/capture_policy.h"
#include "vazed/event_queue.h"
#include "below_watch.h"
#include "fuse_passthrough.h"
#include "vazed/kept_pages.h"

namespace vazed {
namespace {

// A syncing writer's data starts its way to the disk in steps of this much.
constexpr int64_t writeback_step = int64_t(1) << 20;

struct handle_s {
  int fd = -1;
  bool dirty = false;  // written since its last Close record
  std::string path;
  bool direct = false;  // past the mount's page cache (only_writes)
  bool sync_writes = false;  // opened O_SYNC or O_DSYNC: each write durable, its record too
  // Synced once: a sync is likely to follow its writes, which start their way
  // to the disk each time this many bytes were written since the last start.
  std::atomic<bool> syncs{false};
  std::atomic<int64_t> unstarted{0};
  std::atomic<bool> unrecorded{false};  // a change of it after its removal was reported
  int32_t backing_id = 0;  // read past the daemon (passthrough_reads)
  bool held = false;       // counted among its file's other opens (passthrough_reads)
  dev_t dev = 0;  // the file below (passthrough_reads, kept pages)
  ino_t ino = 0;
  uint64_t node = 0;     // the kernel's node it was opened through, once known
  bool counted = false;  // an open of node's kept pages
  // The mount's privilege_changes + 1 when a write last found nothing to
  // drop, and when (steady clock, ns); 0: not since.
  std::atomic<uint64_t> clean_at_change{0};
  std::atomic<int64_t> clean_at_time{0};
};

mount_s* self() { return static_cast<mount_s*>(fuse_get_context()->private_data); }
int bfd() { return self()->backing; }
// The path below the covered directory; "." for its root.
std::string rel(const char* path) {
  while (*path == '/') ++path;
  return *path ? path : ".";
}
handle_s* h(fuse_file_info* fi) { return reinterpret_cast<handle_s*>(fi->fh); }
int ret(int rc) { return rc < 0 ? -errno : rc; }

// For an application's sync: sync_below (the file's own data) runs while the
// records of everything journalled before the call are made durable, and both
// are on the disk when it returns. The daemon's own syncs through its mount
// (a journal reached by its host path) never wait for the journals: it may be
// their syncer that asks.
int synced_with_records(const std::function<int()>& sync_below) {
  const auto caller = static_cast<long>(fuse_get_context()->pid);
  if (::access(("/proc/self/task/" + std::to_string(caller)).c_str(), F_OK) == 0) return sync_below();
  const uint64_t ticket = self()->policy->ask_durable();
  const int rc = sync_below();
  const bool records = self()->policy->wait_durable(ticket);
  return rc < 0 ? rc : records ? 0 : -EIO;
}

// Opens a name of the volume beneath its directory. The kernel resolved the
// name, but an entry on its way may have become a link since (a program
// below the mount, or one racing above it): the daemon, root, never follows
// a link of the volume nor leaves it.
int open_entry(const char* path, int flags, mode_t mode = 0) {
  return plat::fs().open_beneath(bfd(), rel(path).c_str(), flags, mode);
}

// Opens a regular file of the volume for its data. An entry that became a
// FIFO or a device since the kernel looked (swapped in below the mount, or
// renamed into place above it) would hold the daemon's worker in its open,
// or be a device written as a file: the entry is pinned first (O_PATH opens
// nothing), its type looked at, then that very inode opened. With O_CREAT
// the entry is made when it is missing, else opened as it stands.
int open_file(int dirfd, const char* rel, int flags, mode_t mode = 0) {
  if (flags & O_CREAT) {
    const int made = plat::fs().open_beneath(dirfd, rel, flags | O_EXCL, mode);
    if (made >= 0 || errno != EEXIST || (flags & O_EXCL)) return made;
    flags &= ~O_CREAT;
  }
  const int pin = plat::fs().open_beneath(dirfd, rel, O_PATH, 0);
  if (pin < 0) return -1;
  struct stat st {};
  int fd = -1;
  if (::fstat(pin, &st) != 0) {
    fd = -1;
  } else if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else {
    fd = ::open(("/proc/self/fd/" + std::to_string(pin)).c_str(), flags | O_CLOEXEC);
  }
  const int err = errno;
  ::close(pin);
  errno = err;
  return fd;
}

// What the open below takes of an open's flags: the kernel's own bits (an
// exec's) would make the open refuse them all.
int open_flags(int flags) {
  return flags & (O_ACCMODE | O_APPEND | O_NONBLOCK | O_SYNC | O_DSYNC | O_DIRECT | O_LARGEFILE | O_DIRECTORY |
                  O_NOATIME | O_TRUNC | O_CREAT | O_EXCL);
}

// A name's directory, opened as open_entry does, and its last component
// (".": the directory itself), which the calls on it never follow.
class entry_c {
 public:
  explicit entry_c(const char* path) {
    const std::string r = rel(path);
    const size_t slash = r.rfind('/');
    _leaf = slash == std::string::npos ? r : r.substr(slash + 1);
    _dir = open_entry(slash == std::string::npos ? "." : r.substr(0, slash).c_str(), O_PATH | O_DIRECTORY);
    _error = _dir < 0 ? errno : 0;
  }
  ~entry_c() {
    if (_dir >= 0) ::close(_dir);
  }
  entry_c(const entry_c&) = delete;
  entry_c& operator=(const entry_c&) = delete;
  // 0, or -errno of the directory's open.
  int error() const { return -_error; }
  int dir() const { return _dir; }
  const char* leaf() const { return _leaf.c_str(); }
  // For the calls that take a path only (the l*xattr ones, which leave a link at its end alone).
  std::string proc_path() const { return "/proc/self/fd/" + std::to_string(_dir) + "/" + _leaf; }

 private:
  int _dir = -1;
  int _error = 0;
  std::string _leaf;
};

bool is_dir(const char* path) {
  const entry_c e(path);
  struct stat st {};
  return !e.error() && ::fstatat(e.dir(), e.leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A handle that only writes goes past the mount's page cache: a write is one
// copy fewer, and the kernel asks for no file capability before each write (a
// round trip per cached write). Such a handle cannot be mapped, so nothing of
// it needs the cache; drop_privileges does what the kernel's check would.
bool only_writes(const fuse_file_info* fi) { return (fi->flags & O_ACCMODE) == O_WRONLY; }

// With passthrough_reads, the kernel fails any open of a file that is open
// for passthrough unless that open is one too, and refuses passthrough while
// the file has other opens: a read-only open is passed through when its file
// has no other open through the mount, and any other open of a file open so
// is refused here. A writer's open holds its file before it opens it, so
// that no reader passes through between its look and its open.
passthrough_s* passing() {
  passthrough_s* p = self()->passthrough;
  return p && p->on ? p : nullptr;
}

bool hold_file(passthrough_s* p, dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> g(p->mu);
  passthrough_s::opens_s& n = p->inodes[{dev, ino}];
  if (n.passed > 0) return false;
  ++n.held;
  return true;
}

// The kernel let go of the file before its release reached the daemon: the
// last passthrough handle's backing may go.
void let_go(passthrough_s* p, dev_t dev, ino_t ino, bool passed) {
  std::lock_guard<std::mutex> g(p->mu);
  auto it = p->inodes.find({dev, ino});
  if (it == p->inodes.end()) return;
  --(passed ? it->second.passed : it->second.held);
  if (it->second.passed <= 0 && it->second.backing_id > 0) {
    passthrough_backing_close(p, it->second.backing_id);
    it->second.backing_id = 0;
  }
  if (it->second.passed <= 0 && it->second.held <= 0) p->inodes.erase(it);
}

bool reads_only(const fuse_file_info* fi) { return (fi->flags & O_ACCMODE) == O_RDONLY && !(fi->flags & O_TRUNC); }

// Before a writer's open of an existing entry: false when it must be refused.
bool hold_before_open(const char* path, const fuse_file_info* fi, struct stat* held) {
  passthrough_s* p = passing();
  held->st_ino = 0;
  if (!p || reads_only(fi)) return true;
  const entry_c e(path);
  if (e.error() || ::fstatat(e.dir(), e.leaf(), held, AT_SYMLINK_NOFOLLOW) != 0) {
    held->st_ino = 0;
    return true;
  }
  if (hold_file(p, held->st_dev, held->st_ino)) return true;
  held->st_ino = 0;
  return false;
}

void drop_hold(const struct stat& held) {
  if (passthrough_s* p = passing(); p && held.st_ino) let_go(p, held.st_dev, held.st_ino, false);
}

// Once opened: the handle passes through or holds its file (the one held
// before the open, if that is what was opened). 0 or -ETXTBSY.
int pass_or_hold(handle_s* hd, const fuse_file_info* fi, const struct stat& held) {
  passthrough_s* p = passing();
  if (!p) return 0;
  struct stat st {};
  if (::fstat(hd->fd, &st) != 0) {
    drop_hold(held);
    return -errno;
  }
  hd->dev = st.st_dev;
  hd->ino = st.st_ino;
  if (held.st_ino && held.st_dev == st.st_dev && held.st_ino == st.st_ino) {
    hd->held = true;
    return 0;
  }
  drop_hold(held);
  if (reads_only(fi)) {
    std::lock_guard<std::mutex> g(p->mu);
    // Every passthrough open of a file names the same backing: the kernel
    // fails one that names another.
    passthrough_s::opens_s& n = p->inodes[{st.st_dev, st.st_ino}];
    if (n.held == 0 && n.passed == 0) n.backing_id = passthrough_backing_open(p, hd->fd);
    hd->backing_id = n.held == 0 ? n.backing_id : 0;
    ++(hd->backing_id > 0 ? n.passed : n.held);
    hd->held = hd->backing_id <= 0;
    return 0;
  }
  if (!hold_file(p, st.st_dev, st.st_ino)) return -ETXTBSY;
  hd->held = true;
  return 0;
}

void unhold(handle_s* hd) {
  passthrough_s* p = self()->passthrough;
  if (!p || (hd->backing_id <= 0 && !hd->held)) return;
  let_go(p, hd->dev, hd->ino, hd->backing_id > 0);
}

int32_t backing_of_handle(uint64_t fh) { return fh ? reinterpret_cast<handle_s*>(fh)->backing_id : 0; }

// A handle whose reads come from the mount's pages: neither direct nor passed through.
bool cached(const handle_s* hd) { return self()->pages && !hd->direct && hd->backing_id <= 0; }

// A cached open keeps the pages of its node while they are the file's; a
// create names the directory, so its handle's node is learnt from its first
// read or write (no pages before either).
void count_open(handle_s* hd, fuse_file_info* fi, bool created) {
  if (!self()->pages) return;
  struct stat st {};
  if (::fstat(hd->fd, &st) != 0) return;
  hd->dev = st.st_dev;
  hd->ino = st.st_ino;
  const uint64_t node = created ? 0 : request_node();
  if (!cached(hd) || !node) return;
  fi->keep_cache = self()->pages->opened(node, st);
  hd->node = node;
  hd->counted = true;
  if (self()->below) self()->below->held(hd->fd, hd->dev, hd->ino);
}

void adopt(handle_s* hd) {
  if (hd->counted || !cached(hd)) return;
  const uint64_t node = request_node();
  struct stat st {};
  if (!node || ::fstat(hd->fd, &st) != 0) return;
  self()->pages->adopted(node, st);
  hd->node = node;
  hd->counted = true;
  if (self()->below) self()->below->held(hd->fd, st.st_dev, st.st_ino);
}

// After a change of a file below through the request's node (fd: the file,
// or st its state when the caller has it): the pages other nodes keep of it
// go, and the node's own where the kernel left them as they were.
void pages_changed(int fd, const struct stat* st, kept_pages_c::how_e how, off_t offset = 0, off_t length = 0) {
  kept_pages_c* pages = self()->pages;
  if (!pages || !pages->any()) return;
  struct stat now {};
  if (!st) {
    if (fd < 0 || ::fstat(fd, &now) != 0) return;
    st = &now;
  }
  pages->changed(request_node(), *st, how, offset, length);
}

// Every open file is known to its mount, so that one its session ended without a release still closes.
int keep(handle_s* hd, fuse_file_info* fi, const struct stat& held, bool created) {
  if (const int rc = pass_or_hold(hd, fi, held); rc < 0) {
    ::close(hd->fd);
    delete hd;
    return rc;
  }
  hd->sync_writes = (fi->flags & (O_SYNC | O_DSYNC)) != 0;
  if (only_writes(fi)) {
    fi->direct_io = 1;
    hd->direct = true;
  }
  count_open(hd, fi, created);
  fi->fh = reinterpret_cast<uint64_t>(hd);
  std::lock_guard<std::mutex> g(self()->handles_mu);
  self()->handles.insert(fi->fh);
  return 0;
}

int change(change_s& c, const std::function<int()>& op) {
  c.pid = static_cast<uint32_t>(fuse_get_context()->pid);
  return self()->policy->change(self(), c, op);
}

// A change through a handle, recorded under the file's name now. A file
// removed while open has none (the library hands no path): the change
// reaches it unrecorded, which loses nothing unless the file lives on under
// another of its links; then the engine hears of it, once per handle.
int change_through(change_s& c, const char* path, fuse_file_info* fi, const std::function<int()>& op) {
  if (path) {
    c.path = path;
    return change(c, op);
  }
  const int rc = op();
  handle_s* hd = fi ? h(fi) : nullptr;
  struct stat st {};
  if (rc >= 0 && hd && ::fstat(hd->fd, &st) == 0 && st.st_nlink > 0 && !hd->unrecorded.exchange(true))
    self()->policy->unrecorded(self(), hd->path);
  return rc;
}

// The entry as a change left it, for its record (through the handle when
// the change came through one); a change that cannot be stated after it has
// no record of its state.
bool state(change_s* c, const entry_c* e, fuse_file_info* fi = nullptr) {
  const int rc = fi && h(fi) ? ::fstat(h(fi)->fd, &c->after)
                 : e         ? ::fstatat(e->dir(), e->leaf(), &c->after, AT_SYMLINK_NOFOLLOW)
                             : -1;
  c->stated = rc == 0;
  return c->stated;
}

// An entry the daemon just made (e; through fd when it is open) belongs to
// the program that asked for it, as on the file system below: the caller's
// owner (the group stays the one a set-group-id directory hands down) and
// its permission bits, which the daemon's own umask may have cut. Then the
// entry is stated for its record.
void settle_new(change_s* c, const entry_c& e, int fd, mode_t mode, bool is_link) {
  struct stat st {};
  const auto stat_it = [&](struct stat* out) {
    return fd >= 0 ? ::fstat(fd, out) : ::fstatat(e.dir(), e.leaf(), out, AT_SYMLINK_NOFOLLOW);
  };
  // The entry is made: whatever of this fails, it is recorded (without its state at worst).
  if (stat_it(&st) != 0) return;
  const fuse_context* who = fuse_get_context();
  const uid_t uid = who->uid != st.st_uid ? who->uid : static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (who->gid != st.st_gid) {
    struct stat parent {};
    const bool handed_down = ::fstat(e.dir(), &parent) == 0 && (parent.st_mode & S_ISGID);
    if (!handed_down) gid = who->gid;
  }
  const bool owned = uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1);
  if (owned) fd >= 0 ? ::fchown(fd, uid, gid) : ::fchownat(e.dir(), e.leaf(), uid, gid, AT_SYMLINK_NOFOLLOW);
  // The kernel's own bits (set-group-id handed down) stay; a change of owner may have cut them.
  const mode_t wanted = (st.st_mode & 07000) | (mode & ~who->umask & 0777);
  const bool moded = !is_link && (owned || (st.st_mode & 07777) != wanted);
  if (moded) fd >= 0 ? ::fchmod(fd, wanted) : ::fchmodat(e.dir(), e.leaf(), wanted, AT_SYMLINK_NOFOLLOW);
  if ((owned || moded) && stat_it(&c->after) == 0) {
    c->stated = true;
    return;
  }
  c->after = st;
  c->stated = true;
}

void* fs_init(fuse_conn_info* conn, fuse_config* cfg) {
  // A read's reply is spliced from the file below (read_buf): its pages go to
  // the kernel without a copy through the daemon.
  conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  // Kept pages are dropped by the daemon when their file changes: the
  // kernel's own check of a file's time before each cached read would be one
  // more round trip a read.
  if (static_cast<mount_s*>(fuse_get_context()->private_data)->pages) conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  return fuse_get_context()->private_data;
}

// A look goes beneath the volume's directory as a change does: a link on
// its way would show what lies outside.
int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi && h(fi)) return ret(::fstat(h(fi)->fd, st));
  const entry_c e(path);
  if (e.error()) return e.error();
  return ret(::fstatat(e.dir(), e.leaf(), st, AT_SYMLINK_NOFOLLOW));
}

int fs_access(const char* path, int mask) {
  const entry_c e(path);
  if (e.error()) return e.error();
  return ret(::faccessat(e.dir(), e.leaf(), mask, AT_SYMLINK_NOFOLLOW));
}

int fs_readlink(const char* path, char* buf, size_t size) {
  const entry_c e(path);
  if (e.error()) return e.error();
  const ssize_t n = ::readlinkat(e.dir(), e.leaf(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = 0;
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  const int fd = open_entry(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return -EIO;
  }
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(d);
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
  change_s c;
  c.type = record_create;
  c.path = path;
  c.directory = true;
  return change(c, [&] {
    const entry_c e(path);
    if (e.error()) return e.error();
    if (::mkdirat(e.dir(), e.leaf(), mode) != 0) return -errno;
    settle_new(&c, e, -1, mode, false);
    return 0;
  });
}

int fs_symlink(const char* target, const char* path) {
  change_s c;
  c.type = record_set_reparse;
  c.path = path;
  c.target = target;
  return change(c, [&] {
    const entry_c e(path);
    if (e.error()) return e.error();
    if (::symlinkat(target, e.dir(), e.leaf()) != 0) return -errno;
    settle_new(&c, e, -1, 0777, true);
    return 0;
  });
}

int fs_unlink(const char* path) {
  change_s c;
  c.type = record_remove;
  c.path = path;
  return change(c, [&] {
    const entry_c e(path);
    return e.error() ? e.error() : ret(::unlinkat(e.dir(), e.leaf(), 0));
  });
}

int fs_rmdir(const char* path) {
  change_s c;
  c.type = record_remove;
  c.path = path;
  c.directory = true;
  return change(c, [&] {
    const entry_c e(path);
    return e.error() ? e.error() : ret(::unlinkat(e.dir(), e.leaf(), AT_REMOVEDIR));
  });
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  // An exchange has no record that says it; a program falls back without it.
  if (flags & (RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  change_s c;
  c.type = record_rename;
  c.path = from;
  c.path2 = to;
  c.directory = is_dir(from);
  return change(c, [&] {
    const entry_c a(from), b(to);
    if (a.error() || b.error()) return a.error() ? a.error() : b.error();
    return ret(::renameat2(a.dir(), a.leaf(), b.dir(), b.leaf(), flags));
  });
}

// The daemon's journals are Windows journals: the existing file first.
int fs_link(const char* from, const char* to) {
  change_s c;
  c.type = record_hardlink;
  c.path = from;
  c.path2 = to;
  return change(c, [&] {
    const entry_c a(from), b(to);
    if (a.error() || b.error()) return a.error() ? a.error() : b.error();
    return ret(::linkat(a.dir(), a.leaf(), b.dir(), b.leaf(), 0));
  });
}

// Mode, owner and time changes each record the entry's state after them.
// Counted once the change is made (or failed), so a write's look that began
// before it is not kept.
struct privilege_change_s {
  privilege_change_s() = default;
  privilege_change_s(const privilege_change_s&) = delete;
  privilege_change_s& operator=(const privilege_change_s&) = delete;
  ~privilege_change_s() { self()->privilege_changes.fetch_add(1, std::memory_order_acq_rel); }
};

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  const privilege_change_s counted;
  change_s c;
  c.type = record_attributes;
  const int rc = change_through(c, path, fi, [&] {
    if (fi && h(fi)) {
      const int done = ret(::fchmod(h(fi)->fd, mode));
      if (done >= 0) state(&c, nullptr, fi);
      return done;
    }
    const entry_c e(path);
    if (e.error()) return e.error();
    const int done = ret(::fchmodat(e.dir(), e.leaf(), mode, AT_SYMLINK_NOFOLLOW));
    if (done >= 0) state(&c, &e);
    return done;
  });
  if (rc >= 0 && c.stated && S_ISREG(c.after.st_mode)) pages_changed(-1, &c.after, kept_pages_c::how_e::attributes);
  return rc;
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  const privilege_change_s counted;
  change_s c;
  c.type = record_attributes;
  const int rc = change_through(c, path, fi, [&] {
    if (fi && h(fi)) {
      const int done = ret(::fchown(h(fi)->fd, uid, gid));
      if (done >= 0) state(&c, nullptr, fi);
      return done;
    }
    const entry_c e(path);
    if (e.error()) return e.error();
    const int done = ret(::fchownat(e.dir(), e.leaf(), uid, gid, AT_SYMLINK_NOFOLLOW));
    if (done >= 0) state(&c, &e);
    return done;
  });
  if (rc >= 0 && c.stated && S_ISREG(c.after.st_mode)) pages_changed(-1, &c.after, kept_pages_c::how_e::attributes);
  return rc;
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  change_s c;
  c.type = record_truncate;
  c.end = static_cast<uint64_t>(size);
  struct stat after {};
  bool stated = false;
  const int rc = change_through(c, path, fi, [&] {
    if (fi && h(fi)) {
      h(fi)->dirty = true;
      const int done = ret(::ftruncate(h(fi)->fd, size));
      stated = done >= 0 && ::fstat(h(fi)->fd, &after) == 0;
      return done;
    }
    // Cut by name: no handle closes it, so its new time goes with it.
    const int fd = open_file(bfd(), rel(path).c_str(), O_WRONLY);
    if (fd < 0) return -errno;
    const int done = ret(::ftruncate(fd, size));
    c.then = record_close;
    if (done >= 0) stated = c.stated = ::fstat(fd, &c.after) == 0;
    after = c.after;
    ::close(fd);
    return done;
  });
  if (rc >= 0 && stated) pages_changed(-1, &after, kept_pages_c::how_e::resized);
  return rc;
}

int fs_open(const char* path, fuse_file_info* fi) {
  struct stat held {};
  if (!hold_before_open(path, fi, &held)) return -ETXTBSY;
  int fd = -1;
  auto open_it = [&] {
    fd = open_file(bfd(), rel(path).c_str(), open_flags(fi->flags));
    return fd < 0 ? -errno : 0;
  };
  // The kernel hands an open's truncation to the open itself.
  const bool truncates = (fi->flags & O_TRUNC) != 0;
  if (truncates) {
    change_s c;
    c.type = record_truncate;
    c.path = path;
    c.end = 0;
    if (const int rc = change(c, open_it); rc < 0) {
      drop_hold(held);
      return rc;
    }
  } else if (const int rc = open_it(); rc < 0) {
    drop_hold(held);
    return rc;
  }
  if (truncates) pages_changed(fd, nullptr, kept_pages_c::how_e::resized);
  auto* hd = new handle_s{fd, truncates, path};
  if (const int rc = keep(hd, fi, held, false); rc < 0) return rc;
  self()->policy->opened(fi->fh, self(), path, static_cast<uint32_t>(fuse_get_context()->pid));
  return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  struct stat held {};
  if (!hold_before_open(path, fi, &held)) return -ETXTBSY;
  change_s c;
  c.type = record_create;
  c.path = path;
  int fd = -1;
  const int rc = change(c, [&] {
    const entry_c e(path);
    if (e.error()) return e.error();
    fd = open_file(e.dir(), e.leaf(), open_flags(fi->flags) | O_CREAT, mode & 07777);
    if (fd < 0) return -errno;
    settle_new(&c, e, fd, mode, false);
    return 0;
  });
  if (rc < 0) {
    drop_hold(held);
    return rc;
  }
  auto* hd = new handle_s{fd, true, path};
  if (const int rc = keep(hd, fi, held, true); rc < 0) return rc;
  self()->policy->opened(fi->fh, self(), path, static_cast<uint32_t>(fuse_get_context()->pid));
  return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  adopt(h(fi));
  return ret(static_cast<int>(::pread(h(fi)->fd, buf, size, off)));
}

// The reply names the file below and where: the library splices it from there.
int fs_read_buf(const char*, fuse_bufvec** bufp, size_t size, off_t off, fuse_file_info* fi) {
  adopt(h(fi));
  auto* v = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
  if (!v) return -ENOMEM;
  *v = FUSE_BUFVEC_INIT(size);
  v->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  v->buf[0].fd = h(fi)->fd;
  v->buf[0].pos = off;
  *bufp = v;
  return 0;
}

// Whether the writer (a thread) holds CAP_FSETID; one gone holds nothing.
bool may_keep_set_id(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("CapEff:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16) & (uint64_t(1) << 4);
  return false;
}

// A handle found with nothing to drop is not looked at again for a second
// (the kernel's own attribute time for a cached write) unless a change of
// mode, owner or attributes came through the mount since: two system calls
// fewer a write.
constexpr int64_t clean_for_ns = 1'000'000'000;

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A write through a direct handle meets none of the kernel's privilege checks
// of a cached write on this mount, so they are made here, each a change
// recorded before the write: a writer without CAP_FSETID clears the
// set-user-id bit, and the set-group-id bit of a group-executable file; any
// write drops the file's capabilities.
int drop_privileges(const char* path, fuse_file_info* fi) {
  handle_s* hd = h(fi);
  // Read before the look: a change counted after it makes the next write look again.
  const uint64_t changes = self()->privilege_changes.load(std::memory_order_acquire) + 1;
  const int64_t now = steady_ns();
  if (hd->clean_at_change.load(std::memory_order_acquire) == changes &&
      now - hd->clean_at_time.load(std::memory_order_relaxed) < clean_for_ns)
    return 0;
  struct stat st {};
  if (::fstat(hd->fd, &st) != 0) return -errno;
  mode_t dropped = st.st_mode & S_ISUID;
  if ((st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) dropped |= S_ISGID;
  if (!S_ISREG(st.st_mode)) dropped = 0;
  if (!dropped && ::fgetxattr(hd->fd, "security.capability", nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP)) {
    hd->clean_at_time.store(now, std::memory_order_relaxed);
    hd->clean_at_change.store(changes, std::memory_order_release);
    return 0;
  }
  hd->clean_at_change.store(0, std::memory_order_release);
  if (dropped && !may_keep_set_id(fuse_get_context()->pid)) {
    change_s c;
    c.type = record_attributes;
    const int rc = change_through(c, path, fi, [&] {
      const int rc = ret(::fchmod(hd->fd, st.st_mode & 07777 & ~dropped));
      if (rc >= 0) state(&c, nullptr, fi);
      return rc;
    });
    if (rc < 0) return rc;
  }
  if (::fgetxattr(hd->fd, "security.capability", nullptr, 0) < 0) return 0;
  change_s c;
  c.type = record_security;
  return change_through(c, path, fi, [&] {
    const int rc = ret(::fremovexattr(hd->fd, "security.capability"));
    return rc < 0 && errno == ENODATA ? 0 : rc;
  });
}

int fs_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  if (h(fi)->direct)
    if (const int rc = drop_privileges(path, fi); rc < 0) return rc;
  adopt(h(fi));
  change_s c;
  c.type = record_write;
  c.offset = static_cast<uint64_t>(off);
  c.data = buf;
  c.size = static_cast<uint32_t>(size);
  int written = 0;
  const int rc = change_through(c, path, fi, [&] {
    // A short write is recorded as what reached the file.
    written = static_cast<int>(::pwrite(h(fi)->fd, buf, size, off));
    if (written < 0) return -errno;
    h(fi)->dirty = true;
    c.size = static_cast<uint32_t>(written);
    return written;
  });
  // A write looks at its file only when a node may hold pages of it.
  if (rc > 0 && self()->pages && self()->pages->tracks(h(fi)->dev, h(fi)->ino))
    pages_changed(h(fi)->fd, nullptr, h(fi)->direct ? kept_pages_c::how_e::direct_write : kept_pages_c::how_e::cached_write,
                  off, rc);
  // The data is on the disk when the write returns (the file below was
  // opened so too), and its record with it.
  if (rc > 0 && h(fi)->sync_writes)
    if (const int durable = synced_with_records([] { return 0; }); durable < 0) return durable;
  if (rc > 0 && h(fi)->syncs.load(std::memory_order_relaxed) && !h(fi)->sync_writes &&
      h(fi)->unstarted.fetch_add(rc, std::memory_order_relaxed) + rc >= writeback_step) {
    h(fi)->unstarted.store(0, std::memory_order_relaxed);
    self()->policy->start_writeback(h(fi)->fd);
  }
  return rc;
}

// close(2) waits for flush: the Close record lands before the caller goes on.
int fs_flush(const char* path, fuse_file_info* fi) {
  handle_s* hd = h(fi);
  if (!hd->dirty) return 0;
  // A file removed since has no name to close.
  if (!path) {
    hd->dirty = false;
    return 0;
  }
  change_s c;
  c.type = record_close;
  // The file's name now, as it may have moved since its open.
  c.path = path;
  return change(c, [&] {
    hd->dirty = false;
    // The file's time and state at its close.
    if (::fstat(hd->fd, &c.after) == 0) c.stated = true;
    return 0;
  });
}

int fs_release(const char* path, fuse_file_info* fi) {
  handle_s* hd = h(fi);
  if (hd->dirty) fs_flush(path, fi);
  self()->policy->closed(fi->fh);
  {
    std::lock_guard<std::mutex> g(self()->handles_mu);
    self()->handles.erase(fi->fh);
  }
  if (hd->counted) {
    self()->pages->closed(hd->node);
    if (self()->below) self()->below->let_go(hd->fd, hd->dev, hd->ino);
  }
  unhold(hd);
  ::close(hd->fd);
  delete hd;
  return 0;
}

// An application's sync: the file's data, then the records of everything
// journalled so far, are on the disk before it returns.
int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
  h(fi)->syncs.store(true, std::memory_order_relaxed);
  return synced_with_records([&] { return ret(datasync ? ::fdatasync(h(fi)->fd) : ::fsync(h(fi)->fd)); });
}

// A directory's entries, then the records, as for a file.
int fs_fsyncdir(const char* path, int datasync, fuse_file_info*) {
  const int fd = open_entry(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  const int rc = synced_with_records([&] { return ret(datasync ? ::fdatasync(fd) : ::fsync(fd)); });
  ::close(fd);
  return rc;
}

int fs_statfs(const char*, struct statvfs* st) { return ret(::fstatvfs(bfd(), st)); }

int fs_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  std::unique_ptr<entry_c> e;
  auto set = [&] {
    if (fi && h(fi)) return ret(::futimens(h(fi)->fd, tv));
    e = std::make_unique<entry_c>(path);
    if (e->error()) return e->error();
    return ret(::utimensat(e->dir(), e->leaf(), tv, AT_SYMLINK_NOFOLLOW));
  };
  // The access time alone is not replicated.
  if (tv[1].tv_nsec == UTIME_OMIT) return set();
  change_s c;
  c.type = record_attributes;
  const int rc = change_through(c, path, fi, [&] {
    const int done = set();
    if (done >= 0) state(&c, e.get(), fi);
    return done;
  });
  if (rc >= 0 && c.stated && S_ISREG(c.after.st_mode)) pages_changed(-1, &c.after, kept_pages_c::how_e::attributes);
  return rc;
}

int fs_fallocate(const char* path, int mode, off_t off, off_t len, fuse_file_info* fi) {
  // Data moved within a file has no record that says so.
  if (mode & (FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_INSERT_RANGE)) return -EOPNOTSUPP;
  change_s c;
  c.offset = static_cast<uint64_t>(off);
  c.end = static_cast<uint64_t>(off + len);
  struct stat st {};
  if (::fstat(h(fi)->fd, &st) != 0) return -errno;
  const bool grows = !(mode & FALLOC_FL_KEEP_SIZE) && off + len > st.st_size;
  if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) {
    // Zeros read back the same whether the replica keeps them as a hole or not.
    c.type = grows ? record_truncate : record_zero_data;
    if (grows) c.then = record_zero_data;
  } else if (grows) {
    c.type = record_truncate;
  } else {
    return ret(::fallocate(h(fi)->fd, mode, off, len));
  }
  const int rc = change_through(c, path, fi, [&] {
    h(fi)->dirty = true;
    return ret(::fallocate(h(fi)->fd, mode, off, len));
  });
  if (rc >= 0) pages_changed(h(fi)->fd, nullptr, kept_pages_c::how_e::resized);
  return rc;
}

int fs_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  const privilege_change_s counted;
  change_s c;
  c.path = path;
  const auto set = [&](const entry_c& e) {
    return e.error() ? e.error() : ret(::lsetxattr(e.proc_path().c_str(), name, value, size, flags));
  };
  // An access ACL sets the mode bits (cp -a gives a copy its mode so): the
  // entry's new mode is recorded.
  if (std::strcmp(name, "system.posix_acl_access") == 0) {
    c.type = record_attributes;
    return change(c, [&] {
      const entry_c e(path);
      const int rc = set(e);
      if (rc >= 0) state(&c, &e);
      return rc;
    });
  }
  c.type = record_security;
  c.directory = is_dir(path);
  c.security_information = std::strncmp(name, "system.posix_acl", 16) == 0 ? 4u : 0u;
  return change(c, [&] { return set(entry_c(path)); });
}

int fs_getxattr(const char* path, const char* name, char* value, size_t size) {
  const entry_c e(path);
  if (e.error()) return e.error();
  return ret(static_cast<int>(::lgetxattr(e.proc_path().c_str(), name, value, size)));
}

int fs_listxattr(const char* path, char* list, size_t size) {
  const entry_c e(path);
  if (e.error()) return e.error();
  return ret(static_cast<int>(::llistxattr(e.proc_path().c_str(), list, size)));
}

int fs_removexattr(const char* path, const char* name) {
  const privilege_change_s counted;
  change_s c;
  c.type = record_security;
  c.path = path;
  c.directory = is_dir(path);
  c.security_information = std::strncmp(name, "system.posix_acl", 16) == 0 ? 4u : 0u;
  return change(c, [&] {
    const entry_c e(path);
    return e.error() ? e.error() : ret(::lremovexattr(e.proc_path().c_str(), name));
  });
}

fuse_operations make_ops() {
  fuse_operations o{};
  o.init = fs_init;
  o.getattr = fs_getattr;
  o.access = fs_access;
  o.readlink = fs_readlink;
  o.readdir = fs_readdir;
  o.mkdir = fs_mkdir;
  o.symlink = fs_symlink;
  o.unlink = fs_unlink;
  o.rmdir = fs_rmdir;
  o.rename = fs_rename;
  o.link = fs_link;
  o.chmod = fs_chmod;
  o.chown = fs_chown;
  o.truncate = fs_truncate;
  o.open = fs_open;
  o.create = fs_create;
  o.read = fs_read;
  o.read_buf = fs_read_buf;
  o.write = fs_write;
  o.flush = fs_flush;
  o.release = fs_release;
  o.fsync = fs_fsync;
  o.fsyncdir = fs_fsyncdir;
  o.statfs = fs_statfs;
  o.utimens = fs_utimens;
  o.fallocate = fs_fallocate;
  o.setxattr = fs_setxattr;
  o.getxattr = fs_getxattr;
  o.listxattr = fs_listxattr;
  o.removexattr = fs_removexattr;
  return o;
}

}  // namespace

bool choose_uring(int asked, const std::string& setting, std::string* said) {
  // The library has no rings of its own before 3.18: the daemon serves them through its hooks.
  const std::string served =
      std::string("; libfuse ") + fuse_pkgversion() + " has no io_uring of its own: the daemon serves the rings";
  if (asked == 0) {
    *said = "requests over /dev/fuse (--no-io-uring)";
    return false;
  }
  if (asked == 1) {
    *said = "requests over io_uring where the kernel takes them (--io-uring)" + served;
    return true;
  }
  std::ifstream in(setting);
  std::string value;
  if (!std::getline(in, value)) {
    *said = "requests over /dev/fuse: the fuse module offers no io_uring (no " + setting + ")";
    return false;
  }
  if (value != "Y" && value != "1") {
    *said = "requests over /dev/fuse: the fuse module's enable_uring is off";
    return false;
  }
  *said = "requests over io_uring: the fuse module's enable_uring is on" + served;
  return true;
}

bool is_fuse_mount(const std::string& dir) {
  for (const plat::mount_entry_s& m : plat::read_mount_table())
    if (m.point == dir && m.fs_type.compare(0, 4, "fuse") == 0) return true;
  return false;
}

bool is_capture_mount(const std::string& dir) {
  for (const plat::mount_entry_s& m : plat::read_mount_table())
    if (m.point == dir && m.fs_type == "fuse.vazed") return true;
  return false;
}

// Only this daemon's own kind: another FUSE file system mounted at the folder
// (ntfs-3g serving the volume itself) is what the capture mounts over.
bool clear_stale_mount(const std::string& dir) {
  for (int i = 0; i < 8 && is_capture_mount(dir); ++i) {
    if (::umount2(dir.c_str(), MNT_DETACH) != 0) {
      // Without the right to unmount, the setuid helper may; from an argument
      // vector, as the directory is any name the host root holds.
      plat::process_c helper;
      plat::process_options_s o;
      o.capture = true;
      uint32_t code = 1;
      if (!helper.start({"/usr/bin/fusermount3", "-u", "-z", "--", dir}, o) || !helper.wait(30000) ||
          !helper.exit_code(&code) || code != 0) {
        helper.terminate(1);
        return false;
      }
    }
  }
  return !is_capture_mount(dir);
}

namespace {

// The directories mounted and not yet taken off, and the connections of the
// sessions whose loop has not been joined. Never destroyed: a daemon that
// must end now reads them while the process's exit may be running.
std::mutex g_mounted_mu;
std::multiset<std::string>& g_mounted = *new std::multiset<std::string>;
// Connection number -> the session's device descriptor, which tells whether
// the kernel's connection still is this session's.
std::multimap<unsigned, int>& g_sessions = *new std::multimap<unsigned, int>;

// The connection of the fuse mount last made at dir, from the mount table
// (a look at the directory itself would be a request to the session).
unsigned connection_at(const std::string& dir) {
  unsigned found = 0;
  for (const plat::mount_entry_s& m : plat::read_mount_table()) {
    unsigned major = 0, minor = 0;
    if (m.point == dir && m.fs_type.compare(0, 4, "fuse") == 0 && std::sscanf(m.device.c_str(), "%u:%u", &major, &minor) == 2)
      found = major << 20 | minor;  // the kernel's own numbering of the device
  }
  return found;
}

void take_off(mount_s* m) {
  if (m->detached) return;
  // Lazy: off the directory at once even while files opened through it stay open.
  if (::umount2(m->dir.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
    log_line("cannot unmount " + m->dir + ": " + std::strerror(errno));
  m->detached = true;
  std::lock_guard<std::mutex> g(g_mounted_mu);
  auto it = g_mounted.find(m->dir);
  if (it != g_mounted.end()) g_mounted.erase(it);
}

// The session's loop has returned: its device goes (the kernel's connection
// is gone already unless end_volume ended it), then the session.
void finish(mount_s* m) {
  if (m->loop.joinable()) m->loop.join();
  {
    std::lock_guard<std::mutex> g(g_mounted_mu);
    const int fd = fuse_session_fd(fuse_get_session(m->fs));
    auto [at, end] = g_sessions.equal_range(m->connection);
    for (; at != end; ++at)
      if (at->second == fd) {
        g_sessions.erase(at);
        break;
      }
  }
  delete m->below;
  m->below = nullptr;
  if (m->pages) m->pages->stop();
  if (m->passthrough) passthrough_unhook(m->passthrough);
  fuse_unmount(m->fs);
  fuse_destroy(m->fs);
  m->fs = nullptr;
  // Files whose release never came (the session ended under them).
  for (const uint64_t fh : m->handles) {
    auto* hd = reinterpret_cast<handle_s*>(fh);
    m->policy->closed(fh);
    ::close(hd->fd);
    delete hd;
  }
  m->handles.clear();
  delete m->passthrough;
  m->passthrough = nullptr;
  delete m->pages;
  m->pages = nullptr;
  if (m->backing >= 0) ::close(m->backing);
  m->backing = -1;
}

bool wait_ended(mount_s* m, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(m->mu);
  return m->ended_cv.wait_for(lock, patience, [&] { return m->ended; });
}

void drop_pages(struct fuse_session* se, uint64_t node, off_t offset, off_t length) {
  // A node the kernel has forgotten has no pages left to drop.
  fuse_lowlevel_notify_inval_inode(se, node, offset, length);
}

// Breaks the loop's wait for its workers (a wait a signal ends); the workers
// are then cancelled in their reads of the device.
void wake_loop(int) {}

}  // namespace

bool mount_volume(mount_s* m, std::string* why) {
  if (!clear_stale_mount(m->dir)) {
    *why = "a stale mount stays at " + m->dir;
    return false;
  }
  m->backing = ::open(m->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m->backing < 0) {
    *why = std::string("cannot open the directory: ") + std::strerror(errno);
    return false;
  }
  static const fuse_operations ops = make_ops();
  const char* argv[] = {"vazed", "-o", "allow_other,default_permissions,fsname=vazed,subtype=vazed"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  m->fs = fuse_new(&args, &ops, sizeof(ops), m);
  fuse_opt_free_args(&args);
  if (!m->fs) {
    *why = "fuse_new failed";
    ::close(m->backing);
    m->backing = -1;
    return false;
  }
  if (fuse_mount(m->fs, m->dir.c_str()) != 0) {
    *why = "fuse_mount failed (is /dev/fuse there, and are we root?)";
    fuse_destroy(m->fs);
    m->fs = nullptr;
    ::close(m->backing);
    m->backing = -1;
    return false;
  }
  m->connection = connection_at(m->dir);
  // The hooks name each request's node, which kept pages need.
  m->passthrough = new passthrough_s;
  m->passthrough->reads = m->passthrough_reads;
  m->passthrough->uring = m->uring;
  if (passthrough_hook(fuse_get_session(m->fs), m->passthrough, backing_of_handle)) {
    m->pages = new kept_pages_c(drop_pages);
    m->pages->start(fuse_get_session(m->fs));
    std::string why;
    kept_pages_c* pages = m->pages;
    m->below = new below_watch_c([pages](dev_t dev, ino_t ino) { pages->changed_below(dev, ino); }, &why);
    if (!m->below->on()) {
      log_line("a reader holding a file of " + m->dir +
               " open keeps its pages across a change below the mount until it opens it again: " + why);
      delete m->below;
      m->below = nullptr;
    }
  } else {
    log_line("reads and requests through " + m->dir +
             " go through the daemon and /dev/fuse, no page kept between opens: the library takes no hooks");
    delete m->passthrough;
    m->passthrough = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(g_mounted_mu);
    g_mounted.insert(m->dir);
    g_sessions.emplace(m->connection, fuse_session_fd(fuse_get_session(m->fs)));
  }
  m->loop = std::thread([m] {
    fuse_loop_config cfg{};
    cfg.clone_fd = 0;
    cfg.max_idle_threads = 10;
    fuse_loop_mt(m->fs, &cfg);
    std::lock_guard<std::mutex> g(m->mu);
    m->ended = true;
    m->ended_cv.notify_all();
  });
  return true;
}

void take_off_volume(mount_s* m) { take_off(m); }

bool unmount_volume(mount_s* m, std::chrono::milliseconds patience) {
  if (m->fs) {
    take_off(m);
    // Without users the kernel ends the connection now, and the loop with it.
    if (!wait_ended(m, patience)) return false;
    finish(m);
  }
  if (m->backing >= 0) ::close(m->backing);
  m->backing = -1;
  return true;
}

bool end_volume(mount_s* m) {
  if (!m->fs) return true;
  take_off(m);
  static std::once_flag handler;
  std::call_once(handler, [] {
    struct sigaction sa {};
    sa.sa_handler = wake_loop;  // no SA_RESTART: the loop's wait returns
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR2, &sa, nullptr);
  });
  fuse_exit(m->fs);
  for (int i = 0; i < 200 && !wait_ended(m, std::chrono::milliseconds(10)); ++i)
    ::pthread_kill(m->loop.native_handle(), SIGUSR2);
  if (!wait_ended(m, std::chrono::milliseconds(0))) {
    // Nothing more to try: the process's end takes the session with it.
    log_line("the session of " + m->dir + " does not end; left to the process's exit");
    m->loop.detach();
    m->fs = nullptr;
    return false;
  }
  finish(m);
  return true;
}

std::vector<std::string> mounted_dirs() {
  std::lock_guard<std::mutex> g(g_mounted_mu);
  return {g_mounted.begin(), g_mounted.end()};
}

size_t sessions_left() {
  std::lock_guard<std::mutex> g(g_mounted_mu);
  return g_sessions.size();
}

size_t abort_sessions(const std::string& control_dir) {
  std::set<unsigned> connections;
  {
    std::lock_guard<std::mutex> g(g_mounted_mu);
    for (const auto& [number, fd] : g_sessions) {
      // A session whose connection ended keeps its number here until it is
      // joined, and the kernel may have given the number to another
      // process's mount since: never abort that one.
      pollfd p{fd, 0, 0};
      if (fd >= 0 && ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLERR | POLLNVAL))) connections.insert(number);
    }
  }
  connections.erase(0);
  if (connections.empty()) return 0;
  std::string base = "/sys/fs/fuse/connections";
  bool own = false;
  if (::access((base + "/" + std::to_string(*connections.begin())).c_str(), F_OK) != 0) {
    ::mkdir(control_dir.c_str(), 0700);
    own = ::mount("fusectl", control_dir.c_str(), "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    if (!own) {
      log_line("cannot mount the fuse control file system at " + control_dir + ": " + std::strerror(errno));
      return 0;
    }
    base = control_dir;
  }
  size_t aborted = 0;
  for (const unsigned c : connections) {
    const std::string abort_file = base + "/" + std::to_string(c) + "/abort";
    const int fd = ::open(abort_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0 && ::write(fd, "1", 1) == 1) ++aborted;
    else log_line("cannot abort connection " + std::to_string(c) + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
  }
  if (own) ::umount2(control_dir.c_str(), MNT_DETACH);
  return aborted;
}

}  // namespace vazed
