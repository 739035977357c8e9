/*
 * Reads the facts about one file system entry into a property record and writes its time and
 * attributes back. A loader fills _props and stores the path in _props.name last; the setters
 * compare that name with their own path and load the record when it differs. The time and
 * attribute setters then compare the wanted value with the record and make no system call when
 * nothing differs. The existence and link tests at the end use the same loader, through
 * short-lived objects of their own, or ask the host directly.
 */
#include "utl/file_prop_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/beneath_mount.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/basic_file.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Attribute bits that only the file system's own controls change; a plain
// attribute write leaves them as they are.
constexpr uint32_t controlled_bits = zk_attr_compressed | zk_attr_sparse_file;

// Beneath a capture mount where the host reaches one (the engine's spool).
bool host_of(const char* path, std::string* host, bool create_drive_dir = true) {
  if (!path || !*path) {
    plat::set_last_error(plat::ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!plat::map_engine_path(path, host, create_drive_dir)) return false;
  *host = plat::beneath_mount(std::move(*host));
  return true;
}

// True means the caller must stop: a non-null transaction is turned down with
// ERROR_CALL_NOT_IMPLEMENTED. Null returns false and leaves the last error as it was.
bool refuse_transaction(void* transaction) {
  if (!transaction) return false;
  plat::set_last_error(plat::ERROR_CALL_NOT_IMPLEMENTED);
  return true;
}

// Fills the record from the host's facts about one entry; exact: its owner
// and permission bits too.
void fill_from_stat(file_prop_data_s& p, const struct stat& st, uint32_t attributes, bool exact) {
  // Either bit alone is kept. With both set, both are dropped before the mode is stored, so the
  // entry is recorded as neither sparse nor a reparse point.
  if ((attributes & zk_attr_sparse_file) && (attributes & zk_attr_reparse_point))
    attributes &= ~(zk_attr_sparse_file | zk_attr_reparse_point);
  p.mode.set_hostmode(attributes);
  if (exact) {
    if (!S_ISLNK(st.st_mode)) p.mode.take_exact_permissions(st.st_mode);
    p.uid = int32_t(st.st_uid);
    p.gid = int32_t(st.st_gid);
  }
  // Directories, links and devices report sizes that are not file content, so they count as 0.
  const bool regular = S_ISREG(st.st_mode);
  p.size = regular ? uint64_t(st.st_size) : 0;
  p.mtime = int64_t(st.st_mtim.tv_sec);
  p.mtime_ns = uint32_t(st.st_mtim.tv_nsec);
  p.loaded = true;
  p.link_count = 1;
  // Directories count their entries' ".." on this host; only files have real links.
  if (regular && st.st_nlink > 1) {
    p.link_count = uint32_t(st.st_nlink);
    p.mode.set_zkmode(p.mode.mode() | file_mode_c::s_hlink);
  }
  p.file_id = uint64_t(st.st_ino);
  // st_blocks, used below, counts 512-byte units: a 10000-byte file with 24 blocks takes 12288
  // bytes and is recorded as 10000, while a 1048576-byte file with holes and 8 blocks is recorded
  // as 4096.
  p.volume_serial = uint64_t(st.st_dev);
  // The bytes the file occupies; never more than its size.
  p.compressed_size = std::min<uint64_t>(p.size, uint64_t(st.st_blocks) * 512u);
}

}  // namespace

file_prop_access_c::~file_prop_access_c() = default;

// The name is emptied too, because a non-empty name marks the record as loaded for that path;
// after a failed load no setter may find an old match.
void file_prop_access_c::reset() {
  _props.name.truncate(0);
  _props.reset();
}

// _props.name gets its lasting value only at the end, so an early return leaves a record that no
// setter takes for a match. The copy to out is made while the name is empty, so the caller gets
// the facts without the path.
bool file_prop_access_c::load_file_properties_from_disk(const char* path, file_prop_data_s* out, void* transaction) {
  ZKTR_ENTRY("file_prop_access_c::load_file_properties_from_disk");
  reset();
  if (out) out->reset();
  if (!path || !*path) return false;
  utl_stream_c device;
  device << path;
  struct stat st{};
  if (path_n::volume_pseudo_path_to_device_path(device)) {
    const std::string image = plat::raw_volume_image(device.c_str());
    // With no image name stat is not called and errno means nothing, so the last error is then
    // left alone.
    if (image.empty() || ::stat(image.c_str(), &st) != 0) {
      if (!image.empty()) plat::set_last_error(plat::win_error_from_errno(errno));
      return false;
    }
    _props.mode.set_volume();
    _props.size = uint64_t(st.st_size);
    _props.loaded = true;
    _props.compressed_size = _props.size;
  } else {
    if (refuse_transaction(transaction)) return false;
    std::string host;
    if (!host_of(path, &host)) return false;
    // The entry itself: a link is described, not followed.
    if (::lstat(host.c_str(), &st) != 0) {
      plat::set_last_error(plat::win_error_from_errno(errno));
      return false;
    }
    const uint32_t attributes = zk_get_file_attributes(path, nullptr);
    if (attributes == zk_invalid_file_attributes) return false;
    fill_from_stat(_props, st, attributes, _exact);
    _props.transaction = transaction;
    _props.name << path;
    // The result is not checked: a link whose target cannot be read still loads, with reparse_kind
    // at reparse_none.
    if (_props.mode.is_reparse()) _get_reparse_point_prop(zk_invalid_handle, path);
    _props.name.truncate(0);
  }
  if (out) out->copy(_props);
  _props.name << path;
  return true;
}

// Size, owner, times and link count come from the handle and so belong to the open file itself;
// the attributes are still looked up by name. No link target is read here.
bool file_prop_access_c::load_file_properties_from_disk(basic_file_c* file, file_prop_data_s* out) {
  ZKTR_ENTRY("file_prop_access_c::load_file_properties_from_disk");
  reset();
  if (out) out->reset();
  if (!file) return false;
  const zk_handle_t handle = file->get_file_handle();
  if (handle == zk_invalid_handle) return false;
  utl_stream_c name;
  name << file->name();
  if (name.ends_with(path_n::volume_pseudo_suffix)) {
    _props.mode.set_volume();
    const int64_t size = file->size();
    _props.size = size < 0 ? 0 : uint64_t(size);
    _props.loaded = true;
    _props.compressed_size = _props.size;
  } else {
    struct stat st{};
    if (::fstat(handle, &st) != 0) {
      plat::set_last_error(plat::win_error_from_errno(errno));
      return false;
    }
    const uint32_t attributes = zk_get_file_attributes(file->name(), nullptr);
    if (attributes == zk_invalid_file_attributes) return false;
    fill_from_stat(_props, st, attributes, _exact);
  }
  if (out) out->copy(_props);
  _props.name << file->name();
  return true;
}

// Needs a record whose mode is already filled, because file_link is worked out from is_dir(). On
// failure reparse_kind stays reparse_none and the error is traced.
bool file_prop_access_c::_get_reparse_point_prop(zk_handle_t /*handle*/, const char* path) {
  ZKTR_ENTRY("file_prop_access_c::_get_reparse_point_prop");
  _props.reparse_kind = file_prop_data_s::reparse_none;
  std::string host;
  char target[path_n::max_path];
  ssize_t n = -1;
  if (host_of(path, &host, false)) {
    // readlink writes no terminator, so one byte is held back; n is then at most sizeof target - 1
    // and target[n] below stays in bounds.
    n = ::readlink(host.c_str(), target, sizeof target - 1);
    if (n < 0) plat::set_last_error(plat::win_error_from_errno(errno));
  }
  if (n < 0) {
    utl_stream_c text;
    ZKTR_PRINT(TR_ERROR, "Unable to read reparse point data for %s, err=%s\n", path,
               text.add_system_error_text(false, -1));
    return false;
  }
  target[n] = '\0';
  // The host's reparse points are symbolic links.
  _props.reparse_kind = file_prop_data_s::reparse_symlink;
  _props.mode.set_link();
  _props.file_link = !_props.mode.is_dir();
  std::string engine;
  // An absolute target is a host path and is turned back into an engine path where a mapping
  // exists. A relative one such as ../data stays as it is, since it counts from the link's own
  // directory.
  if (target[0] == '/' && plat::host_to_engine_path(target, &engine)) {
    _props.link_target << engine.c_str();
  } else {
    _props.link_target << target;
  }
  _props.link_target.replace_char('\\', '/');
  return true;
}

// The names are compared byte for byte, so the same file under another spelling is loaded again.
// On a match the disk is not asked, so changes made elsewhere since the load are not seen.
bool file_prop_access_c::_ensure_loaded(const char* path, void* transaction) {
  if (_props.name.is_not_empty() && path && strcmp(_props.name.c_str(), path) == 0) return true;
  return load_file_properties_from_disk(path, nullptr, transaction);
}

bool file_prop_access_c::_ensure_loaded(basic_file_c* file) {
  if (!file) return false;
  if (_props.name.is_not_empty() && strcmp(_props.name.c_str(), file->name()) == 0) return true;
  return load_file_properties_from_disk(file, nullptr);
}

// The mode comes last because it may make the file read-only, which the time step would then have
// to lift and restore. The chain stops at the first failure, and steps already done are not
// undone.
bool file_prop_access_c::set_file_properties_to_disk(const char* path, const file_prop_data_s& record,
                                                     bool allow_compression) {
  ZKTR_ENTRY("file_prop_access_c::set_file_properties_to_disk");
  if (!_ensure_loaded(path, record.transaction)) return false;
  return _set_owner_to_disk(record.uid, record.gid) && _set_mtime_to_disk(record.mtime, nullptr) &&
         _set_mode_to_disk(record.mode, allow_compression, nullptr);
}

bool file_prop_access_c::set_file_properties_to_disk(basic_file_c* file, const file_prop_data_s& record,
                                                     bool allow_compression) {
  ZKTR_ENTRY("file_prop_access_c::set_file_properties_to_disk");
  if (!_ensure_loaded(file)) return false;
  return _set_owner_to_disk(record.uid, record.gid) && _set_mtime_to_disk(record.mtime, file) &&
         _set_mode_to_disk(record.mode, allow_compression, file);
}

bool file_prop_access_c::set_mtime_to_disk(const char* path, int64_t mtime, void* transaction) {
  ZKTR_ENTRY("file_prop_access_c::set_mtime_to_disk");
  return _ensure_loaded(path, transaction) && _set_mtime_to_disk(mtime, nullptr);
}

bool file_prop_access_c::set_mode_to_disk(const char* path, const file_mode_c& mode, bool allow_compression,
                                          void* transaction) {
  ZKTR_ENTRY("file_prop_access_c::set_mode_to_disk");
  return _ensure_loaded(path, transaction) && _set_mode_to_disk(mode, allow_compression, nullptr);
}

bool file_prop_access_c::set_owner_to_disk(const char* path, int32_t uid, int32_t gid, void* transaction) {
  ZKTR_ENTRY("file_prop_access_c::set_owner_to_disk");
  // Both ids at -1 mean leave the owner alone; this succeeds without loading the path, so even a
  // missing file gives true.
  if (uid == -1 && gid == -1) return true;
  return _ensure_loaded(path, transaction) && _set_owner_to_disk(uid, gid);
}

// The new ids go into the record only: no system call is made, and the result is true in either
// case.
bool file_prop_access_c::_set_owner_to_disk(int32_t uid, int32_t gid) {
  if ((uid != -1 || gid != -1) && (uid != _props.uid || gid != _props.gid)) {
    _props.uid = uid;
    _props.gid = gid;
  }
  return true;
}

// Goes through the handle when a file is given, else by the recorded path. Directories and
// unchanged times count as done. _props.mtime changes only after success, so a repeated call after
// a failure is not skipped as unchanged.
bool file_prop_access_c::_set_mtime_to_disk(int64_t mtime, basic_file_c* file) {
  ZKTR_ENTRY("file_prop_access_c::_set_mtime_to_disk");
  if (_props.mode.is_dir() || mtime == _props.mtime) return true;
  // Noted now, because _add_write_attrib changes the record and the need to restore the bit could
  // not be read from it later.
  const bool was_readonly = _props.mode.is_readonly();
  if (was_readonly) _add_write_attrib();
  // Only the last-write time changes; the access time stays.
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(mtime);
  times[1].tv_nsec = 0;
  bool done = false;
  const zk_handle_t handle = file ? file->get_file_handle() : zk_invalid_handle;
  if (file) {
    if (handle != zk_invalid_handle) {
      // Buffered bytes written after the call would move the time forward again, so they go out
      // first.
      file->flush();
      done = ::futimens(handle, times) == 0;
    }
  } else {
    std::string host;
    if (!refuse_transaction(_props.transaction) && host_of(_props.name.c_str(), &host))
      done = ::utimensat(AT_FDCWD, host.c_str(), times, 0) == 0;
  }
  // errno is converted before the read-only bit is restored, since that step makes calls that may
  // change it.
  if (!done && errno) plat::set_last_error(plat::win_error_from_errno(errno));
  if (was_readonly) _remove_write_attrib();
  if (done) _props.mtime = mtime;
  return done;
}

// Works in two stages: compression and sparseness first, then the other bits in one plain write.
// It can re-enter itself through _add_write_attrib and _remove_write_attrib, but they pass the
// held mode with read-only flipped, so compression and sparse are both false in the inner call and
// it goes straight to the plain write.
bool file_prop_access_c::_set_mode_to_disk(const file_mode_c& mode, bool allow_compression, basic_file_c* file) {
  ZKTR_ENTRY("file_prop_access_c::_set_mode_to_disk");
  const char* path = _props.name.c_str();
  const uint32_t held = _props.mode.hostmode();
  uint32_t wanted = mode.hostmode();
  if ((held & zk_attr_sparse_file) && !(wanted & zk_attr_sparse_file)) {
    ZKTR_PRINT(TR_WARNING, "Sparse attribute can NOT be removed for %s\n", path);
    wanted |= zk_attr_sparse_file;
  }
  const bool compression = allow_compression && ((held ^ wanted) & zk_attr_compressed);
  const bool sparse = (wanted & zk_attr_sparse_file) && !(held & zk_attr_sparse_file);
  if (compression || sparse) {
    const bool was_readonly = _props.mode.is_readonly();
    if (was_readonly) _add_write_attrib();
    bool failed = false;
    const char* target = file ? file->name() : path;
    if (compression) {
      // The host's file systems compress nothing on request.
      ZKTR_PRINT(TR_DEBUG, "Unable to set compression for %s\n", path);
      // With the bit cleared in the record, the merge further down drops it from wanted too, so a
      // compression request ends without an error.
      _props.mode.set_hostmode(_props.mode.hostmode() & ~zk_attr_compressed);
    }
    if (sparse) {
      // Sparseness is the attribute itself here; holes are made by whoever writes.
      const uint32_t now = zk_get_file_attributes(target, nullptr);
      // The bit is added to the attributes just read, not to the recorded ones, so other bits
      // changed since the load are kept.
      if (now != zk_invalid_file_attributes && zk_set_file_attributes(target, now | zk_attr_sparse_file, nullptr)) {
        _props.mode.set_hostmode(_props.mode.hostmode() | zk_attr_sparse_file);
      } else {
        utl_stream_c text;
        ZKTR_PRINT(TR_ERROR, "Unable to set sparse for %s[%s]\n", path, text.add_system_error_text(false, -1));
        failed = true;
      }
    }
    // Restored ahead of the failure return, so a failed sparse change does not leave a read-only
    // file writable.
    if (was_readonly) _remove_write_attrib();
    if (failed) return false;
  }
  // A plain attribute write cannot change compression or sparseness.
  wanted = (wanted & ~controlled_bits) | (_props.mode.hostmode() & controlled_bits);
  // Example: the file holds only sparse, the request only compressed, and allow_compression is
  // false. Sparse was added to wanted above, the merge drops compressed, wanted equals the held
  // bits and nothing is written.
  if (wanted == _props.mode.hostmode()) return true;
  if (refuse_transaction(_props.transaction)) return false;
  if (!zk_set_file_attributes(path, wanted, nullptr)) return false;
  _props.mode.set_hostmode(wanted);
  return true;
}

// toggle_readonly flips the bit, so the check in front makes this a one-way change. False means
// that the file was already writable or that the write failed.
bool file_prop_access_c::_add_write_attrib() {
  if (!_props.mode.is_readonly()) return false;
  file_mode_c mode;
  mode.copy(_props.mode);
  mode.toggle_readonly();
  return _set_mode_to_disk(mode, true, nullptr);
}

bool file_prop_access_c::_remove_write_attrib() {
  if (_props.mode.is_readonly()) return false;
  file_mode_c mode;
  mode.copy(_props.mode);
  mode.toggle_readonly();
  return _set_mode_to_disk(mode, true, nullptr);
}

bool file_prop_access_c::add_write_attrib(const char* path, void* transaction) {
  ZKTR_ENTRY("file_prop_access_c::add_write_attrib");
  if (!path) return false;
  char file_path[path_n::max_path];
  // Attributes belong to the file and not to one of its streams, so a stream path is cut to its
  // file. path then points into file_path, which must outlive the calls below.
  if (path_n::stream_path_to_file(path, file_path)) path = file_path;
  if (!file_manipulation_n::if_exists(path, nullptr, transaction)) return false;
  return _ensure_loaded(path, transaction) && _add_write_attrib();
}

bool file_prop_access_c::remove_write_attrib(const char* path, void* transaction) {
  ZKTR_ENTRY("file_prop_access_c::remove_write_attrib");
  if (!path) return false;
  char file_path[path_n::max_path];
  if (path_n::stream_path_to_file(path, file_path)) path = file_path;
  return _ensure_loaded(path, transaction) && _remove_write_attrib();
}

// --- existence and links ---------------------------------------------------------

bool file_manipulation_n::volume_guid_path_exists(const char* path) {
  ZKTR_ENTRY("file_manipulation_n::volume_guid_path_exists");
  if (!path || !path_n::is_volume_guid_path(path, true)) return false;
  std::string host;
  struct stat st{};
  if (!plat::map_engine_path(path, &host, false)) return false;
  // stat follows links, unlike the lstat in if_exists, so a volume name that leads to a vanished
  // target counts as absent.
  if (::stat(host.c_str(), &st) != 0) {
    plat::set_last_error(plat::win_error_from_errno(errno));
    return false;
  }
  return true;
}

// Asking for the size costs a full property load; without it one lstat is enough. *size is already
// written when a short name makes the result false, so read it only after true.
bool file_manipulation_n::if_exists(const char* path, uint64_t* size, void* transaction) {
  ZKTR_ENTRY("file_manipulation_n::if_exists");
  if (!path || !*path) return false;
  if (size) {
    file_prop_access_c access;
    file_prop_data_s props;
    if (!access.load_file_properties_from_disk(path, &props, transaction)) return false;
    *size = props.size;
    // The properties are found through a short name too; its entry is another's.
    if (path_n::is_short_name(path)) {
      ZKTR_PRINT(TR_WARNING, "if_exists - another file/dir owned this short name %s\n", path);
      return false;
    }
    return true;
  }
  if (path_n::is_volume_guid_path(path, false)) return volume_guid_path_exists(path);
  if (refuse_transaction(transaction)) return false;
  std::string host;
  struct stat st{};
  if (!host_of(path, &host, false)) return false;
  // A link counts as existing even when its target is gone. Found under the
  // name as written, the entry is no short name's (an alias names no entry).
  if (::lstat(host.c_str(), &st) != 0) {
    plat::set_last_error(plat::win_error_from_errno(errno));
    return false;
  }
  return true;
}

bool path_n::is_link(const char* path) {
  ZKTR_ENTRY("path_n::is_link");
  file_prop_access_c access;
  file_prop_data_s props;
  return access.load_file_properties_from_disk(path, &props, nullptr) && props.mode.is_link();
}

// Tests the path itself, then parent after parent. A component that cannot be loaded counts as no
// link and the walk goes on above it.
bool path_n::has_link_in_path(const char* path) {
  ZKTR_ENTRY("path_n::has_link_in_path");
  if (!path || !*path) return false;
  char standard[max_path];
  standard_dir_path(path, standard, sizeof standard, true);
  std::string current = standard;
  for (;;) {
    if (is_link(current.c_str())) return true;
    std::string parent = parent_dir_path(current.c_str());
    // The second test ends the walk at a root that is returned as its own parent; without it the
    // loop would not stop there.
    if (parent.empty() || utl_n::utf8_stricmp(parent.c_str(), current.c_str()) == 0) return false;
    current = parent;
  }
}
