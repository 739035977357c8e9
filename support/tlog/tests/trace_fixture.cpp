/*
 * Gives each test its own temporary root and takes the process-wide trace state back afterwards:
 * first the trace is reset, then the host root, and last the directory is removed. load() marks
 * the log after reloading, so since_mark() leaves out whatever the load itself wrote.
 */
#include "trace_fixture.h"

#include "platform/host_root.h"
#include "test_support.h"
#include "tlog/zktr_api.h"

namespace tlog_test {

void trace_fixture_c::SetUp() {
  root = make_temp_dir();
  ASSERT_FALSE(root.empty());
  plat::set_host_root(root);
  log_dir = root + "/log";
  config_path = root + "/test.tlog";
}

void trace_fixture_c::TearDown() {
  // The trace as the process started it: no log file stays open.
  zktr_reset();
  plat::set_host_root("");
  remove_tree(root);
}

bool trace_fixture_c::load(const std::string& text, std::string* reply) {
  write_file(config_path, "LogDirectoryName " + log_dir + "\n" + text);
  std::string buf(65536, '\0');
  size_t size = buf.size();
  bool ok = zktr_reparse_file(buf.data(), size, config_path.c_str());
  if (reply) *reply = buf.c_str();
  mark();
  return ok;
}

std::string trace_fixture_c::log_file_name() {
  char buf[4096];
  size_t size = sizeof(buf);
  zktr_get_log_filename(buf, size);
  return buf;
}

std::string trace_fixture_c::log_text() { return read_file(log_file_name()); }

void trace_fixture_c::mark() { mark_at = log_text().size(); }

std::string trace_fixture_c::since_mark() {
  std::string t = log_text();
  // substr throws when its start lies past the end, so a log that is now shorter than the mark
  // gives an empty string.
  return t.size() > mark_at ? t.substr(mark_at) : std::string();
}

}  // namespace tlog_test
