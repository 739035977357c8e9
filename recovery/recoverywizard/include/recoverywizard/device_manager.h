// The wizard's device manager: every present device of the running system
// (CDevEnumerator) in a tree by category and setup class, the properties of
// the selected one, a driver install for it (CDlgDriverInstall) and a scan
// for hardware changes. The tree control's items are the nodes in tree order,
// each indented two blanks a level. The main frame's Utilities command
// (11025) and the network dialog's extra entry run it with RunDeviceManager.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devinject/dev_enum.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"
#include "wizard_ui/terminal.h"

namespace wizard {

inline constexpr int dialog_device_manager = 30007, command_device_manager = 11025;
inline constexpr int ctl_dm_tree = 20184, ctl_dm_properties = 20177, ctl_dm_install = 20181, ctl_dm_scan = 20183,
                     ctl_dm_close = 20175;

enum class dev_kind_e { root = 0, storage = 1, other = 2, no_driver = 3, device_class = 4, network = 5, device = 6 };

// The category of a device by its class, service and INF.
dev_kind_e DeviceCategory(const devinject::CDev& dev);

class CDevMgrDlg : public ui::presenter_i {
 public:
  explicit CDevMgrDlg(ui::message_queue_c& queue);
  ~CDevMgrDlg() override;
  CDevMgrDlg(const CDevMgrDlg&) = delete;
  CDevMgrDlg& operator=(const CDevMgrDlg&) = delete;

  void OnInitDialog();
  // Runs the driver install dialog's own dialogs modally (none: cancelled).
  void SetRunDialog(std::function<void(ui::presenter_i&)> run) { _run_dialog = std::move(run); }
  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int id) override;
  void on_changed(int id) override;
  bool ended() const override { return _result != 0; }
  int result() const { return _result; }

  struct node_s {
    dev_kind_e kind;
    int depth;
    std::u16string text;
    devinject::GUID guid;             // kind 4 and 6: the class
    devinject::CDev* dev = nullptr;   // kind 6, owned
  };
  const std::vector<node_s>& nodes() const { return _nodes; }
  // The value column of the six property rows.
  const std::vector<std::u16string>& values() const { return _values; }

  void OnSelChanged();
  void OnInstallDriver();
  void OnScan();
  void OnClose();

 protected:
  // The driver install dialog for the ids, run modally.
  virtual void RunDriverInstall(const std::vector<std::u16string>& ids);

 private:
  void FillTree();
  void FreeTree();
  void Publish();

  ui::message_queue_c& _queue;
  ui::control_model_c _model;
  std::u16string _caption;
  std::vector<node_s> _nodes;
  std::vector<std::u16string> _values;
  std::function<void(ui::presenter_i&)> _run_dialog;
  int _result = 0;
};

// The Utilities menu's entry: the dialog through the terminal front end (line
// mode when plain) until it ends.
int RunDeviceManager(ui::message_queue_c& queue, const ui::terminal_options_s& o, bool plain);

}  // namespace wizard
