#include "replication/scenario_stats.h"

#include <cstring>
#include <ctime>
#include <map>

#include "tlog/zktr.h"
#include "transport/zknet_stats.h"
#include "utl/value.h"
#include "utl/xml_item.h"

namespace {

const char* const state_names[] = {"Running",   "Stop",      "Suspend",   "AR",        "SuspendOnReboot",
                                   "NotReadyToReboot", "Replica_stop", "Reserved1", "Reserved2", "Reserved3",
                                   "Reserved4", "Reserved5", "Unknown"};
const char* const reason_names[] = {"ByUser",    "ByError",   "ForSwitch", "ClusterDiskDown",
                                    "AutoStop",  "ByCS",      "Reserved1", "Reserved2",
                                    "Reserved3", "Reserved4", "Reserved5", "Unknown"};

}  // namespace

struct scenario_stats_c::kid_s {
  std::map<uint64_t, zknet_stats_c*> stats;
  ~kid_s() {
    for (auto& [k, s] : stats) delete s;
  }
};

int64_t spool_stats_c::increase_size(int64_t amount) {
  mtk_lock_c l(&_lock);
  _size += amount;
  _average();
  return _size;
}

int64_t spool_stats_c::decrease_size(int64_t amount) {
  mtk_lock_c l(&_lock);
  _size -= amount;
  _average();
  return _size;
}

void spool_stats_c::_average() {
  ++_changes;
  _sum += _size;
  if (_size > _max) _max = _size;
  _average_size = _sum / _changes;
  if (_average_size > _max) _max = _average_size;
}

int64_t spool_stats_c::get_size() {
  mtk_lock_c l(&_lock);
  return _size;
}
int64_t spool_stats_c::max_size() {
  mtk_lock_c l(&_lock);
  return _max;
}
int64_t spool_stats_c::average_size() {
  mtk_lock_c l(&_lock);
  return _average_size;
}

scenario_stats_c::scenario_stats_c(uint32_t scenario_id, uint64_t host_index)
    : _scenario_id(scenario_id), _host_index(host_index) {}

scenario_stats_c::~scenario_stats_c() {
  mtk_lock_c l(&_lock);
  _clear_all();
}

void scenario_stats_c::set_state(int32_t state, bool pending) {
  mtk_lock_c l(&_lock);
  _prev_state = _state;
  _state = state;
  _pending = pending;
  if (state != st_stop) _stop_reason = sr_unknown;
  ++_change_count;
}

void scenario_stats_c::set_state() {
  mtk_lock_c l(&_lock);
  _prev_state = _state;
  _state = st_not_ready_to_reboot;
  _stop_reason = sr_unknown;
  ++_change_count;
}

int32_t scenario_stats_c::get_state(bool* pending) {
  mtk_lock_c l(&_lock);
  if (pending) *pending = _pending;
  return _state;
}

int32_t scenario_stats_c::get_prev_state() {
  mtk_lock_c l(&_lock);
  return _prev_state;
}

int32_t scenario_stats_c::get_stop_reason() {
  mtk_lock_c l(&_lock);
  return _stop_reason;
}

void scenario_stats_c::set_stop_reason(int32_t reason) {
  mtk_lock_c l(&_lock);
  _stop_reason = reason;
}

int64_t scenario_stats_c::get_timestamp() {
  mtk_lock_c l(&_lock);
  return _timestamp;
}
void scenario_stats_c::set_timestamp(int64_t stamp) {
  mtk_lock_c l(&_lock);
  _timestamp = stamp;
}
uint32_t scenario_stats_c::get_session_id() {
  mtk_lock_c l(&_lock);
  return _session_id;
}
void scenario_stats_c::set_session_id(uint32_t id) {
  mtk_lock_c l(&_lock);
  _session_id = id;
}
uint64_t scenario_stats_c::change_count() {
  mtk_lock_c l(&_lock);
  return _change_count;
}
std::string scenario_stats_c::started_by() {
  mtk_lock_c l(&_lock);
  return _started_by;
}
void scenario_stats_c::set_started_by(const std::string& text) {
  mtk_lock_c l(&_lock);
  _started_by = text;
}
bool scenario_stats_c::out_of_band() {
  mtk_lock_c l(&_lock);
  return _out_of_band;
}
void scenario_stats_c::set_out_of_band(bool flag) {
  mtk_lock_c l(&_lock);
  _out_of_band = flag;
}

void scenario_stats_c::set_sync_stats(sync_stats_i* stats) {
  mtk_lock_c l(&_lock);
  if (_sync != stats) delete _sync;
  _sync = stats;
}
sync_stats_i* scenario_stats_c::sync_stats() {
  mtk_lock_c l(&_lock);
  return _sync;
}
void scenario_stats_c::set_journal_stats(journal_stats_i* stats) {
  mtk_lock_c l(&_lock);
  if (_journal != stats) delete _journal;
  _journal = stats;
}
journal_stats_i* scenario_stats_c::journal_stats() {
  mtk_lock_c l(&_lock);
  return _journal;
}
void scenario_stats_c::set_ha_stats(ha_stats_i* stats) {
  mtk_lock_c l(&_lock);
  if (_ha != stats) delete _ha;
  _ha = stats;
}
ha_stats_i* scenario_stats_c::get_ha_stats() {
  mtk_lock_c l(&_lock);
  return _ha;
}
spool_stats_c* scenario_stats_c::spool_stats() {
  mtk_lock_c l(&_lock);
  if (!_spool) _spool = new spool_stats_c;
  return _spool;
}
zknet_stats_c* scenario_stats_c::kid_zknet_stats(uint64_t kid) {
  mtk_lock_c l(&_lock);
  if (!_kids) _kids = new kid_s;
  zknet_stats_c*& s = _kids->stats[kid];
  if (!s) s = new zknet_stats_c;
  return s;
}

void scenario_stats_c::clear() {
  mtk_lock_c l(&_lock);
  _signature = 0;
  _session_id = 0;
  _mode = 8;
  _started_by.clear();
  if (_journal) _journal->clear();
  delete _kids;
  _kids = nullptr;
  delete _spool;
  _spool = nullptr;
}

void scenario_stats_c::_clear_all() {
  _signature = 0;
  _session_id = 0;
  _mode = 8;
  _started_by.clear();
  delete _kids;
  _kids = nullptr;
  delete _spool;
  _spool = nullptr;
  delete _sync;
  _sync = nullptr;
  delete _journal;
  _journal = nullptr;
  delete _ha;
  _ha = nullptr;
}

bool scenario_stats_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_lock);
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
  item->set_attribute("current_time", static_cast<long long>(time(nullptr)));
  if (_state == st_stop) item->set_attribute("StopRs", static_cast<unsigned int>(_stop_reason));
  item->set_attribute("LastTm", static_cast<long long>(_cache_time));
  return _children_to_xml(item);
}

bool scenario_stats_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("scenario_stats_c::from_xml");
  if (!item) return false;
  mtk_lock_c l(&_lock);
  _clear_all();
  labeled_value_c* id = item->find_attribute("ScId");
  labeled_value_c* index = item->find_attribute("Ind");
  if (!id || !index || id->as_uint() != _scenario_id || index->as_uint64() != _host_index) return false;
  auto required = [&](const char* name) -> labeled_value_c* {
    labeled_value_c* v = item->find_attribute(name);
    if (!v) ZKTR_PRINT(TR_ERROR, "No %s attribute\n", name);
    return v;
  };
  labeled_value_c* v = required("Pend");
  if (!v) return false;
  _pending = v->as_bool();
  if (labeled_value_c* s = item->find_attribute("started_by")) _started_by = s->as_text() ? s->as_text() : "";
  if (labeled_value_c* s = item->find_attribute("out_of_band_sync")) _out_of_band = s->as_bool();
  if (!(v = required("AutoMan"))) return false;
  _auto = v->as_bool();
  if (!(v = required("State"))) return false;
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
  if (v->as_uint() > 8) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u for %s\n", v->as_uint(), "Mode");
    return false;
  }
  _mode = v->as_uint();
  if (labeled_value_c* s = item->find_attribute("task_on_restart")) _task_on_restart = s->as_bool();
  if (labeled_value_c* s = item->find_attribute("Sign")) _signature = s->as_uint64();
  if (labeled_value_c* s = item->find_attribute("Tm")) _timestamp = s->as_int64();
  if (labeled_value_c* s = item->find_attribute("StopRs")) _stop_reason = static_cast<int32_t>(s->as_uint());
  if (!(v = required("PrevState"))) return false;
  if (v->as_uint() >= 12) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u for %s\n", v->as_uint(), "PrevState");
    return false;
  }
  _prev_state = static_cast<int32_t>(v->as_uint());
  if (labeled_value_c* s = item->find_attribute("LastTm")) _cache_time = s->as_int64();
  return _children_from_xml(item);
}

std::string scenario_stats_c::runtime_info() {
  mtk_lock_c l(&_lock);
  std::string out = "Scen Data: state=";
  out += state_name(_state);
  out += " stop=";
  out += stop_reason_name(_stop_reason);
  out += _pending ? " pending" : " released";
  out += _auto ? " aouto" : " manual";
  return out;
}

const char* scenario_stats_c::state_name(int32_t state) {
  return state >= 0 && state <= 12 ? state_names[state] : state_names[12];
}

int32_t scenario_stats_c::state_by_name(const char* name) {
  if (name)
    for (int32_t i = 0; i < 12; ++i)
      if (strcmp(name, state_names[i]) == 0) return i;
  return st_unknown;
}

const char* scenario_stats_c::stop_reason_name(int32_t reason) {
  return reason >= 0 && reason <= 11 ? reason_names[reason] : reason_names[11];
}

int32_t scenario_stats_c::stop_reason_by_name(const char* name) {
  if (name)
    for (int32_t i = 0; i < 11; ++i)
      if (strcmp(name, reason_names[i]) == 0) return i;
  return sr_unknown;
}

// ----- statistics cache

namespace {

xml_item_c* new_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  generic_links_n::link_before(item, parent, nullptr);
  return item;
}

xml_item_c* find_child(xml_item_c* item, const char* name) {
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    if (c->name_equals(name)) return c;
  return nullptr;
}

}  // namespace

bool scenario_stats_c::_children_to_xml(xml_item_c* item) {
  if (auto* journal = dynamic_cast<base_journal_stats_c*>(_journal))
    if (!journal->to_xml(new_child(item, "JrnlStats"))) return false;
  if (_kids && !_kids->stats.empty()) {
    xml_item_c* kids = new_child(item, "Kids");
    for (auto& [kid, s] : _kids->stats) {
      xml_item_c* snd = new_child(kids, "Snd");
      snd->set_attribute("KidId", static_cast<long long>(kid));
      if (!s->to_xml(snd)) return false;
    }
  }
  return !_spool || _spool->to_xml(new_child(item, "Spool"));
}

bool scenario_stats_c::_children_from_xml(xml_item_c* item) {
  ZKTR_ENTRY("scenario_stats_c::_children_from_xml");
  if (xml_item_c* j = find_child(item, "JrnlStats")) {
    auto* journal = new base_journal_stats_c;
    if (!journal->from_xml(j)) {
      delete journal;
      return false;
    }
    _journal = journal;
  }
  if (xml_item_c* kids = find_child(item, "Kids")) {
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
      zknet_stats_c*& slot = _kids->stats[static_cast<uint64_t>(id->as_int64())];
      delete slot;
      slot = s;
    }
  }
  if (xml_item_c* spool = find_child(item, "Spool")) {
    auto* s = new spool_stats_c;
    if (!s->from_xml(spool)) {
      delete s;
      return false;
    }
    _spool = s;
  }
  return true;
}

void spool_stats_c::restart_average() {
  mtk_lock_c l(&_lock);
  _changes = 1;
  _sum = _size;
  _average_size = _size;
  _max = _size > 0 ? _size : 0;
}

bool spool_stats_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_lock);
  item->set_attribute("Sz", static_cast<long long>(_size));
  item->set_attribute("Free", static_cast<long long>(_free));
  item->set_attribute("SpoolMaxSize", static_cast<long long>(_max));
  item->set_attribute("SpoolAverageSize", static_cast<long long>(_average_size));
  return true;
}

bool spool_stats_c::from_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_lock);
  labeled_value_c* size = item->find_attribute("Sz");
  _size = size ? size->as_int64() : 0;
  labeled_value_c* free_space = item->find_attribute("Free");
  _free = free_space ? free_space->as_int64() : -1;
  if (labeled_value_c* v = item->find_attribute("SpoolMaxSize")) _max = v->as_int64();
  if (labeled_value_c* v = item->find_attribute("SpoolAverageSize")) _average_size = v->as_int64();
  return size != nullptr;
}

scenario_stats_c::scenario_stats_c(xml_item_c* item) : _scenario_id(0), _host_index(0) {
  ZKTR_ENTRY("scenario_stats_c::scenario_stats_c");
  labeled_value_c* id = item ? item->find_attribute("ScId") : nullptr;
  labeled_value_c* index = item ? item->find_attribute("Ind") : nullptr;
  if (!id) ZKTR_PRINT(TR_ERROR, "No %s attribute\n", "ScId");
  if (!index) ZKTR_PRINT(TR_ERROR, "No %s attribute\n", "Ind");
  _scenario_id = id ? id->as_uint() : 0;
  _host_index = index ? index->as_uint64() : 0;
  mtk_lock_c l(&_lock);
  if (!from_xml(item)) _clear_all();
}

uint64_t scenario_stats_c::get_conf_signature() {
  mtk_lock_c l(&_lock);
  return _signature;
}

int64_t scenario_stats_c::get_cache_time() {
  mtk_lock_c l(&_lock);
  return _cache_time;
}

void scenario_stats_c::set_cache_time(int64_t seconds) {
  mtk_lock_c l(&_lock);
  _cache_time = seconds;
}

void scenario_stats_c::subtract_cached(scenario_stats_c& previous) {
  if (&previous == this) return;
  auto* mine = dynamic_cast<base_journal_stats_c*>(_journal);
  base_journal_stats_c* before = nullptr;
  {
    mtk_lock_c l(&previous._lock);
    before = dynamic_cast<base_journal_stats_c*>(previous._journal);
    if (mine && before) mine->subtract(*before);
  }
}

void scenario_stats_c::reset_accumulated() {
  mtk_lock_c l(&_lock);
  if (_kids)
    for (auto& [kid, s] : _kids->stats) s->restart_speed_figures();
  if (_spool) _spool->restart_average();
}
