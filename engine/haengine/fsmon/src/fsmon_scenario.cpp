/*
 * Decides which raw journal events concern one scenario, makes their names relative to the
 * scenario's roots, and records them in a journal map or a consolidator. init builds _root_dirs
 * from the configured directories, expanding them over the volumes mounted at, above or below
 * them. A journal comes as start_new_journal, process_journal_event for its events, then
 * finish_journal, which queues the map for get_next_journal. _roots_lock guards the roots and is
 * recursive, because methods that hold it call others that take it; _queue_lock covers the queue
 * and the hand-over of maps.
 */
#include "fsmon/fsmon_scenario.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "fsmon/fsmon_group.h"
#include "fsmon/fsmon_jour_map.h"
#include "fsmon/fsmon_partners.h"
#include "journal/journal_event.h"
#include "journal/journal_event_types.h"
#include "journal/journal_header.h"
#include "journal/journal_reader.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "sync/throttler.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_prop_access.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/program_dirs.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/utl_n.h"

namespace {

// Says that a name has no offset to use, so that the substitute text is taken instead.
constexpr uint64_t no_offset = UINT64_MAX;
// From this volume id up, an event that no root takes may get a root made for it by
// _get_vss_root_dir.
constexpr uint16_t first_vss_volume_id = 9998;

// -1 unread, 0 off, 1 on: read once for the process.
std::atomic<int> g_sparse_file_support{-1};

bool is_path_sep(char c) { return c == '/' || c == '\\'; }

// Two empty paths are equal, but null equals nothing, not even another null. Case is ignored,
// whatever the root's own case setting.
bool same_path(const char* a, const char* b) {
  if (!a || !b) return false;
  if (!*a || !*b) return !*a && !*b;
  return utl_n::utf8_stricmp(a, b) == 0;
}

// The base and a path as one name, with one separator between them.
std::string join(const std::string& base, const char* path) {
  // All leading separators of the path go, so "C:/m" and "//a" give "C:/m/a". With an empty base
  // the result is just "a".
  std::string rest = path ? path : "";
  size_t skip = 0;
  while (skip < rest.size() && is_path_sep(rest[skip])) ++skip;
  rest.erase(0, skip);
  if (base.empty()) return rest;
  if (is_path_sep(base.back())) return base + rest;
  return base + "/" + rest;
}

// The path inside its volume: "C:/d" gives "/d", "\\?\Volume{..}\d" gives
// "/d", a volume root gives "/".
std::string volume_relative(const char* path) {
  if (!path || !*path) return "/";
  const char* rest = nullptr;
  if (fsmon_is_volume_guid_path(path) || path_n::is_volume_guid_path(path, true)) {
    // Null here means that nothing follows the volume, which stands for its root.
    rest = path_n::volume_guid_relative_path(path);
    if (!rest) return "/";
  } else if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    rest = path + 2;
  } else {
    // A path in neither form is returned unchanged, so one that is already volume-relative passes
    // through.
    return path;
  }
  while (is_path_sep(*rest)) ++rest;
  return std::string("/") + rest;
}

bool is_letter_path(const char* p) { return p && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':'; }

// A name of an alternate data stream: a ':' in its last component.
bool names_stream(const char* name) {
  if (!name) return false;
  // Only the last component is searched, because the ':' of a drive such as "C:/d" names no
  // stream.
  return std::strchr(path_n::file_from_path(name), ':') != nullptr;
}

std::string standard(const std::string& path) {
  char buf[path_n::max_path];
  path_n::standard_dir_path(path.c_str(), buf, sizeof buf, false);
  return buf;
}

}  // namespace

// ---- fsmon_root_dir_c

fsmon_scenario_c::fsmon_root_dir_c::fsmon_root_dir_c(const root_dir_c& root, uint32_t kind, uint64_t root_index)
    : root_dir_c(root), _kind(kind), _root_index(root_index) {}

fsmon_scenario_c::fsmon_root_dir_c::~fsmon_root_dir_c() = default;

void fsmon_scenario_c::fsmon_root_dir_c::set_volume(const fsmon_drive_c& drive) {
  set_volume(drive.volume_id(), drive.root_name().c_str());
}

void fsmon_scenario_c::fsmon_root_dir_c::set_volume(uint16_t volume_id, const char* volume_name) {
  _volume_id = volume_id;
  // A name too long for the array is cut, but still ends with a NUL.
  std::snprintf(_volume_name, sizeof _volume_name, "%s", volume_name ? volume_name : "");
}

// Keeps the part of the mount directory below the parent root: parent "C:/data" and mount
// "C:/data/mnt" give "/mnt". set_mount_dir must come first, as an empty mount directory gives an
// empty prefix.
void fsmon_scenario_c::fsmon_root_dir_c::set_path_prefix(const root_dir_c& parent) {
  const size_t n = parent.path_length();
  _path_prefix = _mount_dir.size() > n ? _mount_dir.substr(n) : std::string();
}

// Rewrites a filter of the configured root for a volume mounted below it. Only entries strictly
// below the mount point survive, with that part cut off: for point "/mnt", "mnt/tmp" becomes
// "tmp", while "mnt" itself, "mnt2/x" and "other" are dropped. The survivors are copied before the
// filter is cleared, because at() gives pointers into it.
void fsmon_scenario_c::fsmon_root_dir_c::_change_excludes(filter_c* filter, const char* mount_point) {
  if (!filter || !mount_point) return;
  const char* point = mount_point;
  while (is_path_sep(*point)) ++point;
  const size_t n = std::strlen(point);
  std::vector<std::string> kept;
  for (size_t i = 0; i < filter->count(); ++i) {
    const char* e = filter->at(i);
    if (!e) continue;
    while (is_path_sep(*e)) ++e;
    if (std::strlen(e) > n && strncasecmp(e, point, n) == 0 && is_path_sep(e[n])) {
      const char* rest = e + n;
      while (is_path_sep(*rest)) ++rest;
      if (*rest) kept.emplace_back(rest);
    }
  }
  filter->clear();
  for (const std::string& k : kept) filter->add(k.c_str());
}

// Must run while the configured path is still in place and after set_mount_dir, since for
// volume_inside the mount point is worked out from the length of the old path. The path is
// replaced last, even when a case above only logs an error.
void fsmon_scenario_c::fsmon_root_dir_c::set_dir_path_and_excludes(const char* path) {
  ZKTR_ENTRY("fsmon_root_dir_c::set_dir_path_and_excludes");
  filter_c* paths = get_filter(filter_c::dir_path);
  // The temporary filter is this root's own object; only the base keeps it const.
  filter_c* temp = const_cast<filter_c*>(temp_filter());
  if ((paths && paths->count()) || (temp && temp->count())) {
    switch (_kind) {
      case basic:
        ZKTR_PRINT(TR_ERROR, "Basic root dir %s asked to change excludes\n", this->path() ? this->path() : "");
        break;
      case volume_inside:
        if (_mount_dir.empty()) {
          ZKTR_PRINT(TR_ERROR, "Mount directory not set\n");
        } else {
          const size_t n = path_length();
          const std::string point = _mount_dir.size() > n ? _mount_dir.substr(n) : std::string();
          _change_excludes(paths, point.c_str());
          _change_excludes(temp, point.c_str());
          update_filter_state();
        }
        break;
      // Excludes are relative to the root, and this root still starts at the same directory, so
      // they stay as they are.
      case inside_volume:
        if (_mount_dir.empty()) ZKTR_PRINT(TR_ERROR, "Mount directory not set\n");
        break;
      default:
        break;
    }
  }
  set_path(path);
}

// Gives an offset into the event's name or a substitute text, not both. Only a volume mounted
// inside the root needs new text, because its files appear below a prefix that the event's name
// does not carry. A null name gives neither. subst must hold path_n::max_path bytes.
void fsmon_scenario_c::fsmon_root_dir_c::find_event_name_subst(const char* name, uint64_t* offset,
                                                               char* subst) const {
  *offset = no_offset;
  subst[0] = 0;
  if (!name) return;
  switch (_kind) {
    case volume_inside: {
      // With prefix "/mnt" the name "/a/b" becomes "mnt/a/b", and the volume's own root "/"
      // becomes "mnt".
      const char* prefix = _path_prefix.c_str();
      if (is_path_sep(*prefix)) ++prefix;
      const char* n = is_path_sep(*name) ? name + 1 : name;
      if (!*n)
        std::snprintf(subst, path_n::max_path, "%s", prefix);
      else
        path_n::combine_full_path(subst, "%s/%s", prefix, n);
      break;
    }
    // The root is the whole mounted volume, so only a leading separator is skipped.
    case mount_point:
      *offset = is_path_sep(*name) ? 1 : 0;
      break;
    default: {
      // With root "/data" (length 5) and name "/data/a.txt", at starts at 5, the separator moves
      // it to 6, and "a.txt" is left. With root "/" it goes back to 0 and then to 1.
      uint64_t at = path_length();
      // The whole volume: its path is the one separator.
      if (at == 1 && is_path_sep(path()[0])) at = 0;
      if (at < std::strlen(name) && is_path_sep(name[at])) ++at;
      *offset = std::min<uint64_t>(at, std::strlen(name));
      break;
    }
  }
}

// ---- fsmon_scenario_c

fsmon_scenario_c::fsmon_scenario_c(uint32_t scenario_id, int32_t config_mode, uint32_t options, uint16_t group_id)
    : _config_mode(config_mode),
      _scenario_id(scenario_id),
      _group_id(group_id),
      _options(options),
      _io_throttler(std::make_unique<throttler_c>()) {}

fsmon_scenario_c::~fsmon_scenario_c() {
  {
    std::lock_guard<std::recursive_mutex> g(_roots_lock);
    _root_dirs.clear();
  }
  std::deque<std::unique_ptr<fsmon_jour_map_c>> queued;
  std::unique_ptr<fsmon_jour_map_c> current;
  {
    std::lock_guard<std::mutex> g(_queue_lock);
    queued.swap(_queue);
    current = std::move(_current);
  }
  // Maps are destroyed outside the lock: the last one deletes the raw file.
  queued.clear();
  current.reset();
  _observers.clear_observers();
  _consolidator.reset();
}

// Must run before init, which makes the consolidator with this factory. The notifier and the owner
// are borrowed and have to outlive their use here.
void fsmon_scenario_c::set_partners(notifier_i* notifier, fsmon_owner_i* owner,
                                    journal_consolidator_i* (*make_consolidator)(uint32_t)) {
  _notifier = notifier;
  _owner = owner;
  _make_consolidator = make_consolidator;
}

void fsmon_scenario_c::reset_sparse_file_support() { g_sparse_file_support = -1; }

void fsmon_scenario_c::_notify(const char* id, const std::vector<std::string>& params) {
  ZKTR_ENTRY("fsmon_scenario_c::_notify");
  if (_notifier) {
    _notifier->post(_scenario_id, host_index, id, params);
    return;
  }
  // Without a notifier the message still reaches the trace.
  std::string text;
  for (const std::string& p : params) text += " [" + p + "]";
  ZKTR_PRINT(TR_ERROR, "%s%s\n", id, text.c_str());
}

// Old roots and observers go first, so a second init starts from the new lists alone, but a
// consolidator already made is kept. It has to exist before the roots are added, because they are
// registered with it.
bool fsmon_scenario_c::init(uint32_t scenario_id, bool sync_ads, bool consolidate,
                            const std::vector<const root_dir_c*>& roots, fsmon_group_c* group,
                            const std::vector<journal_observer_c*>& observers) {
  ZKTR_ENTRY("fsmon_scenario_c::init");
  _scenario_id = scenario_id;
  {
    std::lock_guard<std::recursive_mutex> g(_roots_lock);
    _root_dirs.clear();
  }
  _observers.clear_observers();
  for (journal_observer_c* o : observers) _observers.add_observer(o);
  _consolidate = consolidate;
  if (consolidate && _make_consolidator && !_consolidator) _consolidator.reset(_make_consolidator(scenario_id));
  _sync_ads = sync_ads;
  return add_dr_to_root_dir_list(group, roots, consolidate, true, 0);
}

bool fsmon_scenario_c::init(scenario_conf_c& conf, fsmon_group_c* group,
                            const std::vector<journal_observer_c*>& observers) {
  ZKTR_ENTRY("fsmon_scenario_c::init");
  vkf_value_c v;
  const uint32_t id = conf.get_scenario_data(scenario_row::scenario_id, v).as_uint();
  vkf_value_c ads;
  const bool sync_ads = conf.get_scenario_data(scenario_row::sync_ads, ads).as_bool();
  // Online replication records straight into journal maps; the other modes ask for consolidation.
  const bool online = conf.replication_mode() == VKF_REPL_ONLINE;
  // Copies, each taken under the configuration's own lock.
  std::vector<std::unique_ptr<root_dir_c>> copies;
  // These are bare pointers into copies, so copies has to live until init returns.
  std::vector<const root_dir_c*> roots;
  const uint64_t count = conf.master_root_dir_count();
  for (uint64_t i = 0; i < count; ++i) {
    auto copy = std::make_unique<root_dir_c>();
    // A root that cannot be copied is left out, and the rest are still used.
    if (!conf.copy_root_dir(i, 1, *copy)) continue;
    roots.push_back(copy.get());
    copies.push_back(std::move(copy));
  }
  const bool ok = init(id, sync_ads, !online, roots, group, observers);
  set_io_throttling(conf);
  return ok;
}

// From here on process_journal_event refuses events and finish_journal drops the current map
// instead of queuing it.
void fsmon_scenario_c::set_critical_error(const message_c& message) {
  _critical_error = true;
  if (_consolidator) _consolidator->on_error(message);
}

// ---- journal maps

bool fsmon_scenario_c::start_new_journal(journal_reader_c* reader, mtk_ref_counter_c* counter,
                                         const char* raw_path) {
  ZKTR_ENTRY("fsmon_scenario_c::start_new_journal");
  std::unique_ptr<fsmon_jour_map_c> old;
  std::unique_ptr<fsmon_jour_map_c> map;
  bool ok = false;
  {
    std::lock_guard<std::mutex> g(_queue_lock);
    // A map still open from an earlier journal is dropped, not queued. A null reader therefore
    // leaves the scenario without a current map, and the result is false.
    old = std::move(_current);
    if (reader) {
      map = std::make_unique<fsmon_jour_map_c>(counter, reader->header().timestamp);
      // The map needs this path before it can be destroyed, since the last release removes the raw
      // file by that name.
      map->source_name() << (raw_path && *raw_path ? raw_path : reader->name());
      // If the header is refused, map keeps the object, and its destruction below gives back the
      // share.
      if (reader->add_to_map_journal_header(map.get())) {
        _current = std::move(map);
        ok = true;
      }
    }
  }
  // Destroyed outside the lock: a destruction may delete the raw file.
  old.reset();
  map.reset();
  if (!ok) ZKTR_PRINT(TR_ERROR, "Unable to open the journal map of scenario %u\n", unsigned(_scenario_id));
  return ok;
}

void fsmon_scenario_c::finish_journal() {
  // Declared outside the guarded block, so a dropped map is destroyed after the lock is let go.
  std::unique_ptr<fsmon_jour_map_c> drop;
  {
    std::lock_guard<std::mutex> g(_queue_lock);
    if (!_current) return;
    // An empty map is dropped, and so is one that ends with the critical error set; the others
    // wait in the queue.
    if (_current->is_empty() || _critical_error)
      drop = std::move(_current);
    else
      _queue.push_back(std::move(_current));
    _current.reset();
  }
}

// Ownership passes to the caller, and maps come out in the order in which their journals finished.
// Null means that the queue is empty; a journal may still be in progress.
fsmon_jour_map_c* fsmon_scenario_c::get_next_journal() {
  std::lock_guard<std::mutex> g(_queue_lock);
  if (_queue.empty()) return nullptr;
  fsmon_jour_map_c* map = _queue.front().release();
  _queue.pop_front();
  return map;
}

void fsmon_scenario_c::delete_journal_queue() {
  // The maps leave the queue under the lock and are destroyed after it, since the last share
  // deletes a raw file. The current map is not touched.
  std::deque<std::unique_ptr<fsmon_jour_map_c>> queued;
  {
    std::lock_guard<std::mutex> g(_queue_lock);
    queued.swap(_queue);
  }
}

size_t fsmon_scenario_c::queued_journals() {
  std::lock_guard<std::mutex> g(_queue_lock);
  return _queue.size();
}

bool fsmon_scenario_c::has_current_map() {
  std::lock_guard<std::mutex> g(_queue_lock);
  return _current != nullptr;
}

// ---- the rules for one raw event

bool fsmon_scenario_c::_record_pathless(journal_event_c* e) {
  // The consolidator takes the event if consolidation is on. Otherwise an open map is needed, and
  // false means that there is none or that it did not take the event.
  if (_consolidate && _consolidator) {
    _consolidator->add_event(e, no_root, nullptr, &_observers);
    return true;
  }
  if (!_current) return false;
  return e->add_to_map(_current.get(), no_root, static_cast<const char*>(nullptr), &_observers, 0,
                       static_cast<const char*>(nullptr));
}

// Records an event by offset or by text. A two-path event goes by offset only if both names have
// one; otherwise both go as text. With offset 6 for the first name and none for the second, path
// is e->name + 6 and second is subst2.
bool fsmon_scenario_c::_record_at(journal_event_c* e, uint16_t root, uint64_t offset, const char* subst,
                                  uint16_t root2, uint64_t offset2, const char* subst2) {
  const bool two = e->type == jtype::rename || e->type == jtype::hard_link;
  const bool by_offset = offset != no_offset && (!two || offset2 != no_offset);
  const char* path = offset != no_offset ? e->name + offset : subst;
  const char* second = nullptr;
  if (two) second = offset2 != no_offset ? e->get_second_name() + offset2 : subst2;
  if (_consolidate && _consolidator) {
    if (two && by_offset)
      _consolidator->add_two_path_event_at(e, root, static_cast<uint16_t>(offset), root2,
                                           static_cast<uint16_t>(offset2), &_observers);
    else if (two)
      _consolidator->add_two_path_event(e, root, path, root2, second, &_observers);
    else if (by_offset)
      _consolidator->add_event_at(e, root, static_cast<uint16_t>(offset), &_observers);
    else
      _consolidator->add_event(e, root, path, &_observers);
    return true;
  }
  if (!_current) return false;
  if (by_offset)
    return e->add_to_map(_current.get(), root, static_cast<uint32_t>(static_cast<uint16_t>(offset)), &_observers,
                         root2, static_cast<uint32_t>(static_cast<uint16_t>(two ? offset2 : 0)));
  return e->add_to_map(_current.get(), root, path, &_observers, root2, second);
}

// Builds a name for messages only. Root name "C:/" and name "/data/a" give "C:/data/a", the
// leading '/' being dropped to avoid two. Without an owner, group or drive the bare name is shown.
std::string fsmon_scenario_c::_drive_form(uint16_t volume_id, const char* name) {
  const char* bare = name ? name : "";
  fsmon_group_c* group = _owner ? _owner->find_group(_group_id) : nullptr;
  fsmon_drive_c* drive = group ? group->find_drive(volume_id) : nullptr;
  if (!drive) return bare;
  while (*bare == '/') ++bare;
  return drive->root_name() + bare;
}

// Deals with the events that are not tied to a root, then passes the rest to _process_rooted under
// the roots' lock. True means handled, which includes events skipped on purpose; false means
// refused or not recorded.
bool fsmon_scenario_c::process_journal_event(journal_event_c* e) {
  ZKTR_ENTRY("fsmon_scenario_c::process_journal_event");
  if (!e) return false;
  if (_critical_error) {
    e->print();
    return false;
  }
  // Until the scenario's own user event with user_type 4 arrives, events are swallowed and count
  // as handled. That event ends the wait but is not recorded either.
  if (_wait_for_vss) {
    if (e->type == jtype::user)
      if (auto* u = dynamic_cast<usr_event_c*>(e); u && u->user_id == _scenario_id && u->user_type == 4)
        _wait_for_vss = false;
    return true;
  }
  if (e->type == jtype::change_state) {
    auto* cs = dynamic_cast<change_state_event_c*>(e);
    // app_type is compared with the scenario id here, so a state change meant for another scenario
    // is refused.
    if (!cs || cs->app_type != _scenario_id) return false;
    // The two states read set_or_unset in opposite senses: for 2 a nonzero value switches capture
    // off, for 3 it switches consolidation on. Switching consolidation off is not passed to the
    // consolidator.
    if (cs->state == 2) {
      _capture_enabled = cs->set_or_unset == 0;
    } else if (cs->state == 3) {
      _consolidate = cs->set_or_unset != 0;
      if (_consolidate && _consolidator) _consolidator->add_event(e, no_root, nullptr, &_observers);
    }
    return true;
  }
  int sparse = g_sparse_file_support.load();
  if (sparse < 0) {
    int expected = -1;
    // Several scenarios may get here at once. The exchange stores only over -1, so the first value
    // stays, and the reload picks that one up.
    g_sparse_file_support.compare_exchange_strong(expected, cfg_get_bool("SparseFileSupport", true) ? 1 : 0);
    sparse = g_sparse_file_support.load();
  }
  if (sparse == 0 && e->type == jtype::set_zero_data) return true;
  // This test must stand after the state changes, or the event that switches capture back on would
  // be skipped as well.
  if (!_capture_enabled) {
    e->print();
    return true;
  }
  if (e->transaction_id) {
    const int32_t os = sys_info_n::os_ver();
    // On these system versions the transaction id is cleared and the event goes on as an ordinary
    // one.
    if (os >= 3 && os <= 11) {
      ZKTR_PRINT(TR_ERROR, "TxF is recognized on non TxF platform on master in scenario %u, reset to zero.\n",
                 unsigned(_scenario_id));
      e->print();
      e->transaction_id = 0;
    }
  }
  switch (e->type) {
    case 19:
    case 20:
      return _record_pathless(e);
    case 9: {
      auto* u = dynamic_cast<usr_event_c*>(e);
      if (!u) return false;
      // A user event for another scenario is skipped but counts as handled.
      if (u->user_id != _scenario_id) return true;
      if (_consolidate && _consolidator) {
        _consolidator->add_event(e, no_root, nullptr, &_observers);
        return true;
      }
      if (!_current) return false;
      // The bookmark goes on the map itself, besides the event recorded below. The text is
      // replaced by each further user event of this scenario, so the map ends with the last one.
      if (u->user_type == 4) _current->set_vss_bookmark();
      _current->set_bookmark_text(u->get_name());
      return _record_pathless(e);
    }
    case 10:
      return true;
    // This type goes on to the roots only if the scenario has option_build_acl.
    case 8:
      if (!(_options & option_build_acl)) return true;
      break;
    default:
      break;
  }
  // Held during the whole of _process_rooted, which keeps pointers into _root_dirs while it
  // records.
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  return _process_rooted(e);
}

// Finds the root of the event's name, makes the name relative to it and records the event. An
// entry that leaves the roots is recorded as a rename out; one that comes in from outside is
// reported but not recorded.
bool fsmon_scenario_c::_process_rooted(journal_event_c* e) {
  ZKTR_ENTRY("fsmon_scenario_c::_process_rooted");
  // The field is used as the volume id here. The index that gets recorded comes from the root
  // found below.
  const uint16_t volume = e->root_index;
  const char* name = e->name;
  const bool is_dir = e->is_dir();
  fsmon_root_dir_c* root = _which_root_dir(name, volume, is_dir);
  if (!root && (_capture_flags & capture_flag_vss_roots) && volume >= first_vss_volume_id) root = _get_vss_root_dir(e);
  const char* type_name = journal_event_type_name(e->type);
  if (!root) {
    if (e->type != jtype::rename && e->type != jtype::hard_link) return false;
    const char* second = e->get_second_name();
    if (!second || !*second) return false;
    // A new name inside for an entry outside: the replica cannot link to it.
    if (_which_root_dir(second, volume, is_dir)) {
      if (e->type == jtype::hard_link)
        _notify("ER00088", {type_name, _drive_form(volume, second)});
      else
        _notify("ER00087", {type_name, _drive_form(volume, name), _drive_form(volume, second)});
    }
    return false;
  }
  // A rename of the root itself is not recorded; only the trace tells of it. The comparison
  // ignores case.
  if (e->type == jtype::rename && same_path(name, root->path())) {
    // One separator between the volume's name and the root's.
    const char* shown = name;
    if (*root->volume_name() && is_path_sep(root->volume_name()[std::strlen(root->volume_name()) - 1]))
      while (is_path_sep(*shown)) ++shown;
    ZKTR_PRINT(TR_WARNING, "Unable to rename the root dir path %s%s\n", root->volume_name(), shown);
    return false;
  }
  // Unlike a rename, the removal of the root is reported and then still recorded below.
  if (e->type == jtype::remove && same_path(name, root->path()))
    _notify("ER00119", {join(root->mount_dir().empty() ? root->volume_name() : root->mount_dir(), root->path())});
  uint64_t offset = no_offset;
  char subst[path_n::max_path];
  root->find_event_name_subst(name, &offset, subst);
  const uint16_t index = static_cast<uint16_t>(root->root_index());

  if (e->type == jtype::rename || e->type == jtype::hard_link) {
    const char* second = e->get_second_name();
    fsmon_root_dir_c* target = second && *second ? _which_root_dir(second, volume, is_dir) : nullptr;
    // The new name lies outside the roots. A hard link is reported and dropped, while a rename is
    // recorded with its old name only, as a rename out.
    if (!target) {
      if (e->type == jtype::hard_link) {
        _notify("ER00083", {second ? second : ""});
        return false;
      }
      auto* rn = dynamic_cast<rename_event_c*>(e);
      if (!rn) return false;
      bool ok;
      if (_consolidate && _consolidator) {
        ok = offset != no_offset ? _consolidator->add_rename_out_at(e, index, static_cast<uint16_t>(offset), &_observers)
                                 : _consolidator->add_rename_out(e, index, subst, &_observers);
      } else if (!_current) {
        ok = false;
      } else {
        ok = offset != no_offset
                 ? rn->add_to_map_as_rename_out(_current.get(), index, static_cast<uint32_t>(static_cast<uint16_t>(offset)),
                                                &_observers)
                 : rn->add_to_map_as_rename_out(_current.get(), index, subst, &_observers);
      }
      if (!ok) _notify("ER00089", {second ? second : ""});
      return ok;
    }
    uint64_t offset2 = no_offset;
    char subst2[path_n::max_path];
    // Each name is made relative to its own root, so a rename between two roots carries two
    // indexes.
    target->find_event_name_subst(second, &offset2, subst2);
    // Copied before recording, so that the message shows the names as they were on entry.
    const std::string shown_name = name, shown_second = second;
    const bool ok = _record_at(e, index, offset, subst, static_cast<uint16_t>(target->root_index()), offset2, subst2);
    if (!ok) _notify("ER00090", {type_name, shown_name, shown_second});
    return ok;
  }

  // With stream syncing off, only the close of a stream is kept, and it is recorded for the file
  // that holds the stream: "dir/a.txt:s" becomes "dir/a.txt". Other stream events give false.
  if (!_sync_ads && names_stream(name)) {
    if (e->type != jtype::close) return false;
    std::string base = offset != no_offset ? std::string(name + offset) : std::string(subst);
    const size_t colon = base.rfind(':');
    if (colon != std::string::npos) base.erase(colon);
    // no_offset makes _record_at take the shortened text and not the event's own name.
    return _record_at(e, index, no_offset, base.c_str(), 0, no_offset, nullptr);
  }
  const std::string shown = name;
  const bool ok = _record_at(e, index, offset, subst, 0, no_offset, nullptr);
  if (!ok) _notify("ER00088", {type_name, shown});
  return ok;
}

// ---- I/O throttling

void fsmon_scenario_c::set_io_throttling(scenario_conf_c& conf) {
  ZKTR_ENTRY("fsmon_scenario_c::set_io_throttling");
  // Recovery mode leaves the present limits alone, and so does a failed read below: the old
  // entries are cleared only when new ones are at hand.
  if (conf.config_mode() == VKF_MODE_RECOVERY) return;
  bandwidth_throttler_c limits;
  limits.reset();
  if (!conf.get_bandwidth_throttler(limits, 1)) return;
  _io_throttler->clear();
  for (uint32_t day = 0; day < bandwidth_throttler_c::days; ++day)
    for (uint32_t hour = 0; hour < bandwidth_throttler_c::hours; ++hour) {
      // Each hour gets an entry of its own. On day 0, a limit of 512 for hour 9 gives an entry
      // from 9 to 10 with 512 * 1024 = 524288.
      const int32_t kb = limits.get_bandwidth_for_hour(day, hour);
      // An hour without a limit needs no segment.
      if (kb > 0) _io_throttler->add_entry(int32_t(day), int32_t(hour), int32_t(hour + 1), kb * 1024);
      ZKTR_PRINT(TR_DEVELOPMENT, "IO throttling, start time: %d,end time:%d, limit:%d (KB)", int(hour),
                 int(hour + 1), int(kb));
    }
}

// ---- root directories

bool fsmon_scenario_c::_is_volume_present(const std::vector<std::unique_ptr<fsmon_root_dir_c>>& list,
                                          uint16_t volume_id) const {
  for (const auto& r : list)
    if (r->volume_id() == volume_id) return true;
  return false;
}

// Looks at the volumes mounted on drive, one mount level per call. list comes in with the root's
// own entry, and root_text is the full name under which drive appears. A mount at or above the
// root replaces the whole list, since the root's files then live on that volume; a mount below the
// root adds an entry. False means that the nesting is too deep or a volume was met twice.
bool fsmon_scenario_c::_add_mounted_volumes_in_root_dir(const root_dir_c& root, fsmon_drive_c* drive,
                                                        const std::string& root_text,
                                                        std::vector<std::unique_ptr<fsmon_root_dir_c>>& list,
                                                        int depth) {
  ZKTR_ENTRY("fsmon_scenario_c::_add_mounted_volumes_in_root_dir");
  if (depth >= max_mount_depth) {
    ZKTR_PRINT(TR_ERROR, "Volumes mounted more than %d levels deep below %s\n", max_mount_depth, root.path());
    return false;
  }
  if (!drive || root_text.empty()) return true;
  // New entries take the index of the first one, so the volumes of one configured root share its
  // index.
  const uint64_t index = list.empty() ? 0 : list.front()->root_index();
  for (const auto& [point, volume] : drive->mounted_volumes()) {
    if (!volume || !file_manipulation_n::if_exists(volume->volume_name().c_str())) continue;
    char joined[path_n::max_path];
    const char* rel = point.c_str();
    while (is_path_sep(*rel)) ++rel;
    path_n::combine_full_path(joined, "%s/%s", root_text.c_str(), rel);
    const std::string mount = standard(joined);
    if (same_path(mount.c_str(), root.path())) {
      ZKTR_PRINT(TR_DEBUG, "Root dir %s is a mounted volume %s", root.path(), volume->volume_name().c_str());
      // A volume already in the list ends the search with false, which also stops mounts that lead
      // back to themselves.
      if (_is_volume_present(list, volume->volume_id())) return false;
      auto dir = std::make_unique<fsmon_root_dir_c>(root, fsmon_root_dir_c::mount_point, index);
      dir->set_mount_dir(mount);
      dir->set_volume(*volume);
      // set_volume must come before this, because the volume's name becomes the new path.
      dir->set_dir_path_and_excludes(dir->volume_name());
      dir->_add_temp_exclude_filt(nullptr);
      list.clear();
      list.push_back(std::move(dir));
      // The root now starts on the mounted volume, so the walk goes on there, and the remaining
      // mounts of the old drive are not looked at.
      return _add_mounted_volumes_in_root_dir(root, volume, mount, list, depth + 1);
    }
    if (path_n::is_file_in_dir(mount.c_str(), root.path(), false, false)) {
      ZKTR_PRINT(TR_DEBUG, "Root dir %s is inside a mounted volume %s", root.path(), volume->volume_name().c_str());
      if (_is_volume_present(list, volume->volume_id())) return false;
      auto dir = std::make_unique<fsmon_root_dir_c>(root, fsmon_root_dir_c::inside_volume, index);
      dir->set_volume(*volume);
      dir->set_mount_dir(mount);
      // Root "C:/mnt/d" with mount "C:/mnt" leaves "/d", which is put below the volume's name.
      dir->set_dir_path_and_excludes(join(dir->volume_name(), root.path() + mount.size()).c_str());
      dir->_add_temp_exclude_filt(nullptr);
      list.clear();
      list.push_back(std::move(dir));
      return _add_mounted_volumes_in_root_dir(root, volume, mount, list, depth + 1);
    }
    // A volume whose mount point is excluded by the root's filters is not added.
    if (path_n::is_file_in_dir(root.path(), mount.c_str(), false, false) &&
        root.is_path_included(mount.c_str(), true, true)) {
      ZKTR_PRINT(TR_DEBUG, "Root dir %s contains a mounted volume %s", root.path(), volume->volume_name().c_str());
      if (utl_n::is_disk_run_mode()) {
        ZKTR_PRINT(TR_DEBUG, "For MSFC 2008, Skip mounted volume for scenario %u", unsigned(_scenario_id));
        continue;
      }
      if (_is_volume_present(list, volume->volume_id())) return false;
      auto dir = std::make_unique<fsmon_root_dir_c>(root, fsmon_root_dir_c::volume_inside, index);
      dir->set_volume(*volume);
      dir->set_mount_dir(mount);
      dir->set_path_prefix(root);
      dir->set_dir_path_and_excludes(dir->volume_name());
      dir->_add_temp_exclude_filt(nullptr);
      list.push_back(std::move(dir));
      if (!_add_mounted_volumes_in_root_dir(root, volume, mount, list, depth + 1)) return false;
    }
  }
  return true;
}

// Takes dir only on success; after false the caller still owns it. Two roots of one volume may not
// lie one inside the other, since _which_root_dir takes the first that matches an event.
bool fsmon_scenario_c::_add_root_dir_to_list(std::unique_ptr<fsmon_root_dir_c>& dir) {
  for (const auto& r : _root_dirs) {
    if (r->volume_id() != dir->volume_id()) continue;
    if (path_n::is_file_in_dir(dir->path(), r->path(), false, true) ||
        path_n::is_file_in_dir(r->path(), dir->path(), false, true))
      return false;
  }
  _root_dirs.push_back(std::move(dir));
  return true;
}

// Resolves and expands the configured roots in turn, counting indexes up from first_index. The
// first root that fails ends the call with false, and the ones before it stay in the list. With
// report unset, failures show only in the result.
bool fsmon_scenario_c::add_dr_to_root_dir_list(fsmon_group_c* group, const std::vector<const root_dir_c*>& roots,
                                               bool register_roots, bool report, uint64_t first_index) {
  ZKTR_ENTRY("fsmon_scenario_c::add_dr_to_root_dir_list");
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  uint64_t next_index = first_index;
  for (const root_dir_c* configured : roots) {
    if (!configured || !configured->path()) continue;
    ZKTR_PRINT(TR_DEBUG, "Root directory %s\n", configured->path());
    const root_dir_c* r = configured;
    std::unique_ptr<root_dir_c> resolved;
    utl_stream_c final_path;
    // The final path is used to find the volume, while the configured one is kept as source_path,
    // by which remove_root_dir and has_root_dir find the root again.
    if (path_n::get_final_path_name(configured->path(), final_path) && final_path.is_not_empty()) {
      resolved = std::make_unique<root_dir_c>(*configured);
      resolved->assign(*configured);
      resolved->set_path(final_path.c_str());
      ZKTR_PRINT(TR_DEBUG, "Root directory %s --> %s\n", configured->path(), resolved->path());
      r = resolved.get();
    }
    const char* path = r->path();
    if (report && !is_letter_path(path) && !fsmon_is_volume_guid_path(path)) {
      _notify("CR00075", {path});
      return false;
    }
    fsmon_drive_c* drive = group ? group->find_drive(path) : nullptr;
    if (!drive) {
      if (report) _notify("CR00076", {path, std::to_string(group ? group->group_id() : _group_id)});
      return false;
    }
    std::vector<std::unique_ptr<fsmon_root_dir_c>> candidates;
    candidates.push_back(std::make_unique<fsmon_root_dir_c>(*r, fsmon_root_dir_c::basic, next_index++));
    candidates.back()->set_volume(*drive);
    if (!_add_mounted_volumes_in_root_dir(*r, drive, drive->drive_name(), candidates, 0)) {
      if (report) _notify("CR00077", {});
      return false;
    }
    for (auto& c : candidates) {
      c->set_source_path(configured->path());
      // The search for mounts needed full paths. From here on the roots hold volume-relative ones,
      // the form in which events name files: "C:/data" becomes "/data".
      c->set_path(volume_relative(c->path()).c_str());
      if (!_add_root_dir_to_list(c)) {
        if (report) _notify("CR00077", {});
        return false;
      }
    }
    // The consolidator gets a configured root once, not once for each of its volumes.
    if (register_roots && _consolidator) _consolidator->add_root_dir(*r);
  }
  return true;
}

// The first root on the volume that includes the name wins. The pointer leads into _root_dirs and
// ends with its root, so _process_rooted runs with the recursive lock already held.
fsmon_scenario_c::fsmon_root_dir_c* fsmon_scenario_c::_which_root_dir(const char* name, uint16_t volume_id,
                                                                      bool is_dir) {
  if (!name) return nullptr;
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  for (auto& r : _root_dirs)
    if (r->volume_id() == volume_id && r->is_path_included(name, is_dir, true)) return r.get();
  return nullptr;
}

// The name carries no volume id, so the roots of all volumes are tried and one name can give
// several pairs. The relative names come out with '/' only and none in front.
std::vector<std::pair<uint64_t, std::string>> fsmon_scenario_c::names_below_roots(const std::string& name) {
  std::vector<std::pair<uint64_t, std::string>> out;
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  for (auto& r : _root_dirs) {
    if (!r->is_path_included(name.c_str(), false, true)) continue;
    uint64_t offset = no_offset;
    char subst[path_n::max_path];
    r->find_event_name_subst(name.c_str(), &offset, subst);
    std::string rel = offset != no_offset ? name.substr(std::min<size_t>(offset, name.size())) : std::string(subst);
    for (char& c : rel)
      if (c == '\\') c = '/';
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    out.emplace_back(r->root_index(), std::move(rel));
  }
  return out;
}

// Finds the root of a drive-letter path. Where several roots hold the path, the one that leaves
// the shortest remainder wins, which is the deepest.
fsmon_scenario_c::fsmon_root_dir_c* fsmon_scenario_c::_which_root_dir(const char* path) {
  ZKTR_ENTRY("fsmon_scenario_c::_which_root_dir");
  if (!is_letter_path(path)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find appropriate root dir: unexpected path [%s]\n", path ? path : "");
    return nullptr;
  }
  const std::string p = standard(path);
  const size_t len = p.size();
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  fsmon_root_dir_c* best = nullptr;
  size_t best_rest = SIZE_MAX;
  for (auto& r : _root_dirs) {
    size_t rest = SIZE_MAX;
    const std::string& mount = r->mount_dir();
    const size_t root_len = r->path_length();
    switch (r->kind()) {
      case fsmon_root_dir_c::basic:
        // For p "C:/data/a.txt" (13) and root "/data" (5), the comparison skips "C:", and 13 - 5 -
        // 3 leaves 5, the length of "a.txt".
        if (std::tolower(static_cast<unsigned char>(r->volume_name()[0])) ==
                std::tolower(static_cast<unsigned char>(p[0])) &&
            path_n::is_file_in_dir(r->path(), p.c_str() + 2, r->is_case_sensitive(), false))
          rest = len - root_len - 3;
        break;
      case fsmon_root_dir_c::inside_volume:
        // Here the mount directory takes the place of the drive: with mount "C:/m", the path
        // "C:/m/d/x" is compared as "/d/x" with a root such as "/d".
        if (!mount.empty() && len > mount.size() && strncasecmp(p.c_str(), mount.c_str(), mount.size()) == 0 &&
            path_n::is_file_in_dir(r->path(), p.c_str() + mount.size(), r->is_case_sensitive(), false))
          rest = len - root_len - mount.size();
        break;
      default:
        // The root is a whole volume, so its mount directory alone decides. The separator test
        // keeps "C:/mnt2/a" from matching the mount "C:/mnt".
        if (!mount.empty() && len > mount.size() + 1 && strncasecmp(p.c_str(), mount.c_str(), mount.size()) == 0 &&
            is_path_sep(p[mount.size()]))
          rest = len - mount.size();
        break;
    }
    // SIZE_MAX stands for no match and cannot win; on a tie the earlier root stays.
    if (rest < best_rest) {
      best_rest = rest;
      best = r.get();
    }
  }
  return best;
}

// Appends to out, so entries already there are kept.
void fsmon_scenario_c::collect_root_dir_infos(std::vector<fsmon_root_dir_s>* out) {
  if (!out) return;
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  for (const auto& r : _root_dirs) {
    fsmon_root_dir_s info;
    info.root_index = r->root_index();
    info.directory = r->path() ? r->path() : "";
    info.volume_name = r->volume_name();
    info.mount_point = r->mount_dir();
    out->push_back(std::move(info));
  }
}

// The caller holds _roots_lock. An empty list gives 0, the same as a single root with index 0, so
// code that wants the next free index tests for an empty list first.
uint64_t fsmon_scenario_c::_max_index_locked() const {
  uint64_t max = 0;
  for (const auto& r : _root_dirs) max = std::max(max, r->root_index());
  return max;
}

// Closes gaps in list order: indexes 0, 2, 2, 5 become 0, 1, 1, 2. The caller holds _roots_lock.
void fsmon_scenario_c::_renumber_locked() {
  // Roots made from one configured root share its index.
  uint64_t next = 0;
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // old, new
  for (auto& r : _root_dirs) {
    uint64_t assigned = UINT64_MAX;
    for (const auto& [old, fresh] : seen)
      if (old == r->root_index()) assigned = fresh;
    if (assigned == UINT64_MAX) {
      assigned = next++;
      seen.emplace_back(r->root_index(), assigned);
    }
    r->set_root_index(assigned);
  }
}

// New indexes start above the highest in use, so those of the present roots stay valid. No message
// is sent on failure.
bool fsmon_scenario_c::add_root_dirs(fsmon_group_c* group, const std::vector<const root_dir_c*>& roots) {
  uint64_t first;
  {
    std::lock_guard<std::recursive_mutex> g(_roots_lock);
    first = _root_dirs.empty() ? 0 : _max_index_locked() + 1;
  }
  return add_dr_to_root_dir_list(group, roots, true, false, first);
}

// Removes the entries made from this path, mounted volumes included, because they share its
// source_path. Gives the index of the last one removed, or -1 if there was none. The other roots
// keep their indexes.
int64_t fsmon_scenario_c::remove_root_dir(const char* path) {
  if (!path) return -1;
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  int64_t index = -1;
  for (auto it = _root_dirs.begin(); it != _root_dirs.end();) {
    if (same_path((*it)->source_path().c_str(), path) || same_path((*it)->path(), path)) {
      index = static_cast<int64_t>((*it)->root_index());
      it = _root_dirs.erase(it);
    } else {
      ++it;
    }
  }
  return index;
}

void fsmon_scenario_c::remove_root_dirs(const std::vector<const root_dir_c*>& roots) {
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  for (const root_dir_c* root : roots) {
    if (!root || !root->path()) continue;
    const int64_t index = remove_root_dir(root->path());
    if (index >= 0 && _consolidator) _consolidator->remove_root_index(static_cast<uint16_t>(index));
  }
  // Renumbering waits for the end of the list, so the indexes found in the loop all belong to one
  // numbering.
  _renumber_locked();
}

void fsmon_scenario_c::change_root_dir_excludes(const std::vector<const root_dir_c*>& changed, bool add) {
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  for (const root_dir_c* root : changed) {
    if (!root || !root->path()) continue;
    for (size_t i = 0; i < root->get_expr_count(root_dir_c::filter_c::dir_path); ++i) {
      // The joined exclude is brought into standard form for _which_root_dir, which accepts
      // drive-letter paths only. An exclude that no root holds is passed over.
      const std::string full = standard(join(root->path(), root->get_expr(root_dir_c::filter_c::dir_path, i)));
      fsmon_root_dir_c* holder = _which_root_dir(full.c_str());
      if (!holder) continue;
      const size_t n = root->path_length();
      if (full.size() <= n) continue;
      const bool match = root->is_case_sensitive() ? std::strncmp(full.c_str(), root->path(), n) == 0
                                                   : strncasecmp(full.c_str(), root->path(), n) == 0;
      if (!match) continue;
      const char* rest = full.c_str() + n;
      while (is_path_sep(*rest)) ++rest;
      if (!*rest) continue;
      if (add)
        holder->_add_expression(root_dir_c::filter_c::dir_path, rest);
      else
        holder->_rem_expression(root_dir_c::filter_c::dir_path, rest);
    }
  }
}

// Compares the configured path exactly, not the volume-relative one, and then the case setting and
// filters have to agree too. The temporary filters must be both absent, or both present and equal.
bool fsmon_scenario_c::has_root_dir(const root_dir_c& root) {
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  for (const auto& r : _root_dirs) {
    if (r->is_case_sensitive() != root.is_case_sensitive() || r->filters_active() != root.filters_active()) continue;
    if (r->source_path() != (root.path() ? root.path() : "")) continue;
    bool same = true;
    for (int k = 0; k < 3 && same; ++k) same = *r->get_filter(k) == *root.get_filter(k);
    const root_dir_c::filter_c* a = r->temp_filter();
    const root_dir_c::filter_c* b = root.temp_filter();
    if (same && (a || b)) same = a && b && *a == *b;
    if (same) return true;
  }
  return false;
}

bool fsmon_scenario_c::has_same_root_dirs(const std::vector<const root_dir_c*>& roots) {
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  if (roots.size() != _root_dirs.size()) return false;
  for (const root_dir_c* r : roots)
    if (!r || !has_root_dir(*r)) return false;
  return true;
}

// The first entry with this index answers, and its path is the volume-relative one. An unknown
// index gives an empty string.
std::string fsmon_scenario_c::get_root_dir_path(uint64_t root_index) {
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  for (const auto& r : _root_dirs)
    if (r->root_index() == root_index) return r->path() ? r->path() : "";
  return "";
}

uint64_t fsmon_scenario_c::get_max_root_dir_index() {
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  return _max_index_locked();
}

size_t fsmon_scenario_c::root_dir_count() {
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  return _root_dirs.size();
}

// The pointers are borrowed and end with their roots; the lock covers only the making of the list.
std::vector<const fsmon_scenario_c::fsmon_root_dir_c*> fsmon_scenario_c::root_dirs() {
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  std::vector<const fsmon_root_dir_c*> out;
  for (const auto& r : _root_dirs) out.push_back(r.get());
  return out;
}

// Makes a root for a volume when no present root takes the event, using the device name kept in
// the registry under "@" and the volume id. Gives null if that value cannot be read. The caller
// holds _roots_lock, which _max_index_locked and the change of the list need.
fsmon_scenario_c::fsmon_root_dir_c* fsmon_scenario_c::_get_vss_root_dir(journal_event_c* e) {
  ZKTR_ENTRY("fsmon_scenario_c::_get_vss_root_dir");
  const uint16_t volume = e->root_index;
  plat::hkey_t key = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\services\\vaze\\Parameters\\autovss",
                         plat::KEY_READ, &key) != 0)
    return nullptr;
  const std::u16string value_name = plat::utf8_to_utf16("@" + std::to_string(volume));
  uint32_t type = 0, size = 0;
  std::u16string device;
  // The first query asks only for the size. Less than one UTF-16 unit or more than 65536 bytes is
  // refused, and the second query then fills size / 2 units.
  if (plat::reg_query_value(key, value_name.c_str(), &type, nullptr, &size) == 0 && size >= 2 && size <= 65536) {
    device.resize(size / 2);
    if (plat::reg_query_value(key, value_name.c_str(), &type, device.data(), &size) != 0) device.clear();
    while (!device.empty() && device.back() == 0) device.pop_back();
  }
  plat::reg_close_key(key);
  if (device.empty()) return nullptr;
  const std::string root_path = "\\\\?\\GLOBALROOT" + plat::utf16_to_utf8(device);
  const uint64_t index = _root_dirs.empty() ? 0 : _max_index_locked() + 1;
  ZKTR_PRINT(TR_DEBUG, "Add new VSS shadow copy for scenario id is %u, root dir %s,event name is %s,volume id is %u",
             unsigned(_scenario_id), root_path.c_str(), e->name, unsigned(volume));
  root_dir_c plain(root_path.c_str(), false);
  auto dir = std::make_unique<fsmon_root_dir_c>(plain, fsmon_root_dir_c::basic, index);
  dir->set_volume(volume, root_path.c_str());
  // The root covers the whole volume, in the volume-relative form of the other roots.
  dir->set_path("/");
  // Keeps the device form, by which remove_shadow_copy_root_dirs finds such roots again.
  dir->set_source_path(root_path.c_str());
  if (_consolidator) _consolidator->add_root_dir(plain);
  _root_dirs.push_back(std::move(dir));
  // The new root has to be in the list by now, because the ordinary lookup decides whether it
  // takes the name. Only then is the volume noted with the owner.
  fsmon_root_dir_c* found = _which_root_dir(e->name, volume, e->is_dir());
  if (found && _owner) _owner->add_autovss_volume(volume, _scenario_id);
  return found;
}

void fsmon_scenario_c::remove_shadow_copy_root_dirs() {
  static constexpr const char* forms[] = {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy",
                                          "\\\\?\\GLOBALROOT/Device/HarddiskVolumeShadowCopy"};
  std::lock_guard<std::recursive_mutex> g(_roots_lock);
  for (auto it = _root_dirs.begin(); it != _root_dirs.end();) {
    const char* name = (*it)->source_path().c_str();
    bool shadow = false;
    // Both forms are 46 characters long, so whatever follows the common name does not matter.
    for (const char* f : forms) shadow = shadow || strncasecmp(name, f, 46) == 0;
    if (shadow) {
      if (_consolidator) _consolidator->remove_root_index(static_cast<uint16_t>((*it)->root_index()));
      it = _root_dirs.erase(it);
    } else {
      ++it;
    }
  }
  _renumber_locked();
}
