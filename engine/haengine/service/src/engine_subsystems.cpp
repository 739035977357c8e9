#include "service/engine_subsystems.h"

#include "service/notifier.h"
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

// The receiver's view of its scenario object and of change capture.
class replicator_receiver_side_c : public journal_receiver_scenario_i, public receiver_capture_i {
 public:
  explicit replicator_receiver_side_c(replicator_c& scenario) : _r(scenario) {}

  scenario_conf_c* conf() override { return _r.conf(); }
  receiver_capture_i* capture() override { return fsmon_c::get_instance() ? this : nullptr; }
  std::string spool_dir() override { return _r.spool_dir(); }
  int64_t stats_timestamp() override { return _r.stats.get_timestamp(); }
  assessment_report_c* new_assessment_report(scenario_conf_c&, uint64_t, const std::string&, int64_t) override {
    return nullptr;
  }
  bool create_spool_file_name(int32_t kind, uint32_t number, char* buffer) override {
    return _r.create_spool_file_name(kind, _r.scenario_id(), _r.host_index(), buffer, number);
  }
  bool send_file(content_map_c* map, z_data_c* values) override { return _r.send_file(map, values); }
  void send_command(z_command_c& command) override { _r.send_command(command); }
  void on_fsmon_bookmark(const char* name, uint64_t timestamp) override { _r.on_fsmon_bookmark(name, timestamp); }
  void notify(const char* id, const std::vector<std::string>& params) override { _r._notify(id, params); }
  void handle_report(int64_t, const char* path) override {
    // Reports come only from an assessment report, which this host lacks.
    ZKTR_ENTRY("replicator_receiver_side_c::handle_report");
    ZKTR_PRINT(TR_ERROR, "No report handling for %s\n", path);
  }

  bool should_scenario_be_stopped(uint32_t scenario_id) override {
    fsmon_c* m = fsmon_c::get_instance();
    return m && m->should_scenario_be_stopped(scenario_id);
  }
  content_map_c* get_next_journal(uint32_t scenario_id) override {
    fsmon_c* m = fsmon_c::get_instance();
    return m ? m->get_next_journal(scenario_id) : nullptr;
  }
  bool stop_scenario(uint32_t scenario_id, bool remove_collector_content) override {
    fsmon_c* m = fsmon_c::get_instance();
    return m && m->stop_scenario(scenario_id, remove_collector_content);
  }
  bool take_capture_gap(uint32_t scenario_id) override {
    fsmon_c* m = fsmon_c::get_instance();
    return m && m->take_capture_gap(scenario_id);
  }
  void resynchronize() override { _r.resynchronize(0, false, false, false); }

 private:
  replicator_c& _r;
};

// The side lives as long as the receiver that calls it: made first, gone last.
struct receiver_side_holder_s {
  explicit receiver_side_holder_s(replicator_c& scenario) : side(scenario) {}
  replicator_receiver_side_c side;
};

class engine_journal_receiver_c : private receiver_side_holder_s, public fsmon_journal_receiver_c {
 public:
  engine_journal_receiver_c(uint32_t scenario_id, uint64_t host_index, replicator_c& scenario)
      : receiver_side_holder_s(scenario), fsmon_journal_receiver_c(scenario_id, host_index, side) {}
};

}  // namespace

journal_receiver_i* engine_subsystems_c::new_journal_receiver(uint32_t scenario_id, uint64_t host_index,
                                                              replicator_c& scenario) {
  return new engine_journal_receiver_c(scenario_id, host_index, scenario);
}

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
