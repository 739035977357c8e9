#include "sync/sync_job_executor.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "fs_probe.h"
#include "host_root_fixture.h"
#include "platform/byte_order.h"
#include "platform/named_streams.h"
#include "platform/reboot.h"
#include "platform/reparse.h"
#include "sync/in_place_mark.h"
#include "sync/reparse_points.h"
#include "sync/sync_job.h"
#include "sync_job_test_driver.h"
#include "utl/config.h"
#include "utl/file_handle.h"

namespace {

using sync_test::test_driver_c;

class executor_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("rep"));
    plat::make_dirs(host("other"));
  }
  std::string rep(const std::string& rel) const { return host("rep/" + rel); }
  // An aggregate data file: each file's chunks, then a zero length.
  std::string data_file(const std::vector<std::vector<std::string>>& files) {
    return sync_test::write_aggregate_data(_root + "/job.data", files);
  }
  static file_update_sync_event_c* update(const char* name, int64_t size, uint32_t extra_mode = 0) {
    auto* u = new file_update_sync_event_c(name, 1500000000, file_mode_c::s_file | file_mode_c::s_uwrite |
                                                                 file_mode_c::s_archive | extra_mode,
                                           true);
    u->size = size;
    return u;
  }
  struct stat stat_of(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  test_driver_c driver;
};

TEST_F(executor_test, EveryEventTypeLandsOnTheReplica) {
  put("rep/old", "x");
  plat::make_dirs(rep("olddir/deep"));
  put("rep/olddir/deep/f", "x");
  put("rep/torename", "moved");
  put("rep/g", "g");
  put("rep/sp", "in the way");
  put("rep/bd", "written by the transfer");
  put("other/a", "linked");

  sync_job_c job(0, true);
  job.aggregate_file = data_file({{"hello ", "world"}, {"second"}});
  auto* dir = new create_dir_sync_event_c("emptydir", 1400000000, file_mode_c::s_dir | file_mode_c::s_uwrite);
  dir->mtime_ns = 400;
  job.add_event(dir);
  auto* f = update("sub/f", 11);
  f->mtime_ns = 500;
  f->uid = 4242;
  f->gid = 4343;
  job.add_event(f);
  job.add_event(update("ro", 6, 0));
  static_cast<file_update_sync_event_c*>(job.events()[2])->mode.set_zkmode(file_mode_c::s_file);
  job.add_event(new remove_sync_event_c("old", false));
  job.add_event(new remove_sync_event_c("olddir", true));
  auto* attrs = new change_attr_sync_event_c("g", 1300000000, file_mode_c::s_file | file_mode_c::s_uwrite |
                                                                 file_mode_c::s_hidden);
  attrs->mtime_ns = 300;
  job.add_event(attrs);
  auto* acl =
      new acl_sync_event_c("g", 1300000000, file_mode_c::s_file | file_mode_c::s_uwrite | file_mode_c::s_hidden);
  acl->mtime_ns = 300;
  job.add_event(acl);
  job.add_event(new file_cancel_sync_event_c("missing/sub/x", true));
  auto* ln = new sym_link_sync_event_c("ln", 1200000000, file_mode_c::s_link | file_mode_c::s_file);
  ln->link = "*(&/sub/f";
  ln->mtime_ns = 200;
  job.add_event(ln);
  auto* jn = new sym_link_sync_event_c("jn", 1200000000, file_mode_c::s_link | file_mode_c::s_dir);
  jn->link = "-)#C:/other";
  job.add_event(jn);
  auto* rel = new sym_link_sync_event_c("rel", 1200000000, file_mode_c::s_link | file_mode_c::s_file);
  rel->link = "-(&..\\other\\a";
  job.add_event(rel);
  auto* hl = new update_hlink_sync_event_c("hl", true);
  hl->link = "a";
  hl->link_root_index = 1;
  job.add_event(hl);
  auto* rn = new rename_sync_event_c("renamed", false);
  rn->source_name = "torename";
  job.add_event(rn);
  auto* sp = new special_file_sync_event_c("sp", 1, file_mode_c::s_file);
  sp->device = 0x801;
  job.add_event(sp);
  auto* bd = new bin_diff_sync_event_c("bd", 1100000000, file_mode_c::s_file | file_mode_c::s_uwrite, nullptr);
  bd->size = 23;
  bd->mtime_ns = 100;
  job.add_event(bd);

  sync_job_executor_c exec(&driver);
  EXPECT_TRUE(exec.execute_job(job));
  EXPECT_TRUE(driver.notes.empty()) << driver.notes.front();
  EXPECT_TRUE(driver.waits.empty());
  EXPECT_EQ(driver.reported.size(), job.events().size());

  EXPECT_TRUE(S_ISDIR(stat_of(rep("emptydir")).st_mode));
  EXPECT_EQ(stat_of(rep("emptydir")).st_mtime, 1400000000);
  // Each time to its fraction of a second.
  EXPECT_EQ(stat_of(rep("emptydir")).st_mtim.tv_nsec, 400);
  EXPECT_EQ(stat_of(rep("sub/f")).st_mtim.tv_nsec, 500);
  EXPECT_EQ(stat_of(rep("g")).st_mtim.tv_nsec, 300);
  EXPECT_EQ(stat_of(rep("bd")).st_mtim.tv_nsec, 100);
  EXPECT_EQ(stat_of(rep("ro")).st_mtim.tv_nsec, 0);
  EXPECT_EQ(stat_of(rep("ln")).st_mtime, 1200000000);
  EXPECT_EQ(stat_of(rep("ln")).st_mtim.tv_nsec, 200);
  EXPECT_EQ(content("rep/sub/f"), "hello world");
  const struct stat fst = stat_of(rep("sub/f"));
  EXPECT_EQ(fst.st_mtime, 1500000000);
  EXPECT_EQ(fst.st_uid, 4242u);
  EXPECT_EQ(fst.st_gid, 4343u);
  EXPECT_EQ(content("rep/ro"), "second");
  EXPECT_EQ(stat_of(rep("ro")).st_mode & 0222, 0u);  // read-only
  EXPECT_FALSE(exists(rep("old")));
  EXPECT_FALSE(exists(rep("olddir")));
  EXPECT_EQ(stat_of(rep("g")).st_mtime, 1300000000);
  EXPECT_NE(zk_get_file_attributes(rep("g").c_str(), nullptr) & zk_attr_hidden, 0u);
  EXPECT_EQ(content("rep/missing/sub/x"), "");
  char target[512] = {};
  ASSERT_GT(::readlink(rep("ln").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), rep("sub/f"));
  std::fill(std::begin(target), std::end(target), 0);
  ASSERT_GT(::readlink(rep("jn").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), host("other"));
  std::fill(std::begin(target), std::end(target), 0);
  ASSERT_GT(::readlink(rep("rel").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), "../other/a");
  plat::reparse_info_s info;
  ASSERT_TRUE(plat::get_reparse_info(rep("jn"), &info));
  EXPECT_EQ(info.kind, plat::reparse_kind_junction);
  // Both answer the reparse data a Windows replica would hold.
  struct {
    const char* name;
    uint32_t tag;
    const char* substitute;
  } links[] = {{"ln", plat::IO_REPARSE_TAG_SYMLINK, "\\?" "?\\C:\\rep\\sub\\f"},
               {"jn", plat::IO_REPARSE_TAG_MOUNT_POINT, "\\?" "?\\C:\\other"},
               {"rel", plat::IO_REPARSE_TAG_SYMLINK, "..\\other\\a"}};
  for (const auto& l : links) {
    uint32_t tag = l.tag;
    std::vector<uint8_t> data;
    ASSERT_TRUE(file_manipulation_n::get_reparse_point(rep(l.name).c_str(), &tag, nullptr, &data, nullptr));
    EXPECT_EQ(tag, l.tag);
    std::string substitute;
    ASSERT_TRUE(file_manipulation_n::reparse_substitute_name(tag, data, &substitute));
    EXPECT_EQ(substitute, l.substitute) << l.name;
  }
  EXPECT_EQ(stat_of(rep("hl")).st_ino, stat_of(host("other/a")).st_ino);
  EXPECT_EQ(content("rep/renamed"), "moved");
  EXPECT_FALSE(exists(rep("torename")));
  EXPECT_FALSE(exists(rep("sp")));  // no node is made from a peer's record
  EXPECT_EQ(content("rep/bd"), "written by the transfer");
  EXPECT_EQ(stat_of(rep("bd")).st_mtime, 1100000000);
  // Removes and attribute changes count no data; updates count their size.
  EXPECT_EQ(driver.stat_events, 7u);
  EXPECT_EQ(driver.stat_bytes, 11u + 6u + 23u);
  // The flush after the jobs looks at what they wrote: every event's name, and
  // the name a rename left.
  EXPECT_EQ(driver.written,
            (std::vector<std::string>{"0:emptydir", "0:sub/f", "0:ro", "0:old", "0:olddir", "0:g", "0:g",
                                      "0:missing/sub/x", "0:ln", "0:jn", "0:rel", "0:hl", "0:renamed", "0:torename",
                                      "0:sp", "0:bd"}));
}

// The permission bits a Linux master's records state exactly land as they
// are on every road (a file made, a file rewritten, a directory made, the
// attributes of an entry alone), after its owner, whose change would take
// set-user-id and set-group-id away; a mode without them keeps the
// attribute word's rule (read-only alone).
TEST_F(executor_test, ExactPermissionsLandOnEveryRoadAfterTheOwner) {
  put("rep/old", "old bytes");
  put("rep/attrs", "a");
  plat::make_dirs(rep("attrdir"));
  ASSERT_EQ(::chmod(rep("old").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(rep("attrs").c_str(), 0644), 0);
  const auto exact = [](mode_t st_mode) {
    file_mode_c m;
    m.set_hostmode(S_ISDIR(st_mode) ? zk_attr_directory : zk_attr_normal);
    m.take_exact_permissions(st_mode);
    return m.mode();
  };
  struct case_s {
    const char* name;
    mode_t wanted;  // the entry's mode afterwards
    std::function<sync_job_event_c*()> event;
  };
  const std::vector<case_s> cases{
      {"new", 0100600, [&] { return update("new", 3, 0); }},
      {"old", 0104751, [&] { return update("old", 3, 0); }},
      {"newdir", 0042750,
       [&] { return new create_dir_sync_event_c("newdir", 1400000000, exact(0042750)); }},
      {"attrs", 0100444, [&] { return new change_attr_sync_event_c("attrs", 1300000000, exact(0100444)); }},
      {"attrdir", 0041733, [&] { return new change_attr_sync_event_c("attrdir", 1300000000, exact(0041733)); }},
  };
  sync_job_c job(0, true);
  job.aggregate_file = data_file({{"abc"}, {"xyz"}});
  for (const case_s& c : cases) {
    auto* e = static_cast<change_attr_sync_event_c*>(c.event());
    if (e->get_type() == sync_job_event_c::update_file_t) e->mode.set_zkmode(exact(c.wanted));
    e->uid = 4242;
    e->gid = 4343;
    job.add_event(e);
  }
  sync_job_executor_c exec(&driver);
  EXPECT_TRUE(exec.execute_job(job));
  EXPECT_TRUE(driver.notes.empty()) << driver.notes.front();
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    const struct stat st = stat_of(rep(c.name));
    EXPECT_EQ(st.st_mode, c.wanted) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  EXPECT_EQ(content("rep/old"), "xyz");
}

// An event whose master file changed or went before the event was made knows
// its time to the second only: a replica time within that second keeps its
// fraction (a journal set it exactly), one in another second is set.
TEST_F(executor_test, ATimeKnownToTheSecondOnlyLeavesTheFractionOfThatSecond) {
  const struct {
    const char* name;
    int64_t seconds;
    uint32_t ns;
    int64_t want_seconds;
    long want_ns;
  } cases[] = {
      {"unknown, the same second", 1300000000, change_attr_sync_event_c::mtime_ns_unknown, 1300000000, 777},
      {"unknown, another second", 1300000001, change_attr_sync_event_c::mtime_ns_unknown, 1300000001, 0},
      {"a whole second, known", 1300000000, 0, 1300000000, 0},
      {"known", 1300000000, 5, 1300000000, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("rep/t", "t");
    const struct timespec was[2] = {{0, UTIME_OMIT}, {1300000000, 777}};
    ASSERT_EQ(::utimensat(AT_FDCWD, rep("t").c_str(), was, 0), 0);
    sync_job_c job(0, true);
    auto* e = new change_attr_sync_event_c("t", c.seconds, file_mode_c::s_file | file_mode_c::s_uwrite);
    e->mtime_ns = c.ns;
    job.add_event(e);
    sync_job_executor_c exec(&driver);
    EXPECT_TRUE(exec.execute_job(job));
    EXPECT_EQ(stat_of(rep("t")).st_mtim.tv_sec, c.want_seconds);
    EXPECT_EQ(stat_of(rep("t")).st_mtim.tv_nsec, c.want_ns);
  }
}

TEST_F(executor_test, AnEventInUseIsRetriedThenReportedWhileLaterEventsGoOn) {
  put("rep/locked", "old");
  const int held = ::open(rep("locked").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  driver.settings.attempt_limit = 3;
  driver.settings.pass_interval_ms = 7;
  sync_job_c job(0, true);
  job.aggregate_file = data_file({{"new"}, {"after"}});
  job.add_event(update("locked", 3));
  job.add_event(update("after", 5));
  sync_job_executor_c exec(&driver);
  EXPECT_FALSE(exec.execute_job(job));
  ::close(held);
  EXPECT_EQ(job.events()[0]->attempts, 3u);
  EXPECT_EQ(driver.waits, (std::vector<uint32_t>{7, 7}));
  EXPECT_EQ(driver.notes, (std::vector<std::string>{"ER00127|Update File|C:/rep/locked"}));
  EXPECT_EQ(driver.not_applied, std::vector<std::string>{"C:/rep/locked"});
  EXPECT_EQ(content("rep/locked"), "old");
  // Applied in the first pass, with its own data, and counted once.
  EXPECT_EQ(content("rep/after"), "after");
  EXPECT_EQ(driver.reported.size(), 1u);
  EXPECT_EQ(driver.stat_events, 1u);
  EXPECT_EQ(driver.stat_bytes, 5u);
}

// A copy whose blocks were written in place is complete with its
// block-difference event, or with the update of a whole file written over it
// (a later synchronisation of another kind), from the transport or from the
// job's data: the time is set and the mark goes; a change of attributes alone
// leaves the mark (its blocks may still be mixed).
TEST_F(executor_test, TheBlockDifferenceEventCompletesACopyWrittenInPlace) {
  for (const char* name : {"bd", "whole", "aggregated", "plain"}) {
    put(std::string("rep/") + name, "mixed blocks");
    const int fd = ::open(rep(name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(in_place_mark_n::set(fd));
    ::close(fd);
  }
  sync_job_c job(0, true);
  job.add_event(new bin_diff_sync_event_c("bd", 1100000000, file_mode_c::s_file | file_mode_c::s_uwrite, nullptr));
  job.add_event(new change_attr_sync_event_c("plain", 1100000000, file_mode_c::s_file | file_mode_c::s_uwrite));
  sync_job_c transported(0, false);
  transported.add_event(
      new file_update_sync_event_c("whole", 1100000000, file_mode_c::s_file | file_mode_c::s_uwrite, false));
  sync_job_c aggregated(0, true);
  aggregated.aggregate_file = data_file({{"all new"}});
  aggregated.add_event(update("aggregated", 7));
  sync_job_executor_c exec(&driver);
  EXPECT_TRUE(exec.execute_job(job));
  EXPECT_TRUE(exec.execute_job(transported));
  EXPECT_TRUE(exec.execute_job(aggregated));
  EXPECT_EQ(stat_of(rep("bd")).st_mtime, 1100000000);
  for (const char* whole : {"bd", "whole", "aggregated"})
    EXPECT_FALSE(in_place_mark_n::is_marked(rep(whole).c_str())) << whole;
  EXPECT_EQ(content("rep/aggregated"), "all new");
  EXPECT_TRUE(in_place_mark_n::is_marked(rep("plain").c_str()));
  EXPECT_TRUE(driver.not_applied.empty());
}

// Aggregated data replaces whatever stands at the name: a longer file, an
// empty one or none.
TEST_F(executor_test, AggregatedDataReplacesTheWholeFile) {
  put("rep/longer", "a much longer old content");
  put("rep/empty", "");
  sync_job_c job(0, true);
  job.aggregate_file = data_file({{"new"}, {"two"}, {"three"}});
  job.add_event(update("longer", 3));
  job.add_event(update("empty", 3));
  job.add_event(update("fresh", 5));
  sync_job_executor_c exec(&driver);
  EXPECT_TRUE(exec.execute_job(job));
  EXPECT_EQ(content("rep/longer"), "new");
  EXPECT_EQ(content("rep/empty"), "two");
  EXPECT_EQ(content("rep/fresh"), "three");
}

// A file found at a name is written over in place (no truncate to 0 first:
// one write step less, its blocks kept) only when the driver has kept the
// pass's names for a crash before the flush, asked once before the first such
// file's first byte; refused, or never asked for new files, each is emptied as before.
TEST_F(executor_test, FilesFoundAreWrittenOverInPlaceOnlyOnceTheDriverKeptTheirNames) {
  struct case_s {
    const char* what;
    bool keeps;
    std::vector<std::pair<std::string, std::string>> old_new;  // old "" = none there
    std::vector<int> write_steps;                              // each file's, in order
    size_t asked;
  };
  const case_s cases[] = {
      {"kept", true, {{"", "fresh"}, {"abcdef", "ABCDEF"}, {"a much longer old content", "new"}, {"ab", "ABCDEF"}},
       {1, 1, 2, 1}, 1},
      {"refused", false, {{"", "fresh"}, {"abcdef", "ABCDEF"}, {"a much longer old content", "new"}, {"ab", "ABCDEF"}},
       {1, 2, 2, 2}, 1},
      {"all new", true, {{"", "one"}, {"", "two"}}, {1, 1}, 0},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(rep(""));
    plat::make_dirs(rep("d"));
    sync_test::test_driver_c d;
    d.keep_overwrites = c.keeps;
    sync_job_c job(0, true);
    std::vector<std::vector<std::string>> data;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.old_new.size(); ++i) {
      const std::string name = "d/f" + std::to_string(i);
      if (!c.old_new[i].first.empty()) put("rep/" + name, c.old_new[i].first);
      data.push_back({c.old_new[i].second});
      names.push_back(name);
      job.add_event(update(name.c_str(), int64_t(c.old_new[i].second.size())));
    }
    job.aggregate_file = data_file(data);
    std::map<std::string, int> steps;
    bool asked_first = true;
    fs_probe_c probe;
    probe.before = [&](plat::fs_step_e step, const std::string& path) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (step != plat::fs_step_e::write || path != std::filesystem::weakly_canonical(rep(names[i])).string()) continue;
        if (!c.old_new[i].first.empty() && d.overwrites.empty()) asked_first = false;
        ++steps[names[i]];
      }
    };
    {
      plat::fs_scope_c scope(probe);
      EXPECT_TRUE(sync_job_executor_c(&d).execute_job(job));
    }
    EXPECT_TRUE(asked_first);
    ASSERT_EQ(d.overwrites.size(), c.asked);
    if (c.asked) {
      // Those not yet applied when the first file found there came.
      size_t found = 0;
      while (c.old_new[found].first.empty()) ++found;
      EXPECT_EQ(d.overwrites[0].second, std::vector<std::string>(names.begin() + long(found), names.end()));
      EXPECT_EQ(std::filesystem::weakly_canonical(d.overwrites[0].first), std::filesystem::weakly_canonical(host("rep")));
    }
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(content("rep/" + names[i]), c.old_new[i].second) << names[i];
      EXPECT_EQ(steps[names[i]], c.write_steps[i]) << names[i];
    }
    EXPECT_TRUE(d.not_applied.empty());
  }
}

// A file written where it stood (its directory entry left as it was) may be
// given to the driver by its descriptor, synced later in place of its name;
// a file made, one that replaced a link, a stream, one whose write failed, or
// one the driver does not keep is told by its name, as every other write.
TEST_F(executor_test, OnlyAFileWrittenWhereItStoodIsGivenByItsDescriptor) {
  struct case_s {
    const char* what;
    std::function<void()> before;  // what stands at rep/d/f
    const char* name;
    bool keep;       // the driver's answer
    bool complete;   // the data file holds the file's end mark
    bool given;      // by its descriptor, not its name
  };
  const case_s cases[] = {
      {"found there", [&] { put("rep/d/f", "old content"); }, "d/f", true, true, true},
      {"made", [] {}, "d/f", true, true, false},
      {"a link replaced", [&] { ASSERT_EQ(::symlink("elsewhere", rep("d/f").c_str()), 0); }, "d/f", true, true, false},
      {"not kept", [&] { put("rep/d/f", "old content"); }, "d/f", false, true, false},
      {"its data cut short", [&] { put("rep/d/f", "old content"); }, "d/f", true, false, false},
      {"a stream", [&] { put("rep/d/f", "owner"); }, "d/f:s", true, true, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(rep(""));
    plat::make_dirs(rep("d"));
    c.before();
    sync_test::test_driver_c d;
    d.keep_written = c.keep;
    sync_job_c job(0, true);
    auto* u = update(c.name, 3);
    if (std::string(c.name).find(':') != std::string::npos) u->sync_flags |= file_update_sync_event_c::flag_stream;
    job.add_event(u);
    job.aggregate_file = data_file({{"new"}});
    if (!c.complete) std::filesystem::resize_file(job.aggregate_file, 8 + 3);
    EXPECT_EQ(sync_job_executor_c(&d).execute_job(job), c.complete);
    EXPECT_EQ(d.kept_written.size(), c.given ? 1u : 0u);
    EXPECT_EQ(d.written, c.given ? std::vector<std::string>{} : std::vector<std::string>{std::string("0:") + c.name});
    if (!c.given || d.kept_written.empty()) continue;
    // The file's own descriptor, its content written, its share lock gone with the write.
    struct stat by_fd{};
    ASSERT_EQ(::fstat(d.kept_written[0].second, &by_fd), 0);
    EXPECT_EQ(by_fd.st_ino, stat_of(rep("d/f")).st_ino);
    EXPECT_EQ(content("rep/d/f"), "new");
    const int other = ::open(rep("d/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
}

// An aggregate job's data held in memory, in pieces of an odd size: chunks and
// their lengths cross from one piece to the next.
struct piece_bytes_c : job_bytes_c {
  explicit piece_bytes_c(const std::string& bytes, uint64_t piece = 7) : job_bytes_c(piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) store.push_back(bytes.substr(at, piece) + std::string(piece, '\0'));
    for (std::string& s : store) _pieces.push_back(s.data());
    _size = bytes.size();
  }
  std::vector<std::string> store;
};

std::string length_of(uint64_t n) {
  unsigned char b[8];
  be_n::put64(b, n);
  return std::string(reinterpret_cast<char*>(b), 8);
}

// A file's run in the data: each chunk after its length, then a zero length.
std::string run_of(const std::vector<std::string>& chunks) {
  std::string out;
  for (const std::string& c : chunks) out += length_of(c.size()) + c;
  return out + length_of(0);
}

// Each file's data placed, the job's parts applied apart (the last part
// first, each by an executor of its own) land as the whole job does: runs of
// several chunks, an empty file, an event that reads nothing, a security
// flag announced empty by a zero length.
TEST_F(executor_test, PartsOfAJobWithItsDataPlacedLandAsTheWholeJob) {
  put("rep/old", "a much longer old content");
  const std::string bytes = run_of({"first ", "of two"}) + run_of({}) + run_of({"new"}) + length_of(0) +
                            run_of({"after the zero"}) + run_of({std::string(30, 'z')});
  sync_job_c job(0, true);
  job.aggregate_file = "in memory";
  job.aggregate_bytes = std::make_shared<piece_bytes_c>(bytes);
  job.add_event(update("d/two", 12));
  job.add_event(update("d/empty", 0));
  job.add_event(update("old", 3));
  auto* nothing = update("untouched", 9);
  nothing->sync_flags = file_update_sync_event_c::flag_nothing;
  job.add_event(nothing);
  auto* flagged = update("e/flagged", 14);
  flagged->sync_flags = file_update_sync_event_c::flag_security_chunk;
  job.add_event(flagged);
  job.add_event(update("e/last", 30));
  ASSERT_TRUE(sync_job_executor_c::place_job_data(job));
  std::vector<std::unique_ptr<sync_job_c>> parts;
  for (size_t from : {5, 3, 1}) parts.push_back(job.split_off(from));
  for (const auto& part : parts) {
    EXPECT_EQ(part->job_id(), job.job_id());
    EXPECT_TRUE(part->aggregate);
    EXPECT_EQ(part->aggregate_bytes, job.aggregate_bytes);
    test_driver_c d;
    EXPECT_TRUE(sync_job_executor_c(&d).execute_job(*part));
    EXPECT_TRUE(d.notes.empty());
  }
  EXPECT_EQ(job.events().size(), 1u);
  EXPECT_EQ(parts[1]->events().front()->event_number, 3u);  // the numbers kept
  EXPECT_TRUE(sync_job_executor_c(&driver).execute_job(job));
  EXPECT_EQ(content("rep/d/two"), "first of two");
  EXPECT_EQ(content("rep/d/empty"), "");
  EXPECT_EQ(content("rep/old"), "new");
  EXPECT_FALSE(exists(rep("untouched")));
  EXPECT_EQ(content("rep/e/flagged"), "after the zero");
  EXPECT_EQ(content("rep/e/last"), std::string(30, 'z'));
}

// A job applied in parts on threads of their own asks the driver once to keep
// the names it may write over in place, for every part's names, whichever part
// finds a file first (one record sync a job, not one a part); every part
// follows that answer.
TEST_F(executor_test, PartsOfAJobAskOnceForTheNamesTheyWriteOver) {
  struct case_s {
    const char* what;
    bool keeps;
    std::vector<int> found;  // files with an old copy at their name
    size_t asked;
  };
  const case_s cases[] = {
      {"found in every part, kept", true, {0, 1, 2, 3, 4, 5, 6, 7}, 1},
      {"found in every part, refused", false, {0, 1, 2, 3, 4, 5, 6, 7}, 1},
      {"found in the last part only", true, {7}, 1},
      {"all new", true, {}, 0},
  };
  constexpr size_t files = 8;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(rep(""));
    plat::make_dirs(rep("d"));
    sync_job_c job(0, true);
    std::string bytes;
    std::vector<std::string> names;
    for (size_t i = 0; i < files; ++i) {
      names.push_back("d/f" + std::to_string(i));
      if (std::count(c.found.begin(), c.found.end(), int(i))) put("rep/" + names[i], "an old and longer copy");
      const std::string now = "new " + std::to_string(i);
      bytes += run_of({now});
      job.add_event(update(names[i].c_str(), int64_t(now.size())));
    }
    job.aggregate_file = "in memory";
    job.aggregate_bytes = std::make_shared<piece_bytes_c>(bytes);
    ASSERT_TRUE(sync_job_executor_c::place_job_data(job));
    sync_job_executor_c::share_overwrite_keep(job);
    std::vector<std::unique_ptr<sync_job_c>> parts;
    for (size_t from : {6, 4, 2}) parts.push_back(job.split_off(from));
    std::vector<sync_job_c*> all{&job};
    for (const auto& part : parts) all.push_back(part.get());
    std::vector<std::unique_ptr<test_driver_c>> drivers;
    std::vector<std::thread> threads;
    std::vector<int> applied(all.size(), 0);
    for (size_t p = 0; p < all.size(); ++p) {
      drivers.push_back(std::make_unique<test_driver_c>());
      drivers.back()->keep_overwrites = c.keeps;
    }
    for (size_t p = 0; p < all.size(); ++p)
      threads.emplace_back([&, p] { applied[p] = sync_job_executor_c(drivers[p].get()).execute_job(*all[p]); });
    for (std::thread& t : threads) t.join();
    size_t asked = 0;
    for (size_t p = 0; p < all.size(); ++p) {
      EXPECT_TRUE(applied[p]) << p;
      EXPECT_TRUE(drivers[p]->not_applied.empty()) << p;
      for (const auto& [root_host, kept] : drivers[p]->overwrites) {
        ++asked;
        EXPECT_EQ(kept, names);
        EXPECT_EQ(std::filesystem::weakly_canonical(root_host), std::filesystem::weakly_canonical(host("rep")));
      }
    }
    EXPECT_EQ(asked, c.asked);
    for (size_t i = 0; i < files; ++i) EXPECT_EQ(content("rep/" + names[i]), "new " + std::to_string(i)) << names[i];
  }
}

// Only a job of file updates whose data are in memory and hold every run to
// its end is placed; any other keeps its events unplaced (applied whole).
TEST_F(executor_test, AJobWhoseDataCannotBePlacedKeepsItsEventsUnplaced) {
  struct case_s {
    const char* what;
    std::string bytes;
    bool in_memory;
    int32_t flags;
    bool removal;
  };
  const std::string two = run_of({"one"}) + run_of({"two"});
  const case_s cases[] = {
      {"the last run without its end mark", run_of({"one"}) + length_of(3) + "two", true, 0, false},
      {"a chunk longer than the data", run_of({"one"}) + length_of(99) + "two", true, 0, false},
      {"the data only in a file", two, false, 0, false},
      {"a named stream's data", two, true, file_update_sync_event_c::flag_stream, false},
      {"a removal among the updates", two, true, 0, true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    sync_job_c job(0, true);
    job.aggregate_file = data_file({{"one"}, {"two"}});
    if (c.in_memory) job.aggregate_bytes = std::make_shared<piece_bytes_c>(c.bytes);
    job.add_event(update("a", 3));
    file_update_sync_event_c* second = update("b", 3);
    second->sync_flags = c.flags;
    job.add_event(second);
    if (c.removal) job.add_event(new remove_sync_event_c("c", false));
    EXPECT_FALSE(sync_job_executor_c::place_job_data(job));
    for (const sync_job_event_c* e : job.events())
      if (e->get_type() == sync_job_event_c::update_file_t)
        EXPECT_EQ(static_cast<const file_update_sync_event_c*>(e)->data_offset, -1) << e->file_name;
  }
}

TEST_F(executor_test, AnAttemptLimitBelowOneCountsAsOne) {
  put("rep/locked", "old");
  const int held = ::open(rep("locked").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  driver.settings.attempt_limit = 0;
  sync_job_c job(0, true);
  job.aggregate_file = data_file({{"new"}});
  job.add_event(update("locked", 3));
  sync_job_executor_c exec(&driver);
  EXPECT_FALSE(exec.execute_job(job));
  ::close(held);
  EXPECT_TRUE(driver.waits.empty());
  EXPECT_EQ(driver.notes.size(), 1u);
}

TEST_F(executor_test, AFailedUpdateSkipsItsChunksSoTheNextReadsItsOwn) {
  plat::make_dirs(rep("second"));
  sync_job_c job(0, true);
  job.aggregate_file = data_file({{"one"}, {"two-a", "two-b"}, {"three"}});
  job.add_event(update("first", 3));
  // A directory stands there: the event fails at once (not a retry error).
  job.add_event(update("second", 10));
  job.add_event(update("third", 5));
  sync_job_executor_c exec(&driver);
  EXPECT_FALSE(exec.execute_job(job));
  EXPECT_EQ(content("rep/first"), "one");
  EXPECT_EQ(content("rep/third"), "three");
  EXPECT_EQ(driver.notes, (std::vector<std::string>{"ER00127|Update File|C:/rep/second"}));
}

TEST_F(executor_test, AChunkLongerThanTheAgreedSizeRefusesItsEventOnly) {
  std::ofstream(_root + "/haengine.cfg") << "MaxSizeForAggregation = 16\n";
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
  sync_job_c job(0, true);
  job.aggregate_file = data_file({{std::string(32, 'x')}, {"fits"}});
  job.add_event(update("big", 32));
  job.add_event(update("small", 4));
  sync_job_executor_c exec(&driver);
  EXPECT_FALSE(exec.execute_job(job));
  EXPECT_EQ(driver.notes, (std::vector<std::string>{"ER00127|Update File|C:/rep/big"}));
  EXPECT_EQ(content("rep/small"), "fits");
}

// Every file's run in the data file ends with a zero length: a data file cut
// before it, or one that never came, fails the update instead of leaving the
// file short or old under the master's time.
TEST_F(executor_test, AnUpdateWhoseDataIsCutOrMissingFails) {
  const auto length = [](uint64_t n) {
    unsigned char b[8];
    be_n::put64(b, n);
    return std::string(reinterpret_cast<char*>(b), 8);
  };
  struct case_s {
    const char* what;
    bool present;
    std::string bytes;
    int32_t flags;
  };
  const case_s cases[] = {
      {"no length at all", true, "", 0},
      {"a chunk without the end mark", true, length(5) + "fresh", 0},
      {"no descriptor, then nothing", true, length(0), file_update_sync_event_c::flag_security_chunk},
      {"no data file", false, "", 0},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    put("rep/f", "old");
    const std::string path = _root + "/cut.data";
    ::unlink(path.c_str());
    if (c.present) std::ofstream(path, std::ios::binary) << c.bytes;
    sync_job_c job(0, true);
    job.aggregate_file = path;
    file_update_sync_event_c* u = update("f", 5);
    u->sync_flags = c.flags;
    job.add_event(u);
    test_driver_c d;
    sync_job_executor_c exec(&d);
    EXPECT_FALSE(exec.execute_job(job));
    EXPECT_EQ(d.notes, (std::vector<std::string>{"ER00127|Update File|C:/rep/f"}));
    EXPECT_TRUE(d.reported.empty());
  }
}

TEST_F(executor_test, CancelNothingFlagRootHiddenAndArchive) {
  put("rep/kept", "kept");
  sync_job_c job(0, false);
  job.add_event(new file_cancel_sync_event_c("kept", true));
  job.add_event(new file_cancel_sync_event_c("a/b/c", true));
  job.add_event(new file_cancel_sync_event_c("d/e", false));
  // A stream the master no longer has: nothing is made for it (no file
  // named "kept:s:$DATA" beside its owner).
  job.add_event(new file_cancel_sync_event_c("kept:s:$DATA", true));
  job.add_event(new file_cancel_sync_event_c(":rs:$DATA", true));
  auto* nothing = update("untouched", 9);
  nothing->sync_flags = file_update_sync_event_c::flag_nothing;
  job.add_event(nothing);
  job.add_event(new change_attr_sync_event_c("", 1000, file_mode_c::s_dir | file_mode_c::s_uwrite |
                                                           file_mode_c::s_hidden));
  sync_job_executor_c exec(&driver);
  EXPECT_TRUE(exec.execute_job(job));
  EXPECT_EQ(content("rep/kept"), "kept");
  EXPECT_EQ(content("rep/a/b/c"), "");
  EXPECT_TRUE(S_ISDIR(stat_of(rep("d/e")).st_mode));
  EXPECT_FALSE(exists(rep("kept:s:$DATA")));
  EXPECT_FALSE(exists(rep(":rs:$DATA")));
  EXPECT_FALSE(exists(rep("untouched")));
  EXPECT_EQ(zk_get_file_attributes(host("rep").c_str(), nullptr) & zk_attr_hidden, 0u);

  // With KeepArchiveAttribute the replica's archive bit stays.
  put("rep/arch", "x");
  ASSERT_TRUE(zk_set_file_attributes(rep("arch").c_str(), zk_attr_archive, nullptr));
  driver.keep_archive = true;
  sync_job_c keep(0, false);
  keep.add_event(new change_attr_sync_event_c("arch", 1000, file_mode_c::s_file | file_mode_c::s_uwrite));
  EXPECT_TRUE(exec.execute_job(keep));
  EXPECT_NE(zk_get_file_attributes(rep("arch").c_str(), nullptr) & zk_attr_archive, 0u);
}

TEST_F(executor_test, NamesThatLeaveTheRootAreFailedEvents) {
  plat::make_dirs(host("outside"));
  ASSERT_EQ(::symlink(host("outside").c_str(), rep("lnk").c_str()), 0);
  put("rep/file", "f");
  sync_job_c job(0, true);
  job.aggregate_file = data_file({{"evil"}, {"evil"}, {"good"}});
  job.add_event(update("../outside/x", 4));
  job.add_event(update("lnk/x", 4));
  job.add_event(update("ok", 4));
  auto* rn = new rename_sync_event_c("stolen", false);
  rn->source_name = "lnk/../../secret";
  job.add_event(rn);
  auto* hl = new update_hlink_sync_event_c("hl", true);
  hl->link = "../rep/file";
  hl->link_root_index = 1;
  job.add_event(hl);
  job.add_event(new create_dir_sync_event_c("lnk/made", 1, file_mode_c::s_dir));
  job.add_event(new remove_sync_event_c("lnk/gone", false));
  put("outside/gone", "stays");
  sync_job_executor_c exec(&driver);
  EXPECT_FALSE(exec.execute_job(job));
  EXPECT_FALSE(exists(host("outside/x")));
  EXPECT_FALSE(exists(host("outside/made")));
  EXPECT_EQ(content("outside/gone"), "stays");
  EXPECT_EQ(content("rep/ok"), "good");
  EXPECT_EQ(driver.notes.size(), 6u);
  EXPECT_EQ(driver.notes[0], "ER00127|Update File|C:/rep/../outside/x");
  EXPECT_EQ(driver.notes[1], "ER00127|Update File|C:/rep/lnk/x");
}

// The master's directory times at a root's end: each directory beneath the
// root takes its own, one without rights too (a fraction unknown keeps the
// replica's within that second); a link, a file, a name that leaves the root
// and a directory gone take nothing, and the others still go.
TEST_F(executor_test, DirectoryTimesReachOnlyDirectoriesBeneathTheRoot) {
  constexpr uint32_t unknown = change_attr_sync_event_c::mtime_ns_unknown;
  plat::make_dirs(rep("a/b"));
  plat::make_dirs(rep("locked"));
  plat::make_dirs(host("outside/inner"));
  put("rep/file", "f");
  ASSERT_EQ(::symlink(host("outside").c_str(), rep("lnk").c_str()), 0);
  const struct timespec a_time[2] = {{1500000000, 777}, {1500000000, 777}};
  ASSERT_EQ(::utimensat(AT_FDCWD, rep("a").c_str(), a_time, 0), 0);
  const struct timespec outside = stat_of(host("outside")).st_mtim, inner = stat_of(host("outside/inner")).st_mtim;
  const struct timespec file = stat_of(rep("file")).st_mtim, link = stat_of(rep("lnk")).st_mtim;
  ASSERT_EQ(::chmod(rep("locked").c_str(), 0), 0);
  std::vector<sync_dir_time_s> times = {
      {"", 1300000000, 1},          {"a", 1500000000, unknown}, {"lnk", 1300000004, 4},
      {"a/b", 1300000002, 2},       {"file", 1300000005, 5},    {"locked", 1300000003, 3},
      {"lnk/inner", 1300000006, 6}, {"gone", 1300000007, 7},    {"../outside", 1300000008, 8},
  };
  sync_job_executor_c exec(&driver);
  EXPECT_EQ(exec.set_dir_times(0, times), 4u);
  ASSERT_EQ(::chmod(rep("locked").c_str(), 0755), 0);
  auto at = [&](const std::string& p) {
    const struct timespec t = stat_of(p).st_mtim;
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
  };
  EXPECT_EQ(at(host("rep")), "1300000000.1");
  EXPECT_EQ(at(rep("a")), "1500000000.777");
  EXPECT_EQ(at(rep("a/b")), "1300000002.2");
  EXPECT_EQ(at(rep("locked")), "1300000003.3");
  for (const auto& [path, before] : {std::pair{host("outside"), outside}, std::pair{host("outside/inner"), inner},
                                     std::pair{rep("file"), file}, std::pair{rep("lnk"), link}}) {
    const struct timespec now = stat_of(path).st_mtim;
    EXPECT_TRUE(now.tv_sec == before.tv_sec && now.tv_nsec == before.tv_nsec) << path;
  }
  // Deepest first, in the order received within one depth.
  std::vector<std::string> order;
  for (const sync_dir_time_s& d : times) order.push_back(d.name);
  EXPECT_EQ(order, (std::vector<std::string>{"a/b", "lnk/inner", "../outside", "a", "lnk", "file", "locked", "gone",
                                             ""}));
  // Only a time written is a write for the flush: "a" kept its own.
  EXPECT_EQ(driver.written, (std::vector<std::string>{"0:a/b", "0:locked", "0:"}));
  // A root this host lacks takes none.
  EXPECT_EQ(exec.set_dir_times(5, times), 0u);
}

TEST_F(executor_test, ReplaceByRenameMovesTheSyncFileAndReplacesALink) {
  driver.settings.replace_by_rename = true;
  plat::make_dirs(host("outside"));
  put("outside/target", "outside");
  ASSERT_EQ(::symlink(host("outside/target").c_str(), rep("f").c_str()), 0);
  sync_job_c job(0, false);
  job.add_event(update("f", 4));
  plat::make_dirs(rep(".zktmp"));
  std::ofstream(rep(".zktmp/" + std::to_string(job.job_id()) + "_0.7")) << "sent";
  sync_job_executor_c exec(&driver);
  EXPECT_TRUE(exec.execute_job(job));
  EXPECT_EQ(content("rep/f"), "sent");
  EXPECT_FALSE(S_ISLNK(stat_of(rep("f")).st_mode));
  EXPECT_EQ(content("outside/target"), "outside");
}

TEST_F(executor_test, CompressionIsRefusedOnceWithItsMessage) {
  // Once an event, however many passes its job takes, and again for the next
  // job the same executor applies.
  driver.settings.replicate_compression = true;
  driver.settings.attempt_limit = 3;
  put("rep/c", "c");
  put("rep/locked", "old");
  const int held = ::open(rep("locked").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  sync_job_executor_c exec(&driver);
  const struct {
    const char* what;
    bool retried;  // the compressed file is held by another opener: three passes
    std::vector<std::string> notes;
  } cases[] = {
      {"one pass", false, {"ER08028|C:/rep/c"}},
      {"three passes", true, {"ER08028|C:/rep/locked", "ER00127|Update File|C:/rep/locked"}},
      {"the next job", false, {"ER08028|C:/rep/c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver.notes.clear();
    driver.waits.clear();
    sync_job_c job(0, true);
    job.aggregate_file = data_file({{"new"}, {"after"}});
    if (c.retried) {
      job.add_event(update("locked", 3, file_mode_c::s_compressed));
      job.add_event(update("after", 5));
    } else {
      job.add_event(new change_attr_sync_event_c("c", 1000, file_mode_c::s_file | file_mode_c::s_uwrite |
                                                                file_mode_c::s_compressed));
    }
    EXPECT_EQ(exec.execute_job(job), !c.retried);
    EXPECT_EQ(driver.notes, c.notes);
    EXPECT_EQ(driver.waits.size(), c.retried ? 2u : 0u);
  }
  ::close(held);
  EXPECT_EQ(zk_get_file_attributes(rep("c").c_str(), nullptr) & zk_attr_compressed, 0u);
  EXPECT_EQ(content("rep/after"), "after");
}

TEST_F(executor_test, ARemoveThatFailsInARestoreWaitsForTheNextStart) {
  driver.restore = true;
  // A name the file system refuses: the remove fails at once.
  const std::string name(300, 'n');
  sync_job_c job(0, false);
  job.add_event(new remove_sync_event_c(name.c_str(), false));
  job.add_event(new file_cancel_sync_event_c("later", true));
  sync_job_executor_c exec(&driver);
  EXPECT_TRUE(exec.execute_job(job));
  EXPECT_TRUE(driver.reboot);
  EXPECT_TRUE(driver.notes.empty());
  // The pass ended at the remove; the next one applied the rest.
  EXPECT_EQ(driver.waits.size(), 1u);
  EXPECT_EQ(content("rep/later"), "");
  std::ifstream list(plat::pending_deletes_file());
  std::string line;
  ASSERT_TRUE(std::getline(list, line));
  EXPECT_EQ(line, rep(name));
}

TEST_F(executor_test, StreamsOfFilesDirectoriesAndTheRoot) {
  put("rep/f", "main");
  sync_job_c job(0, true);
  job.aggregate_file = data_file({{"of a file"}, {"of a new directory"}, {"of the root"}});
  auto* fs = update("f:s1", 9);
  fs->sync_flags = file_update_sync_event_c::flag_stream;
  job.add_event(fs);
  auto* ds = update("newdir:s2", 18);
  ds->sync_flags = file_update_sync_event_c::flag_stream | file_update_sync_event_c::flag_dir_stream;
  job.add_event(ds);
  auto* rs = update(":s3", 11);
  rs->sync_flags = file_update_sync_event_c::flag_stream;
  job.add_event(rs);
  sync_job_executor_c exec(&driver);
  EXPECT_TRUE(exec.execute_job(job)) << (driver.notes.empty() ? "" : driver.notes[0]);
  auto stream = [&](const std::string& owner, const char* name) {
    std::string data;
    EXPECT_TRUE(plat::named_stream_path(owner, name, false, &data)) << owner;
    std::ifstream in(data);
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
  };
  EXPECT_EQ(stream(rep("f"), "s1"), "of a file");
  EXPECT_EQ(content("rep/f"), "main");
  EXPECT_TRUE(S_ISDIR(stat_of(rep("newdir")).st_mode));
  EXPECT_EQ(stream(rep("newdir"), "s2"), "of a new directory");
  EXPECT_EQ(stream(host("rep"), "s3"), "of the root");

  // Removing streams leaves their owners; the root itself is never removed.
  sync_job_c removes(0, false);
  removes.add_event(new remove_sync_event_c(":s3", false));
  removes.add_event(new remove_sync_event_c("f:s1", false));
  removes.add_event(new remove_sync_event_c("", true));
  EXPECT_FALSE(exec.execute_job(removes));
  std::string data;
  EXPECT_FALSE(plat::named_stream_path(host("rep"), "s3", false, &data));
  EXPECT_FALSE(plat::named_stream_path(rep("f"), "s1", false, &data));
  EXPECT_EQ(content("rep/f"), "main");
  EXPECT_EQ(driver.notes, (std::vector<std::string>{"ER00127|Remove|C:/rep"}));
  EXPECT_TRUE(driver.waits.empty());
}

TEST_F(executor_test, RefusalsThatNoRetryMendsFailAtOnce) {
  plat::make_dirs(rep("dir"));
  plat::make_dirs(host("other/adir"));
  sync_job_c job(0, false);
  job.add_event(new special_file_sync_event_c("dir", 1, file_mode_c::s_file));
  auto* hl = new update_hlink_sync_event_c("hl", true);
  hl->link = "adir";
  hl->link_root_index = 1;
  job.add_event(hl);
  auto* nowhere = new update_hlink_sync_event_c("hl2", true);
  nowhere->link = "a";
  nowhere->link_root_index = 5;
  job.add_event(nowhere);
  sync_job_executor_c exec(&driver);
  EXPECT_FALSE(exec.execute_job(job));
  EXPECT_TRUE(driver.waits.empty());
  EXPECT_EQ(driver.notes.size(), 3u);
  EXPECT_TRUE(S_ISDIR(stat_of(rep("dir")).st_mode));
}

}  // namespace
