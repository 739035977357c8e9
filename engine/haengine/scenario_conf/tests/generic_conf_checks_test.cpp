/*
 * Feeds the generic configurator a schema text and index tables, one of them usually spoiled in a
 * single place, and checks both the result and the messages it traces. schema_with() edits the
 * text, tables_copy_s holds tables that can be changed, and fill() runs a fresh configurator on
 * the two and returns the outcome with the trace. The order of the checks matters too:
 * enumerations come before tables, and duplicate labels before single items, so some tests also
 * demand that later messages are missing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_schema.h"
#include "trace_capture_scope.h"

namespace {

// The built-in schema with the n-th occurrence (from 1; 0 every one) of a
// text replaced.
std::string schema_with(const std::string& from, const std::string& to, int nth = 1) {
  std::string text = vkf_schema_text();
  size_t at = 0;
  int seen = 0;
  bool done = false;
  while ((at = text.find(from, at)) != std::string::npos) {
    // With nth 0 the first half of the condition is true and nothing is counted, so the search
    // runs on to the end of the text. Otherwise seen counts matches from 1 and the loop stops
    // after the wanted one.
    if (nth == 0 || ++seen == nth) {
      text.replace(at, from.size(), to);
      // Continuing behind the inserted text keeps the search from finding a match inside the
      // replacement, which could otherwise go on forever.
      at += to.size();
      done = true;
      if (nth) break;
    } else {
      at += from.size();
    }
  }
  // If the built-in schema no longer holds the text, the case would run on an unspoiled schema and
  // fail for a misleading reason. This names the text that was not found.
  EXPECT_TRUE(done) << from;
  return text;
}

// Copies of the built-in tables that a case may spoil.
struct tables_copy_s {
  // The vectors copy the rows, so a case can overwrite an index, parent or label without touching
  // the built-in arrays that other cases use.
  std::vector<vkf_table_row_s> objects{object_tag_table, object_tag_table + vkf_tables_n::object_rows};
  std::vector<vkf_table_row_s> scenario{scenario_data_table, scenario_data_table + vkf_tables_n::scenario_rows};
  std::vector<vkf_table_row_s> host{host_data_table, host_data_table + vkf_tables_n::host_rows};

  // The result points into the vectors and owns nothing. It is valid while this object lives and
  // its vectors are not resized.
  generic_conf_tables_s view() const {
    generic_conf_tables_s t;
    t.objects = objects.data();
    t.object_count = static_cast<uint32_t>(objects.size());
    t.scenario = scenario.data();
    t.scenario_count = static_cast<uint32_t>(scenario.size());
    t.host = host.data();
    t.host_count = static_cast<uint32_t>(host.size());
    return t;
  }
};

struct fill_result_s {
  bool ok;
  std::string trace;
};

// Without a second argument the tables are unspoiled copies of the built-in ones. That temporary
// lives until the call ends, which is as long as the view taken from it is needed.
fill_result_s fill(const std::string& text, const tables_copy_s& tables = {}) {
  generic_conf_c conf;
  trace_capture_c trace;
  const bool ok = conf._fill_content(text.c_str(), tables.view());
  // The trace ends its lines with "\r\n".
  std::string lines = trace.text();
  // Without the carriage returns the expected texts can end in a plain "\n" and can span several
  // lines.
  lines.erase(std::remove(lines.begin(), lines.end(), '\r'), lines.end());
  return {ok, lines};
}

TEST(generic_conf_checks_test, EnumerationsAgainstTheTable) {
  // Positions within an enumeration count from 0: in "Dr, Ha, Rw, Cd" the item Rw stands at 2
  // while the code has it at 3. Enumerations themselves are numbered from 1. A missing enumeration
  // is only traced, as 17 against 18, and the fill still succeeds. The unknown-value case also
  // leaves out a space and adds a tab, and only Xx may be reported as undefined.
  struct case_s {
    const char* what;
    std::string from, to;
    bool ok;
    std::vector<std::string> traced;
  } cases[] = {
      {"17 enumerations that match", "      <enum label=\"VirtualMachineNICType\" val=\"E1000, E1000E, VMXNET2, VMXNET3, SRIOV, PCNet32\"/>\n",
       "", true, {"Set of enumerator has different number items (17) from those in the code (18)\n"}},
      {"swapped values", "val=\"Dr, Ha, Cd, Rw\"", "val=\"Dr, Ha, Rw, Cd\"", false,
       {"Item Rw of enumerator #1 \"Product\" has wrong position 2, in the code is 3\n",
        "Item Cd of enumerator #1 \"Product\" has wrong position 3, in the code is 2\n"}},
      {"an unknown value", "val=\"Dr, Ha, Cd, Rw\"", "val=\"Dr,Ha,\tCd, Rw, Xx\"", false,
       {"Enumerator #1 \"Product\" has different number items (5) from the code (4)\n",
        "Item Xx of enumerator #1 \"Product\" is undefined in the code\n"}},
      {"an unknown enumeration", "<enum label=\"Product\"", "<enum label=\"Produkt\"", false,
       {"Enumerator #1 \"Produkt\" is undefined in the code\n"}},
      {"no values", "val=\"Dr, Ha, Cd, Rw\"", "val=\"\"", false, {"Enumerator #1 \"Product\" misses list items\n"}},
      {"no label", "<enum label=\"Product\"", "<enum label=\"\"", false, {"Found unnamed enumerator #1\n"}},
  };
  for (const auto& c : cases) {
    const fill_result_s r = fill(schema_with(c.from, c.to));
    EXPECT_EQ(r.ok, c.ok) << c.what << "\n" << r.trace;
    for (const std::string& t : c.traced) EXPECT_NE(r.trace.find(t), std::string::npos) << c.what << ": " << t;
    if (c.ok) {
      // The message about the number of enumerations has a small "enumerator", so it does not
      // match here; a complaint about a single enumeration would.
      EXPECT_EQ(r.trace.find("Enumerator #"), std::string::npos) << c.what;
    }
    // A failed enumeration check ends the fill before the tables are looked at.
    if (!c.ok) {
      EXPECT_EQ(r.trace.find("object_tag_table"), std::string::npos) << c.what;
    }
  }
}

TEST(generic_conf_checks_test, TablesAgainstTheSchema) {
  struct case_s {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. A case spoils either
    // the tables or the schema text, and an empty from means that the text stays as it is.
    void (*spoil)(tables_copy_s&);
    std::string from, to;
    std::string traced;
  } cases[] = {
      {"row index", [](tables_copy_s& t) { t.objects[5].index = 6; }, "", "",
       "Invalid first element in \"object_tag_table\", entry #5\n"},
      {"parent not before the row", [](tables_copy_s& t) { t.objects[5].parent = 5; }, "", "",
       "Invalid Papa element in \"object_tag_table\", entry #5\n"},
      {"object id", [](tables_copy_s& t) { t.objects[31].value = 351; }, "", "",
       "Invalid ID 350  of object item \"IOThrottler\", not found in \"object_tag_table\"\n"},
      {"parent row", [](tables_copy_s& t) { t.objects[31].parent = 19; }, "", "",
       "Inconsistent Papa object \"CommonHostProps\" of \"IOThrottler\", found in \"object_tag_table\"\n"},
      {"scenario row index", [](tables_copy_s& t) { t.scenario[7].index = 8; }, "", "",
       "Invalid first element in \"scenario_data_table\", entry #7\n"},
      {"host row index", [](tables_copy_s& t) { t.host[3].index = 0; }, "", "",
       "Invalid first element in \"host_data_table\", entry #3\n"},
      {"object the table lacks", [](tables_copy_s&) {}, "label=\"IOThrottler\" id=\"350\">",
       "label=\"IOThrottle\" id=\"350\">", "Invalid object item \"IOThrottle\", not found in \"object_tag_table\"\n"},
      {"id 0", [](tables_copy_s&) {}, "label=\"IOThrottler\" id=\"350\">", "label=\"IOThrottler\" id=\"0\">",
       "Invalid ID string of \"IOThrottler\" \n"},
      {"parent the table lacks", [](tables_copy_s&) {}, "<object label=\"CommonHostProps\" id=\"100\">",
       "<object label=\"HostCommons\" id=\"100\">", "Invalid Papa object \"HostCommons\" of \""},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's damage does not reach the next.
    tables_copy_s tables;
    c.spoil(tables);
    // Every occurrence is replaced, since changing only the first could leave other objects with
    // the old label or id.
    const fill_result_s r = fill(c.from.empty() ? vkf_schema_text() : schema_with(c.from, c.to, 0), tables);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_NE(r.trace.find(c.traced), std::string::npos) << c.what << "\n" << r.trace.substr(0, 4000);
  }
  // Row 55 is its own parent and the built-in tables pass as they are.
  EXPECT_TRUE(fill(vkf_schema_text()).ok);
}

TEST(generic_conf_checks_test, DuplicateLabelFailsBeforeAnyItemIsChecked) {
  tables_copy_s tables;
  // Rows 59 and 60 now share a label. The text below holds a second error, an object unknown to
  // the table, which must stay unreported.
  tables.objects[60].label = tables.objects[59].label;
  // An object the table does not know would be reported if items were checked.
  const std::string text = schema_with("label=\"IOThrottler\" id=\"350\">", "label=\"IOThrottle\" id=\"350\">", 0);
  const fill_result_s r = fill(text, tables);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.trace.find("Error, Same name \"GroupFailover\" entries #59 and #60 found in \"object_tag_table\"\n"),
            std::string::npos)
      << r.trace;
  EXPECT_EQ(r.trace.find("Invalid object item"), std::string::npos);
  EXPECT_EQ(r.trace.find("Invalid first element"), std::string::npos);

  // Through the builder the process is left without a configurator.
  ASSERT_EQ(generic_configurator(), nullptr);
  // Has to be open before the builder is created, as the constructor does the work and traces the
  // failure. The text is not passed through fill(), so the expected line keeps its "\r\n".
  trace_capture_c trace;
  generic_conf_builder_c builder(text.c_str(), tables.view());
  EXPECT_EQ(builder.configurator(), nullptr);
  EXPECT_EQ(generic_configurator(), nullptr);
  EXPECT_TRUE(trace.holds("Fatal error, unable to create instance of Generic Coonfigurator\r\n"));
}

TEST(generic_conf_checks_test, PartsOfTheSchema) {
  // The documents are hardly more than a root and go from unreadable to readable but incomplete.
  // Missing entries don't stop the fill at the first one: the enums-only case expects a line for
  // several of them. The entry at index 2 is used again after the loop, so new cases belong behind
  // it.
  struct case_s {
    const char* what;
    std::string text;
    std::vector<std::string> traced;
  } cases[] = {
      {"no XML", "not xml at all", {"Unable to load generic xml file\n"}},
      {"no root", "", {"Unable to load generic xml file\n"}},
      {"nothing but the enums",
       "<?xml version=\"1.0\"?><object label=\"ConfigDataHolder\" id=\"1\"><definitions><enums/></definitions></object>",
       {"\nSource file doesn't include \"objects\" entry\n", "\nSource file doesn't include \"Scenario\" entry\n",
        "\nSource file doesn't include \"Group\" entry\n", "\nSource file doesn't include \"ScenarioInfo\" entry\n",
        "\nSource file doesn't include \"VKF_VersionNumber\" entry\n",
        "\nUnable to find nodes \"ReplNode\" in generic xml file having prop. \"Index\"\n\n",
        "\nContent of generic xml file is found to be inconsistent\n\n"}},
      {"no enums", "<?xml version=\"1.0\"?><object label=\"ConfigDataHolder\" id=\"1\"><definitions><objects/></definitions></object>",
       {"\nSource file doesn't include \"enums\" entry\n"}},
      {"repeated and broken entries",
       "<?xml version=\"1.0\"?><object label=\"ConfigDataHolder\" id=\"1\"><definitions><enums/><enums/><objects/></definitions>"
       "<data label=\"VKF_VersionNumber\" val=\"1\" type=\"Number\"/>"
       "<data label=\"VKF_VersionNumber\" val=\"2\" type=\"Number\"/>"
       "<data label=\"Group_VersionNumber\" type=\"Number\"/><title/></object>",
       {"Found superfluous VKF entry for enums\n", "Found superfluous VKF entry for VKF_VersionNumber\n",
        "Found invalid VKF entry for Group_VersionNumber\n", "Found empty VKF entry title\n"}},
  };
  for (const auto& c : cases) {
    const fill_result_s r = fill(c.text);
    EXPECT_FALSE(r.ok) << c.what;
    for (const std::string& t : c.traced) EXPECT_NE(r.trace.find(t), std::string::npos) << c.what << ": " << t;
  }
  // A missing group version alone is not traced.
  EXPECT_EQ(fill(cases[2].text).trace.find("Group_VersionNumber"), std::string::npos);
}

// The changed entry is picked as the third match in the schema text. Adding or removing an earlier
// match would move the change to another directory.
TEST(generic_conf_checks_test, DefinitionRootDirsMustAgree) {
  // The replica's root directory made a database directory, the master's not.
  const fill_result_s r = fill(schema_with("<data label=\"DBdir\" val=\"True\" type=\"Bool\">",
                                           "<data label=\"DBdir\" val=\"False\" type=\"Bool\">", 3));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.trace.find("\nContent of generic xml file is found to be inconsistent\n\n"), std::string::npos)
      << r.trace;
}

}  // namespace
