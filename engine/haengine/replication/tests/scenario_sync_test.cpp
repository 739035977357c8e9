// The scenario as its synchronisation sees it through the router: the tree
// and this host's roots from the configuration, notifications and changes not
// applied through the router's own calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replication/scenario_sync.h"
#include "router_fixture.h"

namespace router_test {
namespace {

// What the scenario object adds; none of it is asked here.
class sync_view_d : public router_sync_scenario_c {
 public:
  using router_sync_scenario_c::router_sync_scenario_c;
  void handle_report(const std::string&, int32_t, uint64_t, const std::string&) override {}
  void clear_replication_queues() override {}
  void suspend_journal_execution() override {}
  void drop_superseded_journals() override {}
  void resume_file_processing(bool, bool) override {}
  void clear_txf() override {}
  void check_on_opened_transactions() override {}
  void turn_notification_mode(bool) override {}
  void bookmark_modif_during_sync_replicated(uint64_t, uint64_t, bool) override {}
  void on_start_sync_with_parent() override {}
  sync_capture_i* capture() override { return nullptr; }
  snapshot_builder_i* new_snapshot_builder(sync_manager_c&) override { return nullptr; }
};

TEST_F(router_fixture, SyncViewReadsTheTreeAndThisHostsRoots) {
  start(scenario(node(1, node(2, node(4, "") + node(5, ""), false, root_dir("C:/data")) + node(3, ""))));
  sync_view_d view(*router);
  EXPECT_EQ(view.kids(), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(view.hosts_after_master(), (std::vector<uint64_t>{2, 4, 5, 3}));
  EXPECT_EQ(view.host_count(), 5u);
  EXPECT_EQ(view.host_name(5), "h5");
  EXPECT_EQ(view.root_dirs(), (std::vector<std::string>{"C:/data"}));
  const sync_report_c::conf_s report = view.report_conf(4);
  EXPECT_EQ(report.host_index, 4u);
  EXPECT_EQ(report.parent_root_paths, (std::vector<std::string>{"C:/data"}));
}

TEST_F(router_fixture, SyncViewTellsThroughTheRouter) {
  start();
  sync_view_d view(*router);
  view.notifications().notify("IR00001", {"x"});
  EXPECT_EQ(router->count_notes("IR00001"), 1u);
  // A change synchronisation could not apply puts this host out of step, told once.
  view.change_not_applied("C:/data/a.txt", "access denied");
  view.change_not_applied("C:/data/b.txt", "access denied");
  EXPECT_EQ(router->count_notes("WR00404"), 1u);
  EXPECT_TRUE(router->is_out_of_step(2));
}

}  // namespace
}  // namespace router_test
