// Scenario and group files and texts: the loaders, the signed save, the
// group signature and the script switches.
#include <string>

#include "platform/atomic_file.h"
#include "platform/beneath_mount.h"
#include "platform/volumes.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_rows_internal.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/file.h"
#include "utl/stream.h"

namespace {

// "status" rows of the script objects.
constexpr uint32_t scenario_script_rows[] = {57, 61, 65, 76, 80, 88, 92, 96, 100};
constexpr uint32_t host_script_rows[] = {16, 20, 57, 80, 93, 101, 107, 112, 118, 127, 137, 141};
constexpr uint32_t group_signature_row = 5;

enum source_e { SCENARIO_FILE, SCENARIO_BUFFER, GROUP_FILE, GROUP_BUFFER };

bool is_on(vkf_value_c& value) { return !value.lookup_failed() && value.as_bool() && !value.is_error(); }

// The whole file as text; false (traced) when it cannot be read or is too big.
bool read_text_file(const char* path, std::string& text) {
  ZKTR_ENTRY("scenario_conf_c::read_text_file");
  FILE_c file;
  if (!path || !*path || !file.open(path, "r")) return false;
  const int64_t size = file.size();
  if (size < 0 || static_cast<uint64_t>(size) > scenario_conf_c::max_vkf_text) {
    ZKTR_PRINT(TR_ERROR, "File \"%s\" of %lld bytes is too big for a scenario\n", path, static_cast<long long>(size));
    return false;
  }
  text.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < text.size()) {
    const int64_t n = file.read(&text[done], text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

mixed_vkf_xml_tree_c* parse(source_e source, const char* path_or_text) {
  ZKTR_ENTRY("scenario_conf_c::parse_vkf_text");
  auto* tree = new mixed_vkf_xml_tree_c();
  bool ok = false;
  if (source == SCENARIO_FILE || source == GROUP_FILE) {
    std::string text;
    ok = read_text_file(path_or_text, text) && tree->load_from_text(text.c_str());
  } else {
    ok = path_or_text && strnlen(path_or_text, scenario_conf_c::max_vkf_text + 1) <= scenario_conf_c::max_vkf_text &&
         tree->load_from_text(path_or_text);
  }
  if (ok) return tree;
  const std::string why = tree->load_error();
  delete tree;
  if (!why.empty()) ZKTR_PRINT(TR_ERROR, "The scenario text cannot be read: %s\n", why.c_str());
  switch (source) {
    case SCENARIO_FILE:
      ZKTR_PRINT(TR_ERROR, "Unable to load Scenario from file \"%s\", bad VKF format\n", path_or_text ? path_or_text : "");
      break;
    case GROUP_FILE:
      ZKTR_PRINT(TR_ERROR, "Unable to load group from file \"%s\", bad VKF format\n", path_or_text ? path_or_text : "");
      break;
    default:
      ZKTR_PRINT(TR_ERROR, "Unable to load Scenario from buffer, bad VKF format\n");
      break;
  }
  return nullptr;
}

bool configurator_ready(bool from_file) {
  ZKTR_ENTRY("scenario_conf_c::configurator_ready");
  if (generic_configurator()) return true;
  if (from_file)
    ZKTR_PRINT(TR_ERROR, "Unable to load scenario form file, Generic Configurator is missing\n");
  else
    ZKTR_PRINT(TR_ERROR, "Unable to load scenario form buffer, Generic Configurator is missing\n");
  return false;
}

}  // namespace

scenario_conf_c* scenario_conf_c::load_scenario_from_file(const char* path, bool* translated, bool translate) {
  ZKTR_ENTRY("scenario_conf_c::load_scenario_from_file");
  if (!configurator_ready(true)) return nullptr;
  mixed_vkf_xml_tree_c* tree = parse(SCENARIO_FILE, path);
  return tree ? _load_scenario_from_tree(tree, translated, translate) : nullptr;
}

scenario_conf_c* scenario_conf_c::load_scenario_from_buffer(const char* text, bool* translated, bool translate) {
  ZKTR_ENTRY("scenario_conf_c::load_scenario_from_buffer");
  if (!configurator_ready(false)) return nullptr;
  mixed_vkf_xml_tree_c* tree = parse(SCENARIO_BUFFER, text);
  return tree ? _load_scenario_from_tree(tree, translated, translate) : nullptr;
}

scenario_conf_c* scenario_conf_c::load_group_from_file(const char* path, bool* translated) {
  ZKTR_ENTRY("scenario_conf_c::load_group_from_file");
  if (!configurator_ready(true)) return nullptr;
  mixed_vkf_xml_tree_c* tree = parse(GROUP_FILE, path);
  return tree ? _load_group_from_tree(tree, translated) : nullptr;
}

scenario_conf_c* scenario_conf_c::load_group_from_buffer(const char* text, bool* translated) {
  ZKTR_ENTRY("scenario_conf_c::load_group_from_buffer");
  if (!configurator_ready(false)) return nullptr;
  mixed_vkf_xml_tree_c* tree = parse(GROUP_BUFFER, text);
  return tree ? _load_group_from_tree(tree, translated) : nullptr;
}

uint64_t scenario_conf_c::stored_signature() const {
  vkf_item_c* root = _tree ? _tree->root() : nullptr;
  vkf_item_c* item = root ? _find_object("Signature", FIND_DATA, root, false) : nullptr;
  const char* val = item ? item->attribute_text("val") : nullptr;
  if (!val) return 0;
  vkf_value_c value(val);
  const uint64_t number = value.as_uint64();
  return value.is_error() ? 0 : number;
}

uint64_t scenario_conf_c::group_signature() {
  utl_stream_c text;
  {
    multi_reader_lock_c guard(_group_lock);
    vkf_item_c* root = _tree ? _tree->root() : nullptr;
    if (!root) return 0;
    size_t nodes = 0;
    for (xml_item_c* i = root; i; i = static_cast<xml_item_c*>(generic_links_n::next_in_order(i, false, root))) ++nodes;
    text._add_memory(nodes * 120);
    scenario_conf_c copy(*this);
    vkf_item_c* copy_root = copy._tree->root();
    const char* own_label = copy_root->attribute_text("label");
    for (xml_item_c* i = scenario_rows_n::next_in_subtree(copy_root, copy_root); i;
         i = scenario_rows_n::next_in_subtree(i, copy_root)) {
      vkf_item_c* item = vkf_item_c::from(i);
      if (!item) continue;
      if (item->is_object() && scenario_rows_n::same(i->attribute_text("label"), own_label)) break;
      if (item->is_data() && scenario_rows_n::has_label(i, "Signature")) {
        copy._tree->remove(item);
        break;
      }
    }
    copy.save_to_stream(text);
  }
  return md5_hash64(text.c_str(), text.length());
}

bool scenario_conf_c::scripts_on() {
  vkf_value_c value;
  for (uint32_t row : scenario_script_rows)
    if (is_on(get_scenario_data(row, value))) return true;
  for (uint32_t row : host_script_rows)
    if (is_on(get_host_data(row, manager_index, value))) return true;
  std::vector<uint64_t> hosts;
  {
    multi_reader_lock_c guard(_lock);
    for (uint64_t h = master_index; h; h = _hosts->next_host_index(h)) hosts.push_back(h);
  }
  for (uint64_t h : hosts)
    for (uint32_t row : host_script_rows)
      if (is_on(get_host_data(row, h, value))) return true;
  return false;
}

void scenario_conf_c::switch_scripts_off() {
  ZKTR_ENTRY("scenario_conf_c::switch_scripts_off");
  const vkf_value_c off("False");
  vkf_value_c value;
  for (uint32_t row : scenario_script_rows)
    if (is_on(get_scenario_data(row, value))) set_scenario_data(row, off, false);
  std::vector<uint64_t> hosts{manager_index};
  {
    multi_reader_lock_c guard(_lock);
    for (uint64_t h = master_index; h; h = _hosts->next_host_index(h)) hosts.push_back(h);
  }
  for (uint64_t h : hosts)
    for (uint32_t row : host_script_rows)
      if (is_on(get_host_data(row, h, value))) set_host_data(row, h, off);
}

bool scenario_conf_c::save_signed(const char* path) {
  ZKTR_ENTRY("scenario_conf_c::save_signed");
  if (!path || !*path) return false;
  if (is_group()) {
    set_group_data(group_signature_row, vkf_value_c(static_cast<unsigned long long>(group_signature())), false);
  } else {
    if (cfg_get_bool("DisableScript", false) && config_mode() != 0) switch_scripts_off();
    set_scenario_data(scenario_row::signature, vkf_value_c(static_cast<unsigned long long>(scen_signature())), false);
  }
  // The text is made under the lock and written without it. It goes to a
  // temporary file that is synced and then takes the file's name, so that
  // neither a crash while writing nor one after the caller was told it is
  // saved leaves a half-written or missing scenario under that name.
  utl_stream_c text;
  {
    multi_reader_lock_c guard(is_group() ? _group_lock : _lock);
    if (!_tree) return false;
    save_to_stream(text);
  }
  std::string host;
  if (plat::map_engine_path(path, &host) &&
      plat::write_file_atomic(plat::beneath_mount(std::move(host)), std::string(text.c_str(), text.length()), 0644))
    return true;
  ZKTR_PRINT(TR_ERROR, "Unable to save scenario to file \"%s\"\n", path);
  return false;
}
