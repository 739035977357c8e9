// Which changes get recorded: the groups' volumes and root directories, the
// scenarios' states (suspended, frozen, notified, skipping written data) and
// the files held open. The file-system side asks it for every change; it
// waits while a scenario of the path is frozen or a rename waits for
// approval, runs the change and has the store journal it.
//
// Locks: _mu guards everything here and is never held across a change's file
// operation or a journal append. A change counts as in flight per (group,
// scenario) from its check to its record; a freeze, a state mark, a stop and
// a removal wait for the changes in flight of what they touch, so no record
// lands on the wrong side of them.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vazed/request.h"

namespace vazed {

class event_queue_c;
class journal_store_c;
struct mount_s;

// One change as the file-system side reports it.
struct change_s {
  uint8_t type = 0;   // the record type (record_e)
  std::string path;   // inside the volume, '/' first
  std::string path2;  // rename target; a hard link's new name (path is the existing file)
  bool directory = false;
  uint64_t offset = 0;
  uint64_t end = 0;  // zeroed range end, new length
  const void* data = nullptr;
  uint32_t size = 0;
  uint32_t security_information = 0;
  std::string target;  // a symbolic link's
  // A second record of the same change: record_close after a truncate by
  // name (no handle will close it), record_zero_data after the truncate that
  // grows a file whose new range is zeroed.
  uint8_t then = 0;
  // The entry as the change left it (lstat), for the records that carry its
  // mode, owner and time; set by the operation.
  bool stated = false;
  struct stat after {};
  uint32_t pid = 0;  // the calling thread, as the kernel names it
};

// "\??\Volume{...}\x" or "\??\C:\x" -> the host path; empty for any other form or
// when the table lacks the volume.
std::string host_of_kernel_path(const std::string& kernel);

class capture_policy_c {
 public:
  // A freeze lifts itself, with a message to the engine, once it has held changes for
  // freeze_limit_ms: a freezer that stays alive without thawing holds no
  // program's write for ever.
  capture_policy_c(journal_store_c& store, event_queue_c& events, uint32_t approval_timeout_ms,
                   uint32_t freeze_limit_ms = default_freeze_limit_ms);
  static constexpr uint32_t default_freeze_limit_ms = 1800000;
  capture_policy_c(const capture_policy_c&) = delete;
  capture_policy_c& operator=(const capture_policy_c&) = delete;

  // Attached: changes wait for freezes and approvals; stopping: they no longer do.
  void start();
  void stop();
  // Forgets every group, state and open file (the daemon detaches), then
  // waits for the changes already bound for a group's journal: from then on
  // changes go on unrecorded, so the store may drop its groups without
  // failing one.
  void clear();
  // Tests: every change from now on stays inside its operation, stop or not.
  void hold_changes_for_good();

  // Port operations: 0 or a Windows error.
  uint32_t create_group(const request_s& q);
  uint32_t delete_group(uint16_t group);
  uint32_t add_root_dirs(const request_s& q);
  uint32_t remove_root_dirs(const request_s& q);
  uint32_t remove_volume(uint16_t group, uint16_t volume);
  // peer: the process on the connection (a freeze never holds its own changes).
  uint32_t change_state(uint64_t connection, uint32_t peer, const request_s& q);
  uint32_t approve(uint64_t notification);
  bool has_group(uint16_t group);
  // The host directory of a volume of a group.
  bool volume_dir(uint16_t group, uint16_t volume, std::string* host_dir);
  // (volume, root) of each root of the scenario in the group; false for an unknown group.
  bool roots_of(uint16_t group, uint32_t scenario, std::set<std::pair<uint16_t, uint16_t>>* roots);
  // Path, NUL, u32 pid of each open file below a root of the scenario.
  void opened_files(uint32_t scenario, std::vector<unsigned char>* out);
  // A frozen scenario whose freeze was this connection's thaws; a
  // notification mode it turned on ends, and renames waiting for its approval go on.
  void connection_closed(uint64_t connection);

  // Holds every change of the mount of host_dir for the connection: new
  // changes wait at their start; answers once those in flight have ended.
  // ERROR_BUSY while another connection holds it, ERROR_TIMEOUT when the
  // changes in flight outlast limit_ms (nothing stays held). The hold lifts
  // itself at limit_ms, when released, or when the connection goes.
  uint32_t hold_volume(uint64_t connection, const std::string& host_dir, uint32_t limit_ms);
  // 0, ERROR_TIMEOUT when the hold had lifted itself at its limit (changes
  // went on), ERROR_NOT_FOUND when the connection holds none there.
  uint32_t release_volume(uint64_t connection, const std::string& host_dir);

  // The file-system side: waits while a scenario of the path is frozen or a
  // rename waits for approval, makes sure each group's journal is open, runs
  // op and, when it succeeds (0 or more), records the change.
  int change(mount_s* mount, const change_s& c, const std::function<int()>& op);
  // A change of a file that lives on only under links other than the one it
  // was opened by, which was removed since: the journal misses it, and each
  // group of that name hears of it by a driver error.
  void unrecorded(mount_s* mount, const std::string& opened_as);
  void opened(uint64_t handle, mount_s* mount, const std::string& path, uint32_t pid);
  // An application's sync: every record so far on the disk (false: a sync
  // failed), asked for first and waited for after the caller's own sync.
  uint64_t ask_durable();
  bool wait_durable(uint64_t ticket);
  // A writer that syncs wrote through fd (its file below): see journal_store_c::start_writeback.
  void start_writeback(int fd);
  void closed(uint64_t handle);

 private:
  struct root_s {
    uint16_t id;
    uint32_t scenario_id;
    std::string pattern;
  };
  struct volume_s {
    uint16_t id = 0;
    std::string guid_path;  // driver form
    std::string host_dir;
    std::vector<root_s> roots;
  };
  struct group_s {
    uint32_t flags = 0;
    std::vector<volume_s> volumes;
  };
  struct scenario_state_s {
    bool suspended = false;
    bool frozen = false;
    uint64_t freezer = 0;  // the connection whose freeze it is
    uint32_t freezer_pid = 0;  // and its process
    std::chrono::steady_clock::time_point frozen_at{};
    uint64_t notifier = 0;  // the connection that turned notification mode on
    bool notify = false;
    bool skip_data = false;
    bool deny_mount_rename = false;
    uint32_t marking = 0;  // a state mark is being journaled: changes wait
  };
  struct volume_hold_s {
    uint64_t connection = 0;
    std::chrono::steady_clock::time_point lifts{};
    bool lifted = false;  // at its limit: changes go on, the release reports it
  };
  using key_t = std::pair<uint16_t, uint32_t>;  // group, scenario
  struct match_s {
    uint16_t group;
    uint16_t volume_id;
    std::set<uint32_t> scenarios;
  };
  struct target_s {
    uint16_t group;
    uint16_t volume_id;
    bool skip_data;
  };
  struct open_file_s {
    mount_s* mount;
    std::string path;
    uint32_t pid;
  };

  std::vector<match_s> matches(const mount_s* mount, const std::string& path, const std::string& path2) const;
  // Whether a change of the thread tid waits: never for a freeze of its own
  // process (*process: the thread's, 0 until looked up). *until: when the
  // earliest freeze holding it lifts itself (unchanged when only a mark holds it).
  bool held(const std::vector<match_s>& ms, uint32_t tid, uint32_t* process,
            std::chrono::steady_clock::time_point* until) const;
  // Waits while the change is held.
  void wait_while_held(std::unique_lock<std::mutex>& lock, mount_s* mount, const change_s& c, uint32_t* process);
  void lift_overdue_freezes();
  // The hold of the mount's directory changes wait for; null when none (or lifted).
  const volume_hold_s* volume_held(const mount_s* mount);
  bool notified(const std::vector<match_s>& ms, uint32_t* scenario) const;
  bool in_flight(const std::function<bool(const key_t&)>& touches) const;
  void drain(std::unique_lock<std::mutex>& lock, const std::function<bool(const key_t&)>& touches);
  void record(const target_s& t, const change_s& c);
  uint32_t mark(uint16_t group, uint32_t scenario, bool suspend, bool on, std::unique_lock<std::mutex>& lock);

  journal_store_c& _store;
  event_queue_c& _events;
  const uint32_t _approval_timeout_ms;
  const uint32_t _freeze_limit_ms;
  std::mutex _mu;  // everything below
  std::condition_variable _cv;
  bool _stopping = false;
  bool _hold_for_good = false;
  std::map<uint16_t, group_s> _groups;
  std::map<key_t, scenario_state_s> _states;
  std::map<key_t, uint32_t> _in_flight;  // changes between their check and their record
  std::map<std::string, volume_hold_s> _volume_holds;  // by host directory
  std::map<std::string, uint32_t> _volume_in_flight;   // changes of each mount's directory in flight
  std::map<uint64_t, bool> _pending;     // renames waiting: approved yet?
  uint64_t _next_notification = 1;
  std::map<uint64_t, open_file_s> _open_files;
};

}  // namespace vazed
