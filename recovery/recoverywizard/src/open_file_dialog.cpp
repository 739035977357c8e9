#include "recoverywizard/open_file_dialog.h"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "devinject/sys_utils.h"
#include "platform/utf.h"
#include "recoverywizard/path_dialog.h"
#include "wizard_ui/message_box.h"

namespace wizard {

namespace {

// The patterns of one entry meet the name.
bool of_meets(const std::u16string& patterns, const std::string& name) {
  const std::string all = plat::utf16_to_utf8(patterns);
  for (size_t at = 0; at <= all.size();) {
    size_t semi = all.find(';', at);
    if (semi == std::string::npos) semi = all.size();
    const std::string one = all.substr(at, semi - at);
    if (!one.empty() && ::fnmatch(one.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    at = semi + 1;
  }
  return false;
}

}  // namespace

COpenFileDlg::COpenFileDlg(std::u16string initial_name, std::u16string default_ext, std::u16string filter)
    : _initial(std::move(initial_name)), _ext(std::move(default_ext)) {
  if (_ext.rfind(u"*.", 0) == 0) _ext.erase(0, 2);
  _model.add(ctl_open_list, ui::control_kind_e::list);
  _model.add(ctl_open_name, ui::control_kind_e::edit);
  _model.add(ctl_open_types, ui::control_kind_e::combo);
  _model.add(ui::IDOK, ui::control_kind_e::button);
  _model.add(ui::IDCANCEL, ui::control_kind_e::button);
  // "description|patterns" pairs up to an empty description.
  std::vector<std::u16string> descriptions;
  for (size_t at = 0; at < filter.size();) {
    const size_t bar = filter.find(u'|', at);
    if (bar == std::u16string::npos || bar == at) break;
    size_t end = filter.find(u'|', bar + 1);
    if (end == std::u16string::npos) end = filter.size();
    descriptions.push_back(filter.substr(at, bar - at));
    _type_patterns.push_back(filter.substr(bar + 1, end - bar - 1));
    at = end + 1;
  }
  _model.set_items(ctl_open_types, descriptions);
}

void COpenFileDlg::OnInitDialog() {
  const size_t cut = _initial.rfind(u'\\');
  const std::u16string last = cut == std::u16string::npos ? _initial : _initial.substr(cut + 1);
  _model.select(ctl_open_types, _type_patterns.empty() ? -1 : 0);
  // A name with wildcards is the list's pattern; a plain one is the name offered.
  const bool wild = last.find_first_of(u"*?") != std::u16string::npos;
  _pattern = wild ? last : _type_patterns.empty() ? u"*" : _type_patterns.front();
  Enter(cut == std::u16string::npos ? std::u16string() : _initial.substr(0, cut + 1));
  if (!wild) _model.set_text(ctl_open_name, last);
}

void COpenFileDlg::OnType() {
  const int sel = _model.selection(ctl_open_types);
  if (sel < 0 || size_t(sel) >= _type_patterns.size()) return;
  _pattern = _type_patterns[size_t(sel)];
  const std::u16string typed = _model.text(ctl_open_name);
  Enter(_folder);
  _model.set_text(ctl_open_name, typed);
}

void COpenFileDlg::Enter(const std::u16string& folder) {
  _folder = folder;
  if (!_folder.empty() && _folder.back() != u'\\') _folder += u'\\';
  std::vector<std::u16string> folders, files;
  std::string host;
  std::error_code ec;
  if (!_folder.empty() && devinject::host_path_of(_folder.substr(0, _folder.size() - 1), &host))
    for (std::filesystem::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_symlink(ec)) continue;  // nothing reached through a link
      const std::string name = it->path().filename().string();
      if (it->is_directory(ec))
        folders.push_back(plat::utf8_to_utf16(name) + u"\\");
      else if (of_meets(_pattern, name))
        files.push_back(plat::utf8_to_utf16(name));
    }
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  _is_folder.assign(folders.size(), true);
  _is_folder.resize(folders.size() + files.size(), false);
  folders.insert(folders.end(), files.begin(), files.end());
  _model.set_items(ctl_open_list, folders);
  _model.set_text(ctl_open_name, u"");
}

void COpenFileDlg::on_changed(int id) {
  if (id == ctl_open_types) OnType();
  if (id != ctl_open_list) return;
  const int sel = _model.selection(ctl_open_list);
  const auto& items = _model.find(ctl_open_list)->items;
  if (sel < 0 || size_t(sel) >= items.size()) return;
  std::u16string name = items[size_t(sel)];
  if (_is_folder[size_t(sel)]) name.pop_back();
  _model.set_text(ctl_open_name, name);
}

void COpenFileDlg::OnOK() {
  const std::u16string name = _model.text(ctl_open_name);
  if (name.empty() || _folder.empty()) return;
  if (name == u"..") {
    if (!IsRootPath(_folder)) Enter(_folder.substr(0, _folder.rfind(u'\\', _folder.size() - 2) + 1));
    return;
  }
  if (!IsPlainFolderName(name)) return;
  std::u16string path = _folder + name;
  std::string host;
  std::error_code ec;
  if (devinject::host_path_of(path, &host) && !std::filesystem::is_symlink(host, ec) &&
      std::filesystem::is_directory(host, ec)) {
    Enter(path);
    return;
  }
  if (name.find(u'.') == std::u16string::npos && !_ext.empty()) path += u"." + _ext;
  // The system's dialog leaves its folder as the current directory.
  if (devinject::host_path_of(_folder.substr(0, _folder.size() - 1), &host)) (void)!::chdir(host.c_str());
  _path = path;
  _result = ui::IDOK;
}

void COpenFileDlg::on_command(int id) {
  if (id == ui::IDOK) OnOK();
  else if (id == ui::IDCANCEL) _result = ui::IDCANCEL;
  else on_changed(id);
}

}  // namespace wizard
