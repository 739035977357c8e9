/*
 * Turns transfer headers, packet descriptors and resume messages into fixed byte layouts and back.
 * Each writer here has a reader that uses the same offsets, and both go through put32 and get32,
 * so a layout change has to be made on both sides. A middle packet is padded to at least the size
 * of a header, so a receiver can read one header-sized block first and learn from its descriptor
 * how much is still to come.
 */
#include "transport/frame.h"

#include <cstring>

#include "tlog/zktr.h"
#include "utl/digest.h"
#include "transport_internal.h"

using transport_n::get32;
using transport_n::put32;

namespace {

// 6 bytes of magic, 1 of version and eight 32-bit words make 39 bytes. The last word is written as
// 0 and not read back.
constexpr size_t header_size = 6 + 1 + 4 * 8;

}  // namespace

zknet_header_c::zknet_header_c()
    : magic{}, version(0), flags(0), h_id(0), resumed_h_id(0), app_id(0), pack_len(0),
      error_code(0), packet_desc(0) {}

zknet_header_c::zknet_header_c(bool is_file, uint32_t app, uint64_t len, bool ack_requested)
    : zknet_header_c() {
  memcpy(magic, magic_text, sizeof magic);
  version = current_version;
  flags = is_file ? zknet_flag_file : zknet_flag_command;
  if (ack_requested) flags |= zknet_flag_ack_requested;
  // A new id for each transfer; a later header can name it in resumed_h_id to go on with it.
  h_id = utl_n::generate_unique_id32();
  app_id = app;
  pack_len = len;
}

// Keeps the ids and the file or command flag of the answered header, so the peer can match the
// answer to its request and tell what kind it is.
zknet_header_c zknet_header_c::ack_for(const zknet_header_c& answered) {
  zknet_header_c h(answered);
  memcpy(h.magic, magic_text, sizeof h.magic);
  h.version = current_version;
  h.flags |= zknet_flag_ack;
  h.pack_len = 0;
  return h;
}

size_t zknet_header_c::serialized_sizeof() {
  static const size_t size = header_size;
  return size;
}

// out must have room for serialized_sizeof() bytes.
void zknet_header_c::serialize_to(unsigned char* out) const {
  memcpy(out, magic, 6);
  out[6] = version;
  put32(out + 7, flags);
  put32(out + 11, h_id);
  put32(out + 15, resumed_h_id);
  put32(out + 19, app_id);
  put32(out + 23, static_cast<uint32_t>(pack_len));
  put32(out + 27, error_code);
  put32(out + 31, packet_desc);
  put32(out + 35, 0);
}

// On false the magic, and perhaps the version, are already overwritten, so the header must not be
// used.
bool zknet_header_c::_serialize_from(const unsigned char* in) {
  memcpy(magic, in, 6);
  if (memcmp(magic, magic_text, 6) != 0) return false;
  version = in[6];
  if (version != current_version) return false;
  flags = get32(in + 7);
  h_id = get32(in + 11);
  resumed_h_id = get32(in + 15);
  app_id = get32(in + 19);
  pack_len = get32(in + 23);
  error_code = get32(in + 27);
  packet_desc = get32(in + 31);
  return true;
}

const char* zknet_header_c::kind_name() const {
  if (is_file_ack()) return "FAck";
  if (is_command_ack()) return "CAck";
  if (test_flag(zknet_flag_file) && !test_flag(zknet_flag_ack)) return "File";
  return "Comm";
}

// The count takes the top 8 bits and the length the lower 24: count 2 with length 0x100 gives
// 0x02000100. The mask keeps a longer length from spilling into the count.
uint32_t zknet_header_c::make_packet_desc(uint32_t count, uint32_t length) {
  return (count << 24) | (length & 0x00FFFFFFu);
}

namespace zknet_frame_n {

// A length of 10 needs 14 bytes and is raised to 39; a length of 100 gives 104.
size_t middle_packet_size(size_t length) {
  size_t n = 4 + length;
  return n < header_size ? header_size : n;
}

bool write_middle_packet(unsigned char* out, size_t out_size, uint32_t count,
                         const unsigned char* packet, size_t length) {
  ZKTR_ENTRY("zknet_frame_n::write_middle_packet");
  if (length > max_packet_length || count > 0xFF) {
    ZKTR_PRINT(TR_ERROR, "Packet of %zu bytes (count %u) does not fit a descriptor\n", length,
               count);
    return false;
  }
  size_t total = middle_packet_size(length);
  if (out_size < total) return false;
  put32(out, zknet_header_c::make_packet_desc(count, static_cast<uint32_t>(length)));
  if (length) memcpy(out + 4, packet, length);
  // Pads short packets with zeros: 25 bytes for a length of 10, none for a length of 100.
  memset(out + 4 + length, 0, total - 4 - length);
  return true;
}

bool read_middle_packet(const unsigned char* block, uint32_t limit, middle_packet_s& out) {
  ZKTR_ENTRY("zknet_frame_n::read_middle_packet");
  uint32_t desc = get32(block);
  out.count = zknet_header_c::packet_desc_count(desc);
  out.length = zknet_header_c::packet_desc_length(desc);
  // The first block has 35 bytes left after the descriptor. A length of 100 means 35 bytes in the
  // block and 65 to read; a length of 10 means 10 and 0.
  const size_t room = header_size - 4;
  out.in_block = out.length < room ? out.length : room;
  out.to_read = out.length - out.in_block;
  // Checked last, so out is filled in even when the packet is refused.
  if (out.length > limit) {
    ZKTR_PRINT(TR_ERROR, "Packet length %u exceeds the buffer of %u bytes\n", out.length, limit);
    return false;
  }
  return true;
}

void write_resume_query(uint32_t earlier_h_id, unsigned char out[4]) { put32(out, earlier_h_id); }

bool read_resume_query(const unsigned char* data, size_t n, uint32_t& earlier_h_id) {
  if (!data || n != 4) return false;
  earlier_h_id = get32(data);
  return true;
}

void write_resume_answer(uint32_t packets, bool completed, unsigned char out[5]) {
  put32(out, packets);
  out[4] = completed ? 1 : 0;
}

bool read_resume_answer(const unsigned char* data, size_t n, bool& known, uint32_t& packets,
                        bool& completed) {
  known = false;
  // No bytes is a valid answer meaning the transfer is unknown; packets and completed are then
  // left untouched.
  if (n == 0) return true;
  if (!data || n != 5 || data[4] > 1) return false;
  known = true;
  packets = get32(data);
  completed = data[4] == 1;
  return true;
}

}  // namespace zknet_frame_n
