// vCenter's discovery tree over the host's installation, with the SQL Server
// and Oracle discoverers' answers given: each tree compared with its golden
// file (tests/golden/vc_<case>.xml).
#include "application_discovery/virtual_center.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vtc_world.h"

namespace {

// The tree puts near misses beside the wanted database: vim_vcdb in lower case under SRV1, a
// VIM_VCDB outside every instance directly under the root, an error message among SRV1's
// databases, and SRV1\VIM_SQLEXP, whose backslash marks a named instance. The golden files depend
// on these names and their order, so a change here means a change there.
const char* const vc_sql_answer =
    "<?xml version=\"1.0\"?>\n"
    "<data type=\"db_root\" name=\"SQL Server Instances\" checked=\"True\" change_state=\"True\" visible=\"True\">"
    "<data name=\"SRV1\" type=\"dbinstance\" checked=\"True\" change_state=\"True\" visible=\"True\">"
    "<data name=\"master\" type=\"database\" checked=\"True\" change_state=\"True\" visible=\"True\">"
    "<data name=\"Data Files\" type=\"node\"><data name=\"master.mdf\" type=\"container\" path=\"C:/SQL/master.mdf\""
    " path_type=\"file\"/></data></data>"
    "<data name=\"model\" type=\"database\" checked=\"True\" change_state=\"True\" visible=\"True\"/>"
    "<data name=\"MSDB\" type=\"database\" checked=\"True\" change_state=\"True\" visible=\"True\"/>"
    "<data name=\"vim_vcdb\" type=\"database\" checked=\"True\" change_state=\"True\" visible=\"True\">"
    "<data name=\"Data Files\" type=\"node\"><data name=\"VIM_VCDB.mdf\" type=\"container\""
    " path=\"C:/SQL/VIM_VCDB.mdf\" path_type=\"file\"/></data></data>"
    "<data name=\"sales\" type=\"database\" checked=\"True\" change_state=\"True\" visible=\"True\"/>"
    "<data name=\"sales is offline\" type=\"error_msg\"/>"
    "</data>"
    "<data name=\"SRV1\\VIM_SQLEXP\" type=\"dbinstance\" checked=\"True\" change_state=\"True\" visible=\"True\">"
    "<data name=\"master\" type=\"database\" checked=\"True\" change_state=\"True\" visible=\"True\"/>"
    "<data name=\"VIM_VCDB\" type=\"database\" checked=\"True\" change_state=\"True\" visible=\"True\"/>"
    "<data name=\"reports\" type=\"database\" checked=\"True\" change_state=\"True\" visible=\"True\"/>"
    "</data>"
    "<data name=\"VIM_VCDB\" type=\"database\" checked=\"True\" change_state=\"True\" visible=\"True\"/>"
    "<data name=\"NEW_SQL\" type=\"db_include_new_sql_dbs\" checked=\"True\" visible=\"False\"/>"
    "</data>\n";

// The instance and its database are both called VCORA, so only the type attribute tells them
// apart.
const char* const vc_oracle_answer =
    "<dbobj name=\"Oracle\" type=\"db_root\" checked=\"True\" change_state=\"True\" visible=\"True\" bs=\"-1\">"
    "<dbobj name=\"VCORA\" type=\"dbinstance\" checked=\"True\" change_state=\"True\" visible=\"True\">"
    "<dbobj name=\"Common Files\" type=\"node\" checked=\"False\">"
    "<dbobj name=\"Console Service Folder\" type=\"container\" path=\"C:/oracle/oc4j\" checked=\"False\""
    " change_state=\"True\"/>"
    "<dbobj name=\"console service support folder\" type=\"container\" path=\"C:/oracle/sysman\""
    " checked=\"False\" change_state=\"True\"/>"
    "</dbobj>"
    "<dbobj name=\"VCORA\" type=\"database\" checked=\"False\"><dbobj name=\"SYSTEM\" type=\"tbs\""
    " checked=\"False\"/></dbobj>"
    "</dbobj></dbobj>";

// The SQL Server or Oracle discoverer as the vCenter discoverer sees it.
struct vc_answer_s {
  // The return value is kept apart from the text, so a case can fail and still carry a message, as
  // sql_failed does with "no instance".
  bool ok = true;
  std::string text;
  // Grows by one entry for each call until the test assigns a new answer; comparing its size
  // before and after shows whether the discoverer was asked at all.
  std::vector<std::string> calls;
};

// Keeps a reference to the fixture's answer, not a copy, so the recorded calls can still be read
// once this object is gone. The answer must outlive it.
class vc_canned_c : public apps_discovery_c {
 public:
  vc_canned_c(vc_answer_s& answer, int32_t index) : _answer(answer), _index(index) {}
  bool fetch_db_info(const char* user, const char* password, const char* db, const char* ip, int32_t product,
                     bool it_is_ar, bool reg_synchro, utl_stream_c& out) override {
    std::ostringstream call;
    call << _index << "|" << user << "|" << password << "|" << db << "|" << ip << "|" << product << "|" << it_is_ar
         << "|" << reg_synchro;
    _answer.calls.push_back(call.str());
    // The text goes out before the result is returned and whatever that result is, so a failing
    // answer also leaves its text in the stream.
    out << _answer.text.c_str();
    return _answer.ok;
  }

 private:
  vc_answer_s& _answer;
  int32_t _index;
};

class vc_discovery : public vtc_world {
 protected:
  void SetUp() override {
    vtc_world::SetUp();
    // The Oracle client of the Oracle cases.
    put_file("ORACLE/ORA10/NETWORK/ADMIN/sqlnet.ora", "NAMES.DEFAULT_DOMAIN = WORLD\r\n");
    // The entry carries the WORLD domain while the tests register plain VCORA; the default domain
    // in sqlnet.ora joins the two. Its host is localhost, which makes the database a local one.
    put_file("ORACLE/ORA10/NETWORK/ADMIN/tnsnames.ora", "VCORA.WORLD = (DESCRIPTION = (ADDRESS = (HOST = localhost)))");
  }
  // The factory reads sql, oracle and sql_present through this when it is called, so a test may
  // change them up to the fetch. Index 4 gives the SQL Server answer, 2 the Oracle one, and null
  // stands for a discoverer that is not there.
  std::unique_ptr<virtual_center_c> discoverer() {
    return std::make_unique<virtual_center_c>([this](int32_t index) -> apps_discovery_c* {
      if (index == 4) return sql_present ? new vc_canned_c(sql, 4) : nullptr;
      if (index == 2) return new vc_canned_c(oracle, 2);
      return nullptr;
    });
  }
  // Turns the default SQL Server data source into an Oracle one. "Server" has to go because Oracle
  // names its service in "ServerName", and the driver's path lies in the same Oracle home as the
  // net files written by SetUp.
  void oracle_source() {
    reg(std::string(vtc_mng_c::key_64) + "\\DB", "4", "Oracle in OraDb10g_home1");
    unreg(odbc, "Server");
    reg(odbc, "Driver", "C:\\oracle\\ora10\\bin\\SQORA32.DLL");
    reg(odbc, "ServerName", "VCORA");
  }
  // The tree's text, the result and the answer's match with its golden file.
  void expect_tree(const char* golden, const char* db, int32_t product, bool it_is_ar, bool reg_synchro,
                   bool result = true) {
    // Names the golden file in each failure below, needed because one test runs through many
    // trees.
    SCOPED_TRACE(golden);
    utl_stream_c out;
    EXPECT_EQ(discoverer()->fetch_db_info("orauser", "orapass", db, "10.0.0.1", product, it_is_ar, reg_synchro, out),
              result);
    const std::string path = std::string(VTC_GOLDEN_DIR) + "/vc_" + golden + ".xml";
    // Binary mode keeps line ends as stored, since the comparison is byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    // A file that did not open reads as empty text, which an empty answer would match, so opening
    // is checked on its own.
    EXPECT_TRUE(in.is_open()) << path;
    EXPECT_EQ(out.c_str(), expected.str()) << path;
  }
  vc_answer_s sql{true, vc_sql_answer, {}};
  vc_answer_s oracle{true, vc_oracle_answer, {}};
  bool sql_present = true;
};

TEST_F(vc_discovery, sql_server_instances_filtered_to_vcenters_database) {
  // Default instance: only instance nodes without a backslash are searched.
  reg(odbc, "Server", "localhost");
  expect_tree("sql_default", "VIM_VCDB", 0, false, true);
  // The user, password and database name given to the vCenter discoverer are not handed on to the
  // SQL Server one; only the address, product and flags are.
  EXPECT_EQ(sql.calls, std::vector<std::string>{"4||||10.0.0.1|0|0|1"});
  // A named instance.
  reg(odbc, "Server", "localhost\\vim_sqlexp");
  // The data source spells the instance in lower case, while the node to be found is
  // SRV1\VIM_SQLEXP.
  expect_tree("sql_named", "VIM_VCDB", 0, false, false);
  // High availability: the system databases beside vCenter's, all locked.
  reg(odbc, "Server", "localhost");
  // A licence server on this host needs more than this value: its licence location must be in the
  // registry too, and the file it names is created below.
  reg(vtc_mng_c::key_64, "LicensePath", "27000@localhost");
  reg("SOFTWARE\\FLEXlm License Manager\\VMware License Server", "License", "C:\\Licenses\\vc.lic");
  put_file("Licenses/vc.lic", "licence");
  expect_tree("sql_ha", "VIM_VCDB", 1, false, false);
  // No database name in the settings: every child of the instance.
  unreg(odbc, "Database");
  // Takes the licence server out again, so that this tree differs from the earlier ones by its
  // missing database name and not by licence files.
  unreg(vtc_mng_c::key_64, "LicensePath");
  expect_tree("sql_every_child", "VIM_VCDB", 0, true, false);
}

TEST_F(vc_discovery, oracle_answers_roots_without_objects_and_the_32_bit_install) {
  oracle_source();
  expect_tree("oracle", "VCORA", 0, false, false);
  // Unlike the SQL Server call, this one passes the user, password and database name through.
  EXPECT_EQ(oracle.calls, std::vector<std::string>{"2|orauser|orapass|VCORA|10.0.0.1|0|0|0"});
  // No database asked: the root with its attributes and nothing below.
  expect_tree("no_db_name", "", 0, false, false);
  // Still one call: with no database name the Oracle discoverer is not asked.
  EXPECT_EQ(oracle.calls.size(), 1u);
  // A database on another host.
  reg(odbc, "ServerName", "dbhost9/VCORA");
  ::unlink(host("ORACLE/ORA10/NETWORK/ADMIN/sqlnet.ora").c_str());
  // With sqlnet.ora gone the host is taken from the service name itself, so dbhost9/VCORA is on
  // dbhost9, and the call count below stays at one.
  expect_tree("remote_db", "VCORA", 0, false, false);
  EXPECT_EQ(oracle.calls.size(), 1u);

  // Installed in the 32-bit view; the key node keeps the 64-bit path.
  ASSERT_EQ(registry_key_c::delete_key("SOFTWARE\\VMware, Inc.\\VMware VirtualCenter\\DB", 8), 0u);
  // The DB subkey had to go first, as Windows deletes only a key without subkeys.
  ASSERT_EQ(registry_key_c::delete_key(vtc_mng_c::key_64, 8), 0u);
  install(vtc_mng_c::key_32);
  reg(vtc_mng_c::key_32, "InstalledVersion", "4.1.0");
  reg(vtc_mng_c::key_32, "InstallPath", "C:\\Program Files (x86)\\VMware\\VirtualCenter Server\\");
  plat::make_dirs(host("Program Files (x86)/VMware/VirtualCenter Server"));
  // InstallPath now points to the x86 directory, so the program has to be there as well for its
  // version to be read.
  std::filesystem::copy_file(host("Program Files/VMware/VirtualCenter Server/vpxd.exe"),
                             host("Program Files (x86)/VMware/VirtualCenter Server/vpxd.exe"));
  put("Program Files (x86)/VMware/VirtualCenter Server/vpxd.exe.mode", "print VMware VirtualCenter 4.1.0\n");
  unreg(vtc_mng_c::key_32, "LicensePath");
  // oracle_source removed this value, and the SQL Server form needs it.
  reg(odbc, "Server", "localhost");
  expect_tree("compat_32", "VIM_VCDB", 0, false, true);
}

TEST_F(vc_discovery, failures_answer_with_their_message) {
  for (const char* golden : {"sql_failed", "sql_absent", "sql_not_a_tree", "no_server", "no_settings", "no_config",
                             "oracle_failed", "kind_other"}) {
    // The cases change shared registry values and members, so each pass writes the installation
    // and both answers again before its single fault goes in.
    install(vtc_mng_c::key_64);
    sql = {true, vc_sql_answer, {}};
    oracle = {true, vc_oracle_answer, {}};
    sql_present = true;
    // A std::string makes the comparisons below go by content; two const char pointers would be
    // compared by address.
    const std::string c = golden;
    if (c == "sql_failed") sql = {false, "no instance", {}};
    if (c == "sql_absent") sql_present = false;
    // The discoverer reports success here, so the failure has to come from parsing the cut-off
    // tree.
    if (c == "sql_not_a_tree") sql.text = "<data";
    // A lone backslash leaves both the server and the instance part empty.
    if (c == "no_server") reg(odbc, "Server", "\\");
    if (c == "no_settings") unreg(std::string(vtc_mng_c::key_64) + "\\DB", "2");
    if (c == "no_config") vpxd("fail");
    // A driver of no known kind: the Oracle form over an empty answer.
    if (c == "kind_other") reg(std::string(vtc_mng_c::key_64) + "\\DB", "4", "");
    // Must follow the install above, which would otherwise put the SQL Server settings back.
    if (c == "oracle_failed") {
      oracle_source();
      oracle = {false, "", {}};
    }
    // The result is false for every case, and the golden file still checks the message written to
    // the stream.
    expect_tree(golden, "VIM_VCDB", 0, false, false, false);
  }
}

}  // namespace
