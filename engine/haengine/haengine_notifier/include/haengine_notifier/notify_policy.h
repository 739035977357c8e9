// The ways a scenario entry delivers its messages and reports: to a user's
// script, to the event log, up the host tree to the next host (and from host 1
// to the management side), and into the report directory. Each entry owns its
// policies, made by type with policy_creator_c::create, and hands each one its
// whole queue at every pass; a policy marks a message with its bit once it has
// dealt with it and never removes one.
//
//   std::unique_ptr<notify_policy_base_c> p(policy_creator_c::create(1));
//   if (p && p->init(12, conf, 2, false)) p->notify(entry_queue);
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "haengine_notifier/notif_message.h"

class scenario_conf_c;
class sys_logger_c;
class z_receiver_c;
namespace scenario_receivers_store_n {
class receiver_use_c;
}

// A condition that keeps failing (no mail server, no script) is reported on
// its first failure after a success, then once every `between` failures more.
class failure_notices_c {
 public:
  explicit failure_notices_c(uint32_t between) : _between(between) {}
  // True when it is a recovery: the last attempt had failed.
  bool succeeded() {
    const bool recovered = !_ok;
    _ok = true;
    _failures = 0;
    return recovered;
  }
  // True when this failure is to be reported.
  bool failed() {
    ++_failures;
    const bool due = _ok || _failures > _between;
    if (due) _failures = 0;
    _ok = false;
    return due;
  }

 private:
  uint32_t _between;
  uint32_t _failures = 0;
  bool _ok = true;
};

namespace notif_policy_n {
// The reports' style sheets and pictures in "<program dir>/xml/", which the
// save and mail policies copy or attach beside a report.
inline constexpr const char* report_companions[5] = {"report.xsl", "success.gif", "failure.gif", "ar_report.xsl",
                                                     "ar_style.css"};
}  // namespace notif_policy_n

// A queue of an entry: the policies read it under its lock.
struct notif_queue_s {
  std::mutex lock;
  std::list<std::unique_ptr<notif_message_base_c>> items;
};

using notif_notice_list_t = std::vector<std::unique_ptr<notif_message_base_c>>;

// The messages of the queue without the bit, taken under its lock. Only the entry's
// worker removes messages, so each stays while a policy delivers it without the lock
// (filing threads never wait for a script, the event log or the network).
std::vector<notif_message_base_c*> notif_pending(notif_queue_s& queue, uint32_t bit);
// Whether the queue's first message is a report, under its lock; false when
// the queue is empty.
bool notif_front(notif_queue_s& queue, bool* is_report);

class notify_policy_base_c {
 public:
  enum type_e : int32_t { mail = 0, script = 1, syslog = 2, delegate = 3, save = 4, type_count = 5 };
  static const char* type_name(int32_t type);
  static uint32_t bit_of(int32_t type) { return 1u << type; }

  explicit notify_policy_base_c(int32_t type);
  virtual ~notify_policy_base_c() = default;
  notify_policy_base_c(const notify_policy_base_c&) = delete;
  notify_policy_base_c& operator=(const notify_policy_base_c&) = delete;

  virtual bool init(int32_t scenario_id, scenario_conf_c& conf, uint64_t host_index, bool is_report) = 0;
  virtual bool init_group(int32_t group_id, scenario_conf_c& conf, bool is_report);
  // True when the delivery succeeded (or there was nothing to do).
  virtual bool notify(notif_queue_s& queue) = 0;
  // After a notify that gave false: whether it only found its way out gone for now (a
  // peer that stopped first, its scenario going), the messages kept for later; no fault.
  virtual bool held_back() const { return false; }
  // Whether other is another kind of policy or has other settings.
  virtual bool differ(const notify_policy_base_c& other) const = 0;
  // Stops the work in progress and waits, bounded, until the policy is idle.
  virtual bool cancel();
  virtual void clear() = 0;

  int32_t type() const { return _type; }
  int32_t scenario_id() const { return _scenario_id; }
  uint64_t host_index() const { return _host_index; }
  const char* type_name() const { return type_name(_type); }
  uint32_t bit() const { return _bit; }
  bool is_idle() const { return _state.load() == idle; }
  // Moves the notices this policy raised about itself into out.
  void drain_returned(notif_notice_list_t& out);
  // The cancel wait's bound: looks at the state, and the pause between them.
  void set_cancel_wait(int looks, int pause_ms) {
    _cancel_looks = looks;
    _cancel_pause_ms = pause_ms;
  }

 protected:
  static constexpr int32_t idle = 1;
  static constexpr int32_t busy = 0;
  // Busy while it lives; idle again by whatever exit.
  class busy_scope_c {
   public:
    explicit busy_scope_c(notify_policy_base_c& p) : _p(p) { _p._set_state(busy); }
    ~busy_scope_c() { _p._set_state(idle); }
    busy_scope_c(const busy_scope_c&) = delete;
    busy_scope_c& operator=(const busy_scope_c&) = delete;

   private:
    notify_policy_base_c& _p;
  };

  // Marks the policy as a group's: no scenario, the group's host index.
  void _set_group(int32_t group_id);
  // True (with the trace) when the cancel flag is set.
  bool _cancelled() const;
  bool _wait_idle();
  void _set_state(int32_t state);
  // A notice about this policy's own trouble, marked with its bit so that it
  // does not deliver it itself.
  void _return_notice(const char* message_id, const std::string& parameter);

  int32_t _type;
  uint32_t _bit;
  bool _is_group = false;
  uint32_t _group_id = 0;
  std::string _group_name;
  int32_t _scenario_id = 0;
  std::string _scenario_name;
  uint64_t _host_index = 0;
  std::atomic<bool> _cancel{false};

 private:
  std::atomic<int32_t> _state{idle};
  std::mutex _state_lock;
  std::condition_variable _state_cv;
  int _cancel_looks = 500;
  int _cancel_pause_ms = 200;
  std::mutex _returned_lock;
  notif_notice_list_t _returned;
};

// Runs the user's program with the messages of a pass in an argument file
// (in "<program dir>/notifier_spool"), or once per report with its path and
// type name.
class script_notifier_c : public notify_policy_base_c {
 public:
  // Runs of a report that could not start before the report is given up.
  static constexpr uint32_t max_attempts = 5;
  script_notifier_c() : notify_policy_base_c(script) {}
  bool init(int32_t scenario_id, scenario_conf_c& conf, uint64_t host_index, bool is_report) override;
  bool init_group(int32_t group_id, scenario_conf_c& conf, bool is_report) override;
  bool notify(notif_queue_s& queue) override;
  bool differ(const notify_policy_base_c& other) const override;
  void clear() override;

  const std::string& script_path() const { return _path; }
  // The argument vector a run gets (the program first); for the trace and tests.
  std::vector<std::string> command_of(const std::string& first, const std::string* second) const;

 private:
  bool _process_reports(notif_queue_s& queue);
  bool _process_notifications(notif_queue_s& queue);
  std::string _compose_arg_file_name() const;
  // False only when the program could not be started.
  bool _execute_script(const std::string& first, const std::string* second);
  bool _read_settings(scenario_conf_c& conf, bool group, bool is_report, uint64_t host);

  failure_notices_c _missing{30};
  std::string _path;
  std::string _default_args;
  std::string _args;
  std::string _application;
  std::string _domain;
  std::string _user;
  std::string _password;
};

// One entry per message in the host's event log, of the kind its severity letter gives.
class syslog_notifier_c : public notify_policy_base_c {
 public:
  syslog_notifier_c();
  ~syslog_notifier_c() override;
  bool init(int32_t scenario_id, scenario_conf_c& conf, uint64_t host_index, bool is_report) override;
  bool init_group(int32_t group_id, scenario_conf_c& conf, bool is_report) override;
  bool notify(notif_queue_s& queue) override;
  bool differ(const notify_policy_base_c&) const override { return false; }
  bool cancel() override;
  void clear() override {}
  // 1 error, 2 warning, 4 information.
  static int _message_type_to_event_type(int32_t letter);

 private:
  std::unique_ptr<sys_logger_c> _writer;
};

// Sends messages (command 11) and reports (file kind 4) over the scenario's
// connection: from host 1 to the management side, from any other host to host 1.
class delegate_notifier_c : public notify_policy_base_c {
 public:
  static constexpr uint32_t max_attempts = 5;
  delegate_notifier_c() : notify_policy_base_c(delegate) {}
  bool init(int32_t scenario_id, scenario_conf_c& conf, uint64_t host_index, bool is_report) override;
  bool notify(notif_queue_s& queue) override;
  bool held_back() const override { return _held_back && !_send_failed; }
  bool differ(const notify_policy_base_c&) const override { return false; }
  bool cancel() override;
  void clear() override {}
  uint64_t target() const { return _target; }

 private:
  bool _process_reports(const scenario_receivers_store_n::receiver_use_c& receiver, notif_queue_s& queue);
  bool _process_notifications(const scenario_receivers_store_n::receiver_use_c& receiver, notif_queue_s& queue);
  // Marks the message or counts the failure; true when sent.
  bool _outcome(int32_t code, z_receiver_c& receiver, notif_message_base_c& m, bool report);
  uint64_t _target = 1;
  // Set by notify: the connection was down or its scenario letting go; a send that
  // failed with the connection up.
  bool _held_back = false;
  bool _send_failed = false;
  bool _connection_went = false;  // during a send: the rest of the pass waits too
};

// Moves report files into "<root>/<type name>/<host name>/", with the style
// sheets and pictures beside them, and deletes saved reports past their retention.
class save_notifier_c : public notify_policy_base_c {
 public:
  static constexpr const char* const (&helper_files)[5] = notif_policy_n::report_companions;
  save_notifier_c() : notify_policy_base_c(save) {}
  bool init(int32_t scenario_id, scenario_conf_c& conf, uint64_t host_index, bool is_report) override;
  bool notify(notif_queue_s& queue) override;
  bool differ(const notify_policy_base_c& other) const override;
  void clear() override { _root.clear(); }

  const std::string& save_root() const { return _root; }
  int64_t retention_s() const { return _retention_s; }
  // The directory and file name a report is saved under.
  std::string save_directory(const report_message_c& report) const;
  std::string compose_file_name(const report_message_c& report) const;

 private:
  bool _create_save_directory(const std::string& dir);
  void _delete_old_files(const std::string& dir);
  void _save_helper_files(const std::string& dir);
  bool _save_report_file(const std::string& dir, report_message_c& report);

  std::string _root;
  std::string _host_name;
  int64_t _retention_s = 0;
};

class policy_creator_c {
 public:
  // A new policy of the type, or null for types outside 0..4.
  static notify_policy_base_c* create(int32_t type);
};

namespace notif_policy_n {
// Longest name of one directory entry.
inline constexpr size_t name_max = 255;
// One plain name component made of a text from the wire: no '/', '\', ':' or
// NUL, not empty, "." or "..", at most room bytes; otherwise fallback.
std::string plain_component(const std::string& text, const std::string& fallback, size_t room = name_max);
}  // namespace notif_policy_n

namespace notif_policy_n {
// A host property (group: a scenario property) of the configuration; false when absent.
bool host_value(scenario_conf_c& conf, uint32_t row, uint64_t host, bool group, std::string* text);
bool host_flag(scenario_conf_c& conf, uint32_t row, uint64_t host, bool group);
// The program directory: the host root.
std::string program_dir();
// "ARReportFormat" is "html" (any case): assured-recovery reports travel as ".html" files.
bool ar_reports_as_html();
}  // namespace notif_policy_n
