// The chain across real engine processes: a master (the program, with the
// capture daemon over its host) and a replica engine, each with its own host
// root and port. The master's Run connects and starts the replica; changes
// under the master's root reach the replica's root byte for byte, and each
// journal leaves the master's spool only once the replica acknowledged it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "e2e_engines.h"
#include "notification_trace.h"
#include "report_text.h"
#include "journal/journal_writer.h"
#include "transport/ack.h"
#include "transport/z_message.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "host_root_fixture.h"
#include "scenario_file.h"
#include "smtp_peer.h"
#include "test_process.h"
#include "tls_relay.h"
#include "utl/digest.h"
#include "utl/utl_n.h"
#include "wait_for.h"

// Engine processes and the capture daemon's mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_replication);

using namespace engine_test;
using ha_test::count_of;
using ha_test::files_of;

namespace {

std::string describe_tree(const std::map<std::string, std::string>& tree) {
  std::string s;
  for (const auto& [name, content] : tree)
    s += name + " (" + std::to_string(content.size()) + " bytes, digest " +
         std::to_string(std::hash<std::string>{}(content)) + ")\n";
  return s;
}

std::string pattern(size_t size, char seed) { return data_pattern(size, seed); }

// Everything below dir but the skipped subtrees: kind and mode, a file's
// content, a link's target.
std::map<std::string, std::string> snapshot(const std::string& dir, const std::vector<std::string>& skipped) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (std::find(skipped.begin(), skipped.end(), path) != skipped.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string v = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) v += read_file(path);
    if (S_ISLNK(st.st_mode)) v += std::filesystem::read_symlink(path).string();
    out[path] = v;
  }
  return out;
}

// The replica's parent as a test peer: a transport client on the scenario's
// own connection kind that takes the connection over, asks the scenario's
// statistics and sends journals.
class test_parent_c : public z_sender_c {
 public:
  test_parent_c() : z_sender_c(1, z_connect_data_c::prod_replication, 0) {}
  ~test_parent_c() override {
    if (duplex()) duplex()->disconnect();
  }
  bool _on_receive_z_command(z_command_c&, z_command_c** answer) override {
    if (answer) *answer = nullptr;
    return true;
  }
  int32_t connect_to(uint16_t port, std::string* response) {
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_replication;
    cd.cfg_id = 12;
    cd.host_id = 2;
    cd.force = true;
    const int32_t rc = connect(0x7F000001, port, cd, nullptr, nullptr, true, false);
    *response = cd.response.c_str();
    return rc;
  }
  // The replica's journal statistics of scenario 12 for the master's root
  // directory 0 ("JrnlStats" of the "Stats" the replica answers to its
  // parent's GetScenarioState); empty when the answer holds none.
  std::map<std::string, uint64_t> journal_counts(std::string* answer_text) {
    z_command_c ask(z_cmd::get_scenario_state, 'P', 0);
    ask.set_id(utl_n::sequential_number());
    z_command_c answer;
    std::map<std::string, uint64_t> counts;
    if (send_command_sync(ask, &answer) != zknet_ok || !answer.data()) return counts;
    utl_stream_c xml;
    answer.data()->save_to_stream(xml, false);
    *answer_text = xml.c_str();
    xml_item_c* gen = answer.data()->_find_generic_node();
    xml_item_c* stats = gen ? xml_tree_find_child("Stats", gen) : nullptr;
    xml_item_c* jrnl = stats ? xml_tree_find_child("JrnlStats", stats) : nullptr;
    xml_item_c* dirs = jrnl ? xml_tree_find_child("RootDirs", jrnl) : nullptr;
    for (xml_item_c* d = dirs ? dirs->first_child_item() : nullptr; d; d = d->next_sibling_item()) {
      labeled_value_c* n = d->find_attribute("DirN");
      if (!d->name_equals("Dir") || !n || n->as_uint() != 0) continue;
      for (const char* label : {"Bytes", "NewFileN", "UpdFileN", "RemFileN", "RenFileN", "ErrN"})
        if (labeled_value_c* v = d->find_attribute(label)) counts[label] = v->as_uint64();
    }
    return counts;
  }
  // Ends the connection and the transport's threads of this process.
  void leave() {
    if (duplex()) duplex()->disconnect();
    zknet_thread_pool_c::shut_down();
    zknet_ack_processor_c::forget_settings();
  }
  // A journal of one write of text to name on root, sent as journal id.
  int32_t send_journal(const std::string& dir, uint32_t id, const std::string& name, uint16_t root,
                       const std::string& text) {
    const std::string path = dir + "/j" + std::to_string(id) + ".jnl";
    journal_writer_c w;
    if (!w.open(path.c_str(), 1704067200, 0)) return -1;
    write_event_c e;
    e.clear();
    e.type = 2;
    e.event_id = id;
    e.root_index = root;
    e.set_name(name.c_str(), name.size());
    e.write_offset = 0;
    e.data = reinterpret_cast<const unsigned char*>(text.data());
    e.data_length = e.written_size = static_cast<uint32_t>(text.size());
    if (!w.append(&e) || !w.close()) return -1;
    z_file_c file(1, path.c_str(), 'A', 0);
    file.data()->add_generic_value("ID", id);
    z_data_c reply;
    return send_file_sync(file, &reply);
  }
};

class e2e_replication : public capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    seed_pair();
    std::filesystem::create_directories(replica_root + "/drives/C/copy");
  }
  void TearDown() override {
    for (child_s* e : {&master, &replica})
      if (e->running()) e->kill();
    capture_engines::TearDown();
  }
  void write_scenario() {
    engine_tree_c::write_scenario(master_root, master_port,
                                  ha_test::local_node(1, master_port, "C:/data", master_props,
                                                      ha_test::local_node(2, replica_port, "C:/copy", replica_props,
                                                                          replica_inner)));
  }
  std::string run_master() { return send(master_root, master_port, "Run"); }
  std::string master_data() const { return master_root + "/drives/C/data"; }
  std::string replica_copy() const { return replica_root + "/drives/C/copy"; }
  std::string both_traces() const {
    return "--- master\n" + trace(master_root) + "--- replica\n" + trace(replica_root);
  }
  bool trees_equal() const { return replica_equal(master_data(), replica_copy()); }
  bool master_spool_empty() const { return spooled_journal_maps(master_root + "/drives/C/spool").empty(); }
  // A replica is suspended once its parent took its request, which the parent
  // may handle after the replica said so: a change before that still goes.
  bool master_holds_replica() const {
    return trace(master_root).find("File sending to h2 is suspended") != std::string::npos;
  }
  std::vector<std::string> raw_journals() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(master_root + "/drives/C/spool/VAZE", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".jnl") out.push_back(it->path().string());
    return out;
  }
  std::string replica_state() const { return scenario_state(engine_config_dir(replica_root, replica_port), 12); }
  // Files a crash or an interrupted apply can leave behind on the replica:
  // partial sync files (".zktmp") and uncompressed copies of journals in the spool.
  std::vector<std::string> replica_leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const std::string& dir : {replica_copy(), replica_root + "/drives/C/spool"})
      for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        if (path.find(".zktmp") != std::string::npos ||
            (it->is_regular_file() && dir != replica_copy() && path.find(".jnl") != std::string::npos))
          out.push_back(path);
      }
    return out;
  }
  // Writes the scenario, starts the replica (with its own env and program) and
  // the master, runs the scenario and waits until the replica runs it.
  void start_pair(const std::vector<std::string>& replica_env = {}, const std::string& replica_program = {}) {
    if (!replica_program.empty()) {
      // Its settings and trace settings under its own name, its trace where the program's is read.
      namespace fs = std::filesystem;
      const std::string name = fs::path(replica_program).filename().string();
      for (const char* ext : {".cfg", ".tlog"})
        fs::copy_file(replica_root + "/haengine" + ext, replica_root + "/" + name + ext,
                      fs::copy_options::overwrite_existing);
      fs::create_directories(replica_root + "/log");
      fs::remove(replica_root + "/log/haengine.log");
      fs::create_symlink(name + ".log", replica_root + "/log/haengine.log");
    }
    write_scenario();
    run_engines({&master, master_root, master_port},
                {{&replica, replica_root, replica_port, replica_env, replica_program}}, {},
                std::chrono::seconds(60), [&](const ha_test::engine_ref_s&) { return replica_state() == "Running"; });
  }
  // How many times the replica saw a parent's connection go.
  size_t parent_resets() const {
    const std::string t = trace(replica_root);
    size_t n = 0;
    for (size_t at = t.find("Connection with papa"); at != std::string::npos;
         at = t.find("Connection with papa", at + 1))
      if (t.substr(at, t.find('\n', at) - at).find(" reset") != std::string::npos) ++n;
    return n;
  }
  // A pair in step on a first file; then the master is gone and the test
  // takes its place as the replica's parent.
  void in_step_then_master_gone() {
    ASSERT_NO_FATAL_FAILURE(start_pair());
    write_file(master_data() + "/first.txt", "first");
    ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
    master.kill();
  }
  // The test parent leaves; the replica stops once it saw the connection go
  // (an engine stopping while a parent's connection closes can leave the
  // connection's receiver running at exit).
  void leave_then_stop_replica(test_parent_c& parent) {
    const size_t resets = parent_resets();
    parent.leave();
    EXPECT_TRUE(ha_test::wait_for([&] { return parent_resets() > resets; }));
    EXPECT_EQ(replica.stop(), 0) << replica.output();
  }
  std::string difference() const {
    return "differences:\n" + describe_differences(master_data(), replica_copy()) + both_traces();
  }

  child_s master, replica;
  // replica_inner: items of the replica's node beside its common properties.
  std::string master_props, replica_props, replica_inner;
};

}  // namespace

TEST_F(e2e_replication, ChangesUnderTheMastersRootReachTheReplicaByteForByte) {
  ASSERT_NO_FATAL_FAILURE(start_pair());

  const std::string data = master_data();
  std::filesystem::create_directories(data + "/sub");
  write_file(data + "/small.txt", "hello");
  write_file(data + "/sub/mid.bin", pattern(64 * 1024 + 3, 'a'));
  write_file(data + "/big.bin", pattern(5 * 1024 * 1024, 'b'));
  write_file(data + "/gone.txt", "to be removed");
  write_file(data + "/old_name.txt", "renamed");
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); }))
      << "master:\n" << describe_tree(files_of(data)) << "replica:\n" << describe_tree(files_of(replica_copy())) << both_traces();

  std::filesystem::rename(data + "/old_name.txt", data + "/sub/new_name.txt");
  std::filesystem::resize_file(data + "/big.bin", 1024 * 1024 + 17);
  std::filesystem::remove(data + "/gone.txt");
  {
    std::ofstream f(data + "/small.txt", std::ios::binary | std::ios::app);
    f << " world";
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); }))
      << "master:\n" << describe_tree(files_of(data)) << "replica:\n" << describe_tree(files_of(replica_copy())) << both_traces();
  EXPECT_FALSE(std::filesystem::exists(replica_copy() + "/gone.txt"));
  EXPECT_TRUE(ha_test::wait_for([&] { return master_spool_empty(); }))
      << both_traces();
  // The raw journals of the capture go with the last map made from them.
  EXPECT_TRUE(ha_test::wait_for([&] { return raw_journals().empty(); }))
      << ::testing::PrintToString(raw_journals());
  EXPECT_EQ(replica_state(), "Running");
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}


TEST_F(e2e_replication, ReplicaKilledWhileTheMasterStreamsCatchesUpAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const std::string data = master_data();
  write_file(data + "/before.bin", pattern(3 * 1024 * 1024, 'k'));
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();

  // A stream of appends to several files; the replica dies in the middle of it,
  // right after a large write, and comes back on the same root and port.
  constexpr int files = 4, rounds = 120;
  std::atomic<int> done{0};
  std::thread writer([&] {
    for (int r = 0; r < rounds; ++r) {
      for (int f = 0; f < files; ++f) {
        std::ofstream out(data + "/stream" + std::to_string(f) + ".bin", std::ios::binary | std::ios::app);
        out << pattern(4096 + r, static_cast<char>('a' + f + r));
      }
      if (r == rounds / 3) write_file(data + "/large.bin", pattern(16 * 1024 * 1024, 'L'));
      done = r + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool streaming = ha_test::wait_for([&] { return done.load() > rounds / 3; });
  replica.kill();
  writer.join();
  ASSERT_TRUE(streaming);
  ASSERT_TRUE(replica.restart()) << replica.failure();

  // The next changes after the restart.
  write_file(data + "/after.txt", "after the restart");
  {
    std::ofstream out(data + "/stream0.bin", std::ios::binary | std::ios::app);
    out << "tail";
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); }, std::chrono::seconds(180))) << difference();
  // Changes after the replica caught up still reach it.
  write_file(data + "/later.txt", "after the catch-up");
  {
    std::ofstream out(data + "/stream1.bin", std::ios::binary | std::ios::app);
    out << "later";
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
  EXPECT_TRUE(ha_test::wait_for([&] { return replica_leftovers().empty(); }))
      << ::testing::PrintToString(replica_leftovers());
  EXPECT_TRUE(ha_test::wait_for([&] { return master_spool_empty(); })) << both_traces();
  EXPECT_EQ(replica_state(), "Running");
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The replica ends itself (SIGKILL) right after a chosen durable step of a
// received journal: its data on disk but not its name, its name on disk but
// no acknowledgement sent, the next journal's data. Started again it gets
// what it had not acknowledged once more, and nothing the master wrote is
// lost or applied twice.
TEST_F(e2e_replication, AReplicaEndedAfterADurableStepOfAJournalLosesNothing) {
  const std::string rules = replica_root + "/faults";
  const std::string spool = std::filesystem::weakly_canonical(replica_root).string() + "/drives/C/spool";
  ASSERT_NO_FATAL_FAILURE(start_pair({"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_FAULTS=1"}, HAENGINE_DOUBLES_PATH));
  const std::string data = master_data();
  write_file(data + "/before.txt", "before the crashes");
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
  struct case_s {
    const char* what;
    int step;
  } cases[] = {{"the journal's data synced", 1}, {"its directory entry synced", 2}, {"the next journal's data", 3}};
  int round = 0;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(rules, "crash " + std::to_string(c.step) + " " + spool + "*\n");
    // Appends to one file and new files: several journals, each with several changes.
    for (int i = 0; i < 3; ++i) {
      std::ofstream(data + "/appended.txt", std::ios::binary | std::ios::app) << "round " << round << " part " << i << "\n";
      write_file(data + "/new" + std::to_string(round) + "_" + std::to_string(i) + ".txt", pattern(1000 + i, 'n'));
    }
    ++round;
    const int status = replica.wait(std::chrono::seconds(120));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << replica.output();
    std::filesystem::remove(rules);
    ASSERT_TRUE(replica.restart()) << replica.failure();
    ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); }, std::chrono::seconds(180))) << difference();
  }
  EXPECT_TRUE(ha_test::wait_for([&] { return master_spool_empty(); })) << both_traces();
  EXPECT_TRUE(ha_test::wait_for([&] { return replica_leftovers().empty(); }))
      << ::testing::PrintToString(replica_leftovers());
  EXPECT_EQ(replica_state(), "Running");
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

namespace {

// The synchronisation states an engine's trace shows, in order; repeats and
// the states that frame a run (none, start, stopped) left out.
std::vector<int> sync_states(const std::string& trace_text, int host) {
  std::vector<int> out;
  const std::string key = "Synchronization state of scenario 12 on host " + std::to_string(host) + ": ";
  for (size_t at = trace_text.find(key); at != std::string::npos; at = trace_text.find(key, at + 1)) {
    int from = -1, state = -1;
    if (std::sscanf(trace_text.c_str() + at + key.size(), "%d -> %d", &from, &state) != 2) continue;
    if (state < 2 || state > 5) continue;
    if (out.empty() || out.back() != state) out.push_back(state);
  }
  return out;
}

}  // namespace

TEST_F(e2e_replication, AFileLevelSynchronisationThenJournalsKeepTheReplicaEqual) {
  const std::string data = master_data();
  std::filesystem::create_directories(data + "/a/b");
  for (int i = 0; i < 12; ++i) write_file(data + "/f" + std::to_string(i) + ".bin", pattern(1000 + i * 4096, 'f'));
  write_file(data + "/a/b/deep.txt", "deep");
  write_file(data + "/empty", "");
  // The replica's root starts stale: a file the master lacks, one that differs.
  write_file(replica_copy() + "/stale.txt", "not on the master");
  write_file(replica_copy() + "/f3.bin", "old content");
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const size_t finished = count_of(trace(master_root), "SR00193");
  child_s c = spawn(Z_SENDER_PATH,
                    {"127.0.0.1", std::to_string(master_port), "Synchronize", "prod=1", "cfg=12", "host=1", "Type=0",
                     "IsSync=True", "MD5=False"},
                    master_root + "/log");
  EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
  ASSERT_NE(c.output().find("Result=\"True\""), std::string::npos) << c.output() << both_traces();
  // Each side's states of the synchronisation.
  auto last_two = [](std::vector<int> v) { return v.size() > 2 ? std::vector<int>(v.end() - 2, v.end()) : v; };
  auto last_three = [](std::vector<int> v) { return v.size() > 3 ? std::vector<int>(v.end() - 3, v.end()) : v; };
  ASSERT_TRUE(ha_test::wait_for(
      [&] { return last_three(sync_states(trace(replica_root), 2)) == std::vector<int>{2, 3, 5}; },
      std::chrono::seconds(120)))
      << ::testing::PrintToString(sync_states(trace(replica_root), 2)) << both_traces();
  ASSERT_TRUE(ha_test::wait_for(
      [&] { return last_two(sync_states(trace(master_root), 1)) == std::vector<int>{4, 5}; }))
      << ::testing::PrintToString(sync_states(trace(master_root), 1));
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();

  // Then a file written on the master arrives through journals. The master's
  // closing bookmark waits in its queue for the first journal stamped at or
  // after its own time, so the whole tree's end ("SR00193") may come only
  // with these changes.
  write_file(data + "/after_sync.txt", "through a journal");
  {
    std::ofstream out(data + "/f1.bin", std::ios::binary | std::ios::app);
    out << "appended";
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
  EXPECT_TRUE(ha_test::wait_for([&] { return count_of(trace(master_root), "SR00193") > finished; }))
      << both_traces();
  EXPECT_TRUE(ha_test::wait_for([&] { return master_spool_empty(); })) << both_traces();
  EXPECT_EQ(replica_state(), "Running");
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// After known changes under the master's root, the replica's journal
// statistics, asked of the replica engine by its parent (GetScenarioState, the
// test taking the killed master's place), count what its executor applied to
// root directory 0: written bytes, created directories, files written (once
// each until closed), removals and renames.
TEST_F(e2e_replication, ReplicaJournalStatisticsCountTheAppliedChanges) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const std::string data = master_data();
  std::filesystem::create_directories(data + "/sub");
  write_file(data + "/small.txt", "hello");
  write_file(data + "/sub/mid.bin", pattern(64 * 1024 + 3, 'a'));
  write_file(data + "/gone.txt", "to be removed");
  write_file(data + "/old_name.txt", "renamed");
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
  std::filesystem::rename(data + "/old_name.txt", data + "/sub/new_name.txt");
  std::filesystem::remove(data + "/gone.txt");
  {
    std::ofstream f(data + "/small.txt", std::ios::binary | std::ios::app);
    f << " world";
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
  ASSERT_TRUE(ha_test::wait_for([&] { return master_spool_empty(); })) << both_traces();
  master.kill();

  test_parent_c parent;
  std::string response, answer;
  ASSERT_EQ(parent.connect_to(replica_port, &response), zknet_ok) << response << both_traces();
  const std::map<std::string, uint64_t> expected{
      {"Bytes", 5 + (64 * 1024 + 3) + 13 + 7 + 6}, {"NewFileN", 1}, {"UpdFileN", 5},
      {"RemFileN", 1}, {"RenFileN", 1}, {"ErrN", 0}};
  const std::map<std::string, uint64_t> counts = parent.journal_counts(&answer);
  EXPECT_EQ(counts, expected) << answer << both_traces();
  EXPECT_EQ(replica_state(), "Running");
  leave_then_stop_replica(parent);
}

// The replica's disk sync fails (the test engine's file-system seam fails
// every sync beneath its spool while the rules say so): it acknowledges
// nothing and applies nothing, the master keeps the journal and sends it
// again; once the sync works the journal lands and nothing is lost.
TEST_F(e2e_replication, ReplicaWhoseDiskSyncFailsGetsTheJournalAgainOnceItWorks) {
  const std::string rules = replica_root + "/faults";
  const std::string hits = rules + ".hits";
  const std::string spool = std::filesystem::weakly_canonical(replica_root).string() + "/drives/C/spool";
  ASSERT_NO_FATAL_FAILURE(
      start_pair({"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_FAULTS=1"}, HAENGINE_DOUBLES_PATH));

  const std::string data = master_data();
  write_file(data + "/first.txt", "acknowledged before the failure");
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
  ASSERT_TRUE(ha_test::wait_for([&] { return master_spool_empty(); })) << both_traces();
  EXPECT_FALSE(exists(hits));

  write_file(rules, "fail sync EIO 1 0 " + spool + "/*\nfail sync_dir EIO 1 0 " + spool + "*\n");
  write_file(data + "/held.bin", pattern(256 * 1024 + 5, 'h'));
  // Two refused syncs: the journal came, was refused, and came again.
  auto refusals = [&] {
    const std::string t = read_file(hits);
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  };
  ASSERT_TRUE(ha_test::wait_for([&] { return refusals() >= 2; }, std::chrono::seconds(120))) << both_traces();
  EXPECT_FALSE(exists(replica_copy() + "/held.bin")) << difference();
  EXPECT_FALSE(master_spool_empty()) << both_traces();
  EXPECT_EQ(read_file(replica_copy() + "/first.txt"), "acknowledged before the failure");

  std::filesystem::remove(rules);
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); }, std::chrono::seconds(120))) << difference();
  EXPECT_TRUE(ha_test::wait_for([&] { return master_spool_empty(); })) << both_traces();
  EXPECT_EQ(replica_state(), "Running");
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The user's Stop comes while the replica applies a long journal (its disk is
// made slow: every write beneath its copy takes 100 ms more, so the file's
// 300 writes would take half a minute): the master answers and the replica
// stops within the Stop's time-out, its apply broken off at its next event,
// long before the journal would have been applied.
TEST_F(e2e_replication, AStopDuringALongApplyOnTheReplicaAnswersWithinItsTimeOut) {
  const std::string rules = replica_root + "/faults";
  ASSERT_NO_FATAL_FAILURE(start_pair({"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_FAULTS=1"}, HAENGINE_DOUBLES_PATH));
  write_file(rules, "slow 100 */drives/C/copy/*\n");
  // Bytes beneath the replica's copy, its temporary files included.
  auto copied = [&] {
    uintmax_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(replica_copy(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
  };
  const uintmax_t before = copied();
  constexpr int writes = 300;
  constexpr size_t piece = 4096;
  {
    std::ofstream out(master_data() + "/long.bin", std::ios::binary);
    for (int i = 0; i < writes; ++i) {
      out << pattern(piece, static_cast<char>('a' + i % 20));
      out.flush();
    }
  }
  // The apply is under way.
  ASSERT_TRUE(ha_test::wait_for([&] { return copied() > before; }, std::chrono::seconds(120))) << both_traces();
  const std::string answer = send(master_root, master_port, "Stop");
  EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << both_traces();
  EXPECT_TRUE(ha_test::wait_for([&] { return replica_state() == "Stop"; }, std::chrono::seconds(20)))
      << replica_state() << both_traces();
  EXPECT_LT(copied(), before + uintmax_t(writes) * piece) << both_traces();
  std::filesystem::remove(rules);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// A parent that sends hostile journals (names going up, a name with a drive
// letter, a full host path, a root the scenario lacks, a symbolic link on the
// way): the replica refuses each event with ER00048, nothing outside its roots
// changes, and the executor goes on with the next journal.
TEST_F(e2e_replication, HostileJournalsFromTheParentChangeNothingOutsideTheReplicasRoots) {
  ASSERT_NO_FATAL_FAILURE(in_step_then_master_gone());
  const std::string outside = _root + "/outside";
  std::filesystem::create_directories(outside);
  write_file(outside + "/secret.txt", "secret");
  ASSERT_EQ(::symlink(outside.c_str(), (replica_copy() + "/link").c_str()), 0);
  const std::string spool = std::filesystem::weakly_canonical(replica_root).string() + "/drives/C/spool";
  // What the replica may change: its root, its spool, its configuration and its log.
  // The test's own TLS pair appears in its host root when its parent stand-in
  // first speaks TLS.
  const std::string sent = _root + "/sent";
  std::filesystem::create_directories(sent);
  const std::vector<std::string> own{replica_copy(), spool, replica_root + "/drives/C/cfg", replica_root + "/log",
                                     master_root, sent, _root + "/vq_cert"};
  const auto before = snapshot(_root, own);
  struct hostile_s {
    const char* what;
    std::string name;
    uint16_t root;
  };
  const std::vector<hostile_s> cases{
      {"up and out", "/../escape_up.txt", 0},
      {"down, then up twice", "/sub/../../escape_down_up.txt", 0},
      {"up with backslashes", "\\..\\..\\..\\outside\\escape_back.txt", 0},
      {"a drive letter", "C:/escape_drive.txt", 0},
      {"a full host path", outside + "/escape_full.txt", 0xFFFF},
      {"a root the scenario lacks", "/escape_root.txt", 9},
      {"a symbolic link on the way", "/link/secret.txt", 0},
  };
  test_parent_c parent;
  std::string response;
  ASSERT_EQ(parent.connect_to(replica_port, &response), zknet_ok) << response << both_traces();
  uint32_t id = 1000;
  for (const hostile_s& c : cases)
    EXPECT_EQ(parent.send_journal(sent, ++id, c.name, c.root, "hostile"), zknet_ok) << c.what;
  // The executor goes on: a good journal after them is applied.
  EXPECT_EQ(parent.send_journal(sent, ++id, "/after.txt", 0, "after the hostile ones"), zknet_ok);
  EXPECT_TRUE(ha_test::wait_for([&] { return read_file(replica_copy() + "/after.txt") == "after the hostile ones"; }))
      << both_traces();
  auto refused = [&] {
    const std::string notices = ha_test::notification_lines(trace(replica_root));
    size_t n = 0;
    for (size_t at = notices.find("ER00048"); at != std::string::npos; at = notices.find("ER00048", at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(ha_test::wait_for([&] { return refused() >= cases.size(); }));
  EXPECT_EQ(refused(), cases.size()) << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(snapshot(_root, own), before);
  EXPECT_EQ(read_file(outside + "/secret.txt"), "secret");
  EXPECT_FALSE(exists(replica_copy() + "/C:"));
  EXPECT_EQ(replica_state(), "Running");

  leave_then_stop_replica(parent);
}

// A host between a parent and its replica that changes one TLS record of the
// parent's journal: the replica ends the connection and applies nothing of
// it; the parent then connects directly and its next journal is applied.
TEST_F(e2e_replication, AJournalChangedByARelayIsNotAppliedAndTheParentGoesOnDirectly) {
  ASSERT_NO_FATAL_FAILURE(in_step_then_master_gone());
  const std::string sent = _root + "/sent";
  std::filesystem::create_directories(sent);
  std::string response;
  {
    // The parent's records: its TLS Finished, its channel binding, then the frames.
    ha_test::tls_relay_c relay(replica_port, ha_test::tls_relay_c::change_record, 3);
    test_parent_c parent;
    ASSERT_EQ(parent.connect_to(relay.port, &response), zknet_ok) << response << both_traces();
    EXPECT_NE(parent.send_journal(sent, 2000, "/relayed.txt", 0, "changed on its way"), zknet_ok);
    EXPECT_TRUE(relay.changed.load());
    if (parent.duplex()) parent.duplex()->disconnect();
  }
  EXPECT_TRUE(ha_test::wait_for([&] { return parent_resets() >= 1; })) << trace(replica_root);
  test_parent_c parent;
  ASSERT_EQ(parent.connect_to(replica_port, &response), zknet_ok) << response << both_traces();
  EXPECT_EQ(parent.send_journal(sent, 2001, "/direct.txt", 0, "sent directly"), zknet_ok);
  EXPECT_TRUE(ha_test::wait_for([&] { return read_file(replica_copy() + "/direct.txt") == "sent directly"; }))
      << both_traces();
  EXPECT_FALSE(exists(replica_copy() + "/relayed.txt"));
  EXPECT_EQ(replica_state(), "Running");
  leave_then_stop_replica(parent);
}

// The replica keeps a detailed replication report; stopped on the master's
// command, its closed file is filed and saved with what the journals did.
TEST_F(e2e_replication, AReplicationReportStoppedFromTheMasterIsFiledOnTheReplica) {
  replica_props =
      "<object label=\"Report\" id=\"3500\" status=\"True\">"
      "<data label=\"ReplReportStatus\" val=\"True\" type=\"Bool\">"
      "<data label=\"ReplReportDetailed\" val=\"True\" type=\"Bool\"/></data>" +
      saved_reports_title + "</object>";
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const std::string data = master_data();
  write_file(data + "/a.txt", pattern(3000, 'a'));
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
  // A rotation that stops the reports goes down to every replica.
  const std::string answer = send(master_root, master_port, "RotateReport", {"Reason=Stop"});
  EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << both_traces();
  std::vector<ha_test::filed_report_s> filed;
  ASSERT_TRUE(ha_test::wait_for([&] {
    filed = ha_test::filed_reports(replica_root, trace(replica_root));
    return !filed.empty() && !filed.back().saved.empty();
  })) << both_traces();
  EXPECT_EQ(filed.back().kind, 1) << filed.back().type;
  const std::string text = read_file(filed.back().saved);
  EXPECT_NE(text.find("type=\"Replication\""), std::string::npos) << text;
  int64_t bytes = 0;
  for (const ha_test::report_item_s& i : ha_test::report_items(text))
    if (i.path == "C:/copy/a.txt" && i.bytes > 0) bytes += i.bytes;
  EXPECT_EQ(bytes, 3000) << text;
  EXPECT_EQ(ha_test::report_summary(text)["bytes_changed"], "3000") << text;
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

namespace {

// A script that appends its name and arguments to log, then exits 0.
std::string logging_script(const std::string& path, const std::string& log) {
  write_file(path, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + log + "'\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace

// A manual suspend of the replica (the user's "Suspend" through the master):
// the replica applies nothing and the master keeps its journals until
// "Resume", then the replica catches up. An automatic one runs the replica's
// suspend scripts in order around the shadow copy this host cannot take
// (ER00196), and the replica resumes by itself.
TEST_F(e2e_replication, ASuspendedReplicaWaitsForResumeAndAnAutomaticOneResumesItself) {
  const std::string log = replica_root + "/scripts.log";
  const std::string before = logging_script(replica_root + "/before.sh", log);
  const std::string after = logging_script(replica_root + "/after.sh", log);
  auto script = [](const char* label, const std::string& path, const char* args) {
    return std::string("<object label=\"") + label + "\" id=\"300\" status=\"True\">" +
           ha_test::xml_data("Path", path, "FullPath") + ha_test::xml_data("Args", args, "String") + "</object>";
  };
  replica_inner = "<object label=\"SpecificReplicaProps\" id=\"150\"><object label=\"ReplicaScheduledTask\" "
                  "id=\"4300\"><object label=\"Suspend\" id=\"4400\" status=\"True\">" +
                  ha_test::xml_data("OffLineShadowCopy", "True", "Bool") + script("SuspendScript", before, "one two") +
                  script("SuspendOfflineScript", after, "x") + "</object></object></object>";
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const std::string data = master_data();
  write_file(data + "/first.txt", "before the suspension");
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();

  send(master_root, master_port, "Suspend", {"to=2"});
  ASSERT_TRUE(ha_test::wait_for([&] { return replica_state() == "Suspend"; })) << replica_state() << both_traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return master_holds_replica(); })) << both_traces();
  write_file(data + "/during.txt", "while suspended");
  write_file(data + "/first.txt", "changed while suspended");
  // The master keeps the replica's journals; the replica has none of it.
  ASSERT_TRUE(ha_test::wait_for([&] { return !master_spool_empty(); })) << both_traces();
  EXPECT_FALSE(std::filesystem::exists(replica_copy() + "/during.txt"));
  EXPECT_EQ(read_file(replica_copy() + "/first.txt"), "before the suspension");
  EXPECT_EQ(replica_state(), "Suspend");

  send(master_root, master_port, "Resume", {"to=2", "SuspendMode=True"});
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
  EXPECT_TRUE(ha_test::wait_for([&] { return master_spool_empty(); })) << both_traces();
  EXPECT_FALSE(std::filesystem::exists(log));  // a manual suspend runs no script

  // Answered once the shadow copy has failed: through the master back to this management peer.
  const std::string answer = send(master_root, master_port, "Suspend", {"to=2", "Auto=True", "ID=7"});
  EXPECT_NE(answer.find("ID=\"7\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("Result=\"8\""), std::string::npos) << answer;
  write_file(data + "/automatic.txt", "while the scripts run");
  ASSERT_TRUE(ha_test::wait_for([&] { return read_file(log) == "before.sh one two\nafter.sh x\n"; }))
      << read_file(log) << both_traces();
  EXPECT_TRUE(ha_test::wait_for([&] { return ha_test::count_filed(trace(replica_root), "ER00196") == 1; }))
      << ha_test::notification_lines(trace(replica_root));
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal() && replica_state() == "Running"; }))
      << replica_state() << difference();
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The replica's suspend schedule: points every few seconds from a little
// ahead (the first may pass while the pair starts). The first one after the
// replica runs suspends it by itself; its suspend script holds it suspended
// until the test releases it, points due meanwhile are refused, and once the
// task ends the replica resumes and catches up with the master.
TEST_F(e2e_replication, AScheduledSuspendSuspendsTheReplicaByItselfAndItResumesOnceTheTaskEnds) {
  const std::string release = replica_root + "/release";
  const std::string hold = replica_root + "/hold.sh";
  write_file(hold, "#!/bin/sh\nwhile [ ! -e '" + release + "' ]; do sleep 0.05; done\n");
  ::chmod(hold.c_str(), 0755);
  // Local points of the runner's week, grouped by weekday.
  std::map<int, std::string> points;
  const time_t now = ::time(nullptr);
  for (int ahead = 3; ahead <= 30; ahead += 3) {
    const time_t at = now + ahead;
    struct tm t {};
    ::localtime_r(&at, &t);
    std::string& day = points[t.tm_wday];
    day += (day.empty() ? "" : ",") + std::to_string(t.tm_hour) + ":" + std::to_string(t.tm_min) + ":" +
           std::to_string(t.tm_sec);
  }
  const char* const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string week;
  for (const auto& [day, times] : points) week += ha_test::xml_data(day_names[day], times, "Text");
  replica_inner = "<object label=\"SpecificReplicaProps\" id=\"150\"><object label=\"ReplicaScheduledTask\" "
                  "id=\"4300\"><object label=\"Suspend\" id=\"4400\" status=\"True\">"
                  "<object label=\"SuspendScript\" id=\"300\" status=\"True\">" +
                  ha_test::xml_data("Path", hold, "FullPath") + ha_test::xml_data("Args", "", "String") +
                  "</object><object label=\"SuspendScheduler\" id=\"400\" status=\"True\"><title label=\"WeekDays\">" +
                  week + "</title><data label=\"ExcludeDates\" val=\"Date\" type=\"MultiEntry\"/></object>"
                  "</object></object></object>";
  // On a slow start a point may suspend the replica before its running state
  // is ever seen: either state means it runs the scenario.
  write_scenario();
  ASSERT_NO_FATAL_FAILURE(run_engines({&master, master_root, master_port}, {{&replica, replica_root, replica_port}}, {},
                                      std::chrono::seconds(60), [&](const ha_test::engine_ref_s&) {
                                        const std::string state = replica_state();
                                        return state == "Running" || state == "Suspend";
                                      }));
  const std::string data = master_data();
  ASSERT_TRUE(ha_test::wait_for([&] { return replica_state() == "Suspend"; })) << replica_state() << both_traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return master_holds_replica(); })) << both_traces();
  write_file(data + "/during.txt", pattern(5000, 'd'));
  ASSERT_TRUE(ha_test::wait_for([&] { return !master_spool_empty(); })) << both_traces();
  EXPECT_FALSE(std::filesystem::exists(replica_copy() + "/during.txt"));
  EXPECT_EQ(replica_state(), "Suspend");
  EXPECT_EQ(ha_test::count_filed(trace(replica_root), "IR00174"), 0u);  // the script still holds

  write_file(release, "");
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal() && replica_state() == "Running"; }))
      << replica_state() << difference();
  EXPECT_TRUE(ha_test::wait_for([&] { return master_spool_empty(); })) << both_traces();
  EXPECT_GE(ha_test::count_filed(trace(replica_root), "IR00174"), 1u);
  // A suspend task asks for no resynchronisation: its parent gets no AutoSync.
  EXPECT_EQ(trace(master_root).find("Executing command AutoSync"), std::string::npos) << trace(master_root);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// kill -9 of the replica while a manual suspend waits: started again it is
// suspended with its queues, a new manual suspend waits in its manager, and
// "Resume" brings it level with the master.
TEST_F(e2e_replication, AReplicaKilledWhileSuspendedComesBackSuspendedUntilResume) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const std::string data = master_data();
  write_file(data + "/first.txt", "before the suspension");
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
  send(master_root, master_port, "Suspend", {"to=2"});
  ASSERT_TRUE(ha_test::wait_for([&] { return replica_state() == "Suspend"; })) << both_traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return master_holds_replica(); })) << both_traces();
  write_file(data + "/during.txt", "while suspended");
  ASSERT_TRUE(ha_test::wait_for([&] { return !master_spool_empty(); })) << both_traces();

  replica.kill();
  ASSERT_TRUE(replica.restart()) << replica.failure();
  ASSERT_TRUE(ha_test::wait_for([&] {
    return trace(replica_root).find("Manual, waiting for Resume command.") != std::string::npos;
  })) << both_traces();
  EXPECT_EQ(replica_state(), "Suspend");
  EXPECT_FALSE(std::filesystem::exists(replica_copy() + "/during.txt"));

  send(master_root, master_port, "Resume", {"to=2", "SuspendMode=True"});
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); }, std::chrono::seconds(180))) << difference();
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The replica hands its replication report up: rotated, it is saved under the
// master's report tree and mailed from the master as its HTML page.
TEST_F(e2e_replication, AReplicationReportRotatedOnTheReplicaIsSavedAndMailedOnTheMaster) {
  smtp_peer_c peer;
  ASSERT_TRUE(peer.start()) << peer.failure();
  install_report_companions(master_root);
  replica_props =
      "<object label=\"Report\" id=\"3500\" status=\"True\">"
      "<data label=\"ReplReportStatus\" val=\"True\" type=\"Bool\">"
      "<data label=\"ReplReportDetailed\" val=\"True\" type=\"Bool\"/></data>"
      "<data label=\"Delegate\" val=\"True\" type=\"Bool\"/></object>";
  master_props = "<object label=\"Report\" id=\"3500\" status=\"True\">" + saved_reports_title +
                 report_mail_props(peer.port(smtp_peer_c::plain)) + "</object>";
  ASSERT_NO_FATAL_FAILURE(start_pair());
  write_file(master_data() + "/a.txt", pattern(3000, 'a'));
  ASSERT_TRUE(ha_test::wait_for([&] { return trees_equal(); })) << difference();
  const std::string answer = send(master_root, master_port, "RotateReport", {"Reason=Stop"});
  EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << both_traces();
  std::vector<ha_test::filed_report_s> filed;
  ASSERT_TRUE(ha_test::wait_for([&] {
    filed.clear();
    for (const auto& f : ha_test::filed_reports(master_root, trace(master_root)))
      if (f.kind == 1 && !f.saved.empty()) filed.push_back(f);
    return !filed.empty() && peer.mails() >= 1;
  })) << both_traces();
  EXPECT_EQ(filed.front().host_index, 2u);
  const std::string text = read_file(filed.front().saved);
  EXPECT_EQ(ha_test::report_summary(text)["bytes_changed"], "3000") << text;
  const std::string html = filed.front().saved.substr(0, filed.front().saved.find(".xml")) + ".html";
  const std::string page = read_file(html);
  EXPECT_NE(page.find("C:/copy/a.txt"), std::string::npos) << page;
  const smtp_peer_c::mail_s got = peer.mail(1);
  char md5[33];
  md5_digest_text(page.data(), page.size(), md5);
  EXPECT_EQ(got.attachments, std::vector<std::string>{std::filesystem::path(html).filename().string() + " " +
                                                       std::to_string(page.size()) + " " + md5});
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
