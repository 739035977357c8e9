#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "dnsapi/dnsapi.h"
#include "dnsapi/host_db.h"
#include "host_root_fixture.h"
#include "named_fixture.h"
#include "named_suite.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/win_error.h"

namespace {

uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

plat::dns_record_s a_record(const std::string& name, const char* address, uint32_t ttl = 300) {
  plat::dns_record_s r;
  r.name = name;
  r.type = plat::DNS_TYPE_A;
  r.address = ip(address);
  r.ttl = ttl;
  return r;
}

// One server per suite (a start costs more than the tests); names differ per test.
class dnsapi : public named_suite_ct<dnsapi, host_root_fixture> {
 protected:
  static void SetUpTestSuite() {
    named_server_c::options_s o;
    o.records = "node1 300 IN A 10.0.0.1\nnode1 300 IN A 10.0.0.2\nalias1 300 IN CNAME node1\n"
                "text1 300 IN TXT \"one\" \"two\"\n"
                "it's 300 IN TXT \"quoted\"\n-dash 300 IN TXT \"dashed\"\n";
    o.reverse_records = "1.0.0 300 IN PTR node1.ha.test.\n";
    start_named(o);
  }
  void SetUp() override {
    host_root_fixture::SetUp();
    use_server(*_dns);
  }
  void use_server(const named_server_c& dns) {
    plat::make_dirs(_root + "/dns");
    std::ofstream(_root + "/dns/resolver.cfg") << "# the test's named\nnameserver " << dns.address() << ":"
                                               << dns.port() << "\n";
    _servers.addresses = {ip(dns.address().c_str())};
  }
  void credentials(const std::string& line, const std::string& key, const std::string& secret, unsigned mode) {
    plat::make_dirs(_root + "/dns/keys");
    std::ofstream(_root + "/dns/credentials") << line << "\n";
    std::ofstream(_root + "/dns/keys/" + key) << secret << "\n";
    ::chmod((_root + "/dns/keys/" + key).c_str(), mode);
  }
  plat::ip4_array_s _servers;
};

TEST_F(dnsapi, queries_give_records_and_the_answers_codes) {
  plat::dns_record_s* r = nullptr;
  ASSERT_EQ(plat::DnsQuery_W(u"node1.ha.test", plat::DNS_TYPE_A, 0, &_servers, &r), 0u);
  std::set<uint32_t> got;
  for (auto* i = r; i; i = i->next) {
    EXPECT_EQ(i->name, "node1.ha.test");
    EXPECT_EQ(i->ttl, 300u);
    got.insert(i->address);
  }
  plat::DnsFree(r);
  EXPECT_EQ(got, (std::set<uint32_t>{ip("10.0.0.1"), ip("10.0.0.2")}));

  const struct {
    const char16_t* name;
    uint16_t type;
    uint32_t code;
    const char* first_target;
  } cases[] = {
      {u"absent.ha.test", plat::DNS_TYPE_A, plat::DNS_ERROR_RCODE_NAME_ERROR, nullptr},
      {u"node1.ha.test", plat::DNS_TYPE_CNAME, plat::DNS_INFO_NO_RECORDS, nullptr},
      {u"alias1.ha.test", plat::DNS_TYPE_CNAME, 0, "node1.ha.test"},
      {u"1.0.0.10.in-addr.arpa", plat::DNS_TYPE_PTR, 0, "node1.ha.test"},
  };
  for (const auto& c : cases) {
    r = nullptr;
    EXPECT_EQ(plat::DnsQuery_W(c.name, c.type, 0, &_servers, &r), c.code);
    if (c.first_target) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->target, c.first_target);
    } else {
      EXPECT_EQ(r, nullptr);
    }
    plat::DnsFree(r);
  }
  // Without a server named the host's table is asked.
  r = nullptr;
  ASSERT_EQ(plat::DnsQuery_W(u"text1.ha.test", plat::DNS_TYPE_TEXT, 0, nullptr, &r), 0u);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->strings, (std::vector<std::string>{"one", "two"}));
  plat::DnsFree(r);
}

// The fixture's dig takes a name as it is: quotes, a leading '-' and shell
// text are parts of the name, never of a command.
TEST_F(dnsapi, the_fixtures_dig_asks_for_the_name_as_it_is) {
  EXPECT_EQ(_dns->dig("it's.ha.test", "TXT"), "\"quoted\"\n");
  EXPECT_EQ(_dns->dig("-dash.ha.test", "TXT"), "\"dashed\"\n");
  const std::string flag = _root + "/injected";
  EXPECT_EQ(_dns->dig("x'; touch " + flag + "; echo 'y.ha.test", "TXT"), "");
  EXPECT_NE(::access(flag.c_str(), F_OK), 0);
}

TEST_F(dnsapi, unsigned_updates_from_the_allowed_address_change_the_zone) {
  auto add1 = a_record("api1.ha.test", "10.0.1.1", 120), add2 = a_record("api1.ha.test", "10.0.1.2", 120);
  add1.next = &add2;
  ASSERT_EQ(plat::DnsModifyRecordsInSet_W(&add1, nullptr, 0, nullptr, &_servers), 0u);
  EXPECT_EQ(_dns->dig_ttl("api1.ha.test", "A"), "120 10.0.1.1\n120 10.0.1.2\n");
  // One update adds the new and removes the old.
  auto add3 = a_record("api1.ha.test", "10.0.1.3", 120);
  ASSERT_EQ(plat::DnsModifyRecordsInSet_W(&add3, &add1, 0, nullptr, &_servers), 0u);
  EXPECT_EQ(_dns->dig_ttl("api1.ha.test", "A"), "120 10.0.1.3\n");
  plat::dns_record_s ptr;
  ptr.name = "3.1.0.10.in-addr.arpa";
  ptr.type = plat::DNS_TYPE_PTR;
  ptr.target = "api1.ha.test";
  ptr.ttl = 60;
  ASSERT_EQ(plat::DnsModifyRecordsInSet_W(&ptr, nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(_dns->dig("3.1.0.10.in-addr.arpa", "PTR"), "api1.ha.test.\n");
  // A name outside every zone of the server, and a name the update cannot carry.
  auto outside = a_record("host.other.test", "10.0.1.9");
  EXPECT_NE(plat::DnsModifyRecordsInSet_W(&outside, nullptr, 0, nullptr, &_servers), 0u);
  auto bad = a_record("bad name;.ha.test", "10.0.1.9");
  EXPECT_EQ(plat::DnsModifyRecordsInSet_W(&bad, nullptr, 0, nullptr, &_servers), plat::ERROR_INVALID_PARAMETER);
}

TEST_F(dnsapi, signed_updates_need_the_tables_key) {
  named_server_c strict;
  named_server_c::options_s o;
  o.unsigned_update = "none";
  ASSERT_TRUE(strict.start(o)) << strict.log();
  use_server(strict);
  auto rec = a_record("signed1.ha.test", "10.0.2.1");
  // Unsigned: refused.
  EXPECT_EQ(plat::DnsModifyRecordsInSet_W(&rec, nullptr, 0, nullptr, &_servers), plat::DNS_ERROR_RCODE_REFUSED);
  const struct {
    const char* table;
    const char16_t* domain;
    const char16_t* user;
    const char* secret;
    unsigned mode;
    uint32_t acquire;
    uint32_t update;
  } cases[] = {
      {"HA dnsadmin ha-key", u"ha", u"DnsAdmin", nullptr, 0600, 0, 0},
      {"- dnsadmin ha-key", u"", u"dnsadmin", nullptr, 0600, 0, 0},
      {"ha dnsadmin ha-key", u"ha", u"other", nullptr, 0600, 0, plat::DNS_ERROR_RCODE_REFUSED},
      {"ha dnsadmin ha-key", u"ha", u"dnsadmin", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 0600, 0, ~0u},
      {"ha dnsadmin ha-key", u"ha", u"dnsadmin", nullptr, 0644, plat::ERROR_ACCESS_DENIED, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    credentials(c.table, strict.key_name(), c.secret ? c.secret : strict.secret(), c.mode);
    plat::auth_identity_s id{c.user, c.domain, u"unused"};
    plat::dns_context_t ctx = nullptr;
    ASSERT_EQ(plat::DnsAcquireContextHandle_W(plat::DNS_CONTEXT_UNICODE, &id, &ctx), c.acquire);
    if (c.acquire) {
      EXPECT_EQ(ctx, nullptr);
      continue;
    }
    const std::string name = "signed" + std::to_string(++n) + ".ha.test";
    rec = a_record(name, "10.0.2.1");
    const uint32_t e = plat::DnsModifyRecordsInSet_W(&rec, nullptr, 0, ctx, &_servers);
    plat::DnsReleaseContextHandle(ctx);
    if (c.update == ~0u)
      EXPECT_NE(e, 0u);  // a wrong secret
    else
      EXPECT_EQ(e, c.update);
    EXPECT_EQ(strict.dig(name, "A"), e == 0 ? "10.0.2.1\n" : "");
  }
}

TEST_F(dnsapi, the_host_database_asks_the_tables_servers) {
  plat::host_db_entry_s e;
  ASSERT_TRUE(plat::host_db_by_name("alias1.ha.test", &e));
  EXPECT_EQ(e.name, "node1.ha.test");
  EXPECT_EQ(e.aliases, std::vector<std::string>{"alias1.ha.test"});
  ASSERT_EQ(e.addresses.size(), 2u);
  EXPECT_EQ(e.address_length, 4);
  ASSERT_TRUE(plat::host_db_by_address(ip("10.0.0.1"), &e));
  EXPECT_EQ(e.name, "node1.ha.test");
  EXPECT_FALSE(plat::host_db_by_name("absent.ha.test", &e));
  EXPECT_FALSE(plat::host_db_by_address(ip("10.9.9.9"), &e));
}

// The host's resolver keeps its own servers' answers for their TTL, at most
// the table's cache_ttl; a server named, DNS_QUERY_BYPASS_CACHE and a flush
// go to the server again; without cache_ttl nothing is kept.
TEST_F(dnsapi, the_resolver_cache_keeps_the_host_servers_answers_until_flushed) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  auto first = a_record("cache1.ha.test", "10.0.2.1", 120), second = a_record("cache1.ha.test", "10.0.2.2", 120);
  ASSERT_EQ(plat::DnsModifyRecordsInSet_W(&first, nullptr, 0, nullptr, &_servers), 0u);
  const auto move_to = [&](const plat::dns_record_s& to, const plat::dns_record_s& from) {
    ASSERT_EQ(plat::DnsModifyRecordsInSet_W(&to, &from, 0, nullptr, &_servers), 0u);
  };
  const auto answer = [&](const plat::ip4_array_s* servers, uint32_t options) {
    plat::dns_record_s* r = nullptr;
    const uint32_t e = plat::DnsQuery_W(u"cache1.ha.test", plat::DNS_TYPE_A, options, servers, &r);
    const uint32_t a = e == 0 && r ? r->address : 0;
    plat::DnsFree(r);
    return a;
  };
  plat::host_db_entry_s e;
  ASSERT_TRUE(plat::host_db_by_name("cache1.ha.test", &e));
  EXPECT_EQ(plat::dns_cached_answers(), 0u);
  std::ofstream(_root + "/dns/resolver.cfg", std::ios::app) << "cache_ttl 60\n";
  ASSERT_TRUE(plat::host_db_by_name("cache1.ha.test", &e));
  EXPECT_EQ(plat::dns_cached_answers(), 1u);
  move_to(second, first);
  const struct {
    const plat::ip4_array_s* servers;
    uint32_t options;
    uint32_t address;
  } reads[] = {{nullptr, plat::DNS_QUERY_STANDARD, ip("10.0.2.1")},
               {&_servers, plat::DNS_QUERY_STANDARD, ip("10.0.2.2")},
               {nullptr, plat::DNS_QUERY_BYPASS_CACHE, ip("10.0.2.2")},
               {nullptr, plat::DNS_QUERY_WIRE_ONLY, ip("10.0.2.2")}};
  for (const auto& r : reads) EXPECT_EQ(answer(r.servers, r.options), r.address) << r.options;
  clock.advance(61'000);  // past cache_ttl, within the record's own TTL
  EXPECT_EQ(answer(nullptr, plat::DNS_QUERY_STANDARD), ip("10.0.2.2"));
  move_to(first, second);
  EXPECT_EQ(answer(nullptr, plat::DNS_QUERY_STANDARD), ip("10.0.2.2"));
  EXPECT_EQ(plat::DnsFlushResolverCache(), 1);
  EXPECT_EQ(plat::dns_cached_answers(), 0u);
  std::ifstream flushed(_root + "/dns/flushed");
  int64_t at = 0;
  flushed >> at;
  EXPECT_EQ(at, clock.wall_ms() / 1000);
  EXPECT_EQ(answer(nullptr, plat::DNS_QUERY_STANDARD), ip("10.0.2.1"));
}

// The HA tests' form: named on port 53 of a namespace, asked from inside it.
TEST(dnsapi_netns, a_server_inside_a_namespace) {
  ha_test::netns_world_c net;
  const auto host = net.add_host("dns", std::vector<std::vector<std::string>>{});
  named_server_c dns;
  named_server_c::options_s o;
  o.netns = host.ns;
  o.records = "node1 300 IN A 10.0.0.1\n";
  ASSERT_TRUE(dns.start(o)) << dns.log();
  EXPECT_EQ(dns.port(), 53);
  net.in(host, [&] {
    plat::ip4_array_s servers{{ip("127.0.0.1")}};
    auto rec = a_record("ns1a.ha.test", "10.0.9.1");
    EXPECT_EQ(plat::DnsModifyRecordsInSet_W(&rec, nullptr, 0, nullptr, &servers), 0u);
    plat::dns_record_s* r = nullptr;
    ASSERT_EQ(plat::DnsQuery_W(u"node1.ha.test", plat::DNS_TYPE_A, 0, &servers, &r), 0u);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->address, ip("10.0.0.1"));
    plat::DnsFree(r);
  });
  EXPECT_EQ(dns.dig("ns1a.ha.test", "A"), "10.0.9.1\n");
}

TEST(dnsapi_names, computer_name_of_a_host_name) {
  char16_t buf[16];
  size_t size = 16;
  ASSERT_TRUE(plat::DnsHostnameToComputerNameW(u"node-with-a-long-name.ha.test", buf, &size));
  EXPECT_EQ(std::u16string(buf), u"NODE-WITH-A-LON");
  size = 3;
  EXPECT_FALSE(plat::DnsHostnameToComputerNameW(u"node1", buf, &size));
  EXPECT_EQ(size, 6u);
}

}  // namespace
