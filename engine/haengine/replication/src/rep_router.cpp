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
#include <utility>

#include "mtk/mix.h"
#include "platform/signal_stack.h"
#include "platform/volumes.h"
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

void rep_router_c::own_copy_lost(const std::string& what, const std::string& reason) {
  ZKTR_ENTRY("rep_router_c::own_copy_lost");
  if (is_master()) return;
  // Asked before this host goes on: the parent's record then says "every
  // file" before any resynchronisation it starts for this host reads it.
  const bool asked = _ask_for_resync({_host_index, what, reason});
  if (sync_stats_c* sync = stats.get_sync_stats()) sync->set_is_sync_and_replicated(false);
  if (_out_of_step->mark(_host_index, what, reason, asked))
    _notify("WR00404", {_host_name_of(_host_index), what, reason});
}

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
  // A recovery works in the folder of the scenario whose machine it restores,
  // a backward run in its forward scenario's: the disks and package are there.
  uint64_t id = _scenario_id;
  {
    mtk_lock_c l(&_conf_lock);
    const uint32_t mode = _conf ? _conf->config_mode() : 0;
    if (mode == VKF_MODE_RECOVERY || mode == VKF_MODE_BACKWARD) {
      vkf_value_c v;
      _conf->get_scenario_data(mode == VKF_MODE_RECOVERY ? scenario_row::original_id : scenario_row::descendant_id, v);
      if (!v.lookup_failed() && v.as_uint() != 0) id = v.as_uint();
    }
  }
  return _vm_folder_of(id);
}

std::string rep_router_c::_vm_folder_of(uint64_t id) {
  std::string dir = mix_n::get_exe_dir() ? mix_n::get_exe_dir() : "";
  // On a drive where one holds the engine's directory: the machine's volumes
  // are mounted in folders of this one, and mount folders lie on drives.
  std::string on_drive;
  if (!dir.empty() && dir[0] == '/' && plat::host_to_engine_path(dir, &on_drive)) dir = on_drive;
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  dir += "\\vm\\" + std::to_string(id) + "\\";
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
  // The kids are taken under the reader lock and cleared after it: taking a
  // sender out of its pool waits for its run, which may wait on a slow peer.
  std::vector<std::shared_ptr<rep_kid_connection_c>> kids;
  {
    multi_reader_lock_c l(_router_lock);
    // A journal compressed for several kids under the reader lock gives up
    // now, instead of holding the writer for the whole compression; its kids
    // are left out of step.
    if (_spool) _spool->stop_event().set();
    kids.reserve(_kids.size());
    for (auto& [k, kid] : _kids) kids.push_back(kid);
  }
  _papa->stop_executors();
  for (const std::shared_ptr<rep_kid_connection_c>& kid : kids) kid->clear_kid_connection();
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
  // which may be waiting for the router's lock to route what the parent sent,
  // or for room for job data the stopped run's applier would have freed.
  _held_job_data->end_waits();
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
  // Cleared once the lock is released (_retire); a replica's link was closed
  // before the writer lock.
  retired.papa = true;
  retired.queued = _thread_provider->take_queued(clear_commands);
  _routing.clear();
  for (auto& [k, kid] : _kids) retired.kids.push_back(kid);
  _kids.clear();
  if (_spool_ref) retired.spools.push_back(std::move(_spool_ref));
  _spool_ref.reset();
  _spool = nullptr;
  ++_run_number;
}

void rep_router_c::_retire(retired_s& retired) {
  // The queue's files released while their spool is still held.
  retired.queued.release();
  if (std::exchange(retired.papa, false)) _papa->clear_papa_connection(false);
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
