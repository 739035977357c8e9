#include "recoverywizard/activity_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "devinject/dr_log.h"
#include "devinject/sys_utils.h"
#include "platform/fs.h"
#include "platform/host_facts.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "recoverywizard/routines.h"
#include "recoverywizard/wait_dialogs.h"
#include "wizard_ui/resources.h"

namespace wizard {

namespace {

constexpr uint32_t error_invalid_parameter = 87, error_file_not_found = 2;

std::u16string with_backslash(std::u16string s) {
  if (s.empty() || s.back() != u'\\') s += u'\\';
  return s;
}

bool passes(int filter, int severity) { return filter == 0 || severity == filter - 1; }

bool matches(const std::u16string& name, const std::u16string& pattern) {
  if (pattern == u"*" || pattern == u"*.*") return true;
  if (pattern.size() > 1 && pattern[0] == u'*') {
    const std::u16string tail = devinject::ascii_upper(pattern.substr(1));
    return name.size() >= tail.size() && devinject::ascii_upper(name.substr(name.size() - tail.size())) == tail;
  }
  return devinject::iequals(name, pattern);
}

// Copies one regular file beneath the Windows folder into a plain name
// beneath the target folder; true when done.
bool copy_beneath(int windows_fd, const std::string& rel, int target_fd, const std::string& name) {
  plat::fs_c& f = plat::fs();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  plat::unique_fd in(f.open_beneath(windows_fd, rel.c_str(), O_RDONLY | O_NOFOLLOW, 0));
  struct stat st {};
  if (in.get() < 0 || f.fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  plat::unique_fd out(f.open_beneath(target_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  if (out.get() < 0) return false;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = f.pread(in.get(), buf, sizeof buf, at);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!plat::write_all_at(f, out.get(), buf, static_cast<size_t>(n), at)) return false;
    at += n;
  }
}

}  // namespace

severity_look_s severity_look(int severity) {
  if (severity == 0) return {373, 2};
  if (severity == 1) return {375, 1};
  return {374, 0};
}

activity_layout_s activity_layout(int cx, int cy) {
  activity_layout_s l;
  const int h = static_cast<int>(0.7 * cy);
  l.list = {0, 0, cx, h};
  l.column0 = cx / 5;
  l.column1 = cx - l.column0;
  l.bar = {0, h + 5, cx, 2};
  l.detail = {0, h + 12, cx, cy - h - 12};
  return l;
}

std::u16string saved_entry_text(const activity_entry_s& e) {
  // A line end inside a text would make lines of entries that never were.
  const auto one_line = [](std::u16string t) {
    for (char16_t& c : t)
      if (c == u'\r' || c == u'\n') c = u' ';
    return t;
  };
  std::u16string s = u"[" + LoadResString(severity_look(e.severity).label) + u" " + FormatDate(e.time_ms) + u" " +
                     FormatTime(e.time_ms) + u"] " + one_line(e.text) + u"\r\n";
  if (!e.detail.empty()) s += u"       " + one_line(e.detail) + u"\r\n";
  return s;
}

CDlgActivityLog::CDlgActivityLog(ui::message_queue_c& queue, int screen_width, int screen_height)
    : _queue(queue), _screen_w(screen_width), _screen_h(screen_height) {
  if (const ui::resources_c* r = ui::current_resources()) {
    _model = r->dialog_model(dialog_activity_log);
    if (const ui::dialog_layout_s* d = r->dialog(dialog_activity_log)) _caption = d->caption;
  }
  _model.add(ctl_activity_list, ui::control_kind_e::list);
  _model.add(ctl_activity_bar, ui::control_kind_e::static_text);
  _model.add(ctl_activity_detail, ui::control_kind_e::edit);
  _window = _queue.create_window([this](const ui::message_s& m) { return _on_message(m); });
}

CDlgActivityLog::~CDlgActivityLog() {
  _queue.destroy_window(_window);
  _rows.clear();
  _entries.clear();
}

int64_t CDlgActivityLog::_on_message(const ui::message_s& m) {
  if (m.msg != WM_DR_EVENT) return 0;
  auto* e = reinterpret_cast<IDREventData*>(m.lparam);
  if (!e) return 0;
  const auto* entry = e->GetId() == evt_activity_log ? static_cast<const activity_entry_s*>(e->GetData()) : nullptr;
  if (!entry) {
    e->Release();
    return 0;
  }
  _entries.push_back(std::make_unique<activity_entry_s>(*entry));
  e->Release();
  const activity_entry_s& kept = *_entries.back();
  _add_row(kept);  // whatever the filter
  _publish();
  if (kept.severity == 0 || kept.severity == 1) _pop_up();
  return 0;
}

void CDlgActivityLog::_add_row(const activity_entry_s& e) {
  const severity_look_s look = severity_look(e.severity);
  _rows.push_back({LoadResString(look.label), FormatDate(e.time_ms) + u" " + FormatTime(e.time_ms) + u" - " + e.text,
                   look.image, &e});
}

void CDlgActivityLog::_publish() {
  std::vector<std::u16string> items;
  for (const activity_row_s& r : _rows) items.push_back(r.label + u"\t" + r.column1);
  _model.set_items(ctl_activity_list, std::move(items));
  if (_rows.empty()) {
    _model.set_text(ctl_activity_detail, {});
    return;
  }
  _model.select(ctl_activity_list, static_cast<int>(_rows.size()) - 1);
  _model.set_text(ctl_activity_detail, _rows.back().entry->detail);
}

void CDlgActivityLog::on_changed(int id) {
  if (id != ctl_activity_list) return;
  const int at = _model.selection(ctl_activity_list);
  if (at >= 0 && at < static_cast<int>(_rows.size()))
    _model.set_text(ctl_activity_detail, _rows[static_cast<size_t>(at)].entry->detail);
}

void CDlgActivityLog::_set_filter(int filter) {
  if (filter == _filter) return;
  _filter = filter;
  _rows.clear();
  for (const auto& e : _entries)
    if (passes(filter, e->severity)) _add_row(*e);
  _publish();
  _checked = cmd_filter_all + filter;
}

void CDlgActivityLog::on_command(int id) {
  if (id >= cmd_filter_all && id <= cmd_filter_information) _set_filter(id - cmd_filter_all);
  if (id == cmd_log_hide || id == 2) _shown = false;
  std::u16string chosen;
  if (id == cmd_log_save && _dialogs.save_file &&
      _dialogs.save_file(LoadResString(376), u"*.log", activity_log_proposed_file, &chosen))
    SaveActivityLog(chosen);  // a file that cannot be made is silently not written
  if (id == cmd_log_export && _dialogs.choose_folder && _dialogs.choose_folder(&chosen) && FolderExists(chosen))
    ExportSystemLogs(chosen);
  if (id == cmd_log_level && _dialogs.run_dialog) {
    CDlgSetLogLevel level(_dialogs.log_config);
    level.OnInitDialog();
    _dialogs.run_dialog(level);
  }
}

void CDlgActivityLog::_pop_up() {
  if (_shown) return;
  _set_filter(0);
  for (int k = 0; k < 60; ++k)
    _position = {_screen_w - static_cast<int>(std::floor(7.5 * k)), _screen_h - 5 * k, popup_width, popup_height};
  _shown = true;
}

uint32_t CDlgActivityLog::SaveActivityLog(const std::u16string& path) const {
  std::string host;
  if (!devinject::host_path_of(path, &host)) return 3;
  plat::fs_c& f = plat::fs();
  plat::unique_fd fd(f.open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  if (fd.get() < 0) return plat::win_error_from_errno(errno);
  std::u16string text = u"\xFEFF";
  for (const auto& e : _entries) text += saved_entry_text(*e);
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) bytes += static_cast<char>(c & 0xFF), bytes += static_cast<char>(c >> 8);
  plat::write_all_at(f, fd.get(), bytes.data(), bytes.size(), 0);  // like the single writes, not looked at
  return 0;
}

uint32_t CollectFiles(const std::u16string& folder, const std::u16string& pattern, std::vector<std::u16string>& out) {
  if (folder.empty() || pattern.empty() || !FolderExists(folder)) return error_invalid_parameter;
  std::u16string base = folder;
  if (base.back() == u'\\') base.pop_back();
  std::string host;
  if (!devinject::host_path_of(base + u"\\", &host)) return error_invalid_parameter;
  DIR* d = ::opendir(host.c_str());
  if (!d) return plat::win_error_from_errno(errno);
  size_t found = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A link is no file of the folder's own and is not followed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::u16string wide = plat::utf8_to_utf16(name);
    if (!matches(wide, pattern)) continue;
    out.push_back(base + u"\\" + wide);
    ++found;
  }
  ::closedir(d);
  return found ? 0 : error_file_not_found;
}

void ExportSystemLogs(const std::u16string& target_folder, devinject::CDRLog& log, const std::u16string& windows_dir) {
  const std::u16string target = with_backslash(target_folder);
  const std::u16string dir = with_backslash(windows_dir);
  std::vector<std::u16string> files;
  CollectFiles(dir + u"inf", u"*.log", files);
  CollectFiles(dir + u"system32\\DR", u"*.log", files);
  CollectFiles(dir + u"system32\\DR\\log", u"*", files);
  CollectFiles(dir + u"system32\\DR\\temp", u"*", files);
  files.push_back(dir + u"system32\\dr\\drif\\zrvconfigure.xml");

  std::string windows_host, target_host;
  plat::fs_c& f = plat::fs();
  plat::unique_fd windows_fd, target_fd;
  if (devinject::host_path_of(dir, &windows_host))
    windows_fd.reset(f.open(windows_host.c_str(), O_RDONLY | O_DIRECTORY, 0));
  if (devinject::host_path_of(target, &target_host))
    target_fd.reset(f.open(target_host.c_str(), O_RDONLY | O_DIRECTORY, 0));
  for (const std::u16string& source : files) {
    const std::u16string name = source.substr(source.rfind(u'\\') + 1);
    const std::u16string destination = target + name;
    std::string rel = plat::utf16_to_utf8(source.substr(dir.size()));
    for (char& c : rel)
      if (c == '\\') c = '/';
    const bool done = windows_fd.get() >= 0 && target_fd.get() >= 0 &&
                      copy_beneath(windows_fd.get(), rel, target_fd.get(), plat::utf16_to_utf8(name));
    log.Write(2, 0, u"Copy file [%s] to [%s], RET[%d]", source.c_str(), destination.c_str(), done ? 1 : 0);
  }
}

void ExportSystemLogs(const std::u16string& target) {
  devinject::CDRLog log(new devinject::CFileOutput(u"RECOVERYWIZARD.EXE", u""));
  ExportSystemLogs(target, log, plat::utf8_to_utf16(plat::system_root()));
}

}  // namespace wizard
