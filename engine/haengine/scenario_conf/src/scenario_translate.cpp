// Translation of scenarios and groups written by earlier versions: a fresh
// configuration from the built-in definition takes over every known
// property of the old one, then the repairs of individual versions apply.
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/protected_values.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/vkf_week_scheduler.h"
#include "scenario_conf/week_scheduler.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/root_dir.h"
#include "utl/stream.h"

namespace {

using scenario_rows_n::has_label;
using scenario_rows_n::same;
using ull = unsigned long long;

// Pairs a value with the item that carries it, because reads go through the value while writes go
// through the holder's set_attribute. Both pointers are borrowed from the configuration's tree, so
// a pair must not be used after its item is removed. It counts as found only when both are set.
struct prop_s {
  labeled_value_c* value = nullptr;
  vkf_item_c* holder = nullptr;
  explicit operator bool() const { return value && holder; }
};

// A null start gives an empty pair. A host that one configuration lacks therefore drops out
// quietly in copy_property instead of needing a test in each loop.
prop_s find_prop(scenario_conf_c* conf, const char* object, const char* label, vkf_item_c* start) {
  prop_s p;
  if (!start) return p;
  p.value = conf->_find_property(object, label, start, &p.holder);
  return p;
}

// A data item's value by label below start (not inside nested hosts); for
// labels that earlier versions had and the tables no longer know.
prop_s data_prop(scenario_conf_c* conf, const char* label, vkf_item_c* start) {
  prop_s p;
  vkf_item_c* item = start ? conf->_find_object(label, vkf_conf_c::FIND_DATA, start, false) : nullptr;
  if (item) {
    p.value = item->data_value(label);
    // The holder is set only together with a value, so the pair is either complete or empty.
    p.holder = p.value ? item : nullptr;
  }
  return p;
}

// The table is asked first, because its row names the object that the label belongs to. Only a
// label without a row falls back to data_prop. A label that has a row but is absent from the tree
// comes back empty and is not searched a second time.
prop_s row_or_label(scenario_conf_c* conf, scenario_rows_n::table_e table, const char* label, vkf_item_c* start) {
  const int64_t row = scenario_rows_n::find(table, nullptr, label);
  scenario_rows_n::row_s r;
  if (row >= 0 && scenario_rows_n::lookup(table, static_cast<uint32_t>(row), &r))
    return find_prop(conf, r.object, r.label, start);
  return data_prop(conf, label, start);
}

prop_s host_prop(scenario_conf_c* conf, uint64_t host, const char* label) {
  return row_or_label(conf, scenario_rows_n::HOST, label, conf->_host_item(host));
}

prop_s scenario_prop(scenario_conf_c* conf, const char* label) {
  return row_or_label(conf, scenario_rows_n::SCENARIO, label, conf->tree()->root());
}

// Null means the property is missing, while an empty string means it is there without text.
// Several repairs treat the two differently.
const char* text_of(const prop_s& p) { return p ? p.value->get_text() : nullptr; }

// A missing property is skipped, but a null text is written as an empty one. Passing text_of() of
// a missing old property thus blanks the new value, so a caller that wants to keep the
// definition's default has to test the text first.
void set_text(const prop_s& p, const char* text) {
  if (p) p.holder->set_attribute(p.value->get_label(), text ? text : "");
}

bool is_true(const prop_s& p) { return p && same(p.value->get_text(), "True"); }

// Judges by the holder alone, because a list is recognised by the type of its data item and not by
// the value found in it.
bool is_multi(const prop_s& p) {
  return p.holder && p.holder->is_data() && p.holder->value_type() == VKF_TYPE_MULTI_ENTRY;
}

// Rebuilds the opening tag for error messages only. A Port item whose attribute value is 5 reads
// <Port value="5">. Nothing is escaped, and null names or texts become empty, so the result is not
// meant to be parsed again.
std::string start_tag(const xml_item_c* item) {
  if (!item) return "";
  std::string text = std::string("<") + (item->name() ? item->name() : "");
  for (size_t k = 0; k < item->attribute_count(); ++k) {
    const labeled_value_c* a = item->attribute_at(k);
    text += std::string(" ") + (a->get_label() ? a->get_label() : "") + "=\"" +
            (const_cast<labeled_value_c*>(a)->get_text() ? const_cast<labeled_value_c*>(a)->get_text() : "") + "\"";
  }
  return text + ">";
}

// Entries are copied whole: an entry that is an object keeps its own items.
void copy_entries(vkf_item_c* from, vkf_item_c* to, mixed_vkf_xml_tree_c* to_tree) {
  // Entries already in the target stay, since nothing is cleared here. The source list is left
  // intact, unlike in move_entries.
  for (xml_item_c* e = from->first_child_item(); e; e = e->next_sibling_item()) {
    const vkf_item_c* entry = vkf_item_c::from(e);
    if (!entry) continue;
    auto* copy = new vkf_item_c(*entry, true);
    // A copy that the tree refuses still belongs to this function and has to be deleted here.
    if (!to_tree->add_child(copy, to, true)) delete copy;
  }
}

// The copy rule of both tables: plain values by text, lists entry by entry.
void copy_property(const prop_s& a, const prop_s& b, mixed_vkf_xml_tree_c* to_tree) {
  ZKTR_ENTRY("scenario_conf_c::copy_property");
  // If either side lacks the property, the new configuration keeps what its definition supplied.
  if (!a || !b) return;
  const bool multi_a = is_multi(a);
  const bool multi_b = is_multi(b);
  if (!multi_a && !multi_b) {
    set_text(b, a.value->get_text());
  } else if (multi_a && multi_b) {
    copy_entries(a.holder, b.holder, to_tree);
  } else {
    // A list on one side and a plain value on the other cannot be matched. The mismatch is logged
    // and the new side stays as it was.
    ZKTR_PRINT(TR_ERROR, "Found inconsistent MultiEntry Items\n\t%s\n\t%s\n", start_tag(a.holder).c_str(),
               start_tag(b.holder).c_str());
  }
}

// Moves every entry of one list to the end of another (of another tree).
void move_entries(vkf_item_c* from, mixed_vkf_xml_tree_c* from_tree, vkf_item_c* to, mixed_vkf_xml_tree_c* to_tree) {
  if (!from || !to) return;
  // Takes the first child again on every pass instead of stepping to a sibling, because unlinking
  // the entry breaks the chain that a step would follow.
  while (xml_item_c* e = from->first_child_item()) {
    vkf_item_c* entry = vkf_item_c::from(e);
    // A child that is no VKF item ends the move. It would stay first in the list, so carrying on
    // would meet it again forever.
    if (!entry) break;
    from_tree->unlink(entry);
    // After the unlink the entry belongs to no tree, so a refused one must be removed here or it
    // would leak.
    if (!to_tree->add_child(entry, to, true)) xml_tree_remove(entry);
  }
}

// Collects the indices up front, the master first, so callers can change the trees while they
// loop. Index 0 ends the walk, numbers may have gaps, and an index without an item is left out.
std::vector<uint64_t> hosts_of(scenario_conf_c* conf) {
  std::vector<uint64_t> hosts;
  host_index_tree_c* tree = conf->host_tree();
  for (uint64_t h = scenario_conf_c::master_index; h; h = tree->next_host_index(h))
    if (tree->host_item(h)) hosts.push_back(h);
  return hosts;
}

vkf_item_c* object_in(scenario_conf_c* conf, const char* label, vkf_item_c* start) {
  return start ? conf->_find_object(label, vkf_conf_c::FIND_OBJECTS, start, false) : nullptr;
}

vkf_item_c* data_in(scenario_conf_c* conf, const char* label, vkf_item_c* start) {
  return start ? conf->_find_object(label, vkf_conf_c::FIND_DATA, start, false) : nullptr;
}

// ---------------------------------------------------------------- steps

void repair_very_old(scenario_conf_c* old) {
  // Works on the old tree before anything is copied, so that the later row copy carries the
  // repaired values over.
  for (uint64_t h : hosts_of(old)) {
    prop_s host = host_prop(old, h, "Host");
    const char* ip = text_of(host_prop(old, h, "IP"));
    // The IP fills in only for a Host property that exists but is empty. A Host with text is kept,
    // and the all-zero IP is not taken as a name.
    if (host && (!text_of(host) || !*text_of(host)) && ip && !same(ip, "0.0.0.0")) set_text(host, ip);
    if (old->application() == VKF_APP_FILE_SERVER && h != scenario_conf_c::master_index) {
      vkf_item_c* specific = old->_find_object("SpecificReplicaProps", vkf_conf_c::FIND_OBJECTS, old->_host_item(h), true);
      if (vkf_item_c* stop = specific ? old->_find_object("StopDBOnRun", vkf_conf_c::FIND_DATA, specific, true) : nullptr)
        old->tree()->remove(stop);
    }
  }
}

// Product, application and assured recovery of the old scenario select the definition. Null means
// there is none or it could not be adopted, and the caller then hands back the old scenario.
scenario_conf_c* new_from_definition(generic_conf_c* generic, scenario_conf_c* old) {
  vkf_item_c* root =
      generic->get_default_object(0, old->product(), old->application(), old->assured_recovery());
  if (!root) return nullptr;
  auto* fresh = new scenario_conf_c(nullptr);
  if (!fresh->_adopt_definition_root(root)) {
    delete fresh;
    return nullptr;
  }
  fresh->_build_host_tree(nullptr);
  fresh->set_header(old->config_mode(), old->product(), old->application(), old->assured_recovery());
  return fresh;
}

// Gives the new scenario the replica numbers of the old one, so that later steps can use one index
// in both trees. With old replicas 2, 5 and 7, the definition's first replica is renumbered to 2,
// then 5 and 7 are added under their parents.
void align_hosts(scenario_conf_c* old, scenario_conf_c* fresh) {
  ZKTR_ENTRY("scenario_conf_c::align_hosts");
  host_index_tree_c* old_hosts = old->host_tree();
  host_index_tree_c* new_hosts = fresh->host_tree();
  const uint64_t new_first = new_hosts->next_host_index(scenario_conf_c::master_index);
  const uint64_t old_first = old_hosts->next_host_index(scenario_conf_c::master_index);
  // The old scenario has no replica at all, so the one that the definition brings along must go
  // too.
  if (!old_first) {
    if (new_first) fresh->rem_replica(new_first);
    return;
  }
  if (new_first) new_hosts->renumber_host(new_first, old_first);
  for (uint64_t d = old_hosts->next_host_index(old_first); d; d = old_hosts->next_host_index(d)) {
    // The parent index comes from the old tree but is used in the new one. The parent must already
    // carry its old number there, which is why each replica is renumbered at once and not after
    // the loop.
    const uint64_t added = fresh->add_replica(old_hosts->parent_index(d));
    if (!added) {
      ZKTR_PRINT(TR_ERROR, "Unable to add replica #%llu during upgrade\n", static_cast<ull>(d));
      // The replica stays out of the new tree. Later steps loop over the hosts of the new scenario
      // and so pass it by.
      continue;
    }
    new_hosts->renumber_host(added, d);
  }
}

void copy_root_dirs(scenario_conf_c* old, scenario_conf_c* fresh) {
  if (!fresh->_check_mixed_tree(nullptr)) return;
  const uint64_t count = old->master_root_dir_count();
  const std::vector<uint64_t> hosts = hosts_of(fresh);
  for (uint64_t i = 0; i < count; ++i) {
    for (uint64_t d : hosts) {
      root_dir_c work;
      if (!old->copy_root_dir(i, d, work)) continue;
      // Only the master creates a directory, and only when slot i does not exist yet: with one
      // directory present, i = 0 reuses it and i = 1 adds another. Since hosts_of puts the master
      // first, the slot is there before the replicas set their paths.
      if (d == scenario_conf_c::master_index && fresh->root_dir_count(d) <= i)
        fresh->_add_root_dir("", work.is_auto_created(), work.id());
      fresh->set_root_dir(i, d, work);
    }
  }
}

void move_externals(scenario_conf_c* old, scenario_conf_c* fresh) {
  ZKTR_ENTRY("scenario_conf_c::move_externals");
  vkf_item_c* from = old->_find_object("External", vkf_conf_c::FIND_OBJECTS, nullptr, false);
  vkf_item_c* to = fresh->_find_object("External", vkf_conf_c::FIND_OBJECTS, nullptr, false);
  if (!from || !to) return;
  // The contents of an external object are plain elements, not VKF items.
  while (xml_item_c* child = from->first_child_item()) {
    // Unlinking first also guarantees that the loop ends, because each pass takes one child away
    // from the old object whether or not the new tree accepts it.
    xml_tree_unlink(child);
    if (!xml_tree_attach(child, to)) {
      xml_tree_remove(child);
      continue;
    }
    // The object is created for a node that already sits in the new tree. If that fails, the node
    // is taken out again so that no element remains without its object.
    if (!fresh->_get_generic_object(child)) {
      ZKTR_PRINT(TR_ERROR, "Unable to create external object for node %s\n", start_tag(child).c_str());
      xml_tree_remove(child);
    }
  }
}

// Host 0 is what the caller passes for schedules of the whole scenario. If the old schedule cannot
// be read, the new one keeps its default.
void copy_schedule(scenario_conf_c* old, scenario_conf_c* fresh, const char* object, uint64_t host) {
  const uint32_t row = scenario_conf_c::object_index_by_name(object);
  week_scheduler_c schedule;
  if (old->get_scheduler(schedule, row, host)) fresh->set_scheduler(schedule, row, host);
}

void copy_schedules_and_throttlers(scenario_conf_c* old, scenario_conf_c* fresh) {
  copy_schedule(old, fresh, "SchedulerReplMode", 0);
  copy_schedule(old, fresh, "SchedulerSysState", 0);
  for (uint64_t f : hosts_of(fresh)) {
    copy_schedule(old, fresh, "SuspendScheduler", f);
    copy_schedule(old, fresh, "SchedulerAR", f);
    bandwidth_throttler_c work;
    work.reset();
    // A real throttler in the old scenario wins. The single BandWidth value below is consulted
    // only when there is none or it cannot be read.
    if (old->_find_bandwidth_throttler_node(f) && old->get_bandwidth_throttler(work, f)) {
      fresh->set_bandwidth_throttler(work, f);
      continue;
    }
    const char* bandwidth = text_of(host_prop(old, f, "BandWidth"));
    if (!bandwidth) continue;
    const long long limit = std::strtoll(bandwidth, nullptr, 10);
    // Text that is no number parses as 0 and is skipped like an explicit 0. Values outside 32 bits
    // are skipped as well, because the cast below would change them.
    if (limit == 0 || limit > INT32_MAX || limit < INT32_MIN) continue;
    // One old limit becomes a full week: "512" sets 512 from 0 to 23 on each of the days 0 to 6.
    for (uint32_t day = 0; day < 7; ++day) work.set_bandwidth_for_time_segment(day, 0, 23, static_cast<int32_t>(limit));
    fresh->set_bandwidth_throttler(work, f);
  }
}

// Walks the row numbers from 0 until the lookup fails, so a row added to the table is copied
// without a change here.
void copy_scenario_rows(scenario_conf_c* old, scenario_conf_c* fresh) {
  scenario_rows_n::row_s r;
  for (uint32_t row = 0; scenario_rows_n::lookup(scenario_rows_n::SCENARIO, row, &r); ++row)
    copy_property(find_prop(old, r.object, r.label, old->tree()->root()),
                  find_prop(fresh, r.object, r.label, fresh->tree()->root()), fresh->tree());
}

void copy_host_rows(scenario_conf_c* old, scenario_conf_c* fresh) {
  const std::vector<uint64_t> hosts = hosts_of(fresh);
  scenario_rows_n::row_s r;
  for (uint32_t row = 0; scenario_rows_n::lookup(scenario_rows_n::HOST, row, &r); ++row) {
    // Flagged rows are copied from the root as well as below each host.
    if (r.flag)
      copy_property(find_prop(old, r.object, r.label, old->tree()->root()),
                    find_prop(fresh, r.object, r.label, fresh->tree()->root()), fresh->tree());
    for (uint64_t l : hosts)
      copy_property(find_prop(old, r.object, r.label, old->_host_item(l)),
                    find_prop(fresh, r.object, r.label, fresh->_host_item(l)), fresh->tree());
  }
}

// Runs after the row copy and overwrites its results: the old Host and Port of each replica become
// its virtual platform and the platform's port.
void repair_full_system_148(scenario_conf_c* old, scenario_conf_c* fresh) {
  for (uint64_t h : hosts_of(fresh)) {
    if (h == scenario_conf_c::master_index) continue;
    set_text(host_prop(fresh, h, "VirtualPlatformType"), "HyperV");
    set_text(host_prop(fresh, h, "VirtualPlatform"), text_of(host_prop(old, h, "Host")));
    set_text(host_prop(fresh, h, "VirtualPlatformPort"), text_of(host_prop(old, h, "Port")));
    const char* local = text_of(host_prop(old, h, "VMLocalDirectory"));
    // One old directory feeds two new properties. An empty or missing one leaves both as they are.
    if (local && *local) {
      set_text(host_prop(fresh, h, "storage_id"), local);
      set_text(host_prop(fresh, h, "VMStorage"), local);
    }
    const char* format = text_of(host_prop(old, h, "VirtualDiskFormat"));
    vkf_value_c disk(format ? format : "");
    // Either the text "0" or a name that converts to type 0 counts as dynamic. Without an old
    // format the result is "False".
    const bool dynamic = format && (same(format, "0") || disk.as_virtual_hard_disk_type() == 0);
    set_text(host_prop(fresh, h, "IsProvision"), dynamic ? "True" : "False");
    // These were properties of the whole scenario and now exist per host, so every replica
    // receives the same text. The null test keeps a missing one from blanking the new value.
    for (const char* label : {"CPUInfo", "MemoryInfo", "VirtualMachineName"}) {
      const char* text = text_of(scenario_prop(old, label));
      if (text) set_text(host_prop(fresh, h, label), text);
    }
  }
}

// Empties the old list, so a second move from the same list finds nothing. A list missing on
// either side makes this a no-op.
void move_list(scenario_conf_c* old, vkf_item_c* old_start, const char* old_label, scenario_conf_c* fresh,
               vkf_item_c* new_start, const char* new_label) {
  move_entries(data_in(old, old_label, old_start), old->tree(), data_in(fresh, new_label, new_start), fresh->tree());
}

void repair_before_158(scenario_conf_c* old, scenario_conf_c* fresh) {
  ZKTR_ENTRY("scenario_conf_c::repair_before_158");
  const uint32_t app = fresh->application();
  if (app == VKF_APP_FULL_SYSTEM) {
    if (fresh->product() == VKF_PRODUCT_HA) {
      vkf_item_c* old_switchover = object_in(old, "Switchover", old->tree()->root());
      vkf_item_c* new_switchover = object_in(fresh, "Switchover", fresh->tree()->root());
      move_list(old, old_switchover, "ListVirtualNetworkMappings", fresh, new_switchover,
                "ListVirtualNetworkMappingsSwitchover");
      const uint64_t first = fresh->host_tree()->next_host_index(scenario_conf_c::master_index);
      // Read from the new scenario, so it sees the value left by the row copy and by the repair
      // for version 148, which runs earlier.
      const char* platform_text = text_of(host_prop(fresh, first, "VirtualPlatformType"));
      vkf_value_c platform(platform_text ? platform_text : "");
      if (platform_text && platform.as_virtual_platform_type() == 4)
        if (vkf_item_c* dns = data_in(fresh, "VirtualMachineIPOnReplicainDNS", new_switchover))
          fresh->tree()->remove(dns);
    }
    for (uint64_t h : hosts_of(fresh))
      if (h != scenario_conf_c::master_index)
        move_list(old, old->_host_item(h), "ListVirtualNetworkMappings", fresh, fresh->_host_item(h),
                  "ListVirtualNetworkMappings");
  }
  // From here on only the two applications with scheduled bookmarks of their own remain. Their
  // separate flag and schedule are merged into common ones.
  if (app != VKF_APP_FULL_SYSTEM && app != VKF_APP_HYPER_V) return;
  vkf_item_c* old_master = old->_host_item(scenario_conf_c::master_index);
  vkf_item_c* new_master = fresh->_host_item(scenario_conf_c::master_index);
  if (!old_master || !new_master) return;
  const bool full = app == VKF_APP_FULL_SYSTEM;
  prop_s flag = host_prop(old, scenario_conf_c::master_index, full ? "P2VScheduledBookmarks" : "HyperVScheduledBookmarks");
  const char* schedule_label = full ? "SchedulerP2VBM" : "SchedulerHyperVBM";
  vkf_item_c* schedule = object_in(old, schedule_label, old_master);
  // An object with the right label but another id is treated as not found.
  if (schedule && !same(schedule->attribute_text("id"), "400")) {
    ZKTR_PRINT(TR_ERROR, "Unable to find xml node for scheduler %s during upgrade.\n", schedule_label);
    schedule = nullptr;
  }
  // Flag and schedule go together: if one is missing, neither is taken over.
  if (!flag || !schedule) return;
  set_text(host_prop(fresh, scenario_conf_c::master_index, "CommonDBScheduledBookmarks"), text_of(flag));
  vkf_item_c* target = object_in(fresh, "SchedulerDBBM", new_master);
  if (!target) return;
  vkf_week_scheduler_c source(schedule);
  vkf_week_scheduler_c bound(target);
  // The cast selects the assignment from a plain week_scheduler_c, which takes over the schedule's
  // contents, rather than one between two wrappers bound to different items.
  bound = static_cast<const week_scheduler_c&>(source);
}

// The ranges overlap, so an old scenario passes through several repairs in turn. A full system
// scenario of version 148 gets every step up to the conversion for versions below 167, while one
// of version 160 skips the repairs for 148, 158 and 159.
void repair_by_version(scenario_conf_c* old, scenario_conf_c* fresh, uint32_t v) {
  const uint32_t app = fresh->application();
  if (v <= 148 && app == VKF_APP_FULL_SYSTEM) repair_full_system_148(old, fresh);
  if (v < 158) {
    repair_before_158(old, fresh);
  } else if (app == VKF_APP_FULL_SYSTEM) {
    // The mapping lists are no host rows: the row copy leaves them behind.
    for (uint64_t h : hosts_of(fresh)) {
      if (h == scenario_conf_c::master_index) continue;
      fresh->update_network_mapping_properties(*old, h, false);
      if (fresh->product() == VKF_PRODUCT_HA) fresh->update_network_mapping_properties(*old, h, true);
    }
  }
  if (v < 159) {
    for (uint64_t h : hosts_of(fresh)) {
      prop_s level = host_prop(fresh, h, "SecureCommLevel");
      // The old on/off switch becomes level 1. When it was off or missing, the level stays as it
      // is.
      if (level && is_true(host_prop(old, h, "SecureCommunication"))) set_text(level, "1");
    }
  }
  if (v < 166)
    for (uint64_t h : hosts_of(fresh))
      if (h != scenario_conf_c::master_index) set_text(host_prop(fresh, h, "EBSVolumeType"), "standard");
  // At most one conversion runs: 166 takes the first, 167 and 168 the second, and from 169 on the
  // values stay untouched. It relies on the key set on the new scenario before the copy.
  if (v < 167)
    convert_protected_values(PROTECT_R_TO_S, fresh);
  else if (v == 167 || v == 168)
    convert_protected_values(PROTECT_F_TO_S, fresh);
  if (app == VKF_APP_HYPER_V)
    move_list(old, object_in(old, "Switchover", old->tree()->root()), "ListVirtualNetworkMappings", fresh,
              object_in(fresh, "Switchover", fresh->tree()->root()), "ListVirtualNetworkMappings");
  vkf_item_c* backup = data_in(fresh, "ListMonitorBackupVM", fresh->tree()->root());
  if (backup) {
    // Cleared first, so that entries from the definition or from an earlier step do not stand
    // beside the moved ones. If the old scenario has no such list, the new one ends up empty.
    fresh->tree()->remove_children(backup);
    move_entries(data_in(old, "ListMonitorBackupVM", old->tree()->root()), old->tree(), backup, fresh->tree());
  }
}

}  // namespace

// Takes ownership of old. On success old is destroyed and a new object returned; on failure the
// same pointer comes back, still in its early form. Callers must go on with the returned pointer
// only.
scenario_conf_c* scenario_conf_c::_translate_from_early_version(scenario_conf_c* old, uint32_t old_version) {
  ZKTR_ENTRY("scenario_conf_c::_translate_from_early_version");
  if (!old) return nullptr;
  generic_conf_c* generic = generic_configurator();
  if (!generic) {
    ZKTR_PRINT(TR_ERROR, "Unable to translate scenario of version %u, Generic Configurator is missing\n", old_version);
    return old;
  }
  if (old_version < 104) repair_very_old(old);
  // From here every return deletes the old scenario unless it is released first.
  std::unique_ptr<scenario_conf_c> owner(old);
  scenario_conf_c* fresh = new_from_definition(generic, old);
  if (!fresh) {
    ZKTR_PRINT(TR_ERROR, "Unable to translate scenario of version %u, no Scenario definition\n", old_version);
    return owner.release();
  }
  // Secrets are converted under the key the old scenario was given.
  fresh->set_key(old->key());
  // Has to precede all copying, because the steps below address hosts of both trees by the same
  // index.
  align_hosts(old, fresh);
  if (ZKTR_IS_SET(TR_DEBUG)) {
    utl_stream_c source, destination;
    ZKTR_PRINT(TR_DEBUG, "Source ReplTree: %s\n", old->repl_tree_text(source));
    ZKTR_PRINT(TR_DEBUG, "Destin ReplTree: %s\n", fresh->repl_tree_text(destination));
  }
  copy_root_dirs(old, fresh);
  move_externals(old, fresh);
  copy_schedules_and_throttlers(old, fresh);
  copy_scenario_rows(old, fresh);
  copy_host_rows(old, fresh);
  // Comes last, because it corrects values that the copies have written and moves lists out of the
  // old tree.
  repair_by_version(old, fresh, old_version);
  return fresh;
}

scenario_conf_c* scenario_conf_c::_translate_group_from_early_version(scenario_conf_c* old) {
  ZKTR_ENTRY("scenario_conf_c::_translate_group_from_early_version");
  // Anything that is not a group is handed back untouched, and so is null.
  if (!old || !old->is_group()) return old;
  std::unique_ptr<scenario_conf_c> owner(old);
  scenario_conf_c* fresh = create_new_group_conf();
  if (!fresh) return owner.release();
  vkf_item_c* old_root = old->tree()->root();
  vkf_item_c* new_root = fresh->tree()->root();
  // These lists are moved before the rows are copied. Should a row name one of them too, it finds
  // the old list empty and adds nothing twice.
  for (const char* list : {"ScenarioList", "HostList", "FailoverScenarioList", "ScenarioRedundancyList"})
    move_entries(data_in(old, list, old_root), old->tree(), data_in(fresh, list, new_root), fresh->tree());
  scenario_rows_n::row_s r;
  for (uint32_t row = 0; row < vkf_tables_n::group_rows && scenario_rows_n::lookup(scenario_rows_n::GROUP, row, &r);
       ++row) {
    // Both describe the old document itself, so the new group keeps the ones it was created with.
    if (same(r.label, "Group_VersionNumber") || same(r.label, "Signature")) continue;
    copy_property(find_prop(old, r.object, r.label, old_root), find_prop(fresh, r.object, r.label, new_root),
                  fresh->tree());
  }
  return fresh;
}
