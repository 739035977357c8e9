// The application around a run that is not the HA rules: a replication
// scenario's services, the local account table, the owning public-folder
// tree of an HA Exchange failover replica, and the SMTP queue clean-up that
// an Exchange replica runs from its run to its stop.
#include <string>

#include "application_db/service_layer.h"
#include "application_services/db_service_mng.h"
#include "authentication/local_sid_account.h"
#include "exchange/ex2000_mu.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "service/replicator.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/digest.h"

void replicator_c::_manage_replication_services(rep_db_mng_n::service_layer_c& layer) {
  ZKTR_ENTRY("replicator_c::_manage_replication_services");
  scenario_conf_c* c = conf();
  const uint32_t application = c->application();
  const std::string address = _host_address(host_index());
  if (!is_master()) {
    if (application < VKF_APP_EXCHANGE || application > VKF_APP_CUSTOM ||
        !c->host_flag(host_row::stop_db_on_run, host_index()))
      return;
    ZKTR_PRINT(TR_DEBUG, "Scenario %u: the application is stopped on this replica\n", scenario_id());
    layer.switch_to_manual(*c, host_index(), false);
    layer.stop_services(*c, host_index(), address.c_str());
    return;
  }
  if (stats.get_state() != scenario_stats_c::st_suspend_on_reboot) return;
  ZKTR_PRINT(TR_DEBUG, "Scenario %u: the application starts again after the maintenance reboot\n", scenario_id());
  layer.switch_to_auto(*c, host_index(), false);
  layer.start_service(*c, host_index(), address.c_str());
}

void replicator_c::_init_local_sid_account_on_windows() {
  ZKTR_ENTRY("replicator_c::_init_local_sid_account_on_windows");
  if (!local_sid_account_c::update()) ZKTR_PRINT(TR_ERROR, "Failed to initialize local sid account list \n");
}

void replicator_c::_clear_set_exch_msExchOwningPFTree(bool clear) {
  ZKTR_ENTRY("replicator_c::_clear_set_exch_msExchOwningPFTree");
  scenario_conf_c* c = conf();
  if (!c || c->product() != VKF_PRODUCT_HA || c->application() != VKF_APP_EXCHANGE || is_master() ||
      host_index() != c->get_failover_replica_index())
    return;
  const std::string address = _host_address(host_index());
  char server[256] = "";
  if (!exch_get_host_name(server, address.c_str())) return;
  ZKTR_PRINT(TR_DEBUG, "%s exchpftree\n", clear ? "clear" : "set");
  db_service_mng_c services;
  if (!services.clear_set_exch_msExchOwningPFTree(server, clear))
    ZKTR_PRINT(TR_ERROR, "The owning public-folder tree of %s was not %s\n", server, clear ? "cleared" : "set");
}

void replicator_c::_start_smtp_queue_clean() {
  ZKTR_ENTRY("replicator_c::_start_smtp_queue_clean");
  scenario_conf_c* c = conf();
  if (is_master() || !c || c->application() != VKF_APP_EXCHANGE || !ex2000_mng::is_exchange_present()) return;
  week_scheduler_runner_c* runner = scenario_conf_env().periodic_tasks;
  if (!runner) {
    ZKTR_PRINT(TR_ERROR, "No runner of periodic tasks: no SMTP queue clean-up for scenario %u\n", scenario_id());
    return;
  }
  // A run without a stop between keeps one schedule.
  _stop_smtp_queue_clean();
  const uint32_t period = cfg_get_uint("SMTPQueueCleanTimeout", 3600);
  // A period of 0 would fire without end.
  if (period == 0) {
    ZKTR_PRINT(TR_ERROR, "SMTPQueueCleanTimeout 0: no SMTP queue clean-up for scenario %u\n", scenario_id());
    return;
  }
  // 0 means "no schedule" to the stop.
  uint32_t id = utl_n::generate_unique_id32();
  while (id == 0) id = utl_n::generate_unique_id32();
  ZKTR_PRINT(TR_DEBUG, "SMTP queue clean scheduler %u\n", id);
  // With its done event: the stop's removal waits for a pass in flight.
  if (!runner->add_periodic_scheduler(period, id, &replicator_c::_exchange_queue_cleaner_func, this, true)) {
    ZKTR_PRINT(TR_ERROR, "The SMTP queue clean-up of scenario %u could not be scheduled\n", scenario_id());
    return;
  }
  _smtp_queue_clean_id = id;
}

void replicator_c::_stop_smtp_queue_clean() {
  ZKTR_ENTRY("replicator_c::_stop_smtp_queue_clean");
  if (!_smtp_queue_clean_id) return;
  if (week_scheduler_runner_c* runner = scenario_conf_env().periodic_tasks)
    runner->remove_scheduler(_smtp_queue_clean_id);
  _smtp_queue_clean_id = 0;
}

void replicator_c::_exchange_queue_cleaner_func(void* scenario) {
  ZKTR_ENTRY("replicator_c::_exchange_queue_cleaner_func");
  auto* self = static_cast<replicator_c*>(scenario);
  if (!self) return;
  // The stop swaps the configuration out under this lock; the address is
  // copied while it is held, the queues are cleared after.
  std::string address;
  {
    mtk_lock_c l(&self->_lock);
    if (!self->conf()) return;
    address = self->_host_address(self->host_index());
  }
  ZKTR_PRINT(TR_DEBUG, "SMTP queue clean-up of scenario %u\n", self->scenario_id());
  char server[256] = "";
  if (!exch_get_host_name(server, address.c_str())) return;
  ex2000_mng::clear_smtp_queues(server, false);
}
