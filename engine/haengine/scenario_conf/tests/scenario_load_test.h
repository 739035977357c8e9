// Small scenario and group texts in the built-in definition's shape, for the
// loading, saving and translation tests.
#pragma once
#include <string>

#include "scenario_file.h"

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
  return ha_test::xml_data(label, val, type);
}

// A host whose "CommonHostProps" carry Host, IP, Index and the extra items.
inline std::string repl_node(int index, const std::string& host, const std::string& common_extra,
                             const std::string& inner) {
  return ha_test::repl_node(index, common_extra, inner, host.c_str());
}

inline std::string scenario(const header_s& h, const std::string& body, const std::string& hosts) {
  ha_test::scenario_header_s s;
  s.root = h.root;
  s.application = h.application;
  s.product = h.product;
  s.assured_recovery = h.assured_recovery;
  s.mode = h.mode;
  s.version = h.version ? h.version : "";
  return ha_test::scenario_file(s, body, hosts);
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
