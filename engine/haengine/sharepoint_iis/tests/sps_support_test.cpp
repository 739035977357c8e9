/*
 * Checks how the server's SharePoint state is read: service names from flag bits, server name
 * comparison, version and farm settings from the registry, and browsing the farm through
 * sps_browse_manager_c. The registry and files are set up step by step inside each test, so the
 * order of statements matters. For browsing, an spfarm::farm_s is written out as farm.xml and a
 * farm link component answers from it. Part of the manager's state belongs to the process and
 * outlives a single object, so that test resets it at its start and end. The last test covers the
 * farm file's own parser and its limits.
 */
#include "sharepoint_iis/sps_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "mtk/mix.h"
#include "trace_capture_scope.h"
#include "sps_component.h"
#include "spfarm/spfarm.h"

namespace {

// Replaces the file at a path relative to the host root and makes its directories first:
// "spfarm/farm.xml" needs "spfarm" to exist. Binary mode writes the text byte for byte.
void sps_write(const std::string& rel, const std::string& text) {
  const std::string path = plat::host_path(rel);
  plat::make_dirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << text;
}

// Stores a string value; the size is in bytes with the closing zero, so "SP1" is 2 * (3 + 1) = 8.
void sps_reg(const std::string& key, const std::string& name, const std::string& value) {
  const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
  ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))));
}

// Ends in a backslash, so the version is appended directly, as in "14.0\\WSS".
const char* const sps_key = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\";

// Builds the sample farm. Its four service entries name two hosts, each once by the short and once
// by the full name, so callers must merge them: SP1 gets 0x2 and 0x4 together. Nodes are copied
// into their parent's children, so each has to be complete before it is added.
spfarm::farm_s sps_farm(const std::string& id) {
  spfarm::farm_s f;
  f.id = id;
  f.version[0] = 14;
  f.version[3] = 7;
  f.servers = {{"SP1", 3}, {"sql2.example.test", 0}};
  f.services = {{"SP1", 0x2}, {"sql2.example.test", 0x1}, {"sp1.example.test", 0x4}, {"SQL2", 0x10}};
  f.root.type = 1;
  f.root.name = "Farm";
  spfarm::node_s app;
  app.type = 202;
  app.name = "Web Application";
  spfarm::node_s db;
  db.type = 201;
  db.name = "WSS_Content";
  db.server = "SP1\\SPSQL";
  app.children = {db};
  spfarm::node_s broken;
  broken.type = 3;
  broken.name = "Broken";
  // Makes reading this node's children fail, so the error path can be tested beside a sibling that
  // works.
  broken.fail_children = true;
  f.root.children = {app, broken};
  return f;
}

// Bits 0x10 and 0x20 give the same name and it appears once, whether both are set, as in 0x30, or
// only 0x10, as in the last row. 0x200 has no name and adds no separator either.
TEST(sps_support, service_names_in_table_order) {
  const struct {
    uint32_t flags;
    const char* names;
  } cases[] = {
      {0x0, ""},
      {0x30, "Office SharePoint Server Search"},
      {0x200, ""},
      {0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200,
       "Windows SharePoint Services Database|Windows SharePoint Services Web Application|Central Administration|"
       "Windows SharePoint Services Help Search|Office SharePoint Server Search|Excel Calculation Service|"
       "Document Conversions Load Balancer Service|Document Conversions Launcher Service"},
  };
  for (const auto& c : cases) {
    // Starts with old text to show that the result is replaced, also when no name is found.
    std::string out = "stale";
    EXPECT_TRUE(get_sps_service_names(c.flags, out));
    EXPECT_EQ(out, c.names) << c.flags;
  }
}

TEST(sps_support, same_server_by_the_first_label) {
  EXPECT_TRUE(sps_browse_manager_c::is_same_server("SP1", "sp1.example.test"));
  // Both shorten to "sp1" once the domain is cut off and case is ignored. SP1 and SP10 differ
  // because whole labels are compared, not beginnings.
  EXPECT_TRUE(sps_browse_manager_c::is_same_server("Sp1.a", "sP1.b"));
  EXPECT_FALSE(sps_browse_manager_c::is_same_server("SP1", "SP10"));
  EXPECT_FALSE(sps_browse_manager_c::is_same_server("", "SP1"));
  EXPECT_FALSE(sps_browse_manager_c::is_same_server("SP1", ""));
  // An address is its host name first.
  EXPECT_TRUE(sps_browse_manager_c::is_same_server("127.0.0.1", "localhost"));
  sps_browse_node_c n;
  // Type 201 is a database node, whose server text may carry an instance: "sp1\SPSQL" is cut at
  // the backslash and then compared with "SP1".
  n.type = 201;
  n.server = "sp1\\SPSQL";
  EXPECT_TRUE(n.is_on_server("SP1"));
  n.type = 301;  // not a database: the whole text is the server
  EXPECT_FALSE(n.is_on_server("SP1"));
  n.server.clear();
  EXPECT_FALSE(n.is_on_server("SP1"));
}

TEST(sps_support, version_type_and_farm_configuration_from_the_registry) {
  plat::domain_config_s host;
  host.computer = "SP1";
  ASSERT_TRUE(plat::set_domain_config(host));
  EXPECT_EQ(get_sharepoint_version(), 0);
  sps_config_c config;
  sps_farm_config_s farm;
  EXPECT_FALSE(config.initialize(farm));
  // Written with a closing backslash here and without one for 14.0 below.
  sps_reg(std::string(sps_key) + "12.0", "Location", "C:\\SP12\\");
  EXPECT_EQ(get_sharepoint_version(), 1);
  // Both versions are now registered and the newer one decides: the result goes from 1 to 2
  // although the 12.0 key is still there.
  sps_reg(std::string(sps_key) + "14.0", "Location", "C:\\SP14");
  EXPECT_EQ(get_sharepoint_version(), 2);
  sps_reg(std::string(sps_key) + "14.0\\WSS", "ServerRole", "singleServer");
  // No command-line utility yet.
  EXPECT_FALSE(config.initialize(farm));
  sps_write("drives/C/SP14/BIN/stsadm.exe", "x");
  EXPECT_TRUE(config.initialize(farm));
  EXPECT_EQ(farm.server_type, "singleServer");
  EXPECT_EQ(config.host_name(), "SP1");
  // This role is not accepted, so initialize fails although the utility is in place. No dsn has
  // been written yet, so the farm does not count as configured.
  sps_reg(std::string(sps_key) + "14.0\\WSS", "ServerRole", "Cluster");
  EXPECT_FALSE(config.initialize(farm));
  EXPECT_FALSE(config.is_farm_configured(farm));
  // Keys are matched without regard to case, spaces around keys and values are dropped, and
  // "server" and "DATABASE" work like the longer names. Both parts are required; when one is
  // missing or a piece has no equals sign, the query fails but keeps what it had read.
  const struct {
    const char* dsn;
    bool ok;
    const char* db_inst;
    const char* config_db;
  } cases[] = {
      {"Data Source=SQL2\\FARM;Initial Catalog=SharePoint_Config;Integrated Security=True", true, "SQL2\\FARM",
       "SharePoint_Config"},
      {" server = SQL3 ; DATABASE = Cfg ;", true, "SQL3", "Cfg"},
      {"Data Source=SQL2", false, "SQL2", ""},
      {"Initial Catalog=x;garbage", false, "", "x"},
  };
  for (const auto& c : cases) {
    sps_reg(std::string(sps_key) + "14.0\\Secure\\ConfigDB", "dsn", c.dsn);
    sps_farm_config_s f;
    // The dsn value being there is enough for this check; it passes also for the rows that
    // query_farm_config refuses.
    EXPECT_TRUE(config.is_farm_configured(f)) << c.dsn;
    EXPECT_EQ(config.query_farm_config(f), c.ok) << c.dsn;
    EXPECT_EQ(f.db_inst, c.db_inst);
    EXPECT_EQ(f.config_db, c.config_db);
  }
}

TEST(sps_support, the_browse_manager_over_the_farm_link) {
  sps_reg(std::string(sps_key) + "14.0", "Location", "C:\\SP14");
  sps_reg(std::string(sps_key) + "14.0\\Secure\\ConfigDB", "Id", "{farm-1}");
  // Drops what earlier tests in this process may have left behind, including the remembered
  // program directory, so the first init below starts without a farm link.
  sps_browse_manager_c::forget_process_state();
  mix_n::forget_exe_dir();
  {
    sps_browse_manager_c none;  // no farm link library beside the program
    std::string error;
    EXPECT_FALSE(none.init_manager(error));
    EXPECT_FALSE(error.empty());
  }
  // Must come after the block above, which needs the library to be absent.
  ha_test::place_sps_component();
  spfarm::farm_s f = sps_farm("{farm-1}");
  sps_write("spfarm/farm.xml", spfarm::farm_text(f));
  {
    // Not installed yet: the first init installs the application.
    sps_browse_manager_c first;
    std::string error;
    ASSERT_TRUE(first.init_manager(error)) << error;
  }
  f.connect_failures = 1;  // an application that does not answer once is repaired
  sps_write("spfarm/farm.xml", spfarm::farm_text(f));
  sps_browse_manager_c m;
  std::string error;
  {
    trace_capture_c trace;
    ASSERT_TRUE(m.init_manager(error)) << error << trace.text();
  }
  uint32_t v[4] = {};
  ASSERT_TRUE(m.get_farm_version(v));
  EXPECT_EQ(v[0], 14u);
  EXPECT_EQ(v[3], 7u);
  // The names come from the service entries. Of the two spellings of each host the first one met
  // is kept, hence "SP1" but "sql2.example.test".
  std::vector<std::string> servers;
  ASSERT_TRUE(m.query_farm_servers(servers));
  // Entries of one host (first labels alike) are one server.
  EXPECT_EQ(servers, (std::vector<std::string>{"SP1", "sql2.example.test"}));
  uint32_t count = 0;
  EXPECT_TRUE(m.query_farm_server_count(count));
  EXPECT_EQ(count, 2u);
  uint32_t flags = 0;
  // Joins the flags of all entries of the host: 0x2 from "SP1" and 0x4 from "sp1.example.test"
  // make 0x6. An unknown server fails and sets the flags back to zero.
  EXPECT_TRUE(m.query_server_role("sp1", flags));
  EXPECT_EQ(flags, 0x6u);
  EXPECT_FALSE(m.query_server_role("SP9", flags));
  EXPECT_EQ(flags, 0u);
  int32_t type = -1;
  EXPECT_TRUE(m.query_farm_server_install_type("SP1", type));
  EXPECT_EQ(type, 3);
  EXPECT_FALSE(m.query_farm_server_install_type("", type));
  sps_browse_node_c root;
  // The root's path is its own name; a child's path is the parent's path, a backslash and the
  // child's name.
  ASSERT_TRUE(m.browse_farm(root));
  EXPECT_EQ(root.name, "Farm");
  EXPECT_EQ(root.path, "Farm");
  sps_browse_list_t children;
  ASSERT_TRUE(m.browse_children(root, children));
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->type, 202);
  EXPECT_EQ(children[0]->path, "Farm\\Web Application");
  sps_browse_list_t below;
  ASSERT_TRUE(m.browse_children(*children[0], below));
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0]->server, "SP1\\SPSQL");
  // children[1] is the node built with fail_children: the call fails and leaves the list empty.
  sps_browse_list_t broken;
  EXPECT_FALSE(m.browse_children(*children[1], broken));
  EXPECT_TRUE(broken.empty());
  sps_farm_db_info_s::free_strings(root);
  EXPECT_TRUE(root.name.empty());

  // Another farm: the next init_manager shuts the application down (no
  // uninstall) and the new farm is read.
  spfarm::farm_s g = sps_farm("{farm-2}");
  // The servers list still has SP1 and sql2, so the single name expected below shows that the
  // service entries decide.
  g.services = {{"NEW1", 0x2}};
  sps_write("spfarm/farm.xml", spfarm::farm_text(g));
  sps_reg(std::string(sps_key) + "14.0\\Secure\\ConfigDB", "Id", "{farm-2}");
  ASSERT_TRUE(m.query_farm_servers(servers));
  EXPECT_EQ(servers.size(), 2u);  // the cached farm until the application is shut down
  // The Id in the registry no longer matches the cached farm, which is what makes this second init
  // on the same manager take effect.
  ASSERT_TRUE(m.init_manager(error)) << error;
  EXPECT_EQ(sps_browse_manager_c::cached_farm_id(), "{farm-2}");
  sps_browse_manager_c n;
  ASSERT_TRUE(n.init_manager(error)) << error;
  ASSERT_TRUE(n.query_farm_servers(servers));
  EXPECT_EQ(servers, std::vector<std::string>{"NEW1"});

  // The connection still works, so init_manager succeeds and the failure appears only in the
  // queries.
  g.query_fails = true;
  sps_write("spfarm/farm.xml", spfarm::farm_text(g));
  sps_browse_manager_c q;
  ASSERT_TRUE(q.init_manager(error));
  EXPECT_FALSE(q.query_farm_servers(servers));
  EXPECT_FALSE(q.query_farm_server_count(count));
  EXPECT_FALSE(q.get_farm_version(v));
  // Unlike the single failure above, -1 is not overcome by the repair, and init_manager reports
  // the error code in its text.
  g.connect_failures = -1;
  sps_write("spfarm/farm.xml", spfarm::farm_text(g));
  sps_browse_manager_c r;
  EXPECT_FALSE(r.init_manager(error));
  EXPECT_NE(error.find("[SPSERR0007]"), std::string::npos) << error;
  EXPECT_FALSE(r.browse_farm(root));
  sps_browse_manager_c::forget_process_state();
}

TEST(sps_support, the_farm_file_reads_back_and_refuses_what_is_out_of_bounds) {
  const spfarm::farm_s f = sps_farm("{a&b}");
  spfarm::farm_s back;
  std::string why;
  ASSERT_TRUE(spfarm::parse_farm(spfarm::farm_text(f), &back, &why)) << why;
  // The texts are compared instead of the structures, which covers every field that farm_text
  // writes. The ampersand in the id checks the escaping on the way.
  EXPECT_EQ(spfarm::farm_text(back), spfarm::farm_text(f));
  // A type that is no number, a version with three parts, a part too large for 32 bits, negative
  // flags, two root nodes, a wrong root element and plain text.
  const char* bad[] = {
      "<farm><node type=\"x\"/></farm>",
      "<farm version=\"1.2.3\"/>",
      "<farm version=\"1.2.3.99999999999\"/>",
      "<farm><service server=\"a\" flags=\"-1\"/></farm>",
      "<farm><node type=\"1\"/><node type=\"1\"/></farm>",
      "<notfarm/>",
      "not xml",
  };
  for (const char* text : bad) EXPECT_FALSE(spfarm::parse_farm(text, &back, &why)) << text;
  // Forty nested nodes, all properly closed, so it is the depth that is refused. In the same way
  // the 2000 character name is valid XML but too long.
  std::string deep = "<farm>";
  for (int i = 0; i < 40; ++i) deep += "<node type=\"1\">";
  for (int i = 0; i < 40; ++i) deep += "</node>";
  EXPECT_FALSE(spfarm::parse_farm(deep + "</farm>", &back, &why));
  EXPECT_FALSE(spfarm::parse_farm("<farm><node type=\"1\" name=\"" + std::string(2000, 'n') + "\"/></farm>", &back, &why));
}

}  // namespace
