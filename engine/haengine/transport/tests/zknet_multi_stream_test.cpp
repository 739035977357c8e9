#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "loopback.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/config.h"

namespace {

// n loopback pairs; the connecting ends form one multi-stream connection,
// the accepted ends another, each end owned by its connection.
struct multi_link_s {
  std::vector<std::unique_ptr<loopback_pair_s>> pairs;
  std::unique_ptr<zknet_socket_c> a, b;
  explicit multi_link_s(int n, bool with_a = true, uint64_t chunk = 65536) {
    for (int i = 0; i < n; ++i) pairs.emplace_back(new loopback_pair_s);
    if (with_a) a.reset(join(true, chunk));
    b.reset(join(false, chunk));
  }
  zknet_socket_c* join(bool side_a, uint64_t chunk) {
    auto take = [&](int i) { return side_a ? pairs[i]->take_a() : pairs[i]->take_b(); };
    zknet_socket_c* c = make_connection(take(0), chunk);
    c->set_multi_stream(true);
    c->move_single_to_list();
    for (size_t i = 1; i < pairs.size(); ++i)
      c->append_stream(new zknet_single_socket_c(take(static_cast<int>(i)), c, nullptr, true));
    c->set_streams_number(static_cast<uint32_t>(pairs.size()));
    return c;
  }
  // The raw end of stream i on the side without a connection object.
  int raw(int i) { return pairs[i]->a; }
};

std::vector<unsigned char> chunk_bytes(uint64_t seq, const std::string& payload, const char* magic = "!KELTDX!") {
  std::vector<unsigned char> out(magic, magic + 8);
  be64(out, seq);
  be32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Receive rounds until the reader has want bytes or the limit passes.
std::string read_all(zknet_socket_c& c, size_t want, int32_t* rc_out = nullptr) {
  std::string got;
  for (int round = 0; round < 200 && got.size() < want; ++round) {
    int32_t rc = c.multi_recv();
    if (rc != zknet_ok) {
      if (rc_out) *rc_out = rc;
      return got;
    }
    char buf[256];
    uint64_t n = sizeof buf;
    while (c.recv_single(&n, buf, false) == zknet_ok && n > 0) {
      got.append(buf, n);
      n = sizeof buf;
      if (got.size() >= want) break;
    }
  }
  if (rc_out) *rc_out = zknet_ok;
  return got;
}

}  // namespace

TEST(MultiStream, ChunksArriving132AreRead123) {
  multi_link_s link(3, false);
  auto c1 = chunk_bytes(1, "one,"), c3 = chunk_bytes(3, "three"), c2 = chunk_bytes(2, "two,");
  ASSERT_TRUE(raw_write(link.raw(0), c1.data(), c1.size()));
  ASSERT_TRUE(raw_write(link.raw(2), c3.data(), c3.size()));
  // Chunk 3 waits for 2, and its memory counts meanwhile.
  for (int i = 0; i < 50 && link.b->reorder_memory_in_use() < 9; ++i) link.b->multi_recv();
  EXPECT_EQ(link.b->reorder_memory_in_use(), 9u);
  char buf[16];
  uint64_t n = sizeof buf;
  ASSERT_EQ(link.b->recv_single(&n, buf, false), zknet_ok);
  EXPECT_EQ(std::string(buf, n), "one,");
  ASSERT_TRUE(raw_write(link.raw(1), c2.data(), c2.size()));
  EXPECT_EQ(read_all(*link.b, 9), "two,three");
  EXPECT_EQ(link.b->reorder_memory_in_use(), 0u);
}

TEST(MultiStream, ReadsNeverSpanChunksAndDuplicatesAreDropped) {
  multi_link_s link(2, false);
  std::vector<unsigned char> all;
  for (auto& c : {chunk_bytes(1, "abc"), chunk_bytes(2, ""), chunk_bytes(1, "old"), chunk_bytes(2, "de")})
    all.insert(all.end(), c.begin(), c.end());
  ASSERT_TRUE(raw_write(link.raw(0), all.data(), all.size()));
  for (int i = 0; i < 50 && link.b->reorder_memory_in_use() < 5; ++i) link.b->multi_recv();
  char buf[16];
  uint64_t n = sizeof buf;
  ASSERT_EQ(link.b->recv_single(&n, buf, false), zknet_ok);
  EXPECT_EQ(std::string(buf, n), "abc");
  n = sizeof buf;
  ASSERT_EQ(link.b->recv_single(&n, buf, false), zknet_ok);
  EXPECT_EQ(std::string(buf, n), "de");
  n = sizeof buf;
  EXPECT_EQ(link.b->recv_single(&n, buf, false), zknet_timeout);
}

TEST(MultiStream, BadChunkHeadersEndTheReceiveWith19) {
  struct row_s {
    const char* name;
    std::vector<unsigned char> bytes;
  } rows[] = {
      {"wrong magic", chunk_bytes(1, "x", "!KELTDY!")},
      {"length over twice the chunk length", [] {
         std::vector<unsigned char> h(zknet_single_header::magic_text, zknet_single_header::magic_text + 8);
         be64(h, 1);
         be32(h, 2 * 4096 + 1);
         return h;
       }()},
  };
  for (const row_s& r : rows) {
    multi_link_s link(2, false, 4096);
    ASSERT_TRUE(raw_write(link.raw(1), r.bytes.data(), r.bytes.size()));
    int32_t rc = zknet_ok;
    for (int i = 0; i < 50 && rc == zknet_ok; ++i) rc = link.b->multi_recv();
    EXPECT_EQ(rc, zknet_bad_app_header) << r.name;
    int32_t code = 0;
    EXPECT_TRUE(link.b->get_error(&code));
    EXPECT_EQ(code, zknet_bad_app_header);
  }
}

TEST(MultiStream, IdleStreamRotation) {
  multi_link_s link(3);
  for (int i = 0; i < 8; ++i) {
    uint64_t n = 1;
    ASSERT_EQ(link.a->send_single(&n, "x"), zknet_ok);
  }
  std::map<uint64_t, char> stream_of;
  for (int s = 0; s < 3; ++s) {
    zknet_single_socket_c* raw = link.b->streams()[s];
    unsigned char buf[21 * 8];
    pollfd p{raw->handle(), POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) continue;
    ssize_t n = recv(raw->handle(), buf, sizeof buf, 0);
    for (ssize_t off = 0; off + 21 <= n; off += 21) stream_of[rd64(buf + off + 8)] = static_cast<char>('A' + s);
  }
  std::string order;
  for (auto& [seq, s] : stream_of) order += s;
  EXPECT_EQ(order, "ABACABAA");
}

TEST(MultiStream, LargeTransferOverTenStreamsArrivesIntact) {
  multi_link_s link(10);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
  std::atomic<int32_t> send_rc{-1};
  std::thread sender([&] {
    int32_t rc = zknet_ok;
    for (size_t off = 0; off < data.size() && rc == zknet_ok; off += 65536) {
      uint64_t n = std::min<size_t>(65536, data.size() - off);
      rc = link.a->send_single(&n, data.data() + off);
    }
    send_rc = rc;
  });
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    for (int i = 0; i < 100000 && !stop; ++i)
      if (link.b->multi_recv() != zknet_ok) break;
  });
  std::string got;
  got.reserve(data.size());
  std::vector<char> buf(100000);
  for (int i = 0; i < 20000 && got.size() < data.size(); ++i) {
    uint64_t n = buf.size();
    if (link.b->recv_single(&n, buf.data(), false) == zknet_ok) got.append(buf.data(), n);
  }
  stop = true;
  sender.join();
  receiver.join();
  EXPECT_EQ(send_rc.load(), zknet_ok);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// A block longer than twice the chunk length leaves as chunks of at most
// the chunk length, numbered in order, and the peer takes every one.
TEST(MultiStream, LongBlocksLeaveInChunksOfTheChunkLength) {
  multi_link_s link(3);
  std::string data(140000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  uint64_t n = data.size();
  ASSERT_EQ(link.a->send_single(&n, data.data()), zknet_ok);
  int32_t rc = zknet_ok;
  std::string got = read_all(*link.b, data.size(), &rc);
  EXPECT_EQ(rc, zknet_ok);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(link.b->get_error(nullptr));
}

// A send that waits for a peer that does not read holds no lock that the
// connection's receiving needs: chunks coming the other way are still read.
TEST(MultiStream, ReceivingGoesOnWhileASendWaits) {
  multi_link_s link(2);
  std::vector<zknet_single_socket_c*> streams = link.a->streams();
  std::string big(48 << 20, 'b');  // more than the peer's buffers take unread
  std::atomic<int32_t> send_rc{-1};
  std::thread sender([&] {
    uint64_t n = big.size();
    send_rc = link.a->send_single(&n, big.data());
  });
  // The send has filled the buffers when a stream stays unwritable.
  for (int i = 0; i < 200; ++i) {
    pollfd p[2] = {{streams[0]->handle(), POLLOUT, 0}, {streams[1]->handle(), POLLOUT, 0}};
    if (poll(p, 2, 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  uint64_t n = 5;
  ASSERT_EQ(link.b->send_single(&n, "hello"), zknet_ok);
  std::atomic<bool> done{false};
  std::string got;
  std::thread receiver([&] {
    got = read_all(*link.a, 5);
    done = true;
  });
  bool back = false;
  for (int i = 0; i < 1000 && !(back = done.load()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Closing the connection releases the waiting send.
  link.a->set_error(zknet_closed_by_application);
  receiver.join();
  sender.join();
  EXPECT_TRUE(back);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(send_rc.load(), zknet_closed_by_application);
}

TEST(MultiStream, HeldBackChunksCountAgainstTheMemoryLimit) {
  // The smallest limit, this test's own configuration, before any connection exists.
  cfg_file_c cfg;
  cfg.add_value("MultiStreamsMaxCacheSize", 16777216LL);
  ASSERT_EQ(zknet_n::config_max_cache_size(), 16777216u);
  multi_link_s link(2, false);
  const uint32_t big = 16777216 + 1;  // above the limit on its own
  std::vector<unsigned char> payload(big, 7);
  zknet_single_chunk_c gap(3, big, payload.data(), false), next(4, 10, payload.data(), false),
      first(1, 10, payload.data(), false);
  bool wait = false;
  ASSERT_EQ(link.b->_put_chunk_no_wait(gap, &wait), zknet_ok);
  EXPECT_FALSE(wait);
  // Only the held-back chunk fills the memory, and the delivery list is empty.
  ASSERT_EQ(link.b->_put_chunk_no_wait(next, &wait), zknet_ok);
  EXPECT_TRUE(wait);
  EXPECT_EQ(link.b->reorder_memory_in_use(), uint64_t(big));
  // The chunk the reader waits for still enters.
  ASSERT_EQ(link.b->_put_chunk_no_wait(first, &wait), zknet_ok);
  EXPECT_FALSE(wait);
  link.b->close_streams(false);
  EXPECT_EQ(link.b->reorder_memory_in_use(), 0u);
}

TEST(MultiStream, HeaderWireForm) {
  zknet_single_header h(0x0102030405060708ull, 0x0A0B0C0D);
  unsigned char w[20];
  h.to_wire(w);
  EXPECT_EQ(memcmp(w, "!KELTDX!", 8), 0);
  EXPECT_EQ(rd64(w + 8), 0x0102030405060708ull);
  EXPECT_EQ(rd32(w + 16), 0x0A0B0C0Du);
  zknet_single_header back;
  ASSERT_TRUE(back.from_wire(w));
  EXPECT_EQ(back.sequence, h.sequence);
  EXPECT_EQ(back.length, h.length);
}
