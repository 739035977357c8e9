/*
 * Keeps reparse point data beside the file system rather than in it: one small text file per
 * entry, in the reparse store directory, named by a hash of the entry's resolved path. Writing,
 * reading and removing all go through reparse_canonical and entry_file, so two spellings of one
 * path meet at the same file. The path is stored inside as well, and a read believes a file only
 * if that path matches.
 */
#include "platform/reparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/resolved_dir.h"
#include "platform/win_error.h"

namespace plat {
namespace {


// The entry's path with its directory resolved; the entry itself (a link)
// is never followed.
std::string reparse_canonical(const std::string& host_path) {
  // Trailing slashes go first: "/a/link/" would otherwise leave resolved_entry an empty name, and
  // its directory part would follow the link.
  std::string p = host_path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return resolved_entry(p);
}

std::string entry_file(const std::string& canonical_path) { return reparse_store() + "/" + store_key(canonical_path); }

std::string to_hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Takes lower-case digits only, as to_hex writes them; "0aff" gives the bytes 10 and 255. A bad
// digit leaves the bytes before it in out, so callers must ignore or clear out on failure.
bool from_hex(const std::string& s, std::vector<uint8_t>* out, size_t limit) {
  if (s.size() % 2 || s.size() / 2 > limit) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = v(s[i]), lo = v(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

}  // namespace

std::string reparse_store() { return host_path("reparse"); }

bool set_reparse_info(const std::string& host_path_, const reparse_info_s& info) {
  struct stat st{};
  // lstat, so a link whose target is missing can carry reparse data too.
  if (::lstat(host_path_.c_str(), &st) != 0) return fail_with_error(ERROR_FILE_NOT_FOUND);
  if (info.data.size() > max_reparse_data) return fail_with_error(ERROR_INVALID_PARAMETER);
  if (!make_dirs(reparse_store())) return fail_with_error(win_error_from_errno(errno));
  const std::string path = reparse_canonical(host_path_);
  const std::string file = entry_file(path);
  // Written aside and renamed over the old file, so a reader finds the old record or the new one,
  // not half of either.
  const std::string tmp = file + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "path=" << path << "\nkind=" << info.kind << "\ntag=" << info.tag << "\nguid=" << to_hex(info.guid, 16)
        << "\ndata=" << to_hex(info.data.data(), info.data.size()) << "\n";
    out.flush();
    if (!out) return fail_with_error(win_error_from_errno(errno ? errno : EIO));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail_with_error(win_error_from_errno(errno));
  return true;
}

bool get_reparse_info(const std::string& host_path_, reparse_info_s* out) {
  // Nothing was ever recorded: no path resolution (a readlink per directory component).
  if (::access(reparse_store().c_str(), F_OK) != 0) return fail_with_error(ERROR_NOT_A_REPARSE_POINT);
  const std::string path = reparse_canonical(host_path_);
  std::ifstream in(entry_file(path));
  if (!in) return fail_with_error(ERROR_NOT_A_REPARSE_POINT);
  reparse_info_s info;
  bool same = false;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "path") {
      same = value == path;
    } else if (key == "kind") {
      info.kind = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "tag") {
      info.tag = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "guid") {
      std::vector<uint8_t> g;
      if (from_hex(value, &g, 16) && g.size() == 16) std::copy(g.begin(), g.end(), info.guid);
    } else if (key == "data") {
      if (!from_hex(value, &info.data, max_reparse_data)) info.data.clear();
    }
  }
  // Another path with the same hash is not this entry.
  if (!same) return fail_with_error(ERROR_NOT_A_REPARSE_POINT);
  if (out) *out = std::move(info);
  return true;
}

bool remove_reparse_info(const std::string& host_path_) {
  // No record, or one that belongs to another path with the same hash, counts as already removed.
  if (!get_reparse_info(host_path_, nullptr)) return true;
  const std::string path = reparse_canonical(host_path_);
  if (::unlink(entry_file(path).c_str()) != 0 && errno != ENOENT) return fail_with_error(win_error_from_errno(errno));
  return true;
}

}  // namespace plat
