// The program recoverywizard's start and end: its switches ("/migonly",
// "/SelLanguage"), the log level shared with the device library, the refusal
// outside Windows PE, the language run that only chooses and applies a
// language, and the normal run (resource catalogue, language, colours, the IP
// monitor, the initialisation dialog, the static address, the main frame),
// ending with the exit code and the finish event the launcher waits for.
//
//   wizard::CRecoverywizardApp app(queue, terminal, /*plain=*/true);
//   app.InitInstance(args);
//   return app.ExitInstance();
#pragma once
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "recoverywizard/ip_monitor.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"
#include "wizard_ui/resources.h"
#include "wizard_ui/terminal.h"

namespace wizard {

class CBDRWizard;
class CDRContextImp;
class context_scope_c;

inline constexpr int text_not_in_winpe = 412, text_crash_dump = 210;
inline constexpr const char16_t* mini_nt_key = u"System\\CurrentControlSet\\Control\\MiniNT";
inline constexpr const char16_t* default_keyboard_layout = u"0409:00000409";
inline constexpr uint32_t wpeutil_wait_ms = 600000;

// The switches: only flags (a leading '/' or '-') count, their words without case.
struct CBMRCmdLine {
  int migonly = 0, auto_reboot = 1, sel_language = 0;
  // One item with its flag mark already taken off, as the framework hands it.
  void ParseParam(std::u16string_view param, bool flag, bool last);
  // Every item of a command line's argument vector.
  void Parse(const std::vector<std::u16string>& args);
};

// The log level both loggers consult: the unattended settings' "LogLevel", else 3.
class CDRLogConfig final : public devinject::IDRLogConfig {
 public:
  CDRLogConfig();
  long AddRef() override { return ++_refs; }
  long Release() override;
  int GetLogLevel() override { return _level.load(); }
  void SetLogLevel(int level) override { _level.store(level); }

 private:
  ~CDRLogConfig() = default;
  std::atomic<int> _level{3};
  std::atomic<long> _refs{1};
};

// Values that reach Wpeutil: a locale name ("de-DE", "fil-PH") and a keyboard
// layout ("0407:00000407").
bool locale_name_fits(std::u16string_view s);
bool keyboard_layout_fits(std::u16string_view s);

class CRecoverywizardApp {
 public:
  // term: where the dialogs are shown (line mode when plain).
  CRecoverywizardApp(ui::message_queue_c& queue, ui::terminal_options_s term, bool plain);
  ~CRecoverywizardApp();
  CRecoverywizardApp(const CRecoverywizardApp&) = delete;
  CRecoverywizardApp& operator=(const CRecoverywizardApp&) = delete;

  // The whole start (args without the program's name); true only after the
  // language run.
  bool InitInstance(const std::vector<std::u16string>& args);
  // Stops the monitor, ends the context and gives the exit code.
  int ExitInstance();

  std::u16string GetLanguageFilePath();
  std::u16string GetResourceModuleName(std::u16string language);
  bool LoadResourceModule(const std::u16string& language);
  void SelectAndApplyLanguage();

  // Runs a dialog until it ends (the terminal's front end unless replaced).
  std::function<void(ui::presenter_i&)> run_modal;
  // The folder of the program's files (Language.BMR, the catalogues); host form.
  std::string program_folder;
  int exit_code = 0;
  const CBMRCmdLine& command_line() const { return _cmd; }
  CIPMonitor& ip_monitor() { return _monitor; }

 private:
  void _run_init_dialog();
  void _run_frame();
  ui::message_queue_c& _queue;
  ui::terminal_options_s _term;
  bool _plain;
  std::array<uint32_t, 31> _colours{};
  bool _colours_set = false;
  CDRLogConfig* _log_config = nullptr;
  CBMRCmdLine _cmd;
  std::u16string _language_file;
  CIPMonitor _monitor;
  std::unique_ptr<CDRContextImp> _context;
  std::unique_ptr<context_scope_c> _context_scope;
  std::unique_ptr<ui::resources_c> _resources;
  std::unique_ptr<ui::resources_scope_c> _resources_scope;
};

}  // namespace wizard
