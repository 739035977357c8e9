// The Oracle client's net files (tnsnames.ora, sqlnet.ora) and vCenter's
// vpxd.cfg: small text readers, each bounded, and the one rewrite of a
// tnsnames.ora HOST value, which replaces the file whole.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "application_discovery/vtc_mng.h"
#include "platform/atomic_file.h"
#include "platform/unique_fd.h"
#include "platform/volumes.h"
#include "utl/program_dirs.h"

namespace {

bool vtc_files_is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string vtc_files_trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && vtc_files_is_blank(s[b])) ++b;
  while (e > b && vtc_files_is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string vtc_files_upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool vtc_files_ends_with(const std::string& s, const std::string& end, bool ignore_case) {
  if (s.size() < end.size()) return false;
  const std::string tail = s.substr(s.size() - end.size());
  return ignore_case ? strcasecmp(tail.c_str(), end.c_str()) == 0 : tail == end;
}

// The host file of an engine path.
bool vtc_files_host_path(const std::string& path, std::string& host) {
  return !path.empty() && plat::map_engine_path(path, &host);
}

constexpr const char* vtc_cfg_tail = "\\Application Data\\VMware\\VMware VirtualCenter\\vpxd.cfg";

}  // namespace

bool vtc_mng_c::_read_bounded_file(const std::string& path, std::string& text) {
  text.clear();
  std::string host;
  if (!vtc_files_host_path(path, host)) return false;
  plat::unique_fd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > file_limit) return false;
  text.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  // A file that shrank while read is taken as far as it went.
  text.resize(got);
  return true;
}

bool vtc_mng_c::_tns_path_from_driver(std::string& path) {
  path = vtc_files_upper(vtc_files_trimmed(path));
  static const std::string driver_end = "BIN\\SQORA32.DLL";
  if (!vtc_files_ends_with(path, driver_end, false)) return false;
  path.resize(path.size() - driver_end.size());
  path += "NETWORK\\ADMIN\\tnsnames.ora";
  return true;
}

bool vtc_mng_c::_find_tns_host(const std::string& text, const std::string& service, size_t& start, size_t& length) {
  const size_t n = text.size();
  int64_t depth = 0;
  size_t entry = 0;
  size_t name_end = std::string::npos;
  bool name_begun = false;
  const size_t last_eq = text.rfind('=');
  for (size_t i = 0; i < n && name_end == std::string::npos; ++i) {
    const char c = text[i];
    if (depth == 0 && c != '#' && !vtc_files_is_blank(c)) name_begun = true;
    if (c == '#') {
      const size_t lf = text.find('\n', i);
      if (lf == std::string::npos) return false;
      // A comment between entries moves the next entry's start past it; one
      // after an entry's name has begun leaves the name alone.
      if (depth == 0 && !name_begun) entry = lf + 1;
      i = lf;
      continue;
    }
    if (c == '(') {
      ++depth;
      continue;
    }
    if (c != ')') continue;
    if (depth == 0) return false;
    if (--depth > 0) continue;
    size_t p = entry;
    while (p < n && vtc_files_is_blank(text[p])) ++p;
    if (last_eq == std::string::npos || last_eq < p) return false;
    // The name ends at an "=" inside the entry: one that would run past the
    // entry's end matches no service (and the scan stays linear).
    const void* hit = p < i ? std::memchr(text.data() + p, '=', i - p) : nullptr;
    if (!hit) {
      entry = i + 1;
      name_begun = false;
      continue;
    }
    const size_t eq = size_t(static_cast<const char*>(hit) - text.data());
    size_t e = eq;
    while (e > p && vtc_files_is_blank(text[e - 1])) --e;
    // A name longer than the name buffer matches no service.
    if (e - p <= tns_name_limit && e - p == service.size() &&
        strncasecmp(text.data() + p, service.data(), service.size()) == 0)
      name_end = e;
    else {
      entry = i + 1;
      name_begun = false;
    }
  }
  if (name_end == std::string::npos) return false;
  const size_t key = text.find("HOST", name_end);
  if (key == std::string::npos) return false;
  const size_t eq = text.find('=', key + 4);
  if (eq == std::string::npos) return false;
  const size_t close = text.find(')', eq);
  if (close == std::string::npos) return false;
  size_t b = eq;
  while (b < close && (vtc_files_is_blank(text[b]) || text[b] == '=')) ++b;
  if (b >= close) return false;
  size_t e = close;
  while (e > b && (vtc_files_is_blank(text[e - 1]) || text[e - 1] == ')')) --e;
  start = b;
  length = e - b;
  return true;
}

bool vtc_mng_c::_read_line(const std::string& text, size_t& pos, std::string& line) {
  line.clear();
  if (pos >= text.size()) return false;
  const size_t crlf = text.find("\r\n", pos);
  const size_t end = crlf == std::string::npos ? text.size() : crlf + 2;
  if (end - pos > line_limit) return false;
  line.assign(text, pos, end - pos);
  pos = end;
  return true;
}

bool vtc_mng_c::_default_domain_of_text(const std::string& text, std::string& domain) {
  domain.clear();
  size_t pos = 0;
  std::string line;
  while (pos < text.size()) {
    if (!_read_line(text, pos, line)) return false;
    const std::string trimmed = vtc_files_trimmed(line);
    if (!trimmed.empty() && trimmed[0] == '#') continue;
    const std::string upper = vtc_files_upper(line);
    if (upper.find("NAMES.DEFAULT_DOMAIN") == std::string::npos) continue;
    std::vector<std::string> parts;
    size_t b = 0;
    while (b <= upper.size()) {
      size_t e = upper.find('=', b);
      if (e == std::string::npos) e = upper.size();
      if (e > b) parts.push_back(upper.substr(b, e - b));
      b = e + 1;
    }
    if (parts.size() >= 2) domain = vtc_files_trimmed(parts[1]);
    return true;
  }
  return true;
}

bool vtc_mng_c::_get_default_domain(const std::string& sqlnet_path, std::string& domain) {
  domain.clear();
  std::string text;
  if (!_read_bounded_file(sqlnet_path, text)) return false;
  return _default_domain_of_text(text, domain);
}

namespace {

// The entry name the service is looked up under: completed with sqlnet.ora's
// default domain beside tnsnames.ora. False when sqlnet.ora cannot be read
// (the name stays as given).
bool vtc_files_lookup_name(const std::string& tns_path, const std::string& service, std::string& name) {
  name = service;
  static const std::string tns_name = "tnsnames.ora";
  if (!vtc_files_ends_with(tns_path, tns_name, true)) return false;
  // sqlnet.ora beside it, in the directory as written: this host's names
  // count case.
  const std::string sqlnet = tns_path.substr(0, tns_path.size() - tns_name.size()) + "sqlnet.ora";
  std::string domain;
  if (!vtc_mng_c::_get_default_domain(sqlnet, domain)) return false;
  if (!domain.empty() && !vtc_files_ends_with(vtc_files_upper(service), domain, false)) name += "." + domain;
  return true;
}

}  // namespace

bool vtc_mng_c::_get_tns_host(const std::string& tns_path, const std::string& service, std::string& host) {
  host.clear();
  std::string name;
  if (!vtc_files_lookup_name(tns_path, service, name)) return false;
  std::string text;
  if (!_read_bounded_file(tns_path, text)) return false;
  size_t start = 0, length = 0;
  if (!_find_tns_host(text, name, start, length)) return false;
  host = text.substr(start, length);
  return true;
}

bool vtc_mng_c::_is_tns_host_text(const std::string& host) {
  if (host.empty() || host.size() > tns_name_limit) return false;
  for (unsigned char c : host)
    if (c <= ' ' || c == '(' || c == ')' || c == '=' || c == '#' || c == 0x7F) return false;
  return true;
}

bool vtc_mng_c::_set_tns_host(const std::string& tns_path, const std::string& service, const std::string& host) {
  if (!_is_tns_host_text(host)) return false;
  // The entry of the name as given: the default domain is the reader's
  // completion, never the writer's ("orcl" leaves "ORCL.WORLD" alone).
  std::string text;
  if (!_read_bounded_file(tns_path, text)) return false;
  size_t start = 0, length = 0;
  if (!_find_tns_host(text, service, start, length)) return false;
  std::string host_file;
  struct stat st{};
  if (!vtc_files_host_path(tns_path, host_file) || ::stat(host_file.c_str(), &st) != 0) return false;
  // Replaced whole through a synced file beside it: a crash leaves the old
  // file or the new one, never a cut one.
  const std::string rewritten = text.substr(0, start) + host + text.substr(start + length);
  return plat::write_file_atomic(host_file, rewritten, st.st_mode & 07777);
}

void vtc_mng_c::_vpxd_cfg_xml(const std::string& text, std::string& out) {
  out = "<?xml version=\"1.0\"?>\r\n";
  size_t pos = 0;
  std::string line;
  while (pos < text.size()) {
    if (!_read_line(text, pos, line)) {
      // A line over the bound ends the text read.
      break;
    }
    if (vtc_files_trimmed(line).rfind("<!--", 0) == 0) continue;
    out += line;
  }
}

bool vtc_mng_c::_read_vpxd_cfg(std::string& out) {
  out.clear();
  utl_stream_c profile;
  if (!*utl_n::get_env_value("ALLUSERSPROFILE", profile)) return false;
  std::string text;
  if (!_read_bounded_file(std::string(profile.c_str()) + vtc_cfg_tail, text)) return false;
  size_t pos = 0;
  std::string line;
  while (pos < text.size())
    if (!_read_line(text, pos, line)) return false;
  _vpxd_cfg_xml(text, out);
  return true;
}
