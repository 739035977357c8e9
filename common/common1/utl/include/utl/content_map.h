// A content map lists the byte ranges (offset, length) of one file that have
// to travel. Subsystems derive their own maps and entries and override the
// virtual operations, so their order is fixed.
//
// Content map file (big-endian): entry count u32, data size i64, source name
// length u32 (with NUL), the name with NUL, then 12 bytes per entry: offset
// i64, length u32.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utl/stream.h"

class FILE_c;
class base_serial_data_c;
class base_packets_maker_c;

class content_map_entry_c {
 public:
  content_map_entry_c() = default;
  content_map_entry_c(int64_t offset, uint64_t length) : offset(offset), length(length) {}
  content_map_entry_c(const content_map_entry_c&) = delete;
  content_map_entry_c& operator=(const content_map_entry_c&) = delete;

  // Deletes the entries chained behind this one too.
  virtual ~content_map_entry_c();
  virtual bool save_self(base_serial_data_c* data);
  virtual bool restore_self(base_serial_data_c* data);
  // On a short buffer *length gets the size needed and the result is false.
  virtual bool write_prefix(char* buffer, uint64_t* length);
  virtual bool read_prefix(const char* buffer, uint64_t length);
  virtual uint64_t get_prefix_size();
  virtual uint64_t get_max_prefix_size();
  virtual bool is_prefix_size_fixed();
  virtual bool is_zero_range();

  int64_t offset = 0;
  uint64_t length = 0;
  content_map_entry_c* next = nullptr;
};

class content_map_c {
 public:
  // Lengths at or above this are cut into several entries.
  static constexpr uint64_t max_entry_length = 0xFFFFFFFF;

  content_map_c();
  // Takes the names and the cut-at-end flag, no entries and no source.
  content_map_c(const content_map_c& other);
  content_map_c& operator=(const content_map_c&) = delete;

  virtual bool serialize(base_serial_data_c* data, bool with_name);
  virtual bool unserialize(base_serial_data_c* data, bool with_name);
  virtual ~content_map_c();
  virtual bool open_cm_source_file_for_read();
  virtual bool is_source_open();
  virtual void clear(bool keep_data_size, bool keep_source_open);
  virtual bool save_on_disk(const char* path);
  virtual bool read_from_disk(const char* path);
  // Returns an error kind of the packet makers (0, 1 or 3).
  virtual uint32_t copy_from_file_to_buffer(char* buffer, uint64_t* length, uint32_t* system_error);
  virtual bool seek_source(int64_t offset);
  virtual content_map_entry_c* get_empty_entry(bool zero_range) = 0;
  virtual bool is_bd_map();
  virtual uint64_t get_transfer_size();
  virtual void on_last_packet();
  virtual bool uses_zero_ranges();
  virtual base_packets_maker_c* create_packets_maker(content_map_c* map, uint64_t packet_size,
                                                     bool map_reads_source);
  virtual void add_entry(int64_t offset, uint64_t length);
  virtual void add_range(int64_t offset, uint64_t length, uint64_t alignment, bool zero_range);
  virtual content_map_entry_c* get_first_entry();
  virtual content_map_entry_c* get_next_entry();
  virtual content_map_entry_c* get_current_entry();
  virtual content_map_entry_c* get_entry_after(content_map_entry_c* entry);
  virtual bool remove_range(content_map_entry_c* start, int64_t offset, uint64_t length);
  virtual bool get_cut_at_end();
  virtual void set_cut_at_end(bool flag);
  virtual bool serialize_to_buffer(char* buffer, uint64_t* length);
  virtual bool unserialize_from_buffer(const char* buffer, uint64_t* length);
  virtual bool has_target_size();
  virtual uint64_t get_target_size();
  virtual uint64_t get_header_size();
  // A second reader of this map's file: a new map of the same kind with the
  // names only (no entries, no source), owned by the caller; null for a kind
  // that cannot be read that way.
  virtual content_map_c* new_reader() const;

  void append_entry(content_map_entry_c* entry);
  // Appends a copy of each of other's entries, made through its serial form
  // (save_self, then restore_self into an empty entry of this map's kind);
  // other is only read, its cursor stays. False when one cannot be copied.
  bool copy_entries_of(const content_map_c& other);
  // Packets of data for a packet size, rounded up; 0 for size 0.
  uint64_t packet_count(uint64_t packet_size) const;

  uint64_t entry_count() const { return _count; }
  int64_t data_size() const { return _data_size; }
  utl_stream_c& source_name() { return _source_name; }
  utl_stream_c& map_file_name() { return _map_file_name; }
  FILE_c* source() const { return _source; }

 protected:
  bool _open_map_file(FILE_c* file, bool for_reading);

  FILE_c* _source = nullptr;
  uint64_t _count = 0;
  int64_t _data_size = 0;
  content_map_entry_c* _first = nullptr;
  content_map_entry_c* _cursor = nullptr;
  utl_stream_c _source_name;
  utl_stream_c _map_file_name;
  bool _cut_at_end = false;
};
