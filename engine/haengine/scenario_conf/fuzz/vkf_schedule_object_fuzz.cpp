// Schedule and throttler objects as they arrive in scenario files: every
// object of the text is read both ways, written back and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scenario_conf/vkf_bandwidth_throttler.h"
#include "scenario_conf/vkf_week_scheduler.h"

namespace {

void check_schedule(vkf_item_c* object) {
  vkf_week_scheduler_c read(object);
  const week_scheduler_c copy(read);
  // Rewriting the object with what was read gives an object that reads back
  // the same schedule, provided both children were there to be written.
  read = copy;
  if (read.week_days_item() && read.exclude_dates_item()) {
    vkf_week_scheduler_c again(object);
    if (!(again == copy)) abort();
  }
}

void check_throttler(vkf_item_c* object, mixed_vkf_xml_tree_c* tree) {
  vkf_bandwidth_throttler_c read(object);
  // The written form reads back the same table.
  vkf_item_c* holder = new vkf_item_c("object");
  holder->set_attribute("label", "IOThrottler");
  if (!tree->add_child(holder, tree->root(), true)) {
    delete holder;
    abort();
  }
  if (!vkf_bandwidth_throttler_c::write_bandwidth_table(read, holder, tree)) abort();
  vkf_bandwidth_throttler_c back(holder);
  if (!(back == read)) abort();
  tree->remove(holder);
}

void visit(vkf_item_c* item, mixed_vkf_xml_tree_c* tree, int depth, int* budget) {
  if (!item || depth > 100 || --*budget < 0) return;
  if (item->is_object() && !item->is_external()) {
    check_throttler(item, tree);
    check_schedule(item);
  }
  // The children may have been rewritten above: walk what is there now.
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    visit(vkf_item_c::from(c), tree, depth + 1, budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  mixed_vkf_xml_tree_c tree;
  if (!tree.load_from_text(text.c_str()) || !tree.root()) return 0;
  int budget = 200;
  visit(tree.root(), &tree, 0, &budget);
  return 0;
}
