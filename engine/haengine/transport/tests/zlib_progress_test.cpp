// File compression and decompression under a long-operation context: told
// each item, asked between blocks whether to stop, given the progress.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "mtk/sync.h"
#include "platform/host_root.h"
#include "trace_capture.h"
#include "transport/zlib_wrap.h"
#include "transport/zlib_zk.h"
#include "utl/long_proc.h"

namespace {

// At the 65536-byte chunk length that a package header declares, 64 MiB makes 1024 chunks, which
// satisfies the check below that a full run reports more than 1000 times.
constexpr uint64_t big = uint64_t(64) << 20;

// Records what the driver tells it. With a stopper, the first progress report
// waits until another thread has set the stop event.
class recording_proc_c : public stoppable_long_proc_c {
 public:
  explicit recording_proc_c(mtk_event_c* stop) : stoppable_long_proc_c(stop), _stop(stop) {}

  void start_item(const char* name) override { items.push_back(name); }
  void set_progress(uint64_t value, bool add) override {
    // The base takes the progress first, because get_progress is checked after a run that was
    // stopped from inside this very call.
    stoppable_long_proc_c::set_progress(value, add);
    adds.push_back(add);
    if (adds.size() != 1 || !stop_after_first) return;
    // Joined before returning, so the event is certainly set by the time the driver asks again.
    // That makes the count of reports after a stop exactly one, whatever the thread timing.
    std::thread stopper([this] { _stop->set(); });
    stopper.join();
  }

  bool stop_after_first = false;
  std::vector<std::string> items;
  std::vector<bool> adds;

 private:
  // Not owned; the event must outlive this object.
  mtk_event_c* _stop;
};

class zlib_progress_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C");
  }
  // A fixed generator, so the same seed gives the same bytes on each run. Bits 16 to 23 of the
  // state are taken, since the low bits of such a generator repeat after short cycles.
  static std::string noise(size_t n, unsigned seed) {
    std::string s(n, 0);
    for (auto& c : s) c = char((seed = seed * 1103515245 + 12345) >> 16);
    return s;
  }
};

TEST_F(zlib_progress_test, packages_of_a_big_file_stop_when_asked) {
  // Half noise, half runs: stored and compressed chunks both occur.
  std::string data = noise(big / 2, 5) + std::string(big / 2, 'r');
  put("big.bin", data);

  // A null context runs to the end.
  {
    zlib_zk_c zk(nullptr);
    utl_stream_c pkg;
    ASSERT_TRUE(zk.compress("C:/big.bin", &pkg));
    EXPECT_STREQ(pkg.c_str(), "C:/big.bin.zkgz");
  }
  const std::string package = content("big.bin.zkgz");
  ASSERT_GT(package.size(), 8u);

  struct case_s {
    bool compress;
    bool stop;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.compress ? "compress" : "decompress") << (c.stop ? " stopped" : ""));
    // Both files are written afresh for each case: a stopped run leaves a partial output behind,
    // and a decompression writes over big.bin.
    put("big.bin", data);
    put("big.bin.zkgz", package);
    mtk_event_c stop;
    recording_proc_c ctx(&stop);
    ctx.stop_after_first = c.stop;
    zlib_zk_c zk(&ctx);
    utl_stream_c out;
    bool ok = false;
    const std::string trace = captured_trace([&] {
      ok = c.compress ? zk.compress("C:/big.bin", &out) : zk.uncompress("C:/big.bin.zkgz", &out);
    });
    const char* item = c.compress ? "C:/big.bin" : "C:/big.bin.zkgz";
    EXPECT_EQ(ctx.items, std::vector<std::string>{item});
    ASSERT_FALSE(ctx.adds.empty());
    // The compressor adds each block, the decompressor gives the total.
    for (bool add : ctx.adds) EXPECT_EQ(add, c.compress);
    if (c.stop) {
      EXPECT_FALSE(ok);
      // The stop is set inside the first report and noticed before the second, so the progress
      // stays above 0 and well below 64 MiB.
      EXPECT_EQ(ctx.adds.size(), 1u);
      EXPECT_LT(ctx.get_progress(), big);
      EXPECT_GT(ctx.get_progress(), 0u);
      const std::string expected = c.compress ? "File C:/big.bin compression is interupted"
                                              : "Decompression of file C:/big.bin.zkgz is interupted";
      EXPECT_NE(trace.find(expected), std::string::npos) << trace;
      EXPECT_NE(trace.find("warning"), std::string::npos) << trace;
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(ctx.get_progress(), big);
      EXPECT_GT(ctx.adds.size(), 1000u);
      if (c.compress) {
        EXPECT_EQ(content("big.bin.zkgz"), package);
      } else {
        EXPECT_STREQ(out.c_str(), "C:/big.bin");
        // Compared as a bool so that a failure does not print two 64 MiB strings.
        EXPECT_TRUE(content("big.bin") == data);
      }
    }
  }
}

TEST_F(zlib_progress_test, a_stop_set_before_the_start_ends_after_the_first_block) {
  const std::string data = noise(300000, 9);
  put("f.bin", data);
  mtk_event_c stop;
  stop.set();
  recording_proc_c ctx(&stop);
  zlib_zk_c zk(&ctx);
  utl_stream_c out;
  EXPECT_FALSE(zk.compress("C:/f.bin", &out));
  // The driver asks whether to stop after a block is written but before reporting it, hence no
  // report and a progress of 0 although the package already holds data.
  EXPECT_TRUE(ctx.adds.empty());
  EXPECT_EQ(ctx.get_progress(), 0u);
  // The package holds the first chunk only; the caller deals with it.
  EXPECT_LT(content("f.bin.zkgz").size(), data.size());
}

TEST_F(zlib_progress_test, gzip_of_a_file_under_a_context) {
  const std::string data = noise(200000, 4);
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped);
    put("g.bin", data);
    mtk_event_c stop;
    recording_proc_c ctx(&stop);
    ctx.stop_after_first = stopped;
    zlib_c z;
    // zlib_c takes its context through this member, not through a constructor; the object named
    // plain below leaves it unset.
    z.progress = &ctx;
    utl_stream_c out;
    bool ok = false;
    const std::string trace = captured_trace([&] { ok = z.compress("C:/g.bin", &out); });
    EXPECT_EQ(ctx.items, std::vector<std::string>{"C:/g.bin"});
    EXPECT_EQ(ok, !stopped);
    if (stopped) {
      // The first report covers 16384 bytes, so a stop made inside it leaves the progress there,
      // out of 200000.
      EXPECT_EQ(ctx.get_progress(), 16384u);
      EXPECT_NE(trace.find("compression of file C:/g.bin is interrupted"), std::string::npos) << trace;
    } else {
      EXPECT_EQ(ctx.get_progress(), data.size());
    }
  }
  // Without a context the file is compressed whole.
  put("g.bin", data);
  zlib_c plain;
  utl_stream_c out;
  EXPECT_TRUE(plain.compress("C:/g.bin", &out));
}

}  // namespace
