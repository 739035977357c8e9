// File frames as bytes: what a sending connection writes, and what a
// receiving connection makes of frames written by hand.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_transfer_helpers.h"
#include "trace_capture.h"
#include "transport/zknet_thread_pool.h"

namespace {

// A connection and the raw other end of its stream.
struct raw_peer_s {
  // Members are destroyed in reverse order, so the connection d goes before the link whose other
  // end it was attached to.
  loopback_pair_s link;
  std::unique_ptr<xfer_duplex_c> d{new xfer_duplex_c};
  int fd;
  explicit raw_peer_s(uint64_t chunk = 65536, bool own_thread = true) {
    // The socket object s lives only until the constructor ends, so d has to take over what it
    // needs from it during the attach call.
    std::unique_ptr<zknet_socket_c> s(make_connection(link.take_b(), chunk));
    d->attach_accepted_socket(s.get(), own_thread, false, 1, true);
    fd = link.a;
  }
  bool write(const std::string& bytes) { return raw_write(fd, bytes.data(), bytes.size()); }
  bool write_header(const zknet_header_c& h) {
    unsigned char bytes[64];
    h.serialize_to(bytes);
    return raw_write(fd, bytes, zknet_header_c::serialized_sizeof());
  }
  bool read(size_t n, std::string& out) {
    out.assign(n, '\0');
    // Frames without a description or packet call this with n = 0. That counts as success with an
    // empty string and leaves the stream untouched.
    return n == 0 || raw_read(fd, out.data(), n);
  }
  // False has two meanings here: the stream gave fewer bytes than a header takes, or the bytes
  // came but did not parse as a header.
  bool read_header(zknet_header_c& h) {
    std::string bytes;
    return read(zknet_header_c::serialized_sizeof(), bytes) &&
           h._serialize_from(reinterpret_cast<const unsigned char*>(bytes.data()));
  }
  // True when nothing arrives within ms.
  bool quiet(int ms) {
    // Only a timeout makes poll return 0. Waiting bytes and a closed peer both give a positive
    // result, so a stream that has ended is not quiet.
    pollfd pf{fd, POLLIN, 0};
    return poll(&pf, 1, ms) == 0;
  }
};

// Builds a frame that has no header: a four-byte big-endian descriptor with count and length, then
// the packet. It is padded with zeros to 39 bytes, the size of a header, so a reader can take 39
// bytes before it knows which kind of frame it has. "abc" gives 4 + 3 = 7 bytes and 32 zeros; 35
// bytes fill the block exactly; 36 make 40 bytes with no padding.
std::string middle_packet(const std::string& packet, uint32_t count = 1) {
  std::vector<unsigned char> out;
  be32(out, zknet_header_c::make_packet_desc(count, static_cast<uint32_t>(packet.size())));
  std::string bytes(out.begin(), out.end());
  bytes += packet;
  if (bytes.size() < 39) bytes.append(39 - bytes.size(), '\0');
  return bytes;
}

// Despite its name this also builds closing and abort headers. Frames of one transfer share h_id,
// so callers pass the same one again, with description 0 because only the opening header carries a
// description. With last set on the opening header, the file is a single frame.
zknet_header_c first_header(uint32_t h_id, size_t description, size_t packet, bool last) {
  zknet_header_c h(true, 26, description, true);
  h.h_id = h_id;
  h.packet_desc = zknet_header_c::make_packet_desc(1, static_cast<uint32_t>(packet));
  if (last) h.flags |= zknet_flag_last;
  return h;
}

using wire_test = xfer_fixture;

// --- what a sender writes ---

TEST_F(wire_test, a_sender_writes_headers_only_around_the_file) {
  struct piece_s {
    bool header;
    uint32_t length;  // packet bytes
    size_t wire;      // bytes on the channel after a header, or with the descriptor
    bool operator==(const piece_s& o) const { return header == o.header && length == o.length && wire == o.wire; }
  };
  // The expected pieces follow from size and chunk: 106 bytes in chunks of 35 are 35 + 35 + 35 +
  // 1. The first and the last packet travel behind headers and those between behind bare
  // descriptors, so a file of two packets has no bare one.
  struct case_s {
    uint64_t chunk;
    size_t size;
    std::vector<piece_s> pieces;
  } cases[] = {
      {64, 10, {{true, 10, 10}}},                                       // one packet: one frame
      {64, 100, {{true, 64, 64}, {true, 36, 36}}},                      // two: first and last, no middle
      {35, 106, {{true, 35, 35}, {false, 35, 39}, {false, 35, 39}, {true, 1, 1}}},  // 4 + 35 = 39, no padding
      {36, 109, {{true, 36, 36}, {false, 36, 40}, {false, 36, 40}, {true, 1, 1}}},  // 40: one byte after the block
      {10, 25, {{true, 10, 10}, {false, 10, 39}, {true, 5, 5}}},                    // padded with zeros
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("chunk " + std::to_string(c.chunk) + ", size " + std::to_string(c.size));
    raw_peer_s peer(c.chunk);
    const std::string bytes = noise(c.size, static_cast<uint32_t>(c.size));
    put_file(path("src"), bytes);
    send_file_data_c file;
    describe(file, "w");
    regular_packets_maker_creator1_c creator(path("src").c_str(), true, 0, false);
    // The peer never writes an acknowledgement in this test, so the call has to return zknet_ok
    // without waiting for one.
    ASSERT_EQ(peer.d->send_file_asynch(&creator, &file), zknet_ok);

    std::vector<piece_s> pieces;
    std::string content, block;
    bool last = false;
    // The limit of ten ends the loop if the last flag never comes; the longest case has four
    // pieces.
    while (!last && pieces.size() < 10) {
      // Both kinds of frame are at least 39 bytes long, so this read never runs into the next
      // frame. Whether the block parses as a header then decides how the rest is read.
      ASSERT_TRUE(peer.read(39, block));
      zknet_header_c h;
      if (h._serialize_from(reinterpret_cast<const unsigned char*>(block.data()))) {
        EXPECT_EQ(h.h_id, file.last_h_id);
        EXPECT_EQ(h.app_id, 26u);
        // With the last flag masked out, the opening and the closing header must carry the same
        // flags.
        EXPECT_EQ(h.flags & ~uint32_t(zknet_flag_last), 0x041u);
        // The description goes out once, behind the first header. Later headers must announce zero
        // bytes, or the read below would take packet bytes for a description.
        EXPECT_EQ(h.pack_len, pieces.empty() ? file.get_size() : 0u);
        std::string description, packet;
        ASSERT_TRUE(peer.read(h.pack_len, description));
        const uint32_t n = zknet_header_c::packet_desc_length(h.packet_desc);
        EXPECT_EQ(zknet_header_c::packet_desc_count(h.packet_desc), 1u);
        ASSERT_TRUE(peer.read(n, packet));
        content += packet;
        pieces.push_back({true, n, n});
        last = h.test_flag(zknet_flag_last);
      } else {
        const uint32_t desc = rd32(reinterpret_cast<const unsigned char*>(block.data()));
        const uint32_t n = zknet_header_c::packet_desc_length(desc);
        std::string rest;
        // The block already holds the descriptor and up to 35 packet bytes. For n = 36 one more
        // byte is on the stream, 4 + 36 - 39; for n = 35 nothing is left to read.
        if (4 + n > 39) {
          ASSERT_TRUE(peer.read(4 + n - 39, rest));
        }
        const std::string whole = block + rest;
        // Taking exactly n bytes after the descriptor keeps the padding out of the content
        // compared below.
        content += whole.substr(4, n);
        if (4 + n < 39) {
          EXPECT_EQ(whole.substr(4 + n), std::string(35 - n, '\0'));
        }
        pieces.push_back({false, n, whole.size()});
      }
    }
    std::string seen;
    for (const auto& p : pieces) seen += (p.header ? "H" : "M") + std::to_string(p.length) + "/" + std::to_string(p.wire) + " ";
    EXPECT_TRUE(pieces == c.pieces) << seen;
    EXPECT_EQ(content, bytes);
    EXPECT_TRUE(peer.quiet(50));
    // The file counts every byte it put on the channel.
    size_t wire = 0;
    // A header piece records only its packet, so its 39 header bytes are added here; the wire size
    // of a middle piece already includes descriptor and padding. For 25 bytes in chunks of 10 this
    // gives 49 + 39 + 44 = 132, before the description is added once.
    for (const auto& p : pieces) wire += p.header ? 39 + p.wire : p.wire;
    wire += file.get_size();
    EXPECT_EQ(peer.d->traffic_data().statistics()->sent_file_bytes, wire);
  }
}

TEST_F(wire_test, a_resending_sender_asks_first_and_starts_after_the_packets_the_peer_has) {
  // A well-formed answer is five bytes: the number of packets held, big-endian, and a byte that is
  // nonzero once the file is complete. The lengths are given explicitly because the strings
  // contain zero bytes. A count of 2 with chunks of 64 starts the sender at offset 128, while an
  // empty or a three-byte answer starts it at 0. The file of 330 bytes has only six packets, so a
  // count of 100 cannot belong to it, and the resumed id is then 0.
  struct case_s {
    std::string answer;  // reply to the query
    bool sends;
    size_t first_offset;  // source offset of the first frame's packet
    const char* traced;
    uint32_t resumed = 0x1234;  // the first frame's resumed_h_id
  } cases[] = {
      {std::string("\0\0\0\2\0", 5), true, 2 * 64, "is to be resent to rm.IP=127.0.0.1 with 2 skipped packets"},
      {"", true, 0, "Obtained request to resend file w, ID=26"},
      {std::string("\0\0\1", 3), true, 0, "Badly formatted reply recieved for resent file w, ID=26"},
      {std::string("\0\0\0\0\1", 5), false, 0, "File w, ID=26 is already completely received by rm.IP=127.0.0.1"},
      // More packets than the file has: the peer's copy is of another file.
      {std::string("\0\0\0\x64\0", 5), true, 0, "holds 100 packets, more than its 330 bytes; it is sent whole", 0},
  };
  const std::string bytes = noise(5 * 64 + 10, 9);
  put_file(path("src"), bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traced);
    raw_peer_s peer(64);
    send_file_data_c file;
    describe(file, "w");
    // An id from an earlier attempt is what turns the same send call into a resend that opens with
    // a query.
    file.last_h_id = 0x1234;
    regular_packets_maker_creator1_c creator(path("src").c_str(), true, 0, false);
    int32_t code = -1;
    std::string trace = captured_trace_all_levels([&] {
      // The send needs its own thread: it waits for the answer that this thread writes below, and
      // would block the test if called directly.
      std::thread sender([&] { code = peer.d->send_file_asynch(&creator, &file); });
      zknet_header_c query;
      std::string data;
      ASSERT_TRUE(peer.read_header(query));
      ASSERT_TRUE(peer.read(query.pack_len, data));
      EXPECT_EQ(query.app_id, 0xFFFFFFFFu);
      EXPECT_EQ(query.flags, 0x0C2u);
      // The query's data is the earlier id, 0x1234, as four big-endian bytes.
      EXPECT_EQ(data, std::string("\0\0\x12\x34", 4));
      zknet_header_c answer = zknet_header_c::ack_for(query);
      // The header must announce the real length of the answer, as the sender can tell the empty,
      // short and full forms apart only by it.
      answer.pack_len = c.answer.size();
      ASSERT_TRUE(peer.write_header(answer));
      ASSERT_TRUE(peer.write(c.answer));
      sender.join();
    });
    EXPECT_EQ(code, zknet_ok);
    EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
    // When the peer has the whole file, the send still reports success, but it keeps the old id
    // and writes no frame after the query.
    if (!c.sends) {
      EXPECT_EQ(file.last_h_id, 0x1234u);
      EXPECT_TRUE(peer.quiet(50));
      continue;
    }
    zknet_header_c first;
    std::string description, packet;
    ASSERT_TRUE(peer.read_header(first));
    // Two ids are in play: resumed_h_id names the broken transfer, and h_id is the one this
    // attempt stored in the file's last_h_id.
    EXPECT_EQ(first.resumed_h_id, c.resumed);
    EXPECT_EQ(first.h_id, file.last_h_id);
    ASSERT_TRUE(peer.read(first.pack_len, description));
    ASSERT_TRUE(peer.read(zknet_header_c::packet_desc_length(first.packet_desc), packet));
    EXPECT_EQ(packet, bytes.substr(c.first_offset, 64));
  }
}

// --- what a receiver makes of frames ---

TEST_F(wire_test, an_empty_file_is_one_frame_and_is_acknowledged) {
  raw_peer_s peer;
  peer.d->destination = path("in/empty");
  // One header is both first and last and announces a packet of length 0, so only the description
  // follows it.
  ASSERT_TRUE(peer.write_header(first_header(100, 4, 0, true)));
  ASSERT_TRUE(peer.write("desc"));
  zknet_header_c ack;
  ASSERT_TRUE(peer.read_header(ack));
  EXPECT_EQ(ack.flags, 0x04Du);
  EXPECT_EQ(ack.h_id, 100u);
  EXPECT_EQ(ack.pack_len, 0u);
  EXPECT_EQ(ack.error_code, 0u);
  // The acknowledgement can reach this side before the connection has counted the file, so the
  // count is waited for.
  ASSERT_TRUE(ha_test::wait_for([&] { return peer.d->files_seen() == 1; }));
  EXPECT_EQ(peer.d->last_file().description, "desc");
  std::ifstream in(path("in/empty"), std::ios::binary);
  // The file has to exist: an empty text alone need not show that it was created.
  EXPECT_TRUE(in.good());
  EXPECT_EQ(file_text(path("in/empty")), "");
}

TEST_F(wire_test, middle_packets_short_and_long_are_joined_in_order) {
  raw_peer_s peer;
  peer.d->destination = path("in/x");
  // The sizes lie around the 39-byte block: 3 bytes need padding, 35 fill it, and 36 and 300 go
  // past it.
  const std::string a = "0123456789", b = noise(35, 2), c = noise(36, 3), d = noise(300, 4), e = "tail!";
  ASSERT_TRUE(peer.write_header(first_header(200, 1, a.size(), false)));
  ASSERT_TRUE(peer.write("D" + a));
  ASSERT_TRUE(peer.write(middle_packet("abc")));
  ASSERT_TRUE(peer.write(middle_packet(b)));
  // The descriptor claims two packets for one run of bytes, which shows that the receiver adds up
  // the claimed counts and not the frames.
  ASSERT_TRUE(peer.write(middle_packet(c, 2)));
  ASSERT_TRUE(peer.write(middle_packet("")));  // an empty packet changes nothing
  ASSERT_TRUE(peer.write(middle_packet(d)));
  // A command between the packets is answered on the way.
  zknet_header_c command(false, 5, 2, true);
  ASSERT_TRUE(peer.write_header(command));
  ASSERT_TRUE(peer.write("hi"));
  zknet_header_c last = first_header(200, 0, e.size(), true);
  last.pack_len = 0;
  ASSERT_TRUE(peer.write_header(last));
  ASSERT_TRUE(peer.write(e));

  zknet_header_c h1, h2;
  ASSERT_TRUE(peer.read_header(h1));
  ASSERT_TRUE(peer.read_header(h2));
  if (h1.is_file_ack()) std::swap(h1, h2);  // the answers may leave in either order
  EXPECT_TRUE(h1.is_command_ack());
  EXPECT_EQ(h1.h_id, command.h_id);
  EXPECT_TRUE(h2.is_file_ack());
  EXPECT_EQ(h2.h_id, 200u);
  ASSERT_TRUE(ha_test::wait_for([&] { return peer.d->files_seen() == 1; }));
  EXPECT_EQ(file_text(path("in/x")), a + "abc" + b + c + d + e);
  received_file_data_c* r = peer.d->record_of(200);
  ASSERT_NE(r, nullptr);
  // The sum is 1 for the opening frame, 1 for "abc", 1 for b, 2 for c, 1 for d and 1 for the
  // closing frame. The empty packet adds nothing, although its descriptor says 1.
  EXPECT_EQ(r->packets_received, 7u);  // the counts of the descriptors
  EXPECT_TRUE(r->complete);
}

// The same stream in small pieces, each taken by the receiver before the next
// is written: a pooled receiver keeps what it has of a frame or a packet
// between its runs.
TEST_F(wire_test, a_file_in_small_pieces_arrives_whole) {
  const std::string a = "0123456789", b = noise(35, 2), c = noise(36, 3), d = noise(300, 4), e = "tail!";
  auto header_bytes = [](const zknet_header_c& h) {
    unsigned char bytes[64];
    h.serialize_to(bytes);
    return std::string(reinterpret_cast<const char*>(bytes), zknet_header_c::serialized_sizeof());
  };
  zknet_header_c command(false, 5, 2, true);
  zknet_header_c last = first_header(200, 0, e.size(), true);
  last.pack_len = 0;
  // The frames total 557 bytes. In pieces of 13 the first header takes exactly three, but the 11
  // bytes after it do not fill a fourth, so the next packet's descriptor begins inside a piece.
  const std::string stream = header_bytes(first_header(200, 1, a.size(), false)) + "D" + a + middle_packet("abc") +
                             middle_packet(b) + middle_packet(c, 2) + middle_packet(d) + header_bytes(command) +
                             "hi" + header_bytes(last) + e;
  struct row_s {
    const char* name;
    bool own_thread;
    size_t piece;
  } rows[] = {{"pooled, 1 byte", false, 1}, {"pooled, 13 bytes", false, 13}, {"own thread, 13 bytes", true, 13}};
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    raw_peer_s peer(65536, r.own_thread);
    // Each row writes to a file of its own, so what an earlier row left behind cannot satisfy the
    // comparison.
    const std::string name = path(std::string("in/pieces_") + std::to_string(r.piece) + (r.own_thread ? "_own" : ""));
    peer.d->destination = name;
    const int fd = peer.d->socket().single_stream()->handle();
    for (size_t at = 0; at < stream.size(); at += r.piece) {
      ASSERT_TRUE(peer.write(stream.substr(at, r.piece)));
      // Without this wait the pieces could pile up in the socket buffer, and the receiver would
      // read whole frames at once.
      ASSERT_TRUE(taken_by_peer(peer.fd, fd));
    }
    zknet_header_c h1, h2;
    ASSERT_TRUE(peer.read_header(h1));
    ASSERT_TRUE(peer.read_header(h2));
    if (h1.is_file_ack()) std::swap(h1, h2);
    EXPECT_TRUE(h1.is_command_ack());
    EXPECT_EQ(h1.h_id, command.h_id);
    EXPECT_TRUE(h2.is_file_ack());
    EXPECT_EQ(h2.h_id, 200u);
    ASSERT_TRUE(ha_test::wait_for([&] { return peer.d->files_seen() == 1; }));
    EXPECT_EQ(file_text(name), a + "abc" + b + c + d + e);
    EXPECT_TRUE(peer.d->is_connected());
  }
}

// More pooled receivers than the pool has workers, each inside a file whose
// next packet comes a byte at a time, leave another peer's commands alone: a
// file being received holds no worker between its bytes.
TEST_F(wire_test, trickling_files_hold_no_worker) {
  const size_t hs = zknet_header_c::serialized_sizeof();
  auto header_bytes = [hs](const zknet_header_c& h) {
    unsigned char bytes[64];
    h.serialize_to(bytes);
    return std::string(reinterpret_cast<const char*>(bytes), hs);
  };
  // The opening frame lacks the last flag, so each receiver is left with an open file, expecting
  // more.
  const std::string start = header_bytes(first_header(200, 1, 10, false)) + "D" + noise(10, 5);
  // At one byte every two milliseconds or more, these 60004 bytes take at least two minutes, so
  // the packet stays unfinished while the commands are exchanged.
  const std::string next = middle_packet(noise(60000, 6));
  std::vector<std::unique_ptr<raw_peer_s>> slow;
  for (size_t i = 0; i < zknet_thread_pool_c::max_threads + 10; ++i) {
    slow.emplace_back(new raw_peer_s(65536, false));
    slow.back()->d->destination = path("in/trickle_" + std::to_string(i));
    ASSERT_TRUE(slow.back()->write(start));
  }
  // Each receiver has its file open before the next packet begins.
  for (auto& p : slow) ASSERT_TRUE(taken_by_peer(p->fd, p->d->socket().single_stream()->handle()));
  std::atomic<bool> stop{false};
  std::atomic<size_t> rounds{0};
  std::thread trickle([&] {
    for (size_t at = 0; !stop && at < next.size(); ++at) {
      for (auto& p : slow)
        if (!raw_write(p->fd, &next[at], 1)) return;
      // A round counts only after every slow peer has been sent its byte. Waiting for more than
      // eight rounds therefore means that each has been sent the descriptor and some of the
      // packet.
      ++rounds;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  ASSERT_TRUE(ha_test::wait_for([&] { return rounds.load() > 8; }));

  // This connection is pooled too, so its commands need a worker from the pool that the slow
  // receivers share.
  raw_peer_s fresh(65536, false);
  const zknet_header_c command(false, 5, 2, true);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(fresh.write(header_bytes(command) + "hi"));
    // raw_read gives up after ten seconds without a byte.
    zknet_header_c ack;
    ASSERT_TRUE(fresh.read_header(ack));
    EXPECT_TRUE(ack.is_command_ack());
  }
  stop = true;
  // The thread writes through the elements of slow, so it has to finish before they are destroyed.
  trickle.join();
  for (auto& p : slow) {
    EXPECT_TRUE(p->d->is_connected());
    EXPECT_EQ(p->d->files_seen(), 0u);
  }
}

TEST_F(wire_test, another_files_header_in_the_middle_ends_receiving_with_22) {
  raw_peer_s peer;
  peer.d->destination = path("in/x");
  std::string trace = captured_trace([&] {
    ASSERT_TRUE(peer.write_header(first_header(300, 1, 4, false)));
    ASSERT_TRUE(peer.write("Dabcd"));
    ASSERT_TRUE(peer.write(middle_packet("efgh")));
    // The foreign header differs in both h_id and app_id from the file being received, and arrives
    // where a middle packet or that file's own closing header could come.
    zknet_header_c foreign = first_header(301, 0, 0, false);
    foreign.app_id = 9;
    foreign.flags = 0x041;
    foreign.packet_desc = 0;
    ASSERT_TRUE(peer.write_header(foreign));
    // The wait stays inside the capture, so that what the connection traces up to its end is
    // recorded.
    ASSERT_TRUE(ha_test::wait_for([&] { return !peer.d->is_connected(); }));
  });
  int32_t err = 0;
  peer.d->socket().get_error(&err);
  EXPECT_EQ(err, zknet_file_receive_stopped);
  EXPECT_EQ(peer.d->errors_seen(), (std::vector<int32_t>{22}));
  // The two packets are "abcd" from the opening frame and "efgh" from the middle one.
  EXPECT_NE(trace.find("During receiving file " + path("in/x") +
                       ", ID=26, #packs=2 from 127.0.0.1 appeared file_header with ID=9"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("The appeared file_header buffer is 5A 4B 5A 6F 70 61 02 00 00 00 41 00 00 01 2D "),
            std::string::npos)
      << trace;
  // No error acknowledgement went out: the stream ends without another frame.
  std::string rest;
  EXPECT_FALSE(peer.read(1, rest));
  EXPECT_EQ(peer.d->files_seen(), 0u);
}

TEST_F(wire_test, an_abort_frame_is_reported_as_21_without_an_answer) {
  raw_peer_s peer;
  peer.d->destination = path("in/x");
  ASSERT_TRUE(peer.write_header(first_header(400, 1, 4, false)));
  ASSERT_TRUE(peer.write("Dabcd"));
  ASSERT_TRUE(peer.write(middle_packet("efgh")));
  // The abort names the transfer by its h_id, 400, and carries neither a description nor a packet.
  zknet_header_c abort = first_header(400, 0, 0, false);
  abort.flags |= zknet_flag_aborted | zknet_flag_last;
  abort.pack_len = 0;
  abort.packet_desc = 0;
  ASSERT_TRUE(peer.write_header(abort));
  ASSERT_TRUE(ha_test::wait_for([&] { return !peer.d->errors_seen().empty(); }));
  EXPECT_EQ(peer.d->errors_seen(), (std::vector<int32_t>{21}));

  // The connection goes on; the only frame that comes back answers the command.
  zknet_header_c command(false, 5, 0, true);
  ASSERT_TRUE(peer.write_header(command));
  zknet_header_c answer;
  // Frames are read in order, so an answer to the abort would have shown up here or broken the
  // quiet check below.
  ASSERT_TRUE(peer.read_header(answer));
  EXPECT_TRUE(answer.is_command_ack());
  EXPECT_TRUE(peer.quiet(100));

  // The record waits for the resume with what was written.
  received_file_data_c* r = peer.d->record_of(400);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->packets_received, 2u);
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(file_text(path("in/x")), "abcdefgh");

  // The resume names it and goes on at its end.
  zknet_header_c resume = first_header(401, 1, 4, true);
  resume.resumed_h_id = 400;
  ASSERT_TRUE(peer.write_header(resume));
  ASSERT_TRUE(peer.write("Dijkl"));
  zknet_header_c ack;
  ASSERT_TRUE(peer.read_header(ack));
  EXPECT_TRUE(ack.is_file_ack());
  EXPECT_FALSE(ack.test_flag(zknet_flag_error));
  EXPECT_EQ(ack.h_id, 401u);
  // The file is read right after the acknowledgement with no wait, so the receiver must have
  // written the bytes before it answers.
  EXPECT_EQ(file_text(path("in/x")), "abcdefghijkl");
}

TEST_F(wire_test, a_resume_under_another_kind_is_a_new_file) {
  raw_peer_s peer;
  // The destination depends on the description, so the second transfer can be told from a
  // continuation of the first by where its bytes land.
  peer.d->destination_of = [&](const std::string& d) { return path(d == "D" ? "in/x" : "in/y"); };
  ASSERT_TRUE(peer.write_header(first_header(700, 1, 4, false)));
  ASSERT_TRUE(peer.write("Dabcd"));
  zknet_header_c abort = first_header(700, 0, 0, false);
  abort.flags |= zknet_flag_aborted | zknet_flag_last;
  abort.pack_len = 0;
  abort.packet_desc = 0;
  ASSERT_TRUE(peer.write_header(abort));
  ASSERT_TRUE(ha_test::wait_for([&] { return !peer.d->errors_seen().empty(); }));

  // It names the broken transfer but is of another kind: announced (and so
  // admitted) and written as a file of its own.
  zknet_header_c resume = first_header(701, 1, 4, true);
  resume.resumed_h_id = 700;
  // The kind is the app_id: first_header gives 26, and 27 here is enough for resumed_h_id not to
  // lead to the old record.
  resume.app_id = 27;
  ASSERT_TRUE(peer.write_header(resume));
  ASSERT_TRUE(peer.write("Eijkl"));
  zknet_header_c ack;
  ASSERT_TRUE(peer.read_header(ack));
  EXPECT_EQ(ack.h_id, 701u);
  EXPECT_FALSE(ack.test_flag(zknet_flag_error));
  {
    // The connection fills announced from its own thread, so the list is read under its mutex.
    std::lock_guard<std::mutex> l(peer.d->m);
    EXPECT_EQ(peer.d->announced, (std::vector<std::string>{"D", "E"}));
  }
  EXPECT_EQ(file_text(path("in/x")), "abcd");
  EXPECT_EQ(file_text(path("in/y")), "ijkl");
  // The broken transfer's record stays at one packet, so a later resume of the right kind could
  // still find it.
  received_file_data_c* broken = peer.d->record_of(700);
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->packets_received, 1u);
}

TEST_F(wire_test, the_resume_query_is_answered_from_the_saved_files) {
  raw_peer_s peer;
  peer.d->destination = path("in/x");
  ASSERT_TRUE(peer.write_header(first_header(500, 1, 4, false)));
  ASSERT_TRUE(peer.write("Dabcd"));
  zknet_header_c abort = first_header(500, 0, 0, false);
  abort.flags |= zknet_flag_aborted | zknet_flag_last;
  abort.packet_desc = 0;
  abort.pack_len = 0;
  ASSERT_TRUE(peer.write_header(abort));

  // The replies have the layout that a resending sender reads: one packet held and a zero byte for
  // not complete. An id with no record gets an empty reply, not an error.
  struct case_s {
    uint32_t id;
    std::string reply;
  } cases[] = {{500, std::string("\0\0\0\1\0", 5)}, {0xABCDEF, ""}};
  for (const auto& c : cases) {
    // No wait is needed before the query: it follows the abort on the same stream, so the receiver
    // reaches it with the record already in place.
    zknet_header_c query(false, zknet_header_c::resume_query_app_id, 4, true);
    query.flags |= zknet_flag_reply;
    std::vector<unsigned char> id;
    be32(id, c.id);
    ASSERT_TRUE(peer.write_header(query));
    ASSERT_TRUE(peer.write(std::string(id.begin(), id.end())));
    zknet_header_c answer;
    ASSERT_TRUE(peer.read_header(answer));
    EXPECT_EQ(answer.h_id, query.h_id);
    EXPECT_EQ(answer.flags, 0x0C6u);
    std::string reply;
    ASSERT_TRUE(peer.read(answer.pack_len, reply));
    EXPECT_EQ(reply, c.reply) << c.id;
  }
}

TEST_F(wire_test, a_refused_file_gets_an_error_acknowledgement_and_its_packets_are_dropped) {
  raw_peer_s peer;
  peer.d->destination = path("in/x");
  peer.d->refused = true;
  ASSERT_TRUE(peer.write_header(first_header(600, 1, 4, false)));
  ASSERT_TRUE(peer.write("Dabcd"));
  zknet_header_c ack;
  // The refusal is answered after the opening frame, before the closing one has been written, so a
  // sender can learn of it early.
  ASSERT_TRUE(peer.read_header(ack));
  EXPECT_EQ(ack.flags, 0x145u);
  EXPECT_EQ(ack.error_code, 73u);
  EXPECT_EQ(ack.h_id, 600u);
  // A sender that goes on anyway is read to its end and the connection stays in step.
  ASSERT_TRUE(peer.write(middle_packet("efgh")));
  zknet_header_c last = first_header(600, 0, 2, true);
  last.pack_len = 0;
  ASSERT_TRUE(peer.write_header(last));
  ASSERT_TRUE(peer.write("ij"));
  zknet_header_c command(false, 5, 0, true);
  ASSERT_TRUE(peer.write_header(command));
  zknet_header_c answer;
  // The next frame back is the command's answer, so the dropped packets and the closing header
  // caused no second error acknowledgement.
  ASSERT_TRUE(peer.read_header(answer));
  EXPECT_TRUE(answer.is_command_ack());
  EXPECT_EQ(peer.d->errors_seen(), (std::vector<int32_t>{73}));
  EXPECT_EQ(peer.d->files_seen(), 0u);
  // A refused file must not even be created at its destination.
  EXPECT_FALSE(std::ifstream(path("in/x")).good());
}

}  // namespace
