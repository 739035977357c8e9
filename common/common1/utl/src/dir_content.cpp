#include "utl/dir_content.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/host_names.h"
#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/file_handle.h"
#include "utl/path.h"

namespace {

bool ends_with_separator(const char* p) {
  const size_t n = strlen(p);
  return n && (p[n - 1] == '/' || p[n - 1] == '\\');
}

// Windows masks on the host's matcher: "*.*" matches every name, and case
// does not count.
bool mask_matches(const char* mask, const char* name) {
  if (!*mask || strcmp(mask, "*") == 0 || strcmp(mask, "*.*") == 0) return true;
  return fnmatch(mask, name, FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

}  // namespace

dir_content_c::dir_content_c(void* transaction) : _transaction(transaction) {}

dir_content_c::~dir_content_c() { reset(); }

void dir_content_c::reset() {
  _prefix.truncate(0);
  while (_entries.num()) {
    const void* entry = _entries.first();
    _entries.remove_current(entry);
    delete static_cast<const file_prop_data_s*>(entry);
  }
  _enumeration_error = false;
  _entry_count = 0;
  if (_find) ::closedir(static_cast<DIR*>(_find));
  _find = nullptr;
}

bool dir_content_c::_if_dots_dirs(const char* name) {
  return name && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0);
}

bool dir_content_c::init(const char* directory, bool full, const char* mask) {
  ZKTR_ENTRY("dir_content_c::init");
  reset();
  if (!directory) return false;
  if (_transaction) {
    plat::set_last_error(plat::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  _mask.truncate(0);
  _mask << (mask && *mask ? mask : "*");
  std::string host;
  if (!plat::map_engine_path(directory, &host, false)) return false;
  DIR* d = ::opendir(host.c_str());
  if (!d) {
    plat::set_last_error(errno == ENOTDIR ? plat::ERROR_DIRECTORY : plat::win_error_from_errno(errno));
    return false;
  }
  _find = d;
  _host_dir.truncate(0);
  _host_dir << host.c_str();
  _store.truncate(0);
  _store << plat::named_stream_store().c_str();
  _prefix << directory;
  if (!ends_with_separator(directory)) _prefix << '/';
  // The first match, which may be "." or "..", opens the listing.
  bool found = false;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (!mask_matches(_mask.c_str(), e->d_name) || _is_store(e->d_name)) continue;
    found = true;
    if (!_if_dots_dirs(e->d_name)) {
      auto* record = new file_prop_data_s;
      _fill_new_entry(e->d_name, *record, true);
      _entries.append(record);
    }
    break;
  }
  if (!found) {
    const int err = errno;
    reset();
    plat::set_last_error(err ? plat::win_error_from_errno(err) : plat::ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!full) return true;
  return _fill_list();
}

bool dir_content_c::_is_store(const char* name) const {
  return _store.is_not_empty() && _store == (std::string(_host_dir.c_str()) + "/" + name).c_str();
}

const char* dir_content_c::_read_next() {
  DIR* d = static_cast<DIR*>(_find);
  if (!d) return nullptr;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (_if_dots_dirs(e->d_name) || !mask_matches(_mask.c_str(), e->d_name)) continue;
    if (_is_store(e->d_name)) continue;
    return e->d_name;
  }
  _search_error = errno;
  return nullptr;
}

void dir_content_c::_close_search(bool ended_normally) {
  if (_find) ::closedir(static_cast<DIR*>(_find));
  _find = nullptr;
  if (!ended_normally) {
    _enumeration_error = true;
    plat::set_last_error(plat::win_error_from_errno(_search_error));
  } else {
    plat::set_last_error(plat::ERROR_NO_MORE_FILES);
  }
}

bool dir_content_c::_fill_list() {
  ZKTR_ENTRY("dir_content_c::_fill_list");
  _search_error = 0;
  while (const char* name = _read_next()) {
    auto* record = new file_prop_data_s;
    _fill_new_entry(name, *record, true);
    _entries.append(record);
  }
  _close_search(_search_error == 0);
  _entry_count = _entries.num();
  return !_enumeration_error;
}

bool dir_content_c::next_entry(file_prop_data_s& record, bool full_path) {
  ZKTR_ENTRY("dir_content_c::next_entry");
  if (_entries.num()) {
    auto* entry = const_cast<file_prop_data_s*>(static_cast<const file_prop_data_s*>(_entries.first()));
    _entries.remove_current(entry);
    record.copy(*entry);
    // Both modes hand out the file-link flag.
    record.file_link = entry->file_link;
    record.name.truncate(0);
    if (full_path) record.name << _prefix;
    record.name << entry->name;
    delete entry;
    return true;
  }
  if (!_find) return false;
  _search_error = 0;
  if (const char* name = _read_next()) {
    _fill_new_entry(name, record, !full_path);
    return true;
  }
  _close_search(_search_error == 0);
  return false;
}

void dir_content_c::_fill_new_entry(const char* name, file_prop_data_s& record, bool name_only) {
  ZKTR_ENTRY("dir_content_c::_fill_new_entry");
  record.reset();
  record.file_link = false;
  const std::string host = std::string(_host_dir.c_str()) + "/" + name;
  // Entries are named in the engine's form of the host's names.
  const std::string engine_name = plat::engine_name(name);
  std::string full = std::string(_prefix.c_str()) + engine_name;
  struct stat lst{};
  const bool have = ::lstat(host.c_str(), &lst) == 0;
  const uint32_t attributes = zk_get_file_attributes(full.c_str(), nullptr);
  record.mode.set_hostmode(attributes == zk_invalid_file_attributes ? zk_attr_normal : attributes);
  if (have) {
    record.mtime = int64_t(lst.st_mtime);
    record.size = S_ISREG(lst.st_mode) ? uint64_t(lst.st_size) : 0;
  }
  record.name.truncate(0);
  record.name << (name_only ? engine_name.c_str() : full.c_str());
  if (!have) return;
  if (record.mode.is_reparse()) {
    // A symbolic link: to a directory it stands for a junction.
    char target[path_n::max_path];
    const ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
    if (n < 0) return;
    target[n] = 0;
    struct stat st{};
    const bool to_dir = ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    record.reparse_kind = to_dir ? file_prop_data_s::reparse_junction : file_prop_data_s::reparse_symlink;
    std::string resolved = target;
    if (target[0] != '/') resolved = std::string(_host_dir.c_str()) + "/" + target;
    std::string engine;
    record.link_target.truncate(0);
    record.link_target << (plat::host_to_engine_path(resolved, &engine) ? engine.c_str() : target);
    record.file_link = !to_dir;
    record.mode.set_zkmode(record.mode.mode() | file_mode_c::s_link);
    return;
  }
  record.reparse_kind = file_prop_data_s::reparse_none;
  if (record.mode.is_dir()) return;
  if (lst.st_nlink > 1) record.mode.set_zkmode(record.mode.mode() | file_mode_c::s_hlink);
  record.link_count = uint32_t(lst.st_nlink);
  record.file_id = uint64_t(lst.st_ino);
  record.volume_serial = uint64_t(lst.st_dev);
}

int64_t dir_content_c::dir_size(const char* directory, bool recursive) {
  ZKTR_ENTRY("dir_content_c::dir_size");
  dir_content_c dir(nullptr);
  if (!dir.init(directory, false, "*")) return -1;
  int64_t total = 0;
  file_prop_data_s entry;
  while (dir.next_entry(entry, false)) {
    if (!entry.mode.is_dir()) {
      total += int64_t(entry.size);
    } else if (recursive) {
      char sub[path_n::max_path];
      path_n::combine_full_path(sub, "%s/%s", directory, entry.name.c_str());
      const int64_t below = dir_size(sub, true);
      if (below < 0) return -1;
      total += below;
    }
  }
  return dir.enumeration_error() ? -1 : total;
}

void dir_content_c::foreach_file(const char* directory, foreach_callback_t callback, void* user_data) {
  ZKTR_ENTRY("dir_content_c::foreach_file");
  dir_content_c dir(nullptr);
  if (!dir.init(directory, false, "*")) {
    ZKTR_PRINT(TR_ERROR, "failed to enumerate files in %s\n", directory ? directory : "");
    return;
  }
  file_prop_data_s entry;
  while (dir.next_entry(entry, true)) {
    const bool descend = callback && callback(&entry, user_data);
    if (descend && entry.mode.is_dir()) foreach_file(entry.name.c_str(), callback, user_data);
  }
}
