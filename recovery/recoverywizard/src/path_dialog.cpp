#include "recoverywizard/path_dialog.h"

#include <sys/stat.h>

#include <string.h>

#include <filesystem>

#include "devinject/sys_utils.h"
#include "platform/last_error.h"
#include "platform/net_use.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "recoverywizard/controls.h"
#include "recoverywizard/routines.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"

namespace wizard {
namespace {

std::u16string pd_with_backslash(std::u16string p) {
  if (p.empty() || p.back() != u'\\') p += u'\\';
  return p;
}
std::u16string pd_without_backslash(std::u16string p) {
  while (p.size() > 3 && p.back() == u'\\') p.pop_back();
  return p;
}
bool pd_accessible(const std::u16string& path) {
  std::string host;
  struct stat st {};
  return devinject::host_path_of(pd_without_backslash(path), &host) && ::stat(host.c_str(), &st) == 0;
}
bool pd_server_root(const std::u16string& p) {
  if (!IsUncPath(p)) return false;
  const size_t b = p.find(u'\\', 2);
  return b == std::u16string::npos || b == p.size() - 1;
}
// The log of one handler, released at its end.
devinject::CDRLog pd_log() { return devinject::CDRLog(u"RECOVERYWIZARD.EXE", u""); }

}  // namespace

std::u16string CollapseBackslashes(std::u16string path) {
  for (size_t i = path.find(u"\\\\", 1); i != std::u16string::npos; i = path.find(u"\\\\", 1)) path.erase(i, 1);
  return path;
}

bool IsUncPath(const std::u16string& path) { return path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\'; }

bool IsRootPath(const std::u16string& path) {
  if (IsUncPath(path)) return pd_server_root(path);
  const size_t last = path.rfind(u'\\');
  if (last == 2) return true;
  return last == std::u16string::npos && path.size() == 2 && path[1] == u':';
}

void ListSubfolders(const std::u16string& folder, std::vector<std::u16string>& names) {
  names.clear();
  if (folder.empty()) return;
  std::string host;
  if (!devinject::host_path_of(pd_without_backslash(CollapseBackslashes(folder)), &host)) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) names.push_back(plat::utf8_to_utf16(it->path().filename().string()));
}

bool CreateFolderIfMissing(const std::u16string& path) {
  if (pd_accessible(path)) return true;
  std::string host;
  if (!devinject::host_path_of(pd_without_backslash(path), &host)) return false;
  return ::mkdir(host.c_str(), 0755) == 0;
}

std::u16string LastPathElement(const std::u16string& path) {
  if (IsRootPath(path) || path.size() < 2) return path;
  const size_t last = path.rfind(u'\\', path.size() - 2);
  if (last == std::u16string::npos) return path;
  std::u16string e = path.substr(last + 1);
  if (!e.empty() && e.back() == u'\\') e.pop_back();
  return e;
}

bool IsPlainFolderName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
  return true;
}

CDRPathDialog::CDRPathDialog(std::u16string start, ui::window_t parent, std::function<void(ui::presenter_i&)> run_dialog)
    : _start(std::move(start)), _parent(parent), _run_dialog(std::move(run_dialog)) {
  if (ui::resources_c* r = ui::current_resources()) _model = r->dialog_model(dialog_path);
  const std::pair<int, ui::control_kind_e> controls[] = {
      {ctl_path_label, ui::control_kind_e::static_text}, {ctl_path_places, ui::control_kind_e::combo},
      {ctl_path_hidden_box, ui::control_kind_e::combo},  {ctl_path_go, ui::control_kind_e::button},
      {ctl_path_up, ui::control_kind_e::button},         {ctl_path_new, ui::control_kind_e::button},
      {ctl_path_list, ui::control_kind_e::list},         {ctl_path_field, ui::control_kind_e::edit},
      {ctl_path_hidden, ui::control_kind_e::static_text}, {ctl_path_ok, ui::control_kind_e::button},
      {ui::IDCANCEL, ui::control_kind_e::button}};
  for (const auto& [id, kind] : controls)
    if (!_model.find(id)) _model.add(id, kind);
}

void CDRPathDialog::OnInitDialog() {
  _model.set_text(ctl_path_label, LoadResString(203));
  _caption = LoadResString(202);
  _model.show(ctl_path_hidden_box, false);
  _model.show(ctl_path_hidden, false);
  if (ui::control_s* f = _model.find(ctl_path_field)) f->enabled = false;  // read-only
  _model.show(ctl_path_new, _editable != 0);
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    const std::u16string root = std::u16string(1, letter) + u":\\";
    const uint32_t type = plat::get_drive_type(plat::utf16_to_utf8(root));
    if (type == plat::DRIVE_UNKNOWN || type == plat::DRIVE_NO_ROOT_DIR) continue;
    SelectOrAddPlace(root);
  }
  if (!_start.empty()) {
    EnterIntoDir(_start);
    return;
  }
  const ui::control_s* places = _model.find(ctl_path_places);
  std::u16string first;
  for (const std::u16string& p : places->items) {
    first = p;
    if (plat::get_drive_type(plat::utf16_to_utf8(p)) == plat::DRIVE_FIXED) break;
  }
  EnterIntoDir(first);
}

void CDRPathDialog::AskCheck(const std::u16string& folder) {
  if (!_check) return;
  std::wstring wide;
  for (size_t i = 0; i < folder.size(); ++i) {
    char32_t c = folder[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < folder.size() && folder[i + 1] >= 0xDC00 && folder[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (folder[++i] - 0xDC00);
    wide.push_back(wchar_t(c));
  }
  _model.enable(ctl_path_ok, _check(wide.c_str()) != 0);
}

void CDRPathDialog::EnterIntoDir(const std::u16string& path) {
  _model.set_items(ctl_path_list, {});
  if (pd_server_root(path)) {
    EnumShares(path);
    _current = path;
    SelectOrAddPlace(path);
    _model.set_text(ctl_path_field, path);
    return;
  }
  if (IsUncPath(path) && !ConnectShare(path)) return;
  _current = path;
  ListFolder();
  _model.set_text(ctl_path_field, path);
  SelectOrAddPlace(path);
  AskCheck(_current);
}

void CDRPathDialog::ListFolder() {
  std::vector<std::u16string> names;
  ListSubfolders(_current, names);
  _model.set_items(ctl_path_list, names);
}

void CDRPathDialog::SelectOrAddPlace(const std::u16string& path) {
  ui::control_s* places = _model.find(ctl_path_places);
  for (size_t i = 0; i < places->items.size(); ++i)
    if (devinject::iequals(places->items[i], path)) {
      places->selection = int(i);
      places->text = path;
      return;
    }
  places->items.push_back(path);
  places->selection = int(places->items.size() - 1);
  places->text = path;
}

void CDRPathDialog::EnumShares(const std::u16string& server_path) {
  devinject::CDRLog log = pd_log();
  log.WriteCoded(0, 3, u"Enum share folders: %s", server_path);
  std::u16string server = server_path;
  if (server.back() == u'\\') server.pop_back();
  std::vector<std::string> shares;
  uint32_t e = 0;
  {
    WaitCursorGuard wait(nullptr);
    e = plat::net_use_enum_shares(plat::utf16_to_utf8(server), &shares, share_listing_bytes);
  }
  if (e != 0) {
    log.WriteCoded(e, 0, u"Failed to WNetOpenEnum(%s). ERR[%d]", server, int(e));
    ShowNetError(-1, server);
    return;
  }
  std::vector<std::u16string> items;
  for (const std::string& s : shares) items.push_back(plat::utf8_to_utf16(s));
  _model.set_items(ctl_path_list, items);
}

bool CDRPathDialog::AskCredentials(const std::u16string& path, std::u16string* user, std::u16string* password) {
  CPasswordDlg dlg;
  dlg.m_prompt = FormatResString(410, path);
  dlg.OnInitDialog();
  if (_run_dialog) _run_dialog(dlg);
  if (dlg.result() != ui::IDOK) {
    wipe(dlg.m_password);
    return false;
  }
  *user = dlg.m_user;
  // Copied, not moved: a moved short string leaves its characters behind.
  password->assign(dlg.m_password);
  wipe(dlg.m_password);
  return true;
}

bool CDRPathDialog::ConnectShare(const std::u16string& path) {
  devinject::CDRLog log = pd_log();
  std::u16string remote = CollapseBackslashes(path);
  if (remote.size() > 2 && remote.back() == u'\\') remote.pop_back();
  log.WriteCoded(0, 3, u"1) Build connection %s", path);
  uint32_t e = 0;
  {
    WaitCursorGuard wait(nullptr);
    e = plat::net_use_add(plat::utf16_to_utf8(remote), "", "");
  }
  log.WriteCoded(e, 3, u"Build connection returned %d", int(e));
  if (e == 0) return true;
  if (e != plat::ERROR_ACCESS_DENIED && e != plat::ERROR_LOGON_FAILURE) {
    ShowNetError(-3, path);
    return false;
  }
  std::u16string user, password;
  if (!AskCredentials(path, &user, &password)) return false;
  log.WriteCoded(0, 3, u"2) Build connection %s, User[%s]", path, user);
  std::string secret = plat::utf16_to_utf8(password);
  wipe(password);
  e = plat::net_use_add(plat::utf16_to_utf8(remote), plat::utf16_to_utf8(user), secret);
  explicit_bzero(secret.data(), secret.size());
  if (e != 0) {
    log.WriteCoded(e, 0, u"Failed to to connect to [%s], ERR[%d]", path, int(e));
    ShowNetError(-4, path);
    return false;
  }
  return true;
}

void CDRPathDialog::ShowNetError(int code, const std::u16string& path) {
  const int text = code == -5 ? 409 : (code == -4 || code == -2) ? 408 : 407;
  MessageBoxText(0, FormatResString(text, path), ui::MB_ICONERROR);
}

std::u16string CDRPathDialog::ItemPath(int index) const {
  const ui::control_s* list = _model.find(ctl_path_list);
  if (index < 0 || size_t(index) >= list->items.size()) return {};
  return pd_with_backslash(pd_with_backslash(_current) + list->items[size_t(index)]);
}

void CDRPathDialog::OpenItem(int index) {
  const std::u16string p = ItemPath(index);
  if (p.empty()) return;
  if (pd_accessible(p) || (IsUncPath(p) && ConnectShare(p))) EnterIntoDir(p);
}

void CDRPathDialog::OnButtonUp() {
  if (IsRootPath(_current) || IsRootPath(CollapseBackslashes(_current))) return;
  std::u16string p = _current;
  if (!p.empty() && p.back() == u'\\') p.pop_back();
  const size_t last = p.rfind(u'\\');
  if (last == std::u16string::npos) return;
  EnterIntoDir(p.substr(0, last + 1));
}

void CDRPathDialog::OnButtonBrowse() {
  devinject::CDRLog log = pd_log();
  log.WriteCoded(0, 3, u"Enter CDRPathDialog::OnButtonBrowse");
  std::u16string text = _model.text(ctl_path_places);
  if (!(text.size() > 1 && text[1] == u':') && !IsUncPath(text)) {
    text = u"\\\\" + text;
    _model.set_text(ctl_path_places, text);
  }
  log.WriteCoded(0, 3, u"Enter Call EnterIntoDir(%s)", text);
  EnterIntoDir(text);
}

void CDRPathDialog::OnButtonNew() {
  devinject::CDRLog log = pd_log();
  const std::u16string base = pd_with_backslash(_current);
  const std::u16string first = LoadResString(391);
  std::u16string name = first;
  for (int n = 2; pd_accessible(base + name) && n < 10000; ++n)
    name = first + u" (" + plat::utf8_to_utf16(std::to_string(n)) + u")";
  log.WriteCoded(0, 3, u"CDRPathDialog::OnButtonNew - Create new folder [%s]", base + name + u"\\");
  std::string host;
  if (!IsPlainFolderName(name) || !devinject::host_path_of(base + name, &host) || ::mkdir(host.c_str(), 0755) != 0) {
    const uint32_t e = plat::set_last_error_from_errno();
    log.WriteCoded(e, 0, u"CDRPathDialog::OnButtonNew - Failed to create new folder");
    ErrorBox(0, GetSystemErrorText(e));
    return;
  }
  ui::control_s* list = _model.find(ctl_path_list);
  list->items.push_back(name);
  list->selection = int(list->items.size() - 1);
  _editing = list->selection;
}

bool CDRPathDialog::CanEditLabel(int index) const {
  const std::u16string p = ItemPath(index);
  if (p.empty()) return false;
  // A server's shares keep their names.
  return !(IsUncPath(p) && pd_server_root(pd_with_backslash(p.substr(0, p.rfind(u'\\', p.size() - 2)))));
}

bool CDRPathDialog::OnEndLabelEdit(int index, const std::u16string& text) {
  _editing = -1;
  ui::control_s* list = _model.find(ctl_path_list);
  if (text.empty() || !CanEditLabel(index)) return false;
  const std::u16string old = list->items[size_t(index)];
  if (devinject::iequals(devinject::ascii_upper(old), devinject::ascii_upper(text))) return false;
  if (!IsPlainFolderName(text)) {
    MessageBoxById(0, 392, ui::MB_ICONERROR);
    return false;
  }
  devinject::CDRLog log = pd_log();
  log.WriteCoded(0, 3, u"Rename [%s] to [%s]. Current Dir[%s]", old, text, _current);
  std::string from, to;
  const std::u16string base = pd_with_backslash(_current);
  if (!devinject::host_path_of(base + old, &from) || !devinject::host_path_of(base + text, &to) ||
      pd_accessible(base + text) || ::rename(from.c_str(), to.c_str()) != 0) {
    const uint32_t e = pd_accessible(base + text) ? plat::ERROR_ALREADY_EXISTS : plat::set_last_error_from_errno();
    log.WriteCoded(e, 0, u"Failed to rename file");
    ErrorBox(0, GetSystemErrorText(e));
    return false;
  }
  list->items[size_t(index)] = text;
  return true;
}

void CDRPathDialog::on_command(int id) {
  if (id == ui::IDCANCEL) _ended = ui::IDCANCEL;
  else if (id == ctl_path_go) OnButtonBrowse();
  else if (id == ctl_path_up) OnButtonUp();
  else if (id == ctl_path_new && _editable) OnButtonNew();
  else if (id == ctl_path_list) OpenItem(_model.selection(ctl_path_list));
  else if (id == ctl_path_ok) {
    const std::u16string p = _model.text(ctl_path_field);
    if (!pd_accessible(p)) {
      MessageBoxIds(0, 83, 214, ui::MB_ICONERROR);
      return;
    }
    _result = p;
    _model.set_items(ctl_path_list, {});
    _ended = ui::IDOK;
  }
}

void CDRPathDialog::on_changed(int id) {
  if (id == ctl_path_places || id == ctl_path_hidden_box) {
    if (_check) _model.enable(ctl_path_ok, false);
    EnterIntoDir(_model.text(ctl_path_places));
  } else if (id == ctl_path_list) {
    const std::u16string p = ItemPath(_model.selection(ctl_path_list));
    if (p.empty()) return;
    _model.set_text(ctl_path_field, p);
    AskCheck(p);
  }
}

}  // namespace wizard
