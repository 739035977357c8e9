/*
 * Sends commands to one kid and, on a separate executor, works through the answers that kid gives.
 * The sender runs one current command at a time; when there is none and nothing has proved the kid
 * alive for an interval, it makes an is-alive check its current command. Each result of a send
 * goes through _check_conn_isalive(), which counts failed checks and in the end breaks the link.
 * The answer executor is fed by the kid's connection, runs one answer per task and leaves the pool
 * when its queue is empty. Both guard their queues with their own _lock and do not hold it while
 * sending or handling.
 */
#include "replication/kid_command_sender.h"

#include <algorithm>
#include <atomic>

#include "platform/clock.h"
#include "replication/rep_connections.h"
#include "replication/rep_router.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/ssl_utility.h"
#include "transport/z_command.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// The process's "EnableZKnetAliveCheck": 0 unread, 1 off, 2 on.
std::atomic<int> g_alive_check{0};

// A null conf leaves both outputs as they were, and a failed lookup leaves scenario_id alone, so
// callers set their defaults first.
void read_names(scenario_conf_c* conf, uint64_t kid, uint32_t& scenario_id, std::string& host) {
  if (!conf) return;
  vkf_value_c id;
  conf->get_scenario_data(scenario_row::scenario_id, id);
  if (!id.lookup_failed()) scenario_id = static_cast<uint32_t>(id.as_uint64());
  host = conf->host_text(host_row::host, kid);
}

}  // namespace

// ----- kid_command_sender_c

kid_command_sender_c::kid_command_sender_c(rep_duplex_c* duplex, uint64_t kid_index, scenario_conf_c* conf)
    : command_sender_c(duplex, ""), _host_index(kid_index) {
  read_names(conf, kid_index, _scenario_id, _host_name);
  set_name("CommandSender to " + _host_name + ": " + std::to_string(_scenario_id));
}

kid_command_sender_c::~kid_command_sender_c() = default;

// Whole seconds of the wall clock, the unit in which _last_alive_time and alive_interval_s are
// compared.
int64_t kid_command_sender_c::_now() { return static_cast<int64_t>(plat::wall_now()); }

bool kid_command_sender_c::alive_check_enabled() {
  int v = g_alive_check.load();
  if (v == 0) {
    const int read = cfg_get_bool("EnableZKnetAliveCheck", false) ? 2 : 1;
    // Replaces only 0: if another thread or set_alive_check_for_tests() has stored a value since
    // the first load, that value stays, and the load below returns it.
    g_alive_check.compare_exchange_strong(v, read);
    v = g_alive_check.load();
  }
  return v == 2;
}

void kid_command_sender_c::set_alive_check_for_tests(bool on) { g_alive_check = on ? 2 : 1; }

// Takes ownership of the command. A state request is deleted when one already waits in _queue,
// since a single answer serves both; the one running as _current does not count.
void kid_command_sender_c::add_command(z_command_c* command) {
  if (!command) return;
  if (command->get_type() == z_cmd::get_scenario_state) {
    mtk_lock_c l(&_lock);
    for (z_command_c* q : _queue) {
      if (q->get_type() == z_cmd::get_scenario_state) {
        delete command;
        return;
      }
    }
  }
  command_sender_c::add_command(command);
}

// True with a nonzero *wait_ms means nothing to do yet, but a check falls due after that time. A
// caller that passes null cannot be told the time and gets false instead.
bool kid_command_sender_c::has_waiting_tasks(uint32_t* wait_ms) {
  if (wait_ms) *wait_ms = 0;
  if (command_sender_c::has_waiting_tasks(wait_ms)) return true;
  uint32_t due_in_ms = 0;
  if (_is_alive_check_due(&due_in_ms)) return true;
  // The pool wakes for the next check when it falls due.
  if (due_in_ms == 0 || !wait_ms) return false;
  *wait_ms = due_in_ms;
  return true;
}

// Called for each command the kid sends, so a kid that talks pushes the next check a full interval
// away.
void kid_command_sender_c::mark_peer_alive() {
  _failed_alive_checks = 0;
  _last_alive_time = _now();
}

bool kid_command_sender_c::_is_alive_check_due(uint32_t* due_in_ms) {
  if (due_in_ms) *due_in_ms = 0;
  if (!alive_check_enabled()) return false;
  if (!_duplex || !_duplex->has_network()) return false;
  if (compare_packed_version(_duplex->peer_version(), alive_min_version) < 0) return false;
  const int64_t last = _last_alive_time.load();
  // A last time of 0 means no contact is recorded yet, so the check is due at once.
  if (last == 0 || _now() - last >= alive_interval_s) return true;
  if (due_in_ms) {
    // The seconds' clock ticks over at the next whole second: a little after
    // it, never before.
    const int64_t left_ms = (last + alive_interval_s) * 1000 - plat::clock().wall_ms() + 10;
    *due_in_ms = static_cast<uint32_t>(std::clamp<int64_t>(left_ms, 6, alive_interval_s * 1000));
  }
  return false;
}

z_command_c* kid_command_sender_c::_new_alive_command() {
  auto* c = new z_command_c(z_cmd::socket_is_alive_check, 'P', 0);
  // Stamped when made, not when answered, so that the check does not count as due again while this
  // one is on its way.
  _last_alive_time = _now();
  return c;
}

void kid_command_sender_c::execute_task() {
  ZKTR_ENTRY("kid_command_sender_c::execute_task");
  if (!_get_current_cmd()) {
    if (!_is_alive_check_due()) return;
    // Only this step sets the current command.
    z_command_c* alive = _new_alive_command();
    // Looked at again under the lock: a command that became current meanwhile wins, and the new
    // check is deleted.
    mtk_lock_c l(&_lock);
    if (_current) {
      delete alive;
    } else {
      _current = alive;
    }
  }
  {
    // The time is added just before sending, so it does not include what the command spent in the
    // queue.
    mtk_lock_c l(&_lock);
    if (_current && _current->get_type() == z_cmd::compare_time_settings && _current->data())
      _current->data()->add_generic_value("Timestamp", static_cast<long long>(_now()));
  }
  // True means the request was used up here, answered or not; the base must not send it again.
  if (_relay_state_request()) return;
  command_sender_c::execute_task();
}

// The management side asked this kid's state, or had it run a general command,
// through the tree: the kid answers in its reply, which goes back up as an
// answer of the request's own type and id (for states the parent connection
// keeps the newest per host). Sent once, as every state request.
bool kid_command_sender_c::_relay_state_request() {
  ZKTR_ENTRY("kid_command_sender_c::_relay_state_request");
  z_command_c* current;
  int32_t type = 0;
  {
    mtk_lock_c l(&_lock);
    current = _current;
    if (!_state_answer_up || !current || current->is_answer() || current->from_id() != rep_router_c::papa_of_master)
      return false;
    type = current->get_type();
    if (type != z_cmd::get_scenario_state && z_command_c::exec_by_type(type) != z_exec::basic) return false;
  }
  z_command_c reply;
  const int32_t rc = _duplex->send_command_for_answer(*current, &reply);
  // Read before the command is deleted below; the reply needs it as its recipient.
  const uint64_t asker = current->from_id();
  {
    // Deleted before _check_conn_isalive(): on a timeout that method puts _current back at the
    // front of the queue, which would send this request a second time.
    mtk_lock_c l(&_lock);
    if (_current == current) {
      delete _current;
      _current = nullptr;
    }
  }
  _check_conn_isalive(rc, type);
  if (rc != zknet_ok || !reply.is_answer() || reply.get_type() != type) {
    const char* name = z_command_c::name_by_type(type);
    ZKTR_PRINT(TR_WARNING, "Command %s was not answered by host %llu: %s\n", name ? name : "",
               static_cast<unsigned long long>(_host_index), zknet_n::status_text(rc));
    return true;
  }
  reply.set_route('R');
  reply.set_recipient_id(asker);
  reply.set_from_id(_host_index);
  _state_answer_up(reply);
  return true;
}

void kid_command_sender_c::_check_conn_isalive(int32_t code, int32_t type) {
  ZKTR_ENTRY("kid_command_sender_c::_check_conn_isalive");
  if (code == zknet_ok) {
    _last_alive_time = _now();
    _failed_alive_checks = 0;
    return;
  }
  if (type == z_cmd::socket_is_alive_check) {
    utl_stream_c text;
    get_transfer_error_text(code, text);
    ZKTR_PRINT(TR_WARNING, "Fail to send is-alive check command to peer, zknet error: %s.",
               text.c_str() ? text.c_str() : "");
    // Only failures in a row count: a success or any command from the kid sets the count back to
    // 0.
    if (++_failed_alive_checks >= alive_failures_to_drop) {
      ZKTR_PRINT(TR_ERROR, "Fail to perform is-alive check to peer %d times, disconnect forcely.",
                 static_cast<int>(alive_failures_to_drop));
      _last_alive_time = _now();
      _failed_alive_checks = 0;
      if (_duplex) _duplex->force_broken();
    }
    // A failed is-alive command is never sent again.
    mtk_lock_c l(&_lock);
    if (_current && _current->get_type() == z_cmd::socket_is_alive_check) {
      delete _current;
      _current = nullptr;
    }
    return;
  }
  // Another command timed out while a check is due: it returns to the front of the queue and the
  // check goes first, so the command is tried again right after it.
  if (code == zknet_timeout && _is_alive_check_due()) {
    mtk_lock_c l(&_lock);
    if (_current) {
      _remove_duplicate_cmd(_current);
      _queue.push_front(_current);
    }
    _current = _new_alive_command();
  }
}

// ----- kid_command_answer_executor_c

kid_command_answer_executor_c::kid_command_answer_executor_c(rep_kid_connection_c* connection, uint64_t kid_index,
                                                             scenario_conf_c* conf)
    : _connection(connection) {
  uint32_t scenario_id = 0;
  std::string host;
  read_names(conf, kid_index, scenario_id, host);
  _name = "CommandAnswerExecutor to " + host + ": " + std::to_string(scenario_id) + " / " + std::to_string(kid_index);
}

kid_command_answer_executor_c::~kid_command_answer_executor_c() { _command_sender_clear(); }

void kid_command_answer_executor_c::_command_sender_clear() {
  ZKTR_ENTRY("kid_command_answer_executor_c::_command_sender_clear");
  mtk_lock_c l(&_lock);
  for (z_command_c* c : _answers) {
    ZKTR_PRINT(TR_DEBUG, "clearing command answer %s id %d from %d to %d", z_command_c::name_by_type(c->get_type()),
               static_cast<int>(c->id()), static_cast<int>(c->from_id()), static_cast<int>(c->recipient_id()));
    delete c;
  }
  _answers.clear();
}

size_t kid_command_answer_executor_c::queued() {
  mtk_lock_c l(&_lock);
  return _answers.size();
}

// Takes ownership. The dispatcher is woken after the queue's lock is left, which keeps the lock
// order that execute_task() describes.
void kid_command_answer_executor_c::add_command(z_command_c* answer) {
  if (!answer) return;
  {
    mtk_lock_c l(&_lock);
    _answers.push_back(answer);
  }
  wake_up_dispatcher();
}

bool kid_command_answer_executor_c::has_waiting_tasks(uint32_t*) {
  mtk_lock_c l(&_lock);
  return !_answers.empty();
}

void kid_command_answer_executor_c::execute_task() {
  z_command_c* answer = nullptr;
  {
    // Takes one answer per run; if more wait, the executor stays in the pool and is run again for
    // them.
    mtk_lock_c l(&_lock);
    if (!_answers.empty()) {
      answer = _answers.front();
      _answers.pop_front();
    }
  }
  if (answer) {
    if (_connection) _connection->execute_connector_command_answer(*answer);
    delete answer;
  }
  // The pool's lock comes before the queue's (its dispatcher asks for work
  // under it), so the executor leaves without the queue's lock and looks
  // again: an answer added meanwhile brings it back, whoever is first.
  if (queued() != 0) return;
  leave_pool();
  if (queued() != 0) rep_router_c::add_executor(rep_router_c::send_command_pool, this);
}
