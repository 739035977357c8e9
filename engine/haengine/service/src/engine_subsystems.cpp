#include "service/engine_subsystems.h"

#include "fsmon/fsmon.h"
#include "fsmon/journal_consolidator.h"
#include "journal_svc/fsmon_journal_receiver.h"
#include "notifier/notifier.h"
#include "service/replicator.h"
#include "tlog/zktr.h"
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

// The receiver's delegate: journal marks go to the scenario object, captured
// journals come straight from the provider's monitor.
class receiver_owner_c : public journal_receiver_owner_i {
 public:
  receiver_owner_c(replicator_c& scenario, fsmon_c& monitor) : _r(scenario), _capture(monitor) {}
  receiver_capture_i* capture() override { return &_capture; }
  void on_fsmon_bookmark(const char* name, uint64_t timestamp) override { _r.on_fsmon_bookmark(name, timestamp); }
  void resynchronize() override { _r.resynchronize(0, false, false, false); }

 private:
  replicator_c& _r;
  fsmon_receiver_capture_c _capture;
};

// The owner lives as long as the receiver that calls it: made first, gone last.
struct receiver_owner_holder_s {
  receiver_owner_holder_s(replicator_c& scenario, fsmon_c& monitor) : owner(scenario, monitor) {}
  receiver_owner_c owner;
};

class engine_journal_receiver_c : private receiver_owner_holder_s, public fsmon_journal_receiver_c {
 public:
  engine_journal_receiver_c(replicator_c& scenario, fsmon_c& monitor)
      : receiver_owner_holder_s(scenario, monitor), fsmon_journal_receiver_c(scenario, owner) {}
};

}  // namespace

journal_receiver_i* engine_subsystems_c::new_journal_receiver(uint32_t, uint64_t, replicator_c& scenario) {
  fsmon_c* monitor = fsmon();
  return monitor ? new engine_journal_receiver_c(scenario, *monitor) : nullptr;
}

engine_subsystems_c::engine_subsystems_c() : _notifier(std::make_unique<capture_notifier_c>()) {}

engine_subsystems_c::~engine_subsystems_c() = default;

fsmon_c* engine_subsystems_c::fsmon() {
  if (fsmon_c* m = _monitor.load()) return m;
  std::lock_guard<std::mutex> g(_lock);
  if (fsmon_c* m = _monitor.load()) return m;
  // Scheduled scenarios fold their changes in a consolidator of their own.
  auto m = std::make_unique<fsmon_c>(_notifier.get(), &std_journal_consolidator_c::make);
  if (!m->_init()) return nullptr;
  _owned = std::move(m);
  _monitor.store(_owned.get());
  return _owned.get();
}
