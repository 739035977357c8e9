/*
 * Tests durable_barrier_c, which runs a callable before a thread's durable file steps, so that a
 * log reaches the disk ahead of the data it describes. The fixture's probe writes down each
 * durable step it sees as its name and the last part of its path. The tests install the probe,
 * open a barrier, make steps through plat::fs() and compare that list. Order matters, as the
 * barrier works only while its object lives.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs_probe.h"
#include "host_root_fixture.h"
#include "platform/fs.h"

namespace {

class durable_barrier_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // The probe is called before a step is made. Steps that are not durable, such as plain writes,
    // are left out of the list.
    probe.before = [this](plat::fs_step_e step, const std::string& path) {
      if (plat::fs_step_durable(step))
        seen.push_back(std::string(plat::fs_step_name(step)) + " " + path.substr(path.rfind('/') + 1));
    };
    data = ::open((_root + "/data").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    log = ::open((_root + "/log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(data, 0);
    ASSERT_GE(log, 0);
  }
  void TearDown() override {
    ::close(data);
    ::close(log);
    host_root_fixture::TearDown();
  }
  fs_probe_c probe;
  std::vector<std::string> seen;
  int data = -1, log = -1;
};

// The log's own sync comes first, once per durable step of the thread in the
// barrier's span: not for writes, not for the barrier's own steps, not for
// other threads, not after the span.
TEST_F(durable_barrier_test, TheLogGoesFirstBeforeEachDurableStepOfItsThread) {
  plat::fs_scope_c installed(probe);
  {
    plat::durable_barrier_c barrier([this] { return plat::fs().sync(log, true) == 0; });
    ASSERT_TRUE(plat::write_all_at(plat::fs(), data, "x", 1, 0));
    // Gives "sync log", then "sync data". The sync inside the callable starts no second barrier,
    // or it would call itself without end.
    ASSERT_EQ(plat::fs().sync(data, true), 0);
    std::thread other([this] { EXPECT_EQ(plat::fs().sync(data, false), 0); });
    other.join();
    const int dir = ::open(_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(plat::fs().rename_durable(dir, "data", dir, "moved"), 0);
    ::close(dir);
  }
  // The descriptor follows the renamed file, so this step is listed as "sync moved", and no "sync
  // log" comes before it.
  ASSERT_EQ(plat::fs().sync(data, true), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"sync log", "sync data", "sync data", "sync log", "rename moved",
                                             "sync moved"}));
}

// A barrier that fails fails the step with EIO, and the step is not made.
TEST_F(durable_barrier_test, AFailedBarrierFailsTheStepUnmade) {
  const int dir = ::open(_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct case_s {
    const char* what;
    std::function<int()> step;
  } cases[] = {
      {"sync", [&] { return plat::fs().sync(data, true); }},
      {"sync_dir", [&] { return plat::fs().sync_dir(dir); }},
      {"sync_fs", [&] { return plat::fs().sync_fs(data); }},
      {"rename_durable", [&] { return plat::fs().rename_durable(dir, "data", dir, "moved"); }},
  };
  plat::fs_scope_c installed(probe);
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    // Made anew in each pass and gone at its end, so the cases don't stack barriers.
    plat::durable_barrier_c barrier([] { return false; });
    errno = 0;
    EXPECT_EQ(c.step(), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(seen.empty());
  }
  // The refused rename must have left the file under its old name.
  EXPECT_TRUE(std::filesystem::exists(_root + "/data"));
  ::close(dir);
}

}  // namespace
