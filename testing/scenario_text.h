// Scenario texts of the replication tests: scenario 12 with its replica tree.
#pragma once
#include <string>

namespace router_test {

// The ID is fixed at 7, and the path goes in as it is, so characters special in XML have to arrive
// already escaped.
inline std::string root_dir(const std::string& path) {
  return "<object label=\"RootDir\" id=\"3010\"><data label=\"Path\" val=\"" + path +
         "\" type=\"FullPath\"/><data label=\"ID\" val=\"7\" type=\"Number\"/></object>";
}

// props: more of the host's properties (a Report object, ...).
inline std::string node(int index, const std::string& inner, bool compress = false, const std::string& dirs = "",
                        const std::string& props = "") {
  // The host name comes from the index: 4 gives Host "h4" and Index 4. dirs lands inside the
  // ListRootDirs entry and props beside it, while inner follows the closed CommonHostProps, which
  // makes child hosts nested nodes rather than properties.
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">"
         "<data label=\"Host\" val=\"h" + std::to_string(index) + "\" type=\"String\"/>"
         "<data label=\"Index\" val=\"" + std::to_string(index) + "\" type=\"Number\"/>"
         "<data label=\"Compress\" val=\"" + (compress ? "True" : "False") + "\" type=\"Bool\"/>"
         "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\">" + dirs + "</data>" + props +
         "</object>" + inner + "</object>";
}

inline std::string scenario(const std::string& hosts) {
  return "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
         "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/>"
         "<title label=\"ReplicationTree\">" + hosts + "</title></object>";
}

// 1 -> {2 -> {4, 5}, 3}; kids of 2 as given.
inline std::string tree(bool compress_on_2 = false, bool one_kid = false) {
  // With one_kid host 5 is left out and host 2 has host 4 alone.
  const std::string kids = one_kid ? node(4, "") : node(4, "") + node(5, "");
  // Host 3 is a sibling of host 2, both inside host 1; compress_on_2 reaches host 2 only, the
  // others keep "False".
  return scenario(node(1, node(2, kids, compress_on_2) + node(3, "")));
}

}  // namespace router_test
