// The scenario object as its synchronisation driver sees it: routing, kid
// connections, the journal executor's switches and the scenario's settings.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/volumes.h"
#include "replication/rep_connections.h"
#include "replication/rep_spool.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/builder_spool_file.h"
#include "service/engine_env.h"
#include "service/notifier.h"
#include "service/replicator.h"
#include "service/replicator_sync_capture.h"
#include "service/scenario_subsystems.h"
#include "service/snapshot_subsystems.h"
#include "stats/sync_stats.h"
#include "sync/block_sync.h"
#include "sync/file_sync.h"
#include "sync/file_sync_host.h"
#include "sync/rep_sync_manager.h"
#include "sync/shares_manager.h"
#include "sync/snapshot_builder.h"
#include "sync/sync_job_executor.h"
#include "sync/sync_pool.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "utl/thread_pool.h"

namespace {

// props: the scenario's properties as the run begins.
base_sync_c* new_block_strategy(uint32_t type, sync_manager_c& manager, sync_scenario_i& scenario,
                                const file_sync_host_i::properties_s& props);

constexpr uint32_t application_exchange = 1;
constexpr uint32_t application_full_system = 11;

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

// File-level synchronisation's view of the scenario.
class file_sync_scenario_c : public file_sync_host_i {
 public:
  explicit file_sync_scenario_c(replicator_c& r) : _r(r) {}

  int32_t file_kind(z_spool_file_c* f) override { return f->kind(); }
  std::string file_path(z_spool_file_c* f) override { return f->name(); }
  bool file_value(z_spool_file_c* f, const char* key, uint64_t* out) override {
    z_data_c* d = f->message().data();
    unsigned long long v = 0;
    if (!d || !d->get_generic_value(key, v)) return false;
    *out = v;
    return true;
  }
  uint64_t file_sender(z_spool_file_c* f) override { return f->message().from_id(); }
  void release_file(z_spool_file_c* f, bool keep_file) override {
    if (keep_file)
      f->release_do_not_delete_file();
    else
      f->release();
  }
  std::vector<uint64_t> kids() override {
    std::vector<uint64_t> out;
    _with_conf([&](scenario_conf_c& c) {
      for (uint64_t h = c.first_child_host_index(_r.host_index()); h != 0; h = c.next_sibling_host_index(h))
        out.push_back(h);
    });
    return out;
  }
  std::string host_name(uint64_t host) override { return _r._host_name(host); }
  std::vector<std::string> root_dirs(uint64_t host) override {
    std::vector<std::string> out;
    _with_conf([&](scenario_conf_c& c) {
      for (uint64_t i = 0; i < c.root_dir_count(host); ++i) {
        const char* p = c.get_root_dir_path(i, host);
        out.push_back(p ? p : "");
      }
    });
    return out;
  }
  properties_s properties() override {
    properties_s p;
    _with_conf([&](scenario_conf_c& c) {
      p.keep_archive = scenario_bool(c, scenario_row::keep_archive_attribute, false);
      p.replicate_compress = scenario_bool(c, scenario_row::replicate_compress_attr, false);
      p.build_acl = scenario_bool(c, scenario_row::build_acl, false);
      p.replace_acl = scenario_bool(c, scenario_row::replace_acl, false);
      p.sync_with_replacement = scenario_bool(c, scenario_row::sync_with_replacement, false);
      p.attempts = host_uint(c, host_row::num_unsucc_attempts, _r.host_index(), 100);
      p.attempt_timeout_ms = host_uint(c, host_row::unsucc_attempts_timeout, _r.host_index(), 600);
      p.exchange = c.application() == application_exchange;
      p.full_system = c.application() == application_full_system;
    });
    return p;
  }
  bool keep_files_during_sync(uint64_t kid) override {
    bool keep = false;
    _with_conf([&](scenario_conf_c& c) { keep = host_bool(c, host_row::keep_files_during_synchron, kid, false); });
    return keep;
  }
  void notify(const char* id, const std::vector<std::string>& params) override { _r._notify(id, params); }
  thread_pool_c& pool() override { return *get_sync_thread_pool(); }
  bool sync_shares(const std::string& path, std::string* error) override {
    bool ok = false;
    *error = "the scenario has no configuration";
    _with_conf([&](scenario_conf_c& c) {
      shares_manager_c m(&c, _r.host_index());
      ok = m.sync_shares(path);
      *error = m.error_text();
    });
    return ok;
  }
  bool has_config() override {
    mtk_lock_c l(&_r.conf_lock());
    return _r.conf() != nullptr;
  }

 private:
  void _with_conf(const std::function<void(scenario_conf_c&)>& f) {
    mtk_lock_c l(&_r.conf_lock());
    if (_r.conf()) f(*_r.conf());
  }
  replicator_c& _r;
};

// The scenario as the snapshot builder sees it beyond the driver's view.
class snapshot_host_c : public snapshot_host_i {
 public:
  explicit snapshot_host_c(replicator_c& r) : _r(r) {}
  z_spool_file_c* add_file_to_spool(int32_t kind, const std::string& path) override {
    spool_file_c* entry = _r.add_file_to_spool(path.c_str());
    if (!entry) return nullptr;
    return new builder_spool_file_c(z_file_c(kind, path.c_str(), 'P', 0), entry);
  }
  bool change_notification_state(bool on, bool all_kids, uint64_t* journal) override {
    fsmon_c* capture = fsmon_c::get_instance();
    return capture && capture->change_notification_state(_r.scenario_id(), journal, on, all_kids);
  }
  bool rotate_journal() override {
    ZKTR_ENTRY("snapshot_host_c::rotate_journal");
    // Only shadow copies ask for it, and this host takes none.
    ZKTR_PRINT(TR_WARNING, "No journal rotation for scenario %u\n", _r.scenario_id());
    return false;
  }
  void update_replication_queues_in_sync_mode(uint64_t kid, uint64_t journal, bool) override {
    std::vector<uint64_t> kids;
    if (kid) {
      kids.push_back(kid);
    } else {
      mtk_lock_c l(&_r.conf_lock());
      if (scenario_conf_c* c = _r.conf())
        for (uint64_t h = c->first_child_host_index(_r.host_index()); h != 0; h = c->next_sibling_host_index(h))
          kids.push_back(h);
    }
    for (uint64_t k : kids)
      if (rep_kid_connection_c* connection = _r.kid(k)) connection->update_replication_queues_in_sync_mode(journal);
  }
  void scheduled_sync_setup(bool, uint64_t, const std::vector<uint32_t>&) override {
    ZKTR_ENTRY("snapshot_host_c::scheduled_sync_setup");
    // Scheduled replication is refused at run on this host.
    ZKTR_PRINT(TR_WARNING, "No scheduled round to prepare for scenario %u\n", _r.scenario_id());
  }
  bool service_stopping() override { return _r.is_stop_requested(); }
  // Shadow copies come from the same provider as the bookmarks' (none in the program).
  std::unique_ptr<volume_snapshot_man_c> new_vss_manager(uint32_t scenario_id) override {
    bookmark_subsystems_c* provider = engine_env().bookmarks;
    vss_snapshot_c* snapshot = provider ? provider->new_vss_snapshot() : nullptr;
    return snapshot ? std::make_unique<volume_snapshot_man_c>(snapshot, scenario_id, std::string()) : nullptr;
  }

 private:
  replicator_c& _r;
};

class scenario_sync_c : public sync_scenario_i {
 public:
  explicit scenario_sync_c(replicator_c& r) : _r(r), _files(r) {}

  void send_command(z_command_c& command) override { _r.send_command(command); }
  bool send_file(z_file_c& file) override { return _r.send_file(file); }
  std::string spool_dir() override { return _r.spool_dir(); }
  bool create_spool_file_name(int32_t kind, uint32_t id, uint64_t host, char* buffer, uint32_t number) override {
    return _r.create_spool_file_name(kind, id, host, buffer, number);
  }
  void notify(const char* id, const std::vector<std::string>& params) override { _r._notify(id, params); }
  void handle_report(const std::string& path, int32_t kind, uint64_t host, const std::string& host_name) override {
    ZKTR_ENTRY("scenario_sync_c::handle_report");
    if (!notifier_c::handle_report({_r.scenario_id(), _r.host_index(), path, kind, host, host_name}))
      ZKTR_PRINT(TR_ERROR, "Report %s of kind %d for host %u could not be filed for notification\n", path.c_str(),
                 int(kind), static_cast<unsigned>(host));
  }

  std::vector<uint64_t> kids() override {
    std::vector<uint64_t> out;
    _with_conf([&](scenario_conf_c& c) {
      for (uint64_t h = c.first_child_host_index(_r.host_index()); h != 0; h = c.next_sibling_host_index(h))
        out.push_back(h);
    });
    return out;
  }
  std::vector<uint64_t> hosts_after_master() override {
    std::vector<uint64_t> out;
    _with_conf([&](scenario_conf_c& c) {
      // Bounded by the tree's size: a damaged order never loops.
      const uint64_t n = c.count_child_hosts(1, true);
      for (uint64_t h = c.next_host_index(1); h != 0 && h != 1 && out.size() < n; h = c.next_host_index(h))
        out.push_back(h);
    });
    return out;
  }
  size_t host_count() override { return hosts_after_master().size() + 1; }
  std::string host_name(uint64_t host) override { return _r._host_name(host); }
  std::vector<std::string> root_dirs() override {
    std::vector<std::string> out;
    _with_conf([&](scenario_conf_c& c) {
      for (uint64_t i = 0; i < c.root_dir_count(_r.host_index()); ++i) {
        const char* p = c.get_root_dir_path(i, _r.host_index());
        out.push_back(p ? p : "");
      }
    });
    return out;
  }
  facts_s facts() override {
    facts_s f;
    _with_conf([&](scenario_conf_c& c) {
      f.config_mode = c.config_mode();
      f.product = c.product();
      f.application = c.application();
      f.replication_mode = _scenario_uint(c, scenario_row::replication_mode, 0);
      f.registry_sync = _scenario_bool(c, scenario_row::registry_synchronization, false);
      f.integrated = _scenario_bool(c, scenario_row::keldrane_q5q_integrated, false) ||
                     _scenario_bool(c, scenario_row::vossmere_integrated, false);
      f.is_p2p = _scenario_bool(c, scenario_row::is_p2p, false);
      f.system_state_recovery = _scenario_bool(c, scenario_row::system_state_recovery, false);
      f.build_acl = _scenario_bool(c, scenario_row::build_acl, false);
      f.sync_ads = _scenario_bool(c, scenario_row::sync_ads, true);
      f.report_on = _host_bool(c, host_row::report_status, 1, false) && _host_bool(c, host_row::report_synch_report_status, 1, false);
    });
    return f;
  }
  script_s script(bool before) override {
    script_s s;
    const uint32_t row = before ? host_row::sync_script_before_status : host_row::sync_script_after_status;
    _with_conf([&](scenario_conf_c& c) {
      s.enabled = _host_bool(c, row, _r.host_index(), false);
      if (!s.enabled) return;
      s.path = _host_text(c, row + 1, _r.host_index());
      s.args = _host_text(c, row + 2, _r.host_index());
    });
    return s;
  }
  bool user_credential(credential_s& out) override {
    bool ok = false;
    _with_conf([&](scenario_conf_c& c) {
      utl_stream_c domain, user, password;
      ok = c.get_user_credential(_r.host_index(), domain, user, password);
      out.domain = domain.c_str();
      out.user = user.c_str();
      out.password = password.c_str();
    });
    return ok;
  }
  int32_t scenario_state() override { return _r.stats.get_state(); }
  sync_report_c::conf_s report_conf(uint64_t host) override {
    sync_report_c::conf_s rc;
    rc.scenario_id = _r.scenario_id();
    rc.host_index = host;
    _with_conf([&](scenario_conf_c& c) {
      rc.synch_report_detailed = _host_bool(c, host_row::report_synch_report_detailed, 1, true);
      const uint64_t parent = c.parent_host_index(host);
      for (uint64_t i = 0; i < c.root_dir_count(host); ++i) {
        const char* p = c.get_root_dir_path(i, host);
        rc.root_paths.push_back(p ? p : "");
      }
      for (uint64_t i = 0; parent && i < c.root_dir_count(parent); ++i) {
        const char* p = c.get_root_dir_path(i, parent);
        rc.parent_root_paths.push_back(p ? p : "");
      }
    });
    return rc;
  }
  int64_t stats_timestamp() override { return _r.stats.get_timestamp(); }

  void move_kid_to_repl_mode(uint64_t kid) override { _r.move_kid_to_repl_mode(kid); }
  void move_kid_to_sync_mode(uint64_t kid) override { _r.move_kid_to_sync_mode(kid); }
  void move_kid_to_verification_mode(uint64_t kid, bool flag) override { _r.move_kid_to_verification_mode(kid, flag); }
  void move_kid_to_rcv_answer_of_sync(uint64_t kid, bool value) override { _r.move_kid_to_rcv_answer_of_sync(kid, value); }
  void abort_kid_sync_files_sending(uint64_t kid, bool value) override { _r.abort_kid_sync_files_sending(kid, value); }
  void clear_kid_sync_files_queue(uint64_t kid, bool value) override { _r.clear_kid_sync_files_queue(kid, value); }
  void clear_papa_sync_files_queue() override {
    if (_r.papa()) _r.clear_papa_sync_files_queue();
  }
  bool is_kid_disconnected(uint64_t kid) override { return _r.is_kid_disconnected(kid); }
  bool is_kid_suspended(uint64_t kid) override { return _r.is_kid_supended(kid); }
  // The version the peer's engine gave at the handshake (a replica of this
  // host or its parent); 0 while not connected, which turns every feature off.
  uint32_t kid_peer_version(uint64_t host) override {
    rep_connection_base_c* c = _r.kid(host);
    if (!c && _r.papa() && _r.papa()->peer_index() == host) c = _r.papa();
    return c && c->duplex() ? c->duplex()->peer_version() : 0;
  }
  // A content map of one file for the kid's synchronisation-file sender
  // (context: the root directory); false, the map left to the caller, when
  // the kid has no connection here.
  bool queue_sync_map(uint64_t kid, content_map_c* map, uint64_t context, bool) override {
    rep_kid_connection_c* connection = _r.kid(kid);
    return connection &&
           connection->add_sync_map_for_send(map, static_cast<uint32_t>(context), kid, zft_sync_file);
  }

  bool file_session(z_spool_file_c* file, uint32_t* id) override {
    z_data_c* d = file->message().data();
    return d && d->get_generic_value("SessionID", *id);
  }
  std::string file_name(z_spool_file_c* file) override { return file->name(); }
  uint64_t file_sender(z_spool_file_c* file) override { return file->message().from_id(); }
  void release_file(z_spool_file_c* file) override { file->release(); }

  void clear_replication_queues() override { _r.clear_replication_queues(); }
  void clear_router_spool_files() override {
    cfg_value_c* port = cfg_find_value("Port", nullptr);
    _r.clear_router_spool_file(_r.spool_dir().c_str(), static_cast<uint16_t>(port ? port->as_uint() : 25000));
  }
  void suspend_journal_execution() override { _r.suspend_journal_execution(); }
  void resume_file_processing(bool resend, bool flag) override { _r.resume_file_processing(resend, flag); }
  void clear_txf() override { _r.clear_txf(); }
  void check_on_opened_transactions() override { _r.check_on_opened_transactions(true, nullptr); }
  void turn_notification_mode(bool on) override { _r.turn_notification_mode(on ? 1 : 0); }
  void bookmark_modif_during_sync_replicated(uint64_t kid, uint64_t time, bool flag) override {
    _r.bookmark_modif_during_sync_replicated(kid, time, flag);
  }
  void on_start_sync_with_parent() override { _r.on_start_sync_with_parent(); }
  void on_sync_state(int32_t from, int32_t to) override { _r.on_sync_state(from, to); }
  bool in_step_after_sync() override { return _r.in_step_after_sync(); }
  void change_not_applied(const std::string& file, const std::string& reason) override {
    _r.out_of_step(_r.host_index(), file, reason);
  }
  void stop_scenario_on_error() override { _r.stop_scenario_on_error(); }
  bool send_q5q_backup_conf(mtk_event_c&, uint64_t) override {
    ZKTR_ENTRY("scenario_sync_c::send_q5q_backup_conf");
    // The sibling products' backup configuration is not kept on this host.
    ZKTR_PRINT(TR_ERROR, "No backup configuration file of the integrated product for scenario %u\n", _r.scenario_id());
    return false;
  }
  void notif_mode_stop_sync() override {}

  // The program's monitor, while it captures this scenario's changes.
  sync_capture_i* capture() override {
    fsmon_c* monitor = fsmon_c::get_instance();
    if (!monitor || !monitor->is_scenario_monitored(_r.scenario_id())) return nullptr;
    std::lock_guard<std::mutex> g(_capture_lock);
    if (!_capture || &_capture->monitor() != monitor) {
      if (_capture) _retired_captures.push_back(std::move(_capture));
      _capture = std::make_unique<replicator_sync_capture_c>(*monitor);
    }
    return _capture.get();
  }
  // File level needs this host's snapshots, so it runs only where a builder
  // was made; types 1 and 2 are block level.
  base_sync_c* new_strategy(uint32_t type, sync_manager_c& manager) override {
    if (type == 0) return _builder_made ? new file_sync_c(&manager, &_files) : nullptr;
    if (type == 1 || type == 2) return new_block_strategy(type, manager, *this, _files.properties());
    return nullptr;
  }
  snapshot_builder_i* new_snapshot_builder(sync_manager_c& manager) override {
    _builder_made = true;
    return new snapshot_builder_c(manager, std::make_unique<snapshot_host_c>(_r));
  }

 private:
  void _with_conf(const std::function<void(scenario_conf_c&)>& f) {
    mtk_lock_c l(&_r.conf_lock());
    if (_r.conf()) f(*_r.conf());
  }
  static bool _scenario_bool(scenario_conf_c& c, uint32_t row, bool def) {
    vkf_value_c v;
    c.get_scenario_data(row, v);
    return v.lookup_failed() || v.is_error() ? def : v.as_bool();
  }
  static uint32_t _scenario_uint(scenario_conf_c& c, uint32_t row, uint32_t def) {
    vkf_value_c v;
    c.get_scenario_data(row, v);
    return v.lookup_failed() || v.is_error() ? def : v.as_uint();
  }
  static bool _host_bool(scenario_conf_c& c, uint32_t row, uint64_t host, bool def) {
    vkf_value_c v;
    c.get_host_data(row, host, v);
    return v.lookup_failed() || v.is_error() ? def : v.as_bool();
  }
  static std::string _host_text(scenario_conf_c& c, uint32_t row, uint64_t host) {
    vkf_value_c v;
    c.get_host_data(row, host, v);
    const char* t = v.lookup_failed() ? nullptr : v.as_text();
    return t ? t : "";
  }

  replicator_c& _r;
  file_sync_scenario_c _files;
  bool _builder_made = false;
  std::mutex _capture_lock;
  std::unique_ptr<replicator_sync_capture_c> _capture;
  // Callers may still hold an adapter over a monitor that was replaced.
  std::vector<std::unique_ptr<replicator_sync_capture_c>> _retired_captures;
};

// ----- block-level synchronisation (types 1 and 2)

// Block synchronisation's view of the scenario, and the replica's job
// executor driver.
class block_env_c : public block_sync_env_i, public sync_job_driver_i {
 public:
  block_env_c(uint32_t type, sync_manager_c& manager, sync_scenario_i& scenario,
              const file_sync_host_i::properties_s& props)
      : _type(type), _props(props), _manager(manager), _scenario(scenario) {}

  thread_pool_c* sync_pool() override { return get_sync_thread_pool(); }
  std::vector<std::string> root_dirs() override { return _scenario.root_dirs(); }
  std::vector<uint64_t> kids() override { return _scenario.kids(); }
  std::string host_name(uint64_t host) override { return _scenario.host_name(host); }
  void notify(const char* id, const std::vector<std::string>& params) override { _scenario.notify(id, params); }
  int32_t file_kind(z_spool_file_c* file) override { return file->message().type(); }
  std::string file_path(z_spool_file_c* file) override { return file->name(); }
  uint64_t file_sender(z_spool_file_c* file) override { return file->message().from_id(); }
  bool file_value(z_spool_file_c* file, const char* name, uint64_t* value) override {
    z_data_c* d = file->message().data();
    unsigned long long v = 0;
    if (!d || !d->get_generic_value(name, v)) return false;
    *value = v;
    return true;
  }
  void release_file(z_spool_file_c* file) override { file->release(); }
  bool execute_job(sync_job_c& job) override {
    sync_job_executor_c executor(this);
    return executor.execute_job(job);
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

rep_sync_manager_c* new_scenario_sync_manager(replicator_c& scenario, scenario_conf_c& conf, uint64_t host_index,
                                              sync_stats_c* stats) {
  if (!stats) return nullptr;
  return new rep_sync_manager_c(std::make_unique<scenario_sync_c>(scenario), &conf, host_index, stats,
                                scenario.scenario_id(), conf.parent_host_index(host_index),
                                conf.master_root_dir_count(), rep_sync_manager_c::settings_s::from_config());
}
