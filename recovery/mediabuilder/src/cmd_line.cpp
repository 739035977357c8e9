// The command line's pairing by position and its check.
#include "mediabuilder/cmd_line.h"

#include <sys/stat.h>

#include "devinject/sys_utils.h"
#include "mediabuilder/sp_logger.h"
#include "mediabuilder/utils.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"

namespace mediabuilder {
namespace {

// Each letter adds its bit by OR, so the order of letters and repeats make no difference, and a
// letter that no entry of languages has is passed over. Small ASCII letters are matched as
// capitals: 'e' is 101, less 32 is 69, 'E'. An empty or wholly unmatched string gives 0, which
// CmdLineCheck treats the same as no language input.
int language_bits(const std::u16string& letters) {
  int bits = 0;
  for (char16_t c : letters) {
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    for (const language_s& l : languages)
      if (c == char16_t(l.letter)) bits |= static_cast<int>(l.bit);
  }
  return bits;
}

// Ties a system language id to its bit in Language and to the log line for it. The line is used as
// a format and has to keep its single %04x for the id.
struct local_line_s {
  uint16_t langid;
  int bit;
  const char16_t* line;
};
// A system language without a row here adds nothing beyond the English bit, which CmdLineCheck
// sets by itself.
constexpr local_line_s local_lines[] = {
    {1046, 128, u"CmdLineCheck -- Integrate current system Portugal language(0x%04x)..."},
    {2052, 2, u"CmdLineCheck -- Integrate current system ZH-CN language(0x%04x)..."},
    {3082, 256, u"CmdLineCheck -- Integrate current system Spain language(0x%04x)..."},
    {1041, 64, u"CmdLineCheck -- Integrate current system Japan language(0x%04x)..."},
    {1028, 4, u"CmdLineCheck -- Integrate current system ZH_TW language(0x%04x)..."},
    {1031, 16, u"CmdLineCheck -- Integrate current system GERMAN language(0x%04x)..."},
    {1036, 8, u"CmdLineCheck -- Integrate current system FRANCH language(0x%04x)..."},
    {1040, 32, u"CmdLineCheck -- Integrate current system ITALIA language(0x%04x)..."},
};

}  // namespace

// Only collects until the last argument, then pairs the nth switch with the nth value wherever
// they stood: "/pf /d 2 C:\a.iso" gives pf the 2 and d the path. "/?" sets its flag without
// entering the list, so it does not shift the pairs.
void CMBLDCmdLine::ParseParam(const std::u16string& param, bool isSwitch, bool isLast) {
  if (isSwitch && param == u"?") {
    bShowHelp = 1;
  } else if (switches.size() + values.size() >= max_arguments || param.size() > max_argument_chars) {
    // One argument too many or too long refuses the whole line: the flag is not cleared here, and
    // the pairing below then assigns nothing.
    m_refused = true;
  } else {
    (isSwitch ? switches : values).push_back(param);
  }
  // The counts must agree, since a single missing value would hand each later switch its
  // neighbour's. With unequal counts no member is assigned.
  if (!isLast || m_refused || switches.empty() || switches.size() != values.size()) return;
  // When a switch is repeated, the later value replaces the earlier one, except for l, whose bits
  // add up. Unknown names are passed over together with their values.
  for (size_t i = 0; i < switches.size(); ++i) {
    const std::u16string& name = switches[i];
    const std::u16string& v = values[i];
    // Anything but exactly "1", "2" or "3" becomes 0, which CmdLineCheck refuses.
    if (devinject::iequals(name, u"pf")) Platform = v == u"1" ? 1 : v == u"2" ? 2 : v == u"3" ? 3 : 0;
    else if (devinject::iequals(name, u"d")) strImgFullPath = v;
    else if (devinject::iequals(name, u"l")) Language |= language_bits(v);
    else if (devinject::iequals(name, u"a")) UseADKAIKVersion = devinject::iequals(v, u"i") ? KIT_AIK : KIT_ADK;
    else if (devinject::iequals(name, u"c")) strBMRAutoCfgFile = v;
    else if (devinject::iequals(name, u"b")) Q5QHomePath = v;
  }
}

// ParseParam has to be told which argument is the last, because that call does the pairing. With
// no arguments it is not called at all.
void CMBLDCmdLine::Parse(const std::vector<std::u16string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::u16string& a = args[i];
    // A value that begins with '/' or '-' counts as a switch too and so upsets the pairing. An
    // empty argument counts as a value.
    const bool isSwitch = !a.empty() && (a[0] == u'/' || a[0] == u'-');
    ParseParam(isSwitch ? a.substr(1) : a, isSwitch, i + 1 == args.size());
  }
}

// Returns 1 when a build can start and 0 at the first failed test. On the way it splits the image
// path into strImgName and strImgDstPath and fills in an absent language and home path. The tests
// of platform, name and drive come before the folder is made, so a line refused by them leaves no
// new folder.
int CMBLDCmdLine::CmdLineCheck(CInstallInfo& install) {
  SPLogger& log = SPLogger::Instance();
  log.LogInfo(std::u16string(61, u'+').c_str());
  log.LogInfo(u"CmdLineCheck -- Begin...");
  if (Platform < 1 || Platform > 3) {
    log.LogInfo(u"CmdLineCheck -- Input Platform is %d, invalid one!! Exit...", Platform);
    return 0;
  }
  log.LogInfo(u"CmdLineCheck -- Input Platform is %d.", Platform);
  log.LogInfo(u"CmdLineCheck -- Image destination full path is (%s).", strImgFullPath);
  if (strImgFullPath.empty()) {
    log.LogInfo(u"CmdLineCheck -- Image destination path is empty, Exit...");
    return 0;
  }
  if (file_exists(strImgFullPath)) {
    log.LogInfo(u"CmdLineCheck -- Image destination image has existed(%s), should remove manually, Exit...",
                strImgFullPath);
    return 0;
  }
  const std::u16string path = strImgFullPath.substr(0, 1024);
  // For C:\iso\pe.iso the last backslash is at 6, which gives the name pe.iso and the folder
  // C:\iso without a closing backslash.
  const size_t slash = path.rfind(u'\\');
  // A name that is no file of that folder ("", "." or "..") would put the
  // medium somewhere else: refused with the invalid path.
  const std::u16string name = slash == std::u16string::npos ? std::u16string() : path.substr(slash + 1);
  if (slash == std::u16string::npos || name.empty() || name == u"." || name == u"..") {
    log.LogInfo(u"CmdLineCheck -- Image destination full path invalid (%s), exit...", path);
    return 0;
  }
  strImgName = name;
  strImgDstPath = path.substr(0, slash);
  log.LogInfo(u"CmdLineCheck -- Image name is (%s).", strImgName);
  log.LogInfo(u"CmdLineCheck -- Image destination path is (%s).", strImgDstPath);
  // The drive is judged by the path's first character alone, "C" giving "C:\". The path is known
  // not to be empty here.
  const std::string root = plat::utf16_to_utf8(path.substr(0, 1)) + ":\\";
  const uint32_t type = plat::get_drive_type(root);
  if (type == plat::DRIVE_CDROM || type == plat::DRIVE_REMOTE || type == plat::DRIVE_UNKNOWN) {
    log.LogInfo(u"CmdLineCheck -- Image destination is not local path(%s), Exit...", strImgFullPath);
    return 0;
  }
  if (!IsDirectoryExist(strImgDstPath)) {
    const std::string host = host_file(strImgDstPath);
    // mkdir makes one level only: for C:\iso\a\pe.iso the folder C:\iso must already exist.
    if (host.empty() || ::mkdir(host.c_str(), 0755) != 0) {
      log.LogInfo(u"CmdLineCheck -- Try to create Image destination path fail(%s), Exit...", strImgDstPath);
      return 0;
    }
    if (!IsDirectoryExist(strImgDstPath)) {
      log.LogInfo(u"CmdLineCheck -- Image destination directory not exist(%s), Exit...", strImgDstPath);
      return 0;
    }
  }
  log.LogInfo(u"CmdLineCheck -- Initial language is(0x%08x).", Language);
  // Zero means no /l, or one without a known letter. On a system with id 1031 the result is 1 | 16
  // = 17. Languages given by the user are left as they are, with no English added.
  if (Language == 0) {
    log.LogInfo(u"CmdLineCheck -- User do not input language, should integrate English and locale language...");
    Language |= 1;
    log.LogInfo(u"CmdLineCheck -- Integrate English....");
    const uint16_t langid = system_default_langid();
    for (const local_line_s& l : local_lines) {
      if (l.langid != langid) continue;
      Language |= l.bit;
      log.LogInfo(l.line, static_cast<unsigned>(langid));
    }
  }
  log.LogInfo(u"CmdLineCheck -- Input automatic testing configuration file is(%s).", strBMRAutoCfgFile);
  // No configuration file is a valid choice; only one that is named and absent stops the check.
  if (!strBMRAutoCfgFile.empty() && !file_exists(strBMRAutoCfgFile)) {
    log.LogInfo(u"CmdLineCheck -- input BMR automatic file do not exist(%s), Exit...", strBMRAutoCfgFile);
    return 0;
  }
  log.LogInfo(u"CmdLineCheck -- Input Q5Q Home path is(%s).", Q5QHomePath);
  // The lookup's outcome does not decide the check, which still returns 1 when no home path is
  // found.
  if (Q5QHomePath.empty()) {
    install.GetQ5QInstallPath(&Q5QHomePath);
    log.LogInfo(u"CmdLineCheck -- Q5Q Home change to local path is(%s).", Q5QHomePath);
  }
  log.LogInfo(UseADKAIKVersion == KIT_ADK ? u"CmdLineCheck -- Input using Windows ADK for Windows 8."
                                          : u"CmdLineCheck -- Input using Windows AIK for Windows 7.");
  return 1;
}

// Arguments are joined without quotes, so one that contains a space looks like two. The result is
// text to read, not a line to parse again.
std::u16string joined_command_line(const std::vector<std::u16string>& args) {
  std::u16string out;
  for (const std::u16string& a : args) {
    if (!out.empty()) out += u' ';
    out += a;
  }
  return out;
}

}  // namespace mediabuilder
