// The rewind-overlay mounts of one replica task: one filter subject per root
// directory, each with its own overlay directory "<base>/ZKRW/<n>", stopped,
// destroyed and deleted again when the test is over. Failures of the filter
// control are notified (ER00135 to ER00138) for the task's scenario and host.
//
//   rep_zkrw_man_c mounts(conf, host_index);
//   if (!mounts.mount("C:\\data", spool)) ...;
//   ... the test writes into the overlay ...
//   if (!mounts.unmount_all()) ...;   // the replica needs a resynchronisation
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class message_c;
class scenario_conf_c;

class rep_zkrw_man_c {
 public:
  struct mount_info_s {
    mount_info_s(int32_t subject_id, const char* directory);
    int32_t id = 0;  // 0: none
    char dir[4096] = {};
  };

  rep_zkrw_man_c(scenario_conf_c* conf, uint64_t host_index);
  virtual ~rep_zkrw_man_c();
  rep_zkrw_man_c(const rep_zkrw_man_c&) = delete;
  rep_zkrw_man_c& operator=(const rep_zkrw_man_c&) = delete;

  // True when the subject exists and is started.
  bool mount(const char* source, const char* base);
  // True when every mount was stopped and destroyed without error.
  bool unmount_all();
  static void on_error(void* context, const message_c& message, uint32_t code, uint32_t reserved);

  // Tests: the overlay directory of a mounted source (empty when none), and
  // how many mounts are recorded.
  std::string overlay_of(const std::string& source);
  size_t mount_count();

 private:
  // Failed requests to the filter control, "ER0013x" and the code, notified
  // once the lock is released.
  using failures_t = std::vector<std::pair<const char*, uint32_t>>;
  bool _unmount(int32_t id, const char* dir, failures_t& failures);
  void _notify(const failures_t& failures);

  uint64_t _host_index;
  uint32_t _scenario_id = 0;
  std::mutex _lock;
  std::map<std::string, std::unique_ptr<mount_info_s>> _mounts;
  std::vector<std::string> _dirs_to_remove;
};
