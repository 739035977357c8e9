/*
 * Sends spool files to one peer over its duplex, one at a time and in arrival order. add_file
 * queues a file and wakes the pool, has_waiting_tasks says whether there is work and how long to
 * wait, and execute_task makes the front file the current one, sends it and lets _handle_error
 * judge the result. A file delivered or given up is released; otherwise it stays current and goes
 * again after a back-off. The queue and the current file are guarded by _lock, the files awaiting
 * acknowledgement by _ack_lock and the resend back-off by _resend_lock.
 */
#include "replication/file_sender.h"

#include <algorithm>
#include <cerrno>

#include "replication/rep_router.h"
#include "replication/rep_spool.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"

// ----- file_sender_c::file_sender_notifier_c

void file_sender_c::file_sender_notifier_c::on_connection_down(uint64_t peer) {
  // The lock is held while the registered notifiers run, here and in the three events below. A
  // callback must not call add or remove on this object: the mutex is not recursive and the thread
  // would block itself.
  std::lock_guard<std::mutex> g(_lock);
  for (auto* n : _notifiers) n->on_connection_down(peer);
}

void file_sender_c::file_sender_notifier_c::on_connection_up(uint64_t peer) {
  std::lock_guard<std::mutex> g(_lock);
  for (auto* n : _notifiers) n->on_connection_up(peer);
}

void file_sender_c::file_sender_notifier_c::on_file_resend(uint64_t peer, z_spool_file_c* file) {
  std::lock_guard<std::mutex> g(_lock);
  for (auto* n : _notifiers) n->on_file_resend(peer, file);
}

void file_sender_c::file_sender_notifier_c::on_file_sent(uint64_t peer, z_spool_file_c* file) {
  std::lock_guard<std::mutex> g(_lock);
  for (auto* n : _notifiers) n->on_file_sent(peer, file);
}

// Registering itself would make each event call back into the same locked object, and a duplicate
// would receive each event twice, so both are ignored. Only the pointer is kept: the notifier must
// be removed before it is destroyed.
void file_sender_c::file_sender_notifier_c::add(file_sender_notifier_c* notifier) {
  if (!notifier || notifier == this) return;
  std::lock_guard<std::mutex> g(_lock);
  if (std::find(_notifiers.begin(), _notifiers.end(), notifier) == _notifiers.end()) _notifiers.push_back(notifier);
}

// Waits for an event being passed on, so once this returns the notifier is not called from here
// any more.
void file_sender_c::file_sender_notifier_c::remove(file_sender_notifier_c* notifier) {
  std::lock_guard<std::mutex> g(_lock);
  _notifiers.erase(std::remove(_notifiers.begin(), _notifiers.end(), notifier), _notifiers.end());
}

// ----- file_sender_c

file_sender_c::file_sender_c(rep_duplex_c* duplex, const std::string& peer_name, uint32_t scenario_id,
                             uint64_t own_index, uint64_t peer_index)
    : _duplex(duplex),
      _peer_name(peer_name),
      _ack_locked(false),
      _scenario_id(scenario_id),
      _own_index(own_index),
      _peer_index(peer_index) {
  _rename();
}

// Copies whom to send to, not what to send. The queue, current file and acknowledgement list start
// empty, because each held file is owed one release and two senders holding it would release it
// twice.
file_sender_c::file_sender_c(const file_sender_c& other)
    : thread_pool_task_executor_c(),
      _duplex(other._duplex),
      _peer_name(other._peer_name),
      _ack_locked(true),
      _scenario_id(other._scenario_id),
      _own_index(other._own_index),
      _peer_index(other._peer_index) {
  _rename();
}

// Whatever is still held is released here; a sender whose files must survive has to empty its
// lists beforehand.
file_sender_c::~file_sender_c() { file_sender_clear(); }

// Peer "B" in scenario 7 gives "FileSender to B: 7".
void file_sender_c::_rename() { _name = "FileSender to " + _peer_name + ": " + std::to_string(_scenario_id); }

void file_sender_c::set_peer_name(const std::string& name) {
  _peer_name = name;
  _rename();
}

// The sender takes over the caller's hold on the file. The wake-up comes after the unlock so that
// a woken thread does not run straight into _lock.
void file_sender_c::add_file(z_spool_file_c* file) {
  if (!file) return;
  {
    mtk_lock_c l(&_lock);
    _queue.push_back(file);
  }
  wake_up_dispatcher();
}

// One file is kept for each acknowledgement number; a second one under the same number releases
// the first and takes its place.
void file_sender_c::add_for_ack(uint64_t ack, z_spool_file_c* file) {
  if (!file) return;
  mtk_lock_c l(&_ack_lock);
  auto it = _acks.find(ack);
  if (it != _acks.end()) it->second->release();
  _acks[ack] = file;
}

// The current file counts too, since it may still have to be sent again.
size_t file_sender_c::queued() {
  mtk_lock_c l(&_lock);
  return _queue.size() + (_current ? 1 : 0);
}

// wait_ms is written only when there is work. Both back-offs must have run out, so the longer one
// counts: 2000 ms for the link and 500 ms for a resend give 2000.
bool file_sender_c::has_waiting_tasks(uint32_t* wait_ms) {
  bool acks_empty;
  {
    // The acknowledgement list is the derived senders'; lock it always, a
    // second lock costs nothing here.
    mtk_lock_c l(&_ack_lock);
    acks_empty = _acks.empty();
  }
  mtk_lock_c l(&_lock);
  if (_queue.empty() && acks_empty && !_current) return false;
  if (wait_ms) *wait_ms = std::max(_reconnect_wait(), _resend_wait());
  return true;
}

uint32_t file_sender_c::_reconnect_wait() {
  // The back-off paces attempts over a missing link only: a link made again
  // is used at once, not after the wait the failures before it left. One the
  // router held disconnected at the last attempt waits it out (asking the
  // router here would take its lock on the pool's dispatcher).
  if (_duplex && _duplex->is_connected() && !_held_down.load()) return 0;
  return _backoff.get_time_till_next_reconnect();
}

// Kept apart from the link's back-off: it slows down files that fail over a link that is up, where
// _reconnect_wait gives 0.
uint32_t file_sender_c::_resend_wait() {
  mtk_lock_c hold(&_resend_lock);
  return _resend_backoff.get_time_till_next_reconnect();
}

// Asked right before a send, because the link, the router's hold on the kid or an abort may have
// changed since the file was made current.
bool file_sender_c::_can_send() {
  rep_router_c* router = _duplex && _duplex->owner() ? _duplex->owner()->router() : nullptr;
  return _duplex && _duplex->is_connected() && !(router && router->is_kid_disconnected(_peer_index)) &&
         !_duplex->is_file_sending_abort();
}

// True when there is a current file and the link may be used. The notifier hears of the link's
// state on every call, not just when it changes.
bool file_sender_c::_get_next_current_file() {
  rep_router_c* router = _duplex && _duplex->owner() ? _duplex->owner()->router() : nullptr;
  const bool connected = _duplex && _duplex->is_connected();
  if (connected && !(router && router->is_kid_disconnected(_peer_index))) {
    _held_down = false;
    _backoff.connect_success();
    _notifier.on_connection_up(_peer_index);
    mtk_lock_c l(&_lock);
    // A file left from a failed send stays in front, so later files cannot overtake it.
    if (!_current && !_queue.empty()) {
      _current = _queue.front();
      _queue.pop_front();
      _per_file_flag = false;
    }
    return _current != nullptr;
  }
  // True only for a link that is up while the router holds the kid disconnected. _reconnect_wait
  // then keeps to the back-off, which it would skip for a connected link.
  _held_down = connected;
  _backoff.connect_failure();
  _notifier.on_connection_down(_peer_index);
  return false;
}

// Sends at most one file per call; the rest of the queue waits for further calls.
void file_sender_c::execute_task() {
  ZKTR_ENTRY("file_sender_c::execute_task");
  if (_duplex) _duplex->update_bandwidth_limit();
  if (!_get_next_current_file()) return;
  if (!_can_send()) return;  // stays current
  z_spool_file_c* file = _current;
  const int32_t code = _duplex->send_file_sync(file->message(), nullptr);
  bool retry = true;
  const bool done = _handle_error(file->message(), retry, code, true);
  // The file is kept only when it is not done and retry is set; the next call then finds it as
  // _current. The release comes after the unlock.
  if (done || !retry) {
    {
      mtk_lock_c l(&_lock);
      // A clearing may have taken it meanwhile; it released it then.
      if (_current != file) return;
      _current = nullptr;
    }
    file->release();
  }
}

// Sends a file that is not taken from the queue here. An unusable link returns false with retry
// set and leaves the resend back-off alone, as nothing was attempted.
bool file_sender_c::_send_file(z_file_c& file, bool& retry, bool async, uint32_t* ack) {
  if (!_can_send()) {
    retry = true;
    return false;
  }
  int32_t code;
  if (async) {
    uint32_t id = 0;
    code = _duplex->send_file_async_ack(file, id);
    // Handed out before the result is judged, so the id is written even when the send failed.
    if (ack) *ack = id;
  } else {
    code = _duplex->send_file_sync(file, nullptr);
  }
  // An asynchronous send passes report as false: the file is not acknowledged yet, so IR00106
  // would come too early.
  return _handle_error(file, retry, code, !async);
}

void file_sender_c::_notify(const char* id, const std::vector<std::string>& params) {
  rep_router_c* router = _duplex && _duplex->owner() ? _duplex->owner()->router() : nullptr;
  if (router) router->_notify(id, params);
}

// True when the file needs no further sending, whether delivered or given up. On success retry is
// left as the caller set it, so callers look at the return value first and at retry only after a
// false.
bool file_sender_c::_handle_error(z_file_c& file, bool& retry, int32_t code, bool report) {
  ZKTR_ENTRY("file_sender_c::_handle_error");
  const std::string name = file.file_name() ? file.file_name() : "";
  auto error_text = [&] {
    utl_stream_c text;
    get_transfer_error_text(code, text);
    return std::string(text.c_str() ? text.c_str() : "");
  };
  if (code == zknet_ok) {
    {
      mtk_lock_c hold(&_resend_lock);
      _resend_backoff.connect_success();
    }
    // The mark was put on the file by an earlier failure reported as IR00107; only such a file
    // gets the matching message that it went through after all.
    bool sent_error = false;
    if (report && file.data() && file.data()->get_generic_value("sent_error", sent_error) && sent_error)
      _notify("IR00106", {name, _peer_name});
    return true;
  }
  // A code outside 0 to zknet_status_count, such as -5, is turned into zknet_unexpected_error, so
  // that the file is reported and tried again.
  if (code < 0 || code > zknet_status_count) {
    ZKTR_PRINT(TR_ERROR, "Error-prone, the zknet_n code is unexpected\n");
    code = zknet_unexpected_error;
  }
  bool done = false;
  switch (code) {
    case zknet_file_sending_aborted:
      ZKTR_PRINT(TR_LOG, "File %s <%s> sending aborted to %s\n", name.c_str(), z_file_c::name_by_file_type(file.type()),
                 _peer_name.c_str());
      retry = true;
      break;
    case zknet_file_to_send_cannot_open:
      // Given up without a message to the user, though _on_dropped still hears of it.
      if (_duplex && _duplex->runtime_error_number() == -1) {
        done = true;
        retry = false;
        break;
      }
      [[fallthrough]];
    case zknet_not_enough_disk_space:
    case zknet_bad_app_params:
    case zknet_bad_file_format:
    case zknet_file_to_send_missing:
      // A full peer disk drops the file; a dropped journal leaves the replica
      // behind until its next synchronisation.
      ZKTR_PRINT(TR_ERROR, "File %s <%s> not sent to %s, error %d\n", name.c_str(),
                 z_file_c::name_by_file_type(file.type()), _peer_name.c_str(), int(code));
      _notify("ER00105", {name, _peer_name, error_text()});
      done = true;
      retry = false;
      break;
    // Also given up without a user message; the two differ below, where only the stop command
    // skips _on_dropped.
    case zknet_prepare_receive_failed:
    case zknet_stop_command:
      done = true;
      retry = false;
      break;
    default: {
      static const std::string volume = "$$zk-volume";
      // Compares the end of the name: "D$$zk-volume" has 12 characters and the suffix 11, so the
      // comparison starts at position 1 and matches. Such a file is reported as CR01520 and
      // dropped, while another file with the same code is sent again.
      if (code == zknet_cannot_write_dest_file && name.size() >= volume.size() &&
          name.compare(name.size() - volume.size(), volume.size(), volume) == 0) {
        _notify("CR01520", {name, _peer_name, error_text()});
        // Done stays false here, so callers must test retry as well to see that the file is
        // dropped.
        retry = false;
        break;
      }
      _notify("IR00107", {name, _peer_name, error_text()});
      // Kept with the file's data, so the mark is still there when a later attempt succeeds.
      if (file.data()) file.data()->add_generic_value("sent_error", true);
      retry = true;
    }
  }
  // An abort is this host's own request: the file may go again at once.
  if (!done && retry && code != zknet_file_sending_aborted) {
    mtk_lock_c hold(&_resend_lock);
    _resend_backoff.connect_failure();
  }
  // The peer's stop (80) ends its run: its next run is synchronised anyway.
  if ((done || !retry) && code != zknet_stop_command) _on_dropped(file, code);
  rep_router_c* router = _duplex && _duplex->owner() ? _duplex->owner()->router() : nullptr;
  // Runs after every failure, retried or not, with system error 0 when there is no duplex.
  if (router) router->handle_critical_error(_duplex ? _duplex->last_system_error() : 0);
  return done;
}

void file_sender_c::_peer_out_of_step(const std::string& file, const std::string& reason) {
  rep_router_c* router = _duplex && _duplex->owner() ? _duplex->owner()->router() : nullptr;
  if (router) router->out_of_step(_peer_index, file, reason);
}

// A code 42 without a text of its own gives "transfer error 42", so the message is never empty.
std::string file_sender_c::_transfer_text(int32_t code) {
  utl_stream_c text;
  get_transfer_error_text(code, text);
  // Not every transfer error has a text of its own.
  return text.c_str() && *text.c_str() ? text.c_str() : "transfer error " + std::to_string(code);
}

// The files are collected under the two locks, taken one after the other and never together, and
// released with neither held. Setting _current to null tells a running execute_task that its file
// is already released.
void file_sender_c::file_sender_clear() {
  std::deque<z_spool_file_c*> gone;
  {
    mtk_lock_c l(&_lock);
    if (_current) gone.push_back(_current);
    _current = nullptr;
    for (auto* f : _queue) gone.push_back(f);
    _queue.clear();
  }
  {
    mtk_lock_c l(&_ack_lock);
    for (auto& [ack, f] : _acks) gone.push_back(f);
    _acks.clear();
  }
  for (auto* f : gone) f->release();
}

// Drops only directory snapshots, the current one included; other kinds keep their order.
void file_sender_c::clear_send_q_by_type() {
  ZKTR_ENTRY("file_sender_c::clear_send_q_by_type");
  std::deque<z_spool_file_c*> gone;
  {
    mtk_lock_c l(&_lock);
    if (_current && _current->kind() == zft_dir_snapshot) {
      ZKTR_PRINT(TR_LOG, "Remove current file <%s> %s from papa sending queue\n",
                 z_file_c::name_by_file_type(_current->kind()), _current->name().c_str());
      gone.push_back(_current);
      _current = nullptr;
    }
    for (auto it = _queue.begin(); it != _queue.end();) {
      if ((*it)->kind() == zft_dir_snapshot) {
        ZKTR_PRINT(TR_LOG, "Remove file <%s> %s from papa sending queue\n",
                   z_file_c::name_by_file_type((*it)->kind()), (*it)->name().c_str());
        gone.push_back(*it);
        it = _queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto* f : gone) f->release();
}

// False means nothing was removed, because the current file is of this kind and may be on its way.
// That is checked before the queue is touched, so a refusal leaves everything in place. True is
// also the answer when no file matched.
bool file_sender_c::clear_send_q_by_type(int32_t kind, bool delete_file) {
  ZKTR_ENTRY("file_sender_c::clear_send_q_by_type");
  std::deque<z_spool_file_c*> gone;
  {
    mtk_lock_c l(&_lock);
    if (_current && _current->kind() == kind) {
      // A connected link is enough to count the current file as being sent, even when _on_wire is
      // not set.
      if (_on_wire || (_duplex && _duplex->is_connected())) return false;  // in flight
      ZKTR_PRINT(TR_LOG, "Remove current file <%s> %s from papa sending queue\n", z_file_c::name_by_file_type(kind),
                 _current->name().c_str());
      gone.push_back(_current);
      _current = nullptr;
    }
    for (auto it = _queue.begin(); it != _queue.end();) {
      if ((*it)->kind() == kind) {
        ZKTR_PRINT(TR_LOG, "Remove file <%s> %s from papa sending queue\n", z_file_c::name_by_file_type(kind),
                   (*it)->name().c_str());
        gone.push_back(*it);
        it = _queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto* f : gone) {
    // Either way the sender's hold ends; delete_file chooses which of the two releases ends it.
    if (delete_file)
      f->release();
    else
      f->release_do_not_delete_file();
  }
  return true;
}
