#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"

namespace plat {
namespace {

struct ini_s {
  std::vector<std::u16string> lines;
  bool utf16 = false;
  bool crlf = true;
};

char16_t upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  return c;
}

bool ieq(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

bool blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::u16string_view trim(std::u16string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The section a line opens, if it is a section line.
bool section_of(std::u16string_view line, std::u16string_view* name) {
  line = trim(line);
  if (line.size() < 2 || line.front() != u'[') return false;
  const size_t close = line.find(u']');
  if (close == std::u16string_view::npos) return false;
  *name = trim(line.substr(1, close - 1));
  return true;
}

// The key and value of a key line (comments and blank lines have none).
bool key_of(std::u16string_view line, std::u16string_view* key, std::u16string_view* value) {
  line = trim(line);
  if (line.empty() || line.front() == u';' || line.front() == u'[') return false;
  const size_t eq = line.find(u'=');
  *key = trim(line.substr(0, eq));
  *value = eq == std::u16string_view::npos ? std::u16string_view() : trim(line.substr(eq + 1));
  return true;
}

bool host_file(const char16_t* file, std::string* host) {
  if (!file || !*file) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  return map_engine_path(utf16_to_utf8(file), host, false);
}

// Reads the file; a missing one is empty (with *exists false).
bool read_ini(const std::string& host, ini_s* ini, bool* exists) {
  *exists = false;
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    set_last_error_from_errno();
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  if (uint64_t(st.st_size) > max_profile_bytes) {
    ::close(fd);
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::string bytes(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  bytes.resize(got);
  *exists = true;
  std::u16string text;
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
    ini->utf16 = true;
    text = utf16le_units(bytes.data() + 2, bytes.size() - 2);
  } else {
    text = utf8_to_utf16(bytes);
    if (utf16_to_utf8(text) != bytes) {  // not UTF-8: the bytes as Latin-1
      text.clear();
      for (char c : bytes) text.push_back(char16_t(uint8_t(c)));
    }
  }
  ini->crlf = text.find(u"\r\n") != std::u16string::npos || text.find(u'\n') == std::u16string::npos;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    ini->lines.push_back(std::move(line));
    start = end + 1;
  }
  return true;
}

bool write_ini(const std::string& host, const ini_s& ini) {
  struct stat st{};
  mode_t mode = 0644;
  if (::stat(host.c_str(), &st) == 0) {
    if (!(st.st_mode & S_IWUSR)) {
      set_last_error(ERROR_ACCESS_DENIED);
      return false;
    }
    mode = st.st_mode & 07777;
  }
  std::u16string text;
  for (const auto& l : ini.lines) text += l + (ini.crlf ? u"\r\n" : u"\n");
  std::string bytes;
  if (ini.utf16) {
    bytes = "\xFF\xFE";
    append_utf16le(bytes, text);
  } else {
    bytes = utf16_to_utf8(text);
  }
  return write_file_atomic(host, bytes, mode);
}

// The lines [begin, end) of a section's body; begin is npos without one.
void find_section(const ini_s& ini, std::u16string_view name, size_t* head, size_t* begin, size_t* end) {
  *head = *begin = *end = std::u16string::npos;
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    std::u16string_view s;
    if (!section_of(ini.lines[i], &s)) continue;
    if (*begin != std::u16string::npos) {
      *end = i;
      return;
    }
    if (ieq(s, name)) {
      *head = i;
      *begin = i + 1;
    }
  }
  if (*begin != std::u16string::npos) *end = ini.lines.size();
}

uint32_t give(const std::u16string& s, char16_t* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  const uint32_t n = uint32_t(std::min<size_t>(s.size(), size - 1));
  std::memcpy(buffer, s.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return n;
}

}  // namespace

uint32_t get_private_profile_string(const char16_t* section, const char16_t* key, const char16_t* def,
                                    char16_t* buffer, uint32_t size, const char16_t* file) {
  std::u16string fallback = def ? def : u"";
  while (!fallback.empty() && fallback.back() == u' ') fallback.pop_back();
  std::string host;
  ini_s ini;
  bool exists = false;
  if (!host_file(file, &host) || !read_ini(host, &ini, &exists)) return give(fallback, buffer, size);
  size_t head = std::u16string::npos, begin = std::u16string::npos, end = std::u16string::npos;
  if (section) find_section(ini, section, &head, &begin, &end);
  if ((begin != std::u16string::npos && !key) || !section) {
    // The names, each with its NUL, and a final NUL; a short buffer ends
    // with two NULs at size - 2.
    std::u16string list;
    for (size_t i = section ? begin : 0; i < (section ? end : ini.lines.size()); ++i) {
      std::u16string_view k, v;
      if (section ? key_of(ini.lines[i], &k, &v) : section_of(ini.lines[i], &k)) list.append(k).push_back(0);
    }
    if (!buffer || size < 2) return 0;
    if (list.size() + 1 > size) {
      list.resize(size - 2);
      list.push_back(0);
      std::memcpy(buffer, list.data(), list.size() * sizeof(char16_t));
      buffer[size - 1] = 0;
      set_last_error(ERROR_MORE_DATA);
      return size - 2;
    }
    std::memcpy(buffer, list.data(), list.size() * sizeof(char16_t));
    buffer[list.size()] = 0;
    set_last_error(0);
    return uint32_t(list.empty() ? 0 : list.size());
  }
  if (begin != std::u16string::npos)
    for (size_t i = begin; i < end; ++i) {
      std::u16string_view k, v;
      if (!key_of(ini.lines[i], &k, &v) || !ieq(k, key)) continue;
      if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      set_last_error(0);
      return give(std::u16string(v), buffer, size);
    }
  set_last_error(ERROR_FILE_NOT_FOUND);
  return give(fallback, buffer, size);
}

bool write_private_profile_string(const char16_t* section, const char16_t* key, const char16_t* value,
                                  const char16_t* file) {
  std::string host;
  ini_s ini;
  bool exists = false;
  if (!section) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!host_file(file, &host) || !read_ini(host, &ini, &exists)) return false;
  size_t head, begin, end;
  find_section(ini, section, &head, &begin, &end);
  if (!key) {
    if (head == std::u16string::npos) return true;
    ini.lines.erase(ini.lines.begin() + long(head), ini.lines.begin() + long(end));
    return write_ini(host, ini);
  }
  if (begin == std::u16string::npos) {
    if (!value) return true;
    ini.lines.push_back(u"[" + std::u16string(section) + u"]");
    begin = end = ini.lines.size();
  }
  for (size_t i = begin; i < end; ++i) {
    std::u16string_view k, v;
    if (!key_of(ini.lines[i], &k, &v) || !ieq(k, key)) continue;
    if (value)
      ini.lines[i] = std::u16string(k) + u"=" + value;
    else
      ini.lines.erase(ini.lines.begin() + long(i));
    return write_ini(host, ini);
  }
  if (!value) return true;
  // After the section's last key line, before blank lines that end it.
  size_t at = end;
  while (at > begin && trim(ini.lines[at - 1]).empty()) --at;
  ini.lines.insert(ini.lines.begin() + long(at), std::u16string(key) + u"=" + value);
  return write_ini(host, ini);
}

}  // namespace plat
