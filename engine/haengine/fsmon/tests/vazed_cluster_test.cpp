// Change capture on a failover-cluster node: each cluster group's disks form
// one volume group with one driver observer (the host's cluster list).
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "fsmon/fsmon.h"
#include "fsmon/fsmon_group.h"
#include "platform/cluster.h"
#include "utl/message.h"
#include "utl/root_dir.h"
#include "vazed_fixture.h"

namespace {

class cluster_notes_c : public notifier_i {
 public:
  void post(int64_t scenario_id, uint64_t, const char* id, const std::vector<std::string>& params) override {
    std::string s = std::to_string(scenario_id) + ":" + id;
    for (const auto& p : params) s += "|" + p;
    std::lock_guard<std::mutex> g(_mu);
    all.push_back(s);
  }
  void post(int64_t, uint64_t, const message_c&) override {}
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> g(_mu);
    return all;
  }

 private:
  std::mutex _mu;
  std::vector<std::string> all;
};

}  // namespace

class vazed_cluster_test : public vazed_fixture {
 protected:
  bool run(fsmon_c& m, uint32_t id, const std::string& root) {
    root_dir_c r(root.c_str());
    fsmon_c::run_options_s o;
    return m.run_scenario(id, {&r}, o, "C:/spool", {}, false);
  }
};

TEST_F(vazed_cluster_test, a_cluster_groups_disks_form_the_volume_group) {
  ASSERT_TRUE(plat::set_cluster_groups({{"Files", {"C:\\"}}}));
  cluster_notes_c notes;
  fsmon_c m(&notes);
  ASSERT_TRUE(m._init()) << log_text();
  fsmon_group_c* g = m.find_group("C:/data");
  ASSERT_NE(g, nullptr);
  EXPECT_NE(g->find_drive("C:/"), nullptr);
  // A second look finds the group complete: nothing is added.
  ASSERT_TRUE(m._init_on_cluster());
  EXPECT_EQ(m.find_group("C:/data"), g);
  ASSERT_TRUE(run(m, 21, "C:/data")) << log_text();
  EXPECT_TRUE(m.stop_scenario(21, true));
}

TEST_F(vazed_cluster_test, a_root_outside_every_cluster_group_finds_no_volume_group) {
  ASSERT_TRUE(plat::set_cluster_groups({{"Files", {"C:\\"}}, {"Gone", {"Q:\\"}}}));
  cluster_notes_c notes;
  fsmon_c m(&notes);
  // A disk the host does not have fails the look at the cluster; the groups
  // before it stay.
  EXPECT_FALSE(m._init_on_cluster());
  EXPECT_NE(m.find_group("C:/data"), nullptr);
  // Outside a cluster the first root's drive would be taken by itself; on a
  // node only the cluster's groups count.
  ASSERT_TRUE(plat::set_cluster_groups({{"Files", {"D:\\"}}}));
  fsmon_c other(&notes);
  EXPECT_FALSE(run(other, 22, "C:/data"));
  const auto all = notes.taken();
  EXPECT_NE(std::find(all.begin(), all.end(), "22:CR00078|C:/data"), all.end());
}
