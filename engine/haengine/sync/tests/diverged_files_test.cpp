// A former master's synchronisation from the younger direction: everything
// its jobs remove or replace is copied out first, the tree as it was, and
// the jobs still land; where no copy can be made the event does not run.
#include "sync/diverged_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host_root_fixture.h"
#include "sync/sync_job.h"
#include "sync_job_test_driver.h"

namespace {

// The executor's question before a change is passed on to the keeper, and the keeper's answer
// decides whether the event runs. With kept left null the answer is true, so the driver then
// behaves as one without a keeper.
class keeping_driver_c : public sync_test::test_driver_c {
 public:
  bool before_change(const sync_target_c& target, const sync_job_event_c& event) override {
    return !kept || kept->keep_before(target, event);
  }
  // Not owned: each test points it at a keeper on its own stack and must set it anew before the
  // next run once that keeper has gone out of scope.
  diverged_files_c* kept = nullptr;
};

class diverged_files_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("rep"));
    plat::make_dirs(host("other"));
  }
  // A fixed folder name, so the tests can work out where each copy must lie before any is made.
  std::string folder() const { return _root + "/ha_diverged/12/20270103T084512Z"; }
  // Where the kept copy of a name beneath root "C:/rep" lies.
  std::string kept(const std::string& rel) const { return folder() + "/drives/C/rep/" + rel; }
  // Takes a full host path, unlike content(), which takes a name beneath the host root. A file
  // that cannot be opened reads as an empty string.
  static std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static file_update_sync_event_c* update(const char* name, int64_t size) {
    auto* u = new file_update_sync_event_c(
        name, 1500000000, file_mode_c::s_file | file_mode_c::s_uwrite | file_mode_c::s_archive, true);
    u->size = size;
    return u;
  }
  // lstat rather than stat: a link counts as there even when its target is gone.
  static bool there(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
  }
  keeping_driver_c driver;
};

TEST_F(diverged_files_test, WhatTheJobsRemoveOrReplaceIsKeptAsItWas) {
  put("rep/gone", "accepted, never acknowledged");
  plat::make_dirs(host("rep/tree/deep"));
  put("rep/tree/deep/f", "deep in a removed tree");
  // The target is relative to rep/tree, so the link can only be kept truly as its text; the copy
  // is checked with readlink below.
  ASSERT_EQ(::symlink("deep/f", host("rep/tree/ln").c_str()), 0);
  put("rep/changed", "the old master's version");
  ::chmod(host("rep/changed").c_str(), 0640);
  // Set after the content is written, since a later write would move the time. The kept copy must
  // show this time and mode 0640, not those of the moment of copying.
  const timespec old_time[2] = {{1600000000, 0}, {1600000000, 0}};
  ::utimensat(AT_FDCWD, host("rep/changed").c_str(), old_time, 0);
  put("rep/in_the_way", "a file where the master has a directory");
  put("rep/onto", "renamed over");
  put("rep/source", "moved");
  plat::make_dirs(host("rep/stays"));
  put("rep/stays/inside", "not touched");
  put("rep/attrs", "only its attributes change");

  diverged_files_c keep(folder());
  driver.kept = &keep;
  sync_job_c job(0, true);
  // One entry for each update event, in the order the events are added: 4 bytes for changed, 6 for
  // in_the_way/x, 5 for the second change of changed and none for fresh. The sizes given to
  // update() must agree with these, and the other events take no entry.
  job.aggregate_file = sync_test::write_aggregate_data(_root + "/job.data", {{"new!"}, {"deeper"}, {"again"}, {}});
  job.add_event(new remove_sync_event_c("gone", false));
  job.add_event(new remove_sync_event_c("tree", true));
  job.add_event(update("changed", 4));
  // The name in the event is new, but a file stands where its parent directory must be. That file
  // is what gets replaced, so the copy is expected under in_the_way and not under in_the_way/x.
  job.add_event(update("in_the_way/x", 6));
  // The event's own name is the destination and source_name the file that moves. The old content
  // of onto is lost and must be kept; source merely changes its name and is not.
  auto* rn = new rename_sync_event_c("onto", false);
  rn->source_name = "source";
  job.add_event(rn);
  // The directory exists already, so the event replaces nothing and no copy of it or of what is
  // inside is expected.
  job.add_event(new create_dir_sync_event_c("stays", 1400000000, file_mode_c::s_dir | file_mode_c::s_uwrite));
  job.add_event(new change_attr_sync_event_c("attrs", 1300000000, file_mode_c::s_file | file_mode_c::s_uwrite));
  // A second change of a name already kept leaves the first version.
  job.add_event(update("changed", 5));
  job.add_event(update("fresh", 0));
  ASSERT_TRUE(sync_job_executor_c(&driver).execute_job(job)) << testing::PrintToString(driver.notes);

  // The jobs landed.
  EXPECT_FALSE(there(host("rep/gone")));
  EXPECT_FALSE(there(host("rep/tree")));
  EXPECT_EQ(content("rep/changed"), "again");
  EXPECT_EQ(content("rep/in_the_way/x"), "deeper");
  EXPECT_EQ(content("rep/onto"), "moved");
  // What they took, byte for byte, with its times and modes.
  EXPECT_EQ(text_of(kept("gone")), "accepted, never acknowledged");
  EXPECT_EQ(text_of(kept("tree/deep/f")), "deep in a removed tree");
  // readlink writes no terminator: the zeroed array and the byte held back from its size end the
  // string.
  char link[64] = {};
  ASSERT_GT(::readlink(kept("tree/ln").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "deep/f");
  EXPECT_EQ(text_of(kept("changed")), "the old master's version");
  struct stat st{};
  ASSERT_EQ(::stat(kept("changed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(text_of(kept("in_the_way")), "a file where the master has a directory");
  EXPECT_EQ(text_of(kept("onto")), "renamed over");
  // Nothing of what stays or only changes its attributes, nothing new.
  for (const char* name : {"stays", "attrs", "source", "fresh"}) EXPECT_FALSE(there(kept(name))) << name;
  // Files and links count, directories do not: gone, tree/deep/f, tree/ln, changed, in_the_way and
  // onto make six. The second change of changed adds nothing.
  EXPECT_EQ(keep.count(), 6u);
  EXPECT_EQ(keep.folder(), folder());
}

TEST_F(diverged_files_test, NothingReplacedLeavesNoFolderAndASecondRunAFolderOfItsOwn) {
  {
    diverged_files_c keep(folder());
    driver.kept = &keep;
    sync_job_c job(0, true);
    job.aggregate_file = sync_test::write_aggregate_data(_root + "/job.data", {{}});
    job.add_event(update("fresh", 0));
    ASSERT_TRUE(sync_job_executor_c(&driver).execute_job(job));
    // The folder is made only with the first copy: until then its name reads as empty and not even
    // the parent ha_diverged exists.
    EXPECT_EQ(keep.count(), 0u);
    EXPECT_EQ(keep.folder(), "");
    EXPECT_FALSE(there(_root + "/ha_diverged"));
  }
  // Both runs are given the same folder name. The second finds it taken by the first and keeps its
  // copy under the name with "-2" added. The suffix serves as the removed file's content too,
  // which ties each copy to its own run.
  for (const char* expected : {"", "-2"}) {
    put("rep/again", expected);
    diverged_files_c keep(folder());
    driver.kept = &keep;
    sync_job_c job(0, true);
    job.add_event(new remove_sync_event_c("again", false));
    ASSERT_TRUE(sync_job_executor_c(&driver).execute_job(job));
    EXPECT_EQ(keep.folder(), folder() + expected);
    EXPECT_EQ(text_of(keep.folder() + "/drives/C/rep/again"), expected);
  }
}

TEST_F(diverged_files_test, AnEventWhoseCopyCannotBeMadeDoesNotRun) {
  put("rep/precious", "only here");
  // The host root's folder is a file: no copy can be made.
  std::ofstream(_root + "/ha_diverged") << "in the way";
  diverged_files_c keep(folder());
  driver.kept = &keep;
  // A single attempt, matched by the single note expected below.
  driver.settings.attempt_limit = 1;
  sync_job_c job(0, true);
  job.add_event(new remove_sync_event_c("precious", false));
  EXPECT_FALSE(sync_job_executor_c(&driver).execute_job(job));
  EXPECT_EQ(content("rep/precious"), "only here");
  ASSERT_EQ(driver.notes.size(), 1u);
  // rfind from position 0 finds the text only at the very start, so this compares the note's id
  // and leaves its parameters open.
  EXPECT_EQ(driver.notes[0].rfind("ER00127|", 0), 0u) << driver.notes[0];
  EXPECT_EQ(keep.count(), 0u);
}

}  // namespace
