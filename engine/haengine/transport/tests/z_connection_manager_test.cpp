/*
 * Tests the store of receivers and the path of an incoming connection through a connection
 * manager. In the manager tests a greeting text is parsed into connect data, the overridden
 * _on_new_connection picks a receiver or none, and the receiver manager hands back that receiver's
 * duplex with a response text. The last test takes the same path over loopback sockets, with an
 * accepting thread, two senders and a command that is answered. The store keeps its entries
 * between calls, so each store test has to remove what it added.
 */
#include "transport/z_connection_manager.h"
#include "listening.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "trace_capture.h"
#include "wait_for.h"
#include "transport/ack.h"
#include "transport/scenario_receivers_store.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace store = scenario_receivers_store_n;

namespace {

// The store never looks at a receiver, so distinct addresses stand for them.
char slots[4];
z_receiver_c* fake(int i) { return reinterpret_cast<z_receiver_c*>(&slots[i]); }
// The use returned by use_receiver is a temporary that ends with this statement. The pointer is
// therefore good for comparing only, and a call here does not hold up let_go_of for longer than
// the lookup.
z_receiver_c* found(uint32_t scenario_id, int64_t host_id) { return store::use_receiver(scenario_id, host_id).get(); }

TEST(ScenarioReceiversStore, FindsByBothKeyPartsAndAnyScenarioGivesTheFirst) {
  // Needs an empty store: an entry left behind by another test in the same process would be found
  // here, since any_scenario accepts whatever comes first.
  EXPECT_EQ(found(store::any_scenario, 0), nullptr);
  EXPECT_EQ(found(1, 1), nullptr);
  store::add_receiver(fake(0), 1, 1);
  store::add_receiver(fake(1), 1, 2);
  store::add_receiver(fake(2), 2, 1);
  EXPECT_EQ(found(1, 2), fake(1));
  EXPECT_EQ(found(2, 1), fake(2));
  EXPECT_EQ(found(1, 1), fake(0));
  EXPECT_EQ(found(2, 2), nullptr);
  // With any_scenario the host id is ignored too: no entry has host 77, yet the first one added is
  // returned. Once (1, 1) is removed, the next in order of adding takes its place.
  EXPECT_EQ(found(store::any_scenario, 77), fake(0));
  store::remove_receiver(1, 1);
  EXPECT_EQ(found(store::any_scenario, 0), fake(1));
  store::remove_receiver(9, 9);  // absent: nothing happens
  store::remove_receiver(1, 2);
  store::remove_receiver(2, 1);
  EXPECT_EQ(found(store::any_scenario, 0), nullptr);
}

TEST(ScenarioReceiversStore, SameKeyTwiceFindsAndRemovesTheFirst) {
  store::add_receiver(fake(0), 5, 3);
  // A second entry under the same key is neither refused nor put in place of the first. Lookups
  // give the older one, and each removal takes away one entry, so two removals are needed before
  // the key is gone.
  store::add_receiver(fake(1), 5, 3);
  EXPECT_EQ(found(5, 3), fake(0));
  // A wildcard lookup and a further entry in between must not change which of the two duplicates
  // is found.
  found(store::any_scenario, 0);
  store::add_receiver(fake(2), 6, 0);
  EXPECT_EQ(found(5, 3), fake(0));
  store::remove_receiver(5, 3);
  EXPECT_EQ(found(5, 3), fake(1));
  store::remove_receiver(5, 3);
  EXPECT_EQ(found(5, 3), nullptr);
  store::remove_receiver(6, 0);
}

// The owner's end waits for a receiver found and still in use (a notification
// being sent through it), which learns of it; nothing finds the receiver once
// it is let go of.
TEST(ScenarioReceiversStore, LettingGoOfAReceiverWaitsForItsUses) {
  store::add_receiver(fake(3), 7, 1);
  // The same receiver is stored under two keys, so letting go has to drop both entries and wait
  // for uses obtained through either key.
  store::add_receiver(fake(3), 7, 2);
  store::receiver_use_c use = store::use_receiver(7, 2);
  store::receiver_use_c second = store::use_receiver(7, 1);
  ASSERT_EQ(use.get(), fake(3));
  EXPECT_FALSE(use.owner_letting_go());
  std::promise<void> gone;
  std::future<void> let_go = gone.get_future();
  // let_go_of blocks while a use is held, so it needs a thread of its own; the promise reports
  // when it has returned.
  std::thread owner([&] {
    store::let_go_of(fake(3));
    gone.set_value();
  });
  // Both uses are still held at this point, so the entries must vanish before the waiting starts.
  // Otherwise new uses could keep appearing and the owner might never finish. The check polls
  // because the thread may not have run yet.
  EXPECT_TRUE(ha_test::wait_for([] { return found(7, 1) == nullptr && found(7, 2) == nullptr; }));
  EXPECT_TRUE(use.owner_letting_go());  // a sender starts no more sends
  use.release();
  // One of the two uses is still open, so let_go_of must not have returned; running into the 200
  // ms limit is the expected outcome.
  EXPECT_EQ(let_go.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Assigning an empty use ends the one held before, just as release does. It was the last, so the
  // owner can now go on.
  second = store::receiver_use_c();
  EXPECT_EQ(let_go.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  owner.join();
  store::let_go_of(fake(3));  // no entry, no use: returns at once
}

// A connection manager that hands out one receiver, or none, with a chosen
// response text, and notes what it was asked.
class choosing_manager_c : public z_connection_manager_c {
 public:
  // The wait belongs in this destructor, not in a base one: a handshake still running may call the
  // override below, which uses the mutex and fields of this class, and those are gone once this
  // destructor has finished.
  ~choosing_manager_c() override { receiver_manager()->wait_for_handshakes(); }

  z_receiver_c* _on_new_connection(uint32_t remote_ip, uint32_t local_ip, uint16_t remote_port,
                                   z_connect_data_c& cd, bool*) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls;
    seen_remote_ip = remote_ip;
    seen_local_ip = local_ip;
    seen_remote_port = remote_port;
    seen_prod = cd.prod;
    // The connect data arrives with the response parsed from the greeting. It is cut first because
    // the stream operator appends.
    cd.response.truncate(0);
    cd.response << response.c_str();
    // Refusing by prod lets one manager accept and refuse in the same test without changing its
    // choice.
    return cd.prod == z_connect_data_c::prod_loose_management ? nullptr : choice;
  }

  std::mutex mutex;
  z_receiver_c* choice = nullptr;
  std::string response;
  int calls = 0;
  uint32_t seen_remote_ip = 0, seen_local_ip = 0;
  uint16_t seen_remote_port = 0;
  int32_t seen_prod = -1;
};

// Uses the real writer, so the greeting is what a peer would send. Equal prod values give equal
// texts, which the table test relies on to recognise the refused row.
std::string greeting_of(int32_t prod) {
  z_connect_data_c cd;
  cd.prod = prod;
  utl_stream_c out;
  cd.to_string(out, false);
  return out.c_str();
}

TEST(ZConnectionManager, TheGreetingDecidesAndTheResponseIsNeverEmpty) {
  z_receiver_c plain(1, 0, 0, false);
  // Apart from the id, the two receivers differ in the third argument, and the expected own flag
  // follows it: 0 gives false, 1 gives true.
  z_receiver_c own_thread(2, 0, 1, false);
  // No connection stands behind this socket; it only carries addresses. The seen_ checks below
  // show the order: local address and port first, then the remote pair.
  zknet_socket_c socket(zk_invalid_socket, 0x0A000001, 25000, 0x0A000002, 49231, 65536);
  struct row_s {
    const char* what;
    std::string greeting;
    z_receiver_c* choice;
    const char* response_left;
    bool asked;
    const char* response;
    bool own;
  } rows[] = {
      {"chosen, no response", greeting_of(0), &plain, "", true, "Empty", false},
      {"chosen with a response, own thread", greeting_of(0), &own_thread, "SBPReject", true, "SBPReject", true},
      {"refused with a response", greeting_of(z_connect_data_c::prod_loose_management), &plain, "NoWay", true, "NoWay",
       false},
      {"not connect data", "<Other/>", &plain, "x", false, "", false},
  };
  for (const row_s& row : rows) {
    SCOPED_TRACE(row.what);
    // A new manager for each row keeps the call count at 0 or 1.
    choosing_manager_c manager;
    manager.choice = row.choice;
    manager.response = row.response_left;
    utl_stream_c response;
    response << "stale";
    bool own = false, start = true;
    zknet_duplex_c* duplex = nullptr;
    std::string trace = captured_trace_all_levels([&] {
      duplex = manager.receiver_manager()->_on_new_connection(&socket, row.greeting.c_str(), response, &own, &start);
    });
    EXPECT_EQ(manager.calls, row.asked ? 1 : 0);
    // A greeting that cannot be parsed ends before the manager is asked, so no receiver is chosen
    // and the trace gives the reason.
    if (!row.asked) {
      EXPECT_EQ(duplex, nullptr);
      EXPECT_NE(trace.find("Unable to parse greeting string <Other/>."), std::string::npos) << trace;
      continue;
    }
    EXPECT_STREQ(response.c_str(), row.response);
    const bool refused = row.greeting == greeting_of(z_connect_data_c::prod_loose_management);
    // What comes back is the receiver's duplex, not the receiver. A refusal gives null but still
    // fills the response, so the peer can be told why.
    EXPECT_EQ(duplex, refused ? nullptr : row.choice->duplex());
    EXPECT_EQ(own, row.own);
    EXPECT_EQ(manager.seen_remote_ip, 0x0A000002u);
    EXPECT_EQ(manager.seen_local_ip, 0x0A000001u);
    EXPECT_EQ(manager.seen_remote_port, 49231);
  }
}

TEST(ZConnectionManager, BaseManagerRefusesEverything) {
  z_connection_manager_c manager;
  utl_stream_c response;
  bool own = false, start = true;
  // The base class chooses no receiver, and "Empty" is put in as the response. The call also has
  // to cope with a null socket.
  EXPECT_EQ(manager.receiver_manager()->_on_new_connection(nullptr, greeting_of(0).c_str(), response, &own, &start),
            nullptr);
  EXPECT_STREQ(response.c_str(), "Empty");
  EXPECT_EQ(manager.receiver_manager()->connection_manager(), &manager);
}

// A receiver that answers every command with its own id.
class answering_receiver_c : public z_receiver_c {
 public:
  answering_receiver_c() : z_receiver_c(21, z_connect_data_c::prod_management, 0, false) {
    set_logon_gate(false);  // this test is about carrying commands, not about logons
  }
  // Disconnecting here, while the override still exists, keeps a late command from reaching an
  // object whose derived part is already destroyed.
  ~answering_receiver_c() override { duplex()->disconnect(); }
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    *answer = command.create_answer(command.from_id());
    if (*answer) (*answer)->data()->add_generic_value("By", static_cast<unsigned long long>(own_id()));
    return true;
  }
};

TEST(ZConnectionManager, AcceptedConnectionsReachTheChosenReceiverOrAreRefusedWithTheResponse) {
  cfg_file_c cfg;
  cfg.add_value("CommandTimeout", 10);
  // Has to follow the new CommandTimeout, so that settings read earlier are not used in its place.
  // The call at the end of the test does the same for the tests that come after.
  zknet_ack_processor_c::forget_settings();
  answering_receiver_c receiver;
  // Declared after the receiver and so destroyed before it: the manager's destructor waits for
  // handshakes while the receiver that choice points to is still alive.
  choosing_manager_c manager;
  manager.choice = &receiver;
  manager.response = "Hi there";
  ha_test::listening_c listening;
  // start_accept keeps its thread until it is interrupted. Port 0 lets the system pick a free
  // port, which the callback passes on to listening.port().
  std::thread accepting([&, told = listening.callback()] { manager.receiver_manager()->start_accept(0, told); });
  uint16_t port = listening.port();
  ASSERT_NE(port, 0);

  z_sender_c sender(5, z_connect_data_c::prod_management, 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  EXPECT_EQ(sender.connect(0x7F000001, port, cd, nullptr, nullptr, true, false), zknet_ok);
  EXPECT_STREQ(cd.response.c_str(), "Hi there");
  // 21 is the id of the answering receiver, and the same number is expected back under "By".
  z_command_c cmd(2, 'R', 21);
  z_command_c answer;
  EXPECT_EQ(sender.send_command_sync(cmd, &answer), zknet_ok);
  utl_stream_c by;
  EXPECT_TRUE(answer.data()->get_generic_value("By", by));
  EXPECT_STREQ(by.c_str(), "21");
  EXPECT_EQ(manager.seen_remote_ip, 0x7F000001u);

  z_sender_c refused(6, z_connect_data_c::prod_loose_management, 0);
  z_connect_data_c refused_cd;
  refused_cd.prod = z_connect_data_c::prod_loose_management;
  manager.response = "Not you";
  // The connect fails, yet the manager's text still reaches the caller's connect data.
  EXPECT_EQ(refused.connect(0x7F000001, port, refused_cd, nullptr, nullptr, true, false), zknet_refused_by_remote);
  EXPECT_STREQ(refused_cd.response.c_str(), "Not you");

  // The interrupt has to come before the join, because the accepting thread does not leave
  // start_accept by itself.
  manager.receiver_manager()->_interrupt();
  accepting.join();
  sender.duplex()->disconnect();
  zknet_ack_processor_c::forget_settings();
}

}  // namespace
