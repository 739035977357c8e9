#include "exec_util.h"

#include "executor/exec_subsystems.h"
#include "service/engine_env.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_tree.h"

namespace rep_comm_exec_n {

xml_item_c* attach_item(z_data_c& data, const char* name) {
  auto* item = new xml_item_c(name);
  return attach_item(data, item) ? item : nullptr;
}

bool attach_item(z_data_c& data, xml_item_c* item) {
  xml_item_c* gen = data._get_generic_node();
  if (!gen || !data.add_child(item, gen, true)) {
    delete item;
    return false;
  }
  return true;
}

void add_entry(xml_item_c* list, const char* name, const char* type) {
  auto* entry = new xml_item_c("entry");
  entry->set_attribute("name", name);
  entry->set_attribute("type", type);
  if (!xml_tree_attach(entry, list)) delete entry;
}

bool get_string_list(z_data_c& data, const char* name, std::vector<std::string>* out) {
  ptr_string_list_c list;
  if (!data.get_generic_value(name, list)) return false;
  const uint64_t n = list.num();
  for (uint64_t i = 0; i < n; ++i) {
    if (i == 0) list.first();
    else list.next();
    const char* text = list.get_current_name();
    out->emplace_back(text ? text : "");
  }
  return true;
}

bool add_string_list(z_data_c& data, const char* name, const std::vector<std::string>& values) {
  ptr_string_list_c list;
  for (const std::string& v : values) list.append(v.c_str(), string_list_c::marker);
  return data.add_generic_value(name, list);
}

bool get_text(z_data_c& data, const char* name, std::string* out) {
  utl_stream_c text;
  const bool found = data.get_generic_value(name, text);
  *out = found ? text.c_str() : "";
  return found;
}

std::unique_ptr<net_info_c> new_host_net_info();

namespace {
// What this engine has of its own: the host's network information.
class builtin_subsystems_c : public executor_subsystems_c {
 public:
  std::unique_ptr<net_info_c> new_net_info() override { return new_host_net_info(); }
  std::unique_ptr<::ha_info_c> new_ha_info() override { return std::make_unique<::ha_info_c>(); }
};
}  // namespace

executor_subsystems_c& subsystems() {
  static builtin_subsystems_c none;
  executor_subsystems_c* installed = engine_env().executor_subsystems.load();
  return installed ? *installed : none;
}

}  // namespace rep_comm_exec_n
