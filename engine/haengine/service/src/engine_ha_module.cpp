// The engine HA module's face of the scenario repository: each call looks the
// scenario up in the running repository, held while it is used.
#include "service/engine_ha_module.h"

#include <memory>
#include <string>
#include <vector>

#include "application_services/ha_resource.h"
#include "application_services/rep_db_services.h"
#include "fsmon/fsmon.h"
#include "full_system_ops/p2v_ha_controllers.h"
#include "scenario_conf/service_entry.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/scenario_subsystems.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {

// Keeps no repository pointer: it is read from the environment on each call, because _main sets it
// after init and clears it at shut-down. Null is therefore a normal case.
class engine_ha_repository_c : public ha_repository_i {
 public:
  std::shared_ptr<ha_scenario_i> find(uint32_t scenario_id, uint64_t host_index) override {
    replicators_repository_c* repository = engine_env().repository.load();
    if (!repository) return nullptr;
    std::shared_ptr<replicator_c> held = repository->hold_replicator(scenario_id, host_index);
    // The result shares ownership with held, so the scenario cannot be freed while the caller uses
    // it.
    return held ? std::shared_ptr<ha_scenario_i>(held, held.get()) : nullptr;
  }
  bool save_state(const std::vector<service_entry_s>* services) override {
    return replicators_repository_c::save_state_to_file(0, services);
  }
  bool add_user_event(uint32_t scenario_id, int32_t kind, const char* text) override {
    scenario_subsystems_c* provider = engine_env().subsystems;
    fsmon_c* capture = provider ? provider->fsmon() : nullptr;
    // False also when there are no subsystems or no capture.
    return capture && capture->add_user_event(scenario_id, kind, text);
  }
  void make_scenario_replication_end(uint32_t scenario_id) override {
    replicators_repository_c* repository = engine_env().repository.load();
    if (!repository) return;
    if (std::shared_ptr<replicator_c> master = repository->hold_replicator(scenario_id, 1))
      master->end_replication_period();
  }
  std::string config_dir() override {
    // Starts empty, so an empty string is returned if nothing is filled in.
    char dir[4096] = "";
    replicators_repository_c::get_config_dir(dir, 0);
    return dir;
  }
  // The controllers belong to this object; callers must not delete them or keep them past it.
  p2v_ha_controllers_i* p2v_controllers() override { return &_controllers; }
  ec2_platform_i* ec2_platform() override { return engine_env().ec2_platform.load(); }

 private:
  p2v_ha_controllers_c _controllers;
};

}  // namespace

engine_ha_module_c::engine_ha_module_c() : _repository(std::make_unique<engine_ha_repository_c>()) {}

// done runs before _repository is destroyed, because the core was given a reference to it in init.
engine_ha_module_c::~engine_ha_module_c() { done(); }

bool engine_ha_module_c::init() {
  ZKTR_ENTRY("engine_ha_module_c::init");
  rep_zkha_c* core = rep_zkha_c::init(*_repository);
  if (core) {
    // The cluster is read here once, so it must be in the environment before init.
    core->set_cluster(engine_env().cluster.load());
    rep_db_mng_n::set_services_cluster(engine_env().cluster.load());
    add_ha_resources(core->ha_resources());
  }
  // Published last, so readers of ha_updater find a core with its cluster and resources set; a
  // failed init stores null.
  engine_env().ha_updater = core;
  return core != nullptr;
}

void engine_ha_module_c::done() {
  // Cleared only if it still points to the current core, and before that core ends, so no one
  // picks up a dead pointer. The destructor calls done again even after an explicit call.
  if (engine_env().ha_updater.load() == rep_zkha_c::get_instance()) engine_env().ha_updater = nullptr;
  rep_db_mng_n::set_services_cluster(nullptr);
  rep_zkha_c::done();
}
