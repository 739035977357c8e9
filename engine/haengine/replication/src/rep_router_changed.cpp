// The master's record of the files its journals changed: noted and made
// durable before each journal is listed (so before any replica can
// acknowledge it), forgotten once the spool has let go of every journal
// noted, unless journals may have been dropped unacknowledged meanwhile.
#include <string>
#include <vector>

#include "journal/journal_map_reader.h"
#include "journal/journal_reader.h"
#include "platform/fs.h"
#include "platform/volumes.h"
#include "replication/rep_router.h"
#include "replication/scenario_sync.h"
#include "sync/changed_files.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "utl/config.h"

namespace {

// Raw journals ("vaze_<group>_<number>.jnl") in the capture's collector
// directories below dir (an engine path).
size_t raw_journals_left(const std::string& dir) {
  std::string host = dir;
  if (dir.size() > 1 && dir[1] == ':' && !plat::map_engine_path(dir, &host, false)) return 0;
  std::vector<std::string> collectors, names;
  if (!plat::fs().list_dir(host.c_str(), &collectors)) return 0;
  size_t count = 0;
  for (const std::string& collector : collectors) {
    if (collector.rfind("collector", 0) != 0) continue;
    names.clear();
    if (!plat::fs().list_dir((host + "/" + collector).c_str(), &names)) continue;
    for (const std::string& name : names)
      count += name.rfind("vaze_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".jnl") == 0;
  }
  return count;
}

}  // namespace

void rep_router_c::_open_changed_files(const std::string& spool_dir) {
  ZKTR_ENTRY("rep_router_c::_open_changed_files");
  if (!_changed_owner) {
    std::string host = spool_dir;
    if (spool_dir.size() > 1 && spool_dir[1] == ':' && !plat::map_engine_path(spool_dir, &host, false)) {
      ZKTR_PRINT(TR_ERROR, "No host path for the spool %s: no changed-files record\n", spool_dir.c_str());
      return;
    }
    changed_files_c::limits_s limits;
    if (cfg_value_c* v = cfg_find_value("ChangedFilesRecordLimit", nullptr))
      limits.files = static_cast<size_t>(std::min<uint64_t>(v->as_uint64(), 1000000));
    _changed_owner = std::make_unique<changed_files_c>(host + ".changed", limits);
    _changed = _changed_owner.get();
  }
  // What an earlier run left; held until a synchronisation ends.
  _changed_owner->load();
  // The capture's raw journals that no run of this engine turned into
  // journals (written while it was down, or never acknowledged): their
  // names may be in no record, and the capture's start clears them.
  const size_t cut = _spool_text.size() >= 6 ? _spool_text.size() - 6 : 0;
  if (_spool_text.compare(cut, std::string::npos, "/spool") == 0) {
    const size_t left = raw_journals_left(_spool_text.substr(0, cut) + "/VAZE");
    if (left)
      changed_files_incomplete((std::to_string(left) + " raw journals of the capture left from before this run may "
                                "hold any change").c_str());
  }
}

void rep_router_c::_hold_changed_files() {
  if (changed_files_c* record = _changed.load()) record->hold();
}

namespace {

// Every name the journal's events carry, as the replicas will read them.
void note_journal_names(changed_files_c& record, journal_reader_c& reader) {
  auto note = [&](uint16_t root, const char* name) {
    if (root == journal_event_c::full_path_root || !name) {
      record.note(0, "");  // a name the record cannot place: it overflows
      return;
    }
    std::string rel = name;
    for (char& c : rel)
      if (c == '\\') c = '/';
    record.note(root, rel);
  };
  while (journal_event_c* e = reader.read_event_header(false)) {
    if (e->is_pathless()) continue;
    note(e->root_index, e->get_name());
    const char* second = e->get_second_name();
    if (second && *second) note(e->get_second_root_index(), second);
  }
  if (reader.state() == journal_reader_c::st_failed) record.note(0, "");
}

}  // namespace

uint64_t rep_router_c::_note_changed_names(int32_t kind, const char* path, const content_map_c* map) {
  ZKTR_ENTRY("rep_router_c::_note_changed_names");
  changed_files_c* record = _changed.load();
  if (!record || !is_master()) return 0;
  switch (kind) {
    case zft_journal: {
      standard_journal_reader_c reader(path ? path : "");
      note_journal_names(*record, reader);
      break;
    }
    case zft_jour_map:
      if (map) {
        // The capture's map: the journal it stands for, read in place.
        map_journal_reader_c reader(*map);
        note_journal_names(*record, reader);
        break;
      }
      [[fallthrough]];
    case zft_jour_consolidate_map:
    case zft_jour_event_items:
      // Names the record does not read from these: the next resynchronisation compares everything.
      record->note_unreadable();
      break;
    default:
      return 0;
  }
  if (!record->make_durable()) ZKTR_PRINT(TR_ERROR, "The changed-files record of scenario %u is gone\n", _scenario_id);
  return record->noted();
}

void rep_router_c::changed_files_incomplete(const char* why, bool durable_now) {
  ZKTR_ENTRY("rep_router_c::changed_files_incomplete");
  changed_files_c* record = _changed.load();
  if (!record || !is_master()) return;
  ZKTR_PRINT(TR_LOG, "Scenario %u: %s: the next resynchronisation compares every file\n", _scenario_id, why);
  record->note_unreadable();
  if (durable_now && !record->make_durable())
    ZKTR_PRINT(TR_ERROR, "The changed-files record of scenario %u is gone\n", _scenario_id);
}

void rep_router_c::on_spool_file_forgotten(size_t files_left) {
  if (files_left != 0) return;
  if (changed_files_c* record = _changed.load()) record->acknowledged(_listed_mark.load());
}

changed_files_c* router_sync_scenario_c::changed_files() { return _r.changed_files(); }
