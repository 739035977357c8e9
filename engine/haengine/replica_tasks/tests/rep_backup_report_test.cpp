// The assured-recovery report: its XML and HTML forms and its file.
#include "replica_tasks/rep_backup_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_root_fixture.h"
#include "haengine_notifier/notifier.h"
#include "replica_task_conf.h"
#include "smtp_peer.h"
#include "utl/config.h"
#include "utl/date_time.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "wait_for.h"

namespace {

// Expected times are made at run time by the date class itself, so the tests hold no date text
// that would depend on the machine's time zone.
std::string at(int64_t seconds) {
  char buf[64] = "";
  date_time_c(seconds).as_string(buf, sizeof buf, 3);
  return buf;
}

// Saves the report under a fresh root element and returns it as one line, so that a whole document
// can be compared with one string.
std::string xml_of(const rep_backup_report_c& report) {
  xml_tree_c tree(new xml_item_c("ar_report"));
  EXPECT_TRUE(report.to_xml(tree.root()));
  utl_stream_c s;
  tree.save_to_stream(s, false);
  std::string out;
  // The null test turns a stream without a buffer into an empty string. Spaces are kept, so the
  // spacing inside attribute values still counts.
  for (const char* c = s.c_str(); c && *c; ++c)
    if (*c != '\n' && *c != '\t') out += *c;
  return out;
}

// A file that cannot be opened gives an empty string, so the failure shows up at the caller's
// comparison.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Steps with sub-steps, parameters, result data and times.
void fill(rep_backup_report_c& report) {
  report.start_time = 1000;
  report.finish_time = 2000;
  // The second argument becomes the step's result: "Stop" and "Snapshots" read Success, while
  // "Kill", added without it, reads Failure. The expected strings of both forms spell out these
  // steps, so a change here must be made there too.
  auto* first = report.add_step("Stop", true);
  first->time = 1500;
  first->paragraph = true;
  // Two parameters show how each form joins them: "ab" in the XML, "a b" in the HTML.
  first->add_param("a");
  first->add_param("b");
  auto* action = first->add_step("Kill");
  action->add_param("p");
  auto* snaps = report.add_step("Snapshots", true);
  snaps->inline_result = false;
  // A key that comes again starts a new res_data element: drive 1, id 1, drive 2, id 2 become two
  // elements, not one with four attributes.
  for (const char* pair : {"1", "2"}) {
    snaps->add_result_data("drive", pair);
    snaps->add_result_data("id", pair);
  }
  // A pair with a null name or a null value is left out, so the expected XML ends after the two
  // drives.
  snaps->add_result_data(nullptr, "x");
  snaps->add_result_data("y", nullptr);
}

// A FileServer scenario 12 of hosts h1 and h2.
struct report_conf_c : task_conf_c {
  // The base builds the configuration first; the header is then set again with its own mode and
  // product, so that only the application type changes. Type 0 reads FileServer, and 60 has no
  // name.
  explicit report_conf_c(uint32_t application = 0, const std::string& replica_props = "")
      : task_conf_c({"C:\\data"}, replica_props) {
    get()->set_header(get()->config_mode(), get()->product(), application, false);
  }
};

}  // namespace

// Adds nothing to its base and gives the suite its name. The tests save their reports under the
// base's _root.
class backup_report_test : public host_root_fixture {};

TEST_F(backup_report_test, xml_form_carries_the_header_and_each_step) {
  report_conf_c conf;
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic);
    rep_backup_report_c report(automatic, conf.get(), 2);
    EXPECT_EQ(report.title(), automatic ? "Assured Recovery Report" : "Manual Assured Recovery Report");
    fill(report);
    // The whole document is compared, which also fixes the order of elements and attributes.
    // "Kill" and "Snapshots" were given no time, so they carry no tm attribute.
    const std::string expected =
        "<ar_report><application name=\"Keldrane TDX\" version=\"16.5\" build_num=\"7\"/>"
        "<scenario name=\"\" id=\"12\" type=\"FileServer\" is_manual=\"" + std::string(automatic ? "False" : "True") +
        "\"><master_host ip=\"h1\"/><replica_host ip=\"h2\"/><start_tm tm=\"" + at(1000) + "\"/><finish_tm tm=\"" +
        at(2000) + "\"/></scenario><report_body>"
        "<step name=\"Stop\" tm=\"" + at(1500) + "\" params=\"ab\" result=\"Success\">"
        "<action name=\"Kill\" params=\"p\" result=\"Failure\"/></step>"
        "<step name=\"Snapshots\" result=\"Success\"><res_data drive=\"1\" id=\"1\"/><res_data drive=\"2\" id=\"2\"/>"
        "</step></report_body></ar_report>";
    EXPECT_EQ(xml_of(report), expected);
  }
  // Cleared: no steps, an empty body; the title stays, the report reads manual.
  rep_backup_report_c report(true, conf.get(), 2);
  fill(report);
  report.clear();
  const std::string cleared = xml_of(report);
  EXPECT_NE(cleared.find("is_manual=\"True\""), std::string::npos);
  EXPECT_NE(cleared.find("<report_body/>"), std::string::npos) << cleared;
  EXPECT_EQ(report.title(), "Assured Recovery Report");
  // Without a parent item there is nowhere to write, and the call answers false.
  EXPECT_FALSE(report.to_xml(nullptr));
  // An application type without a name.
  report_conf_c unnamed(60);
  // The type attribute is still written for such a scenario, with an empty value.
  rep_backup_report_c other(true, unnamed.get(), 2);
  EXPECT_NE(xml_of(other).find("type=\"\""), std::string::npos);
}

TEST_F(backup_report_test, html_form_lays_out_steps_by_their_flags) {
  report_conf_c conf;
  rep_backup_report_c report(false, conf.get(), 2);
  // Both pages below share this header. A new report has start and finish time 0, hence at(0)
  // twice.
  const std::string header =
      "<html><body><p align=\"center\"><i>Keldrane TDX </i></p><h1 align=\"center\">Manual Assured Recovery "
      "Report</h1>Scenario name: <br/>Scenario id: 12<br/>Scenario type: FileServer<br/>master host: h1<br/>"
      "replica host: h2<br/>Integrity test start time: " + at(0) + "<br/>Integrity test finish time: " + at(0) +
      "<br/> <br/>";
  std::string empty;
  report.to_html(empty);
  EXPECT_EQ(empty, header + "</body></html>");
  fill(report);
  // fill() set 1000 and 2000; back at 0, the report fits the shared header again, while the step's
  // own time of 1500 stays.
  report.start_time = report.finish_time = 0;
  std::string page;
  report.to_html(page);
  // The paragraph flag wraps "Stop" and its sub-step together, and the sub-step is indented by six
  // non-breaking spaces. The drives and ids of "Snapshots" appear only in the XML form.
  EXPECT_EQ(page, header + "<p>Stop " + at(1500) + " a b <b>Success</b><br/>"
                           "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;Kill p <b>Failure</b><br/></p>"
                           "Snapshots <b>Success</b><br/><br/></body></html>");
}

// What the configuration and the test put into the page is text, not markup:
// a scenario's name, a step's name and a script's arguments alike.
TEST_F(backup_report_test, html_form_shows_its_texts_as_text) {
  // The value is escaped here because the configuration is XML itself. Reading it undoes that
  // once, so the page has to escape the name again.
  task_conf_c conf({"C:\\data"}, "",
                   "<data label=\"ScenarioName\" val=\"R&amp;D &lt;b&gt;\" type=\"String\"/>");
  rep_backup_report_c report(true, conf.get(), 2);
  auto* step = report.add_step("Run <i>", true);
  step->add_param(" /s/x.sh \"a\"<br/>");
  std::string page;
  report.to_html(page);
  EXPECT_NE(page.find("Scenario name: R&amp;D &lt;b&gt;<br/>"), std::string::npos) << page;
  EXPECT_NE(page.find("Run &lt;i&gt; "), std::string::npos) << page;
  EXPECT_NE(page.find(" /s/x.sh &quot;a&quot;&lt;br/&gt; <b>Success</b>"), std::string::npos) << page;
  // The search starts after the heading because the header sets the product name in italics. Past
  // that point an italic tag could only come from the step's name.
  EXPECT_EQ(page.find("<i>", page.find("</h1>")), std::string::npos) << page;
}

// The file's form follows "ARReportFormat" (any case); a folder that cannot
// take it gives false.
TEST_F(backup_report_test, saved_into_the_spool_in_the_configured_form) {
  report_conf_c conf;
  rep_backup_report_c report(true, conf.get(), 2);
  fill(report);
  // Only "html" in some case selects HTML; a missing key and an unknown word such as "text" both
  // give XML.
  const struct {
    const char* format;  // null: no key
    const char* ending;
  } cases[] = {{nullptr, ".xml"}, {"HTML", ".html"}, {"html", ".html"}, {"text", ".xml"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format ? c.format : "none");
    // A new configuration object for each case keeps one case's key from the next. save() takes no
    // format argument, so the key is the only way to choose.
    cfg_file_c cfg;
    if (c.format) cfg.add_value("ARReportFormat", c.format);
    std::string path;
    ASSERT_TRUE(report.save(_root, &path));
    // rfind from position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(path.rfind(_root + "/ar_report_", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - std::string(c.ending).size()), c.ending);
    const std::string text = file_text(path);
    if (std::string(c.ending) == ".xml") {
      EXPECT_NE(text.find("ar_report.xsl"), std::string::npos) << text;
      EXPECT_NE(text.find("<report_body>"), std::string::npos);
    } else {
      EXPECT_EQ(text.rfind("<html><body>", 0), 0u);
    }
  }
  std::string path = "unchanged";
  // The parent folder does not exist either. The path is written only on success, so the caller's
  // string keeps its text.
  EXPECT_FALSE(report.save(_root + "/missing/dir", &path));
  EXPECT_EQ(path, "unchanged");
}


// A filed report reaches the replica's report policies as an assured-recovery
// report with its result: the save policy keeps it under its type, and the
// mail's subject tells success from failure.
TEST_F(backup_report_test, filed_with_the_notifier_as_an_assured_recovery_report_with_its_result) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  smtp_peer_c peer;
  ASSERT_TRUE(peer.start()) << peer.failure();
  // The replica stores reports on this host and mails them to the local peer. The peer has to be
  // started before this, since its port goes into the settings.
  const std::string report_props =
      "<object label=\"Report\" id=\"3500\" status=\"True\"><title label=\"ReportsHandling\">"
      "<data label=\"StoreReportOnThisHost\" val=\"True\" type=\"Bool\"/>"
      "<data label=\"Delegate\" val=\"False\" type=\"Bool\"/></title>"
      "<object label=\"ReportNotifyEmail\" id=\"3620\" status=\"True\">"
      "<data label=\"MailServer\" val=\"127.0.0.1\" type=\"String\"/>"
      "<data label=\"MailServerPort\" val=\"" + std::to_string(peer.port(smtp_peer_c::plain)) +
      "\" type=\"Number\"/><data label=\"EmailAddressTo\" val=\"String\" type=\"MultiEntry\">"
      "<data label=\"EmailAddressTo\" val=\"ops@example.org\" type=\"String\"/></data>"
      "<data label=\"EmailAddressFrom\" val=\"h2@example.org\" type=\"String\"/></object></object>";
  report_conf_c conf(0, report_props);
  notifier_c::init(false, false, nullptr);
  // Used as a scope guard: the pointer only has to be non-null for the deleter to run. It calls
  // done() even when an ASSERT leaves the test early, and, being declared last, it does so before
  // the configuration and the peer are destroyed.
  const std::unique_ptr<void, void (*)(void*)> notifier_done(&conf, [](void*) { notifier_c::done(); });
  ASSERT_TRUE(notifier_c::_inst().add_scenario(*conf.get(), 2));
  const std::string saved_dir = _root + "/reports/scenario(12)/Assured Recovery/h2";
  const struct {
    const char* format;
    bool succeeded;
    const char* subject_end;
  } cases[] = {{nullptr, true, ", AR Test Success"}, {"html", false, ", AR Test Failure"}};
  // Counts over both cases, because the peer keeps the mails of the first one: the second case
  // waits for two and looks at mail 2.
  size_t mails = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format ? c.format : "xml");
    cfg_file_c cfg;
    if (c.format) cfg.add_value("ARReportFormat", c.format);
    rep_backup_report_c report(true, conf.get(), 2);
    fill(report);
    std::string path;
    ASSERT_TRUE(report.save(_root, &path));
    // Name and text are taken before filing, since filing moves the file out of the spool.
    const std::string name = std::filesystem::path(path).filename().string(), written = file_text(path);
    file_ar_report(12, 2, path, c.succeeded);
    ASSERT_TRUE(peer.wait_for_mails(++mails));
    const smtp_peer_c::mail_s mail = peer.mail(mails);
    EXPECT_EQ(mail.subject.substr(mail.subject.size() - std::string(c.subject_end).size()), c.subject_end)
        << mail.subject;
    // The report itself ("<name> <size> <md5>"), under the spool's name or its saved one.
    ASSERT_EQ(mail.attachments.size(), 1u);
    // The closing space ends the size, so a size of 12 cannot match 123. The checksum after it is
    // not compared.
    const std::string tail = name + " " + std::to_string(written.size()) + " ";
    EXPECT_NE(mail.attachments[0].find(tail), std::string::npos) << mail.attachments[0];
    // Saved as "<type>_<host index>_<time>_<file>", the spool's file moved there.
    std::string saved;
    // The mail can arrive before the file is saved, so both the new file and the absence of the
    // old one are polled for.
    ASSERT_TRUE(ha_test::wait_for([&] {
      // With the error code, a folder that is not there yet gives an empty loop instead of an
      // exception, and the next poll tries again.
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(saved_dir, ec)) {
        const std::string n = e.path().filename().string();
        // The size test must come before compare(): it keeps the unsigned subtraction from
        // wrapping. With a name of 20 characters and a saved name of 45, the compare starts at 24,
        // on the underscore.
        if (n.rfind("Assured Recovery_2_", 0) == 0 && n.size() > name.size() &&
            n.compare(n.size() - name.size() - 1, std::string::npos, "_" + name) == 0)
          saved = e.path().string();
      }
      return !saved.empty() && !std::filesystem::exists(path);
    })) << name;
    EXPECT_EQ(file_text(saved), written) << saved;
  }
}
