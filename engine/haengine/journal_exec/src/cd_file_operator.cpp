/*
 * Collects the changes to one file in a temporary copy, then puts that copy in the target's place
 * with a rename. Writes and zeroing go to the copy, while _ranges notes which bytes it holds;
 * truncates, times, attributes and descriptors are kept in memory. replace() fills the gaps
 * between the ranges from the target, dresses the copy with the attributes, syncs it and renames
 * it; without ranges it changes the target directly. Later operations start under a new temporary
 * name. The state can be saved to a file or to XML, and a list type finds operators by path.
 */
#include "journal_exec/cd_file_operator.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "mtk/mutex.h"
#include "authentication/security_descriptor.h"
#include "executor_internal.h"
#include "platform/busy_paths.h"
#include "platform/clock.h"
#include "platform/file_security.h"
#include "platform/fs.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/fd_attributes.h"
#include "utl/file_mode.h"
#include "utl/serial_data.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

using executor_internal_n::filetime_of;
using executor_internal_n::set_errno_error;

constexpr size_t copy_piece = 4096;
// A saved range list longer than this is not a state this system wrote.
constexpr uint32_t max_saved_ranges = 1u << 20;

// Guards the stamp and the counter together, so two operators naming their copies at the same
// moment get different numbers.
mtk_plain_mutex_c g_name_lock;
long long g_name_stamp GUARDED_BY(g_name_lock) = 0;
int g_name_counter GUARDED_BY(g_name_lock) = 1;

// The target's user attributes (descriptor, attribute word) go to the copy.
void copy_xattrs(int from, int to) {
  char names[4096];
  const ssize_t n = ::flistxattr(from, names, sizeof names);
  // The names lie one after another, each ended by a zero byte; the + 1 steps over that byte to
  // the next name.
  for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const char* name = names + at;
    if (std::strncmp(name, "user.", 5) != 0) continue;
    std::vector<char> value(65536);
    const ssize_t len = ::fgetxattr(from, name, value.data(), value.size());
    if (len >= 0) plat::fs().fsetxattr(to, name, value.data(), static_cast<size_t>(len), 0);
  }
}

// Writes the whole stretch or fails, turning errno into the platform error that callers report.
bool full_pwrite(int fd, const void* data, size_t length, int64_t offset) {
  if (plat::write_all_at(plat::fs(), fd, data, length, static_cast<off_t>(offset))) return true;
  set_errno_error(errno);
  return false;
}

// Both separators count, so "a\b/c.txt" gives "c.txt"; a path without one is returned whole.
std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ===== cd_attribute_s

void cd_file_operator_c::cd_attribute_s::clear() {
  mode = user = group = 0;
  compression = false;
  security.clear();
}

void cd_file_operator_c::cd_attribute_s::set(uint32_t m, bool c, int32_t u, int32_t g) {
  mode = m;
  compression = c;
  // A negative id survives the unsigned field: -1 is stored as 4294967295, and the cast in
  // _save_attr_on_disk makes it -1 again.
  user = static_cast<uint32_t>(u);
  group = static_cast<uint32_t>(g);
}

// ===== names

std::string cd_file_operator_c::_make_temporary_name(const std::string& directory, const std::string& target) {
  // The name is directory, stamp, base name and counter. With stamp 5000 and counter 3, target
  // "/a/b.txt" gives "<directory>/5000_b.txt.3". The stamp is taken once per process, so the
  // counter is what keeps names within one run apart.
  mtk_plain_lock_c hold(g_name_lock);
  if (g_name_stamp == 0) g_name_stamp = static_cast<long long>(plat::wall_now());
  const std::string base = base_name(target);
  const int n = g_name_counter++;
  char tail[64];
  std::snprintf(tail, sizeof tail, ".%d", n);
  std::string name = directory + "/" + std::to_string(g_name_stamp) + "_";
  // A base name over the limit is left out, not cut: the result is then "5000_.3", still unique
  // through its counter.
  if (base.size() <= max_base_name) name += base;
  return name + tail;
}

// After a successful replace() or clear(true), _tmp_name is just the directory. Operations that
// collect changes call this first, so new data goes to a new file and not to that directory name.
void cd_file_operator_c::_renew_name_after_clear() {
  if (!_after_clear) return;
  _tmp_name = _make_temporary_name(_tmp_dir, _path);
  _after_clear = false;
}

// Takes just the last part of _tmp_name and looks it up in the temporary directory under the root;
// the directory text in _tmp_name does not decide where the copy is opened.
replica_place_c cd_file_operator_c::_tmp_place() const {
  return replica_place_c(_place.root(), std::string(temporary_dir_name) + "/" + base_name(_tmp_name));
}

// ===== construction

cd_file_operator_c::cd_file_operator_c(const char* path, const replica_place_c& place,
                                       const std::string& temporary_dir, uint32_t root_index, bool system_acl,
                                       void* transaction)
    : file_operator_c(path, place, root_index, system_acl, transaction), _tmp_dir(temporary_dir) {
  _tmp_name = _make_temporary_name(_tmp_dir, _path);
  // The directory is hidden, as the master's users never see it.
  replica_place_c dir(_place.root(), temporary_dir_name);
  std::string leaf;
  const int parent = dir.open_parent(true, &leaf);
  if (parent >= 0) {
    // The call fails when the directory exists already. Its result is not needed, because the open
    // below finds the directory in both cases.
    plat::fs().mkdirat(parent, leaf.c_str(), 0777);
    ::close(parent);
  }
  const int fd = dir.open(O_RDONLY | O_DIRECTORY, 0, false);
  if (fd >= 0) {
    if (!(zk_fd_kept_attributes(fd) & zk_attr_hidden))
      zk_fd_add_kept_attributes(fd, zk_attr_hidden | zk_attr_directory);
    ::close(fd);
  }
}

// Rebuilds an operator from a file written by store(). The place starts out empty, so settle() has
// to supply it before the copy is used. *ok stays false unless the file was read to its end and
// its contents were accepted.
cd_file_operator_c::cd_file_operator_c(const char* store_file, bool* ok, bool system_acl, void* transaction)
    : file_operator_c("", replica_place_c(), 0, system_acl, transaction) {
  ZKTR_ENTRY("cd_file_operator_c::cd_file_operator_c");
  *ok = false;
  std::string host;
  const int fd = store_file && plat::map_engine_path(store_file, &host, false)
                     ? replica_place_c(std::string(), host).open(O_RDONLY, 0, false)
                     : -1;
  if (fd < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to set open persistence file %s for %s, err=%d\n", store_file ? store_file : "",
               "", static_cast<int>(plat::last_error()));
    return;
  }
  base_serial_data_c in;
  std::vector<unsigned char> buffer(4096);
  bool read_ok = true;
  for (;;) {
    const ssize_t n = plat::fs().read(fd, buffer.data(), buffer.size());
    // A read broken off by a signal is repeated; other errors end the loop with read_ok false, so
    // a partial state is not accepted.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_ok = false;
    if (n <= 0) break;
    in.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  in.rewind();
  *ok = read_ok && _unserialize(in);
  if (!*ok)
    ZKTR_PRINT(TR_ERROR, "Error %d is encountered while reading persistence file %s for %s\n",
               static_cast<int>(plat::last_error()), store_file, _path.c_str());
  // The state lives on in the operator; its file goes.
  plat::fs().unlinkat(AT_FDCWD, host.c_str(), 0);
}

// Destroying the operator deletes its temporary copy and its saved state file: changes not yet put
// in place go with it.
cd_file_operator_c::~cd_file_operator_c() { clear(false); }

// Binds a restored operator to its root and checks that the saved name is a plain file directly in
// the temporary directory. With directory "/r/t", "/r/t/5000_a.1" passes, while "/r/t/x/a" and
// "/r/other/a" do not. A refused name is emptied together with the ranges, so neither clear() nor
// a write can act on it.
bool cd_file_operator_c::settle(const replica_place_c& place, const std::string& temporary_dir) {
  ZKTR_ENTRY("cd_file_operator_c::settle");
  _place = place;
  _tmp_dir = temporary_dir;
  const std::string prefix = temporary_dir + "/";
  std::string leaf = _tmp_name.size() > prefix.size() ? _tmp_name.substr(prefix.size()) : std::string();
  std::string rel;
  const bool inside = _tmp_name.compare(0, prefix.size(), prefix) == 0 && !leaf.empty() &&
                      leaf.find_first_of("/\\") == std::string::npos &&
                      replica_place_c::normalise_name(leaf, &rel) && rel == leaf;
  // A state saved after a replace holds just the directory name and has no file part to check.
  if (_after_clear && _tmp_name == temporary_dir) return true;
  if (!inside) {
    ZKTR_PRINT(TR_ERROR, "Saved temporary copy %s of %s lies outside %s: dropped\n", _tmp_name.c_str(), _path.c_str(),
               temporary_dir.c_str());
    // Nothing is deleted by that name.
    _tmp_name.clear();
    _ranges.clear();
    return false;
  }
  return true;
}

// ===== trace

void cd_file_operator_c::_trace(const char* label, const char* extra) {
  ZKTR_ENTRY("cd_file_operator_c::_trace");
  char marks[160] = "";
  // snprintf returns the length it wanted, which can exceed the buffer. Each later part therefore
  // compares at with the size before computing the space left.
  size_t at = 0;
  if (_min_truncate >= 0)
    at += static_cast<size_t>(std::snprintf(marks + at, sizeof marks - at, ", Mt=%lld", (long long)_min_truncate));
  if (_last_truncate >= 0 && at < sizeof marks)
    at += static_cast<size_t>(std::snprintf(marks + at, sizeof marks - at, ", Lt=%lld", (long long)_last_truncate));
  if (!_ranges.empty() && at < sizeof marks)
    std::snprintf(marks + at, sizeof marks - at, ", Ne=%zu [%lld, %lld]", _ranges.size(),
                  (long long)_ranges.front().offset, (long long)_ranges.back().end);
  ZKTR_PRINT(TR_USER2, "%s: Rd%d Fl%c Na%d Tr%c Ac%c Io%c Wc%c %s->%s%s%s\n", label, static_cast<int>(_root_index),
             _fd >= 0 ? 'Y' : 'N', static_cast<int>(_replace_attempts), _copy_ready ? 'Y' : 'N',
             _after_clear ? 'Y' : 'N', _is_open ? 'Y' : 'N', _was_created ? 'Y' : 'N',
             _path.empty() ? "NoName" : _path.c_str(), _tmp_name.empty() ? "NoTmpName" : _tmp_name.c_str(), marks,
             extra ? extra : "");
}

// ===== operations

bool cd_file_operator_c::open() {
  // Nothing is opened on disk here. _open_copy makes the descriptor at the first write, so a file
  // that just gets new attributes needs no copy.
  _last_error = 0;
  _renew_name_after_clear();
  _is_open = true;
  _trace("Open   ");
  return true;
}

// Gives up the descriptor but keeps the copy and its ranges; a later write opens the same file
// again and goes on.
bool cd_file_operator_c::close() {
  _last_error = 0;
  _close_fd();
  _is_open = false;
  _trace("Close  ");
  return true;
}

bool cd_file_operator_c::_open_copy() {
  ZKTR_ENTRY("cd_file_operator_c::_open_copy");
  if (_fd >= 0) return true;
  if (_tmp_name.empty()) {
    plat::set_last_error(plat::ERROR_PATH_NOT_FOUND);
    return _fail();
  }
  // Recorded ranges mean that the copy already holds data, so it must not be emptied on reopening.
  // Without ranges any old content is stale and is cut away.
  const int flags = O_RDWR | O_CREAT | (_ranges.empty() ? O_TRUNC : 0);
  _fd = _tmp_place().open(flags, 0666, true);
  if (_fd < 0) {
    _fail();
    ZKTR_PRINT(TR_ERROR, "Unable to open tmp file %s for %s, err=%d\n", _tmp_name.c_str(), _path.c_str(),
               static_cast<int>(_last_error));
    return false;
  }
  _copy_sparse = zk_fd_is_sparse(_fd);
  // Just for a fresh copy of a target that was not truncated: if the target is sparse and not
  // empty, the copy becomes sparse and gets the same size. O_NONBLOCK keeps the open from waiting
  // should the path be a pipe.
  if (_min_truncate < 0 && _ranges.empty()) {
    const int target = _place.open(O_RDONLY | O_NONBLOCK, 0, false);
    if (target >= 0) {
      struct stat st {};
      const bool known = plat::fs().fstat(target, &st) == 0;
      const bool sparse = known && (zk_fd_is_sparse(target) || (_attributes.mode & file_mode_c::s_sparse));
      ::close(target);
      if (!known) {
        ZKTR_PRINT(TR_ERROR, "failed to load properties of dest file: %s.\n", _path.c_str());
        _close_fd();
        return false;
      }
      if (sparse && st.st_size != 0) {
        zk_fd_add_kept_attributes(_fd, zk_attr_sparse_file);
        _copy_sparse = true;
        // A failure here is just a warning, since _copy_gaps extends a copy that is too short.
        if (plat::fs().ftruncate(_fd, st.st_size) != 0)
          ZKTR_PRINT(TR_WARNING, "failed to truncate %s to  0x%llx.\n", _tmp_name.c_str(),
                     static_cast<unsigned long long>(st.st_size));
      }
    }
  }
  return true;
}

// Common path for writing and zeroing: a null data pointer asks for zeros. Pending truncates are
// carried out first, then the bytes are changed, and the bookkeeping follows after success, so a
// failed write adds no range.
bool cd_file_operator_c::_write_or_zero(uint64_t offset, const void* data, uint64_t length, uint64_t time) {
  ZKTR_ENTRY("cd_file_operator_c::_write_or_zero");
  if (!_open_copy()) return false;
  if (_last_truncate >= 0) {
    // Two steps, so that bytes cut off by an earlier truncate do not come back. After truncates to
    // 100 and then 500, the copy is set to 100 and extended to 500, and 100 to 500 reads as zeros.
    // _min_truncate stays set, as replace() must still take no more than 100 bytes from the
    // target.
    const bool ok = plat::fs().ftruncate(_fd, _min_truncate) == 0 &&
                    (_last_truncate == _min_truncate || plat::fs().ftruncate(_fd, _last_truncate) == 0);
    if (!ok) {
      set_errno_error(errno);
      _fail();
      ZKTR_PRINT(TR_ERROR, "Unable to truncate tmp file %s for %s, err=%d\n", _tmp_name.c_str(), _path.c_str(),
                 static_cast<int>(_last_error));
      return false;
    }
    _last_truncate = -1;
  }
  if (!data) {
    if ((_attributes.mode & file_mode_c::s_sparse) && !_copy_sparse) {
      zk_fd_add_kept_attributes(_fd, zk_attr_sparse_file);
      _copy_sparse = true;
    }
    // The zeroed stretch lies inside the file: the copy reaches its end.
    struct stat st {};
    bool ok = plat::fs().fstat(_fd, &st) == 0;
    if (ok && static_cast<uint64_t>(st.st_size) < offset + length)
      ok = plat::fs().ftruncate(_fd, static_cast<off_t>(offset + length)) == 0;
    // Punching a hole with the size kept frees the blocks and leaves zeros, but it cannot lengthen
    // the file; hence the ftruncate before it.
    if (ok && length)
      ok = plat::fs().fallocate(_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) == 0;
    // A file system without hole punching gets real zeros in pieces of 65536 bytes. For a length
    // of 150000 these are 65536, 65536 and 18928.
    if (!ok && (errno == EOPNOTSUPP || errno == ENOSYS)) {
      static const char zeros[65536] = {};
      ok = true;
      for (uint64_t at = 0; ok && at < length; at += sizeof zeros)
        ok = full_pwrite(_fd, zeros, std::min<uint64_t>(sizeof zeros, length - at), static_cast<int64_t>(offset + at));
    } else if (!ok) {
      set_errno_error(errno);
    }
    if (!ok) {
      _fail();
      ZKTR_PRINT(TR_ERROR, "Unable to change sparse for file '%s', 0x%llx, 0x%llx\n", _tmp_name.c_str(),
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
      return false;
    }
  } else if (!full_pwrite(_fd, data, static_cast<size_t>(length), static_cast<int64_t>(offset))) {
    _fail();
    ZKTR_PRINT(TR_ERROR, "Unable to write into file %s, err=%d\n", _tmp_name.c_str(), static_cast<int>(_last_error));
    return false;
  }
  // Time 0 means that none was given, and the time recorded earlier stays.
  if (time) _saved_mtime = time;
  // The copy has changed, so replace() has to work out again whether gaps must be filled.
  _copy_ready = false;
  _total_write += length;
  // Zeroed bytes are recorded like written ones; otherwise _copy_gaps would bring back the
  // target's old data there. A length of 0 adds no range.
  if (length) _add_range(static_cast<int64_t>(offset), static_cast<int64_t>(offset + length));
  _is_open = true;
  return true;
}

// Keeps _ranges sorted, without overlaps and with a gap between neighbours, which _copy_gaps and
// the loading code depend on. Adding [10, 20) to [0, 10) and [20, 30) first gives [0, 20), then
// takes in the next one and leaves the single range [0, 30).
void cd_file_operator_c::_add_range(int64_t offset, int64_t end) {
  const entry_s fresh{offset, end};
  if (_ranges.empty() || _ranges.back().is_before(fresh)) {
    _ranges.push_back(fresh);
    return;
  }
  for (auto it = _ranges.begin(); it != _ranges.end(); ++it) {
    if (it->is_before(fresh)) continue;
    if (it->is_after(fresh)) {
      _ranges.insert(it, fresh);
      return;
    }
    // Overlapping or touching: one range covers them all.
    it->offset = std::min(it->offset, fresh.offset);
    it->end = std::max(it->end, fresh.end);
    auto next = std::next(it);
    // The widened range may now reach several followers; they are absorbed until one lies clearly
    // beyond it.
    while (next != _ranges.end() && !next->is_after(*it)) {
      it->end = std::max(it->end, next->end);
      next = _ranges.erase(next);
    }
    return;
  }
}

bool cd_file_operator_c::write(uint64_t offset, const void* data, uint32_t length, uint64_t time) {
  _last_error = 0;
  _renew_name_after_clear();
  // Null means zeroing to _write_or_zero, so a null pointer is swapped for a valid one. It belongs
  // with length 0, as there are no bytes behind it.
  const bool ok = _write_or_zero(offset, data ? data : "", length, time);
  char extra[48];
  std::snprintf(extra, sizeof extra, ", Offs=%llu", static_cast<unsigned long long>(offset));
  _trace("Write  ", extra);
  return ok;
}

// Size the file would have if it were replaced now. A truncate still pending decides by itself.
int64_t cd_file_operator_c::_current_size() {
  if (_last_truncate >= 0) return _last_truncate;
  auto size_of = [](int fd) {
    struct stat st {};
    return fd >= 0 && plat::fs().fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : int64_t{0};
  };
  int64_t copy = 0;
  if (_fd >= 0) {
    copy = size_of(_fd);
  } else if (!_tmp_name.empty()) {
    const int fd = _tmp_place().open(O_RDONLY | O_NONBLOCK, 0, false);
    copy = size_of(fd);
    if (fd >= 0) ::close(fd);
  }
  // After a truncate the copy has already been brought to the right length and the target's tail
  // no longer counts. Otherwise the longer one wins: a target of 1000 bytes with a copy written up
  // to 300 gives 1000, a copy written up to 1200 gives 1200.
  if (_min_truncate >= 0) return copy;
  const int target = _place.open(O_RDONLY | O_NONBLOCK, 0, false);
  const int64_t size = size_of(target);
  if (target >= 0) ::close(target);
  return std::max(copy, size);
}

bool cd_file_operator_c::set_zero_data(uint64_t offset, uint64_t end, uint64_t time) {
  _last_error = 0;
  _renew_name_after_clear();
  // Zeroing never makes the file longer, as in place.
  end = std::min(end, static_cast<uint64_t>(_current_size()));
  // With a size of 1000, a request for 900 to 2000 becomes 900 to 1000, and one starting at 1000
  // or later changes just the time.
  if (end <= offset) {
    if (time) _saved_mtime = time;
    return true;
  }
  return _write_or_zero(offset, nullptr, end - offset, time);
}

// With data in the copy the cut is made at once, even if the descriptor is closed; without any it
// is noted in _last_truncate and carried out at the next write or by replace().
bool cd_file_operator_c::truncate(uint64_t length, uint64_t time) {
  ZKTR_ENTRY("cd_file_operator_c::truncate");
  _last_error = 0;
  _renew_name_after_clear();
  const int64_t cut = static_cast<int64_t>(length);
  if (!_ranges.empty()) {
    bool ok;
    if (_fd >= 0) {
      ok = plat::fs().ftruncate(_fd, cut) == 0;
    } else {
      const int fd = _tmp_place().open(O_WRONLY, 0, false);
      ok = fd >= 0 && plat::fs().ftruncate(fd, cut) == 0;
      if (fd >= 0) ::close(fd);
    }
    if (!ok) {
      if (errno) set_errno_error(errno);
      _fail();
      ZKTR_PRINT(TR_ERROR, "Unable to truncate tmp file %s for %s, err=%d\n",
                 _tmp_name.empty() ? "(null)" : _tmp_name.c_str(), _path.c_str(), static_cast<int>(_last_error));
      return false;
    }
    while (!_ranges.empty()) {
      entry_s& last = _ranges.back();
      // Trims the list to the new length. For [0, 100) and [200, 300), a cut at 250 shortens the
      // second to [200, 250), while a cut at 200 removes it, as no byte of it is left.
      if (last.offset >= cut) {
        _ranges.pop_back();
        continue;
      }
      last.end = std::min(last.end, cut);
      break;
    }
    // With no range left replace() will not use the copy, so the length has to be noted for the
    // direct path.
    if (_ranges.empty()) _last_truncate = cut;
  } else {
    _last_truncate = cut;
  }
  // The shortest length since the start bounds what may still come from the target: after cuts to
  // 300, 100 and 800 it is 100, even though the file ends up at 800.
  if (_min_truncate < 0 || _min_truncate > cut) _min_truncate = cut;
  if (time) _saved_mtime = time;
  _trace("Trunc. ");
  return true;
}

bool cd_file_operator_c::set_attributes(uint64_t time, uint32_t mode, bool compression, int32_t user, int32_t group) {
  _last_error = 0;
  _renew_name_after_clear();
  // Just recorded; replace() puts these values on the file. Unlike in write(), a time of 0
  // overwrites the earlier one, and _get_atr_from_disk then fills it in from an existing target.
  _saved_mtime = time;
  _attributes.set(mode, compression, user, group);
  return true;
}

bool cd_file_operator_c::set_security(uint32_t, const unsigned char* descriptor, uint32_t length, bool is_directory,
                                      uint8_t) {
  _renew_name_after_clear();
  // A directory has no copy, so its descriptor goes to disk at once. A file's descriptor waits for
  // replace().
  if (is_directory) {
    const bool ok =
        reg_file_operator_c::_set_security_to_existing_file(_place, _path.c_str(), _system_acl, descriptor, length);
    _last_error = ok ? 0 : plat::last_error();
    return ok;
  }
  // A null descriptor leaves the recorded one empty, whatever the length says.
  _attributes.security.assign(descriptor, descriptor + (descriptor ? length : 0));
  _last_error = 0;
  return true;
}

bool cd_file_operator_c::rename(const char* new_path, const replica_place_c& new_place, bool is_directory) {
  _last_error = 0;
  _is_dir = is_directory;
  change_name(new_path, new_place);
  _trace("Rename ");
  return true;
}

bool cd_file_operator_c::remove(bool is_directory) {
  _last_error = 0;
  // The collected changes go first, as they have no file to be applied to any more. clear(false)
  // also removes the temporary name, after which _open_copy refuses to make a copy.
  clear(false);
  _trace("Remove ");
  return file_operator_c::remove(is_directory);
}

bool cd_file_operator_c::create_hard_link(const char* other_path, const replica_place_c& other_place,
                                          bool written_on_windows) {
  _last_error = 0;
  // The path is about to become a link to the other file, so changes collected for its earlier
  // content are dropped.
  clear(false);
  return file_operator_c::create_hard_link(other_path, other_place, written_on_windows);
}

bool cd_file_operator_c::create_record(uint64_t time, uint32_t mode, bool compression, int32_t user, int32_t group) {
  _last_error = 0;
  _renew_name_after_clear();
  _was_created = true;
  // Directories are created on disk at once; what follows merely notes the creation of a file.
  if (mode & file_mode_c::s_dir) return file_operator_c::create(time, mode, compression, user, group);
  _ranges.clear();
  _saved_mtime = time;
  _attributes.clear();
  _attributes.set(mode, compression, user, group);
  // Creation is noted as a cut to 0: nothing is taken from a target that may already exist, and
  // the next write empties a copy that is still open.
  _min_truncate = 0;
  _last_truncate = 0;
  _trace("Create");
  return true;
}

// A missing copy or directory counts as removed, so a repeated call succeeds.
bool cd_file_operator_c::_remove_copy() {
  replica_place_c copy = _tmp_place();
  std::string leaf;
  const int dir = copy.open_parent(false, &leaf);
  if (dir < 0) return plat::last_error() == plat::ERROR_PATH_NOT_FOUND;
  const bool ok = plat::fs().unlinkat(dir, leaf.c_str(), 0) == 0 || errno == ENOENT;
  if (!ok) set_errno_error(errno);
  ::close(dir);
  return ok;
}

// Drops what was collected and deletes the copy and the saved state file. With keep_directory the
// temporary name shrinks to its directory and the operator can collect again under a new name;
// without it no name is left. A copy that cannot be deleted is logged, and the result is still
// true.
bool cd_file_operator_c::clear(bool keep_directory) {
  ZKTR_ENTRY("cd_file_operator_c::clear");
  _ranges.clear();
  _close_fd();
  // With _after_clear set, _tmp_name is the directory itself and there is no copy to delete.
  if (!_tmp_name.empty() && !_after_clear) {
    plat::set_last_error(0);
    if (!_remove_copy()) {
      ZKTR_PRINT(TR_ERROR, "Unable to remove tmp file %s, err = %s\n", _tmp_name.c_str(),
                 plat::win_error_text(plat::last_error()).c_str());
      plat::set_last_error(0);
      plat::sleep_for_ms(10);
      if (!_remove_copy())
        ZKTR_PRINT(TR_ERROR, "Unable to remove tmp file %s second time, err = %s\n", _tmp_name.c_str(),
                   plat::win_error_text(plat::last_error()).c_str());
    }
    plat::set_last_error(0);
  }
  if (!_tmp_name.empty()) {
    const size_t slash = _tmp_name.rfind('/');
    if (keep_directory && slash != std::string::npos) {
      if (!_after_clear) _tmp_name.resize(slash);
      _after_clear = true;
    } else {
      _tmp_name.clear();
      _after_clear = false;
    }
  }
  if (!_persistence_file.empty()) {
    std::string host;
    if (plat::map_engine_path(_persistence_file, &host, false)) plat::fs().unlinkat(AT_FDCWD, host.c_str(), 0);
    _persistence_file.clear();
  }
  _total_write = 0;
  _replace_attempts = 0;
  _min_truncate = _last_truncate = -1;
  _attributes.clear();
  _copy_ready = false;
  _is_open = false;
  return true;
}

// Tells whether the waiting is over. From 3, the calls give false, false and true; the counter
// then stays at 0 and further calls return true at once.
bool cd_file_operator_c::count_down_delay() {
  if (_delayed_attempts == 0) return true;
  return --_delayed_attempts == 0;
}

// ===== replacing the target

int64_t cd_file_operator_c::_copy_to_tmp_from_dst(int target, int64_t from, int64_t to) {
  if (target < 0) return 0;
  struct stat st {};
  if (plat::fs().fstat(target, &st) != 0) return 0;
  // The end is brought down to the target's size. If the target has become shorter than the gap,
  // the returned count is too small, and _copy_gaps treats that as a failure.
  if (to - from == -1 || to - from > st.st_size) to = from + st.st_size;
  if (to > st.st_size) to = st.st_size;
  int64_t accounted = 0;
  int64_t at = from;
  std::vector<char> piece(copy_piece);
  while (at < to) {
    off_t data = plat::fs().lseek(target, at, SEEK_DATA);
    // Data stretches alone are read, so holes stay holes in the copy. No data before the end of
    // the gap leaves the loop, and the rest is counted as a hole below.
    if (data < 0 || data >= to) break;
    off_t hole = plat::fs().lseek(target, data, SEEK_HOLE);
    if (hole < 0 || hole > to) hole = to;
    // The hole before the data counts as done.
    accounted += data - at;
    for (int64_t p = data; p < hole;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(copy_piece, hole - p));
      const ssize_t n = plat::fs().pread(target, piece.data(), want, p);
      if (n <= 0) {
        if (n < 0) set_errno_error(errno);
        return accounted;
      }
      if (!full_pwrite(_fd, piece.data(), static_cast<size_t>(n), p)) return accounted;
      p += n;
      accounted += n;
    }
    at = hole;
  }
  // For a gap of 10000 bytes with data just in the first 4096, the loop counts 4096 and this line
  // adds 5904, so the total matches the gap.
  if (at < to) accounted += to - at;
  return accounted;
}

// Fills from the target what the ranges do not cover. With limit 1000 and ranges [100, 200) and
// [500, 600), it copies 0 to 100, 200 to 500 and 600 to 1000. Ranges starting at or beyond the
// limit leave nothing more to fill before them.
bool cd_file_operator_c::_copy_gaps(int target, int64_t limit) {
  ZKTR_ENTRY("cd_file_operator_c::_copy_gaps");
  auto copy = [&](int64_t from, int64_t to) {
    if (to <= from) return true;
    if (_copy_to_tmp_from_dst(target, from, to) == to - from) return true;
    // A short copy can happen without a system error, for instance when the target has shrunk; the
    // caller still needs a code.
    if (!plat::last_error()) plat::set_last_error(plat::ERROR_INVALID_DATA);
    _fail();
    ZKTR_PRINT(TR_ERROR, "Unable to copy from dst(%s) to tmp(%s), err=%d\n", _path.c_str(), _tmp_name.c_str(),
               static_cast<int>(_last_error));
    return false;
  };
  int64_t from = 0;
  for (const entry_s& r : _ranges) {
    if (r.offset >= limit) break;
    if (!copy(from, r.offset)) return false;
    from = std::max(from, r.end);
  }
  if (from < limit && !copy(from, limit)) return false;
  // Holes at the end of the target are still part of the file.
  struct stat st {};
  if (plat::fs().fstat(_fd, &st) == 0 && st.st_size < limit && plat::fs().ftruncate(_fd, limit) != 0) {
    set_errno_error(errno);
    return _fail();
  }
  return true;
}

bool cd_file_operator_c::_get_atr_from_disk(bool with_security) {
  const int fd = _place.open(O_RDONLY | O_NONBLOCK, 0, false);
  struct stat st {};
  if (fd < 0 || plat::fs().fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  // Each value is taken from the target just where none was recorded, so changes from the journal
  // win over what is on disk.
  if (_saved_mtime == 0) _saved_mtime = filetime_of(st.st_mtim);
  if (_attributes.mode == 0) _attributes.mode = executor_internal_n::disk_mode(_place);
  // Only a descriptor the file keeps goes to the copy: one made up on reading
  // would stay behind on a file that had none.
  const std::string host = _place.host_path();
  bool stored = false;
  if (with_security && !_attributes.has_security() && plat::has_stored_file_security(host, &stored) && stored) {
    // With the system ACL the request grows by the bit of value 8, from 7 to 15. The same mask
    // serves for reading the descriptor and for parsing it.
    const uint32_t information = _system_acl ? 15u : 7u;
    if (void* raw = security_descriptor_c::get_file_SD(host.c_str(), information)) {
      security_descriptor_c sd;
      if (sd.set_values(raw, information)) {
        base_serial_data_c bytes;
        sd.serialize(bytes, false);
        _attributes.security.assign(bytes.get_data(), bytes.get_data() + bytes.get_size());
      }
      std::free(raw);
    }
  }
  return true;
}

// Puts the recorded descriptor and attributes on the given file, which is the copy or, on the
// direct path, the target. The attributes are tried even if the descriptor failed, and one failure
// makes the result false.
bool cd_file_operator_c::_save_attr_on_disk(const replica_place_c& where) {
  bool ok = true;
  if (_attributes.has_security())
    ok = reg_file_operator_c::_set_security_to_existing_file(where, _path.c_str(), _system_acl,
                                                             _attributes.security.data(),
                                                             static_cast<uint32_t>(_attributes.security.size()));
  const uint32_t mode = _attributes.mode ? _attributes.mode : executor_internal_n::disk_mode(where);
  // An owner is known only beside the exact permission bits of a Linux master.
  const bool owned = (_attributes.mode & file_mode_c::s_exact_permissions) != 0;
  // With neither a mode nor a time there is nothing to set. An owner that is not known is passed
  // as -1.
  if (mode || _saved_mtime)
    ok = file_operator_c::_set_attributes_to_existing_file(where, _saved_mtime, mode, _attributes.compression,
                                                           owned ? static_cast<int32_t>(_attributes.user) : -1,
                                                           owned ? static_cast<int32_t>(_attributes.group) : -1) &&
         ok;
  return ok;
}

// Last step of replace(): the synced copy takes over the target's name. On failure the copy and
// the ranges are kept, so a later replace() can try again.
bool cd_file_operator_c::_put_copy_in_place() {
  ZKTR_ENTRY("cd_file_operator_c::_put_copy_in_place");
  // On Windows a file in use cannot be replaced.
  if (plat::is_path_busy(_path)) {
    plat::set_last_error(plat::ERROR_SHARING_VIOLATION);
    return _fail();
  }
  const replica_place_c copy = _tmp_place();
  // The copy is on disk before it replaces the target, the rename after it.
  const int fd = copy.open(O_RDONLY, 0, false);
  if (fd < 0) return _fail();
  if (plat::fs().sync(fd, true) != 0) {
    set_errno_error(errno);
    ::close(fd);
    return _fail();
  }
  ::close(fd);
  const int err = copy.rename_to(_place, true);
  // A negative result comes with the platform error already set; a positive one is an errno value
  // that has to be converted first.
  if (err < 0) return _fail();
  if (err > 0) {
    set_errno_error(err);
    return _fail();
  }
  return true;
}

// Path for a file without written ranges: no copy is involved, and creation, truncates and
// attributes go straight to the target. The qualified truncate calls choose the base class, as
// this class's own truncate would merely note the length again.
bool cd_file_operator_c::_deal_directly_with_dst_file(bool target_exists) {
  ZKTR_ENTRY("cd_file_operator_c::_deal_directly_with_dst_file");
  if (!target_exists) {
    const int fd = _place.open(O_WRONLY | O_CREAT | O_TRUNC, 0666, true);
    if (fd < 0) {
      _fail();
      ZKTR_PRINT(TR_ERROR, "Unable to create dst file %s, err = %d\n", _path.c_str(), static_cast<int>(_last_error));
      return false;
    }
    ::close(fd);
  }
  // Kept across the truncates, which are called with time 0, and put back before the attributes
  // are saved.
  const uint64_t time = _saved_mtime;
  if (_min_truncate >= 0) {
    if (target_exists) {
      // Cut to the lowest length first, then extended: after truncates to 100 and 500, the old
      // bytes from 100 on must read as zeros.
      if (!file_operator_c::truncate(static_cast<uint64_t>(_min_truncate), 0)) return false;
      if (_last_truncate > _min_truncate && !file_operator_c::truncate(static_cast<uint64_t>(_last_truncate), 0))
        return false;
      _last_truncate = -1;
    } else {
      // A file just created is empty, so one step to the larger of the two lengths is enough.
      const int64_t cut = std::max(_min_truncate, _last_truncate);
      if (cut > 0 && !file_operator_c::truncate(static_cast<uint64_t>(cut), 0)) return false;
      _last_truncate = -1;
    }
  }
  _saved_mtime = time;
  if (time || _attributes.mode || _attributes.has_security()) {
    if (!_save_attr_on_disk(_place)) {
      _fail();
      ZKTR_PRINT(TR_ERROR, "Unable to get attributes from file %s, err = %d\n", _path.c_str(),
                 static_cast<int>(_last_error));
      return false;
    }
  }
  return true;
}

// Brings the collected changes to the target. The copy is completed and given its attributes
// before the rename, so the target's name moves straight from the old content to the finished new
// one. On success the ranges are dropped and the name is renewed later; truncation lengths and
// attributes stay until clear().
bool cd_file_operator_c::replace(bool with_security) {
  ZKTR_ENTRY("cd_file_operator_c::replace");
  _last_error = 0;
  _renew_name_after_clear();
  ++_replace_attempts;
  bool result = true;
  const bool target_exists = _place.exists();
  if (_ranges.empty()) {
    result = _deal_directly_with_dst_file(target_exists);
  } else {
    // _copy_ready survives a failed rename, so the next call does not fill the gaps a second time
    // unless a write came in between.
    if (!_copy_ready) {
      int64_t limit = 0;
      if (target_exists) {
        const int fd = _place.open(O_RDONLY | O_NONBLOCK, 0, false);
        struct stat st {};
        const bool known = fd >= 0 && plat::fs().fstat(fd, &st) == 0;
        if (fd >= 0) ::close(fd);
        if (!known) {
          _fail();
          ZKTR_PRINT(TR_ERROR, "Unable to load file properties for %s.\n", _path.c_str());
          _trace("Repl.  ", ", Fall");
          return false;
        }
        limit = st.st_size;
      }
      // Bytes beyond the lowest truncate are gone from the file even if the target still has them.
      if (_min_truncate >= 0 && _min_truncate < limit) limit = _min_truncate;
      // No gap is left when there is no target or when one range covers everything up to the
      // limit: with limit 1000, [0, 1200) needs no copying, while [0, 800) does.
      _copy_ready = !target_exists ||
                    (_ranges.size() == 1 && _ranges.front().offset == 0 && _ranges.front().end >= limit);
      if (!_copy_ready) {
        const int target = _place.open(O_RDONLY, 0, false);
        if (target < 0) {
          _fail();
          result = false;
        } else {
          if (!_open_copy()) {
            ZKTR_PRINT(TR_ERROR, "Unable to reopen tmp file %s\n", _tmp_name.c_str());
            ::close(target);
            _is_open = false;
            return false;
          }
          const bool copied = _copy_gaps(target, limit);
          ::close(target);
          _close_fd();
          if (copied)
            _copy_ready = true;
          else
            result = false;
        }
      }
    }
    _close_fd();
    if (result) {
      // Missing values have to be read while the old file still stands at this path; after the
      // rename they would be those of the copy.
      if (target_exists &&
          (_attributes.mode == 0 || _saved_mtime == 0 || (with_security && !_attributes.has_security())))
        result = _get_atr_from_disk(with_security);
      const replica_place_c copy = _tmp_place();
      // What the target carries beside its bytes stays with it.
      if (target_exists) {
        const int from = _place.open(O_RDONLY | O_NONBLOCK, 0, false);
        const int to = copy.open(O_RDWR, 0, false);
        struct stat st {};
        if (from >= 0 && to >= 0) {
          // Before _save_attr_on_disk, so that a descriptor or attributes recorded from the
          // journal overwrite those carried over from the target.
          copy_xattrs(from, to);
          if (plat::fs().fstat(from, &st) == 0) plat::fs().fchmod(to, st.st_mode & 07777);
        }
        if (from >= 0) ::close(from);
        if (to >= 0) ::close(to);
      }
      if (result && !_save_attr_on_disk(copy)) {
        _fail();
        ZKTR_PRINT(TR_ERROR, "Unable to save attributes for tmp file %s for %s, err=%d\n", _tmp_name.c_str(),
                   _path.c_str(), static_cast<int>(_last_error));
      }
      if (result && !_put_copy_in_place()) result = false;
      if (result) {
        // The copy is the target now: nothing is left to delete.
        _ranges.clear();
        // From here on clear() must not delete by this name, and the next operation makes a new
        // one; the flag brings about both.
        _tmp_name = _tmp_dir;
        _after_clear = true;
      }
    }
  }
  _is_open = false;
  _trace("Repl.  ", result ? ", OK" : ", Fall");
  return result;
}

// ===== saved state

void cd_file_operator_c::_serialize(base_serial_data_c& out) const {
  // Field order is the file format: _unserialize reads the same sequence, so a change here needs
  // the same change there. The descriptor's bytes follow just when the byte before them is 1.
  file_operator_c::_serialize(out);
  out.append_string(_tmp_name.c_str());
  out.append_uint64(_total_write);
  out.append_uint(_replace_attempts);
  out.append_int64(_min_truncate);
  out.append_int64(_last_truncate);
  out.append_uint(_attributes.mode);
  out.append_uint(_attributes.user);
  out.append_uint(_attributes.group);
  out.append_uchar(_attributes.has_security() ? 1 : 0);
  if (_attributes.has_security()) out.append_sized(_attributes.security.data(), _attributes.security.size());
  out.append_uchar(_copy_ready ? 1 : 0);
  out.append_uchar(_after_clear ? 1 : 0);
  out.append_uchar(_is_open ? 1 : 0);
  out.append_uchar(_was_created ? 1 : 0);
  out.append_uint(static_cast<uint32_t>(_ranges.size()));
  for (const entry_s& r : _ranges) {
    out.append_uint64(static_cast<uint64_t>(r.offset));
    out.append_uint64(static_cast<uint64_t>(r.end));
  }
}

bool cd_file_operator_c::_unserialize(base_serial_data_c& in) {
  // The values of this class are read into locals first, so a damaged record leaves these members
  // as they were.
  if (!file_operator_c::_unserialize(in) || in.is_bad()) return false;
  const char* tmp = in.extract_string();
  if (!tmp) return false;
  std::string tmp_name = tmp;
  const uint64_t total = in.extract_uint64();
  const uint32_t attempts = in.extract_uint();
  const int64_t min_truncate = in.extract_int64();
  const int64_t last_truncate = in.extract_int64();
  cd_attribute_s attributes;
  attributes.mode = in.extract_uint();
  attributes.user = in.extract_uint();
  attributes.group = in.extract_uint();
  if (in.extract_uchar()) {
    size_t n = 0;
    const void* bytes = in.extract_sized(&n);
    if (!bytes || in.is_bad()) return false;
    const auto* b = static_cast<const unsigned char*>(bytes);
    attributes.security.assign(b, b + n);
  }
  const bool ready = in.extract_uchar() != 0;
  const bool after_clear = in.extract_uchar() != 0;
  const bool open = in.extract_uchar() != 0;
  const bool created = in.extract_uchar() != 0;
  const uint32_t count = in.extract_uint();
  if (in.is_bad()) return false;
  // Every range needs its 16 bytes: a count beyond what is left is refused
  // before anything is allocated.
  const size_t left = in.get_size() - in.get_position();
  // Each range takes two 64-bit values: with 40 bytes left at most 2 can follow, and a count of 3
  // is refused.
  if (count > max_saved_ranges || count > left / 16) return false;
  std::list<entry_s> ranges;
  int64_t previous_end = -1;
  for (uint32_t i = 0; i < count; ++i) {
    entry_s r;
    r.offset = static_cast<int64_t>(in.extract_uint64());
    r.end = static_cast<int64_t>(in.extract_uint64());
    // Touching ranges are refused as well: _add_range would have merged [0, 10) and [10, 20).
    // Starting previous_end at -1 lets the first range begin at 0.
    if (in.is_bad() || r.offset < 0 || r.end <= r.offset || r.offset <= previous_end) return false;
    previous_end = r.end;
    ranges.push_back(r);
  }
  // -1 stands for no truncate, so it is the lowest value accepted.
  if (min_truncate < -1 || last_truncate < -1) return false;
  _tmp_name = std::move(tmp_name);
  _total_write = total;
  _replace_attempts = attempts;
  _min_truncate = min_truncate;
  _last_truncate = last_truncate;
  _attributes = attributes;
  _copy_ready = ready;
  _after_clear = after_clear;
  _is_open = open;
  _was_created = created;
  _ranges = std::move(ranges);
  return true;
}

bool cd_file_operator_c::store(const char* path) {
  ZKTR_ENTRY("cd_file_operator_c::store");
  // After a replace or clear(true) nothing collected is left to save, and no file is written.
  if (_after_clear) return true;
  if (!path || !*path) return false;
  std::string host;
  const int fd = plat::map_engine_path(path, &host, false)
                     ? replica_place_c(std::string(), host).open(O_WRONLY | O_CREAT | O_TRUNC, 0600, false)
                     : -1;
  if (fd < 0) {
    _fail();
    ZKTR_PRINT(TR_ERROR, "Unable to set open persistence file %s for %s, err=%d\n", path, _path.c_str(),
               static_cast<int>(_last_error));
    return false;
  }
  // Noted before the contents are written, so clear() also deletes a file whose writing failed
  // halfway.
  _persistence_file = path;
  base_serial_data_c out;
  _serialize(out);
  bool ok = full_pwrite(fd, out.get_data(), out.get_size(), 0);
  // Success is reported after the sync, when the state has been handed to the disk and not just to
  // the cache.
  if (ok && plat::fs().sync(fd, true) != 0) {
    set_errno_error(errno);
    ok = false;
  }
  if (!ok) _fail();
  ::close(fd);
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Error %d is encountered while writung into persistence file %s for %s\n",
               static_cast<int>(_last_error), path, _path.c_str());
    return false;
  }
  return true;
}

bool cd_file_operator_c::to_xml(xml_item_c* item) {
  ZKTR_ENTRY("cd_file_operator_c::to_xml");
  if (!file_operator_c::to_xml(item)) return false;
  item->set_attribute("Tmp_name", _tmp_name.c_str());
  item->set_attribute("Total_write", static_cast<long long>(_total_write));
  item->set_attribute("Min_truncate", static_cast<long long>(_min_truncate));
  item->set_attribute("Last_truncate", static_cast<long long>(_last_truncate));
  item->set_attribute("Tmp_file_is_ready", _copy_ready);
  item->set_attribute("After_clear", _after_clear);
  item->set_attribute("Is_open", _is_open);
  item->set_attribute("Was_created", _was_created);
  item->set_attribute("Delayed_attempts", static_cast<unsigned int>(_delayed_attempts));
  auto* attributes = new xml_item_c("Attributes");
  // New items are linked into the tree before they are filled, so an early return leaves none of
  // them loose.
  generic_links_n::link_before(attributes, item, nullptr);
  attributes->set_attribute("Mode", static_cast<unsigned int>(_attributes.mode));
  attributes->set_attribute("Uid", static_cast<unsigned int>(_attributes.user));
  attributes->set_attribute("Gid", static_cast<unsigned int>(_attributes.group));
  attributes->set_attribute("Compr", _attributes.compression);
  if (_attributes.has_security()) {
    security_descriptor_c sd;
    base_serial_data_c in;
    in.copy_data(_attributes.security.data(), _attributes.security.size());
    // A descriptor that cannot be read back is left out, not the whole state.
    if (sd.unserialize(in, true)) {
      auto* sec = new xml_item_c("Sec");
      generic_links_n::link_before(sec, attributes, nullptr);
      if (!sd.to_xml(sec)) return false;
    } else {
      ZKTR_PRINT(TR_ERROR, "Recorded descriptor of %s is not saved\n", _path.c_str());
    }
  }
  auto* entries = new xml_item_c("Entries");
  generic_links_n::link_before(entries, item, nullptr);
  int i = 0;
  for (const entry_s& r : _ranges) {
    // The underscore is needed because an XML name cannot begin with a digit. from_xml walks the
    // entries in order and does not use the names.
    auto* e = new xml_item_c(("_" + std::to_string(i++)).c_str());
    generic_links_n::link_before(e, entries, nullptr);
    e->set_attribute("Offset", static_cast<long long>(r.offset));
    e->set_attribute("End", static_cast<long long>(r.end));
  }
  return true;
}

// Reads back what to_xml wrote. Members are set along the way, so after a false result the
// operator can hold part of the saved state.
bool cd_file_operator_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("cd_file_operator_c::from_xml");
  if (!item) return false;
  static const char* const names[] = {"Root_index", "Tmp_name",    "Total_write", "Min_truncate",    "Last_truncate",
                                      "Tmp_file_is_ready", "After_clear", "Is_open", "Was_created", "Delayed_attempts"};
  labeled_value_c* v[10];
  // All ten attributes are required. The indexes used below follow the order of names, so an entry
  // added in the middle would shift them.
  for (int i = 0; i < 10; ++i) {
    v[i] = item->find_attribute(names[i]);
    if (!v[i]) {
      ZKTR_PRINT(TR_ERROR, "Saved copy of %s has no %s\n", _path.c_str(), names[i]);
      return false;
    }
  }
  _root_index = static_cast<uint32_t>(v[0]->as_uint64());
  const char* tmp = item->attribute_text("Tmp_name");
  _tmp_name = tmp ? tmp : "";
  _total_write = v[2]->as_uint64();
  // Anything below -1 is raised to -1, the mark for no truncate.
  _min_truncate = std::max<int64_t>(-1, v[3]->as_int64());
  _last_truncate = std::max<int64_t>(-1, v[4]->as_int64());
  _copy_ready = v[5]->as_bool();
  _after_clear = v[6]->as_bool();
  const bool was_open = v[7]->as_bool();
  _was_created = v[8]->as_bool();
  _delayed_attempts = static_cast<uint32_t>(v[9]->as_uint64());
  _attributes.clear();
  if (xml_item_c* a = xml_tree_find_child("Attributes", item)) {
    if (labeled_value_c* m = a->find_attribute("Mode")) _attributes.mode = static_cast<uint32_t>(m->as_uint64());
    if (labeled_value_c* u = a->find_attribute("Uid")) _attributes.user = static_cast<uint32_t>(u->as_uint64());
    if (labeled_value_c* g = a->find_attribute("Gid")) _attributes.group = static_cast<uint32_t>(g->as_uint64());
    if (labeled_value_c* c = a->find_attribute("Compr")) _attributes.compression = c->as_bool();
    if (xml_item_c* sec = xml_tree_find_child("Sec", a)) {
      security_descriptor_c sd;
      // A descriptor that cannot be read is left out and the rest is still loaded. In replace()
      // the target's own descriptor can then take its place.
      if (sd.from_xml(sec)) {
        base_serial_data_c bytes;
        sd.serialize(bytes, false);
        _attributes.security.assign(bytes.get_data(), bytes.get_data() + bytes.get_size());
      }
    }
  }
  _ranges.clear();
  if (xml_item_c* entries = xml_tree_find_child("Entries", item)) {
    int64_t previous_end = -1;
    for (xml_item_c* e = entries->first_child_item(); e; e = e->next_sibling_item()) {
      labeled_value_c* o = e->find_attribute("Offset");
      labeled_value_c* end = e->find_attribute("End");
      // An entry lacking either number is passed over, while numbers that break the order reject
      // the whole state.
      if (!o || !end) continue;
      const entry_s r{o->as_int64(), end->as_int64()};
      // Ranges out of order or empty are not what this system wrote.
      if (r.offset < 0 || r.end <= r.offset || r.offset <= previous_end) {
        _ranges.clear();
        return false;
      }
      previous_end = r.end;
      _ranges.push_back(r);
    }
  }
  // The saved flag is not copied: open() sets it again and, where the state was saved after a
  // clear, also makes a new temporary name.
  _is_open = false;
  return !was_open || open();
}

// ===== file_op_list_c

// Paths compare with case, as the open-files tables do: on this host two names
// that differ in case are two files.
file_operator_c* file_op_list_c::find_nm(const std::string& path, int64_t root_index) {
  // A root_index of -1 matches every root; otherwise both root and path must agree. The first
  // match is returned, null if there is none.
  for (item_s& i : _items)
    if ((root_index == -1 || static_cast<int64_t>(i.op->root_index()) == root_index) &&
        i.op->path() == path)
      return i.op;
  return nullptr;
}

// Takes the operator out of the list without deleting it, so it passes to the caller. The return
// value is the operator that followed it, or null at the end of the list or when the operator was
// not found.
file_operator_c* file_op_list_c::remove_cur(file_operator_c* op) {
  for (auto it = _items.begin(); it != _items.end(); ++it) {
    if (it->op != op) continue;
    if (auto* cd = dynamic_cast<cd_file_operator_c*>(op)) cd->set_delay(0);
    // Compared before the erase, which makes the iterator invalid. A walk standing on the removed
    // item is moved to its successor and can go on.
    const bool visiting_it = _visit == it;
    auto next = _items.erase(it);
    if (visiting_it) _visit = next;
    return next == _items.end() ? nullptr : next->op;
  }
  return nullptr;
}

// Here the operators themselves are deleted, unlike in remove_cur. The walk is set to the end, as
// its old position no longer exists.
void file_op_list_c::clean() {
  for (item_s& i : _items) delete i.op;
  _items.clear();
  _visit = _items.end();
}

file_operator_c* file_op_list_c::visit_first() {
  _visit = _items.begin();
  return visiting();
}

file_operator_c* file_op_list_c::visit_next() {
  // At the end the position stays put, so further calls do not run past the list.
  if (_visit != _items.end()) ++_visit;
  return visiting();
}
