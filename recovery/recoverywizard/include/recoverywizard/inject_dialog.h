// The driver input dialog the restore page shows when the engine asks for
// drivers: the devices without one, each device's candidate drivers with one
// check box each (the checked one's Flag 1), their properties, and further
// folders searched behind a waiting dialog whose texts come from the search's
// monitor.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devinject/dev_enum.h"
#include "devinject/dev_xml.h"
#include "devinject/inject_driver.h"
#include "recoverywizard/page_tdx_rest.h"
#include "recoverywizard/wait_dialogs.h"
#include "wizard_ui/control_model.h"

namespace wizard {

inline constexpr int dialog_inject_driver = 354;
inline constexpr int ctl_inject_devices = 20184, ctl_inject_device_props = 30090, ctl_inject_drivers = 30091,
                     ctl_inject_driver_props = 30093, ctl_inject_add_folder = 20089, ctl_inject_text1 = 30095,
                     ctl_inject_text2 = 30094;
inline constexpr uint32_t search_missing_driver = 1168, search_no_injection = 10;

// One folder search on the waiting dialog's worker.
class DriverFindDlg final : public CWaitingDlg {
 public:
  class DriverFindMon final : public devinject::IMonitor {
   public:
    explicit DriverFindMon(DriverFindDlg* dlg) : _dlg(dlg) {}
    void Release() override { delete this; }
    int GetId() override { return 0; }
    void OnStage(int stage) override;
    void OnProgress(const std::u16string& text) override;

   private:
    DriverFindDlg* _dlg;
  };
  // library: the device library file whose monitor exports carry the
  // progress (without them: no texts; empty: the library linked in). lock: held around the search (null: none).
  DriverFindDlg(ui::message_queue_c& queue, ui::window_t owner, devinject::IDRInjectDriver* inject, std::u16string folder,
                std::vector<devinject::_DR_DEVICE_INFO*> devices, const std::string& library, std::mutex* lock);
  ~DriverFindDlg() override;
  int Work() override;
  uint32_t search_result() const { return _search; }

 private:
  devinject::IDRInjectDriver* _inject;
  std::u16string _folder;
  std::vector<devinject::_DR_DEVICE_INFO*> _devices;
  void* _library = nullptr;
  std::mutex* _lock;
  uint32_t _search = 0;
  DriverFindMon* _monitor = nullptr;
};

class DlgInjectDriver final : public ui::presenter_i {
 public:
  // run_dialog runs the folder dialog modally (none: cancelled).
  DlgInjectDriver(ui::message_queue_c* queue, ui::window_t parent, std::function<void(ui::presenter_i&)> run_dialog);
  std::vector<devinject::_DR_DEVICE_INFO*> m_devices;  // the page's records
  devinject::IDRInjectDriver* m_inject = nullptr;      // not owned
  std::string m_library;
  std::mutex* m_lock = nullptr;

  void OnInitDialog();
  void ShowSelectedDevice();
  // A click on driver item index; on_box: on its check box.
  void OnDriverClick(int index, bool on_box);
  void OnAddFolder();
  bool driver_checked(size_t index) const { return index < _checked.size() && _checked[index]; }
  const std::vector<devinject::_DR_DEVICE_INFO*>& tree_devices() const { return _tree; }

  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int id) override;
  void on_changed(int id) override;
  bool ended() const override { return _result != 0; }
  int result() const { return _result; }

 private:
  void ShowDriver(const devinject::_DR_DRIVER_INFO& d);
  devinject::_DR_DEVICE_INFO* SelectedDevice() const;

  ui::message_queue_c* _queue;
  ui::window_t _parent;
  std::function<void(ui::presenter_i&)> _run_dialog;
  ui::control_model_c _model;
  std::u16string _caption, _last_folder;
  std::vector<devinject::_DR_DEVICE_INFO*> _tree;
  std::vector<devinject::_DR_DRIVER_INFO*> _drivers;
  std::vector<bool> _checked;
  int _result = 0;
};

// The restore page's input dialog: DlgInjectDriver over the page's devices
// and injection object, its folder dialogs run by run_dialog.
CPageTDXRest::input_dialog_f MakeInjectInputDialog(ui::message_queue_c& queue, std::string library,
                                                   std::function<void(ui::presenter_i&)> run_dialog);

}  // namespace wizard
