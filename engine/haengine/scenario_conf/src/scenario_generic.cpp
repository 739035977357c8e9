// Generic objects under the scenario's "External" object, and the schedule and
// throttler objects read and written through their property objects.
#include <cstdlib>
#include <cstring>
#include <string>

#include "mtk/sync.h"
#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_bandwidth_throttler.h"
#include "scenario_conf/vkf_cdp.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_week_scheduler.h"
#include "scenario_conf/week_scheduler.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"

namespace {

const char* const k_external = "External";

// 0 for a missing, non-numeric or out-of-range "id".
int32_t item_object_id(const xml_item_c* item) {
  const char* text = item ? item->attribute_text("id") : nullptr;
  if (!text || !*text) return 0;
  char* end = nullptr;
  const long long n = std::strtoll(text, &end, 10);
  if (*end || n <= 0 || n > INT32_MAX) return 0;
  return static_cast<int32_t>(n);
}

bool is_free(const xml_item_c* item) {
  return !item->parent() && !item->previous_sibling() && !item->next_sibling();
}

// Readers share the scenario lock, so two may make the same object at once;
// every caller must get the one that stays cached.
conf_c* cache_first_made(ptr_list_ct<conf_c>& cache, conf_c* made) {
  mtk_lock_c lock(cache.cs());
  for (conf_c* o = cache.first(); o; o = cache.next(o))
    if (o->id() == made->id()) {
      delete made;
      return o;
    }
  cache.append(made);
  return made;
}

}  // namespace

xml_item_c* scenario_conf_c::_find_external() const {
  vkf_item_c* root = _tree ? _tree->root() : nullptr;
  if (!root) return nullptr;
  if (scenario_rows_n::has_label(root, k_external)) return root;
  return _find_object(k_external, FIND_OBJECTS, root, false);
}

xml_item_c* scenario_conf_c::_external_child(xml_item_c* external, int32_t object_id) {
  const std::string wanted = std::to_string(object_id);
  for (xml_item_c* c = external ? external->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
    const char* id = c->attribute_text("id");
    if (id && wanted == id) return c;
  }
  return nullptr;
}

conf_c* scenario_conf_c::_find_generic_object(int32_t object_id, bool take_out) {
  mtk_lock_c lock(_generic_objects.cs());
  for (conf_c* o = _generic_objects.first(); o; o = _generic_objects.next(o)) {
    if (o->id() != object_id) continue;
    if (take_out) _generic_objects.remove_current(o);
    return o;
  }
  return nullptr;
}

conf_c* scenario_conf_c::_new_generic_object(int32_t object_id) {
  ZKTR_ENTRY("scenario_conf_c::_new_generic_object");
  xml_item_c* external = _find_external();
  if (!external) {
    ZKTR_PRINT(TR_NOTE, "Unable to find object %s with ID=%u in \"%s\"\n", k_external,
               static_cast<unsigned>(object_id), _get_scenario_name());
    return nullptr;
  }
  conf_c* made = conf_object_creator_c::create_by_id(object_id, _external_child(external, object_id));
  if (!made) {
    ZKTR_PRINT(TR_ERROR, "Fabric returned zero for object with id=%u in \"%s\", Scenario name %s\n",
               static_cast<unsigned>(object_id), k_external, _get_scenario_name());
  }
  return made;
}

conf_c* scenario_conf_c::_get_generic_object(xml_item_c* item) {
  const int32_t object_id = item_object_id(item);
  if (object_id == 0) return nullptr;
  if (conf_c* cached = _find_generic_object(object_id, false)) return cached;
  conf_c* made = conf_object_creator_c::create_by_id(object_id, item);
  return made ? cache_first_made(_generic_objects, made) : nullptr;
}

conf_c* scenario_conf_c::get_generic_object(int32_t object_id) {
  ZKTR_ENTRY("scenario_conf_c::get_generic_object");
  multi_reader_lock_c guard(_lock);
  if (conf_c* cached = _find_generic_object(object_id, false)) return cached;
  conf_c* made = _new_generic_object(object_id);
  return made ? cache_first_made(_generic_objects, made) : nullptr;
}

conf_c* scenario_conf_c::create_new_generic_object(int32_t object_id) {
  multi_reader_lock_c guard(_lock);
  return _new_generic_object(object_id);
}

bool scenario_conf_c::set_generic_object(conf_c* object) {
  ZKTR_ENTRY("scenario_conf_c::set_generic_object");
  if (!object) return false;
  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  const int32_t object_id = object->id();
  xml_item_c* external = _find_external();
  if (!external) {
    ZKTR_PRINT(TR_ERROR, "Unable to find object %s with ID=%u in \"%s\"\n", k_external,
               static_cast<unsigned>(object_id), _get_scenario_name());
    return false;
  }
  xml_item_c* old_child = _external_child(external, object_id);
  xml_item_c* item = object->make_scenario_item();
  if (!item) {
    ZKTR_PRINT(TR_ERROR, "Object %s(id=%u) returned zero VKF node for \"%s\"\n", k_external,
               static_cast<unsigned>(object_id), _get_scenario_name());
    return false;
  }
  if (!is_free(item)) {
    // Not ours to place or free: the object keeps it elsewhere.
    ZKTR_PRINT(TR_ERROR, "Object %s(id=%u) returned a linked VKF node for \"%s\"\n", k_external,
               static_cast<unsigned>(object_id), _get_scenario_name());
    return false;
  }
  if (object == _find_generic_object(object_id, false)) {
    // Dropping the cached object below would destroy the caller's.
    delete item;
    ZKTR_PRINT(TR_ERROR, "Object %s(id=%u) is the cached object of \"%s\"\n", k_external,
               static_cast<unsigned>(object_id), _get_scenario_name());
    return false;
  }
  // The cached object no longer matches the item; the next look-up makes it
  // again from the new one.
  delete _find_generic_object(object_id, true);
  generic_node_c* before = nullptr;
  if (old_child) {
    before = old_child->next_sibling();
    generic_links_n::unlink(old_child);
    delete old_child;
  }
  generic_links_n::link_before(item, external, before);
  return true;
}

bool scenario_conf_c::remove_generic_object(int32_t object_id) {
  ZKTR_ENTRY("scenario_conf_c::remove_generic_object");
  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  delete _find_generic_object(object_id, true);
  xml_item_c* child = _external_child(_find_external(), object_id);
  if (!child) return false;
  generic_links_n::unlink(child);
  delete child;
  return true;
}

vkf_item_c* scenario_conf_c::_find_scheduler_node(uint32_t schedule_row, uint64_t host) {
  ZKTR_ENTRY("scenario_conf_c::_find_scheduler_node");
  vkf_item_c* start = _tree->root();
  if (host != 0) {
    start = _host_item(host);
    if (!start) {
      ZKTR_PRINT(TR_ERROR, "Unable to find host node with index %llu\n", static_cast<unsigned long long>(host));
      return nullptr;
    }
  }
  const vkf_index_tables_c* tables = vkf_index_tables();
  const char* label = tables ? tables->object_label(schedule_row) : nullptr;
  vkf_item_c* node = nullptr;
  if (label) node = scenario_rows_n::has_label(start, label) ? start : _find_object(label, FIND_OBJECTS, start, false);
  const char* id = node ? node->attribute_text("id") : nullptr;
  if (!id || std::strcmp(id, "400") != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to find xml node for sheduler %s\n", label ? label : "");
    return nullptr;
  }
  return node;
}

bool scenario_conf_c::get_scheduler(week_scheduler_c& schedule, uint32_t schedule_row, uint64_t host) {
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  vkf_item_c* node = _find_scheduler_node(schedule_row, host);
  if (!node) return false;
  vkf_week_scheduler_c bound(node);
  schedule = static_cast<const week_scheduler_c&>(bound);
  return true;
}

bool scenario_conf_c::set_scheduler(const week_scheduler_c& schedule, uint32_t schedule_row, uint64_t host) {
  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  vkf_item_c* node = _find_scheduler_node(schedule_row, host);
  if (!node) return false;
  vkf_week_scheduler_c bound(node);
  bound = schedule;
  return true;
}

vkf_item_c* scenario_conf_c::_find_bandwidth_throttler_node(uint64_t host) {
  ZKTR_ENTRY("scenario_conf_c::_find_bandwidth_throttler_node");
  vkf_item_c* start = host != 0 ? _host_item(host) : nullptr;
  // The management side (the parent of the master, -2 in 32 bits) is no host of
  // the tree: not finding it is no error; and a host without a throttler has no limit.
  if (!start) {
    ZKTR_PRINT(host == manager_index ? TR_DEBUG : TR_ERROR, "Unable to find host node #%llu\n",
               static_cast<unsigned long long>(host));
    return nullptr;
  }
  const char* label = host == master_index ? "IOThrottler" : "BandwidthThrottler";
  vkf_item_c* node = _find_object(label, FIND_OBJECTS, start, false);
  if (!node) ZKTR_PRINT(TR_DEBUG, "Unable to find object %s of host #%llu\n", label, static_cast<unsigned long long>(host));
  return node;
}

bool scenario_conf_c::get_bandwidth_throttler(bandwidth_throttler_c& limits, uint64_t host) {
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  vkf_item_c* node = _find_bandwidth_throttler_node(host);
  if (!node) return false;
  vkf_bandwidth_throttler_c bound(node);
  limits = static_cast<const bandwidth_throttler_c&>(bound);
  return true;
}

bool scenario_conf_c::set_bandwidth_throttler(const bandwidth_throttler_c& limits, uint64_t host) {
  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  vkf_item_c* node = _find_bandwidth_throttler_node(host);
  if (!node) return false;
  _tree->remove_children(node);
  return vkf_bandwidth_throttler_c::write_bandwidth_table(limits, node, _tree);
}
