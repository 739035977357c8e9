// The process-wide notification destination: where long operations (the
// full-system controller's, for one) send their progress and events. The
// program's start-up installs its notifier_GUI_c (haengine_notifier) and its
// shut-down removes it; before and after, every call does nothing and answers
// false, and a notification for scenario 0 is dropped.
//
// The holder keeps the destination as a shared pointer: a notifying thread
// takes its own reference under the holder's lock and calls outside it, so no
// notification waits for another, and a destination removed while a call is
// under way is freed only when that call returns.
//
//   gui_notifier_holder().set(std::make_shared<notifier_GUI_c>());
//   notify_gui(id, host, "SR00401", {name});
//   gui_notifier_holder().set(nullptr);
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What the destination offers: a message sent directly to the control
// service, and a notification filed for a scenario's host.
class notif_destination_interface_c {
 public:
  virtual bool send_notify_msg_directly(int64_t scenario_id, uint64_t host_index, const char* host_name,
                                        const char* message_id, const std::vector<std::string>& params) = 0;
  virtual bool notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
                      const std::vector<std::string>& params) = 0;
  virtual ~notif_destination_interface_c() = default;
};

class gui_notifier_holder_c {
 public:
  // Installs the destination (null removes it); answers the one it replaces.
  std::shared_ptr<notif_destination_interface_c> set(std::shared_ptr<notif_destination_interface_c> destination);
  std::shared_ptr<notif_destination_interface_c> get() const;

 private:
  mutable std::mutex _lock;
  std::shared_ptr<notif_destination_interface_c> _destination;
};

// The one holder of the process, made on first use; it lives to the process's
// end, so no thread can reach a freed holder.
gui_notifier_holder_c& gui_notifier_holder();

// The destination's notify; false when none is installed or scenario_id is 0.
bool notify_gui(int64_t scenario_id, uint64_t host_index, const char* message_id,
                const std::vector<std::string>& params);
// The destination's direct message and its answer; false as for notify_gui.
bool notify_gui_message(int64_t scenario_id, uint64_t host_index, const char* host_name, const char* message_id,
                        const std::vector<std::string>& params);
