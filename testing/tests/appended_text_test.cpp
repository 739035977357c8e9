// Following a file by its name: what is written while the wait waits is seen on
// the file's change (the wait's bound is far past it), a file replaced under the
// name or cut shorter is read from its start, nothing is read twice, and the
// wait ends at its bound however busy the folder is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "appended_text.h"

namespace {

namespace fs = std::filesystem;

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

class appended_text : public ::testing::Test {
 public:
  void SetUp() override {
    dir = std::string(std::getenv("TMPDIR")) + "/followed";
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

// Each row: the file before the follower is made, where it starts, what a writer does
// once the wait has looked the first time (so only the file's change can show it),
// and the text the follower must then hold, exactly.
TEST_F(appended_text, WhatIsWrittenWhileTheWaitWaitsIsSeenOnceFromTheNamesCurrentFile) {
  using from_e = ha_test::appended_text_c::from_e;
  const struct row_s {
    const char* what;
    std::optional<std::string> before;
    from_e from;
    std::function<void(const std::string& file)> write;
    std::string expected;
    uint64_t replaced;
  } rows[] = {
      {"lines appended", "old\n", from_e::end,
       [](const std::string& f) {
         append(f, "one\n");
         append(f, "two\n");
       },
       "one\ntwo\n", 0},
      {"the text so far as well", "old\n", from_e::start, [](const std::string& f) { append(f, "one\n"); },
       "old\none\n", 0},
      {"renamed away and made anew, as a trace at its limit or a restart", "old\n", from_e::end,
       [](const std::string& f) {
         append(f, "last\n");
         fs::rename(f, f + ".1");
         append(f, "first\n");
       },
       "last\nfirst\n", 1},
      {"another file renamed over it", "old\n", from_e::end,
       [](const std::string& f) {
         append(f + ".new", "new\n");
         fs::rename(f + ".new", f);
       },
       "new\n", 1},
      {"cut shorter and written again", "a long first line\n", from_e::start,
       [](const std::string& f) {
         fs::resize_file(f, 0);
         append(f, "b\n");
       },
       "a long first line\nb\n", 1},
      {"made only after the follower", std::nullopt, from_e::end, [](const std::string& f) { append(f, "one\n"); },
       "one\n", 0},
      {"its folder made only after the follower", std::nullopt, from_e::end,
       [](const std::string& f) {
         fs::create_directories(fs::path(f).parent_path());
         append(f, "one\n");
       },
       "one\n", 0},
  };
  int n = 0;
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string sub = dir + "/" + std::to_string(n++), file = sub + "/trace.log";
    if (std::string(r.what).find("folder") == std::string::npos) fs::create_directories(sub);
    if (r.before) append(file, *r.before);
    ha_test::appended_text_c followed(file, r.from);
    bool written = false;
    const bool seen = ha_test::wait_for_text(
        followed,
        [&](const std::string& t) {
          if (!written) {
            written = true;
            r.write(file);
            return false;
          }
          return t == r.expected;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(seen) << "held: " << followed.text();
    EXPECT_EQ(followed.text(), r.expected);
    EXPECT_EQ(followed.replaced(), r.replaced);
  }
}

// Writes to the folder's other files and to the file's times wake the wait but never
// satisfy it: it still ends at its bound.
TEST_F(appended_text, TheWaitEndsAtItsBoundWhileTheFolderKeepsChanging) {
  const std::string file = dir + "/trace.log", other = dir + "/other.log";
  append(file, "old\n");
  ha_test::appended_text_c followed(file);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) {
      append(other, "x\n");
      ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
    }
  });
  size_t looks = 0;
  const bool seen = ha_test::wait_for_text(followed, [&](const std::string&) { return ++looks, false; },
                                           std::chrono::milliseconds(200));
  stop = true;
  busy.join();
  EXPECT_FALSE(seen);
  EXPECT_EQ(followed.text(), "");
  // Looked at first and at the bound, not at each change that brought no bytes.
  EXPECT_EQ(looks, 2u);
}

}  // namespace
