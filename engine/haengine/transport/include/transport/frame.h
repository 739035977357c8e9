// The 39-byte frame header that starts every frame of a duplex connection,
// its flags, and the byte forms of the frames that carry no header of their
// own (middle packets of a file, the query of a partly received file).
#pragma once
#include <cstddef>
#include <cstdint>

enum zknet_header_flag_t : uint32_t {
  zknet_flag_file = 0x001,
  zknet_flag_command = 0x002,
  zknet_flag_ack = 0x004,
  zknet_flag_last = 0x008,
  zknet_flag_cont_map = 0x010,
  zknet_flag_compressed = 0x020,
  zknet_flag_ack_requested = 0x040,
  zknet_flag_reply = 0x080,
  zknet_flag_error = 0x100,
  zknet_flag_aborted = 0x200,
};

class zknet_header_c {
 public:
  static constexpr char magic_text[6] = {'Z', 'K', 'Z', 'o', 'p', 'a'};
  static constexpr uint8_t current_version = 2;
  // app_id of the transport's own query of a partly received file.
  static constexpr uint32_t resume_query_app_id = 0xFFFFFFFFu;

  // All fields zero, no magic: the target of _serialize_from.
  zknet_header_c();
  // A new frame with a new h_id: 0x001 or 0x002, plus 0x040 when an
  // acknowledgement is requested.
  zknet_header_c(bool is_file, uint32_t app_id, uint64_t pack_len, bool ack_requested);
  // The acknowledgement of answered: every field copied, 0x004 added,
  // pack_len 0. (Copying alone keeps every field as it is.)
  static zknet_header_c ack_for(const zknet_header_c& answered);
  zknet_header_c(const zknet_header_c&) = default;
  zknet_header_c& operator=(const zknet_header_c&) = default;

  // 39, the same for every reader and writer of frames.
  static size_t serialized_sizeof();
  // out holds at least serialized_sizeof() bytes.
  void serialize_to(unsigned char* out) const;
  // in holds at least serialized_sizeof() bytes; false on a wrong magic or
  // version (the header may then be partly written).
  bool _serialize_from(const unsigned char* in);

  // "FAck", "CAck", "File" or "Comm".
  const char* kind_name() const;

  bool test_flag(uint32_t flag) const { return (flags & flag) == flag; }
  bool test_any(uint32_t mask) const { return (flags & mask) != 0; }
  void set_flags(uint32_t mask, bool on) { flags = on ? (flags | mask) : (flags & ~mask); }
  bool is_file_ack() const { return test_flag(zknet_flag_file | zknet_flag_ack); }
  bool is_command_ack() const { return test_flag(zknet_flag_command | zknet_flag_ack); }

  // Packet descriptor: count in bits 24-31, byte length in bits 0-23.
  static uint32_t make_packet_desc(uint32_t count, uint32_t length);
  static uint32_t packet_desc_count(uint32_t desc) { return desc >> 24; }
  static uint32_t packet_desc_length(uint32_t desc) { return desc & 0x00FFFFFFu; }

  char magic[6];
  uint8_t version;
  uint32_t flags;
  uint32_t h_id;
  uint32_t resumed_h_id;
  uint32_t app_id;
  uint64_t pack_len;
  uint32_t error_code;
  uint32_t packet_desc;
};

namespace zknet_frame_n {

// Largest packet a descriptor can describe (24 bits of length).
inline constexpr uint32_t max_packet_length = 0x00FFFFFFu;

// Bytes on the wire for a middle packet of length bytes: 4 + length, at
// least the header size.
size_t middle_packet_size(size_t length);
// Writes descriptor, packet and zero padding into out (middle_packet_size
// bytes); false when length or count do not fit a descriptor.
bool write_middle_packet(unsigned char* out, size_t out_size, uint32_t count,
                         const unsigned char* packet, size_t length);

// How a middle packet that began with the 39 bytes of block continues: the
// descriptor, how many packet bytes the block already holds and how many
// still follow it on the channel.
struct middle_packet_s {
  uint32_t count;
  uint32_t length;
  size_t in_block;
  size_t to_read;
};
// False when the descriptor's length exceeds limit (the receiver's buffer).
bool read_middle_packet(const unsigned char* block, uint32_t limit, middle_packet_s& out);

// Data of the query of a partly received file: the earlier h_id, big-endian.
void write_resume_query(uint32_t earlier_h_id, unsigned char out[4]);
bool read_resume_query(const unsigned char* data, size_t n, uint32_t& earlier_h_id);
// Reply to that query: empty (nothing known), or 5 bytes.
void write_resume_answer(uint32_t packets, bool completed, unsigned char out[5]);
// known false for an empty reply; false for any other length or a flag byte
// other than 0 or 1.
bool read_resume_answer(const unsigned char* data, size_t n, bool& known, uint32_t& packets,
                        bool& completed);

}  // namespace zknet_frame_n
