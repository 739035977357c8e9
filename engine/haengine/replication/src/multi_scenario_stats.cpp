/*
 * Gathers the statistics of several scenarios with a few process-wide figures, and writes them to
 * XML, reads them back, copies and compares them. Entries either borrow a statistics object from
 * the caller or own one made here by reading or copying, and the owned flag decides who deletes
 * it. The lock _cs guards list and figures.
 */
#include "replication/multi_scenario_stats.h"

#include "mtk/sync.h"
#include "mtk/thread.h"
#include "replication/scenario_stats.h"
#include "tlog/zktr.h"
#include "utl/basic_file.h"
#include "utl/value.h"
#include "utl/xml_item.h"

multi_scenario_stats_c::~multi_scenario_stats_c() {
  mtk_lock_c l(&_cs);
  _clear_statistics();
}

// The object is only borrowed, so the caller must keep it alive for as long as its entry is in the
// list.
void multi_scenario_stats_c::add_statistics(scenario_stats_c* stats, const char* name) {
  mtk_lock_c l(&_cs);
  _entries.push_back({name ? name : "", stats, false});
}

// The pointer leads into the vector and outlives the lock. Adding or clearing entries makes it
// invalid, so a walk with get_next_statistics needs a list that stays unchanged.
const multi_scenario_stats_c::entry_s* multi_scenario_stats_c::get_first_statistics() {
  mtk_lock_c l(&_cs);
  return _entries.empty() ? nullptr : &_entries.front();
}

const multi_scenario_stats_c::entry_s* multi_scenario_stats_c::get_next_statistics(const entry_s* previous) {
  mtk_lock_c l(&_cs);
  // Accepts only a pointer from the first entry up to the one before the last. With three entries,
  // the second leads to the third, and the third gives null.
  if (!previous || _entries.empty() || previous < &_entries.front() || previous >= &_entries.back()) return nullptr;
  return previous + 1;
}

const multi_scenario_stats_c::entry_s* multi_scenario_stats_c::find_statistics(uint32_t scenario_id,
                                                                             uint64_t host_index) {
  mtk_lock_c l(&_cs);
  for (const entry_s& e : _entries)
    if (e.stats && e.stats->scenario_id() == scenario_id && e.stats->host_index() == host_index) return &e;
  return nullptr;
}

size_t multi_scenario_stats_c::count() {
  mtk_lock_c l(&_cs);
  return _entries.size();
}

// Expects _cs to be held by the caller. Borrowed objects are left alone; only those made by
// from_xml or copy are deleted.
void multi_scenario_stats_c::_clear_statistics() {
  for (entry_s& e : _entries)
    if (e.owned) delete e.stats;
  _entries.clear();
}

void multi_scenario_stats_c::clear_statistics() {
  mtk_lock_c l(&_cs);
  _clear_statistics();
}

// Thread and file counts here are those taken over by from_xml or copy; to_xml writes the live
// ones of this process instead.
uint64_t multi_scenario_stats_c::get_num_threads() { return _get_locked(_threads); }
int32_t multi_scenario_stats_c::get_num_open_files() { return _get_locked(_open_files); }
uint32_t multi_scenario_stats_c::get_disorder_count() { return _get_locked(_disorder); }
uint64_t multi_scenario_stats_c::get_memory_size() { return _get_locked(_memory); }
void multi_scenario_stats_c::set_disorder_count(uint32_t count) { _set_locked(_disorder, count); }
void multi_scenario_stats_c::set_memory_size(uint64_t bytes) { _set_locked(_memory, bytes); }

// One entry that cannot be written does not stop the others: it is left out, and the result
// becomes false.
bool multi_scenario_stats_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  // This process's own figures, whatever was read.
  item->set_attribute("Thr", static_cast<unsigned long long>(mtk_thread_c::total_num_threads()));
  item->set_attribute("OpenFl", static_cast<int>(basic_file_c::num_open_files()));
  item->set_attribute("DisTimes", static_cast<unsigned int>(_disorder));
  item->set_attribute("MemSize", static_cast<unsigned long long>(_memory));
  bool ok = true;
  for (entry_s& e : _entries) {
    auto* scen = new xml_item_c("Scen");
    scen->set_attribute("ScNm", e.name.c_str());
    if (!e.stats || !e.stats->to_xml(scen)) {
      // The item has not been linked into the tree yet, so nothing else would free it.
      delete scen;
      ok = false;
      continue;
    }
    generic_links_n::link_before(scen, item, nullptr);
  }
  return ok;
}

// The old list goes first, so a failed read leaves it empty or partly filled, not with earlier
// entries. False can therefore still come with usable entries.
bool multi_scenario_stats_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("multi_scenario_stats_c::from_xml");
  if (!item) return false;
  mtk_lock_c l(&_cs);
  _clear_statistics();
  labeled_value_c* threads = item->find_attribute("Thr");
  labeled_value_c* open_files = item->find_attribute("OpenFl");
  // Both are checked before returning, so that the log names each missing attribute.
  if (!threads) ZKTR_PRINT(TR_ERROR, "Unable to find %s in multi scenario stats\n", "Thr");
  if (!open_files) ZKTR_PRINT(TR_ERROR, "Unable to find %s in multi scenario stats\n", "OpenFl");
  if (!threads || !open_files) return false;
  _threads = threads->as_uint64();
  _open_files = open_files->as_int();
  // These two are optional; when absent, the previous value stays.
  if (labeled_value_c* v = item->find_attribute("DisTimes")) _disorder = v->as_uint();
  if (labeled_value_c* v = item->find_attribute("MemSize")) _memory = v->as_uint64();
  bool ok = true;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    if (!c->name_equals("Scen")) continue;
    auto* stats = new scenario_stats_c(c);
    labeled_value_c* name = c->find_attribute("ScNm");
    // Zero as scenario id or host index counts as unreadable, as does a missing name. An empty
    // name is accepted.
    if (!stats->scenario_id() || !stats->host_index() || !name) {
      delete stats;
      ok = false;
      continue;
    }
    _entries.push_back({name->as_text() ? name->as_text() : "", stats, true});
  }
  return ok;
}

bool multi_scenario_stats_c::copy(base_stats_c* other) {
  ZKTR_ENTRY("multi_scenario_stats_c::copy");
  // Only a wrong type is refused here; null and the object itself are left to _with_other.
  if (other && other != this && !dynamic_cast<multi_scenario_stats_c*>(other)) {
    ZKTR_PRINT(TR_ERROR, "pointer of wrong type passed to multi_scenario_stats_c::copy");
    return false;
  }
  return _with_other<multi_scenario_stats_c>(other, "multi_scenario_stats_c", [&](multi_scenario_stats_c* o) {
    // Copied under the source's lock into a list of this object's own.
    std::vector<entry_s> made;
    uint64_t threads;
    int32_t open_files;
    {
      // The source's lock ends with this block, before the own lock is taken. Holding both could
      // deadlock when two threads copy a pair of collections into each other.
      mtk_lock_c l(&o->_cs);
      threads = o->_threads, open_files = o->_open_files;
      for (const entry_s& e : o->_entries) {
        // Entries without an object are skipped, so the copy can be shorter than its source.
        if (!e.stats) continue;
        auto* stats = new scenario_stats_c(e.stats->scenario_id(), e.stats->host_index());
        stats->copy(e.stats);
        made.push_back({e.name, stats, true});
      }
    }
    mtk_lock_c l(&_cs);
    _clear_statistics();
    _threads = threads, _open_files = open_files;
    // The list was just cleared, so made takes back an empty vector and has nothing to free.
    _entries.swap(made);
    return true;
  });
}

bool multi_scenario_stats_c::is_equal(base_stats_c* other, bool flag) {
  return _with_other<multi_scenario_stats_c>(other, "multi_scenario_stats_c", [&](multi_scenario_stats_c* o) {
    // Against a copy taken under the other's lock: one collection lock at a time.
    multi_scenario_stats_c theirs;
    theirs.copy(o);
    // The copy is local to this call and needs no lock of its own; only this object's members do.
    mtk_lock_c l(&_cs);
    if (_threads != theirs._threads || _open_files != theirs._open_files || _entries.size() != theirs._entries.size())
      return false;
    // Entries are compared by position, so the same statistics in another order are unequal. An
    // entry without an object makes the result false.
    for (size_t i = 0; i < _entries.size(); ++i) {
      scenario_stats_c* mine = _entries[i].stats;
      if (!mine || !mine->is_equal(theirs._entries[i].stats, flag)) return false;
    }
    return true;
  });
}
