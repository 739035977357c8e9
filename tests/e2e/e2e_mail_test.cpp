// Reports by mail across real engine processes: a verification report the
// replica writes travels up to the master, is saved under the master's report
// tree and mailed from there to a real SMTP server as its HTML page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e_engines.h"
#include "notification_trace.h"
#include "smtp_peer.h"
#include "utl/digest.h"
#include "wait_for.h"

// Engine processes and an SMTP server: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_mail);

using namespace engine_test;
using ha_test::wait_for;

namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string attachment_of(const std::string& path) {
  const std::string bytes = file_text(path);
  char md5[33];
  md5_digest_text(bytes.data(), bytes.size(), md5);
  return std::filesystem::path(path).filename().string() + " " + std::to_string(bytes.size()) + " " + md5;
}

}  // namespace

class e2e_mail : public two_engines {
 protected:
  void SetUp() override {
    two_engines::SetUp();
    ASSERT_TRUE(peer.start()) << peer.failure();
    seed(m, master_port);
    seed(r, replica_port);
    install_report_companions(m);
  }
  // Detailed synchronisation reports, written on h2 and handed up; h1 saves
  // what is filed on it and mails each report to the SMTP server.
  void write_mailing_scenario() {
    const std::string mail = report_mail_props(peer.port(smtp_peer_c::plain));
    const std::string h1_props =
        "<object label=\"Report\" id=\"3500\" status=\"True\">"
        "<data label=\"SynchReportStatus\" val=\"True\" type=\"Bool\">"
        "<data label=\"SynchReportDetailed\" val=\"True\" type=\"Bool\"/></data>" + saved_reports_title + mail +
        "</object>";
    const std::string h2_props = "<object label=\"Report\" id=\"3500\" status=\"True\">"
                                 "<data label=\"Delegate\" val=\"True\" type=\"Bool\"/></object>";
    engine_tree_c::write_scenario(m, master_port,
                                  ha_test::local_node(1, master_port, "C:/data", h1_props,
                                                      ha_test::local_node(2, replica_port, "C:/copy", h2_props)));
  }
  std::string traces() { return "\n----- h1\n" + trace(m) + "\n----- h2\n" + trace(r); }

  smtp_peer_c peer;
};

TEST_F(e2e_mail, AVerificationReportIsSavedOnTheMasterAndMailedAsItsPage) {
  write_mailing_scenario();
  write_at(data + "/same.txt", "same");
  write_at(data + "/changed.txt", "first");
  run_pair({"HA_DOUBLES_REAL_SYNC=1"});
  if (HasFatalFailure()) return;
  std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  ASSERT_TRUE(wait_for([&] { return count_of(trace(m), "SR00193") >= 1; })) << traces();
  // The synchronisation's own report is mailed first.
  ASSERT_TRUE(peer.wait_for_mails(1)) << traces();
  write_at(data + "/changed.txt", "second, longer");
  write_at(copy + "/only_on_the_replica.txt", "replica");
  answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=False", "MD5=True"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  std::vector<ha_test::filed_report_s> verification;
  ASSERT_TRUE(wait_for([&] {
    verification.clear();
    for (const auto& f : ha_test::filed_reports(m, trace(m)))
      if (f.kind == 3 && !f.saved.empty()) verification.push_back(f);
    return !verification.empty() && peer.mails() >= 2;
  })) << traces();
  const ha_test::filed_report_s& saved = verification.front();
  EXPECT_EQ(saved.host_index, 2u);
  EXPECT_EQ(saved.saved.rfind(m + "/reports/", 0), 0u) << saved.saved;
  const std::string xml = file_text(saved.saved);
  for (const char* name : {"changed.txt", "only_on_the_replica.txt"})
    EXPECT_NE(xml.find(name), std::string::npos) << name << "\n" << xml;
  // The page beside the saved report is what the mail carries.
  const std::string html = saved.saved.substr(0, saved.saved.find(".xml")) + ".html";
  const std::string page = file_text(html);
  EXPECT_NE(page.find("only_on_the_replica.txt"), std::string::npos) << page;
  const smtp_peer_c::mail_s got = peer.mail(2);
  EXPECT_EQ(got.attachments, std::vector<std::string>{attachment_of(html)});
  EXPECT_NE(got.subject.find(", Report"), std::string::npos) << got.subject;
  EXPECT_EQ(got.rcpt, std::vector<std::string>{"ops@example.org"});
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
