// The driver install dialog of the device manager: a driver for one device of
// the running system, searched on the removable and CD/DVD drives and/or in a
// folder, or named as one INF file, installed by CSIDriver on a worker thread
// that reports to the dialog with WM_DRIVER_PROGRESS. While the worker runs
// OK, Cancel and the close box are refused with text 85 (the CSIDriver stays
// the worker's); a worker that cannot start shows text 212 and the dialog stays.
#pragma once
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devinject/dr_log.h"
#include "devinject/driverfind.h"
#include "recoverywizard/controls.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"

namespace wizard {

inline constexpr int dialog_driver_install = 30008;
inline constexpr int ctl_di_search = 20178, ctl_di_all_drives = 20169, ctl_di_folder_check = 20166,
                     ctl_di_folder = 20159, ctl_di_browse_folder = 20156, ctl_di_inf_mode = 20173, ctl_di_inf = 20152,
                     ctl_di_browse_inf = 20148, ctl_di_start = 20129, ctl_di_stop = 20126, ctl_di_progress = 20125,
                     ctl_di_status = 20067, ctl_di_other = 20114;
inline constexpr uint32_t WM_DRIVER_PROGRESS = 6024;
inline constexpr uint64_t di_installed = 3, di_not_found = 4, di_failed = 5, di_stopped = 6, di_searching = 7,
                          di_installing = 8;

class CSIDriver {
 public:
  // The log (null: its own on the file output with empty names); the
  // finder's lines go to finder_output (taken over; null: the library's log).
  explicit CSIDriver(devinject::CDRLog* log = nullptr, devinject::ILogOutput* finder_output = nullptr);
  ~CSIDriver();
  CSIDriver(const CSIDriver&) = delete;
  CSIDriver& operator=(const CSIDriver&) = delete;

  // The worker's body: posts the codes to m_window.
  void Run();
  devinject::CDriverFind& finder() { return *m_finder; }

  std::vector<std::u16string> m_hardwareIds;  // hardware ids, then compatible ids
  std::vector<std::u16string> m_folders;
  std::u16string m_driverFile;
  ui::message_queue_c* m_queue = nullptr;
  ui::window_t m_window = 0;

 private:
  std::u16string _find_best_driver();
  uint32_t _install_driver(const std::u16string& inf);
  void post(uint64_t code);
  std::unique_ptr<devinject::CDriverFind> m_finder;
  std::unique_ptr<devinject::CDRLog> m_ownLog;
  devinject::CDRLog* m_log;
};

class CDlgDriverInstall : public ui::presenter_i {
 public:
  CDlgDriverInstall(ui::message_queue_c& queue, devinject::CDRLog* log = nullptr,
                    devinject::ILogOutput* finder_output = nullptr);
  ~CDlgDriverInstall() override;
  CDlgDriverInstall(const CDlgDriverInstall&) = delete;
  CDlgDriverInstall& operator=(const CDlgDriverInstall&) = delete;

  // Filled by the device manager before the dialog shows.
  CSIDriver& driver() { return *_driver; }
  // Runs the browse buttons' dialogs modally (none: they are cancelled).
  void SetRunDialog(std::function<void(ui::presenter_i&)> run) { _run_dialog = std::move(run); }
  void OnInitDialog();
  // OnInitDialog, then the window thread's loop until the dialog ends.
  int DoModal();

  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int id) override;
  void on_changed(int id) override { on_command(id); }
  bool ended() const override { return _result != 0; }
  int result() const { return _result; }
  bool working() const { return _worker.joinable(); }
  ui::window_t window() const { return _window; }

  void OnSearchMode();
  void OnInfMode();
  void OnFolderCheck();
  // The folder picker on the folder field; the open-file dialog on the INF field.
  void OnBrowseFolder();
  void OnBrowseInf();
  void OnStart();
  void OnStop();
  void OnWorkerMessage(uint64_t code);

 protected:
  // The worker's thread; false with the error when it cannot be made.
  virtual bool StartWorker(uint32_t* error);

 private:
  static constexpr int worked_controls[] = {ctl_di_browse_folder, ctl_di_browse_inf, ctl_di_all_drives,
                                            ctl_di_folder_check,  ctl_di_folder,     ctl_di_inf,
                                            ctl_di_search,        ctl_di_inf_mode,   ctl_di_start,
                                            ctl_di_other};
  void RestoreControls();
  void EndWorker();
  // OK, Cancel and close: refused while the worker runs.
  bool RefuseWhileWorking();

  ui::message_queue_c& _queue;
  ui::control_model_c _model;
  std::u16string _caption;
  ui::window_t _window = 0;
  std::unique_ptr<CSIDriver> _driver;
  std::unique_ptr<CClrProgress> _progress;
  std::bitset<10> _saved;
  std::thread _worker;
  std::function<void(ui::presenter_i&)> _run_dialog;
  int _result = 0;
};

}  // namespace wizard
