/*
 * Creates the engine's shared subsystems on first use and builds journal receivers on top of the
 * shared file system monitor. A receiver takes its journals from that monitor through an owner
 * object, which also makes the assessment report and passes the finished report's path to the
 * notifier. The monitor and the database services are made under one lock and then kept by
 * engine_subsystems_c. The HA core is not created here but looked up through rep_zkha_c.
 */
#include "service/engine_subsystems.h"

#include "application_services/rep_db_services.h"
#include "fsmon/fsmon.h"
#include "ha_core/ha_module.h"
#include "fsmon/journal_consolidator.h"
#include "journal_svc/fsmon_journal_receiver.h"
#include "haengine_notifier/notifier.h"
#include "platform/volumes.h"
#include "replication/scenario_context.h"
#include "report_facts.h"
#include "reports/assessment_report.h"
#include "scenario_conf/scenario_conf.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {

// The assessment report of the master, on the scenario's facts as they were
// when the scenario started.
class engine_assessment_report_c : public assessment_report_i {
 public:
  // _report is given the address of _facts, so _facts has to be declared, and thereby constructed,
  // before it. Reordering the two members would hand over a pointer to an object that does not
  // exist yet.
  engine_assessment_report_c(scenario_context_i& r, scenario_conf_c& c, uint64_t host, const std::string& dir,
                             int64_t start)
      : _facts(report_facts(c, r.scenario_id(), host)), _report(&_facts, host, dir, start) {
    // Each host record gets the name the running scenario knows for it; this writes into the same
    // _facts object that _report points to.
    for (auto& [h, f] : _facts.hosts) f.name = r.host_name(h);
  }
  bool init() override { return _report.init(); }
  void report_on_journal_event(uint64_t time, uint64_t bytes, uint64_t compressed, bool final) override {
    _report.report_on_journal_event(int64_t(time), int64_t(bytes), int64_t(compressed), final);
  }
  bool close() override { return _report.close(); }
  // The report hands its path out as a std::string while the interface wants a stream, hence the
  // detour through text.
  void get_report_path(utl_stream_c& path) override {
    std::string text;
    _report.get_report_path(text);
    path << text.c_str();
  }

 private:
  report_conf_s _facts;
  assessment_report_c _report;
};

// The receiver's owner: captured journals come straight from the provider's
// monitor, an assessment scenario gets its report and files it with the
// notifier.
class receiver_owner_c : public journal_receiver_owner_i {
 public:
  receiver_owner_c(scenario_context_i& scenario, fsmon_c& monitor) : _r(scenario), _capture(monitor) {}
  receiver_capture_i* capture() override { return &_capture; }
  assessment_report_i* new_assessment_report(scenario_conf_c& conf, uint64_t host, const std::string& spool_dir,
                                             int64_t start) override {
    // The report is written through the host's file calls.
    std::string dir = spool_dir, host_dir;
    // The mapped path replaces dir only when the mapping succeeds; otherwise the spool directory
    // is used as it was passed in.
    if (plat::map_engine_path(dir, &host_dir, false)) dir = host_dir;
    return new engine_assessment_report_c(_r, conf, host, dir, start);
  }
  // The first argument is ignored: the report is filed under the scenario and host index of the
  // context this owner was built with.
  void handle_report(int64_t, const char* path) override {
    notifier_c::_inst().handle_report(int32_t(_r.scenario_id()), _r.host_index(), path, 0, nullptr);
  }

 private:
  // A reference, not a copy: the scenario context has to outlive this owner and the reports it
  // makes.
  scenario_context_i& _r;
  fsmon_receiver_capture_c _capture;
};

// The owner lives as long as the receiver that calls it: made first, gone last.
struct receiver_owner_holder_s {
  receiver_owner_holder_s(scenario_context_i& scenario, fsmon_c& monitor) : owner(scenario, monitor) {}
  receiver_owner_c owner;
};

// Base classes are constructed in the order they are listed, so owner is complete when it is
// passed to fsmon_journal_receiver_c. With the bases swapped, the receiver would get a reference
// to an object not yet built.
class engine_journal_receiver_c : private receiver_owner_holder_s, public fsmon_journal_receiver_c {
 public:
  engine_journal_receiver_c(scenario_context_i& scenario, journal_marks_i& marks, fsmon_c& monitor)
      : receiver_owner_holder_s(scenario, monitor), fsmon_journal_receiver_c(scenario, owner, marks) {}
};

}  // namespace

journal_receiver_i* new_engine_journal_receiver(scenario_context_i& scenario, journal_marks_i& marks, fsmon_c& monitor) {
  return new engine_journal_receiver_c(scenario, marks, monitor);
}

journal_receiver_i* engine_subsystems_c::new_journal_receiver(scenario_context_i& scenario, journal_marks_i& marks) {
  fsmon_c* monitor = fsmon();
  // Without a monitor there is nothing to capture from, so the caller gets null and must check for
  // it.
  return monitor ? new_engine_journal_receiver(scenario, marks, *monitor) : nullptr;
}

engine_subsystems_c::engine_subsystems_c() = default;

engine_subsystems_c::~engine_subsystems_c() = default;

// The first load spares later callers the lock. The second, under the lock, catches a monitor that
// another thread finished while this one waited, so two are never built.
fsmon_c* engine_subsystems_c::fsmon() {
  if (fsmon_c* m = _monitor.load()) return m;
  std::lock_guard<std::mutex> g(_lock);
  if (fsmon_c* m = _monitor.load()) return m;
  // Scheduled scenarios fold their changes in a consolidator of their own.
  auto m = std::make_unique<fsmon_c>(&process_notifier(), &std_journal_consolidator_c::make);
  // A monitor that fails to initialise is dropped and nothing is stored, so the next call tries
  // again from the start.
  if (!m->_init()) return nullptr;
  _owned = std::move(m);
  // Published last: a thread that takes the path without the lock sees either null or a fully
  // initialised monitor.
  _monitor.store(_owned.get());
  return _owned.get();
}

zkha_c* engine_subsystems_c::zkha() { return rep_zkha_c::get_instance(); }

// Shares _lock with fsmon(), so code that runs while that lock is held must not call either
// method.
rep_db_mng_n::service_layer_c* engine_subsystems_c::db_services() {
  std::lock_guard<std::mutex> g(_lock);
  if (!_db_services) _db_services = std::make_unique<rep_db_mng_n::db_service_layer_c>();
  return _db_services.get();
}
