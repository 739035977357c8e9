// Patches staged for the launcher (see patches.h).
#include "recoverywizard/patches.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devinject/sys_utils.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/profile.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"
#include "recoverywizard/cab_file.h"
#include "recoverywizard/frame.h"
#include "recoverywizard/routines.h"
#include "wizard_ui/message_box.h"

namespace wizard {
namespace {

constexpr uint32_t value_chars = 260, names_chars = 1024;

std::u16string applied_file() { return patch_staging_folder() + applied_patch_file_name; }

std::u16string read_value(const std::u16string& file, const char16_t* section, const std::u16string& key) {
  char16_t buf[value_chars] = {};
  plat::get_private_profile_string(section, key.c_str(), u"", buf, value_chars, file.c_str());
  return buf;
}

std::u16string applied_key(int i) { return u"Patch_" + plat::utf8_to_utf16(std::to_string(i)); }

std::u16string replace_place_holder(std::u16string text, std::u16string_view holder, const std::u16string& by) {
  for (size_t at = text.find(holder); at != std::u16string::npos; at = text.find(holder, at + by.size()))
    text.replace(at, holder.size(), by);
  return text;
}

std::u16string joined(const std::vector<std::u16string>& parts) {
  std::u16string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? u"; " : u"") + parts[i];
  return out;
}

// A name the description or a cabinet gives: one plain component.
bool plain_component(std::u16string_view name) {
  return !name.empty() && name != u"." && name != u".." && name.find_first_of(u"\\/:") == std::u16string_view::npos &&
         name.find(u'\0') == std::u16string_view::npos;
}

// CopyFileW over an existing target; neither end followed through a link.
uint32_t copy_plain(const std::u16string& source, const std::u16string& target) {
  std::string from, to;
  if (!devinject::host_path_of(source, &from) || !devinject::host_path_of(target, &to)) return plat::last_error();
  plat::unique_fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return plat::set_last_error_from_errno();
  plat::unique_fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return plat::set_last_error_from_errno();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) return plat::set_last_error_from_errno();
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, size_t(n - done));
      if (w < 0) return plat::set_last_error_from_errno();
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return plat::set_last_error_from_errno();
  return 0;
}

void set_normal_attributes(const std::u16string& path) {
  std::string host;
  if (devinject::host_path_of(path, &host)) ::fchmodat(AT_FDCWD, host.c_str(), 0644, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

std::u16string patch_staging_folder() {
  std::u16string sys = plat::utf8_to_utf16(plat::system_directory());
  if (sys.empty() || sys.back() != u'\\') sys += u'\\';
  return sys + u"DR\\Patch\\";
}

const char16_t* patch_section(uint16_t architecture) { return architecture == 9 ? u"Patch.AMD64" : u"Patch.X86"; }

uint16_t patch_architecture() {
  devinject::CSysInfo s;
  s.Load();
  return s.wProcessorArchitecture;
}

bool HasPatchFile(const std::u16string& folder) {
  if (folder.empty()) return false;
  const std::u16string file = folder + (folder.back() == u'\\' ? u"" : u"\\") + patch_file_name;
  std::string host;
  return devinject::host_path_of(file, &host) && ::access(host.c_str(), R_OK) == 0;
}

void ReadAppliedPatches(std::vector<std::u16string>& out) {
  const std::u16string file = applied_file();
  for (int i = 0;; ++i) {
    std::u16string v = read_value(file, u"Patches", applied_key(i));
    if (v.empty()) return;
    out.push_back(std::move(v));
  }
}

void AddAppliedPatch(devinject::CDRLog& log, const std::u16string& name) {
  const std::u16string file = applied_file();
  int i = 0;
  while (!read_value(file, u"Patches", applied_key(i)).empty()) ++i;
  if (!plat::write_private_profile_string(u"Patches", applied_key(i).c_str(), name.c_str(), file.c_str()))
    log.Write(0, plat::last_error(), u"Failed to save patch name [%s] to file [%s]", name, file);
}

std::u16string GetPatchFolder(const std::u16string& patch_file, const std::u16string& name, uint16_t architecture) {
  const size_t sep = patch_file.rfind(u'\\');
  if (sep == std::u16string::npos || sep == 0) return {};
  std::u16string folder = patch_file.substr(0, sep);
  const std::u16string value = read_value(patch_file, patch_section(architecture), name);
  if (value.empty()) return {};
  // A patch lies in a folder of its own below the description's.
  if (value[0] != u'\\' || !plain_component(std::u16string_view(value).substr(1))) return {};
  if (folder.back() == u'\\') folder.pop_back();
  return folder + value;
}

int CBMRPatchDlg::Run() {
  SetMessageText(LoadResString(text_patch_copying));
  std::vector<std::u16string> files;
  for (const auto& f : _folders) ListFilesInFolder(f, files);
  if (files.empty()) return 0;
  const std::u16string staging = patch_staging_folder();
  _log.Write(2, 0, u"Create Folder %s", staging);
  if (std::string host; devinject::host_path_of(staging, &host)) ::mkdir(host.c_str(), 0755);
  for (const std::u16string& source : files) {
    const size_t sep = source.rfind(u'\\');
    const std::u16string name = sep == std::u16string::npos ? source : source.substr(sep + 1);
    CabFile cab;
    uint32_t result = 0;
    if (cab.isCabFile(source)) {
      // The cabinet's own name of its file; CabFile refuses one that is not plain.
      if (!cab.getOriginalFileName(source)) {
        _failed.push_back(source);
        continue;
      }
      const std::u16string target = staging + cab.OriginalFileName();
      set_normal_attributes(target);
      _log.Write(2, 0, u"Copy patch file from [%s] to [%s]", source, target);
      result = cab.extractCabFile(source, target);
      if (result != 0) _failed.push_back(source);
    } else {
      if (!plain_component(name)) {
        _log.Write(2, 0, u"Patch file [%s] is no plain name, skipped", source);
        continue;
      }
      const std::u16string target = staging + name;
      set_normal_attributes(target);
      _log.Write(2, 0, u"Copy patch file from [%s] to [%s]", source, target);
      result = copy_plain(source, target);
      if (result != 0) _failed.push_back(source);
    }
    _log.Write(2, 0, u"Copy patch file returned %d", int(result));
  }
  return 0;
}

void ApplyPatches(CBDRWizard& frame, ui::message_queue_c& queue, devinject::CDRLog& log,
                  const patch_dialogs_s& dialogs) {
  std::vector<std::u16string> applied;
  ReadAppliedPatches(applied);
  if (!applied.empty()) {
    const std::u16string q = replace_place_holder(LoadResString(text_patches_staged), u"{0}", joined(applied));
    if (MessageBoxText(0, q, ui::MB_ICONQUESTION | ui::MB_YESNO) == ui::IDYES) {
      frame.ExitBMR(exit_patched);
      return;
    }
    applied.clear();
  }
  std::u16string folder;
  if (!dialogs.choose_folder || !dialogs.choose_folder(HasPatchFile, &folder)) return;
  if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  const std::u16string file = folder + u"\\" + patch_file_name;
  const char16_t* section = patch_section(dialogs.architecture);
  log.Write(2, 0, u"Find patches [%s] in file [%s]", section, file);
  char16_t names[names_chars] = {};
  const uint32_t n = plat::get_private_profile_string(section, nullptr, u"", names, names_chars, file.c_str());
  std::vector<std::u16string> folders;
  for (uint32_t at = 0; at < n && names[at] != 0;) {
    const std::u16string name(names + at);
    at += uint32_t(name.size()) + 1;
    const std::u16string dir = GetPatchFolder(file, name, dialogs.architecture);
    if (!dir.empty() && FolderExists(dir)) {
      applied.push_back(name);
      folders.push_back(dir);
      continue;
    }
    log.Write(2, 0, u"Patch [%s], Folder[%s] is in accessible", name, dir);
    std::u16string text = replace_place_holder(LoadResString(text_patch_folder_missing), u"{0}", dir);
    text = replace_place_holder(text, u"{1}", name);
    if (MessageBoxText(0, text, ui::MB_ICONWARNING | ui::MB_YESNO) != ui::IDYES) return;
    log.Write(2, 0, u"Skip patch %s", name);
  }
  if (folders.empty()) {
    MessageBoxText(0, FormatResString(text_patch_none, folder), ui::MB_ICONERROR | ui::MB_OK);
    return;
  }
  std::vector<std::u16string> failed;
  {
    CBMRPatchDlg dlg(queue, frame.window(), log);
    dlg.SetPatchFolders(folders);
    dlg.DoModal();
    dlg.GetFailedFiles(failed);
  }
  if (!failed.empty()) {
    MessageBoxText(0, LoadResString(text_patch_failed) + u"\n" + joined(failed), ui::MB_ICONERROR | ui::MB_OK);
    return;
  }
  for (const auto& name : applied) AddAppliedPatch(log, name);
  if (MessageBoxById(0, text_patch_restart, ui::MB_ICONQUESTION | ui::MB_YESNO) == ui::IDYES)
    frame.ExitBMR(exit_patched);
}

}  // namespace wizard
