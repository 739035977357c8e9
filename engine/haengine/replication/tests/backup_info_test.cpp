// The router sends each kid the backup-information files of the root
// directories over a connection of its own; the kid's answers are scripted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "replication/backup_info_link.h"
#include "router_fixture.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/root_dir.h"

using namespace router_test;

namespace {

// One attempted send, as the kid saw it: the host index and names are read back from the file's
// own values.
struct sent_s {
  uint64_t kid;
  std::string file, directory, remote;
};

// What the kid does, shared by every link a sending makes.
struct kid_script_s {
  // The three queues are consumed from the front and fall back to success when empty, so a test
  // scripts only the failures it needs.
  std::deque<int32_t> connects;  // results of connect in turn; then success
  std::deque<int32_t> codes;     // results of sends in turn; then 0
  std::deque<int> results;       // "Result" of the answers; then none
  int connect_calls = 0;
  int disconnects = 0;
  bool secure_asked = false;
  std::vector<sent_s> sent;
};

// The counters live in the shared script and only the up flag belongs to the link. A router that
// makes a new link therefore adds to the same counts.
class scripted_backup_link_c : public backup_info_link_i {
 public:
  explicit scripted_backup_link_c(kid_script_s* script) : _s(script) {}
  bool is_connected() override { return _up; }
  int32_t connect(uint32_t, uint16_t, z_connect_data_c& cd, const zknet_proxy_setting_s*) override {
    ++_s->connect_calls;
    _s->secure_asked = cd.enable_ssl;
    int32_t rc = 0;
    if (!_s->connects.empty()) {
      rc = _s->connects.front();
      _s->connects.pop_front();
    }
    // A failed connect leaves the link down, so the router has to try again before it can send.
    _up = rc == 0;
    return rc;
  }
  int32_t send_file_sync(z_file_c& file, z_data_c* reply) override {
    utl_stream_c dir, remote;
    unsigned long long kid = 0;
    file.data()->get_generic_value("Directory", dir);
    file.data()->get_generic_value("RootDirPath", remote);
    file.data()->get_generic_value("HostIndex", kid);
    // Recorded before the outcome is chosen, so failed attempts count in sent as well. The retry
    // tests rely on that.
    _s->sent.push_back({kid, file.name().c_str(), dir.c_str(), remote.c_str()});
    int32_t code = 0;
    if (!_s->codes.empty()) {
      code = _s->codes.front();
      _s->codes.pop_front();
    }
    // Only a broken connection takes the link down. Other codes leave it up, which separates
    // resending from reconnecting.
    if (code == zknet_connection_broken) _up = false;
    // A "Result" is added only to a send that succeeded. With none scripted the reply stays as it
    // was, and the router takes that as success.
    if (code == 0 && !_s->results.empty()) {
      reply->add_generic_value("Result", _s->results.front());
      _s->results.pop_front();
    }
    return code;
  }
  void disconnect() override {
    ++_s->disconnects;
    _up = false;
  }

 private:
  kid_script_s* _s;
  bool _up = false;
};

class backup_router_c : public test_router_c {
 public:
  using test_router_c::test_router_c;
  backup_info_link_i* _new_backup_link() override { return new scripted_backup_link_c(&script); }
  kid_script_s script;
};

// Host 1 is the parent of hosts 2 and 3, each with two root directories that pair up by position:
// C:/src goes to C:/dst on host 2 and to C:/other on host 3. by_subdir sets ParentRootDirChecked,
// which makes the router send one file for each candidate subdirectory instead of one for the
// root.
std::string text(bool by_subdir) {
  const std::string scenario_start = "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
                                     "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/>"
                                     "<data label=\"ParentRootDirChecked\" val=\"" +
                                     std::string(by_subdir ? "True" : "False") + "\" type=\"Bool\"/>";
  const std::string kids = node(2, "", false, root_dir("C:/dst") + root_dir("C:/dst2")) +
                           node(3, "", false, root_dir("C:/other") + root_dir("C:/other2"));
  return scenario_start + "<title label=\"ReplicationTree\">" +
         node(1, kids, false, root_dir("C:/src") + root_dir("C:/src2")) + "</title></object>";
}

class backup_info_fixture : public router_fixture {
 protected:
  // Loads the configuration, then starts the router as host 1 of scenario 12. The state is set to
  // running because a stopped scenario gives up connecting. Both source directories exist but hold
  // no backup information until info() adds it.
  void start_with(bool by_subdir) {
    auto* t = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(t->load_from_text(text(by_subdir).c_str()));
    conf = std::make_unique<scenario_conf_c>(t);
    conf->_build_host_tree(nullptr);
    auto* r = new backup_router_c(12, 1);
    r->detach_from_pool();
    router.reset(r);
    router->set_conf(conf.get());
    ASSERT_TRUE(router->init_router());
    router->stats.set_state(scenario_stats_c::st_running, false);
    plat::make_dirs(host("src"));
    plat::make_dirs(host("src2"));
  }
  // The cast holds only after start_with, which puts a backup_router_c into the fixture.
  backup_router_c& r() { return static_cast<backup_router_c&>(*router); }
  void info(const std::string& dir) {
    plat::make_dirs(host(dir));
    put(dir + "/BackupInfoDB.xml", "<BackupInfo/>");
  }
  // A set folds repeated sends together and loses their order, so tests that count attempts look
  // at sent itself.
  std::set<std::string> directories() {
    std::set<std::string> out;
    for (auto& s : r().script.sent) out.insert(s.directory + " " + s.remote);
    return out;
  }
  mtk_event_c stop;
};

}  // namespace

TEST_F(backup_info_fixture, OneFilePerRootDirectoryAnAbsentFileCountsAsSent) {
  start_with(false);
  info("src");  // src2 has none
  EXPECT_TRUE(router->send_Q5Q_backup_conf_file(&stop, 2));
  // The directory name is built from the scenario 12, the kid 2 and the root's position 0. Nothing
  // is sent for src2, yet the call above returned true.
  EXPECT_EQ(directories(), (std::set<std::string>{"Q5Q/12_2_0 C:/dst"}));
  ASSERT_EQ(r().script.sent.size(), 1u);
  EXPECT_EQ(r().script.sent[0].kid, 2u);
  EXPECT_EQ(r().script.sent[0].file, "C:/src/BackupInfoDB.xml");
  // One connection serves the whole sending, and it is closed once at the end.
  EXPECT_EQ(r().script.connect_calls, 1);
  EXPECT_FALSE(r().script.secure_asked);
  EXPECT_EQ(r().script.disconnects, 1);
}

TEST_F(backup_info_fixture, CandidateSubDirectoriesAreNumberedInListOrder) {
  start_with(true);
  info("src/b1");
  info("src/b2");
  info("src/excl");
  plat::make_dirs(host("src/empty"));
  // The link leads to a directory that does have a backup file, so its absence from the names
  // below shows that symbolic links are not followed.
  ASSERT_EQ(::symlink(host("src/b1").c_str(), host("src/linked").c_str()), 0);
  // The directory filter of the root excludes "excl".
  root_dir_c root("C:/src");
  root.set_filter_exclude(2, true);
  ASSERT_TRUE(root._add_expression(2, "C:/src/excl"));
  std::vector<std::string> names;
  ASSERT_TRUE(router->_get_candidate_backup_dir_list("C:/src", names, &root));
  // b1 and b2 remain: "excl" is filtered out, "empty" has no backup file and "linked" is a link.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"b1", "b2"}));
  // A directory that doesn't exist is an error, not an empty list.
  EXPECT_FALSE(router->_get_candidate_backup_dir_list("C:/nowhere", names, &root));

  // Without a filter in the configuration all three go, numbered 0, 1, 2.
  EXPECT_TRUE(router->send_Q5Q_backup_conf_file(&stop, 2));
  // The numbers and the targets are gathered apart, since the order in which the file system lists
  // b1, b2 and excl isn't fixed. Which number goes with which directory is left open.
  std::set<std::string> subs, remotes;
  for (auto& s : r().script.sent) {
    subs.insert(s.directory);
    remotes.insert(s.remote);
  }
  EXPECT_EQ(subs, (std::set<std::string>{"Q5Q/12_2_0_0", "Q5Q/12_2_0_1", "Q5Q/12_2_0_2"}));
  EXPECT_EQ(remotes, (std::set<std::string>{"C:/dst/b1", "C:/dst/b2", "C:/dst/excl"}));
}

TEST_F(backup_info_fixture, AFailedUtilityFailsUnlessTheSettingSaysOtherwise) {
  start_with(false);
  info("src");
  // The transfer itself succeeds and the kid answers with a nonzero result, which by default fails
  // the sending.
  r().script.results = {5};
  EXPECT_FALSE(router->send_Q5Q_backup_conf_file(&stop, 2));
  cfg_file_c cfg;
  cfg.add_value("StopSCIfMRVUtilityFailed", "False");
  // The first call used up the scripted answer, so it is queued again for the call made under the
  // setting.
  r().script.results = {5};
  EXPECT_TRUE(router->send_Q5Q_backup_conf_file(&stop, 2));
  // The note belongs to failed transfers; neither call had one.
  EXPECT_EQ(router->count_notes("ER00105"), 0u);
}

TEST_F(backup_info_fixture, ABrokenLinkReconnectsAPermanentErrorIsReported) {
  start_with(false);
  info("src");
  // The first send breaks the link. The second finds the queue empty and succeeds, hence two sends
  // and two connects for one file.
  r().script.codes = {zknet_connection_broken};
  EXPECT_TRUE(router->send_Q5Q_backup_conf_file(&stop, 2));
  EXPECT_EQ(r().script.sent.size(), 2u);
  EXPECT_EQ(r().script.connect_calls, 2);
  EXPECT_EQ(router->count_notes("ER00105"), 0u);

  r().script.sent.clear();
  // A full disk can't be cured by resending, so one attempt is made and one note names the file.
  r().script.codes = {zknet_not_enough_disk_space};
  EXPECT_FALSE(router->send_Q5Q_backup_conf_file(&stop, 2));
  EXPECT_EQ(r().script.sent.size(), 1u);
  ASSERT_EQ(router->count_notes("ER00105"), 1u);
  EXPECT_EQ(router->notes.back().params[0], "C:/src/BackupInfoDB.xml");
}

// A kid that refuses the file ends the sending at once; one that keeps failing
// with a link that stays up is sent to a bounded number of times.
TEST_F(backup_info_fixture, ARefusalEndsTheSendingAndPassingErrorsAreBounded) {
  start_with(false);
  info("src");
  // Only one code is queued, so a second attempt would have succeeded; the false result shows that
  // none was made.
  r().script.codes = {zknet_permission_denied};
  EXPECT_FALSE(router->send_Q5Q_backup_conf_file(&stop, 2));
  EXPECT_EQ(r().script.sent.size(), 1u);

  r().script.sent.clear();
  // 25 failures are more than the 20 sends expected, so it is the router's bound that ends the
  // loop and not the end of the script.
  r().script.codes.assign(25, zknet_timeout);
  EXPECT_FALSE(router->send_Q5Q_backup_conf_file(nullptr, 2));
  EXPECT_EQ(r().script.sent.size(), 20u);
}

TEST_F(backup_info_fixture, AStoppedScenarioEndsTheConnectAttempts) {
  start_with(false);
  info("src");
  // Two failures are queued but only one connect is expected: the stopped state is noticed after
  // the first, before another attempt. The stop event itself is not set here.
  r().script.connects = {zknet_connection_broken, zknet_connection_broken};
  router->stats.set_state(scenario_stats_c::st_stop, false);
  EXPECT_FALSE(router->send_Q5Q_backup_conf_file(&stop, 2));
  EXPECT_EQ(r().script.connect_calls, 1);
  EXPECT_TRUE(r().script.sent.empty());
}

TEST_F(backup_info_fixture, EveryChildInTurnUntilOneFails) {
  start_with(false);
  info("src");
  info("src2");
  // Host index 0 addresses all children. Each has two files to get, so the kids appear as 2, 2, 3,
  // 3.
  EXPECT_TRUE(router->send_Q5Q_backup_conf_file(&stop, 0));
  std::vector<uint64_t> kids;
  for (auto& s : r().script.sent) kids.push_back(s.kid);
  EXPECT_EQ(kids, (std::vector<uint64_t>{2, 2, 3, 3}));
  r().script.sent.clear();
  // The very first send fails, so neither the second file of host 2 nor anything for host 3 is
  // attempted.
  r().script.codes = {zknet_bad_app_params};
  EXPECT_FALSE(router->send_Q5Q_backup_conf_file(&stop, 0));
  EXPECT_EQ(r().script.sent.size(), 1u);
}
