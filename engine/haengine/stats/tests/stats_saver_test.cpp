#include "stats/stats_saver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs_probe.h"
#include "host_root_fixture.h"
#include "platform/fault_fs.h"
#include "platform/fs.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_file.h"
#include "trace_capture_scope.h"
#include "utl/file_handle.h"
#include "utl/file_mode.h"
#include "utl/xml_document.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

using ha_test::repl_node;
using ha_test::root_dir;

namespace {

using attributes_t = std::map<std::string, std::string>;

class StateFiles : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    // The master has three root directories, replica 2 only two.
    conf = load(repl_node(1, root_dir("C:/a", "1") + root_dir("C:/b", "2") + root_dir("C:/c", "3"),
                          repl_node(2, root_dir("D:/r/a", "1") + root_dir("D:/r/b", "2"))));
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
    for (const char* d : {"C/a", "C/b", "C/c", "D/r/a", "D/r/b"}) plat::make_dirs(_root + "/drives/" + d);
  }
  void TearDown() override {
    conf.reset();
    scenario_conf_env().index_tables = nullptr;
    host_root_fixture::TearDown();
  }
  static std::unique_ptr<scenario_conf_c> load(const std::string& hosts) {
    auto* t = new mixed_vkf_xml_tree_c();
    EXPECT_TRUE(t->load_from_text(ha_test::scenario_file({.id = 12, .name = "S12"}, "", hosts).c_str()));
    auto c = std::make_unique<scenario_conf_c>(t);
    c->_build_host_tree(nullptr);
    return c;
  }
  std::string drive(const std::string& rel) const { return _root + "/drives/" + rel; }
  void write(const std::string& rel, const std::string& text) {
    plat::make_dirs(drive(rel.substr(0, rel.rfind('/'))));
    std::ofstream(drive(rel)) << text;
  }
  // The root's children: name and attributes.
  std::vector<std::pair<std::string, attributes_t>> children(const std::string& rel) {
    std::vector<std::pair<std::string, attributes_t>> out;
    xml_tree_ct<xml_item_c> tree;
    std::ifstream in(drive(rel));
    std::stringstream s;
    s << in.rdbuf();
    if (!tree.load_from_str(s.str().c_str(), xml_declared(s.str().c_str()), true) || !tree.root()) return out;
    for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
      attributes_t a;
      for (const char* name : {"HostIndex", "ScenarioID", "ScenarioName", "State", "IsSyncReplicated",
                               "IsSyncReplicatedTime"})
        if (const char* v = c->attribute_text(name)) a[name] = v;
      out.emplace_back(c->name(), a);
    }
    return out;
  }
  std::unique_ptr<scenario_conf_c> conf;
};

attributes_t scenario(const char* state, const char* synced = nullptr, const char* time = nullptr,
                      const char* id = "12") {
  attributes_t a{{"HostIndex", "2"}, {"ScenarioID", id}, {"ScenarioName", id == std::string("12") ? "S12" : "x"},
                 {"State", state}};
  if (synced) a["IsSyncReplicated"] = synced, a["IsSyncReplicatedTime"] = time;
  return a;
}

}  // namespace

TEST_F(StateFiles, OperationsOverTheRootDirectories) {
  const std::string other = R"(<stats_saver><Scenario HostIndex="2" ScenarioID="99" ScenarioName="x" State="Stop"/></stats_saver>)";
  struct case_s {
    const char* name;
    std::string before;  // stats.xml of both root directories before; empty: none
    std::function<bool(stats_saver_ex_c&)> steps;
    attributes_t after;
  } cases[] = {
      {"running", "", [](stats_saver_ex_c& s) { return s.set_state(2, true); }, scenario("Running")},
      {"stopped", "", [](stats_saver_ex_c& s) { return s.set_state(2, true) && s.set_state(2, false); },
       scenario("Stop")},
      {"Sync kept while running is asked", "",
       [](stats_saver_ex_c& s) { return s.save_sync_state(2, false, 100) && s.set_state(2, true); },
       scenario("Sync", "False", "100")},
      {"sync in any case", R"(<stats_saver><Scenario HostIndex="2" ScenarioID="12" ScenarioName="S12" State="sYNC"/></stats_saver>)",
       [](stats_saver_ex_c& s) { return s.set_state(2, true); }, scenario("sYNC")},
      {"synchronised", "",
       [](stats_saver_ex_c& s) { return s.save_sync_state(2, false, 100) && s.save_sync_state(2, true, 200); },
       scenario("Running", "True", "200")},
      {"another scenario's element updated in place", other,
       [](stats_saver_ex_c& s) { return s.set_state(2, true); }, scenario("Running", nullptr, nullptr, "99")},
      {"a document that no longer parses is replaced", "<stats_saver><Scen",
       [](stats_saver_ex_c& s) { return s.set_state(2, false); }, scenario("Stop")},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"D/r/a", "D/r/b"}) {
      ::unlink(drive(std::string(d) + "/.qv_zk_prefix/stats.xml").c_str());
      if (!c.before.empty()) write(std::string(d) + "/.qv_zk_prefix/stats.xml", c.before);
    }
    stats_saver_ex_c saver(conf.get(), 2);
    EXPECT_TRUE(c.steps(saver));
    for (const char* d : {"D/r/a", "D/r/b"}) {
      const auto got = children(std::string(d) + "/.qv_zk_prefix/stats.xml");
      ASSERT_EQ(got.size(), 1u) << d;
      EXPECT_EQ(got[0].first, "Scenario") << d;
      EXPECT_EQ(got[0].second, c.after) << d;
      // Hidden and normal.
      EXPECT_EQ(zk_get_file_attributes((std::string("D:") + (d + 1) + "/.qv_zk_prefix").c_str(), nullptr) &
                    zk_attr_hidden,
                zk_attr_hidden);
    }
    EXPECT_FALSE(exists(drive("D/r/c")));  // the master's third directory is not this host's
  }
}

TEST_F(StateFiles, SynchronisationStateFileHoldsOneRecordPerHost) {
  stats_saver_c saver(conf.get(), 2, ".qv");
  utl_stream_c path;
  ASSERT_NE(saver.get_file_path(path), nullptr);
  EXPECT_STREQ(path.c_str(), "D:/r/a/.qv/12_stats.xml");
  EXPECT_TRUE(saver.save_sync_state(2, false, 10));
  EXPECT_TRUE(saver.save_sync_state(3, true, 20));
  EXPECT_TRUE(saver.save_sync_state(2, true, 30));
  const auto got = children("D/r/a/.qv/12_stats.xml");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "host");
  EXPECT_EQ(got[0].second, (attributes_t{{"HostIndex", "2"}, {"IsSyncReplicated", "True"}, {"IsSyncReplicatedTime", "30"}}));
  EXPECT_EQ(got[1].second, (attributes_t{{"HostIndex", "3"}, {"IsSyncReplicated", "True"}, {"IsSyncReplicatedTime", "20"}}));
  EXPECT_EQ(zk_get_file_attributes("D:/r/a/.qv", nullptr) & zk_attr_hidden, zk_attr_hidden);
  saver.remove_file();
  EXPECT_FALSE(exists(drive("D/r/a/.qv/12_stats.xml")));
  EXPECT_FALSE(exists(drive("D/r/b/.qv")));  // the first root directory only
}

TEST_F(StateFiles, ALinkedStateDirectoryIsRefused) {
  plat::make_dirs(drive("D/outside"));
  ASSERT_EQ(::symlink(drive("D/outside").c_str(), drive("D/r/a/.qv_zk_prefix").c_str()), 0);
  trace_capture_c trace;
  stats_saver_ex_c saver(conf.get(), 2);
  EXPECT_FALSE(saver.set_state(2, true));
  EXPECT_FALSE(exists(drive("D/outside/stats.xml")));
  EXPECT_TRUE(trace.holds("D:/r/a/.qv_zk_prefix is not a directory of its own: refused"));
  EXPECT_FALSE(saver.save_sync_state(2, true, 5));  // every directory tried: the second is written
  EXPECT_EQ(children("D/r/b/.qv_zk_prefix/stats.xml").size(), 1u);
  stats_saver_lock_c lock(12, "D:/r/a");
  EXPECT_FALSE(lock.writer_lock());
  EXPECT_FALSE(exists(drive("D/outside/state.lock")));
}

TEST_F(StateFiles, RootDirectoriesThatDoNotExistYetAreMadeWithTheirParents) {
  std::filesystem::remove_all(drive("D/r"));
  stats_saver_ex_c saver(conf.get(), 2);
  EXPECT_TRUE(saver.set_state(2, true));
  for (const char* d : {"D/r/a", "D/r/b"}) EXPECT_EQ(children(std::string(d) + "/.qv_zk_prefix/stats.xml").size(), 1u) << d;
  std::filesystem::remove_all(drive("D/r"));
  stats_saver_c sync(conf.get(), 2, ".qv");
  EXPECT_TRUE(sync.save_sync_state(2, true, 7));
  EXPECT_EQ(children("D/r/a/.qv/12_stats.xml").size(), 1u);
  std::filesystem::remove_all(drive("D/r"));
  { stats_saver_lock_c lock(12, "D:/r/a"); EXPECT_TRUE(lock.writer_lock()); }
  EXPECT_TRUE(exists(drive("D/r/a/.qv_zk_prefix/state.lock")));

  // A level on the way that is a link is not followed.
  std::filesystem::remove_all(drive("D/r"));
  plat::make_dirs(drive("D/outside"));
  ASSERT_EQ(::symlink(drive("D/outside").c_str(), drive("D/r").c_str()), 0);
  trace_capture_c trace;
  stats_saver_ex_c linked(conf.get(), 2);
  EXPECT_FALSE(linked.set_state(2, true));
  EXPECT_FALSE(exists(drive("D/outside/a")));
  EXPECT_TRUE(trace.holds("The root directory D:/r/a is reached through a link or a file: refused"));
}

TEST_F(StateFiles, TheNewerOfTheOwnAndTheParentsStateFile) {
  const auto file = [](const char* state, const char* extra) {
    return std::string(R"(<stats_saver><Scenario HostIndex="2" ScenarioID="12" State=")") + state + "\" " + extra +
           "/></stats_saver>";
  };
  struct case_s {
    const char* name;
    std::string own, parent;  // empty: none
    bool ok;
    int state;
    bool synced;
  } cases[] = {
      {"neither", "", "", false, 3, false},
      {"own only", file("Running", R"(IsSyncReplicated="True" IsSyncReplicatedTime="5")"), "", true, 0, true},
      {"parent newer", file("Running", R"(IsSyncReplicatedTime="5")"), file("sync", R"(IsSyncReplicatedTime="6")"),
       true, 2, false},
      {"own newer", file("Stop", R"(IsSyncReplicatedTime="7")"), file("Running", R"(IsSyncReplicated="True" IsSyncReplicatedTime="6")"),
       true, 1, false},
      {"parent without a time loses the tie", "", file("Running", R"(IsSyncReplicated="True")"), true, 3, false},
      {"own without State", file("x", "").replace(file("x", "").find("State"), 5, "Other"), "", false, 3, false},
      {"unknown state text", file("Paused", ""), "", true, 3, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(drive("D/r/a/.qv_zk_prefix/stats.xml").c_str());
    ::unlink(drive("D/r/.qv_zk_prefix/stats.xml").c_str());
    if (!c.own.empty()) write("D/r/a/.qv_zk_prefix/stats.xml", c.own);
    if (!c.parent.empty()) write("D/r/.qv_zk_prefix/stats.xml", c.parent);
    stats_saver_ex_c saver(conf.get(), 2);
    int state = -1;
    bool synced = false;
    EXPECT_EQ(saver.get_sync_state(state, synced), c.ok);
    if (c.ok) {
      EXPECT_EQ(state, c.state);
      EXPECT_EQ(synced, c.synced);
    }
  }
  // A drive's root is its own parent.
  stats_saver_ex_c top(load(repl_node(1, root_dir("C:/a"), repl_node(2, root_dir("D:/")))).get(), 2);
  utl_stream_c parent, own;
  ASSERT_TRUE(top.get_parent_file_path(parent));
  EXPECT_STREQ(parent.c_str(), "D:/.qv_zk_prefix/stats.xml");
  EXPECT_STREQ(top.get_file_path(own), "D:/.qv_zk_prefix/stats.xml");
  // A root directory just below the host's "/" has "/" as its parent.
  stats_saver_ex_c below_top(nullptr, 2);
  below_top.set_root_dir("/no-such-root-of-the-tests");
  ASSERT_TRUE(below_top.get_parent_file_path(parent));
  EXPECT_STREQ(parent.c_str(), "/.qv_zk_prefix/stats.xml");
  int state = -1;
  bool synced = true;
  EXPECT_FALSE(below_top.get_sync_state(state, synced));
  EXPECT_EQ(state_from_text("RUNNING"), 0);
  EXPECT_EQ(state_from_text("stop"), 1);
  EXPECT_EQ(state_from_text(""), 3);
}

TEST_F(StateFiles, TheWriterLockIsTakenOncePerRootDirectory) {
  auto& mgr = stats_saver_mgr_c::instance();
  const size_t before = mgr.count();
  ASSERT_TRUE(mgr.create_lock(conf.get(), 2));
  EXPECT_EQ(mgr.count(), before + 1);
  EXPECT_TRUE(exists(drive("D/r/a/.qv_zk_prefix/state.lock")));
  // Another scenario whose root directory differs only in case: nothing opened.
  auto twin = load(repl_node(1, root_dir("C:/a"), repl_node(2, root_dir("d:/R/A"))));
  EXPECT_TRUE(mgr.create_lock(twin.get(), 2));
  EXPECT_EQ(mgr.count(), before + 1);
  EXPECT_FALSE(exists(drive("d")));
  // Held: another writer fails, a reader succeeds.
  stats_saver_lock_c other(12, "D:/r/a");
  EXPECT_TRUE(other.lock_file_exists());
  EXPECT_FALSE(other.writer_lock());
  EXPECT_TRUE(other.reader_lock());
  other.unlock();
  EXPECT_FALSE(mgr.create_lock(load(repl_node(1, root_dir("C:/a"), repl_node(2, ""))).get(), 2));
  EXPECT_TRUE(mgr.release_lock(conf.get(), 2));
  EXPECT_EQ(mgr.count(), before);
  EXPECT_TRUE(other.writer_lock());
}

TEST_F(StateFiles, AFailedWriteLeavesThePreviousFileWhole) {
  stats_saver_ex_c saver(conf.get(), 2);
  ASSERT_TRUE(saver.set_state(2, true));
  for (plat::fs_step_e step : {plat::fs_step_e::write, plat::fs_step_e::sync, plat::fs_step_e::rename}) {
    SCOPED_TRACE(plat::fs_step_name(step));
    plat::fault_fs_c faults;
    faults.add({step, "*/.qv_zk_prefix/*", step == plat::fs_step_e::write ? ENOSPC : EIO, 1, 0});
    plat::fs_scope_c installed(faults);
    EXPECT_FALSE(saver.set_state(2, false));
    EXPECT_EQ(children("D/r/a/.qv_zk_prefix/stats.xml").at(0).second.at("State"), "Running");
    std::vector<std::string> names;
    ASSERT_TRUE(plat::real_fs().list_dir(drive("D/r/a/.qv_zk_prefix").c_str(), &names));
    EXPECT_EQ(names, std::vector<std::string>{"stats.xml"});  // no temporary left
  }
  // A text the disk takes in two short writes is whole.
  {
    plat::fault_fs_c faults;
    faults.add({plat::fs_step_e::write, "*/.qv_zk_prefix/*", plat::fs_short_write, 1, 1});
    plat::fs_scope_c installed(faults);
    ASSERT_TRUE(saver.set_state(2, true));
    EXPECT_EQ(faults.failures(), 1u);
    EXPECT_EQ(children("D/r/a/.qv_zk_prefix/stats.xml").at(0).second.at("State"), "Running");
  }
  // The new text is on disk before its name replaces the old file.
  fs_probe_c probe;
  {
    plat::fs_scope_c installed(probe);
    ASSERT_TRUE(saver.set_state(2, false));
  }
  const std::vector<std::string> steps = probe.durable();
  ASSERT_EQ(steps.size(), 4u);  // two root directories
  EXPECT_EQ(steps[0].rfind("sync ", 0), 0u) << steps[0];
  EXPECT_NE(steps[0].find(".tmp"), std::string::npos) << steps[0];
  EXPECT_EQ(steps[1].rfind("rename ", 0), 0u) << steps[1];
  EXPECT_EQ(children("D/r/a/.qv_zk_prefix/stats.xml").at(0).second.at("State"), "Stop");
}

TEST_F(StateFiles, AFifoPlantedInTheStateDirectoryIsNotOpened) {
  // Anyone with access to the root may leave one; opening it would wait for a writer for ever.
  for (const char* name : {"stats.xml", "state.lock"}) {
    SCOPED_TRACE(name);
    plat::make_dirs(drive("D/r/a/.qv_zk_prefix"));
    const std::string planted = drive(std::string("D/r/a/.qv_zk_prefix/") + name);
    ::unlink(planted.c_str());
    ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    stats_saver_ex_c saver(conf.get(), 2);
    int state = -1;
    bool synced = false;
    stats_saver_lock_c lock(12, "D:/r/a");
    if (std::string(name) == "stats.xml") {
      EXPECT_FALSE(saver.get_sync_state(state, synced));
      // Replaced by a file of the engine's.
      EXPECT_TRUE(saver.set_state(2, true));
      EXPECT_EQ(children("D/r/a/.qv_zk_prefix/stats.xml").at(0).second.at("State"), "Running");
    } else {
      EXPECT_TRUE(lock.lock_file_exists());
      EXPECT_FALSE(lock.writer_lock());
      EXPECT_FALSE(lock.reader_lock());
    }
    ::unlink(planted.c_str());
  }
}

namespace {

// Swaps the lock file for a link to outside right after it was opened beneath
// its directory: what another user of the root could do at that moment.
class swapping_fs_c : public plat::fault_fs_c {
 public:
  std::string lock_path, outside;
  int open_beneath(int dirfd, const char* rel, int flags, unsigned mode) override {
    const int fd = plat::fault_fs_c::open_beneath(dirfd, rel, flags, mode);
    if (fd >= 0 && std::string(rel) == "state.lock" && !lock_path.empty()) {
      ::unlink(lock_path.c_str());
      EXPECT_EQ(::symlink(outside.c_str(), lock_path.c_str()), 0);
    }
    return fd;
  }
};

}  // namespace

TEST_F(StateFiles, ALockFileSwappedForALinkIsNeitherFollowedNorEmptied) {
  const std::string outside = drive("D/outside.txt");
  std::ofstream(outside) << "keep";
  stats_saver_lock_c lock(12, "D:/r/a");
  for (bool writer : {true, false}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    ::unlink(drive("D/r/a/.qv_zk_prefix/state.lock").c_str());
    std::ofstream(drive("D/r/a/.qv_zk_prefix/state.lock")).flush();
    swapping_fs_c swapping;
    swapping.lock_path = drive("D/r/a/.qv_zk_prefix/state.lock");
    swapping.outside = outside;
    {
      plat::fs_scope_c installed(swapping);
      EXPECT_FALSE(lock.lock(writer));
    }
    std::ifstream in(outside);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
  }
}
