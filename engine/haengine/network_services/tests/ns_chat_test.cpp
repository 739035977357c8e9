#include <algorithm>

#include "ns_chat_test_support.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "named_suite.h"

namespace {

// One named per suite that takes unsigned updates from loopback; names differ per test.
class ns_chat_records : public named_suite_ct<ns_chat_records, ns_chat_fixture> {
 protected:
  static void SetUpTestSuite() {
    named_server_c::options_s o;
    o.records = "node1 300 IN A 10.0.0.1\nnode1 300 IN A 10.0.0.2\nalias1 300 IN CNAME node1\n"
                "case1 300 IN A 10.0.5.1\n";
    o.reverse_records = "1.0.0 300 IN PTR node1.ha.test.\n1.5.0 300 IN PTR CASE1.ha.test.\n";
    start_named(o);
  }
  void SetUp() override {
    ns_chat_fixture::SetUp();
    use_server(*_dns);
  }
  // The API road alone: no nsupdate program to fall back on.
  ns_chat_c* chat() {
    _chat = std::make_unique<ns_chat_c>("127.0.0.1");
    _chat->_set_program_dir(program_dir(""));
    return _chat.get();
  }
  std::unique_ptr<ns_chat_c> _chat;
};

TEST_F(ns_chat_records, a_records_add_replace_and_ttl) {
  auto* dns = chat();
  ASSERT_EQ(dns->proc_A_rec("rec1.ha.test", {0x0A000101u, 0x0A000101u, 0x0A000101u}, 300), 0);
  EXPECT_EQ(_dns->dig_ttl("rec1.ha.test", "A"), "300 10.0.1.1\n");  // three times: one record
  ASSERT_EQ(dns->proc_A_rec("rec1.ha.test", "10.0.1.2", 300), 0);
  EXPECT_EQ(_dns->dig_ttl("rec1.ha.test", "A"), "300 10.0.1.1\n300 10.0.1.2\n");
  ASSERT_EQ(dns->replace_A_rec("rec1.ha.test", {0x0A000103u, 0x0A000102u}, 300), 0);
  EXPECT_EQ(_dns->dig_ttl("rec1.ha.test", "A"), "300 10.0.1.2\n300 10.0.1.3\n");
  ASSERT_EQ(dns->set_ttl_for_A_rec("rec1.ha.test", 45), 0);
  EXPECT_EQ(_dns->dig_ttl("rec1.ha.test", "A"), "45 10.0.1.2\n45 10.0.1.3\n");
  ns_chat_c::ttl_list_t ttls;
  ASSERT_EQ(dns->query_A_rec("rec1.ha.test", &ttls), 0);
  std::sort(ttls.begin(), ttls.end());
  EXPECT_EQ(ttls, (ns_chat_c::ttl_list_t{{"10.0.1.2", 45}, {"10.0.1.3", 45}}));
  // Nothing to replace or re-time: 9003, nothing changed.
  EXPECT_EQ(dns->replace_A_rec("absent.ha.test", {0x0A000109u}, 300), int(plat::DNS_ERROR_RCODE_NAME_ERROR));
  EXPECT_EQ(dns->set_ttl_for_A_rec("absent.ha.test", 30), int(plat::DNS_ERROR_RCODE_NAME_ERROR));
  EXPECT_EQ(_dns->dig("absent.ha.test", "A"), "");
  const struct {
    const char* host;
    const char* address;
  } bad[] = {{"", "10.0.0.1"}, {nullptr, "10.0.0.1"}, {"rec1.ha.test", "10.0.0.300"}, {"rec1.ha.test", nullptr}};
  for (const auto& b : bad) EXPECT_EQ(dns->proc_A_rec(b.host, b.address, 300), ns_chat_c::invalid_input);
  EXPECT_EQ(dns->proc_A_rec("rec1.ha.test", std::vector<uint32_t>{}, 300), ns_chat_c::invalid_input);
}

TEST_F(ns_chat_records, ptr_and_cname_records) {
  auto* dns = chat();
  ASSERT_EQ(dns->proc_PTR_rec("rec2.ha.test", {0x0A000201u}, true, 300), 0);
  EXPECT_EQ(_dns->dig("1.2.0.10.in-addr.arpa", "PTR"), "rec2.ha.test.\n");
  std::vector<std::string> names;
  ASSERT_EQ(dns->query_PTR_rec(0x0A000201u, &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"rec2.ha.test"});
  ASSERT_EQ(dns->proc_PTR_rec("rec2.ha.test", {0x0A000201u}, false, 300), 0);
  EXPECT_EQ(_dns->dig("1.2.0.10.in-addr.arpa", "PTR"), "");
  ASSERT_EQ(dns->proc_CNAME_rec("node1.ha.test", "www2.ha.test", true), 0);
  EXPECT_EQ(_dns->dig_ttl("www2.ha.test", "CNAME"), "30 node1.ha.test.\n");
  names.clear();
  ASSERT_EQ(dns->query_CNAME_rec("www2.ha.test", &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"node1.ha.test"});
  // Retarget: "www2" goes into the new target's domain.
  utl_stream_c errors;
  ASSERT_TRUE(dns->update_alias("www2", "node1.ha.test", "rec1.ha.test", errors)) << errors.c_str();
  EXPECT_EQ(_dns->dig("www2.ha.test", "CNAME"), "rec1.ha.test.\n");
  ASSERT_EQ(dns->proc_CNAME_rec("rec1.ha.test", "www2.ha.test", false), 0);
  EXPECT_EQ(_dns->dig("www2.ha.test", "CNAME"), "");
  EXPECT_EQ(dns->proc_CNAME_rec("rec1.ha.test", "", true), ns_chat_c::invalid_input);
}

TEST_F(ns_chat_records, queries) {
  auto* dns = chat();
  ns_chat_c::address_list_t found;
  EXPECT_EQ(dns->query_A_rec("nothere.ha.test", &found), 0);
  EXPECT_TRUE(found.empty());
  std::vector<uint32_t> addresses;
  EXPECT_EQ(dns->query_A_rec("alias1.ha.test", &addresses), 0);  // an alias has no addresses of its own
  EXPECT_TRUE(addresses.empty());
  EXPECT_EQ(dns->query_A_rec("", &addresses), ns_chat_c::invalid_input);
  ns_chat_c::name_value_list_t pairs;
  ASSERT_EQ(dns->query_A_and_PTR_rec("node1.ha.test", &pairs), 0);
  EXPECT_EQ(pairs, (ns_chat_c::name_value_list_t{{"node1.ha.test", 1}}));  // 10.0.0.2 has no PTR
  pairs.clear();
  ASSERT_EQ(dns->query_A_and_PTR_rec("case1.ha.test", &pairs), 0);
  EXPECT_EQ(pairs, (ns_chat_c::name_value_list_t{{"CASE1.ha.test", -3}}));  // case counts
  pairs.clear();
  ASSERT_EQ(dns->query_ALL_rec("alias1.ha.test", &pairs), 0);
  EXPECT_EQ(pairs, (ns_chat_c::name_value_list_t{{"node1.ha.test", 5}}));
  pairs.clear();
  EXPECT_EQ(dns->query_ALL_rec("", &pairs), ns_chat_c::invalid_input);
}

TEST(ns_chat_texts, type_names_codes_and_reverse_names) {
  EXPECT_EQ(ns_chat_c::_record_type_name(1), "A");
  EXPECT_EQ(ns_chat_c::_record_type_name(16), "TEXT");
  EXPECT_EQ(ns_chat_c::_record_type_name(17), "Type 17, TBD");
  plat::set_last_error(0);
  const struct {
    int code;
    const char* text;
  } logs[] = {{0, "All O.K."}, {3, "Name error(3)"}, {18, "Bad timestamp(18)"}, {9002, "DNS server failure."}};
  for (const auto& l : logs) {
    utl_stream_c out;
    ns_chat_c::_log_error(l.code, &out);
    EXPECT_STREQ(out.c_str(), l.text);
  }
  ns_chat_c dns("");
  const struct {
    int code;
    const char* text;
  } texts[] = {{-1, "DNS lib error: Invalid input"},
               {-3, "DNS lib error: File creation failed"},
               {-4, "DNS lib error: File nsupdate is not found"},
               {-5, "DNS lib error: Script execution failed"},
               {-6, "DNS lib error: Unable to acquire DNS api"},
               {-7, "DNS lib error: Not yet implemented"},
               {-111, "DNS lib error: Script execution aborted"},
               {-2, "DNS lib error: Unknown errnumber"},
               {9002, "DNS server failure."},
               {9005, "DNS operation refused."}};
  for (const auto& t : texts) {
    plat::set_last_error(0);
    utl_stream_c out;
    EXPECT_STREQ(dns.get_error_text(out, t.code), t.text);
  }
  EXPECT_EQ(ns_chat_c::_create_reverse_IP_string(0x0A010203u), "3.2.1.10.in-addr.arpa.");
  std::string rev;
  EXPECT_TRUE(ns_chat_c::_create_reverse_IP_string("10.1.2.3", &rev));
  EXPECT_EQ(rev, "3.2.1.10.in-addr.arpa.");
  EXPECT_FALSE(ns_chat_c::_create_reverse_IP_string("10.1.2.3x", &rev));
  EXPECT_FALSE(ns_chat_c::_create_reverse_IP_string("10.1.2", &rev));
}

// The method settings and their fallbacks, against a named that takes only
// signed updates.
class ns_chat_roads : public ns_chat_fixture {};

TEST_F(ns_chat_roads, method_settings_programs_and_server_answers) {
  named_server_c strict;
  named_server_c::options_s o;
  o.unsigned_update = "none";
  ASSERT_TRUE(strict.start(o)) << strict.log();
  use_server(strict);
  credentials("dom dnsadmin ha-key\n- a/b/c ha-key\n", strict);
  enum program_t { none, real, failing };
  const struct {
    const char* what;
    bool key;
    const char* user;
    const char* password;
    program_t program;
    int result;
    const char* text;
  } cases[] = {
      {"signed API, domain\\user", false, "dom\\dnsadmin", "pw", none, 0, ""},
      {"signed API, domain/user", false, "dom/dnsadmin", "pw", none, 0, ""},
      {"signed API, a/b/c whole", false, "a/b/c", "pw", none, 0, ""},
      {"API refused, nsupdate with the key", true, "dom\\other", "pw", real, 0, ""},
      {"API refused, no program: the API's code", false, "dom\\other", "pw", none, 9005, "DNS operation refused."},
      {"unsigned API refused, no program", false, "", "", none, 9005, "DNS operation refused."},
      {"nsupdate first, it fails, the API too", true, "", "", failing, -111, "DNS update failed, ErrorID=1"},
      {"nsupdate first with the key", true, "", "", real, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ns_chat_c dns("127.0.0.1");
    if (c.program == real) dns._set_program_dir(built_program_dir());
    if (c.program == none) dns._set_program_dir(program_dir(""));
    if (c.program == failing) dns._set_program_dir(program_dir("echo 'update failed: NOTAUTH' >&2; exit 1"));
    if (c.key) dns.set_UNIX_api(strict.key_file().c_str());
    ASSERT_EQ(dns.set_WINDOWS_api(c.user, c.password), 0);
    const std::string host = "road" + std::to_string(++n) + ".ha.test";
    const int r = dns.proc_A_rec(host.c_str(), "10.0.4.1", 60);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(strict.dig(host, "A"), r == 0 ? "10.0.4.1\n" : "");
    if (r) {
      plat::set_last_error(0);
      utl_stream_c text;
      EXPECT_STREQ(dns.get_error_text(text, r), c.text);
    }
  }
  ns_chat_c dns("127.0.0.1");
  EXPECT_EQ(dns.set_WINDOWS_api("dnsadmin", ""), ns_chat_c::invalid_input);
  EXPECT_EQ(dns.set_WINDOWS_api("", "pw"), ns_chat_c::invalid_input);
  EXPECT_EQ(dns.set_WINDOWS_api(nullptr, nullptr), 0);
}

}  // namespace
