#include "scenario_conf/vkf_bandwidth_throttler.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "tlog/zktr.h"

namespace {

// A day or hour label as an unsigned number; text without a leading number
// reads as 0. Values beyond 32 bits become UINT32_MAX so that the segment
// setter refuses them instead of seeing a truncated, valid-looking number.
uint32_t label_number(const char* text) {
  errno = 0;
  const unsigned long long v = strtoull(text, nullptr, 10);
  // strtoull accepts a sign; a negative label is no day or hour.
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '-' && v != 0) return UINT32_MAX;
  if (errno == ERANGE || v > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// A limit as a decimal integer; text without a leading number reads as 0.
// The writer puts limits out as unsigned numbers, so one up to 32 bits is
// taken back as the same bit pattern; anything wider is clamped.
int32_t limit_number(const char* text) {
  const long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX && v <= static_cast<long long>(UINT32_MAX))
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

vkf_item_c* make_item(const char* tag, const char* label) {
  vkf_item_c* item = new vkf_item_c(tag);
  item->set_attribute("label", label);
  return item;
}

}  // namespace

vkf_bandwidth_throttler_c::vkf_bandwidth_throttler_c(vkf_item_c* item) {
  ZKTR_ENTRY("vkf_bandwidth_throttler_c::vkf_bandwidth_throttler_c");
  reset();
  if (!item) return;
  const vkf_item_c* first = vkf_item_c::from(item->first_child_item());
  if (first && first->is_title()) {
    for (xml_item_c* title = item->first_child_item(); title; title = title->next_sibling_item()) {
      const vkf_item_c* t = vkf_item_c::from(title);
      const char* label = title->attribute_text("label");
      if (!t || !t->is_title() || !label) continue;
      const uint32_t day = label_number(label);
      _read_entries(vkf_item_c::from(title), day, day);
    }
  } else if (first && first->is_data()) {
    _read_entries(item, 0, days - 1);
  } else {
    ZKTR_PRINT(TR_DEBUG, "the scenario vkf file may be corrupted \n");
  }
}

vkf_bandwidth_throttler_c::~vkf_bandwidth_throttler_c() = default;

vkf_bandwidth_throttler_c& vkf_bandwidth_throttler_c::operator=(const vkf_bandwidth_throttler_c& other) {
  bandwidth_throttler_c::operator=(other);
  return *this;
}

void vkf_bandwidth_throttler_c::_read_entries(vkf_item_c* holder, uint32_t first_day, uint32_t last_day) {
  for (xml_item_c* entry = holder->first_child_item(); entry; entry = entry->next_sibling_item()) {
    const vkf_item_c* e = vkf_item_c::from(entry);
    const char* label = entry->attribute_text("label");
    const char* val = entry->attribute_text("val");
    if (!e || !e->is_data() || !label || !val) continue;
    const uint32_t hour = label_number(label);
    const int32_t limit = limit_number(val);
    // A bad day is refused by the setter, with its trace. Counted so that a
    // day of UINT32_MAX cannot wrap the loop.
    for (uint32_t n = 0; n <= last_day - first_day; ++n)
      set_bandwidth_for_time_segment(first_day + n, hour, hours - 1, limit);
  }
}

bool vkf_bandwidth_throttler_c::write_bandwidth_table(const bandwidth_throttler_c& limits, vkf_item_c* item,
                                                      mixed_vkf_xml_tree_c* tree) {
  if (!item || !tree) return false;
  for (uint32_t day = 0; day < days; ++day) {
    vkf_item_c* title = make_item("title", std::to_string(day).c_str());
    for (uint32_t hour = 0; hour < hours; ++hour) {
      vkf_item_c* data = make_item("data", std::to_string(hour).c_str());
      const uint32_t limit = static_cast<uint32_t>(limits.get_bandwidth_for_hour(day, hour));
      data->set_attribute("val", std::to_string(limit).c_str());
      data->set_attribute("type", "Number");
      if (!tree->add_child(data, title, true)) delete data;
    }
    if (!tree->add_child(title, item, true)) {
      delete title;
      return false;
    }
  }
  return true;
}
