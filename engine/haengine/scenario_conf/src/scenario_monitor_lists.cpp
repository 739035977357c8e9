// The monitored-service and backup-VM lists of a scenario tree, the
// scenario's customised service list and the vCenter database test. None of
// these locks; callers hold the scenario lock where they need one.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_enums.h"
#include "tlog/zktr.h"
#include "scenario_conf/vkf_value.h"

namespace {

constexpr auto new_data = &vkf_item_c::new_data;

constexpr long service_id = 5500;
constexpr long backup_vm_id = 8080;
constexpr int32_t list_kind = 5;

bool same_nocase(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

bool read_bool(const char* text) {
  vkf_value_c v(text);
  return v.as_bool();
}

uint32_t read_unsigned(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); }

// Whether the list child carries the expected id; traced otherwise (through
// the caller's entry, as below).
bool has_id(zktr_entry_c& zktr, const xml_item_c* child, long expected, const char* missing) {
  const char* id = child->attribute_text("id");
  if (!id) {
    ZKTR_PRINT(TR_ERROR, "%s", missing);
    return false;
  }
  const long n = std::strtol(id, nullptr, 10);
  if (n != expected) {
    ZKTR_PRINT(TR_ERROR, "Unexpected ID %d\n", static_cast<int>(n));
    return false;
  }
  return true;
}

// label and val of an item of a list object; false (traced) when either is missing.
bool label_and_val(zktr_entry_c& zktr, const xml_item_c* item, const char** label, const char** val) {
  *label = item->attribute_text("label");
  *val = item->attribute_text("val");
  if (*label && *val) return true;
  ZKTR_PRINT(TR_ERROR, "Invalid label or value for item\n");
  return false;
}

vkf_item_c* new_object(const char* label, long id) {
  auto* item = new vkf_item_c("object");
  item->set_attribute("label", label);
  item->set_attribute("id", id);
  return item;
}

// The scenario's data list of that label; null (traced at level with
// missing) when it has none.
vkf_item_c* data_list(zktr_entry_c& zktr, const scenario_conf_c& conf, const char* label, unsigned level,
                      const char* missing) {
  vkf_item_c* list = conf.tree() ? conf._find_object(label, scenario_conf_c::FIND_DATA, nullptr, false) : nullptr;
  if (!list) ZKTR_PRINT(level, "%s", missing);
  return list;
}

// A new object appended to the list; null (traced with failure) when the
// tree refuses it.
vkf_item_c* add_list_object(zktr_entry_c& zktr, mixed_vkf_xml_tree_c* tree, vkf_item_c* list, const char* label,
                            long id, const char* failure) {
  vkf_item_c* object = new_object(label, id);
  if (tree->add_child(object, list, true)) return object;
  delete object;
  ZKTR_PRINT(TR_ERROR, "%s", failure);
  return nullptr;
}

}  // namespace

service_list_c::service_list_c() = default;

service_list_c::~service_list_c() { remove_all(); }

// ------------------------------------------------------------ monitored services

bool scenario_conf_c::get_monitor_service_list(ptr_list_ct<service_entry_s>& services) {
  ZKTR_ENTRY("scenario_conf_c::get_monitor_service_list");
  services.remove_all();
  // A scenario that monitors no services has no list.
  vkf_item_c* list =
      data_list(zktr, *this, "ListMonitorServices", TR_DEBUG, "Failed to find Monitor Service list in scenario\n");
  if (!list) return false;
  std::vector<service_entry_s> read;
  for (const xml_item_c* child = list->first_child_item(); child; child = child->next_sibling_item()) {
    if (!has_id(zktr, child, service_id, "service list has invalid ID\n")) continue;
    const char* name = nullptr;
    const char* display_name = nullptr;
    bool critical = true;
    uint32_t order = 0;
    bool before_built_in = false;
    for (const xml_item_c* item = child->first_child_item(); item; item = item->next_sibling_item()) {
      const char* label = nullptr;
      const char* val = nullptr;
      if (!label_and_val(zktr, item, &label, &val)) continue;
      if (same_nocase(label, "ServiceName"))
        name = val;
      else if (same_nocase(label, "IsCritical"))
        critical = read_bool(val);
      else if (same_nocase(label, "StartOrder"))
        order = read_unsigned(val);
      else if (same_nocase(label, "BeforeBuiltIn"))
        before_built_in = read_bool(val);
      else if (same_nocase(label, "ServiceDisplayName"))
        display_name = val;
      else if (!same_nocase(label, "Commands"))
        ZKTR_PRINT(TR_WARNING, "Invalid Label [%s]. Ignored\n", label);
    }
    if (name) read.emplace_back(name, critical, order, before_built_in, display_name, list_kind);
  }
  // Non-zero start orders ascend; order 0 comes last; ties keep the list's order.
  std::stable_sort(read.begin(), read.end(), [](const service_entry_s& a, const service_entry_s& b) {
    return a.value != 0 && (b.value == 0 || a.value < b.value);
  });
  for (const service_entry_s& e : read) services.append(new service_entry_s(e));
  return true;
}

bool scenario_conf_c::add_monitor_service_list(ptr_list_ct<service_entry_s>& services) {
  ZKTR_ENTRY("scenario_conf_c::add_monitor_service_list");
  vkf_item_c* list = data_list(zktr, *this, "ListMonitorServices", TR_ERROR,
                               "Failed to find Monitor Service Mapping list in scenario\n");
  if (!list) return false;
  for (service_entry_s* e = services.first(); e; e = services.next(e)) {
    vkf_item_c* object = add_list_object(zktr, _tree, list, "MonitorService", service_id,
                                         "Failed to add monitor service in scenario\n");
    if (!object) return false;
    const std::string order = std::to_string(e->value);
    xml_tree_attach(new_data("ServiceName", e->name.c_str(), "String"), object);
    xml_tree_attach(new_data("IsCritical", e->critical ? "True" : "False", "Bool"), object);
    xml_tree_attach(new_data("StartOrder", order.c_str(), "Number"), object);
    xml_tree_attach(new_data("BeforeBuiltIn", e->second_flag ? "True" : "False", "Bool"), object);
    xml_tree_attach(new_data("ServiceDisplayName", e->second_text.c_str(), "String"), object);
  }
  return true;
}

void scenario_conf_c::initialize_customized_service_list(ptr_list_ct<service_entry_s>& services) {
  const uint32_t app = application();
  if (!((app >= 1 && app <= 10) || app == VKF_APP_CUSTOM)) return;
  _customized_services.remove_all();
  for (service_entry_s* e = services.first(); e; e = services.next(e))
    _customized_services.append(
        new service_entry_s(e->name.c_str(), e->critical, e->value, e->second_flag, nullptr, e->start_type));
}

// ------------------------------------------------------------ backup virtual machines

bool scenario_conf_c::get_monitor_backup_vm_list(ptr_list_ct<backup_vm_s>& vms) {
  ZKTR_ENTRY("scenario_conf_c::get_monitor_backup_vm_list");
  vms.remove_all();
  vkf_item_c* list = data_list(zktr, *this, "ListMonitorBackupVM", TR_ERROR,
                               "Failed to find Virtual Machine list in scenario\n");
  if (!list) return false;
  for (const xml_item_c* child = list->first_child_item(); child; child = child->next_sibling_item()) {
    if (!has_id(zktr, child, backup_vm_id, "Virtual Machine has invalid ID\n")) continue;
    backup_vm_s vm;
    bool has_uuid = false, has_destination = false;
    for (const xml_item_c* item = child->first_child_item(); item; item = item->next_sibling_item()) {
      const char* label = nullptr;
      const char* val = nullptr;
      if (!label_and_val(zktr, item, &label, &val)) continue;
      if (same_nocase(label, "VMInstanceUUID")) {
        vm.vm_instance_uuid = val;
        has_uuid = true;
      } else if (same_nocase(label, "BackupDestinationDir")) {
        vm.destination_dir = val;
        has_destination = true;
      } else if (same_nocase(label, "BackupRootDirIndex")) {
        vm.root_dir_index = read_unsigned(val);
      } else if (same_nocase(label, "BackupVMName")) {
        vm.vm_name = val;
      } else if (same_nocase(label, "BackupVMNodeName")) {
        vm.vm_node_name = val;
      } else {
        ZKTR_PRINT(TR_WARNING, "Invalid Label [%s]. Ignored\n", label);
      }
    }
    if (has_uuid && has_destination) vms.append(new backup_vm_s(vm));
  }
  return true;
}

xml_item_c* scenario_conf_c::_find_exist_vm_node(xml_item_c* list, const backup_vm_s& vm) const {
  ZKTR_ENTRY("scenario_conf_c::_find_exist_vm_node");
  for (xml_item_c* child = list ? list->first_child_item() : nullptr; child; child = child->next_sibling_item()) {
    const vkf_item_c* v = vkf_item_c::from(child);
    if (v && !v->is_object()) continue;
    const char* uuid = nullptr;
    bool has_destination = false;
    for (const xml_item_c* item = child->first_child_item(); item; item = item->next_sibling_item()) {
      const char* label = nullptr;
      const char* val = nullptr;
      if (!label_and_val(zktr, item, &label, &val)) continue;
      if (same_nocase(label, "VMInstanceUUID"))
        uuid = val;
      else if (same_nocase(label, "BackupDestinationDir"))
        has_destination = true;
      if (uuid && has_destination && same_nocase(uuid, vm.vm_instance_uuid.c_str())) return child;
    }
  }
  return nullptr;
}

bool scenario_conf_c::add_monitor_backup_vm(ptr_list_ct<backup_vm_s>& vms) {
  ZKTR_ENTRY("scenario_conf_c::add_monitor_backup_vm");
  vkf_item_c* list = data_list(zktr, *this, "ListMonitorBackupVM", TR_ERROR,
                               "Failed to find backup Virtual Machine list in scenario\n");
  if (!list) return false;
  for (backup_vm_s* vm = vms.first(); vm; vm = vms.next(vm)) {
    if (!vm->write) continue;
    if (xml_item_c* stored = _find_exist_vm_node(list, *vm)) xml_tree_remove(stored);
    vkf_item_c* object = add_list_object(zktr, _tree, list, "MonitorBackupVM", backup_vm_id,
                                         "Failed to add monitor Virtual Machine in scenario\n");
    if (!object) return false;
    const std::string index = std::to_string(vm->root_dir_index);
    xml_tree_attach(new_data("VMInstanceUUID", vm->vm_instance_uuid.c_str(), "String"), object);
    xml_tree_attach(new_data("BackupDestinationDir", vm->destination_dir.c_str(), "String"), object);
    xml_tree_attach(new_data("BackupRootDirIndex", index.c_str(), "String"), object);
    xml_tree_attach(new_data("BackupVMName", vm->vm_name.c_str(), "String"), object);
    xml_tree_attach(new_data("BackupVMNodeName", vm->vm_node_name.c_str(), "Text"), object);
  }
  return true;
}

// ------------------------------------------------------------ vCenter

bool scenario_conf_c::is_vcenter_db_local() {
  if (application() != VKF_APP_VCENTER) return true;
  auto* db = dynamic_cast<db_conf_c*>(get_generic_object(db_conf_c::object_id));
  if (!db) return false;
  db_obj_c* root = db->tree().root();
  if (!root) return false;
  const xml_item_c* first = root;
  if (db_obj_type(root) != DB_OBJ_VC_DB_ROOT) {
    array_ct<db_obj_c> found;
    db->collect_objects_by_type(found, DB_OBJ_VC_DB_ROOT, root, false);
    if (found.count() == 0) return false;
    first = found.at(0);
  }
  const char* local = first->attribute_text("is_local");
  return local && std::string(local) == "True";
}
