#include "recoverywizard/open_file_dialog.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>

#include "devinject/sys_utils.h"
#include "platform/utf.h"
#include "recoverywizard/path_dialog.h"

namespace wizard {

COpenFileDlg::COpenFileDlg(std::u16string initial_name, std::u16string default_ext, std::u16string filter)
    : _caption(std::move(filter)), _initial(std::move(initial_name)), _ext(std::move(default_ext)) {
  if (_ext.rfind(u"*.", 0) == 0) _ext.erase(0, 2);
  _model.add(ctl_open_list, ui::control_kind_e::list);
  _model.add(ctl_open_name, ui::control_kind_e::edit);
  _model.add(ui::IDOK, ui::control_kind_e::button);
  _model.add(ui::IDCANCEL, ui::control_kind_e::button);
}

void COpenFileDlg::OnInitDialog() {
  const size_t cut = _initial.rfind(u'\\');
  _pattern = cut == std::u16string::npos ? _initial : _initial.substr(cut + 1);
  if (_pattern.empty()) _pattern = u"*";
  Enter(cut == std::u16string::npos ? std::u16string() : _initial.substr(0, cut + 1));
}

void COpenFileDlg::Enter(const std::u16string& folder) {
  _folder = folder;
  if (!_folder.empty() && _folder.back() != u'\\') _folder += u'\\';
  std::vector<std::u16string> folders, files;
  std::string host;
  const std::string pattern = plat::utf16_to_utf8(_pattern);
  std::error_code ec;
  if (!_folder.empty() && devinject::host_path_of(_folder.substr(0, _folder.size() - 1), &host))
    for (std::filesystem::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_symlink(ec)) continue;  // nothing reached through a link
      const std::string name = it->path().filename().string();
      if (it->is_directory(ec))
        folders.push_back(plat::utf8_to_utf16(name) + u"\\");
      else if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0)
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
  _path = path;
  _result = ui::IDOK;
}

void COpenFileDlg::on_command(int id) {
  if (id == ui::IDOK) OnOK();
  else if (id == ui::IDCANCEL) _result = ui::IDCANCEL;
  else on_changed(id);
}

}  // namespace wizard
