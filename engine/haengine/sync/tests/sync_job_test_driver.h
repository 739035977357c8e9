// The job executor's driver as the tests see it: every call recorded.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/byte_order.h"
#include "sync/sync_job.h"
#include "sync/sync_job_executor.h"

namespace sync_test {

// One block serves each call, so a later and larger request may move it and leave earlier pointers
// dangling; the tests get one live buffer at a time.
class buffers_c : public memory_buffer_mng_i {
 public:
  void* get_buffer(uint64_t size) override {
    // Growing zeroes the whole block, old bytes included; a request that fits gets whatever the
    // last user left there.
    if (_block.size() < size) _block.assign(size, 0);
    return _block.data();
  }

 private:
  std::vector<char> _block;
};

// The driver as the executor sees it: roots "C:/rep" (0) and "C:/other" (1).
class test_driver_c : public sync_job_driver_i, public notify_sink_i {
 public:
  uint64_t host_index() const override { return 2; }
  // Handed out by value: a test that changes settings later reaches the executor only if it asks
  // again.
  settings_s executor_settings() override { return settings; }
  bool root_dir_path(uint64_t n, std::string* path) override {
    // An unknown root leaves *path as it was.
    if (n > 1) return false;
    *path = n == 0 ? "C:/rep" : "C:/other";
    return true;
  }
  memory_buffer_mng_i* buffer_provider() override { return &buffers; }
  notify_sink_i& notifications() override { return *this; }
  void notify(const char* id, const std::vector<std::string>& params) override {
    // An id "x" with the parameters "a" and "b" is kept as "x|a|b"; a '|' inside a parameter is
    // not escaped.
    std::string line = id;
    for (const auto& p : params) line += "|" + p;
    notes.push_back(line);
  }
  void update_overall_data(uint64_t, uint64_t events, uint64_t bytes) override {
    stat_events += events;
    stat_bytes += bytes;
  }
  void report_on_job_event(uint64_t, uint64_t, const sync_job_event_c& e) override { reported.push_back(e.get_type()); }
  bool keep_archive_attribute() override { return keep_archive; }
  bool is_full_system_restore() override { return restore; }
  void set_reboot_required(bool flag) override { reboot = flag; }
  // Recorded without sleeping, so passes follow each other at once.
  void wait_between_passes(uint32_t ms) override { waits.push_back(ms); }
  void change_not_applied(const std::string& path, const std::string&) override { not_applied.push_back(path); }
  void writes(uint64_t root, const std::string* name) override {
    // A null name is a write outside the named entries: root 1 then gives "1:(elsewhere)".
    written.push_back(std::to_string(root) + ":" + (name ? *name : "(elsewhere)"));
  }

  bool before_overwrites(const std::string& root_host, const std::vector<std::string>& names) override {
    // The question is recorded whichever answer the test has set.
    overwrites.push_back({root_host, names});
    return keep_overwrites;
  }

  bool written_through(uint64_t root, int fd) override {
    // When refused, the descriptor is neither recorded nor closed here; once accepted, it belongs
    // to the driver until its destructor.
    if (!keep_written) return false;
    kept_written.emplace_back(root, fd);
    return true;
  }
  ~test_driver_c() override {
    for (const auto& [root, fd] : kept_written) ::close(fd);
  }

  settings_s settings;
  bool keep_overwrites = false;  // before_overwrites' answer
  bool keep_written = false;     // written_through's answer
  std::vector<std::pair<uint64_t, int>> kept_written;  // root, descriptor (owned)
  std::vector<std::pair<std::string, std::vector<std::string>>> overwrites;  // as asked
  bool keep_archive = false;
  bool restore = false;
  bool reboot = false;
  buffers_c buffers;
  std::vector<std::string> notes;
  std::vector<uint32_t> reported;
  std::vector<uint32_t> waits;
  std::vector<std::string> not_applied;
  std::vector<std::string> written;  // root:name, as the executor told them
  uint64_t stat_events = 0, stat_bytes = 0;
};

// An aggregate data file at path: each file's chunks, then a zero length.
inline std::string write_aggregate_data(const std::string& path, const std::vector<std::vector<std::string>>& files) {
  // The stream closes as the function returns, so the caller can read the file at once.
  std::ofstream out(path, std::ios::binary);
  for (const auto& chunks : files) {
    for (const auto& c : chunks) {
      unsigned char len[8];
      // The chunk "abc" becomes seven zero bytes, a 3 and then the text. An empty chunk would read
      // as the end of its file, so chunks must hold something.
      be_n::put64(len, c.size());
      out.write(reinterpret_cast<char*>(len), 8);
      out << c;
    }
    // The count is given because the text starts with a NUL, which would end it as a C string. A
    // file without chunks is these eight bytes alone.
    out.write("\0\0\0\0\0\0\0\0", 8);
  }
  return path;
}

}  // namespace sync_test
