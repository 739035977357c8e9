// Duplex connections over TLS: from the first moment on, the receiving
// thread and several sending threads share each stream's TLS session.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "serial_text.h"
#include "standing_clock.h"
#include "test_process.h"
#include "tls_helpers.h"
#include "trace_capture.h"
#include "transport/ack.h"
#include "transport/frame.h"
#include "transport/ssl_cert_mng.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/serial_data.h"
#include "wait_for.h"

namespace {

// Answers every command with its text and "!".
class echo_duplex_c : public zknet_duplex_c {
 public:
  ~echo_duplex_c() override { disconnect(); }
  std::atomic<int> commands{0};

 protected:
  void _on_receive_command(uint32_t, buffer_serial_data_c& data, base_serial_data_c* reply) override {
    if (!reply) return;
    ++commands;
    std::string answer = std::string(reinterpret_cast<const char*>(data.get_data()), data.get_size()) + "!";
    reply->append(answer.data(), answer.size());
  }
};

// TLS on both ends of one stream, the accepting end on a thread of its own.
bool tls_handshake(zknet_single_socket_c* connecting, zknet_single_socket_c* accepting) {
  int32_t accepted = -1;
  std::thread t([&] { accepted = accepting->ssl_accept(false, "", false); });
  int32_t connected = connecting->ssl_connect("", false);
  t.join();
  EXPECT_EQ(connected, zknet_ok);
  EXPECT_EQ(accepted, zknet_ok);
  return connected == zknet_ok && accepted == zknet_ok;
}

// Two connections over loopback with TLS on every stream: a connects, b
// accepts. Both start receiving at once, as after a real connect.
struct tls_duplex_pair_s {
  std::unique_ptr<echo_duplex_c> a{new echo_duplex_c}, b{new echo_duplex_c};
  bool ready = false;

  tls_duplex_pair_s(bool own_thread, int streams) {
    std::vector<std::unique_ptr<loopback_pair_s>> links;
    for (int i = 0; i < streams; ++i) links.emplace_back(new loopback_pair_s);
    std::unique_ptr<zknet_socket_c> sa(make_connection(links[0]->take_a()));
    std::vector<zknet_single_socket_c*> connecting{sa->single_stream()};
    if (streams > 1) {
      sa->set_multi_stream(true);
      sa->move_single_to_list();
      for (int i = 1; i < streams; ++i)
        sa->append_stream(new zknet_single_socket_c(links[i]->take_a(), sa.get(), nullptr, true));
      sa->set_streams_number(static_cast<uint32_t>(streams));
      connecting = sa->streams();
    }
    std::vector<std::unique_ptr<zknet_socket_c>> sb;
    for (int i = 0; i < streams; ++i) {
      sb.emplace_back(make_connection(links[i]->take_b()));
      if (!tls_handshake(connecting[i], sb.back()->single_stream())) return;
    }
    a->attach_connected_socket(sa.get(), own_thread, true);
    if (streams > 1) b->socket().set_multi_stream(true);
    for (int i = 0; i < streams; ++i)
      b->attach_accepted_socket(sb[i].get(), own_thread, i > 0, static_cast<uint32_t>(streams), true);
    ready = true;
  }
};

struct exchange_result_s {
  int answered = 0;
  int finished = 0;
  std::vector<std::string> failures;
};

// Sends per_thread synchronous commands from each of threads threads at once,
// from a and, with both_ways, from b too, and checks every answer. A
// connection that stops carrying commands fails the check after at most
// limit_s seconds: both ends are then disconnected, which releases every
// waiting thread.
exchange_result_s exchange(echo_duplex_c& a, echo_duplex_c& b, bool both_ways, int threads, int per_thread,
                           int limit_s) {
  exchange_result_s out;
  std::mutex m;
  std::atomic<int> answered{0}, finished{0};
  std::vector<std::thread> senders;
  int sides = both_ways ? 2 : 1;
  for (int side = 0; side < sides; ++side) {
    echo_duplex_c& from = side == 0 ? a : b;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([&, side, t] {
        for (int k = 0; k < per_thread; ++k) {
          std::string text = std::string(side == 0 ? "a" : "b") + "/" + std::to_string(t) + "/" + std::to_string(k);
          base_serial_data_c data, reply;
          data.append(text.data(), text.size());
          int32_t rc = from.send_command_synch(7, &data, &reply, 1);
          if (rc == zknet_ok && text_of(reply) == text + "!") {
            ++answered;
            continue;
          }
          std::lock_guard<std::mutex> lock(m);
          out.failures.push_back(text + ": rc " + std::to_string(rc) + ", reply \"" + text_of(reply) + "\"");
          break;
        }
        ++finished;
      });
    }
  }
  int total = sides * threads;
  if (!ha_test::wait_for([&] { return finished == total; }, std::chrono::milliseconds(limit_s * 1000))) {
    std::lock_guard<std::mutex> lock(m);
    out.failures.push_back("commands still under way after " + std::to_string(limit_s) + " s");
  }
  if (finished != total) {
    a.disconnect();
    b.disconnect();
  }
  for (auto& s : senders) s.join();
  out.answered = answered;
  out.finished = finished;
  return out;
}

class tls_test_c : public ::testing::Test {
 protected:
  tls_test_c() {
    // A lost command shows as a failed wait well before the guard below.
    cfg.add_value("CommandTimeout", 15);
    zknet_ack_processor_c::forget_settings();
    ssl_cert_mng::instance().init();
  }
  ~tls_test_c() override { zknet_ack_processor_c::forget_settings(); }
  scratch_root_s root;
  cfg_file_c cfg;
};

// n loopback links with TLS on each; the connecting ends form one
// multi-stream connection, the accepted ends another.
struct tls_multi_link_s {
  std::vector<std::unique_ptr<loopback_pair_s>> pairs;
  std::unique_ptr<zknet_socket_c> a, b;
  bool ready = true;
  explicit tls_multi_link_s(int n) {
    for (int i = 0; i < n; ++i) pairs.emplace_back(new loopback_pair_s);
    a.reset(join(true));
    b.reset(join(false));
    std::vector<zknet_single_socket_c*> sa = a->streams(), sb = b->streams();
    for (int i = 0; i < n; ++i) ready = ready && tls_handshake(sa[i], sb[i]);
  }
  zknet_socket_c* join(bool side_a) {
    auto take = [&](size_t i) { return side_a ? pairs[i]->take_a() : pairs[i]->take_b(); };
    zknet_socket_c* c = make_connection(take(0));
    c->set_multi_stream(true);
    c->move_single_to_list();
    for (size_t i = 1; i < pairs.size(); ++i) c->append_stream(new zknet_single_socket_c(take(i), c, nullptr, true));
    c->set_streams_number(static_cast<uint32_t>(pairs.size()));
    return c;
  }
};

// Receive rounds on to until it has want bytes or the rounds run out.
std::string read_rounds(zknet_socket_c& to, size_t want) {
  std::string got;
  for (int round = 0; round < 30 && got.size() < want; ++round) {
    if (to.multi_recv() != zknet_ok) break;
    char buf[256];
    uint64_t n = sizeof buf;
    while (got.size() < want && to.recv_single(&n, buf, false) == zknet_ok && n > 0) {
      got.append(buf, n);
      n = sizeof buf;
    }
  }
  return got;
}

// Exactly n bytes from a TLS stream, with the long waits of a handshake.
bool read_exact(zknet_socket_c& from, void* to, size_t n) {
  auto* p = static_cast<unsigned char*>(to);
  while (n > 0) {
    uint64_t k = n;
    if (from.recv_single(&k, p, true) != zknet_ok || k == 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool read_frame(zknet_socket_c& from, zknet_header_c& h, std::string& payload) {
  unsigned char bytes[64];
  if (!read_exact(from, bytes, zknet_header_c::serialized_sizeof()) || !h._serialize_from(bytes)) return false;
  payload.assign(h.pack_len, '\0');
  return h.pack_len == 0 || read_exact(from, payload.data(), payload.size());
}

using TlsDuplex = tls_test_c;
using TlsMultiStream = tls_test_c;
using TlsStall = tls_test_c;
using TlsClose = tls_test_c;

}  // namespace

// Commands from several threads, sent the moment the connection exists, all
// arrive and are answered: on one stream and on three, with receivers on
// threads of their own and on the transport pool, from the connecting side
// only (its peer is silent until the first command comes) and from both.
TEST_F(TlsDuplex, CommandsRightAfterConnectAllArrive) {
  struct {
    const char* what;
    int streams;
    bool own_thread;
    bool both_ways;
  } cases[] = {
      {"one stream, own receiving threads, one way", 1, true, false},
      {"one stream, own receiving threads, both ways", 1, true, true},
      {"one stream, pooled receiving, one way", 1, false, false},
      {"one stream, pooled receiving, both ways", 1, false, true},
      {"three streams, own receiving threads, one way", 3, true, false},
      {"three streams, own receiving threads, both ways", 3, true, true},
      {"three streams, pooled receiving, one way", 3, false, false},
      {"three streams, pooled receiving, both ways", 3, false, true},
  };
  constexpr int threads = 4, per_thread = 20;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    int expected = (c.both_ways ? 2 : 1) * threads * per_thread;
    // Fresh connections: the loss came in the first moments of one.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      tls_duplex_pair_s pair(c.own_thread, c.streams);
      ASSERT_TRUE(pair.ready);
      ASSERT_EQ(pair.a->socket().multi_stream(), c.streams > 1);
      exchange_result_s r = exchange(*pair.a, *pair.b, c.both_ways, threads, per_thread, 45);
      for (const std::string& f : r.failures) ADD_FAILURE() << f;
      EXPECT_EQ(r.answered, expected);
      EXPECT_EQ(pair.a->commands + pair.b->commands, expected);
      EXPECT_TRUE(pair.a->is_connected());
      EXPECT_TRUE(pair.b->is_connected());
      pair.a->disconnect();
      pair.b->disconnect();
      // One failed round tells enough and keeps a hanging case short.
      if (!r.failures.empty()) break;
    }
  }
}

// A disconnect wakes the TLS receivers waiting for records: when it returns no
// receiver holds the connection, and the close stays this side's own.
TEST_F(TlsDuplex, ADisconnectEndsEveryReceiverWithItsOwnError) {
  for (int streams : {1, 3}) {
    for (bool own_thread : {true, false}) {
      SCOPED_TRACE(std::to_string(streams) + (own_thread ? " stream(s), own receiving thread" : " stream(s), pooled"));
      tls_duplex_pair_s pair(own_thread, streams);
      ASSERT_TRUE(pair.ready);
      base_serial_data_c data("ping", 4), reply;
      ASSERT_EQ(pair.a->send_command_synch(7, &data, &reply, 1), zknet_ok);
      EXPECT_EQ(text_of(reply), "ping!");
      pair.a->disconnect();
      EXPECT_EQ(pair.a->activity().current_counter(), 0u);
      int32_t err = 0;
      EXPECT_TRUE(pair.a->socket().get_error(&err));
      EXPECT_EQ(err, zknet_closed_by_application);
      pair.b->disconnect();
    }
  }
}

// Right after the TLS handshakes the connecting side's sockets may hold the
// session's own records only (session tickets). A receive round takes them in
// and comes back instead of waiting, under the stream-list lock, for a chunk
// the peer has no reason to send; chunks then pass both ways in order.
TEST_F(TlsMultiStream, ARoundOverProtocolRecordsOnlyComesBack) {
  tls_multi_link_s link(3);
  ASSERT_TRUE(link.ready);
  for (zknet_single_socket_c* s : link.a->streams()) zknet_n::wait_socket(s->handle(), false, 2000);
  std::atomic<bool> returned{false};
  std::atomic<int32_t> rc{-1};
  std::thread round([&] {
    rc = link.a->multi_recv();
    returned = true;
  });
  bool back = ha_test::wait_for([&] { return returned.load(); });
  // A round that waits for a chunk is released by closing the connection.
  if (!back) link.a->set_error(zknet_closed_by_application);
  round.join();
  EXPECT_TRUE(back);
  EXPECT_EQ(rc, zknet_ok);
  EXPECT_FALSE(link.a->get_error(nullptr));
  for (const char* text : {"first,", "second,", "third"}) {
    uint64_t n = strlen(text);
    ASSERT_EQ(link.a->send_single(&n, text), zknet_ok);
    n = strlen(text);
    ASSERT_EQ(link.b->send_single(&n, text), zknet_ok);
  }
  EXPECT_EQ(read_rounds(*link.b, 18), "first,second,third");
  EXPECT_EQ(read_rounds(*link.a, 18), "first,second,third");
}

// A stream's session reads ahead: one read takes several records, which then
// wait inside the session where a poll of the socket does not see them. A
// receive round still delivers every chunk without a further byte arriving.
TEST_F(TlsMultiStream, ChunksReadAheadInsideTheSessionAreDeliveredWithoutMoreBytes) {
  tls_multi_link_s link(1);
  ASSERT_TRUE(link.ready);
  const char* texts[] = {"first,", "second,", "third"};
  size_t wire = 0;
  for (const char* text : texts) {
    uint64_t n = strlen(text);
    ASSERT_EQ(link.a->send_single(&n, text), zknet_ok);
    // A record each: its header, the chunk's header and text, the content
    // type and the AES-GCM tag.
    wire += 5 + zknet_single_header::size + strlen(text) + 1 + 16;
  }
  const int fd = link.b->streams().front()->handle();
  ASSERT_TRUE(ha_test::wait_for([&] {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) >= wire;
  }));
  EXPECT_EQ(read_rounds(*link.b, 18), "first,second,third");
}

// Commands and answers of every size pass over TLS on one stream and on
// three: a multi-stream connection cuts them into chunks its peer accepts.
TEST_F(TlsDuplex, CommandsOfEverySizeOverOneAndThreeStreams) {
  for (int streams : {1, 3}) {
    tls_duplex_pair_s pair(false, streams);
    ASSERT_TRUE(pair.ready);
    for (size_t size : {size_t(100000), size_t(1) << 20, size_t(16) << 20}) {
      SCOPED_TRACE(std::to_string(streams) + " streams, " + std::to_string(size) + " bytes");
      std::string text(size, '\0');
      for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 65521) & 0xFF);
      for (echo_duplex_c* from : {pair.a.get(), pair.b.get()}) {
        base_serial_data_c data(text.data(), text.size());
        base_serial_data_c reply;
        // 16 MB through TLS on a loaded machine may take longer than the
        // fixture's command time-out, which is meant for lost commands.
        ASSERT_EQ(from->send_command_synch(7, &data, &reply, 120), zknet_ok);
        EXPECT_EQ(reply.get_size(), size + 1);
        EXPECT_TRUE(text_of(reply) == text + "!");
      }
    }
    EXPECT_TRUE(pair.a->is_connected());
    EXPECT_TRUE(pair.b->is_connected());
    pair.a->disconnect();
    pair.b->disconnect();
  }
}

// Over TLS too a small answer leaves from the caller's thread (the receiving
// one) while nothing is queued and the socket has room; with the socket full
// it goes to the pool instead, so the caller never waits for a peer that
// does not read; the frames arrive in order, each in its own records.
TEST_F(TlsDuplex, SmallAnswersLeaveAtOnceNeverWaitForAFullSocketAndKeepTheirOrder) {
  loopback_pair_s link;
  std::unique_ptr<zknet_socket_c> peer(make_connection(link.take_a()));
  std::unique_ptr<zknet_socket_c> accepted(make_connection(link.take_b()));
  ASSERT_TRUE(tls_handshake(peer->single_stream(), accepted->single_stream()));
  echo_duplex_c d;
  d.attach_accepted_socket(accepted.get(), true, false, 1, true);
  const int out = d.socket().single_stream()->handle();
  const std::string filler(1024, 'f');
  uint32_t next_id = 0;
  std::vector<std::string> sent;
  size_t frames = 0;
  uint64_t bytes = 0;
  auto put = [&](const std::string& payload) {
    zknet_header_c h(false, next_id++, payload.size(), true);
    base_serial_data_c data(payload.data(), payload.size());
    sent.push_back(payload);
    return d._send_comm_or_ack_threadpool(h, &data);
  };
  ASSERT_EQ(put("idle"), zknet_ok);
  d.queued_sends(&frames, &bytes);
  EXPECT_EQ(frames, 0u) << "an answer on an idle connection waited for the pool";
  auto drained = [&] {
    return ha_test::wait_for([&] {
      d.queued_sends(&frames, &bytes);
      return frames == 0 && bytes == 0;
    });
  };
  ASSERT_TRUE(drained());
  // Full only once it stays unwritable a while: on loopback the kernel moves sent
  // bytes into the peer's receive buffer behind a first "no room", and a loaded
  // machine does that late.
  for (;;) {
    pollfd p{out, POLLOUT, 0};
    if (::poll(&p, 1, 250) != 1) break;
    zknet_header_c h(false, next_id++, filler.size(), true);
    sent.push_back(filler);
    ASSERT_EQ(d._send_comm_or_ack(h, filler.data()), zknet_ok);
  }
  ASSERT_GT(sent.size(), 2u);
  // Full socket: the call returns at once and the frame goes to the pool, whose
  // thread may already hold it, waiting for room.
  ASSERT_EQ(put("full"), zknet_ok);
  d.queued_sends(&frames, &bytes);
  EXPECT_LE(frames, 1u);
  for (uint32_t i = 0; i < next_id; ++i) {
    zknet_header_c h;
    std::string payload;
    ASSERT_TRUE(read_frame(*peer, h, payload)) << i;
    EXPECT_EQ(h.app_id, i);
    EXPECT_EQ(payload, sent[i]) << i;
  }
  EXPECT_TRUE(drained());
  d.disconnect();
}

namespace {

// Carries a stream's bytes both ways and notes the length of each TLS
// record that passes from near to far.
struct record_relay_s {
  loopback_pair_s near_link, far_link;  // near_link.b and far_link.a are the relay's
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<uint32_t> records;  // application data records, near to far
  std::thread t;

  record_relay_s() {
    t = std::thread([this] { run(); });
  }
  ~record_relay_s() {
    stop = true;
    t.join();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return records.size();
  }
  std::vector<uint32_t> since(size_t from) {
    std::lock_guard<std::mutex> lock(m);
    return std::vector<uint32_t>(records.begin() + static_cast<std::ptrdiff_t>(from), records.end());
  }

 private:
  unsigned char head[5];
  size_t head_fill = 0;
  uint32_t body_left = 0;

  void note(const unsigned char* p, size_t n) {
    while (n > 0) {
      if (body_left > 0) {
        const size_t k = n < body_left ? n : body_left;
        body_left -= static_cast<uint32_t>(k);
        p += k;
        n -= k;
        continue;
      }
      head[head_fill++] = *p++;
      --n;
      if (head_fill < sizeof head) continue;
      head_fill = 0;
      body_left = uint32_t(head[3]) << 8 | head[4];
      if (head[0] == 23) {
        std::lock_guard<std::mutex> lock(m);
        records.push_back(body_left);
      }
    }
  }
  void run() {
    const int from_near = near_link.b, from_far = far_link.a;
    unsigned char buffer[65536];
    while (!stop) {
      pollfd p[2] = {{from_near, POLLIN, 0}, {from_far, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        if (i == 0) note(buffer, static_cast<size_t>(n));
        if (!raw_write(i == 0 ? from_far : from_near, buffer, static_cast<size_t>(n))) return;
      }
    }
  }
};

}  // namespace

// A frame leaves in as few TLS records as one write of all of it would make:
// its start is joined to the header only up to a record's end, so every
// record but the frame's last is full, whatever the sizes of its parts.
TEST_F(TlsDuplex, AFrameLeavesInWholeRecordsButItsLast) {
  record_relay_s relay;
  std::unique_ptr<zknet_socket_c> accepted(make_connection(relay.near_link.take_a()));
  std::unique_ptr<zknet_socket_c> peer(make_connection(relay.far_link.take_b()));
  ASSERT_TRUE(tls_handshake(peer->single_stream(), accepted->single_stream()));
  echo_duplex_c d;
  d.attach_accepted_socket(accepted.get(), true, false, 1, true);
  // The session's own records after the handshake have passed.
  size_t seen = relay.count();
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t now = relay.count();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  const uint64_t hs = zknet_header_c::serialized_sizeof();
  const uint64_t record = 16384;  // the most plain bytes of a TLS record
  uint32_t next_id = 1;
  // A frame's payload in one part or, as a file's description and packet, in two.
  struct case_s {
    uint64_t size;
    uint64_t first;  // the first part's bytes; the rest is the second part
  };
  const uint64_t whole = ~uint64_t(0);
  for (const case_s& c : {case_s{0, whole}, {1, whole}, {record - hs - 1, whole}, {record - hs, whole},
                          {record - hs + 1, whole}, {4 * record - hs, whole}, {4 * record - hs + 1, whole},
                          {100000, whole}, {200 + 4 * record + 4, 200}, {20000 + 4 * record + 4, 20000},
                          {record - hs + 10, record - hs}}) {
    const uint64_t payload_size = c.size;
    const uint64_t first = c.first < c.size ? c.first : c.size;
    SCOPED_TRACE(std::to_string(payload_size) + " bytes, " + std::to_string(first) + " in the first part");
    std::string payload(payload_size, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7 + payload_size) & 0xFF);
    const size_t before = relay.count();
    zknet_header_c h(false, next_id++, payload.size(), true);
    unsigned char header[64];
    h.serialize_to(header);
    {
      mtk_lock_c lock(&d.send_lock());
      ASSERT_EQ(d._send_frame(header, hs, payload.data(), first, payload.data() + first, payload_size - first, true),
                zknet_ok);
    }
    zknet_header_c got;
    std::string bytes;
    ASSERT_TRUE(read_frame(*peer, got, bytes));
    EXPECT_EQ(got.app_id, h.app_id);
    EXPECT_TRUE(bytes == payload);
    const std::vector<uint32_t> records = relay.since(before);
    const uint64_t total = hs + payload_size;
    EXPECT_EQ(records.size(), (total + record - 1) / record);
    for (size_t i = 0; i + 1 < records.size(); ++i) EXPECT_EQ(records[i], records[0]) << "record " << i;
    if (records.size() > 1) EXPECT_LE(records.back(), records[0]);
  }
  d.disconnect();
}

// The records of a frame wait in the session's buffer until the socket takes
// them: for a peer that takes nothing the frame is not reported sent, but
// once no byte has moved for the stall limit the send returns 42, the
// connection ends and the waiters of other commands get 23. A frame of one
// record, and one of two parts held until the second is in.
TEST_F(TlsStall, AFrameWaitingInTheSessionForAPeerThatTakesNothingEndsTheConnection) {
  cfg.add_value("TCPReceiveConnectTimeout", 1);
  struct case_s {
    uint64_t first, second;
  };
  for (const case_s& c : {case_s{8000, 0}, {20000, 60000}}) {
    SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.second) + " bytes");
    loopback_pair_s link;
    std::unique_ptr<zknet_socket_c> peer(make_connection(link.take_a()));  // never read
    std::unique_ptr<zknet_socket_c> accepted(make_connection(link.take_b()));
    ASSERT_TRUE(tls_handshake(peer->single_stream(), accepted->single_stream()));
    ha_test::standing_clock_c standing;
    echo_duplex_c d;
    d.attach_accepted_socket(accepted.get(), true, false, 1, true);
    base_serial_data_c small("w", 1);
    uint32_t waiting = 0;
    ASSERT_EQ(d.send_command_asynch(2, &small, waiting), zknet_ok);
    // Raw bytes fill the socket until it stays full a while (loopback moves
    // bytes on behind a first "no room"); nobody reads the spoilt stream.
    const int out = d.socket().single_stream()->handle();
    const std::string junk(65536, 'j');
    for (bool room = true; room;) {
      while (::send(out, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      }
      pollfd p{out, POLLOUT, 0};
      room = ::poll(&p, 1, 250) == 1;
    }
    while (::send(out, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    const std::string payload(c.first + c.second, 'p');
    zknet_header_c h(false, 9, payload.size(), true);
    unsigned char header[64];
    h.serialize_to(header);
    // f on a thread of its own while time passes on the test clock; -1 when
    // it does not return (ending the connection then releases it).
    auto while_time_passes = [&](const std::function<int32_t()>& f) {
      std::atomic<int32_t> got{-1};
      std::thread t([&] { got = f(); });
      const bool ended = ha_test::wait_for([&] {
        standing.clock.advance(500);
        return got.load() != -1;
      });
      if (!ended) d.disconnect();
      t.join();
      return ended ? got.load() : -1;
    };
    EXPECT_EQ(while_time_passes([&] {
                mtk_lock_c lock(&d.send_lock());
                return d._send_frame(header, zknet_header_c::serialized_sizeof(), payload.data(), c.first,
                                     payload.data() + c.first, c.second, true);
              }),
              zknet_engine_not_responding);
    EXPECT_FALSE(d.is_connected());
    EXPECT_EQ(while_time_passes([&] { return d.wait_for_async_command(waiting, nullptr, 1); }), zknet_lost_ack);
    d.disconnect();
  }
}

// How a TLS stream ends, seen from its peer. This side's close shuts the
// receiving side to wake its reader: a read that meets the shut side takes it
// for this side's own close, so the peer gets the close notification, never
// the fatal alert a cut stream earns (which the peer traces as an error). And
// a peer gone first with bytes unread (a client that had its answer) resets
// the connection: the sender's failure is noted, not traced as an error.
TEST_F(TlsClose, AStreamEndsForThePeerWithoutAnErrorEitherSide) {
  const struct case_s {
    const char* what;
    bool reset;  // the peer goes first, else this side closes
  } cases[] = {{"this side's close wakes its reader", false}, {"the peer resets the connection", true}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    loopback_pair_s link;
    std::unique_ptr<zknet_socket_c> mine(make_connection(link.take_a())), peer(make_connection(link.take_b()));
    ASSERT_TRUE(tls_handshake(mine->single_stream(), peer->single_stream()));
    zknet_single_socket_c* s = mine->single_stream();
    char buf[64];
    uint64_t n = sizeof buf;
    int32_t rc = -1;
    if (!c.reset) {
      s->wake_reader();
      EXPECT_EQ(s->ssl_recv(&n, buf), zknet_connection_closed);
      s->close();
      n = sizeof buf;
      const std::string trace = captured_trace_all_levels([&] { rc = peer->single_stream()->ssl_recv(&n, buf); });
      EXPECT_EQ(rc, zknet_connection_closed) << trace;
      EXPECT_EQ(trace.find("alert"), std::string::npos) << trace;
      continue;
    }
    // Bytes the peer never reads make its close a reset at once.
    n = 5;
    ASSERT_EQ(s->ssl_send(&n, "first"), zknet_ok);
    const int fd = peer->single_stream()->handle();
    ASSERT_TRUE(ha_test::wait_for([&] {
      int queued = 0;
      return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
    }));
    const linger at_once{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once), 0);
    peer.reset();
    const std::string trace = captured_trace_all_levels([&] {
      // The first bytes after the reset may still leave; the next fail.
      for (int i = 0; i < 100 && rc != zknet_connection_reset; ++i) {
        n = 6;
        rc = s->ssl_send(&n, "second");
      }
    });
    EXPECT_EQ(rc, zknet_connection_reset) << trace;
    EXPECT_NE(trace.find("Sender has failed"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("error->"), std::string::npos) << trace;
  }
}
