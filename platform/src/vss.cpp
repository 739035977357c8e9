/*
 * Makes file-level copies of volumes and serves them through a backup interface shaped like
 * Windows VSS. A caller initializes, starts a set, adds volumes and commits; the commit copies the
 * volume directories into numbered directories and then names them in a record on disk. That
 * record is the single truth: a numbered directory it does not name is an orphan and is deleted
 * under the state lock, so a failed step undoes itself by leaving the record unchanged. Sets made
 * with context 0 belong to their object, which holds a file lock for them and removes them when
 * destroyed. Queries, deletion, exposure and device path lookup work from the same record.
 */
#include "platform/vss.h"
#include "platform/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <openssl/rand.h>

#include "platform/atomic_file.h"
#include "platform/capture_protocol.h"
#include "platform/decimal.h"
#include "platform/filetime.h"
#include "platform/filter_port.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/lock_file.h"
#include "platform/mount_table.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "platform/win_error.h"

#include "vss_files.h"

namespace plat::vss {

using namespace detail;

namespace {

namespace capture = plat::capture;

// Deletes a file, a link or a whole directory without following links: O_NOFOLLOW makes the open
// fail on a symbolic link, and O_DIRECTORY on a plain file, so both fall to unlink, which removes
// the name itself and not what it points to. Failures are not reported; whatever remains is found
// again by a later drop_orphans.
void remove_tree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(path.c_str());
    return;
  }
  if (DIR* d = ::fdopendir(fd)) {
    // The names are collected and the stream closed before recursing, so no directory is changed
    // while it is being read and no descriptor stays open per level of depth.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& n : names) remove_tree(path + "/" + n);
  } else {
    ::close(fd);
  }
  ::chmod(path.c_str(), 0700);
  ::rmdir(path.c_str());
}

// The file system of the copies on disk: their files' data and the renames
// that made them whole.
bool sync_copies() {
  fs_c& f = fs();
  const int fd = f.open(vss_path("copies").c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  // One sync of the whole file system covers all copied files, directories and renames, where
  // syncing them singly would need a descriptor for each.
  const bool ok = f.sync_fs(fd) == 0;
  ::close(fd);
  return ok;
}

// Under the lock: copy directories the record does not hold are what a killed
// commit left behind.
void drop_orphans(const copies_record_s& rec) {
  std::set<std::string> kept;
  // Directory names are compared with the bare decimal number, so unfinished copies never match.
  // With copy 3 in the record, "3" stays while "4" and "4.part" go.
  for (const auto& c : rec.copies) kept.insert(std::to_string(c.number));
  DIR* d = ::opendir(vss_path("copies").c_str());
  if (!d) return;
  std::vector<std::string> gone;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (!kept.count(n)) gone.push_back(n);
  }
  ::closedir(d);
  // Deleted after the stream is closed, for the same reason as in remove_tree. The record passed
  // in decides what survives, so it must match what is stored on disk.
  for (const auto& n : gone) remove_tree(vss_path("copies/" + n));
  // So are temporaries of the record: every store is made under the lock.
  if (DIR* v = ::opendir(vss_path("").c_str())) {
    std::vector<std::string> temporaries;
    while (dirent* e = ::readdir(v))
      if (std::string_view(e->d_name).starts_with("copies.rec.")) temporaries.push_back(e->d_name);
    ::closedir(v);
    for (const auto& n : temporaries) ::unlink(vss_path(n).c_str());
  }
}

// One lock file per set, named by the set's id, so that release_abandoned can get the id back from
// the file name.
std::string owner_lock_path(const id_s& set) { return vss_path("owners/" + set.text() + ".lock"); }
std::string exposed_volume_of(uint64_t n);

// Under the lock: the copies of backup-context sets whose owner was killed
// go, as they would have gone with their owner (their volumes with them).
void release_abandoned(copies_record_s& rec) {
  DIR* d = ::opendir(vss_path("owners").c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::string_view(e->d_name).ends_with(".lock")) names.emplace_back(e->d_name);
  ::closedir(d);
  // The work is split in two: first the entries leave the record in memory, then volumes and lock
  // files are removed once the shorter record has been stored.
  std::vector<std::string> released;
  std::vector<uint64_t> exposed;
  for (const auto& n : names) {
    id_s set;
    // The 5 characters cut off are ".lock". A file whose remaining name is not an id is left
    // alone.
    if (!id_s::parse(std::string_view(n).substr(0, n.size() - 5), &set)) continue;
    // This open gives a new file description, and flock conflicts between descriptions even inside
    // one process. An owner living in this same process therefore counts as alive too. The kernel
    // drops the lock of a killed process, which is what makes the test work.
    const int fd = ::open(vss_path("owners/" + n).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Held: its owner lives. Taken: nobody holds it any more.
    const bool abandoned = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (!abandoned) continue;
    // The numbers of exposed copies are noted while their entries still exist, since the volume
    // names are derived from them below. A set without copies in the record is still listed as
    // released, so a leftover lock file goes as well.
    std::erase_if(rec.copies, [&](const snapshot_prop_s& c) {
      if (c.set_id != set) return false;
      if (c.attributes & ATTR_EXPOSED_LOCALLY) exposed.push_back(c.number);
      return true;
    });
    released.push_back(n);
  }
  if (released.empty()) return;
  if (!store_copies(rec)) {
    // The caller goes on using this record, so it is read again to match the disk. The lock files
    // stay, and the next pass tries once more.
    rec = load_copies();
    return;
  }
  for (const uint64_t n : exposed) remove_volume(exposed_volume_of(n));
  for (const auto& n : released) ::unlink(vss_path("owners/" + n).c_str());
}

// The host's capture daemon holds every change of the set's volumes it has
// mounted while their copies are made, so no change is half in a copy and
// half in a journal. The hold is the connection's: it ends with it.
class write_hold_c {
 public:
  write_hold_c() = default;
  write_hold_c(const write_hold_c&) = delete;
  write_hold_c& operator=(const write_hold_c&) = delete;
  ~write_hold_c() {
    for (const auto& [v, fd] : _held) ::close(fd);
    if (_fd >= 0) ::close(_fd);
  }
  // VSS_OK held, or not mounted by a daemon (nothing to hold); else the failure.
  HRESULT hold(const std::string& volume, uint32_t limit_ms) {
    // The connection is opened at the first volume and shared by the rest. Closing it in the
    // destructor ends the holds, so an early return from a commit needs no release call.
    if (_fd < 0) {
      int err = 0;
      _fd = connect_seqpacket(filter_port_socket(capture::port_name), &err);
      if (_fd < 0) return VSS_OK;  // no daemon: the tree is copied as it stands
    }
    uint32_t answer = 0;
    int dir = -1;
    if (!send(volume, true, limit_ms, &answer, &dir)) return VSS_E_UNEXPECTED_PROVIDER_ERROR;
    if (answer == ERROR_NOT_FOUND) return VSS_OK;
    if (answer == ERROR_TIMEOUT) return VSS_E_HOLD_WRITES_TIMEOUT;
    if (answer != 0 || dir < 0) {
      // A directory handed over with a failing answer is still a descriptor of this process and
      // must be closed here.
      if (dir >= 0) ::close(dir);
      return VSS_E_UNEXPECTED_PROVIDER_ERROR;
    }
    _held.emplace_back(volume, dir);
    // The longest limit asked for is kept, because release sends it along and waits by it.
    _limit_ms = std::max(_limit_ms, limit_ms);
    return VSS_OK;
  }
  // VSS_OK, or VSS_E_HOLD_WRITES_TIMEOUT when a hold ran out before it (changes went on).
  HRESULT release() {
    HRESULT hr = VSS_OK;
    // A failed release does not stop the loop: each held volume is let go and its descriptor
    // closed, and the failure is reported at the end. Descriptors leave _held afterwards, so the
    // destructor does not close them twice.
    for (const auto& [v, fd] : _held) {
      uint32_t answer = 0;
      if (!send(v, false, _limit_ms, &answer, nullptr) || answer != 0) hr = VSS_E_HOLD_WRITES_TIMEOUT;
      ::close(fd);
    }
    _held.clear();
    return hr;
  }
  // Where a held volume is read: the directory its mount covers; empty when not held.
  std::string source_of(const std::string& volume) const {
    // The path goes through the open descriptor and so reaches the directory beneath the mount.
    // The final "/." matters: without it lstat would see the symbolic link in /proc, and
    // tree_copier_c::copy refuses a root that is not a directory.
    for (const auto& [v, fd] : _held)
      if (v == volume) return "/proc/self/fd/" + std::to_string(fd) + "/.";
    return {};
  }

 private:
  // One hold request; *answer: the daemon's Windows error (0 done).
  bool send(const std::string& volume, bool on, uint32_t limit_ms, uint32_t* answer, int* dir) {
    const std::string kernel = "\\??\\" + volume;
    std::string m(4 + 4 + 1 + 2 + kernel.size() + 4, '\0');
    const uint32_t cls = capture::class_operation, code = capture::op_hold_volume;
    const uint16_t size = static_cast<uint16_t>(kernel.size());
    size_t at = 0;
    auto put = [&](const void* p, size_t n) {
      std::memcpy(m.data() + at, p, n);
      at += n;
    };
    put(&cls, 4);
    put(&code, 4);
    m[at++] = on ? 1 : 0;
    put(&size, 2);
    put(kernel.data(), kernel.size());
    put(&limit_ms, 4);
    // The wait is the hold limit plus 30 seconds, so the daemon can report its own timeout before
    // this side gives up. A reply shorter than the 4 result bytes counts as no answer.
    std::vector<unsigned char> reply;
    int err = 0;
    // The hold answers once the changes in flight have ended, within its limit.
    if (!seqpacket_exchange(_fd, m.data(), m.size(), &reply, dir, &err, int(limit_ms) + 30000) || reply.size() < 4)
      return false;
    // A failing result is reduced to its low 16 bits, the Windows error code: 0x80070490 becomes
    // 0x490, which is ERROR_NOT_FOUND. Success codes become 0.
    int32_t hr;
    std::memcpy(&hr, reply.data(), 4);
    *answer = hr >= 0 ? 0 : uint32_t(hr) & 0xFFFF;
    return true;
  }

  // -1 until the first hold connects, and again -1 after a failed connect, so the next volume
  // tries anew.
  int _fd = -1;
  std::vector<std::pair<std::string, int>> _held;  // volume, its covered directory
  uint32_t _limit_ms = 0;
};


// Copies one tree, cloning files where the file system can, keeping modes,
// owners, times, links and hard-link groups.
class tree_copier_c {
 public:
  // The root is taken with lstat, so a symbolic link to a directory is refused like a file. The
  // first entry that fails ends the copy and leaves a partial tree for the caller to remove.
  bool copy(const std::string& from, const std::string& to) {
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return _dir(from, to, st);
  }

 private:
  static void _meta(const std::string& to, const struct stat& st, bool link) {
    // The owner is set before the mode because changing the owner can clear the setuid and setgid
    // bits. Without root the copy keeps the owner of the running process.
    if (::geteuid() == 0) ::lchown(to.c_str(), st.st_uid, st.st_gid);
    // chmod follows links and would change the target's mode, so links are left out.
    if (!link) ::chmod(to.c_str(), st.st_mode & 07777);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  bool _dir(const std::string& from, const std::string& to, const struct stat& st) {
    // The directory starts as 0700 so its entries can be created even when the source directory is
    // read-only; _meta sets the real mode later.
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return false;
    DIR* d = ::opendir(from.c_str());
    if (!d) return false;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& n : names)
      if (!_entry(from + "/" + n, to + "/" + n)) return false;
    // Last, since creating the entries changes the directory's modification time and the final
    // mode may forbid writing.
    _meta(to, st, false);
    return true;
  }
  // Handles one name by its type. The order matters: hard links are settled before the type is
  // looked at, so links, fifos and devices with several names keep their groups too.
  bool _entry(const std::string& from, const std::string& to) {
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return errno == ENOENT;  // removed meanwhile
    if (S_ISDIR(st.st_mode)) return _dir(from, to, st);
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      // Inode numbers are unique within one file system, so the device is part of the key. The
      // first name of an inode is copied and remembered; if "a" and "b" share an inode, "a" is
      // copied and "b" becomes a link to that copy, needing no metadata of its own.
      const auto key = std::make_pair(st.st_dev, st.st_ino);
      if (const auto it = _links.find(key); it != _links.end()) return ::link(it->second.c_str(), to.c_str()) == 0;
      _links[key] = to;
    }
    if (S_ISLNK(st.st_mode)) {
      // readlink adds no terminator and returns the length, to which the string is then cut. The
      // target text is copied as it stands, so a relative link stays relative.
      std::string target(size_t(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0) return errno == ENOENT;
      target.resize(size_t(n));
      if (::symlink(target.c_str(), to.c_str()) != 0) return false;
      _meta(to, st, true);
      return true;
    }
    if (S_ISREG(st.st_mode)) {
      if (!_file(from, to)) return false;
      _meta(to, st, false);
      return true;
    }
    if (::mknod(to.c_str(), st.st_mode, st.st_rdev) != 0) return false;  // fifos, devices
    _meta(to, st, false);
    return true;
  }
  static bool _file(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno == ENOENT;
    // O_EXCL refuses to write over an existing file. The narrow 0600 mode holds until _meta
    // applies the source's mode.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    // FICLONE shares the data blocks and costs almost nothing, but needs a file system with that
    // support and both files on it. When it fails, the bytes are copied.
    if (ok && ::ioctl(out, FICLONE, in) != 0) ok = copy_fd(in, out);
    ::close(in);
    if (out >= 0) ::close(out);
    return ok;
  }

 public:
  // A plain copy that keeps the source's holes.
  static bool copy_fd(int in, int out) {
    struct stat st{};
    if (::fstat(in, &st) != 0) return false;
    off_t at = 0;
    while (at < st.st_size) {
      // Walks from one stretch of data to the next. In a 1 MiB file with data in its first 4096
      // bytes, the first round copies 0 to 4096, the next SEEK_DATA fails because the rest is a
      // hole, and the ftruncate at the end sets the full length.
      off_t data = ::lseek(in, at, SEEK_DATA);
      if (data < 0) break;  // only a hole is left
      off_t hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) hole = st.st_size;
      off_t in_off = data, out_off = data;
      while (in_off < hole) {
        const ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, size_t(hole - in_off), 0);
        if (n < 0) return false;
        // End of file before the expected end: the source became shorter during the copy.
        if (n == 0) break;
      }
      at = hole;
    }
    // The length has to be set explicitly, as a hole at the end is never written. It also makes a
    // file without any data the right size.
    return ::ftruncate(out, st.st_size) == 0;
  }

 private:
  // Inode to the first copied path. It lives as long as the copier, so hard links are kept within
  // one tree and not between trees copied by separate copiers.
  std::map<std::pair<dev_t, ino_t>, std::string> _links;
};

// Guards the map of providers. Callers copy what they need and leave the lock before calling a
// hook, so a hook may itself register or unregister a provider.
std::mutex& providers_lock() {
  static std::mutex m;
  return m;
}
// Either function may be empty; the callers test before calling.
struct provider_s {
  provider_hook_fn commit;
  provider_add_fn add;
};
std::map<std::string, provider_s>& providers() {
  // Allocated once and not destroyed at exit, so late calls during shutdown still find a valid
  // map.
  static auto* p = new std::map<std::string, provider_s>;
  return *p;
}

// The volume GUID name of copy n once it is exposed.
std::string exposed_volume_of(uint64_t n) {
  // The name is computed from the copy's number and not stored, so exposing and removing arrive at
  // the same volume. The number is cut to 48 bits, the 12 hex digits of the last group: copy 10
  // ends in 00000000000a.
  char buf[64];
  std::snprintf(buf, sizeof buf, "\\\\?\\Volume{5ad0c0e0-0000-0000-0000-%012llx}\\",
                static_cast<unsigned long long>(n & 0xFFFFFFFFFFFFull));
  return buf;
}

// Hands out an operation that has already ended. The return value says just that the object was
// made; a failure in status reaches the caller through QueryStatus, so a VSS_OK here does not mean
// the operation succeeded.
HRESULT finished(std::unique_ptr<async_c>* async, HRESULT status, const char* method) {
  if (!async) return VSS_E_INVALIDARG;
  *async = std::make_unique<async_c>(status, method);
  return VSS_OK;
}

}  // namespace

// The work is done before the object is handed out, so there is nothing to wait for and the time
// limit is ignored. As in the methods below, a scripted result is returned ahead of the method's
// own checks.
HRESULT async_c::Wait(uint32_t) {
  HRESULT hr;
  if (scripted("IVssAsync::Wait", &hr)) return hr;
  return VSS_OK;
}

HRESULT async_c::QueryStatus(HRESULT* status) {
  HRESULT hr;
  if (scripted("IVssAsync::QueryStatus", &hr)) return hr;
  if (!status) return VSS_E_INVALIDARG;
  *status = _status;
  return VSS_OK;
}

// Gives one item per call. At the end it returns VSS_S_FALSE with a count of 0 and leaves *out as
// it was.
HRESULT enum_object_c::Next(snapshot_prop_s* out, uint32_t* fetched) {
  if (!out || !fetched) return VSS_E_INVALIDARG;
  *fetched = 0;
  if (_at >= _items.size()) return VSS_S_FALSE;
  *out = _items[_at++];
  *fetched = 1;
  return VSS_OK;
}

HRESULT CreateVssBackupComponents(std::unique_ptr<backup_components_c>* out) {
  HRESULT hr;
  if (scripted("CreateVssBackupComponents", &hr)) return hr;
  if (!out) return VSS_E_INVALIDARG;
  out->reset(new backup_components_c);
  return VSS_OK;
}

backup_components_c::~backup_components_c() {
  // _made holds the sets committed with context 0. Without such a set the state lock is not taken,
  // so destroying the object cannot wait for another commit.
  if (_made.empty()) return;
  state_lock_c lock;
  auto rec = load_copies();
  std::erase_if(rec.copies, [&](const snapshot_prop_s& c) {
    const bool mine = std::find(_made.begin(), _made.end(), c.set_id) != _made.end();
    // An exposed copy's volume goes with it, as a deletion takes it.
    if (mine && (c.attributes & ATTR_EXPOSED_LOCALLY)) remove_volume(exposed_volume_of(c.number));
    return mine;
  });
  const bool stored = store_copies(rec);
  drop_orphans(rec);
  // _owner_locks[i] belongs to _made[i]; DoSnapshotSet adds to both together. Closing the
  // descriptor frees the lock.
  for (size_t i = 0; i < _owner_locks.size(); ++i) {
    // A record that could not be written still names the copies: the next
    // use releases them once the lock is free.
    if (stored) ::unlink(owner_lock_path(_made[i]).c_str());
    ::close(_owner_locks[i]);
  }
}

// SetContext, SetBackupState and StartSnapshotSet return VSS_E_BAD_STATE until this has run.
HRESULT backup_components_c::InitializeForBackup() {
  HRESULT hr;
  if (scripted("InitializeForBackup", &hr)) return hr;
  _initialized = true;
  return VSS_OK;
}

// The value is read at commit, where it becomes the attributes of the copies and decides whether
// the object owns them, so the last call before DoSnapshotSet counts. The script is given the
// value in hex, such as 0x9.
HRESULT backup_components_c::SetContext(uint32_t context) {
  HRESULT hr;
  char ctx[16];
  std::snprintf(ctx, sizeof ctx, "0x%x", context);
  if (scripted("SetContext", &hr, ctx)) return hr;
  if (!_initialized) return VSS_E_BAD_STATE;
  _context = context;
  return VSS_OK;
}

HRESULT backup_components_c::SetBackupState(bool, bool, int32_t type, bool) {
  HRESULT hr;
  if (scripted("SetBackupState", &hr)) return hr;
  if (!_initialized) return VSS_E_BAD_STATE;
  // The type is checked to be 1 to 7 and nothing is kept.
  return type >= 1 && type <= 7 ? VSS_OK : VSS_E_INVALIDARG;
}

HRESULT backup_components_c::IsVolumeSupported(const id_s& provider, std::string_view volume, bool* supported) {
  HRESULT hr;
  if (scripted("IsVolumeSupported", &hr, provider.text() + " " + std::string(volume))) return hr;
  if (!supported) return VSS_E_INVALIDARG;
  *supported = false;
  const std::string root = root_of(volume);
  const std::string dir = root.empty() ? std::string() : volume_dir(root);
  if (dir.empty()) return VSS_E_OBJECT_NOT_FOUND;
  if (!make_dirs(dir)) return VSS_E_OBJECT_NOT_FOUND;
  // Support is a level. A null provider asks whether anything above 0 is there, the software
  // provider needs exactly 2, and other ids get false. At level 1 the answers are thus true, false
  // and false.
  const int s = support_of(root, dir);
  *supported = provider.is_null() ? s > 0 : provider == software_provider ? s == 2 : false;
  return VSS_OK;
}

// One set can be open at a time. It closes when DoSnapshotSet succeeds or AbortBackup runs; a
// commit that fails keeps the set and its members, so it can be tried again.
HRESULT backup_components_c::StartSnapshotSet(id_s* set_id) {
  HRESULT hr;
  if (scripted("StartSnapshotSet", &hr)) return hr;
  if (!set_id) return VSS_E_INVALIDARG;
  if (!_initialized) return VSS_E_BAD_STATE;
  if (!_set.is_null()) return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
  _set = id_s::fresh();
  _members.clear();
  *set_id = _set;
  return VSS_OK;
}

HRESULT backup_components_c::AddToSnapshotSet(std::string_view volume, const id_s& provider, id_s* snapshot_id) {
  HRESULT hr;
  if (scripted("AddToSnapshotSet", &hr, provider.text() + " " + std::string(volume))) return hr;
  if (!snapshot_id) return VSS_E_INVALIDARG;
  if (_set.is_null()) return VSS_E_BAD_STATE;
  const std::string root = root_of(volume);
  const std::string dir = root.empty() ? std::string() : volume_dir(root);
  if (dir.empty() || !make_dirs(dir)) return VSS_E_OBJECT_NOT_FOUND;
  bool registered = false;
  provider_add_fn on_add;
  {
    std::lock_guard g(providers_lock());
    if (const auto it = providers().find(provider.text()); it != providers().end()) {
      registered = true;
      on_add = it->second.add;
    }
  }
  // A provider another stand-in registered takes any volume of the table.
  const int s = registered ? 2 : support_of(root, dir);
  // For providers that are not registered: a null provider is refused at level 0, and a named one
  // must be the software provider at level 2 or more. Level 1 is therefore accepted with a null
  // provider and refused with the software provider.
  if (!registered && (provider.is_null() ? s == 0 : provider != software_provider || s < 2))
    return VSS_E_VOLUME_NOT_SUPPORTED;
  // Roots are compared without case, so "c:\" is a duplicate of "C:\". This check and the limit of
  // 64 come before the provider's add function, which then hears of a volume only when nothing
  // here can refuse it any more.
  for (const auto& m : _members)
    if (lower(m.volume) == lower(root)) return VSS_E_OBJECT_ALREADY_EXISTS;
  if (_members.size() >= 64) return VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED;
  if (on_add)
    if (const HRESULT r = on_add(_set, root); r != VSS_OK) return r;
  member_s m;
  m.volume = root;
  // The default provider of a volume the software provider supports is that one.
  m.provider = provider.is_null() && s == 2 ? software_provider : provider;
  // Still null when the support level is neither 0 nor 2; the member then gets this fixed id, so
  // each copy names a provider.
  if (m.provider.is_null()) m.provider = id_s{0x00000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  m.snapshot = id_s::fresh();
  *snapshot_id = m.snapshot;
  _members.push_back(std::move(m));
  return VSS_OK;
}

HRESULT backup_components_c::PrepareForBackup(std::unique_ptr<async_c>* async) {
  HRESULT hr;
  if (scripted("PrepareForBackup", &hr)) return hr;
  return finished(async, VSS_S_ASYNC_FINISHED, "PrepareForBackup");
}

// Commits the set in a fixed order: provider hooks, write hold, state lock, numbers, copies,
// release of the hold, sync, owner lock, record. The copies exist for others once the record names
// them, so a failure before that point needs only its directories removed. From the hooks on,
// failures are reported through the async object.
HRESULT backup_components_c::DoSnapshotSet(std::unique_ptr<async_c>* async) {
  HRESULT hr;
  if (scripted("DoSnapshotSet", &hr)) return hr;
  if (!async) return VSS_E_INVALIDARG;
  if (scripted("DoSnapshotSet:async", &hr, std::string(), false)) {
    finished(async, hr, "DoSnapshotSet");
    return hr;
  }
  if (_set.is_null() || _members.empty()) return VSS_E_BAD_STATE;
  {
    // Copied under the lock and run after it is released, so a slow hook does not block
    // registration.
    std::vector<std::pair<id_s, provider_hook_fn>> hooks;
    {
      std::lock_guard g(providers_lock());
      for (const auto& m : _members)
        if (const auto it = providers().find(m.provider.text()); it != providers().end())
          hooks.emplace_back(m.provider, it->second.commit);
    }
    std::vector<id_s> called;
    for (const auto& [id, hook] : hooks) {
      if (!hook) continue;
      // One call per provider, with all its volumes together: two volumes under the same provider
      // give two entries in hooks but a single call listing both.
      if (std::find(called.begin(), called.end(), id) != called.end()) continue;
      called.push_back(id);
      std::vector<std::string> volumes;
      for (const auto& m : _members)
        if (m.provider == id) volumes.push_back(m.volume);
      if (const HRESULT r = hook(_set, volumes); r != VSS_OK) return finished(async, r, "DoSnapshotSet");
    }
  }
  // Held before the record's lock: a change that waits for a copy never waits for another set's.
  write_hold_c hold;
  {
    // Without a setting the limit is 10000 ms. Other values are held between 1 and the protocol's
    // maximum; text that is not a number reads as 0 and becomes 1.
    const std::string limit = settings()["hold_limit_ms"];
    const uint32_t limit_ms =
        limit.empty() ? 10000 : uint32_t(std::clamp<uint64_t>(std::strtoull(limit.c_str(), nullptr, 10), 1,
                                                               capture::hold_limit_max_ms));
    for (const auto& m : _members)
      if (const HRESULT r = hold.hold(m.volume, limit_ms); r != VSS_OK) return finished(async, r, "DoSnapshotSet");
  }
  state_lock_c lock;
  auto rec = load_copies();
  // Released before the orphans are dropped: the copies of a dead owner leave the record first, so
  // their directories are orphans by the time drop_orphans looks.
  release_abandoned(rec);
  drop_orphans(rec);
  // The numbers are taken before any copy is made, so none is ever given twice.
  const uint64_t first = rec.next;
  rec.next += _members.size();
  if (!store_copies(rec)) return finished(async, VSS_E_UNEXPECTED_PROVIDER_ERROR, "DoSnapshotSet");
  // Milliseconds times 10000 are the 100 ns ticks of a Windows file time, moved to its 1601 epoch.
  // Taken once, so all copies of the set carry the same time.
  const int64_t created = wall_time_ms() * 10000 + static_cast<int64_t>(filetime_of_1970);
  // gethostname need not terminate a name that it cuts, so the last byte is kept out of its reach
  // and stays zero.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::vector<snapshot_prop_s> made;
  for (size_t i = 0; i < _members.size(); ++i) {
    const auto& m = _members[i];
    const uint64_t n = first + i;
    // The copy is built under a ".part" name and renamed when complete, so the bare number never
    // names a half-made copy.
    const std::string part = vss_path("copies/" + std::to_string(n) + ".part");
    const std::string done = vss_path("copies/" + std::to_string(n));
    bool ok = make_dirs(part);
    // A held volume is read beneath its mount, through the daemon's directory; one that is not
    // held is read from its usual directory.
    const std::string held = hold.source_of(m.volume);
    if (ok) ok = tree_copier_c().copy(held.empty() ? volume_dir(m.volume) : held, part + "/tree");
    // Tests of a commit killed in the middle stop it here a while.
    if (const std::string pause = settings()["commit_pause_ms"]; ok && !pause.empty())
      ::usleep(useconds_t(std::min<uint64_t>(std::strtoull(pause.c_str(), nullptr, 10), 600000) * 1000));
    // The last character is dropped, so the root "C:\" is looked up as "C:". A volume without an
    // image file simply gets no volume.img.
    const std::string image = raw_volume_image(m.volume.substr(0, m.volume.size() - 1));
    if (ok && !image.empty() && ::access(image.c_str(), F_OK) == 0) {
      const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
      // Mode 0400 applies to later opens; this descriptor can still write.
      const int out = ::open((part + "/volume.img").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
      ok = in >= 0 && out >= 0 && (::ioctl(out, FICLONE, in) == 0 || tree_copier_c::copy_fd(in, out));
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
    }
    if (ok) ok = ::rename(part.c_str(), done.c_str()) == 0;
    if (!ok) {
      remove_tree(part);
      // The set's earlier copies are already renamed but not in rec, so this removes them as
      // orphans along with the failed one.
      drop_orphans(rec);
      return finished(async, VSS_E_UNEXPECTED_PROVIDER_ERROR, "DoSnapshotSet");
    }
    snapshot_prop_s p;
    p.snapshot_id = m.snapshot;
    p.set_id = _set;
    p.snapshot_count = int32_t(_members.size());
    p.number = n;
    // copy_dir_of_device takes the number back out of this name, so both must use the same prefix
    // followed by the decimal number.
    p.device = device_prefix + std::to_string(n);
    p.volume = m.volume;
    std::string guid;
    // Falls back to the root itself when the volume has no GUID name.
    p.original_volume = get_volume_name_for_volume_mount_point(m.volume, &guid) ? guid : m.volume;
    p.originating_machine = p.service_machine = host;
    p.provider = m.provider;
    p.created = created;
    // A context is the set of its copies' attributes.
    p.attributes = _context == VSS_CTX_ALL ? 0 : _context;
    made.push_back(std::move(p));
  }
  // A hold that ran out let changes into the copies: none of them stays.
  if (const HRESULT r = hold.release(); r != VSS_OK) {
    drop_orphans(rec);
    return finished(async, r, "DoSnapshotSet");
  }
  // The copies reach the disk before the record names them: a crash never
  // leaves a recorded copy whose files were still in the page cache.
  if (!sync_copies()) {
    drop_orphans(rec);
    return finished(async, VSS_E_UNEXPECTED_PROVIDER_ERROR, "DoSnapshotSet");
  }
  // A backup-context set is this object's: its lock, held from before the
  // record names the copies, lets them go should the process be killed.
  int owner = -1;
  if (_context == 0) {
    owner = make_dirs(vss_path("owners"))
                ? ::open(owner_lock_path(_set).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)
                : -1;
    // The lock is taken before the record is stored. The other way round, a process passing
    // through release_abandoned could find the lock free and drop a set whose owner is alive.
    if (owner < 0 || ::flock(owner, LOCK_EX | LOCK_NB) != 0) {
      if (owner >= 0) {
        ::close(owner);
        ::unlink(owner_lock_path(_set).c_str());
      }
      drop_orphans(rec);
      return finished(async, VSS_E_UNEXPECTED_PROVIDER_ERROR, "DoSnapshotSet");
    }
  }
  for (auto& p : made) rec.copies.push_back(std::move(p));
  if (!store_copies(rec)) {
    if (owner >= 0) {
      ::unlink(owner_lock_path(_set).c_str());
      ::close(owner);
    }
    // rec already names the new copies, so passing it would keep their directories. The record
    // read back from disk is the one that decides.
    drop_orphans(load_copies());
    return finished(async, VSS_E_UNEXPECTED_PROVIDER_ERROR, "DoSnapshotSet");
  }
  // The descriptor stays open for the life of the object, and with it the lock that marks the set
  // as owned.
  if (_context == 0) {
    _made.push_back(_set);
    _owner_locks.push_back(owner);
  }
  // Closes the set, so that StartSnapshotSet can begin another one.
  _set = id_s();
  _members.clear();
  return finished(async, VSS_S_ASYNC_FINISHED, "DoSnapshotSet");
}

// Does no work on the copies: those of a context 0 set stay until the object is destroyed.
HRESULT backup_components_c::BackupComplete(std::unique_ptr<async_c>* async) {
  HRESULT hr;
  if (scripted("BackupComplete", &hr)) return hr;
  return finished(async, VSS_S_ASYNC_FINISHED, "BackupComplete");
}

// Forgets the set being put together. Sets already committed are not touched.
HRESULT backup_components_c::AbortBackup() {
  HRESULT hr;
  if (scripted("AbortBackup", &hr)) return hr;
  _set = id_s();
  _members.clear();
  return VSS_OK;
}

// Both gather methods read the same file into the same _writers and differ in the flag they raise,
// which opens the matching getters. A second gather replaces the list, and with it the writers
// that pointers from GetWriterMetadata refer to. A context without writers is refused.
HRESULT backup_components_c::_gathered(bool& flag, const char* method, std::unique_ptr<async_c>* async) {
  HRESULT hr;
  if (scripted(method, &hr)) return hr;
  if (_context & ATTR_NO_WRITERS) return VSS_E_BAD_STATE;
  _writers = parse_writers(read_whole(vss_path("writers.cfg")));
  flag = true;
  return finished(async, VSS_S_ASYNC_FINISHED, method);
}

HRESULT backup_components_c::GatherWriterMetadata(std::unique_ptr<async_c>* async) {
  return _gathered(_metadata, "GatherWriterMetadata", async);
}

HRESULT backup_components_c::GatherWriterStatus(std::unique_ptr<async_c>* async) {
  return _gathered(_status, "GatherWriterStatus", async);
}

HRESULT backup_components_c::GetWriterStatusCount(uint32_t* count) {
  HRESULT hr;
  if (scripted("GetWriterStatusCount", &hr)) return hr;
  if (!count) return VSS_E_INVALIDARG;
  if (!_status) return VSS_E_BAD_STATE;
  *count = uint32_t(_writers.size());
  return VSS_OK;
}

// The index runs from 0 to the count minus 1. Outputs are optional, and a null pointer skips that
// value.
HRESULT backup_components_c::GetWriterStatus(uint32_t index, id_s* instance, id_s* writer_class, std::string* name,
                                             int32_t* state, HRESULT* failure) {
  HRESULT hr;
  if (scripted("GetWriterStatus", &hr)) return hr;
  if (!_status) return VSS_E_BAD_STATE;
  if (index >= _writers.size()) return VSS_E_OBJECT_NOT_FOUND;
  const auto& w = _writers[index];
  if (instance) *instance = w.instance_id;
  if (writer_class) *writer_class = w.class_id;
  if (name) *name = w.name;
  if (state) *state = w.state;
  if (failure) *failure = w.failure;
  return VSS_OK;
}

HRESULT backup_components_c::GetWriterMetadataCount(uint32_t* count) {
  HRESULT hr;
  if (scripted("GetWriterMetadataCount", &hr)) return hr;
  if (!count) return VSS_E_INVALIDARG;
  if (!_metadata) return VSS_E_BAD_STATE;
  *count = uint32_t(_writers.size());
  return VSS_OK;
}

HRESULT backup_components_c::GetWriterMetadata(uint32_t index, id_s* instance, const writer_s** metadata) {
  HRESULT hr;
  if (scripted("GetWriterMetadata", &hr)) return hr;
  if (!_metadata) return VSS_E_BAD_STATE;
  if (index >= _writers.size()) return VSS_E_OBJECT_NOT_FOUND;
  if (instance) *instance = _writers[index].instance_id;
  // Points into _writers and is not a copy: it is valid until the next gather or the end of the
  // object.
  if (metadata) *metadata = &_writers[index];
  return VSS_OK;
}

// The component must exist in the gathered writers, so before a gather nothing is found. The
// writer is matched by instance and class, the component by exact name and logical path; the type
// is not used.
HRESULT backup_components_c::AddComponent(const id_s& instance, const id_s& writer_class, int32_t,
                                          std::string_view logical_path, std::string_view name) {
  HRESULT hr;
  if (scripted("AddComponent", &hr, std::string(logical_path) + "|" + std::string(name))) return hr;
  for (const auto& w : _writers) {
    if (w.instance_id != instance || w.class_id != writer_class) continue;
    for (const auto& c : w.components)
      if (c.name == name && c.logical_path == logical_path) {
        for (const auto& a : _added)
          if (a.instance == instance && a.name == name && a.logical_path == logical_path)
            return VSS_E_OBJECT_ALREADY_EXISTS;
        // Starts as not backed up; SetBackupSucceeded changes the flag.
        _added.push_back({instance, std::string(logical_path), std::string(name), false});
        return VSS_OK;
      }
  }
  return VSS_E_OBJECT_NOT_FOUND;
}

// Finds components that AddComponent accepted, by instance, path and name; the class and type are
// ignored. A later call overwrites the earlier result.
HRESULT backup_components_c::SetBackupSucceeded(const id_s& instance, const id_s&, int32_t,
                                                std::string_view logical_path, std::string_view name, bool succeeded) {
  HRESULT hr;
  if (scripted("SetBackupSucceeded", &hr, std::string(logical_path) + "|" + std::string(name))) return hr;
  for (auto& a : _added)
    if (a.instance == instance && a.name == name && a.logical_path == logical_path) {
      a.backed_up = succeeded;
      return VSS_OK;
    }
  return VSS_E_OBJECT_NOT_FOUND;
}

HRESULT backup_components_c::Query(const id_s& query_id, int32_t query_type, int32_t object_type,
                                   std::unique_ptr<enum_object_c>* out) {
  HRESULT hr;
  if (scripted("Query", &hr)) return hr;
  // The one supported form is a listing of all snapshots: null id, no query type, snapshot
  // objects.
  if (!out || !query_id.is_null() || query_type != VSS_OBJECT_NONE || object_type != VSS_OBJECT_SNAPSHOT)
    return VSS_E_INVALIDARG;
  state_lock_c lock;
  auto rec = load_copies();
  // The cleaning runs before the listing, so copies of killed owners do not appear in it. The lock
  // makes this call wait for a running commit.
  release_abandoned(rec);
  drop_orphans(rec);
  *out = std::make_unique<enum_object_c>(rec.copies);
  return VSS_OK;
}

// No cleaning takes place here, so a copy whose owner was killed is still found until a call under
// the lock releases it.
HRESULT backup_components_c::GetSnapshotProperties(const id_s& snapshot_id, snapshot_prop_s* out) {
  HRESULT hr;
  if (scripted("GetSnapshotProperties", &hr)) return hr;
  if (!out) return VSS_E_INVALIDARG;
  // The record is replaced whole, so it is read without the lock, which a
  // commit holds while it copies whole volumes.
  for (const auto& c : load_copies().copies)
    if (c.snapshot_id == snapshot_id) {
      *out = c;
      return VSS_OK;
    }
  return VSS_E_OBJECT_NOT_FOUND;
}

HRESULT backup_components_c::DeleteSnapshots(const id_s& id, int32_t object_type, bool, int32_t* deleted,
                                             id_s* non_deleted) {
  HRESULT hr;
  if (scripted("DeleteSnapshots", &hr)) return hr;
  if (object_type != VSS_OBJECT_SNAPSHOT && object_type != VSS_OBJECT_SNAPSHOT_SET) return VSS_E_INVALIDARG;
  // The outputs are cleared ahead of the work, so a failure reports 0 deleted and a null id.
  if (deleted) *deleted = 0;
  if (non_deleted) *non_deleted = id_s();
  state_lock_c lock;
  auto rec = load_copies();
  const size_t before = rec.copies.size();
  // A snapshot id removes a single copy, a set id all copies of that set: for a set of three, gone
  // is 1 or 3.
  std::erase_if(rec.copies, [&](const snapshot_prop_s& c) {
    return object_type == VSS_OBJECT_SNAPSHOT ? c.snapshot_id == id : c.set_id == id;
  });
  const size_t gone = before - rec.copies.size();
  if (gone == 0) return VSS_E_OBJECT_NOT_FOUND;
  // The record is read again because the erased entries, with the numbers and attributes needed
  // here, are gone from rec. The lock keeps the stored record unchanged in between.
  for (const auto& c : load_copies().copies)
    if ((object_type == VSS_OBJECT_SNAPSHOT ? c.snapshot_id == id : c.set_id == id) &&
        (c.attributes & ATTR_EXPOSED_LOCALLY))
      remove_volume(exposed_volume_of(c.number));
  if (!store_copies(rec)) return VSS_E_UNEXPECTED_PROVIDER_ERROR;
  drop_orphans(rec);
  if (deleted) *deleted = int32_t(gone);
  return VSS_OK;
}

HRESULT backup_components_c::ExposeSnapshot(const id_s& snapshot_id, std::string_view path_from_root,
                                            uint32_t attributes, std::string_view expose, std::string* exposed_name) {
  HRESULT hr;
  if (scripted("ExposeSnapshot", &hr)) return hr;
  // Only a whole copy can be exposed, locally and under a given name. The check for an empty name
  // also makes mount.back() below valid.
  if (!path_from_root.empty() || attributes != ATTR_EXPOSED_LOCALLY || expose.empty()) return VSS_E_INVALIDARG;
  state_lock_c lock;
  auto rec = load_copies();
  for (auto& c : rec.copies) {
    if (c.snapshot_id != snapshot_id) continue;
    if (c.attributes & ATTR_CLIENT_ACCESSIBLE) return VSS_E_INVALIDARG;
    if (c.attributes & (ATTR_EXPOSED_LOCALLY | ATTR_EXPOSED_REMOTELY)) return VSS_E_OBJECT_ALREADY_EXISTS;
    // The copy becomes a read-only volume of the host, mounted at the path.
    std::string mount(expose);
    // The mount point needs a closing separator, so "C:\mnt" is mounted as "C:\mnt\". exposed_name
    // keeps the caller's spelling.
    if (mount.back() != '\\' && mount.back() != '/') mount += '\\';
    const std::string volume = exposed_volume_of(c.number);
    // The volume's device is the copy's device name from "\Device" onwards. The name must contain
    // that text, since substr throws when find has no match.
    if (!add_volume(volume, vss_path("copies/" + std::to_string(c.number) + "/tree"),
                    c.device.substr(c.device.find("\\Device")), true))
      return VSS_E_UNEXPECTED_PROVIDER_ERROR;
    if (!set_volume_mount_point(mount, volume)) {
      // Each later step that fails takes the added volume away again, and the changes to rec are
      // dropped by returning without storing them.
      remove_volume(volume);
      return VSS_E_INVALIDARG;
    }
    c.attributes |= ATTR_EXPOSED_LOCALLY;
    c.exposed_name = std::string(expose);
    if (!store_copies(rec)) {
      remove_volume(volume);
      return VSS_E_UNEXPECTED_PROVIDER_ERROR;
    }
    if (exposed_name) *exposed_name = c.exposed_name;
    return VSS_OK;
  }
  return VSS_E_OBJECT_NOT_FOUND;
}

// A second registration of the same id replaces the first. From then on AddToSnapshotSet accepts
// the id for known volumes whatever their support level.
void register_provider(const id_s& provider, provider_hook_fn hook, provider_add_fn on_add) {
  std::lock_guard g(providers_lock());
  providers()[provider.text()] = provider_s{std::move(hook), std::move(on_add)};
}

id_s bookmark_provider_id() {
  id_s id;
  // A missing, unreadable or null id in the settings gives the default.
  if (id_s::parse(settings()["bookmark_provider"], &id) && !id.is_null()) return id;
  return default_bookmark_provider;
}

// Members added under this id stay in their set; the commit then finds no hook and copies them all
// the same.
void unregister_provider(const id_s& provider) {
  std::lock_guard g(providers_lock());
  providers().erase(provider.text());
}

// Turns a path on a copy's device into the directory of that copy. The prefix followed by
// "12\dir\f" gives the tree of copies/12, with "\dir\f" in *rest. An empty result means no such
// copy, and *rest is then left unchanged.
std::string copy_dir_of_device(std::string_view device, std::string* rest) {
  const std::string_view prefix = device_prefix;
  // A name no longer than the prefix has no number in it.
  if (device.size() <= prefix.size()) return {};
  // Either separator: engine paths carry '/' where Windows writes '\\'.
  auto folded = [](char c) { return c == '/' ? '\\' : char(std::tolower(static_cast<unsigned char>(c))); };
  for (size_t i = 0; i < prefix.size(); ++i)
    if (folded(device[i]) != folded(prefix[i])) return {};
  std::string_view tail = device.substr(prefix.size());
  size_t digits = 0;
  while (digits < tail.size() && std::isdigit(static_cast<unsigned char>(tail[digits]))) ++digits;
  uint64_t n = 0;
  if (!parse_u64(tail.substr(0, digits), &n)) return {};
  tail.remove_prefix(digits);
  // The number must end the name or be followed by a separator, so "12abc" is not taken for copy
  // 12.
  if (!tail.empty() && tail[0] != '\\' && tail[0] != '/') return {};
  // Read without the lock, as GetSnapshotProperties reads it: a path into a
  // copy does not wait for another set's commit.
  for (const auto& c : load_copies().copies)
    if (c.number == n) {
      if (rest) *rest = std::string(tail);
      return vss_path("copies/" + std::to_string(n) + "/tree");
    }
  return {};
}

}  // namespace plat::vss

namespace plat {

// Uses a new copier for each call, so hard links are matched within this tree alone. On failure
// the partly filled target is left in place.
bool copy_tree(const std::string& from, const std::string& to) { return vss::tree_copier_c().copy(from, to); }

}  // namespace plat
