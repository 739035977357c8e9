// A scenario group's file as the management side writes it: its members
// with their hosts, dependencies, primaries and redundancy sets.
//
//   group_test::group_s g;
//   g.members = {{1, 101, "10.0.0.1", "10.0.0.9", {}, true}};
//   std::string text = group_test::group_text(g);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "scenario_conf/scenario_conf.h"

namespace group_test {

inline std::string gdata(const std::string& label, const std::string& val, const std::string& type) {
  return "<data label=\"" + label + "\" val=\"" + val + "\" type=\"" + type + "\"/>";
}

inline std::string numbers(const std::string& label, const std::vector<uint32_t>& ids) {
  std::string out = "<data label=\"" + label + "\" val=\"Number\" type=\"MultiEntry\">";
  for (uint32_t id : ids) out += gdata(label, std::to_string(id), "Number");
  return out + "</data>";
}

struct member_s {
  uint32_t id;
  uint32_t descendant;
  std::string master_ip = "10.0.0.1";
  std::string replica_ip = "10.0.0.2";
  std::vector<uint32_t> depends_on;
  bool primary = true;
};

struct group_s {
  uint32_t id = 7;
  std::string type = "distributed";
  bool together = true;
  bool exec_scen_failover = false;
  std::vector<member_s> members;
  std::vector<std::vector<uint32_t>> redundancy;
  std::string version;  // empty: the definition's
  uint16_t master_port = 25000, replica_port = 25000;  // every member's engines
};

inline std::string host_props(int index, const std::string& ip, uint16_t port = 25000) {
  return "<object label=\"HostProps\" id=\"8020\">" + gdata("Host", index == 1 ? "m-" + ip : "r-" + ip, "String") +
         gdata("IP", ip, "IPAddr") + gdata("Data_IP", "0.0.0.0", "IPAddr") + gdata("Port", std::to_string(port), "Number") +
         gdata("Index", std::to_string(index), "Number") + gdata("Role", index == 1 ? "Master" : "Replica", "HostTask") +
         "</object>";
}

inline std::string group_text(const group_s& g) {
  const std::string version =
      g.version.empty() ? std::to_string(scenario_conf_c::definition_group_version()) : g.version;
  std::string t = "<?xml version=\"1.0\"?><object label=\"Group\" id=\"8000\">" +
                  gdata("GroupID", std::to_string(g.id), "Number") + gdata("Group_VersionNumber", version, "Number") +
                  gdata("GroupType", g.type, "GroupType") + gdata("Signature", "0", "Number") +
                  "<data label=\"ScenarioList\" val=\"8010\" type=\"MultiEntry\">";
  for (const auto& m : g.members)
    t += "<object label=\"ScenarioInfo\" id=\"8010\">" + gdata("ScenarioID", std::to_string(m.id), "Number") +
         gdata("DescendantID", std::to_string(m.descendant), "Number") +
         "<data label=\"HostList\" val=\"8020\" type=\"MultiEntry\">" + host_props(1, m.master_ip, g.master_port) +
         host_props(2, m.replica_ip, g.replica_port) + "</data></object>";
  t += "</data><data label=\"ScenarioDependencyList\" val=\"8070\" type=\"MultiEntry\">";
  for (const auto& m : g.members)
    t += "<object label=\"ScenarioDependencySet\" id=\"8070\">" + gdata("ScenarioID", std::to_string(m.id), "Number") +
         numbers("DependencyScenID", m.depends_on) + "</object>";
  t += "</data><object label=\"GroupFailover\" id=\"8030\" status=\"True\">"
       "<object label=\"Failover_together\" id=\"8040\" status=\"" +
       std::string(g.together ? "True" : "False") + "\">" +
       gdata("ExecScenFailoverConfig", g.exec_scen_failover ? "True" : "False", "Bool") +
       "<data label=\"FailoverScenarioList\" val=\"8050\" type=\"MultiEntry\">";
  for (const auto& m : g.members)
    t += "<object label=\"ScenarioFailoverInfo\" id=\"8050\">" + gdata("ScenarioID", std::to_string(m.id), "Number") +
         gdata("IsPrimary", m.primary ? "True" : "False", "Bool") + "</object>";
  t += "</data></object><data label=\"ScenarioRedundancyList\" val=\"8060\" type=\"MultiEntry\">";
  int n = 0;
  for (const auto& set : g.redundancy)
    t += "<object label=\"ScenarioRedundancySet\" id=\"8060\">" +
         gdata("RedundancyName", "Set" + std::to_string(n++), "String") + numbers("RedundancyScenID", set) +
         "</object>";
  return t + "</data></object></object>";
}

}  // namespace group_test
