/*
 * Exercises the share list that is kept in one file under the host root, through its add, get,
 * set, remove and enumerate calls. A fixture gives each test its own temporary root, so the file
 * starts out absent and nothing carries over between tests. Calls return 0 or a Windows or network
 * error code, which the tests compare directly. Beyond plain round trips, they cover damaged
 * files, shares scoped to a server name, the link to the lanmanserver service and a reader running
 * beside a slow writer.
 */
#include "platform/shares.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_fs.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/win_error.h"
#include "remove_tree.h"

namespace {

class Shares : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/shares_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    plat::set_host_root(_dir);
  }
  void TearDown() override {
    // The root is global state in the process, so it is reset before the directory it names is
    // removed.
    plat::set_host_root("");
    ASSERT_TRUE(ha_test::remove_tree(_dir));
  }
  std::string _dir;
};

TEST_F(Shares, add_get_set_remove_with_names_that_ignore_case) {
  std::vector<std::string> names;
  EXPECT_EQ(plat::share_enum(&names), 0u);
  EXPECT_TRUE(names.empty());
  // The remark holds markup characters, quotes and a line break, which must be escaped in the file
  // and come back unchanged.
  plat::share_s s{.name = "Docs", .path = "E:/docs", .remark = "a <b> & \"c\"\nd", .max_users = 5,
                  .descriptor = "O:BAG:BAD:(A;;FA;;;WD)", .flags = 0x800};
  ASSERT_EQ(plat::share_add(s), 0u);
  EXPECT_EQ(plat::share_add({.name = "DOCS", .path = "E:/other"}), plat::NERR_DuplicateShare);
  plat::share_s got;
  ASSERT_EQ(plat::share_get("docs", &got), 0u);
  EXPECT_EQ(got.name, "Docs");
  EXPECT_EQ(got.path, "E:/docs");
  EXPECT_EQ(got.remark, s.remark);
  EXPECT_EQ(got.max_users, 5);
  EXPECT_EQ(got.descriptor, s.descriptor);
  EXPECT_EQ(got.flags, 0x800u);
  // A change keeps the name and the path.
  ASSERT_EQ(plat::share_set({.name = "docs", .path = "E:/moved", .remark = "new"}), 0u);
  ASSERT_EQ(plat::share_get("DOCS", &got), 0u);
  // The change also passed a different path and spelling of the name. Only the remark was taken
  // over; the share is still "Docs" at its old path.
  EXPECT_EQ(got.remark, "new");
  EXPECT_EQ(got.path, "E:/docs");
  EXPECT_EQ(got.name, "Docs");
  ASSERT_EQ(plat::share_add({.name = "admin$", .path = "C:/", .type = 0x80000000u}), 0u);
  ASSERT_EQ(plat::share_enum(&names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", "admin$"}));
  EXPECT_EQ(plat::share_remove("dOcS"), 0u);
  EXPECT_EQ(plat::share_remove("docs"), plat::NERR_NetNameNotFound);
  EXPECT_EQ(plat::share_get("docs", &got), plat::NERR_NetNameNotFound);
  EXPECT_EQ(plat::share_set({.name = "docs"}), plat::NERR_NetNameNotFound);
}

TEST_F(Shares, bad_names_and_damaged_files_are_refused) {
  using namespace std::string_literals;
  // The s suffix gives the string its full length. Without it, "a\0b" would end at the NUL and
  // become the valid name "a".
  for (const std::string& bad : {""s, "a/b"s, "a\\b"s, "x:y"s, "a\"b"s, "a\0b"s})
    EXPECT_EQ(plat::share_add({.name = bad, .path = "C:/x"}), plat::ERROR_INVALID_PARAMETER) << bad;
  EXPECT_EQ(plat::share_add({.name = "a", .path = "C:/x\0y"s}), plat::ERROR_INVALID_PARAMETER);
  for (const std::string& text :
       {"<shares><share path=\"C:/x\"/></shares>"s, "<shares><share name=\"a\" type=\"-1\"/>"s,
        "<share name=\"a\" odd=\"1\"/>"s, "<share name=\"a&bogus;\"/>"s, "<share name=\"a"s,
        // A NUL makes a name or path differ as bytes from what it is as a C string.
        "<share name=\"a\0b\" path=\"C:/x\"/>"s, "<share name=\"a\" path=\"E:/daTa\0\"/>"s}) {
    // Opening the stream truncates the file, so each damaged text stands alone.
    std::ofstream(_dir + "/" + plat::shares_file_name) << text;
    std::vector<std::string> names;
    EXPECT_EQ(plat::share_enum(&names), plat::ERROR_INVALID_DATA) << text;
    // Adding to a file that cannot be read reports the damage instead of starting a new list,
    // which would drop the shares already there.
    EXPECT_EQ(plat::share_add({.name = "n", .path = "C:/n"}), plat::ERROR_INVALID_DATA) << text;
  }
}

// A scoped share of a virtual server lives beside the host's share of the
// same name and is seen under its server name only.
TEST_F(Shares, a_scoped_share_is_listed_under_its_server_name_only) {
  ASSERT_EQ(plat::share_add({.name = "data", .path = "C:/host"}), 0u);
  ASSERT_EQ(plat::share_add({.name = "data", .path = "F:/clustered", .server = "FS1"}), 0u);
  // Server names ignore case just as share names do, so this is the same share as the one before.
  EXPECT_EQ(plat::share_add({.name = "DATA", .path = "F:/x", .server = "fs1"}), plat::NERR_DuplicateShare);
  EXPECT_EQ(plat::share_add({.name = "x", .path = "F:/x", .server = "a\\b"}), plat::ERROR_INVALID_PARAMETER);
  std::vector<std::string> host, scoped;
  ASSERT_EQ(plat::share_enum(&host), 0u);
  ASSERT_EQ(plat::share_enum(&scoped, "fs1"), 0u);
  EXPECT_EQ(host, std::vector<std::string>{"data"});
  EXPECT_EQ(scoped, std::vector<std::string>{"data"});
  plat::share_s got;
  ASSERT_EQ(plat::share_get("data", &got, "FS1"), 0u);
  EXPECT_EQ(got.path, "F:/clustered");
  // The set and the remove below act on the FS1 share only. The host's share of the same name
  // keeps its path and its empty remark.
  ASSERT_EQ(plat::share_set({.name = "data", .remark = "r", .server = "FS1"}), 0u);
  ASSERT_EQ(plat::share_get("data", &got), 0u);
  EXPECT_EQ(got.path, "C:/host");
  EXPECT_EQ(got.remark, "");
  EXPECT_EQ(plat::share_get("data", &got, "FS2"), plat::NERR_NetNameNotFound);
  ASSERT_EQ(plat::share_remove("data", "FS1"), 0u);
  ASSERT_EQ(plat::share_get("data", &got), 0u);
  // A server name with no shares left gives success and an empty list, not an error, and the entry
  // from the earlier call is cleared.
  EXPECT_EQ(plat::share_enum(&scoped, "FS1"), 0u);
  EXPECT_TRUE(scoped.empty());
}

TEST_F(Shares, a_stopped_server_service_serves_no_share) {
  ASSERT_EQ(plat::share_add({.name = "docs", .path = "C:/docs"}), 0u);
  ::mkdir((_dir + "/services").c_str(), 0755);
  std::ofstream(_dir + "/services/backend") << "standin\n";
  // Creating the service without starting it leaves it stopped, and that alone turns the calls
  // below into "not started" errors. The add above worked while no such service existed.
  ASSERT_TRUE(plat::scm::create_service({"lanmanserver", "Server", "\"/opt/srv\""}));
  // With no pending answers scripted, the service counts as running right after the start, so the
  // share can be read at once.
  ASSERT_TRUE(plat::scm::set_start_script("lanmanserver", {0, 0}));
  plat::share_s got;
  std::vector<std::string> names;
  EXPECT_EQ(plat::share_get("docs", &got), plat::NERR_NetNotStarted);
  EXPECT_EQ(plat::share_enum(&names), plat::NERR_NetNotStarted);
  EXPECT_EQ(plat::share_add({.name = "more", .path = "C:/more"}), plat::NERR_NetNotStarted);
  ASSERT_TRUE(plat::scm::start_service("lanmanserver", {}));
  EXPECT_EQ(plat::share_get("docs", &got), 0u);
}

// A text the file could not be read back with is refused before it is written:
// it would make the file unreadable and cost every share in it.
TEST_F(Shares, texts_beyond_what_the_file_reads_back_are_refused) {
  // The limit is 65536 bytes for a remark or a descriptor: a text of exactly that size is stored,
  // and one of 65537 is refused.
  const size_t most = 64 * 1024;
  struct row_s {
    const char* what;
    plat::share_s share;
    uint32_t error;
  } rows[] = {
      {"longest remark", {.name = "r", .path = "C:/r", .remark = std::string(most, 'r')}, 0},
      {"longest descriptor", {.name = "d", .path = "C:/d", .descriptor = std::string(most, 'd')}, 0},
      {"remark too long", {.name = "r2", .path = "C:/r", .remark = std::string(most + 1, 'r')},
       plat::ERROR_INVALID_PARAMETER},
      {"descriptor too long", {.name = "d2", .path = "C:/d", .descriptor = std::string(most + 1, 'd')},
       plat::ERROR_INVALID_PARAMETER},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(plat::share_add(r.share), r.error);
    std::vector<std::string> names;
    // Enumerating after each row shows that the file can still be read, both after the longest
    // accepted text and after a refusal.
    EXPECT_EQ(plat::share_enum(&names), 0u);
    plat::share_s got;
    EXPECT_EQ(plat::share_get(r.share.name, &got), r.error ? plat::NERR_NetNameNotFound : 0u);
  }
  // A set is held to the same limit as an add, and the refused one leaves the old remark of 65536
  // bytes in place.
  EXPECT_EQ(plat::share_set({.name = "r", .remark = std::string(most + 1, 'r')}), plat::ERROR_INVALID_PARAMETER);
  plat::share_s got;
  ASSERT_EQ(plat::share_get("r", &got), 0u);
  EXPECT_EQ(got.remark.size(), most);
}

// A disk whose syncs wait until the test lets them go.
class held_sync_fs_c : public plat::fault_fs_c {
 public:
  // Both flags are atomic because they cross threads: the syncing thread sets entered, and the
  // test thread sets release.
  std::atomic<bool> entered{false}, release{false};
  int sync(int fd, bool data_only) override {
    entered = true;
    // The wait is capped at 60000 sleeps of a millisecond, roughly a minute or more, so a test
    // that never releases it still ends.
    for (int i = 0; i < 60000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return plat::fault_fs_c::sync(fd, data_only);
  }
};

TEST_F(Shares, a_writer_waiting_for_its_sync_holds_up_no_reader) {
  ASSERT_EQ(plat::share_add(plat::share_s{.name = "first", .path = "C:/a"}), 0u);
  held_sync_fs_c disk;
  // Installed only after the first share was added, so that add is not held. Being declared after
  // disk, the scope is also destroyed before it.
  plat::fs_scope_c installed(disk);
  std::thread writer([] { EXPECT_EQ(plat::share_add(plat::share_s{.name = "second", .path = "C:/b"}), 0u); });
  // The read must not begin until the writer is inside its sync, or it could finish before there
  // is anything to wait for.
  for (int i = 0; i < 60000 && !disk.entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(disk.entered);
  // The reads run on their own thread, so that one blocked behind the writer shows up as a timeout
  // and does not hang the test.
  auto read = std::async(std::launch::async, [] {
    plat::share_s got;
    std::vector<std::string> names;
    return plat::share_get("first", &got) == 0 && plat::share_enum(&names) == 0 ? got.path : std::string();
  });
  // The result is taken while the sync is still held. Releasing first would let a blocked reader
  // finish and hide the problem.
  const bool read_done = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  disk.release = true;
  // The thread is joined before the assertion below, because leaving the test with a joinable
  // std::thread would terminate the process.
  writer.join();
  ASSERT_TRUE(read_done);
  EXPECT_EQ(read.get(), "C:/a");
  std::vector<std::string> names;
  ASSERT_EQ(plat::share_enum(&names), 0u);
  EXPECT_EQ(names.size(), 2u);
}

}  // namespace
