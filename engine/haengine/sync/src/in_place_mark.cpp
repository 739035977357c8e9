/*
 * Marks a file with an extended attribute while its blocks are being written in place, so that an
 * interrupted write can be recognised later. Callers set the mark before the first block and clear
 * it after the last; both sync the file at the point where the order on disk matters.
 */
#include "sync/in_place_mark.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/xattr_at.h"
#include "tlog/zktr.h"

namespace in_place_mark_n {

namespace {

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

bool set(int fd) {
  ZKTR_ENTRY("in_place_mark_n::set");
  if (is_marked(fd)) return true;
  const char value = 'w';
  if (plat::fs().fsetxattr(fd, attribute, &value, 1, 0) != 0) {
    if (!unsupported(errno)) return false;
    ZKTR_PRINT(TR_WARNING, "In-place writes are not marked: the file system keeps no extended attributes\n");
    return true;
  }
  // On disk before any block: a mark that a crash loses marks nothing.
  return plat::fs().sync(fd, false) == 0;
}

// A null buffer of size 0 only asks for the attribute's length. Every failure reads as "not
// marked".
bool is_marked(int fd) { return ::fgetxattr(fd, attribute, nullptr, 0) >= 0; }

bool is_marked(const char* host_path) { return ::lgetxattr(host_path, attribute, nullptr, 0) >= 0; }

bool is_marked(int dir_fd, const char* name, const std::string& host_path) {
  return plat::getxattr_at(dir_fd, name, host_path, attribute, nullptr, 0, false) >= 0;
}

bool clear(int fd) {
  ZKTR_ENTRY("in_place_mark_n::clear");
  if (!is_marked(fd)) return true;
  // The blocks are on disk before the mark goes.
  if (plat::fs().sync(fd, true) != 0) return false;
  // A mark that has already gone counts as cleared.
  return plat::fs().fremovexattr(fd, attribute) == 0 || errno == ENODATA;
}

}  // namespace in_place_mark_n
