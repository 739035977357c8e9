// Engine connections through a host between the two engines: TLS between
// engines with the deployment proof bound to the channel leaves a relay
// nothing it can use.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_receiver.h"
#include "listening.h"
#include "tls_relay.h"
#include "loopback.h"
#include "test_process.h"
#include "trace_capture.h"
#include "transport/ssl_utility.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_receiver_manager.h"
#include "transport/zknet_status.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "wait_for.h"

namespace {

// Every engine connection goes to the current receiver.
class manager_c : public zknet_receiver_manager_c {
 public:
  ~manager_c() override { _wait_for_handshakes(); }
  zknet_duplex_c* _on_new_connection(zknet_socket_c*, const char*, utl_stream_c& response, bool*,
                                     bool*) override {
    response << "welcome";
    return receiver.load();
  }
  std::atomic<zknet_duplex_c*> receiver{nullptr};
};

struct accepting_s {
  manager_c& manager;
  std::thread t;
  explicit accepting_s(manager_c& m) : manager(m) {
    ha_test::listening_c listening;
    t = std::thread([this, told = listening.callback()] { manager.start_accept(0, told); });
    EXPECT_NE(listening.port(), 0);
  }
  ~accepting_s() {
    manager._interrupt();
    t.join();
  }
};

std::string scenario_connect_data() {
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  cd.cfg_id = 12;
  cd.host_id = 2;
  utl_stream_c out;
  cd.to_string(out, true);
  return out.c_str();
}

int32_t echo(zknet_duplex_c& client, const std::string& text) {
  base_serial_data_c data, reply;
  data.append_sized(text.c_str(), text.size() + 1);
  data.rewind();
  const int32_t rc = client.send_command_synch(3, &data, &reply, 10);
  if (rc != zknet_ok) return rc;
  reply.rewind();
  const char* answer = reply.extract_string();
  return answer && answer == "echo:" + text ? zknet_ok : -1;
}

}  // namespace

// A relay that only forwards sees TLS from the first byte after the
// acceptance: the engines talk through it as if it were not there.
TEST(ChannelBinding, ARelayThatForwardsCarriesTlsItCannotRead) {
  manager_c manager;
  echo_receiver_c server;
  manager.receiver = &server;
  accepting_s acc(manager);
  ha_test::tls_relay_c relay(manager.port(), ha_test::tls_relay_c::faithful);
  echo_receiver_c client;
  utl_stream_c description;
  ASSERT_EQ(client._connect(loopback_ip, relay.port, false, scenario_connect_data().c_str(), &description), zknet_ok);
  ASSERT_TRUE(client.socket().single_stream() && client.socket().single_stream()->has_tls());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(echo(client, "through " + std::to_string(i)), zknet_ok) << i;
  EXPECT_EQ(server.commands.load(), 5);
  client.disconnect();
  EXPECT_TRUE(ha_test::wait_for([&] { return !server.is_connected(); }));
}

// A relay that ends TLS itself on both sides holds the whole proof it
// relayed, but not the channel it was made on: the accepting engine refuses
// the client's binding before anything is attached, and the connecting one
// sees no answer of its own server.
TEST(ChannelBinding, ARelayThatEndsTlsOnBothSidesIsRefusedBeforeAnyCommand) {
  manager_c manager;
  echo_receiver_c server;
  manager.receiver = &server;
  accepting_s acc(manager);
  int32_t rc = zknet_ok;
  std::string trace = captured_trace([&] {
    ha_test::tls_relay_c relay(manager.port(), ha_test::tls_relay_c::end_tls);
    echo_receiver_c client;
    utl_stream_c description;
    rc = client._connect(loopback_ip, relay.port, false, scenario_connect_data().c_str(), &description);
    EXPECT_TRUE(relay.terminated.load());
    client.disconnect();
  });
  EXPECT_EQ(rc, 33);
  EXPECT_FALSE(server.is_connected());
  EXPECT_EQ(server.commands.load(), 0);
  EXPECT_NE(trace.find("did not prove it belongs to this deployment on this TLS channel: its proof does not hold on "
                       "this TLS channel"),
            std::string::npos)
      << trace;
  // The engines then meet directly.
  echo_receiver_c client;
  utl_stream_c description;
  ASSERT_EQ(client._connect(loopback_ip, manager.port(), false, scenario_connect_data().c_str(), &description),
            zknet_ok);
  EXPECT_EQ(echo(client, "direct"), zknet_ok);
  EXPECT_EQ(server.commands.load(), 1);
}

// A relay that changes one byte of a TLS record from the client ends the
// connection: the accepting engine applies none of that record, the client
// learns of the end, and the engines then connect directly and go on.
TEST(ChannelBinding, AChangedRecordEndsTheConnectionAndNothingOfItIsApplied) {
  manager_c manager;
  echo_receiver_c server;
  manager.receiver = &server;
  accepting_s acc(manager);
  // The client's records: its Finished, its binding answer, then the frames.
  for (int record : {2, 4, 6}) {
    SCOPED_TRACE(record);
    const int before = server.commands.load();
    int answered = 0;
    {
      ha_test::tls_relay_c relay(manager.port(), ha_test::tls_relay_c::change_record, record);
      echo_receiver_c client;
      utl_stream_c description;
      const int32_t rc = client._connect(loopback_ip, relay.port, false, scenario_connect_data().c_str(), &description);
      if (rc == zknet_ok) {
        for (int i = 0; i < 20 && echo(client, "relayed " + std::to_string(i)) == zknet_ok; ++i) ++answered;
      } else {
        EXPECT_EQ(record, 2) << "only a changed binding answer fails the connect, rc " << rc;
      }
      EXPECT_TRUE(relay.changed.load());
      EXPECT_LT(answered, 20);
      client.disconnect();
    }
    EXPECT_TRUE(ha_test::wait_for([&] { return !server.is_connected(); }));
    // Every command the server applied was answered: the changed one was not applied.
    EXPECT_EQ(server.commands.load() - before, answered);
    echo_receiver_c client;
    utl_stream_c description;
    ASSERT_EQ(client._connect(loopback_ip, manager.port(), false, scenario_connect_data().c_str(), &description),
              zknet_ok);
    EXPECT_EQ(echo(client, "direct"), zknet_ok);
    EXPECT_EQ(server.commands.load() - before, answered + 1);
    client.disconnect();
    EXPECT_TRUE(ha_test::wait_for([&] { return !server.is_connected(); }));
  }
}
