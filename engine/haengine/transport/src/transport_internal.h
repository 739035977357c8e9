// Helpers shared by the sources of the transport unit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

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

// Holds one unit of a connection's activity for the length of an operation.
class activity_unit_c {
 public:
  explicit activity_unit_c(mtk_semaphore_c& s) : _s(s) { _s.increase_counter(1); }
  ~activity_unit_c() { _s.decrease_counter(1); }
  activity_unit_c(const activity_unit_c&) = delete;
  activity_unit_c& operator=(const activity_unit_c&) = delete;

 private:
  mtk_semaphore_c& _s;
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

  bool begun() const { return block_fill != 0; }
  void next_unit() {
    block_fill = 0;
    sized = false;
    rest = rest_fill = rest_at = 0;
  }
};
