/*
 * Splits machine identities and turns storage, folder and name into the paths the host will use,
 * along with sizes it can make. Folder and name are checked part by part before anything is
 * joined, so a result can't climb out of the storage with "..". Results are handed over only when
 * every check has passed.
 */
#include "hyperv_platform/hyperv_paths.h"

namespace virtualization::unified_virtual {

hyperv_identity_s split_identity(std::u16string_view identity) {
  hyperv_identity_s out;
  const size_t at = identity.find(u'@');
  if (at == std::u16string_view::npos) {
    out.name = identity;
  } else {
    out.name = identity.substr(0, at);
    out.config_path = identity.substr(at + 1);
  }
  return out;
}

namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// What must not reach a path the host resolves: separators, drive colons,
// NULs, and the characters Windows refuses in a name.
bool is_bad_char(char16_t c) {
  return c < 0x20 || is_separator(c) || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
         c == u'>' || c == u'|';
}

void append_normalized(std::u16string& out, std::u16string_view part) {
  for (char16_t c : part) out.push_back(c == u'/' ? u'\\' : c);
}

}  // namespace

bool is_plain_name(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (is_bad_char(c)) return false;
  return true;
}

bool is_relative_folder(std::u16string_view folder) {
  // One trailing separator is allowed, and an empty folder means the storage itself. "a\b\"
  // passes; "\a", "a\\b" and "a\..\b" fail, because each has a part that isn't a plain name.
  if (!folder.empty() && is_separator(folder.back())) folder.remove_suffix(1);
  if (folder.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < folder.size() && !is_separator(folder[end])) ++end;
    if (!is_plain_name(folder.substr(start, end - start))) return false;
    if (end == folder.size()) return true;
    start = end + 1;
  }
}

namespace {

// storage, then a separator unless it ends with one, then the folder without
// a trailing separator.
bool join_folder(std::u16string_view storage, std::u16string_view folder, std::u16string& out) {
  if (storage.empty() || !is_relative_folder(folder)) return false;
  // The storage may hold colons and separators, so only an embedded NUL is refused.
  if (storage.find(u'\0') != std::u16string_view::npos) return false;
  if (!folder.empty() && is_separator(folder.back())) folder.remove_suffix(1);
  out.clear();
  append_normalized(out, storage);
  if (!folder.empty()) {
    // Storage "D:\" already ends in a separator and gets no second one.
    if (out.back() != u'\\') out.push_back(u'\\');
    append_normalized(out, folder);
  }
  return true;
}

}  // namespace

bool disk_file_path(std::u16string_view storage, std::u16string_view folder, std::u16string_view name,
                    int32_t os_code, std::u16string& out) {
  if (!is_plain_name(name)) return false;
  std::u16string path;
  if (!join_folder(storage, folder, path)) return false;
  if (path.back() != u'\\') path.push_back(u'\\');
  path.append(name);
  path.append(makes_vhdx(os_code) ? u".vhdx" : u".vhd");
  out = std::move(path);
  return true;
}

bool vm_data_root(std::u16string_view storage, std::u16string_view folder, std::u16string& out) {
  // A machine needs a folder argument, whereas disk_file_path accepts an empty one.
  if (folder.empty()) return false;
  return join_folder(storage, folder, out);
}

bool disk_size_bytes(uint64_t size_mb, uint32_t bytes_per_sector, uint64_t& bytes) {
  if (bytes_per_sector == 0) return false;
  const uint64_t even = size_mb + (size_mb & 1);
  // The first test catches the rounding wrapping to 0 at UINT64_MAX, the second the multiplication
  // overflowing.
  if (even < size_mb || even > UINT64_MAX / 1048576) return false;
  // Odd megabytes go up to even, then bytes go down to whole sectors: 1 MB with 520-byte sectors
  // becomes 2097152, then 4032 * 520 = 2096640.
  bytes = even * 1048576 / bytes_per_sector * bytes_per_sector;
  return true;
}

bool is_usual_sector_size(uint32_t bytes_per_sector) {
  // A power of two shares no bit with its predecessor: 512 & 511 is 0, 520 & 519 is not.
  return bytes_per_sector >= 512 && bytes_per_sector <= 4096 && (bytes_per_sector & (bytes_per_sector - 1)) == 0;
}

}  // namespace virtualization::unified_virtual
