// A SharePoint host for the SharePoint discoverer's tests: this computer
// "SP1", SharePoint's registry keys and files, the farm link's farm file,
// SQL Server instances as the ODBC driver's catalogues with their services,
// and the IIS metabase. The default instance's catalogue (sql_db_world)
// stands for the database servers of the other hosts.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "application_discovery/moss_discovery.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "spfarm/spfarm.h"
#include "sql_db_world.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/xml_tree.h"
#include "sps_component.h"

namespace moss_test {

// Both locations end in a backslash because install_sharepoint appends "BIN\stsadm.exe" and the
// like directly.
inline constexpr const char* sp14_location = "C:\\Program Files\\Common Files\\Microsoft Shared\\Web Server Extensions\\14\\";
inline constexpr const char* sp12_location = "C:\\Program Files\\Common Files\\Microsoft Shared\\web server extensions\\12\\";

// Builds the expected text from the same message store the engine uses, so tests name message ids
// instead of wording. Parameters fill the message in the order given.
inline std::string text_of(const char* id, std::initializer_list<std::string> params = {}) {
  message_c m(id);
  for (const std::string& p : params) m << p.c_str();
  return m.text();
}

// A browse node of the farm file.
inline spfarm::node_s node(int32_t type, const std::string& name, const std::string& server = "",
                           const std::string& path = "", int32_t site = 0, std::vector<spfarm::node_s> children = {}) {
  spfarm::node_s n;
  n.type = type;
  n.name = name;
  n.server = server;
  n.path = path;
  n.site = site;
  n.children = std::move(children);
  return n;
}

}  // namespace moss_test

// Each test runs on a host directory of its own, and the helpers write registry values, files and
// services that the discoverer later reads. The static ones need no fixture object; local_instance
// does, because the fixture keeps the catalogues open.
class moss_world : public sql_db_world {
 public:
  // Loaded once per suite, before the first test: text_of and the discoverer's messages depend on
  // it.
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    sql_db_world::SetUp();
    plat::domain_config_s c;
    // This name decides what counts as local: farm nodes and instances that say "SP1", in either
    // case, belong to this host.
    c.computer = "SP1";
    c.dns_host = "sp1";
    ASSERT_TRUE(plat::set_domain_config(c));
    write("services/backend", "standin\n");
    ha_test::place_sps_component();
  }
  void TearDown() override {
    // The browse manager and the executable's directory are remembered per process, so without
    // this the next test would start with values from this one's host.
    sps_browse_manager_c::forget_process_state();
    mix_n::forget_exe_dir();
    _instances.clear();
    sql_db_world::TearDown();
    // Only fresh_host raises the counter. A test that did not call it leaves the host root to the
    // base class.
    if (_case_root) plat::set_host_root("");
  }
  // A host of its own for a case of a table: this test's host root gets a
  // fresh directory below it.
  void fresh_host() {
    _instances.clear();
    sql_db_world::TearDown();
    // Taken once, so later cases become siblings, base/case1 and base/case2, and do not nest in
    // each other.
    if (_base_root.empty()) _base_root = plat::host_root();
    const std::string dir = _base_root + "/case" + std::to_string(++_case_root);
    plat::make_dirs(dir);
    plat::set_host_root(dir);
    // Runs the whole setup again, since the new directory has neither domain settings nor
    // services.
    SetUp();
  }

  static void write(const std::string& rel, const std::string& text) {
    const std::string path = plat::host_path(rel);
    plat::make_dirs(path.substr(0, path.rfind('/')));
    // An existing file is replaced, which lets a test swap the farm file between two browses.
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file (or, ending in '\', a directory) of an engine path "C:\...".
  static void put(const std::string& engine_path) {
    // Drops the three characters "C:\", so the path must begin with a drive; whatever its letter,
    // the result goes below drives/C. "C:\web\80\" becomes drives/C/web/80/ and is made as a
    // directory, while a path without the final backslash becomes a one-byte file.
    std::string rel = engine_path.substr(3);
    for (char& c : rel)
      if (c == '\\') c = '/';
    const std::string host = plat::host_path("drives/C/" + rel);
    if (!host.empty() && host.back() == '/') plat::make_dirs(host);
    else {
      plat::make_dirs(host.substr(0, host.rfind('/')));
      std::ofstream(host, std::ios::binary) << "x";
    }
  }
  static void reg(const std::string& key, const std::string& name, const std::string& value) {
    const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
    // The size is in bytes and includes the terminating zero: "WFE" takes 2 * (3 + 1) = 8.
    ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))));
  }
  static std::string ext_key(const char* version) {
    return std::string("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\") + version;
  }

  // SharePoint installed with its utility and, unless told, the Office
  // assemblies; version "14.0" or "12.0".
  void install_sharepoint(const std::string& role, const char* version = "14.0", bool assemblies = true) {
    // Any version other than "12.0" gets the 14 location, while the registry key uses the text as
    // given.
    const std::string location = std::string(version) == "12.0" ? moss_test::sp12_location : moss_test::sp14_location;
    reg(ext_key(version), "Location", location);
    reg(ext_key(version) + "\\WSS", "ServerRole", role);
    put(location + "BIN\\stsadm.exe");
    if (assemblies) {
      put(location + "ISAPI\\Microsoft.Office.Server.dll");
      put(location + "ISAPI\\Microsoft.Office.Server.Search.dll");
    }
  }
  void join_farm(const std::string& instance, const std::string& database = "SharePoint_Config",
                 const char* version = "14.0") {
    // The version has to match the one given to install_sharepoint, or the connection string ends
    // up under the key of another version.
    reg(ext_key(version) + "\\Secure\\ConfigDB", "dsn",
        "Data Source=" + instance + ";Initial Catalog=" + database + ";Integrated Security=True;Enlist=False");
  }
  static void write_farm(const spfarm::farm_s& farm) { write("spfarm/farm.xml", spfarm::farm_text(farm)); }
  // A farm of servers (name, install type, flags) with this browse tree.
  static spfarm::farm_s farm(const std::vector<std::tuple<std::string, int32_t, uint32_t>>& servers,
                             spfarm::node_s root) {
    spfarm::farm_s f;
    f.id = "{6a1e0c6f-0001}";
    f.version[0] = 14;
    f.version[2] = 4762;
    f.version[3] = 1000;
    for (const auto& [name, type, flags] : servers) {
      // The services entry repeats the server's name, which is what connects the flags to the
      // server.
      f.servers.push_back({name, type});
      f.services.push_back({name, flags});
    }
    f.root = std::move(root);
    return f;
  }

  // A local named instance: its service (running, start-pending or
  // stopped), TCP among its protocols unless told, its catalogue with the
  // system databases and these (name, state) with a data file and a log each.
  sqlsim::catalogue_c& local_instance(const std::string& name,
                                      const std::vector<std::pair<std::string, std::string>>& databases,
                                      uint32_t state = plat::scm::SERVICE_RUNNING, bool tcp = true) {
    const std::string service = "MSSQL$" + name;
    plat::scm::service_config_s sc;
    sc.name = service;
    sc.display_name = "SQL Server (" + name + ")";
    sc.command_line = "\"/opt/sqlservr\"";
    EXPECT_TRUE(plat::scm::create_service(sc));
    // A stopped instance is created but not started. Every state other than stopped or
    // start-pending is treated as running.
    if (state != plat::scm::SERVICE_STOPPED) {
      // The script has to be in place before the start, because it shapes how that start proceeds.
      EXPECT_TRUE(plat::scm::set_start_script(service, {state == plat::scm::SERVICE_START_PENDING ? 1000u : 0u, 0}));
      EXPECT_TRUE(plat::scm::start_service(service, {}));
    }
    const std::u16string key =
        plat::utf8_to_utf16("SOFTWARE\\Microsoft\\Microsoft SQL Server\\" + name + "\\MSSQLServer\\SuperSocketNetLib");
    // The explicit lengths are needed because the text contains zeros; without them the string
    // would end after "sm". They count the zero after each name and the one closing the list: 3 +
    // 4 + 3 + 1 = 11, or 7 without tcp.
    const std::u16string protocols = tcp ? std::u16string(u"sm\0tcp\0np\0\0", 11) : std::u16string(u"sm\0np\0\0", 7);
    EXPECT_TRUE(ha_test::reg_put(key.c_str(), u"ProtocolList", plat::REG_MULTI_SZ, protocols.data(),
                                 uint32_t(2 * protocols.size())));
    _instances.push_back(std::make_unique<sqlsim::catalogue_c>(name));
    sqlsim::catalogue_c& c = *_instances.back();
    EXPECT_TRUE(c.ok());
    std::string sql = "INSERT INTO sqlsim_server VALUES('version', 'Microsoft SQL Server 2008 R2 - 10.50.1600');";
    std::vector<std::pair<std::string, std::string>> all = {
        {"master", "ONLINE"}, {"tempdb", "ONLINE"}, {"model", "ONLINE"}, {"msdb", "ONLINE"}};
    // The system databases come first and take ids 1 to 4, so the first database passed in gets id
    // 5. It has a data file in file group 1 and a log in group 0, for example WSS_Content.mdf and
    // WSS_Content_log.LDF.
    all.insert(all.end(), databases.begin(), databases.end());
    int id = 1;
    // Names and states go into the statement as they are, so they must not contain an apostrophe.
    for (const auto& [db, st] : all) {
      const std::string n = std::to_string(id);
      sql += "INSERT INTO sqlsim_databases(name, id, state, source_id) VALUES('" + db + "', " + n + ", '" + st +
             "', 0);INSERT INTO sqlsim_filegroups VALUES(" + n + ", 1, 'PRIMARY');" +
             "INSERT INTO sqlsim_files(db_id, file_id, group_id, name, filename, type) VALUES(" + n + ", 1, 1, '" +
             db + "', 'C:\\SQL\\" + db + ".mdf', 0), (" + n + ", 2, 0, '" + db + "_log', 'C:\\SQL\\" + db +
             "_log.LDF', 1);";
      ++id;
    }
    EXPECT_TRUE(c.exec(sql));
    // The reference stays valid when more instances are added, as the vector holds pointers; it
    // ends with TearDown or fresh_host.
    return c;
  }

  // A run of the discoverer's full discovery (or topology).
  static std::string discover(int32_t product, bool ar, bool topology = false, moss_discovery_c* with = nullptr) {
    moss_discovery_c own;
    // With a discoverer passed in, the caller can look at its records afterwards; otherwise a
    // temporary one is used.
    moss_discovery_c& d = with ? *with : own;
    utl_stream_c out;
    const bool ok = topology ? d.fetch_db_topology("sa", "pw", nullptr, nullptr, product, ar, false, out)
                             : d.fetch_db_info("sa", "pw", nullptr, nullptr, product, ar, false, out);
    EXPECT_TRUE(ok);
    // c_str may be null when nothing was written, and a std::string must not be built from that.
    return out.c_str() ? out.c_str() : "";
  }
  static std::unique_ptr<xml_tree_c> parse(const std::string& text) {
    // find returns pointers into this tree, so the caller has to keep it for as long as it uses
    // them.
    auto t = std::make_unique<xml_tree_c>();
    EXPECT_TRUE(t->load_from_str(text.c_str())) << text;
    return t;
  }
  // "type:name" of the root's children.
  static std::vector<std::string> children_of(const xml_item_c* n) {
    std::vector<std::string> out;
    // Direct children only. A null node gives an empty list, just like a node without children,
    // and a missing type leaves the part before the colon empty.
    for (const xml_item_c* c = n ? n->first_child_item() : nullptr; c; c = c->next_sibling_item())
      out.push_back(std::string(c->attribute_text("type") ? c->attribute_text("type") : "") + ":" +
                    (c->attribute_text("name") ? c->attribute_text("name") : ""));
    return out;
  }
  static const xml_item_c* find(const xml_item_c* under, const std::string& name) {
    // Goes depth first in document order and returns the first match; the starting node itself is
    // not compared. A null start gives null, so calls can be nested.
    for (const xml_item_c* c = under ? under->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
      const char* n = c->attribute_text("name");
      if (n && name == n) return c;
      if (const xml_item_c* deeper = find(c, name)) return deeper;
    }
    return nullptr;
  }
  static std::string attr(const xml_item_c* n, const char* name) {
    const char* v = n ? n->attribute_text(name) : nullptr;
    // A missing node and a missing attribute give the same text, so a failed lookup shows up as a
    // failed comparison and not as a crash.
    return v ? v : "(absent)";
  }

  std::vector<std::unique_ptr<sqlsim::catalogue_c>> _instances;
  std::string _base_root;
  // Numbers the case directories; any value above 0 also tells TearDown to reset the host root.
  int _case_root = 0;
};
