// The HA core's record of the running HA pairs, its notifications and the
// replica's journal observer.
#include "ha_core/zkha.h"
#include "resource_helpers.h"

#include "ha_core/group_mng.h"

#include <algorithm>
#include <ctime>

#include "ha_core/app_services.h"
#include "ha_core/ha_task.h"
#include "ms_cluster/ms_cluster.h"
#include "ha_core/resource_tasks.h"
#include "ha_core/witness.h"
#include "ha_core/zkha_send.h"
#include "haengine_notifier/notifier.h"
#include "journal/journal_event.h"
#include "mtk/sync.h"
#include "network_services/service_mng.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/utl_n.h"

ha_scenario_updater_c::~ha_scenario_updater_c() = default;

namespace {

// The configuration's ScenarioID; -1 without one.
int32_t conf_id(scenario_conf_c* conf) {
  // A missing configuration, a failed look-up and a value that does not convert all give -1, which
  // the callers read as "no such direction".
  if (!conf) return -1;
  vkf_value_c v;
  conf->get_scenario_data(scenario_row::scenario_id, v);
  if (v.lookup_failed()) return -1;
  const uint32_t id = v.as_uint();
  return v.is_error() ? -1 : static_cast<int32_t>(id);
}

// A row that cannot be looked up counts as false.
bool conf_flag(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  return !v.lookup_failed() && v.as_bool();
}


}  // namespace

// ===== a pair's record

ha_scenario_s::ha_scenario_s(uint64_t host_index) : host_index(host_index) {}
ha_scenario_s::~ha_scenario_s() = default;

// An absent direction is -1, which as unsigned is 4294967295; the tests for -1 keep such an id
// from matching it.
bool ha_scenario_s::has(uint32_t id) const {
  return (forward_id != -1 && static_cast<uint32_t>(forward_id) == id) ||
         (backward_id != -1 && static_cast<uint32_t>(backward_id) == id);
}

// Builds both directions from the one given and derives the opposite one. Only the given
// direction's timestamp changes. The configuration must not be one this record owns, as both are
// destroyed before it is read.
void ha_scenario_s::update_scenario(scenario_conf_c& conf, uint32_t timestamp) {
  ZKTR_ENTRY("ha_scenario_s::update_scenario");
  forward.reset();
  backward.reset();
  if (conf.config_mode() == VKF_MODE_BACKWARD) {
    forward.reset(conf.create_derived_scenario(VKF_MODE_REGULAR, 0));
    backward = std::make_unique<scenario_conf_c>(conf);
    backward_timestamp = timestamp;
    // Keeps the last timestamp other than 0, so that a stop, which sets the current one to 0, does
    // not erase when the direction last ran.
    if (timestamp != 0) backward_ran = timestamp;
  } else {
    forward = std::make_unique<scenario_conf_c>(conf);
    backward.reset(conf.create_derived_scenario(VKF_MODE_BACKWARD, host_index));
    forward_timestamp = timestamp;
    if (timestamp != 0) forward_ran = timestamp;
  }
  // Read from the finished configurations: a direction that could not be derived gets -1.
  forward_id = conf_id(forward.get());
  backward_id = conf_id(backward.get());
}

// ===== the core

zkha_c::zkha_c() : _groups(std::make_unique<group_mng_c>()) {
  script_timeout_s();
  add_ha_resource_kinds(_resources);
}

bool zkha_c::_is_cluster_node() {
  // Loaded once, so that the null test and the call see the same pointer.
  ms_cluster_c* c = _cluster.load();
  return c && c->is_cluster();
}

// Leases, group work and tasks end first, then the receivers, since a task still running may need
// them.
zkha_c::~zkha_c() {
  end_queues();
  // The receivers refer to this core and its groups: their connections end
  // while the transport's threads can still reset them.
  _receivers->end_all(10000);
  _groups->receivers()->end_all(10000);
}

// Tells everything to stop, then takes it down in order: leases, group queue, task queues. Each
// container is emptied under its lock and destroyed outside it.
void zkha_c::end_queues() {
  shut_down();
  // The leases go first: a keeper that fences posts nothing, it runs its steps itself.
  std::map<uint32_t, std::unique_ptr<witness_lease_keeper_c>> keepers;
  {
    std::lock_guard<std::mutex> l(_keepers_lock);
    // Destroying a keeper may join its thread and ask the witnesses over the network. Doing that
    // under the lock would hold up every start or end of a lease for as long.
    keepers.swap(_keepers);
  }
  keepers.clear();
  // A group task may wait for a scenario's HA work: it ends first.
  _groups->end_queue();
  std::unique_ptr<ha_task_queue_thread_mgr> queues;
  {
    mtk_plain_lock_c l(_manager_lock);
    queues = std::move(_queues);
  }
  // Outside the lock: a task still finishing may post (and is refused).
  queues.reset();
}

// A setting that is missing, zero or negative gives the default, so a script cannot be left with
// no time at all.
int32_t zkha_c::script_timeout_s() {
  static cfg_setting_ct<int32_t> timeout([] {
    int32_t seconds = 0;
    if (cfg_value_c* v = cfg_find_value("HAScriptExecutionTimeout", nullptr)) seconds = v->as_int();
    return seconds > 0 ? seconds : default_script_timeout_s;
  });
  return timeout.get();
}

// The caller holds _list_lock, and the pointer is good only while it does. Either direction's id
// finds the pair's one record.
ha_scenario_s* zkha_c::_find(uint32_t scenario_id) {
  for (auto& r : _running)
    if (r->has(scenario_id)) return r.get();
  return nullptr;
}

// Updates or makes the pair's record under the lock, then does the slow work without it: the DNS
// task, the replica's release of old resources and its observer, and last the stop of the opposite
// direction.
void zkha_c::add_running_scenario(scenario_conf_c& conf, uint64_t host_index, uint32_t ha_timestamp,
                                  journal_observer_c** observer) {
  ZKTR_ENTRY("zkha_c::add_running_scenario");
  // Cleared first, so that the caller finds null after each way out that makes no observer.
  if (observer) *observer = nullptr;
  const int32_t id = conf_id(&conf);
  if (id == -1) {
    ZKTR_PRINT(TR_ERROR, "ZKHA: a scenario without ScenarioID is not added\n");
    return;
  }
  const uint32_t s = static_cast<uint32_t>(id);
  const bool backward = conf.config_mode() == VKF_MODE_BACKWARD;
  const char* direction = backward ? "backward" : "forward";
  int32_t other = -1;
  {
    mtk_plain_lock_c l(_list_lock);
    ha_scenario_s* r = _find(s);
    if (r) {
      const uint32_t old = backward ? r->backward_timestamp : r->forward_timestamp;
      r->update_scenario(conf, ha_timestamp);
      // Remembers that this host has been the master in this direction. A timestamp of 0 does not
      // count, and later updates leave the mark set.
      if (host_index == 1 && ha_timestamp != 0) (backward ? r->backward_mastered : r->forward_mastered) = true;
      other = backward ? r->forward_id : r->backward_id;
      ZKTR_PRINT(TR_DEBUG, "ZKHA: adding %s scenario %u (other %u), timestamp %u, record old timestamp %u\n",
                 direction, s, static_cast<uint32_t>(other), ha_timestamp, old);
    } else {
      // A block may be older than the record, as after restore_blocked; it is taken over if either
      // direction's id is in the set.
      auto made = std::make_unique<ha_scenario_s>(host_index);
      made->update_scenario(conf, ha_timestamp);
      if (host_index == 1 && ha_timestamp != 0) (backward ? made->backward_mastered : made->forward_mastered) = true;
      made->blocked = _blocked.count(static_cast<uint32_t>(made->forward_id)) != 0 ||
                      _blocked.count(static_cast<uint32_t>(made->backward_id)) != 0;
      other = backward ? made->forward_id : made->backward_id;
      _running.push_back(std::move(made));
      ZKTR_PRINT(TR_DEBUG, "ZKHA: adding %s scenario %u (other %u), timestamp %u, new record\n", direction, s,
                 static_cast<uint32_t>(other), ha_timestamp);
    }
  }
  // The cluster's online steps come with their own unit; no result of the
  // start-up work is used here.
  post_task(s, new task_modify_DNS_flag_c(*this, conf, host_index));
  const uint64_t failover = conf.get_failover_replica_index();
  // The failover replica counts the is-alive times; one raised to the
  // schema's least is said once, at the run, not left to be found out.
  if (host_index != 1 && host_index == failover) {
    const is_alive_times_s times = is_alive_times(conf);
    for (const is_alive_time_s* t : {&times.heartbeat, &times.timeout})
      if (t->raised)
        notify(s, host_index,
               message_c("WR00287") << t->setting << static_cast<long long>(t->given)
                                    << static_cast<long long>(t->seconds));
  }
  if (host_index != 1) {
    // What this host may still hold of the other direction goes, on this thread.
    {
      task_release_net_res_c release(*this, conf, host_index, true, false, false, false);
      release.run_here();
    }
    ZKTR_PRINT(TR_DEBUG, "ZKHA: no cluster on this host for scenario %u\n", s);
    // Made only if the caller gave a place for it, and handed out as a plain pointer.
    if (observer) *observer = new ha_jour_observer_c(*this, conf, host_index);
    // File shares under automatic switchover, with the alias switch off, need the server service
    // running on this replica already.
    if (conf_flag(conf, scenario_row::switchover_automatic) && ha_resource_n::file_shares(*this, conf.application()) &&
        !conf_flag(conf, scenario_row::trafic_redirection_switch_alias))
      _start_lanmanserver(s, host_index);
  }
  if ((host_index == 1 || host_index == failover) && conf_flag(conf, scenario_row::redirect_dns_status))
    ZKTR_PRINT(TR_DEBUG, "ZKHA: no hosts-file look-up on this host for scenario %u\n", s);
  // The opposite direction stops on this host.
  const uint64_t target = host_index == 1 ? failover : host_index == failover ? 1 : host_index;
  ZKTR_PRINT(TR_DEBUG, "Stopping scenario %u\n", static_cast<uint32_t>(other));
  // The target is this host's number in the other direction. With failover replica 3, host 1 stops
  // it as 3 and host 3 as 1, while host 2 stays 2.
  if (other != -1) stop_scenario(static_cast<uint32_t>(other), target, false);
}

void zkha_c::_start_lanmanserver(uint32_t scenario_id, uint64_t host_index) {
  ZKTR_ENTRY("zkha_c::_start_lanmanserver");
  notify(scenario_id, host_index, "IR00298");
  // Shared by all scenarios, so that two starts of the service do not overlap. It is never
  // deleted, so a thread still running at exit finds it intact.
  static mtk_plain_mutex_c* server_lock = new mtk_plain_mutex_c;
  bool started;
  utl_stream_c err;
  {
    mtk_plain_lock_c l(*server_lock);
    service_mng_c scm;
    started = scm.start_service("lanmanserver", err);
  }
  if (started) {
    notify(scenario_id, host_index, "IR00300");
    return;
  }
  // Sent to the notifier directly: a holder on this thread does not see it, and it is filed under
  // exactly these numbers.
  message_c m("ER00359");
  m << "lanmanserver" << err;
  notifier_c::_inst().notify(static_cast<int32_t>(scenario_id), host_index, m);
}

// Takes a changed configuration into a pair already recorded and hands its own timestamp back to
// it, so the change does not look like a new run. Other products and unknown ids are ignored.
void zkha_c::update_ha_scenario(scenario_conf_c& conf) {
  ZKTR_ENTRY("zkha_c::update_ha_scenario");
  if (conf.product() != VKF_PRODUCT_HA) return;
  const int32_t id = conf_id(&conf);
  if (id == -1) return;
  const bool backward = conf.config_mode() == VKF_MODE_BACKWARD;
  mtk_plain_lock_c l(_list_lock);
  for (auto& r : _running)
    if (r->has(static_cast<uint32_t>(id)))
      r->update_scenario(conf, backward ? r->backward_timestamp : r->forward_timestamp);
}

// Does nothing unless this host is the master, the scenario has an id and at least one witness is
// configured.
void zkha_c::keep_lease(scenario_conf_c& conf, uint64_t host_index) {
  const int32_t id = conf_id(&conf);
  if (host_index != 1 || id == -1 || witness_n::configured().empty()) return;
  _keep_lease(conf, static_cast<uint32_t>(id));
}

void zkha_c::_keep_lease(scenario_conf_c& conf, uint32_t scenario_id) {
  // The run's later steps add the scenario again: the renewals go on, never
  // given back in between (a replica asking then would have the lease).
  {
    std::lock_guard<std::mutex> l(_keepers_lock);
    if (_keepers.count(scenario_id)) return;
  }
  // Built without the lock held, since it looks up the pair under another lock and starts a
  // thread. Another run may do the same meanwhile, hence the second look below.
  auto made = std::make_unique<witness_lease_keeper_c>(*this, conf, scenario_id, pair_of(scenario_id));
  std::lock_guard<std::mutex> l(_keepers_lock);
  // A new key gives an empty slot, which means this run came first. Both keepers use the same pair
  // and holder, so the loser must leave the lease: giving it back would take it from the winner.
  auto& slot = _keepers[scenario_id];
  // One made meanwhile by another run stays; this one ends as `made` goes, outside the lock.
  if (!slot)
    slot.swap(made);
  else
    made->leave_lease();
}

void zkha_c::_end_lease(uint32_t scenario_id) {
  // Declared outside the locked block: the keeper, with its join and its request to the witnesses,
  // ends after the lock is free.
  std::unique_ptr<witness_lease_keeper_c> ended;
  {
    std::lock_guard<std::mutex> l(_keepers_lock);
    const auto it = _keepers.find(scenario_id);
    if (it == _keepers.end()) return;
    ended = std::move(it->second);
    _keepers.erase(it);
  }
}

// Both directions must ask for the same lease, so the forward id stands for the pair: with 7
// forward and 8 backward, either gives 7. An id without a record stands for itself.
uint32_t zkha_c::pair_of(uint32_t scenario_id) {
  mtk_plain_lock_c l(_list_lock);
  ha_scenario_s* r = _find(scenario_id);
  return r && r->forward_id != -1 ? static_cast<uint32_t>(r->forward_id) : scenario_id;
}

// The record stays in the list and only the direction's timestamp goes to 0; what last ran and
// what was mastered can still be asked for.
void zkha_c::remove_running_scenario(uint32_t scenario_id, ha_stats_c* ha_stats) {
  ZKTR_ENTRY("zkha_c::remove_running_scenario");
  _end_lease(scenario_id);
  bool younger_stopped = false;
  {
    mtk_plain_lock_c l(_list_lock);
    if (ha_scenario_s* r = _find(scenario_id)) {
      const bool forward = r->forward_id != -1 && static_cast<uint32_t>(r->forward_id) == scenario_id;
      if (forward) {
        r->forward_timestamp = 0;
        ZKTR_PRINT(TR_DEBUG, "ZKHA: removing forward scenario %u", scenario_id);
      } else {
        r->backward_timestamp = 0;
        ZKTR_PRINT(TR_DEBUG, "ZKHA: removing backward scenario %u", scenario_id);
      }
      // The direction a takeover started has stopped: the block has done its work.
      const uint32_t ran = forward ? r->forward_ran : r->backward_ran;
      const uint32_t other_ran = forward ? r->backward_ran : r->forward_ran;
      // Only the direction that ran last lifts the block. If forward ran on 100 and the takeover
      // started backward on 200, stopping backward passes (200 > 100) and stopping forward does
      // not. While the takeover is still under way no stop lifts it.
      younger_stopped = r->blocked && !r->taking_over && ran != 0 && ran > other_ran;
    } else {
      ZKTR_PRINT(TR_ERROR, "ZKHA: cannot remove scenario %u, record not found", scenario_id);
    }
  }
  // Done after the list lock is released, as unblock_scenario takes that lock itself.
  if (younger_stopped) {
    ZKTR_PRINT(TR_DEBUG, "ZKHA: scenario %u taken over has stopped: its pair is unblocked\n", scenario_id);
    unblock_scenario(scenario_id);
  }
  if (!ha_stats || !ha_stats->is_alive_active()) return;
  bool suspended = false;
  {
    mtk_plain_lock_c l(_is_alive_lock);
    // Looked at again under the lock, so that of two callers stopping together only one suspends
    // the checks and removes the tasks.
    if (ha_stats->is_alive_active()) {
      ha_stats->suspend_is_alive(false);
      suspended = true;
    }
  }
  // The queue waits for its running task: never under the is-alive lock.
  if (suspended) remove_scenario_tasks(scenario_id, scenario_id);
}

void zkha_c::release_net_resource(const char* config_path) {
  ZKTR_ENTRY("zkha_c::release_net_resource");
  // The id is of no account when a file is given; a null path goes the same way as a file that
  // does not load.
  std::unique_ptr<scenario_conf_c> conf = config_path ? get_scenario(0, config_path) : nullptr;
  if (!conf) {
    ZKTR_PRINT(TR_ERROR, "Unable to load the scenario file %s\n", config_path ? config_path : "");
    return;
  }
  release_net_resource(*conf, 1, config_path);
}

// Gives 0 for an unknown id as well as for a direction that is not running. Without a record,
// other is left untouched, so the caller should set it first.
uint32_t zkha_c::get_scenario_timestamp(uint32_t scenario_id, uint32_t* other) {
  mtk_plain_lock_c l(_list_lock);
  ha_scenario_s* r = _find(scenario_id);
  if (!r) return 0;
  const bool forward = r->forward_id != -1 && static_cast<uint32_t>(r->forward_id) == scenario_id;
  if (other) *other = forward ? r->backward_timestamp : r->forward_timestamp;
  return forward ? r->forward_timestamp : r->backward_timestamp;
}

// The id of the opposite direction if this host has been its master since the record was made,
// otherwise -1.
int32_t zkha_c::mastered_other_direction(uint32_t scenario_id) {
  mtk_plain_lock_c l(_list_lock);
  ha_scenario_s* r = _find(scenario_id);
  if (!r) return -1;
  const bool forward = r->forward_id != -1 && static_cast<uint32_t>(r->forward_id) == scenario_id;
  if (forward) return r->backward_mastered ? r->backward_id : -1;
  return r->forward_mastered ? r->forward_id : -1;
}

// The path is made of the direction once mastered here and the current UTC time. The stamp counts
// whole seconds, so two calls within the same second give the same path. Empty when the other
// direction was not mastered.
std::string zkha_c::diverged_folder(uint32_t scenario_id) {
  const int32_t mastered = mastered_other_direction(scenario_id);
  if (mastered < 0) return {};
  const time_t now = plat::wall_now();
  tm t{};
  gmtime_r(&now, &t);
  char stamp[32] = "";
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &t);
  return plat::host_path("ha_diverged/" + std::to_string(mastered) + "/" + stamp);
}

// Unlike get_scenario_timestamp, this still answers after the other direction has stopped; 0 means
// it has not run here.
uint32_t zkha_c::other_direction_ran(uint32_t scenario_id) {
  mtk_plain_lock_c l(_list_lock);
  ha_scenario_s* r = _find(scenario_id);
  if (!r) return 0;
  const bool forward = r->forward_id != -1 && static_cast<uint32_t>(r->forward_id) == scenario_id;
  return forward ? r->backward_ran : r->forward_ran;
}

// With a file the id is ignored and the configuration is loaded anew. Otherwise the caller gets a
// copy of the running direction, made under the lock, since update_scenario may replace the
// original at any moment.
std::unique_ptr<scenario_conf_c> zkha_c::get_scenario(uint32_t scenario_id, const char* file) {
  ZKTR_ENTRY("zkha_c::get_scenario");
  if (file) {
    bool translated = false;
    return std::unique_ptr<scenario_conf_c>(scenario_conf_c::load_scenario_from_file(file, &translated, true));
  }
  mtk_plain_lock_c l(_list_lock);
  ha_scenario_s* r = _find(scenario_id);
  if (!r) return nullptr;
  const bool forward = r->forward_id != -1 && static_cast<uint32_t>(r->forward_id) == scenario_id;
  scenario_conf_c* conf = forward ? r->forward.get() : r->backward.get();
  return conf ? std::make_unique<scenario_conf_c>(*conf) : nullptr;
}

// The set answers for pairs that have no record yet, the flag for those that have one.
bool zkha_c::if_scenario_blocked(uint32_t scenario_id) {
  mtk_plain_lock_c l(_list_lock);
  return _blocked.count(scenario_id) != 0 ||
         std::any_of(_running.begin(), _running.end(),
                     [&](const auto& r) { return r->has(scenario_id) && r->blocked; });
}

// Blocks both directions of a recorded pair, whichever id is given, and marks a takeover as under
// way. Without a record only the given id is blocked.
void zkha_c::block_scenario(uint32_t scenario_id) {
  mtk_plain_lock_c l(_list_lock);
  _blocked.insert(scenario_id);
  for (auto& r : _running)
    if (r->has(scenario_id)) {
      r->blocked = true;
      r->taking_over = true;
      for (const int32_t id : {r->forward_id, r->backward_id})
        if (id != -1) _blocked.insert(static_cast<uint32_t>(id));
    }
}

void zkha_c::unblock_scenario(uint32_t scenario_id) {
  bool was_blocked = false;
  {
    mtk_plain_lock_c l(_list_lock);
    was_blocked = _blocked.erase(scenario_id) != 0;
    for (auto& r : _running)
      if (r->has(scenario_id)) {
        was_blocked = was_blocked || r->blocked;
        r->blocked = false;
        r->taking_over = false;
        // The erase stands on the left of the "or" so that it runs for both ids; the other way
        // round it would be skipped as soon as a block had been found.
        for (const int32_t id : {r->forward_id, r->backward_id})
          if (id != -1) was_blocked = _blocked.erase(static_cast<uint32_t>(id)) != 0 || was_blocked;
      }
  }
  // The block is kept in the scenario list: its end must reach the list too,
  // or the pair comes back blocked after an engine restart.
  if (was_blocked) _save_state_on_disk(nullptr);
}

// The block itself stays. From here on a stop of the direction started last may lift it in
// remove_running_scenario.
void zkha_c::end_takeover(uint32_t scenario_id) {
  mtk_plain_lock_c l(_list_lock);
  for (auto& r : _running)
    if (r->has(scenario_id)) r->taking_over = false;
}

// A block without a record counts as a takeover under way, as there is no flag that says
// otherwise.
bool zkha_c::takeover_under_way(uint32_t scenario_id) {
  mtk_plain_lock_c l(_list_lock);
  for (auto& r : _running)
    if (r->has(scenario_id)) return r->blocked && r->taking_over;
  return _blocked.count(scenario_id) != 0;
}

bool zkha_c::refuses_older_direction(scenario_conf_c& conf, uint64_t host_index, uint32_t ha_timestamp) {
  ZKTR_ENTRY("zkha_c::refuses_older_direction");
  const int32_t id = conf_id(&conf);
  if (id == -1) return false;
  uint32_t other = 0;
  get_scenario_timestamp(static_cast<uint32_t>(id), &other);
  // Equal timestamps are refused too: against 200 on the other side, 200 is turned down and 201
  // accepted. When the other direction is not running, nothing is refused.
  if (other == 0 || ha_timestamp > other) return false;
  ZKTR_PRINT(TR_DEBUG, "HA scenario %d: timestamp %u, the other direction runs here on %u\n", id, ha_timestamp,
             other);
  notify(id, host_index, "ER00262");
  return true;
}

// Copied under the lock; restore_blocked takes such a list back.
std::vector<uint32_t> zkha_c::blocked_ids() {
  mtk_plain_lock_c l(_list_lock);
  return std::vector<uint32_t>(_blocked.begin(), _blocked.end());
}

// Sets the block but not the takeover mark, so the next stop of the direction that ran last can
// lift it. Ids without a record wait in the set until the pair is added.
void zkha_c::restore_blocked(const std::vector<uint32_t>& ids) {
  mtk_plain_lock_c l(_list_lock);
  for (const uint32_t id : ids) {
    _blocked.insert(id);
    for (auto& r : _running)
      if (r->has(id)) r->blocked = true;
  }
}

void zkha_c::notify(int64_t scenario_id, uint64_t host_index, const char* message_id) {
  notify(scenario_id, host_index, message_c(message_id ? message_id : ""));
}

namespace {
// The held notifications of this thread (innermost first).
thread_local zkha_c::held_notifications_c* held_here = nullptr;
}  // namespace

// Holders form a stack on their thread, so each must end on the thread that made it, the newest
// first. Without an expected list nothing is held back and only the ids are collected.
zkha_c::held_notifications_c::held_notifications_c(zkha_c& core, const std::vector<std::string>* expected)
    : _core(core), _expected(expected), _outer(held_here), _passing(expected == nullptr) {
  held_here = this;
}

zkha_c::held_notifications_c::~held_notifications_c() {
  // What is still held is sent now; a caller that wants it suppressed has to call drop() before.
  release();
  held_here = _outer;
}

// Holds messages as long as they repeat the expected ids in order. With A, B expected, A is held;
// if C comes next, A is sent and then C goes through, as does everything after it. True means the
// message was kept.
bool zkha_c::held_notifications_c::_take(int64_t scenario_id, uint64_t host_index, const message_c& message) {
  // Noted for each message, held or passed on, so the list can serve as the next expectation.
  _ids.emplace_back(message.id());
  // The number already held is also the index of the next expected id.
  if (!_passing && _held.size() < _expected->size() && (*_expected)[_held.size()] == message.id()) {
    _held.push_back({scenario_id, host_index, std::make_shared<const message_c>(message)});
    return true;
  }
  // Something new: what was held is news too, sent first.
  _passing = true;
  release();
  return false;
}

void zkha_c::held_notifications_c::release() {
  std::vector<held_s> held;
  // Emptied before sending, so nothing is sent twice if release() is called again.
  held.swap(_held);
  // Sent past this holder, to whoever watched before it.
  held_here = _outer;
  for (const held_s& h : held) _core.notify(h.scenario_id, h.host_index, *h.message);
  // This holder goes on watching: a release in the middle of its life does not end it.
  held_here = this;
}

// Traces the repeated messages and forgets them; the destructor then finds nothing to send.
void zkha_c::held_notifications_c::drop() {
  ZKTR_ENTRY("zkha_c::held_notifications_c::drop");
  for (const held_s& h : _held)
    ZKTR_PRINT(TR_WARNING, "Repeated, not notified again: scenario %lld host %llu %s %s\n",
               static_cast<long long>(h.scenario_id), static_cast<unsigned long long>(h.host_index), h.message->id(),
               h.message->text());
  _held.clear();
}

void zkha_c::notify(int64_t scenario_id, uint64_t host_index, const message_c& message) {
  ZKTR_ENTRY("zkha_c::notify");
  // Asks the innermost holder that belongs to this core; those of other cores are passed over.
  for (held_notifications_c* h = held_here; h; h = h->_outer)
    if (&h->_core == this) {
      if (h->_take(scenario_id, host_index, message)) return;
      break;
    }
  // Filed only when it is really sent: a held message keeps the numbers it came with and gets here
  // on its release.
  const auto [id, host] = filed_as(scenario_id, host_index);
  notifier_c::_inst().notify(id, host, message);
}

// Finds the scenario and host a message is filed under. With 7 forward and 8 backward on replica
// 2, a message for 7 from host 2 is filed as 8 from host 1 if the notifier holds that, otherwise
// unchanged. One for 8 from host 1 that the notifier does not hold becomes 7 from host 2.
std::pair<int32_t, uint64_t> zkha_c::filed_as(int64_t scenario_id, uint64_t host_index) {
  int32_t id = static_cast<int32_t>(scenario_id);
  if (host_index == 1) {
    // A replica holds no scenario of the other direction until it runs one: its
    // messages as that direction's master are filed with the direction it holds,
    // as the host it is there, never dropped.
    uint64_t host = host_index;
    if (scenario_id != -1 && !notifier_c::_inst().holds(id, host_index)) {
      mtk_plain_lock_c l(_list_lock);
      if (ha_scenario_s* r = _find(static_cast<uint32_t>(scenario_id))) {
        const int32_t other = r->forward_id == id ? r->backward_id : r->forward_id;
        // Only a replica's record redirects: on the master of the recorded pair the numbers stay
        // as they came.
        if (other != -1 && r->host_index != 1) {
          id = other;
          host = r->host_index;
        }
      }
    }
    return {id, host};
  }
  if (scenario_id != -1) {
    mtk_plain_lock_c l(_list_lock);
    if (ha_scenario_s* r = _find(static_cast<uint32_t>(scenario_id))) {
      const bool forward = r->forward_id != -1 && static_cast<uint32_t>(r->forward_id) == scenario_id;
      id = forward ? r->backward_id : r->forward_id;
    }
  }
  // As the master of the other direction; -1 is filed system-wide. A host
  // that does not run the other direction files it as itself, never dropped.
  if (scenario_id != -1 && (id == -1 || !notifier_c::_inst().holds(id, 1)))
    return {static_cast<int32_t>(scenario_id), host_index};
  return {id, 1};
}

// A failure is traced but not notified; the caller learns of it from the result and decides what
// to report.
bool zkha_c::_send_ha_command(scenario_conf_c& conf, uint64_t to_host, z_command_c& command) {
  ZKTR_ENTRY("zkha_c::_send_ha_command");
  zkha_send_c sender;
  const int32_t rc = sender.send_command(conf, to_host, command, nullptr);
  if (rc == 0) return true;
  ZKTR_PRINT(TR_ERROR, "Unable to send %s of scenario %d to host %llu: %d\n",
             z_command_c::name_by_type(command.get_type()), conf_id(&conf), static_cast<unsigned long long>(to_host), rc);
  return false;
}

void zkha_c::ha_jour_observer_c::update_on_success(journal_event_c* event, uint64_t) {
  auto* user = dynamic_cast<usr_event_c*>(event);
  // Other events pass here without an effect, and before the trace entry, so ordinary journal
  // traffic leaves no trace lines.
  if (!user || user->user_type != 2) return;
  ZKTR_ENTRY("zkha_c::ha_jour_observer_c::update_on_success");
  z_command_c command(z_cmd::ha_changes_replicated, 'P', 1);
  command.set_id(utl_n::sequential_number());
  command.data()->add_generic_value("HostIndex", _host_index);
  // The master is host 1 and the command names this replica. A failed send is only traced: there
  // is no retry here.
  if (!_core._send_ha_command(_conf, 1, command))
    ZKTR_PRINT(TR_ERROR, "Fail to send HA command from host %u of scenario %u to its master.\n",
               static_cast<uint32_t>(_host_index), static_cast<uint32_t>(conf_id(&_conf)));
}

// ===== the engine's stop

void zkha_c::shut_down() {
  {
    // The flag is atomic, yet it is set under the lock: otherwise a waiter could test it, miss the
    // wake-up that follows and sleep on to its deadline.
    std::lock_guard<std::mutex> l(_pause_lock);
    _shutting_down.store(true);
  }
  _pause_cv.notify_all();
  mtk_plain_lock_c l(_manager_lock);
  // Only tells the queues to end; end_queues destroys them afterwards.
  if (_queues) _queues->terminate();
}

// Waits on the steady clock, so a change of the wall time does not matter. False means the engine
// is stopping, even if the time had run out as well; callers then leave their remaining steps.
bool zkha_c::pause(int64_t ms) {
  std::unique_lock<std::mutex> l(_pause_lock);
  const int64_t deadline = plat::clock().mono_ms() + ms;
  plat::wait_until(_pause_cv, l, deadline, [&] { return _shutting_down.load() || plat::clock().mono_ms() >= deadline; });
  return !_shutting_down.load();
}

// Takes a moment on the steady clock, not a length of time as pause() does. Calls made before the
// entry do not count, and true does not tell a call from a deadline that has passed.
bool zkha_c::pause_until_called(int64_t deadline_ms) {
  std::unique_lock<std::mutex> l(_pause_lock);
  // A count instead of a flag: several waiters each notice the same call, and none has to reset
  // anything.
  const uint64_t calls = _queue_calls;
  plat::wait_until(_pause_cv, l, deadline_ms, [&] {
    return _shutting_down.load() || _queue_calls != calls || plat::clock().mono_ms() >= deadline_ms;
  });
  return !_shutting_down.load();
}

// Wakes all who wait on the shared condition. Those in pause() go back to sleep, as their test
// does not look at the count.
void zkha_c::queues_called() {
  {
    std::lock_guard<std::mutex> l(_pause_lock);
    ++_queue_calls;
  }
  _pause_cv.notify_all();
}
