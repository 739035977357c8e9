// The Hyper-V virtual machine a scenario protects: its description from the
// application database object, the network-adapter mappings kept in the
// scenario tree, and the saved-state files left out of the root-directory
// filters.
#include <strings.h>

#include <cstdlib>
#include <string>

#include "scenario_conf/db_conf.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vm_network_mapping.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "scenario_conf/vkf_value.h"

namespace {

// Reads the protected virtual machine's id, folders and disk paths from the application database
// object, and converts network mappings between records and scenario items. The VM getters all go
// through get_hyper_v_vm_object, which accepts only a Hyper-V scenario. Mappings are read by
// read_mapping_item and written by mapping_item, so the labels of the two must match.
// remove_vm_state_filters joins the VM getters with the host tree: it gathers the folders and the
// id first, then takes the writer lock and edits the master's root-directory filters.
constexpr auto data_item = &vkf_item_c::new_data;

// mapping_item writes this number as the text "4450"; the two must change together, since the
// reader skips a mapping with another id.
constexpr long hyper_v_mapping_id = 4450;
const char* const k_list = "ListVirtualNetworkMappings";
const char* const k_switchover_list = "ListVirtualNetworkMappingsSwitchover";

// A null on either side is no match, so two missing labels do not count as equal.
bool hyper_v_same_nocase(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

bool hyper_v_bool(const char* text) {
  vkf_value_c v(text);
  return v.as_bool();
}

// The four address lists of a record by label (any letter case); null for another label.
std::vector<std::string>* address_list(network_mapping_s& m, const char* label) {
  if (hyper_v_same_nocase(label, "IPs")) return &m.ips;
  if (hyper_v_same_nocase(label, "Subnets")) return &m.subnets;
  if (hyper_v_same_nocase(label, "Gateways")) return &m.gateways;
  if (hyper_v_same_nocase(label, "DNS")) return &m.dns;
  return nullptr;
}

// The text fields by label; null for another label.
std::string* text_field(network_mapping_s& m, const char* label) {
  struct field_s {
    const char* label;
    std::string network_mapping_s::*field;
  };
  // This table serves reading only. A new text field needs a row here and a matching line in
  // mapping_item, or it would be lost in one direction.
  static const field_s fields[] = {
      {"VirtualMachineUUID", &network_mapping_s::vm_uuid},
      {"MasterVirtualNetworkName", &network_mapping_s::master_network_name},
      {"MasterVirtualNetworkUUID", &network_mapping_s::master_network_uuid},
      {"ReplicaVirtualNetworkName", &network_mapping_s::replica_network_name},
      {"ReplicaVirtualNetworkUUID", &network_mapping_s::replica_network_uuid},
      {"MacAddress", &network_mapping_s::mac_address},
      {"WinsPrimary", &network_mapping_s::wins_primary},
      {"WinsSecondary", &network_mapping_s::wins_secondary},
  };
  for (const field_s& f : fields)
    if (hyper_v_same_nocase(label, f.label)) return &(m.*f.field);
  return nullptr;
}

// Traced through the caller's entry.
void read_mapping_item(zktr_entry_c& zktr, network_mapping_s& m, const xml_item_c* item) {
  const char* label = item->attribute_text("label");
  const char* val = item->attribute_text("val");
  // An incomplete item is skipped alone: its field keeps the value it had and the caller goes on
  // with the next item.
  if (!label || !val) {
    ZKTR_PRINT(TR_ERROR, "Invalid lable or value for item\n");
    return;
  }
  if (std::string* text = text_field(m, label)) {
    *text = val;
  } else if (hyper_v_same_nocase(label, "ApplySourceAdapterSetting")) {
    m.apply_source_adapter_setting = hyper_v_bool(val);
  } else if (hyper_v_same_nocase(label, "UseDHCP")) {
    m.use_dhcp = hyper_v_bool(val);
  } else if (address_list(m, label)) {
    // Each entry names the list it belongs to.
    for (const xml_item_c* e = item->first_child_item(); e; e = e->next_sibling_item()) {
      const char* entry_label = e->attribute_text("label");
      const char* entry_val = e->attribute_text("val");
      if (!entry_label || !entry_val) {
        ZKTR_PRINT(TR_ERROR, "Invalid lable or value for item\n");
        continue;
      }
      // The entry's own label decides, not that of the list around it: an entry labelled "DNS"
      // under "IPs" goes into m.dns.
      if (std::vector<std::string>* list = address_list(m, entry_label))
        list->push_back(entry_val);
      else
        ZKTR_PRINT(TR_WARNING, "Invalid label [%s]. Ignored\n", entry_label);
    }
  } else {
    ZKTR_PRINT(TR_WARNING, "Invalid Lable [%s]. Ignored\n", label);
  }
}

void add_to(vkf_item_c* parent, vkf_item_c* child) { xml_tree_attach(child, parent); }

// Builds one "MultiEntry" item with a child for each address. The children repeat the list's label
// because read_mapping_item sorts entries by it: two addresses in "Subnets" give two children
// labelled "Subnets". An empty vector gives a list item without children.
vkf_item_c* address_list_item(const char* label, const std::vector<std::string>& entries) {
  vkf_item_c* list = data_item(label, "IPAddr", "MultiEntry");
  list->set_attribute("mandatory", "True");
  for (const std::string& e : entries) add_to(list, data_item(label, e.c_str(), "IPAddr"));
  return list;
}

// The object returned is not yet in the scenario tree; the caller has to add it. Empty fields are
// written too, so each mapping has the same set of items.
vkf_item_c* mapping_item(const network_mapping_s& m) {
  auto* object = new vkf_item_c("object");
  object->set_attribute("label", "VirtualNetworkMapping");
  object->set_attribute("id", "4450");
  add_to(object, data_item("VirtualMachineUUID", m.vm_uuid.c_str(), "String"));
  add_to(object, data_item("MasterVirtualNetworkName", m.master_network_name.c_str(), "String"));
  add_to(object, data_item("MasterVirtualNetworkUUID", m.master_network_uuid.c_str(), "String"));
  add_to(object, data_item("ReplicaVirtualNetworkName", m.replica_network_name.c_str(), "String"));
  add_to(object, data_item("ReplicaVirtualNetworkUUID", m.replica_network_uuid.c_str(), "String"));
  add_to(object, data_item("ApplySourceAdapterSetting", m.apply_source_adapter_setting ? "True" : "False", "Bool"));
  add_to(object, data_item("UseDHCP", m.use_dhcp ? "True" : "False", "Bool"));
  add_to(object, data_item("MacAddress", m.mac_address.c_str(), "Text"));
  add_to(object, data_item("WinsPrimary", m.wins_primary.c_str(), "Text"));
  add_to(object, data_item("WinsSecondary", m.wins_secondary.c_str(), "Text"));
  add_to(object, address_list_item("IPs", m.ips));
  add_to(object, address_list_item("Subnets", m.subnets));
  add_to(object, address_list_item("Gateways", m.gateways));
  add_to(object, address_list_item("DNS", m.dns));
  return object;
}

// Whether the folder lies inside the directory: the directory without a
// trailing separator is a proper prefix (any letter case) followed there by one.
bool folder_inside(const char* directory, const std::string& folder) {
  std::string dir(directory ? directory : "");
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  // The length test rejects a folder equal to the directory and keeps the index below within the
  // text. A null path, or one made only of separators, contains nothing.
  if (dir.empty() || folder.size() <= dir.size()) return false;
  if (strncasecmp(folder.c_str(), dir.c_str(), dir.size()) != 0) return false;
  // The separator test stops a match in the middle of a name. "C:\VM\" is cut to the five
  // characters "C:\VM"; "c:\vm\Snap" has a separator at position 5 and is inside, while "C:\VMs"
  // has an "s" there and is not.
  return folder[dir.size()] == '\\' || folder[dir.size()] == '/';
}

// Removes the file-name expression that matches the name, when there is one.
void remove_matching(vkf_root_dir_c* dir, const std::string& name) {
  const root_dir_c::filter_c* filter = dir->get_filter(root_dir_c::filter_c::file_regexpr);
  const char* match = filter ? filter->filt_match(name.c_str(), false, false, false) : nullptr;
  if (!match) return;
  // Copied before the removal, because the match may point into the filter that is about to
  // change.
  const std::string expression(match);
  dir->_rem_expression(root_dir_c::filter_c::file_regexpr, expression.c_str());
}

}  // namespace

// ------------------------------------------------------------ network_mapping_list_c

network_mapping_list_c::network_mapping_list_c(const network_mapping_list_c& other) : ptr_list_ct() {
  auto& source = const_cast<network_mapping_list_c&>(other);
  // Each record is duplicated, so the two lists share none and either can be emptied without harm
  // to the other.
  for (network_mapping_s* m = source.first(); m; m = source.next(m)) append(new network_mapping_s(*m));
}

network_mapping_list_c::~network_mapping_list_c() { remove_all(); }

// ------------------------------------------------------------ the VM

db_obj_c* scenario_conf_c::get_hyper_v_vm_object() {
  ZKTR_ENTRY("scenario_conf_c::get_hyper_v_vm_object");
  if (application() != VKF_APP_HYPER_V) {
    ZKTR_PRINT(TR_ERROR, "Not supported for non-Hyper-V Scenario\n");
    return nullptr;
  }
  auto* db = dynamic_cast<db_conf_c*>(get_generic_object(db_conf_c::object_id));
  // A missing object and one of another type both end here, as dynamic_cast gives null for either.
  if (!db) {
    ZKTR_PRINT(TR_ERROR, "Unable to get VM Configuration properties\n");
    return nullptr;
  }
  array_ct<db_obj_c> vms;
  db->collect_objects_by_type(vms, DB_OBJ_VIRTUAL_MACHINE, nullptr, true);
  if (vms.count() == 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to get VMs from the scenario\n");
    return nullptr;
  }
  // Several machines are not a failure: with two in the scenario, the one at position 0 is
  // returned and the other is ignored.
  if (vms.count() > 1) ZKTR_PRINT(TR_WARNING, "Unexpected more than 1 VMs configured in scenario. Returning info of first\n");
  return vms.at(0);
}

bool scenario_conf_c::get_hyper_v_vm_uuid(utl_stream_c& uuid) {
  ZKTR_ENTRY("scenario_conf_c::get_hyper_v_vm_uuid");
  // Emptied before anything can fail, so a false return does not leave an earlier id in the
  // caller's stream.
  uuid.truncate(0);
  db_obj_c* vm = get_hyper_v_vm_object();
  if (!vm) {
    ZKTR_PRINT(TR_ERROR, "NULL VM found\n");
    return false;
  }
  uuid << db_obj_uuid(vm);
  return true;
}

bool scenario_conf_c::get_hyper_v_vm_master_folder(utl_stream_c& folder, bool config) {
  ZKTR_ENTRY("scenario_conf_c::get_hyper_v_vm_master_folder");
  ZKTR_PRINT(TR_DEBUG, "Trying to get %s folder\n", config ? "[config]" : "snapshot");
  folder.truncate(0);
  db_obj_c* vm = get_hyper_v_vm_object();
  if (!vm) {
    ZKTR_PRINT(TR_ERROR, "NULL VM found\n");
    return false;
  }
  // The flag picks the definition path when true and the snapshot path when false; the two methods
  // below only fix that choice.
  folder << (config ? db_obj_vm_definition_path(vm) : db_obj_vm_snapshot_path(vm));
  return true;
}

bool scenario_conf_c::get_hyper_v_vm_master_config_folder(utl_stream_c& folder) {
  return get_hyper_v_vm_master_folder(folder, true);
}

bool scenario_conf_c::get_hyper_v_vm_master_snap_folder(utl_stream_c& folder) {
  return get_hyper_v_vm_master_folder(folder, false);
}

bool scenario_conf_c::get_hyper_v_vm_vhd_paths(string_array_c& paths) {
  ZKTR_ENTRY("scenario_conf_c::get_hyper_v_vm_vhd_paths");
  // The old paths go first, so a call that finds no VM leaves the array empty.
  paths.clear();
  db_obj_c* vm = get_hyper_v_vm_object();
  if (!vm) {
    ZKTR_PRINT(TR_ERROR, "NULL VM found\n");
    return false;
  }
  return db_obj_vm_disk_paths(vm, paths);
}

// ------------------------------------------------------------ network mappings

vkf_item_c* scenario_conf_c::_find_network_mapping_list(bool switchover, uint64_t host) const {
  vkf_item_c* start = nullptr;
  // Host 0 means no particular host and leaves the start null. A host that is named but has no
  // item ends the search here, so that a list found elsewhere is not taken for its own.
  if (host) {
    start = _host_item(host);
    if (!start) return nullptr;
  }
  // The switchover list is looked up only for a named host: switchover with host 2 uses the
  // switchover label, while switchover with host 0 falls back to the plain one.
  const char* label = switchover && host ? k_switchover_list : k_list;
  return _find_object(label, FIND_DATA, start, false);
}

// Returns false only when the list item cannot be found. Mappings with a missing or different id
// are traced and skipped, so a true result may come with fewer records than the item has children,
// or with none.
bool scenario_conf_c::get_hyper_v_vm_network_mapping_list(network_mapping_list_c& list, bool switchover,
                                                          uint64_t host) {
  ZKTR_ENTRY("scenario_conf_c::get_hyper_v_vm_network_mapping_list");
  multi_reader_lock_c guard(_lock);
  list.remove_all();
  vkf_item_c* found = _check_mixed_tree(nullptr) ? _find_network_mapping_list(switchover, host) : nullptr;
  if (!found) {
    ZKTR_PRINT(TR_ERROR, "Failed to find Network Mapping list in scernario\n");
    return false;
  }
  for (const xml_item_c* child = found->first_child_item(); child; child = child->next_sibling_item()) {
    const char* id = child->attribute_text("id");
    if (!id) {
      ZKTR_PRINT(TR_ERROR, "Mapping has invalid ID\n");
      continue;
    }
    // Text that does not start with a number gives 0 and is skipped as an unexpected id.
    const long n = std::strtol(id, nullptr, 10);
    if (n != hyper_v_mapping_id) {
      ZKTR_PRINT(TR_ERROR, "Unexpected ID %d\n", static_cast<int>(n));
      continue;
    }
    // A new record for each mapping keeps a field that is absent here from inheriting the value of
    // the mapping before.
    network_mapping_s record;
    for (const xml_item_c* item = child->first_child_item(); item; item = item->next_sibling_item())
      read_mapping_item(zktr, record, item);
    list.append(new network_mapping_s(record));
  }
  return true;
}

// Replaces the whole list and does not merge with it. A list item that is not found counts as
// success with nothing written; false means that a mapping could not be added.
bool scenario_conf_c::set_hyper_v_vm_network_mapping_list(const network_mapping_list_c& list, bool switchover,
                                                          uint64_t host) {
  ZKTR_ENTRY("scenario_conf_c::set_hyper_v_vm_network_mapping_list");
  single_writer_lock_c guard(_lock);
  vkf_item_c* found = _check_mixed_tree(nullptr) ? _find_network_mapping_list(switchover, host) : nullptr;
  if (!found) return true;
  auto& records = const_cast<network_mapping_list_c&>(list);
  // Nothing to remove and nothing to add, so the tree is left untouched.
  if (!found->first_child() && records.num() == 0) return true;
  // The old mappings go before the new ones are built. If the second of three records then fails,
  // the list holds only the first.
  _tree->remove_children(found);
  for (network_mapping_s* m = records.first(); m; m = records.next(m)) {
    vkf_item_c* object = mapping_item(*m);
    if (!_tree->add_child(object, found, true)) {
      _tree->remove(object);
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------------ saved-state filters

bool scenario_conf_c::remove_vm_state_filters() {
  ZKTR_ENTRY("scenario_conf_c::remove_vm_state_filters");
  utl_stream_c config, snapshot, uuid;
  // All three texts are needed to decide what to edit, so one that cannot be had ends the call
  // before any filter changes.
  if (!get_hyper_v_vm_master_folder(config, true) || !get_hyper_v_vm_master_folder(snapshot, false) ||
      !get_hyper_v_vm_uuid(uuid))
    return false;
  const uint32_t mode = config_mode();
  if (mode != VKF_MODE_REGULAR && mode != VKF_MODE_BACKWARD) return false;
  // In backward mode the paths to compare are those of the failover replica, but the filters
  // edited below are still the master's. This call takes _lock as a reader, so it is made before
  // the writer lock.
  const uint64_t examined_host = mode == VKF_MODE_BACKWARD ? get_failover_replica_index() : master_index;
  const std::string config_folder(config.c_str()), snapshot_folder(snapshot.c_str());
  const std::string vm(uuid.c_str());

  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  array_ct<root_dir_c>* master_dirs = _hosts->host_root_dirs(master_index);
  // The master's directories set the number of rounds, and no directories means 0 rounds and a
  // true result.
  const uint64_t count = master_dirs ? master_dirs->count() : 0;
  for (uint64_t k = 0; k < count; ++k) {
    vkf_root_dir_c* examined = _get_root_dir(k, examined_host);
    vkf_root_dir_c* edited = _get_root_dir(k, master_index);
    // Position k has to exist on both hosts, since the path of one decides about the filter of the
    // other. A gap ends the call with false, and edits to earlier directories stay.
    if (!examined || !edited) return false;
    // One of the two folders inside the directory is enough for its filters to be edited.
    if (!folder_inside(examined->path(), snapshot_folder) && !folder_inside(examined->path(), config_folder))
      continue;
    // For a VM whose id is "ABC" the names tried are "ABC.vsv" and "ABC.bin". A name that no
    // expression matches changes nothing, so a repeated call does no harm.
    remove_matching(edited, vm + ".vsv");
    remove_matching(edited, vm + ".bin");
  }
  return true;
}
