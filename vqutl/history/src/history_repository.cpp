/*
 * Stores journal history as numbered files of records with a message store beside them, and keeps
 * the statistics in step with both. An append raises the record through _clamp, goes to the
 * current file, then into the statistics, and comes back as a key made of sequence and index.
 * Appending needs a successful resume first: the statistics name the last sequence, the events
 * manager reopens it, and the side that knows more records is cut to the other. Queries open
 * readers or a statistics walker of their own, so they do not move the appending state. Removing
 * and rewinding run after a suspend, and appending mode resumes afterwards.
 */
#include "history/history_repository.h"


#include "history_disk.h"
#include "platform/thread_id.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"

// ---- events manager

journal_history_events_manager_c::journal_history_events_manager_c(const std::string& directory)
    : _directory(directory), _messages(directory.c_str()) {}

journal_history_events_manager_c::~journal_history_events_manager_c() { clear(); }

// Searches the objects already held and adds one on a miss, so the result is never null. A new
// object is not opened here: callers do that, or only ask whether its file exists.
journal_history_file_c* journal_history_events_manager_c::_get_history_file(uint32_t sequence) {
  for (auto& f : _files)
    if (f->sequence() == sequence) return f.get();
  return _insert_new_history_file(sequence);
}

// _files owns the object. The returned pointer survives growth of the vector, since only the
// unique_ptr moves, but it ends when the entry is erased.
journal_history_file_c* journal_history_events_manager_c::_insert_new_history_file(uint32_t sequence) {
  _files.push_back(std::make_unique<journal_history_file_c>(sequence, _directory.c_str(), &_messages));
  return _files.back().get();
}

// The helper gets _current along with the list, because both can refer to the object of this
// sequence.
void journal_history_events_manager_c::_delete_history_file(uint32_t sequence) {
  history_disk_n::forget_file(_files, _current, sequence);
}

// _current_sequence stays as it is, so numbering goes on behind the file left: after leaving 7,
// the next file is 8.
void journal_history_events_manager_c::leave_current() {
  if (!_current) return;
  _current->_close();
  _delete_history_file(_current->sequence());
}

// The objects stay in _files, only closed. With _current_sequence back at -1 an append would begin
// at sequence 0, so resume_appending has to set the number again before the next record.
void journal_history_events_manager_c::close_all_files() {
  for (auto& f : _files) f->_close();
  _current = nullptr;
  _current_sequence = -1;
}

// _current points into _files, so it must be reset together with the list. The file objects hold a
// pointer to _messages and go before its content does.
void journal_history_events_manager_c::clear() {
  _files.clear();
  _current = nullptr;
  _current_sequence = -1;
  _messages.clear();
}

// Makes sure that _current has room for one more record, going over to the next sequence when
// there is no current file or it is full. A failure leaves _current and _current_sequence
// unchanged, so the next append tries the same sequence again.
bool journal_history_events_manager_c::_set_current_file() {
  ZKTR_ENTRY("journal_history_events_manager_c::_set_current_file");
  if (_current && _current->count() < journal_history_file_c::max_records) return true;
  // With nothing stored yet, -1 + 1 gives sequence 0; with file 4 full, the next is 5.
  const auto next = static_cast<uint32_t>(_current_sequence + 1);
  // A leftover object of that sequence (a file that went) is not reused.
  _delete_history_file(next);
  journal_history_file_c* f = _insert_new_history_file(next);
  if (!f->_open(false) || !_messages.create(next)) {
    _delete_history_file(next);
    ZKTR_PRINT(TR_ERROR, "Failed to set current file.\n");
    return false;
  }
  // The full file is given up only now, when both its successor and the successor's messages
  // exist.
  if (_current) {
    _current->_close();
    _delete_history_file(_current->sequence());
  }
  _current_sequence = next;
  _current = f;
  return true;
}

// Hands back the file's sequence and its record count after the append, so the new record's index
// is count - 1. Both outputs are written on success only.
bool journal_history_events_manager_c::append(journal_history_event_c* record, uint32_t* sequence,
                                              uint32_t* count) {
  ZKTR_ENTRY("journal_history_events_manager_c::append");
  if (!_set_current_file()) return false;
  if (!_current->append(record)) {
    ZKTR_PRINT(TR_ERROR, "Failed to append history record.\n");
    return false;
  }
  *sequence = _current->sequence();
  *count = _current->count();
  return true;
}

bool journal_history_events_manager_c::suspend_appending() {
  // Has to come before close_all_files, which forgets which file is current.
  if (_current) _current->suspend_appending();
  close_all_files();
  return _messages.suspend_appending();
}

// Sets up appending behind the given sequence. True does not mean that there is a current file:
// without one, _set_current_file creates the following sequence on the next append.
bool journal_history_events_manager_c::resume_appending(int64_t sequence) {
  ZKTR_ENTRY("journal_history_events_manager_c::resume_appending");
  close_all_files();
  _files.clear();
  // A value outside the 32-bit range, such as the -1 that resume passes for no statistics, means
  // no file to go on with. close_all_files has left _current_sequence at -1, so the first append
  // creates file 0.
  if (sequence < 0 || sequence > int64_t(UINT32_MAX)) {
    _messages.resume_appending(-1);
    return true;
  }
  const auto seq = static_cast<uint32_t>(sequence);
  journal_history_file_c* f = _get_history_file(seq);
  // The statistics can know a sequence whose file is gone. Its number is still used up: if 7 is
  // missing, the next append creates 8 and does not fill 7 again.
  if (f->is_missing()) {
    _delete_history_file(seq);
    _current_sequence = sequence;
    _messages.resume_appending(-1);
    return true;
  }
  if (!f->resume_appending() || !_messages.resume_appending(sequence)) {
    ZKTR_PRINT(TR_ERROR, "Failed to resume appending on history file %u.\n", seq);
    _delete_history_file(seq);
    return false;
  }
  if (!_messages.current()) {
    // Records without their names cannot be appended to: a new sequence follows.
    f->_close();
    _delete_history_file(seq);
  } else {
    // A power loss can cut the message file behind records that name what it
    // lost: those records go, or names appended later would be read as theirs.
    const uint32_t named = _records_with_names(seq, f->count());
    // Only a file with nameless records at its end is cut; when every record is readable, the file
    // is kept as it is.
    if (named < f->count()) {
      ZKTR_PRINT(TR_WARNING, "History file %u holds %u records, %u of them with their names: cut back.\n", seq,
                 f->count(), named);
      if (!f->cut_to(named)) {
        ZKTR_PRINT(TR_ERROR, "Failed to resume appending on history file %u.\n", seq);
        _delete_history_file(seq);
        return false;
      }
    }
    _current = f;
  }
  // Set whether or not f became current. Without a current file, this number makes the next append
  // create sequence + 1.
  _current_sequence = sequence;
  return true;
}

// Counts the leading records whose names can be read. The halving relies on the names being lost
// from the end only: once a record is unreadable, all behind it are too. With 10 records and names
// lost from index 6 on, mid takes 4, 7, 6 and 5, and the result is 6.
uint32_t journal_history_events_manager_c::_records_with_names(uint32_t sequence, uint32_t count) {
  // Without this, count - 1 would wrap to the largest index.
  if (count == 0) return 0;
  auto r = _reader(sequence, "Failed to open history file to check its names.\n");
  // One readable last record vouches for all before it, so the usual case costs a single check. If
  // no reader can be opened, the full count is returned and nothing is cut.
  if (!r || r->file.readable(count - 1)) return count;
  // The first record whose names cannot be read.
  uint32_t lo = 0, hi = count - 1;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (r->file.readable(mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Opens a separate read-only pair of names and records, apart from _files and _current, so a
// search does not disturb the file being appended to. The purpose text is logged on failure, and
// the result is then null. The caller owns the reader.
std::unique_ptr<journal_history_events_manager_c::reader_s> journal_history_events_manager_c::_reader(
    uint32_t sequence, const char* purpose) {
  ZKTR_ENTRY("journal_history_events_manager_c::_get_current_file");
  auto r = std::make_unique<reader_s>(_directory, sequence);
  if (!r->names.open(sequence) || !r->file._open(true)) {
    ZKTR_PRINT(TR_ERROR, "%s", purpose);
    return nullptr;
  }
  return r;
}

bool journal_history_events_manager_c::search_in_history_file(uint32_t sequence, uint32_t first, uint32_t last,
                                                              uint64_t time, bool larger, uint32_t* index,
                                                              uint64_t* found) {
  ZKTR_ENTRY("journal_history_events_manager_c::search_in_history_file");
  auto r = _reader(sequence, "Failed to set current history file to search.\n");
  if (!r) return false;
  if (!r->file.binsearch_timestamp(first, last, time, larger, index, found)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get timestamp %ld in %u history file.\n", static_cast<long>(time), sequence);
    return false;
  }
  return true;
}

// Returns the reader still open after the search, so that callers can look at the neighbouring
// record without opening the file again. Null stands for a failed open as well as a failed search.
std::unique_ptr<journal_history_events_manager_c::reader_s> journal_history_events_manager_c::_reader_at_event_id(
    uint32_t sequence, uint32_t first, uint32_t last, uint64_t id, bool larger, uint32_t* index, uint64_t* found) {
  ZKTR_ENTRY("journal_history_events_manager_c::_reader_at_event_id");
  auto r = _reader(sequence, "Failed to set current history file to search.\n");
  if (r && !r->file.binsearch_eventid(first, last, id, larger, index, found)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get _event_id %llu in %u history file.\n", static_cast<unsigned long long>(id),
               sequence);
    return nullptr;
  }
  return r;
}

// Besides the event found, gives the time and id of the record right behind it, the first one that
// would remain after a removal from the front.
bool journal_history_events_manager_c::_search_last_invalid_event_on_history_file(
    uint32_t sequence, uint32_t first, uint32_t last, uint64_t id, uint32_t* index, uint64_t* found,
    uint64_t* next_time, uint64_t* next_id) {
  ZKTR_ENTRY("journal_history_events_manager_c::_search_last_invalid_event_on_history_file");
  auto r = _reader_at_event_id(sequence, first, last, id, false, index, found);
  if (!r) return false;
  *next_time = 0;
  *next_id = history_none;
  // The last record of a file has no successor, which is not an error: with 100 records and index
  // 99, the next time stays 0 and the next id history_none. Adding in 64 bits keeps the largest
  // index from wrapping to 0.
  if (uint64_t(*index) + 1 < r->file.count()) {
    if (!r->file.get_record_timestamp(*index + 1, next_time)) {
      ZKTR_PRINT(TR_ERROR, "Failed to find the timestamp for index %d record on history %u file.\n", *index + 1,
                 sequence);
      return false;
    }
    if (!r->file.get_record_event_id(*index + 1, next_id)) {
      ZKTR_PRINT(TR_ERROR, "Failed to find the event_id for index %d record on history %u file.\n", *index + 1,
                 sequence);
      return false;
    }
  }
  return true;
}

// Mirror of the search above for cutting from the end: the neighbour wanted is the record before
// the one found.
bool journal_history_events_manager_c::_search_first_invalid_event_on_history_file(
    uint32_t sequence, uint32_t first, uint32_t last, uint64_t id, uint32_t* index, uint64_t* found,
    uint64_t* prev_time, uint64_t* prev_id) {
  ZKTR_ENTRY("journal_history_events_manager_c::_search_first_invalid_event_on_history_file");
  auto r = _reader_at_event_id(sequence, first, last, id, true, index, found);
  if (!r) return false;
  // Index 0 has no record before it and counts as a failure here, whereas a missing successor in
  // _search_last_invalid_event_on_history_file does not.
  if (*index == 0 || !r->file.get_record_timestamp(*index - 1, prev_time) ||
      !r->file.get_record_event_id(*index - 1, prev_id)) {
    ZKTR_PRINT(TR_ERROR, "Failed to find the timestamp for index %d record on history %u file.\n",
               static_cast<int>(*index) - 1, sequence);
    return false;
  }
  return true;
}

bool journal_history_events_manager_c::search_specified_event(uint32_t sequence, uint32_t index, uint64_t* time,
                                                              uint64_t* id) {
  ZKTR_ENTRY("journal_history_events_manager_c::search_specified_event");
  auto r = _reader(sequence, "Failed to set current history file to search.\n");
  if (!r || !r->file.get_record_timestamp(index, time) || !r->file.get_record_event_id(index, id)) {
    ZKTR_PRINT(TR_ERROR, "Failed to search specified event index = %u in %u history file.\n", index, sequence);
    return false;
  }
  return true;
}

// A key holds the sequence in its upper 32 bits and the index in the lower ones. Neighbouring keys
// of one sequence share a reader: (3,5), (3,6), (4,0) open two. Keys in mixed order work too, but
// open a file again for each run.
uint64_t journal_history_events_manager_c::get_records(const uint64_t* keys, uint64_t count,
                                                       std::vector<std::unique_ptr<journal_history_event_c>>* out) {
  ZKTR_ENTRY("journal_history_events_manager_c::get_records");
  for (uint64_t i = 0; i < count;) {
    const auto sequence = static_cast<uint32_t>(keys[i] >> 32);
    uint64_t j = i;
    while (j < count && static_cast<uint32_t>(keys[j] >> 32) == sequence) ++j;
    auto r = _reader(sequence, "Failed to open messenger.\n");
    const uint64_t got = r ? r->file.get_records(keys + i, j - i, out) : 0;
    // All or nothing: one run that comes up short makes the whole call return 0, though out may
    // already hold records of earlier runs.
    if (got != j - i) {
      ZKTR_PRINT(TR_ERROR, "Fail to get %llu records from history file %u.\n", static_cast<unsigned long long>(j - i),
                 sequence);
      return 0;
    }
    i = j;
  }
  return count;
}

bool journal_history_events_manager_c::_filter_on_sequence_file(uint32_t sequence, uint32_t first, uint32_t last,
                                                                const history_function_filter_c* filter,
                                                                history_query_progress_s* progress,
                                                                history_query_result_c* result) {
  ZKTR_ENTRY("journal_history_events_manager_c::_filter_on_sequence_file");
  const uint64_t started = plat::tick_ms();
  auto r = _reader(sequence, "Failed to set current history file for filter.\n");
  if (!r) return false;
  ZKTR_PRINT(TR_DEBUG, "get current file %u last %d milliseconds\n", sequence, int(plat::tick_ms() - started));
  if (!r->file.filter_records(first, last, filter, progress, result)) {
    ZKTR_PRINT(TR_ERROR, "Failed to filter records on sequence file %u from %u to %u. \n", sequence, first, last);
    return false;
  }
  // Counted from the same start as the time logged above, so it includes opening the file.
  ZKTR_PRINT(TR_DEBUG, "filter on other filter on seq file %u last %d milliseconds\n", sequence,
             int(plat::tick_ms() - started));
  return true;
}

// Works through the candidates one range at a time. The number already processed decides where
// locate continues, so the loop depends on the filter step moving that number forward. A pause
// also returns true, but without complete(), and a later call with the same progress picks up at
// that place.
bool journal_history_events_manager_c::get_records(const history_function_filter_c* filter,
                                                   history_query_result_c* candidates,
                                                   history_query_progress_s* progress,
                                                   history_query_result_c* result) {
  ZKTR_ENTRY("journal_history_events_manager_c::get_records");
  uint64_t key = 0, last_key = 0;
  uint64_t left = candidates->locate(progress->processed.load(), &key, &last_key);
  while (left != 0 && !progress->paused()) {
    const auto sequence = static_cast<uint32_t>(key >> 32);
    const auto first = static_cast<uint32_t>(key);
    const auto last = static_cast<uint32_t>(last_key);
    // A range must stay within one file, since only the lower halves of the keys are passed on:
    // keys (3,5) and (3,9) become records 5 to 9 of file 3. A range that ends in another sequence
    // is refused.
    if ((last_key >> 32) != sequence || !_filter_on_sequence_file(sequence, first, last, filter, progress, result)) {
      ZKTR_PRINT(TR_ERROR, "Fail to do filter on sequence file %u from %u to %u. \n", sequence, first, last);
      return false;
    }
    left = candidates->locate(progress->processed.load(), &key, &last_key);
  }
  if (left == 0) progress->complete();
  return true;
}

bool journal_history_events_manager_c::remove_history_file(uint32_t sequence) {
  ZKTR_ENTRY("journal_history_events_manager_c::remove_history_file");
  journal_history_file_c* f = _get_history_file(sequence);
  // Compared before the object is dropped, as f must not be used afterwards.
  const bool current = f == _current;
  // If the history file cannot be removed, its message file is left alone too, so the records keep
  // their names.
  if (!f->remove() || !_messages.remove_message_file(sequence)) return false;
  _delete_history_file(sequence);
  if (current) _current = nullptr;
  return true;
}

// ---- repository

journal_history_repository_c::journal_history_repository_c(const std::string& directory, int mode)
    : _events(std::make_unique<journal_history_events_manager_c>(directory)),
      _stats(std::make_unique<journal_history_statistics_manager_c>(directory)),
      _directory(directory),
      _mode(mode) {
  ZKTR_ENTRY("journal_history_repository_c::journal_history_repository_c");
  ZKTR_PRINT(TR_DEBUG, "Current journal history repository is working on %s mode. \n",
             mode == appending ? "appending" : mode == query ? "query" : "unknown");
  // A failed load is only logged. _appending stays false, so append_history_record tries to resume
  // again before it writes anything.
  if (mode == appending && !resume()) ZKTR_PRINT(TR_ERROR, "Fail to load current journal history repository. \n");
}

// _close also calls remove_files, so the end of a repository, in query mode too, is a point where
// history files can go.
journal_history_repository_c::~journal_history_repository_c() { _close(); }

// Writes the record first and its statistics second; _resume_appending relies on this order when
// it compares the two counts. The key is optional and set only when both steps succeed.
bool journal_history_repository_c::append_history_record(journal_history_event_c* record, uint64_t* key) {
  ZKTR_ENTRY("journal_history_repository_c::append_history_record");
  if (!record) return false;
  // Appending goes on only where the statistics say it stopped, never from
  // a state that would restart at sequence 0 over the files there.
  if (_mode != appending || (!_appending && !resume())) {
    ZKTR_PRINT(TR_ERROR, "Failed to append record to history event manager.\n");
    return false;
  }
  // Comes before both writes, so the file and the statistics take the same time from the record.
  _clamp.raise(record);
  uint32_t sequence = 0, count = 0;
  if (!_events->append(record, &sequence, &count)) {
    ZKTR_PRINT(TR_ERROR, "Failed to append record to history event manager.\n");
    return false;
  }
  if (!_stats->update(record, sequence, count)) {
    ZKTR_PRINT(TR_ERROR, "Failed to append record to history statistic manager.\n");
    return false;
  }
  // The count includes the new record: the third record of file 2 gives count 3 and the key for
  // sequence 2, index 2.
  if (key) *key = history_key(sequence, count - 1);
  return true;
}

bool journal_history_repository_c::_suspend_appending() {
  ZKTR_ENTRY("journal_history_repository_c::_suspend_appending");
  // Cleared before anything can fail, so whatever happens below, the next append has to resume
  // first.
  _appending = false;
  if (!_events->suspend_appending()) {
    ZKTR_PRINT(TR_ERROR, "Failed to suspend appending on history events manager. \n");
    _stats->_close();
    return false;
  }
  if (!_stats->suspend_appending()) {
    ZKTR_PRINT(TR_ERROR, "Fail to suspend appending.\n");
    return false;
  }
  ZKTR_PRINT(TR_NOTE, "Appending suspend.\n");
  return true;
}

// Reopens both sides and makes their record counts agree. _appending becomes true only at the very
// end, so a failure in any step makes the next append start the whole resume again.
bool journal_history_repository_c::_resume_appending(int64_t sequence) {
  ZKTR_ENTRY("journal_history_repository_c::_resume_appending");
  _appending = false;
  if (!_events->resume_appending(sequence)) {
    ZKTR_PRINT(TR_ERROR, "Failed to resume appending on history events manager. \n");
    return false;
  }
  if (!_stats->resume_appending()) {
    ZKTR_PRINT(TR_ERROR, "Failed to resume appending on history statistic manager. \n");
    return false;
  }
  // A crash between a record and its statistics leaves records the
  // statistics do not know: appending goes on right after the known ones.
  journal_history_file_c* current = _events->current_file();
  // The counts can be compared only if a statistic record is loaded and belongs to the current
  // file. With 105 records in the file and 103 in the statistics, the file is cut to 103 and the
  // next record takes index 103.
  if (current && _stats->position() != history_none && _stats->sequence == current->sequence() &&
      _stats->record_count < current->count()) {
    ZKTR_PRINT(TR_NOTE, "History file %u holds %u records, its statistics %u: cut back.\n", current->sequence(),
               current->count(), _stats->record_count);
    if (!current->cut_to(_stats->record_count)) {
      ZKTR_PRINT(TR_ERROR, "Failed to resume appending on history events manager. \n");
      return false;
    }
  }
  // A power loss can leave the file shorter than its statistics: what went is
  // neither counted nor offered, and appending fills its places anew.
  if (current && _stats->position() != history_none && _stats->sequence == current->sequence() &&
      _stats->record_count > current->count()) {
    ZKTR_PRINT(TR_WARNING, "History file %u holds %u records, its statistics %u: the statistics follow the file.\n",
               current->sequence(), current->count(), _stats->record_count);
    // The opposite case: with 100 records in the file and 103 in the statistics, the statistics
    // drop to 100 and the next record takes index 100.
    if (!_stats->cut_to(current->count(), _events.get())) {
      ZKTR_PRINT(TR_ERROR, "Failed to resume appending on history statistic manager. \n");
      return false;
    }
    // An emptied file has its statistic record already: the next sequence follows.
    if (current->count() == 0) _events->leave_current();
  }
  // Times never go back behind the last record kept.
  _clamp = history_time_clamp_c();
  // The clamp starts afresh, so after a rewind the remaining last record sets the lower limit, not
  // one that was cut off. A negative time must not get through, as the cast would turn it into a
  // huge limit.
  if (_stats->position() != history_none && _stats->last_time > 0)
    _clamp.seed(static_cast<uint64_t>(_stats->last_time));
  _appending = true;
  ZKTR_PRINT(TR_DEBUG, "Appending resumed.\n");
  return true;
}

bool journal_history_repository_c::resume() {
  ZKTR_ENTRY("journal_history_repository_c::resume");
  const uint32_t last = _stats->get_appending_file_sequence();
  // UINT32_MAX is the statistics' answer for no records or an unreadable file; it becomes -1,
  // which the events manager takes as no file to continue.
  if (!_resume_appending(last == UINT32_MAX ? -1 : int64_t(last))) {
    ZKTR_PRINT(TR_ERROR, "Failed to assume appending.\n");
    return false;
  }
  return true;
}

void journal_history_repository_c::_close_for_walk() {
  _appending = false;
  _events->close_all_files();
  _stats->_close();
}

// Appending mode has state to save and can fail here; the other mode only closes files and
// succeeds.
bool journal_history_repository_c::suspend() {
  ZKTR_ENTRY("journal_history_repository_c::suspend");
  if (_mode != appending) {
    _close_for_walk();
    return true;
  }
  if (!_suspend_appending()) {
    ZKTR_PRINT(TR_ERROR, "Failed to suspend appending.\n");
    return false;
  }
  return true;
}

bool journal_history_repository_c::remove_up_until(uint64_t event_id) { return _up_until(true, event_id); }

bool journal_history_repository_c::rewind_up_until(uint64_t event_id) { return _up_until(false, event_id); }

// Shared path of removing from the front and rewinding from the end. All files are closed first,
// and if that fails nothing is touched. Resuming is tried even when the walk failed, and a failed
// resume makes the result false even when the walk went well.
bool journal_history_repository_c::_up_until(bool forward, uint64_t event_id) {
  ZKTR_ENTRY(forward ? "journal_history_repository_c::remove_up_until"
                     : "journal_history_repository_c::rewind_up_until");
  if (!suspend()) return false;
  const bool ok = forward ? _stats->remove_up_until_event_id(event_id, _events.get())
                          : _stats->rewind_up_until_event_id(event_id, _events.get());
  if (!ok)
    ZKTR_PRINT(TR_ERROR, "Failed to %s history event up until event id %llu on statistic manager.\n",
               forward ? "remove" : "rewind", static_cast<unsigned long long>(event_id));
  // Appending goes on at the last remaining history file.
  if (_mode == appending && !resume()) return false;
  return ok;
}

// Returns 0 for null arguments, for an empty request and for a failed read alike; the log tells
// them apart.
uint64_t journal_history_repository_c::get_history_records(
    const uint64_t* keys, uint64_t count, std::vector<std::unique_ptr<journal_history_event_c>>* out) {
  ZKTR_ENTRY("journal_history_repository_c::get_history_records");
  if (!keys || !out) {
    ZKTR_PRINT(TR_ERROR, "Invalidate his_index_no_list.\n");
    return 0;
  }
  if (count == 0) {
    ZKTR_PRINT(TR_NOTE, "No record is needed to got. count == 0.\n");
    return 0;
  }
  return _events->get_records(keys, count, out);
}

bool journal_history_repository_c::query_result_on_range(const history_function_filter_c* filter,
                                                         history_query_result_c* candidates,
                                                         history_query_progress_s* progress,
                                                         history_query_result_c* result) {
  return _events->get_records(filter, candidates, progress, result);
}

// First stage of a query: finds candidate ranges through the statistics, which
// query_result_on_range then filters by reading the records. The walker is a separate object, so
// the position at which _stats appends does not move.
bool journal_history_repository_c::query_by_range_filter(const history_function_filter_c* filter,
                                                         history_query_result_c* candidates, bool* final) {
  journal_history_statistics_manager_c walk(_directory);
  return walk.query_by_range_filter(filter, _events.get(), candidates, final);
}

bool journal_history_repository_c::get_summary(history_summary_s* summary) {
  journal_history_statistics_manager_c walk(_directory);
  return walk.get_summary(summary);
}

bool journal_history_repository_c::get_eventtime_by_id(uint64_t event_id, uint64_t* time) {
  journal_history_statistics_manager_c walk(_directory);
  return walk.find_event_time(event_id, _events.get(), time);
}

bool journal_history_repository_c::_close() {
  ZKTR_ENTRY("journal_history_repository_c::_close");
  if (_mode == appending && _appending) _suspend_appending();
  // Also covers a repository that was not appending, so everything is closed before remove_files
  // starts.
  _close_for_walk();
  if (!_stats->remove_files(_events.get())) {
    ZKTR_PRINT(TR_ERROR, "Failed to remove history files on the end of close.\n");
    return false;
  }
  return true;
}

// Unlike _close, forgets the file objects and can delete the whole directory; a directory that
// does not exist counts as removed. _appending ends up false, so a later append resumes first, and
// with no statistics file left its numbering begins at 0.
bool journal_history_repository_c::_close_files(bool remove) {
  ZKTR_ENTRY("journal_history_repository_c::_close_files");
  if (_mode == appending && _appending) _suspend_appending();
  _appending = false;
  _stats->_close();
  _events->clear();
  if (remove && file_manipulation_n::if_exists(_directory.c_str()) &&
      !file_manipulation_n::remove_path(_directory.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Failed to remove history directory %s.\n", _directory.c_str());
    return false;
  }
  return true;
}
