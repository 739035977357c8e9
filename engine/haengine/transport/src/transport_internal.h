// Helpers shared by the sources of the transport unit.
#pragma once
#include <cstdint>

#include "mtk/sync.h"

class utl_stream_c;

namespace transport_n {

// The message store's own text for an id; false (and out empty) when the
// store has none, also when it would answer with its fallback text.
bool store_text(const char* id, utl_stream_c& out);

// Big-endian 32-bit words, the byte order of every number on the wire.
inline void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline uint32_t get32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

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
