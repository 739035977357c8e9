// The event-log sources of a scenario's application, watched so that their
// events can join the scenario's change stream as application events.
//
//   evlog_mon_c mon(&sink);
//   mon.add_monitor(scenario_id, application);   // a file server registers none
//   mon.remove_monitor();
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "utl/event_log_monitor.h"

// Where application events go: change capture's stream of the scenario.
class application_event_sink_i {
 public:
  virtual ~application_event_sink_i() = default;
  virtual bool add_application_event(uint32_t scenario_id, uint32_t type, uint32_t id, const char* data1,
                                     const char* data2) = 0;
};

class evlog_mon_c : public eventlog_monitor_c {
 public:
  // sink: null when this host has no change capture.
  explicit evlog_mon_c(application_event_sink_i* sink) : _sink(sink) {}
  // The sources of an application type (the scenario enumeration's value).
  static std::vector<std::string> _get_source_list(uint32_t application);
  // False when a source could not be registered; the others still are.
  bool add_monitor(uint32_t scenario_id, uint32_t application);
  bool remove_monitor();
  void on_new_event(const eventlog_record_info_s* info);
  const std::vector<std::string>& names() const { return _names; }

 protected:
  void _on_new_event(const eventlog_record_info_s* info) override { on_new_event(info); }

 private:
  application_event_sink_i* _sink;
  uint32_t _scenario_id = 0;
  std::vector<std::string> _names;
};
