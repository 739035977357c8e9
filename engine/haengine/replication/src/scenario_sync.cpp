#include "replication/scenario_sync.h"

#include <functional>
#include <memory>

#include "mtk/sync.h"
#include "platform/volumes.h"
#include "replication/rep_connections.h"
#include "replication/rep_router.h"
#include "replication/rep_spool.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "sync/block_sync.h"
#include "sync/dir_snapshot_provider.h"
#include "sync/file_sync.h"
#include "sync/shares_manager.h"
#include "sync/sync_job_executor.h"
#include "sync/sync_pool.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "utl/thread_pool.h"

namespace {

bool scenario_bool(scenario_conf_c& c, uint32_t row, bool def) {
  vkf_value_c v;
  c.get_scenario_data(row, v);
  return v.lookup_failed() || v.is_error() ? def : v.as_bool();
}
bool host_bool(scenario_conf_c& c, uint32_t row, uint64_t host, bool def) {
  vkf_value_c v;
  c.get_host_data(row, host, v);
  return v.lookup_failed() || v.is_error() ? def : v.as_bool();
}
uint32_t host_uint(scenario_conf_c& c, uint32_t row, uint64_t host, uint32_t def) {
  vkf_value_c v;
  c.get_host_data(row, host, v);
  return v.lookup_failed() || v.is_error() ? def : v.as_uint();
}

// A number among a received file's values; false when it has none.
bool spool_file_value(z_spool_file_c* file, const char* name, uint64_t* value) {
  z_data_c* d = file->message().data();
  unsigned long long v = 0;
  if (!d || !d->get_generic_value(name, v)) return false;
  *value = v;
  return true;
}

}  // namespace

// ----- file level

int32_t file_sync_scenario_c::file_kind(z_spool_file_c* file) { return file->kind(); }
std::string file_sync_scenario_c::file_path(z_spool_file_c* file) { return file->name(); }
bool file_sync_scenario_c::file_value(z_spool_file_c* file, const char* key, uint64_t* out) {
  return spool_file_value(file, key, out);
}
uint64_t file_sync_scenario_c::file_sender(z_spool_file_c* file) { return file->message().from_id(); }
std::shared_ptr<const job_bytes_c> file_sync_scenario_c::file_bytes(z_spool_file_c* file) { return file->bytes(); }
void file_sync_scenario_c::release_file(z_spool_file_c* file, bool keep_file) {
  if (keep_file)
    file->release_do_not_delete_file();
  else
    file->release();
}
std::vector<uint64_t> file_sync_scenario_c::kids() { return _s.kids(); }
std::string file_sync_scenario_c::host_name(uint64_t host) { return _s.host_name(host); }
std::vector<std::string> file_sync_scenario_c::root_dirs(uint64_t host) { return _s.root_dirs(host); }
file_sync_host_i::properties_s file_sync_scenario_c::properties() {
  properties_s p;
  _s.with_conf([&](scenario_conf_c& c) {
    p.keep_archive = scenario_bool(c, scenario_row::keep_archive_attribute, false);
    p.replicate_compress = scenario_bool(c, scenario_row::replicate_compress_attr, false);
    p.build_acl = scenario_bool(c, scenario_row::build_acl, false);
    p.replace_acl = scenario_bool(c, scenario_row::replace_acl, false);
    p.sync_with_replacement = scenario_bool(c, scenario_row::sync_with_replacement, false);
    p.attempts = host_uint(c, host_row::num_unsucc_attempts, _s.host_index(), 100);
    p.attempt_timeout_ms = host_uint(c, host_row::unsucc_attempts_timeout, _s.host_index(), 600);
    p.exchange = c.application() == VKF_APP_EXCHANGE;
    p.full_system = c.application() == VKF_APP_FULL_SYSTEM;
  });
  return p;
}
bool file_sync_scenario_c::keep_files_during_sync(uint64_t kid) {
  bool keep = false;
  _s.with_conf([&](scenario_conf_c& c) { keep = host_bool(c, host_row::keep_files_during_synchron, kid, false); });
  return keep;
}
notify_sink_i& file_sync_scenario_c::notifications() { return _s; }
thread_pool_c& file_sync_scenario_c::pool() { return *get_sync_thread_pool(); }
bool file_sync_scenario_c::sync_shares(const std::string& path, std::string* error) {
  bool ok = false;
  *error = "the scenario has no configuration";
  _s.with_conf([&](scenario_conf_c& c) {
    shares_manager_c m(&c, _s.host_index());
    ok = m.sync_shares(path);
    *error = m.error_text();
  });
  return ok;
}
bool file_sync_scenario_c::has_config() {
  mtk_lock_c l(&_s.conf_lock());
  return _s.conf() != nullptr;
}

std::string file_sync_scenario_c::diverged_folder() { return _s.diverged_folder(); }

// ----- the driver's view

router_sync_scenario_c::router_sync_scenario_c(rep_router_c& router) : _r(router), _files(router) {}

void router_sync_scenario_c::send_command(z_command_c& command) { _r.send_command(command); }
bool router_sync_scenario_c::send_file(z_file_c& file) { return _r.send_file(file); }
std::string router_sync_scenario_c::spool_dir() { return _r.spool_dir(); }
void router_sync_scenario_c::set_reboot_required(bool flag) { _r.reboot_required = flag; }
bool router_sync_scenario_c::is_reboot_required() { return _r.reboot_required; }
std::string router_sync_scenario_c::staging_name() { return _r.run_id(); }
bool router_sync_scenario_c::change_spool_directory(const std::string& dir) {
  ZKTR_ENTRY("router_sync_scenario_c::change_spool_directory");
  vkf_value_c former;
  {
    mtk_lock_c l(&_r.conf_lock());
    scenario_conf_c* c = _r.conf();
    vkf_value_c value(dir.c_str());
    if (c) c->get_host_data(host_row::spool_directory, _r.host_index(), former);
    if (!c || !c->set_host_data(host_row::spool_directory, _r.host_index(), value)) return false;
  }
  if (_r.set_spool_directory(dir.c_str())) return true;
  // The spool did not move: the configuration names where it still is.
  mtk_lock_c l(&_r.conf_lock());
  if (scenario_conf_c* c = _r.conf()) c->set_host_data(host_row::spool_directory, _r.host_index(), former);
  return false;
}
bool router_sync_scenario_c::create_spool_file_name(int32_t kind, uint32_t id, uint64_t host, char* buffer,
                                                    uint32_t number) {
  return _r.create_spool_file_name(kind, id, host, buffer, number);
}
notify_sink_i& router_sync_scenario_c::notifications() { return _r; }

std::vector<uint64_t> router_sync_scenario_c::kids() { return _r.kids(); }
std::vector<uint64_t> router_sync_scenario_c::hosts_after_master() {
  std::vector<uint64_t> out;
  _r.with_conf([&](scenario_conf_c& c) {
    // Bounded by the tree's size: a damaged order never loops.
    const uint64_t n = c.count_child_hosts(1, true);
    for (uint64_t h = c.next_host_index(1); h != 0 && h != 1 && out.size() < n; h = c.next_host_index(h))
      out.push_back(h);
  });
  return out;
}
size_t router_sync_scenario_c::host_count() { return hosts_after_master().size() + 1; }
std::string router_sync_scenario_c::host_name(uint64_t host) { return _r.host_name(host); }
std::vector<std::string> router_sync_scenario_c::root_dirs() { return _r.root_dirs(_r.host_index()); }
sync_scenario_i::facts_s router_sync_scenario_c::facts() {
  facts_s f;
  _r.with_conf([&](scenario_conf_c& c) {
    f.config_mode = c.config_mode();
    f.product = c.product();
    f.application = c.application();
    f.replication_mode = c.replication_mode();  // a name ("Scheduled"), not a number
    f.registry_sync = scenario_bool(c, scenario_row::registry_synchronization, false);
    f.integrated = scenario_bool(c, scenario_row::keldrane_q5q_integrated, false) ||
                   scenario_bool(c, scenario_row::vossmere_integrated, false);
    f.is_p2p = scenario_bool(c, scenario_row::is_p2p, false);
    f.system_state_recovery = scenario_bool(c, scenario_row::system_state_recovery, false);
    f.build_acl = scenario_bool(c, scenario_row::build_acl, false);
    f.sync_ads = scenario_bool(c, scenario_row::sync_ads, true);
    f.report_on =
        host_bool(c, host_row::report_status, 1, false) && host_bool(c, host_row::report_synch_report_status, 1, false);
  });
  return f;
}
sync_scenario_i::script_s router_sync_scenario_c::script(bool before) {
  script_s s;
  const uint32_t row = before ? host_row::sync_script_before_status : host_row::sync_script_after_status;
  _r.with_conf([&](scenario_conf_c& c) {
    s.enabled = host_bool(c, row, _r.host_index(), false);
    if (!s.enabled) return;
    s.path = c.host_text(row + 1, _r.host_index());
    s.args = c.host_text(row + 2, _r.host_index());
  });
  return s;
}
bool router_sync_scenario_c::user_credential(credential_s& out) {
  bool ok = false;
  _r.with_conf([&](scenario_conf_c& c) {
    utl_stream_c domain, user, password;
    ok = c.get_user_credential(_r.host_index(), domain, user, password);
    out.domain = domain.c_str();
    out.user = user.c_str();
    out.password = password.c_str();
  });
  return ok;
}
int32_t router_sync_scenario_c::scenario_state() { return _r.stats.get_state(); }
sync_report_c::conf_s router_sync_scenario_c::report_conf(uint64_t host) {
  sync_report_c::conf_s rc;
  rc.scenario_id = _r.scenario_id();
  rc.host_index = host;
  uint64_t parent = 0;
  _r.with_conf([&](scenario_conf_c& c) {
    rc.synch_report_detailed = host_bool(c, host_row::report_synch_report_detailed, 1, true);
    parent = c.parent_host_index(host);
    const char* name = c.get_scenario_name();
    rc.scenario_name = name ? name : "";
    rc.product = c.product();
    rc.application = c.application();
    for (uint64_t i = 0; i < c.root_dir_count(host); ++i) {
      const char* p = c.get_root_dir_path(i, host);
      rc.root_paths.push_back(p ? p : "");
    }
    for (uint64_t i = 0; parent && i < c.root_dir_count(parent); ++i) {
      const char* p = c.get_root_dir_path(i, parent);
      rc.parent_root_paths.push_back(p ? p : "");
    }
  });
  rc.parent_index = parent ? parent : 1;
  for (uint64_t h : {uint64_t(1), rc.parent_index, host}) rc.host_names[h] = _r.host_name(h);
  return rc;
}
int64_t router_sync_scenario_c::stats_timestamp() { return _r.stats.get_timestamp(); }

void router_sync_scenario_c::move_kid_to_repl_mode(uint64_t kid) { _r.move_kid_to_repl_mode(kid); }
void router_sync_scenario_c::move_kid_to_sync_mode(uint64_t kid) { _r.move_kid_to_sync_mode(kid); }
void router_sync_scenario_c::move_kid_to_verification_mode(uint64_t kid, bool flag) {
  _r.move_kid_to_verification_mode(kid, flag);
}
void router_sync_scenario_c::move_kid_to_rcv_answer_of_sync(uint64_t kid, bool value) {
  _r.move_kid_to_rcv_answer_of_sync(kid, value);
}
void router_sync_scenario_c::abort_kid_sync_files_sending(uint64_t kid, bool value) {
  _r.abort_kid_sync_files_sending(kid, value);
}
void router_sync_scenario_c::clear_kid_sync_files_queue(uint64_t kid, bool value) {
  _r.clear_kid_sync_files_queue(kid, value);
}
void router_sync_scenario_c::clear_papa_sync_files_queue() {
  if (_r.papa()) _r.clear_papa_sync_files_queue();
}
bool router_sync_scenario_c::is_kid_disconnected(uint64_t kid) { return _r.is_kid_disconnected(kid); }
bool router_sync_scenario_c::is_kid_suspended(uint64_t kid) { return _r.is_kid_supended(kid); }
uint32_t router_sync_scenario_c::kid_peer_version(uint64_t host) {
  const std::shared_ptr<rep_kid_connection_c> kid = _r.kid(host);
  rep_connection_base_c* c = kid.get();
  if (!c && _r.papa() && _r.papa()->peer_index() == host) c = _r.papa();
  return c && c->duplex() ? c->duplex()->peer_version() : 0;
}
bool router_sync_scenario_c::queue_sync_map(uint64_t kid, content_map_c* map, uint64_t context, bool) {
  const std::shared_ptr<rep_kid_connection_c> connection = _r.kid(kid);
  return connection && connection->add_sync_map_for_send(map, static_cast<uint32_t>(context), kid, zft_sync_file);
}

bool router_sync_scenario_c::file_session(z_spool_file_c* file, uint32_t* id) {
  z_data_c* d = file->message().data();
  return d && d->get_generic_value("SessionID", *id);
}
std::string router_sync_scenario_c::file_name(z_spool_file_c* file) { return file->name(); }
uint64_t router_sync_scenario_c::file_sender(z_spool_file_c* file) { return file->message().from_id(); }
void router_sync_scenario_c::release_file(z_spool_file_c* file) { file->release(); }

void router_sync_scenario_c::clear_router_spool_files() {
  cfg_value_c* port = cfg_find_value("Port", nullptr);
  _r.clear_router_spool_file(_r.spool_dir().c_str(), static_cast<uint16_t>(port ? port->as_uint() : 25000));
}
void router_sync_scenario_c::on_sync_state(int32_t from, int32_t to) { _r.on_sync_state(from, to); }
bool router_sync_scenario_c::in_step_after_sync() { return _r.in_step_after_sync(); }
bool router_sync_scenario_c::is_kid_out_of_step(uint64_t kid) { return _r.is_out_of_step(kid); }
void router_sync_scenario_c::on_changed_only_sync(bool changed_only) { _r.on_changed_only_sync(changed_only); }
void router_sync_scenario_c::change_not_applied(const std::string& file, const std::string& reason) {
  _r.out_of_step(_r.host_index(), file, reason);
}
void router_sync_scenario_c::stop_scenario_on_error() { _r.stop_scenario_on_error(); }
bool router_sync_scenario_c::send_q5q_backup_conf(mtk_event_c& stop, uint64_t kid) {
  return _r.send_Q5Q_backup_conf_file(&stop, kid);
}
bool router_sync_scenario_c::prepare_application_for_sync() { return _r._prepare_application_for_sync(); }

// ----- block level (types 1 and 2)

namespace {

// Block synchronisation's view of the scenario, and the replica's job
// executor driver.
class block_env_c : public block_sync_env_i, public sync_job_driver_i {
 public:
  block_env_c(uint32_t type, sync_manager_c& manager, sync_scenario_i& scenario,
              const file_sync_host_i::properties_s& props)
      : _type(type), _props(props), _manager(manager), _scenario(scenario) {}

  thread_pool_c* sync_pool() override { return get_sync_thread_pool(); }
  // While out of band the master reads its roots in the frozen copy.
  std::vector<std::string> root_dirs() override {
    std::vector<std::string> roots = _scenario.root_dirs();
    dir_snapshot_provider_i* p = _manager.host_index() == 1 && _manager.is_out_of_band()
                                     ? _manager.get_dir_snapshot_provider()
                                     : nullptr;
    if (!p || !(p->flags & dir_snapshot_provider_i::flag_walk_copy)) return roots;
    for (size_t i = 0; i < roots.size(); ++i) {
      std::string copy;
      if (p->get_vss_root_dir_path(i, &copy) && !copy.empty()) roots[i] = copy;
    }
    return roots;
  }
  std::vector<uint64_t> kids() override { return _scenario.kids(); }
  std::string host_name(uint64_t host) override { return _scenario.host_name(host); }
  notify_sink_i& notifications() override { return _scenario.notifications(); }
  int32_t file_kind(z_spool_file_c* file) override { return file->message().type(); }
  std::string file_path(z_spool_file_c* file) override { return file->name(); }
  uint64_t file_sender(z_spool_file_c* file) override { return file->message().from_id(); }
  bool file_value(z_spool_file_c* file, const char* name, uint64_t* value) override {
    return spool_file_value(file, name, value);
  }
  void release_file(z_spool_file_c* file) override { file->release(); }
  bool execute_job(sync_job_c& job) override {
    sync_job_executor_c executor(this);
    return executor.execute_job(job);
  }
  size_t set_dir_times(uint64_t root, std::vector<sync_dir_time_s>& times) override {
    return sync_job_executor_c(this).set_dir_times(root, times);
  }
  void change_not_applied(const std::string& path, const std::string& reason) override {
    _scenario.change_not_applied(path, reason);
  }
  bool is_volume_root(uint64_t) override { return _type == 2; }
  bool keep_archive() override { return _props.keep_archive; }
  bool keep_archive_attribute() override { return _props.keep_archive; }
  bool build_acl() override { return _props.build_acl; }
  bool replicate_compression() override { return _props.replicate_compress; }
  bool exchange() override { return _props.exchange; }
  sync_capture_i* capture() override { return _scenario.capture(); }

  uint64_t host_index() const override { return _manager.host_index(); }
  settings_s executor_settings() override { return {}; }
  bool root_dir_path(uint64_t n, std::string* path) override {
    const std::vector<std::string> roots = _scenario.root_dirs();
    return n < roots.size() && plat::map_engine_path(roots[n], path, false);
  }
  memory_buffer_mng_i* buffer_provider() override { return &_manager.buffer(); }
  void report_on_job_event(uint64_t host, uint64_t root, const sync_job_event_c& event) override {
    _manager.report_on_job_event(host, root, event);
  }

 private:
  uint32_t _type;
  file_sync_host_i::properties_s _props;  // read when the run began
  sync_manager_c& _manager;
  sync_scenario_i& _scenario;
};

struct block_env_holder_s {
  std::unique_ptr<block_env_c> held_env;
};

// The strategy owns the view it was built on.
class block_strategy_c : private block_env_holder_s, public block_sync_c {
 public:
  block_strategy_c(std::unique_ptr<block_env_c> e, sync_manager_c& manager)
      : block_env_holder_s{std::move(e)}, block_sync_c(&manager, held_env.get()) {}
};

base_sync_c* new_block_strategy(uint32_t type, sync_manager_c& manager, sync_scenario_i& scenario,
                                const file_sync_host_i::properties_s& props) {
  return new block_strategy_c(std::make_unique<block_env_c>(type, manager, scenario, props), manager);
}

}  // namespace

base_sync_c* router_sync_scenario_c::new_strategy(uint32_t type, sync_manager_c& manager) {
  if (type == 0) return builder_made ? new file_sync_c(&manager, &_files) : nullptr;
  if (type == 1 || type == 2) return new_block_strategy(type, manager, *this, _files.properties());
  return nullptr;
}
