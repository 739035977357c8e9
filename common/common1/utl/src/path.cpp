#include "utl/path.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <stdlib.h>

#include "platform/last_error.h"
#include "platform/path_parts.h"
#include "platform/short_names.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/multi_lang.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace path_n {
namespace {

constexpr size_t guid_root_len = 48;
constexpr const char* shadow_prefix = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
constexpr size_t shadow_prefix_len = 46;
constexpr size_t pseudo_len = 11;

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string backslashed(const char* p) {
  std::string s(p);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

bool begins_nocase(const char* s, const char* prefix) {
  return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// End of the shadow-copy root in p (already known to be a shadow-copy path).
size_t shadow_root_end(const char* p) {
  size_t i = shadow_prefix_len;
  while (p[i] && !is_sep(p[i])) ++i;
  return i;
}

void copy_cut(const std::string& s, char* dst, size_t size) {
  if (!size) return;
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  memcpy(dst, s.data(), n);
  dst[n] = 0;
}

// True when the first component of a relative-looking path is a root that a
// ".." must not remove: "X:" or a "\\..." prefix kept by the standard form.
bool is_root_component(const std::string& c) {
  return (c.size() == 2 && is_letter(c[0]) && c[1] == ':') || (c.size() >= 2 && c[0] == '\\' && c[1] == '\\');
}

}  // namespace

void standard_dir_path(const char* src, char* dst, size_t size, bool strip_prefix) {
  ZKTR_ENTRY("path_n::standard_dir_path");
  if (!dst || size == 0) return;
  dst[0] = 0;
  if (!src) return;
  if (is_volume_guid_path(src, true)) strip_prefix = false;
  const size_t len = strnlen(src, size);
  size_t keep = 0, start = 0;
  auto keep_to_separator = [&](size_t from) {
    size_t k = from;
    for (size_t i = from; i + 2 <= size && src[i]; ++i) {
      if (is_sep(src[i])) {
        k = i + 1;
        break;
      }
    }
    return k;
  };
  if (len > 8 && begins_nocase(src, "\\\\?\\UNC\\")) {
    keep = keep_to_separator(8);
  } else if (len > 4 && strncmp(src, "\\\\?\\", 4) == 0) {
    if (strip_prefix) start = 4;
    else keep = 4;
  } else if (len > 2 && is_sep(src[0]) && is_sep(src[1])) {
    // A share, whichever separators name it: the leading pair is no repeat.
    keep = keep_to_separator(2);
  }
  if (len == 2 && src[1] == ':') {
    copy_cut(std::string(src, 2), dst, size);
    return;
  }
  size_t out = 0;
  for (; out < keep && out + 1 < size; ++out) dst[out] = src[out];
  bool dot = false;
  size_t r = keep ? keep : start;
  for (; r + 1 < size && src[r] && out + 1 < size; ++r) {
    const char c = src[r];
    if (is_sep(c)) {
      if (out > 0 && dst[out - 1] == '/') continue;
      dst[out++] = '/';
      continue;
    }
    if (c == '.') {
      const char next = src[r + 1];
      if (out == 0 || (dst[out - 1] == '/' && (next == '.' || is_sep(next) || next == 0))) dot = true;
    }
    dst[out++] = c;
  }
  dst[out] = 0;
  if (out <= 1 || (out == 3 && dst[1] == ':')) return;
  const char* device_at = strip_prefix ? dst : (out > 4 ? dst + 4 : nullptr);
  if (out > 18 && dst[1] != ':' && device_at && strncmp(device_at, "GLOBALROOT/Device/", 18) == 0) {
    if (!strchr(device_at + 18, '/') && out + 2 <= size) {
      dst[out++] = '/';
      dst[out] = 0;
    }
    return;
  }
  if (dst[out - 1] == '/') dst[--out] = 0;
  if (dot) _normalize_path(dst, size);
}

void _normalize_path(char* buf, size_t size) {
  ZKTR_ENTRY("path_n::_normalize_path");
  if (!buf || size == 0) return;
  const std::string text(buf, strnlen(buf, size));
  const bool absolute = !text.empty() && text[0] == '/';
  std::vector<std::string> kept;
  for (std::string& c : plat::path_parts(text)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A ".." never climbs above the start: it stops at "/", at a drive or
      // UNC root, and is kept when a relative path has nothing to remove.
      if (!kept.empty() && kept.back() != ".." && !(kept.size() == 1 && !absolute && is_root_component(kept[0]))) {
        kept.pop_back();
      } else if (!absolute && (kept.empty() || kept.back() == "..")) {
        kept.push_back(c);
      }
      continue;
    }
    kept.push_back(std::move(c));
  }
  std::string result = plat::joined_path(absolute ? "/" : "", kept);
  if (result.empty()) result = ".";
  if (result.size() == 2 && is_letter(result[0]) && result[1] == ':') result += '/';
  if (result.size() > max_path - 1) result.resize(max_path - 1);
  copy_cut(result, buf, size);
}

char16_t* path_to_wide_char_path(const char* path, char16_t* wide, bool long_prefix) {
  ZKTR_ENTRY("path_n::path_to_wide_char_path");
  if (!wide) return wide;
  wide[0] = 0;
  if (!path || !*path) return wide;
  char std_form[max_path];
  if (is_volume_guid_path(path, true)) {
    copy_cut(path, std_form, sizeof std_form);
  } else {
    standard_dir_path(path, std_form, sizeof std_form, true);
  }
  std::string text;
  const size_t len = strlen(std_form);
  if (long_prefix && std_form[0] && std_form[1] == ':') {
    text = std::string("\\\\?\\") + std_form;
  } else if (long_prefix && len > 2 && std_form[0] == '\\' && std_form[1] == '\\' && std_form[2] != '?') {
    text = std::string("\\\\?\\UNC") + (std_form + 1);
  } else if (long_prefix && len > 10 && strncmp(std_form, "GLOBALROOT", 10) == 0) {
    text = std::string("\\\\?\\") + std_form;
  } else {
    text = std_form;
  }
  if (text.size() > max_path - 1) text.resize(max_path - 1);
  for (char& c : text)
    if (c == '/') c = '\\';
  int units = int(max_path);
  if (!multi_lang_str_n::utf8_to_unicode(text.c_str(), wide, &units)) wide[0] = 0;
  return wide;
}

char* wide_char_path_to_path(const char16_t* wide, char* out) {
  ZKTR_ENTRY("path_n::wide_char_path_to_path");
  if (!out) return out;
  out[0] = 0;
  if (!wide) return out;
  int bytes = int(max_path);
  if (!multi_lang_str_n::unicode_to_utf8(wide, out, &bytes)) out[0] = 0;
  return out;
}

char* combine_full_path(char* dst, const char* format, ...) {
  ZKTR_ENTRY("path_n::combine_full_path");
  if (!dst) return dst;
  char work[max_path];
  work[0] = 0;
  va_list args;
  va_start(args, format);
  vsnprintf(work, sizeof work, format ? format : "", args);
  va_end(args);
  const char* from = work;
  std::string s;
  if (work[0] && work[1] == ':' && work[2] == '/' && work[3] == '/') {
    s.assign(work, 3);
    s += work + 4;
    from = s.c_str();
  }
  copy_cut(from, dst, max_path);
  return dst;
}

const char* file_from_path(const char* path, bool slash_only) {
  if (!path) return path;
  const char* slash = strrchr(path, '/');
  const char* result = slash ? slash + 1 : path;
  if (!slash_only) {
    const char* back = strrchr(path, '\\');
    if (back && back + 1 > result) result = back + 1;
  }
  return result;
}

const char* dir_from_path(const char* path, utl_stream_c& out) {
  out.truncate(0);
  if (path) {
    const char* slash = strrchr(path, '/');
    if (slash) out << utl_stream_c(path, size_t(slash - path) + 1);
  }
  return out.c_str();
}

std::string parent_dir_path(const char* path) {
  ZKTR_ENTRY("path_n::parent_dir_path");
  if (!path) return {};
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (!s.empty() && s.back() == '/') s.pop_back();
  const size_t cut = s.rfind('/');
  if (cut == std::string::npos) return s;
  char root[max_path];
  if (is_unc_path(path) && unc_share_root(path, root)) {
    const size_t root_len = strlen(root) - 1;
    if (cut < root_len) return s;
  }
  return s.substr(0, cut);
}

char* unc_share_root(const char* path, char* dst) {
  if (!path || !dst || !is_unc_path(path)) return nullptr;
  const std::string b = backslashed(path);
  const size_t prefix = begins_nocase(b.c_str(), "\\\\?\\UNC\\") ? 8 : 2;
  std::string root(path, prefix);
  size_t i = prefix;
  for (int part = 0; part < 2; ++part) {
    while (i < b.size() && b[i] != '\\') root += b[i++];
    root += '\\';
    if (i < b.size()) ++i;
  }
  copy_cut(root, dst, max_path);
  return dst;
}

bool drive_name_from_path(const char* path, char* dst) {
  ZKTR_ENTRY("path_n::drive_name_from_path");
  if (!path || !dst) return false;
  if (is_volume_guid_path(path, true)) {
    std::string r = backslashed(std::string(path, guid_root_len).c_str());
    r += '\\';
    copy_cut(r, dst, max_path);
    return true;
  }
  if (is_shadow_copy_path(path)) return get_root_volumeshadowcopy(path, dst) != nullptr;
  if (is_unc_path(path)) return unc_share_root(path, dst) != nullptr;
  const size_t len = strlen(path);
  if (len < 2) return false;
  if (is_letter(path[0]) && path[1] == ':') {
    const char r[4] = {char(toupper(static_cast<unsigned char>(path[0]))), ':', '\\', 0};
    copy_cut(r, dst, max_path);
    return true;
  }
  const std::string b = backslashed(path);
  if (b.compare(0, 2, "\\\\") == 0) {
    size_t end = b.size();
    int seps = 0;
    for (size_t i = 2; i < b.size(); ++i) {
      if (b[i] == '\\' && ++seps == 2) {
        end = i;
        break;
      }
    }
    copy_cut(b.substr(0, end) + '\\', dst, max_path);
    return true;
  }
  return false;
}

bool is_full_path_name(const char* path) {
  if (!path || !*path) return false;
  if (path[0] == '/' || path[0] == '~') return true;
  if (is_letter(path[0]) && path[1] == ':' && is_sep(path[2])) return true;
  return path[0] == '\\' && path[1] == '\\' && path[2];
}

bool is_volume_guid_path(const char* path, bool any_depth) {
  if (!path) return false;
  const size_t len = strlen(path);
  if (len < guid_root_len) return false;
  if (!is_sep(path[0]) || !is_sep(path[1]) || (path[2] != '?' && path[2] != '.') || !is_sep(path[3]))
    return false;
  if (strncasecmp(path + 4, "Volume", 6) != 0) return false;
  if (any_depth) return true;
  return len == guid_root_len || (len == guid_root_len + 1 && is_sep(path[guid_root_len]));
}

const char* volume_guid_relative_path(const char* path) {
  if (!is_volume_guid_path(path, true)) return nullptr;
  if (!is_sep(path[guid_root_len])) return path + strlen(path);
  return path + guid_root_len + 1;
}

bool is_same_volume_guid(const char* path, const char* volume_root) {
  if (!path || !volume_root) return false;
  const std::string root = backslashed(volume_root);
  return strncasecmp(path, root.c_str(), guid_root_len) == 0;
}

bool is_unc_path(const char* path) {
  if (!path) return false;
  const std::string b = backslashed(path);
  if (b.compare(0, 2, "\\\\") != 0) return false;
  return begins_nocase(b.c_str(), "\\\\?\\UNC\\") || b.compare(0, 4, "\\\\?\\") != 0;
}

bool is_shadow_copy_path(const char* path) {
  if (!path) return false;
  return backslashed(path).compare(0, shadow_prefix_len, shadow_prefix) == 0;
}

const char* shadow_copy_relative_path(const char* path) {
  if (!is_shadow_copy_path(path)) return nullptr;
  const size_t end = shadow_root_end(path);
  return path[end] ? path + end + 1 : path + end;
}

char* get_root_volumeshadowcopy(const char* path, char* dst) {
  if (!dst || !is_shadow_copy_path(path)) return nullptr;
  copy_cut(std::string(path, shadow_root_end(path)), dst, max_path);
  return dst;
}

bool is_volume_pseudo_path(const char* path) {
  if (!path) return false;
  const size_t len = strlen(path);
  return len >= pseudo_len && strcmp(path + len - pseudo_len, volume_pseudo_suffix) == 0;
}

namespace {

// The rewrite on a UTF-8 copy; false leaves out untouched.
bool pseudo_to_device(const char* path, std::string& out) {
  if (!is_volume_pseudo_path(path)) return false;
  std::string s = backslashed(path);
  size_t cut = s.size() - pseudo_len;
  if (cut > 0 && s[cut - 1] == '\\') {
    while (cut > 0 && s[cut - 1] == '\\') --cut;
    s.resize(cut);
  }
  const bool drive = s.size() > 1 && s[1] == ':';
  const bool long_drive = s.compare(0, 4, "\\\\?\\") == 0 && s.size() > 5 && s[5] == ':';
  if (drive || long_drive) {
    if (drive && s.size() == 2) {
      s = std::string("\\\\.\\") + s[0] + ':';
    } else if (!(long_drive && s.size() == 6)) {
      // A directory: the volume mounted there.
      std::string host;
      if (!plat::map_engine_path(s, &host, false)) return false;
      s = plat::volume_mounted_at(host);
      if (s.empty()) return false;
    }
  }
  if (!s.empty() && s.back() == '\\') s.pop_back();
  out = s;
  return true;
}

}  // namespace

bool volume_pseudo_path_to_device_path(utl_stream_c& path) {
  ZKTR_ENTRY("path_n::volume_pseudo_path_to_device_path");
  std::string out;
  if (!pseudo_to_device(path.c_str(), out)) return false;
  path.truncate(0);
  path << out.c_str();
  return true;
}

bool volume_pseudo_path_to_device_path(char16_t* wide) {
  ZKTR_ENTRY("path_n::volume_pseudo_path_to_device_path");
  if (!wide) return false;
  char text[max_path];
  int bytes = int(max_path);
  if (!multi_lang_str_n::unicode_to_utf8(wide, text, &bytes)) return false;
  std::string out;
  if (!pseudo_to_device(text, out)) return false;
  int units = int(max_path);
  return multi_lang_str_n::utf8_to_unicode(out.c_str(), wide, &units);
}

const char* to_backslash_path(const char* path, utl_stream_c& out) {
  out.truncate(0);
  if (path) out << backslashed(path).c_str();
  return out.c_str();
}

bool is_stream_in_path(const char* file, const char* candidate, bool allow_equal) {
  if (!file || !candidate) return false;
  const size_t flen = strlen(file);
  if (flen < 2) return false;
  const char* rest = candidate;
  if (is_letter(rest[0]) && rest[1] == ':' && is_sep(rest[2])) rest += 3;
  const char* colon = strrchr(rest, ':');
  if (!colon) return false;
  const bool prefix = utl_n::utf8_prefix_strnicmp(file, candidate) == 0;
  if (allow_equal && strlen(candidate) == flen && prefix) return true;
  return colon == candidate + flen && prefix;
}

bool stream_path_to_file(const char* stream_path, char* dst) {
  if (!stream_path || !dst) return false;
  const size_t len = strlen(stream_path);
  if (len < 2 || len > max_path - 1 || !is_stream_in_path(stream_path, stream_path, true)) return false;
  size_t from = 0;
  if (is_letter(stream_path[0]) && stream_path[1] == ':') from = 2;
  for (size_t i = from; i < len; ++i)
    if (is_sep(stream_path[i])) from = i + 1;
  const char* colon = strchr(stream_path + from, ':');
  if (!colon) return false;
  copy_cut(std::string(stream_path, size_t(colon - stream_path)), dst, max_path);
  return true;
}

bool is_file_in_dir(const char* dir, const char* path, bool case_sensitive, bool allow_equal) {
  if (!dir || !path) return false;
  size_t m = strlen(dir);
  if (m && is_sep(dir[m - 1])) --m;
  const size_t plen = strlen(path);
  if (!(m < plen || (allow_equal && m == plen))) return false;
  if (case_sensitive) {
    if (strncmp(dir, path, m) != 0) return false;
  } else if (utl_n::utf8_prefix_strnicmp(dir, path) != 0) {
    return false;
  }
  const char at = path[m];
  return is_sep(at) || (allow_equal && at == 0);
}

int pathcmp(const char* a, const char* b) {
  ZKTR_ENTRY("path_n::pathcmp");
  std::u16string wa(max_path, u'\0'), wb(max_path, u'\0');
  path_to_wide_char_path(a, wa.data(), true);
  path_to_wide_char_path(b, wb.data(), true);
  return utl_n::uni_stricmp(wa.c_str(), wb.c_str());
}

bool is_short_name(const char* path, bool* failed) {
  if (failed) *failed = path == nullptr;
  if (!path) return false;
  std::string host;
  // A path the drive table does not hold names no entry: not a short name.
  if (!plat::map_engine_path(path, &host, false)) return false;
  std::string long_form;
  if (!plat::get_long_path_name(host, &long_form)) {
    // Nothing there is no one's short name; whether it exists is the caller's test.
    const uint32_t error = plat::last_error();
    if (failed) *failed = error != plat::ERROR_FILE_NOT_FOUND && error != plat::ERROR_PATH_NOT_FOUND;
    return false;
  }
  // The long form differs only where a component was an alias.
  auto components = [](const std::string& p) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= p.size()) {
      const size_t next = std::min(p.find('/', pos), p.size());
      if (next > pos && p.compare(pos, next - pos, ".") != 0) out.push_back(p.substr(pos, next - pos));
      pos = next + 1;
    }
    return out;
  };
  return components(host) != components(long_form);
}

bool realpath(const char* path, char* dst, int* size) {
  ZKTR_ENTRY("path_n::realpath");
  if (!path || !dst || !size || *size < 0) return false;
  const int given = *size;
  *size = 0;
  const char* volume = strstr(path, "Volume{");
  if (!volume) return false;
  const char* close = strchr(volume, '}');
  if (!close) return false;
  const std::string name = "\\\\?\\" + std::string(volume, size_t(close - volume)) + "}\\";
  if (name.size() >= 260) return false;
  const auto mounts = plat::volume_mount_paths(name);
  if (mounts.empty()) {
    ZKTR_PRINT(TR_ERROR, "no mount path for volume %s\n", name.c_str());
    return false;
  }
  const char* rest = close + 1;
  if (is_sep(*rest)) ++rest;
  std::string result = backslashed((mounts.front() + rest).c_str());
  *size = int(result.size() + 1);
  if (given < *size) return false;
  memcpy(dst, result.c_str(), result.size() + 1);
  return true;
}

bool volume_guid_path_to_mount_path(const char* path, char* dst) {
  ZKTR_ENTRY("path_n::volume_guid_path_to_mount_path");
  if (!dst || !is_volume_guid_path(path, true)) return false;
  char root[max_path];
  if (!drive_name_from_path(path, root)) return false;
  const auto mounts = plat::volume_mount_paths(root);
  if (mounts.empty()) return false;
  const size_t root_len = strlen(root);
  const char* rest = strlen(path) > root_len ? path + root_len : "";
  copy_cut(mounts.front() + rest, dst, max_path);
  return true;
}

bool dir_is_mount_point(const char* path, utl_stream_c& out) {
  ZKTR_ENTRY("path_n::dir_is_mount_point");
  out.truncate(0);
  if (!path || strlen(path) <= 3 || !is_letter(path[0]) || path[1] != ':' || !is_sep(path[2])) return false;
  std::string host;
  if (!plat::map_engine_path(path, &host, false)) return false;
  const std::string name = plat::volume_mounted_at(host);
  if (name.empty()) return false;
  out << name.c_str();
  return true;
}

bool get_final_path_name(const char* path, utl_stream_c& out) {
  ZKTR_ENTRY("path_n::get_final_path_name");
  if (!path) return false;
  std::string host;
  char resolved[PATH_MAX];
  if (!plat::map_engine_path(path, &host, false) || !::realpath(host.c_str(), resolved)) {
    if (host.size()) plat::set_last_error_from_errno();
    const int err = int(plat::last_error());
    utl_stream_c text;
    ZKTR_PRINT(TR_DEBUG, "Fail to open file %s, error <%d>, %s", path, err, text.add_system_error_text(false, err));
    return false;
  }
  std::string engine;
  if (!plat::host_to_engine_path(resolved, &engine)) {
    const int err = int(plat::ERROR_PATH_NOT_FOUND);
    utl_stream_c text;
    ZKTR_PRINT(TR_DEBUG, "Fail to call GetFinalPathNameByHandleW for file %s, error <%d>, %s", path, err,
               text.add_system_error_text(false, err));
    return false;
  }
  char final_name[260];
  standard_dir_path(engine.c_str(), final_name, sizeof final_name, true);
  if (utl_n::utf8_stricmp(final_name, path) == 0) return false;
  out << final_name;
  return true;
}

bool is_volume_root(const char* path) {
  ZKTR_ENTRY("path_n::is_volume_root");
  if (!path || !*path) return false;
  if (is_volume_guid_path(path, false)) return !plat::volume_dir(path).empty();
  char form[max_path];
  standard_dir_path(path, form, sizeof form, true);
  if (strlen(form) == 3 && is_letter(form[0]) && form[1] == ':' && form[2] == '/')
    return !plat::volume_dir(std::string(form, 2)).empty();
  std::string host;
  if (!is_letter(form[0]) || form[1] != ':' || !plat::map_engine_path(form, &host, false)) return false;
  return !plat::volume_mounted_at(host).empty();
}

void* is_dll_func_available(const char16_t* module, const char* function) {
  ZKTR_ENTRY("path_n::is_dll_func_available");
  if (!module || !function) return nullptr;
  char name[max_path];
  int bytes = int(sizeof name);
  if (!multi_lang_str_n::unicode_to_utf8(module, name, &bytes)) return nullptr;
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  void* address = ::dlsym(handle, function);
  if (!address) ZKTR_PRINT(TR_ERROR, "GetProcAddress: did not find %s in %s", function, name);
  ::dlclose(handle);
  return address;
}

}  // namespace path_n
