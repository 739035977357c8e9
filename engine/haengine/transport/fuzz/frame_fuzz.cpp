// What a peer can put in a frame: the 39-byte header, a middle packet's descriptor
// and the resume query and answer. Every form is read exactly as the receiver reads it.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "transport/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t hs = zknet_header_c::serialized_sizeof();
  if (size >= hs) {
    zknet_header_c h;
    if (h._serialize_from(data)) {
      h.kind_name();
      // What was read writes back to the same bytes it came from, apart from fields the reader ignores.
      unsigned char again[64];
      h.serialize_to(again);
      zknet_header_c h2;
      if (!h2._serialize_from(again) || h2.flags != h.flags || h2.h_id != h.h_id || h2.app_id != h.app_id)
        std::abort();
    }
    zknet_frame_n::middle_packet_s mp{};
    for (uint32_t limit : {0u, 65536u, zknet_frame_n::max_packet_length})
      if (zknet_frame_n::read_middle_packet(data, limit, mp) && (mp.length > limit || mp.in_block + mp.to_read != mp.length))
        std::abort();
  }
  uint32_t id = 0;
  zknet_frame_n::read_resume_query(data, size, id);
  bool known = false, completed = false;
  uint32_t packets = 0;
  zknet_frame_n::read_resume_answer(data, size, known, packets, completed);
  return 0;
}
