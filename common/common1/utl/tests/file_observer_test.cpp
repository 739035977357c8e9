#include "utl/file_observer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/host_root.h"
#include "remove_tree.h"
#include "tlog/zktr_api.h"

namespace {

struct counting_file_observer_c : file_observer_c {
  void update() override { ++updates; }
  std::atomic<int> updates{0};
};

template <class F>
bool observer_wait_for(F done, int limit_ms = 20000) {
  for (int waited = 0; waited < limit_ms; waited += 10) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

class observer_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/utl_observer_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { ASSERT_TRUE(ha_test::remove_tree(dir)); }
  std::string dir;
};

}  // namespace

TEST(file_observer_name_test, watched_name_from_program_name) {
  struct {
    const char* program;
    const char* watched;
  } cases[] = {{"engine.exe", "engine.tlog"}, {"engine", "engine.tlog"}, {"a.b.exe", "a.b.tlog"}};
  for (const auto& c : cases) EXPECT_EQ(windows_file_observer_subject_c::watched_name(c.program), c.watched);
}

TEST_F(observer_test, only_changes_of_the_watched_file_notify) {
  counting_file_observer_c seen, other;
  windows_file_observer_subject_c subject(dir.c_str(), "engine.tlog");
  ASSERT_TRUE(subject.is_watching());
  subject.add_observer(&seen);
  subject.add_observer(&other);
  subject.remove_observer(&other);

  append(dir + "/Engine.tlog", "x");  // the name differs in case
  append(dir + "/other.txt", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen.updates, 0);

  append(dir + "/engine.tlog", "Verbose Off\n");
  EXPECT_TRUE(observer_wait_for([&] { return seen.updates > 0; }));
  EXPECT_EQ(other.updates, 0);

  subject.enable_notifications(false);
  const int before = seen.updates;
  append(dir + "/engine.tlog", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen.updates, before);
  subject.remove_observer(&seen);
}

TEST_F(observer_test, missing_folder_never_notifies_and_stop_is_prompt) {
  windows_file_observer_subject_c missing((dir + "/none").c_str(), "engine.tlog");
  EXPECT_FALSE(missing.is_watching());
  // Destroying an idle subject ends its thread through the wake-up.
  for (int i = 0; i < 3; ++i) {
    windows_file_observer_subject_c idle(dir.c_str(), "engine.tlog");
    EXPECT_TRUE(idle.is_watching());
  }
}

TEST_F(observer_test, trace_configuration_is_read_again_after_a_change) {
  plat::set_host_root(dir);
  const std::string config = plat::host_path(windows_file_observer_subject_c::watched_name(plat::program_file_name()));
  append(config, "Verbose Off\n");
  auto content = [] {
    char buf[65536];
    size_t size = sizeof buf;
    zktr_config_content(buf, size);
    return std::string(buf);
  };
  {
    windows_file_observer_subject_c subject;
    ASSERT_TRUE(subject.is_watching());
    tlog_file_observer_c tlog;
    subject.add_observer(&tlog);
    append(config, "AditionalRanks observedrank\n");
    EXPECT_TRUE(observer_wait_for([&] { return content().find("AditionalRanks observedrank") != std::string::npos; }))
        << content();
    subject.remove_observer(&tlog);
  }
  // Back to the trace the process started with.
  zktr_reset();
  plat::set_host_root("");
}
