// Registry synchronisation of a scenario: the master saves the configured
// keys of both registry views at an interval, packs the changed ones and sends
// the archive with a SynchRegistry command to each replica; a replica
// restores the keys and passes archive and command on to its own replicas.
//
// Working files below the spool: "reg/<id>/<position>_32.reg" (or "_64"),
// the cycle's archive "reg/compress/<id>.zkgz". The archive of a cycle stays
// until every view of the command and every child was served.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/volumes.h"
#include "replication/rep_connections.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/week_scheduler.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "service/replicator.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "transport/zknet_status.h"
#include "transport/zlib_zk.h"
#include "utl/digest.h"
#include "utl/file_manipulation.h"
#include "utl/registry.h"
#include "utl/utl_n.h"

namespace fs = std::filesystem;

namespace {

// Attempts to reach a child that is not ready, and the pause between them.
constexpr int kid_attempts = 10;
constexpr uint32_t kid_retry_ms = 2000;
constexpr size_t max_registry_path = 4095;
constexpr const char* wow_node = "Wow6432Node";

// The kids' links of the router.
class router_registry_link_c : public replicator_c::registry_link_i {
 public:
  explicit router_registry_link_c(replicator_c& scenario) : _scenario(scenario) {}
  std::vector<uint64_t> kids() override { return _kids; }
  void set_kids(std::vector<uint64_t> kids) { _kids = std::move(kids); }
  bool is_connected(uint64_t kid) override {
    const std::shared_ptr<rep_kid_connection_c> k = _scenario.kid(kid);
    return k && k->duplex() && k->duplex()->is_connected();
  }
  int32_t kid_state(uint64_t kid) override {
    const std::shared_ptr<rep_kid_connection_c> k = _scenario.kid(kid);
    return k && k->connector() ? k->connector()->peer_state() : scenario_stats_c::st_unknown;
  }
  int32_t send_file(uint64_t kid, z_file_c& file, std::string* error) override {
    const std::shared_ptr<rep_kid_connection_c> k = _scenario.kid(kid);
    if (!k || !k->duplex()) return _fail(zknet_not_connected_code, error);
    return _fail(k->duplex()->send_file_sync(file, nullptr), error);
  }
  int32_t send_command(uint64_t kid, z_command_c& command, z_c* answer, std::string* error) override {
    const std::shared_ptr<rep_kid_connection_c> k = _scenario.kid(kid);
    if (!k || !k->duplex()) return _fail(zknet_not_connected_code, error);
    return _fail(k->duplex()->send_command_sync(command, answer), error);
  }

 private:
  static constexpr int32_t zknet_not_connected_code = 2;
  static int32_t _fail(int32_t code, std::string* error) {
    if (code && error) {
      utl_stream_c text;
      const char* t = get_transfer_error_text(code, text);
      *error = t ? t : std::to_string(code);
    }
    return code;
  }
  replicator_c& _scenario;
  std::vector<uint64_t> _kids;
};

// The configured key paths of this host for a view.
std::vector<std::string> registry_paths(scenario_conf_c* conf, uint64_t host, bool view32) {
  std::vector<std::string> out;
  if (!conf) return out;
  vkf_value_c v;
  conf->get_host_data(view32 ? host_row::registry_paths_32 : host_row::registry_paths_64, host, v);
  if (v.lookup_failed()) return out;
  if (const vkf_string_array_c* list = v.string_array()) {
    for (size_t i = 0; i < list->count(); ++i)
      if (const char* p = list->at(i)) out.emplace_back(p);
  } else if (const char* t = v.as_text(); t && *t) {
    out.emplace_back(t);
  }
  return out;
}

// A configured path as the registry wrapper opens it: the root's own top-key
// value (1-5 for the 32-bit view, 6-10 for the 64-bit one) and the rest.
// False for a path the wrapper would not take as one key below a root.
bool split_registry_path(const std::string& path, bool view32, uint32_t* top_key, std::string* sub) {
  if (path.empty() || path.size() > max_registry_path || path.find('\0') != std::string::npos) return false;
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  while (!p.empty() && p.front() == '\\') p.erase(0, 1);
  while (!p.empty() && p.back() == '\\') p.pop_back();
  const size_t first = p.find('\\');
  if (first == std::string::npos) return false;
  const uint32_t root = registry_key_c::_map_top_key_str(p.substr(0, first).c_str());
  if (root < 1 || root > 5) return false;
  *sub = p.substr(first + 1);
  // Every component names something: no empty ones, no dot names.
  size_t at = 0;
  while (at <= sub->size()) {
    size_t end = sub->find('\\', at);
    if (end == std::string::npos) end = sub->size();
    const std::string part = sub->substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  *top_key = view32 ? root : root + 5;
  return true;
}

std::string key_file_name(size_t position, bool view32) {
  char name[64];
  snprintf(name, sizeof name, "%d%s%s", static_cast<int>(position), view32 ? "_32" : "_64", ".reg");
  return name;
}

bool remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

}  // namespace

std::string replicator_c::_registry_dir() {
  const std::string spool = spool_dir();
  if (spool.empty()) return {};
  std::string host;
  if (!plat::map_engine_path(spool, &host)) return {};
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  return host + "/reg";
}

bool replicator_c::_run_registry_synch() {
  ZKTR_ENTRY("replicator_c::_run_registry_synch");
  const std::string dir = _registry_dir();
  for (const std::string& d : {dir, dir + "/compress"}) {
    if (dir.empty() || !file_manipulation_n::create_directory(d.c_str(), false, false)) {
      ZKTR_PRINT(TR_ERROR, "Failed to create \"%s\" directory", d.c_str());
      return false;
    }
  }
  if (!is_master()) return true;
  _clean_registry_synch_files(0);
  bool on = false;
  int64_t interval = 0;
  {
    mtk_lock_c l(&conf_lock());
    scenario_conf_c* c = conf();
    if (!c) return false;
    on = c->scenario_flag(scenario_row::registry_synchronization);
    vkf_value_c i;
    c->get_scenario_data(scenario_row::interval, i);
    interval = i.lookup_failed() ? 0 : i.as_int64();
  }
  if (!on) {
    ZKTR_PRINT(TR_DEBUG, "Registry synchronization is turned off");
    return true;
  }
  // A period of 0 would fire without end.
  if (interval < 1 || interval > week_scheduler_c::week_seconds_count / 60) {
    ZKTR_PRINT(TR_ERROR, "Registry synchronization interval %lld minutes is out of range; no cycles are scheduled",
               static_cast<long long>(interval));
    return true;
  }
  week_scheduler_runner_c* runner = scenario_conf_env().periodic_tasks;
  if (!runner) {
    ZKTR_PRINT(TR_ERROR, "No runner of periodic tasks: registry synchronization is not scheduled");
    return true;
  }
  const uint32_t id = utl_n::generate_unique_id32();
  // The start is read from the clock the runner fires by, the one clock.
  const int64_t in_week = week_scheduler_c::local_week_offset(plat::wall_now());
  const int64_t first = (in_week + interval * 60 - 10) % week_scheduler_c::week_seconds_count;
  week_scheduler_c schedule;
  schedule.add_periodic_times(week_scheduler_c::day_s(first), static_cast<uint64_t>(interval) * 60);
  if (!runner->add_scheduler(schedule, id, &replicator_c::_registry_synch_func, this, true)) {
    ZKTR_PRINT(TR_ERROR, "Registry synchronization could not be scheduled");
    return true;
  }
  _registry_scheduler_id = id;
  ZKTR_PRINT(TR_DEBUG, "Registry replication initialized with interval %d minutes", static_cast<int>(interval));
  return true;
}

bool replicator_c::_stop_registry_synch() {
  ZKTR_ENTRY("replicator_c::_stop_registry_synch");
  if (_registry_scheduler_id)
    if (week_scheduler_runner_c* runner = scenario_conf_env().periodic_tasks)
      runner->remove_scheduler(_registry_scheduler_id);
  ZKTR_PRINT(TR_DEBUG, "Stop registry sync");
  _registry_scheduler_id = 0;
  _registry_resend_all = false;
  _registry_keys_32.clear();
  _registry_keys_64.clear();
  return true;
}

void replicator_c::_registry_synch_func(void* scenario) {
  auto* self = static_cast<replicator_c*>(scenario);
  if (!self) return;
  z_command_c command(z_cmd::synch_registry, 'P', self->host_index());
  command.set_id(utl_n::sequential_number());
  command.set_from_id(self->host_index());
  self->_on_receive_command(command, self->host_index(), nullptr);
}

void replicator_c::_on_command_synch_registry(z_command_c& command, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_synch_registry");
  bool pending = false;
  const int32_t state = stats.get_state(&pending);
  ZKTR_PRINT(TR_DEBUG, "On cmd sync registry; state is %s, pending is %s", scenario_stats_c::state_name(state),
             pending ? "on" : "off");
  if (command.is_answer()) {
    bool result = false;
    if (is_master() && (!command.data()->get_generic_value("Result", result) || !result)) _registry_resend_all = true;
    return;
  }
  const uint32_t id = static_cast<uint32_t>(command.id());
  bool outcome = false;
  if (state != scenario_stats_c::st_running || pending) {
    _clean_registry_synch_files(id);
    ZKTR_PRINT(TR_DEBUG, "Registry synchronization is cancelled; scenario state is \"%s\"; pending is %s",
               scenario_stats_c::state_name(state), pending ? "on" : "off");
  } else if (is_master()) {
    if (!_master_sync_registry()) {
      z_command_c stop(z_cmd::stop, 'P', host_index());
      stop.set_id(utl_n::sequential_number());
      stop.set_from_id(host_index());
      stop.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(scenario_stats_c::sr_by_error));
      send_command(stop);
      _notify("ER01484", {});
    }
    return;
  } else {
    outcome = _replica_sync_registry(command);
  }
  if (is_master()) return;
  std::unique_ptr<z_command_c> own;
  if (!answer) {
    own.reset(command.create_answer(master_index));
    if (!own) own = std::make_unique<z_command_c>(z_cmd::synch_registry, 'R', master_index);
    own->set_answer(true);
    own->set_id(command.id());
    answer = own.get();
  }
  answer->data()->add_generic_value("Result", outcome);
  answer->set_route('R');
  answer->set_recipient_id(master_index);
  send_command(*answer);
}

bool replicator_c::_master_sync_registry() {
  return _master_sync_registry(true) && _master_sync_registry(false);
}

bool replicator_c::_master_sync_registry(bool view32) {
  ZKTR_ENTRY("replicator_c::_master_sync_registry");
  ZKTR_PRINT(TR_DEBUG, "Start master %s registry sync", view32 ? "x86" : "x64");
  const std::string dir = _registry_dir();
  if (dir.empty()) return false;
  z_command_c command(z_cmd::synch_registry, 'P', 0);
  command.set_id(utl_n::sequential_number());
  command.set_from_id(host_index());
  const uint32_t id = static_cast<uint32_t>(command.id());
  const std::string cycle = dir + "/" + std::to_string(id);
  if (!file_manipulation_n::create_directory(cycle.c_str(), false, false)) {
    ZKTR_PRINT(TR_ERROR, "Failed to create \"%s\" directory", cycle.c_str());
    return false;
  }
  uint32_t count = 0;
  if (!_store_registry_keys(view32, cycle, _registry_resend_all, &count)) return false;
  if (!count) {
    ZKTR_PRINT(TR_DEBUG, "No Registry keys were saved (no changes in %s bit keys)", view32 ? "32" : "64");
    _clean_registry_synch_files(id);
    return true;
  }
  _registry_resend_all = false;
  const std::string archive = dir + "/compress/" + std::to_string(id) + ".zkgz";
  zlib_zk_c zk;
  if (!zk.compress_dir(cycle.c_str(), archive.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Failed to compress stored Registry files to file %s", archive.c_str());
    return false;
  }
  if (!_send_registry_to_kids(archive, command, false)) _registry_resend_all = true;
  _clean_registry_synch_files(id);
  return true;
}

bool replicator_c::_send_registry_to_kids(const std::string& archive, z_command_c& command, bool replica) {
  ZKTR_ENTRY("replicator_c::_send_registry_to_kids");
  router_registry_link_c own(*this);
  registry_link_i* link = registry_link;
  if (!link) {
    std::vector<uint64_t> kids;
    _for_kids(0, [&](rep_kid_connection_c* k) { kids.push_back(k->peer_index()); });
    own.set_kids(kids);
    link = &own;
  }
  const std::vector<uint64_t> kids = link->kids();
  if (replica) ZKTR_PRINT(TR_DEBUG, "Loop through %d Replica kids", static_cast<int>(kids.size()));
  bool ok = true;
  const char* name = z_command_c::name_by_type(z_cmd::synch_registry);
  for (uint64_t kid : kids) {
    bool served = false;
    for (int attempt = 0; attempt < kid_attempts && !served; ++attempt) {
      if (attempt) plat::sleep_for_ms(kid_retry_ms);
      if (!link->is_connected(kid)) continue;
      const int32_t state = link->kid_state(kid);
      ZKTR_PRINT(TR_DEBUG, "Peer state with index %d is %s", static_cast<int>(kid), scenario_stats_c::state_name(state));
      if (state == scenario_stats_c::st_stop || state == scenario_stats_c::st_unknown) continue;
      served = true;
      z_file_c file(zft_registry_sync, archive.c_str(), 'P', kid);
      file.set_from_id(host_index());
      file.data()->add_generic_value("ID", static_cast<unsigned long long>(static_cast<uint32_t>(command.id())));
      std::string error;
      if (link->send_file(kid, file, &error)) {
        ZKTR_PRINT(TR_ERROR, "Failed to send file %s, error: %s", archive.c_str(), error.c_str());
        ok = false;
        break;
      }
      ZKTR_PRINT(TR_DEBUG, replica ? "Compressed file sent to Replica with index %d"
                                   : "Compressed registry file has been sent to replica with index %d",
                 static_cast<int>(kid));
      z_command_c copy(command);
      copy.set_route('P');
      copy.set_recipient_id(kid);
      copy.set_from_id(host_index());
      z_command_c reply;
      if (link->send_command(kid, copy, &reply, &error)) {
        ZKTR_PRINT(TR_ERROR, "Failed to send command %s to host with id %u, error: %s", name, static_cast<unsigned>(kid),
                   error.c_str());
        ZKTR_PRINT(TR_ERROR, "Registry will not be synchronized on replica with index %u", static_cast<unsigned>(kid));
        ok = false;
        break;
      }
      bool result = false;
      if (reply.data()->get_generic_value("Result", result) && !result) ok = false;
      ZKTR_PRINT(TR_DEBUG, replica ? "Sent command %s to Replica with index %d"
                                   : "Command %s has been sent to replica with index %d",
                 name, static_cast<int>(kid));
    }
    if (!served) {
      ZKTR_PRINT(TR_DEBUG, "Replica with index %u is not ready; Registry will be synchronized at next run",
                 static_cast<unsigned>(kid));
      ok = false;
    }
  }
  return ok;
}

bool replicator_c::_store_registry_keys(bool view32, const std::string& cycle_dir, bool resend_all, uint32_t* count) {
  ZKTR_ENTRY("replicator_c::_store_registry_keys");
  *count = 0;
  std::vector<std::string> paths;
  {
    mtk_lock_c l(&conf_lock());
    paths = registry_paths(conf(), host_index(), view32);
  }
  if (paths.empty()) return true;
  std::vector<uint64_t>& digests = view32 ? _registry_keys_32 : _registry_keys_64;
  if (digests.size() != paths.size()) digests.assign(paths.size(), 0);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    uint32_t top = 0;
    std::string sub;
    if (!split_registry_path(path, view32, &top, &sub) || registry_key_c::does_exist(sub.c_str(), top) != 0) {
      ZKTR_PRINT(TR_ERROR, "Registry key \"%s\" does not exist; Registry synchronization aborted", path.c_str());
      return false;
    }
    const std::string file = cycle_dir + "/" + key_file_name(i, view32);
    uint32_t error = 0;
    {
      registry_key_c key(sub.c_str(), top);
      error = key._open(0);
      if (!error) error = key.store(file.c_str());
    }
    if (error) {
      ZKTR_PRINT(TR_ERROR, "Failed to store registry key %s to file; error: %u", path.c_str(), error);
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Stored registry key %s to file %s", path.c_str(), file.c_str());
    const uint64_t digest = md5_hash64_mapped_file(file.c_str());
    if (digest != digests[i] || resend_all) {
      digests[i] = digest;
      ZKTR_PRINT(TR_DEBUG, "Registry key %s has been stored for replication", path.c_str());
      ++*count;
    } else {
      std::error_code ec;
      if (!fs::remove(file, ec)) ZKTR_PRINT(TR_ERROR, "Failed to delete stored Registry file \"%s\"", file.c_str());
      ZKTR_PRINT(TR_DEBUG, "Registry key %s has not been changed", path.c_str());
    }
  }
  return true;
}

bool replicator_c::_replica_sync_registry(z_command_c& command) {
  ZKTR_ENTRY("replicator_c::_replica_sync_registry");
  const uint32_t id = static_cast<uint32_t>(command.id());
  const bool ok32 = _replica_sync_registry(command, true);
  const bool ok64 = _replica_sync_registry(command, false);
  bool ok = ok32 && ok64;
  // Children get the archive once both views are in place here.
  bool has_kids = false;
  _for_kids(0, [&](rep_kid_connection_c*) { has_kids = true; });
  if (registry_link) has_kids = !registry_link->kids().empty();
  const std::string dir = _registry_dir();
  const std::string archive = dir + "/compress/" + std::to_string(id) + ".zkgz";
  if (ok && has_kids && !_send_registry_to_kids(archive, command, true)) ok = false;
  ZKTR_PRINT(TR_DEBUG, ok ? "Replica part of Registry synchronization succeeded"
                          : "Replica part of Registry synchronization had problem");
  _clean_registry_synch_files(id);
  return ok;
}

bool replicator_c::_replica_sync_registry(z_command_c& command, bool view32) {
  ZKTR_ENTRY("replicator_c::_replica_sync_registry");
  std::vector<std::string> paths;
  {
    mtk_lock_c l(&conf_lock());
    paths = registry_paths(conf(), host_index(), view32);
  }
  if (paths.empty()) {
    ZKTR_PRINT(TR_DEBUG, "No Registry keys found for %s Registry synchronization", view32 ? "32 bit" : "64 bit");
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Replica synchronization for %s bit Registry", view32 ? "32" : "64");
  ZKTR_PRINT(TR_DEBUG, "Loop through %d defined registry keys", static_cast<int>(paths.size()));
  const uint32_t id = static_cast<uint32_t>(command.id());
  const std::string dir = _registry_dir();
  const std::string cycle = dir + "/" + std::to_string(id);
  const std::string archive = dir + "/compress/" + std::to_string(id) + ".zkgz";
  // The archive is expanded once for both views of the command.
  std::error_code ec;
  if (!fs::is_directory(cycle, ec)) {
    zlib_zk_c zk;
    if (dir.empty() || !file_manipulation_n::create_directory(cycle.c_str(), false, false) ||
        !zk.uncompress_dir(archive.c_str(), cycle.c_str())) {
      ZKTR_PRINT(TR_ERROR, "Failed to uncompress Registry saved file %s", archive.c_str());
      _clean_registry_synch_files(id);
      _notify("ER01485", {});
      return false;
    }
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string file = cycle + "/" + key_file_name(i, view32);
    if (!fs::exists(file, ec)) {
      ZKTR_PRINT(TR_DEBUG, "Registry file %s not found", file.c_str());
      continue;
    }
    ZKTR_PRINT(TR_DEBUG, "Found registry file \"%s\"; going to load it", file.c_str());
    std::string path = paths[i];
    bool in_view32 = view32;
    const size_t wow = path.find(wow_node);
    if (wow != std::string::npos) {
      path.erase(wow, std::strlen(wow_node) + 1);
      in_view32 = true;
      ZKTR_PRINT(TR_DEBUG, "Wow6432Node in registry path, top_key change from %d to %d (%s, %s)\n", view32 ? 11 : 12, 11,
                 paths[i].c_str(), path.c_str());
    }
    uint32_t top = 0;
    std::string sub;
    uint32_t error = 87;
    if (split_registry_path(path, in_view32, &top, &sub)) {
      error = registry_key_c::does_exist(sub.c_str(), top) == 0 ? 0 : registry_key_c::create_key(sub.c_str(), top, true);
      if (!error) {
        registry_key_c key(sub.c_str(), top);
        error = key._open(1);
        if (!error) error = key.load(file.c_str());
      }
    }
    if (error) {
      ZKTR_PRINT(TR_ERROR, "Failed to load registry key %s from file \"%s\"; error: %u", path.c_str(), file.c_str(), error);
      _clean_registry_synch_files(id);
      _notify("ER01485", {});
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Successfully loaded registry file \"%s\"", file.c_str());
    if (fs::remove(file, ec))
      ZKTR_PRINT(TR_DEBUG, "Removed registry file \"%s\" after loading", file.c_str());
    else
      ZKTR_PRINT(TR_ERROR, "Failed to remove registry file\"%s\" after loading", file.c_str());
  }
  return true;
}

void replicator_c::_clean_registry_synch_files(uint32_t id) {
  ZKTR_ENTRY("replicator_c::_clean_registry_synch_files");
  const std::string dir = _registry_dir();
  if (dir.empty()) return;
  if (id) {
    remove_quietly(dir + "/compress/" + std::to_string(id) + ".zkgz");
    remove_quietly(dir + "/" + std::to_string(id));
    return;
  }
  // The archives' folder is emptied, not removed and made again: a run's start
  // comes here right after making it.
  const std::string archives = dir + "/compress";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code is_dir;
    if (entry.path().string() == archives && entry.is_directory(is_dir) && !entry.is_symlink(is_dir)) {
      std::error_code inner;
      for (const auto& archive : fs::directory_iterator(archives, inner)) remove_quietly(archive.path().string());
    } else {
      remove_quietly(entry.path().string());
    }
  }
  file_manipulation_n::create_directory(archives.c_str(), false, false);
}
