// A machine's power state read and changed by its identifier, over the CIM
// repository stand-in's machines, with every wait on the test's clock.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "hyperv_machines.h"
#include "hyperv_mng/hyperv_mng.h"
#include "pausing_clock.h"

namespace {

constexpr const char* pw_on = "4b6b7c8d-0000-4111-8222-933344455501";
constexpr const char* pw_off = "4b6b7c8d-0000-4111-8222-933344455502";
constexpr const char* pw_paused = "4b6b7c8d-0000-4111-8222-933344455503";
constexpr const char* pw_saved = "4b6b7c8d-0000-4111-8222-933344455504";
constexpr const char* pw_starting = "4b6b7c8d-0000-4111-8222-933344455505";
constexpr const char* pw_gone = "4b6b7c8d-0000-4111-8222-933344455506";

class hyperv_vm_power_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    machines();
  }
  void machines() const {
    ha_test::write_hyperv_machines(_root, {{pw_on, "On", 2},
                                           {pw_off, "Off", 3},
                                           {pw_paused, "Paused", 32768},
                                           {pw_saved, "Saved", 32769},
                                           {pw_starting, "Starting", 32770}});
  }
  void script(const std::string& lines) const {
    std::ofstream(ha_test::hyperv_ns_dir(_root) + "/vm_state.cfg") << lines;
  }
  pausing_clock_c clock;
  plat::clock_scope_c on_clock{clock};
};

TEST_F(hyperv_vm_power_test, StatesAndTheirPredicates) {
  struct {
    const char* uuid;
    int32_t state;  // -1: not read
  } rows[] = {{pw_on, 2}, {pw_off, 3}, {pw_paused, 32768}, {pw_saved, 32769}, {pw_starting, 32770},
              {pw_gone, -1}, {"", -1}, {nullptr, -1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.uuid ? r.uuid : "null");
    int32_t state = -1;
    EXPECT_EQ(hyperv_mng_n::get_vm_state(r.uuid, state), r.state >= 0);
    EXPECT_EQ(state, r.state);
    EXPECT_EQ(hyperv_mng_n::is_vm_running(r.uuid), r.state == 2);
    EXPECT_EQ(hyperv_mng_n::is_vm_disabled(r.uuid), r.state == 3);
    EXPECT_EQ(hyperv_mng_n::is_vm_paused(r.uuid), r.state == 32768);
    EXPECT_EQ(hyperv_mng_n::is_vm_suspended(r.uuid), r.state == 32769);
    EXPECT_EQ(hyperv_mng_n::is_vm_starting(r.uuid), r.state == 32770);
    EXPECT_EQ(hyperv_mng_n::is_vm_defined(r.uuid), r.state >= 0);
  }
}

TEST_F(hyperv_vm_power_test, ChangesAndTheirWaits) {
  struct {
    const char* label;
    const char* uuid;
    int32_t requested;
    std::string script;
    bool ok;
    int after;  // the machine's state afterwards
  } rows[] = {
      {"started", pw_off, 2, "", true, 2},
      {"turned off", pw_on, 3, "", true, 3},
      {"a job's answer", pw_on, 3, std::string(pw_on) + " job\n", true, 3},
      {"refused", pw_on, 3, std::string(pw_on) + " fail 32775\n", false, 2},
      {"a state no caller asks for", pw_on, 32768, "", false, 2},
      {"no such machine", pw_gone, 3, "", false, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    machines();
    script(r.script);
    EXPECT_EQ(hyperv_mng_n::change_vm_state(r.uuid, r.requested), r.ok);
    EXPECT_EQ(ha_test::hyperv_vm_state(r.uuid), r.after);
  }

  // Off at the first read; never off: 30 reads 2000 ms apart.
  machines();
  script("");
  clock.pauses.clear();
  EXPECT_TRUE(hyperv_mng_n::shutdown_vm(pw_on));
  EXPECT_TRUE(clock.pauses.empty());
  machines();
  script(std::string(pw_on) + " transitional 100 3\n");
  EXPECT_FALSE(hyperv_mng_n::shutdown_vm(pw_on));
  EXPECT_EQ(clock.pauses, std::vector<uint32_t>(30, 2000));

  // Only a saved machine loses its saved state.
  machines();
  script("");
  EXPECT_FALSE(hyperv_mng_n::delete_vm_save_state(pw_on));
  EXPECT_EQ(ha_test::hyperv_vm_state(pw_on), 2);
  EXPECT_TRUE(hyperv_mng_n::delete_vm_save_state(pw_saved));
  EXPECT_EQ(ha_test::hyperv_vm_state(pw_saved), 3);
}

TEST_F(hyperv_vm_power_test, StopAsksTheGuestFirst) {
  struct {
    const char* label;
    const char* uuid;
    bool component;
    const char* methods;  // methods.cfg
    bool keeps_running;   // the guest answers and goes on running
    bool ok;
    int after;
    size_t pauses;  // of 2000 ms
    bool shutdown_asked, turned_off;
  } rows[] = {
      {"off", pw_off, true, "", false, true, 3, 0, false, false},
      {"saved", pw_saved, true, "", false, true, 32769, 0, false, false},
      {"paused", pw_paused, true, "", false, true, 32768, 0, false, false},
      {"not a machine of this host", pw_gone, true, "", false, false, -1, 0, false, false},
      {"no shut-down component", pw_on, false, "", false, false, 2, 0, false, false},
      {"the guest shuts down", pw_on, true, "", false, true, 3, 1, true, false},
      // Accepted is enough: the ten checks' outcome does not change the answer.
      {"answered 0, still running after 20 s", pw_on, true, "", true, true, 2, 10, true, false},
      {"InitiateShutdown starts a job", pw_on, true, "InitiateShutdown job 4\n", false, true, 3, 0, true, true},
      {"InitiateShutdown refused", pw_on, true, "InitiateShutdown fail 32775\n", false, true, 3, 0, true, true},
      {"InitiateShutdown answers nothing", pw_on, true, "InitiateShutdown none\n", false, false, 2, 0, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ha_test::write_hyperv_machines(_root, {{pw_on, "On", 2, nullptr, r.component},
                                           {pw_off, "Off", 3},
                                           {pw_paused, "Paused", 32768},
                                           {pw_saved, "Saved", 32769}});
    std::ofstream(ha_test::hyperv_ns_dir(_root) + "/methods.cfg") << r.methods;
    std::remove((ha_test::hyperv_ns_dir(_root) + "/calls.log").c_str());
    std::remove((ha_test::hyperv_ns_dir(_root) + "/state_reads.log").c_str());
    std::ofstream(ha_test::hyperv_ns_dir(_root) + "/vm_state.cfg")
        << (r.keeps_running ? std::string(pw_on) + " keeps_running 100\n" : std::string());
    clock.pauses.clear();
    EXPECT_EQ(hyperv_mng_n::stop_vm(r.uuid), r.ok);
    EXPECT_EQ(ha_test::hyperv_vm_state(r.uuid), r.after);
    std::ifstream in(ha_test::hyperv_ns_dir(_root) + "/calls.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("InitiateShutdown") != std::string::npos, r.shutdown_asked) << log;
    EXPECT_EQ(log.find("RequestStateChange") != std::string::npos, r.turned_off) << log;
    if (r.pauses) EXPECT_EQ(clock.pauses, std::vector<uint32_t>(r.pauses, 2000));
  }
  EXPECT_FALSE(hyperv_mng_n::stop_vm(""));
}

TEST_F(hyperv_vm_power_test, MachinesDestroyed) {
  EXPECT_TRUE(hyperv_mng_n::delete_vm(pw_off));
  EXPECT_FALSE(hyperv_mng_n::is_vm_defined(pw_off));
  EXPECT_FALSE(hyperv_mng_n::delete_vm(pw_gone));
  EXPECT_FALSE(hyperv_mng_n::delete_vm(""));

  // The first generation: DestroyVirtualSystem answers 4096, the machine is
  // gone at the third read, or still there after the fifth.
  std::ofstream(_root + "/host_facts.cfg") << "version = 6.1\n";
  const std::string v1 = _root + "/cim/root/virtualization";
  plat::make_dirs(v1);
  auto world = [&](bool with_machine) {
    std::ofstream(v1 + "/instances.xml")
        << "<CIM>"
        << (with_machine ? std::string("<INSTANCE CLASSNAME=\"Msvm_ComputerSystem\"><PROPERTY NAME=\"Name\" "
                                       "TYPE=\"string\"><VALUE>") + pw_off + "</VALUE></PROPERTY></INSTANCE>"
                         : std::string())
        << "</CIM>";
  };
  std::ofstream(v1 + "/methods.cfg") << "DestroyVirtualSystem job 4\n";
  for (bool vanishes : {true, false}) {
    SCOPED_TRACE(vanishes);
    world(true);
    clock.pauses.clear();
    clock.on_pause = [&] {
      if (vanishes && clock.pauses.size() == 2) world(false);
    };
    EXPECT_EQ(hyperv_mng_n::delete_vm(pw_off), vanishes);
    EXPECT_EQ(clock.pauses, std::vector<uint32_t>(vanishes ? 2 : 5, 2000));
  }
  clock.on_pause = nullptr;
  std::ofstream(v1 + "/methods.cfg") << "DestroyVirtualSystem fail 32768\n";
  world(true);
  EXPECT_FALSE(hyperv_mng_n::delete_vm(pw_off));
}

}  // namespace
