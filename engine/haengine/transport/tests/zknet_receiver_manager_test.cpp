#include "transport/zknet_receiver_manager.h"
#include "listening.h"
#include "echo_receiver.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "mtk/thread.h"
#include "tls_helpers.h"
#include "tlog/zktr_remote.h"
#include "trace_capture.h"
#include "transport/ssl_cert_mng.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_receivers.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "wait_for.h"
#include "test_process.h"

namespace {

constexpr uint32_t other_host_ip = 0x0A000005;  // 10.0.0.5

std::string receiver_connect_text(int32_t prod, uint32_t streams, bool tls = false) {
  z_connect_data_c cd;
  cd.prod = prod;
  cd.number_of_streams = streams;
  cd.enable_ssl = tls;
  utl_stream_c out;
  cd.to_string(out, true);
  return out.c_str();
}

base_serial_data_c sized_text(const std::string& text) {
  base_serial_data_c data;
  data.append_sized(text.c_str(), text.size() + 1);
  data.rewind();
  return data;
}

std::string reply_text(base_serial_data_c& reply) {
  reply.rewind();
  const char* text = reply.extract_string();
  return text ? text : "<no text>";
}

// Hands every engine connection to one receiver, or refuses it with its answer.
class test_manager_c : public zknet_receiver_manager_c {
 public:
  test_manager_c() = default;
  explicit test_manager_c(zknet_duplex_c* r) : receiver(r) {}
  ~test_manager_c() override { _wait_for_handshakes(); }
  // A handshake may still let go of its receiver's attach lock after the
  // receiver is connected: a receiver of the test's goes only after this.
  void wait_for_handshakes() { _wait_for_handshakes(); }
  zknet_duplex_c* _on_new_connection(zknet_socket_c*, const char* greeting, utl_stream_c& response, bool* own_thread,
                                     bool* start_receiving) override {
    std::lock_guard<std::mutex> lock(_lock);
    greetings.push_back(greeting);
    const char* name = nullptr;
    mtk_thread_c::get_current_thread(nullptr, &name, nullptr);
    threads.push_back(name ? name : "");
    presets.push_back(!*own_thread && *start_receiving);
    response << answer.c_str();
    *own_thread = own;
    return receiver;
  }
  void _on_not_attached(zknet_duplex_c* r) override {
    std::lock_guard<std::mutex> lock(_lock);
    given_back.push_back(r);
  }
  std::vector<zknet_duplex_c*> receivers_given_back() {
    std::lock_guard<std::mutex> lock(_lock);
    return given_back;
  }
  void reset(zknet_duplex_c* r, bool own_thread) {
    std::lock_guard<std::mutex> lock(_lock);
    receiver = r;
    own = own_thread;
    greetings.clear();
    threads.clear();
    presets.clear();
  }
  std::vector<std::string> seen_greetings() {
    std::lock_guard<std::mutex> lock(_lock);
    return greetings;
  }

  zknet_duplex_c* receiver = nullptr;
  std::string answer = "welcome";
  bool own = false;
  std::vector<std::string> greetings, threads;
  std::vector<bool> presets;
  std::vector<zknet_duplex_c*> given_back;

 private:
  std::mutex _lock;
};

// start_accept on a thread of its own, on a free port.
struct receiver_accepting_s {
  test_manager_c& manager;
  std::thread t;
  std::atomic<int> result{-1};
  explicit receiver_accepting_s(test_manager_c& m) : manager(m) {
    ha_test::listening_c listening;
    t = std::thread([this, told = listening.callback()] { result = manager.start_accept(0, told) ? 1 : 0; });
    EXPECT_NE(listening.port(), 0);
  }
  uint16_t port() const { return manager.port(); }
  bool stop() {
    manager._interrupt();
    t.join();
    return result == 1;
  }
  ~receiver_accepting_s() {
    if (t.joinable()) stop();
  }
};

// A receiver that takes every engine connection, on a port that accepts TLS
// with the certificates of a scratch host root.
struct tls_accepting_s {
  struct certificates_s {
    certificates_s() { ssl_cert_mng::instance().init(); }
  };
  scratch_root_s root;
  certificates_s certificates;  // under that root
  echo_receiver_c receiver;
  test_manager_c manager{&receiver};
  receiver_accepting_s acc{manager};
};

// A connection to port whose handshake ends where the client's TLS would begin.
void connect_up_to_tls(uint16_t port, const std::string& cd, std::unique_ptr<zknet_socket_c>& client) {
  zk_socket_t s = zk_invalid_socket;
  uint32_t lip = 0;
  uint16_t lport = 0;
  ASSERT_EQ(zknet_client_c::_tcp_connect(&s, loopback_ip, port, &lip, &lport, nullptr, false), zknet_ok);
  client.reset(make_connection(s));
  utl_stream_c response;
  EXPECT_EQ(client->connect_handshake(cd.c_str(), &response, true), zknet_ok_ssl);
}

// Both ends of a connection for a handshake run by hand: the accepted
// socket records the peer address given.
struct hand_run_s {
  loopback_pair_s pair;
  std::unique_ptr<zknet_socket_c> client;
  zknet_socket_c* accepted;
  explicit hand_run_s(uint32_t peer_ip) {
    client.reset(make_connection(pair.take_a()));
    accepted = new zknet_socket_c(pair.take_b(), loopback_ip, 25000, peer_ip, 4242, 65536);
  }
  // Runs the handshake on another thread while the client connects with the greeting.
  int32_t run(zknet_receiver_manager_c& manager, const char* greeting, utl_stream_c& response) {
    std::thread server([&] {
      manager._execute_handshake(accepted);
      delete accepted;
    });
    int32_t rc = client->connect_handshake(greeting, &response, true);
    server.join();
    return rc;
  }
};

std::string runtime_request(zknet_duplex_c& client, uint32_t number) {
  base_serial_data_c data, reply;
  data.append_uint(number);
  data.rewind();
  int32_t rc = client.send_command_synch(3, &data, &reply, 30);
  EXPECT_EQ(rc, zknet_ok);
  return reply_text(reply);
}

}  // namespace

TEST(ReceiverManager, IsBoundTellsWhetherThePortCanBeTaken) {
  test_manager_c manager;
  EXPECT_FALSE(manager.is_bound(0));

  zknet_server_c other;
  ASSERT_EQ(other.init(0), zknet_ok);
  EXPECT_TRUE(manager.is_bound(other.port()));
  uint16_t freed = other.port();
  other.close();
  EXPECT_FALSE(manager.is_bound(freed));

  receiver_accepting_s acc(manager);
  // Its own port: no second bind is tried (that one would fail too, but the
  // answer must not depend on it).
  EXPECT_TRUE(manager.is_bound(acc.port()));
  EXPECT_TRUE(acc.stop());
}

TEST(ReceiverManager, ASecondStartAcceptIsRefusedWithItsTrace) {
  test_manager_c manager;
  receiver_accepting_s acc(manager);
  uint16_t port = acc.port();
  std::string trace = captured_trace([&] { EXPECT_FALSE(manager.start_accept(port)); });
  EXPECT_NE(trace.find("Receiver manager was called second time with port " + std::to_string(port)),
            std::string::npos)
      << trace;
  uint16_t other = static_cast<uint16_t>(port == 65535 ? 1 : port + 1);
  trace = captured_trace([&] { EXPECT_FALSE(manager.start_accept(other)); });
  EXPECT_NE(trace.find("Receiver manager was initialized with port " + std::to_string(port) +
                       ", but start_accept called with port " + std::to_string(other)),
            std::string::npos)
      << trace;
  EXPECT_TRUE(acc.stop());
}

TEST(ReceiverManager, AStartOnATakenPortFails) {
  zknet_server_c other;
  ASSERT_EQ(other.init(0), zknet_ok);
  test_manager_c manager;
  std::string trace = captured_trace([&] { EXPECT_FALSE(manager.start_accept(other.port())); });
  EXPECT_NE(trace.find("Failed to initialize server on port " + std::to_string(other.port())), std::string::npos)
      << trace;
  EXPECT_EQ(manager.port(), 0);
}

TEST(ReceiverManager, InterruptEndsTheLoopWithoutHandshakingTheWakeUp) {
  test_manager_c manager;
  std::string trace = captured_trace_all_levels([&] {
    receiver_accepting_s acc(manager);
    EXPECT_FALSE(zknet_receiver_manager_c::accept_interrupted());
    EXPECT_TRUE(acc.stop());
  });
  EXPECT_TRUE(zknet_receiver_manager_c::accept_interrupted());
  EXPECT_EQ(manager.port(), 0);
  EXPECT_TRUE(manager.seen_greetings().empty());
  EXPECT_EQ(trace.find("Connection from"), std::string::npos) << trace;
  // The flag stays: a later start listens and returns at once.
  EXPECT_TRUE(manager.start_accept(0));
}

// An engine peer: accepted on the pool, handed to the derived class with its
// connect data, and its commands reach the receiver.
TEST(ReceiverManager, AnEnginePeerIsHandshakenOnThePoolAndAttached) {
  struct {
    const char* what;
    uint32_t streams;
    bool own_thread;
  } cases[] = {
      {"one stream", 1, false},
      {"one stream, own thread", 1, true},
      {"three streams", 3, false},
  };
  // The accept-interrupted flag is never cleared: one loop serves all cases.
  test_manager_c manager;
  receiver_accepting_s acc(manager);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    echo_receiver_c receiver;
    manager.reset(&receiver, c.own_thread);
    zknet_duplex_c client;
    utl_stream_c response;
    std::string cd = receiver_connect_text(z_connect_data_c::prod_replication, c.streams);
    ASSERT_EQ(client._connect(loopback_ip, acc.port(), true, cd.c_str(), &response), zknet_ok);
    EXPECT_STREQ(response.c_str(), "welcome");
    // The status goes out before the socket is attached.
    EXPECT_TRUE(ha_test::wait_for([&] { return receiver.is_connected(); }));
    for (const char* text : {"one", "two", "three"}) {
      base_serial_data_c data = sized_text(text), reply;
      EXPECT_EQ(client.send_command_synch(11, &data, &reply, 30), zknet_ok);
      EXPECT_EQ(reply_text(reply), std::string("echo:") + text);
    }
    std::vector<std::string> greetings = manager.seen_greetings();
    ASSERT_EQ(greetings.size(), c.streams);
    int additional = 0;
    for (const std::string& g : greetings) {
      z_connect_data_c cd_seen;
      ASSERT_TRUE(cd_seen.from_string(g.c_str())) << g;
      if (cd_seen.prod == z_connect_data_c::prod_additional_stream) ++additional;
    }
    EXPECT_EQ(additional, static_cast<int>(c.streams) - 1);
    for (const std::string& name : manager.threads) EXPECT_EQ(name.rfind("ZKNET Thread Pool", 0), 0u) << name;
    for (bool preset : manager.presets) EXPECT_TRUE(preset);
    EXPECT_EQ(receiver.socket().multi_stream(), c.streams > 1);
    if (c.streams > 1) {
      EXPECT_EQ(receiver.socket().streams().size(), c.streams);
    }
    client.disconnect();
    EXPECT_TRUE(ha_test::wait_for([&] { return !receiver.is_connected(); }));
    manager.wait_for_handshakes();
  }
  EXPECT_TRUE(acc.stop());
}

// With TLS asked in the connect data the status is 76 and the stream is
// attached with its TLS session. The client only sends here: a receiver of its
// own would use the same TLS session from a second thread.
TEST(ReceiverManager, AnEnginePeerWithTlsIsAttachedWithItsSession) {
  tls_accepting_s on;
  zknet_duplex_c client;
  utl_stream_c response;
  std::string cd = receiver_connect_text(z_connect_data_c::prod_replication, 1, true);
  ASSERT_EQ(client._connect(loopback_ip, on.acc.port(), true, cd.c_str(), &response, 0, nullptr, false), zknet_ok);
  EXPECT_STREQ(response.c_str(), "welcome");
  ASSERT_TRUE(client.socket().single_stream());
  EXPECT_TRUE(client.socket().single_stream()->has_tls());
  for (int i = 0; i < 3; ++i) {
    base_serial_data_c data = sized_text("sealed");
    uint32_t h_id = 0;
    EXPECT_EQ(client.send_command_asynch(11, &data, h_id), zknet_ok);
  }
  EXPECT_TRUE(ha_test::wait_for([&] { return on.receiver.commands == 3; }));
  ASSERT_TRUE(on.receiver.socket().single_stream());
  EXPECT_TRUE(on.receiver.socket().single_stream()->has_tls());
  client.disconnect();
  EXPECT_TRUE(ha_test::wait_for([&] { return !on.receiver.is_connected(); }));
  EXPECT_TRUE(on.acc.stop());
}

// A reconnection of the same peer replaces the receiver's old connection.
// A peer told to go on with TLS that never starts it, while the engine stops
// accepting: the stop waits for the step's deadline, and the receiver chosen
// for the peer goes back to its owner.
TEST(ReceiverManager, AStalledTlsAcceptGivesTheChosenReceiverBack) {
  // This test's own configuration, before any connection exists.
  cfg_file_c cfg;
  cfg.add_value("HandshakeStepTimeout", 1LL);
  ASSERT_EQ(zknet_socket_c::handshake_step_timeout(), 1u);
  tls_accepting_s on;
  std::unique_ptr<zknet_socket_c> client;
  ASSERT_NO_FATAL_FAILURE(connect_up_to_tls(
      on.acc.port(), receiver_connect_text(z_connect_data_c::prod_replication, 1, true), client));
  EXPECT_TRUE(ha_test::wait_for([&] { return on.manager.seen_greetings().size() == 1; }));
  EXPECT_TRUE(on.manager.receivers_given_back().empty());
  EXPECT_TRUE(on.acc.stop());
  EXPECT_EQ(on.manager.receivers_given_back(), std::vector<zknet_duplex_c*>{&on.receiver});
  EXPECT_FALSE(on.receiver.is_connected());
}

TEST(ReceiverManager, ANewFirstStreamReplacesTheReceiversConnection) {
  echo_receiver_c receiver;
  test_manager_c manager;
  manager.receiver = &receiver;
  receiver_accepting_s acc(manager);
  std::string cd = receiver_connect_text(z_connect_data_c::prod_replication, 1);
  zknet_duplex_c first, second;
  utl_stream_c response;
  ASSERT_EQ(first._connect(loopback_ip, acc.port(), true, cd.c_str(), &response), zknet_ok);
  ASSERT_EQ(second._connect(loopback_ip, acc.port(), true, cd.c_str(), &response), zknet_ok);
  base_serial_data_c data = sized_text("again"), reply;
  EXPECT_EQ(second.send_command_synch(11, &data, &reply, 30), zknet_ok);
  EXPECT_EQ(reply_text(reply), "echo:again");
  EXPECT_TRUE(ha_test::wait_for([&] { return !first.is_connected(); }));
  EXPECT_TRUE(acc.stop());
}

// Two first streams of one peer whose TLS ends in the other order: the older
// one attaches last and must not take the receiver from the newer one.
TEST(ReceiverManager, AnOlderFirstStreamEndingItsTlsLastLeavesTheNewerOneAttached) {
  tls_accepting_s on;
  const std::string cd = receiver_connect_text(z_connect_data_c::prod_replication, 1, true);
  std::unique_ptr<zknet_socket_c> older, newer;
  ASSERT_NO_FATAL_FAILURE(connect_up_to_tls(on.acc.port(), cd, older));
  ASSERT_NO_FATAL_FAILURE(connect_up_to_tls(on.acc.port(), cd, newer));
  ASSERT_TRUE(ha_test::wait_for([&] { return on.manager.seen_greetings().size() == 2; }));
  ASSERT_EQ(older->single_stream()->ssl_connect("", true), zknet_ok);
  // The older one's attachment is decided (taken or given back) before the newer one's TLS ends.
  ASSERT_TRUE(
      ha_test::wait_for([&] { return on.receiver.is_connected() || !on.manager.receivers_given_back().empty(); }));
  ASSERT_EQ(newer->single_stream()->ssl_connect("", true), zknet_ok);
  zknet_duplex_c first, second;
  first.attach_connected_socket(older.get(), false, true);
  second.attach_connected_socket(newer.get(), false, true);
  base_serial_data_c data = sized_text("newer"), reply;
  EXPECT_EQ(second.send_command_synch(11, &data, &reply, 30), zknet_ok);
  EXPECT_EQ(reply_text(reply), "echo:newer");
  EXPECT_TRUE(ha_test::wait_for([&] { return !first.is_connected(); }));
  EXPECT_TRUE(on.acc.stop());
}

// Who gets which status and response, with the peer's address as the
// accepted socket recorded it.
TEST(ReceiverManager, GreetingsAndPeersDecideTheAnswer) {
  struct {
    const char* what;
    uint32_t peer;
    std::string greeting;
    std::string derived_answer;
    int32_t status;
    const char* response;
    bool derived_asked;
  } cases[] = {
      {"trace control from another host", other_host_ip, zktr_remote_proc_c::greeting, "", zknet_refused_by_remote,
       "Undefined Response", false},
      {"runtime information from another host", other_host_ip, "RunTimeInfoGreeting", "", zknet_refused_by_remote,
       "Undefined Response", false},
      {"trace control from the local host", loopback_ip, zktr_remote_proc_c::greeting, "", zknet_ok,
       "ZKTR Remote request", false},
      {"runtime information from the local host", loopback_ip, "RunTimeInfoGreeting", "", zknet_ok,
       "Runtime Info Remote request", false},
      {"runtime greeting with more characters", loopback_ip, "RunTimeInfoGreeting2", "not mine",
       zknet_refused_by_remote, "not mine", true},
      {"refused by the derived class", other_host_ip, receiver_connect_text(1, 1), "no scenario", zknet_refused_by_remote,
       "no scenario", true},
      {"refused without a response", loopback_ip, receiver_connect_text(1, 1), "", zknet_refused_by_remote,
       "Undefined Response", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_manager_c manager;
    manager.answer = c.derived_answer;
    hand_run_s run(c.peer);
    utl_stream_c response;
    EXPECT_EQ(run.run(manager, c.greeting.c_str(), response), c.status);
    EXPECT_STREQ(response.c_str(), c.response);
    std::vector<std::string> asked = manager.seen_greetings();
    EXPECT_EQ(asked.size(), c.derived_asked ? 1u : 0u);
    if (c.derived_asked && !asked.empty()) {
      EXPECT_EQ(asked[0], c.greeting);
    }
    // A served diagnostic connection deletes its receiver when it breaks;
    // a refused one never had one.
    run.client.reset();
    EXPECT_TRUE(ha_test::wait_for([] { return zknet_diagnostic_receivers() == 0; }));
  }
}

// Connections that end before a greeting are closed without a status, with
// the trace of the step that failed.
TEST(ReceiverManager, ConnectionsThatFailBeforeTheGreetingAreClosedWithoutAStatus) {
  struct {
    const char* what;
    bool kind_byte;
    bool wrong_answer;
    size_t unread;  // bytes the server sent that the peer did not read
    const char* trace;
  } cases[] = {
      {"closed at once", false, false, 0, "Connection from 127.0.0.1:4242 is closed due to Error"},
      {"closed after the kind byte", true, false, 12,
       "Connection from 127.0.0.1:4242 didn't pass handshake due to Error"},
      {"a wrong greeting answer", true, true, 0, "Connection from 127.0.0.1:4242 didn't pass handshake due to Error"},
  };
  test_manager_c manager;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopback_pair_s p;
    zknet_socket_c* accepted = new zknet_socket_c(p.take_b(), loopback_ip, 25000, loopback_ip, 4242, 65536);
    std::string trace = captured_trace_all_levels([&] {
      std::thread server([&] {
        manager._execute_handshake(accepted);
        delete accepted;
      });
      unsigned char kind = 0, common[12], challenge[8], answer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      if (c.kind_byte) {
        EXPECT_TRUE(raw_write(p.a, &kind, 1));
      }
      if (c.wrong_answer) {
        EXPECT_TRUE(raw_read(p.a, common, 12));
        EXPECT_TRUE(raw_write(p.a, common, 12));
        EXPECT_TRUE(raw_read(p.a, challenge, 8));
        EXPECT_TRUE(raw_write(p.a, answer, 8));
      } else {
        shutdown(p.a, SHUT_WR);
      }
      server.join();
    });
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
    // No status follows what the server had sent before the failure.
    unsigned char rest[64];
    size_t got = 0;
    for (;;) {
      ssize_t n = recv(p.a, rest, sizeof rest, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        pollfd pf{p.a, POLLIN, 0};
        if (poll(&pf, 1, 10000) > 0) continue;
      }
      break;
    }
    EXPECT_EQ(got, c.unread);
    EXPECT_TRUE(manager.seen_greetings().empty());
  }
}

TEST(ReceiverManager, TraceControlAndRuntimeInformationAreServedToTheLocalHost) {
  test_manager_c manager;
  receiver_accepting_s acc(manager);
  {
    zknet_duplex_c client;
    utl_stream_c response;
    ASSERT_EQ(client._connect(loopback_ip, acc.port(), true, zktr_remote_proc_c::greeting, &response), zknet_ok);
    EXPECT_STREQ(response.c_str(), "ZKTR Remote request");
    base_serial_data_c version = sized_text(zktr_remote_proc_c::key_string), reply;
    ASSERT_EQ(client.send_command_synch(1, &version, &reply, 30), zknet_ok);
    EXPECT_EQ(reply_text(reply).rfind("Version = ", 0), 0u) << reply_text(reply);
    base_serial_data_c short_one = sized_text("!"), reply2;
    ASSERT_EQ(client.send_command_synch(1, &short_one, &reply2, 30), zknet_ok);
    EXPECT_EQ(reply_text(reply2), "Internal Error, No data is provided");
  }
  {
    zknet_duplex_c client;
    utl_stream_c response;
    ASSERT_EQ(client._connect(loopback_ip, acc.port(), true, "RunTimeInfoGreeting", &response), zknet_ok);
    EXPECT_STREQ(response.c_str(), "Runtime Info Remote request");
    std::string all = runtime_request(client, 0);
    EXPECT_EQ(all.rfind("Runtime info: found 2 items\n", 0), 0u) << all;
    EXPECT_NE(all.find(" dbg_runtime_info_item_c ID=1234, format is Short\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" dbg_runtime_info_item_c ID=-777, format is Short\n"), std::string::npos) << all;
    EXPECT_EQ(runtime_request(client, 9), "Unable to find Runtime info item 9 \n");
  }
  EXPECT_TRUE(manager.seen_greetings().empty());
  EXPECT_TRUE(ha_test::wait_for([] { return zknet_diagnostic_receivers() == 0; }));
  EXPECT_TRUE(acc.stop());
}

// The statuses of an accepted connection, as the peer reads them, and the
// TLS accept that follows where TLS was asked for.
TEST(ReceiverManager, AcceptStatusFollowsStreamsTlsAndTheReceiversState) {
  struct {
    const char* what;
    bool give_receiver;
    bool multi;
    bool additional;
    bool tls;
    bool connected;
    int32_t status;
    bool result;
  } cases[] = {
      {"refused", false, false, false, false, false, zknet_refused_by_remote, false},
      {"refused although TLS was asked", false, false, false, true, false, zknet_refused_by_remote, false},
      {"one stream", true, false, false, false, false, zknet_ok, true},
      {"one stream with TLS", true, false, false, true, false, zknet_ok_ssl, true},
      {"additional stream of a single-stream receiver", true, false, true, false, false, zknet_ok, true},
      {"additional stream of a single-stream receiver with TLS", true, false, true, true, false, zknet_ok_ssl, true},
      {"first of several streams", true, true, false, false, false, zknet_ok_multi_sockets, true},
      {"first of several streams with TLS", true, true, false, true, false, zknet_ok_multi_sockets_ssl, true},
      {"additional stream", true, true, true, false, true, zknet_ok, true},
      {"additional stream with TLS", true, true, true, true, true, zknet_ok, true},
      {"new connection for a connected receiver", true, false, false, false, true, zknet_bad_new_connection_request,
       false},
  };
  scratch_root_s root;
  ssl_cert_mng::instance().init();
  test_manager_c manager;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    echo_receiver_c receiver;
    loopback_pair_s busy;
    if (c.connected) {
      std::unique_ptr<zknet_socket_c> held(make_connection(busy.take_b()));
      receiver.attach_accepted_socket(held.get(), false, false, 1, false);
    }
    receiver.socket().set_multi_stream(c.multi);
    loopback_pair_s p;
    std::unique_ptr<zknet_socket_c> client(make_connection(p.take_a()));
    std::unique_ptr<zknet_socket_c> accepted(make_connection(p.take_b()));
    bool ok = !c.result;
    std::thread server([&] {
      ok = manager._send_accept_status(accepted.get(), "", "Connection from test",
                                       c.give_receiver ? &receiver : nullptr, c.tls, c.additional, false, "", false);
    });
    int32_t status = -1;
    utl_stream_c response;
    EXPECT_EQ(client->recv_acception_status(&status, &response), zknet_ok);
    bool tls_expected = c.tls && c.result;
    int32_t tls_rc = tls_expected ? client->single_stream()->ssl_connect("", false) : zknet_ok;
    server.join();
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(response.c_str(), "Undefined Response");
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(tls_rc, zknet_ok);
    EXPECT_EQ(accepted->single_stream()->has_tls(), tls_expected);
  }
}

// A peer that is silent, or so slow that every single read is served within
// its wait, is closed once the attempt's own time has run out.
TEST(ReceiverManager, ASlowOrSilentPeerIsDroppedByTheHandshakeDeadline) {
  // This test's own configuration, before any connection exists.
  cfg_file_c cfg;
  cfg.add_value("TCPReceiveConnectTimeout", 1LL);
  ASSERT_EQ(zknet_socket_c::receive_timeout(), 1u);

  test_manager_c manager;
  receiver_accepting_s acc(manager);
  enum { silent, dripping_connect_data } kinds[] = {silent, dripping_connect_data};
  for (auto kind : kinds) {
    SCOPED_TRACE(kind == silent ? "silent" : "dripping");
    zk_socket_t s = zk_invalid_socket;
    uint32_t lip = 0;
    uint16_t lport = 0;
    ASSERT_EQ(zknet_client_c::_tcp_connect(&s, loopback_ip, acc.port(), &lip, &lport, nullptr, false), zknet_ok);
    auto closed_by_server = [&](int wait_ms) {
      pollfd pf{s, POLLIN, 0};
      if (poll(&pf, 1, wait_ms) <= 0) return false;
      char c;
      return recv(s, &c, 1, MSG_PEEK) <= 0;
    };
    if (kind == silent) {
      // Without the deadline: 97 waits of a second each.
      EXPECT_TRUE(closed_by_server(30000));
    } else {
      unsigned char kind_byte = 0, common[12], challenge[8];
      ASSERT_TRUE(raw_write(s, &kind_byte, 1));
      ASSERT_TRUE(raw_read(s, common, 12));
      ASSERT_TRUE(raw_write(s, common, 12));
      ASSERT_TRUE(raw_read(s, challenge, 8));
      uint64_t k = 0;
      while (k < 100 && zknet_single_socket_c::greeting_number(k) != rd64(challenge)) ++k;
      ASSERT_LT(k, 100u);
      std::vector<unsigned char> answer;
      be64(answer, zknet_single_socket_c::greeting_number(k + 7) + 1);
      be32(answer, 200);
      ASSERT_TRUE(raw_write(s, answer.data(), answer.size()));
      // One byte of the connect data every 300 ms: each read is served in
      // time, 200 bytes would take a minute.
      int sent = 0;
      while (sent < 200 && !closed_by_server(300)) {
        char c = 'x';
        if (send(s, &c, 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
      }
      EXPECT_LT(sent, 200);
    }
    ::close(s);
  }
  EXPECT_TRUE(manager.seen_greetings().empty());
  EXPECT_TRUE(acc.stop());
}

namespace {

// A TCP connection to the port from the given loopback address that sends nothing.
int silent_connection(uint32_t from_ip, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from_ip);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(loopback_ip);
  to.sin_port = htons(port);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

bool closed_by_server(int s) {
  pollfd pf{s, POLLIN, 0};
  if (poll(&pf, 1, 0) <= 0) return false;
  char c;
  return recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Raises the descriptor limit for the test and puts it back.
class descriptor_limit_c {
 public:
  explicit descriptor_limit_c(rlim_t wanted) {
    getrlimit(RLIMIT_NOFILE, &_saved);
    rlimit raised = _saved;
    if (raised.rlim_cur < wanted) raised.rlim_cur = std::min(wanted, raised.rlim_max);
    setrlimit(RLIMIT_NOFILE, &raised);
    getrlimit(RLIMIT_NOFILE, &raised);
    _enough = raised.rlim_cur >= wanted;
  }
  ~descriptor_limit_c() { setrlimit(RLIMIT_NOFILE, &_saved); }
  descriptor_limit_c(const descriptor_limit_c&) = delete;
  descriptor_limit_c& operator=(const descriptor_limit_c&) = delete;
  bool enough() const { return _enough; }

 private:
  rlimit _saved{};
  bool _enough = false;
};

}  // namespace

// Connections that open and send nothing wait on the select thread, not on
// pool workers: with 1,000 of them open a fresh peer is answered at once. One
// address holds at most its share of handshakes; beyond it the oldest goes.
TEST(ReceiverManager, SilentConnectionsStarveNoNewPeer) {
  // Long enough that no silent connection reaches its deadline in the test.
  cfg_file_c cfg;
  cfg.add_value("TCPReceiveConnectTimeout", 300LL);
  cfg.add_value("HandshakeStepTimeout", 300LL);
  ASSERT_EQ(zknet_socket_c::receive_timeout(), 300u);
  ASSERT_EQ(zknet_socket_c::handshake_step_timeout(), 300u);
  // Each silent connection: its end, the accepted end and the deadline's duplicate.
  descriptor_limit_c limit(4096);
  ASSERT_TRUE(limit.enough()) << "the hard descriptor limit is below 4096";

  test_manager_c manager;
  receiver_accepting_s acc(manager);
  const size_t per_address = zknet_receiver_manager_c::max_handshakes_per_address - 4;
  std::vector<int> silent;
  for (uint32_t address = 0; silent.size() < 1000; ++address) {
    for (size_t i = 0; i < per_address && silent.size() < 1000; ++i) {
      int s = silent_connection(0x7F000010 + address, acc.port());  // 127.0.0.16 and on
      ASSERT_GE(s, 0) << strerror(errno);
      silent.push_back(s);
    }
  }
  echo_receiver_c receiver;
  manager.reset(&receiver, false);
  zknet_duplex_c client;
  utl_stream_c response;
  std::string cd = receiver_connect_text(z_connect_data_c::prod_replication, 1);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client._connect(loopback_ip, acc.port(), true, cd.c_str(), &response), zknet_ok);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_STREQ(response.c_str(), "welcome");
  // Well under a second on a quiet machine; held workers would keep it waiting for the
  // 300 s deadline, so a loose bound shows the fault without depending on the load.
  EXPECT_LT(took, std::chrono::seconds(10))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // None of the silent ones was closed to make room.
  size_t closed = 0;
  for (int s : silent) closed += closed_by_server(s);
  EXPECT_EQ(closed, 0u);
  client.disconnect();

  // One more address opens more than its share: the oldest ones go.
  std::vector<int> crowd;
  const size_t share = zknet_receiver_manager_c::max_handshakes_per_address;
  for (size_t i = 0; i < share + 5; ++i) {
    int s = silent_connection(0x7F0000F0, acc.port());  // 127.0.0.240
    ASSERT_GE(s, 0) << strerror(errno);
    crowd.push_back(s);
  }
  EXPECT_TRUE(ha_test::wait_for([&] {
    for (size_t i = 0; i < 5; ++i)
      if (!closed_by_server(crowd[i])) return false;
    return true;
  }));
  for (size_t i = 5; i < crowd.size(); ++i) EXPECT_FALSE(closed_by_server(crowd[i])) << i;

  for (int s : silent) ::close(s);
  for (int s : crowd) ::close(s);
  // The interrupt does not wait for the silent connections' deadline.
  EXPECT_TRUE(acc.stop());
}
