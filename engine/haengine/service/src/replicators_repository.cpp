#include "service/replicators_repository.h"

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cctype>
#include <chrono>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mtk/mix.h"
#include "platform/clock.h"
#include "platform/thread_id.h"
#include "platform/volumes.h"
#include "replication/multi_scenario_stats.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_env.h"
#include "ms_cluster/ms_cluster.h"
#include "haengine_notifier/notifier.h"
#include "service/rep_conn_man.h"
#include "service/replicator.h"
#include "tlog/zktr.h"
#include "transport/scenario_receivers_store.h"
#include "transport/z_receiver.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_socket.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/stream.h"

namespace {

// The scenario table. The repository's release empties it in order (each
// scenario ends its run and joins its connections' threads) before the
// transport's threads end, else the end of the last repository does; the
// emptied table itself stays for the process's life, as the static lookups
// may come at any time and a scenario freed after main would stop into
// subsystems already gone.
// A retired object is freed only this long after it left the table: a
// command that looked it up before then (get_replicator hands out a plain
// pointer) has long ended.
constexpr int64_t retired_grace_ms = 120'000;

struct table_s {
  mtk_crit_section_c lock;
  std::vector<std::shared_ptr<replicator_c>> scenarios;
  // Out of the table, waiting to be freed from outside their connection.
  // Objects nobody configured that their connection left, each with the
  // time it left the table (retire_unconfigured).
  struct retired_s {
    std::shared_ptr<replicator_c> scenario;
    int64_t since_ms;
  };
  std::vector<retired_s> retired;
  // The repositories alive: the scenarios belong to them, and go with the last.
  int owners = 0;
};
table_s& table() {
  static auto* t = new table_s;
  return *t;
}


}  // namespace

mtk_crit_section_c& replicators_repository_c::_table_lock() { return table().lock; }
std::vector<std::shared_ptr<replicator_c>>& replicators_repository_c::_table() { return table().scenarios; }

std::vector<std::shared_ptr<replicator_c>> replicators_repository_c::_snapshot() {
  mtk_lock_c l(&table().lock);
  return table().scenarios;
}

replicators_repository_c::replicators_repository_c() {
  mtk_lock_c l(&table().lock);
  ++table().owners;
}

replicators_repository_c::~replicators_repository_c() {
  _stop_cluster_monitor();
  bool last = false;
  {
    mtk_lock_c l(&table().lock);
    last = --table().owners == 0;
  }
  // A repository the run released has nothing left here; one that was not (a
  // test's) takes its scenarios with it, so the next one starts with none.
  if (last) end_scenarios();
}

bool replicators_repository_c::init() {
  ZKTR_ENTRY("replicators_repository_c::init");
  _create_cfg_list_updater();
  ms_cluster_c* cluster = engine_env().cluster.load();
  if (!cluster || !cluster->is_cluster()) return true;
  _cluster_monitor = std::make_unique<ms_cluster_monitor_c>(this);
  if (!_cluster_monitor->start()) {
    ZKTR_PRINT(TR_ERROR, "The cluster monitor did not start\n");
    _cluster_monitor.reset();
    return false;
  }
  cluster->set_monitor(_cluster_monitor.get());
  return true;
}

void replicators_repository_c::_stop_cluster_monitor() {
  if (!_cluster_monitor) return;
  if (ms_cluster_c* cluster = engine_env().cluster.load()) cluster->set_monitor(nullptr);
  _cluster_monitor->stop();
  _cluster_monitor.reset();
}

void replicators_repository_c::stop_for_service() { on_service_stop(); }


bool replicators_repository_c::on_service_stop() {
  ZKTR_ENTRY("replicators_repository_c::on_service_stop");
  // The held copy walks outside the lock.
  const std::vector<std::shared_ptr<replicator_c>> all = _snapshot();
  // Only the masters asked to stop are waited for: one kept suspended for a
  // maintenance reboot never reaches Stop and would hold the stop a minute.
  std::vector<std::shared_ptr<replicator_c>> stopping;
  for (const auto& r : all) {
    if (!r->is_master() || r->stats.get_state() != scenario_stats_c::st_running) continue;
    notifier_c::notify(r->scenario_id(), r->host_index(), "SR06001", {});
    z_command_c stop(z_cmd::stop, 'P', 0);
    stop.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(scenario_stats_c::sr_reserved1));
    r->send_command(stop);
    stopping.push_back(r);
  }
  // A master's stop wakes this wait as it sets its state: a minute in all.
  plat::clock_c& clock = plat::clock();
  const int64_t deadline = clock.mono_ms() + 60'000;
  for (const auto& r : stopping) {
    for (;;) {
      const uint64_t seen = r->stats.changes();
      bool pending = false;
      if (r->stats.get_state(&pending) == scenario_stats_c::st_stop && !pending) {
        ZKTR_PRINT(TR_DEBUG, "The scenario is stopped.");
        break;
      }
      if (clock.mono_ms() >= deadline) break;
      r->stats.wait_change(seen, deadline);
    }
  }
  return true;
}

bool replicators_repository_c::execute_change_property_runtime_command(z_command_c& command, z_command_c* answer) {
  ZKTR_ENTRY("replicators_repository_c::execute_change_property_runtime_command");
  unsigned int id = 0;
  unsigned long long host = 0;
  if (!command.data() || !command.data()->get_generic_value("ScenarioID", id) ||
      !command.data()->get_generic_value("HostIndex", host))
    return false;
  std::shared_ptr<replicator_c> r = hold_replicator(id, host);
  if (!r) {
    ZKTR_PRINT(TR_ERROR, "Can't find the replicator, scenario id=%u,host index=%u", id, static_cast<unsigned>(host));
    return false;
  }
  return r->on_change_property_command(command, answer);
}

bool replicators_repository_c::execute_action_command(z_command_c& command, z_command_c* answer,
                                                      uint32_t scenario_id, uint64_t host_index) {
  std::shared_ptr<replicator_c> r = hold_replicator(scenario_id, host_index);
  if (!r) return false;
  r->execute_action_command(command, answer);
  return true;
}

namespace {

// The addresses the scenario gives one host: its data address and its address.
bool host_has_address(scenario_conf_c& conf, uint64_t host, const char* address) {
  utl_stream_c data_ip;
  if (strcmp(conf.get_host_data_ip(host, data_ip), address) == 0) return true;
  vkf_value_c ip;
  conf.get_host_data(host_row::ip, host, ip);
  return !ip.lookup_failed() && strcmp(ip.as_text(), address) == 0;
}

}  // namespace

bool replicators_repository_c::is_runtime_update_peer(uint32_t scenario_id, uint64_t host_index,
                                                      const char* peer_address) {
  ZKTR_ENTRY("replicators_repository_c::is_runtime_update_peer");
  std::shared_ptr<replicator_c> r = hold_replicator(scenario_id, host_index);
  if (!r || !peer_address || !*peer_address) return false;
  if (host_index == rep_router_c::master_index) return true;
  mtk_lock_c l(&r->conf_lock());
  scenario_conf_c* conf = r->conf();
  if (!conf) return false;
  const uint64_t parent = conf->parent_host_index(host_index);
  // The parent may reach this host from its data address or its address.
  return parent && host_has_address(*conf, parent, peer_address);
}

bool replicators_repository_c::is_scenario_peer(uint32_t scenario_id, uint64_t host_index, uint64_t from,
                                                const char* peer_address) {
  ZKTR_ENTRY("replicators_repository_c::is_scenario_peer");
  if (!peer_address || !*peer_address) return false;
  std::shared_ptr<replicator_c> r = hold_replicator(scenario_id, host_index);
  if (!r) return true;
  mtk_lock_c l(&r->conf_lock());
  scenario_conf_c* conf = r->conf();
  if (!conf) return true;
  if (from != 0) return from != host_index && host_has_address(*conf, from, peer_address);
  // Bounded by the tree: a broken walk does not go on for ever.
  uint64_t host = 1;
  for (size_t seen = 0; host != 0 && seen < 4096; ++seen, host = conf->next_host_index(host))
    if (host_has_address(*conf, host, peer_address)) return true;
  return false;
}

bool replicators_repository_c::is_host_of_scenario(uint32_t scenario_id, const char* peer_address) {
  ZKTR_ENTRY("replicators_repository_c::is_host_of_scenario");
  if (!peer_address || !*peer_address) return false;
  for (const auto& r : _snapshot()) {
    if (r->scenario_id() != scenario_id) continue;
    mtk_lock_c l(&r->conf_lock());
    scenario_conf_c* conf = r->conf();
    if (!conf) continue;
    uint64_t host = 1;
    // Bounded by the tree: a broken walk does not go on for ever.
    for (size_t seen = 0; host != 0 && seen < 4096; ++seen, host = conf->next_host_index(host))
      if (host_has_address(*conf, host, peer_address)) return true;
  }
  return false;
}

namespace {

// Whether the tree of the configuration has a host at that address and engine port.
bool tree_has_host(scenario_conf_c& conf, const char* address, uint16_t port) {
  uint64_t host = 1;
  // Bounded by the tree: a broken walk does not go on for ever.
  for (size_t seen = 0; host != 0 && seen < 4096; ++seen, host = conf.next_host_index(host)) {
    vkf_value_c p;
    conf.get_host_data(host_row::port, host, p);
    if (!p.lookup_failed() && p.as_uint() == port && host_has_address(conf, host, address)) return true;
  }
  return false;
}

}  // namespace

bool replicators_repository_c::is_host_of_a_scenario(const char* address, uint16_t port) {
  ZKTR_ENTRY("replicators_repository_c::is_host_of_a_scenario");
  if (!address || !*address || port == 0) return false;
  for (const auto& r : _snapshot()) {
    mtk_lock_c l(&r->conf_lock());
    if (scenario_conf_c* conf = r->conf(); conf && tree_has_host(*conf, address, port)) return true;
  }
  // A scenario that does not run has only its file in the configuration directory.
  std::string dir = config_dir(rep_conn_man_n::port()), host_dir;
  if (plat::map_engine_path(dir, &host_dir, false)) dir = host_dir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    unsigned id = 0;
    unsigned long long host = 0;
    char rest[8] = "";
    if (std::sscanf(e->d_name, "%u_%llu.%7s", &id, &host, rest) != 3 || std::strcmp(rest, "vkf") != 0) continue;
    bool translated = false;
    std::unique_ptr<scenario_conf_c> conf(
        scenario_conf_c::load_scenario_from_file((dir + "/" + e->d_name).c_str(), &translated, true));
    if (conf && tree_has_host(*conf, address, port)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::shared_ptr<replicator_c> replicators_repository_c::_find_scenario(uint32_t scenario_id, uint64_t host_index) {
  for (const auto& r : table().scenarios)
    if (r->scenario_id() == scenario_id && r->host_index() == host_index) return r;
  return nullptr;
}

std::shared_ptr<replicator_c> replicators_repository_c::hold_replicator(uint32_t scenario_id, uint64_t host_index) {
  mtk_lock_c l(&table().lock);
  return _find_scenario(scenario_id, host_index);
}

bool replicators_repository_c::send_group_command_to_replicator(uint32_t scenario_id, z_command_c& command,
                                                               z_c& answer) {
  std::shared_ptr<replicator_c> held;
  {
    mtk_lock_c l(&table().lock);
    for (const auto& r : table().scenarios)
      if (r->scenario_id() == scenario_id) {
        held = r;
        break;
      }
  }
  return held && held->on_scenario_group_command(command, answer);
}

replicator_c* replicators_repository_c::get_replicator(uint32_t scenario_id, uint64_t host_index) {
  mtk_lock_c l(&table().lock);
  return _find_scenario(scenario_id, host_index).get();
}

scenario_stats_c* replicators_repository_c::get_stats(uint32_t scenario_id, uint64_t host_index) {
  replicator_c* r = get_replicator(scenario_id, host_index);
  return r ? &r->stats : nullptr;
}

bool replicators_repository_c::is_scenario_running(uint32_t scenario_id, uint64_t host_index) {
  std::shared_ptr<replicator_c> r = hold_replicator(scenario_id, host_index);
  return r && r->stats.get_state() == scenario_stats_c::st_running;
}

replicator_c* replicators_repository_c::create_replicator(uint32_t scenario_id, uint64_t host_index) {
  return _create(scenario_id, host_index, false);
}

namespace {

// Under the table lock: the objects connections made that nothing configured
// yet, in the table and retired, in all and those made for peer.
struct unconfigured_s {
  size_t all = 0, for_peer = 0;
};
unconfigured_s count_unconfigured(const std::string& peer) {
  unconfigured_s n;
  auto count = [&](const replicator_c& r) {
    ++n.all;
    if (r.made_for() == peer) ++n.for_peer;
  };
  for (const auto& r : table().scenarios)
    if (r->is_made_by_connection() && !r->configured_once()) count(*r);
  for (const auto& entry : table().retired) count(*entry.scenario);
  return n;
}

// Under the table lock: the object out of the table and the receivers' store,
// to be freed once the grace has passed.
void retire_locked(std::vector<std::shared_ptr<replicator_c>>::iterator it) {
  ZKTR_ENTRY("replicators_repository_c::retire_unconfigured");
  replicator_c* scenario = it->get();
  ZKTR_PRINT(TR_NOTE, "Scenario %u, host %u: nothing configured it over its connection; removed\n",
             scenario->scenario_id(), static_cast<unsigned>(scenario->host_index()));
  scenario_receivers_store_n::remove_receiver(scenario->scenario_id(), static_cast<int64_t>(scenario->host_index()));
  table().retired.push_back({std::move(*it), plat::clock().mono_ms()});
  table().scenarios.erase(it);
}

}  // namespace

replicator_c* replicators_repository_c::_create(uint32_t scenario_id, uint64_t host_index, bool for_connection,
                                                const char* peer, std::string* refusal) {
  ZKTR_ENTRY("replicators_repository_c::create_replicator");
  mtk_lock_c l(&table().lock);
  if (std::shared_ptr<replicator_c> r = _find_scenario(scenario_id, host_index)) return r.get();
  if (for_connection) {
    // One retired for the same scenario and host serves again: a peer that
    // tries again and again costs one object, not one per attempt.
    auto& retired = table().retired;
    for (auto it = retired.begin(); it != retired.end(); ++it) {
      replicator_c* r = it->scenario.get();
      if (r->scenario_id() != scenario_id || r->host_index() != host_index) continue;
      table().scenarios.push_back(std::move(it->scenario));
      retired.erase(it);
      scenario_receivers_store_n::add_receiver(r->receiver(), scenario_id, static_cast<int64_t>(host_index));
      return r;
    }
  }
  const std::string made_for = peer ? peer : "";
  if (refusal) {
    // Decided under the lock with the making: concurrent handshakes cannot pass a bound together.
    const unconfigured_s n = count_unconfigured(made_for);
    const char* why = n.for_peer >= max_unconfigured_per_peer ? "from this address"
                      : n.all >= max_unconfigured             ? "on this host"
                                                              : nullptr;
    if (why) {
      *refusal = std::string("Too many scenarios not configured yet ") + why;
      ZKTR_PRINT(TR_WARNING, "Connection for scenario %u host %u from %s refused: %u scenarios not configured yet %s\n",
                 scenario_id, static_cast<unsigned>(host_index), made_for.c_str(),
                 static_cast<unsigned>(n.for_peer >= max_unconfigured_per_peer ? n.for_peer : n.all), why);
      return nullptr;
    }
  }
  auto r = std::make_shared<replicator_c>(scenario_id, host_index);
  if (for_connection) r->made_by_connection(made_for);
  table().scenarios.push_back(r);
  scenario_receivers_store_n::add_receiver(r->receiver(), scenario_id, static_cast<int64_t>(host_index));
  ZKTR_PRINT(TR_DEBUG, "New Replicator with receiver-create %p is added for scenario %u, host %u, cluster drive %c\n",
             static_cast<void*>(r->receiver()), scenario_id, static_cast<unsigned>(host_index),
             r->cluster_drive() ? r->cluster_drive() : ' ');
  return r.get();
}

z_receiver_c* replicators_repository_c::get_receiver(uint32_t scenario_id, uint64_t host_index) {
  ZKTR_ENTRY("replicators_repository_c::get_receiver");
  _let_go_of_retired(plat::clock().mono_ms());
  replicator_c* r = _create(scenario_id, host_index, true);
  ZKTR_PRINT(TR_NOTE, "New Replicator with receiver-get %p is added for scenario %u, host %u, cluster drive %c\n",
             static_cast<void*>(r->receiver()), scenario_id, static_cast<unsigned>(host_index),
             r->cluster_drive() ? r->cluster_drive() : ' ');
  return r->receiver();
}

z_receiver_c* replicators_repository_c::get_receiver_for_peer(uint32_t scenario_id, uint64_t host_index,
                                                              const char* peer, std::string& refusal) {
  ZKTR_ENTRY("replicators_repository_c::get_receiver_for_peer");
  _let_go_of_retired(plat::clock().mono_ms());
  replicator_c* r = _create(scenario_id, host_index, true, peer, &refusal);
  return r ? r->receiver() : nullptr;
}

void replicators_repository_c::retire_unconfigured(replicator_c* scenario) {
  ZKTR_ENTRY("replicators_repository_c::retire_unconfigured");
  mtk_lock_c l(&table().lock);
  auto& all = table().scenarios;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->get() != scenario) continue;
    retire_locked(it);
    return;
  }
}

void replicators_repository_c::retire_unattached(zknet_duplex_c* receiver) {
  ZKTR_ENTRY("replicators_repository_c::retire_unattached");
  if (!receiver) return;
  std::shared_ptr<replicator_c> held;
  {
    mtk_lock_c l(&table().lock);
    for (const auto& r : table().scenarios)
      if (r->receiver() && r->receiver()->duplex() == receiver) held = r;
  }
  // Another stream's handshake may have attached it meanwhile.
  if (!held || !held->is_made_by_connection() || held->configured_once() || receiver->is_connected()) return;
  bool pending = false;
  if (held->stats.get_state(&pending) != scenario_stats_c::st_stop || pending) return;
  retire_unconfigured(held.get());
}

void replicators_repository_c::_let_go_of_retired(int64_t now) {
  std::vector<std::shared_ptr<replicator_c>> gone;
  {
    mtk_lock_c l(&table().lock);
    std::vector<table_s::retired_s> kept;
    for (auto& entry : table().retired) {
      std::shared_ptr<replicator_c>& r = entry.scenario;
      zknet_duplex_c* d = r->receiver() ? r->receiver()->duplex() : nullptr;
      if (d && d->is_connected() && !_find_scenario(r->scenario_id(), r->host_index())) {
        scenario_receivers_store_n::add_receiver(r->receiver(), r->scenario_id(), static_cast<int64_t>(r->host_index()));
        table().scenarios.push_back(std::move(r));
      } else if (now - entry.since_ms >= retired_grace_ms) {
        gone.push_back(std::move(r));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    table().retired = std::move(kept);
  }
  // Each waits for its connection's thread: outside the lock, which that
  // thread takes. The handshake that attached the socket may not have left
  // the attach lock yet (receiving started inside it).
  for (auto& r : gone) {
    if (zknet_duplex_c* d = r->receiver() ? r->receiver()->duplex() : nullptr) mtk_lock_c attaching(&d->attach_lock());
    r.reset();
  }
}

std::vector<std::shared_ptr<replicator_c>> replicators_repository_c::_take_all() {
  mtk_lock_c l(&table().lock);
  std::vector<std::shared_ptr<replicator_c>> all = std::move(table().scenarios);
  table().scenarios.clear();
  for (const auto& r : all)
    scenario_receivers_store_n::remove_receiver(r->scenario_id(), static_cast<int64_t>(r->host_index()));
  for (auto& r : table().retired) all.push_back(std::move(r.scenario));
  table().retired.clear();
  return all;
}

bool replicators_repository_c::send_command_to_replicator(z_command_c& command, uint32_t scenario_id,
                                                          uint64_t host_index) {
  std::shared_ptr<replicator_c> r = hold_replicator(scenario_id, host_index);
  if (!r) return false;
  r->send_command(command);
  return true;
}

bool replicators_repository_c::send_file_to_replicator(z_file_c& file, uint32_t scenario_id) {
  ZKTR_ENTRY("replicators_repository_c::send_file_to_replicator");
  std::shared_ptr<replicator_c> r = hold_replicator(scenario_id, 1);
  if (!r) return false;
  const int32_t state = r->stats.get_state();
  if (state != scenario_stats_c::st_running) {
    ZKTR_PRINT(TR_ERROR, "The file %s cannot be send to replica #%u since the replica in state %s\n",
               file.file_name() ? file.file_name() : "", static_cast<unsigned>(file.recipient_id()),
               scenario_stats_c::state_name(state));
    return false;
  }
  return r->send_file(file);
}

bool replicators_repository_c::try_send_file_to_replicator(int32_t, uint32_t) {
  // The kids' file queues come with the data path's senders: nothing queued to clear.
  return true;
}

bool replicators_repository_c::find_if(bool (*predicate)(replicator_c*, void*), void* data) {
  // A predicate may write files (the statistics cache): not under the lock.
  for (const auto& r : _snapshot())
    if (predicate(r.get(), data)) return true;
  return false;
}

bool replicators_repository_c::get_scenario_states(xml_item_c* all, bool skip_stopped, uint32_t left_out) {
  // The held snapshot keeps every listed scenario's statistics alive while
  // they are written, outside the table's lock.
  const auto held = _snapshot();
  multi_scenario_stats_c states;
  for (const auto& r : held) {
    if (skip_stopped && r->stats.get_state() == scenario_stats_c::st_stop) continue;
    if (left_out && r->scenario_id() == left_out) continue;
    std::string name = "UNKNOWN";
    {
      mtk_lock_c l(&r->conf_lock());
      if (scenario_conf_c* conf = r->conf()) {
        const char* text = conf->get_scenario_name();
        name = text ? text : "";
      }
    }
    states.add_statistics(&r->stats, name.c_str());
  }
  states.set_disorder_count(static_cast<uint32_t>(zknet_socket_c::disordered_count()));
  states.set_memory_size(zknet_socket_c::reorder_memory_mirror());
  const bool ok = states.to_xml(all);
  states.clear_statistics();
  return ok;
}

size_t replicators_repository_c::count() {
  mtk_lock_c l(&table().lock);
  return table().scenarios.size();
}

void replicators_repository_c::on_event(int kind, const char* disk, bool came_online) {
  ZKTR_ENTRY("replicators_repository_c::on_event");
  if (!disk || !*disk) return;
  ZKTR_PRINT(TR_DEBUG, "Cluster event: %s disk %s", disk, came_online ? "came online" : "going down");
  if (kind != 0) return;
  if (came_online) {
    char dir[4096];
    const char letter = static_cast<char>(toupper(static_cast<unsigned char>(disk[0])));
    get_config_dir(dir, letter);
    _run_from_file(dir, letter);
    return;
  }
  z_command_c stop(z_cmd::stop, 'P', 0);
  stop.set_answer(false);
  stop.data()->add_generic_value("Reason",
                                 scenario_stats_c::stop_reason_name(scenario_stats_c::sr_cluster_disk_down));
  const char letter = static_cast<char>(toupper(static_cast<unsigned char>(disk[0])));
  // The stop rewrites the scenario list: the held copy walks outside the lock.
  for (const auto& r : _snapshot()) {
    const char drive = static_cast<char>(toupper(static_cast<unsigned char>(r->cluster_drive())));
    ZKTR_PRINT(TR_DEBUG, "Replicator cluster drive is %c and disk is %c", drive ? drive : ' ', letter);
    if (!drive || drive != letter) continue;
    ZKTR_PRINT(TR_DEBUG, "Prohibiting reconnection on replicator with cluster drive %c", drive);
    r->prohibit_reconnect_with_kids();
    const int32_t state = r->stats.get_state();
    if (state == scenario_stats_c::st_running || state == scenario_stats_c::st_suspend_on_reboot) {
      notifier_c::notify(r->scenario_id(), r->host_index(), "SR00207", {disk});
      r->_on_receive_command(stop, r->host_index(), nullptr);
    } else if (state == scenario_stats_c::st_stop) {
      ZKTR_PRINT(TR_WARNING, "Disk %s is shut down while scenario %u is stopped\n", disk, r->scenario_id());
    }
  }
}

bool replicators_repository_c::get_config_dir(char* buffer, char drive_letter) {
  ZKTR_ENTRY("replicators_repository_c::get_config_dir");
  if (!buffer) return false;
  std::string dir = config_dir(rep_conn_man_n::port());
  ms_cluster_c* cluster = engine_env().cluster.load();
  if (cluster && cluster->is_cluster()) {
    cfg_value_c* v = cfg_find_value("ConfigDir", nullptr);
    std::string base = v && v->current_string() && *v->current_string() ? v->current_string() : "\\QV Keldrane TDX";
    if (drive_letter) {
      const char letter = static_cast<char>(toupper(static_cast<unsigned char>(drive_letter)));
      if (base.size() > 1 && base[1] == ':')
        base[0] = letter;
      else if (!base.empty() && (base[0] == '/' || base[0] == '\\') && isalpha(static_cast<unsigned char>(letter)))
        base = std::string(1, letter) + ":" + base;
    }
    const char* exe = mix_n::get_exe_dir();
    if (!base.empty() && (base[0] == '/' || base[0] == '\\') && exe && exe[0] && exe[1] == ':')
      base = std::string(1, exe[0]) + ":" + base;
    dir = base + "/config_" + std::to_string(rep_conn_man_n::port());
  }
  if (dir.size() >= 4096) return false;
  strcpy(buffer, dir.c_str());
  file_manipulation_n::create_directory(buffer, false, false);
  return true;
}
