/*
 * Carries a synchronisation between its scenario and the snapshot builder, and decides what has to
 * reach the disk before a run may end. Snapshots are started and fetched through _builder;
 * commands, files and spool names go through _scenario, with files stamped with the session number
 * of their recipient. During a run, note_written, keep_written and keep_overwritten collect what
 * was written, flush_root uses that record to narrow its pass, and on_sync_to_be_finished flushes
 * the roots that flush_finished_root has not already covered. The flush state is guarded by
 * _flush_lock, which is let go during slow disk work, so start times or generation numbers are
 * compared afterwards to notice that another run has begun.
 */
#include "sync/rep_sync_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <random>
#include <thread>

#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "scenario_conf/host_index.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/stats_saver.h"
#include "stats/sync_stats.h"
#include "sync/changed_files.h"
#include "sync/root_flush.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/date_time.h"
#include "utl/exec.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/path.h"
#include "utl/program_dirs.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_document.h"
#include "sync_routes.h"
#include "rep_sync_common.h"

// ===== X1 to X3: snapshots and root directories

void rep_sync_manager_c::_start_snapshot_build(bool digests, bool parent_side, uint64_t kid, bool run_script,
                                               const std::vector<uint32_t>& further) {
  ZKTR_ENTRY("rep_sync_manager_c::_start_snapshot_build");
  const sync_scenario_i::facts_s f = _scenario->facts();
  const bool is_sync = _stats->is_sync();
  // Only a real synchronisation on the side that is not the parent touches the queues and
  // journals; a verification, or a build for the parent side, leaves them alone. An out-of-band
  // run keeps its queues and router spool files, yet journal execution is still suspended for it.
  if (!parent_side && is_sync) {
    if (!_out_of_band) {
      _scenario->clear_replication_queues();
      _scenario->clear_router_spool_files();
    }
    _scenario->suspend_journal_execution();
    if (_push_journals) _scenario->move_kid_to_sync_mode(0);
  }
  snapshot_build_s build;
  build.digests = digests;
  // ACL digests follow the scenario's build_acl except in one case: a file-type synchronisation on
  // the master builds none. A verification on the master, or the same synchronisation on a
  // replica, still builds them when build_acl is set.
  build.acl_digests = f.build_acl && !(is_sync && _stats->get_current_sync_type() == sync_stats_c::sync_type_file &&
                                       _host_index == rep_sync_n::master_index);
  build.streams = f.sync_ads;
  build.parent_side = parent_side;
  build.kid = kid;
  build.run_script = run_script;
  build.further_kids = further;
  {
    std::lock_guard<std::mutex> hold(_only_lock);
    build.only = _only;
  }
  // A volume synchronisation copies the master's whole-volume roots as volumes.
  if (_stats->get_current_sync_type() == sync_stats_c::sync_type_volume && conf()) {
    // The roots of this host are paired with the master's by index, and this host may list fewer,
    // hence the i < own.size() tests. The builder gets indexes, not paths: with two master roots
    // of which only the second is a whole volume, volume_roots becomes {1}, and a replica raises
    // IR06010 for root 0.
    const std::vector<std::string> own = _scenario->root_dirs();
    for (uint64_t i = 0; i < conf()->root_dir_count(rep_sync_n::master_index); ++i) {
      const char* path = conf()->get_root_dir_path(i, rep_sync_n::master_index);
      const bool volume = rep_sync_n::is_whole_volume(path);
      if (volume) build.volume_roots.push_back(static_cast<uint32_t>(i));
      else if (_host_index != rep_sync_n::master_index)
        _scenario->notifications().notify("IR06010", {rep_sync_n::message_word("IG00143"), rep_sync_n::message_word("IG00140"),
                                                      i < own.size() ? own[i] : std::string()});
      ZKTR_PRINT(TR_DEBUG, "book a %s sync for dir <%d,%s ==> %s> of host <%s> <%u-%u>\n", volume ? "volume" : "block",
                 int(i), path ? path : "", _host_index == rep_sync_n::master_index || i >= own.size() ? "N/A" : own[i].c_str(),
                 parent_side ? "Parent" : "Kid", _scenario_id, unsigned(_host_index));
    }
  }
  if (!_builder) {
    // The strategy waits for snapshots that never come: say so.
    ZKTR_PRINT(TR_ERROR, "No snapshot builder for scenario %u\n", _scenario_id);
    _scenario->notifications().notify("ER09901", {z_command_c::name_by_type(z_cmd::synchronize)});
    return;
  }
  _builder->start(build);
}

// Ends the hold on file changes once a synchronisation allows it, by a different route on each
// side: the master changes the freeze state in the capture, a replica resumes its own file
// processing. A verification returns at once.
void rep_sync_manager_c::_unfreeze_ziva(int32_t status) {
  ZKTR_ENTRY("rep_sync_manager_c::_unfreeze_ziva");
  if (!_stats->is_sync()) return;
  if (_host_index == rep_sync_n::master_index) {
    sync_capture_i* capture = _scenario->capture();
    const uint32_t mode = _scenario->facts().config_mode;
    const bool one_time = mode == VKF_MODE_SYNCHRON || mode == VKF_MODE_VERIFIC || mode == VKF_MODE_RECOVERY;
    // In the three one-time modes a capture that is absent or does not know the scenario is an
    // accepted state, so nothing is logged. In other modes the same situation ends in the error
    // trace below.
    if (one_time && (!capture || !capture->knows_scenario(_scenario_id))) return;
    ZKTR_PRINT(TR_DEBUG, "enter unfreeze state.");
    if (!capture || !capture->change_freeze_state(_scenario_id, status)) ZKTR_PRINT(TR_ERROR, "Unable to unfreeze ZIVA\n");
    return;
  }
  // Resuming file processing here would override the suspension of the scenario, so a suspended
  // replica is left as it is.
  if (_suspended()) return;
  ZKTR_PRINT(TR_DEBUG, "resume_file_processing in _unfreeze_ziva,_is_master_sync_from_replica is %d",
             int(_master_sync_from_replica));
  _scenario->resume_file_processing(false, _master_sync_from_replica);
}

void rep_sync_manager_c::_check_attr_of_root_dir() {
  for (const std::string& root : _scenario->root_dirs()) {
    // Hidden root directories are a Windows attribute; this host keeps none.
    (void)root;
  }
}

// ===== M: the manager operations

void rep_sync_manager_c::send_command(z_command_c& command) {
  // A replica's end of its run names the session it ran under (the parent checks it).
  if (command.get_type() == z_cmd::sync_finished && !command.is_answer() && command.route() == route_r &&
      command.data() && !command.data()->get_generic_value("SessionID"))
    command.data()->add_generic_value("SessionID", _get_session_id(command.recipient_id()));
  _scenario->send_command(command);
}

// The number is looked up by recipient because each host has its own current session.
// on_received_file drops a file whose number differs from the expected one, and it refuses 0 as
// well, which is what an unknown recipient yields here.
bool rep_sync_manager_c::send_file(z_file_c& file) {
  file.data()->add_generic_value("SessionID", _get_session_id(file.recipient_id()));
  return _scenario->send_file(file);
}

// Writes the job as XML into a spool file and sends that file to the kid. Failing to get a file
// name and failing to write the XML both raise ER00116 and return false before anything is sent.
bool rep_sync_manager_c::send_job(sync_job_c& job, uint64_t kid) {
  ZKTR_ENTRY("rep_sync_manager_c::send_job");
  job.print_to_trace();
  char path[4096] = "";
  if (!_scenario->create_spool_file_name(zft_sync_job, job.job_id(), _host_index, path, 0)) {
    _scenario->notifications().notify("ER00116", {std::to_string(job.job_id()), path});
    return false;
  }
  const std::vector<std::string> roots = _scenario->root_dirs();
  // An index past the end of the list becomes an empty root, which the next test treats as a
  // failure, so no job goes out without a directory.
  const std::string root = job.root_dir() < roots.size() ? roots[job.root_dir()] : std::string();
  if (root.empty() || !job.to_xml(path, root.c_str(), true)) {
    _scenario->notifications().notify("ER00116", {std::to_string(job.job_id()), path});
    return false;
  }
  z_file_c file(zft_sync_job, path, route_r, kid);
  file.data()->add_generic_value("ID", static_cast<unsigned long long>(job.job_id()));
  file.data()->add_generic_value("volume_mark", job.volume_mark.c_str());
  return send_file(file);
}

bool rep_sync_manager_c::queue_sync_map(content_map_c* map, uint64_t context, uint64_t kid, bool flag) {
  return _scenario->queue_sync_map(kid, map, context, flag);
}

// Returns false and leaves the job's mark untouched unless parallel synchronisation is on. An
// index beyond the marks built by the constructor yields an empty mark, but still true.
bool rep_sync_manager_c::set_job_volume_mark(sync_job_c& job) {
  if (!_settings.use_parallel_sync) return false;
  const uint64_t root = job.root_dir();
  job.volume_mark = root < _volume_marks.size() ? _volume_marks[root] : std::string();
  return true;
}

bool rep_sync_manager_c::get_shadow_copy_path(uint32_t root, uint64_t host, std::string& out) {
  return _builder && _builder->shadow_copy_path(root, host, out);
}

std::string rep_sync_manager_c::spool_dir() { return _scenario->spool_dir(); }

bool rep_sync_manager_c::construct_file_name(int32_t kind, uint32_t id, uint64_t host, char* buffer, uint32_t number) {
  return _scenario->create_spool_file_name(kind, id, host, buffer, number);
}

std::string rep_sync_manager_c::resolve_staging_dir(const std::string& dir, const std::string& name) {
  return _scenario->staging_dir(dir, name);
}

// Root 0 is answered by the builder's overall readiness. For other roots the snapshot itself is
// looked up with remove set to false, since this is only a question and get_local_snapshot still
// has to fetch it; a failed snapshot counts as not ready.
bool rep_sync_manager_c::is_local_snapshot_ready(uint32_t root) {
  if (!_builder) return false;
  if (root == 0) return _builder->is_snapshot_ready();
  bool failed = false;
  return _builder->get_snapshot(root, &failed, false) != nullptr && !failed;
}

// Without a builder the result is null and *failed keeps the caller's value, which is nevertheless
// read below, so initialise it before the call. A null snapshot without a failure returns at once
// and does not wait for the record.
z_spool_file_c* rep_sync_manager_c::get_local_snapshot(uint32_t root, bool* failed, bool remove) {
  z_spool_file_c* snapshot = _builder ? _builder->get_snapshot(root, failed, remove) : nullptr;
  // Sent to the parent (or its failure told) once the record is kept: the
  // parent's jobs, the first writes, follow the snapshot.
  if (snapshot || (failed && *failed)) _wait_for_unflushed_record();
  return snapshot;
}

// Blocks until the unflushed record of the current run is either kept or has failed. On failure
// _changes_since drops to 0, which makes flush_root flush the whole root and makes keep_written
// and keep_overwritten decline, because none of them may then rely on the record.
void rep_sync_manager_c::_wait_for_unflushed_record() {
  std::shared_future<bool> record;
  uint64_t generation;
  {
    // The future is copied so that the wait happens without _record_lock held. Its generation is
    // copied in the same step, so the two belong together.
    std::lock_guard<std::mutex> hold(_record_lock);
    record = _record_kept;
    generation = _record_generation;
  }
  if (!record.valid() || record.get()) return;
  std::lock_guard<std::mutex> hold(_flush_lock);
  // A new run may have begun during the wait; its start time must not be wiped because an older
  // record failed.
  if (generation != _flush_generation) return;
  _changes_since = 0;
  _changes_own = false;
}

std::shared_ptr<snapshot_feed_c> rep_sync_manager_c::get_growing_local_snapshot(uint32_t root) {
  return _builder ? _builder->get_growing_snapshot(root) : nullptr;
}

hlink_group_map_c* rep_sync_manager_c::get_local_hlink_table() { return _builder ? _builder->hlink_table() : nullptr; }

z_spool_file_c* rep_sync_manager_c::get_local_hlink_info(uint32_t root, bool remove) {
  return _builder ? _builder->get_hlink_info(root, remove) : nullptr;
}

z_spool_file_c* rep_sync_manager_c::get_shares_snapshot(bool* failed, bool* wanted) {
  return _builder ? _builder->get_shares_snapshot(failed, wanted) : nullptr;
}

bool rep_sync_manager_c::is_kid_feature_supported(uint32_t feature, uint64_t kid) {
  return sync_feature_supported(feature, _scenario->kid_peer_version(kid));
}

void rep_sync_manager_c::change_not_applied(const std::string& file, const std::string& reason) {
  if (_scenario) _scenario->change_not_applied(file, reason);
}

void rep_sync_manager_c::_on_state_changed(int32_t from, int32_t to) {
  if (_scenario) _scenario->on_sync_state(from, to);
}

// Flushes every root that still needs it and returns true only if all succeeded. A failing root is
// reported and the loop goes on, so one bad root does not keep the others from reaching the disk.
// The wait comes first because its outcome decides whether flush_root may work from recorded
// changes.
bool rep_sync_manager_c::on_sync_to_be_finished() {
  // A run without a snapshot sent (no root) ends its record only once written.
  _wait_for_unflushed_record();
  if (_scenario->facts().application == VKF_APP_FULL_SYSTEM) _p2v_prepare_replicaton();
  bool all = true;
  for (const std::string& root : _scenario->root_dirs()) {
    {
      // Flushed after its last job: a second pass would walk the whole root
      // again to find nothing.
      std::lock_guard<std::mutex> hold(_flush_lock);
      if (std::find(_finished_roots.begin(), _finished_roots.end(), root) != _finished_roots.end()) continue;
    }
    if (flush_root(root)) continue;
    all = false;
    _scenario->notifications().notify("ER00386", {root, std::strerror(errno)});
  }
  // Everything written since the first unflushed synchronisation began is on disk.
  if (all) sync_flush_n::end_unflushed(_scenario_id);
  return all;
}

// Brings one root to disk with as little work as the records allow, and returns false with errno
// set, which on_sync_to_be_finished puts into its message. Three cases follow: no start time means
// the whole root, a complete list of written names means just those, and otherwise the changes
// since the last pass are looked for.
bool rep_sync_manager_c::flush_root(const std::string& root) {
  ZKTR_ENTRY("rep_sync_manager_c::flush_root");
  int64_t since, began;
  bool own;
  // The files written where they stood, synced as they came: this
  // synchronisation's, held even if another begins meanwhile.
  std::shared_ptr<sync_flush_n::file_syncer_c> syncer;
  {
    std::lock_guard<std::mutex> hold(_flush_lock);
    // The two values part ways once a root has been flushed before. If the run began at 100 and
    // this root was last flushed at 250, since becomes 250 and limits the pass, while began stays
    // 100 and serves to recognise the run.
    since = began = _changes_since;
    own = _changes_own;
    syncer = _syncer;
    for (const auto& [r, at] : _flushed_at)
      if (r == root) since = std::max(since, at);
  }
  if (!since) return sync_flush_n::flush_root(root);
  // The jobs' own record of what they wrote, or a walk of a record's names
  // (which wrote only what it walked): the flush looks at those entries
  // instead of the whole tree.
  std::shared_ptr<const changed_subset_c> only;
  std::vector<std::string> written;
  bool by_written = false;
  const std::vector<std::string> roots = _scenario->root_dirs();
  const auto at = std::find(roots.begin(), roots.end(), root);
  const size_t index = size_t(at - roots.begin());
  if (own) {
    if (at != roots.end()) {
      {
        std::lock_guard<std::mutex> hold(_flush_lock);
        // The record began with the synchronisation: a root without one had nothing written.
        const auto w = _written.find(index);
        // The list counts only if the same run is still current and the root has not overflowed
        // into whole. A root with no entry gives an empty list, not a missing one.
        by_written = _changes_since == began && (w == _written.end() || !w->second.whole);
        if (by_written && w != _written.end()) written = w->second.names;
      }
      if (!by_written) only = changed_only(uint32_t(index));
    }
  }
  if (by_written) {
    // note_written skips only a repeat of the previous name, so a, b, a is still stored as three
    // entries; sorting and removing duplicates leaves a, b.
    std::sort(written.begin(), written.end());
    written.erase(std::unique(written.begin(), written.end()), written.end());
  }
  // A change made while the pass runs is newer than its start: the next pass has it.
  const int64_t start = sync_flush_n::changes_clock_ns();
  // An empty list and a null pointer differ: the first says that nothing was written under this
  // root, the second that there is no list to narrow the pass.
  const std::vector<std::string>* names = by_written ? &written : only ? &only->names() : nullptr;
  if (!sync_flush_n::flush_root_changes(root, since, sync_flush_n::default_whole_below, names, !by_written))
    return false;
  // Files handed over through keep_written are synced by the syncer, so the root is not finished
  // until those given under its index are done.
  if (syncer && at != roots.end())
    if (const int error = syncer->wait(index)) {
      ZKTR_PRINT(TR_ERROR, "Unable to flush a file written beneath %s to disk, errno=%d\n", root.c_str(), error);
      // Set after the trace, which could change errno, because the caller reads it as the reason
      // for the failure.
      errno = error;
      return false;
    }
  std::lock_guard<std::mutex> hold(_flush_lock);
  // Storing this pass under a newer run would hide changes from it: if that run began at 300 and
  // start is 350, its next pass would begin at 350 and miss what lies between.
  if (_changes_since != began) return true;  // a new synchronisation began meanwhile
  // Passes over one root can overlap, so the later start is kept and the time never moves
  // backwards.
  auto it = std::find_if(_flushed_at.begin(), _flushed_at.end(), [&](const auto& e) { return e.first == root; });
  if (it == _flushed_at.end())
    _flushed_at.emplace_back(root, start);
  else
    it->second = std::max(it->second, start);
  return true;
}

// Records one name written under a root, for flush_root to look at later. A null name means that
// the change cannot be named, and turns the root to whole.
void rep_sync_manager_c::note_written(uint64_t root, const std::string* name) {
  // Past these a walk of the tree costs no more than looking at each name.
  constexpr size_t max_names = size_t(1) << 13, max_bytes = size_t(1) << 20;
  std::lock_guard<std::mutex> hold(_flush_lock);
  written_s& w = _written[root];
  if (w.whole) return;
  // The limits are 8192 names and 1048576 bytes per root. Names of 200 bytes hit the byte limit
  // first: 5242 of them take 1048400 bytes, and the next would make 1048600.
  if (!name || w.names.size() >= max_names || w.bytes + name->size() > max_bytes) {
    // Replacing the entry releases the collected names; whole then makes later calls return early,
    // so the root stays that way for as long as the entry exists.
    w = written_s{};
    w.whole = true;
    return;
  }
  // Events of one file (its content, then its attributes) come one after another.
  if (!w.names.empty() && w.names.back() == *name) return;
  w.bytes += name->size();
  w.names.push_back(*name);
}

// Moves the syncer out, so the member is empty and keep_written will make a new one when needed.
// If the caller drops the last reference, the destruction happens after _flush_lock has been
// released.
std::shared_ptr<sync_flush_n::file_syncer_c> rep_sync_manager_c::_take_syncer() {
  std::lock_guard<std::mutex> hold(_flush_lock);
  return std::move(_syncer);
}

// Passes an open file to the syncer under the root index that flush_root later waits on. When the
// run is not flushed by its own writes, it returns false before fd is used. The syncer is created
// on first need, and give runs outside the lock.
bool rep_sync_manager_c::keep_written(uint64_t root, int fd) {
  std::shared_ptr<sync_flush_n::file_syncer_c> syncer;
  {
    std::lock_guard<std::mutex> hold(_flush_lock);
    // Only a synchronisation flushed by what it wrote: any other walks every change.
    if (!_changes_since || !_changes_own) return false;
    if (!_syncer) _syncer = std::make_shared<sync_flush_n::file_syncer_c>();
    syncer = _syncer;
  }
  return syncer->give(root, fd);
}

// Unlike keep_written this asks only for a start time, not for _changes_own, so it also applies to
// runs that are flushed by walking the changes.
bool rep_sync_manager_c::keep_overwritten(const std::string& root_host, const std::vector<std::string>& names) {
  {
    std::lock_guard<std::mutex> hold(_flush_lock);
    // Only a synchronisation that keeps the unflushed record keeps names in it.
    if (!_changes_since) return false;
  }
  return sync_flush_n::keep_in_place(_scenario_id, root_host, names);
}

// Flushes a root as soon as its work is done and lists it, so that on_sync_to_be_finished can skip
// it. The generation is read before the flush: if a new run starts meanwhile, the root is not
// listed, because that run has to flush it again.
bool rep_sync_manager_c::flush_finished_root(const std::string& root) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> hold(_flush_lock);
    generation = _flush_generation;
  }
  if (!flush_root(root)) return false;
  std::lock_guard<std::mutex> hold(_flush_lock);
  if (generation == _flush_generation &&
      std::find(_finished_roots.begin(), _finished_roots.end(), root) == _finished_roots.end())
    _finished_roots.push_back(root);
  return true;
}

void rep_sync_manager_c::set_reboot_required(bool flag) { _scenario->set_reboot_required(flag); }

bool rep_sync_manager_c::is_reboot_required() { return _scenario->is_reboot_required(); }

// A plainer start than _start_snapshot_build: queues, journals and notifications are untouched,
// and the script flag, further kids, subset and volume roots stay as snapshot_build_s initialises
// them.
void rep_sync_manager_c::start_local_snapshot(bool digests, bool acl_digests, bool streams, bool parent_side,
                                              uint64_t kid) {
  if (!_builder) return;
  snapshot_build_s build;
  build.digests = digests;
  build.acl_digests = acl_digests;
  build.streams = streams;
  build.parent_side = parent_side;
  build.kid = kid;
  _builder->start(build);
}

void rep_sync_manager_c::set_dir_snapshot_provider(dir_snapshot_provider_i* provider) {
  if (_builder) _builder->set_provider(provider);
}

void rep_sync_manager_c::end_out_of_band_diff() {
  if (_out_of_band) _scenario->end_out_of_band_diff();
}

dir_snapshot_provider_i* rep_sync_manager_c::get_dir_snapshot_provider() {
  return _builder ? _builder->provider() : nullptr;
}

