/*
 * Brings a directory tree back to the state of its copy, copying back only the files that may have
 * changed since a given time. restore_tree checks the copy and hands over to a restorer_c, whose
 * dir and entry call each other down the tree: dir removes the names the copy lacks, then entry
 * restores each name the copy has. One restorer_c serves one run, because it remembers the
 * hard-link groups it has met. The first failure it reports ends the run and leaves the tree
 * partly restored.
 */
#include "zkrwd/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>


namespace zkrwd {

namespace {

// False when the directory cannot be read through: an empty list taken for
// the copy's would remove everything, taken for the root's would restore nothing.
bool names_of(const std::string& dir, std::set<std::string>* out) {
  out->clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out->insert(e->d_name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  // closedir may overwrite errno, and the caller's message is made from it.
  errno = err;
  return err == 0;
}

// Removes an entry with whatever lies below it, never following a link.
bool remove_entry(const std::string& path) {
  struct stat st {};
  // An entry that is already gone counts as removed, here and in the calls below.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  std::set<std::string> names;
  if (!names_of(path, &names)) return false;
  for (const std::string& n : names)
    if (!remove_entry(path + "/" + n)) return false;
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

int64_t ns(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The owner is set before the mode because a chown can clear the set-user-ID and set-group-ID
// bits. A link gets no chmod, which would follow it and change its target.
void set_meta(const std::string& path, const struct stat& st, bool link) {
  if (::geteuid() == 0) ::lchown(path.c_str(), st.st_uid, st.st_gid);
  if (!link) ::chmod(path.c_str(), st.st_mode & 07777);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class restorer_c {
 public:
  restorer_c(int64_t since_ns, std::string* why) : _since(since_ns), _why(why) {}

  bool dir(const std::string& dir, const std::string& copy) {
    std::set<std::string> here, wanted;
    if (!names_of(copy, &wanted)) return fail("cannot read", copy);
    if (!names_of(dir, &here)) return fail("cannot read", dir);
    for (const std::string& n : here)
      if (!wanted.count(n) && !remove_entry(dir + "/" + n)) return fail("cannot remove", dir + "/" + n);
    for (const std::string& n : wanted)
      if (!entry(dir + "/" + n, copy + "/" + n)) return false;
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) return fail("cannot read", copy);
    // Comes after the entries, since adding and removing names changes the directory's
    // modification time.
    set_meta(dir, st, false);
    return true;
  }

 private:
  bool entry(const std::string& path, const std::string& copy) {
    struct stat want {}, have {};
    if (::lstat(copy.c_str(), &want) != 0) return fail("cannot read", copy);
    const bool exists = ::lstat(path.c_str(), &have) == 0;
    if (S_ISDIR(want.st_mode)) {
      if (exists && !S_ISDIR(have.st_mode) && !remove_entry(path)) return fail("cannot remove", path);
      // The directory stays private to its owner until dir sets the copied mode at its end.
      if ((!exists || !S_ISDIR(have.st_mode)) && ::mkdir(path.c_str(), 0700) != 0) return fail("cannot make", path);
      return dir(path, copy);
    }
    // The other names of a hard-link group link to its first, restored.
    if (want.st_nlink > 1) {
      const auto key = std::make_pair(want.st_dev, want.st_ino);
      const auto it = _groups.find(key);
      if (it != _groups.end()) {
        // The name already shares the restored inode, so there is nothing to link.
        if (exists && have.st_dev == it->second.second.first && have.st_ino == it->second.second.second) return true;
        if (!remove_entry(path) || ::link(it->second.first.c_str(), path.c_str()) != 0) return fail("cannot link", path);
        return true;
      }
    }
    // The change time cannot be set back by utimensat, so a write that restores size and
    // modification time still shows: with _since 1000, a file changed at 1001 is copied again.
    // set_meta moves the change time as well, so a second run with the same _since copies again
    // what the first one touched.
    const bool same = exists && (have.st_mode & S_IFMT) == (want.st_mode & S_IFMT) && ns(have.st_ctim) <= _since &&
                      have.st_size == want.st_size && ns(have.st_mtim) == ns(want.st_mtim);
    if (!same) {
      // Put in place by a rename, so that a crash leaves the old or the new.
      const std::string temp = path + ".zkrw-restore";
      // A leftover under this name would make the exclusive open, symlink or mknod below fail.
      remove_entry(temp);
      if (S_ISREG(want.st_mode) || S_ISLNK(want.st_mode)) {
        if (!copy_entry(copy, temp, want)) return fail("cannot copy back", path);
      } else if (::mknod(temp.c_str(), want.st_mode, want.st_rdev) != 0) {
        return fail("cannot make", path);
      }
      // Done before the rename, so the entry appears under its real name with owner, mode and
      // times already set.
      set_meta(temp, want, S_ISLNK(want.st_mode));
      // rename cannot replace a directory with something else.
      if (exists && S_ISDIR(have.st_mode) && !remove_entry(path)) return fail("cannot remove", path);
      if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot put back", path);
    } else {
      set_meta(path, want, S_ISLNK(want.st_mode));
    }
    if (want.st_nlink > 1) {
      struct stat now {};
      ::lstat(path.c_str(), &now);
      // The inode is read after the rename, as a replaced file has a new one; later names of the
      // group are compared with it.
      _groups[{want.st_dev, want.st_ino}] = {path, {now.st_dev, now.st_ino}};
    }
    return true;
  }

  static bool copy_entry(const std::string& from, const std::string& to, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
      std::string target(size_t(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0) return false;
      // readlink adds no terminator, so its count gives the length of the target.
      target.resize(size_t(n));
      return ::symlink(target.c_str(), to.c_str()) == 0;
    }
    return clone_file(from, to);
  }

  static bool clone_file(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    // FICLONE shares the blocks where the filesystem can do so; otherwise the bytes are copied in
    // a loop.
    if (ok && ::ioctl(out, FICLONE, in) != 0) {
      off_t in_off = 0, out_off = 0;
      struct stat st {};
      ok = ::fstat(in, &st) == 0;
      while (ok && in_off < st.st_size) {
        const ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, size_t(st.st_size - in_off), 0);
        // A return of 0 before the size seen by fstat means the source got shorter. It counts as a
        // failure, which also keeps the loop from spinning.
        if (n <= 0) ok = n == 0 && in_off >= st.st_size;
      }
    }
    // The data reaches the disk before the rename gives it the real name.
    if (ok) ok = ::fsync(out) == 0;
    ::close(in);
    if (out >= 0) ::close(out);
    return ok;
  }

  // Reads errno, so it has to be called before anything else overwrites the failed call's error.
  bool fail(const char* what, const std::string& path) {
    *_why = std::string(what) + " " + path + ": " + std::strerror(errno);
    return false;
  }

  int64_t _since;
  std::string* _why;
  // The copy's inode -> the first restored name and its inode.
  std::map<std::pair<dev_t, ino_t>, std::pair<std::string, std::pair<dev_t, ino_t>>> _groups;
};

}  // namespace

bool restore_tree(const std::string& dir, const std::string& copy, int64_t since_ns, std::string* why) {
  struct stat st {};
  // Checked before anything in the root is touched. lstat also refuses a link that leads to a
  // directory.
  if (::lstat(copy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "the copy " + copy + " is gone";
    return false;
  }
  return restorer_c(since_ns, why).dir(dir, copy);
}

}  // namespace zkrwd
