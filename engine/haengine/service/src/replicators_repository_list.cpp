// The scenario list "cfg_list.xml" and the id file "uuids.xml" of the
// configuration directory, and the restore of the listed scenarios when the
// engine starts or a clustered disk comes online.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application_services/rep_db_services.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_env.h"
#include "ha_core/group_mng.h"
#include "ha_core/zkha.h"
#include "ms_cluster/ms_cluster.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "service/replicators_repository.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"
#include "transport/scenario_receivers_store.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/file_system_info.h"
#include "utl/program_dirs.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Both names are joined with "/" to the result of config_directory(). The scenario list exists
// once per configuration directory, so each clustered disk can carry its own, while the id file is
// read and written only in the directory for drive letter 0.
constexpr const char* list_file_name = "cfg_list.xml";
constexpr const char* uuids_file_name = "uuids.xml";
constexpr const char* list_version = "16.5";

// name -> id under its own lock; lives as long as the process.
struct uuids_s {
  // Guards ids alone and is held only for work in memory. Where save_lock() is needed too, as in
  // save_uuid_to_file, save_lock() comes first; keep that order, or two threads can block each
  // other.
  std::mutex lock;
  std::map<std::string, std::string> ids;
};
uuids_s& uuids() {
  // Created on first use and never deleted, so threads that still run while the process exits do
  // not meet a destroyed map or mutex.
  static auto* u = new uuids_s;
  return *u;
}

// Held by whoever writes the scenario list or the id file, from taking the
// state to the write: a later state never goes under an earlier one. The
// table lock is taken inside it, never around it. Recursive: a restore's
// task may have the list written on the restoring thread.
std::recursive_mutex& save_lock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

// The cluster pointer is loaded anew on each call, so the answer can change while the engine runs.
// A null pointer counts as a host outside a cluster.
bool is_cluster_node() {
  ms_cluster_c* cluster = engine_env().cluster.load();
  return cluster && cluster->is_cluster();
}

// The cast through unsigned char is needed because toupper is undefined for negative values, which
// a plain char above 127 can have.
char upper(char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); }

std::string config_directory(char drive_letter) {
  char dir[4096] = "";
  replicators_repository_c::get_config_dir(dir, drive_letter);
  return dir;
}

// Directory "D:/conf", id 7 and host 1 give "D:/conf/7_1.vkf". The restore, the upgrade and the
// spool removal all find a scenario's file through this one rule, so a change here has to suit
// files already on disk.
std::string conf_file_path(const std::string& dir, uint32_t id, uint64_t host) {
  return dir + "/" + std::to_string(id) + "_" + std::to_string(host) + ".vkf";
}

// Whether the file at host already holds exactly text with mode: each start
// and each scenario's run save the same list, and its rewrite (two syncs)
// delays the start for nothing. What stands there was written whole by the
// same atomic write, so it is as durable as a second copy would be.
bool already_holds(const std::string& host, const std::string& text, mode_t mode) {
  plat::fs_c& f = plat::fs();
  // With O_NOFOLLOW a symbolic link at the path makes the open fail. The file then counts as
  // different and the caller goes on to write it.
  const int fd = f.open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  struct stat st{};
  // Type, mode and size are compared first, so the content is read only when it can still match.
  // The mode matters by itself: a file with the right text but 0644 instead of 0600 is written
  // again.
  bool same = f.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
              static_cast<uint64_t>(st.st_size) == text.size();
  if (same) {
    std::string now(text.size(), '\0');
    same = plat::read_all_at(f, fd, now.data(), now.size(), 0) && now == text;
  }
  ::close(fd);
  return same;
}

// The whole text lands under the path or nothing changes there: a crash in
// the middle leaves the previous file.
bool list_write_through_temporary(const std::string& path, const std::string& text, mode_t mode) {
  std::string host;
  // A path that cannot be mapped to the host ends in false before anything is opened or written.
  if (!plat::map_engine_path(path, &host)) return false;
  return already_holds(host, text, mode) || plat::write_file_atomic(host, text, mode);
}

// The tree is turned into text in memory first, so the comparison with the present file and the
// atomic write work on the same bytes.
bool save_tree(xml_tree_c& tree, const std::string& path, mode_t mode) {
  utl_stream_c text;
  tree.save_to_stream(text, true);
  return list_write_through_temporary(path, std::string(text.c_str(), text.length()), mode);
}

labeled_value_c* attr(xml_item_c* item, const char* name) { return item->find_attribute(name); }

// An absent attribute reads as false, the same as one written as false. A caller that must tell
// the two apart has to look for the attribute first, as _init_manual_is_alive_suspend does.
bool attr_bool(xml_item_c* item, const char* name) {
  labeled_value_c* v = item->find_attribute(name);
  return v && v->as_bool();
}

// The restart-task flag lives with the statistics.
bool task_on_restart(scenario_stats_c& stats) {
  // The flag is taken by having the statistics write themselves into a throwaway item and reading
  // the attribute back. If they cannot be written, the answer is false.
  xml_item_c record("Stats");
  return stats.to_xml(&record) && attr_bool(&record, "task_on_restart");
}

// The base directory comes from the first source that gives one: the SpoolDirectory setting, then
// the scenario's own file, then the temporary directory. The setting therefore wins over what the
// scenario says.
void remove_spool_directory(uint32_t id, uint64_t host, const std::string& config_dir) {
  ZKTR_ENTRY("remove_spool_directory");
  std::string base;
  if (cfg_value_c* v = cfg_find_value("SpoolDirectory", nullptr); v && v->current_string())
    base = v->current_string();
  // This step reads the scenario's .vkf file, so that file must still be in place when the spool
  // directory is removed.
  if (base.empty()) {
    bool translated = false;
    std::unique_ptr<scenario_conf_c> conf(
        scenario_conf_c::load_scenario_from_file(conf_file_path(config_dir, id, host).c_str(), &translated, true));
    utl_stream_c dir;
    if (conf && conf->get_spool_directory(dir, host) && dir.is_not_empty()) base = dir.c_str();
  }
  if (base.empty()) {
    char tmp[4096] = "";
    utl_n::get_tmp_dir(tmp);
    base = tmp;
  }
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  // Base "/data/" with id 7 and host 1 becomes "/data/spool/7_1", because trailing slashes and
  // backslashes were cut before. The cutting stops at one character, so a base of "/" is not
  // emptied.
  const std::string spool = base + "/spool/" + std::to_string(id) + "_" + std::to_string(host);
  if (!file_manipulation_n::remove_path(spool.c_str()))
    ZKTR_PRINT(TR_ERROR, "Failed to remove spool directory %s\n", spool.c_str());
}

// The caller owns the returned command; the restore puts each one into a unique_ptr at once. Every
// command gets its own sequential number and is marked as wanting no answer.
z_command_c* new_command(int32_t type) {
  auto* command = new z_command_c(type, 'P', 0);
  command->set_id(utl_n::sequential_number());
  command->set_answer(false);
  return command;
}

}  // namespace

// ===== the list updater: the application-service layer has the list rewritten

class replicators_repository_c::rep_cfg_list_updater_c : public rep_db_mng_n::cfg_list_updater_c {
 public:
  // Drive letter 0 means no filter by disk: scenarios of all drives go into the list of the
  // directory for letter 0.
  void update_cfg_list() override { replicators_repository_c::save_state_to_file(0); }
};

void replicators_repository_c::_create_cfg_list_updater() {
  // The updater is created once, but it is handed to the layer on each call. A call made while
  // there is no layer does no harm, and a later one registers the same object.
  if (!_cfg_list_updater) _cfg_list_updater = new rep_cfg_list_updater_c;
  if (rep_db_mng_n::service_layer_c* layer = environment_db_services())
    layer->set_cfg_list_updater(_cfg_list_updater);
}

void replicators_repository_c::release() {
  // No disk event reaches the scenarios while they end.
  _stop_cluster_monitor();
  // The scenarios first, outside the lock: each ends its run and waits for
  // its connections' threads. A holder may be one of the scenario's own pool
  // threads (a list save during its Run): were it the last, the object would
  // end under its own running command. Holders are brief, so the release
  // waits for them, bounded; one still held then goes with its holder.
  end_scenarios();
  release_stat_cache();
  // The layer has to forget the updater before it is deleted, otherwise a list update asked for
  // afterwards would go through a dangling pointer.
  if (rep_db_mng_n::service_layer_c* layer = environment_db_services()) layer->set_cfg_list_updater(nullptr);
  delete _cfg_list_updater;
  _cfg_list_updater = nullptr;
}

void replicators_repository_c::end_scenarios() {
  // The scenarios end one after another and each has its own waiting limit. Three that stay held
  // can thus delay the release by about three minutes, besides the time their own stops take.
  for (std::shared_ptr<replicator_c>& r : _take_all()) _let_go_last(std::move(r));
}

void replicators_repository_c::_let_go_last(std::shared_ptr<replicator_c> scenario) {
  ZKTR_ENTRY("replicators_repository_c::_let_go_last");
  constexpr int64_t limit_ms = 60'000;
  const int64_t since = plat::clock().mono_ms();
  // The parameter itself is one holder, so a count of 1 means that nobody else is left. Callers
  // must move their pointer in; a copy kept by the caller would hold the count at 2 until the
  // limit runs out.
  while (scenario.use_count() > 1) {
    if (plat::clock().mono_ms() - since >= limit_ms) {
      ZKTR_PRINT(TR_WARNING, "Scenario %u, host %u is still held at the release; its holder frees it\n",
                 scenario->scenario_id(), static_cast<unsigned>(scenario->host_index()));
      break;
    }
    plat::clock().sleep_for(5);
  }
  // After a normal end of the wait this drops the last hold, and the scenario is destroyed on this
  // thread. After the limit it only gives up this hold.
  scenario.reset();
}

int32_t replicators_repository_c::stopped_scenarios_retention() {
  // The value is in days and is 30 when the setting is absent. _add_scenario compares it with the
  // age of a scenario's stop.
  static cfg_setting_ct<int32_t> days_kept([] {
    cfg_value_c* v = cfg_find_value("StoppedScenariosRetention", nullptr);
    return v ? v->as_int() : 30;
  });
  return days_kept.get();
}

// ===== writing the list

bool replicators_repository_c::save_state_to_file(char drive_letter, const std::vector<service_entry_s>* extra) {
  ZKTR_ENTRY("replicators_repository_c::save_state_to_file");
  // Let go after the save lock: a last hold ends with the object's stop.
  std::vector<std::shared_ptr<replicator_c>> all;
  std::lock_guard<std::recursive_mutex> saving(save_lock());
  all = _snapshot();
  // An empty table keeps what the file holds.
  if (all.empty()) return true;
  xml_tree_c tree(new xml_item_c("Scenarios"));
  std::vector<service_entry_s> entries;
  for (const auto& r : all) {
    ptr_list_ct<service_entry_s> monitored;
    {
      // The configuration lock keeps the object behind conf() in place while it is used, and the
      // scenario lock is taken inside it. Both are let go before the next scenario, so no two
      // scenarios are locked together here.
      mtk_lock_c c(&r->conf_lock());
      if (scenario_conf_c* conf = r->conf()) {
        multi_reader_lock_c l(conf->scenario_lock());
        conf->get_monitor_service_list(monitored);
      } else if (r->stats.get_state() != scenario_stats_c::st_stop) {
        ZKTR_PRINT(TR_ERROR, "No scenario conf for %u when save to file\n", r->scenario_id());
      }
    }
    // The entries are copied by value because they are used further down, after the local list and
    // the locks are gone.
    for (service_entry_s* e = monitored.first(); e; e = monitored.next(e)) entries.push_back(*e);
    monitored.remove_all();
  }
  // The caller's additional entries join those of the table. This point is reached only when the
  // table holds at least one scenario.
  if (extra) entries.insert(entries.end(), extra->begin(), extra->end());
  if (rep_db_mng_n::service_layer_c* layer = environment_db_services()) {
    // The node is attached before it is filled and taken out again when the layer fails or adds
    // nothing. The list therefore has no empty "Services" element.
    auto* services = new xml_item_c("Services");
    xml_tree_attach(services, tree.root());
    if (!layer->to_xml(services, entries) || !services->first_child()) tree.remove(services);
  }
  const char letter = drive_letter ? upper(drive_letter) : 0;
  for (const auto& r : all) {
    bool pending = false;
    // A running scenario with the pending flag gets no entry. As the list is written whole, an
    // earlier entry of that scenario disappears with this write too.
    if (r->stats.get_state(&pending) == scenario_stats_c::st_running && pending) continue;
    // With a letter given, only scenarios of that disk are written: 'e' becomes 'E' and keeps
    // those whose cluster drive is E. The same letter picks the directory below, so the filter and
    // the place of the file must stay in step.
    if (letter && upper(r->cluster_drive()) != letter) continue;
    _add_scenario_state(tree.root(), r.get());
  }
  // A pair the HA core blocked stays blocked over a restart of the engine.
  if (zkha_c* core = environment_ha_core())
    for (const uint32_t id : core->blocked_ids()) {
      auto* blocked = new xml_item_c("HABlocked");
      xml_tree_attach(blocked, tree.root());
      blocked->set_attribute("ScenarioID", id);
    }
  tree.root()->set_attribute("Version", list_version);
  tree.set_version("1.0");
  tree.set_encoding("utf-8");
  const std::string path = config_directory(drive_letter) + "/" + list_file_name;
  if (!save_tree(tree, path, 0644)) {
    ZKTR_PRINT(TR_ERROR, "Failed to write scenario list %s\n", path.c_str());
    return false;
  }
  return true;
}

void replicators_repository_c::_add_scenario_state(xml_item_c* parent, replicator_c* r) {
  auto* item = new xml_item_c("Scenario");
  xml_tree_attach(item, parent);
  scenario_stats_c& stats = r->stats;
  // The state is read once and used for the whole entry. A scenario may change state meanwhile,
  // and separate reads could put attributes of two states into one entry.
  const int32_t state = stats.get_state();
  item->set_attribute("started_by", r->started_by().c_str());
  item->set_attribute("ScenarioID", static_cast<unsigned int>(r->scenario_id()));
  item->set_attribute("HostIndex", static_cast<unsigned long long>(r->host_index()));
  item->set_attribute("out_of_band_sync", stats.out_of_band());
  item->set_attribute("State", scenario_stats_c::state_name(state));
  item->set_attribute("task_on_restart", task_on_restart(stats));
  item->set_attribute("StatCache", static_cast<long long>(r->stat_cache()));
  // A stopped entry ends here without "Role" and "AutoRun". On the way back _add_scenario
  // therefore takes it for a non-master and creates an object only if the stop reason is sr_by_cs.
  // The stop time is what the retention is counted from.
  if (state == scenario_stats_c::st_stop) {
    item->set_attribute("StopReason", scenario_stats_c::stop_reason_name(stats.get_stop_reason()));
    item->set_attribute("StopTime", static_cast<long long>(stats.get_timestamp()));
    return;
  }
  mtk_lock_c l(&r->conf_lock());
  scenario_conf_c* conf = r->conf();
  // Without a configuration the entry has neither role nor "AutoRun", so a restore does not start
  // the scenario and treats it as stopped.
  if (!conf) return;
  item->set_attribute("Role", r->is_master() ? "Master" : "Replica");
  if (r->is_master()) {
    vkf_value_c v;
    conf->get_scenario_data(scenario_row::auto_synchronization, v);
    // A missing automatic synchronization setting counts as on, and a master suspended for a
    // reboot is resumed whatever the setting says. A running master with the setting off gets
    // AutoRun false, and the restore leaves it stopped with the reason sr_auto_stop.
    const bool auto_run = v.lookup_failed() || v.as_bool() || state == scenario_stats_c::st_suspend_on_reboot;
    item->set_attribute("AutoRun", auto_run);
  } else if (state == scenario_stats_c::st_suspend || state == scenario_stats_c::st_suspend_on_reboot) {
    item->set_attribute("AutoRun", true);
  }
  zkha_c* ha = environment_ha_core();
  ha_stats_c* ha_stats = stats.get_ha_stats();
  // Zero stands for no timestamp and is not written. An absent attribute reads back as 0, and the
  // run command then goes out without "HATimestamp" and "CheckNetRes".
  const uint32_t ha_timestamp = ha && ha_stats ? ha->get_scenario_timestamp(r->scenario_id()) : 0;
  if (ha_timestamp != 0) item->set_attribute("HATimestamp", static_cast<unsigned int>(ha_timestamp));
  // The pair as the HA host record holds it: forward first.
  if (ha_host_stats_c* pair = ha_stats ? ha_host_stats_c::get_host_stats(r->scenario_id()) : nullptr) {
    // For a pair with first id 7 and second id 9, scenario 7 writes forward true and reverse 9,
    // while scenario 9 writes forward false and reverse 7. _init_manual_is_alive_suspend rebuilds
    // the pair in the same order from these two attributes.
    const bool forward = pair->first_id() == r->scenario_id();
    item->set_attribute("IsForwardScenario", forward);
    item->set_attribute("ReverseScenarioID", static_cast<unsigned int>(forward ? pair->second_id() : pair->first_id()));
    // The reference from get_host_stats is given back here, so pair must not be read below this
    // line.
    pair->release();
    uint32_t reason = ha_stats_c::susp_none;
    // Only the failover replica records a manual suspension of the is-alive check. A check that is
    // inactive for another reason is not written, so a restart does not turn it into a manual one.
    if (r->host_index() == conf->get_failover_replica_index() && !ha_stats->is_alive_active(&reason) &&
        (reason == ha_stats_c::susp_manual || reason == ha_stats_c::susp_both))
      item->set_attribute("IsAliveManualSuspend", true);
  }
  if (state == scenario_stats_c::st_suspend || state == scenario_stats_c::st_suspend_on_reboot)
    item->set_attribute("SessionID", static_cast<unsigned int>(stats.get_session_id()));
}

// ===== reading the list

uint64_t replicators_repository_c::get_host_index_in_cfg_file_by_id(uint32_t scenario_id) {
  // Zero means that no host index was found. Only the list in the directory for letter 0 is
  // searched, and if an id is listed for hosts 1 and 2, the entry that stands first in the file
  // gives the answer.
  ZKTR_ENTRY("replicators_repository_c::get_host_index_in_cfg_file_by_id");
  const std::string path = config_directory(0) + "/" + list_file_name;
  if (!file_manipulation_n::if_exists(path.c_str())) {
    ZKTR_PRINT(TR_DEBUG, "File %s does not exist\n", path.c_str());
    return 0;
  }
  // The list is replaced whole: a read needs no lock.
  xml_tree_c tree;
  if (!tree.load(path.c_str()) || !tree.root()) return 0;
  for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
    labeled_value_c* id = attr(c, "ScenarioID");
    if (!id) {
      ZKTR_PRINT(TR_ERROR, "no scenario id\n");
      continue;
    }
    // A number that could not be read is passed over even if its converted value happens to equal
    // the id asked for.
    if (id->as_uint() != scenario_id || id->is_error()) continue;
    if (labeled_value_c* host = attr(c, "HostIndex")) return host->as_uint64();
    ZKTR_PRINT(TR_ERROR, "No host index for scenario %u\n", scenario_id);
  }
  return 0;
}

bool replicators_repository_c::run_from_file() {
  ZKTR_ENTRY("replicators_repository_c::run_from_file");
  // The ids come before any scenario file is loaded, since they open the protected values in those
  // files.
  _load_uuids();
  // On a cluster node the disks its groups hold here now; those that come
  // online later are restored by on_event.
  const std::string dir = config_directory(0);
  // The scenario groups' files lie beside the scenario list; a cluster node
  // without its clustered disk has none yet.
  if (zkha_c* core = environment_ha_core())
    core->groups().init(is_cluster_node() ? std::string() : dir, &replicator_c::scen_group_command_routine);
  if (!is_cluster_node()) {
    _run_from_file(dir.c_str(), 0);
    // The services start only after _run_from_file has passed the list's path and its "Services"
    // element to the layer.
    if (rep_db_mng_n::service_layer_c* layer = environment_db_services()) layer->start_services();
  } else {
    _run_from_cluster_disks();
  }
  const std::vector<std::shared_ptr<replicator_c>> all = _snapshot();
  ZKTR_PRINT(TR_DEBUG, "%u scenario objects after the restore\n", static_cast<unsigned>(all.size()));
  for (const auto& r : all)
    ZKTR_PRINT(TR_DEBUG, "  scenario %u, host %llu, cluster drive %c, %u replicas\n", r->scenario_id(),
               static_cast<unsigned long long>(r->host_index()), r->cluster_drive() ? r->cluster_drive() : ' ',
               static_cast<unsigned>(r->kids_num()));
  return true;
}

void replicators_repository_c::_run_from_cluster_disks() {
  ZKTR_ENTRY("replicators_repository_c::_run_from_cluster_disks");
  ms_cluster_c* cluster = engine_env().cluster.load();
  std::vector<std::string> groups;
  if (!cluster || !cluster->get_group_list(&groups)) return;
  // Groups and roots can name the same disk more than once. Roots "d:/" and "D:/" both give the
  // letter D; the second is skipped, so the list of that disk is restored once.
  std::string restored;  // drive letters, each once
  for (const auto& group : groups) {
    std::vector<std::string> roots;
    if (!cluster->get_online_disk_roots(group.c_str(), &roots)) continue;
    for (const auto& root : roots) {
      // Only roots that begin with a drive letter can be restored, because the letter is the key
      // for the configuration directory and for the scenarios' cluster drive.
      if (root.empty() || !isalpha(static_cast<unsigned char>(root[0]))) continue;
      const char letter = upper(root[0]);
      const std::string drive = std::string(1, letter) + ":/";
      if (restored.find(letter) != std::string::npos ||
          file_system_info_n::drive_type(drive.c_str()) != plat::DRIVE_FIXED)
        continue;
      restored += letter;
      char cluster_dir[4096];
      ZKTR_PRINT(TR_DEBUG, "Clustered disk %s of group %s is held here\n", root.c_str(), group.c_str());
      if (get_config_dir(cluster_dir, letter)) _run_from_file(cluster_dir, letter);
    }
  }
}

// Returns true on every path. A missing or unreadable list is only traced and stays on disk as it
// is, since the write at the end is not reached.
bool replicators_repository_c::_run_from_file(const char* directory, char drive_letter) {
  ZKTR_ENTRY("replicators_repository_c::_run_from_file");
  // Dropped objects are let go once no lock is held: their stop writes the list.
  std::vector<std::shared_ptr<replicator_c>> retired;
  // Saves wait until the restored list is written back whole.
  std::lock_guard<std::recursive_mutex> saving(save_lock());
  const std::string path = std::string(directory ? directory : "") + "/" + list_file_name;
  if (!file_manipulation_n::if_exists(path.c_str())) {
    ZKTR_PRINT(TR_DEBUG, "File %s does not exist\n", path.c_str());
    return true;
  }
  rep_db_mng_n::service_layer_c* layer = environment_db_services();
  if (layer) layer->set_services_in_cfg(path.c_str());
  xml_tree_c tree;
  if (!tree.load(path.c_str()) || !tree.root()) {
    ZKTR_PRINT(TR_ERROR, "Failed to load scenario list %s\n", path.c_str());
    return true;
  }
  // Must run before the loop: _add_scenario may load a scenario's file or send it a run command,
  // and by then the files should have been upgraded.
  _trans_scenario_config_file(tree.root(), drive_letter);
  for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
    // The result of _add_scenario is not looked at, so one bad entry does not stop the others. A
    // refused or expired entry stays in this tree and is written back; it goes when
    // save_state_to_file next builds the list from the table.
    if (c->name_equals("Scenario"))
      _add_scenario(c, drive_letter, retired);
    else if (c->name_equals("Services") && layer)
      layer->from_xml(c);
    else if (c->name_equals("HABlocked"))
      _restore_blocked(c);
    else
      ZKTR_PRINT(TR_ERROR, "Unexpected node with tag %s in file %s\n", c->name() ? c->name() : "", path.c_str());
  }
  // The list holds no text; a stray one beside child elements would not be
  // written back as it was read.
  for (xml_item_c* i = tree.root(); i; i = tree.next_in_subtree(i, false))
    if (i->text()) i->set_text(nullptr);
  // The cleared restart tasks are kept.
  if (!save_tree(tree, path, 0644)) ZKTR_PRINT(TR_ERROR, "Failed to write scenario list %s\n", path.c_str());
  return true;
}

void replicators_repository_c::_restore_blocked(xml_item_c* item) {
  ZKTR_ENTRY("replicators_repository_c::_restore_blocked");
  labeled_value_c* v = attr(item, "ScenarioID");
  zkha_c* core = environment_ha_core();
  // Without a readable id or without an HA core the element is traced and ignored, and the rest of
  // the list is still restored.
  if (!v || v->is_error() || !core) {
    ZKTR_PRINT(TR_ERROR, "A blocked HA pair without a readable scenario id%s\n", core ? "" : " or HA core");
    return;
  }
  ZKTR_PRINT(TR_DEBUG, "HA pair of scenario %u stays blocked\n", v->as_uint());
  core->restore_blocked({v->as_uint()});
}

void replicators_repository_c::_trans_scenario_config_file(xml_item_c* root, char drive_letter) {
  ZKTR_ENTRY("replicators_repository_c::_trans_scenario_config_file");
  // All pairs are collected before any file is touched, because the check for a listed descendant
  // must also see entries that come later in the file.
  std::vector<std::pair<uint32_t, uint64_t>> pairs;
  for (xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item()) {
    if (!c->name_equals("Scenario")) continue;
    labeled_value_c* id = attr(c, "ScenarioID");
    labeled_value_c* host = attr(c, "HostIndex");
    if (id && host) pairs.emplace_back(id->as_uint(), host->as_uint64());
  }
  const std::string dir = config_directory(drive_letter);
  for (const auto& [id, host] : pairs) {
    const std::string path = conf_file_path(dir, id, host);
    bool translated = false;
    std::unique_ptr<scenario_conf_c> conf(scenario_conf_c::load_scenario_from_file(path.c_str(), &translated, true));
    // Files that needed no translation are left alone. A backward scenario is not upgraded from
    // its own file; it is made anew from its forward scenario below.
    if (!conf || !translated || conf->config_mode() == VKF_MODE_BACKWARD) continue;
    if (!conf->save_signed(path.c_str()))
      ZKTR_PRINT(TR_ERROR, "Fail to save upgraded scenario %s to file %s.", conf->get_scenario_name(), path.c_str());
    if (conf->product() != VKF_PRODUCT_HA) continue;
    vkf_value_c v;
    conf->get_scenario_data(scenario_row::descendant_id, v);
    const uint32_t descendant = v.lookup_failed() ? 0 : v.as_uint();
    bool listed = false;
    // If scenario 7 names 9 as its descendant, the backward file is written only when the list has
    // 9 with host index 1, and it becomes "9_1.vkf". Otherwise only the file of 7 is upgraded.
    for (const auto& p : pairs) listed = listed || (p.first == descendant && p.second == 1);
    if (!listed) continue;
    std::unique_ptr<scenario_conf_c> backward(conf->create_derived_scenario(VKF_MODE_BACKWARD, 0));
    if (!backward) {
      ZKTR_PRINT(TR_ERROR, "Unable to create Backward scenario for HA scenario [%u] \"%s\"\n", id,
                 conf->get_scenario_name());
      continue;
    }
    const std::string backward_path = conf_file_path(dir, descendant, 1);
    if (!backward->save_signed(backward_path.c_str()))
      ZKTR_PRINT(TR_ERROR, "Fail to save upgraded scenario %s to file %s.", backward->get_scenario_name(),
                 backward_path.c_str());
  }
}

// False means that the entry was refused; true covers entries that are restored and entries that
// need nothing done. The identifying attributes, the state and the role are checked before the
// table, a file or a scenario is touched.
bool replicators_repository_c::_add_scenario(xml_item_c* item, char drive_letter,
                                             std::vector<std::shared_ptr<replicator_c>>& retired) {
  ZKTR_ENTRY("replicators_repository_c::_add_scenario");
  labeled_value_c* v = attr(item, "ScenarioID");
  if (!v) {
    ZKTR_PRINT(TR_ERROR, "No scenario id\n");
    return false;
  }
  const uint32_t id = v->as_uint();
  // A damaged number would restore (and run) a scenario nobody configured.
  if (v->is_error()) {
    ZKTR_PRINT(TR_ERROR, "Unreadable scenario id %s\n", v->as_text());
    return false;
  }
  if (!(v = attr(item, "HostIndex"))) {
    ZKTR_PRINT(TR_ERROR, "No host index for scenario %u\n", id);
    return false;
  }
  const uint64_t host = v->as_uint64();
  // Host index 0 is refused like an unreadable number, which fits
  // get_host_index_in_cfg_file_by_id, where 0 means not found.
  if (v->is_error() || host == 0) {
    ZKTR_PRINT(TR_ERROR, "Unreadable host index %s for scenario %u\n", v->as_text(), id);
    return false;
  }
  const auto host_ull = static_cast<unsigned long long>(host);
  if (!(v = attr(item, "State"))) {
    ZKTR_PRINT(TR_ERROR, "No scenario state for scenario %u / %llu\n", id, host_ull);
    return false;
  }
  const char* state_text = v->as_text();
  int32_t state = scenario_stats_c::state_by_name(state_text);
  if (state == scenario_stats_c::st_unknown) {
    ZKTR_PRINT(TR_ERROR, "Unexpected scenario state %s for scenario %u / %llu\n", state_text, id, host_ull);
    return false;
  }
  const uint32_t ha_timestamp = (v = attr(item, "HATimestamp")) ? v->as_uint() : 0;
  labeled_value_c* role = attr(item, "Role");
  const char* role_text = role ? role->as_text() : "Undefined";
  ZKTR_PRINT(TR_DEBUG, "Role for scenario %u / %llu is %s \n", id, host_ull, role_text);
  // A missing role is accepted, as the list writes none for a stopped scenario. Any other text
  // than the two known roles refuses the entry.
  if (role && strcmp(role_text, "Master") != 0 && strcmp(role_text, "Replica") != 0) {
    ZKTR_PRINT(TR_ERROR, "Unexpected host role %s for scenario %u / %llu\n", role_text, id, host_ull);
    return false;
  }
  const bool master = role && strcmp(role_text, "Master") == 0;

  const char letter = drive_letter ? upper(drive_letter) : 0;
  const bool cluster = is_cluster_node();
  // The task comes before the state is dealt with, so it is also tried for a scenario that is
  // stopped or past its retention.
  if (attr_bool(item, "task_on_restart")) {
    bool translated = false;
    std::unique_ptr<scenario_conf_c> conf(scenario_conf_c::load_scenario_from_file(
        conf_file_path(config_directory(letter), id, host).c_str(), &translated, true));
    if (conf && !_execute_task_on_restart(*conf, host))
      ZKTR_PRINT(TR_ERROR, "Failed to execute task on restart for scenario %u / %llu\n", id, host_ull);
  }
  // Cleared whether the task succeeded or not: the entry asks for one attempt and does not repeat
  // a failed one at each start.
  item->set_attribute("task_on_restart", false);

  bool by_cs = false;
  int64_t stop_time = 0;
  if (state == scenario_stats_c::st_stop) {
    by_cs = (v = attr(item, "StopReason")) && scenario_stats_c::stop_reason_by_name(v->as_text()) ==
                                                  scenario_stats_c::sr_by_cs;
    stop_time = (v = attr(item, "StopTime")) ? v->as_int64() : 0;
    const int32_t days = stopped_scenarios_retention();
    // With 30 days the limit is 2,592,000 seconds, and a stop exactly that old is already expired.
    // The cast keeps the product in 64 bits; from 24,856 days on it would overflow 32 bits. A stop
    // time of 0 is unknown and does not expire.
    if (stop_time != 0 && plat::wall_time_s() - stop_time >= static_cast<int64_t>(days) * 86400) {
      ZKTR_PRINT(TR_WARNING, "Scenario ID %u has been stopped for more than %d days; skipping", id, days);
      {
        mtk_lock_c l(&_table_lock());
        auto& table = _table();
        for (auto it = table.begin(); it != table.end(); ++it) {
          if ((*it)->scenario_id() != id || (*it)->host_index() != host) continue;
          // Out of the table and the receivers; freed when its last holder lets go.
          scenario_receivers_store_n::remove_receiver(id, static_cast<int64_t>(host));
          // The hold moves to the caller's vector, because letting it go here could stop the
          // scenario under the table lock and the save lock. The loop must end after the erase,
          // which invalidates the iterator.
          retired.push_back(std::move(*it));
          table.erase(it);
          break;
        }
      }
      remove_spool_directory(id, host, config_directory(letter));
      return true;
    }
    // A stopped entry without the master role needs an object only when its reason is sr_by_cs;
    // otherwise nothing is created for it.
    if (!master && !by_cs) return true;
  }

  bool created = false;
  std::shared_ptr<replicator_c> held;
  {
    // Search and insertion happen under one hold of the table lock, so two threads restoring the
    // same scenario cannot both create it.
    mtk_lock_c l(&_table_lock());
    held = _find_scenario(id, host);
    if (!held) {
      held = std::make_shared<replicator_c>(id, host, cluster ? letter : 0);
      // Set before the object enters the table, so whoever finds it there already sees the
      // suspended state.
      if (state == scenario_stats_c::st_suspend_on_reboot) held->stats.set_state(state, true);
      _table().push_back(held);
      scenario_receivers_store_n::add_receiver(held->receiver(), id, static_cast<int64_t>(host));
      created = true;
    }
  }
  replicator_c* r = held.get();
  if (created) {
    ZKTR_PRINT(TR_DEBUG, "New Replicator with receiver %p is added for scenario %u, host %u, cluster drive %c\n",
               static_cast<void*>(r->receiver()), id, static_cast<unsigned>(host),
               r->cluster_drive() ? r->cluster_drive() : ' ');
  } else {
    // An object that already existed gets the drive only if it had none; a drive once set is not
    // replaced here.
    if (cluster && letter && !r->cluster_drive()) r->set_cluster_drive(letter);
    // An existing scenario that is already in the listed state is left alone. Without this return
    // it would be sent its run command a second time.
    if (r->stats.get_state() == state) return true;
  }

  r->set_stat_cache((v = attr(item, "StatCache")) ? v->as_int64() : 0);
  const bool auto_run = attr_bool(item, "AutoRun");
  const bool out_of_band = attr_bool(item, "out_of_band_sync");
  // A running replica's entry has no "AutoRun" (the list writes it for a
  // suspended one only), so it counts as stopped below; its manual is-alive
  // suspension is restored first, or a restart would end it.
  if (!auto_run && !master && created &&
      (state == scenario_stats_c::st_running || state == scenario_stats_c::st_ar))
    _init_manual_is_alive_suspend(item, r);
  // Nothing starts without "AutoRun", whatever state is listed. A running master written with
  // AutoRun false ends in the st_stop case below and keeps its object without a run.
  if (!auto_run) state = scenario_stats_c::st_stop;
  labeled_value_c* started_by = attr(item, "started_by");
  auto new_run = [&]() {
    z_command_c* run = new_command(z_cmd::run);
    if (started_by) run->data()->add_generic_value("started_by", started_by->as_text());
    return run;
  };
  switch (state) {
    case scenario_stats_c::st_stop: {
      // The time is non-zero only for entries listed as stopped. A scenario that counts as stopped
      // merely because "AutoRun" is missing keeps the timestamp its statistics have.
      if (stop_time != 0) r->stats.set_timestamp(stop_time);
      // The reason sr_by_cs is kept as listed; other entries without "AutoRun" get sr_auto_stop.
      // The listed reason is used only when "AutoRun" is set, which _add_scenario_state does not
      // write for a stopped scenario.
      if (by_cs) {
        r->stats.set_stop_reason(scenario_stats_c::sr_by_cs);
      } else if (!auto_run) {
        r->stats.set_stop_reason(scenario_stats_c::sr_auto_stop);
      } else if (!(v = attr(item, "StopReason"))) {
        ZKTR_PRINT(TR_ERROR, "No stop reason for scenario %u / %llu\n", id, host_ull);
      } else {
        const int32_t reason = scenario_stats_c::stop_reason_by_name(v->as_text());
        if (reason == scenario_stats_c::sr_unknown)
          ZKTR_PRINT(TR_ERROR, "Unexpected stop reason for scenario %u / %llu\n", id, host_ull);
        else
          r->stats.set_stop_reason(reason);
      }
      return true;
    }
    case scenario_stats_c::st_running:
    case scenario_stats_c::st_ar: {
      // A newly created replica only gets its object and, if listed, its manual is-alive
      // suspension; no run is sent. Masters and replicas that already had an object go on to the
      // commands.
      if (!master && created) {
        _init_manual_is_alive_suspend(item, r);
        return true;
      }
      std::unique_ptr<z_command_c> run(new_run());
      if (ha_timestamp != 0) {
        run->data()->add_generic_value("HATimestamp", static_cast<unsigned int>(ha_timestamp));
        run->data()->add_generic_value("CheckNetRes", true);
      }
      if (master) {
        if (!out_of_band) run->data()->add_generic_value("sync_type", 0);
        run->data()->add_generic_value("Auto", true);
        run->data()->add_generic_value("out_of_band_sync", out_of_band);
      }
      _send_restore_command(r, *run);
      // The synchronization follows the run command and must stay behind it. For an out-of-band
      // scenario it is left out, just as "sync_type" is above.
      if (!out_of_band) {
        std::unique_ptr<z_command_c> sync(new_command(z_cmd::auto_sync));
        sync->data()->add_generic_value("ForceResyc", false);
        sync->data()->add_generic_value("ID", static_cast<unsigned long long>(0));
        sync->data()->add_generic_value("resync_by_autorun_from_file", true);
        _send_restore_command(r, *sync);
      }
      return true;
    }
    case scenario_stats_c::st_suspend:
    case scenario_stats_c::st_suspend_on_reboot: {
      std::unique_ptr<z_command_c> run(new_run());
      const bool reboot = state == scenario_stats_c::st_suspend_on_reboot;
      if (ha_timestamp != 0) {
        run->data()->add_generic_value("HATimestamp", static_cast<unsigned int>(ha_timestamp));
        // Only a suspension for a reboot asks for the network resource check. Its replica also
        // gets "StartPing" as the opposite of the manual suspension: with IsAliveManualSuspend
        // true the value is false, so the suspension outlasts the restart.
        if (reboot) {
          run->data()->add_generic_value("CheckNetRes", true);
          if (!master) run->data()->add_generic_value("StartPing", !attr_bool(item, "IsAliveManualSuspend"));
        }
      }
      run->data()->add_generic_value("SuspendMode", true);
      if (reboot) run->data()->add_generic_value("PrepareToReboot", true);
      // The session id saved with the suspended entry goes back as the command's "ID"; without the
      // attribute it is 0.
      const unsigned int session = (v = attr(item, "SessionID")) ? v->as_uint() : 0;
      run->data()->add_generic_value("ID", session);
      _send_restore_command(r, *run);
      return true;
    }
    // Reached by states that have a known name but no way to be resumed from the list.
    default:
      ZKTR_PRINT(TR_ERROR, "Unexpected master state %u for scenario %u\n", static_cast<unsigned>(state), id);
      return false;
  }
}

// The command belongs to the caller's unique_ptr and is freed when the caller's block ends, soon
// after this call.
void replicators_repository_c::_send_restore_command(replicator_c* scenario, z_command_c& command) {
  scenario->send_command(command);
}

bool replicators_repository_c::_execute_task_on_restart(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("replicators_repository_c::_execute_task_on_restart");
  rep_db_mng_n::service_layer_c* layer = environment_db_services();
  if (!layer) {
    ZKTR_PRINT(TR_ERROR, "No application-service layer on this host\n");
    return false;
  }
  return rep_db_mng_n::start_after_restart(*layer, conf, host_index);
}

bool replicators_repository_c::_init_manual_is_alive_suspend(xml_item_c* item, replicator_c* scenario) {
  ZKTR_ENTRY("replicators_repository_c::_init_manual_is_alive_suspend");
  // No listed suspension is the normal case and counts as success, with the statistics left
  // untouched.
  if (!attr_bool(item, "IsAliveManualSuspend")) return true;
  labeled_value_c* reverse = attr(item, "ReverseScenarioID");
  if (!reverse) {
    ZKTR_PRINT(TR_ERROR, "No reverse scenario id in cfg list\n");
    return false;
  }
  // The presence is checked separately because attr_bool gives false for an absent flag as well,
  // and that would swap the two ids of the pair.
  if (!attr(item, "IsForwardScenario")) {
    ZKTR_PRINT(TR_ERROR, "No forward scenario flag in cfg list\n");
    return false;
  }
  const uint32_t id = scenario->scenario_id(), other = reverse->as_uint();
  const bool forward = attr_bool(item, "IsForwardScenario");
  // For scenario 9 with forward false and reverse 7 the call is init_ha_stats(7, 9), forward id
  // first. It comes before get_ha_stats, whose result is needed for the suspension.
  scenario->stats.init_ha_stats(forward ? id : other, forward ? other : id);
  ha_stats_c* ha = scenario->stats.get_ha_stats();
  if (!ha) {
    ZKTR_PRINT(TR_ERROR, "No HA statistics for scenario %u: its is-alive check stays as it is\n", id);
    return false;
  }
  ha->suspend_is_alive(true);
  return true;
}

// ===== the id file

void replicators_repository_c::_load_uuids() {
  ZKTR_ENTRY("replicators_repository_c::_load_uuids");
  const std::string path = config_directory(0) + "/" + uuids_file_name;
  xml_tree_c tree;
  // A missing or unreadable file leaves the ids in memory as they are.
  if (!file_manipulation_n::if_exists(path.c_str()) || !tree.load(path.c_str()) || !tree.root()) return;
  std::lock_guard<std::mutex> l(uuids().lock);
  for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
    const char* name = c->attribute_text("name");
    const char* id = c->attribute_text("uuid");
    // Entries are merged into the map: a name from the file replaces the id held for it, and of
    // two entries with one name the later wins. An attribute that is present without text gives an
    // empty string, while an absent one skips the entry.
    if (c->find_attribute("name") && c->find_attribute("uuid")) uuids().ids[name ? name : ""] = id ? id : "";
  }
}

bool replicators_repository_c::save_uuid_to_file(const char* name, const char* id) {
  ZKTR_ENTRY("replicators_repository_c::save_uuid_to_file");
  if (!name || !id) return false;
  const std::string path = config_directory(0) + "/" + uuids_file_name;
  // Held until the file is written, so an older set of ids cannot land over a newer one. The lock
  // of the map is let go before the write, and get_uuid does not wait for the disk.
  std::lock_guard<std::recursive_mutex> saving(save_lock());
  xml_tree_c tree(new xml_item_c("UUIDS"));
  tree.set_version("1.0");
  tree.set_encoding("utf-8");
  {
    std::lock_guard<std::mutex> l(uuids().lock);
    // The id counts in memory from here on, even if the write fails and false is returned. The
    // next successful save writes it with the others, since the file is always made from the whole
    // map.
    uuids().ids[name] = id;
    for (const auto& [n, u] : uuids().ids) {
      auto* cs = new xml_item_c("cs");
      cs->set_attribute("name", n.c_str());
      cs->set_attribute("uuid", u.c_str());
      xml_tree_attach(cs, tree.root());
    }
  }
  // The ids open the scenarios' protected values: the engine's account only.
  if (!save_tree(tree, path, 0600)) {
    ZKTR_PRINT(TR_ERROR, "Failed to write %s\n", path.c_str());
    return false;
  }
  return true;
}

void replicators_repository_c::get_uuid(const char* name, utl_stream_c& out) {
  if (!name) return;
  std::lock_guard<std::mutex> l(uuids().lock);
  auto it = uuids().ids.find(name);
  // The id is appended to what out already holds. For an unknown name nothing is added, so a
  // caller has to look at the stream to notice it.
  if (it != uuids().ids.end()) out << it->second.c_str();
}
