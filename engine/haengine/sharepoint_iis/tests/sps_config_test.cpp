// The SharePoint configuration steps against a host of their own: the
// registry's installation, the tools as real child processes (sp_tool
// installed as psconfig.exe and stsadm.exe), the farm file they change, the
// IIS metabase, the service stand-in and the cache folders below drive C.
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utl/message_store.h"
#include "env_scope.h"
#include "iis_world.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "sharepoint_iis/config_managers.h"
#include "sharepoint_iis/sps_support.h"
#include "spfarm/spfarm.h"
#include "trace_capture_scope.h"
#include "utl/message.h"
#include "wait_for.h"

namespace {

// The trailing back slash lets a version be appended directly: "14.0" gives the key "...\Web
// Server Extensions\14.0", and "\WSS" or "\Secure\ConfigDB" is then added behind it.
const std::string sps_cfg_key = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\";

// Each test works on a host folder of its own. A Windows path in the registry and a relative path
// given to host() name the same place: "C:\SP" and "SP" are one folder, so tools copied to
// "SP/Bin" are what the code finds through "Location".
class sps_config : public iis_world {
 protected:
  // The message table must be loaded before any test runs, because expected error texts such as
  // EG00346 are looked up in it rather than spelled out.
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    iis_world::SetUp();
    // The tools read the farm and the registry of this host.
    _env.emplace(plat::host_root_env, _root.c_str());
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
  }
  // Runs in the reverse order of SetUp. One test also calls this pair by hand to get a fresh host
  // halfway through, so TearDown has to leave the fixture ready for another SetUp.
  void TearDown() override {
    _env.reset();
    iis_world::TearDown();
  }
  // Optional, so that the variable can be set once the base has run its SetUp and taken back
  // before the base's TearDown.
  std::optional<env_scope_c> _env;
  // Writes one string value below HKEY_LOCAL_MACHINE's paths as the tests spell them, in UTF-16. A
  // failed assertion here ends only this helper, and the calling test goes on.
  static void reg(const std::string& key, const std::string& name, const std::string& value) {
    const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
    // The size is in bytes and counts the terminating null: "WFE" has 3 characters, so 2 * (3 + 1)
    // = 8.
    ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))));
  }
  // SharePoint of version "12.0" or "14.0" at C:\SP with its two tools.
  void install(const std::string& version, const std::string& role = "WFE") {
    reg(sps_cfg_key + version, "Location", "C:\\SP");
    reg(sps_cfg_key + version + "\\WSS", "ServerRole", role);
    for (const char* tool : {"psconfig.exe", "stsadm.exe"}) tool_at("SP/Bin/" + std::string(tool));
  }
  void tool_at(const std::string& rel) {
    plat::make_dirs(std::filesystem::path(host(rel)).parent_path().string());
    // Overwriting lets a test install again where a tool already lies.
    std::filesystem::copy_file(SP_TOOL_PATH, host(rel), std::filesystem::copy_options::overwrite_existing);
  }
  // The script lies beside the tool under the tool's full name, as in "psconfig.exe.script", so
  // the two tools are told separately what to do. Each call replaces the previous script entirely.
  void script(const std::string& rel, const std::string& text) { file(rel + ".script", text); }
  void file(const std::string& rel, const std::string& text) {
    plat::make_dirs(std::filesystem::path(host(rel)).parent_path().string());
    std::ofstream(host(rel), std::ios::binary) << text;
  }
  // The tool adds one line per run, with the arguments parted by tabs. The file grows over runs,
  // so a test that wants to see only the next run removes it first.
  std::string argv_of(const std::string& rel) { return content(rel + ".argv"); }
  // A golden file that cannot be opened yields an empty text, which then fails the comparison with
  // the recorded arguments.
  static std::string golden(const char* name) {
    std::ifstream in(std::string(SPS_CONFIG_DATA) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(sps_config, the_installation_from_the_registry) {
  sps_config_c none;
  EXPECT_FALSE(none.initialize());
  // The 12.0 entry has only a Location, without role or tools, while 14.0 is complete. Version 2,
  // which stands for 14.0, must be chosen although 12.0 is present too.
  reg(sps_cfg_key + "12.0", "Location", "C:\\SP12\\");
  install("14.0", "wfe");
  EXPECT_EQ(get_sharepoint_version(), 2);
  sps_config_c c;
  ASSERT_TRUE(c.initialize());
  EXPECT_EQ(c.version(), 2);
  EXPECT_TRUE(c.is_wfe());
  EXPECT_FALSE(c.is_single_server());
  // "C:\SP" has no trailing back slash.
  EXPECT_EQ(c.stsadm_path(), "C:\\SP\\Bin\\stsadm.exe");
  EXPECT_EQ(c.psconfig_path(), "C:\\SP\\Bin\\psconfig.exe");
  EXPECT_FALSE(c.is_farm_configured());
  // Written after initialize() on purpose: the same object answers false before and true after, so
  // the farm's state is read from the registry at each call and not remembered.
  reg(sps_cfg_key + "14.0\\Secure\\ConfigDB", "dsn", "Data Source=SQL1;Initial Catalog=Cfg");
  EXPECT_TRUE(c.is_farm_configured());

  const struct {
    const char* role;
    const char* name;
  } roles[] = {{"wFe", "Web front-end server"}, {"SingleServer", "Stand-alone server"},
               {"APPLICATION", "Application server"}, {"", "Application server"}};
  for (const auto& r : roles) {
    // The caller owns the returned stream, hence the unique_ptr.
    std::unique_ptr<utl_stream_c> name(sps_config_c::get_server_role_display_name(r.role));
    EXPECT_STREQ(name->c_str(), r.name) << r.role;
  }

  // The return value and the out parameter are checked separately. "" and "2" succeed with premium
  // false, whereas "0" and a missing value return false with out still holding the true it started
  // with.
  const struct {
    const char* value;  // null: no value
    bool result, premium;
  } premium[] = {{"1", true, true}, {"0", false, true}, {"", true, false}, {"2", true, false}, {nullptr, false, true}};
  for (const auto& p : premium) {
    if (p.value) reg("SOFTWARE\\Microsoft\\Office Server\\14.0", "OfficeServerPremium", p.value);
    else reg("SOFTWARE\\Microsoft\\Office Server\\12.0", "OfficeServerPremium", "1");  // the other version's
    bool out = true;
    sps_config_c q;
    ASSERT_TRUE(q.initialize());
    // The row before left "2" under 14.0, so it has to be deleted here. Only the 12.0 value
    // remains then, and the false result shows that the other version's value is not used in its
    // place.
    if (!p.value) {
      plat::hkey_t k = nullptr;
      ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Office Server\\14.0",
                                   plat::KEY_ALL_ACCESS, &k), 0u);
      plat::reg_delete_value(k, u"OfficeServerPremium");
      plat::reg_close_key(k);
    }
    EXPECT_EQ(q.query_office_server_premium(out), p.result) << (p.value ? p.value : "none");
    EXPECT_EQ(out, p.premium) << (p.value ? p.value : "none");
  }

  // Roles the installation may not have, and a Location without its tools.
  for (const char* bad : {"Cluster", ""}) {
    reg(sps_cfg_key + "14.0\\WSS", "ServerRole", bad);
    sps_config_c b;
    EXPECT_FALSE(b.initialize()) << bad;
  }
  // A valid role, in capitals, is put back so that the missing psconfig.exe is the only reason
  // left for initialize() to fail.
  reg(sps_cfg_key + "14.0\\WSS", "ServerRole", "SINGLESERVER");
  std::filesystem::remove(host("SP/Bin/psconfig.exe"));
  sps_config_c missing;
  EXPECT_FALSE(missing.initialize());
  // The tool paths are filled in even when initialize() fails.
  EXPECT_EQ(missing.stsadm_path(), "C:\\SP\\Bin\\stsadm.exe");
}

// What a failed run reports: standard output before standard error, else the
// unknown reason; a run with exit code 0 that was stopped fails.
TEST_F(sps_config, tool_runs_judged_by_exit_code_and_output) {
  install("14.0");
  sps_config_c c;
  ASSERT_TRUE(c.initialize());
  const std::string unknown = message_c("EG00346").text();
  const struct {
    const char* script;
    bool ok;
    const char* err;      // what the error stream then holds
    const char* traced;   // a part of the trace
  } cases[] = {
      {"out first\n\nout second\nerr hidden\nexit 3\n", false, "first\nsecond",
       "Configuration is failed. Output info:"},
      {"err e1\nerr e2\nexit 1\n", false, "e1\ne2", "Configuration is failed. Error info:"},
      {"exit 1\n", false, unknown.c_str(), "Configuration is failed. Unknown error."},
      {"out before the kill\nkill\n", false, "before the kill", "Output info"},
      {"out fine\nexit 0\n", true, "kept", ""},
  };
  // In the first case both streams carry text, and only standard output reaches the error stream,
  // as "first\nsecond". The killed run fails too and reports what it had printed before.
  for (const auto& t : cases) {
    script("SP/Bin/psconfig.exe", t.script);
    exec_c run(c.psconfig_path().c_str());
    exec_c::quoted_args_c args(c.psconfig_path().c_str());
    args.add_argument("-cmd", false);
    utl_stream_c err;
    // Text put in beforehand tells the two outcomes apart: a failed run replaces it, a successful
    // one leaves "kept" untouched.
    err << "kept";
    trace_capture_c trace;
    EXPECT_EQ(c._execute_and_wait(run, args, 60, &err), t.ok) << t.script;
    EXPECT_STREQ(err.c_str(), t.err) << t.script;
    EXPECT_TRUE(trace.holds(t.traced)) << t.script << trace.text();
  }

  // Ended from outside while it runs.
  std::filesystem::remove(host("SP/Bin/psconfig.exe.argv"));
  // The tool would sleep for 30000 ms, long enough to be stopped from the other thread. The old
  // argv file is gone by now, so its return shows that the tool has started.
  script("SP/Bin/psconfig.exe", "delay_ms 30000\n");
  {
    exec_c run(c.psconfig_path().c_str());
    exec_c::quoted_args_c args(c.psconfig_path().c_str());
    utl_stream_c err;
    // The thread holds run by reference and waits for the argv file before it terminates the tool,
    // since there is nothing to stop earlier.
    std::thread stopper([&] {
      ha_test::wait_for([&] { return exists(host("SP/Bin/psconfig.exe.argv")); });
      run.terminate_now();
    });
    // EXPECT and not ASSERT: returning before the join would destroy a running std::thread, which
    // ends the whole process.
    EXPECT_FALSE(c._execute_and_wait(run, args, 60, &err));
    stopper.join();
    EXPECT_STREQ(err.c_str(), unknown.c_str());
  }

  // Past its time the tool is stopped with what it started.
  std::filesystem::remove(host("SP/Bin/psconfig.exe.argv"));
  // The tool starts a child of its own and then sleeps far beyond the limit of 1 given below, so
  // the run can end only by being stopped.
  script("SP/Bin/psconfig.exe", "child\ndelay_ms 60000\n");
  {
    exec_c run(c.psconfig_path().c_str());
    exec_c::quoted_args_c args(c.psconfig_path().c_str());
    utl_stream_c err;
    EXPECT_FALSE(c._execute_and_wait(run, args, 1, &err));
    EXPECT_STREQ(err.c_str(), unknown.c_str());
  }
  // The tool left the child's process id in this file. std::stoi throws if the text holds no
  // number.
  const pid_t child = std::stoi(content("SP/Bin/psconfig.exe.child"));
  // A process that is gone has no stat file, so the read fails and the wait ends. State "Z" counts
  // as ended as well: the process is dead and merely not yet collected by its parent. The three
  // reads rely on a process name without spaces, because a space would shift the state to a later
  // field.
  EXPECT_TRUE(ha_test::wait_for([&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  })) << "the tool's child still runs";
  ::kill(child, SIGKILL);

  // A missing tool fails at the start.
  std::filesystem::remove(host("SP/Bin/psconfig.exe"));
  exec_c run(c.psconfig_path().c_str());
  exec_c::quoted_args_c args(c.psconfig_path().c_str());
  utl_stream_c err;
  EXPECT_FALSE(c._execute_and_wait(run, args, 60, &err));
  EXPECT_STREQ(err.c_str(), unknown.c_str());
}

// The farm has MASTER as its sole member, so a server that joins or leaves shows directly in the
// list of names. The same record serves both SharePoint versions.
spfarm::farm_s sps_cfg_farm() {
  spfarm::farm_s f;
  f.id = "farm-1";
  f.version[0] = 14;
  f.servers = {{"MASTER", 3}};
  f.services = {{"MASTER", 0x6}};
  f.root.type = 1;
  f.root.name = "Farm";
  return f;
}

// Reads the farm file back from the host, so it shows what the tools really changed. The check is
// an EXPECT because a fatal assertion cannot be used in a function that returns a value.
std::vector<std::string> sps_cfg_servers() {
  spfarm::farm_s f;
  std::string why;
  EXPECT_TRUE(spfarm::load_farm(&f, &why)) << why;
  std::vector<std::string> names;
  for (const auto& s : f.servers) names.push_back(s.name);
  return names;
}

// Every membership step's arguments against the golden lists, and the farm
// as the tool was told to change it.
TEST_F(sps_config, farm_membership_runs_the_tools_as_told) {
  for (const char* version : {"14.0", "12.0"}) {
    SCOPED_TRACE(version);
    // The second round needs a new host. With the keys of 14.0 still in place that version would
    // be found again, and the argv files would still hold the first round's runs.
    if (std::string(version) == "12.0") {
      TearDown();
      SetUp();
    }
    install(version);
    plat::make_dirs(_root + "/spfarm");
    std::ofstream(spfarm::farm_file()) << spfarm::farm_text(sps_cfg_farm());
    // The tool acts as the server REPLICA, which is why connecting adds that name and
    // disconnecting removes it.
    script("SP/Bin/psconfig.exe", "host REPLICA\n");
    sps_config_c c;
    ASSERT_TRUE(c.initialize());
    sps_farm_config_s farm;
    // Blanks in the instance, the password and the passphrase test the quoting: each must arrive
    // at the tool as one argument.
    farm.db_inst = "SQL 1/SHARE";
    farm.config_db = "SharePoint_Config";
    farm.farm_user = "DOM\\farm";
    farm.farm_pwd = "pw farm";
    farm.passphrase = "pass phrase";
    farm.admin_port = 2080;
    farm.use_kerberos = 1;

    ASSERT_TRUE(c.connect_to_farm(farm));
    EXPECT_EQ(sps_cfg_servers(), (std::vector<std::string>{"MASTER", "REPLICA"}));
    ASSERT_TRUE(c.disconnect_farm());
    EXPECT_EQ(sps_cfg_servers(), (std::vector<std::string>{"MASTER"}));
    ASSERT_TRUE(c.configure_standalone(farm));
    // These fields are set only now, so configure_standalone runs once without and once with an
    // SQL login in the record.
    farm.admin_db = "Admin_Content";
    farm.sql_auth = 1;
    farm.db_user = "sa";
    farm.db_pwd = "db pw";
    ASSERT_TRUE(c.create_new_farm(farm));
    // A new farm replaces the old record: MASTER is gone and the creating server is the only
    // member.
    EXPECT_EQ(sps_cfg_servers(), (std::vector<std::string>{"REPLICA"}));
    ASSERT_TRUE(c.configure_standalone(farm));
    ASSERT_TRUE(c.create_central_admin(farm));
    farm.use_kerberos = 0;
    ASSERT_TRUE(c.create_central_admin(farm));
    ASSERT_TRUE(c.create_central_admin());
    // The order of the steps matters, as every psconfig run adds a line and the whole text is
    // compared with the golden file. register_wss_writer is the one that goes through stsadm.
    for (bool (sps_config_c::*step)() : {&sps_config_c::install_services, &sps_config_c::secure_resources,
                                          &sps_config_c::install_features, &sps_config_c::_provision_service,
                                          &sps_config_c::install_appcontent, &sps_config_c::install_helpcollections,
                                          &sps_config_c::register_wss_writer})
      EXPECT_TRUE((c.*step)());
    // The second character tells the versions apart: '4' in "14.0", '2' in "12.0".
    const std::string v = version[1] == '4' ? "14" : "12";
    EXPECT_EQ(argv_of("SP/Bin/psconfig.exe"), golden(("psconfig_" + v + ".txt").c_str()));
    EXPECT_EQ(argv_of("SP/Bin/stsadm.exe"), "-o\tregisterwsswriter\n");

    // The site through the system's own tools: appcmd; the script host runs
    // no IIS 6 administration script on this host.
    if (v == "14") {
      tool_at("Windows/system32/inetsrv/appcmd.exe");
      ASSERT_TRUE(c._remove_central_admin_site());
      EXPECT_EQ(argv_of("Windows/system32/inetsrv/appcmd.exe"), "delete\tsite\tSharePoint Central Administration v4\n");
    } else {
      tool_at("Windows/system32/cscript.exe");
      EXPECT_FALSE(c._remove_central_admin_site());
      EXPECT_FALSE(exists(host("Windows/system32/cscript.exe.argv")));
    }

    // Central Administration's port as the tool wrote it.
    reg(sps_cfg_key + version + "\\Secure\\ConfigDB", "dsn", "Data Source=SQL1;Initial Catalog=Cfg");
    sps_farm_config_s read;
    ASSERT_TRUE(c.query_farm_config(read));
    EXPECT_EQ(read.admin_port, 2080);
    EXPECT_EQ(read.server, c.host_name());
  }
}

// The connection is tried again without the install check only after it
// failed; the secrets never reach the trace.
TEST_F(sps_config, connect_retries_once_and_keeps_secrets_out_of_the_trace) {
  install("14.0");
  sps_config_c c;
  ASSERT_TRUE(c.initialize());
  sps_farm_config_s farm;
  farm.db_inst = "SQL1";
  farm.config_db = "Cfg";
  farm.passphrase = "s3cret-phrase";
  farm.sql_auth = 1;
  farm.db_user = "sa";
  farm.db_pwd = "db-s3cret";
  // Both runs echo their arguments and fail.
  script("SP/Bin/psconfig.exe", "echo\nout the farm refused\nexit 1\n");
  {
    trace_capture_c trace;
    EXPECT_FALSE(c.connect_to_farm(farm));
    EXPECT_TRUE(trace.holds("the farm refused")) << trace.text();
    // "s3cret" is part of both the passphrase and the database password, so one search covers
    // both. The tool echoes its arguments, so the captured output has to be masked along with the
    // command line.
    EXPECT_FALSE(trace.holds("s3cret")) << trace.text();
  }
  // The tool itself receives the secrets in full. The second line repeats the first and adds only
  // the arguments that skip the install check.
  EXPECT_EQ(argv_of("SP/Bin/psconfig.exe"),
            "-cmd\tconfigdb\t-connect\t-server\tSQL1\t-database\tCfg\t-passphrase\ts3cret-phrase\t-dbuser\tsa\t"
            "-dbpassword\tdb-s3cret\n"
            "-cmd\tconfigdb\t-connect\t-server\tSQL1\t-database\tCfg\t-passphrase\ts3cret-phrase\t-dbuser\tsa\t"
            "-dbpassword\tdb-s3cret\t-cmd\tinstallcheck\t-noinstallcheck\n");
  std::filesystem::remove(host("SP/Bin/psconfig.exe.argv"));
  script("SP/Bin/psconfig.exe", "exit 0\n");
  EXPECT_TRUE(c.connect_to_farm(farm));
  EXPECT_EQ(argv_of("SP/Bin/psconfig.exe"),
            "-cmd\tconfigdb\t-connect\t-server\tSQL1\t-database\tCfg\t-passphrase\ts3cret-phrase\t-dbuser\tsa\t"
            "-dbpassword\tdb-s3cret\n");
  // The first fails, the second passes.
  std::filesystem::remove(host("SP/Bin/psconfig.exe.argv"));
  // "next" parts the script by runs: the first run exits with 1, the retry with 0, and the
  // connection as a whole succeeds.
  script("SP/Bin/psconfig.exe", "exit 1\nnext\nexit 0\n");
  EXPECT_TRUE(c.connect_to_farm(farm));
  const std::string runs = argv_of("SP/Bin/psconfig.exe");
  // Each run ends its line with a line feed, so the count of line feeds is the number of runs.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2);
  // A command line that cannot hold every argument is not run at all.
  std::filesystem::remove(host("SP/Bin/psconfig.exe.argv"));
  // A database name of 5000 characters is more than the command line takes. The missing argv file
  // below shows that no shortened command was started.
  farm.config_db.assign(5000, 'c');
  EXPECT_FALSE(c.connect_to_farm(farm));
  EXPECT_FALSE(exists(host("SP/Bin/psconfig.exe.argv")));
}

// The farm record from the registry: the DSN's parts by name without regard
// to case, the ids, Central Administration's port from its URL.
TEST_F(sps_config, farm_record_from_the_registry) {
  install("14.0");
  reg(sps_cfg_key + "14.0\\Secure\\ConfigDB", "Id", "{farm-guid}");
  reg(sps_cfg_key + "14.0", "ServerId", "{server-guid}");
  sps_config_c c;
  ASSERT_TRUE(c.initialize());
  // In the second row the password is "a=b", so a part is split at its first '=' only, and the
  // user name switches sql_auth to 1. Empty parts such as ";;==;" are passed over. A URL without a
  // port, or with one out of range like 99999999, gives port 0 and is no failure. Without a data
  // source and catalog the query fails, yet port 80 is still filled in.
  const struct {
    const char* dsn;
    const char* url;
    bool ok;
    const char *db_inst, *config_db;
    int32_t sql_auth;
    const char *db_user, *db_pwd;
    int32_t port;
  } cases[] = {
      {"Data Source=SQL01\\SHAREPOINT;Initial Catalog=SharePoint_Config;Integrated Security=True;Enlist=False",
       "http://sp1:2080/", true, "SQL01\\SHAREPOINT", "SharePoint_Config", 0, "", "", 2080},
      {"data source=SQL2;INITIAL CATALOG=Cfg;User ID=sa;Password=a=b;Pooling=x", "http://sp1/", true, "SQL2", "Cfg", 1,
       "sa", "a=b", 0},
      {"Data Source=SQL2;;==;Initial Catalog=Cfg", "", true, "SQL2", "Cfg", 0, "", "", 0},
      {"Data Source=SQL2;Initial Catalog=Cfg", "http://sp1:99999999/", true, "SQL2", "Cfg", 0, "", "", 0},
      {"Enlist=False", "http://sp1:80", false, "", "", 0, "", "", 80},
  };
  for (const auto& t : cases) {
    reg(sps_cfg_key + "14.0\\Secure\\ConfigDB", "dsn", t.dsn);
    reg(sps_cfg_key + "14.0\\WSS", "CentralAdministrationURL", t.url);
    sps_farm_config_s f;
    // The registry holds no farm user, so the query must leave the caller's value alone.
    f.farm_user = "kept";
    EXPECT_EQ(c.query_farm_config(f), t.ok) << t.dsn;
    EXPECT_EQ(f.db_inst, t.db_inst) << t.dsn;
    EXPECT_EQ(f.config_db, t.config_db) << t.dsn;
    EXPECT_EQ(f.sql_auth, t.sql_auth) << t.dsn;
    EXPECT_EQ(f.db_user, t.db_user) << t.dsn;
    EXPECT_EQ(f.db_pwd, t.db_pwd) << t.dsn;
    EXPECT_EQ(f.admin_port, t.port) << t.url;
    EXPECT_EQ(f.farm_id, "{farm-guid}");
    EXPECT_EQ(f.server_id, "{server-guid}");
    EXPECT_EQ(f.server, c.host_name());
    EXPECT_EQ(f.farm_user, "kept");
  }
}

TEST_F(sps_config, central_administration_site_removed_by_name) {
  // With IIS 6 the sites live in the metabase, and the removal is checked there.
  version(6, 0);
  // Version 1 belongs to the site named "v3" and version 2 to "v4". The site is found by its
  // ServerComment, not by its number.
  const struct {
    int32_t version;
    const char* gone;
    const char* kept;
  } cases[] = {{1, "/LM/W3SVC/2", "/LM/W3SVC/3"}, {2, "/LM/W3SVC/3", "/LM/W3SVC/2"}};
  for (const auto& t : cases) {
    // Written anew for each row, which brings back the site removed by the row before.
    metabase({{"/LM/W3SVC", "IIsWebService", {}},
              {"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "Default Web Site"}}},
              {"/LM/W3SVC/2", "IIsWebServer", {{"ServerComment", "SharePoint Central Administration v3"}}},
              {"/LM/W3SVC/3", "IIsWebServer", {{"ServerComment", "SharePoint Central Administration v4"}}}});
    EXPECT_TRUE(sps_config_c::remove_central_admin_site(t.version));
    EXPECT_EQ(loaded().find(t.gone), nullptr) << t.version;
    EXPECT_NE(loaded().find(t.kept), nullptr) << t.version;
    EXPECT_NE(loaded().find("/LM/W3SVC/1"), nullptr);
    // None left to remove is no failure.
    EXPECT_TRUE(sps_config_c::remove_central_admin_site(t.version));
  }
}

// Sets both the access and the modification time, in seconds since 1970. It also works on folders,
// whose time decides which one counts as the newest.
void sps_cfg_age(const std::string& path, time_t when) {
  struct utimbuf t{when, when};
  ASSERT_EQ(::utime(path.c_str(), &t), 0) << path;
}

TEST_F(sps_config, cache_reset_in_the_newest_folder_with_the_timer_stopped) {
  reg("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common AppData", "C:\\ProgramData");
  const std::string cfg = "ProgramData/Microsoft/SharePoint/Config/";
  for (const char* guid : {"old-a", "newest", "old-b"}) {
    file(cfg + guid + "/1.xml", "x");
    file(cfg + guid + "/cache.ini", "42");
  }
  // A second XML file shows that all of them are removed and not just the first. The one in "sub"
  // shows that folders below are not entered.
  file(cfg + "newest/2.xml", "y");
  plat::make_dirs(host(cfg + "newest/sub"));
  file(cfg + "newest/sub/kept.xml", "z");
  file("outside.xml", "o");
  std::filesystem::create_symlink(host("outside.xml"), host(cfg + "newest/link.xml"));
  // A link to a newer folder is never taken.
  plat::make_dirs(host("elsewhere"));
  // The folder behind the link keeps the present time, far later than the 3000 given to "newest",
  // so following links would pick the wrong folder.
  std::filesystem::create_directory_symlink(host("elsewhere"), host(cfg + "linked"));
  // The ages come last, because creating a file or link in a folder renews that folder's
  // modification time.
  sps_cfg_age(host(cfg + "old-a"), 1000);
  sps_cfg_age(host(cfg + "newest"), 3000);
  sps_cfg_age(host(cfg + "old-b"), 2000);

  install("14.0");
  // Both timers exist, but the journal may name only SPTimerV4, the one that belongs to the
  // installed 14.0.
  for (const char* name : {"SPTimerV3", "SPTimerV4"}) {
    plat::scm::service_config_s s{name, name, std::string("\"C:/svc/") + name + ".exe\""};
    ASSERT_TRUE(plat::scm::create_service(s));
  }
  ASSERT_TRUE(plat::scm::start_service("SPTimerV4", {}));
  // Emptied so that the start made by the test itself is not counted among the steps of the reset.
  std::ofstream(_root + "/services/journal").close();
  sps_config_c c;
  ASSERT_TRUE(c.initialize());
  ASSERT_TRUE(c.remove_sps_config_cache());
  std::ifstream journal(_root + "/services/journal");
  std::stringstream j;
  j << journal.rdbuf();
  EXPECT_EQ(j.str(), "stop SPTimerV4\nstart SPTimerV4\n");
  // The existing file is found although its name is in lower case, and its 42 is replaced by 1.
  EXPECT_EQ(content(cfg + "newest/cache.ini"), "1");
  EXPECT_FALSE(exists(host(cfg + "newest/1.xml")));
  EXPECT_FALSE(exists(host(cfg + "newest/2.xml")));
  // Only regular files go: the link stays, and what it names too.
  EXPECT_TRUE(std::filesystem::is_symlink(host(cfg + "newest/link.xml")));
  EXPECT_EQ(content("outside.xml"), "o");
  EXPECT_EQ(content(cfg + "newest/sub/kept.xml"), "z");
  for (const char* old : {"old-a", "old-b"}) {
    EXPECT_EQ(content(cfg + old + "/cache.ini"), "42");
    EXPECT_EQ(content(cfg + old + "/1.xml"), "x");
  }

  // A stopped timer stays stopped; without "Cache.ini" it is made.
  std::filesystem::remove(host(cfg + "newest/cache.ini"));
  plat::scm::service_status_s st;
  ASSERT_TRUE(plat::scm::control_service("SPTimerV4", plat::scm::SERVICE_CONTROL_STOP, &st));
  // Drops the test's own stop from the journal, so that any entry found later comes from the
  // reset.
  std::ofstream(_root + "/services/journal", std::ios::trunc).close();
  ASSERT_TRUE(c.remove_sps_config_cache());
  EXPECT_EQ(content(cfg + "newest/Cache.ini"), "1");
  std::ifstream journal2(_root + "/services/journal");
  std::stringstream j2;
  j2 << journal2.rdbuf();
  // An empty journal means that the timer was neither stopped nor started again.
  EXPECT_EQ(j2.str(), "");

  // A timer that will not stop leaves the cache alone.
  ASSERT_TRUE(plat::scm::start_service("SPTimerV4", {}));
  // This file is the witness: had the reset gone on after the failed stop, it would be gone.
  file(cfg + "newest/3.xml", "w");
  std::ofstream(_root + "/services/script") << "stop:SPTimerV4 1053 1\n";
  EXPECT_FALSE(c.remove_sps_config_cache());
  EXPECT_EQ(content(cfg + "newest/3.xml"), "w");

  // No configuration folder.
  reg("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common AppData", "C:\\Nowhere");
  EXPECT_FALSE(c._remove_sps_config_cache());
}

TEST(sps_config_managers, construction_deletion_and_factory) {
  // The factory hands over ownership, and the major version chooses the class: 7 and 6 have one
  // each, while the others tried below, 8 and 10 included, give null.
  std::unique_ptr<iis_configuration_mng_c> m(iis_configuration_mng_c::create(7));
  ASSERT_NE(dynamic_cast<iis7_configuration_mng_c*>(m.get()), nullptr);
  m->file_base_name << "12_1700000000";
  m->config_folder << "C:/engine/IISConfig/12_1700000000";
  m->archive_path << "C:/engine/IISConfig/12_1700000000.zkgz";
  // Both calls report false even with the names and paths filled in.
  EXPECT_FALSE(m->backup_config());
  EXPECT_FALSE(m->restore_config());
  m.reset();  // through the base: ASan sees the texts freed
  std::unique_ptr<iis_configuration_mng_c> six(iis_configuration_mng_c::create(6));
  EXPECT_NE(dynamic_cast<iis6_configuration_mng_c*>(six.get()), nullptr);
  for (uint32_t major : {0u, 5u, 8u, 10u}) EXPECT_EQ(iis_configuration_mng_c::create(major), nullptr) << major;

  // Two constructor arguments set the first two flags, and the third is then 0. The restore text
  // starts empty and is set by config_restore_info.
  sps_services_mng_c s(1, 0);
  EXPECT_EQ(s.first_flag, 1);
  EXPECT_EQ(s.second_flag, 0);
  EXPECT_EQ(s.third_flag, 0);
  EXPECT_STREQ(s.restore_info.c_str(), "");
  s.config_restore_info("restore me");
  EXPECT_STREQ(s.restore_info.c_str(), "restore me");
  EXPECT_FALSE(s.backup_config());
  sps_registry_mng_c r;
  sps_group_members_mng_c g;
  EXPECT_STREQ(r.working_folder.c_str(), "");
  EXPECT_STREQ(g.working_folder.c_str(), "");
}

}  // namespace
