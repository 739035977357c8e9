/*
 * Keeps the scenario groups started on this engine, each with its own copy of the group
 * configuration and its failover state. A configuration file passes load_checked before _store
 * adds or replaces a group, and queries then answer from the stored copy. Failover progress is set
 * by one thread and awaited by another: the setters change flags under _lock and notify _changed,
 * and the waits test those flags again. Group tasks run on a queue with a lock of its own, created
 * by the first post and closed for good by end_queue. Commands go to a scenario through the
 * routine given to init, or to another engine through a sender.
 */
#include "ha_core/group_mng.h"

#include <cstring>
#include <strings.h>

#include "ha_core/group_recv.h"
#include "ha_core/group_task.h"
#include "haengine_notifier/notifier.h"
#include "mtk/task_queue.h"
#include "platform/clock.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/file.h"
#include "utl/message.h"

namespace {

// Row numbers handed to get_group_data; each one selects a field of the group's own record, not of
// a member scenario.
constexpr uint32_t group_row_id = 0;
constexpr uint32_t group_row_version = 2;
constexpr uint32_t group_row_type = 3;
constexpr uint32_t group_row_exec_scen_failover = 7;

// The whole group file, bounded before it is read.
bool read_group_text(const char* path, std::string& text) {
  FILE_c file;
  if (!path || !*path || !file.open(path, "r")) return false;
  const int64_t size = file.size();
  if (size < 0 || static_cast<uint64_t>(size) > scenario_conf_c::max_vkf_text) return false;
  text.resize(static_cast<size_t>(size));
  size_t done = 0;
  // A read may deliver fewer bytes than asked for, so the loop goes on from done. If the file ends
  // before the size measured above, n is 0 and the whole load fails instead of passing on half a
  // document.
  while (done < text.size()) {
    const int64_t n = file.read(&text[done], text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A missing row, an error value and a plain false all count as off.
bool value_on(vkf_value_c& v) { return !v.lookup_failed() && !v.is_error() && v.as_bool(); }

}  // namespace

group_mng_c::group_mng_c() = default;

// The queue ends before the receivers, so that no group task is still running when they are ended.
group_mng_c::~group_mng_c() {
  end_queue();
  _receivers->end_all(10000);
}

// Both members are written under _lock because run_command and the path lookups read them under
// it.
void group_mng_c::init(const std::string& config_dir, command_routine_t routine) {
  std::lock_guard<std::mutex> l(_lock);
  _config_dir = config_dir;
  _command_routine = std::move(routine);
}

// The caller holds _lock, since init can replace _config_dir. Group 7 gives "7.vkf" in that
// directory.
std::string group_mng_c::_get_group_conf_file_name(uint32_t group_id) const {
  // The id is a number: the name never leaves the directory.
  return _config_dir + "/" + std::to_string(group_id) + ".vkf";
}

// Returns 0 when the id is missing or unreadable, so 0 cannot serve as a real group id.
uint32_t group_mng_c::group_id_of(scenario_conf_c& conf) {
  vkf_value_c v;
  conf.get_group_data(group_row_id, v);
  return v.lookup_failed() || v.is_error() ? 0 : v.as_uint();
}

// The type may be stored as a name or as a number. A name gives its position in the table, so
// "Regular" in any case gives 2; other text is read as a number, so "3" gives 3. A missing or
// unreadable type gives 0, the same value as "default_scenarios". The order of the names is
// therefore part of the format.
uint32_t group_mng_c::group_type(scenario_conf_c& conf) {
  static const char* const names[] = {"default_scenarios", "default_templates", "regular", "distributed",
                                      "customized"};
  vkf_value_c v;
  conf.get_group_data(group_row_type, v);
  if (v.lookup_failed()) return 0;
  const char* text = v.as_text();
  for (uint32_t i = 0; text && i < 5; ++i)
    if (strcasecmp(text, names[i]) == 0) return i;
  vkf_value_c number(text ? text : "");
  const uint32_t n = number.as_uint();
  return number.is_error() ? 0 : n;
}

// Walks the tree directly, hence the configuration's own reader lock. is_group_failover calls this
// with _lock held, so the order is _lock first, then group_lock. Without the element or its
// attribute the answer is false, and "1" does not count as "True".
bool group_mng_c::failover_together(scenario_conf_c& conf) {
  multi_reader_lock_c guard(conf.group_lock());
  vkf_item_c* root = conf.tree() ? conf.tree()->root() : nullptr;
  vkf_item_c* object = root ? conf._find_object("Failover_together", vkf_conf_c::FIND_OBJECTS, root, false) : nullptr;
  const char* status = object ? object->attribute_text("status") : nullptr;
  return status && strcasecmp(status, "True") == 0;
}

// Returns 0 for a scenario without a descendant; callers test for 0 before they compare or dial.
uint32_t group_mng_c::descendant_of(scenario_conf_c& conf, uint32_t s) {
  vkf_value_c v;
  conf.get_scenario_in_group(s, scenario_conf_c::GROUP_INFO_DESCENDANT_ID, v);
  return v.lookup_failed() || v.is_error() ? 0 : v.as_uint();
}

// Finds the group entry that x belongs to, whichever direction x names. With scenario 10 and
// descendant 20, both 10 and 20 give s = 10 and d = 20. The first match in list order wins, and s
// and d stay untouched when nothing matches.
bool group_mng_c::entry_of(scenario_conf_c& conf, uint64_t x, uint32_t& s, uint32_t& d) {
  std::vector<uint32_t> ids;
  if (!conf.get_scenario_ids_in_group(ids)) return false;
  for (uint32_t id : ids) {
    const uint32_t desc = descendant_of(conf, id);
    // Without the test for 0, an x of 0 would match a scenario that has no descendant.
    if (id == x || (desc != 0 && desc == x)) {
      s = id;
      d = desc;
      return true;
    }
  }
  return false;
}

// On failure returns null and sets why to "not loaded", "version" or "signature"; start_group and
// update_group compare these exact words to choose their message.
std::unique_ptr<scenario_conf_c> group_mng_c::load_checked(const char* path, std::string& why) {
  ZKTR_ENTRY("group_mng_c::load_checked");
  std::string text;
  if (!read_group_text(path, text)) {
    ZKTR_PRINT(TR_ERROR, "The group file [%s] cannot be read\n", path ? path : "");
    why = "not loaded";
    return nullptr;
  }
  // The document as stored: its version and signature before any translation.
  auto* tree = new mixed_vkf_xml_tree_c();
  // Until it is handed to the scenario_conf_c below, the tree belongs to this function and is
  // deleted by hand.
  if (!tree->load_from_text(text.c_str())) {
    ZKTR_PRINT(TR_ERROR, "The group file [%s] is not XML: %s\n", path, tree->load_error().c_str());
    delete tree;
    why = "not loaded";
    return nullptr;
  }
  scenario_conf_c stored(tree);
  stored.set_group(true);
  vkf_value_c version;
  stored.get_group_data(group_row_version, version);
  const uint32_t v = version.lookup_failed() || version.is_error() ? 0 : version.as_uint();
  // Version 0 stands for a missing or unreadable one. A version above the one this engine defines
  // is refused too, while older ones go on to the translation below.
  if (v == 0 || v > scenario_conf_c::definition_group_version()) {
    why = "version";
    return nullptr;
  }
  // A stored signature of 0 is not compared; any other value must equal group_signature() of the
  // untranslated document.
  const uint64_t signature = stored.stored_signature();
  if (signature != 0 && signature != stored.group_signature()) {
    why = "signature";
    return nullptr;
  }
  bool translated = false;
  // The text is parsed a second time, because this load may translate the document and the checks
  // above need it as stored.
  std::unique_ptr<scenario_conf_c> conf(scenario_conf_c::load_group_from_buffer(text.c_str(), &translated));
  if (!conf) {
    ZKTR_PRINT(TR_ERROR, "The group file [%s] holds no group\n", path);
    why = "not loaded";
  }
  return conf;
}

// Common end of start and update. may_start tells them apart: a start adds an unknown group, an
// update refuses it. The group is looked up by the id inside the configuration, so callers that
// expect a certain id compare it first.
bool group_mng_c::_store(scenario_conf_c& conf, bool may_start) {
  ZKTR_ENTRY("group_mng_c::_store");
  const uint32_t id = group_id_of(conf);
  const uint32_t type = group_type(conf);
  if (type != type_distributed && type != type_customized) {
    ZKTR_PRINT(TR_DEBUG, "The scenario group [%u] is not distributed or customized group.\n", id);
    return false;
  }
  // The copy is made before _lock is taken, so other threads do not wait for it, and the caller
  // keeps its own object.
  auto copy = std::make_unique<scenario_conf_c>(conf);
  copy->set_group(true);
  std::unique_lock<std::mutex> l(_lock);
  if (scen_group_s* g = _find(id)) {
    // Replaces the configuration alone: in_failover, failover_done and the list of scenarios in
    // failover survive an update made during a failover.
    g->conf = std::move(copy);
    ZKTR_PRINT(TR_DEBUG, may_start ? "The scenario group [%u] is started & updated.\n"
                                   : "The scenario group [%u] is updated.\n",
               id);
    return true;
  }
  if (!may_start) {
    ZKTR_PRINT(TR_ERROR, "Unable to update group [%u] because it's not started..\n", id);
    return false;
  }
  auto g = std::make_unique<scen_group_s>();
  g->group_id = id;
  g->conf = std::move(copy);
  _groups.push_back(std::move(g));
  ZKTR_PRINT(TR_DEBUG, "The scenario group [%u] is started.\n", id);
  // register_group is called without _lock, as in stop_group.
  l.unlock();
  register_group(conf, true);
  return true;
}

bool group_mng_c::start_group(uint32_t group_id) {
  ZKTR_ENTRY("group_mng_c::start_group");
  std::string why;
  std::string path;
  {
    // _lock covers the building of the path and is released before the file is read and checked.
    std::lock_guard<std::mutex> l(_lock);
    path = _get_group_conf_file_name(group_id);
  }
  std::unique_ptr<scenario_conf_c> conf = load_checked(path.c_str(), why);
  if (!conf) {
    if (why == "version")
      ZKTR_PRINT(TR_ERROR, "The version of XML configuration for group [%u] is invalid.\n", group_id);
    else if (why == "signature")
      ZKTR_PRINT(TR_ERROR, "The signature of XML configuration for group [%u] is invalid.\n", group_id);
    else
      ZKTR_PRINT(TR_ERROR, "Unable to load XML configuration for group [%u].\n", group_id);
    return false;
  }
  // _store files the group under the id in the document. A file 7.vkf that names group 8 would
  // otherwise start or replace group 8.
  if (group_id_of(*conf) != group_id) {
    ZKTR_PRINT(TR_ERROR, "The XML configuration for group [%u] names group [%u].\n", group_id, group_id_of(*conf));
    return false;
  }
  return _store(*conf, true);
}

// The id in the file decides which group is updated. A group that is not started makes this return
// false.
bool group_mng_c::update_group(const char* path) {
  ZKTR_ENTRY("group_mng_c::update_group");
  std::string why;
  std::unique_ptr<scenario_conf_c> conf = load_checked(path, why);
  if (!conf) {
    if (why == "version")
      ZKTR_PRINT(TR_ERROR, "The version of group XML configuration file [%s] is invalid.\n", path ? path : "");
    else if (why == "signature")
      ZKTR_PRINT(TR_ERROR, "The signature of XML configuration file [%s] is invalid.\n", path ? path : "");
    else
      ZKTR_PRINT(TR_ERROR, "Unable to load group XML configuration for file [%s].\n", path ? path : "");
    return false;
  }
  return update_group(*conf);
}

bool group_mng_c::update_group(scenario_conf_c& conf) { return _store(conf, false); }

// Checks a delivered file completely before the group's stored file is overwritten, so a refused
// delivery leaves the old one in place.
bool group_mng_c::receive_group_file(const char* path, uint32_t group_id) {
  ZKTR_ENTRY("group_mng_c::receive_group_file");
  std::string why;
  std::unique_ptr<scenario_conf_c> conf = load_checked(path, why);
  if (!conf) {
    ZKTR_PRINT(TR_ERROR, "The group XML configuration file [%s] is refused: %s.\n", path ? path : "", why.c_str());
    return false;
  }
  // group_id_of gives 0 for a document without an id, which would match a requested id of 0; hence
  // the separate test.
  if (group_id == 0 || group_id_of(*conf) != group_id) {
    ZKTR_PRINT(TR_ERROR, "The group XML configuration file [%s] names group [%u], not [%u].\n", path ? path : "",
               group_id_of(*conf), group_id);
    return false;
  }
  std::string target;
  {
    std::lock_guard<std::mutex> l(_lock);
    target = _get_group_conf_file_name(group_id);
  }
  if (!conf->save_signed(target.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Unable to keep the XML configuration of group [%u] in [%s].\n", group_id, target.c_str());
    return false;
  }
  // The result is not passed on: for a group that is not started the file is already saved, and
  // start_group will read it from there.
  update_group(*conf);
  return true;
}

bool group_mng_c::stop_group(uint32_t group_id) {
  ZKTR_ENTRY("group_mng_c::stop_group");
  // Takes the group out of the list, so that its configuration outlives the erase and can be used
  // after _lock is released.
  std::unique_ptr<scen_group_s> gone;
  {
    std::lock_guard<std::mutex> l(_lock);
    for (auto it = _groups.begin(); it != _groups.end(); ++it) {
      if ((*it)->group_id != group_id) continue;
      gone = std::move(*it);
      _groups.erase(it);
      ZKTR_PRINT(TR_DEBUG, "The scenario group [%u] is stopped.\n", group_id);
      break;
    }
  }
  // A wait on a stopped group finds it gone and ends.
  _changed.notify_all();
  // Called outside _lock because it reaches into the notifier. Stopping an unknown group skips
  // this and still returns true.
  if (gone) register_group(*gone->conf, false);
  return true;
}

// The caller holds _lock and may use the pointer only while holding it, since stop_group can
// delete the group afterwards. After a wait that released the lock, look the group up again.
group_mng_c::scen_group_s* group_mng_c::_find(uint32_t group_id) {
  for (auto& g : _groups)
    if (g->group_id == group_id) return g.get();
  return nullptr;
}

// Hands out a copy, so the caller can work without _lock; later updates do not show in it. Null
// means that the group is not started.
std::unique_ptr<scenario_conf_c> group_mng_c::get_group_conf(uint32_t group_id) {
  std::lock_guard<std::mutex> l(_lock);
  scen_group_s* g = _find(group_id);
  return g ? std::make_unique<scenario_conf_c>(*g->conf) : nullptr;
}

// ----- the queue

void group_mng_c::post_task(group_task_c* task) {
  // Takes ownership of the task in every case: a task that is refused, by the ended flag or by the
  // queue itself, is deleted here. The caller must not touch it after the call.
  ZKTR_ENTRY("group_mng_c::post_task");
  if (!task) return;
  std::lock_guard<std::mutex> l(_queue_lock);
  if (_queue_ended) {
    ZKTR_PRINT(TR_ERROR, "Group task [%s] not posted: the engine stops\n", task->get_task_name());
    delete task;
    return;
  }
  // The flag tested above keeps a late post from creating a new queue after end_queue has taken
  // the old one.
  if (!_queue) _queue = std::make_unique<task_queue_thread_c>("GROUP", true);
  if (!_queue->post_task(task)) delete task;
}

// Runs the task at once on the calling thread, past the queue. Ownership stays with the caller,
// who can read results from the task afterwards.
bool group_mng_c::exec_task(group_task_c* task) { return task ? task->_call() : false; }

void group_mng_c::remove_group_tasks(uint32_t group_id) {
  // Held over the whole pass, so that neither a post nor end_queue comes between suspend and
  // resume.
  std::lock_guard<std::mutex> l(_queue_lock);
  if (!_queue) return;
  // Group tasks keep the base's removal test, so the pass selects none.
  _queue->suspend_temporary(false);
  _queue->throw_removed_items(&group_id);
  _queue->resume();
}

void group_mng_c::end_queue() {
  // The queue is moved out and terminated without _queue_lock; a running task that posts another
  // one would otherwise block on that lock while the queue waits for the task. A second call finds
  // no queue and skips the termination.
  std::unique_ptr<task_queue_thread_c> queue;
  {
    std::lock_guard<std::mutex> l(_queue_lock);
    _queue_ended = true;
    queue = std::move(_queue);
  }
  // Wakes the waits of a running task before the queue waits for it.
  {
    std::lock_guard<std::mutex> l(_lock);
    // These are the flags the two wait functions test. Without them a waiting task could hold up
    // the shutdown for as long as failover_wait_ms.
    for (auto& g : _groups) {
      g->failover_done = true;
      for (auto& s : g->failover_scens) s->finished = true;
    }
  }
  _changed.notify_all();
  if (queue) queue->terminate(false);
}

// ----- configuration queries

bool group_mng_c::is_group_failover(uint32_t group_id) {
  std::lock_guard<std::mutex> l(_lock);
  scen_group_s* g = _find(group_id);
  return g && failover_together(*g->conf);
}

bool group_mng_c::check_if_group_in_failover(uint32_t group_id) {
  std::lock_guard<std::mutex> l(_lock);
  scen_group_s* g = _find(group_id);
  return g && g->in_failover;
}

// The return value tells whether the scenario is known, and primary is written only then. Either
// direction's id is accepted; the flag is read under the forward id, which is the key of the
// group's entries.
bool group_mng_c::is_scen_primary(uint32_t group_id, uint32_t scenario_id, bool& primary) {
  ZKTR_ENTRY("group_mng_c::is_scen_primary");
  std::lock_guard<std::mutex> l(_lock);
  scen_group_s* g = _find(group_id);
  if (!g) {
    ZKTR_PRINT(TR_ERROR, "Scenario group [%u] not found.\n", group_id);
    return false;
  }
  std::vector<uint32_t> ids;
  if (!g->conf->get_scenario_ids_in_group(ids)) {
    ZKTR_PRINT(TR_ERROR, "No scenario found in scenario group [%u].\n", group_id);
    return false;
  }
  uint32_t s = 0, d = 0;
  if (!entry_of(*g->conf, scenario_id, s, d)) return false;
  vkf_value_c v;
  g->conf->get_scenario_in_group(s, scenario_conf_c::GROUP_INFO_IS_PRIMARY, v);
  primary = value_on(v);
  return true;
}

bool group_mng_c::is_exec_scen_failover_config(uint32_t group_id) {
  std::lock_guard<std::mutex> l(_lock);
  scen_group_s* g = _find(group_id);
  if (!g) return false;
  vkf_value_c v;
  g->conf->get_group_data(group_row_exec_scen_failover, v);
  return value_on(v);
}

bool group_mng_c::is_group_host(uint32_t group_id, const char* address) {
  if (!address || !*address) return false;
  std::lock_guard<std::mutex> l(_lock);
  scen_group_s* g = _find(group_id);
  std::vector<uint32_t> ids;
  if (!g || !g->conf->get_scenario_ids_in_group(ids)) return false;
  // Looks at both hosts of each member scenario. The comparison is by text, so the address must be
  // spelled as in the configuration.
  for (uint32_t s : ids)
    for (bool master : {true, false}) {
      vkf_value_c ip;
      g->conf->get_host_in_group(s, 1, master, ip);
      const char* text = ip.lookup_failed() ? nullptr : ip.as_text();
      if (text && strcmp(text, address) == 0) return true;
    }
  return false;
}

void group_mng_c::get_coordinator_candidates(scenario_conf_c* conf, std::vector<uint32_t>& out) {
  out.clear();
  if (!conf) return;
  std::vector<uint32_t> ids;
  if (!conf->get_scenario_ids_in_group(ids)) return;
  out = ids;
  // Drops each scenario that another one names in its dependency list. With 1, 2 and 3 in the
  // group and 1 listing 2, the candidates are 1 and 3. Scenarios that all name each other leave
  // the list empty.
  for (uint32_t s : ids) {
    std::vector<uint32_t> deps;
    if (!conf->get_scenario_dependency(s, deps)) continue;
    for (uint32_t d : deps) std::erase(out, d);
  }
}

// ----- failover state

void group_mng_c::set_group_failover_state(uint32_t group_id, bool in_failover) {
  {
    std::lock_guard<std::mutex> l(_lock);
    scen_group_s* g = _find(group_id);
    if (!g) return;
    // The two flags are kept opposite here, but end_queue sets failover_done alone. That is why
    // the wait tests failover_done and not in_failover.
    g->in_failover = in_failover;
    g->failover_done = !in_failover;
  }
  _changed.notify_all();
}

// Returns false at once if the group is unknown or not in failover. Otherwise returns true, and
// finished tells whether the end came before the deadline; a group stopped meanwhile counts as
// finished.
bool group_mng_c::wait_group_failover_finish(uint32_t group_id, bool& finished) {
  std::unique_lock<std::mutex> l(_lock);
  scen_group_s* g = _find(group_id);
  if (!g || !g->in_failover) return false;
  finished = false;
  // Computed once, so repeated wakeups by other groups' changes do not lengthen the wait.
  const int64_t deadline = plat::clock().mono_ms() + failover_wait_ms;
  finished = plat::wait_until(_changed, l, deadline, [&] {
    // The wait releases _lock, so the group may be replaced or deleted meanwhile; g from above
    // must not be used here.
    scen_group_s* now = _find(group_id);
    return !now || now->failover_done;
  });
  return true;
}

// An entry for scenario 10 with descendant 20 is found by either id, so the two directions share
// one record. The caller holds _lock, and the pointer is valid no longer than that.
group_mng_c::failover_scen_s* group_mng_c::_find_scen(scen_group_s& group, uint32_t scenario_id) {
  for (auto& s : group.failover_scens)
    if (s->scen_id == scenario_id || s->descendant_id == scenario_id) return s.get();
  return nullptr;
}

void group_mng_c::set_scen_failover_state(uint32_t group_id, uint32_t scenario_id, bool in_failover) {
  {
    std::lock_guard<std::mutex> l(_lock);
    scen_group_s* g = _find(group_id);
    if (!g) return;
    failover_scen_s* s = _find_scen(*g, scenario_id);
    // The end of a failover marks an existing entry and ignores an unknown one. A new failover of
    // a known scenario reuses its entry, and a first one creates it with both ids from the
    // configuration. The entry has to exist before wait_scen_failover_finish is called, which
    // otherwise returns 2.
    if (!in_failover) {
      if (s) s->finished = true;
    } else if (s) {
      s->finished = false;
    } else {
      uint32_t id = 0, desc = 0;
      if (!entry_of(*g->conf, scenario_id, id, desc)) return;
      auto fresh = std::make_unique<failover_scen_s>();
      fresh->scen_id = id;
      fresh->descendant_id = desc;
      g->failover_scens.push_back(std::move(fresh));
    }
  }
  _changed.notify_all();
}

// Returns 1 when the scenario finished, 0 when the time ran out, and 2 when the group or the
// scenario's entry is missing, at the start or during the wait.
int32_t group_mng_c::wait_scen_failover_finish(uint32_t group_id, uint32_t scenario_id) {
  std::unique_lock<std::mutex> l(_lock);
  scen_group_s* g = _find(group_id);
  if (!g || !_find_scen(*g, scenario_id)) return 2;
  const int64_t deadline = plat::clock().mono_ms() + failover_wait_ms;
  bool gone = false;
  const bool set = plat::wait_until(_changed, l, deadline, [&] {
    scen_group_s* now = _find(group_id);
    failover_scen_s* s = now ? _find_scen(*now, scenario_id) : nullptr;
    // A vanished entry must end the wait as well; gone separates that case from a real finish.
    if (!s) gone = true;
    return !s || s->finished;
  });
  if (gone) return 2;
  if (!set) return 0;
  // Seen set: reset for a later wait.
  if (failover_scen_s* s = _find_scen(*_find(group_id), scenario_id)) s->finished = false;
  return 1;
}

void group_mng_c::clear_scen_failover_state(uint32_t group_id, uint32_t scenario_id) {
  std::lock_guard<std::mutex> l(_lock);
  scen_group_s* g = _find(group_id);
  if (!g) return;
  // Either direction's id removes the shared entry. A wait begun afterwards returns 2 until a new
  // failover state is set.
  std::erase_if(g->failover_scens, [&](const std::unique_ptr<failover_scen_s>& s) {
    return s->scen_id == scenario_id || s->descendant_id == scenario_id;
  });
}

// ----- the routine, the sender and the notifier

bool group_mng_c::has_command_routine() {
  std::lock_guard<std::mutex> l(_lock);
  return static_cast<bool>(_command_routine);
}

// The routine is copied under _lock and called without it: _lock is not recursive, and a routine
// that came back into this class would block on it. Returns false when no routine is set.
bool group_mng_c::run_command(uint32_t scenario_id, z_command_c& command, z_c& answer) {
  command_routine_t routine;
  {
    std::lock_guard<std::mutex> l(_lock);
    routine = _command_routine;
  }
  return routine && routine(scenario_id, command, answer);
}

int32_t group_mng_c::send_group_command(scenario_conf_c& conf, uint64_t scenario_id, bool runs_backward,
                                        z_command_c& command, z_c* answer, uint64_t from_index) {
  group_sender_c sender;
  return sender.connect(conf, scenario_id, runs_backward, command, answer, from_index);
}

void group_mng_c::register_group(scenario_conf_c& conf, bool started) {
  // The group's list is made from a member scenario's configuration, which
  // names the group and its notification settings: the scenario runtime adds
  // it when the member runs.
  if (!started) notifier_c::_inst().remove_group(static_cast<int32_t>(group_id_of(conf)));
}

void group_mng_c::notify(uint32_t group_id, uint64_t scenario_id, const message_c& message) {
  // Under the scenario as the host of it that runs here (its master first);
  // a scenario this engine keeps no list for files it in the group's own list.
  notifier_c& notifier = notifier_c::_inst();
  const auto id = static_cast<int32_t>(scenario_id);
  // The first host found returns, so the message is filed once even if both are held.
  for (uint64_t host : {uint64_t{1}, uint64_t{2}})
    if (notifier.holds(id, host)) return notifier.notify_group(static_cast<int32_t>(group_id), id, host, message);
  notifier.notify_group(static_cast<int32_t>(group_id), message);
}
