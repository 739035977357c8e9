// Another host's rewind-list answer and a management user's filter: an
// "EvLst" document fed to each application's undo list, then an
// "undo_filter" document (after a line "----") applied in every view.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "undo_lists/undo_list.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find("\n----\n");
  // Without the separator cut is npos: the whole text is the answer and the filter is empty.
  // Otherwise the 6 added below steps over the separator and its line breaks.
  const std::string answer = text.substr(0, cut);
  const std::string filter = cut == std::string::npos ? std::string() : text.substr(cut + 6);
  xml_tree_ct<xml_item_c> a, f;
  if (!a.load_from_str(answer.c_str(), false, true) || !a.root()) return 0;
  const bool with_filter = !filter.empty() && f.load_from_str(filter.c_str(), false, true) && f.root();
  for (uint32_t application : {0u, 1u, 2u, 4u, 6u, 7u, 8u}) {
    auto list = undo_list_c::new_undo_list(nullptr, 2, application);
    uint64_t next = 0, newest = 0;
    bool more = false;
    utl_stream_c error;
    // Called without an answer first, so that the document below arrives in an exchange already
    // begun.
    list->add_events_and_get_new_command(&next, nullptr, &more, error, false, &newest);
    const int64_t before = list->events().count();
    const bool added = list->add_events_and_get_new_command(&next, a.root(), &more, error, true, &newest);
    // A refused answer must leave the number of events as it was.
    if (!added && list->events().count() != before) std::abort();
    if (with_filter) list->filter().read(f.root());
    // The braces are evaluated once, before the first pass, so the fourth value is the view the
    // list's filter held then, not the 3 left by the pass before.
    for (int view : {1, 2, 3, list->filter().view}) {
      list->filter().view = view;
      error.truncate(0);
      list->apply_filter(error);
      for (int64_t i = 0; i < list->shown_count(); ++i) {
        event_rewind_view_c* v = list->get_event(i);
        // Each index below shown_count must give a view, and one marked as shown.
        if (!v || !v->is_shown()) std::abort();
        (void)list->id_to_rewind_to(v);
        (void)list->is_consistent(v);
      }
      utl_stream_c out;
      if (!list->save_to_buffer(out, 0, 4)) std::abort();
      (void)list->num_events_to_execute(newest);
    }
  }
  return 0;
}
