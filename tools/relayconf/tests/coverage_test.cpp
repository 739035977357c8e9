// Coverage runs: the trigger word, the merge of the reports a command left,
// a run with the stand-in tool and one without any tool.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "env_scope.h"
#include "platform/clock.h"
#include "relayconf/coverage.h"
#include "shell_fixture.h"
#include "sleep_recorder.h"
#include "test_process.h"
#include "utl/xml_tree.h"

// The reports and the tool's program lie in the current and the program's
// directory: each test moves both.
HA_TEST_OWN_PROCESS(coverage);

namespace {

// Fixture for the merge: report() plants files with a chosen age below _root, and entry() finds
// one merged <e> by its name. The merge gets no directory, only a start time, so it depends on the
// current directory being the one the files were put in.
class coverage : public shell_fixture {
 protected:
  // A report file whose modification time is wall_ms.
  void report(const std::string& name, const std::string& entries, int64_t wall_ms) {
    // The text is written before the times are set, because writing would move the modification
    // time to now.
    ha_test::write_text(_root + "/" + name, "<?xml version=\"1.0\"?><debugres>" + entries + "</debugres>");
    // Splits milliseconds into seconds and nanoseconds: 1,800,000,000,005 becomes 1,800,000,000 s
    // and 5,000,000 ns. The same value serves as access and modification time.
    const timespec times[2] = {{wall_ms / 1000, (wall_ms % 1000) * 1'000'000}, {wall_ms / 1000, (wall_ms % 1000) * 1'000'000}};
    // A failure here leaves only report(); the test that called it records the failure and runs
    // on.
    ASSERT_EQ(::utimensat(AT_FDCWD, (_root + "/" + name).c_str(), times, 0), 0);
  }
  xml_item_c* entry(xml_tree_c& doc, const char* name) {
    // The debugres element may be the document's root or lie below it, so both are accepted. When
    // neither is found the loop doesn't start and the caller gets null.
    xml_item_c* res = doc.root()->name_equals("debugres") ? doc.root() : doc.get_item_by_name(doc.root(), "debugres", true);
    for (xml_item_c* e = res ? res->first_child_item() : nullptr; e; e = e->next_sibling_item())
      if (std::string(e->attribute_text("name") ? e->attribute_text("name") : "") == name) return e;
    return nullptr;
  }
};

}  // namespace

TEST_F(coverage, OnlyTheWholeWordInAnyCaseMakesACoverageLine) {
  const std::pair<const char*, bool> rows[] = {{"l codecoverage", true}, {"l CodeCoverage", true},
                                               {"codecoverage", true},   {"l codecoverages", false},
                                               {"l code coverage", false}, {"", false}};
  for (const auto& [line, yes] : rows) EXPECT_EQ(is_coverage_line(line), yes) << line;
}

TEST_F(coverage, ReportsOfOneCommandMergeIntoTheFirstAndOlderOnesStay) {
  // The start of the command as the merge sees it. A report stamped exactly t still belongs to it,
  // as does t + 5, while t - 1 is older and has to stay as it is.
  const int64_t t = 1'800'000'000'000;
  const std::string older = "<e name=\"f\"><p num=\"1\" hit=\"true\"/></e>";
  report("CodeCoverageReport_a.xml", "<e name=\"f\"><p num=\"1\" hit=\"true\"/><p num=\"2\" hit=\"false\"/>"
                                     "<p num=\"3\" hit=\"false\"/></e>", t);
  report("CodeCoverageReport_b.xml", "<e name=\"f\"><p num=\"1\" hit=\"false\"/><p num=\"2\" hit=\"true\"/>"
                                     "<p num=\"4\" hit=\"true\"/></e><e name=\"g\"><p num=\"1\" hit=\"true\"/></e>", t + 5);
  report("OldCodeCoverageReport.xml", older, t - 1);
  const std::string old_text = ha_test::read_text(_root + "/OldCodeCoverageReport.xml");
  merge_coverage_reports(t);
  EXPECT_FALSE(exists(_root + "/CodeCoverageReport_b.xml"));
  EXPECT_EQ(ha_test::read_text(_root + "/OldCodeCoverageReport.xml"), old_text);
  const std::string merged = ha_test::read_text(_root + "/CodeCoverageReport_a.xml");
  // Searching backwards from position 0 can match only at position 0, so this asks whether the
  // text starts with the declaration, the stylesheet line and the debugres element.
  EXPECT_EQ(merged.rfind("<?xml version=\"1.0\"?><?xml-stylesheet type=\"text/xsl\" href=\"debugres.xslt\"?><debugres", 0),
            0u)
      << merged;
  xml_tree_c doc;
  ASSERT_TRUE(load_coverage_document(merged, doc));
  // Both entries point into doc, which therefore has to outlive their use below.
  xml_item_c* f = entry(doc, "f");
  xml_item_c* g = entry(doc, "g");
  ASSERT_NE(f, nullptr) << merged;
  ASSERT_NE(g, nullptr) << merged;
  EXPECT_STREQ(f->attribute_text("executed"), "2");  // 1 and 2; 4 only the second had
  EXPECT_STREQ(g->attribute_text("executed"), "1");
  EXPECT_STREQ(f->attribute_text("xmlfile"), "CodeCoverageReport_a.xml");
  EXPECT_STREQ(g->attribute_text("xmlfile"), "CodeCoverageReport_a.xml");
  std::vector<std::string> hits;
  for (xml_item_c* p = f->first_child_item(); p; p = p->next_sibling_item()) hits.push_back(p->attribute_text("hit"));
  // Point by point for f: 1 is hit in the first report, 2 in the second, 3 in neither. Point 4 is
  // left out because the first report's f doesn't have it, so three points remain. Entry g, which
  // the first report lacks entirely, is taken over.
  EXPECT_EQ(hits, (std::vector<std::string>{"true", "true", "false"}));
}

TEST_F(coverage, TheConfiguredNameTakesTheMergedReport) {
  const int64_t t = 1'800'000'000'000;
  // The configured name matters even with a single report: there is nothing to combine, yet the
  // report moves to all.xml and its xmlfile attribute follows the new name.
  ha_test::write_text(_root + "/relayconf_CodeCoverageConfig.xml", "<config><outputfilename value=\"all.xml\"/></config>");
  report("CodeCoverageReport_a.xml", "<e name=\"f\"><p num=\"1\" hit=\"true\"/></e>", t);
  merge_coverage_reports(t);
  EXPECT_FALSE(exists(_root + "/CodeCoverageReport_a.xml"));
  EXPECT_NE(ha_test::read_text(_root + "/all.xml").find("xmlfile=\"all.xml\""), std::string::npos);
}

TEST_F(coverage, TheStandInToolAttachesWritesItsReportAndDetaches) {
  // The stub is linked into the test's root under the name the run looks for; this has to be in
  // place before the shell reads the coverage line.
  ASSERT_EQ(::symlink(CODECOVERAGE_STUB_PATH, (_root + "/codecoverage_tool").c_str()), 0);
  env_scope_c root("HA_HOST_ROOT", _root.c_str());  // the tool's pipe below the same root
  test_shell_c shell;
  const std::string out = run(shell, "l codecoverage\nq\n");
  EXPECT_TRUE(has(out, "debugger attached.\n")) << out;
  EXPECT_TRUE(has(out, "debugger detached.")) << out;
  // The shell runs inside the test's process, so the process number in the report's name is the
  // test's own.
  const std::string report = _root + "/CodeCoverageReport_" + std::to_string(::getpid()) + ".xml";
  const std::string text = ha_test::read_text(report);
  // The one report of the command, written again as the merge writes it.
  EXPECT_NE(text.find("xmlfile=\"CodeCoverageReport_" + std::to_string(::getpid()) + ".xml\""), std::string::npos) << text;
  // The run has to take its pipe away again once the tool has detached.
  EXPECT_FALSE(exists(coverage_run_c::pipe_path()));
}

TEST_F(coverage, WithoutAToolOneAttemptTimesOutAndEndsTheShell) {
  // Declared before the recorder, whose lambda refers to it, so the list is still there when the
  // recorder goes.
  std::vector<uint32_t> pauses;
  sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
  test_shell_c shell;
  // No tool is linked into the root here, so nothing ever attaches. The second line is a probe: a
  // shell that still read it would answer "No such command".
  const std::string out = run(shell, "l codecoverage\ntst.none\n");
  EXPECT_TRUE(has(out, "debugger time out.\n")) << out;
  EXPECT_FALSE(has(out, "No such command")) << out;  // the shell ended with the line
  uint64_t slept = 0;
  for (uint32_t ms : pauses) {
    // Each single wait has to stay below pause_ms, and the sum below has to fit one attempt with
    // 100 ms to spare. The sum is kept in 64 bits so that adding up 32-bit pauses can't wrap.
    EXPECT_LT(ms, coverage_run_c::pause_ms);
    slept += ms;
  }
  EXPECT_LE(slept, uint64_t(coverage_run_c::attempt_ms) + 100);
}
