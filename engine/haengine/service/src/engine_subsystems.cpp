#include "service/engine_subsystems.h"

#include "service/notifier.h"
#include "utl/message.h"

namespace {

// Capture's notifications go to the engine's notifier; a driver's message
// goes as its id with its text as the one parameter.
class capture_notifier_c : public fsmon_notifier_i {
 public:
  void notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
              const std::vector<std::string>& params) override {
    notifier_c::notify(scenario_id, host_index, message_id, params);
  }
  void notify_message(int64_t scenario_id, uint64_t host_index, const message_c& message) override {
    notifier_c::notify(scenario_id, host_index, message.id(), {message.text()});
  }
};

}  // namespace

engine_subsystems_c::engine_subsystems_c() : _notifier(std::make_unique<capture_notifier_c>()) {}

engine_subsystems_c::~engine_subsystems_c() = default;

fsmon_c* engine_subsystems_c::fsmon() {
  if (fsmon_c* m = _monitor.load()) return m;
  std::lock_guard<std::mutex> g(_lock);
  if (fsmon_c* m = _monitor.load()) return m;
  auto m = std::make_unique<fsmon_c>(_notifier.get());
  if (!m->_init()) return nullptr;
  _owned = std::move(m);
  _monitor.store(_owned.get());
  return _owned.get();
}
