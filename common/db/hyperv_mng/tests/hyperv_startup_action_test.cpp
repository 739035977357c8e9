// A replica machine's automatic start-up action changed through the first
// generation's global settings, and read back from the repository.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "cim/cim.h"
#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv_mng.h"
#include "pausing_clock.h"

namespace {

using namespace hv_test;

constexpr const char* sa_vm = "5b3c1a2e-7d4f-4e6a-9b8c-1d2e3f405162";
constexpr const char* sa_other = "6b3c1a2e-7d4f-4e6a-9b8c-1d2e3f405162";

// Each test starts from the repository written by world(), changes the action through
// hyperv_mng_n, and then reads it back with action(), so the stored value is checked apart from
// the returned one.
class hyperv_startup_action_test : public hyperv_fixture {
 protected:
  void SetUp() override {
    hyperv_fixture::SetUp();
    world();
  }
  // A first-generation host whose replica machine restarts with it.
  void world() const {
    std::ofstream(_root + "/host_facts.cfg") << "version = 6.1\n";
    // This key ties three places together: the settings instance, the association that leads from
    // the machine to it, and the path action() looks up. All three must change together.
    const std::string global = std::string("Microsoft:") + sa_vm;
    // Only sa_vm gets a settings instance and an association. sa_other is a bare machine, which
    // gives the test a known machine with nothing to change.
    instances(false, machine(sa_vm, "Replica") + machine(sa_other, "Other") +
                         instance("Msvm_VirtualSystemGlobalSettingData",
                                  {text("InstanceID", global), text("SystemName", sa_vm),
                                   number("AutomaticStartupAction", "uint16", 1)}) +
                         instance("Msvm_ElementSettingData",
                                  {ref("ManagedElement", rel("Msvm_ComputerSystem", "Name", sa_vm)),
                                   ref("SettingData", rel("Msvm_VirtualSystemGlobalSettingData", "InstanceID", global))}));
  }
  // The action as the repository holds it; -1 when it cannot be read.
  static int action() {
    std::shared_ptr<cim::services> wmi;
    if (cim::services::connect(".", nullptr, nullptr, "\\root\\virtualization", &wmi) != cim::S_OK) return -1;
    std::shared_ptr<cim::object> g;
    if (wmi->get_object(std::string("Msvm_VirtualSystemGlobalSettingData.InstanceID=\"Microsoft:") + sa_vm + "\"",
                        &g) != cim::S_OK)
      return -1;
    cim::value v;
    // A null value also gives -1, so a failed read can match neither the 0 nor the 1 the cases
    // expect.
    return g->get("AutomaticStartupAction", &v) && !v.null ? int(v.i) : -1;
  }
};

TEST_F(hyperv_startup_action_test, set_off_and_back_and_the_failures) {
  pausing_clock_c clock;
  // Declared after the clock, so the scope ends before the clock it refers to is destroyed.
  plat::clock_scope_c on_clock(clock);
  const struct {
    const char* label;
    const char* script;
    const char* uuid;
    int action;
    bool ok;
    // World() stores 1 before each case, so 1 after a failure means untouched: "an error answered"
    // asks for 0, gets false, and 1 is still there.
    int after;
  } cases[] = {
      {"none while the scenario runs", "", sa_vm, 0, true, 0},
      {"restart when it stops", "", sa_vm, 1, true, 1},
      {"a change that runs as a job", "ModifyVirtualSystem job 4 7\n", sa_vm, 0, true, 0},
      {"an error answered", "ModifyVirtualSystem fail 32768\n", sa_vm, 0, false, 1},
      {"a job that fails", "ModifyVirtualSystem job 4 10 failed\n", sa_vm, 0, false, 1},
      {"no out-parameters", "ModifyVirtualSystem none\n", sa_vm, 0, false, 1},
      {"a machine without global settings", "", sa_other, 0, false, 1},
      {"an unknown machine", "", "7b3c1a2e-7d4f-4e6a-9b8c-1d2e3f405162", 0, false, 1},
      {"no identifier", "", "", 0, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Rewritten for each case, otherwise the 0 left by a successful case would carry over into the
    // next.
    world();
    methods(false, c.script);
    EXPECT_EQ(hyperv_mng_n::set_startup_action(c.uuid, c.action), c.ok);
    EXPECT_EQ(action(), c.after);
  }
  // A second-generation host has no first-generation settings to change.
  std::ofstream(_root + "/host_facts.cfg") << "version = 6.3\n";
  instances(true, machine(sa_vm, "Replica"));
  methods(false, "");
  EXPECT_FALSE(hyperv_mng_n::set_startup_action(sa_vm, 0));
  // The read still goes to the first generation's namespace, where the last world() left 1; a 0
  // here would mean the refused call had written there.
  EXPECT_EQ(action(), 1);
}

}  // namespace
