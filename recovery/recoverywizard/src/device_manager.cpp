#include "recoverywizard/device_manager.h"

#include <cstring>

#include "platform/accounts.h"
#include "platform/devices.h"
#include "platform/utf.h"
#include "recoverywizard/controls.h"
#include "recoverywizard/driver_input.h"
#include "recoverywizard/driver_install.h"
#include "recoverywizard/routines.h"
#include "wizard_ui/message_box.h"
#include "wizard_ui/resources.h"

namespace wizard {
namespace {

using devinject::GUID;

GUID guid_of(const char16_t* text) { return devinject::GuidFromText(text); }

bool is_class(const GUID& g, const char16_t* text) { return g == guid_of(text); }

}  // namespace

dev_kind_e DeviceCategory(const devinject::CDev& dev) {
  const GUID g = dev.GetClassGuid();
  for (const char16_t* c : {u"{4D36E97B-E325-11CE-BFC1-08002BE10318}", u"{36FC9E60-C465-11CF-8056-444553540000}",
                            u"{6D807884-7D21-11CF-801C-08002BE10318}", u"{4D36E96A-E325-11CE-BFC1-08002BE10318}",
                            u"{4D36E967-E325-11CE-BFC1-08002BE10318}"})
    if (is_class(g, c)) return dev_kind_e::storage;
  if (is_class(g, u"{4D36E972-E325-11CE-BFC1-08002BE10318}")) return dev_kind_e::network;
  if (g == GUID{} || is_class(g, u"{4D36E97E-E325-11CE-BFC1-08002BE10318}") ||
      (dev.GetDeviceService().empty() && dev.GetInfFile().empty()))
    return dev_kind_e::no_driver;
  return dev_kind_e::other;
}

CDevMgrDlg::CDevMgrDlg(ui::message_queue_c& queue) : _queue(queue), _values(6) {
  _model.add(ctl_dm_tree, ui::control_kind_e::tree);
  _model.add(ctl_dm_properties, ui::control_kind_e::list);
  _model.add(ctl_dm_install, ui::control_kind_e::button);
  _model.add(ctl_dm_scan, ui::control_kind_e::button);
  _model.add(ctl_dm_close, ui::control_kind_e::button);
}

CDevMgrDlg::~CDevMgrDlg() { FreeTree(); }

void CDevMgrDlg::FreeTree() {
  for (auto& n : _nodes)
    if (n.dev) n.dev->Release();
  _nodes.clear();
}

void CDevMgrDlg::OnInitDialog() {
  if (const ui::resources_c* r = ui::current_resources())
    if (const ui::dialog_layout_s* d = r->dialog(dialog_device_manager)) _caption = d->caption;
  FillTree();
}

void CDevMgrDlg::FillTree() {
  FreeTree();
  std::string host;
  if (!plat::get_computer_name_ex(plat::ComputerNameNetBIOS, &host)) host.clear();
  std::u16string name = plat::utf8_to_utf16(host);
  if (name.size() > 260) name.resize(260);
  _nodes.push_back({dev_kind_e::root, 0, name, {}});
  const dev_kind_e categories[] = {dev_kind_e::storage, dev_kind_e::network, dev_kind_e::other,
                                   dev_kind_e::no_driver};
  const int texts[] = {137, 136, 135, 138};
  // Children of each category, in their order of insertion.
  struct category_s {
    std::vector<node_s> classes;                 // kind 4 under categories 1 and 2
    std::vector<std::vector<node_s>> per_class;  // their devices
    std::vector<node_s> devices;                 // categories 5 and 3
  } groups[4];
  std::vector<devinject::CDev*> devices;
  devinject::CDevEnumerator().EnumDevices(devices);
  for (devinject::CDev* d : devices) {
    std::u16string text = d->GetFriendlyName();
    if (text.empty()) text = d->GetDeviceDesc();
    if (text.empty()) {
      std::vector<std::u16string> ids;
      d->GetHardwareIdList(ids);
      if (!ids.empty()) text = ids[0];
    }
    if (text.empty()) {
      d->Release();
      continue;
    }
    const dev_kind_e cat = DeviceCategory(*d);
    size_t at = 0;
    while (categories[at] != cat) ++at;
    node_s item{dev_kind_e::device, 0, text, d->GetClassGuid(), d};
    category_s& g = groups[at];
    if (cat == dev_kind_e::storage || cat == dev_kind_e::other) {
      size_t c = 0;
      while (c < g.classes.size() && !(g.classes[c].guid == item.guid)) ++c;
      if (c == g.classes.size()) {
        std::u16string label = d->GetClassDescription();
        if (label.empty()) label = class_description(item.guid);
        if (label.empty()) label = d->GetDeviceClass();
        if (label.empty()) label = LoadResString(138);
        g.classes.push_back({dev_kind_e::device_class, 2, label, item.guid});
        g.per_class.emplace_back();
      }
      item.depth = 3;
      g.per_class[c].push_back(item);
    } else {
      item.depth = 2;
      g.devices.push_back(item);
    }
  }
  for (size_t i = 0; i < 4; ++i) {
    _nodes.push_back({categories[i], 1, LoadResString(texts[i]), {}});
    for (size_t c = 0; c < groups[i].classes.size(); ++c) {
      _nodes.push_back(groups[i].classes[c]);
      for (const auto& n : groups[i].per_class[c]) _nodes.push_back(n);
    }
    for (const auto& n : groups[i].devices) _nodes.push_back(n);
  }
  Publish();
  _model.select(ctl_dm_tree, -1);
  _model.enable(ctl_dm_install, false);
  _values.assign(6, u"");
}

void CDevMgrDlg::Publish() {
  std::vector<std::u16string> items;
  for (const auto& n : _nodes) items.push_back(std::u16string(size_t(n.depth) * 2, u' ') + n.text);
  _model.set_items(ctl_dm_tree, items);
}

void CDevMgrDlg::OnSelChanged() {
  _values.assign(6, u"");
  _model.enable(ctl_dm_install, false);
  const int sel = _model.selection(ctl_dm_tree);
  if (sel >= 0 && size_t(sel) < _nodes.size() && _nodes[size_t(sel)].dev) {
    const devinject::CDev& d = *_nodes[size_t(sel)].dev;
    std::vector<std::u16string> ids;
    d.GetHardwareIdList(ids);
    // Row 0, the PCI vendor's name, stays empty: the vendor table is the driver input dialog's.
    _values[1] = d.GetDriverMfg();
    _values[2] = class_description(d.GetClassGuid());
    _values[3] = d.GetDeviceDesc();
    _values[4] = ids.empty() ? u"" : ids[0];
    _values[5] = d.GetInfFile();
    _model.enable(ctl_dm_install, true);
  }
  const int labels[] = {144, 145, 147, 143, 146, 142};
  std::vector<std::u16string> rows;
  for (size_t i = 0; i < 6; ++i) rows.push_back(LoadResString(labels[i]) + u"\t" + _values[i]);
  _model.set_items(ctl_dm_properties, rows);
}

void CDevMgrDlg::RunDriverInstall(const std::vector<std::u16string>& ids) {
  CDlgDriverInstall dlg(_queue);
  dlg.driver().m_hardwareIds = ids;
  dlg.SetRunDialog(_run_dialog);
  dlg.DoModal();
}

void CDevMgrDlg::OnInstallDriver() {
  const int sel = _model.selection(ctl_dm_tree);
  if (sel < 0 || size_t(sel) >= _nodes.size() || !_nodes[size_t(sel)].dev) return;
  std::vector<std::u16string> ids;
  _nodes[size_t(sel)].dev->GetHardwareIdList(ids);
  _nodes[size_t(sel)].dev->GetCompatibleIdList(ids);
  RunDriverInstall(ids);
  OnScan();
}

void CDevMgrDlg::OnScan() {
  WaitCursorGuard wait(&_queue);
  // The configuration manager finds what was plugged in since; its failures are silent.
  namespace dev = plat::devices;
  dev::HMACHINE machine = nullptr;
  if (dev::CM_Connect_MachineW(nullptr, &machine) == dev::CR_SUCCESS) {
    uint32_t root = 0;
    if (dev::CM_Locate_DevNode_ExW(&root, nullptr, dev::CM_LOCATE_DEVNODE_NORMAL, machine) == dev::CR_SUCCESS)
      dev::CM_Reenumerate_DevNode_Ex(root, 0, machine);
    dev::CM_Disconnect_Machine(machine);
  }
  FillTree();
  _values.assign(6, u"");
}

void CDevMgrDlg::OnClose() {
  FreeTree();
  _result = ui::IDCANCEL;
}

void CDevMgrDlg::on_command(int id) {
  switch (id) {
    case ctl_dm_install: OnInstallDriver(); break;
    case ctl_dm_scan: OnScan(); break;
    case ctl_dm_close:
    case ui::IDCANCEL: OnClose(); break;
    default: on_changed(id); break;
  }
}

void CDevMgrDlg::on_changed(int id) {
  if (id == ctl_dm_tree) OnSelChanged();
}

int RunDeviceManager(ui::message_queue_c& queue, const ui::terminal_options_s& o, bool plain) {
  CDevMgrDlg dlg(queue);
  dlg.SetRunDialog([&o, plain](ui::presenter_i& p) {
    if (plain)
      ui::run_plain(p, o);
    else
      ui::run_full_screen(p, o);
  });
  dlg.OnInitDialog();
  if (plain)
    ui::run_plain(dlg, o);
  else
    ui::run_full_screen(dlg, o);
  return dlg.result();
}

}  // namespace wizard
