#include "haengine_notifier/notifier.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/message_store.h"

namespace {

message_c built(const char* message_id, const std::vector<std::string>& params) {
  message_c m(message_id);
  for (const std::string& p : params) m << p.c_str();
  return m;
}

// -1 (the system-wide scenario) and the 32-bit ids; anything else names no entry.
bool scenario_in_range(int64_t scenario_id) { return scenario_id >= -1 && scenario_id <= 0xFFFFFFFFll; }

}  // namespace

bool notifier_c::notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
                        const std::vector<std::string>& params) {
  // The texts come from the message store: until it is loaded nothing is notified.
  if (!message_id || !*message_id || !scenario_in_range(scenario_id) || !message_store_c::is_loaded()) return false;
  _inst().notify(static_cast<int32_t>(static_cast<uint32_t>(scenario_id)), host_index, built(message_id, params));
  return true;
}

bool notifier_GUI_c::send_notify_msg_directly(int64_t scenario_id, uint64_t host_index, const char* host_name,
                                              const char* message_id, const std::vector<std::string>& params) {
  ZKTR_ENTRY("notifier_GUI_c::send_notify_msg_directly");
  if (!message_id || !*message_id || !scenario_in_range(scenario_id)) return false;
  std::vector<notifier_c::host_ip_s> list;
  if (!notifier_c::read_cs_config_info(list)) {
    ZKTR_PRINT(TR_ERROR, "Failed to load control service info.\n");
    return false;
  }
  return notifier_c::send_notify_msg_directly(list, static_cast<int32_t>(static_cast<uint32_t>(scenario_id)),
                                              host_index, host_name ? host_name : "", built(message_id, params),
                                              nullptr);
}

bool notifier_GUI_c::notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
                            const std::vector<std::string>& params) {
  return notifier_c::notify(scenario_id, host_index, message_id, params);
}

namespace {

class process_notifier_c : public notifier_i {
 public:
  void post(int64_t scenario_id, uint64_t host_index, const char* id, const std::vector<std::string>& params) override {
    ZKTR_ENTRY("process_notifier_c::post");
    if (!notifier_c::notify(scenario_id, host_index, id, params))
      ZKTR_PRINT(TR_WARNING, "Scenario %lld host %llu: %s not notified (no such entry or no message store)\n",
                 static_cast<long long>(scenario_id), static_cast<unsigned long long>(host_index), id ? id : "");
  }
  void post(int64_t scenario_id, uint64_t host_index, const message_c& message) override {
    ZKTR_ENTRY("process_notifier_c::post");
    if (!scenario_in_range(scenario_id)) {
      ZKTR_PRINT(TR_WARNING, "Scenario %lld: %s not notified (no such entry)\n", static_cast<long long>(scenario_id),
                 message.id());
      return;
    }
    notifier_c::_inst().notify(static_cast<int32_t>(static_cast<uint32_t>(scenario_id)), host_index, message);
  }
};

}  // namespace

notifier_i& process_notifier() {
  static process_notifier_c notifier;
  return notifier;
}
