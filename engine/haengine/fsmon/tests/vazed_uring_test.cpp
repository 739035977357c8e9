// The daemon's requests over io_uring (vazed --io-uring): with the fuse
// module's enable_uring on, its requests come over the rings and every write
// is captured as through /dev/fuse; with it off, or on a kernel without it,
// the daemon stays on the device and says so. The tests set the module's
// setting and put it back (CTest runs no two of them at once).
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vazed_fixture.h"
#include "wait_for.h"

namespace {

constexpr const char* module_setting = "/sys/module/fuse/parameters/enable_uring";

bool set_module(const std::string& value) {
  std::ofstream out(module_setting);
  out << value << "\n";
  out.close();
  return static_cast<bool>(out);
}

std::string uring_record_types(const std::vector<vazed_fixture::record_s>& rs) {
  std::string s;
  for (const auto& r : rs) s += std::to_string(r.type) + ":" + r.name + " ";
  return s;
}

}  // namespace

class vazed_uring_test : public vazed_fixture {
 protected:
  void SetUp() override {
    std::ifstream in(module_setting);
    _settable = std::getline(in, _before) && ::access(module_setting, W_OK) == 0;
    request_road.clear();
    vazed_fixture::SetUp();
  }
  void TearDown() override {
    vazed_fixture::TearDown();
    if (_settable) set_module(_before);
  }
  // The daemon again, asked for the rings, with the module's setting on or
  // off; true when the rings are to be used (a kernel without the setting
  // offers none).
  bool restart(bool module_on, std::vector<std::string> extra = {}) {
    conn.disconnect();
    stop_daemon(SIGTERM);
    if (_settable) EXPECT_TRUE(set_module(module_on ? "Y" : "N"));
    extra.insert(extra.begin(), "--io-uring");
    start_daemon(extra);
    load();
    watch(4, 9, "data", 10);
    return module_on && _settable;
  }
  std::string _before;
  bool _settable = false;
};

// Writes of each size (one page, several, more than one request, at an odd
// offset), a truncation and a rename through the mount: the file reads back
// what was written, and its write records rebuild it.
TEST_F(vazed_uring_test, writes_and_reads_are_served_and_captured_with_the_module_on_or_off) {
  for (const bool module_on : {true, false}) {
    SCOPED_TRACE(module_on ? "module on" : "module off");
    const char* const log = restart(module_on) ? "requests come over io_uring"
                                               : "requests stay on /dev/fuse: the kernel offers no io_uring";
    write_file("data/f", "");
    rotate_and_read(4);
    struct piece_s {
      off_t at;
      size_t size;
    };
    const piece_s pieces[] = {{0, 4096}, {4096, 64 << 10}, {1 << 20, (1 << 20) + 4096}, {70001, 12345}};
    std::string want;
    char fill = 'a';
    for (const auto& p : pieces) {
      const std::string bytes(p.size, fill++);
      write_file("data/f", bytes, p.at);
      if (want.size() < p.at + p.size) want.resize(p.at + p.size, '\0');
      want.replace(static_cast<size_t>(p.at), p.size, bytes);
    }
    // A page-aligned 1 MiB write is one request of the largest payload.
    {
      void* page = nullptr;
      ASSERT_EQ(::posix_memalign(&page, 4096, 1 << 20), 0);
      const std::unique_ptr<void, decltype(&std::free)> owned(page, &std::free);
      std::memset(page, 'z', 1 << 20);
      const int fd = ::open(file("data/f").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::pwrite(fd, page, 1 << 20, 3 << 20), 1 << 20);
      ASSERT_EQ(::close(fd), 0);
      want.resize(4 << 20, '\0');
      want.replace(3 << 20, 1 << 20, std::string(1 << 20, 'z'));
    }
    std::string got(want.size() + 1, '\0');
    const int reader = ::open(file("data/f").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    EXPECT_EQ(::pread(reader, got.data(), got.size(), 0), static_cast<ssize_t>(want.size()));
    ::close(reader);
    got.resize(want.size());
    EXPECT_TRUE(got == want) << "the file read back is not what was written";

    std::string rebuilt;
    for (const auto& r : rotate_and_read(4))
      if (r.type == 2) {
        if (rebuilt.size() < r.offset + r.data.size()) rebuilt.resize(r.offset + r.data.size(), '\0');
        rebuilt.replace(r.offset, r.data.size(), r.data);
      }
    EXPECT_TRUE(rebuilt == want) << "the write records do not rebuild the file (" << rebuilt.size() << " bytes)";

    ASSERT_EQ(::truncate(file("data/f").c_str(), 100), 0);
    ASSERT_EQ(::rename(file("data/f").c_str(), file("data/g").c_str()), 0);
    const auto rs = rotate_and_read(4);
    ASSERT_GE(rs.size(), 2u) << uring_record_types(rs);
    EXPECT_EQ(rs[0].type, 3u);
    EXPECT_EQ(rs.back().type, 6u);
    EXPECT_EQ(rs.back().second, "/data/g");
    EXPECT_EQ(content("data/g"), want.substr(0, 100));
    ::unlink(file("data/g").c_str());
    EXPECT_NE(log_text().find(log), std::string::npos) << log_text();
  }
}

// A request the daemon holds (another program's write in a freeze) does not
// hold the next one made on the same processor (the freezer's own, which
// passes a freeze): its queue grows another entry.
TEST_F(vazed_uring_test, a_held_request_does_not_hold_the_next_on_its_processor) {
  const bool rings = restart(true);
  plat::make_dirs(file("data/sub"));
  cpu_set_t before, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  ASSERT_TRUE(kernel_change_scen_state(&conn, 4, 9, vaze_state_freeze, true));
  const pid_t other = write_in_child("data/sub/theirs", "t");
  ASSERT_GT(other, 0);
  EXPECT_TRUE(ha_test::wait_for([&] { return waits_on_daemon(other); })) << log_text();
  std::atomic<bool> done{false};
  std::thread own([&] {
    write_file("data/mine", "m");
    done = true;
  });
  const bool passed = ha_test::wait_for([&] { return done.load(); }, std::chrono::milliseconds(wait_ms));
  EXPECT_TRUE(waits_on_daemon(other));
  ASSERT_TRUE(kernel_change_scen_state(&conn, 4, 9, vaze_state_freeze, false));
  own.join();
  ASSERT_EQ(::sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_TRUE(passed) << "a request on the held one's processor waited for it";
  EXPECT_EQ(child_result(other), 0);
  EXPECT_EQ(content("data/sub/theirs"), "t");
  EXPECT_NE(log_text().find(rings ? "requests come over io_uring" : "requests stay on /dev/fuse"), std::string::npos)
      << log_text();
}

// By default the daemon takes the rings where the fuse module offers them;
// --io-uring and --no-io-uring choose whatever it offers. Each start says
// which it uses and why in one line.
TEST_F(vazed_uring_test, the_module_chooses_by_default_and_the_options_over_it) {
  struct case_s {
    bool module_on;
    std::vector<std::string> args;
    const char* said;
    bool rings;
  };
  const case_s cases[] = {
      {true, {}, "requests over io_uring: the fuse module's enable_uring is on", true},
      {false, {}, "requests over /dev/fuse: the fuse module's enable_uring is off", false},
      {true, {"--no-io-uring"}, "requests over /dev/fuse (--no-io-uring)", false},
      {false, {"--io-uring"}, "requests over io_uring where the kernel takes them (--io-uring)", false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.said);
    conn.disconnect();
    stop_daemon(SIGTERM);
    ::unlink((_root + "/vazed.log").c_str());
    if (_settable) ASSERT_TRUE(set_module(c.module_on ? "Y" : "N"));
    start_daemon(c.args);
    load();
    watch(4, 9, "data", 10);
    write_file("data/f", "x");
    EXPECT_EQ(content("data/f"), "x");
    if (!_settable) continue;
    EXPECT_NE(log_text().find(c.said), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("requests come over io_uring") != std::string::npos, c.rings) << log_text();
  }
}
