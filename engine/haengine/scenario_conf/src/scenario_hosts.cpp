// The host tree of a scenario: built from the nesting of the "ReplNode"
// items, walked depth first, and reduced.
#include <cstring>

#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

using scenario_rows_n::has_label;

namespace {

using ull = unsigned long long;

// Turns the nested "ReplNode" items of a scenario into an index tree of hosts, then answers
// questions about that tree and removes replicas from it. _build_host_tree fills _hosts from the
// items of _tree, and the queries then walk _hosts by index, with 0 standing for no host. Here the
// methods without a leading underscore take _lock, shared for queries and exclusive for changes,
// and call _check_mixed_tree before they use _hosts. Those with an underscore take no lock, so
// their callers must hold it. Removing a replica changes both _hosts and _tree, which have to stay
// in step.
const vkf_item_c* enclosing_host_object(const xml_item_c* item, const char* label) {
  // The search starts at the parent, so an item that carries the label itself is not its own
  // answer; a null item gives null.
  for (const xml_item_c* a = item ? item->parent_item() : nullptr; a; a = a->parent_item()) {
    const vkf_item_c* v = vkf_item_c::from(a);
    if (v && v->is_object() && has_label(a, label)) return v;
  }
  return nullptr;
}

}  // namespace

vkf_item_c* scenario_conf_c::_host_item(uint64_t host) const {
  return vkf_item_c::from(_hosts->host_item(host));
}

// A null start or the root rebuilds everything from an empty index, while another start adds the
// hosts below it to those already placed. An item that cannot be placed is traced and skipped, so
// the result counts only the hosts placed by this call.
uint64_t scenario_conf_c::_build_host_tree(vkf_item_c* start) {
  ZKTR_ENTRY("scenario_conf_c::_build_host_tree");
  if (!start || start == _tree->root()) {
    start = _tree->root();
    _hosts->clear();
  }
  if (!start) return 0;
  uint64_t count = 0;
  // An outer node has to be placed before the nodes inside it, because the parent search below
  // finds only hosts that are already in _hosts.
  for (xml_item_c* i = start; i; i = scenario_rows_n::next_in_subtree(i, start)) {
    const vkf_item_c* props = vkf_item_c::from(i);
    if (!props || !props->is_object() || !has_label(i, "CommonHostProps")) continue;
    vkf_item_c* index_item = scenario_rows_n::find_data_below(i, "Index");
    const char* val = index_item ? index_item->attribute_text("val") : nullptr;
    if (!val) {
      ZKTR_PRINT(TR_ERROR, "Unable to find property \"%s\" for node %s\n", "Index", "ReplNode");
      continue;
    }
    vkf_value_c index_value(val);
    const uint64_t index = index_value.as_uint64();
    vkf_item_c* node = const_cast<vkf_item_c*>(enclosing_host_object(i, "ReplNode"));
    if (!node) {
      ZKTR_PRINT(TR_ERROR, "Unable to find Papa for \"%s\", node %s\n", "Index", "ReplNode");
      continue;
    }
    uint64_t parent = 0;
    // The master is the top of the tree and keeps parent 0. Another host must have a placed
    // ancestor or it is left out.
    if (index != master_index) {
      // Ancestors that give index 0 are passed over, so the nearest placed host wins: a node for
      // host 5 inside the node of host 3, itself inside the master's, gets parent 3 and not the
      // master.
      for (const xml_item_c* a = node->parent_item(); a && !parent; a = a->parent_item())
        parent = _hosts->index_of_item(a);
      if (!parent) {
        ZKTR_PRINT(TR_ERROR, "Unable to find next Papa for \"%s\", node %s\n", "Index", "ReplNode");
        continue;
      }
    }
    array_ct<root_dir_c>* dirs = _new_root_dir_array(node);
    // A repeated index (or 0, which names no host) would take another
    // host's place in the tree: the item is left out instead.
    const bool taken = index == master_index ? _hosts->host_item(master_index) != nullptr
                                             : _hosts->find_host_node(index) != nullptr;
    // The order matters: set_host runs only when the index has passed the other tests, so a
    // refused index does not touch the tree.
    if (index == 0 || index == manager_index || taken || !_hosts->set_host(node, dirs, index, parent)) {
      ZKTR_PRINT(TR_ERROR, "Unable to place host %llu of node %s\n", static_cast<ull>(index), "ReplNode");
      // The array was made for this host and no host took it, so it is freed here, entries first.
      // After a successful set_host it must not be deleted here.
      dirs->delete_all();
      delete dirs;
      continue;
    }
    ++count;
  }
  return count;
}

// ----------------------------------------------------------------- queries

uint64_t scenario_conf_c::next_host_index(uint64_t host) {
  // The guard comes before the check and lasts until the return, so the tree that was checked is
  // the one that is read. A failed check gives 0, the same answer as having no next host.
  multi_reader_lock_c guard(_lock);
  return _check_mixed_tree(nullptr) ? _hosts->next_host_index(host) : 0;
}

uint64_t scenario_conf_c::count_child_hosts(uint64_t host, bool recursive) {
  multi_reader_lock_c guard(_lock);
  return _check_mixed_tree(nullptr) ? _hosts->count_children(host, recursive) : 0;
}

uint64_t scenario_conf_c::first_child_host_index(uint64_t host) {
  multi_reader_lock_c guard(_lock);
  return _check_mixed_tree(nullptr) ? _hosts->first_child_index(host) : 0;
}

uint64_t scenario_conf_c::next_sibling_host_index(uint64_t host) {
  multi_reader_lock_c guard(_lock);
  return _check_mixed_tree(nullptr) ? _hosts->next_sibling_index(host) : 0;
}

uint64_t scenario_conf_c::parent_host_index(uint64_t host) {
  multi_reader_lock_c guard(_lock);
  return _check_mixed_tree(nullptr) ? _hosts->parent_index(host) : 0;
}

bool scenario_conf_c::has_host(uint64_t host) {
  multi_reader_lock_c guard(_lock);
  return _check_mixed_tree(nullptr) && _hosts->find_host_node(host) != nullptr;
}

uint64_t scenario_conf_c::replica_count() {
  multi_reader_lock_c guard(_lock);
  return _check_mixed_tree(nullptr) ? _hosts->count_hosts() : 0;
}

// Visits the hosts from the master's first child onwards and returns the first whose flag is true,
// or 0 if none is. With hosts 2 and 4 both flagged, in that order, it returns 2 and traces 4 as a
// second one.
uint64_t scenario_conf_c::_find_unique_replica_index(uint32_t host_row) {
  ZKTR_ENTRY("scenario_conf_c::_find_unique_replica_index");
  scenario_rows_n::row_s row;
  // The label is used only in the traces, so a row that is not found gives an empty text and does
  // not stop the search.
  const char* label = scenario_rows_n::lookup(scenario_rows_n::HOST, host_row, &row) ? row.label : "";
  uint64_t found = 0;
  for (uint64_t h = _hosts->first_child_index(master_index); h; h = _hosts->next_host_index(h)) {
    vkf_value_c value;
    _get_host_data(host_row, h, value);
    const bool flag = value.lookup_failed() ? false : value.as_bool();
    // A replica without the property is not the one it marks: no error of its own.
    if (value.lookup_failed() || value.is_error()) {
      // A missing property is normal for a replica and is traced at debug level; a value that is
      // there but in error is traced as an error.
      ZKTR_PRINT(value.lookup_failed() ? TR_DEBUG : TR_ERROR, "%s\nUnable to find %s property of replica %llu\n",
                 value.error_text(), label, static_cast<ull>(h));
      continue;
    }
    if (!flag) continue;
    if (!found)
      found = h;
    else
      ZKTR_PRINT(TR_ERROR, "Found second (%llu and %llu) %s replica\n", static_cast<ull>(found),
                 static_cast<ull>(h), label);
  }
  return found;
}

uint64_t scenario_conf_c::get_failover_replica_index() {
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return 0;
  const int64_t row = scenario_rows_n::find(scenario_rows_n::HOST, nullptr, "FailoverHost");
  uint64_t found = row < 0 ? 0 : _find_unique_replica_index(static_cast<uint32_t>(row));
  const int64_t p2p = scenario_rows_n::find(scenario_rows_n::SCENARIO, nullptr, "IsP2P");
  if (p2p >= 0) {
    vkf_value_c value;
    _get_scenario_data(static_cast<uint32_t>(p2p), value);
    // A true "IsP2P" overrides the flag search: if "FailoverHost" marks host 3 but the master's
    // first child is host 2, the answer is 2.
    if (!value.lookup_failed() && value.as_bool()) found = _hosts->first_child_index(master_index);
  }
  return found;
}

uint64_t scenario_conf_c::get_cdp_replica_index() {
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return 0;
  const int64_t row = scenario_rows_n::find(scenario_rows_n::HOST, nullptr, "CDPHost");
  return row < 0 ? 0 : _find_unique_replica_index(static_cast<uint32_t>(row));
}

void scenario_conf_c::get_hosts_by_ar_status(const char* status, std::vector<host_property_s>& hosts) {
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return;
  const int64_t row = scenario_rows_n::find(scenario_rows_n::HOST, "AssuredRecoveryObj", "status");
  // A null status, an unknown row or a failed check leaves the caller's vector as it was.
  if (row >= 0 && status) collect_host_data_values(static_cast<uint32_t>(row), status, hosts);
}

const char* scenario_conf_c::_host_text(uint64_t host, const char* label) const {
  vkf_item_c* item = _host_item(host);
  vkf_item_c* data = item ? _find_object(label, FIND_DATA, item, false) : nullptr;
  const char* val = data ? data->attribute_text("val") : nullptr;
  // An empty text replaces null so that the result can be streamed without a test.
  return val ? val : "";
}

const char* scenario_conf_c::repl_tree_text(utl_stream_c& stream) {
  multi_reader_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return stream.c_str();
  for (uint64_t h = master_index; h; h = _hosts->next_host_index(h)) {
    stream << "\n\t";
    // Two spaces for each ancestor, so depth shows as indentation. Host 5 below host 3 below the
    // master is indented by four spaces and reads "5 . 3 . " and the master's index, then its name
    // and IP.
    for (uint64_t p = _hosts->parent_index(h); p; p = _hosts->parent_index(p)) stream << "  ";
    stream << static_cast<ull>(h);
    for (uint64_t p = _hosts->parent_index(h); p; p = _hosts->parent_index(p)) stream << " . " << static_cast<ull>(p);
    stream << " ==> " << _host_text(h, "Host") << " : " << _host_text(h, "IP") << "\n";
  }
  return stream.c_str();
}

// ----------------------------------------------------------------- changes

bool scenario_conf_c::_rem_replica(uint64_t host) {
  // The item is fetched first because the index no longer leads to it once the host is removed.
  vkf_item_c* item = _host_item(host);
  if (host == master_index || !item) return false;
  // The index goes before the item: if _hosts refuses, the item stays and both trees still agree.
  if (!_hosts->remove_host(host)) return false;
  _tree->remove(item);
  return true;
}

bool scenario_conf_c::rem_replica(uint64_t host) {
  ZKTR_ENTRY("scenario_conf_c::rem_replica");
  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  if (_rem_replica(host)) return true;
  ZKTR_PRINT(TR_ERROR, "Unable to remove %s #%llu\n", _host_item(host) ? "master" : "replica", static_cast<ull>(host));
  return false;
}

// On success the kept host has a new index: after keeping host 5, callers must ask for host 2.
bool scenario_conf_c::keep_only_one_replica(uint64_t host) {
  ZKTR_ENTRY("scenario_conf_c::keep_only_one_replica");
  single_writer_lock_c guard(_lock);
  if (!_check_mixed_tree(nullptr)) return false;
  // The master and unknown indexes are refused before keep_only_host can change the tree.
  if (host != master_index && _host_item(host) && _hosts->keep_only_host(host)) {
    // The kept host is replica 2 now, in its item too: a reload builds the tree from it.
    if (vkf_item_c* index = scenario_rows_n::find_data_below(_host_item(2), "Index"))
      index->set_attribute("val", "2");
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Unable to keep only %s #%llu\n", _host_item(host) ? "master" : "replica",
             static_cast<ull>(host));
  return false;
}
