/*
 * Runs a synchronisation whose data travels outside the normal replication stream. On the master,
 * sync_begin freezes the volumes and mounts the copies, and get_vss_root_dir_path leads readers
 * from a root to its copy. Commands arriving at sync_end then build saved directory snapshots and
 * release the volume copies, start a difference run, or close the procedure if the reports since
 * that run showed nothing different. A replica only switches its out-of-band flags. The lock _lock
 * guards the snapshot, path and provider members, and is not held during the long steps.
 */
#include "replication/out_of_band_procedure.h"

#include <chrono>
#include <functional>
#include <thread>

#include "platform/clock.h"
#include "replication/scenario_context.h"
#include "replication/vss_snapshot_builder.h"
#include "reports/reports.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/path.h"
#include "utl/utl_n.h"

namespace {

std::string standard(const std::string& path) {
  // Starts empty so that the result is a valid string even if the conversion writes nothing.
  char out[path_n::max_path] = "";
  path_n::standard_dir_path(path.c_str(), out, sizeof out, true);
  return out;
}

// Both sides are reduced to their volume name first, so paths may be passed as well as names;
// letter case does not matter.
bool same_volume(const std::string& a, const std::string& b) {
  return utl_n::utf8_stricmp(vss_snapshot_builder_c::volume_name(a).c_str(),
                             vss_snapshot_builder_c::volume_name(b).c_str()) == 0;
}

// The callback fills in the payload before the command goes out under a fresh id.
void send(scenario_context_i& scenario, int32_t type, int32_t route, uint64_t recipient,
          const std::function<void(z_data_c&)>& values) {
  z_command_c command(type, route, recipient);
  command.set_id(utl_n::sequential_number());
  values(*command.data());
  scenario.send_command(command);
}

}  // namespace

out_of_band_procedure_c::out_of_band_procedure_c(scenario_context_i& scenario, oob_delegate_i& delegate)
    : _scenario(scenario), _delegate(delegate) {}

// The providers call back into this object and are freed with it, so the delegate must not keep a
// pointer to one of them.
out_of_band_procedure_c::~out_of_band_procedure_c() {
  _release_vss();
  _take_provider_back();
}

bool out_of_band_procedure_c::holds_snapshots() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _vss != nullptr;
}

std::vector<std::string> out_of_band_procedure_c::mount_dirs() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _mount_dirs;
}

bool out_of_band_procedure_c::sync_begin(bool is_master) {
  ZKTR_ENTRY("out_of_band_procedure_c::sync_begin");
  if (!is_master) {
    const bool bmr = _delegate.is_bmr_restore();
    ZKTR_PRINT(TR_NOTE, "Replica switch out-of-band mode to true. is BMR restore ? %d\n", bmr ? 1 : 0);
    if (bmr) _delegate.update_bmr_scenario_spool();
    _delegate.set_thread_provider_out_of_band(true);
    return true;
  }
  // Stays local until the build succeeds, so a failed one never shows up in holds_snapshots and is
  // freed on return.
  auto vss = std::make_unique<vss_snapshot_builder_c>(_scenario.scenario_name(), _scenario.scenario_id(), _scenario.host_index(),
                                                      _scenario.spool_dir());
  bool ok = false;
  // The monitor's lock is not held across the copies: taking them waits for
  // the capture daemon, which may need the monitor meanwhile.
  if (_delegate.has_capture()) {
    ZKTR_PRINT(TR_NOTE, "out-of-band sync begin.\n");
    // The bookmark must come first, and without it no snapshot is taken.
    ok = _delegate.add_consistency_bookmark() && vss->build_snapshots("OOBSynchronization", _delegate.root_dirs());
  }
  if (!ok) {
    _scenario.notify("ER00197", {});
    ZKTR_PRINT(TR_ERROR, "build vss snapshot failed.\n");
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(_lock);
    _vss = std::move(vss);
  }
  // If mounting fails, the snapshots stay held in _vss until _release_vss removes them, at the
  // latest in the destructor.
  return _mount_all();
}

bool out_of_band_procedure_c::_mount_all() {
  ZKTR_ENTRY("out_of_band_procedure_c::_mount_all");
  vss_snapshot_builder_c* vss = nullptr;
  {
    std::lock_guard<std::mutex> hold(_lock);
    // Old paths go before the new mounts begin, so get_vss_root_dir_path cannot hand out a copy
    // from an earlier run.
    _paths.clear();
    _mount_dirs.clear();
    vss = _vss.get();
  }
  if (!vss) return false;
  const char* storage = nullptr;
  if (cfg_value_c* v = cfg_find_value("SnapshotStorageVolume", nullptr)) storage = v->current_string();
  _mount_root = oob_n::mount_root(storage, _scenario.spool_dir(), _scenario.scenario_id());
  if (_mount_root.empty()) {
    ZKTR_PRINT(TR_ERROR, "no drive for the out-of-band mount root of scenario %u\n", _scenario.scenario_id());
    return false;
  }
  const std::vector<fsmon_root_dir_s> roots = _delegate.root_dirs();
  // Lets mount_dir test whether a candidate directory is already there.
  const auto exists = [](const std::string& dir) { return file_manipulation_n::if_exists(standard(dir).c_str()); };
  std::map<uint64_t, std::string> paths;
  std::vector<std::string> dirs, mounted;
  uint32_t running = 1;
  bool ok = true;
  for (const auto& [volume, id] : vss->snapshots()) {
    // The first root found on the volume gives the mount directory its display name. A volume
    // without a root falls back on the volume name.
    const fsmon_root_dir_s* first = nullptr;
    for (const fsmon_root_dir_s& r : roots)
      if (same_volume(r.volume_name, volume)) {
        first = &r;
        break;
      }
    const std::string display = first ? _delegate.root_display_path(first->root_index) : volume;
    const std::string dir = oob_n::mount_dir(_mount_root, display, running, exists);
    if (!file_manipulation_n::create_directory(standard(dir).c_str(), false, true) ||
        !vss->manager()->mount_snapshot(id.c_str(), dir.c_str())) {
      ZKTR_PRINT(TR_ERROR, "unable to mount snapshot %s of %s at %s\n", id.c_str(), volume.c_str(), dir.c_str());
      ok = false;
      break;
    }
    // Noted only after the mount succeeded, so _unmount_all is not asked to undo a mount that
    // never happened.
    mounted.push_back(id);
    dirs.push_back(dir);
    // Several roots can share a volume, and each gets its own path inside the one copy. With a
    // mount directory of D:\oob\C and a root directory of data\docs, the path is
    // D:\oob\C\data\docs before standard() is applied.
    for (const fsmon_root_dir_s& r : roots) {
      if (!same_volume(r.volume_name, volume)) continue;
      // The live path serves the notification only; what is stored for the root is the path in the
      // copy.
      const std::string live =
          standard(r.mount_point.empty() ? _delegate.root_display_path(r.root_index) : r.mount_point + r.directory);
      const std::string copy = standard(dir + "\\" + r.directory);
      _scenario.notify("SR04003", {live, copy});
      paths[r.root_index] = copy;
    }
  }
  // What was mounted is kept even after a failure, because _release_vss needs it to clean up. The
  // paths are published only when all volumes were mounted, so readers never work from a partial
  // set.
  std::lock_guard<std::mutex> hold(_lock);
  _mounted = std::move(mounted);
  _mount_dirs = std::move(dirs);
  if (ok) _paths = std::move(paths);
  return ok;
}

void out_of_band_procedure_c::sync_end(bool is_master, z_command_c& command) {
  ZKTR_ENTRY("out_of_band_procedure_c::sync_end");
  int type = 0;
  bool out_of_band = false;
  if (z_data_c* d = command.data()) {
    d->get_generic_value("Type", type);
    // diff_end sets this value in its own broadcast, which is how the master recognises it below.
    d->get_generic_value("out_of_band_sync", out_of_band);
  }
  // A replica leaves out-of-band mode whatever type the command carries.
  if (!is_master) {
    ZKTR_PRINT(TR_NOTE, "Replica switch to out-of-band mode to false.\n");
    _delegate.set_router_out_of_band(false);
    _delegate.set_thread_provider_out_of_band(false);
    _delegate.set_sync_out_of_band(false);
    return;
  }
  // The master's own end broadcast comes back to it.
  if (command.is_answer() || out_of_band) return;
  // A build request frees the volume copies, an end request tries to close the procedure, and
  // other types start a difference run.
  if (type == type_build_dir_snapshots) {
    clear_vss_snapshots();
  } else if (type == type_end) {
    // The flag stays as the last report left it: an end after a report with
    // differences keeps the procedure open.
    diff_end();
  } else {
    diff(command);
  }
}

// Providers are kept until this object goes, because the delegate may still hold a plain pointer
// to an earlier one. Growth of the vector moves only the owning pointers, so the returned address
// stays valid.
oob_dir_snapshot_provider_c* out_of_band_procedure_c::_new_provider(int32_t flags) {
  auto provider = std::make_unique<oob_dir_snapshot_provider_c>(
      _scenario.spool_dir(), [this](uint64_t root, std::string* out) { return get_vss_root_dir_path(root, out); });
  provider->flags = flags;
  std::lock_guard<std::mutex> hold(_lock);
  _providers.push_back(std::move(provider));
  return _providers.back().get();
}

// Withdraws the delegate's provider only if it is one of ours; one set by somebody else stays in
// place.
void out_of_band_procedure_c::_take_provider_back() {
  dir_snapshot_provider_i* current = _delegate.dir_snapshot_provider();
  std::lock_guard<std::mutex> hold(_lock);
  for (const auto& p : _providers)
    if (p.get() == current) {
      _delegate.set_dir_snapshot_provider(nullptr);
      break;
    }
}

void out_of_band_procedure_c::diff(z_command_c& command) {
  ZKTR_ENTRY("out_of_band_procedure_c::diff");
  // Both flags start afresh, so diff_end judges only the reports that come after this run began.
  _differences = false;
  _reported = false;
  dir_snapshot_provider_i* provider = _delegate.dir_snapshot_provider();
  // A provider already in place is reused, and only its flags are set anew.
  if (!provider) provider = _new_provider(0);
  // Saved directory snapshots may be used only after clear_vss_snapshots has built them.
  provider->flags = _dir_snapshots_built ? dir_snapshot_provider_i::flag_walk_copy | dir_snapshot_provider_i::flag_use_saved
                                         : dir_snapshot_provider_i::flag_walk_copy;
  _delegate.set_dir_snapshot_provider(provider);
  int type = 0;
  bool md5 = false;
  if (z_data_c* d = command.data()) {
    d->get_generic_value("Type", type);
    d->get_generic_value("MD5", md5);
  }
  // A block synchronisation is sent as type 1 with IsSync true. Other types keep their number and
  // carry IsSync false.
  const bool block = type == type_block_sync;
  send(_scenario, z_cmd::synchronize, 'P', 0, [&](z_data_c& v) {
    v.add_generic_value("Type", block ? 1u : static_cast<unsigned>(type));
    v.add_generic_value("MD5", md5);
    v.add_generic_value("IsSync", block);
  });
}

// Replaces the mounted volume copies with saved directory snapshots. After a failure the copies
// stay, so a later request can try again; after a success further calls return false without doing
// anything.
bool out_of_band_procedure_c::clear_vss_snapshots() {
  ZKTR_ENTRY("out_of_band_procedure_c::clear_vss_snapshots");
  if (_dir_snapshots_built) return false;
  const bool ok = _build_dir_snapshot();
  if (ok) {
    // Only after the build, which reads from the mounted copies.
    _release_vss();
    _scenario.notify("SR04004", {});
  } else {
    _scenario.notify("ER03002", {});
    ZKTR_PRINT(TR_ERROR, "build dis snapshot failed\n");
  }
  _dir_snapshots_built = ok;
  return ok;
}

bool out_of_band_procedure_c::_build_dir_snapshot() {
  ZKTR_ENTRY("out_of_band_procedure_c::_build_dir_snapshot");
  std::vector<uint64_t> roots;
  {
    // The roots are copied out because the lock must be free during the wait below: the provider
    // resolves its roots through get_vss_root_dir_path, which takes the same lock.
    std::lock_guard<std::mutex> hold(_lock);
    if (!_vss) return false;  // nothing frozen to build from
    for (const auto& [root, path] : _paths) roots.push_back(root);
  }
  oob_dir_snapshot_provider_c* provider =
      _new_provider(dir_snapshot_provider_i::flag_quiet_verification | dir_snapshot_provider_i::flag_walk_copy);
  // What an earlier procedure saved must not pass for this build's.
  std::vector<std::string> saved;
  // Deletes each root's old file and remembers its name, so that finding the file afterwards shows
  // this build wrote it.
  for (uint64_t root : roots) {
    std::string name;
    if (provider->get_file_name(1, root, &name)) {
      file_manipulation_n::remove_path(name.c_str());
      saved.push_back(name);
    }
  }
  _delegate.mark_sync_as_verification();
  // The provider has to be in place before the local snapshot starts, since the wait below watches
  // this very one.
  _delegate.set_dir_snapshot_provider(provider);
  _delegate.start_local_snapshot(false, true, true, true, 0);
  // Bounded by the scenario's stop: the build ends with it.
  while (!provider->finished && !_delegate.stop_requested())
    plat::sleep_for_ms(poll_ms);
  // A root without a file name fails the build: with three roots and two names the sizes differ. A
  // stop request leaves finished unset and fails it too.
  bool ok = provider->finished && !provider->failed && saved.size() == roots.size();
  for (const std::string& name : saved) ok = ok && file_manipulation_n::if_exists(name.c_str());
  return ok;
}

void out_of_band_procedure_c::oob_diff_report(const std::string& path) {
  ZKTR_ENTRY("out_of_band_procedure_c::oob_diff_report");
  bool changed = false;
  // A report that cannot be read proves nothing identical.
  if (!reports_n::get_report_changed_message(path.c_str(), changed)) changed = true;
  ZKTR_PRINT(TR_NOTE, "the difference report is %s\n", changed ? "not identical" : "identical");
  // Only ever raised here, so one differing report outweighs any number of identical ones until
  // diff resets the flag.
  if (changed) _differences = true;
  _reported = true;
}

// Closes the procedure only when at least one report came in and none differed. Otherwise it
// notifies and leaves everything as it is, so another diff can follow.
void out_of_band_procedure_c::diff_end() {
  ZKTR_ENTRY("out_of_band_procedure_c::diff_end");
  // Nothing reported since the last run started proves nothing identical either.
  if (_differences || !_reported) {
    _scenario.notify("SR04001", {});
    return;
  }
  send(_scenario, z_cmd::oob_sync_finished, 'A', 0, [](z_data_c& v) { v.add_generic_value("out_of_band_sync", true); });
  // Does nothing if clear_vss_snapshots has already released the copies.
  _release_vss();
  _delegate.set_router_out_of_band(false);
  _delegate.set_sync_out_of_band(false);
  _delegate.save_scenario_list();
  _scenario.notify("SR04002", {});
  // Only the host with index 1 in a high-availability scenario goes on to start the alive check,
  // aimed at the failover replica.
  if (_delegate.is_ha() && _scenario.host_index() == 1) {
    const uint64_t failover = _delegate.failover_replica();
    send(_scenario, z_cmd::start_is_alive, 'R', failover, [](z_data_c& v) { v.add_generic_value("Auto", true); });
  }
}

// Returns false and leaves out untouched when the root has no mounted copy, which includes the
// time after a release.
bool out_of_band_procedure_c::get_vss_root_dir_path(uint64_t root_index, std::string* out) {
  std::lock_guard<std::mutex> hold(_lock);
  auto it = _paths.find(root_index);
  if (it == _paths.end()) return false;
  *out = it->second;
  return true;
}

// Stops at the first copy that will not unmount. An empty list succeeds even without a manager.
bool out_of_band_procedure_c::_unmount_all(vss_snapshot_builder_c& vss, const std::vector<std::string>& mounted) {
  ZKTR_ENTRY("out_of_band_procedure_c::_unmount_all");
  volume_snapshot_man_c* manager = vss.manager();
  for (const std::string& id : mounted)
    if (!manager || !manager->unmount_snapshot(id.c_str())) {
      ZKTR_PRINT(TR_ERROR, "unmount snapshot failed,snap uuid is %s\n", id.c_str());
      return false;
    }
  return true;
}

void out_of_band_procedure_c::_release_vss() {
  ZKTR_ENTRY("out_of_band_procedure_c::_release_vss");
  std::unique_ptr<vss_snapshot_builder_c> vss;
  std::vector<std::string> mounted;
  {
    std::lock_guard<std::mutex> hold(_lock);
    // The members are moved out under the lock and worked on outside it. A second call finds _vss
    // empty and returns early.
    vss = std::move(_vss);
    mounted = std::move(_mounted);
    _paths.clear();
    _mount_dirs.clear();
  }
  if (!vss) return;
  // A copy still mounted keeps the root: its removal would walk into the copy.
  if (_unmount_all(*vss, mounted) && !_mount_root.empty()) file_manipulation_n::remove_path(standard(_mount_root).c_str());
  // Runs even when unmounting failed; only the removal of the mount root depends on that.
  vss->clear_snapshots();
}

// Switches flags only. Snapshots still mounted stay until sync_end or the destructor releases
// them.
void out_of_band_procedure_c::stop(bool is_master) {
  ZKTR_ENTRY("out_of_band_procedure_c::stop");
  ZKTR_PRINT(TR_NOTE, "out-of-band scenario is stopped, is master ? %d\n", is_master ? 1 : 0);
  _delegate.set_router_out_of_band(false);
  if (!is_master) _delegate.set_thread_provider_out_of_band(false);
}
