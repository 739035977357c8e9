/*
 * Gathers event chunks into one list of views, filters them and turns a chosen point into the
 * events to undo. Later chunks are older and go in front, so indices grow with time. A filter run
 * flags views as selected, outside or removed; then the plain view or an application's aggregation
 * flags the shown ones, which _shown indexes newest first. Rewind and export go by the selected
 * flag, not the shown one. Where both are needed, the filter lock is taken before the list lock.
 */
#include "undo_lists/undo_list.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_set>

#include "journal/execute_events.h"
#include "journal/journal_event.h"
#include "journal/journal_event_types.h"
#include "journal/journal_header.h"
#include "scenario_conf/scenario_conf.h"
#include "tlog/zktr.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

using view_c = event_rewind_view_c;

// The element named tag: the item itself or its first descendant of that name.
const xml_item_c* find_item(const xml_item_c* item, const char* tag, int depth = 0) {
  for (; item && depth < 64; item = item->next_sibling_item()) {
    if (item->name_equals(tag)) return item;
    if (const xml_item_c* found = find_item(item->first_child_item(), tag, depth + 1)) return found;
  }
  return nullptr;
}

// An unsigned attribute; absent or not a number gives 0.
uint64_t number_of(const xml_item_c* item, const char* key) {
  const labeled_value_c* a = item->get_attribute(key);
  if (!a) return 0;
  value_c v(*a);
  const uint64_t n = v.as_uint64();
  return v.is_error() ? 0 : n;
}

bool is_dir_name_change(const view_c& v) {
  return v.is_dir() && (v.type() == jtype::remove || v.type() == jtype::rename);
}

}  // namespace

// ===== events_container_c

std::unique_ptr<event_rewind_view_c> events_container_c::_create_event_rewind_view_instance(unsigned type) {
  return event_rewind_view_c::create(type);
}

bool events_container_c::add_event_data(uint64_t count, const xml_item_c* item) {
  ZKTR_ENTRY("events_container_c::add_event_data");
  if (!item || count == 0) return false;
  // The count comes from another host: the children are counted before
  // anything is sized by it.
  uint64_t children = 0;
  // Counting stops at the declared number; children beyond it are ignored here and below.
  for (const xml_item_c* c = item->first_child_item(); c && children < count; c = c->next_sibling_item()) ++children;
  if (children < count) {
    ZKTR_PRINT(TR_ERROR, "Chunk of %llu events holds %llu\n", static_cast<unsigned long long>(count),
               static_cast<unsigned long long>(children));
    return false;
  }
  // The block fills from its end because the first child is the newest: with a count of 3 the
  // children go to slots 2, 1 and 0. A failure on the way discards the block and leaves _views
  // untouched.
  std::vector<std::unique_ptr<view_c>> block(count);
  uint64_t slot = count;
  for (const xml_item_c* c = item->first_child_item(); c && slot > 0; c = c->next_sibling_item()) {
    const labeled_value_c* e = c->get_attribute("e");
    if (!e) {
      ZKTR_PRINT(TR_ERROR, "Missing event type in xml \n");
      return false;
    }
    value_c ev(*e);
    const unsigned type = ev.as_uchar();
    if (ev.is_error() || !journal_event_c::is_known_journal_event(type)) {
      ZKTR_PRINT(TR_ERROR, "Unknown zkfs event type %d\n", ev.is_error() ? -1 : static_cast<int>(type));
      return false;
    }
    std::unique_ptr<view_c> view = _create_event_rewind_view_instance(type);
    if (!view) {
      ZKTR_PRINT(TR_ERROR, "Unable to create event rewind instance for event type %s.\n", journal_event_type_name(type));
      return false;
    }
    if (!view->init_from_xml(c)) {
      ZKTR_PRINT(TR_ERROR, "Unable to read event rewind view from xml. Event type %s.\n", journal_event_type_name(type));
      return false;
    }
    // The slot above is already filled, so an older view with time 105 below a newer one with time
    // 100 is lowered to 100. Views of other chunks are not compared.
    --slot;
    // Times never decrease with the index.
    if (slot + 1 < count && view->time() > block[slot + 1]->time()) view->set_time(block[slot + 1]->time());
    block[slot] = std::move(view);
  }
  mtk_plain_lock_c hold(_lock);
  // Pushing the block's newest view first leaves its oldest at index 0. View pointers handed out
  // earlier stay valid, as each view is allocated on its own.
  for (auto it = block.rbegin(); it != block.rend(); ++it) _views.push_front(std::move(*it));
  return true;
}

event_rewind_view_c* events_container_c::operator[](int64_t index) const {
  mtk_plain_lock_c hold(_lock);
  return index >= 0 && static_cast<uint64_t>(index) < _views.size() ? _views[static_cast<size_t>(index)].get()
                                                                     : nullptr;
}

int64_t events_container_c::count() const {
  mtk_plain_lock_c hold(_lock);
  return static_cast<int64_t>(_views.size());
}

void events_container_c::clear() {
  mtk_plain_lock_c hold(_lock);
  _views.clear();
}

// ===== undo_list_c

void undo_list_c::_note(utl_stream_c& error, const char* text) {
  if (!error.is_not_empty()) error << text;
}

// The shown indices go before the views, so get_event cannot meet an index without its view.
// _upstream is emptied first too, since it holds plain pointers to views owned by _events.
void undo_list_c::clear(bool with_filter) {
  {
    mtk_plain_lock_c hold(_list_lock);
    _throttle = 0;
    _shown.clear();
  }
  _upstream.clear();
  _events.clear();
  if (with_filter) _filter.clear();
}

bool undo_list_c::add_events_and_get_new_command(uint64_t* next, const xml_item_c* message, bool* more,
                                                 utl_stream_c& error, bool apply_now, uint64_t* newest_id) {
  ZKTR_ENTRY("undo_list_c::add_events_and_get_new_command");
  if (!message) {
    _progress = 0;
    clear(false);
    if (next) *next = 0;
    if (more) *more = true;
    return true;
  }
  uint64_t added = 0;
  const xml_item_c* list = nullptr;
  {
    // The views and the shown indices change under one hold of the lock; in between, get_event
    // would return the wrong views.
    mtk_plain_lock_c hold(_list_lock);
    list = find_item(message, "EvLst");
    if (!list) {
      error << "No EvLst in the answer";
      return false;
    }
    added = number_of(list, "Nm");
    if (added == 0) {
      ZKTR_PRINT(TR_DEBUG,
                 "Zero number of events arrived; such a request shoud have not been issued in the frist place.\n");
      return true;
    }
    if (!_events.add_event_data(added, list)) {
      if (more) *more = false;
      error << "Unable to read the events of the answer";
      return false;
    }
    if (newest_id) *newest_id = _events[_events.count() - 1]->id();
    // The chunk went in front: after 100 added events, shown index 4 must become 104.
    for (int64_t& i : _shown) i += static_cast<int64_t>(added);
    _throttle += static_cast<int64_t>(added);
  }
  const uint64_t rc = number_of(list, "Rc"), nr = number_of(list, "Nr"), tn = number_of(list, "Tn");
  const bool to_come = rc != 0 && tn != 0;
  if (next) *next = rc;
  if (more) *more = to_come;
  _progress = to_come ? static_cast<float>(static_cast<double>(nr) / static_cast<double>(tn) * 100.0) : 100.0f;
  if (!apply_now) return true;
  const int64_t held = _events.count();
  // A filter run visits the whole list, so on a large one it waits until the views added since the
  // last run reach a tenth: 3000 when 30000 are held. With ten or fewer shown it still runs for
  // each chunk, so the first points appear early.
  if (to_come && shown_count() > 10 && held > 20000 && _throttle < held / 10) return true;
  return apply_filter(error);
}

bool undo_list_c::_same_name(const char* a, const char* b) const {
  return _filter.case_sensitive ? std::strcmp(a, b) == 0 : utl_n::utf8_stricmp(a, b) == 0;
}

// Joins with a single separator: C:/data/ and /a.doc give C:/data/a.doc. When it returns false,
// out still holds the overlong path.
bool undo_list_c::_full_path(const event_rewind_view_c& view, const char* name, std::string* out) const {
  ZKTR_ENTRY("undo_list_c::_full_path");
  if (view.root_dir_id() == event_rewind_view_c::no_root) {
    *out = name;
  } else {
    const char* root = _conf ? _conf->get_root_dir_path(view.root_dir_id(), _host) : "";
    std::string r = root ? root : "";
    while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.pop_back();
    while (*name == '/' || *name == '\\') ++name;
    *out = r + "/" + name;
  }
  if (out->size() < path_n::max_path) return true;
  ZKTR_PRINT(TR_ERROR, "Path of event %llu does not fit: %zu bytes\n", static_cast<unsigned long long>(view.id()),
             out->size());
  return false;
}

std::string undo_list_c::_folded(const char* name) const {
  std::string k = name;
  if (!_filter.case_sensitive)
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// Called for a rename that gives a file a name the filter includes, so that its earlier events are
// undone too. For *.doc, take 0 create a.tmp, 1 write a.tmp, 2 rename a.tmp to b.tmp, 3 rename
// b.tmp to c.doc. The call gets b.tmp and 3, selects 2, goes on as a.tmp below 2, and selects 1
// and 0, where the create ends the walk.
void undo_list_c::_check_upstream_events(const char* name, int64_t index, int64_t* selected) {
  const view_c* at = _events[index];
  if (!at) return;
  // The views by the name a walk back meets them under (a rename by its new
  // name), built once per filtering: each walk visits only that name's views.
  if (_by_name.empty()) {
    for (int64_t i = 0, n = _events.count(); i < n; ++i) {
      const view_c* v = _events[i];
      _by_name[_folded(v->type() == jtype::rename ? v->second_name() : v->name())].push_back(i);
    }
  }
  std::string current = name;
  int64_t below = index;
  for (bool renamed = true; renamed;) {
    renamed = false;
    auto found = _by_name.find(_folded(current.c_str()));
    if (found == _by_name.end()) return;
    const std::vector<int64_t>& at_name = found->second;
    // lower_bound finds the first index not below the limit, and stepping back before each read
    // yields strictly older views. The search needs the ascending order in which the indices were
    // added.
    for (auto pos = std::lower_bound(at_name.begin(), at_name.end(), below); pos != at_name.begin();) {
      view_c* v = _events[*--pos];
      if (v->is_selected() || v->root_dir_id() != at->root_dir_id()) continue;
      if (v->type() == jtype::rename) {
        if (!_same_name(v->second_name(), current.c_str())) continue;
        current = v->name();
        below = *pos;
        renamed = true;
      } else if (!_same_name(v->name(), current.c_str())) {
        continue;
      }
      v->set_flags(view_c::selected);
      ++*selected;
      if (v->type() == jtype::create) return;
      if (renamed) break;
    }
  }
}

// Holds the filter lock for the whole run but not _list_lock, because the aggregation takes that
// one itself in _set_aggr_data and _make_outside_events_visible.
bool undo_list_c::apply_filter(utl_stream_c& error) {
  mtk_plain_lock_c hold(_filter_lock);
  return _apply_filter_locked(error);
}

bool undo_list_c::_apply_filter_locked(utl_stream_c& error) {
  ZKTR_ENTRY("undo_list_c::apply_filter");
  {
    // The marks go now: a failed aggregation leaves no index over them.
    mtk_plain_lock_c hold(_list_lock);
    _throttle = 0;
    _shown.clear();
  }
  const undo_filter_c& f = _filter;
  // The file names followed through renames: exact names, not patterns (a
  // name may hold wildcard characters), found in constant time however many.
  std::unordered_set<std::string> follow;
  auto key = [this](const char* name) { return _folded(path_n::file_from_path(name)); };
  _upstream.clear();
  _by_name.clear();
  const bool full_paths = f.full_path_mode != 1 && f.first_full_path(nullptr) != nullptr;
  // A path that cannot be formed matches no listed path.
  auto path_excluded = [&](const view_c& v, const char* name) {
    std::string full;
    // Under mode 2 a view without a usable path therefore counts as excluded; otherwise it is
    // kept.
    return _full_path(v, name, &full) ? f._is_full_path_excluded(full.c_str()) : f.full_path_mode == 2;
  };
  const int64_t count = _events.count();
  int64_t selected = 0;
  // Oldest to newest, because a rename decides under which name the later events of a file are
  // looked for.
  for (int64_t i = 0; i < count; ++i) {
    view_c& v = *_events[i];
    v.reset_filter_flags();
    if ((f.min_time && static_cast<int64_t>(v.time()) < f.min_time) || f.is_event_type_excluded(v.type())) {
      v.set_flags(view_c::removed);
      continue;
    }
    if (v.type() == jtype::user || v.type() == jtype::application) {
      v.set_flags(v.type() == jtype::user ? view_c::selected | view_c::point_only : view_c::selected);
      continue;
    }
    if (f.is_root_dir_excluded(v.root_dir_id()) ||
        (full_paths && (path_excluded(v, v.name()) ||
                        ((v.type() == jtype::rename || v.type() == jtype::hard_link) && path_excluded(v, v.second_name()))))) {
      v.set_flags(view_c::removed);
      continue;
    }
    if (f.file_pattern_mode == 1) {
      v.set_flags(view_c::selected);
      continue;
    }
    // Noted before the names are matched; those that end up selected are taken out again once the
    // selection is final.
    if (is_dir_name_change(v)) _upstream.push_back(&v);
    if (v.type() == jtype::rename) {
      // The file followed forward to its new name, or back from it.
      const char* from = v.name();
      const char* to = v.second_name();
      // A rename is selected when its old name matches, when the old name is being followed, or
      // when only the new name matches. For *.doc, a.doc to a.bak starts following a.bak, a.bak to
      // c.bak moves that entry on, and x.tmp to x.doc selects the earlier events of x.tmp as well.
      if (f._is_file_included_in_filter(from)) {
        if (!f._is_file_included_in_filter(to)) follow.insert(key(to));
        v.set_flags(view_c::selected);
      } else if (follow.erase(key(from))) {
        follow.insert(key(to));
        v.set_flags(view_c::selected);
      } else if (f._is_file_included_in_filter(to)) {
        _check_upstream_events(from, i, &selected);
        v.set_flags(view_c::selected);
      } else {
        v.set_flags(view_c::outside);
      }
    } else if (f._is_file_included_in_filter(v.name())) {
      v.set_flags(view_c::selected);
    } else if (follow.count(key(v.name()))) {
      if (v.type() == jtype::remove) follow.erase(key(v.name()));
      v.set_flags(view_c::selected);
    } else {
      v.set_flags(view_c::outside);
    }
  }
  selected = 0;
  for (int64_t i = 0; i < count; ++i) {
    view_c& v = *_events[i];
    // Mode 3 selects what the patterns did not match. It has to wait for this second pass, since
    // an upstream walk can still select earlier views during the first.
    if (f.file_pattern_mode == 3) {
      const bool point = v.type() == jtype::user || v.type() == jtype::application;
      if (v.is_selected() && !point) {
        v.clear_flags(view_c::selected);
        v.set_flags(view_c::outside);
      } else if (!v.is_selected() && !(v.flags() & view_c::removed)) {
        v.set_flags(view_c::selected);
      }
    }
    if (v.is_selected()) ++selected;
  }
  std::erase_if(_upstream, [](const view_c* v) { return v->is_selected(); });
  // The stored indices would be wrong as soon as another chunk goes in front.
  _by_name.clear();
  switch (f.view) {
    case 1:
      for (int64_t i = 0; i < count; ++i)
        if (_events[i]->is_selected()) _events[i]->set_flags(view_c::shown);
      return _make_outside_events_visible(error, selected);
    case 2:
      return _aggregate_db_events(error);
    case 3:
      return _aggregate_file_events(error);
    default:
      error << "Internal error: unknown filter view " << static_cast<long long>(f.view);
      return false;
  }
}

bool undo_list_c::_aggregate_file_events(utl_stream_c& error) {
  error << "File events view unsupported";
  return false;
}

bool undo_list_c::_aggregate_db_events(utl_stream_c& error) {
  error << "DB events view unsupported";
  return false;
}

// Rebuilds _shown from the shown flags. expected is an upper bound: fewer views pass, while one
// too many empties the index and replaces the error text. With 0 the index stays empty and the
// flags are not read.
bool undo_list_c::_make_outside_events_visible(utl_stream_c& error, int64_t expected) {
  mtk_plain_lock_c hold(_list_lock);
  _shown.clear();
  if (expected <= 0) return true;
  for (int64_t i = _events.count() - 1; i >= 0; --i) {
    if (!_events[i]->is_shown()) continue;
    if (static_cast<int64_t>(_shown.size()) >= expected) {
      _shown.clear();
      error.truncate(0);
      error << "Internal error: number of events " << static_cast<long long>(expected) << " exceeded";
      return false;
    }
    _shown.push_back(i);
  }
  return true;
}

void undo_list_c::_set_aggr_data(event_rewind_view_c* view, std::string text) {
  mtk_plain_lock_c hold(_list_lock);
  if (!view->aggr_data() || text != view->aggr_data()) view->set_aggr_data(std::move(text));
}

event_rewind_view_c* undo_list_c::get_event(int64_t i) const {
  mtk_plain_lock_c hold(_list_lock);
  return i >= 0 && static_cast<size_t>(i) < _shown.size() ? _events[_shown[static_cast<size_t>(i)]] : nullptr;
}

int64_t undo_list_c::shown_count() const {
  mtk_plain_lock_c hold(_list_lock);
  return static_cast<int64_t>(_shown.size());
}

bool undo_list_c::save_to_buffer(utl_stream_c& out, int64_t first, int64_t number) const {
  xml_tree_ct<xml_item_c> tree;
  auto* root = new xml_item_c("undo_list");
  // A node that was added belongs to the tree; a refused one is still owned here and has to be
  // deleted.
  if (!tree.add_child(root, nullptr, true)) {
    delete root;
    return false;
  }
  for (int64_t i = first; i < first + number; ++i) {
    const event_rewind_view_c* v = get_event(i);
    if (!v) continue;
    auto* item = new xml_item_c("event");
    v->save_to_xml(item);
    if (!tree.add_child(item, root, true)) delete item;
  }
  out.truncate(0);
  tree.save_to_stream(out, true);
  return true;
}

int64_t undo_list_c::_index_of(const event_rewind_view_c* view) const {
  if (!view) return -1;
  for (int64_t i = _events.count() - 1; i >= 0; --i)
    if (_events[i] == view) return i;
  return -1;
}

// Returns the oldest id the rewind undoes. A plain view is undone itself, while a user event or
// point_only view is kept and the next newer selected view counts: with 10 a user event, 11
// outside and 12 selected, the answer is 12. It is 0 when nothing newer is selected.
uint64_t undo_list_c::id_to_rewind_to(const event_rewind_view_c* view) const {
  if (!view) return 0;
  if (view->type() != jtype::user && !view->is_point_only()) return view->id();
  const int64_t at = _index_of(view);
  if (at < 0) return 0;
  for (int64_t i = at + 1, n = _events.count(); i < n; ++i)
    if (_events[i]->is_selected()) return _events[i]->id();
  return 0;
}

// Stopping at the first smaller id relies on ids growing with the index; export_id_file depends on
// the same order.
uint64_t undo_list_c::num_events_to_execute(uint64_t id) const {
  uint64_t n = 0;
  for (int64_t i = _events.count() - 1; i >= 0; --i) {
    const view_c* v = _events[i];
    if (v->id() < id) break;
    if (v->is_selected()) ++n;
  }
  return n;
}

bool undo_list_c::export_id_file(const char* path, uint64_t id) const {
  ZKTR_ENTRY("undo_list_c::export_id_file");
  write_execute_events_c file;
  if (!path || !file._init(path, false)) {
    ZKTR_PRINT(TR_ERROR, "Unable to open event list file %s\n", path ? path : "");
    return false;
  }
  for (int64_t i = _events.count() - 1; i >= 0; --i) {
    const view_c* v = _events[i];
    if (v->id() < id) break;
    if (!v->is_selected()) continue;
    // A point_only view given as the target is a state to keep, so the list ends before it. Newer
    // point_only views that are selected are written like other events.
    if (v->is_point_only() && v->id() == id) break;
    if (!file._write_id(v->id())) {
      ZKTR_PRINT(TR_ERROR, "Unable to write event id %llu to %s\n", static_cast<unsigned long long>(v->id()), path);
      return false;
    }
  }
  return true;
}

// Checks whether undoing only the selected events from view onwards would clash with a removed or
// renamed directory. It reads the flags and _upstream as the last filter run left them.
bool undo_list_c::is_consistent(const event_rewind_view_c* view) {
  if (!view) return false;
  mtk_plain_lock_c filter_hold(_filter_lock);
  mtk_plain_lock_c list_hold(_list_lock);
  if (_filter.file_pattern_mode == 1) return true;
  const int64_t at = _index_of(view);
  if (at < 0) return true;
  const bool cs = _filter.case_sensitive;
  std::vector<const view_c*> taken;
  for (int64_t i = at, n = _events.count(); i < n; ++i) {
    const view_c* v = _events[i];
    if (v->is_selected()) {
      if (is_dir_name_change(*v)) taken.push_back(v);
      for (const view_c* u : _upstream) {
        // Only directory changes that are not undone and are no older than this event matter. With
        // a write to a/x.doc selected and a later rename of a to b left in place, the file is no
        // longer found under a.
        if (u->root_dir_id() != v->root_dir_id() || u->id() < v->id()) continue;
        // The selected event's file lies where the directory was before.
        if (path_n::is_file_in_dir(u->name(), v->name(), cs)) return false;
      }
    } else {
      // ... or where the undone directory change put it.
      for (const view_c* t : taken) {
        // taken holds the undone directory changes older than v. If the rename of a to b is
        // undone, an unselected later write to b/y.txt loses its place.
        const char* dir = t->type() == jtype::rename ? t->second_name() : t->name();
        if (t->root_dir_id() == v->root_dir_id() && path_n::is_file_in_dir(dir, v->name(), cs)) return false;
      }
    }
  }
  return true;
}
