// The Exchange discoverer over the host's registry: the installed check and
// its version from the Installer's products, the generation chosen for the
// directory's reading, and the server name's bound.
#include "application_discovery/exch_discovery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "directory/directory.h"
#include "exch_org_ldif.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/registry.h"
#include "reg_value_fixture.h"
#include "slapd_domain_member.h"
#include "slapd_member_suite.h"
#include "scenario_conf/db_conf.h"
#include "trace_capture_scope.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

// The host EXCH1 of corp.example, whose directory is the suite's slapd.
class exch_discovery_test : public slapd_member_suite<host_root_fixture> {
 protected:
  exch_discovery_test() : slapd_member_suite("EXCH1") {}
  static void key(const char16_t* path) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    plat::reg_close_key(k);
  }
  static void product(const std::u16string& id, const std::u16string& name, const uint32_t* version) {
    plat::hkey_t k = nullptr;
    const std::u16string path = u"Installer\\Products\\" + id;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_CLASSES_ROOT, path.c_str(), plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    ASSERT_EQ(plat::reg_set_value(k, u"ProductName", plat::REG_SZ, name.c_str(),
                                  uint32_t((name.size() + 1) * sizeof(char16_t))),
              0u);
    if (version) ASSERT_EQ(plat::reg_set_value(k, u"Version", plat::REG_DWORD, version, 4), 0u);
    plat::reg_close_key(k);
  }
  // EXCH1 as Exchange 2007 (one storage group, one store) and as 2010 (one
  // database), both in one organisation.
  static void organisation(const char* serial) {
    exch_org_ldif_c o;
    o.server("EXCH1", serial, {"ncacn_ip_tcp:exch1.corp.example"});
    o.information_store("EXCH1");
    o.storage_group("EXCH1", "First Storage Group", "E00", "D:\\SG1");
    o.store("EXCH1", "First Storage Group", "Mailbox Store", true, "D:\\SG1\\mail.edb",
            {{"msExchSLVFile", "D:\\SG1\\mail.stm"}});
    o.databases_container();
    o.database("Mailbox Database 1", true, "E01", exch_org_ldif_c::server_dn("EXCH1"), "E:\\DB1\\db1.edb");
    o.computer("EXCH1", "Windows Server 2008");
    ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  }
  static std::string golden(const char* name) {
    std::ifstream in(std::string(EXCH_DISC_GOLDEN_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void host_name(const std::string& name) {
    plat::domain_config_s c;
    ASSERT_TRUE(plat::get_domain_config(&c));
    c.dns_host = name;
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  struct installed_s {
    bool installed;
    std::string text;
    int16_t version;
  };
  static installed_s installed() {
    Exch_discovery_c d;
    utl_stream_c text;
    text << "left over";
    int16_t version = -7;
    const bool r = d.is_appl_installed(text, version);
    return {r, text.c_str() ? text.c_str() : "", version};
  }
  static std::string empty_tree() {
    db_conf_c tree;
    utl_stream_c text;
    tree.get_text(text);
    return text.c_str() ? text.c_str() : "";
  }
};

}  // namespace

TEST_F(exch_discovery_test, installed_and_its_version_from_the_installer_products) {
  installed_s r = installed();
  EXPECT_FALSE(r.installed);
  EXPECT_EQ(r.text, "MS Exchange does not install on this machine.");
  EXPECT_EQ(r.version, -7);

  key(u"SOFTWARE\\Microsoft\\ExchangeServer");
  r = installed();
  EXPECT_TRUE(r.installed);
  EXPECT_EQ(r.text, "Ver.numb:0;ProductName:;");
  EXPECT_EQ(r.version, 0);

  // Products in the Installer's order: a name that only begins as Exchange's,
  // then other products; none matches, the last name read is told.
  const uint32_t v8 = 0x08000000u, v14 = 0x0E000000u, v15 = 0x0F01A2B3u;
  product(u"1A", u"Microsoft Exchange Server 2010", &v14);
  product(u"2B", u"microsoft exchange server", &v15);
  product(u"3C", u"Other Product", &v8);
  r = installed();
  EXPECT_TRUE(r.installed);
  EXPECT_EQ(r.text, "Ver.numb:0;ProductName:Other Product;");
  EXPECT_EQ(r.version, 0);

  product(u"2D", u"Microsoft Exchange Server", &v14);
  r = installed();
  EXPECT_EQ(r.text, "Ver.numb:14;ProductName:Microsoft Exchange Server;");
  EXPECT_EQ(r.version, 14);
  product(u"2D", u"Microsoft Exchange Server", nullptr);  // a product without its version
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_CLASSES_ROOT, u"Installer\\Products\\2D", plat::KEY_ALL_ACCESS, &k), 0u);
  ASSERT_EQ(plat::reg_delete_value(k, u"Version"), 0u);
  plat::reg_close_key(k);
  r = installed();
  EXPECT_EQ(r.text, "Ver.numb:0;ProductName:Microsoft Exchange Server;");
}

// The generation follows the version; whatever the directory answers, the
// answer is the tree and true.
TEST_F(exch_discovery_test, discovery_reads_the_directory_in_the_versions_form) {
  const std::string empty = empty_tree();
  auto discover = [](int32_t product, bool ar) {
    Exch_discovery_c d;
    utl_stream_c out;
    EXPECT_TRUE(d.fetch_db_info("u", "p", "", "10.0.0.5", product, ar, false, out));
    return std::string(out.c_str() ? out.c_str() : "");
  };
  organisation("Version 8.0 (Build 685.24)");
  EXPECT_EQ(discover(1, false), empty);  // not installed

  key(u"SOFTWARE\\Microsoft\\Exchange");
  const uint32_t v8 = 0x08000000u, v14 = 0x0E000000u;
  product(u"AA", u"Microsoft Exchange Server", &v8);
  EXPECT_EQ(discover(1, false), golden("exch_2007_locked.xml"));
  organisation("Version 14.2 (Build 247.5)");
  product(u"AA", u"Microsoft Exchange Server", &v14);
  EXPECT_EQ(discover(0, false), golden("exch_2010_open.xml"));

  // A directory that does not know the server: the empty tree, and why.
  ASSERT_TRUE(s_dir->reset(exch_org_ldif_c().text())) << s_dir->log();
  {
    trace_capture_c trace;
    EXPECT_EQ(discover(0, false), empty);
    EXPECT_TRUE(trace.holds("ex2k_ha_migration_c.fetch_ex2k10_info failed: The directory holds no Exchange server "
                            "named exch1"))
        << trace.text();
  }
  std::unique_ptr<apps_discovery_c> carried(create_apps_discovery(1));
  ASSERT_NE(carried, nullptr);
  utl_stream_c out;
  EXPECT_TRUE(carried->fetch_db_info("u", "p", "", "10.0.0.5", 0, false, false, out));
  EXPECT_EQ(std::string(out.c_str()), empty);
}

// 127 characters fit the server name; a longer name is refused whole, not
// cut into the name of another server.
TEST_F(exch_discovery_test, a_server_name_beyond_the_buffer_is_refused) {
  const std::string fits(127, 'a');
  host_name(fits);
  char name[exch_host_name_bytes];
  ASSERT_TRUE(exch_get_host_name(name, "10.0.0.5"));
  EXPECT_EQ(std::string(name), fits);

  host_name(fits + "b");
  trace_capture_c trace;
  EXPECT_FALSE(exch_get_host_name(name, "10.0.0.5"));
  EXPECT_EQ(std::string(name), "");
  EXPECT_FALSE(exch_get_host_name(name, nullptr));
  EXPECT_TRUE(trace.holds("failed to get host name for ip[10.0.0.5]")) << trace.text();
  EXPECT_TRUE(trace.holds("failed to get host name for ip[NULL]"));

  // The refused name reads no server of the directory.
  organisation("Version 8.0 (Build 685.24)");
  key(u"SOFTWARE\\Microsoft\\Exchange");
  trace_capture_c reading;
  Exch_discovery_c d;
  utl_stream_c out;
  EXPECT_TRUE(d.fetch_db_info("u", "p", "", "10.0.0.5", 0, false, false, out));
  EXPECT_EQ(std::string(out.c_str()), empty_tree());
  EXPECT_TRUE(reading.holds("ex2k_ha_migration_c.fetch_ex2k10_info failed")) << reading.text();
}
