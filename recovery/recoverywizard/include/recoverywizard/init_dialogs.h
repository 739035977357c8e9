// The two dialogs before the main window: the language and keyboard choice
// (the languages Windows PE has that "Language.BMR" names, the keyboard
// layouts of the registry), and the initialisation dialog that warns about
// little memory and runs the initialisation step on a worker.
#pragma once
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devinject/dr_log.h"
#include "recoverywizard/controls.h"
#include "recoverywizard/hover_button.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"

namespace wizard {

inline constexpr int dialog_init = 30000, dialog_language = 350;
inline constexpr int ctl_init_text = 30048, ctl_init_progress = 20081;
inline constexpr int ctl_language_list = 30058, ctl_keyboard_list = 30060, ctl_keyboard_label = 30061,
                     ctl_language_ok = 20090;
inline constexpr uint32_t WM_INIT_START = 11025, WM_INIT_DONE = 11026;
inline constexpr uint64_t low_memory_bytes = 1048576000;  // 1000 MiB
inline constexpr const char16_t* ui_languages_key = u"SYSTEM\\CurrentControlSet\\Control\\MUI\\UILanguages";
inline constexpr const char16_t* keyboard_layouts_key = u"SYSTEM\\CurrentControlSet\\Control\\Keyboard Layouts";

class CInitDlg : public ui::presenter_i {
 public:
  explicit CInitDlg(ui::message_queue_c& queue);
  ~CInitDlg() override;
  CInitDlg(const CInitDlg&) = delete;
  CInitDlg& operator=(const CInitDlg&) = delete;

  // Fills the screen, warns below 1000 MiB and posts the start to itself.
  void OnInitDialog();
  int DoModal();
  // On the worker: the step's result.
  virtual int RunInitStep();

  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int) override {}  // neither OK nor Cancel ends it
  bool ended() const override { return _result != 0; }
  int result() const { return _result; }
  ui::window_t window() const { return _window; }
  const CBmpProgress& progress() const { return *_progress; }

 protected:
  // Starts the worker; false with the system's error code when it cannot.
  virtual bool StartWorker(uint32_t* error);

 private:
  int64_t _on_message(const ui::message_s& m);
  ui::message_queue_c& _queue;
  ui::window_t _window = 0;
  ui::control_model_c _model;
  std::u16string _caption;
  std::unique_ptr<CBmpProgress> _progress;
  devinject::CDRLog _log;
  std::thread _worker;
  int _result = 0;
};

struct keyboard_layout_s {
  std::u16string key, text;
  int name_id = -1;
};

class CDlgLanguageSelection : public ui::presenter_i {
 public:
  // config: the path of "Language.BMR"; system_folder: where the keyboard
  // layouts' names are ("<lang>\input.dll.mui", else "input.dll").
  CDlgLanguageSelection(std::u16string config, std::u16string system_folder, devinject::ILogOutput* output = nullptr);

  void OnInitDialog();
  void OnLanguageChanged();
  void ChooseLanguage();
  void FillKBCombox();
  void EnumKBLs();
  std::u16string DefaultKeyboardLayoutOfLanguage(const std::u16string& language);
  std::u16string LocalnameToLanguageId(const std::u16string& language);
  std::u16string GetLanguageLabel(const std::u16string& language);

  std::u16string GetSelectedLanguage() const { return _chosen_language; }
  std::u16string GetSelectedKeyboard() const { return _chosen_keyboard; }

  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int id) override;
  void on_changed(int id) override;
  bool ended() const override { return _ended; }
  const std::vector<std::u16string>& languages() const { return _languages; }
  const std::vector<std::u16string>& list_data() const { return _list_data; }
  const std::vector<std::u16string>& keyboard_data() const { return _keyboard_data; }
  const CNvHoverButton& confirm() const { return *_ok; }

 private:
  std::u16string _selected_language() const;
  std::u16string _config, _system;
  std::vector<keyboard_layout_s> _layouts;
  std::u16string _chosen_keyboard, _chosen_language;
  std::vector<std::u16string> _languages;
  std::vector<std::u16string> _list_data, _keyboard_data;  // each item's
  ui::control_model_c _model;
  std::u16string _caption;
  std::unique_ptr<CKDHoverButton> _ok;
  devinject::CDRLog _log;
  bool _ended = false;
};

}  // namespace wizard
