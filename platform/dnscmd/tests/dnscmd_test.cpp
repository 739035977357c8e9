// dnscmd against a real named: the zone table of the server's host, record
// edits signed with the host's key and seen by dig, and what it refuses.
#include "dnscmd/dnscmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "host_root_fixture.h"
#include "named_suite.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"

namespace {

// The named server is started once for the suite and shared by its tests, while SetUp lays out the
// host root again before each one. A record left in the zone by one test is therefore still there
// for the next.
class dnscmd_tool : public named_suite_ct<dnscmd_tool, host_root_fixture> {
 protected:
  // One record is served from the start. With unsigned updates set to "none", a record can reach
  // the zone through dnscmd just when the update carries the host's key.
  static void SetUpTestSuite() {
    named_server_c::options_s o;
    o.unsigned_update = "none";
    o.records = "node1 600 IN A 10.0.0.1\n";
    start_named(o);
  }
  // The base SetUp has to run first, since the paths below are built from _root. The order matters
  // again further down: the registry connection to the server is looked up through
  // remote_hosts.cfg, so that file is written before it.
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/dns");
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before anything reads it. The key file below is written the same way, which lets chmod work
    // on a finished file.
    std::ofstream(_root + "/dns/resolver.cfg") << "nameserver 127.0.0.1:" << _dns->port() << "\n";
    std::ifstream key(_dns->key_file());
    std::stringstream k;
    k << key.rdbuf();
    std::ofstream(_root + "/dns/nsupdate.key") << k.str();
    ::chmod((_root + "/dns/nsupdate.key").c_str(), 0600);
    plat::make_dirs(_root + "/hosts/dns1");
    std::ofstream(_root + "/remote_hosts.cfg") << "127.0.0.1 " << _root << "/hosts/dns1\n";
    plat::hkey_t remote = nullptr, z = nullptr;
    ASSERT_EQ(plat::reg_connect_registry("127.0.0.1", plat::HKEY_LOCAL_MACHINE, &remote), 0u);
    // A subkey named after the zone is what makes the zone exist for dnscmd. Aging is the one
    // value set, so /ZoneInfo shows aging 1 and reports 0 for DS integration.
    const std::u16string sub = plat::utf8_to_utf16(std::string(dnscmd::zones_key) + "\\ha.test");
    ASSERT_EQ(plat::reg_create_key(remote, sub.c_str(), plat::KEY_ALL_ACCESS, &z, nullptr), 0u);
    const uint32_t one = 1;
    plat::reg_set_value(z, u"Aging", plat::REG_DWORD, &one, 4);
    plat::reg_close_key(z);
    plat::reg_close_key(remote);
  }
  // Both texts are emptied first, so an expectation after run() sees the output of that one
  // command.
  int run(const std::vector<std::string>& args) {
    _out.clear();
    _err.clear();
    return dnscmd::run(args, &_out, &_err);
  }
  std::string _out, _err;
};

TEST_F(dnscmd_tool, zone_information_comes_from_the_servers_registry) {
  EXPECT_EQ(run({"127.0.0.1", "/ZoneInfo", "ha.test"}), 0);
  EXPECT_NE(_out.find("DS integrated            = 0\n"), std::string::npos) << _out;
  EXPECT_NE(_out.find("aging                    = 1\n"), std::string::npos) << _out;
  // The name must be a zone itself: sub.ha.test lies below ha.test but has no key of its own.
  EXPECT_EQ(run({"127.0.0.1", "/ZoneInfo", "sub.ha.test"}), 1);
  EXPECT_NE(_out.find("DNS_ERROR_ZONE_DOES_NOT_EXIST"), std::string::npos) << _out;
  EXPECT_EQ(run({"10.9.9.9", "/ZoneInfo", "ha.test"}), 1);  // a host the table does not name
  EXPECT_NE(_out.find("ERROR_BAD_NETPATH"), std::string::npos) << _out;
}

TEST_F(dnscmd_tool, records_are_added_and_deleted_by_signed_updates) {
  // A time stamp a dynamic update left is gone once dnscmd writes the record.
  uint32_t hours = 0;
  // Written with a capital and a closing dot, read back in lower case without it: both spellings
  // reach the same stamp.
  ASSERT_TRUE(dnscmd::set_record_time_stamp("127.0.0.1", "ha.test", "Node2.ha.test.", "10.0.0.7", 3604362));
  ASSERT_TRUE(dnscmd::record_time_stamp("127.0.0.1", "ha.test", "node2.ha.test", "10.0.0.7", &hours));
  EXPECT_EQ(hours, 3604362u);
  EXPECT_EQ(run({"127.0.0.1", "/RecordAdd", "ha.test", "NODE2", "120", "A", "10.0.0.7"}), 0) << _out;
  EXPECT_EQ(_out, "Command completed successfully.\n");
  // NODE2 is taken relative to the zone, so the record answers as node2.ha.test with the TTL given
  // on the command line.
  EXPECT_EQ(_dns->dig_ttl("node2.ha.test", "A"), "120 10.0.0.7\n");
  ASSERT_TRUE(dnscmd::record_time_stamp("127.0.0.1", "ha.test", "node2.ha.test", "10.0.0.7", &hours));
  EXPECT_EQ(hours, 0u);
  // The table refuses what it cannot name.
  EXPECT_FALSE(dnscmd::record_time_stamp("127.0.0.1", "other.test", "node2.other.test", "10.0.0.7", &hours));
  // A blank in the name, three octets for an address and a host outside the table each fail before
  // a stamp is kept.
  EXPECT_FALSE(dnscmd::set_record_time_stamp("127.0.0.1", "ha.test", "node2 x", "10.0.0.7", 1));
  EXPECT_FALSE(dnscmd::set_record_time_stamp("127.0.0.1", "ha.test", "node2.ha.test", "10.0.0", 1));
  EXPECT_FALSE(dnscmd::set_record_time_stamp("10.9.9.9", "ha.test", "node2.ha.test", "10.0.0.7", 1));
  EXPECT_EQ(run({"127.0.0.1", "/RecordDelete", "ha.test", "NODE2", "A", "10.0.0.7", "/f"}), 0) << _out;
  EXPECT_EQ(_dns->dig("node2.ha.test", "A"), "");
  // A zone the server lacks: on standard error, nothing sent.
  EXPECT_EQ(run({"127.0.0.1", "/RecordAdd", "other.test", "NODE2", "120", "A", "10.0.0.7"}), 1);
  // /RecordAdd reports the missing zone in _err, whereas /ZoneInfo puts the same error name in
  // _out.
  EXPECT_NE(_err.find("DNS_ERROR_ZONE_DOES_NOT_EXIST"), std::string::npos);
  // Without the host's key nothing is sent (named takes signed updates only).
  ::unlink((_root + "/dns/nsupdate.key").c_str());
  EXPECT_EQ(run({"127.0.0.1", "/RecordAdd", "ha.test", "NODE3", "120", "A", "10.0.0.8"}), 1);
  EXPECT_NE(_out.find("failed"), std::string::npos);
  EXPECT_EQ(_dns->dig("node3.ha.test", "A"), "");
}

TEST_F(dnscmd_tool, other_verbs_and_bad_words_exit_1) {
  const std::vector<std::vector<std::string>> refused = {
      {"127.0.0.1", "/ZoneDelete", "ha.test"},
      {"127.0.0.1", "/RecordAdd", "ha.test", "NODE2", "120", "CNAME", "x"},
      {"127.0.0.1", "/RecordAdd", "ha.test", "NO DE", "120", "A", "10.0.0.7"},
      {"127.0.0.1", "/RecordAdd", "ha.test", "NODE2", "1x", "A", "10.0.0.7"},
      {"127.0.0.1", "/RecordAdd", "ha.test", "NODE2", "120", "A", "10.0.0.7\nsend"},
      {"127.0.0.1", "/RecordDelete", "ha.test", "NODE2", "A", "10.0.0.7", "/x"},
      {"127.0.0.1;x", "/ZoneInfo", "ha.test"},
      {"127.0.0.1"},
  };
  // The word count and the last word tell which row failed.
  for (const auto& args : refused) EXPECT_EQ(run(args), 1) << args.size() << " " << args.back();
  // Four of the rows try to add node2 in some form. The other test deletes its own node2, so an
  // empty answer holds whichever of the two runs first.
  EXPECT_EQ(_dns->dig("node2.ha.test", "A"), "");
}

// Two of the lines are records. The comment and the blank line are passed over, 99999999999 is too
// large for a 32-bit TTL, and the last record is of class CH, not IN. The closing dot goes from
// the owner and the CNAME target but stays inside the SOA data.
TEST(dnscmd_records, dig_answer_lines_read_as_records) {
  const auto r = dnscmd::parse_records(
      "; <<>> DiG\nha.test.\t300\tIN\tSOA\tns1.ha.test. admin.ha.test. 1 3600 600 86400 300\n"
      "www.ha.test.\t30\tIN\tCNAME\tnode1.ha.test.\nbad 99999999999 IN A 1\nx 5 CH TXT y\n\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].data, "ns1.ha.test. admin.ha.test. 1 3600 600 86400 300");
  EXPECT_EQ(r[1].owner, "www.ha.test");
  EXPECT_EQ(r[1].ttl, 30u);
  EXPECT_EQ(r[1].type, "CNAME");
  EXPECT_EQ(r[1].data, "node1.ha.test");
}

}  // namespace
