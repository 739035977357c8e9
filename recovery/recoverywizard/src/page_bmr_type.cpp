#include "recoverywizard/page_bmr_type.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "devinject/file_list.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "recoverywizard/context.h"
#include "wizard_ui/resources.h"

namespace wizard {

namespace {

constexpr int text_types[] = {9036, 9037, 9038, 9039};
constexpr int text_type_info[] = {9025, 9026, 9027, 9042};
constexpr int icon_hint = 348, text_description = 78, text_description_sub = 9014;
constexpr int hint_group[] = {ctl_hint_icon, ctl_hint_text, ctl_hint_extra, ctl_hint_button};

std::u16string res_text(int id) {
  const ui::resources_c* r = ui::current_resources();
  return r ? r->string(id) : std::u16string();
}

bool same_folder(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = char16_t(x + 32);
    if (y >= u'A' && y <= u'Z') y = char16_t(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The module list's lines into the page's log.
class list_logger_c final : public devinject::IFileListLogger {
 public:
  explicit list_logger_c(devinject::CDRLog* log) : _log(log) {}
  void Print(devinject::DWORD code, int level, const char16_t* text) override {
    if (_log) _log->Write(level, code, u"%s", text);
  }

 private:
  devinject::CDRLog* _log;
};

// The program path of a process, in the engine's form ("X:\...").
bool program_of(long pid, std::u16string* path) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return plat::fail_with_error(plat::set_last_error_from_errno());
  std::string engine;
  if (!plat::host_to_engine_path(std::string(buf, size_t(n)), &engine))
    return plat::fail_with_error(plat::ERROR_PATH_NOT_FOUND);
  *path = plat::utf8_to_utf16(engine);
  return true;
}

long parent_pid() { return long(::getppid()); }

}  // namespace

template <class... A>
void CPageBMRType::_line(uint32_t code, int level, const char16_t* format, const A&... a) {
  if (_log) _log->WriteCoded(code, level, format, a...);
}

void CPageBMRType::OnInitDialog() {
  const ui::resources_c* r = ui::current_resources();
  _model.set_text(ctl_hint_icon, r ? r->icon(icon_hint) : std::u16string());
  ShowFileHint(1);
  std::vector<std::u16string> items;
  for (int t : text_types) items.push_back(res_text(t));
  _model.set_items(ctl_recovery_type, std::move(items));
}

void CPageBMRType::OnEnter() {
  const int type = GetDRContext().GetRecoveryType();
  _model.select(ctl_recovery_type, type >= 1 && type <= 3 ? type : 0);
  EnableNext(1);
  EnableBack(0);
}

int CPageBMRType::CanGoNext() {
  const int selected = _model.selection(ctl_recovery_type);
  if (selected >= 0 && selected <= 3) GetDRContext().SetRecoveryType(selected);
  return 1;
}

int CPageBMRType::SkipOnNext() {
  _model.select(ctl_recovery_type, 3);
  return 0;
}

void CPageBMRType::GetDescription(std::vector<TextSection>& sections) {
  AppendLineBreak(sections);
  TextSection title;
  title.Text = u"      " + res_text(text_description);
  title.Bold = 1;
  title.Weight = 1000;
  sections.push_back(title);
  AppendLineBreak(sections);
  TextSection sub;
  sub.Text = u"        " u" - " + res_text(text_description_sub);
  sub.Bold = 1;
  sub.Italic = 1;
  sub.Weight = 800;
  sections.push_back(sub);
}

void CPageBMRType::on_changed(int id) {
  if (id == ctl_recovery_type) OnSelchangeRecoveryType();
}

void CPageBMRType::OnSelchangeRecoveryType() {
  const int selected = _model.selection(ctl_recovery_type);
  if (selected < 0 || selected > 3) return;
  _model.set_text(ctl_type_text, res_text(text_type_info[selected]));
  if (selected <= 1) {
    ShowFileHint(1);
    EnableNext(1);
  } else if (selected == 2) {
    CheckVddkFiles();
  }
}

void CPageBMRType::CheckVddkFiles() {
  ShowFileHint(0);
  if (!_found) {
    std::vector<std::u16string> folders{dr_search_folder};
    std::u16string launcher;
    if (GetPelauncherPath(launcher) == 0 && !launcher.empty()) {
      if (launcher.back() != u'\\' && launcher.back() != u'/') launcher += u'\\';
      folders.push_back(launcher + launcher_kit_folder);
    }
    folders.push_back(image_kit_folder);
    if (IsStartFromPE() == 1) AddToPath(image_kit_folder);
    for (const auto& folder : folders) {
      if (IsNeedInputModuleFiles(folder) != 0) continue;
      // A "PATH" too long for the folder leaves the kit unusable: Next stays off.
      if (!same_folder(folder, image_kit_folder) && AddToPath(folder) == plat::ERROR_INSUFFICIENT_BUFFER) break;
      _found = 1;
      break;
    }
    if (!_found) {
      EnableNext(0);
      return;
    }
  }
  ShowFileHint(1);
  EnableNext(1);
}

uint32_t CPageBMRType::GetPelauncherPath(std::u16string& path) {
  static constexpr char16_t fn[] = u"CPageBMRType::GetPelauncherPath";
  path.clear();
  const long parent = parent_pid();
  if (parent <= 0) {
    _line(plat::ERROR_NOT_FOUND, 0, u"%s: Cannot find the process[%s] in current system", fn, u"PELAUNCHER.EXE");
    return plat::ERROR_NOT_FOUND;
  }
  std::u16string program;
  if (!program_of(parent, &program)) {
    const uint32_t e = plat::last_error();
    _line(e, 0, u"%s: Fail to get module path of process[%u]", fn, uint32_t(parent));
    return e;
  }
  _line(0, 2, u"%s: the path of %s is [%s]", fn, u"PELAUNCHER.EXE", program);
  // The volume's mount point: its drive root.
  std::u16string mount = program.size() >= 2 && program[1] == u':' ? program.substr(0, 2) + u"\\" : program;
  _line(0, 2, u"%s: Mnt of %s is [%s]", fn, program, mount);
  path = mount;
  return 0;
}

int CPageBMRType::IsStartFromPE() {
  std::u16string path;
  const uint32_t e = GetPelauncherPath(path);
  if (e != 0) {
    _line(e, 0, u"%s: Cannot get path of pelauncher.exe", u"CPageBMRType::IsStartFromPE");
    plat::set_last_error(e);
    return 0;
  }
  if (same_folder(path, u"x:\\")) {
    _line(0, 2, u"%s: pelauncher.exe is started from WINPE image", u"CPageBMRType::IsStartFromPE");
    return 1;
  }
  _line(0, 2, u"%s: pelauncher.exe is not started from WINPE image", u"CPageBMRType::IsStartFromPE");
  return 0;
}

uint32_t CPageBMRType::GetModuleFiles(std::vector<std::u16string>& files) {
  list_logger_c logger(_log);
  devinject::DRFileList list(&logger);
  const uint32_t e = list.Open(module_list_folder);
  if (e != 0) {
    _line(e, 0, u"%s: fail to read module list file", u"CPageBMRType::GetModuleFiles");
    return e;
  }
  return list.GetCopyFileNames(kit_group, files);
}

int CPageBMRType::IsNeedInputModuleFiles(const std::u16string& folder) {
  static constexpr char16_t fn[] = u"CPageBMRType::IsNeedInputModuleFiles";
  _line(0, 2, u"%s: Search path is %s", fn, folder);
  _module_files.clear();
  const uint32_t e = GetModuleFiles(_module_files);
  if (e != 0) {
    _line(e, 0, u"%s: cannot get module files", fn);
    plat::set_last_error(e);
    return 1;
  }
  for (const auto& name : _module_files) {
    std::string host;
    struct stat st {};
    const bool there = plat::map_engine_path(plat::utf16_to_utf8(folder + name), &host, false) &&
                       ::stat(host.c_str(), &st) == 0;
    if (!there) {
      const uint32_t error = plat::ERROR_FILE_NOT_FOUND;
      _line(error, 0, u"%s: %s doesn't exist, need input files", fn, name);
      plat::set_last_error(error);
      return 1;
    }
  }
  return 0;
}

uint32_t CPageBMRType::AddToPath(const std::u16string& folder) {
  const char* was = std::getenv("PATH");
  std::u16string path = plat::utf8_to_utf16(was ? was : "");
  path += u";" + folder;
  if (path.size() >= path_chars) {
    // The value would not fit its 2,048 characters: "PATH" stays as it is.
    _line(0, 0, u"Fail to set path[%s] to environment.", folder);
    return plat::ERROR_INSUFFICIENT_BUFFER;
  }
  _line(0, 2, u"Set PATH=%s", path);
  if (::setenv("PATH", plat::utf16_to_utf8(path).c_str(), 1) != 0) {
    const uint32_t e = plat::set_last_error_from_errno();
    _line(0, 0, u"Fail to set path[%s] to environment.", folder);
    return e;
  }
  _line(0, 2, u"Set Path[%s] to environment succeessfully.", folder);
  return 0;
}

void CPageBMRType::ShowFileHint(int hide) {
  for (int id : hint_group) _model.show(id, hide == 0);
}

}  // namespace wizard
