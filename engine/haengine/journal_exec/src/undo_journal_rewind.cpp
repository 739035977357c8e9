/*
 * Rewinds a replica by applying the manager's undo journals from the back of its list, which holds
 * the newest, towards the front, and drops each journal once all its events are executed. The
 * entry points take the list lock, collect the journals and hand either a break point or a list of
 * event ids to one shared loop, which works through a single executor. That loop first fixes the
 * time of the rewind point, which the step run after an event may then put on the file just
 * restored. The rest reports progress, lists the undo events page by page, and saves, restores or
 * moves the undo directory, all relying on the same list and directory name.
 */
#include "journal_exec/undo_journal_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>  // renameat2
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "executor_internal.h"
#include "journal/execute_events.h"
#include "journal/journal_event_types.h"
#include "journal/journal_header.h"
#include "journal/journal_reader.h"
#include "journal_exec/event_executor.h"
#include "journal_exec/file_operator.h"
#include "mtk/sync.h"
#include "platform/byte_order.h"
#include "platform/filetime.h"
#include "platform/fs.h"
#include "platform/signal_stack.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/journal_stats.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_mode.h"
#include "utl/file_prop_access.h"
#include "utl/program_dirs.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace fs = std::filesystem;
using executor_internal_n::now_s;


#include "undo_journal_names.h"

namespace {

// Tells whether the break point it stands for ever answered "here or older".
class watched_break_point_c : public base_journal_manager_c::break_point_i {
 public:
  // A null inner point answers 1 to every event, meaning newer than the stop, so met can never
  // become true through it.
  explicit watched_break_point_c(base_journal_manager_c::break_point_i* inner) : _inner(inner) {}
  int32_t compare_event(journal_event_c* event) override {
    const int32_t c = _inner ? _inner->compare_event(event) : 1;
    if (c <= 0) met = true;
    return c;
  }
  // Stays set once any event compares at or below the point; _execute_undo_journals reads it to
  // tell a rewind that arrived from one that ran out of journals.
  bool met = false;

 private:
  base_journal_manager_c::break_point_i* _inner;
};

}  // namespace

// ---- rewind

bool undo_journal_manager_c::_post_event_execution_step(journal_reader_c* reader, event_executor_c* executor) {
  // The event is marked as executed before anything can return early, because
  // _execute_undo_journals drops a journal only when its reader says all events were executed.
  // Setting the modification time is an extra: each failure below is logged and the step still
  // returns true, so a missing file cannot stop the rewind.
  ZKTR_ENTRY("undo_journal_manager_c::_post_event_execution_step");
  if (!reader) return true;
  reader->mark_curr_event_as_executed();
  journal_event_c* e = _applying;
  // _rewind_point_time is 0 unless RewindSetmtime is on and the history knew the event, so by
  // default the step ends here.
  if (_rewind_point_time == 0 || !e || e->type == jtype::create || e->type == jtype::close ||
      e->type == jtype::change_attributes || !_conf || !executor)
    return true;
  // After a rename has been applied the file stands under its second name, possibly in another
  // root, so name and root index must be switched together.
  const bool second = e->type == jtype::rename;
  std::string full;
  replica_place_c place;
  if (!executor->place_of(second ? e->get_second_name() : e->get_name(),
                          second ? e->get_second_root_index() : e->root_index, &full, &place)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get event root path\n");
    return true;
  }
  file_prop_data_s p;
  if (!reg_file_operator_c::load_props(place, &p)) {
    ZKTR_PRINT(TR_ERROR, "load_file_properties_from_disk %s failed with %d\n", full.c_str(), 0);
    return true;
  }
  // Windows file time of the rewind point.
  const uint64_t point = plat::filetime_of_seconds(_rewind_point_time);
  // Times only move back. For a point of 1700000000 seconds the value is 133444736000000000 in 100
  // ns units since 1601; a file whose time is already below that keeps it.
  if (static_cast<uint64_t>(p.mtime) < point) {
    ZKTR_PRINT(TR_DEBUG, "file mtime is already smaller, %llu, skip setting\n",
               static_cast<unsigned long long>(p.mtime));
    return true;
  }
  std::string leaf;
  const int dir = file_operator_c::owner_of(place).open_parent(false, &leaf);
  // Access time is left alone by UTIME_OMIT; the modification time gets whole seconds, which is
  // all the history time carries.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(_rewind_point_time), 0}};
  // The time is set relative to the opened parent directory and without following a link, so a
  // symbolic link gets the time itself and its target is not touched.
  const bool set = dir >= 0 && plat::fs().utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  if (dir >= 0) ::close(dir);
  // The executor is told the new time only after the disk has taken it, with the same root index
  // that was used to find the place.
  if (set)
    executor->set_openfile_mtime(full.c_str(), point, second ? e->get_second_root_index() : e->root_index);
  else
    ZKTR_PRINT(TR_ERROR, "set_mtime_to_disk %s failed with %d\n", full.c_str(), 0);
  return true;
}

// Finds the event that is exactly the break point and takes its time from the history. On every
// failure _rewind_point_time stays 0, which switches the time setting off; the caller therefore
// does not look at the result.
bool undo_journal_manager_c::_get_his_eventtime(break_point_i* break_point) {
  ZKTR_ENTRY("undo_journal_manager_c::_get_his_eventtime");
  if (!_history) {
    ZKTR_PRINT(TR_ERROR, "_history_mng NULL\n");
    return false;
  }
  _rewind_point_time = 0;
  for (const auto& j : _journals) {
    undo_journal_reader_c reader(j->path.c_str());
    while (journal_event_c* e = reader.read_event_header(false)) {
      // Only an exact match counts here, while watched_break_point_c also accepts an older event.
      // A break point whose event is in no journal gives no time.
      if (break_point->compare_event(e) != 0) continue;
      int64_t t = 0;
      if (!_history->get_eventtime_by_id(e->event_id, &t)) {
        ZKTR_PRINT(TR_ERROR, "Failed to get history event\n");
        return false;
      }
      _rewind_point_time = t;
      ZKTR_PRINT(TR_NOTE, "get his event time %lld id %llu\n", static_cast<long long>(t),
                 static_cast<unsigned long long>(e->event_id));
      return true;
    }
  }
  return false;
}

// Callers hold _list_lock, since entries are removed from _journals on the way. With neither a
// break point nor a list everything is undone; an empty list of ids is a success that undoes
// nothing.
bool undo_journal_manager_c::_execute_undo_journals(break_point_i* break_point, read_execute_events_c* executed) {
  ZKTR_ENTRY("undo_journal_manager_c::_execute_undo_journals");
  // The list's first id; each undo journal then goes on from the id the
  // one before stopped at.
  if (executed && executed->read_next() == 0 && !break_point) return true;
  // Progress follows the break point only: without one this stays null and the loop never updates
  // _status.
  std::unique_ptr<break_point_rewind_process_status> bound;
  if (break_point) bound = std::make_unique<break_point_rewind_process_status>(&_status);
  // Cleared so that the time of an earlier rewind is not put on the files of this one.
  _rewind_point_time = 0;
  if (break_point && cfg_get_bool("RewindSetmtime", false)) _get_his_eventtime(break_point);
  event_executor_c executor(_conf, _host_index);
  executor.set_notification_mode(false);
  // Saved contents are named by full path inside this undo directory only.
  executor.set_undo_directory(_undo_dir);
  // The two flags differ: a journal that is applied only down to the break point clears all_done
  // but is no error, so result stays true.
  bool all_done = true;
  bool result = true;
  // Whether the rewind got to where it stops: its break point met an event
  // at or below it, or the list of ids ran out.
  watched_break_point_c watched(break_point);
  // With neither a break point nor a list this is never true, so a full rewind cannot pass any
  // unreadable journal.
  auto reached = [&] { return break_point ? watched.met : executed && executed->last_id() == 0; };
  // An unreadable undo journal newer than the next one to apply holds changes
  // this rewind cannot undo: going on past it would leave them in the tree.
  const std::vector<int64_t> unreadable = _unreadable;
  // With journals 3 and 5 readable and 4 not, journal 5 is applied, since 4 is not above 5. Before
  // journal 3 the check finds 4 above 3 and stops, unless the rewind already got where it was
  // going.
  auto blocked = [&](int64_t next) {
    if (reached()) return false;
    for (int64_t u : unreadable)
      if (u > next) {
        ZKTR_PRINT(TR_ERROR, "Undo journal %lld cannot be read: the rewind cannot go past it.\n",
                   static_cast<long long>(u));
        return true;
      }
    return false;
  };
  // One past the journal to apply next, so 0 means that none is left and the unsigned value never
  // goes below zero.
  size_t index = _journals.size();
  while (index > 0) {
    undo_journal_info_c* j = _journals[index - 1].get();
    if (blocked(j->_seq_number())) {
      result = false;
      break;
    }
    ZKTR_PRINT(TR_NOTE, "Undo journal %s\n", j->path.c_str());
    uint64_t first = 0;
    // The first event id of the journal about to be applied is what moves the progress on, so it
    // advances by whole journals.
    if (bound && break_point_rewind_process_status::_get_first_event_id_from_undo_jounral(j, &first))
      _status.update(first);
    auto reader = std::make_unique<undo_journal_reader_c>(j->path.c_str());
    if (reader->state() == journal_reader_c::st_failed) {
      if (reader->error()) _notify(reader->error()->id(), {reader->error()->text()});
      result = false;
      break;
    }
    // The watching wrapper is passed only for a real break point; otherwise the executor must see
    // null and not a point that is never met.
    result = _execute_journal(&executor, reader.get(), break_point ? &watched : nullptr, executed, 0, true);
    // A reader can fail in the middle of a journal, and that counts as a failed rewind even when
    // the execution itself reported success.
    if (reader->state() == journal_reader_c::st_failed) result = false;
    if (result && reader->is_end() && reader->all_events_executed()) {
      // The reader is let go first, so that the journal is no longer being read when its entry is
      // removed.
      reader.reset();
      _remove_current_journal_info(index - 1, false, true);
      index = _journals.size();
    } else {
      all_done = false;
      --index;
    }
    if (!result || _stop.load()) break;
  }
  // With all readable journals behind it, a rewind that has not reached its stop still fails if
  // any unreadable journal exists. INT64_MIN lies below every real sequence number, so this also
  // covers a list that was empty from the start.
  if (result && index == 0 && blocked(INT64_MIN)) result = false;
  executor.close_all_open_files();
  _remove_finished(all_done && result);
  _recount_stats();
  return result;
}

// The loop ends only because each call takes entry 0 off the list; a removal that left the entry
// in place would spin here for ever.
void undo_journal_manager_c::_remove_finished(bool all_done) {
  if (_journals.empty() || !all_done) return;
  while (!_journals.empty()) _remove_current_journal_info(0, false, true);
}

// Undoes down to the given event, or everything when target_id is null. Both notifications are
// sent outside the list lock, which is held for the whole rewind. If the history cannot be
// shortened afterwards this is only logged, because the files are already rewound.
bool undo_journal_manager_c::execute_untill(const uint64_t* target_id) {
  ZKTR_ENTRY("undo_journal_manager_c::execute_untill");
  _notify("SR00494", {_host_name()});
  bool result = false;
  {
    mtk_plain_lock_c hold(_list_lock);
    if (_collect_undo_journals_locked(nullptr)) {
      break_point_rewind_process_status bound(&_status);
      bound.initialise(_journals, target_id ? *target_id : 0);
      std::unique_ptr<std_break_point_c> bp;
      if (target_id) bp = std::make_unique<std_break_point_c>(*target_id);
      result = _execute_undo_journals(bp.get(), nullptr);
      if (result) {
        _status.finish();
        // Without a target the history stays as it is.
        if (target_id && (!_history || !_history->rewind_history_records_up_until(*target_id)))
          ZKTR_PRINT(TR_ERROR, "fail to remove history records up until event id %llu. \n",
                     static_cast<unsigned long long>(*target_id));
      }
    }
  }
  _notify(result ? "SR00488" : "SR00489", {});
  return result;
}

// Having no undo directory is a success, as there is nothing to undo. Unlike execute_untill this
// neither shortens the history nor marks _status as finished.
bool undo_journal_manager_c::rewind_to_last_consistent_point() {
  ZKTR_ENTRY("undo_journal_manager_c::rewind_to_last_consistent_point");
  const std::string host = _host_name();
  ZKTR_PRINT(TR_NOTE, "Start to rewind to last consistent point on host %s, %u, %d\n", host.c_str(), _scenario_id,
             static_cast<int>(_host_index));
  std::error_code ec;
  if (!_reset_undo_dir_name() || !fs::is_directory(undo_names_n::host_of(_undo_dir), ec)) {
    ZKTR_PRINT(TR_NOTE, "Undo directory %s doesn't exist!\n", _undo_dir.c_str());
    return true;
  }
  mtk_plain_lock_c hold(_list_lock);
  consistency_bm_break_point_c bp;
  if (_collect_undo_journals_locked(nullptr) && _execute_undo_journals(&bp, nullptr)) {
    ZKTR_PRINT(TR_NOTE, "Rewind to last consistent point on host %s, %u, %d\n", host.c_str(), _scenario_id,
               static_cast<int>(_host_index));
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Failed to rewind to last consistent point on host %s, %u, %d\n", host.c_str(), _scenario_id,
             static_cast<int>(_host_index));
  return false;
}

// Undoes just the events whose ids are in the file. No break point is passed, so file times are
// not set back and progress is not updated.
bool undo_journal_manager_c::execute_by_list(const char* event_list_path) {
  ZKTR_ENTRY("undo_journal_manager_c::execute_by_list");
  _notify("SR00494", {_host_name()});
  bool result = false;
  {
    mtk_plain_lock_c hold(_list_lock);
    read_execute_events_c list;
    if (!_collect_undo_journals_locked(nullptr)) {
      result = false;
    } else if (!event_list_path || !list._init(event_list_path, true)) {
      ZKTR_PRINT(TR_ERROR, "Unable to read event list file %s\n", event_list_path ? event_list_path : "");
    } else {
      result = _execute_undo_journals(nullptr, &list);
    }
  }
  _notify(result ? "SR00488" : "SR00489", {});
  return result;
}

// Takes no list lock: a rewind holds that lock from start to end, and waiting for it would make
// progress readable only afterwards.
bool undo_journal_manager_c::get_rewind_process_status(xml_item_c* tree) {
  if (!tree) return false;
  uint8_t ratio = 0;
  int64_t remaining = 0;
  _status.get(&ratio, &remaining);
  auto* item = new xml_item_c("rewind_process_status");
  generic_links_n::link_before(item, tree, nullptr);
  return item->set_attribute("ratio", static_cast<unsigned int>(ratio)) &&
         item->set_attribute("estimate_remaining_time", static_cast<long long>(remaining));
}

// Answers one page of undo events, counted from 1, with 0 taken as 1. For 2500 events in pages of
// 1000, request 2 skips 1000, sends 1000 and gives Rc 3; request 3 sends the last 500 and gives Rc
// 0, meaning no further page.
bool undo_journal_manager_c::_get_undo_headers_info(uint64_t request, xml_item_c* answer) {
  ZKTR_ENTRY("undo_journal_manager_c::_get_undo_headers_info");
  if (!answer) return false;
  uint64_t chunk = 1000;
  if (cfg_value_c* v = cfg_find_value("NumUndoPointsInList", nullptr)) chunk = v->as_uint();
  if (chunk == 0) chunk = 1000;
  if (request == 0) request = 1;
  // The journals are read outside the list lock: a journal removed meanwhile
  // only ends its walk early.
  std::vector<std::pair<std::string, std::string>> journals;
  {
    mtk_plain_lock_c hold(_list_lock);
    // Copied from the back, so the first page starts in the newest journal.
    for (auto it = _journals.rbegin(); it != _journals.rend(); ++it) journals.emplace_back((*it)->path, (*it)->data_dir);
  }
  // A huge page number saturates instead of wrapping round to an early page; it then skips
  // everything and the page is empty.
  const uint64_t skip = (request - 1) > UINT64_MAX / chunk ? UINT64_MAX : (request - 1) * chunk;
  auto* list = new xml_item_c("EvLst");
  generic_links_n::link_before(list, answer, nullptr);
  uint64_t total = 0, sent = 0;
  for (const auto& [path, data_dir] : journals) {
    undo_journal_reader_c reader(path.c_str());
    while (journal_event_c* e = reader.read_event_header(false)) {
      auto view = std::make_unique<xml_item_c>("ev");
      // An event without a view or without "e" is left out of the count too, so page limits and Tn
      // refer to events that can be shown.
      if (!e->_to_xml_undo_event_in_rewind_view_format(view.get(), data_dir.c_str()) || !view->get_attribute("e")) {
        ZKTR_PRINT(TR_DEBUG, "No rewind view for event %llu of type %u\n", static_cast<unsigned long long>(e->event_id),
                   static_cast<unsigned>(e->type));
        continue;
      }
      ++total;
      // The walk goes on after the page is full, because Tn and Rc need the total over all
      // journals.
      if (total <= skip || sent >= chunk) continue;
      // Events without a path stand in no root directory.
      if (!view->get_attribute("r")) view->set_attribute("r", 255u);
      // From here the list item holds the view, so the unique_ptr must give it up.
      generic_links_n::link_before(view.release(), list, nullptr);
      ++sent;
    }
  }
  // For a page past the end min() limits this to total, so Nr does not exceed Tn and Rc becomes 0.
  const uint64_t done = std::min(total, skip) + sent;
  list->set_attribute("Nm", static_cast<unsigned long long>(sent));
  list->set_attribute("Rc", static_cast<unsigned long long>(done < total ? request + 1 : 0));
  list->set_attribute("Nr", static_cast<unsigned long long>(done));
  list->set_attribute("Tn", static_cast<unsigned long long>(total));
  return true;
}

// ---- saved state, spool changes

bool undo_journal_manager_c::save_state(xml_item_c* item) {
  // Writes what restore_state reads back: the directory, and a "J" child with path and size for
  // each journal. After a failure the item may be partly filled.
  if (!item) return false;
  mtk_plain_lock_c hold(_list_lock);
  if (!item->set_attribute("dir", _undo_dir.c_str())) return false;
  for (const auto& j : _journals) {
    auto* child = new xml_item_c("J");
    generic_links_n::link_before(child, item, nullptr);
    if (!child->set_attribute("Nm", j->path.c_str()) ||
        !child->set_attribute("File_size", static_cast<long long>(j->size)))
      return false;
  }
  return true;
}

bool undo_journal_manager_c::restore_state(xml_item_c* item) {
  ZKTR_ENTRY("undo_journal_manager_c::restore_state");
  if (!item) return false;
  const char* dir = item->attribute_text("dir");
  if (!dir) return false;
  mtk_plain_lock_c hold(_list_lock);
  // The saved directory must be this scenario's own; the saved names only
  // its undo journals.
  std::string own;
  // The check is skipped when there is no configuration or the own directory cannot be worked out;
  // the saved name is then taken as it is.
  if (_conf && obtain_undo_dir_path(&own, _conf, _host_index) && own != dir) {
    ZKTR_PRINT(TR_ERROR, "Saved undo directory %s is not %s\n", dir, own.c_str());
    return false;
  }
  // Must be set before the loop, which compares the directory of every saved journal with it.
  // Restored entries are appended to whatever the list already holds.
  _undo_dir = dir;
  for (xml_item_c* c = xml_tree_find_child("J", item); c; c = c->next_sibling_item()) {
    if (!c->name() || std::strcmp(c->name(), "J") != 0) continue;
    const char* nm = c->attribute_text("Nm");
    labeled_value_c* size = c->find_attribute("File_size");
    if (!size) return false;
    std::string p = nm ? nm : "";
    const size_t slash = p.find_last_of('/');
    uint64_t n = 0, m = 0;
    // The part before the last slash has to equal the undo directory exactly, so a journal in a
    // subfolder is refused as well. One bad name empties the whole list.
    if (slash == std::string::npos || p.substr(0, slash) != _undo_dir ||
        !undo_names_n::parse_undo_name(p.substr(slash + 1), &n, &m)) {
      ZKTR_PRINT(TR_ERROR, "Saved undo journal %s is outside %s, refused\n", p.c_str(), _undo_dir.c_str());
      _journals.clear();
      return false;
    }
    journal_header_s header;
    // A journal whose header can no longer be read is skipped without failing the restore. The
    // size comes from the saved state, the timestamp from the file itself.
    if (!header.read(p.c_str())) continue;
    bool valid = false;
    auto info = std::make_unique<undo_journal_info_c>(p, _stats, static_cast<int64_t>(size->as_uint64()),
                                                      static_cast<int64_t>(header.timestamp), &valid, nullptr);
    if (valid) _journals.push_back(std::move(info));
  }
  return true;
}

// Copies and then deletes, which also works when the new directory is on another volume. The old
// directory is removed only after a copy without error; a failure to remove it is ignored.
bool undo_journal_manager_c::move_undo_journal_to_new_dir(scenario_conf_c* new_conf) {
  ZKTR_ENTRY("undo_journal_manager_c::move_undo_journal_to_new_dir");
  _stop_sweeper();
  std::string target;
  if (!obtain_undo_dir_path(&target, new_conf, _host_index)) return false;
  std::error_code ec;
  const std::string from = undo_names_n::host_of(_undo_dir), to = undo_names_n::host_of(target);
  if (from.empty() || to.empty()) return false;
  // Dropped undo journals and blanks are not carried along.
  fs::remove_all(from + "/" + retired_folder, ec);
  fs::remove_all(from + "/" + blanks_folder, ec);
  (void)plat::make_path(plat::fs(), to, 0777);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    ZKTR_PRINT(TR_ERROR, "Can't copy the undo journals %s to the new dir %s", _undo_dir.c_str(), target.c_str());
    return false;
  }
  fs::remove_all(from, ec);
  return true;
}

// With KeepUndoJournal the files move along, otherwise they are cleared. _undo_dir changes last,
// because moving reads it as the source.
bool undo_journal_manager_c::update_spool_dir(scenario_conf_c* new_conf) {
  ZKTR_ENTRY("undo_journal_manager_c::update_spool_dir");
  mtk_plain_lock_c hold(_list_lock);
  if (cfg_get_bool("KeepUndoJournal", false)) {
    if (!move_undo_journal_to_new_dir(new_conf)) return false;
    // The entries still name paths in the old directory, which is gone after the move.
    _journals.clear();
  } else {
    _clear_locked(true);
  }
  return obtain_undo_dir_path(&_undo_dir, new_conf, _host_index);
}

