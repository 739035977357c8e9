/*
 * Gives Windows reparse points, that is symbolic links, junctions and volume mount points, a form
 * on the host's file system. A link or junction becomes a host symlink plus a recorded set of
 * facts (kind, tag, data); a mount point stays a real directory with facts only. The creating
 * functions clear the path, make an empty file or directory and pass it to set_reparse_point,
 * which swaps it for the link and records the facts. Reading starts from the recorded facts and
 * derives them from the symlink itself if there are none. Functions report failure by returning
 * false, with the reason in the platform's last error.
 */
#include "sync/reparse_points.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/fs.h"
#include "platform/last_error.h"
#include "platform/reparse.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"
#include "utl/path.h"
#include "utl/volume_query.h"

namespace file_manipulation_n {
namespace {

// Four characters, backslash, two question marks, backslash. The erase(0, 4) and substr(4) calls
// in this code rely on that length.
constexpr const char* nt_prefix = "\\?" "?\\";

// Returns false so that a caller can set the error and leave in one statement, or use it as the
// right side of a condition.
bool fail(uint32_t code) {
  plat::set_last_error(code);
  return false;
}

// The top bit of a tag marks Microsoft's own tags; tags without it belong to other vendors and
// come with a GUID.
bool microsoft_tag(uint32_t tag) { return tag & 0x80000000u; }

// Reads the last error at the moment of the call, so it must come before anything that could
// overwrite it.
std::string error_text() { return plat::win_error_text(plat::last_error()); }

std::string backslashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool host_of(const char* path, std::string* host) {
  // Trailing slashes are cut from the mapped path because a link name ending in a slash is
  // resolved to its target, and the calls here must act on the link itself. The root keeps its
  // single slash.
  if (!path || !*path) return fail(plat::ERROR_INVALID_PARAMETER);
  if (!plat::map_engine_path(path, host)) return false;
  while (host->size() > 1 && host->back() == '/') host->pop_back();
  return true;
}

bool lstat_of(const std::string& host, struct stat* st) {
  if (plat::fs().fstatat(AT_FDCWD, host.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  plat::set_last_error_from_errno();
  return false;
}

// Host paths have no drive facts: their file systems take reparse points.
bool reparse_supported(const char* path) {
  return path[0] == '/' || volume_has_fs_flags(path, plat::FILE_SUPPORTS_REPARSE_POINTS);
}

void put_utf16(std::vector<uint8_t>& out, const std::u16string& s) {
  // Writes each unit low byte first, as reparse data demands, whatever the byte order of the host.
  for (const char16_t c : s) le_n::append16(out, c);
}

}  // namespace

std::string link_host_target(std::string text) {
  // Turns a Windows target into what the host symlink holds. With the prefix removed, a full path
  // such as C:\data is mapped to its host path; a relative one such as ..\a\b, or a path that
  // cannot be mapped, just gets forward slashes: ../a/b.
  if (starts_with(text, nt_prefix)) text.erase(0, 4);
  std::string host;
  if (path_n::is_full_path_name(text.c_str()) && plat::map_engine_path(text, &host, false)) return host;
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

namespace {

// The facts kept for a link made from the target text.
plat::reparse_info_s link_info(const std::string& text, bool junction) {
  plat::reparse_info_s info;
  if (junction) {
    info.kind = plat::reparse_kind_junction;
    info.tag = plat::IO_REPARSE_TAG_MOUNT_POINT;
    info.data = mount_point_reparse_data(text);
  } else {
    const bool full = starts_with(text, nt_prefix);
    info.kind = plat::reparse_kind_symlink;
    info.tag = plat::IO_REPARSE_TAG_SYMLINK;
    info.data = symlink_reparse_data(text, full ? text.substr(4) : text, !full);
  }
  return info;
}

// The facts of what stands at host: recorded, or those of a bare link.
bool facts_of(const std::string& host, const struct stat& st, plat::reparse_info_s* info) {
  // Recorded facts come first, because a symlink alone cannot tell a junction from a symbolic
  // link. An object with neither facts nor a link is reported as not being a reparse point.
  if (plat::get_reparse_info(host, info)) return true;
  if (!S_ISLNK(st.st_mode)) return fail(plat::ERROR_NOT_A_REPARSE_POINT);
  char target[4097];
  // readlinkat writes no terminator, so one byte of the buffer is held back for the zero set
  // below: n is at most 4096, the last index.
  const ssize_t n = plat::fs().readlinkat(AT_FDCWD, host.c_str(), target, sizeof target - 1);
  if (n < 0) {
    plat::set_last_error_from_errno();
    return false;
  }
  target[n] = 0;
  std::string engine;
  // An absolute host target known to the engine is turned back into a prefixed Windows path. A
  // relative one such as ../x/y becomes ..\x\y and is thereby described as relative.
  const std::string text = target[0] == '/' && plat::host_to_engine_path(target, &engine)
                               ? nt_prefix + backslashes(engine)
                               : backslashes(target);
  *info = link_info(text, false);
  return true;
}

// Replaces the link at host by an empty directory or file: what a Windows
// object keeps once its reparse point is gone.
bool placeholder_for(const std::string& host, bool directory) {
  // The link has to go first, as the new object takes the same name. unlinkat removes the link and
  // leaves its target alone.
  if (plat::fs().unlinkat(AT_FDCWD, host.c_str(), 0) != 0) {
    plat::set_last_error_from_errno();
    return false;
  }
  if (directory) {
    if (plat::fs().mkdirat(AT_FDCWD, host.c_str(), 0777) == 0) return true;
  } else {
    // O_EXCL makes the creation fail if something else has taken the name since the unlink,
    // instead of opening that object.
    const int fd = plat::fs().open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  plat::set_last_error_from_errno();
  return false;
}

// Only an empty file or directory gives way to a link, as a Windows volume
// takes a reparse point only on those.
bool make_link(const std::string& host, const struct stat& st, const std::string& target) {
  if (S_ISDIR(st.st_mode)) {
    // AT_REMOVEDIR refuses a directory with entries, so the file system itself enforces the rule
    // of emptiness for directories.
    if (plat::fs().unlinkat(AT_FDCWD, host.c_str(), AT_REMOVEDIR) != 0) {
      plat::set_last_error_from_errno();
      return false;
    }
  } else if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size == 0)) {
    if (plat::fs().unlinkat(AT_FDCWD, host.c_str(), 0) != 0) {
      plat::set_last_error_from_errno();
      return false;
    }
  } else {
    return fail(plat::ERROR_DIR_NOT_EMPTY);
  }
  if (plat::fs().symlinkat(target.c_str(), AT_FDCWD, host.c_str()) == 0) return true;
  plat::set_last_error_from_errno();
  return false;
}

}  // namespace

std::vector<uint8_t> mount_point_reparse_data(const std::string& substitute) {
  const std::u16string s = plat::utf8_to_utf16(substitute);
  // Lengths and offsets count bytes, two per UTF-16 unit. For a name of 10 units: offset 0, length
  // 20, print name at 22 with length 0. With the 8-byte header and two terminators that makes 32
  // bytes.
  const auto bytes = static_cast<uint16_t>(s.size() * 2);
  std::vector<uint8_t> out;
  le_n::append16(out, 0);
  le_n::append16(out, bytes);
  le_n::append16(out, static_cast<uint16_t>(bytes + 2));
  le_n::append16(out, 0);
  put_utf16(out, s);
  le_n::append16(out, 0);  // terminator
  le_n::append16(out, 0);  // the empty print name
  return out;
}

std::vector<uint8_t> symlink_reparse_data(const std::string& substitute, const std::string& print, bool relative) {
  const std::u16string s = plat::utf8_to_utf16(substitute);
  const std::u16string p = plat::utf8_to_utf16(print);
  const auto print_bytes = static_cast<uint16_t>(p.size() * 2);
  std::vector<uint8_t> out;
  le_n::append16(out, print_bytes);
  le_n::append16(out, static_cast<uint16_t>(s.size() * 2));
  le_n::append16(out, 0);
  le_n::append16(out, print_bytes);
  le_n::append32(out, relative ? 1 : 0);  // flags
  put_utf16(out, p);
  put_utf16(out, s);
  return out;
}

bool reparse_substitute_name(uint32_t tag, const std::vector<uint8_t>& data, std::string* name) {
  // The symlink layout has four more header bytes, the flags, before its names.
  const size_t names_at = tag == plat::IO_REPARSE_TAG_SYMLINK ? 12 : 8;
  if (data.size() < names_at) return fail(plat::ERROR_INVALID_DATA);
  const size_t offset = le_n::get16(data.data()), length = le_n::get16(data.data() + 2);
  // An odd length cannot be UTF-16, and the name must end within the data. In a 32-byte mount
  // point block, offset 0 with length 20 ends at 28 and passes; length 26 would end at 34 and is
  // refused. The sums are made in size_t, so 16-bit values cannot wrap.
  if (length % 2 || names_at + offset + length > data.size()) return fail(plat::ERROR_INVALID_DATA);
  *name = plat::utf16_to_utf8(plat::utf16le_units(data.data() + names_at + offset, length));
  return true;
}

bool record_link(const std::string& host_path, const std::string& target_text, bool junction) {
  // Records facts for a link and does not touch the file system object. A junction gets the prefix
  // in every case, a symlink only if its target is a full path, since the missing prefix is what
  // marks it as relative.
  std::string text = backslashes(target_text);
  if (junction && !starts_with(text, nt_prefix)) text = nt_prefix + text;
  if (!junction && path_n::is_full_path_name(text.c_str()) && !starts_with(text, nt_prefix)) text = nt_prefix + text;
  return plat::set_reparse_info(host_path, link_info(text, junction));
}

bool create_symbolic_link(const char* target, const char* link_path, bool file_link) {
  ZKTR_ENTRY("file_manipulation_n::create_symbolic_link");
  if (!target || !*target || !link_path || !*link_path) return fail(plat::ERROR_INVALID_PARAMETER);
  ZKTR_PRINT(TR_VAR, "Create Symbolic link %s -> %s\n", link_path, target);
  std::string host;
  // Whatever stood at the path is removed first, as make_link gives way only for something empty.
  // The recorded facts go too, so the new object does not start with those of the old one; the
  // result is not checked.
  if (!host_of(link_path, &host) || !remove_path(link_path)) return false;
  plat::remove_reparse_info(host);
  if (file_link) {
    // This call must leave the last name of the path free: the open below uses O_EXCL and fails if
    // it exists.
    if (!create_directory(link_path, true, false)) return false;
    const int fd = plat::fs().open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      plat::set_last_error_from_errno();
      return false;
    }
    ::close(fd);
  } else if (!create_directory(link_path, false, false)) {
    return false;
  }
  // The empty object now stands and is exchanged for the link. A full target gets the prefix and
  // is stored as absolute; a relative one stays without it.
  std::string text = backslashes(target);
  if (path_n::is_full_path_name(text.c_str())) text = nt_prefix + text;
  return set_reparse_point(text.c_str(), link_path, plat::IO_REPARSE_TAG_SYMLINK, nullptr);
}

bool create_junction_point(const char* target, const char* dir_path) {
  ZKTR_ENTRY("file_manipulation_n::create_junction_point");
  if (!target || !*target || !dir_path || !*dir_path) return fail(plat::ERROR_INVALID_PARAMETER);
  ZKTR_PRINT(TR_VAR, "Create junction point %s -> %s\n", dir_path, target);
  std::string host;
  if (!host_of(dir_path, &host) || !remove_path(dir_path)) return false;
  plat::remove_reparse_info(host);
  // Where the volume takes no reparse points, the function falls back to a plain directory and
  // still reports success, so true does not prove that a junction exists.
  if (reparse_supported(dir_path)) {
    if (!create_directory(dir_path, false, true)) {
      ZKTR_PRINT(TR_ERROR, "Unable to create directory %s, for junction point...\n", dir_path);
      return false;
    }
    const std::string text = nt_prefix + backslashes(target);
    return set_reparse_point(text.c_str(), dir_path, plat::IO_REPARSE_TAG_MOUNT_POINT, nullptr);
  }
  struct stat st{};
  if ((lstat_of(host, &st) && S_ISDIR(st.st_mode)) || create_directory(dir_path, false, false)) return true;
  ZKTR_PRINT(TR_ERROR, "Unable to create directory (junction point not supported) dir: %s. error: %s\n", dir_path,
             error_text().c_str());
  return false;
}

bool set_reparse_point(const char* target_text, const char* path, uint32_t tag, void* /*transaction*/) {
  // Sets a link from its target text. The object at the path must exist already and, for the two
  // link tags, be empty or a link.
  ZKTR_ENTRY("file_manipulation_n::set_reparse_point");
  // A volume mount point is made by set_mount_point.
  if (target_text && std::strstr(target_text, "\\?" "?\\Volume") && tag == plat::IO_REPARSE_TAG_MOUNT_POINT) return true;
  if (!target_text || !*target_text || !path || !*path) return fail(plat::ERROR_INVALID_PARAMETER);
  std::string host;
  struct stat st{};
  if (!host_of(path, &host) || !lstat_of(host, &st)) return false;
  if (!reparse_supported(path)) {
    ZKTR_PRINT(TR_DEBUG, "can't support reparse point\n");
    return fail(plat::ERROR_NOT_SUPPORTED);
  }
  const std::string text = target_text;
  bool ok;
  if (tag == plat::IO_REPARSE_TAG_MOUNT_POINT || tag == plat::IO_REPARSE_TAG_SYMLINK) {
    const bool junction = tag == plat::IO_REPARSE_TAG_MOUNT_POINT;
    // The link is made before its facts are recorded, and a failure to make it skips the
    // recording, so facts never describe a link that was refused.
    ok = make_link(host, st, link_host_target(text)) && plat::set_reparse_info(host, link_info(text, junction));
  } else {
    // Any other tag has no host counterpart: the tag alone is recorded, the object stays as it is
    // and the target text is not kept.
    plat::reparse_info_s info;
    info.tag = tag;
    ok = plat::set_reparse_info(host, info);
  }
  if (!ok)
    ZKTR_PRINT(TR_ERROR, "Unable to set junction point for file: %s link: %s. error: %s\n", path, target_text,
               error_text().c_str());
  return ok;
}

bool set_reparse_point(const char* path, uint32_t tag, const void* data, uint32_t length, const uint8_t* guid) {
  // Sets raw reparse data as a Windows volume would take it. Only the recorded facts change; a
  // symlink already at the path keeps its host target.
  ZKTR_ENTRY("file_manipulation_n::set_reparse_point");
  std::string host;
  struct stat st{};
  if (!host_of(path, &host) || !lstat_of(host, &st)) return false;
  plat::reparse_info_s info;
  plat::reparse_info_s old;
  // The kind is carried over because the tag cannot replace it: junctions and volume mount points
  // share one tag.
  if (plat::get_reparse_info(host, &old)) info.kind = old.kind;
  info.tag = tag;
  if (!microsoft_tag(tag) && guid) std::memcpy(info.guid, guid, sizeof info.guid);
  // Too long a block is refused before it is copied. Length 0 is valid and records empty data,
  // with no look at the data pointer.
  bool ok = length <= plat::max_reparse_data || fail(plat::ERROR_INVALID_PARAMETER);
  if (ok && length) {
    if (!data) return fail(plat::ERROR_INVALID_PARAMETER);
    info.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  }
  ok = ok && plat::set_reparse_info(host, info);
  if (!ok)
    ZKTR_PRINT(TR_ERROR, "Unable to set junction point for file: %s tag: %d. error: %s", path, int(tag),
               error_text().c_str());
  return ok;
}

bool set_reparse_point(const char* path, uint32_t tag, const uint8_t* guid, void* /*transaction*/) {
  // This overload removes a reparse point. The caller must name the tag that is there, so that one
  // of another sort is not removed by mistake.
  ZKTR_ENTRY("file_manipulation_n::set_reparse_point");
  if (!path || !*path) return fail(plat::ERROR_INVALID_PARAMETER);
  std::string host;
  struct stat st{};
  // A path that cannot be resolved, does not exist or lies on a volume without reparse points has
  // nothing to remove, and that counts as success.
  if (!host_of(path, &host) || !lstat_of(host, &st) || !reparse_supported(path)) return true;
  plat::reparse_info_s info;
  bool ok = facts_of(host, st, &info);
  if (ok && info.tag != tag) ok = fail(plat::ERROR_REPARSE_TAG_MISMATCH);
  // For a tag that is not Microsoft's the tag alone does not settle the owner, so the GUID must
  // match too, if the caller gives one.
  if (ok && !microsoft_tag(tag) && guid && std::memcmp(info.guid, guid, sizeof info.guid) != 0)
    ok = fail(plat::ERROR_REPARSE_TAG_MISMATCH);
  // A host symlink is replaced by what remains under Windows: an empty directory for a junction,
  // an empty file for other kinds. An object that is no symlink stays and loses only its facts,
  // which are dropped last.
  if (ok && S_ISLNK(st.st_mode)) ok = placeholder_for(host, info.kind == plat::reparse_kind_junction);
  ok = ok && plat::remove_reparse_info(host);
  if (!ok) ZKTR_PRINT(TR_ERROR, "Unable to del reparse point for file: %s. error: %s\n", path, error_text().c_str());
  return ok;
}

bool get_reparse_point(const char* path, uint32_t* tag, uint8_t* guid, std::vector<uint8_t>* data,
                       uint32_t* length) {
  ZKTR_ENTRY("file_manipulation_n::get_reparse_point");
  std::string host;
  struct stat st{};
  // The tag is read as well as written: on entry it says which layout the caller expects, on
  // success it holds the tag found. It must therefore be set before the call.
  if (!tag || !host_of(path, &host) || !lstat_of(host, &st)) return false;
  plat::reparse_info_s info;
  if (!facts_of(host, st, &info)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get junction point for file: %s tag: %d. error: %s", path, int(*tag),
               error_text().c_str());
    return false;
  }
  // The buffer a Windows volume hands out; the caller's tag says where its
  // data begins.
  std::vector<uint8_t> buffer(8, 0);
  if (!microsoft_tag(info.tag)) buffer.insert(buffer.end(), info.guid, info.guid + sizeof info.guid);
  buffer.insert(buffer.end(), info.data.begin(), info.data.end());
  // Data begins after 8 header bytes, or after 24 if the caller expects a GUID. For a Microsoft
  // tag with 32 data bytes the buffer has 40: a caller with a Microsoft tag gets all 32, one that
  // expects a GUID gets the last 16.
  const size_t at = microsoft_tag(*tag) ? 8 : 24;
  if (!microsoft_tag(*tag) && guid) std::memcpy(guid, buffer.data() + 8, std::min<size_t>(16, buffer.size() - 8));
  const size_t n = buffer.size() > at ? std::min(buffer.size() - at, info.data.size()) : 0;
  if (data) data->assign(buffer.begin() + ptrdiff_t(at), buffer.begin() + ptrdiff_t(at + n));
  // Reports the full size of the recorded data, which can be more than the number of bytes handed
  // out above.
  if (length) *length = uint32_t(info.data.size());
  *tag = info.tag;
  return true;
}

bool get_volume_name_from_mount_point(const char* dir, std::string* volume_name) {
  ZKTR_ENTRY("file_manipulation_n::get_volume_name_from_mount_point");
  std::string host;
  struct stat st{};
  if (!volume_name || !host_of(dir, &host) || !lstat_of(host, &st)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get mount point volume path for file. %s does not exist.\n", dir ? dir : "");
    return false;
  }
  plat::reparse_info_s info;
  // With no facts and no symlink, a directory can still be a mount point through the host's own
  // mounts, and then that volume is the answer.
  if (!plat::get_reparse_info(host, &info) && !S_ISLNK(st.st_mode)) {
    // A volume of the host's table mounted at this directory.
    const std::string mounted = S_ISDIR(st.st_mode) ? plat::volume_mounted_at(host) : std::string();
    if (!mounted.empty()) {
      ZKTR_PRINT(TR_NOTE, "the directory at %s is mount point to %s\n", dir, mounted.c_str());
      *volume_name = mounted;
      return true;
    }
    ZKTR_PRINT(TR_ERROR, "Unable to get mount point volume path for file. %s is not a reparse point.\n", dir);
    return fail(plat::ERROR_NOT_A_REPARSE_POINT);
  }
  // Must be a Microsoft tag on entry, so that get_reparse_point hands out the data from its first
  // byte, where reparse_substitute_name expects the header.
  uint32_t tag = plat::IO_REPARSE_TAG_MOUNT_POINT;
  std::vector<uint8_t> data;
  if (!get_reparse_point(dir, &tag, nullptr, &data, nullptr)) {
    ZKTR_PRINT(TR_ERROR, "Unable to read reparse point data for %s, err=%s\n", dir, error_text().c_str());
    return false;
  }
  if (tag != plat::IO_REPARSE_TAG_MOUNT_POINT) {
    if (microsoft_tag(tag)) {
      ZKTR_PRINT(TR_DEBUG, "not IO_REPARSE_TAG_MOUNT_POINT reparse point data for %s, Tag: %d.\n", dir, int(tag));
    } else {
      ZKTR_PRINT(TR_DEBUG, "non micrsoft tag (3rd party) reparse point data for %s\n", dir);
    }
    return fail(plat::ERROR_NOT_A_REPARSE_POINT);
  }
  std::string name;
  if (!reparse_substitute_name(tag, data, &name)) return false;
  if (name.find(':') == std::string::npos || name.find("\\?" "?\\Volume") != std::string::npos) {
    ZKTR_PRINT(TR_NOTE, "the directory at %s is mount point to %s\n", dir, name.c_str());
    *volume_name = "\\\\?\\" + (name.size() > 4 ? name.substr(4) : std::string());
    return true;
  }
  ZKTR_PRINT(TR_NOTE, "the directory at %s is junction point to %s\n", dir, name.c_str());
  return fail(plat::ERROR_NOT_A_REPARSE_POINT);
}

bool set_mount_point(const char* volume_name, const char* dir, bool skip_volume_check) {
  ZKTR_ENTRY("file_manipulation_n::set_mount_point");
  if (!volume_name || !*volume_name || !dir || !*dir) return fail(plat::ERROR_INVALID_PARAMETER);
  // The volume must have a directory on this host, unless the caller waives the check.
  if (!skip_volume_check && plat::volume_dir(volume_name).empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to set mount point for volume: %s is not valid.\n", volume_name);
    return fail(plat::ERROR_INVALID_PARAMETER);
  }
  std::string host;
  struct stat st{};
  if (!host_of(dir, &host) || !lstat_of(host, &st)) {
    ZKTR_PRINT(TR_ERROR, "Unable to set mount point for volume: %s file: %s does not exist.\n", volume_name, dir);
    return false;
  }
  plat::reparse_info_s old;
  // A link or an object with recorded facts may be turned into a mount point even if it is not a
  // directory itself.
  const bool reparse = S_ISLNK(st.st_mode) || plat::get_reparse_info(host, &old);
  if (!S_ISDIR(st.st_mode) && !reparse) {
    ZKTR_PRINT(TR_ERROR, "Unable to set mount point for volume: %s file: %s is not a directory or reparse point.\n",
               volume_name, dir);
    return fail(plat::ERROR_DIRECTORY);
  }
  // The drive type is asked for the first two characters, such as C:, and the length is limited so
  // that a shorter path is not read past its end.
  if (path_n::is_unc_path(dir) || plat::get_drive_type(std::string(dir, std::min<size_t>(2, std::strlen(dir)))) ==
                                      plat::DRIVE_REMOTE) {
    ZKTR_PRINT(TR_ERROR, "Unable to set mount point for volume: %s file: %s is a network path.\n", volume_name, dir);
    return fail(plat::ERROR_NOT_SUPPORTED);
  }
  std::string v = backslashes(volume_name);
  if (starts_with(v, "\\\\?\\") || starts_with(v, nt_prefix)) v.erase(0, 4);
  while (!v.empty() && v.back() == '\\') v.pop_back();
  plat::reparse_info_s info;
  // The kind tells this apart from a junction, which has the same tag.
  info.kind = plat::reparse_kind_mount_point;
  info.tag = plat::IO_REPARSE_TAG_MOUNT_POINT;
  info.data = mount_point_reparse_data(nt_prefix + v + "\\");
  // The volume is reached through the directory itself, never a link.
  bool ok = !S_ISLNK(st.st_mode) || placeholder_for(host, true);
  ok = ok && plat::set_reparse_info(host, info);
  if (!ok)
    ZKTR_PRINT(TR_ERROR, "Unable to set mount point for volume: %s file: %s. error: %s\n", volume_name, dir,
               error_text().c_str());
  return ok;
}

bool del_mount_point(const char* dir) {
  ZKTR_ENTRY("file_manipulation_n::del_mount_point");
  if (!dir || !*dir) return fail(plat::ERROR_INVALID_PARAMETER);
  // Picks the removing overload. A directory that does not exist therefore counts as done, while
  // one with another tag fails with a mismatch.
  return set_reparse_point(dir, plat::IO_REPARSE_TAG_MOUNT_POINT, nullptr, nullptr);
}

}  // namespace file_manipulation_n
