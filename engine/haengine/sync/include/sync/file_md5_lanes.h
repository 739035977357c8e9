// Whole-file content digests (md5_hash64_fd's) of many files at once, one
// file per vector lane: a 1 MiB chunk of a file is one MD5, so eight files
// (AVX2) go through one pass of the rounds where one file went before.
//
//   file_md5_lanes_c lanes([&] { return stopped; });
//   lanes.run([&](bool wait, file_md5_lanes_c::item_s* it) { ... },   // next file, false: none
//             [&](size_t index, bool ok, uint64_t digest, int error) { ... });
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Eight MD5 states side by side, each taking whole 64-byte blocks at its own
// offset of one buffer; available() says whether the processor digests the
// lanes together (AVX2), else they take turns.
class md5_lanes_c {
 public:
  static constexpr uint32_t lanes = 8;
  static bool available();
  md5_lanes_c();
  // Starts a new message in a lane.
  void reset(uint32_t lane);
  // n blocks for every lane, lane k's at base + offset[k] (each < 2 GiB);
  // the states of lanes without a message change to no purpose.
  void blocks(const unsigned char* base, const uint32_t offset[lanes], size_t n);
  // The MD5 of the lane's message of length bytes: its whole blocks went
  // through blocks(), the last length % 64 bytes are at tail.
  void finish(uint32_t lane, const unsigned char* tail, uint64_t length, unsigned char out[16]);

 private:
  alignas(32) uint32_t _state[4][lanes];
};

class file_md5_lanes_c {
 public:
  struct item_s {
    size_t index = 0;
    std::string path;  // a host path; empty: digest 0
  };
  // The next file to digest; wait says that no lane has work, so the source
  // may wait for one. False: none now (or, when waiting, none left).
  using next_fn = std::function<bool(bool wait, item_s* item)>;
  // A file's digest; error is the errno of a failure (ok false), 0 when
  // stopped. Called on run()'s thread, in the order files finish.
  using done_fn = std::function<void(size_t index, bool ok, uint64_t digest, int error)>;

  // Each lane reads its file piece by piece into its share of one buffer.
  static constexpr size_t piece = 64 * 1024;

  explicit file_md5_lanes_c(std::function<bool()> stopped);
  ~file_md5_lanes_c();
  file_md5_lanes_c(const file_md5_lanes_c&) = delete;
  file_md5_lanes_c& operator=(const file_md5_lanes_c&) = delete;

  // Digests files from next until it has none left; once stopped, every
  // file taken ends not ok.
  void run(const next_fn& next, const done_fn& done);

 private:
  struct lane_s;
  bool _begin(lane_s& lane, const item_s& item, const done_fn& done);
  bool _fill(uint32_t k, const done_fn& done);
  void _end(lane_s& lane, bool ok, int error, const done_fn& done);

  std::function<bool()> _stopped;
  md5_lanes_c _md5;
  std::unique_ptr<unsigned char[]> _buffer;
  std::unique_ptr<lane_s[]> _lanes;
};
