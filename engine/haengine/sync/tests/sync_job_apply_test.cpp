// Aggregated files applied on the replica: whatever stands at the name, the
// file ends with the master's content, attribute word and time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "host_root_fixture.h"
#include "platform/byte_order.h"
#include "sync/sync_job.h"
#include "sync/sync_job_executor.h"
#include "sync_job_test_driver.h"
#include "utl/file_handle.h"

namespace {

using sync_test::test_driver_c;

class job_apply_test : public host_root_fixture {
 protected:
  std::string rep(const std::string& rel) const { return host("rep/" + rel); }
  std::string data_file(const std::string& data) {
    return sync_test::write_aggregate_data(_root + "/job.data", {{data}});
  }
  test_driver_c driver;
};

constexpr int64_t master_time = 1500000000;

struct apply_case_s {
  const char* what;
  const char* name;
  // Sets up what stands at the name before the job (the test's host paths).
  std::function<void(const std::string& at)> before;
  uint32_t extra_mode;  // file_mode_c bits besides file and archive
  uint32_t wanted_bits;
  uint32_t unwanted_bits;
};

TEST_F(job_apply_test, AnAggregatedFileEndsAsTheMasterHasIt) {
  const std::string outside = _root + "/outside";
  const apply_case_s cases[] = {
      {"new, in a new directory", "new/dir/f", nullptr, file_mode_c::s_uwrite, zk_attr_archive, zk_attr_readonly},
      {"new and read-only", "ro", nullptr, 0, zk_attr_archive | zk_attr_readonly, 0},
      {"new and hidden", "new_hidden", nullptr, file_mode_c::s_uwrite | file_mode_c::s_hidden,
       zk_attr_archive | zk_attr_hidden, zk_attr_readonly},
      {"a longer file there", "longer",
       [](const std::string& at) { std::ofstream(at) << "a much longer old content"; },
       file_mode_c::s_uwrite, zk_attr_archive, zk_attr_readonly},
      {"an empty hidden file there", "hidden",
       [](const std::string& at) {
         std::ofstream(at).flush();
         ASSERT_TRUE(zk_set_file_attributes(at.c_str(), zk_attr_hidden, nullptr));
       },
       file_mode_c::s_uwrite, zk_attr_archive, zk_attr_hidden | zk_attr_readonly},
      {"already the master's time", "same_time",
       [](const std::string& at) {
         std::ofstream(at) << "old";
         const struct timespec times[2] = {{0, UTIME_OMIT}, {master_time, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, 0), 0);
       },
       file_mode_c::s_uwrite, zk_attr_archive, 0},
      {"a link to a file outside the root", "link",
       [&outside](const std::string& at) {
         std::ofstream(outside) << "outside";
         ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0);
       },
       file_mode_c::s_uwrite, zk_attr_archive, zk_attr_reparse_point},
  };
  for (const apply_case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(host("rep"));
    plat::make_dirs(host("rep"));
    const std::string at = rep(c.name);
    if (c.before) c.before(at);
    sync_job_c job(0, true);
    job.aggregate_file = data_file("the master's data");
    auto* u = new file_update_sync_event_c(c.name, master_time, file_mode_c::s_file | file_mode_c::s_archive |
                                                                    c.extra_mode,
                                           true);
    u->size = 17;
    job.add_event(u);
    sync_job_executor_c exec(&driver);
    EXPECT_TRUE(exec.execute_job(job));
    EXPECT_TRUE(driver.not_applied.empty());
    EXPECT_EQ(content("rep/" + std::string(c.name)), "the master's data");
    struct stat st{};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mtim.tv_sec, master_time);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(st.st_size, 17);
    const uint32_t word = zk_get_file_attributes(at.c_str(), nullptr);
    EXPECT_EQ(word & c.wanted_bits, c.wanted_bits) << std::hex << word;
    EXPECT_EQ(word & c.unwanted_bits, 0u) << std::hex << word;
    EXPECT_EQ((st.st_mode & S_IWUSR) == 0, (c.wanted_bits & zk_attr_readonly) != 0);
  }
  std::ifstream in(outside);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "outside");
}

// The files of one data file are read one after another through a read-ahead
// of its own blocks: sizes around the chunk and block ends, files in several
// chunks, and a file that cannot be written (its data skipped) must each leave
// every other file with its own bytes.
TEST_F(job_apply_test, EachFileOfALargeAggregateGetsItsOwnBytes) {
  const size_t chunk = 65536;
  const size_t sizes[] = {1, chunk - 1, chunk, chunk + 1, 100000, 7, 2 * chunk, 0, 3 * chunk + 5, 4096};
  const size_t blocked = 4;  // a directory stands at its name
  plat::make_dirs(rep("f4"));
  std::vector<std::vector<std::string>> chunks;
  std::vector<std::string> contents;
  sync_job_c job(0, true);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string bytes(sizes[i], '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = char('a' + (i * 7 + k / 1000) % 26);
    contents.push_back(bytes);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < bytes.size(); at += chunk) pieces.push_back(bytes.substr(at, chunk));
    chunks.push_back(pieces);
    const std::string name = "f" + std::to_string(i);
    auto* u = new file_update_sync_event_c(name.c_str(), master_time,
                                           file_mode_c::s_file | file_mode_c::s_uwrite, true);
    u->size = int64_t(bytes.size());
    job.add_event(u);
  }
  job.aggregate_file = sync_test::write_aggregate_data(_root + "/job.data", chunks);
  sync_job_executor_c exec(&driver);
  EXPECT_FALSE(exec.execute_job(job));
  EXPECT_EQ(driver.not_applied.size(), 1u);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(i);
    if (i == blocked) {
      EXPECT_TRUE(std::filesystem::is_directory(rep("f4")));
      continue;
    }
    EXPECT_EQ(content("rep/f" + std::to_string(i)) == contents[i], true);
    EXPECT_EQ(std::filesystem::file_size(rep("f" + std::to_string(i))), sizes[i]);
  }
}

// The executor keeps a file's directory open for the next file written there;
// an event between them that moves or removes that directory must not leave
// the next file in the moved directory, or lost with the removed one.
TEST_F(job_apply_test, FilesAfterTheirDirectoryMovedOrWentLandAtTheirNames) {
  struct step_s {
    char kind;  // 'w' file (its name is its content), 'r' rename source -> name, 'x' remove
    const char* name;
    const char* source;
  };
  struct order_case_s {
    const char* what;
    std::vector<step_s> steps;
    std::vector<std::pair<const char*, const char*>> files;  // name, content ("" for none there)
  };
  const order_case_s cases[] = {
      {"two directories in turn",
       {{'w', "d/a", nullptr}, {'w', "x/b", nullptr}, {'w', "d/c", nullptr}},
       {{"d/a", "d/a"}, {"x/b", "x/b"}, {"d/c", "d/c"}}},
      {"the directory renamed between its files",
       {{'w', "d/a", nullptr}, {'r', "e", "d"}, {'w', "d/b", nullptr}},
       {{"e/a", "d/a"}, {"d/b", "d/b"}, {"e/b", ""}}},
      {"the directory removed between its files",
       {{'w', "d/a", nullptr}, {'x', "d", nullptr}, {'w', "d/b", nullptr}},
       {{"d/a", ""}, {"d/b", "d/b"}}},
      {"a deeper directory renamed away and its parent kept",
       {{'w', "p/q/a", nullptr}, {'r', "p/z", "p/q"}, {'w', "p/q/b", nullptr}},
       {{"p/z/a", "p/q/a"}, {"p/q/b", "p/q/b"}, {"p/z/b", ""}}},
  };
  for (const order_case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(host("rep"));
    plat::make_dirs(host("rep"));
    std::vector<std::vector<std::string>> chunks;
    sync_job_c job(0, true);
    for (const step_s& st : c.steps) {
      if (st.kind == 'w') {
        chunks.push_back({st.name});
        auto* u = new file_update_sync_event_c(st.name, master_time, file_mode_c::s_file | file_mode_c::s_uwrite, true);
        u->size = int64_t(std::strlen(st.name));
        job.add_event(u);
      } else if (st.kind == 'r') {
        auto* r = new rename_sync_event_c(st.name, true);
        r->source_name = st.source;
        job.add_event(r);
      } else {
        job.add_event(new remove_sync_event_c(st.name, true));
      }
    }
    job.aggregate_file = sync_test::write_aggregate_data(_root + "/job.data", chunks);
    sync_job_executor_c exec(&driver);
    EXPECT_TRUE(exec.execute_job(job));
    EXPECT_TRUE(driver.not_applied.empty());
    for (const auto& [name, wanted] : c.files) {
      SCOPED_TRACE(name);
      if (*wanted) {
        EXPECT_EQ(content("rep/" + std::string(name)), wanted);
      } else {
        EXPECT_FALSE(std::filesystem::exists(rep(name)));
      }
    }
  }
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Hundreds of files in a few directories taken in turn (each file's parent
// kept open for the next one there), new and then over themselves: each ends
// with its bytes and time, and the job leaves no descriptor open.
TEST_F(job_apply_test, ManyFilesEndWrittenAndTheJobLeavesNoDescriptorOpen) {
  const size_t files = 777;
  plat::make_dirs(host("rep"));
  const size_t before = open_descriptors();
  for (const char* round : {"new", "over themselves"}) {
    SCOPED_TRACE(round);
    std::vector<std::vector<std::string>> chunks;
    sync_job_c job(0, true);
    for (size_t i = 0; i < files; ++i) {
      const std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
      chunks.push_back({std::string(round) + " " + name});
      auto* u = new file_update_sync_event_c(name.c_str(), master_time + int64_t(i),
                                             file_mode_c::s_file | file_mode_c::s_uwrite, true);
      u->size = int64_t(chunks.back()[0].size());
      job.add_event(u);
    }
    job.aggregate_file = sync_test::write_aggregate_data(_root + "/job.data", chunks);
    sync_job_executor_c exec(&driver);
    EXPECT_TRUE(exec.execute_job(job));
    EXPECT_TRUE(driver.not_applied.empty());
    EXPECT_EQ(open_descriptors(), before);
    for (size_t i = 0; i < files; ++i) {
      const std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
      ASSERT_EQ(content("rep/" + name), chunks[i][0]) << name;
      struct stat st{};
      ASSERT_EQ(::stat(rep(name).c_str(), &st), 0);
      ASSERT_EQ(st.st_mtim.tv_sec, master_time + int64_t(i)) << name;
    }
  }
}

// A default ACL on a directory (owner rw, group r, others nothing): a file
// made there takes its mode from it, not from the umask.
bool put_default_acl(const std::string& dir) {
  const uint32_t version = 2;
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, uint32_t(-1)}, {0x04, 4, uint32_t(-1)}, {0x20, 0, uint32_t(-1)}};
  std::string raw(reinterpret_cast<const char*>(&version), sizeof version);
  raw.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return ::setxattr(dir.c_str(), "system.posix_acl_default", raw.data(), raw.size(), 0) == 0;
}

// What a file made in dir right now looks like (the owner and mode a create gives there).
struct stat made_in(const std::string& dir) {
  const std::string probe = dir + "/.probe";
  struct stat st{};
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  EXPECT_GE(fd, 0) << probe;
  EXPECT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  ::unlink(probe.c_str());
  return st;
}

// Files made one after another in a directory take the owner and mode a
// create gives there, or the master's owner when it is known, whatever the
// directory adds (its group, its default ACL), and each directory its own:
// the files of one are never taken for those of another. Each file also
// ends with its time (the epoch included) and read-only word.
TEST_F(job_apply_test, FilesMadeInTurnEndWithTheOwnerAndModeTheirDirectoryGives) {
  const bool root = ::geteuid() == 0;
  const gid_t other_group = ::getegid() + 4242;
  const struct {
    const char* what;
    // Sets up the directories "a" and "b" before the job (host paths).
    std::function<bool(const std::string& a, const std::string& b)> before;
    int32_t uid, gid;  // the master's owner, -1 unknown
    int64_t time;
    bool needs_root;
  } cases[] = {
      {"plain directories", nullptr, -1, -1, master_time, false},
      {"the epoch's time", nullptr, -1, -1, 0, false},
      {"b set-group-id with another group",
       [&](const std::string&, const std::string& b) {
         return ::chown(b.c_str(), uid_t(-1), other_group) == 0 && ::chmod(b.c_str(), 02777) == 0;
       },
       -1, -1, master_time, true},
      {"a with a default ACL", [](const std::string& a, const std::string&) { return put_default_acl(a); }, -1, -1,
       master_time, false},
      {"the master's owner differs", nullptr, 4321, 5432, master_time, true},
      // b's files are made with its group, where the master's owner is the engine's own.
      {"the master's owner the engine's, b set-group-id with another",
       [&](const std::string&, const std::string& b) {
         return ::chown(b.c_str(), uid_t(-1), other_group) == 0 && ::chmod(b.c_str(), 02777) == 0;
       },
       int32_t(::geteuid()), int32_t(::getegid()), master_time, true},
      {"a file there held exclusively",
       [](const std::string& a, const std::string&) {
         std::ofstream(a + "/f1") << "held";
         return true;
       },
       -1, -1, master_time, false},
  };
  // a, b, a again: each directory kept open in turn, three files in each run.
  const char* names[] = {"a/f0", "a/f1", "a/f2", "b/f0", "b/f1", "b/f2", "a/f3", "a/f4"};
  driver.settings.attempt_limit = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    std::filesystem::remove_all(host("rep"));
    plat::make_dirs(host("rep/a"));
    plat::make_dirs(host("rep/b"));
    if (c.before) ASSERT_TRUE(c.before(rep("a"), rep("b")));
    const bool held_case = std::string(c.what) == "a file there held exclusively";
    int held = -1;
    if (held_case) {
      held = ::open(rep("a/f1").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    const struct stat in_a = made_in(rep("a")), in_b = made_in(rep("b"));
    std::vector<std::vector<std::string>> chunks;
    sync_job_c job(0, true);
    for (size_t i = 0; i < std::size(names); ++i) {
      chunks.push_back({std::string("bytes of ") + names[i]});
      // Every third file read-only: its mode loses the write bits the create gave.
      const uint32_t write = i % 3 == 2 ? 0 : uint32_t(file_mode_c::s_uwrite);
      auto* u = new file_update_sync_event_c(names[i], c.time, file_mode_c::s_file | file_mode_c::s_archive | write,
                                             true);
      u->size = int64_t(chunks.back()[0].size());
      u->uid = c.uid;
      u->gid = c.gid;
      job.add_event(u);
    }
    job.aggregate_file = sync_test::write_aggregate_data(_root + "/job.data", chunks);
    sync_job_executor_c exec(&driver);
    EXPECT_EQ(exec.execute_job(job), !held_case);
    if (held >= 0) ::close(held);
    EXPECT_EQ(driver.not_applied.size(), held_case ? 1u : 0u);
    driver.not_applied.clear();
    for (size_t i = 0; i < std::size(names); ++i) {
      SCOPED_TRACE(names[i]);
      const std::string name = names[i];
      struct stat st{};
      ASSERT_EQ(::lstat(rep(name).c_str(), &st), 0);
      if (held_case && name == "a/f1") {
        EXPECT_EQ(content("rep/" + name), "held");
        continue;
      }
      EXPECT_EQ(content("rep/" + name), chunks[i][0]);
      const struct stat& made = name[0] == 'a' ? in_a : in_b;
      EXPECT_EQ(st.st_uid, c.uid == -1 ? made.st_uid : uid_t(c.uid));
      EXPECT_EQ(st.st_gid, c.gid == -1 ? made.st_gid : gid_t(c.gid));
      const mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;
      const mode_t want = i % 3 == 2 ? made.st_mode & ~write_bits : made.st_mode | S_IWUSR;
      EXPECT_EQ(st.st_mode, want) << std::oct << st.st_mode << " " << made.st_mode;
      EXPECT_EQ(st.st_mtim.tv_sec, c.time);
      EXPECT_EQ(st.st_mtim.tv_nsec, 0);
      const uint32_t word = zk_get_file_attributes(rep(name).c_str(), nullptr);
      EXPECT_EQ((word & zk_attr_readonly) != 0, i % 3 == 2) << std::hex << word;
      EXPECT_NE(word & zk_attr_archive, 0u) << std::hex << word;
    }
  }
}

}  // namespace
