// What the notifier queues and its policies deliver: a notification (an
// identified message with its severity letter), a group message (the same for a
// scenario group) and a report (a report file with its type and result).
//
//   notif_message_c m(now, 12, 2, "ER00002", 'E', "text", 0);
//   std::string line;
//   m.to_str(line, false, 0);              // the one-line text form a keeper stores
//   z_command_c c(z_cmd::notification, 'R', 1);
//   m.to_z(*c.data());                     // the wire form another host files
//
// The text form is thirteen comma-separated fields; the message text is the last
// and may hold commas, the identifier and host name may not. Reports have no text
// form. Reading either form never fails: what is missing stays empty or 0.
#pragma once
#include <cstdint>
#include <string>

class z_data_c;

// The host index and recipient that stand for the management side, and for a
// scenario group's entry: the 32-bit -2 held without sign.
inline constexpr uint64_t notif_group_host_index = 4294967294ull;

class notif_message_base_c {
 public:
  notif_message_base_c() = default;
  virtual ~notif_message_base_c() = default;
  notif_message_base_c(const notif_message_base_c&) = default;
  notif_message_base_c& operator=(const notif_message_base_c&) = default;

  virtual bool is_global() const { return _global; }
  virtual void set_global(bool global) { _global = global; }
  // The text form; the base (and a report) writes and reads nothing.
  virtual void to_str(std::string& out, bool group, uint64_t group_id) const;
  virtual void from_str(const std::string& line);
  // The readable text the script and event-log policies deliver.
  virtual void to_string(std::string& out) const = 0;
  // Severity name of a notification, report type name of a report.
  virtual const char* type_name() const = 0;
  virtual bool to_z(z_data_c& data) const = 0;
  virtual bool from_z(z_data_c& data) = 0;
  virtual bool is_report() const { return false; }

  uint64_t recipient() const { return _recipient; }
  void set_recipient(uint64_t r) { _recipient = r; }
  uint64_t sequential_id() const { return _sequential_id; }
  void set_sequential_id(uint64_t id) { _sequential_id = id; }
  int64_t timestamp() const { return _timestamp; }
  uint32_t scenario_id() const { return _scenario_id; }
  void set_scenario_id(uint32_t id) { _scenario_id = id; }
  const std::string& scenario_name() const { return _scenario_name; }
  void set_scenario_name(const std::string& name) { _scenario_name = name; }
  uint64_t host_index() const { return _host_index; }
  void set_host_index(uint64_t index) { _host_index = index; }
  const std::string& host_name() const { return _host_name; }
  void set_host_name(const std::string& name) { _host_name = name; }
  uint32_t processed_policies() const { return _processed_policies; }
  void add_processed_policy(uint32_t bit) { _processed_policies |= bit; }
  uint32_t delivery_attempts() const { return _delivery_attempts; }
  void add_delivery_attempt() { ++_delivery_attempts; }
  const std::string& id() const { return _id; }
  const std::string& message() const { return _message; }
  const std::string& file() const { return _file; }
  void set_file(const std::string& file) { _file = file; }

 protected:
  // The seven values every kind carries, first in its wire form.
  void _base_to_z(z_data_c& data) const;
  void _base_from_z(z_data_c& data);

  bool _global = false;
  uint64_t _recipient = 0;
  uint64_t _sequential_id = 0;
  int64_t _timestamp = 0;
  uint32_t _scenario_id = 0;
  std::string _scenario_name;
  uint64_t _host_index = 0;
  std::string _host_name;
  uint32_t _processed_policies = 0;
  uint32_t _delivery_attempts = 0;
  std::string _id;
  std::string _message;
  std::string _file;
};

class notif_message_c : public notif_message_base_c {
 public:
  notif_message_c() = default;
  notif_message_c(int64_t timestamp, uint32_t scenario_id, uint64_t host_index, const std::string& id, int32_t type,
                  const std::string& message, uint64_t sequential_id);

  void to_str(std::string& out, bool group, uint64_t group_id) const override;
  void from_str(const std::string& line) override;
  void to_string(std::string& out) const override;
  const char* type_name() const override;
  bool to_z(z_data_c& data) const override;
  bool from_z(z_data_c& data) override;

  int32_t type() const { return _type; }
  void set_type(int32_t type) { _type = type; }
  uint32_t mail_attempts() const { return _mail_attempts; }
  void add_mail_attempt() { ++_mail_attempts; }

  // The display text of a severity letter, from the message store.
  static std::string get_string_by_type(int32_t type);

 protected:
  void _write_line(std::string& out, bool group, uint64_t group_id) const;

  uint32_t _mail_attempts = 0;
  int32_t _type = 0;
};

class group_message_c : public notif_message_c {
 public:
  group_message_c() = default;
  group_message_c(int64_t timestamp, uint32_t scen_group_id, uint32_t scenario_id, uint64_t host_index,
                  const std::string& id, int32_t type, const std::string& message, uint64_t sequential_id);

  // Always the group form, with this message's group id.
  void to_str(std::string& out, bool group, uint64_t group_id) const override;
  void from_str(const std::string& line) override;
  bool to_z(z_data_c& data) const override;
  bool from_z(z_data_c& data) override;

  uint32_t scen_group_id() const { return _scen_group_id; }

 private:
  uint32_t _scen_group_id = 0;
};

class report_message_c : public notif_message_base_c {
 public:
  report_message_c() = default;
  report_message_c(int64_t timestamp, uint32_t scenario_id, uint64_t host_index, const std::string& file,
                   int32_t report_type);

  void to_string(std::string& out) const override;
  const char* type_name() const override;
  bool to_z(z_data_c& data) const override;
  bool from_z(z_data_c& data) override;
  bool is_report() const override { return true; }

  int32_t report_type() const { return _report_type; }
  int32_t report_result() const { return _report_result; }
  void set_report_result(int32_t result) { _report_result = result; }
  // Runs of the report script that could not start; the script's own count,
  // apart from the delivery attempts of mail and forwarding.
  uint32_t script_attempts() const { return _script_attempts; }
  void add_script_attempt() { ++_script_attempts; }

  // The display text of a report type, from the message store.
  static std::string get_report_type_string(int32_t report_type);

 private:
  int32_t _report_type = 0;
  int32_t _report_result = 0;
  uint32_t _script_attempts = 0;
};

// The English name of a report type: "Assessment Mode", "Replication",
// "Synchronization", "Verification", "Assured Recovery", "CDP"; else
// "type not found".
const char* report_type_name(int32_t report_type);
