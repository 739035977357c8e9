// The kit tools' behaviour: argument checks, the call log and the script.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/cabinet.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "image_tools.h"
#include "winpe/kit.h"

namespace winpe {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool number(std::string_view s, uint64_t limit, uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > limit) return false;
  *out = uint32_t(v);
  return true;
}

std::string usage(std::string_view name) {
  if (name == "copype.cmd") return "Usage: copype <architecture> <destination>\n";
  if (name == "dism.exe") return "Error: 87\nThe option is unknown or missing.\n";
  if (name == "wpeutil.exe") return "Unknown command.\n";
  if (name == "wpeinit.exe") return "Usage: wpeinit [-unattend=<file>]\n";
  if (name == "net.exe") return "The syntax of this command is:\nNET START <service>\n";
  if (name == "oscdimg.exe") return "ERROR: Must specify both a source location and a target image file.\n";
  return "Usage: expand <source> <destination>\n";
}

// The arguments the real tool needs before it does anything.
bool arguments_fit(std::string_view name, const std::vector<std::string>& args, uint32_t* code) {
  if (name == "copype.cmd") {
    *code = 1;
    if (args.size() != 2) return false;
    const std::string arch = lower(args[0]);
    return arch == "x86" || arch == "amd64" || arch == "arm";
  }
  if (name == "dism.exe") {
    *code = 87;
    if (args.empty()) return false;
    for (const std::string& a : args)
      if (a.empty() || a[0] != '/') return false;
    return true;
  }
  if (name == "wpeinit.exe") {
    *code = 1;
    return args.empty() || (args.size() == 1 && lower(args[0]).rfind("-unattend=", 0) == 0 && args[0].size() > 10);
  }
  if (name == "net.exe") {
    *code = 1;
    return args.size() == 2 && lower(args[0]) == "start" && !args[1].empty();
  }
  if (name == "wpeutil.exe") {
    *code = 1;
    if (args.size() == 2) {
      const std::string c = lower(args[0]);
      return c == "setmuilanguage" || c == "setuserlocale" || c == "setkeyboardlayout";
    }
    return args.size() == 1 && lower(args[0]) == "disablefirewall";
  }
  *code = 1;
  size_t plain = 0;
  bool rename = false;
  for (const std::string& a : args) {
    if (!a.empty() && a[0] != '-') ++plain;
    rename = rename || lower(a) == "-r";
  }
  // With -r the destination may be left out: beside the source.
  return plain >= 2 || (rename && plain == 1);
}

void append_log(const std::string& line, const char* rel = argv_log_rel) {
  plat::make_dirs(plat::host_path("winpe"));
  const int fd = ::open(plat::host_path(rel).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string l = line + "\n";
  // One write: calls of tools running side by side stay whole lines.
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

// A locale name ("de-DE") or a keyboard layout ("0407:00000407"), as Windows
// PE's wpeutil takes them.
bool locale_word(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
  if (i < 2 || i > 3) return false;
  if (i == s.size()) return true;
  if (s[i] != '-' || s.size() - i - 1 < 2 || s.size() - i - 1 > 4) return false;
  for (char c : s.substr(i + 1))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}
bool layout_word(std::string_view s) {
  if (s.size() != 13 || s[4] != ':') return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 4 && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// SetMuiLanguage, SetUserLocale and SetKeyboardLayout: the current user's
// values in the host registry, as Windows keeps them.
int wpeutil_set(const std::string& command, const std::string& value, std::string* err) {
  const bool layout = command == "setkeyboardlayout";
  if (!(layout ? layout_word(value) : locale_word(value))) {
    *err += "The parameter is incorrect.\n";
    return 87;
  }
  const char16_t* key = layout ? u"Keyboard Layout\\Preload"
                               : command == "setmuilanguage" ? u"Control Panel\\Desktop" : u"Control Panel\\International";
  const char16_t* name = layout ? u"1" : command == "setmuilanguage" ? u"PreferredUILanguages" : u"LocaleName";
  const std::u16string data = plat::utf8_to_utf16(layout ? value.substr(5) : value);
  plat::hkey_t k = nullptr;
  uint32_t r = plat::reg_create_key(plat::HKEY_CURRENT_USER, key, plat::KEY_ALL_ACCESS, &k, nullptr);
  if (r == 0) {
    r = plat::reg_set_value(k, name, plat::REG_SZ, data.c_str(), uint32_t((data.size() + 1) * 2));
    plat::reg_close_key(k);
  }
  if (r != 0) *err += "Error " + std::to_string(r) + "\n";
  return r == 0 ? 0 : 1;
}

// oscdimg: -l<label> [-n] [-o] [-maxsize:N] and one boot option, -b<sector>
// (BIOS) or -bootdata:2#p0,e,b<sector>#pEF,e,b<efi image>, then the source
// tree and the ISO file. The ISO is made by xorriso with the boot files as
// El Torito entries (platform 0, and 0xEF for UEFI), hidden from the tree.
int make_iso(const std::vector<std::string>& args, std::string* err) {
  std::string label, bios, efi;
  std::vector<std::string> plain;
  for (const std::string& a : args) {
    const std::string l = lower(a);
    if (l.rfind("-l", 0) == 0 && l.rfind("-maxsize:", 0) != 0) {
      label = a.substr(2);
    } else if (l.rfind("-bootdata:2#p0,e,b", 0) == 0) {
      const std::string rest = a.substr(std::string("-bootdata:2#p0,e,b").size());
      const size_t uefi = lower(rest).find("#pef,e,b");
      if (uefi == std::string::npos) return *err += "oscdimg: bad -bootdata\n", 1;
      bios = rest.substr(0, uefi);
      efi = rest.substr(uefi + 8);
    } else if (l.rfind("-b", 0) == 0) {
      bios = a.substr(2);
    } else if (l == "-n" || l == "-o" || l.rfind("-maxsize:", 0) == 0) {
    } else if (!a.empty() && a[0] == '-') {
      return *err += "oscdimg: unknown option " + a + "\n", 1;
    } else {
      plain.push_back(a);
    }
  }
  bool label_ok = !label.empty() && label.size() <= 32;
  for (char c : label) label_ok = label_ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!label_ok || plain.size() != 2 || bios.empty()) return *err += "oscdimg: bad arguments\n", 1;
  const std::string tree = windows_host_path(plain[0]), iso = windows_host_path(plain[1]), bios_host = windows_host_path(bios),
                    efi_host = efi.empty() ? "" : windows_host_path(efi);
  if (tree.empty() || iso.empty() || bios_host.empty() || ::access(tree.c_str(), F_OK) != 0 ||
      ::access(bios_host.c_str(), F_OK) != 0 || (!efi.empty() && (efi_host.empty() || ::access(efi_host.c_str(), F_OK) != 0)))
    return *err += "oscdimg: a file or folder is missing\n", 1;
  // The tools' PATH is the kit's Windows one: xorriso from the system's folders.
  std::string xorriso;
  for (const char* c : {"/usr/bin/xorriso", "/bin/xorriso", "/usr/local/bin/xorriso"})
    if (xorriso.empty() && ::access(c, X_OK) == 0) xorriso = c;
  if (xorriso.empty()) return *err += "oscdimg: xorriso is not installed\n", 1;
  std::vector<std::string> argv{xorriso, "-as", "mkisofs", "-quiet", "-R", "-J", "-joliet-long", "-V", label, "-o", iso,
                                "-graft-points", "-b", "oscdimg.boot/etfsboot.com", "-no-emul-boot",
                                "-boot-load-size", "4"};
  if (!efi.empty())
    for (const char* a : {"-eltorito-alt-boot", "-e", "oscdimg.boot/efisys.bin", "-no-emul-boot"}) argv.push_back(a);
  for (const char* a : {"-hide", "oscdimg.boot", "-hide-joliet", "oscdimg.boot"}) argv.push_back(a);
  // Graft points take '=' and '\\' as marks: they are escaped in the host paths.
  auto graft = [](const std::string& path) {
    std::string out;
    for (char c : path) {
      if (c == '=' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  argv.push_back("/=" + graft(tree));
  argv.push_back("oscdimg.boot/etfsboot.com=" + graft(bios_host));
  if (!efi.empty()) argv.push_back("oscdimg.boot/efisys.bin=" + graft(efi_host));
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  uint32_t code = 1;
  if (!p.start(argv, o) || !p.wait(plat::process_c::infinite) || !p.exit_code(&code) || code != 0) {
    std::string out, e;
    p.take_output(&out, &e);
    *err += "oscdimg: xorriso failed: " + e;
    return 1;
  }
  return 0;
}

// expand <cabinet> -F:<name|*> <folder>: the entries out of a cabinet by
// libmspack. Only plain entry names are written, and only into the folder; a
// source that is not there leaves nothing behind, the callers look for the file.
int expand_work(const std::vector<std::string>& args, std::string* err) {
  std::string pick;
  std::vector<std::string> plain;
  for (const std::string& a : args) {
    if (lower(a).rfind("-f:", 0) == 0) pick = a.substr(3);
    else if (!a.empty() && a[0] != '-') plain.push_back(a);
  }
  if (pick.empty() || plain.size() != 2) return 0;
  const std::string cab = windows_host_path(plain[0]), dest = windows_host_path(plain[1]);
  if (cab.empty() || dest.empty() || ::access(cab.c_str(), F_OK) != 0) {
    *err += "Can't open input file: " + plain[0] + "\n";
    return 0;
  }
  std::vector<std::string> names;
  std::string why;
  if (pick == "*") {
    std::vector<plat::cab_entry_s> entries;
    if (!plat::cab_list(cab, &entries, &why)) return *err += "expand: " + plain[0] + ": " + why + "\n", 1;
    for (const auto& e : entries) names.push_back(e.name);
  } else {
    names.push_back(pick);
  }
  int rc = 0;
  for (const std::string& n : names) {
    if (!plat::cab_plain_name(n)) {
      *err += "expand: skipped an entry whose name is not one path component\n";
      continue;
    }
    if (!plat::cab_extract(cab, n, dest, n, &why)) {
      *err += "expand: " + n + ": " + why + "\n";
      rc = 1;
    }
  }
  return rc;
}

// What the tools leave behind for the steps after them: copype's working
// folder (media with its image, the boot files, the mount folder), and a
// mounted image's Windows\System32. 0, or the exit code of a failure.
// The AIK's copype: the medium tree ISO from the kit's files of the platform
// (its boot sectors beside it, not in it), an empty ISO\sources, and the image
// winpe.wim, which the caller copies to ISO\sources\boot.wim.
int aik_copype(const std::string& kit, const std::string& dir, std::string* err) {
  for (const char* sub : {"/ISO/sources", "/mount"}) plat::make_dirs(dir + sub);
  const struct {
    const char* from;
    const char* to;
  } files[] = {{"bootmgr", "ISO/bootmgr"},
               {"bootmgr.efi", "ISO/bootmgr.efi"},
               {"boot/bcd", "ISO/boot/bcd"},
               {"boot/boot.sdi", "ISO/boot/boot.sdi"},
               {"boot/bootfix.bin", "ISO/boot/bootfix.bin"},
               {"efi/boot/bootx64.efi", "ISO/efi/boot/bootx64.efi"},
               {"boot/etfsboot.com", "etfsboot.com"},
               {"boot/efisys.bin", "efisys.bin"}};
  std::error_code ec;
  for (const auto& f : files) {
    const std::string from = kit + "/" + f.from, to = dir + "/" + f.to;
    if (::access(from.c_str(), F_OK) != 0) continue;  // the X86 kit has no UEFI files
    plat::make_dirs(to.substr(0, to.rfind('/')));
    if (!std::filesystem::copy_file(from, to, ec)) {
      *err += "copype: cannot copy " + from + "\n";
      return 1;
    }
  }
  return make_boot_wim(dir, dir + "/winpe.wim", err);
}

int tool_work(std::string_view name, const std::vector<std::string>& args, std::string* err,
              const std::string& program_file, bool commit_loses_image) {
  if (name == "wpeutil.exe" && args.size() == 2) return wpeutil_set(lower(args[0]), args[1], err);
  if (name == "net.exe") {
    // "start <service>": by its name or display name, in the host's
    // stand-in service manager only (never a real one).
    if (plat::scm::backend() != plat::scm::backend_standin) {
      *err += "System error 1058 has occurred.\n";
      return 2;
    }
    std::vector<plat::scm::service_entry_info_s> services;
    plat::scm::enum_services(&services);
    for (const auto& s : services)
      if (lower(s.config.name) == lower(args[1]) || lower(s.config.display_name) == lower(args[1])) {
        if (s.current_state != plat::scm::SERVICE_STOPPED) {
          *err += "The requested service has already been started.\n";
          return 2;
        }
        if (!plat::scm::start_service(s.config.name, {})) {
          *err += "System error " + std::to_string(plat::last_error()) + " has occurred.\n";
          return 2;
        }
        return 0;
      }
    *err += "The service name is invalid.\n";
    return 2;
  }
  if (name == "copype.cmd") {
    const std::string dir = windows_host_path(args[1]);
    if (dir.empty() || ::access(dir.c_str(), F_OK) == 0) {
      *err += "ERROR: Destination directory exists or is not a drive path: " + args[1] + "\n";
      return 1;
    }
    const size_t slash = program_file.rfind('/');
    if (slash != std::string::npos) {
      std::string arch = args[0];
      for (char& c : arch)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      const std::string kit = program_file.substr(0, slash) + "/" + arch;
      if (::access((kit + "/winpe.wim").c_str(), F_OK) == 0) return aik_copype(kit, dir, err);
    }
    for (const char* sub : {"/media/sources", "/fwfiles", "/mount"}) plat::make_dirs(dir + sub);
    std::ofstream(dir + "/fwfiles/etfsboot.com", std::ios::binary) << "stand-in BIOS boot sector\n";
    std::ofstream(dir + "/fwfiles/efisys.bin", std::ios::binary) << "stand-in EFI boot image\n";
    return make_boot_wim(dir, dir + "/media/sources/boot.wim", err);
  }
  if (name == "oscdimg.exe") return make_iso(args, err);
  if (name == "dism.exe") return dism_work(args, err, commit_loses_image);
  if (name == "expand.exe") return expand_work(args, err);
  return 0;
}

}  // namespace

bool parse_tools_cfg(std::string_view text, std::map<std::string, tool_script_s>* out, std::string* why) {
  out->clear();
  if (text.size() > max_tools_cfg_bytes) {
    *why = "larger than " + std::to_string(max_tools_cfg_bytes) + " bytes";
    return false;
  }
  size_t at = 0, line_no = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(at, end - at));
    at = end + 1;
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](const std::string& w) {
      *why = "line " + std::to_string(line_no) + ": " + w;
      out->clear();
      return false;
    };
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("no '='");
    const std::string_view left = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    const size_t blank = left.find_first_of(" \t");
    if (blank == std::string_view::npos) return fail("no setting");
    const std::string tool = lower(left.substr(0, blank));
    const std::string_view setting = trim(left.substr(blank));
    if (!is_tool_name(tool)) return fail("unknown tool " + tool);
    tool_script_s& s = (*out)[tool];
    if (setting == "exit") {
      if (!number(value, UINT32_MAX, &s.exit_code)) return fail("bad exit code");
    } else if (setting == "sleep_ms") {
      if (!number(value, max_sleep_ms, &s.sleep_ms)) return fail("bad sleep_ms");
    } else if (setting == "commit_loses_image") {
      if (tool != "dism.exe" || (value != "yes" && value != "no")) return fail("bad commit_loses_image");
      s.commit_loses_image = value == "yes";
    } else if (setting == "stdout") {
      if (s.stdout_lines.size() >= max_output_lines) return fail("too many stdout lines");
      s.stdout_lines.emplace_back(value);
    } else {
      return fail("unknown setting " + std::string(setting));
    }
  }
  return true;
}

std::string argv_log_line(const tool_call_t& call) {
  std::string out;
  for (size_t i = 0; i < call.size(); ++i) {
    if (i) out += '\t';
    for (char c : call[i]) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
      }
    }
  }
  return out;
}

bool parse_argv_log_line(std::string_view line, tool_call_t* call) {
  call->assign(1, std::string());
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      call->emplace_back();
    } else if (c == '\\') {
      if (++i == line.size()) return false;
      switch (line[i]) {
        case '\\': call->back() += '\\'; break;
        case 't': call->back() += '\t'; break;
        case 'r': call->back() += '\r'; break;
        case 'n': call->back() += '\n'; break;
        default: return false;
      }
    } else if (c == '\n' || c == '\r') {
      return false;
    } else {
      call->back() += c;
    }
  }
  return true;
}

std::vector<tool_call_t> read_argv_log() {
  std::vector<tool_call_t> calls;
  std::ifstream in(plat::host_path(argv_log_rel));
  std::string line;
  while (std::getline(in, line)) {
    tool_call_t c;
    if (parse_argv_log_line(line, &c)) calls.push_back(std::move(c));
  }
  return calls;
}

int run_tool(std::string_view name, const std::vector<std::string>& args, std::string* out, std::string* err,
             const std::string& program_file) {
  tool_call_t call{std::string(name)};
  call.insert(call.end(), args.begin(), args.end());
  append_log(argv_log_line(call));
  uint32_t code = 0;
  if (!arguments_fit(name, args, &code)) {
    *err += usage(name);
    return int(code);
  }
  std::map<std::string, tool_script_s> scripts;
  std::ifstream in(plat::host_path(tools_cfg_rel), std::ios::binary);
  if (in) {
    std::string text;
    text.resize(max_tools_cfg_bytes + 1);
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    std::string why;
    if (!parse_tools_cfg(text, &scripts, &why)) {
      *err += std::string(tools_cfg_rel) + ": " + why + "\n";
      return 1;
    }
  }
  const auto it = scripts.find(std::string(name));
  if (it == scripts.end() || it->second.exit_code == 0) {
    const bool loses = it != scripts.end() && it->second.commit_loses_image;
    if (const int rc = tool_work(name, args, err, program_file, loses)) return rc;
  }
  if (it == scripts.end()) {
    append_log(std::string(name), ended_log_rel);
    return 0;
  }
  for (const std::string& l : it->second.stdout_lines) *out += l + "\r\n";
  if (it->second.sleep_ms) {
    // What was printed is out before the tool sleeps, as a real tool's progress.
    (void)!::write(1, out->data(), out->size());
    out->clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(it->second.sleep_ms));
  }
  append_log(std::string(name), ended_log_rel);
  return int(it->second.exit_code);
}

}  // namespace winpe
