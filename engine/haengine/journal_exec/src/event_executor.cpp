/*
 * Turns the names in journal events into file operators on the replica and looks after those
 * operators until they are closed, replaced or dropped. A name is resolved against a configured
 * root or the undo directory; its operator is then found in that root's open-file table, taken
 * back from the replacement list, or created. Opening beyond the process-wide limit closes other
 * files of the same root. In on-file-close mode a closed copy-and-replace operator replaces its
 * target at once or waits in the list, which a background thread retries. The tables, the list and
 * the count have a lock each, and the thread is stopped before the list is emptied.
 */
#include "journal_exec/event_executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "authentication/access_token.h"
#include "executor_internal.h"
#include "journal/journal_event.h"
#include "journal_exec/cd_file_operator.h"
#include "journal_exec/file_operator.h"
#include "notifier/notif_mode.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/last_error.h"
#include "platform/open_file_limit.h"
#include "platform/reparse.h"
#include "platform/signal_stack.h"
#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "platform/win_error.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_handle.h"
#include "utl/file_mode.h"
#include "utl/hlink.h"
#include "utl/program_dirs.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

using namespace executor_internal_n;

namespace {

// The handles the rest of the process needs (transport, spool, journals)
// keep half of the descriptors; the floor keeps a tiny figure usable.
constexpr int limit_floor = 8;
// Halving from 2048 stops here at the latest, and half of 16 is just limit_floor.
constexpr int stdio_floor = 16;
// Upper bound in handle mode: half of 100000 descriptors would be 50000, but the limit stays at
// 16384.
constexpr int handle_limit = 16384;
// The replacement thread never spins, whatever the interval says.
constexpr uint32_t min_round_ms = 10;
// Slept with the list unlocked, so that the executor gets a turn at the list between two
// replacements.
constexpr uint32_t pause_between_operators_ms = 20;

// Process-wide: every executor shares the open-file count.
mtk_plain_mutex_c g_count_lock;
// Open operators of all executors together. Each successful open adds one through _count_up;
// whoever closes or deletes an open operator must give it back through _count_down.
int g_count GUARDED_BY(g_count_lock) = 0;
// Zero means not reckoned yet; a reckoned limit is at least limit_floor.
int g_limit GUARDED_BY(g_count_lock) = 0;
// The configuration the limit was reckoned from (cfg_settings_generation).
uint64_t g_limit_generation GUARDED_BY(g_count_lock) = 0;
// Remembers that IR00042 was sent, so that it is not repeated for each further file while the
// count stays high.
bool g_over_limit GUARDED_BY(g_count_lock) = false;
// False makes the next count change reckon g_low_water anew from the current limit.
bool g_mark_set GUARDED_BY(g_count_lock) = false;
// Three quarters of the limit. The gap between the two keeps a count that hovers at the limit from
// sending a notification at each step.
unsigned g_low_water GUARDED_BY(g_count_lock) = 0;
std::atomic<bool> g_use_handles{true};

// Seconds without use after which flush_open_files may close a file; 60 when the setting is
// absent.
cfg_setting_ct<int64_t> g_keep_open_sec([] {
  cfg_value_c* v = cfg_find_value("KeepOpenfileSec", nullptr);
  return v ? int64_t(v->as_int()) : int64_t{60};
});
// In on-file-close mode, flush_open_files lets this many listed operators stay; 100 when the
// setting is absent.
cfg_setting_ct<unsigned> g_keep_open_number([] {
  cfg_value_c* v = cfg_find_value("KeepOpenfileNumber", nullptr);
  return v ? unsigned(v->as_uint()) : 100u;
});

}  // namespace

// Without a callback the notification goes to the error trace, with its first parameter only.
void executor_internal_n::notify(notify_fn fn, void* context, uint32_t scenario_id, uint64_t host_index,
                                 const char* id, const std::vector<std::string>& params) {
  ZKTR_ENTRY("executor_internal_n::notify");
  if (fn) {
    fn(context, scenario_id, host_index, id, params);
    return;
  }
  ZKTR_PRINT(TR_ERROR, "Scenario %u host %llu: %s %s\n", scenario_id, static_cast<unsigned long long>(host_index), id,
             params.empty() ? "" : params[0].c_str());
}

// Returns 0 when the file cannot be opened or examined. O_NONBLOCK keeps the open from waiting for
// a writer when the name is a FIFO.
uint32_t executor_internal_n::disk_mode(const replica_place_c& place) {
  // A named stream has its file's mode.
  const int fd = file_operator_c::owner_of(place).open(O_RDONLY | O_NONBLOCK, 0, false);
  if (fd < 0) return 0;
  struct stat st {};
  uint32_t mode = 0;
  if (plat::fs().fstat(fd, &st) == 0) {
    // Falls back to 0 when the attribute is missing or has another size; the mode then comes from
    // st_mode with no kept word.
    uint32_t kept = 0;
    // The file layer's attribute word beside the POSIX bits.
    if (::fgetxattr(fd, "user.zk.attributes", &kept, sizeof kept) != ssize_t(sizeof kept)) kept = 0;
    file_mode_c m;
    m.set_hostmode(zk_attributes_of(kept, st.st_mode, false));
    mode = m.mode();
  }
  ::close(fd);
  return mode;
}

// ===== rd_open_files_hash_c

rd_open_files_hash_c::~rd_open_files_hash_c() {
  // The table owns its operators. The open-file count is not lowered here, so clear() and
  // close_all_open_files() count the open ones and empty the table themselves.
  for (auto& [path, op] : files) delete op;
}

file_operator_c* rd_open_files_hash_c::find(const std::string& path) const {
  const auto it = files.find(path);
  return it == files.end() ? nullptr : it->second;
}

// Overwrites an entry of the same path without deleting its operator, so callers look the path up
// first and insert only when it is absent.
void rd_open_files_hash_c::insert(file_operator_c* op) { files[op->path()] = op; }

// Unlists without deleting: ownership goes to the caller. The pointer is compared too, so another
// operator listed under the same path stays where it is.
void rd_open_files_hash_c::take(file_operator_c* op) {
  const auto it = files.find(op->path());
  if (it != files.end() && it->second == op) files.erase(it);
}

// ===== construction

event_executor_c::event_executor_c(scenario_conf_c* conf, uint64_t host_index)
    : _replacement_list(std::make_unique<file_op_list_c>()),
      _hlinks(std::make_unique<hlink_manager_c>()),
      _conf(conf),
      _host_index(host_index) {
  ZKTR_ENTRY("event_executor_c::event_executor_c");
  // Must be set before _load_scenario_settings, which sizes _temporary_dirs by it.
  _root_count = conf ? conf->master_root_dir_count() : 0;
  _load_scenario_settings();
  for (uint64_t i = 0; i < _root_count; ++i) _tables.push_back(std::make_unique<rd_open_files_hash_c>(i));
  // One more table beside those of the roots, for files addressed by full path such as the saved
  // files of undo records.
  _tables.push_back(std::make_unique<rd_open_files_hash_c>(full_path_root));
  // Comes after the settings are loaded, since both the mode and the retry interval are read from
  // them.
  if (_on_file_close) _start_replace_thread();
  g_use_handles = cfg_get_bool("UseWin32APIForJournalExec", true);
  // The run mode (write-through in disk mode) is read once per process, here
  // rather than at the first file a journal opens.
  utl_n::is_disk_run_mode();
  mtk_plain_lock_c hold(g_count_lock);
  // Reckoned anew when the configuration was read again (a test's own).
  if (g_limit == 0 || g_limit_generation != cfg_settings_generation()) {
    g_limit_generation = cfg_settings_generation();
    g_mark_set = false;  // the low-water mark follows the limit
    // Capped at 2^30 so that a huge or unlimited descriptor limit still fits an int. A limit of
    // 1024 gives a room of 512.
    const int room = static_cast<int>(std::min<uint32_t>(plat::open_file_limit() / 2, 1u << 30));
    if (g_use_handles) {
      // A room of 512 is taken as it is, while a room of 3 is raised to 8.
      g_limit = std::max(limit_floor, std::min(handle_limit, room));
    } else {
      // With a room of 512, n goes 2048, 1024, 512 and the limit becomes 256.
      int n = 2048;
      while (n > room && n > stdio_floor) n /= 2;
      g_limit = std::max(limit_floor, n / 2);
    }
    ZKTR_PRINT(TR_DEBUG, "Maximum open files is %d\n", g_limit);
  }
}

event_executor_c::~event_executor_c() {
  // Ends the replacement thread and deletes the operators first, so that none still works in the
  // directories removed below.
  clear();
  // The temporary directories of every root go with the executor.
  for (uint64_t i = 0; i < _temporary_dirs.size(); ++i) {
    if (_temporary_dirs[i].empty()) continue;
    std::string host;
    if (!plat::map_engine_path(_root_path(i), &host, false)) continue;
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    replica_place_c dir(host, cd_file_operator_c::temporary_dir_name);
    std::string leaf;
    // Everything below goes through the parent's descriptor and the leaf name, so the path is not
    // walked again between the steps.
    const int parent = dir.open_parent(false, &leaf);
    if (parent < 0) continue;
    // Only an empty directory is left by clear(); a stray entry goes too.
    if (plat::fs().unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0 && errno == ENOTEMPTY) {
      // O_NOFOLLOW makes a symbolic link of this name fail to open, so the entries of a directory
      // it points to are not deleted.
      const int fd = plat::fs().openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      // After a successful fdopendir the descriptor belongs to the stream and closedir closes it;
      // only when that call fails must it be closed by hand.
      if (DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr) {
        // The names are gathered before anything is deleted, because it is unspecified how readdir
        // treats entries that change during the walk.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d))
          if (e->d_type != DT_DIR) names.emplace_back(e->d_name);
        for (const std::string& n : names) plat::fs().unlinkat(::dirfd(d), n.c_str(), 0);
        ::closedir(d);
      } else if (fd >= 0) {
        ::close(fd);
      }
      // Succeeds only when the directory is empty now. Subdirectories were passed over above, so
      // one of those keeps the directory in place.
      plat::fs().unlinkat(parent, leaf.c_str(), AT_REMOVEDIR);
    }
    ::close(parent);
  }
  mtk_plain_lock_c hold(_tables_lock);
  _tables.clear();
  clear_observers();
}

// Callback and context are two plain fields set without a lock, while _notify also runs on the
// replacement thread; set them before notifications can arise there.
void event_executor_c::set_notify(notify_fn fn, void* context) {
  _notify_fn = fn;
  _notify_context = context;
}

// Returns false without a configuration and then leaves every setting as it was. A lookup that
// fails gives 0 for that setting and does not fail the load.
bool event_executor_c::_load_scenario_settings() {
  ZKTR_ENTRY("event_executor_c::_load_scenario_settings");
  if (!_conf) return false;
  vkf_value_c v;
  _conf->get_scenario_data(scenario_row::scenario_id, v);
  _scenario_id = v.lookup_failed() ? 0 : v.as_uint();
  const std::string mode_name = _conf->scenario_text(scenario_row::replication_mode);
  // An empty mode name leaves this false, which means direct operators and no replacement thread.
  _on_file_close = !mode_name.empty() && vkf_enum_index_by_name(vkf_enum_index_of("ReplicationMode"),
                                                                mode_name.c_str()) == static_cast<int64_t>(VKF_REPL_ON_FILE_CLOSE);
  vkf_value_c attempts;
  _conf->get_host_data(host_row::num_unsucc_attempts, _host_index, attempts);
  _unsuccessful_attempts = attempts.lookup_failed() ? 0 : attempts.as_uint();
  vkf_value_c interval;
  _conf->get_host_data(host_row::unsucc_attempts_timeout, _host_index, interval);
  // In milliseconds; _replace_thread_func raises 0 or a tiny value to min_round_ms.
  _attempt_interval = interval.lookup_failed() ? 0 : interval.as_uint();
  _replicate_compression = _conf->scenario_flag(scenario_row::replicate_compress_attr);
  // One entry for each root, so the vector can be indexed by root index. A root without a path
  // keeps an empty entry, which the destructor skips.
  _temporary_dirs.assign(_root_count, std::string());
  for (uint64_t i = 0; i < _root_count; ++i) {
    std::string root = _root_path(i);
    // "C:/" and ".zktmp" give "C:/.zktmp".
    while (!root.empty() && is_sep(root.back())) root.pop_back();
    if (!root.empty()) _temporary_dirs[i] = root + "/.zktmp";
  }
  const bool build_acl = _conf->scenario_flag(scenario_row::build_acl);
  bool privileged = false;
  {
    // The token lock covers the privilege query only, not the configuration lookups around it.
    mtk_lock_c token(&current_process_access_token_n::token_lock());
    privileged = current_process_access_token_n::is_privilege_enabled(security_privilege);
  }
  // Needs both the scenario's flag and the security privilege enabled in the process token; either
  // one alone leaves it off.
  _system_acl = build_acl && privileged;
  return true;
}

// ===== names

std::string event_executor_c::_root_path(uint64_t root_index) {
  const char* p = _conf ? _conf->get_root_dir_path(root_index, _host_index) : nullptr;
  return p ? std::string(p) : std::string();
}

// Joins the root's path and a relative name into out, which must have room for max_path bytes.
// With full_path_root the name is taken as the whole path. False leaves out untouched.
bool event_executor_c::_combine_full_name(const char* name, uint64_t root_index, char* out) {
  ZKTR_ENTRY("event_executor_c::_combine_full_name");
  if (!name || !out) return false;
  // Drops one leading separator only, so that "/a" and "a" give the same path.
  if (is_sep(*name)) ++name;
  std::string full;
  if (root_index == full_path_root) {
    full = name;
  } else {
    std::string root = _root_path(root_index);
    if (root.empty()) {
      ZKTR_PRINT(TR_ERROR, "Unable to retrieve root dir path from configuration: root index %d, host index %d.\n",
                 static_cast<int>(root_index), static_cast<int>(_host_index));
      return false;
    }
    // "C:/" and "name" give "C:/name", never "C://name".
    while (!root.empty() && is_sep(root.back())) root.pop_back();
    // An empty name means the root itself. The loop above cut "C:/" down to "C:", which needs its
    // slash back to mean the drive's root; "D:/data/" simply becomes "D:/data".
    full = *name ? root + "/" + name : (root.size() == 2 && root[1] == ':' ? root + "/" : root);
  }
  // A length equal to max_path is refused as well, because the terminating zero needs a byte.
  if (full.size() >= max_path) return false;
  std::memcpy(out, full.c_str(), full.size() + 1);
  return true;
}

// Finds the deepest root that holds the path: with roots "C:/data" and "C:/data/sql", the path
// "C:/data/sql/x" belongs to the second. The outputs count only when the result is true.
bool event_executor_c::find_root_path(const char* path, uint64_t* root_index, std::string* root_path) {
  ZKTR_ENTRY("event_executor_c::find_root_path");
  if (!path) return false;
  *root_index = ~uint64_t{0};
  std::string found;
  const std::string p(path);
  for (uint64_t i = 0; i < _root_count; ++i) {
    const std::string root = _root_path(i);
    // A root without a path ends the whole search, even if an earlier root has matched already.
    if (root.empty()) {
      ZKTR_PRINT(TR_ERROR, "Unable to retrieve root dir path from configuration: root index %d, host index %d.\n",
                 static_cast<int>(i), static_cast<int>(_host_index));
      return false;
    }
    // The comparison is strict, so of two roots with equally long paths the lower index wins.
    if (lies_inside(p, root) && (*root_index == ~uint64_t{0} || root.size() > found.size())) {
      *root_index = i;
      found = root;
    }
  }
  if (root_path) *root_path = found;
  ZKTR_PRINT(TR_DEBUG, "event_executor_c::find_root_path: %s out_root_dir:%s index:%d", path, found.c_str(),
             static_cast<int>(*root_index));
  return *root_index != ~uint64_t{0};
}

// Turns an event's name into a full engine path, a normalised relative name and, when locate is
// set, a place on the host. With full_path_root only names beneath the undo directory are
// accepted. A refusal sets both the platform's last error and _last_error.
bool event_executor_c::_resolve(const char* name, size_t length, uint64_t root_index, resolved_s* out, const char* what,
                                bool locate) {
  ZKTR_ENTRY("event_executor_c::_resolve");
  std::string rel;
  // SIZE_MAX means the name is simply zero-terminated. With a given length, a zero byte inside the
  // name makes strlen come out shorter, and the name is refused instead of being cut.
  const bool whole = name && (length == SIZE_MAX || std::strlen(name) == length);
  if (root_index == full_path_root && whole && !_undo_dir.empty()) {
    // The saved files of undo records, never anything outside the undo directory.
    std::string full(name);
    // A full path may arrive with a separator in front: "/C:/undo/7/a" fails the first try and is
    // tried again as "C:/undo/7/a".
    if (!undo_place(full, &out->place) && !full.empty() && (full[0] == '/' || full[0] == '\\')) full.erase(0, 1);
    if (undo_place(full, &out->place)) {
      out->full = _undo_dir + "/" + out->place.rel();
      out->root_index = full_path_root;
      out->rel = out->place.rel();
      out->placed = true;
      return true;
    }
  }
  // Reached with full_path_root only when the undo directory did not claim the name, hence the
  // refusal without a further look.
  if (root_index == full_path_root || !whole || !replica_place_c::normalise_name(name, &rel)) {
    ZKTR_PRINT(TR_ERROR, "Refused name for %s event on %s root index %d\n", what, name ? name : "",
               static_cast<int>(root_index));
    plat::set_last_error(plat::ERROR_PATH_NOT_FOUND);
    _last_error = plat::ERROR_PATH_NOT_FOUND;
    return false;
  }
  char full[max_path];
  if (!_combine_full_name(rel.c_str(), root_index, full)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to combine full path for %s event execution on %s root index %d\n", what, name,
               static_cast<int>(root_index));
    plat::set_last_error(plat::ERROR_PATH_NOT_FOUND);
    _last_error = plat::ERROR_PATH_NOT_FOUND;
    return false;
  }
  out->full = full;
  out->root_index = root_index;
  out->rel = std::move(rel);
  out->placed = false;
  // With locate off the place stays unset. An operator that is already open needs none, so the
  // open methods call _locate only when they must take or create one.
  return !locate || _locate(out);
}

// Keeps the directory with forward slashes and no trailing one, the form undo_place relies on when
// it cuts the prefix off. An empty result switches undo names off.
void event_executor_c::set_undo_directory(const std::string& engine_path) {
  _undo_dir = engine_path;
  for (char& c : _undo_dir)
    if (c == '\\') c = '/';
  while (!_undo_dir.empty() && _undo_dir.back() == '/') _undo_dir.pop_back();
}

bool event_executor_c::undo_place(const std::string& engine_path, replica_place_c* place) {
  if (_undo_dir.empty()) return false;
  std::string path = engine_path;
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string rel;
  // The one character after the directory's name is its separator: with "C:/undo", the path
  // "C:/undo/7/a" leaves "7/a". The rest must normalise to a name that is not empty, so the
  // directory itself is no valid place.
  if (!lies_inside(path, _undo_dir) || !replica_place_c::normalise_name(path.substr(_undo_dir.size() + 1), &rel) ||
      rel.empty())
    return false;
  std::string host;
  if (!plat::map_engine_path(_undo_dir, &host, true)) return false;
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  *place = replica_place_c(host, rel);
  return true;
}

// Accepts the same names as _resolve. On failure neither output is written.
bool event_executor_c::place_of(const char* name, uint64_t root_index, std::string* full, replica_place_c* place) {
  resolved_s where;
  if (!_resolve(name, SIZE_MAX, root_index, &where, "Undo")) return false;
  *full = where.full;
  *place = where.place;
  return true;
}

// Maps the root to a host path once; the placed flag makes further calls free and keeps the place
// undo_place has filled in.
bool event_executor_c::_locate(resolved_s* where) {
  if (where->placed) return true;
  std::string host;
  if (!plat::map_engine_path(_root_path(where->root_index), &host, true)) {
    _last_error = plat::ERROR_PATH_NOT_FOUND;
    plat::set_last_error(_last_error);
    return false;
  }
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  where->place = replica_place_c(host, where->rel);
  where->placed = true;
  return true;
}

// The root of such a place is empty and the whole host path is its relative part.
// _create_file_operator_instance gives a place with an empty root a direct operator.
bool event_executor_c::_place_of_full_path(const char* full_path, replica_place_c* out) {
  std::string host;
  if (!full_path || !*full_path || !plat::map_engine_path(full_path, &host, false)) return false;
  *out = replica_place_c(std::string(), host);
  return true;
}

// Root "C:/data" and path "C:/data/a/b" give "a/b". Operators of full_path_root, and those whose
// root path is missing or longer than the path, give the path unchanged.
std::string event_executor_c::_relative_name(const file_operator_c* op) {
  if (op->root_index() == full_path_root) return op->path();
  const std::string root = _root_path(op->root_index());
  const std::string& p = op->path();
  if (root.empty() || p.size() < root.size()) return p;
  size_t at = root.size();
  // The separator is skipped only when the root does not end in one: "C:/" has counted it in its
  // own length already.
  if (!is_sep(root.back()) && at < p.size() && is_sep(p[at])) ++at;
  return p.substr(at);
}

// ===== observers and notifications

void event_executor_c::update_observers(journal_event_c* event, uint64_t time) {
  ZKTR_ENTRY("event_executor_c::update_observers");
  journal_observer_subject_c::update_observers(event, time);
}

// The close event carries the name relative to the root, whereas the open event carries the full
// path.
void event_executor_c::_announce_close(file_operator_c* op) {
  close_event_c ev(_relative_name(op).c_str(), static_cast<uint16_t>(op->root_index()), now_s());
  update_observers(&ev, now_s());
}

void event_executor_c::_notify(const char* id, const std::vector<std::string>& params) {
  ZKTR_ENTRY("event_executor_c::_notify");
  executor_internal_n::notify(_notify_fn, _notify_context, _scenario_id, _host_index, id, params);
}

void event_executor_c::_notification(uint8_t type, uint8_t action, uint64_t handle, bool is_dir,
                                     const std::string& path, const std::string& second) {
  notif_event_record_s r;
  r.handle = handle;
  r.type = type;
  r.action = action;
  r.is_dir = is_dir ? 1 : 0;
  r.path = path;
  r.second_path = second;
  notif_mode_n::add_new_notification_event(_scenario_id, _host_index, r);
}

// ===== the count

void event_executor_c::_count_up() {
  // The notification is chosen under the lock but sent after it is released, so a callback may ask
  // for process_open_file_count without blocking on g_count_lock.
  const char* id = nullptr;
  int count;
  {
    mtk_plain_lock_c hold(g_count_lock);
    count = ++g_count;
    if (!g_mark_set) {
      g_low_water = static_cast<unsigned>(g_limit) * 3u / 4u;
      g_mark_set = true;
    }
    if (!g_over_limit && static_cast<unsigned>(count) >= static_cast<unsigned>(g_limit)) {
      g_over_limit = true;
      id = "IR00042";
    }
  }
  if (id) _notify(id, {std::to_string(count)});
}

void event_executor_c::_count_down(int n) {
  const char* id = nullptr;
  int count;
  {
    mtk_plain_lock_c hold(g_count_lock);
    g_count -= n;
    // Keeps a surplus decrement from leaving the count negative, which would let later opens pass
    // the limit unnoticed.
    if (g_count < 0) g_count = 0;
    count = g_count;
    if (!g_mark_set) {
      g_low_water = static_cast<unsigned>(g_limit) * 3u / 4u;
      g_mark_set = true;
    }
    // With a limit of 100, IR00042 goes out when the count reaches 100 and IR00041 when it has
    // fallen to 75; in between nothing is sent.
    if (g_over_limit && static_cast<unsigned>(count) <= g_low_water) {
      g_over_limit = false;
      id = "IR00041";
    }
  }
  if (id) _notify(id, {std::to_string(count)});
}

int event_executor_c::process_open_file_count() {
  mtk_plain_lock_c hold(g_count_lock);
  return g_count;
}

int event_executor_c::process_open_file_limit() {
  mtk_plain_lock_c hold(g_count_lock);
  return g_limit;
}

// ===== tables

rd_open_files_hash_c* event_executor_c::_find_open_files_table(uint64_t root_index) {
  for (auto& t : _tables)
    if (t->root_index == root_index) return t.get();
  return nullptr;
}

file_operator_c* event_executor_c::_find_open_file(const std::string& full_path, uint64_t root_index) {
  rd_open_files_hash_c* t = _find_open_files_table(root_index);
  return t ? t->find(full_path) : nullptr;
}

size_t event_executor_c::_num_open_files() {
  mtk_plain_lock_c hold(_tables_lock);
  size_t n = 0;
  for (auto& t : _tables) n += t->num();
  return n;
}

// Takes no lock and leaves the operator listed, so the pointer holds only while the replacement
// thread cannot delete it. Use _take_pending to go on working with an operator.
file_operator_c* event_executor_c::_find_pending(const std::string& full_path, uint64_t root_index) {
  return _replacement_list->find_nm(full_path, static_cast<int64_t>(root_index));
}

// Search and removal happen under one lock, so the replacement thread cannot delete the operator
// in between. The caller owns the result, or gets null when nothing waits for this path.
file_operator_c* event_executor_c::_take_pending(const std::string& full_path, uint64_t root_index) {
  mtk_plain_lock_c hold(_replacement_list->lock());
  file_operator_c* op = _replacement_list->find_nm(full_path, static_cast<int64_t>(root_index));
  if (op) _replacement_list->remove_cur(op);
  return op;
}

// Forgets the operators of a path whose entry has been replaced by another, in both the table and
// the replacement list. For a directory this takes in what lies beneath: replacing "C:/d" also
// drops "C:/d/x".
void event_executor_c::_drop_replaced(const std::string& full_path, uint64_t root_index, bool is_dir) {
  ZKTR_ENTRY("event_executor_c::_drop_replaced");
  auto at = [&](const std::string& path) {
    return path == full_path || (is_dir && lies_beneath(path, full_path));
  };
  // Collected first and taken out afterwards, since take erases from the map the first loop walks.
  std::vector<file_operator_c*> stale;
  if (rd_open_files_hash_c* t = _find_open_files_table(root_index)) {
    for (auto& [path, op] : t->files)
      if (at(path)) stale.push_back(op);
    for (file_operator_c* op : stale) {
      t->take(op);
      // These operators are deleted without passing through _close_op, so the count must be
      // lowered here.
      if (op->is_open()) _count_down(1);
    }
  }
  {
    mtk_plain_lock_c hold(_replacement_list->lock());
    std::vector<file_operator_c*> pending;
    for (auto& [op, added] : *_replacement_list)
      if (op->root_index() == root_index && at(op->path())) pending.push_back(op);
    for (file_operator_c* op : pending) _replacement_list->remove_cur(op);
    stale.insert(stale.end(), pending.begin(), pending.end());
  }
  // Deleted without a close: a close would set the old entry's time on the new one.
  for (file_operator_c* op : stale) {
    ZKTR_PRINT(TR_DEBUG, "Changes of the replaced %s are dropped\n", op->path().c_str());
    delete op;
  }
}

size_t event_executor_c::pending_replacements() {
  mtk_plain_lock_c hold(_replacement_list->lock());
  return _replacement_list->size();
}

bool event_executor_c::_build_acl() {
  return _conf && _conf->scenario_flag(scenario_row::build_acl);
}

// True when the operator is done with (replaced, or deleted); false leaves a
// copy-and-replace operator to wait in the replacement list.
bool event_executor_c::_replace_now(file_operator_c* op, bool delay) {
  ZKTR_ENTRY("event_executor_c::_replace_now");
  if (!op) return true;
  // Stays null outside on-file-close mode and for direct operators; both are deleted below as
  // finished.
  auto* cd = _on_file_close ? dynamic_cast<cd_file_operator_c*>(op) : nullptr;
  if (!cd) {
    // A direct operator has changed its target already; in the replacement
    // list it would be tried forever and never succeed.
    if (_on_file_close) ZKTR_PRINT(TR_DEBUG, "Direct operator of %s needs no replacement\n", op->path().c_str());
    delete op;
    return true;
  }
  // With delay set the replacement is not even tried. On false the operator still lives and the
  // caller must queue it.
  if (delay || !cd->replace(_build_acl())) return false;
  // Only a newly created file is announced here; _replace_round announces updates as well. The
  // event is built before the delete because it reads the operator's path and size.
  if (cd->was_created()) {
    whole_file_create_c ev(cd->path().c_str(), static_cast<uint16_t>(cd->root_index()), cd->total_write());
    update_observers(&ev, now_s());
  }
  delete cd;
  return true;
}

// The caller must hold the list's lock. The static cast holds because _replace_now returns false
// for copy-and-replace operators only. The list owns the operator from here on.
void event_executor_c::_queue_replacement(file_operator_c* op, bool delay) {
  ZKTR_ENTRY("event_executor_c::_queue_replacement");
  auto* cd = static_cast<cd_file_operator_c*>(op);
  ZKTR_PRINT(TR_DEBUG, "Delaying replacement for %s\n", cd->path().c_str());
  if (delay) cd->set_delay(cd_file_operator_c::new_file_delay);
  _replacement_list->append(cd, static_cast<int64_t>(now_s()));
}

// Consumes the operator: afterwards it is deleted or listed, and the caller must not touch it. The
// replacement is tried before the list is locked, so a slow one does not hold up other users of
// the list.
void event_executor_c::_replace(file_operator_c* op, bool delay) {
  if (_replace_now(op, delay)) return;
  mtk_plain_lock_c hold(_replacement_list->lock());
  _queue_replacement(op, delay);
}

// The same for a caller that already holds the list's lock; nothing is locked here.
void event_executor_c::_replace_listed(file_operator_c* op, bool delay) {
  if (!_replace_now(op, delay)) _queue_replacement(op, delay);
}

void event_executor_c::_start_replace_thread() {
  ZKTR_ENTRY("event_executor_c::_start_replace_thread");
  // Assigning to a std::thread that is still joinable ends the process, so an earlier thread is
  // joined first.
  _stop_replace_thread();
  if (!_on_file_close) return;
  {
    mtk_plain_lock_c hold(_replace_event_lock);
    // An earlier stop left the flag true, and the new thread would end at once.
    _replace_stop = false;
  }
  _replace_thread = std::thread([this] {
    plat::signal_stack_c signal_stack;
    pthread_setname_np(pthread_self(), "Replacement");
    _replace_thread_func();
  });
}

// May be called repeatedly: without a running thread it does nothing. The caller must not hold the
// list's lock, as the join waits for a thread that may be waiting for that very lock.
void event_executor_c::_stop_replace_thread() {
  if (!_replace_thread.joinable()) return;
  {
    mtk_plain_lock_c hold(_replace_event_lock);
    _replace_stop = true;
  }
  _replace_event.notify_all();
  _replace_thread.join();
}

void event_executor_c::_replace_thread_func() {
  ZKTR_ENTRY("event_executor_c::_replace_thread_func");
  // Read once for the thread's whole life; a later change of the setting takes effect when the
  // thread is started again.
  const bool build_acl = _build_acl();
  const auto interval = std::chrono::milliseconds(std::max(_attempt_interval, min_round_ms));
  _replace_event_lock.lock();
  while (!_replace_stop) {
    // The wait releases the lock and takes it back before returning. A stop wakes it early and
    // leaves the loop with the lock held, which the unlock at the end expects.
    if (_replace_event.wait_for(_replace_event_lock, interval,
                                [this]() REQUIRES(_replace_event_lock) { return _replace_stop; }))
      break;
    // Must be free during the round, both because the round locks it to look at the stop flag and
    // because _stop_replace_thread needs it to set that flag.
    _replace_event_lock.unlock();
    _replace_round(build_acl);
    _replace_event_lock.lock();
  }
  _replace_event_lock.unlock();
}

// Runs a single pass on the caller's own thread, without waiting for the interval.
void event_executor_c::replace_round() { _replace_round(_build_acl()); }

// Goes once through the waiting operators. The list stays locked during each attempt and is
// released only for the pause between two of them.
void event_executor_c::_replace_round(bool build_acl) {
  ZKTR_ENTRY("event_executor_c::_replace_round");
  _replacement_list->lock().lock();
  file_operator_c* op = _replacement_list->visit_first();
  while (op) {
    auto* cd = dynamic_cast<cd_file_operator_c*>(op);
    bool removed = false;
    if (!cd) {
      // Nothing but copy-and-replace operators is ever retried.
      _replacement_list->remove_cur(op);
      delete op;
      removed = true;
    } else if (cd->count_down_delay()) {
      // An operator whose delay has not run out is passed over and stays listed for a later round.
      if (cd->replace(build_acl)) {
        const uint64_t now = now_s();
        if (cd->was_created()) {
          whole_file_create_c ev(cd->path().c_str(), static_cast<uint16_t>(cd->root_index()), cd->total_write());
          update_observers(&ev, now);
        } else {
          whole_file_update_c ev(cd->path().c_str(), static_cast<uint16_t>(cd->root_index()),
                                 static_cast<uint32_t>(cd->total_write()));
          update_observers(&ev, now);
        }
        // Past the configured number of attempts the trouble may have been reported as IR00040, so
        // the success is reported too; otherwise it is only traced.
        if (cd->get_replace_attempts() > _unsuccessful_attempts)
          _notify("SR00038", {cd->path()});
        else
          ZKTR_PRINT(TR_DEBUG, "Replacement for %s is successful\n", cd->path().c_str());
        _replacement_list->remove_cur(cd);
        delete cd;
        removed = true;
      } else if (cd->get_replace_attempts() == _unsuccessful_attempts) {
        // Sent only while the count equals the configured number, so a higher count does not
        // repeat it. With 3 attempts at 500 ms the text says 1 second, as 1500 / 1000 is rounded
        // down. The product is formed in 64 bits so that it cannot overflow.
        const uint64_t seconds = uint64_t{_unsuccessful_attempts} * _attempt_interval / 1000;
        _notify("IR00040", {cd->path(), std::to_string(seconds)});
      }
    }
    // A removal has moved the visiting position already; calling visit_next then would step over
    // an operator.
    op = removed ? _replacement_list->visiting() : _replacement_list->visit_next();
    if (!op) break;
    {
      // Looked at after each operator, so a stop need not wait for the rest of a long list. It is
      // taken while the list's lock is held, so no code may lock in the opposite order.
      mtk_plain_lock_c stop(_replace_event_lock);
      if (_replace_stop) break;
    }
    // The executor may take operators out meanwhile; remove_cur keeps the
    // visiting position valid.
    _replacement_list->lock().unlock();
    plat::sleep_for_ms(pause_between_operators_ms);
    _replacement_list->lock().lock();
    // Fetched again because the operator read before the pause may have been taken out and deleted
    // meanwhile.
    op = _replacement_list->visiting();
  }
  // Every way out of the loop arrives here with the lock held.
  _replacement_list->lock().unlock();
}

std::unique_ptr<file_operator_c> event_executor_c::_create_file_operator_instance(const resolved_s& where,
                                                                                  uint64_t root_index,
                                                                                  void* transaction) {
  // A named stream ("f.txt:s") has no copy of its own: it is changed in place.
  const std::string& rel = where.place.rel();
  // Only the last component is searched for a colon, so one in a directory's name does not count:
  // "d/f.txt:s" is a stream, "d:s/f.txt" is not.
  const size_t slash = rel.rfind('/');
  const bool stream = rel.find(':', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
  // The index check also keeps _temporary_dirs from being read past its end. When any condition
  // fails, the file is changed directly.
  if (_on_file_close && !_temporary_dirs.empty() && root_index != full_path_root && root_index < _root_count &&
      !stream && !where.place.root().empty())
    return std::make_unique<cd_file_operator_c>(where.full.c_str(), where.place, _temporary_dirs[root_index],
                                                static_cast<uint32_t>(root_index), _system_acl, transaction);
  return std::make_unique<reg_file_operator_c>(where.full.c_str(), where.place, static_cast<uint32_t>(root_index),
                                               _system_acl, transaction);
}

// Returns an open operator that the table owns, or null with the last error set. It takes no lock
// itself; _open_for_write is the variant that locks the tables.
file_operator_c* event_executor_c::_open_file(resolved_s& where, uint64_t root_index, void* transaction, bool* created,
                                              bool announce) {
  ZKTR_ENTRY("event_executor_c::_open_file");
  rd_open_files_hash_c* table = _find_open_files_table(root_index);
  if (!table) {
    plat::set_last_error(plat::ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  file_operator_c* op = table->find(where.full);
  const bool in_table = op != nullptr;
  if (op) {
    op->set_last_use(static_cast<int64_t>(now_s()));
    if (created) *created = false;
    // Already open: it is neither announced nor counted again.
    if (op->is_open()) return op;
  }
  // A listed but closed operator counts as not created. One taken back from the replacement list
  // does count as created here, although its file is not new.
  if (created) *created = !in_table;
  if (!op && !_locate(&where)) return nullptr;
  if (!op) {
    // A waiting operator is used again, so that new writes join the changes it has collected
    // instead of a second operator being made for the same path.
    op = _take_pending(where.full, root_index);
    if (!op) op = _create_file_operator_instance(where, root_index, transaction).release();
    op->set_last_use(static_cast<int64_t>(now_s()));
  }
  if (!op->open()) {
    // Read before the delete, as the error is kept in the operator.
    plat::set_last_error(op->last_error());
    // Must come before the delete, or the table would keep a dangling pointer.
    if (in_table) table->take(op);
    delete op;
    return nullptr;
  }
  if (announce) {
    open_event_c ev(where.full.c_str(), static_cast<uint16_t>(root_index));
    update_observers(&ev, now_s());
  }
  if (!in_table) table->insert(op);
  _count_up();
  _close_for_room(_room_for(table, op));
  return op;
}

// The tables change on the executor's thread only (a clear or a close of all
// takes the executor off its pool first): an operator found here stays listed
// while this thread opens and writes it, and the lock, which guards the
// tables against readers on other threads, is held only to look and to list.
file_operator_c* event_executor_c::_open_for_write(resolved_s& where, uint64_t root_index) {
  // Follows the same steps as _open_file, but holds the table lock only in short stretches and
  // announces each open it performs.
  ZKTR_ENTRY("event_executor_c::_open_for_write");
  file_operator_c* op;
  bool in_table;
  {
    mtk_plain_lock_c hold(_tables_lock);
    rd_open_files_hash_c* table = _find_open_files_table(root_index);
    if (!table) {
      plat::set_last_error(plat::ERROR_PATH_NOT_FOUND);
      return nullptr;
    }
    op = table->find(where.full);
    in_table = op != nullptr;
    if (op) {
      op->set_last_use(static_cast<int64_t>(now_s()));
      if (op->is_open()) return op;
    }
  }
  if (!op) {
    if (!_locate(&where)) return nullptr;
    op = _take_pending(where.full, root_index);
    if (!op) op = _create_file_operator_instance(where, root_index, nullptr).release();
    op->set_last_use(static_cast<int64_t>(now_s()));
  }
  if (!op->open()) {
    plat::set_last_error(op->last_error());
    if (in_table) {
      mtk_plain_lock_c hold(_tables_lock);
      // The table is looked up again because the lock was released in between.
      if (rd_open_files_hash_c* table = _find_open_files_table(root_index)) table->take(op);
    }
    delete op;
    return nullptr;
  }
  open_event_c ev(where.full.c_str(), static_cast<uint16_t>(root_index));
  update_observers(&ev, now_s());
  _count_up();
  std::vector<file_operator_c*> room;
  {
    mtk_plain_lock_c hold(_tables_lock);
    rd_open_files_hash_c* table = _find_open_files_table(root_index);
    if (table && !in_table) table->insert(op);
    // The victims leave the table while it is locked and are closed after it is released, since
    // closing and replacing can take long.
    if (table) room = _room_for(table, op);
  }
  _close_for_room(room);
  return op;
}

// Closes and deletes the operator without passing it to _replace, so it enters neither a
// replacement nor the list. The pointer is dead afterwards.
void event_executor_c::_end_write(file_operator_c* op, uint64_t root_index) {
  {
    mtk_plain_lock_c hold(_tables_lock);
    if (rd_open_files_hash_c* t = _find_open_files_table(root_index)) t->take(op);
  }
  _close_op(op);
  delete op;
}

// Picks as many open files of this table as the count exceeds the limit, never op itself: at 102
// open with a limit of 100, two. They come in the table's own order, not by last use, and may be
// fewer than needed.
std::vector<file_operator_c*> event_executor_c::_room_for(rd_open_files_hash_c* table, file_operator_c* op) {
  int excess;
  {
    mtk_plain_lock_c count(g_count_lock);
    excess = g_count - g_limit;
  }
  // Over the limit: other open files of the same root make room.
  std::vector<file_operator_c*> out;
  for (auto& [path, other] : table->files) {
    if (excess <= 0) break;
    if (other == op || !other->is_open()) continue;
    out.push_back(other);
    --excess;
  }
  // Done after the loop, since take erases from the map being walked. The caller owns the
  // operators now and must close them.
  for (file_operator_c* other : out) table->take(other);
  return out;
}

// Needs operators that are open and no longer listed: each is counted down without a check, and
// _replace may delete it.
void event_executor_c::_close_for_room(const std::vector<file_operator_c*>& taken) {
  for (file_operator_c* other : taken) {
    if (other->close()) _announce_close(other);
    _count_down(1);
    _replace(other, false);
  }
}

void event_executor_c::_close_op(file_operator_c* op) {
  if (op->is_open()) {
    if (op->close()) _announce_close(op);
    // Lowered whether or not the close succeeded, because the count was raised once for this open.
    _count_down(1);
  }
}

// Closes but does not delete: the caller gets the operator back and must delete it or pass it to
// _replace.
file_operator_c* event_executor_c::_close_file(file_operator_c* op, uint64_t root_index, bool remove_from_table) {
  if (!op) return nullptr;
  if (remove_from_table)
    if (rd_open_files_hash_c* t = _find_open_files_table(root_index)) t->take(op);
  _close_op(op);
  return op;
}

file_operator_c* event_executor_c::_close_file(const std::string& full_path, uint64_t root_index) {
  file_operator_c* op = _find_open_file(full_path, root_index);
  return op ? _close_file(op, root_index, true) : nullptr;
}

void event_executor_c::close_file(file_operator_c* op) {
  mtk_plain_lock_c hold(_tables_lock);
  // Searches only the table of full_path_root. A null operator passes through, and deleting null
  // does nothing.
  delete _close_file(op, full_path_root, true);
}

// ===== life cycle

void event_executor_c::flush_open_files() {
  ZKTR_ENTRY("event_executor_c::flush_open_files");
  const int64_t now = static_cast<int64_t>(now_s());
  const int64_t keep_open_sec = g_keep_open_sec.get();
  const uint32_t app = _conf ? _conf->application() : VKF_APP_FILE_SERVER;
  // For other applications, when file handles are switched off, files are flushed here but never
  // closed.
  const bool keep_open = app != VKF_APP_FILE_SERVER && app != VKF_APP_FULL_SYSTEM && !g_use_handles;
  mtk_plain_lock_c hold(_tables_lock);
  const bool by_number = _on_file_close && !_temporary_dirs.empty();
  size_t remaining = 0;
  for (auto& t : _tables) remaining += t->num();
  bool may_close = true;
  const unsigned keep_open_number = g_keep_open_number.get();
  if (by_number) {
    // Below the number to keep, no file is closed at all, however long it has been idle.
    may_close = remaining >= keep_open_number;
  }
  int closed = 0, left = 0;
  for (auto& t : _tables) {
    // Works on a copy because closing a file takes it out of the map.
    std::vector<file_operator_c*> ops;
    for (auto& [path, op] : t->files) ops.push_back(op);
    for (file_operator_c* op : ops) {
      if (!op->is_open()) continue;
      // With 60 seconds, a file used 45 seconds ago is flushed and stays open; one last used 60
      // seconds ago goes on to the checks below.
      if (keep_open || now - op->last_use() < keep_open_sec) {
        op->flush();
        ++left;
        continue;
      }
      if (!may_close) {
        ++left;
        continue;
      }
      // With 103 listed idle files and 100 to keep, before runs 103, 102, 101 and those three are
      // closed; from 100 on the rest stay.
      const size_t before = remaining--;
      if (by_number && before <= keep_open_number) {
        ++left;
        continue;
      }
      ZKTR_PRINT(TR_DEBUG, "File %s not updated for more than 1 minute. Closing...\n", op->path().c_str());
      if (op->close()) _announce_close(op);
      _count_down(1);
      // Must come before _replace, which may delete the operator.
      t->take(op);
      _replace(op, false);
      ++closed;
    }
  }
  ZKTR_PRINT(TR_LOG, "Number of closed files: %d, number of left opening files: %d\n", closed, left);
}

void event_executor_c::clear() {
  ZKTR_ENTRY("event_executor_c::clear");
  // Comes before either lock is taken: the thread needs the list's lock to finish, and it must not
  // hold an operator that clean() is about to drop.
  _stop_replace_thread();
  {
    mtk_plain_lock_c hold(_replacement_list->lock());
    _replacement_list->clean();
  }
  mtk_plain_lock_c hold(_tables_lock);
  int open = 0;
  for (auto& t : _tables) {
    for (auto& [path, op] : t->files) {
      if (op->is_open()) ++open;
      op->clear(true);
      delete op;
    }
    t->files.clear();
  }
  // Lowered once by the total, so emptying the tables sends at most one notification.
  _count_down(open);
  _hlinks = std::make_unique<hlink_manager_c>();
}

// Closes without announcing close events and leaves the replacement list as it is. The replacement
// thread stays stopped afterwards.
void event_executor_c::close_all_open_files() {
  ZKTR_ENTRY("event_executor_c::close_all_open_files");
  _stop_replace_thread();
  mtk_plain_lock_c hold(_tables_lock);
  int open = 0;
  for (auto& t : _tables) {
    for (auto& [path, op] : t->files) {
      if (op->is_open()) {
        ++open;
        op->close();
      }
      // A suspension keeps the collected copy for the saved state's resume.
      if (auto* cd = dynamic_cast<cd_file_operator_c*>(op)) cd->keep_copy();
      delete op;
    }
    t->files.clear();
  }
  _count_down(open);
}

// ===== saved state

bool event_executor_c::save_state(xml_item_c* item) {
  ZKTR_ENTRY("event_executor_c::save_state");
  if (!item) return false;
  // Written even when no file is open, as load_state fails without this element; the same holds
  // for Files_to_replace.
  xml_item_c* open_files = new xml_item_c("Open_files");
  generic_links_n::link_before(open_files, item, nullptr);
  {
    mtk_plain_lock_c hold(_tables_lock);
    for (auto& t : _tables) {
      for (auto& [path, op] : t->files) {
        xml_item_c* child = new xml_item_c("OpenFile");
        generic_links_n::link_before(child, open_files, nullptr);
        child->set_attribute("OpenFileName", op->path().c_str());
        // A failure leaves the elements written so far beneath the item, so the caller should not
        // use the state then.
        if (!op->to_xml(child)) return false;
      }
    }
  }
  xml_item_c* pending = new xml_item_c("Files_to_replace");
  generic_links_n::link_before(pending, item, nullptr);
  mtk_plain_lock_c hold(_replacement_list->lock());
  for (auto& [op, added] : *_replacement_list) {
    // The path is an attribute: as an element name it would not be XML.
    xml_item_c* child = new xml_item_c("File");
    generic_links_n::link_before(child, pending, nullptr);
    child->set_attribute("FileName", op->path().c_str());
    if (!op->to_xml(child)) return false;
  }
  return true;
}

// The index must be below _root_count, since it is used on _temporary_dirs; load_state checks that
// beforehand. A direct operator only reads its saved fields back.
bool event_executor_c::_restore_operator(file_operator_c* op, xml_item_c* item, const resolved_s& where,
                                         uint64_t root_index) {
  auto* cd = dynamic_cast<cd_file_operator_c*>(op);
  if (!cd) return op->from_xml(item);
  // The place comes from this host's configuration, never from the state.
  if (!cd->from_xml(item) || !cd->settle(where.place, _temporary_dirs[root_index])) return false;
  cd->change_name(where.full.c_str(), where.place);
  return true;
}

// Both elements must be present for a true result. An entry that cannot be placed or restored is
// skipped and does not fail the load.
bool event_executor_c::load_state(xml_item_c* item) {
  ZKTR_ENTRY("event_executor_c::load_state");
  if (!item) return false;
  xml_item_c* open_files = xml_tree_find_child("Open_files", item);
  if (!open_files) return false;
  // A saved entry counts only when its name still lies beneath its root here
  // (the root itself is no open file: saved as the root's path, it would not
  // load again).
  auto place_of = [this](xml_item_c* c, const char* name_attr, uint64_t* root, resolved_s* out) {
    const char* path = c->attribute_text(name_attr);
    labeled_value_c* r = c->find_attribute("Root_index");
    if (!path || !r) return false;
    *root = r->as_uint64() & 0xFFFF;
    // Bounds the index for both the root's path and the temporary directory, and so turns away
    // saved files that belong to no configured root.
    if (*root >= _root_count) return false;
    const std::string root_path = _root_path(*root);
    if (root_path.empty() || !lies_inside(path, root_path)) return false;
    size_t at = root_path.size();
    // Root "C:/data" is 7 long and its separator makes 8, so "C:/data/a" leaves "a"; root "C:/"
    // ends in its separator and stays at 3.
    if (!is_sep(root_path.back())) ++at;
    const std::string rel(path + at);
    return _resolve(rel.c_str(), SIZE_MAX, *root, out, "saved") && !out->rel.empty();
  };
  {
    mtk_plain_lock_c hold(_tables_lock);
    for (xml_item_c* c = open_files->first_child_item(); c; c = c->next_sibling_item()) {
      if (!c->name() || std::strcmp(c->name(), "OpenFile") != 0) continue;
      uint64_t root = 0;
      resolved_s where;
      if (!place_of(c, "OpenFileName", &root, &where)) {
        ZKTR_PRINT(TR_ERROR, "Saved open file %s is dropped\n", c->attribute_text("OpenFileName") ?: "");
        continue;
      }
      rd_open_files_hash_c* table = _find_open_files_table(root);
      if (!table) return false;
      // Of two saved entries with one path the first wins; an operator that is already listed is
      // not replaced either.
      if (table->find(where.full)) continue;
      std::unique_ptr<file_operator_c> op = _create_file_operator_instance(where, root, nullptr);
      if (!_restore_operator(op.get(), c, where, root)) continue;
      op->set_last_use(static_cast<int64_t>(now_s()));
      // Asked before release() empties the pointer. Operators restored open count towards the
      // limit like any other.
      const bool open = op->is_open();
      table->insert(op.release());
      if (open) _count_up();
    }
  }
  xml_item_c* pending = xml_tree_find_child("Files_to_replace", item);
  if (!pending) return false;
  // Taken only after the table lock has been released, so the two are not held together here.
  mtk_plain_lock_c hold(_replacement_list->lock());
  for (xml_item_c* c = pending->first_child_item(); c; c = c->next_sibling_item()) {
    if (!c->name() || std::strcmp(c->name(), "File") != 0) continue;
    uint64_t root = 0;
    resolved_s where;
    if (!place_of(c, "FileName", &root, &where)) continue;
    std::unique_ptr<file_operator_c> op = _create_file_operator_instance(where, root, nullptr);
    // When the restore fails the unique_ptr deletes the operator; otherwise the list takes
    // ownership and a later replacement round tries it.
    if (_restore_operator(op.get(), c, where, root)) _replacement_list->append(op.release(), static_cast<int64_t>(now_s()));
  }
  return true;
}
