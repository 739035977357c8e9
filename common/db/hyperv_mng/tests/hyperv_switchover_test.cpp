// The Hyper-V switch-over's roads with its operations as doubles (a machine's
// definition file on the host root's drive), every wait on the test clock.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "builtin_scenario_support.h"
#include "hyperv_mng/hyperv_switchover.h"
#include "platform/host_root.h"
#include "sleep_recorder.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace {

using namespace builtin_scenario;
using namespace hyperv_mng_n;

const char* const switched_vm = "4F1C0C6B-1D0E-4B5A-9A3E-1B2C3D4E5F60";

class hyperv_switchover_test : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    load(scenario("", node(1, "")), 1);
    plat::make_dirs(_root + "/drives/C/VMs");
    std::ofstream(_root + "/drives/C/VMs/x.xml") << "definition";
    _ops.is_vm_defined = [this](const char*) { return _defined; };
    _ops.start_vm = [this](const char*) {
      _calls += "start ";
      return _starts_left-- > 0;
    };
    _ops.is_vm_suspended = [this](const char*) { return _saved; };
    _ops.delete_vm_save_state = [this](const char*) {
      _calls += "discard ";
      return true;
    };
    _ops.get_vm_host = [this](const char*, vm_host_s* out) {
      _calls += "query ";
      if (--_silent_queries < 0) out->host_name = "guest.example.com";
      return true;
    };
    _ops.get_failover_vm_detail = [this](scenario_conf_c&, failover_vm_detail_s& d) {
      d.definition_path = _definition;
      return true;
    };
    _ops.inject = [this](const vm_start_params_s&, const failover_vm_detail_s&, bool, scenario_conf_c&) {
      _calls += "inject ";
      return _inject_ok;
    };
    _ops.register_vm = [this](scenario_conf_c&, bool, uint64_t) {
      _calls += "register ";
      _defined = true;
      return true;
    };
  }
  bool run(bool& result, std::string* guest = nullptr) {
    utl_stream_c info;
    const bool done = hyperv_do_switchover(switched_vm, *conf, {}, info, result, _ids, _ops);
    if (guest) *guest = info.c_str() ? info.c_str() : "";
    return done;
  }
  switchover_ops_s _ops;
  bool _defined = false, _saved = false, _inject_ok = true;
  int _starts_left = 1, _silent_queries = 0;
  std::string _definition = "C:\\VMs\\x.xml", _calls;
  std::vector<std::string> _ids;
  std::vector<uint32_t> _slept;
  sleep_recorder_c _sleeps{[this](uint32_t ms) { _slept.push_back(ms); }};
};

TEST_F(hyperv_switchover_test, the_roads_to_a_running_guest) {
  struct row {
    const char* what;
    bool defined;
    bool inject_ok;
    bool saved;
    int starts;
    bool done;
    std::string calls;
    std::vector<std::string> ids;
  } rows[] = {
      {"a defined machine: straight to the start", true, true, false, 1, true, "start query ", {}},
      {"unknown: prepared, registered, started", false, true, false, 1, true, "inject register start query ", {}},
      {"a failed injection warns and goes on", false, false, false, 1, true, "inject register start query ",
       {"WR03119"}},
      {"saved: the state discarded, started again", true, true, true, 1, true, "start discard start query ", {}},
      {"saved and the second start fails", true, true, true, 0, false, "start discard start ", {}},
      {"not saved and the start fails", true, true, false, 0, false, "start ", {}},
  };
  const auto plain_start = _ops.start_vm;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    _ops.start_vm = plain_start;
    _defined = r.defined;
    _inject_ok = r.inject_ok;
    _saved = r.saved;
    _starts_left = r.saved && r.starts == 1 ? 0 : r.starts;
    if (r.saved && r.starts == 1) {
      int calls = 0;
      _ops.start_vm = [this, calls](const char*) mutable {
        _calls += "start ";
        return ++calls > 1;
      };
    }
    _calls.clear();
    _ids.clear();
    _slept.clear();
    _silent_queries = 0;
    bool result = true;
    std::string guest;
    EXPECT_EQ(run(result, &guest), r.done);
    EXPECT_EQ(result, r.done);
    EXPECT_EQ(_calls, r.calls);
    EXPECT_EQ(_ids, r.ids);
    EXPECT_EQ(guest, r.done ? "guest.example.com" : "");
    EXPECT_TRUE(_slept.empty());  // the services answered at once
  }
}

TEST_F(hyperv_switchover_test, early_ends_and_the_wait) {
  // No definition file: false, result as the caller set it, nothing done.
  _definition = "C:\\VMs\\missing.xml";
  for (bool given : {true, false}) {
    bool result = given;
    EXPECT_FALSE(run(result));
    EXPECT_EQ(result, given);
  }
  EXPECT_EQ(_calls, "");
  _definition = "C:\\VMs\\x.xml";
  // No registration on this host: false, result false.
  _ops.register_vm = nullptr;
  bool result = true;
  EXPECT_FALSE(run(result));
  EXPECT_FALSE(result);
  // The caller's false: started, not waited for.
  _defined = true;
  _calls.clear();
  result = false;
  EXPECT_FALSE(run(result));
  EXPECT_EQ(_calls, "start ");

  struct wait_row {
    const char* minutes;
    int silent;
    bool done;
    size_t sleeps;
  } waits[] = {{"1", 100, false, 6}, {"1", 3, true, 3}, {"0", 100, false, 0}, {nullptr, 200, false, 120}};
  for (const wait_row& w : waits) {
    SCOPED_TRACE(w.minutes ? w.minutes : "default");
    cfg_file_c cfg;
    if (w.minutes) cfg.add_value("WaitIntegrationServiceTimeout", w.minutes);
    _starts_left = 1;
    _silent_queries = w.silent;
    _slept.clear();
    _calls.clear();
    result = true;
    EXPECT_EQ(run(result), w.done);
    EXPECT_EQ(result, w.done);
    EXPECT_EQ(_slept, std::vector<uint32_t>(w.sleeps, 10000));
  }
}

TEST_F(hyperv_switchover_test, adapters_left_alone) {
  failover_vm_detail_s d;
  d.vm_guid = switched_vm;
  // On the replica, or a scenario without a mapping list: nothing to move.
  EXPECT_TRUE(reconfig_vm_network(*conf, d, true));
  EXPECT_TRUE(reconfig_vm_network(*conf, d, false));
}

}  // namespace
