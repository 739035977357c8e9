// A misspelt label in any item of a scenario file is found with its item, the line
// of its tag and the spellings that item knows; a file the format knows throughout,
// one of an earlier version, and content the definition leaves open give none.
#include "scenario_conf/scenario_labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "generic_conf_fixture.h"

namespace {

// Every item kind a file of the sample's shape holds, each with a value or two; a list
// whose entries carry values of their own reader beyond the definition's.
const char* const labelled_scenario = R"(<?xml version="1.0"?>
<object label="Scenario" id="1000">
  <data label="Application" val="FileServer" type="Application"/>
  <data label="Product" val="Ha" type="Product"/>
  <data label="AssuredRecovery" val="False" type="Bool"/>
  <data label="ConfigMode" val="Regular" type="ConfigMode"/>
  <data label="ScenarioID" val="12" type="Number"/>
  <data label="VKF_VersionNumber" val="169" type="Number"/>
  <data label="ScenarioName" val="Sample" type="String"/>
  <object label="Switchover" id="4500" status="True">
    <data label="PerformAutomatically" val="False" type="Bool"/>
    <title label="is_alive">
      <data label="HeartbeatTimeout" val="30" type="Number"/>
    </title>
    <object label="TraficRedirection" id="4600" status="True">
      <object label="RedirectDNS" id="4700" status="True">
        <data label="DNS_ServerIPs" val="IPAddr" type="MultiEntry">
          <data label="DNS_ServerIPs" val="10.0.0.53" type="IPAddr"/>
        </data>
        <data label="DNS_TTL" val="60" type="Number"/>
      </object>
    </object>
  </object>
  <data label="ListMonitorServices" val="5500" type="MultiEntry">
    <object label="MonitorService" id="5500">
      <data label="ServiceName" val="w3svc" type="String"/>
      <data label="IsCritical" val="True" type="Bool"/>
    </object>
  </data>
  <title label="ReplicationTree">
    <object label="ReplNode" id="5000">
      <object label="CommonHostProps" id="100">
        <data label="Host" val="h1" type="String"/>
        <data label="Port" val="25001" type="Number"/>
        <object label="Report" id="3500" status="True">
          <data label="SynchReportStatus" val="True" type="Bool"/>
        </object>
        <object label="RootDir" id="3010">
          <data label="Path" val="C:/data" type="FullPath"/>
          <data label="MatchAllKidsVolume" val="True" type="Bool"/>
        </object>
      </object>
      <object label="ReplNode" id="5000">
        <object label="CommonHostProps" id="100">
          <data label="Host" val="h2" type="String"/>
          <data label="Port" val="25002" type="Number"/>
        </object>
        <object label="SpecificReplicaProps" id="150">
          <data label="FailoverHost" val="True" type="Bool"/>
        </object>
      </object>
    </object>
  </title>
  <object label="External" id="6000" external="True">
    <object label="db" id="6799"><data type="db_root" name="r"/></object>
  </object>
</object>
)";

// The 1-based line of the first line holding part.
uint32_t labels_line_of(const std::string& text, const std::string& part) {
  std::istringstream lines(text);
  uint32_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    ++n;
    if (line.find(part) != std::string::npos) return n;
  }
  return 0;
}

// Replaces the first occurrence, so `from` must be long enough to pick the right one: "Port" alone
// would hit host h1, while "Port" with val 25002 reaches h2. If `from` is absent, the test is
// marked as failed and the text comes back unchanged. The text is taken by value, so the shared
// sample stays intact for the next caller.
std::string labels_with(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class scenario_labels : public generic_conf_fixture_c {};

TEST_F(scenario_labels, AMisspeltLabelOfEachItemKindIsNamedWithItsItemLineAndSpellings) {
  // One misspelling and the report expected for it. `near` also decides how `known` is compared:
  // when true it is the exact list of suggestions, when false it names spellings that must be
  // among those offered.
  struct row_s {
    const char* what;
    std::string from, to;  // the label as it stands, as misspelt
    // The holder is the enclosing object, not a title or a list. The host stays empty for items
    // outside the replication tree.
    std::string holder, host;
    bool is_item;
    std::vector<std::string> known;
    bool near;
  };
  // HeartbeatTimeout stands under the title "is_alive" but is reported for Switchover, the object
  // around that title. The DNS_TTL row changes nothing but the case of one letter, so here a label
  // in the wrong case counts as unknown.
  const std::vector<row_s> rows = {
      {"an optional value of the scenario's header", "\"ScenarioName\"", "\"ScenarioNme\"", "Scenario", "", false,
       {"ScenarioName"}, true},
      {"a root directory's optional value", "\"MatchAllKidsVolume\"", "\"MatchAllKidVolume\"", "RootDir", "h1", false,
       {"MatchAllKidsVolume"}, true},
      {"a root directory's path", "\"Path\"", "\"Pth\"", "RootDir", "h1", false, {"Path"}, true},
      {"a host's value", "\"Port\" val=\"25002\"", "\"Prt\" val=\"25002\"", "CommonHostProps", "h2", false, {"Port"},
       true},
      {"a replica's own value", "\"FailoverHost\"", "\"FailovrHost\"", "SpecificReplicaProps", "h2", false,
       {"FailoverHost"}, true},
      {"a switchover's value", "\"PerformAutomatically\"", "\"PerformAutomaticaly\"", "Switchover", "", false,
       {"PerformAutomatically"}, true},
      {"a value under a title", "\"HeartbeatTimeout\"", "\"HeartbeatTimout\"", "Switchover", "", false,
       {"HeartbeatTimeout"}, true},
      {"a value two items down", "\"DNS_TTL\"", "\"DNS_TTl\"", "RedirectDNS", "", false, {"DNS_TTL"}, true},
      {"a host's report value", "\"SynchReportStatus\"", "\"SynchRepStatus\"", "Report", "h1", false,
       {"SynchReportStatus"}, true},
      {"a value that is near nothing", "\"MatchAllKidsVolume\"", "\"Qqqqqqqq\"", "RootDir", "h1", false,
       {"Path", "ID", "MatchAllKidsVolume", "DBdir"}, false},
      {"an item", "\"RootDir\"", "\"RootDr\"", "CommonHostProps", "h1", true, {"RootDir"}, true},
      {"an item of the scenario", "\"Switchover\"", "\"Swichover\"", "Scenario", "", true, {"Switchover"}, true},
  };
  for (const row_s& r : rows) {
    // The "label=" prefix ties the replacement to the label attribute, so an equal text in another
    // attribute is not touched.
    const std::string text = labels_with(labelled_scenario, "label=" + r.from, "label=" + r.to);
    // The second argument limits the number of reports; 20 is far above the one expected, so it
    // cannot hide extra ones.
    const std::vector<unknown_label_s> found = scenario_labels_n::unknown_in_text(text, 20);
    // Exactly one report is expected even when an object's own label is misspelt: the Path and
    // MatchAllKidsVolume values inside "RootDr" are not reported on top of it.
    ASSERT_EQ(found.size(), 1u) << r.what;
    const unknown_label_s& u = found.front();
    EXPECT_EQ(u.holder, r.holder) << r.what;
    EXPECT_EQ(u.host, r.host) << r.what;
    // Cuts `to` after its second quote, because some rows carry a value behind the label. For
    // "Prt" with val 25002 the closing quote is at index 4, so five characters remain: the label
    // with its quotes.
    EXPECT_EQ("\"" + u.label + "\"", r.to.substr(0, r.to.find('"', 1) + 1)) << r.what;
    EXPECT_EQ(u.is_item, r.is_item) << r.what;
    // Computed from the altered text with the same search string, so the expected line follows the
    // sample if that is edited.
    EXPECT_EQ(u.line, labels_line_of(text, "label=" + r.to)) << r.what;
    EXPECT_EQ(u.near, r.near) << r.what;
    if (r.near) {
      EXPECT_EQ(u.known, r.known) << r.what;
    } else {
      // With no similar spelling, the report offers labels the item knows in general. The row
      // lists a few of them, so each is looked up and further ones are allowed.
      for (const std::string& k : r.known)
        EXPECT_NE(std::find(u.known.begin(), u.known.end(), k), u.known.end()) << r.what << ": " << k;
    }
  }
}

TEST_F(scenario_labels, TheTextsSayTheItemItsHostAndTheSpellings) {
  // Misspells the Path of the root directory on h1, which gives a report with both an item and a
  // host to put into words.
  const std::string text = labels_with(labelled_scenario, "label=\"Path\"", "label=\"Pth\"");
  const std::vector<unknown_label_s> found = scenario_labels_n::unknown_in_text(text, 20);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(scenario_labels_n::holder_text(found[0]), "RootDir of host h1");
  EXPECT_EQ(scenario_labels_n::known_text(found[0]), "the nearest it knows: Path");
  // The other wording is reached by changing a copy of the report, without needing a second
  // scenario. With `near` off, the text introduces the labels as all known ones instead of the
  // nearest.
  unknown_label_s far = found[0];
  far.known = {"Path", "ID"};
  far.near = false;
  EXPECT_EQ(scenario_labels_n::known_text(far), "the ones it knows: Path, ID");
}

TEST_F(scenario_labels, KnownLabelsEarlierVersionsAndOpenContentGiveNone) {
  // The baseline for the other tests: the unaltered sample gives no report, so whatever they find
  // comes from their own replacement.
  EXPECT_TRUE(scenario_labels_n::unknown_in_text(labelled_scenario, 20).empty());
  // The sample the README runs.
  std::ifstream sample(std::string(HA_SOURCE_ROOT) + "/samples/12_1.vkf");
  // Reads the whole file. The extra parentheses around the first argument keep the line from being
  // parsed as a function declaration.
  const std::string sample_text((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
  // A file that could not be opened yields an empty text, which would give no reports and let the
  // next check pass without testing anything.
  ASSERT_FALSE(sample_text.empty());
  EXPECT_TRUE(scenario_labels_n::unknown_in_text(sample_text, 20).empty());
  // An earlier version's labels are translated, not checked.
  const std::string earlier = labels_with(labels_with(labelled_scenario, "val=\"169\"", "val=\"150\""), "\"Path\"", "\"Pth\"");
  // The same "Pth" is reported when the version number is 169; with 150 it is not.
  EXPECT_TRUE(scenario_labels_n::unknown_in_text(earlier, 20).empty());
  // Not a scenario, or not XML.
  EXPECT_TRUE(scenario_labels_n::unknown_in_text("<object label=\"Group\"><data label=\"Pth\"/></object>", 20).empty());
  // Markup that breaks off gives an empty result, so a caller gets no reports rather than an
  // error.
  EXPECT_TRUE(scenario_labels_n::unknown_in_text("<object label=", 20).empty());
  // The bound holds.
  std::string many = labelled_scenario;
  // Each pass replaces a different label, leaving three unknown ones in three separate items:
  // RootDir, Scenario and SpecificReplicaProps.
  for (const char* label : {"\"Path\"", "\"ScenarioName\"", "\"FailoverHost\""}) many = labels_with(many, label, "\"Zz\"");
  // Three labels are wrong but the limit is 2, so the result stops there; the next line raises the
  // limit and gets all three.
  EXPECT_EQ(scenario_labels_n::unknown_in_text(many, 2).size(), 2u);
  EXPECT_EQ(scenario_labels_n::unknown_in_text(many, 20).size(), 3u);
}

TEST_F(scenario_labels, WithoutADefinitionNothingIsCalledUnknown) {
  // Stays in scope for the check below, which has to run while the definition is absent.
  generic_conf_test::without_generic_configurator_c none;
  // Uses a misspelling that is reported when a definition is there. With none to compare against,
  // the answer is an empty result, not a report for each label.
  EXPECT_TRUE(scenario_labels_n::unknown_in_text(labels_with(labelled_scenario, "\"Path\"", "\"Pth\""), 20).empty());
}

}  // namespace
