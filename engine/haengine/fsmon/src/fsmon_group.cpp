/*
 * Keeps the volumes of one group and hands the group's journal events and notification records to
 * the scenarios attached to it. A group owns its drives but borrows its scenarios, and a drive
 * borrows the drives mounted below it, so these links must be cut before their targets go. A
 * journal passes through start_new_journal, process_journal_event and finish_journal in that
 * order, and the group holds one share of its counter from start to finish. Notification records
 * take a separate path, straight to the event list of the scenarios in notification mode.
 */
#include "fsmon/fsmon_group.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "fsmon/fs_volume.h"
#include "fsmon/fsmon_jour_map.h"
#include "fsmon/fsmon_partners.h"
#include "fsmon/fsmon_scenario.h"
#include "journal/journal_reader.h"
#include "notifier/notif_mode.h"
#include "platform/byte_order.h"
#include "platform/capture_protocol.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/utl_n.h"

namespace {

namespace capture = plat::capture;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Null gives an empty string. At most one separator is cut, so "/mnt/" and "/mnt" become the same
// mount point, while "/" becomes empty.
std::string without_trailing_sep(const char* text) {
  std::string s = text ? text : "";
  if (!s.empty() && is_sep(s.back())) s.pop_back();
  return s;
}

// A path field of a notification record: up to its NUL, at most the field.
std::string field_text(const unsigned char* field) {
  const void* end = std::memchr(field, 0, capture::notification_path_field);
  // A field without a NUL gives all but its last byte, so the text stays below
  // notification_path_field in length.
  const size_t n = end ? static_cast<size_t>(static_cast<const unsigned char*>(end) - field)
                       : capture::notification_path_field - 1;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// The base and a volume-relative path as one name, with one separator between.
std::string join_root(const std::string& base, const std::string& path) {
  // The empty path has to be handled first, because path.front() is read below. "C:/m" and "/a"
  // give "C:/m/a"; "C:/m/" and "/a" lose one separator and give the same; "C:/m" and "a" get one
  // inserted.
  if (path.empty()) return base;
  if (!base.empty() && is_sep(base.back()) && is_sep(path.front())) return base + path.substr(1);
  if (is_sep(path.front()) || (!base.empty() && is_sep(base.back()))) return base + path;
  return base + "/" + path;
}

}  // namespace

bool fsmon_is_volume_guid_path(const char* p) {
  // The length test comes first so that the fixed positions below can be read. Both separators,
  // and both '?' and '.' in the third place, are accepted.
  if (!p || std::strlen(p) < 48) return false;
  return is_sep(p[0]) && is_sep(p[1]) && (p[2] == '?' || p[2] == '.') && is_sep(p[3]) &&
         strncasecmp(p + 4, "Volume", 6) == 0;
}

// ---- fsmon_drive_c

fsmon_drive_c::fsmon_drive_c(const char* volume_name, uint16_t volume_id, const char* drive_name)
    : _drive_name(drive_name ? drive_name : ""), _volume_name(volume_name ? volume_name : ""), _volume_id(volume_id) {
  // A bare root such as "C:\" is kept as "C:/"; names of another length stay as given.
  if (_drive_name.size() == 3 && _drive_name[2] == '\\') _drive_name[2] = '/';
}

fsmon_drive_c::~fsmon_drive_c() = default;

// The mounted drive is borrowed: fsmon_group_c::remove_drive makes the other drives forget it
// before it is destroyed. Repeated calls add repeated entries, so a caller can ask
// is_mount_point_recorded first.
void fsmon_drive_c::add_mounted_volume(fsmon_drive_c* drive, const char* mount_point) {
  ZKTR_ENTRY("fsmon_drive_c::add_mounted_volume");
  if (!drive) return;
  const std::string point = without_trailing_sep(mount_point);
  ZKTR_PRINT(TR_DEBUG, "Adding volume %s (id %u) to drive %s (id %u), mount directory %s\n",
             drive->volume_name().c_str(), unsigned(drive->volume_id()), _volume_name.c_str(), unsigned(_volume_id),
             point.c_str());
  _mounted.push_back({point, drive});
}

bool fsmon_drive_c::is_mount_point_recorded(const fsmon_drive_c* drive, const char* mount_point) const {
  if (!drive) return false;
  const std::string point = without_trailing_sep(mount_point);
  for (const mount_s& m : _mounted)
    if (m.drive->volume_id() == drive->volume_id() && utl_n::utf8_stricmp(m.mount_point.c_str(), point.c_str()) == 0)
      return true;
  return false;
}

// Restarts the one cursor that the drive holds. Two walks over the same drive share it, so nested
// or independent walks should use the copy from mounted_volumes.
fsmon_drive_c* fsmon_drive_c::my_first_mounted_volume(char* out) {
  _walk = 0;
  return my_next_mounted_volume(out);
}

fsmon_drive_c* fsmon_drive_c::my_next_mounted_volume(char* out) {
  if (_walk >= _mounted.size()) return nullptr;
  const mount_s& m = _mounted[_walk++];
  // A caller that passes a buffer must give it path_n::max_path bytes; null skips the mount point.
  if (out) std::snprintf(out, path_n::max_path, "%s", m.mount_point.c_str());
  return m.drive;
}

std::vector<std::pair<std::string, fsmon_drive_c*>> fsmon_drive_c::mounted_volumes() const {
  std::vector<std::pair<std::string, fsmon_drive_c*>> out;
  for (const mount_s& m : _mounted) out.emplace_back(m.mount_point, m.drive);
  return out;
}

void fsmon_drive_c::forget_mounted_volume(const fsmon_drive_c* drive) {
  for (size_t i = 0; i < _mounted.size();) {
    if (_mounted[i].drive == drive) {
      _mounted.erase(_mounted.begin() + static_cast<long>(i));
      // Keeps the cursor on the entry due next. With mounts A, B, C and _walk at 2, erasing A
      // leaves B, C and _walk at 1, which is still C.
      if (_walk > i) --_walk;
    } else {
      ++i;
    }
  }
}

// Resolves the path to a drive name and that to a volume GUID, then compares the GUID with this
// volume's. A lookup that fails counts as not on the volume.
bool fsmon_drive_c::is_path_on_volume(const char* path) const {
  if (!path || _volume_name.empty()) return false;
  char drive[path_n::max_path] = {};
  if (!path_n::drive_name_from_path(path, drive) || !*drive) return false;
  std::string guid;
  if (!get_volume_names(drive, nullptr, &guid) || guid.empty()) return false;
  return path_n::is_same_volume_guid(guid.c_str(), _volume_name.c_str());
}

// ---- fsmon_group_c

fsmon_group_c::fsmon_group_c(uint16_t group_id, notifier_i* notifier) : _group_id(group_id), _notifier(notifier) {}

fsmon_group_c::~fsmon_group_c() {
  // A journal being read when the group goes: its share goes too.
  if (_counter) fsmon_jour_map_c::release_share(_counter, _raw_path.c_str());
  // The scenarios are borrowed, so this destroys none of them; clearing the drives destroys the
  // drives.
  _scenarios.clear();
  _drives.clear();
}

// Takes ownership, so the drive must be heap-allocated and must not be added twice.
void fsmon_group_c::add_drive(fsmon_drive_c* drive) {
  ZKTR_ENTRY("fsmon_group_c::add_drive");
  if (!drive) return;
  ZKTR_PRINT(TR_DEBUG, "Adding volume %s [%s] (id %u) to group %u\n",
             drive->drive_name().empty() ? "NoName" : drive->drive_name().c_str(), drive->volume_name().c_str(),
             unsigned(drive->volume_id()), unsigned(_group_id));
  _drives.emplace_back(drive);
}

void fsmon_group_c::remove_drive(const char* path) {
  fsmon_drive_c* gone = find_drive(path);
  if (!gone) return;
  // The other drives must not keep it as a mounted volume.
  for (auto& d : _drives)
    if (d.get() != gone) d->forget_mounted_volume(gone);
  for (auto it = _drives.begin(); it != _drives.end(); ++it)
    if (it->get() == gone) {
      _drives.erase(it);
      break;
    }
}

fsmon_drive_c* fsmon_group_c::first_drive() { return _drives.empty() ? nullptr : _drives.front().get(); }

fsmon_drive_c* fsmon_group_c::next_drive(const fsmon_drive_c* drive) {
  if (!drive) return nullptr;
  for (size_t i = 0; i < _drives.size(); ++i)
    if (_drives[i].get() == drive) return i + 1 < _drives.size() ? _drives[i + 1].get() : nullptr;
  return nullptr;
}

// The first match in list order wins. A GUID path is compared with volume names only. Another path
// matches on its first letter without regard to case, so "c:/x" finds "C:/", and failing that by
// the volume it resolves to, which is how a drive without a letter can be found.
fsmon_drive_c* fsmon_group_c::find_drive(const char* path) {
  if (!path || !*path) return nullptr;
  const bool guid = fsmon_is_volume_guid_path(path);
  for (auto& d : _drives) {
    if (guid) {
      if (!d->volume_name().empty() && path_n::is_same_volume_guid(path, d->volume_name().c_str())) return d.get();
      continue;
    }
    const std::string& letter = d->drive_name();
    if (!letter.empty() &&
        std::tolower(static_cast<unsigned char>(letter[0])) == std::tolower(static_cast<unsigned char>(path[0])))
      return d.get();
    if (d->is_path_on_volume(path)) return d.get();
  }
  return nullptr;
}

fsmon_drive_c* fsmon_group_c::find_drive(uint16_t volume_id) {
  for (auto& d : _drives)
    if (d->volume_id() == volume_id) return d.get();
  return nullptr;
}

// Compares the text exactly, case included, unlike find_drive, which compares GUIDs.
fsmon_drive_c* fsmon_group_c::find_drive_by_volume_name(const char* volume_name) {
  if (!volume_name) return nullptr;
  for (auto& d : _drives)
    if (d->volume_name() == volume_name) return d.get();
  return nullptr;
}

void fsmon_group_c::add_scenario(fsmon_scenario_c* scenario) {
  if (scenario) _scenarios.push_back(scenario);
}

bool fsmon_group_c::remove_scenario(fsmon_scenario_c* scenario) {
  for (auto it = _scenarios.begin(); it != _scenarios.end(); ++it)
    if (*it == scenario) {
      _scenarios.erase(it);
      return true;
    }
  return false;
}

// The group takes its share before the scenarios build their maps, so the count cannot fall to 0
// while they do. The path is copied because release_share needs it to remove the file. A null
// counter ends the call before a journal in progress is touched.
void fsmon_group_c::start_new_journal(journal_reader_c* reader, mtk_ref_counter_c* counter, const char* raw_path) {
  if (!counter) return;
  // A journal left unfinished gives back its share first.
  if (_counter) fsmon_jour_map_c::release_share(_counter, _raw_path.c_str());
  fsmon_jour_map_c::take_share(counter);
  _counter = counter;
  _raw_path = raw_path ? raw_path : reader ? reader->name() : "";
  for (fsmon_scenario_c* s : _scenarios) s->start_new_journal(reader, counter, _raw_path.c_str());
}

void fsmon_group_c::process_journal_event(journal_event_c* event) {
  if (!event) return;
  for (fsmon_scenario_c* s : _scenarios) s->process_journal_event(event);
}

// The scenarios queue or drop their maps first, then the group gives up its share. If no other
// share is left, that release removes the raw file; otherwise the file stays until the last share
// goes.
void fsmon_group_c::finish_journal() {
  for (fsmon_scenario_c* s : _scenarios) s->finish_journal();
  if (!_counter) return;
  mtk_ref_counter_c* counter = _counter;
  _counter = nullptr;
  fsmon_jour_map_c::release_share(counter, _raw_path.c_str());
  _raw_path.clear();
}

void fsmon_group_c::send_error_to_scenarios(const message_c& message, bool critical) {
  ZKTR_ENTRY("fsmon_group_c::send_error_to_scenarios");
  for (fsmon_scenario_c* s : _scenarios) {
    // The scenario's own notifier goes before the group's; with neither, the message reaches only
    // the trace.
    if (notifier_i* n = s->notifier() ? s->notifier() : _notifier)
      n->post(s->scenario_id(), fsmon_scenario_c::host_index, message);
    else
      ZKTR_PRINT(TR_ERROR, "%s %s\n", message.id(), message.text());
    if (critical) s->set_critical_error(message);
  }
}

void fsmon_group_c::on_notify_event(const unsigned char* record, size_t size) {
  ZKTR_ENTRY("fsmon_group_c::on_notify_event");
  // As read below, a record has a 64-bit value at 0, single bytes at 8, 9 and 10, the volume id at
  // 14, two path fields from notification_paths_at and then the scenario id. A shorter record is
  // dropped before a field is read.
  if (!record || size < capture::notification_size) return;
  const uint64_t first = le_n::get64(record);
  const uint8_t type = record[8];
  const uint8_t kind = record[9];
  const uint8_t is_dir = record[10];
  const uint16_t volume_id = le_n::get16(record + 14);
  const std::string path = field_text(record + capture::notification_paths_at);
  const std::string second =
      field_text(record + capture::notification_paths_at + capture::notification_path_field);
  const uint32_t scenario_id = le_n::get32(record + capture::notification_paths_at + 2 * capture::notification_path_field);
  // A switch to notification mode is for its own scenario only, wherever it stands in the list.
  if (kind == 4) {
    for (fsmon_scenario_c* s : _scenarios)
      if (s->scenario_id() == scenario_id) s->set_notification_mode(true);
    return;
  }
  for (fsmon_scenario_c* s : _scenarios) {
    if (!s->notification_mode()) continue;
    const fsmon_scenario_c::fsmon_root_dir_c* root = s->_which_root_dir(path.c_str(), volume_id, is_dir != 0);
    if (!root) continue;
    notif_event_record_s copy;
    copy.handle = first;
    copy.type = type;
    copy.action = kind;
    copy.is_dir = is_dir;
    // Kind 1 is passed on without paths. Otherwise the volume-relative path goes under the mount
    // directory, or under the volume name if there is none: mount "C:/m" and path "/a" give
    // "C:/m/a".
    if (kind != 1) {
      const std::string base = root->mount_dir().empty() ? std::string(root->volume_name()) : root->mount_dir();
      copy.path = join_root(base, path);
      if (type == capture::record_rename) copy.second_path = join_root(base, second);
    }
    notif_mode_n::add_new_notification_event(s->scenario_id(), fsmon_scenario_c::host_index, copy);
  }
}
