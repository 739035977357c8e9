// A large stream written under the master's root while each engine and the
// capture daemon is killed (-9) in the middle of it, across real processes
// (the program with the capture daemon over the master's host, one replica):
// every byte whose write returned on the master reaches the replica once all
// came back, and the file's time with it. Each restart resynchronises the
// replica (a replica stopped while disconnected, capture back after its
// daemon was lost, a master's scenario started again), so what the test holds
// is the end state. The master's restart loads the capture again while the
// writer keeps its file open through the mount it had.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <thread>

#include "e2e_engines.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes and the capture daemon's mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_stream_crash);

using namespace engine_test;

namespace {

constexpr size_t stream_chunk = 64 * 1024;

// HA_E2E_STREAM_MIB chooses the stream's size: 64 MiB by default, a thousand
// writes, so that each kill falls in the middle of it with many writes before
// and after (the sanitizer build on CI's two cores streams it in about 15 s;
// each further 64 MiB cost some 9 CPU seconds and checked nothing more); 1024
// for the gigabyte of the throughput goal.
constexpr long default_stream_mib = 64;
size_t stream_bytes() {
  const char* mib = std::getenv("HA_E2E_STREAM_MIB");
  const long n = mib ? std::atol(mib) : default_stream_mib;
  return static_cast<size_t>(n > 0 ? n : default_stream_mib) << 20;
}

// One file written in 64 KiB writes, each chunk's bytes its own, until the
// whole size is written; `written` counts what write() took. The writer holds
// before the offset it is allowed to, and writes the last chunks before it a
// few milliseconds apart: a kill the test makes once the stream passed a point
// falls among writes, however fast the stream runs, and never after its end.
class stream_writer_c {
 public:
  static constexpr size_t slow_chunks = 32;
  stream_writer_c(std::string path, size_t total, size_t allowed)
      : _path(std::move(path)), _total(total), _allowed(allowed), _thread([this] { run(); }) {}
  ~stream_writer_c() {
    _allowed = std::numeric_limits<size_t>::max();
    join();
  }
  void allow(size_t bytes) { _allowed = bytes; }
  void join() {
    if (_thread.joinable()) _thread.join();
  }
  size_t written() const { return _written; }
  bool failed() const { return _failed; }

 private:
  void run() {
    int fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      _failed = true;
      return;
    }
    std::string chunk(stream_chunk, '\0');
    for (size_t at = 0; at < _total; at += stream_chunk) {
      while (at >= _allowed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (const size_t allowed = _allowed; allowed < _total && at + slow_chunks * stream_chunk >= allowed)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const uint64_t n = at / stream_chunk;
      // The bytes repeat every 251: one period made, then copied (a byte at a
      // time cost a second of CPU for every 64 MiB unoptimised).
      constexpr size_t period = 251;
      char one[period];
      for (size_t i = 0; i < period; ++i) one[i] = static_cast<char>((n * 131 + i * 7919) % period);
      for (size_t i = 0; i < chunk.size(); i += period) std::memcpy(chunk.data() + i, one, std::min(period, chunk.size() - i));
      size_t done = 0;
      // A killed capture daemon leaves a dead handle: the file opened again,
      // the same bytes again. Until the daemon covers the directory again an
      // open reaches the directory below it, whose writes no daemon sees as
      // long as it stays open: the writer opens again until it is through
      // the mount.
      for (int tries = 0; done < chunk.size() && tries < 3000; ++tries) {
        const ssize_t w =
            fd < 0 ? -1 : ::pwrite(fd, chunk.data() + done, chunk.size() - done, static_cast<off_t>(at + done));
        if (w > 0) {
          done += static_cast<size_t>(w);
          continue;
        }
        if (fd >= 0 && errno == ENOTCONN) {
          ::close(fd);
          fd = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fd < 0) fd = open_through_mount();
      }
      if (done < chunk.size()) {
        _failed = true;
        break;
      }
      _written = at + stream_chunk;
    }
    if (fd < 0 || ::close(fd) != 0) _failed = true;
  }

  int open_through_mount() const {
    const int fd = ::open(_path.c_str(), O_WRONLY | O_CLOEXEC);
    struct statfs fs {};
    if (fd >= 0 && (::fstatfs(fd, &fs) != 0 || fs.f_type != fuse_magic)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static constexpr long fuse_magic = 0x65735546;

  const std::string _path;
  const size_t _total;
  std::atomic<size_t> _allowed;
  std::atomic<size_t> _written{0};
  std::atomic<bool> _failed{false};
  std::thread _thread;
};

class e2e_stream_crash : public capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    master.seed(_root + "/m");
    replica.seed(_root + "/r");
    std::filesystem::create_directories(copy());
    std::filesystem::create_directories(data());
    start_capture(master.root);
    engine_tree_c::write_scenario(master.root, master.port,
                                  ha_test::local_node(1, master.port, "C:/data", "",
                                                      ha_test::local_node(2, replica.port, "C:/copy")));
  }
  void TearDown() override {
    for (engine_host_s* e : {&master, &replica})
      if (e->process.running()) e->process.kill();
    capture_engines::TearDown();
  }
  static ha_test::engine_ref_s ref(engine_host_s& h) { return {&h.process, h.root, h.port}; }
  std::string data() const { return master.drive() + "/data"; }
  std::string copy() const { return replica.drive() + "/copy"; }
  std::string traces() const {
    return "--- master\n" + master.trace() + "--- replica\n" + replica.trace() + "--- capture daemon\n" +
           capture.process.output();
  }

  engine_host_s master, replica;
};

TEST_F(e2e_stream_crash, EachEngineKilledInTheMiddleOfALargeStreamLosesNoWrittenByte) {
  run_engines(ref(master), {ref(replica)}, {}, std::chrono::seconds(180), runs_12);
  write_file(data() + "/before.txt", "before the stream");
  ASSERT_TRUE(ha_test::wait_for([&] { return replica_equal(data(), copy()); }, std::chrono::seconds(120)))
      << traces();
  const size_t total = stream_bytes();
  struct kill_s {
    const char* what;
    ha_test::process_c* process;
    size_t at;
  } kills[] = {{"the replica killed", &replica.process, total / 4},
               {"the capture daemon killed", &capture.process, total / 2},
               {"the master killed", &master.process, 3 * total / 4}};
  // Past each point the writer goes on for 4 MiB, the last 2 slowly, then waits
  // for the kill and the restart; it never ends before the last kill.
  auto gate = [total](size_t at) {
    return std::min(at + 2 * stream_writer_c::slow_chunks * stream_chunk, total - stream_chunk);
  };
  stream_writer_c writer(data() + "/stream.bin", total, gate(kills[0].at));
  for (size_t i = 0; i < std::size(kills); ++i) {
    const kill_s& k = kills[i];
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(ha_test::wait_for([&] { return writer.written() >= k.at || writer.failed(); },
                                  std::chrono::seconds(600)));
    ASSERT_FALSE(writer.failed());
    // In the middle of the stream, not after it.
    ASSERT_LT(writer.written(), total);
    k.process->kill();
    ASSERT_TRUE(k.process->restart()) << k.process->failure();
    writer.allow(i + 1 < std::size(kills) ? gate(kills[i + 1].at) : total);
  }
  writer.join();
  ASSERT_FALSE(writer.failed());
  ASSERT_EQ(writer.written(), total);
  write_file(data() + "/after.txt", "after the stream");
  // Names and sizes first, then the content once.
  const ha_test::tree_listing_c master_side(data());
  EXPECT_TRUE(ha_test::wait_for([&] { return replica_equal(master_side, copy()); }, std::chrono::seconds(600)))
      << describe_differences(data(), copy()) << traces();
  EXPECT_EQ(std::filesystem::file_size(copy() + "/stream.bin"), total);
  EXPECT_EQ(master.process.stop(), 0) << master.process.output();
  EXPECT_EQ(replica.process.stop(), 0) << replica.process.output();
}

}  // namespace
