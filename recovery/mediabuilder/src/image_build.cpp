// The build's folder (GetTempDstPath) and one platform's image
// (CreateSingleWinPEImage): copype, mount, recovery files, languages,
// drivers, packages, locale, keyboard, scratch space and the commit, each
// step opened by its gate.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mediabuilder/build_state.h"
#include "mediabuilder/generator.h"
#include "mediabuilder/sp_logger.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/thread_id.h"
#include "platform/utf.h"

namespace mediabuilder {

namespace {

// The names end in 0 to 8, so this is also the most builds of one platform kind that can hold a
// name at once in the same temporary folder.
constexpr int temp_names = 9;
const std::u16string step_stars(73, u'*');

std::u16string decimal(int v) { return plat::utf8_to_utf16(std::to_string(v)); }

// The builds' own folder below the temporary one: made 0700, and refused
// when it is a link or not ours.
bool private_root(const std::u16string& root) {
  const std::string host = host_file(root);
  if (host.empty()) return false;
  ::mkdir(host.c_str(), 0700);
  // mkdir fails when the folder is already there, which is the usual case, so its result is not
  // used and the folder is judged by what is found now. lstat is needed because stat would follow
  // a link and report its target.
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Narrows a folder that was already there with wider permissions.
  return (st.st_mode & 0777) == 0700 || ::chmod(host.c_str(), 0700) == 0;
}

}  // namespace

// Closing the descriptor gives up the lock and so frees the build name for others. The object
// therefore has to live as long as its folder is in use.
CMediaBuilderGenerator::~CMediaBuilderGenerator() {
  if (m_build_lock >= 0) ::close(m_build_lock);
}

// A name another running build holds (its lock file) is not touched.
bool CMediaBuilderGenerator::hold_build_name(const std::u16string& name) {
  // The lock file lies beside the build folder, not in it, so clearing the folder leaves the lock
  // in place.
  const std::string host = host_file(name + u".lock");
  // With O_CLOEXEC the tools started later do not inherit the descriptor; one that outlived the
  // builder would otherwise keep the name locked. O_NOFOLLOW makes the open fail if the lock's
  // name is a link.
  const int fd = host.empty() ? -1 : ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Does not wait: a held name fails at once and the caller tries the next. The lock belongs to
  // this one open, so a name that this same object already holds fails as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // The old lock goes only after the new one is held, so the object has one name at a time.
  if (m_build_lock >= 0) ::close(m_build_lock);
  m_build_lock = fd;
  return true;
}

// Finds a build folder name with nothing at it, clearing away what an earlier build left there,
// and keeps its lock. The third one for x64 with Temp at C:\T is C:\T\mbld\mbld.pedr.x64.2. An
// unknown platform returns 0 with out empty, so callers must look at out as well as the result.
DWORD CMediaBuilderGenerator::GetTempDstPath(int platform, std::u16string* out) {
  SPLogger& log = SPLogger::Instance();
  std::u16string temp = GetEnv(u"Temp").substr(0, 260);
  if (temp.empty()) {
    temp = plat::utf8_to_utf16(plat::system_root());
    if (temp.empty() || temp.back() != u'\\') temp += u'\\';
    temp += u"TEMP";
  }
  if (temp.back() != u'\\') temp += u'\\';
  const char16_t* prefix = platform == PLATFORM_X86     ? u"mbld.pedr.x86."
                           : platform == PLATFORM_AMD64 ? u"mbld.pedr.x64."
                           : platform == PLATFORM_BOTH  ? u"mbld.pedr.x86x64."
                                                        : nullptr;
  out->clear();
  if (!prefix) return 0;
  // private_root makes just one level, so the temporary folder has to exist first.
  CreateDirectoryTree(temp);
  const std::u16string root = temp + u"mbld";
  if (!private_root(root)) {
    log.LogError(u"GetTempDstPath -- build folder (%s) cannot be made private to this user.", root);
    return ERR_PATH_NOT_FOUND;
  }
  for (int n = 0; n < temp_names; ++n) {
    const std::u16string name = root + u"\\" + prefix + decimal(n);
    // The lock comes before the look at the folder, otherwise two builds starting together could
    // both find the same name free.
    if (!hold_build_name(name)) {
      log.LogInfo(u"GetTempDstPath -- (%s) belongs to a running build, passed over.", name);
      continue;
    }
    // The folder is not created here: copype makes it itself and refuses one that exists.
    if (!file_exists(name) && !IsDirectoryExist(name)) {
      *out = name;
      return 0;
    }
    // Nothing holds this name, so the folder is a leftover. It may have the layout of one platform
    // or of two, so all three places are tried; a place that does not exist is merely refused, and
    // the test at the end decides whether the name is usable.
    log.LogInfo(u"GetTempDstPath -- TRY to unmount single platform mount directory(%s).", name);
    DiscardMountImage(true, true, name);
    log.LogInfo(u"GetTempDstPath -- TRY to unmount two platform amd64 mount directory(%s).", name + u"\\AMD64");
    DiscardMountImage(true, true, name + u"\\AMD64");
    log.LogInfo(u"GetTempDstPath -- TRY to unmount two platform x86 mount directory(%s).", name + u"\\X86");
    DiscardMountImage(true, true, name + u"\\X86");
    DeleteAllDirectory(name);
    if (!file_exists(name) && !IsDirectoryExist(name)) {
      *out = name;
      return 0;
    }
  }
  // No name could be used, so the lock of the last one tried is released. The -1 keeps the
  // destructor from closing the descriptor a second time.
  if (m_build_lock >= 0) ::close(m_build_lock);
  m_build_lock = -1;
  return ERR_PATH_NOT_FOUND;
}

// Opens a step: tells the page, then tests for cancel and records the step under one lock, so a
// cancel is seen either here or at the next test. A false return means the step must not start.
// The cancel text is a format whose %s takes the method's name.
bool CMediaBuilderGenerator::gate(uint32_t step, const int* platform, BuildStepSink* page, const char16_t* me,
                                  const char16_t* cancelText) {
  // Called before the lock is taken, so a page that takes csLock itself does not block here. It
  // also means that the page hears of a step which is then cancelled.
  if (page) page->OnBuildStep(step, platform);
  {
    std::lock_guard<std::mutex> g(m_state->csLock);
    if (m_state->bCancel) {
      SPLogger::Instance().LogError(cancelText, me);
      return false;
    }
    m_state->nStep = step;
  }
  if (step >= STEP_MOUNT && step <= STEP_COMMIT) SPLogger::Instance().LogInfo(u"%s", step_stars);
  return true;
}

// Steps up to STEP_PACKAGES get the long pause and later ones the short; a pause of 0 is skipped.
void CMediaBuilderGenerator::pause_after(uint32_t step) {
  const uint32_t ms = step <= STEP_PACKAGES ? m_pause_long_ms : m_pause_short_ms;
  if (ms) plat::sleep_ms(ms);
}

// Returns 0, BUILD_CANCELLED, BUILD_COMMIT_TIMEOUT or the number of the step that failed. A stop
// after the mount leaves the image mounted and the folder in place; DiscardMountImage is what
// clears them. The steps depend on their order: all the changes go into the mounted folder,
// between the mount and the commit.
int CMediaBuilderGenerator::CreateSingleWinPEImage(const ImageInfo& image, const std::u16string& pe,
                                                   const BuildEnvInfo& env, const std::vector<std::u16string>* drivers,
                                                   BuildStepSink* page) {
  SPLogger& log = SPLogger::Instance();
  const char16_t* me = u"CMediaBuilderGenerator::CreateSingleWinPEImage";
  const int platform = image.Platform;
  const bool aik = env.UseADKAIKVersion == KIT_AIK;
  log.LogInfo(u"%s", step_stars);
  log.LogInfo(u"%s -- Parameter(Only special): unPlatform(%d), strPETempFolder(%s)", me, platform, pe);
  // The two kits' copype scripts lay out the medium under different folder names, and boot.wim is
  // looked for below that folder from here on.
  const std::u16string media = pe + (aik ? u"\\ISO" : u"\\media");
  const std::u16string wim = media + u"\\sources\\boot.wim";
  const std::u16string mount = pe + u"\\mount";
  // Joins the arguments with spaces for the log only and adds no quotes; the tools are started
  // from the vector.
  auto quoted = [](const std::vector<std::u16string>& argv) {
    std::u16string line;
    for (const auto& a : argv) line += (line.empty() ? u"" : u" ") + a;
    return line;
  };

  // 101: the kit's working folder.
  if (!gate(STEP_COPYPE, &platform, page, me, u"%s -- cancel operation before COPYPE.")) return BUILD_CANCELLED;
  log.LogError(u"%s -- Begin COPYPE to PE folder[%s].", me, pe);
  if (const DWORD rc = ExecuteCommand({u"copype.cmd", platform == PLATFORM_X86 ? u"x86" : u"amd64", pe})) {
    log.LogError(u"%s -- copype to PE folder error[0x%08x].", me, rc);
    return int(STEP_COPYPE);
  }
  log.LogInfo(u"%s -- Finish copype to PE folder[%s].", me, pe);
  pause_after(STEP_COPYPE);
  // The AIK's copype leaves the image as winpe.wim in the working folder, while the steps below
  // mount sources\boot.wim.
  if (aik && !file_exists(wim)) {
    {
      // Still the same step, so cancel is tested directly: going through gate would announce the
      // step to the page a second time.
      std::lock_guard<std::mutex> g(m_state->csLock);
      if (m_state->bCancel) {
        log.LogError(u"%s -- Cancel operation before copy AIK winpe.wim to boot.wim.", me);
        return BUILD_CANCELLED;
      }
    }
    const std::u16string from = pe + u"\\winpe.wim";
    if (!CopyFileForce(from, wim, false)) {
      log.LogError(u"%s -- copy winpe.wim to boot.wim fail[%s][%s][%d].", me, from, wim, int(plat::last_error()));
      return int(STEP_COPYPE);
    }
    log.LogInfo(u"%s -- copy from [%s] to [%s] finish successfully.", me, from, wim);
  }

  // 102 to 110: the mounted image.
  const struct tool_step_s {
    uint32_t step;
    const char16_t* cancel;
    std::vector<std::u16string> argv;
    const char16_t *begin, *finish, *fail;
  } mount_step{STEP_MOUNT,
               u"%s -- Cancel operation before DISM mount.",
               {u"dism.exe", u"/mount-wim", u"/wimfile:" + wim, u"/index:1", u"/mountdir:" + mount},
               u"%s -- Begin DISM mount WinPE, command[%s]...",
               u"%s -- Finish DISM mount WinPE, command[%s].",
               u"%s -- Fail DISM mount command[%s][0x%08x]..."};
  // Gives 0, BUILD_CANCELLED or the step's own number, which the callers below return unchanged.
  // The pause follows success only.
  auto run_step = [&](const tool_step_s& s) -> int {
    if (!gate(s.step, &platform, page, me, s.cancel)) return BUILD_CANCELLED;
    const std::u16string line = quoted(s.argv);
    log.LogInfo(s.begin, me, line);
    if (const DWORD rc = ExecuteCommand(s.argv)) {
      log.LogError(s.fail, me, line, rc);
      return int(s.step);
    }
    log.LogInfo(s.finish, me, line);
    pause_after(s.step);
    return 0;
  };
  if (const int rc = run_step(mount_step)) return rc;

  if (!gate(STEP_BMR_FILES, &platform, page, me,
            u"%s -- Cancel operation before copy BMR/VDDK/JRE folder and files."))
    return BUILD_CANCELLED;
  if (const DWORD rc = CopyBMRFilesToWinPE(platform, pe, env, image.strBMRAutoCfgFile)) {
    log.LogError(u"%s -- Fail Copy BMR files to PE mount DR folder[%d].", me, int(rc));
    return int(STEP_BMR_FILES);
  }
  pause_after(STEP_BMR_FILES);

  if (!gate(STEP_LANGUAGES, &platform, page, me, u"%s -- Cancel operation before integrate language package."))
    return BUILD_CANCELLED;
  if (const DWORD rc = AddMulLanguagePackage(platform, pe, image.Language, env.UseADKAIKVersion,
                                             env.UseLocalAIKPackagePath, env.AIKCDPath)) {
    log.LogError(u"%s -- Fail adding language package[%d].", me, int(rc));
    return int(STEP_LANGUAGES);
  }
  pause_after(STEP_LANGUAGES);

  // Without drivers the gate is not opened either, so the page hears nothing of this step.
  if (drivers && !drivers->empty()) {
    if (!gate(STEP_DRIVERS, &platform, page, me, u"%s -- cancel operation before integrate drivers."))
      return BUILD_CANCELLED;
    // A driver that fails is logged and the next one is tried, so one bad driver does not cost the
    // whole medium.
    for (const std::u16string& inf : *drivers) {
      std::u16string moved;
      // The moved path stays empty when nothing was copied, and that is the sign tested next.
      CopyOEMDrivers(pe, inf, &moved);
      // Without a copy in the image there is nothing for dism to add.
      const DWORD rc = moved.empty() ? DWORD(ERR_FILE_NOT_FOUND) : InstallDrivers(platform, pe, moved);
      if (rc)
        log.LogError(u"%s -- Inject selected drivers into PE fail[%d], BUT do not block full BMR ISO procedure!", me,
                     int(rc));
    }
    pause_after(STEP_DRIVERS);
  }

  if (!gate(STEP_PACKAGES, &platform, page, me, u"%s -- Cancel operation before import Windows ADK packages."))
    return BUILD_CANCELLED;
  // Other package errors are logged and the build goes on, with the finish line below written all
  // the same.
  if (const DWORD rc = IntegrateFunctionalityPackageIntoPESystem(platform, pe, image.Language, env)) {
    log.LogError(u"%s -- error happens when importing packages[0x%08x], but not block the process..", me, rc);
    // A configuration whose packages depend on each other in a cycle is
    // broken: the image would lack what it asks for.
    if (rc == ERR_CIRCULAR_DEPENDENCY) return int(STEP_PACKAGES);
  }
  pause_after(STEP_PACKAGES);
  log.LogInfo(u"%s -- Finish import Win ADK packages into PE system!", me);

  // Run in this order on the mounted folder. Unlike a driver or most package errors, a failure in
  // one of these ends the build with that step's number.
  const tool_step_s image_steps[] = {
      {STEP_LOCALE,
       u"%s -- cancel operation before set all languages.",
       {u"dism.exe", u"/image:" + mount, u"/Set-AllIntl:en-US"},
       u"%s -- Begin Set All Default locale language(%s)...",
       u"%s -- Finish Set All Default locale language(%s) Finish.",
       u"%s -- Set All Default locale language(%s) fail[0x%08x]..."},
      {STEP_KEYBOARD,
       u"%s -- cancel operation before set JPN keyboard layered driver.",
       {u"dism.exe", u"/image:" + mount, u"/Set-LayeredDriver:6"},
       u"%s -- Begin set JPN keyboard layered driver(%s)...",
       u"%s -- Finish set JPN keyboard layered driver(%s) Finish.",
       u"%s -- set JPN keyboard layered driver(%s) fail[0x%08x]..."},
      {STEP_SCRATCH,
       u"%s -- cancel operation before SCRATCHSPACE.",
       {u"dism.exe", u"/image:" + mount, u"/set-ScratchSpace:128"},
       u"%s -- Begin Set PE space to 128MB(%s)...",
       u"%s -- Finish Set PE space to 128MB(%s) Finish.",
       u"%s -- Set PE space to 128MB(%s) fail[0x%08x]..."},
  };
  for (const tool_step_s& s : image_steps)
    if (const int rc = run_step(s)) return rc;

  // 110: the commit; one still running at the bound is reported apart.
  if (!gate(STEP_COMMIT, &platform, page, me, u"%s -- cancel operation before DISM unmount.")) return BUILD_CANCELLED;
  // Writes the changes in the mounted folder back into boot.wim; with /discard in place of /commit
  // they would be lost. It does not go through run_step because its timeout needs a result of its
  // own.
  const std::vector<std::u16string> commit{u"dism.exe", u"/unmount-wim", u"/mountdir:" + mount, u"/commit"};
  log.LogInfo(u"%s -- Begin DISM unmount commit PE change[%s]...", me, quoted(commit));
  if (const DWORD rc = ExecuteCommand(commit)) {
    log.LogError(u"%s -- DISM unmount commit PE change[%s] fail[0x%08x].", me, quoted(commit), rc);
    // ExecuteCommand returns this code after ending a tool that ran past its limit. It is kept
    // apart from a plain failure so that the page can show a hint about a slow machine.
    if (rc == ERR_NO_MORE_ITEMS) {
      log.LogError(u"%s -- DISM unmount error [0x%08x] for poor performance timeout.", me, rc);
      // The state is shared with the page, so the hint is written under the same lock as the
      // cancel flag and the step.
      std::lock_guard<std::mutex> g(m_state->csLock);
      m_state->nUnmountTimeout = 101;  // the working page's hint
      return BUILD_COMMIT_TIMEOUT;
    }
    return int(STEP_COMMIT);
  }
  // An exit code of 0 is not taken as proof: the image file itself must be there before success is
  // reported.
  if (!file_exists(wim)) {
    log.LogError(u"%s -- DISM unmount commit PE change, Boot.wim[%s] doesn't been generated.", me, wim);
    return int(STEP_COMMIT);
  }
  log.LogInfo(u"%s -- DISM unmount commit PE change, Boot.wim[%s] is generated.", me, wim);
  log.LogInfo(u"%s -- Finish DISM unmount commit PE change.", me);
  log.LogInfo(u"%s -- Create WinPE image Finish.", me);
  return 0;
}

}  // namespace mediabuilder
