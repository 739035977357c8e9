// The one process-wide place every part of the engine reports user-visible
// events through. A caller hands it an identified message with the scenario and
// host it concerns; the notifier files it with that scenario's entry on that host
// (notif_scenario_c) and two workers hand the entries' queues to their policies:
// "Notifier worker thread" for messages (mail and script only in the flushing
// pass, at most once an interval), "Report worker thread" for reports.
//
//   notifier_c::init(false, false, nullptr);
//   notifier_c::_inst().add_scenario(conf, 2);
//   notifier_c::_inst().notify(12, 2, message_c("ER00002") << "x");
//
// Lock order: class lock, registry lock, an entry's policy-list lock, its queue
// lock. Filing only queues and signals: it never waits for a script or the network.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network_services/gui_notifier.h"
#include "utl/notify_sink.h"

#include "haengine_notifier/notif_message.h"
#include "haengine_notifier/notify_policy.h"

class message_c;
class scenario_conf_c;
class z_data_c;
class z_file_c;
class z_receiver_c;

// A store of kept messages; the engine installs none.
class notif_keeper_i {
 public:
  virtual ~notif_keeper_i() = default;
  virtual void set_limit(uint32_t max_messages) = 0;
  virtual std::vector<std::string> load(bool group, uint32_t entry_id) = 0;
  virtual void store(bool group, uint32_t entry_id, const std::string& line) = 0;
  virtual void forget(bool group, uint32_t entry_id) = 0;
  virtual uint64_t last_id() = 0;
  // Called once by notifier_c::init, with 1, right after last_id.
  virtual void started(int value) = 0;
};

// What every entry of one notifier reads.
struct notifier_options_s {
  std::atomic<bool> keep{false};
  std::atomic<bool> sequential{false};
  std::atomic<notif_keeper_i*> keeper{nullptr};
  // MaxMessagesToKeep, once a registration has read a non-zero one.
  std::atomic<uint32_t> limit{1024};
};

class notif_scenario_c {
 public:
  explicit notif_scenario_c(notifier_options_s& options);
  ~notif_scenario_c();
  notif_scenario_c(const notif_scenario_c&) = delete;
  notif_scenario_c& operator=(const notif_scenario_c&) = delete;

  bool init(scenario_conf_c& conf, uint64_t host_index);
  bool init_group(scenario_conf_c& conf);
  // True: the entry owns the message; false: the caller deletes it.
  bool add_notification(std::unique_ptr<notif_message_base_c>& message, bool is_report);
  bool notify(bool flush);
  // True when every report policy succeeded.
  bool handle_reports();
  void keep_messages(bool keep) { _keep = keep; }
  bool load_messages();
  // Cancels every policy, then deletes them.
  void remove();

  int64_t get_first_kept_id();
  void message_list(uint64_t first_id, int64_t* oldest, std::vector<std::unique_ptr<z_data_c>>& out);
  void at_message_list(uint64_t mark, std::vector<std::unique_ptr<z_data_c>>& out);
  // The combined list (kept, then queued), for the notifier's queries; under the queue lock.
  std::mutex& queue_lock() { return _queue.lock; }
  std::vector<notif_message_base_c*> _combined_locked();

  void take_returned(notif_notice_list_t& out);

  uint32_t entry_id() const { return _is_group ? _group_id : _scenario_id; }
  uint32_t scenario_id() const { return _scenario_id; }
  uint64_t host_index() const { return _host_index; }
  bool is_group() const { return _is_group; }
  const std::string& host_name() const { return _host_name; }
  uint32_t notif_mask() const { return _notif_mask; }
  uint32_t report_mask() const { return _report_mask; }
  // The policy of a type, null when the list has none (for tests and traces).
  notify_policy_base_c* policy(bool is_report, int32_t type);
  size_t queued();
  size_t kept();
  size_t reports_queued();
  // Whether the last report pass of that policy type succeeded.
  bool report_succeeded(int32_t type);

 private:
  // Shared: a pass runs on a copy of the list, outside its lock, so that a
  // change of settings can cancel a policy in the middle of its delivery.
  using policy_list_t = std::vector<std::shared_ptr<notify_policy_base_c>>;
  policy_list_t _policies_of(bool is_report);
  std::unique_ptr<notify_policy_base_c> _new_policy(scenario_conf_c& conf, bool is_report, int32_t type);
  void _apply_policy_changes(scenario_conf_c& conf, bool is_report, policy_list_t& list,
                             std::atomic<uint32_t>& mask);
  void _manage_processed_messages();
  void _adjust_notif_list_size();
  void _store_with_keeper(const notif_message_base_c& m);

  notifier_options_s& _options;
  uint32_t _scenario_id = 0;
  std::string _scenario_name;
  uint32_t _group_id = 0;
  uint64_t _host_index = 0;
  std::string _host_name;
  std::mutex _notif_policies_lock;
  policy_list_t _notif_policies;
  std::mutex _report_policies_lock;
  policy_list_t _report_policies;
  notif_queue_s _queue;    // its lock also guards _kept
  notif_queue_s _reports;
  std::list<std::unique_ptr<notif_message_base_c>> _kept;
  std::mutex _returned_lock;
  notif_notice_list_t _returned;
  bool _initialised = false;
  bool _is_group = false;
  std::atomic<bool> _keep{false};
  // Written by a change of settings, read by the workers.
  std::atomic<uint32_t> _notif_mask{0};
  std::atomic<uint32_t> _report_mask{0};
  // Read by filing threads, which must not wait for a pass that holds a policy list.
  std::atomic<size_t> _notif_policy_count{0};
  std::atomic<size_t> _report_policy_count{0};
  bool _notif_success[notify_policy_base_c::type_count] = {true, true, true, true, true};
  std::atomic<bool> _report_success[notify_policy_base_c::type_count] = {true, true, true, true, true};
};

class notifier_c {
 public:
  static constexpr int32_t absurd = -31749;
  static constexpr uint32_t system_wide_id = 0xFFFFFFFFu;

  // The singleton, made (with its workers and the system-wide entry) on first use.
  static notifier_c& _inst();
  static void init(bool keep_processed, bool sequential, notif_keeper_i* keeper);
  // Ends the process-wide notifier's workers and deletes it with its entries,
  // once nothing files any more (the program's exit, a test's end): no worker
  // may still run a pass while the process's static objects go. A later use
  // makes a fresh one.
  static void done();

  // A notifier of its own (tests): its worker period and removal retry.
  notifier_c(int interval_s = 30, int removal_retry_ms = 2000);
  ~notifier_c();
  notifier_c(const notifier_c&) = delete;
  notifier_c& operator=(const notifier_c&) = delete;
  void configure(bool keep_processed, bool sequential, notif_keeper_i* keeper);

  bool add_scenario(scenario_conf_c& conf, uint64_t host_index);
  bool add_group(scenario_conf_c& conf);
  bool remove_scenario(int32_t id);
  bool remove_group(int32_t id);
  // Whether messages of the scenario as that host have a list to be filed in.
  bool holds(int32_t scenario_id, uint64_t host_index);

  void notify(int32_t scenario_id, uint64_t host_index, const message_c& message);
  void notify(int32_t scenario_id, uint64_t host_index, const char* message_id);
  // The callers' form: a message id and its parameters, the text built from the
  // message store, filed with the process-wide notifier. -1 is the system-wide
  // scenario; false, nothing filed, without an id, for an id outside 32 bits or
  // before the message store is loaded.
  static bool notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
                     const std::vector<std::string>& params);
  void notify_group(int32_t group_id, const message_c& message);
  void notify_group(int32_t group_id, int32_t scenario_id, uint64_t host_index, const message_c& message);
  // A received "Notification" command's data, filed for connection_scenario (a
  // peer files into its own scenario only).
  void notify(z_data_c& data, uint32_t connection_scenario);
  // A received report file, likewise.
  void handle_report(z_file_c& file, uint32_t connection_scenario);
  void handle_report(int32_t scenario_id, uint64_t host_index, const std::string& path, int32_t report_type,
                     z_data_c* xml);
  void _notify(std::unique_ptr<notif_message_base_c> message, bool is_report, uint64_t host_override);
  void process_now(int32_t entry_id);
  void notify_store(const message_c& message, std::string& text_form, std::string& readable);

  int64_t get_first_kept_id(int32_t entry_id);
  void message_list(int32_t entry_id, uint64_t first_id, int64_t* oldest,
                    std::vector<std::unique_ptr<z_data_c>>& out);
  void at_message_list(int32_t entry_id, uint64_t mark, std::vector<std::unique_ptr<z_data_c>>& out);
  using selector_f = std::function<bool(uint32_t entry_id)>;
  void message_latest_id(const selector_f& select, uint64_t* id);
  void message_paging_list(const selector_f& select, uint32_t skip, uint32_t* page_size, uint64_t* newest,
                           uint64_t* total, std::vector<std::unique_ptr<z_data_c>>& out);

  // Control service (direct sending).
  struct host_ip_s {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool object_type = false;
  };
  static bool read_cs_config_info(std::vector<host_ip_s>& out);
  static bool cs_config_info_from_xml(const char* xml, std::vector<host_ip_s>& out);
  // Sends first when direct, then files it.
  void notify(scenario_conf_c* conf, int32_t scenario_id, uint64_t host_index, const message_c& message,
              bool direct);
  static bool send_notify_msg_directly(const std::vector<host_ip_s>& list, int32_t scenario_id, uint64_t host_index,
                                       const std::string& host_name, const message_c& message,
                                       z_receiver_c* existing);

  // For tests: the entries' count, and one entry (null when none).
  size_t entry_count();
  notif_scenario_c* find_entry(uint32_t entry_id, uint64_t host_index);
  notifier_options_s& options() { return _options; }

 private:
  struct event_s {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    // True when signalled (and reset), false on time-out; ms < 0 waits without limit.
    bool wait(int64_t ms, const std::atomic<bool>& stop);
    void signal();
  };
  using registry_t = std::list<std::unique_ptr<notif_scenario_c>>;

  void _start();
  void _add_system_wide_scenario();
  std::unique_ptr<notif_message_c> _system_wide(std::unique_ptr<notif_message_c> m);
  void _notif_thread_entry();
  void _report_thread_entry();
  // Calls work on each entry in turn with current set to its id.
  void _walk(std::atomic<int32_t>& current, const std::function<void(notif_scenario_c&)>& work);
  void _requeue_returned(notif_scenario_c& entry);
  bool _add(scenario_conf_c& conf, bool group, uint64_t host_index);
  bool _remove(int32_t id, bool group);
  void _notify_group(std::unique_ptr<group_message_c> message, bool into_scenario);
  std::vector<notif_scenario_c*> _select(const selector_f& select);

  notifier_options_s _options;
  int _interval_s;
  int _removal_retry_ms;
  std::mutex _class_lock;
  std::mutex _registry_lock;
  registry_t _scenarios;
  std::atomic<int32_t> _notif_current_id{absurd};
  std::atomic<int32_t> _report_current_id{absurd};
  std::atomic<int32_t> _flush_id{absurd};
  uint64_t _sequence = 0;
  event_s _notif_event;
  event_s _report_event;
  std::atomic<bool> _stop{false};
  std::thread _notif_thread;
  std::thread _report_thread;
};

class notifier_GUI_c : public notif_destination_interface_c {
 public:
  bool send_notify_msg_directly(int64_t scenario_id, uint64_t host_index, const char* host_name,
                                const char* message_id, const std::vector<std::string>& params) override;
  bool notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
              const std::vector<std::string>& params) override;
};

// The process-wide notifier as the parts below this library reach it
// (utl/notify_sink.h): what they post goes to notifier_c::_inst(); a message
// by id as notifier_c::notify files it, a built one as it is. It holds no
// state of its own and lives to the process's end.
notifier_i& process_notifier();

