/*
 * Keeps the list of changed ranges of a file, either as a chain of entries that can be saved to
 * disk or as blocks held in memory together with their data. A memory map fills one private block,
 * then a buffer borrowed from a process-wide pool, and passes what no longer fits to a disk map
 * that stores ranges without data. Enumeration hands out the map's own entries first, returns the
 * pooled buffer, and goes on with the chained maps. The pool gives out buffers only between its
 * lock and unlock calls. The sequential map adds an index that speeds up lookup by offset.
 */
#include "sync/bd_content_map.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/win_error.h"
#include "sync/sync_file_reader.h"
#include "tlog/zktr.h"
#include "utl/basic_file.h"
#include "utl/config.h"
#include "utl/serial_data.h"

// --- entries ---------------------------------------------------------------------

bool bd_content_map_entry_c::save_self(base_serial_data_c* data) {
  // The kind byte goes before the base fields, and restore_self must read it in the same order.
  data->append_uchar(kind);
  return content_map_entry_c::save_self(data);
}

bool bd_content_map_entry_c::restore_self(base_serial_data_c* data) {
  kind = data->extract_uchar();
  if (data->is_bad()) return false;
  // Only data and holes exist; anything else is a damaged map.
  if (kind > kind_hole) return false;
  return content_map_entry_c::restore_self(data);
}

// --- the map ---------------------------------------------------------------------

bd_content_map_c::bd_content_map_c(uint32_t scenario_id, uint64_t host_index, const char* source_path,
                                   bool entries_have_kinds, bool header_has_kind_flag)
    : scenario_id(scenario_id), host_index(host_index), _kinds(entries_have_kinds), _header_flag(header_has_kind_flag) {
  if (source_path) _source_name << source_path;
}

// Wraps an existing chain without counting its entries or summing their lengths; merge_maps uses
// it to enumerate and then free its own old entries.
bd_content_map_c::bd_content_map_c(content_map_entry_c* first) {
  _first = first;
  _cursor = nullptr;
}

bd_content_map_c::bd_content_map_c(const bd_memory_cmap_c& settings)
    : content_map_c(settings),
      scenario_id(settings.scenario_id),
      host_index(settings.host_index),
      new_length(settings.new_length),
      host(settings.host),
      _kinds(settings._kinds),
      _header_flag(settings._header_flag) {}

bd_content_map_c::~bd_content_map_c() = default;

// The return value tells whether the source is open. A reader that fails with error 0 sets gone
// and stays silent, whereas other failures are notified and traced. A reader from an earlier call
// is deleted first, so a repeated open does not leak it.
bool bd_content_map_c::open_cm_source_file_for_read(bool* gone, const char* mode) {
  ZKTR_ENTRY("bd_content_map_c::open_cm_source_file_for_read");
  delete _source;
  _source = nullptr;
  if (!_source_name.is_not_empty()) return false;
  // read_path, when set, replaces the source name for opening only; messages still show the source
  // name.
  const char* path = read_path.empty() ? _source_name.c_str() : read_path.c_str();
  sync_file_reader_c* reader = host ? host->new_sync_file_reader(scenario_id, host_index) : nullptr;
  // Without change capture there is no reader: that is a failure to open,
  // never a source that reads as empty.
  uint32_t err = plat::ERROR_NOT_SUPPORTED;
  if (reader) {
    if (reader->open(path, mode ? mode : "r")) {
      _source = reader;
      return true;
    }
    err = reader->last_error();
    delete reader;
    if (err == 0) {
      if (gone) *gone = true;
      return false;
    }
  }
  if (notify_sink_i* sink = host ? host->notifications() : nullptr) sink->notify("ER00033", {_source_name.c_str()});
  ZKTR_PRINT(TR_ERROR, "BlockSynch: Unable to open file %s, err=%s, #open files=%d\n", _source_name.c_str(),
             plat::win_error_text(err).c_str(), basic_file_c::num_open_files());
  return false;
}

// The kind flag is written only when _header_flag is set, so writer and reader must agree on that
// setting, or the fields after it shift by one byte. The host index is stored in 32 bits.
bool bd_content_map_c::serialize(base_serial_data_c* data, bool with_name) {
  if (!content_map_c::serialize(data, with_name)) return false;
  data->append_uint(scenario_id);
  data->append_uint(static_cast<uint32_t>(host_index));
  data->append_int64(new_length);
  if (_header_flag) data->append_uchar(_kinds ? 1 : 0);
  if (with_name) data->append_string(read_path.c_str());
  return !data->is_bad();
}

bool bd_content_map_c::unserialize(base_serial_data_c* data, bool with_name) {
  if (!content_map_c::unserialize(data, with_name)) return false;
  const uint32_t scenario = data->extract_uint();
  const uint32_t host = data->extract_uint();
  const int64_t length = data->extract_int64();
  uint8_t kinds = _kinds ? 1 : 0;
  if (_header_flag) kinds = data->extract_uchar();
  // Values are held in locals until they pass this check, so damaged data does not overwrite the
  // fields set below.
  if (data->is_bad() || kinds > 1 || length < 0) return false;
  std::string read;
  if (with_name) {
    const char* t = data->extract_string();
    if (!t) return false;
    read = t;
  }
  scenario_id = scenario;
  host_index = host;
  new_length = length;
  _kinds = kinds != 0;
  read_path = read;
  return true;
}

bool bd_content_map_c::read_from_disk(const char* path) {
  ZKTR_ENTRY("bd_content_map_c::read_from_disk");
  if (!content_map_c::read_from_disk(path)) return false;
  // With new_length 100, an entry at 90 of 20 bytes is refused because 20 > 100 - 90. Subtracting
  // instead of adding offset and length avoids overflow. When new_length is 0 there is no upper
  // bound to test, and only negative offsets are refused.
  for (content_map_entry_c* e = _first; e; e = e->next) {
    const bool outside = e->offset < 0 ||
                         (new_length > 0 && (e->offset > new_length || int64_t(e->length) > new_length - e->offset));
    if (!outside) continue;
    ZKTR_PRINT(TR_ERROR, "Range at %lld of %llu bytes lies outside the new length %lld in %s\n",
               static_cast<long long>(e->offset), static_cast<unsigned long long>(e->length),
               static_cast<long long>(new_length), _map_file_name.c_str());
    // One bad range discards the whole list, so callers do not see a half-valid map.
    clear(false, true);
    return false;
  }
  _cursor = nullptr;
  return true;
}

// The entry class must match _kinds, because the two classes are saved with different layouts.
content_map_entry_c* bd_content_map_c::get_empty_entry(bool zero_range) {
  if (_kinds) return new bd_content_map_entry_c(zero_range ? bd_content_map_entry_c::kind_hole
                                                           : bd_content_map_entry_c::kind_data);
  return new content_map_entry_c;
}

// Appends at the end and joins ranges that touch: after 0..65536, a call with offset 65536 and
// length 65536 gives one entry of 131072 bytes. Data is not joined to a hole, nor when the sum
// would reach max_entry_length. Callers have to add in ascending order, since nothing is sorted
// here.
void bd_content_map_c::add_entry(int64_t offset, uint64_t length) {
  if (length == 0) return;
  // The cursor serves as a shortcut to the tail; the walk that follows covers the case where it
  // points further back.
  content_map_entry_c* last = _cursor ? _cursor : _first;
  while (last && last->next) last = last->next;
  _cursor = last;
  if (last && !last->is_zero_range() && last->offset + static_cast<int64_t>(last->length) == offset &&
      last->length + length < max_entry_length) {
    last->length += length;
    _data_size += static_cast<int64_t>(length);
    return;
  }
  content_map_entry_c* e = get_empty_entry(false);
  e->offset = offset;
  e->length = length;
  append_entry(e);
}

void bd_content_map_c::add_range(int64_t offset, uint64_t length, uint64_t alignment, bool zero_range) {
  if (length == 0) return;
  content_map_c::add_range(offset, length, alignment, zero_range);
}

// Merges by repeatedly taking the entry with the lowest offset from the heads of the lists. This
// needs each input to be sorted by offset. The maps passed in are owned from here on: they are
// deleted, and the vector comes back empty.
void bd_content_map_c::merge_maps(std::vector<content_map_c*>& maps, bool header_flag) {
  ZKTR_ENTRY("bd_content_map_c::merge_maps");
  std::vector<content_map_c*> list;
  for (content_map_c* m : maps) {
    if (m && m->entry_count() > 0) {
      list.push_back(m);
    } else {
      delete m;
    }
  }
  maps.clear();
  // The present entries move into a temporary map, so they join the merge like the others while
  // this map is rebuilt from empty.
  if (_first) {
    auto* own = new bd_content_map_c(_first);
    own->_header_flag = header_flag;
    _first = _cursor = nullptr;
    _count = 0;
    _data_size = 0;
    list.insert(list.begin(), own);
  }
  std::vector<content_map_entry_c*> at;
  for (content_map_c* m : list) at.push_back(m->get_first_entry());
  for (;;) {
    size_t best = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      // The strict comparison lets the earlier list win on equal offsets, and this map's former
      // entries stand first.
      if (at[i] && (best == list.size() || at[i]->offset < at[best]->offset)) best = i;
    }
    if (best == list.size()) break;
    content_map_entry_c* e = at[best];
    if (e->is_zero_range()) {
      add_range(e->offset, e->length, 0, true);
    } else {
      add_entry(e->offset, e->length);
    }
    // Each map walks its own entries: a memory map has no chain of them.
    at[best] = list[best]->get_next_entry();
  }
  for (content_map_c* m : list) delete m;
  if (_map_file_name.is_not_empty()) save_on_disk(nullptr);
}

// --- the sequential map -------------------------------------------------------

void bd_sequential_content_map_c::build_index(uint32_t n) {
  // Cuts the chain into n runs and remembers the first entry of each. With 10 entries and n = 3
  // the step is 3, the slots start at entries 0, 3 and 6, and the runs are 3, 3 and 4 long. With 2
  // * n entries or fewer no index is made and find_entry walks the chain.
  _index.clear();
  _indexed_count = _count;
  if (n == 0 || uint64_t(2) * n >= _count) return;
  const uint64_t step = _count / n;
  content_map_entry_c* e = _first;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t run = i + 1 == n ? _count - uint64_t(i) * step : step;
    _index.push_back({e, run});
    for (uint64_t k = 0; k < step && e; ++k) e = e->next;
  }
}

// Returns the entry that contains the offset, or null if it lies in a gap. The chain must be
// sorted by offset, as both the halving and the early stop of the walk depend on it.
content_map_entry_c* bd_sequential_content_map_c::find_entry(int64_t offset) {
  content_map_entry_c* e = _first;
  if (!_index.empty()) {
    size_t lo = 0, hi = _index.size() - 1;
    while (hi - lo >= 2) {
      const size_t mid = lo + (hi - lo) / 2;
      content_map_entry_c* m = _index[mid].first;
      if (offset < m->offset) {
        hi = mid;
      } else if (offset < m->offset + static_cast<int64_t>(m->length)) {
        return m;
      } else {
        lo = mid;
      }
    }
    // The halving ends with two neighbouring slots at most; the walk starts at the later one
    // unless the offset lies before it.
    e = offset >= _index[hi].first->offset ? _index[hi].first : _index[lo].first;
  }
  for (; e && e->offset <= offset; e = e->next) {
    if (offset < e->offset + static_cast<int64_t>(e->length)) return e;
  }
  return nullptr;
}

bool bd_sequential_content_map_c::remove_range(int64_t offset, uint64_t length) {
  // The index is rebuilt only once the map has grown by twice wanted_slots since the last build,
  // which spreads the cost of walking the chain over many calls.
  if (_count >= _indexed_count + uint64_t(2) * wanted_slots) build_index(wanted_slots);
  content_map_entry_c* e = find_entry(offset);
  if (!e) return false;
  return content_map_c::remove_range(e, offset, length);
}

// --- the buffer pool ----------------------------------------------------------

const_size_buffer_man_c& const_size_buffer_man_c::instance() {
  // One pool for the process, as every synchronisation shares it.
  static const_size_buffer_man_c pool;
  return pool;
}

// The caller must hold _lock. The allocation starts 8 bytes before the pointer that is handed out,
// hence the subtraction.
void const_size_buffer_man_c::_free_idle() {
  for (size_t i = 0; i < _buffers.size(); ++i) {
    if (!_in_use[i] && _buffers[i]) {
      delete[] (_buffers[i] - 8);
      _buffers[i] = nullptr;
    }
  }
}

void const_size_buffer_man_c::allocate_and_lock_buffers() {
  ZKTR_ENTRY("const_size_buffer_man_c::allocate_and_lock_buffers");
  std::lock_guard<std::mutex> hold(_lock);
  // Only the first user sets up the pool; later ones just raise the count, as a new size would not
  // fit buffers already handed out.
  if (_users++ != 0) return;
  // A buffer may still be out from the previous round. The old arrays are then kept, because
  // release_buffer finds the slot through them.
  const bool busy = std::find(_in_use.begin(), _in_use.end(), true) != _in_use.end();
  if (busy) {
    ZKTR_PRINT(TR_ERROR, "Method \"allocate_and_lock_buffers\" is called while some buffers are still in use\n");
    return;
  }
  _free_idle();
  // Read for each first user, so a changed configuration takes effect.
  const uint64_t count = cfg_get_uint64("MemManNumberOfBuffers", 40);
  const uint64_t length = cfg_get_uint64("MemManBufferLength", 2097152);
  if (count != 40) ZKTR_PRINT(TR_WARNING, "MemoryMan: %s is reset from %u to %u\n", "MemManNumberOfBuffers", 40u, unsigned(count));
  if (length != 2097152)
    ZKTR_PRINT(TR_WARNING, "MemoryMan: %s is reset from %u to %u\n", "MemManBufferLength", 2097152u, unsigned(length));
  // The count is capped at 4096 and the length kept between 4096 bytes and 1 GiB: a configured
  // length of 1000 becomes 4096. The warnings above show the configured values.
  _count = std::min<uint64_t>(count, 4096);
  _length = std::clamp<uint64_t>(length, 4096, uint64_t(1) << 30);
  // Slots start empty; get_buffer allocates the memory on first use.
  _buffers.assign(_count, nullptr);
  _in_use.assign(_count, false);
}

void const_size_buffer_man_c::unlock_and_delete_buffers() {
  ZKTR_ENTRY("const_size_buffer_man_c::unlock_and_delete_buffers");
  std::lock_guard<std::mutex> hold(_lock);
  if (_users > 0) --_users;
  if (_users != 0) return;
  // With buffers still out, the arrays stay so that a late release_buffer can find its slot and
  // free the memory.
  if (std::find(_in_use.begin(), _in_use.end(), true) != _in_use.end()) {
    ZKTR_PRINT(TR_ERROR, "Method \"unlock_and_delete_buffers\" is called while some buffers are still in use\n");
    return;
  }
  _free_idle();
  _buffers.clear();
  _in_use.clear();
}

// Returns a zeroed buffer, or null if the pool has no user or no slot becomes free in time. The
// caller gives it back through release_buffer.
char* const_size_buffer_man_c::get_buffer(uint64_t wait_ms) {
  std::unique_lock<std::mutex> hold(_lock);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (_users == 0 || _buffers.empty()) return nullptr;
    for (size_t i = 0; i < _buffers.size(); ++i) {
      if (_in_use[i]) continue;
      if (!_buffers[i]) {
        char* raw = new char[_length + 8];
        const uint64_t index = i;
        // The slot number sits in the 8 bytes before the buffer, which lets release_buffer find
        // the slot without a search.
        std::memcpy(raw, &index, 8);
        _buffers[i] = raw + 8;
      }
      _in_use[i] = true;
      std::memset(_buffers[i], 0, _length);
      return _buffers[i];
    }
    // The deadline is fixed once on entry, so wakeups that bring no free slot do not lengthen the
    // wait.
    if (wait_ms == 0 || _released.wait_until(hold, until) == std::cv_status::timeout) return nullptr;
  }
}

void const_size_buffer_man_c::release_buffer(char* buffer) {
  if (!buffer) return;
  std::lock_guard<std::mutex> hold(_lock);
  uint64_t index = 0;
  std::memcpy(&index, buffer - 8, 8);
  // The slot is freed only if it still holds this very pointer, which guards against an index that
  // no longer matches.
  if (index < _in_use.size() && _buffers[index] == buffer) _in_use[index] = false;
  _released.notify_all();
  // After the last user has left, nobody else would free a buffer that comes back late.
  if (_users == 0) _free_idle();
}

// --- the memory map -----------------------------------------------------------

uint64_t bd_memory_cmap_c::buffer_wait_ms() { return cfg_get_uint64("MemManTimeToWaitForBuffer", 0); }

// The first block has memory of its own, so a pooled buffer is not requested until the first push.
// _next points at the place where the data of the next block belongs.
bd_memory_cmap_c::bd_memory_cmap_c(uint32_t scenario_id, uint64_t host_index, const char* source_path,
                                   uint64_t block_size, bool entries_have_kinds, bool header_has_kind_flag)
    : bd_content_map_c(scenario_id, host_index, source_path, entries_have_kinds, header_has_kind_flag),
      _wait(buffer_wait_ms()),
      _first_slot(new char[block_size ? block_size : 1]()),
      _block(block_size ? block_size : 1),
      _last_length(_block),
      _disk(new bd_content_map_c(scenario_id, host_index, source_path, entries_have_kinds, header_has_kind_flag)) {
  // A buffer of 2097152 bytes and blocks of 65536 give 32 blocks; with the private first block the
  // map holds 33.
  _per_buffer = const_size_buffer_man_c::instance().buffer_length() / _block;
  _next = _first_slot.get();
}

bd_memory_cmap_c::~bd_memory_cmap_c() {
  _release_buffer();
  for (bd_memory_cmap_c* m : _chained) delete m;
}

void bd_memory_cmap_c::_release_buffer() {
  if (_pooled) const_size_buffer_man_c::instance().release_buffer(_pooled);
  _pooled = nullptr;
}

bool bd_memory_cmap_c::open_cm_source_file_for_read(bool* gone, const char* mode) {
  if (!_disk) return true;
  // The disk map is made with the map, before its creator sets the host.
  if (host) _disk->host = host;
  return _disk->open_cm_source_file_for_read(gone, mode);
}

// Records the number of the block whose data already lies at _next, then moves _next on. With 32
// blocks per buffer, push 1 accounts for the private block, pushes 2 to 33 for the pooled ones,
// and push 33 sets _next to null. False means that the block was listed in the disk map, without
// data.
bool bd_memory_cmap_c::push(uint64_t block) {
  if (!_next) {
    if (!_disk) _disk.reset(new bd_content_map_c(scenario_id, host_index, _source_name.c_str(), _kinds, _header_flag));
    _disk->add_entry(static_cast<int64_t>(block * _block), _block);
    return false;
  }
  if (_pooled) {
    _indices[_count] = block;
    ++_count;
    _next = _count <= _per_buffer ? _pooled + (_count - 1) * _block : nullptr;
  } else {
    // If no buffer is free, _next stays on the private block, so the next push asks the pool
    // again.
    _pooled = _per_buffer ? const_size_buffer_man_c::instance().get_buffer(_wait) : nullptr;
    if (!_pooled) {
      if (!_disk) _disk.reset(new bd_content_map_c(scenario_id, host_index, _source_name.c_str(), _kinds, _header_flag));
      _disk->add_entry(static_cast<int64_t>(block * _block), _block);
      return false;
    }
    _indices.assign(_per_buffer + 1, 0);
    _indices[0] = block;
    _count = 1;
    _next = _pooled;
  }
  _data_size += static_cast<int64_t>(_block);
  return true;
}

// Adds the final block, whose n bytes may be fewer than a full block, and closes the map by
// clearing _next. If earlier blocks already went to the disk map for want of a buffer, this one
// follows them there.
bool bd_memory_cmap_c::push2(uint64_t block, uint64_t n) {
  if (!_pooled && _disk && _disk->data_size() > 0) {
    _disk->add_entry(static_cast<int64_t>(block * _block), n);
    _next = nullptr;
    return false;
  }
  _data_size += static_cast<int64_t>(n);
  _last_length = n;
  // When push has not run before, as with a single short block, the number list is still empty.
  if (_indices.size() <= _count) _indices.resize(_count + 1, 0);
  _indices[_count] = block;
  ++_count;
  _next = nullptr;
  return true;
}

// Blocks in memory have no way to mark a hole, so holes are listed in the disk map.
void bd_memory_cmap_c::add_hole(int64_t offset, uint64_t length, uint64_t piece) {
  if (length == 0) return;
  if (!_disk) _disk.reset(new bd_content_map_c(scenario_id, host_index, _source_name.c_str(), _kinds, _header_flag));
  _disk->add_entries(offset, length, piece, true);
}

// The caller owns the result, which is never null: an empty map is made if there is none.
bd_content_map_c* bd_memory_cmap_c::take_disk_map() {
  bd_content_map_c* d = _disk.release();
  if (!d) d = new bd_content_map_c(scenario_id, host_index, _source_name.c_str(), false, true);
  d->new_length = new_length;
  if (!d->host) d->host = host;
  return d;
}

// The new map takes over the disk map, while the blocks and their data stay here. The next block
// that does not fit in memory makes this map create a fresh disk map.
bd_memory_cmap_c* bd_memory_cmap_c::split_off() {
  auto* m = new bd_memory_cmap_c(scenario_id, host_index, _source_name.c_str(), _block, _kinds, _header_flag);
  m->new_length = new_length;
  m->host = host;
  m->_disk = std::move(_disk);
  return m;
}

// Ownership passes to this map, whose destructor deletes the chained ones.
void bd_memory_cmap_c::chain_map(bd_memory_cmap_c* map) { _chained.push_back(map); }

// After two full blocks of 65536 bytes and push2 with 1000, the lengths are 65536, 65536 and 1000.
uint64_t bd_memory_cmap_c::_entry_length(uint64_t index) const {
  return index + 1 == _count ? _last_length : _block;
}

// One entry object is refilled for all blocks, so a pointer returned earlier shows the new block
// after the next call.
content_map_entry_c* bd_memory_cmap_c::_set_entry(uint64_t index) {
  if (!_entry) _entry.reset(get_empty_entry(false));
  _entry->offset = static_cast<int64_t>(_indices[index] * _block);
  _entry->length = _entry_length(index);
  _enum_cursor = static_cast<int64_t>(index);
  // Without its pooled buffer (given back by an earlier enumeration) a map
  // still names its blocks, so a failed map can be sent again from the file,
  // but it has no data for them.
  _read_at = index == 0 ? _first_slot.get() : _pooled ? _pooled + (index - 1) * _block : nullptr;
  _read_left = _entry->length;
  return _entry.get();
}

content_map_entry_c* bd_memory_cmap_c::get_first_entry() {
  _in_chain = false;
  _chain_at = 0;
  _enum_cursor = -1;
  if (_count > 0) return _set_entry(0);
  return get_next_entry();
}

content_map_entry_c* bd_memory_cmap_c::get_next_entry() {
  if (!_in_chain) {
    if (_enum_cursor >= 0 && uint64_t(_enum_cursor) + 1 < _count) return _set_entry(_enum_cursor + 1);
    _entry.reset();
    _enum_cursor = -1;
    // Own data ends here: the buffer returns to the pool before the chained maps are read, and a
    // second enumeration finds it gone.
    _release_buffer();
    _in_chain = true;
    _chain_at = 0;
    if (_chain_at < _chained.size()) {
      if (content_map_entry_c* e = _chained[_chain_at]->get_first_entry()) return e;
    }
  } else if (_chain_at < _chained.size()) {
    if (content_map_entry_c* e = _chained[_chain_at]->get_next_entry()) return e;
  }
  // Chained maps without entries are skipped, so null means that the whole chain is finished.
  while (++_chain_at < _chained.size()) {
    if (content_map_entry_c* e = _chained[_chain_at]->get_first_entry()) return e;
  }
  return nullptr;
}

content_map_entry_c* bd_memory_cmap_c::get_current_entry() {
  if (!_in_chain) return _entry.get();
  return _chain_at < _chained.size() ? _chained[_chain_at]->get_current_entry() : nullptr;
}

// Copies the next part of the current entry and moves on. A block of 65536 bytes read with a
// 40000-byte buffer yields 40000, then 25536, then 0. The result is 0 on success and 1 if the data
// is no longer held.
uint32_t bd_memory_cmap_c::copy_from_file_to_buffer(char* buffer, uint64_t* length, uint32_t* system_error) {
  if (_in_chain) {
    if (_chain_at < _chained.size()) return _chained[_chain_at]->copy_from_file_to_buffer(buffer, length, system_error);
    *length = 0;
    return 0;
  }
  const uint64_t n = std::min(*length, _read_left);
  if (n && !_read_at) {
    // The data was given back: never send what the buffer no longer holds.
    *length = 0;
    return 1;
  }
  if (n) std::memcpy(buffer, _read_at, n);
  _read_at = _read_at ? _read_at + n : nullptr;
  _read_left -= n;
  *length = n;
  return 0;
}

// An entry costs 12 bytes, or 13 with its kind byte, on top of the data: three blocks of 65536
// bytes with kinds give 196608 + 39 = 196647. Chained maps are included.
uint64_t bd_memory_cmap_c::get_transfer_size() {
  uint64_t total = static_cast<uint64_t>(_data_size) + (_kinds ? 13 : 12) * _count;
  for (bd_memory_cmap_c* m : _chained) total += m->get_transfer_size();
  return total;
}

// Saves only the ranges, through a temporary chained map in which add_entry joins neighbouring
// blocks. The block data is not written.
bool bd_memory_cmap_c::save_on_disk(const char* path) {
  bd_content_map_c m(*this);
  for (uint64_t i = 0; i < _count; ++i) m.add_entry(static_cast<int64_t>(_indices[i] * _block), _entry_length(i));
  return m.save_on_disk(path);
}

// --- the single-entry memory map ----------------------------------------------

content_map_entry_c* bd_single_entry_memory_cmap_c::get_first_entry() {
  // The entry comes from the chain that set_range filled, not from the block numbers, and its data
  // starts at the beginning of the pooled buffer.
  _in_chain = false;
  _enum_cursor = -1;
  content_map_entry_c* e = bd_content_map_c::get_first_entry();
  _read_at = e ? _pooled : nullptr;
  _read_left = e && _pooled ? e->length : 0;
  return e;
}

// Gives the buffer back at once, because there is a single own entry; with _enum_cursor at -1 the
// base method goes straight to the chained maps.
content_map_entry_c* bd_single_entry_memory_cmap_c::get_next_entry() {
  _release_buffer();
  _read_at = nullptr;
  _read_left = 0;
  return bd_memory_cmap_c::get_next_entry();
}

// Reuses a buffer already held, else waits up to 3 seconds for one. The map keeps ownership of the
// memory.
bool bd_single_entry_memory_cmap_c::get_buffer(char** buffer, uint64_t* length) {
  if (!_pooled) _pooled = const_size_buffer_man_c::instance().get_buffer(3000);
  if (!_pooled) return false;
  *buffer = _pooled;
  *length = const_size_buffer_man_c::instance().buffer_length();
  return true;
}

bool bd_single_entry_memory_cmap_c::set_range(int64_t offset, uint64_t length) {
  // The data is handed out of the buffer: never more than it holds.
  if (length > const_size_buffer_man_c::instance().buffer_length() || offset < 0) return false;
  if (length == 0) return true;
  bd_content_map_c::add_entry(offset, length);
  return true;
}
