// Running a scenario on this host: the Run command and the ordered start-up
// of the master or replica side.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "application_services/db_service_mng.h"
#include "fsmon/fsmon.h"
#include "ha_core/group_mng.h"
#include "journal_exec/journal_stats.h"
#include "journal_svc/fsmon_journal_receiver.h"
#include "journal_svc/jour_trigger_file.h"
#include "journal_svc/rep_journal_executor_i.h"
#include "ms_cluster/ms_cluster.h"
#include "ms_cluster/ms_cluster_info.h"
#include "platform/deploy_secret.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "platform/win_error.h"
#include "replication/out_of_band_procedure.h"
#include "replication/scheduled_replicator.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/scenario_labels.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/capture_failure.h"
#include "service/engine_env.h"
#include "service/engine_main.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/scenario_subsystems.h"
#include "sync/rep_sync_manager.h"
#include "tlog/zktr.h"
#include "tlog/zktr_api.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/file.h"
#include "utl/file_manipulation.h"
#include "utl/file_system_info.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/utl_n.h"
#include "utl/value.h"
#include "utl/xml_tree.h"

namespace {

std::string scenario_text(scenario_conf_c* conf, uint32_t row) {
  return conf ? conf->scenario_text(row) : std::string();
}

uint32_t scenario_number(scenario_conf_c* conf, uint32_t row, uint32_t def) {
  if (!conf) return def;
  vkf_value_c v;
  conf->get_scenario_data(row, v);
  if (v.lookup_failed()) return def;
  const uint32_t n = v.as_uint();
  return v.is_error() ? def : n;
}

std::string host_text(scenario_conf_c* conf, uint32_t row, uint64_t host) {
  return conf ? conf->host_text(row, host) : std::string();
}

// A command of this scenario: a fresh id, its type's answer time-out, the
// route and recipient given; run here when the route says so.
void send_new_command(replicator_c& scenario, int32_t type, char route, uint64_t recipient, bool auto_value) {
  z_command_c command(type, route, recipient);
  command.set_id(utl_n::sequential_number());
  command.data()->add_generic_value("Auto", auto_value);
  scenario.send_command(command);
}

void run_wipe(void* bytes, size_t n) {
  volatile unsigned char* p = static_cast<unsigned char*>(bytes);
  for (size_t i = 0; i < n; ++i) p[i] = 0;
}

}  // namespace

// ===== the Run command

// Why a scenario file did not load, for the user: missing, unreadable, or no
// scenario document.
std::string replicator_c::scenario_file_problem(const std::string& path) {
  std::string host_path;
  if (!plat::map_engine_path(path, &host_path, false)) return "its drive is not in this host's volume table";
  struct stat st {};
  if (::stat(host_path.c_str(), &st) != 0)
    return errno == ENOENT ? "it does not exist" : std::string("it cannot be read: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a file";
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("it cannot be read: ") + std::strerror(errno);
  ::close(fd);
  if (st.st_size == 0) return "it is empty";
  // Said as the user can mend it: the XML's own fault, or the header value the scenario lacks
  // (a misspelt label reads as a missing value).
  xml_tree_c tree;
  if (!tree.load(host_path.c_str()) || !tree.root()) {
    const std::string why = tree.load_error();
    return "it is not a scenario document the engine can read: malformed XML" + (why.empty() ? "" : " (" + why + ")");
  }
  const char* root_label = tree.root()->attribute_text("label");
  if (!root_label || std::strcmp(root_label, "Scenario") != 0) return "it holds no Scenario item";
  for (const char* wanted : {"Application", "Product", "AssuredRecovery", "ConfigMode", "VKF_VersionNumber"}) {
    bool found = false;
    for (xml_item_c* c = tree.root()->first_child_item(); c && !found; c = c->next_sibling_item()) {
      const char* label = c->attribute_text("label");
      found = label && strcasecmp(label, wanted) == 0;
    }
    if (!found) return std::string("its Scenario item has no ") + wanted + " value (a misspelt label?)";
  }
  return "it is not a scenario document the engine can read (malformed XML, or no scenario in it)";
}

std::string replicator_c::started_by_of(z_command_c& command, const std::string& user_name) {
  if (!user_name.empty()) return user_name;
  utl_stream_c started;
  if (command.data() && command.data()->get_generic_value("started_by", started) && started.length())
    return started.c_str();
  return command.from_id() == papa_of_master ? "User" : "Engine";
}

std::string replicator_c::asked_by(z_command_c& command) {
  utl_stream_c user;
  if (command.data()) apply_cmd_user_name(*command.data(), user);
  return started_by_of(command, user.c_str());
}

void replicator_c::_on_command_run(z_command_c& command, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_run");
  z_data_c* data = command.data();
  uint32_t ha_timestamp = 0;
  bool suspend_mode = false;
  uint32_t session_id = 0;
  data->get_generic_value("HATimestamp", ha_timestamp);
  data->get_generic_value("SuspendMode", suspend_mode);
  data->get_generic_value("ID", session_id);
  utl_stream_c started;
  _set_started_by(data->get_generic_value("started_by", started) && started.length() ? started.c_str() : "Engine");
  utl_stream_c user;
  apply_cmd_user_name(*data, user);
  // Who the start notification names: nobody's name is no one to name.
  const std::string user_name = started_by_of(command, user.c_str());

  bool check_net_res = true;
  const bool net_res_given = data->get_generic_value("CheckNetRes", check_net_res);
  bool out_of_band = false;
  data->get_generic_value("out_of_band_sync", out_of_band);
  stats.set_out_of_band(out_of_band);

  utl_stream_c host, unique_id;
  if (data->get_generic_value("host", host) && data->get_generic_value("unique_id", unique_id)) {
    manager_host = host.c_str();
    manager_uuid = unique_id.c_str();
    replicators_repository_c::save_uuid_to_file(manager_host.c_str(), manager_uuid.c_str());
  }
  int sync_type = 3;
  data->get_generic_value("sync_type", sync_type);
  _sync_type = sync_type;
  long long stat_cache = 0;
  if (data->get_generic_value("StatCache", stat_cache)) _stat_cache = stat_cache;

  // Why a Run fails goes into its answer, not only into the notifications.
  _collect_run_failures(true);
  struct stop_collecting_s {
    replicator_c* self;
    ~stop_collecting_s() { self->_collect_run_failures(false); }
  } stop_collecting{this};
  auto answer_false = [&] {
    if (!answer) return;
    answer->data()->add_generic_value("Result", false);
    std::string reason;
    {
      mtk_lock_c l(&_run_failure_lock);
      reason = _run_failure;
    }
    if (!reason.empty()) answer->data()->add_generic_value("Reason", reason.c_str());
  };

  cached_stats.clear();
  _take_disk_online(command);
  file_system_info_n::init_drives(true);

  const bool ok = _run(ha_timestamp, suspend_mode, net_res_given ? &check_net_res : nullptr, session_id, user_name);
  replicators_repository_c::start_stat_cache(_stat_cache);

  bool is_auto = false;
  data->get_generic_value("Auto", is_auto);
  ptr_string_list_c types;
  const bool have_types = data->get_generic_value("system_type_list", types);

  if (ok && have_types) _check_root_dir_file_systems(types);

  // A failed run answers false, and says when the HA core refused it.
  auto answer_failure = [&] {
    if (!answer) return;
    if (net_res_given && !check_net_res) answer->data()->add_generic_value("CheckNetRes", false);
    answer_false();
  };
  if (out_of_band) {
    if (!ok && !is_auto) return answer_failure();
    if (is_auto) {
      _notify("ER03001", {host_text(conf(), host_row::host, host_index())});
      _stop_by_error(false);
      answer_false();
      return;
    }
    if (is_master()) {
      bool open = false;
      check_on_opened_transactions(true, &open);
    }
    scenario_subsystems_c* provider = engine_env().subsystems;
    _set_out_of_band(provider ? provider->new_out_of_band(
                                    *this, new_scenario_oob_delegate(*this, is_master() ? provider->fsmon() : nullptr))
                              : nullptr);
    if (!_out_of_band) _notify(unavailable_message, {z_command_c::name_by_type(z_cmd::run)});
    if (_out_of_band && _sync_manager) _sync_manager->set_out_of_band(true);
    if (!_out_of_band || !_out_of_band->sync_begin(is_master())) {
      _stop_by_error(false);
      answer_false();
      return;
    }
  }
  if (ok) {
    scenario_conf_c* c = conf();
    if (is_auto) _notify("SR00408", {scenario_text(c, scenario_row::scenario_name)});
    const bool ha = c && c->product() == VKF_PRODUCT_HA;
    if (ha && is_master() && !out_of_band) {
      send_new_command(*this, z_cmd::start_is_alive, 'R', c->get_failover_replica_index(), true);
    } else if (ha && c->get_failover_replica_index() == host_index() && net_res_given && check_net_res) {
      bool start_ping = false;
      data->get_generic_value("StartPing", start_ping);
      if (start_ping) send_new_command(*this, z_cmd::start_is_alive, 'P', host_index(), false);
    }
    // A StartIsAlive that came before the configuration.
    if (ha && !is_master() && c->get_failover_replica_index() == host_index() && _start_ping_pending.exchange(false))
      send_new_command(*this, z_cmd::start_is_alive, 'P', host_index(), false);
    if (answer) answer->data()->add_generic_value("Result", true);
    return;
  }
  if (is_auto) {
    scenario_conf_c* c = conf();
    _notify("CR00409", {c ? scenario_text(c, scenario_row::scenario_name) : std::to_string(scenario_id())});
  }
  answer_failure();
}

// A master that protects NTFS directories on a replica's ReFS gets told.
void replicator_c::_check_root_dir_file_systems(ptr_string_list_c& types) {
  ZKTR_ENTRY("replicator_c::_check_root_dir_file_systems");
  scenario_conf_c* c = conf();
  if (!c || is_master()) return;
  const uint64_t parent = c->parent_host_index(host_index());
  if (!parent || types.num() != c->master_root_dir_count()) return;
  const std::string parent_host = host_text(c, host_row::host, parent);
  for (uint64_t i = 0; i < types.num(); ++i) {
    if (i == 0)
      types.first();
    else
      types.next();
    const char* type = types.get_current_name();
    if (!type) type = "";
    const char* own = c->get_root_dir_path(i, host_index());
    if (!own) {
      ZKTR_PRINT(TR_ERROR, "root dir is incorrect for index:%d\n", static_cast<int>(host_index()));
      break;
    }
    if (std::strcmp(type, "ntfs") == 0 && file_system_info_n::path_fs_type(own) == file_system_info_n::fs_refs) {
      const char* parent_path = c->get_root_dir_path(i, parent);
      _notify("IR06039", {parent_path ? parent_path : "", parent_host});
    }
  }
}

void replicator_c::_take_disk_online(z_command_c& command) {
  ZKTR_ENTRY("replicator_c::_take_disk_online");
  utl_stream_c topology;
  if (!command.data()->get_generic_value("disk_topology", topology)) {
    ZKTR_PRINT(TR_DEBUG, "no disk topology configuration\n");
    return;
  }
  // This host has no clustered disks to bring online: the topology is only traced.
  base64_c::decode(topology);
  ZKTR_PRINT(TR_DEBUG, "found disk topology from run command \n%s\n", topology.c_str());
  ZKTR_PRINT(TR_DEBUG, "no actions required for current node\n");
}

// ===== the run

bool replicator_c::_run(uint32_t ha_timestamp, bool suspend_mode, bool* check_net_res, uint32_t session_id,
                        const std::string& user_name) {
  ZKTR_ENTRY("replicator_c::_run");
  scenario_op_lock_c registration(scenario_id(), host_index(), z_cmd::run);
  if (!registration.registered_by_me(nullptr)) return false;

  std::string path;
  if (!_load_conf(path)) return false;
  if (!_check_can_run(ha_timestamp, check_net_res)) return false;
  if (session_id == 0) {
    session_id = utl_n::generate_unique_id32();
    ZKTR_PRINT(TR_DEBUG, "Setting session id to %u\n", session_id);
  }
  stats.set_session_id(session_id);
  scenario_conf_c* c = conf();
  if (is_master()) _notify("SR00014", {scenario_text(c, scenario_row::scenario_name), user_name});
  file_manipulation_n::dump_file_to_debug_trace(path.c_str(), "Config", nullptr);
  _cluster_run_init(path);
  // The run's log of its file is for the reader of the logs: written beside
  // the run's next steps, joined when the run returns.
  std::jthread run_info([this, path] { _write_run_info(path); });
  if (!is_master()) {
    _publish_integration_state(true);
  } else if (suspend_mode && stats.get_state() != scenario_stats_c::st_suspend_on_reboot) {
    suspend_mode = false;
    ZKTR_PRINT(TR_ERROR, "Error: trying to run master in scenario %u in suspend mode\n", scenario_id());
  }
  // The checks that only warn run beside the run's next steps: the file's
  // unknown labels (a master's; gathering the schema's labels is a large part
  // of its run), then whether the host's interfaces have its addresses (read
  // here: the thread reads no scenario). It is joined when the run returns,
  // so every warning is given by then.
  std::string ip, data_ip;
  const bool addresses = _host_addresses(&ip, &data_ip);
  std::jthread warnings([this, path, master = is_master(), addresses, ip, data_ip] {
    if (master) _note_unknown_labels(path);
    if (addresses) _own_addresses(ip, data_ip);
  });

  // One record per master root directory (and the undo spool's figures where
  // DataRewind is on): the journal counts into them, the statistics cache reads them.
  // On a replica they also observe the applied events.
  base_journal_stats_c* journal_stats =
      is_master() ? new base_journal_stats_c(c, host_index()) : new journal_stats_c(c, host_index());
  const std::string version = std::to_string(engine_version_n::major) + "." + std::to_string(engine_version_n::minor) +
                              "." + std::to_string(engine_version_n::build) + "." +
                              std::to_string(engine_version_n::incremental);
  stats.init(c, journal_stats, version.c_str());
  stats.set_timestamp(plat::wall_time_ms() / 1000);
  stats.set_started_by(started_by());

  if (!init_router()) return _stop_by_error(false);
  ZKTR_PRINT(TR_DEBUG, "################# router inited #######################\n");
  _check_used_sockets();
  if (!_init_ha_scenario()) {
    ZKTR_PRINT(TR_ERROR, "Failed to initialize HA scenario %u\n", scenario_id());
    return _stop_by_error(false);
  }
  const bool full_system = c->application() == VKF_APP_FULL_SYSTEM;
  if (!is_master() && full_system && !_check_root_dir_permission(c)) return _stop_by_error(true);
  if (!_init_p2v(is_master())) return _stop_by_error(false);
  if (!_check_root_dirs()) return _stop_by_error(false);
  if (is_master()) {
    if (!_check_master_account_permission(c)) return _stop_by_error(false);
  } else if (!full_system && !_check_root_dir_permission(c)) {
    return _stop_by_error(true);
  }
  if (!_init_scenario_report()) return _stop_by_error(false);
  if (!(is_master() ? _init_master(journal_stats) : _init_replica(journal_stats))) return false;
  if (c->application() == VKF_APP_IIS && !_init_iis_config_replication()) _notify("ER01500", {});
  _clear_set_exch_msExchOwningPFTree(true);

  scenario_subsystems_c* provider = engine_env().subsystems;
  _sync_manager.reset(provider
                          ? provider->new_sync_manager(*this, new_scenario_sync_scenario(*this), *c, stats.get_sync_stats())
                          : new_scenario_sync_manager(*this, new_scenario_sync_scenario(*this), *c, stats.get_sync_stats()));
  if (!_sync_manager) return _not_available("synchronisation");
  if (!_manage_services_on_run(ha_timestamp, check_net_res)) return false;
  if (!_apply_run_state(suspend_mode)) return false;
  if (_backup_tasks) _backup_tasks->resume_tasks(false);
  const bool ha = c->product() == VKF_PRODUCT_HA;
  if (c->config_mode() != VKF_MODE_ASSESSMENT && (!ha || (check_net_res && *check_net_res)))
    start_connects_to_replicas();
  _save_scenario_list();
  _start_db_scheduler_bookmarks();
  _verify_kids_time_settings();
  if (stats.get_prev_state() == scenario_stats_c::st_suspend_on_reboot) _notify("IR01375", {});
  // Of the post actions only registry synchronisation is on this host.
  if (!_run_registry_synch()) _notify("ER01483", {});
  _init_local_sid_account_on_windows();
  return true;
}

// A value or item under a label the format has not got is left out, its default taken:
// said with its line and the spellings its item knows, so that a misspelt "Prt" does not
// pass for the default port without a word. The master's file is the one a user wrote.
void replicator_c::_note_unknown_labels(const std::string& path) {
  ZKTR_ENTRY("replicator_c::_note_unknown_labels");
  std::string host_path;
  if (!plat::map_engine_path(path, &host_path, false)) host_path = path;
  for (const unknown_label_s& u : scenario_labels_n::unknown_in_file(host_path, 20)) {
    const char* id = u.is_item ? "WR00368" : u.holder == "CommonHostProps" ? "WR00366" : "WR00367";
    _notify(id, {u.holder == "CommonHostProps" && !u.is_item ? u.host : scenario_labels_n::holder_text(u), u.label,
                 std::to_string(u.line), scenario_labels_n::known_text(u)});
  }
}

bool replicator_c::_load_conf(std::string& path) {
  ZKTR_ENTRY("replicator_c::_load_conf");
  char buffer[path_n::max_path] = "";
  if (!create_spool_file_name(zft_config, scenario_id(), host_index(), buffer, 0)) {
    stats.set_state(scenario_stats_c::st_stop, false);
    return false;
  }
  path = buffer;
  // Loaded outside every lock, then swapped in: readers see the old
  // configuration until the new one is there.
  bool translated = false;
  scenario_conf_c* loaded = scenario_conf_c::load_scenario_from_file(path.c_str(), &translated, false);
  if (loaded) {
    // The secrets of an earlier version are converted under the key this
    // scenario will use, so the key comes first.
    _set_credential_key(loaded);
    uint32_t version = 0;
    cfg_value_c* setting = cfg_find_value("TransEarlyVersion", nullptr);
    if (loaded->_read_scenario_header(&version) && version != scenario_conf_c::definition_vkf_version() &&
        (!setting || setting->as_bool()))
      loaded = scenario_conf_c::_translate_from_early_version(loaded, version);
  }
  // Registered while the configuration is still this thread's alone.
  if (loaded) notifier_c::_inst().add_scenario(*loaded, host_index());
  // The replica task manager was made with the configuration that goes now
  // and keeps it: it ends first.
  _stop_backup_tasks();
  scenario_conf_c* old = nullptr;
  {
    mtk_lock_c l(&_lock);
    old = conf();
    set_conf(loaded);
  }
  // Whoever read the old one under either lock has let go of it.
  delete old;
  if (!loaded) {
    ZKTR_PRINT(TR_ERROR, "Unable to load the configuration %s of scenario %u\n", path.c_str(), scenario_id());
    // Named as the engine has it and where it lies on this host.
    std::string host_path;
    const std::string shown = plat::map_engine_path(path, &host_path, false) && host_path != path
                                  ? path + " (" + host_path + ")"
                                  : path;
    _notify("ER00390", {shown, scenario_file_problem(path)});
    stats.set_state(scenario_stats_c::st_stop, false);
    return false;
  }
  if (!_check_spool_config()) {
    stats.set_state(scenario_stats_c::st_stop, false);
    return false;
  }
  return true;
}

// The first 32 bytes of the managing host's decrypted unique id become the
// key of the scenario's credentials.
void replicator_c::_set_credential_key(scenario_conf_c* loaded) {
  ZKTR_ENTRY("replicator_c::_set_credential_key");
  const std::string manager = scenario_text(loaded, scenario_row::control_service_host_name);
  utl_stream_c found;
  replicators_repository_c::get_uuid(manager.c_str(), found);
  const std::string stored = found.c_str();
  utl_stream_c plain;
  unsigned char first[plat::protected_value_key_size];
  const bool have_key = plat::protected_value_first_key(first);
  if (stored.empty()) {
    // No manager has given this host its id: nothing to decrypt, so no error;
    // the scenario's protected values stay sealed.
    run_wipe(first, sizeof first);
    ZKTR_PRINT(TR_DEBUG, "No unique id is stored for the managing host \"%s\"\n", manager.c_str());
    return;
  }
  bool ok = have_key && utl_stream_c(stored.c_str(), stored.size()).decrypt_from_base64(plain, first) &&
            plain.length();
  run_wipe(first, sizeof first);
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Can't get the uuid key.");
    return;
  }
  // A shorter id is padded with zeros.
  unsigned char key[scenario_conf_c::key_size] = {};
  std::memcpy(key, plain.c_str(), std::min(plain.length(), sizeof key));
  loaded->set_key(key);
  run_wipe(key, sizeof key);
  run_wipe(const_cast<char*>(plain.c_str()), plain.length());
}

bool replicator_c::_check_can_run(uint32_t ha_timestamp, bool* check_net_res) {
  ZKTR_ENTRY("replicator_c::_check_can_run");
  bool pending = false;
  if (stats.get_state(&pending) == scenario_stats_c::st_running && !pending) {
    _notify("ER00111",
            {z_command_c::name_by_type(z_cmd::run), scenario_stats_c::state_name(scenario_stats_c::st_running)});
    return false;
  }
  scenario_conf_c* c = conf();
  const bool ha = c->product() == VKF_PRODUCT_HA || c->scenario_flag(scenario_row::is_p2p);
  zkha_c* core = ha ? environment_ha_core() : nullptr;
  // Whoever asks, and before the master's record stops the other direction:
  // the older direction never displaces the younger one running here.
  if (core && core->refuses_older_direction(*c, host_index(), ha_timestamp)) {
    stats.set_state(scenario_stats_c::st_stop, false);
    return false;
  }
  if (!ha || !check_net_res || !*check_net_res) return true;
  if (!core) {
    _notify(unavailable_message, {z_command_c::name_by_type(z_cmd::run)});
    stats.set_state(scenario_stats_c::st_stop, false);
    return false;
  }
  if (is_master()) core->add_running_scenario(*c, host_index(), ha_timestamp);
  if (core->can_run_scenario(*c, host_index(), *check_net_res, ha_timestamp)) return true;
  *check_net_res = false;
  stats.set_state(scenario_stats_c::st_stop, false);
  if (is_master()) {
    char path[path_n::max_path] = "";
    if (create_spool_file_name(zft_config, scenario_id(), master_index, path, 0)) core->release_net_resource(path);
    core->remove_running_scenario(scenario_id(), stats.get_ha_stats());
  }
  return false;
}

void replicator_c::_write_run_info(const std::string& config_path) {
  ZKTR_ENTRY("replicator_c::_write_run_info");
  size_t size = 0;
  zktr_get_log_filename(nullptr, size);
  if (size <= 1) return;
  std::string log(size, '\0');
  zktr_get_log_filename(log.data(), size);
  log.resize(std::strlen(log.c_str()));
  const size_t slash = log.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? std::string(".") : log.substr(0, slash);
  char name[64];
  std::snprintf(name, sizeof name, "run_info_%u_%d.log", scenario_id(), static_cast<int>(host_index()));
  FILE_c file;
  if (!file.open((dir + "/" + name).c_str(), "w")) return;
  file_manipulation_n::dump_file_to_debug_trace(config_path.c_str(), "Config", &file);
  // Network facts of HA scenarios come with the HA core; a cluster node adds the cluster's.
  if (ms_cluster_c* cluster = engine_env().cluster.load(); cluster && cluster->is_cluster())
    ms_cluster_info_c().print(&file);
}

void replicator_c::_cluster_run_init(std::string& path) {
  ZKTR_ENTRY("replicator_c::_cluster_run_init");
  ms_cluster_c* cluster = engine_env().cluster.load();
  if (!cluster || !cluster->is_cluster()) return;
  if (!_cluster_drive) {
    // The scenario lives on the clustered disk of this host's first root.
    scenario_conf_c* c = conf();
    const char* root = c ? c->get_root_dir_path(0, host_index()) : nullptr;
    if (root && std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':')
      set_cluster_drive(static_cast<char>(std::toupper(static_cast<unsigned char>(root[0]))));
  }
  char moved[path_n::max_path] = "";
  if (!create_spool_file_name(zft_config, scenario_id(), host_index(), moved, 0) || path == moved) return;
  char dir[4096] = "";
  _get_config_dir(dir);
  file_manipulation_n::create_directory(dir, false, false);
  if (!file_manipulation_n::rename_file(path.c_str(), moved)) {
    ZKTR_PRINT(TR_ERROR, "Unable to move the scenario file %s to %s\n", path.c_str(), moved);
    return;
  }
  path = moved;
}

void replicator_c::_check_used_sockets() {
  ZKTR_ENTRY("replicator_c::_check_used_sockets");
  static cfg_setting_ct<uint32_t> limit_kept([] {
    cfg_value_c* v = cfg_find_value("WarningNumberofUsedSockets", nullptr);
    const uint32_t n = v ? v->as_uint() : 0;
    return n ? n : 1000u;
  });
  const uint32_t limit = limit_kept.get();
  replicators_repository_c* repository = engine_env().repository.load();
  if (!repository) return;
  uint32_t sum = 0;
  repository->find_if(
      [](replicator_c* r, void* total) {
        if (r->stats.get_state() == scenario_stats_c::st_running) *static_cast<uint32_t*>(total) += r->streams_num();
        return false;
      },
      &sum);
  if (sum > limit) _notify("WR02158", {host_text(conf(), host_row::host, host_index()), std::to_string(limit)});
}

bool replicator_c::_init_ha_scenario() {
  ZKTR_ENTRY("replicator_c::_init_ha_scenario");
  scenario_conf_c* c = conf();
  if (c->product() != VKF_PRODUCT_HA || is_master()) return true;
  if (c->config_mode() == VKF_MODE_REGULAR) {
    if (_init_backward_scenario()) return true;
    ZKTR_PRINT(TR_ERROR, "Failed to init backward scenario of scenario %u", scenario_id());
    return false;
  }
  const uint32_t forward = scenario_number(c, scenario_row::descendant_id, 0);
  char path[path_n::max_path] = "";
  std::unique_ptr<scenario_conf_c> loaded;
  if (create_spool_file_name(zft_config, forward, master_index, path, 0)) {
    bool translated = false;
    loaded.reset(scenario_conf_c::load_scenario_from_file(path, &translated, true));
  }
  if (!loaded) ZKTR_PRINT(TR_ERROR, "Forward sceanrio %u not found", forward);
  return true;
}

bool replicator_c::_init_backward_scenario() {
  ZKTR_ENTRY("replicator_c::_init_backward_scenario");
  scenario_conf_c* c = conf();
  std::unique_ptr<scenario_conf_c> backward(c->create_derived_scenario(VKF_MODE_BACKWARD, host_index()));
  if (!backward) {
    ZKTR_PRINT(TR_ERROR, "Error creating derived scenario from scenario %u", scenario_id());
    return false;
  }
  const uint32_t id = scenario_number(backward.get(), scenario_row::scenario_id, 0);
  char path[path_n::max_path] = "";
  if (!create_spool_file_name(zft_config, id, master_index, path, 0) || !backward->save_signed(path)) {
    _notify("ER00350", {path});
    return false;
  }
  backward.reset();
  replicators_repository_c* repository = engine_env().repository.load();
  replicator_c* created = repository ? repository->create_replicator(id, master_index) : nullptr;
  if (created && _cluster_drive && !created->cluster_drive()) {
    created->set_cluster_drive(_cluster_drive);
    ZKTR_PRINT(TR_DEBUG, "cluster drive is missing from backward scenario, assign forward scenario's drive: %c",
               _cluster_drive);
  }
  return true;
}

bool replicator_c::_init_master(journal_stats_i* journal_stats) {
  ZKTR_ENTRY("replicator_c::_init_master");
  scenario_conf_c* c = conf();
  const uint32_t mode = c->config_mode();
  if (!_init_fsmon(journal_stats) && mode != VKF_MODE_RECOVERY) return _stop_by_error(false);
  scenario_subsystems_c* provider = engine_env().subsystems;
  if (mode == VKF_MODE_RECOVERY) {
    _set_journal_executor(provider ? provider->new_journal_executor(*this, new_scenario_executor_delegate(*this), *c,
                                                                    host_index(), journal_stats)
                                   : nullptr);
    if (!_journal_executor) return _not_available("journal executor");
  }
  if (!_init_system_state_protection()) return _stop_by_error(false);
  _init_sps_iis_config_replication();
  const bool sync_like = mode == VKF_MODE_SYNCHRON || mode == VKF_MODE_VERIFIC || mode == VKF_MODE_RECOVERY;
  const uint32_t repl = c->replication_mode();
  // Schedules of synchronisation are not on this host.
  if (repl == VKF_REPL_SCHEDULING && !sync_like) return _not_available("scheduled synchronisation");
  if (repl == VKF_REPL_SCHEDULED && !sync_like && !_scheduled_replication) {
    _set_scheduled(provider ? provider->new_scheduled_replication(
                                  *this, new_scenario_scheduled_delegate(*this, provider->fsmon()))
                            : nullptr);
    if (!_scheduled_replication) return _not_available("scheduled replication");
  }
  return true;
}

bool replicator_c::_init_replica(journal_stats_i* journal_stats) {
  ZKTR_ENTRY("replicator_c::_init_replica");
  scenario_conf_c* c = conf();
  scenario_subsystems_c* provider = engine_env().subsystems;
  _set_journal_executor(provider ? provider->new_journal_executor(*this, new_scenario_executor_delegate(*this), *c,
                                                                  host_index(), journal_stats)
                                 : nullptr);
  if (!_journal_executor) return _not_available("journal executor");
  _journal_executor->add_and_manage_observer(new_user_event_observer(*this));
  if (journal_observer_c* report = _new_report_observer()) _journal_executor->add_and_manage_observer(report);
  if (stats.get_state() == scenario_stats_c::st_suspend_on_reboot) {
    _restore_queues_for_suspend();
    resume_file_processing(true, false);
    send_new_command(*this, z_cmd::resume_replica, 'R', master_index, false);
  }
  if (!_init_system_state_protection()) return _stop_by_error(false);
  _init_backup_tasks();
  return true;
}

bool replicator_c::_init_fsmon(journal_stats_i*) {
  ZKTR_ENTRY("replicator_c::_init_fsmon");
  fsmon_c* capture = fsmon_c::get_instance();
  if (!capture) {
    _notify("CR00009", {});
    return false;
  }
  scenario_conf_c* c = conf();
  // The trigger file sees captured events; the replication report comes with
  // the data path. One observer serves every Run: capture that refused to drop
  // the scenario at a stop still holds it, and it reads the configuration in
  // force, never the one of the Run that made it.
  if (!_trigger_file)
    _trigger_file = std::make_unique<jour_trigger_file_c>(
        [this](const std::function<void(scenario_conf_c*)>& f) {
          mtk_lock_c l(&conf_lock());
          f(conf());
        },
        host_index(), [](uint32_t id, uint64_t host, const char* message, const std::vector<std::string>& params) {
          notifier_c::notify(id, host, message, params);
        });
  if (!(c->replication_mode() == VKF_REPL_SCHEDULING && !c->scenario_flag(scenario_row::is_bmr_restore)) &&
      !capture->run_scenario(*c, journal_observers(), wait_for_vss_event)) {
    // A root directory whose value the file leaves out (a misspelt label or type): capture
    // said so (CR00091), the cause the answer gives; a diagnosis of the host would name a
    // consequence.
    if (const std::string label = c->root_dir_run_fault(host_index()); !label.empty()) {
      _record_run_failure("CR00091", {"RootDir", label});
      return false;
    }
    // Said as the user can mend it: what is missing and which setting to change.
    std::vector<std::string> roots;
    for (uint64_t i = 0; i < c->master_root_dir_count(); ++i)
      if (const char* root = c->get_root_dir_path(i, host_index())) roots.push_back(root);
    utl_stream_c spool;
    c->get_spool_directory(spool, host_index());
    const capture_failure_s why = capture_failure_n::cause(roots, spool.c_str() ? spool.c_str() : "");
    _notify(why.id.c_str(), why.params);
    return false;
  }
  scenario_subsystems_c* provider = engine_env().subsystems;
  _fsmon_receiver.reset(provider ? provider->new_journal_receiver(*this, *this) : nullptr);
  if (!_fsmon_receiver) {
    ZKTR_PRINT(TR_ERROR, "Scenario %u cannot run: no journal receiver on this host\n", scenario_id());
    _notify(unavailable_message, {z_command_c::name_by_type(z_cmd::run)});
    return false;
  }
  return _fsmon_receiver->run();
}

void replicator_c::_init_backup_tasks() {
  ZKTR_ENTRY("replicator_c::_init_backup_tasks");
  _stop_backup_tasks();
  scenario_subsystems_c* provider = engine_env().subsystems;
  _backup_tasks.reset(provider ? provider->new_backup_tasks(*this, *conf(), new_scenario_replica_tasks_delegate(*this))
                               : nullptr);
  if (!_backup_tasks) {
    ZKTR_PRINT(TR_DEBUG, "No replica tasks for scenario %u\n", scenario_id());
    return;
  }
  _backup_tasks->start();
}

void replicator_c::_stop_backup_tasks() {
  ZKTR_ENTRY("replicator_c::_stop_backup_tasks");
  if (!_backup_tasks) return;
  _backup_tasks->stop();
  _backup_tasks.reset();
}

bool replicator_c::_manage_services_on_run(uint32_t ha_timestamp, const bool* check_net_res) {
  ZKTR_ENTRY("replicator_c::_manage_services_on_run");
  (void)check_net_res;
  (void)ha_timestamp;
  static mtk_crit_section_c* services_lock = new mtk_crit_section_c;
  bool replication_rules = false;
  {
    mtk_lock_c l(services_lock);
    rep_db_mng_n::service_layer_c* layer = environment_db_services();
    char dir[4096] = "";
    replicators_repository_c::get_config_dir(dir, _cluster_drive);
    const std::string list = std::string(dir) + "/cfg_list.xml";
    if (layer) layer->set_services_in_cfg(list.c_str());
    scenario_conf_c* c = conf();
    replication_rules = !(c->product() == VKF_PRODUCT_HA || c->scenario_flag(scenario_row::is_p2p));
  }
  if (replication_rules) {
    // The replication rules: whatever they give, the run goes on. Outside the
    // lock every scenario's run takes: a stop waits for the services.
    rep_db_mng_n::service_layer_c* layer = environment_db_services();
    if (layer)
      _manage_replication_services(*layer);
    else if (conf()->application() != VKF_APP_FILE_SERVER)
      ZKTR_PRINT(TR_ERROR, "No application-service layer: services of scenario %u left as they are\n",
                 scenario_id());
    if (layer) layer->clear_service_objects();
    _start_smtp_queue_clean();
    return true;
  }
  // Application services of HA scenarios are not managed on this host: a
  // file server without its scripts needs none and runs. The stop that
  // follows waits for the run's threads: never under the lock every
  // scenario's run takes.
  if (conf()->application() == VKF_APP_FULL_SYSTEM && conf()->product() == VKF_PRODUCT_HA) {
    scenario_conf_c* c = conf();
    bool ok = _manage_full_system_services();
    if (ok && is_master() && c->scenario_flag(scenario_row::start_db_status))
      ok = _run_db_script(scenario_row::start_db_path, scenario_row::start_db_args);
    if (ok && host_index() == c->get_failover_replica_index() && c->scenario_flag(scenario_row::stop_db_status))
      ok = _run_db_script(scenario_row::stop_db_path, scenario_row::stop_db_args);
    if (!ok) return _stop_by_error(false);
    return _manage_ha_scenario_on_run(ha_timestamp);
  }
  if (!_needs_application_services()) return _manage_ha_scenario_on_run(ha_timestamp);
  rep_db_mng_n::service_layer_c* layer = environment_db_services();
  if (!layer || conf()->product() != VKF_PRODUCT_HA) return _not_available("application services");
  if (!_manage_application_services(*layer, check_net_res != nullptr)) return _stop_by_error(false);
  _start_smtp_queue_clean();
  return _manage_ha_scenario_on_run(ha_timestamp);
}

bool replicator_c::_manage_application_services(rep_db_mng_n::service_layer_c& layer, bool check_net_res) {
  ZKTR_ENTRY("replicator_c::_manage_application_services");
  scenario_conf_c* c = conf();
  const bool hyperv = c->application() == VKF_APP_HYPER_V;
  const bool failover_replica = host_index() == c->get_failover_replica_index();
  const std::string address = _host_address(host_index());
  bool ok = true;
  // With the engine managing the application: its services start by hand from
  // now on (their former start types recorded, to be put back at the stop), a
  // replica that does not take over stops them, and the master brings the
  // application up with its data when the run checks the network resources.
  if (c->scenario_flag(scenario_row::switchover_automatic) && c->get_generic_object(db_conf_c::object_id)) {
    if (!hyperv) {
      layer.switch_to_manual(*c, host_index(), true);
    } else if (!_manage_hyperv_vm_on_run()) {
      layer.clear_service_objects();
      return false;
    }
    if (!is_master() && !failover_replica) layer.stop_services(*c, host_index(), address.c_str());
    if (is_master() && check_net_res) {
      const std::string app = db_service_mng_c::app_type_name(int32_t(c->application()));
      if (!hyperv) _notify("IR00301", {app});
      ok = layer.start_service_with_mount(*c, host_index(), address.c_str());
      if (!hyperv) _notify(ok ? "IR00304" : "ER00303", {app});
    }
  }
  // The scenario's own database scripts.
  if (ok && is_master() && c->scenario_flag(scenario_row::start_db_status))
    ok = _run_db_script(scenario_row::start_db_path, scenario_row::start_db_args);
  if (ok && failover_replica && c->scenario_flag(scenario_row::stop_db_status))
    ok = _run_db_script(scenario_row::stop_db_path, scenario_row::stop_db_args);
  // The stored start types served this run's handling only.
  layer.clear_service_objects();
  return ok;
}

bool replicator_c::_run_db_script(uint32_t path_row, uint32_t args_row) {
  ZKTR_ENTRY("replicator_c::_run_db_script");
  zkha_c* core = environment_ha_core();
  if (!core) return _not_available("HA core");
  const auto text = [&](uint32_t row) {
    vkf_value_c v;
    conf()->get_scenario_data(row, v);
    return std::string(!v.lookup_failed() && v.as_text() ? v.as_text() : "");
  };
  const std::string p = text(path_row), a = text(args_row);
  std::string why;
  const int32_t result = core->execute_script(scenario_id(), host_index(), p.c_str(), a.c_str(), true, &why, conf());
  if (result == 1) return true;
  ZKTR_PRINT(TR_ERROR, "The database script %s of scenario %u gave %d: %s\n", p.c_str(), scenario_id(),
             static_cast<int>(result), why.c_str());
  return false;
}

bool replicator_c::_needs_application_services() {
  scenario_conf_c* c = conf();
  if (c->product() != VKF_PRODUCT_HA || c->application() != VKF_APP_FILE_SERVER) return true;
  const bool start_db = is_master() && c->scenario_flag(scenario_row::start_db_status);
  const bool stop_db = host_index() == c->get_failover_replica_index() && c->scenario_flag(scenario_row::stop_db_status);
  return start_db || stop_db;
}

bool replicator_c::_manage_ha_scenario_on_run(uint32_t ha_timestamp) {
  ZKTR_ENTRY("replicator_c::_manage_ha_scenario_on_run");
  zkha_c* core = environment_ha_core();
  if (!core) return _not_available("HA core");
  journal_observer_c* made = nullptr;
  core->add_running_scenario(*conf(), host_index(), ha_timestamp, &made);
  if (is_master()) core->keep_lease(*conf(), host_index());
  // The scenario's group starts with it (a group that is not coordinated stays off).
  vkf_value_c group;
  conf()->get_scenario_data(scenario_row::group_id, group);
  if (!group.lookup_failed() && !group.is_error() && group.as_uint() != 0 && core->groups().start_group(group.as_uint()))
    notifier_c::_inst().add_group(*conf());
  std::unique_ptr<journal_observer_c> observer(made);
  if (observer && _journal_executor) _journal_executor->add_and_manage_observer(observer.release());
  return true;
}

bool replicator_c::_apply_run_state(bool suspend_mode) {
  ZKTR_ENTRY("replicator_c::_apply_run_state");
  const int32_t state = stats.get_state();
  if (conf()->application() == VKF_APP_FILE_SERVER && is_master() && state == scenario_stats_c::st_suspend_on_reboot)
    _start_file_sharing();
  if (!suspend_mode || state == scenario_stats_c::st_suspend_on_reboot) {
    stats.set_state(scenario_stats_c::st_running, false);
    return true;
  }
  if (!_restore_queues_for_suspend()) return _stop_by_error(false);
  stats.set_state(scenario_stats_c::st_suspend, false);
  if (_backup_tasks) {
    z_command_c suspend(z_cmd::suspend, 'P', host_index());
    suspend.set_id(utl_n::sequential_number());
    suspend.data()->add_generic_value("Auto", false);
    _backup_tasks->execute_task(suspend);
  }
  return true;
}

void replicator_c::_verify_kids_time_settings() {
  ZKTR_ENTRY("replicator_c::_verify_kids_time_settings");
  scenario_conf_c* c = conf();
  if (!c || !c->host_tree()) {
    ZKTR_PRINT(TR_ERROR, "VKF tree is missing");
    return;
  }
  for (uint64_t kid = c->first_child_host_index(host_index()); kid; kid = c->next_sibling_host_index(kid))
    if (c->host_flag(host_row::delay, kid) || _is_delay_on_in_subtree(kid))
      send_new_command(*this, z_cmd::compare_time_settings, 'R', kid, false);
}

bool replicator_c::_is_delay_on_in_subtree(uint64_t host) {
  ZKTR_ENTRY("replicator_c::_is_delay_on_in_subtree");
  scenario_conf_c* c = conf();
  if (!c) return false;
  for (uint64_t kid = c->first_child_host_index(host); kid; kid = c->next_sibling_host_index(kid))
    if (c->host_flag(host_row::delay, kid) || _is_delay_on_in_subtree(kid)) return true;
  return false;
}

// ===== helpers of the run

bool replicator_c::_stop_by_error(bool report_to_parent) {
  ZKTR_ENTRY("replicator_c::_stop_by_error");
  _stop(scenario_stats_c::sr_by_error, report_to_parent, false, std::string());
  return false;
}

bool replicator_c::_not_available(const char* what) {
  ZKTR_ENTRY("replicator_c::_not_available");
  ZKTR_PRINT(TR_ERROR, "Scenario %u cannot run: no %s on this host\n", scenario_id(), what);
  _notify(unavailable_message, {z_command_c::name_by_type(z_cmd::run)});
  return _stop_by_error(false);
}

// File sharing comes back with a file-server master after a maintenance reboot.
void replicator_c::_start_file_sharing() {
  ZKTR_ENTRY("replicator_c::_start_file_sharing");
  static mtk_crit_section_c* sharing_lock = new mtk_crit_section_c;
  mtk_lock_c l(sharing_lock);
  const std::string name = "lanmanserver";
  plat::scm::service_status_s status;
  const bool running = plat::scm::query_service_status(name, &status) &&
                       status.current_state == plat::scm::SERVICE_RUNNING;
  if (!running && !plat::scm::start_service(name, {}))
    _notify("ER00359", {name, plat::win_error_text(plat::last_error())});
  plat::scm::service_config_s config;
  if (!plat::scm::query_service_config(name, &config))
    _notify("ER00356", {name, plat::win_error_text(plat::last_error())});
  else if (config.start_type != plat::scm::SERVICE_AUTO_START)
    _notify("ER00356", {name, "the start type cannot be changed on this host"});
}
