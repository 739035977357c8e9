// Forwarding up the host tree and sending straight to the control service, each
// against a peer of the test listening on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine_accept.h"
#include "notif_fixture.h"
#include "haengine_notifier/notifier.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "transport/scenario_receivers_store.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/message.h"
#include "wait_for.h"

namespace {

using notif_test::host_s;
constexpr uint32_t loopback = 0x7F000001;

struct received_s {
  int32_t type = 0;  // command type, or file kind
  int32_t route = 0;
  uint64_t recipient = 0;
  int32_t prod = -1;
  std::string message, file_content;
  uint64_t wire_recipient = 0;
};

struct record_s {
  std::mutex m;
  std::vector<received_s> got;
  // Set: a command ends the connection unanswered (a peer that stops first).
  std::atomic<bool> hang_up{false};
  size_t size() {
    std::lock_guard<std::mutex> l(m);
    return got.size();
  }
};

class peer_receiver_c : public z_receiver_c {
 public:
  peer_receiver_c(record_s& rec, int32_t prod) : z_receiver_c(1, z_connect_data_c::prod_management, 0, false), _rec(rec), _prod(prod) {
    set_logon_gate(false);
  }
  ~peer_receiver_c() override { duplex()->disconnect(); }
  bool _on_receive_z_command(z_command_c& c, z_command_c** answer) override {
    if (_rec.hang_up) {
      duplex()->disconnect();
      return true;
    }
    *answer = c.create_answer(c.from_id());
    received_s r{c.get_type(), c.route(), c.recipient_id(), _prod, "", "", 0};
    notif_message_c m;
    m.from_z(*c.data());
    r.message = m.message();
    r.wire_recipient = m.recipient();
    std::lock_guard<std::mutex> l(_rec.m);
    _rec.got.push_back(r);
    return true;
  }
  bool _on_receive_z_file(z_file_c& f, z_data_c*) override {
    received_s r{f.type(), f.route(), f.recipient_id(), _prod, "", "", 0};
    r.file_content = notif_test::read_file(f.name().c_str());
    report_message_c m;
    if (f.data()) m.from_z(*f.data());
    r.wire_recipient = m.recipient();
    std::lock_guard<std::mutex> l(_rec.m);
    _rec.got.push_back(r);
    return true;
  }

 private:
  record_s& _rec;
  int32_t _prod;
};

// Accepts every connection on a loopback port and records what arrives.
class peer_c {
 public:
  peer_c() {
    EXPECT_EQ(_listener.init(0), zknet_ok);
    _accepting = std::thread([this] {
      for (;;) {
        std::unique_ptr<zknet_socket_c> conn(_listener.zk_accept());
        if (!conn || _ending) return;
        int32_t code = 0;
        if (_listener._external_connection(conn.get(), &code) || code != zknet_ok) continue;
        utl_stream_c greeting;
        if (conn->accept_handshake(greeting) != zknet_ok) continue;
        z_connect_data_c cd;
        if (!cd.from_string(greeting.c_str()) ||
            ha_test::accept_connection(*conn, greeting.c_str(), "Welcome") != zknet_ok)
          continue;
        auto r = std::make_unique<peer_receiver_c>(rec, cd.prod);
        r->duplex()->attach_accepted_socket(conn.get(), false, false, 1, true);
        std::lock_guard<std::mutex> l(_lock);
        _receivers.push_back(std::move(r));
      }
    });
  }
  ~peer_c() {
    _ending = true;
    // A connection of its own wakes the accepting thread, which then sees the end.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopback);
    a.sin_port = htons(_listener.port());
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    _accepting.join();
    ::close(s);
    _listener.close();
  }
  uint16_t port() const { return _listener.port(); }
  record_s rec;

 private:
  zknet_server_c _listener;
  std::atomic<bool> _ending{false};
  std::thread _accepting;
  std::mutex _lock;
  std::vector<std::unique_ptr<peer_receiver_c>> _receivers;
};

// A port nothing listens on: bound, then closed.
uint16_t refusing_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(loopback);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class notif_peer_test : public notif_test::fixture {
 protected:
  void SetUp() override {
    notif_test::fixture::SetUp();
    z_command_c::init(nullptr);
  }
  // This host's connection toward the peer, where a scenario's forwarding finds it.
  void connect_up(uint64_t host_index) {
    up = std::make_unique<z_sender_c>(host_index, z_connect_data_c::prod_replication, 0);
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_replication;
    ASSERT_EQ(up->connect(loopback, peer.port(), cd, nullptr, nullptr, true, false), zknet_ok);
    scenario_receivers_store_n::add_receiver(up.get(), 12, static_cast<int64_t>(host_index));
    _host = host_index;
  }
  void disconnect_up() {
    if (!up) return;
    scenario_receivers_store_n::remove_receiver(12, static_cast<int64_t>(_host));
    up->duplex()->disconnect();
    up.reset();
  }
  void TearDown() override {
    disconnect_up();
    notif_test::fixture::TearDown();
  }
  peer_c peer;
  std::unique_ptr<z_sender_c> up;
  notif_queue_s queue;

 private:
  uint64_t _host = 0;
};

TEST_F(notif_peer_test, ForwardingGoesToHostOneFromAReplicaAndToTheManagementSideFromHostOne) {
  const struct {
    uint64_t host;
    uint64_t target;
  } cases[] = {{3, 1}, {1, notif_group_host_index}};
  for (const auto& c : cases) {
    connect_up(c.host);
    auto conf = notif_test::conf(host_s{.index = 1, .kids = {host_s{.index = 3}}});
    delegate_notifier_c p;
    ASSERT_TRUE(p.init(12, *conf, c.host, false));
    EXPECT_EQ(p.target(), c.target);
    queue.items.clear();
    queue.items.push_back(std::make_unique<notif_message_c>(5, 12, c.host, "ER00002", 'E', "up", 0));
    ASSERT_TRUE(p.notify(queue));
    EXPECT_EQ(queue.items.front()->processed_policies(), p.bit());
    ASSERT_TRUE(ha_test::wait_for([&] { return peer.rec.size() == 1; }));
    received_s r = peer.rec.got.back();
    EXPECT_EQ(r.type, z_cmd::notification);
    EXPECT_EQ(r.route, 'R');
    EXPECT_EQ(r.recipient, c.target);
    EXPECT_EQ(r.wire_recipient, c.target);
    EXPECT_EQ(r.message, "up");
    peer.rec.got.clear();
    disconnect_up();
  }
}

TEST_F(notif_peer_test, AReportTravelsAsAFileOfKindFourUnlessItsFileIsGone) {
  connect_up(2);
  auto conf = notif_test::conf(host_s{.index = 1, .kids = {host_s{.index = 2}}});
  delegate_notifier_c p;
  ASSERT_TRUE(p.init(12, *conf, 2, true));
  std::ofstream(root() + "/report_9.xml") << "<zk_report/>";
  queue.items.push_back(std::make_unique<report_message_c>(5, 12, 2, root() + "/report_9.xml", 2));
  queue.items.push_back(std::make_unique<report_message_c>(5, 12, 2, root() + "/gone.xml", 2));
  {
    trace_capture_c trace;
    ASSERT_TRUE(p.notify(queue));
    EXPECT_TRUE(trace.holds("Removed report message; report file [" + root() + "/gone.xml] not found"))
        << trace.text();
  }
  for (auto& m : queue.items) EXPECT_EQ(m->processed_policies(), p.bit());
  ASSERT_TRUE(ha_test::wait_for([&] { return peer.rec.size() == 1; }));
  EXPECT_EQ(peer.rec.got[0].type, zft_report);
  EXPECT_EQ(peer.rec.got[0].recipient, 1u);
  EXPECT_EQ(peer.rec.got[0].file_content, "<zk_report/>");
}

TEST_F(notif_peer_test, WithoutAConnectionForwardingFailsAndTheMessageWaits) {
  auto conf = notif_test::conf(host_s{.index = 1, .kids = {host_s{.index = 2}}});
  delegate_notifier_c p;
  ASSERT_TRUE(p.init(12, *conf, 2, false));
  queue.items.push_back(std::make_unique<notif_message_c>(5, 12, 2, "ER00002", 'E', "waits", 0));
  EXPECT_FALSE(p.notify(queue));
  connect_up(2);
  up->duplex()->disconnect();
  EXPECT_FALSE(p.notify(queue));
  EXPECT_EQ(queue.items.front()->processed_policies(), 0u);
  EXPECT_EQ(queue.items.front()->delivery_attempts(), 0u);  // not counted: nothing was sent
}

// A peer that goes while a message is on its way: the message and the rest wait for
// the next connection, uncounted, and the pass traces no error.
TEST_F(notif_peer_test, AConnectionThatGoesDuringASendKeepsTheMessagesUncounted) {
  connect_up(2);
  auto conf = notif_test::conf(host_s{.index = 1, .kids = {host_s{.index = 2}}});
  delegate_notifier_c p;
  ASSERT_TRUE(p.init(12, *conf, 2, false));
  peer.rec.hang_up = true;
  queue.items.push_back(std::make_unique<notif_message_c>(5, 12, 2, "ER00002", 'E', "first", 0));
  queue.items.push_back(std::make_unique<notif_message_c>(5, 12, 2, "ER00002", 'E', "second", 0));
  {
    trace_capture_c trace;
    EXPECT_FALSE(p.notify(queue));
    EXPECT_FALSE(trace.holds("error->")) << trace.text();
  }
  EXPECT_TRUE(p.held_back());
  for (auto& m : queue.items) {
    EXPECT_EQ(m->processed_policies(), 0u);
    EXPECT_EQ(m->delivery_attempts(), 0u);
  }
}

TEST_F(notif_peer_test, AMessageFailedFiveTimesIsGivenUpUnsent) {
  connect_up(2);
  auto conf = notif_test::conf(host_s{.index = 1, .kids = {host_s{.index = 2}}});
  delegate_notifier_c p;
  ASSERT_TRUE(p.init(12, *conf, 2, false));
  auto tired = std::make_unique<notif_message_c>(5, 12, 2, "ER00002", 'E', "tired", 0);
  for (int i = 0; i < 5; ++i) tired->add_delivery_attempt();
  queue.items.push_back(std::move(tired));
  queue.items.push_back(std::make_unique<notif_message_c>(5, 12, 2, "ER00002", 'E', "fresh", 0));
  ASSERT_TRUE(p.notify(queue));
  for (auto& m : queue.items) EXPECT_EQ(m->processed_policies(), p.bit());
  ASSERT_TRUE(ha_test::wait_for([&] { return peer.rec.size() == 1; }));
  EXPECT_EQ(peer.rec.got[0].message, "fresh");
}

// The entry traces a policy's failure once for each run of failures. A peer not
// connected (one that stopped first) holds the messages back: a note, no error.
TEST_F(notif_peer_test, AForwardingFailureIsTracedOncePerRun) {
  notifier_options_s options;
  notif_scenario_c e(options);
  auto conf = notif_test::conf(host_s{.index = 1, .events = false, .kids = {host_s{.index = 2, .events = false}}});
  ASSERT_TRUE(e.init(*conf, 2));
  std::unique_ptr<notif_message_base_c> m = std::make_unique<notif_message_c>(5, 12, 2, "ER00002", 'E', "x", 0);
  ASSERT_TRUE(e.add_notification(m, false));
  char buf[256];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File notif_scenario.cpp +note")) << buf;
  auto notes = [&](int passes) {
    trace_capture_c trace;
    for (int i = 0; i < passes; ++i) e.notify(false);
    const std::string t = trace.text();
    EXPECT_EQ(t.find("error->"), std::string::npos) << t;
    const std::string note = "note->notif_scenario_c::notify:The delegate messages of scenario 12 wait";
    size_t count = 0;
    for (size_t at = t.find(note); at != std::string::npos; at = t.find(note, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(notes(3), 1u);
  connect_up(2);
  EXPECT_EQ(notes(1), 0u);
  zktr_reset();
  EXPECT_EQ(e.queued(), 0u);  // delivered: the only policy has dealt with it
  ASSERT_TRUE(ha_test::wait_for([&] { return peer.rec.size() == 1; }));
}

TEST_F(notif_peer_test, DirectSendReachesTheFirstAddressThatAnswers) {
  const std::vector<notifier_c::host_ip_s> list = {{loopback, refusing_port(), false}, {loopback, peer.port(), true}};
  message_c m("ER00002");
  {
    trace_capture_c trace;
    EXPECT_TRUE(notifier_c::send_notify_msg_directly(list, 12, 2, "h2", m, nullptr));
    const std::string t = trace.text();
    size_t failures = 0;
    for (size_t at = t.find("Failed to send event to 127.0.0.1"); at != std::string::npos;
         at = t.find("Failed to send event to", at + 1))
      ++failures;
    EXPECT_EQ(failures, 1u) << t;
  }
  ASSERT_EQ(peer.rec.size(), 1u);
  const received_s r = peer.rec.got[0];
  EXPECT_EQ(r.type, z_cmd::notification);
  EXPECT_EQ(r.route, 'R');
  EXPECT_EQ(r.recipient, 4294967294u);
  EXPECT_EQ(r.wire_recipient, notif_group_host_index);
  EXPECT_EQ(r.prod, z_connect_data_c::prod_mng_comm);
  EXPECT_EQ(r.message, m.text());
  EXPECT_FALSE(notifier_c::send_notify_msg_directly({{loopback, refusing_port(), false}}, 12, 2, "h2", m, nullptr));
}

TEST_F(notif_peer_test, TheControlServiceFileOfThisPortNamesTheAddresses) {
  engine_cfg("Port = 25123\n");
  std::vector<notifier_c::host_ip_s> list;
  EXPECT_FALSE(notifier_c::read_cs_config_info(list));
  plat::make_dirs(root() + "/config_25123");
  std::ofstream(root() + "/config_25123/control_service_config.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><zk_control_services><cs_ip_list>"
         "<cs_ip IP=\"3232235777\" Port=\"" << peer.port() << "\" object_type=\"TRUE\"/><cs_ip/>"
         "</cs_ip_list></zk_control_services>";
  ASSERT_TRUE(notifier_c::read_cs_config_info(list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ip, (192u << 24) | (168u << 16) | (1u << 8) | 1u);
  EXPECT_EQ(list[0].port, peer.port());
  EXPECT_TRUE(list[0].object_type);
  EXPECT_EQ(list[1].ip, 0u);
  EXPECT_FALSE(list[1].object_type);
  list.clear();
  EXPECT_TRUE(notifier_c::cs_config_info_from_xml("<?xml version=\"1.0\"?><a><b/></a>", list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(notifier_c::cs_config_info_from_xml("<?xml version=\"1.0\"?><a/>", list));
  EXPECT_FALSE(notifier_c::cs_config_info_from_xml("not xml", list));
}

TEST_F(notif_peer_test, AnEmptyAddressListOnlyFilesTheMessage) {
  plat::make_dirs(root() + "/config_25000");
  std::ofstream(root() + "/config_25000/control_service_config.xml")
      << "<?xml version=\"1.0\"?><zk_control_services><cs_ip_list/></zk_control_services>";
  notifier_c n(3600, 10);
  auto conf = notif_test::conf(host_s{.index = 1});
  ASSERT_TRUE(n.add_scenario(*conf, 1));
  n.notify(conf.get(), 12, 1, message_c("ER00002"), true);
  EXPECT_EQ(n.find_entry(12, 1)->queued(), 1u);
  EXPECT_EQ(peer.rec.size(), 0u);
}

}  // namespace
