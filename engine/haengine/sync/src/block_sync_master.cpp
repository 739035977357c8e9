// The master's side of block synchronisation, one synchroniser per replica:
// snapshots down, request and split files in, sync jobs out.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "stats/sync_stats.h"
#include "sync/alloc_ranges.h"
#include "sync/bd_content_map.h"
#include "sync/block_sync.h"
#include "sync/dir_snapshot.h"
#include "sync/snapshot_file.h"
#include "sync/sync_job.h"
#include "sync_routes.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/exchange.h"
#include "utl/file.h"
#include "utl/file_mode.h"
#include "utl/file_prop_access.h"
#include "utl/utl_n.h"

namespace {

// Files with a holder in the builders. execute_task compares this limit before it reads the queue,
// not for each file read, so one pass over the queue may go beyond it.
constexpr uint64_t max_files_in_work = 1023;
// Digests made ahead: a root whose requests named more entries than this,
// or whose snapshot holds more records, gets none; at most this many files
// of a root, and none smaller than this.
constexpr size_t max_named_for_ahead = 4096;
constexpr uint64_t max_records_for_ahead = 20000;
constexpr size_t max_files_ahead = 4;
// 4 << 20 is 4194304 bytes. _digest_ahead raises it to the max_whole_size setting when that is
// larger.
constexpr uint64_t min_size_ahead = 4 << 20;

// The master's own snapshot of a root read back for its large regular files.
class large_files_reader_c : public dir_snapshot_c {
 public:
  large_files_reader_c() : dir_snapshot_c(0, 0, nullptr, 0) {}
  // Names and sizes of the regular files above min_size bytes; false when
  // the snapshot does not read or holds more than max_records records.
  bool read(const std::string& path, uint64_t min_size, uint64_t max_records,
            std::vector<std::pair<std::string, uint64_t>>* out) {
    // Walks the snapshot's records in order, with the directory kept between calls. The base class
    // throws bool on a read failure, which becomes a false result here; *out may then hold part of
    // the names, so the caller has to check the result before using it.
    set_path(path);
    out->clear();
    if (!_open_outp_file(0)) return false;
    bool ok = true;
    try {
      _load_header();
      repl_file_c r;
      std::string dir;
      for (uint64_t n = 0; ok && _retrieve_repl_item(&r, &dir); ++n) {
        // With a limit of 20000 the records numbered 0 to 19999 are accepted; meeting one more
        // turns the result false and ends the loop.
        if (n >= max_records) ok = false;
        const uint32_t m = r.mode.mode();
        // Directories, links, sparse files, volume entries and streams are left out, and so is a
        // file of exactly min_size bytes.
        if (r.is_dir() || (m & (file_mode_c::s_link | file_mode_c::s_sparse | file_mode_c::s_volume)) ||
            (m & (snap_n::mode_stream_of_dir | snap_n::mode_stream_of_file)) || r.size <= min_size)
          continue;
        const std::string name = r.name.c_str();
        if (!block_stream_n::is_stream(name)) out->push_back({name, r.size});
      }
    } catch (bool) {
      ok = false;
    }
    _file.reset();
    return ok;
  }
};

// Case is ignored when a split or an error report is matched to a holder, so "A.txt" finds
// "a.txt". The lists of digests made ahead compare names exactly instead.
bool same_name(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The master file's properties; false when it cannot be read (*gone when it
// does not exist). A stream (name "x:s:$DATA") is read from the store: its
// size and time, the mode of a stream record.
bool master_props(const std::string& root, const std::string& name, const std::string& path,
                  file_prop_data_s* props, bool* gone) {
  // *gone is written on failure alone, so callers start it at false. They rely on it to tell a
  // deleted file, which is cancelled on the replica, from one that merely cannot be read, for
  // which no event is made.
  if (block_stream_n::is_stream(name)) {
    std::string data;
    bool of_dir = false;
    struct stat st{};
    if (!block_stream_n::data_path(root, name, &data, &of_dir) ||
        plat::fs().fstatat(AT_FDCWD, data.c_str(), &st, 0) != 0) {
      // The failure may come from the path lookup or from fstatat, so both the platform's last
      // error and errno are examined for "not found".
      const uint32_t error = plat::last_error();
      *gone = errno == ENOENT || error == plat::ERROR_FILE_NOT_FOUND || error == plat::ERROR_PATH_NOT_FOUND;
      return false;
    }
    // A stream has no attributes of its own to read: the record is reset, then given the normal
    // attribute and the bit that tells a directory's stream from a file's.
    props->reset();
    props->mode.set_hostmode(zk_attr_normal);
    props->mode.set_zkmode(props->mode.mode() | (of_dir ? snap_n::mode_stream_of_dir : snap_n::mode_stream_of_file));
    props->size = static_cast<uint64_t>(st.st_size);
    props->mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    props->mtime_ns = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    props->loaded = true;
    return true;
  }
  file_prop_access_c access;
  access.set_exact(true);
  // Cleared first because the decision on *gone rests on errno, and an old ENOENT would make an
  // unreadable file look deleted.
  errno = 0;
  if (access.load_file_properties_from_disk(path.c_str(), props, nullptr)) return true;
  *gone = errno == ENOENT || errno == ENOTDIR;
  return false;
}

// The owner of the master's entry on an event that carries its attributes,
// and the fraction of a second of its time when the properties read are of
// that time.
void with_master_facts(sync_job_event_c* event, const file_prop_data_s& props) {
  // Null events and kinds without attributes pass through unchanged, which lets the request parser
  // call this for items that produced no event.
  auto* e = dynamic_cast<change_attr_sync_event_c*>(event);
  if (!e) return;
  e->uid = props.uid;
  e->gid = props.gid;
  if (e->mtime_ns == change_attr_sync_event_c::mtime_ns_unknown && e->mtime == props.mtime)
    e->mtime_ns = props.mtime_ns;
}

}  // namespace

// ===== splits_holder_c

with_kid_block_synchronizator_c::splits_holder_c::splits_holder_c(with_kid_block_synchronizator_c* sync,
                                                                  const std::string& path,
                                                                  std::unique_ptr<file_snapshot_data_c> first)
    : root(first->root), master_path(path), name(first->name()) {
  // A holder gathers what is known of one file while its splits arrive: the open source, the
  // waiting splits and the differences found. With read-once the differing blocks are kept in
  // memory and sent as they fill up; otherwise a map merely names the ranges, to be read later.
  ZKTR_ENTRY("splits_holder_c::splits_holder_c");
  geometry = first->geometry();
  const uint32_t scenario = sync->manager()->scenario_id();
  const uint64_t host = sync->manager()->host_index();
  // A stream is named by its path (the replica's name for it) and read from
  // its data file in the store.
  std::string data = path;
  const bool stream = block_stream_n::is_stream(name);
  // An empty path marks a stream whose data file was not found. The open below is then not tried,
  // and the error left by the lookup decides between removed and failed.
  if (stream && !block_stream_n::data_path(sync->root_path(root), name, &data)) data.clear();
  // A sparse file's map carries its holes: entries with kinds.
  const bool kinds = geometry.sparse;
  if (sync->_read_once) {
    memory = std::make_unique<bd_memory_cmap_c>(scenario, host, path.c_str(), geometry.block, kinds, true);
    // The new length is set on the memory map and on the disk map beneath it, because
    // end_read_once takes the final length from the disk map.
    memory->new_length = static_cast<int64_t>(geometry.length);
    memory->disk_map()->new_length = memory->new_length;
    if (stream) memory->disk_map()->read_path = data;
    // The callback copies root and holds the synchroniser rather than the holder. A true result
    // means that the queue has taken the map over, and hand_out gives up ownership on it.
    send = [sync, root = root](bd_memory_cmap_c* m) {
      return sync->manager()->queue_sync_map(m, root, sync->kid(), false);
    };
  } else {
    map = std::make_unique<bd_content_map_c>(scenario, host, path.c_str(), kinds, true);
    map->new_length = static_cast<int64_t>(geometry.length);
    if (stream) map->read_path = data;
  }
  // For a file of a single split, the first is also the last: a failure to open the source then
  // leaves nothing to wait for.
  last_seen = first->done();
  source = std::make_unique<FILE_c>();
  errno = 0;
  if (!data.empty() && source->open(data.c_str(), "r")) {
    pending.push_back(std::move(first));
    return;
  }
  const uint32_t error = plat::last_error();
  // The distinction matters at the end: a removed file becomes a cancel event in
  // _finish_file_snapshot_proces, while a file that failed here produces no event at all.
  if (errno == ENOENT || errno == ENOTDIR ||
      (data.empty() && (error == plat::ERROR_FILE_NOT_FOUND || error == plat::ERROR_PATH_NOT_FOUND))) {
    removed = true;
    ZKTR_PRINT(TR_DEBUG, "BlockSynch: File %s has been removed from master\n", path.c_str());
  } else {
    failed_here = true;
  }
}

with_kid_block_synchronizator_c::splits_holder_c::~splits_holder_c() {
  if (source) source->close();
}

// With read-once this is the disk map under the memory map. It collects the ranges that are not
// carried in memory and becomes the file's own map in end_read_once.
bd_content_map_c& with_kid_block_synchronizator_c::splits_holder_c::compare_map() {
  return memory ? *memory->disk_map() : *map;
}

uint64_t with_kid_block_synchronizator_c::splits_holder_c::taken() const {
  return buffered + (memory ? static_cast<uint64_t>(memory->data_size()) : 0);
}

// The sum of three places: ranges on the disk map, blocks held in memory, and bytes in maps
// already sent. With 10, 20 and 100 bytes the result is 130. A successful hand_out moves bytes
// from the second to the third, which leaves the sum as it was.
int64_t with_kid_block_synchronizator_c::splits_holder_c::differing() const {
  const bd_content_map_c* disk = memory ? memory->disk_map() : map.get();
  return (disk ? disk->data_size() : 0) + static_cast<int64_t>(taken());
}

// Called with read-once alone, as it needs the memory map; _process passes the holder to the
// comparison under that condition. n must not exceed the geometry's block size, the unit of a
// slot.
void with_kid_block_synchronizator_c::splits_holder_c::take(uint64_t offset, const unsigned char* data, uint64_t n) {
  if (!memory->next_slot()) hand_out();
  std::memcpy(memory->next_slot(), data, n);
  // With blocks of 65536 bytes, offset 196608 is block 3. A full block is pushed by number; the
  // file's short tail, say 1000 bytes, needs push2 to record its length. The data is copied before
  // the push, which makes the slot part of the map.
  const uint64_t block = offset / geometry.block;
  // A block that finds no pooled buffer goes to the disk map as a range.
  if (n == geometry.block)
    memory->push(block);
  else
    memory->push2(block, n);
  if (!memory->next_slot()) hand_out();  // full: it leaves now
}

// Sends the blocks held in memory and leaves an empty map in their place. Nothing happens when no
// block is held and a slot is free; an empty map without a free slot is still replaced.
void with_kid_block_synchronizator_c::splits_holder_c::hand_out() {
  if (!memory || (memory->held_blocks() == 0 && memory->next_slot())) return;
  ZKTR_ENTRY("splits_holder_c::hand_out");
  std::unique_ptr<bd_memory_cmap_c> full = std::move(memory);
  // The successor is split off before the send, so that the holder has a map for the following
  // blocks and a disk map to merge into should the send fail.
  memory.reset(full->split_off());
  if (full->held_blocks() == 0) return;
  const uint64_t bytes = static_cast<uint64_t>(full->data_size());
  ZKTR_PRINT(TR_USER3, "BlockSynch: File %s, memory map #%u of %u blocks\n", name.c_str(),
             static_cast<unsigned>(maps_out + 1), static_cast<unsigned>(full->held_blocks()));
  // Bytes move to buffered after the queue has accepted the map. Counting them on a refusal would
  // make differing() count them twice, since the merge below puts them on the disk map.
  if (send && send(full.get())) {
    full.release();  // the sender's now
    ++maps_out;
    buffered += bytes;
    return;
  }
  // Not queued: its blocks are read again, with the file's own map.
  ZKTR_PRINT(TR_WARNING, "BlockSynch: File %s, a memory map of %u blocks is not queued; they are read again\n",
             name.c_str(), static_cast<unsigned>(full->held_blocks()));
  std::vector<content_map_c*> list{full.release()};
  memory->disk_map()->merge_maps(list, true);
}

// Ends the memory stage and leaves the file's own map. A second call does nothing, so both
// _process and _finish_file_snapshot_proces may call it. hand_out has to come first: blocks that
// could not be queued are merged into the disk map that is taken out here.
void with_kid_block_synchronizator_c::splits_holder_c::end_read_once() {
  if (!memory) return;
  hand_out();
  // The comparison set the file's new length on the disk map.
  const int64_t end = memory->disk_map()->new_length;
  map.reset(memory->take_disk_map());
  map->new_length = end;
  memory.reset();
}

// False leaves the split with the caller, to be offered to another holder. True means it was
// consumed, either queued or dropped because the file has failed, and the caller's pointer is then
// null.
bool with_kid_block_synchronizator_c::splits_holder_c::add_split(std::unique_ptr<file_snapshot_data_c>& split) {
  if (split->root != root || !same_name(split->name(), name)) return false;
  if (!split->adopt_geometry(geometry)) return false;
  std::lock_guard<std::mutex> l(pending_lock);
  // Recorded for a failed file as well: such a holder is retired once its last split has come, and
  // without this it would stay in the list.
  last_seen = split->done();
  if (failed()) {
    split.reset();
    return true;
  }
  pending.push_back(std::move(split));
  // Two splits may wait as they are; from the third on, the one just added goes through
  // close_for_later(). _process calls reopen() on each split before comparing it.
  if (pending.size() > 2) pending.back()->close_for_later();
  return true;
}

// ===== cont_map_builder_c

with_kid_block_synchronizator_c::cont_map_builder_c::~cont_map_builder_c() = default;

uint64_t with_kid_block_synchronizator_c::cont_map_builder_c::holders() {
  std::lock_guard<std::mutex> l(_lock);
  return _holders.size();
}

// Split 0 creates the file's holder and a later split must find one. False leaves the split with
// the caller, which traces it as unexpected. A holder finished here is passed on after _lock is
// released.
bool with_kid_block_synchronizator_c::cont_map_builder_c::add_split(std::unique_ptr<file_snapshot_data_c>& split,
                                                                    const std::string& master_path) {
  std::unique_ptr<splits_holder_c> finished;
  {
    std::lock_guard<std::mutex> l(_lock);
    if (split->current_split() != 0) {
      for (auto it = _holders.begin(); it != _holders.end(); ++it) {
        splits_holder_c& h = **it;
        // A holder that takes the split empties the pointer, which is what the test after the loop
        // relies on.
        if (!h.add_split(split)) continue;
        // A busy holder is in use by execute_task, which retires it itself when the comparison is
        // over; erasing it here would leave that call with a dangling pointer.
        if (h.last_seen && h.failed() && !h.busy) {
          finished = std::move(*it);
          _holders.erase(it);
        }
        break;
      }
      if (split) return false;  // nobody took it
    } else {
      // Its digests are made with its comparison now.
      for (auto it = _ahead_wanted.begin(); it != _ahead_wanted.end();)
        it = it->root == split->root && it->name == split->name() ? _ahead_wanted.erase(it) : it + 1;
      auto h = std::make_unique<splits_holder_c>(_sync, master_path, std::move(split));
      // A one-split file whose source did not open has nothing to compare and goes straight to the
      // finished list, where it still counts towards its root.
      if (h->last_seen && h->failed())
        finished = std::move(h);
      else
        _holders.push_back(std::move(h));
    }
  }
  if (finished) _sync->_append_finished(std::move(finished));
  wake_up_dispatcher();
  return true;
}

// The holder is marked, not removed, because a comparison may be using it; execute_task retires it
// later. The result tells the synchroniser whether a holder exists that will be counted at its
// end.
bool with_kid_block_synchronizator_c::cont_map_builder_c::on_snapshot_error(const std::string& name, uint64_t root) {
  std::lock_guard<std::mutex> l(_lock);
  bool found = false;
  for (auto& h : _holders)
    if (h->root == root && same_name(h->name, name)) found = h->failed_by_kid = true;
  return found;
}

void with_kid_block_synchronizator_c::cont_map_builder_c::digest_ahead(uint64_t root, const std::string& name,
                                                                       const std::string& master_path,
                                                                       uint64_t limit) {
  {
    std::lock_guard<std::mutex> l(_lock);
    for (auto& h : _holders)
      if (h->root == root && h->name == name) return;  // its split 0 is here already
    _ahead_wanted.push_back({root, name, master_path, limit});
  }
  wake_up_dispatcher();
}

// Hands over the digests made for this file, once; they leave the list with it. Null is the
// ordinary answer for a file that was not digested ahead, and the comparison then goes without
// them.
std::shared_ptr<const block_digests_ahead_s> with_kid_block_synchronizator_c::cont_map_builder_c::_take_ahead(
    const file_snapshot_data_c& split) {
  std::lock_guard<std::mutex> l(_lock);
  for (auto it = _ahead_made.begin(); it != _ahead_made.end(); ++it) {
    if ((*it)->root != split.root || (*it)->name != split.name()) continue;
    auto made = std::move(*it);
    _ahead_made.erase(it);
    return made;
  }
  return nullptr;
}

// Locks are taken in the order _lock, then a holder's pending_lock, here and in the other methods
// of the builder; the reverse order could deadlock. execute_task copes with a call that finds
// nothing to do.
bool with_kid_block_synchronizator_c::cont_map_builder_c::has_waiting_tasks(uint32_t*) {
  std::lock_guard<std::mutex> l(_lock);
  if (!_ahead_wanted.empty()) return true;
  for (auto& h : _holders) {
    std::lock_guard<std::mutex> p(h->pending_lock);
    if (h->failed_by_kid || (h->last_seen && h->failed()) || (!h->failed() && !h->pending.empty())) return true;
  }
  return false;
}

// One call retires the holders that are through, then does one piece of work: it compares one
// split or, with none waiting, digests one file ahead. The long work runs without _lock, so new
// splits can be added meanwhile.
void with_kid_block_synchronizator_c::cont_map_builder_c::execute_task() {
  ZKTR_ENTRY("cont_map_builder_c::execute_task");
  splits_holder_c* holder = nullptr;
  std::unique_ptr<file_snapshot_data_c> split;
  // Each pass takes one retired holder out under the lock and passes it on outside it, then scans
  // from the start again, as the list may have changed.
  for (;;) {
    std::unique_ptr<splits_holder_c> done;
    {
      std::lock_guard<std::mutex> l(_lock);
      for (auto it = _holders.begin(); it != _holders.end(); ++it) {
        splits_holder_c& h = **it;
        std::lock_guard<std::mutex> p(h.pending_lock);
        // One split of a file is compared at a time, which keeps its splits in the order they were
        // queued.
        if (h.busy) continue;
        if (h.failed_by_kid || (h.failed() && h.last_seen)) {
          done = std::move(*it);
          _holders.erase(it);
          break;
        }
        if (!h.failed() && !h.pending.empty()) {
          split = std::move(h.pending.front());
          h.pending.pop_front();
          h.busy = true;
          // The plain pointer outlives the lock because no method erases a holder while busy is
          // set.
          holder = &h;
          break;
        }
      }
    }
    if (!done) break;
    _sync->_append_finished(std::move(done));
  }
  if (!split) {
    // Nothing to compare yet: a file the kid is digesting is digested here too.
    ahead_wanted_s want;
    {
      // Comparisons go first: digests made ahead are taken up when no split is ready.
      std::lock_guard<std::mutex> l(_lock);
      if (_ahead_wanted.empty()) return;
      want = std::move(_ahead_wanted.front());
      _ahead_wanted.pop_front();
    }
    auto made = std::make_shared<block_digests_ahead_s>();
    made->root = want.root;
    made->name = want.name;
    const auto& ctx = _sync->context();
    // A failed attempt is merely forgotten, since the later comparison works without digests made
    // ahead.
    if (made->make(ctx, want.master_path, ctx.settings.block_size, want.limit)) {
      ZKTR_PRINT(TR_USER3, "BlockSynch: File %s, %llu bytes digested ahead of its split\n", want.name.c_str(),
                 static_cast<unsigned long long>(made->length));
      std::lock_guard<std::mutex> l(_lock);
      _ahead_made.push_back(std::move(made));
    }
    wake_up_dispatcher();
    return;
  }
  ZKTR_PRINT(TR_USER3, "BlockSynch: Got%s split #%u for file %s\n", split->done() ? " last" : "",
             static_cast<unsigned>(split->current_split()), split->name().c_str());
  _process(*holder, *split);
  // The position decides this, not done(), because the comparison can set done() early. In a file
  // of 5 splits, index 2 gives 3 >= 5, false: if done() is true there, the file ended before its
  // remaining splits.
  const bool last = split->current_split() + 1 >= split->split_count();
  std::unique_ptr<splits_holder_c> done;
  {
    std::lock_guard<std::mutex> l(_lock);
    std::lock_guard<std::mutex> p(holder->pending_lock);
    holder->busy = false;
    // Both outcomes drop the waiting splits, but differ later: failed_here suppresses the event,
    // while a file marked cut_during still gets one from what was compared.
    if (split->done() && !last) {
      // The comparison ended the file early: its later splits are dropped.
      if (split->state != 0)
        holder->failed_here = true;
      else
        holder->cut_during = true;
      holder->pending.clear();
    }
    // A failed holder stays in the list until its last split has arrived. Later splits thus still
    // find it and are dropped quietly instead of being traced as unexpected.
    if ((split->done() && last) || holder->failed_by_kid || (holder->failed() && holder->last_seen)) {
      auto it = std::find_if(_holders.begin(), _holders.end(), [&](auto& h) { return h.get() == holder; });
      if (it != _holders.end()) {
        done = std::move(*it);
        _holders.erase(it);
      }
    }
  }
  if (done) _sync->_append_finished(std::move(done));
  wake_up_dispatcher();
}

// One split, compared with the master's blocks into the holder's map.
void with_kid_block_synchronizator_c::cont_map_builder_c::_process(splits_holder_c& holder,
                                                                   file_snapshot_data_c& split) {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::_pocess_file_snapshot_1split");
  // Taken before the comparison, because the statistics derive this split's differing bytes from
  // the growth.
  const int64_t before = holder.differing();
  const uint64_t read_before = split.bytes_read();
  if (split.current_split() == 0) _sync->_file_begun(holder);
  uint64_t beyond = 0;
  if (!split.reopen()) {
    split.state = from_kid_synch_data_c::st_split_file;
  } else if (split.sparse()) {
    // The holder is passed along when blocks are kept in memory, so that the comparison can give
    // it the data it has just read; with null the differences are recorded in the map alone.
    beyond = split.build_spasre_file_map_for_one_split(holder.compare_map(), *holder.source,
                                                       holder.memory ? &holder : nullptr);
  } else {
    if (split.current_split() == 0) split.use_digests_ahead(_take_ahead(split));
    beyond = split.build_map_for_one_split(holder.compare_map(), *holder.source, holder.memory ? &holder : nullptr);
  }
  // Comes before the error branch because a failed split is booked as well, and before hand_out so
  // that before and after are measured alike.
  _sync->_split_statistics(holder, split, before, split.bytes_read() - read_before, beyond);
  if (split.state != 0) {
    holder.failed_here = true;
    holder.memory.reset();  // no event follows: the blocks held go
    _sync->_proc_error(split);
    return;
  }
  // Each split's blocks leave at its end.
  holder.hand_out();
  if (!split.done()) return;
  holder.end_read_once();
  holder.verdict = split.kind;
  // An identical file with equal properties ends without an event. A truncated one must not take
  // that path: as v_cut it gets a map event, which carries the new length.
  if (split.truncated() && holder.verdict == file_snapshot_data_c::v_identical)
    holder.verdict = file_snapshot_data_c::v_cut;
  if (holder.verdict == file_snapshot_data_c::v_whole && holder.buffered > 0) {
    // Blocks already went: the rest of the file follows them as one range
    // rather than the whole file again.
    const int64_t at = std::max<int64_t>(holder.source->tell(), 0);
    const int64_t end = std::max<int64_t>(holder.source->size(), at);
    holder.map->add_entries(at, static_cast<uint64_t>(end - at), holder.geometry.block, false);
    holder.map->new_length = end;
    holder.verdict = file_snapshot_data_c::v_ranges;
  }
}

// ===== the synchroniser

with_kid_block_synchronizator_c::with_kid_block_synchronizator_c(sync_manager_c* manager, block_sync_c* owner,
                                                                 bool synchronise, uint64_t kid)
    : _manager(manager),
      _owner(owner),
      _env(owner->env()),
      _synchronise(synchronise),
      _kid(kid),
      _roots(owner->env()->root_dirs()) {
  // Sets up one job, one set of counters per root, and one builder per lane. The builders join the
  // pool here, while the synchroniser itself is added by block_sync_c once it is constructed.
  ZKTR_ENTRY("with_kid_block_synchronizator_c::with_kid_block_synchronizator_c");
  _name = std::string("With kid ") + (synchronise ? "synchronizer for " : "verifier for ") + _env->host_name(kid) +
          "(" + std::to_string(kid) + ")";
  ZKTR_PRINT(TR_USER3, "BlockSynch: %s begins\n", _name.c_str());
  _ctx.spool_dir = manager->spool_dir();
  _ctx.settings = owner->settings();
  _ctx.stop = &manager->stop_event();
  _ctx.peer_sparse = _kid_takes_sparse();
  _ctx.pool = _env->sync_pool();
  _ctx.threads = block_settings_n::digest_threads(_ctx.settings);
  // Verification sends no content, so keeping blocks in memory has no use there. The buffers
  // allocated on the next line are paired with the release in the destructor, which tests the same
  // flag.
  _read_once = synchronise && _ctx.settings.read_once;
  if (_read_once) const_size_buffer_man_c::instance().allocate_and_lock_buffers();
  const size_t n = _roots.size();
  for (size_t i = 0; i < n; ++i) {
    _jobs.push_back(std::make_unique<sync_job_c>(i, false));
    if (manager->use_parallel_sync()) manager->set_job_volume_mark(*_jobs.back());
  }
  _root_finished.assign(n, 0);
  _processed.assign(n, 0);
  // All bits set, the largest 64-bit value: no root can reach it by counting, so a root stays open
  // until the final request trailer gives the real number.
  _expected.assign(n, ~uint64_t(0));
  _named.resize(n);
  _named_over.assign(n, 0);
  for (uint64_t i = 0; i < owner->parallel_lane_count(); ++i) {
    _builders.push_back(std::make_unique<cont_map_builder_c>(this));
    _env->sync_pool()->insert_task_executor(_builders.back().get());
  }
}

// The order matters. The builders leave the pool before they are destroyed, and the holders go
// before the pooled buffers that their memory maps may still use. Jobs not sent lose their saved
// maps, and files still queued are released.
with_kid_block_synchronizator_c::~with_kid_block_synchronizator_c() {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::~with_kid_block_synchronizator_c");
  stop_with_kid_block_synchronizator();
  _builders.clear();
  _finished_holders.clear();
  for (auto& job : _jobs) _remove_saved_maps(*job);
  {
    std::lock_guard<std::mutex> l(_queue_lock);
    for (auto* f : _queue) _env->release_file(f);
  }
  if (_read_once) const_size_buffer_man_c::instance().unlock_and_delete_buffers();
  ZKTR_PRINT(TR_DEBUG, "BlockSynch: Synch with kids is completed, time = %s\n", "");
}

// block_sync_c calls this before it takes the synchroniser off the pool, and the destructor calls
// it once more, so removing an executor that is already gone has to be harmless.
void with_kid_block_synchronizator_c::stop_with_kid_block_synchronizator() {
  for (auto& b : _builders) _env->sync_pool()->remove_task_executor(b.get());
}

bool with_kid_block_synchronizator_c::_kid_takes_sparse() {
  return cfg_get_bool("SparseFileSupport", true) && _manager->is_kid_feature_supported(sync_feature_sparse, _kid);
}

void with_kid_block_synchronizator_c::on_receive_file(z_spool_file_c* file) {
  // A run started before the kid's handshake ended (a Run's AutoRun) met no
  // engine version: the kid's files tell how it writes them. Decided before
  // the file is queued, so the builders that read it see the answer.
  const bool sparse = _kid_takes_sparse();
  const int32_t kind = _env->file_kind(file);
  std::unique_lock<std::mutex> l(_queue_lock);
  if (_ctx.peer_sparse != sparse) _ctx.peer_sparse = sparse;
  // A file of another type is reported and released at once. An accepted one belongs to the queue
  // until _take_received_file or the destructor takes it.
  if (kind != zft_sync_bin_diff) {
    l.unlock();
    _env->notifications().notify("WR00364", {_env->file_path(file), std::to_string(kind),
                                             std::to_string(_env->file_sender(file))});
    _env->release_file(file);
    return;
  }
  _queue.push_back(file);
  l.unlock();
  wake_up_dispatcher();
}

void with_kid_block_synchronizator_c::on_receive_command(z_command_c& command) {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::on_receive_command");
  if (command.get_type() == z_cmd::sync_with_parent && command.is_answer()) {
    // The first answer starts the sending of snapshots; further ones are traced and change
    // nothing. _sent is filled before _snapshots_wanted is set, because _send_snapshots indexes it
    // by root.
    if (_answers++ == 0) {
      std::lock_guard<std::mutex> l(_lock);
      _sent.assign(_roots.size(), 0);
      _snapshots_wanted = true;
    } else {
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Received command #%d to send dir snapshots to replica\n", _answers.load());
    }
    wake_up_dispatcher();
    return;
  }
  if (command.get_type() == z_cmd::snapshot_error) {
    long long root = -1;
    utl_stream_c file;
    // root starts at -1, so a command without a usable directory number fails the test instead of
    // being applied to root 0.
    if (command.data()->get_generic_value("Directory", root) && command.data()->get_generic_value("File", file) &&
        root >= 0) {
      _on_snapshot_error(file.c_str(), static_cast<uint64_t>(root));
    } else {
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Recieved bad command, unable to read in data for %s and %s\n", "Directory",
                 "File");
    }
    return;
  }
  _env->notifications().notify("WR00363", {z_command_c::name_by_type(command.get_type()),
                                           std::to_string(command.get_type()), std::to_string(command.from_id())});
}

void with_kid_block_synchronizator_c::_on_snapshot_error(const std::string& name, uint64_t root) {
  if (root >= _roots.size()) return;
  if (name.empty()) return;  // a request file or directory failure: the root waits for its trailer
  const int64_t lane = _owner->root_dir_lane(root);
  bool held = false;
  if (lane >= 0 && static_cast<uint64_t>(lane) < _builders.size()) {
    // A file whose snapshot never left the replica has no holder: it still
    // counts as processed, or its root directory would never finish.
    held = _builders[static_cast<size_t>(lane)]->on_snapshot_error(name, root);
  }
  // A file with a holder is not counted here: its holder reaches the finished list and
  // execute_task counts it. Counting it twice could let the root finish while another file is
  // still being compared.
  if (!held) {
    std::lock_guard<std::mutex> l(_lock);
    ++_processed[root];
  }
  wake_up_dispatcher();
}

// Asks for the same things that execute_task does, in the same order, so that work reported here
// is found there.
bool with_kid_block_synchronizator_c::has_waiting_tasks(uint32_t*) {
  if (_complete) return false;
  // Stays set until each root's snapshot has been sent or has failed, so the pool is told to call
  // again while a snapshot is still being made.
  if (_snapshots_wanted) return true;
  {
    std::lock_guard<std::mutex> l(_queue_lock);
    if (!_queue.empty()) return true;
  }
  {
    std::lock_guard<std::mutex> l(_finished_lock);
    if (!_finished_holders.empty()) return true;
  }
  std::lock_guard<std::mutex> l(_lock);
  for (size_t i = 0; i < _roots.size(); ++i)
    if (!_root_finished[i] && _processed[i] >= _expected[i]) return true;
  return false;
}

// Snapshots go first, then the received files, then the finished ones. A call that sent a snapshot
// or parsed a request ends early; what is left is reported by has_waiting_tasks and done by a
// later call.
void with_kid_block_synchronizator_c::execute_task() {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::execute_task");
  if (_complete) return;
  if (_snapshots_wanted && _send_snapshots()) return;
  if (_files_in_work_count() <= max_files_in_work && _take_received_file()) return;
  for (;;) {
    std::unique_ptr<splits_holder_c> h;
    {
      std::lock_guard<std::mutex> l(_finished_lock);
      if (_finished_holders.empty()) break;
      h = std::move(_finished_holders.front());
      _finished_holders.erase(_finished_holders.begin());
    }
    const uint64_t root = h->root;
    _finish_file_snapshot_proces(*h);
    h.reset();
    std::lock_guard<std::mutex> l(_lock);
    // Counted after the file's event has been added. The other way round, the root could be
    // declared finished and its last job sent without this event.
    ++_processed[root];
  }
  _check_complition();
}

// Goes through the roots not yet served. A ready snapshot is sent to the kid, a failed one is
// announced with a snapshot_error command, and one that is not ready is left for the next call.
// The result is true when something was sent.
bool with_kid_block_synchronizator_c::_send_snapshots() {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::_send_snapshots");
  bool did = false;
  bool all = true;
  for (size_t i = 0; i < _roots.size(); ++i) {
    if (_sent[i]) continue;
    bool failed = false;
    z_spool_file_c* snap = _manager->get_local_snapshot(static_cast<uint32_t>(i), &failed, false);
    if (failed) {
      // A failed root is marked as served too; otherwise the error would be announced again on
      // each call and _snapshots_wanted would stay set.
      _sent[i] = 1;
      z_command_c command(z_cmd::snapshot_error, route_k, 0);
      command.set_id(utl_n::sequential_number());
      command.data()->add_generic_value("Directory", static_cast<unsigned long long>(i));
      _manager->send_command(command);
      did = true;
    } else if (snap) {
      _sent[i] = 1;
      const std::string path = _env->file_path(snap);
      z_file_c file(zft_dir_snapshot, path.c_str(), route_r, _kid);
      file.data()->add_generic_value("Directory", static_cast<unsigned long long>(i));
      _manager->send_file(file);
      ZKTR_PRINT(TR_DEBUG, "BlockSynch: Send snapshot file %s to replica, kid %u, dir %u, scenario %u\n",
                 path.c_str(), static_cast<unsigned>(_kid), static_cast<unsigned>(i), _manager->scenario_id());
      _change_sub_state(i, sync_stats_data_c::ss_wait_req_from_master, sync_stats_data_c::ss_count);
      did = true;
    } else {
      all = false;
    }
  }
  if (all) _snapshots_wanted = false;
  return did;
}

uint64_t with_kid_block_synchronizator_c::_files_in_work_count() {
  uint64_t n = 0;
  for (auto& b : _builders) n += b->holders();
  return n;
}

// Reads the queue until it is empty, which gives false, or until a request file has been parsed,
// which gives true. Splits and unusable files do not end the loop. Each path releases the spool
// file or ties it to its split.
bool with_kid_block_synchronizator_c::_take_received_file() {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::_take_received_file");
  for (;;) {
    z_spool_file_c* spool = nullptr;
    {
      std::lock_guard<std::mutex> l(_queue_lock);
      if (_queue.empty()) return false;
      spool = _queue.front();
      _queue.pop_front();
    }
    const std::string path = _env->file_path(spool);
    FILE_c file;
    if (!file.open(path.c_str(), "r", nullptr, block_settings_n::block_file_open_flags())) {
      _env->notifications().notify("ER00033", {path});
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to open file %s, error=%s, #open files=%d\n", path.c_str(),
                 strerror(errno), 0);
      _env->release_file(spool);
      continue;
    }
    uint8_t kind = 0;
    uint32_t root = 0;
    if (!from_kid_synch_data_c::read_header(file, &kind, &root)) {
      _env->notifications().notify("ER00241", {path});
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to read from file %s, error=%s\n", path.c_str(), strerror(errno));
      file.close();
      _env->release_file(spool);
      continue;
    }
    // The root number comes from the file and is used as an index from here on, so it has to be
    // checked first.
    if ((kind != from_kid_synch_data_c::kind_split && kind != from_kid_synch_data_c::kind_request) ||
        root >= _roots.size()) {
      _env->notifications().notify("ER00242", {path});
      file.close();
      _env->release_file(spool);
      continue;
    }
    if (kind == from_kid_synch_data_c::kind_request) {
      _parse_request_file(file, root);
      file.close();
      _env->release_file(spool);
      return true;
    }
    // read_split opens the file again by its path, so the handle used for the header is no longer
    // needed.
    file.close();
    std::string error;
    auto split = file_snapshot_data_c::read_split(_ctx, path, _roots.size(), &error);
    if (!split) {
      _env->notifications().notify(error.c_str(), {path});
      _env->release_file(spool);
      continue;
    }
    split->spool = spool;
    // From here the split is responsible for its spool file. The callback captures the environment
    // by value as a pointer, so it does not depend on the synchroniser.
    split->release = [env = _env](z_spool_file_c* f) { env->release_file(f); };
    split->close_for_later();
    _append_split(std::move(split));
  }
}

void with_kid_block_synchronizator_c::_append_split(std::unique_ptr<file_snapshot_data_c> split) {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::_append_split");
  const std::string root_path = this->root_path(split->root);
  const int64_t lane = _owner->root_dir_lane(split->root);
  if (lane < 0 || static_cast<uint64_t>(lane) >= _builders.size()) {
    ZKTR_PRINT(TR_ERROR, "BlockSynch: Received bad split for file %s, unexpected root directory \"%s\"\n",
               split->name().c_str(), root_path.c_str());
    return;
  }
  std::string master_path;
  block_settings_n::create_root_file_path(root_path.c_str(), split->name().c_str(), master_path);
  // Copied because add_split may consume the split, and the trace below still needs the name.
  const std::string name = split->name();
  if (!_builders[static_cast<size_t>(lane)]->add_split(split, master_path))
    ZKTR_PRINT(TR_WARNING, "BlockSynch: Received unexpected split for file %s, root directory %s\n", name.c_str(),
               root_path.c_str());
}

void with_kid_block_synchronizator_c::_append_finished(std::unique_ptr<splits_holder_c> holder) {
  {
    std::lock_guard<std::mutex> l(_finished_lock);
    _finished_holders.push_back(std::move(holder));
  }
  wake_up_dispatcher();
}

// Maps the split's state to a notification: a stop is reported under its own message, a bad split
// file names the split's path, and an unreadable source names the master's file.
void with_kid_block_synchronizator_c::_proc_error(const file_snapshot_data_c& split) {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::_proc_error");
  switch (split.state) {
    case from_kid_synch_data_c::st_stopped: _env->notifications().notify("IR00367", {}); break;
    case from_kid_synch_data_c::st_split_file: _env->notifications().notify("ER00369", {split.split_path()}); break;
    case from_kid_synch_data_c::st_source: {
      std::string p;
      block_settings_n::create_root_file_path(root_path(split.root).c_str(), split.name().c_str(), p);
      _env->notifications().notify("ER00241", {p});
      break;
    }
    default: _env->notifications().notify("ER00241", {""}); break;
  }
}

// A root is finished when the files processed reach the number in its final trailer. With 3
// expected, the third file closes it; with 0 it closes at the first check after the trailer.
void with_kid_block_synchronizator_c::_check_complition() {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::_check_complition");
  if (_complete) return;
  std::vector<size_t> now;
  bool all = true;
  {
    std::lock_guard<std::mutex> l(_lock);
    for (size_t i = 0; i < _roots.size(); ++i) {
      if (_root_finished[i]) continue;
      if (_processed[i] >= _expected[i]) {
        // The flag is set under the lock and the jobs are sent after it is released. Because
        // finished roots are passed over above, the last job of a root is sent once.
        _root_finished[i] = 1;
        now.push_back(i);
      } else {
        all = false;
      }
    }
  }
  for (size_t i : now) {
    ZKTR_PRINT(TR_USER3, "BlockSynch: Synchronization of Root Dir. #%u with repl. #%u finished\n",
               static_cast<unsigned>(i), static_cast<unsigned>(_kid));
    _change_sub_state(i, sync_stats_data_c::ss_wait_finish_from_replica, sync_stats_data_c::ss_proc_file);
    sync_job_c& job = *_jobs[i];
    // This job leaves even when it holds no events, as it carries the end mark of the root.
    job.last_job = true;
    _send_job(job);
  }
  if (all) _complete = true;
}

// ===== jobs

void with_kid_block_synchronizator_c::_add_job_event(uint64_t root, sync_job_event_c* event) {
  // Takes ownership of the event. Null is accepted, so callers may pass on the result of a failed
  // attempt; with a root out of range the event is deleted.
  if (!event) return;
  if (root >= _jobs.size()) {
    delete event;
    return;
  }
  sync_job_c& job = *_jobs[root];
  // Numbers start at 0 within a job: the size is read before the event is added. A job that has
  // become full leaves at once, and numbering starts afresh after the reset.
  event->event_number = job.events().size();
  job.add_event(event);
  if (job.is_full()) _send_job(job);
}

void with_kid_block_synchronizator_c::_send_job(sync_job_c& job) {
  // When the send fails, the saved maps have to be removed before the reset, because the events
  // are what leads to their paths. The job object itself is used again for the root's next events.
  if (!_manager->send_job(job, _kid)) _remove_saved_maps(job);
  job.reset();
}

// The maps saved in the spool for a job that never left go with it.
void with_kid_block_synchronizator_c::_remove_saved_maps(sync_job_c& job) {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::_remove_saved_maps");
  for (sync_job_event_c* e : job.events()) {
    auto* b = dynamic_cast<bin_diff_sync_event_c*>(e);
    // Most kinds of events have no map on disk; a binary difference with an empty map name has
    // nothing to remove either.
    if (!b || !b->content_map() || !b->content_map()->map_file_name().is_not_empty()) continue;
    std::string saved = b->content_map()->map_file_name().c_str(), host;
    if (plat::map_engine_path(saved, &host, false)) saved = host;
    if (plat::fs().unlinkat(AT_FDCWD, saved.c_str(), 0) != 0 && errno != ENOENT)
      ZKTR_PRINT(TR_WARNING, "BlockSynch: Unable to remove map %s, err=%s\n", saved.c_str(), strerror(errno));
  }
}

// Leaves empty jobs alone, unlike the last job of a root, which _check_complition sends in any
// case.
void with_kid_block_synchronizator_c::_send_all_jobs() {
  for (auto& job : _jobs)
    if (!job->events().empty()) _send_job(*job);
}

namespace {
class block_ranges_host_c : public alloc_ranges_host_i {
 public:
  explicit block_ranges_host_c(block_sync_env_i* env) : _env(env) {}
  notify_sink_i& notifications() override { return _env->notifications(); }

 private:
  block_sync_env_i* _env;
};
}  // namespace

// A whole volume travels as its clusters in use, read from its device.
sync_job_event_c* with_kid_block_synchronizator_c::_volume_event(uint64_t root, const std::string& name) {
  // Builds a map of the volume's used ranges, saves it in the spool and wraps it in an event. Null
  // means failure, already notified; the caller can pass it to _add_job_event unchanged.
  ZKTR_ENTRY("with_kid_block_synchronizator_c::_volume_event");
  std::string device = _env->volume_device_path(root);
  // The volume's pseudo path: its root and the volume entry's name.
  if (device.empty()) block_settings_n::create_root_file_path(root_path(root).c_str(), name.c_str(), device);
  auto map = std::make_unique<bd_sequential_content_map_c>(_manager->scenario_id(), _manager->host_index(),
                                                           device.c_str());
  map->read_path = device;
  map->build_index(101);
  block_ranges_host_c host(_env);
  alloc_ranges_c ranges(&host);
  if (!ranges._set_volume_allocated_blocks(device.c_str(), map.get(), root, device.c_str())) {
    _env->notifications().notify("ER00033", {device});
    ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to open volume %s in VSS,\n", device.c_str());
    if (errno == ENOMEM) _send_stop_on_resources();
    return nullptr;
  }
  std::string map_path;
  block_settings_n::create_full_path_file_name(_ctx.spool_dir.c_str(), "volume_map", map_path);
  // The map has to know its own file name before it goes into the event: _remove_saved_maps finds
  // the file by that name if the job does not leave.
  map->map_file_name().truncate(0);
  map->map_file_name() << map_path.c_str();
  if (!map->save_on_disk(map_path.c_str())) {
    _env->notifications().notify("ER00369", {map_path});
    return nullptr;
  }
  // Read before the event takes the map over. The event's size is thus the amount of data in use,
  // not the capacity of the volume.
  const int64_t data = map->data_size();
  auto* e = new bin_diff_sync_event_c(name.c_str(), 0, file_mode_c::s_volume, map.release());
  e->sync_flags = file_update_sync_event_c::flag_nothing;
  e->size = data;
  e->all_dirty_data_len = data;
  return e;
}

// Reads the properties afresh, so time, mode and size are those at the moment the event is made.
// On failure the result is null and *size keeps the caller's value.
sync_job_event_c* with_kid_block_synchronizator_c::_whole_file_event(uint64_t root, const std::string& name,
                                                                     const std::string& path,
                                                                     bool to_create, uint64_t* size) {
  file_prop_data_s props;
  bool gone = false;
  if (!master_props(root_path(root), name, path, &props, &gone)) return nullptr;
  auto* e = new file_update_sync_event_c(name.c_str(), props.mtime, props.mode.mode(), to_create);
  with_master_facts(e, props);
  e->size = static_cast<int64_t>(props.size);
  *size = props.size;
  return e;
}

// Turns a finished holder into a job event, or into a report when verifying. The caller counts the
// file as processed whatever happens here, so a failed file cannot hold its root open.
void with_kid_block_synchronizator_c::_finish_file_snapshot_proces(splits_holder_c& h) {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::_finish_file_snapshot_proces");
  const uint64_t L = h.geometry.length;
  if (h.removed) {
    if (_synchronise) _file_statistics(h, 0);
    if (_synchronise)
      _add_job_event(h.root, new file_cancel_sync_event_c(h.name.c_str(), true));
    else
      _manager->report_on_job_event(_kid, h.root, 1, h.master_path.c_str(), 0, static_cast<int64_t>(L), false, false,
                                    false);
    return;
  }
  if (h.failed_here || h.failed_by_kid) return;
  // Already done for a file compared to its end; it is needed for one that was retired earlier and
  // still has its memory map.
  h.end_read_once();
  // With 10 bytes named by the file's map and 120 already sent in memory maps, data is 10 and
  // dirty is 130. The event below gets both: size for what it still has to bring,
  // all_dirty_data_len for the total.
  const int64_t data = h.map ? h.map->data_size() : 0;
  // What the memory maps carried and what the file's own map still names.
  const int64_t dirty = data + static_cast<int64_t>(h.buffered);
  if (h.verdict == 6) {
    ZKTR_PRINT(TR_ERROR, "BlockSynch: Unexpected ss_data_max_t for %s, non_map:%p, mem_map:%p\n", h.name.c_str(),
               static_cast<void*>(h.map.get()), nullptr);
    return;
  }
  const bool equal_props = h.geometry.security_equal && h.geometry.attributes_equal;
  if (_synchronise) _file_statistics(h, data);
  if (!_synchronise) {
    // Code 4 reports different content. With identical content, 3 reports a difference in security
    // and 2 one in attributes alone; when these are equal as well, nothing is reported.
    uint32_t code = 4;
    if (h.verdict == file_snapshot_data_c::v_identical) {
      if (equal_props) return;
      code = h.geometry.security_equal ? 2 : 3;
    }
    _manager->report_on_job_event(_kid, h.root, code, h.master_path.c_str(), 0, dirty, false, false, false);
    return;
  }
  // Stands after the statistics, so that an unchanged file is still recorded as identical although
  // no event follows.
  if (h.verdict == file_snapshot_data_c::v_identical && equal_props) return;
  file_prop_data_s props;
  bool gone = false;
  if (!master_props(root_path(h.root), h.name, h.master_path, &props, &gone)) {
    // The file vanished between the comparison and now, so the replica is told to drop it. If it
    // exists but cannot be read, no event is made.
    if (gone) _add_job_event(h.root, new file_cancel_sync_event_c(h.name.c_str(), true));
    return;
  }
  sync_job_event_c* event = nullptr;
  switch (h.verdict) {
    case file_snapshot_data_c::v_whole: {
      auto* e = new file_update_sync_event_c(h.name.c_str(), props.mtime, props.mode.mode(), false);
      e->size = static_cast<int64_t>(props.size);
      event = e;
      break;
    }
    // A cut file gets a map event even with no ranges in it, because the map's new length is what
    // the replica lacks. The exception below is therefore limited to v_ranges.
    case file_snapshot_data_c::v_cut:
    case file_snapshot_data_c::v_ranges: {
      // "KeepArchiveAttribute": differing ranges that came to nothing leave
      // the content alone; only the security and attributes travel.
      if (h.verdict == file_snapshot_data_c::v_ranges && dirty == 0 && _env->keep_archive()) {
        event = new acl_sync_event_c(h.name.c_str(), props.mtime, props.mode.mode());
        break;
      }
      std::string map_path;
      block_settings_n::create_full_path_file_name(_ctx.spool_dir.c_str(), "map", map_path);
      h.map->map_file_name().truncate(0);
      h.map->map_file_name() << map_path.c_str();
      // The map is saved before it is moved into the event. If that fails there is no event, as it
      // would point to a file that does not exist.
      if (!h.map->save_on_disk(map_path.c_str())) {
        _env->notifications().notify("ER00369", {map_path});
        return;
      }
      auto* e = new bin_diff_sync_event_c(h.name.c_str(), props.mtime, props.mode.mode(), h.map.release());
      e->size = data;
      e->all_dirty_data_len = dirty;
      event = e;
      break;
    }
    // The content is identical here but the properties are not. The security event is used when
    // security differs, and the plain attribute event when it does not.
    default:
      event = h.geometry.security_equal
                  ? static_cast<sync_job_event_c*>(
                        new change_attr_sync_event_c(h.name.c_str(), props.mtime, props.mode.mode()))
                  : new acl_sync_event_c(h.name.c_str(), props.mtime, props.mode.mode());
  }
  with_master_facts(event, props);
  if (!h.geometry.security_equal) _attach_acl(event, h.master_path);
  _add_job_event(h.root, event);
}

// ===== request files

void with_kid_block_synchronizator_c::_parse_request_file(FILE_c& file, uint64_t r) {
  // Settles the items of one request file: what the kid's directory comparison could decide
  // without block snapshots. Each item becomes an event, or a report when verifying. The loop ends
  // at a trailer, at a bad name or at a record that is not an item; items handled before that keep
  // their effect.
  ZKTR_ENTRY("with_kid_block_synchronizator_c::_parse_request_file");
  const std::string root = root_path(r);
  _change_sub_state(r, sync_stats_data_c::ss_send_files_to_replica, sync_stats_data_c::ss_wait_req_from_master,
                    sync_stats_data_c::ss_send_files_to_replica);
  block_request_reader_c reader(file);
  for (;;) {
    block_request_item_s item;
    block_request_trailer_s trailer;
    const auto rec = reader.next(item, trailer);
    if (rec == block_request_reader_c::rec_chunk_end || rec == block_request_reader_c::rec_final_end)
      _update_overall(r, trailer.skipped_files, trailer.skipped_bytes, true);
    if (rec == block_request_reader_c::rec_chunk_end) {
      ZKTR_PRINT(TR_USER3, "BlockSynch: Root Dir #%u, request is proc. with %u skipped files\n",
                 static_cast<unsigned>(r), trailer.skipped_files);
      break;
    }
    // A chunk end leaves the root open for more requests. The final end gives the number of
    // snapshots to wait for, and only then can the root finish; its items precede it in the file,
    // so their events are already in the job.
    if (rec == block_request_reader_c::rec_final_end) {
      ZKTR_PRINT(TR_USER3,
                 "BlockSynch: Root Dir #%u, last request is proc. with %u skipped files (%u), %u fl_snapshots are "
                 "expected\n",
                 static_cast<unsigned>(r), trailer.skipped_files, static_cast<unsigned>(trailer.skipped_bytes),
                 trailer.snapshots);
      _change_sub_state(r, sync_stats_data_c::ss_wait_finish_from_replica, sync_stats_data_c::ss_send_files_to_replica);
      {
        std::lock_guard<std::mutex> l(_lock);
        _expected[r] = trailer.snapshots;
      }
      if (trailer.snapshots > 0) _digest_ahead(r, trailer.snapshots);
      break;
    }
    if (rec == block_request_reader_c::rec_bad_name) {
      ZKTR_PRINT(TR_ERROR, "BlockSynch: Root Dir #%u, request file ends at an invalid name\n",
                 static_cast<unsigned>(r));
      break;
    }
    if (rec != block_request_reader_c::rec_item) break;
    // Remembers the names for _digest_ahead. With 4096 names held, the next item marks the root as
    // over the limit and frees the set; the mark remains, so later requests do not start
    // collecting again.
    if (!_named_over[r]) {
      if (_named[r].size() >= max_named_for_ahead) {
        _named_over[r] = 1;
        _named[r].clear();
      } else {
        _named[r].insert(item.name);
      }
    }

    std::string path;
    block_settings_n::create_root_file_path(root.c_str(), item.name.c_str(), path);
    // Where the content is read: the file, or a stream's store.
    std::string data_path = path;
    if (block_stream_n::is_stream(item.name)) block_stream_n::data_path(root, item.name, &data_path);
    const bool is_dir = item.flag != 0;
    file_prop_data_s props;
    bool gone = false;
    uint8_t kind = item.kind;
    // Kinds 0 to 12 are known; 13 and above are reported and the item is passed over while the
    // rest of the file is still read.
    if (kind >= 13) {
      _env->notifications().notify("WR00365", {std::to_string(kind)});
      ZKTR_PRINT(TR_WARNING, "BlockSynch: Received unexpected snapshot event %u for %s %s\n", kind,
                 is_dir ? "directory" : "file", path.c_str());
      continue;
    }
    // The entry of a whole volume is settled before the ordinary path, which would look for a file
    // of that name. A failed event is not counted.
    if (kind == block_request_item_s::k_whole && _env->is_volume_root(r) && item.name == snap_n::volume_entry_name) {
      if (_synchronise) {
        sync_job_event_c* e = _volume_event(r, item.name);
        if (e) _count(r, 1, static_cast<uint64_t>(static_cast<file_update_sync_event_c*>(e)->size), false, item.name);
        _add_job_event(r, e);
      } else {
        _manager->report_on_job_event(_kid, r, 4, path.c_str(), 0, static_cast<int64_t>(item.value), false, false,
                                      false);
      }
      continue;
    }
    // An Exchange log's properties are those its snapshot saw, kept in the spool.
    const bool exchange_log = _env->exchange() && _manager->host_index() == 1 &&
                              exchange_n::is_log_file(item.name.c_str(), nullptr, true);
    if (exchange_log) {
      // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the full name is
      // used.
      const std::string base = item.name.substr(item.name.find_last_of('/') + 1);
      if (!exchange_n::read_prop_from_file(_manager->spool_dir().c_str(), base.c_str(), props)) {
        ZKTR_PRINT(TR_ERROR, "Unable to read file properties data for file %s <%s>\n", path.c_str(), strerror(errno));
        _env->notifications().notify("ER00033", {path});
        ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to open file %s, error=%s, #open files=%d\n", path.c_str(),
                   strerror(errno), 0);
        continue;
      }
      ZKTR_PRINT(TR_NOTE, "read file properties data for file %s\n", path.c_str());
    }
    // A special item needs no properties, and those of an Exchange log have just been loaded.
    if (kind != block_request_item_s::k_special && !exchange_log && !master_props(root, item.name, path, &props, &gone)) {
      if (!gone) {
        _env->notifications().notify("ER00033", {path});
        ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to open file %s, error=%s, #open files=%d\n", path.c_str(),
                   strerror(errno), 0);
        continue;
      }
      // The entry was deleted after the snapshot was taken. Whatever the kid asked for, a whole
      // file for instance, the item now becomes a removal.
      kind = block_request_item_s::k_only_here;
    }
    // Verification ends here for each item: a code is reported, no event is made and the job stays
    // untouched.
    if (!_synchronise) {
      uint32_t code = 0;
      bool report = true;
      switch (kind) {
        case block_request_item_s::k_new: code = is_dir ? 0 : 4; break;
        case block_request_item_s::k_whole: code = 4; break;
        case block_request_item_s::k_attributes: code = 2; break;
        case block_request_item_s::k_security: code = 3; break;
        case block_request_item_s::k_only_here: code = 1; break;
        case block_request_item_s::k_link: code = 7; break;
        case block_request_item_s::k_identical: report = false; break;
        case block_request_item_s::k_md5: {
          bool ok = false;
          const uint64_t fold = md5_hash64_file(data_path.c_str(), &ok);
          // A file that cannot be hashed is reported as different. Content outranks security,
          // which outranks attributes, so one code is given even if several things differ.
          if (!ok || fold != item.value)
            code = 4;
          else if (!item.security_equal)
            code = 3;
          else if (!item.attributes_equal)
            code = 2;
          else
            report = false;
          break;
        }
        case block_request_item_s::k_hlink_regular: code = 4; break;
        case block_request_item_s::k_rename: code = 10; break;
        case block_request_item_s::k_special: code = 11; break;
        // Reached by the two hard link kinds that have no case above, k_hlink_other and
        // k_hlink_missing.
        default: code = 9;
      }
      if (report)
        _manager->report_on_job_event(_kid, r, code, path.c_str(), 0, static_cast<int64_t>(item.value), is_dir,
                                      kind == block_request_item_s::k_hlink_missing ||
                                          (kind == block_request_item_s::k_new && !is_dir),
                                      kind == block_request_item_s::k_hlink_regular);
      continue;
    }
    // Stays null for links, special items and identical entries, and for a failed whole-file
    // event; the steps after the switch accept that.
    sync_job_event_c* event = nullptr;
    // The size already read serves as the default for the counters; _whole_file_event replaces it
    // with the size it reads itself.
    uint64_t size = props.size;
    switch (kind) {
      case block_request_item_s::k_new:
        if (is_dir) {
          event = new create_dir_sync_event_c(item.name.c_str(), props.mtime, props.mode.mode());
          ZKTR_PRINT(TR_DEBUG, "BlockSynch: Root Dir #%u, whole %s %s is to be sent to replica\n",
                     static_cast<unsigned>(r), "directory", path.c_str());
        } else {
          event = _whole_file_event(r, item.name, path, true, &size);
        }
        break;
      case block_request_item_s::k_whole:
        event = _whole_file_event(r, item.name, path, false, &size);
        ZKTR_PRINT(TR_DEBUG, "BlockSynch: Root Dir #%u, whole file %s is to be sent to replica\n",
                   static_cast<unsigned>(r), path.c_str());
        break;
      case block_request_item_s::k_attributes:
        event = new change_attr_sync_event_c(item.name.c_str(), props.mtime, props.mode.mode());
        break;
      case block_request_item_s::k_security:
        event = new acl_sync_event_c(item.name.c_str(), props.mtime, props.mode.mode());
        break;
      case block_request_item_s::k_only_here:
        event = new file_cancel_sync_event_c(item.name.c_str(), !is_dir);
        ZKTR_PRINT(TR_DEBUG, "BlockSynch: Root Dir #%u, %s %s has been removed\n", static_cast<unsigned>(r),
                   is_dir ? "directory" : "file", path.c_str());
        break;
      case block_request_item_s::k_link:
      case block_request_item_s::k_identical:
        break;
      case block_request_item_s::k_md5: {
        bool ok = false;
        const uint64_t fold = md5_hash64_file(data_path.c_str(), &ok);
        // The replica sent a 64-bit hash of its file. If the master's differs or cannot be
        // computed, the whole file is sent; if they agree, at most the security or the attributes
        // follow.
        if (!ok || fold != item.value) {
          event = _whole_file_event(r, item.name, path, false, &size);
        } else if (!item.security_equal) {
          event = new acl_sync_event_c(item.name.c_str(), props.mtime, props.mode.mode());
        } else if (!item.attributes_equal) {
          event = new change_attr_sync_event_c(item.name.c_str(), props.mtime, props.mode.mode());
        } else {
          ZKTR_PRINT(TR_DEBUG, "BlockSynch: Root Dir #%u, file %s is skipped\n", static_cast<unsigned>(r),
                     path.c_str());
        }
        break;
      }
      case block_request_item_s::k_hlink_regular: {
        // The replica has a hard link where the master has a regular file, so the event both
        // creates the file and asks for the link to be removed.
        event = _whole_file_event(r, item.name, path, true, &size);
        if (event) static_cast<file_update_sync_event_c*>(event)->remove_hlink = true;
        break;
      }
      case block_request_item_s::k_hlink_other:
      case block_request_item_s::k_hlink_missing: {
        // The item's second name is the link's target and number is the root that holds it, which
        // need not be the root of this request.
        auto* e = new update_hlink_sync_event_c;
        e->file_name = item.name;
        e->link = item.second;
        e->link_root_index = item.number;
        e->to_create = kind == block_request_item_s::k_hlink_missing;
        event = e;
        break;
      }
      case block_request_item_s::k_rename: {
        auto* e = new rename_sync_event_c;
        e->file_name = item.name;
        e->source_name = item.second;
        e->is_dir = is_dir;
        event = e;
        break;
      }
      case block_request_item_s::k_special:
        break;
    }
    with_master_facts(event, props);
    // The item's share of the root's counters: what travels, or what is left as it is.
    switch (kind) {
      case block_request_item_s::k_new:
      case block_request_item_s::k_whole:
      case block_request_item_s::k_hlink_regular:
        // Without an event nothing travels, so a file that could not be read is not counted as
        // sent. A new directory is not counted as a file.
        if (event && !is_dir) _count(r, 1, size, false, item.name);
        break;
      case block_request_item_s::k_md5:
        // The event's type tells what the hash comparison decided: a file update counts as sent,
        // while a security or attribute event, or none, leaves the content in place and counts as
        // skipped.
        _count(r, 1, size, !dynamic_cast<file_update_sync_event_c*>(event), item.name);
        break;
      case block_request_item_s::k_link:
      case block_request_item_s::k_special:
        _count(r, 1, 0, true, item.name);
        break;
      default:
        _count(r, 1, size, true, item.name);
    }
    if (event) _update_sub_state(r, sync_stats_data_c::ss_send_files_to_replica, size, 1);
    // The comparison relies on the order of the kinds: those numbered up to k_security get the
    // file's security. Renumbering them would change which events carry it.
    if (event && (kind <= block_request_item_s::k_security || kind == block_request_item_s::k_md5 ||
                  kind == block_request_item_s::k_hlink_regular))
      _attach_acl(event, path);
    // Has to be the last step for the event: adding it may fill the job, which is then sent and
    // reset, so the event must not be touched afterwards.
    _add_job_event(r, event);
  }
  // With parallel synchronisation the jobs leave at the end of each request file instead of
  // waiting until they are full.
  if (_synchronise && _manager->use_parallel_sync()) _send_all_jobs();
}

// Guesses which files the kid is digesting and has the same done here before their first splits
// arrive. It is an optimisation: each early return merely leaves the comparison without digests
// made ahead.
void with_kid_block_synchronizator_c::_digest_ahead(uint64_t r, uint64_t snapshots) {
  ZKTR_ENTRY("with_kid_block_synchronizator_c::_digest_ahead");
  const int64_t lane = _owner->root_dir_lane(r);
  // A set of names that was given up cannot tell which files the kid left out, so such a root gets
  // no digests ahead.
  if (_named_over[r] || _env->exchange() || lane < 0 || static_cast<uint64_t>(lane) >= _builders.size()) return;
  bool failed = false;
  z_spool_file_c* snap = _manager->get_local_snapshot(static_cast<uint32_t>(r), &failed, false);
  std::vector<std::pair<std::string, uint64_t>> large;
  large_files_reader_c reader;
  const uint64_t min_size = std::max<uint64_t>(_ctx.settings.max_whole_size, min_size_ahead);
  if (failed || !snap || !reader.read(_env->file_path(snap), min_size, max_records_for_ahead, &large)) return;
  // Every large file the kid did not name is compared by blocks: when they
  // are no more than the snapshots it counts, they are those it digests.
  std::vector<std::pair<std::string, uint64_t>> wanted;
  for (auto& f : large)
    if (!_named[r].count(f.first)) wanted.push_back(std::move(f));
  _named[r].clear();
  // The limits reject the list as a whole rather than shorten it. Three candidates with 10
  // snapshots expected are taken; three with 2 expected are not, as the guess must be wrong; five
  // exceed max_files_ahead, so none of them is taken.
  if (wanted.empty() || wanted.size() > snapshots || wanted.size() > max_files_ahead) return;
  for (const auto& f : wanted) {
    std::string path;
    block_settings_n::create_root_file_path(root_path(r).c_str(), f.first.c_str(), path);
    // The same lane receives the splits of this root, so the digests are made by the builder that
    // will look for them.
    _builders[static_cast<size_t>(lane)]->digest_ahead(r, f.first, path, _ctx.settings.split_size);
  }
}

// Used when the volume's map cannot be built for lack of memory. The command gives an error as the
// reason and is marked as the host's own.
void with_kid_block_synchronizator_c::_send_stop_on_resources() {
  z_command_c stop(z_cmd::stop, route_p, 0);
  stop.set_id(utl_n::sequential_number());
  stop.data()->add_generic_value("Reason", "ByError");
  stop.data()->add_generic_value("SelfCmd", 1);
  _manager->send_command(stop);
}
