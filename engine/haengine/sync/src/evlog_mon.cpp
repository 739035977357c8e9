/*
 * Registers a watcher filter for each event source of an application and hands the arriving
 * records to a sink under the scenario id given at registration.
 */
#include "sync/evlog_mon.h"

#include "tlog/zktr.h"

namespace {

constexpr uint32_t application_exchange = 1;
constexpr uint32_t application_sql = 4;

}  // namespace

std::vector<std::string> evlog_mon_c::_get_source_list(uint32_t application) {
  switch (application) {
    case application_exchange:
      return {"CCMailProxy", "DAVEX", "EDB", "ESE BACKUP", "ESE", "ESE98", "ESENT", "EXCDO"};
    case application_sql:
      return {"MSSQLSERVER", "SQLSERVERAGENT", "MSSQLServerOLAPService", "Msftesql"};
    default:
      return {};
  }
}

// One failed source does not stop the others; the result is false if any failed. An unknown
// application has no sources and yields true.
bool evlog_mon_c::add_monitor(uint32_t scenario_id, uint32_t application) {
  ZKTR_ENTRY("evlog_mon_c::add_monitor");
  _scenario_id = scenario_id;
  bool ok = true;
  for (const std::string& name : _get_source_list(application)) {
    // Remembered before registering, so remove_monitor() also goes over names whose filter failed.
    _names.push_back(name);
    if (!add_monitor_filter(name.c_str())) {
      ZKTR_PRINT(TR_ERROR, "Failed to add source %s for monitoring", name.c_str());
      ok = false;
    }
  }
  return ok;
}

bool evlog_mon_c::remove_monitor() {
  // A name that never registered is skipped by the watcher.
  for (const std::string& name : _names) remove_monitor_filter(name.c_str());
  return true;
}

void evlog_mon_c::on_new_event(const eventlog_record_info_s* info) {
  ZKTR_ENTRY("evlog_mon_c::on_new_event");
  if (!info) return;
  // A missing sink is logged the same way as a sink that refuses the event.
  if (!_sink || !_sink->add_application_event(_scenario_id, info->event_type, info->event_code, info->source,
                                              info->message))
    ZKTR_PRINT(TR_ERROR, "Failed to add application event of type %d for scenario %u", int(info->event_type),
               _scenario_id);
}
