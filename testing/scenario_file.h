// Scenario files (".vkf" XML) for the tests: one builder instead of a copy per test.
//
//   using namespace ha_test;
//   const std::string hosts = repl_node(1, root_dir("C:/data"), repl_node(2, root_dir("C:/copy")));
//   write(config_dir + "/12_1.vkf", scenario_file({.id = 12, .name = "S12"}, "", hosts));
#pragma once
#include <cstdint>
#include <string>

namespace ha_test {

inline std::string xml_data(const std::string& label, const std::string& val, const std::string& type) {
  return "<data label=\"" + label + "\" val=\"" + val + "\" type=\"" + type + "\"/>";
}

// A root directory of a host ("RootDir" object).
inline std::string root_dir(const std::string& path, const std::string& id = "7") {
  return "<object label=\"RootDir\" id=\"3010\">" + xml_data("Path", path, "FullPath") + xml_data("ID", id, "Number") +
         "</object>";
}

// A host of the replication tree: its "CommonHostProps" carry Host (null: "h<index>"),
// IP 10.0.0.<index>, Index and props; inner follows them (its replicas, other objects).
inline std::string repl_node(int index, const std::string& props, const std::string& inner = "",
                             const char* host = nullptr) {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         xml_data("Host", host ? std::string(host) : "h" + n, "String") + xml_data("IP", "10.0.0." + n, "IPAddr") +
         xml_data("Index", n, "Number") + props + "</object>" + inner + "</object>";
}

// The scenario's own items; an empty text leaves its item out.
struct scenario_header_s {
  uint32_t id = 111;
  std::string name = "Alpha";
  std::string application = "FileServer";
  std::string product = "Dr";
  std::string assured_recovery = "False";
  std::string mode = "Regular";
  std::string version = "169";  // VKF_VersionNumber
  std::string signature = "0";
  std::string root = "Scenario";  // the root object's label
};

inline std::string scenario_file(const scenario_header_s& h, const std::string& body, const std::string& hosts) {
  auto item = [](const std::string& label, const std::string& val, const char* type) {
    return val.empty() ? std::string() : xml_data(label, val, type);
  };
  return "<?xml version=\"1.0\"?><object label=\"" + h.root + "\" id=\"1000\">" +
         item("Application", h.application, "Application") + item("Product", h.product, "Product") +
         item("AssuredRecovery", h.assured_recovery, "Bool") + item("ConfigMode", h.mode, "ConfigMode") +
         xml_data("ScenarioID", std::to_string(h.id), "Number") + item("VKF_VersionNumber", h.version, "Number") +
         item("ScenarioName", h.name, "String") + item("Signature", h.signature, "Number") + body +
         "<title label=\"ReplicationTree\">" + hosts + "</title></object>";
}

}  // namespace ha_test
