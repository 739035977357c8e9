// Packet makers stand between a file and the file transfer: the sender asks
// for the next packet of its source, the receiver hands over each packet that
// arrived. Makers are made by creators, which a file message carries to the
// transport so that the maker gets the connection's packet size.
//
//   regular_packets_maker_c pm("C:/data/x.db", 65536, true, 0, false);
//   std::vector<char> buf(pm.get_buffer_length());
//   bool last = false; uint64_t n, consumed; uint32_t count;
//   while (!last) { n = buf.size(); if (!pm.get_next_packet(buf.data(), &n, &last, &count, &consumed)) break; ... }
//
// Derived makers of other subsystems rely on the order of the virtual
// operations; keep it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utl/file_handle.h"
#include "utl/stream.h"

class FILE_c;

class base_packets_maker_c {
 public:
  // Error kinds.
  static constexpr uint32_t err_none = 0;
  static constexpr uint32_t err_internal = 1;
  static constexpr uint32_t err_open = 2;
  static constexpr uint32_t err_read = 3;
  static constexpr uint32_t err_not_package = 4;
  static constexpr uint32_t err_write = 5;
  static constexpr uint32_t err_seek = 6;
  static constexpr uint32_t no_code = 0xFFFFFFFF;

  base_packets_maker_c() = default;
  base_packets_maker_c(const base_packets_maker_c&) = delete;
  base_packets_maker_c& operator=(const base_packets_maker_c&) = delete;

  virtual ~base_packets_maker_c() = default;
  virtual const char* get_error_text(utl_stream_c* stream) = 0;
  virtual uint32_t get_error(uint32_t* code) = 0;
  virtual void set_error(uint32_t kind, uint32_t code) = 0;
  virtual void set_system_error(uint32_t kind) = 0;
  virtual void set_skipped_bytes(uint64_t count) = 0;
  virtual uint64_t get_skipped_bytes() = 0;
  virtual bool is_source_open() = 0;
  virtual uint64_t get_source_size() = 0;
  virtual uint64_t get_source_position() = 0;
  virtual bool is_cont_map_packets() = 0;
  virtual void finish_write() = 0;
  virtual bool close_source() = 0;
  virtual bool reopen_source_for_write(const char* path) = 0;
  virtual FILE_c* get_source_file() = 0;
  virtual uint64_t get_packet_size() = 0;
  virtual void set_packet_size(uint64_t size) = 0;
  virtual uint64_t get_buffer_length() = 0;
  // length: in the buffer's room, out the packet's bytes.
  virtual bool get_next_packet(char* buffer, uint64_t* length, bool* last, uint32_t* count, uint64_t* consumed) = 0;
  virtual uint64_t skip_packets(uint64_t count) = 0;
  virtual bool process_received_packet(const char* buffer, uint64_t length) = 0;
  virtual bool mark_consistent(bool consistent) = 0;
};

// The error, source and size operations, declared by the makers that keep
// that state themselves or pass it on to another maker.
#define PACKETS_MAKER_STATE_OVERRIDES \
  const char* get_error_text(utl_stream_c* stream) override; \
  uint32_t get_error(uint32_t* code) override; \
  void set_error(uint32_t kind, uint32_t code) override; \
  void set_system_error(uint32_t kind) override; \
  void set_skipped_bytes(uint64_t count) override; \
  uint64_t get_skipped_bytes() override; \
  bool is_source_open() override; \
  uint64_t get_source_size() override; \
  uint64_t get_source_position() override; \
  bool is_cont_map_packets() override; \
  void finish_write() override; \
  bool close_source() override; \
  bool reopen_source_for_write(const char* path) override; \
  FILE_c* get_source_file() override; \
  uint64_t get_packet_size() override; \
  void set_packet_size(uint64_t size) override;

// The common state and the file handling of the makers.
class packets_maker_c : public base_packets_maker_c {
 public:
  packets_maker_c(uint64_t packet_size, FILE_c* source, bool no_buffering);

  ~packets_maker_c() override;
  PACKETS_MAKER_STATE_OVERRIDES
  uint64_t get_buffer_length() override;
  uint64_t skip_packets(uint64_t count) override;
  bool process_received_packet(const char* buffer, uint64_t length) override;
  bool mark_consistent(bool consistent) override;

 protected:
  void _open_pm_file(const char* path, const char* mode, bool no_buffering);
  // Writes a file the caller has just created as fd (FILE_c::open_created).
  void _open_created_pm_file(zk_handle_t fd, const char* path);
  bool _read_file(char* buffer, uint64_t* length);
  bool _write_to_file(const char* buffer, uint64_t length);
  uint32_t _volume_secotr_size(bool refresh);
  bool _is_valid_address_for_direct_io(const void* buffer, uint64_t length);
  // The source's name, or "UnknownFileName".
  const char* _source_name();

  uint32_t _system_error = no_code;
  uint32_t _error_kind = err_none;
  uint64_t _packet_size;
  bool _read_only_cleared = false;
  int64_t _saved_position = 0;
  FILE_c* _source;
  bool _owns_source;
  uint32_t _sector_size = 0;
  bool _no_buffering;
  uint64_t _skipped_bytes = 0;
};

// Whole files: packets are raw file bytes in file order.
class regular_packets_maker_c : public packets_maker_c {
 public:
  // Over a caller's open file, which the maker does not own.
  regular_packets_maker_c(FILE_c* source, uint64_t packet_size, bool no_buffering);
  // Opens the path itself; when writing with an expected size the new file
  // gets that many bytes allocated first (its length grows as it is written).
  regular_packets_maker_c(const char* path, uint64_t packet_size, bool for_reading, int64_t expected_size,
                          bool no_buffering);
  // Writes a file the caller has just created as fd, named path (the
  // descriptor is the maker's); pre-sized as above. over_old: the file was
  // already there and is written over from its start, what it held beyond
  // the new data cut at the end.
  regular_packets_maker_c(zk_handle_t fd, const char* path, uint64_t packet_size, int64_t expected_size,
                          bool over_old = false);

  bool get_next_packet(char* buffer, uint64_t* length, bool* last, uint32_t* count, uint64_t* consumed) override;
  uint64_t skip_packets(uint64_t count) override;
  bool process_received_packet(const char* buffer, uint64_t length) override;
  void finish_write() override;

 protected:
  int64_t _expected_size = 0;
  bool _over_old = false;

 private:
  void _presize();
};

class packets_maker_creator_c {
 public:
  packets_maker_creator_c() = default;
  packets_maker_creator_c(const packets_maker_creator_c&) = delete;
  packets_maker_creator_c& operator=(const packets_maker_creator_c&) = delete;

  virtual ~packets_maker_creator_c() = default;
  // A new maker owned by the caller, or null when memory runs out.
  virtual base_packets_maker_c* create_packets_maker(uint64_t packet_size) = 0;
  virtual void set_file_name(const char* path);
};

// Makes whole-file makers that open a path.
class regular_packets_maker_creator1_c : public packets_maker_creator_c {
 public:
  regular_packets_maker_creator1_c(const char* path, bool for_reading, int64_t expected_size, bool no_buffering);
  base_packets_maker_c* create_packets_maker(uint64_t packet_size) override;
  void set_file_name(const char* path) override;

 private:
  utl_stream_c _file_name;
  bool _for_reading;
  int64_t _expected_size;
  bool _no_buffering;
};

// Makes whole-file makers over a caller's open file.
class regular_packets_maker_creator2_c : public packets_maker_creator_c {
 public:
  regular_packets_maker_creator2_c(FILE_c* source, bool no_buffering);
  base_packets_maker_c* create_packets_maker(uint64_t packet_size) override;

 private:
  FILE_c* _source;
  bool _no_buffering;
};
