// The builder's start-up, its command-line build, the language library and
// the crash dumps.
#include "mediabuilder/mediabuilder_app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "mediabuilder/generator.h"
#include "mediabuilder/rich_text.h"
#include "mediabuilder/sp_logger.h"
#include "mediabuilder/wizard_frame.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/signal_stack.h"
#include "platform/utf.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/message_queue.h"

namespace mediabuilder {
namespace {

// Opens the log lines of GenWinPEImageFromCmdLine: a format there that begins with %s needs it as
// the first argument.
constexpr const char16_t* me = u"CMediaBuilderApp::GenWinPEImageFromCmdLine";

// Replaces only the first %s, so a later one stays as text, and a format without %s comes back
// unchanged.
std::u16string with_path(std::u16string format, const std::u16string& path) {
  const size_t at = format.find(u"%s");
  if (at != std::u16string::npos) format.replace(at, 2, path);
  return format;
}

// What the crash handler needs, made before any signal: no allocation in it.
struct crash_s {
  // Folder, program name and underscore; the handler only has to add two digits and the extension.
  char prefix[4096] = {};
  size_t prefix_len = 0;
  int type = 2;
};
crash_s g_crash;

// Writes v in decimal without the C library's formatting, which a signal handler must not call.
// Digits come out lowest first and are copied backwards: 139 is stored as 9, 3, 1 and written as
// 139. The loop body runs once even for 0. An unsigned 64-bit value has at most 20 digits, so 24
// places are enough.
void put_number(char* out, size_t* at, unsigned long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v && n < 24);
  while (n) out[(*at)++] = digits[--n];
}

void crash_handler(int sig, siginfo_t* info, void*) {
  char name[4200];
  // The prefix is shorter than 4096 bytes and the number, extension and ending zero add 7, so the
  // 4200 bytes hold the longest name.
  std::memcpy(name, g_crash.prefix, g_crash.prefix_len);
  int fd = -1;
  // O_EXCL makes the open fail on a name that exists, so the first free number from 00 to 98 is
  // taken and older dumps stay. When 98 cannot be created either, that one file is opened for
  // overwriting. If this fails too, no dump is written and the signal is still raised again.
  for (int n = 0; n <= 98 && fd < 0; ++n) {
    size_t at = g_crash.prefix_len;
    name[at++] = char('0' + n / 10);
    name[at++] = char('0' + n % 10);
    std::memcpy(name + at, ".dmp", 5);
    fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && n == 98) fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd >= 0) {
    // The fixed words take 48 bytes and four numbers of at most 20 digits take 80, so the text
    // needs 128 bytes at the most. New lines must keep the sum below 256, as put does not check
    // it.
    char text[256];
    size_t at = 0;
    auto put = [&](const char* s) {
      const size_t l = std::strlen(s);
      std::memcpy(text + at, s, l);
      at += l;
    };
    put("mediabuilder crash\nsignal ");
    put_number(text, &at, static_cast<unsigned long>(sig));
    put("\ncode ");
    // The cast through unsigned keeps a negative code to 32 bits: -6 is written as 4294967290, not
    // as a 20-digit number.
    put_number(text, &at, info ? static_cast<unsigned long>(static_cast<unsigned>(info->si_code)) : 0);
    put("\naddress ");
    put_number(text, &at, info ? reinterpret_cast<unsigned long>(info->si_addr) : 0);
    put("\ntype ");
    put_number(text, &at, static_cast<unsigned long>(g_crash.type));
    put("\n");
    ssize_t w = ::write(fd, text, at);
    (void)w;
    ::close(fd);
  }
  // The handler was reset on entry: the signal again ends the process.
  ::raise(sig);
}

}  // namespace

// Builds the same name as the handler does, with the number padded to two digits: 7 gives _07.dmp.
// The two must change together.
std::string crash_dump_file(const std::string& host_folder, const std::string& program_file, int n) {
  char number[8];
  std::snprintf(number, sizeof number, "%.2d", n);
  return host_folder + "/" + program_file + "_" + number + ".dmp";
}

// Fills g_crash first and registers the handler last, so a signal that arrives finds the prefix
// complete. A prefix that would not fit with its ending zero leaves the handler uninstalled.
void InstallCrashHandler(int type, const std::string& host_folder, const std::string& program_file) {
  const std::string prefix = host_folder + "/" + program_file + "_";
  if (prefix.size() >= sizeof g_crash.prefix) return;
  // The folder is made here because the handler only opens files and could not create a missing
  // one.
  plat::make_dirs(host_folder);
  std::memcpy(g_crash.prefix, prefix.c_str(), prefix.size() + 1);
  g_crash.prefix_len = prefix.size();
  g_crash.type = type;
  static plat::signal_stack_c stack;  // the main thread's, for a stack run out
  struct sigaction sa {};
  sa.sa_sigaction = crash_handler;
  // SA_RESETHAND restores the default action on entry, which the closing raise relies on to end
  // the process. SA_ONSTACK runs the handler on the alternate stack, since after a stack overflow
  // the normal one has no room for it.
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

catalogue_library_c::catalogue_library_c(std::string catalogue_host_file) : _stem(std::move(catalogue_host_file)) {
  // Drops the ending so that resource names can be built on the stem: x.ENU.res becomes x.ENU. A
  // name that is nothing but .res is kept.
  if (_stem.size() > 4 && _stem.compare(_stem.size() - 4, 4, ".res") == 0) _stem.resize(_stem.size() - 4);
}

// Looks for a file named stem, type and number, so type TXT and number 2004 give stem.TXT.2004.
// The result goes to bytes only after a complete read; on false it is untouched. A null bytes
// makes this a test for a readable resource, and an empty file counts as found.
bool catalogue_library_c::Find(const std::u16string& type, uint32_t number, std::string* bytes) const {
  // The type is one of the program's own words: letters and digits only.
  if (type.empty() || type.size() > 16) return false;
  for (char16_t c : type)
    if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))) return false;
  const std::string file = _stem + "." + plat::utf16_to_utf8(type) + "." + std::to_string(number);
  // The size is checked before the buffer is allocated, and a folder or device of that name is
  // refused before it is opened.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_resource_bytes)
    return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string b(static_cast<size_t>(st.st_size), '\0');
  if (!in.read(b.data(), std::streamsize(b.size()))) return false;
  if (bytes) *bytes = std::move(b);
  return true;
}

CMediaBuilderApp::~CMediaBuilderApp() {
  // Closing the descriptor gives up the instance lock, so the lock lasts as long as this object.
  if (m_lock_fd >= 0) ::close(m_lock_fd);
}

void CMediaBuilderApp::ErrorBox(const std::u16string& text) {
  ui::box_s box;
  box.caption = u"mediabuilder";
  box.text = text;
  box.style = ui::MB_OK | ui::MB_ICONERROR;
  ui::show_box(box);
}

// Tries the catalogue of the system language, then the English one, and keeps the first that
// loads. The library is built from the same file, so strings and extracted resources share one
// language. Returns 1 on success; on 0 the box names only the first choice.
int CMediaBuilderApp::LoadResourceLibrary() {
  const std::u16string first = std::u16string(u"mediabuilderRes.") + language_suffix(system_default_langid()) + u".dll";
  std::string why;
  for (const std::u16string& name : {first, std::u16string(u"mediabuilderRes.ENU.dll")}) {
    const std::string file = m_program_dir + "/" + ui::catalogue_file_name(plat::utf16_to_utf8(name));
    if (!m_resources.load_file(file, &why)) continue;
    m_resources.set_name(plat::utf16_to_utf8(name));
    m_library = std::make_unique<catalogue_library_c>(file);
    m_resources_scope = std::make_unique<ui::resources_scope_c>(m_resources);
    return 1;
  }
  ErrorBox(with_path(u"Failed to load resource file %s", first));
  return 0;
}

// The lock is held by the open descriptor, not by the file's existence, so a file left by an ended
// run blocks nobody. LOCK_NB makes a second instance get false at once instead of waiting.
// O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock on.
bool CMediaBuilderApp::HoldInstanceLock() {
  const std::string file = plat::host_path(instance_lock_rel);
  plat::make_dirs(file.substr(0, file.rfind('/')));
  m_lock_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_lock_fd < 0) return false;
  return ::flock(m_lock_fd, LOCK_EX | LOCK_NB) == 0;
}

// Extracts the help text to the temporary folder, reads it back and shows it in a dialog of its
// own. If the file cannot be read the text stays empty and the dialog still opens.
void CMediaBuilderApp::ShowHelp() {
  ui::control_model_c model;
  CDRRichEdit edit(model, 2002);
  model.add(ID_OK, ui::control_kind_e::button, u"OK");
  // With Temp unset or empty, the TEMP folder below the system root is used. Either way temp is
  // not empty afterwards, which the back() call below needs.
  std::u16string temp = plat::utf8_to_utf16(std::getenv("Temp") ? std::getenv("Temp") : "");
  if (temp.empty()) {
    temp = plat::utf8_to_utf16(plat::system_root());
    if (temp.empty() || temp.back() != u'\\') temp += u'\\';
    temp += u"TEMP";
  }
  if (temp.back() != u'\\') temp += u'\\';
  const std::u16string file = temp + u"cmdprompt.txt";
  ExtractResourceToFile(m_library.get(), u"TXT", 2004, file);
  std::u16string text;
  if (std::ifstream in(host_file(file), std::ios::binary); in) {
    std::string line;
    // A text past the control's bound is cut there.
    while (text.size() < max_rich_text_chars && std::getline(in, line)) {
      // Each byte becomes one character of the same value; going through unsigned char keeps bytes
      // above 127 from turning negative and widening to 0xFFxx.
      for (unsigned char c : line) text += char16_t(c);
      text += u'\n';
    }
  }
  TextSection body, tail;
  body.text = text;
  tail.text = u"\n";
  edit.SetTextSections({body, tail});
  struct dialog_c final : ui::presenter_i {
    ui::control_model_c& m;
    std::u16string title;
    bool done = false;
    dialog_c(ui::control_model_c& model, std::u16string t) : m(model), title(std::move(t)) {}
    ui::control_model_c& model() override { return m; }
    std::u16string caption() override { return title; }
    void on_command(int id) override { done = id == ID_OK || id == ID_CANCEL; }
    bool ended() const override { return done; }
  } dialog(model, m_resources.string(1600));
  m_o.plain ? ui::run_plain(dialog, m_o.terminal) : ui::run_full_screen(dialog, m_o.terminal);
}

// The order matters: the crash handler comes first to cover the rest, the resources before the
// message that reads string 84, and the lock before any work. The configuration must be analysed
// before logging starts, because the log folder depends on the product. Failures up to there are
// told by a box or on stderr, and return 0.
int CMediaBuilderApp::InitInstance(const std::vector<std::u16string>& args) {
  m_program_dir = plat::program_file_dir();
  InstallCrashHandler(2, plat::host_path("log"), plat::program_file_name());
  if (!LoadResourceLibrary()) return 0;
  if (!HoldInstanceLock()) {
    std::fprintf(stderr, "%s\n", second_instance_line);
    return 0;
  }
  std::u16string cfg;
  if (m_install.GetFileListIniPath(&cfg) != 0 || !file_exists(cfg)) {
    ErrorBox(with_path(m_resources.string(84), cfg));
    return 0;
  }
  m_productInfo.CfgFile = cfg;
  if (m_install.AnalyzeCfgIniFile(cfg, &m_productInfo) != 0) {
    ErrorBox(with_path(u"Analyze mediabuilder configuration file information [%s] fail, please get new one to continue.",
                       cfg));
    return 0;
  }
  // Set again after the analysis, so the path holds whatever the call did to the structure; the
  // command-line build copies it from here.
  m_productInfo.CfgFile = cfg;
  SPLogger& log = SPLogger::Instance();
  std::u16string folder;
  GetBuilderLogFolder(m_productInfo.Product, &folder);
  if (folder.size() > 260) folder.resize(260);
  log.SetFolder(folder);
  log.SetName(u"mediabuilder");
  log.SetLevel(3);
  log.WriteBlankLine();
  log.WriteBlankLine();
  log.LogInfo(u"-----------Begin working-----------");
  log.LogInfo(u"WinPE Image configuration path [%s].", cfg);
  log.LogInfo(u"From INI file, product family name:[%s].", m_productInfo.strProductFamily);
  log.LogInfo(u"From INI file, version:[%s].", m_productInfo.strVersion);
  log.LogInfo(u"From INI file, product name:[%s].", m_productInfo.Product == PRODUCT_Q5Q ? u"Q5Q" : u"TDX");
  log.LogInfo(u"From INI file, Image CD Label:[%s].", m_productInfo.strCDLabel);
  if (m_install.IsAIKInstalled()) {
    int sp1 = 0;
    m_install.CheckAIKSP1(&sp1);
    log.LogInfo(sp1 ? u"APP Launched -- Found Windows AIK for Windows 7 SP1 is installed!"
                    : u"APP Launched -- Found Windows AIK for Windows 7 is installed, no SP1!");
  } else {
    log.LogInfo(u"APP Launched -- Found Windows AIK for Windows 7 is NOT installed!");
  }
  log.LogInfo(m_install.IsADKInstalled() ? u"APP Launched -- Found Windows ADK for Windows 8 is installed!"
                                         : u"APP Launched -- Found Windows ADK for Windows 8 is NOT installed!");
  const std::u16string line = joined_command_line(args);
  log.LogInfo(u"CMediaBuilderApp Command Line is: %s", line);
  // With arguments the wizard is never opened: the run shows help, builds, or logs the bad
  // parameters and ends.
  if (!args.empty()) {
    m_cmdLine.Parse(args);
    if (m_cmdLine.bShowHelp) {
      ShowHelp();
      return 0;
    }
    if (m_cmdLine.CmdLineCheck(m_install)) {
      const int rc = GenWinPEImageFromCmdLine();
      // An exit status keeps only eight bits, so a result of 256 would read as 0, a success.
      // Anything outside 0 to 255 is reported as 255.
      return rc < 0 || rc > 255 ? 255 : rc;
    }
    log.LogInfo(u"CMediaBuilderApp input params has problem(%s), exit...", line);
    return 0;
  }
  // The window thread's queue: the working page's worker and timers go through it.
  ui::message_queue_c queue;
  ui::terminal_options_s terminal = m_o.terminal;
  // A queue supplied by the caller is preferred. The local one is declared before the sheet and
  // therefore outlives it.
  if (!terminal.queue) terminal.queue = &queue;
  CMediaBuilderPropertySheet sheet(200, m_productInfo, m_install);
  sheet.SetBuildContext(terminal.queue, &m_state, m_library.get());
  sheet.library_folder = m_program_dir;
  sheet.run_dialog = [&](ui::presenter_i& dialog) {
    return (m_o.plain ? ui::run_plain(dialog, terminal) : ui::run_full_screen(dialog, terminal)) == 0;
  };
  m_o.plain ? ui::run_plain(sheet, terminal) : ui::run_full_screen(sheet, terminal);
  log.LogInfo(u"-----------End working-----------");
  return 0;
}

// Turns the parsed command line into an ImageInfo and a BuildEnvInfo, checks what the chosen kit
// can deliver, sets up the kit's environment and then runs the generator. Each step that fails
// returns its non-zero code before anything later starts.
int CMediaBuilderApp::GenWinPEImageFromCmdLine() {
  SPLogger& log = SPLogger::Instance();
  log.LogInfo(u"%s -- begin...", me);
  ImageInfo image;
  image.Platform = m_cmdLine.Platform;
  image.bUSBStick = 0;
  image.Language = m_cmdLine.Language;
  image.strImgDstPath = m_cmdLine.strImgDstPath;
  image.strImgName = m_cmdLine.strImgName;
  image.strBMRAutoCfgFile = m_cmdLine.strBMRAutoCfgFile;
  image.strCDLabel = u"Q5Q_16_5_BMR_CD";
  BuildEnvInfo env;
  env.Product = m_productInfo.Product;
  env.CfgFile = m_productInfo.CfgFile;
  env.Q5QHomePath = m_cmdLine.Q5QHomePath;
  env.UseADKAIKVersion = m_cmdLine.UseADKAIKVersion;
  log.LogInfo(u"%s -- set image information finish...", me);
  const std::u16string stars(69, u'*');
  if (env.UseADKAIKVersion == KIT_AIK) {
    int sp1 = 0;
    m_install.CheckAIKSP1(&sp1);
    if (!sp1) {
      const uint16_t langid = system_default_langid();
      const uint32_t bit = local_language_bit(langid);
      // Stays empty when no entry of the language table carries the local bit.
      const char16_t* tag = u"";
      for (const language_s& l : languages)
        if (l.bit == bit) tag = l.tag;
      log.LogInfo(u"%s -- Local language is %s", me, tag);
      // Stopping without a build is a failure the exit code tells.
      if (static_cast<uint32_t>(image.Language) != bit) {
        log.LogInfo(stars.c_str());
        log.LogInfo(stars.c_str());
        log.LogInfo(u"%s -- You select AIK, but NO SP1 on the ENV.", me);
        log.LogInfo(
            u"%s -- In this case, command line only support creating BMR with the local language, but you select other "
            u"languages",
            me);
        log.LogInfo(u"%s -- So you can only select locale language, or install AIK SP1.", me);
        log.LogInfo(stars.c_str());
        log.LogInfo(stars.c_str());
        return ERR_INVALID_PARAMETER;
      }
      char16_t root[260] = {};
      m_install.GetAIKRootPath(root, 260);
      const std::u16string folder = std::u16string(root) + u"\\Tools\\PETools\\AMD64\\WinPE_FPs\\" + tag;
      if (!IsDirectoryExist(folder)) {
        log.LogInfo(stars.c_str());
        log.LogInfo(stars.c_str());
        log.LogInfo(u"%s -- You select AIK, and NO SP1 on the ENV. The selected language is same to locale language.", me);
        log.LogInfo(
            u"%s -- But on current system, Installed AIK do not have the selected language package folder. ", me);
        log.LogInfo(u"%s -- It is possible that you have changed system locale since Windows system installed.", me);
        log.LogInfo(u"%s -- You can recover to original system locale, or install AIK SP1.", me);
        log.LogInfo(stars.c_str());
        log.LogInfo(stars.c_str());
        return ERR_PATH_NOT_FOUND;
      }
    }
    env.UseLocalAIKPackagePath = 1;
  } else {
    env.UseLocalAIKPackagePath = 0;
  }
  // No disc folder is needed: with the local flag at 1, or with the ADK, source_of in the package
  // steps does not choose the disc.
  env.AIKCDPath.clear();
  char16_t root[520] = {};
  const DWORD got = env.UseADKAIKVersion == KIT_AIK ? m_install.GetAIKRootPath(root, 520) : m_install.GetKitsRoot(root, 520);
  if (got != 0) {
    log.LogInfo(u"%s -- fail to get Win ADK/AIK root path, exit...", me);
    return static_cast<int>(got);
  }
  log.LogInfo(u"%s -- Win ADK/AIK root path(%s).", me, root);
  CMediaBuilderGenerator generator;
  generator.SetBuildState(&m_state);
  generator.SetResourceLibrary(m_library.get());
  // The environment has to be set before CreateBootableISO, and it must match the kit whose root
  // was read above.
  const DWORD set = env.UseADKAIKVersion == KIT_AIK ? generator.SetWinAIKPreENV(root) : generator.SetWinADKPreENV(root);
  if (set != 0) {
    log.LogInfo(u"%s -- Set WADK/WAIK environment into Current system fail[%d], STOP working.", me, set);
    return static_cast<int>(set);
  }
  log.LogInfo(u"%s -- Set WADK/AIK environment into Current system SUCCEED!", me);
  const int rc = generator.CreateBootableISO(image, env, nullptr, nullptr);
  log.LogInfo(u"%s -- Create customize PEDR image finish by command line, return value[%d].", me, rc);
  return rc;
}

}  // namespace mediabuilder
