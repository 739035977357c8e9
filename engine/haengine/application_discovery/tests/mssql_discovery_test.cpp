// SQL Server discovery of a host as an installation leaves it: instance
// services on the service manager's stand-in, their registry facts, their
// catalogues in the project's driver through unixODBC.
#include "application_discovery/mssql_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "application_db/sqlmng.h"
#include "ms_cluster/ms_cluster.h"
#include "platform/accounts.h"
#include "platform/scm.h"
#include "platform/short_names.h"
#include "reg_value_fixture.h"
#include "remove_tree.h"
#include "scenario_conf/db_conf.h"
#include "sql_db_world.h"
#include "trace_capture_scope.h"
#include "utl/message_store.h"
#include "utl/string_list.h"

namespace {

const std::u16string mssql_test_reg = u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\";

// The byte count takes the string's size plus one closing zero, times two for UTF-16. Zeros inside
// the value count too, so a REG_MULTI_SZ list ends with its extra empty string: np and TCP with
// their zeros are 7 units, written as 8 units or 16 bytes. A failed assertion leaves this helper
// but not the calling test.
void mssql_put(const std::u16string& key, const char16_t* name, uint32_t type, const std::u16string& value) {
  ASSERT_TRUE(ha_test::reg_put(key.c_str(), name, type, value.c_str(), uint32_t((value.size() + 1) * 2)));
}
void mssql_put_number(const std::u16string& key, const char16_t* name, uint32_t value) {
  ASSERT_TRUE(ha_test::reg_put(key.c_str(), name, plat::REG_DWORD, &value, 4));
}
// The lengths 7 and 6 are given explicitly because a string built from the bare literal would stop
// at the first zero and hold np alone. With on false the list names np and sm, so TCP is absent
// although the value exists.
void mssql_tcp(const std::u16string& key, bool on) {
  mssql_put(key, u"ProtocolList", plat::REG_MULTI_SZ,
            on ? std::u16string(u"np\0TCP\0", 7) : std::u16string(u"np\0sm\0", 6));
}

// The default instance: system databases, two user databases with data in
// two filegroups, a snapshot, a suspect and a recovering database.
constexpr const char* mssql_test_default =
    "INSERT INTO sqlsim_databases(name, id, state, source_id) VALUES ('tempdb', 2, 'ONLINE', 0),"
    " ('model', 3, 'ONLINE', 0), ('msdb', 4, 'ONLINE', 0), ('sales', 5, 'ONLINE', 0), ('hr', 6, 'ONLINE', 0),"
    " ('sales_snap', 7, 'ONLINE', 5), ('broken', 8, 'SUSPECT', 0), ('restoring', 9, 'RECOVERING', 0);"
    "INSERT INTO sqlsim_filegroups VALUES (1, 1, 'PRIMARY'), (2, 1, 'PRIMARY'), (3, 1, 'PRIMARY'),"
    " (4, 1, 'PRIMARY'), (5, 1, 'PRIMARY'), (5, 2, 'ARCHIVE'), (6, 1, 'PRIMARY');"
    "INSERT INTO sqlsim_files(db_id, file_id, group_id, name, filename, type) VALUES"
    " (1, 1, 1, 'master', 'C:\\SQL\\master.mdf', 0), (1, 2, 0, 'mastlog', 'C:\\SQL\\mastlog.ldf', 1),"
    " (2, 1, 1, 'tempdev', 'C:\\SQL\\tempdb.mdf', 0), (2, 2, 0, 'templog', 'C:\\SQL\\templog.ldf', 1),"
    " (3, 1, 1, 'modeldev', 'C:\\SQL\\model.mdf', 0), (3, 2, 0, 'modellog', 'C:\\SQL\\modellog.ldf', 1),"
    " (4, 1, 1, 'MSDBData', 'C:\\SQL\\MSDBData.mdf', 0), (4, 2, 0, 'MSDBLog', 'C:\\SQL\\MSDBLog.ldf', 1),"
    " (5, 1, 1, 'sales_data', 'D:\\Data\\sales.mdf', 0), (5, 3, 2, 'sales_old', 'D:\\Data\\Old\\old.ndf', 0),"
    " (5, 2, 0, 'sales_log', 'E:\\Log\\sales.ldf', 1), (5, 4, 3, 'sales_fs', 'D:\\Data\\salesfs', 2),"
    " (6, 1, 1, 'hr_data', 'D:\\Data\\hr.mdf', 0), (6, 2, 0, 'hr_log', 'E:\\Log\\hr.ldf', 1),"
    " (7, 1, 1, 'sales_data', 'C:\\Snap\\SALES_~1.SS', 0), (7, 3, 2, 'sales_old', 'C:\\Snap\\none.ss', 0);";

// The named instance SALES, FILESTREAM level 2: a database with a container
// beside its own data file and one in a directory overlapping another's.
constexpr const char* mssql_test_named =
    "INSERT INTO sqlsim_server VALUES('version', 'Microsoft SQL Server 2008 R2 - 10.50.1600');"
    "INSERT INTO sqlsim_databases(name, id, state, source_id) VALUES ('master', 1, 'ONLINE', 0),"
    " ('docs', 5, 'ONLINE', 0), ('pics', 6, 'ONLINE', 0);"
    "INSERT INTO sqlsim_filegroups VALUES (1, 1, 'PRIMARY'), (5, 1, 'PRIMARY'), (6, 1, 'PRIMARY');"
    "INSERT INTO sqlsim_files(db_id, file_id, group_id, name, filename, type) VALUES"
    " (1, 1, 1, 'master', 'C:\\SQL2\\master.mdf', 0), (1, 2, 0, 'mastlog', 'C:\\SQL2\\mastlog.ldf', 1),"
    " (5, 1, 1, 'docs_data', 'D:\\SQL\\Data\\db.mdf', 0), (5, 2, 0, 'docs_log', 'D:\\SQL\\Log\\docs.ldf', 1),"
    " (5, 3, 2, 'docs_fs', 'D:\\SQL\\Data\\FS', 2),"
    " (6, 1, 1, 'pics_data', 'D:\\SQL\\Pics\\pics.mdf', 0), (6, 2, 0, 'pics_log', 'D:\\SQL\\Log\\pics.ldf', 1),"
    " (6, 3, 2, 'pics_fs', 'D:\\SQL\\Data2\\FS', 2);";

// One element a line, so that a difference names its element; attributes
// stay in their written order.
std::vector<std::string> mssql_elements(const std::string& xml) {
  // A piece runs from one '<' to just before the next, with trailing white space cut, so
  // indentation does not matter. "<a>\n\t<b/>\n</a>\n" becomes <a>, <b/> and </a>; closing tags
  // count as pieces, and text without any '<' gives an empty vector.
  std::vector<std::string> out;
  size_t at = xml.find('<');
  while (at != std::string::npos) {
    const size_t next = xml.find('<', at + 1);
    std::string e = xml.substr(at, next == std::string::npos ? std::string::npos : next - at);
    while (!e.empty() && (e.back() == '\n' || e.back() == '\r' || e.back() == ' ' || e.back() == '\t')) e.pop_back();
    // The XML declaration is dropped, so index 0 is the root's opening tag and index 1 the first
    // element below it. The tests that index into the result depend on this.
    if (e.rfind("<?", 0) != 0) out.push_back(e);
    at = next;
  }
  return out;
}

// Blank lines are skipped but nothing is trimmed, so a golden line must start with its '<' and
// have no trailing blanks. A file that cannot be opened gives an empty vector, which the caller
// turns into a failure.
std::vector<std::string> mssql_golden(const std::string& name) {
  std::ifstream in(std::string(MSSQL_GOLDEN_DIR) + "/" + name);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

void mssql_expect_golden(const std::string& xml, const std::string& name) {
  const auto got = mssql_elements(xml), want = mssql_golden(name);
  ASSERT_FALSE(want.empty()) << name;
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i)
    EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>") << name << " element " << i + 1;
}

// A cluster node whose address 10.0.0.7 belongs to one group with its
// network name and SQL Server instance.
class mssql_test_cluster_c : public ms_cluster_c {
 public:
  // The tests change these three fields between calls. An empty instance is still a successful
  // answer, while owns set to false makes the lookup itself fail; the listing has to tell the two
  // apart.
  std::string instance = "SALES";
  bool owns = true, online = true;
  bool is_cluster() override { return true; }
  // An unknown address is no error here: the answer is true and the list stays as it was. A found
  // name is appended, so the caller's earlier entries remain.
  bool get_network_name_by_ip(const char* ip, std::vector<std::string>* names) override {
    if (std::string(ip) == "10.0.0.7") names->push_back("SQLVS");
    return true;
  }
  bool get_first_network_name_by_ip(const char*, std::string* name) override {
    *name = "SQLVS";
    return true;
  }
  // On refusal the output string is left untouched. The address, the database type and ownership
  // must all fit before the instance name is given out.
  bool get_db_instance_name(const char* ip, int db_type, std::string* out) override {
    if (!owns || std::string(ip) != "10.0.0.7" || db_type != db_sql_server) return false;
    *out = instance;
    return true;
  }
  bool is_db_online(const char*, int) override { return online; }
};

// The base class's db() is the default instance's catalogue and _named is that of SALES. Both keep
// their own connect log, which lets a test prove which instance was contacted.
class mssql_discovery : public sql_db_world {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    // The base set-up comes first because db() is used on the next line.
    sql_db_world::SetUp();
    ASSERT_TRUE(db().exec(mssql_test_default));
    _named = std::make_unique<sqlsim::catalogue_c>("SALES");
    ASSERT_TRUE(_named->ok());
    ASSERT_TRUE(_named->exec(mssql_test_named));
    plat::domain_config_s host;
    host.computer = "SQLHOST";
    // The two host names differ in case alone; the expected lists and trees carry the lower-case
    // spelling, as in sqlhost\SALES.
    host.dns_host = "sqlhost";
    ASSERT_TRUE(plat::set_domain_config(host));
    plat::make_dirs(plat::host_root() + "/services");
    std::ofstream(plat::host_root() + "/services/backend") << "standin\n";
    add_service("MSSQLServer", true);
    add_service("MSSQL$SALES", true);
    // The default instance keeps its network settings under its own MSSQLServer key, while a named
    // instance has them below the product key under its instance name. Without TCP in that list an
    // instance gets an error node instead of its databases.
    mssql_tcp(u"SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\SuperSocketNetLib", true);
    mssql_tcp(mssql_test_reg + u"SALES\\MSSQLServer\\SuperSocketNetLib", true);
    // Instance Names maps SALES to the id MSSQL10.SALES, and the FILESTREAM level is stored below
    // that id, not below the plain name. Both values must agree, or the containers of SALES are
    // missing from the tree. The default instance gets no level at all.
    mssql_put(mssql_test_reg + u"Instance Names\\SQL", u"SALES", plat::REG_SZ, u"MSSQL10.SALES");
    mssql_put_number(mssql_test_reg + u"MSSQL10.SALES\\MSSQLServer\\Filestream", u"EnableLevel", 2);
    // One sparse file of the snapshot is there, by its short name; the other is not.
    plat::make_dirs(plat::host_root() + "/drives/C/Snap");
    std::ofstream(plat::host_root() + "/drives/C/Snap/sales_data.ss") << "sparse";
    // The catalogue records this file as C:\Snap\SALES_~1.SS, so without the short name the
    // snapshot's first file could not be matched with the one on disk.
    ASSERT_TRUE(plat::set_short_name(plat::host_root() + "/drives/C/Snap/sales_data.ss", "SALES_~1.SS"));
  }
  void TearDown() override {
    // The named catalogue goes before the base class takes down the world it was made in.
    _named.reset();
    sql_db_world::TearDown();
  }
  static void add_service(const std::string& name, bool running) {
    ASSERT_TRUE(plat::scm::create_service({name, name, "\"/opt/sqlservr\""}));
    if (running) ASSERT_TRUE(plat::scm::start_service(name, {}));
  }
  // Without a cluster and an address the host's own services are discovered. The return value goes
  // to ok when asked for, so a caller can check the text even after a failed discovery.
  std::string discover(int32_t product, bool is_ar, bool* ok = nullptr, ms_cluster_c* cluster = nullptr,
                       const char* ip = nullptr, const char* user = "", const char* password = "") {
    mssql_discovery_c d(cluster);
    utl_stream_c out;
    const bool r = d.fetch_db_info(user, password, nullptr, ip, product, is_ar, false, out);
    if (ok) *ok = r;
    return out.c_str();
  }
  std::unique_ptr<sqlsim::catalogue_c> _named;
};

// The list keeps an instance's state as a small integer in the data pointer, printed here as
// name=number. The expectations show -1 for a running or online instance, 1 for a stopped or
// offline one and 2 for a name that cannot be used. As a null pointer ends the loop, a state of 0
// would cut the listing short.
std::vector<std::string> mssql_listed(ptr_string_list_c& list) {
  std::vector<std::string> out;
  ptr_string_list_iterator_c it(&list);
  for (const void* d = it.first(); d; d = it.next())
    out.push_back(std::string(it.current_name()) + "=" + std::to_string(reinterpret_cast<intptr_t>(d)));
  return out;
}

}  // namespace

TEST_F(mssql_discovery, golden_trees_for_each_product_and_assured_recovery) {
  // Product 0 without assured recovery gives the open tree; the other three combinations share one
  // locked golden file, so either condition is enough to lock.
  const struct {
    int32_t product;
    bool is_ar;
    const char* golden;
  } cases[] = {{0, false, "mssql_open.xml"}, {0, true, "mssql_locked.xml"}, {1, false, "mssql_locked.xml"},
               {1, true, "mssql_locked.xml"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.product) + (c.is_ar ? " ar" : ""));
    bool ok = false;
    const std::string xml = discover(c.product, c.is_ar, &ok);
    ASSERT_TRUE(ok);
    mssql_expect_golden(xml, c.golden);
  }
  // The tree reads back: new databases included, the overlaps as written.
  utl_stream_c text;
  text << discover(0, false).c_str();
  db_conf_c tree;
  ASSERT_TRUE(tree.load_from_text(text));
  EXPECT_TRUE(tree.include_new_sql_dbs());
  // The walk goes to the last child of the root, as that is the item handed to
  // db_obj_read_sql_info.
  xml_item_c* info = tree.tree().root()->first_child_item();
  while (info && info->next_sibling_item()) info = info->next_sibling_item();
  ptr_list_ct<db_obj_c::file_stream_s> records;
  ASSERT_EQ(db_obj_read_sql_info(info, records), 0);
  // The default instance's level 0 lists no container.
  ASSERT_EQ(records.num(), 2u);
  // The two records are docs_fs and pics_fs of SALES, whose level is 2; sales_fs of the default
  // instance is in the catalogue but not in the tree.
  EXPECT_STREQ(records.first()->name.c_str(), "docs_fs");
  records.remove_all();
}

TEST_F(mssql_discovery, instances_listed_by_their_services_and_the_cluster) {
  add_service("MSSQL$STOPPED", false);
  // This name starts with MSSQL but is neither MSSQLServer nor MSSQL$ plus an instance, so it must
  // not show up although it runs.
  add_service("MSSQLFDLauncher", true);
  ptr_string_list_c list;
  ASSERT_TRUE(sql_mng_c::get_all_sql_instances(list, nullptr));
  EXPECT_EQ(mssql_listed(list), (std::vector<std::string>{"sqlhost=-1", "sqlhost\\SALES=-1", "sqlhost\\STOPPED=1"}));
  mssql_test_cluster_c cluster;
  // The name mssqlserver in any case of letters is tried here in lower case and stands for the
  // default instance, listed as SQLVS alone. An empty name succeeds with nothing listed, and a
  // lost group fails. A second backslash or a control character gives state 2, even for A\x01Z,
  // which is offline: the name is judged before the online state.
  const struct {
    std::string instance;
    bool owns, online, result;
    std::vector<std::string> listed;
  } cases[] = {{"SALES", true, true, true, {"SQLVS\\SALES=-1"}},
               {"mssqlserver", true, false, true, {"SQLVS=1"}},
               {"", true, true, true, {}},
               {"X\\Y", true, true, true, {"SQLVS\\X\\Y=2"}},
               {"A\x01Z", true, false, true, {"SQLVS\\A\x01Z=2"}},
               {"SALES", false, true, false, {}}};
  for (const auto& c : cases) {
    cluster.instance = c.instance;
    cluster.owns = c.owns;
    cluster.online = c.online;
    ptr_string_list_c on_node;
    // The capture is new in each round, so a message traced by an earlier case cannot satisfy this
    // one.
    trace_capture_c trace;
    EXPECT_EQ(sql_mng_c::get_all_sql_instances(on_node, "10.0.0.7", &cluster), c.result) << c.instance;
    EXPECT_EQ(mssql_listed(on_node), c.listed) << c.instance;
    EXPECT_EQ(trace.holds("Unable to find SQL Server Instance Name for ip 10.0.0.7"), !c.owns || c.instance.empty());
  }
  // The discovery on the node reads the instance the address's network name serves.
  bool ok = false;
  cluster.instance = "SALES";
  cluster.owns = cluster.online = true;
  const std::string xml = discover(0, false, &ok, &cluster, "10.0.0.7");
  ASSERT_TRUE(ok);
  EXPECT_NE(xml.find("<data name=\"SQLVS\\SALES\" type=\"dbinstance\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("sqlhost"), std::string::npos);
  // A name no connection may carry is listed with its error node, never connected to.
  cluster.instance = "X\\Y";
  // Both connect logs are emptied because the discovery just made has connected; what they hold
  // afterwards belongs to the unusable name alone.
  ASSERT_TRUE(db().exec("DELETE FROM sqlsim_log"));
  ASSERT_TRUE(_named->exec("DELETE FROM sqlsim_log"));
  const auto bad = mssql_elements(discover(0, false, &ok, &cluster, "10.0.0.7"));
  ASSERT_TRUE(ok);
  ASSERT_GE(bad.size(), 3u);
  EXPECT_EQ(bad[1], "<data name=\"SQLVS\\X\\Y\" type=\"dbinstance\" checked=\"False\" change_state=\"False\" "
                    "visible=\"True\">");
  EXPECT_EQ(bad[2], "<data name=\"The SQL Server instance name SQLVS\\X\\Y cannot be used: it holds a further "
                    "backslash, a control character or is too long\" type=\"error_msg\"/>");
  EXPECT_TRUE(db().log("connect").empty());
  EXPECT_TRUE(_named->log("connect").empty());
}

TEST_F(mssql_discovery, instances_that_cannot_be_read_get_their_error_nodes) {
  // None listed: false, nothing written.
  {
    mssql_discovery_c d;
    utl_stream_c out;
    // Removing the .svc files undoes the two services of the set-up, while registry values and
    // catalogues stay. The discovery therefore fails for want of services and not for want of
    // data.
    ASSERT_TRUE(ha_test::remove_files(plat::host_root() + "/services", ".svc"));
    trace_capture_c trace;
    EXPECT_FALSE(d.fetch_db_info("", "", nullptr, nullptr, 0, false, false, out));
    EXPECT_EQ(out.length(), 0u);
    EXPECT_TRUE(trace.holds("Can't get the SQL instance information, possibly the SQL Server not installed."));
  }
  // Stopped; TCP off; a refused login; an empty name; a name holding a second '\'.
  add_service("MSSQLServer", false);
  add_service("MSSQL$SALES", true);
  add_service("MSSQL$NOTCP", true);
  // With nothing after the '$' this service is listed as sqlhost\MSSQLSERVER, which is why TCP is
  // switched on below under that key. It is read normally from the default catalogue.
  add_service("MSSQL$", true);
  mssql_tcp(mssql_test_reg + u"NOTCP\\MSSQLServer\\SuperSocketNetLib", false);
  mssql_tcp(mssql_test_reg + u"MSSQLSERVER\\MSSQLServer\\SuperSocketNetLib", true);
  // The discovery below logs in as sa with another password, so SALES refuses it. The default
  // catalogue has no login rows and accepts the same pair.
  ASSERT_TRUE(_named->exec("INSERT INTO sqlsim_logins VALUES('sa', 'right')"));
  // An instance whose database list fails.
  add_service("MSSQL$LISTFAIL", true);
  mssql_tcp(mssql_test_reg + u"LISTFAIL\\MSSQLServer\\SuperSocketNetLib", true);
  sqlsim::catalogue_c listfail("LISTFAIL");
  ASSERT_TRUE(listfail.exec("INSERT INTO sqlsim_server VALUES('version', 'Microsoft SQL Server 2008 R2 - 10.50.1600');"
                            "INSERT INTO sqlsim_databases(name, id) VALUES('master', 1);"));
  // The fault is tied to this exact statement text; if the discoverer's query is reworded, the
  // fault no longer fires and the text here must follow.
  ASSERT_TRUE(listfail.add_text_fault("execute", "select dbid, cast(name as nvarchar(260)) name from dbo.sysdatabases",
                                      "42000", 229, "SELECT permission denied", -1));
  bool ok = false;
  const std::string xml = discover(0, false, &ok, nullptr, nullptr, "sa", "wrong");
  ASSERT_TRUE(ok);
  const auto got = mssql_elements(xml);
  auto holds = [&](const std::string& e) { return std::find(got.begin(), got.end(), e) != got.end(); };
  // A stopped instance and one without TCP are unchecked and locked. One whose databases could not
  // be read is unchecked too but keeps change_state True, as for SALES and LISTFAIL below.
  EXPECT_TRUE(holds("<data name=\"sqlhost\" type=\"dbinstance\" checked=\"False\" change_state=\"False\" visible=\"True\">"))
      << xml;
  EXPECT_TRUE(holds("<data name=\"The SQL Server instance is not running\" type=\"error_msg\"/>")) << xml;
  EXPECT_TRUE(holds("<data name=\"sqlhost\\NOTCP\" type=\"dbinstance\" checked=\"False\" change_state=\"False\" "
                    "visible=\"True\">"));
  EXPECT_TRUE(holds("<data name=\"TCP/IP is not enabled for SQL Server instance sqlhost\\NOTCP\" type=\"error_msg\"/>"));
  EXPECT_TRUE(holds("<data name=\"sqlhost\\SALES\" type=\"dbinstance\" checked=\"False\" change_state=\"True\" "
                    "visible=\"True\">"));
  EXPECT_NE(xml.find("Unable to read the databases of SQL Server instance sqlhost\\SALES: "), std::string::npos);
  EXPECT_EQ(xml.find("wrong"), std::string::npos);
  EXPECT_TRUE(holds("<data name=\"sqlhost\\LISTFAIL\" type=\"dbinstance\" checked=\"False\" change_state=\"True\" "
                    "visible=\"True\">"));
  const size_t listfail_error = xml.find("Unable to read the databases of SQL Server instance sqlhost\\LISTFAIL: ");
  ASSERT_NE(listfail_error, std::string::npos) << xml;
  // The search starts at LISTFAIL's own message, so the driver's text cannot be credited to it
  // from another instance's error.
  EXPECT_NE(xml.find("SELECT permission denied", listfail_error), std::string::npos) << xml;
  EXPECT_TRUE(holds("<data name=\"sqlhost\\MSSQLSERVER\" type=\"dbinstance\" checked=\"True\" change_state=\"True\" "
                    "visible=\"True\">"));
  // No connection went to the stopped default instance, nor to NOTCP or X\Y.
  const std::vector<std::string> connects = db().log("connect");
  ASSERT_FALSE(connects.empty());  // the default catalogue served "sqlhost\MSSQLSERVER"
  for (const std::string& l : connects) {
    // The semicolon closes the server name, so the permitted sqlhost\MSSQLSERVER does not match.
    // The next check covers the same name in braces.
    EXPECT_EQ(l.find("SERVER=sqlhost;"), std::string::npos) << l;
    EXPECT_EQ(l.find("SERVER={sqlhost};"), std::string::npos) << l;
  }
  EXPECT_EQ(log_text().find("NOTCP"), std::string::npos);
}
