/*
 * Prepares the environment of the Windows kit's tools and runs them. SetWinADKPreENV or
 * SetWinAIKPreENV puts the kit's folders on a Path kept in m_env, not in the process itself, and
 * has to come before ExecuteCommand, which finds the tool along that Path through find_tool and
 * passes m_env on to it. ExecuteCommand runs the tool under a time limit and logs its output line
 * by line. DiscardMountImage uses it to drop a mounted image before a work folder is deleted.
 */
#include "mediabuilder/generator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "devinject/sys_utils.h"
#include "mediabuilder/sp_logger.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/utf.h"

namespace mediabuilder {

namespace {

// Changes ASCII letters only, so the outcome does not depend on the locale.
std::u16string ascii_lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

bool contains_folder(const std::u16string& list, const std::u16string& folder) {
  return list.find(folder) != std::u16string::npos;
}

}  // namespace

// Splits at '\n' and drops one '\r' before it: "a\r\n\nb" gives "a", "" and "b". Blank lines are
// kept, but a newline at the very end adds no empty line.
std::vector<std::u16string> captured_lines(std::string_view bytes) {
  std::vector<std::u16string> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = bytes.size();
    std::string_view line = bytes.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(plat::utf8_to_utf16(line));
    at = end + 1;
  }
  return lines;
}

// A map ordered by this takes "Path" and "PATH" as one key.
bool CMediaBuilderGenerator::name_less::operator()(const std::u16string& a, const std::u16string& b) const {
  return ascii_lower(a) < ascii_lower(b);
}

// A value from SetEnv hides the process's own, even when it is empty. A name found in neither
// place gives an empty string, the same as an empty variable.
std::u16string CMediaBuilderGenerator::GetEnv(std::u16string_view name) const {
  const auto it = m_env.find(std::u16string(name));
  if (it != m_env.end()) return it->second;
  const char* v = std::getenv(plat::utf16_to_utf8(name).c_str());
  return v ? plat::utf8_to_utf16(v) : std::u16string();
}

void CMediaBuilderGenerator::SetEnv(std::u16string_view name, std::u16string value) {
  m_env[std::u16string(name)] = std::move(value);
}

// The environment is changed only after the checks have passed, so an error leaves Path and the
// kit's variables as they were.
DWORD CMediaBuilderGenerator::SetWinADKPreENV(const std::u16string& adkRoot) {
  SPLogger& log = SPLogger::Instance();
  if (adkRoot.empty()) {
    log.LogError(u"SetWinADKPreENV -- input local WADK root path is empty, exit...");
    return ERR_INVALID_PARAMETER;
  }
  std::u16string root = adkRoot;
  if (root.back() != u'\\') root += u'\\';
  const std::u16string path = GetEnv(u"Path");
  const std::u16string arch = GetEnv(u"PROCESSOR_ARCHITECTURE");
  if (path.size() > max_path_value) {
    log.LogError(u"SetWinADKPreENV -- Fail to get \"path\" variables from system, exit...");
    return ERR_FILENAME_EXCED_RANGE;
  }
  // The architecture is part of the folder names below, so without it no tool folder could be
  // formed.
  if (arch.empty() || arch.size() > max_arch_value || root.size() > 260) {
    log.LogError(u"SetWinADKPreENV -- Fail to get \"PROCESSOR_ARCHITECTURE\" variables from system, exit...");
    return arch.empty() ? ERR_INVALID_PARAMETER : ERR_FILENAME_EXCED_RANGE;
  }
  const std::u16string d = root + u"Assessment and Deployment Kit\\Deployment Tools";
  const std::u16string w = root + u"Assessment and Deployment Kit\\Windows Preinstallation Environment";
  const std::u16string dism = d + u"\\" + arch + u"\\Dism", bcdboot = d + u"\\" + arch + u"\\BCDBoot",
                       imaging = d + u"\\" + arch + u"\\Imaging", oscdimg = d + u"\\" + arch + u"\\Oscdimg",
                       wdsmcast = d + u"\\" + arch + u"\\Wdsmcast", helpindexer = d + u"\\HelpIndexer",
                       wsim = d + u"\\WSIM";
  std::u16string fresh;
  // These folders go in front of the old Path, and find_tool searches from left to right, so the
  // kit's dism.exe wins over one that was on the Path before.
  for (const std::u16string* f : {&dism, &bcdboot, &imaging, &oscdimg, &wdsmcast, &helpindexer, &wsim, &w}) {
    if (contains_folder(fresh, *f)) continue;
    if (!fresh.empty()) fresh += u';';
    fresh += *f;
  }
  fresh += u";" + path;
  // Measured again, because the old Path may have been within the limit and the added folders take
  // it past.
  if (fresh.size() > max_path_value) {
    log.LogError(u"SetWinADKPreENV -- new path variables longer than %u characters, exit...",
                 uint32_t(max_path_value));
    return ERR_FILENAME_EXCED_RANGE;
  }
  SetEnv(u"Path", fresh);
  const std::pair<const char16_t*, const std::u16string*> vars[] = {
      {u"WinPERoot", &w},        {u"DISMRoot", &dism},         {u"BCDBootRoot", &bcdboot},
      {u"ImagingRoot", &imaging}, {u"OSCDImgRoot", &oscdimg},   {u"WdsmcastRoot", &wdsmcast},
      {u"HelpIndexerRoot", &helpindexer}, {u"WSIMRoot", &wsim}};
  for (const auto& [name, value] : vars) SetEnv(name, *value);
  log.LogInfo(u"SetWinADKPreENV -- Set ADK Path variables into system finish.");
  return 0;
}

// Unlike the ADK's, these folders go behind the old Path, so a tool of the same name found earlier
// there is used first. As above, Path is set only once the new value has passed its length check.
DWORD CMediaBuilderGenerator::SetWinAIKPreENV(const std::u16string& aikRoot) {
  SPLogger& log = SPLogger::Instance();
  if (aikRoot.empty()) {
    log.LogError(u"SetWinAIKPreENV -- input local WAIK root path is empty, exit...");
    return ERR_INVALID_PARAMETER;
  }
  const std::u16string path = GetEnv(u"Path");
  const std::u16string arch = GetEnv(u"PROCESSOR_ARCHITECTURE");
  if (arch.empty()) return ERR_INVALID_PARAMETER;
  if (path.size() > max_path_value || arch.size() > max_arch_value || aikRoot.size() > 260) {
    log.LogError(u"SetWinAIKPreENV -- path variables or root longer than they may be, exit...");
    return ERR_FILENAME_EXCED_RANGE;
  }
  std::u16string root = aikRoot;
  TrimTrailingBackslash(root);
  const std::u16string t = root + u"\\Tools\\PETools";
  std::u16string fresh = path + u";" + t + u";" + t + u"\\..\\" + arch + u";";
  // With AMD64 the X86 tools and both Servicing folders are added as well. With x86 those would be
  // the same folders twice, so one Servicing folder is enough.
  if (ascii_lower(arch) != u"x86")
    fresh += t + u"\\..\\X86;" + t + u"\\..\\" + arch + u"\\Servicing;" + t + u"\\..\\x86\\Servicing";
  else
    fresh += t + u"\\..\\" + arch + u"\\Servicing";
  if (fresh.size() > max_path_value) {
    log.LogError(u"SetWinAIKPreENV -- new path variables longer than %u characters, exit...",
                 uint32_t(max_path_value));
    return ERR_FILENAME_EXCED_RANGE;
  }
  SetEnv(u"Path", fresh);
  return 0;
}

// A name with a backslash is taken as a path and not searched for. Otherwise the Path folders are
// tried in order and the first hit wins. Nothing is appended to the name, so callers give the
// extension, as in "copype.cmd". An empty string means not found.
std::string CMediaBuilderGenerator::find_tool(const std::u16string& tool) const {
  auto runnable = [](const std::string& host) {
    struct stat st {};
    // A folder of that name, or a file without execute permission, is passed over and the search
    // goes on.
    return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(host.c_str(), X_OK) == 0;
  };
  if (tool.find(u'\\') != std::u16string::npos) {
    const std::string host = host_file(tool);
    return runnable(host) ? host : std::string();
  }
  const std::u16string path = GetEnv(u"Path");
  size_t at = 0;
  // Each round starts one past the last separator, so after the final folder the position is size
  // + 1 and the loop ends. A Path that ends in ';' gives one more, empty folder, which is skipped.
  while (at <= path.size()) {
    size_t end = path.find(u';', at);
    if (end == std::u16string::npos) end = path.size();
    std::u16string folder = path.substr(at, end - at);
    at = end + 1;
    TrimTrailingBackslash(folder);
    if (folder.empty()) continue;
    const std::string host = host_file(folder + u"\\" + tool);
    if (runnable(host)) return host;
  }
  return std::string();
}

// The result is either the tool's exit code or an error from here, in the same DWORD, so callers
// treat whatever is not 0 as failure. It blocks until the tool has ended or its time is up.
DWORD CMediaBuilderGenerator::ExecuteCommand(const std::vector<std::u16string>& argv) {
  SPLogger& log = SPLogger::Instance();
  if (argv.empty() || argv[0].empty()) return ERR_INVALID_PARAMETER;
  // The command line as a log shows it, each argument quoted.
  std::u16string line;
  for (const std::u16string& a : argv) {
    // A zero character would end the argument early once it is passed as a C string.
    if (a.find(u'\0') != std::u16string::npos) return ERR_INVALID_PARAMETER;
    if (!line.empty()) line += u' ';
    line += u"\"" + a + u"\"";
  }
  // The quoted line serves this limit and the log. The tool itself gets the separate arguments, so
  // spaces and quotes in them need no escaping.
  if (line.size() > max_command_line) {
    log.LogError(u"ExecuteCommand -- command line(%s) longer than %u characters, exit...",
                 line.substr(0, 256), uint32_t(max_command_line));
    return ERR_FILENAME_EXCED_RANGE;
  }
  const std::string program = find_tool(argv[0]);
  if (program.empty()) {
    log.LogError(u"ExecuteCommand -- Fail to find tool(%s) on the path, exit...", argv[0]);
    return ERR_FILE_NOT_FOUND;
  }
  // The file that was found replaces the bare name, so what starts is exactly what find_tool
  // checked.
  std::vector<std::string> args{program};
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(plat::utf16_to_utf8(argv[i]));
  plat::process_options_s o;
  o.capture = true;
  for (const auto& [name, value] : m_env) o.environment.push_back(plat::utf16_to_utf8(name + u"=" + value));
  plat::process_c p;
  if (!p.start(args, o)) {
    const DWORD rc = plat::last_error();
    log.LogError(u"ExecuteCommand -- Fail to run command(%s), error(%u).", line, rc);
    return rc ? rc : ERR_FILE_NOT_FOUND;
  }
  DWORD code = 0;
  // After the limit the tool is ended and then waited for without a bound, so it is gone before
  // the caller goes on. ERR_NO_MORE_ITEMS is how CreateSingleWinPEImage recognises a commit that
  // ran out of time.
  if (!p.wait(m_time_limit_ms)) {
    const long group = long(p.pid());
    p.terminate(ERR_NO_MORE_ITEMS);
    p.wait(plat::process_c::infinite);
    log.LogError(u"ExecuteCommand -- command(%s) still ran after %u ms, its process group %ld ended.", line,
                 m_time_limit_ms, group);
    code = ERR_NO_MORE_ITEMS;
  } else if (!p.exit_code(&code)) {
    code = 0;
  }
  std::string out, err;
  // Runs after a timeout too, so that whatever the tool had written reaches the log.
  if (p.take_output(&out, &err)) {
    const std::u16string rule(71, u'_');
    log.LogInfo(u"%s", rule);
    for (const std::u16string& l : captured_lines(out)) log.LogInfo(u"%s", l);
    log.LogInfo(u"%s", rule);
  }
  return code;
}

// Each of the two flags turns on one half. A missing work folder is an error, which GetTempDstPath
// ignores when it tries folders that may not exist.
DWORD CMediaBuilderGenerator::DiscardMountImage(bool unmount, bool removeFolder, const std::u16string& workFolder) {
  if (workFolder.empty() || !IsDirectoryExist(workFolder)) return ERR_INVALID_PARAMETER;
  if (unmount) {
    const DWORD rc =
        ExecuteCommand({u"dism.exe", u"/unmount-wim", u"/mountdir:" + workFolder + u"\\mount", u"/discard"});
    // Returning here keeps the folder from being deleted while the image may still be mounted in
    // it.
    if (rc != 0) return rc;
  }
  if (removeFolder) DeleteAllDirectory(workFolder);
  return 0;
}

}  // namespace mediabuilder
