// The engine HA module's face of the scenario repository: each call looks the
// scenario up in the running repository, held while it is used.
#include "service/engine_ha_module.h"

#include <memory>
#include <string>
#include <vector>

#include "application_services/rep_db_services.h"
#include "fsmon/fsmon.h"
#include "ha_core/app_services.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/service_entry.h"
#include "utl/typed_list.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/scenario_subsystems.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {

class engine_ha_repository_c : public ha_repository_i {
 public:
  std::shared_ptr<ha_scenario_i> find(uint32_t scenario_id, uint64_t host_index) override {
    replicators_repository_c* repository = engine_env().repository.load();
    if (!repository) return nullptr;
    std::shared_ptr<replicator_c> held = repository->hold_replicator(scenario_id, host_index);
    return held ? std::shared_ptr<ha_scenario_i>(held, held.get()) : nullptr;
  }
  bool save_state(const std::vector<service_entry_s>* services) override {
    return replicators_repository_c::save_state_to_file(0, services);
  }
  bool add_user_event(uint32_t scenario_id, int32_t kind, const char* text) override {
    scenario_subsystems_c* provider = engine_env().subsystems;
    fsmon_c* capture = provider ? provider->fsmon() : nullptr;
    return capture && capture->add_user_event(scenario_id, kind, text);
  }
  void make_scenario_replication_end(uint32_t scenario_id) override {
    replicators_repository_c* repository = engine_env().repository.load();
    if (!repository) return;
    if (std::shared_ptr<replicator_c> master = repository->hold_replicator(scenario_id, 1))
      master->end_replication_period();
  }
  std::string config_dir() override {
    char dir[4096] = "";
    replicators_repository_c::get_config_dir(dir, 0);
    return dir;
  }
};

}  // namespace

namespace {

// The HA tasks' application services: an application's go to its service
// records (application_services/rep_db_services.h), the others stay the core's.
class engine_app_services_c : public ha_app_services_c {
 public:
  using ha_app_services_c::ha_app_services_c;
  bool start_service(const zkha_c::app_check_s& app, const char* address, bool with_mount) override {
    if (!has_records(app.app_type)) return ha_app_services_c::start_service(app, address, with_mount);
    entries_c custom(app);
    const uint32_t type = uint32_t(app.app_type);
    return with_mount ? rep_db_mng_n::start_service_with_mount(type, int32_t(app.scenario_id), app.host_index,
                                                               app.db_tree, custom.list, address, true)
                      : rep_db_mng_n::start_service(type, int32_t(app.scenario_id), app.host_index, app.db_tree,
                                                    custom.list, address);
  }
  bool stop_services(const zkha_c::app_check_s& app, const char* address, bool flag) override {
    if (!has_records(app.app_type)) return ha_app_services_c::stop_services(app, address, flag);
    entries_c custom(app);
    return rep_db_mng_n::stop_services(uint32_t(app.app_type), int32_t(app.scenario_id), app.host_index,
                                       app.db_tree, custom.list, address, flag);
  }
  bool switch_to_manual(const zkha_c::app_check_s& app, const char* address) override {
    if (!has_records(app.app_type)) return ha_app_services_c::switch_to_manual(app, address);
    entries_c custom(app);
    rep_db_mng_n::initialize_service_list(uint32_t(app.app_type), app.db_tree);
    rep_db_mng_n::switch_to_manual(uint32_t(app.app_type), int32_t(app.scenario_id), app.host_index, app.db_tree,
                                   custom.list, address, false);
    return true;
  }
  bool start_db_after_failover(scenario_conf_c& conf, bool& out, bool app_flag, bool management,
                               bool option) override {
    if (!has_records(int32_t(conf.application())))
      return ha_app_services_c::start_db_after_failover(conf, out, app_flag, management, option);
    (void)management;
    return rep_db_mng_n::start_db_after_failover(conf, &out, app_flag, option);
  }
  bool is_alive(const zkha_c::app_check_s& app, const char* address, bool flag, std::string* out) override {
    if (!has_records(app.app_type)) return ha_app_services_c::is_alive(app, address, flag, out);
    entries_c custom(app);
    utl_stream_c reason;
    const bool alive = rep_db_mng_n::is_alive(uint32_t(app.app_type), app.db_tree, custom.list, address,
                                              flag ? 1 : 0, &reason, false);
    if (!alive && out) *out = reason.length() ? reason.c_str() : "";
    return alive;
  }

 private:
  static bool has_records(int32_t type) { return (type >= 1 && type <= 10) || type == 12; }
  // The check's service entries as the records' walks take them.
  struct entries_c {
    explicit entries_c(const zkha_c::app_check_s& app) : copies(app.services) {
      for (service_entry_s& e : copies) list.append(&e);
    }
    ~entries_c() { list.clear(); }
    std::vector<service_entry_s> copies;
    ptr_list_ct<service_entry_s> list;
  };
};

}  // namespace

engine_ha_module_c::engine_ha_module_c() : _repository(std::make_unique<engine_ha_repository_c>()) {}

engine_ha_module_c::~engine_ha_module_c() { done(); }

bool engine_ha_module_c::init() {
  ZKTR_ENTRY("engine_ha_module_c::init");
  rep_zkha_c* core = rep_zkha_c::init(*_repository);
  if (core) {
    core->set_cluster(engine_env().cluster.load());
    rep_db_mng_n::set_services_cluster(engine_env().cluster.load());
    core->set_app_services(std::make_unique<engine_app_services_c>(*core));
  }
  engine_env().ha_updater = core;
  return core != nullptr;
}

void engine_ha_module_c::done() {
  if (engine_env().ha_updater.load() == rep_zkha_c::get_instance()) engine_env().ha_updater = nullptr;
  rep_db_mng_n::set_services_cluster(nullptr);
  rep_zkha_c::done();
}
