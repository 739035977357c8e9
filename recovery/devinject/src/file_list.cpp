#include "devinject/file_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "devinject/sys_utils.h"
#include "platform/last_error.h"
#include "platform/utf.h"

namespace devinject {
namespace {

constexpr char16_t list_name[] = u"ModuleFiles.dr";

bool ends_with_slash(const std::u16string& s) { return !s.empty() && (s.back() == u'\\' || s.back() == u'/'); }

std::u16string join(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty() || ends_with_slash(folder)) return folder + name;
  return folder + u"\\" + name;
}

std::u16string drop_leading_spaces(std::u16string s) {
  size_t i = 0;
  while (i < s.size() && s[i] == u' ') ++i;
  return s.substr(i);
}

// A part of a path joined beneath a folder: relative, no drive, no "..".
bool plain_relative(const std::u16string& s) {
  if (s.empty() || s[0] == u'\\' || s[0] == u'/' || s.find(u':') != std::u16string::npos) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = s.size();
    const std::u16string part = s.substr(start, end - start);
    if (part == u"..") return false;
    start = end + 1;
  }
  return s.find(u'\0') == std::u16string::npos;
}

bool no_dot_dot(const std::u16string& s) {
  for (size_t i = 0; (i = s.find(u"..", i)) != std::u16string::npos; ++i) {
    const bool before = i == 0 || s[i - 1] == u'\\' || s[i - 1] == u'/';
    const bool after = i + 2 == s.size() || s[i + 2] == u'\\' || s[i + 2] == u'/';
    if (before && after) return false;
  }
  return true;
}

// The host directory of a Windows folder; false when missing or a link.
bool host_dir(const std::u16string& folder, std::string* out) {
  if (!host_path_of(folder, out)) return false;
  struct stat st {};
  if (::lstat(out->c_str(), &st) != 0) return plat::fail_with_error(plat::set_last_error_from_errno());
  if (!S_ISDIR(st.st_mode)) return plat::fail_with_error(ERR_PATH_NOT_FOUND);
  return true;
}

}  // namespace

DRFileList::~DRFileList() {
  logger_ = nullptr;
  Close();
}

void DRFileList::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_ = false;
  carry_.clear();
  elements_.clear();
  entries_.clear();
  variables_.clear();
  base_.clear();
  orphan_values_ = false;
}

DWORD DRFileList::Open(const std::u16string& folder) {
  Close();
  base_ = folder;
  if (ends_with_slash(base_)) base_.pop_back();
  const std::u16string file = base_ + u"\\" + list_name;
  std::string host;
  if (!host_path_of(file, &host)) {
    const DWORD e = plat::last_error();
    log(e, u"Cannot open[%s] to read", file);
    return e;
  }
  fd_ = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd_);
    fd_ = -1;
    errno = EACCES;
  }
  if (fd_ < 0) {
    const DWORD e = plat::set_last_error_from_errno();
    log(e, u"Cannot open[%s] to read", file);
    return e;
  }
  if (uint64_t(st.st_size) > file_list_size_max) {
    log(ERR_FILE_TOO_LARGE, u"The file[%s] is too large", file);
    Close();
    return ERR_FILE_TOO_LARGE;
  }
  open_ = true;
  const DWORD r = GetElements();
  if (r != 0) log(r, u"Fail to get elements from[%s]", folder);
  return r;
}

DWORD DRFileList::GetElements() {
  if (!open_) {
    log(ERR_GEN_FAILURE, u"There is no file opened to get file list");
    return ERR_GEN_FAILURE;
  }
  unsigned char mark[2] = {0, 0};
  const ssize_t got = ::read(fd_, mark, 2);
  if (got < 0) {
    const DWORD e = plat::set_last_error_from_errno();
    log(e, u"Fail to read unicode flag from file");
    return e;
  }
  if (got != 2 || mark[0] != 0xFF || mark[1] != 0xFE) {
    log(ERR_GEN_FAILURE, u"The file is not unicode version");
    return ERR_GEN_FAILURE;
  }
  DWORD result = 0;
  std::vector<unsigned char> buf(file_list_read_bytes);
  for (;;) {
    size_t have = 0;
    // A short read before the end is topped up: a piece is short only at the end.
    while (have < buf.size()) {
      const ssize_t n = ::read(fd_, buf.data() + have, buf.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const DWORD e = plat::set_last_error_from_errno();
        log(e, u"Fail to Read[%d]", int(file_list_read_bytes));
        return e;
      }
      if (n == 0) break;
      have += size_t(n);
    }
    if (have / 2 > 0) {
      const std::u16string chars = plat::utf16le_units(buf.data(), have & ~size_t(1));
      result = ParseBuffer(chars.data(), chars.size());
      if (result == ERR_INVALID_DATA) return result;
    }
    if (have < buf.size()) {
      log(0, u"Finish to read the file");
      break;
    }
  }
  for (size_t i = 1; i < elements_.size(); ++i) {
    const FileListElement& e = elements_[i];
    if (!e.Name.empty() && e.Name[0] == u'?') {
      if (!e.Values.empty()) variables_.emplace(e.Name, e.Values.front());
      continue;
    }
    entries_.push_back(e);
  }
  return result;
}

DWORD DRFileList::ParseBuffer(const char16_t* chars, size_t count) {
  if (!chars || count == 0 || chars[0] == 0) {
    log(ERR_INVALID_PARAMETER, u"Input buffer is null");
    return ERR_INVALID_PARAMETER;
  }
  std::u16string text;
  text.swap(carry_);
  text.reserve(text.size() + count);
  for (size_t i = 0; i < count; ++i)
    if (chars[i] != u'\r' && chars[i] != u'\n') text.push_back(chars[i]);
  size_t at = 0;
  while (at < text.size()) {
    const size_t eq = text.find(u'=', at);
    const size_t semi = text.find(u';', at);
    if (eq == std::u16string::npos && semi == std::u16string::npos) {
      if (text.size() - at >= file_list_token_max) break;
      carry_ = text.substr(at);
      return 0;
    }
    const size_t end = std::min(eq, semi);
    if (end - at >= file_list_token_max) break;
    std::u16string token = drop_leading_spaces(text.substr(at, end - at));
    if (end == eq) {
      elements_.push_back({std::move(token), {}});
    } else if (!elements_.empty()) {
      elements_.back().Values.push_back(std::move(token));
    } else {
      orphan_values_ = true;  // a value before any element belongs to none
    }
    at = end + 1;
  }
  if (at >= text.size()) return 0;
  log(ERR_INVALID_DATA, u"A token of %d characters or more", int(file_list_token_max));
  return ERR_INVALID_DATA;
}

void DRFileList::GetFilePathInfo(const std::u16string& text, std::u16string& source, std::u16string& target,
                                 std::u16string& destination) const {
  if (text.empty()) return;
  source.clear();
  target.clear();
  destination = dr_default_folder;
  const size_t open = text.find(u'[');
  const size_t close = text.rfind(u']');
  if (open == std::u16string::npos || close == std::u16string::npos || close < open) {
    source = text;
    target = text;
    return;
  }
  source = text.substr(0, open);
  const std::u16string inner = text.substr(open + 1, close - open - 1);
  const size_t comma = inner.find(u',');
  if (comma == std::u16string::npos || comma + 1 == inner.size()) {
    target = source;
    destination = inner;
  } else {
    destination = inner.substr(0, comma);
    target = inner.substr(comma + 1);
  }
  if (!destination.empty() && destination[0] == u'?') {
    const auto it = variables_.find(destination);
    if (it != variables_.end()) {
      destination = it->second;
    } else {
      log(ERR_FILE_NOT_FOUND,
          u"%s: destination path[%s] for file[%s, %s] is not specified, use the default path",
          u"DRFileList::GetFilePathInfo", destination, source, target);
      destination = dr_default_folder;
    }
  }
}

DWORD DRFileList::GetCopyFileList(std::vector<CopyFilePair>& pairs) {
  static constexpr char16_t fn[] = u"DRFileList::GetCopyFileList";
  if (entries_.empty()) {
    log(ERR_GEN_FAILURE, u"%s: Entry list is null", fn);
    return ERR_GEN_FAILURE;
  }
  for (const FileListElement& e : entries_) {
    if (e.Name.find_first_of(u"<>") != std::u16string::npos) continue;
    const bool at_base = e.Name == u"\\";
    std::u16string folder, dest;
    if (at_base) {
      folder = base_ + u"\\";
      dest = folder;
    } else {
      std::u16string src, tgt, dst;
      GetFilePathInfo(e.Name, src, tgt, dst);
      if (!plain_relative(src) || !no_dot_dot(dst) || (!tgt.empty() && !plain_relative(tgt))) {
        log(ERR_INVALID_DATA, u"%s: The folder[%s] is not beneath its base, skip it", fn, e.Name);
        continue;
      }
      folder = base_ + u"\\" + src + u"\\";
      dest = join(dst, tgt);
    }
    std::string host;
    if (!host_dir(folder, &host)) {
      log(plat::last_error(), u"%s: The folder[%s] doesn't exist, just skip files under this folder", fn, folder);
      continue;
    }
    for (const std::u16string& v : e.Values) {
      if (v.empty()) {
        log(ERR_INVALID_DATA, u"%s: An empty file name under [%s], skip it", fn, folder);
        continue;
      }
      if (v.find(u'*') != std::u16string::npos) {
        if (at_base) {
          log(ERR_INVALID_DATA, u"%s: A wildcard[%s] under the base folder, skip it", fn, v);
          continue;
        }
        const DWORD r = GetFilesFromFolder(folder, v, dest, pairs);
        if (r != 0) log(r, u"%s: Error when GetFilesFromFolder[%s, %s]", fn, folder, v);
        continue;
      }
      std::u16string src, tgt, dst;
      GetFilePathInfo(v, src, tgt, dst);
      if (!plain_relative(src) || !plain_relative(tgt) || !no_dot_dot(dst)) {
        log(ERR_INVALID_DATA, u"%s: The file[%s] is not beneath its folder, skip it", fn, v);
        continue;
      }
      pairs.push_back({folder + src, join(dst, tgt)});
    }
  }
  return 0;
}

DWORD DRFileList::GetFilesFromFolder(const std::u16string& folder, const std::u16string& pattern,
                                     const std::u16string& destination, std::vector<CopyFilePair>& pairs) {
  static constexpr char16_t fn[] = u"DRFileList::GetFilesFromFolder";
  const std::u16string search = join(folder, pattern);
  std::string host;
  if (pattern.find_first_of(u"\\/:") != std::u16string::npos || !host_dir(folder, &host)) {
    const DWORD e = plat::last_error() ? plat::last_error() : ERR_FILE_NOT_FOUND;
    log(e, u"%s: Fail to find any file[%s]", fn, search);
    return e;
  }
  DIR* d = ::opendir(host.c_str());
  if (!d) {
    const DWORD e = plat::set_last_error_from_errno();
    log(e, u"%s: Fail to find any file[%s]", fn, search);
    return e;
  }
  const std::string pat = plat::utf16_to_utf8(pattern);
  size_t found = 0;
  std::vector<std::string> names;
  while (const dirent* de = ::readdir(d)) {
    const std::string n = de->d_name;
    if (n == "." || n == ".." || de->d_type == DT_LNK) continue;
    if (::fnmatch(pat.c_str(), n.c_str(), FNM_CASEFOLD) == 0) names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  const std::u16string to = destination.empty() ? folder : destination;
  for (const std::string& n : names) {
    const std::u16string w = plat::utf8_to_utf16(n);
    pairs.push_back({join(folder, w), join(to, w)});
    ++found;
  }
  if (found == 0) {
    log(ERR_NOT_FOUND, u"%s: Cannot find any match files from[%s]", fn, search);
    return ERR_NOT_FOUND;
  }
  return 0;
}

DWORD DRFileList::GetCopyFileNames(const std::u16string& name, std::vector<std::u16string>& names) {
  if (entries_.empty()) {
    log(ERR_GEN_FAILURE, u"%s: there is no file list to operate yet", u"DRFileList::GetCopyFileNames");
    return ERR_GEN_FAILURE;
  }
  for (const FileListElement& e : entries_) {
    std::u16string src, tgt, dst;
    GetFilePathInfo(e.Name, src, tgt, dst);
    if (!iequals(src, name)) continue;
    for (const std::u16string& v : e.Values) {
      std::u16string s, t, d2;
      GetFilePathInfo(v, s, t, d2);
      names.push_back(s);
    }
    return 0;
  }
  return 0;
}

}  // namespace devinject
