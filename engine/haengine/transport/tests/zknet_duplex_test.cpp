#include "transport/zknet_duplex.h"

#include <gtest/gtest.h>

#include "engine_process.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "mtk/thread.h"
#include "platform/clock.h"
#include "held_clock.h"
#include "standing_clock.h"
#include "serial_text.h"
#include "trace_capture.h"
#include "transport/zknet_server.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "utl/config.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "wait_for.h"
#include "test_process.h"
#include "text_files.h"
#include "remove_tree.h"

extern char** environ;

namespace {

// A receiver that answers commands with a handler (by default: the command
// bytes with "!" appended, when a reply is asked for) and records what the
// transport tells it.
class test_duplex_c : public zknet_duplex_c {
 public:
  using handler_t = std::function<void(uint32_t, buffer_serial_data_c&, base_serial_data_c*)>;

  test_duplex_c() = default;
  // Stops the receiver while the overrides still exist.
  ~test_duplex_c() override { disconnect(); }

  handler_t handler;
  std::atomic<int> commands{0};
  std::atomic<int> resets{0};
  std::mutex m;
  std::vector<std::pair<uint32_t, std::string>> unsolicited;  // data with no reply object
  std::multiset<std::string> seen;

  std::string unsolicited_text() {
    std::lock_guard<std::mutex> l(m);
    std::string out;
    for (auto& u : unsolicited) out += std::to_string(u.first) + ":" + u.second + ";";
    return out;
  }

 protected:
  void _on_receive_command(uint32_t app_id, buffer_serial_data_c& data, base_serial_data_c* reply) override {
    std::string text(reinterpret_cast<const char*>(data.get_data()), data.get_size());
    if (!reply) {
      std::lock_guard<std::mutex> l(m);
      unsolicited.emplace_back(app_id, text);
      return;
    }
    ++commands;
    {
      std::lock_guard<std::mutex> l(m);
      seen.insert(text);
    }
    if (handler) return handler(app_id, data, reply);
    std::string answer = text + "!";
    reply->append(answer.data(), answer.size());
  }
  void _on_reset_connection(bool&) override { ++resets; }
};

// Two connections over loopback: a connects, b accepts.
struct duplex_pair_s {
  std::unique_ptr<test_duplex_c> a, b;
  explicit duplex_pair_s(bool own_thread, int streams = 1) : a(new test_duplex_c), b(new test_duplex_c) {
    std::vector<std::unique_ptr<loopback_pair_s>> links;
    for (int i = 0; i < streams; ++i) links.emplace_back(new loopback_pair_s);
    if (streams == 1) {
      std::unique_ptr<zknet_socket_c> sa(make_connection(links[0]->take_a()));
      std::unique_ptr<zknet_socket_c> sb(make_connection(links[0]->take_b()));
      a->attach_connected_socket(sa.get(), own_thread, true);
      b->attach_accepted_socket(sb.get(), own_thread, false, 1, true);
      return;
    }
    std::unique_ptr<zknet_socket_c> sa(make_connection(links[0]->take_a()));
    sa->set_multi_stream(true);
    sa->move_single_to_list();
    for (int i = 1; i < streams; ++i)
      sa->append_stream(new zknet_single_socket_c(links[i]->take_a(), sa.get(), nullptr, true));
    sa->set_streams_number(static_cast<uint32_t>(streams));
    a->attach_connected_socket(sa.get(), own_thread, true);
    b->socket().set_multi_stream(true);
    for (int i = 0; i < streams; ++i) {
      std::unique_ptr<zknet_socket_c> sb(make_connection(links[i]->take_b()));
      b->attach_accepted_socket(sb.get(), own_thread, i > 0, static_cast<uint32_t>(streams), true);
    }
  }
};

// One frame read from the raw end of a connection's stream.
bool read_raw_frame(int fd, zknet_header_c& h, std::string& payload) {
  unsigned char bytes[64];
  if (!raw_read(fd, bytes, zknet_header_c::serialized_sizeof()) || !h._serialize_from(bytes)) return false;
  payload.assign(h.pack_len, '\0');
  return h.pack_len == 0 || raw_read(fd, payload.data(), payload.size());
}

// One connection and the raw other end of its stream.
struct duplex_raw_peer_s {
  loopback_pair_s link;
  std::unique_ptr<test_duplex_c> d;
  int fd;
  explicit duplex_raw_peer_s(bool own_thread = true) : d(new test_duplex_c) {
    std::unique_ptr<zknet_socket_c> s(make_connection(link.take_b()));
    d->attach_accepted_socket(s.get(), own_thread, false, 1, true);
    fd = link.a;
  }
  bool send_frame(zknet_header_c h, const std::string& payload = "") {
    h.pack_len = payload.size();
    unsigned char bytes[64];
    h.serialize_to(bytes);
    return raw_write(fd, bytes, zknet_header_c::serialized_sizeof()) &&
           (payload.empty() || raw_write(fd, payload.data(), payload.size()));
  }
  bool read_frame(zknet_header_c& h, std::string& payload) { return read_raw_frame(fd, h, payload); }
};

}  // namespace

// A silent peer is given up within the limit: unacknowledged data for that
// long, and an idle link probed after the idle time, then every second for
// the rest of the limit (one probe at least, spaced wider past 127 probes).
TEST(Duplex, ALivenessBoundSetsTheSocketsKeepAliveAndUserTimeOut) {
  struct case_s {
    uint32_t idle_s, limit_ms;
    int idle, interval, probes;
    unsigned int user_timeout;
  } cases[] = {
      {3, 10'000, 3, 1, 7, 10'000},
      {30, 300'000, 30, 3, 90, 300'000},  // 270 s left: 127 probes at most
      {10, 10'000, 10, 1, 1, 10'000},
      {0, 5'500, 1, 1, 4, 5'500},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::to_string(c.idle_s) + " " + std::to_string(c.limit_ms));
    loopback_pair_s pair;
    ASSERT_TRUE(bound_liveness(pair.a, c.idle_s, c.limit_ms));
    const auto option = [&](int level, int name) {
      int value = -1;
      socklen_t size = sizeof value;
      EXPECT_EQ(getsockopt(pair.a, level, name, &value, &size), 0);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), c.probes);
    EXPECT_EQ(static_cast<unsigned int>(option(IPPROTO_TCP, TCP_USER_TIMEOUT)), c.user_timeout);
  }
  // A connect made on a thread under a liveness scope is bound so; one after it is not.
  uint16_t port = 0;
  const int listener = loopback_listener(&port);
  const auto user_timeout_of_a_connect = [&] {
    zk_socket_t s = zk_invalid_socket;
    uint32_t local_ip = 0;
    uint16_t local_port = 0;
    EXPECT_EQ(zknet_client_c::_tcp_connect(&s, loopback_ip, port, &local_ip, &local_port, nullptr, false), zknet_ok);
    unsigned int value = 1;
    socklen_t size = sizeof value;
    EXPECT_EQ(getsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &size), 0);
    zknet_n::close_socket(s);
    return value;
  };
  {
    zknet_connect_liveness_scope_c bounded(3, 10'000);
    EXPECT_EQ(user_timeout_of_a_connect(), 10'000u);
  }
  EXPECT_EQ(user_timeout_of_a_connect(), 0u);
  ::close(listener);
}

TEST(Duplex, ClosedConnectionsAndUnknownWaits) {
  test_duplex_c never;
  base_serial_data_c data("x", 1);
  EXPECT_EQ(never.send_command_synch(1, &data, nullptr, 5), zknet_bad_socket);
  uint32_t h_id = 0;
  EXPECT_EQ(never.send_command_asynch(1, &data, h_id), zknet_bad_socket);
  EXPECT_FALSE(never.is_connected());
  EXPECT_TRUE(never.stop_event().signaled());
  EXPECT_EQ(never.last_error_string(), nullptr);

  duplex_pair_s p(true);
  EXPECT_TRUE(p.a->is_connected());
  // Unknown h_id: 23 at once, even with a long time-out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.a->wait_for_async_command(0x7777, nullptr, 3600), zknet_lost_ack);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  p.a->disconnect();
  EXPECT_FALSE(p.a->is_connected());
  EXPECT_EQ(p.a->send_command_synch(1, &data, nullptr, 5), zknet_closed_by_application);
  EXPECT_EQ(p.a->activity().current_counter(), 0u);
  EXPECT_TRUE(ha_test::wait_for([&] { return p.b->resets.load() >= 1; }));  // the peer's receiving ended with an error
  EXPECT_FALSE(p.b->is_connected());
  EXPECT_EQ(p.a->resets.load(), 0);  // 17 is no reset
}

TEST(Duplex, CommandsWithAndWithoutReplies) {
  for (bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "own thread" : "pooled");
    duplex_pair_s p(own_thread);
    base_serial_data_c data("hello", 5);
    base_serial_data_c reply;
    EXPECT_EQ(p.a->send_command_synch(7, &data, &reply, 0), zknet_ok);
    EXPECT_EQ(text_of(reply), "hello!");
    // Without a reply object the answer's bytes arrive as a command of their own.
    EXPECT_EQ(p.a->send_command_synch(8, &data, nullptr, 0), zknet_ok);
    EXPECT_TRUE(ha_test::wait_for([&] { return p.a->unsolicited_text() == "8:hello!;"; })) << p.a->unsolicited_text();
    // An acknowledgement without data: 0 and an empty reply.
    p.b->handler = [](uint32_t, buffer_serial_data_c&, base_serial_data_c*) {};
    base_serial_data_c empty_reply("old", 3);
    EXPECT_EQ(p.a->send_command_synch(9, &data, &empty_reply, 0), zknet_ok);
    EXPECT_EQ(empty_reply.get_size(), 0u);
    // Asynchronous, answered later.
    p.b->handler = nullptr;
    uint32_t h_id = 0;
    EXPECT_EQ(p.a->send_command_asynch(10, &data, h_id), zknet_ok);
    EXPECT_NE(h_id, 0u);
    EXPECT_EQ(p.a->wait_for_async_command(h_id, &reply, 0), zknet_ok);
    EXPECT_EQ(text_of(reply), "hello!");
    EXPECT_EQ(p.a->wait_for_async_command(h_id, &reply, 0), zknet_lost_ack);  // collected once
    // And the other way round.
    EXPECT_EQ(p.b->send_command_synch(11, &data, &reply, 0), zknet_ok);
    EXPECT_EQ(text_of(reply), "hello!");
    utl_stream_c where("x ", 2);
    std::string s = p.a->full_connect_str(where);
    EXPECT_EQ(s, "x Loc: 127.0.0.1:1; Rem: 127.0.0.1:2");
  }
}

TEST(Duplex, AcknowledgedWhenAskedOrAnswered) {
  duplex_raw_peer_s peer;
  peer.d->handler = [](uint32_t app_id, buffer_serial_data_c&, base_serial_data_c* reply) {
    if (app_id == 3) reply->append("r", 1);
  };
  struct row_s {
    uint32_t app_id;
    bool ack_requested;
    bool acknowledged;
    const char* payload;
  } rows[] = {
      {1, false, false, ""},  // 0x002, empty reply: nothing goes back
      {2, true, true, ""},    // 0x042, empty reply: acknowledged all the same
      {3, false, true, "r"},  // 0x002 with a reply: answered
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.app_id);
    zknet_header_c cmd(false, r.app_id, 0, r.ack_requested);
    ASSERT_TRUE(peer.send_frame(cmd, "abc"));
    // A requested acknowledgement follows, so the first frame back tells.
    zknet_header_c probe(false, 99, 0, true);
    ASSERT_TRUE(peer.send_frame(probe));
    // Acknowledgements leave from a pool, in any order.
    std::map<uint32_t, std::pair<zknet_header_c, std::string>> back;
    for (int i = 0; i < (r.acknowledged ? 2 : 1); ++i) {
      zknet_header_c h;
      std::string payload;
      ASSERT_TRUE(peer.read_frame(h, payload));
      back.emplace(h.h_id, std::make_pair(h, payload));
    }
    ASSERT_EQ(back.count(probe.h_id), 1u);
    EXPECT_TRUE(back.at(probe.h_id).first.is_command_ack());
    if (r.acknowledged) {
      ASSERT_EQ(back.count(cmd.h_id), 1u);
      EXPECT_EQ(back.at(cmd.h_id).first.flags, cmd.flags | zknet_flag_ack);
      EXPECT_EQ(back.at(cmd.h_id).second, r.payload);
    }
  }
  // Nothing late: the next frame back is the last probe's.
  zknet_header_c last(false, 98, 0, true);
  ASSERT_TRUE(peer.send_frame(last));
  zknet_header_c h;
  std::string payload;
  ASSERT_TRUE(peer.read_frame(h, payload));
  EXPECT_EQ(h.h_id, last.h_id);
  EXPECT_EQ(peer.d->commands.load(), 7);
}

TEST(Duplex, UnreadableHeadersEndReceivingWith19) {
  struct row_s {
    const char* name;
    bool bad_magic;
    uint64_t pack_len;
  } rows[] = {
      {"no ZKZopa", true, 0},
      {"packet beyond the configured maximum", false, zknet_duplex_c::default_max_frame_packet_length + 1},
      {"packet near 4 GiB", false, 0xFFFFFFF0ull},
  };
  for (bool own_thread : {true, false}) {
    for (const row_s& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (own_thread ? " own" : " pooled"));
      duplex_raw_peer_s peer(own_thread);
      unsigned char bytes[64];
      zknet_header_c h(false, 1, 0, true);
      h.pack_len = r.pack_len;
      h.serialize_to(bytes);
      if (r.bad_magic) memcpy(bytes, "ZKZopb", 6);
      ASSERT_TRUE(raw_write(peer.fd, bytes, zknet_header_c::serialized_sizeof()));
      EXPECT_TRUE(ha_test::wait_for([&] { return peer.d->resets.load() == 1; }));
      int32_t err = 0;
      EXPECT_TRUE(peer.d->socket().get_error(&err));
      EXPECT_EQ(err, zknet_bad_app_header);
      EXPECT_TRUE(ha_test::wait_for([&] { return peer.d->activity().current_counter() == 0; }));
      EXPECT_LE(peer.d->recv_capacity(), 4096u);  // no buffer grew toward the claimed length
      base_serial_data_c data("x", 1);
      EXPECT_EQ(peer.d->send_command_synch(1, &data, nullptr, 1), zknet_bad_app_header);
      EXPECT_EQ(peer.d->commands.load(), 0);
    }
  }
}

TEST(Duplex, BufferGrowthKeepsBytesAndFailsCleanly) {
  unsigned char* buffer = nullptr;
  uint64_t capacity = 0;
  ASSERT_TRUE(zknet_duplex_c::_check_and_update_buffer_length(buffer, capacity, 10, 0));
  memcpy(buffer, "0123456789", 10);
  ASSERT_TRUE(zknet_duplex_c::_check_and_update_buffer_length(buffer, capacity, 100000, 4));
  EXPECT_EQ(capacity, 100004u);
  EXPECT_EQ(memcmp(buffer, "0123", 4), 0);
  unsigned char* before = buffer;
  EXPECT_FALSE(zknet_duplex_c::_check_and_update_buffer_length(buffer, capacity, UINT64_MAX - 8, 4));
  EXPECT_FALSE(zknet_duplex_c::_check_and_update_buffer_length(buffer, capacity, 1ull << 62, 0));
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(capacity, 100004u);
  // Only as much as asked for stays usable; growth within capacity keeps the block.
  ASSERT_TRUE(zknet_duplex_c::_check_and_update_buffer_length(buffer, capacity, 50, 0));
  EXPECT_EQ(buffer, before);
  // Release through a connection that adopts nothing: the test frees its own pages.
  test_duplex_c d;
  EXPECT_FALSE(d._grow_recv_buffer(1ull << 62, 0));
  EXPECT_GE(d.recv_capacity(), zknet_header_c::serialized_sizeof());
  EXPECT_LE(d.recv_capacity(), 4096u);
  munmap(buffer, (capacity + 16 + 4095) / 4096 * 4096);
}

TEST(Duplex, WaitIsTheLargerOfOwnAndCallersTimeout) {
  mtk_event_c release;  // outlives the connections whose handler waits on it
  ha_test::standing_clock_c standing;  // outlives the pool's waits on it
  plat::test_clock_c& clock = standing.clock;
  duplex_pair_s p(true, 1);
  // "CommandTimeout" defaults to 60 s.
  EXPECT_EQ(zknet_duplex_c::command_wait_seconds(10), 60);
  EXPECT_EQ(zknet_duplex_c::command_wait_seconds(0), 60);
  EXPECT_EQ(zknet_duplex_c::command_wait_seconds(90), 90);

  p.b->handler = [&](uint32_t, buffer_serial_data_c&, base_serial_data_c*) { release.wait(600000); };
  std::atomic<int32_t> rc{-1};
  std::thread sender([&] {
    base_serial_data_c data("slow", 4);
    rc = p.a->send_command_synch(1, &data, nullptr, 10);
  });
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->commands.load() == 1; }));
  clock.advance(11000);  // past the caller's 10 s
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rc.load(), -1);
  clock.advance(48000);  // 59 s
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rc.load(), -1);
  clock.advance(2000);  // 61 s
  EXPECT_TRUE(ha_test::wait_for([&] { return rc.load() != -1; }));
  EXPECT_EQ(rc.load(), zknet_timeout);
  sender.join();
  // The connection stays usable after a time-out.
  EXPECT_TRUE(p.a->is_connected());
  release.set();
  base_serial_data_c data("x", 1);
  base_serial_data_c reply;
  EXPECT_EQ(p.a->send_command_synch(2, &data, &reply, 0), zknet_ok);
}

TEST(Duplex, DisconnectWakesEveryWaiterWith23) {
  for (bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "own thread" : "pooled");
    // The other end reads the commands and never answers.
    duplex_raw_peer_s peer(own_thread);
    constexpr int n = 6;
    std::vector<std::thread> senders;
    std::atomic<int> lost{0};
    for (int i = 0; i < n; ++i) {
      senders.emplace_back([&, i] {
        base_serial_data_c data("w", 1);
        base_serial_data_c reply;
        int32_t rc;
        if (i % 2) {
          rc = peer.d->send_command_synch(1, &data, &reply, 3600);
        } else {
          uint32_t h_id = 0;
          rc = peer.d->send_command_asynch(1, &data, h_id);
          if (rc == zknet_ok) rc = peer.d->wait_for_async_command(h_id, &reply, 3600);
        }
        if (rc == zknet_lost_ack)
          ++lost;
        else
          ADD_FAILURE() << "sender " << i << " got " << rc;
      });
    }
    // Every command has reached the other end, so no send is cut short (17).
    for (int i = 0; i < n; ++i) {
      zknet_header_c h;
      std::string payload;
      if (!peer.read_frame(h, payload)) {
        ADD_FAILURE() << "frame " << i << " did not arrive";
        break;
      }
      EXPECT_EQ(payload, "w");
    }
    peer.d->disconnect();
    for (auto& t : senders) t.join();
    EXPECT_EQ(lost.load(), n);
    EXPECT_EQ(peer.d->activity().current_counter(), 0u);
  }
}

// A disconnect from outside the receivers wakes every receiver waiting for
// bytes: when it returns, no receiver holds the connection any more, every
// stream is closed, and the close, being this side's own, is no reset. The
// peer sees the connection end.
TEST(Duplex, ADisconnectEndsEveryReceiverBeforeItReturns) {
  struct {
    const char* what;
    bool own_thread;
    int streams;
  } cases[] = {
      {"one stream, own receiving thread", true, 1},
      {"one stream, pooled receiving", false, 1},
      {"three streams, own receiving thread", true, 3},
      {"three streams, pooled receiving", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    duplex_pair_s p(c.own_thread, c.streams);
    base_serial_data_c data("ping", 4);
    base_serial_data_c reply;
    ASSERT_EQ(p.a->send_command_synch(1, &data, &reply, 0), zknet_ok);
    std::vector<zknet_single_socket_c*> streams = p.a->socket().streams();
    if (zknet_single_socket_c* s = p.a->socket().single_stream()) streams.push_back(s);
    ASSERT_EQ(streams.size(), size_t(c.streams));
    // Both sides wait for bytes now.
    p.a->disconnect();
    EXPECT_EQ(p.a->activity().current_counter(), 0u);
    for (zknet_single_socket_c* s : streams) EXPECT_EQ(s->handle(), zk_invalid_socket);
    int32_t err = 0;
    EXPECT_TRUE(p.a->socket().get_error(&err));
    EXPECT_EQ(err, zknet_closed_by_application);
    EXPECT_EQ(p.a->resets.load(), 0);
    EXPECT_TRUE(ha_test::wait_for([&] { return p.b->resets.load() >= 1; }));
  }
}

// A connection's own receiving threads are joined, not left to end on their
// own: once its disconnect returns the thread has left (it is no longer
// registered), and deleting the other side joins its thread too. The
// threads this test starts are told apart by an application id of its own.
namespace {

// Set when the thread that marked it ends (its thread-local objects go
// before a join of the thread returns).
struct thread_end_s {
  std::atomic<bool>* ended = nullptr;
  ~thread_end_s() {
    if (ended) *ended = true;
  }
};
thread_local thread_end_s t_thread_end;

}  // namespace

TEST(Duplex, OwnReceivingThreadsHaveEndedWhenTheDisconnectOrTheDeleteReturns) {
  for (int streams : {1, 3}) {
    for (bool by_delete : {false, true}) {
      SCOPED_TRACE(std::to_string(streams) + " stream(s), " + (by_delete ? "deleted" : "disconnected"));
      duplex_pair_s p(true, streams);
      std::atomic<bool> a_ended{false}, b_ended{false};
      // Each side's handler runs on its receiving thread and marks it.
      auto marking = [](std::atomic<bool>* ended) {
        return [ended](uint32_t, buffer_serial_data_c&, base_serial_data_c* reply) {
          t_thread_end.ended = ended;
          reply->append("!", 1);
        };
      };
      p.a->handler = marking(&a_ended);
      p.b->handler = marking(&b_ended);
      base_serial_data_c data("mark", 4);
      base_serial_data_c reply_a, reply_b;
      ASSERT_EQ(p.a->send_command_synch(1, &data, &reply_b, 0), zknet_ok);
      ASSERT_EQ(p.b->send_command_synch(1, &data, &reply_a, 0), zknet_ok);
      if (by_delete)
        p.a.reset();
      else
        p.a->disconnect();
      EXPECT_TRUE(a_ended.load());
      // The other side's receiver sees the end; its delete joins it.
      EXPECT_TRUE(ha_test::wait_for([&] { return p.b->resets.load() >= 1; }));
      p.b.reset();
      EXPECT_TRUE(b_ended.load());
    }
  }
}

// A command sent on a connection that has no receiver yet (a socket taken
// over, its receiving about to start) holds no unit of the connection's
// activity, so its end must not take back the unit of the receiver that began
// meanwhile: a disconnect would then return with that receiver still in the
// pool, and the connection could be deleted under it.
TEST(Duplex, ACommandFromBeforeReceivingBeganLeavesTheReceiverCounted) {
  for (bool own_thread : {false, true}) {
    SCOPED_TRACE(own_thread ? "own thread" : "pooled");
    zknet_thread_pool_c* pool = zknet_thread_pool_c::instance();
    ASSERT_NE(pool, nullptr);
    const uint64_t executors = pool->curr_num_executors();
    loopback_pair_s first, second;
    test_duplex_c d;
    {
      std::unique_ptr<zknet_socket_c> s(make_connection(first.take_b()));
      d.attach_accepted_socket(s.get(), own_thread, false, 1, false);
    }
    ASSERT_TRUE(d.is_connected());
    ASSERT_EQ(d.activity().current_counter(), 0u);
    std::atomic<int32_t> rc{-1};
    std::thread sender([&] {
      base_serial_data_c data("early", 5);
      rc = d.send_command_synch(1, &data, nullptr, 30);
    });
    zknet_header_c h;
    std::string payload;
    const bool sent = read_raw_frame(first.a, h, payload);
    // Its receiving begins on another socket while the command waits.
    {
      std::unique_ptr<zknet_socket_c> s(make_connection(second.take_b()));
      d.attach_accepted_socket(s.get(), own_thread, false, 1, true);
    }
    sender.join();
    ASSERT_TRUE(sent);
    EXPECT_EQ(payload, "early");
    EXPECT_EQ(rc.load(), zknet_lost_ack);  // it went on the socket given up
    EXPECT_EQ(d.activity().current_counter(), 1u);
    d.disconnect();
    EXPECT_EQ(d.activity().current_counter(), 0u);
    EXPECT_EQ(pool->curr_num_executors(), executors);
  }
}

// A receiver of the last socket announces its end (its thread id cleared)
// before it gives its unit back; a socket attached in between must not lose
// the new receiver's unit to it, or a disconnect stops waiting for that
// receiver and the connection can go under it.
TEST(Duplex, AReceiverStillEndingWhenTheNextSocketIsAttachedLeavesTheNewOneCounted) {
  for (bool own_thread : {false, true}) {
    SCOPED_TRACE(own_thread ? "own thread" : "pooled");
    loopback_pair_s first, second;
    test_duplex_c d;
    {
      std::unique_ptr<zknet_socket_c> s(make_connection(first.take_b()));
      d.attach_accepted_socket(s.get(), own_thread, false, 1, false);
    }
    // The ending receiver's unit, not given back yet.
    ASSERT_TRUE(d.activity().begin(1));
    {
      std::unique_ptr<zknet_socket_c> s(make_connection(second.take_b()));
      d.attach_accepted_socket(s.get(), own_thread, false, 1, true);
    }
    d.activity().decrease_counter(1);
    EXPECT_EQ(d.activity().current_counter(), 1u);
    d.disconnect();
    EXPECT_EQ(d.activity().current_counter(), 0u);
  }
}

TEST(Duplex, DisconnectFromInsideAHandlerDoesNotWait) {
  for (bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "own thread" : "pooled");
    duplex_pair_s p(own_thread);
    std::atomic<bool> returned{false};
    p.b->handler = [&](uint32_t, buffer_serial_data_c&, base_serial_data_c*) {
      p.b->disconnect();
      returned = true;
    };
    base_serial_data_c data("bye", 3);
    // The handler's own connection closes before any acknowledgement leaves.
    int32_t rc = p.a->send_command_synch(1, &data, nullptr, 0);
    EXPECT_TRUE(rc == zknet_lost_ack || rc == zknet_connection_closed || rc == zknet_connection_reset) << rc;
    EXPECT_TRUE(ha_test::wait_for([&] { return returned.load(); }));
    EXPECT_TRUE(ha_test::wait_for([&] { return p.b->activity().current_counter() == 0; }));
    int32_t err = 0;
    EXPECT_TRUE(p.b->socket().get_error(&err));
    EXPECT_EQ(err, zknet_closed_by_application);
    EXPECT_EQ(p.b->resets.load(), 0);
    EXPECT_TRUE(p.b->stop_event().signaled());
  }
}

namespace {

// A receiver that, when its receiving breaks, deletes itself or disconnects
// from inside the callback.
std::atomic<int> g_deleted{0};
class resetting_duplex_c : public zknet_duplex_c {
 public:
  explicit resetting_duplex_c(bool delete_self) : _delete_self(delete_self) {}
  ~resetting_duplex_c() override {
    disconnect();
    ++g_deleted;
  }
  std::atomic<bool> reset_returned{false};

 protected:
  void _on_reset_connection(bool& delete_this) override {
    if (_delete_self)
      delete_this = true;
    else
      disconnect();
    reset_returned = true;
  }

 private:
  bool _delete_self;
};

}  // namespace

TEST(Duplex, BrokenConnectionDeletesItselfOrDisconnectsFromTheCallback) {
  for (bool own_thread : {true, false}) {
    for (bool delete_self : {true, false}) {
      SCOPED_TRACE(std::string(own_thread ? "own thread, " : "pooled, ") + (delete_self ? "deletes" : "disconnects"));
      g_deleted = 0;
      loopback_pair_s link;
      auto* d = new resetting_duplex_c(delete_self);
      std::unique_ptr<zknet_socket_c> s(make_connection(link.take_b()));
      d->attach_accepted_socket(s.get(), own_thread, false, 1, true);
      ::close(link.a);  // the peer goes away: 28
      link.a = -1;
      if (delete_self) {
        EXPECT_TRUE(ha_test::wait_for([&] { return g_deleted.load() == 1; }));
        continue;
      }
      EXPECT_TRUE(ha_test::wait_for([&] { return d->reset_returned.load(); }));
      EXPECT_TRUE(ha_test::wait_for([&] { return d->activity().current_counter() == 0; }));
      int32_t err = 0;
      EXPECT_TRUE(d->socket().get_error(&err));
      EXPECT_EQ(err, zknet_connection_closed);
      delete d;
      EXPECT_EQ(g_deleted.load(), 1);
    }
  }
}

// The accept path attaches under the attach lock and its receiving may start
// and break before it leaves the lock: the connection deleting itself waits.
TEST(Duplex, AConnectionThatDeletesItselfWaitsForTheAttachToLeaveItsLock) {
  for (bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "own thread" : "pooled");
    g_deleted = 0;
    loopback_pair_s link;
    auto* d = new resetting_duplex_c(true);
    {
      mtk_lock_c attach(&d->attach_lock());
      std::unique_ptr<zknet_socket_c> s(make_connection(link.take_b()));
      d->attach_accepted_socket(s.get(), own_thread, false, 1, true);
      ::close(link.a);
      link.a = -1;
      ASSERT_TRUE(ha_test::wait_for([&] { return d->reset_returned.load(); }));
      EXPECT_EQ(g_deleted.load(), 0);
    }
    EXPECT_TRUE(ha_test::wait_for([&] { return g_deleted.load() == 1; }));
  }
}

TEST(Duplex, SendAckPoolDropsFramesOfAStoppedConnection) {
  duplex_pair_s p(true);
  ASSERT_EQ(p.a->activity().current_counter(), 1u);  // the receiver
  zknet_header_c h = zknet_header_c::ack_for(zknet_header_c(false, 5, 0, false));
  base_serial_data_c payload("dropped", 7);
  h.pack_len = payload.get_size();
  p.a->stop_event().set();
  ASSERT_EQ(p.a->_send_comm_or_ack_threadpool(h, &payload), zknet_ok);
  EXPECT_TRUE(ha_test::wait_for([&] { return p.a->activity().current_counter() == 1; }));
  p.a->stop_event().reset();
  base_serial_data_c sent("sent", 4);
  h.pack_len = sent.get_size();
  ASSERT_EQ(p.a->_send_comm_or_ack_threadpool(h, &sent), zknet_ok);
  EXPECT_TRUE(ha_test::wait_for([&] { return !p.b->unsolicited_text().empty(); }));
  EXPECT_TRUE(ha_test::wait_for([&] { return p.a->activity().current_counter() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(p.b->unsolicited_text(), "5:sent;");
}

TEST(Duplex, FileSendingAbortStaysUntilCancelled) {
  test_duplex_c d;
  EXPECT_FALSE(d.is_file_sending_abort());
  d.abort_file_sending();
  EXPECT_TRUE(d.is_file_sending_abort());
  EXPECT_EQ(d.traffic_data().is_file_sending_aborted(1234), zknet_file_sending_aborted);
  d.cancel_abort();
  EXPECT_FALSE(d.is_file_sending_abort());
  EXPECT_EQ(d.traffic_data().is_file_sending_aborted(1234), 0);
}

TEST(Duplex, PeerErrorAcksAbortOnlyTheirOwnTransfer) {
  duplex_raw_peer_s peer;
  for (uint32_t id : {0u, 0xFFFFFFFFu, 77u}) {
    zknet_header_c h = zknet_header_c::ack_for(zknet_header_c(true, 3, 0, false));
    h.h_id = id;
    h.flags |= zknet_flag_error;
    h.error_code = 9;
    ASSERT_TRUE(peer.send_frame(h));
  }
  zknet_header_c probe(false, 1, 0, true);
  ASSERT_TRUE(peer.send_frame(probe));
  zknet_header_c back;
  std::string payload;
  ASSERT_TRUE(peer.read_frame(back, payload));
  EXPECT_FALSE(peer.d->is_file_sending_abort());
  EXPECT_EQ(peer.d->traffic_data().is_file_sending_aborted(77), 9);
  EXPECT_EQ(peer.d->traffic_data().is_file_sending_aborted(78), 0);
}

TEST(Duplex, StatisticsCountFramesBothWays) {
  duplex_pair_s p(true);
  base_serial_data_c data("12345", 5);
  base_serial_data_c reply;
  ASSERT_EQ(p.a->send_command_synch(1, &data, &reply, 0), zknet_ok);
  zknet_stats_c* a = p.a->traffic_data().statistics();
  zknet_stats_c* b = p.b->traffic_data().statistics();
  EXPECT_EQ(a->sent_command_bytes, 39u + 5u);
  EXPECT_EQ(a->recv_command_bytes, 39u + 6u);
  EXPECT_TRUE(ha_test::wait_for([&] { return b->sent_command_bytes == 39u + 6u; }));
  EXPECT_EQ(b->recv_command_bytes, 39u + 5u);
  EXPECT_TRUE(a->connected);
  p.a->disconnect();
  EXPECT_FALSE(a->connected);
}

TEST(Duplex, BandwidthLimitIsSetUnderTheSendLock) {
  duplex_pair_s p(true);
  p.a->set_bandwidth_limit(1000000);
  base_serial_data_c data(std::string(100000, 'b').data(), 100000);
  base_serial_data_c reply;
  EXPECT_EQ(p.a->send_command_synch(1, &data, &reply, 0), zknet_ok);
  EXPECT_EQ(reply.get_size(), 100001u);
  p.a->set_bandwidth_limit(0);
  EXPECT_EQ(p.a->send_command_synch(1, &data, &reply, 0), zknet_ok);
}

TEST(Duplex, ManyCommandsBothWaysUnderLoad) {
  struct row_s {
    bool own_thread;
    int streams;
  } rows[] = {{true, 1}, {false, 1}, {true, 3}, {false, 3}};
  for (const row_s& r : rows) {
    SCOPED_TRACE(std::string(r.own_thread ? "own thread, " : "pooled, ") + std::to_string(r.streams) + " streams");
    duplex_pair_s p(r.own_thread, r.streams);
    constexpr int threads = 4, per_thread = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int side = 0; side < 2; ++side) {
      test_duplex_c* from = side ? p.b.get() : p.a.get();
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, from, side, t] {
          for (int i = 0; i < per_thread; ++i) {
            std::string text = std::to_string(side) + "/" + std::to_string(t) + "/" + std::to_string(i);
            if (i % 7 == 0) text += std::string(70000 + i, 'z');  // spans chunks
            base_serial_data_c data(text.data(), text.size());
            base_serial_data_c reply;
            int32_t rc;
            if (i % 3 == 0) {
              uint32_t h_id = 0;
              rc = from->send_command_asynch(100 + t, &data, h_id);
              if (rc == zknet_ok) rc = from->wait_for_async_command(h_id, &reply, 120);
            } else {
              rc = from->send_command_synch(100 + t, &data, &reply, 120);
            }
            if (rc != zknet_ok || text_of(reply) != text + "!") ++failures;
          }
        });
      }
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    for (test_duplex_c* d : {p.a.get(), p.b.get()}) {
      EXPECT_EQ(d->commands.load(), threads * per_thread);
      std::lock_guard<std::mutex> l(d->m);
      EXPECT_EQ(std::set<std::string>(d->seen.begin(), d->seen.end()).size(), d->seen.size());  // no duplicates
      EXPECT_TRUE(d->unsolicited.empty());
    }
    EXPECT_EQ(p.a->acks().num(), 0u);
    EXPECT_EQ(p.b->acks().num(), 0u);
  }
}

// A pooled connection's socket goes back into the select thread's set when its
// receive run ends; a poll already running without it must not hold the next
// frame until its time-out (100 ms a round trip).
TEST(Duplex, PooledRoundTripsWaitForNoPollTimeOut) {
  duplex_pair_s idle(false);  // keeps the select thread in its poll
  duplex_pair_s p(false);
  zknet_thread_pool_c* pool = zknet_thread_pool_c::instance();
  ASSERT_NE(pool, nullptr);
  base_serial_data_c data("ping", 4);
  base_serial_data_c reply;
  ASSERT_EQ(p.a->send_command_synch(7, &data, &reply, 60), zknet_ok);
  constexpr int round_trips = 80;
  const uint64_t before = pool->timed_out_polls();
  for (int i = 0; i < round_trips; ++i) {
    ASSERT_EQ(p.a->send_command_synch(7, &data, &reply, 60), zknet_ok);
    ASSERT_EQ(text_of(reply), "ping!");
  }
  // A slow machine may let a poll or two run out; one per round trip is the fault.
  EXPECT_LT(pool->timed_out_polls() - before, uint64_t(round_trips / 4));
}

namespace {

// The one clock, moved only by the test, counting how often the sending
// thread has read it.
class send_window_clock_c : public plat::test_clock_c {
 public:
  int64_t mono_ms() override {
    if (sending_thread) ++sender_reads;
    return plat::test_clock_c::mono_ms();
  }
  static thread_local bool sending_thread;
  std::atomic<int> sender_reads{0};
};
thread_local bool send_window_clock_c::sending_thread = false;

// The text the trace has written to its log so far.
std::string trace_log_text() {
  char name[4096];
  size_t size = sizeof name;
  zktr_get_log_filename(name, size);
  return size <= sizeof name ? ha_test::read_text(name) : std::string();
}

}  // namespace

TEST(Duplex, SendStallIsTracedEveryThreeMinutes) {
  // The peer reads nothing, so sends time out; each time-out is 20 s of the
  // one clock, which the test moves: 400 s at once, then on by 20 s at each
  // look of the sender (its window may have begun after the jump) until the
  // stall is traced, and through more time-outs within the same three
  // minutes. The stall stays below the limit that would end the connection.
  cfg_file_c cfg;
  cfg.add_value("TCPReceiveConnectTimeout", 900);
  ha_test::standing_clock_ct<send_window_clock_c> standing;  // outlives the pool's waits on it
  send_window_clock_c& clock = standing.clock;
  loopback_pair_s link;
  test_duplex_c d;
  const int sending_fd = link.take_a();
  std::unique_ptr<zknet_socket_c> s(make_connection(sending_fd));
  d.attach_connected_socket(s.get(), true, false);
  std::string big(48 << 20, 's');  // beyond what the loopback buffers hold
  std::atomic<int32_t> rc{-1};
  const char* const line = "Socket sending request timeout (3 minutes).";
  std::string out = captured_trace_all_levels([&] {
    std::thread sender([&] {
      send_window_clock_c::sending_thread = true;
      mtk_lock_c lock(&d.send_lock());
      rc = d._send_chunk(big.data(), big.size(), true);
    });
    // A full socket means the send has begun, its start read before the jump.
    EXPECT_TRUE(ha_test::wait_for([&] {
      pollfd pf{sending_fd, POLLOUT, 0};
      return poll(&pf, 1, 0) == 0;
    }));
    clock.advance(400000);
    int seen = clock.sender_reads.load();
    auto time_out_until = [&](const std::function<bool()>& done) {
      return ha_test::wait_for([&] {
        if (done()) return true;
        if (clock.sender_reads.load() != seen) {
          seen = clock.sender_reads.load();
          clock.advance(20000);
        }
        return false;
      });
    };
    EXPECT_TRUE(time_out_until([&] { return trace_log_text().find(line) != std::string::npos; }));
    // A window ends at most two moves after it began: 100 s are two time-outs or more.
    const int64_t traced_at = clock.mono_ms();
    EXPECT_TRUE(time_out_until([&] { return clock.mono_ms() >= traced_at + 100000; }));
    // Drain so that the send completes.
    std::vector<char> sink(1 << 20);
    while (rc.load() == -1) {
      pollfd pf{link.b, POLLIN, 0};
      if (poll(&pf, 1, 100) > 0) (void)recv(link.b, sink.data(), sink.size(), 0);
    }
    sender.join();
  });
  ::close(link.b);
  link.b = -1;
  EXPECT_EQ(rc.load(), zknet_ok);
  size_t lines = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << out.substr(0, 2000);
}

// Commands and answers of every size pass over one stream and over three:
// a multi-stream connection cuts them into chunks its peer accepts.
TEST(Duplex, CommandsOfEverySizeOverOneAndThreeStreams) {
  for (int streams : {1, 3}) {
    duplex_pair_s p(false, streams);
    for (size_t size : {size_t(100000), size_t(1) << 20, size_t(16) << 20}) {
      SCOPED_TRACE(std::to_string(streams) + " streams, " + std::to_string(size) + " bytes");
      std::string text(size, '\0');
      for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 65521) & 0xFF);
      for (test_duplex_c* from : {p.a.get(), p.b.get()}) {
        base_serial_data_c data(text.data(), text.size());
        base_serial_data_c reply;
        ASSERT_EQ(from->send_command_synch(1, &data, &reply, 120), zknet_ok);
        EXPECT_EQ(reply.get_size(), size + 1);
        EXPECT_TRUE(text_of(reply) == text + "!");
      }
    }
    EXPECT_TRUE(p.a->is_connected());
    EXPECT_TRUE(p.b->is_connected());
  }
}

// The wire carries pack_len in 32 bits: a command of 4 GiB or more is
// refused before a byte of it is read, and the connection carries on.
TEST(Duplex, CommandsOfFourGiBOrMoreAreRefused) {
  duplex_pair_s p(true);
  const size_t huge = (size_t(4) << 30) + 10;
  // Reserved, never readable: sending any of it would fault.
  void* region = mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  {
    buffer_serial_data_c data(region, huge);
    base_serial_data_c reply;
    EXPECT_EQ(p.a->send_command_synch(1, &data, &reply, 0), zknet_bad_app_params);
    uint32_t h_id = 0;
    EXPECT_EQ(p.a->send_command_asynch(1, &data, h_id), zknet_bad_app_params);
    zknet_header_c h(false, 1, huge, true);
    EXPECT_EQ(p.a->_send_comm_or_ack(h, region), zknet_bad_app_params);
  }
  munmap(region, huge);
  base_serial_data_c data("x", 1), reply;
  EXPECT_EQ(p.a->send_command_synch(1, &data, &reply, 0), zknet_ok);
  EXPECT_EQ(text_of(reply), "x!");
  EXPECT_EQ(p.b->commands.load(), 1);
  EXPECT_EQ(p.a->acks().num(), 0u);
}

// A peer that takes nothing ends the connection once no byte has moved for
// the stall limit ("TCPReceiveConnectTimeout"): the stuck send returns 42,
// the connection is closed and the waiters of other commands get 23.
TEST(Duplex, ASendThatMovesNothingForTheLimitEndsTheConnection) {
  cfg_file_c cfg;
  cfg.add_value("TCPReceiveConnectTimeout", 1);
  for (int streams : {1, 3}) {
    SCOPED_TRACE(std::to_string(streams) + " streams");
    std::vector<std::unique_ptr<loopback_pair_s>> links;  // the b ends are never read
    for (int i = 0; i < streams; ++i) links.emplace_back(new loopback_pair_s);
    std::unique_ptr<zknet_socket_c> sa(make_connection(links[0]->take_a()));
    if (streams > 1) {
      sa->set_multi_stream(true);
      sa->move_single_to_list();
      for (int i = 1; i < streams; ++i)
        sa->append_stream(new zknet_single_socket_c(links[i]->take_a(), sa.get(), nullptr, true));
      sa->set_streams_number(static_cast<uint32_t>(streams));
    }
    ha_test::standing_clock_c standing;  // outlives the pool's waits on it
    plat::test_clock_c& clock = standing.clock;
    test_duplex_c d;
    d.attach_connected_socket(sa.get(), true, true);
    base_serial_data_c small("w", 1);
    uint32_t waiting = 0;
    ASSERT_EQ(d.send_command_asynch(2, &small, waiting), zknet_ok);
    std::string big(48 << 20, 's');  // beyond what the loopback buffers hold
    std::atomic<int32_t> rc{-1};
    std::thread sender([&] {
      base_serial_data_c data(big.data(), big.size());
      rc = d.send_command_synch(1, &data, nullptr, 0);
    });
    // Time passes only on the test clock.
    bool ended = ha_test::wait_for(
        [&] {
          clock.advance(10000);
          return rc.load() != -1;
        });
    if (!ended) d.disconnect();  // releases the send
    sender.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(rc.load(), zknet_engine_not_responding);
    EXPECT_FALSE(d.is_connected());
    EXPECT_EQ(d.wait_for_async_command(waiting, nullptr, 1), zknet_lost_ack);
  }
}

// Forty 1 MiB commands from a peer that never reads the answers hold up
// its own connection only: the "Send Ack" pool still sends the answers of
// a healthy connection.
TEST(Duplex, APeerThatNeverReadsStallsOnlyItsOwnConnection) {
  cfg_file_c cfg;
  cfg.add_value("CommandTimeout", 20);
  zknet_ack_processor_c::forget_settings();
  duplex_raw_peer_s bad;
  std::vector<unsigned char> frames;
  const std::string payload(1 << 20, 'm');
  for (int i = 0; i < 40; ++i) {
    zknet_header_c h(false, 9, payload.size(), true);
    h.flags |= zknet_flag_reply;
    unsigned char bytes[64];
    h.serialize_to(bytes);
    frames.insert(frames.end(), bytes, bytes + zknet_header_c::serialized_sizeof());
    frames.insert(frames.end(), payload.begin(), payload.end());
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    size_t off = 0;
    while (off < frames.size() && !stop) {
      pollfd pf{bad.fd, POLLOUT, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      ssize_t k = send(bad.fd, frames.data() + off, frames.size() - off, MSG_NOSIGNAL);
      if (k > 0) off += static_cast<size_t>(k);
      else if (k < 0 && errno != EAGAIN) break;
    }
  });
  // Enough answers are waiting for the peer to have filled every buffer.
  EXPECT_TRUE(ha_test::wait_for([&] { return bad.d->commands.load() >= 20; }));
  duplex_pair_s healthy(false);
  for (int i = 0; i < 5; ++i) {
    std::string text = "healthy " + std::to_string(i);
    base_serial_data_c data(text.data(), text.size());
    base_serial_data_c reply;
    int32_t rc = healthy.a->send_command_synch(3, &data, &reply, 20);
    EXPECT_EQ(rc, zknet_ok);
    EXPECT_EQ(text_of(reply), text + "!");
    if (rc != zknet_ok) break;
  }
  stop = true;
  writer.join();
  bad.d->disconnect();
  zknet_ack_processor_c::forget_settings();
}

#ifdef DUPLEX_PEER_PATH
namespace {

// A peer program with its own host root, its output read line by line.
struct peer_process_s {
  pid_t pid = -1;
  int out = -1;
  std::string pending;
  std::string root;

  // A non-empty version is the one this host announces (its "engine_version").
  peer_process_s(const std::vector<std::string>& args, const std::string& config,
                 const std::string& version = "") {
    char pattern[] = "/tmp/duplex_peer_XXXXXX";
    root = mkdtemp(pattern);
    auto put = [&](const char* name, const std::string& text) {
      if (text.empty()) return;
      FILE* f = fopen((root + "/" + name).c_str(), "w");
      if (f) {
        fputs(text.c_str(), f);
        fclose(f);
      }
    };
    put("haengine.cfg", config);
    put("engine_version", version);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "HA_HOST_ROOT=", 13) != 0) env_text.emplace_back(*e);
    // The peer belongs to the test's deployment.
    ha_test::share_deployment_secret(root);
    ha_test::share_default_cert(root);
    env_text.push_back("HA_HOST_ROOT=" + root);
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{DUPLEX_PEER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, DUPLEX_PEER_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = fds[0];
  }
  // The next line, or "" when none comes within the limit.
  std::string line(int limit_ms = 120000) {
    for (int waited = 0;; waited += 100) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      if (waited >= limit_ms) return "";
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return "";
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  int exit_code() {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~peer_process_s() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    ha_test::remove_tree(root);
  }
};

}  // namespace

TEST(DuplexProcesses, CommandsAnswersAndTimeoutsAcrossProcesses) {
  struct row_s {
    bool listener_pooled;
    bool connector_pooled;
  } rows[] = {{true, false}, {false, true}};
  for (const row_s& r : rows) {
    SCOPED_TRACE(std::to_string(r.listener_pooled) + std::to_string(r.connector_pooled));
    peer_process_s listener({"listen", r.listener_pooled ? "pooled" : "own"}, "");
    std::string port = listener.line();
    ASSERT_EQ(port.rfind("PORT ", 0), 0u) << port;
    peer_process_s connector({"connect", port.substr(5), r.connector_pooled ? "pooled" : "own"},
                             "CommandTimeout = 1\n");
    EXPECT_EQ(connector.line(), "CONNECT 0");
    EXPECT_EQ(connector.line(), "ECHO 100");
    EXPECT_EQ(connector.line(), "SLOW 29 full");  // neither wait reaches the 5 s answer
    EXPECT_EQ(connector.line(), "ASYNC 0 late");
    EXPECT_EQ(connector.line(), "REVERSE 0 done 20");
    EXPECT_EQ(connector.line(), "QUIT 0");
    EXPECT_EQ(connector.exit_code(), 0);
    EXPECT_EQ(listener.exit_code(), 0);
  }
}

// Each host announces the version its host root states (the built-in one
// without it), and each side of the handshake reports the other's. At or
// below 16.1.2.0 the versions must be equal: a current connector refused by
// an older host (24) connects again with the legacy protocol, whose version
// (500) both sides then report; an older connector meets the same refusal
// from a current listener and does the same, whichever side is the older.
TEST(DuplexProcesses, EachSideReportsTheVersionThePeersHostAnnounces) {
  struct row_s {
    const char* listener_version;
    const char* connector_version;
    std::vector<std::string> listener_sees;
    const char* connector_sees;
  } rows[] = {
      {"16.5.6.120", "", {"PEER 0 16.5.7.4795"}, "PEER 0 16.5.6.120"},
      {"", "16.1.3", {"PEER 0 16.1.3.0"}, "PEER 0 16.5.7.4795"},
      {"15.0.0", "15.0.0", {"PEER 0 15.0.0.0"}, "PEER 0 15.0.0.0"},
      {"15.0.0", "", {"PEER 24 0", "PEER 0 500"}, "PEER 0 500"},
      {"16.1.1", "", {"PEER 24 0", "PEER 0 500"}, "PEER 0 500"},
      {"16.1.2", "", {"PEER 24 0", "PEER 0 500"}, "PEER 0 500"},
      {"", "16.1.2", {"PEER 24 0", "PEER 0 500"}, "PEER 0 500"},
      {"", "15.0.0", {"PEER 24 0", "PEER 0 500"}, "PEER 0 500"},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(std::string(r.listener_version) + " / " + r.connector_version);
    peer_process_s listener({"version-listen"}, "", r.listener_version);
    std::string port = listener.line();
    ASSERT_EQ(port.rfind("PORT ", 0), 0u) << port;
    peer_process_s connector({"version-connect", port.substr(5)}, "", r.connector_version);
    EXPECT_EQ(connector.line(), r.connector_sees);
    for (const std::string& line : r.listener_sees) EXPECT_EQ(listener.line(), line);
    EXPECT_EQ(connector.exit_code(), 0);
    EXPECT_EQ(listener.exit_code(), 0);
  }
}
#endif

// "EngineAuthentication = False" turns the deployment proof off, and both
// sides must agree: an engine with it off meets one with it on with a refusal
// (33) at once, whichever side it is, not with a wait.
TEST(DuplexProcesses, TheDeploymentProofIsOnOrOffOnBothSides) {
  const std::string off = "EngineAuthentication = False\n";
  struct row_s {
    const char* what;
    std::string listener_config, connector_config;
    const char* listener_sees;
    const char* connector_sees;
  } rows[] = {
      {"both on", "", "", "PEER 0 16.5.7.4795", "PEER 0 16.5.7.4795"},
      {"both off", off, off, "PEER 0 16.5.7.4795", "PEER 0 16.5.7.4795"},
      {"only the connector on", off, "", "PEER 0 16.5.7.4795", "PEER 33 0"},
      // The connector leaves with the challenge's rest unread: a reset.
      {"only the listener on", "", off, "PEER 43 16.5.7.4795", "PEER 33 0"},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    peer_process_s listener({"version-listen"}, r.listener_config);
    std::string port = listener.line();
    ASSERT_EQ(port.rfind("PORT ", 0), 0u) << port;
    peer_process_s connector({"version-connect", port.substr(5)}, r.connector_config);
    EXPECT_EQ(connector.line(), r.connector_sees);
    EXPECT_EQ(listener.line(), r.listener_sees);
    EXPECT_EQ(connector.exit_code(), 0);
  }
}

// Frames handed to the "Send Ack" pool wait in their connection's queue: at
// most 64 of them, or 32 MiB of copies (one frame always fits). A peer that
// reads nothing makes the sender wait at that bound, not the process's memory
// grow; once it reads, every frame leaves in order.
TEST(Duplex, SendQueueOfAConnectionIsBoundedByFramesAndBytes) {
  struct row_s {
    const char* name;
    uint64_t frame;      // payload of each frame after the first
    size_t queued;       // frames in the queue at the bound
    uint64_t bytes;      // their bytes
    int more;            // frames after the first: some beyond the bound
  } rows[] = {
      {"small frames: 64 of them", 1, 64, (16ull << 20) + 63, 80},
      {"large frames: 32 MiB", 3ull << 20, 6, (16ull << 20) + 5 * (3ull << 20), 10},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    // A clock that stands still: a sender kept waiting for 500 ms would let
    // one frame past the bound, and the first frame's send would stall out.
    ha_test::standing_clock_ct<held_clock_c> standing;
    duplex_raw_peer_s peer(true);
    // The first frame is more than the loopback buffers hold: its task stays
    // in the send while the peer does not read.
    std::vector<uint64_t> sizes{16ull << 20};
    for (int i = 0; i < r.more; ++i) sizes.push_back(r.frame);
    std::atomic<size_t> handed{0};
    std::thread sender([&] {
      for (size_t i = 0; i < sizes.size(); ++i) {
        std::string payload(sizes[i], char('a' + i % 26));
        base_serial_data_c data(payload.data(), payload.size());
        zknet_header_c h(false, static_cast<uint32_t>(i), payload.size(), true);
        if (peer.d->_send_comm_or_ack_threadpool(h, &data) != zknet_ok) return;
        ++handed;
      }
    });
    size_t frames = 0;
    uint64_t bytes = 0;
    ASSERT_TRUE(ha_test::wait_for([&] { return handed.load() >= r.queued; }));
    peer.d->queued_sends(&frames, &bytes);
    // Nothing leaves the queue while the peer reads nothing, so no further
    // frame can have been taken.
    EXPECT_EQ(frames, r.queued);
    EXPECT_EQ(bytes, r.bytes);
    EXPECT_EQ(handed.load(), r.queued);
    // The peer reads: every frame arrives, in order and whole.
    for (size_t i = 0; i < sizes.size(); ++i) {
      zknet_header_c h;
      std::string payload;
      ASSERT_TRUE(peer.read_frame(h, payload)) << i;
      EXPECT_EQ(h.app_id, i);
      EXPECT_EQ(payload.size(), sizes[i]);
      EXPECT_EQ(payload.find_first_not_of(char('a' + i % 26)), std::string::npos);
    }
    sender.join();
    EXPECT_EQ(handed.load(), sizes.size());
    EXPECT_TRUE(ha_test::wait_for([&] {
      peer.d->queued_sends(&frames, &bytes);
      return frames == 0 && bytes == 0;
    }));
  }
}

// A small answer leaves from the caller's thread only while nothing is
// queued, the send lock is free and the socket has room: with the socket
// full or the lock held it goes to the pool, so the caller (the receiving
// thread) never waits for a peer that does not read, and frames keep their order.
TEST(Duplex, SmallAnswersNeverWaitForAFullSocketAndKeepTheirOrder) {
  duplex_raw_peer_s peer;
  const int out = peer.d->socket().single_stream()->handle();
  const std::string filler(1024, 'f');
  uint32_t next_id = 0;
  std::vector<std::string> sent;
  auto put = [&](const std::string& payload) {
    zknet_header_c h(false, next_id++, payload.size(), true);
    base_serial_data_c data(payload.data(), payload.size());
    sent.push_back(payload);
    return peer.d->_send_comm_or_ack_threadpool(h, &data);
  };
  size_t frames = 0;
  uint64_t bytes = 0;
  auto drained = [&] {
    return ha_test::wait_for([&] {
      peer.d->queued_sends(&frames, &bytes);
      return frames == 0 && bytes == 0;
    });
  };
  ASSERT_EQ(put("idle"), zknet_ok);
  // Another thread holds the send lock: the call returns, the pool sends it later.
  {
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
      mtk_lock_c l(&peer.d->send_lock());
      held = true;
      while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    ASSERT_EQ(put("locked"), zknet_ok);
    release = true;
    holder.join();
  }
  ASSERT_TRUE(drained());
  // Frames of the connection's own making fill its socket until it is no
  // longer writable (a writable one has room for a whole small frame).
  for (;;) {
    pollfd p{out, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) break;
    zknet_header_c h(false, next_id++, filler.size(), true);
    sent.push_back(filler);
    ASSERT_EQ(peer.d->_send_comm_or_ack(h, filler.data()), zknet_ok);
  }
  ASSERT_GT(sent.size(), 2u);
  // Full socket: the call returns at once and the frame goes to the pool,
  // which sends it into whatever room the socket has left.
  ASSERT_EQ(put("full"), zknet_ok);
  peer.d->queued_sends(&frames, &bytes);
  EXPECT_LE(frames, 1u);
  for (uint32_t i = 0; i < next_id; ++i) {
    zknet_header_c h;
    std::string payload;
    ASSERT_TRUE(peer.read_frame(h, payload)) << i;
    EXPECT_EQ(h.app_id, i);
    EXPECT_EQ(payload, sent[i]) << i;
  }
  EXPECT_TRUE(drained());
}

// Two engines that flood each other with commands whose answers are large:
// each receiver queues more answers than its queue holds for a peer that is
// itself busy sending. Neither waits for the other until the stall limit:
// every command is answered and the connection stays.
TEST(Duplex, TwoPeersFloodingEachOtherBothGetEveryAnswer) {
  cfg_file_c cfg;
  cfg.add_value("TCPReceiveConnectTimeout", 30);  // the stall limit that would end a mutual wait
  cfg.add_value("CommandTimeout", 120);
  zknet_ack_processor_c::forget_settings();
  for (bool own_thread : {false, true}) {
    SCOPED_TRACE(own_thread ? "own threads" : "pooled");
    duplex_pair_s p(own_thread);
    const std::string answer(1 << 20, 'r');
    for (test_duplex_c* d : {p.a.get(), p.b.get()})
      d->handler = [&answer](uint32_t, buffer_serial_data_c&, base_serial_data_c* reply) {
        reply->append(answer.data(), answer.size());
      };
    constexpr int per_side = 48;
    std::atomic<int> failures{0};
    std::vector<std::thread> sides;
    for (test_duplex_c* from : {p.a.get(), p.b.get()}) {
      sides.emplace_back([&, from] {
        const std::string command(1 << 20, 'c');
        std::vector<uint32_t> waiting;
        for (int i = 0; i < per_side; ++i) {
          base_serial_data_c data(command.data(), command.size());
          uint32_t h_id = 0;
          if (from->send_command_asynch(7, &data, h_id) != zknet_ok) {
            ++failures;
            return;
          }
          waiting.push_back(h_id);
        }
        for (uint32_t h_id : waiting) {
          base_serial_data_c reply;
          if (from->wait_for_async_command(h_id, &reply, 120) != zknet_ok || reply.get_size() != answer.size())
            ++failures;
        }
      });
    }
    for (auto& s : sides) s.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(p.a->is_connected());
    EXPECT_TRUE(p.b->is_connected());
  }
  zknet_ack_processor_c::forget_settings();
}

// Two peers that send commands and never read the answers: each holds up its
// own connection only; neither waits for the other, and a healthy connection
// is answered meanwhile.
TEST(Duplex, TwoPeersThatNeverReadStallOnlyTheirOwnConnections) {
  cfg_file_c cfg;
  cfg.add_value("CommandTimeout", 20);
  zknet_ack_processor_c::forget_settings();
  for (bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "own threads" : "pooled");
    duplex_raw_peer_s first(own_thread), second(own_thread);
    std::vector<unsigned char> frames;
    const std::string payload(1 << 20, 'm');
    for (int i = 0; i < 40; ++i) {
      zknet_header_c h(false, 9, payload.size(), true);
      h.flags |= zknet_flag_reply;
      unsigned char bytes[64];
      h.serialize_to(bytes);
      frames.insert(frames.end(), bytes, bytes + zknet_header_c::serialized_sizeof());
      frames.insert(frames.end(), payload.begin(), payload.end());
    }
    std::atomic<bool> stop{false};
    auto flood = [&](int fd) {
      size_t off = 0;
      while (off < frames.size() && !stop) {
        pollfd pf{fd, POLLOUT, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        ssize_t k = send(fd, frames.data() + off, frames.size() - off, MSG_NOSIGNAL);
        if (k > 0) off += static_cast<size_t>(k);
        else if (k < 0 && errno != EAGAIN) break;
      }
    };
    std::thread w1(flood, first.fd), w2(flood, second.fd);
    EXPECT_TRUE(ha_test::wait_for([&] { return first.d->commands.load() >= 20 && second.d->commands.load() >= 20; }))
        << first.d->commands.load() << " " << second.d->commands.load();
    duplex_pair_s healthy(own_thread);
    for (int i = 0; i < 5; ++i) {
      std::string text = "healthy " + std::to_string(i);
      base_serial_data_c data(text.data(), text.size());
      base_serial_data_c reply;
      int32_t rc = healthy.a->send_command_synch(3, &data, &reply, 20);
      EXPECT_EQ(rc, zknet_ok);
      EXPECT_EQ(text_of(reply), text + "!");
      if (rc != zknet_ok) break;
    }
    stop = true;
    w1.join();
    w2.join();
    first.d->disconnect();
    second.d->disconnect();
  }
  zknet_ack_processor_c::forget_settings();
}
