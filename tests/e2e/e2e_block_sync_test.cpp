// Two engine processes: the user runs the master and asks for a block-level
// synchronisation ("Synchronize" "Type" 1) of a replica that already holds
// older copies of the master's files; only the differing blocks travel (the
// master reaches the replica through a relay that counts the bytes), and the
// replica ends equal by digest, also after a kill -9 in the middle of a run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "sync/in_place_mark.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_block_sync);
HA_TEST_OWN_PROCESS(e2e_block_sync_reread);

using namespace engine_test;
using ha_test::wait_for;
namespace fs = std::filesystem;

namespace {

// Above the size a file is sent whole ("BDMaxFileSizeToSendWholly", 10 MiB).
constexpr uint64_t big_size = 16ull << 20;

// length bytes of the file at offset; empty when they cannot be read.
std::string read_at(const std::string& path, uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::pread(fd, out.data(), length, off_t(offset));
  ::close(fd);
  return n == ssize_t(length) ? out : std::string();
}

// Overwrites the given blocks of the file with fresh bytes.
void change_blocks(const std::string& path, const std::vector<uint64_t>& blocks, uint64_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (uint64_t b : blocks) {
    const std::string fresh = random_bytes(block, seed + b);
    ASSERT_EQ(::pwrite(fd, fresh.data(), fresh.size(), off_t(b * block)), ssize_t(fresh.size()));
  }
  ::close(fd);
}

class e2e_block_sync : public block_engines {
 protected:
  // Maps of binary differences left in the master's spool.
  std::vector<std::string> spool_maps() {
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(m + "/tmp/spool"))
      if (e.path().filename().string().find("_sync_") != std::string::npos) names.push_back(e.path().string());
    return names;
  }
  // Three changed blocks travel, and nothing more; the master's trace names
  // the bytes its file map still reads (size) and all the differing ones.
  void three_blocks_travel(const std::string& event_trace);
};

// The master's differing blocks travel with the file's own map, read again
// from the file when it is sent.
class e2e_block_sync_reread : public e2e_block_sync {
 protected:
  void SetUp() override {
    e2e_block_sync::SetUp();
    seed(m, master_port, "BDUseReadOnce = False\n");
  }
};
}  // namespace

void e2e_block_sync::three_blocks_travel(const std::string& event_trace) {
  const std::string content = random_bytes(big_size, 61);
  write_at(data + "/big.bin", content);
  write_at(copy + "/big.bin", content);
  age(copy + "/big.bin");
  change_blocks(data + "/big.bin", {3, 500, big_size / block - 1}, 7);
  ASSERT_NE(digest_of(data + "/big.bin"), digest_of(copy + "/big.bin"));

  run();
  if (HasFatalFailure()) return;
  uint64_t sent = synchronize(1);
  EXPECT_EQ(digest_of(copy + "/big.bin"), digest_of(data + "/big.bin"));
  // The three blocks, the snapshot, the job and the frames around them.
  EXPECT_GE(sent, 3 * block);
  EXPECT_LT(sent, 3 * block + 32768);
  EXPECT_NE(trace(m).find(event_trace), std::string::npos) << trace(m);
  EXPECT_EQ(spool_maps(), std::vector<std::string>{});

  // Nothing changed since: equal times and sizes without "MD5" mean no file
  // is read for a block snapshot, and no block travels.
  const size_t snapshots = count_of(trace(r), "Snapshot is completed successfully");
  sent = synchronize(2);
  EXPECT_EQ(count_of(trace(r), "Snapshot is completed successfully"), snapshots);
  EXPECT_LT(sent, block);
  EXPECT_EQ(ha_test::error_notices(trace(m)), std::vector<std::string>{}) << trace(m);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The replica holds an hour-old copy of each file; only what differs travels.
// Read once (the default), the blocks leave in a memory map as the master
// compares them, and the file's own map then reads nothing.
TEST_F(e2e_block_sync, OnlyTheDifferingBlocksTravelAndTheReplicaEndsEqual) {
  three_blocks_travel("big.bin: size 0 AllDirtyDataLen 49152");
  EXPECT_NE(trace(m).find("BlockSynch: File big.bin, memory map #1 of 3 blocks"), std::string::npos);
}

TEST_F(e2e_block_sync_reread, WithoutReadOnceTheSameBlocksTravel) {
  three_blocks_travel("big.bin: size 49152 AllDirtyDataLen 49152");
  EXPECT_EQ(trace(m).find("memory map #"), std::string::npos);
}

// Files above the size sent whole, each against an hour-old copy: one with
// most of its blocks changed travels whole; a shorter copy grows by the
// master's tail, a longer one is cut.
TEST_F(e2e_block_sync, AMostlyChangedFileTravelsWholeAndShortOrLongCopiesAreMended) {
  run();
  if (HasFatalFailure()) return;
  // More than 70 % of the blocks differ.
  const uint64_t mid = 12ull << 20;
  const std::string most = random_bytes(mid + 1, 62);
  write_at(data + "/most.bin", most);
  write_at(copy + "/most.bin", most);
  age(copy + "/most.bin");
  std::vector<uint64_t> changed;
  for (uint64_t b = 0; b < mid / block; ++b)
    if (b % 5 != 0) changed.push_back(b);
  change_blocks(data + "/most.bin", changed, 8);
  uint64_t sent = synchronize(1);
  EXPECT_EQ(digest_of(copy + "/most.bin"), digest_of(data + "/most.bin"));
  EXPECT_GE(sent, mid + 1);
  EXPECT_EQ(trace(m).find("most.bin: size"), std::string::npos);

  // A shorter copy grows by the master's tail; a longer one is cut.
  const std::string grow = random_bytes(mid + 5000, 63);
  write_at(data + "/grow.bin", grow);
  write_at(copy + "/grow.bin", grow.substr(0, mid - 3 * block));
  age(copy + "/grow.bin");
  sent = synchronize(2);
  EXPECT_EQ(digest_of(copy + "/grow.bin"), digest_of(data + "/grow.bin"));
  EXPECT_GE(sent, 3 * block + 5000);
  EXPECT_LT(sent, 3 * block + 5000 + 32768);

  const std::string cut = random_bytes(mid + 3 * block, 64);
  write_at(data + "/cut.bin", cut.substr(0, mid + 100));
  write_at(copy + "/cut.bin", cut);
  age(copy + "/cut.bin");
  sent = synchronize(3);
  EXPECT_EQ(digest_of(copy + "/cut.bin"), digest_of(data + "/cut.bin"));
  EXPECT_LT(sent, 32768u);

  EXPECT_EQ(spool_maps(), std::vector<std::string>{});
  EXPECT_EQ(ha_test::error_notices(trace(m)), std::vector<std::string>{}) << trace(m);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The replica dies (kill -9) while it writes blocks into its copy in place;
// once it is back, the next block synchronisation without digests makes it
// equal, even when the copy with some blocks old and some new has the
// master's size and time (as when the replica wrote within the second of the
// master's last change), and nothing lands outside its root.
TEST_F(e2e_block_sync, AReplicaKilledMidRunIsMadeEqualByTheNextSynchronisation) {
  const std::string content = random_bytes(big_size, 65);
  write_at(data + "/big.bin", content);
  write_at(copy + "/big.bin", content);
  age(copy + "/big.bin");
  std::vector<uint64_t> changed;
  for (uint64_t b = 0; b < big_size / block; ++b)
    if (b % 3 != 0) changed.push_back(b);
  change_blocks(data + "/big.bin", changed, 9);

  run();
  if (HasFatalFailure()) return;
  // The relay holds the blocks back once 2 MiB of them went: the replica
  // dies in the middle of the run, then the relay lets everything through.
  const uint64_t hold = proxy->to_target() + (2u << 20);
  proxy->hold_after(hold);
  const std::string answer = send(m, master_port, "Synchronize", {"Type=1", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
  ASSERT_TRUE(wait_for([&] { return proxy->to_target() >= hold; }, std::chrono::seconds(120)))
      << trace(m) << "\n----- replica\n" << trace(r);
  // The first changed block is in the copy: in-place writes have begun.
  const std::string first_changed = read_at(data + "/big.bin", block, block);
  ASSERT_TRUE(wait_for([&] { return read_at(copy + "/big.bin", block, block) == first_changed; }))
      << trace(r);
  replica.kill();
  proxy->hold_after(~uint64_t(0));
  ASSERT_NE(digest_of(copy + "/big.bin"), digest_of(data + "/big.bin"));
  EXPECT_TRUE(in_place_mark_n::is_marked((copy + "/big.bin").c_str()));
  struct stat st{};
  ASSERT_EQ(::stat((data + "/big.bin").c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (copy + "/big.bin").c_str(), times, 0), 0);
  ASSERT_TRUE(replica.restart()) << replica.failure();

  // A later synchronisation (the first may still be winding down) ends the
  // replica equal to the master.
  size_t finished = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        finished = count_of(trace(m), "SR00193");
        const std::string a = send(m, master_port, "Synchronize", {"Type=1", "IsSync=True", "MD5=False"});
        return a.find("Result=\"True\"") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << trace(m);
  // The winding-down run may be the one that finishes first, and the asked one
  // then writes the same blocks in place again: wait for a finish that leaves
  // the copy equal, unmarked and without spooled maps.
  ASSERT_TRUE(wait_for(
      [&] {
        return count_of(trace(m), "SR00193") > finished && !in_place_mark_n::is_marked((copy + "/big.bin").c_str()) &&
               digest_of(copy + "/big.bin") == digest_of(data + "/big.bin") && spool_maps().empty();
      },
      std::chrono::seconds(180)))
      << trace(m) << "\n----- replica\n" << trace(r);
  EXPECT_EQ(digest_of(copy + "/big.bin"), digest_of(data + "/big.bin"));
  EXPECT_FALSE(in_place_mark_n::is_marked((copy + "/big.bin").c_str()));
  // Nothing of the file landed anywhere but in the replica's root.
  std::vector<std::string> drives;
  for (auto& e : fs::recursive_directory_iterator(r + "/drives"))
    if (e.is_regular_file() && e.path().string().rfind(r + "/drives/C/cfg/", 0) != 0) drives.push_back(e.path());
  EXPECT_EQ(drives, std::vector<std::string>{copy + "/big.bin"});
  EXPECT_EQ(spool_maps(), std::vector<std::string>{});
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
