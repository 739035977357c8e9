/*
 * Keeps a scenario's replication state in small XML files beneath its root directories, and holds
 * lock files there that mark a root as taken. An update reads the file, edits the document and
 * replaces the file whole; a missing or unreadable file starts a new document. Directories and
 * files are reached from a descriptor of the root downwards, which refuses links and anything that
 * is not a regular file. The ex variant repeats an update for each root by pointing _root at it,
 * under one lock for the process, and reads back the newer of the root's own file and its parent
 * directory's. The manager registers writer locks until they are released.
 */
#include "stats/stats_saver.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/path_parts.h"
#include "platform/unique_fd.h"
#include "platform/volumes.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/fd_attributes.h"
#include "utl/file.h"
#include "utl/file_handle.h"
#include "utl/file_mode.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "utl/xml_document.h"

namespace {

constexpr const char* ex_dir_name = ".qv_zk_prefix";
constexpr const char* state_file_name = "stats.xml";
constexpr const char* lock_file_name = "state.lock";
// A state file is a few hundred bytes; more is not ours.
constexpr size_t max_state_file = 1 << 20;
constexpr uint32_t hidden_dir_attributes = zk_attr_hidden | zk_attr_normal;

// An empty string stands for "no directory" throughout this code: null and empty input both give
// it, and callers test for it before they build a path.
std::string normalised(const char* path) {
  if (!path || !*path) return "";
  // Starts empty, so that a call which writes nothing also gives the empty string.
  char out[path_n::max_path] = "";
  path_n::standard_dir_path(path, out, sizeof out, false);
  return out;
}

// Adds a slash only where the root does not end in one: "D:/r" and "D:/" give "D:/r/x" and "D:/x"
// for the name "x". An empty root stays empty instead of becoming a path in the working directory.
std::string dir_path_of(const std::string& root, const char* dir_name) {
  if (root.empty()) return "";
  return root + (root.back() == '/' ? "" : "/") + dir_name;
}

// Takes the host before the position, while get_root_dir_path takes the position first.
std::string root_of(scenario_conf_c* conf, uint64_t host, uint64_t position) {
  return conf ? normalised(conf->get_root_dir_path(position, host)) : "";
}

// The root directory's host directory; with create, its missing levels are
// made first, each beneath the one above it from the drive's directory down,
// never through a link. -1 with errno.
int open_root_dir(const std::string& root, const std::string& host, bool create) {
  // The plain open serves the usual case. Only a missing directory goes on to the creation below;
  // other errors return at once with errno as the open left it.
  const int fd = plat::fs().open(host.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd >= 0 || !create || errno != ENOENT) return fd;
  ZKTR_ENTRY("stats_saver::open_root_dir");
  std::string drive;
  // Only a drive path such as "D:/r" can be created: "D:" is mapped alone, and its host directory
  // must begin the whole host path, so that the remainder can be walked as levels.
  if (root.size() < 2 || root[1] != ':' || !plat::map_engine_path(root.substr(0, 2), &drive, true) ||
      host.compare(0, drive.size(), drive) != 0) {
    errno = ENOENT;
    return -1;
  }
  plat::unique_fd dir(plat::fs().open(drive.c_str(), O_RDONLY | O_DIRECTORY, 0));
  for (const std::string& part : plat::path_parts(std::string_view(host).substr(drive.size()))) {
    if (dir.get() < 0) break;
    if (part.empty()) continue;
    // EEXIST is no failure: the level may be there already, or another process may have made it a
    // moment ago.
    if (plat::fs().mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    // Opened before reset() gives up the parent, whose descriptor it needs. A failed open puts a
    // negative value into dir, which ends the loop on its next turn.
    const int next = plat::fs().open_beneath(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY, 0);
    dir.reset(next);
  }
  if (dir.get() < 0) {
    // Kept aside because tracing may change errno, which callers read.
    const int err = errno;
    if (err == ELOOP || err == EXDEV || err == ENOTDIR)
      ZKTR_PRINT(TR_ERROR, "The root directory %s is reached through a link or a file: refused\n", root.c_str());
    errno = err;
  }
  // From here the caller owns the descriptor.
  return dir.release();
}

// The state directory beneath the root directory, never through a link;
// made hidden when made (or always, with mark_always). -1 with errno.
int open_state_dir(const std::string& root, const char* dir_name, bool create, bool mark_always) {
  ZKTR_ENTRY("stats_saver::open_state_dir");
  std::string host;
  // An empty root and one that cannot be mapped report the same error as a missing directory.
  if (root.empty() || !plat::map_engine_path(root, &host, false)) {
    errno = ENOENT;
    return -1;
  }
  plat::unique_fd top(open_root_dir(root, host, create));
  if (top.get() < 0) return -1;
  // Tells a directory made by this call from one found there, whose attributes are left alone
  // unless mark_always is set.
  bool made = false;
  if (create) {
    if (plat::fs().mkdirat(top.get(), dir_name, 0755) == 0)
      made = true;
    else if (errno != EEXIST)
      return -1;
  }
  // Needed even straight after mkdirat: a link under that name gives EEXIST above and is refused
  // only here.
  const int dir = plat::fs().open_beneath(top.get(), dir_name, O_RDONLY | O_DIRECTORY, 0);
  if (dir < 0) {
    const int err = errno;
    if (err == ELOOP || err == EXDEV || err == ENOTDIR)
      ZKTR_PRINT(TR_ERROR, "The state directory %s is not a directory of its own: refused\n",
                 dir_path_of(root, dir_name).c_str());
    errno = err;
    return -1;
  }
  // The attributes go through the open descriptor, so they reach the very directory that was
  // opened. If fstat fails, they are left unset and the directory is still returned.
  struct stat st{};
  if ((made || mark_always) && plat::fs().fstat(dir, &st) == 0) zk_set_fd_attributes(dir, st, hidden_dir_attributes);
  return dir;
}

// A regular file beneath dir: anyone with access to the root may plant a
// FIFO or a device there, whose open or read would never end. -1 with errno.
int open_regular(int dir, const char* name, int flags, unsigned mode) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for the other end. The
  // type is then tested on the open descriptor, so the name cannot change in between.
  plat::unique_fd file(plat::fs().open_beneath(dir, name, flags | O_NONBLOCK, mode));
  if (file.get() < 0) return -1;
  struct stat st{};
  if (plat::fs().fstat(file.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return file.release();
}

// The file's text; false when missing (exists false) or unreadable.
bool read_state(const std::string& root, const char* dir_name, const std::string& name, std::string* text,
                bool* exists) {
  *exists = false;
  // Opened without create, so that merely reading a state makes no directory.
  plat::unique_fd dir(open_state_dir(root, dir_name, false, false));
  if (dir.get() < 0) return false;
  plat::unique_fd file(open_regular(dir.get(), name.c_str(), O_RDONLY, 0));
  // A file that cannot be opened or is not regular counts as missing. Later failures return false
  // with exists true, which lets _get_state_timestamp tell a missing file from a broken one.
  if (file.get() < 0) return false;
  *exists = true;
  text->clear();
  char buffer[8192];
  for (off_t at = 0;;) {
    const ssize_t n = plat::fs().pread(file.get(), buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    // Tested before the append, so text never outgrows the limit; a file of exactly 1048576 bytes
    // is still accepted.
    if (n < 0 || text->size() + static_cast<size_t>(n) > max_state_file) return false;
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// Replaces the file whole: a new temporary beside it, synced and renamed
// over it, so that a reader never finds it empty or torn.
bool write_state(const std::string& root, const char* dir_name, const std::string& name, const std::string& text,
                 bool mark_always) {
  ZKTR_ENTRY("stats_saver::write_state");
  plat::unique_fd dir(open_state_dir(root, dir_name, true, mark_always));
  if (dir.get() < 0) return false;
  // Unique within the process too: writers of the ".qv" file take no lock.
  static std::atomic<uint64_t> written{0};
  // The process id keeps processes apart and the counter keeps threads apart:
  // "stats.xml.4711.3.tmp" is the third write of process 4711.
  const std::string temporary = name + "." + std::to_string(::getpid()) + "." + std::to_string(++written) + ".tmp";
  plat::fs_c& f = plat::fs();
  bool ok = false;
  {
    // Made new: whatever was planted under the name goes first.
    plat::fs().unlinkat(dir.get(), temporary.c_str(), 0);
    // O_EXCL makes the open fail if the name has come back since the unlink, rather than write
    // into somebody else's file.
    plat::unique_fd file(open_regular(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    // Synced before the rename: otherwise a crash could leave the final name on a file whose data
    // never reached the disk. The first step that fails skips the others.
    ok = file.get() >= 0 && plat::write_all(f, file.get(), text.data(), text.size()) && f.sync(file.get(), false) == 0;
  }
  // Up to this step the old state file is untouched, so an earlier failure leaves the previous
  // state readable.
  ok = ok && f.rename_durable(dir.get(), temporary.c_str(), dir.get(), name.c_str()) == 0;
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Fail to write the state file %s/%s, errno %d\n", dir_path_of(root, dir_name).c_str(),
               name.c_str(), errno);
    plat::fs().unlinkat(dir.get(), temporary.c_str(), 0);
  }
  return ok;
}

// Every state file's update, whichever scenario writes it.
mtk_crit_section_c& state_files_lock() {
  // Allocated once and never deleted, so that it stays valid for threads still running while the
  // process destroys its statics.
  static auto* cs = new mtk_crit_section_c;
  return *cs;
}

xml_item_c* add_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  generic_links_n::link_before(item, parent, nullptr);
  return item;
}

std::string document_text(xml_tree_ct<xml_item_c>& tree) {
  utl_stream_c out;
  tree.save_to_stream(out, true);
  // Guards against a null c_str(), from which a std::string must not be built.
  return out.c_str() ? out.c_str() : "";
}

// The document of text, or a new "stats_saver" root.
std::unique_ptr<xml_tree_ct<xml_item_c>> load_or_new(const std::string& text, bool found) {
  // Text that does not parse, or has no root, does not fail the update: the next write replaces
  // the damaged file, and its old content is lost. The tree returned has a root in either case,
  // which the edits in _update rely on.
  auto tree = std::make_unique<xml_tree_ct<xml_item_c>>();
  if (found && tree->load_from_str(text.c_str(), xml_declared(text.c_str()), true) && tree->root()) return tree;
  // A fresh tree, since the one above may hold part of a failed load.
  return std::make_unique<xml_tree_ct<xml_item_c>>(new xml_item_c("stats_saver"));
}

}  // namespace

// Ignores case. 3 stands for an unknown state, given for null and for unlisted text, and is also
// the value get_sync_state starts from.
int state_from_text(const char* text) {
  if (!text) return 3;
  if (strcasecmp(text, "Running") == 0) return 0;
  if (strcasecmp(text, "Stop") == 0) return 1;
  if (strcasecmp(text, "Sync") == 0) return 2;
  return 3;
}

// ----- stats_saver_c

stats_saver_c::stats_saver_c(scenario_conf_c* conf, uint64_t host_index, const char* dir_name)
    : _host_index(host_index), _dir_name(dir_name ? dir_name : "") {
  // Without a configuration _root and _roots stay empty, and the saving methods then return false.
  if (!conf) return;
  // The count is the master's but the paths are this host's. A position without a directory here
  // keeps its place in the list as an empty string.
  for (uint64_t i = 0, count = conf->master_root_dir_count(); i < count; ++i)
    _roots.push_back(root_of(conf, host_index, i));
  vkf_value_c id;
  _scenario_id = conf->get_scenario_data(scenario_row::scenario_id, id).as_uint();
  const char* name = conf->get_scenario_name();
  _scenario_name = name ? name : "";
  // The root that the path and file methods work on: position 0, except while
  // stats_saver_ex_c::_each_root_dir points it elsewhere.
  _root = root_of(conf, host_index, 0);
}

stats_saver_c::~stats_saver_c() = default;

const char* stats_saver_c::get_dir_path(utl_stream_c& out) {
  // Emptied first, so that a null return leaves no stale path in out.
  out.truncate(0);
  if (_root.empty()) return nullptr;
  out << dir_path_of(_root, _dir_name.c_str()).c_str();
  return out.c_str();
}

// The id in the name lets several scenarios share one root directory: scenario 7 writes
// "7_stats.xml".
std::string stats_saver_c::_file_name() { return std::to_string(_scenario_id) + "_stats.xml"; }

const char* stats_saver_c::get_file_path(utl_stream_c& out) {
  if (!get_dir_path(out)) return nullptr;
  out << "/" << _file_name().c_str();
  return out.c_str();
}

bool stats_saver_c::save_text(const std::string& text) {
  if (_root.empty()) return false;
  // ".qv" is marked hidden at every write.
  return write_state(_root, _dir_name.c_str(), _file_name(), text, true);
}

// Takes no lock itself. stats_saver_ex_c holds state_files_lock() around it, because two
// overlapping updates could read the same text, and the later write would then drop the earlier
// edit.
template <class F>
bool stats_saver_c::_update(F edit) {
  std::string text;
  bool exists = false;
  const bool found = read_state(_root, _dir_name.c_str(), _file_name(), &text, &exists);
  auto tree = load_or_new(text, found);
  edit(tree->root());
  return save_text(document_text(*tree));
}

bool stats_saver_c::save_sync_state(uint64_t host_index, bool synced, int64_t time) {
  if (_root.empty()) return false;
  // The document keeps one child element for each host index. The element is found by its
  // HostIndex attribute and changed in place, so what is recorded for other hosts survives.
  return _update([&](xml_item_c* root) {
    root->set_attribute("ScenarioID", static_cast<unsigned int>(_scenario_id));
    xml_item_c* host = nullptr;
    for (xml_item_c* c = root->first_child_item(); c && !host; c = c->next_sibling_item())
      if (labeled_value_c* v = c->find_attribute("HostIndex"); v && v->as_uint64() == host_index) host = c;
    if (!host) {
      host = add_child(root, "host");
      host->set_attribute("HostIndex", static_cast<unsigned long long>(host_index));
    }
    host->set_attribute("IsSyncReplicated", synced);
    host->set_attribute("IsSyncReplicatedTime", static_cast<long long>(time));
  });
}

// A missing directory or file is not reported, and the directory is not created just to look
// inside it.
void stats_saver_c::remove_file() {
  plat::unique_fd dir(open_state_dir(_root, _dir_name.c_str(), false, false));
  if (dir.get() >= 0) plat::fs().unlinkat(dir.get(), _file_name().c_str(), 0);
}

// ----- stats_saver_ex_c

stats_saver_ex_c::stats_saver_ex_c(scenario_conf_c* conf, uint64_t host_index)
    : stats_saver_c(conf, host_index, ex_dir_name) {}

// One fixed name without the scenario id: _get_state_timestamp and get_parent_file_path build the
// same path from the constants alone.
std::string stats_saver_ex_c::_file_name() { return state_file_name; }

const char* stats_saver_ex_c::get_file_path(utl_stream_c& out) { return stats_saver_c::get_file_path(out); }

bool stats_saver_ex_c::save_text(const std::string& text) {
  if (_root.empty()) return false;
  return write_state(_root, _dir_name.c_str(), _file_name(), text, false);
}

namespace {

// The scenario element: the root's first child, whatever it names.
xml_item_c* scenario_element(xml_item_c* root, uint64_t host, uint32_t id, const std::string& name) {
  // An element found here keeps its HostIndex, ScenarioID and ScenarioName; they are set only on a
  // new one.
  if (xml_item_c* first = root->first_child_item()) return first;
  xml_item_c* s = add_child(root, "Scenario");
  s->set_attribute("HostIndex", static_cast<unsigned long long>(host));
  s->set_attribute("ScenarioID", static_cast<unsigned int>(id));
  s->set_attribute("ScenarioName", name.c_str());
  return s;
}

}  // namespace

// Runs step once for each root directory that this host has. Step takes its target from _root,
// which is changed on the way, so one object must not be used by several threads at once. A root
// without a directory is skipped and does not count as a failure.
template <class F>
bool stats_saver_ex_c::_each_root_dir(F step, bool stop_at_failure) {
  ZKTR_ENTRY("stats_saver_ex_c::_each_root_dir");
  if (_roots.empty()) return false;
  const std::string first = _root;
  bool ok = true;
  for (uint64_t i = 0; i < _roots.size(); ++i) {
    _root = _roots[i];
    if (_root.empty()) {
      // The master's count may exceed this host's directories.
      ZKTR_PRINT(TR_DEBUG, "No root directory %llu on host %llu: no state file\n", static_cast<unsigned long long>(i),
                 static_cast<unsigned long long>(_host_index));
      continue;
    }
    if (!step()) {
      ok = false;
      if (stop_at_failure) break;
    }
  }
  // Put back after an early stop too, since the other methods expect _root to be the first root
  // directory.
  _root = first;
  return ok;
}

// Stops at the first root that fails, so the roots after it keep their old state. save_sync_state
// below carries on through the rest and reports the failure at the end.
bool stats_saver_ex_c::set_state(uint64_t host_index, bool running) {
  return _each_root_dir([&] { return _set_state(host_index, running); }, true);
}

bool stats_saver_ex_c::save_sync_state(uint64_t host_index, bool synced, int64_t time) {
  return _each_root_dir([&] { return _set_sync_state(host_index, synced, time); }, false);
}

bool stats_saver_ex_c::_set_state(uint64_t host_index, bool running) {
  ZKTR_ENTRY("stats_saver_ex_c::_set_state");
  // Held over the read and the write together, so that no other update in this process comes
  // between them.
  mtk_lock_c l(&state_files_lock());
  return _update([&](xml_item_c* root) {
    xml_item_c* s = scenario_element(root, host_index, _scenario_id, _scenario_name);
    const char* now = s->attribute_text("State");
    // A request to run leaves "Sync" in place, for _set_sync_state to turn into "Running" when the
    // scenario is synced. A request to stop overwrites it.
    if (running && now && strcasecmp(now, "Sync") == 0) {
      ZKTR_PRINT(TR_DEBUG, "Not need to set the scenario state to run when in sync state sc_id(%lu).",
                 static_cast<unsigned long>(_scenario_id));
      // Leaves only the edit; _update still writes the document back.
      return;
    }
    s->set_attribute("State", running ? "Running" : "Stop");
  });
}

bool stats_saver_ex_c::_set_sync_state(uint64_t host_index, bool synced, int64_t time) {
  mtk_lock_c l(&state_files_lock());
  return _update([&](xml_item_c* root) {
    xml_item_c* s = scenario_element(root, host_index, _scenario_id, _scenario_name);
    s->set_attribute("IsSyncReplicated", synced);
    s->set_attribute("State", synced ? "Running" : "Sync");
    // get_sync_state compares this time to find the newer file. _set_state does not move it.
    s->set_attribute("IsSyncReplicatedTime", static_cast<long long>(time));
  });
}

bool stats_saver_ex_c::_get_state_timestamp(const std::string& root, int& state, int64_t& time, bool& synced) {
  ZKTR_ENTRY("stats_saver_ex_c::_get_state_timestamp");
  // synced and time are cleared at once, but state is written only when a State attribute is
  // found, so the caller must preset it.
  synced = false;
  time = 0;
  const std::string path = dir_path_of(root, ex_dir_name) + "/" + state_file_name;
  std::string text;
  bool exists = false;
  const bool read = read_state(root, ex_dir_name, state_file_name, &text, &exists);
  if (!exists) {
    ZKTR_PRINT(TR_ERROR, "File %s does not exist.", path.c_str());
    return false;
  }
  xml_tree_ct<xml_item_c> tree;
  if (!read || !tree.load_from_str(text.c_str(), xml_declared(text.c_str()), true) || !tree.root()) {
    ZKTR_PRINT(TR_ERROR, "Fail to load file %s.", path.c_str());
    return false;
  }
  xml_item_c* s = tree.root()->first_child_item();
  if (!s) {
    ZKTR_PRINT(TR_ERROR, "Fail to parse file %s.", path.c_str());
    return false;
  }
  // Optional: without it the scenario counts as not synced, while a missing State below fails the
  // read.
  if (labeled_value_c* v = s->find_attribute("IsSyncReplicated"))
    synced = v->as_bool();
  else
    ZKTR_PRINT(TR_DEBUG, "Fail to get the label IsSyncReplicated in the file %s.", path.c_str());
  const char* text_state = s->attribute_text("State");
  if (!text_state) {
    ZKTR_PRINT(TR_DEBUG, "Fail to get the label State in the file %s.", path.c_str());
    return false;
  }
  state = state_from_text(text_state);
  // Without this attribute time stays 0, so a file that carries a positive time is preferred.
  if (labeled_value_c* v = s->find_attribute("IsSyncReplicatedTime")) time = v->as_int64();
  return true;
}

namespace {

// The directory above root ("D:/r" for "D:/r/a", "/" for "/a"); a drive ("D:")
// is its own parent. False when there is none.
bool parent_dir_of(const std::string& root, std::string* parent) {
  std::string dir = root;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos) {
    // A slash at position 0 is kept, as the parent of "/a" would otherwise be an empty string.
    dir.resize(slash == 0 ? 1 : slash);
  } else if (dir.size() != 2 || dir[1] != ':') {
    return false;
  }
  // Restores the slash of a bare drive: "D:/r" is cut to "D:" and becomes "D:/".
  if (dir.back() == ':') dir += "/";
  *parent = dir;
  return true;
}

}  // namespace

bool stats_saver_ex_c::get_parent_file_path(utl_stream_c& out) {
  out.truncate(0);
  std::string dir;
  if (!parent_dir_of(_root, &dir)) return false;
  out << dir_path_of(dir, ex_dir_name).c_str() << "/" << state_file_name;
  return true;
}

bool stats_saver_ex_c::get_sync_state(int& state, bool& synced) {
  ZKTR_ENTRY("stats_saver_ex_c::get_sync_state");
  utl_stream_c own;
  if (!get_file_path(own)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get path %s.", _root.c_str());
    return false;
  }
  std::string parent;
  // Only traced: without a parent directory the root's own file can still answer.
  if (!parent_dir_of(_root, &parent)) ZKTR_PRINT(TR_ERROR, "Fail to get ParentPath %s.", _root.c_str());
  state = 3;
  int own_state = 3, parent_state = 3;
  int64_t own_time = 0, parent_time = 0;
  bool own_synced = false, parent_synced = false;
  const bool own_read = _get_state_timestamp(_root, own_state, own_time, own_synced);
  const bool parent_read = !parent.empty() && _get_state_timestamp(parent, parent_state, parent_time, parent_synced);
  if (!own_read && !parent_read) return false;
  // A failed read leaves its time at 0 and so loses to a file with a positive time. With own time
  // 100 and parent time 200 the parent's state is taken; on equal times the root's own is.
  if (parent_time > own_time) {
    state = parent_state, synced = parent_synced;
  } else {
    state = own_state, synced = own_synced;
  }
  return true;
}

// ----- stats_saver_lock_c

stats_saver_lock_c::stats_saver_lock_c(scenario_conf_c* conf, uint64_t host_index)
    : stats_saver_lock_c(0, root_of(conf, host_index, 0)) {
  // The delegated constructor has already built the paths and made the directory. Neither needs
  // the id, so it can be filled in afterwards.
  if (conf) {
    vkf_value_c id;
    _scenario_id = conf->get_scenario_data(scenario_row::scenario_id, id).as_uint();
  }
}

stats_saver_lock_c::stats_saver_lock_c(uint32_t scenario_id, const std::string& root)
    : _scenario_id(scenario_id), _root(normalised(root.c_str())) {
  _dir_path = dir_path_of(_root, ex_dir_name);
  // Stays empty without a root; lock() then fails, as open_state_dir refuses an empty root.
  if (!_root.empty()) _lock_path = _dir_path + "/" + lock_file_name;
  _make_dir();
}

stats_saver_lock_c::~stats_saver_lock_c() { unlock(); }

void stats_saver_lock_c::_make_dir() {
  // The descriptor is closed at once. A failure is not reported here but shows when lock() opens
  // the directory.
  plat::unique_fd dir(open_state_dir(_root, ex_dir_name, true, false));
}

bool stats_saver_lock_c::lock(bool writer) {
  ZKTR_ENTRY("stats_saver_lock_c::lock");
  // Whatever the object held is given up first, so a failed attempt to switch between reader and
  // writer leaves it with no lock.
  unlock();
  bool ok = false;
  // The lock file is made (or found) beneath the state directory first, so
  // that the open by path never follows a planted link.
  plat::unique_fd dir(open_state_dir(_root, ex_dir_name, writer, false));
  if (dir.get() >= 0) {
    // Only a writer creates the lock file; a reader fails when there is none.
    plat::unique_fd plain(open_regular(dir.get(), lock_file_name, O_RDONLY | (writer ? O_CREAT : 0), 0644));
    struct stat made{};
    if (plain.get() >= 0 && plat::fs().fstat(plain.get(), &made) == 0) {
      // Opened by path for the sharing modes, without truncating: the name may
      // have been swapped for a link since. Emptied only once it is the same file.
      auto file = std::make_unique<FILE_c>();
      if (file->open(_lock_path.c_str(), writer ? "r+" : "r", nullptr, writer ? uint32_t(open_share_read_only) : 0u)) {
        struct stat opened{};
        // Device and inode number together identify a file. plain is still open here, which keeps
        // its inode number from being reused for another file between the two looks.
        if (plat::fs().fstat(file->get_file_handle(), &opened) == 0 && opened.st_dev == made.st_dev &&
            opened.st_ino == made.st_ino && (!writer || file->truncate(0))) {
          _file = std::move(file);
          _writer = writer;
          ok = true;
        } else {
          ZKTR_PRINT(TR_ERROR, "The lock file %s is not the one made beneath its directory, or cannot be emptied: refused\n",
                     _lock_path.c_str());
          file->close();
        }
      }
    }
  }
  if (!ok && writer) ZKTR_PRINT(TR_ERROR, "Fail to open the lock file %s for writer lock.", _lock_path.c_str());
  if (!ok && !writer) ZKTR_PRINT(TR_ERROR, "Fail to open the lock file %s for reader lock.", _lock_path.c_str());
  return ok;
}

// May be called with no lock held, as lock() and the destructor do.
void stats_saver_lock_c::unlock() {
  if (_file) _file->close();
  _file.reset();
  _writer = false;
}

bool stats_saver_lock_c::lock_file_exists() {
  plat::unique_fd dir(open_state_dir(_root, ex_dir_name, false, false));
  if (dir.get() < 0) return false;
  // O_PATH names the file without opening it for reading, so neither a FIFO nor missing read
  // permission gets in the way. The answer is that the name exists, not that somebody holds the
  // lock.
  plat::unique_fd file(plat::fs().open_beneath(dir.get(), lock_file_name, O_PATH, 0));
  return file.get() >= 0;
}

// ----- stats_saver_mgr_c

stats_saver_mgr_c& stats_saver_mgr_c::instance() {
  // Lives until the process ends: the locks it holds mark the roots as taken.
  static auto* mgr = new stats_saver_mgr_c;
  return *mgr;
}

bool stats_saver_mgr_c::create_lock(scenario_conf_c* conf, uint64_t host_index) {
  uint32_t id = 0;
  // A null configuration also gives an empty root, for which the overload below returns false.
  if (conf) {
    vkf_value_c v;
    id = conf->get_scenario_data(scenario_row::scenario_id, v).as_uint();
  }
  return create_lock(id, root_of(conf, host_index, 0));
}

bool stats_saver_mgr_c::create_lock(uint32_t scenario_id, const std::string& given_root) {
  ZKTR_ENTRY("stats_saver_mgr_c::create_lock");
  const std::string root = normalised(given_root.c_str());
  if (root.empty()) return false;
  // To be called with _cs held, since it walks _locks. Case is ignored, so "D:/R" and "D:/r" are
  // one root.
  auto held = [&] {
    for (const auto& l : _locks)
      if (utl_n::utf8_stricmp(l->root_dir().c_str(), root.c_str()) == 0) return true;
    return false;
  };
  {
    mtk_lock_c l(&_cs);
    // Success without counting: one release_lock drops the root's lock however often create_lock
    // was called for it.
    if (held()) return true;
  }
  // Opened outside the register's lock; a racing twin is dropped.
  auto made = std::make_unique<stats_saver_lock_c>(scenario_id, root);
  if (!made->writer_lock()) {
    // The failure may come from another thread of this process that has just taken the same root.
    // The register then lists it, and the call succeeds.
    mtk_lock_c l(&_cs);
    if (held()) return true;
    ZKTR_PRINT(TR_ERROR, "Fail to try to create the writer lock %s.", made->get_lock_file_path().c_str());
    return false;
  }
  mtk_lock_c l(&_cs);
  // Looked up again because other threads could change the register while the file was being
  // opened. A made that is not stored outlives l, so its file is closed after _cs is released.
  if (!held()) _locks.push_back(std::move(made));
  return true;
}

bool stats_saver_mgr_c::release_lock(scenario_conf_c* conf, uint64_t host_index) {
  const std::string root = root_of(conf, host_index, 0);
  if (root.empty()) return false;
  // Declared before l and so destroyed after it: the lock file is closed once _cs is free again.
  std::unique_ptr<stats_saver_lock_c> dropped;
  mtk_lock_c l(&_cs);
  for (auto it = _locks.begin(); it != _locks.end(); ++it)
    if (utl_n::utf8_stricmp((*it)->root_dir().c_str(), root.c_str()) == 0) {
      dropped = std::move(*it);
      _locks.erase(it);
      break;
    }
  // True as well when the root had no lock; false is kept for a configuration without a root.
  return true;
}

size_t stats_saver_mgr_c::count() {
  mtk_lock_c l(&_cs);
  return _locks.size();
}
