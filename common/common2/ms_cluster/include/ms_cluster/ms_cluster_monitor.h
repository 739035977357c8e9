// On a cluster node, the watch over the cluster's groups and disks: which
// drive roots each group's disk resources carry and whether all of them are
// online here ("ready"), kept from the cluster's notifications on a thread of
// its own ("MS Cluster monitoring"); a clustered disk that comes online here or
// goes down is told to the handler (the scenario repository, which restores or
// stops the scenarios kept on it). Connections on a group's address are
// admitted only while the group is ready (is_group_ready).
//
//   ms_cluster_monitor_c monitor(&repository);
//   if (!monitor.start()) ...      // waits for the cluster and this node to join
//   ...
//   monitor.stop();
//
// The handler runs on the monitor's thread with the group table held; the
// same thread may ask the monitor again (is_group_ready), other threads wait.
// Losing the port or the cluster makes the thread reconnect every 2 seconds
// (on the one clock); its error lines are bounded.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cluster.h"

class mtk_thread_c;
class ptr_string_list_c;

class cluster_event_handler_c {
 public:
  virtual ~cluster_event_handler_c() = default;
  // kind is 0; disk_value a drive root ("F:/").
  virtual void on_event(int kind, const char* disk_value, bool came_online) = 0;
};

class ms_cluster_monitor_c {
 public:
  static constexpr uint32_t notify_filter = 0x2000F100;
  static constexpr uint32_t notify_wait_ms = 3000, reconnect_pause_ms = 2000;
  static constexpr size_t error_lines = 256;

  explicit ms_cluster_monitor_c(cluster_event_handler_c* handler) : _handler(handler) {}
  ~ms_cluster_monitor_c();
  ms_cluster_monitor_c(const ms_cluster_monitor_c&) = delete;
  ms_cluster_monitor_c& operator=(const ms_cluster_monitor_c&) = delete;

  bool start();
  void stop();
  bool running() const;
  // The group of the address (into *group) and whether it is ready.
  bool is_group_ready(const char* ip, std::string* group);

  // ---- the group table, as tests and the description read it
  struct disk_value_s {
    std::string value;
    int state = 2;  // 1 online here, 2 not
  };
  struct disk_s {
    std::string resource;
    std::vector<disk_value_s> values;
  };
  struct group_state_s {
    std::string name;
    bool ready = false;
    std::vector<disk_s> disks;
    int value_count = 0, online_count = 0;
  };
  std::vector<group_state_s> groups() const;
  // The monitor's error lines, oldest first, and how many more were dropped.
  std::vector<std::string> errors() const;
  uint64_t dropped_errors() const;

  // ---- the steps of the thread (one event each), open for tests
  void _enum_cluster_groups();
  void _init_group_state(plat::clus::HCLUSTER c, const std::string& group);
  void _set_group_state(const std::string& group, const char* resource, const char* value, bool online);
  void _on_change_resource_state(plat::clus::HCLUSTER c, const std::string& resource);
  void _on_group_change(plat::clus::HCLUSTER c, const std::string& group, uint32_t filter);
  void _remove_wild_group();
  bool _wait_for_cluster_initialization();

 private:
  static void _event_thread_entry(void* self);
  void _run();
  bool _wait_for_node();
  void _on_disk_change_state(const std::string& resource, const std::string& group, uint32_t state, bool we);
  bool _is_active_group(plat::clus::HCLUSTER c, const std::string& group);
  group_state_s* _find(const std::string& group, bool any_case);
  void _on_cluster_error(const std::string& text);
  // Moves a worker's error lines into the monitor's bounded list.
  void _take(ptr_string_list_c& lines);

  cluster_event_handler_c* _handler;
  mtk_thread_c* _thread = nullptr;
  std::atomic<bool> _stop{false};
  mutable std::recursive_mutex _table_lock;
  std::vector<group_state_s> _groups;
  mutable std::mutex _errors_lock;
  std::deque<std::string> _errors;
  uint64_t _dropped = 0;
};
