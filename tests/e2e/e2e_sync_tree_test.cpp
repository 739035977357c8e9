// Three engine processes with the real synchronisation driver and the
// file-level strategy: a synchronisation cascades down a chain of replicas,
// every host reports its end to the master, a replica that never started
// skips the request, and a second request restarts the run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_engines.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_sync_tree);

using namespace engine_test;

namespace {

std::string text_of(const std::vector<int>& states) {
  std::string s;
  for (int v : states) s += (s.empty() ? "" : " ") + std::to_string(v);
  return s;
}

// A local stop on the way to the end passes through 6 (stopped): leave those out.
std::vector<int> without_passing_stops(const std::vector<int>& states) {
  std::vector<int> out;
  for (size_t i = 0; i < states.size(); ++i)
    if (!(states[i] == 6 && i + 1 < states.size())) out.push_back(states[i]);
  return out;
}

class e2e_sync_tree : public three_engines {
 protected:
  // A host's states as its trace shows them, once the trace holds its last one:
  // a replica's trace can lag behind what it already reported up the tree.
  std::string states_once_at(int host, int last) {
    std::vector<int> states;
    ha_test::wait_for([&] {
      states = without_passing_stops(states_of(host));
      return !states.empty() && states.back() == last;
    });
    return text_of(states);
  }
  void fill_master() {
    for (int i = 0; i < 5; ++i) write_at(data() + "/f" + std::to_string(i) + ".txt", std::string(50 + i * 301, 'a' + i));
    write_at(data() + "/sub/deep/inner.txt", "inner");
  }
};

}  // namespace

TEST_F(e2e_sync_tree, AChainSynchronisesHostByHostAndEveryHostReportsItsEnd) {
  seed_tree(true);
  fill_master();
  run_tree();
  if (HasFatalFailure()) return;

  const std::string answer = synchronize();
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  ASSERT_TRUE(wait_in_trace(1, "SR00193")) << traces();

  EXPECT_EQ(files_of(copy(2)), files_of(data()));
  EXPECT_EQ(files_of(copy(3)), files_of(data()));
  // The master synchronises its replica, host 2 then its own (the cascade),
  // host 3 only with its parent.
  EXPECT_EQ(states_once_at(1, 5), "0 4 5") << traces();
  EXPECT_EQ(states_once_at(2, 5), "0 1 2 3 4 5") << traces();
  EXPECT_EQ(states_once_at(3, 5), "0 1 2 3 5") << traces();
  // Both replicas told the master they are done, host 3 through host 2.
  std::vector<int> reported = senders_of(1, "WholeHostsSyncFinish");
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<int>{2, 3})) << traces();
  EXPECT_EQ(count_of(trace(roots[1]), "SR00193"), 1u);
  // "SynchReportStatus" is off: no synchronisation report anywhere, neither
  // filed nor given up for want of a report policy.
  for (int h = 1; h <= 3; ++h) {
    for (const auto& f : ha_test::filed_reports(roots[h], trace(roots[h])))
      EXPECT_NE(f.kind, 2) << "host " << h << ": " << f.file;
    EXPECT_EQ(count_of(trace(roots[h]), "Deleted message Synchronization"), 0u) << "host " << h;
  }

  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
  EXPECT_EQ(third.stop(), 0) << third.output();
}

TEST_F(e2e_sync_tree, AVerificationOfAChainIsReportedByEachParentForItsReplicas) {
  // Hosts 1 and 2 save the reports filed on them: the copies name the host each is about.
  seed_tree(true, "", "", report_store_props, report_store_props);
  fill_master();
  run_tree();
  if (HasFatalFailure()) return;
  // Host 3 differs from the master, host 2 holds nothing: a verification changes neither.
  write_at(copy(3) + "/f1.txt", "not the master's");

  const std::string answer = synchronize({"Type=0", "IsSync=False", "MD5=True"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  ASSERT_TRUE(wait_in_trace(1, "SR00193")) << traces();
  EXPECT_NE(trace(roots[1]).find("The whole replica tree has finished its verification"), std::string::npos);
  EXPECT_EQ(states_once_at(1, 5), "0 4 5") << traces();
  EXPECT_EQ(states_once_at(2, 5), "0 1 2 3 4 5") << traces();
  EXPECT_EQ(states_once_at(3, 5), "0 1 2 3 5") << traces();
  // A parent reports the end of a verification for each of its direct replicas:
  // the master for host 2 (to itself: a command made here comes from 0), host 2
  // for host 3.
  std::vector<int> reported = senders_of(1, "WholeHostsSyncFinish");
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<int>{0, 2})) << traces();
  EXPECT_TRUE(files_of(copy(2)).empty());
  EXPECT_EQ(read_text(copy(3) + "/f1.txt"), "not the master's");
  // Each parent closed the verification report of its replica and handed it on.
  auto saved_about = [&](int h, uint64_t about) {
    size_t n = 0;
    EXPECT_TRUE(ha_test::wait_for([&] {
      n = 0;
      const auto filed = ha_test::filed_reports(roots[h], trace(roots[h]));
      for (const auto& f : filed) {
        if (f.saved.empty()) return false;
        n += f.kind == 3 && f.host_index == about && f.host_name == "h" + std::to_string(about);
      }
      return !filed.empty();
    })) << "host " << h;
    return n;
  };
  EXPECT_EQ(saved_about(1, 2), 1u) << traces();
  EXPECT_EQ(saved_about(2, 3), 1u) << traces();

  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
  EXPECT_EQ(third.stop(), 0) << third.output();
}

TEST_F(e2e_sync_tree, ReplicasThatNeverStartedSkipTheRequestAndASecondRequestRestartsTheRun) {
  seed_tree(false);
  fill_master();
  run_tree();
  if (HasFatalFailure()) return;

  // A stop leaves the master in state 1, where a request goes straight to the
  // replicas: they never had a synchronisation (state 0) and skip it.
  std::string answer = send(roots[1], ports[1], "StopSync", {"Type=0", "IsSync=True"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  answer = synchronize();
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  ASSERT_TRUE(wait_in_trace(1, "skip answer of command SyncWithParent.", 2)) << traces();
  for (int h = 2; h <= 3; ++h) {
    EXPECT_TRUE(states_of(h).empty()) << "host " << h << traces();
    EXPECT_EQ(count_of(trace(roots[h]), "ER00114"), 1u) << "host " << h;
  }
  EXPECT_EQ(text_of(states_of(1)), "0 1 4");
  const std::string list = config_dir(roots[1], ports[1]) + "/cfg_list.xml";
  EXPECT_NE(read_text(list).find("State=\"Running\""), std::string::npos) << read_text(list);

  // A verification asked for while that synchronisation runs is refused, the
  // client is told so (it was told true: an earlier client's answer of the same
  // id), and it opens no whole-tree session.
  answer = synchronize({"Type=0", "IsSync=False", "MD5=False"});
  EXPECT_NE(answer.find("Result=\"False\""), std::string::npos) << answer << traces();
  ASSERT_TRUE(wait_in_trace(1, "IR00154")) << traces();
  EXPECT_EQ(count_of(trace(roots[1]), "Previous synchronization started at "), 0u) << traces();
  EXPECT_EQ(text_of(states_of(1)), "0 1 4");

  // A second request while that one runs: every replica is stopped first, then
  // the whole run starts afresh and ends.
  answer = synchronize();
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  ASSERT_TRUE(wait_in_trace(1, "SR00193")) << traces();
  EXPECT_EQ(count_of(trace(roots[1]), "Perform full synchronization on synchronization host 0 scenario 12"), 1u)
      << traces();
  EXPECT_EQ(count_of(trace(roots[1]), "Missing synchronization notification from host "), 2u) << traces();
  for (int h = 2; h <= 3; ++h) {
    EXPECT_EQ(text_of(without_passing_stops(states_of(h))), "0 1 2 3 5") << "host " << h << traces();
    // The stop came before the request that started the run.
    const std::string text = trace(roots[h]);
    const size_t stop = text.find("Executing command StopSync ");
    const size_t start = text.rfind("Executing command SyncWithParent ");
    ASSERT_NE(stop, std::string::npos) << "host " << h << text;
    ASSERT_NE(start, std::string::npos) << "host " << h << text;
    EXPECT_LT(stop, start) << "host " << h;
    EXPECT_EQ(files_of(copy(h)), files_of(data())) << "host " << h;
  }
  std::vector<int> reported = senders_of(1, "WholeHostsSyncFinish");
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<int>{2, 3})) << traces();

  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
  EXPECT_EQ(third.stop(), 0) << third.output();
}

TEST_F(e2e_sync_tree, AScriptBeforeSynchronisationThatOutlivesItsTimeOutIsEndedAndTheRunGoesOn) {
  const std::string script =
      "<object label=\"SyncScriptBefore\" id=\"300\" status=\"True\">" +
      ha_test::xml_data("Path", "C:/scripts/slow.sh", "FullPath") + ha_test::xml_data("Args", "", "Text") + "</object>";
  seed_tree(false, "SyncScriptTimeout = 1\n", "", script);
  // exec: the process the engine ends is the sleep itself.
  const std::string path = roots[1] + "/drives/C/scripts/slow.sh";
  write_at(path, "#!/bin/sh\nexec sleep 120\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  fill_master();
  run_tree();
  if (HasFatalFailure()) return;

  const std::string answer = synchronize();
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  ASSERT_TRUE(wait_in_trace(1, "SR00193")) << traces();
  const std::string text = trace(roots[1]);
  const size_t started = text.find("IR00158"), late = text.find("ER00160"), ended = text.find("ER00161");
  ASSERT_NE(started, std::string::npos) << text;
  ASSERT_NE(late, std::string::npos) << text;
  ASSERT_NE(ended, std::string::npos) << text;
  EXPECT_LT(started, late);
  EXPECT_LT(late, ended);
  EXPECT_NE(text.find("Synchronization script C:/scripts/slow.sh was terminated after 1 seconds"), std::string::npos);
  EXPECT_EQ(text.find("IR00163"), std::string::npos);
  for (int h = 2; h <= 3; ++h) EXPECT_EQ(files_of(copy(h)), files_of(data())) << "host " << h;

  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
  EXPECT_EQ(third.stop(), 0) << third.output();
}
