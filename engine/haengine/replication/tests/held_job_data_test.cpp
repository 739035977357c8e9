// Aggregate jobs' data received into memory: a whole file waits for its spool
// entry while its file stays empty; one short of room waits only for pieces
// due back (files whose jobs have come), woken as they come; one that does
// not fit, finds no piece due or is cut goes to its file whole, as a file
// written as it came. No clock moves in any of it.
#include "replication/held_job_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "standing_clock.h"
#include "utl/packet_maker.h"
#include "wait_for.h"

namespace {

constexpr uint64_t piece = held_job_data_c::piece_size;

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 251);
  return s;
}

std::string bytes_of(const job_bytes_c& b) {
  std::string s;
  for (uint64_t at = 0; at < b.size(); at += b.piece_size())
    s.append(b.pieces()[at / b.piece_size()], std::min(b.piece_size(), b.size() - at));
  return s;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class held_job_data_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::testing::TempDir() + "held_job_data_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Nothing here may wait on a clock: it stands still throughout.
  ha_test::standing_clock_c standing;

  // Receives data under a new file of that name in packets of packet bytes,
  // its last packet marked unless cut; the maker's position after the last.
  uint64_t receive(held_job_data_c& held, const std::string& name, const std::string& data, bool cut = false,
                   size_t packet = 50000) {
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    EXPECT_GE(fd, 0) << path;
    std::unique_ptr<packets_maker_creator_c> creator(held.creator(fd, path));
    std::unique_ptr<base_packets_maker_c> maker(creator->create_packets_maker(packet));
    EXPECT_TRUE(maker && maker->is_source_open());
    if (!maker) return 0;
    for (size_t at = 0; at < data.size(); at += packet) {
      EXPECT_TRUE(maker->process_received_packet(data.data() + at, std::min(packet, data.size() - at)));
      maker->mark_consistent(!cut && at + packet >= data.size());
    }
    const uint64_t position = maker->get_source_position();
    maker->finish_write();
    EXPECT_TRUE(maker->close_source());
    return position;
  }

  std::string dir;
};

TEST_F(held_job_data_test, AWholeFileIsHeldUntilTakenAndItsPiecesGoBackWhenFreed) {
  auto held = std::make_shared<held_job_data_c>(8 * piece);
  const std::string data = pattern(3 * piece + 123, 'a');
  EXPECT_EQ(receive(*held, "job.data", data), data.size());
  // Nothing reached the file; the bytes wait under its name.
  EXPECT_EQ(std::filesystem::file_size(dir + "/job.data"), 0u);
  EXPECT_EQ(held->waiting(), 1u);
  EXPECT_EQ(held->pieces_in_use(), 4u);
  std::shared_ptr<const job_bytes_c> bytes = held->take(dir + "/job.data");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), data.size());
  EXPECT_EQ(bytes_of(*bytes), data);
  EXPECT_EQ(held->take(dir + "/job.data"), nullptr);
  EXPECT_EQ(held->waiting(), 0u);
  EXPECT_EQ(held->files_held(), 1u);
  bytes.reset();
  // Nothing held: the pool keeps no memory either.
  EXPECT_EQ(held->pieces_in_use(), 0u);
  EXPECT_EQ(held->pieces_allocated(), 0u);
}

TEST_F(held_job_data_test, AFileThatCannotBeHeldIsWrittenWholeToItsFile) {
  const struct {
    const char* name;
    uint64_t limit_pieces;
    size_t size;
    bool pool_taken;  // an earlier file, whose job has not come, holds every piece
    bool cut;         // the transfer stops before its last packet
  } cases[] = {
      {"larger than the pool", 2, 2 * piece + 1, false, false},
      {"no piece due back", 2, 1000, true, false},
      {"cut before its last packet", 8, piece + 7, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<held_job_data_c>(c.limit_pieces * piece);
    const std::string first = pattern(c.limit_pieces * piece, 'x');
    if (c.pool_taken) ASSERT_EQ(receive(*held, std::string("taken.") + c.name, first), first.size());
    const std::string name = std::string("job.") + c.name;
    const std::string data = pattern(c.size, 'k');
    EXPECT_EQ(receive(*held, name, data, c.cut), data.size());
    EXPECT_EQ(file_text(dir + "/" + name), data);
    EXPECT_EQ(held->take(dir + "/" + name), nullptr);
    EXPECT_EQ(held->files_written(), 1u);
    // Gone to its file at once: the pieces held would only come back after
    // a job behind this file in the stream.
    EXPECT_EQ(held->waits(), 0u);
    // What it held on the way went back.
    EXPECT_EQ(held->pieces_in_use(), c.pool_taken ? c.limit_pieces : 0u);
  }
}

// A file short of room waits while pieces are due back and is woken by the
// first given back; a run that ends meanwhile sends it to its file. Pieces
// count as due once only, and never past their file or the run's end.
TEST_F(held_job_data_test, AFileShortOfRoomWaitsOnlyForPiecesDueBack) {
  enum class then_e { freed, run_ended };
  const struct {
    const char* name;
    then_e then;
  } cases[] = {
      {"the applier frees the file due", then_e::freed},
      {"the run ends while it waits", then_e::run_ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<held_job_data_c>(2 * piece);
    const std::string first = pattern(2 * piece, 'f');
    ASSERT_EQ(receive(*held, std::string("first.") + c.name, first), first.size());
    std::shared_ptr<const job_bytes_c> applied = held->take(dir + "/first." + c.name);
    ASSERT_TRUE(applied);
    EXPECT_EQ(held->pieces_due(), 0u);
    applied->job_arrived();
    applied->job_arrived();
    EXPECT_EQ(held->pieces_due(), 2u);
    std::thread other([&] {
      ASSERT_TRUE(ha_test::wait_for([&] { return held->waits() == 1; }));
      if (c.then == then_e::freed)
        applied.reset();
      else
        held->end_waits();
    });
    const std::string name = std::string("second.") + c.name;
    const std::string second = pattern(piece + 5, 's');
    EXPECT_EQ(receive(*held, name, second), second.size());
    other.join();
    EXPECT_EQ(held->waits(), 1u);
    std::shared_ptr<const job_bytes_c> bytes = held->take(dir + "/" + name);
    if (c.then == then_e::freed) {
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes_of(*bytes), second);
      EXPECT_EQ(held->files_written(), 0u);
    } else {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(file_text(dir + "/" + name), second);
      EXPECT_EQ(held->files_written(), 1u);
    }
    EXPECT_LE(held->pieces_allocated(), 2u);
    applied.reset();
    bytes.reset();
    EXPECT_EQ(held->pieces_due(), 0u);
    EXPECT_EQ(held->pieces_in_use(), 0u);
  }
}

// The stream's order: each job comes after the next job's data, so a file
// waits for room while two are held, one of them due. An applier freeing the
// due files as they come lets a stream of many times the pool pass through
// it whole, never over its limit.
TEST_F(held_job_data_test, AStreamLargerThanThePoolPassesThroughItWhole) {
  constexpr uint64_t limit = 4;
  auto held = std::make_shared<held_job_data_c>(limit * piece);
  std::mutex lock;
  std::condition_variable queued;
  std::deque<std::shared_ptr<const job_bytes_c>> jobs;
  bool end = false;
  std::string applied;
  std::thread applier([&] {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      queued.wait(hold, [&] { return end || !jobs.empty(); });
      if (jobs.empty()) return;
      std::shared_ptr<const job_bytes_c> bytes = std::move(jobs.front());
      jobs.pop_front();
      hold.unlock();
      applied += bytes_of(*bytes);
      bytes.reset();
      hold.lock();
    }
  });
  std::string sent;
  std::shared_ptr<const job_bytes_c> previous;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "data." + std::to_string(i);
    const std::string data = pattern(piece + piece / 2, char('a' + i));
    sent += data;
    ASSERT_EQ(receive(*held, name, data), data.size());
    EXPECT_LE(held->pieces_allocated(), limit);
    std::shared_ptr<const job_bytes_c> bytes = held->take(dir + "/" + name);
    ASSERT_TRUE(bytes) << name;
    // The previous file's job comes now, behind this file.
    if (previous) {
      previous->job_arrived();
      std::lock_guard<std::mutex> hold(lock);
      jobs.push_back(std::move(previous));
      queued.notify_all();
    }
    previous = std::move(bytes);
  }
  previous->job_arrived();
  {
    std::lock_guard<std::mutex> hold(lock);
    jobs.push_back(std::move(previous));
    end = true;
    queued.notify_all();
  }
  applier.join();
  EXPECT_EQ(applied, sent);
  EXPECT_EQ(held->files_written(), 0u);
  EXPECT_EQ(held->files_held(), 12u);
  EXPECT_EQ(held->pieces_in_use(), 0u);
}

TEST_F(held_job_data_test, AFileReceivedAgainUnderItsNameReplacesTheOneWaiting) {
  auto held = std::make_shared<held_job_data_c>(8 * piece);
  ASSERT_EQ(receive(*held, "a", pattern(100, 'o')), 100u);
  std::filesystem::remove(dir + "/a");
  const std::string again = pattern(200, 'n');
  ASSERT_EQ(receive(*held, "a", again), again.size());
  EXPECT_EQ(held->waiting(), 1u);
  EXPECT_EQ(held->pieces_in_use(), 1u);
  std::shared_ptr<const job_bytes_c> bytes = held->take(dir + "/a");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes_of(*bytes), again);
  held->drop(dir + "/a");
  bytes.reset();
  EXPECT_EQ(held->pieces_in_use(), 0u);
  // A run's end drops what no entry took; the pool has its room back.
  ASSERT_EQ(receive(*held, "b", pattern(piece + 1, 'b')), piece + 1);
  EXPECT_EQ(held->pieces_in_use(), 2u);
  held->clear();
  EXPECT_EQ(held->waiting(), 0u);
  EXPECT_EQ(held->pieces_in_use(), 0u);
  EXPECT_EQ(held->take(dir + "/b"), nullptr);
}

}  // namespace
