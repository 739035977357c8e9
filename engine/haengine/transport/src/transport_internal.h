// Helpers shared by the sources of the transport unit.
#pragma once
#include <cstdint>

#include "mtk/sync.h"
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
