/*
 * Holds what one host knows of one scenario: its state and stop reason, and the objects with its
 * network, spool, synchronisation, journal and other figures. init() prepares a run and clear()
 * drops what belonged to it. A whole record travels as XML through to_xml() and from_xml(), or
 * directly from another object through copy(). _cs guards the fields and the pointers, and the
 * contained objects take their own locks inside it. State changes also raise a counter under the
 * separate _changes_lock, so a thread can sleep in wait_change() without holding _cs.
 */
#include "replication/scenario_stats.h"

#include <cstring>
#include <ctime>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mtk/mix.h"
#include "platform/clock.h"
#include "platform/wall_clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/stats_saver.h"
#include "tlog/zktr.h"
#include "transport/sys_info_xml.h"
#include "transport/zknet_stats.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/program_dirs.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Both tables are expanded from the shared lists, so the position of an entry is the number by
// which state_name() and stop_reason_name() find it. An entry put in the middle of a list would
// shift the name of each later number.
#define SCENARIO_NAME(id, name) name,
const char* const state_names[] = {SCENARIO_STATES(SCENARIO_NAME)};
const char* const reason_names[] = {SCENARIO_STOP_REASONS(SCENARIO_NAME)};
#undef SCENARIO_NAME
static_assert(scenario_stats_c::st_replica_stop == 6 && scenario_stats_c::st_unknown == 12 &&
                  scenario_stats_c::sr_reserved1 == 6 && scenario_stats_c::sr_unknown == 11,
              "state and stop-reason numbers are stored and sent");

xml_item_c* new_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  generic_links_n::link_before(item, parent, nullptr);
  return item;
}

// Unlinked before it is deleted, so the parent's list does not keep a pointer to a freed item.
void drop(xml_item_c* item) {
  generic_links_n::unlink(item);
  delete item;
}

// A child written by the object's own to_xml; left out when that fails.
template <class W>
bool write_child(xml_item_c* item, const char* name, W write) {
  // The child is linked first and filled afterwards; when the writer fails it is taken out again,
  // so the parent never keeps a half-written element.
  xml_item_c* c = new_child(item, name);
  if (write(c)) return true;
  drop(c);
  return false;
}

// Minutes west of UTC of the local standard time.
int16_t local_timezone() {
  // tzset() sets the C library's timezone variable, the seconds west of UTC without daylight
  // saving. A host two hours east of UTC has -7200 there, which gives -120 minutes.
  tzset();
  return static_cast<int16_t>(timezone / 60);
}

bool same_sys_info(const sys_info_data_xml_wrapper& a, const sys_info_data_xml_wrapper& b) {
  return a.os_ver == b.os_ver && a.os_ver_flavor == b.os_ver_flavor && a.os_serv == b.os_serv &&
         strcmp(a.serv_pack.c_str(), b.serv_pack.c_str()) == 0 && a.vmware == b.vmware &&
         a.virtual_pc == b.virtual_pc && a.hyperv == b.hyperv && a.xen == b.xen && a.kvm == b.kvm;
}

}  // namespace

// The replicas' network statistics in list order (the host tree's order on
// init, the document's on reading), one entry per host index.
struct scenario_stats_c::kid_s {
  // Owns the statistics objects. Entries are only appended and never erased, so the positions kept
  // in the index below stay right for the life of the list.
  std::vector<std::pair<uint64_t, zknet_stats_c*>> stats;
  // Host index to position in stats: a document with many entries reads in linear time.
  std::unordered_map<uint64_t, size_t> at;
  ~kid_s() {
    for (auto& [k, s] : stats) delete s;
  }
  // The entry of kid, appended empty when there is none.
  zknet_stats_c*& slot(uint64_t kid) {
    // The position offered is the one a new entry would get; emplace() ignores it when the host is
    // already known. With hosts 7 and 9 added in that order, 7 has position 0 and 9 position 1,
    // and slot(7) then returns the first entry again. The reference points into the vector, so use
    // it before the next call that may append.
    auto [it, added] = at.emplace(kid, stats.size());
    if (added) stats.emplace_back(kid, nullptr);
    return stats[it->second].second;
  }
};

// ----- spool_stats_c

int64_t spool_stats_c::increase_size(int64_t amount) {
  mtk_lock_c l(&_cs);
  _size += amount;
  ++_files;
  _average();
  return _size;
}

int64_t spool_stats_c::decrease_size(int64_t amount) {
  mtk_lock_c l(&_cs);
  _size -= amount;
  // The file count is not taken below zero, and the -1 that from_xml() sets for an unknown count
  // stays as it is.
  if (_files > 0) --_files;
  _average();
  return _size;
}

// Called with _cs held, after each change of the size. The average is taken over the changes, not
// over time. After restart_average() at size 100, growing by 50 gives a sum of 250 over 2 changes,
// so an average of 125 and a maximum of 150; shrinking by 120 then gives 280 over 3, an average of
// 93, and the maximum stays at 150.
void spool_stats_c::_average() {
  ++_changes;
  _sum += _size;
  if (_size > _max) _max = _size;
  _average_size = _sum / _changes;
  if (_average_size > _max) _max = _average_size;
}

int64_t spool_stats_c::get_size() { return _get_locked(_size); }
int64_t spool_stats_c::get_files() { return _get_locked(_files); }
int64_t spool_stats_c::max_size() { return _get_locked(_max); }
int64_t spool_stats_c::average_size() { return _get_locked(_average_size); }
void spool_stats_c::set_free_disk_space(uint64_t bytes) {
  mtk_lock_c l(&_cs);
  _free = static_cast<int64_t>(bytes);
}
int64_t spool_stats_c::get_free_disk_space() { return _get_locked(_free); }

void spool_stats_c::restart_average() {
  mtk_lock_c l(&_cs);
  // The present size counts as the first sample, so the next change divides by 2. Starting the sum
  // at the size but the count at 0 would make the average too high.
  _changes = 1;
  _sum = _size;
  _average_size = _size;
  _max = _size > 0 ? _size : 0;
}

// The running sum and the number of changes are not written; a reader gets the resulting average
// and maximum only.
bool spool_stats_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  item->set_attribute("Sz", static_cast<long long>(_size));
  item->set_attribute("Free", static_cast<long long>(_free));
  item->set_attribute("SpoolMaxSize", static_cast<long long>(_max));
  item->set_attribute("SpoolAverageSize", static_cast<long long>(_average_size));
  item->set_attribute("Files", static_cast<long long>(_files));
  return true;
}

// Only a missing size makes the read fail, and the size is then 0. Missing free space or file
// count becomes -1, which tells unknown from zero, while a missing maximum or average leaves the
// present value in place.
bool spool_stats_c::from_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  labeled_value_c* size = item->find_attribute("Sz");
  _size = size ? size->as_int64() : 0;
  labeled_value_c* free_space = item->find_attribute("Free");
  _free = free_space ? free_space->as_int64() : -1;
  if (labeled_value_c* v = item->find_attribute("SpoolMaxSize")) _max = v->as_int64();
  if (labeled_value_c* v = item->find_attribute("SpoolAverageSize")) _average_size = v->as_int64();
  labeled_value_c* files = item->find_attribute("Files");
  _files = files ? files->as_int64() : -1;
  return size != nullptr;
}

// The source's figures go into locals under its lock, and that lock is released before this
// object's is taken. Two threads copying a pair of objects in opposite directions therefore cannot
// block each other. The sum and the number of changes behind the average are not copied.
bool spool_stats_c::copy(base_stats_c* other) {
  return _with_other<spool_stats_c>(other, "spool_stats_c", [&](spool_stats_c* o) {
    int64_t size, free_space, max, average, files;
    {
      mtk_lock_c l(&o->_cs);
      size = o->_size, free_space = o->_free, max = o->_max, average = o->_average_size, files = o->_files;
    }
    mtk_lock_c l(&_cs);
    _size = size, _free = free_space, _max = max, _average_size = average, _files = files;
    return true;
  });
}

// Only the size and the free space decide; the maximum, the average and the file count may differ.
bool spool_stats_c::is_equal(base_stats_c* other, bool) {
  return _with_other<spool_stats_c>(other, "spool_stats_c", [&](spool_stats_c* o) {
    int64_t size, free_space;
    {
      mtk_lock_c l(&o->_cs);
      size = o->_size, free_space = o->_free;
    }
    mtk_lock_c l(&_cs);
    return _size == size && _free == free_space;
  });
}

// ----- scenario_stats_c

scenario_stats_c::scenario_stats_c(uint32_t scenario_id, uint64_t host_index)
    : _scenario_id(scenario_id), _host_index(host_index) {}

// The object owns what its pointers refer to, including statistics handed in through the setters,
// and frees all of it here.
scenario_stats_c::~scenario_stats_c() {
  mtk_lock_c l(&_cs);
  _clear_all();
}

// Prepares the record for a run. Without a configuration only the version, the journal statistics
// and the starter's name are set, and the other figures stay as they were. The network, spool,
// synchronisation and system objects are replaced by new ones, so pointers got from the getters
// before this call must not be used after it.
void scenario_stats_c::init(scenario_conf_c* conf, base_journal_stats_c* journal, const char* version) {
  ZKTR_ENTRY("scenario_stats_c::init");
  // Disk mode: the next synchronisation writes the ".qv" file again. Removed
  // before the lock is taken: no statistics wait for the disk.
  if (conf && utl_n::is_disk_run_mode()) stats_saver_c(conf, _host_index, ".qv").remove_file();
  mtk_lock_c l(&_cs);
  _version = version ? version : "";
  // This object takes over the journal statistics. Being handed the pointer it already holds must
  // not delete it, hence the comparison, which the setters below make too.
  if (_journal != journal) delete _journal;
  _journal = journal;
  _started_by.clear();
  if (!conf) return;
  _mode = conf->config_mode();
  vkf_value_c signature;
  _signature = conf->get_scenario_data(scenario_row::signature, signature).as_uint64();
  ZKTR_PRINT(128, "The scenario signature is %llu,the sce id is %u", static_cast<unsigned long long>(_signature),
             _scenario_id);
  delete _rcv;
  _rcv = new zknet_stats_c;
  delete _kids;
  _kids = nullptr;
  // A configuration without its tree is logged and leaves the record without replicas; the rest of
  // the preparation still goes on.
  if (!conf->_check_mixed_tree(nullptr)) {
    ZKTR_PRINT(TR_ERROR, "%s\n", "VKF tree is missing");
  } else {
    for (uint64_t kid = conf->first_child_host_index(_host_index); kid; kid = conf->next_sibling_host_index(kid)) {
      if (!_kids) _kids = new kid_s;
      // Not linked until its connection comes up: a replica the master never reached is
      // reported as such.
      auto* s = new zknet_stats_c;
      zknet_stats_c*& slot = _kids->slot(kid);
      // Frees the earlier object should the same host come up twice in the walk; for a new host
      // the slot is null and nothing happens.
      delete slot;
      slot = s;
    }
  }
  delete _spool;
  _spool = new spool_stats_c;
  delete _sync;
  _sync = new sync_stats_c(conf, _host_index);
  // A record already present is kept: clear() leaves it alone, so it lives on from run to run. For
  // the order of the numbers, take forward scenario 5 with counterpart 9: it asks for the pair (5,
  // 9). The backward scenario 9 has counterpart 5 and swaps the two, asking for (5, 9) as well.
  // _mode must be set before this point.
  if (conf->product() == VKF_PRODUCT_HA && !_ha) {
    vkf_value_c descendant;
    const uint32_t other = conf->get_scenario_data(scenario_row::descendant_id, descendant).as_uint();
    // A backward scenario names the pair in the forward one's order: both share one record.
    if (_mode == VKF_MODE_BACKWARD)
      _ha = new ha_stats_c(other, _scenario_id);
    else
      _ha = new ha_stats_c(_scenario_id, other);
  }
  vkf_value_c host;
  const char* name = conf->get_host_data(host_row::host, scenario_conf_c::master_index, host).as_text();
  _master_host_name = name ? name : "";
  vkf_value_c cdp;
  if (conf->get_scenario_data(scenario_row::is_cdp_scenario, cdp).as_bool()) {
    delete _cdp;
    _cdp = new cdp_stats_c;
  }
  if (conf->assured_recovery()) {
    delete _ar;
    _ar = new ar_stats_c;
  }
  delete _sys_info;
  _sys_info = new sys_info_data_xml_wrapper;
  _sys_info->from_sys_info();
}

// The previous state is overwritten on each call, so setting the same state twice makes both
// equal. The stop reason is forgotten on entering another state than st_stop; for st_stop it is
// kept, so a caller can set the reason before the state.
void scenario_stats_c::set_state(int32_t state, bool pending) {
  {
    mtk_lock_c l(&_cs);
    _prev_state = _state;
    _state = state;
    _pending = pending;
    if (state != st_stop) _stop_reason = sr_unknown;
    ++_change_count;
  }
  // Called after _cs is released, so a woken thread that asks for the state does not run into this
  // thread's lock.
  _changed();
}

// The form without arguments moves to st_not_ready_to_reboot and, unlike the other one, leaves the
// pending mark as it was.
void scenario_stats_c::set_state() {
  {
    mtk_lock_c l(&_cs);
    _prev_state = _state;
    _state = st_not_ready_to_reboot;
    _stop_reason = sr_unknown;
    ++_change_count;
  }
  _changed();
}

void scenario_stats_c::_changed() {
  {
    // The counter is raised under the mutex that wait_change() uses for its test. Without it a
    // waiter could test the old number, miss the notification and sleep on to its deadline.
    std::lock_guard<std::mutex> l(_changes_lock);
    ++_changes;
  }
  _change.notify_all();
}

// The count is raised before _changed() wakes the waiters, so a woken thread already reads the new
// number from reboots_prepared().
void scenario_stats_c::reboot_prepared() {
  {
    std::lock_guard<std::mutex> l(_changes_lock);
    ++_reboots_prepared;
  }
  _changed();
}

uint64_t scenario_stats_c::reboots_prepared() {
  std::lock_guard<std::mutex> l(_changes_lock);
  return _reboots_prepared;
}

uint64_t scenario_stats_c::changes() {
  std::lock_guard<std::mutex> l(_changes_lock);
  return _changes;
}

// Read changes() first, then look at the state, then wait with the number read. If seen is 7 and a
// change came between the look and the wait, the counter is already 8 and the call returns at
// once. Nothing tells a change from a passed deadline, so the caller has to look again.
void scenario_stats_c::wait_change(uint64_t seen, int64_t deadline_ms) {
  std::unique_lock<std::mutex> l(_changes_lock);
  plat::wait_until(_change, l, deadline_ms, [&] { return _changes != seen; });
}

int32_t scenario_stats_c::get_state(bool* pending) {
  mtk_lock_c l(&_cs);
  if (pending) *pending = _pending;
  return _state;
}

// Reads the state, the automatic mark and the pending mark under one lock, so the three belong to
// the same moment; separate calls could mix two changes.
int32_t scenario_stats_c::get_state(bool& automatic, bool* pending) {
  mtk_lock_c l(&_cs);
  automatic = _auto;
  if (pending) *pending = _pending;
  return _state;
}

void scenario_stats_c::set_automatic(bool automatic) {
  mtk_lock_c l(&_cs);
  _auto = automatic;
}

int32_t scenario_stats_c::get_prev_state() { return _get_locked(_prev_state); }

HA_STATS_LOCKED_FIELD(scenario_stats_c, int32_t, get_stop_reason, set_stop_reason, _stop_reason)

HA_STATS_LOCKED_FIELD(scenario_stats_c, int64_t, get_timestamp, set_timestamp, _timestamp)
HA_STATS_LOCKED_FIELD(scenario_stats_c, uint32_t, get_session_id, set_session_id, _session_id)
uint32_t scenario_stats_c::get_curr_conf_mode() { return _get_locked(_mode); }
uint64_t scenario_stats_c::change_count() { return _get_locked(_change_count); }
std::string scenario_stats_c::started_by() { return _get_locked(_started_by); }
void scenario_stats_c::set_started_by(const std::string& text) { _set_locked(_started_by, text); }
std::string scenario_stats_c::master_host_name() { return _get_locked(_master_host_name); }
std::string scenario_stats_c::version() { return _get_locked(_version); }
HA_STATS_LOCKED_FIELD(scenario_stats_c, bool, out_of_band, set_out_of_band, _out_of_band)

void scenario_stats_c::set_sync_stats(sync_stats_c* stats) {
  // The object becomes the owner of stats, and the one held before is deleted unless it is the
  // same.
  mtk_lock_c l(&_cs);
  if (_sync != stats) delete _sync;
  _sync = stats;
}
void scenario_stats_c::set_journal_stats(journal_stats_i* stats) {
  mtk_lock_c l(&_cs);
  if (_journal != stats) delete _journal;
  _journal = stats;
}
// The getters here hand out plain pointers while ownership stays with this object. Such a pointer
// holds only until init(), a setter, from_xml() or copy() replaces the statistics behind it.
journal_stats_i* scenario_stats_c::journal_stats() { return _get_locked(_journal); }
sync_stats_c* scenario_stats_c::get_sync_stats() { return _get_locked(_sync); }
// Null also when journal statistics of another class are installed; journal_stats() returns those
// as they are.
base_journal_stats_c* scenario_stats_c::get_journal_stats() {
  mtk_lock_c l(&_cs);
  return dynamic_cast<base_journal_stats_c*>(_journal);
}
void scenario_stats_c::set_ha_stats(ha_stats_c* stats) {
  mtk_lock_c l(&_cs);
  if (_ha != stats) delete _ha;
  _ha = stats;
}
ha_stats_c* scenario_stats_c::get_ha_stats() { return _get_locked(_ha); }
// Does nothing when either number is 0 or a record is already there, so a repeated call cannot
// replace the one in use.
void scenario_stats_c::init_ha_stats(uint32_t first_id, uint32_t second_id) {
  mtk_lock_c l(&_cs);
  if (first_id && second_id && !_ha) _ha = new ha_stats_c(first_id, second_id);
}
cdp_stats_c* scenario_stats_c::get_cdp_stats() { return _get_locked(_cdp); }
ar_stats_c* scenario_stats_c::get_ar_stats() { return _get_locked(_ar); }
// Created on first use, so the result is never null, even before init() or after clear().
spool_stats_c* scenario_stats_c::spool_stats() {
  mtk_lock_c l(&_cs);
  if (!_spool) _spool = new spool_stats_c;
  return _spool;
}
zknet_stats_c* scenario_stats_c::parent_zknet_stats() { return _get_locked(_rcv); }
zknet_stats_c* scenario_stats_c::kid_zknet_stats(uint64_t kid) {
  mtk_lock_c l(&_cs);
  // Only a replica the run (init) or a received record listed has an entry.
  if (!_kids) return nullptr;
  auto found = _kids->at.find(kid);
  return found == _kids->at.end() ? nullptr : _kids->stats[found->second].second;
}
zknet_stats_c* scenario_stats_c::first_kid_zknet_stats(uint64_t& kid) {
  mtk_lock_c l(&_cs);
  if (!_kids || _kids->stats.empty()) return nullptr;
  kid = _kids->stats.begin()->first;
  return _kids->stats.begin()->second;
}
// Finds the entry after previous through the index, without walking the list. The walk is carried
// by the host index rather than an iterator because the lock is released between calls. It ends
// with null at the last entry or when previous is no longer listed, and kid is then left
// unchanged.
zknet_stats_c* scenario_stats_c::next_kid_zknet_stats(uint64_t previous, uint64_t& kid) {
  mtk_lock_c l(&_cs);
  if (!_kids) return nullptr;
  auto found = _kids->at.find(previous);
  if (found == _kids->at.end() || found->second + 1 >= _kids->stats.size()) return nullptr;
  auto it = _kids->stats.begin() + static_cast<std::ptrdiff_t>(found->second + 1);
  kid = it->first;
  return it->second;
}

// Drops what belongs to a single run; the caller holds _cs. The state, the change count, the
// master's name and the journal, synchronisation and HA statistics are left. Each pointer is set
// to null after its delete, so clearing twice does no harm.
void scenario_stats_c::_clear_run() {
  _signature = 0;
  _session_id = 0;
  _mode = no_conf_mode;
  _started_by.clear();
  _version.clear();
  delete _rcv;
  _rcv = nullptr;
  delete _kids;
  _kids = nullptr;
  delete _spool;
  _spool = nullptr;
  delete _sys_info;
  _sys_info = nullptr;
  delete _cdp;
  _cdp = nullptr;
  delete _ar;
  _ar = nullptr;
}

void scenario_stats_c::clear() {
  mtk_lock_c l(&_cs);
  _clear_run();
  // In place: the journal manager and its undo manager hold them.
  if (_journal) _journal->clear();
  if (_sync) _sync->drop_forms();
}

// Goes further than clear(): the journal and synchronisation objects are deleted here, not emptied
// in place, so pointers to them end with this call. The plain state fields keep their values, and
// the caller holds _cs.
void scenario_stats_c::_clear_all() {
  _clear_run();
  _master_host_name.clear();
  delete _sync;
  _sync = nullptr;
  delete _journal;
  _journal = nullptr;
  delete _ha;
  _ha = nullptr;
}

// Writes the whole record under _cs, so the attributes and the children fit together. The
// signature and the timestamp are left out when they are 0, and the stop reason unless the state
// is st_stop. The time zone and the current time are taken from this host at the moment of
// writing, not from the values a received record brought. False means that a child could not be
// written; the attributes are in the item even then.
bool scenario_stats_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  item->set_attribute("Ver", _version.c_str());
  item->set_attribute("master_host_name", _master_host_name.c_str());
  item->set_attribute("started_by", _started_by.c_str());
  item->set_attribute("ScId", static_cast<unsigned int>(_scenario_id));
  item->set_attribute("Ind", static_cast<unsigned long long>(_host_index));
  item->set_attribute("Pend", _pending);
  item->set_attribute("AutoMan", _auto);
  item->set_attribute("State", static_cast<unsigned int>(_state));
  item->set_attribute("PrevState", static_cast<unsigned int>(_prev_state));
  item->set_attribute("SessionId", static_cast<unsigned int>(_session_id));
  item->set_attribute("ChangeStateCount", static_cast<unsigned long long>(_change_count));
  item->set_attribute("Mode", static_cast<unsigned int>(_mode));
  item->set_attribute("task_on_restart", _task_on_restart);
  item->set_attribute("out_of_band_sync", _out_of_band);
  if (_signature) item->set_attribute("Sign", static_cast<unsigned long long>(_signature));
  if (_timestamp) item->set_attribute("Tm", static_cast<long long>(_timestamp));
  item->set_attribute("LastTm", static_cast<long long>(_cache_time));
  item->set_attribute("CacheFlag", static_cast<unsigned int>(_cache_flag));
  item->set_attribute("timezone", static_cast<short>(local_timezone()));
  item->set_attribute("current_time", static_cast<long long>(plat::wall_time_s()));
  if (_state == st_stop) item->set_attribute("StopRs", static_cast<unsigned int>(_stop_reason));
  return _children_to_xml(item);
}

bool scenario_stats_c::_children_to_xml(xml_item_c* item) {
  bool ok = true;
  // Journal statistics of another class have no element here and do not count as a failure.
  if (auto* journal = dynamic_cast<base_journal_stats_c*>(_journal))
    ok = write_child(item, "JrnlStats", [&](xml_item_c* c) { return journal->to_xml(c); });
  if (ok && _rcv) ok = write_child(item, "Rcv", [&](xml_item_c* c) { return _rcv->to_xml(c); });
  if (_kids) {
    xml_item_c* kids = new_child(item, "Kids");
    for (auto& [kid, s] : _kids->stats) {
      xml_item_c* snd = new_child(kids, "Snd");
      snd->set_attribute("KidId", static_cast<long long>(kid));
      // A replica that cannot be written is taken out alone and the loop goes on with the next,
      // but the result becomes false and the children after the list are then left out.
      if (!s->to_xml(snd)) {
        drop(snd);
        ok = false;
      }
    }
    // An empty list is removed, so a reader never meets a Kids element without entries.
    if (!kids->first_child_item()) drop(kids);
  }
  if (ok && _spool) ok = write_child(item, "Spool", [&](xml_item_c* c) { return _spool->to_xml(c); });
  if (ok && _sync) ok = write_child(item, "SyncSt", [&](xml_item_c* c) { return _sync->to_xml(c); });
  if (ok && _ha) ok = write_child(item, "HAStats", [&](xml_item_c* c) { return _ha->to_xml(c); });
  if (ok && _cdp) ok = write_child(item, "cdp_stats", [&](xml_item_c* c) { return _cdp->to_xml(c); });
  // This child shares its name with the State attribute written by to_xml(). One is looked up
  // among the children and the other among the attributes, so they do not collide.
  if (ok && _ar) ok = write_child(item, "State", [&](xml_item_c* c) { return _ar->to_xml(c); });
  if (ok && _sys_info) ok = write_child(item, "SysInf", [&](xml_item_c* c) { return _sys_info->to_xml(c); });
  return ok;
}

// The object must have been made for the same scenario and host, because the numbers in the item
// are compared and not taken over. The old contents are dropped before that check, so a refused
// item leaves the statistics objects gone, and waiters are not woken. Once the numbers match,
// waiters are woken even when the read fails, since some of the fields may have changed by then.
bool scenario_stats_c::from_xml(xml_item_c* item) {
  if (!item) return false;
  bool read;
  {
    mtk_lock_c l(&_cs);
    _clear_all();
    labeled_value_c* id = item->find_attribute("ScId");
    labeled_value_c* index = item->find_attribute("Ind");
    if (!id || !index || id->as_uint() != _scenario_id || index->as_uint64() != _host_index) return false;
    read = _read(item);
  }
  _changed();
  return read;
}

// Called with _cs held. Each attribute is stored as soon as it is read, so a failure further down
// leaves the earlier ones in place.
bool scenario_stats_c::_read(xml_item_c* item) {
  ZKTR_ENTRY("scenario_stats_c::from_xml");
  auto required = [&](const char* name) -> labeled_value_c* {
    labeled_value_c* v = item->find_attribute(name);
    if (!v) ZKTR_PRINT(TR_ERROR, "No %s attribute\n", name);
    return v;
  };
  // A missing text is logged but does not stop the read, unlike the numbers and marks checked with
  // a return below.
  auto text = [&](const char* name, std::string& out) {
    if (labeled_value_c* s = required(name)) out = s->as_text() ? s->as_text() : "";
  };
  labeled_value_c* v = required("Pend");
  if (!v) return false;
  _pending = v->as_bool();
  text("Ver", _version);
  text("started_by", _started_by);
  text("master_host_name", _master_host_name);
  if (labeled_value_c* s = item->find_attribute("out_of_band_sync")) _out_of_band = s->as_bool();
  if (!(v = required("AutoMan"))) return false;
  _auto = v->as_bool();
  if (!(v = required("State"))) return false;
  // The states 0 to 11 are accepted; 12, which is st_unknown, and anything above are refused.
  if (v->as_uint() >= 12) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u for %s\n", v->as_uint(), "State");
    return false;
  }
  _state = static_cast<int32_t>(v->as_uint());
  if (!(v = required("SessionId"))) return false;
  _session_id = v->as_uint();
  if (!(v = required("ChangeStateCount"))) return false;
  _change_count = v->as_uint64();
  if (!(v = required("Mode"))) return false;
  // The value no_conf_mode itself is accepted, because a cleared record is written with it.
  if (v->as_uint() > no_conf_mode) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u for %s\n", v->as_uint(), "Mode");
    return false;
  }
  _mode = v->as_uint();
  if (labeled_value_c* s = item->find_attribute("task_on_restart")) _task_on_restart = s->as_bool();
  if (labeled_value_c* s = item->find_attribute("Sign")) _signature = s->as_uint64();
  if (labeled_value_c* s = item->find_attribute("Tm")) _timestamp = s->as_int64();
  if (labeled_value_c* s = item->find_attribute("LastTm")) _cache_time = s->as_int64();
  if (labeled_value_c* s = item->find_attribute("CacheFlag")) _cache_flag = s->as_uint();
  // The time zone and the clock of the host that wrote the record go into fields of their own and
  // leave this host's values alone.
  if (labeled_value_c* s = item->find_attribute("timezone")) _timezone = static_cast<int16_t>(s->as_int());
  if (labeled_value_c* s = item->find_attribute("current_time")) _writer_clock = s->as_int64();
  // Not checked against a range; stop_reason_name() gives the unknown name for a number outside
  // its table.
  if (labeled_value_c* s = item->find_attribute("StopRs")) _stop_reason = static_cast<int32_t>(s->as_uint());
  if (!_children_from_xml(item)) return false;
  if (!(v = required("PrevState"))) return false;
  if (v->as_uint() >= 12) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u for %s\n", v->as_uint(), "PrevState");
    return false;
  }
  _prev_state = static_cast<int32_t>(v->as_uint());
  return true;
}

namespace {

// A child read into a new object that replaces the current one; false (the
// object dropped) when it does not read.
template <class T, class Slot>
bool read_child(xml_item_c* item, const char* name, Slot& slot) {
  // A missing child is no error and leaves the slot as it is. The new object takes the slot only
  // after it was read in full, so a bad element never costs the one already held.
  xml_item_c* c = item->child_named(name);
  if (!c) return true;
  auto* read = new T;
  if (!read->from_xml(c)) {
    delete read;
    return false;
  }
  delete slot;
  slot = read;
  return true;
}

}  // namespace

bool scenario_stats_c::_children_from_xml(xml_item_c* item) {
  ZKTR_ENTRY("scenario_stats_c::_children_from_xml");
  journal_stats_i*& journal = _journal;
  if (xml_item_c* j = item->child_named("JrnlStats")) {
    auto* read = new base_journal_stats_c;
    if (!read->from_xml(j)) {
      delete read;
      return false;
    }
    delete journal;
    journal = read;
  }
  if (!read_child<zknet_stats_c>(item, "Rcv", _rcv)) return false;
  if (xml_item_c* kids = item->child_named("Kids")) {
    // A bad entry is skipped and does not fail the record: a foreign tag, a missing host index or
    // figures that do not read lose that replica only.
    for (xml_item_c* c = kids->first_child_item(); c; c = c->next_sibling_item()) {
      labeled_value_c* id = c->find_attribute("KidId");
      if (!c->name_equals("Snd") || !id) {
        if (c->name_equals("Snd"))
          ZKTR_PRINT(TR_ERROR, "No kid id for stats\n");
        else
          ZKTR_PRINT(TR_ERROR, "Unexpected tag %s for kid's stats\n", c->name() ? c->name() : "");
        continue;
      }
      auto* s = new zknet_stats_c;
      if (!s->from_xml(c)) {
        delete s;
        continue;
      }
      if (!_kids) _kids = new kid_s;
      // The index is written as a signed number and turned back here, so large values survive:
      // 2^64 - 1 is written as -1 and becomes 2^64 - 1 again. When an index is listed twice the
      // later figures replace the earlier ones, and the first position is kept.
      zknet_stats_c*& slot = _kids->slot(static_cast<uint64_t>(id->as_int64()));
      delete slot;
      slot = s;
    }
  }
  if (!read_child<spool_stats_c>(item, "Spool", _spool)) return false;
  if (xml_item_c* c = item->child_named("SyncSt")) {
    auto* read = new sync_stats_c;
    if (!read->from_xml(c)) {
      delete read;
      return false;
    }
    delete _sync;
    _sync = read;
  }
  if (xml_item_c* c = item->child_named("HAStats")) {
    // A record of its own, never one of the shared list.
    auto* read = new ha_stats_c(0, 0);
    if (!read->from_xml(c)) {
      delete read;
      return false;
    }
    delete _ha;
    _ha = read;
  }
  if (!read_child<cdp_stats_c>(item, "cdp_stats", _cdp)) return false;
  if (!read_child<ar_stats_c>(item, "State", _ar)) return false;
  return read_child<sys_info_data_xml_wrapper>(item, "SysInf", _sys_info);
}

// _copy() has released its locks when the waiters are woken. They are woken after a failed copy
// too, because what was copied up to then is already in place.
bool scenario_stats_c::copy(base_stats_c* other) {
  const bool copied = _copy(other);
  _changed();
  return copied;
}

bool scenario_stats_c::_copy(base_stats_c* other) {
  return _with_other<scenario_stats_c>(other, "scenario_stats_c", [&](scenario_stats_c* o) {
    // The source's objects are copied, each by its own copy, into new ones held
    // by a private object, under the source's lock only (the contained objects
    // take theirs inside it, the order of to_xml); this object's lock is taken
    // to put them in. Copying leaves the source as it was: its XML form would
    // clear its marks of what changed and carry only its ten largest files.
    scenario_stats_c taken(o->_scenario_id, o->_host_index);
    bool ok = true;
    {
      mtk_lock_c l(&o->_cs);
      taken._version = o->_version, taken._master_host_name = o->_master_host_name;
      taken._started_by = o->_started_by;
      taken._state = o->_state, taken._prev_state = o->_prev_state, taken._pending = o->_pending;
      taken._change_count = o->_change_count, taken._session_id = o->_session_id, taken._auto = o->_auto;
      taken._stop_reason = o->_stop_reason, taken._mode = o->_mode, taken._signature = o->_signature;
      taken._timestamp = o->_timestamp, taken._task_on_restart = o->_task_on_restart;
      taken._timezone = o->_timezone, taken._writer_clock = o->_writer_clock;
      // The new object is made by the caller and either handed to the private record or deleted,
      // the latter when the source has none or an earlier copy failed. It is stored before it is
      // filled, so that after a failed copy the private record still owns it and frees it.
      auto copied = [&ok](auto* from, auto*& to, auto* made) {
        if (!ok || !from) {
          delete made;
          return;
        }
        to = made;
        ok = to->copy(from);
      };
      copied(o->_spool, taken._spool, new spool_stats_c);
      copied(o->_sync, taken._sync, new sync_stats_c);
      copied(o->_ha, taken._ha, new ha_stats_c(0, 0));
      copied(o->_cdp, taken._cdp, new cdp_stats_c);
      copied(o->_ar, taken._ar, new ar_stats_c);
      if (auto* journal = dynamic_cast<base_journal_stats_c*>(o->_journal)) {
        auto* mine = new base_journal_stats_c;
        taken._journal = mine;
        ok = ok && mine->copy(journal);
      }
      copied(o->_rcv, taken._rcv, new zknet_stats_c);
      if (ok && o->_kids) {
        taken._kids = new kid_s;
        // Entries are added in the source's order, which is_equal() relies on when it compares the
        // two lists side by side.
        for (auto& [kid, s] : o->_kids->stats) {
          zknet_stats_c*& slot = taken._kids->slot(kid);
          slot = new zknet_stats_c;
          if (s && !(ok = slot->copy(s))) break;
        }
      }
      if (ok && o->_sys_info) taken._sys_info = new sys_info_data_xml_wrapper(*o->_sys_info);
    }
    mtk_lock_c l(&_cs);
    // These three belong to this object and not to the source: its out-of-band mark and its cache
    // time and flag stay as they were.
    const bool out_of_band = _out_of_band;
    const int64_t cache_time = _cache_time;
    const uint32_t cache_flag = _cache_flag;
    // Frees this object's statistics first, so the pointers swapped below are null on this side.
    // The private record is left with nulls, and its destructor has nothing more to free.
    _clear_all();
    // Unlike from_xml(), a copy takes over the scenario number and the host index as well.
    _scenario_id = taken._scenario_id, _host_index = taken._host_index;
    _version.swap(taken._version), _master_host_name.swap(taken._master_host_name);
    _started_by.swap(taken._started_by);
    _state = taken._state, _prev_state = taken._prev_state, _pending = taken._pending;
    _change_count = taken._change_count, _session_id = taken._session_id, _auto = taken._auto;
    _stop_reason = taken._stop_reason, _mode = taken._mode, _signature = taken._signature;
    _timestamp = taken._timestamp, _task_on_restart = taken._task_on_restart;
    _timezone = taken._timezone, _writer_clock = taken._writer_clock;
    std::swap(_spool, taken._spool), std::swap(_sync, taken._sync), std::swap(_journal, taken._journal);
    std::swap(_rcv, taken._rcv), std::swap(_kids, taken._kids), std::swap(_sys_info, taken._sys_info);
    std::swap(_ha, taken._ha), std::swap(_cdp, taken._cdp), std::swap(_ar, taken._ar);
    _out_of_band = out_of_band;
    _cache_time = cache_time;
    _cache_flag = cache_flag;
    return ok;
  });
}

bool scenario_stats_c::is_equal(base_stats_c* other, bool flag) {
  return _with_other<scenario_stats_c>(other, "scenario_stats_c", [&](scenario_stats_c* o) {
    // Compared through a copy of the other taken under its own lock.
    scenario_stats_c theirs(o->scenario_id(), o->host_index());
    // The copy is complete before this object's _cs is taken, so the locks of the two records are
    // never held together here.
    if (!theirs.copy(o)) return false;
    mtk_lock_c l(&_cs);
    // The previous state, the change count, the session number, the out-of-band mark and the texts
    // are not compared, so records that differ only there count as equal.
    if (_state != theirs._state || _pending != theirs._pending || _auto != theirs._auto ||
        _stop_reason != theirs._stop_reason || _mode != theirs._mode || _scenario_id != theirs._scenario_id ||
        _host_index != theirs._host_index || _signature != theirs._signature || _timestamp != theirs._timestamp)
      return false;
    // Two missing objects are equal. One missing only here makes the records differ; one missing
    // only on the other side is left to is_equal() to judge.
    auto pair = [flag](base_stats_c* mine, base_stats_c* other_one) {
      if (!mine && !other_one) return true;
      return mine && mine->is_equal(other_one, flag);
    };
    if (!pair(_spool, theirs._spool)) return false;
    if (!pair(_sync, theirs._sync)) return false;
    if (!pair(_ha, theirs._ha) || !pair(_cdp, theirs._cdp) || !pair(_ar, theirs._ar)) return false;
    if (!pair(dynamic_cast<base_journal_stats_c*>(_journal), dynamic_cast<base_journal_stats_c*>(theirs._journal)))
      return false;
    if (!pair(_rcv, theirs._rcv)) return false;
    // The system data has no comparison of its own. The first test makes sure that both records
    // have it or neither does, before the pointers are followed.
    if (!_sys_info != !theirs._sys_info || (_sys_info && !same_sys_info(*_sys_info, *theirs._sys_info))) return false;
    // The sizes are compared first because the loop below moves both iterators but tests only one
    // for its end. Entries are then matched by position.
    const size_t mine = _kids ? _kids->stats.size() : 0, their = theirs._kids ? theirs._kids->stats.size() : 0;
    if (mine != their) return false;
    if (mine) {
      for (auto a = _kids->stats.begin(), b = theirs._kids->stats.begin(); a != _kids->stats.end(); ++a, ++b)
        if (!a->second->is_equal(b->second, flag)) return false;
    }
    return true;
  });
}

void scenario_stats_c::get_runtime_info(utl_stream_c& stream) { stream << runtime_info().c_str(); }

std::string scenario_stats_c::runtime_info() {
  // The lock is held while the text is built, so the state, the reason and the marks in it belong
  // to one moment.
  mtk_lock_c l(&_cs);
  std::string out = "Scen Data: state=";
  out += state_name(_state);
  out += " stop=";
  out += stop_reason_name(_stop_reason);
  out += _pending ? " pending" : " released";
  out += _auto ? " aouto" : " manual";
  out += " mode=";
  // The name in the scenario schema's ConfigMode enumeration; 8 (none) has none.
  if (_mode < no_conf_mode) out += vkf_enum_value_name(VKF_ENUM_CONFIG_MODE, _mode);
  return out;
}

// Numbers below 0 or above st_unknown get the name of the unknown state, so a state number from
// elsewhere cannot read outside the table.
const char* scenario_stats_c::state_name(int32_t state) {
  return state >= 0 && state <= st_unknown ? state_names[state] : state_names[st_unknown];
}

int32_t scenario_stats_c::state_by_name(const char* name) {
  return utl_n::position_in(name, state_names, st_unknown, st_unknown);
}

const char* scenario_stats_c::stop_reason_name(int32_t reason) {
  return reason >= 0 && reason <= sr_unknown ? reason_names[reason] : reason_names[sr_unknown];
}

int32_t scenario_stats_c::stop_reason_by_name(const char* name) {
  return utl_n::position_in(name, reason_names, sr_unknown, sr_unknown);
}

// States without a case of their own get the message set at the start. second_flag matters only
// for a running scenario, where true picks IG03024 and false IG03014; first_flag matters only for
// st_suspend_on_reboot. What the stream held before is replaced.
void scenario_stats_c::get_scenario_state(int32_t state, bool first_flag, bool second_flag, utl_stream_c& out) {
  const char* id = "IG03020";
  switch (state) {
    case st_running: id = second_flag ? "IG03024" : "IG03014"; break;
    case st_stop: id = "IG03015"; break;
    case st_suspend: id = "IG03016"; break;
    case st_ar: id = "IG03017"; break;
    case st_suspend_on_reboot: id = first_flag ? "IG03021" : "IG03022"; break;
    case st_not_ready_to_reboot: id = "IG03019"; break;
    default: break;
  }
  out.truncate(0);
  out << message_c(id).text();
}

// ----- statistics cache

scenario_stats_c::scenario_stats_c(xml_item_c* item) : _scenario_id(0), _host_index(0) {
  ZKTR_ENTRY("scenario_stats_c::scenario_stats_c");
  labeled_value_c* id = item ? item->find_attribute("ScId") : nullptr;
  labeled_value_c* index = item ? item->find_attribute("Ind") : nullptr;
  if (!id) ZKTR_PRINT(TR_ERROR, "No %s attribute\n", "ScId");
  if (!index) ZKTR_PRINT(TR_ERROR, "No %s attribute\n", "Ind");
  // The numbers are taken from the item before it is read, because from_xml() refuses an item
  // whose numbers differ from the object's. If one is missing, or there is no item, it becomes 0,
  // the read fails and the object is left cleared.
  _scenario_id = id ? id->as_uint() : 0;
  _host_index = index ? index->as_uint64() : 0;
  // from_xml() takes _cs again on the same thread, so this relies on the lock being recursive.
  mtk_lock_c l(&_cs);
  if (!from_xml(item)) _clear_all();
}

uint64_t scenario_stats_c::get_conf_signature() { return _get_locked(_signature); }

int64_t scenario_stats_c::get_cache_time() { return _get_locked(_cache_time); }

void scenario_stats_c::set_cache_time(int64_t seconds) { _set_locked(_cache_time, seconds); }

void scenario_stats_c::subtract_cached(scenario_stats_c& previous) {
  // Taken from itself, a record would lose its own figures.
  if (&previous == this) return;
  // One scenario statistics lock at a time; the contained objects take the
  // previous ones' figures under their own locks.
  auto objects = [](scenario_stats_c& s) {
    // The shared pointer keeps the synchronisation holder alive after the lock is released. It
    // stays empty when there are no synchronisation statistics, and that part is then skipped
    // below.
    mtk_lock_c l(&s._cs);
    return std::make_pair(dynamic_cast<base_journal_stats_c*>(s._journal),
                          s._sync ? s._sync->holder() : std::shared_ptr<synch_stats_holder_c>());
  };
  auto [journal, holder] = objects(*this);
  auto [journal_before, holder_before] = objects(previous);
  // Subtracted only when both records have the part; otherwise this record's figures stay whole.
  if (journal && journal_before) journal->subtract(*journal_before);
  if (holder && holder_before) holder->subtract_synced(*holder_before);
}

bool scenario_stats_c::create_sce_switchover_time_file(uint32_t scenario_id, uint32_t milliseconds) {
  ZKTR_ENTRY("scenario_stats_c::create_sce_switchover_time_file");
  // "StatCachePath", else the program's folder, read at each switch-over (one
  // file each): a copy kept for the process would outlive the folder it names.
  cfg_value_c* v = cfg_find_value("StatCachePath", nullptr);
  // An empty setting counts as a missing one, and the program's folder is used instead.
  std::string cache = v && v->current_string() ? v->current_string() : "";
  if (cache.empty() && mix_n::get_exe_dir()) cache = mix_n::get_exe_dir();
  const std::string swtime = cache + "/StatCache/swtime";
  const std::string dir = swtime + "/" + std::to_string(scenario_id);
  file_manipulation_n::create_directory(dir.c_str(), false, false);
  // One folder for each scenario and one file for each switch-over, named by the wall clock in
  // seconds: scenario 42 at second 1000 gives StatCache/swtime/42/1000.swt under the chosen
  // folder.
  const std::string path = dir + "/" + std::to_string(static_cast<long long>(plat::wall_time_s())) + ".swt";
  auto* root = new xml_item_c("SwitchoverTime");
  xml_tree_ct<xml_item_c> document(root);
  xml_item_c* scenario = new_child(root, "Scenario");
  scenario->set_attribute("ID", static_cast<unsigned int>(scenario_id));
  // Despite its name the attribute holds the length of the switch-over in whole seconds, rounded
  // down: 12999 milliseconds are written as 12.
  scenario->set_attribute("Timestamp", static_cast<unsigned int>(milliseconds / 1000));
  const bool written = document.save_to_file(path.c_str());
  ZKTR_PRINT(128, "Generate the switchover time file %s ,result is %d.", path.c_str(), written ? 1 : 0);
  return written;
}

// Starts the replicas' speed figures and the spool's average and maximum afresh in the same
// objects, so pointers handed out before stay valid. The spool's present size and file count are
// kept, and the statistics of the link to the parent are not touched.
void scenario_stats_c::reset_accumulated() {
  mtk_lock_c l(&_cs);
  if (_kids)
    for (auto& [kid, s] : _kids->stats) s->restart_speed_figures();
  if (_spool) _spool->restart_average();
}
