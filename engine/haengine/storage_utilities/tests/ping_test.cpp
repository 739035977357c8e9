#include "sleep_recorder.h"
#include "storage_utilities/ping.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "netns.h"
#include "platform/host_facts.h"
#include "wait_for.h"

namespace {

constexpr const char* pinger_ip = "10.61.0.1";
constexpr const char* target_ip = "10.61.0.2";
constexpr const char* bystander_ip = "10.61.0.3";

uint16_t rfc1071(const unsigned char* b, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

sockaddr_in inet(const char* dotted) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

// One network for the whole program: pinger, target and a bystander on one bridge.
struct ping_net_s {
  ha_test::netns_world_c world;
  ha_test::netns_world_c::host_s pinger = world.add_host("pinger", {std::string(pinger_ip) + "/24"});
  ha_test::netns_world_c::host_s target = world.add_host("target", {std::string(target_ip) + "/24"});
  ha_test::netns_world_c::host_s bystander = world.add_host("bystander", {std::string(bystander_ip) + "/24"});
};

// What a request brought: the bytes of the ICMP part and the IP header before it.
struct request_s {
  std::vector<unsigned char> ip_header, icmp;
};

// A raw ICMP socket on the target that hands each echo request from the pinger
// to `answer`, which sends whatever reply a case wants (or none).
class responder_c {
 public:
  responder_c(const ha_test::netns_world_c::host_s& on, size_t requests,
              std::function<void(size_t, const request_s&)> answer)
      : _answer(std::move(answer)) {
    std::promise<void> ready;
    auto started = ready.get_future();
    _thread = std::thread([this, on, requests, &ready] {
      ha_test::netns_world_c::in(on, [&] {
        const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        ready.set_value();
        for (size_t seen = 0; fd >= 0 && seen < requests;) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 120000) <= 0) break;  // a generous bound, never the expected road
          unsigned char buf[1500];
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          const size_t hl = n > 0 ? static_cast<size_t>(buf[0] & 0x0F) * 4 : 0;
          if (n <= 0 || static_cast<size_t>(n) < hl + 8 || buf[hl] != 8 ||
              from.sin_addr.s_addr != inet(pinger_ip).sin_addr.s_addr)
            continue;
          request_s r{{buf, buf + hl}, {buf + hl, buf + n}};
          _answer(seen++, r);
          ++_requests;
        }
        if (fd >= 0) ::close(fd);
      });
    });
    started.wait();
  }
  ~responder_c() { _thread.join(); }
  size_t requests() const { return _requests; }

 private:
  std::function<void(size_t, const request_s&)> _answer;
  std::atomic<size_t> _requests{0};
  std::thread _thread;
};

// Sends an ICMP message to the pinger from `from`'s namespace.
void send_icmp(const ha_test::netns_world_c::host_s& from, std::vector<unsigned char> icmp) {
  icmp[2] = icmp[3] = 0;
  const uint16_t sum = rfc1071(icmp.data(), icmp.size());
  icmp[2] = static_cast<unsigned char>(sum >> 8);
  icmp[3] = static_cast<unsigned char>(sum);
  ha_test::netns_world_c::in(from, [&] {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    ASSERT_GE(fd, 0);
    const sockaddr_in to = inet(pinger_ip);
    EXPECT_EQ(::sendto(fd, icmp.data(), icmp.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(icmp.size()));
    ::close(fd);
  });
}

std::vector<unsigned char> echo_reply(const request_s& r) {
  auto reply = r.icmp;
  reply[0] = 0;
  return reply;
}

// Icmp OutEchos of a host: requests sent from it, counted as they leave.
long out_echos(const ha_test::netns_world_c::host_s& h) {
  std::istringstream in(ha_test::netns_world_c::output(h, "cat /proc/net/snmp"));
  std::string names, values, line;
  while (std::getline(in, line))
    if (line.rfind("Icmp: ", 0) == 0) (names.empty() ? names : values) = line;
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value)
    if (name == "OutEchos") return std::stol(value);
  return -1;
}

class Ping : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { _net = std::make_unique<ping_net_s>(); }
  static void TearDownTestSuite() { _net.reset(); }
  void SetUp() override {
    host_root_fixture::SetUp();
    ha_test::netns_world_c::name_for(_root, _net->pinger);
    answer_echo(true);
  }
  // Whether the target's kernel answers echo itself.
  static void answer_echo(bool on) {
    ASSERT_EQ(ha_test::netns_world_c::run(_net->target, std::string("sysctl -qw net.ipv4.icmp_echo_ignore_all=") +
                                                            (on ? "0" : "1")),
              0);
  }
  // Pauses of the library, recorded instead of slept.
  std::vector<uint32_t> _pauses;
  std::mutex _pauses_lock;
  sleep_recorder_c _no_sleep{[this](uint32_t ms) {
                               std::lock_guard<std::mutex> l(_pauses_lock);
                               _pauses.push_back(ms);
                             },
                             true};
  static std::unique_ptr<ping_net_s> _net;
};
std::unique_ptr<ping_net_s> Ping::_net;

}  // namespace

// The request as the wire carries it: echo type, our identifier in machine
// order, 32 bytes of 0x45, and a checksum that makes the whole sum come out
// as 0xFFFF (RFC 1071, read in network order) whatever the stamp and sequence.
TEST(PingRequest, CarriesTheIdentifierTheDataAndAValidChecksum) {
  unsigned char request[ping_c::request_size];
  ping_c::_build_echo_request(request);
  EXPECT_EQ(request[0], 8);
  EXPECT_EQ(request[1], 0);
  uint16_t id;
  std::memcpy(&id, request + 4, 2);
  EXPECT_EQ(id, static_cast<uint16_t>(::getpid() & 0xFFFF));
  for (size_t i = 12; i < ping_c::request_size; ++i) ASSERT_EQ(request[i], 0x45) << i;
  for (uint32_t stamp : {0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
    for (uint16_t seq : {uint16_t{0}, uint16_t{1}, uint16_t{0xFFFF}}) {
      std::memcpy(request + 6, &seq, 2);
      std::memcpy(request + 8, &stamp, 4);
      request[2] = 0x5A;  // left from an earlier try
      ping_c::_icmp_checksum(request);
      EXPECT_EQ(rfc1071(request, sizeof request), 0) << stamp << " " << seq;
    }
  }
}

// Which received blocks are the answer: only an echo reply with our
// identifier from the pinged address, read no further than what arrived.
TEST(PingReply, OnlyOurEchoReplyFromThePingedHostMatches) {
  const sockaddr_in pinged = inet(target_ip), other = inet(bystander_ip);
  const uint16_t ours = ping_c::identifier();
  struct case_s {
    const char* what;
    uint8_t first_byte;  // version and header length
    uint8_t type;
    uint16_t identifier;
    bool from_pinged;
    int32_t icmp_bytes;  // of the ICMP part that arrived, -1: nothing at all
    bool match;
  } cases[] = {
      {"our echo reply", 0x45, 0, ours, true, 44, true},
      {"an IP header with options", 0x46, 0, ours, true, 44, true},
      {"type to time stamp and no more", 0x45, 0, ours, true, 12, true},
      {"another program's echo reply", 0x45, 0, static_cast<uint16_t>(ours ^ 0x8001), true, 44, false},
      {"destination unreachable", 0x45, 3, ours, true, 44, false},
      {"an echo request", 0x45, 8, ours, true, 44, false},
      {"from another host", 0x45, 0, ours, false, 44, false},
      {"cut inside the time stamp", 0x45, 0, ours, true, 11, false},
      {"only the header and 8 bytes", 0x45, 0, ours, true, 8, false},
      {"a header length below 20", 0x44, 0, ours, true, 44, false},
      {"nothing", 0x45, 0, ours, true, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What arrives lies in a block whose bytes past it may be an earlier reply's.
    std::vector<unsigned char> block(ping_c::block_size, 0);
    const size_t header = static_cast<size_t>(c.first_byte & 0x0F) * 4;
    block[0] = c.first_byte;
    block[header] = c.type;
    std::memcpy(&block[header + 4], &c.identifier, 2);
    const uint32_t stamp = plat::tick_count() - 250;
    std::memcpy(&block[header + 8], &stamp, 4);
    ping_c ping;
    const int32_t count = c.icmp_bytes < 0 ? 0 : static_cast<int32_t>(header) + c.icmp_bytes;
    EXPECT_EQ(ping._decode_resp(block.data(), count, c.from_pinged ? pinged : other, pinged), c.match);
    if (c.match) {
      // From the stamp that came back: at least the 250 ms it was set back.
      EXPECT_GE(ping.round_trip_ms(), 250u);
      EXPECT_LT(ping.round_trip_ms(), 250u + 600000u);
    } else {
      EXPECT_EQ(ping.round_trip_ms(), 0u);
    }
  }
}

// A host that answers, by address, by the engine's number form and by name.
TEST_F(Ping, AHostThatAnswersIsAliveWithItsRoundTrip) {
  ping_c ping;
  uint32_t rtt = 0xFFFFFFFF;
  EXPECT_TRUE(ping._pr_pack(target_ip, 1, 30, &rtt));
  EXPECT_LT(rtt, 60000u);
  EXPECT_EQ(rtt, ping.round_trip_ms());
  EXPECT_TRUE(ping.is_ip_alive(0x0A3D0002u, 1, nullptr));
  EXPECT_TRUE(_pauses.empty());
  // A name resolves; the echo goes out in the host's namespace. On loopback the
  // raw socket reads our own request before the reply: no reply, no pause.
  EXPECT_TRUE(ping._pr_pack("localhost", 1, 30));
  EXPECT_TRUE(_pauses.empty());
}

// Replies that are not the answer do not end the ping: the try pauses the wait
// per try and the next one follows; the sequence moves on, the round trip is
// that of the reply that matched, from its time stamp.
TEST_F(Ping, ForeignRepliesAreSkippedAndTheNextTryFollowsAfterAPause) {
  answer_echo(false);
  struct case_s {
    const char* what;
    std::function<void(const request_s&)> first;
  } cases[] = {
      {"another program's echo reply",
       [](const request_s& r) {
         auto reply = echo_reply(r);
         reply[4] ^= 0x5A;
         send_icmp(_net->target, reply);
       }},
      {"an echo reply from another host", [](const request_s& r) { send_icmp(_net->bystander, echo_reply(r)); }},
      {"destination unreachable",
       [](const request_s& r) {
         std::vector<unsigned char> m{3, 1, 0, 0, 0, 0, 0, 0};
         m.insert(m.end(), r.ip_header.begin(), r.ip_header.end());
         m.insert(m.end(), r.icmp.begin(), r.icmp.begin() + 8);
         send_icmp(_net->target, m);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _pauses.clear();
    std::vector<uint16_t> sequences;
    responder_c responder(_net->target, 2, [&](size_t n, const request_s& r) {
      uint16_t seq;
      std::memcpy(&seq, &r.icmp[6], 2);
      sequences.push_back(seq);
      if (n == 0) return c.first(r);
      auto reply = echo_reply(r);
      uint32_t stamp;
      std::memcpy(&stamp, &reply[8], 4);
      stamp -= 300;  // as if it had been on the way 300 ms longer
      std::memcpy(&reply[8], &stamp, 4);
      send_icmp(_net->target, reply);
    });
    ping_c ping;
    uint32_t rtt = 0;
    EXPECT_TRUE(ping._pr_pack(target_ip, 2, 30, &rtt));
    EXPECT_GE(rtt, 300u);
    EXPECT_LT(rtt, 60300u);
    EXPECT_EQ(_pauses, (std::vector<uint32_t>{30000}));
    ASSERT_TRUE(ha_test::wait_for([&] { return responder.requests() == 2; }));
    EXPECT_EQ(sequences, (std::vector<uint16_t>{0, 1}));
  }
}

// Nothing is sent for no tries, an empty host or a name that does not resolve.
TEST_F(Ping, NoTriesAndUnresolvableHostsSendNothing) {
  ping_c ping;
  const long before = out_echos(_net->pinger);
  ASSERT_GE(before, 0);
  EXPECT_FALSE(ping._pr_pack(target_ip, 0, 2));
  EXPECT_FALSE(ping._pr_pack("", 3, 2));
  EXPECT_FALSE(ping._pr_pack(nullptr, 3, 2));
  // Resolved inside the pinger's namespace: no name server is reachable there.
  ha_test::netns_world_c::in(_net->pinger, [&] { EXPECT_FALSE(ping._pr_pack("no-such-host.invalid", 3, 2)); });
  EXPECT_EQ(out_echos(_net->pinger), before);
  EXPECT_EQ(ping.round_trip_ms(), 0u);
}

// Round trips that ping.cfg states are answered without a request.
TEST_F(Ping, StatedRoundTripsAnswerWithoutARequest) {
  std::ofstream(_root + "/" + plat::ping_file_name) << target_ip << " = 7, lost\n";
  const long before = out_echos(_net->pinger);
  ping_c ping;
  uint32_t rtt = 0;
  EXPECT_TRUE(ping.is_ip_alive(0x0A3D0002u, 1, &rtt));
  EXPECT_EQ(rtt, 7u);
  EXPECT_FALSE(ping._pr_pack(target_ip, 2, 2, &rtt));
  EXPECT_EQ(out_echos(_net->pinger), before);
}

// Without the raw-socket right the datagram socket serves, where the system
// lets the group use one; with neither, the host is not alive.
TEST_F(Ping, WithoutTheRawRightTheDatagramSocketServes) {
  for (const bool group_allowed : {true, false}) {
    SCOPED_TRACE(group_allowed);
    ASSERT_EQ(ha_test::netns_world_c::run(_net->pinger, std::string("sysctl -qw net.ipv4.ping_group_range=\"") +
                                                            (group_allowed ? "0 2147483647" : "1 0") + "\""),
              0);
    bool alive = !group_allowed;
    std::thread([&] {
      // Capabilities are per thread: this one (and what it starts) loses CAP_NET_RAW.
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
      data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
      ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
      ping_c ping;
      alive = ping._pr_pack(target_ip, 1, 2);
    }).join();
    EXPECT_EQ(alive, group_allowed);
  }
  ASSERT_EQ(ha_test::netns_world_c::run(_net->pinger, "sysctl -qw net.ipv4.ping_group_range=\"1 0\""), 0);
}

// Two threads: the second ping starts only when the first has ended.
TEST_F(Ping, PingsOfTwoThreadsRunOneAfterTheOther) {
  answer_echo(false);
  std::mutex m;
  std::condition_variable cv;
  bool parked = false, release = false;
  sleep_recorder_c hold([&](uint32_t) {
    std::unique_lock<std::mutex> l(m);
    parked = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  }, true);
  responder_c responder(_net->target, 2, [&](size_t n, const request_s& r) {
    auto reply = echo_reply(r);
    if (n == 0) reply[4] ^= 0x5A;  // the first ping gets a foreign reply and pauses
    send_icmp(_net->target, reply);
  });
  const long before = out_echos(_net->pinger);
  bool first = true, second = false;
  std::thread a([&] { first = ping_c()._pr_pack(target_ip, 1, 30); });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(120), [&] { return parked; }));
  }
  std::atomic<long> b_tid{0};
  std::thread b([&] {
    b_tid = ::syscall(SYS_gettid);
    second = ping_c()._pr_pack(target_ip, 1, 30);
  });
  // The second thread blocks on the lock (a futex wait) while the first is paused.
  EXPECT_TRUE(ha_test::wait_for([&] {
    if (!b_tid) return false;
    std::ifstream s("/proc/self/task/" + std::to_string(b_tid.load()) + "/syscall");
    long nr = -1;
    return (s >> nr) && nr == SYS_futex;
  }));
  EXPECT_EQ(out_echos(_net->pinger), before + 1);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(out_echos(_net->pinger), before + 2);
}

// A caller that can stop the pings (the kid connector) stops them in the pause
// after a foreign reply too: no further try follows.
TEST_F(Ping, ACancelEndsThePauseAndTheTries) {
  answer_echo(false);
  const int cancel = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(cancel, 0);
  {
    responder_c responder(_net->target, 1, [&](size_t, const request_s& r) {
      auto reply = echo_reply(r);
      reply[4] ^= 0x5A;
      const uint64_t one = 1;
      ASSERT_EQ(::write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      send_icmp(_net->target, reply);
    });
    const long before = out_echos(_net->pinger);
    EXPECT_FALSE(ping_c(cancel)._pr_pack(target_ip, 5, 30));
    EXPECT_EQ(out_echos(_net->pinger), before + 1);
    EXPECT_TRUE(_pauses.empty());
  }
  ::close(cancel);
}
