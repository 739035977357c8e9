#include "replication/rep_router.h"
#include "platform/clock.h"
#include "replication/kid_connector.h"

#include "replication/z_file_handlers.h"
#include "scenario_conf/vkf_rows.h"
#include "stats/sync_stats.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "mtk/mix.h"
#include "platform/signal_stack.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "transport/zknet_status.h"
#include "utl/content_map.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/path.h"
#include "utl/program_dirs.h"
#include "utl/root_dir.h"
#include "utl/string_list.h"
#include "utl/utl_n.h"
#include "utl/stream.h"
#include "utl/value.h"
#include "utl/xml_item.h"

namespace {

const char* command_name(const z_command_c& c) {
  const char* n = z_command_c::name_by_type(c.get_type());
  return n ? n : "?";
}

}  // namespace

// ===== commands

void rep_router_c::send_command(z_command_c& command) { _on_receive_command(command, _host_index, nullptr); }

void rep_router_c::_on_receive_command(z_command_c& command, uint64_t source, z_command_c** answer) {
  ZKTR_ENTRY("rep_router_c::_on_receive_command");
  if (z_command_c::exec_by_type(command.get_type()) == z_exec::basic && !command.is_answer()) {
    // A general command runs with the engine's rights: only the scenario's
    // parent may send one along the tree.
    uint64_t parent;
    {
      multi_reader_lock_c l(_router_lock);
      parent = _papa->peer_index();
    }
    if (source != parent || source == _host_index) {
      ZKTR_PRINT(TR_ERROR, "Command %s from host %llu is not taken: it did not come from the parent\n",
                 command_name(command), static_cast<unsigned long long>(source));
      // Its sender hears so at once rather than waiting out its time-out.
      if (answer && (*answer = command.create_answer(command.from_id())) && (*answer)->data())
        (*answer)->data()->add_generic_value("Result", false);
      return;
    }
    // One for another host of the tree goes on toward it (its answer comes
    // back up as the scenario's answers do); the rest run here.
    const uint64_t recipient = command.recipient_id();
    if (command.route() != 'R' || recipient == 0 || recipient == _host_index) {
      on_host_command(command, answer);
      return;
    }
  }
  multi_reader_lock_c l(_router_lock);
  const z_route_s route = z_route(command, _host_index, _papa->peer_index(), source);
  if (route.here) _add_command_for_execute(command, source);
  for (auto& [k, kid] : _kids)
    if (route.to_kid(kid->peer_index(), source)) kid->add_command_for_send(new z_command_c(command));
  if (!route.toward_recipient) return;
  const uint64_t recipient = command.recipient_id();
  rep_connection_base_c* via = _find_sender(recipient);
  if (!via) {
    // A stopped host still answers (also a replica that reported its own
    // stop), and a kid's stop report goes up.
    const int32_t state = stats.get_state();
    if ((command.is_answer() && (state == scenario_stats_c::st_stop || state == scenario_stats_c::st_replica_stop)) ||
        command.get_type() == z_cmd::stopped_kid) {
      via = _papa;
    } else {
      _notify("ER00010", {command_name(command), std::to_string(recipient)});
      return;
    }
  }
  if (via->peer_index() == source) {
    ZKTR_PRINT(TR_ERROR, "Received command %s for recipient %u", command_name(command),
               static_cast<unsigned>(recipient));
    return;
  }
  via->add_command_for_send(new z_command_c(command));
}

bool rep_router_c::if_need_to_resend(z_command_c& command, uint64_t source) {
  multi_reader_lock_c l(_router_lock);
  const z_route_s route = z_route(command, _host_index, _papa->peer_index(), source);
  return route.kids == z_route_s::kids_e::all || route.kid_copies(static_cast<uint32_t>(_kids.size())) != 0 ||
         route.toward_recipient;
}

void rep_router_c::_queue_command(z_command_c& command, uint64_t source) {
  _thread_provider->add_command(source, new z_command_c(command));
}

void rep_router_c::_send_false_answer(z_command_c& command) {
  z_command_c* answer = command.create_answer(command.from_id());
  if (!answer) return;
  answer->data()->add_generic_value("Result", false);
  // The answer goes back through the routing rule; the reader lock may be
  // held, which readers share.
  send_command(*answer);
  delete answer;
}

void rep_router_c::_add_command_for_execute(z_command_c& command, uint64_t source) {
  ZKTR_ENTRY("rep_router_c::_add_command_for_execute");
  switch (command.get_type()) {
    case z_cmd::run: {
      const int32_t state = stats.get_state();
      if (state == scenario_stats_c::st_stop || state == scenario_stats_c::st_suspend_on_reboot ||
          state == scenario_stats_c::st_replica_stop) {
        bool reboot = false, suspend = false;
        command.data()->get_generic_value("PrepareToReboot", reboot);
        command.data()->get_generic_value("SuspendMode", suspend);
        const int32_t next = reboot    ? scenario_stats_c::st_suspend_on_reboot
                             : suspend ? scenario_stats_c::st_suspend
                                       : scenario_stats_c::st_running;
        stats.set_state(next, true);
        _queue_command(command, source);
      } else {
        _notify("ER00111", {command_name(command), scenario_stats_c::state_name(state)});
        _send_false_answer(command);
      }
      return;
    }
    case z_cmd::stop: {
      int wait = 0;
      if (command.data()->get_generic_value("WaitCompleted", wait)) _on_pre_stop(static_cast<uint32_t>(wait));
      _on_stop_command();
      if (stats.get_state() == scenario_stats_c::st_suspend_on_reboot) {
        z_command_c cancel(z_cmd::cancel_host_maintenance, 'P', 0);
        cancel.set_id(utl_n::sequential_number());
        _queue_command(cancel, source);
      }
      utl_stream_c reason;
      if (command.data()->get_generic_value("Reason", reason)) {
        const int32_t r = scenario_stats_c::stop_reason_by_name(reason.c_str());
        if (r != scenario_stats_c::sr_unknown) stats.set_stop_reason(r);
      }
      bool run_follows = false;
      command.data()->get_generic_value("RunFollows", run_follows);
      bool pending = false, stopping = false;
      {
        mtk_lock_c l(&_pending_stop_lock);
        stopping = stats.get_state(&pending) == scenario_stats_c::st_stop;
        if (!stopping) {
          stats.set_state(scenario_stats_c::st_stop, true);
          _stop_without_run = false;
        } else if (pending && !run_follows) {
          // The Run the pending Stop announced will not come.
          _stop_without_run = true;
        }
      }
      if (!stopping) {
        // The Stop waits in the router's queue behind the file in hand: a
        // journal being compressed there for several kids gives up at its
        // next chunk (its kids go out of step) rather than hold the Stop for
        // the whole compression. A Stop that waits for the last journals
        // lets them go on.
        if (!wait && _spool) _spool->stop_event().set();
        _queue_command(command, source);
      } else {
        if (!pending) _save_scenario_list();
        _send_false_answer(command);
        ZKTR_PRINT(TR_WARNING, "Ignore Stop command when scenario is stopped");
      }
      return;
    }
    case z_cmd::get_scenario_state:
      return;
    case z_cmd::suspend:
      stats.set_state(scenario_stats_c::st_suspend, true);
      _queue_command(command, source);
      return;
    case z_cmd::run_ar: {
      const int32_t state = stats.get_state();
      if (state != scenario_stats_c::st_running) {
        _notify("ER00111", {command_name(command), scenario_stats_c::state_name(state)});
        return;
      }
      _queue_command(command, source);
      return;
    }
    default:
      _queue_command(command, source);
  }
}

void rep_router_c::on_new_command(uint64_t, z_command_c* command) {
  ZKTR_ENTRY("rep_router_c::on_new_command");
  ZKTR_PRINT(TR_DEBUG, "Deleting cmd %s", command ? command_name(*command) : "");
  delete command;
}

void rep_router_c::on_new_file(uint64_t, z_spool_file_c* file) {
  if (file) file->release();
}

void rep_router_c::on_host_command(z_command_c&, z_command_c**) {}

void rep_router_c::stop_scenario_on_error() {
  z_command_c stop(z_cmd::stop, 'P', 0);
  stop.set_id(utl_n::sequential_number());
  stop.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(scenario_stats_c::sr_by_error));
  stop.data()->add_generic_value("SelfCmd", true);
  send_command(stop);
}

uint32_t rep_router_c::kid_stop_timeout_ms() {
  cfg_value_c* v = cfg_find_value("KidStopTimeout", nullptr);
  const uint64_t s = v ? v->as_uint() : 0;
  return static_cast<uint32_t>((s ? std::min<uint64_t>(s, 3600) : default_kid_stop_timeout_s) * 1000);
}

bool rep_router_c::_end_pending_stop(bool run_follows) {
  mtk_lock_c l(&_pending_stop_lock);
  stats.clear();
  stats.set_state(scenario_stats_c::st_stop, false);
  const bool keeps_list = run_follows && !_stop_without_run;
  _stop_without_run = false;
  return keeps_list;
}

void rep_router_c::clear_kids_connections(int32_t reason) {
  ZKTR_ENTRY("rep_router_c::clear_kids_connections");
  // A stalled kid must not hold the stop: the service unloads change capture
  // while a send still reads a spooled journal on the captured drive.
  const uint32_t bound_ms = kid_stop_timeout_ms();
  multi_reader_lock_c l(_router_lock);
  auto stop_one = [reason, bound_ms](rep_kid_connection_c* kid) {
    z_command_c stop(z_cmd::stop, 'P', 0);
    stop.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(reason));
    kid->stop_kid(reason != scenario_stats_c::sr_unknown ? &stop : nullptr, bound_ms);
  };
  // Side by side: a kid that does not take its Stop holds back no other
  // kid's, and the whole stop waits one time-out at most.
  std::vector<std::thread> stops;
  for (size_t i = 1; i < _kids.size(); ++i) {
    rep_kid_connection_c* kid = _kids[i].second.get();
    try {
      stops.emplace_back([&stop_one, kid] {
        plat::signal_stack_c signal_stack;
        stop_one(kid);
      });
    } catch (const std::system_error&) {
      stop_one(kid);  // no thread to spare: this one waits its turn
    }
  }
  if (!_kids.empty()) stop_one(_kids.front().second.get());
  for (std::thread& t : stops) t.join();
  for (auto& [k, kid] : _kids) kid->clear_kid_connection();
}

// ===== errors

bool rep_router_c::_raise_stop_request() {
  mtk_lock_c l(&_stop_lock);
  return _stop_requests++ == 0;
}

bool rep_router_c::is_stop_requested() {
  mtk_lock_c l(&_stop_lock);
  return _stop_requests != 0;
}

void rep_router_c::_on_error(int32_t code, const char* file) {
  ZKTR_ENTRY("rep_router_c::_on_error");
  // The system error behind a network error is the parent transport's last one.
  auto system_error = [&]() -> uint32_t {
    z_receiver_c* r = _papa->duplex();
    return r && r->duplex() ? r->duplex()->last_system_error() : 0;
  };
  if (code == zknet_not_enough_disk_space && !is_master()) {
    // A replica whose disk is full lacks what it could not take: out of
    // step, synchronised again once there is room, not stopped.
    utl_stream_c text;
    get_transfer_error_text(code, text);
    out_of_step(_host_index, file && *file ? file : "a received file", text.c_str() ? text.c_str() : "");
    return;
  }
  if (code == 4 || code == 74) {
    // The check and the raise are one step: of two threads only one sees 0.
    if (_raise_stop_request()) {
      _notify("CR01488", {});
      stop_scenario_on_error();
    } else {
      handle_critical_error(system_error());
    }
    return;
  }
  if (code != 0) handle_critical_error(system_error());
}

bool rep_router_c::handle_critical_error(uint32_t system_error) {
  ZKTR_ENTRY("rep_router_c::handle_critical_error");
  if (!check_if_critical_errors_stop_sc(system_error)) return false;
  if (!_raise_stop_request()) return false;
  utl_stream_c text;
  text.add_system_error_text(true, static_cast<int>(system_error));
  ZKTR_PRINT(TR_ERROR, "Scenario %u will be stopped because [%s]", _scenario_id, text.c_str());
  _notify("CR01489", {text.c_str()});
  stop_scenario_on_error();
  return true;
}

bool rep_router_c::check_if_critical_errors_stop_sc(uint32_t error) {
  ZKTR_ENTRY("rep_router_c::check_if_critical_errors_stop_sc");
  static const std::vector<std::string>* list = [] {
    auto* l = new std::vector<std::string>;
    cfg_value_c* v = cfg_find_value("StopScenarioOnErrors", nullptr);
    const char* text = v ? v->current_string() : nullptr;
    std::string all = text ? text : "";
    size_t start = 0;
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      if (comma == std::string::npos) comma = all.size();
      std::string part = all.substr(start, comma - start);
      while (!part.empty() && isspace(static_cast<unsigned char>(part.front()))) part.erase(part.begin());
      while (!part.empty() && isspace(static_cast<unsigned char>(part.back()))) part.pop_back();
      if (!part.empty()) l->push_back(part);
      start = comma + 1;
    }
    return l;
  }();
  const std::string number = std::to_string(static_cast<int>(error));
  for (const auto& entry : *list)
    if (entry == number) {
      ZKTR_PRINT(TR_DEBUG, "%d is configured to be a critical error in StopScenarioOnErrors", static_cast<int>(error));
      return true;
    }
  return false;
}

void rep_router_c::_clean_unconnected_replicas() {
  bool over = false;
  {
    // A kid's clean takes its senders out of their pools, which waits for their runs.
    const held_kids_s held = _hold_kids();
    for (const auto& kid : held.kids) kid->clean_files_if_disconnected();
  }
  {
    multi_reader_lock_c l(_router_lock);
    over = _spool && !_spool->is_current_spool_size_permitted() && _raise_stop_request();
  }
  // Outside the router's lock: the notification, and the stop, which is routed under it.
  if (over) {
    _notify("CR00404", {});
    stop_scenario_on_error();
  }
}
