// The outer side of NAT connections: taking the connections of inner engines,
// asking them to dial back, and the is-alive checks.
#include "transport/nat_manager.h"
#include "listening.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "held_clock.h"
#include "standing_clock.h"
#include "trace_capture.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/transport_env.h"
#include "transport/z_connection_manager.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "test_process.h"
#include "wait_for.h"

namespace {

constexpr uint32_t localhost = 0x7F000001;
constexpr uint16_t inner_port = 31000;  // the inner engine's listening port, never dialled

z_connect_data_c nat_data(uint32_t type, uint32_t signature, uint16_t client_port = inner_port) {
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_nat;
  cd.nat_conn_type = type;
  cd.nat_conn_signature = signature;
  cd.nat_client_ip << "127.0.0.1";
  cd.nat_client_port = client_port;
  return cd;
}

// Stops the outer engine's handshake of a dialled-back connection of one type
// after the pool has it and before its socket is attached: the sender's drop
// or take meets the connection there.
class attach_hold_c {
 public:
  explicit attach_hold_c(uint32_t held_type) : _held_type(held_type) {}
  // On the handshake's thread.
  void published(uint32_t type) {
    std::unique_lock<std::mutex> l(_lock);
    ++_published;
    _changed.notify_all();
    if (type == _held_type) _changed.wait_for(l, std::chrono::seconds(60), [this] { return _released; });
  }
  bool wait_published(int n) {
    std::unique_lock<std::mutex> l(_lock);
    return _changed.wait_for(l, std::chrono::seconds(60), [&] { return _published >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(_lock);
    _released = true;
    _changed.notify_all();
  }

 private:
  const uint32_t _held_type;
  std::mutex _lock;
  std::condition_variable _changed;
  int _published = 0;
  bool _released = false;
};

// The listening side of the outer engine: NAT peers go to the NAT manager.
class outer_c : public z_connection_manager_c {
 public:
  explicit outer_c(nat_manager_c* nat) : _nat(nat) {
    ha_test::listening_c listening;
    _thread = std::thread([this, told = listening.callback()] { receiver_manager()->start_accept(0, told); });
    EXPECT_NE(listening.port(), 0);
  }
  ~outer_c() override {
    receiver_manager()->_interrupt();
    _thread.join();
    receiver_manager()->wait_for_handshakes();
  }
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c& cd, bool* start) override {
    if (cd.prod != z_connect_data_c::prod_nat) return nullptr;
    z_receiver_c* r = _nat->on_new_connection(cd, start);
    if (attach_hold_c* h = hold.load(); h && cd.nat_conn_type != 0) h->published(cd.nat_conn_type);
    return r;
  }
  uint16_t port() { return receiver_manager()->port(); }

  std::atomic<attach_hold_c*> hold{nullptr};

 private:
  nat_manager_c* _nat;
  std::thread _thread;
};

// An inner engine's control connection that answers the new-connection
// command as told, dialling back first. It receives on a thread of its own,
// so that a handler may give it a new socket to go on with.
class fake_inner_c : public z_sender_c {
 public:
  enum class control_t { kept, reconnected, closed };

  explicit fake_inner_c(uint16_t outer_port) : z_sender_c(1, z_connect_data_c::prod_nat, 1), _outer(outer_port) {
    set_logon_gate(false);
  }
  ~fake_inner_c() override {
    for (auto& t : _dialling) t.join();
    duplex()->disconnect();
    for (auto& d : dialled) d->duplex()->disconnect();
  }
  bool _on_receive_z_command(z_command_c& c, z_command_c** answer) override {
    if (c.get_type() != 114) return true;
    unsigned int sign = 0;
    c.data()->get_generic_value("nat_conn_sign", sign);
    for (int i = 0; i < dial_backs; ++i) {
      auto s = std::make_unique<z_sender_c>(1, z_connect_data_c::prod_nat, 0);
      z_connect_data_c cd = nat_data(i == 0 ? 1 : 2, sign);
      if (!hold.load()) {
        if (s->connect(localhost, _outer, cd, nullptr, nullptr, false, false) == zknet_ok)
          dialled.push_back(std::move(s));
        continue;
      }
      // A held dial-back finishes after the answer.
      _dialling.emplace_back([s = s.get(), cd, this]() mutable {
        s->connect(localhost, _outer, cd, nullptr, nullptr, false, false);
      });
      dialled.push_back(std::move(s));
    }
    if (attach_hold_c* h = hold.load()) h->wait_published(dial_backs);
    if (control != control_t::kept) {
      // As an inner engine whose control connection ends while it dials back.
      duplex()->disconnect();
      control_ended = true;
      if (control == control_t::closed) return true;
      // It connects again, and this thread receives on from the new socket,
      // on which the answer goes too.
      utl_stream_c greeting;
      nat_data(0, 0).to_string(greeting, false);
      reconnected = duplex()->_connect(localhost, _outer, true, greeting.c_str(), nullptr, 0, nullptr, false, false);
    }
    z_command_c* a = c.create_answer(c.from_id());
    a->data()->add_generic_value("Result", result);
    a->data()->add_generic_value("nat_multi_conn_num", answered_streams);
    *answer = a;
    ++asked;
    return true;
  }

  bool result = true;
  unsigned int answered_streams = 1;
  int dial_backs = 0;
  std::atomic<int> asked{0};
  std::vector<std::unique_ptr<z_sender_c>> dialled;
  std::atomic<attach_hold_c*> hold{nullptr};
  control_t control = control_t::kept;
  std::atomic<bool> control_ended{false};
  std::atomic<int32_t> reconnected{-1};

 private:
  uint16_t _outer;
  std::vector<std::thread> _dialling;
};

class nat_outer : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.pauses_pass = true;  // the dial-back wait's pauses
    env.nat_manager = &nat;
    installed = std::make_unique<transport_env_scope_c>(env);
    ASSERT_NE(outer.port(), 0);
    z_connect_data_c cd = nat_data(0, 0);
    ASSERT_EQ(inner.connect(localhost, outer.port(), cd, nullptr, nullptr, true, false), zknet_ok);
    for (int i = 0; i < 600 && !nat.if_use_nat_connection(localhost, inner_port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(nat.if_use_nat_connection(localhost, inner_port));
  }
  void TearDown() override { installed.reset(); }
  // The outer engine's environment: its senders dial through its NAT manager.
  transport_env_s env;
  std::unique_ptr<transport_env_scope_c> installed;
  int32_t connect_sender(z_sender_c& sender, uint32_t streams) {
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_replication;
    cd.multi_streams = streams > 1;
    cd.number_of_streams = streams;
    return sender.connect(localhost, inner_port, cd, nullptr, nullptr, true, false);
  }

  // Before what reads it, outliving the pool's waits on it.
  ha_test::standing_clock_ct<held_clock_c> standing;
  held_clock_c& clock = standing.clock;
  nat_manager_c nat;
  outer_c outer{&nat};
  fake_inner_c inner{outer.port()};
};

}  // namespace

TEST(nat_pool, ReconnectingInnerEngineGetsItsConnectionBackAndPortZeroIsRefused) {
  nat_manager_c nat;
  struct row_s {
    uint32_t type;
    uint16_t client_port;
    bool start_receiving;
    size_t persistent, dialled;
  } rows[] = {
      {0, 31000, true, 1, 0}, {0, 31000, true, 1, 0}, {0, 31001, true, 2, 0}, {1, 31000, false, 2, 1},
      {2, 31000, false, 2, 2}, {0, 0, true, 2, 2},
  };
  nat_duplex_c* first = nullptr;
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.type << " " << r.client_port);
    z_connect_data_c cd = nat_data(r.type, 7, r.client_port);
    bool start = !r.start_receiving;
    z_receiver_c* got = nat.on_new_connection(cd, &start);
    EXPECT_EQ(start, r.start_receiving);
    EXPECT_EQ(got == nullptr, r.client_port == 0);
    if (!first) first = static_cast<nat_duplex_c*>(got);
    else if (r.type == 0 && r.client_port == 31000) {
      EXPECT_EQ(got, first);
    } else if (got) {
      EXPECT_NE(got, first);
    }
    EXPECT_EQ(nat.pool().persistent_count(), r.persistent);
    EXPECT_EQ(nat.pool().dialled_back_count(), r.dialled);
  }
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->addresses().text(), "127.0.0.1");
  EXPECT_EQ(first->kind(), 9);
}

TEST(nat_pool, SingleStreamTakesOnlyTheFirstConnectionKindButSeveralStreamsCountBoth) {
  nat_manager_c nat;
  bool start = true;
  auto dial_back = [&](uint32_t type, uint32_t signature) {
    z_connect_data_c cd = nat_data(type, signature);
    return static_cast<nat_duplex_c*>(nat.on_new_connection(cd, &start));
  };
  EXPECT_TRUE(nat_manager_c::attach_ended(dial_back(2, 5), true));
  EXPECT_EQ(nat.pool().take_dialled_back(5, 1), nullptr);
  EXPECT_FALSE(nat.pool()._get_nat_multiple_connections(5, 2));
  nat_duplex_c* first = dial_back(1, 5);
  EXPECT_TRUE(nat_manager_c::attach_ended(dial_back(1, 6), true));
  // Not while its handshake attaches it.
  EXPECT_FALSE(nat.pool()._get_nat_multiple_connections(5, 2));
  EXPECT_EQ(nat.pool().take_dialled_back(5, 1), nullptr);
  EXPECT_TRUE(nat_manager_c::attach_ended(first, true));
  EXPECT_FALSE(nat_manager_c::attach_ended(first, true));
  EXPECT_TRUE(nat.pool()._get_nat_multiple_connections(5, 2));
  EXPECT_FALSE(nat.pool()._get_nat_multiple_connections(5, 3));
  EXPECT_EQ(nat.pool().take_dialled_back(5, 3), nullptr);
  nat_connection_pool_c::record_s* r = nat.pool().take_dialled_back(5, 2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, 1u);
  EXPECT_EQ(nat.pool().dialled_back_count(), 1u);  // the other signature stays
  delete r->connection;
  delete r;
}

// A drop (a refusal, a timeout) that meets a dialled-back connection whose
// socket is still being attached leaves it to the end of the attachment.
TEST(nat_pool, ConnectionBeingAttachedGoesOnlyWhenItsAttachmentEnds) {
  struct row_s {
    uint32_t dropped;  // the signature dropped meanwhile, 0 none
    bool attached;
    size_t before_end, after_end;
  } rows[] = {
      {0, true, 1, 1}, {0, false, 1, 0},  // the socket never came
      {5, true, 0, 0}, {5, false, 0, 0}, {6, true, 1, 1},  // unconnected, but not to be dropped yet
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.dropped << " " << r.attached);
    nat_manager_c nat;
    bool start = true;
    z_connect_data_c cd = nat_data(1, 5);
    auto* c = static_cast<nat_duplex_c*>(nat.on_new_connection(cd, &start));
    if (r.dropped) nat.pool().drop_dialled_back(r.dropped);
    EXPECT_EQ(nat.pool().dialled_back_count(), r.before_end);
    EXPECT_TRUE(nat_manager_c::attach_ended(c, r.attached));
    EXPECT_EQ(nat.pool().dialled_back_count(), r.after_end);
    utl_stream_c state;
    nat.print_state(state);
    EXPECT_NE(std::string(state.c_str()).find("Received new NAT connections(" + std::to_string(r.after_end) + ")"),
              std::string::npos)
        << state.c_str();
  }
}

TEST(nat_pool, ParsesAddressTextsAndComparesListsAsSets) {
  ip_list_c a = ip_list_c::from_text("10.0.0.2,bad,10.0.0.1,", 5);
  EXPECT_STREQ(a.text(), "10.0.0.2,10.0.0.1");
  EXPECT_TRUE(a.same_addresses({0x0A000001, 0x0A000002}));
  EXPECT_FALSE(a.same_addresses({0x0A000001}));
  EXPECT_FALSE(a.same_addresses({0x0A000001, 0x0A000003}));
  EXPECT_TRUE(ip_list_c::from_text(nullptr, 1).ips().empty());
}

namespace {

// A connection whose is-alive sends fail or pass as scripted.
class scripted_duplex_c : public nat_duplex_c {
 public:
  explicit scripted_duplex_c(nat_manager_c* m) : nat_duplex_c(m, ip_list_c({localhost}, 1)) {}
  int32_t _send_is_alive() override {
    ++sent;
    return fail ? zknet_connection_broken : zknet_ok;
  }
  int sent = 0;
  bool fail = true;
};

// Runs an is-alive step of the connection while a command is being handled.
class checking_manager_c : public nat_manager_c {
 public:
  bool _on_nat_command(const ip_list_c&, z_command_c&, z_command_c**) override {
    if (during) during->_alive_step();
    return true;
  }
  scripted_duplex_c* during = nullptr;
};

}  // namespace

TEST(nat_alive, ChecksComeEveryFiveSecondsAndTheSixthFailureInARowDisconnects) {
  ha_test::standing_clock_c standing;
  plat::test_clock_c& clock = standing.clock;
  checking_manager_c m;
  scripted_duplex_c d(&m);
  m.during = &d;
  d._alive_step();
  EXPECT_EQ(d.sent, 1);
  EXPECT_EQ(d.alive_failures(), 1u);
  clock.advance(4999);
  d._alive_step();
  EXPECT_EQ(d.sent, 1);  // too early
  clock.advance(1);
  d._alive_step();
  EXPECT_EQ(d.alive_failures(), 2u);
  // A check while a command runs counts as passed, without a send.
  clock.advance(5000);
  z_command_c other(114, 'P', 0);
  z_command_c* answer = nullptr;
  EXPECT_TRUE(d._on_receive_z_command(other, &answer));
  EXPECT_EQ(d.sent, 2);
  EXPECT_EQ(d.alive_failures(), 0u);
  std::string trace = captured_trace([&] {
    for (int i = 0; i < 6; ++i) {
      clock.advance(5000);
      d._alive_step();
      if (i < 5) {
        EXPECT_EQ(d.alive_failures(), static_cast<uint32_t>(i + 1));
      }
    }
  });
  EXPECT_EQ(d.alive_failures(), 0u);  // disconnected and counting afresh
  EXPECT_EQ(d.sent, 8);
  EXPECT_NE(trace.find("Fail to perform is-alive check the host 127.0.0.1:1 6 times, disconnect forcely."),
            std::string::npos)
      << trace;
  d.fail = false;
  clock.advance(5000);
  d._alive_step();
  EXPECT_EQ(d.alive_failures(), 0u);
}

TEST_F(nat_outer, RefusalOfThePeerEndsAtOnceWithOne) {
  inner.result = false;
  inner.dial_backs = 1;  // dialled, then refused by the inner engine's admission
  z_sender_c sender(3, z_connect_data_c::prod_replication, 0);
  EXPECT_EQ(connect_sender(sender, 1), zknet_unexpected_error);
  EXPECT_EQ(inner.asked.load(), 1);
  EXPECT_EQ(clock.sleeps.load(), 0);
  EXPECT_EQ(nat.pool().dialled_back_count(), 0u);
}

// The sender drops (refused by the peer) or takes (all streams there) the
// connections dialled back for it while one of them is in the pool but its
// handshake has not attached the socket yet.
TEST_F(nat_outer, DialledBackConnectionIsTheSendersOnlyOnceItsSocketIsAttached) {
  clock.pauses_pass = false;  // the dial-back comes in real time
  struct row_s {
    bool result;
    int dial_backs;  // the last one is held
    uint32_t streams;
    int32_t status;
  } rows[] = {{false, 1, 1, zknet_unexpected_error}, {true, 2, 2, zknet_ok}};
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.streams);
    attach_hold_c hold(r.dial_backs == 1 ? 1 : 2);
    inner.result = r.result;
    inner.dial_backs = r.dial_backs;
    inner.answered_streams = r.streams;
    inner.hold = &hold;
    outer.hold = &hold;
    clock.sleeps = 0;
    z_sender_c sender(3, z_connect_data_c::prod_replication, 0);
    int32_t rc = -1;
    std::atomic<bool> done{false};
    std::thread connecting([&] {
      rc = connect_sender(sender, r.streams);
      done = true;
    });
    // The sender has met the held connection: it has given up or waits for it.
    EXPECT_TRUE(ha_test::wait_for([&] { return done.load() || clock.sleeps.load() > 0; }));
    hold.release();
    connecting.join();
    outer.receiver_manager()->wait_for_handshakes();
    inner.hold = nullptr;
    outer.hold = nullptr;
    EXPECT_EQ(rc, r.status);
    EXPECT_EQ(sender.duplex()->is_connected(), r.status == zknet_ok);
    EXPECT_EQ(sender.duplex()->socket().streams_number(), r.streams);
    // Nothing is left over for a later request, nor kept open to the peer.
    EXPECT_EQ(nat.pool().dialled_back_count(), 0u);
    utl_stream_c state;
    nat.print_state(state);
    EXPECT_NE(std::string(state.c_str()).find("Received new NAT connections(0)"), std::string::npos)
        << state.c_str();
    sender.duplex()->disconnect();
  }
}

TEST_F(nat_outer, TooFewDialledBackStreamsTimeOutAndAreRemoved) {
  inner.answered_streams = 3;
  inner.dial_backs = 2;
  z_sender_c sender(3, z_connect_data_c::prod_replication, 0);
  const int64_t start = clock.mono_ms();
  EXPECT_EQ(connect_sender(sender, 3), zknet_timeout);
  EXPECT_GE(clock.mono_ms() - start, (z_command_c::timeout_by_type(114) + 30) * 1000LL);
  EXPECT_LE(clock.mono_ms() - start, (z_command_c::timeout_by_type(114) + 31) * 1000LL);
  EXPECT_EQ(inner.dialled.size(), 2u);
  EXPECT_EQ(nat.pool().dialled_back_count(), 0u);
  EXPECT_FALSE(sender.duplex()->is_connected());
}

TEST_F(nat_outer, DialledBackConnectionBecomesTheSendersOwn) {
  clock.pauses_pass = false;  // the dial-back comes in real time
  inner.dial_backs = 1;
  z_sender_c sender(3, z_connect_data_c::prod_replication, 0);
  ASSERT_EQ(connect_sender(sender, 1), zknet_ok);
  EXPECT_TRUE(sender.duplex()->is_connected());
  // The socket is one the outer engine accepted, not one dialled to the inner engine.
  EXPECT_EQ(sender.duplex()->socket().local_port, outer.port());
  EXPECT_EQ(nat.pool().dialled_back_count(), 0u);
  sender.duplex()->disconnect();
}

// The inner engine's control connection ends while it dials back: answered
// on the control connection it makes again (which the outer engine attaches
// to the same connection object), the request gets that answer; never
// answered, it ends with a lost acknowledgement when its connection is
// disconnected (as the is-alive checks or a stop do), never with a hang.
TEST_F(nat_outer, ARequestWhoseControlConnectionIsReattachedGetsTheAnswerFromTheNewSocket) {
  clock.pauses_pass = false;  // the dial-back comes in real time
  struct row_s {
    fake_inner_c::control_t control;
    int32_t status;
  } rows[] = {{fake_inner_c::control_t::reconnected, zknet_ok}, {fake_inner_c::control_t::closed, zknet_lost_ack}};
  for (const row_s& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.control));
    inner.dial_backs = 1;
    inner.control = r.control;
    inner.control_ended = false;
    z_sender_c sender(3, z_connect_data_c::prod_replication, 0);
    int32_t rc = -1;
    std::thread connecting([&] { rc = connect_sender(sender, 1); });
    if (r.control == fake_inner_c::control_t::closed) {
      ASSERT_TRUE(ha_test::wait_for([&] { return inner.control_ended.load(); }));
      std::vector<nat_duplex_c*> controls = nat.pool().persistent_connections();
      ASSERT_EQ(controls.size(), 1u);
      controls.front()->duplex()->disconnect();
    }
    connecting.join();
    EXPECT_EQ(rc, r.status);
    EXPECT_EQ(sender.duplex()->is_connected(), r.status == zknet_ok);
    outer.receiver_manager()->wait_for_handshakes();
    EXPECT_EQ(nat.pool().dialled_back_count(), 0u);
    sender.duplex()->disconnect();
    if (r.control == fake_inner_c::control_t::reconnected) {
      EXPECT_EQ(inner.reconnected.load(), zknet_ok);
      EXPECT_EQ(inner.asked.load(), 1);
      EXPECT_EQ(nat.pool().persistent_count(), 1u);  // the same connection, re-attached
      // The next row's request goes on the new control connection.
      ASSERT_TRUE(ha_test::wait_for([&] { return nat.if_use_nat_connection(localhost, inner_port); }));
    }
  }
}

TEST(nat_outer_plain, WithoutAConnectedNatConnectionTheSenderDialsDirectly) {
  nat_manager_c nat;
  transport_env_s env;
  env.nat_manager = &nat;
  transport_env_scope_c installed(env);
  z_sender_c sender(3, z_connect_data_c::prod_replication, 0);
  z_connect_data_c cd;
  cd.prod = 1;
  // Nothing listens on the port: the direct attempt fails, and no NAT request is made.
  EXPECT_NE(sender.connect(localhost, 1, cd, nullptr, nullptr, true, false), zknet_ok);
  EXPECT_EQ(nat.pool().dialled_back_count(), 0u);
}

TEST(nat_stop, CommandArrivingWhileTheEngineStopsIsRefused) {
  checking_manager_c m;
  scripted_duplex_c d(&m);
  z_connection_manager_c listening;
  listening.receiver_manager()->_interrupt();  // ends every accept loop of this process
  z_command_c command(114, 'P', 0);
  z_command_c* answer = nullptr;
  EXPECT_FALSE(d._on_receive_z_command(command, &answer));
  EXPECT_EQ(answer, nullptr);
  EXPECT_FALSE(d.command_in_progress());
}
