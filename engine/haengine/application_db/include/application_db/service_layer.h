// The application-service layer as the scenario runtime calls it: the
// services a scenario lists, switched, started and stopped around its run,
// and their records in the scenario list. The engine environment's subsystems
// hand it out (service/scenario_subsystems.h); without it the caller fails
// with its own message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class scenario_conf_c;
struct service_entry_s;
class xml_item_c;

namespace rep_db_mng_n {

// Told when the layer restarted an application service, so that the scenario
// list records it.
class cfg_list_updater_c {
 public:
  virtual ~cfg_list_updater_c() = default;
  virtual void update_cfg_list() = 0;
};

class service_layer_c {
 public:
  virtual ~service_layer_c() = default;
  // Reads the "Service" elements of the scenario list at path.
  virtual bool set_services_in_cfg(const char* list_path) = 0;
  // Empties the process-wide registry of service objects.
  virtual void clear_service_objects() = 0;
  virtual bool switch_to_auto(scenario_conf_c& conf, uint64_t host_index, bool is_ha) = 0;
  virtual bool switch_to_manual(scenario_conf_c& conf, uint64_t host_index, bool is_ha) = 0;
  virtual bool start_service(scenario_conf_c& conf, uint64_t host_index, const char* address) = 0;
  // The start with the application's data brought up (databases mounted).
  virtual bool start_service_with_mount(scenario_conf_c& conf, uint64_t host_index, const char* address) = 0;
  // The application's start as after a fail-over (services, databases and
  // what the application moves), the list built when it is empty.
  virtual bool start_db_after_failover(scenario_conf_c& conf) = 0;
  virtual bool stop_services(scenario_conf_c& conf, uint64_t host_index, const char* address) = 0;
  virtual bool start_services() = 0;
  // The "Services" element of the scenario list, from the layer's own
  // records and the monitored services the scenarios list.
  virtual bool to_xml(xml_item_c* services, const std::vector<service_entry_s>& entries) = 0;
  virtual bool from_xml(xml_item_c* services) = 0;
  virtual void set_cfg_list_updater(cfg_list_updater_c* updater) = 0;

  // What an assured-recovery test of the replica asks of its application;
  // a layer without them answers as an absent application does.
  // Whether the application runs on this host (at address); why not into reason.
  virtual bool is_alive(scenario_conf_c&, const char*, std::string& reason) {
    reason += "The application's database services are not available on this host.";
    return false;
  }
  // The checked database instances of the scenario's application object.
  virtual size_t checked_db_instances(scenario_conf_c&) { return 0; }
  // What the application needs after its start (stop) on a replica.
  virtual bool post_db_start_on_repl(scenario_conf_c&, uint64_t) { return false; }
  virtual bool post_db_stop_on_repl(scenario_conf_c&, uint64_t) { return false; }
};

}  // namespace rep_db_mng_n
