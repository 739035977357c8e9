// Content maps over a connection: only the mapped ranges travel and land at
// their offsets; a range before the start of the file is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_transfer_helpers.h"
#include "utl/cont_map_packet_maker.h"
#include "utl/content_map.h"
#include "plain_content_map.h"

namespace {

using maps_test = xfer_fixture;

// Makes d take each arriving file as a content map. The callback runs make_creator once per
// arriving file, so every transfer gets its own creator and map, and d.destination has to be set
// separately.
void receive_maps(xfer_duplex_c& d) {
  d.maker_kind = tobe_received_file_data_c::maker_by_creator;
  d.make_creator = [] { return new cont_map_packets_maker_creator_c(new plain_map_c, false, true); };
}

TEST_F(maps_test, mapped_ranges_travel_and_land_at_their_offsets) {
  const std::string src = noise(70000, 5);
  put_file(path("src"), src);
  // The target starts at full size and filled with dashes, so a byte written outside the mapped
  // ranges shows up in the digest. Only 4096 + 100 + 9000 = 13196 of the 70000 bytes should
  // change.
  put_file(path("dst"), std::string(70000, '-'));

  xfer_pair_s p(4096);
  p.b->destination = path("dst");
  receive_maps(*p.b);

  plain_map_c map;
  map.source_name() << path("src").c_str();
  map.add_entry(0, 4096);
  map.add_entry(65536, 100);
  // Added after a higher offset, so the receiver has to go back in the file. At 9000 bytes the
  // range is also longer than the 4096-byte chunk and cannot fit in one packet.
  map.add_entry(10000, 9000);
  ASSERT_TRUE(map.open_cm_source_file_for_read());
  cont_map_packets_maker_creator_c creator(&map, true, false);
  send_file_data_c file;
  describe(file, "map");
  ASSERT_EQ(p.a->send_file_synch(&creator, &file, nullptr), zknet_ok);
  // The file is recorded on b's receiving thread, so the target is compared only after that
  // callback has run.
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
  std::string expected(70000, '-');
  expected.replace(0, 4096, src.substr(0, 4096));
  expected.replace(65536, 100, src.substr(65536, 100));
  expected.replace(10000, 9000, src.substr(10000, 9000));
  EXPECT_EQ(md5_of_file(path("dst")), md5_of(expected));
  received_file_data_c* r = p.b->record_of(file.last_h_id);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->header.test_flag(zknet_flag_cont_map));
}

TEST_F(maps_test, a_broken_map_transfer_resumes_where_it_stopped) {
  const std::string src = noise(100000, 6);
  put_file(path("src"), src);
  put_file(path("dst"), std::string(100000, '-'));
  // The ranges total 15000 bytes, which need at least 15 chunks of 1024, so a cut after packet 7
  // falls inside the transfer.
  xfer_pair_s p(1024);
  p.b->destination = path("dst");
  receive_maps(*p.b);

  plain_map_c map;
  map.source_name() << path("src").c_str();
  map.add_entry(100, 5000);
  map.add_entry(20000, 3000);
  map.add_entry(90000, 7000);
  ASSERT_TRUE(map.open_cm_source_file_for_read());
  cont_map_packets_maker_creator_c creator(&map, true, false);
  send_file_data_c file;
  describe(file, "map");
  packet_hook_c hook;
  hook.after = [&](int n) {
    // Only a's writing side is shut, so the seven packets already written still reach b and can be
    // counted there.
    if (n == 7) p.break_sending();
  };
  p.a->traffic_data().progress = &hook;
  EXPECT_NE(p.a->send_file_synch(&creator, &file, nullptr), zknet_ok);
  // The hook is a local object and must not stay registered once the broken send is over.
  p.a->traffic_data().progress = nullptr;
  const uint32_t broken = file.last_h_id;

  ASSERT_TRUE(p.reconnect());
  bool completed = true;
  EXPECT_EQ(p.b->saved_files()->check_saved_fl_data(broken, completed), 7u);
  // The same file object and creator are sent again. The broken attempt never reached b's file
  // callback, so the wait below expects exactly one file.
  ASSERT_EQ(p.a->send_file_synch(&creator, &file, nullptr), zknet_ok);
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
  std::string expected(100000, '-');
  expected.replace(100, 5000, src.substr(100, 5000));
  expected.replace(20000, 3000, src.substr(20000, 3000));
  expected.replace(90000, 7000, src.substr(90000, 7000));
  EXPECT_EQ(md5_of_file(path("dst")), md5_of(expected));
}

TEST_F(maps_test, a_range_before_the_start_of_the_file_is_refused) {
  struct case_s {
    int64_t offset;
    uint32_t error;  // of the error acknowledgement, 0 = none
    // The target has ten dashes: "abcd" at offset 4 gives "----abcd--", while a refused range must
    // leave all ten in place.
    std::string result;
  } cases[] = {
      {4, 0, "----abcd--"},
      {-8, zknet_cannot_write_dest_file, "----------"},
      {INT64_MIN, zknet_cannot_write_dest_file, "----------"},
  };
  uint32_t h_id = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    put_file(path("dst"), "----------");
    loopback_pair_s link;
    auto d = std::make_unique<xfer_duplex_c>();
    d->destination = path("dst");
    receive_maps(*d);
    d->attach_accepted_socket(std::unique_ptr<zknet_socket_c>(make_connection(link.take_b())).get(), true, false, 1,
                              true);
    // One packet: the map header (1 entry, 4 bytes), the entry's prefix and its bytes.
    std::vector<unsigned char> packet;
    be32(packet, 1);
    be64(packet, 4);
    // A negative offset travels as its 64-bit two's complement pattern, so -8 goes out as 2^64 -
    // 8.
    be64(packet, static_cast<uint64_t>(c.offset));
    be32(packet, 4);
    for (char ch : std::string("abcd")) packet.push_back(static_cast<unsigned char>(ch));
    zknet_header_c h(true, 26, 0, true);
    h.h_id = ++h_id;
    h.flags |= zknet_flag_last | zknet_flag_cont_map;
    // One packet of 4 + 8 + 8 + 4 + 4 = 28 bytes.
    h.packet_desc = zknet_header_c::make_packet_desc(1, static_cast<uint32_t>(packet.size()));
    unsigned char bytes[64];
    h.serialize_to(bytes);
    ASSERT_TRUE(raw_write(link.a, bytes, 39));
    ASSERT_TRUE(raw_write(link.a, packet.data(), packet.size()));
    ASSERT_TRUE(raw_read(link.a, bytes, 39));
    zknet_header_c ack;
    ASSERT_TRUE(ack._serialize_from(bytes));
    EXPECT_EQ(ack.h_id, h.h_id);
    EXPECT_EQ(ack.test_flag(zknet_flag_error), c.error != 0);
    EXPECT_EQ(ack.error_code, c.error);
    // Disconnecting after the acknowledgement ends the receiver's work before the target is read.
    d->disconnect();
    EXPECT_EQ(file_text(path("dst")), c.result);
  }
}

}  // namespace
