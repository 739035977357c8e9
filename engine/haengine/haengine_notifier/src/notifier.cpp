/*
 * Files event messages and reports into per-scenario and per-group entries and has two background
 * threads deliver them. Callers share one process-wide instance; its filing methods find the entry
 * in a registry, hand the message over and signal the worker concerned. A worker walks the
 * registry without holding its lock during delivery, and publishes the id it is on so that removal
 * can wait for it. Locks nest in one order: class lock, registry lock, then an entry's queue lock.
 * The class lock serialises adding, removing and configuring, while the registry lock guards the
 * entry list and the message numbering.
 */
#include "haengine_notifier/notifier.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/clock.h"
#include "platform/signal_stack.h"
#include "platform/wall_clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vkf_rows.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "transport/z_message.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/mono_clock.h"

namespace {

std::mutex singleton_lock;
notifier_c* singleton = nullptr;

// The first character of the id serves as the message type: "ES00001" gives 'E', while a null or
// empty id falls back to 'I'.
int32_t letter_of(const char* id) { return id && *id ? id[0] : 'I'; }

// Parsed like any other scenario configuration, so its ScenarioID of -1 has to pass the range
// check in _add, which turns it into the unsigned id 4294967295. Syslog is the one channel
// switched on here; e-mail, script and report storage are off.
const char* system_wide_text =
    "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
    "<data label=\"ScenarioID\" val=\"-1\" type=\"Number\"/>"
    "<data label=\"ScenarioName\" val=\"System wide scenario\" type=\"String\"/>"
    "<title label=\"ReplicationTree\"><object label=\"ReplNode\" id=\"5000\">"
    "<object label=\"CommonHostProps\" id=\"100\">"
    "<data label=\"Index\" val=\"1\" type=\"Number\"/>"
    "<object label=\"Report\" id=\"3500\" status=\"True\"><title label=\"ReportsHandling\">"
    "<data label=\"StoreReportOnThisHost\" val=\"False\" type=\"Bool\"/>"
    "<object label=\"ReportNotifyEmail\" id=\"3620\" status=\"False\"/>"
    "<object label=\"ReportScript\" id=\"300\" status=\"False\"/></title></object>"
    "<object label=\"EventNotification\" id=\"1120\" status=\"True\">"
    "<data label=\"Syslog\" val=\"True\" type=\"Bool\"/></object>"
    "</object></object></title></object>";

}  // namespace

// ===== the singleton

notifier_c& notifier_c::_inst() {
  // Construction happens under the lock, so two first callers cannot start two pairs of workers.
  // After done() has run, the next call builds a fresh instance.
  ZKTR_ENTRY("notifier_c::_inst");
  std::lock_guard<std::mutex> l(singleton_lock);
  if (!singleton) {
    // Lives until the process ends: callers on any thread may still file.
    singleton = new notifier_c();
    ZKTR_PRINT(TR_DEBUG, "Created instance of notifier %p\n", static_cast<void*>(singleton));
  }
  return *singleton;
}

// Works on a running instance as well: the options are replaced and existing entries are told the
// new keep setting.
void notifier_c::init(bool keep_processed, bool sequential, notif_keeper_i* keeper) {
  _inst().configure(keep_processed, sequential, keeper);
}

// References obtained from _inst() are dead afterwards. A second call finds a null pointer and
// deletes nothing.
void notifier_c::done() {
  ZKTR_ENTRY("notifier_c::done");
  notifier_c* gone;
  {
    std::lock_guard<std::mutex> l(singleton_lock);
    gone = std::exchange(singleton, nullptr);
  }
  // Outside the lock: the workers end their pass first.
  delete gone;
}

notifier_c::notifier_c(int interval_s, int removal_retry_ms)
    : _interval_s(interval_s), _removal_retry_ms(removal_retry_ms) {
  _start();
}

// The workers may run before the system-wide scenario is in place; they then find an empty
// registry or wait on their events.
void notifier_c::_start() {
  ZKTR_ENTRY("notifier_c::_start");
  _notif_thread = std::thread([this] {
    // Linux allows 16 bytes for a thread name, terminator included. This one has 15 characters and
    // fits exactly; a longer name would be refused.
    pthread_setname_np(pthread_self(), "Notifier worker");
    plat::signal_stack_c stack;
    _notif_thread_entry();
  });
  _report_thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "Report worker");
    plat::signal_stack_c stack;
    _report_thread_entry();
  });
  _add_system_wide_scenario();
  ZKTR_PRINT(TR_DEBUG, "Notifier created and initialized successfully\n");
}

notifier_c::~notifier_c() {
  // The flag goes up before the signals, so a worker woken by them sees it and leaves its loop.
  // Joining comes last because the threads use this object's members until they return.
  _stop = true;
  _notif_event.signal();
  _report_event.signal();
  if (_notif_thread.joinable()) _notif_thread.join();
  if (_report_thread.joinable()) _report_thread.join();
}

void notifier_c::configure(bool keep_processed, bool sequential, notif_keeper_i* keeper) {
  ZKTR_ENTRY("notifier_c::configure");
  std::lock_guard<std::mutex> c(_class_lock);
  _options.keep = keep_processed;
  _options.sequential = sequential;
  _options.keeper = keeper;
  std::lock_guard<std::mutex> l(_registry_lock);
  if (keeper) {
    // Numbering carries on from the keeper's last id: with 41 stored, the next message gets 42.
    // This runs under the registry lock because filing increments the counter under it.
    _sequence = keeper->last_id();
    keeper->started(1);
  }
  // Entries registered earlier, such as the system-wide one added during construction, were set up
  // with the former value.
  for (auto& e : _scenarios) e->keep_messages(keep_processed);
  ZKTR_PRINT(TR_NOTE, "Notifier %s keep processed messages\n", keep_processed ? "will" : "will not");
}

// Waits for a signal, for stop, or for ms to run out; a negative ms means no time limit. Returns
// true only when a signal was pending, so a wake caused by stop alone yields false.
bool notifier_c::event_s::wait(int64_t ms, const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> l(m);
  // Testing the flag inside the predicate catches a signal sent before the wait began and ignores
  // spurious wakeups.
  auto ready = [&] { return set || stop.load(); };
  bool got;
  if (ms < 0) {
    cv.wait(l, ready);
    got = true;
  } else {
    got = cv.wait_for(l, std::chrono::milliseconds(ms), ready);
  }
  // The wait consumes the signal. Several signals sent before it merge into one wake, which is
  // enough because a pass visits the whole registry.
  const bool was = set;
  set = false;
  return got && was;
}

void notifier_c::event_s::signal() {
  {
    // Setting the flag under the mutex closes the gap between a waiter's test of the predicate and
    // its going to sleep, where a notification would be lost.
    std::lock_guard<std::mutex> l(m);
    set = true;
  }
  cv.notify_all();
}

void notifier_c::_add_system_wide_scenario() {
  ZKTR_ENTRY("notifier_c::_add_system_wide_scenario");
  auto* tree = new mixed_vkf_xml_tree_c();
  if (!tree->load_from_text(system_wide_text)) {
    // The tree has not been handed to conf yet at this point, so it is freed here.
    delete tree;
    ZKTR_PRINT(TR_ERROR, "Failed to add system wide scenario with id %u\n", system_wide_id);
    return;
  }
  scenario_conf_c conf(tree);
  conf._build_host_tree(nullptr);
  const uint64_t host = _options.sequential.load() ? notif_group_host_index : 1;
  if (add_scenario(conf, host))
    ZKTR_PRINT(TR_DEBUG, "Added system wide scenario with id %u\n", system_wide_id);
  else
    ZKTR_PRINT(TR_ERROR, "Failed to add system wide scenario with id %u\n", system_wide_id);
}

// ===== registration

bool notifier_c::add_scenario(scenario_conf_c& conf, uint64_t host_index) {
  return _add(conf, false, host_index);
}

bool notifier_c::add_group(scenario_conf_c& conf) { return _add(conf, true, notif_group_host_index); }

bool notifier_c::_add(scenario_conf_c& conf, bool group, uint64_t host_index) {
  ZKTR_ENTRY("notifier_c::_add");
  const char* kind = group ? "group" : "scenario";
  // Held to the end, so two threads adding the same id cannot both find it absent and register it
  // twice.
  std::lock_guard<std::mutex> c(_class_lock);
  std::string text;
  notif_policy_n::host_value(conf, group ? scenario_row::group_id : scenario_row::scenario_id, 0, true, &text);
  char* end = nullptr;
  // The whole text must be a number: "12" is accepted, while "12x" leaves end on the x and is
  // refused. Zero and values above 32 bits are refused as well, since the id is narrowed to
  // uint32_t below.
  const long long id = std::strtoll(text.c_str(), &end, 10);
  // -1 is the system-wide scenario; a group has no such id.
  if (text.empty() || *end || id == 0 || id < (group ? 1 : -1) || id > 0xFFFFFFFFll) {
    ZKTR_PRINT(TR_ERROR, "Wrong %s id %s in add_%s\n", kind, text.c_str(), kind);
    return false;
  }
  const uint32_t entry_id = static_cast<uint32_t>(id);
  notif_scenario_c* existing = nullptr;
  {
    // A group is known by its id alone, a scenario by id and host index together, so one scenario
    // id may have several entries, one per host index.
    std::lock_guard<std::mutex> l(_registry_lock);
    for (auto& e : _scenarios)
      if (e->is_group() == group && e->entry_id() == entry_id && (group || e->host_index() == host_index)) {
        existing = e.get();
        break;
      }
  }
  // Removal takes the class lock too, so the entry stays while it is read again.
  if (existing) {
    ZKTR_PRINT(TR_DEBUG, "%s with id %u already exists, changing settings\n", group ? "group" : "Scenario",
               entry_id);
    return group ? existing->init_group(conf) : existing->init(conf, host_index);
  }
  // The entry is set up and its stored messages are loaded before it joins the registry, so
  // workers and filers never meet a half-built one. If init fails, the entry is simply destroyed
  // here.
  auto entry = std::make_unique<notif_scenario_c>(_options);
  if (!(group ? entry->init_group(conf) : entry->init(conf, host_index))) {
    ZKTR_PRINT(TR_ERROR, "Failed to add new %s with id %u\n", kind, entry_id);
    return false;
  }
  entry->keep_messages(_options.keep.load());
  if (_options.keeper.load()) entry->load_messages();
  std::lock_guard<std::mutex> l(_registry_lock);
  _scenarios.push_back(std::move(entry));
  if (group)
    ZKTR_PRINT(TR_DEBUG, "New group with id %u added successfully;\n", entry_id);
  else
    ZKTR_PRINT(TR_DEBUG, "New scenario with id %u added successfully; host index %d\n", entry_id,
               static_cast<int>(host_index));
  return true;
}

// Takes out the entries with this id on every host index and returns once none is left, which is
// also true for an unknown id. It must not be called from a worker's pass over that same id, since
// it waits for that pass to end.
bool notifier_c::_remove(int32_t id, bool group) {
  ZKTR_ENTRY("notifier_c::_remove");
  std::lock_guard<std::mutex> c(_class_lock);
  for (;;) {
    bool busy = false;
    std::vector<std::unique_ptr<notif_scenario_c>> gone;
    {
      std::lock_guard<std::mutex> l(_registry_lock);
      for (auto it = _scenarios.begin(); it != _scenarios.end();) {
        if ((*it)->entry_id() != static_cast<uint32_t>(id)) {
          ++it;
          continue;
        }
        // The ids are set under the registry lock held here, so a worker cannot step onto the
        // entry between this test and the erase.
        if (_notif_current_id.load() == id || _report_current_id.load() == id) {
          busy = true;
          ++it;
          continue;
        }
        // The keeper call and the trace both read through *it, so they precede the move that
        // leaves it null.
        if (notif_keeper_i* keeper = _options.keeper.load()) keeper->forget((*it)->is_group(), (*it)->entry_id());
        ZKTR_PRINT(TR_DEBUG, group ? "Removing group %u with host id %d\n" : "Removing scenario %u with host id %d\n",
                   static_cast<unsigned>(id), static_cast<int>((*it)->host_index()));
        gone.push_back(std::move(*it));
        it = _scenarios.erase(it);
      }
    }
    // Policies are cancelled outside the registry lock: a cancel waits for a pass to end.
    for (auto& e : gone) e->remove();
    gone.clear();
    if (!busy) return true;
    // The registry lock is free during the sleep, which lets the worker advance and clear its
    // current id. The class lock stays held, so adds and configuration changes wait too.
    plat::sleep_for_ms(_removal_retry_ms);
  }
}

bool notifier_c::remove_scenario(int32_t id) { return _remove(id, false); }
bool notifier_c::remove_group(int32_t id) { return _remove(id, true); }

// The cast lets callers pass -1 for the system-wide scenario, which is stored as 4294967295.
bool notifier_c::holds(int32_t scenario_id, uint64_t host_index) {
  std::lock_guard<std::mutex> l(_registry_lock);
  for (auto& e : _scenarios)
    if (e->entry_id() == static_cast<uint32_t>(scenario_id) && e->host_index() == host_index) return true;
  return false;
}

// ===== filing

std::unique_ptr<notif_message_c> notifier_c::_system_wide(std::unique_ptr<notif_message_c> m) {
  // Messages for other scenarios pass through untouched. A system-wide one is rebuilt for host
  // index 1 with the text of ES00001 and a space put before its own text.
  ZKTR_ENTRY("notifier_c::_system_wide");
  if (m->scenario_id() != system_wide_id) return m;
  m->set_host_index(1);
  utl_stream_c prefix;
  std::string front;
  if (message_store_c::_find_message("ES00001", prefix) && prefix.c_str())
    front = prefix.c_str();
  else
    ZKTR_PRINT(TR_ERROR, "Not found message with id %s\n", "ES00001");
  auto out = std::make_unique<notif_message_c>(m->timestamp(), m->scenario_id(), 1, m->id(), m->type(),
                                               front + " " + m->message(), m->sequential_id());
  return out;
}

void notifier_c::notify(int32_t scenario_id, uint64_t host_index, const message_c& message) {
  auto m = std::make_unique<notif_message_c>(plat::wall_time_s(), static_cast<uint32_t>(scenario_id), host_index,
                                             message.id(), letter_of(message.id()), message.text(), 0);
  _notify(_system_wide(std::move(m)), false, 0);
}

void notifier_c::notify(int32_t scenario_id, uint64_t host_index, const char* message_id) {
  message_c m(message_id && *message_id ? message_id : "");
  notify(scenario_id, host_index, m);
}

void notifier_c::notify(z_data_c& data, uint32_t connection_scenario) {
  auto m = std::make_unique<notif_message_c>();
  m->from_z(data);
  // A peer files into the scenario of its own connection only.
  m->set_scenario_id(connection_scenario);
  _notify(std::move(m), false, 0);
}

void notifier_c::handle_report(z_file_c& file, uint32_t connection_scenario) {
  auto r = std::make_unique<report_message_c>();
  // Without data the report keeps its default fields. The scenario and file are set after from_z
  // so that the connection's scenario and the local file name win over what was read.
  if (file.data()) r->from_z(*file.data());
  r->set_scenario_id(connection_scenario);
  const char* local = file.file_name();
  r->set_file(local ? local : "");
  _notify(std::move(r), true, 0);
}

void notifier_c::handle_report(int32_t scenario_id, uint64_t host_index, const std::string& path,
                               int32_t report_type, z_data_c* xml) {
  auto r = std::make_unique<report_message_c>(plat::wall_time_s(), static_cast<uint32_t>(scenario_id), host_index,
                                              path, report_type);
  // Zero tells _notify to leave the message's host index alone.
  uint64_t override_index = 0;
  if (xml) {
    utl_stream_c host;
    if (xml->get_generic_value("HostName", host) && host.c_str()) r->set_host_name(host.c_str());
    int result = 0;
    xml->get_generic_value("ReportResult", result);
    r->set_report_result(result);
    // Starts from the caller's host index, which remains the value if the lookup leaves it
    // unchanged.
    unsigned long long index = host_index;
    xml->get_generic_value("HostIndex", index);
    override_index = index;
  }
  _notify(std::move(r), true, override_index);
}

// Common end of filing for messages and reports. The registry lock is held throughout, so the
// entry found cannot be removed before the message is in it, and numbers are given out in filing
// order.
void notifier_c::_notify(std::unique_ptr<notif_message_base_c> message, bool is_report, uint64_t host_override) {
  ZKTR_ENTRY("notifier_c::_notify");
  std::lock_guard<std::mutex> l(_registry_lock);
  // The number is used up even if no entry is found or the message is refused, so gaps in the
  // sequence are normal.
  if (_options.sequential.load()) message->set_sequential_id(++_sequence);
  // A nonzero recipient decides which host's entry gets the message; otherwise the message's own
  // host index does.
  const uint64_t host = message->recipient() ? message->recipient() : message->host_index();
  notif_scenario_c* entry = nullptr;
  for (auto& e : _scenarios)
    if (e->entry_id() == message->scenario_id() && e->host_index() == host) {
      entry = e.get();
      break;
    }
  if (!entry) {
    ZKTR_PRINT(TR_ERROR, "Scenario with id %u not found,message is %s,host index is %d\n", message->scenario_id(),
               message->message().c_str(), static_cast<int>(message->host_index()));
    return;
  }
  // Applied after the lookup: a report without a recipient, filed for host 3 with HostIndex 5 in
  // its XML, goes into the entry of host 3 but carries 5.
  if (host_override) message->set_host_index(host_override);
  // Copied for the traces below, because add_notification receives the owning pointer by reference
  // and the message may be gone afterwards.
  const uint32_t scenario = message->scenario_id();
  const std::string type = message->type_name(), file = message->file(), id = message->id(),
                    text = message->message();
  const int host_index = static_cast<int>(message->host_index());
  if (!entry->add_notification(message, is_report)) {
    ZKTR_PRINT(TR_NOTE, "Deleted message %s for scenario %u\n", type.c_str(), scenario);
    return;
  }
  if (is_report) {
    ZKTR_PRINT(TR_DEBUG, "Notifying report %s for scenario %u; file %s\n", type.c_str(), scenario, file.c_str());
    _report_event.signal();
  } else {
    ZKTR_PRINT(TR_DEBUG, "Notifying scenario %u, host %d; message id: %s, message: %s\n", scenario, host_index,
               id.c_str(), text.c_str());
    _notif_event.signal();
  }
}

// With into_scenario the message goes to the scenario entry matching its scenario id and host
// index; otherwise it goes to the group entry with its group id.
void notifier_c::_notify_group(std::unique_ptr<group_message_c> message, bool into_scenario) {
  ZKTR_ENTRY("notifier_c::_notify_group");
  std::lock_guard<std::mutex> l(_registry_lock);
  if (_options.sequential.load()) message->set_sequential_id(++_sequence);
  notif_scenario_c* entry = nullptr;
  for (auto& e : _scenarios) {
    const bool match = into_scenario ? !e->is_group() && e->scenario_id() == message->scenario_id() &&
                                           e->host_index() == message->host_index()
                                     : e->is_group() && e->entry_id() == message->scen_group_id();
    if (match) {
      entry = e.get();
      break;
    }
  }
  if (!entry) {
    ZKTR_PRINT(TR_ERROR, "Group with id %u not found\n", message->scen_group_id());
    return;
  }
  const uint32_t scenario = message->scenario_id();
  const int host_index = static_cast<int>(message->host_index());
  // The move into the base pointer leaves message null, so what the trace needs is copied first.
  const std::string id = message->id(), text = message->message();
  std::unique_ptr<notif_message_base_c> base(std::move(message));
  if (!entry->add_notification(base, false)) return;
  ZKTR_PRINT(TR_DEBUG, "Notifying scenario %u, host %d; message id: %s, message: %s\n", scenario, host_index,
             id.c_str(), text.c_str());
  _notif_event.signal();
}

void notifier_c::notify_group(int32_t group_id, const message_c& message) {
  _notify_group(std::make_unique<group_message_c>(plat::wall_time_s(), static_cast<uint32_t>(group_id),
                                                  system_wide_id, notif_group_host_index, message.id(),
                                                  letter_of(message.id()), message.text(), 0),
                false);
}

void notifier_c::notify_group(int32_t group_id, int32_t scenario_id, uint64_t host_index, const message_c& message) {
  _notify_group(std::make_unique<group_message_c>(plat::wall_time_s(), static_cast<uint32_t>(group_id),
                                                  static_cast<uint32_t>(scenario_id), host_index, message.id(),
                                                  letter_of(message.id()), message.text(), 0),
                true);
}

void notifier_c::process_now(int32_t entry_id) {
  // Stored before the signal, so the woken worker finds the id when it picks it up.
  _flush_id = entry_id;
  _notif_event.signal();
}

// Nothing is queued here: the message is only rendered into the two strings. It takes a number
// from the shared sequence whatever the sequential option says.
void notifier_c::notify_store(const message_c& message, std::string& text_form, std::string& readable) {
  uint64_t number;
  {
    std::lock_guard<std::mutex> l(_registry_lock);
    number = ++_sequence;
  }
  group_message_c m(plat::wall_time_s(), 0xFFFFFFFEu, 0xFFFFFFFEu, notif_group_host_index, message.id(),
                    letter_of(message.id()), message.text(), number);
  m.set_global(true);
  m.to_str(text_form, true, 0xFFFFFFFEu);
  m.to_string(readable);
}

// ===== workers

void notifier_c::_walk(std::atomic<int32_t>& current, const std::function<void(notif_scenario_c&)>& work) {
  registry_t::iterator it;
  {
    std::lock_guard<std::mutex> l(_registry_lock);
    it = _scenarios.begin();
    if (it == _scenarios.end()) return;
    // Claimed under the same lock that removal checks, before the entry is first used.
    current = static_cast<int32_t>((*it)->entry_id());
  }
  for (;;) {
    // An entry whose id is current is not removed, so it stays while it is worked on.
    work(**it);
    std::lock_guard<std::mutex> l(_registry_lock);
    // Advancing and claiming the next id happen in one hold of the lock, leaving no moment when
    // the iterator rests on an unclaimed entry. Entries appended meanwhile are still visited, and
    // stop takes effect between entries.
    ++it;
    if (it == _scenarios.end() || _stop.load()) {
      current = absurd;
      return;
    }
    current = static_cast<int32_t>((*it)->entry_id());
  }
}

// Called from inside a walk, which keeps the entry alive. Returned notices are filed as new ones
// with fresh numbers; no event is signalled, so they wait for a later pass.
void notifier_c::_requeue_returned(notif_scenario_c& entry) {
  notif_notice_list_t notices;
  entry.take_returned(notices);
  if (notices.empty()) return;
  std::lock_guard<std::mutex> l(_registry_lock);
  for (auto& n : notices) {
    if (_options.sequential.load()) n->set_sequential_id(++_sequence);
    entry.add_notification(n, false);  // a refused one goes with its pointer
  }
}

void notifier_c::_notif_thread_entry() {
  ZKTR_ENTRY("notifier_c::_notif_thread_entry");
  const int64_t interval_ms = static_cast<int64_t>(_interval_s) * 1000;
  // Signals do not move the flushing pass: it comes when the interval since
  // the last one has run out, however many messages arrive meanwhile.
  int64_t due_ms = mono_clock_n::now_ms() + interval_ms;
  int64_t wait_ms = interval_ms;
  while (!_stop.load()) {
    const bool woken = _notif_event.wait(wait_ms, _stop);
    if (_stop.load()) break;
    const int64_t now = mono_clock_n::now_ms();
    // With a 60 s interval and a signal after 25 s, this is an ordinary pass and the next wait is
    // 35 s. A timeout, or a signal arriving at or past the due time, makes a flushing pass and
    // moves the due time 60 s on.
    const bool signalled = woken && now < due_ms;
    if (!signalled) due_ms = now + interval_ms;
    wait_ms = std::max<int64_t>(0, due_ms - now);
    // Taking the id and resetting it in one step makes each request count for one pass. A timed
    // pass flushes all entries anyway, so dropping the id there loses nothing.
    const int32_t flush_id = _flush_id.exchange(absurd);
    _walk(_notif_current_id, [&](notif_scenario_c& e) {
      if (!signalled) {
        e.notify(true);
        _requeue_returned(e);
        return;
      }
      const bool flush = static_cast<int32_t>(e.entry_id()) == flush_id;
      if (flush) ZKTR_PRINT(TR_NOTE, "Flushing scenario %u notifications\n", e.entry_id());
      e.notify(flush);
    });
  }
}

void notifier_c::_report_thread_entry() {
  bool all_delivered = true;
  while (!_stop.load()) {
    // After a fully delivered pass the thread sleeps until a new report arrives. If an entry
    // reported failure, it tries again after the interval, or sooner when signalled.
    _report_event.wait(all_delivered ? -1 : static_cast<int64_t>(_interval_s) * 1000, _stop);
    if (_stop.load()) break;
    all_delivered = true;
    _walk(_report_current_id, [&](notif_scenario_c& e) {
      if (e.handle_reports()) return;
      // One failing entry is enough to bring the timed retry, but the walk still goes on to the
      // others.
      _requeue_returned(e);
      all_delivered = false;
    });
  }
}

// ===== listing

int64_t notifier_c::get_first_kept_id(int32_t entry_id) {
  std::lock_guard<std::mutex> l(_registry_lock);
  for (auto& e : _scenarios)
    if (e->entry_id() == static_cast<uint32_t>(entry_id)) return e->get_first_kept_id();
  return -1;
}

// Appends from every entry with this id, so a scenario registered under several host indexes
// contributes them all, unlike at_message_list, which stops at the first.
void notifier_c::message_list(int32_t entry_id, uint64_t first_id, int64_t* oldest,
                              std::vector<std::unique_ptr<z_data_c>>& out) {
  std::lock_guard<std::mutex> l(_registry_lock);
  for (auto& e : _scenarios)
    if (e->entry_id() == static_cast<uint32_t>(entry_id)) e->message_list(first_id, oldest, out);
}

void notifier_c::at_message_list(int32_t entry_id, uint64_t mark, std::vector<std::unique_ptr<z_data_c>>& out) {
  std::lock_guard<std::mutex> l(_registry_lock);
  for (auto& e : _scenarios)
    if (e->entry_id() == static_cast<uint32_t>(entry_id)) {
      e->at_message_list(mark, out);
      return;
    }
}

// The caller must hold the registry lock and keep it while using the pointers, since they own
// nothing.
std::vector<notif_scenario_c*> notifier_c::_select(const selector_f& select) {
  std::vector<notif_scenario_c*> out;
  for (auto& e : _scenarios)
    if (select(e->entry_id())) out.push_back(e.get());
  return out;
}

// Gives 0 when no entry is selected or all selected ones are empty. Each list's last message is
// taken as its newest.
void notifier_c::message_latest_id(const selector_f& select, uint64_t* id) {
  std::lock_guard<std::mutex> l(_registry_lock);
  *id = 0;
  for (notif_scenario_c* e : _select(select)) {
    std::lock_guard<std::mutex> q(e->queue_lock());
    const auto combined = e->_combined_locked();
    if (!combined.empty()) *id = std::max(*id, combined.back()->sequential_id());
  }
}

// Merges the selected entries' lists into one, newest first. newest and total are added to, so the
// caller must initialise them; page_size comes back as the room left on the page.
void notifier_c::message_paging_list(const selector_f& select, uint32_t skip, uint32_t* page_size, uint64_t* newest,
                                     uint64_t* total, std::vector<std::unique_ptr<z_data_c>>& out) {
  std::lock_guard<std::mutex> l(_registry_lock);
  const std::vector<notif_scenario_c*> entries = _select(select);
  std::vector<std::unique_lock<std::mutex>> locks;
  // All queues stay locked until the function returns, because the cursors hold plain pointers to
  // messages owned by the entries.
  for (notif_scenario_c* e : entries) locks.emplace_back(e->queue_lock());
  struct cursor_s {
    std::vector<notif_message_base_c*> list;
    // Signed, so that -1 can mark an exhausted or empty list.
    ptrdiff_t at;
  };
  std::vector<cursor_s> cursors;
  for (notif_scenario_c* e : entries) {
    cursor_s c{e->_combined_locked(), 0};
    c.at = static_cast<ptrdiff_t>(c.list.size()) - 1;
    if (c.at >= 0) *newest = std::max(*newest, c.list[c.at]->sequential_id());
    cursors.push_back(std::move(c));
  }
  // Lists 3,7 and 5,7 give 7, 5, 3: the second 7 is stepped over when it equals the first. With
  // skip 1 and a page size of 2, out receives 5 and 3, total grows by 3 and page_size ends at 0.
  for (;;) {
    ptrdiff_t pick = -1;
    for (size_t i = 0; i < cursors.size(); ++i) {
      cursor_s& c = cursors[i];
      if (c.at < 0) continue;
      if (pick < 0) {
        pick = static_cast<ptrdiff_t>(i);
        continue;
      }
      const uint64_t id = c.list[c.at]->sequential_id();
      const uint64_t best = cursors[pick].list[cursors[pick].at]->sequential_id();
      if (id > best)
        pick = static_cast<ptrdiff_t>(i);
      else if (id == best)
        --c.at;  // the same message in a later entry is passed over
    }
    if (pick < 0) break;
    cursor_s& c = cursors[pick];
    notif_message_base_c* m = c.list[c.at];
    if (skip > 0) {
      --skip;
    } else if (*page_size > 0) {
      --*page_size;
      auto d = std::make_unique<z_data_c>();
      m->to_z(*d);
      out.push_back(std::move(d));
    }
    // Counts skipped messages and those beyond the page too, which is why the loop runs on after
    // the page is full.
    ++*total;
    --c.at;
  }
}

size_t notifier_c::entry_count() {
  std::lock_guard<std::mutex> l(_registry_lock);
  return _scenarios.size();
}

// The lock is released on return, so the pointer is good only as long as the caller knows the
// entry is not being removed.
notif_scenario_c* notifier_c::find_entry(uint32_t entry_id, uint64_t host_index) {
  std::lock_guard<std::mutex> l(_registry_lock);
  for (auto& e : _scenarios)
    if (e->entry_id() == entry_id && e->host_index() == host_index) return e.get();
  return nullptr;
}
