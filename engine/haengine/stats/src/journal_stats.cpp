/*
 * Counts journal events per root directory and, where an undo journal is kept, the time span and
 * size of its spool. The figures can be written to XML, read back, copied, compared, and reduced
 * by an earlier snapshot to give the growth since then. base_journal_stats_c owns the undo object
 * and keeps its address unchanged once made, because others may hold the pointer. Where both
 * sections are needed, the owner's is taken first and the undo object's second; code that holds
 * the undo section must not call back into the owner.
 */
#include "stats/journal_stats.h"

#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats_xml.h"
#include "tlog/zktr.h"

using namespace stats_xml_n;

namespace {

// "SpecificReplicaProps" / "DataRewind" of the built-in host table.

template <class T>
void less_previous(T& value, T previous) {
  // Growth since the earlier value, never below zero: 10 after 4 gives 6, while 3 after 8, as when
  // counting began anew, gives 0. Without the test an unsigned type would wrap to a huge number.
  value = value > previous ? value - previous : 0;
}

}  // namespace

// ----- undo_journal_stats_c

void undo_journal_stats_c::clear() {
  // Takes no lock itself: the caller must hold stats_lock(), as base_journal_stats_c::_clear does.
  spool_begin_time = 0;
  spool_end_time = 0;
  spool_size = 0;
}

bool undo_journal_stats_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  return put(item, "spool_begin_time", spool_begin_time) && put(item, "spool_end_time", spool_end_time) &&
         put(item, "spool_size", spool_size);
}

bool undo_journal_stats_c::from_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  // Stops at the first missing attribute and answers false; fields read before it already have
  // their new values.
  return get(item, "spool_begin_time", spool_begin_time) && get(item, "spool_end_time", spool_end_time) &&
         get(item, "spool_size", spool_size);
}

undo_journal_stats_c::spool_s undo_journal_stats_c::_spool() {
  // Takes the three values under one lock, so that begin, end and size belong together.
  mtk_lock_c l(&_cs);
  return {spool_begin_time, spool_end_time, spool_size};
}

bool undo_journal_stats_c::copy(base_stats_c* other) {
  return _with_other<undo_journal_stats_c>(other, "undo_journal_stats_c", [&](undo_journal_stats_c* o) {
    const spool_s f = o->_spool();
    mtk_lock_c l(&_cs);
    spool_begin_time = f.begin, spool_end_time = f.end, spool_size = f.size;
    return true;
  });
}

bool undo_journal_stats_c::is_equal(base_stats_c* other, bool) {
  return _with_other<undo_journal_stats_c>(other, "undo_journal_stats_c", [&](undo_journal_stats_c* o) {
    const spool_s f = o->_spool();
    // Each _spool() call locks and unlocks its own object, so the two sections are not held at
    // once.
    return _spool() == f;
  });
}

// ----- base_journal_stats_c

base_journal_stats_c::base_journal_stats_c(scenario_conf_c* conf, uint64_t host_index) {
  // Without a configuration there are no root directory records and no undo statistics.
  if (!conf) return;
  mtk_lock_c l(&_cs);
  vkf_value_c rewind;
  // Undo statistics exist from the start only if both conditions hold; otherwise
  // ensure_undo_stats, from_xml or copy can add them later.
  if (conf->is_not_full_system() && conf->get_host_data(host_row::data_rewind, host_index, rewind).as_bool())
    _undo = new undo_journal_stats_c;
  // One record per master root directory, and the directory's number is the index used by root_dir
  // and set_root_dir.
  _dirs.resize(conf->master_root_dir_count());
}

base_journal_stats_c::base_journal_stats_c(size_t root_dirs) : _dirs(root_dirs) {}

base_journal_stats_c::~base_journal_stats_c() {
  mtk_lock_c l(&_cs);
  // Pointers handed out by undo_stats and ensure_undo_stats end here, so their holders must be
  // finished before this object goes.
  delete _undo;
  _undo = nullptr;
}

// The caller holds _cs. The ideal-stop flag and its time are not part of what is cleared.
void base_journal_stats_c::_clear() {
  // The undo journal manager may hold the undo statistics: zeroed, never freed.
  if (_undo) {
    // undo_journal_stats_c::clear does not lock, and a holder of the pointer may be using the
    // object at this moment.
    mtk_lock_c u(&_undo->stats_lock());
    _undo->clear();
  }
  for (auto& d : _dirs) d = root_dir_stats_s{};
  _open_files.clear();
  _last_event_time = 0;
}

void base_journal_stats_c::clear() {
  mtk_lock_c l(&_cs);
  _clear();
}

void base_journal_stats_c::set_ideal_stop(bool flag) {
  mtk_lock_c l(&_cs);
  _ideal_stop = flag;
  // The time belongs to the flag: it is the moment the flag was set, and 0 while the flag is off.
  _ideal_stop_time = flag ? stats_n::now() : 0;
}

bool base_journal_stats_c::get_ideal_stop(int64_t* time) {
  mtk_lock_c l(&_cs);
  if (time) *time = _ideal_stop_time;
  return _ideal_stop;
}

undo_journal_stats_c* base_journal_stats_c::undo_stats() { return _get_locked(_undo); }

// Makes the object at the first call and returns the same one afterwards. It stays owned by this
// class, so the caller must not delete it.
undo_journal_stats_c* base_journal_stats_c::ensure_undo_stats() {
  mtk_lock_c l(&_cs);
  if (!_undo) _undo = new undo_journal_stats_c;
  return _undo;
}

int64_t base_journal_stats_c::last_event_time() { return _get_locked(_last_event_time); }

size_t base_journal_stats_c::root_dir_count() {
  mtk_lock_c l(&_cs);
  return _dirs.size();
}

base_journal_stats_c::root_dir_stats_s base_journal_stats_c::root_dir(size_t index) {
  mtk_lock_c l(&_cs);
  // An index past the end gives a zeroed record, which looks the same as a directory without
  // events; compare with root_dir_count to tell them apart.
  return index < _dirs.size() ? _dirs[index] : root_dir_stats_s{};
}

void base_journal_stats_c::set_root_dir(size_t index, const root_dir_stats_s& record) {
  mtk_lock_c l(&_cs);
  // An index past the end is ignored; the vector does not grow here.
  if (index < _dirs.size()) _dirs[index] = record;
}

void base_journal_stats_c::subtract(base_journal_stats_c& previous) {
  // Subtracting an object from itself would turn its counters to zero, so it is left alone.
  if (&previous == this) return;
  // Copied under the other's lock, which is released before this object's is taken.
  const std::vector<root_dir_stats_s> before = [&] {
    mtk_lock_c l(&previous._cs);
    return previous._dirs;
  }();
  mtk_lock_c l(&_cs);
  // Records are paired by index, so with different directory counts nothing is subtracted at all.
  if (before.size() != _dirs.size()) return;
  for (size_t i = 0; i < _dirs.size(); ++i) {
    // If 500 bytes are counted now and 300 were before, 200 remain. The error count and the last
    // event's time keep their values.
    less_previous(_dirs[i].bytes, before[i].bytes);
    less_previous(_dirs[i].creations, before[i].creations);
    less_previous(_dirs[i].updated, before[i].updated);
    less_previous(_dirs[i].removals, before[i].removals);
    less_previous(_dirs[i].renames, before[i].renames);
  }
}

bool base_journal_stats_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  xml_item_c* dirs = item->child_named("RootDirs");
  if (!dirs) dirs = new_child(item, "RootDirs");
  bool ok = put(dirs, "DirsN", static_cast<uint64_t>(_dirs.size()));
  for (size_t i = 0; ok && i < _dirs.size(); ++i) {
    const root_dir_stats_s& d = _dirs[i];
    xml_item_c* dir = new_child(dirs, "Dir");
    ok = put(dir, "DirN", static_cast<uint32_t>(i)) && put(dir, "Bytes", d.bytes) &&
         put(dir, "NewFileN", d.creations) && put(dir, "UpdFileN", d.updated) && put(dir, "RemFileN", d.removals) &&
         put(dir, "RenFileN", d.renames) && put(dir, "ErrN", d.errors) && put(dir, "LastTime", d.last_time);
  }
  // The flag is written in both cases, the child only when there is an undo object; from_xml
  // decides by the flag whether to look for the child.
  ok = ok && put(item, "Undo", _undo != nullptr);
  if (ok && _undo) ok = _undo->to_xml(new_child(item, "undo_journal_stats"));
  ok = ok && put(item, "IdealStop", _ideal_stop) && put(item, "IdealStopTm", _ideal_stop_time) &&
       put(item, "LastEventTime", _last_event_time);
  // Drops a partly written "RootDirs", so that from_xml finds none and answers false instead of
  // taking over a part of the records.
  if (!ok) remove_children(item);
  return ok;
}

bool base_journal_stats_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("base_journal_stats_c::from_xml");
  if (!item) return false;
  xml_item_c* dirs = item->child_named("RootDirs");
  // Checked before the lock and before _clear, so an item without the node leaves the present
  // figures as they were.
  if (!dirs) {
    ZKTR_PRINT(TR_DEBUG, "There is no root dirs node in xml under statistics node \n");
    return false;
  }
  mtk_lock_c l(&_cs);
  _clear();
  uint64_t count = 0;
  bool ok = get(dirs, "DirsN", count);
  if (ok && count == 0) return true;
  if (ok) {
    // Records come from the children present; "DirsN" sizes nothing.
    for (xml_item_c* c = dirs->first_child_item(); c; c = c->next_sibling_item()) {
      if (!c->name_equals("Dir")) {
        ZKTR_PRINT(TR_DEBUG, "Unexpected tag %s under root dirs skipped\n", c->name() ? c->name() : "");
        continue;
      }
      // The order of the "Dir" children decides the order of the records; "DirN" is written by
      // to_xml but not read.
      root_dir_stats_s d;
      // A record needs all seven attributes. It is filled in a local, so one that is incomplete is
      // not added, and the read ends with false.
      if (!(get(c, "Bytes", d.bytes) && get(c, "NewFileN", d.creations) && get(c, "UpdFileN", d.updated) &&
            get(c, "RemFileN", d.removals) && get(c, "RenFileN", d.renames) && get(c, "ErrN", d.errors) &&
            get(c, "LastTime", d.last_time))) {
        ok = false;
        break;
      }
      _dirs.push_back(d);
    }
    if (ok) {
      bool undo = false;
      if (get(item, "Undo", undo) && undo) {
        xml_item_c* u = item->child_named("undo_journal_stats");
        // The flag promises the child, so its absence makes the read fail.
        if (!u) {
          ok = false;
        } else {
          // In place: an undo journal manager may hold the object.
          if (!_undo) _undo = new undo_journal_stats_c;
          ok = _undo->from_xml(u);
        }
      }
      if (get(item, "IdealStop", _ideal_stop)) get(item, "IdealStopTm", _ideal_stop_time);
    }
  }
  get(item, "LastEventTime", _last_event_time);
  return ok;
}

bool base_journal_stats_c::_take_from(base_stats_c* other, taken_s* t, bool* answer) {
  // When no usable object comes back, the caller returns the answer set here; after true the
  // answer has no meaning.
  auto* o = _other_as<base_journal_stats_c>(other, "base_journal_stats_c", answer);
  if (!o) return false;
  o->_take(t);
  return true;
}

void base_journal_stats_c::_take(taken_s* t) {
  mtk_lock_c l(&_cs);
  t->dirs = _dirs;
  t->has_undo = _undo != nullptr;
  // Locks the undo object while this object's lock is held, in the same order as _clear. Without
  // an undo object t->undo stays as constructed, so has_undo must be checked before it is used.
  if (t->has_undo) t->undo.copy(_undo);
  t->ideal = _ideal_stop, t->ideal_time = _ideal_stop_time, t->last = _last_event_time;
}

bool base_journal_stats_c::copy(base_stats_c* other) {
  // The other's figures are taken under its own lock first, so no two
  // statistics locks are ever held together.
  bool answer;
  taken_s t;
  if (!_take_from(other, &t, &answer)) return answer;
  mtk_lock_c l(&_cs);
  _clear();
  _dirs.insert(_dirs.end(), t.dirs.begin(), t.dirs.end());
  bool ok = true;
  if (t.has_undo) {
    // An existing object is filled in place to keep its address. If the other has no undo
    // statistics, the one here stays, zeroed by _clear.
    if (!_undo) _undo = new undo_journal_stats_c;
    ok = _undo->copy(&t.undo);
  }
  _ideal_stop = t.ideal, _ideal_stop_time = t.ideal_time, _last_event_time = t.last;
  return ok;
}

bool base_journal_stats_c::is_equal(base_stats_c* other, bool flag) {
  bool answer;
  taken_s t;
  if (!_take_from(other, &t, &answer)) return answer;
  mtk_lock_c l(&_cs);
  // The presence of undo statistics must agree first; that makes it certain that _undo is not null
  // when it is compared below.
  if (t.dirs != _dirs || t.has_undo != (_undo != nullptr)) return false;
  if (t.has_undo && !_undo->is_equal(&t.undo, flag)) return false;
  // The last event's time takes no part: two objects that differ only there count as equal.
  return t.ideal == _ideal_stop && t.ideal_time == _ideal_stop_time;
}
