// Scenario texts in VKF form, as they arrive in files and run commands: the
// tree built from them, its copies and XML text, the element checks and the
// values and types of its data elements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scenario_conf/conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_validity.h"
#include "scenario_conf/vkf_value.h"
#include "utl/stream.h"

namespace {

void visit(vkf_conf_c& conf, vkf_validity_c& report, vkf_item_c* item, int depth) {
  if (!item || depth > 200) return;
  if (item->is_object()) {
    bool ok = false;
    int32_t id = 0;
    conf._check_object_content_get_name(item, &ok, &report, &id);
  } else if (item->is_data()) {
    const char *label, *val, *type, *mandatory, *kids, *check_if;
    bool limits = false;
    conf._check_data_content(&report, item, true, &label, &val, &type, &mandatory, &kids, &check_if, &limits);
    if (val) {
      vkf_enum_c::data_fits_type(val, item->value_type(), item->enum_index(), item);
      if (type) vkf_enum_c::data_fits_type(val, type);
      vkf_value_c v(val);
      v.as_uint();
      vkf_value_c w(val);
      w.as_long();
      vkf_value_c e(val);
      e.as_config_mode();
    }
    if (label) conf._find_property("Scenario", label, nullptr, nullptr);
  }
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    visit(conf, report, vkf_item_c::from(c), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  mixed_vkf_xml_tree_c* tree = new mixed_vkf_xml_tree_c();
  if (!tree->load_from_text(text.c_str())) {
    delete tree;
    return 0;
  }
  vkf_conf_c conf(tree);
  // What was loaded writes a text that loads back and writes the same text
  // (the declaration may be normalised on the first write).
  utl_stream_c saved;
  conf.save_to_stream(saved);
  mixed_vkf_xml_tree_c again;
  if (!again.load_from_text(saved.c_str())) abort();
  utl_stream_c saved_again;
  again.save_to_stream(saved_again, true);
  if (!(saved_again == saved)) abort();
  mixed_vkf_xml_tree_c copy(*tree);
  if (!copy.equals(*tree)) abort();

  vkf_validity_c report;
  visit(conf, report, tree->root(), 0);
  utl_stream_c report_text;
  report.get_text(report_text);
  conf._find_object("ReplNode", vkf_conf_c::FIND_OBJECTS, nullptr, false);
  return 0;
}
