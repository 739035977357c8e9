/*
 * Checks the binary framing at byte level, with no socket: headers, middle packets and the resume
 * exchange are written into buffers, compared with known bytes and read back. A header is built,
 * serialized by wire() and parsed again, so writer and reader are held both to each other and to
 * fixed offsets. Middle packets share the receive path with headers, so their smallest size is
 * tied to the header's 39 bytes. The tests share no state and can run in any order.
 */
#include "transport/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The buffer starts as 0xEE, so a byte that serialize_to leaves unwritten shows up as 0xEE instead
// of passing for a zero.
std::vector<unsigned char> wire(const zknet_header_c& h) {
  std::vector<unsigned char> out(zknet_header_c::serialized_sizeof(), 0xEE);
  h.serialize_to(out.data());
  return out;
}

zknet_header_c command_header() { return zknet_header_c(false, 7, 12, true); }

}  // namespace

// The file bit 0x001 and the ack bit 0x004 decide the name, and a header without the file bit
// counts as a command, even with no flags at all. For example, 0x14D contains both bits and gives
// FAck, while 0x049 lacks 0x004 and gives File.
TEST(ZknetHeader, KindNameFollowsTheFlags) {
  struct {
    uint32_t flags;
    const char* kind;
  } cases[] = {
      {0x0C6, "CAck"}, {0x045, "FAck"}, {0x049, "File"}, {0x042, "Comm"},
      {0x0C2, "Comm"}, {0x041, "File"}, {0x14D, "FAck"}, {0x000, "Comm"},
      {0x007, "FAck"},  // both frame bits: the file acknowledgement wins
  };
  for (const auto& c : cases) {
    zknet_header_c h;
    h.flags = c.flags;
    EXPECT_STREQ(c.kind, h.kind_name()) << std::hex << c.flags;
  }
}

TEST(ZknetHeader, NewHeaderAndItsAcknowledgement) {
  zknet_header_c file(true, 3, 100, false);
  EXPECT_EQ(0x001u, file.flags);
  EXPECT_EQ(0, memcmp(file.magic, "ZKZopa", 6));
  EXPECT_EQ(2, file.version);

  zknet_header_c cmd = command_header();
  EXPECT_EQ(0x042u, cmd.flags);
  EXPECT_NE(cmd.h_id, zknet_header_c(false, 7, 12, true).h_id);  // every header a new id

  // Known ids make the copying visible: the acknowledgement repeats app_id, h_id and resumed_h_id,
  // adds 0x004 to the flags (0x042 becomes 0x046) and drops the length from 12 to 0.
  cmd.h_id = 0x1234;
  cmd.resumed_h_id = 5;
  zknet_header_c ack = zknet_header_c::ack_for(cmd);
  EXPECT_EQ(7u, ack.app_id);
  EXPECT_EQ(0x1234u, ack.h_id);
  EXPECT_EQ(5u, ack.resumed_h_id);
  EXPECT_EQ(0x046u, ack.flags);
  EXPECT_EQ(0u, ack.pack_len);
  EXPECT_STREQ("CAck", ack.kind_name());

  // A received header without its magic still yields a sendable acknowledgement.
  zknet_header_c bare;
  bare.flags = 0x041;
  EXPECT_EQ(0, memcmp(zknet_header_c::ack_for(bare).magic, "ZKZopa", 6));
}

TEST(ZknetHeader, FlagOperations) {
  zknet_header_c h;
  h.set_flags(zknet_flag_file | zknet_flag_last, true);
  // test_flag needs all the given bits, while test_any is content with one of them.
  EXPECT_TRUE(h.test_flag(zknet_flag_file | zknet_flag_last));
  EXPECT_FALSE(h.test_flag(zknet_flag_file | zknet_flag_ack));
  EXPECT_TRUE(h.test_any(zknet_flag_ack | zknet_flag_last));
  h.set_flags(zknet_flag_last, false);
  EXPECT_EQ(0x001u, h.flags);
  EXPECT_FALSE(h.is_file_ack());
  h.set_flags(zknet_flag_ack, true);
  EXPECT_TRUE(h.is_file_ack());
  EXPECT_FALSE(h.is_command_ack());
}

TEST(ZknetHeader, RoundTripOfEveryFrameKind) {
  // 6 bytes of magic, 1 of version, seven 32-bit fields and 4 reserved bytes make 39.
  EXPECT_EQ(39u, zknet_header_c::serialized_sizeof());
  struct {
    uint32_t flags;
    uint32_t app_id;
    uint64_t pack_len;
    uint32_t error_code;
    uint32_t packet_desc;
  } cases[] = {
      {0x042, 17, 300, 0, 0},                                   // command
      {0x0C6, 17, 5, 0, 0},                                     // command ack with reply
      {0x0C1, 4, 80, 0, zknet_header_c::make_packet_desc(3, 4096)},  // first file frame
      {0x069, 4, 0, 0, zknet_header_c::make_packet_desc(1, 10)},     // last, compressed
      {0x14D, 4, 0, 21, 0},                                     // error acknowledgement
      {0x249, 4, 0, 0, 0},                                      // abort
      {0x0C2, 0xFFFFFFFF, 4, 0, 0},                             // resume query
      {0x042, 1, 0x1'0000'0010ull, 0, 0},                       // pack_len keeps 32 bits
  };
  for (const auto& c : cases) {
    zknet_header_c h(false, c.app_id, c.pack_len, false);
    h.flags = c.flags;
    h.resumed_h_id = 0xA1B2C3D4;
    h.error_code = c.error_code;
    h.packet_desc = c.packet_desc;
    std::vector<unsigned char> bytes = wire(h);
    EXPECT_EQ(0, memcmp(bytes.data(), "ZKZopa\x02", 7));
    // The reserved bytes at offsets 35 to 38 must be written as zeros over the 0xEE fill.
    EXPECT_EQ(std::vector<unsigned char>(4, 0), std::vector<unsigned char>(bytes.begin() + 35, bytes.end()));
    zknet_header_c back;
    ASSERT_TRUE(back._serialize_from(bytes.data())) << std::hex << c.flags;
    EXPECT_EQ(h.flags, back.flags);
    EXPECT_EQ(h.h_id, back.h_id);
    EXPECT_EQ(h.resumed_h_id, back.resumed_h_id);
    EXPECT_EQ(h.app_id, back.app_id);
    // Only the low 32 bits travel, so 0x100000010 comes back as 0x10.
    EXPECT_EQ(h.pack_len & 0xFFFFFFFFu, back.pack_len);
    EXPECT_EQ(h.error_code, back.error_code);
    EXPECT_EQ(h.packet_desc, back.packet_desc);
  }
}

// Each field holds the numbers of its own byte positions, so a swapped field or a reversed byte
// order fails at the exact index. The fields start after magic and version, at offset 7: byte 7
// must be 1 and byte 34 must be 28.
TEST(ZknetHeader, WireLayoutIsBigEndian) {
  zknet_header_c h;
  memcpy(h.magic, "ZKZopa", 6);
  h.version = 2;
  h.flags = 0x01020304;
  h.h_id = 0x05060708;
  h.resumed_h_id = 0x090A0B0C;
  h.app_id = 0x0D0E0F10;
  h.pack_len = 0x11121314;
  h.error_code = 0x15161718;
  h.packet_desc = 0x191A1B1C;
  std::vector<unsigned char> bytes = wire(h);
  for (int i = 0; i < 28; ++i) EXPECT_EQ(i + 1, bytes[7 + i]) << i;
}

TEST(ZknetHeader, UnreadableHeadersAreRefused) {
  std::vector<unsigned char> good = wire(command_header());
  // Offset 6 is the version, where only 2 is accepted here; offsets 0 and 5 are the ends of the
  // magic, which is compared with regard to case.
  struct {
    size_t offset;
    unsigned char value;
  } cases[] = {{6, 3}, {6, 1}, {6, 0}, {0, 'z'}, {5, 'A'}};
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes = good;
    bytes[c.offset] = c.value;
    zknet_header_c h;
    EXPECT_FALSE(h._serialize_from(bytes.data())) << c.offset << " " << int(c.value);
  }
  // Reserved bytes are ignored.
  std::vector<unsigned char> bytes = good;
  bytes[36] = 0x77;
  zknet_header_c h;
  EXPECT_TRUE(h._serialize_from(bytes.data()));
}

TEST(ZknetFrames, ShortMiddlePacketIsPaddedToTheHeaderSize) {
  const unsigned char packet[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Four descriptor bytes and 10 of packet make 14, which is padded with zeros to 39 because the
  // reader takes a block of header size first.
  ASSERT_EQ(39u, zknet_frame_n::middle_packet_size(10));
  std::vector<unsigned char> out(39, 0xEE);
  ASSERT_TRUE(zknet_frame_n::write_middle_packet(out.data(), out.size(), 1, packet, 10));
  // One byte of count, then the length in three bytes, high byte first.
  EXPECT_EQ((std::vector<unsigned char>{0x01, 0x00, 0x00, 0x0A}),
            std::vector<unsigned char>(out.begin(), out.begin() + 4));
  EXPECT_EQ(0, memcmp(out.data() + 4, packet, 10));
  EXPECT_EQ(std::vector<unsigned char>(25, 0), std::vector<unsigned char>(out.begin() + 14, out.end()));

  // The padded block is not a header, and reads back as the packet.
  zknet_header_c h;
  EXPECT_FALSE(h._serialize_from(out.data()));
  zknet_frame_n::middle_packet_s m{};
  ASSERT_TRUE(zknet_frame_n::read_middle_packet(out.data(), 1 << 20, m));
  EXPECT_EQ(1u, m.count);
  EXPECT_EQ(10u, m.length);
  EXPECT_EQ(10u, m.in_block);
  EXPECT_EQ(0u, m.to_read);
}

// The size is the larger of 39 and length + 4. The first block carries at most 39 - 4 = 35 packet
// bytes and the rest is still to be read: for 4096 bytes, 35 are in the block and 4061 follow.
TEST(ZknetFrames, MiddlePacketSizes) {
  struct {
    size_t length;
    size_t wire;
    size_t in_block;
    size_t to_read;
  } cases[] = {{0, 39, 0, 0}, {35, 39, 35, 0}, {36, 40, 35, 1}, {4096, 4100, 35, 4061}};
  for (const auto& c : cases) {
    std::vector<unsigned char> packet(c.length, 0x5A);
    EXPECT_EQ(c.wire, zknet_frame_n::middle_packet_size(c.length));
    std::vector<unsigned char> out(c.wire);
    ASSERT_TRUE(zknet_frame_n::write_middle_packet(out.data(), out.size(), 2, packet.data(), c.length));
    // One byte too little is refused even for an empty packet, since the padding needs its room
    // too.
    EXPECT_FALSE(zknet_frame_n::write_middle_packet(out.data(), c.wire - 1, 2, packet.data(), c.length));
    zknet_frame_n::middle_packet_s m{};
    ASSERT_TRUE(zknet_frame_n::read_middle_packet(out.data(), 1 << 20, m));
    EXPECT_EQ(c.length, m.length);
    EXPECT_EQ(c.in_block, m.in_block);
    EXPECT_EQ(c.to_read, m.to_read);
  }
}

TEST(ZknetFrames, PacketLengthsAreBounded) {
  unsigned char out[64];
  const unsigned char packet[1] = {0};
  // The count has a single byte on the wire, so 256 does not fit.
  EXPECT_FALSE(zknet_frame_n::write_middle_packet(out, sizeof out, 256, packet, 1));
  // A descriptor from the peer longer than the receiver's buffer is refused.
  unsigned char block[39] = {0x01, 0xFF, 0xFF, 0xFF};
  zknet_frame_n::middle_packet_s m{};
  EXPECT_FALSE(zknet_frame_n::read_middle_packet(block, 65536, m));
  // The same block passes once the caller allows the largest length three bytes can hold,
  // 0xFFFFFF.
  EXPECT_TRUE(zknet_frame_n::read_middle_packet(block, zknet_frame_n::max_packet_length, m));
  EXPECT_EQ(0xFFFFFFu - 35, m.to_read);
}

TEST(ZknetFrames, ResumeQueryAndAnswer) {
  unsigned char q[4];
  zknet_frame_n::write_resume_query(0x01020304, q);
  EXPECT_EQ(0, memcmp(q, "\x01\x02\x03\x04", 4));
  uint32_t id = 0;
  EXPECT_TRUE(zknet_frame_n::read_resume_query(q, 4, id));
  EXPECT_EQ(0x01020304u, id);
  EXPECT_FALSE(zknet_frame_n::read_resume_query(q, 3, id));

  unsigned char a[5];
  zknet_frame_n::write_resume_answer(0x10, true, a);
  EXPECT_EQ(0, memcmp(a, "\x00\x00\x00\x10\x01", 5));
  bool known = false, completed = false;
  uint32_t packets = 0;
  EXPECT_TRUE(zknet_frame_n::read_resume_answer(a, 5, known, packets, completed));
  EXPECT_TRUE(known);
  EXPECT_EQ(16u, packets);
  EXPECT_TRUE(completed);
  // An empty answer is valid and means that the peer does not know the transfer; one of 4 bytes is
  // an error.
  EXPECT_TRUE(zknet_frame_n::read_resume_answer(nullptr, 0, known, packets, completed));
  EXPECT_FALSE(known);
  EXPECT_FALSE(zknet_frame_n::read_resume_answer(a, 4, known, packets, completed));
  // The last byte is a strict yes or no: 2 is refused, not taken as true.
  a[4] = 2;
  EXPECT_FALSE(zknet_frame_n::read_resume_answer(a, 5, known, packets, completed));
}
