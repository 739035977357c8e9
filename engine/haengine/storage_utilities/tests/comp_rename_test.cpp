// Computer rename and NetBIOS aliases over a host's stand-ins: the domain
// configuration, the registry, the service stand-in, the adapter table and a
// private slapd that holds the domain's computer accounts.
#include "sleep_recorder.h"
#include "storage_utilities/comp_rename.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "directory/directory.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/netcfg.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"

namespace ads = plat::ads;
namespace scm = plat::scm;

namespace {

class CompRename : public slapd_suite<host_root_fixture> {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    sys_info_n::set_os_ver(sys_info_data_c::os_undefined);  // read this host's facts
    workgroup_host();
    ASSERT_TRUE(s_dir->reset(
        "dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
        "dn: CN=NODE1,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: NODE1\nsAMAccountName: NODE1$\n\n"))
        << s_dir->log();
    ASSERT_TRUE(ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    ads::test::clear_sync_requests();
  }
  void TearDown() override {
    sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
    host_root_fixture::TearDown();
  }
  static void workgroup_host() {
    plat::domain_config_s c;
    c.computer = "NODE1";
    c.dns_host = "node1";
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  static void domain_host() { ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir))); }
  void windows_2008() {
    std::ofstream(_root + "/host_facts.cfg") << "version = 6.0.6002\narchitecture = 9\nproduct_type = server\n";
    sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
    ASSERT_EQ(sys_info_n::os_ver(), sys_info_data_c::os_2008_x64);
    // The keys a Windows host has, with its NetBIOS name.
    for (const char16_t* path : {u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                                 u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName",
                                 u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                                 u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"}) {
      plat::hkey_t k = nullptr;
      ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
      plat::reg_close_key(k);
    }
    utl_stream_c err;
    ASSERT_TRUE(comp_rename_c()._change_registry_entries("NODE1", err)) << err.c_str();
  }
  static plat::domain_config_s config() {
    plat::domain_config_s c;
    EXPECT_TRUE(plat::get_domain_config(&c));
    return c;
  }
  static void service(const char* name, bool running, std::vector<std::string> deps = {}) {
    scm::service_config_s c{name, name, "\"/bin/true\""};
    c.dependencies = std::move(deps);
    ASSERT_TRUE(scm::create_service(c));
    ASSERT_TRUE(scm::set_start_script(name, {}));
    if (running) {
      ASSERT_TRUE(scm::start_service(name, {}));
    }
  }
  static uint32_t state(const char* name) {
    scm::service_status_s s;
    return scm::query_service_status(name, &s) ? s.current_state : 0;
  }
  std::string file(const std::string& rel) {
    std::ifstream in(_root + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& rel, const std::string& text) { std::ofstream(_root + "/" + rel) << text; }
  // A string value of HKLM; "" when absent.
  static std::string reg_text(const char16_t* path, const char16_t* name) {
    plat::hkey_t k = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_READ, &k) != 0) return "";
    char16_t buf[128] = {};
    uint32_t type = 0, size = sizeof(buf) - 2;
    const uint32_t rc = plat::reg_query_value(k, name, &type, buf, &size);
    plat::reg_close_key(k);
    return rc == 0 ? plat::utf16_to_utf8(buf) : "";
  }
  static std::vector<std::string> registry_names() {
    static const char16_t* const values[][2] = {
        {u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName"},
        {u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", u"ComputerName"},
        {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", u"DefaultDomainName"},
        {u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", u"NV Hostname"},
        {u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", u"Hostname"},
    };
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(reg_text(v[0], v[1]));
    return out;
  }
  // sAMAccountName of the account with that CN, "" when there is none.
  static std::string account(const std::string& cn) {
    ads::object_t o;
    if (ads::open_object("LDAP://CN=" + cn + ",CN=Computers,DC=corp,DC=example", nullptr, nullptr, 1, &o) < 0)
      return "";
    ads::values_t sam;
    o->get("sAMAccountName", &sam);
    return sam.empty() ? "?" : sam[0];
  }
  static void add_account(const std::string& name) {
    ads::object_t computers, a;
    ASSERT_EQ(ads::open_object("LDAP://CN=Computers,DC=corp,DC=example", nullptr, nullptr, 1, &computers), ads::S_OK);
    ASSERT_EQ(computers->create("computer", "CN=" + ads::escape_rdn_value(name), &a), ads::S_OK);
    ASSERT_EQ(a->put("sAMAccountName", {name + "$"}), ads::S_OK);
    ASSERT_EQ(a->set_info(), ads::S_OK);
  }
  static size_t replications() { return ads::test::sync_requests().size(); }

  // A server answering to its names over two adapters with IP (and one without).
  void alias_host() {
    service("lanmanserver", true);
    service("browser", true, {"lanmanserver"});
    plat::make_dirs(_root + "/network");
    write("network/adapters.cfg",
          "[7]\nIPAddress = 10.0.0.5\nIPSubnet = 255.0.0.0\n[8]\nIPAddress = 10.1.0.5\nIPSubnet = 255.255.0.0\n"
          "[9]\nTcpipNetbiosOptions = 2\n");
    write("services/journal", "");
  }
  static std::vector<std::string> aliases() {
    string_list_c l;
    comp_rename_c().get_alias_computer_names(l);
    std::vector<std::string> out;
    for (const char* s = l.first_string(); s; s = l.next_string()) out.push_back(s);
    return out;
  }
  static uint32_t strict_checking_off() {
    plat::hkey_t k = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\parameters",
                           plat::KEY_ALL_ACCESS, &k) != 0)
      return 0;
    uint32_t v = 0, type = 0, size = sizeof v;
    if (plat::reg_query_value(k, u"DisableStrictNameChecking", &type, &v, &size) != 0) v = 0;
    plat::reg_delete_value(k, u"DisableStrictNameChecking");
    plat::reg_close_key(k);
    return v;
  }
  std::string journal() {
    const std::string j = file("services/journal");
    write("services/journal", "");
    return j;
  }
  static std::string netbios() {
    std::string out;
    for (const auto& a : plat::netcfg::read_adapters()) out += std::to_string(a.netbios);
    return out;
  }
  static ptr_string_list_c& names(ptr_string_list_c& l, std::initializer_list<const char*> n) {
    for (const char* s : n) l.append(s, string_list_c::marker);
    return l;
  }

  std::vector<uint32_t> _pauses;
  sleep_recorder_c _no_sleep{[this](uint32_t ms) { _pauses.push_back(ms); }};
};

TEST_F(CompRename, DerivedNamesKeepFifteenCharacters) {
  struct case_s {
    const char* current;
    const char* suffix;  // null: the default
    const char* derived;
  } cases[] = {
      {"MASTER1", nullptr, "MASTER1-TDX"},
      {"ABCDEFGHIJKL", nullptr, "ABCDEFGHIJK-TDX"},
      {"ABCDEFGHIJKLMNO", nullptr, "ABCDEFGHIJK-TDX"},
      {"ABCDEFGHIJK", nullptr, "ABCDEFGHIJK-TDX"},
      {"SRV", "-B", "SRV-B"},
      {"ABCDEFGHIJKLMNO", "-B", "ABCDEFGHIJKLM-B"},
      {"MASTER1", "12345678901234567890", "M12345678901234"},
      {"MASTER1", "", "MASTER1"},
  };
  for (const case_s& c : cases) {
    cfg_file_c cfg;
    if (c.suffix) cfg.add_value("NetbiosNameSuffix", c.suffix);
    char out[16] = {};
    comp_rename_c().new_comp_name(c.current, out);
    EXPECT_EQ(std::string(out), c.derived) << c.current << " " << (c.suffix ? c.suffix : "(default)");
  }
}

// The API road on a workgroup host: only the names change; the checks come
// before anything does.
TEST_F(CompRename, WorkgroupHostRenamesThroughTheApiAlone) {
  ads::test::reset_counters();
  comp_rename_c cr;
  struct case_s {
    const char* name;
    bool ok;
    const char* computer;  // afterwards
    const char* text;      // in the error stream
  } cases[] = {
      {"node1", true, "NODE1", ""},  // the same name in any case: nothing to do
      {"ABCDEFGHIJKLMNOP", false, "NODE1", "NetBIOS name exceeded 15 characters."},
      {"BAD*NAME", false, "NODE1", "Invalid computer name"},
      {".LEAD", false, "NODE1", "Invalid computer name"},
      {"ABCDEFGHIJKLMNO", true, "ABCDEFGHIJKLMNO", ""},
      {"Replica1", true, "REPLICA1", ""},
  };
  for (const case_s& c : cases) {
    utl_stream_c err;
    EXPECT_EQ(cr.computer_rename(c.name, err, true, true), c.ok) << c.name;
    EXPECT_EQ(config().computer, c.computer) << c.name;
    EXPECT_NE(std::string(err.c_str()).find(c.text), std::string::npos) << c.name << ": " << err.c_str();
  }
  EXPECT_EQ(config().dns_host, "replica1");
  EXPECT_EQ(ads::test::operation_count(), 0u);  // no directory call
  EXPECT_EQ(replications(), 0u);
  EXPECT_TRUE(registry_names()[0].empty());
}

// The API road in a domain: the account is renamed; an account of the new
// name is removed first; a current name another host answers to is refused.
TEST_F(CompRename, DomainHostRenamesItsAccount) {
  domain_host();
  comp_rename_c cr;
  utl_stream_c err;
  write("netjoin.cfg", "in_use node1\n");
  EXPECT_FALSE(cr.computer_rename("REPLICA1", err, true, true));
  EXPECT_NE(std::string(err.c_str()).find("duplicate name"), std::string::npos) << err.c_str();
  EXPECT_EQ(config().computer, "NODE1");
  EXPECT_EQ(account("NODE1"), "NODE1$");
  write("netjoin.cfg", "");

  ASSERT_TRUE(cr.computer_rename("REPLICA1", err, true, true)) << err.c_str();
  EXPECT_EQ(account("NODE1"), "");
  EXPECT_EQ(account("REPLICA1"), "REPLICA1$");
  EXPECT_EQ(config().computer, "REPLICA1");
  EXPECT_EQ(replications(), 2u);  // the domain and the configuration naming contexts

  // The account the next name has already: removed, replicated, second try.
  add_account("MASTER1");
  ads::test::clear_sync_requests();
  ASSERT_TRUE(cr.computer_rename("MASTER1", err, true, true)) << err.c_str();
  EXPECT_EQ(account("REPLICA1"), "");
  EXPECT_EQ(account("MASTER1"), "MASTER1$");
  EXPECT_EQ(config().computer, "MASTER1");
  EXPECT_EQ(replications(), 4u);  // after the removal and after the rename
}

// Before Windows Server 2008 R2 the registry holds the new name, the name
// services stop and start in order, and "Dhcp" need not take its dependent down.
TEST_F(CompRename, OlderHostRenamesThroughTheRegistryAndItsServices) {
  windows_2008();
  domain_host();
  for (const char* n : {"Dhcp", "Messenger", "LmHosts", "lanmanserver", "lanmanworkstation"}) service(n, true);
  service("WinHttpAutoProxySvc", true, {"Dhcp"});
  write("services/journal", "");
  comp_rename_c cr;
  utl_stream_c err;
  ASSERT_TRUE(cr.computer_rename("REPLICA1", err, true, true)) << err.c_str();
  EXPECT_EQ(registry_names(), std::vector<std::string>(5, "REPLICA1"));
  EXPECT_EQ(file("services/journal"),
            "stop Dhcp\nstop Messenger\nstop LmHosts\nstop lanmanserver\nstop lanmanworkstation\n"
            "start LmHosts\nstart lanmanserver\nstart lanmanworkstation\nstart Dhcp\nstart Messenger\n");
  EXPECT_EQ(state("WinHttpAutoProxySvc"), scm::SERVICE_RUNNING);
  scm::service_config_s c;
  ASSERT_TRUE(scm::query_service_config("WinHttpAutoProxySvc", &c));
  EXPECT_EQ(c.dependencies, std::vector<std::string>{"Dhcp"});  // put back
  EXPECT_EQ(account("REPLICA1"), "REPLICA1$");
  EXPECT_EQ(config().computer, "REPLICA1");
  EXPECT_NE(std::find(_pauses.begin(), _pauses.end(), 7000u), _pauses.end());

  // The caller reboots: "Dhcp" stays down and nothing else is restarted.
  write("services/journal", "");
  ASSERT_TRUE(cr.computer_rename("REPLICA2", err, false, false)) << err.c_str();
  EXPECT_EQ(file("services/journal"), "stop Dhcp\n");
  EXPECT_EQ(registry_names()[4], "REPLICA2");
}

TEST_F(CompRename, OlderHostPutsTheOldNameBackWhenTheJoinFails) {
  windows_2008();
  for (const char* n : {"Dhcp", "Messenger", "LmHosts", "lanmanserver", "lanmanworkstation"}) service(n, true);
  write("netjoin.cfg", "fail NetJoinDomain 1355\n");
  comp_rename_c cr;
  utl_stream_c err;
  EXPECT_FALSE(cr.computer_rename("REPLICA1", err, true, true));
  EXPECT_NE(std::string(err.c_str()).find("Unable to join computer REPLICA1 to WORKGROUP. 0x54b"), std::string::npos)
      << err.c_str();
  EXPECT_EQ(registry_names(), std::vector<std::string>(5, "node1"));  // the DNS host name written back
  EXPECT_EQ(config().computer, "NODE1");
  EXPECT_EQ(state("Dhcp"), scm::SERVICE_RUNNING);
  EXPECT_EQ(state("Messenger"), scm::SERVICE_RUNNING);
}

// A host that still answers pings keeps its account until it is released or
// the time is up, polling; then the account goes anyway.
TEST_F(CompRename, AccountOfALiveHostIsRemovedAfterTheWait) {
  domain_host();
  add_account("LOCALHOST");
  write("ping.cfg", "127.0.0.1 = 1\n");
  cfg_file_c cfg;
  cfg.add_value("CheckComputerNameTimeout", 5);
  comp_rename_c cr;
  utl_stream_c err;
  EXPECT_TRUE(cr.remove_account_in_ad("localhost", err)) << err.c_str();
  EXPECT_EQ(account("LOCALHOST"), "");
  EXPECT_EQ(_pauses, (std::vector<uint32_t>{3000, 3000}));
  // Nothing to remove, or nothing to name.
  _pauses.clear();
  EXPECT_TRUE(cr.remove_account_in_ad("GONE1", err));
  EXPECT_TRUE(cr.remove_account_in_ad("", err));
  EXPECT_TRUE(_pauses.empty());
  EXPECT_FALSE(cr.remove_account_in_ad("a*)(cn=*", err));
}

TEST_F(CompRename, AccountRenameEscapesTheNewName) {
  domain_host();
  comp_rename_c cr;
  utl_stream_c err;
  bool done = true;
  EXPECT_TRUE(cr._rename_account_in_ad("NOSUCH", "OTHER", &done, err));
  EXPECT_FALSE(done);
  ASSERT_TRUE(cr._rename_account_in_ad("NODE1", "NEW,CN=X+Y", &done, err)) << err.c_str();
  EXPECT_TRUE(done);
  EXPECT_EQ(account("NODE1"), "");
  EXPECT_EQ(account("NEW\\,CN\\=X\\+Y"), "NEW,CN=X+Y$");
  EXPECT_FALSE(cr._rename_account_in_ad("NEW,CN=X+Y", "BAD|NAME", &done, err));
  EXPECT_FALSE(done);
}

// ---- NetBIOS aliases: lanmanserver's "OptionalNames", its restarts, the adapters' NetBIOS

TEST_F(CompRename, AliasAddAndRelease) {
  alias_host();
  comp_rename_c cr;
  utl_stream_c err;
  const uint64_t ops = ads::test::operation_count();
  ASSERT_TRUE(cr.add_alias_computer_name("FS1", err)) << err.c_str();
  EXPECT_EQ(aliases(), std::vector<std::string>{"FS1"});
  EXPECT_EQ(strict_checking_off(), 1u);
  EXPECT_EQ(journal(), "stop browser\nstop lanmanserver\nstart lanmanserver\nstart browser\n");
  EXPECT_EQ(ads::test::operation_count(), ops);  // a workgroup host has no directory
  // Listed already: still set, restarted, and its account removed in a domain.
  domain_host();
  add_account("FS1");
  ASSERT_TRUE(cr.add_alias_computer_name("fs1", err)) << err.c_str();
  EXPECT_EQ(aliases(), std::vector<std::string>{"FS1"});
  EXPECT_EQ(strict_checking_off(), 1u);
  EXPECT_NE(journal(), "");
  EXPECT_EQ(account("FS1"), "");
  // A directory that cannot be reached: the new alias is taken back, the old one stays.
  plat::domain_config_s c = config();
  c.dcs[0].ldap_port = 1;
  ASSERT_TRUE(plat::set_domain_config(c));
  EXPECT_FALSE(cr.add_alias_computer_name("FS3", err));
  EXPECT_FALSE(cr.add_alias_computer_name("FS1", err));
  EXPECT_EQ(aliases(), std::vector<std::string>{"FS1"});
  strict_checking_off();
  EXPECT_FALSE(cr.add_alias_computer_name("A|B", err));
  EXPECT_EQ(aliases(), std::vector<std::string>{"FS1"});
  journal();

  EXPECT_TRUE(cr.release_alias_computer_name("FS9", err));
  EXPECT_EQ(journal(), "");  // not listed: no restart
  ASSERT_TRUE(cr.release_alias_computer_name("fs1", err)) << err.c_str();
  EXPECT_TRUE(aliases().empty());
  EXPECT_NE(journal(), "");
  EXPECT_EQ(strict_checking_off(), 0u);  // left alone
}

TEST_F(CompRename, AliasUpdateMovesASetAndLeavesLanmanserverStoppedAfterARemoval) {
  alias_host();
  comp_rename_c cr;
  utl_stream_c err;
  ptr_string_list_c none, two, one;
  names(none, {"FS8", "FS9"});
  names(two, {"FS1", "fs2"});
  names(one, {"FS1"});
  EXPECT_TRUE(cr.update_alias(none, false, err));  // none listed: nothing touched
  EXPECT_EQ(journal(), "");
  EXPECT_EQ(netbios(), "002");

  ASSERT_TRUE(cr.update_alias(two, true, err)) << err.c_str();
  EXPECT_EQ(aliases(), (std::vector<std::string>{"FS1", "fs2"}));
  EXPECT_NE(std::find(_pauses.begin(), _pauses.end(), 10000u), _pauses.end());  // lanmanserver was running
  EXPECT_EQ(journal(), "stop browser\nstop lanmanserver\nstart lanmanserver\nstart browser\n");
  EXPECT_EQ(strict_checking_off(), 1u);
  ASSERT_TRUE(cr.update_alias(one, true, err));  // listed: set, not restarted
  EXPECT_EQ(strict_checking_off(), 1u);
  EXPECT_EQ(journal(), "");

  // Visible while lanmanserver runs and NetBIOS is on.
  ptr_string_list_c visible, missing;
  names(visible, {"NODE1", "fs1", "FS2"});
  names(missing, {"FS1", "FS7"});
  EXPECT_EQ(cr.check_netbios_status(false, visible), 0);
  EXPECT_EQ(cr.check_netbios_status(false, missing), 1);
  EXPECT_EQ(cr.check_netbios_status(true, missing), 1);

  ASSERT_TRUE(cr.update_alias(one, false, err)) << err.c_str();
  EXPECT_EQ(aliases(), std::vector<std::string>{"fs2"});
  EXPECT_EQ(netbios(), "112");  // off around the write, then on again where there is IP
  EXPECT_EQ(state("lanmanserver"), scm::SERVICE_STOPPED);
  EXPECT_EQ(cr.check_netbios_status(true, missing), 0);  // nothing answers
  EXPECT_EQ(cr.check_netbios_status(false, visible), 1);
  write("netjoin.cfg", "fail NetServerEnum 53\n");
  EXPECT_EQ(cr.check_netbios_status(true, visible), -1);

  // Removed while lanmanserver is stopped: it is started for the switch and stopped again.
  ptr_string_list_c rest;
  names(rest, {"FS2"});
  journal();
  ASSERT_TRUE(cr.update_alias(rest, false, err)) << err.c_str();
  EXPECT_TRUE(aliases().empty());
  EXPECT_EQ(state("lanmanserver"), scm::SERVICE_STOPPED);
  EXPECT_EQ(journal(), "start lanmanserver\nstop lanmanserver\n");

  // A list that cannot be written leaves the adapters with NetBIOS on.
  ASSERT_TRUE(cr.update_alias(rest, true, err)) << err.c_str();
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE,
                               u"SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\parameters", plat::KEY_ALL_ACCESS,
                               &k),
            0u);
  plat::sd_parts_s read_only;
  read_only.dacl_present = true;
  read_only.dacl = plat::allowed_acl({{"S-1-1-0", plat::KEY_READ}});
  const std::vector<uint8_t> sd = plat::make_self_relative_sd(read_only);
  ASSERT_EQ(plat::reg_set_key_security(k, plat::DACL_SECURITY_INFORMATION, sd.data(), static_cast<uint32_t>(sd.size())),
            0u);
  plat::reg_close_key(k);
  EXPECT_FALSE(cr.update_alias(rest, false, err));
  EXPECT_EQ(aliases(), std::vector<std::string>{"FS2"});
  EXPECT_EQ(netbios(), "112");
}

}  // namespace
