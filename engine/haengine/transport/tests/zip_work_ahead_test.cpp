// A sending zip maker that compresses ahead on worker threads gives exactly
// the packets, counts, positions, errors and resumes of one that compresses
// on the caller's thread, and leaves no thread behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "live_threads.h"
#include "transport/zip_packet_maker.h"
#include "transport/zlib_zk.h"
#include "utl/packet_maker.h"

namespace {

std::string ahead_noise(size_t n, unsigned seed) {
  std::string s(n, 0);
  for (auto& c : s) c = char((seed = seed * 1103515245 + 12345) >> 16);
  return s;
}

// Pieces of noise and text of uneven lengths, so that packets take uneven
// times to compress and are kept compressed or stored in turn.
std::string ahead_mixed(size_t n) {
  static const char words[] = "the replica follows the master packet by packet; ";
  std::string s;
  unsigned seed = 7;
  for (size_t piece = 0; s.size() < n; ++piece) {
    seed = seed * 1103515245 + 12345;
    const size_t len = 500 + (seed >> 16) % 9000;
    if (piece % 3 == 1) {
      s += ahead_noise(len, seed);
    } else {
      for (size_t i = 0; i < len; ++i) s += words[(i + piece) % (sizeof words - 1)];
    }
  }
  s.resize(n);
  return s;
}

// A file reader that fails its read of packet `fail_at` (counted from 1).
class failing_reader_c : public regular_packets_maker_c {
 public:
  failing_reader_c(const char* path, uint64_t packet_size, int fail_at)
      : regular_packets_maker_c(path, packet_size, true, 0, false), _fail_at(fail_at) {}
  bool get_next_packet(char* buffer, uint64_t* length, bool* last, uint32_t* count, uint64_t* consumed) override {
    if (++_reads == _fail_at) {
      set_error(err_read, 5);
      return false;
    }
    return regular_packets_maker_c::get_next_packet(buffer, length, last, count, consumed);
  }

 private:
  int _fail_at;
  int _reads = 0;
};

struct ahead_packet_s {
  std::string bytes;
  uint32_t count;
  uint64_t consumed;
  bool last;
  uint64_t position;
  bool operator==(const ahead_packet_s&) const = default;
};

// What a maker hands out until its last packet or its first failure.
struct run_s {
  std::vector<ahead_packet_s> packets;
  bool failed = false;
  uint32_t error_kind = 0;
  uint32_t error_code = 0;
};

run_s drain(zip_packets_maker_c& pm, size_t limit = 1000000) {
  run_s run;
  std::vector<char> buffer(pm.get_buffer_length());
  bool last = false;
  while (!last && run.packets.size() < limit) {
    uint64_t n = buffer.size(), consumed = 0;
    uint32_t count = 0;
    if (!pm.get_next_packet(buffer.data(), &n, &last, &count, &consumed)) {
      run.failed = true;
      run.error_kind = pm.get_error(&run.error_code);
      break;
    }
    run.packets.push_back({std::string(buffer.data(), n), count, consumed, last, pm.get_source_position()});
  }
  return run;
}

class work_ahead_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    put("src", ahead_mixed(600 * 1024 + 123));
  }
  static std::unique_ptr<zip_packets_maker_c> sender(uint32_t workers, uint64_t packet_size = 4096,
                                                      int fail_at = 0) {
    base_packets_maker_c* inner =
        fail_at ? new failing_reader_c("C:/src", packet_size, fail_at)
                : new regular_packets_maker_c("C:/src", packet_size, true, 0, false);
    std::unique_ptr<zip_packets_maker_c> pm(new zip_packets_maker_c(inner, false));
    pm->set_workers(workers);
    return pm;
  }
};

const uint32_t worker_counts[] = {1, 2, 3, 8};

TEST_F(work_ahead_test, workers_hand_out_the_packets_of_the_single_thread_in_order) {
  for (const uint64_t packet_size : {4096u, 65536u}) {
    const run_s expected = drain(*sender(0, packet_size));
    ASSERT_FALSE(expected.failed);
    uint64_t chunks = 0;
    for (const auto& packet : expected.packets) chunks += packet.count;
    ASSERT_GE(chunks, 10u);
    for (const uint32_t workers : worker_counts) {
      SCOPED_TRACE(std::to_string(workers) + " workers, packets of " + std::to_string(packet_size));
      const run_s got = drain(*sender(workers, packet_size));
      EXPECT_FALSE(got.failed);
      EXPECT_TRUE(got.packets == expected.packets);
    }
  }
  // And the stream is the package of the source.
  {
    auto pm = sender(3);
    ASSERT_TRUE(pm->compress_and_save("C:/src.zkgz"));
  }
  zlib_zk_c package(nullptr);
  utl_stream_c target;
  target << "C:/back";
  ASSERT_TRUE(package.uncompress("C:/src.zkgz", &target));
  EXPECT_TRUE(content("back") == content("src"));
}

TEST_F(work_ahead_test, a_failed_read_ends_the_packets_where_the_single_thread_ends_them) {
  // Reads fail at the first packet, early among those ahead, and late.
  for (const int fail_at : {1, 2, 5, 60, 150}) {
    const run_s expected = drain(*sender(0, 4096, fail_at));
    ASSERT_TRUE(expected.failed);
    for (const uint32_t workers : worker_counts) {
      SCOPED_TRACE("read " + std::to_string(fail_at) + " fails, " + std::to_string(workers) + " workers");
      auto pm = sender(workers, 4096, fail_at);
      const run_s got = drain(*pm);
      EXPECT_TRUE(got.failed);
      EXPECT_TRUE(got.packets == expected.packets) << got.packets.size() << " vs " << expected.packets.size();
      EXPECT_EQ(got.error_kind, expected.error_kind);
      EXPECT_EQ(got.error_code, expected.error_code);
      // Asked again, it fails again rather than skipping the lost packet.
      std::vector<char> buffer(pm->get_buffer_length());
      uint64_t n = buffer.size(), consumed = 0;
      uint32_t count = 0;
      bool last = false;
      EXPECT_FALSE(pm->get_next_packet(buffer.data(), &n, &last, &count, &consumed));
    }
  }
}

TEST_F(work_ahead_test, a_resumed_maker_starts_after_the_skipped_packets) {
  for (const uint64_t skip : {1u, 7u, 100u}) {
    auto reference = sender(0);
    const uint64_t bytes = reference->skip_packets(skip);
    const run_s expected = drain(*reference);
    ASSERT_FALSE(expected.failed);
    for (const uint32_t workers : worker_counts) {
      SCOPED_TRACE("skip " + std::to_string(skip) + ", " + std::to_string(workers) + " workers");
      auto pm = sender(workers);
      EXPECT_EQ(pm->skip_packets(skip), bytes);
      const run_s got = drain(*pm);
      EXPECT_TRUE(got.packets == expected.packets);
      // A skip after packets went out drops the packets read ahead.
      auto again = sender(workers);
      ASSERT_EQ(drain(*again, 3).packets.size(), 3u);
      EXPECT_EQ(again->skip_packets(skip), bytes);
      EXPECT_TRUE(drain(*again).packets == expected.packets);
    }
  }
}

TEST_F(work_ahead_test, a_maker_dropped_while_its_workers_are_busy_leaves_no_thread) {
  const size_t before = ha_test::live_threads();
  for (const size_t taken : {0u, 1u, 5u}) {
    auto pm = sender(8, 65536);
    drain(*pm, taken);
    pm.reset();
    EXPECT_EQ(ha_test::live_threads(), before) << taken << " packets taken";
  }
  // Workers end with the last chunk, before the maker does.
  auto pm = sender(8, 65536);
  EXPECT_FALSE(drain(*pm).failed);
  EXPECT_EQ(ha_test::live_threads(), before);
}

}  // namespace
