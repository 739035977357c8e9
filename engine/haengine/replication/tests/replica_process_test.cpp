// Files a parent sends to replicas that run in processes of their own, over
// real connections: where each one lands. The test is the parent (host 1) of
// the tree 1 -> {2 -> {4}, 3}.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine_process.h"
#include "host_root_fixture.h"
#include "test_process.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/config.h"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so a comparison with non-empty expected
// text fails instead of throwing.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each start() adds one entry to replicas and one to parents, so the same index names a process
// and the connection to it.
class replica_process : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    z_command_c::init(nullptr);
    cfg = std::make_unique<cfg_file_c>();
    cfg->add_value("CommandTimeout", 10);
  }
  void TearDown() override {
    // The connections close while the replicas still run; only then is each process stopped and
    // its exit code checked, with its output shown if that isn't 0.
    for (auto& p : parents) p->duplex()->disconnect();
    parents.clear();
    for (auto& r : replicas) EXPECT_EQ(r.stop(), 0) << r.output();
    replicas.clear();
    cfg.reset();
    host_root_fixture::TearDown();
  }
  // The replica of that host index on its own host root, and the parent's connection to it.
  size_t start(uint64_t host, bool stopped = false, bool engine_config = false) {
    const std::string root = replica_root(host);
    ::mkdir(root.c_str(), 0755);
    ha_test::launch_s launch;
    launch.program = REP_REPLICA_PATH;
    // The port has to stay at index 1, because the connect below reads it back from
    // launch.args[1]. Optional flags are therefore appended behind it.
    launch.args = {"-p", std::to_string(ha_test::free_port()), "-h", std::to_string(host)};
    if (stopped) launch.args.push_back("--stopped");
    if (engine_config) launch.args.push_back("--engine-config");
    launch.root = root;
    // Runs after the root directory exists and before the process is launched, so a test can lay
    // out files that the replica finds when it starts.
    if (before_start) before_start(root);
    replicas.push_back(ha_test::start_engine(launch));
    // EXPECT rather than ASSERT: a fatal gtest assertion needs a function returning void, and this
    // one returns an index. After a failure here the connect is still tried.
    EXPECT_TRUE(replicas.back().ready()) << replicas.back().failure();
    auto parent = std::make_unique<z_sender_c>(1, z_connect_data_c::prod_replication, 0);
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_replication;
    // The scenario number that the tests look for in paths, as in "12_2" or "recv_<n>/12".
    cd.cfg_id = 12;
    cd.host_id = host;
    const uint16_t port = static_cast<uint16_t>(std::stoi(launch.args[1]));
    // 0x7F000001 is 127.0.0.1.
    EXPECT_EQ(parent->connect(0x7F000001, port, cd, nullptr, nullptr, true, false), zknet_ok);
    parents.push_back(std::move(parent));
    // Counts in order of starting, not by host: after start(2) and start(3) the indexes are 0 and
    // 1.
    return parents.size() - 1;
  }
  std::string replica_root(uint64_t host) const { return _root + "/h" + std::to_string(host); }
  // The reply is dropped and only the status returned. A replica that diverts a file also answers
  // zknet_ok, so tests must look on disk to see where it went.
  int32_t send(size_t replica, z_file_c& file) {
    z_data_c reply;
    return parents[replica]->send_file_sync(file, &reply);
  }
  // The source must have been written with put() first, since its content gives the announced
  // FileSize. RelPath is passed on unchecked, which lets a test send names that climb out of the
  // root.
  z_file_c sync_file(const std::string& source, const std::string& rel) {
    z_file_c f(zft_sync_file, host(source).c_str(), 'P', 0);
    f.data()->add_generic_value("Directory", 0u);
    f.data()->add_generic_value("RelPath", rel.c_str());
    f.data()->add_generic_value("FileSize", static_cast<long long>(content(source).size()));
    return f;
  }
  // Regular files below dir whose names start with prefix.
  static std::vector<std::string> files(const std::string& dir, const std::string& prefix) {
    // With the error code, a directory that doesn't exist gives an empty list instead of an
    // exception.
    std::vector<std::string> found;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file() && e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
    return found;
  }
  // What the transport wrote into its own receive directory of scenario 12.
  std::vector<std::string> received_by_transport(uint64_t host) {
    // A path such as tmp/recv_7/12/1.2 counts, while tmp/spool/12_2/1_41.x doesn't: the parent
    // must be exactly "12" and the grandparent must start with "recv_".
    std::vector<std::string> found;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(replica_root(host) + "/tmp", ec))
      if (e.is_regular_file() && e.path().parent_path().filename() == "12" &&
          e.path().parent_path().parent_path().filename().string().rfind("recv_", 0) == 0)
        found.push_back(e.path());
    return found;
  }

  std::unique_ptr<cfg_file_c> cfg;
  // Must be set before start() to have an effect, and stays set for later starts in the same test.
  std::function<void(const std::string&)> before_start;
  std::vector<ha_test::process_c> replicas;
  std::vector<std::unique_ptr<z_sender_c>> parents;
};

}  // namespace

TEST_F(replica_process, AJournalStaysCompressedWhereItMustBeForwardedAndIsUnpackedWhereItEnds) {
  const size_t middle = start(2), leaf = start(3);
  const std::string text(20000, 'j');
  put("journal.src", text);
  // To host 2 and everything below it; to host 3 alone.
  const std::pair<size_t, z_file_c> sent[] = {{middle, z_file_c(zft_journal, host("journal.src").c_str(), 'A', 0)},
                                              {leaf, z_file_c(zft_journal, host("journal.src").c_str(), 'R', 3)}};
  // Taken by value because the array is const and the journal is still changed below.
  for (auto [replica, journal] : sent) {
    journal.set_compr(z_file_c::compr_while_sending);
    // This ID is the 41 in the "1_41." prefix searched for below.
    journal.data()->add_generic_value("ID", 41u);
    ASSERT_EQ(send(replica, journal), zknet_ok);
  }
  // Host 2 forwards it to its kid 4: kept as it travelled.
  const std::vector<std::string> kept = files(replica_root(2) + "/tmp/spool/12_2", "1_41.");
  // Fatal, because the next line indexes kept[0].
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].substr(kept[0].size() - 5), ".zkgz");
  // Host 3 has no kid: unpacked on arrival.
  const std::vector<std::string> plain = files(replica_root(3) + "/tmp/spool/12_3", "1_41.");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].find(".zkgz"), std::string::npos);
  EXPECT_EQ(read_all(plain[0]), text);
}

// The configuration directory as a host path, and as an engine's settings name
// it ("C:/cfg"), whose host form the rename must take too.
TEST_F(replica_process, AReplicaKeepsItsFirstConfigurationAsPriorOnce) {
  // Both rounds use host 2 and so the same root; the different directories keep their files apart.
  // The first round's process runs on until TearDown.
  for (const bool engine_config : {false, true}) {
    SCOPED_TRACE(engine_config ? "C:/cfg" : "<host root>/cfg");
    const std::string dir = engine_config ? "/drives/C/cfg" : "/cfg";
    // Captures dir by reference, which holds because start() calls it within this round and the
    // next round replaces it.
    before_start = [&](const std::string& root) {
      std::filesystem::create_directories(root + dir);
      std::ofstream(root + dir + "/12_2.vkf") << "<first/>";
    };
    const size_t replica = start(2, false, engine_config);
    // On disk the target goes from first to second to third. The second file moves "<first/>" to
    // .prior; the third must leave that alone, or .prior would read "<second/>".
    for (const char* text : {"<second/>", "<third/>"}) {
      put("scenario.vkf", text);
      z_file_c config(zft_config, host("scenario.vkf").c_str(), 'P', 0);
      config.data()->add_generic_value("ScenarioID", 12u);
      config.data()->add_generic_value("HostIndex", 2ull);
      ASSERT_EQ(send(replica, config), zknet_ok);
    }
    const std::string target = replica_root(2) + dir + "/12_2.vkf";
    EXPECT_EQ(read_all(target + ".prior"), "<first/>");
    EXPECT_EQ(read_all(target), "<third/>");
    EXPECT_FALSE(exists(target + ".prior.prior"));
  }
}

TEST_F(replica_process, ASynchronisationFileAfterACriticalErrorLandsInTheReceiveDirectory) {
  const size_t replica = start(3, true);
  put("data.src", "payload");
  z_file_c late = sync_file("data.src", "late.txt");
  ASSERT_EQ(send(replica, late), zknet_ok);
  // The place where the file would have landed had the replica been in a good state.
  EXPECT_FALSE(exists(replica_root(3) + "/drives/C/r3/late.txt"));
  const std::vector<std::string> landed = received_by_transport(3);
  ASSERT_EQ(landed.size(), 1u);
  // "<tmp>/recv_<n>/<scenario>/<a>.<b>"
  EXPECT_TRUE(std::regex_search(landed[0], std::regex("/tmp/recv_-?[0-9]+/12/[0-9]+\\.[0-9]+$"))) << landed[0];
  EXPECT_EQ(read_all(landed[0]), "payload");
  // Ties the diversion to the replica's state and not to some other refusal. Index 0 is the only
  // replica started here.
  EXPECT_NE(replicas[0].output().find("Received SyncFile file while in bad state"), std::string::npos);
}

TEST_F(replica_process, NamesOutsideTheRootAreRefusedAndNothingIsWrittenThere) {
  before_start = [](const std::string& root) {
    plat::make_dirs(root + "/drives/C/r2");
    plat::make_dirs(root + "/drives/C/outside");
    // The link lies inside r2 but leads to its sibling, so "link/escaped.txt" leaves the root
    // without containing any "..".
    EXPECT_EQ(::symlink((root + "/drives/C/outside").c_str(), (root + "/drives/C/r2/link").c_str()), 0);
  };
  const size_t replica = start(2);
  put("data.src", "payload");
  // An ordinary name goes first, to show that delivery works and to create the "sub" directory
  // that a later name climbs out of.
  z_file_c good = sync_file("data.src", "sub/data.txt");
  ASSERT_EQ(send(replica, good), zknet_ok);
  EXPECT_EQ(read_all(replica_root(2) + "/drives/C/r2/sub/data.txt"), "payload");
  size_t refused = 0;
  for (const char* rel : {"../escaped.txt", "sub/../../escaped.txt", "link/escaped.txt"}) {
    SCOPED_TRACE(rel);
    z_file_c bad = sync_file("data.src", rel);
    EXPECT_EQ(send(replica, bad), zknet_ok);  // taken, into the transport's own directory
    // Diverted files stay where they are, so the count runs 1, 2, 3. A first count of 1 also shows
    // that the good file wasn't diverted.
    EXPECT_EQ(received_by_transport(2).size(), ++refused);
  }
  // Both names with ".." resolve to this one path: "sub/../../escaped.txt" enters sub, then goes
  // up twice, ending beside r2.
  EXPECT_FALSE(exists(replica_root(2) + "/drives/C/escaped.txt"));
  EXPECT_TRUE(fs::is_empty(replica_root(2) + "/drives/C/outside"));
}
