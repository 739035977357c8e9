#include "recoverywizard/inject_dialog.h"

#include <cstring>

#include "devinject/sys_utils.h"
#include "platform/devices.h"
#include "platform/dynlib.h"
#include "recoverywizard/driver_input.h"
#include "recoverywizard/path_dialog.h"
#include "recoverywizard/routines.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"

namespace wizard {
namespace {

using attach_f = void (*)(devinject::IMonitor*);

constexpr int device_rows[] = {144, 145, 147, 9056, 146};
constexpr int driver_rows[] = {9060, 9057, 9058, 9059, 9067};

std::vector<std::u16string> property_rows(const int (&labels)[5], const std::u16string (&values)[5]) {
  std::vector<std::u16string> rows;
  for (size_t i = 0; i < 5; ++i) rows.push_back(LoadResString(labels[i]) + u"\t" + values[i]);
  return rows;
}

}  // namespace

void DriverFindDlg::DriverFindMon::OnStage(int stage) {
  if (stage == 3) _dlg->SetMessageText(u"find device drivers:");
}
void DriverFindDlg::DriverFindMon::OnProgress(const std::u16string& text) { _dlg->SetMessageText(text); }

DriverFindDlg::DriverFindDlg(ui::message_queue_c& queue, ui::window_t owner, devinject::IDRInjectDriver* inject,
                             std::u16string folder, std::vector<devinject::_DR_DEVICE_INFO*> devices,
                             const std::string& library, std::mutex* lock)
    : CWaitingDlg(queue, owner), _inject(inject), _folder(std::move(folder)), _devices(std::move(devices)), _lock(lock) {
  if (!library.empty()) _library = plat::load_library_file(library);
}

DriverFindDlg::~DriverFindDlg() {
  if (_library) plat::free_library(_library);
}

int DriverFindDlg::Work() {
  if (_devices.empty()) return 0;
  if (!_inject) {
    _search = search_no_injection;
    return int(_search);
  }
  // Without a library file of its own the dialog reports through the device
  // library this program carries.
  attach_f attach = _library ? reinterpret_cast<attach_f>(plat::get_proc_address(_library, "AttachMonitor")) : &::AttachMonitor;
  if (attach) {
    _monitor = new DriverFindMon(this);
    attach(_monitor);
  }
  {
    std::unique_lock<std::mutex> l;
    if (_lock) l = std::unique_lock<std::mutex>(*_lock);
    (void)_inject->SearchDriverDir(_folder, _devices);
  }
  if (_monitor) {
    attach_f detach = _library ? reinterpret_cast<attach_f>(plat::get_proc_address(_library, "DetachMonitor")) : &::DetachMonitor;
    if (detach) detach(_monitor);
    _monitor->Release();
    _monitor = nullptr;
  }
  for (const auto* d : _devices)
    if (d->Flag == 0) {
      _search = search_missing_driver;
      return int(_search);
    }
  return 0;
}

DlgInjectDriver::DlgInjectDriver(ui::message_queue_c* queue, ui::window_t parent,
                                 std::function<void(ui::presenter_i&)> run_dialog)
    : _queue(queue), _parent(parent), _run_dialog(std::move(run_dialog)) {
  if (ui::resources_c* r = ui::current_resources()) _model = r->dialog_model(dialog_inject_driver);
  const std::pair<int, ui::control_kind_e> controls[] = {
      {ctl_inject_devices, ui::control_kind_e::tree},       {ctl_inject_device_props, ui::control_kind_e::list},
      {ctl_inject_drivers, ui::control_kind_e::tree},       {ctl_inject_driver_props, ui::control_kind_e::list},
      {ctl_inject_text1, ui::control_kind_e::static_text},  {ctl_inject_text2, ui::control_kind_e::static_text},
      {ctl_inject_add_folder, ui::control_kind_e::button},  {ui::IDOK, ui::control_kind_e::button}};
  for (const auto& [id, kind] : controls)
    if (!_model.find(id)) _model.add(id, kind);
}

void DlgInjectDriver::OnInitDialog() {
  _model.enable(ui::IDOK, false);
  const std::u16string empty[5];
  _model.set_items(ctl_inject_driver_props, property_rows(driver_rows, empty));
  _model.set_items(ctl_inject_device_props, property_rows(device_rows, empty));
  std::vector<std::u16string> items;
  _tree.clear();
  for (auto* d : m_devices) {
    if (!d) continue;
    bool seen = false;
    for (const auto* t : _tree) seen = seen || devinject::iequals(t->InstanceId, d->InstanceId);
    if (seen) continue;
    _tree.push_back(d);
    items.push_back(d->Desc.empty() ? class_description(d->ClassGuid) : d->Desc);
  }
  _model.set_items(ctl_inject_devices, items);
  _model.set_text(ctl_inject_text1, LoadResString(9061));
  _model.set_text(ctl_inject_text2, LoadResString(9062));
  if (!_tree.empty()) {
    _model.select(ctl_inject_devices, 0);
    ShowSelectedDevice();
  }
}

devinject::_DR_DEVICE_INFO* DlgInjectDriver::SelectedDevice() const {
  const int s = _model.selection(ctl_inject_devices);
  return s >= 0 && size_t(s) < _tree.size() ? _tree[size_t(s)] : nullptr;
}

void DlgInjectDriver::ShowSelectedDevice() {
  _drivers.clear();
  _checked.clear();
  _model.set_items(ctl_inject_drivers, {});
  devinject::_DR_DEVICE_INFO* d = SelectedDevice();
  if (!d) return;
  std::u16string ids;
  for (const auto& h : d->HardwareIds) ids += h + u";";
  const std::u16string values[5] = {device_vendor(*d), d->Manufacture, class_description(d->ClassGuid), d->Desc, ids};
  _model.set_items(ctl_inject_device_props, property_rows(device_rows, values));
  std::vector<std::u16string> items;
  for (auto& drv : d->Drivers) {
    size_t at = _drivers.size();
    for (size_t i = 0; i < _drivers.size(); ++i)
      if (devinject::iequals(_drivers[i]->InfOri, drv.InfOri)) at = i;
    if (at == _drivers.size()) {
      _drivers.push_back(&drv);
      _checked.push_back(false);
      items.push_back(drv.InfOri);
    }
    _model.set_items(ctl_inject_drivers, items);
    if (drv.Flag == 1) {
      _model.select(ctl_inject_drivers, int(at));
      _checked[at] = true;
      _model.enable(ui::IDOK, true);
    }
    ShowDriver(drv);
  }
}

void DlgInjectDriver::ShowDriver(const devinject::_DR_DRIVER_INFO& d) {
  const std::u16string values[5] = {d.Dir, d.Service, supported_os_names(d), d.Sys, d.Version};
  _model.set_items(ctl_inject_driver_props, property_rows(driver_rows, values));
}

void DlgInjectDriver::OnDriverClick(int index, bool on_box) {
  _model.enable(ui::IDOK, true);
  if (index < 0 || size_t(index) >= _drivers.size()) return;
  _model.select(ctl_inject_drivers, index);
  ShowDriver(*_drivers[size_t(index)]);
  if (!on_box) return;
  const bool was = _checked[size_t(index)];
  if (was) {
    _drivers[size_t(index)]->Flag = 0;
    _checked[size_t(index)] = false;
    _model.enable(ui::IDOK, false);
    return;
  }
  for (size_t i = 0; i < _drivers.size(); ++i)
    if (_checked[i]) {
      _checked[i] = false;
      _drivers[i]->Flag = 0;
    }
  _checked[size_t(index)] = true;
  _drivers[size_t(index)]->Flag = 1;
}

void DlgInjectDriver::OnAddFolder() {
  for (;;) {
    CDRPathDialog path(_last_folder, 0, _run_dialog);
    path.OnInitDialog();
    if (_run_dialog) _run_dialog(path);
    if (path.result() != ui::IDOK) break;
    _last_folder = path.GetPath();
    if (!_queue) break;
    DriverFindDlg find(*_queue, 0, m_inject, _last_folder, m_devices, m_library, m_lock);
    find.DoModal();
    if (find.search_result() == 0) break;
  }
  ShowSelectedDevice();
}

void DlgInjectDriver::on_command(int id) {
  if (id == ui::IDOK) _result = ui::IDOK;
  else if (id == ui::IDCANCEL) _result = ui::IDCANCEL;
  else if (id == ctl_inject_add_folder) OnAddFolder();
  else if (id == ctl_inject_drivers) OnDriverClick(_model.selection(ctl_inject_drivers), true);
}

void DlgInjectDriver::on_changed(int id) {
  if (id == ctl_inject_devices) ShowSelectedDevice();
  else if (id == ctl_inject_drivers) OnDriverClick(_model.selection(ctl_inject_drivers), false);
}

CPageTDXRest::input_dialog_f MakeInjectInputDialog(ui::message_queue_c& queue, std::string library,
                                                   std::function<void(ui::presenter_i&)> run_dialog) {
  return [&queue, library, run_dialog](CPageTDXRest& page) {
    DlgInjectDriver dlg(&queue, page.window(), run_dialog);
    {
      std::lock_guard<std::mutex> l(page.injection_lock());
      dlg.m_devices = page.devices();
      dlg.m_inject = page.injection();
    }
    dlg.m_library = library;
    dlg.m_lock = &page.injection_lock();
    dlg.OnInitDialog();
    if (run_dialog) run_dialog(dlg);
    return dlg.result();
  };
}

}  // namespace wizard
