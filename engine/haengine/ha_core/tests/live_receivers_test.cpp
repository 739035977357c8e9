#include "ha_core/live_receivers.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "engine_accept.h"
#include "ha_core/ha_recv.h"
#include "ha_core_fixture.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"
#include "wait_for.h"

using namespace ha_core_test;

namespace {

class live_receivers : public fixture_c {};

// An engine stop resets no connection: the core's end closes each HA
// connection still open, and its receiver, which the connection owns, goes.
TEST_F(live_receivers, TheEndClosesTheOpenHaConnectionsAndTheirReceiversGo) {
  zknet_server_c listener;
  ASSERT_EQ(listener.init(0), zknet_ok);
  std::unique_ptr<zknet_socket_c> conn;
  std::thread accepting([&] {
    conn.reset(listener.zk_accept());
    if (!conn) return;
    int32_t code = 0;
    if (listener._external_connection(conn.get(), &code) || code != zknet_ok) return;
    utl_stream_c greeting;
    if (conn->accept_handshake(greeting) != zknet_ok) return;
    if (ha_test::accept_connection(*conn, greeting.c_str(), "Welcome") != zknet_ok) return;
    auto* receiver = new ha_recv_c(the_core(), 10, 2);
    receiver->duplex()->attach_accepted_socket(conn.get(), false, false, 1, true);
  });
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_ha;
  cd.cfg_id = 10;
  utl_stream_c text, response;
  cd.to_string(text, true);
  zknet_duplex_c client;
  ASSERT_EQ(client._connect(0x7F000001, listener.port(), true, text.c_str(), &response), zknet_ok);
  accepting.join();
  live_receivers_c& live = *the_core().receivers();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.end_all(10000), 0u);
  EXPECT_TRUE(ha_test::wait_for([&] { return live.size() == 0; }));
  EXPECT_TRUE(ha_test::wait_for([&] { return !client.is_connected(); }));
  // Nothing left to end.
  EXPECT_EQ(live.end_all(10000), 0u);
}

// The transport deletes a receiver on its own thread once its connection has
// ended, which may be after the core the engine's stop has let go of.
TEST_F(live_receivers, AReceiverDeletedAfterItsCoreLeavesTheSharedList) {
  auto* receiver = new ha_recv_c(the_core(), 10, 2);
  const std::shared_ptr<live_receivers_c> live = the_core().receivers();
  ASSERT_EQ(live->size(), 1u);
  core.reset();
  delete receiver->duplex();  // as the transport ends a connection: its duplex takes the receiver along
  EXPECT_EQ(live->size(), 0u);
}

}  // namespace
