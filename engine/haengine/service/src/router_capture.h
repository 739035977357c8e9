// What the scheduled cycles and the out-of-band procedure ask of a scenario
// and the process's change capture alike (replicator_scheduled.cpp,
// replicator_out_of_band.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fsmon/fsmon.h"
#include "scenario_conf/scenario_conf.h"
#include "service/replicator.h"

class router_capture_c {
 public:
  router_capture_c(replicator_c& r, fsmon_c* capture) : _r(r), _capture(capture) {}

  std::string scenario_name() {
    std::string name;
    _r.with_conf([&](scenario_conf_c& c) {
      if (const char* n = c.get_scenario_name()) name = n;
    });
    return name;
  }
  // The "consistency bookmark" user event of kind 4 into the scenario's journal.
  bool add_consistency_bookmark() {
    return _capture && _capture->add_user_event(_r.scenario_id(), int32_t(fsmon_c::vss_event_kind),
                                                "consistency bookmark");
  }
  std::vector<fsmon_root_dir_s> root_dirs() {
    std::vector<fsmon_root_dir_s> out;
    if (_capture) _capture->collect_root_dir_infos(_r.scenario_id(), &out);
    return out;
  }

 protected:
  replicator_c& _r;
  fsmon_c* _capture;
};
