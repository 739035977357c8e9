#include "replication/kid_file_sender.h"

#include <time.h>

#include <algorithm>
#include <memory>

#include "platform/clock.h"
#include "replication/rep_router.h"
#include "replication/rep_spool.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/ack.h"
#include "transport/ssl_utility.h"
#include "transport/zknet_socket.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/content_map.h"
#include "utl/mono_clock.h"
#include "utl/xml_item.h"

namespace {

// Kids from 15.0.1.0 on take journals asynchronously.
constexpr uint32_t async_min_version = (15u << 26) | (0u << 20) | (1u << 14);
constexpr uint64_t no_time = ~0ull;

// A spooled file's message is shared by the senders of all kids: every
// access takes its lock.
bool value_u64(z_spool_file_c* f, const char* name, uint64_t& out) {
  std::lock_guard<std::mutex> hold(f->message_lock());
  unsigned long long v = 0;
  if (!f->message().data() || !f->message().data()->get_generic_value(name, v)) return false;
  out = v;
  return true;
}

bool value_bool(z_spool_file_c* f, const char* name, bool& out) {
  std::lock_guard<std::mutex> hold(f->message_lock());
  return f->message().data() && f->message().data()->get_generic_value(name, out);
}

void set_value(z_spool_file_c* f, const char* name, bool v) {
  std::lock_guard<std::mutex> hold(f->message_lock());
  if (f->message().data()) f->message().data()->add_generic_value(name, v);
}

void set_value(z_spool_file_c* f, const char* name, uint64_t v) {
  std::lock_guard<std::mutex> hold(f->message_lock());
  if (f->message().data()) f->message().data()->add_generic_value(name, static_cast<unsigned long long>(v));
}

// What this kid's send goes out from: the transport reads it for the whole
// transfer while another kid's sender may change the shared message.
z_file_c message_of(z_spool_file_c* f) {
  std::lock_guard<std::mutex> hold(f->message_lock());
  return z_file_c(f->message());
}

bool is_journal(int32_t kind) { return kind == zft_journal || kind == zft_jour_map; }

bool is_any_journal(int32_t kind) { return is_journal(kind) || kind == zft_jour_consolidate_map; }

const char* kind_name(z_spool_file_c* f) { return z_file_c::name_by_file_type(f->kind()); }

int64_t now_s() { return static_cast<int64_t>(plat::wall_now()); }

// A kid answers a request to synchronise it as any command: within "CommandTimeout".
int64_t answer_timeout_ms() {
  const uint32_t s = zknet_ack_processor_c::command_timeout();
  return int64_t(s ? s : 60) * 1000;
}

uint32_t window_from_config() {
  uint32_t n = 15;
  if (cfg_value_c* v = cfg_find_value("WaitJournalQueueLength", nullptr)) n = v->as_uint();
  return std::clamp<uint32_t>(n, 1, 100);
}

}  // namespace

kid_file_sender_c::kid_file_sender_c(rep_duplex_c* duplex, const std::string& kid_name, uint32_t scenario_id,
                                     uint64_t own_index, uint64_t kid_index, scenario_conf_c* conf)
    : file_sender_c(duplex, kid_name, scenario_id, own_index, kid_index),
      _wait_journal_queue_length(window_from_config()) {
  _compress = conf && conf->host_flag(host_row::compress, own_index);
  if (_duplex) _duplex->watch_file_acks(&_ack_watch, true);
}

kid_file_sender_c::~kid_file_sender_c() {
  if (_duplex) _duplex->watch_file_acks(&_ack_watch, false);
  file_sender_clear();
}

void kid_file_sender_c::ack_watch_c::on_acks_changed() {
  _sender->_acks_arrived = true;
  _sender->wake_up_dispatcher();
}

// The scenario's flag, not the thread provider's (set on replicas only): a
// synchronisation from a frozen copy covers nothing written after the freeze,
// so the master keeps its queue too.
bool kid_file_sender_c::_out_of_band() {
  rep_router_c* router = _duplex && _duplex->owner() ? _duplex->owner()->router() : nullptr;
  return router && router->stats.out_of_band();
}

bool kid_file_sender_c::has_waiting_tasks(uint32_t* wait_ms) {
  bool acks;
  {
    mtk_lock_c l(&_ack_lock);
    acks = !_ack_queue.empty();
  }
  bool files;
  {
    mtk_lock_c l(&_lock);
    files = !_queue.empty() || _current;
  }
  if (!files && !acks) return false;
  uint32_t wait = std::max(_reconnect_wait(), _resend_wait());
  const int64_t held = _hold_until_ms.load() - mono_clock_n::now_ms();
  if (files && held > 0) wait = std::max(wait, static_cast<uint32_t>(held));
  // Only acknowledgements outstanding: a step once one has arrived (the
  // watcher wakes the pool), else when they are overdue and the idle step
  // waits for them blocking; a new file wakes the pool at once.
  if (!files && !_acks_arrived.load()) {
    const int64_t due_s = _last_acks_wait.load() + static_cast<int64_t>(acks_wait_interval_s) + 1;
    const int64_t left_ms = (due_s - now_s()) * 1000;
    if (left_ms > wait) wait = static_cast<uint32_t>(std::min<int64_t>(left_ms, UINT32_MAX));
  }
  if (wait_ms) *wait_ms = wait;
  return true;
}

size_t kid_file_sender_c::awaiting_ack() {
  mtk_lock_c l(&_ack_lock);
  return _ack_queue.size() + _acks_in_hand;
}

uint64_t kid_file_sender_c::next_sequence_id() {
  mtk_lock_c l(&_ack_lock);
  return _journal_sequence_id;
}

uint64_t kid_file_sender_c::sync_start_time() {
  mtk_lock_c l(&_lock);
  return _sync_start_time;
}

z_spool_file_c* kid_file_sender_c::pending_bookmark() {
  mtk_lock_c l(&_lock);
  return _pending_bookmark;
}

std::deque<z_spool_file_c*> kid_file_sender_c::queue_snapshot() {
  mtk_lock_c l(&_lock);
  std::deque<z_spool_file_c*> all = _queue;
  if (_current) all.push_front(_current);
  return all;
}

// ----- intake

void kid_file_sender_c::add_file(z_spool_file_c* file) {
  ZKTR_ENTRY("kid_file_sender_c::add_file");
  if (!file) return;
  {
    mtk_lock_c l(&_lock);
    _queue.push_back(file);
    if (_pending_bookmark && is_any_journal(file->kind())) {
      uint64_t t = 0, b = 0;
      if (!value_u64(file, "Timestamp", t)) {
        ZKTR_PRINT(TR_WARNING, "No timestamp for journal %s", file->name().c_str());
      } else if (!value_u64(_pending_bookmark, "Timestamp", b)) {
        ZKTR_PRINT(TR_WARNING, "No timestamp for pending journal %s", _pending_bookmark->name().c_str());
      } else if (t >= b) {
        _queue.insert(_queue.end() - 1, _pending_bookmark);
        _pending_bookmark = nullptr;
      }
    }
  }
  wake_up_dispatcher();
}

void kid_file_sender_c::add_file_filter_by_time(z_spool_file_c* file) {
  ZKTR_ENTRY("kid_file_sender_c::add_file_filter_by_time");
  if (!file) return;
  uint64_t start, names_through;
  {
    mtk_lock_c l(&_lock);
    start = _sync_start_time;
    names_through = _names_through;
  }
  if (start && is_journal(file->kind()) && _noted_after(file, names_through)) {
    ZKTR_PRINT(TR_LOG, "Keep journal file %s: noted after the names the synchronization compares\n",
               file->name().c_str());
  } else if (start && is_journal(file->kind())) {
    uint64_t t = 0;
    if (!value_u64(file, "Timestamp", t)) {
      ZKTR_PRINT(TR_WARNING, "No timestamp for journal %s", file->name().c_str());
      file->release();
      return;
    }
    if (start >= t) {
      ZKTR_PRINT(TR_LOG, "Ignore journal file %s. journal time %llu is before synchronization start time %llu",
                 file->name().c_str(), static_cast<unsigned long long>(t), static_cast<unsigned long long>(start));
      file->release();
      return;
    }
    mtk_lock_c l(&_lock);
    if (_sync_start_time == start) _sync_start_time = 0;
  }
  add_file(file);
}

bool kid_file_sender_c::add_journal_bookmark(z_spool_file_c* file) {
  ZKTR_ENTRY("kid_file_sender_c::add_journal_bookmark");
  if (!file) return false;
  bool start = false;
  if (!value_bool(file, "Start_vs_finish", start)) {
    ZKTR_PRINT(TR_ERROR, "Cannot differentiate between start or finish journal bookmark %s", file->name().c_str());
    file->release();
    return false;
  }
  if (start) {
    {
      mtk_lock_c l(&_lock);
      if (_in_transfer) {
        // A journal on the wire stays current: the step puts it behind the
        // bookmark if it has to go again.
        ++_ahead_of_current;
      } else if (_current && is_journal(_current->kind())) {
        _queue.push_front(_current);
        _current = nullptr;
      }
      _queue.push_front(file);
      _held_since_ms = 0;
      _held_reported = false;
    }
    wake_up_dispatcher();
    return true;
  }
  uint64_t stamp = 0;
  bool pending = false;
  if (!value_u64(file, "Timestamp", stamp)) {
    ZKTR_PRINT(TR_ERROR, "No timestamp for journal bookmark %s", file->name().c_str());
    file->release();
    return false;
  }
  if (!value_bool(file, "Pending", pending)) {
    ZKTR_PRINT(TR_ERROR, "Pending value cannot be found for journal bookmark %s", file->name().c_str());
    file->release();
    return false;
  }
  z_spool_file_c* old_pending = nullptr;
  bool queued = false;
  {
    mtk_lock_c l(&_lock);
    if (stamp == 0 && !pending) {
      _queue.push_back(file);
      queued = true;
    } else {
      for (auto it = _queue.begin(); it != _queue.end(); ++it) {
        if (!is_journal((*it)->kind())) continue;
        uint64_t t = 0;
        if (!value_u64(*it, "Timestamp", t)) {
          ZKTR_PRINT(TR_WARNING, "No timestamp for journal %s", (*it)->name().c_str());
          continue;
        }
        if (t >= stamp) {
          _queue.insert(it, file);
          queued = true;
          break;
        }
      }
      if (!queued && pending) {
        if (_pending_bookmark) {
          uint64_t unused = 0;
          if (!value_u64(_pending_bookmark, "Timestamp", unused)) {
            ZKTR_PRINT(TR_ERROR, "No timestamp for pending bookmark %s", _pending_bookmark->name().c_str());
          } else {
            old_pending = _pending_bookmark;
            _pending_bookmark = nullptr;
          }
        }
        if (!_pending_bookmark) {
          _pending_bookmark = file;
          queued = true;
        }
      }
    }
  }
  if (old_pending) old_pending->release();
  if (!queued) {
    file->release();
    return false;
  }
  wake_up_dispatcher();
  return true;
}

// ----- clearing

void kid_file_sender_c::_end_transfer(bool stays) {
  _in_transfer = false;
  if (stays && _current && _ahead_of_current) {
    _queue.insert(_queue.begin() + static_cast<std::ptrdiff_t>(std::min(_ahead_of_current, _queue.size())),
                  _current);
    _current = nullptr;
  }
  _ahead_of_current = 0;
}

void kid_file_sender_c::_clear_ack_queue(std::vector<z_spool_file_c*>& gone, bool forget) {
  mtk_lock_c l(&_ack_lock);
  ++_ack_clears;
  if (forget) {
    ++_forgets;
  } else {
    _journal_sequence_id = 1;
    _last_acks_wait = 0;
    for (auto& [ack, f] : _ack_queue) gone.push_back(f);
  }
  _ack_queue.clear();
}

void kid_file_sender_c::_drop_current(std::vector<z_spool_file_c*>* gone, dropped_e how) {
  if (!_current) return;
  if (_on_wire) {
    // The step sending it still reads it: it settles the file when it is done.
    if (_current_dropped != dropped_e::forget) _current_dropped = how;
  } else if (gone) {
    gone->push_back(_current);
  }
  _current = nullptr;
}

kid_file_sender_c::dropped_e kid_file_sender_c::_take_dropped() {
  const dropped_e how = _current_dropped;
  _current_dropped = dropped_e::none;
  if (how != dropped_e::none) {
    _in_transfer = false;
    _ahead_of_current = 0;
  }
  return how;
}

void kid_file_sender_c::_settle(z_spool_file_c* file, dropped_e how) {
  if (how == dropped_e::release) file->release();
}

void kid_file_sender_c::file_sender_clear() {
  ZKTR_ENTRY("kid_file_sender_c::file_sender_clear");
  std::vector<z_spool_file_c*> gone;
  {
    mtk_lock_c l(&_lock);
    _drop_current(&gone, dropped_e::release);
    for (auto* f : _queue) gone.push_back(f);
    _queue.clear();
    if (_pending_bookmark) gone.push_back(_pending_bookmark);
    _pending_bookmark = nullptr;
    _held_since_ms = 0;
    _held_reported = false;
  }
  _clear_ack_queue(gone, false);
  for (auto* f : gone) f->release();
}

void kid_file_sender_c::forget_files() {
  {
    mtk_lock_c l(&_lock);
    _drop_current(nullptr, dropped_e::forget);
    _queue.clear();
    _pending_bookmark = nullptr;
    _held_since_ms = 0;
    _held_reported = false;
  }
  std::vector<z_spool_file_c*> none;
  _clear_ack_queue(none, true);
}

bool kid_file_sender_c::_noted_after(const z_spool_file_c* f, uint64_t names_through) {
  return names_through != all_names && f->changed_note() > names_through;
}

bool kid_file_sender_c::_clear_sending_queue_by_time(uint64_t time, uint64_t names_through,
                                                     std::vector<z_spool_file_c*>& gone) {
  ZKTR_ENTRY("kid_file_sender_c::_clear_sending_queue_by_time");
  ZKTR_PRINT(TR_LOG, "Clear sending queue by synchronization start time %llu", static_cast<unsigned long long>(time));
  // Every bookmark goes: a start bookmark of the next run waits anew.
  _held_since_ms = 0;
  _held_reported = false;
  bool removed = false, journals_done = false;
  auto judge = [&](z_spool_file_c* f, bool is_current) {
    if (f->kind() == zft_jour_bookmark) {
      ZKTR_PRINT(TR_LOG, "Remove previous journal bookmark from replication sending queue %s", f->name().c_str());
      return true;
    }
    // Sent after the start bookmark, a journal this host's tree already holds
    // would be applied over the synchronisation and set the kid back.
    if (is_any_journal(f->kind()) && f->in_tree()) {
      ZKTR_PRINT(TR_LOG, "Remove journal %s from replication sending queue: this host's tree holds it",
                 f->name().c_str());
      removed = true;
      return true;
    }
    if (!is_journal(f->kind()) || journals_done) return false;
    uint64_t t = 0;
    if (!value_u64(f, "Timestamp", t)) {
      ZKTR_PRINT(TR_WARNING, "No timestamp for journal %s", f->name().c_str());
      return false;
    }
    if (t > time) {
      journals_done = true;
      return false;
    }
    if (_noted_after(f, names_through)) {
      ZKTR_PRINT(TR_LOG, "Keep journal %s and the later ones: noted after the names the synchronization compares",
                 f->name().c_str());
      journals_done = true;
      return false;
    }
    if (is_current)
      ZKTR_PRINT(TR_LOG, "Remove current journal from replication sending queue %s timestamp %llu",
                 f->name().c_str(), static_cast<unsigned long long>(t));
    else
      ZKTR_PRINT(TR_LOG, "Remove journal %s timestamp %llu from replication sending queue.", f->name().c_str(),
                 static_cast<unsigned long long>(t));
    removed = true;
    return true;
  };
  if (_current && judge(_current, true)) _drop_current(&gone, dropped_e::release);
  for (auto it = _queue.begin(); it != _queue.end();) {
    if (judge(*it, false)) {
      gone.push_back(*it);
      it = _queue.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

bool kid_file_sender_c::update_replication_queues_in_sync_mode(uint64_t sync_start_time, uint64_t names_through) {
  ZKTR_ENTRY("kid_file_sender_c::update_replication_queues_in_sync_mode");
  if (_out_of_band()) return false;
  std::vector<z_spool_file_c*> gone;
  bool removed;
  {
    mtk_lock_c l(&_lock);
    removed = _clear_sending_queue_by_time(sync_start_time, names_through, gone);
    _sync_start_time = sync_start_time;
    _names_through = names_through;
  }
  _clear_ack_queue(gone, false);
  for (auto* f : gone) f->release();
  return removed;
}

bool kid_file_sender_c::update_replication_queues_in_sync_mode(const std::vector<z_spool_file_c*>& received) {
  ZKTR_ENTRY("kid_file_sender_c::update_replication_queues_in_sync_mode");
  std::vector<z_spool_file_c*> gone;
  bool result = true;
  {
    _clear_ack_queue(gone, false);
    uint64_t t = no_time;
    bool readable = true;
    for (z_spool_file_c* f : received) {
      if (f->kind() == zft_jour_bookmark) continue;
      if (!value_u64(f, "Timestamp", t)) {
        ZKTR_PRINT(TR_WARNING, "No timestamp for journal %s", f->name().c_str());
        readable = false;
      }
      break;
    }
    if (!readable) {
      result = false;
    } else {
      mtk_lock_c l(&_lock);
      const uint64_t limit = (t == 0 || t == no_time) ? t : t - 1;
      if (!_clear_sending_queue_by_time(limit, all_names, gone)) {
        if (_current && !_on_wire) {
          _queue.push_front(_current);
          _current = nullptr;
        }
        for (auto it = received.rbegin(); it != received.rend(); ++it) {
          z_spool_file_c* f = *it;
          if (f->kind() == zft_jour_bookmark) continue;
          auto at = std::find(_queue.begin(), _queue.end(), f);
          if (at != _queue.end()) continue;
          f->add_holder();
          _queue.push_front(f);
          // A journal on the wire that must go again goes behind them.
          if (_in_transfer) ++_ahead_of_current;
        }
      }
    }
  }
  for (auto* f : gone) f->release();
  wake_up_dispatcher();
  return result;
}

// ----- saved form

bool kid_file_sender_c::to_xml(xml_item_c* parent) {
  if (!parent) return false;
  mtk_lock_c l(&_lock);
  auto write = [&](z_spool_file_c* f) {
    auto* item = new xml_item_c("File");
    item->set_attribute("Name", f->name().c_str());
    generic_links_n::link_before(item, parent, nullptr);
  };
  if (_current) write(_current);
  for (z_spool_file_c* f : _queue) write(f);
  return true;
}

bool kid_file_sender_c::from_xml(xml_item_c* parent, rep_spool_c* spool) {
  ZKTR_ENTRY("kid_file_sender_c::from_xml");
  if (!parent || !spool) return false;
  for (xml_item_c* item = parent->first_child_item(); item; item = item->next_sibling_item()) {
    const char* name = item->attribute_text("Name");
    auto* f = item->name_equals("File") && name ? dynamic_cast<z_spool_file_c*>(spool->find_file_by_name(name))
                                                : nullptr;
    if (!f) return false;
    if (!f->take_restored_holder()) {
      ZKTR_PRINT(TR_ERROR, "Spool file %s is listed more often than it has holders\n", name);
      continue;
    }
    mtk_lock_c l(&_lock);
    _queue.push_back(f);
  }
  return true;
}

// ----- sending

bool kid_file_sender_c::_decide_async() {
  if (!cfg_get_bool("SendJournalAsync", false)) return false;
  if (!_duplex || !_duplex->has_network()) return false;
  return compare_packed_version(_duplex->peer_version(), async_min_version) >= 0;
}

void kid_file_sender_c::_number(z_spool_file_c* file) {
  uint64_t id = 0;
  const bool has = value_u64(file, "journal_sequence_id", id);
  bool resent = false;
  value_bool(file, "sent_error", resent);
  mtk_lock_c l(&_ack_lock);
  if (has && id != 0) {
    // A journal sent again keeps its number and leaves the count where it
    // is: the journals after it must not repeat numbers the kid has.
    if (!resent || id >= _journal_sequence_id) _journal_sequence_id = id + 1;
  } else if (_send_async && (is_any_journal(file->kind()) || file->kind() == zft_jour_bookmark)) {
    set_value(file, "journal_sequence_id", _journal_sequence_id);
    ++_journal_sequence_id;
  }
}

// A map sends the parts of its source journal it names: the entries and the
// source must be at hand (the receiver writes the map to disk and closes the
// source). Done once; later senders of the same map find them ready; a
// failure shows as the transport's cannot-open.
static bool ready_to_send(content_map_c* map) {
  ZKTR_ENTRY("kid_file_sender_c::ready_to_send");
  if (map->entry_count() == 0 && map->map_file_name().is_not_empty()) {
    // read_from_disk resets its own name before reading the one given: pass a copy.
    const std::string name = map->map_file_name().c_str();
    if (!map->read_from_disk(name.c_str())) return false;
  }
  if (map->is_source_open()) return true;
  if (map->open_cm_source_file_for_read()) return true;
  ZKTR_PRINT(TR_ERROR, "Unable to open the source %s of a journal map\n", map->source_name().c_str());
  return false;
}

// The kids of one master send one spooled map, each on its own thread: a send
// reads the map through a reader of its own (entries, cursor and source),
// never through the shared object; a saved map's reader reads the entries
// back from its file, any other gets copies. Null where the map's kind
// cannot be read twice: the shared map is read then, one send at a time.
static std::unique_ptr<content_map_c> own_reader(content_map_c* map) {
  if (!map) return nullptr;
  std::unique_ptr<content_map_c> reader(map->new_reader());
  if (!reader || !ready_to_send(reader.get()) || reader->entry_count() == 0) return nullptr;
  return reader;
}

bool kid_file_sender_c::_send_journal(z_spool_file_c* file, bool& retry, uint32_t& ack) {
  bool sent;
  std::unique_ptr<content_map_c> reader = own_reader(file->map());
  z_file_c message = message_of(file);
  if (file->kind() == zft_journal) {
    sent = _send_file(message, retry, _send_async, &ack);
  } else if (reader) {
    z_file_c own(zft_journal, reader.get(), message.route(), message.recipient_id());
    own.z_c::copy(message);
    own.name() = message.name();
    sent = _send_map(own, file, retry, ack);
  } else {
    // A kind that cannot be read twice: one kid's send at a time reads it.
    std::unique_lock<std::mutex> one(file->shared_map_lock(), std::defer_lock);
    if (file->map()) {
      one.lock();
      ready_to_send(file->map());
    }
    sent = _send_map(message, file, retry, ack);
  }
  {
    std::lock_guard<std::mutex> hold(file->message_lock());
    file->message().set_ack(static_cast<int32_t>(ack));
  }
  if (!sent)
    _notifier.on_file_resend(_peer_index, file);
  else if (!_send_async)
    _notifier.on_file_sent(_peer_index, file);
  return sent;
}

// A journal map or consolidated map leaves as a journal.
bool kid_file_sender_c::_send_map(z_file_c& message, z_spool_file_c* file, bool& retry, uint32_t& ack) {
  message.set_type(zft_journal);
  message.set_compr(file->map() ? (_compress ? z_file_c::compr_while_sending : z_file_c::compr_none)
                                : z_file_c::compr_package);
  const bool sent = _send_file(message, retry, _send_async, &ack);
  bool sent_error = false;
  if (message.data() && message.data()->get_generic_value("sent_error", sent_error) && sent_error)
    set_value(file, "sent_error", true);
  return sent;
}

void kid_file_sender_c::execute_task() {
  ZKTR_ENTRY("kid_file_sender_c::execute_task");
  if (_duplex) _duplex->update_bandwidth_limit();
  if (awaiting_ack() >= _wait_journal_queue_length) {
    // A steady stream leaves no idle step to take acknowledgements: take the
    // ones that arrived first, and block only for a window that is truly full.
    // (Cleared before each look: one that arrives after it sets it again.)
    _acks_arrived = false;
    _wait_journals_acks(_wait_journal_queue_length, true);
    if (awaiting_ack() >= _wait_journal_queue_length) _wait_journals_acks(acks_per_full_wait, false);
  }
  if (!_get_next_current_file()) {
    const bool check_only = now_s() - _last_acks_wait.load() <= static_cast<int64_t>(acks_wait_interval_s);
    _acks_arrived = false;
    _wait_journals_acks(_wait_journal_queue_length, check_only);
    return;
  }
  z_spool_file_c* file;
  {
    // From here on the step owns the current file: a start bookmark leaves
    // this journal current, and a clearing leaves it to this step.
    mtk_lock_c l(&_lock);
    file = _current;
    _in_transfer = file && is_journal(file->kind());
    _on_wire = file != nullptr;
    _current_dropped = dropped_e::none;
  }
  if (!file) return;
  uint64_t clears;
  {
    mtk_lock_c l(&_ack_lock);
    clears = _ack_clears;
  }
  // Off the wire on every way out; a file a clearing took meanwhile is
  // settled here unless the step already did.
  struct off_wire_s {
    kid_file_sender_c* self;
    z_spool_file_c* file;
    ~off_wire_s() {
      dropped_e how;
      {
        mtk_lock_c l(&self->_lock);
        self->_on_wire = false;
        how = self->_take_dropped();
      }
      _settle(file, how);
    }
  } off_wire{this, file};
  _send_async = _decide_async();
  _number(file);
  if (_reset_sequence.exchange(false)) set_value(file, "reset_journal_sequence_id", true);

  bool retry = true, done = false;
  uint32_t ack = 0;
  const int32_t kind = file->kind();
  if (is_any_journal(kind)) {
    const bool sent = _send_journal(file, retry, ack);
    dropped_e how;
    {
      mtk_lock_c l(&_lock);
      how = _take_dropped();
      if (how == dropped_e::none) {
        _end_transfer(!sent && retry);
        if (sent || !retry) _current = nullptr;
      }
    }
    if (how != dropped_e::none) {
      _settle(file, how);
      return;
    }
    if (sent || !retry) {
      if (sent && _send_async) {
        size_t awaiting = 0;
        bool cleared;
        {
          mtk_lock_c l(&_ack_lock);
          // A clearing of the acknowledgements while it travelled: it would
          // have released the journal had it been queued for one.
          cleared = _ack_clears != clears;
          if (!cleared) {
            // The idle step waits blocking only for acknowledgements overdue by
            // an interval: counted from 0, the first one after a send held the
            // sender (and every journal queued behind it) up to "FileAckTimeout"
            // on a kid that had not answered yet.
            if (_ack_queue.empty() && _acks_in_hand == 0) _last_acks_wait = now_s();
            _ack_queue.emplace_back(ack, file);
            awaiting = _ack_queue.size() + _acks_in_hand;
          }
        }
        if (cleared) {
          file->release();
          return;
        }
        ZKTR_PRINT(TR_DEBUG, "Journal %s sent to %s asynchronously, ack %u, awaiting %u acknowledgements",
                   file->name().c_str(), _peer_name.c_str(), static_cast<unsigned>(ack),
                   static_cast<unsigned>(awaiting));
      } else {
        if (sent)
          ZKTR_PRINT(TR_DEBUG, "Journal %s sent to %s synchronously", file->name().c_str(), _peer_name.c_str());
        file->release();
      }
      return;
    }
  } else if (kind == zft_jour_bookmark) {
    bool start = false;
    value_bool(file, "Start_vs_finish", start);
    rep_router_c* router = _duplex && _duplex->owner() ? _duplex->owner()->router() : nullptr;
    if (start && router && !router->is_kid_rcv_answer_sync_with_parent(_peer_index)) {
      // Asked again in 50 ms by the pool: no step sleeps for it. An answer
      // that never comes (lost, or judged stale) makes the kid out of step
      // once: its resynchronisation clears this bookmark and sends a new one.
      const int64_t now = mono_clock_n::now_ms();
      bool overdue = false;
      {
        mtk_lock_c l(&_lock);
        if (_held_since_ms == 0)
          _held_since_ms = now;
        else if (!_held_reported && now - _held_since_ms >= answer_timeout_ms())
          overdue = _held_reported = true;
      }
      if (overdue) _peer_out_of_step(file->name(), "it gave no answer to the request to synchronise it");
      _hold_until_ms = now + 50;
      return;
    }
    z_file_c message = message_of(file);
    done = _send_file(message, retry, false, nullptr) || !retry;
    if (done) {
      uint64_t id = 0;
      value_u64(file, "ID", id);
      ZKTR_PRINT(TR_LOG, "kid file sender has successfully sent journal bookmark_t start_vs_finish(%d),File %s <%s> id %u.",
                 start ? 1 : 0, file->name().c_str(), kind_name(file), static_cast<unsigned>(id));
    }
  } else {
    // System-state and DR files: a failure for good owes the requester an
    // answer that the scenario services give; the file is dropped either way.
    z_file_c message = message_of(file);
    done = _send_file(message, retry, false, nullptr) || !retry;
  }
  if (done) {
    dropped_e how;
    {
      mtk_lock_c l(&_lock);
      how = _take_dropped();
      if (how == dropped_e::none) _current = nullptr;
      if (kind == zft_jour_bookmark) {
        _held_since_ms = 0;
        _held_reported = false;
      }
    }
    // Sent: done with it whatever a clearing asked meanwhile, unless forgotten.
    if (how == dropped_e::forget) return;
    uint64_t keep = 0;
    if ((kind == zft_system_state || kind == zft_dr_info) && value_u64(file, "keep_snapshot", keep) && keep)
      file->release_do_not_delete_file();
    else
      file->release();
    return;
  }
  uint64_t id = 0;
  value_u64(file, "ID", id);
  ZKTR_PRINT(TR_LOG, "File %s <%s> id %u,couldn't be sent", file->name().c_str(), kind_name(file),
             static_cast<unsigned>(id));
}

void kid_file_sender_c::_on_dropped(z_file_c& file, int32_t code) {
  const int32_t kind = file.type();
  if (!is_any_journal(kind) && kind != zft_jour_bookmark) return;
  _peer_out_of_step(file.file_name() ? file.file_name() : "", _transfer_text(code));
}

void kid_file_sender_c::_wait_journals_acks(uint32_t count, bool check_only) {
  ZKTR_ENTRY("kid_file_sender_c::_wait_journals_acks");
  rep_router_c* router = _duplex && _duplex->owner() ? _duplex->owner()->router() : nullptr;
  if (router && router->stats.get_state() == scenario_stats_c::st_stop) return;
  if (!_duplex) return;
  const int64_t began = mono_clock_n::now_ms();
  size_t at = 0, requeued = 0;
  for (uint32_t attempt = 0; attempt < count; ++attempt) {
    std::pair<uint32_t, z_spool_file_c*> entry;
    uint64_t clears, forgets;
    {
      // Taken out of the queue while it is waited for: a clearing meanwhile
      // leaves it to this step.
      mtk_lock_c l(&_ack_lock);
      if (at >= _ack_queue.size()) break;
      entry = _ack_queue[at];
      _ack_queue.erase(_ack_queue.begin() + static_cast<std::ptrdiff_t>(at));
      ++_acks_in_hand;
      clears = _ack_clears;
      forgets = _forgets;
    }
    int32_t status = 0, code = 0;
    bool arrived = true;
    if (check_only) {
      arrived = _duplex->check_file_ack(entry.first, status) == 0;
      code = status;
    } else {
      const int32_t wait = _duplex->wait_file_ack(entry.first, status);
      code = wait ? wait : status;
    }
    bool ours, forgotten;
    {
      mtk_lock_c l(&_ack_lock);
      --_acks_in_hand;
      ours = _ack_clears == clears;
      forgotten = _forgets != forgets;
      if (ours && !arrived) {
        _ack_queue.insert(_ack_queue.begin() + static_cast<std::ptrdiff_t>(std::min(at, _ack_queue.size())), entry);
        ++at;
      }
    }
    if (!ours) {
      if (!forgotten) entry.second->release();
      continue;
    }
    if (arrived) _handle_received_ack(entry.second, entry.first, code, requeued);
  }
  ZKTR_PRINT(TR_DEBUG, "waits acks time=%d", static_cast<int>(mono_clock_n::now_ms() - began));
  _last_acks_wait = now_s();
}

void kid_file_sender_c::_handle_received_ack(z_spool_file_c* file, uint32_t ack, int32_t code, size_t& requeued) {
  ZKTR_ENTRY("kid_file_sender_c::_handle_received_ack");
  bool retry = false;
  z_file_c message = message_of(file);
  const bool done = _handle_error(message, retry, code, true);
  if (done || !retry) {
    ZKTR_PRINT(TR_DEBUG, "sent the file = %s", file->name().c_str());
    if (_is_master()) _notifier.on_file_sent(_peer_index, file);
    file->release();
  } else {
    ZKTR_PRINT(TR_LOG, "re-send the file = %s", file->name().c_str());
    {
      mtk_lock_c l(&_lock);
      set_value(file, "sent_error", true);
      // Behind the ones this wait put back before it: they leave again in sending order.
      _queue.insert(_queue.begin() + static_cast<std::ptrdiff_t>(std::min(requeued, _queue.size())), file);
      ++requeued;
    }
    if (_is_master()) _notifier.on_file_resend(_peer_index, file);
    ZKTR_PRINT(TR_LOG, "wait ack error=%d ack id=%u", code, ack);
  }
}
