#include "devinject/sys_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/dynlib.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/net_use.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/version_info.h"
#include "platform/volumes.h"
#include "platform/wintoken.h"

namespace devinject {
namespace {

std::string to8(std::u16string_view s) { return plat::utf16_to_utf8(s); }
std::u16string to16(std::string_view s) { return plat::utf8_to_utf16(s); }

int hex_digit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool read_hex(std::u16string_view t, size_t at, size_t n, uint64_t* v) {
  *v = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = hex_digit(t[at + i]);
    if (d < 0) return false;
    *v = *v << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

struct module_search_s {
  std::string wanted[2];
  std::string found;
};

int visit_module(struct dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<module_search_s*>(data);
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  std::string name = info->dlpi_name;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (const auto& w : s->wanted) {
    if (!w.empty() && ::strcasecmp(name.c_str(), w.c_str()) == 0) {
      s->found = info->dlpi_name;
      return 1;
    }
  }
  return 0;
}

std::string self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A folder of the host as Windows names it: below a drive, "X:\dir"; else the host path.
std::u16string windows_dir_of(const std::string& host_dir) {
  std::string engine;
  if (!plat::host_to_engine_path(host_dir, &engine)) return to16(host_dir);
  for (char& c : engine)
    if (c == '/') c = '\\';
  while (engine.size() > 3 && engine.back() == '\\') engine.pop_back();
  if (engine.size() == 3 && engine[1] == ':' && engine[2] == '\\') engine.pop_back();
  return to16(engine);
}

uint32_t crc_entry(uint32_t n) {
  uint32_t c = n;
  for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  return c;
}

}  // namespace

bool parse_guid36(std::u16string_view t, GUID* out) {
  if (t.size() != 36 || t[8] != u'-' || t[13] != u'-' || t[18] != u'-' || t[23] != u'-') return false;
  uint64_t a, b, c, d, e;
  if (!read_hex(t, 0, 8, &a) || !read_hex(t, 9, 4, &b) || !read_hex(t, 14, 4, &c) || !read_hex(t, 19, 4, &d) ||
      !read_hex(t, 24, 12, &e))
    return false;
  GUID g;
  g.Data1 = static_cast<uint32_t>(a);
  g.Data2 = static_cast<uint16_t>(b);
  g.Data3 = static_cast<uint16_t>(c);
  g.Data4[0] = static_cast<uint8_t>(d >> 8);
  g.Data4[1] = static_cast<uint8_t>(d);
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
  *out = g;
  return true;
}

std::u16string guid36(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return to16(buf);
}

std::u16string ascii_upper(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

bool iequals(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool host_path_of(const std::u16string& path, std::string* out) {
  std::string p = to8(path);
  if (!p.empty() && p[0] == '/') {
    for (char& c : p)
      if (c == '\\') c = '/';
    *out = p;
    return true;
  }
  // A share's path is reachable once connected (or when it asks for nothing).
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    while (p.size() > 2 && p.back() == '\\') p.pop_back();
    return plat::net_use_host_path(p, out);
  }
  if (p.size() < 2 || p[1] != ':') return plat::fail_with_error(ERR_PATH_NOT_FOUND);
  if (!plat::map_engine_path(p, out)) return plat::fail_with_error(ERR_PATH_NOT_FOUND);
  return true;
}

// ---- Version and processor ----------------------------------------------------

CWinVer::CWinVer() {
  m_ok = plat::get_version_ex(&info, true) || plat::get_version_ex(&info, false) ? 1 : 0;
}
CWinVer::~CWinVer() { m_ok = 0; }

BOOL CSysInfo::Load() {
  plat::system_info_s s;
  plat::get_system_info(&s);
  // The native processor is this machine's.
  struct utsname u {};
  const std::string machine = ::uname(&u) == 0 ? u.machine : "";
  if (machine == "x86_64") wProcessorArchitecture = 9;
  else if (machine == "ia64") wProcessorArchitecture = 6;
  else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") wProcessorArchitecture = 0;
  else wProcessorArchitecture = 0xFFFF;
  dwNumberOfProcessors = s.processors;
  dwPageSize = s.page_size;
  return TRUE;
}

const char16_t* architecture_name(uint16_t arch) {
  switch (arch) {
    case 0: return u"X86";
    case 6: return u"IA64";
    case 9: return u"X64";
    default: return u"Unknown";
  }
}

// ---- Registry -------------------------------------------------------------------

CRegistry::~CRegistry() {
  if (m_key && plat::reg_close_key(m_key) == 0) m_key = nullptr;
}

DWORD CRegistry::Open(plat::hkey_t root, const char16_t* subKey, DWORD access) {
  if (m_key) return 0;
  return plat::reg_open_key(root, subKey, access, &m_key);
}

DWORD CRegistry::QueryString(const char16_t* name, std::u16string& out) {
  if (!m_key) return ERR_INVALID_PARAMETER;
  uint32_t type = 0, size = 0;
  if (DWORD e = plat::reg_query_value(m_key, name, &type, nullptr, &size)) return e;
  std::string data(size + 4, '\0');
  if (DWORD e = plat::reg_query_value(m_key, name, &type, data.data(), &size)) return e;
  std::u16string text = plat::utf16le_units(data.data(), size + 4);
  const size_t nul = text.find(u'\0');
  if (nul != std::u16string::npos) text.resize(nul);
  out = text;
  return 0;
}

DWORD CRegistry::QueryDword(const char16_t* name, DWORD* out, DWORD* type) {
  if (!m_key) return ERR_INVALID_PARAMETER;
  uint32_t t = 0, size = 0;
  if (DWORD e = plat::reg_query_value(m_key, name, &t, nullptr, &size)) return e;
  if (type) *type = t;
  if (t != plat::REG_DWORD || size != 4) return ERR_INVALID_DATA;
  return plat::reg_query_value(m_key, name, &t, out, &size);
}

DWORD CRegistry::QueryMultiString(const char16_t* name, std::vector<std::u16string>& out) {
  if (!m_key) return ERR_INVALID_PARAMETER;
  uint32_t type = 0, size = 0;
  if (DWORD e = plat::reg_query_value(m_key, name, &type, nullptr, &size)) return e;
  std::string data(size, '\0');
  if (DWORD e = plat::reg_query_value(m_key, name, &type, data.data(), &size)) return e;
  const std::u16string all = plat::utf16le_units(data.data(), size);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(u'\0', at);
    if (end == std::u16string::npos) end = all.size();
    if (end == at) break;
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return 0;
}

DWORD CRegistry::SetString(const char16_t* name, const std::u16string& value) {
  if (!m_key) return ERR_INVALID_PARAMETER;
  std::string bytes;
  plat::append_utf16le(bytes, value);
  bytes.append(2, '\0');
  return plat::reg_set_value(m_key, name, plat::REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

DWORD CRegistry::SetDword(const char16_t* name, DWORD value) {
  if (!m_key) return ERR_INVALID_PARAMETER;
  return plat::reg_set_value(m_key, name, plat::REG_DWORD, &value, 4);
}

DWORD CRegistry::EnumKeyNames(std::vector<std::u16string>& out) {
  if (!m_key) return ERR_INVALID_PARAMETER;
  for (uint32_t i = 0;; ++i) {
    char16_t name[max_path];
    uint32_t len = max_path;
    const DWORD e = plat::reg_enum_key(m_key, i, name, &len);
    if (e == ERR_NO_MORE_ITEMS) return 0;
    if (e) return e;
    out.emplace_back(name, len);
  }
}

DWORD CRegistry::EnumValueNames(std::vector<std::u16string>& out) {
  if (!m_key) return ERR_INVALID_PARAMETER;
  for (uint32_t i = 0;; ++i) {
    char16_t name[16384];
    uint32_t len = 16384, type = 0;
    const DWORD e = plat::reg_enum_value(m_key, i, name, &len, &type);
    if (e == ERR_NO_MORE_ITEMS) return 0;
    if (e) return e;
    out.emplace_back(name, len);
  }
}

DWORD CRegistry::CopyKeyValues(plat::hkey_t dest) {
  if (!m_key) return ERR_INVALID_PARAMETER;
  std::vector<std::u16string> names;
  if (DWORD e = EnumValueNames(names)) return e;
  if (names.empty()) return 0;
  bool written = false;
  for (const auto& n : names) {
    uint32_t type = 0, size = 0;
    if (plat::reg_query_value(m_key, n.c_str(), &type, nullptr, &size)) continue;
    std::string data(size, '\0');
    if (plat::reg_query_value(m_key, n.c_str(), &type, data.data(), &size)) continue;
    if (plat::reg_set_value(dest, n.c_str(), type, data.data(), size) == 0) written = true;
  }
  return written ? 0 : static_cast<DWORD>(-1);
}

DWORD CRegistry::CopyKey(plat::hkey_t dest) {
  if (!m_key) return ERR_INVALID_PARAMETER;
  const DWORD v = CopyKeyValues(dest);
  if (v) return v;
  std::vector<std::u16string> subs;
  if (DWORD e = EnumKeyNames(subs)) return e;
  for (const auto& s : subs) {
    CRegistry from;
    if (DWORD e = from.Open(m_key, s.c_str(), plat::KEY_READ)) return e;
    plat::hkey_t to = nullptr;
    if (DWORD e = plat::reg_create_key(dest, s.c_str(), plat::KEY_ALL_ACCESS, &to, nullptr)) return e;
    const DWORD e = from.CopyKey(to);
    plat::reg_close_key(to);
    if (e) return e;
  }
  return 0;
}

// ---- Privileges and hives ---------------------------------------------------------

BOOL SetTokenPrivilege(plat::token_t token, const char16_t* name) {
  plat::luid_t luid = 0;
  if (!plat::lookup_privilege_value(nullptr, name, &luid)) return FALSE;
  return plat::adjust_token_privileges(token, false, {{luid, plat::SE_PRIVILEGE_ENABLED}}) ? TRUE : FALSE;
}

BOOL EnablePrivilege(const char16_t* name) {
  if (!name) {
    plat::set_last_error(ERR_INVALID_PARAMETER);
    return FALSE;
  }
  plat::token_t token = nullptr;
  if (!plat::open_process_token(plat::TOKEN_QUERY | plat::TOKEN_ADJUST_PRIVILEGES, &token)) return FALSE;
  const BOOL r = SetTokenPrivilege(token, name);
  plat::close_token(token);
  return r;
}

DWORD LoadRegistryHive(const char16_t* subKey, const char16_t* hiveFile) {
  if (!subKey || !hiveFile) return ERR_INVALID_PARAMETER;
  std::string host;
  if (!host_path_of(hiveFile, &host)) return plat::last_error();
  // A hive file is found in any case of its name, as Windows does.
  host = plat::in_any_case(host);
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plat::set_last_error_from_errno();
  ::close(fd);
  EnablePrivilege(u"SeRestorePrivilege");
  EnablePrivilege(u"SeBackupPrivilege");
  return plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, subKey, hiveFile);
}

DWORD UnloadRegistryHive(const char16_t* subKey) {
  if (!subKey) return ERR_INVALID_PARAMETER;
  EnablePrivilege(u"SeRestorePrivilege");
  EnablePrivilege(u"SeBackupPrivilege");
  return plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, subKey);
}

// ---- Commands -------------------------------------------------------------------

std::vector<std::u16string> split_command_line(std::u16string_view s) {
  std::vector<std::u16string> out;
  size_t i = 0;
  const size_t n = s.size();
  bool first = true;
  while (true) {
    while (i < n && (s[i] == u' ' || s[i] == u'\t')) ++i;
    if (i >= n) break;
    std::u16string arg;
    if (first) {
      // The program name: quotes group, backslashes are plain.
      first = false;
      if (s[i] == u'"') {
        ++i;
        while (i < n && s[i] != u'"') arg += s[i++];
        if (i < n) ++i;
      } else {
        while (i < n && s[i] != u' ' && s[i] != u'\t') arg += s[i++];
      }
      out.push_back(arg);
      continue;
    }
    bool quoted = false;
    while (i < n) {
      if (!quoted && (s[i] == u' ' || s[i] == u'\t')) break;
      if (s[i] == u'\\') {
        size_t bs = 0;
        while (i < n && s[i] == u'\\') ++bs, ++i;
        if (i < n && s[i] == u'"') {
          arg.append(bs / 2, u'\\');
          if (bs % 2) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(bs, u'\\');
        }
        continue;
      }
      if (s[i] == u'"') {
        if (quoted && i + 1 < n && s[i + 1] == u'"') {
          arg += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += s[i++];
    }
    out.push_back(arg);
  }
  return out;
}

BOOL RunCmd(const std::u16string& command, std::vector<std::u16string>& lines) {
  const auto args = split_command_line(command);
  if (args.empty() || args[0].empty()) return FALSE;
  std::vector<std::string> argv;
  for (const auto& a : args) argv.push_back(to8(a));
  // A Windows path to a program is the host's file; a bare name is looked up
  // on the search path as the system finds its tools.
  const std::string& prog = argv[0];
  if (prog.size() > 1 && prog[1] == ':') {
    std::string host;
    if (!host_path_of(args[0], &host)) return FALSE;
    argv[0] = host;
  } else if (prog.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string found;
    for (std::string d; found.empty() && std::getline(dirs, d, ':');) {
      const std::string f = (d.empty() ? "." : d) + "/" + prog;
      if (::access(f.c_str(), X_OK) == 0) found = f;
    }
    if (found.empty()) return plat::fail_with_error(ERR_FILE_NOT_FOUND) ? TRUE : FALSE;
    argv[0] = found;
  }
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  // The tool keeps its state under this host's root.
  o.environment.push_back(std::string(plat::host_root_env) + "=" + plat::host_root());
  if (!p.start(argv, o)) return FALSE;
  p.wait(plat::process_c::infinite);
  std::string out, err;
  p.take_output(&out, &err);
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(to16(l));
  }
  return TRUE;
}

BOOL GetFileVersionString(const std::u16string& file, const std::u16string& name, std::u16string& out) {
  std::string host;
  if (!host_path_of(file, &host)) return FALSE;
  const uint32_t size = plat::get_file_version_info_size(host);
  if (size == 0) return FALSE;
  std::string block(size + 1, '\0');
  if (!plat::get_file_version_info(host, size, block.data())) return FALSE;
  const void* value = nullptr;
  uint32_t len = 0;
  if (!plat::ver_query_value(block.data(), size, u"\\VarFileInfo\\Translation", &value, &len) || len < 4) return FALSE;
  uint16_t lang = 0, cp = 0;
  std::memcpy(&lang, value, 2);
  std::memcpy(&cp, static_cast<const char*>(value) + 2, 2);
  char sub[32];
  std::snprintf(sub, sizeof sub, "%04X%04X", lang, cp);
  const std::u16string q = u"\\StringFileInfo\\" + to16(sub) + u"\\" + name;
  if (!plat::ver_query_value(block.data(), size, q, &value, &len) || !value) return FALSE;
  std::u16string text = plat::utf16le_units(value, len * 2);
  const size_t nul = text.find(u'\0');
  if (nul != std::u16string::npos) text.resize(nul);
  out = text;
  return TRUE;
}

// ---- Windows PE, install path, folders ------------------------------------------

BOOL IsWinPE() {
  CRegistry reg;
  if (reg.Open(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\Setup", plat::KEY_READ)) return FALSE;
  std::u16string cmd;
  if (reg.QueryString(u"CmdLine", cmd)) return FALSE;
  return cmd.find(u"winpeshl.exe") != std::u16string::npos ? TRUE : FALSE;
}

DWORD QueryInstallPath(std::u16string& out) {
  CRegistry reg;
  const std::u16string key = std::u16string(product_key) + u"\\InstallPath";
  if (DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ)) return e;
  std::u16string path;
  if (DWORD e = reg.QueryString(u"Path", path)) return e;
  if (path.empty()) return ERR_NOT_FOUND;
  if (path.size() >= max_path) return ERR_FILENAME_EXCED_RANGE;
  out = path;
  return 0;
}

bool module_file(const std::u16string& moduleName, std::u16string* windows_path, std::string* host_file) {
  std::string host;
  std::u16string file_name;
  if (!moduleName.empty()) {
    module_search_s s;
    s.wanted[0] = to8(moduleName);
    s.wanted[1] = plat::shared_object_name(s.wanted[0].c_str());
    ::dl_iterate_phdr(visit_module, &s);
    if (!s.found.empty()) {
      host = s.found;
      file_name = moduleName;
      const size_t sep = file_name.find_last_of(u"\\/");
      if (sep != std::u16string::npos) file_name = file_name.substr(sep + 1);
    }
  }
  if (host.empty()) {
    host = self_exe();
    if (host.empty()) return false;
    std::string base = host.substr(host.rfind('/') + 1);
    // A program of this host is the Windows program of the same name.
    if (base.find('.') == std::string::npos) base += ".exe";
    file_name = to16(base);
  }
  if (file_name.empty()) return false;
  const size_t slash = host.rfind('/');
  const std::string dir = slash == 0 ? "/" : host.substr(0, slash);
  if (windows_path) *windows_path = windows_dir_of(dir) + u"\\" + file_name;
  if (host_file) *host_file = host;
  return true;
}

DWORD GetLogFolder(std::u16string& out, const std::u16string& moduleName) {
  if (!IsWinPE()) {
    std::u16string path;
    const char* env = std::getenv("TessunInstallPath");
    if (env && *env) {
      path = to16(env);
      if (path.size() >= max_path) return ERR_FILENAME_EXCED_RANGE;
    } else if (QueryInstallPath(path) != 0) {
      path.clear();
    }
    if (!path.empty()) {
      if (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
      path += u"\\Logs";
      if (path.size() >= max_path) return ERR_FILENAME_EXCED_RANGE;
      out = path;
      return 0;
    }
  }
  std::u16string file;
  if (!module_file(moduleName, &file, nullptr)) return ERR_GEN_FAILURE;
  size_t sep = file.rfind(u'\\');
  if (sep == std::u16string::npos) sep = file.rfind(u'/');
  if (sep == std::u16string::npos) return ERR_GEN_FAILURE;
  std::u16string folder = file.substr(0, sep) + u"\\Log";
  if (folder.size() >= max_path) return ERR_FILENAME_EXCED_RANGE;
  out = folder;
  return 0;
}

void RemoveTrailingSlash(std::u16string& path) {
  size_t sep = path.rfind(u'\\');
  if (sep == std::u16string::npos) sep = path.rfind(u'/');
  if (sep != std::u16string::npos && path.size() > 1 && sep == path.size() - 1) path.pop_back();
}

BOOL IsFolder(const std::u16string& path) {
  std::u16string p = path;
  if (!p.empty() && (p.back() == u'\\' || p.back() == u'/')) p.back() = u'\\';
  std::string host;
  struct stat st {};
  return host_path_of(p, &host) && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? TRUE : FALSE;
}

BOOL CreateFolderTree(const std::u16string& path) {
  std::string host;
  if (!host_path_of(path, &host)) return FALSE;
  if (::mkdir(host.c_str(), 0755) == 0 || errno == EEXIST) return IsFolder(path);
  const size_t sep = path.rfind(u'\\');
  if (sep == std::u16string::npos || sep == 0) return FALSE;
  CreateFolderTree(path.substr(0, sep));
  if (::mkdir(host.c_str(), 0755) == 0 || errno == EEXIST) return TRUE;
  plat::set_last_error_from_errno();
  return FALSE;
}

BOOL DeleteFolder(const std::u16string& path, BOOL recursive) {
  std::string host;
  if (!host_path_of(path, &host)) return FALSE;
  DIR* d = ::opendir(host.c_str());
  if (!d) return FALSE;
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    const bool dir = ::lstat((host + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(n, dir);
  }
  ::closedir(d);
  for (const auto& [n, dir] : entries) {
    if (dir) {
      if (recursive) DeleteFolder(path + u"\\" + to16(n), recursive);
      continue;
    }
    const std::string f = host + "/" + n;
    ::chmod(f.c_str(), 0644);
    ::unlink(f.c_str());
  }
  if (::rmdir(host.c_str()) == 0) return TRUE;
  plat::set_last_error(errno == ENOTEMPTY || errno == EEXIST ? ERR_DIR_NOT_EMPTY : plat::set_last_error_from_errno());
  return FALSE;
}

BOOL CopyFileNoOverwrite(const std::u16string& source, const std::u16string& target) {
  if (target.empty()) {
    plat::set_last_error(ERR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string from, to;
  if (!host_path_of(source, &from) || !host_path_of(target, &to)) return FALSE;
  struct stat st {};
  if (::stat(to.c_str(), &st) == 0) {
    // A target without write rights refuses the copy as a read-only file does,
    // and so it counts as there already.
    if ((st.st_mode & 0222) == 0 || ::access(to.c_str(), W_OK) != 0) return TRUE;
    plat::set_last_error(ERR_FILE_EXISTS);
    return FALSE;
  }
  std::ifstream in(from, std::ios::binary);
  if (!in) return plat::fail_with_error(ERR_FILE_NOT_FOUND) ? TRUE : FALSE;
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    plat::set_last_error(errno == EEXIST ? ERR_FILE_EXISTS : plat::set_last_error_from_errno());
    return FALSE;
  }
  char buf[65536];
  bool ok = true;
  while (ok && in) {
    in.read(buf, sizeof buf);
    const std::streamsize got = in.gcount();
    if (got > 0 && ::write(fd, buf, static_cast<size_t>(got)) != got) ok = false;
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    plat::set_last_error_from_errno();
    ::unlink(to.c_str());
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileSizeByName(const std::u16string& path) {
  std::string host;
  struct stat st {};
  if (!host_path_of(path, &host) || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<DWORD>(static_cast<uint64_t>(st.st_size));
}

DWORD SetNtfsCompression(const std::u16string& path) {
  if (path.empty()) return ERR_INVALID_PARAMETER;
  std::string host;
  if (!host_path_of(path, &host)) return plat::last_error();
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plat::set_last_error_from_errno();
  int flags = 0;
  DWORD r = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    r = plat::set_last_error_from_errno();
  } else if (!(flags & FS_COMPR_FL)) {
    flags |= FS_COMPR_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) r = plat::set_last_error_from_errno();
  }
  ::close(fd);
  return r;
}

GUID StringToGuid(const std::u16string& text) {
  std::u16string t = text;
  const size_t open = t.find(u'{');
  const size_t close = t.rfind(u'}');
  if (open != std::u16string::npos && close != std::u16string::npos && close > open)
    t = t.substr(open + 1, close - open - 1);
  GUID g;
  if (!parse_guid36(t, &g)) return GUID{};
  return g;
}

std::u16string FormatLocalTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::localtime_r(&ts.tv_sec, &t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%4d/%02d/%02d %02d:%02d:%02d:%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
  return to16(buf);
}

void BuildCrc32Table(uint32_t table[256]) {
  for (uint32_t n = 0; n < 256; ++n) table[n] = crc_entry(n);
}

}  // namespace devinject
