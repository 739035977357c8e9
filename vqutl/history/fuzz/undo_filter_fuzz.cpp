// The "undo_filter" element of a history request as the management side
// sends it: any XML text read into a filter, copied and matched.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "history/history_query.h"
#include "history/undo_filter.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_ct<xml_item_c> tree;
  // The parser gets a C string, so input after the first zero byte is not seen; text without a
  // root element ends the run without a failure.
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  undo_filter_c f;
  if (!f.read(tree.root())) std::abort();
  undo_filter_c g;
  g.copy(f);
  if (g.is_filter_empty() != f.is_filter_empty() || g.is_filter_consecutive() != f.is_filter_consecutive()) std::abort();
  // Steps past both ends of the type range: -1, 41 and 42 must come back as not excluded, and the
  // copy must agree on every value.
  for (int t = -1; t <= 42; ++t)
    if (f.is_event_type_excluded(t) != g.is_event_type_excluded(t) || (f.is_event_type_excluded(t) && (t < 0 || t > 40)))
      std::abort();
  for (const char* path : {"dir/a.log", "C:/data/x/y.txt", "", "a"}) {
    if (f._is_file_included_in_filter(path) != g._is_file_included_in_filter(path)) std::abort();
    (void)f._is_full_path_excluded(path);
  }
  history_function_filter_c filters;
  if (!filters.create(&f)) std::abort();
  exclude_root_dir_filter_c roots;
  // UINT32_MAX is what highest() holds before create, so it passes; any other value must fit in 16
  // bits.
  if (!roots.create(&f) || (roots.highest() != UINT32_MAX && roots.highest() > 0xFFFF)) std::abort();
  // The window's result is ignored, since an end below the start is possible input and yields
  // false.
  int64_t start = 0, end = 0;
  bool bookmarks = false;
  (void)filters.get_range_filter(&start, &end, &bookmarks);
  return 0;
}
