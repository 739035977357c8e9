/*
 * Checks how a content map, a list of offset and length ranges of one file, travels as packets and
 * is written back. A sending maker reads the ranges and hands them out through get_next_packet; a
 * receiving maker takes the same bytes through process_received_packet and writes each range at
 * its own offset in the destination. The stream is a 12-byte header, then a 12-byte prefix and the
 * data for each range, and the expected packet sizes rest on these numbers. The tests open the
 * source with open_cm_source_file_for_read before sending ranges.
 */
#include "utl/cont_map_packet_maker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "utl/content_map.h"
#include "utl/file.h"

namespace {

class plain_map_c : public content_map_c {
 public:
  content_map_entry_c* get_empty_entry(bool) override { return new content_map_entry_c; }
};

class cont_map_maker_test : public host_root_fixture {
 protected:
  std::string pattern(size_t n) {
    std::string s(n, 0);
    // The i / 251 term keeps the pattern from repeating every 256 bytes, so data taken from a
    // wrong offset shows.
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + i / 251);
    return s;
  }
  std::vector<std::string> packets(base_packets_maker_c& pm, bool* ended_last) {
    std::vector<std::string> out;
    std::vector<char> buf(pm.get_buffer_length());
    bool last = false;
    // The guard ends the loop if last is not set; ended_last then tells the test that the stream
    // did not finish.
    for (int guard = 0; !last && guard < 1000; ++guard) {
      // n goes in as the room in the buffer and comes back as the length of the packet.
      uint64_t n = buf.size(), consumed = 0;
      uint32_t count = 0;
      if (!pm.get_next_packet(buf.data(), &n, &last, &count, &consumed)) break;
      out.emplace_back(buf.data(), n);
    }
    *ended_last = last;
    return out;
  }
  std::vector<size_t> sizes(const std::vector<std::string>& p) {
    std::vector<size_t> s;
    for (const auto& x : p) s.push_back(x.size());
    return s;
  }
};

TEST_F(cont_map_maker_test, example_map_travels_as_two_packets_and_is_rebuilt) {
  const std::string src = pattern(70000);
  put("x.db", src);
  plain_map_c map;
  // Names the same file that put created as x.db.
  map.source_name() << "C:/x.db";
  map.add_entry(0, 4096);
  map.add_entry(65536, 100);
  ASSERT_TRUE(map.open_cm_source_file_for_read());
  cont_map_packets_maker_creator_c creator(&map, true, false);
  std::unique_ptr<base_packets_maker_c> pm(creator.create_packets_maker(65536));
  ASSERT_TRUE(pm->is_source_open());
  EXPECT_TRUE(pm->is_cont_map_packets());
  EXPECT_EQ(pm->get_buffer_length(), 65536u + 24u);
  EXPECT_EQ(pm->get_source_size(), 4196u + 24u);
  bool last = false;
  const auto got = packets(*pm, &last);
  EXPECT_TRUE(last);
  // 12 + 12 + 4096 is 4120 with the stream header, and 12 + 100 is 112 for the second range.
  EXPECT_EQ(sizes(got), (std::vector<size_t>{4120, 112}));

  // The receiver writes each range at its offset into its own file.
  put("y.db", std::string(70000, '-'));
  // Unlike the map on the stack, this one is passed with true as the last argument, and the test
  // does not delete it.
  auto* rmap = new plain_map_c;
  rmap->source_name() << "C:/y.db";
  cont_map_packets_maker_creator_c rcreator(rmap, false, true);
  std::unique_ptr<base_packets_maker_c> rpm(rcreator.create_packets_maker(65536));
  ASSERT_TRUE(rpm->is_source_open());
  for (const auto& p : got) EXPECT_TRUE(rpm->process_received_packet(p.data(), p.size()));
  rpm->finish_write();
  EXPECT_TRUE(rpm->close_source());
  std::string expected(70000, '-');
  expected.replace(0, 4096, src.substr(0, 4096));
  expected.replace(65536, 100, src.substr(65536, 100));
  EXPECT_EQ(content("y.db"), expected);
}

TEST_F(cont_map_maker_test, long_entry_is_streamed_in_packet_pieces) {
  put("big", pattern(200000));
  plain_map_c map;
  map.source_name() << "C:/big";
  map.add_entry(0, 200000);
  ASSERT_TRUE(map.open_cm_source_file_for_read());
  cont_map_packets_maker_c pm(&map, 65536, true);
  bool last = false;
  const auto got = packets(pm, &last);
  EXPECT_TRUE(last);
  // 200000 bytes of data and 24 of header and prefix are 200024; three full packets take 196608
  // and leave 3416.
  EXPECT_EQ(sizes(got), (std::vector<size_t>{65536, 65536, 65536, 3416}));
}

TEST_F(cont_map_maker_test, empty_map_is_one_header_packet) {
  plain_map_c map;
  cont_map_packets_maker_c pm(&map, 1024, true);
  bool last = false;
  EXPECT_EQ(sizes(packets(pm, &last)), std::vector<size_t>{12});
  EXPECT_TRUE(last);
}

TEST_F(cont_map_maker_test, short_source_ends_the_transfer_early) {
  put("short", pattern(100));
  plain_map_c map;
  map.source_name() << "C:/short";
  map.add_entry(50, 1000);
  map.add_entry(5000, 10);
  ASSERT_TRUE(map.open_cm_source_file_for_read());
  cont_map_packets_maker_c pm(&map, 4096, true);
  bool last = false;
  // The file has 100 bytes, so the range at 50 yields 50 of its 1000, and the second range is not
  // sent.
  EXPECT_EQ(sizes(packets(pm, &last)), std::vector<size_t>{12 + 12 + 50});
  EXPECT_TRUE(last);
}

TEST_F(cont_map_maker_test, skip_packets_resends_the_last_packet) {
  put("s", pattern(300));
  plain_map_c map;
  map.source_name() << "C:/s";
  map.add_entry(0, 100);
  map.add_entry(100, 100);
  map.add_entry(200, 100);
  ASSERT_TRUE(map.open_cm_source_file_for_read());
  cont_map_packets_maker_c all(&map, 4096, true);
  bool last = false;
  const auto whole = packets(all, &last);
  ASSERT_EQ(sizes(whole), (std::vector<size_t>{124, 112, 112}));

  cont_map_packets_maker_c pm(&map, 4096, true);
  // Skipping past the end stops before the last packet: the count covers the first two, and the
  // third is still sent.
  EXPECT_EQ(pm.skip_packets(5), 124u + 112u);
  const auto rest = packets(pm, &last);
  EXPECT_TRUE(last);
  EXPECT_EQ(rest, std::vector<std::string>{whole[2]});

  cont_map_packets_maker_c one(&map, 4096, true);
  EXPECT_EQ(one.skip_packets(1), 124u);
  EXPECT_EQ(packets(one, &last), (std::vector<std::string>{whole[1], whole[2]}));
}

TEST_F(cont_map_maker_test, damaged_received_stream_is_refused) {
  put("d", std::string(64, '-'));
  const std::string header(12, '\0');
  // A length of 4, highest byte first, and its data; 8 offset bytes in front complete the prefix.
  // The explicit size is needed because the zero bytes would end a C string.
  const std::string four("\0\0\0\4abcd", 8);
  struct case_s {
    const char* what;
    std::string packet;
    uint32_t error;  // err_none: any error
  } cases[] = {
      {"short header", std::string(5, '\0'), base_packets_maker_c::err_none},
      {"prefix cut in two", header + std::string(6, '\0'), base_packets_maker_c::err_none},
      {"negative offset", header + std::string(8, '\xff') + four, base_packets_maker_c::err_seek},
      // A range the file position would wrap on: refused before any write.
      {"range ending past the 64-bit maximum", header + "\x7f\xff\xff\xff\xff\xff\xff\xfe" + four,
       base_packets_maker_c::err_seek},
      {"range ending past the largest file", header + std::string("\x0f\xff\xff\xff\xff\xff\xff\xfe", 8) + four,
       base_packets_maker_c::err_seek},
  };
  for (const auto& c : cases) {
    plain_map_c map;
    map.source_name() << "C:/d";
    cont_map_packets_maker_c pm(&map, 4096, false);
    ASSERT_TRUE(pm.is_source_open());
    EXPECT_FALSE(pm.process_received_packet(c.packet.data(), c.packet.size())) << c.what;
    if (c.error == base_packets_maker_c::err_none) {
      EXPECT_NE(pm.get_error(nullptr), base_packets_maker_c::err_none) << c.what;
    } else {
      EXPECT_EQ(pm.get_error(nullptr), c.error) << c.what;
    }
  }
  // No case wrote a byte, not even those that carried complete data.
  EXPECT_EQ(content("d"), std::string(64, '-'));
}

TEST_F(cont_map_maker_test, receiver_needs_a_destination_name_and_keeps_it) {
  plain_map_c map;  // no source name
  cont_map_packets_maker_c pm(&map, 4096, false);
  EXPECT_FALSE(pm.is_source_open());
  EXPECT_EQ(pm.get_error(nullptr), base_packets_maker_c::err_internal);

  put("e", "x");
  plain_map_c m2;
  m2.source_name() << "C:/e";
  cont_map_packets_maker_c p2(&m2, 4096, false);
  EXPECT_FALSE(p2.reopen_source_for_write("C:/other"));
  // Only the name the map already has is accepted, compared without regard to case.
  EXPECT_TRUE(p2.reopen_source_for_write("c:/E"));
  cont_map_packets_maker_c none(nullptr, 4096, false);
  EXPECT_EQ(none.get_error(nullptr), base_packets_maker_c::err_internal);
}

}  // namespace
