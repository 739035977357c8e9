/*
 * Turns a stream of journal events into a tree of net changes, writes that tree to files in a
 * queue, and sends the queue when a scheduled cycle reaches its bookmark. Each event becomes an
 * item applied to the tree, and a flush saves the tree to a file and empties it. Flushes come from
 * the size threshold, a change state or a consistency bookmark. A bookmark hands the queue to the
 * observer and sets the waiting user events aside for send(). The locks here cover only the user
 * events and the error list.
 */
#include "fsmon/journal_consolidator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "journal/journal_content_map.h"
#include "journal/journal_event.h"
#include "platform/beneath_mount.h"
#include "platform/fs.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace {

// A missing, empty or non-numeric value gives the default. Base 0 lets the prefix choose the
// radix, so "0x400" reads as 1024, and a value above 32 bits is cut to 0xFFFFFFFF instead of
// wrapping to a small one.
uint32_t config_u32(const char* key, uint32_t def) {
  cfg_value_c* v = cfg_find_value(key, nullptr);
  if (!v || !v->current_string() || !*v->current_string()) return def;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v->current_string(), &end, 0);
  if (end == v->current_string()) return def;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

// Null when the event's class does not match its type field; _add_event() then returns false and
// leaves the tree alone.
template <class T>
T* as(journal_event_c* e) {
  return dynamic_cast<T*>(e);
}

// Copies the path, so an item can outlive the event it came from. A null path becomes an empty
// one.
void fill(event_item_c& i, journal_event_c* e, uint16_t root, const char* path) {
  i.event_id = e->event_id;
  i.time = static_cast<int64_t>(e->time);
  i.transaction_id = e->transaction_id;
  i.root_index = root;
  i.path = path ? path : "";
}

message_c _failure(const std::string& file) {
  message_c m("ER10401");
  m << (file.empty() ? "(none)" : file.c_str());
  return m;
}

// Write-back errors show only at a sync, and the file is read back later.
bool synced(const std::string& file) {
  // A path that cannot be mapped to the host counts as not synced, which makes the whole write
  // fail.
  std::string host;
  if (!plat::map_engine_path(file, &host, false)) return false;
  return plat::sync_path(plat::fs(), plat::beneath_mount(std::move(host)), true);
}

}  // namespace

// Each size is raised to at least the one before it: block <= write block <= map. With
// BitmapBlockSize at 4194304 the block is cut to 1048576, and the default write block of 65536
// then rises to 1048576 as well.
std_journal_consolidator_c::sizes_s std_journal_consolidator_c::configured_sizes() {
  sizes_s s;
  s.block_size = std::clamp<uint32_t>(config_u32("BitmapBlockSize", 1024), 1024, 1048576);
  s.write_block_size = std::max(config_u32("WriteBlockSize", 65536), s.block_size);
  s.map_size = std::max(config_u32("ConsolidatedJournalMapSize", 1048576), s.write_block_size);
  return s;
}

journal_consolidator_i* std_journal_consolidator_c::make(uint32_t) {
  return new std_journal_consolidator_c(configured_sizes());
}

std_journal_consolidator_c::std_journal_consolidator_c(const sizes_s& sizes) : _sizes(sizes), _tree(sizes.block_size) {}

std_journal_consolidator_c::~std_journal_consolidator_c() {
  _observer.reset();
  _queue.clear();
}

// ---- intake

bool std_journal_consolidator_c::add_event_at(journal_event_c* e, uint16_t root, uint16_t offset,
                                              journal_observer_subject_c* observers) {
  // An offset equal to the length is accepted and gives the empty rest of the name, which is the
  // root itself.
  if (offset > e->name_length) return false;
  return add_event(e, root, e->name + offset, observers);
}

bool std_journal_consolidator_c::add_two_path_event_at(journal_event_c* e, uint16_t root, uint16_t offset,
                                                       uint16_t root2, uint16_t offset2,
                                                       journal_observer_subject_c* observers) {
  // An event without a second name is refused here, before any pointer is built from offset2.
  const char* second = e->get_second_name();
  if (offset > e->name_length || !second || offset2 > e->get_second_name_len()) return false;
  return add_two_path_event(e, root, e->name + offset, root2, second + offset2, observers);
}

bool std_journal_consolidator_c::add_rename_out_at(journal_event_c* e, uint16_t root, uint16_t offset,
                                                   journal_observer_subject_c* observers) {
  if (offset > e->name_length) return true;
  return add_rename_out(e, root, e->name + offset, observers);
}

bool std_journal_consolidator_c::add_event(journal_event_c* e, uint16_t root, const char* path,
                                           journal_observer_subject_c* observers) {
  if (!e) return false;
  return _add_event(e, root, path, observers);
}

// The threshold check in _changed() can flush and empty the tree, so nothing may count on finding
// the item in the tree after this returns.
void std_journal_consolidator_c::_apply(event_item_c& item) {
  item.apply(_tree);
  _changed();
}

void std_journal_consolidator_c::_changed() {
  // Remembers that the tree now mixes changes from before and after the waiting change state;
  // _hand_on_held() picks the position by this.
  if (_change_state_held) _changed_after_change_state = true;
  _check_threshold();
}

void std_journal_consolidator_c::_check_threshold() {
  // A threshold of 0 turns these flushes off. With a threshold of 1000, a flush that fails at 1000
  // is tried again at 2000, and one that fails there at 3000.
  if (!_flush_threshold || _tree.count() < std::max(_flush_threshold, _threshold_retry_at)) return;
  // A flush that failed goes again once the tree has grown by another
  // threshold (or at the next switch or bookmark), not at every change: each
  // try writes the whole tree.
  if (!_flush()) _threshold_retry_at = _tree.count() + _flush_threshold;
}

bool std_journal_consolidator_c::_add_event(journal_event_c* e, uint16_t root, const char* path,
                                            journal_observer_subject_c* observers) {
  ZKTR_ENTRY("std_journal_consolidator_c::_add_event");
  // Returns before the journal observers are told. Without a change state observer the event takes
  // the default case below and causes no flush.
  if (e->type == jtype::change_state && _observer) {
    // A second one while one waits keeps the first one's position.
    if (!_change_state_held) {
      _change_state_held = true;
      _changed_after_change_state = false;
      // Counted before the flush, so it covers only what is already in files and not the changes
      // still in the tree.
      _change_state_position = _queued_items();
    }
    // A failure is not reported to the caller: the change state stays held, and the next flush
    // that succeeds hands it on.
    _flush();
    return true;
  }
  if (observers) e->update_observers_as(observers, root, path, journal_full_path_root, nullptr);
  const int64_t tx = static_cast<int64_t>(e->transaction_id);
  switch (e->type) {
    case jtype::create: {
      auto* c = as<create_event_c>(e);
      if (!c) return false;
      // A transaction id of 0 means the event belongs to no transaction.
      if (tx) _tree.transaction_open(tx);
      create_event_item_c i;
      fill(i, e, root, path);
      i.mode = c->mode;
      _apply(i);
      return true;
    }
    case jtype::open:
      // An open changes no data, but it may be the first sign of a transaction, so the tree has to
      // learn of it here.
      if (tx) _tree.transaction_open(tx);
      return true;
    case jtype::write: {
      auto* w = as<write_event_c>(e);
      if (!w) return false;
      write_event_item_c i;
      fill(i, e, root, path);
      i.offset = w->write_offset;
      i.length = w->written_size;
      _apply(i);
      return true;
    }
    case jtype::truncate: {
      auto* t = as<truncate_event_c>(e);
      if (!t) return false;
      truncate_event_item_c i;
      fill(i, e, root, path);
      i.size = t->new_length;
      _apply(i);
      return true;
    }
    case jtype::close:
      return true;
    case jtype::remove: {
      // The directory flag comes from the event itself, so no cast to a derived class is needed.
      remove_event_item_c i;
      fill(i, e, root, path);
      i.dir = e->is_dir() ? 1 : 0;
      _apply(i);
      return true;
    }
    case jtype::change_attributes: {
      auto* a = as<change_attributes_event_c>(e);
      if (!a) return false;
      change_attributes_event_item_c i;
      fill(i, e, root, path);
      i.mode = a->mode;
      _apply(i);
      return true;
    }
    case jtype::change_security: {
      auto* s = as<change_security_event_c>(e);
      if (!s) return false;
      change_security_event_item_c i;
      fill(i, e, root, path);
      i.security_info = s->security_information;
      i.dir = s->directory;
      i.security_flag = s->security_flag;
      _apply(i);
      return true;
    }
    case jtype::transaction_commit: {
      transaction_commit_event_item_c i;
      fill(i, e, root, path);
      _apply(i);
      return true;
    }
    case jtype::transaction_rollback: {
      transaction_rollback_event_item_c i;
      fill(i, e, root, path);
      _apply(i);
      return true;
    }
    case jtype::set_zero_data: {
      auto* z = as<set_zero_data_event_c>(e);
      if (!z) return false;
      set_zero_data_event_item_c i;
      fill(i, e, root, path);
      // Start and end are passed on, unlike a write, which carries an offset and a length.
      i.offset = z->zero_offset;
      i.end = z->zero_end;
      _apply(i);
      return true;
    }
    case jtype::whole_file_create: {
      auto* w = as<whole_file_create_c>(e);
      if (!w) return false;
      // One write over the range from 0 to file_size stands for the whole file. It goes to the
      // tree without an item, so _changed() has to be called by hand.
      _tree.write_to_file(root, path, 0, w->file_size, tx);
      _changed();
      return true;
    }
    case jtype::user: {
      auto* u = as<usr_event_c>(e);
      if (!u) return false;
      // On the heap because the item may wait in the queue of user events long after the journal
      // event is gone. It takes root 0 and the event's own name, as the text there is a message
      // and not a path under a root.
      auto item = std::make_unique<usr_event_item_c>();
      fill(*item, e, 0, e->get_name());
      item->user_id = u->user_id;
      item->user_type = u->user_type;
      // The bookmark itself is not queued, since send() builds its own from the user id. Other
      // user events wait for the next bookmark, so they travel with the changes made before it.
      if (item->is_consistency_bookmark()) {
        _transfer_on_consistency_bookmark(u->user_id);
      } else if (item->path == "vss auto recover complete") {
        if (_manipulator) _manipulator->on_auto_recover_complete();
      } else {
        std::lock_guard<std::mutex> g(_user_events_lock);
        _pending_user_events.push_back(std::move(item));
      }
      return true;
    }
    default:
      // Types without a case leave the tree unchanged and still count as handled.
      return true;
  }
}

bool std_journal_consolidator_c::add_two_path_event(journal_event_c* e, uint16_t root, const char* path,
                                                    uint16_t root2, const char* path2,
                                                    journal_observer_subject_c* observers) {
  if (!e) return false;
  if (observers) e->update_observers_as(observers, root, path, root2, path2);
  // Other events with two names reach the observers but do not touch the tree.
  if (e->type != jtype::rename) return true;
  rename_event_item_c i;
  fill(i, e, root, path);
  i.second_root = root2;
  i.second = path2 ? path2 : "";
  i.dir = e->is_dir() ? 1 : 0;
  _apply(i);
  return true;
}

bool std_journal_consolidator_c::add_rename_out(journal_event_c* e, uint16_t root, const char* path,
                                                journal_observer_subject_c* observers) {
  if (!e) return false;
  // The file has left the replicated roots, so for the replica this rename is a removal. Observers
  // get a made-up remove event with the original id, time and transaction, and the tree gets the
  // matching item; neither sees the new name.
  remove_event_c removal;
  removal.clear();
  removal.type = jtype::remove;
  removal.event_id = e->event_id;
  removal.time = e->time;
  removal.transaction_id = e->transaction_id;
  removal.root_index = root;
  removal.directory = e->is_dir() ? 1 : 0;
  removal.set_name(path ? path : "");
  if (observers) removal.update_observers_as(observers, root, path, journal_full_path_root, nullptr);
  remove_event_item_c i;
  fill(i, e, root, path);
  i.dir = removal.directory;
  _apply(i);
  return true;
}

void std_journal_consolidator_c::on_error(const message_c& message) {
  ZKTR_ENTRY("std_journal_consolidator_c::on_error");
  ZKTR_PRINT(TR_ERROR, "Consolidator error %s\n", message.id());
  std::lock_guard<std::mutex> g(_errors_lock);
  // A flush that keeps failing reports at every threshold: keep the latest.
  if (_errors.size() >= 32) _errors.erase(_errors.begin());
  _errors.push_back(message.id());
}

std::vector<std::string> std_journal_consolidator_c::errors() {
  // The copy is made under the lock, so the caller can read it while on_error() adds more.
  std::lock_guard<std::mutex> g(_errors_lock);
  return _errors;
}

// ---- flushes

bool std_journal_consolidator_c::_write_items(changes_manager_c& tree, events_queue_c& out) {
  // Saves the tree through a writer and puts the resulting file in out. A tree without changes
  // yields no file and still succeeds; on failure out is emptied and the error is recorded, so the
  // caller can leave its old state as it was.
  event_item_writer_c writer(_manipulator);
  chmgr_saver_c saver(&writer, &tree, _sizes.block_size, _sizes.write_block_size);
  bool ok = saver.save() && !writer.failed();
  const std::string name = writer.file_name();
  // Held past the writer's release until the file is known whole.
  if (ok) out.add_file(name, static_cast<int64_t>(writer.written()));
  // Buffered items meet a full disk only here.
  writer.finish();
  // The sync comes after finish(), as only then have the buffered items been written. With no file
  // there is nothing to sync.
  ok = ok && !writer.failed() && (out.files().empty() || synced(name));
  if (!ok) {
    out.clear();
    on_error(_failure(name));
  }
  return ok;
}

// A count that throws is logged and becomes 0, the lowest position a change state can be given.
uint64_t std_journal_consolidator_c::_queued_items() {
  ZKTR_ENTRY("std_journal_consolidator_c::_queued_items");
  try {
    return _queue.num();
  } catch (const std::exception& x) {
    ZKTR_PRINT(TR_ERROR, "%s\n", x.what());
    return 0;
  }
}

bool std_journal_consolidator_c::_flush_chmgr() {
  ZKTR_ENTRY("std_journal_consolidator_c::_flush_chmgr");
  ZKTR_PRINT(TR_DEBUG, "Flushing change manager...\n");
  events_queue_c written(_manipulator);
  // The tree stays: its changes go with the next flush that can write.
  if (!_write_items(_tree, written)) return false;
  _queue.add_files(written);
  // The hook has to run before clear(), while the tree still holds the changes just written.
  if (_manipulator) _manipulator->on_change_tree(&_tree);
  _tree.clear();
  if (!written.files().empty())
    ZKTR_PRINT(TR_DEBUG, "Flushing change manager completes -- %s\n", written.files().back().name.c_str());
  else
    ZKTR_PRINT(TR_DEBUG, "Flushing change manager completes without changes\n");
  return true;
}

// False leaves both the tree and a held change state waiting. Success also ends the back-off, so
// the plain threshold applies again.
bool std_journal_consolidator_c::_flush() {
  if (!_flush_chmgr()) return false;
  _threshold_retry_at = 0;
  _hand_on_held();
  return true;
}

// Only after a flush that succeeded: every change from before a waiting
// change state is queued now.
void std_journal_consolidator_c::_hand_on_held() {
  // For example, 40 items are queued when a change state arrives and its flush fails. If more
  // writes follow and the next flush brings the queue to 55, the observer gets 40; had nothing
  // followed, it would get 55.
  if (!_change_state_held) return;
  _change_state_held = false;
  // Changes from after it may share the last file: the position stops before
  // that file, so a replica being synchronised gets them again rather than
  // skips them.
  const uint64_t n = _changed_after_change_state ? _change_state_position : _queued_items();
  if (_observer) _observer->on_change_state(n);
}

void std_journal_consolidator_c::_transfer_on_consistency_bookmark(uint32_t user_id) {
  ZKTR_ENTRY("std_journal_consolidator_c::_transfer_on_consistency_bookmark");
  ZKTR_PRINT(TR_DEBUG, "On transferring consistency bookmark\n");
  // Everything captured before the bookmark has to be in the queue before the queue is handed
  // over.
  if (!_flush()) {
    // Not held for a later flush either: changes made after the cycle's
    // snapshot would join it and be read from the snapshot. The cycle gives
    // up; the tree and the user events wait for the next bookmark.
    _bookmark_failed = true;
    ZKTR_PRINT(TR_ERROR, "Consistency bookmark %u is not handed on: its changes could not be written\n", user_id);
    return;
  }
  // The observer has to take what it needs from the queue during this call, because the queue is
  // emptied right after it.
  if (_observer) _observer->on_bookmark(_queue);
  _queue.clear();
  {
    // Only events that arrived before this bookmark move over, in order. They are added behind any
    // that reset_bookmark() has not cleared yet.
    std::lock_guard<std::mutex> g(_user_events_lock);
    while (!_pending_user_events.empty()) {
      _bookmark_user_events.push_back(std::move(_pending_user_events.front()));
      _pending_user_events.pop_front();
    }
  }
  _bookmark_user_id = user_id;
  // Set last, when the queue has been handed on and the user id and events are in place.
  _bookmark_reached = true;
}

void std_journal_consolidator_c::_consolidate(events_queue_c* queue) {
  ZKTR_ENTRY("std_journal_consolidator_c::_consolidate");
  // One file is already the result of a single tree, so there is nothing to merge.
  if (!queue || queue->files().size() <= 1) return;
  ZKTR_PRINT(TR_DEBUG, "Consolidating journals...\n");
  changes_manager_c merged(_tree);
  event_item_reader_c reader(queue, _manipulator, &_item_factory);
  uint64_t left = 0;
  try {
    left = queue->num();
  } catch (const std::exception& x) {
    ZKTR_PRINT(TR_ERROR, "%s\n", x.what());
    return;
  }
  // Applying the items in the reader's order matters, as a later one can undo or extend an earlier
  // one: a file written and then removed ends as a removal.
  if (left)
    for (event_item_c* i = reader.first(); i; i = reader.next()) i->apply(merged);
  if (_manipulator) _manipulator->on_change_tree(&merged);
  events_queue_c written(_manipulator);
  // The queued files stay as they are: they are sent unmerged.
  if (!_write_items(merged, written)) return;
  // The old files are let go only after the merged one is written and synced.
  queue->clear();
  queue->add_files(written);
  if (!written.files().empty())
    ZKTR_PRINT(TR_DEBUG, "Consolidating journals completes -- %s\n", written.files().back().name.c_str());
  else
    ZKTR_PRINT(TR_DEBUG, "Consolidating journals completes without changes\n");
}

// ---- scheduled replication's side

bool std_journal_consolidator_c::is_bookmark_reached() { return _bookmark_reached; }

// Reads and clears in one step, so a failure is reported once. Several failures before the call
// count as one.
bool std_journal_consolidator_c::take_bookmark_failure() { return _bookmark_failed.exchange(false); }

// Drops the events set aside for the finished cycle. Those still pending stay for the next
// bookmark.
void std_journal_consolidator_c::reset_bookmark() {
  std::lock_guard<std::mutex> g(_user_events_lock);
  _bookmark_user_events.clear();
  _bookmark_reached = false;
}

// The changes go first, then the bookmark, then the user events, so the receiver has the data
// before it meets the bookmark. The sender must not be null.
bool std_journal_consolidator_c::send(map_sender_c* sender, const std::vector<std::string>& snapshot_roots,
                                      mtk_event_c* done_event, events_queue_c* queue) {
  ZKTR_ENTRY("std_journal_consolidator_c::send");
  _consolidate(queue);
  jc_sender_c jc(sender, snapshot_roots, _sizes.write_block_size, _sizes.map_size, &_counter);
  event_item_reader_c reader(queue, _manipulator, &_item_factory);
  jc.send_consolidated_events(&reader);
  _data_bytes_sent += jc.data_bytes();
  usr_event_item_c bookmark;
  bookmark.path = "consistency bookmark";
  bookmark.user_id = static_cast<uint32_t>(_bookmark_user_id);
  bookmark.user_type = 4;
  // With no events sent there may be no open map yet, and both map_time() and the bookmark item
  // need one.
  if (!jc.builder().map()) jc.builder().open_map();
  bookmark.time = jc.builder().map_time();
  jc.add_item(&bookmark);
  if (!sender->is_stopped()) {
    std::lock_guard<std::mutex> g(_user_events_lock);
    // The events are not removed here; reset_bookmark() does that.
    for (auto& u : _bookmark_user_events) {
      if (sender->is_stopped()) break;
      jc.add_item(u.get());
    }
  }
  // Also reached when the sender was stopped, so the last map is closed with done_event either
  // way.
  jc.builder().close_map(done_event);
  return true;
}

bool std_journal_consolidator_c::add_root_dir() {
  _tree.add_root_dir();
  return true;
}

bool std_journal_consolidator_c::remove_root_dir(uint16_t index) {
  // Valid indexes run from 0 to roots_num() - 1.
  if (index >= _tree.roots_num()) return false;
  _tree.remove_root_dir(index);
  return true;
}

// Takes ownership and releases the observer set before.
void std_journal_consolidator_c::set_observer(change_state_event_observer_c* observer) { _observer.reset(observer); }

void std_journal_consolidator_c::set_file_manipulator(event_item_file_manipulator_c* manipulator) {
  _manipulator = manipulator;
  // The queue has to follow the same manipulator as the readers and writers that work on its
  // files.
  _queue.set_owner(manipulator);
}

void std_journal_consolidator_c::consolidate(events_queue_c* queue) { _consolidate(queue); }

void std_journal_consolidator_c::notify_observer(uint64_t a, uint64_t b, uint64_t c) {
  if (_observer) _observer->on_notify(a, b, c);
}

bool std_journal_consolidator_c::query_change_tree() {
  if (!_manipulator) return false;
  return _manipulator->query_change_tree(&_tree);
}

// Unlike a flush, this leaves the tree as it is after the hook. Without a manipulator the result
// is false.
bool std_journal_consolidator_c::call_change_tree_hook() {
  if (!_manipulator) return false;
  return _manipulator->on_change_tree(&_tree);
}

size_t std_journal_consolidator_c::pending_user_events() {
  std::lock_guard<std::mutex> g(_user_events_lock);
  return _pending_user_events.size();
}

// Counts the events a bookmark has set aside, until reset_bookmark() drops them.
size_t std_journal_consolidator_c::bookmark_user_events() {
  std::lock_guard<std::mutex> g(_user_events_lock);
  return _bookmark_user_events.size();
}
