// Replays of several fuzz targets in one program: each target in a child of its own,
// a failing one named with its input, the others still replayed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_scope.h"
#include "fuzz_replay.h"

namespace {

int passes(const uint8_t*, size_t) { return 0; }

char* volatile lost_sink = nullptr;

// Aborts on an input that begins with "crash".
int crashes(const uint8_t* data, size_t size) {
  if (size >= 5 && std::memcmp(data, "crash", 5) == 0) std::abort();
  return 0;
}

// Loses memory on an input that begins with "leak": found at the child's exit.
int leaks(const uint8_t* data, size_t size) {
  if (size >= 4 && std::memcmp(data, "leak", 4) == 0) {
    lost_sink = new char[64];
    lost_sink = nullptr;
  }
  return 0;
}

const ha_fuzz_target_s targets[] = {
    {"passes", passes, nullptr},
    {"crashes", crashes, nullptr},
    {"leaks", leaks, nullptr},
    {nullptr, nullptr, nullptr},
};

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class fuzz_replays : public ::testing::Test {
 protected:
  void SetUp() override {
    _root = std::string(std::getenv("TMPDIR")) + "/corpus";
    ::mkdir(_root.c_str(), 0700);
    for (const char* name : {"passes", "crashes", "leaks"}) {
      ::mkdir((_root + "/" + name).c_str(), 0700);
      write(_root + "/" + name + "/a", "fine");
    }
  }

  // The exit status and what went to standard error.
  std::pair<int, std::string> replay(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStderr();
    const int rc = ha_fuzz_replay_of(targets, int(args.size()), argv.data());
    return {rc, ::testing::internal::GetCapturedStderr()};
  }

  std::string option() const { return std::string(ha_fuzz_replays_option) + _root; }

  std::string _root;
};

TEST_F(fuzz_replays, PassWhenEveryTargetPasses) {
  auto [rc, err] = replay({option(), "passes", "crashes", "leaks"});
  EXPECT_EQ(rc, 0) << err;
}

TEST_F(fuzz_replays, ACrashNamesItsTargetAndInputAndTheOthersStillRun) {
  write(_root + "/crashes/b", "crash here");
  write(_root + "/leaks/b", "leak here");
  auto [rc, err] = replay({option(), "crashes", "passes", "leaks"});
  EXPECT_NE(rc, 0);
  EXPECT_NE(err.find("FAILED: fuzz target crashes (signal "), std::string::npos) << err;
  EXPECT_NE(err.find("on input " + _root + "/crashes/b\n"), std::string::npos) << err;
  // The target after the crash was replayed: its leak is named too.
  EXPECT_NE(err.find("FAILED: fuzz target leaks"), std::string::npos) << err;
  EXPECT_EQ(err.find("fuzz target passes"), std::string::npos) << err;
  EXPECT_NE(err.find("2 of 3 fuzz targets failed"), std::string::npos) << err;
}

// A leak shows at the child's exit, after its last input: each input alone names it.
TEST_F(fuzz_replays, ALeakAtTheExitNamesTheInputThatLeaksAlone) {
  write(_root + "/leaks/b", "leak here");
  write(_root + "/leaks/c", "fine too");
  auto [rc, err] = replay({option(), "leaks"});
  EXPECT_NE(rc, 0);
  EXPECT_NE(err.find("FAILED: fuzz target leaks (exit status "), std::string::npos) << err;
  EXPECT_NE(err.find("at its exit"), std::string::npos) << err;
  EXPECT_NE(err.find("on input " + _root + "/leaks/b\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("on input " + _root + "/leaks/c\n"), std::string::npos) << err;
}

TEST_F(fuzz_replays, AnUnknownTargetOrAnEmptyCorpusFails) {
  auto [rc, err] = replay({option(), "passes", "missing"});
  EXPECT_NE(rc, 0);
  EXPECT_NE(err.find("no fuzz target missing"), std::string::npos) << err;
  ::unlink((_root + "/passes/a").c_str());
  auto [rc2, err2] = replay({option(), "passes"});
  EXPECT_NE(rc2, 0);
  EXPECT_NE(err2.find("no corpus input found"), std::string::npos) << err2;
}

// One target over named inputs, as by hand (in this process: it moves the host root).
TEST_F(fuzz_replays, OneTargetOverItsInputsAsBefore) {
  write(_root + "/crashes/b", "crash here");
  const env_scope_c tmp("TMPDIR", std::getenv("TMPDIR"));
  const env_scope_c root("HA_HOST_ROOT", std::getenv("HA_HOST_ROOT"));
  auto [rc, err] = replay({std::string(ha_fuzz_replay_option) + "crashes", _root + "/crashes/a"});
  EXPECT_EQ(rc, 0) << err;
}

}  // namespace
