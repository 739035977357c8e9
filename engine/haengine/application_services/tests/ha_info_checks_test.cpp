// The host HA information's DNS update test against real name servers and
// its ping check, from a host that is a network namespace of the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application_services/ha_info.h"
#include "host_root_fixture.h"
#include "named_fixture.h"
#include "netns.h"
#include "platform/deploy_secret.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"

namespace {

// The decisions of named's "external" update rule: the first asked is
// granted, every later one refused. named asks over a Unix socket: a 32-bit
// length, the request, then it reads a 32-bit answer (1 grant, 0 refuse).
class first_write_only_policy_c {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // it learns the path. An empty path() is the sign of failure that the fixture's SetUp asserts
  // on: it stays empty when no directory could be made, and it is cleared when socket, bind or
  // listen fails, in which case no thread is started either.
  first_write_only_policy_c() {
    char dir[] = "/tmp/ha_dns_policy_XXXXXX";
    if (::mkdtemp(dir)) _path = std::string(dir) + "/policy.sock";
    _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed above and one byte is held back, so sun_path stays terminated
    // whatever the path's length.
    std::strncpy(a.sun_path, _path.c_str(), sizeof a.sun_path - 1);
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_fd, 8) != 0) {
      _path.clear();
      return;
    }
    _thread = std::thread([this] { _serve(); });
  }
  // The order matters: the thread polls and accepts on _fd, so it is told to stop and joined
  // before the descriptor is closed. With no request in hand the join waits for at most one poll
  // timeout. After a failed construction there is no thread to join.
  ~first_write_only_policy_c() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
    if (_fd >= 0) ::close(_fd);
    // The socket file goes first because rmdir takes only an empty directory. The directory is the
    // path up to its last slash.
    if (!_path.empty()) {
      ::unlink(_path.c_str());
      ::rmdir(_path.substr(0, _path.rfind('/')).c_str());
    }
  }
  const std::string& path() const { return _path; }
  // Read by the test's thread while the serving thread counts, hence the atomic counter.
  int asked() const { return _asked.load(); }
  // Makes the next request the first again, so that it is granted.
  void reset() { _asked = 0; }

 private:
  // Serves one request per connection, one connection at a time, so the order of the decisions is
  // the order in which connections are accepted.
  void _serve() {
    while (!_stop) {
      pollfd p{_fd, POLLIN, 0};
      // The timeout of 100 ms is what lets the loop look at _stop again while nobody connects. A
      // timeout (0) and an error (-1) both just go round once more.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      uint32_t length = 0;
      bool ok = _read(c, &length, sizeof length);
      // The length arrives in network byte order and is capped at 65536 bytes before it sizes the
      // buffer. If the length itself could not be read, the buffer is empty and the next read is
      // skipped.
      std::string request(ok ? std::min<uint32_t>(ntohl(length), 65536) : 0, '\0');
      ok = ok && _read(c, request.data(), request.size());
      // fetch_add gives the count before the addition: the first whole request sees 0 and is
      // answered 1, the second sees 1 and is answered 0. Because ok is tested first, a request
      // that was cut short is not counted and does not use up the grant.
      const uint32_t answer = htonl(ok && _asked.fetch_add(1) == 0 ? 1 : 0);
      // A request that was not read whole gets no answer, only the close of its connection.
      if (ok) (void)!::write(c, &answer, sizeof answer);
      ::close(c);
    }
  }
  // A stream may deliver fewer bytes than asked for, so this reads on until n bytes are there: a
  // length of 4 bytes may come as 1 and then 3. End of stream or an error before that gives false,
  // and n of 0 gives true without reading.
  static bool _read(int fd, void* to, size_t n) {
    auto* p = static_cast<char*>(to);
    while (n) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  std::string _path;
  int _fd = -1;
  std::thread _thread;
  std::atomic<bool> _stop{false};
  std::atomic<int> _asked{0};
};

// Three servers of the zone "ha.test" in the namespace "dns", each holding
// h1.ha.test at TTL 300: .2 takes updates signed with the key, .3 refuses
// every update, .4 grants only the first write asked of it.
class ha_dns_checks : public host_root_fixture {
 protected:
  // The tests address the servers both by these names and by index in s_servers, where 0 is
  // taking, 1 is refusing and 2 is first_only. The table in SetUpTestSuite has to keep that order.
  static constexpr const char* taking = "10.61.0.2";
  static constexpr const char* refusing = "10.61.0.3";
  static constexpr const char* first_only = "10.61.0.4";

  // The namespaces, the policy and the servers are built once and shared by the tests of the
  // suite, so what one test leaves in a zone or in the policy's count is there for the next.
  static void SetUpTestSuite() {
    s_net = new ha_test::netns_world_c();
    s_dns_host = s_net->add_host("dns", {"10.61.0.2/24", "10.61.0.3/24", "10.61.0.4/24"});
    s_client = s_net->add_host("client", {"10.61.0.9/24"});
    s_policy = new first_write_only_policy_c();
    named_server_c::options_s o;
    o.netns = s_dns_host.ns;
    o.unsigned_update = "none";
    o.records = "h1 300 IN A 10.61.0.9\n";
    const struct {
      const char* address;
      std::string update;
    } servers[] = {{taking, ""},
                   {refusing, "allow-update { none; };"},
                   {first_only, "update-policy { grant \"local:" + s_policy->path() + "\" external * A; };"}};
    for (const auto& s : servers) {
      o.listen_address = s.address;
      o.zone_update = s.update;
      // One key for all three: a refusal is the server's, not the key's.
      auto* server = new named_server_c();
      // Stored before it is started, so that TearDownTestSuite also deletes a server whose start
      // failed.
      s_servers.push_back(server);
      // After one failed start the later servers are created but not started, and SetUp then fails
      // each test with a server's log.
      s_started = s_started && server->start(o);
      // Only the first round finds the secret empty and fills it in from the first server, so the
      // second and third servers are started with that same secret.
      if (o.secret.empty()) o.secret = server->secret();
    }
  }
  // Taken down in reverse of the building: the servers go before the policy they ask and before
  // the network they listen on.
  static void TearDownTestSuite() {
    for (named_server_c* s : s_servers) delete s;
    s_servers.clear();
    delete s_policy;
    delete s_net;
  }
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(s_started) << (s_servers.empty() ? "" : s_servers.back()->log());
    ASSERT_FALSE(s_policy->path().empty());
    ha_test::netns_world_c::name_for(_root, s_client);
    plat::make_dirs(_root + "/dns/keys");
    std::ofstream(_root + "/dns/resolver.cfg") << "nameserver " << taking << "\nnameserver " << refusing
                                                << "\nnameserver " << first_only << "\n";
    // The domain account that the Windows DNS API's credentials name.
    std::ofstream(_root + "/dns/credentials") << "CORP dnsadmin " << s_servers[0]->key_name() << "\n";
    // The file bears the key's name, which is also the third field of the credentials line. That
    // is the link from the account CORP dnsadmin to the secret.
    const std::string k = _root + "/dns/keys/" + s_servers[0]->key_name();
    std::ofstream(k) << s_servers[0]->secret() << "\n";
    ::chmod(k.c_str(), 0600);
    // Same key name and another secret, so what fails is the signature and not the lookup of the
    // key's name.
    _wrong_key = _root + "/wrong.key";
    std::ofstream(_wrong_key) << "key \"" << s_servers[0]->key_name()
                              << "\" { algorithm hmac-sha256; secret \"d3Jvbmd3cm9uZ3dyb25nd3Jvbmd3cm9uZ3dyb25nMDA=\"; };\n";
    ::chmod(_wrong_key.c_str(), 0600);
    // Every trace level, for the cases that read the trace.
    std::ofstream(_root + "/t.tlog") << "DefaultLoggingRank all\n";
    zktr_init((_root + "/t.tlog").c_str(), nullptr);
  }
  void TearDown() override {
    // The trace is reset while the root that holds its configuration file still exists.
    zktr_reset();
    host_root_fixture::TearDown();
  }
  // The TTL and address lines of h1 at a server.
  static std::string h1_at(size_t server) { return s_servers[server]->dig_ttl("h1.ha.test", "A"); }
  // Gives the encrypted, base64 form in which the params carry domain_password. A failing step
  // marks the test as failed but does not stop it.
  static std::string protect(const std::string& plain) {
    unsigned char key[plat::protected_value_key_size];
    utl_stream_c out;
    EXPECT_TRUE(plat::protected_value_first_key(key));
    EXPECT_TRUE(utl_stream_c(plain.c_str(), plain.size()).encrypt_to_base64(out, key));
    return out.c_str();
  }

  static inline ha_test::netns_world_c* s_net = nullptr;
  static inline ha_test::netns_world_c::host_s s_dns_host, s_client;
  static inline first_write_only_policy_c* s_policy = nullptr;
  static inline std::vector<named_server_c*> s_servers;
  // Starts as true because each server's result is and-ed into it.
  static inline bool s_started = true;
  std::string _wrong_key;
};

}  // namespace

// Calls the update step directly with fresh info and params for each case, and compares the list
// of failed servers with the expected one. Both the taking and the refusing server are then asked
// for h1, since a passing test must restore the record and a refused one must not have touched it.
TEST_F(ha_dns_checks, AServerIsFailedUnlessBothWritesOfTheTtlTake) {
  const std::string good_password = protect("any password");
  struct {
    const char* what;
    std::vector<std::string> servers;
    bool right_key, wrong_key, credentials;
    std::string password;
    std::vector<std::string> failed;
  } cases[] = {
      {"the right key", {taking}, true, false, false, "", {}},
      {"a wrong key", {taking}, false, true, false, "", {taking}},
      {"no key at all", {taking}, false, false, false, "", {taking}},
      {"a server that refuses updates", {refusing}, true, false, false, "", {refusing}},
      {"credentials that name the key", {taking}, false, false, true, good_password, {}},
      {"a password that does not decrypt", {taking}, false, false, true, "!!not protected", {taking}},
      {"an empty entry counts as updatable", {"", refusing}, true, false, false, "", {refusing}},
  };
  for (const auto& c : cases) {
    ha_info_c info;
    ha_info_params_s params;
    params.try_dns_update = true;
    params.master_fqdn = "h1.ha.test";
    params.public_dns_list = c.servers;
    // The right key wins over the wrong one. With neither flag set the name is empty, which leaves
    // the credentials, if the case has them, as the only way to a key.
    params.dns_key_file_name = c.right_key ? s_servers[0]->key_file() : c.wrong_key ? _wrong_key : "";
    params.bmr_reverse_replication = c.credentials;
    // The backslash form of the account that the credentials file lists as "CORP dnsadmin".
    params.domain_admin_name = c.credentials ? "CORP\\dnsadmin" : "";
    params.domain_password = c.password;
    trace_capture_c trace;
    info._try_update_dns_record(params);
    trace.text();
    EXPECT_EQ(info.failed_dns_servers, c.failed) << c.what;
    // A test that passes leaves the record as it found it.
    EXPECT_EQ(h1_at(0), "300 10.61.0.9\n") << c.what;
    EXPECT_EQ(h1_at(1), "300 10.61.0.9\n") << c.what;
    // The password, stored or plain, never reaches the trace.
    EXPECT_FALSE(trace.holds("any password")) << c.what;
    // Cases without a password have nothing to look for.
    if (!c.password.empty()) EXPECT_FALSE(trace.holds(c.password)) << c.what;
    if (c.password == "!!not protected") EXPECT_TRUE(trace.holds("Fail to decrypt the password")) << c.what;
  }
}

// The test of a server writes the TTL plus one and then the old TTL. Here the policy grants the
// first write (300 to 301) and refuses the second (301 to 300), so the server counts as failed
// although it took an update.
TEST_F(ha_dns_checks, ASecondWriteRefusedLeavesTheLongerTtlAndSaysSo) {
  // The count belongs to the suite's shared policy, so a request made earlier would otherwise have
  // used up the one grant.
  s_policy->reset();
  ha_info_c info;
  ha_info_params_s params;
  params.try_dns_update = true;
  params.master_fqdn = "h1.ha.test";
  params.public_dns_list = {first_only};
  params.dns_key_file_name = s_servers[2]->key_file();
  trace_capture_c trace;
  info._try_update_dns_record(params);
  trace.text();
  EXPECT_EQ(info.failed_dns_servers, std::vector<std::string>{first_only});
  // Two is the least count that shows the return to 300 was tried as well.
  EXPECT_GE(s_policy->asked(), 2);
  EXPECT_EQ(h1_at(2), "301 10.61.0.9\n");
  EXPECT_TRUE(trace.holds("DNS server 10.61.0.4 took the TTL 301 of h1.ha.test but not its return to 300"))
      << trace.text();
  EXPECT_TRUE(trace.holds("Can DNS server 10.61.0.4 be updated? No"));
}

// Goes through init(), so it covers which name is chosen and how the list of servers is put
// together. A VM name that is given decides alone: "h1" has no dot, and the qualified master name
// does not step in for it.
TEST_F(ha_dns_checks, WhatIsTestedFollowsTheNamesAndTheListsOrder) {
  struct {
    const char* what;
    std::string vm_fqdn, master_fqdn;
    std::vector<std::string> servers;
    bool network;
    std::vector<std::string> tested, failed;
  } cases[] = {
      {"a VM name without a dot tests nothing", "h1", "h1.ha.test", {refusing}, false, {}, {}},
      {"no VM name, no lists, no network information", "", "h1.ha.test", {}, false, {}, {}},
      {"a master name without a dot", "", "h1", {refusing}, false, {}, {}},
      {"the public list first, then the adapters' servers", "", "h1.ha.test", {refusing, taking}, true,
       {refusing, taking, taking}, {refusing}},
  };
  for (const auto& c : cases) {
    // Rewritten for each case, and left empty without a network, so no adapter of an earlier case
    // remains.
    std::ofstream(_root + "/network/adapters.cfg")
        << (c.network ? "[7]\nIPAddress = 10.61.0.9\nIPSubnet = 255.255.255.0\nDNSServerSearchOrder = 10.61.0.2\n"
                        "Interface = eth0\n"
                      : "");
    ha_info_c info;
    ha_info_params_s params;
    params.try_dns_update = true;
    // Bit 1 asks for the network information; 14 is 2 + 4 + 8 and leaves it out.
    params.get_info_flags = c.network ? 1 : 14;
    params.vm_fqdn = c.vm_fqdn;
    params.master_fqdn = c.master_fqdn;
    params.public_dns_list = c.servers;
    params.dns_key_file_name = s_servers[0]->key_file();
    trace_capture_c trace;
    const bool gathered = info.init(params);
    trace.text();
    ASSERT_TRUE(gathered) << c.what << "\n" << trace.text();
    // init() appends the adapters' servers to the caller's own list and keeps duplicates: .3 and
    // .2 from the public list and .2 from the adapter give .3, .2, .2. When nothing is tested the
    // list stays as it was given.
    EXPECT_EQ(params.public_dns_list, c.tested.empty() ? c.servers : c.tested) << c.what;
    EXPECT_EQ(info.failed_dns_servers, c.failed) << c.what;
    // Each search starts where the previous server's line was found, so a line that stands before
    // it does not count.
    size_t at = 0;
    for (const std::string& s : c.tested) {
      const size_t found = trace.text().find("Can DNS server " + s + " be updated?", at);
      EXPECT_NE(found, std::string::npos) << c.what << ": " << s;
      at = found == std::string::npos ? at : found;
    }
    if (c.tested.empty()) EXPECT_FALSE(trace.holds("Can DNS server")) << c.what;
  }
  EXPECT_EQ(h1_at(0), "300 10.61.0.9\n");
}

TEST_F(ha_dns_checks, ThePingCheckAsksTheAddressOnlyWhenRequested) {
  struct {
    const char* what;
    bool requested;
    std::string address;
    bool can_ping;
  } cases[] = {
      {"an answering address of the network", true, taking, true},
      {"an address no host of the network can reach", true, "10.62.0.1", false},
      {"not requested", false, "10.62.0.1", true},
  };
  for (const auto& c : cases) {
    ha_info_c info;
    ha_info_params_s params;
    params.ping_check = c.requested;
    params.ping_ip = c.address;
    info._ping_check(params);
    EXPECT_EQ(info.can_ping, c.can_ping) << c.what;
    xml_tree_c tree;
    info.save_to_xml(tree);
    utl_stream_c text;
    tree.save_to_stream(text, false);
    // The saved XML has to carry the same verdict, as the attribute text True or False.
    EXPECT_NE(std::string(text.c_str()).find(std::string("PingCheck=\"") + (c.can_ping ? "True" : "False") + "\""),
              std::string::npos)
        << c.what << ": " << text.c_str();
  }
}
