// What the delegates of the scheduled cycles and the out-of-band procedure ask
// of the process's change capture alike, and the subsystem that owns its
// delegate (replicator_scheduled.cpp, replicator_out_of_band.cpp).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsmon/fsmon.h"
#include "scenario_conf/scenario_conf.h"
#include "service/replicator.h"

class scenario_context_i;

class router_capture_c {
 public:
  router_capture_c(replicator_c& r, fsmon_c* capture) : _r(r), _capture(capture) {}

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

// A subsystem over the scenario's context and a delegate it reaches by
// reference, owning that delegate: made first, so that it outlives the
// subsystem.
template <class delegate_t>
struct owned_delegate_s {
  explicit owned_delegate_s(std::unique_ptr<delegate_t> d) : delegate(std::move(d)) {}
  std::unique_ptr<delegate_t> delegate;
};

template <class subsystem_t, class delegate_t>
class with_delegate_c : private owned_delegate_s<delegate_t>, public subsystem_t {
 public:
  with_delegate_c(scenario_context_i& scenario, std::unique_ptr<delegate_t> d)
      : owned_delegate_s<delegate_t>(std::move(d)), subsystem_t(scenario, *this->delegate) {}
  // Null without a delegate.
  static subsystem_t* make(scenario_context_i& scenario, std::unique_ptr<delegate_t> d) {
    return d ? new with_delegate_c(scenario, std::move(d)) : nullptr;
  }
};
