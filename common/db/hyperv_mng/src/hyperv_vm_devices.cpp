// A machine's devices: memory and processors, the IDE and SCSI controllers
// with their drives, disks and media, the guest-tools medium, network
// adapters, boot order and disk files; its snapshots.
#include <string>
#include <vector>

#include "hyperv_internal.h"
#include "hyperv_mng/hyperv.h"
#include "platform/clock.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

using win32::wmi::obj_handle;
using namespace hyperv::detail;

namespace {
constexpr int32_t kind_scsi = 0, kind_dvd_drive = 1, kind_cd_disk = 3, kind_memory = 7, kind_processor = 8,
                  kind_ide = 12;
}  // namespace

// ---- resources ----------------------------------------------------------------------------------

std::u16string virtual_machine::get_subtype(int32_t kind) {
  ZKTR_ENTRY("virtual_machine::get_subtype");
  if (_host->impl->is_subtype_supportable(kind)) return _host->impl->get_subtype(kind);
  ZKTR_PRINT(TR_ERROR, "invalid resource instance type");
  return u"";
}

int64_t virtual_machine::get_memory_quantity() {
  const int64_t n = int_of(get_default_resource_setting(kind_memory, get_name()), u"VirtualQuantity");
  return n < 0 ? 0 : n;
}

int32_t virtual_machine::get_processor_quantity() {
  const int64_t n = int_of(get_default_resource_setting(kind_processor, get_name()), u"VirtualQuantity");
  return n < 0 || n > INT32_MAX ? 0 : int32_t(n);
}

bool virtual_machine::set_memory_quantity(int64_t count) {
  if (count < 1) return false;
  obj_handle s = get_default_resource_setting(kind_memory, get_name());
  if (s.empty() || !put_text(s, u"VirtualQuantity", decimal(uint64_t(count)))) return false;
  return modify_resource(s);
}

bool virtual_machine::set_processor_quantity(int32_t count) {
  if (count < 1) return false;
  obj_handle s = get_default_resource_setting(kind_processor, get_name());
  if (s.empty() || !put_text(s, u"VirtualQuantity", decimal(uint64_t(count)))) return false;
  return modify_resource(s);
}

bool virtual_machine::add_scsi_controller(const std::u16string& name) {
  obj_handle s = get_default_resource_setting(kind_scsi, u"Default");
  if (s.empty()) return false;
  if (!name.empty()) put_text(s, u"ElementName", name);
  return add_resource_settings(s);
}

bool virtual_machine::remove_resource(obj_handle s) { return _host->impl->remove_resource_settings(*this, s); }
bool virtual_machine::modify_resource(obj_handle s) { return _host->impl->modify_resource_settings(*this, s); }

// ---- controllers and drives ---------------------------------------------------------------------

obj_handle virtual_machine::get_ide_controller(int32_t index) {
  ZKTR_ENTRY("virtual_machine::get_ide_controller");
  hyperv::wmi::resource_allocation_setting q(*_host);
  q.where_equal(u"ResourceSubType", get_subtype(kind_ide));
  q.where_like(u"InstanceID", get_name());
  q.execute();
  const std::u16string address = index ? u"1" : u"0";
  for (obj_handle c = q.next(); !c.empty(); c = q.next())
    if (text_of(c, u"Address") == address) return c;
  ZKTR_PRINT(TR_ERROR, "cannot locate IDE controller");
  return {};
}

obj_handle virtual_machine::get_scsi_controller(const std::u16string& name) {
  ZKTR_ENTRY("virtual_machine::get_scsi_controller");
  hyperv::wmi::resource_allocation_setting q(*_host);
  q.where_equal(u"ResourceSubType", get_subtype(kind_scsi));
  q.where_equal(u"ElementName", name);
  q.where_like(u"InstanceID", get_name());
  q.execute();
  const obj_handle c = q.next();
  if (c.empty()) ZKTR_PRINT(TR_ERROR, "cannot locate SCSI controller");
  return c;
}

obj_handle virtual_machine::get_ide_drive(obj_handle controller, int32_t location) {
  if (controller.empty() || location < 0) return {};
  return _host->impl->get_drive_of_ide_controller(*this, controller, uint64_t(location));
}
obj_handle virtual_machine::get_scsi_drive(obj_handle controller, int32_t location) {
  return get_ide_drive(std::move(controller), location);
}

bool virtual_machine::add_disk_drive(obj_handle controller, const std::u16string& location) {
  // A location is one or two decimal digits.
  if (location.empty() || location.size() > 2) return false;
  uint64_t at = 0;
  for (char16_t c : location) {
    if (c < u'0' || c > u'9') return false;
    at = at * 10 + uint64_t(c - u'0');
  }
  return _host->add_disk_drive(*this, std::move(controller), at);
}

bool virtual_machine::has_media(obj_handle drive) {
  if (drive.empty()) return false;
  hyperv::wmi::virtual_cd_dvd_disk_setting q(*_host, hyperv::is_v2(_host->os_version()));
  q.where_like(u"Parent", parent_pattern(drive));
  q.execute();
  return !q.next().empty();
}

bool virtual_machine::is_ide_location_free(int32_t index, int32_t location) {
  const obj_handle drive = get_ide_drive(get_ide_controller(index), location);
  return drive.empty() || !has_media(drive);
}

// ---- disks ----------------------------------------------------------------------------------------

bool virtual_machine::attach_virtual_hard_disk(obj_handle drive, const std::u16string& file) {
  return !drive.empty() && _host->add_hard_disk_image(*this, std::move(drive), file);
}

obj_handle virtual_machine::find_disk(obj_handle drive, const std::u16string& file) {
  if (drive.empty()) return {};
  return _host->impl->find_disk_instance(*this, std::move(drive), file);
}

bool virtual_machine::remove_disk_instance(obj_handle drive, const std::u16string& file) {
  const obj_handle disk = find_disk(std::move(drive), file);
  return disk.empty() || remove_resource(disk);
}

namespace {
template <class Drive>
bool attach_at(virtual_machine& vm, const obj_handle& controller, int32_t location, const std::u16string& file,
               Drive drive_at) {
  obj_handle drive = drive_at(controller, location);
  if (drive.empty() && vm.add_disk_drive(controller, decimal(uint64_t(location)))) drive = drive_at(controller, location);
  return vm.attach_virtual_hard_disk(drive, file);
}
template <class Drive>
bool detach_at(virtual_machine& vm, const obj_handle& controller, int32_t location, const std::u16string& file,
               Drive drive_at) {
  if (controller.empty()) return false;
  const obj_handle drive = drive_at(controller, location);
  if (drive.empty() || !vm.remove_disk_instance(drive, file)) return false;
  return vm.remove_resource(drive);
}
}  // namespace

bool virtual_machine::attach_disk_to_ide(int32_t index, int32_t location, const std::u16string& file) {
  return attach_at(*this, get_ide_controller(index), location, file,
                   [this](const obj_handle& c, int32_t l) { return get_ide_drive(c, l); });
}
bool virtual_machine::attach_disk_to_scsi(const std::u16string& controller, int32_t location, const std::u16string& file) {
  return attach_at(*this, get_scsi_controller(controller), location, file,
                   [this](const obj_handle& c, int32_t l) { return get_scsi_drive(c, l); });
}
bool virtual_machine::detach_disk_from_ide(int32_t index, int32_t location, const std::u16string& file) {
  return detach_at(*this, get_ide_controller(index), location, file,
                   [this](const obj_handle& c, int32_t l) { return get_ide_drive(c, l); });
}
bool virtual_machine::detach_disk_from_scsi(const std::u16string& controller, int32_t location,
                                            const std::u16string& file) {
  return detach_at(*this, get_scsi_controller(controller), location, file,
                   [this](const obj_handle& c, int32_t l) { return get_scsi_drive(c, l); });
}

bool virtual_machine::find_disk_on_ide(const std::u16string& file, int32_t& index, int32_t& location) {
  for (int32_t i = 0; i < 2; ++i)
    for (int32_t l = 0; l < 2; ++l) {
      const obj_handle drive = get_ide_drive(get_ide_controller(i), l);
      if (!drive.empty() && !find_disk(drive, file).empty()) {
        index = i;
        location = l;
        return true;
      }
    }
  return false;
}

obj_handle virtual_machine::_first_scsi_controller() {
  hyperv::wmi::resource_allocation_setting q(*_host);
  q.where_equal(u"ResourceSubType", get_subtype(kind_scsi));
  q.where_like(u"InstanceID", get_name());
  q.execute();
  return q.next();
}

obj_handle virtual_machine::find_disk_on_scsi(obj_handle& drive, const std::u16string& file, std::u16string& controller,
                                              int32_t& location) {
  drive = obj_handle();
  const obj_handle c = _first_scsi_controller();
  if (c.empty()) return {};
  for (int32_t pass = 0; pass < scsi_passes; ++pass) {
    for (int32_t l = 0; l < scsi_locations; ++l) {
      const obj_handle d = get_scsi_drive(c, l);
      if (d.empty() || find_disk(d, file).empty()) continue;
      const std::u16string name = text_of(c, u"ElementName");
      if (name.empty()) continue;
      controller = name;
      location = l;
      return drive = d;
    }
    plat::sleep_for_ms(scsi_pass_pause_ms);
  }
  return {};
}

bool virtual_machine::is_disk_on_scsi(const std::u16string& file, std::u16string& controller, int32_t& location) {
  obj_handle drive;
  return !find_disk_on_scsi(drive, file, controller, location).empty();
}

bool virtual_machine::find_free_scsi_location(std::u16string& controller, int32_t& location) {
  const obj_handle c = _first_scsi_controller();
  if (c.empty()) return false;
  for (int32_t pass = 0; pass < scsi_passes; ++pass) {
    for (int32_t l = 0; l < scsi_locations; ++l) {
      const obj_handle d = get_scsi_drive(c, l);
      if (!d.empty() && has_media(d)) continue;
      const std::u16string name = text_of(c, u"ElementName");
      if (name.empty()) continue;
      controller = name;
      location = l;
      return true;
    }
    plat::sleep_for_ms(scsi_pass_pause_ms);
  }
  return false;
}

bool virtual_machine::get_free_scsi_location(std::u16string& controller, int32_t& location) {
  if (find_free_scsi_location(controller, location)) return true;
  controller = scsi_controller_name;
  return add_scsi_controller(controller) && find_free_scsi_location(controller, location);
}

bool virtual_machine::attach_disk_to_free_scsi_location(const std::u16string& file, std::u16string& controller,
                                                        int32_t& location) {
  return get_free_scsi_location(controller, location) && attach_disk_to_scsi(controller, location, file);
}

bool virtual_machine::insert_guest_tools_on_ide() {
  const obj_handle c = get_ide_controller(1);
  obj_handle drive = get_ide_drive(c, 1);
  if (drive.empty()) {
    if (c.empty() || !_host->add_dvd_drive_disk(*this, c, obj_handle(), 1, 3, u"")) return false;
    drive = get_ide_drive(c, 1);
    if (drive.empty()) return false;
  }
  return _host->add_dvd_drive_disk(*this, c, drive, 1, 1, vmguest_iso);
}

bool virtual_machine::insert_guest_tools_on_scsi(const std::u16string& controller, int32_t location) {
  if (location < 0) return false;
  const obj_handle c = get_scsi_controller(controller);
  obj_handle drive = get_scsi_drive(c, location);
  if (drive.empty() && !c.empty() && _host->add_dvd_drive_disk(*this, c, obj_handle(), uint64_t(location), 3, u""))
    drive = get_scsi_drive(c, location);
  if (drive.empty()) return false;
  return _host->add_dvd_drive_disk(*this, c, drive, uint64_t(location), 1, vmguest_iso);
}

bool virtual_machine::remove_all_cdroms(bool trace_failures) {
  ZKTR_ENTRY("virtual_machine::remove_all_cdroms");
  {
    hyperv::wmi::virtual_cd_dvd_disk_setting q(*_host, hyperv::is_v2(_host->os_version()));
    q.where_equal(u"ResourceSubType", get_subtype(kind_cd_disk));
    q.where_like(u"InstanceID", get_name());
    q.execute();
    for (obj_handle s = q.next(); !s.empty(); s = q.next())
      if (!remove_resource(s)) {
        if (trace_failures) ZKTR_PRINT(TR_DEBUG, "Failed to remove dvd disk. Err:%s\n", narrow(_host->get_last_error()).c_str());
        return false;
      }
  }
  hyperv::wmi::resource_allocation_setting q(*_host);
  q.where_equal(u"ResourceSubType", get_subtype(kind_dvd_drive));
  q.where_like(u"InstanceID", get_name());
  q.execute();
  for (obj_handle s = q.next(); !s.empty(); s = q.next())
    if (!remove_resource(s)) {
      if (trace_failures) ZKTR_PRINT(TR_DEBUG, "Failed to remove dvd drive. Err:%s\n", narrow(_host->get_last_error()).c_str());
      return false;
    }
  return true;
}

// ---- adapters, boot, files --------------------------------------------------------------------------

bool virtual_machine::add_network_adapter(obj_handle sw, const char16_t* mac) {
  return _host->add_regular_network_adapter(std::move(sw), mac, *this);
}
bool virtual_machine::remove_network_adapter(obj_handle sw) {
  return _host->remove_regular_network_adapter(std::move(sw), *this);
}
bool virtual_machine::remove_all_network_adapters() {
  for (const obj_handle& a : _host->get_network_adapters(*this))
    if (!remove_resource(a)) return false;
  return true;
}

bool virtual_machine::is_generation2() {
  if (!hyperv::is_v2(_host->os_version())) return false;
  return text_of(_host->load_virtual_system_setting(*this), u"VirtualSystemSubType") == u"Microsoft:Hyper-V:SubType:2";
}

bool hyperv_mng_n::adjust_boot_source(virtual_machine& vm, const std::u16string& controller, int32_t location) {
  ZKTR_ENTRY("hyperv_mng_n::adjust_boot_source");
  const obj_handle c = vm.get_scsi_controller(controller);
  const obj_handle d = c.empty() ? obj_handle() : vm.get_scsi_drive(c, location);
  if (!d.empty()) return vm.host()->adjust_boot_source(vm, d);
  ZKTR_PRINT(TR_ERROR, "failed to find the scsi drive %s location %d", narrow(controller).c_str(), int(location));
  return false;
}

std::vector<std::u16string> virtual_machine::get_disk_images() { return get_disk_images_of(get_name(), false); }
std::vector<std::u16string> virtual_machine::get_disk_images_of(const std::u16string& owner, bool snapshot) {
  if (owner.empty()) return {};  // an empty owner would match every machine's
  return _host->impl->get_disk_files(*this, owner, snapshot);
}

// ---- snapshots --------------------------------------------------------------------------------------

std::u16string vm_snapshot::get_element_name() const { return text_of(*this, u"ElementName"); }
std::u16string vm_snapshot::get_creation_time() const { return text_of(*this, u"CreationTime"); }
std::u16string vm_snapshot::get_wmi_instance_id() const { return text_of(*this, u"InstanceID"); }
std::u16string vm_snapshot::get_id() const {
  const std::u16string id = get_wmi_instance_id();
  return id.size() < 10 ? u"" : id.substr(10);
}
std::vector<std::u16string> vm_snapshot::get_disk_images() const {
  return vm ? vm->get_disk_images_of(get_wmi_instance_id(), true) : std::vector<std::u16string>{};
}

std::vector<vm_snapshot> virtual_machine::get_snapshots() {
  std::vector<vm_snapshot> out;
  if (empty()) return out;
  for (const auto& e : _host->list_snapshot_settings(*this)) out.emplace_back(e.snapshot, this);
  return out;
}

obj_handle virtual_machine::find_snapshot(const std::u16string& id) {
  if (empty()) return {};
  return _host->get_snapshot_setting(id, get_name());
}

bool virtual_machine::delete_snapshot(const std::u16string& id) {
  const obj_handle s = find_snapshot(id);
  return !s.empty() && delete_snapshot(s);
}
bool virtual_machine::delete_snapshot(obj_handle snapshot) {
  return !snapshot.empty() && _host->impl->_delete_snapshot(std::move(snapshot));
}
bool virtual_machine::revert_to_snapshot(const std::u16string& id) {
  const obj_handle s = find_snapshot(id);
  return !s.empty() && _host->impl->apply_snapshot(get_wmi_object_path(*this).str(), get_wmi_object_path(s).str());
}
bool virtual_machine::rename_snapshot(const std::u16string& id, const std::string& name) {
  const obj_handle s = find_snapshot(id);
  return !s.empty() && _host->impl->rename_snapshot(s, utf8_to_wstring(name), get_wmi_object_path(*this).str());
}
bool virtual_machine::make_snapshot(obj_handle& snapshot) {
  return !empty() && _host->impl->make_snapshot(snapshot, get_wmi_object_path(*this).str());
}
