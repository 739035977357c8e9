// Small scenario and group texts in the built-in definition's shape, for the
// loading, saving and translation tests.
#pragma once
#include <string>

namespace scenario_load_test {

struct header_s {
  const char* root = "Scenario";
  const char* application = "FileServer";
  const char* product = "Ha";
  const char* assured_recovery = "False";
  const char* mode = "Regular";
  const char* version = "169";  // null: no version item
};

inline std::string data(const char* label, const std::string& val, const char* type) {
  return std::string("<data label=\"") + label + "\" val=\"" + val + "\" type=\"" + type + "\"/>";
}

// A host whose "CommonHostProps" carry Host, IP, Index and the extra items.
inline std::string repl_node(int index, const std::string& host, const std::string& common_extra,
                             const std::string& inner) {
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         data("Host", host, "String") + data("IP", "10.0.0." + std::to_string(index), "IPAddr") +
         data("Index", std::to_string(index), "Number") + common_extra + "</object>" + inner + "</object>";
}

inline std::string scenario(const header_s& h, const std::string& body, const std::string& hosts) {
  std::string text = std::string("<?xml version=\"1.0\"?><object label=\"") + h.root + "\" id=\"1000\">" +
                     data("Application", h.application, "Application") + data("Product", h.product, "Product") +
                     data("AssuredRecovery", h.assured_recovery, "Bool") + data("ConfigMode", h.mode, "ConfigMode") +
                     data("ScenarioID", "111", "Number");
  if (h.version) text += data("VKF_VersionNumber", h.version, "Number");
  return text + data("ScenarioName", "Alpha", "String") + data("Signature", "0", "Number") + body +
         "<title label=\"ReplicationTree\">" + hosts + "</title></object>";
}

// Master 1 holding replica 2.
inline std::string two_hosts() { return repl_node(1, "m", "", repl_node(2, "r", "", "")); }

inline std::string group(const char* version) {
  std::string text = "<?xml version=\"1.0\"?><object label=\"Group\" id=\"8000\">" + data("GroupID", "5", "Number") +
                     data("Product", "Ha", "Product");
  if (version) text += data("Group_VersionNumber", version, "Number");
  return text + data("GroupName", "G", "String") + data("Signature", "0", "Number") + "</object>";
}

}  // namespace scenario_load_test
