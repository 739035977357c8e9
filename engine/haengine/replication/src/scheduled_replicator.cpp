#include "replication/scheduled_replicator.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "fsmon/journal_consolidator.h"
#include "journal/journal_content_map.h"
#include "replication/rep_spool.h"
#include "replication/scenario_context.h"
#include "replication/vss_snapshot_builder.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "transport/z_message.h"
#include "utl/file_handle.h"
#include "utl/path.h"
#include "utl/utl_n.h"

namespace {

constexpr const char* scheduled_set_name = "ScheduledReplication";

// The spool name of this host's file of the kind with the number.
bool spool_file_name(scenario_context_i& scenario, int32_t kind, uint32_t number, std::string* out) {
  char buffer[path_n::max_path] = "";
  if (!scenario.create_spool_file_name(kind, scenario.scenario_id(), scenario.host_index(), buffer, number))
    return false;
  *out = buffer;
  return true;
}

}  // namespace

// ----- the map sender

bool scheduled_replicator_c::consolidated_journal_map_sender_c::make_file_name(std::string* name) {
  _map_id = utl_n::sequential_number();
  return spool_file_name(_scenario, zft_jour_consolidate_map, _map_id, name) && !name->empty();
}

bool scheduled_replicator_c::consolidated_journal_map_sender_c::send_map(journal_consolidate_content_map_c* map,
                                                                         int64_t map_time, uint64_t items_read) {
  z_data_c values;
  values.add_generic_value("ID", static_cast<unsigned int>(_map_id));
  values.add_generic_value("Timestamp", static_cast<long long>(map_time));
  values.add_generic_value("sent_journal_event_number", static_cast<unsigned int>(items_read));
  // A copy: the handing over spools and may compress, and a kid's sender that
  // takes its kid off the recipients meanwhile must not wait for that.
  const std::vector<uint64_t> recipients = this->recipients();
  if (recipients.empty()) {
    delete map;
    return true;
  }
  _delegate.send_map(map, &values, recipients);
  return true;
}

bool scheduled_replicator_c::consolidated_journal_map_sender_c::is_stopped() {
  std::lock_guard<std::mutex> g(_lock);
  return _stop || _recipients.empty();
}

bool scheduled_replicator_c::consolidated_journal_map_sender_c::has_receivers() {
  std::lock_guard<std::mutex> g(_lock);
  return !_recipients.empty();
}

void scheduled_replicator_c::consolidated_journal_map_sender_c::set_recipients(const std::vector<uint64_t>& hosts) {
  std::lock_guard<std::mutex> g(_lock);
  _recipients = hosts;
}

void scheduled_replicator_c::consolidated_journal_map_sender_c::remove_recipient(uint64_t host) {
  std::lock_guard<std::mutex> g(_lock);
  std::erase(_recipients, host);
}

std::vector<uint64_t> scheduled_replicator_c::consolidated_journal_map_sender_c::recipients() {
  std::lock_guard<std::mutex> g(_lock);
  return _recipients;
}

// ----- the spool manipulator

bool scheduled_replicator_c::spool_file_manipulator_c::get_file(std::string* name) {
  ZKTR_ENTRY("scheduled_replicator_c::spool_file_manipulator_c::get_file");
  if (!spool_file_name(_scenario, zft_jour_event_items, utl_n::sequential_number(), name) || name->empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to open journal event item file for host %d", static_cast<int>(_scenario.host_index()));
    return false;
  }
  zk_file_s* f = zk_fopen(name->c_str(), "w", nullptr, 0);
  if (!f) {
    ZKTR_PRINT(TR_ERROR, "Unable to open journal event item file %s for %s, err = %s", name->c_str(), "Write",
               std::strerror(errno));
    return false;
  }
  zk_fclose(f);
  return _delegate.add_file_to_spool(*name);
}

// ----- the journal observer

bool scheduled_replicator_c::journal_sender_observer::sent_event_number(z_data_c* data, uint64_t* out) {
  if (!data) return false;
  unsigned long long wide = 0;
  if (data->get_generic_value("sent_journal_event_number", wide)) {
    *out = wide;
    return true;
  }
  unsigned int narrow = 0;
  if (!data->get_generic_value("sent_journal_event_number", narrow)) return false;
  *out = narrow;
  return true;
}

void scheduled_replicator_c::journal_sender_observer::on_connection_down(uint64_t peer) {
  _kids.update_timer(peer);
  bool first = false;
  // Its first time-out takes it off the journal being sent; it gets the
  // files again, from what it acknowledged, when the group ends.
  if (_kids.check_kid_timeout(peer, &first) && first) _sender.remove_recipient(peer);
}

void scheduled_replicator_c::journal_sender_observer::on_file_sent(uint64_t peer, z_spool_file_c* file) {
  _kids.stop_timer(peer);
  if (!file || file->kind() != zft_jour_consolidate_map) return;
  uint64_t number = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(file->message_lock());
    found = sent_event_number(file->message().data(), &number);
  }
  if (found) _kids.set_sent_event_number(peer, number);
}

// ----- the scheduled replication

scheduled_replicator_c::scheduled_replicator_c(scenario_context_i& scenario, scheduled_delegate_i& delegate)
    : _scenario(scenario),
      _delegate(delegate),
      _map_sender(scenario, delegate),
      _spool(scenario, delegate),
      _journal_observer(_kids, _map_sender) {
  ZKTR_ENTRY("scheduled_replicator_c::scheduled_replicator_c");
  const std::vector<uint64_t> kids = _scenario.kids();
  if (!_scenario.with_conf([](scenario_conf_c&) {})) ZKTR_PRINT(TR_ERROR, "VKF tree is missing");
  for (uint64_t k : kids) _kids.add_kid(k);
  _kids.set_queue_owner(&_spool);
  _delegate.add_sender_notifier(&_journal_observer);
  if (std_journal_consolidator_c* c = _delegate.consolidator()) {
    c->set_file_manipulator(&_spool);
    c->set_observer(new kids_manager_observer_c(_kids));
  }
  _init_state();
  _dispatcher = new VSS_dispatcher_c(*this, _delegate.replication_interval_min(), _scenario.scenario_id());
}

scheduled_replicator_c::~scheduled_replicator_c() {
  ZKTR_ENTRY("scheduled_replicator_c::~scheduled_replicator_c");
  _delegate.abort_kid_files_sending(0);
  _delegate.remove_sender_notifier(&_journal_observer);
  // Ends a waiting cycle, then its schedules and thread.
  delete _dispatcher;
  _dispatcher = nullptr;
  _delegate.stop_capture();
  if (std_journal_consolidator_c* c = _delegate.consolidator()) {
    c->set_observer(nullptr);
    c->set_file_manipulator(nullptr);
  }
  _kids.clear();
  // A map still spooled signals its group's event when it goes: that event must outlive it.
  if (!_unfinished.empty())
    ZKTR_PRINT(TR_WARNING, "%u groups of scenario %u still have journals in the spool\n",
               static_cast<unsigned>(_unfinished.size()), _scenario.scenario_id());
  for (auto& g : _unfinished) {
    g->clear();
    (void)g.release();
  }
}

void scheduled_replicator_c::_init_state() {
  ZKTR_ENTRY("scheduled_replicator_c::_init_state");
  _kids.set_kid_state(0, kids_state_manager_c::state_replicating);
  const bool on = _delegate.set_skip_written_data(true);
  ZKTR_PRINT(TR_LOG, "switch to skip written data mode %s.\n", on ? "success" : "fail");
}

void scheduled_replicator_c::on_dispatcher_end() {
  _delegate.set_skip_written_data(false);
  stop();
}

void scheduled_replicator_c::stop() {
  {
    std::lock_guard<std::mutex> g(_stop_lock);
    _stop = true;
  }
  _stop_cv.notify_all();
  _map_sender.stop();
}

bool scheduled_replicator_c::_pause() {
  std::unique_lock<std::mutex> l(_stop_lock);
  _stop_cv.wait_for(l, std::chrono::seconds(1), [&] { return _stop.load(); });
  return !_stop;
}

void scheduled_replicator_c::wake_up(int32_t kind, bool run_now) {
  if (_dispatcher) _dispatcher->wake_up(kind, run_now);
}

bool scheduled_replicator_c::update_scheduler(int64_t interval_min) {
  return _dispatcher && _dispatcher->update_scheduler(interval_min);
}

void scheduled_replicator_c::sync_setup(bool stop_current_send, uint64_t kid, const std::vector<uint64_t>& further) {
  ZKTR_ENTRY("scheduled_replicator_c::sync_setup");
  auto hold_back = [&](uint64_t k) {
    _delegate.abort_kid_files_sending(k);
    _map_sender.remove_recipient(k);
    _kids.set_kid_state(k, kids_state_manager_c::state_in_sync);
  };
  hold_back(kid);
  if (stop_current_send) _map_sender.stop();
  for (uint64_t k : further) hold_back(k);
  const bool on = _delegate.set_skip_written_data(true);
  ZKTR_PRINT(TR_LOG, "switch to skip written data mode %s.\n", on ? "success" : "fail");
}

void scheduled_replicator_c::on_kid_sync_finished(uint64_t kid, bool run_now) {
  _kids.set_kid_state(kid, kids_state_manager_c::state_synchronised);
  wake_up(VSS_dispatcher_c::kind_after_sync, run_now);
  _map_sender.resume();
}

void scheduled_replicator_c::on_kid_stopped(uint64_t kid) {
  _kids.set_kid_state(kid, kids_state_manager_c::state_stopped);
  _map_sender.remove_recipient(kid);
  if (_kids.mark_for_resend(kid)) _delegate.abort_kid_files_sending(kid);
}

void scheduled_replicator_c::execute() {
  ZKTR_ENTRY("scheduled_replicator_c::execute");
  ZKTR_PRINT(TR_LOG, "scheduled replication execution starts.");
  const int32_t kind = _dispatcher->running_kind();
  if (!_kids.has_kids_to_serve(kind)) {
    ZKTR_PRINT(TR_LOG, "Skip this turn of scheduled replication due to no available consolidated events.");
    // Spent all the same: a one-shot left with its point would fire again a
    // week later and count as a cycle still to come.
    _dispatcher->reset_running_scheduler();
    return;
  }
  const std::string name = _scenario.scenario_name();
  _scenario.notify("IR03122", {name});
  // A failure of an earlier cycle's bookmark, stopped before it looked, is not this one's.
  if (std_journal_consolidator_c* c = _delegate.consolidator()) c->take_bookmark_failure();
  _delegate.add_consistency_bookmark();
  // Released on every way out of the cycle, at the latest with the builder.
  vss_snapshot_builder_c vss(name, _scenario.scenario_id(), _scenario.host_index(), _scenario.spool_dir());
  std_journal_consolidator_c* consolidator = _delegate.consolidator();
  if (!vss.build_snapshots(scheduled_set_name, _delegate.root_dirs())) {
    ZKTR_PRINT(TR_ERROR, "Build VSS failed!scenario id=%u", _scenario.scenario_id());
  } else if (consolidator) {
    bool ready = true;
    while (!consolidator->is_bookmark_reached()) {
      // Its changes could not all be written: nothing goes out this cycle,
      // and the next cycle's bookmark carries them.
      if (consolidator->take_bookmark_failure()) {
        ZKTR_PRINT(TR_ERROR, "Scheduled replication of scenario %u skips this cycle: its changes could not be written\n",
                   _scenario.scenario_id());
        ready = false;
        break;
      }
      if (!_pause()) {
        ready = false;
        break;
      }
    }
    if (ready) {
      kids_state_manager_c::kids_provider_c provider;
      if (kind == VSS_dispatcher_c::kind_periodic)
        _kids.collect_periodic_kids(&provider);
      else
        _kids.collect_after_sync_kids(&provider);
      std::vector<std::unique_ptr<kids_state_manager_c::kids_provider_c::kid_info_s>> groups = provider.take_groups();
      // Every kid stopped while the bookmark came: nothing to send, and the
      // next cycle must wait for a bookmark of its own, not take this one.
      if (groups.empty()) consolidator->reset_bookmark();
      const std::vector<std::string> roots = vss.snapshot_roots();
      for (auto& group : groups) {
        const std::vector<uint64_t> hosts = group->hosts();
        _map_sender.set_recipients(hosts);
        consolidator->send(&_map_sender, roots, &group->done, group.get());
        _map_sender.set_recipients({});
        for (uint64_t h : hosts) _kids.set_sent_event_number(h, group->removed_events_num());
      }
      while (!groups.empty()) {
        for (auto it = groups.begin(); it != groups.end();) {
          const std::vector<uint64_t> hosts = (*it)->hosts();
          for (uint64_t h : hosts)
            if (_kids.is_marked_for_resend(h)) _delegate.abort_kid_files_sending(h);
          if ((*it)->done.signaled()) {
            _kids.finish_group(hosts, **it);
            it = groups.erase(it);
          } else {
            ++it;
          }
        }
        if (groups.empty()) {
          consolidator->reset_bookmark();
          break;
        }
        if (!_pause()) break;
      }
      // Stopped with groups in flight: their maps may still be spooled.
      for (auto& g : groups) _unfinished.push_back(std::move(g));
    }
  }
  vss.clear_snapshots();
  _scenario.notify("IR03123", {name});
  _dispatcher->reset_running_scheduler();
  ZKTR_PRINT(TR_LOG, "Scheduled replication execution ends.");
}
