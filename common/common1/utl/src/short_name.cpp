#include "utl/short_name.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/last_error.h"
#include "platform/short_names.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/file_handle.h"
#include "utl/path.h"
#include "utl/stream.h"

namespace {

char folded(char c) {
  if (c == '\\') return '/';
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (folded(a[i]) != folded(b[i])) return false;
  return true;
}

// A move that never replaces an existing target, as the system's move does
// without its replace flag; the Windows error on failure.
uint32_t move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno == EEXIST ? plat::ERROR_ALREADY_EXISTS : plat::win_error_from_errno(errno);
}

// The path with each run of separators as one and no trailing one: the
// entry the system opens, which the long form names the same way.
std::string plain_form(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

reserve_short_path_name_s::reserve_short_path_name_s(const char* path, uint32_t disposition, void* transaction)
    : _transaction(transaction) {
  ZKTR_ENTRY("reserve_short_path_name_s::reserve_short_path_name_s");
  if (!path || disposition == zk_open_existing || transaction) return;
  std::string mapped;
  if (!plat::map_engine_path(path, &mapped, false)) return;
  // Without an alias a path is its own long form: no look-up for every file created.
  if (!plat::has_short_names()) return;
  // Spelled "a//b" or "a/b/", the path is "a/b": compared as given, it
  // differed from its own long form, and the entry it names was moved aside.
  const std::string host = plain_form(mapped);
  std::string long_form;
  if (!plat::get_long_path_name(host, &long_form) || long_form.size() >= path_n::max_path ||
      equal_ignoring_case(long_form, host))
    return;
  // The owner: the long form up to the end of the first component that differs.
  size_t diff = 0;
  while (diff < long_form.size() && diff < host.size() && folded(long_form[diff]) == folded(host[diff])) ++diff;
  const size_t cut = long_form.find('/', diff);
  _owner = cut == std::string::npos ? long_form : long_form.substr(0, cut);
  const std::string dir = _owner.substr(0, _owner.find_last_of('/') + 1);
  utl_stream_c text;
  for (unsigned counter = 0;; ++counter) {
    char name[32];
    std::snprintf(name, sizeof name, "%u.zkx", counter);
    _temporary = dir + name;
    if (strlen(name) > 12) {
      ZKTR_PRINT(TR_ERROR, "no usable tmp name '%s'\n", _temporary.c_str());
      break;
    }
    const uint32_t err = move_no_replace(_owner, _temporary);
    if (err == 0) {
      _moved = true;
      break;
    }
    if (err != plat::ERROR_ALREADY_EXISTS) {
      ZKTR_PRINT(TR_ERROR, "unable rename '%s' to tmp name '%s', %s\n", _owner.c_str(), _temporary.c_str(),
                 text.add_system_error_text(false, int(err)));
      break;
    }
  }
}

reserve_short_path_name_s::~reserve_short_path_name_s() {
  ZKTR_ENTRY("reserve_short_path_name_s::~reserve_short_path_name_s");
  if (!_moved) return;
  const uint32_t err = move_no_replace(_temporary, _owner);
  if (err) {
    utl_stream_c text;
    ZKTR_PRINT(TR_ERROR, "unable restore filename from '%s' to '%s', %s\n", _temporary.c_str(), _owner.c_str(),
               text.add_system_error_text(false, int(err)));
  }
}
