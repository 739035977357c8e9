// A master and its replica, each its own process: what the replica raises and
// the synchronisation reports it writes travel up to the master, whose own
// policies (the event log, a script, the report store) deliver them in the
// order they were raised; while the master is down the replica keeps them and
// hands them on once it is back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "event_log_records.h"
#include "notification_trace.h"
#include "platform/host_root.h"
#include "transport/z_file.h"
#include "wait_for.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_notify_tree);

using namespace engine_test;
using ha_test::wait_for;

namespace {

// The texts of a host's application event log, oldest first.
std::vector<std::string> event_texts(const std::string& host_root, const std::string& test_root) {
  std::vector<std::string> out;
  plat::set_host_root(host_root);
  for (auto& e : ha_test::read_event_log()) out.push_back(std::move(e.text));
  plat::set_host_root(test_root);
  return out;
}

// The readable form of a message (what the event log and the script's argument
// file hold) names its host index, then its id, on lines of their own; in an
// argument file each message is a block of its own.
bool readable_of(const std::string& text, uint64_t host, const std::string& id) {
  const std::string host_line = "\t\t:: " + std::to_string(host) + "\r\n", id_line = "\t:: " + id + "\r\n";
  for (size_t at = text.find(id_line); at != std::string::npos; at = text.find(id_line, at + 1)) {
    const size_t block = text.rfind("\r\n\n", at);
    const size_t h = text.find(host_line, block == std::string::npos ? 0 : block);
    if (h < at) return true;
  }
  return false;
}

// "<id> <host>: <text>" of each filed notification of scenario 12, in filing order.
std::vector<std::string> filed_12(const std::string& trace, uint64_t host = 0) {
  std::vector<std::string> out;
  for (const auto& f : ha_test::filed_notifications(trace))
    if (f.scenario_id == 12 && (host == 0 || f.host_index == host))
      out.push_back(f.id + " " + std::to_string(f.host_index) + ": " + f.text);
  return out;
}

}  // namespace

class e2e_notify_tree : public two_engines {
 protected:
  void SetUp() override {
    two_engines::SetUp();
    seed(m, master_port);
    seed(r, replica_port);
    calls = _root + "/script";
    std::filesystem::create_directories(calls);
    // The script keeps its arguments and its argument file, which goes after the run.
    script = calls + "/notify.sh";
    write_text(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + calls + "/args'; done\ncat \"$1\" >> '" +
                           calls + "/argfile'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // h1: event notification with the event log and the script; detailed
    // synchronisation reports, kept on this host. h2 hands its reports up.
    const std::string h1_props =
        "<object label=\"EventNotification\" id=\"1120\" status=\"True\">"
        "<object label=\"EventNotifScript\" id=\"300\" status=\"True\">"
        "<data label=\"Path\" val=\"" + script + "\" type=\"FullPath\"/>"
        "<data label=\"Args\" val=\"\" type=\"Text\"/><data label=\"DefaultArgs\" val=\"\" type=\"Text\"/></object>"
        "<data label=\"Syslog\" val=\"True\" type=\"Bool\"/></object>" + report_props;
    // Before each synchronisation h2 runs a script that, while the test holds it,
    // waits (bounded) until the test lets it go: h2 raises its end when the test wants.
    hold = r + "/hold";
    const std::string gate = r + "/drives/C/scripts/gate.sh";
    write_at(gate, "#!/bin/sh\nif [ -e '" + hold + "' ]; then touch '" + r + "/held'; n=0\n"
                   "while [ -e '" + hold + "' ] && [ $n -lt 2400 ]; do sleep 0.05; n=$((n+1)); done; fi\n");
    std::filesystem::permissions(gate, std::filesystem::perms::owner_all);
    const std::string h2_props = "<object label=\"Report\" id=\"3500\" status=\"True\">"
                                 "<data label=\"Delegate\" val=\"True\" type=\"Bool\"/></object>"
                                 "<object label=\"SyncScriptBefore\" id=\"300\" status=\"True\">" +
                                 ha_test::xml_data("Path", "C:/scripts/gate.sh", "FullPath") +
                                 ha_test::xml_data("Args", "", "Text") + "</object>";
    engine_tree_c::write_scenario(m, master_port,
                                  ha_test::local_node(1, master_port, "C:/data", h1_props,
                                                      ha_test::local_node(2, replica_port, "C:/copy", h2_props)));
    write_at(data + "/f.txt", "synchronised");
  }
  // Until h1 filed every notification h2 filed of its own; h2's in h2's order.
  bool forwarded_in_order(std::string* why) {
    const auto mine = filed_12(trace(r), 2), up = filed_12(trace(m), 2);
    *why = "h2 filed:\n" + ha_test::notification_lines(trace(r)) + "h1 filed:\n" + ha_test::notification_lines(trace(m));
    return !mine.empty() && mine == up;
  }
  std::string traces() { return "\n----- h1\n" + trace(m) + "\n----- h2\n" + trace(r); }

  std::string calls, script, hold;
};

TEST_F(e2e_notify_tree, WhatTheReplicaRaisesReachesTheMastersPoliciesInOrderAndOutlastsAMasterKill) {
  ASSERT_NO_FATAL_FAILURE(run_pair({"HA_DOUBLES_REAL_SYNC=1"}));
  // h2 writes the report of a synchronisation; it is saved on h1 under h2's name.
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  // The user suspends and resumes the replica: h2 raises both.
  ASSERT_TRUE(wait_for([&] { return count_of(trace(m), "SR00193") >= 1; })) << traces();
  const std::string suspended = send(m, master_port, "Suspend", {"to=2"});
  const std::string resumed = send(m, master_port, "Resume", {"to=2", "SuspendMode=True"});

  std::vector<ha_test::filed_report_s> reports;
  EXPECT_TRUE(wait_for([&] {
    reports.clear();
    for (const auto& f : ha_test::filed_reports(m, trace(m)))
      if (f.kind == 2 && !f.saved.empty()) reports.push_back(f);
    return !reports.empty();
  })) << traces();
  for (const auto& f : reports) {
    // It came as a file h2 sent, of the report kind: h1 filed it from its own spool.
    EXPECT_EQ(f.file.rfind(m + "/tmp/spool/", 0), 0u) << f.file;
    const std::string name = std::filesystem::path(f.file).filename().string();
    const std::string got = "Got " + std::string(z_file_c::name_by_file_type(zft_report)) + " file ";
    bool received_as_report = false;
    std::string naming;
    std::istringstream lines(trace(m));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(name) != std::string::npos) naming += line + "\n";
      if (line.find(got + f.file) != std::string::npos) received_as_report = true;
    }
    EXPECT_TRUE(received_as_report) << naming;
    EXPECT_EQ(f.host_name, "h2");
    EXPECT_EQ(f.host_index, 2u);
    EXPECT_NE(f.saved.find(m + "/reports/S12(12)/Synchronization/h2/"), std::string::npos) << f.saved;
  }
  // h2 keeps none of its own.
  EXPECT_TRUE(!std::filesystem::exists(r + "/reports") || std::filesystem::is_empty(r + "/reports"));

  std::string why;
  ASSERT_TRUE(wait_for([&] {
    return forwarded_in_order(&why) && ha_test::count_filed(trace(r), "SR00102") == 1;
  })) << suspended << resumed << why;
  // h1's event log holds one entry per message h1 filed, in filing order, both hosts'.
  std::vector<ha_test::filed_notification_s> on_h1;
  EXPECT_TRUE(wait_for([&] {
    on_h1.clear();
    for (const auto& f : ha_test::filed_notifications(trace(m)))
      if (f.scenario_id == 12) on_h1.push_back(f);
    const auto events = event_texts(m, _root);
    if (events.size() < on_h1.size()) return false;
    for (size_t i = 0; i < on_h1.size(); ++i)
      if (!readable_of(events[i], on_h1[i].host_index, on_h1[i].id)) return false;
    return true;
  })) << why;
  EXPECT_TRUE(std::any_of(on_h1.begin(), on_h1.end(), [](const auto& f) { return f.host_index == 1; })) << why;

  // h1 is killed while h2 waits in its script before a synchronisation; what h2
  // raises from then on waits on h2, the failed forwarding traced once.
  write_at(hold, "");
  const std::string synchronising = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(r + "/held"); })) << synchronising << traces();
  ASSERT_TRUE(wait_for([&] { return forwarded_in_order(&why); })) << why;
  const std::string h1_before = trace(m);
  // The script's end of this synchronisation, not of an earlier one: h2 also
  // says at once that its parent is gone (ER00073), which may come first.
  const size_t scripts_ended = ha_test::count_filed(trace(r), "IR00163");
  master.kill();
  const size_t before = filed_12(trace(r), 2).size();
  std::filesystem::remove(hold);
  ASSERT_TRUE(wait_for([&] {
    return ha_test::count_filed(trace(r), "IR00163") > scripts_ended &&
           count_of(trace(r), "Receiver disconnected") > 0;
  })) << traces();
  const size_t raised = filed_12(trace(r), 2).size();
  EXPECT_GT(raised, before);
  EXPECT_EQ(count_of(trace(r), "Receiver disconnected"), 1u);
  // h1 comes back and runs the scenario again by itself: h2 hands on what it kept.
  master = start(m, master_port, {"HA_DOUBLES_REAL_SYNC=1"});
  ASSERT_TRUE(master.ready()) << master.failure();
  // The restarted engine's trace starts afresh or goes on from the killed one's.
  auto all_of_h1 = [&] {
    const std::string now = trace(m);
    return now.compare(0, h1_before.size(), h1_before) == 0 ? now : h1_before + now;
  };
  EXPECT_TRUE(wait_for([&] {
    const auto mine = filed_12(trace(r), 2), up = filed_12(all_of_h1(), 2);
    why = "h2 filed:\n" + ha_test::notification_lines(trace(r)) + "h1 filed:\n" +
          ha_test::notification_lines(all_of_h1());
    return mine.size() > raised && mine == up;
  }, std::chrono::seconds(90))) << why << traces();
  EXPECT_EQ(count_of(trace(r), "Receiver disconnected"), 1u);
  EXPECT_EQ(count_of(trace(r), "Receiver is connected"), 1u);
  // The script runs at a quiet pass with every message h1 holds, h2's with host index 2.
  const std::string last_of_h2 = filed_12(trace(r), 2).back();
  const std::string id = last_of_h2.substr(0, last_of_h2.find(' '));
  EXPECT_TRUE(wait_for([&] { return readable_of(read_text(calls + "/argfile"), 2, id); }, std::chrono::seconds(60)))
      << read_text(calls + "/argfile") << why;
  // Its one argument is the argument file in h1's notifier_spool, gone once the run is over.
  std::string args = read_text(calls + "/args");
  while (!args.empty() && args.back() == '\n') args.pop_back();
  const std::string arg_file = args.substr(args.rfind('\n') + 1);
  EXPECT_EQ(arg_file.rfind(m + "/notifier_spool/", 0), 0u) << args;
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(arg_file); })) << arg_file;
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
