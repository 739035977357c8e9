// The scenario's facts a report's header names (scenario, the master and the
// reported host with their root directories), as they are when the report
// starts; host names are the caller's to add, outside the configuration's lock.
#pragma once
#include <cstdint>

#include "reports/report_base.h"
#include "scenario_conf/scenario_conf.h"

inline report_conf_s report_facts(scenario_conf_c& c, uint32_t scenario_id, uint64_t host) {
  report_conf_s facts;
  facts.scenario_id = scenario_id;
  const char* name = c.get_scenario_name();
  facts.scenario_name = name ? name : "";
  facts.product = c.product();
  facts.application = c.application();
  for (uint64_t h : {scenario_conf_c::master_index, host}) {
    report_conf_s::host_s& f = facts.hosts[h];
    f.parent = h == scenario_conf_c::master_index ? 0 : c.parent_host_index(h);
    for (uint64_t i = 0; i < c.root_dir_count(h); ++i) {
      const char* p = c.get_root_dir_path(i, h);
      f.root_dirs.push_back(p ? p : "");
    }
  }
  return facts;
}
