// In disk mode a scenario's start deletes its synchronisation-state file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "disk_run_mode.h"
#include "host_root_fixture.h"
#include "platform/fs.h"
#include "remove_tree.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_file.h"
#include "test_process.h"

namespace {

// Maps the drives C: and D: into the test's host root, so that the files a scenario start deletes
// can be created and checked as ordinary files.
class ScenarioStatsDiskMode : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(ha_test::set_disk_run_mode());
    // With this mapping "D:/r/a" is the folder drives/D/r/a under the test root, the same place
    // that drive("D/r/a") names. It is written before the scenario is loaded.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    auto* t = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(t->load_from_text(
        ha_test::scenario_file({.id = 12}, "",
                               ha_test::repl_node(1, ha_test::root_dir("C:/a"),
                                                 ha_test::repl_node(2, ha_test::root_dir("D:/r/a") + ha_test::root_dir("D:/r/b", "8"))))
            .c_str()));
    conf = std::make_unique<scenario_conf_c>(t);
    conf->_build_host_tree(nullptr);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the configuration goes first, while the index tables it was loaded
    // with are still set.
    conf.reset();
    scenario_conf_env().index_tables = nullptr;
    host_root_fixture::TearDown();
  }
  std::string drive(const std::string& rel) const { return _root + "/drives/" + rel; }
  void put_file(const std::string& rel) {
    // `rel` must contain a slash. Without one, rfind() gives npos, substr() returns the whole
    // name, and a directory would be made where the file should go.
    plat::make_dirs(drive(rel.substr(0, rel.rfind('/'))));
    std::ofstream(drive(rel)) << "<stats_saver ScenarioID=\"12\"/>";
  }
  std::unique_ptr<scenario_conf_c> conf;
};

}  // namespace

TEST_F(ScenarioStatsDiskMode, InitDeletesOnlyItsOwnFileUnderItsFirstRootDirectory) {
  // Each file differs from the target in at most one respect: the second belongs to scenario 13,
  // and the third lies under host 2's second root directory. Only the first matches scenario 12
  // and the first root of host 2.
  for (const char* f : {"D/r/a/.qv/12_stats.xml", "D/r/a/.qv/13_stats.xml", "D/r/b/.qv/12_stats.xml"}) put_file(f);
  scenario_stats_c stats(12, 2);
  stats.init(conf.get(), nullptr);
  EXPECT_FALSE(exists(drive("D/r/a/.qv/12_stats.xml")));
  EXPECT_TRUE(exists(drive("D/r/a/.qv/13_stats.xml")));
  EXPECT_TRUE(exists(drive("D/r/b/.qv/12_stats.xml")));

  // A ".qv" that is a link leads nowhere outside the root.
  put_file("D/outside/12_stats.xml");
  // The real ".qv" folder still holds scenario 13's file and has to go first, because symlink()
  // fails when its path already exists.
  ASSERT_TRUE(ha_test::remove_tree(drive("D/r/a/.qv")));
  ASSERT_EQ(::symlink(drive("D/outside").c_str(), drive("D/r/a/.qv").c_str()), 0);
  // Through the link, the path of the state file now leads to D/outside/12_stats.xml. That file
  // must survive a second init(), although its name matches scenario 12.
  stats.init(conf.get(), nullptr);
  EXPECT_TRUE(exists(drive("D/outside/12_stats.xml")));
}
