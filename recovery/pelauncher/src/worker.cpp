#include "pelauncher/worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <cstdlib>

#include "devinject/sys_utils.h"
#include "named_event/named_event.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/volumes.h"
#include "platform/win_wait.h"
#include "platform/utf.h"

namespace pelauncher {
namespace {

// A folder that exists or is made now, as the Windows calls see it.
bool folder_ready(const std::u16string& folder) {
  std::string host;
  if (!devinject::host_path_of(folder, &host)) return false;
  struct stat st {};
  if (::lstat(host.c_str(), &st) == 0) return S_ISDIR(st.st_mode) || plat::fail_with_error(devinject::ERR_FILE_EXISTS);
  if (::mkdir(host.c_str(), 0755) == 0) return true;
  plat::set_last_error_from_errno();
  return false;
}

// A staged file's bytes over the target (no link followed on either side).
bool copy_plain(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return plat::fail_with_error(plat::set_last_error_from_errno());
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (out < 0) {
    plat::set_last_error_from_errno();
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t at = 0; ok && at < n;) {
      const ssize_t w = ::write(out, buf + at, size_t(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else at += w;
    }
    if (!ok) break;
  }
  if (!ok) plat::set_last_error_from_errno();
  ::close(in);
  if (::close(out) != 0) ok = false;
  return ok;
}

std::string same_name_in(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return name;
  std::string found = name;
  const std::u16string want = plat::utf8_to_utf16(name);
  while (const dirent* e = ::readdir(d)) {
    if (devinject::iequals(plat::utf8_to_utf16(e->d_name), want)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

CDRWorker::CDRWorker(std::u16string systemFolder, uint16_t processorArchitecture)
    : system_(std::move(systemFolder)), arch_(processorArchitecture) {
  folder_ready(system_ + u"\\DR");
  folder_ready(system_ + u"\\DR\\Log");
  Open(system_ + u"\\DR\\Log\\pelauncher.log");
}

void CDRWorker::ParseDefLanguage(std::u16string_view line) {
  size_t at = 0;
  while (at <= line.size()) {
    size_t end = line.find(u' ', at);
    if (end == std::u16string_view::npos) end = line.size();
    const std::u16string_view piece = line.substr(at, end - at);
    if (piece.size() == 12 && (piece[0] == u'/' || piece[0] == u'-' || piece[0] == u'\\') &&
        devinject::iequals(piece.substr(1), u"DefLanguage"))
      def_language_ = true;
    at = end + 1;
  }
}

DWORD CDRWorker::CreateDRFolders() {
  static constexpr char16_t fn[] = u"CDRWorker::CreateDRFolders";
  const std::u16string dr = system_ + u"\\DR";
  for (const std::u16string& f : {dr, dr + u"\\DRIF", dr + u"\\VDDK"}) {
    if (!folder_ready(f)) {
      const DWORD e = plat::last_error();
      Print(e, 0, u"%s: Fail to CreateDirectoryW[%s]", fn, f);
      return e;
    }
    if (f == dr) dr_folder_ = dr;
  }
  return 0;
}

void CDRWorker::AppendJavaPath() {
  const char* was = std::getenv("PATH");
  std::u16string path = plat::utf8_to_utf16(was ? was : "");
  if (path.size() > 2047) path.resize(2047);
  path += arch_ == arch_amd64 ? u";X:\\Program Files\\Java\\jre6\\bin\\server;X:\\Program Files\\Java\\jre6\\bin"
                              : u";X:\\Program Files\\Java\\jre6\\bin\\client;X:\\Program Files\\Java\\jre6\\bin";
  Print(0, 1, u"Set PATH=%s", path);
  const int ok = ::setenv("PATH", plat::utf16_to_utf8(path).c_str(), 1) == 0 ? 1 : 0;
  Print(0, 1, u"Set PATH returned %d", ok);
}

DWORD CDRWorker::StartDr(const std::u16string& line) {
  static constexpr char16_t fn[] = u"CDRWorker::StartDr";
  Print(0, 1, u"Run pelauncher.exe with command line [%s]", line);
  ParseDefLanguage(line);
  {
    // Windows PE's own initialisation runs beside the launcher, not waited for.
    const std::u16string cmd = system_ + u"\\wpeinit.exe";
    std::string host;
    struct stat st {};
    if (devinject::host_path_of(cmd, &host) && ::stat(host.c_str(), &st) == 0) {
      plat::process_options_s o;
      o.environment.push_back(std::string(plat::host_root_env) + "=" + plat::host_root());
      plat::process_c p;
      if (p.start({host, plat::utf16_to_utf8(u"-unattend=" + system_ + u"\\DR\\unattend800x600.xml")}, o)) p.close();
    }
  }
  if (const DWORD r = CreateDRFolders(); r != 0) {
    Print(r, 0, u"%s: Fail to CreateDRFolders", fn);
    ErrorHandler();
    return r;
  }
  if (IsStartFromPEImage()) {
    AppendJavaPath();
  } else {
    std::u16string folder;
    for (int box = 1; GetDRProgam(folder) != 0; ++box) {
      if (!ask_for_medium || !ask_for_medium() || box == 3) break;
    }
    if (const DWORD r = CopyFiles(folder); r != 0) {
      Print(r, 0, u"%s: Fail to CopyFiles[%s, %s]", fn, folder, dr_folder_);
      ErrorHandler();
      return r;
    }
    SetPath(folder);
  }
  if (!def_language_) {
    if (const DWORD r = StartRecoverywizardAndWait(u"/SelLanguage"); r != 0) {
      ErrorHandler();
      return r;
    }
  }
  DWORD r = StartRecoverywizardAndWait(u"");
  if (r == wizard_patches_staged) r = ApplyPatches();
  if (r != 0) ErrorHandler();
  return r;
}

BOOL CDRWorker::IsStartFromPEImage() {
  static constexpr char16_t fn[] = u"CDRWorker::IsStartFromPEImage";
  std::u16string exe = program_path;
  if (exe.empty()) {
    std::string engine;
    if (plat::host_to_engine_path(plat::program_file_dir() + "/" + plat::program_file_name(), &engine))
      exe = plat::utf8_to_utf16(engine);
    for (char16_t& c : exe)
      if (c == u'/') c = u'\\';
  }
  Print(0, 1, u"%s: exe file is %s", fn, exe);
  std::u16string mount = exe.size() >= 2 && exe[1] == u':' ? exe.substr(0, 2) + u"\\" : u"\\";
  Print(0, 1, u"%s: mount point for exe is %s", fn, mount);
  if (devinject::iequals(mount, u"x:\\")) {
    Print(0, 1, u"%s: pelauncher is running from WINPE Image!", fn);
    return 1;
  }
  Print(0, 1, u"%s: pelauncher is running from removable media!", fn);
  return 0;
}

DWORD CDRWorker::GetDRProgam(std::u16string& folder) {
  static constexpr char16_t fn[] = u"CDRWorker::GetDRProgam";
  folder.clear();
  const auto is_dir = [](const std::u16string& f) {
    std::string host;
    struct stat st {};
    return devinject::host_path_of(f, &host) && ::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  const std::u16string beside = program_path.substr(0, program_path.rfind(u'\\') + 1) + u"DrProgram";
  if (!program_path.empty() && is_dir(beside)) {
    folder = beside;
    Print(0, 1, u"%s: Get DR binary folder at %s", fn, folder);
    return 0;
  }
  for (const std::string& name : plat::volume_table_names()) {
    std::u16string root = plat::utf8_to_utf16(name);
    if (root.size() == 2 && root[1] == u':') root += u"\\";
    else continue;  // drive letters: the volumes the table names
    if (is_dir(root + u"DrProgram")) {
      folder = root + u"DrProgram";
      Print(0, 1, u"%s: Get DR binary folder at %s", fn, folder);
      return 0;
    }
  }
  return devinject::ERR_NO_MORE_ITEMS;
}

DWORD CDRWorker::CopyFiles(const std::u16string& drProgram) {
  devinject::DRFileList list(this);
  if (const DWORD r = list.Open(drProgram); r != 0) {
    Print(r, 0, u"Fail to open configure file from[%s]", drProgram);
    return r;
  }
  std::vector<devinject::CopyFilePair> pairs;
  if (const DWORD r = list.GetCopyFileList(pairs); r != 0) {
    Print(r, 0, u"Cannot get any copy file from[%s]", drProgram);
    return r;
  }
  for (const auto& p : pairs) {
    std::string from, to;
    bool ok = devinject::host_path_of(p.Source, &from) && devinject::host_path_of(p.Destination, &to);
    if (ok) ok = copy_plain(from, to);
    if (!ok) {
      Print(plat::last_error(), 0, u"Fail to Copy[%s, %s]", p.Source, p.Destination);
      return plat::last_error();
    }
    Print(0, 1, u"Copy %s to %s", p.Source, p.Destination);
  }
  return 0;
}

DWORD CDRWorker::SetPath(const std::u16string& drProgram) {
  const std::u16string windows = system_.substr(0, system_.rfind(u'\\'));
  const bool slash = !drProgram.empty() && (drProgram.back() == u'\\' || drProgram.back() == u'/');
  const std::u16string base = slash ? drProgram : drProgram + u"\\";
  std::u16string path = system_ + u";" + windows + u";" + system_ + u"\\wbem;" + drProgram;
  Print(0, 1, u"Set PATH=%s", path);
  DWORD last = 0;
  for (const std::u16string& more :
       {std::u16string(), u";" + base + (arch_ == arch_amd64 ? u"jre6\\bin\\server" : u"jre6\\bin\\client"),
        u";" + base + u"jre6\\bin"}) {
    path += more;
    if (path.size() > 2047) path.resize(2047);
    if (::setenv("PATH", plat::utf16_to_utf8(path).c_str(), 1) == 0) {
      Print(0, 1, u"Set Path[%s] to environment succeessfully.", path);
    } else {
      last = plat::set_last_error_from_errno();
      Print(last, 0, u"Fail to set path[%s] to environment.", path);
    }
  }
  return last;
}

DWORD CDRWorker::run(const std::vector<std::u16string>& words, const char16_t* fn, DWORD* exit_code) {
  std::vector<std::string> argv;
  for (const auto& w : words) argv.push_back(plat::utf16_to_utf8(w));
  std::string host;
  if (argv.empty() || !devinject::host_path_of(words[0], &host)) return plat::last_error() ? plat::last_error() : 2;
  argv[0] = host;
  plat::process_options_s o;
  o.environment.push_back(std::string(plat::host_root_env) + "=" + plat::host_root());
  plat::process_c p;
  if (!p.start(argv, o)) return plat::last_error() ? plat::last_error() : 2;
  // The wizard and the prompt read the launcher's terminal: their process
  // group is its foreground group while they run (a group outside it is
  // stopped when it reads; one stopped before the hand-over goes on), then
  // the launcher's again.
  struct terminal_s {
    bool held = ::isatty(0) && ::tcgetpgrp(0) == ::getpgrp();
    void give(pid_t group) const {
      if (!held) return;
      sigset_t ttou, was;
      sigemptyset(&ttou);
      sigaddset(&ttou, SIGTTOU);
      ::pthread_sigmask(SIG_BLOCK, &ttou, &was);
      ::tcsetpgrp(0, group);
      ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    }
    ~terminal_s() { give(::getpgrp()); }
  } terminal;
  terminal.give(p.pid());
  if (terminal.held) ::kill(-p.pid(), SIGCONT);
  if (!p.wait(run_limit_ms)) {
    Print(1460, 0, u"%s: %s runs beyond its limit, end it", fn, words[0]);
    p.terminate(1460);
    p.wait(plat::process_c::infinite);
    *exit_code = 1460;
    return 0;
  }
  uint32_t code = 0;
  p.exit_code(&code);
  *exit_code = code;
  return 0;
}

DWORD CDRWorker::StartRecoverywizardAndWait(const std::u16string& arguments) {
  static constexpr char16_t fn[] = u"CDRWorker::StartRecoverywizardAndWait";
  if (dr_folder_.empty()) {
    Print(plat::last_error(), 0, u"%s: DR folder doesn't exist", fn);
    return plat::last_error();
  }
  const std::u16string exe = dr_folder_ + u"\\recoverywizard.exe";
  std::string host;
  struct stat st {};
  if (!devinject::host_path_of(exe, &host) || ::stat(host.c_str(), &st) != 0) {
    const DWORD e = errno == EACCES ? 5 : errno == EINVAL ? 87 : 2;
    plat::set_last_error(e);
    Print(e, 0, u"%s: %s doesn't exist", fn, exe);
    return e;
  }
  std::vector<std::u16string> words{exe};
  for (const auto& a : devinject::split_command_line(arguments)) words.push_back(a);
  plat::named_event_c ev;
  if (!ev.open(wizard_finish_event, plat::event_reset_e::automatic)) {
    const DWORD e = plat::last_error();
    Print(e, 0, u"%s: Fail to CreateEventW[%s]", fn, plat::utf8_to_utf16(wizard_finish_event));
    return e;
  }
  ev.reset();
  Print(0, 1, u"%s: create a event and wait for its signal", fn);
  const std::u16string line = arguments.empty() ? exe : exe + u" " + arguments;
  Print(0, 1, u"%s: Try to start %s", fn, line);
  DWORD code = 0;
  if (const DWORD e = run(words, fn, &code); e != 0) {
    Print(e, 0, u"%s: Cannot start %s", fn, line);
    return e;
  }
  if (code == wizard_patches_exit_status) code = wizard_patches_staged;
  Print(0, 1, u"%s: %s has been finished, exit code is %d", fn, line, int32_t(code));
  Print(code, 1, u"%s: recoverywizard.exe Exits with code[%d]", fn, int32_t(code));
  DWORD waited = ev.wait(finish_wait_ms);
  if (waited == plat::WAIT_FAILED) waited = plat::last_error();
  if (waited != 0) Print(waited, 0, u"%s: recoverywizard exist with exception", fn);
  Print(0, 1, u"%s: Close event", fn);
  ev.close();
  return code == wizard_patches_staged ? wizard_patches_staged : waited;
}

DWORD CDRWorker::ErrorHandler() {
  static constexpr char16_t fn[] = u"CDRWorker::ErrorHandler";
  const char* sh = std::getenv("SHELL");
  const std::u16string shell = plat::utf8_to_utf16(sh && *sh ? sh : "/bin/sh");
  Print(0, 1, u"%s: Try to start %s", fn, shell);
  DWORD code = 0;
  if (const DWORD e = run({shell}, fn, &code); e != 0) {
    Print(e, 0, u"%s: Cannot start %s", fn, shell);
    return e;
  }
  Print(0, 1, u"%s: %s has been finished, exit code is %d", fn, shell, int32_t(code));
  return code;
}

DWORD CDRWorker::_ExeCmd(const std::u16string& commandLine) {
  static constexpr char16_t fn[] = u"CDRWorker::_ExeCmd";
  const std::u16string line = commandLine.substr(0, 1023);
  Print(0, 1, u"%s: Try to start %s", fn, line);
  DWORD code = 0;
  if (const DWORD e = run(devinject::split_command_line(line), fn, &code); e != 0) {
    Print(e, 0, u"%s: Failed to start this application", fn);
    return e;
  }
  Print(code, 1, u"%s: This application returned [%d]", fn, int32_t(code));
  return code;
}

void CDRWorker::ReadAppPaths(const std::u16string& ini, std::vector<std::u16string>& commands) {
  std::string host;
  struct stat st {};
  // A patch's file: a plain file of bounded size, no link.
  if (!devinject::host_path_of(ini, &host) || ::lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      uint64_t(st.st_size) > app_paths_bytes_max) {
    Print(devinject::ERR_INVALID_DATA, 0, u"%s: [%s] is no readable command list", u"CDRWorker::ReadAppPaths", ini);
    return;
  }
  for (int n = 1;; ++n) {
    char16_t value[1024] = {};
    const std::u16string key = u"App" + plat::utf8_to_utf16(std::to_string(n));
    if (plat::get_private_profile_string(u"AppPaths", key.c_str(), u"", value, 1024, ini.c_str()) == 0) break;
    commands.emplace_back(value);
  }
}

void CDRWorker::DeleteFolder(const std::u16string& path) {
  std::string host;
  if (!devinject::host_path_of(path, &host)) return;
  if (!host.empty() && host.back() == '/') host.pop_back();
  const int dfd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  std::vector<std::pair<std::string, bool>> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    const bool dir = ::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    names.emplace_back(n, dir);
  }
  ::closedir(d);
  for (const auto& [n, dir] : names) {
    const std::u16string child = path + plat::utf8_to_utf16(n);
    if (dir) {
      DeleteFolder(child + u"\\");
    } else if (::unlink((host + "/" + n).c_str()) != 0) {
      Print(plat::set_last_error_from_errno(), 0, u"Failed to delete file [%s]", child);
    }
  }
  if (::rmdir(host.c_str()) != 0) Print(plat::set_last_error_from_errno(), 0, u"Failed to delete direcotry [%s]", path);
}

DWORD CDRWorker::ApplyPatches() {
  const std::u16string dr = system_ + u"\\DR\\";
  const std::u16string staging = dr + u"Patch\\";
  DWORD result = 0;
  for (int pass = 1;; ++pass) {
    Print(0, 1, u"Applying BMR patches...");
    std::vector<std::u16string> commands;
    std::string stage_host, dr_host;
    if (!devinject::host_path_of(staging, &stage_host) || !devinject::host_path_of(dr, &dr_host)) return 3;
    for (std::string* h : {&stage_host, &dr_host})
      if (h->empty() || h->back() != '/') *h += '/';
    struct stat st {};
    if (::lstat((stage_host + "pelauncher.ini").c_str(), &st) == 0) ReadAppPaths(staging + u"pelauncher.ini", commands);
    const int dfd = ::open(stage_host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::vector<std::string> files;
    if (DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr) {
      while (const dirent* e = ::readdir(d)) {
        const std::u16string n = plat::utf8_to_utf16(e->d_name);
        if (n == u"." || n == u".." || devinject::iequals(n, u"pelauncher.ini") ||
            devinject::iequals(n, u"AppliedPatch.BMR") || devinject::iequals(n, u"Patch.BMR"))
          continue;
        // Plain files only: no folder, no link, no name a Windows path could not hold.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            n.find_first_of(u"\\/:") != std::u16string::npos)
          continue;
        files.push_back(e->d_name);
      }
      ::closedir(d);
    } else if (dfd >= 0) {
      ::close(dfd);
    }
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      const std::u16string name = plat::utf8_to_utf16(f);
      // Windows names match without regard to case: an existing file of the
      // DR folder keeps its spelling.
      const std::string existing = same_name_in(dr_host, f);
      const std::u16string target = dr + plat::utf8_to_utf16(existing);
      const std::string target_host = dr_host + existing;
      ::chmod(target_host.c_str(), 0644);
      if (devinject::iequals(name, u"pelauncher.exe")) {
        std::u16string moved;
        for (int n = 1;; ++n) {
          moved = dr + u"pelauncher" + plat::utf8_to_utf16(std::to_string(n)) + u".exe";
          std::string h;
          if (!devinject::host_path_of(moved, &h) || ::lstat(h.c_str(), &st) != 0) break;
        }
        Print(0, 1, u"Rename file from[%s] to [%s]", target, moved);
        std::string moved_host;
        devinject::host_path_of(moved, &moved_host);
        if (::rename(target_host.c_str(), moved_host.c_str()) != 0)
          Print(plat::set_last_error_from_errno(), 0, u"Failed to rename this file");
      }
      Print(0, 1, u"Copy file from[%s] to [%s]", staging + name, target);
      if (!copy_plain(stage_host + f, target_host)) Print(plat::last_error(), 0, u"Failed to copy this file");
    }
    DeleteFolder(staging);
    if (!commands.empty()) {
      Print(0, 1, u"Command detected in pelauncher.ini, run them one by one");
      for (const auto& c : commands) result = _ExeCmd(c);
      return result;
    }
    result = StartRecoverywizardAndWait(u"");
    if (result != wizard_patches_staged) return result;
    if (pass == patch_passes_max) {
      Print(result, 0, u"Patches staged again after %d passes, stop", patch_passes_max);
      return result;
    }
  }
}

}  // namespace pelauncher
