// Reading properties by table row, list properties, the scenario's name and
// signature, and the master-replica switch of derived scenarios.
#include <memory>

#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

// ------------------------------------------------------------ row look-ups

namespace scenario_rows_n {

// An item without a label does not match, since same() is false when either text is null.
bool has_label(const xml_item_c* item, const char* label) {
  return item && same(item->attribute_text("label"), label);
}

// Each table numbers its own rows, so a row number has a meaning only together with its table. On
// false, out may be partly written: the flag is set before the result is tested, and the texts can
// still be null.
bool lookup(table_e table, uint32_t row, row_s* out) {
  const vkf_index_tables_c* tables = vkf_index_tables();
  if (!tables || !out) return false;
  bool found = false;
  switch (table) {
    case SCENARIO:
      found = tables->scenario_row(row, &out->object_row, &out->label);
      out->flag = tables->row_flag(VKF_SCENARIO_TABLE, row);
      break;
    case HOST:
      found = tables->host_row(row, &out->object_row, &out->label);
      out->flag = tables->row_flag(VKF_HOST_TABLE, row);
      break;
    case GROUP:
      found = tables->group_row(row, &out->object_row, &out->label);
      out->flag = tables->row_flag(VKF_GROUP_TABLE, row);
      break;
  }
  if (!found) return false;
  out->object = tables->object_label(out->object_row);
  return out->object && out->label;
}

// Without an object label the first row with the property label wins, whatever object it belongs
// to. The bound of 100000 stops the loop even if the table never reports an end.
int64_t find(table_e table, const char* object_label, const char* label) {
  row_s row;
  // Rows are numbered without gaps from 0; the first unknown one ends the table.
  for (uint32_t r = 0; r < 100000 && lookup(table, r, &row); ++r)
    if (same(row.label, label) && (!object_label || same(row.object, object_label))) return r;
  return -1;
}

xml_item_c* next_in_subtree(const xml_item_c* item, const xml_item_c* limit) {
  const vkf_item_c* v = vkf_item_c::from(item);
  // Skipping makes the walk go past the item without visiting its children; the external item
  // itself is still returned to the caller.
  const bool skip = !v || v->is_external();
  return static_cast<xml_item_c*>(generic_links_n::next_in_order(item, skip, limit));
}

// The walk starts behind the given item, so the item itself is not a candidate even if its label
// fits.
vkf_item_c* find_data_below(const xml_item_c* item, const char* label) {
  if (!item) return nullptr;
  for (xml_item_c* i = next_in_subtree(item, item); i; i = next_in_subtree(i, item)) {
    vkf_item_c* v = vkf_item_c::from(i);
    if (v && v->is_data() && has_label(i, label)) return v;
  }
  return nullptr;
}

}  // namespace scenario_rows_n

using scenario_rows_n::has_label;
using scenario_rows_n::same;

namespace {

using ull = unsigned long long;

}  // namespace

// ------------------------------------------------------------ by row

vkf_value_c& scenario_conf_c::_read_found(labeled_value_c* property, vkf_item_c* holder, const char* label,
                                          vkf_value_c& value) const {
  // Both parts are needed: the property holds the text, and the holder decides the type that text
  // is read as.
  if (property && holder) {
    _read_property(property, holder, value);
    return value;
  }
  utl_stream_c text;
  text << "Unable to find node with property " << label;
  value.set_lookup_error(text.c_str());
  return value;
}

// Failures are reported inside the value, so callers test lookup_failed() rather than the returned
// reference. The caller holds the lock that belongs to the table.
vkf_value_c& scenario_conf_c::_get_row(row_table_e table, uint32_t row, vkf_value_c& value) {
  // Callers may reuse one value for several rows, so an earlier result or error has to be cleared
  // first.
  value.clear();
  scenario_rows_n::row_s r;
  const auto kind = table == GROUP_ROWS ? scenario_rows_n::GROUP : scenario_rows_n::SCENARIO;
  if (!scenario_rows_n::lookup(kind, row, &r)) {
    value.set_lookup_error("Lookup Error");
    return value;
  }
  vkf_item_c* holder = nullptr;
  labeled_value_c* property = _find_property(r.object, r.label, nullptr, &holder);
  return _read_found(property, holder, r.label, value);
}

vkf_value_c& scenario_conf_c::_get_scenario_data(uint32_t row, vkf_value_c& value) {
  return _get_row(SCENARIO_ROWS, row, value);
}

vkf_value_c& scenario_conf_c::_get_group_data(uint32_t row, vkf_value_c& value) {
  return _get_row(GROUP_ROWS, row, value);
}

// Public form that takes the reader lock; _get_scenario_data relies on its caller for that.
vkf_value_c& scenario_conf_c::get_scenario_data(uint32_t row, vkf_value_c& value) {
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(&value)) return value;
  return _get_scenario_data(row, value);
}

namespace {
// Returns a std::string because the callers' vkf_value_c is a local that ends with their call. A
// failed lookup becomes "", the same as an empty property.
std::string row_text_of(vkf_value_c& v) {
  const char* t = v.lookup_failed() ? nullptr : v.as_text();
  return t ? t : "";
}
}  // namespace

std::string scenario_conf_c::scenario_text(uint32_t row) {
  vkf_value_c v;
  return row_text_of(get_scenario_data(row, v));
}

std::string scenario_conf_c::host_text(uint32_t row, uint64_t host) {
  vkf_value_c v;
  return row_text_of(get_host_data(row, host, v));
}

// A property that cannot be found reads as false; callers that must tell this from a real false
// use get_scenario_data.
bool scenario_conf_c::scenario_flag(uint32_t row) {
  vkf_value_c v;
  get_scenario_data(row, v);
  return !v.lookup_failed() && v.as_bool();
}

bool scenario_conf_c::host_flag(uint32_t row, uint64_t host) {
  vkf_value_c v;
  get_host_data(row, host, v);
  return !v.lookup_failed() && v.as_bool();
}

// Group rows are guarded by _group_lock, not by _lock, in reading as well as in set_group_data.
vkf_value_c& scenario_conf_c::get_group_data(uint32_t row, vkf_value_c& value) {
  multi_reader_lock_c guard(_group_lock);
  if (!_check_mixed_tree(&value)) return value;
  return _get_group_data(row, value);
}

// The path goes into the caller's stream. Null means an unknown row, an unknown host or a property
// that host does not have. The caller holds the lock.
const char* scenario_conf_c::_host_data_path(uint32_t host_row, uint64_t host, utl_stream_c& stream) {
  scenario_rows_n::row_s r;
  if (!scenario_rows_n::lookup(scenario_rows_n::HOST, host_row, &r)) return nullptr;
  // The Manager has no host item here; its properties are searched from the root of the tree.
  vkf_item_c* start = host == manager_index ? _tree->root() : _host_item(host);
  if (!start) return nullptr;
  vkf_item_c* holder = nullptr;
  if (!_find_property(r.object, r.label, start, &holder) || !holder) return nullptr;
  return holder->get_path(stream);
}

const char* scenario_conf_c::scenario_data_path(uint32_t row, utl_stream_c& stream) {
  multi_reader_lock_c guard(_lock);
  scenario_rows_n::row_s r;
  if (!_check_mixed_tree(nullptr) || !scenario_rows_n::lookup(scenario_rows_n::SCENARIO, row, &r)) return nullptr;
  vkf_item_c* holder = nullptr;
  if (!_find_property(r.object, r.label, nullptr, &holder) || !holder) return nullptr;
  return holder->get_path(stream);
}

// Valid rows are 0 to object_rows - 1, so object_rows itself is the answer for not found, and
// callers compare against it before using the result. Only the index tables are read, which is why
// no scenario lock is taken.
uint32_t scenario_conf_c::object_index_by_name(const char* label) {
  const vkf_index_tables_c* tables = vkf_index_tables();
  if (!tables || !label || !*label) return vkf_tables_n::object_rows;
  for (uint32_t r = 0; r < vkf_tables_n::object_rows; ++r)
    if (same(tables->object_label(r), label)) return r;
  return vkf_tables_n::object_rows;
}

// ------------------------------------------------------------ lists

void scenario_conf_c::_read_list_strings(vkf_item_c* list, vkf_value_c& value) const {
  vkf_string_array_c strings;
  for (xml_item_c* e = list ? list->first_child_item() : nullptr; e; e = e->next_sibling_item()) {
    const char* val = e->attribute_text("val");
    // An entry without "val" is kept as "", so that the count and positions of the strings match
    // the children of the list.
    strings.add(val ? val : "");
  }
  // The content of a list is carried in the array alone; its text is left empty.
  value.set_text("");
  value.set_string_array(&strings);
}

// A new entry takes over the list's own label, unless one is given, and the type named in the
// list's "val".
void scenario_conf_c::_add_list_entry(vkf_item_c* list, const char* text, const char* label) {
  if (!list) return;
  const char* own = list->attribute_text("label");
  const char* type = list->attribute_text("val");
  vkf_item_c* entry = vkf_item_c::new_data(label ? label : own ? own : "", text ? text : "", type ? type : "");
  // The tree owns the entry once it is added; if adding fails it still belongs to this method and
  // is deleted here.
  if (!_tree->add_child(entry, list, true)) delete entry;
}

// Replaces the whole content of the list instead of merging, so an empty array empties it. All
// strings are checked before the first change: if the third of three does not fit, the old entries
// are still complete.
bool scenario_conf_c::_recive_array_chars(vkf_item_c* list, vkf_value_c& value, bool skip_check) {
  ZKTR_ENTRY("scenario_conf_c::_recive_array_chars");
  if (!list) return false;
  const vkf_string_array_c* strings = value.string_array();
  if (!strings) {
    ZKTR_PRINT(TR_ERROR, "Unable to set list strings, input is invalid\n");
    return false;
  }
  if (!skip_check) {
    uint32_t enumeration = VKF_ENUM_COUNT;
    const uint32_t type = vkf_type_kind(list->attribute_text("val"), &enumeration);
    for (size_t i = 0; i < strings->count(); ++i) {
      if (!vkf_enum_c::data_fits_type(strings->at(i), type, enumeration, list)) {
        ZKTR_PRINT(TR_ERROR, "Unable to set list strings, value \"%s\" doesn't fit type\n", strings->at(i));
        return false;
      }
    }
  }
  // The value may be a list read from this very item: copy before removing.
  vkf_string_array_c copy(*strings);
  _tree->remove_children(list);
  for (size_t i = 0; i < copy.count(); ++i) _add_list_entry(list, copy.at(i), list->attribute_text("label"));
  return true;
}

// ------------------------------------------------------------ name and signature

const char* scenario_conf_c::_get_scenario_name() {
  // Missing tree, missing property and empty name all end in the same "UnKnown", so the result is
  // never null.
  vkf_item_c* root = _tree ? _tree->root() : nullptr;
  labeled_value_c* name = root ? _find_property(root->attribute_text("label"), "ScenarioName", root, nullptr) : nullptr;
  const char* text = name ? name->get_text() : nullptr;
  return text && *text ? text : "UnKnown";
}

// "" means that the tree check failed, in contrast to the "UnKnown" of a usable scenario without a
// name.
const char* scenario_conf_c::get_scenario_name() {
  multi_reader_lock_c guard(_lock);
  return _check_mixed_tree(nullptr) ? _get_scenario_name() : "";
}

// Reads the number stored in the scenario; scen_signature computes one from the content. 0 stands
// for a missing or unreadable signature.
uint64_t scenario_conf_c::get_signature() {
  multi_reader_lock_c guard(_lock);
  vkf_item_c* root = _check_mixed_tree(nullptr) ? _tree->root() : nullptr;
  labeled_value_c* signature = root ? _find_property(root->attribute_text("label"), "Signature", root, nullptr) : nullptr;
  if (!signature) return 0;
  vkf_value_c value(signature->get_text());
  const uint64_t number = value.as_uint64();
  // The error state is asked after the conversion, so a text that is not a number gives 0 and not
  // a partial result.
  return value.is_error() ? 0 : number;
}

uint64_t scenario_conf_c::scen_signature() {
  utl_stream_c text;
  {
    // The lock covers only the copying and writing out. The digest is taken from the local text
    // after the lock is released, so writers do not wait for it.
    multi_reader_lock_c guard(_lock);
    if (!_check_mixed_tree(nullptr)) return 0;
    size_t nodes = 0;
    for (xml_item_c* i = _tree->root(); i; i = static_cast<xml_item_c*>(generic_links_n::next_in_order(i, false, _tree->root())))
      ++nodes;
    // Makes room in one step from a rough size of 120 per node, so 1000 nodes ask for 120000. The
    // figure has no influence on the digest.
    text._add_memory(nodes * 120);
    // The digest leaves out the stored "Signature", which holds the digest itself.
    vkf_conf_c copy(new mixed_vkf_xml_tree_c(*_tree));
    // The item is taken out of a private copy. The scenario's own tree is not changed, which is
    // why a reader lock is enough.
    if (vkf_item_c* signature = copy._find_object("Signature", FIND_DATA, copy.tree()->root(), false))
      copy.tree()->remove(signature);
    copy.save_to_stream(text);
  }
  return md5_hash64(text.c_str(), text.length());
}

// ------------------------------------------------------------ master-replica switch

bool scenario_conf_c::_switch_master_replica_props(uint64_t replica) {
  // Runs after make_root, so the indexes already have their new meaning: m is the former replica
  // that is now the master, and s is the old master, now found under the replica's index.
  vkf_item_c* m = _host_item(master_index);
  vkf_item_c* s = _host_item(replica);
  if (!m || !s || m == s) return false;
  bool result = false;
  vkf_item_c* m_specific = _find_object("SpecificReplicaProps", FIND_OBJECTS, m, true);
  vkf_item_c* m_common = _find_object("CommonHostProps", FIND_OBJECTS, m, true);
  vkf_item_c* s_common = _find_object("CommonHostProps", FIND_OBJECTS, s, true);
  if (m_specific && m_common && s_common) {
    // The replica-only properties move from the new master to the old one. unlink detaches the
    // item without destroying it, because the same item is inserted again on the next line.
    _tree->unlink(m_specific);
    _tree->insert_sibling(m_specific, s_common, true);
    // The throttler goes the opposite way, to the new master. Its present one is removed first so
    // that it does not end up with two, and the old master's is removed after copying.
    if (vkf_item_c* s_throttler = _find_object("IOThrottler", FIND_OBJECTS, s_common, true)) {
      if (vkf_item_c* m_throttler = _find_object("IOThrottler", FIND_OBJECTS, m_common, true))
        _tree->remove(m_throttler);
      vkf_item_c* copy = new vkf_item_c(*s_throttler, true);
      if (!_tree->add_child(copy, m_common, true)) delete copy;
      _tree->remove(s_throttler);
    }
    // Both swaps are run before their results are combined, so a failed "Index" does not keep
    // "Role" from being swapped. The return value covers this block only; filters and compression
    // are handled even when it fails.
    const bool index_swapped = _swap_properties("Index", m_common, s_common);
    const bool role_swapped = _swap_properties("Role", m_common, s_common);
    result = index_swapped && role_swapped;
  }

  // The replica keeps no filters; the master gets them.
  array_ct<root_dir_c>* from = _hosts->host_root_dirs(replica);
  array_ct<root_dir_c>* to = _hosts->host_root_dirs(master_index);
  if (from && to && from != to && from->count() && to->count()) {
    // Directories are paired by position, and only as far as the shorter list reaches.
    for (size_t n = 0; n < from->count() && n < to->count(); ++n) {
      root_dir_c* a = from->at(n);
      root_dir_c* r = to->at(n);
      if (!a || !r) continue;
      for (int k = 0; k < 3; ++k) {
        if (a->get_expr_count(k)) {
          // The include or exclude mode moves together with the expressions, since the same
          // expressions would select the opposite files under the other mode.
          r->set_filter_exclude(k, a->get_filter(k)->is_exclude());
          for (size_t e = 0; e < a->get_expr_count(k); ++e) r->_add_expression(k, a->get_expr(k, e));
          while (a->get_expr_count(k)) {
            // The expression is copied because its removal is asked for by text, and the stored
            // text may disappear while it is being removed.
            std::unique_ptr<char[]> expression(utl_n::str_copy(a->get_expr(k, 0)));
            // Without this exit a removal that fails would leave the count unchanged and the loop
            // would not end.
            if (!a->_rem_expression(k, expression.get())) break;
          }
        }
        a->set_filter_exclude(k, true);
      }
    }
  }

  // Compression follows the direction of replication.
  auto compress_of = [&](uint64_t host) -> vkf_item_c* {
    vkf_item_c* item = _host_item(host);
    return item ? _find_object("Compress", FIND_DATA, item, false) : nullptr;
  };
  auto is_true = [](vkf_item_c* item) { return item && same(item->attribute_text("val"), "True"); };
  vkf_item_c* root_compress = compress_of(master_index);
  vkf_item_c* replica_compress = compress_of(replica);
  // Compression set on the new master moves to the old one, which is now the receiving side. If
  // both have it set, nothing changes here.
  if (is_true(root_compress) && replica_compress && !is_true(replica_compress)) {
    root_compress->set_attribute("val", "False");
    replica_compress->set_attribute("val", "True");
  }
  // A host without compression gets it when a replica above it has it. In a chain master, A, B
  // with A "True" and B "False", B becomes "True". The climb stops before the master, whose own
  // setting is not inherited.
  for (uint64_t e = _hosts->next_host_index(master_index); e; e = _hosts->next_host_index(e)) {
    vkf_item_c* own = compress_of(e);
    if (!own || is_true(own)) continue;
    for (uint64_t p = _hosts->parent_index(e); p && p != master_index; p = _hosts->parent_index(p)) {
      if (is_true(compress_of(p))) {
        own->set_attribute("val", "True");
        break;
      }
    }
  }
  return result;
}

// Kind 0 builds the recovery scenario and any other kind the backward one. The hosts are re-rooted
// first, so false from the second step leaves a tree that already has its new root.
bool scenario_conf_c::_rebuild_tree(int kind, uint64_t replica) {
  ZKTR_ENTRY("scenario_conf_c::_rebuild_tree");
  const char* word = kind ? "Backward" : "Recovery";
  if (!_hosts->make_root(replica, kind)) {
    ZKTR_PRINT(TR_ERROR, "Unable to create %s scenario for replica %llu\n", word, static_cast<ull>(replica));
    return false;
  }
  // After re-rooting the old master carries the replica's index.
  const bool ok = _switch_master_replica_props(replica);
  if (!ok) ZKTR_PRINT(TR_ERROR, "Unable to switch Master Replica properties to create %s scenario\n", word);
  return ok;
}

bool scenario_conf_c::_rebuild_tree_for_rewind() {
  ZKTR_ENTRY("scenario_conf_c::_rebuild_tree_for_rewind");
  ZKTR_PRINT(TR_ERROR, "Not yet implemented\n");
  return false;
}
