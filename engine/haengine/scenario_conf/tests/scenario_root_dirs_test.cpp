#include <gtest/gtest.h>

#include <string>

#include "scenario_conf/conf_env.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/scenario_conf.h"
#include "generic_conf_fixture.h"
#include "scenario_test_support.h"
#include "trace_capture_scope.h"
#include "utl/path.h"

namespace {

using namespace scenario_test;

class scenario_root_dirs_test : public scenario_fixture_c {
 protected:
  // "path#id" of every root directory of every host.
  std::string dirs() {
    std::string out;
    for (uint64_t h = 1; h; h = conf->next_host_index(h)) {
      out += std::to_string(h) + ":";
      for (uint64_t k = 0; k < conf->root_dir_count(h); ++k)
        out += std::string(" ") + conf->get_root_dir_path(k, h) + "#" + std::to_string(conf->get_root_dir(k, h)->id());
      out += ";";
    }
    return out;
  }
};

TEST_F(scenario_root_dirs_test, Reading) {
  EXPECT_EQ(dirs(), "1: C:/m/a#7 C:/m/b#8;2: C:/r2/a#7 #8;3: C:/r3/a#7 #8;");
  EXPECT_EQ(conf->master_root_dir_count(), 2u);
  EXPECT_STREQ(conf->get_root_dir_path(2, 1), "");
  EXPECT_STREQ(conf->get_root_dir_path(0, 9), "");
  EXPECT_EQ(conf->get_root_dir(2, 1), nullptr);
  EXPECT_EQ(conf->get_root_dir_by_id(8, 2), conf->get_root_dir(1, 2));
  EXPECT_EQ(conf->get_root_dir_by_id(9, 2), nullptr);

  root_dir_c copy;
  EXPECT_TRUE(conf->copy_root_dir_by_id(7, 3, copy));
  EXPECT_STREQ(copy.path(), "C:/r3/a");
  EXPECT_FALSE(conf->copy_root_dir(5, 1, copy));

  char buffer[path_n::max_path];
  EXPECT_TRUE(conf->get_root_dir_tmp_path(0, 1, buffer));
  EXPECT_STREQ(buffer, "C:/m/a/.zktmp");
  EXPECT_TRUE(conf->get_root_dir_tmp_path(7, 1, buffer));
  EXPECT_STREQ(buffer, "/.zktmp");
}

TEST_F(scenario_root_dirs_test, SetRootDirReconcilesIds) {
  // Inconsistent IDs: refused, nothing changes.
  root_dir_c nine("C:/new");
  nine.set_id(9);
  const std::string before = text();
  {
    trace_capture_c trace;
    EXPECT_FALSE(conf->set_root_dir(0, 1, nine));
    EXPECT_TRUE(trace.holds("Internal, Unable to set RootDir data for inconsistent ID 7 != 9"));
  }
  EXPECT_EQ(text(), before);
  {
    trace_capture_c trace;
    EXPECT_FALSE(conf->set_root_dir(5, 2, nine));
    EXPECT_TRUE(trace.holds("Internal, Unable to find source RootDir #5, for host #2"));
  }

  // A source without ID keeps the target's; the master's path fills the
  // replicas' empty paths and leaves their own alone.
  root_dir_c plain("C:/m/c");
  plain._add_expression(0, "*.bak");
  EXPECT_TRUE(conf->set_root_dir(1, 1, plain));
  EXPECT_TRUE(conf->set_root_dir(0, 1, root_dir_c("C:/m/z")));
  EXPECT_EQ(dirs(), "1: C:/m/z#7 C:/m/c#8;2: C:/r2/a#7 C:/m/c#8;3: C:/r3/a#7 C:/m/c#8;");
  const std::string after = text();
  EXPECT_NE(after.find("<data label=\"Path\" val=\"C:/m/c\""), std::string::npos);
  EXPECT_NE(after.find("val=\"*.bak\""), std::string::npos);
}

TEST_F(scenario_root_dirs_test, SetRootDirGivesIdsWhereNoneExist) {
  load(scenario_text(host_node(1, "m", root_dir("C:/m", "0"), host_node(2, "r", root_dir("", "0"), ""))), 2);
  EXPECT_TRUE(conf->set_root_dir(0, 1, root_dir_c("C:/m/n")));
  const uint32_t id = conf->get_root_dir(0, 1)->id();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(conf->get_root_dir(0, 2)->id(), id);
  EXPECT_STREQ(conf->get_root_dir_path(0, 2), "C:/m/n");
  EXPECT_NE(text().find("<data label=\"ID\" val=\"" + std::to_string(id) + "\""), std::string::npos);
}

TEST_F(scenario_root_dirs_test, Removing) {
  EXPECT_FALSE(conf->remove_root_dir_by_id(99));
  EXPECT_FALSE(conf->remove_root_dir(2));
  EXPECT_TRUE(conf->remove_root_dir_by_id(7));
  EXPECT_EQ(dirs(), "1: C:/m/b#8;2: #8;3: #8;");
  const std::string t = text();
  EXPECT_EQ(t.find("C:/m/a"), std::string::npos);
  EXPECT_EQ(t.find("C:/r3/a"), std::string::npos);
  // The scenario re-read from its text has the same root directories.
  const std::string kept = dirs();
  load(t);
  EXPECT_EQ(dirs(), kept);
}

TEST_F(scenario_root_dirs_test, AutoCreatedDirs) {
  const std::string db1 = root_dir("C:/db1", "5", true);
  const std::string db2 = root_dir("C:/db2", "6", true);
  load(scenario_text(host_node(1, "m", db1 + root_dir("C:/m/a", "7") + db2 + root_dir("C:/m/b", "8"),
                          host_node(2, "r", db1 + root_dir("", "7") + db2 + root_dir("", "8"), ""))), 2);
  array_ct<root_dir_c> fresh;
  fresh.add(new root_dir_c("C:/db3"));
  {
    // New ones need the definition's item: refused before anything goes.
    generic_conf_test::without_generic_configurator_c no_configurator;
    trace_capture_c trace;
    EXPECT_FALSE(conf->set_auto_created_dirs(fresh));
    EXPECT_EQ(conf->master_root_dir_count(), 4u);
  }
  // With the definition the new one goes to every host, its path on the master.
  ASSERT_NE(generic_conf_test::shared_generic_conf(), nullptr);
  scenario_conf_env().index_tables = &tables;
  ASSERT_TRUE(conf->set_auto_created_dirs(fresh));
  const uint32_t id = conf->get_root_dir(2, 1)->id();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(dirs(), "1: C:/m/a#7 C:/m/b#8 C:/db3#" + std::to_string(id) + ";2: #7 #8 #" + std::to_string(id) + ";");
  EXPECT_TRUE(conf->get_root_dir(2, 1)->is_auto_created());
  EXPECT_TRUE(conf->get_root_dir(2, 2)->is_auto_created());
  fresh.delete_all();
  EXPECT_TRUE(conf->set_auto_created_dirs(fresh));
  EXPECT_EQ(dirs(), "1: C:/m/a#7 C:/m/b#8;2: #7 #8;");
  EXPECT_EQ(text().find("C:/db"), std::string::npos);
}

TEST_F(scenario_root_dirs_test, AddRootDirOnEveryHost) {
  ASSERT_NE(generic_conf_test::shared_generic_conf(), nullptr);
  scenario_conf_env().index_tables = &tables;
  const uint32_t id = conf->add_root_dir("C:/new");
  ASSERT_NE(id, 0u);
  const std::string n = std::to_string(id);
  EXPECT_EQ(dirs(), "1: C:/m/a#7 C:/m/b#8 C:/new#" + n + ";2: C:/r2/a#7 #8 #" + n + ";3: C:/r3/a#7 #8 #" + n + ";");
  // The scenario re-read from its text has the same root directories.
  const std::string kept = dirs();
  load(text());
  EXPECT_EQ(dirs(), kept);
}

}  // namespace
