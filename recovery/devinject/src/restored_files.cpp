// Writes into the restored volume through descriptors of folders opened
// beneath the drive root, no link followed (platform/fs.h's open_beneath).
#include "devinject/restored_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "devinject/sys_utils.h"
#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/last_error.h"
#include "platform/utf.h"

namespace devinject {
namespace {

DWORD code_of_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EXDEV:
      return ERR_PATH_NOT_FOUND;
    case EEXIST:
      return ERR_FILE_EXISTS;
    case EACCES:
    case EPERM:
      return ERR_ACCESS_DENIED;
    default:
      errno = e;
      return plat::set_last_error_from_errno();
  }
}

}  // namespace

bool one_component(const std::u16string& name) {
  return !name.empty() && name != u"." && name != u".." && name.find_first_of(u"\\/:") == std::u16string::npos &&
         name.find(u'\0') == std::u16string::npos;
}

bool split_beneath(const std::u16string& path, const std::u16string& root, std::u16string* folder,
                   std::u16string* name) {
  if (root.empty() || path.size() <= root.size() + 1 || path[root.size()] != u'\\' ||
      !iequals(std::u16string_view(path).substr(0, root.size()), root))
    return false;
  std::u16string_view rest = std::u16string_view(path).substr(root.size() + 1);
  size_t at = 0;
  for (;;) {
    const size_t end = rest.find(u'\\', at);
    if (!one_component(std::u16string(rest.substr(at, end == std::u16string_view::npos ? end : end - at))))
      return false;
    if (end == std::u16string_view::npos) break;
    at = end + 1;
  }
  const size_t cut = path.rfind(u'\\');
  *folder = path.substr(0, cut);
  *name = path.substr(cut + 1);
  return true;
}

std::string restored_name(const std::u16string& name) { return plat::host_name(plat::utf16_to_utf8(name)); }

int open_restored_dir(const std::u16string& folder, DWORD* code) {
  std::u16string f = folder;
  RemoveTrailingSlash(f);
  std::u16string root;
  if (f.size() >= 2 && f[1] == u':') root = f.substr(0, 2) + u"\\";
  else if (!f.empty() && f[0] == u'/') root = u"/";
  else {
    *code = ERR_PATH_NOT_FOUND;
    return -1;
  }
  std::string host_root, host_folder;
  if (!host_path_of(root, &host_root) || !host_path_of(f.size() == 2 ? root : f, &host_folder)) {
    *code = ERR_PATH_NOT_FOUND;
    return -1;
  }
  while (host_root.size() > 1 && host_root.back() == '/') host_root.pop_back();
  while (host_folder.size() > 1 && host_folder.back() == '/') host_folder.pop_back();
  std::string rel;
  if (host_folder != host_root) {
    const std::string base = host_root == "/" ? host_root : host_root + "/";
    if (host_folder.compare(0, base.size(), base) != 0) {
      *code = ERR_PATH_NOT_FOUND;
      return -1;
    }
    rel = host_folder.substr(base.size());
  }
  plat::fs_c& fs = plat::fs();
  const int top = fs.open(host_root.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (top < 0) {
    *code = code_of_errno(errno);
    return -1;
  }
  if (rel.empty()) return top;
  const int dir = fs.open_beneath(top, rel.c_str(), O_RDONLY | O_DIRECTORY, 0);
  const int e = errno;
  ::close(top);
  if (dir < 0) *code = code_of_errno(e);
  return dir;
}

DWORD copy_into_dir(const std::u16string& source, int dir, const std::string& name, bool replace) {
  std::string from;
  if (!host_path_of(source, &from)) return ERR_PATH_NOT_FOUND;
  plat::fs_c& fs = plat::fs();
  struct stat st {};
  if (!replace && fs.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ERR_FILE_EXISTS;
  const int in = fs.open(from.c_str(), O_RDONLY, 0);
  if (in < 0) return errno == ENOENT ? ERR_FILE_NOT_FOUND : code_of_errno(errno);
  const std::string tmp = name + ".bmrtmp";
  fs.unlinkat(dir, tmp.c_str(), 0);
  const int out = fs.openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (out < 0) {
    const DWORD c = code_of_errno(errno);
    ::close(in);
    return c;
  }
  DWORD result = 0;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = fs.read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || !plat::write_all_at(fs, out, buf, static_cast<size_t>(n), at)) {
      result = ERR_GEN_FAILURE;
      break;
    }
    at += n;
  }
  ::close(in);
  if (result == 0 && fs.sync(out, true) != 0) result = ERR_GEN_FAILURE;
  ::close(out);
  if (result == 0 &&
      fs.renameat(dir, tmp.c_str(), dir, name.c_str(), replace ? 0u : static_cast<unsigned>(RENAME_NOREPLACE)) != 0)
    result = code_of_errno(errno);
  if (result) fs.unlinkat(dir, tmp.c_str(), 0);
  return result;
}

}  // namespace devinject
