// Named streams kept under the host root: their index reaches the disk
// through the file-system seam, and its read-modify-writes serialise per file
// between processes.
#include "platform/named_streams.h"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "platform/fault_fs.h"

namespace {

class named_streams_test : public host_root_fixture {
 protected:
  std::vector<std::string> names(const std::string& file) {
    std::vector<plat::named_stream_s> streams;
    EXPECT_TRUE(plat::list_named_streams(file, &streams));
    std::vector<std::string> out;
    for (const auto& s : streams) out.push_back(s.name);
    return out;
  }
};

// A step of the index's write the disk refuses fails the new stream: the
// index still names the streams it had, and no temporary stays beside it.
TEST_F(named_streams_test, AnIndexTheDiskRefusesKeepsTheStreamsThereWere) {
  put("f.txt", "data");
  const std::string file = host("f.txt");
  std::string first;
  ASSERT_TRUE(plat::named_stream_path(file, "a", true, &first));
  const std::string dir = std::filesystem::path(first).parent_path();
  const struct {
    const char* what;
    plat::fs_fault_s fault;
  } cases[] = {
      {"the disk is full", {plat::fs_step_e::write, "*/:index.*", ENOSPC, 1, 0}},
      {"the sync fails", {plat::fs_step_e::sync, "*/:index.*", EIO, 1, 0}},
      {"the rename fails", {plat::fs_step_e::rename, "*/:index", EIO, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plat::fault_fs_c faults;
    faults.add(c.fault);
    std::string path;
    {
      plat::fs_scope_c installed(faults);
      EXPECT_FALSE(plat::named_stream_path(file, "b", true, &path));
    }
    EXPECT_EQ(faults.failures(), 1u);
    EXPECT_EQ(names(file), std::vector<std::string>{"a"});
    for (auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().rfind(":index.", 0), std::string::npos) << e.path();
  }
  std::string second;
  ASSERT_TRUE(plat::named_stream_path(file, "b", true, &second));
  EXPECT_EQ(names(file), (std::vector<std::string>{"a", "b"}));
}

// Two processes adding streams to one file at once: the index lists every
// stream of both.
TEST_F(named_streams_test, TwoProcessesAddingToOneFileLoseNoStream) {
  put("f.txt", "data");
  const std::string file = host("f.txt");
  constexpr int per_process = 100;
  const auto add = [&](const std::string& who) {
    for (int i = 0; i < per_process; ++i) {
      std::string path;
      if (!plat::named_stream_path(file, who + std::to_string(i), true, &path)) return false;
    }
    return true;
  };
  // Both start when the parent closes the pipe's writing end.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  ::close(go[1]);
  char c;
  (void)!::read(go[0], &c, 1);
  ::close(go[0]);
  if (child == 0) ::_exit(add("child") ? 0 : 1);
  EXPECT_TRUE(add("parent"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> listed = names(file);
  const std::set<std::string> distinct(listed.begin(), listed.end());
  EXPECT_EQ(listed.size(), distinct.size());
  std::set<std::string> expected;
  for (int i = 0; i < per_process; ++i)
    for (const char* who : {"parent", "child"}) expected.insert(who + std::to_string(i));
  EXPECT_EQ(distinct, expected);
}

// Holds every sync of a path matching pattern until released.
class held_index_sync_fs_c : public plat::fault_fs_c {
 public:
  explicit held_index_sync_fs_c(std::string pattern) : _pattern(std::move(pattern)) {}
  std::atomic<bool> entered{false}, release{false};

 protected:
  void on_step(plat::fs_step_e step, const std::string& path) override {
    if (step != plat::fs_step_e::sync || ::fnmatch(_pattern.c_str(), path.c_str(), 0) != 0) return;
    entered = true;
    for (int i = 0; i < 60000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::string _pattern;
};

// One file's index stuck in its sync: another file's streams are made,
// listed and removed meanwhile.
TEST_F(named_streams_test, AnIndexInItsSyncHoldsUpNoOtherFile) {
  put("a.txt", "a");
  put("b.txt", "b");
  const std::string a = host("a.txt"), b = host("b.txt");
  std::string a_first, b_first;
  ASSERT_TRUE(plat::named_stream_path(a, "s", true, &a_first));
  ASSERT_TRUE(plat::named_stream_path(b, "s", true, &b_first));
  const std::string a_key = std::filesystem::path(a_first).parent_path().filename();
  held_index_sync_fs_c disk("*/" + a_key + "/:index.*");
  plat::fs_scope_c installed(disk);
  std::thread writer([&] {
    std::string path;
    EXPECT_TRUE(plat::named_stream_path(a, "t", true, &path));
  });
  for (int i = 0; i < 60000 && !disk.entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(disk.entered);
  auto other = std::async(std::launch::async, [&] {
    std::string path;
    std::vector<plat::named_stream_s> listed;
    const bool ok = plat::named_stream_path(b, "t", true, &path) && plat::remove_named_stream(b, "s") &&
                    plat::list_named_streams(b, &listed);
    return ok && listed.size() == 1 && listed[0].name == "t";
  });
  // Released only after: the other file's work ended inside a's sync.
  const bool done = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  disk.release = true;
  writer.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(names(a), (std::vector<std::string>{"s", "t"}));
}

}  // namespace
