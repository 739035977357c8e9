// Small XML helpers shared by the statistics objects.
#pragma once
#include <cstdint>
#include <string>
#include <type_traits>

#include "tlog/zktr.h"
#include "transport/base_stats.h"
#include "utl/stream.h"
#include "utl/value.h"
#include "utl/xml_item.h"

namespace stats_xml_n {

// Counters read from another engine may be anything: sums and differences
// stop at the ends of the range instead of overflowing.
inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? INT64_MAX : INT64_MIN;
}
inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? INT64_MAX : INT64_MIN;
}
// A double truncated to whole seconds, held within the range.
inline int64_t truncated(double value) {
  if (value != value) return 0;
  if (value >= 0x1p63) return INT64_MAX;
  if (value < -0x1p63) return INT64_MIN;
  return static_cast<int64_t>(value);
}

inline xml_item_c* new_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  generic_links_n::link_before(item, parent, nullptr);
  return item;
}

// The item's start tag, for the traces of a record that cannot be read.
inline std::string start_tag(xml_item_c* item) {
  utl_stream_c s;
  return item->write_start_tag(s);
}

inline void remove_children(xml_item_c* item) {
  while (xml_item_c* c = item->first_child_item()) {
    generic_links_n::unlink(c);
    delete c;
  }
}

inline bool put(xml_item_c* item, const char* name, uint64_t value) {
  return item->set_attribute(name, static_cast<unsigned long long>(value)) != nullptr;
}
inline bool put(xml_item_c* item, const char* name, int64_t value) {
  return item->set_attribute(name, static_cast<long long>(value)) != nullptr;
}
inline bool put(xml_item_c* item, const char* name, uint32_t value) {
  return item->set_attribute(name, static_cast<unsigned int>(value)) != nullptr;
}
inline bool put(xml_item_c* item, const char* name, int32_t value) {
  return item->set_attribute(name, static_cast<int>(value)) != nullptr;
}
inline bool put(xml_item_c* item, const char* name, bool value) { return item->set_attribute(name, value) != nullptr; }

// An attribute read into out; false (out unchanged) when absent.
template <class T>
inline bool get(xml_item_c* item, const char* name, T& out) {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t> ||
                std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t>);
  labeled_value_c* v = item->find_attribute(name);
  if (!v) return false;
  if constexpr (std::is_same_v<T, bool>)
    out = v->as_bool();
  else if constexpr (std::is_same_v<T, uint64_t>)
    out = v->as_uint64();
  else if constexpr (std::is_same_v<T, int64_t>)
    out = v->as_int64();
  else if constexpr (std::is_same_v<T, uint32_t>)
    out = v->as_uint();
  else
    out = v->as_int();
  return true;
}

// True (traced with the operation's name) when is_equal is handed another
// kind of statistics than T.
template <class T>
bool other_kind(base_stats_c* self, base_stats_c* other, const char* trace) {
  if (!other || other == self || dynamic_cast<T*>(other)) return false;
  ZKTR_ENTRY("stats_xml_n::other_kind");
  ZKTR_PRINT(TR_ERROR, "%s", trace);
  return true;
}

}  // namespace stats_xml_n
