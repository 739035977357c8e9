/*
 * Tracks the state of a pair of hosts in records that several statistics objects can share, plus
 * each object's own alive, suspend and check data. Shared records sit in one process-wide list,
 * are counted by reference and are found by either id. An ha_stats_c made with two ids takes its
 * record from that list; one filled from XML or by copying without such a record makes a private
 * one. An ha_stats_c holds its own section while it calls into a record or the list, so code
 * holding the list's or a record's section must not lock an ha_stats_c.
 */
#include "stats/ha_stats.h"

#include <algorithm>
#include <vector>

#include "mtk/sync.h"
#include "stats_xml.h"
#include "tlog/zktr.h"

namespace {

// The shared host records; never destroyed, as a scenario object may outlive
// the static destructors at the process's exit.
struct host_list_s {
  // Guards the vector and the reference counts of the records in it; a record's state is under the
  // record's own section.
  mtk_crit_section_c cs;
  std::vector<ha_host_stats_c*> records;
};

// Built at the first call, which C++ does once even when threads race, so static objects elsewhere
// may use the list while they are being constructed.
host_list_s& host_list() {
  static auto* list = new host_list_s;
  return *list;
}

}  // namespace

// ----- ha_host_stats_c

ha_host_stats_c* ha_host_stats_c::_referenced(uint32_t first, uint32_t second) {
  // The caller holds the list's lock. One matching id is enough: with a record (5, 9) in the list,
  // a search for (5, 12) returns that record with its ids unchanged, and so does a search for (9,
  // 9).
  for (ha_host_stats_c* r : host_list().records)
    if (r->_second == second || r->_first == first) {
      ++r->_references;
      return r;
    }
  return nullptr;
}

ha_host_stats_c* ha_host_stats_c::create_host_stats(uint32_t first, uint32_t second) {
  host_list_s& list = host_list();
  // Search and insertion share one lock; otherwise two threads could both miss the pair and each
  // add a record for it.
  mtk_lock_c l(&list.cs);
  if (ha_host_stats_c* r = _referenced(first, second)) return r;
  auto* made = new ha_host_stats_c(first, second);
  list.records.push_back(made);
  return made;
}

// The id may be either one of the pair. A record found here has gained a reference, so the caller
// must give it back with release(); null means that no record matches.
ha_host_stats_c* ha_host_stats_c::get_host_stats(uint32_t id) {
  mtk_lock_c l(&host_list().cs);
  return _referenced(id, id);
}

size_t ha_host_stats_c::listed_count() {
  host_list_s& list = host_list();
  mtk_lock_c l(&list.cs);
  return list.records.size();
}

void ha_host_stats_c::release() {
  host_list_s& list = host_list();
  mtk_lock_c l(&list.cs);
  // The count falls under the same lock that lookups take, so no thread can pick up the record
  // between its last release and its removal from the list.
  if (--_references > 0) return;
  auto at = std::find(list.records.begin(), list.records.end(), this);
  if (at != list.records.end()) list.records.erase(at);
  // The lock still held belongs to the list, not to this record, so it can be released after the
  // delete. The caller must not use its pointer any more.
  delete this;
}

uint32_t ha_host_stats_c::get_state() { return _get_locked(_state); }

void ha_host_stats_c::set_state(uint32_t state) { _set_locked(_state, state); }

bool ha_host_stats_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  return stats_xml_n::put(item, "State", _state);
}

bool ha_host_stats_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("ha_host_stats_c::from_xml");
  if (!item) return false;
  uint32_t state = 0;
  if (!stats_xml_n::get(item, "State", state)) {
    ZKTR_PRINT(TR_ERROR, "No %s value in HA stats\n", "State");
    return false;
  }
  // st_no_record is what get_ha_state answers when there is no record, so it and anything above it
  // is refused as a stored state. The value is still in a local, and the former state survives a
  // refusal.
  if (state >= st_no_record) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u of %s\n", state, "State");
    return false;
  }
  mtk_lock_c l(&_cs);
  _state = state;
  return true;
}

bool ha_host_stats_c::copy(base_stats_c* other) {
  return _with_other<ha_host_stats_c>(other, "ha_host_stats_c", [&](ha_host_stats_c* o) {
    const uint32_t state = o->get_state();
    mtk_lock_c l(&_cs);
    _first = o->_first, _second = o->_second, _state = state;
    return true;
  });
}

bool ha_host_stats_c::is_equal(base_stats_c* other, bool) {
  return _with_other<ha_host_stats_c>(other, "ha_host_stats_c", [&](ha_host_stats_c* o) {
    const uint32_t state = o->get_state();
    mtk_lock_c l(&_cs);
    return _state == state && _first == o->_first && _second == o->_second;
  });
}

// ----- ha_stats_c

ha_stats_c::ha_stats_c(uint32_t first_id, uint32_t second_id) {
  // If either id is 0, no shared record is looked up or made.
  if (first_id && second_id) {
    _host = ha_host_stats_c::create_host_stats(first_id, second_id);
    _listed = true;
  }
}

ha_stats_c::~ha_stats_c() {
  mtk_lock_c l(&_cs);
  if (!_host) return;
  // A listed record may still serve other objects, so only the reference is given back. A private
  // one has this object as its sole owner and is deleted directly.
  if (_listed)
    _host->release();
  else
    delete _host;
}

// The caller holds _cs. A record that exists is returned whether listed or private; a new one is
// private, and since _listed stays false the destructor deletes it.
ha_host_stats_c* ha_stats_c::_own_host() {
  if (!_host) _host = new ha_host_stats_c;
  return _host;
}

uint32_t ha_stats_c::get_ha_state() {
  mtk_lock_c l(&_cs);
  return _host ? _host->get_state() : static_cast<uint32_t>(ha_host_stats_c::st_no_record);
}

void ha_stats_c::set_ha_state() {
  mtk_lock_c l(&_cs);
  // Without a record there is nothing to mark stable, and the call does nothing.
  if (_host) _host->set_state(ha_host_stats_c::st_stable);
}

ha_host_stats_c* ha_stats_c::host_stats() { return _get_locked(_host); }

void ha_stats_c::suspend_is_alive(bool manual) {
  // Flag and reason change under one lock, and is_alive_active reads both under one, so a reader
  // cannot get the flag of one call with the reason of another.
  mtk_lock_c l(&_cs);
  _is_alive = false;
  _suspend_reason = manual ? susp_manual : susp_auto;
}

// Changes the reason alone; whether the check is active stays as it was.
void ha_stats_c::set_suspend_reason(uint32_t reason) { _set_locked(_suspend_reason, reason); }

void ha_stats_c::resume_is_alive() {
  mtk_lock_c l(&_cs);
  _is_alive = true;
  _suspend_reason = susp_none;
}

bool ha_stats_c::is_alive_active(uint32_t* reason) {
  mtk_lock_c l(&_cs);
  if (reason) *reason = _suspend_reason;
  return _is_alive;
}

HA_STATS_LOCKED_FIELD(ha_stats_c, int64_t, get_last_good_check, set_last_good_check, _last_good_check)
HA_STATS_LOCKED_FIELD(ha_stats_c, bool, if_last_check_ok, set_last_check_result, _last_check_result)
HA_STATS_LOCKED_FIELD(ha_stats_c, bool, is_switched_over_vm_running, set_switched_over_vm_running, _vm_running)
HA_STATS_LOCKED_FIELD(ha_stats_c, int64_t, get_switchover_time, set_switchover_time, _switchover_time)

bool ha_stats_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  // "LastOKTm" is the age of the last good check.
  stats_xml_n::put(item, "IsAlive", _is_alive);
  // Sending an age spares the two sides from having equal clocks: with a last good check at 940
  // and a clock at 1000, 60 is written, and a reader whose clock shows 5000 stores 4940.
  stats_xml_n::put(item, "LastOKTm", stats_xml_n::sat_sub(stats_n::now(), _last_good_check));
  stats_xml_n::put(item, "ManSusp", _suspend_reason);
  stats_xml_n::put(item, "LastCheckResult", _last_check_result);
  stats_xml_n::put(item, "IsSWVMRunning", _vm_running);
  stats_xml_n::put(item, "SwitchoverTime", _switchover_time);
  // Without a record the state is not known to anybody: 0.
  if (!_host) return stats_xml_n::put(item, "State", uint32_t{0});
  return _host->to_xml(item);
}

bool ha_stats_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("ha_stats_c::from_xml");
  if (!item) return false;
  mtk_lock_c l(&_cs);
  // The state is read first, from the same item; if that fails, none of this object's other fields
  // has been touched.
  if (!_own_host()->from_xml(item)) return false;
  auto required = [&](const char* name, auto& out) {
    if (stats_xml_n::get(item, name, out)) return true;
    ZKTR_PRINT(TR_ERROR, "No %s value in HA stats\n", name);
    return false;
  };
  int64_t age = 0;
  // Read into a local so that a value outside 0 to 3 is refused before it can reach
  // _suspend_reason.
  uint32_t reason = 0;
  if (!required("IsAlive", _is_alive) || !required("LastOKTm", age) || !required("ManSusp", reason)) return false;
  // Back into a time, so that writing it again keeps the age.
  _last_good_check = stats_xml_n::sat_sub(stats_n::now(), age);
  if (reason >= 4) {
    ZKTR_PRINT(TR_ERROR, "Unexpected %s value %u in HA stats\n", "ManSusp", reason);
    return false;
  }
  _suspend_reason = reason;
  stats_xml_n::get(item, "LastCheckResult", _last_check_result);
  // These attributes are optional. The field is reset first so that an absent attribute reads as
  // false, not as the value from an earlier read.
  _vm_running = false;
  stats_xml_n::get(item, "IsSWVMRunning", _vm_running);
  _switchover_time = 0;
  stats_xml_n::get(item, "SwitchoverTime", _switchover_time);
  return true;
}

bool ha_stats_c::copy(base_stats_c* other) {
  return _with_other<ha_stats_c>(other, "ha_stats_c", [&](ha_stats_c* o) {
    // The other's figures first, under its own lock only.
    ha_host_stats_c theirs;
    bool is_alive, vm_running;
    uint32_t reason;
    int64_t last_good;
    {
      mtk_lock_c l(&o->_cs);
      if (o->_host) theirs.copy(o->_host);
      is_alive = o->_is_alive, vm_running = o->_vm_running, reason = o->_suspend_reason;
      last_good = o->_last_good_check;
    }
    mtk_lock_c l(&_cs);
    // _own_host makes a record if this object has none yet, so there is always a target to copy
    // into.
    if (!_own_host()->copy(&theirs)) return false;
    _is_alive = is_alive, _suspend_reason = reason, _last_good_check = last_good, _vm_running = vm_running;
    return true;
  });
}

bool ha_stats_c::is_equal(base_stats_c* other, bool) {
  if (stats_xml_n::other_kind<ha_stats_c>(this, other, "pointer of wrong type passed to ha_stats_c::is_equal")) return false;
  return _with_other<ha_stats_c>(other, "ha_stats_c", [&](ha_stats_c* o) {
    ha_host_stats_c* host;
    uint32_t host_state = 0, host_first = 0, host_second = 0;
    bool is_alive, vm_running;
    uint32_t reason;
    int64_t last_good;
    {
      mtk_lock_c l(&o->_cs);
      host = o->_host;
      // State and ids are fetched while the other's lock keeps its record alive. Once that lock is
      // gone the pointer serves only for comparing addresses and is not followed.
      if (host) host_state = host->get_state(), host_first = host->first_id(), host_second = host->second_id();
      is_alive = o->_is_alive, vm_running = o->_vm_running, reason = o->_suspend_reason;
      last_good = o->_last_good_check;
    }
    mtk_lock_c l(&_cs);
    // The same shared record, or an equal one (ids and state): statistics
    // read back from XML hold a record of their own.
    if (!_host != !host) return false;
    // For the same shared record the address settles it. Otherwise, two separate records with ids
    // (5, 9) and the same state count as equal, and a difference in one id or the state does not.
    if (_host && _host != host &&
        (_host->get_state() != host_state || _host->first_id() != host_first || _host->second_id() != host_second))
      return false;
    // The reason matters only during a suspension; while this object is alive, a differing reason
    // is ignored.
    if (!_is_alive && _suspend_reason != reason) return false;
    return _vm_running == vm_running && _is_alive == is_alive && _last_good_check == last_good;
  });
}
