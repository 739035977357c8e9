/*
 * Checks DNS server information in two ways: live, by querying a named server started once for the
 * suite, and offline, by reading XML texts. The live tests look up a host's address records
 * together with two codes about its zone, where 3 means the query failed and 4 that it was not
 * made. What was queried is then written to XML and read back. The offline tests cover how failed
 * codes are printed and which elements a reader insists on.
 */
#include "network_services/dns_server_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "network_services/net_info.h"
#include "ns_chat_test_support.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "named_suite.h"

namespace {

constexpr uint32_t loopback = 0x7F000001u;

// The server is shared by the suite's tests, which only query it; SetUp points each test's own
// environment at it.
class dns_server_info : public named_suite_ct<dns_server_info, ns_chat_fixture> {
 protected:
  static void SetUpTestSuite() {
    named_server_c::options_s o;
    // Two addresses for one name, so that walking the records and numbering their elements go past
    // the first.
    o.records = "node1 300 IN A 10.0.0.1\nnode1 300 IN A 10.0.0.2\n";
    start_named(o);
  }
  void SetUp() override {
    ns_chat_fixture::SetUp();
    use_server(*_dns);
  }
};

TEST_F(dns_server_info, two_records_are_walked_and_written_as__0_and__1) {
  dns_server_info_c s(loopback);
  s.init_async("node1.ha.test", dns_server_info_c::query_records);
  EXPECT_TRUE(s.async_started());
  bool ok = false;
  // The records may be read only after this wait, which also delivers the result of the query
  // started above.
  s.wait_async_init(&ok);
  ASSERT_TRUE(ok);
  // The records' flags are not asked for: the codes stay "not queried".
  EXPECT_EQ(s.ad_integrated(), dns_server_info_c::code_not_queried);
  std::vector<uint32_t> walked;
  // An address of 0 ends the walk. first_ip_for_host starts it and next_ip_for_host moves on from
  // there, so the position is kept in the object.
  for (uint32_t a = s.first_ip_for_host(); a; a = s.next_ip_for_host()) walked.push_back(a);
  // A DNS server may return the records of a name in any order, so the walk is sorted here, and
  // either address is accepted for _0 below.
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<uint32_t>{0x0A000001u, 0x0A000002u}));
  xml_item_c item("dns_server");
  ASSERT_TRUE(s.to_xml(&item));
  EXPECT_STREQ(item.attribute_text("Ip"), "2130706433");
  const xml_item_c* recs = item.child_named("recs_for_host");
  ASSERT_NE(recs, nullptr);
  ASSERT_NE(recs->child_named("_0"), nullptr);
  ASSERT_NE(recs->child_named("_1"), nullptr);
  EXPECT_EQ(recs->child_named("_2"), nullptr);
  const std::string first = recs->child_named("_0")->attribute_text("IpStr");
  EXPECT_TRUE(first == "10.0.0.1" || first == "10.0.0.2") << first;
  EXPECT_EQ(item.child_named("cname_for_host"), nullptr);  // no aliases: no element
  dns_server_info_c back(loopback);
  ASSERT_TRUE(back.from_xml(&item));
  // The round trip keeps the records in the order they were written.
  EXPECT_EQ(back.records(), s.records());
}

TEST_F(dns_server_info, codes_by_query_flags) {
  {
    // Flags 0: nothing asked, codes 4, an empty record list.
    dns_server_info_c s(loopback);
    // Asking for nothing still succeeds, and to_xml writes the record list even when it is empty,
    // because from_xml refuses an element without one.
    ASSERT_TRUE(s.init("node1.ha.test", 0));
    EXPECT_EQ(s.first_ip_for_host(), 0u);
    xml_item_c item("dns_server");
    ASSERT_TRUE(s.to_xml(&item));
    EXPECT_STREQ(item.attribute_text("ad_integrated"), "4");
    EXPECT_STREQ(item.attribute_text("scavenging_on"), "4");
    ASSERT_NE(item.child_named("recs_for_host"), nullptr);
    EXPECT_EQ(item.child_named("recs_for_host")->first_child_item(), nullptr);
  }
  {
    // The zone's flags cannot be had: both codes 3; the records still come.
    dns_server_info_c s(loopback);
    s._set_work_dir(_root + "/tmp");
    // A failed zone query doesn't fail init as a whole: the two address records are still there.
    EXPECT_TRUE(s.init("node1.ha.test", 15));
    EXPECT_EQ(s.ad_integrated(), dns_server_info_c::code_failed);
    EXPECT_EQ(s.scavenging(), dns_server_info_c::code_failed);
    EXPECT_EQ(s.records_count(), 2u);
  }
  {
    // A name without a dot has no zone: the codes stay 4.
    dns_server_info_c s(loopback);
    // The result is left unchecked, since this case is about the codes alone: with no zone to ask
    // about they stay 4 and don't become 3.
    s.init("node1", 15);
    EXPECT_EQ(s.ad_integrated(), dns_server_info_c::code_not_queried);
    EXPECT_EQ(s.scavenging(), dns_server_info_c::code_not_queried);
  }
}

// A reader of the printed lines can't tell a failed query, code 3, from a real "no": both codes
// are 3 here, and the lines say not integrated and off.
TEST_F(dns_server_info, a_failed_zone_query_prints_as_not_integrated_and_aging_off) {
  const char* xml =
      "<NetInfo Cluster=\"False\" Host=\"node1\" Fqdn=\"node1.ha.test\" NetbiosNm=\"NODE1\" VMIPInDNS=\"\" "
      "OpNmLstSup=\"True\" OsVr=\"6\"><AdLst><adapter name=\"a\" description=\"\" metric=\"-1\" gateway_ip=\"0\" "
      "dhcp_enabled=\"False\" index=\"1\"><ips><ip_mask Ip=\"1\" Mask=\"2\"/></ips><DnsIpsLst>"
      "<dns_server ad_integrated=\"3\" scavenging_on=\"3\" Ip=\"2130706433\"><recs_for_host/></dns_server>"
      "</DnsIpsLst></adapter></AdLst></NetInfo>";
  xml_tree_ct<xml_item_c> tree;
  ASSERT_TRUE(tree.load_from_str(xml, false, true));
  net_info_c info;
  ASSERT_TRUE(info.from_xml(tree.root()));
  const std::vector<std::string> lines = info.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "    DNS server is not ad integrated"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "    Scavenging is off"), lines.end());
  // The empty recs_for_host gives a line of its own, with the host's Fqdn in it, and that line
  // closes the output.
  EXPECT_EQ(lines.back(), "     No records for node1.ha.test");
}

// Both codes' sources differ in weight from the aliases: a missing ad_integrated, a missing
// recs_for_host or a record with nothing but Ip makes from_xml fail, while a cname element without
// its text is passed over.
TEST(dns_server_info_xml, readers_refuse_what_is_missing) {
  const struct {
    const char* xml;
    bool ok;
  } cases[] = {
      {"<dns_server ad_integrated=\"0\" scavenging_on=\"1\"><recs_for_host/></dns_server>", true},
      {"<dns_server scavenging_on=\"1\"><recs_for_host/></dns_server>", false},
      {"<dns_server ad_integrated=\"0\" scavenging_on=\"1\"/>", false},
      {"<dns_server ad_integrated=\"0\" scavenging_on=\"1\"><recs_for_host><_0 Ip=\"1\"/></recs_for_host></dns_server>",
       false},
      {"<dns_server ad_integrated=\"0\" scavenging_on=\"1\"><recs_for_host/><cname_for_host><cname/>"
       "<cname cnameStr=\"www.ha.test\"/></cname_for_host></dns_server>",
       true},
  };
  for (const auto& c : cases) {
    xml_tree_ct<xml_item_c> tree;
    ASSERT_TRUE(tree.load_from_str(c.xml, false, true)) << c.xml;
    dns_server_info_c s(1);
    EXPECT_EQ(s.from_xml(tree.root()), c.ok) << c.xml;
  }
  xml_tree_ct<xml_item_c> tree;
  // Picks the row with the aliases by its index, so a row added before it means changing this
  // number.
  ASSERT_TRUE(tree.load_from_str(cases[4].xml, false, true));
  dns_server_info_c s(1);
  ASSERT_TRUE(s.from_xml(tree.root()));
  EXPECT_EQ(s.aliases(), (std::vector<std::string>{"www.ha.test"}));  // a "cname" without its text is left out
  // Alias names are compared without regard to case.
  EXPECT_TRUE(s.has_alias("WWW.HA.TEST"));
  // A null item is refused with false, even on an object that has already been filled.
  EXPECT_FALSE(s.from_xml(nullptr));
}

}  // namespace
