#include "service/repository_receivers.h"

#include <memory>

#include "service/engine_env.h"
#include "tlog/zktr.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "transport/z_command.h"

namespace repository_receivers_n {
namespace {

class repository_receivers_c : public rep_conn_man_n::scenario_receivers_c {
 public:
  bool available() override { return engine_env().repository.load() != nullptr; }

  z_receiver_c* get_receiver(uint32_t scenario_id, uint64_t host_index) override {
    replicators_repository_c* repository = engine_env().repository.load();
    return repository ? repository->get_receiver(scenario_id, host_index) : nullptr;
  }

  z_receiver_c* get_receiver_for_peer(uint32_t scenario_id, uint64_t host_index, const char* address,
                                      std::string& refusal) override {
    replicators_repository_c* repository = engine_env().repository.load();
    return repository ? repository->get_receiver_for_peer(scenario_id, host_index, address, refusal) : nullptr;
  }

  void not_attached(zknet_duplex_c* receiver) override { replicators_repository_c::retire_unattached(receiver); }

  z_receiver_c* find_receiver(uint32_t scenario_id, uint64_t host_index) override {
    replicators_repository_c* repository = engine_env().repository.load();
    replicator_c* r = repository ? repository->get_replicator(scenario_id, host_index) : nullptr;
    return r ? r->receiver() : nullptr;
  }

  bool is_scenario_peer(uint32_t scenario_id, uint64_t host_index, uint64_t from, const char* address) override {
    replicators_repository_c* repository = engine_env().repository.load();
    return repository && repository->is_scenario_peer(scenario_id, host_index, from, address);
  }

  bool is_scenario_host(uint32_t scenario_id, const char* address) override {
    replicators_repository_c* repository = engine_env().repository.load();
    return repository && repository->is_host_of_scenario(scenario_id, address);
  }

  bool on_runtime_update_command(z_command_c& command, z_command_c** answer) override {
    ZKTR_ENTRY("repository_receivers_c::on_runtime_update_command");
    std::unique_ptr<z_command_c> a(rep_conn_man_n::make_answer(command));
    replicators_repository_c* repository = engine_env().repository.load();
    const bool result = repository && repository->execute_change_property_runtime_command(command, a.get());
    // A scenario that answered has said why; a missing one has not.
    bool said = false;
    if (!result && !a->data()->get_generic_value("Result", said)) {
      a->data()->add_generic_value("Result", false);
      a->data()->add_generic_value("Reason", "No such scenario on this host");
    }
    if (answer) *answer = a.release();
    return result;
  }
};

}  // namespace

rep_conn_man_n::scenario_receivers_c& instance() {
  static repository_receivers_c receivers;
  return receivers;
}

}  // namespace repository_receivers_n
