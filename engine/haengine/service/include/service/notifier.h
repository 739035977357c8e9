// The notifications of the engine: a message id, the scenario and host index it
// is raised for, and its parameters. Until the notification subsystem exists the
// notifier records them and writes each, with its text from the message store,
// to the trace and to "log/notifications.log" under the host root.
//
//   notifier_c::notify(-1, 0, "WS00123", {});
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class z_data_c;

struct notification_s {
  std::string id;
  int64_t scenario_id = 0;
  uint64_t host_index = 0;
  std::vector<std::string> params;
  std::string text;   // with its parameters filled in
  int64_t time = 0;   // seconds since 1970
};

// A finished report filed for notification: a synchronisation report (kind 2)
// of this host, or a verification report (kind 3) of the replica report_host.
struct report_notification_s {
  int64_t scenario_id = 0;
  uint64_t host_index = 0;
  std::string path;
  int32_t kind = 0;
  uint64_t report_host = 0;
  std::string host_name;
};

class notifier_c {
 public:
  // recorded() and recorded_reports() keep the last this many of each; the
  // notification log keeps them all.
  static constexpr size_t recorded_limit = 1000;
  // Needs the loaded message store; until then nothing is notified.
  static bool init();
  static bool is_initialised();
  // Forgets the recorded notifications and ends the notifier.
  static void done();
  // False (nothing written) before init.
  static bool notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
                     const std::vector<std::string>& params);
  // The management side is not built yet: recorded like notify.
  static bool send_notify_msg_directly(int64_t scenario_id, uint64_t host_index, const char* host_name,
                                       const char* message_id, const std::vector<std::string>& params);
  static std::vector<notification_s> recorded();
  // Files a finished report: recorded and written to the notification log
  // (kind, host, file); the report file stays for the notifications. False
  // (nothing filed) before init.
  static bool handle_report(const report_notification_s& report);
  static std::vector<report_notification_s> recorded_reports();
  // A notification another host of the scenario raised and sent here, filed
  // for the scenario object (scenario_id, filed_by) of this host; false before init.
  static bool file_received(const notification_s& received, uint64_t filed_by);
  // The wire form of a notification in a "Notification" command's data
  // ("ScenarioID", "HostIndex", "Recipient", "HostName", "Timestamp", "ID",
  // "Type", "Severity", "Message", ...), and back (false without "ID").
  static void to_wire(const notification_s& n, uint64_t recipient, const std::string& host_name, z_data_c& out);
  static bool from_wire(z_data_c& in, notification_s* n, std::string* host_name);
};

// What the full-system controller sends its notifications through.
class notif_destination_interface_c {
 public:
  virtual bool send_notify_msg_directly(int64_t scenario_id, uint64_t host_index, const char* host_name,
                                        const char* message_id, const std::vector<std::string>& params) = 0;
  virtual bool notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
                      const std::vector<std::string>& params) = 0;
  virtual ~notif_destination_interface_c() = default;
};

// The engine's destination: forwards to notifier_c.
class notifier_GUI_c : public notif_destination_interface_c {
 public:
  bool send_notify_msg_directly(int64_t scenario_id, uint64_t host_index, const char* host_name,
                                const char* message_id, const std::vector<std::string>& params) override;
  bool notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
              const std::vector<std::string>& params) override;
};

// The process-wide destination cell; nothing is sent while it is empty or for
// scenario id 0.
namespace notif_destination_n {
void set(notif_destination_interface_c* destination);
notif_destination_interface_c* get();
// Deletes the cell itself (the destination stays the caller's).
void release_cell();
bool notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
            const std::vector<std::string>& params);
}  // namespace notif_destination_n
