// vCenter's settings read from and written to the host's registry, the
// Oracle net files and vpxd.exe, and the host reconnection script run by the
// real perl.
#include "application_discovery/vtc_mng.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vtc_world.h"

namespace {

using vtc_settings = vtc_world;

// Walks one fixture through three states: the key in the 64-bit view, then only in the 32-bit
// view, then a system that has no second view. The order matters, as each step builds on the
// registry left by the one before.
TEST_F(vtc_settings, installation_in_either_view_and_its_version_text) {
  vtc_sys_info sys;
  ASSERT_TRUE(vtc_mng_c::get_vCenter_sys_info(sys));
  EXPECT_EQ(sys.installed_version, "5.0.0");
  EXPECT_EQ(sys.is_64, 1);
  EXPECT_EQ(sys.is_compatibility, 0);

  // A version without any digit is refused, yet the text read is still handed back, trimmed: " . "
  // comes out as ".".
  for (const char* version : {"...", "", " . "}) {
    reg(vtc_mng_c::key_64, "InstalledVersion", version);
    vtc_sys_info bad;
    EXPECT_FALSE(vtc_mng_c::get_vCenter_sys_info(bad)) << version;
    EXPECT_EQ(bad.installed_version, std::string(version) == " . " ? "." : version);
  }

  // Only the 32-bit view holds it: every read goes below Wow6432Node.
  ASSERT_EQ(registry_key_c::delete_key("SOFTWARE\\VMware, Inc.\\VMware VirtualCenter\\DB", 8), 0u);
  ASSERT_EQ(registry_key_c::delete_key(vtc_mng_c::key_64, 8), 0u);
  install(vtc_mng_c::key_32);
  reg(vtc_mng_c::key_32, "InstalledVersion", "4.1.0");
  // Differs from the 443 of the default installation, so the value read below shows which key it
  // came from.
  reg(vtc_mng_c::key_32, "HttpsProxyPort", "8443");
  reg(vtc_mng_c::key_32, "LicensePath", "27010@lic32");
  vtc_sys_info compat;
  ASSERT_TRUE(vtc_mng_c::get_vCenter_sys_info(compat));
  EXPECT_EQ(compat.is_compatibility, 1);
  EXPECT_EQ(compat.installed_version, "4.1.0");
  // The key is chosen from the flags filled in by get_vCenter_sys_info, so that call has to come
  // first.
  EXPECT_STREQ(vtc_mng_c::vcenter_key(compat), vtc_mng_c::key_32);
  vtc_config_info config;
  ASSERT_TRUE(vtc_mng_c::read_vcenter_config(config, vtc_mng_c::vcenter_key(compat)));
  EXPECT_EQ(config.https_proxy_port, "8443");
  vtc_ls_settings ls;
  ASSERT_TRUE(vtc_mng_c::get_license_info(ls, vtc_mng_c::vcenter_key(compat)));
  EXPECT_EQ(ls.port + "@" + ls.host, "27010@lic32");

  // A 32-bit system has one view: the key is not there.
  plat::reg_set_64bit_system(false);
  EXPECT_FALSE(vtc_mng_c::get_vCenter_sys_info(compat));
}

TEST_F(vtc_settings, vpxd_version_line_and_its_failures) {
  vtc_config_info config;
  ASSERT_TRUE(vtc_mng_c::read_vcenter_config(config, vtc_mng_c::key_64));
  // This is the whole line printed by vpxd.exe, build number included, and not the registry's
  // InstalledVersion, which is just 5.0.0.
  EXPECT_EQ(config.version, "VMware VirtualCenter 5.0.0 build-455964");
  EXPECT_EQ(config.install_path, install_dir);
  EXPECT_EQ(config.heartbeat_port + "," + config.http_proxy_port + "," + config.https_proxy_port, "902,80,443");

  // A program that fails and one that prints nothing both make the whole read fail, although the
  // registry values are all there.
  for (const char* mode : {"fail", "silent"}) {
    vpxd(mode);
    vtc_config_info failed;
    EXPECT_FALSE(vtc_mng_c::read_vcenter_config(failed, vtc_mng_c::key_64)) << mode;
  }
  // One that never ends is killed at the limit.
  vpxd("hang");
  vtc_config_info hung;
  // The last argument is the time limit; a small one keeps the test short.
  EXPECT_FALSE(vtc_mng_c::read_vcenter_config(hung, vtc_mng_c::key_64, 1));

  // A missing port ends the read with what came before it.
  unreg(vtc_mng_c::key_64, "HttpProxyPort");
  vtc_config_info partial;
  EXPECT_FALSE(vtc_mng_c::read_vcenter_config(partial, vtc_mng_c::key_64));
  // The heartbeat port is read before the HTTP proxy port, so 902 is already stored when the
  // missing value stops the read.
  EXPECT_EQ(partial.heartbeat_port, "902");
  EXPECT_EQ(partial.http_proxy_port, "");
}

TEST_F(vtc_settings, data_source_kinds_servers_and_the_local_rewrite) {
  const std::string nb = netbios();
  // The row with an empty server is built from this name; an empty name would turn it into "\INST"
  // and test something else.
  ASSERT_FALSE(nb.empty());
  const struct {
    const char* driver;  // null: no value "4"
    const char* server;
    // 1 is SQL Server, 2 Oracle, 3 DB2 and 0 any other driver. A missing driver value counts as
    // SQL Server, while an empty one gives 0.
    int32_t kind;
    // For kinds 0 and 3 the server is not looked up: the data source name VCDB stands in its
    // place.
    const char* out_server;
    // The part after the backslash for SQL Server; for DB2 the driver's own text.
    const char* instance;
    // 1 only when a SQL Server name in this table is another host. Kinds 0 and 3 give 0 even with
    // dbhost7 registered.
    uint8_t remote;
    // The read itself writes here: "(local)" becomes "localhost" and this host's NetBIOS name with
    // \INST becomes "localhost\INST", while a remote name stays as it was.
    const char* stored;  // the data source's "Server" afterwards
  } cases[] = {
      {"SQL Native Client", "localhost\\VIM_SQLEXP", 1, "localhost", "VIM_SQLEXP", 0, "localhost\\VIM_SQLEXP"},
      {"sql native CLIENT", "dbhost7", 1, "dbhost7", "", 1, "dbhost7"},
      {"SQL Server Native Client 10.0", "dbhost7\\INST", 1, "dbhost7", "INST", 1, "dbhost7\\INST"},
      {nullptr, "(local)", 1, "localhost", "", 0, "localhost"},
      {"SQL Server", "", 1, "localhost", "INST", 0, "localhost\\INST"},
      {"", "dbhost7", 0, "VCDB", "", 0, "dbhost7"},
      {"IBM DB2 ODBC DRIVER", "dbhost7", 3, "VCDB", "IBM DB2 ODBC DRIVER", 0, "dbhost7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver ? c.driver : "(none)");
    if (c.driver) reg(std::string(vtc_mng_c::key_64) + "\\DB", "4", c.driver);
    else unreg(std::string(vtc_mng_c::key_64) + "\\DB", "4");
    // An empty server stands for this host's NetBIOS name.
    reg(odbc, "Server", *c.server ? c.server : nb + "\\INST");
    vtc_db_settings db;
    ASSERT_TRUE(vtc_mng_c::get_db_info_from_registry(db, vtc_mng_c::key_64));
    EXPECT_EQ(db.kind, c.kind);
    EXPECT_EQ(db.server, c.out_server);
    EXPECT_EQ(db.instance, c.instance);
    EXPECT_EQ(db.remote, c.remote);
    EXPECT_EQ(db.dsn, "VCDB");
    EXPECT_EQ(db.user, "vpxuser");
    EXPECT_EQ(db.password, "stored-secret");
    EXPECT_EQ(reg_text(odbc, "Server"), c.stored);
    if (c.kind == 1) EXPECT_EQ(db.db_name, "VIM_VCDB");
  }
  // The last row left a DB2 driver behind, and the checks below need a SQL Server data source.
  reg(std::string(vtc_mng_c::key_64) + "\\DB", "4", "SQL Native Client");
  unreg(odbc, "Trusted_Connection");
  vtc_db_settings untrusted;
  // Set to 1 beforehand so that the 0 below proves the reader clears the field when the value is
  // absent, and does not just leave it alone.
  untrusted.trusted = 1;
  EXPECT_TRUE(vtc_mng_c::get_db_info_from_registry(untrusted, vtc_mng_c::key_64));
  EXPECT_EQ(untrusted.trusted, 0);

  // The data source only in the 32-bit view is found there.
  ASSERT_EQ(registry_key_c::delete_key(odbc, 8), 0u);
  EXPECT_FALSE(vtc_mng_c::get_db_info_from_registry(untrusted, vtc_mng_c::key_64));
  reg("SOFTWARE\\Wow6432Node\\ODBC\\ODBC.INI\\VCDB", "Server", "dbhost8");
  // The same string is input and output: the data source name goes in and the registry path of its
  // key comes back.
  std::string dsn = "VCDB";
  ASSERT_TRUE(vtc_mng_c::get_odbc_key(dsn));
  EXPECT_EQ(dsn, "SOFTWARE\\Wow6432Node\\ODBC\\ODBC.INI\\VCDB");
  vtc_db_settings in_32;
  ASSERT_TRUE(vtc_mng_c::get_db_info_from_registry(in_32, vtc_mng_c::key_64));
  EXPECT_EQ(in_32.server, "dbhost8");
}

// Default installation turned into an Oracle one whose database host, orahost, can be learned only
// from tnsnames.ora.
class vtc_oracle_settings : public vtc_world {
 protected:
  void SetUp() override {
    vtc_world::SetUp();
    reg(std::string(vtc_mng_c::key_64) + "\\DB", "4", "Oracle in OraDb10g_home1");
    unreg(odbc, "Server");
    // The leading space and lower case are deliberate input: the reader has to trim the path and
    // still find the net files under ORACLE/ORA10.
    reg(odbc, "Driver", " c:\\oracle\\ora10\\bin\\sqora32.dll");
    reg(odbc, "ServerName", "VCORA");
    put_file("ORACLE/ORA10/NETWORK/ADMIN/sqlnet.ora", "NAMES.DEFAULT_DOMAIN = WORLD\r\n");
    put_file("ORACLE/ORA10/NETWORK/ADMIN/tnsnames.ora", tns_text);
  }
  // Holds a comment line, CRLF ends and an entry spread over lines, so that comparing the whole
  // file shows a rewrite touched nothing but the host.
  const std::string tns_text =
      "# vCenter's database\r\nVCORA.WORLD =\r\n  (DESCRIPTION =\r\n    (ADDRESS = (PROTOCOL = TCP)(HOST = orahost)"
      "(PORT = 1521))\r\n  )\r\n";
};

TEST_F(vtc_oracle_settings, the_server_comes_from_the_net_files_and_is_rewritten_there) {
  // The reader completes the service name with sqlnet.ora's default domain;
  // the writer takes it as given, and without an entry of that very name
  // the data source's "ServerName" takes the new server instead.
  const struct {
    const char* service;
    bool tns_rewritten;
  } cases[] = {{"VCORA.WORLD", true}, {"VCORA", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    // Written again on each pass because the first one changes the host in it.
    put_file("ORACLE/ORA10/NETWORK/ADMIN/tnsnames.ora", tns_text);
    reg(odbc, "ServerName", c.service);
    vtc_db_settings db;
    ASSERT_TRUE(vtc_mng_c::get_db_info_from_registry(db, vtc_mng_c::key_64));
    EXPECT_EQ(db.kind, 2);
    // Both spellings lead to the same entry: VCORA is completed to VCORA.WORLD before the lookup,
    // and VCORA.WORLD is found as it is.
    EXPECT_EQ(db.server, "orahost");
    // The instance is the service name as registered, without the completed domain.
    EXPECT_EQ(db.instance, c.service);
    EXPECT_EQ(db.remote, 1);
    EXPECT_EQ(db.db_name, "");

    utl_stream_c error;
    // In the net file only the part before the backslash is used, so the entry gets replica-ora;
    // "ServerName" as the fallback takes the whole text.
    ASSERT_TRUE(vtc_mng_c::set_db_server_info("replica-ora\\ORCL", vtc_mng_c::key_64, error));
    EXPECT_STREQ(error.c_str(), "");
    std::string expected = tns_text;
    // 7 is the length of "orahost"; everything around it must come through unchanged.
    if (c.tns_rewritten) expected.replace(expected.find("orahost"), 7, "replica-ora");
    EXPECT_EQ(content("ORACLE/ORA10/NETWORK/ADMIN/tnsnames.ora"), expected);
    EXPECT_EQ(reg_text(odbc, "ServerName"), c.tns_rewritten ? c.service : "replica-ora\\ORCL");
  }

  // A host that would change the entry is written nowhere.
  put_file("ORACLE/ORA10/NETWORK/ADMIN/tnsnames.ora", tns_text);
  reg(odbc, "ServerName", "VCORA.WORLD");
  utl_stream_c error;
  // The closing parenthesis would end the HOST clause early and the rest would be read as new
  // structure.
  EXPECT_FALSE(vtc_mng_c::set_db_server_info("bad)(host", vtc_mng_c::key_64, error));
  EXPECT_STREQ(error.c_str(), "Error to set db server info.");
  EXPECT_EQ(content("ORACLE/ORA10/NETWORK/ADMIN/tnsnames.ora"), tns_text);
  // A refused host must not reach the fallback either, so both places are compared with their old
  // content.
  EXPECT_EQ(reg_text(odbc, "ServerName"), "VCORA.WORLD");
}

TEST_F(vtc_oracle_settings, without_the_net_files_the_service_name_gives_the_host) {
  ::unlink(host("ORACLE/ORA10/NETWORK/ADMIN/sqlnet.ora").c_str());
  // The slash divides the name: localhost before it is the server, VCORA after it the instance,
  // and localhost counts as not remote.
  reg(odbc, "ServerName", "localhost/VCORA");
  vtc_db_settings db;
  ASSERT_TRUE(vtc_mng_c::get_db_info_from_registry(db, vtc_mng_c::key_64));
  EXPECT_EQ(db.server, "localhost");
  EXPECT_EQ(db.instance, "VCORA");
  EXPECT_EQ(db.remote, 0);
  reg(odbc, "ServerName", "VCORA");
  // With neither sqlnet.ora nor a slash in the name there is nothing to take a host from, and the
  // read fails.
  EXPECT_FALSE(vtc_mng_c::get_db_info_from_registry(db, vtc_mng_c::key_64));

  // The writer falls back to the data source's "ServerName", whole.
  reg(odbc, "ServerName", "dbhost/VCORA");
  utl_stream_c error;
  ASSERT_TRUE(vtc_mng_c::set_db_server_info("newhost\\ORCL", vtc_mng_c::key_64, error));
  EXPECT_EQ(reg_text(odbc, "ServerName"), "newhost\\ORCL");
  // tnsnames.ora is still there with a matching entry for VCORA.WORLD, yet without sqlnet.ora the
  // writer leaves it alone.
  EXPECT_EQ(content("ORACLE/ORA10/NETWORK/ADMIN/tnsnames.ora"), tns_text);
}

TEST_F(vtc_settings, licence_managed_address_port_and_password_setters) {
  // Runs of @ count as one separator, so "@@27001@@lic3@x" splits into 27001, lic3 and x; the
  // first two are port and host and the third is ignored. A single part, as in " lic2 ", is the
  // host, trimmed, with an empty port.
  const struct {
    const char* value;  // null: absent
    uint8_t configured;
    const char* port;
    const char* host;
    uint8_t remote;
  } cases[] = {
      {"27000@lic1", 1, "27000", "lic1", 1},
      {" lic2 ", 1, "", "lic2", 1},
      {"@@27001@@lic3@x", 1, "27001", "lic3", 1},
      {"", 0, "", "", 0},
      {nullptr, 0, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    if (c.value) reg(vtc_mng_c::key_64, "LicensePath", c.value);
    else unreg(vtc_mng_c::key_64, "LicensePath");
    vtc_ls_settings ls;
    // True even when the value is empty or absent: having no licence server is a valid answer,
    // reported through configured.
    ASSERT_TRUE(vtc_mng_c::get_license_info(ls, vtc_mng_c::key_64));
    EXPECT_EQ(ls.configured, c.configured);
    EXPECT_EQ(ls.port, c.port);
    EXPECT_EQ(ls.host, c.host);
    EXPECT_EQ(ls.remote, c.remote);
  }
  // On this host the licence location is read, in standard form.
  reg(vtc_mng_c::key_64, "LicensePath", "27000@localhost");
  vtc_ls_settings local;
  // A local licence server needs its licence location, and that key is not written until the next
  // step. A remote one in the table above succeeded without it.
  EXPECT_FALSE(vtc_mng_c::get_license_info(local, vtc_mng_c::key_64));
  reg("SOFTWARE\\FLEXlm License Manager\\VMware License Server", "License", "C:\\Licenses\\\\vc\\");
  plat::make_dirs(host("Licenses/vc"));
  ASSERT_TRUE(vtc_mng_c::get_license_info(local, vtc_mng_c::key_64));
  EXPECT_EQ(local.remote, 0);
  EXPECT_EQ(local.license_path, "C:/Licenses/vc");
  EXPECT_EQ(local.is_dir, 1);

  utl_stream_c error;
  const std::string key = vtc_mng_c::key_64;
  EXPECT_TRUE(vtc_mng_c::set_managed_ip("10.9.9.9", key, error));
  std::string address;
  EXPECT_TRUE(vtc_mng_c::get_managed_ip(address, key));
  EXPECT_EQ(address, "10.9.9.9");
  // An empty text removes the value instead of storing an empty one. Doing it again below still
  // succeeds, so the setter can be repeated.
  EXPECT_TRUE(vtc_mng_c::set_managed_ip("", key, error));
  EXPECT_EQ(reg_text(key, "managedIP"), "(absent)");
  EXPECT_TRUE(vtc_mng_c::set_managed_ip("", key, error));
  EXPECT_TRUE(vtc_mng_c::set_license_info("", key, error));
  EXPECT_EQ(reg_text(key, "LicensePath"), "(absent)");
  // The licence setter follows the same rule: removing what is already gone is no error.
  EXPECT_TRUE(vtc_mng_c::set_license_info("", key, error));
  EXPECT_TRUE(vtc_mng_c::set_license_info("27000@lic9", key, error));
  EXPECT_EQ(reg_text(key, "LicensePath"), "27000@lic9");
  EXPECT_TRUE(vtc_mng_c::set_web_access_port("9443", key, error));
  EXPECT_TRUE(vtc_mng_c::get_web_access_port(address, key));
  EXPECT_EQ(address, "9443");
  EXPECT_TRUE(vtc_mng_c::set_db_password("new-secret", key, error));
  EXPECT_EQ(reg_text(key + "\\DB", "3"), "new-secret");
  // One stream served all the setters above; it stays empty because text is added only on failure.
  EXPECT_STREQ(error.c_str(), "");

  // A key that cannot be written: each setter's own text.
  const std::string missing = "SOFTWARE\\Nowhere\\VMware VirtualCenter";
  EXPECT_FALSE(vtc_mng_c::set_managed_ip("1.2.3.4", missing, error));
  EXPECT_FALSE(vtc_mng_c::set_web_access_port("1", missing, error));
  EXPECT_FALSE(vtc_mng_c::set_db_password("p", missing, error));
  EXPECT_FALSE(vtc_mng_c::set_license_info("1@h", missing, error));
  // Each failing setter appends its text without a separator, so the messages stand in the order
  // of the calls above.
  EXPECT_STREQ(error.c_str(),
               "Error to set managed IP.Error to set web access port.Error to set db password."
               "Error to set license server info.");
  // Without this the old messages would hide whether the next failure adds any text.
  error.truncate(0);
  // Neither DB2 nor another kind has a server to set.
  reg(key + "\\DB", "4", "IBM DB2");
  // Fails silently: false with no message, unlike the setters above, so a caller cannot rely on
  // the text alone.
  EXPECT_FALSE(vtc_mng_c::set_db_server_info("h", key, error));
  EXPECT_STREQ(error.c_str(), "");
  reg(key + "\\DB", "4", "SQL Native Client");
  // For SQL Server the server and instance are stored whole in the data source's "Server", with no
  // net file involved.
  EXPECT_TRUE(vtc_mng_c::set_db_server_info("replica\\VIM_SQLEXP", key, error));
  EXPECT_EQ(reg_text(odbc, "Server"), "replica\\VIM_SQLEXP");
}

TEST_F(vtc_settings, the_managed_address_from_vpxd_cfg_before_the_key) {
  std::string address;
  // At this point the address comes from the registry key, whose default is 10.0.0.9.
  EXPECT_TRUE(vtc_mng_c::get_real_managed_ip(address, vtc_mng_c::key_64));
  EXPECT_EQ(address, "10.0.0.9");
  put_file("ProgramData/Application Data/VMware/VMware VirtualCenter/vpxd.cfg",
           "<!-- vpxd -->\r\n<config>\r\n<vpxd><managedip>192.0.2.4</managedip></vpxd>\r\n</config>\r\n");
  EXPECT_TRUE(vtc_mng_c::get_managed_ip_from_cfg(address));
  EXPECT_EQ(address, "192.0.2.4");
  // The element is found as the root too, not only nested inside config and vpxd.
  put_file("ProgramData/Application Data/VMware/VMware VirtualCenter/vpxd.cfg", "<managedip>192.0.2.5</managedip>");
  EXPECT_TRUE(vtc_mng_c::get_real_managed_ip(address, vtc_mng_c::key_64));
  EXPECT_EQ(address, "192.0.2.5");
  put_file("ProgramData/Application Data/VMware/VMware VirtualCenter/vpxd.cfg", "<config><x/></config>");
  // A readable file without the element counts as a failure of this function, and
  // get_real_managed_ip then falls back to the key.
  EXPECT_FALSE(vtc_mng_c::get_managed_ip_from_cfg(address));
  EXPECT_TRUE(vtc_mng_c::get_real_managed_ip(address, vtc_mng_c::key_64));
  EXPECT_EQ(address, "10.0.0.9");
}

class vtc_reconnect : public vtc_world {
 protected:
  void SetUp() override {
    vtc_world::SetUp();
    // The script is looked up relative to the program's directory; with that set to haengine below
    // the root, the HostReconnect.pl written into the root is the one that runs.
    ASSERT_TRUE(mix_n::reset_exe_dir(plat::utf8_to_utf16(_root + "/haengine").c_str()));
    // Stands in for the real script: it writes its arguments to args.txt beside itself, one per
    // line. $ARGV[3] is the value after --userid, so the user "refused" selects the failing
    // branch.
    std::ofstream(_root + "/HostReconnect.pl")
        << "use File::Basename;\n"
           "open(my $f, '>', dirname($0) . '/args.txt') or die;\n"
           "print $f join(\"\\n\", @ARGV);\n"
           "close($f);\n"
           "if ($ARGV[3] eq 'refused') { print \"cannot log in\\n\"; print \"as refused\\n\"; exit 1; }\n"
           "print \"2 hosts reconnected\\n\";\n"
           "exit 0;\n";
  }
  void TearDown() override {
    vtc_world::TearDown();
    // Back to the program's own place.
    mix_n::reset_exe_dir(plat::utf8_to_utf16(plat::host_root() + "/" + plat::program_file_name()).c_str());
  }
  // The script joins with line feeds and adds none at the end, so the text ends with the password
  // itself.
  std::string args() {
    std::ifstream in(_root + "/args.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(vtc_reconnect, the_script_gets_its_arguments_apart_and_the_trace_a_mask) {
  std::string out = "left over";
  // No Perl is registered yet, so the call fails, and the old content of out is cleared all the
  // same.
  EXPECT_FALSE(vtc_mng_c::reconnect_hosts("U", "P", out));
  EXPECT_EQ(out, "");

  // The spaces around the path must be trimmed before the program can be started.
  reg("SOFTWARE\\Perl", "BinDir", " /usr/bin/perl ");
  // A space, both kinds of quote, $HOME and a semicolon: a shell would split, expand or cut this
  // text, so its arrival unchanged shows that each argument is passed on its own.
  const std::string password = "p w'\"$HOME;x";
  {
    trace_capture_c trace;
    // Debug tracing must be on for both files; otherwise the command line might not be traced and
    // the missing password would prove nothing.
    for (const char* rule : {"File exec.cpp +debug", "File vtc_mng.cpp +debug"}) {
      char buf[512];
      size_t size = sizeof buf;
      ASSERT_TRUE(zktr_parse_buffer(buf, size, rule)) << buf;
    }
    ASSERT_TRUE(vtc_mng_c::reconnect_hosts("admin user", password, out));
    EXPECT_TRUE(trace.holds("Executing [")) << trace.text();
    // Checking for the mask first shows that the command was traced, which gives the absence of
    // the password its meaning.
    EXPECT_TRUE(trace.holds("--password ********")) << trace.text();
    EXPECT_FALSE(trace.holds(password)) << trace.text();
  }
  // The script prints a bare line feed; the captured output comes back with CRLF.
  EXPECT_EQ(out, "2 hosts reconnected\r\n");
  EXPECT_EQ(args(), "--service_url\nhttps://localhost/sdk/vimService\n--userid\nadmin user\n--password\n" + password);

  // Exit code 1 makes the call false, but the script's own output is still returned to explain
  // why.
  EXPECT_FALSE(vtc_mng_c::reconnect_hosts("refused", "P", out));
  EXPECT_EQ(out, "cannot log in\r\nas refused\r\n");
}

TEST_F(vtc_settings, no_password_reaches_the_trace) {
  // The capture opens before both calls, so it covers the read of the stored password as well as
  // the write of the new one.
  trace_capture_c trace;
  vtc_db_settings db;
  ASSERT_TRUE(vtc_mng_c::get_db_info_from_registry(db, vtc_mng_c::key_64));
  utl_stream_c error;
  EXPECT_TRUE(vtc_mng_c::set_db_password("new-secret", vtc_mng_c::key_64, error));
  EXPECT_FALSE(trace.holds("stored-secret"));
  EXPECT_FALSE(trace.holds("new-secret"));
}

}  // namespace
