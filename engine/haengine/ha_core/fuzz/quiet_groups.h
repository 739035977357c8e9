// A group manager whose other engines never answer and whose notifications go
// nowhere: the fuzz targets drive the readers, not the network.
#pragma once
#include <cstdint>
#include <string>

#include "ha_core/group_mng.h"
#include "scenario_conf/scenario_conf.h"
#include "transport/z_command.h"

// Replaces the group manager's outgoing calls with local results, and supplies the text of a small
// group file to start it from. A sent command either fails with 42 or is answered on the spot from
// the caller's string, while notifications and registrations are dropped.
class quiet_groups_c : public group_mng_c {
 public:
  // The queue ends here, while the overrides still apply; in the base destructor a running task's
  // virtual calls would no longer reach them.
  ~quiet_groups_c() override { end_queue(); }
  // Answered with the fuzzer's reason when set, else not reached.
  std::string* answer_reason = nullptr;
  // The string is borrowed and read again at each call, so it must outlive the tasks that send.
  // With no string or no answer object, 42 is returned and nothing is written.
  int32_t send_group_command(scenario_conf_c&, uint64_t, bool, z_command_c&, z_c* answer, uint64_t) override {
    if (!answer_reason || !answer) return 42;
    answer->data()->add_generic_value("Result", true);
    answer->data()->add_generic_value("Reason", answer_reason->c_str());
    return 0;
  }
  void notify(uint32_t, uint64_t, const message_c&) override {}
  void register_group(scenario_conf_c&, bool) override {}
};

// Group 7: scenarios 1 (descendant 101) and 2 (102), 2 depending on 1.
inline std::string fuzz_group_text() {
  // Values are pasted in unescaped, so pass no quotes or markup: d("Port", "1", "Number") gives
  // <data label="Port" val="1" type="Number"/>.
  auto d = [](const char* l, const std::string& v, const char* t) {
    return "<data label=\"" + std::string(l) + "\" val=\"" + v + "\" type=\"" + t + "\"/>";
  };
  auto host = [&](int i, const char* ip) {
    return "<object label=\"HostProps\" id=\"8020\">" + d("Host", "h", "String") + d("IP", ip, "IPAddr") +
           d("Port", "1", "Number") + d("Index", std::to_string(i), "Number") + "</object>";
  };
  // Both hosts share the loopback address, so only Index, 1 or 2, tells them apart.
  auto member = [&](const char* id, const char* desc) {
    return "<object label=\"ScenarioInfo\" id=\"8010\">" + d("ScenarioID", id, "Number") +
           d("DescendantID", desc, "Number") + "<data label=\"HostList\" val=\"8020\" type=\"MultiEntry\">" +
           host(1, "127.0.0.1") + host(2, "127.0.0.1") + "</data></object>";
  };
  // The version is taken from scenario_conf_c, so the text follows that definition when it
  // changes. In the dependency set the outer ScenarioID, 2, is the dependent scenario and the
  // inner DependencyScenID, 1, the one it needs.
  return "<?xml version=\"1.0\"?><object label=\"Group\" id=\"8000\">" + d("GroupID", "7", "Number") +
         d("Group_VersionNumber", std::to_string(scenario_conf_c::definition_group_version()), "Number") +
         d("GroupType", "distributed", "GroupType") + d("Signature", "0", "Number") +
         "<data label=\"ScenarioList\" val=\"8010\" type=\"MultiEntry\">" + member("1", "101") + member("2", "102") +
         "</data><data label=\"ScenarioDependencyList\" val=\"8070\" type=\"MultiEntry\">"
         "<object label=\"ScenarioDependencySet\" id=\"8070\">" +
         d("ScenarioID", "2", "Number") +
         "<data label=\"DependencyScenID\" val=\"Number\" type=\"MultiEntry\">" + d("DependencyScenID", "1", "Number") +
         "</data></object></data><object label=\"GroupFailover\" id=\"8030\" status=\"True\">"
         "<object label=\"Failover_together\" id=\"8040\" status=\"True\"/></object></object>";
}
