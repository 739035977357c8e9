// The kid connector: round trip and transport tuning, one connect attempt
// with its loss reporting, the state exchange with the kid and the decision
// what to do with it, and the answers to "Stop" and "Run".
#include "replication/kid_connector.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "replication/rep_router.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "storage_utilities/ping.h"
#include "tlog/zktr.h"
#include "transport/nat_manager.h"
#include "transport/transport_env.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_server.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/proxy_setting.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"

namespace {

constexpr int32_t stop_reason_by_cs = 5;
// Replies of 2000 ms or more are logged and left out of the average, so one stray reply cannot
// make a LAN look like a WAN.
constexpr int32_t ms_invalid_rtt = 2000;
constexpr uint32_t wan_streams = 5;
constexpr uint64_t wan_chunk_length = 4096;

std::mutex timeout_lock;
std::atomic<bool> timeout_read{false};
std::atomic<int64_t> timeout_seconds{2};

// "ReplicaDisconnectNotificationTimeout": once per process.
void read_disconnect_timeout() {
  // The flag is tested without the lock, then again under it, so threads that arrive together read
  // the setting once. The seconds are stored before the flag is raised: a thread that sees the
  // flag without taking the lock must already find the final value. A missing, unreadable or zero
  // setting leaves 2 seconds.
  if (timeout_read) return;
  std::lock_guard<std::mutex> l(timeout_lock);
  if (timeout_read) return;
  int64_t seconds = 2;
  if (cfg_value_c* v = cfg_find_value("ReplicaDisconnectNotificationTimeout", nullptr)) {
    const unsigned int n = v->as_uint();
    if (v->error().length() == 0 && n != 0) seconds = n;
  }
  timeout_seconds = seconds;
  timeout_read = true;
}

std::string connector_conf_text(scenario_conf_c* conf, bool host, uint32_t row, uint64_t index) {
  if (!conf) return {};
  return host ? conf->host_text(row, index) : conf->scenario_text(row);
}

// Strict decimal parse: "8080" gives 8080, while "12a", "-1", an empty text or one of ten digits
// gives 0. Callers therefore cannot tell a bad value from a real zero. The limit of nine digits
// keeps the result at or below 999999999, so the casts to uint32_t lose nothing.
uint64_t number_of(const std::string& text) {
  if (text.empty() || text.size() > 9) return 0;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

const char* state_text(int32_t state) {
  const char* n = scenario_stats_c::state_name(state);
  return n ? n : "Unknown";
}

// The kid's "Stats" element in an answer to "GetScenarioState".
xml_item_c* stats_item(z_command_c& answer) {
  // The result is null when the answer has no data, no generic node or no such child, so it has to
  // be tested before use.
  if (!answer.data()) return nullptr;
  xml_item_c* gen = answer.data()->_find_generic_node();
  for (xml_item_c* c = gen ? gen->first_child_item() : nullptr; c; c = c->next_sibling_item())
    if (c->name_equals("Stats")) return c;
  return nullptr;
}

}  // namespace

int64_t kid_connector_c::disconnect_notification_timeout() {
  read_disconnect_timeout();
  return timeout_seconds;
}

kid_connector_c::kid_connector_c(rep_kid_connection_c* connection, uint64_t kid, scenario_conf_c* conf,
                                 kid_start_subsystems_c* subsystems)
    : _host_index(kid), _connection(connection), _conf(conf), _subsystems(subsystems) {
  ZKTR_ENTRY("kid_connector_c::kid_connector_c");
  std::string port;
  std::string address;
  // Without a conf the ids stay as the class initialises them and the address and port stay empty,
  // so the object can still be built, logged and destroyed.
  if (_conf) {
    _scenario_id = static_cast<uint32_t>(number_of(connector_conf_text(_conf, false, scenario_row::scenario_id, 0)));
    _group_id = static_cast<uint32_t>(number_of(connector_conf_text(_conf, false, scenario_row::group_id, 0)));
    _host_name = connector_conf_text(_conf, true, host_row::host, kid);
    port = connector_conf_text(_conf, true, host_row::port, kid);
    utl_stream_c s;
    const char* a = _conf->get_host_data_ip(kid, s);
    address = a ? a : "";
  }
  _name = "Connector to " + _host_name + " " + address + "::" + port + " : " + std::to_string(_scenario_id);
  // An event descriptor that interrupt() makes readable; the pings and the connect are given it so
  // that they can end early. Non-blocking matters for start(), whose read must return at once when
  // nothing was written.
  _wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  read_disconnect_timeout();
  ZKTR_PRINT(TR_DEBUG, "Dbg& Create: _conn %p %s", static_cast<void*>(this), _name.c_str());
}

kid_connector_c::~kid_connector_c() {
  ZKTR_ENTRY("kid_connector_c::~kid_connector_c");
  ZKTR_PRINT(TR_DEBUG, "Dbg& Delete: _conn %p deleted %s", static_cast<void*>(this), _name.c_str());
  if (_wake_fd >= 0) ::close(_wake_fd);
}

rep_router_c* kid_connector_c::_router() { return _connection ? _connection->router() : nullptr; }

rep_duplex_c* kid_connector_c::_duplex() { return _connection ? _connection->duplex() : nullptr; }

int64_t kid_connector_c::_now() { return static_cast<int64_t>(plat::wall_now()); }

void kid_connector_c::_notify(const char* id, const std::vector<std::string>& params) {
  if (rep_router_c* r = _router()) r->_notify(id, params);
}

kid_connector_c::ha_liveness_s kid_connector_c::ha_liveness(scenario_conf_c& conf) {
  ha_liveness_s out;
  // Outside HA the result goes back as constructed; _perform_connect() takes a zero limit_ms to
  // mean that the reconnect delay gets no cap.
  if (conf.product() != VKF_PRODUCT_HA) return out;
  // The schema's defaults and least values, as the is-alive checks count them.
  const auto seconds = [&](uint32_t row, int64_t fallback, int64_t least, int64_t most) {
    vkf_value_c v;
    conf.get_scenario_data(row, v);
    const int64_t given = v.lookup_failed() || v.is_error() ? fallback : v.as_int64();
    return static_cast<uint32_t>(std::clamp<int64_t>(given, least, most));
  };
  out.idle_s = seconds(scenario_row::switchover_heartbeat_timeout, 30, 3, 86400);
  out.limit_ms = seconds(scenario_row::switchover_is_alive_timeout, 300, 10, 86400) * 1000;
  return out;
}

bool kid_connector_c::_is_ha() { return _conf && _conf->product() == VKF_PRODUCT_HA; }
bool kid_connector_c::_is_full_system() { return _conf && _conf->application() == VKF_APP_FULL_SYSTEM; }
bool kid_connector_c::_is_hyper_v() { return _conf && _conf->application() == VKF_APP_HYPER_V; }

// ----- the kid connection's

int32_t kid_connector_c::get_state() { return mtk_locked_copy(&_state_lock, _state); }

bool kid_connector_c::is_disconnected() {
  mtk_lock_c l(&_state_lock);
  // This tells where the state machine stands, not whether a socket is open: it is true in
  // cs_connect and cs_wait_run, and in cs_kid_continues too.
  return _state != cs_begin && _state != cs_taken_over;
}

void kid_connector_c::_set_state(int32_t state) {
  mtk_lock_c l(&_state_lock);
  _state = state;
}

// Puts the connector back to cs_begin for a new round of connecting. _first_connect is left alone,
// so a host whose first attempt was already reported does not get the first-connect message again,
// and _run_backoff is left alone so that earlier refusals of "Run" still slow the next try.
void kid_connector_c::start() {
  ZKTR_ENTRY("kid_connector_c::start");
  ZKTR_PRINT(TR_LOG, "Setting defaults for connect to %s", _host_name.c_str());
  {
    mtk_lock_c l(&_notify_lock);
    _disconnect_reported = false;
    _version_mismatch_reported = false;
    // The clock for the loss report starts here, but not before a first attempt has ended: until
    // then _perform_connect() reports the failure through its first-connect branch, without
    // waiting for the time-out.
    if (!_first_connect) _disconnect_time = _now();
  }
  _ssl_failure_reported = false;
  _full_system_pending = false;
  _peer_state = 12;
  _peer_prev_state = 12;
  {
    mtk_lock_c l(&_backoff_lock);
    // Clears the delay built up by earlier failures, so the first attempt of the new round is not
    // held back by them.
    _reconnect_timeout.connect_success();
  }
  _next_attempt_time = 0;
  // Takes back an earlier interrupt. One read sets the event counter to zero; left unread, the
  // descriptor would stay readable and cut short the next pings and connect.
  if (_interrupted.exchange(false) && _wake_fd >= 0) {
    uint64_t n = 0;
    (void)::read(_wake_fd, &n, sizeof n);
  }
  _set_state(cs_begin);
}

void kid_connector_c::stop() {
  {
    mtk_lock_c l(&_backoff_lock);
    // A deliberate stop forgets the refused runs, so a later start is not delayed by them.
    _run_backoff.connect_success();
  }
  _set_state(cs_taken_over);
}

// Kept apart from the connect back-off because a kid can accept each connection and still refuse
// to run. The good connect clears _reconnect_timeout, and without this second delay the connector
// would retry at once, over and over.
void kid_connector_c::_run_refused() {
  mtk_lock_c l(&_backoff_lock);
  _run_backoff.connect_failure();
}

void kid_connector_c::interrupt() {
  // The exchange lets just the first caller write; further calls find the flag set and return. The
  // descriptor then stays readable until start() drains it, so a ping or connect that begins after
  // the interrupt sees it as well.
  if (_interrupted.exchange(true) || _wake_fd < 0) return;
  const uint64_t one = 1;
  (void)::write(_wake_fd, &one, sizeof one);
}

// Waits up to bound_ms for the pool to finish a connect attempt, so that a stop has a connection
// to go over. It refuses when interrupted, when reconnecting is prohibited, or once a first
// attempt has been settled. The result is the state of the duplex and not of the wait, so a
// time-out with a live connection still gives true.
bool kid_connector_c::reach_for_stop(uint32_t bound_ms) {
  ZKTR_ENTRY("kid_connector_c::reach_for_stop");
  // Only a connector the pool runs makes that connect.
  if (_interrupted || _reconnect_prohibited || !_first_connect ||
      !_in_pool())
    return false;
  // Must be set before the dispatcher wakes: has_waiting_tasks() and execute_task() both look at
  // it first and then handle one bare connect attempt in place of the normal states.
  _for_stop = true;
  wake_up_dispatcher();
  std::unique_lock<std::mutex> l(_attempt_m);
  _attempt_cv.wait_for(l, std::chrono::milliseconds(bound_ms), [&] { return _attempted.load(); });
  rep_duplex_c* d = _duplex();
  return d && d->is_connected();
}

bool kid_connector_c::_in_pool() { return rep_router_c::is_executor_inserted(rep_router_c::send_command_pool, this); }

void kid_connector_c::_attempt_ended() {
  {
    // The flag changes under the mutex of the waiter, so the change cannot fall between its test
    // of the flag and its sleep, where the wake-up would be lost. Every waiter is woken.
    std::lock_guard<std::mutex> l(_attempt_m);
    _attempted = true;
  }
  _attempt_cv.notify_all();
}

// ----- the pool's

bool kid_connector_c::has_waiting_tasks(uint32_t* wait_ms) {
  // One attempt is all a stop needs, so the work ends as soon as _attempted is set. This path
  // leaves wait_ms untouched.
  if (_for_stop) return !_attempted;
  uint32_t delay = 0;
  const int32_t state = get_state();
  bool work = true;
  if (state == cs_start_kid) {
    work = true;
  } else if (state == cs_connect && _reconnect_prohibited) {
    work = false;
  } else if (state == cs_replica_stopped) {
    // Nothing to do until the kid connection starts connecting again.
    work = false;
  } else {
    const int64_t next = _next_attempt_time;
    if (next) {
      const int64_t now = _now();
      // Both times are whole seconds and the pool wants milliseconds: next 105 and now 102 give
      // 3000. A time already past gives 0, which also keeps the unsigned result from wrapping.
      delay = next > now ? static_cast<uint32_t>((next - now) * 1000) : 0;
    } else {
      mtk_lock_c l(&_backoff_lock);
      // The longer of the two delays counts: one grows with failed connects, the other with
      // refused runs.
      delay = std::max(_reconnect_timeout.get_time_till_next_reconnect(), _run_backoff.get_time_till_next_reconnect());
    }
  }
  if (wait_ms) *wait_ms = delay;
  return work;
}

// One step of the state machine per call. The usual path is cs_begin, then cs_connect, where
// _connect() asks the kid for its state and chooses what follows. A wait that runs out leads back
// to cs_connect over a fresh connection.
void kid_connector_c::execute_task() {
  ZKTR_ENTRY("kid_connector_c::execute_task");
  if (_for_stop) {
    // Only the connection the stop goes over: the kid is not started here.
    if (_attempted) return;
    rep_duplex_c* d = _duplex();
    if (!(d && d->is_connected())) _perform_connect();
    // Reported even when the connect failed or was not needed, since reach_for_stop() waits for
    // the end of the attempt and not for its success.
    _attempt_ended();
    return;
  }
  const int32_t state = get_state();
  switch (state) {
    case cs_begin: {
      bool ok = true;
      if (_is_full_system()) {
        ok = _create_p2v_metadata();
        if (!ok) {
          _notify("ER05028", {});
          ZKTR_PRINT(TR_ERROR,
                     "Can't create p2v metadata, stopping scenario. please check if windows VDS service is enabled.");
        }
      } else if (_is_ha() && (!_subsystems || !_subsystems->ha_core())) {
        // No HA core on this host: the scenario cannot run here.
        ok = false;
        _notify("ER09901", {"Run"});
        ZKTR_PRINT(TR_ERROR, "HA is not available on this host, stopping scenario %u", _scenario_id);
      }
      if (ok) {
        _set_state(cs_connect);
        _next_attempt_time = 0;
      } else {
        _stop_scenario_by_error();
      }
      return;
    }
    case cs_taken_over:
      ZKTR_PRINT(TR_LOG, "Executing while in state %u", static_cast<unsigned>(state));
      _set_state(cs_connect);
      _next_attempt_time = 0;
      return;
    case cs_connect: {
      if (_reconnect_prohibited) return;
      const bool ok = _connect();
      {
        // The lock is taken after _connect() has returned, because _perform_connect() takes
        // _backoff_lock itself to set the cap. A false from _connect() counts as a failure even if
        // the link came up, for example when the state of the kid is still pending.
        mtk_lock_c l(&_backoff_lock);
        if (ok)
          _reconnect_timeout.connect_success();
        else
          _reconnect_timeout.connect_failure();
      }
      _attempt_ended();
      return;
    }
    case cs_wait_stop:
    case cs_wait_run:
    case cs_kid_continues: {
      const int64_t next = _next_attempt_time;
      // Woken before the deadline, the connector just keeps waiting. With no deadline set it does
      // not wait at all but logs that and reconnects.
      if (next && next > _now()) return;
      if (!next)
        ZKTR_PRINT(TR_LOG, "Continuing connection (State %u) while next attempt time is not set",
                   static_cast<unsigned>(state));
      // Tested on the copy of the state taken at the top: an unanswered "Run" counts as a refusal,
      // an unanswered "Stop" does not.
      if (state == cs_wait_run) _run_refused();
      _disconnect();
      _next_attempt_time = 0;
      _set_state(cs_connect);
      return;
    }
    case cs_start_kid:
      if (!_run_replica()) {
        // The connect that led here succeeded and cleared its own back-off, so the failed start
        // has to be counted in the other one before the state returns to cs_connect.
        _run_refused();
        _disconnect();
        _next_attempt_time = 0;
        _set_state(cs_connect);
      }
      return;
    case cs_replica_stopped:
      return;
    default:
      ZKTR_PRINT(TR_LOG, "Executing while in state %u", static_cast<unsigned>(state));
      _set_state(cs_connect);
      _next_attempt_time = 0;
      return;
  }
}

// Asks the master to stop the scenario and waits in cs_wait_stop. If nothing has changed the state
// when the time-out for "Stop" is over, execute_task() goes on to cs_connect.
void kid_connector_c::_stop_scenario_by_error() {
  z_command_c stop(z_cmd::stop, 'R', rep_router_c::master_index);
  stop.set_id(utl_n::sequential_number());
  stop.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(scenario_stats_c::sr_by_error));
  if (rep_router_c* r = _router()) r->send_command(stop);
  _next_attempt_time = _now() + z_command_c::timeout_by_type(z_cmd::stop);
  _set_state(cs_wait_stop);
}

void kid_connector_c::_disconnect() {
  rep_duplex_c* d = _duplex();
  if (d && d->duplex()) d->duplex()->disconnect();
}

int32_t kid_connector_c::_send_to_kid(z_command_c& command) {
  rep_duplex_c* d = _duplex();
  return d ? d->send_command(command) : zknet_connection_closed;
}

// ----- round trip and tuning

int32_t kid_connector_c::_detect_kid_RTT(uint32_t address, uint32_t& count) {
  ZKTR_ENTRY("kid_connector_c::_detect_kid_RTT");
  ping_c ping(_wake_fd);
  uint32_t valid = 0, sum = 0, largest = 0;
  char dotted[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = htonl(address);
  inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  for (uint32_t j = 0; j < count; ++j) {
    if (_interrupted) {
      ZKTR_PRINT(TR_LOG, "Round-trip measurement to (%s) interrupted", dotted);
      // An interrupted series counts as no measurement. The -1 it leads to leaves _rtt negative,
      // so a later attempt measures again.
      valid = 0;
      break;
    }
    uint32_t rtt = 0;
    ++_pings_sent;
    if (ping.is_ip_alive(address, 1, &rtt)) {
      if (rtt < static_cast<uint32_t>(ms_invalid_rtt)) {
        ++valid;
        sum += rtt;
        if (rtt > largest) largest = rtt;
      } else {
        ZKTR_PRINT(TR_LOG, "unexpected RTT(%d) to (%s)", static_cast<int>(rtt), dotted);
      }
    } else if (j - valid > count / 2) {
      valid = 0;
      break;
    }
  }
  count = valid;
  if (valid < 2) return -1;
  return static_cast<int32_t>((sum - largest) / (valid - 1));
}

void kid_connector_c::_fill_in_greeting(z_connect_data_c& data) {
  data.prod = z_connect_data_c::prod_replication;
  data.cfg_id = _scenario_id;
  data.host_id = _host_index;
  data.from_id = _conf ? _conf->parent_host_index(_host_index) : 0;
  data.force = true;
}

// Fills the stream count and encryption into data and the chunk choice into out. Settings the user
// gave win over detection. The round trip is measured once and kept in _rtt, where a negative
// value means there is no measurement yet and zero stands for a LAN or a skipped one.
void kid_connector_c::_adjust_net_params(z_connect_data_c& data, net_params_s& out, bool proxy_in_use) {
  ZKTR_ENTRY("kid_connector_c::_adjust_net_params");
  const uint32_t address = _conf ? _conf->get_host_data_ip_address(_host_index) : 0;
  char dotted[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = htonl(address);
  inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  const uint16_t port = static_cast<uint16_t>(number_of(connector_conf_text(_conf, true, host_row::port, _host_index)));
  const uint32_t sockets =
      static_cast<uint32_t>(number_of(connector_conf_text(_conf, false, scenario_row::number_of_sockets, 0)));
  ZKTR_PRINT(TR_DEBUG, "Dbg& Connect: _conn %p %s (%s::%u)", static_cast<void*>(this), _name.c_str(), dotted,
             static_cast<unsigned>(port));
  data.number_of_streams = sockets;

  uint32_t level = 0;
  if (_conf) {
    vkf_value_c v;
    _conf->get_host_data(host_row::secure_comm_level, _host_index, v);
    if (!v.lookup_failed()) level = v.as_secure_communication_level();
  }
  // Levels 1 to 3 turn encryption on. Level 0, a higher one or a failed lookup leaves it off.
  data.enable_ssl = level >= 1 && level <= 3;
  data.ssl_ciphers_user_config = level == 3;
  data.ssl_ciphers << char(1);  // emptied
  if (level == 1) data.ssl_ciphers << "AES128-SHA256";
  if (level == 2) data.ssl_ciphers << "AES256-SHA256";
  if (level == 3) {
    // Without a list of the user's the text stays empty, which the kid
    // reads as none given: its own list or the transport's secure default.
    cfg_value_c* v = cfg_find_value("SSLCipherList", nullptr);
    const std::string list = v ? v->first_string() : std::string();
    if (!list.empty()) data.ssl_ciphers << list.c_str();
  }
  out.ssl_requested = data.enable_ssl;

  const bool chunk_key = cfg_find_value("ChunkLength", nullptr) != nullptr;
  const bool streams_key = cfg_find_value("NumberofStreams", nullptr) != nullptr;
  int64_t threshold = 20;
  if (cfg_value_c* v = cfg_find_value("ThresholdRTTofWAN", nullptr)) threshold = v->as_int();

  // The round trip could change just the chunk length and the stream count. When both are given,
  // the pings would serve no purpose. _rtt becomes 0 and not negative, or _perform_connect() would
  // warn about a failed ping.
  if (chunk_key && (streams_key || sockets != 0)) {
    ZKTR_PRINT(TR_LOG, "User customized all settings, no need to detect network to (%s)", dotted);
    _rtt = 0;
    return;
  }
  // For paths where a ping would say nothing about the real connection. The small chunk is taken
  // without setting chunk_changed, so no notification about a detected WAN goes out, and the
  // stream count stays as configured.
  auto skip_measurement = [&] {
    if (!chunk_key) {
      out.chunk_set = true;
      out.chunk_length = wan_chunk_length;
      ZKTR_PRINT(TR_LOG, "The chunk length is not configured, so it will be changed to %d.",
                 static_cast<int>(wan_chunk_length));
    }
    _rtt = 0;
  };
  if (proxy_in_use) {
    ZKTR_PRINT(TR_LOG, "As proxy is configured, there's no need to detect the network.");
    skip_measurement();
    return;
  }
  if (nat_manager_c* nat = transport_env().nat_manager.load()) {
    if (nat->use_nat_connection(address, port)) {
      ZKTR_PRINT(TR_LOG, "As the host is involved in NAT configuration mode, there's no need to detect the network.");
      skip_measurement();
      return;
    }
  }
  if (_rtt < 0) {
    uint32_t count = rtt_attempts;
    _rtt = _detect_kid_RTT(address, count);
    ZKTR_PRINT(TR_LOG, "Detected Network to (%s), RTT %d, valid count %d", dotted, _rtt, static_cast<int>(count));
  } else {
    ZKTR_PRINT(TR_LOG, "Use the original RTT %d for the current connection", _rtt);
  }
  // The limit itself counts as WAN: with the default of 20, a round trip of 19 ms changes nothing
  // and 20 ms does. Streams and chunk are decided separately, so a setting the user gave stays
  // while the other is tuned.
  if (_rtt >= threshold) {
    if (!streams_key && sockets == 0) {
      data.number_of_streams = wan_streams;
      ZKTR_PRINT(TR_LOG, "WAN detected (%s), increase number of socket to %d", dotted, static_cast<int>(wan_streams));
      out.streams_raised = true;
    }
    if (!chunk_key) {
      out.chunk_set = true;
      out.chunk_length = wan_chunk_length;
      ZKTR_PRINT(TR_LOG, "WAN detected (%s), change chunk length to %d", dotted, static_cast<int>(wan_chunk_length));
      out.chunk_changed = true;
    }
  }
}

// ----- one connect attempt

bool kid_connector_c::_perform_connect() {
  ZKTR_ENTRY("kid_connector_c::_perform_connect");
  z_connect_data_c data;
  _fill_in_greeting(data);
  const uint32_t address = _conf ? _conf->get_host_data_ip_address(_host_index) : 0;
  const uint16_t port = static_cast<uint16_t>(number_of(connector_conf_text(_conf, true, host_row::port, _host_index)));
  bool use_proxy = false;
  zknet_proxy_setting_s proxy;
  ha_liveness_s liveness;
  if (rep_router_c* r = _router()) {
    // The router's conf is read under its lock, and the lock is released before the pings and the
    // connect, which can take long and would hold up other users of the conf.
    mtk_lock_c l(&r->conf_lock());
    if (scenario_conf_c* conf = r->conf()) {
      if (!conf->if_use_proxy_server(_host_index, &use_proxy, &proxy)) {
        ZKTR_PRINT(TR_ERROR, "Unable to load Proxy info data from scenario conf.");
        return false;
      }
      liveness = ha_liveness(*conf);
    }
  }
  net_params_s params;
  _adjust_net_params(data, params, use_proxy);
  // An interrupt during the pings is not a lost host: it leaves before any report, and
  // _first_connect keeps its value.
  if (_interrupted) return false;
  rep_duplex_c* duplex = _duplex();
  // An HA pair's replica that stops answering is known lost within the
  // is-alive time-out, and one back is tried again within a heartbeat.
  if (liveness.limit_ms != 0) {
    mtk_lock_c l(&_backoff_lock);
    // The cap is in milliseconds and the heartbeat in seconds: a heartbeat of 30 gives at most
    // 30000 ms between attempts.
    _reconnect_timeout.set_cap_ms(liveness.idle_s * 1000);
  }
  // This scope and the interrupt scope below have to stay alive across the connect call; in a
  // smaller block they would end before it.
  zknet_connect_liveness_scope_c bounded(liveness.idle_s, liveness.limit_ms);
  uint64_t chunk = params.chunk_length;
  // An interrupt (a Stop) ends the connect at once, not at the system's time-out.
  zknet_connect_interrupt_scope_c interruptible(_wake_fd);
  const int32_t code = duplex ? duplex->connect(address, port, data, params.chunk_set ? &chunk : nullptr,
                                                use_proxy ? &proxy : nullptr, true, false)
                              : zknet_connection_closed;
  _last_connect_code = code;
  if (code != zknet_ok) {
    ZKTR_PRINT(TR_LOG, "Unable to connect to %s, err=%s(%d)", _host_name.c_str(), zknet_n::status_text(code),
               static_cast<int>(code));
    if (_first_connect) {
      // Where it was dialled: a name alone does not tell which address failed.
      char dotted[utl_n::ip_text_size];
      _notify("ER00069", {_host_name, utl_n::ip_to_string(address, dotted), std::to_string(port)});
      if (code == zknet_proxy_unreachable) _notify("ER00070", {proxy.host, std::to_string(proxy.port)});
      if (_connection) _connection->notify_disconnect();
      _first_connect = false;
      mtk_lock_c l(&_notify_lock);
      // The first-connect message already told of the failure, so the loss message below must not
      // follow it. The flag also opens the version mismatch check in this same attempt.
      _disconnect_reported = true;
    }
    {
      mtk_lock_c l(&_notify_lock);
      // With a time-out of 2 and start() called at 100, a failure at 101 stays silent and one at
      // 102 is reported. Short breaks thus pass without a message.
      if (!_disconnect_reported && _now() - _disconnect_time >= disconnect_notification_timeout()) {
        _disconnect_reported = true;
        _notify("ER00067", {_host_name});
        if (_connection) _connection->notify_disconnect();
      }
      if (_disconnect_reported && !_version_mismatch_reported && code == zknet_versions_mismatch) {
        _version_mismatch_reported = true;
        _notify("ER00068", {_host_name});
      }
    }
    // A host in the path can fail the handshake as easily as cut the link:
    // said once, then tried again with the back-off like any lost connection.
    if (!_ssl_failure_reported && code == zknet_ssl_handshake_failed) {
      _ssl_failure_reported = true;
      _notify("CR01521", {});
    }
    return false;
  }
  // The host did not answer enough pings and yet the connect worked. Setting 0 makes later
  // attempts use the LAN settings without pinging again, and the warning goes out once.
  if (_rtt < 0) {
    _rtt = 0;
    char dotted[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = htonl(address);
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    ZKTR_PRINT(TR_LOG, "Failed to ping (%s), assume it is LAN by default", dotted);
    _notify("WR03001", {_host_name});
  }
  if (_first_connect && params.ssl_requested && duplex && duplex->duplex() &&
      duplex->duplex()->socket().first_stream_flag())
    _notify("WR02210", {_host_name});
  {
    mtk_lock_c l(&_notify_lock);
    // A break too short to be reported is just logged when it ends. The same goes while a full
    // system kid is pending, where each poll makes a new connection and would otherwise announce
    // itself every time.
    if (!_disconnect_reported || _full_system_pending) {
      if (_disconnect_time)
        ZKTR_PRINT(TR_LOG, "Reconnected to %s in %u seconds", _host_name.c_str(),
                   static_cast<unsigned>(_now() - _disconnect_time));
      else
        ZKTR_PRINT(TR_LOG, "Connected to %s", _host_name.c_str());
    } else {
      _notify("IR00070", {_host_name});
    }
    if (_first_connect || _disconnect_reported) {
      if (params.streams_raised) _notify("IR05008", {_host_name, std::to_string(wan_streams)});
      // The "4" is fixed text and does not follow wan_chunk_length, so the two have to be changed
      // together.
      if (params.chunk_changed) _notify("IR05009", {_host_name, "4"});
    }
    // With a zero time the elapsed time would be the whole wall clock and the next failure would
    // be reported at once. Raising the flag prevents that until start() sets a new time and lowers
    // it.
    _disconnect_time = 0;
    _disconnect_reported = true;
    _version_mismatch_reported = false;
  }
  _first_connect = false;
  _ssl_failure_reported = false;
  return true;
}

// ----- the state exchange and the decision

bool kid_connector_c::version_stops_on_cs(const std::string& text) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    size_t dot = text.find('.', pos);
    parts.push_back(text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (parts.size() <= 2) return false;
  uint64_t n[3];
  for (int i = 0; i < 3; ++i) {
    if (parts[i].empty() || parts[i].find_first_not_of("0123456789") != std::string::npos) return false;
    n[i] = number_of(parts[i]);
    if (parts[i].size() > 9) return false;
  }
  return n[0] > 12 || (n[0] == 12 && n[1] == 5 && n[2] >= 2);
}

// Connects, asks the kid for its state and acts on the answer. True means the exchange led to a
// next state and clears the connect back-off; false makes the pool try again after a growing
// delay.
bool kid_connector_c::_connect() {
  ZKTR_ENTRY("kid_connector_c::_connect");
  rep_router_c* router = _router();
  rep_duplex_c* duplex = _duplex();
  // A connection left from an earlier round, such as one where the state was pending, is dropped
  // first so that the exchange starts on a new one.
  if (duplex && duplex->is_connected()) _disconnect();
  if (!_perform_connect()) return false;
  if (!router || !duplex) return false;

  z_command_c ask(z_cmd::get_scenario_state, 'P', 0);
  ask.set_id(utl_n::sequential_number());
  if ((_is_full_system() || _is_hyper_v()) && _is_ha()) ask.data()->add_generic_value("check_vm_state", true);
  z_command_c answer;
  const int32_t rc = duplex->send_command_sync(ask, &answer);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Command Get State form host %u failed, err=%s",
               static_cast<unsigned>(router->host_index()), zknet_n::status_text(rc));
    _notify("ER00071", {_host_name});
    if (duplex->is_connected()) _disconnect();
    return false;
  }
  scenario_stats_c kid_stats(_scenario_id, _host_index);
  int32_t bias = 0x7FFF;
  int64_t kid_clock = 0;
  // bias and kid_clock keep their starting values when the answer lacks those attributes; a clock
  // of 0 then leaves clock_difference as it was.
  if (!read_state_answer(answer, kid_stats, &bias, &kid_clock)) {
    ZKTR_PRINT(TR_ERROR, "The state of scenario %u on host %s cannot be read", _scenario_id, _host_name.c_str());
    _notify("ER00072", {_host_name});
    _disconnect();
    return false;
  }
  duplex->timezone_bias = bias;
  // Positive when the clock of the kid is ahead: kid 1010 and local 1000 give 10.
  if (kid_clock) duplex->clock_difference = kid_clock - _now();
  xml_item_c* item = stats_item(answer);
  bool pending = false;
  int32_t kid_state, kid_prev, stop_reason;
  uint32_t kid_session;
  uint64_t kid_signature;
  {
    // All values are taken under one lock so that they belong together; the decision below works
    // on these copies.
    mtk_lock_c l(&kid_stats.lock());
    kid_state = kid_stats.get_state(&pending);
    kid_prev = kid_stats.get_prev_state();
    stop_reason = kid_stats.get_stop_reason();
    kid_session = kid_stats.get_session_id();
    kid_signature = kid_stats.get_conf_signature();
  }
  ZKTR_PRINT(TR_LOG, "State of scenario %u on host %s is %s, pending is %s", _scenario_id, _host_name.c_str(),
             state_text(kid_state), pending ? "on" : "off");
  if (pending) {
    if (_is_full_system()) _full_system_pending = true;
    // The kid is between two states, so nothing is decided yet. The state stays cs_connect, and
    // the false return makes the pool ask again after the back-off.
    return false;
  }
  _full_system_pending = false;

  if ((_is_full_system() || _is_hyper_v()) && _is_ha()) {
    // The switched-over machine flag lives in the HA statistics, which this
    // program does not have: with no HA core the scenario never got here.
    if (_subsystems && _subsystems->ha_core() && item->find_attribute("IsSWVMRunning") &&
        item->find_attribute("IsSWVMRunning")->as_bool()) {
      ZKTR_PRINT(TR_LOG, "Failover already occurred, the vm is running, the scenario will not run.");
      z_command_c stop(z_cmd::stop, 'P', 0);
      stop.set_id(utl_n::sequential_number());
      stop.data()->add_generic_value("Reason", "ForSwitch");
      stop.data()->add_generic_value("SelfCmd", true);
      router->send_command(stop);
      if (_is_hyper_v()) {
        _subsystems->ha_core()->release_resources(_scenario_id, router->host_index(), false);
        _subsystems->ha_core()->reboot_after_so(_scenario_id, router->host_index());
      }
      return false;
    }
  }
  const uint32_t local_session = router->stats.get_session_id();
  const uint64_t local_signature = router->stats.get_conf_signature();
  // Differing signatures are only logged. The decision below rests on the state of the kid and the
  // session id.
  if (kid_signature != local_signature)
    ZKTR_PRINT(TR_LOG, "Scenario signature of scenario %u differs: on host %s is %lld, local is %lld", _scenario_id,
               _host_name.c_str(), static_cast<long long>(kid_signature), static_cast<long long>(local_signature));
  if (kid_session != local_session)
    ZKTR_PRINT(TR_LOG, "Session id of scenario %u differs: on host %s is %u, local is %u", _scenario_id,
               _host_name.c_str(), kid_session, local_session);

  _peer_state = kid_state;
  _peer_prev_state = kid_prev;
  // A kid that runs under the local session may go on. One that runs under another session has to
  // be stopped first: local 8 and kid 7 give go_stop. st_ar continues whatever the session, and a
  // state not listed is treated like a foreign session.
  const bool same_session = kid_session == local_session;
  enum { go_continue, go_stop, go_start, go_keep_stopped } decision;
  switch (kid_state) {
    case scenario_stats_c::st_ar:
      decision = go_continue;
      break;
    case scenario_stats_c::st_running:
    case scenario_stats_c::st_suspend:
    case scenario_stats_c::st_suspend_on_reboot:
      decision = same_session ? go_continue : go_stop;
      break;
    case scenario_stats_c::st_replica_stop:
      decision = same_session ? go_keep_stopped : go_stop;
      break;
    case scenario_stats_c::st_stop:
      decision = go_start;
      break;
    default:
      ZKTR_PRINT(TR_LOG, "Unknown scenario state %u of peer %u", static_cast<unsigned>(kid_state),
                 static_cast<unsigned>(_host_index));
      decision = go_stop;
  }
  if (decision == go_continue) {
    _set_state(cs_kid_continues);
    if (_connection) _connection->reconnect_successful();
    return true;
  }
  if (decision == go_keep_stopped) {
    // From here has_waiting_tasks() reports no work, so the connector rests until its state is set
    // anew, as start() does.
    _set_state(cs_replica_stopped);
    return true;
  }
  // The kid was stopped for the reason held in stop_reason_by_cs. On the master its engine version
  // then decides whether the whole scenario stops too or the kid is simply started again. A
  // missing version reads as empty text, which fails the check, so the start goes ahead.
  if (decision == go_start && router->is_master() && stop_reason == stop_reason_by_cs) {
    z_command_c info(z_cmd::get_host_engine_information, 'P', 0);
    info.set_id(utl_n::sequential_number());
    z_command_c info_answer;
    const int32_t irc = duplex->send_command_sync(info, &info_answer);
    if (irc != zknet_ok) {
      _notify("ER00072", {_host_name});
      _disconnect();
      return false;
    }
    utl_stream_c version;
    if (info_answer.data()) info_answer.data()->get_generic_value("engine_version", version);
    if (version_stops_on_cs(version.c_str() ? version.c_str() : "")) {
      ZKTR_PRINT(TR_LOG, "Scenario will be stopped due to stop reason from peer node");
      _set_state(cs_wait_stop);
      z_command_c stop(z_cmd::stop, 'R', rep_router_c::master_index);
      stop.set_id(utl_n::sequential_number());
      stop.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(scenario_stats_c::sr_auto_stop));
      router->send_command(stop);
      _next_attempt_time = _now() + z_command_c::timeout_by_type(z_cmd::stop);
      return true;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Do not call reconnect_successful() from _connect()");
  // Both remaining ways lead to a fresh start of the kid, so it is recorded as stopped whatever it
  // answered; _peer_prev_state keeps the answered value.
  _peer_state = scenario_stats_c::st_stop;
  if (decision == go_start) return _run_replica();

  ZKTR_PRINT(TR_LOG, "Sending stop command from _connect()");
  z_command_c stop(z_cmd::stop, 'P', 0);
  stop.set_id(utl_n::sequential_number());
  stop.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(scenario_stats_c::sr_auto_stop));
  // The kid is started again once it answers: it need not record the stop
  // (a kid of an earlier build ignores the value and records it).
  stop.data()->add_generic_value("RunFollows", true);
  // The id and the state are set before the send because the answer may arrive before the send
  // returns. received_command_answer() ignores an id it does not await and moves on to
  // cs_start_kid from cs_wait_stop alone.
  _awaited_command_id = stop.id();
  _set_state(cs_wait_stop);
  if (_send_to_kid(stop) == zknet_ok) {
    _next_attempt_time = _now() + z_command_c::timeout_by_type(z_cmd::stop);
    return true;
  }
  // With the id cleared, an answer that still turns up is ignored and cannot disturb the next
  // attempt.
  _awaited_command_id = 0;
  _disconnect();
  _set_state(cs_connect);
  return false;
}

bool kid_connector_c::read_state_answer(z_command_c& answer, scenario_stats_c& stats, int32_t* bias,
                                        int64_t* clock) {
  xml_item_c* item = stats_item(answer);
  if (!item || !stats.from_xml(item)) return false;
  // The outputs are written only when the attribute is there and the caller passed a pointer, so
  // the caller sets its defaults beforehand.
  if (labeled_value_c* b = item->find_attribute("timezone"); b && bias) *bias = b->as_int();
  if (labeled_value_c* c = item->find_attribute("current_time"); c && clock) *clock = c->as_int64();
  return true;
}

// ----- answers

bool kid_connector_c::received_command_answer(z_command_c& answer) {
  ZKTR_ENTRY("kid_connector_c::received_command_answer");
  const uint64_t awaited = _awaited_command_id;
  // An answer to any other command is none of this connector's concern and counts as handled. Zero
  // means that nothing is awaited, so an answer with id 0 must not match it.
  if (answer.id() != awaited || !awaited) return true;
  const int32_t type = answer.get_type();
  {
    const char* name = z_command_c::name_by_type(type);
    ZKTR_PRINT(TR_LOG, "Received answer to command %s id %llu, my state %u, id %llu", name ? name : "",
               static_cast<unsigned long long>(answer.id()), static_cast<unsigned>(get_state()),
               static_cast<unsigned long long>(awaited));
  }
  if (type == z_cmd::stop) {
    mtk_lock_c l(&_state_lock);
    // If the wait has already run out or start() has moved the state, a late answer must not start
    // the kid from there.
    if (_state == cs_wait_stop) _state = cs_start_kid;
    return true;
  }
  if (type != z_cmd::run) return true;
  // The outcome is noted in these flags under _state_lock and acted on after its release, so the
  // back-off lock and the calls into other objects are not nested inside it.
  bool run_failed = false;
  bool reconnected = false;
  bool refused = false;
  {
    mtk_lock_c l(&_state_lock);
    if (_state != cs_wait_run) {
      _state = cs_connect;
      _next_attempt_time = 0;
      return true;
    }
    bool result = false;
    if (!answer.data() || !answer.data()->get_generic_value("Result", result)) {
      ZKTR_PRINT(TR_LOG, "No result in answer to command %s", "Run");
      _state = cs_connect;
      _next_attempt_time = 0;
      refused = true;
    } else if (result) {
      _state = cs_kid_continues;
      reconnected = true;
    } else {
      // The state stays cs_wait_run here. Unless something else moves it, execute_task() counts
      // the refusal once the deadline has passed, then disconnects and connects again.
      run_failed = true;
    }
  }
  if (refused) _run_refused();
  // The kid connection takes its own lock, then this connector's.
  if (reconnected && _connection) _connection->reconnect_successful();
  if (run_failed) {
    ZKTR_PRINT(TR_ERROR, "Run at replica %s returned false", _host_name.c_str());
    rep_router_c* router = _router();
    bool check = true;
    // Resources are released only when the kid says outright that its network check failed.
    // Without CheckNetRes in the answer, this step is skipped. The answer has data here, since
    // run_failed is set only after "Result" was read from it.
    if (_is_ha() && router && router->is_master() && answer.data()->get_generic_value("CheckNetRes", check) &&
        !check && _subsystems && _subsystems->ha_core()) {
      const bool flag = _subsystems->is_cluster() && _conf && _conf->config_mode() != VKF_MODE_BACKWARD;
      _subsystems->ha_core()->release_resources(_scenario_id, 1, flag);
      _subsystems->ha_core()->reboot_after_so(_scenario_id, router->host_index());
    }
  }
  return !run_failed;
}
