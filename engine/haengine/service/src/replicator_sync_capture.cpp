// Change capture of a scenario for its synchronisation, over fsmon_c.
#include "service/replicator_sync_capture.h"

#include "fsmon/fsmon.h"
#include "journal/journal_event.h"
#include "journal/journal_event_types.h"
#include "tlog/zktr.h"

namespace {
}

bool sync_observer_bridge_c::to_sync_event(journal_event_c* event, uint64_t time, sync_journal_event_s* out) {
  if (!event || !out) return false;
  sync_journal_event_s e;
  e.type = event->type;
  // A bookmark's time is the event's own: its journal carries a stamp not
  // older than it, so the replica's bookmark can follow that journal. The
  // notification's clock may already be a second later.
  e.time = event->time ? event->time : time;
  if (event->type == jtype::user) {
    auto* user = dynamic_cast<usr_event_c*>(event);
    if (!user) return false;
    e.user_kind = static_cast<int32_t>(user->user_type);
    const char* text = user->get_name();
    if (text) e.data = text;
  }
  *out = std::move(e);
  return true;
}

void sync_observer_bridge_c::update_on_success(journal_event_c* event, uint64_t time) {
  sync_journal_event_s e;
  if (_target && to_sync_event(event, time, &e)) _target->update_on_success(e);
}

replicator_sync_capture_c::~replicator_sync_capture_c() {
  ZKTR_ENTRY("replicator_sync_capture_c::~replicator_sync_capture_c");
  // The driver removes its observer before it goes; one still here is taken
  // out of the monitor before it is freed.
  std::lock_guard<std::mutex> g(_lock);
  for (auto& [observer, added] : _bridges) {
    (void)observer;
    ZKTR_PRINT(TR_WARNING, "A synchronisation observer of scenario %u was left in change capture\n",
               unsigned(added.scenario_id));
    _monitor.remove_journal_observer_from_scenario(added.scenario_id, added.bridge.get());
  }
}

bool replicator_sync_capture_c::add_user_event(uint32_t scenario_id, int32_t kind, const std::string& text) {
  return _monitor.add_user_event(scenario_id, kind, text.c_str());
}

bool replicator_sync_capture_c::add_journal_observer(uint32_t scenario_id, sync_journal_observer_i* observer) {
  if (!observer) return false;
  std::lock_guard<std::mutex> g(_lock);
  // An observer follows one scenario.
  if (auto it = _bridges.find(observer); it != _bridges.end()) return it->second.scenario_id == scenario_id;
  auto bridge = std::make_unique<sync_observer_bridge_c>(observer);
  if (!_monitor.add_journal_observer_to_scenario(scenario_id, bridge.get())) return false;
  _bridges.emplace(observer, added_s{scenario_id, std::move(bridge)});
  return true;
}

// A removal the monitor refuses finds the scenario gone, and its stop dropped
// the scenario's observers with it: the bridge can go either way.
bool replicator_sync_capture_c::remove_journal_observer(uint32_t scenario_id, sync_journal_observer_i* observer) {
  std::lock_guard<std::mutex> g(_lock);
  auto it = _bridges.find(observer);
  if (it == _bridges.end() || it->second.scenario_id != scenario_id) return false;
  const bool removed = _monitor.remove_journal_observer_from_scenario(scenario_id, it->second.bridge.get());
  _bridges.erase(it);
  return removed;
}

bool replicator_sync_capture_c::knows_scenario(uint32_t scenario_id) {
  return _monitor.is_scenario_monitored(scenario_id);
}

bool replicator_sync_capture_c::change_freeze_state(uint32_t scenario_id, int32_t status) {
  return _monitor.change_freeze_state(scenario_id, status);
}

int replicator_sync_capture_c::open_beneath(const std::string& root_path) {
  return _monitor.open_beneath_capture(root_path);
}

bool replicator_sync_capture_c::end_notification_state(uint32_t scenario_id) {
  return _monitor.change_notification_state(scenario_id, nullptr, false, false);
}

bool replicator_sync_capture_c::change_suspend_state(uint32_t scenario_id, bool suspend) {
  return _monitor.change_suspend_state(scenario_id, suspend);
}
