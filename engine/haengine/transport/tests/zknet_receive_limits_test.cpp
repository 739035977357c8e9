// What a peer can make the receiving side do: a frame that stops half-way,
// receivers that all wait at once, a handler that runs out of memory. None
// may hold a pool worker for good, starve the handshakes of new connections
// or end the process.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "loopback.h"
#include "trace_capture.h"
#include "transport/transport_env.h"
#include "transport/z_receiver.h"
#include "transport/frame.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_receiver_manager.h"
#include "transport/zknet_server.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "utl/config.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "listening.h"
#include "standing_clock.h"
#include "wait_for.h"
#include "test_process.h"

namespace {

// Into the test's own configuration, before any connection exists.
void set_receive_timeout(cfg_file_c& cfg, long long seconds) {
  cfg.add_value("TCPReceiveConnectTimeout", seconds);
  ASSERT_EQ(zknet_socket_c::receive_timeout(), static_cast<uint32_t>(seconds));
}

class receiver_c : public zknet_duplex_c {
 public:
  ~receiver_c() override { disconnect(); }
  std::atomic<int> resets{0};
  std::atomic<bool> throw_in_handler{false};

 protected:
  void _on_receive_command(uint32_t, buffer_serial_data_c&, base_serial_data_c*) override {
    if (throw_in_handler) throw std::bad_alloc();
  }
  void _on_reset_connection(bool&) override { ++resets; }
};

// An accepted connection whose other end the test writes by hand.
struct accepted_s {
  loopback_pair_s link;
  std::unique_ptr<receiver_c> d;
  explicit accepted_s(bool own_thread, bool multi_stream = false) : d(new receiver_c) {
    std::unique_ptr<zknet_socket_c> s(make_connection(link.take_b()));
    d->socket().set_multi_stream(multi_stream);
    d->attach_accepted_socket(s.get(), own_thread, false, 1, true);
  }
  int32_t error() {
    int32_t code = 0;
    d->socket().get_error(&code);
    return code;
  }
};

// A command frame announcing payload bytes, and the first `sent` of its bytes.
std::vector<unsigned char> frame_start(uint64_t payload, size_t sent) {
  zknet_header_c h(false, 5, payload, true);
  std::vector<unsigned char> bytes(zknet_header_c::serialized_sizeof() + payload, 'x');
  h.serialize_to(bytes.data());
  bytes.resize(sent);
  return bytes;
}

// The same for the first chunk of a multi-stream connection.
std::vector<unsigned char> chunk_start(uint32_t payload, size_t sent) {
  std::vector<unsigned char> bytes(zknet_single_header::size + payload, 'x');
  zknet_single_header(1, payload).to_wire(bytes.data());
  bytes.resize(sent);
  return bytes;
}

// The process's receive memory, bounded at limit while it lives.
struct bounded_account_s {
  receive_memory_c account;
  transport_env_s env;
  std::unique_ptr<transport_env_scope_c> installed;
  explicit bounded_account_s(uint64_t limit) : account(limit) {
    env.receive_memory = &account;
    installed.reset(new transport_env_scope_c(env));
  }
};

}  // namespace

// A frame begun and not finished within the receive time-out ends its
// connection; a connection between frames may stay silent.
TEST(ReceiveLimits, AFrameThatStopsHalfWayEndsItsConnection) {
  cfg_file_c timeout_cfg;
  set_receive_timeout(timeout_cfg, 1);
  const size_t hs = zknet_header_c::serialized_sizeof();
  const size_t chs = zknet_single_header::size;
  struct row_s {
    const char* name;
    bool own_thread;
    bool multi_stream;  // the bytes are a chunk's, else a frame's
    size_t sent;        // bytes of a frame or chunk with 100 payload bytes
  } rows[] = {
      {"pooled, part of the header", false, false, 10},
      {"pooled, header and one byte", false, false, hs + 1},
      {"own thread, header and one byte", true, false, hs + 1},
      {"multi-stream, part of the chunk header", false, true, 10},
      {"multi-stream, chunk header and one byte", false, true, chs + 1},
  };
  accepted_s idle(false);
  std::vector<std::unique_ptr<accepted_s>> stalled;
  for (const row_s& r : rows) {
    stalled.emplace_back(new accepted_s(r.own_thread, r.multi_stream));
    std::vector<unsigned char> bytes = r.multi_stream ? chunk_start(100, r.sent) : frame_start(100, r.sent);
    ASSERT_TRUE(raw_write(stalled.back()->link.a, bytes.data(), bytes.size()));
  }
  for (size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    accepted_s& c = *stalled[i];
    EXPECT_TRUE(ha_test::wait_for([&] { return c.d->resets.load() == 1; }));
    EXPECT_FALSE(c.d->is_connected());
    EXPECT_EQ(c.error(), zknet_connection_broken);
  }
  // More than a time-out has passed for the idle one too.
  EXPECT_TRUE(idle.d->is_connected());
  EXPECT_EQ(idle.d->resets.load(), 0);
  // A whole frame still arrives on it.
  std::vector<unsigned char> whole = frame_start(3, hs + 3);
  ASSERT_TRUE(raw_write(idle.link.a, whole.data(), whole.size()));
  unsigned char ack[64];
  EXPECT_TRUE(raw_read(idle.link.a, ack, hs));
  EXPECT_TRUE(idle.d->is_connected());
}

// Every pooled receiver waiting inside a frame at once holds no worker: the
// handshakes of new connections run.
TEST(ReceiveLimits, HandshakesRunWhileEveryReceiverWaitsInAFrame) {
  // Long enough that no waiting receiver gives up during the test.
  cfg_file_c timeout_cfg;
  set_receive_timeout(timeout_cfg, 300);
  const size_t hs = zknet_header_c::serialized_sizeof();
  std::vector<std::unique_ptr<accepted_s>> waiting;
  for (uint64_t i = 0; i < zknet_thread_pool_c::max_threads; ++i) {
    waiting.emplace_back(new accepted_s(false));
    std::vector<unsigned char> bytes = frame_start(100, hs + 1);
    ASSERT_TRUE(raw_write(waiting.back()->link.a, bytes.data(), bytes.size()));
  }
  // Each receiver has taken its frame's start and given its worker back.
  for (auto& c : waiting) ASSERT_TRUE(taken_by_peer(c->link.a, c->d->socket().single_stream()->handle(), 120000));
  ASSERT_TRUE(ha_test::wait_for([] { return zknet_thread_pool_c::receive_runs() == 0; },
                                std::chrono::milliseconds(120000)));
  for (auto& c : waiting) EXPECT_EQ(c->d->receiver_thread_id(), 0u);

  struct refusing_manager_c : zknet_receiver_manager_c {
    ~refusing_manager_c() override { _wait_for_handshakes(); }
    zknet_duplex_c* _on_new_connection(zknet_socket_c*, const char*, utl_stream_c& response, bool*,
                                       bool*) override {
      response << "not now";
      return nullptr;
    }
  } manager;
  ha_test::listening_c listening;
  std::thread accepting([&, told = listening.callback()] { manager.start_accept(0, told); });
  ASSERT_NE(listening.port(std::chrono::seconds(10)), 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  utl_stream_c text, description;
  cd.to_string(text, true);
  int32_t rc = -1;
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<zknet_socket_c> s(
      zknet_client_c::zk_connect(&rc, loopback_ip, manager.port(), text.c_str(), &description, 0, nullptr, false));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  // The handshake ran: the manager's refusal came back, long before any
  // waiting receiver would have given up.
  EXPECT_EQ(rc, zknet_refused_by_remote);
  EXPECT_STREQ(description.c_str(), "not now");
  EXPECT_LT(seconds, 60);
  EXPECT_LE(zknet_thread_pool_c::receive_runs(), zknet_thread_pool_c::max_receive_runs);
  // Their peers go: every receiver ends at once.
  for (auto& c : waiting) ::close(c->link.take_a());
  for (auto& c : waiting) EXPECT_TRUE(ha_test::wait_for([&] { return c->d->resets.load() == 1; }));
  manager._interrupt();
  accepting.join();
}

// An exception in a receive step is the connection's end, not the process's.
TEST(ReceiveLimits, AHandlerOutOfMemoryEndsItsConnectionWith35) {
  for (bool own_thread : {false, true}) {
    SCOPED_TRACE(own_thread ? "own thread" : "pooled");
    accepted_s c(own_thread);
    c.d->throw_in_handler = true;
    const size_t hs = zknet_header_c::serialized_sizeof();
    std::vector<unsigned char> whole = frame_start(3, hs + 3);
    ASSERT_TRUE(raw_write(c.link.a, whole.data(), whole.size()));
    EXPECT_TRUE(ha_test::wait_for([&] { return c.d->resets.load() == 1; }));
    EXPECT_EQ(c.error(), zknet_no_more_bufs);
  }
}

// Connections that announce large frames and fill them slowly hold receive
// memory; the process holds no more than its bound. A frame that does not fit
// ends its own connection with a trace line; the others go on, and memory a
// finished frame held goes back.
TEST(ReceiveLimits, ReceiveMemoryOfTheProcessIsBounded) {
  cfg_file_c timeout_cfg;
  set_receive_timeout(timeout_cfg, 300);
  bounded_account_s bounded(8ull << 20);
  receive_memory_c& account = bounded.account;
  const size_t hs = zknet_header_c::serialized_sizeof();
  const uint64_t big = 5ull << 20;

  accepted_s first(false);
  std::vector<unsigned char> start = frame_start(big, hs + 1);
  ASSERT_TRUE(raw_write(first.link.a, start.data(), start.size()));
  ASSERT_TRUE(ha_test::wait_for([&] { return account.held() > 0; }));

  // A second such frame would pass the bound.
  accepted_s second(false);
  std::string trace = captured_trace([&] {
    ASSERT_TRUE(raw_write(second.link.a, start.data(), start.size()));
    EXPECT_TRUE(ha_test::wait_for([&] { return second.d->resets.load() == 1; }));
  });
  EXPECT_EQ(second.error(), zknet_no_more_bufs);
  EXPECT_NE(trace.find("Receive memory is at its bound"), std::string::npos) << trace;
  EXPECT_TRUE(first.d->is_connected());

  // The first frame completes; its memory goes back and a new one fits.
  std::vector<unsigned char> rest = frame_start(big, hs + big);
  ASSERT_TRUE(raw_write(first.link.a, rest.data() + hs + 1, rest.size() - hs - 1));
  unsigned char ack[64];
  ASSERT_TRUE(raw_read(first.link.a, ack, hs));
  EXPECT_TRUE(ha_test::wait_for([&] { return account.held() == 0; }));
  accepted_s third(false);
  ASSERT_TRUE(raw_write(third.link.a, rest.data(), rest.size()));
  ASSERT_TRUE(raw_read(third.link.a, ack, hs));
  EXPECT_TRUE(third.d->is_connected());
  first.d->disconnect();
  third.d->disconnect();
  // Given back as the connections' receiving sides end, after the disconnects return.
  EXPECT_TRUE(ha_test::wait_for([&] { return account.held() == 0; })) << account.held();
}

// A large frame cut off by its connection's end, by either side and at any
// point of it, gives its receive memory back as the receiving ends, while
// the connection object stays (its owner may keep it for a new socket).
TEST(ReceiveLimits, ALargeFrameCutByItsConnectionsEndGivesItsMemoryBack) {
  cfg_file_c timeout_cfg;
  set_receive_timeout(timeout_cfg, 300);
  bounded_account_s bounded(64ull << 20);
  receive_memory_c& account = bounded.account;
  const size_t hs = zknet_header_c::serialized_sizeof();
  const uint64_t big = 5ull << 20;
  struct row_s {
    const char* name;
    bool own_thread;
    uint64_t payload_sent;  // of the frame's big payload bytes
    bool peer_goes;         // else this side disconnects
  } rows[] = {
      {"pooled, the header alone, the peer goes", false, 0, true},
      {"pooled, half the payload, the peer goes", false, big / 2, true},
      {"pooled, all but one byte, this side disconnects", false, big - 1, false},
      {"pooled, half the payload, this side disconnects", false, big / 2, false},
      {"own thread, the header alone, this side disconnects", true, 0, false},
      {"own thread, half the payload, the peer goes", true, big / 2, true},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    accepted_s c(r.own_thread);
    std::vector<unsigned char> bytes = frame_start(big, hs + r.payload_sent);
    ASSERT_TRUE(raw_write(c.link.a, bytes.data(), bytes.size()));
    ASSERT_TRUE(ha_test::wait_for([&] { return account.held() > 0; }));
    ASSERT_TRUE(taken_by_peer(c.link.a, c.d->socket().single_stream()->handle(), 120000));
    if (r.peer_goes) {
      ::close(c.link.take_a());
      EXPECT_TRUE(ha_test::wait_for([&] { return c.d->resets.load() == 1; }));
    } else {
      c.d->disconnect();
    }
    EXPECT_TRUE(ha_test::wait_for([&] { return account.held() == 0; })) << account.held();
  }
}

namespace {

// A receiver of the given kind whose connection the test writes by hand.
struct accepted_receiver_s {
  loopback_pair_s link;
  std::unique_ptr<z_receiver_c> r;
  accepted_receiver_s(int32_t kind, bool gate) : r(new z_receiver_c(0, kind, 0, false)) {
    r->set_logon_gate(gate);
    std::unique_ptr<zknet_socket_c> s(make_connection(link.take_b()));
    r->duplex()->attach_accepted_socket(s.get(), false, false, 1, true);
  }
  ~accepted_receiver_s() { r->duplex()->disconnect(); }
};

}  // namespace

// Before its logon a management connection takes no large frame: the logon
// exchange fits in far less. Other connections take what the configuration allows.
TEST(ReceiveLimits, AManagementConnectionTakesNoLargeFrameBeforeItsLogon) {
  cfg_file_c timeout_cfg;
  set_receive_timeout(timeout_cfg, 300);
  const size_t hs = zknet_header_c::serialized_sizeof();
  const uint64_t large = z_receiver_c::pre_logon_frame_limit + 1;
  struct row_s {
    const char* name;
    int32_t kind;
    bool gate;
    bool taken;
  } rows[] = {
      {"management, before logon", z_connect_data_c::prod_management, true, false},
      {"loose management, before logon", z_connect_data_c::prod_loose_management, true, false},
      {"management without the gate", z_connect_data_c::prod_management, false, true},
      {"scenario connection", z_connect_data_c::prod_replication, true, true},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    accepted_receiver_s c(r.kind, r.gate);
    // One at the bound passes everywhere (the unknown command is answered).
    std::vector<unsigned char> small = frame_start(z_receiver_c::pre_logon_frame_limit, hs);
    ASSERT_TRUE(raw_write(c.link.a, small.data(), small.size()));
    std::vector<unsigned char> payload(z_receiver_c::pre_logon_frame_limit, 'x');
    ASSERT_TRUE(raw_write(c.link.a, payload.data(), payload.size()));
    unsigned char ack[64];
    ASSERT_TRUE(raw_read(c.link.a, ack, hs));
    std::vector<unsigned char> header = frame_start(large, hs);
    std::string trace = captured_trace([&] {
      ASSERT_TRUE(raw_write(c.link.a, header.data(), header.size()));
      if (!r.taken) {
        EXPECT_TRUE(ha_test::wait_for([&] { return !c.r->duplex()->is_connected(); }));
      }
    });
    if (r.taken) {
      payload.push_back('x');
      ASSERT_TRUE(raw_write(c.link.a, payload.data(), payload.size()));
      ASSERT_TRUE(raw_read(c.link.a, ack, hs));
      EXPECT_TRUE(c.r->duplex()->is_connected());
    } else {
      int32_t code = 0;
      c.r->duplex()->socket().get_error(&code);
      EXPECT_EQ(code, zknet_bad_app_header);
      EXPECT_NE(trace.find("beyond the limit"), std::string::npos) << trace;
    }
  }
}

// A peer that stops inside a begun frame for the receive time-out (on the
// one clock, which the test moves) ends its connection, also when its next byte comes
// late; a shorter pause does not.
TEST(ReceiveLimits, APeerTricklingABegunFrameEndsItsConnection) {
  cfg_file_c timeout_cfg;
  set_receive_timeout(timeout_cfg, 10);
  const size_t hs = zknet_header_c::serialized_sizeof();
  struct row_s {
    const char* name;
    bool own_thread;
    size_t begun;          // bytes of the frame sent before the pause
    int64_t pause_ms;      // on the test clock
    bool ends;
  } rows[] = {
      {"pooled, in the header", false, 5, 10000, true},
      {"pooled, in the payload", false, hs + 5, 10000, true},
      {"own thread, in the payload", true, hs + 5, 10000, true},
      {"pooled, a pause within the time-out", false, hs + 5, 9000, false},
  };
  ha_test::standing_clock_c standing;  // outlives the pool's waits on it
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    accepted_s c(r.own_thread, false);
    std::vector<unsigned char> frame = frame_start(100, hs + 100);
    ASSERT_TRUE(raw_write(c.link.a, frame.data(), r.begun));
    // The receiver has taken the bytes so far; then the clock moves on and
    // one more comes.
    ASSERT_TRUE(taken_by_peer(c.link.a, c.d->socket().single_stream()->handle()));
    standing.clock.advance(r.pause_ms);
    ASSERT_TRUE(raw_write(c.link.a, &frame[r.begun], 1));
    if (r.ends) {
      EXPECT_TRUE(ha_test::wait_for([&] { return c.d->resets.load() == 1; }));
      EXPECT_EQ(c.error(), zknet_connection_broken);
    } else {
      ASSERT_TRUE(raw_write(c.link.a, frame.data() + r.begun + 1, frame.size() - r.begun - 1));
      unsigned char ack[64];
      EXPECT_TRUE(raw_read(c.link.a, ack, hs));
      EXPECT_TRUE(c.d->is_connected());
    }
  }
}
