/*
 * Round-trip and refusal tests for a zip packet maker that wraps another maker and turns its
 * packets into a stream of optionally compressed chunks. The stream opens with "ZKGZ" and a
 * big-endian packet length, then carries chunks, each behind a four-byte word that holds flags and
 * a length. Tests write a source file, drain a sending maker into packets, feed those to a
 * receiving maker and compare the files. Others inspect the raw bytes, resume a broken transfer,
 * save packages to disk, or check that malformed input gives the expected error and trace. The
 * fixture maps "C:/name" and the bare name given to put() and content() to the same file.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "trace_capture.h"
#include "transport/zip_packet_maker.h"
#include "transport/zlib_zk.h"
#include "utl/cont_map_packet_maker.h"
#include "utl/content_map.h"
#include "plain_content_map.h"
#include "utl/file.h"
#include "utl/packet_maker.h"

namespace {

// One get_next_packet result. The count is in chunks and is what a resumed sender skips by;
// consumed is in source bytes, so it differs from bytes.size() once data is compressed or headers
// are added.
struct packet_s {
  std::string bytes;
  uint32_t count;
  uint64_t consumed;
  bool last;
};

// The word is kept whole, flags included, so tests can compare flags and length in one step. The
// data is still in its stored or compressed form.
struct chunk_s {
  uint32_t word;
  std::string data;
};

// Reading through unsigned char stops bytes of 0x80 and above from sign-extending, and widening to
// uint32_t before the shift keeps the top byte out of a signed int's sign bit. The caller must
// make sure four bytes are there.
uint32_t maker_be32_at(const std::string& s, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// The braces pick the character-list constructor, so zero bytes stay in the string: 4096 gives 00
// 00 10 00, four characters long.
std::string maker_be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Bytes zlib can hardly shrink, from a linear congruential generator. The seed is a by-value copy
// stepped per byte, so the same arguments give the same data in each run and sizes can be asserted
// exactly.
std::string maker_noise(size_t n, unsigned seed) {
  std::string s(n, 0);
  for (auto& c : s) c = char((seed = seed * 1103515245 + 12345) >> 16);
  return s;
}

// Repeated text that compresses very well, the counterpart of maker_noise. The loop may overshoot
// by part of a sentence, and the resize cuts back to exactly n.
std::string sample_text(size_t n) {
  static const char words[] = "replication keeps the replica in step with the master; ";
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += words;
  s.resize(n);
  return s;
}

// The chunks of a packet stream; the stream must be well formed.
std::vector<chunk_s> chunks_of(const std::string& stream, size_t from) {
  // Pass 8 as the start when the stream begins with the header, 0 for a later packet.
  std::vector<chunk_s> out;
  size_t at = from;
  while (at < stream.size()) {
    EXPECT_LE(at + 4, stream.size());
    // The expectation above records a failure but does not stop the function, so this break is
    // what prevents a read past the end of a cut word. An overlong chunk needs none: substr clips
    // it and the loop condition then ends the walk.
    if (at + 4 > stream.size()) break;
    const uint32_t word = maker_be32_at(stream, at);
    const size_t n = word & zlib_c::chunk_length_mask;
    EXPECT_LE(at + 4 + n, stream.size());
    out.push_back({word, stream.substr(at + 4, n)});
    at += 4 + n;
  }
  return out;
}

// A maker whose packets may be longer than its packet size, as its buffer
// length allows (content-map makers add their headers so).
class wide_maker_c : public packets_maker_c {
 public:
  wide_maker_c(std::string data, uint64_t packet_size)
      : packets_maker_c(packet_size, nullptr, false), _data(std::move(data)) {}
  bool is_source_open() override { return true; }
  // With a packet size of 1000 this gives packets of 1024 bytes, which with a chunk word no longer
  // fit the usual 1000 + 4.
  uint64_t get_buffer_length() override { return _packet_size + 24; }
  // A packet is last when it is shorter than the full buffer length, so data that is an exact
  // multiple ends with an extra empty packet. With 5130 bytes there are five packets of 1024 and a
  // last one of 10.
  bool get_next_packet(char* buffer, uint64_t* length, bool* last, uint32_t* count, uint64_t* consumed) override {
    const uint64_t n = std::min<uint64_t>(get_buffer_length(), _data.size() - _at);
    std::memcpy(buffer, _data.data() + _at, n);
    _at += n;
    *length = *consumed = n;
    *count = 1;
    *last = n < get_buffer_length();
    return true;
  }
  // Positions from the start of the data, not from the current place, and clamps at the end. It
  // returns the byte offset reached: a count of 2 at packet size 1000 gives 2048.
  uint64_t skip_packets(uint64_t count) override {
    _at = std::min<uint64_t>(_data.size(), count * get_buffer_length());
    return _at;
  }

 private:
  std::string _data;
  uint64_t _at = 0;
};

class zip_maker_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C");
  }

  // The caller owns the returned maker. With package set, the file is expected to be in chunk form
  // already and is sent as it is; otherwise the maker does the compressing.
  static zip_packets_maker_c* sender(const std::string& path, uint64_t packet_size, bool package) {
    return new zip_packets_maker_c(new regular_packets_maker_c(path.c_str(), packet_size, true, 0, false), package);
  }
  static zip_packets_maker_c* receiver(const std::string& path, uint64_t packet_size) {
    return new zip_packets_maker_c(new regular_packets_maker_c(path.c_str(), packet_size, false, 0, false), false);
  }

  // All packets up to the last (at most `limit`), checking what every packet
  // promises: its size bounds, its chunk count, last only at the end.
  static std::vector<packet_s> drain(zip_packets_maker_c& pm, size_t limit = 1000000) {
    std::vector<packet_s> out;
    std::vector<char> buffer(pm.get_buffer_length());
    bool last = false;
    while (!last && out.size() < limit) {
      // The length goes in as the room in the buffer and comes out as the packet's size, so it has
      // to be set again before each call.
      uint64_t n = buffer.size(), consumed = 0;
      uint32_t count = 0;
      if (!pm.get_next_packet(buffer.data(), &n, &last, &count, &consumed)) {
        // A failed call may leave last unset, so without the break the loop could go on until the
        // limit. The packets gathered so far are still returned.
        ADD_FAILURE() << "get_next_packet failed after " << out.size() << " packets";
        break;
      }
      EXPECT_LE(n, buffer.size());
      EXPECT_LE(count, zip_packets_maker_c::max_chunks_per_packet);
      EXPECT_GT(count, 0u);
      out.push_back({std::string(buffer.data(), n), count, consumed, last});
    }
    return out;
  }
  // Packets are handed over one by one with their boundaries kept, and the first refusal ends the
  // delivery.
  static bool deliver(zip_packets_maker_c& pm, const std::vector<packet_s>& packets, size_t from = 0) {
    for (size_t i = from; i < packets.size(); ++i) {
      if (!pm.process_received_packet(packets[i].bytes.data(), packets[i].bytes.size())) return false;
    }
    return true;
  }
  static std::string joined(const std::vector<packet_s>& packets) {
    std::string s;
    for (const auto& p : packets) s += p.bytes;
    return s;
  }
};

// The 10 % rule at its edge: 90 % of the packet keeps the compressed form, 91 %
// stores the packet as it is.
TEST_F(zip_maker_test, compressed_form_kept_only_when_it_saves_ten_percent) {
  const size_t L = 1000;
  // Find inputs of L bytes that zlib packs into exactly 900, 901 and 910 bytes.
  struct target_s {
    uint64_t packed;
    bool kept;
    std::string data;
  } targets[] = {{900, true, ""}, {901, false, ""}, {910, false, ""}};
  auto all_found = [&] {
    for (const auto& t : targets) {
      if (t.data.empty()) return false;
    }
    return true;
  };
  // Compressed size grows roughly with the noise prefix k, but it can jump over a wanted size.
  // Further seeds give other chances to hit 900, 901 and 910 exactly.
  for (unsigned seed = 1; seed < 50 && !all_found(); ++seed) {
    for (size_t k = 0; k <= L && !all_found(); ++k) {
      const std::string data = maker_noise(k, seed) + std::string(L - k, 'x');
      std::vector<unsigned char> out(compressBound(L));
      uLongf n = out.size();
      ASSERT_EQ(compress2(out.data(), &n, reinterpret_cast<const Bytef*>(data.data()), L, Z_DEFAULT_COMPRESSION),
                Z_OK);
      for (auto& t : targets) {
        // The first match is kept, and empty data marks a target still to be found.
        if (t.data.empty() && n == t.packed) t.data = data;
      }
    }
  }
  for (const auto& t : targets) {
    // Stops here if the search ended without an input of this size, as the checks below would then
    // prove nothing.
    ASSERT_FALSE(t.data.empty()) << t.packed;
    put("src", t.data);
    // The packet size equals the file size, so the data makes one whole packet and the stream has
    // two chunks: the data and the empty last one.
    std::unique_ptr<zip_packets_maker_c> pm(sender("C:/src", L, false));
    const auto packets = drain(*pm);
    const std::string stream = joined(packets);
    ASSERT_EQ(stream.substr(0, 8), "ZKGZ" + maker_be32(L));
    const auto chunks = chunks_of(stream, 8);
    ASSERT_EQ(chunks.size(), 2u) << t.packed;
    if (t.kept) {
      // Relies on the maker reaching the same size as compress2 at the default level above. A
      // different compression setting in the maker would make this fail even if the ten percent
      // rule held.
      EXPECT_EQ(chunks[0].word, zlib_c::chunk_compressed | t.packed);
    } else {
      EXPECT_EQ(chunks[0].word, L);
      EXPECT_EQ(chunks[0].data, t.data);
    }
    // A source of whole packets ends with an empty last chunk.
    EXPECT_EQ(chunks[1].word, zlib_c::chunk_last);

    // Old content in the target shows that receiving replaces the file rather than adding to it.
    put("dst", "stale");
    std::unique_ptr<zip_packets_maker_c> rm(receiver("C:/dst", 4096));
    ASSERT_TRUE(deliver(*rm, packets));
    rm->close_source();
    // Comparing inside EXPECT_TRUE keeps binary data out of the failure message.
    EXPECT_TRUE(content("dst") == t.data) << t.packed;
  }
}

TEST_F(zip_maker_test, files_round_trip_through_sending_and_receiving_makers) {
  struct case_s {
    const char* what;
    std::string data;
    uint64_t packet_size;
  } cases[] = {
      {"empty", "", 4096},
      {"one byte", "a", 4096},
      {"one whole packet", maker_noise(4096, 3), 4096},
      {"packets and a piece", maker_noise(3 * 4096 + 17, 4), 4096},
      {"text", sample_text(200000), 4096},
      {"text and noise", sample_text(70000) + maker_noise(50001, 5) + sample_text(9999), 8192},
      {"odd packet size", maker_noise(10000, 6) + sample_text(10000), 1000},
      {"tiny packets", sample_text(50), 3},
  };
  for (const auto& c : cases) {
    for (bool package : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (package ? ", package source" : ", plain source"));
      put("src", c.data);
      std::string source = "C:/src";
      if (package) {
        // A package of the file made by the maker itself, then sent as it is.
        std::unique_ptr<zip_packets_maker_c> saver(sender("C:/src", c.packet_size, false));
        ASSERT_TRUE(saver->compress_and_save("C:/src.zkgz"));
        source = "C:/src.zkgz";
      }
      // The sender's packet size comes from the package header when there is one.
      std::unique_ptr<zip_packets_maker_c> pm(sender(source, package ? 777 : c.packet_size, package));
      ASSERT_TRUE(pm->is_source_open());
      EXPECT_EQ(pm->get_packet_size(), c.packet_size);
      const auto packets = drain(*pm);
      ASSERT_FALSE(packets.empty());
      EXPECT_TRUE(packets.back().last);
      const std::string stream = joined(packets);
      if (package) {
        // A package must travel byte for byte, with no second header or recompression.
        EXPECT_TRUE(stream == content("src.zkgz"));
      } else {
        uint64_t consumed = 0;
        for (const auto& p : packets) consumed += p.consumed;
        EXPECT_EQ(consumed, c.data.size());
      }
      // Chunks never exceed the limit of a packet, and each packet of the
      // wrapped maker is one chunk.
      uint64_t chunks = 0;
      for (size_t i = 0; i < packets.size(); ++i) {
        const size_t header = i == 0 ? 8 : 0;
        // The 4 is the chunk word: at packet size 4096 the first packet may have 8 + 4096 + 4
        // bytes, later ones 4100.
        EXPECT_LE(packets[i].bytes.size(), header + c.packet_size + 4);
        EXPECT_EQ(chunks_of(packets[i].bytes, header).size(), packets[i].count);
        chunks += packets[i].count;
      }
      // Integer division counts the whole packets and the 1 is the final piece, which may be
      // empty. 4096 bytes at 4096 give 2 chunks, 3 * 4096 + 17 give 4, and an empty file gives 1.
      EXPECT_EQ(chunks, c.data.size() / c.packet_size + 1);

      // Opened with an unrelated size so that the check after delivery shows the receiver took the
      // sender's size from the header.
      std::unique_ptr<zip_packets_maker_c> rm(receiver("C:/dst", 65536));
      ASSERT_TRUE(deliver(*rm, packets));
      EXPECT_EQ(rm->get_packet_size(), c.packet_size);
      rm->finish_write();
      rm->close_source();
      EXPECT_TRUE(content("dst") == c.data);
    }
  }
}

TEST_F(zip_maker_test, packet_shapes) {
  // A source of zero bytes: the header and the empty last chunk.
  put("empty", "");
  std::unique_ptr<zip_packets_maker_c> pm(sender("C:/empty", 65536, false));
  auto packets = drain(*pm);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].bytes, "ZKGZ" + maker_be32(65536) + maker_be32(0x40000000));
  EXPECT_EQ(packets[0].count, 1u);
  EXPECT_EQ(pm->get_buffer_length(), 2 * 65536u + 16);

  // Noise: one stored chunk per packet, exactly at the limit of 65540.
  put("noise", maker_noise(3 * 65536, 7));
  pm.reset(sender("C:/noise", 65536, false));
  packets = drain(*pm);
  // Three full packets of noise plus the empty last chunk. That chunk cannot join the third
  // packet, which is already at its limit.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].bytes.size(), 8 + 65540u);
  EXPECT_EQ(packets[1].bytes.size(), 65540u);
  EXPECT_EQ(packets[2].bytes.size(), 65540u);
  EXPECT_EQ(packets[3].bytes, maker_be32(0x40000000));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].count, 1u);
    EXPECT_EQ(packets[i].consumed, 65536u);
  }

  // Text: many chunks in a packet.
  put("text", sample_text(40 * 65536));
  pm.reset(sender("C:/text", 65536, false));
  packets = drain(*pm);
  // The source makes 40 full chunks and an empty last one. Compressed text is small enough for
  // several to share a packet, so there are fewer packets than chunks.
  EXPECT_GT(packets[0].count, 5u);
  EXPECT_LT(packets.size(), 40u);
}

// Chunks of zeros are tiny; a packet still stands for no more chunks than
// its descriptor's count byte holds, so a resume skips the right number.
TEST_F(zip_maker_test, chunk_count_fits_the_descriptor_and_resume_skips_by_it) {
  const uint64_t ps = 16384;
  // Zeros shrink so far that the chunk count fills before the byte limit does. The noise in the
  // middle has 5 bytes over a whole packet, which shifts what follows off the packet boundary and
  // leaves a short final piece: 502 chunks in all.
  const std::string data = std::string(300 * ps, '\0') + maker_noise(ps + 5, 8) + std::string(200 * ps, '\0');
  put("zeros", data);
  std::unique_ptr<zip_packets_maker_c> saver(sender("C:/zeros", ps, false));
  ASSERT_TRUE(saver->compress_and_save("C:/zeros.zkgz"));
  for (bool package : {false, true}) {
    SCOPED_TRACE(package ? "package source" : "plain source");
    const std::string source = package ? "C:/zeros.zkgz" : "C:/zeros";
    std::unique_ptr<zip_packets_maker_c> pm(sender(source, ps, package));
    const auto all = drain(*pm);
    bool full = false;
    for (const auto& p : all) full = full || p.count == zip_packets_maker_c::max_chunks_per_packet;
    // Guards the test itself: if no packet reached the maximum count, the limit would not have
    // been exercised.
    EXPECT_TRUE(full);

    // The first transfer breaks after two packets; the receiver keeps its maker.
    std::unique_ptr<zip_packets_maker_c> rm(receiver("C:/out", ps));
    pm.reset(sender(source, ps, package));
    const auto first = drain(*pm, 2);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_TRUE(deliver(*rm, first));
    // The sum is in chunks, not packets; skipping by 2 here would resend most of what had arrived.
    const uint64_t received = first[0].count + first[1].count;

    // The resumed sender skips what arrived and sends no header again.
    pm.reset(sender(source, ps, package));
    EXPECT_GT(pm->skip_packets(received), 0u);
    const auto rest = drain(*pm);
    ASSERT_FALSE(rest.empty());
    EXPECT_NE(rest[0].bytes.substr(0, 4), "ZKGZ");
    // The same receiver goes on, since it has already read the header that the resumed stream
    // leaves out.
    ASSERT_TRUE(deliver(*rm, rest));
    rm->close_source();
    EXPECT_TRUE(content("out") == data);
  }
}

// A wrapped packet longer than the limit still travels, alone, so no packet
// is empty; an empty first packet of a resumed transfer would end it.
TEST_F(zip_maker_test, oversized_wrapped_packets_go_alone) {
  const uint64_t ps = 1000;
  const std::string data = maker_noise(5 * (ps + 24) + 10, 11);
  for (uint64_t skip : {0, 2}) {
    SCOPED_TRACE(skip);
    zip_packets_maker_c pm(new wide_maker_c(data, ps), false);
    pm.skip_packets(skip);
    const auto packets = drain(pm);  // checks that every packet holds a chunk
    // 5130 bytes in steps of 1024 make 6 packets. Skipping 2 starts at byte 2048 and leaves 3082
    // bytes, which make 4.
    EXPECT_EQ(packets.size(), 6 - skip);
    EXPECT_EQ(packets[0].count, 1u);
  }
}

// A content map travels compressed and is written back through the
// receiver's content-map maker.
TEST_F(zip_maker_test, content_map_round_trips_compressed) {
  const std::string src = sample_text(300000) + maker_noise(20000, 12);
  put("x.db", src);
  plain_map_c map;
  // The ranges cover bytes 0 to 5000, 100000 to 250000 and 300000 to 320000, the last being
  // exactly the noise at the end of the file. The gaps between them must not be transferred.
  map.source_name() << "C:/x.db";
  map.add_entry(0, 5000);
  map.add_entry(100000, 150000);
  map.add_entry(300000, 20000);
  ASSERT_TRUE(map.open_cm_source_file_for_read());
  cont_map_packets_maker_creator_c creator(&map, true, false);
  zip_packets_maker_c pm(creator.create_packets_maker(65536), false);
  EXPECT_TRUE(pm.is_cont_map_packets());
  const auto packets = drain(pm);

  // A target of full size filled with dashes makes any write outside the mapped ranges visible.
  put("y.db", std::string(src.size(), '-'));
  // No entries are added here, so the ranges have to arrive with the packets. This map is on the
  // heap and goes with true as the creator's last argument, while the stack map above goes with
  // false; keep those pairs together.
  auto* rmap = new plain_map_c;
  rmap->source_name() << "C:/y.db";
  cont_map_packets_maker_creator_c rcreator(rmap, false, true);
  zip_packets_maker_c rm(rcreator.create_packets_maker(65536), false);
  ASSERT_TRUE(rm.is_source_open());
  ASSERT_TRUE(deliver(rm, packets));
  rm.finish_write();
  EXPECT_TRUE(rm.close_source());
  std::string expected(src.size(), '-');
  expected.replace(0, 5000, src.substr(0, 5000));
  expected.replace(100000, 150000, src.substr(100000, 150000));
  expected.replace(300000, 20000, src.substr(300000, 20000));
  EXPECT_TRUE(content("y.db") == expected);
}

// Unlike a real resume, a skip of zero must leave the header in the first packet, because the
// receiver has seen nothing yet.
TEST_F(zip_maker_test, skip_of_nothing_changes_nothing) {
  put("src", sample_text(10000));
  std::unique_ptr<zip_packets_maker_c> pm(sender("C:/src", 4096, false));
  EXPECT_EQ(pm->skip_packets(0), 0u);
  const auto packets = drain(*pm);
  EXPECT_EQ(packets[0].bytes.substr(0, 4), "ZKGZ");
}

TEST_F(zip_maker_test, bad_received_packets_are_refused) {
  const std::string header = "ZKGZ" + maker_be32(4096);
  std::string packed(200, 0);
  uLongf packed_len = packed.size();
  const std::string big(8000, 'b');  // inflates beyond the room for 4096-byte packets
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len,
                      reinterpret_cast<const Bytef*>(big.data()), big.size(), 9),
            Z_OK);
  // Trimmed to the true compressed length, because this size goes into the chunk word of the last
  // case.
  packed.resize(packed_len);
  // The cases with a bad header still carry a well-formed chunk, 0x40000001 and "x", so the
  // refusal can come only from the header. The others have a good header and spoil the chunk, such
  // as a word claiming 100 bytes with 10 present.
  struct case_s {
    const char* what;
    std::string packet;
  } cases[] = {
      {"shorter than a header", "ZKGZ" + std::string(3, '\0')},
      {"unknown magic", "ABCD" + maker_be32(4096) + maker_be32(0x40000001) + "x"},
      {"zero chunk length", "ZKGZ" + maker_be32(0) + maker_be32(0x40000001) + "x"},
      {"huge chunk length", "ZKGZ" + maker_be32(0x7FFFFFFF) + maker_be32(0x40000001) + "x"},
      {"stored chunk past the end", header + maker_be32(100) + std::string(10, 'a')},
      {"compressed chunk past the end", header + maker_be32(0x80000000u | 100) + std::string(10, 'a')},
      {"forged length word", header + maker_be32(0x3FFFFFFF) + std::string(10, 'a')},
      {"cut chunk word", header + std::string(2, '\0')},
      {"compressed garbage", header + maker_be32(0x80000000u | 8) + "garbage!"},
      {"inflates too far", header + maker_be32(0x80000000u | uint32_t(packed.size())) + packed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<zip_packets_maker_c> rm(receiver("C:/dst", 4096));
    EXPECT_FALSE(rm->process_received_packet(c.packet.data(), c.packet.size()));
    uint32_t code = 0;
    EXPECT_EQ(rm->get_error(&code), base_packets_maker_c::err_internal);
    rm->close_source();
    // A refused packet must not leave part of its data in the target.
    EXPECT_EQ(content("dst").size(), 0u);
  }

  // Without a header seen (a receiver moved on by a skip), packets are refused.
  std::unique_ptr<zip_packets_maker_c> rm(receiver("C:/dst", 4096));
  rm->skip_packets(1);
  // A well-formed last chunk of one byte, so the absent header is the sole reason to refuse it.
  const std::string stored = maker_be32(0x40000001) + "x";
  EXPECT_FALSE(rm->process_received_packet(stored.data(), stored.size()));
  EXPECT_EQ(rm->get_error(nullptr), base_packets_maker_c::err_internal);
}

TEST_F(zip_maker_test, bad_package_sources_are_refused) {
  // Not a package: kind 4, source closed.
  put("plain.txt", "just some text, no header");
  std::string trace;
  std::unique_ptr<zip_packets_maker_c> pm;
  // The header is checked while the maker is being constructed, so the capture has to surround the
  // construction.
  trace = captured_trace([&] { pm.reset(sender("C:/plain.txt", 4096, true)); });
  EXPECT_NE(trace.find("File C:/plain.txt doesn't fit zk zip format"), std::string::npos) << trace;
  EXPECT_EQ(pm->get_error(nullptr), base_packets_maker_c::err_not_package);
  EXPECT_FALSE(pm->is_source_open());

  // A chunk word longer than any chunk of the header's length, with the bytes
  // there, is refused before it is read.
  put("forged.zkgz", "ZKGZ" + maker_be32(1000) + maker_be32(6000) + std::string(6000, 'f') + maker_be32(0x40000000));
  pm.reset(sender("C:/forged.zkgz", 4096, true));
  // Opening succeeds because the header is good; the forged word of 6000 against a length of 1000
  // is found when the first packet is read.
  ASSERT_TRUE(pm->is_source_open());
  std::vector<char> buffer(pm->get_buffer_length());
  uint64_t n = buffer.size(), consumed = 0;
  uint32_t count = 0;
  bool last = false;
  EXPECT_FALSE(pm->get_next_packet(buffer.data(), &n, &last, &count, &consumed));
  EXPECT_EQ(pm->get_error(nullptr), base_packets_maker_c::err_internal);

  // A package cut short in a chunk.
  put("cut.zkgz", "ZKGZ" + maker_be32(1000) + maker_be32(500) + std::string(100, 'c'));
  pm.reset(sender("C:/cut.zkgz", 4096, true));
  // The buffer can be reused because both packages declare a length of 1000. The room is set again
  // since the earlier call may have changed it. The word promises 500 bytes and 100 follow.
  n = buffer.size();
  EXPECT_FALSE(pm->get_next_packet(buffer.data(), &n, &last, &count, &consumed));
}

TEST_F(zip_maker_test, short_buffer_fails_with_its_trace) {
  put("src", "abc");
  std::unique_ptr<zip_packets_maker_c> pm(sender("C:/src", 4096, false));
  // One byte short of the required length is refused even though three bytes of source would fit
  // easily: the room is judged against get_buffer_length(), not against the data.
  std::vector<char> buffer(pm->get_buffer_length() - 1);
  uint64_t n = buffer.size(), consumed = 0;
  uint32_t count = 0;
  bool last = false;
  const std::string trace = captured_trace([&] {
    EXPECT_FALSE(pm->get_next_packet(buffer.data(), &n, &last, &count, &consumed));
  });
  EXPECT_NE(trace.find("Unable to prepare packets for zipped file C:/src, no buffer space"), std::string::npos)
      << trace;
  EXPECT_EQ(pm->get_error(nullptr), base_packets_maker_c::err_internal);
}

TEST_F(zip_maker_test, compress_and_save_writes_a_package) {
  const std::string data = sample_text(100000) + maker_noise(30000, 9);
  put("src", data);
  std::unique_ptr<zip_packets_maker_c> pm(sender("C:/src", 65536, false));
  ASSERT_TRUE(pm->compress_and_save("C:/src.zkgz"));
  // Unpacking with the separate zlib class checks the saved file without going through the
  // receiving maker.
  zlib_zk_c zk;
  utl_stream_c out;
  out << "C:/back";
  ASSERT_TRUE(zk.uncompress("C:/src.zkgz", &out));
  EXPECT_TRUE(content("back") == data);

  std::string trace = captured_trace([&] {
    std::unique_ptr<zip_packets_maker_c> saver(sender("C:/src", 65536, false));
    EXPECT_FALSE(saver->compress_and_save("C:/no/such/dir/x.zkgz"));
  });
  EXPECT_NE(trace.find("Unable to open file C:/no/such/dir/x.zkgz, err="), std::string::npos) << trace;

  trace = captured_trace([&] {
    // Constructing a maker on a missing file does not fail by itself; the save reports it, and its
    // trace names the target file rather than the source.
    std::unique_ptr<zip_packets_maker_c> saver(sender("C:/missing", 65536, false));
    EXPECT_FALSE(saver->compress_and_save("C:/y.zkgz"));
  });
  EXPECT_NE(trace.find("Unable to write into file C:/y.zkgz, source is not open"), std::string::npos) << trace;
}

}  // namespace
