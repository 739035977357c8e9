// The restore page: on entry a worker shows the machine information once,
// opens the driver-injection channel with its server thread, and only then
// starts the engine through the engine handler; a timer polls the restore
// status. The server thread hands each engine request to the window thread
// (a blocking send of WM_INJECT_REQUEST), which runs the offline injection
// and answers; the driver input dialog and the injection after it run from
// there too.
//
// One server per channel: a new start keeps a running server. The page ends
// its server (and its worker) before it is destroyed. The injection object
// is used under one lock by the window thread and the injection dialog's
// worker.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devinject/dr_log.h"
#include "recoverywizard/controls.h"
#include "recoverywizard/page_flow.h"
#include "recoverywizard/restore_panel.h"
#include "recoverywizard/rich_text.h"
#include "recoverywizard/wait_dialogs.h"
#include "wizard_ui/message_queue.h"

namespace devinject {
class IDRInjectDriver;
class IDevXml;
class IShMem;
struct _SHMEM_MSG;
struct _DR_DEVICE_INFO;
}  // namespace devinject

namespace DREXTERNAL {
class TDXHandler;
}

namespace wizard {

// wparam: a heap _SHMEM_MSG the handler owns from then on.
inline constexpr uint32_t WM_INJECT_REQUEST = ui::WM_USER + 100;
// A command for the page run on its window thread (wparam: the id).
inline constexpr uint32_t WM_PAGE_COMMAND = ui::WM_USER + 101;
inline constexpr uint64_t status_timer = 1000;
inline constexpr int64_t status_period_ms = 5000;

inline constexpr int ctl_restore_title = 20146, ctl_machine_info = 30088, ctl_machine_info_button = 20183,
                     ctl_start_stop = 20001, ctl_input_driver = 20090, ctl_engine_version = 30109;
inline constexpr int text_restore_title = 9043, text_engine_started = 9053, text_engine_failed = 9054,
                     text_stop_question = 9055, text_start = 9064, text_stop = 9065, text_machine_info_wait = 9052;

class CPageTDXRest;

// The machine information collected into the page's control 30088.
class CGetMachineInfoDlg final : public CWaitingDlg {
 public:
  CGetMachineInfoDlg(ui::message_queue_c& queue, ui::window_t owner, CPageTDXRest* page)
      : CWaitingDlg(queue, owner), _page(page) {}
  int Work() override;

 private:
  CPageTDXRest* _page;
};

// The injection with the choices of the driver input dialog.
class ProcessDlg final : public CWaitingDlg {
 public:
  ProcessDlg(ui::message_queue_c& queue, ui::window_t owner, CPageTDXRest* page)
      : CWaitingDlg(queue, owner), _page(page) {}
  int Work() override;
  uint32_t injection_result() const { return _result; }

 private:
  CPageTDXRest* _page;
  uint32_t _result = 0;
};

class CPageTDXRest : public CWizardPage {
 public:
  // Without a queue the page has no window: no server, worker or timer.
  // output: the page log's lines (taken over; null: the program's log file).
  explicit CPageTDXRest(ui::message_queue_c* queue = nullptr, devinject::ILogOutput* output = nullptr);
  ~CPageTDXRest() override;
  CPageTDXRest(const CPageTDXRest&) = delete;
  CPageTDXRest& operator=(const CPageTDXRest&) = delete;

  bool Create(ui::presenter_i* parent) override;
  void DestroyWindow() override;
  void OnInitDialog() override;
  void OnEnter() override { StartWorker(); }
  int CanGoNext() override;
  int OnLeftBackward() override;
  int CanGoBack() override;
  int SkipOnNext() override;
  int SkipOnBack() override;
  void GetDescription(std::vector<TextSection>& sections) override;
  void on_command(int id) override;

  void StartWorker();
  void SetStartButton(int text);
  int StopEngineAsked();
  void OnStatusTimer();
  void OnMachineInfo();
  void OnInputDriver();
  void UpdateAdapterStatus(std::vector<TextSection>& sections);
  void UpdateDiskStatus(std::vector<TextSection>& sections);

  uint32_t InitInjectDriver();
  void StartInjectDriverProc();
  void StopInjectDriverProc();
  void ReleaseInjectDriver();
  // One request on the window thread; takes the message over.
  void OnThreadInjectDriver(devinject::_SHMEM_MSG* request);

  // Objects made elsewhere in place of the library's (taken over; each
  // freed with its Release; tests and fuzzing).
  void AttachInjection(devinject::IDRInjectDriver* inject, devinject::IDevXml* dev_xml, devinject::IShMem* channel);
  // "<program folder>/libdevinject.so" unless set (tests).
  void set_inject_library(std::string path) { _library_path = std::move(path); }
  // The driver input dialog; IDOK when the user confirmed the devices'
  // choices (null: the dialog of the wizard, run by the front end given).
  using input_dialog_f = std::function<int(CPageTDXRest&)>;
  void set_input_dialog(input_dialog_f f) { _input_dialog = std::move(f); }
  // The front end of the page's waiting dialogs (machine information, injection).
  void set_wait_front_end(std::function<void(ui::presenter_i&)> f) { _wait_front_end = std::move(f); }

  // The injection object and its device list, under injection_lock().
  std::mutex& injection_lock() { return _inject_lock; }
  devinject::IDRInjectDriver* injection() const { return _inject; }
  std::vector<devinject::_DR_DEVICE_INFO*>& devices() { return _devices; }

  ui::window_t window() const { return _window; }
  bool server_running() const { return _server.joinable(); }
  // Requests the server has read from the channel.
  int requests_read() const { return _requests_read; }
  int start_mode() const { return _start_mode; }
  int first_entry() const { return _first_entry; }
  // The status timer's busy flag: 0 while a query runs, when a tick is skipped.
  int status_free() const { return _status_free; }
  void set_status_free(int free) { _status_free = free; }
  devinject::CDRLog& log() { return *_log; }
  CDRRichEdit* machine_info() { return _info.get(); }
  CClrProgress* progress() { return _bar.get(); }
  // A start's worker runs (its last step sent to the window).
  bool starting() const { return _starting; }
  // Waits for the worker of the last start to end.
  void join_worker();

 private:
  int64_t _on_message(const ui::message_s& m);
  void _worker_proc();
  void _server_proc();
  void _free_devices();
  template <class... A>
  void _line(uint32_t code, int level, const char16_t* format, const A&... a) {
    _log->WriteCoded(code, level, format, a...);
  }

  ui::message_queue_c* _queue;
  std::unique_ptr<devinject::CDRLog> _log;
  ui::window_t _window = 0;
  std::unique_ptr<CClrProgress> _bar;
  std::unique_ptr<CDRRichEdit> _info;
  std::unique_ptr<RestoreStatusPanel> _panel;
  std::vector<devinject::_DR_DEVICE_INFO*> _devices;
  std::thread _worker, _server;
  std::atomic<bool> _server_stop{false};
  std::atomic<int> _requests_read{0};
  std::atomic<bool> _starting{false};
  std::string _library_path;
  void* _library = nullptr;
  std::mutex _inject_lock;  // the injection object and the device list
  devinject::IDRInjectDriver* _inject = nullptr;
  devinject::IDevXml* _dev_xml = nullptr;
  devinject::IShMem* _channel = nullptr;
  int _start_mode = 1, _first_entry = 1;
  // 0 while a status query runs: a tick then is skipped.
  int _status_free = 1;
  DREXTERNAL::TDXHandler* _handler = nullptr;
  input_dialog_f _input_dialog;
  std::function<void(ui::presenter_i&)> _wait_front_end;
};

}  // namespace wizard
