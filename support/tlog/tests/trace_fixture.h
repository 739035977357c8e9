// A test with its own host root and log directory, loading trace
// configurations through the exported functions.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace tlog_test {

class trace_fixture_c : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the text (after a LogDirectoryName line for this test) to a file
  // and reloads it; the reply text goes to reply when given.
  bool load(const std::string& text, std::string* reply = nullptr);
  std::string log_file_name();
  std::string log_text();
  // Remembers the end of the log; since_mark answers what was written after it.
  void mark();
  std::string since_mark();

  std::string root;
  std::string log_dir;
  std::string config_path;
  size_t mark_at = 0;
};

}  // namespace tlog_test
