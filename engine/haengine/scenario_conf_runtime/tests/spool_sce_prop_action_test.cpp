/*
 * Checks what happens when the spool directory of a host changes. The check refuses directories
 * that cannot serve and compares the spool's size and the free space with their thresholds; the
 * update moves the journals and the spool. Tests call on_host first, then give_spool where a
 * spool's size or move matters, and write the directory into the received configuration before the
 * action is built. The results are read from the failure texts, the reported row, the recorded
 * journal moves and the scenario object's spool_dir.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prop_action_fixture.h"
#include "scenario_conf/vkf_rows.h"
#include "utl/root_dir.h"
#include "utl/utl_n.h"

namespace {

using namespace prop_action_test;

constexpr uint32_t application_full_system = 11;

class spool_action_test : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    // Row 10 is the free space threshold. At 0 for both hosts, the disk the tests run on cannot
    // decide their outcome; the free space test sets its own value.
    for (uint64_t h : {1, 2}) set_host(*received, 10, h, "0");
  }
  // Runs only the check for a host that on_host has already been called with, and returns the code
  // of perform. Failures are added to the caller's list. The reported row tells which setting is
  // blamed, which need not be the directory.
  int32_t verify(uint64_t host, sce_prop_failures_t& failures, int32_t* reported = nullptr) {
    auto a = action(false, host_row::spool_directory, host, host == 1 ? 0xFFFFFFFEull : 1);
    EXPECT_TRUE(a->is_relevant());
    const int32_t code = a->perform(failures, true);
    if (reported) *reported = a->get_reported_index();
    return code;
  }
};

struct usable_case_s {
  const char* name;
  uint64_t host;
  bool full_system;
  const char* root;
  const char* spool;
  // The directory as the failure names it; null: usable.
  const char* refused;
};

TEST_F(spool_action_test, DirectoriesTheSpoolCannotUse) {
  // Paths are compared by whole components, ignoring letter case and the kind of separator:
  // D:\database2 begins like D:\data but lies beside it. A way through .. is followed first, so
  // D:\x\..\data\spool counts as inside D:\data, yet the failure names it as it was entered. The
  // root itself is allowed.
  const std::vector<usable_case_s> cases = {
      {"inside the master's root", 1, false, "D:\\data", "D:\\data\\spool", "D:\\data\\spool"},
      {"beside the master's root, same prefix", 1, false, "D:\\data", "D:\\database2", nullptr},
      {"inside a root given with a separator", 1, false, "D:/data/", "d:\\DATA\\spool", "d:\\DATA\\spool"},
      {"the root itself", 1, false, "D:/data", "D:\\data", nullptr},
      {"inside the master's root by way of ..", 1, false, "D:\\data", "D:\\x\\..\\data\\spool",
       "D:\\x\\..\\data\\spool"},
      {"beside the master's root by way of ..", 1, false, "D:\\data", "D:\\data\\..\\spool", nullptr},
      {"a replica's item is not held to the master's roots", 2, false, "D:/data", "D:\\data\\spool", nullptr},
      {"a whole volume of a full system", 2, true, "D:/data", "C:\\", "C:"},
      {"a directory of a full system", 2, true, "D:/data", "C:\\spool", nullptr},
  };
  for (const usable_case_s& c : cases) {
    SCOPED_TRACE(c.name);
    on_host(c.host);
    // All cases share one received configuration, so each writes the application anew. Mode and
    // product are passed back unchanged.
    received->set_header(received->config_mode(), received->product(),
                         c.full_system ? application_full_system : 0, false);
    // The root is set for host 1 even where the spool is the replica's, which shows that host 2 is
    // not held to it.
    ASSERT_TRUE(received->set_root_dir(0, 1, root_dir_c(c.root)));
    set_host(*received, host_row::spool_directory, c.host, c.spool);
    sce_prop_failures_t failures;
    const int32_t code = verify(c.host, failures);
    if (!c.refused) {
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(failures.empty());
    } else {
      EXPECT_EQ(code, 2);
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0], std::string("CR00007 ") + c.refused);
    }
  }
}

TEST_F(spool_action_test, SpoolLargerThanTheThreshold) {
  test_scenario_c& s = on_host(2);
  s.give_spool((_root + "/spool").c_str());
  // The spool now counts 6000 MB, so a threshold of 7000 passes and 5000 fails. A threshold of 0
  // passes too and so sets no limit.
  s.stats.spool_stats()->increase_size(6000ll * 1048576);
  set_host(*received, host_row::spool_directory, 2, "D:\\spool2");
  struct {
    const char* threshold;
    const char* id;
  } cases[] = {{"0", nullptr}, {"7000", nullptr}, {"5000", "ER00002"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    set_host(*received, 9, 2, c.threshold);
    sce_prop_failures_t failures;
    int32_t reported = -1;
    const int32_t code = verify(2, failures, &reported);
    if (!c.id) {
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(failures.empty());
      continue;
    }
    EXPECT_EQ(code, 2);
    EXPECT_EQ(reported, 9);
    ASSERT_EQ(failures.size(), 1u);
    char text[64] = {};
    // The text names the threshold, not the spool's size: 5000 * 1048576 = 5242880000 bytes.
    EXPECT_EQ(failures[0], std::string("ER00002 ") + utl_n::bytes_as_text(5242880000ull, text));
  }
}

TEST_F(spool_action_test, FreeSpaceBelowTheThreshold) {
  on_host(2).give_spool((_root + "/spool").c_str());
  set_host(*received, host_row::spool_directory, 2, "D:\\spool2");
  // This is the largest 64-bit value, more than any disk has free. It would wrap if multiplied in
  // that width, and the check must still fail.
  set_host(*received, 10, 2, "18446744073709551615");
  sce_prop_failures_t failures;
  int32_t reported = -1;
  EXPECT_EQ(verify(2, failures, &reported), 2);
  EXPECT_EQ(reported, 10);
  EXPECT_EQ(ids(failures), std::vector<std::string>{"ER00003"});
}

TEST_F(spool_action_test, MovingTheSpool) {
  test_scenario_c& s = on_host(1);
  s.give_spool((_root + "/spool").c_str());
  set_host(*running, host_row::spool_directory, 1, "D:\\Spool\\One");

  // Only the letter case differs: nothing moves.
  set_host(*received, host_row::spool_directory, 1, "d:\\spool\\one");
  sce_prop_failures_t failures;
  EXPECT_EQ(action(false, host_row::spool_directory, 1)->perform(failures, false), 0);
  EXPECT_TRUE(runtime.journal_moves.empty());
  // The spool object was given a path unlike either configured directory, so finding it unchanged
  // proves that no move took place.
  EXPECT_EQ(s.spool_dir(), _root + "/spool");

  // The master's journals follow, then the spool.
  set_host(*received, host_row::spool_directory, 1, "D:\\spool\\two");
  EXPECT_EQ(action(false, host_row::spool_directory, 1)->perform(failures, false), 0);
  EXPECT_TRUE(failures.empty());
  ASSERT_EQ(runtime.journal_moves.size(), 1u);
  EXPECT_EQ(runtime.journal_moves[0].second, "D:\\spool\\two");
  // The journals get the configured directory itself, while the spool goes to a subdirectory named
  // after scenario 4711 and host 1.
  EXPECT_EQ(s.spool_dir(), "D:\\spool\\two/spool/4711_1");

  // Journals that cannot move fail the update, yet the spool still moves.
  runtime.journals_move = false;
  // No apply_to_conf is called in this test, so the running value is brought up to date by hand.
  set_host(*running, host_row::spool_directory, 1, "D:\\spool\\two");
  set_host(*received, host_row::spool_directory, 1, "D:\\spool\\three");
  EXPECT_EQ(action(false, host_row::spool_directory, 1)->perform(failures, false), 2);
  EXPECT_EQ(failures, std::vector<std::string>{"ER09002 D:\\spool\\three"});
  EXPECT_EQ(s.spool_dir(), "D:\\spool\\three/spool/4711_1");
}

TEST_F(spool_action_test, ReplicaSpoolDoesNotMoveJournals) {
  on_host(2);  // no spool: the scenario object refuses
  set_host(*received, host_row::spool_directory, 2, "D:\\elsewhere");
  sce_prop_failures_t failures;
  EXPECT_EQ(action(false, host_row::spool_directory, 2, 1)->perform(failures, false), 2);
  // ER09002 also reports journals that cannot move, so it is the empty list that shows the refusal
  // came from the spool.
  EXPECT_TRUE(runtime.journal_moves.empty());
  EXPECT_EQ(ids(failures), std::vector<std::string>{"ER09002"});
}

}  // namespace
