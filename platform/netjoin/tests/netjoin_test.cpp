// The name and membership calls over a host's files and a private directory.
#include "netjoin/netjoin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "directory/directory.h"
#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"

namespace nj = plat::netjoin;
namespace ads = plat::ads;

namespace {

TEST(netjoin_names, ComputerNamesAndTheSettingsFile) {
  struct name_s {
    const char* name;
    bool valid;
  } names[] = {
      {"FS1", true},          {"A23456789012345", true}, {"A234567890123456", false}, {"", false},
      {".hidden", false},     {"mid.dot", true},         {"a,b=c+d", true},           {"tab\tx", false},
      {"back\\slash", false}, {"star*", false},          {"pipe|", false},            {"quote\"", false},
  };
  for (const name_s& n : names) EXPECT_EQ(nj::valid_computer_name(n.name), n.valid) << n.name;

  struct cfg_s {
    const char* text;
    bool ok;
    size_t in_use, failures;
  } cfgs[] = {
      {"", true, 0, 0},
      {"# nothing\n\n  \r\n", true, 0, 0},
      {"in_use FS1\r\nfail NetJoinDomain 1355\n  in_use\tfs2\n", true, 2, 1},
      {"in_use A234567890123456\n", false, 0, 0},
      {"in_use FS1 FS2\n", false, 0, 0},
      {"fail NetJoinDomain\n", false, 0, 0},
      {"fail NetJoinDomain 0x10\n", false, 0, 0},
      {"fail NetJoinDomain 4294967296\n", false, 0, 0},
      {"fail NetJoinDomain 2147483648\n", false, 0, 0},
      {"rename FS1\n", false, 0, 0},
  };
  for (const cfg_s& c : cfgs) {
    nj::config_s out;
    EXPECT_EQ(nj::parse_config(c.text, &out), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(out.in_use.size(), c.in_use) << c.text;
    EXPECT_EQ(out.failures.size(), c.failures) << c.text;
  }
}

class netjoin_host : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    plat::domain_config_s c;
    c.computer = "NODE1";
    c.dns_host = "node1";
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  static plat::domain_config_s config() {
    plat::domain_config_s c;
    EXPECT_TRUE(plat::get_domain_config(&c));
    return c;
  }
  void write(const char* rel, const std::string& text) {
    plat::make_dirs(_root + "/network");
    std::ofstream(_root + "/" + rel) << text;
  }
  static void set_optional_names(const std::u16string& multi) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE,
                                   u"SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\parameters",
                                   plat::KEY_ALL_ACCESS, &k, nullptr),
              0u);
    ASSERT_EQ(plat::reg_set_value(k, u"OptionalNames", plat::REG_MULTI_SZ, multi.data(),
                                  static_cast<uint32_t>(multi.size() * sizeof(char16_t))),
              0u);
    plat::reg_close_key(k);
  }
  static std::vector<std::string> server_names() {
    std::vector<nj::server_info_101_s> list;
    EXPECT_EQ(nj::NetServerEnum(nullptr, 101, &list, nj::SV_TYPE_SERVER, nullptr), 0u);
    std::vector<std::string> names;
    for (const auto& i : list) names.push_back(plat::utf16_to_utf8(i.name));
    return names;
  }
};

// A workgroup host renames itself through SetComputerNameExW; it has no
// domain to rename in; the duplicate check sees what other hosts answer to.
TEST_F(netjoin_host, WorkgroupHostNamesAndChecks) {
  std::u16string name;
  uint32_t status = 0;
  ASSERT_EQ(nj::NetGetJoinInformation(nullptr, &name, &status), 0u);
  EXPECT_EQ(status, nj::NetSetupWorkgroupName);
  EXPECT_EQ(name, u"WORKGROUP");

  ASSERT_TRUE(nj::SetComputerNameExW(plat::ComputerNamePhysicalDnsHostname, u"Replica-Host-Long1"));
  EXPECT_EQ(config().computer, "REPLICA-HOST-LO");
  EXPECT_EQ(config().dns_host, "replica-host-long1");
  for (const char16_t* bad : {u"", u"bad name", u"a.b", u".x", u"x|y"}) {
    EXPECT_FALSE(nj::SetComputerNameExW(plat::ComputerNamePhysicalDnsHostname, bad));
    EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_COMPUTERNAME);
  }
  EXPECT_FALSE(nj::SetComputerNameExW(plat::ComputerNameNetBIOS, u"X"));
  EXPECT_EQ(config().computer, "REPLICA-HOST-LO");

  EXPECT_EQ(nj::NetRenameMachineInDomain(nullptr, u"OTHER", nullptr, nullptr, nj::NETSETUP_ACCT_CREATE),
            nj::NERR_SetupNotJoined);
  write("netjoin.cfg", "in_use master1\nfail NetJoinDomain 1355\n");
  EXPECT_EQ(nj::NetValidateName(nullptr, u"MASTER1", nullptr, nullptr, nj::NetSetupMachine), plat::ERROR_DUP_NAME);
  EXPECT_EQ(nj::NetValidateName(nullptr, u"MASTER2", nullptr, nullptr, nj::NetSetupMachine), 0u);
  EXPECT_EQ(nj::NetValidateName(nullptr, u"MASTER*", nullptr, nullptr, nj::NetSetupMachine),
            plat::ERROR_INVALID_COMPUTERNAME);
  EXPECT_EQ(nj::NetJoinDomain(nullptr, u"WORKGROUP", nullptr, nullptr, nullptr, 0), 1355u);
  // A stated join state stands whatever the membership says; a workgroup keeps its name.
  for (const auto& [line, status, name] : {std::tuple{"join_status 0\n", 0u, u""}, std::tuple{"join_status 1\n", 1u, u""},
                                          std::tuple{"join_status 2\n", 2u, u"WORKGROUP"}}) {
    write("netjoin.cfg", line);
    std::u16string got = u"x";
    uint32_t st = 9;
    EXPECT_EQ(nj::NetGetJoinInformation(nullptr, &got, &st), 0u) << line;
    EXPECT_EQ(st, status) << line;
    EXPECT_EQ(got, name) << line;
  }
  write("netjoin.cfg", "in_use master1 extra\n");  // malformed: every call refuses
  EXPECT_EQ(nj::NetValidateName(nullptr, u"MASTER2", nullptr, nullptr, nj::NetSetupMachine), plat::ERROR_INVALID_DATA);
}

// The names lanmanserver answers to: the computer's and its optional names,
// only while it runs and NetBIOS is on somewhere.
TEST_F(netjoin_host, ServerNamesFollowLanmanserverAndNetbios) {
  write("network/adapters.cfg", "[7]\nTcpipNetbiosOptions = 2\n[8]\nTcpipNetbiosOptions = 0\n");
  set_optional_names(std::u16string(u"alias1\0node1\0ALIAS2\0\0", 21));
  EXPECT_TRUE(server_names().empty());  // lanmanserver not installed
  ASSERT_TRUE(plat::scm::create_service({"lanmanserver", "Server", "\"/bin/true\""}));
  ASSERT_TRUE(plat::scm::set_start_script("lanmanserver", {}));
  EXPECT_TRUE(server_names().empty());
  ASSERT_TRUE(plat::scm::start_service("lanmanserver", {}));
  EXPECT_EQ(server_names(), (std::vector<std::string>{"NODE1", "ALIAS1", "ALIAS2"}));
  std::vector<std::string> optional;
  uint32_t error = 1;
  ASSERT_TRUE(nj::read_optional_names(&optional, &error));
  EXPECT_EQ(optional, (std::vector<std::string>{"alias1", "node1", "ALIAS2"}));
  write("network/adapters.cfg", "[7]\nTcpipNetbiosOptions = 2\n[8]\nTcpipNetbiosOptions = 2\n");
  EXPECT_TRUE(server_names().empty());
  std::vector<nj::server_info_101_s> list;
  EXPECT_EQ(nj::NetServerEnum(nullptr, 100, &list, nj::SV_TYPE_SERVER, nullptr), plat::ERROR_INVALID_PARAMETER);
}

// One server's information: only the names this host answers to, in any of
// their spellings; others and other levels refused.
TEST_F(netjoin_host, ServerInformationOfTheNamesThisHostAnswersTo) {
  write("network/adapters.cfg", "[8]\nTcpipNetbiosOptions = 0\n");
  set_optional_names(std::u16string(u"alias1\0\0", 8));
  ASSERT_TRUE(plat::scm::create_service({"lanmanserver", "Server", "\"/bin/true\""}));
  ASSERT_TRUE(plat::scm::set_start_script("lanmanserver", {}));
  ASSERT_TRUE(plat::scm::start_service("lanmanserver", {}));
  const struct {
    const char16_t* server;
    uint32_t rc;
    const char16_t* name;
  } cases[] = {
      {u"\\\\node1", 0, u"NODE1"},         {u"NODE1", 0, u"NODE1"},    {u"node1.corp.example", 0, u"NODE1"},
      {u"\\\\Alias1.corp", 0, u"ALIAS1"}, {u"\\\\node10", plat::ERROR_BAD_NETPATH, u""},
      {u"\\\\", plat::ERROR_BAD_NETPATH, u""}, {u".corp", plat::ERROR_BAD_NETPATH, u""},
  };
  for (const auto& c : cases) {
    nj::server_info_101_s info;
    EXPECT_EQ(nj::NetServerGetInfo(c.server, 101, &info), c.rc) << plat::utf16_to_utf8(c.server);
    EXPECT_EQ(info.name, c.name) << plat::utf16_to_utf8(c.server);
    if (c.rc == 0) EXPECT_EQ(info.type & nj::SV_TYPE_SERVER, nj::SV_TYPE_SERVER);
  }
  nj::server_info_101_s info;
  EXPECT_EQ(nj::NetServerGetInfo(u"NODE1", 100, &info), plat::ERROR_INVALID_LEVEL);
}

// A domain member renames its account in the directory, refuses a name whose
// account exists, and joins under the name a registry rename left pending.
class netjoin_domain : public slapd_suite<netjoin_host> {
 protected:
  void SetUp() override {
    netjoin_host::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir)));
    const std::string ldif =
        "dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
        "dn: CN=NODE1,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: NODE1\nsAMAccountName: NODE1$\n\n"
        "dn: CN=TAKEN,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: TAKEN\nsAMAccountName: TAKEN$\n\n";
    ASSERT_TRUE(s_dir->reset(ldif)) << s_dir->log();
    ASSERT_TRUE(ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
  }
  // The account's sAMAccountName and dNSHostName, "" when there is no such object.
  static std::string account(const std::string& cn) {
    ads::object_t o;
    if (ads::open_object("LDAP://CN=" + cn + ",CN=Computers,DC=corp,DC=example", nullptr, nullptr, 1, &o) < 0)
      return "";
    ads::values_t sam, dns;
    o->get("sAMAccountName", &sam);
    o->get("dNSHostName", &dns);
    return (sam.empty() ? "" : sam[0]) + " " + (dns.empty() ? "" : dns[0]);
  }
};

TEST_F(netjoin_domain, RenameMovesTheAccountAndRefusesATakenName) {
  std::u16string name;
  uint32_t status = 0;
  ASSERT_EQ(nj::NetGetJoinInformation(nullptr, &name, &status), 0u);
  EXPECT_EQ(status, nj::NetSetupDomainName);
  EXPECT_EQ(name, u"CORP");

  EXPECT_EQ(nj::NetRenameMachineInDomain(nullptr, u"taken", nullptr, nullptr, nj::NETSETUP_ACCT_CREATE),
            nj::NERR_UserExists);
  EXPECT_EQ(config().computer, "NODE1");
  EXPECT_EQ(nj::NetRenameMachineInDomain(nullptr, u"A*B", nullptr, nullptr, nj::NETSETUP_ACCT_CREATE),
            plat::ERROR_INVALID_COMPUTERNAME);
  ASSERT_EQ(nj::NetRenameMachineInDomain(nullptr, u"Master1", nullptr, nullptr, nj::NETSETUP_ACCT_CREATE), 0u);
  EXPECT_EQ(account("NODE1"), "");
  EXPECT_EQ(account("MASTER1"), "MASTER1$ master1.corp.example");
  EXPECT_EQ(config().computer, "MASTER1");
  EXPECT_EQ(config().dns_host, "master1");

  // Without an account, it is made only when asked.
  ads::object_t computers;
  ASSERT_EQ(ads::open_object("LDAP://CN=Computers,DC=corp,DC=example", nullptr, nullptr, 1, &computers), ads::S_OK);
  ASSERT_EQ(computers->delete_child("CN=MASTER1"), ads::S_OK);
  EXPECT_EQ(nj::NetRenameMachineInDomain(nullptr, u"M2", nullptr, nullptr, 0), nj::NERR_UserNotFound);
  ASSERT_EQ(nj::NetRenameMachineInDomain(nullptr, u"M2", nullptr, nullptr, nj::NETSETUP_ACCT_CREATE), 0u);
  EXPECT_EQ(account("M2"), "M2$ m2.corp.example");
}

TEST_F(netjoin_domain, JoinTakesThePendingNameAndItsAccount) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE,
                                 u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                                 plat::KEY_ALL_ACCESS, &k, nullptr),
            0u);
  const std::u16string pending = u"NEWNAME";
  ASSERT_EQ(plat::reg_set_value(k, u"ComputerName", plat::REG_SZ, pending.c_str(),
                                static_cast<uint32_t>((pending.size() + 1) * sizeof(char16_t))),
            0u);
  plat::reg_close_key(k);
  const uint32_t domain_options = nj::NETSETUP_JOIN_DOMAIN | nj::NETSETUP_ACCT_CREATE;
  EXPECT_EQ(nj::NetJoinDomain(nullptr, u"other.example", nullptr, nullptr, nullptr, domain_options | 0x20),
            plat::ERROR_NO_SUCH_DOMAIN);
  EXPECT_EQ(nj::NetJoinDomain(nullptr, u"corp.example", nullptr, nullptr, nullptr, domain_options),
            nj::NERR_SetupAlreadyJoined);
  ASSERT_EQ(nj::NetJoinDomain(nullptr, u"corp.example", nullptr, nullptr, nullptr, domain_options | 0x20), 0u);
  EXPECT_EQ(config().computer, "NEWNAME");
  EXPECT_EQ(account("NEWNAME"), "NEWNAME$ newname.corp.example");
  EXPECT_EQ(account("NODE1"), "NODE1$ ");  // the old account stays, as a join leaves it
  // Joining a workgroup leaves the domain.
  ASSERT_EQ(nj::NetJoinDomain(nullptr, u"WORKGROUP", nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_FALSE(config().joined);
}

}  // namespace
