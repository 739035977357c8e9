#include "system_wrappers/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/file_security.h"
#include "platform/filetime.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wide_text.h"
#include "tlog/zktr.h"
#include "volume_calls.h"

namespace win32::file_system {
namespace {

bool host_stat(const std::u16string& path, struct stat* st) {
  std::string host;
  return plat::map_engine_path(wstring_to_utf8(path), &host, false) && ::lstat(host.c_str(), st) == 0;
}

// The host path of an engine path; false with ERROR_PATH_NOT_FOUND.
bool host_of(const std::u16string& path, std::string* host) {
  if (path.empty()) {
    plat::set_last_error(plat::ERROR_PATH_NOT_FOUND);
    return false;
  }
  return plat::map_engine_path(wstring_to_utf8(path), host, false);
}

bool fail_errno() {
  plat::set_last_error_from_errno();
  return false;
}

uint32_t attributes_of(const struct stat& st) {
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.st_mode)) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

std::u16string with_separator(std::u16string p) {
  if (p.empty() || p.back() != u'\\') p += u'\\';
  return p;
}

// Where a copy or move into destination goes: inside it when it is a folder.
std::u16string target_of(const std::u16string& source, const std::u16string& destination) {
  return is_directory(destination) ? with_separator(destination) + file(source).name() : destination;
}

// The content, mode and times of from in a new file beside to, synced, then
// renamed over to.
bool copy_host_file(const std::string& from, const std::string& to) {
  plat::fs_c& f = plat::fs();
  const int in = f.open(from.c_str(), O_RDONLY, 0);
  if (in < 0) return fail_errno();
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    plat::set_last_error(plat::ERROR_ACCESS_DENIED);
    return false;
  }
  struct stat old{};
  if (::stat(to.c_str(), &old) == 0 && (S_ISDIR(old.st_mode) || !(old.st_mode & S_IWUSR))) {
    ::close(in);
    plat::set_last_error(plat::ERROR_ACCESS_DENIED);  // a folder or a read-only file is not overwritten
    return false;
  }
  static std::atomic<unsigned> serial{0};
  const std::string tmp = to + ".copy." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  const int out = f.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0) {
    ::close(in);
    return fail_errno();
  }
  bool ok = true;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = f.pread(in, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!(ok = plat::write_all_at(f, out, buf, size_t(n), at))) break;
    at += n;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && ::fchmod(out, st.st_mode & 07777) == 0 && ::futimens(out, times) == 0 && f.sync(out, false) == 0;
  if (!ok) plat::set_last_error_from_errno();
  ::close(out);
  ::close(in);
  // The new name is durable with its directory.
  if (ok && f.rename_durable(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str()) != 0) ok = fail_errno();
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void list_into(const std::u16string& folder, const std::string& host, std::vector<std::u16string>& files) {
  DIR* d = ::opendir(host.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st{};
    if (::lstat((host + "/" + name).c_str(), &st) != 0) continue;
    const std::u16string wide = utf8_to_wstring(name);
    if (S_ISDIR(st.st_mode)) {
      if (name[0] != '.') list_into(folder + wide + u"\\", host + "/" + name, files);
      continue;
    }
    // A link to a folder is not entered: one that leads back up would never end.
    struct stat target{};
    if (S_ISLNK(st.st_mode) && ::stat((host + "/" + name).c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
    files.push_back(folder + wide);
  }
  ::closedir(d);
}

}  // namespace

bool path_exists(const std::u16string& path, find_data_s* found) {
  std::u16string p = path;
  if (!p.empty() && p.back() == u'\\') p.pop_back();
  // A search lists the entries of a folder: a root is not one of them.
  // The '?' of a long or volume GUID path's "\\?\" is no wildcard.
  const size_t names = p.size() >= 4 && p[0] == u'\\' && p[1] == u'\\' && (p[2] == u'?' || p[2] == u'.') && p[3] == u'\\' ? 4 : 0;
  if (p.empty() || is_drive_root(p) || p.find_first_of(u"*?", names) != std::u16string::npos) return false;
  struct stat st{};
  if (!host_stat(p, &st)) return false;
  if (found) {
    find_data_s d;
    if (S_ISDIR(st.st_mode)) d.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(st.st_mode)) d.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (!(st.st_mode & S_IWUSR)) d.attributes |= FILE_ATTRIBUTE_READONLY;
    if (!d.attributes) d.attributes = FILE_ATTRIBUTE_NORMAL;
    d.size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    d.last_write_time = plat::filetime_of(st.st_mtim);
    const size_t slash = p.find_last_of(u'\\');
    d.name = slash == std::u16string::npos ? p : p.substr(slash + 1);
    *found = std::move(d);
  }
  return true;
}

void normalize_path(std::u16string& path) {
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  if (path.empty() || path.back() == u'\\') return;
  std::string host;
  struct stat st{};
  if (plat::map_engine_path(wstring_to_utf8(path), &host, false) && ::stat(host.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode))
    path += u'\\';
}

std::u16string make_normalized_path(const std::u16string& path) {
  std::u16string p = path;
  normalize_path(p);
  return p;
}

uint32_t get_attributes(const std::u16string& path) {
  std::string host;
  struct stat st{};
  if (!host_of(path, &host)) return INVALID_FILE_ATTRIBUTES;
  if (::lstat(host.c_str(), &st) != 0) {
    plat::set_last_error_from_errno();
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributes_of(st);
}

bool set_attributes(const std::u16string& path, uint32_t attributes) {
  std::string host;
  struct stat st{};
  if (!host_of(path, &host)) return false;
  if (::stat(host.c_str(), &st) != 0) return fail_errno();
  const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | S_IWUSR);
  return ::chmod(host.c_str(), mode & 07777) == 0 || fail_errno();
}

bool has_attributes(const std::u16string& path, uint32_t mask) {
  const uint32_t a = get_attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & mask) == mask;
}

bool is_directory(const std::u16string& path) { return has_attributes(path, FILE_ATTRIBUTE_DIRECTORY); }
bool is_read_only(const std::u16string& path) { return has_attributes(path, FILE_ATTRIBUTE_READONLY); }
bool is_file(const std::u16string& path) { return path_exists(path) && !is_directory(path); }

uint64_t file_size(const std::u16string& path) {
  find_data_s d;
  return path_exists(path, &d) ? d.size : 0;
}

bool is_empty_file(const std::u16string& path) { return file_size(path) == 0; }

void list_files_recursive(const std::u16string& folder, std::vector<std::u16string>& files) {
  if (folder.empty()) return;
  std::u16string f = folder;
  for (char16_t& c : f)
    if (c == u'/') c = u'\\';
  f = with_separator(f);
  std::string host;
  if (host_of(f, &host)) list_into(f, host, files);
}

file::file(const std::u16string& path) : _path(make_normalized_path(path)) {
  for (auto& c : split_wstring(_path, u'\\'))
    if (!c.empty() || _components.empty()) _components.push_back(std::move(c));
}

std::u16string file::name() const { return _components.empty() ? std::u16string() : _components.back(); }

std::u16string file::stem() const {
  const std::u16string n = name();
  const size_t dot = n.find_last_of(u'.');
  return dot == std::u16string::npos ? n : n.substr(0, dot);
}

std::u16string file::extension() const {
  const std::u16string n = name();
  const size_t dot = n.find_last_of(u'.');
  return dot == std::u16string::npos ? std::u16string() : n.substr(dot + 1);
}

std::u16string file::parent_path() const {
  std::u16string p;
  for (size_t i = 0; i + 1 < _components.size(); ++i) p += _components[i] + u"\\";
  return p;
}

std::u16string file::sub_path(size_t count) const {
  std::u16string p;
  for (size_t i = 0; i < count && i < _components.size(); ++i) p += (i ? u"\\" : u"") + _components[i];
  return p;
}

bool file::create_parent_folders() const {
  // Each folder below the root, cut from the path itself: a volume GUID or device root
  // ("\\?\Volume{...}", "\\.\X") and a share ("\\server\share") are more than one
  // component, and are there or not, never made.
  std::u16string p = _path;
  while (p.size() > 1 && p.back() == u'\\') p.pop_back();
  size_t at = p.find(u'\\');
  if (p.rfind(u"\\\\", 0) == 0) {
    const bool device = p.size() > 3 && (p[2] == u'?' || p[2] == u'.') && p[3] == u'\\';
    at = p.find(u'\\', device ? 4 : 2);
    if (!device && at != std::u16string::npos) at = p.find(u'\\', at + 1);
  }
  if (at == std::u16string::npos) return true;
  for (size_t next = p.find(u'\\', at + 1); next != std::u16string::npos; next = p.find(u'\\', next + 1)) {
    const std::u16string sub = p.substr(0, next);
    if (path_exists(sub)) continue;
    std::string host;
    if (!host_of(sub, &host) || ::mkdir(host.c_str(), 0755) != 0) return host.empty() ? false : fail_errno();
  }
  return true;
}

std::u16string file::relative_to(const std::u16string& base) const {
  const size_t n = file(base).components().size();
  std::u16string p;
  for (size_t i = n; i < _components.size(); ++i) p += _components[i] + u"\\";
  return p;
}

namespace folder {

bool create(const std::u16string& path) {
  std::string host;
  if (host_of(path, &host) && ::mkdir(host.c_str(), 0755) == 0) return true;
  plat::set_last_error_from_errno();
  ZKTR_ENTRY("folder::create");
  ZKTR_PRINT(TR_ERROR, "Create directory %s failed!", wstring_to_utf8(path).c_str());
  return false;
}

bool remove(const std::u16string& path) {
  std::string host;
  if (host_of(path, &host) && ::rmdir(host.c_str()) == 0) return true;
  plat::set_last_error_from_errno();
  ZKTR_ENTRY("folder::remove");
  ZKTR_PRINT(TR_ERROR, "Remove directory %s failed!", wstring_to_utf8(path).c_str());
  return false;
}

enumerator::enumerator(const std::u16string& folder) {
  std::string host;
  if (!is_directory(folder) || !host_of(folder, &host)) return;
  DIR* d = ::opendir(host.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    struct stat st{};
    if (::lstat((host + "/" + e->d_name).c_str(), &st) != 0) continue;
    entry x;
    x.attributes = attributes_of(st);
    x.creation_time = plat::filetime_of(st.st_mtim);
    x.last_access_time = plat::filetime_of(st.st_atim);
    x.last_write_time = plat::filetime_of(st.st_mtim);
    x.size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    x.name = utf8_to_wstring(e->d_name).substr(0, 260);
    _entries.push_back(std::move(x));
  }
  ::closedir(d);
}

}  // namespace folder

bool copy_file(const std::u16string& source, const std::u16string& destination) {
  std::string from, to;
  return host_of(source, &from) && host_of(target_of(source, destination), &to) && copy_host_file(from, to);
}

bool move_file(const std::u16string& source, const std::u16string& destination) {
  const std::u16string target = target_of(source, destination);
  if (path_exists(target) && !is_directory(target)) return true;
  std::string from, to;
  if (!host_of(source, &from) || !host_of(target, &to)) return false;
  if (plat::fs().rename_durable(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) == 0) return true;
  if (errno != EXDEV) return fail_errno();
  // Another volume: copied, then the source goes.
  return copy_host_file(from, to) && (::unlink(from.c_str()) == 0 || fail_errno());
}

bool copy_security(const std::u16string& source, const std::u16string& destination) {
  privilege::scoped_privilege audit(privilege::security);
  const uint32_t info = plat::OWNER_SECURITY_INFORMATION | plat::GROUP_SECURITY_INFORMATION |
                        plat::DACL_SECURITY_INFORMATION | plat::SACL_SECURITY_INFORMATION;
  std::vector<uint8_t> sd;
  return plat::get_file_security(wstring_to_utf8(source), info, &sd) &&
         plat::set_file_security(wstring_to_utf8(destination), info, sd.data(), sd.size());
}

bool make_temp_file_name(std::u16string& path) {
  const std::u16string folder = u"C:\\Windows\\Temp\\";
  std::string host;
  if (!plat::map_engine_path(wstring_to_utf8(folder), &host, true) || !plat::make_dirs(host)) return fail_errno();
  static std::atomic<unsigned> serial{unsigned(::getpid()) * 7919u + unsigned(plat::wall_now())};
  for (int tries = 0; tries < 65536; ++tries) {
    char name[16];
    std::snprintf(name, sizeof name, "NEW%X.tmp", (serial++ & 0xFFFFu) | 1u);
    const int fd = plat::fs().open((host + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      ::close(fd);
      path = folder + utf8_to_wstring(name);
      return true;
    }
    if (errno != EEXIST) return fail_errno();
  }
  plat::set_last_error(plat::ERROR_FILE_EXISTS);
  return false;
}

bool delete_file(const std::u16string& path) {
  std::string host;
  if (!host_of(path, &host)) return false;
  struct stat st{};
  if (::lstat(host.c_str(), &st) != 0) return fail_errno();
  if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))) {
    plat::set_last_error(plat::ERROR_ACCESS_DENIED);
    return false;
  }
  return ::unlink(host.c_str()) == 0 || fail_errno();
}

plain_file::plain_file(const std::u16string& path) : _path(path) {
  if (!path_exists(path) || is_directory(path)) {
    ZKTR_ENTRY("plain_file::plain_file");
    ZKTR_PRINT(TR_DEBUG, "The path %s is not a file", wstring_to_utf8(path).c_str());
  }
}

bool plain_file::create_symbolic_link(const std::u16string& link) const {
  std::string target, at;
  return host_of(_path, &target) && host_of(link, &at) && (::symlink(target.c_str(), at.c_str()) == 0 || fail_errno());
}

bool plain_file::create_hard_link(const std::u16string& existing) const {
  std::string from, at;
  return host_of(existing, &from) && host_of(_path, &at) && (::link(from.c_str(), at.c_str()) == 0 || fail_errno());
}

handle_file::handle_file(const std::u16string& path, const params_s& params) : _path(path) { open(params); }

bool handle_file::open(const params_s& params) {
  _params = params;
  _handle = shared_handle();
  std::string host;
  if (!host_of(_path, &host)) return false;
  const bool r = params.access & GENERIC_READ, w = params.access & GENERIC_WRITE;
  int flags = r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY;
  if (params.creation == CREATE_ALWAYS) flags |= O_CREAT | O_TRUNC;
  if (params.creation == OPEN_ALWAYS) flags |= O_CREAT;
  const int fd = plat::fs().open(host.c_str(), flags, 0644);
  if (fd < 0) return fail_errno();
  _handle = shared_handle(fd);
  return true;
}

bool handle_file::read(std::vector<uint8_t>& bytes) {
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(int(_handle.get()), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    if (n == 0) break;
    got += size_t(n);
  }
  bytes.resize(got);
  return true;
}

bool handle_file::read_exact(void* buffer, size_t count) {
  std::vector<uint8_t> b(count);
  if (!read(b) || b.size() != count) return false;
  std::memcpy(buffer, b.data(), count);
  return true;
}

bool handle_file::write(const void* buffer, size_t count) {
  return plat::write_all(plat::fs(), int(_handle.get()), buffer, count) || fail_errno();
}

bool handle_file::seek(int64_t distance, int origin, int64_t* position) {
  const off_t at = ::lseek(int(_handle.get()), distance, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
  if (at < 0) return fail_errno();
  if (position) *position = at;
  return true;
}

int64_t handle_file::tell() {
  const off_t at = ::lseek(int(_handle.get()), 0, SEEK_CUR);
  return at < 0 ? -1 : int64_t(at);
}

uint64_t handle_file::size() {
  struct stat st{};
  return ::fstat(int(_handle.get()), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool handle_file::set_end() {
  const int64_t at = tell();
  return at >= 0 && (plat::fs().ftruncate(int(_handle.get()), at) == 0 || fail_errno());
}

}  // namespace win32::file_system
