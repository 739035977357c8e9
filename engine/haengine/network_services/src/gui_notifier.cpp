#include "network_services/gui_notifier.h"

#include <utility>

std::shared_ptr<notif_destination_interface_c> gui_notifier_holder_c::set(
    std::shared_ptr<notif_destination_interface_c> destination) {
  std::lock_guard<std::mutex> l(_lock);
  std::swap(_destination, destination);
  return destination;
}

std::shared_ptr<notif_destination_interface_c> gui_notifier_holder_c::get() const {
  std::lock_guard<std::mutex> l(_lock);
  return _destination;
}

gui_notifier_holder_c& gui_notifier_holder() {
  static gui_notifier_holder_c holder;
  return holder;
}

bool notify_gui(int64_t scenario_id, uint64_t host_index, const char* message_id,
                const std::vector<std::string>& params) {
  if (scenario_id == 0) return false;
  const auto destination = gui_notifier_holder().get();
  return destination && destination->notify(scenario_id, host_index, message_id, params);
}

bool notify_gui_message(int64_t scenario_id, uint64_t host_index, const char* host_name, const char* message_id,
                        const std::vector<std::string>& params) {
  if (scenario_id == 0) return false;
  const auto destination = gui_notifier_holder().get();
  return destination && destination->send_notify_msg_directly(scenario_id, host_index, host_name, message_id, params);
}
