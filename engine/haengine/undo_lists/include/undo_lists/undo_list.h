// Undo lists: the management side's counterpart of a replica's rewind-list
// answer. The "EvLst" chunks of the undo events (newest chunk first) become
// rewind views; an undo filter selects them and the filter's view forms the
// rewind points (plain events, or an application's consistent points); a
// chosen point gives the event-list file of a rewind by list.
//
//   auto list = undo_list_c::new_undo_list(conf, host, application);
//   uint64_t next = 0, newest = 0;  bool more = true;  utl_stream_c error;
//   list->add_events_and_get_new_command(&next, nullptr, &more, error, false, &newest);  // reset
//   while (more) { ...answer for request next...;
//     list->add_events_and_get_new_command(&next, &answer, &more, error, true, &newest); }
//   list->filter().add_filter("*.doc"); list->filter().file_pattern_mode = 2;
//   list->apply_filter(error);
//   list->export_id_file("C:/tmp/ids", list->id_to_rewind_to(list->get_event(0)));
//
// A rename view names the entry as it was ("n") and as it became ("s"), as
// the journal renders its undo events. Nothing in the engine program links it.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "history/event_rewind_view.h"
#include "history/undo_filter.h"
#include "mtk/mutex.h"

class scenario_conf_c;
class utl_stream_c;
class xml_item_c;

// The views of one list. Index 0 is the oldest view: every chunk holds older
// events than those before it and goes in front.
class events_container_c {
 public:
  events_container_c() = default;
  events_container_c(const events_container_c&) = delete;
  events_container_c& operator=(const events_container_c&) = delete;

  // count views from the item's children, the first child the newest; false
  // (nothing kept) when a child gives no view or fewer than count children.
  bool add_event_data(uint64_t count, const xml_item_c* item) EXCLUDES(_lock);
  static std::unique_ptr<event_rewind_view_c> _create_event_rewind_view_instance(unsigned type);
  // Null when index is not below the count.
  event_rewind_view_c* operator[](int64_t index) const EXCLUDES(_lock);
  int64_t count() const EXCLUDES(_lock);
  void clear() EXCLUDES(_lock);

 private:
  mutable mtk_plain_mutex_c _lock;
  // Owned views in index order; a new chunk is put in front.
  std::deque<std::unique_ptr<event_rewind_view_c>> _views GUARDED_BY(_lock);
};

class undo_list_c {
 public:
  // The list for the scenario's application code (owned by the caller).
  static std::unique_ptr<undo_list_c> new_undo_list(scenario_conf_c* conf, uint64_t host, uint32_t application);

  undo_list_c(scenario_conf_c* conf, uint64_t host) : _conf(conf), _host(host) {}
  virtual ~undo_list_c() = default;
  undo_list_c(const undo_list_c&) = delete;
  undo_list_c& operator=(const undo_list_c&) = delete;

  void clear(bool with_filter);
  // Takes one answer (null: starts over); next receives the next request
  // number (0: none), more whether one is to come. With apply_now the filter
  // is applied as the size of the list allows, always on the last chunk.
  bool add_events_and_get_new_command(uint64_t* next, const xml_item_c* message, bool* more, utl_stream_c& error,
                                      bool apply_now, uint64_t* newest_id);
  bool apply_filter(utl_stream_c& error) EXCLUDES(_filter_lock, _list_lock);

  // The i-th shown view, 0 the newest; null past the end.
  event_rewind_view_c* get_event(int64_t i) const EXCLUDES(_list_lock);
  int64_t shown_count() const EXCLUDES(_list_lock);
  // An "undo_list" document of the shown views first .. first+number-1.
  bool save_to_buffer(utl_stream_c& out, int64_t first, int64_t number) const;

  uint64_t id_to_rewind_to(const event_rewind_view_c* view) const;
  uint64_t num_events_to_execute(uint64_t id) const;
  // The event-list file of a rewind by list to the point id.
  bool export_id_file(const char* path, uint64_t id) const;
  bool need_to_export_files() const { return !_filter.is_filter_consecutive(); }
  bool is_consistent(const event_rewind_view_c* view) EXCLUDES(_filter_lock, _list_lock);

  undo_filter_c& filter() { return _filter; }
  const undo_filter_c& filter() const { return _filter; }
  float progress() const { return _progress; }
  events_container_c& events() { return _events; }

 protected:
  // The file view (filter view 3) and the database view (view 2).
  virtual bool _aggregate_file_events(utl_stream_c& error);
  virtual bool _aggregate_db_events(utl_stream_c& error);
  // The index of the views flagged shown, newest first; more than expected fails.
  bool _make_outside_events_visible(utl_stream_c& error, int64_t expected) EXCLUDES(_list_lock);
  // Selects the older unselected events of the file named name (followed
  // back through renames to a create) in the root directory of the view at index.
  void _check_upstream_events(const char* name, int64_t index, int64_t* selected);
  // The view's name joined to its root directory's path; false when it does not fit.
  bool _full_path(const event_rewind_view_c& view, const char* name, std::string* out) const;
  bool _same_name(const char* a, const char* b) const;
  // The name as names are looked up: ASCII case folded unless the filter is case-sensitive.
  std::string _folded(const char* name) const;
  void _set_aggr_data(event_rewind_view_c* view, std::string text) EXCLUDES(_list_lock);
  // A message for the caller's error text, written only while it is empty.
  static void _note(utl_stream_c& error, const char* text);

  scenario_conf_c* _conf;
  uint64_t _host;
  events_container_c _events;

 private:
  bool _apply_filter_locked(utl_stream_c& error) REQUIRES(_filter_lock);
  int64_t _index_of(const event_rewind_view_c* view) const;

  float _progress = 0;
  undo_filter_c _filter;
  std::vector<event_rewind_view_c*> _upstream;
  std::unordered_map<std::string, std::vector<int64_t>> _by_name;
  int64_t _throttle = 0;
  mutable mtk_plain_mutex_c _list_lock;
  mtk_plain_mutex_c _filter_lock ACQUIRED_BEFORE(_list_lock);
  std::vector<int64_t> _shown GUARDED_BY(_list_lock);
};
