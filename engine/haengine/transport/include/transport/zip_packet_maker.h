// Compressing packet makers. A zip maker wraps another maker: every packet of
// the wrapped maker becomes one chunk of a file package (zlib-compressed when
// that saves at least 10 %), several chunks go into one transfer packet and
// the first packet starts with the package header. The stream of packets is
// therefore a file package, so the receiving zip maker decodes it and hands
// the bytes to its own wrapped maker, and `compress_and_save` writes it into
// a package file.
//
//   // Send a plain file compressed:
//   auto* pm = new zip_packets_maker_c(new regular_packets_maker_c("C:/a.db", 65536, true, 0, false), false);
//   // Send an existing package as it is:
//   auto* pz = new zip_packets_maker_c(new regular_packets_maker_c("C:/a.zkgz", 65536, true, 0, false), true);
//   // Receive a compressed file into a plain one:
//   auto* pr = new zip_packets_maker_c(new regular_packets_maker_c("C:/b.db", 65536, false, 0, false), false);
//
// Errors are recorded in the wrapped maker: kind 1 for bad buffers, bad
// chunks and compression failures, kind 4 for a source that is not a package.
//
// A sending maker over a plain source works ahead: the caller's thread reads
// the next packets of the wrapped maker while worker threads compress them,
// a few packets at most, and the chunks come out strictly in source order.
// The workers end with the last chunk, a failure, a skip or the maker.
#pragma once
#include <cstdint>

#include "transport/zlib_zk.h"
#include "utl/packet_maker.h"

class zip_pipeline_c;

// Passes every call to the wrapped maker, which it owns; the packet
// operations are left to the derived class.
class packets_maker_decorator_c : public base_packets_maker_c {
 public:
  // decorated must not be null.
  explicit packets_maker_decorator_c(base_packets_maker_c* decorated);

  ~packets_maker_decorator_c() override;
  PACKETS_MAKER_STATE_OVERRIDES
  bool mark_consistent(bool consistent) override;

  base_packets_maker_c* decorated() const { return _decorated; }

 protected:
  base_packets_maker_c* _decorated;
};

// The package of a zip maker; its chunk length follows the wrapped maker.
class zip_package_c : public zlib_zk_c {
 public:
  zip_package_c() : zlib_zk_c(nullptr) {}
  void set_chunk_length(uint32_t length) { _chunk_length = length; }
};

class zip_packets_maker_c : public packets_maker_decorator_c {
 public:
  // A transfer packet never stands for more chunks than its descriptor's
  // 8-bit count can say.
  static constexpr uint32_t max_chunks_per_packet = 255;

  // source_is_package: the wrapped maker's source already is a file package,
  // whose chunks are sent as they are.
  zip_packets_maker_c(base_packets_maker_c* decorated, bool source_is_package);

  ~zip_packets_maker_c() override;
  uint64_t get_buffer_length() override;
  bool get_next_packet(char* buffer, uint64_t* length, bool* last, uint32_t* count, uint64_t* consumed) override;
  // Returns the bytes skipped; a resumed maker sends no header.
  uint64_t skip_packets(uint64_t count) override;
  bool process_received_packet(const char* buffer, uint64_t length) override;

  // Writes the whole packet stream into a file, which becomes a package.
  bool compress_and_save(const char* package_path);

  // While chunks are read ahead, the position after the last chunk handed out.
  uint64_t get_source_position() override;

  // Worker threads for the packets ahead, set before the first packet; 0
  // compresses on the caller's thread. The default follows the processors
  // this process may run on.
  void set_workers(uint32_t workers) { _workers = workers; }
  static uint32_t default_workers();

 private:
  void _init();
  // size: in the room at chunk, out the chunk's bytes with its word.
  bool _pipelined_chunk(char* chunk, uint64_t* size, bool* last, uint64_t* consumed);
  bool _read_ahead();
  void _stop_pipeline();
  // size: in the room at chunk, out the chunk's bytes with its word.
  bool _get_next_compressed_chunk(char* chunk, uint64_t* size, bool* last, uint64_t* consumed);
  bool _ensure_held_over();
  bool _ensure_work(uint64_t size);
  uint64_t _decorated_buffer_length() { return _decorated->get_buffer_length(); }
  const char* _source_name();

  char* _held_over = nullptr;
  uint64_t _held_over_capacity = 0;
  uint64_t _held_over_length = 0;
  uint64_t _held_over_consumed = 0;
  uint64_t _packet_fill = 0;
  bool _first_packet = true;
  bool _source_is_package;
  bool _last = false;
  char* _work = nullptr;
  uint64_t _work_capacity = 0;
  zip_package_c _package;
  uint32_t _workers;
  zip_pipeline_c* _pipeline = nullptr;
  bool _pipeline_ended = false;  // decided against, or done with, working ahead
  uint64_t _handed_position = 0;
};
