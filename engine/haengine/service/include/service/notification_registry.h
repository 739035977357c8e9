// The scenarios' notification settings, one entry per scenario id and host
// index. A scenario registers when it loads its configuration, and again when
// its notification properties change while it runs (commands 103 and 104).
// The notification subsystem that sends by these settings is not built yet:
// an entry keeps what it will read, whether event notification is on for the
// host.
//
//   notification_registry_c registry;
//   env.notifications = &registry;
//   registry.add_scenario(conf, 2);   // false: the configuration has no ScenarioID
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/notifier.h"

class scenario_conf_c;

class notification_registry_c {
 public:
  struct entry_s {
    uint32_t scenario_id = 0;
    uint64_t host_index = 0;
    bool event_notification = false;
  };

  // Adds the entry of conf's scenario for host_index, or reads the settings
  // of an existing one again; false, nothing changed, for a configuration
  // without a valid "ScenarioID".
  bool add_scenario(scenario_conf_c& conf, uint64_t host_index);
  // Whether there was such an entry.
  bool remove_scenario(uint32_t scenario_id, uint64_t host_index);
  std::optional<entry_s> find(uint32_t scenario_id, uint64_t host_index) const;

  // Where the notifications filed for a scenario object of this host go on up
  // its tree (toward host 1, from there to the management side): set by the
  // object while it lives, removed by an empty one. It runs under this
  // registry's lock, so it only queues.
  using forward_f = std::function<void(const notification_s&)>;
  void set_forwarder(uint32_t scenario_id, uint64_t host_index, forward_f forward);
  // Hands a notification filed by the object (scenario_id, filed_by) to its
  // forwarder, if it has one, on the registry's own thread: the notifying caller
  // may hold any lock. At most max_waiting wait; more are only logged.
  void forward(uint32_t scenario_id, uint64_t filed_by, const notification_s& n);
  static constexpr size_t max_waiting = 1000;

  notification_registry_c() = default;
  notification_registry_c(const notification_registry_c&) = delete;
  notification_registry_c& operator=(const notification_registry_c&) = delete;
  // Ends the forwarding thread; what still waits is not passed on.
  ~notification_registry_c();

 private:
  struct forwarder_s {
    uint32_t scenario_id;
    uint64_t host_index;
    forward_f forward;
  };
  struct waiting_s {
    uint32_t scenario_id;
    uint64_t filed_by;
    notification_s n;
  };
  void _forwarding();
  mutable std::mutex _lock;
  std::vector<entry_s> _entries;
  std::vector<forwarder_s> _forwarders;
  // Notifications on their way to a forwarder, and the thread that takes them.
  std::mutex _waiting_lock;
  std::condition_variable _waiting_cv;
  std::deque<waiting_s> _waiting;
  bool _ending = false;
  std::thread _thread;
};
