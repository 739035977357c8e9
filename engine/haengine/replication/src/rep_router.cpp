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

// Rows of the scenario definition read here.

void router_append_child(xml_item_c* parent, xml_item_c* child) { generic_links_n::link_before(child, parent, nullptr); }

const char* command_name(const z_command_c& c) {
  const char* n = z_command_c::name_by_type(c.get_type());
  return n ? n : "?";
}

std::string new_run_id() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  char text[40];
  snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

mtk_crit_section_c& pool_lock() {
  static auto* cs = new mtk_crit_section_c;
  return *cs;
}
std::atomic<thread_pool_c*> pools[3];

}  // namespace

// ===== router_spool_c

router_spool_c::router_spool_c(rep_router_c* router, const char* path)
    : rep_spool_c(router->conf(), router->host_index(), path, router->stats.spool_stats()), _router(router) {}

void router_spool_c::_on_forgotten(size_t files_left) { _router->on_spool_file_forgotten(files_left); }

void router_spool_c::_on_spool_exceeded() {
  // The cleaning drops journals no replica acknowledged.
  _router->_hold_changed_files();
  z_command_c command(z_cmd::clean_unconnected_replicas, 'P', 0);
  command.set_id(utl_n::sequential_number());
  _router->send_command(command);
}

// ===== pools

thread_pool_c* rep_router_c::_thread_pool_by_type(uint32_t type, bool create) {
  ZKTR_ENTRY("rep_router_c::_thread_pool_by_type");
  static const char* const names[] = {"ReplicatorThread", "SendCommandThread", "SendFileThread"};
  static const char* const keys[] = {"NumberReplicatorThreads", "NumberSendCommandThreads", "NumberSendFileThreads"};
  static const uint64_t sizes[] = {10, 5, 10};
  if (type > 2) {
    ZKTR_PRINT(TR_ERROR, "Unknown thread pool type %u", type);
    return nullptr;
  }
  thread_pool_c* pool = pools[type].load();
  if (pool || !create) return pool;
  mtk_lock_c l(&pool_lock());
  pool = pools[type].load();
  if (!pool) {
    uint64_t size = sizes[type];
    if (cfg_value_c* v = cfg_find_value(keys[type], nullptr)) size = v->as_uint();
    pool = new thread_pool_c(names[type], size);
    pool->run();
    pools[type].store(pool);
  }
  return pool;
}

bool rep_router_c::add_executor(uint32_t type, thread_pool_task_executor_c* executor) {
  thread_pool_c* pool = _thread_pool_by_type(type, true);
  if (!pool) return false;
  const bool ok = pool->insert_task_executor(executor);
  pool->wake_up_dispatcher();
  return ok;
}

bool rep_router_c::remove_executor(uint32_t type, thread_pool_task_executor_c* executor) {
  if (type > 2) {
    ZKTR_ENTRY("rep_router_c::remove_executor");
    ZKTR_PRINT(TR_ERROR, "Unknown thread pool type %u", type);
    return false;
  }
  thread_pool_c* pool = _thread_pool_by_type(type, false);
  return pool && pool->remove_task_executor(executor);
}

bool rep_router_c::is_executor_inserted(thread_pool_task_executor_c* executor) {
  thread_pool_c* pool = _thread_pool_by_type(send_command_pool, false);
  return pool && pool->is_executor_inserted(executor);
}

bool rep_router_c::is_executor_inserted(uint32_t type, thread_pool_task_executor_c* executor) {
  thread_pool_c* pool = _thread_pool_by_type(type, false);
  return pool && pool->is_executor_inserted(executor);
}

void rep_router_c::wake_up_thread_dispatcher(uint32_t type) {
  if (thread_pool_c* pool = _thread_pool_by_type(type, true)) pool->wake_up_dispatcher();
}

bool rep_router_c::release_pools() {
  for (uint32_t type = 0; type < 3; ++type)
    if (thread_pool_c* pool = _thread_pool_by_type(type, false); pool && pool->curr_num_executors() != 0)
      return false;
  shut_down_pools();
  return true;
}

void rep_router_c::shut_down_pools() {
  ZKTR_ENTRY("rep_router_c::shut_down_pools");
  for (auto& slot : pools) {
    thread_pool_c* pool;
    {
      mtk_lock_c l(&pool_lock());
      pool = slot.exchange(nullptr);
    }
    // Joined outside the lock: a worker finishing its task may still ask for a pool.
    delete pool;
  }
}

// ===== construction

// The out-of-step table's view of its router.
class rep_router_c::out_of_step_owner_c : public out_of_step_c::owner_i {
 public:
  explicit out_of_step_owner_c(rep_router_c& router) : _router(router) {}
  bool sync_active() override {
    sync_stats_c* sync = _router.stats.get_sync_stats();
    return sync && sync->is_active();
  }
  bool request_resync(const out_of_step_c::request_s& request) override { return _router._ask_for_resync(request); }
  // On the pool from the first drop on: a scenario that never drops costs nothing.
  void wake(out_of_step_c& table) override {
    if (!is_executor_inserted(replicator_pool, &table))
      add_executor(replicator_pool, &table);
    else
      table.wake_up_dispatcher();
  }

 private:
  rep_router_c& _router;
};

rep_router_c::rep_router_c(uint32_t scenario_id, uint64_t host_index)
    : stats(scenario_id, host_index),
      cached_stats(scenario_id, host_index),
      _scenario_id(scenario_id),
      _host_index(host_index) {
  if (!vkf_index_tables()) scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  _papa = new rep_papa_connection_c(this);
  _thread_provider = new rep_thread_provider_c(this);
  add_executor(replicator_pool, _thread_provider);
  _out_of_step_owner = std::make_unique<out_of_step_owner_c>(*this);
  _out_of_step = std::make_unique<out_of_step_c>(*_out_of_step_owner);
}

rep_router_c::~rep_router_c() {
  remove_executor(replicator_pool, _out_of_step.get());
  remove_executor(replicator_pool, _thread_provider);
  clear_router(false);
  end_parent_callbacks();
  delete _thread_provider;
  delete _papa;
}

// ===== out of step

std::string rep_router_c::_host_name_of(uint64_t host) {
  mtk_lock_c l(&_conf_lock);
  if (!_conf) return std::to_string(host);
  std::string name = _conf->host_text(host_row::host, host);
  return name.empty() ? std::to_string(host) : name;
}

void rep_router_c::out_of_step(uint64_t host, const std::string& file, const std::string& reason) {
  ZKTR_ENTRY("rep_router_c::out_of_step");
  if (host == _host_index && is_master()) {
    // The master's own data are what the others follow.
    ZKTR_PRINT(TR_ERROR, "The master did not take %s (%s)\n", file.c_str(), reason.c_str());
    return;
  }
  // What the kid lacks may be in no name the record keeps (called under the
  // router's lock too: no disk write here).
  if (is_master()) changed_files_incomplete("a change for a replica was dropped", false);
  // Never synchronised and replicating while it lacks a change.
  if (host == _host_index)
    if (sync_stats_c* sync = stats.get_sync_stats()) sync->set_is_sync_and_replicated(false);
  if (_out_of_step->mark(host, file, reason)) _notify("WR00404", {_host_name_of(host), file, reason});
}

bool rep_router_c::is_out_of_step(uint64_t host) { return _out_of_step->is_out_of_step(host); }

bool rep_router_c::_ask_for_resync(const out_of_step_c::request_s& request) {
  ZKTR_ENTRY("rep_router_c::_ask_for_resync");
  // This host asks its parent; for a kid this host asks itself. The
  // parent's handling of "AutoSync" decides, as for any other request.
  const bool own = request.host == _host_index;
  uint64_t parent = 0;
  if (own) {
    mtk_lock_c l(&_conf_lock);
    if (!_conf || is_master()) return false;
    parent = _conf->parent_host_index(_host_index);
  }
  // Asked while the link is there: requests never pile up behind a lost one.
  bool linked = false;
  if (own) {
    linked = _papa->duplex() && _papa->duplex()->is_connected();
  } else {
    multi_reader_lock_c l(_router_lock);
    rep_kid_connection_c* k = _find_kid(request.host);
    linked = k && k->duplex() && k->duplex()->is_connected();
  }
  if (!linked) {
    ZKTR_PRINT(TR_LOG, "Host %llu has no connection to ask for its synchronisation: later\n",
               static_cast<unsigned long long>(request.host));
    return false;
  }
  z_command_c command(z_cmd::auto_sync, own ? 'R' : 'P', own ? parent : 0);
  command.set_id(utl_n::sequential_number());
  command.data()->add_generic_value("ForceResyc", false);
  command.data()->add_generic_value("ID", static_cast<unsigned long long>(request.host));
  command.data()->add_generic_value("out_of_step", true);
  if (own && !request.file.empty()) {
    command.data()->add_generic_value("File", request.file.c_str());
    command.data()->add_generic_value("Reason", request.reason.c_str());
  }
  send_command(command);
  return true;
}

void rep_router_c::on_sync_state(int32_t from, int32_t to) {
  auto active = [](int32_t s) { return s >= sync_stats_c::st_sync_with_parent && s <= sync_stats_c::st_sync_with_kids; };
  sync_stats_c* sync = stats.get_sync_stats();
  if (to == sync_stats_c::st_sync_with_parent && sync && sync->is_sync() && !_changed_only_sync)
    _out_of_step->sync_started(_host_index, _host_index);
  // A run that finishes passes through "stopped" (6) on its way to 5.
  if (to == sync_stats_c::st_sync_finished)
    _out_of_step->sync_ended(true);
  else if ((active(from) || from == sync_stats_c::st_stopped) && !active(to))
    _out_of_step->sync_ended(false);
}

bool rep_router_c::in_step_after_sync() { return _out_of_step->sync_replicated(_host_index); }

void rep_router_c::on_kid_connection_restored(uint64_t kid) { _out_of_step->connected(kid); }

void rep_router_c::move_kid_to_sync_mode(uint64_t kid) {
  // What was dropped for the kid until now is this synchronisation's to mend.
  _out_of_step->sync_started(kid, _host_index);
  _move_kid_to_connection_mode(kid, 1, false);
}

void rep_router_c::set_conf(scenario_conf_c* conf) {
  mtk_lock_c l(&_conf_lock);
  _conf = conf;
  if (conf) _configured_once = true;
}

void rep_router_c::_notify(const char* id, const std::vector<std::string>& params) {
  ZKTR_ENTRY("rep_router_c::_notify");
  std::string text;
  for (const auto& p : params) text += " [" + p + "]";
  ZKTR_PRINT(TR_ERROR, "Scenario %u host %u: %s%s", _scenario_id, static_cast<unsigned>(_host_index), id,
             text.c_str());
}

void rep_router_c::_spool_notify(void* router, const char* id, const std::vector<std::string>& params) {
  static_cast<rep_router_c*>(router)->_notify(id, params);
}

rep_kid_connection_c* rep_router_c::_new_kid_connection(uint64_t kid) {
  return new rep_kid_connection_c(this, kid, stats.kid_zknet_stats(kid));
}

kid_connector_i* rep_router_c::_new_kid_connector(rep_kid_connection_c* kid) {
  return new kid_connector_c(kid, kid->peer_index(), _conf);
}

std::string rep_router_c::_vm_folder() {
  std::string dir = mix_n::get_exe_dir() ? mix_n::get_exe_dir() : "";
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  dir += "\\vm\\" + std::to_string(_scenario_id) + "\\";
  return dir;
}

bool rep_router_c::_host_bool(uint32_t row) {
  mtk_lock_c l(&_conf_lock);
  return conf_host_flag(_conf, row, _host_index);
}

bool rep_router_c::_scenario_bool(uint32_t row) {
  mtk_lock_c l(&_conf_lock);
  return conf_flag(_conf, row);
}

std::string rep_router_c::_host_text(uint32_t row) {
  mtk_lock_c l(&_conf_lock);
  return _conf ? _conf->host_text(row, _host_index) : std::string();
}

// ===== run

void rep_router_c::_pre_write_lock_clear() {
  multi_reader_lock_c l(_router_lock);
  // A journal compressed for several kids under the reader lock gives up now,
  // instead of holding the writer for the whole compression; its kids are
  // left out of step.
  if (_spool) _spool->stop_event().set();
  _papa->stop_executors();
  for (auto& [k, kid] : _kids) kid->clear_kid_connection();
}

bool rep_router_c::init_router() {
  ZKTR_ENTRY("rep_router_c::init_router");
  if (is_master()) _clear_snapshots();
  _pre_write_lock_clear();
  retired_s old;
  {
    single_writer_lock_c w(_router_lock);
    _clear_router(false, old);
  }
  // The old spool is gone before the new one opens the same directory.
  _retire(old);
  retired_s failed;
  bool ok;
  {
    single_writer_lock_c w(_router_lock);
    ok = _init_router_locked(failed);
  }
  _retire(failed);
  return ok;
}

bool rep_router_c::_init_router_locked(retired_s& retired) {
  const int32_t state = stats.get_state();
  const bool keep = state == scenario_stats_c::st_suspend || state == scenario_stats_c::st_suspend_on_reboot;
  if (!keep) {
    mtk_lock_c l(&_conf_lock);
    const uint32_t mode = _conf ? _conf->config_mode() : 1;
    if (_conf && mode != 5 && mode != 3) clear_undo_journal_spool(_conf, _host_index);
  }
  std::string path;
  if (!_compose_and_check_spool_dir(path, !keep)) {
    _clear_router(true, retired);
    return false;
  }
  if (is_master()) _open_changed_files(path);
  uint64_t parent = papa_of_master;
  uint64_t grand_parent = 0;
  std::vector<uint64_t> children;
  {
    mtk_lock_c l(&_conf_lock);
    if (!is_master()) parent = _conf ? _conf->parent_host_index(_host_index) : 0;
    if (_conf && parent != papa_of_master) grand_parent = _conf->parent_host_index(parent);
    if (_conf)
      for (uint64_t c = _conf->first_child_host_index(_host_index); c; c = _conf->next_sibling_host_index(c))
        children.push_back(c);
  }
  _spool_ref = std::make_shared<router_spool_c>(this, path.c_str());
  _spool = _spool_ref.get();
  _spool->set_notify(&rep_router_c::_spool_notify, this);
  if (!_spool->is_current_spool_size_permitted() && (_scenario_bool(scenario_row::stop_scenario) || is_master())) {
    _notify(grand_parent ? "CR01501" : "CR00404", {});
    return false;
  }
  _papa->init(parent, nullptr);
  for (uint64_t c : children) {
    rep_kid_connection_c* kid = _new_kid_connection(c);
    kid->reset_journal_numbering();
    _kids.emplace_back(c, std::shared_ptr<rep_kid_connection_c>(kid));
  }
  _init_routing_table();
  _thread_provider->set_file_processing(true);
  {
    mtk_lock_c l(&_stop_lock);
    _stop_requests = 0;
  }
  // One identifier per run (appending would make a path of several runs).
  _run_id = new_run_id();
  // Hosts still out of step from before ask again in this run.
  if (_out_of_step->any()) _out_of_step_owner->wake(*_out_of_step);
  return true;
}

void rep_router_c::clear_router(bool disconnect) {
  // No request leaves a router that is not running.
  remove_executor(replicator_pool, _out_of_step.get());
  _pre_write_lock_clear();
  _papa->send_queued_commands();
  // Before the writer lock: closing waits for the link's receiving thread,
  // which may be waiting for the router's lock to route what the parent sent.
  if (disconnect) _papa->disconnect_papa();
  retired_s retired;
  {
    single_writer_lock_c w(_router_lock);
    _clear_router(true, retired);
  }
  _retire(retired);
  // The spool that would have listed them is gone with the run.
  _held_job_data->clear();
}

void rep_router_c::end_parent_callbacks() { _papa->end_router_callbacks(); }

void rep_router_c::_clear_router(bool clear_commands, retired_s& retired) {
  // The retired spool's journals go unacknowledged.
  _hold_changed_files();
  if (_spool) _spool->stop_event().set();
  _papa->clear_papa_connection(false);  // a replica's link was closed before the writer lock
  _thread_provider->thread_provider_clear(clear_commands);
  _routing.clear();
  for (auto& [k, kid] : _kids) retired.kids.push_back(kid);
  _kids.clear();
  if (_spool_ref) retired.spools.push_back(std::move(_spool_ref));
  _spool_ref.reset();
  _spool = nullptr;
  ++_run_number;
}

void rep_router_c::_retire(retired_s& retired) {
  // Outside the router lock: a kid's end waits for its senders and its
  // receiver, which may be waiting for that lock to route what the kid sent.
  // A kid someone still talks to (forward_rotate_report_to_kids) ends with
  // the last holder, who holds the spool as long.
  retired.kids.clear();
  // A compression still running holds its spool until it ends.
  retired.spools.clear();
}

void rep_router_c::_on_service_stop() { _thread_provider->thread_provider_clear(true); }

void rep_router_c::_init_routing_table() {
  ZKTR_ENTRY("rep_router_c::_init_routing_table");
  _routing.clear();
  _routing.emplace_back(papa_of_master, _papa);
  mtk_lock_c l(&_conf_lock);
  if (!_conf) return;
  for (uint64_t a = 1; a; a = _conf->next_host_index(a)) {
    if (a == _host_index) continue;
    rep_connection_base_c* via = nullptr;
    for (uint64_t b = a; b && !via;) {
      if (rep_kid_connection_c* k = _find_kid(b)) {
        via = k;
        break;
      }
      b = b == 1 ? 0 : _conf->parent_host_index(b);
    }
    _routing.emplace_back(a, via ? via : static_cast<rep_connection_base_c*>(_papa));
  }
}

rep_connection_base_c* rep_router_c::_find_sender(uint64_t index) {
  for (auto& [k, c] : _routing)
    if (k == index) return c;
  return nullptr;
}

rep_kid_connection_c* rep_router_c::_find_kid(uint64_t index) {
  for (auto& [k, kid] : _kids)
    if (kid->peer_index() == index) return kid.get();
  return nullptr;
}

std::shared_ptr<rep_kid_connection_c> rep_router_c::kid(uint64_t index) {
  multi_reader_lock_c l(_router_lock);
  for (auto& [k, c] : _kids)
    if (c->peer_index() == index) return c;
  return nullptr;
}

uint64_t rep_router_c::route_of(uint64_t host) {
  multi_reader_lock_c l(_router_lock);
  rep_connection_base_c* c = _find_sender(host);
  return c ? c->peer_index() : 0;
}

size_t rep_router_c::kids_num() {
  multi_reader_lock_c l(_router_lock);
  return _kids.size();
}

bool rep_router_c::is_kid_disconnected(uint64_t index) {
  multi_reader_lock_c l(_router_lock);
  rep_kid_connection_c* k = _find_kid(index);
  return k && k->is_disconnected();
}

bool rep_router_c::is_kid_supended(uint64_t index) {
  multi_reader_lock_c l(_router_lock);
  rep_kid_connection_c* k = _find_kid(index);
  return k && k->is_suspended();
}

void rep_router_c::start_connects_to_replicas() {
  multi_reader_lock_c l(_router_lock);
  for (auto& [k, kid] : _kids) kid->start_connecting();
}

void rep_router_c::prohibit_reconnect_with_kids() {
  multi_reader_lock_c l(_router_lock);
  _reconnect_prohibited = true;
  for (auto& [k, kid] : _kids) kid->prohibit_reconnect();
}

rep_router_c::held_kids_s rep_router_c::_hold_kids() {
  held_kids_s held;
  multi_reader_lock_c l(_router_lock);
  held.spool = _spool_ref;
  for (auto& [k, c] : _kids) held.kids.push_back(c);
  return held;
}

void rep_router_c::suspend_file_processing() {
  _thread_provider->set_file_processing(false);
  // Each kid tells the router itself; its suspend waits for its senders' runs.
  const held_kids_s held = _hold_kids();
  for (const auto& kid : held.kids) kid->suspend_file_sending();
}

void rep_router_c::resume_file_processing(bool resume_kids) {
  _thread_provider->set_file_processing(true);
  if (!resume_kids) return;
  const held_kids_s held = _hold_kids();
  for (const auto& kid : held.kids) {
    if (!kid->is_suspended()) continue;
    if (kid->sync_mode() == 3) {
      ZKTR_ENTRY("rep_router_c::resume_file_processing");
      ZKTR_PRINT(TR_DEBUG, "kid connection is unknown, can't resume");
      continue;
    }
    kid->resume_file_sending();
  }
}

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
      bool pending = false;
      if (stats.get_state(&pending) != scenario_stats_c::st_stop) {
        stats.set_state(scenario_stats_c::st_stop, true);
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

// ===== files

z_receiver_c* rep_router_c::receiver() { return _papa->duplex(); }

std::string rep_router_c::spool_dir() {
  multi_reader_lock_c l(_router_lock);
  return _spool ? _spool->directory() : std::string();
}

spool_file_c* rep_router_c::add_file_to_spool(const char* path) {
  multi_reader_lock_c l(_router_lock);
  return _spool ? _spool->add_file_to_spool(path) : nullptr;
}

bool rep_router_c::_compose_and_check_spool_dir(std::string& path, bool empty_it) {
  ZKTR_ENTRY("rep_router_c::_compose_and_check_spool_dir");
  std::string base;
  if (cfg_value_c* v = cfg_find_value("SpoolDirectory", nullptr); v && v->current_string())
    base = v->current_string();
  if (base.empty()) base = _host_text(host_row::spool_directory);
  if (base.empty()) {
    char tmp[path_n::max_path] = "";
    utl_n::get_tmp_dir(tmp);
    base = tmp;
  }
  if (base.size() > 4096) base.resize(4096);
  if (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  path = base + "/spool/" + std::to_string(_scenario_id) + "_" + std::to_string(_host_index);
  _spool_text = base + "/spool";
  _vaze_text = base + "/vaze";
  _layout_text = base + "/layout";
  if (!file_manipulation_n::create_directory(path.c_str(), false, false)) {
    _notify("CR00007", {path});
    return false;
  }
  if (empty_it) file_manipulation_n::remove_dir_content(path.c_str(), false);
  return true;
}

bool rep_router_c::set_spool_directory(const char* base) {
  ZKTR_ENTRY("rep_router_c::set_spool_directory");
  if (!base) return false;
  std::string path;
  {
    single_writer_lock_c w(_router_lock);
    if (!_spool) return false;
    path = std::string(base) + "/spool/" + std::to_string(_scenario_id) + "_" + std::to_string(_host_index);
    _spool_text = std::string(base) + "/spool";
    _vaze_text = std::string(base) + "/vaze";
    _layout_text = std::string(base) + "/layout";
    _spool->set_directory(path.c_str());
    // A spool inside a replicated root directory must not replicate itself.
    mtk_lock_c l(&_conf_lock);
    if (_conf) {
      static const std::string stat_cache = [] {
        cfg_value_c* v = cfg_find_value("StatCachePath", nullptr);
        std::string dir = v && v->current_string() ? v->current_string() : "";
        if (dir.empty() && mix_n::get_exe_dir()) dir = mix_n::get_exe_dir();
        return dir + "/StatCache";
      }();
      const uint64_t count = _conf->master_root_dir_count();
      for (uint64_t i = 0; i < count; ++i) {
        root_dir_c root;
        if (!_conf->copy_root_dir(i, _host_index, root) || !root.path()) continue;
        if (!path_n::is_file_in_dir(root.path(), base, false, true)) continue;
        ptr_string_list_c paths;
        for (const std::string* p : std::initializer_list<const std::string*>{&_spool_text, &_vaze_text, &_layout_text, &stat_cache})
          paths.append(p->c_str(), nullptr);
        if (root._add_temp_exclude_filt(&paths) > 0) _conf->set_root_dir(i, _host_index, root);
        break;
      }
    }
  }
  return file_manipulation_n::create_directory(path.c_str(), false, false);
}

bool rep_router_c::create_spool_file_name(int32_t kind, uint32_t scenario_id, uint64_t host_index, char* buffer,
                                          uint32_t number) {
  ZKTR_ENTRY("rep_router_c::create_spool_file_name");
  if (!buffer) return false;
  const unsigned id = scenario_id;
  const unsigned host = static_cast<unsigned>(host_index);
  const char* ext = z_file_c::file_extension(kind);
  const size_t size = path_n::max_path;
  // A name cut at the buffer's end would name another file: refused instead.
  auto fits = [&](int n) { return n >= 0 && static_cast<size_t>(n) < size; };
  auto config_dir = [&] {
    char dir[4096] = "";
    _get_config_dir(dir);
    return std::string(dir);
  };
  switch (kind) {
    case zft_config:
    case zft_repl_state:
      return fits(snprintf(buffer, size, "%s/%u_%u.%s", config_dir().c_str(), id, host, ext));
    case zft_group_config:
      return fits(snprintf(buffer, size, "%s/%u.%s", config_dir().c_str(), id, ext));
    case zft_cloud_config:
      return fits(snprintf(buffer, size, "%s/cloud_config.%s", config_dir().c_str(), ext));
    case zft_updated_config:
      return fits(snprintf(buffer, size, "%s/%u_%u_updated.%s", config_dir().c_str(), id, host, ext));
    case zft_p2v_metadata: {
      std::string dir = _vm_folder();
      std::replace(dir.begin(), dir.end(), '\\', '/');
      if (!dir.empty() && dir.back() == '/') dir.pop_back();
      return fits(snprintf(buffer, size, "%s/fullsys.%s", dir.c_str(), ext));
    }
    case zft_sync_file: {
      mtk_lock_c l(&_conf_lock);
      const char* root = _conf ? _conf->get_root_dir_path(number, _host_index) : nullptr;
      if (!root || !*root) return false;
      char dir[path_n::max_path];
      if (std::strlen(root) + std::strlen("/.zktmp") >= sizeof dir) return false;
      path_n::combine_full_path(dir, "%s/%s", root, ".zktmp");
      return fits(snprintf(buffer, size, "%s/%u_%u.%s", dir, id, host, ext));
    }
    case zft_system_state:
    case zft_dr_info: {
      std::unique_ptr<z_file_handler_base_c> handler(z_file_handler_factory_n::create(kind, this));
      return handler && handler->make_file_name(kind, scenario_id, static_cast<uint32_t>(host_index), buffer, false);
    }
    default:
      break;
  }
  const std::string spool = spool_dir();
  if (spool.empty()) return false;
  switch (kind) {
    // Several of these wait in the spool at once: the number tells them apart.
    case zft_jour_map:
    case zft_jour_consolidate_map:
    case zft_jour_event_items:
    case zft_dir_snapshot:
    case zft_jour_bookmark:
    case zft_hardlink_info:
      return fits(snprintf(buffer, size, "%s/%u_%u_%u.%s", spool.c_str(), id, host, number, ext));
    case zft_sps_iis_config:
      return fits(snprintf(buffer, size, "%s/sps_config_%u_%u.%s", spool.c_str(), id, host, ext));
    case zft_iis_metabase_config:
      return fits(snprintf(buffer, size, "%s/iis_metabase_%u_%u.%s", spool.c_str(), id, host, ext));
    case zft_registry_sync:
      return fits(snprintf(buffer, size, "%s/reg/compress/%u.%s", spool.c_str(), id, ext));
    default:
      return fits(snprintf(buffer, size, "%s/%u_%u.%s", spool.c_str(), id, host, ext));
  }
}

uint32_t rep_router_c::_get_ref_counter(int32_t route, uint64_t recipient, uint64_t source) {
  const z_c probe(route, recipient);
  const z_route_s r = z_route(probe, _host_index, _papa->peer_index(), source);
  // A file made here is not held for this host.
  const uint32_t count = source != _host_index && r.here ? 1 : 0;
  if (r.toward_recipient) return _find_sender(recipient) ? count + 1 : 0;
  return count + r.kid_copies(static_cast<uint32_t>(_kids.size()));
}

bool rep_router_c::send_file(int32_t kind, const char* path, z_data_c* values, int32_t route, uint64_t recipient) {
  ZKTR_ENTRY("rep_router_c::send_file");
  compression_s job;
  z_file_c message(kind, path, route, recipient);
  message.set_compr(0);
  if (values && message.data()) message.data()->copy(*values);
  const int64_t size = rep_spool_c::measure(path);
  // Its names are durable before the journal can be acknowledged.
  const uint64_t mark = _note_changed_names(kind, path);
  spool_check_s check;
  {
    multi_reader_lock_c l(_router_lock);
    const uint32_t holders = _get_ref_counter(route, recipient, _host_index);
    if (!holders || !_spool) {
      ZKTR_PRINT(TR_ERROR, "Unable to determine recipients for file %s", path ? path : "");
      return false;
    }
    z_spool_file_c* f = _spool->list_z_file(message, holders, size);
    if (mark) _listed_mark = mark;
    if (mark && f) f->set_changed_note(mark);
    check.spool = _spool_ref;
    if (_route_or_prepare_compression(f, _host_index, job)) return true;
  }
  _compress_and_route(job);
  return true;
}

bool rep_router_c::send_file(content_map_c* map, z_data_c* values) {
  ZKTR_ENTRY("rep_router_c::send_file");
  compression_s job;
  const uint64_t mark = _note_changed_names(zft_jour_map, nullptr, map);
  spool_check_s check;
  {
    multi_reader_lock_c l(_router_lock);
    const uint32_t holders = _get_ref_counter('A', 0, _host_index);
    if (!holders || !_spool) {
      ZKTR_PRINT(TR_ERROR, "Unable to determine recipients for file %s", "map");
      delete map;
      return false;
    }
    z_spool_file_c* f = _spool->list_z_file(zft_jour_map, map, values, holders);
    if (mark) _listed_mark = mark;
    if (mark && f) f->set_changed_note(mark);
    check.spool = _spool_ref;
    if (_route_or_prepare_compression(f, _host_index, job)) return true;
  }
  _compress_and_route(job);
  return true;
}

bool rep_router_c::send_file(z_file_c& file) {
  ZKTR_ENTRY("rep_router_c::send_file");
  compression_s job;
  const int64_t size = rep_spool_c::measure(file.file_name());
  _note_changed_names(file.type(), file.file_name());
  spool_check_s check;
  {
    multi_reader_lock_c l(_router_lock);
    const uint32_t holders = _get_ref_counter(file.route(), file.recipient_id(), _host_index);
    if (!holders || !_spool) {
      ZKTR_PRINT(TR_ERROR, "Unable to determine recipients for file %s", file.file_name() ? file.file_name() : "");
      return false;
    }
    z_spool_file_c* f = _spool->list_z_file(file, holders, size);
    check.spool = _spool_ref;
    if (_route_or_prepare_compression(f, _host_index, job)) return true;
  }
  _compress_and_route(job);
  return true;
}

void rep_router_c::_no_route_for_file(z_spool_file_c* file, uint64_t recipient) {
  const char* kind = z_file_c::name_by_file_type(file->kind());
  _notify("ER00011", {kind ? kind : "", file->name(), std::to_string(recipient)});
  file->release();
}

void rep_router_c::_put_z_spool_file_in_sending_queues(z_spool_file_c* file, uint64_t source) {
  const z_route_s route = z_route(file->message(), _host_index, _papa->peer_index(), source);
  for (auto& [k, kid] : _kids)
    if (route.to_kid(kid->peer_index(), source)) kid->add_file_for_send(file);
  if (route.toward_recipient) _send_toward_recipient(file, source, false);
}

// A file that came from the recipient's own direction has nowhere to go.
void rep_router_c::_send_toward_recipient(z_spool_file_c* file, uint64_t source, bool compress_while_sending) {
  ZKTR_ENTRY("rep_router_c::_send_toward_recipient");
  const uint64_t recipient = file->message().recipient_id();
  rep_connection_base_c* via = _find_sender(recipient);
  if (!via) {
    _no_route_for_file(file, recipient);
  } else if (via->peer_index() == source) {
    ZKTR_PRINT(TR_ERROR, "Received file %s for recipient %u", file->name().c_str(),
               static_cast<unsigned>(recipient));
    file->release();
  } else {
    if (compress_while_sending) file->message().set_compr(z_file_c::compr_while_sending);
    via->add_file_for_send(file);
  }
}

bool rep_router_c::_route_or_prepare_compression(z_spool_file_c* file, uint64_t source, compression_s& job) {
  if (!file) return true;
  const bool compress = _host_bool(host_row::compress);
  if (!compress || file->message().compr() == z_file_c::compr_package) {
    _put_z_spool_file_in_sending_queues(file, source);
    return true;
  }
  const uint32_t kids = static_cast<uint32_t>(_kids.size());
  const z_route_s route = z_route(file->message(), _host_index, _papa->peer_index(), source);
  if (route.kids != z_route_s::kids_e::none && kids > 1) {
    // Several kids share one compressed copy, made outside the lock.
    job.file = file;
    job.source = source;
    job.copies = route.kid_copies(kids);
    job.toward_recipient = route.toward_recipient;
    for (auto& [k, kid] : _kids)
      if (route.to_kid(kid->peer_index(), source)) job.kids.push_back(kid->peer_index());
    job.spool = _spool_ref;
    job.run = _run_number;
    return false;
  }
  if (route.kids != z_route_s::kids_e::none) {
    // One child compresses while sending.
    if (kids == 1) file->message().set_compr(z_file_c::compr_while_sending);
    for (auto& [k, kid] : _kids)
      if (route.to_kid(kid->peer_index(), source)) kid->add_file_for_send(file);
  }
  if (route.toward_recipient) _send_toward_recipient(file, source, true);
  return true;
}

bool rep_router_c::_compress_and_route(compression_s& job) {
  ZKTR_ENTRY("rep_router_c::_compress_and_route");
  z_spool_file_c* file = job.file;
  const std::string name = file->name();
  z_spool_file_c* target = job.spool ? job.spool->compress_z_file(file, job.copies) : nullptr;
  {
    multi_reader_lock_c l(_router_lock);
    if (job.run == _run_number) {
      // The kids' holders go to the copy, or with the failed copy.
      for (uint32_t i = 0; i < job.copies; ++i) file->release();
      if (target) {
        uint32_t given = 0;
        for (uint64_t index : job.kids)
          if (rep_kid_connection_c* kid = _find_kid(index)) {
            kid->add_file_for_send(target);
            ++given;
          }
        for (; given < job.copies; ++given) target->release();
      } else {
        // None of them gets it.
        for (uint64_t index : job.kids) out_of_step(index, name, "it could not be compressed");
      }
      if (job.toward_recipient) _send_toward_recipient(file, job.source, true);
      return true;
    }
  }
  // A Run or Stop came meanwhile: the kids it was for are gone and the spool
  // is another run's, which may have saved the file; it stays on disk.
  if (target)
    for (uint32_t i = 0; i < job.copies; ++i) target->release();
  const uint32_t held = job.copies + (job.toward_recipient ? 1 : 0);
  for (uint32_t i = 0; i < held; ++i) file->release_do_not_delete_file();
  for (uint64_t index : job.kids) out_of_step(index, name, "it could not be compressed");
  return false;
}

void rep_router_c::_on_receive_file(z_file_c& file, uint64_t source, bool take) {
  ZKTR_ENTRY("rep_router_c::_on_receive_file");
  const char* kind = z_file_c::name_by_file_type(file.type());
  const char* name = file.file_name() ? file.file_name() : "";
  // Its bytes if the receiver kept them: the entry's, or gone with the file.
  std::shared_ptr<const job_bytes_c> bytes = file.type() == zft_sync_job_data ? _held_job_data->take(name) : nullptr;
  if (stats.get_state() == scenario_stats_c::st_stop) {
    multi_reader_lock_c l(_router_lock);
    if (_spool)
      ZKTR_PRINT(TR_ERROR, "Received file %s in stop (%s)", kind ? kind : "", name);
    else
      ZKTR_PRINT(TR_ERROR, "Received file %s while non existing spool.(%s)", kind ? kind : "", name);
    return;
  }
  // The disk is read before the lock and the spool's limits checked after it:
  // a slow spool disk holds up no Run, Stop or other reader of the router.
  const int64_t size = rep_spool_c::measure(file.file_name());
  spool_check_s check;
  multi_reader_lock_c l(_router_lock);
  if (!_spool) {
    ZKTR_PRINT(TR_ERROR, "Received file %s while non existing spool.(%s)", kind ? kind : "", name);
    return;
  }
  const uint32_t holders = _get_ref_counter(file.route(), file.recipient_id(), source);
  if (!holders) {
    _notify("ER00011", {kind ? kind : "", name, std::to_string(file.recipient_id())});
    return;
  }
  if (file.type() == zft_registry_sync) return;
  if (file.type() == zft_jour_bookmark) {
    bool start = false;
    if (!file.data() || !file.data()->get_generic_value("Start_vs_finish", start))
      ZKTR_PRINT(TR_ERROR,
                 "missing data %s for bookmark journal %s. ASSUMING start journal bookmark. _on_receive_file",
                 "Start_vs_finish", name);
  }
  _take_parent_numbering(file);
  z_spool_file_c* f =
      take ? _spool->list_z_file(std::move(file), holders, size) : _spool->list_z_file(file, holders, size);
  f->set_bytes(std::move(bytes));
  check.spool = _spool_ref;
  if (!_hand_on_at_once(f, source)) _thread_provider->add_file(source, f);
}

bool rep_router_c::_hand_on_at_once(z_spool_file_c* file, uint64_t source) {
  const int32_t kind = file->kind();
  // Without kids nothing is compressed outside the lock; journals and the
  // rest keep the queue's thread.
  if ((kind != zft_sync_job && kind != zft_sync_job_data) || !_kids.empty()) return false;
  uint64_t parent = 0;
  {
    mtk_lock_c l(&_conf_lock);
    if (_conf) parent = _conf->parent_host_index(_host_index);
  }
  if (!file->message().is_my_z(_host_index, parent) || !_thread_provider->begin_at_once()) return false;
  rep_router_c::compression_s job;
  _route_or_prepare_compression(file, source, job);
  on_new_file(source, file);
  _thread_provider->end_at_once();
  return true;
}

// The parent numbered its journals for this host; this host's own kid senders
// number them again for their kids under the same keys, on the one message
// they share with the executor. The parent's numbers move aside before the
// file is shared, so neither overwrites the other's.
void rep_router_c::_take_parent_numbering(z_file_c& file) {
  auto* data = file.data();
  if (!data) return;
  unsigned long long id = 0;
  bool reset = false;
  // Whatever a grandparent's numbers came along stop here too.
  const bool numbered = data->get_generic_value("journal_sequence_id", id);
  const bool resets = data->get_generic_value("reset_journal_sequence_id", reset);
  if (!numbered && !resets) return;
  data->add_generic_value("parent_journal_sequence_id", id);
  data->add_generic_value("parent_reset_journal_sequence_id", reset);
  data->add_generic_value("journal_sequence_id", 0ull);
  data->add_generic_value("reset_journal_sequence_id", false);
}

void rep_router_c::clear_router_file_queue() { _thread_provider->clear_files(); }

// ===== suspended state

bool rep_router_c::state_to_xml(xml_item_c* root) {
  if (!root) return false;
  multi_reader_lock_c l(_router_lock);
  if (_spool) {
    auto* spool = new xml_item_c("Spool");
    router_append_child(root, spool);
    if (!_spool->to_xml(spool)) return false;
  }
  auto* files = new xml_item_c("ReplicatorFiles");
  router_append_child(root, files);
  if (!_thread_provider->files_to_xml(files)) return false;
  for (auto& [k, kid] : _kids) {
    auto* item = new xml_item_c("Replica");
    router_append_child(root, item);
    if (!kid->to_xml(item)) return false;
    item->set_attribute("PeerIndex", static_cast<unsigned long long>(k));
  }
  return true;
}

bool rep_router_c::state_from_xml(xml_item_c* root) {
  ZKTR_ENTRY("rep_router_c::state_from_xml");
  if (!root) return false;
  multi_reader_lock_c l(_router_lock);
  auto child = [&](const char* name) -> xml_item_c* {
    for (xml_item_c* i = root->first_child_item(); i; i = i->next_sibling_item())
      if (i->name_equals(name)) return i;
    return nullptr;
  };
  xml_item_c* spool = child("Spool");
  if (!spool || !_spool || !_spool->from_xml(spool)) return false;
  xml_item_c* files = child("ReplicatorFiles");
  if (!files || !_thread_provider->files_from_xml(files, _spool)) return false;
  if (_kids.empty()) return true;
  for (xml_item_c* i = root->first_child_item(); i; i = i->next_sibling_item()) {
    if (!i->name_equals("Replica")) continue;
    labeled_value_c* peer = i->find_attribute("PeerIndex");
    rep_kid_connection_c* kid = peer ? _find_kid(peer->as_uint64()) : nullptr;
    if (!kid || !kid->from_xml(i, _spool)) return false;
  }
  return true;
}

// ===== kid operations

void rep_router_c::_for_kids(uint64_t kid, const std::function<void(rep_kid_connection_c*)>& f) {
  multi_reader_lock_c l(_router_lock);
  for (auto& [k, c] : _kids) {
    if (kid && c->peer_index() != kid) continue;
    f(c.get());
    if (kid) break;
  }
}

void rep_router_c::_move_kid_to_connection_mode(uint64_t kid, int mode, bool flag) {
  _for_kids(kid, [&](rep_kid_connection_c* c) { c->change_sync_state(mode, flag); });
}

void rep_router_c::move_kid_to_rcv_answer_of_sync(uint64_t kid, bool value) {
  _for_kids(kid, [&](rep_kid_connection_c* c) { c->set_rcv_answer_of_sync(value); });
}

bool rep_router_c::is_kid_rcv_answer_sync_with_parent(uint64_t kid) {
  multi_reader_lock_c l(_router_lock);
  rep_kid_connection_c* c = _find_kid(kid);
  return !c || c->is_rcv_answer_of_sync();
}

void rep_router_c::abort_kid_sync_files_sending(uint64_t kid, bool value) {
  _for_kids(kid, [&](rep_kid_connection_c* c) { c->abort_sync_files_sending(value); });
}

void rep_router_c::abort_kid_files_sending(uint64_t kid) {
  _for_kids(kid, [&](rep_kid_connection_c* c) { c->abort_files_sending(); });
}

void rep_router_c::clear_kid_sync_files_queue(uint64_t kid, bool value) {
  _for_kids(kid, [&](rep_kid_connection_c* c) { c->clear_sync_files_queue(value); });
}

void rep_router_c::_bookmark_modif_during_sync_replicated(uint64_t kid, uint64_t value, bool flag) {
  if (!kid) return;
  _out_of_step->sync_replicated(kid);
  _for_kids(kid, [&](rep_kid_connection_c* c) { c->add_jrnl_bookmark(false, value, flag); });
}

bool rep_router_c::try_clear_files_queue(uint64_t parent, int32_t kind_group, bool flag) {
  ZKTR_ENTRY("rep_router_c::try_clear_files_queue");
  multi_reader_lock_c l(_router_lock);
  for (auto& [k, c] : _kids) {
    uint64_t kid_parent = 0;
    {
      mtk_lock_c cl(&_conf_lock);
      if (_conf && _conf->host_tree())
        kid_parent = _conf->parent_host_index(k);
      else
        ZKTR_PRINT(TR_ERROR, "VKF tree is missing");
    }
    if (kid_parent != parent) continue;
    if (!c->try_clear_send_files_by_type(kind_group, flag)) return false;
  }
  return true;
}

void rep_router_c::clear_router_spool_file(const char* tmp_dir, uint16_t port) {
  if (!tmp_dir) return;
  const std::string path = std::string(tmp_dir) + "/recv_" + std::to_string(port) + "/" + std::to_string(_scenario_id);
  file_manipulation_n::remove_path(path.c_str());
}

// ===== files to the kids

void rep_router_c::forward_rotate_report_to_kids(z_data_c& values) {
  utl_stream_c reason;
  if (!values.get_generic_value("Reason", reason) || reason.length() == 0) return;
  z_command_c rotate(z_cmd::rotate_report, 'P', 0);
  rotate.data()->add_generic_value("Reason", reason.c_str());
  // Sent synchronously, outside the router lock: the kids are taken under it
  // and held, with the spool their senders use, so that a Stop or Run that
  // clears the router meanwhile leaves them to end here.
  std::shared_ptr<router_spool_c> spool;
  std::vector<std::shared_ptr<rep_kid_connection_c>> kids;
  {
    multi_reader_lock_c l(_router_lock);
    spool = _spool_ref;
    for (auto& [k, c] : _kids) kids.push_back(c);
  }
  for (const auto& c : kids)
    if (c->duplex()->is_connected()) c->duplex()->send_command_sync(rotate, nullptr);
  kids.clear();  // before the spool
}

bool rep_router_c::send_file(content_map_c* map, z_data_c* values, const std::vector<uint64_t>& listed, bool for_listed) {
  ZKTR_ENTRY("rep_router_c::send_file");
  compression_s job;
  _note_changed_names(zft_jour_consolidate_map, nullptr);
  spool_check_s check;
  {
    multi_reader_lock_c l(_router_lock);
    uint32_t holders = 0;
    for (auto& [k, c] : _kids) {
      const bool in = std::find(listed.begin(), listed.end(), k) != listed.end();
      holders += in == for_listed;
    }
    if (!holders || !_spool) {
      ZKTR_PRINT(TR_ERROR, "Unable to determine recipients for file %s", "consolidated map");
      delete map;
      return false;
    }
    z_spool_file_c* f = _spool->list_z_file(zft_jour_consolidate_map, map, values, holders);
    check.spool = _spool_ref;
    if (_route_or_prepare_compression(f, listed, for_listed, job)) return true;
  }
  _compress_and_route(job);
  return true;
}

bool rep_router_c::_route_or_prepare_compression(z_spool_file_c* file, const std::vector<uint64_t>& listed,
                                                 bool for_listed, compression_s& job) {
  auto receives = [&](uint64_t k) {
    const bool in = std::find(listed.begin(), listed.end(), k) != listed.end();
    return in == for_listed;
  };
  std::vector<uint64_t> receivers;
  for (auto& [k, c] : _kids)
    if (receives(k)) receivers.push_back(k);
  if (_host_bool(host_row::compress) && file->message().compr() != z_file_c::compr_package) {
    if (receivers.size() == 1) {
      file->message().set_compr(z_file_c::compr_while_sending);
    } else if (receivers.size() > 1) {
      job.file = file;
      job.copies = static_cast<uint32_t>(receivers.size());
      job.kids = std::move(receivers);
      job.spool = _spool_ref;
      job.run = _run_number;
      return false;
    }
  }
  for (auto& [k, c] : _kids)
    if (receives(k)) c->add_file_for_send(file);
  return true;
}

