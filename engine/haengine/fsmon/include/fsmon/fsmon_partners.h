// What change capture hands its output to, as narrow interfaces: the journal
// consolidator of a scenario that does not replicate online and the monitor's
// look-ups a scenario asks for. User-visible failures go to the process's
// notifier (notifier_i, utl/notify_sink.h): capture serves every scenario.
// The engine plugs in the real ones; tests give their own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "journal/event_items.h"
#include "utl/notify_sink.h"

class journal_event_c;
class journal_observer_subject_c;
class message_c;
class root_dir_c;
class fsmon_group_c;

// Collects the events of a scenario between two sends instead of the
// scenario's journal maps. Root index 0xFFFF and a null path: an event
// without a root directory.
class journal_consolidator_i {
 public:
  // The event-items files a consolidator has written and not handed over.
  using events_queue_c = ::events_queue_c;
  virtual ~journal_consolidator_i() = default;
  virtual bool add_two_path_event_at(journal_event_c* e, uint16_t root, uint16_t offset, uint16_t root2,
                                     uint16_t offset2, journal_observer_subject_c* observers) = 0;
  virtual bool add_two_path_event(journal_event_c* e, uint16_t root, const char* path, uint16_t root2,
                                  const char* path2, journal_observer_subject_c* observers) = 0;
  virtual bool add_event_at(journal_event_c* e, uint16_t root, uint16_t offset,
                            journal_observer_subject_c* observers) = 0;
  virtual bool add_event(journal_event_c* e, uint16_t root, const char* path,
                         journal_observer_subject_c* observers) = 0;
  virtual bool add_rename_out_at(journal_event_c* e, uint16_t root, uint16_t offset,
                                 journal_observer_subject_c* observers) = 0;
  virtual bool add_rename_out(journal_event_c* e, uint16_t root, const char* path,
                              journal_observer_subject_c* observers) = 0;
  virtual void add_root_dir(const root_dir_c& root) = 0;
  virtual void remove_root_index(uint16_t root) = 0;
  virtual void on_error(const message_c& message) = 0;
};

// Makes the consolidator of a scenario; null when the engine has none, and
// such a scenario records into its journal maps.
using journal_consolidator_factory_t = journal_consolidator_i* (*)(uint32_t scenario_id);

// What a scenario asks of the monitor that owns it.
class fsmon_owner_i {
 public:
  virtual ~fsmon_owner_i() = default;
  virtual fsmon_group_c* find_group(uint16_t group_id) = 0;
  // The scenario uses the shadow-copy volume; its registry value stays while any does.
  virtual void add_autovss_volume(uint16_t volume_id, uint32_t scenario_id) = 0;
};
