#include "recoverywizard/init_dialogs.h"

#include <algorithm>
#include <system_error>

#include "platform/host_facts.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "recoverywizard/context.h"
#include "recoverywizard/init_step.h"
#include "recoverywizard/language.h"
#include "recoverywizard/routines.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"

namespace wizard {

namespace {
constexpr int text_ok = 63, text_thread_failed = 212, text_low_memory = 9000;
constexpr int bitmap_init_progress = 329;
constexpr uint32_t no_more_items = 259;
constexpr size_t max_layouts = 4096, max_languages = 1024;
const char16_t* const language_dlg = u"CDlgLanguageSelection";

std::u16string lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

std::u16string profile(const char16_t* section, const std::u16string& key, const std::u16string& file, uint32_t size) {
  std::u16string buf(size, u'\0');
  buf.resize(plat::get_private_profile_string(section, key.c_str(), u"", buf.data(), size, file.c_str()));
  return buf;
}

// The subkey names of an open key, in the registry's order (bounded).
std::vector<std::u16string> subkeys(plat::hkey_t key, size_t most) {
  std::vector<std::u16string> out;
  for (uint32_t i = 0; out.size() < most; ++i) {
    char16_t name[256];
    uint32_t len = 256;
    const uint32_t r = plat::reg_enum_key(key, i, name, &len);
    if (r == no_more_items) break;
    if (r != 0) continue;
    out.emplace_back(name, len);
  }
  return out;
}

std::u16string read_sz(plat::hkey_t key, const char16_t* name) {
  uint32_t type = 0, size = 0;
  if (plat::reg_query_value(key, name, &type, nullptr, &size) != 0 || (type != plat::REG_SZ && type != plat::REG_EXPAND_SZ))
    return {};
  if (size > 64 * 1024) return {};
  std::u16string v(size / 2 + 1, u'\0');
  size = uint32_t(v.size() * 2);
  if (plat::reg_query_value(key, name, &type, v.data(), &size) != 0) return {};
  v.resize(std::min<size_t>(size / 2, v.size()));
  while (!v.empty() && v.back() == u'\0') v.pop_back();
  return v;
}

// Text 63 of a language's resource library beside the configuration file.
std::u16string confirm_text_of(const std::u16string& locale, const std::u16string& config, devinject::CDRLog& log) {
  const std::u16string library = ResourceLibraryOf(locale, config, log);
  std::string folder = plat::utf16_to_utf8(config);
  folder = folder.substr(0, folder.find_last_of('/') + 1);
  ui::resources_c r;
  std::string why;
  if (!r.load_file(folder + ui::catalogue_file_name(plat::utf16_to_utf8(library)), &why)) return {};
  return r.has_string(text_ok) ? r.string(text_ok) : std::u16string();
}
}  // namespace

// ---- The initialisation dialog ----------------------------------------------

CInitDlg::CInitDlg(ui::message_queue_c& queue) : _queue(queue) {
  _window = _queue.create_window([this](const ui::message_s& m) { return _on_message(m); });
}

CInitDlg::~CInitDlg() {
  if (_worker.joinable()) _worker.join();
  _queue.destroy_window(_window);
}

void CInitDlg::OnInitDialog() {
  if (const ui::resources_c* r = ui::current_resources()) {
    _model = r->dialog_model(dialog_init);
    if (const ui::dialog_layout_s* d = r->dialog(dialog_init)) _caption = d->caption;
  }
  _model.add(ctl_init_text, ui::control_kind_e::static_text);
  _model.add(ctl_init_progress, ui::control_kind_e::progress);
  _progress = std::make_unique<CBmpProgress>(_queue, _model, ctl_init_progress);
  _progress->SetStyle(0xFFFFFF, bitmap_init_progress, 500);
  _queue.post(_window, WM_INIT_START);
  plat::memory_status_s m;
  if (plat::global_memory_status(&m) && m.total_phys < low_memory_bytes)
    MessageBoxText(_window, FormatResString(text_low_memory, uint64_t(m.total_phys >> 20)), ui::MB_ICONWARNING);
}

int CInitDlg::DoModal() {
  OnInitDialog();
  _queue.run_modal([this] { return _result != 0; });
  if (_worker.joinable()) _worker.join();
  return _result;
}

int CInitDlg::RunInitStep() {
  IDRStep* step = new CDRStepInit();
  step->SetContext(nullptr);
  const int r = step->Run();
  step->Release();
  return r;
}

bool CInitDlg::StartWorker(uint32_t* error) {
  try {
    _worker = std::thread([this] { _queue.post(_window, WM_INIT_DONE, uint64_t(uint32_t(RunInitStep()))); });
    return true;
  } catch (const std::system_error& e) {
    *error = uint32_t(e.code().value());
    return false;
  }
}

int64_t CInitDlg::_on_message(const ui::message_s& m) {
  if (m.msg == WM_INIT_START) {
    _progress->Start();
    uint32_t error = 0;
    if (!StartWorker(&error)) MessageBoxText(_window, FormatResString(text_thread_failed, int(error)), ui::MB_ICONERROR);
  } else if (m.msg == WM_INIT_DONE) {
    _progress->Stop();
    GetDRContext().SetRecoveryType(3);
    _result = ui::IDOK;
    _queue.wake();
  }
  return 0;
}

// ---- The language dialog ----------------------------------------------------

CDlgLanguageSelection::CDlgLanguageSelection(std::u16string config, std::u16string system_folder,
                                             devinject::ILogOutput* output)
    : _config(std::move(config)),
      _system(std::move(system_folder)),
      _log(output ? output : new devinject::CFileOutput(u"", u"")) {}

std::u16string CDlgLanguageSelection::_selected_language() const {
  const int s = _model.selection(ctl_language_list);
  return s >= 0 && size_t(s) < _list_data.size() ? _list_data[size_t(s)] : std::u16string();
}

void CDlgLanguageSelection::OnInitDialog() {
  if (const ui::resources_c* r = ui::current_resources()) {
    _model = r->dialog_model(dialog_language);
    if (const ui::dialog_layout_s* d = r->dialog(dialog_language)) _caption = d->caption;
  }
  _model.add(ctl_language_list, ui::control_kind_e::list);
  _model.add(ctl_keyboard_list, ui::control_kind_e::combo);
  _model.add(ctl_keyboard_label, ui::control_kind_e::static_text);
  _model.add(ctl_language_ok, ui::control_kind_e::button);

  _languages.clear();
  plat::hkey_t key = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, ui_languages_key, plat::KEY_READ, &key) == 0) {
    _languages = subkeys(key, max_languages);
    plat::reg_close_key(key);
  }
  _log.Write(2, 0, u"Following languages are supported by this CD");
  for (size_t i = 0; i < _languages.size(); ++i) _log.Write(2, 0, u"   %d): %s", int(i), _languages[i]);
  std::vector<std::u16string> items;
  auto add = [&](const std::u16string& language) {
    const std::u16string text = LanguageDisplayText(language, _config);
    if (text.empty()) return;
    items.insert(items.begin(), text);  // at the top
    _list_data.insert(_list_data.begin(), language);
  };
  _list_data.clear();
  for (const auto& l : _languages) add(l);
  if (items.empty()) add(u"en-US");
  _model.set_items(ctl_language_list, items);

  _ok = std::make_unique<CKDHoverButton>(_model, ctl_language_ok);
  _ok->SetButtonInfo({text_ok, 0, bitmap_button, bitmap_hover, bitmap_pressed, 0});
  _ok->SetCaption(LoadResString(text_ok));

  const std::u16string def = lower(GetSystemDefaultLocaleName());
  int pick = items.empty() ? -1 : 0;
  for (size_t i = 0; i < _list_data.size(); ++i)
    if (lower(_list_data[i]) == def) pick = int(i);
  _model.select(ctl_language_list, pick);

  if (const std::u16string t = confirm_text_of(GetSystemDefaultLocaleName(), _config, _log); !t.empty())
    _ok->SetCaption(t);
  _ok->Redraw();
  FillKBCombox();
}

void CDlgLanguageSelection::OnLanguageChanged() {
  const std::u16string language = _selected_language();
  if (language.empty()) return;
  FillKBCombox();
  if (const std::u16string t = confirm_text_of(language, _config, _log); !t.empty()) _ok->SetCaption(t);
  _ok->Redraw();
}

void CDlgLanguageSelection::ChooseLanguage() {
  const std::u16string language = _selected_language();
  if (language.empty()) return;
  _chosen_language = language;
  _chosen_keyboard = DefaultKeyboardLayoutOfLanguage(language);
  const int k = _model.selection(ctl_keyboard_list);
  if (k >= 0 && size_t(k) < _keyboard_data.size()) _chosen_keyboard = _keyboard_data[size_t(k)];
  _ended = true;
}

void CDlgLanguageSelection::on_command(int id) {
  // The confirm button, and Enter or a double click on the list; OK and
  // Cancel of the template do nothing.
  if (id == ctl_language_ok || id == ctl_language_list) ChooseLanguage();
}

void CDlgLanguageSelection::on_changed(int id) {
  if (id == ctl_language_list) OnLanguageChanged();
}

std::u16string CDlgLanguageSelection::DefaultKeyboardLayoutOfLanguage(const std::u16string& language) {
  const std::u16string v = profile(u"KeyboardLayout", language, _config, 1024);
  if (!v.empty()) return v;
  _log.Write(0, 0, u"%s: Failed to get default keyboard layout for language %s",
             u"CDlgLanguageSelection::DefaultKeyboardLayoutOfLanguage", language);
  return u"0409:00000409";
}

std::u16string CDlgLanguageSelection::LocalnameToLanguageId(const std::u16string& language) {
  const std::u16string layout = DefaultKeyboardLayoutOfLanguage(language);
  const size_t colon = layout.find(u':');
  if (colon != std::u16string::npos) return layout.substr(0, colon);
  _log.Write(0, 0, u"%s: Failed to get language id from %s", u"CDlgLanguageSelection::LocalnameToLanguageId", layout);
  return u"0409";
}

std::u16string CDlgLanguageSelection::GetLanguageLabel(const std::u16string& language) {
  return profile(u"Strings", language + u".1000", _config, 1024);
}

void CDlgLanguageSelection::EnumKBLs() {
  _log.Write(2, 0, u"Enumerate the supported keyboard layouts");
  plat::hkey_t root = nullptr;
  if (const uint32_t r = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, keyboard_layouts_key, plat::KEY_READ, &root);
      r != 0) {
    _log.Write(0, r, u"%s: Enumerate failed. EC[%d]", u"CDlgLanguageSelection::EnumKBLs", int(r));
    return;
  }
  for (const std::u16string& name : subkeys(root, max_layouts)) {
    plat::hkey_t k = nullptr;
    if (const uint32_t r = plat::reg_open_key(root, name.c_str(), plat::KEY_READ, &k); r != 0) {
      _log.Write(0, r, u"%s: Failed to open key [%s]. EC[%d]", u"CDlgLanguageSelection::EnumKBLs",
                 std::u16string(keyboard_layouts_key) + u"\\" + name, int(r));
      continue;
    }
    keyboard_layout_s l;
    l.key = name;
    l.text = read_sz(k, u"Layout Text");
    const std::u16string display = read_sz(k, u"Layout Display Name");
    plat::reg_close_key(k);
    const size_t dash = display.rfind(u'-');
    if (!display.empty() && dash != std::u16string::npos) {
      // The digits after the last '-', bounded.
      long n = 0;
      size_t i = dash + 1;
      for (; i < display.size() && display[i] >= u'0' && display[i] <= u'9' && n < 1000000; ++i)
        n = n * 10 + (display[i] - u'0');
      if (i > dash + 1) l.name_id = int(n);
    }
    _log.Write(4, 0, u"%s: KBL: key[%s], text[%s], id[%d]", u"CDlgLanguageSelection::EnumKBLs", l.key, l.text,
               l.name_id);
    _layouts.push_back(std::move(l));
  }
  plat::reg_close_key(root);
}

void CDlgLanguageSelection::FillKBCombox() {
  const std::u16string language = _selected_language();
  if (language.empty() || !_model.find(ctl_keyboard_list)) return;
  _model.set_items(ctl_keyboard_list, {});
  _keyboard_data.clear();
  _log.Write(2, 0, u"Enter %s", u"CDlgLanguageSelection::FillKBCombox");
  const std::u16string id = LocalnameToLanguageId(language);
  const std::u16string def = DefaultKeyboardLayoutOfLanguage(language);
  _model.set_text(ctl_keyboard_label, GetLanguageLabel(language));

  // The layouts' names: the language's own catalogue of them, else the
  // system's; a language name that is no plain name is not looked up.
  ui::resources_c names;
  bool loaded = false;
  const bool plain = language.find_first_of(u"/\\.:") == std::u16string::npos;
  for (const std::u16string& file : {_system + u"\\" + language + u"\\input.dll.mui", _system + u"\\input.dll"}) {
    if (!plain && file.find(u"input.dll.mui") != std::u16string::npos) continue;
    _log.Write(0, 0, u"%s: Load %s to get keyboard layout names", u"CDlgLanguageSelection::FillKBCombox", file);
    std::string host, why;
    if (plat::map_engine_path(plat::utf16_to_utf8(file), &host, false) && names.load_file(host, &why)) {
      loaded = true;
      break;
    }
    _log.Write(0, 2, u"%s: Failed to load %s.", u"CDlgLanguageSelection::FillKBCombox", file);
  }
  if (!loaded) return;
  if (_layouts.empty()) EnumKBLs();
  std::vector<std::u16string> items;
  for (const keyboard_layout_s& l : _layouts) {
    std::u16string name;
    if (l.name_id == -1) {
      name = l.text;
      _log.Write(2, 0, u"%s: !!! KBL NAME: %s", u"CDlgLanguageSelection::FillKBCombox", name);
    } else {
      name = names.has_string(l.name_id) ? names.string(l.name_id) : std::u16string();
      if (name.size() > 1023) name.resize(1023);
      _log.Write(4, 0, u"%s: KBL NAME: %s", u"CDlgLanguageSelection::FillKBCombox", name);
    }
    items.push_back(name);
    _keyboard_data.push_back(id + u":" + l.key);
  }
  _model.set_items(ctl_keyboard_list, items);
  int pick = items.empty() ? -1 : 0;
  for (size_t i = 0; i < _keyboard_data.size(); ++i)
    if (lower(_keyboard_data[i]) == lower(def)) {
      pick = int(i);
      break;
    }
  _model.select(ctl_keyboard_list, pick);
}

}  // namespace wizard
