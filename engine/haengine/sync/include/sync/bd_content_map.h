// Binary-difference content maps: the (offset, length) ranges of a file that
// must travel from the master to a replica, with the file's new length and,
// for sparse files, which ranges are holes. Memory maps hold the differing
// blocks themselves in buffers of one process-wide pool.
//
// Serialised header (big-endian): count u32, data length i64, [source name],
// scenario id u32, host index u32, new length i64, [kinds byte], [read name];
// entries are kind u8 + offset i64 + length u32 (13 bytes) with kinds, else 12.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "utl/content_map.h"
#include "utl/notify_sink.h"

class FILE_c;
class bd_memory_cmap_c;
class sync_file_reader_c;

// What a map needs of its scenario to open its source: the notifier and
// change capture's reader. Change capture is not built yet: there is no
// reader, so opening a source fails with "ER00033".
class bd_map_host_i {
 public:
  virtual ~bd_map_host_i() = default;
  // Where its messages go: the scenario's context; null without one.
  virtual notify_sink_i* notifications() = 0;
  virtual sync_file_reader_c* new_sync_file_reader(uint32_t /*scenario_id*/, uint64_t /*host_index*/) {
    return nullptr;
  }
};

class bd_content_map_entry_c : public content_map_entry_c {
 public:
  enum : uint8_t { kind_data = 0, kind_hole = 1 };
  explicit bd_content_map_entry_c(uint8_t kind = kind_data) : kind(kind) {}
  bool save_self(base_serial_data_c* data) override;
  bool restore_self(base_serial_data_c* data) override;
  uint64_t get_prefix_size() override { return 13; }
  uint64_t get_max_prefix_size() override { return 13; }
  bool is_zero_range() override { return kind == kind_hole; }
  uint8_t kind;
};

class bd_content_map_c : public content_map_c {
 public:
  bd_content_map_c(uint32_t scenario_id, uint64_t host_index, const char* source_path, bool entries_have_kinds,
                   bool header_has_kind_flag);
  // A map whose chain begins with first (taken): no kinds, header flag set.
  explicit bd_content_map_c(content_map_entry_c* first);
  // The settings of a memory map (scenario, host, new length, both flags,
  // source and map paths), no entries.
  explicit bd_content_map_c(const bd_memory_cmap_c& settings);
  ~bd_content_map_c() override;

  // Opens the read path, else the source path, through change capture's
  // reader. A file that is gone only sets *gone; any other failure raises
  // "ER00033". True when the reader is open.
  virtual bool open_cm_source_file_for_read(bool* gone, const char* mode);
  bool open_cm_source_file_for_read() override { return open_cm_source_file_for_read(nullptr, "r"); }
  virtual FILE_c* source_reader() { return _source; }

  bool serialize(base_serial_data_c* data, bool with_name) override;
  bool unserialize(base_serial_data_c* data, bool with_name) override;
  content_map_entry_c* get_empty_entry(bool zero_range) override;
  // A map file from a peer: an entry below offset 0 or past the new length
  // refuses the whole map.
  bool read_from_disk(const char* path) override;
  bool is_bd_map() override { return true; }
  bool uses_zero_ranges() override { return _kinds; }
  // Add or merge.
  void add_entry(int64_t offset, uint64_t length) override;
  void add_range(int64_t offset, uint64_t length, uint64_t alignment, bool zero_range) override;
  bool has_target_size() override { return true; }
  uint64_t get_target_size() override { return static_cast<uint64_t>(new_length); }
  uint64_t get_header_size() override { return 28; }

  // Same as add_range (the Part's name).
  void add_entries(int64_t offset, uint64_t length, uint64_t piece, bool hole) {
    add_range(offset, length, piece, hole);
  }
  // Merges the entries of every map of the list into this one, in offset
  // order (touching ranges merge); the list's maps are deleted.
  void merge_maps(std::vector<content_map_c*>& maps, bool header_flag);

  uint32_t scenario_id = 0;
  uint64_t host_index = 0;
  int64_t new_length = 0;
  bool entries_have_kinds() const { return _kinds; }
  bool header_has_kind_flag() const { return _header_flag; }
  std::string read_path;
  // Set by the map's creator; copied to the maps made from this one.
  bd_map_host_i* host = nullptr;

 protected:
  bool _kinds = false;
  bool _header_flag = true;
};

// A map with an index of slots for lookups by offset (a volume's map).
class bd_sequential_content_map_c : public bd_content_map_c {
 public:
  bd_sequential_content_map_c(uint32_t scenario_id, uint64_t host_index, const char* source_path)
      : bd_content_map_c(scenario_id, host_index, source_path, false, true) {}
  // No table unless the map holds more than twice n entries.
  void build_index(uint32_t n);
  content_map_entry_c* find_entry(int64_t offset);
  // Rebuilds the index when grown by twice the wanted slots; false when no
  // entry holds offset.
  bool remove_range(int64_t offset, uint64_t length);
  using content_map_c::remove_range;
  void clear_index() { _index.clear(); }
  size_t index_slots() const { return _index.size(); }
  uint32_t wanted_slots = 101;

 private:
  struct slot_s {
    content_map_entry_c* first;
    uint64_t run;
  };
  std::vector<slot_s> _index;
  uint64_t _indexed_count = 0;
};

// The process-wide pool of equal buffers behind the memory maps.
class const_size_buffer_man_c {
 public:
  static const_size_buffer_man_c& instance();
  // Reads "MemManNumberOfBuffers" (40) and "MemManBufferLength" (2097152)
  // for the first user.
  void allocate_and_lock_buffers();
  void unlock_and_delete_buffers();
  // A buffer of buffer_length() bytes, zeroed, or null after wait ms.
  char* get_buffer(uint64_t wait_ms);
  void release_buffer(char* buffer);
  uint64_t buffer_length() const { return _length; }

 private:
  void _free_idle();
  std::mutex _lock;
  std::condition_variable _released;
  uint32_t _users = 0;
  uint64_t _count = 0;
  uint64_t _length = 2097152;
  std::vector<char*> _buffers;
  std::vector<bool> _in_use;
};

// Differing blocks of one split held in memory: the first block in a slot of
// its own, the rest in one pooled buffer; what finds no room goes to the
// disk map, to be read from the source later.
class bd_memory_cmap_c : public bd_content_map_c {
 public:
  bd_memory_cmap_c(uint32_t scenario_id, uint64_t host_index, const char* source_path, uint64_t block_size,
                   bool entries_have_kinds, bool header_has_kind_flag);
  ~bd_memory_cmap_c() override;

  using bd_content_map_c::open_cm_source_file_for_read;
  bool open_cm_source_file_for_read(bool* gone, const char* mode) override;
  FILE_c* source_reader() override { return _disk ? _disk->source_reader() : nullptr; }
  bool is_source_open() override { return true; }
  void clear(bool, bool) override {}
  bool save_on_disk(const char* path) override;
  bool read_from_disk(const char*) override { return false; }
  uint32_t copy_from_file_to_buffer(char* buffer, uint64_t* length, uint32_t* system_error) override;
  bool seek_source(int64_t) override { return true; }
  uint64_t get_transfer_size() override;
  void on_last_packet() override { _release_buffer(); }
  void add_entry(int64_t, uint64_t) override {}
  void add_range(int64_t, uint64_t, uint64_t, bool) override {}
  content_map_entry_c* get_first_entry() override;
  content_map_entry_c* get_next_entry() override;
  content_map_entry_c* get_current_entry() override;

  // Where the next block is to be read; null when the map is full.
  char* next_slot() const { return _next; }
  // The block just read into next_slot(); false when it went to the disk map.
  bool push(uint64_t block);
  // The file's last block, n bytes; no block is taken after it.
  bool push2(uint64_t block, uint64_t n);
  void add_hole(int64_t offset, uint64_t length, uint64_t piece);
  // Detaches the disk map (an empty one when there is none).
  bd_content_map_c* take_disk_map();
  // A new map with these settings that takes over the disk map.
  bd_memory_cmap_c* split_off();
  void chain_map(bd_memory_cmap_c* map);
  bd_content_map_c* disk_map() const { return _disk.get(); }
  uint64_t held_blocks() const { return _count; }
  static uint64_t buffer_wait_ms();

 protected:
  void _release_buffer();
  uint64_t _entry_length(uint64_t index) const;
  content_map_entry_c* _set_entry(uint64_t index);

  uint64_t _wait = 0;
  std::unique_ptr<char[]> _first_slot;
  uint64_t _per_buffer = 0;
  char* _pooled = nullptr;
  std::vector<uint64_t> _indices;
  int64_t _enum_cursor = -1;
  uint64_t _block = 0;
  uint64_t _last_length = 0;
  std::vector<bd_memory_cmap_c*> _chained;
  size_t _chain_at = 0;
  bool _in_chain = false;
  std::unique_ptr<content_map_entry_c> _entry;
  std::unique_ptr<bd_content_map_c> _disk;
  char* _next = nullptr;
  const char* _read_at = nullptr;
  uint64_t _read_left = 0;
};

// One range of data held in one pooled buffer of its own: the caller reads
// the data into get_buffer() and describes it with set_range().
class bd_single_entry_memory_cmap_c : public bd_memory_cmap_c {
 public:
  bd_single_entry_memory_cmap_c(uint32_t scenario_id, uint64_t host_index, const char* source_path)
      : bd_memory_cmap_c(scenario_id, host_index, source_path, 1, false, true) {}

  void clear(bool keep_data_size, bool keep_source_open) override {
    bd_content_map_c::clear(keep_data_size, keep_source_open);
  }
  bool save_on_disk(const char* path) override { return bd_content_map_c::save_on_disk(path); }
  content_map_entry_c* get_first_entry() override;
  content_map_entry_c* get_next_entry() override;

  // The map's buffer and its length, taken from the pool (waiting up to
  // 3000 ms) when the map has none; false when none comes.
  bool get_buffer(char** buffer, uint64_t* length);
  // The data in the buffer: false for a range longer than the buffer.
  bool set_range(int64_t offset, uint64_t length);
};
