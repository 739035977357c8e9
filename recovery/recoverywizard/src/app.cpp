#include "recoverywizard/app.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devinject/sys_utils.h"
#include "named_event/named_event.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "recoverywizard/context.h"
#include "recoverywizard/crash_dump.h"
#include "recoverywizard/device_manager.h"
#include "recoverywizard/frame.h"
#include "recoverywizard/init_dialogs.h"
#include "recoverywizard/language.h"
#include "recoverywizard/netcfg_dialog.h"
#include "recoverywizard/inject_dialog.h"
#include "recoverywizard/page_flow.h"
#include "recoverywizard/page_tdx_rest.h"
#include "recoverywizard/routines.h"
#include "recoverywizard/theme.h"
#include "wizard_ui/message_box.h"

namespace wizard {
namespace {

const char16_t* const start_log = u"RECOVERYWIZARD.EXE";

bool lower_ascii(char16_t c) { return c >= u'a' && c <= u'z'; }
bool letter(char16_t c) { return lower_ascii(c) || (c >= u'A' && c <= u'Z'); }
bool hex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

std::u16string profile_value(const char16_t* section, const char16_t* key, const std::u16string& file, uint32_t size) {
  std::u16string buf(size, u'\0');
  buf.resize(plat::get_private_profile_string(section, key, u"", buf.data(), size, file.c_str()));
  return buf;
}

std::u16string system_folder() {
  std::u16string s = plat::utf8_to_utf16(plat::system_directory());
  if (s.empty() || s.back() != u'\\') s += u'\\';
  return s;
}

// Wpeutil of the system folder with one command and its value, hidden and
// waited for; what it gives is not looked at.
void run_wpeutil(const char16_t* command, const std::u16string& value, devinject::CDRLog& log) {
  const std::u16string tool = system_folder() + u"Wpeutil.exe";
  log.Write(2, 0, u"Run command: %s", u"\"" + tool + u"\" " + command + u" " + value);
  std::string host;
  if (!devinject::host_path_of(tool, &host)) return;
  plat::process_options_s o;
  o.capture = true;  // no console of its own
  o.environment.push_back(std::string(plat::host_root_env) + "=" + plat::host_root());
  plat::process_c p;
  if (!p.start({host, plat::utf16_to_utf8(command), plat::utf16_to_utf8(value)}, o)) return;
  if (!p.wait(wpeutil_wait_ms)) p.close();
}

// The frame with its current page's controls as one window of the terminal:
// a control goes to the one that owns it (the frame's ids first).
class frame_view_c final : public ui::presenter_i {
 public:
  explicit frame_view_c(CBDRWizard& frame) : _frame(frame) {}
  ui::control_model_c& model() override {
    _merged = ui::control_model_c();
    for (const ui::control_s& c : _frame.model().controls()) _merged.add(c.id, c.kind) = c;
    if (CWizardPage* p = _page())
      for (const ui::control_s& c : p->model().controls())
        if (!_frame.model().find(c.id)) _merged.add(c.id, c.kind) = c;
    return _merged;
  }
  std::u16string caption() override { return _frame.caption(); }
  std::u16string status_line() override { return _frame.status_line(); }
  void on_command(int id) override { _owner(id).on_command(id); }
  void on_changed(int id) override {
    ui::presenter_i& owner = _owner(id);
    const ui::control_s* from = _merged.find(id);
    ui::control_s* to = owner.model().find(id);
    if (from && to) *to = *from;
    owner.on_changed(id);
  }
  bool ended() const override { return _frame.ended(); }

 private:
  CWizardPage* _page() const {
    CWizardPage* p = _frame.page_flow() ? _frame.page_flow()->GetCurrentPage() : nullptr;
    return p && p->visible() ? p : nullptr;
  }
  ui::presenter_i& _owner(int id) {
    CWizardPage* p = _page();
    if (p && !_frame.model().find(id) && p->model().find(id)) return *p;
    return _frame;
  }
  CBDRWizard& _frame;
  ui::control_model_c _merged;
};

// The wizard's pages, the restore page's driver input through the terminal.
class program_flow_c final : public CWizardPageFlow {
 public:
  // The waiting dialogs show on the full screen only: the line mode's input
  // is the pages' alone.
  program_flow_c(CBDRWizard* frame, ui::message_queue_c& queue, std::function<void(ui::presenter_i&)> run_dialog,
                 std::function<void(ui::presenter_i&)> wait_front_end)
      : CWizardPageFlow(frame, &queue),
        _queue(queue),
        _run_dialog(std::move(run_dialog)),
        _wait_front_end(std::move(wait_front_end)) {}

 protected:
  std::unique_ptr<CWizardPage> MakePage(int id) override {
    std::unique_ptr<CWizardPage> page = CWizardPageFlow::MakePage(id);
    if (auto* restore = dynamic_cast<CPageTDXRest*>(page.get())) {
      restore->set_input_dialog(MakeInjectInputDialog(_queue, "", _run_dialog));
      restore->set_wait_front_end(_wait_front_end);
    }
    return page;
  }

 private:
  ui::message_queue_c& _queue;
  std::function<void(ui::presenter_i&)> _run_dialog;
  std::function<void(ui::presenter_i&)> _wait_front_end;
};

}  // namespace

void CBMRCmdLine::ParseParam(std::u16string_view param, bool flag, bool) {
  if (!flag) return;
  if (devinject::iequals(param, u"migonly")) migonly = 1;
  else if (devinject::iequals(param, u"SelLanguage")) sel_language = 1;
}

void CBMRCmdLine::Parse(const std::vector<std::u16string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::u16string& a = args[i];
    const bool flag = !a.empty() && (a[0] == u'/' || a[0] == u'-');
    ParseParam(flag ? std::u16string_view(a).substr(1) : std::u16string_view(a), flag, i + 1 == args.size());
  }
}

CDRLogConfig::CDRLogConfig() {
  if (const UnattendedSettings* s = GetDRContext().GetUnattendedSettings()) _level = s->LogLevel;
}

long CDRLogConfig::Release() {
  const long n = --_refs;
  if (n <= 0) delete this;
  return n;
}

bool locale_name_fits(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && lower_ascii(s[i])) ++i;
  if (i < 2 || i > 3) return false;
  if (i == s.size()) return true;
  if (s[i] != u'-') return false;
  const size_t rest = s.size() - i - 1;
  if (rest < 2 || rest > 4) return false;
  for (size_t j = i + 1; j < s.size(); ++j)
    if (!letter(s[j])) return false;
  return true;
}

bool keyboard_layout_fits(std::u16string_view s) {
  if (s.size() != 13 || s[4] != u':') return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 4 && !hex(s[i])) return false;
  return true;
}

CRecoverywizardApp::CRecoverywizardApp(ui::message_queue_c& queue, ui::terminal_options_s term, bool plain)
    : program_folder(plat::program_file_dir()), _queue(queue), _term(term), _plain(plain) {
  _term.queue = &_queue;
  run_modal = [this](ui::presenter_i& p) {
    ui::terminal_options_s o = _term;
    // The wizard's colours once the normal run has read them, else the terminal's.
    o.colours = _colours_set ? &_colours : nullptr;
    if (_plain) ui::run_plain(p, o);
    else ui::run_full_screen(p, o);
  };
}

CRecoverywizardApp::~CRecoverywizardApp() { _monitor.Stop(); }

std::u16string CRecoverywizardApp::GetLanguageFilePath() {
  if (_language_file.empty()) _language_file = LanguageConfigPath(program_folder);
  return _language_file;
}

std::u16string CRecoverywizardApp::GetResourceModuleName(std::u16string language) {
  devinject::CDRLog log(start_log, u"");
  if (language.empty()) {
    log.Write(2, 0, u"Language is not specified, get system default language");
    language = GetSystemDefaultLocaleName();
    log.Write(2, 0, u"System default locale name is %s", language);
    if (language.empty()) language = u"en-US";
  }
  return ResourceLibraryOf(language, GetLanguageFilePath(), log);
}

bool CRecoverywizardApp::LoadResourceModule(const std::u16string& language) {
  devinject::CDRLog log(start_log, u"");
  const std::u16string name = GetResourceModuleName(language);
  _resources_scope.reset();
  _resources.reset();
  const std::string folder = program_folder.empty() || program_folder.back() == '/' ? program_folder : program_folder + "/";
  auto load = [&](const std::u16string& library) {
    auto r = std::make_unique<ui::resources_c>();
    std::string why;
    if (!r->load_file(folder + ui::catalogue_file_name(plat::utf16_to_utf8(library)), &why)) return false;
    r->set_name(plat::utf16_to_utf8(library));
    _resources = std::move(r);
    return true;
  };
  log.Write(2, 0, u"Load resource module [%s]", name);
  if (!load(name)) {
    log.Write(0, 0, u"Load resource module [%s] failed, try to load recoverywizardRes.ENU.dll", name);
    if (!load(english_resource_library)) {
      // No catalogue: the one text the program holds itself.
      ui::box_s b;
      b.text = u"Failed to load resource file " + name;
      b.style = ui::MB_ICONERROR;
      ui::show_box(b);
      return false;
    }
  }
  _resources_scope = std::make_unique<ui::resources_scope_c>(*_resources);
  return true;
}

void CRecoverywizardApp::SelectAndApplyLanguage() {
  devinject::CDRLog log(start_log, u"");
  std::u16string language, keyboard;
  const UnattendedSettings* s = GetDRContext().GetUnattendedSettings();
  if (s && s->AutoLanguageSel != 0) {
    language = s->Language;
    keyboard = s->KeyboardLayout;
  } else {
    CDlgLanguageSelection dlg(GetLanguageFilePath(), system_folder().substr(0, system_folder().size() - 1));
    dlg.OnInitDialog();
    run_modal(dlg);
    language = dlg.GetSelectedLanguage();
    keyboard = dlg.GetSelectedKeyboard();
  }
  log.Write(2, 0, u"The selected language is %s", language);
  log.Write(2, 0, u"The selected keyboard is %s", keyboard);
  if (language.empty()) language = GetSystemDefaultLocaleName();
  if (keyboard.empty()) keyboard = default_keyboard_layout;
  const std::u16string file = GetLanguageFilePath();
  log.Write(2, 0, u"Applied language is %s, Write it to file[%s]", language, file);
  // A copy from the boot medium may be read-only.
  ::chmod(plat::utf16_to_utf8(file).c_str(), 0644);
  if (!plat::write_private_profile_string(u"Languages", u"Applied", language.c_str(), file.c_str()))
    log.Write(0, plat::last_error(), u"Failed to write selected language to config file");
  if (!plat::write_private_profile_string(u"KeyboardLayout", u"Applied", keyboard.c_str(), file.c_str()))
    log.Write(0, plat::last_error(), u"Failed to write selected keyboard to config file");
  if (language.empty()) return;
  // Outside values reach Wpeutil only in their own forms, as single words.
  if (!locale_name_fits(language) || !keyboard_layout_fits(keyboard)) {
    log.Write(0, 87, u"Language [%s] or keyboard layout [%s] is no locale name or layout, nothing applied", language,
              keyboard);
    return;
  }
  run_wpeutil(u"SetMuiLanguage", language, log);
  run_wpeutil(u"SetUserLocale", language, log);
  run_wpeutil(u"SetKeyboardLayout", keyboard, log);
}

bool CRecoverywizardApp::InitInstance(const std::vector<std::u16string>& args) {
  // The dump: Windows PE's "{system}\DR\Log\BMRDump.dmp".
  install_crash_dump(system_folder() + u"DR\\Log\\BMRDump.dmp");
  _context = std::make_unique<CDRContextImp>(&_queue, nullptr);
  _context_scope = std::make_unique<context_scope_c>(*_context);
  _log_config = new CDRLogConfig();
  // The program carries one logger: its registration takes one reference.
  _log_config->AddRef();
  SetLogConfiger(_log_config);
  devinject::CDRLog log(start_log, u"");
  std::u16string line = plat::utf8_to_utf16(plat::program_file_name());
  for (const auto& a : args) line += u" " + a;
  log.Write(2, 0, u"Start recoverywizard with command line: %s", line);
  _cmd.Parse(args);
  GetDRContext().SetCmdLineOptions(_cmd.migonly, _cmd.auto_reboot, _cmd.sel_language);

  plat::hkey_t key = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, mini_nt_key, plat::KEY_READ, &key) == 0) {
    plat::reg_close_key(key);
  } else {
    const UnattendedSettings* s = GetDRContext().GetUnattendedSettings();
    if (!s || s->AllowRunInNormalEnv == 0) {
      if (LoadResourceModule(u"")) MessageBoxById(0, text_not_in_winpe, ui::MB_ICONERROR);
      return false;
    }
  }
  if (_cmd.sel_language) {
    if (!LoadResourceModule(u"")) return false;
    SelectAndApplyLanguage();
    plat::named_event_c ev;
    if (ev.open_existing(finish_event_name)) {
      log.Write(2, 0, u"CRecoverywizardApp::InitInstance - Reset event and exist recoverywizard.exe");
      ev.set();
    } else {
      log.Write(0, plat::last_error(), u"CRecoverywizardApp::InitInstance - Failed to get event");
    }
    return true;
  }
  const std::u16string applied = profile_value(u"Languages", u"Applied", GetLanguageFilePath(), 260);
  if (!LoadResourceModule(applied)) return false;
  GetDRContext().SetLanguageName(applied.empty() ? GetSystemDefaultLocaleName() : applied);
  // "BMRClrDefine.ini" beside the program.
  const ui_theme_s theme = InitUiTheme(plat::utf8_to_utf16(program_folder + "/BMRClrDefine.ini"));
  for (size_t i = 0; i < _colours.size(); ++i) _colours[i] = theme.sys_colours[i];
  _colours_set = true;
  _monitor.Start();
  _run_init_dialog();
  ConfigureStaticIp();
  _run_frame();
  return false;
}

void CRecoverywizardApp::_run_init_dialog() {
  CInitDlg init(_queue);
  if (_plain) {
    // It ends by itself: the listing shows it, no input goes to it.
    init.OnInitDialog();
    (void)!::write(_term.out_fd, ui::plain_listing(init).data(), ui::plain_listing(init).size());
    _queue.run_modal([&] { return init.ended(); });
    (void)!::write(_term.out_fd, "ended\n", 6);
  } else {
    init.OnInitDialog();
    run_modal(init);
  }
}

void CRecoverywizardApp::_run_frame() {
  winsize ws{};
  int w = 80, h = 25;
  if (!_plain && ::ioctl(_term.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    w = ws.ws_col;
    h = ws.ws_row;
  }
  CBDRWizard frame(_queue, w, h);
  frame_tools_s tools;
  tools.network_settings = [this] { RunNetworkDialog(_queue, _term, _plain); };
  tools.device_manager = [this] { RunDeviceManager(_queue, _term, _plain); };
  frame.SetTools(tools);
  std::function<void(ui::presenter_i&)> wait_front_end;
  if (!_plain) wait_front_end = run_modal;
  frame.SetPageFlow(std::make_unique<program_flow_c>(&frame, _queue, run_modal, wait_front_end));
  frame.OnInitDialog();
  frame_view_c view(frame);
  run_modal(view);
  if (frame.ended()) exit_code = frame.exit_code();
}

int CRecoverywizardApp::ExitInstance() {
  _monitor.Stop();
  _context_scope.reset();
  _context.reset();
  if (_log_config) _log_config->Release();
  _log_config = nullptr;
  return exit_code;
}

}  // namespace wizard
