#include "replication/rep_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/path_parts.h"
#include "platform/unique_fd.h"
#include "utl/file_handle.h"
#include "utl/file_mode.h"

namespace placement_n {

namespace {

// Opens (creating when missing) each directory of parts[0, count) below dir.
bool walk_dirs(plat::unique_fd& dir, const std::vector<std::string>& parts, size_t count, std::string* why) {
  for (size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    int fd = plat::fs().openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT) {
      if (plat::fs().mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST) {
        if (why) *why = std::string("cannot create directory ") + name + ": " + strerror(errno);
        return false;
      }
      fd = plat::fs().openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd < 0) {
      if (why) *why = std::string("component ") + name + " is not a plain directory: " + strerror(errno);
      return false;
    }
    dir.reset(fd);
  }
  return true;
}

// A file that was there and that its writer may simply write over: regular,
// neither read-only, hidden nor system (those the writer's own open handles:
// read-only cleared and put back, the attributes kept).
bool plain_to_write_over(int fd) {
  struct stat st {};
  if (plat::fs().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const uint32_t attributes = zk_get_file_attributes(self.c_str(), nullptr);
  return attributes != zk_invalid_file_attributes &&
         !(attributes & (zk_attr_readonly | zk_attr_hidden | zk_attr_system));
}

}  // namespace

bool is_safe_rel_path(const std::string& rel, bool stream_file) {
  if (rel.size() > max_rel_path) return false;
  if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return false;
  if (stream_file && !rel.empty() && rel[0] == ':') {
    // A stream of the root: one name, no path, at most its type (":s:$DATA").
    std::string name = rel.substr(1);
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ":$DATA") == 0) name.resize(name.size() - 6);
    return !name.empty() && name.find('/') == std::string::npos && name.find(':') == std::string::npos;
  }
  if (rel.empty() || rel[0] == '/') return false;
  if (rel.size() >= 2 && rel[1] == ':') return false;  // a drive
  for (const std::string& part : plat::path_parts(rel)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  // A colon ("name:stream") is allowed only in the last component of a
  // stream file, after a name.
  const size_t last = rel.rfind('/');
  const size_t colon = rel.find(':');
  if (colon != std::string::npos) {
    if (!stream_file) return false;
    if (last != std::string::npos && colon < last) return false;
    if (colon == (last == std::string::npos ? 0 : last + 1)) return false;
  }
  return true;
}

bool free_bytes(const std::string& dir, uint64_t* bytes) {
  struct statvfs st {};
  if (plat::fs().statvfs(dir.c_str(), &st) != 0) return false;
  if (bytes) *bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return true;
}

bool make_dirs_beneath(const std::string& root, const std::string& rel, std::string* why) {
  plat::unique_fd dir(plat::fs().open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.get() < 0) {
    if (why) *why = "root " + root + " cannot be opened: " + strerror(errno);
    return false;
  }
  if (rel.empty()) return true;
  const std::vector<std::string> parts = plat::path_parts(rel);
  return walk_dirs(dir, parts, parts.size(), why);
}

bool prepare_beneath(const std::string& root, const std::string& rel, bool remove_first, bool create_file,
                     std::string* why, int* created, bool* existing) {
  if (created) *created = -1;
  if (existing) *existing = false;
  plat::unique_fd dir(plat::fs().open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.get() < 0) {
    if (why) *why = "root " + root + " cannot be opened: " + strerror(errno);
    return false;
  }
  const std::vector<std::string> parts = plat::path_parts(rel);
  if (created && create_file && parts.size() > 1) {
    // Most names are new and their directories there: made at once beneath
    // the root through no link, also where an old file would go first. A
    // directory still to make or a name already taken goes the walk below.
    // rel is the parts joined: its parts are checked before it gets here.
    const int fd =
        plat::fs().open_beneath(dir.get(), rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      *created = fd;
      return true;
    }
  }
  if (!walk_dirs(dir, parts, parts.size() - 1, why)) return false;
  const std::string& name = parts.back();
  if (created && create_file) {
    // Most names are new: made at once (O_EXCL follows no link), also where
    // an old file would go first; only a name already taken is looked at
    // (and removed) below.
    const int fd =
        plat::fs().openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      *created = fd;
      return true;
    }
    if (errno != EEXIST) {
      if (why) *why = name + " cannot be created: " + strerror(errno);
      return false;
    }
  }
  struct stat st {};
  bool absent = true;
  if (plat::fs().fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
      if (why) *why = name + " is a symbolic link or a directory";
      return false;
    }
    // A FIFO or a device kept at the name would hold the writer's open (or
    // take what is written) instead of a file.
    if (!S_ISREG(st.st_mode) && !remove_first) {
      if (why) *why = name + " is not a regular file";
      return false;
    }
    if (remove_first && plat::fs().unlinkat(dir.get(), name.c_str(), 0) != 0) {
      if (why) *why = name + " cannot be removed: " + strerror(errno);
      return false;
    }
    absent = remove_first;
  }
  if (create_file) {
    // A new file is made here and nowhere else (O_EXCL): only that one is
    // handed on open.
    const int excl = created && absent ? O_EXCL : 0;
    // O_NONBLOCK: a FIFO put at the name since it was looked at fails at once
    // instead of holding the receiving thread until a reader comes.
    int fd = plat::fs().openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | excl,
                               0644);
    if (fd < 0 && excl && errno == EEXIST) {
      fd = plat::fs().openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
      absent = false;
    }
    if (fd < 0) {
      if (why) *why = name + " cannot be created: " + strerror(errno);
      return false;
    }
    if (excl && absent) {
      *created = fd;
    } else if (created && existing && !absent && plain_to_write_over(fd)) {
      *created = fd;
      *existing = true;
    } else {
      ::close(fd);
    }
  }
  return true;
}

}  // namespace placement_n
