#include "scenario_conf/scenario_conf.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "mtk/sync.h"

#include "platform/deploy_secret.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {

void wipe_bytes(unsigned char* bytes, size_t n) {
  volatile unsigned char* p = bytes;
  for (size_t i = 0; i < n; ++i) p[i] = 0;
}

}  // namespace

generic_conf_c* generic_configurator() { return scenario_conf_env().generic.load(); }

scenario_conf_c::scenario_conf_c(mixed_vkf_xml_tree_c* tree) : vkf_conf_c(tree), _hosts(new host_index_tree_c()) {}

// Scenarios encipher their protected values with their own copy of the
// deployment's second key; without it the key stays zero and such values
// cannot be read, which the protected-value layer reports.
const unsigned char* scenario_conf_c::key() const {
  std::lock_guard<std::mutex> hold(_key_lock);
  if (!_key_taken) {
    ZKTR_ENTRY("scenario_conf_c::key");
    _key_taken = true;
    if (!plat::protected_value_second_key(_key)) {
      wipe_bytes(_key, key_size);
      ZKTR_PRINT(TR_ERROR, "Unable to take the key of protected values for the scenario\n");
    }
  }
  return _key;
}

void scenario_conf_c::set_key(const unsigned char* key) {
  std::lock_guard<std::mutex> hold(_key_lock);
  std::memcpy(_key, key, key_size);
  _key_taken = true;
}

scenario_conf_c::scenario_conf_c(const scenario_conf_c& other)
    : vkf_conf_c(new mixed_vkf_xml_tree_c(*other._tree)),
      _config_mode(other._config_mode),
      _product(other._product),
      _application(other._application),
      _assured_recovery(other._assured_recovery),
      _hosts(new host_index_tree_c()),
      _is_group(other._is_group) {
  _id = other._id;
  _build_host_tree(nullptr);
  // A source whose host tree was never built has no IDs to hand over; the
  // copy keeps the ones its items carry.
  if (other._hosts->host_root_dirs(master_index)) _hosts->set_root_dir_ids(other._hosts);
  {
    // A key the source has not taken yet is left for the copy's first use.
    std::lock_guard<std::mutex> hold(other._key_lock);
    _key_taken = other._key_taken;
    if (_key_taken) std::memcpy(_key, other._key, key_size);
  }
  // The copy's generic objects are made afresh from its own tree; only the
  // ids are taken under the source cache's lock, not the making.
  std::vector<int32_t> ids;
  {
    auto& source = const_cast<ptr_list_ct<conf_c>&>(other._generic_objects);
    mtk_lock_c lock(source.cs());
    for (conf_c* o = source.first(); o; o = source.next(o)) ids.push_back(o->id());
  }
  for (int32_t id : ids) {
    conf_c* made = _new_generic_object(id);
    if (!made) continue;
    mtk_lock_c lock(_generic_objects.cs());
    _generic_objects.append(made);
  }
}

scenario_conf_c::~scenario_conf_c() {
  _generic_objects.lock();
  _generic_objects.remove_all();
  _generic_objects.unlock();
  delete _hosts;
  wipe_bytes(_key, key_size);
}

void scenario_conf_c::set_header(uint32_t config_mode, uint32_t product, uint32_t application,
                                 bool assured_recovery) {
  _config_mode = config_mode;
  _product = product;
  _application = application;
  _assured_recovery = assured_recovery ? 1 : 0;
}

bool scenario_conf_c::same_id_locked(const conf_c* other) {
  multi_reader_lock_c guard(_is_group ? _group_lock : _lock);
  return same_id(other);
}

bool scenario_conf_c::_check_mixed_tree(vkf_value_c* value) const {
  ZKTR_ENTRY("scenario_conf_c::_check_mixed_tree");
  if (_tree && _tree->root()) return true;
  ZKTR_PRINT(TR_ERROR, "%s\n", "VKF tree is missing");
  if (value) value->set_lookup_error("VKF tree is missing");
  return false;
}

const char* scenario_conf_c::get_item_text(const xml_item_c* item, utl_stream_c& stream) {
  stream.truncate(0);
  if (!item) return nullptr;
  const xml_item_c* enclosing = nullptr;
  const xml_item_c* host_node = nullptr;
  for (const xml_item_c* a = item; a; a = a->parent_item()) {
    const vkf_item_c* v = vkf_item_c::from(a);
    if (!v || !v->is_object()) continue;
    if (a != item && !enclosing) enclosing = a;
    if (scenario_rows_n::has_label(a, "ReplNode")) {
      host_node = a;
      break;
    }
  }
  const char* label = item->attribute_text("label");
  stream << item->name() << "." << (label ? label : "") << " from ";
  if (!host_node) {
    stream << "Scenario";
  } else if (host_node == _hosts->host_item(master_index)) {
    stream << "Master";
  } else {
    stream << "Replica #" << static_cast<unsigned long long>(_hosts->index_of_item(host_node));
  }
  if (enclosing) {
    const char* enclosing_label = enclosing->attribute_text("label");
    stream << ", object " << (enclosing_label ? enclosing_label : "");
  }
  return stream.c_str();
}
