// The journal data path across engine processes (haengine_doubles with
// HA_DOUBLES_DATA_PATH=1): the master spools the journals a test drops in its
// outbox, its kid connections send them, and each replica lists the journals
// it takes (ID, "journal_sequence_id", "sent_error", content). The master's
// trace tells how many journals await an acknowledgement after each send.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "tls_relay.h"
#include "wait_for.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_data_path);
HA_TEST_OWN_PROCESS(e2e_data_path_window);

using namespace engine_test;
using ha_test::wait_for;
namespace fs = std::filesystem;

namespace {

struct taken_s {
  uint64_t id = 0, seq = 0;
  bool sent_error = false;
  std::string content;
};

// What a replica's "journals.txt" lists, in the order it took them.
std::vector<taken_s> journals_taken(const std::string& root) {
  std::vector<taken_s> out;
  std::istringstream in(read_text(root + "/journals.txt"));
  std::string line;
  while (std::getline(in, line)) {
    taken_s t;
    unsigned long long id = 0, seq = 0;
    int error = 0, reset = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "ID=%llu seq=%llu sent_error=%d reset=%d content=%n", &id, &seq, &error, &reset,
                    &used) < 4)
      continue;
    t.id = id;
    t.seq = seq;
    t.sent_error = error != 0;
    t.content = line.substr(static_cast<size_t>(used));
    out.push_back(t);
  }
  return out;
}

std::string describe_taken(const std::vector<taken_s>& taken) {
  std::string s;
  for (const taken_s& t : taken)
    s += "ID " + std::to_string(t.id) + " seq " + std::to_string(t.seq) + (t.sent_error ? " sent_error" : "") +
         " \"" + t.content + "\"\n";
  return s;
}

// The largest "awaiting N acknowledgements" of the master's asynchronous sends.
unsigned most_awaiting(const std::string& trace) {
  unsigned most = 0;
  const std::string key = "awaiting ";
  for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1))
    most = std::max(most, static_cast<unsigned>(std::strtoul(trace.c_str() + at + key.size(), nullptr, 10)));
  return most;
}

// The master's trace shows it took the acknowledgement of journal n ("sent the file = <spool>/outbox_12_<n>.jnl").
bool master_took_ack(const std::string& trace, uint32_t n) {
  const std::string key = "sent the file = ", name = "/outbox_12_" + std::to_string(n) + ".jnl";
  for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1)) {
    const size_t end = trace.find_first_of("\r\n", at);
    const std::string line = trace.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
  }
  return false;
}

std::string journal_content(uint32_t n) { return "journal " + std::to_string(n) + " " + std::string(n % 7, 'x'); }

class e2e_data_path : public two_engines {
 protected:
  void TearDown() override {
    if (HasFailure()) keep_traces();
    if (second.running()) {
      second.signal(SIGCONT);
      second.kill();
    }
    if (replica.running()) replica.signal(SIGCONT);
    two_engines::TearDown();
  }
  // A failed run keeps the engines' traces, their own output (sanitizer
  // reports) and the replicas' lists where a cut log of a parallel run cannot
  // lose them.
  void keep_traces() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string dir = "/tmp/e2e_data_path_failures/" + name + "_" + std::to_string(::getpid());
    std::error_code ec;
    fs::create_directories(dir, ec);
    write_text(dir + "/master_trace.txt", trace(m));
    write_text(dir + "/master_output.txt", master.output());
    write_text(dir + "/replica_trace.txt", trace(r));
    write_text(dir + "/replica_output.txt", replica.output());
    fs::copy_file(r + "/journals.txt", dir + "/replica_journals.txt", ec);
    const std::string third = _root + "/t";
    if (fs::exists(third)) {
      write_text(dir + "/third_trace.txt", trace(third));
      write_text(dir + "/third_output.txt", second.output());
      fs::copy_file(third + "/journals.txt", dir + "/third_journals.txt", ec);
    }
    std::fprintf(stderr, "e2e_data_path: traces of the failed run kept in %s\n", dir.c_str());
  }
  // Scenario 12 on the master: C:/data at h1 replicated to C:/copy at h2 (and
  // at h3 when third_port is given, a second kid of the master).
  void write_tree(uint16_t third_port = 0) {
    using ha_test::local_node;
    std::string kids = local_node(2, replica_port, "C:/copy");
    if (third_port) kids += local_node(3, third_port, "C:/copy");
    engine_tree_c::write_scenario(m, master_port, local_node(1, master_port, "C:/data", "", kids));
  }
  // Starts the replica(s) and the master, runs the scenario and waits until every replica runs.
  // A kid's start sends files under "FileAckTimeout": with 2 s on a loaded machine
  // (load average near 60) the start was seen to time out twice and take 72 s.
  void run(const std::vector<std::pair<std::string, uint16_t>>& replicas) {
    std::vector<ha_test::engine_ref_s> kids;
    for (const auto& [root, port] : replicas) kids.push_back({root == r ? &replica : &second, root, port});
    ASSERT_NO_FATAL_FAILURE(
        run_engines({&master, m, master_port}, kids, {"HA_DOUBLES_DATA_PATH=1", "HA_DOUBLES_FAULTS=1"},
                    std::chrono::seconds(180)));
    // Each kid connection takes over once its replica runs, and tells the scenario so.
    ASSERT_TRUE(wait_for(
        [&] { return count_of(trace(m), "Executing command ConnectionToKidRestored") >= replicas.size(); },
        std::chrono::seconds(180)))
        << trace(m);
  }
  // Journals from..to (inclusive) into the master's outbox; the seam spools each once it is whole.
  void spool(uint32_t from, uint32_t to) {
    const std::string dir = m + "/outbox";
    fs::create_directories(dir);
    for (uint32_t n = from; n <= to; ++n) {
      write_text(dir + "/tmp", journal_content(n));
      fs::rename(dir + "/tmp", dir + "/" + std::to_string(n) + ".jnl");
    }
  }
  // The replica at root took every journal 1..count (in any order, any number of times).
  static bool took_all(const std::string& root, uint32_t count) {
    std::set<uint64_t> ids;
    for (const taken_s& t : journals_taken(root)) ids.insert(t.id);
    return ids.size() == count && (count == 0 || (*ids.begin() == 1 && *ids.rbegin() == count));
  }
  // Journals still in the master's spool (the seam names them "outbox_<id>_<n>.jnl").
  std::vector<std::string> spooled() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(m, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().rfind("outbox_", 0) == 0) out.push_back(it->path().string());
    return out;
  }
  // Every journal 1..count reached the replica with its own content, and the
  // journals taken carry sequence numbers 1..count, one journal each (a
  // journal taken twice keeps its number).
  void expect_numbered(const std::vector<taken_s>& taken, uint32_t count) {
    std::map<uint64_t, uint64_t> seq_of_id, id_of_seq;
    for (const taken_s& t : taken) {
      EXPECT_EQ(t.content, journal_content(static_cast<uint32_t>(t.id))) << describe_taken(taken);
      auto [i, fresh_id] = seq_of_id.emplace(t.id, t.seq);
      EXPECT_EQ(i->second, t.seq) << "journal " << t.id << " numbered twice\n" << describe_taken(taken);
      auto [s, fresh_seq] = id_of_seq.emplace(t.seq, t.id);
      EXPECT_EQ(s->second, t.id) << "number " << t.seq << " given twice\n" << describe_taken(taken);
    }
    ASSERT_EQ(seq_of_id.size(), count) << describe_taken(taken);
    uint64_t expected = 1;
    for (const auto& [seq, id] : id_of_seq) EXPECT_EQ(seq, expected++) << describe_taken(taken);
  }
  std::string both() { return "----- master\n" + trace(m) + "\n----- replica\n" + trace(r); }

  ha_test::process_c second;
};

struct window_case_s {
  const char* setting;
  unsigned window;
};

class e2e_data_path_window : public e2e_data_path, public ::testing::WithParamInterface<window_case_s> {};

}  // namespace

// With "SendJournalAsync" the master keeps at most "WaitJournalQueueLength"
// journals unacknowledged (0 behaves as 1, above 100 as 100): a stopped kid
// acknowledges nothing, so the window fills and the master waits; continued,
// the kid takes every journal in order, numbered from 1, each acknowledged
// (the master's spool empties).
TEST_P(e2e_data_path_window, TheWindowBoundsTheUnacknowledgedJournals) {
  const window_case_s c = GetParam();
  seed(m, master_port, std::string("SendJournalAsync = True\nWaitJournalQueueLength = ") + c.setting + "\n");
  seed(r, replica_port);
  write_tree();
  ASSERT_NO_FATAL_FAILURE(run({{r, replica_port}}));

  // One journal goes through first: the link is in use before the kid stops.
  // The master must have its acknowledgement too: the kid lists a journal
  // before its acknowledgement leaves, and a kid stopped in between holds a
  // place of the window (which then lets one journal fewer go).
  spool(1, 1);
  ASSERT_TRUE(wait_for([&] { return took_all(r, 1) && master_took_ack(trace(m), 1); }))
      << both();
  const uint32_t count = c.window + 11;
  replica.signal(SIGSTOP);
  spool(2, count);
  ASSERT_TRUE(
      wait_for([&] { return count_of(trace(m), "asynchronously") >= c.window + 1; }))
      << trace(m);
  replica.signal(SIGCONT);

  ASSERT_TRUE(wait_for([&] { return took_all(r, count); }, std::chrono::seconds(120))) << describe_taken(journals_taken(r))
                                                                                         << both();
  const std::vector<taken_s> taken = journals_taken(r);
  ASSERT_EQ(taken.size(), count) << describe_taken(taken);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(taken[i].id, i + 1) << describe_taken(taken);
    EXPECT_EQ(taken[i].seq, i + 1) << describe_taken(taken);
    EXPECT_FALSE(taken[i].sent_error) << describe_taken(taken);
  }
  expect_numbered(taken, count);
  EXPECT_TRUE(wait_for([&] { return spooled().empty(); }))
      << ::testing::PrintToString(spooled()) << trace(m);
  EXPECT_TRUE(wait_for([&] { return count_of(trace(m), "asynchronously") >= count; }));
  const std::string t = trace(m);
  EXPECT_EQ(count_of(t, "asynchronously"), count) << t;
  EXPECT_EQ(most_awaiting(t), c.window) << t;
  EXPECT_EQ(count_of(t, "synchronously") - count_of(t, "asynchronously"), 0u);
  EXPECT_EQ(t.find("IR00107"), std::string::npos);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

INSTANTIATE_TEST_SUITE_P(windows, e2e_data_path_window,
                         ::testing::Values(window_case_s{"0", 1}, window_case_s{"5", 5}, window_case_s{"150", 100}),
                         [](const auto& info) { return "window_" + std::string(info.param.setting); });

// A kid at or below 16.1.2.0 (it reports version 500 after the older
// handshake) takes journals one at a time, synchronously and unnumbered.
TEST_F(e2e_data_path, AnOlderKidGetsTheJournalsSynchronouslyAndUnnumbered) {
  seed(m, master_port, "SendJournalAsync = True\nWaitJournalQueueLength = 15\n");
  seed(r, replica_port);
  write_text(r + "/engine_version", "16.1.1.0\n");
  write_tree();
  ASSERT_NO_FATAL_FAILURE(run({{r, replica_port}}));

  constexpr uint32_t count = 25;
  spool(1, count);
  ASSERT_TRUE(wait_for([&] { return took_all(r, count); }, std::chrono::seconds(120))) << describe_taken(journals_taken(r))
                                                                                         << both();
  const std::vector<taken_s> taken = journals_taken(r);
  ASSERT_EQ(taken.size(), count) << describe_taken(taken);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(taken[i].id, i + 1) << describe_taken(taken);
    EXPECT_EQ(taken[i].seq, 0u) << describe_taken(taken);
    EXPECT_EQ(taken[i].content, journal_content(i + 1));
  }
  EXPECT_TRUE(wait_for([&] { return spooled().empty(); }))
      << ::testing::PrintToString(spooled());
  // The trace reaches its file a little later.
  EXPECT_TRUE(wait_for([&] { return count_of(trace(m), "sent to h2 synchronously") >= count; }));
  const std::string t = trace(m);
  EXPECT_EQ(count_of(t, "sent to h2 synchronously"), count) << t;
  EXPECT_EQ(count_of(t, "asynchronously"), 0u);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// A received journal whose sync fails on the kid is acknowledged negatively:
// the master puts it back at the head with "sent_error" (IR00107) and sends
// it again; every journal keeps the one number it was given, and the numbers
// go on without a gap or a repeat.
TEST_F(e2e_data_path, ANegativeAcknowledgementSendsTheJournalAgainWithSentError) {
  seed(m, master_port, "SendJournalAsync = True\nWaitJournalQueueLength = 5\n");
  seed(r, replica_port);
  write_tree();
  ASSERT_NO_FATAL_FAILURE(run({{r, replica_port}}));

  // The next two syncs of a received file's data fail.
  write_text(r + "/faults", "fail sync EIO 1 2 */spool/*\n");
  constexpr uint32_t count = 12;
  spool(1, count);
  ASSERT_TRUE(wait_for([&] { return took_all(r, count); }, std::chrono::seconds(120))) << describe_taken(journals_taken(r))
                                                                                         << both();
  const std::vector<taken_s> taken = journals_taken(r);
  expect_numbered(taken, count);
  // The refused journals arrived once more, marked (1, and 2 unless the
  // second refusal met 1 again); no journal taken twice.
  EXPECT_EQ(taken.size(), count) << describe_taken(taken);
  std::vector<uint64_t> marked;
  for (const taken_s& t : taken)
    if (t.sent_error) marked.push_back(t.id);
  EXPECT_TRUE(marked == std::vector<uint64_t>{1} || marked == (std::vector<uint64_t>{1, 2})) << describe_taken(taken);
  EXPECT_EQ(count_of(read_text(r + "/faults.hits"), "sync "), 2u) << read_text(r + "/faults.hits");
  EXPECT_TRUE(wait_for([&] { return spooled().empty(); }))
      << ::testing::PrintToString(spooled());
  EXPECT_TRUE(wait_for([&] { return count_of(trace(m), "IR00107") >= 2; })) << trace(m);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The kid's process stopped (SIGSTOP) while journals stream: its
// acknowledgements stop coming ("FileAckTimeout" 2 s), the master gives the
// link up and, once the kid continues, sends again from the first journal
// it has no acknowledgement for. The kid ends with every journal under its
// one number, and the master's spool empties.
TEST_F(e2e_data_path, AStoppedKidGetsTheJournalsAgainFromTheFirstUnacknowledged) {
  seed(m, master_port, "SendJournalAsync = True\nWaitJournalQueueLength = 5\nFileAckTimeout = 2\n");
  seed(r, replica_port);
  write_tree();
  ASSERT_NO_FATAL_FAILURE(run({{r, replica_port}}));

  spool(1, 3);
  ASSERT_TRUE(wait_for([&] { return took_all(r, 3); })) << both();
  // The kid stops once the master took the acknowledgements of 1..3: under
  // load one may come later than 2 s and be given up before the stop.
  ASSERT_TRUE(wait_for(
      [&] {
        const std::string t = trace(m);
        return master_took_ack(t, 1) && master_took_ack(t, 2) && master_took_ack(t, 3);
      },
      std::chrono::seconds(120)))
      << trace(m);
  const size_t stopped_at = trace(m).size();
  replica.signal(SIGSTOP);
  constexpr uint32_t count = 15;
  spool(4, count);
  ASSERT_TRUE(wait_for([&] { return trace(m).find("re-send the file", stopped_at) != std::string::npos; },
                       std::chrono::seconds(120)))
      << trace(m);
  replica.signal(SIGCONT);

  ASSERT_TRUE(wait_for([&] { return took_all(r, count); }, std::chrono::seconds(180)))
      << describe_taken(journals_taken(r)) << both() << "\n----- replica's output\n" << replica.output();
  expect_numbered(journals_taken(r), count);
  EXPECT_TRUE(wait_for([&] { return spooled().empty(); }, std::chrono::seconds(120)))
      << ::testing::PrintToString(spooled()) << trace(m);
  // The acknowledgements are taken in sending order: the first journal given
  // up after the stop is the first unacknowledged one, 4, and it is the first
  // to leave again.
  const std::string t = trace(m);
  const size_t given_up = t.find("re-send the file", stopped_at);
  ASSERT_NE(given_up, std::string::npos);
  const size_t named = t.find("outbox_12_", given_up);
  const std::string first = t.substr(named, t.find(".jnl", named) - named);
  EXPECT_EQ(first, "outbox_12_4");
  const size_t next = t.find("Journal ", given_up);
  ASSERT_NE(next, std::string::npos) << t;
  EXPECT_EQ(t.compare(t.find("outbox_12_", next), first.size() + 1, first + "."), 0) << t.substr(given_up, 3000);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// Two kids of one master: each takes every journal, in order and numbered;
// a journal leaves the master's spool once both acknowledged it.
TEST_F(e2e_data_path, TwoKidsOfOneMasterBothGetEveryJournal) {
  const uint16_t third_port = ha_test::free_port();
  const std::string third = _root + "/t";
  seed(m, master_port, "SendJournalAsync = True\nWaitJournalQueueLength = 5\n");
  seed(r, replica_port);
  seed(third, third_port);
  write_tree(third_port);
  ASSERT_NO_FATAL_FAILURE(run({{r, replica_port}, {third, third_port}}));

  // The second kid stops for a while: the journals wait in the spool for it.
  second.signal(SIGSTOP);
  constexpr uint32_t count = 30;
  spool(1, count);
  ASSERT_TRUE(wait_for([&] { return took_all(r, count); }, std::chrono::seconds(120))) << both();
  EXPECT_FALSE(spooled().empty());
  second.signal(SIGCONT);
  ASSERT_TRUE(wait_for([&] { return took_all(third, count); }, std::chrono::seconds(120)))
      << describe_taken(journals_taken(third)) << trace(third) << both();
  for (const std::string& root : {r, third}) {
    SCOPED_TRACE(root);
    const std::vector<taken_s> taken = journals_taken(root);
    ASSERT_EQ(taken.size(), count) << describe_taken(taken);
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(taken[i].id, i + 1) << describe_taken(taken);
      EXPECT_EQ(taken[i].seq, i + 1) << describe_taken(taken);
    }
  }
  EXPECT_TRUE(wait_for([&] { return spooled().empty(); }))
      << ::testing::PrintToString(spooled());
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
  EXPECT_EQ(second.stop(), 0) << second.output();
}

// A host in the path without the deployment secret spoils the TLS handshake
// between master and replica, at the scenario's start and on a reconnection:
// it rewrites the replica's acceptance to "no TLS", or sends bytes of its own
// where the replica's first TLS flight belongs. The master refuses each such
// connection, says so once in each round of attempts (CR01521) and tries
// again with its back-off; the scenario runs on, and once the host leaves
// the path the journals spooled meanwhile arrive.
TEST_F(e2e_data_path, AHostSpoilingTheTlsHandshakeNeverStopsTheScenario) {
  using relay_c = ha_test::tls_relay_c;
  seed(m, master_port);
  seed(r, replica_port);
  relay_c relay(replica_port, relay_c::clear_status);
  engine_tree_c::write_scenario(
      m, master_port,
      ha_test::local_node(1, master_port, "C:/data", "", ha_test::local_node(2, relay.port, "C:/copy")));
  ASSERT_NO_FATAL_FAILURE(
      start_engines({&master, m, master_port}, {{&replica, r, replica_port}}, {"HA_DOUBLES_DATA_PATH=1"}));
  const std::string answer = send(m, master_port, "Run");
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
  auto master_runs = [&] { return scenario_list(m, master_port).find("State=\"Running\"") != std::string::npos; };
  const struct {
    const char* when;
    relay_c::mode_t spoil;
  } rounds[] = {
      {"at the start, no TLS", relay_c::clear_status},
      {"on a reconnection, bytes for the TLS flight", relay_c::garble_server_tls},
      {"on a reconnection, no TLS", relay_c::clear_status},
  };
  uint32_t journals = 0;
  size_t round = 0;
  for (const auto& c : rounds) {
    SCOPED_TRACE(c.when);
    ++round;
    const int spoiled = relay.spoiled;
    relay.mode = c.spoil;
    if (round > 1) relay.cut();
    // Two refused attempts, unless the scenario ends first.
    ASSERT_TRUE(wait_for([&] { return relay.spoiled >= spoiled + 2 || !master_runs(); }, std::chrono::seconds(120)))
        << trace(m);
    EXPECT_TRUE(master_runs()) << scenario_list(m, master_port) << ha_test::notification_lines(trace(m));
    EXPECT_EQ(ha_test::count_filed(trace(m), "CR01521"), round) << ha_test::notification_lines(trace(m));
    spool(journals + 1, journals + 2);
    journals += 2;
    relay.mode = relay_c::faithful;
    ASSERT_TRUE(wait_for([&] { return took_all(r, journals); }, std::chrono::seconds(120)))
        << describe_taken(journals_taken(r)) << both();
  }
  EXPECT_EQ(trace(m).find("Executing command Stop"), std::string::npos);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// Where the master's trace shows an is-alive command (101) leave.
std::vector<size_t> alive_sends(const std::string& t) {
  std::vector<size_t> out;
  for (size_t at = t.find("Send Comm: "); at != std::string::npos; at = t.find("Send Comm: ", at + 1)) {
    const size_t end = t.find('\n', at);
    if (t.substr(at, end == std::string::npos ? std::string::npos : end - at).find("app_id=101;") != std::string::npos)
      out.push_back(at);
  }
  return out;
}

// With "EnableZKnetAliveCheck" an idle link gets an is-alive command once 15 s
// passed since the last word from the kid, and then every 15 s (the trace's
// stamps, to the second, are at least 14 s apart); the kid answers each, and
// journals still flow after them.
TEST_F(e2e_data_path, AnIdleLinkGetsAnIsAliveCommandEveryFifteenSeconds) {
  seed(m, master_port, "SendJournalAsync = True\nEnableZKnetAliveCheck = True\n");
  seed(r, replica_port);
  write_tree();
  ASSERT_NO_FATAL_FAILURE(run({{r, replica_port}}));
  ASSERT_TRUE(wait_for([&] { return alive_sends(trace(m)).size() >= 2; })) << trace(m);
  const std::string t = trace(m);
  // "(dd/mm/yyyy hh:mm:ss)" opens the trace entry of each send.
  auto stamp_before = [&](size_t at) {
    const size_t open = t.rfind("\n(", at);
    int d = 0, mo = 0, y = 0, h = 0, mi = 0, sec = 0;
    std::sscanf(t.c_str() + open + 1, "(%d/%d/%d %d:%d:%d)", &d, &mo, &y, &h, &mi, &sec);
    return ((d * 24 + h) * 60 + mi) * 60 + sec;
  };
  const std::vector<size_t> sends = alive_sends(t);
  EXPECT_GE(stamp_before(sends[1]) - stamp_before(sends[0]), 14) << t.substr(sends[0], sends[1] - sends[0] + 200);
  EXPECT_EQ(t.find("Fail to send is-alive check command"), std::string::npos);
  spool(1, 3);
  ASSERT_TRUE(wait_for([&] { return took_all(r, 3); })) << both();
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
