/*
 * Runs block synchronisation with this host's kids or with its parent, one role at a time, and
 * routes incoming files and commands to the synchroniser concerned. _lock guards _parent and
 * _kids: a synchroniser is created under it and then given to the pool, and is moved out under it
 * before being torn down. A kid's synchroniser ends on sync_finished or a stop call; a finished
 * parent synchroniser stays until stop_sync. The helpers that feed statistics and attach security
 * to events for a kid's synchroniser are here as well.
 */
#include "sync/block_sync.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "authentication/object_security.h"
#include "platform/volumes.h"
#include "stats/sync_stats.h"
#include "stats/sync_stats_holder.h"
#include "sync/rep_sync_manager.h"
#include "sync/sync_job.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/exchange.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "sync_routes.h"

namespace {

std::string word(const char* id) {
  utl_stream_c text;
  message_store_c::message(id, text);
  return text.c_str();
}
}  // namespace

// The comma expression runs check_once() before get(), so the settings are checked before they are
// read. _lanes is built from _settings, so the class has to declare _settings first: members are
// initialised in declaration order, whatever the order of this list.
block_sync_c::block_sync_c(sync_manager_c* manager, block_sync_env_i* env)
    : base_sync_c(manager),
      _env(env),
      _settings((block_settings_n::check_once(), block_settings_n::get())),
      _lanes(env->root_dirs(), _settings.parallel, _settings.max_parallel) {}

block_sync_c::~block_sync_c() { stop_sync(); }

// Takes no lock: callers hold _lock, and the pointer is good as long as the entry stays in _kids.
// Kid 0 stands for "every kid" in start_sync_with_kid, so it matches no synchroniser here and does
// not block such a start.
with_kid_block_synchronizator_c* block_sync_c::_find_kid_sync(uint64_t kid) {
  if (kid == 0) return nullptr;
  for (auto& k : _kids)
    if (k->kid() == kid) return k.get();
  return nullptr;
}

// Kid 0 starts a synchroniser for each kid that has none yet; another number starts that kid
// alone. False, with a notification, when a parent synchroniser exists, when that kid already has
// one, or when nothing was left to create.
bool block_sync_c::start_sync_with_kid(bool synchronise, uint64_t kid) {
  ZKTR_ENTRY("block_sync_c::start_sync_with_kid");
  const char* what = synchronise ? "Synchronization" : "verification";
  std::vector<with_kid_block_synchronizator_c*> created;
  bool result = false;
  {
    std::lock_guard<std::mutex> l(_lock);
    if (_parent || _find_kid_sync(kid)) {
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to start Block %s with kid %u, %s\n", what, static_cast<unsigned>(kid),
                 _parent ? "Parent sychronizer is presnet" : "its sychronizer is there");
    } else {
      const std::vector<uint64_t> kids = _env->kids();
      for (uint64_t k : kids) {
        // With kids 2 and 3 and a synchroniser for 2 running, kid 0 creates one for 3 and the call
        // succeeds. A second call with 0 then creates none and returns false.
        if ((kid == 0 && !_find_kid_sync(k)) || k == kid) {
          _kids.push_back(std::make_unique<with_kid_block_synchronizator_c>(_manager, this, synchronise, k));
          created.push_back(_kids.back().get());
        }
      }
      result = !created.empty();
      if (!result && kid != 0)
        ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to start Block %s with kid %u, it is not the kid of %u\n", what,
                   static_cast<unsigned>(kid), static_cast<unsigned>(_manager->host_index()));
    }
  }
  if (!result) {
    _env->notifications().notify("WR00239", {});
    return false;
  }
  for (auto* k : created) _env->sync_pool()->insert_task_executor(k);
  return true;
}

// The parent role excludes the kid role: a single kid synchroniser is enough to refuse the start,
// as a parent synchroniser refuses the start of a kid's. The digests argument reaches the
// synchroniser inverted.
bool block_sync_c::start_sync_with_parent(bool synchronise, bool digests) {
  ZKTR_ENTRY("block_sync_c::start_sync_with_parent");
  with_parent_block_synchronizator_c* parent = nullptr;
  {
    std::lock_guard<std::mutex> l(_lock);
    if (_parent || !_kids.empty()) {
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to start Block %s with parent of %u, %s\n",
                 synchronise ? "Synchronization" : "verification", static_cast<unsigned>(_manager->host_index()),
                 _parent ? "Parent sychronizer is already presnet" : "there are kids sychronizers");
    } else {
      _parent = std::make_unique<with_parent_block_synchronizator_c>(_manager, this, synchronise, !digests);
      parent = _parent.get();
    }
  }
  if (!parent) {
    _env->notifications().notify("WR00239", {});
    return false;
  }
  _env->sync_pool()->insert_task_executor(parent);
  return true;
}

// The two roles end differently. A parent synchroniser stays in _parent after its work, so it is
// asked whether it has finished; a kid's is erased when sync_finished arrives, so its presence
// alone means activity.
bool block_sync_c::is_sync_active() {
  std::lock_guard<std::mutex> l(_lock);
  if (_parent) return !_parent->finished();
  return !_kids.empty();
}

bool block_sync_c::is_sync_with_kid_active(uint64_t kid) {
  std::lock_guard<std::mutex> l(_lock);
  return _find_kid_sync(kid) != nullptr;
}

// The synchronisers leave the members under _lock, so files and commands that arrive from then on
// no longer reach them. The teardown runs without the lock: first the builders come off the pool,
// then the synchroniser itself, and the object is destroyed last because pool workers call into
// it.
bool block_sync_c::stop_sync() {
  std::unique_ptr<with_parent_block_synchronizator_c> parent;
  std::vector<std::unique_ptr<with_kid_block_synchronizator_c>> kids;
  {
    std::lock_guard<std::mutex> l(_lock);
    parent = std::move(_parent);
    kids.swap(_kids);
  }
  for (auto& k : kids) {
    k->stop_with_kid_block_synchronizator();
    _env->sync_pool()->remove_task_executor(k.get());
    k.reset();
  }
  if (parent) {
    parent->remove_builders();
    _env->sync_pool()->remove_task_executor(parent.get());
  }
  return true;
}

// Same order as stop_sync, for one kid. A kid without a synchroniser is not a failure: the answer
// is true there too.
bool block_sync_c::stop_sync_with_kid(uint64_t kid) {
  std::unique_ptr<with_kid_block_synchronizator_c> found;
  {
    std::lock_guard<std::mutex> l(_lock);
    auto at = std::find_if(_kids.begin(), _kids.end(), [&](auto& k) { return k->kid() == kid; });
    if (at != _kids.end()) {
      found = std::move(*at);
      _kids.erase(at);
    }
  }
  if (found) {
    found->stop_with_kid_block_synchronizator();
    _env->sync_pool()->remove_task_executor(found.get());
  }
  return true;
}

// _lock is held for the whole hand-over, so a stop cannot take the synchroniser away in the
// middle. The synchroniser that gets the file becomes responsible for it; with no taker it is
// released here. While there is a parent synchroniser the sender is not looked at.
void block_sync_c::on_receive_file(z_spool_file_c* file) {
  ZKTR_ENTRY("block_sync_c::on_receive_file");
  std::lock_guard<std::mutex> l(_lock);
  if (_parent) {
    _parent->on_receive_file(file);
    return;
  }
  const uint64_t sender = _env->file_sender(file);
  if (auto* k = _find_kid_sync(sender)) {
    k->on_receive_file(file);
    return;
  }
  _env->notifications().notify("WR00240", {word("IG00142"), std::to_string(sender)});
  _env->release_file(file);
}

// Statistics are optional throughout these helpers: the manager may have no stats object, and that
// may have no sub-states or holder, in which case the numbers are dropped and the synchronisation
// goes on.
void with_kid_block_synchronizator_c::_change_sub_state(uint64_t root, int32_t set, int32_t clear, int32_t prevent) {
  if (sync_stats_c* stats = _manager->stats())
    if (auto data = stats->sub_states()) data->change_sub_state(_kid, static_cast<uint32_t>(root), set, clear, prevent, 0, 0);
}

void with_kid_block_synchronizator_c::_update_sub_state(uint64_t root, int32_t sub_state, uint64_t bytes,
                                                        uint64_t files) {
  if (sync_stats_c* stats = _manager->stats())
    if (auto data = stats->sub_states())
      data->update_sub_state(_kid, static_cast<uint32_t>(root), sub_state, static_cast<int64_t>(bytes), files);
}

void with_kid_block_synchronizator_c::_update_overall(uint64_t root, uint64_t files, uint64_t bytes, bool skipped) {
  if (sync_stats_c* stats = _manager->stats())
    if (auto data = stats->sub_states())
      data->update_overall_data(_kid, static_cast<uint32_t>(root), files, static_cast<int64_t>(bytes), skipped);
}

// Unlike _update_overall, which writes to the sub-states, this goes to the statistics object
// itself and carries the file's name. The request parser uses it for items settled without a block
// comparison.
void with_kid_block_synchronizator_c::_count(uint64_t root, uint64_t files, uint64_t bytes, bool skipped,
                                             const std::string& name) {
  if (sync_stats_c* stats = _manager->stats())
    stats->update_overall_data(_kid, static_cast<uint32_t>(root), files, static_cast<int64_t>(bytes), skipped,
                               name.c_str());
}

void with_kid_block_synchronizator_c::_file_begun(splits_holder_c& h) {
  if (sync_stats_c* stats = _manager->stats())
    if (auto holder = stats->holder()) holder->file_compared(_kid, static_cast<uint32_t>(h.root), h.name.c_str());
}

// Books one compared split. data_before is what differing() returned before the comparison, so the
// growth since then is this split's share. A split that failed marks the file failed and adds
// nothing to the overall counters.
void with_kid_block_synchronizator_c::_split_statistics(splits_holder_c& h, const file_snapshot_data_c& split,
                                                         int64_t data_before, uint64_t read, uint64_t beyond) {
  sync_stats_c* stats = _manager->stats();
  if (!stats) return;
  const uint32_t r = static_cast<uint32_t>(h.root);
  if (auto data = stats->sub_states()) {
    // Sub-state 9 counts the bytes of the master's files read for the comparison.
    data->change_sub_state(_kid, r, sync_stats_data_c::ss_proc_file, -1, sync_stats_data_c::ss_proc_file, 0, 0);
    data->update_sub_state(_kid, r, sync_stats_data_c::ss_proc_file, static_cast<int64_t>(read), 0);
  }
  auto holder = stats->holder();
  if (split.state != 0) {
    if (holder) holder->file_failed(_kid, r, h.name.c_str(), static_cast<int64_t>(h.geometry.length));
    return;
  }
  // Example for a split of 100 bytes: differing() goes from 0 to 30, so 1 file and 30 bytes count
  // as travelling and 70 bytes as skipped. If the next split adds 20 more, it counts 20 bytes and
  // 0 files, since the file was counted when its first difference appeared.
  const int64_t now = h.differing();
  const uint64_t fresh = now > data_before ? static_cast<uint64_t>(now - data_before) : 0;
  const bool last = split.current_split() + 1 >= split.split_count();
  const uint64_t length = last ? split.last_split_size() : split.split_size();
  if (fresh > 0) {
    _update_overall(h.root, data_before == 0 ? 1 : 0, fresh, false);
    if (fresh < length) _update_overall(h.root, 0, length - fresh, true);
  } else {
    _update_overall(h.root, 0, length, true);
  }
  if (holder) {
    holder->add_compared_bytes(_kid, r, h.name.c_str(), static_cast<int64_t>(fresh), false);
    // What the master's file holds beyond the snapshot travels: it is not equal.
    const uint64_t equal = beyond < fresh ? (length > fresh - beyond ? length - (fresh - beyond) : 0) : length;
    // With length 100, fresh 30 and beyond 10, the snapshot part differs by 20 bytes and 80 are
    // equal. When beyond covers the whole of fresh, the full length is equal; the result does not
    // go below 0.
    holder->add_compared_bytes(_kid, r, h.name.c_str(), static_cast<int64_t>(equal), true);
  }
  // A file that reaches its end without a difference was not counted by the code above, so it
  // becomes one skipped file here; its bytes were booked split by split.
  if (split.done() && now == 0) _update_overall(h.root, 1, 0, true);
}

// Closes the books on a file once its verdict is known. The split statistics have already counted
// the differing bytes, so a file sent whole adds the rest: length 100 with 30 counted adds 70, and
// no further file.
void with_kid_block_synchronizator_c::_file_statistics(splits_holder_c& h, int64_t data) {
  sync_stats_c* stats = _manager->stats();
  if (!stats) return;
  const uint32_t r = static_cast<uint32_t>(h.root);
  const int64_t L = static_cast<int64_t>(h.geometry.length);
  auto holder = stats->holder();
  if (h.removed) {
    // No split of it was compared: the whole file counts as skipped.
    _update_overall(h.root, 1, static_cast<uint64_t>(L), true);
    if (holder) holder->file_saved(_kid, r, h.name.c_str(), false);
    return;
  }
  switch (h.verdict) {
    case file_snapshot_data_c::v_identical:
    case file_snapshot_data_c::v_cut:
      if (holder) holder->file_identical(_kid, r, h.name.c_str(), L);
      break;
    case file_snapshot_data_c::v_whole:
      if (L > data) _update_overall(h.root, 0, static_cast<uint64_t>(L - data), false);
      if (holder) holder->switch_to_whole_file(_kid, r, h.name.c_str(), L, data);
      break;
    case file_snapshot_data_c::v_ranges:
      if (holder) holder->file_to_send(_kid, r, h.name.c_str());
      break;
    default:
      break;
  }
}

// Adds the master file's security to an event that can carry it. A null event ends here too,
// because dynamic_cast of null gives null. On failure the event keeps its place without an ACL:
// the callers add it to the job all the same.
void with_kid_block_synchronizator_c::_attach_acl(sync_job_event_c* event, const std::string& path) {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::_attach_acl");
  auto* e = dynamic_cast<acl_sync_event_c*>(event);
  // A stream has the security of its owner: none travels with it.
  if (!e || !_env->build_acl() || block_stream_n::is_stream(e->file_name)) return;
  std::string host;
  if (!plat::map_engine_path(path, &host, false)) host = path;
  // An Exchange log in use changes under the reader: capture is frozen
  // while its security is read.
  sync_capture_i* capture = nullptr;
  if (_env->exchange() && _manager->host_index() == 1 && exchange_n::is_log_file(path.c_str(), nullptr, true)) {
    capture = _env->capture();
    if (!capture) {
      _env->notifications().notify("CR00009", {});
      return;
    }
    if (!capture->change_freeze_state(_manager->scenario_id(), 0)) ZKTR_PRINT(TR_ERROR, "Unable to freeze ZIVA\n");
  }
  file_security_c security;
  // Owner, group, DACL, and the SACL where the privilege allows it.
  const bool read = security.get_file_security_descriptor(host.c_str(), false, 15);
  // errno is kept before the unfreeze and the notification, which could overwrite it; the trace
  // further down needs the reason of the failed read.
  const int error = errno;
  // The unfreeze comes before the result of the read is examined, so a failed read does not leave
  // capture frozen.
  if (capture && !capture->change_freeze_state(_manager->scenario_id(), 2))
    ZKTR_PRINT(TR_ERROR, "Unable to unfreeze ZIVA\n");
  if (!read) {
    _env->notifications().notify("ER00365", {path});
    ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to retrieve ACL for file %s, error=%s\n", path.c_str(), strerror(error));
    return;
  }
  e->set_acl(&security);
}

// A sync_finished command ends the sender's synchroniser and is handled here; other commands go on
// to the parent synchroniser or to the sender's own.
void block_sync_c::on_receive_command(z_command_c& command) {
  ZKTR_ENTRY("block_sync_c::on_receive_command");
  const uint64_t sender = command.from_id();
  if (command.get_type() == z_cmd::sync_finished) {
    // The replica applied everything: its roots are complete.
    if (sync_stats_c* stats = _manager->stats())
      if (auto data = stats->sub_states())
        for (size_t i = 0; i < _env->root_dirs().size(); ++i)
          data->change_sub_state(sender, static_cast<uint32_t>(i), sync_stats_data_c::ss_completed,
                                 sync_stats_data_c::ss_wait_finish_from_replica, sync_stats_data_c::ss_count, 0, 0);
    std::unique_ptr<with_kid_block_synchronizator_c> found;
    bool last = false;
    {
      std::lock_guard<std::mutex> l(_lock);
      auto at = std::find_if(_kids.begin(), _kids.end(), [&](auto& k) { return k->kid() == sender; });
      if (at != _kids.end()) {
        found = std::move(*at);
        _kids.erase(at);
        last = _kids.empty();
      }
    }
    // A repeated sync_finished, or one from a kid already stopped, finds no synchroniser and ends
    // here, so the manager is told once per synchroniser.
    if (!found) return;
    _manager->on_sync_with_kid_finished(sender, last);
    found->stop_with_kid_block_synchronizator();
    _env->sync_pool()->remove_task_executor(found.get());
    found.reset();
    // With kids 2 and 3 running, the end of 2 leaves last false; the end of 3 empties _kids and
    // sends all_sync_finished. By then the synchroniser is off the pool and destroyed, so none of
    // its work is running when the command leaves.
    if (last) {
      z_command_c all(z_cmd::all_sync_finished, route_p, 0);
      all.set_id(utl_n::sequential_number());
      _manager->send_command(all);
    }
    return;
  }
  std::lock_guard<std::mutex> l(_lock);
  if (_parent) {
    _parent->on_receive_command(command);
  } else if (auto* k = _find_kid_sync(sender)) {
    k->on_receive_command(command);
  } else {
    _env->notifications().notify("WR00240", {word("IG01376"), std::to_string(sender)});
  }
}
