/*
 * Applies replayed file operations to a replica on a POSIX host: it creates, writes, cuts,
 * renames, links and removes entries, and sets their owner, mode, times and descriptors. Names are
 * resolved through a replica_place_c, mostly as an open parent directory plus a leaf, and a name
 * such as "f.txt:s" is routed to the named stream store instead. The base operator holds the
 * descriptor, cached properties, last error and replicated modification time; the regular-file
 * operator adds opening, data transfer and undo. Writes only remember the time, and a later flush
 * or close puts it on the file.
 */
#include "journal_exec/file_operator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "authentication/security_descriptor.h"
#include "executor_internal.h"
#include "platform/file_security.h"
#include "platform/fs.h"
#include "platform/byte_order.h"
#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/fd_attributes.h"
#include "utl/file_handle.h"
#include "utl/file_mode.h"
#include "utl/serial_data.h"
#include "utl/program_dirs.h"
#include "utl/xml_item.h"

namespace {

// The attribute word the file layer keeps beside the POSIX mode.
constexpr uint32_t sacl_information = 0x8;

using executor_internal_n::filetime_of;
using executor_internal_n::filetime_of_1970;
using executor_internal_n::set_errno_error;

// Turns a count of 100 ns ticks into seconds and nanoseconds since 1970. Times before 1970 are
// accepted, because the subtraction is done on signed values.
struct timespec to_timespec(uint64_t filetime) {
  const int64_t unix100 = static_cast<int64_t>(filetime) - static_cast<int64_t>(filetime_of_1970);
  struct timespec ts {};
  ts.tv_sec = unix100 / 10000000;
  ts.tv_nsec = (unix100 % 10000000) * 100;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder, which timespec
  // does not allow. One tick before 1970 gives 0 s and -100 ns, which becomes -1 s and 999999900
  // ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    --ts.tv_sec;
  }
  return ts;
}

// An entry opened for its properties only (never its content, never a FIFO's wait).
int open_entry(const replica_place_c& place) { return place.open(O_RDONLY | O_NONBLOCK, 0, false); }

// Removes leaf of dir and everything in it; entries are never followed.
bool remove_tree(int dir, const char* leaf, int depth = 0) {
  struct stat st {};
  // An entry that is already gone counts as removed, here and after the unlink calls below, so
  // repeating a removal succeeds.
  if (plat::fs().fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) {
    if (plat::fs().unlinkat(dir, leaf, 0) != 0) return errno == ENOENT;
    // The file's named streams go with it, or a new file of that name would find them.
    if (S_ISREG(st.st_mode)) plat::remove_named_streams("/proc/self/fd/" + std::to_string(dir) + "/" + leaf);
    return true;
  }
  // Each level keeps one directory descriptor open while it works on its children, so the limit
  // bounds descriptors as well as stack. The first call has depth 0; a directory met at depth 513
  // is refused, while a file there is still unlinked.
  if (depth > 512) {
    errno = ELOOP;
    return false;
  }
  // O_NOFOLLOW matters even after the check above: if the directory is replaced by a link in
  // between, the open fails instead of descending into the link's target.
  const int sub = plat::fs().openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (sub < 0) return false;
  // From here on the stream owns sub and closedir releases it; only when fdopendir fails must sub
  // be closed by hand.
  DIR* d = ::fdopendir(sub);
  if (!d) {
    ::close(sub);
    return false;
  }
  // The names are gathered before anything is deleted, because readdir gives no firm promise about
  // entries that change while the directory is being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  bool ok = true;
  // The recursive call stands before "&& ok", so the remaining entries are still removed after one
  // of them has failed.
  for (const std::string& n : names) ok = remove_tree(::dirfd(d), n.c_str(), depth + 1) && ok;
  // errno is kept because closedir may change it before the caller reads it.
  const int err = errno;
  ::closedir(d);
  if (!ok) {
    errno = err;
    return false;
  }
  return plat::fs().unlinkat(dir, leaf, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// A path naming a named stream ("dir/f.txt:s") splits into its file and the
// stream; answers false for a plain file. A stream name the store refuses
// leaves *stream empty.
bool stream_of(const replica_place_c& place, replica_place_c* file, std::string* stream) {
  const std::string& rel = place.rel();
  const size_t slash = rel.rfind('/');
  // The search starts behind the last slash, so a colon in a directory name does not count:
  // "a:b/f" is a plain file, and so is a leaf that begins with a colon, such as "dir/:s".
  const size_t colon = rel.find(':', slash == std::string::npos ? 0 : slash + 1);
  if (colon == std::string::npos || colon == 0 || (slash != std::string::npos && colon == slash + 1)) return false;
  *file = replica_place_c(place.root(), rel.substr(0, colon));
  std::string name = rel.substr(colon + 1);
  // "name:$DATA" is the stream's full Windows name.
  const size_t type = name.find(':');
  // Only this exact suffix is cut: "dir/f.txt:s:$DATA" gives the file "dir/f.txt" and the stream
  // "s". With another suffix the inner colon stays in the name that is put to the validity check.
  if (type != std::string::npos && name.compare(type, std::string::npos, ":$DATA") == 0) name.resize(type);
  stream->clear();
  if (plat::is_valid_stream_name(name)) *stream = name;
  return true;
}

// The stream's data in the host's stream store, opened with flags. The file
// is resolved beneath its root first (it is made when create is set) and the
// store is addressed through that resolved directory, so a swapped link on
// the way cannot point the stream at a file outside the root.
int open_stream_data(const replica_place_c& file, const std::string& stream, int flags, bool create) {
  // An empty name is how stream_of marks a refused stream, so callers can pass its result straight
  // on and get an invalid-name error here.
  if (stream.empty()) {
    plat::set_last_error(plat::ERROR_INVALID_NAME);
    return -1;
  }
  if (create) {
    // There is no O_TRUNC: a file that already exists keeps its content when a stream is added to
    // it.
    const int made = file.open(O_WRONLY | O_CREAT, 0666, true);
    if (made < 0) return -1;
    ::close(made);
  }
  std::string leaf;
  const int dir = file.open_parent(false, &leaf);
  if (dir < 0) return -1;
  struct stat st {};
  // Only a regular file has streams here (never a directory, link or device).
  const int err = plat::fs().fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno
                  : S_ISREG(st.st_mode)                                                ? 0
                                                                                       : EACCES;
  // The error is held in a variable because closing the directory could overwrite errno.
  if (err) {
    ::close(dir);
    set_errno_error(err);
    return -1;
  }
  const std::string host = "/proc/self/fd/" + std::to_string(dir) + "/" + leaf;
  std::string data;
  // The host path refers to dir by its descriptor number, so dir must stay open until the store
  // has answered. The path it returns in data is opened only after dir is closed.
  const bool found = plat::named_stream_path(host, stream, create, &data);
  ::close(dir);
  if (!found) return -1;
  const int fd = plat::fs().open(data.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) set_errno_error(errno);
  return fd;
}

// Deletes one stream and leaves its file in place. A stream or a file that is already missing
// counts as success, which is recognised by ERROR_FILE_NOT_FOUND in the last error.
bool remove_stream_data(const replica_place_c& file, const std::string& stream) {
  std::string leaf;
  const int dir = file.open_parent(false, &leaf);
  if (dir < 0) return plat::last_error() == plat::ERROR_FILE_NOT_FOUND;
  const std::string host = "/proc/self/fd/" + std::to_string(dir) + "/" + leaf;
  const bool ok = plat::remove_named_stream(host, stream) || plat::last_error() == plat::ERROR_FILE_NOT_FOUND;
  ::close(dir);
  return ok;
}

// Whether the entry exists; a stream is looked up in the stream store.
bool entry_exists(const replica_place_c& place) {
  replica_place_c file;
  std::string stream;
  if (!stream_of(place, &file, &stream)) return place.exists();
  const int fd = open_stream_data(file, stream, O_RDONLY, false);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Moves a renamed file's named streams to its new name.
void move_streams(const replica_place_c& from, const replica_place_c& to) {
  // Runs after the file itself has been renamed, so a failure is logged and not returned: the
  // rename stands either way. Both parent directories stay open across the move because the two
  // paths name them by descriptor number.
  ZKTR_ENTRY("move_streams");
  std::string from_leaf, to_leaf;
  const int a = from.open_parent(false, &from_leaf);
  const int b = a >= 0 ? to.open_parent(false, &to_leaf) : -1;
  if (b >= 0 && !plat::move_named_streams("/proc/self/fd/" + std::to_string(a) + "/" + from_leaf,
                                          "/proc/self/fd/" + std::to_string(b) + "/" + to_leaf))
    ZKTR_PRINT(TR_ERROR, "Unable to move the named streams of %s\n", from.rel().c_str());
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
}

// A sparse target, and every target when the engine runs in disk mode, is
// written through: each write reaches the disk before it is answered.
int write_through_flag(const replica_place_c& place) {
  // Disk mode is tested first because it needs no look at the target.
  if (utl_n::is_disk_run_mode()) return O_DSYNC;
  const int fd = open_entry(place);
  // A target that cannot be opened, such as one that does not exist yet, gets no extra flag.
  if (fd < 0) return 0;
  const bool sparse = zk_fd_is_sparse(fd);
  ::close(fd);
  return sparse ? O_DSYNC : 0;
}

// Makes the target writable for a change; answers whether it was read-only.
bool add_write(const replica_place_c& place, mode_t* saved) {
  // Works on regular files only and adds just the owner's write bit: 0444 becomes 0644 and 0444 is
  // left in *saved. The answer is true only if the mode was really changed, and only then may the
  // caller put *saved back.
  std::string leaf;
  const int dir = place.open_parent(false, &leaf);
  if (dir < 0) return false;
  struct stat st {};
  bool was = false;
  if (plat::fs().fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      !(st.st_mode & S_IWUSR)) {
    *saved = st.st_mode & 07777;
    was = plat::fs().fchmodat(dir, leaf.c_str(), *saved | S_IWUSR, 0) == 0;
  }
  ::close(dir);
  return was;
}

// Undoes add_write by name, resolving the place again. It answers nothing, but it can change the
// last error, so callers record their own error before calling it.
void put_back_mode(const replica_place_c& place, mode_t mode) {
  std::string leaf;
  const int dir = place.open_parent(false, &leaf);
  if (dir < 0) return;
  plat::fs().fchmodat(dir, leaf.c_str(), mode, 0);
  ::close(dir);
}

}  // namespace

// ===== file_operator_c

file_operator_c::file_operator_c(const char* path, const replica_place_c& place, uint32_t root_index, bool system_acl,
                                 void* transaction)
    : _root_index(root_index),
      _path(path ? path : ""),
      _place(place),
      _system_acl(system_acl),
      _transaction(transaction) {}

// Releases the descriptor only. The replicated time is not put back here; close() does that and
// has to be called beforehand.
file_operator_c::~file_operator_c() { _close_fd(); }

// Copies the platform's last error into the operator, so the failing step must have set it first.
// Zero is replaced, so a failed call does not report "no error". It returns false to let callers
// write "return _fail()".
bool file_operator_c::_fail() {
  _last_error = plat::last_error();
  if (_last_error == 0) _last_error = plat::ERROR_INVALID_FUNCTION;
  return false;
}

bool file_operator_c::_close_fd() {
  if (_fd < 0) return true;
  const int rc = ::close(_fd);
  // The descriptor is forgotten even when close reports an error, because Linux has released the
  // number by then and a second close could hit a file opened since. An interrupted close counts
  // as done for the same reason.
  _fd = -1;
  _cached.reset();
  return rc == 0 || errno == EINTR;
}

// Writes the fields in the order in which _unserialize reads them, so the two must be changed
// together. The place, the descriptor and the cached properties are not part of the record.
void file_operator_c::_serialize(base_serial_data_c& out) const {
  out.append_string(_path.c_str());
  out.append_uint(_root_index);
  out.append_uchar(_is_dir ? 1 : 0);
  out.append_uint(_last_error);
  out.append_int64(static_cast<int64_t>(_saved_mtime));
}

bool file_operator_c::_unserialize(base_serial_data_c& in) {
  const char* path = in.extract_string();
  // Without a path the operator is left as it was; the members are assigned only after this check.
  if (!path) return false;
  _path = path;
  _root_index = in.extract_uint();
  _is_dir = in.extract_uchar() != 0;
  _last_error = in.extract_uint();
  _saved_mtime = static_cast<uint64_t>(in.extract_int64());
  return true;
}

// Reads the properties through the open descriptor on first use and answers null when nothing is
// open. The result belongs to the operator: closing, truncating or setting attributes drops it, so
// a caller must not keep the pointer across those calls.
file_prop_data_s* file_operator_c::get_cached_prop() {
  ZKTR_ENTRY("file_operator_c::get_cached_prop");
  if (_cached) return _cached.get();
  if (_fd < 0) return nullptr;
  struct stat st {};
  if (plat::fs().fstat(_fd, &st) != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to load file properties from disk for %s\n", _path.c_str());
    return nullptr;
  }
  auto p = std::make_unique<file_prop_data_s>();
  p->mode.set_hostmode(zk_fd_attributes(_fd, st));
  p->size = static_cast<uint64_t>(st.st_size);
  p->mtime = static_cast<int64_t>(filetime_of(st.st_mtim));
  p->link_count = static_cast<uint32_t>(st.st_nlink);
  p->loaded = true;
  _cached = std::move(p);
  return _cached.get();
}

bool file_operator_c::clear(bool) { return close(); }

// Makes an empty file or a directory and then applies the attributes. An existing file is emptied,
// while an existing directory is accepted with its content. The descriptor used to make a file is
// closed at once; writing needs a separate open().
bool file_operator_c::create(uint64_t time, uint32_t mode, bool compression, int32_t user, int32_t group) {
  ZKTR_ENTRY("file_operator_c::create");
  _is_dir = (mode & file_mode_c::s_dir) != 0;
  bool ok = false;
  if (!_is_dir) {
    if (mode & special_kinds) {
      // Devices, pipes and sockets of another system are not made here.
      ZKTR_PRINT(TR_DEBUG, "Special node %s (mode 0x%x) is not created\n", _path.c_str(), mode);
      return true;
    }
    int fd = _place.open(O_WRONLY | O_CREAT | O_TRUNC, 0666, true);
    if (fd < 0) {
      // Whatever stands there (a directory, a read-only file) gives way.
      std::string leaf;
      const int dir = _place.open_parent(true, &leaf);
      if (dir >= 0) {
        remove_tree(dir, leaf.c_str());
        ::close(dir);
      }
      // The second attempt decides the outcome, so the result of remove_tree need not be tested:
      // if the obstacle is still there, this open fails too.
      fd = _place.open(O_WRONLY | O_CREAT | O_TRUNC, 0666, true);
    }
    if (fd >= 0) {
      ::close(fd);
      ok = true;
    }
  } else {
    std::string leaf;
    const int dir = _place.open_parent(true, &leaf);
    if (dir >= 0) {
      struct stat st {};
      // "Already exists" is a success only when the entry is a real directory; a link to a
      // directory fails the test because it is not followed.
      ok = plat::fs().mkdirat(dir, leaf.c_str(), 0777) == 0 ||
           (errno == EEXIST && plat::fs().fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode));
      if (!ok) set_errno_error(errno == EEXIST ? EEXIST : errno);
      ::close(dir);
    } else if (_place.is_root_itself()) {
      // The root has no parent and leaf to make it by, so it can only be confirmed as existing.
      ok = _place.exists();
    }
  }
  if (ok && set_attributes(time, mode, compression, user, group)) return true;
  return _fail();
}

bool file_operator_c::close() {
  // With nothing open there is nothing to finish, and the saved time is not applied again.
  if (_fd < 0) return true;
  if (!_close_fd()) return _fail();
  // Closing a written file set its time: the replicated one goes back.
  _set_saved_mtime_to_existing_file();
  return true;
}

// The flag is only recorded. What gets deleted follows from the entry's real type in remove_tree,
// so a directory goes with its content whatever the caller believed. A missing leaf is a success,
// but a parent that cannot be opened is a failure.
bool file_operator_c::remove(bool is_directory) {
  ZKTR_ENTRY("file_operator_c::remove");
  _is_dir = is_directory;
  std::string leaf;
  const int dir = _place.open_parent(false, &leaf);
  if (dir < 0) return _fail();
  const bool ok = remove_tree(dir, leaf.c_str());
  const int err = errno;
  ::close(dir);
  if (!ok) {
    set_errno_error(err);
    return _fail();
  }
  return true;
}

// Cuts or extends the entry to length, through the open descriptor if there is one and otherwise
// through one opened just for this call. A read-only file is made writable for the duration and
// gets its mode back on each way out.
bool file_operator_c::truncate(uint64_t length, uint64_t time) {
  ZKTR_ENTRY("file_operator_c::truncate");
  flush();
  // A stream is cut in the stream store; the read-only mode is its file's.
  replica_place_c file;
  std::string stream;
  const bool is_stream = stream_of(_place, &file, &stream);
  const replica_place_c& owner = is_stream ? file : _place;
  mode_t saved = 0;
  const bool was_readonly = add_write(owner, &saved);
  if (!entry_exists(_place)) {
    if (plat::last_error() == 0) plat::set_last_error(plat::ERROR_FILE_NOT_FOUND);
    // Recorded before put_back_mode, whose own file calls could replace the last error.
    _fail();
    if (was_readonly) put_back_mode(owner, saved);
    ZKTR_PRINT(TR_ERROR, "File %s does not exist, truncate\n", _path.c_str());
    return false;
  }
  // Zero means that no time came with the operation, and an earlier saved time then stays in
  // force.
  if (time) _saved_mtime = time;
  bool ok;
  if (_fd >= 0) {
    // An open descriptor already has write access, so neither the name nor the file's mode matters
    // here.
    ok = plat::fs().ftruncate(_fd, static_cast<off_t>(length)) == 0;
    if (!ok) set_errno_error(errno);
  } else {
    const int fd = is_stream ? open_stream_data(file, stream, O_WRONLY, false) : _place.open(O_WRONLY, 0, false);
    ok = fd >= 0 && plat::fs().ftruncate(fd, static_cast<off_t>(length)) == 0;
    if (fd >= 0 && !ok) set_errno_error(errno);
    if (fd >= 0) ::close(fd);
  }
  if (!ok) _fail();
  if (was_readonly) put_back_mode(owner, saved);
  // While the file is open the time is left to flush or close, since later writes would move it
  // again.
  if (_fd < 0 && _saved_mtime) _set_saved_mtime_to_existing_file();
  // The cached size no longer holds after a cut.
  _cached.reset();
  return ok;
}

bool file_operator_c::set_attributes(uint64_t time, uint32_t mode, bool compression, int32_t user, int32_t group) {
  ZKTR_ENTRY("file_operator_c::set_attributes");
  // A mode of zero means there is nothing to apply, so even the time is not remembered.
  if (mode == 0) return true;
  // A file that is gone is logged and answered as success. For a stream the question is put to its
  // file.
  if (!owner_of(_place).exists()) {
    ZKTR_PRINT(TR_ERROR, "File %s does not exist, set_attr\n", _path.c_str());
    return true;
  }
  if (time) _saved_mtime = time;
  _cached.reset();
  return _set_attributes_to_existing_file(_place, time, mode, compression, user, group);
}

// Applies owner, then mode, then time, and makes each change only where the present value differs.
// A failed owner or mode step ends the call; a failed time step is reported after the rest has
// been done.
bool file_operator_c::_set_attributes_to_existing_file(const replica_place_c& place, uint64_t time, uint32_t mode,
                                                       bool, int32_t user, int32_t group) {
  ZKTR_ENTRY("file_operator_c::_set_attributes_to_existing_file");
  // A stream's attributes and times are its file's.
  const replica_place_c owner = owner_of(place);
  const std::string host = owner.host_path();
  // A negative id becomes -1, which chown takes as "leave unchanged": user 1000 with group -1
  // changes the owner alone.
  const uid_t uid = user >= 0 ? static_cast<uid_t>(user) : static_cast<uid_t>(-1);
  const gid_t gid = group >= 0 ? static_cast<gid_t>(group) : static_cast<gid_t>(-1);
  // A symbolic link is never opened (nor followed): it keeps only its owner and time.
  if (!owner.is_root_itself()) {
    std::string leaf;
    const int dir = owner.open_parent(false, &leaf);
    struct stat lst {};
    if (dir >= 0 && plat::fs().fstatat(dir, leaf.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
      bool ok = true;
      if ((user >= 0 && lst.st_uid != uid) || (group >= 0 && lst.st_gid != gid))
        ok = plat::fs().fchownat(dir, leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
      // The first slot is the access time, and UTIME_OMIT keeps it as it is. Only the modification
      // time is replicated.
      const struct timespec times[2] = {{0, UTIME_OMIT}, to_timespec(time)};
      if (ok && time && filetime_of(lst.st_mtim) != time)
        ok = plat::fs().utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
      if (!ok) {
        set_errno_error(errno);
        ZKTR_PRINT(TR_ERROR, "Unable to set the owner or time of link %s\n", host.c_str());
      }
      ::close(dir);
      return ok;
    }
    if (dir >= 0) ::close(dir);
  }
  const int fd = open_entry(owner);
  struct stat st {};
  if (fd < 0 || plat::fs().fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    ZKTR_PRINT(TR_ERROR, "Unable to load file properties from disk for %s\n", host.c_str());
    return false;
  }
  bool ok = true;
  // The owner first: a change of owner takes set-user-id and set-group-id away.
  if ((user >= 0 && st.st_uid != uid) || (group >= 0 && st.st_gid != gid)) {
    // The state is read again because chown may have cleared mode bits, and the mode comparison
    // below has to see what is really set now.
    if (plat::fs().fchown(fd, uid, gid) != 0 || plat::fs().fstat(fd, &st) != 0) {
      set_errno_error(errno);
      ZKTR_PRINT(TR_ERROR, "Unable to set owner for %s\n", host.c_str());
      ::close(fd);
      return false;
    }
  }
  // The mode word comes in two kinds. With this flag it carries POSIX permissions that are set as
  // they stand; without it, it is translated to host attributes and compared in that form.
  if (mode & file_mode_c::s_exact_permissions) {
    const mode_t permissions = file_mode_c::posix_permissions(mode);
    if ((st.st_mode & 07777) != permissions && plat::fs().fchmod(fd, permissions) != 0) {
      set_errno_error(errno);
      ZKTR_PRINT(TR_ERROR, "Unable to set mode for %s\n", host.c_str());
      ::close(fd);
      return false;
    }
  } else {
    file_mode_c wanted;
    wanted.set_zkmode(mode);
    const uint32_t have = zk_fd_attributes(fd, st);
    const uint32_t want = wanted.hostmode() & ~zk_attr_normal;
    // The "normal" attribute is masked out of both sides so that it makes no difference by itself.
    // If no other attribute is wanted, it is passed alone, so the setter does not receive an empty
    // word.
    if ((have & ~zk_attr_normal) != want && !zk_set_fd_attributes(fd, st, want ? want : zk_attr_normal)) {
      ZKTR_PRINT(TR_ERROR, "Unable to set mode for %s\n", host.c_str());
      ::close(fd);
      return false;
    }
  }
  // A time of zero leaves the file's time alone. The comparison is made in 100 ns ticks, so a
  // difference below that does not cause a change.
  if (time && filetime_of(st.st_mtim) != time) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, to_timespec(time)};
    if (plat::fs().futimens(fd, times) != 0) {
      set_errno_error(errno);
      ZKTR_PRINT(TR_ERROR, "Unable to set modification time for %s\n", host.c_str());
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

// Sets the time by name, so it also works after the descriptor has been closed. For a stream it is
// set on the owning file, and a link is changed itself rather than its target.
bool file_operator_c::_set_saved_mtime_to_existing_file() {
  if (!_saved_mtime) return true;
  std::string leaf;
  const int dir = owner_of(_place).open_parent(false, &leaf);
  if (dir < 0) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, to_timespec(_saved_mtime)};
  const bool ok = plat::fs().utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  if (!ok) set_errno_error(errno);
  ::close(dir);
  return ok;
}

// The base operator refuses security data; reg_file_operator_c overrides this.
bool file_operator_c::set_security(uint32_t, const unsigned char*, uint32_t, bool, uint8_t) { return false; }

bool file_operator_c::create_hard_link(const char*, const replica_place_c& other, bool written_on_windows) {
  ZKTR_ENTRY("file_operator_c::create_hard_link");
  // The origin of the record decides which of the two names already exists: this operator's own
  // place for a Windows record, the other place otherwise.
  const replica_place_c& existing = written_on_windows ? _place : other;
  const replica_place_c& link = written_on_windows ? other : _place;
  std::string from_leaf, to_leaf;
  const int from = existing.open_parent(false, &from_leaf);
  if (from < 0) return _fail();
  const int to = link.open_parent(true, &to_leaf);
  if (to < 0) {
    ::close(from);
    return _fail();
  }
  struct stat st {};
  // An entry at the new name goes first, unless it already is the same file.
  struct stat src {};
  bool ok = plat::fs().fstatat(from, from_leaf.c_str(), &src, AT_SYMLINK_NOFOLLOW) == 0;
  if (ok && plat::fs().fstatat(to, to_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (st.st_ino == src.st_ino && st.st_dev == src.st_dev) {
      ::close(from);
      ::close(to);
      // Both names already lead to one file, so the work is done. Going on would remove the new
      // name first, and if the two names are the same that would delete the file itself.
      return true;
    }
    // The result is not tested, because a name that could not be cleared makes linkat below fail
    // with EEXIST.
    remove_tree(to, to_leaf.c_str());
  }
  // With flags 0 a symbolic link is linked as such and not followed, which matches the no-follow
  // checks above.
  if (ok && plat::fs().linkat(from, from_leaf.c_str(), to, to_leaf.c_str(), 0) != 0) {
    // A name still taken counts only when it already is the file.
    const int link_err = errno;
    ok = link_err == EEXIST && plat::fs().fstatat(to, to_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_ino == src.st_ino && st.st_dev == src.st_dev;
    // The fstatat above may have changed errno, and the failure to report is that of linkat.
    errno = link_err;
  }
  const int err = errno;
  ::close(from);
  ::close(to);
  if (!ok) {
    set_errno_error(err);
    return _fail();
  }
  return true;
}

bool file_operator_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  item->set_attribute("Root_index", static_cast<unsigned int>(_root_index));
  return true;
}

// Gives the file that holds a stream, or the place itself when it names no stream. Comparing the
// result's rel() with the original's is how load_props tells a stream from a plain entry.
replica_place_c file_operator_c::owner_of(const replica_place_c& place) {
  replica_place_c file;
  std::string stream;
  return stream_of(place, &file, &stream) ? file : place;
}

// Changes only what the operator remembers; nothing moves on disk and an open descriptor stays as
// it is. If the path is null or unchanged, the new place is ignored as well.
void file_operator_c::change_name(const char* new_path, const replica_place_c& new_place) {
  if (new_path && _path != new_path) {
    _path = new_path;
    _place = new_place;
  }
}

// ===== reg_file_operator_c

bool reg_file_operator_c::open() {
  ZKTR_ENTRY("reg_file_operator_c::open");
  _last_error = 0;
  // Opening twice is harmless: the first descriptor is kept.
  if (_fd >= 0) return true;
  replica_place_c file;
  std::string stream;
  if (stream_of(_place, &file, &stream)) {
    // Both the stream and its file are made if missing, and existing data is kept, since nothing
    // here truncates.
    _fd = open_stream_data(file, stream, O_RDWR | O_CREAT, true);
    if (_fd < 0) {
      _fail();
      ZKTR_PRINT(TR_ERROR, "error(0x%x), Unable to open file %s\n", _last_error, _path.c_str());
      return false;
    }
    return true;
  }
  mode_t saved = 0;
  // A read-only file is unlocked just long enough to be opened for writing. Access is checked at
  // open time, so the old mode can return right afterwards.
  const bool was_readonly = add_write(_place, &saved);
  _fd = _place.open(O_RDWR | O_CREAT | write_through_flag(_place), 0666, true);
  if (_fd < 0) {
    // The error is taken over before the mode is put back, which could overwrite it.
    _fail();
    ZKTR_PRINT(TR_ERROR, "error(0x%x), Unable to open file %s\n", _last_error, _path.c_str());
    if (was_readonly) put_back_mode(_place, saved);
    return false;
  }
  // The open descriptor keeps its write access.
  if (was_readonly) plat::fs().fchmod(_fd, saved);
  return true;
}

bool reg_file_operator_c::close() {
  _last_error = 0;
  return file_operator_c::close();
}

bool reg_file_operator_c::remove(bool is_directory) {
  _last_error = 0;
  replica_place_c file;
  std::string stream;
  if (!is_directory && stream_of(_place, &file, &stream)) {
    // The operator lets go of its own descriptor before the stream is deleted.
    _close_fd();
    if (stream.empty()) plat::set_last_error(plat::ERROR_INVALID_NAME);
    return (!stream.empty() && remove_stream_data(file, stream)) || _fail();
  }
  return file_operator_c::remove(is_directory);
}

bool reg_file_operator_c::rename(const char* new_path, const replica_place_c& new_place, bool is_directory) {
  ZKTR_ENTRY("reg_file_operator_c::rename");
  _last_error = 0;
  _is_dir = is_directory;
  replica_place_c file;
  std::string stream;
  if (!is_directory && stream_of(_place, &file, &stream)) {
    if (!_move_stream(file, stream, new_place)) return _fail();
    _path = new_path ? new_path : "";
    _place = new_place;
    return true;
  }
  // A negative answer means the last error is already set, while a positive one is an errno value
  // that still has to be translated.
  const int err = _place.rename_to(new_place, false);
  if (err < 0) return _fail();
  if (err > 0) {
    set_errno_error(err);
    return _fail();
  }
  // This has to run while _place still holds the old name, because the streams are looked up under
  // it.
  if (!is_directory) move_streams(_place, new_place);
  _path = new_path ? new_path : "";
  _place = new_place;
  return true;
}

bool reg_file_operator_c::exists(const replica_place_c& place) { return entry_exists(place); }

// The descriptor belongs to the caller, who must close it. It is independent of any operator's own
// descriptor, and nothing is created if the entry is missing.
int reg_file_operator_c::open_for_read(const replica_place_c& place) {
  replica_place_c file;
  std::string stream;
  if (stream_of(place, &file, &stream)) return open_stream_data(file, stream, O_RDONLY, false);
  return open_entry(place);
}

// Fills out from one of three sources: a link's own entry, a plain entry's descriptor, or for a
// stream the owning file's mode and time combined with the size of the stream's data.
bool reg_file_operator_c::load_props(const replica_place_c& place, file_prop_data_s* out) {
  // A symbolic link is never opened: its own facts, read beside it.
  if (!place.is_root_itself() && owner_of(place).rel() == place.rel()) {
    std::string leaf;
    const int dir = place.open_parent(false, &leaf);
    struct stat lst {};
    const bool link =
        dir >= 0 && plat::fs().fstatat(dir, leaf.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
    if (dir >= 0) ::close(dir);
    if (link) {
      out->mode.set_hostmode(zk_attr_reparse_point);
      out->mode.set_link();
      out->mtime = static_cast<int64_t>(filetime_of(lst.st_mtim));
      out->size = 0;
      out->link_count = static_cast<uint32_t>(lst.st_nlink);
      out->loaded = true;
      return true;
    }
  }
  // For a stream this opens the owning file, so the mode and time read here are already final; the
  // size and link count are replaced further down.
  const int fd = open_entry(owner_of(place));
  struct stat st {};
  const bool ok = fd >= 0 && plat::fs().fstat(fd, &st) == 0;
  if (ok) {
    out->mode.set_hostmode(zk_fd_attributes(fd, st));
    out->mtime = static_cast<int64_t>(filetime_of(st.st_mtim));
    out->size = static_cast<uint64_t>(st.st_size);
    out->link_count = static_cast<uint32_t>(st.st_nlink);
    out->loaded = true;
  } else if (fd >= 0) {
    set_errno_error(errno);
  }
  if (fd >= 0) ::close(fd);
  // A plain entry is complete at this point. Only a stream goes on to have its data measured.
  if (!ok || owner_of(place).rel() == place.rel()) return ok;
  const int data = open_for_read(place);
  if (data < 0) return false;
  struct stat sst {};
  const bool sized = plat::fs().fstat(data, &sst) == 0;
  ::close(data);
  out->size = static_cast<uint64_t>(sst.st_size);
  out->link_count = 1;
  return sized;
}

// A stream has no directory entry of its own: its content is copied to the
// new name (another stream or a plain file), made durable, and only then is
// the old stream deleted.
bool reg_file_operator_c::_move_stream(const replica_place_c& file, const std::string& stream,
                                       const replica_place_c& to) {
  ZKTR_ENTRY("reg_file_operator_c::_move_stream");
  // The operator's own descriptor points at the old stream, which is about to be deleted. After a
  // successful move the caller has to open the new name again.
  _close_fd();
  const int in = open_stream_data(file, stream, O_RDONLY, false);
  if (in < 0) return false;
  replica_place_c to_file;
  std::string to_stream;
  // Whatever data the target held is emptied. A plain file as target is made along with its
  // missing parents, just as open() makes them.
  const int out = stream_of(to, &to_file, &to_stream) ? open_stream_data(to_file, to_stream, O_WRONLY | O_CREAT | O_TRUNC, true)
                                                      : to.open(O_WRONLY | O_CREAT | O_TRUNC, 0666, true);
  if (out < 0) {
    ::close(in);
    return false;
  }
  plat::fs_c& fs = plat::fs();
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = plat::fs().read(in, buffer.data(), buffer.size());
    // A read interrupted by a signal has moved no data and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) ok = false;
      break;
    }
    if (!plat::write_all(fs, out, buffer.data(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  // The sync comes before the old stream is deleted, so a crash in between leaves at least one
  // full copy.
  if (ok && fs.sync(out, false) != 0) ok = false;
  const int err = errno;
  ::close(in);
  ::close(out);
  if (!ok) {
    set_errno_error(err);
    ZKTR_PRINT(TR_ERROR, "Unable to copy stream %s\n", _path.c_str());
    return false;
  }
  // If only the deletion fails, the copy stays at the new name while the caller reports failure
  // and keeps the old name.
  return remove_stream_data(file, stream);
}

// Needs a file opened beforehand and does not open one itself. The time is only remembered here,
// so a run of writes costs one time update at flush or close instead of one per write.
bool reg_file_operator_c::write(uint64_t offset, const void* data, uint32_t length, uint64_t time) {
  _last_error = 0;
  if (_fd < 0) {
    _last_error = plat::ERROR_INVALID_HANDLE;
    return false;
  }
  if (time) _saved_mtime = time;
  if (!plat::write_all_at(plat::fs(), _fd, data, length, static_cast<off_t>(offset))) {
    set_errno_error(errno);
    return _fail();
  }
  return true;
}

// Clears the range from offset up to but not including end, so offset 4096 with end 4096 touches
// nothing. The file's size does not change, whichever of the two methods is used.
bool reg_file_operator_c::set_zero_data(uint64_t offset, uint64_t end, uint64_t time) {
  _last_error = 0;
  if (time) _saved_mtime = time;
  if (_fd < 0) {
    _last_error = plat::ERROR_INVALID_HANDLE;
    return false;
  }
  if (end <= offset) return true;
  plat::fs_c& fs = plat::fs();
  if (fs.fallocate(_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                   static_cast<off_t>(end - offset)) == 0)
    return true;
  // Only "not supported" leads to writing zeros. Other errors, such as a full disk, are reported
  // at once.
  if (errno != EOPNOTSUPP && errno != ENOSYS) {
    set_errno_error(errno);
    return _fail();
  }
  // Without holes the range is written as zeros, never beyond the end.
  struct stat st {};
  if (plat::fs().fstat(_fd, &st) != 0) {
    set_errno_error(errno);
    return _fail();
  }
  // This matches FALLOC_FL_KEEP_SIZE above. For a file of 100000 bytes and a range from 65536 to
  // 200000, end becomes 100000 and a single write of 34464 zeros follows; a range that starts past
  // the end writes nothing.
  if (end > static_cast<uint64_t>(st.st_size)) end = static_cast<uint64_t>(st.st_size);
  static const char zeros[65536] = {};
  for (uint64_t at = offset; at < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, end - at));
    if (!plat::write_all_at(fs, _fd, zeros, n, static_cast<off_t>(at))) {
      set_errno_error(errno);
      return _fail();
    }
    at += n;
  }
  return true;
}

bool reg_file_operator_c::truncate(uint64_t length, uint64_t time) {
  _last_error = 0;
  return file_operator_c::truncate(length, time);
}

bool reg_file_operator_c::set_attributes(uint64_t time, uint32_t mode, bool compression, int32_t user, int32_t group) {
  _last_error = 0;
  return file_operator_c::set_attributes(time, mode, compression, user, group);
}

bool reg_file_operator_c::set_security(uint32_t, const unsigned char* descriptor, uint32_t length, bool, uint8_t) {
  _last_error = 0;
  const bool ok = _set_security_to_existing_file(_place, _path.c_str(), _system_acl, descriptor, length);
  // Unlike _fail(), this takes the error as it stands, which suffices because the helper leaves a
  // nonzero one behind on failure.
  _last_error = ok ? 0 : plat::last_error();
  return ok;
}

bool reg_file_operator_c::_set_security_to_existing_file(const replica_place_c& place, const char* engine_path,
                                                         bool system_acl, const unsigned char* descriptor,
                                                         uint32_t length) {
  ZKTR_ENTRY("reg_file_operator_c::_set_security_to_existing_file");
  // Only NTFS and ReFS keep descriptors; the drive's facts say which it is.
  std::string volume, fs_name;
  uint32_t fs_flags = 0;
  // On any other file system, or when the drive's facts cannot be read, the descriptor is skipped
  // and the call still succeeds, so replay goes on.
  if (!engine_path || !plat::get_volume_path_name(engine_path, &volume) ||
      !plat::get_volume_information(volume, &fs_name, &fs_flags) || (fs_name != "NTFS" && fs_name != "ReFS"))
    return true;
  security_descriptor_c sd;
  base_serial_data_c in;
  // copy_data rewinds: the descriptor is read from its first byte.
  if (descriptor) in.copy_data(descriptor, length);
  if (!descriptor || !sd.unserialize(in, true) || sd.revision != sec_sys_n::SECURITY_DESCRIPTOR_REVISION) {
    plat::set_last_error(plat::ERROR_INVALID_SECURITY_DESCR);
    ZKTR_PRINT(TR_ERROR, "Unable to write security descriptor for %s.\n", engine_path);
    return false;
  }
  uint32_t information = sd.information;
  // Without the system ACL option its bit is dropped, and that part of the target's security is
  // not asked to change: 0xF becomes 0x7.
  if (!system_acl) information &= ~sacl_information;
  uint32_t rel_length = 0;
  void* rel = sd.get_relative(&rel_length);
  // A stream's descriptor is its file's.
  const int fd = rel ? open_entry(owner_of(place)) : -1;
  const bool ok = fd >= 0 && plat::set_fd_security(fd, information, rel, rel_length);
  // Read before close and free, either of which might disturb it.
  const uint32_t err = plat::last_error();
  if (fd >= 0) ::close(fd);
  std::free(rel);
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to set security attributes for %s\n", engine_path);
    // A failure without an error code, for instance when no relative descriptor could be built, is
    // reported as an invalid descriptor, so callers do not see a failure with code 0.
    if (err)
      plat::set_last_error(err);
    else
      plat::set_last_error(plat::ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  return true;
}

bool reg_file_operator_c::create_hard_link(const char* other_path, const replica_place_c& other_place,
                                           bool written_on_windows) {
  _last_error = 0;
  return file_operator_c::create_hard_link(other_path, other_place, written_on_windows);
}

// Called for every open file after each journal: a plain file is asked its
// time through its own descriptor and set only where the time moved (a change
// since the last flush, through this operator or another); a stream's time
// is its file's, set by name.
void reg_file_operator_c::flush() {
  _last_error = 0;
  if (_fd < 0 || !_saved_mtime) return;
  replica_place_c file;
  std::string stream;
  if (stream_of(_place, &file, &stream)) {
    _set_saved_mtime_to_existing_file();
    return;
  }
  struct stat st {};
  // Skipping an unchanged file matters because this runs for each open file after each journal,
  // and setting a time means a metadata write.
  if (plat::fs().fstat(_fd, &st) == 0 && filetime_of(st.st_mtim) == _saved_mtime) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, to_timespec(_saved_mtime)};
  if (plat::fs().futimens(_fd, times) != 0) set_errno_error(errno);
}

// Undoes changes by copying saved bytes back into the file, opening it first if needed. The saved
// time is not altered by this, because the writes below pass a time of zero.
bool reg_file_operator_c::restore_from(uint64_t offset, const char* saved_file) {
  ZKTR_ENTRY("reg_file_operator_c::restore_from");
  _last_error = 0;
  if (_fd < 0 && !open()) return false;
  std::string host;
  int in = -1;
  if (saved_file && plat::map_engine_path(saved_file, &host, false))
    in = replica_place_c(std::string(), host).open(O_RDONLY, 0, false);
  if (in < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to open %s", saved_file ? saved_file : "");
    return _fail();
  }
  // The target decides how the saved file is read: for a sparse target it is a list of ranges with
  // their own offsets, and the offset argument is not used; for a plain one it is raw bytes that
  // start at offset.
  const bool ok = zk_fd_is_sparse(_fd) ? _restore_ranges(in, saved_file) : _restore_plain(in, offset);
  ::close(in);
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to copy %s to %s", saved_file, _path.c_str());
    return _fail();
  }
  return true;
}

// Reads exactly length bytes: 1 done, 0 the file ended first (got tells
// how much came), -1 a read error (last error set).
static int read_exactly(int fd, void* buffer, size_t length, size_t* got) {
  *got = 0;
  // A read may return less than was asked, so the rest is requested again: if 10 of 24 bytes
  // arrive, the next round asks for 14 behind them.
  while (*got < length) {
    const ssize_t n = plat::fs().read(fd, static_cast<char*>(buffer) + *got, length - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_errno_error(errno);
      return -1;
    }
    if (n == 0) return 0;
    *got += static_cast<size_t>(n);
  }
  return 1;
}

// The buffers of a restore are read into before use: left unset, a saved tail
// of a few KiB does not clear (and fault in) a whole MiB at every undo.
constexpr size_t restore_buffer_size = size_t{1} << 20;

// Copies the saved file to its end, starting at offset, without changing the size beforehand. With
// offset 5000 and a full first read of 1 MiB, the second block goes to 1053576.
bool reg_file_operator_c::_restore_plain(int in, uint64_t offset) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(restore_buffer_size);
  uint64_t at = offset;
  while (true) {
    const ssize_t n = plat::fs().read(in, buffer.get(), restore_buffer_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_errno_error(errno);
      return false;
    }
    if (n == 0) return true;
    // The cast cannot lose anything, since a read returns at most the buffer's 1 MiB.
    if (!write(at, buffer.get(), static_cast<uint32_t>(n), 0)) return false;
    at += static_cast<uint64_t>(n);
  }
}

// The saved tail of a sparse file: "ZKBACKUP", then per range a record
// (offset u64 LE, length u64 LE, hole byte, padding to 24 bytes) followed by
// the range's bytes unless it is a hole. The saved file may be cut by a
// crash, so every record is checked before anything is written for it.
bool reg_file_operator_c::_restore_ranges(int in, const char* saved_file) {
  ZKTR_ENTRY("reg_file_operator_c::_restore_ranges");
  static constexpr char magic[8] = {'Z', 'K', 'B', 'A', 'C', 'K', 'U', 'P'};
  constexpr size_t record_size = 24;
  constexpr uint64_t max_end = uint64_t{INT64_MAX};
  unsigned char head[sizeof magic] = {};
  size_t got = 0;
  const int head_read = read_exactly(in, head, sizeof head, &got);
  if (head_read < 0) return false;
  // A file too short for the mark is treated like one with a wrong mark. Nothing has been written
  // to the target at this point.
  if (head_read == 0 || std::memcmp(head, magic, sizeof magic) != 0) {
    ZKTR_PRINT(TR_ERROR, "restore_file, bad format: %s, %s\n", saved_file, _path.c_str());
    plat::set_last_error(plat::ERROR_INVALID_DATA);
    return false;
  }
  const auto buffer = std::make_unique_for_overwrite<char[]>(restore_buffer_size);
  for (;;) {
    unsigned char record[record_size];
    const int record_read = read_exactly(in, record, sizeof record, &got);
    if (record_read < 0) return false;
    if (record_read == 0) {
      // The end of the file is a proper finish only between records. If even one byte of a record
      // was read, the saved file was cut and the restore fails.
      if (got == 0) return true;
      ZKTR_PRINT(TR_ERROR, "restore_file, cut range record: %s, %s\n", saved_file, _path.c_str());
      plat::set_last_error(plat::ERROR_INVALID_DATA);
      return false;
    }
    const uint64_t at = le_n::get64(record);
    const uint64_t length = le_n::get64(record + 8);
    // Written as a subtraction so that the sum cannot wrap. With at 10 below the limit and a
    // length of 20, the test compares 20 with 10 and refuses. Past this check at + length fits a
    // signed file offset.
    if (at > max_end || length > max_end - at) {
      ZKTR_PRINT(TR_ERROR, "restore_file, bad range: %s, %s\n", saved_file, _path.c_str());
      plat::set_last_error(plat::ERROR_INVALID_DATA);
      return false;
    }
    if (record[16]) {
      struct stat st {};
      // Punching a hole does not lengthen a file, so it is grown first when the hole reaches past
      // its end. A file of 1000 bytes with a hole at 4096 of length 4096 is extended to 8192.
      // Files that are long enough are not cut.
      if (plat::fs().fstat(_fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < at + length &&
                                              plat::fs().ftruncate(_fd, static_cast<off_t>(at + length)) != 0)) {
        set_errno_error(errno);
        return false;
      }
      if (!set_zero_data(at, at + length, 0)) return false;
      continue;
    }
    for (uint64_t done = 0; done < length;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(restore_buffer_size, length - done));
      // A block is written only once it has been read in full. If the data ends early, the cut
      // block is not written, but blocks and ranges before it have already been restored.
      const int data_read = read_exactly(in, buffer.get(), want, &got);
      if (data_read < 0) return false;
      if (data_read == 0) {
        ZKTR_PRINT(TR_ERROR, "restore_file, cut range data: %s, %s\n", saved_file, _path.c_str());
        plat::set_last_error(plat::ERROR_INVALID_DATA);
        return false;
      }
      if (!write(at + done, buffer.get(), static_cast<uint32_t>(want), 0)) return false;
      done += want;
    }
  }
}

// Answers the number of bytes read, which may be less than length and is 0 at the end of the file;
// 0xFFFFFFFF marks a failure. The offset is passed with the call, so the descriptor's own position
// does not matter.
uint32_t reg_file_operator_c::read(uint64_t offset, void* buffer, uint32_t length) {
  ZKTR_ENTRY("reg_file_operator_c::read");
  _last_error = 0;
  if (_fd < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to open %s for read.", _path.c_str());
    return 0xFFFFFFFFu;
  }
  ssize_t n;
  do {
    n = plat::fs().pread(_fd, buffer, length, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    set_errno_error(errno);
    _fail();
    ZKTR_PRINT(TR_ERROR, "Unable to read file %s, %d at %llu, error(%u)\n", _path.c_str(), -1,
               static_cast<unsigned long long>(offset), _last_error);
    return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(n);
}

// Describes the layout from offset onward as a run of adjoining data and hole ranges. The list is
// emptied first, so after a failure it holds nothing from an earlier query.
bool reg_file_operator_c::query_nearby_sparseness(sparse_file_c::range_list_c& list, int64_t offset, int64_t length) {
  _last_error = 0;
  list.clear();
  struct stat st {};
  if (_fd < 0 || plat::fs().fstat(_fd, &st) != 0) {
    if (_fd >= 0)
      set_errno_error(errno);
    else
      plat::set_last_error(plat::ERROR_INVALID_HANDLE);
    return _fail();
  }
  const int64_t size = st.st_size;
  // A negative length means up to the end of the file, and a range that goes past the end is cut
  // there: with size 10000, offset 8000 and length 5000, the end is 10000.
  const int64_t end = length < 0 || offset + length > size ? size : offset + length;
  int64_t at = offset < 0 ? 0 : offset;
  while (at < end) {
    off_t data = plat::fs().lseek(_fd, at, SEEK_DATA);
    auto* r = new sparse_file_c::range_s;
    // A negative answer means no data follows, so the hole lasts to the end of the file. An answer
    // equal to at means that data starts right here.
    if (data < 0 || data > at) {
      // A hole from here to the next data (or the end).
      const int64_t next = data < 0 ? size : data;
      r->offset = at;
      r->length = next - at;
      r->hole = true;
    } else {
      // The end of the file counts as a hole, so this gives an answer even for data that runs to
      // the very end.
      off_t hole = plat::fs().lseek(_fd, at, SEEK_HOLE);
      if (hole < 0) hole = size;
      r->offset = at;
      r->length = hole - at;
      r->hole = false;
    }
    // A range that makes no progress, as can happen when the file shrinks during the query, would
    // repeat the loop forever, so the query ends with what it has.
    if (r->length <= 0) {
      delete r;
      break;
    }
    list.append(r);
    at = r->offset + r->length;
  }
  return true;
}
