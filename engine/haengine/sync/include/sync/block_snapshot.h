// File block snapshots: what a replica sends up in block synchronisation.
// Every "SyncBinDiff" file starts with a five-byte prefix (kind 4 split or
// 5 request, root directory number). A split file then carries the file's
// name, the split index and, in split 0, the geometry, followed by one
// 16-byte MD5 digest per block of the split. The master digests the same
// blocks of its own file and records the differing ones in a content map.
//
//   file_snapshot_data_c snap(ctx, root, "big.bin", master_size, my_size, true, true, false);
//   while (!snap.done() && snap.build_sns_for_one_split(reader)) send(snap.split_path());
//   // master:
//   auto split = file_snapshot_data_c::read_split(ctx, path, roots, &error);
//   split->build_map_for_one_split(map, master_reader);
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/bl_settings.h"

class FILE_c;
class z_spool_file_c;
class bd_content_map_c;
class bd_memory_cmap_c;
class mtk_event_c;
class thread_pool_c;

// RFC 1321 MD5 of blocks: one block through OpenSSL's EVP (one context
// reused), or many blocks of one length at once, one per vector lane.
class block_md5_c {
 public:
  block_md5_c();
  ~block_md5_c();
  block_md5_c(const block_md5_c&) = delete;
  block_md5_c& operator=(const block_md5_c&) = delete;
  void digest(const void* bytes, size_t length, unsigned char out[16]);
  // The digests of count consecutive blocks of block bytes each, 16 bytes
  // apiece into out; lanes caps the blocks digested side by side (1: EVP
  // alone), within what the processor offers.
  void digest_blocks(const void* bytes, size_t count, size_t block, unsigned char* out, uint32_t lanes = 16);
  // 16 with AVX-512, 8 with AVX2, else 1.
  static uint32_t best_lanes();

 private:
  void* _ctx;
};

// Takes the master's differing blocks as the comparison reads them, so that
// they travel without a second read (read-once); a block it is not given
// goes to the map as a range, to be read again when it is sent.
class block_sink_i {
 public:
  virtual ~block_sink_i() = default;
  // The differing block at offset: n bytes, the block size except for the
  // file's last block.
  virtual void take(uint64_t offset, const unsigned char* data, uint64_t n) = 0;
  // The differing bytes taken so far, which the map does not count.
  virtual uint64_t taken() const = 0;
};

// What a block snapshot needs of its synchronisation.
struct block_context_s {
  std::string spool_dir;                // host directory of split files
  block_settings_s settings;            // bounded settings of the process
  mtk_event_c* stop = nullptr;          // the run's stop event; null: never stopped
  bool peer_sparse = false;             // the parent (replica side) or the kid (master side) has feature 1
  std::atomic<uint64_t>* read_bytes = nullptr;  // bytes read, for the statistics
  // Blocks of a split are digested on the calling thread and up to
  // threads - 1 executors of this pool (none: the calling thread alone).
  thread_pool_c* pool = nullptr;
  uint32_t threads = 1;
  // One pread (rounded down to whole blocks, at least one block), and the
  // most blocks digested between two writes (or comparisons) of their
  // digests: 8 MiB of digests, a whole split of the default geometry.
  uint64_t read_unit = 1 << 20;
  uint64_t window_blocks = 1 << 19;
  // Blocks digested side by side in vector lanes (1: one at a time).
  uint32_t md5_lanes = 16;
};

// The prefix shared by split and request files.
class from_kid_synch_data_c {
 public:
  enum : uint8_t { kind_split = 4, kind_request = 5 };
  enum state_e : uint32_t { st_ok = 0, st_source = 1, st_split_file = 2, st_stopped = 3, st_internal = 4 };
  static constexpr size_t prefix_size = 5;

  from_kid_synch_data_c(uint32_t kind, uint64_t root) : kind(kind), root(root) {}
  virtual ~from_kid_synch_data_c();
  from_kid_synch_data_c(const from_kid_synch_data_c&) = delete;
  from_kid_synch_data_c& operator=(const from_kid_synch_data_c&) = delete;

  // At the file's position; true only when exactly five bytes moved.
  static bool save_header(FILE_c& file, uint8_t kind, uint32_t root);
  static bool read_header(FILE_c& file, uint8_t* kind, uint32_t* root);

  uint32_t kind;  // after the master's comparison: the verdict
  uint32_t state = st_ok;
  uint64_t root;
  std::unique_ptr<FILE_c> file;
  std::string path;  // the split or request file
  int64_t saved_position = 0;
  // The received spool file behind the record (master), released with it.
  z_spool_file_c* spool = nullptr;
  std::function<void(z_spool_file_c*)> release;
};

// The master's digests of the first blocks of one of its files, made while
// the replica still digests its own copy. A comparison uses them only for
// the same file, unchanged since (device, inode, size, times), and the same
// block size; then it reads only the blocks that differ.
struct block_digests_ahead_s {
  uint64_t root = 0;
  std::string name;  // relative to the root, as a split names it
  uint64_t block = 0;
  uint64_t length = 0;  // whole blocks digested from offset 0
  uint64_t dev = 0, ino = 0;
  int64_t size = -1, mtime_ns = 0, ctime_ns = 0;
  std::vector<unsigned char> digests;  // 16 bytes a block

  // The whole blocks of the first min(limit, size) bytes of the file at path;
  // false when it cannot be read, changed meanwhile or the run stopped.
  bool make(const block_context_s& ctx, const std::string& path, uint64_t block_size, uint64_t limit);
  // Whether the open file is still the one digested, unchanged.
  bool matches(int fd) const;
};

class file_snapshot_data_c : public from_kid_synch_data_c {
 public:
  enum verdict_e : uint32_t { v_identical = 0, v_whole = 1, v_cut = 2, v_ranges = 3 };
  // A name is at most this long with its zero byte.
  static constexpr uint32_t max_name = 32768;
  // Largest cache buffer a peer may announce.
  static constexpr uint32_t max_cache = 268435456;

  // Replica side: the snapshot of a file of the master's size M and this
  // host's size R.
  file_snapshot_data_c(const block_context_s& ctx, uint64_t root, const std::string& name, uint64_t master_size,
                       uint64_t my_size, bool security_equal, bool attributes_equal, bool sparse);
  // Master side: reads a received split file after its prefix. Null with
  // *error set ("ER00242" for a header that is broken or out of bounds).
  static std::unique_ptr<file_snapshot_data_c> read_split(const block_context_s& ctx, const std::string& path,
                                                          uint64_t root_count, std::string* error);
  ~file_snapshot_data_c() override;

  // ----- replica
  // Builds the split at index current_split() into a new "sns" file of the
  // spool directory; false (and done) on failure, state tells why.
  bool build_sns_for_one_split(FILE_c& reader);

  // ----- master
  // What split 0 says of the file.
  struct geometry_s {
    uint64_t length = 0, cache = 0, block = 0, split = 0;
    bool security_equal = true, attributes_equal = true, truncated = false, sparse = false;
  };
  geometry_s geometry() const {
    return {_length, _cache, _block, _split, _sec_equal, _attr_equal, _truncated, _sparse};
  }
  // Takes the geometry of split 0 (a later split carries none); false when
  // the index is not below the split count or the digests do not match it.
  bool adopt_geometry(const geometry_s& first);
  void close_for_later();
  bool reopen();
  // Compares the split with the master's file; the bytes by which the
  // master's file extends beyond L (last split only). With a sink, blocks
  // read whole go to it; the whole-file share counts the map and the sink.
  uint64_t build_map_for_one_split(bd_content_map_c& map, FILE_c& reader, block_sink_i* sink = nullptr);
  // Digests of the master's file made ahead, for split 0 (see above).
  void use_digests_ahead(std::shared_ptr<const block_digests_ahead_s> ahead) { _ahead = std::move(ahead); }
  // Units of a read-once window: their buffers stay until the window's
  // blocks have gone to the sink.
  static constexpr uint64_t read_once_window_units = 16;
  // The same for a sparse file: the master's holes become hole entries and
  // only the blocks of its data ranges are read and compared.
  uint64_t build_spasre_file_map_for_one_split(bd_content_map_c& map, FILE_c& reader, block_sink_i* sink = nullptr);

  // ----- both
  const std::string& name() const { return _name; }
  uint64_t length() const { return _length; }
  uint64_t block_size() const { return _block; }
  uint64_t cache_size() const { return _cache; }
  uint64_t split_size() const { return _split; }
  uint64_t block_count() const { return _blocks; }
  uint64_t split_count() const { return _splits; }
  uint64_t last_block_size() const { return _last_block; }
  uint64_t last_split_size() const { return _last_split; }
  uint64_t current_split() const { return _index; }
  bool done() const { return _done; }
  // Bytes of the source read so far (for the statistics of bytes read).
  uint64_t bytes_read() const { return _bytes_read; }
  bool split_done() const { return _split_done; }
  bool sparse() const { return _sparse; }
  bool security_equal() const { return _sec_equal; }
  bool attributes_equal() const { return _attr_equal; }
  bool truncated() const { return _truncated; }
  const std::string& split_path() const { return path; }
  // The bytes of a header of this snapshot's name (split 0 when first).
  uint64_t header_size(bool first) const;
  // The stopwatch of a split, for the traces: start_watch starts it,
  // elapsed_text stops it and gives the seconds as text.
  void start_watch() { _watch = std::chrono::steady_clock::now(); }
  const char* elapsed_text();

 private:
  file_snapshot_data_c(const block_context_s& ctx, uint64_t root);
  void _update_geometry();
  bool _stopped() const;
  bool _write_split_header();
  bool _read_write(FILE_c& reader, uint64_t digest_bytes, uint64_t* read_length);
  bool _digest_blocks(uint64_t bytes, uint64_t block_length);
  void _zero_digests(uint64_t blocks);
  void _compare_blocks(bd_content_map_c& map, uint64_t count, uint64_t offset, uint64_t last_length);
  bool _seek_split(FILE_c& reader);
  void _finish_map(bd_content_map_c& map, FILE_c& reader, uint64_t c, bool truncated, uint64_t* extension);
  // The end of a split compared up to c: the rest travels whole past the
  // whole-file share (over), else the map is finished; answers the extension.
  uint64_t _end_split(bd_content_map_c& map, FILE_c& reader, uint64_t c, bool truncated, bool over);
  bool _alloc();
  // The split's blocks read with pread from fd, digested in parallel.
  void _digest_split(int fd, uint64_t start, uint64_t length);
  // The master's size, the whole-file share of it and the split file open
  // for a map; false (the split ended) when it cannot be opened.
  bool _open_map_split(FILE_c& reader, int64_t* master_size, uint64_t* threshold);
  // The split file closed; a split without error is counted. False on error.
  bool _close_sns_split();
  uint64_t _compare_split(bd_content_map_c& map, int fd, uint64_t start, uint64_t length, uint64_t threshold,
                          bool* truncated, bool* over);
  uint64_t _unit() const;
  uint64_t _window() const;
  uint64_t _differing(bd_content_map_c& map) const;
  bool _compare_hole(bd_content_map_c& map, uint64_t offset, uint64_t length);

  const block_context_s& _ctx;
  std::chrono::steady_clock::time_point _watch = std::chrono::steady_clock::now();
  std::string _time_text;
  block_md5_c _md5;
  std::unique_ptr<unsigned char[]> _cache_buf;
  std::unique_ptr<unsigned char[]> _digests;
  unsigned char _zero_digest[16] = {};
  bool _zero_ready = false;
  std::string _name;
  uint64_t _length = 0;
  uint64_t _cache = 0;
  uint64_t _block = 0;
  uint64_t _split = 0;
  uint64_t _blocks = 0, _last_block = 0, _splits = 0, _last_split = 0;
  uint64_t _index = 0;
  bool _sec_equal = true, _attr_equal = true, _truncated = false, _sparse = false;
  bool _done = false, _split_done = false;
  uint64_t _bytes_read = 0;  // of the source, over every split so far
  block_sink_i* _sink = nullptr;  // during build_map_for_one_split only
  std::shared_ptr<const block_digests_ahead_s> _ahead;
  uint64_t _ahead_end = 0;  // during build_map_for_one_split: the bytes they cover
};

// Named streams in block synchronisation: a snapshot names a stream of a
// file or directory "owner:s:$DATA" (":s:$DATA" of the root itself), and its
// data lives in the host's stream store, not beside its owner.
namespace block_stream_n {
// True when the relative name names a stream.
bool is_stream(const std::string& name);
// The host file holding the stream's data beneath the engine path root;
// owner_is_dir tells a directory's stream. False (last error set) when the
// name holds no stream, or the owner or the stream does not exist.
bool data_path(const std::string& root, const std::string& name, std::string* host, bool* owner_is_dir = nullptr);
// Removes the stream from its owner's store; true also when it was not there.
bool remove(const std::string& root, const std::string& name);
}  // namespace block_stream_n
