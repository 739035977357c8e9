// The directory-snapshot provider's flags as the master's snapshot builder
// applies them: a quiet verification walking the frozen copy and saving what it
// built (3), a run that takes the saved snapshots instead (6), and a root whose
// copy cannot be walked marking the provider failed.
#include <fstream>
#include <sstream>

#include "snap_test_support.h"
#include "snapshot_builder_support.h"
#include "sync/oob_paths.h"

using snap_test::spooled_s;

namespace {

// The live root and the frozen copy hold different file names, so the names in a snapshot tell
// which of the two was walked.
class provider_test : public snap_test::builder_fixture {
 protected:
  void SetUp() override {
    builder_fixture::SetUp();
    put_file("data/live.txt", "live");
    put_file("frozen/a.txt", "frozen a");
    put_file("frozen/b.txt", "frozen b");
    make({"C:/data"}, {"D:/data"}, 1);
    driver->set_out_of_band(true);
    stats->set_sync_vs_verif(false);
  }
  // Kid 0 here is the id the provider's callback answers for and the one get_snapshot() is asked
  // about.
  snapshot_build_s parent() {
    snapshot_build_s b;
    b.digests = false;
    b.acl_digests = true;
    b.streams = true;
    b.parent_side = true;
    b.kid = 0;
    return b;
  }
  // Leaves out the root record, whose name is empty, and sorts the rest so that lists from two
  // runs can be compared directly.
  std::vector<std::string> names(z_spool_file_c* f) {
    std::vector<probe_c::rec_s> rs;
    probe_c p;
    EXPECT_TRUE(p.read_all(reinterpret_cast<spooled_s*>(f)->path, &rs));
    std::vector<std::string> out;
    for (const auto& r : rs)
      if (!r.name.empty()) out.push_back(r.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string bytes(const std::string& engine_path) {
    // Drops the three characters of the drive prefix: C:/spool/x is read from spool/x below the
    // host root.
    std::ifstream in(host(engine_path.substr(3)), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts whole lines in a log that keeps growing through a test, so a second run's count
  // includes the first run's lines.
  size_t count(const std::string& line) {
    auto log = rec.log_copy();
    return size_t(std::count(log.begin(), log.end(), line));
  }
  // The provider must be set before start(), and the result is fetched once the builder is idle.
  // The checks are EXPECT because gtest's ASSERT cannot be used in a function that returns a
  // value; callers test the pointer for null themselves.
  z_spool_file_c* run(dir_snapshot_provider_i& p) {
    builder().set_provider(&p);
    EXPECT_TRUE(builder().start(parent()));
    EXPECT_TRUE(wait_idle());
    EXPECT_TRUE(p.finished);
    bool failed = false;
    return builder().get_snapshot(0, &failed, false);
  }

  std::string frozen = "C:/frozen";
  // The callback reads frozen when it is called, so a test can point the provider elsewhere until
  // the build starts. Ids other than 0 get no copy.
  oob_dir_snapshot_provider_c provider{"C:/spool", [this](uint64_t id, std::string* out) {
                                         if (id != 0) return false;
                                         *out = frozen;
                                         return true;
                                       }};
};

TEST_F(provider_test, AQuietVerificationWalksTheFrozenCopyAndSavesItsSnapshot) {
  provider.flags = dir_snapshot_provider_i::flag_quiet_verification | dir_snapshot_provider_i::flag_walk_copy;
  z_spool_file_c* snap = run(provider);
  ASSERT_NE(snap, nullptr);
  EXPECT_FALSE(provider.failed);
  const std::vector<std::string> walked = names(snap);
  EXPECT_NE(std::find(walked.begin(), walked.end(), "a.txt"), walked.end()) << "the copy, not the live root";
  EXPECT_EQ(std::find(walked.begin(), walked.end(), "live.txt"), walked.end());
  EXPECT_EQ(count("verification_mode 0 false"), 0u) << "flag 1 leaves the kids alone";
  std::string saved;
  ASSERT_TRUE(provider.get_file_name(1, 0, &saved));
  EXPECT_EQ(bytes(saved), bytes(reinterpret_cast<spooled_s*>(snap)->path)) << "saved without flag 4";

  // Flag 4: the saved snapshot stands for the copy, whatever the copy holds now.
  put_file("frozen/c.txt", "later");
  // c.txt was added after the first run, so a fresh walk would list three files; getting the
  // earlier two shows the saved snapshot was used.
  provider.flags = dir_snapshot_provider_i::flag_walk_copy | dir_snapshot_provider_i::flag_use_saved;
  z_spool_file_c* again = run(provider);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(names(again), walked);
  // The first run logged none, so this one line comes from the second run.
  EXPECT_EQ(count("verification_mode 0 false"), 1u) << "without flag 1 the kids go to verification";
}

TEST_F(provider_test, WithoutTheOutOfBandFlagTheLiveRootIsWalked) {
  driver->set_out_of_band(false);
  // The provider still asks for the copy; the driver's out-of-band setting alone decides that the
  // live root is walked.
  provider.flags = dir_snapshot_provider_i::flag_walk_copy;
  z_spool_file_c* snap = run(provider);
  ASSERT_NE(snap, nullptr);
  const std::vector<std::string> walked = names(snap);
  EXPECT_NE(std::find(walked.begin(), walked.end(), "live.txt"), walked.end());
}

TEST_F(provider_test, ACopyThatCannotBeWalkedMarksTheProviderFailed) {
  // No such directory is made. The steps of run() are repeated here because run() keeps the failed
  // result of get_snapshot() to itself.
  frozen = "C:/missing";
  provider.flags = dir_snapshot_provider_i::flag_quiet_verification | dir_snapshot_provider_i::flag_walk_copy;
  bool failed = false;
  builder().set_provider(&provider);
  ASSERT_TRUE(builder().start(parent()));
  ASSERT_TRUE(wait_idle());
  // finished means the build is over, not that it worked: both marks are set here.
  EXPECT_TRUE(provider.finished);
  EXPECT_TRUE(provider.failed);
  EXPECT_EQ(builder().get_snapshot(0, &failed, false), nullptr);
  EXPECT_TRUE(failed);
}

}  // namespace
