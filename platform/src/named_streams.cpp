#include "platform/named_streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/lock_file.h"
#include "platform/resolved_dir.h"
#include "platform/win_error.h"

namespace plat {
namespace {

constexpr const char* index_name = ":index";

// The file's path with its directory resolved, so that two spellings of one
// place share their streams.
std::string stream_canonical(const std::string& host_file) { return resolved_entry(host_file); }

// No file has a stream until the store exists: a look-up then needs no
// path resolution (a readlink per directory component) nor index read.
bool store_exists() { return ::access(named_stream_store().c_str(), F_OK) == 0; }

std::string stream_dir_of(const std::string& canonical_file) { return named_stream_store() + "/" + store_key(canonical_file); }

// No stream directory, no streams: a call on such a file makes no lock file.
bool dir_exists(const std::string& dir) { return ::access(dir.c_str(), F_OK) == 0; }

// Serialises the read-modify-writes of the index in dir between the threads
// and processes of this host root. The lock file is beside the directory, not
// in it: the directory is removed and renamed whole, and a lock file going
// with it would let a waiter on the old one in beside a holder of the new.
bool lock_index(const std::string& dir, lock_mode_e mode, std::optional<lock_file_c>* lock) {
  const std::string path = dir + ".lock";
  lock->emplace(path, 0644, 0, mode);
  if (!(*lock)->open() && errno == ENOENT && make_dirs(named_stream_store())) lock->emplace(path, 0644, 0, mode);
  if ((*lock)->open()) return true;
  set_last_error_from_errno();
  return false;
}

bool stream_same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The stream names of the index in dir when it belongs to file.
bool read_index(const std::string& dir, const std::string& file, std::vector<std::string>* names) {
  names->clear();
  std::ifstream in(dir + "/" + index_name);
  std::string line;
  if (!std::getline(in, line) || line != file) return false;
  // A damaged index may name anything: only stream names are taken, so no
  // removal or listing ever reaches outside the store's directory.
  while (std::getline(in, line))
    if (is_valid_stream_name(line)) names->push_back(line);
  return true;
}

// A unique, synced temporary renamed durably over the index: a crash or a
// second writer never leaves a torn or mixed index.
bool write_index(const std::string& dir, const std::string& file, const std::vector<std::string>& names) {
  std::string text = file + '\n';
  for (const auto& n : names) text += n + '\n';
  return write_file_atomic(dir + "/" + index_name, text, 0644);
}

void remove_dir(const std::string& dir, const std::vector<std::string>& names) {
  for (const auto& n : names) ::unlink((dir + "/" + n).c_str());
  ::unlink((dir + "/" + index_name).c_str());
  ::rmdir(dir.c_str());
}

bool list_of(const std::string& file, std::vector<named_stream_s>* out) {
  out->clear();
  const std::string dir = stream_dir_of(file);
  if (!dir_exists(dir)) return true;
  std::optional<lock_file_c> lock;
  if (!lock_index(dir, lock_mode_e::shared, &lock)) return false;
  std::vector<std::string> names;
  if (!read_index(dir, file, &names)) return true;
  for (const auto& n : names) {
    struct stat st{};
    named_stream_s s;
    s.name = n;
    if (::stat((dir + "/" + n).c_str(), &st) == 0) s.size = uint64_t(st.st_size);
    out->push_back(std::move(s));
  }
  return true;
}

}  // namespace

std::string named_stream_store() { return host_path("streams"); }

bool named_streams_stored() { return store_exists(); }

bool is_valid_stream_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == 0 || c == '\n') return false;
  return true;
}

bool named_stream_path(const std::string& host_file, std::string_view stream, bool create, std::string* data_path) {
  if (!data_path || !is_valid_stream_name(stream)) return fail_with_error(ERROR_INVALID_NAME);
  struct stat st{};
  if (::stat(host_file.c_str(), &st) != 0) {
    set_last_error_from_errno();
    return false;
  }
  if (!create && !store_exists()) return fail_with_error(ERROR_FILE_NOT_FOUND);
  const std::string file = stream_canonical(host_file);
  const std::string dir = stream_dir_of(file);
  if (!create && !dir_exists(dir)) return fail_with_error(ERROR_FILE_NOT_FOUND);
  std::optional<lock_file_c> lock;
  if (!lock_index(dir, lock_mode_e::exclusive, &lock)) return false;
  std::vector<std::string> names;
  if (!read_index(dir, file, &names)) {
    // The directory holds the streams of another file: those of a file that
    // is gone are dropped; those of one still there (a hash collision) stay.
    std::vector<std::string> old;
    std::ifstream in(dir + "/" + index_name);
    std::string owner;
    if (std::getline(in, owner) && !owner.empty()) {
      struct stat ost{};
      if (::stat(owner.c_str(), &ost) == 0) return fail_with_error(ERROR_FILE_NOT_FOUND);
      while (std::getline(in, owner)) old.push_back(owner);
      remove_dir(dir, old);
    }
  }
  for (const auto& n : names) {
    if (stream_same_name(n, stream)) {
      *data_path = dir + "/" + n;
      return true;
    }
  }
  if (!create) return fail_with_error(ERROR_FILE_NOT_FOUND);
  if (!make_dirs(dir)) return fail_with_error(ERROR_PATH_NOT_FOUND);
  const std::string path = dir + "/" + std::string(stream);
  std::ofstream(path, std::ios::app).close();
  names.emplace_back(stream);
  if (!write_index(dir, file, names)) return false;
  *data_path = path;
  return true;
}

bool list_named_streams(const std::string& host_file, std::vector<named_stream_s>* out) {
  if (!out) return fail_with_error(ERROR_INVALID_PARAMETER);
  if (!store_exists()) {
    out->clear();
    return true;
  }
  return list_of(stream_canonical(host_file), out);
}

bool list_named_streams_of_handle(int fd, std::vector<named_stream_s>* out) {
  if (!out) return fail_with_error(ERROR_INVALID_PARAMETER);
  if (!store_exists()) {
    out->clear();
    return true;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return fail_with_error(ERROR_INVALID_HANDLE);
  buf[n] = 0;
  return list_of(stream_canonical(buf), out);
}

bool remove_named_stream(const std::string& host_file, std::string_view stream) {
  const std::string file = stream_canonical(host_file);
  const std::string dir = stream_dir_of(file);
  if (!dir_exists(dir)) return fail_with_error(ERROR_FILE_NOT_FOUND);
  std::optional<lock_file_c> lock;
  if (!lock_index(dir, lock_mode_e::exclusive, &lock)) return false;
  std::vector<std::string> names;
  if (!read_index(dir, file, &names)) return fail_with_error(ERROR_FILE_NOT_FOUND);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!stream_same_name(names[i], stream)) continue;
    ::unlink((dir + "/" + names[i]).c_str());
    names.erase(names.begin() + long(i));
    if (names.empty()) {
      remove_dir(dir, names);
      return true;
    }
    return write_index(dir, file, names);
  }
  return fail_with_error(ERROR_FILE_NOT_FOUND);
}

bool remove_named_streams(const std::string& host_file) {
  if (!store_exists()) return true;
  const std::string file = stream_canonical(host_file);
  const std::string dir = stream_dir_of(file);
  if (!dir_exists(dir)) return true;
  std::optional<lock_file_c> lock;
  if (!lock_index(dir, lock_mode_e::exclusive, &lock)) return false;
  std::vector<std::string> names;
  if (read_index(dir, file, &names)) remove_dir(dir, names);
  return true;
}

bool move_named_streams(const std::string& from, const std::string& to) {
  const std::string src = stream_canonical(from), dst = stream_canonical(to);
  if (src == dst) return true;
  const std::string sdir = stream_dir_of(src), ddir = stream_dir_of(dst);
  if (!dir_exists(sdir) && !dir_exists(ddir)) return true;
  // Both indexes, in one order for every process; once when the two share a
  // directory, as a second flock of one file would wait on the first.
  std::optional<lock_file_c> first, second;
  if (!lock_index(std::min(sdir, ddir), lock_mode_e::exclusive, &first)) return false;
  if (sdir != ddir && !lock_index(std::max(sdir, ddir), lock_mode_e::exclusive, &second)) return false;
  std::vector<std::string> names;
  if (read_index(ddir, dst, &names)) remove_dir(ddir, names);
  if (!read_index(sdir, src, &names)) return true;
  if (::rename(sdir.c_str(), ddir.c_str()) != 0) {
    set_last_error_from_errno();
    return false;
  }
  return write_index(ddir, dst, names);
}

}  // namespace plat
