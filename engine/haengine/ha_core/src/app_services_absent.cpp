// The application-service steps of the HA tasks until the application
// services are on this host: each one fails, traced.
#include <string>

#include "ha_core/zkha.h"
#include "scenario_conf/scenario_conf.h"
#include "tlog/zktr.h"

bool zkha_c::start_services(const app_check_s& app, bool) {
  ZKTR_ENTRY("zkha_c::start_services");
  ZKTR_PRINT(TR_ERROR, "No application services on this host (scenario %u)\n", app.scenario_id);
  return false;
}

bool zkha_c::start_services_after_fail(scenario_conf_c& conf, bool&, bool, uint32_t, bool, bool, std::string*,
                                       uint64_t) {
  ZKTR_ENTRY("zkha_c::start_services_after_fail");
  ZKTR_PRINT(TR_ERROR, "No application services on this host (application %u)\n", conf.application());
  return false;
}

bool zkha_c::stop_services(const app_check_s& app, bool) {
  ZKTR_ENTRY("zkha_c::stop_services");
  ZKTR_PRINT(TR_ERROR, "No application services on this host (scenario %u)\n", app.scenario_id);
  return false;
}
