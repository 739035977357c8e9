/*
 * Applies journal records to the host's files and holds back the events of a transaction until its
 * commit is read. _execute_journal reads one record after another, buffers an event that carries a
 * transaction id in a list sorted by that id, and lets _apply_one run what the record delivers: a
 * plain event itself, on a commit the buffered events, otherwise nothing. Buffered events are kept
 * serialized and turned back into objects one at a time. Failures reach the notify callback and
 * the first-failure record, and the shared _stop flag ends both the reading and the applying.
 */
#include "journal_exec/base_journal_manager.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "executor_internal.h"
#include "journal/execute_events.h"
#include "journal/journal_event_types.h"
#include "journal/journal_header.h"
#include "journal/journal_reader.h"
#include "journal_exec/event_executor.h"
#include "mtk/mix.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"
#include "utl/file_system_info.h"
#include "utl/stream.h"
#include "utl/sys_info.h"

namespace {

// Windows 2016 and later.
constexpr int32_t os_first_vmrs_silent = 1001;
// Both bounds belong to the range when _apply_one tests it: 1001 and 1099 match, 1100 does not.
constexpr int32_t os_last_vmrs_silent = 1099;

// The size check keeps the pointer from starting before the string, so a name of 4 characters is
// turned down without a comparison. Case is ignored: "disk.VMRS" matches too.
bool ends_with_vmrs(const std::string& path) {
  return path.size() >= 5 && strcasecmp(path.c_str() + path.size() - 5, ".vmrs") == 0;
}

}  // namespace

// ===== event_transaction_c

bool event_transaction_c::add_event(journal_event_c* event) {
  auto item = std::make_unique<journal_event_item_c>();
  if (!event || !event->serialize_to_item(item.get())) return false;
  const unix_facts_s* facts = event->unix_facts();
  // The facts lie beside the serialized item, and _deliver puts them back into the rebuilt event.
  // An event without them gets a default set.
  _events.push_back({std::move(item), facts ? *facts : unix_facts_s()});
  return true;
}

// The object comes from the per-type store of _convert_item, so its contents last until the next
// event of the same type is delivered. The facts are filled in last because _convert_item clears
// the object first.
journal_event_c* event_transaction_c::_deliver(size_t at) {
  journal_event_c* e = _convert_item(_events[at].item.get());
  if (unix_facts_s* facts = e ? e->unix_facts() : nullptr) *facts = _events[at].facts;
  return e;
}

journal_event_c* event_transaction_c::first_event() {
  _current = 0;
  _current_event = nullptr;
  if (_events.empty()) return nullptr;
  _current_event = _deliver(0);
  return _current_event;
}

// With 3 events and _current at 1 this delivers index 2; the next call finds 2 + 1 >= 3 and
// returns null. Adding on the left keeps the test right for an empty list, where size() - 1 would
// wrap around.
journal_event_c* event_transaction_c::next_event() {
  if (_current + 1 >= _events.size()) {
    _current = _events.size();
    _current_event = nullptr;
    return nullptr;
  }
  ++_current;
  _current_event = _deliver(_current);
  return _current_event;
}

journal_event_c* event_transaction_c::_convert_item(journal_event_item_c* item) {
  ZKTR_ENTRY("event_transaction_c::_convert_item");
  if (!item || item->get_size() == 0) return nullptr;
  // Byte 0 exists because an empty item was refused above. It selects the object to fill, made at
  // the first event of that type; a type of 41 or more is reported as unmappable.
  const unsigned type = item->get_data()[0];
  if (type < 41 && !_objects[type]) _objects[type].reset(new_journal_event(type));
  journal_event_c* e = type < 41 ? _objects[type].get() : nullptr;
  if (!e) {
    ZKTR_PRINT(TR_ERROR, "Failed to map event item to event on transaction #%lld. \n",
               static_cast<long long>(transaction_id));
    return nullptr;
  }
  // The object may still hold the previous event of its type, and the item may have been read
  // before. Resetting both lets first_event walk the same transaction again.
  e->clear();
  item->rewind();
  if (!e->unserialize_from_item(item)) {
    ZKTR_PRINT(TR_ERROR, "Failed to map event item to event on transaction #%lld. \n",
               static_cast<long long>(transaction_id));
    return nullptr;
  }
  return e;
}

// ===== base_journal_manager_c

base_journal_manager_c::base_journal_manager_c(scenario_conf_c* conf, uint64_t host_index)
    : _conf(conf), _host_index(host_index) {
  if (_conf) {
    vkf_value_c v;
    _conf->get_scenario_data(scenario_row::scenario_id, v);
    // A failed lookup gives scenario id 0, which _notify then passes on with its messages.
    _scenario_id = v.lookup_failed() ? 0 : v.as_uint();
  }
}

base_journal_manager_c::~base_journal_manager_c() { clear_transactions(); }

// These two steps do nothing here and report success. A false from this one makes _apply_one skip
// the execution and treat the event as a write fault; the result of the later step is not used.
bool base_journal_manager_c::_pre_event_execution_step(journal_reader_c*) { return true; }

bool base_journal_manager_c::_post_event_execution_step(journal_reader_c*, event_executor_c*) { return true; }

void base_journal_manager_c::set_notify(notify_fn fn, void* context) {
  _notify_fn = fn;
  _notify_context = context;
}

void base_journal_manager_c::_notify(const char* id, const std::vector<std::string>& params) {
  ZKTR_ENTRY("base_journal_manager_c::_notify");
  executor_internal_n::notify(_notify_fn, _notify_context, _scenario_id, _host_index, id, params);
}

// Transactions whose commit or rollback has not come are discarded unapplied, with a warning for
// each. The destructor ends up here too.
void base_journal_manager_c::clear_transactions() {
  ZKTR_ENTRY("base_journal_manager_c::clear_transactions");
  for (const auto& t : _transactions)
    ZKTR_PRINT(TR_WARNING, "Transaction #%llu is dropped unapplied with %zu buffered events.\n",
               static_cast<unsigned long long>(t->transaction_id), t->size());
  _transactions.clear();
}

bool base_journal_manager_c::create_empty_journal(const char* path, uint64_t timestamp, uint64_t flags) {
  ZKTR_ENTRY("base_journal_manager_c::create_empty_journal");
  if (!path || !*path) return false;
  file_manipulation_n::create_directory(path, true, false);
  journal_header_s header;
  header.timestamp = timestamp;
  header.flags = flags;
  // The result is that of the header write; a null or empty path was refused before anything was
  // created.
  return header.write(path);
}

// Every call counts, but the details stay those of the first: after failures on A and then B the
// count is 2 and the path is A's.
void base_journal_manager_c::_record_not_applied(const std::string& path, const std::string& reason, uint32_t error) {
  if (_not_applied_count++ == 0) _first_not_applied = {path, reason, error};
}

// Binary search, which needs _transactions sorted by id. With ids 3, 7 and 9, id 7 gives index 1
// and found; id 8 gives index 2 and not found, the place where inserting it keeps the order. The
// index can equal the size, so it names an element just when found is true.
size_t base_journal_manager_c::_position_of(uint64_t transaction_id, bool* found) const {
  const auto it = std::lower_bound(
      _transactions.begin(), _transactions.end(), transaction_id,
      [](const std::unique_ptr<event_transaction_c>& t, uint64_t id) { return t->transaction_id < id; });
  *found = it != _transactions.end() && (*it)->transaction_id == transaction_id;
  return static_cast<size_t>(it - _transactions.begin());
}

// The transaction stays owned by the list: the pointer goes stale once the transaction is erased
// or cleared.
const event_transaction_c* base_journal_manager_c::find_transaction(uint64_t transaction_id) const {
  bool found = false;
  const size_t at = _position_of(transaction_id, &found);
  return found ? _transactions[at].get() : nullptr;
}

void base_journal_manager_c::_add_event_on_transaction(journal_event_c* event, uint64_t transaction_id) {
  ZKTR_ENTRY("base_journal_manager_c::_add_event_on_transaction");
  bool found = false;
  const size_t at = _position_of(transaction_id, &found);
  if (!found) {
    // Inserting at the found position keeps the list sorted and makes the new transaction element
    // number at, so add_event below uses the same index in both cases.
    _transactions.insert(_transactions.begin() + static_cast<std::ptrdiff_t>(at),
                         std::make_unique<event_transaction_c>(transaction_id));
    ZKTR_PRINT(TR_DEBUG, "Create new event transaction #%llu successfully.\n",
               static_cast<unsigned long long>(transaction_id));
  }
  ZKTR_PRINT(TR_NOTE, "Buffering id %llu event on Transaction #%llu. \n",
             static_cast<unsigned long long>(event->event_id), static_cast<unsigned long long>(transaction_id));
  if (!_transactions[at]->add_event(event))
    ZKTR_PRINT(TR_ERROR, "Event id %llu of transaction #%llu cannot be buffered.\n",
               static_cast<unsigned long long>(event->event_id), static_cast<unsigned long long>(transaction_id));
}

// Decides what a record delivers: without a transaction id the record itself, for a commit the
// first event of its transaction, and for a buffered event, a rollback or an unknown commit null,
// so that the loop of _apply_one does not start.
journal_event_c* base_journal_manager_c::_get_first_transaction_event(journal_event_c* event) {
  ZKTR_ENTRY("base_journal_manager_c::_get_first_transaction_event");
  if (!event) return nullptr;
  if (event->transaction_id == 0) {
    if (event->type == jtype::transaction_commit || event->type == jtype::transaction_rollback)
      ZKTR_PRINT(TR_ERROR, "%s record id %llu names no transaction\n", journal_event_type_name(event->type),
                 static_cast<unsigned long long>(event->event_id));
    return event;
  }
  if (event->type != jtype::transaction_commit) return nullptr;
  bool found = false;
  const size_t at = _position_of(event->transaction_id, &found);
  if (!found) {
    ZKTR_PRINT(TR_ERROR, "Unable to find transaction #%llu\n", static_cast<unsigned long long>(event->transaction_id));
    return nullptr;
  }
  event_transaction_c* t = _transactions[at].get();
  // Stored before the first event is delivered, so the commit's time and id are in place while the
  // events execute.
  t->commit_journal_timestamp = event->journal_timestamp;
  t->commit_id = event->event_id;
  return t->first_event();
}

// Relies on the event still carrying its transaction id. A plain event has 0 and therefore no
// successor, so it runs once.
journal_event_c* base_journal_manager_c::_get_next_transaction_event(journal_event_c* event) {
  ZKTR_ENTRY("base_journal_manager_c::_get_next_transaction_event");
  if (!event || event->transaction_id == 0) return nullptr;
  bool found = false;
  const size_t at = _position_of(event->transaction_id, &found);
  if (!found) {
    ZKTR_PRINT(TR_ERROR, "Unable to find transaction #%llu\n", static_cast<unsigned long long>(event->transaction_id));
    return nullptr;
  }
  return _transactions[at]->next_event();
}

// Comes after _apply_one, because erasing the transaction destroys the event objects it delivered.
// For a rollback this is the whole effect: the buffered events go without being applied.
void base_journal_manager_c::_exit_execute_on_transaction(journal_event_c* event) {
  ZKTR_ENTRY("base_journal_manager_c::_exit_execute_on_transaction");
  if (!event || event->transaction_id == 0 || (event->type != jtype::transaction_commit && event->type != jtype::transaction_rollback)) return;
  bool found = false;
  const size_t at = _position_of(event->transaction_id, &found);
  if (!found) {
    ZKTR_PRINT(TR_ERROR, "Unable to find transaction #%llu\n", static_cast<unsigned long long>(event->transaction_id));
    return;
  }
  ZKTR_PRINT(TR_DEBUG, "Transaction #%llu is removed for %s event.\n",
             static_cast<unsigned long long>(event->transaction_id), journal_event_type_name(event->type));
  _transactions.erase(_transactions.begin() + static_cast<std::ptrdiff_t>(at));
}

// Path for messages: the full name if the executor can build one, else the event's bare name, else
// an empty string.
std::string base_journal_manager_c::_event_path(journal_event_c* event, event_executor_c* executor) {
  char full[event_executor_c::max_path];
  const char* name = event->get_name();
  if (executor && executor->_combine_full_name(name, event->root_index, full)) return full;
  return name ? name : "";
}

bool base_journal_manager_c::_execute_journal(event_executor_c* executor, journal_reader_c* reader,
                                              break_point_i* break_point, read_execute_events_c* executed,
                                              uint32_t, bool stop_on_failure) {
  ZKTR_ENTRY("base_journal_manager_c::_execute_journal");
  if (!executor || !reader) return false;
  // The record's current id (a run over several journals goes on where the
  // previous one stopped), else its first.
  uint64_t filter = 0;
  if (executed) filter = executed->last_id() ? executed->last_id() : executed->read_next();
  int count = 0;
  bool result = true;
  // True when the id list ran out, the reader gave nothing more or the break point was reached;
  // false once an event is in hand. A stop raised during an event, or before the first record,
  // therefore leaves it false, and the check after the loop records the rest as not applied.
  bool ended = false;
  while (!_stop.load()) {
    // With a record whose list has ended the cell holds 0: nothing more matches.
    ended = true;
    if (executed && filter == 0) break;
    journal_event_c* event = reader->read_event_header_and_data(executed ? &filter : nullptr);
    if (!event) break;
    if (break_point && break_point->compare_event(event) < 0) break;
    ended = false;
    ++count;
    if (event->transaction_id != 0 && event->type != jtype::transaction_commit && event->type != jtype::transaction_rollback)
      _add_event_on_transaction(event, event->transaction_id);
    // A record that applied nothing (a buffered event, a rollback, an
    // unknown commit) leaves the result as it was.
    bool applied = false;
    const bool r = _apply_one(event, executor, reader, stop_on_failure, &applied);
    if (applied) result = r;
    _exit_execute_on_transaction(event);
    if (executed) filter = executed->read_next();
  }
  // A stop broke the run off at an event: the rest of the journal is not
  // applied here, which the caller must hear (a failed event told it already).
  if (!ended && _stop.load() && _not_applied_count == 0) _record_not_applied("", "its apply was stopped", 0);
  // A failed reader and a finished one both end the loop with a null event; its state tells them
  // apart.
  if (reader->state() == journal_reader_c::st_failed && reader->error()) {
    _notify(reader->error()->id(), {reader->error()->text()});
    // The rest of the journal is lost to this host.
    _record_not_applied("", reader->error()->text(), 0);
  }
  ZKTR_PRINT(TR_NOTE, "Number of journal events: %d\n", count);
  return result;
}

// Applies one record without removing its transaction; _exit_execute_on_transaction does that.
// True can also mean that the record delivered nothing, since applied is dropped here.
bool base_journal_manager_c::_execute_on_transaction(journal_event_c* event, event_executor_c* executor,
                                                     journal_reader_c* reader, uint32_t, bool stop_on_failure) {
  bool applied = false;
  return _apply_one(event, executor, reader, stop_on_failure, &applied);
}

// Applies what one record of the journal delivers; *applied tells whether
// any event ran.
bool base_journal_manager_c::_apply_one(journal_event_c* record, event_executor_c* executor, journal_reader_c* reader,
                                        bool stop_on_failure, bool* applied) {
  ZKTR_ENTRY("base_journal_manager_c::_execute_on_transaction");
  bool result = true;
  *applied = false;
  for (journal_event_c* event = _get_first_transaction_event(record); event && !_stop.load();
       event = _get_next_transaction_event(event)) {
    *applied = true;
    // A compressed attribute only where the file system keeps one.
    bool compression_back = false;
    // For a compressed attribute on a target that is not NTFS, compression is switched off for
    // this one event and ER08028 is sent. The executor goes on to later events, so the setting is
    // put back after the attempts.
    if (event->type == jtype::change_attributes && executor->replicate_compression()) {
      auto* ca = static_cast<change_attributes_event_c*>(event);
      if (ca->mode & compressed_bit) {
        const std::string path = _event_path(event, executor);
        if (file_system_info_n::path_fs_type(path.c_str()) != file_system_info_n::fs_ntfs) {
          _notify("ER08028", {path});
          executor->set_replicate_compression(false);
          compression_back = true;
        }
      }
    }
    _applying = event;
    const bool prepared = _pre_event_execution_step(reader);
    const uint64_t transaction = event->transaction_id;
    // The event executes with id 0. Without the restore after the loop,
    // _get_next_transaction_event would take it for a plain event and the rest of the transaction
    // would not run.
    event->transaction_id = 0;
    // A count of 0 still gives one attempt, and n - 1 below cannot wrap.
    const uint32_t n = executor->unsuccessful_attempts() ? executor->unsuccessful_attempts() : 1;
    if (!prepared) {
      result = false;
      _last_error = plat::ERROR_WRITE_FAULT;
    }
    // With n = 3 and a failure each time, the attempts are i = 0, 1 and 2, with a pause after the
    // first two. A failed preparation skips the loop and goes straight to the failure handling.
    for (uint32_t i = 0; prepared;) {
      _last_error = 0;
      if (_stop.load()) break;
      result = event->execute(executor);
      if (result) {
        ZKTR_PRINT(TR_NOTE, "Event %s is executed successfully.\n", journal_event_type_name(event->type));
        break;
      }
      uint32_t error = executor->last_error();
      if (error == 0) error = plat::last_error();
      // A shortage of system resources is retried but not kept in _last_error, so if it persists
      // the reason below comes from the event's own text.
      if (error != plat::ERROR_NO_SYSTEM_RESOURCES) {
        _last_error = error;
        if (error == plat::ERROR_FILE_NOT_FOUND || error == plat::ERROR_PATH_NOT_FOUND) break;
        if (error == plat::ERROR_INVALID_DRIVE || error == plat::ERROR_DISK_FULL) {
          // The flag ends more than this event: the remaining events of the transaction and the
          // reading in _execute_journal stop as well. A missing file or path, by contrast, ends
          // just the attempts for this event.
          _stop.store(true);
          break;
        }
      }
      // The pause between two attempts, on the one clock.
      if (i != n - 1) mix_n::sleep(static_cast<int>(executor->attempt_interval()));
      if (++i >= n) break;
    }
    event->transaction_id = transaction;
    if (compression_back) executor->set_replicate_compression(true);
    if (!result) {
      if (event->error()) _notify(event->error()->id(), {event->error()->text()});
      const std::string path = _event_path(event, executor);
      const char* type_name = journal_event_type_name(event->type);
      const int32_t os = sys_info_n::os_ver();
      // For a .vmrs file of a Hyper-V scenario on these systems the failure is logged, but it is
      // neither notified nor counted as not applied. The result stays false.
      if (_conf && _conf->application() == VKF_APP_HYPER_V && os >= os_first_vmrs_silent &&
          os <= os_last_vmrs_silent && ends_with_vmrs(path)) {
        ZKTR_PRINT(TR_WARNING, "Ignore the notify msg %s for 2016 Hyper-V scenarios.\n", "ER00048");
      } else {
        _notify("ER00048", {type_name, path});
        std::string why;
        // The reason is taken from the system error first, then from the event's own error, then
        // from a general sentence, so the record has a text in each case.
        if (_last_error) {
          utl_stream_c text;
          text.add_system_error_text(false, static_cast<int>(_last_error));
          why = text.c_str() ? text.c_str() : "";
        }
        if (why.empty() && event->error() && event->error()->text()) why = event->error()->text();
        if (why.empty()) why = std::string("the ") + type_name + " event cannot be applied";
        _record_not_applied(path, why, _last_error);
      }
      // The rewind stops at its first failure; a journal goes on.
      if (stop_on_failure) return false;
    }
    _post_event_execution_step(reader, executor);
    _applying = nullptr;
  }
  _applying = nullptr;
  return result;
}
