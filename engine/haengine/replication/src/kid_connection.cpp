// The connection to one kid: which of its senders run, where each file for
// the kid goes, and what a (re)connection of the kid decides.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>

#include "platform/signal_stack.h"
#include "platform/volumes.h"
#include "replication/file_sender.h"
#include "replication/kid_command_sender.h"
#include "replication/kid_file_sender.h"
#include "replication/kid_sync_file_sender.h"
#include "replication/rep_connections.h"
#include "replication/rep_router.h"
#include "replication/rep_spool.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "stats/sync_stats.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "transport/zknet_duplex.h"
#include "utl/config.h"
#include "utl/content_map.h"
#include "utl/file.h"
#include "utl/utl_n.h"

namespace {

// Returns a copy, so the text stays valid after the configuration's lock is left; without a router
// or a configuration it is empty. The index is used for host rows only. Some callers hold
// _conn_lock, so the configuration's lock is taken inside _conn_lock, and code holding it must not
// ask for _conn_lock.
std::string connection_conf_text(rep_router_c* router, bool host, uint32_t row, uint64_t index) {
  if (!router) return {};
  mtk_lock_c l(&router->conf_lock());
  scenario_conf_c* conf = router->conf();
  if (!conf) return {};
  return host ? conf->host_text(row, index) : conf->scenario_text(row);
}

// Kinds outside the enumeration's range are refused first, then the listed ones inside it.
// add_file_for_send() asks this before is_sync_kind(), so a kind added to both lists would be
// dropped.
bool is_unsupported(int32_t kind) {
  if (kind < zft_journal || kind > zft_cloud_config) return true;
  switch (kind) {
    case zft_repl_state:
    case zft_report:
    case zft_rewind_by_list:
    case zft_jour_event_items:
    case zft_registry_sync:
    case zft_sync_job_data:
      return true;
    default:
      return false;
  }
}

// Decides which of the two senders gets a file: these kinds go to the synchronization sender, the
// other supported ones to the kid file sender.
bool is_sync_kind(int32_t kind) {
  switch (kind) {
    case zft_dir_snapshot:
    case zft_sync_job:
    case zft_sync_file:
    case zft_sync_bin_diff:
    case zft_share_snapshot:
    case zft_hardlink_info:
    case zft_p2v_metadata:
      return true;
    default:
      return false;
  }
}

// The connection's switch turn for one scope.
class switch_turn_c {
 public:
  // Keeps changes of the senders' place in the pool from interleaving. The semaphore is not
  // recursive: a thread that holds the turn and asks for it again waits forever, which is why
  // _suspend_senders() and _resume_senders() leave it to their callers. It is taken before
  // _conn_lock, not under it.
  explicit switch_turn_c(std::binary_semaphore& turn) : _turn(turn) { _turn.acquire(); }
  ~switch_turn_c() { _turn.release(); }
  switch_turn_c(const switch_turn_c&) = delete;
  switch_turn_c& operator=(const switch_turn_c&) = delete;

 private:
  std::binary_semaphore& _turn;
};

}  // namespace

rep_kid_connection_c::rep_kid_connection_c(rep_router_c* router, uint64_t kid, zknet_stats_c* stats,
                                           duplex_maker_t make)
    : rep_connection_base_c(router, make), _stats(stats) {
  _peer_index = kid;
  _host_name = connection_conf_text(router, true, host_row::host, kid);
  scenario_conf_c* conf = router ? router->conf() : nullptr;
  const uint32_t scenario_id = router ? router->scenario_id() : 0;
  const uint64_t own = router ? router->host_index() : 0;
  // Without a router there is neither a synchronization sender nor a connector, so the other
  // methods test both pointers before use. The kid file sender, the command sender and the answer
  // executor are made in either case.
  if (router) _sync_file_sender = router->_new_kid_sync_file_sender(this);
  _kid_file_sender = new kid_file_sender_c(_duplex, _host_name, scenario_id, own, kid, conf);
  _file_sender = _kid_file_sender;
  _kid_command_sender = new kid_command_sender_c(_duplex, kid, conf);
  _command_sender = _kid_command_sender;
  // The relay keeps the bare router pointer, so the router must outlive this sender.
  if (router) _kid_command_sender->set_state_answer_relay([router](z_command_c& answer) { router->send_command(answer); });
  if (router) _conn = router->_new_kid_connector(this);
  _cmd_answer_executor = new kid_command_answer_executor_c(this, kid, conf);
}

rep_kid_connection_c::~rep_kid_connection_c() {
  // Callbacks end first, then clear_kid_connection() takes the executors out of their pools, and
  // only then are they deleted; a pool thread could otherwise still be running one of them.
  _end_callbacks();
  clear_kid_connection();
  delete _kid_command_sender;
  // The base's pointer names the same object, so both are cleared together.
  _command_sender = _kid_command_sender = nullptr;
  delete _sync_file_sender;
  _sync_file_sender = nullptr;
  delete _kid_file_sender;
  _file_sender = _kid_file_sender = nullptr;
  delete _conn;
  _conn = nullptr;
  delete _cmd_answer_executor;
  _cmd_answer_executor = nullptr;
}

// ----- pools

void rep_kid_connection_c::_insert_file_sender() { rep_router_c::add_executor(rep_router_c::send_file_pool, _kid_file_sender); }

void rep_kid_connection_c::_remove_file_sender() {
  rep_router_c::remove_executor(rep_router_c::send_file_pool, _kid_file_sender);
}

// The synchronization sender may bring two helpers, a waiter and a job reader; they enter and
// leave the pool together with it. Without a sender nothing happens, so callers need not test for
// one.
void rep_kid_connection_c::_each_sync_executor(bool (*step)(uint32_t pool, thread_pool_task_executor_c* executor)) {
  if (!_sync_file_sender) return;
  step(rep_router_c::send_file_pool, _sync_file_sender);
  if (thread_pool_task_executor_c* w = _sync_file_sender->waiter()) step(rep_router_c::send_file_pool, w);
  if (thread_pool_task_executor_c* r = _sync_file_sender->job_reader()) step(rep_router_c::send_file_pool, r);
}

void rep_kid_connection_c::_insert_sync_sender() { _each_sync_executor(&rep_router_c::add_executor); }

void rep_kid_connection_c::_remove_sync_sender() { _each_sync_executor(&rep_router_c::remove_executor); }

void rep_kid_connection_c::_abort_transfer() {
  if (_duplex) _duplex->abort_file_sending();
}

void rep_kid_connection_c::_cancel_abort() {
  if (_duplex) _duplex->cancel_abort();
}

bool rep_kid_connection_c::_out_of_band() { return _router && _router->stats.out_of_band(); }

// 0 also stands for having no connector, and is_disconnected() does not count that as
// disconnected.
int32_t rep_kid_connection_c::_connector_state() { return _conn ? _conn->state() : 0; }

// ----- files

void rep_kid_connection_c::add_file_for_send(z_spool_file_c* file) {
  // Takes over the file: it is either queued with one of the senders or released here. _conn_lock
  // is held throughout, so the connection type cannot change between choosing a queue and deciding
  // whether to wake the pool. Example: a journal reaching a master's connection in kid_conn_sync
  // is neither unsupported nor a sync kind, goes in through add_file_filter_by_time() and returns
  // without a wake-up, as the file sender is out of the pool in that mode.
  ZKTR_ENTRY("rep_kid_connection_c::add_file_for_send");
  if (!file) return;
  mtk_lock_c l(&_conn_lock);
  // Once the queues were cleaned for a lost kid, or the kid was stopped, new files are let go
  // rather than piling up. A successful reconnection clears the first flag.
  if (_files_cleaned || _kid_stopped) {
    file->release();
    return;
  }
  const int32_t kind = file->kind();
  if (is_unsupported(kind)) {
    ZKTR_PRINT(TR_ERROR, "Unsupported file type %s", z_file_c::name_by_file_type(kind));
    file->release();
    return;
  }
  bool wake_anyway = false;
  if (is_sync_kind(kind)) {
    if (_sync_file_sender) {
      _sync_file_sender->add_file(file);
    } else {
      ZKTR_PRINT(TR_WARNING, "No synchronization file sender for %s, file %s <%s> is dropped", _host_name.c_str(),
                 file->name().c_str(), z_file_c::name_by_file_type(kind));
      file->release();
      return;
    }
    // In replication mode the synchronization sender is out of the pool: the file stays queued for
    // a later change of mode, and there is nobody to wake.
    if (_connection_type == kid_conn_repl) return;
  } else {
    if (kind == zft_jour_bookmark) {
      _kid_file_sender->add_journal_bookmark(file);
    } else if ((kind == zft_journal || kind == zft_jour_map) && _router && _router->is_master() &&
               _connection_type != kid_conn_repl) {
      _kid_file_sender->add_file_filter_by_time(file);
    } else if (kind == zft_cloud_config && _router && _router->is_master()) {
      // Only a FullSystem scenario passes this kind on to the kid; for others the file is
      // released.
      if (connection_conf_text(_router, false, scenario_row::application, 0) != "FullSystem") {
        file->release();
        return;
      }
      _kid_file_sender->add_file(file);
      wake_anyway = true;
    } else {
      if (_connection_type != kid_conn_repl &&
          (kind == zft_journal || kind == zft_jour_map || kind == zft_jour_consolidate_map))
        ZKTR_PRINT(TR_LOG, "Receive journal %s to send over to replica %u during synchronization",
                   file->name().c_str(), static_cast<unsigned>(_peer_index));
      _kid_file_sender->add_file(file);
    }
    // During synchronization the file sender is out of the pool, so its files wait. A cloud
    // configuration file still wakes the dispatcher.
    if (_connection_type == kid_conn_sync && !wake_anyway) return;
  }
  // With a connector in any other state the files simply stay queued.
  if (_connector_state() == 1) rep_router_c::wake_up_thread_dispatcher(rep_router_c::send_file_pool);
}

// True means the sender has the map; on false it is still the caller's, who has to keep or free
// it.
bool rep_kid_connection_c::add_sync_map_for_send(content_map_c* map, uint32_t directory, uint64_t recipient,
                                                 int32_t kind) {
  if (!map) return false;
  if (!_sync_file_sender) {
    // The blocks a memory map holds exist nowhere else: its owner keeps it.
    ZKTR_ENTRY("rep_kid_connection_c::add_sync_map_for_send");
    ZKTR_PRINT(TR_WARNING, "No synchronization file sender for %s, a content map is not queued\n", _host_name.c_str());
    return false;
  }
  _sync_file_sender->add_sync_map(map, directory, recipient, kind);
  rep_router_c::wake_up_thread_dispatcher(rep_router_c::send_file_pool);
  return true;
}

// The timestamp and the pending flag go into a finish bookmark only; a start bookmark ignores
// them, which is why callers pass 0 and false. When no name or no file can be made, no bookmark is
// sent and the caller is not told.
void rep_kid_connection_c::add_jrnl_bookmark(bool start_vs_finish, uint64_t timestamp, bool pending) {
  ZKTR_ENTRY("rep_kid_connection_c::add_jrnl_bookmark");
  if (!_router) return;
  char path[4096] = "";
  {
    mtk_lock_c l(&_conn_lock);
    if (!_router->create_spool_file_name(zft_jour_bookmark, _router->scenario_id(), _peer_index, path,
                                         start_vs_finish ? 1 : 0))
      return;
  }
  // Made outside the lock (no disk under it): an empty file named by its
  // kind, which any bookmark of that kind makes alike.
  // The spool is an engine path ("C:/spool/..."): the file layer maps it.
  FILE_c f;
  if (!f.open(path, "w")) {
    ZKTR_PRINT(TR_ERROR, "Cannot create journal bookmark file %s", path);
    return;
  }
  f.close();
  z_file_c message(zft_jour_bookmark, path, 'R', _peer_index);
  message.data()->add_generic_value("ID", static_cast<unsigned int>(utl_n::sequential_number()));
  message.data()->add_generic_value("Start_vs_finish", start_vs_finish);
  if (!start_vs_finish) {
    message.data()->add_generic_value("Timestamp", static_cast<unsigned long long>(timestamp));
    message.data()->add_generic_value("Pending", pending);
  }
  // Outside _conn_lock: the router takes its own lock, which comes first.
  _router->send_file(message);
}

bool rep_kid_connection_c::update_replication_queues_in_sync_mode(const std::vector<z_spool_file_c*>& received) {
  ZKTR_ENTRY("rep_kid_connection_c::update_replication_queues_in_sync_mode");
  sync_stats_c* sync = _router ? _router->stats.get_sync_stats() : nullptr;
  // Either sign of a running synchronization is enough: this connection's own mode, or active
  // statistics for the whole scenario.
  if (sync_mode() != kid_conn_sync && !(sync && sync->is_active())) {
    ZKTR_PRINT(TR_WARNING, "Unable to update replication queues: not in sync");
    return false;
  }
  _kid_file_sender->update_replication_queues_in_sync_mode(received);
  // The queues are updated before the start bookmark is made. True says that the update was done;
  // it does not tell whether the bookmark could be created.
  add_jrnl_bookmark(true, 0, false);
  return true;
}

bool rep_kid_connection_c::update_replication_queues_in_sync_mode(uint64_t sync_start_time, uint64_t names_through) {
  ZKTR_ENTRY("rep_kid_connection_c::update_replication_queues_in_sync_mode");
  sync_stats_c* sync = _router ? _router->stats.get_sync_stats() : nullptr;
  // The same condition as in the overload above; here the queues are sorted out by the start time
  // and names_through rather than by a list of received files.
  if (sync_mode() != kid_conn_sync && !(sync && sync->is_active())) {
    ZKTR_PRINT(TR_WARNING, "Unable to update replication queues: not in sync");
    return false;
  }
  _kid_file_sender->update_replication_queues_in_sync_mode(sync_start_time, names_through);
  add_jrnl_bookmark(true, 0, false);
  return true;
}

void rep_kid_connection_c::abort_files_sending() {
  switch_turn_c turn(_switch_turn);
  // The order matters: the abort ends a transfer under way, so that the removal, which waits for
  // the running task, does not wait for a whole file. The queue is cleared while no task uses it,
  // and the abort is taken back before the sender returns, or its next file would be aborted too.
  _abort_transfer();
  _remove_file_sender();
  _kid_file_sender->file_sender_clear();
  _cancel_abort();
  // A suspended connection keeps its senders out; the later resume inserts them.
  if (!is_suspended()) _insert_file_sender();
}

bool rep_kid_connection_c::abort_sync_files_sending(bool skip) {
  ZKTR_ENTRY("rep_kid_connection_c::abort_sync_files_sending");
  switch_turn_c turn(_switch_turn);
  {
    mtk_lock_c l(&_conn_lock);
    if (_connection_type == kid_conn_repl) {
      ZKTR_PRINT(TR_WARNING, "cannot abort synchronization file sending on replication mode");
      return false;
    }
    // Makes change_sync_state() ignore the next conditional switch to verification, once.
    _skip_verification_switch = skip;
  }
  _abort_transfer();
  _remove_sync_sender();
  // In an out-of-band synchronization only the running transfer is broken off; the queued files
  // stay.
  if (!_out_of_band() && _sync_file_sender) _sync_file_sender->file_sender_clear();
  _cancel_abort();
  if (!is_suspended()) _insert_sync_sender();
  return true;
}

bool rep_kid_connection_c::clear_sync_files_queue(bool skip) {
  ZKTR_ENTRY("rep_kid_connection_c::clear_sync_files_queue");
  mtk_lock_c l(&_conn_lock);
  // Only in replication mode, where this queue is not in use; in the other modes
  // abort_sync_files_sending() is the way, as it takes the sender out first. Holding _conn_lock
  // keeps the mode from changing until the queue is empty.
  if (_connection_type != kid_conn_repl) {
    ZKTR_PRINT(TR_WARNING, "Cannot clear synchronization file sender queue, while this sender queue is in use");
    return false;
  }
  _skip_verification_switch = skip;
  if (_sync_file_sender) _sync_file_sender->file_sender_clear();
  return true;
}

bool rep_kid_connection_c::try_clear_send_files_by_type(int32_t kind, bool delete_file) {
  return _kid_file_sender->clear_send_q_by_type(kind, delete_file);
}

void rep_kid_connection_c::clean_files_if_disconnected() {
  ZKTR_ENTRY("rep_kid_connection_c::clean_files_if_disconnected");
  {
    mtk_lock_c l(&_conn_lock);
    if (_files_cleaned || _connector_state() != 2) return;
    // Set under the lock and before the queues are cleared: a second call returns at once, and
    // files that arrive from now on are released instead of landing in a queue about to be
    // emptied.
    _files_cleaned = true;
  }
  // Sent with no lock of this connection held, as is the rule for notifications.
  if (_router) _router->_notify("WR00403", {_host_name});
  bool suspended = false, resumed = false;
  {
    // The queues are cleared with their senders out of the pool.
    switch_turn_c turn(_switch_turn);
    suspended = _suspend_senders();
    _kid_file_sender->file_sender_clear();
    if (_sync_file_sender) _sync_file_sender->file_sender_clear();
    resumed = _resume_senders();
  }
  // The router hears of it only after the turn is given back, and only of a step that changed
  // something.
  if (_router && suspended) _router->_on_kid_file_sending_suspended(_peer_index);
  if (_router && resumed) _router->_on_kid_file_sending_resumed(_peer_index);
}

bool rep_kid_connection_c::files_cleaned() { return mtk_locked_copy(&_conn_lock, _files_cleaned); }

// ----- state

bool rep_kid_connection_c::is_disconnected() {
  const int32_t s = _connector_state();
  return s != 0 && s != 1;
}

bool rep_kid_connection_c::is_suspended() { return mtk_locked_copy(&_conn_lock, _suspended); }

bool rep_kid_connection_c::is_rcv_answer_of_sync() { return mtk_locked_copy(&_sync_answer_lock, _rcv_answer_of_sync); }

void rep_kid_connection_c::set_rcv_answer_of_sync(bool value) {
  mtk_lock_c l(&_sync_answer_lock);
  _rcv_answer_of_sync = value;
}

// While set, add_file_for_send() releases new files; those already queued are not touched.
void rep_kid_connection_c::set_kid_stopped(bool stopped) { _kid_stopped = stopped; }

bool rep_kid_connection_c::is_kid_stopped() { return _kid_stopped; }

int rep_kid_connection_c::sync_mode() { return mtk_locked_copy(&_conn_lock, _connection_type); }

void rep_kid_connection_c::reset_journal_numbering() { _kid_file_sender->reset_journal_sequence(); }

// Moves the senders to match the mode: synchronization runs the sync sender alone, replication the
// file sender alone, verification both. Example: from kid_conn_repl to kid_conn_verification the
// file sender stays in and the sync sender joins it; going on to kid_conn_sync only takes the file
// sender out.
void rep_kid_connection_c::change_sync_state(int type, bool conditional) {
  ZKTR_ENTRY("rep_kid_connection_c::change_sync_state");
  switch_turn_c turn(_switch_turn);
  const auto target = static_cast<kid_connection_type_t>(type);
  kid_connection_type_t old = kid_conn_invalid;
  {
    mtk_lock_c l(&_conn_lock);
    if (target == _connection_type) return;
    // The skip asked for by an abort or a clear is used up by the first conditional switch to
    // verification; an unconditional one goes through and leaves the flag set.
    if (_skip_verification_switch && target == kid_conn_verification && conditional) {
      _skip_verification_switch = false;
      return;
    }
    // While suspended only the mode is noted, since both senders are out; _resume_senders()
    // inserts them by the mode it finds then.
    if (_suspended) {
      _connection_type = target;
      return;
    }
    if (_connection_type == kid_conn_invalid) {
      ZKTR_PRINT(TR_WARNING,
                 "change kid connection type cannot take place since the current connection type is invalid");
      return;
    }
    old = _connection_type;
    _connection_type = target;
  }
  // The senders change outside _conn_lock: a removal waits for the running task.
  const bool oob = _out_of_band();
  // Breaks off the transfer under way so that the removal does not wait for it, then allows
  // sending again. Out of band the transfer is left to finish, and the removal waits for the
  // running task as long as that takes.
  auto removal = [&](bool files) {
    if (!oob) _abort_transfer();
    if (files)
      _remove_file_sender();
    else
      _remove_sync_sender();
    if (!oob) _cancel_abort();
  };
  switch (target) {
    case kid_conn_sync:
      removal(true);
      if (old == kid_conn_repl) _insert_sync_sender();
      break;
    case kid_conn_verification:
      if (old == kid_conn_sync)
        _insert_file_sender();
      else
        _insert_sync_sender();
      break;
    case kid_conn_repl:
      removal(false);
      if (old == kid_conn_sync) _insert_file_sender();
      break;
    default:
      break;
  }
}

// The caller holds the switch turn. False means the connection was suspended already and nothing
// was changed.
bool rep_kid_connection_c::_suspend_senders() {
  ZKTR_ENTRY("rep_kid_connection_c::_suspend_senders");
  kid_connection_type_t type = kid_conn_invalid;
  {
    mtk_lock_c l(&_conn_lock);
    if (_suspended) return false;
    _suspended = true;
    type = _connection_type;
  }
  // Outside _conn_lock: a sender's running task may ask this connection, and
  // the removal waits for it. The turn keeps a resume out until both are out.
  _abort_transfer();
  // Takes out what the mode has in the pool: the file sender unless synchronizing, the sync sender
  // unless replicating, both when verifying. _resume_senders() mirrors these two tests, so they
  // must change together.
  if (type != kid_conn_sync) _remove_file_sender();
  if (type != kid_conn_repl) _remove_sync_sender();
  _cancel_abort();
  ZKTR_PRINT(TR_LOG, "File sending to %s is suspended\n", _host_name.c_str());
  return true;
}

// The caller holds the switch turn. True only when a suspended connection was put back to sending.
bool rep_kid_connection_c::_resume_senders() {
  ZKTR_ENTRY("rep_kid_connection_c::_resume_senders");
  kid_connection_type_t type = kid_conn_invalid;
  {
    mtk_lock_c l(&_conn_lock);
    if (!_suspended) return false;
    _kid_file_sender->reset_journal_sequence();
    // With no valid mode it is not known which senders to insert, so _suspended stays set and a
    // later call can still resume.
    if (_connection_type == kid_conn_invalid) {
      ZKTR_PRINT(TR_WARNING, "kid connection is unknown, can't resume");
      return false;
    }
    _suspended = false;
    type = _connection_type;
  }
  if (type != kid_conn_sync) _insert_file_sender();
  if (type != kid_conn_repl) _insert_sync_sender();
  return true;
}

bool rep_kid_connection_c::suspend_file_sending() {
  bool changed = false;
  {
    switch_turn_c turn(_switch_turn);
    changed = _suspend_senders();
    mtk_lock_c l(&_conn_lock);
    // Noted even when the connection was suspended already, so that reconnect_successful() does
    // not start the files again against the kid's wish.
    _kid_asked_suspend = true;
  }
  // Told after the turn is given back and only on a real change, so repeated requests from the kid
  // notify the router once.
  if (changed && _router) _router->_on_kid_file_sending_suspended(_peer_index);
  return changed;
}

bool rep_kid_connection_c::resume_file_sending() {
  bool changed = false;
  {
    switch_turn_c turn(_switch_turn);
    {
      mtk_lock_c l(&_conn_lock);
      // Withdrawn first, and also when nothing was suspended, so that no old wish holds the files
      // back at the next reconnection.
      _kid_asked_suspend = false;
    }
    changed = _resume_senders();
  }
  if (changed && _router) _router->_on_kid_file_sending_resumed(_peer_index);
  return changed;
}

// ----- connecting

void rep_kid_connection_c::_start_connecting() {
  if (!_conn) return;  // nothing connects this kid yet: its files wait
  // The connector is started before it enters the pool, where a thread may run it at once. Callers
  // of this method hold _conn_lock.
  _conn->start();
  rep_router_c::add_executor(rep_router_c::send_command_pool, _conn);
}

void rep_kid_connection_c::start_connecting() {
  mtk_lock_c l(&_conn_lock);
  _start_connecting();
}

void rep_kid_connection_c::prohibit_reconnect() {
  if (_conn) _conn->prohibit_reconnect();
}

// Sends the stop but bounds the wait for an unresponsive kid: a second thread breaks the link if
// the caller is not through in bound_ms. Example: with a bound of 3000 and a send that returns
// after 200 ms, done wakes the breaker, which leaves without touching the connection. A null stop
// only aborts the transfer.
void rep_kid_connection_c::stop_kid(z_command_c* stop, uint32_t bound_ms) {
  ZKTR_ENTRY("rep_kid_connection_c::stop_kid");
  if (!_duplex) return;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread breaker([&] {
    plat::signal_stack_c signal_stack;
    std::unique_lock<std::mutex> l(m);
    // The predicate also covers a done that was set before this thread began to wait; a
    // notification alone would be missed then.
    if (cv.wait_for(l, std::chrono::milliseconds(bound_ms), [&] { return done; })) return;
    // The mutex is let go before the link is broken, so the caller can set done while that is
    // still going on.
    l.unlock();
    // Its own entry: the trace of this thread must not go through the caller's.
    ZKTR_ENTRY("rep_kid_connection_c::stop_kid::breaker");
    ZKTR_PRINT(TR_WARNING, "Replica %s did not take the stop within %u ms: its connection is broken\n",
               _host_name.c_str(), static_cast<unsigned>(bound_ms));
    if (_conn) _conn->interrupt();
    _duplex->break_link();
  });
  // A file on its way would otherwise hold up the stop command.
  _duplex->abort_file_sending();
  // A kid still running from before this engine started hears the stop only
  // over a connection: one the connector has not made yet is made for it.
  if (stop && !_duplex->is_connected() && _conn) _conn->reach_for_stop(bound_ms);
  if (stop && _duplex->is_connected()) _duplex->send_command(*stop);
  {
    std::lock_guard<std::mutex> l(m);
    done = true;
  }
  cv.notify_all();
  // The thread uses this call's locals by reference and must have ended before they go out of
  // scope.
  breaker.join();
}

// Order of the teardown: the connector goes first so that it cannot connect anew, then the link,
// then the senders and the answer executor. The queues are forgotten last, when no task can use
// them.
void rep_kid_connection_c::clear_kid_connection() {
  if (_conn) {
    // Taking the connector out waits for its running step: a round-trip
    // measurement of a kid that does not answer ends first.
    _conn->interrupt();
    rep_router_c::remove_executor(rep_router_c::send_command_pool, _conn);
  }
  if (_duplex && _duplex->duplex()) _duplex->duplex()->disconnect();
  rep_router_c::remove_executor(rep_router_c::send_command_pool, _kid_command_sender);
  _remove_sync_sender();
  _remove_file_sender();
  rep_router_c::remove_executor(rep_router_c::send_command_pool, _cmd_answer_executor);
  // The router deletes its spool next; the files stay on disk for a restore
  // of the saved state, so nothing is released (and nothing deleted) here.
  _kid_file_sender->forget_files();
  if (_sync_file_sender) _sync_file_sender->forget_files();
  mtk_lock_c l(&_conn_lock);
  // With the mode invalid, _on_reset_connection() starts no new connection and a resume inserts no
  // sender.
  _connection_type = kid_conn_invalid;
}

// The counterpart of the connection_to_kid_restored command that ends reconnect_successful();
// HostIndex tells the router which kid is meant.
void rep_kid_connection_c::notify_disconnect() {
  if (!_router) return;
  z_command_c command(z_cmd::no_connection_to_kid, 'P', 0);
  command.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(_peer_index));
  _router->send_command(command);
}

void rep_kid_connection_c::reconnect_successful() {
  ZKTR_ENTRY("rep_kid_connection_c::reconnect_successful");
  // Outside _conn_lock: taking the connector out waits for its running step,
  // which may itself call here (a kid that continues) and take that lock.
  if (_conn) rep_router_c::remove_executor(rep_router_c::send_command_pool, _conn);
  // What goes to the router (notifications, a resynchronisation, a stop) runs
  // once _conn_lock is left: the router's lock comes first, and a notification
  // never leaves under a connection's lock.
  std::vector<std::function<void()>> after;
  {
    // The senders' insertion below keeps its place among suspensions and resumes.
    switch_turn_c turn(_switch_turn);
    mtk_lock_c l(&_conn_lock);
    // The link was lost again before this call came to it: the connector goes back to work and the
    // router hears nothing of a restored connection.
    if (!_duplex || !_duplex->is_connected()) {
      _start_connecting();
      return;
    }
    // Without a connector the kid counts as running, now and before, so none of the special cases
    // below applies.
    const int32_t state = _conn ? _conn->peer_state() : scenario_stats_c::st_running;
    const int32_t prev = _conn ? _conn->peer_prev_state() : scenario_stats_c::st_running;
    const bool suspended_state = state == scenario_stats_c::st_suspend || state == scenario_stats_c::st_suspend_on_reboot;
    // Commands flow again whatever the kid's state; only the files can be held back.
    rep_router_c::add_executor(rep_router_c::send_command_pool, _kid_command_sender);
    if (state == scenario_stats_c::st_running && prev == scenario_stats_c::st_suspend_on_reboot)
      _kid_file_sender->reset_journal_sequence();
    // Either the state from the kid's answer or its own later request keeps the files held.
    if (suspended_state || _kid_asked_suspend) {
      if (!suspended_state)
        ZKTR_PRINT(TR_LOG, "%s asked to hold its files after answering the Run: they stay held\n", _host_name.c_str());
    } else {
      _suspended = false;
      // With a valid mode the senders enter by the same rule as in _resume_senders(); an invalid
      // mode inserts neither.
      if (_connection_type != kid_conn_sync && _connection_type != kid_conn_invalid) _insert_file_sender();
      if (_connection_type != kid_conn_repl && _connection_type != kid_conn_invalid) _insert_sync_sender();
    }
    bool handled = false;
    // The cases are tried in order and the first match sets handled, which also rules out the
    // resynchronization for cleaned files further down; the kid is thus not resynchronized twice
    // for one reconnection.
    if (_reset_happened && _router) {
      if (_connection_type != kid_conn_repl &&
          (suspended_state || prev == scenario_stats_c::st_suspend_on_reboot)) {
        ZKTR_PRINT(TR_LOG,
                   "Detected stop in suspend mode at host %s while synchronization/verification in progress. "
                   "perform reync/reverif...",
                   _host_name.c_str());
        after.push_back([this] { _router->resynchronize(_peer_index, false, true, false); });
        handled = true;
      } else if (state == scenario_stats_c::st_stop) {
        handled = true;
        // Out of band the scenario is stopped with an error instead of being synchronized again.
        if (_out_of_band()) {
          ZKTR_PRINT(TR_ERROR, "Crash/reboot Detected on %s during Out-of-Band sync, stop the scenario, id=%u",
                     _host_name.c_str(), static_cast<unsigned>(_router->scenario_id()));
          after.push_back([this] {
            _router->_notify("ER03001", {_host_name});
            z_command_c stop(z_cmd::stop, 'P', 0);
            stop.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(1));
            stop.data()->add_generic_value("SelfCmd", 1);
            _router->send_command(stop);
          });
        } else {
          const std::string auto_text = connection_conf_text(_router, false, scenario_row::auto_synchronization, 0);
          // Only these three spellings turn it off; a text that is missing counts as on.
          const bool auto_sync = !(auto_text == "False" || auto_text == "false" || auto_text == "0");
          uint32_t config_mode = 0;
          // Stays -1 when the row cannot be read, and the scenario is then not treated as a
          // scheduling one.
          int64_t replication_mode = -1;
          {
            mtk_lock_c cl(&_router->conf_lock());
            if (scenario_conf_c* conf = _router->conf()) {
              config_mode = conf->config_mode();
              vkf_value_c v;
              conf->get_scenario_data(scenario_row::replication_mode, v);
              if (!v.lookup_failed()) replication_mode = v.as_replication_mode();
            }
          }
          const bool scheduling = replication_mode == VKF_REPL_SCHEDULING;
          // No resynchronization for a scheduling scenario outside its synchronization,
          // verification and recovery modes. Example: scheduling with VKF_MODE_VERIFIC gives yes,
          // scheduling with a mode not named here gives no and the WR00588 notification.
          bool yes = !(scheduling && config_mode != VKF_MODE_SYNCHRON && config_mode != VKF_MODE_VERIFIC &&
                       config_mode != VKF_MODE_RECOVERY);
          // With automatic synchronization off, a configured AvoidResyncAfterReboot replaces the
          // answer found above in both directions: true gives no, false gives yes. When it is not
          // configured, the answer stands.
          if (!auto_sync)
            if (cfg_value_c* v = cfg_find_value("AvoidResyncAfterReboot", nullptr)) yes = !v->as_bool();
          // Comes last so that the setting above cannot override it: a scheduling scenario in
          // recovery does not resynchronize a kid that is already replicating.
          if (scheduling && config_mode == VKF_MODE_RECOVERY && _connection_type == kid_conn_repl) yes = false;
          // Taken now, under _conn_lock, because the mode may have changed by the time the step
          // runs.
          const bool flags = _connection_type != kid_conn_repl;
          after.push_back([this, yes, flags] {
            _router->_notify(yes ? "WR00401" : "WR00588", {_host_name});
            if (yes) _router->resynchronize(_peer_index, false, flags, flags);
          });
        }
      }
    }
    // The files queued for this kid were thrown away while it was gone, so it lacks changes and
    // needs a resynchronization. On a master set to stop on error only a notification goes out.
    if (!handled && _files_cleaned && _router) {
      const std::string stop_on_error = connection_conf_text(_router, false, scenario_row::stop_on_error, 0);
      if (_router->is_master() && (stop_on_error == "True" || stop_on_error == "true" || stop_on_error == "1")) {
        after.push_back([this] { _router->_notify("WR00563", {_host_name}); });
      } else {
        after.push_back([this] {
          _router->_notify("WR00402", {_host_name});
          _router->resynchronize(_peer_index, false, false, false);
        });
      }
    }
    // From here on add_file_for_send() accepts files again; the test above had to come first.
    _files_cleaned = false;
    if (_conn) {
      if (_conn->state() == 6 && state == scenario_stats_c::st_stop) _conn->set_peer_state(scenario_stats_c::st_running);
      // Pushed last, so the router learns of the resumed sending after any notification or
      // resynchronization decided above.
      if (state == scenario_stats_c::st_running && prev == scenario_stats_c::st_suspend_on_reboot && _router)
        after.push_back([this] { _router->_on_kid_file_sending_resumed(_peer_index); });
      _conn->stop();
    }
  }
  // Run in the order they were added, with both the turn and _conn_lock given back, so a step may
  // call into this connection again.
  for (auto& step : after) step();
  if (_router) {
    // A kid still out of step asks again on its new connection.
    _router->on_kid_connection_restored(_peer_index);
    z_command_c restored(z_cmd::connection_to_kid_restored, 'P', 0);
    restored.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(_peer_index));
    _router->send_command(restored);
  }
}

void rep_kid_connection_c::execute_connector_command_answer(z_command_c& answer) {
  ZKTR_ENTRY("rep_kid_connection_c::execute_connector_command_answer");
  // Runs on a pool thread some time after the answer arrived, so the connector may have finished
  // meanwhile. The answer remains the executor's, which deletes it afterwards.
  if (!_conn || _conn->state() == 1) {
    // The connection took over already (the kid continued): the answer has nothing left to do.
    const char* name = z_command_c::name_by_type(answer.get_type());
    ZKTR_PRINT(TR_LOG, "Answer to command %s id %llu from %s left: the connector %s", name ? name : "",
               static_cast<unsigned long long>(answer.id()), _host_name.c_str(), _conn ? "was taken over" : "is gone");
    return;
  }
  // An answer the connector does not accept stops the whole scenario, not just this kid.
  if (!_conn->received_command_answer(answer) && _router) _router->stop_scenario_on_error();
}

// ----- from the kid

bool rep_kid_connection_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("rep_kid_connection_c::_on_receive_z_command");
  // Any command is a sign of life, whoever it is meant for, so this comes before the routing.
  _kid_command_sender->mark_peer_alive();
  if (!_router) return true;
  // Commands for another host go to the router, which may fill in an answer. Without a papa, 0
  // stands in for its index.
  if (!command.is_my_z(_router->host_index(), _router->papa() ? _router->papa()->peer_index() : 0)) {
    _router->_on_receive_command(command, _peer_index, answer);
    return true;
  }
  switch (command.get_type()) {
    case z_cmd::none:
    case z_cmd::socket_is_alive_check:
      break;
    case z_cmd::run:
    case z_cmd::stop:
      // Answers to run and stop are handed to a pool thread, so the connector's handling does not
      // hold up the receiving call. A run or stop that is not an answer is only logged: a kid does
      // not command this host that way.
      if (command.is_answer())
        _add_kid_command_answer(command);
      else
        ZKTR_PRINT(TR_LOG, "Received command %s from kid %u", z_command_c::name_by_type(command.get_type()),
                   static_cast<unsigned>(_peer_index));
      break;
    case z_cmd::suspend_replica:
      suspend_file_sending();
      break;
    case z_cmd::resume_replica:
      resume_file_sending();
      break;
    default:
      _router->_on_receive_command(command, _peer_index, answer);
  }
  return true;
}

void rep_kid_connection_c::_add_kid_command_answer(z_command_c& message) {
  // Queues a copy, as the message belongs to the caller. Queueing has to come before the check
  // below: the executor looks at its queue once more after leaving the pool, so either that look
  // or this check sees the answer. In the reverse order an answer could be left with no thread to
  // run it.
  _cmd_answer_executor->add_command(new z_command_c(message));
  // Keeps the check and the insertion together when two answers arrive at the same time.
  mtk_lock_c l(&_conn_lock);
  if (!rep_router_c::is_executor_inserted(_cmd_answer_executor))
    rep_router_c::add_executor(rep_router_c::send_command_pool, _cmd_answer_executor);
}

void rep_kid_connection_c::_on_reset_connection() {
  ZKTR_ENTRY("rep_kid_connection_c::_on_reset_connection");
  // Lets reconnect_successful() tell a kid that comes back from one that connects for the first
  // time; only the former can need a resynchronization after a restart.
  _reset_happened = true;
  mtk_lock_c l(&_conn_lock);
  // The next connection's Run answer tells the kid's state anew.
  _kid_asked_suspend = false;
  // A new connection is started only with a valid mode, a connector and no prohibition.
  // clear_kid_connection() makes the mode invalid, so a link that drops after the teardown does
  // not bring the connector back.
  if (_connection_type == kid_conn_invalid) {
    ZKTR_PRINT(TR_LOG, "Reset connection called, but the connection type is invalid");
  } else if (!_conn) {
    ZKTR_PRINT(TR_LOG, "Reset connection called, but no connector object is found");
  } else if (_conn->reconnect_prohibited()) {
    ZKTR_PRINT(TR_LOG, "Unable to reconnect %s, reconnection is prohibitted",
               _conn->get_task_name() ? _conn->get_task_name() : "");
  } else {
    ZKTR_PRINT(TR_LOG, "Going to reconnect %s", _conn->get_task_name() ? _conn->get_task_name() : "");
    _start_connecting();
  }
}

// ----- saved state and queries

bool rep_kid_connection_c::to_xml(xml_item_c* element) { return _kid_file_sender->to_xml(element); }

// Covers the kid file sender's state only, as does to_xml(); the synchronization sender's queue is
// not part of it.
bool rep_kid_connection_c::from_xml(xml_item_c* element, rep_spool_c* spool) {
  return _kid_file_sender->from_xml(element, spool);
}

// Lists the kid file sender's queue; files waiting in the synchronization sender are not included.
std::deque<z_spool_file_c*> rep_kid_connection_c::files() { return _kid_file_sender->queue_snapshot(); }

size_t rep_kid_connection_c::command_count() { return _kid_command_sender->queued(); }
