// The parts of a scenario that come from the built-in definition: a new
// scenario, a new replica, a new root directory on every host, and an object
// put back to its defaults. All take copies from the process-wide generic
// configurator, adapted to this scenario's product, application and
// assured-recovery flag.
#include <cstring>

#include "scenario_conf/generic_conf.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/digest.h"

using scenario_rows_n::has_label;

namespace {

using ull = unsigned long long;


// The next element below start in document order that still belongs to
// start's own host: neither external contents nor a nested host are entered.
xml_item_c* next_own(const xml_item_c* item, const xml_item_c* start) {
  const vkf_item_c* v = vkf_item_c::from(item);
  const bool skip = item != start && (!v || v->is_external() || (v->is_object() && has_label(item, "ReplNode")));
  return static_cast<xml_item_c*>(generic_links_n::next_in_order(item, skip, start));
}

vkf_item_c* own_object(xml_item_c* start, const char* label) {
  for (xml_item_c* i = start ? next_own(start, start) : nullptr; i; i = next_own(i, start)) {
    vkf_item_c* v = vkf_item_c::from(i);
    if (v && v->is_object() && has_label(i, label)) return v;
  }
  return nullptr;
}

vkf_item_c* own_data(xml_item_c* start, const char* label) {
  for (xml_item_c* i = start ? next_own(start, start) : nullptr; i; i = next_own(i, start)) {
    vkf_item_c* v = vkf_item_c::from(i);
    if (v && v->is_data() && has_label(i, label)) return v;
  }
  return nullptr;
}

void set_own_val(xml_item_c* start, const char* label, const char* val) {
  if (vkf_item_c* d = own_data(start, label)) d->set_attribute("val", val);
}

void set_own_status(xml_item_c* start, const char* label, const char* status) {
  vkf_item_c* o = own_object(start, label);
  if (o && o->find_attribute("status")) o->set_attribute("status", status);
}

void delete_detached(xml_item_c* item) {
  if (!item) return;
  generic_links_n::unlink(item);
  delete item;
}

}  // namespace

scenario_conf_c::scenario_conf_c() : scenario_conf_c(nullptr) {
  ZKTR_ENTRY("scenario_conf_c::scenario_conf_c");
  set_header(1, 0, 0, false);
  generic_conf_c* generic = generic_configurator();
  vkf_item_c* root = generic ? generic->get_default_object(0, _product, _application, false) : nullptr;
  if (!root) {
    ZKTR_PRINT(TR_ERROR, "Unable to create new scenario, no generic configurator\n");
    return;
  }
  const mixed_vkf_xml_tree_c* source = generic->tree();
  if (!_tree->version() && !_tree->encoding() && !_tree->style_sheet()) {
    if (source->version()) _tree->set_version(source->version());
    if (source->encoding()) _tree->set_encoding(source->encoding());
    if (source->style_sheet()) _tree->set_style_sheet(source->style_sheet());
  }
  _tree->add_child(root, nullptr, true);
  _build_host_tree(nullptr);
  _hosts->set_root_dir_ids(nullptr);
  const auto id = static_cast<uint32_t>(utl_n::generate_unique_id64() & 0xFFFFFFFFull);
  _set_scenario_data(scenario_row::scenario_id, vkf_value_c(id));
}

// ----------------------------------------------------------------- replicas

uint64_t scenario_conf_c::add_replica(uint64_t parent) {
  ZKTR_ENTRY("scenario_conf_c::add_replica");
  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return 0;
  vkf_item_c* parent_item = _host_item(parent);
  if (!parent_item) {
    ZKTR_PRINT(TR_ERROR, "Unable to add replica to host #%llu\n", static_cast<ull>(parent));
    return 0;
  }
  auto scenario_flag = [&](const char* label) {
    const int64_t row = scenario_rows_n::find(scenario_rows_n::SCENARIO, nullptr, label);
    vkf_value_c v;
    return row >= 0 && _get_scenario_data(static_cast<uint32_t>(row), v).as_bool();
  };
  // No templates directory is known here: a template replica cannot be read
  // and the built-in one is taken.
  const int64_t template_row = scenario_rows_n::find(scenario_rows_n::SCENARIO, nullptr, "TemplateID");
  if (template_row >= 0) {
    vkf_value_c v;
    const long template_id = _get_scenario_data(static_cast<uint32_t>(template_row), v).as_long();
    if (template_id > 0)
      ZKTR_PRINT(TR_ERROR, "Unable to use template id=%d, templates directory is not set\n",
                 static_cast<int>(template_id));
  }
  generic_conf_c* generic = generic_configurator();
  vkf_item_c* copy = generic ? generic->get_default_object(17, _product, _application, assured_recovery()) : nullptr;
  if (!copy) {
    ZKTR_PRINT(TR_ERROR, "Unable to add replica to host #%llu, no replica definition\n", static_cast<ull>(parent));
    return 0;
  }
  const uint64_t n = _hosts->add_host(parent, 0);
  host_index_tree_c::host_index_node_s* node = n ? _hosts->find_host_node(n) : nullptr;
  if (!node) {
    ZKTR_PRINT(TR_ERROR, "Unable to add replica to host #%llu\n", static_cast<ull>(parent));
    delete copy;
    return 0;
  }
  if (vkf_item_c* index = own_data(own_object(copy, "CommonHostProps"), "Index"))
    index->set_attribute("val", static_cast<unsigned long long>(n));

  // One root directory per master root directory, like the master's.
  auto* dirs = new array_ct<root_dir_c>();
  array_ct<root_dir_c>* master = _hosts->host_root_dirs(master_index);
  vkf_item_c* first = own_object(copy, "RootDir");
  if (first && (!master || !master->count())) {
    delete_detached(first);
  } else if (first) {
    xml_item_c* previous = first;
    for (size_t k = 0; k < master->count(); ++k) {
      vkf_item_c* item = first;
      if (k > 0) {
        item = new vkf_item_c(*first, true);
        generic_links_n::link_before(item, previous->parent(), previous->next_sibling());
      }
      previous = item;
      auto* dir = new vkf_root_dir_c(item);
      const root_dir_c* m = master->at(k);
      if (m) {
        dir->set_path(m->path() ? m->path() : "");
        dir->set_auto_created(m->is_auto_created());
        dir->set_id(m->id());
      }
      dirs->add(dir);
    }
  }

  if (scenario_flag("KeldraneIntegrated")) {
    set_own_status(copy, "Suspend", "False");
    set_own_status(copy, "AssuredRecoveryObj", "False");
    set_own_val(copy, "OffLineShadowCopy", "False");
    set_own_val(copy, "ShadowCopy", "False");
  }
  if (scenario_flag("KeldraneQ5QIntegrated")) set_own_val(copy, "Number", "1");

  // The new replica starts with its parent's compression and registry keys.
  if (vkf_item_c* compress = own_data(parent_item, "Compress")) {
    const char* val = compress->attribute_text("val");
    set_own_val(copy, "Compress", val ? val : "");
  }
  for (const char* list : {"ListRegistryPaths_32", "ListRegistryPaths_64"}) {
    vkf_item_c* from = own_data(own_object(parent_item, list), "RegistryPaths");
    vkf_item_c* to = own_data(own_object(copy, list), "RegistryPaths");
    if (!from || !to) continue;
    auto* taken = new vkf_item_c(*from, true);
    generic_links_n::link_before(taken, to->parent(), to);
    delete_detached(to);
  }

  node->item = copy;
  node->root_dirs = dirs;
  _tree->add_child(copy, parent_item, true);
  return n;
}

// ----------------------------------------------------------------- root directories

vkf_root_dir_c* scenario_conf_c::_add_root_dir(const char* path, bool db_dir, uint32_t id) {
  ZKTR_ENTRY("scenario_conf_c::_add_root_dir");
  generic_conf_c* generic = generic_configurator();
  if (!generic) {
    ZKTR_PRINT(TR_ERROR, "Unable to add RootDir, no RootDir definition\n");
    return nullptr;
  }
  if (!id) id = utl_n::generate_unique_id32();
  vkf_root_dir_c* added = nullptr;
  for (uint64_t h = master_index; h; h = _hosts->next_host_index(h)) {
    vkf_item_c* list = own_data(_host_item(h), "ListRootDirs");
    array_ct<root_dir_c>* dirs = _hosts->host_root_dirs(h);
    if (!list || !dirs) continue;
    vkf_item_c* item = generic->get_default_object(25, _product, _application, assured_recovery());
    if (!item) {
      ZKTR_PRINT(TR_ERROR, "Unable to add RootDir, no RootDir definition\n");
      return added;
    }
    _tree->add_child(item, list, true);
    auto* dir = new vkf_root_dir_c(item);
    dir->set_auto_created(db_dir);
    dir->set_id(id);
    // Replicas keep an empty path until they are given their own; setting
    // the master's fills the empty ones.
    if (path && h == master_index) dir->set_path(path);
    dirs->add(dir);
    if (h == master_index) added = dir;
  }
  return added;
}
