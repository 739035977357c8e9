// Request files: what a replica asks its parent for, per root directory, in
// block synchronisation. After the five-byte prefix (kind 5, root) come
// items and trailers, big-endian:
//   item   kind u8, flag u8, value u64, N1 u32, name[N1] (zero-terminated),
//          kind 7: security equal u8, attributes equal u8,
//          kinds 9-11: N2 u32, second name[N2], number u32
//   0xFF   chunk trailer: skipped files u32, skipped bytes u64 (every 100 items)
//   0xFE   final trailer: snapshots u32, skipped files u32, skipped bytes u64,
//          truncation failures u32 (once per root directory)
// A trailer closes the file; the next item opens a new one.
//
//   block_request_writer_c w(spool, root, [&](const std::string& path) { return send(path); });
//   w.add_item(item);
//   w.finish();
//   block_request_reader_c r(file);
//   while (r.next(rec) == block_request_reader_c::rec_item) ...
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class FILE_c;

struct block_request_item_s {
  enum kind_e : uint8_t {
    k_new = 0, k_whole = 1, k_attributes = 2, k_security = 3, k_only_here = 4, k_link = 5, k_identical = 6,
    k_md5 = 7, k_hlink_regular = 8, k_hlink_other = 9, k_hlink_missing = 10, k_rename = 11, k_special = 12,
  };
  uint8_t kind = 0;
  uint8_t flag = 0;  // 1: a directory
  uint64_t value = 0;
  std::string name;
  uint8_t security_equal = 1, attributes_equal = 1;  // kind 7
  std::string second;                                // kinds 9-11
  uint32_t number = 0;                               // kinds 9-11
  static bool has_second(uint8_t kind) { return kind >= k_hlink_other && kind <= k_rename; }
};

struct block_request_trailer_s {
  uint32_t snapshots = 0;
  uint32_t skipped_files = 0;
  uint64_t skipped_bytes = 0;
  uint32_t truncation_failures = 0;
};

// One root directory's request files (the replica's request_data_s).
class block_request_writer_c {
 public:
  static constexpr uint64_t items_per_file = 100;
  // send: hands a closed request file on; false when it could not.
  using send_t = std::function<bool(const std::string& path)>;
  // error: "ER00033" (path) when a file cannot be opened (once per root),
  // "ER00369" (path) when it cannot be written.
  using error_t = std::function<void(const char* id, const std::string& path)>;
  block_request_writer_c(std::string spool_dir, uint32_t root, send_t send, error_t error = nullptr);
  ~block_request_writer_c();
  block_request_writer_c(const block_request_writer_c&) = delete;
  block_request_writer_c& operator=(const block_request_writer_c&) = delete;

  bool add_item(const block_request_item_s& item);
  void add_skipped(uint64_t bytes) {
    ++_trailer.skipped_files;
    _trailer.skipped_bytes += bytes;
  }
  void count_snapshot() { ++_snapshots; }
  void count_truncation_failure() { ++_truncations; }
  // The final trailer; the root directory's requests are complete.
  bool finish();
  uint64_t files_sent() const { return _sent; }
  uint64_t snapshots() const { return _snapshots; }

 private:
  bool _open();
  bool _write(const std::string& bytes);
  bool _send();

  std::string _spool;
  uint32_t _root;
  send_t _send_file;
  error_t _error;
  std::unique_ptr<FILE_c> _file;
  std::string _path;
  uint64_t _items = 0;
  uint64_t _sent = 0;
  uint32_t _snapshots = 0;
  uint32_t _truncations = 0;
  bool _open_failure_reported = false;
  block_request_trailer_s _trailer;
};

// Reads the records of a request file after its prefix. A record that is
// short, oversized or names a path outside the root ends the file.
class block_request_reader_c {
 public:
  enum rec_e { rec_item, rec_chunk_end, rec_final_end, rec_broken, rec_bad_name };
  explicit block_request_reader_c(FILE_c& file) : _file(file) {}
  rec_e next(block_request_item_s& item, block_request_trailer_s& trailer);

 private:
  bool _name(std::string& out, bool may_be_empty);
  FILE_c& _file;
};
