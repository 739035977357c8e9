// The run of an HA Hyper-V scenario leaves the machine to the engine: a
// replica that has it stops it and takes it off Hyper-V with its files kept;
// a replica without it, and the master, keep it from starting with the host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "application_db/service_layer.h"
#include "builtin_scenario_support.h"
#include "haengine_notifier/notifier.h"
#include "hyperv_machines.h"
#include "notification_trace.h"
#include "pausing_clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "test_process.h"
#include "transport/z_command.h"
#include "utl/message_store.h"

namespace {

using namespace builtin_scenario;

// Runs a replicator's application step against a Hyper-V host simulated by files under the
// fixture's root, then reads those files back. The scenario text and the machine files carry the
// same machine id, which is how the step finds the machine the scenario names. A case loads the
// scenario first, because the run works on a copy of it, then writes the machine files, runs the
// step as host 1 or 2 and checks the machine list, the provider's call or query logs and the
// definition file. A recording service layer shows whether the run went through the ordinary
// service calls instead.
constexpr const char* hr_vm = "8f1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";

// Every override reports success, so the run is not cut short by this layer. Only
// switch_to_manual, start_service_with_mount and stop_services leave a trace in calls; an override
// that a test has to see must go through _call.
class quiet_layer_c : public rep_db_mng_n::service_layer_c {
 public:
  std::vector<std::string> calls;
  bool set_services_in_cfg(const char*) override { return true; }
  void clear_service_objects() override {}
  bool switch_to_auto(scenario_conf_c&, uint64_t, bool) override { return true; }
  bool switch_to_manual(scenario_conf_c&, uint64_t, bool) override { return _call("switch_to_manual"); }
  bool start_service(scenario_conf_c&, uint64_t, const char*) override { return true; }
  bool start_service_with_mount(scenario_conf_c&, uint64_t, const char*) override { return _call("start"); }
  bool start_db_after_failover(scenario_conf_c&) override { return true; }
  bool stop_services(scenario_conf_c&, uint64_t, const char*) override { return _call("stop_services"); }
  bool start_services() override { return true; }
  bool to_xml(xml_item_c*, const std::vector<service_entry_s>&) override { return true; }
  bool from_xml(xml_item_c*) override { return true; }
  void set_cfg_list_updater(rep_db_mng_n::cfg_list_updater_c*) override {}

 private:
  bool _call(const char* what) {
    calls.push_back(what);
    return true;
  }
};

class hyperv_run_fixture : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    // Scenario 9 with hosts 1 and 2 matches the ScenarioID written by load_scenario and the id
    // run_on gives its replicator.
    ha_test::register_entries(9, {1, 2});
    z_command_c::init(nullptr);
    // Gives the drive letters directories under the root, so D:\VMS in the machine's settings ends
    // up in drives/D/VMS, where definition() looks.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
  }
  void TearDown() override {
    notifier_c::done();
    fixture_c::TearDown();
  }
  // An HA Hyper-V scenario (master 1, failover replica 2) with the engine
  // managing the application; the machine checked when checked.
  void load_scenario(bool checked) {
    // An unselected machine keeps its entry and only gets checked="False", so that case tests the
    // mark and not a missing entry.
    const std::string vm = std::string("<data type=\"VirtualMachine\" name=\"") + hr_vm + "\" UUID=\"" + hr_vm +
                           "\" checked=\"" + (checked ? "True" : "False") + "\"/>";
    // The Automatic value under Switchover is what the test reads back as switchover_automatic
    // before it runs anything.
    const std::string props =
        data("Product", "Ha", "Product") + data("Application", "HyperV", "Application") +
        data("ScenarioID", "9", "Number") +
        "<object label=\"Switchover\" id=\"4500\" status=\"True\"><title label=\"DBManagement\">" +
        data("Automatic", "True", "Bool") + "</title></object>" +
        "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
        "<data type=\"db_root\" name=\"r\">" + vm + "</data></object></object>";
    // Node 2 is nested in node 1, which makes it a replica of the master, and its FailoverHost
    // value is what get_failover_replica_index finds.
    load(scenario(props, node(1, "",
                              node(2, "", "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                                              data("FailoverHost", "True", "Bool") + "</object>"))),
         2);
    conf->set_header(1, 1, 7, false);
    ASSERT_EQ(conf->get_failover_replica_index(), 2u);
  }
  // The replica's machine, its settings and definition file on D:.
  void machine_world(bool defined) {
    // The cases share one root, so the list is emptied first; otherwise a machine left by an
    // earlier case would still be there when defined is false.
    ha_test::write_hyperv_machines(_root, {});
    if (!defined) return;
    ha_test::write_hyperv_machines(_root, {{hr_vm, "Web", 3}});
    // The same text serves as the settings' InstanceID and inside the reference to them. If the
    // two differed, the machine could not be followed to its settings.
    const std::string current = std::string("Microsoft:") + hr_vm;
    const std::string path = ha_test::hyperv_ns_dir(_root) + "/instances.xml";
    // The file just written is read whole into memory, because the ofstream further down truncates
    // the same path.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto prop = [](const char* n, const std::string& v) {
      return std::string("<PROPERTY NAME=\"") + n + "\" TYPE=\"string\"><VALUE>" + v + "</VALUE></PROPERTY>";
    };
    auto ref = [](const char* n, const std::string& v) {
      return std::string("<PROPERTY.REFERENCE NAME=\"") + n + "\"><VALUE.REFERENCE>" + v +
             "</VALUE.REFERENCE></PROPERTY.REFERENCE>";
    };
    // Goes in before the last closing CIM tag, so the machine written above stays listed. The
    // first instance holds the settings, the second ties the machine to them. Data root D:\VMS
    // joined with the configuration file gives D:\VMS\Virtual Machines\<id>.xml, the file
    // definition() names on the host side.
    text.insert(text.rfind("</CIM>"),
                "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">" + prop("InstanceID", current) +
                    prop("ConfigurationDataRoot", "D:\\VMS") +
                    prop("ConfigurationFile", std::string("Virtual Machines\\") + hr_vm + ".xml") +
                    prop("SnapshotDataRoot", "D:\\VMS") + "</INSTANCE><INSTANCE CLASSNAME=\"Msvm_SettingsDefineState\">" +
                    ref("ManagedElement", std::string("Msvm_ComputerSystem.Name=&quot;") + hr_vm + "&quot;") +
                    ref("SettingData", "Msvm_VirtualSystemSettingData.InstanceID=&quot;" + current + "&quot;") +
                    "</INSTANCE>");
    std::ofstream(path) << text;
    plat::make_dirs(_root + "/drives/D/VMS/Virtual Machines");
    // The content is a bare element because the test only asks whether the file still exists after
    // the run.
    std::ofstream(definition()) << "<configuration/>";
  }
  std::string definition() const { return _root + "/drives/D/VMS/Virtual Machines/" + hr_vm + ".xml"; }
  // Returns what the application step returned. The copy is declared after the replicator and so
  // is destroyed before it, which is why set_conf(nullptr) has to detach it before the function
  // ends.
  bool run_on(uint64_t host, quiet_layer_c& layer) {
    replicator_c r(9, host);
    scenario_conf_c copy(*conf);
    r.set_conf(&copy);
    const bool ok = r._manage_application_services(layer, false);
    r.set_conf(nullptr);
    return ok;
  }
  // A log that does not exist reads as an empty string, so a run without calls needs no special
  // case.
  static std::string v2_calls() {
    std::ifstream in(plat::host_path("cim/root/virtualization/v2/calls.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace

TEST_F(hyperv_run_fixture, the_machine_left_to_the_engine) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  // The version decides which generation of the provider is used: 6.3 leads to the v2 namespace
  // whose log is read here, 6.1 in the next test to the first one.
  std::ofstream(_root + "/host_facts.cfg") << "version = 6.3\n";
  // Rows are filled by position: host, checked, defined, then the expected result, whether the
  // machine is still listed and whether DestroySystem was called. The first and last rows differ
  // in the host alone: on host 2 the machine is destroyed, on host 1 it stays listed.
  const struct {
    const char* label;
    uint64_t host;
    bool checked, defined;
    bool ok, defined_after;
    bool destroyed;
  } cases[] = {
      {"a replica with the machine", 2, true, true, true, false, true},
      {"a replica without it: the run goes on", 2, true, false, true, false, false},
      {"no machine in the scenario", 2, false, true, false, true, false},
      {"the master", 1, true, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    load_scenario(c.checked);
    // Without the flag, the rows that expect no change could pass for the wrong reason.
    ASSERT_TRUE(conf->scenario_flag(scenario_row::switchover_automatic));
    machine_world(c.defined);
    // The DestroySystem call of the first row would otherwise still be found when the second row
    // expects none.
    std::remove(plat::host_path("cim/root/virtualization/v2/calls.log").c_str());
    quiet_layer_c layer;
    EXPECT_EQ(run_on(c.host, layer), c.ok);
    // A negative state means that the machine is not listed.
    EXPECT_EQ(ha_test::hyperv_vm_state(hr_vm) >= 0, c.defined_after);
    EXPECT_EQ(v2_calls().find("DestroySystem") != std::string::npos, c.destroyed) << v2_calls();
    // Kept, or put back after the destruction.
    if (c.defined) {
      struct stat st {};
      EXPECT_EQ(::stat(definition().c_str(), &st), 0);
    }
    EXPECT_EQ(layer.calls, std::vector<std::string>{}) << "HyperV is not switched by the service layer";
  }
}

TEST_F(hyperv_run_fixture, an_older_host_unregisters_in_the_first_generation) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  std::ofstream(_root + "/host_facts.cfg") << "version = 6.1\n";
  load_scenario(true);
  const std::string v1 = _root + "/cim/root/virtualization";
  plat::make_dirs(v1 + "/v2");
  // Both logs start empty, so whatever they hold afterwards was put there by this run.
  std::ofstream(v1 + "/queries.log");
  std::ofstream(v1 + "/v2/queries.log");
  std::ofstream(v1 + "/instances.xml") << "<CIM><INSTANCE CLASSNAME=\"Msvm_ComputerSystem\"><PROPERTY NAME=\"Name\" "
                                          "TYPE=\"string\"><VALUE>"
                                       << hr_vm
                                       << "</VALUE></PROPERTY><PROPERTY NAME=\"EnabledState\" TYPE=\"uint16\"><VALUE>3"
                                          "</VALUE></PROPERTY></INSTANCE></CIM>";
  quiet_layer_c layer;
  // The result is not checked; the test judges the run by which namespace received its queries.
  run_on(2, layer);
  // Its links gone, the machine is looked for there until it is not listed.
  auto text = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_NE(text(v1 + "/queries.log").find("Msvm_ComputerSystem"), std::string::npos);
  EXPECT_EQ(text(v1 + "/v2/queries.log"), "");
}
