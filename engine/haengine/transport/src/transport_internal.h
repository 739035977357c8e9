// Helpers shared by the sources of the transport unit.
#pragma once
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mtk/sync.h"
#include "transport/zknet_duplex.h"
#include "utl/serial_data.h"
#include "utl/byte_order.h"
#include "utl/mono_clock.h"

class utl_stream_c;

namespace transport_n {

// The message store's own text for an id; false (and out empty) when the
// store has none, also when it would answer with its fallback text.
bool store_text(const char* id, utl_stream_c& out);

// Every number on the wire is big-endian: the utility library's helpers.
using be_n::get16;
using be_n::get32;
using be_n::get64;
using be_n::put16;
using be_n::put32;
using be_n::put64;
// Time-outs and intervals: the monotonic clock.
using mono_clock_n::now_ms;

// True when the numbers of a table's rows run 0, 1, 2, ...: the tables made
// from a list of rows are looked up by number as an index.
template <size_t n>
constexpr bool numbered_from_zero(const int32_t (&numbers)[n]) {
  for (size_t i = 0; i < n; ++i)
    if (numbers[i] != static_cast<int32_t>(i)) return false;
  return true;
}

// Holds one unit of a connection's activity for the length of an operation.
// A connection without receivers counts nothing (its count is 0), and the
// operation then gives nothing back: otherwise a receiver that begins
// meanwhile would lose its unit to it, and a disconnect would no longer wait
// for that receiver.
class activity_unit_c {
 public:
  explicit activity_unit_c(mtk_semaphore_c& s) : _s(s), _counted(s.increase_counter(1)) {}
  ~activity_unit_c() {
    if (_counted) _s.decrease_counter(1);
  }
  activity_unit_c(const activity_unit_c&) = delete;
  activity_unit_c& operator=(const activity_unit_c&) = delete;

 private:
  mtk_semaphore_c& _s;
  const bool _counted;
};

// Makes received files durable (their data, then their directory entry) on a
// thread of its own, in the order given, so that the connection's receiver
// reads the next file meanwhile. The thread starts with the first file.
class received_file_syncer_c {
 public:
  struct job_s {
    std::string name;
    std::string final_name;  // renamed onto once synced (empty: none)
    bool done = false;  // under the syncer's lock
    bool ok = false;
    int error = 0;  // errno of a failed sync
  };
  received_file_syncer_c() = default;
  ~received_file_syncer_c();
  received_file_syncer_c(const received_file_syncer_c&) = delete;
  received_file_syncer_c& operator=(const received_file_syncer_c&) = delete;

  std::shared_ptr<job_s> start(std::string name, std::string final_name = {});
  // True once the job is done, after waiting at most ms (negative: until done).
  bool wait(const job_s& job, int ms);

 private:
  void _run();
  std::mutex _m;
  std::condition_variable _work;
  std::condition_variable _done;
  std::deque<std::shared_ptr<job_s>> _todo;
  bool _stop = false;
  std::thread _thread;
};

}  // namespace transport_n

// What a connection has received of its current unit (a frame header or a
// file's middle packet, then the rest of the unit in the receive buffer), and
// the file whose frames are still coming; kept between receive runs, so that
// a slow peer holds no thread while its frame trickles in. Only the
// connection's receiver touches it.
struct zknet_duplex_c::receive_state_s {
  static constexpr size_t block_size = 39;
  unsigned char block[block_size];
  size_t block_fill = 0;
  bool sized = false;      // the block is whole and the rest known
  uint64_t rest = 0;       // bytes after the block
  uint64_t rest_fill = 0;
  uint64_t rest_at = 0;    // where the rest goes in the receive buffer
  // The file being received, with its description and whether it is a
  // resend of a complete one.
  received_file_data_c* file = nullptr;
  std::unique_ptr<base_serial_data_c> description;
  bool file_resent = false;
  // Received files whose sync runs on the syncer, oldest first: each is
  // acknowledged and handed on by the receiver once it is durable. Only a
  // receiver on a thread of its own leaves a sync running between units.
  struct syncing_s {
    received_file_data_c* record;
    std::unique_ptr<base_serial_data_c> description;
    std::shared_ptr<transport_n::received_file_syncer_c::job_s> job;
  };
  std::deque<syncing_s> syncing;
  bool may_defer_syncs = false;
  bool settling = false;  // a synced file is being acknowledged or refused
  std::unique_ptr<transport_n::received_file_syncer_c> syncer;

  bool begun() const { return block_fill != 0; }
  void next_unit() {
    block_fill = 0;
    sized = false;
    rest = rest_fill = rest_at = 0;
  }
};
