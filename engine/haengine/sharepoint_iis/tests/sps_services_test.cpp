// The SharePoint services brought into the state a role asks for, the index
// server of the shared service providers, and the Office search settings,
// each stsadm run a real child process (sp_tool) whose arguments are read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "utl/message_store.h"
#include "env_scope.h"
#include "iis_world.h"
#include "platform/utf.h"
#include "sharepoint_iis/sps_support.h"
#include "trace_capture_scope.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace {

// Base key of the product; the fixture writes Location here and ServerRole in its WSS subkey, both
// before _config.initialize runs.
const std::string sps_svt_spkey = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0";
const std::string sps_svt_oskey = "SOFTWARE\\Microsoft\\Office Server\\14.0";
// The spaces around the equals signs belong to the expected text, unlike in the two names below.
// The recorded arguments are compared character by character, so tidying them would fail the test.
const std::string sps_svt_excel =
    "Microsoft.Office.Excel.Server.ExcelServerSharedWebService, Microsoft.Office.Excel.Server, Version = 12.0.0.0, "
    "Culture = neutral, PublicKeyToken = 71e9bce111e9429c";
const std::string sps_svt_balancer =
    "Microsoft.Office.Server.Conversions.LoadBalancerService, Microsoft.Office.Server.Conversions, "
    "Version=12.0.0.0, Culture=neutral, PublicKeyToken=71e9bce111e9429c";
const std::string sps_svt_launcher =
    "Microsoft.Office.Server.Conversions.LauncherService, Microsoft.Office.Server.Conversions, Version=12.0.0.0, "
    "Culture=neutral, PublicKeyToken=71e9bce111e9429c";

// Gives the record of one provisionservice run: the arguments joined by tabs and closed by a
// newline, so that several runs can be concatenated in order. "stop" with "SPWebService" gives
// "-o, provisionservice, -action, stop, -servicetype, SPWebService" with tabs between; a null name
// leaves out the -servicename pair.
std::string sps_svt_run(const char* action, const std::string& type, const char* name = nullptr) {
  std::string line = std::string("-o\tprovisionservice\t-action\t") + action + "\t-servicetype\t" + type;
  if (name) line += std::string("\t-servicename\t") + name;
  return line + "\n";
}

// Fixture with a host tree of its own, holding a SharePoint directory whose tools are copies of
// one test program. A test sets the server up with role, scripts the next runs with stsadm, calls
// _config and reads the recorded arguments with argv.
class sps_services : public iis_world {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  // The base class goes first because _root and host are used right after it. The environment
  // variable is set before the registry and file work that follows, and names this test's own
  // root.
  void SetUp() override {
    iis_world::SetUp();
    _env.emplace(plat::host_root_env, _root.c_str());
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    reg(sps_svt_spkey, "Location", "C:\\SP");
    plat::make_dirs(host("SP/Bin"));
    // Both tools are the same program under two names. Its script and its record lie beside the
    // copy under the copy's own name, so what is written for stsadm.exe does not reach
    // psconfig.exe.
    for (const char* tool : {"psconfig.exe", "stsadm.exe"})
      std::filesystem::copy_file(SP_TOOL_PATH, host(std::string("SP/Bin/") + tool),
                                 std::filesystem::copy_options::overwrite_existing);
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the environment scope ends while the base class
    // still has its tree.
    _env.reset();
    iis_world::TearDown();
  }
  static void reg(const std::string& key, const std::string& name, const std::string& value) {
    const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
    // The size is in bytes and counts the closing zero: "C:\SP" has 5 characters, so 2 * (5 + 1) =
    // 12. A failed ASSERT here leaves only this helper; the test is marked failed but runs on.
    ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))));
  }
  static void dword(const std::string& key, const std::string& name, uint32_t v) {
    const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name);
    ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_DWORD, &v, 4));
  }
  // Writes the role and the edition first and then initializes a new sps_config_c, so that nothing
  // read for an earlier role remains in _config. A test that changes role halfway must come
  // through here again.
  void role(const char* r, bool premium) {
    reg(sps_svt_spkey + "\\WSS", "ServerRole", r);
    reg(sps_svt_oskey, "OfficeServerPremium", premium ? "1" : "0");
    _config = sps_config_c();
    ASSERT_TRUE(_config.initialize());
  }
  // Prepares the next runs. The old record is removed first, so argv shows just the runs made
  // since this call. In a script, "out" gives a line of output, "exit" the exit code, and "next"
  // starts the part for the following run; an empty script lets the runs succeed.
  void stsadm(const std::string& script) {
    std::filesystem::remove(host("SP/Bin/stsadm.exe.argv"));
    std::ofstream(host("SP/Bin/stsadm.exe.script")) << script;
  }
  std::string argv() { return content("SP/Bin/stsadm.exe.argv"); }
  // Copies the names out in list order. first and next move the list's own cursor and
  // get_current_name reads at that cursor, so the name must be taken before the next step.
  static std::vector<std::string> texts(ptr_string_list_c& list) {
    std::vector<std::string> out;
    for (const void* p = list.first(); p; p = list.next()) out.push_back(list.get_current_name());
    return out;
  }
  // Optional because the scope can begin only once _root is known in SetUp, and has to end in
  // TearDown before the base class does its part.
  std::optional<env_scope_c> _env;
  sps_config_c _config;
};

// Each service as the role mark, the server's role and the edition ask; a
// failing step adds its one message and the others still run.
TEST_F(sps_services, configured_for_the_role) {
  sps_services_config_s wfe;
  // Only the web service is marked. A premium front end therefore gets two runs, web started and
  // Excel stopped; the search and conversion services are not touched in this role.
  wfe.role_mark = sps_config_c::service_web;
  role("WFE", true);
  stsadm("");
  ptr_string_list_c messages;
  EXPECT_TRUE(_config.configure_service(wfe, messages));
  EXPECT_EQ(argv(), sps_svt_run("start", "SPWebService") + sps_svt_run("stop", sps_svt_excel));
  EXPECT_TRUE(texts(messages).empty());

  // Nothing asked for on an application server: all stopped but the
  // SharePoint Services search, which is left alone.
  sps_services_config_s none;
  // Without the premium edition no Excel run is made at all, not even a stop. The web service, the
  // Office search and the two conversion services give the four lines below.
  role("APPLICATION", false);
  stsadm("");
  EXPECT_TRUE(_config.configure_service(none, messages));
  EXPECT_EQ(argv(), sps_svt_run("stop", "SPWebService") + "-o\tosearch\t-action\tstop\t-f\n" +
                        sps_svt_run("stop", sps_svt_balancer, "DCLoadBalancer") +
                        sps_svt_run("stop", sps_svt_launcher, "DCLauncher"));

  sps_services_config_s all;
  // 0x1fa is 0x100 + 0x80 + 0x40 + 0x20 + 0x10 + 0x8 + 0x2, and with it all six services are
  // started.
  all.role_mark = 0x1fa;
  // Role 0 and level 2 come out as Index and PartlyReduced in the command line. The empty third
  // value is the index location, so there is no propagation run.
  all.osearch = {0, 2, "", "farm@example.test", "HA\\search", "o-s3cret", {}, {}};
  // The empty fourth value is the service password: the expected line has no -farmservicepassword
  // option, while the content access account keeps its password option.
  all.spsearch = {"SQL1", "Search_DB", "HA\\spsearch", "", "HA\\crawl", "c-s3cret"};
  role("APPLICATION", true);
  // A single part without "next" holds for all the runs that follow, so each of the six starts
  // fails.
  stsadm("exit 1\n");
  {
    // Captures the trace of this one call. Both passwords contain "s3cret", so one search covers
    // them; they do appear in the child's arguments compared below, but must not be written to the
    // trace.
    trace_capture_c trace;
    EXPECT_FALSE(_config.configure_service(all, messages));
    EXPECT_FALSE(trace.holds("s3cret")) << trace.text();
  }
  // The order of the runs is part of the expectation: web, Office search, SharePoint Services
  // search, Excel, load balancer, launcher. A failed start does not end the sequence.
  EXPECT_EQ(argv(),
            sps_svt_run("start", "SPWebService") +
                "-o\tosearch\t-action\tstart\t-role\tIndex\t-farmcontactemail\tfarm@example.test\t"
                "-farmperformancelevel\tPartlyReduced\t-farmserviceaccount\tHA\\search\t-farmservicepassword\t"
                "o-s3cret\n"
                "-o\tspsearch\t-action\tstart\t-farmserviceaccount\tHA\\spsearch\t-farmcontentaccessaccount\t"
                "HA\\crawl\t-farmcontentaccesspassword\tc-s3cret\t-databaseserver\tSQL1\t-databasename\tSearch_DB\n" +
                sps_svt_run("start", sps_svt_excel) + sps_svt_run("start", sps_svt_balancer, "DCLoadBalancer") +
                sps_svt_run("start", sps_svt_launcher, "DCLauncher"));
  // One message per failed run, in run order. The list is the one used since the start of the test
  // and was still empty after the first two calls, so it holds only this call's messages.
  const std::vector<std::string> expected = {
      "Unable to start the service Windows SharePoint Services Web Application",
      "Unable to start the service Office SharePoint Search Server",
      "Unable to start the service Windows SharePoint Services Search",
      "Unable to start the service Excel Calculation Services",
      "Unable to start the service Document Conversions Load Balancer Service",
      "Unable to start the service Document Conversions Launcher Service"};
  EXPECT_EQ(texts(messages), expected);
}

// The search roles' command lines: the query role with a propagation
// location runs twice (the second only after the first succeeded).
TEST_F(sps_services, office_search_command_lines) {
  role("APPLICATION", false);
  utl_stream_c err;
  // Each row gives the settings, the tool's script, the expected result and the expected runs.
  // Roles 0, 1 and 2 become Index, Query and IndexQuery; the performance level is passed for the
  // two index roles and left out for Query. The forward slashes in "D:/index/q" reach the tool as
  // backslashes.
  const struct {
    int32_t role, perf;
    const char* location;
    const char* script;
    bool result;
    std::string argv;
  } cases[] = {
      {2, 5, "", "", true,
       "-o\tosearch\t-action\tstart\t-role\tIndexQuery\t-farmcontactemail\tm@x\t-farmperformancelevel\tMaximum\t"
       "-farmserviceaccount\tu\n"},
      {0, 1, "", "", true,
       "-o\tosearch\t-action\tstart\t-role\tIndex\t-farmcontactemail\tm@x\t-farmperformancelevel\tReduced\t"
       "-farmserviceaccount\tu\n"},
      {1, 3, "D:/index/q", "", true,
       "-o\tosearch\t-action\tstart\t-role\tQuery\t-farmcontactemail\tm@x\t-farmserviceaccount\tu\n"
       "-o\tosearch\t-action\tstart\t-role\tQuery\t-propagationlocation\tD:\\index\\q\n"},
      {1, 3, "D:/index/q", "exit 1\n", false,
       "-o\tosearch\t-action\tstart\t-role\tQuery\t-farmcontactemail\tm@x\t-farmserviceaccount\tu\n"},
      {1, 3, "", "", true, "-o\tosearch\t-action\tstart\t-role\tQuery\t-farmcontactemail\tm@x\t-farmserviceaccount\tu\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv);
    stsadm(c.script);
    // A new record for each row, with the password left empty; that is why none of the expected
    // lines has a -farmservicepassword option.
    sps_osearch_config_s o;
    o.role = c.role;
    o.perf_level = c.perf;
    o.index_location = c.location;
    o.contact_mail = "m@x";
    o.service_user = "u";
    EXPECT_EQ(_config._configure_osearch(true, o, err), c.result);
    EXPECT_EQ(argv(), c.argv);
  }
  // The restart: stop, then start only when the stop worked.
  stsadm("out busy\nexit 3\n");
  // The stop exits with 3, so no start follows and the record holds one line. The tool's output
  // becomes the error text without its line end.
  EXPECT_FALSE(_config.update_SPWebServices(err));
  EXPECT_EQ(argv(), sps_svt_run("stop", "SPWebService"));
  EXPECT_STREQ(err.c_str(), "busy");
}

// The SSPs indexed by a server, found in the enumssp answer and changed one
// by one: a change that fails twice leaves the second report; the others
// are changed.
TEST_F(sps_services, index_server_of_the_shared_service_providers) {
  role("APPLICATION", false);
  // Server names are matched without regard to case: "master" and "MASTER" both count for
  // "MASTER". SSP3 is found through its last IndexServer, the empty one before it being passed
  // over; SSP2 names another server and SSP4 names none.
  stsadm(
      "out <Ssps>\nout   <Ssp Name=\"SSP1\"><IndexServer Server=\"master\"/></Ssp>\n"
      "out   <Ssp Name=\"SSP2\"><IndexServer Server=\"OTHER\"/></Ssp>\n"
      "out   <Ssp Name=\"SSP3\"><Admin/><IndexServer/><IndexServer Server=\"MASTER\"/></Ssp>\n"
      "out   <Ssp Name=\"SSP4\"/>\nout </Ssps>\n");
  std::vector<std::string> ssps;
  // Despite its name this call changes nothing here: it makes one enumssp run and fills the list
  // of titles. The changes are made further down, one title at a time.
  ASSERT_TRUE(_config.change_ssp_index_server("MASTER", ssps));
  EXPECT_EQ(argv(), "-o\tenumssp\t-all\n");
  EXPECT_EQ(ssps, (std::vector<std::string>{"SSP1", "SSP3"}));

  // Plain text in place of XML means no providers and is a success, as is an empty element. An
  // element that is opened but not properly closed is a failure, and so is a non-zero exit code,
  // even when the output holds a matching provider.
  const struct {
    const char* script;
    bool result;
    size_t found;
  } answers[] = {
      {"out No shared service providers\n", true, 0},
      {"out <Ssps><Ssp Name=\"A\">\nout </SSPS>\n", false, 0},
      {"out <Providers><SSPS></SSPS></Providers>\n", true, 0},
      {"out <Ssps><Ssp Name=\"A\"><IndexServer Server=\"master\"/></Ssp></Ssps>\nexit 1\n", false, 0},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.script);
    stsadm(a.script);
    std::vector<std::string> found;
    EXPECT_EQ(_config.change_ssp_index_server("MASTER", found), a.result);
    EXPECT_EQ(found.size(), a.found);
  }

  // The leading "next" leaves the part for the first run empty, so SSP1 succeeds. SSP3 gets the
  // first refusal, and the second refusal would be seen only if a third run were made.
  stsadm("next\nout first refusal\nexit 1\nnext\nout second refusal\nexit 1\n");
  std::vector<std::string> failed;
  for (const std::string& s : ssps) {
    // A new stream for each title, so that the text stored with a failure belongs to that title
    // alone.
    utl_stream_c err;
    if (!_config._change_ssp_index_server(s, "REPLICA", err)) failed.push_back(s + ": " + err.c_str());
  }
  // The cache reset between the two runs has no cache here: the second run
  // is not made.
  EXPECT_EQ(argv(), "-o\teditssp\t-title\tSSP1\t-indexserver\tREPLICA\n"
                    "-o\teditssp\t-title\tSSP3\t-indexserver\tREPLICA\n");
  EXPECT_EQ(failed, (std::vector<std::string>{"SSP3: first refusal"}));
  // With the cache there the command runs once more.
  plat::make_dirs(host("ProgramData/Microsoft/SharePoint/Config/guid-1"));
  // Points to the directory just made. It is written only now because the loop above relies on the
  // cache not being found.
  reg("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common AppData", "C:\\ProgramData");
  // There is no leading "next" this time, so the first run already fails. The retry gets the
  // second part, and its text alone is left in err.
  stsadm("out first refusal\nexit 1\nnext\nout second refusal\nexit 1\n");
  utl_stream_c err;
  EXPECT_FALSE(_config._change_ssp_index_server("SSP3", "REPLICA", err));
  EXPECT_STREQ(err.c_str(), "second refusal");
  EXPECT_EQ(argv(), "-o\teditssp\t-title\tSSP3\t-indexserver\tREPLICA\n"
                    "-o\teditssp\t-title\tSSP3\t-indexserver\tREPLICA\n");
  // A title from the farm that would be an option is refused before a run.
  stsadm("");
  // The title starts with a dash as an option does. The earlier record was removed, so an empty
  // argv means that the tool was not started.
  EXPECT_FALSE(_config._change_ssp_index_server("-o", "REPLICA", err));
  EXPECT_EQ(argv(), "");
}

// The Office search settings from the registry, kept in the services record's
// XML (passwords sealed) and read back.
TEST_F(sps_services, office_search_settings_read_and_kept_as_xml) {
  role("APPLICATION", false);
  const std::string global = sps_svt_oskey + "\\Search\\Global";
  // Index and Query both set give role 2. The loop below checks the other combinations, where both
  // at zero also give 2.
  dword(global, "Index", 1);
  dword(global, "Query", 1);
  // The stored level is not taken over as it stands: 2 is read as 3, while 5 further down stays 5.
  dword(global + "\\Gathering Manager", "PerformanceLevel", 2);
  // Has to live until the last query_osearch_config call, since the path is expanded while
  // reading. A variable that is not set keeps its percent signs in the result.
  env_scope_c data("SPS_SVT_DATA", "D:\\Data");
  reg(global + "\\Gathering Manager", "DefaultApplicationsPath", "%SPS_SVT_DATA%\\Index\\%NOT_SET_ANYWHERE%");
  // This value has no @ and is replaced by the placeholder; the full address written later is
  // taken as it is.
  reg(global + "\\Gathering Manager", "EmailAddress", "nobody");
  sps_osearch_config_s o;
  ASSERT_TRUE(_config.query_osearch_config(o));
  EXPECT_EQ(o.role, 2);
  EXPECT_EQ(o.perf_level, 3);
  EXPECT_EQ(o.index_location, "D:\\Data\\Index\\%NOT_SET_ANYWHERE%");
  EXPECT_EQ(o.contact_mail, sps_config_c::osearch_contact_placeholder);
  // No ObjectName has been written for the OSearch service yet, so the default account is
  // reported.
  EXPECT_EQ(o.service_user, "NT AUTHORITY\\LocalService");
  const struct {
    uint32_t index, query;
    int32_t role;
  } roles[] = {{1, 0, 0}, {0, 1, 1}, {0, 0, 2}};
  for (const auto& r : roles) {
    dword(global, "Index", r.index);
    dword(global, "Query", r.query);
    ASSERT_TRUE(_config.query_osearch_config(o));
    EXPECT_EQ(o.role, r.role) << r.index << r.query;
  }
  reg(global + "\\Gathering Manager", "EmailAddress", "admin@example.test");
  reg("SYSTEM\\CurrentControlSet\\Services\\OSearch", "ObjectName", "HA\\search");
  dword(global + "\\Gathering Manager", "PerformanceLevel", 5);
  ASSERT_TRUE(_config.query_osearch_config(o));
  EXPECT_EQ(o.contact_mail, "admin@example.test");
  EXPECT_EQ(o.service_user, "HA\\search");
  EXPECT_EQ(o.perf_level, 5);

  sps_services_config_s record;
  record.role_mark = 0x32;
  record.osearch = o;
  record.osearch.service_pwd = "o-s3cret";
  // The angle brackets here and the ampersand in "SSP&2" have to survive the way through XML and
  // back.
  record.osearch.query_components = {{"QC1", "SSP1", "Shared <Services> 1"}};
  record.osearch.ssps = {"SSP1", "SSP&2"};
  // One password is set and the other is empty; the empty one must come back empty and not as a
  // failure to unseal.
  record.spsearch = {"SQL1", "Search", "HA\\sp", "p-s3cret", "HA\\crawl", ""};
  std::string xml;
  ASSERT_TRUE(record.to_xml(xml));
  EXPECT_EQ(xml.find("s3cret"), std::string::npos) << xml;
  sps_services_config_s back;
  ASSERT_TRUE(back.from_xml(xml)) << xml;
  EXPECT_EQ(back.role_mark, 0x32);
  EXPECT_EQ(back.osearch.role, o.role);
  EXPECT_EQ(back.osearch.perf_level, 5);
  EXPECT_EQ(back.osearch.index_location, o.index_location);
  EXPECT_EQ(back.osearch.service_pwd, "o-s3cret");
  ASSERT_EQ(back.osearch.query_components.size(), 1u);
  EXPECT_EQ(back.osearch.query_components[0].app_display_name, "Shared <Services> 1");
  EXPECT_EQ(back.osearch.ssps, record.osearch.ssps);
  EXPECT_EQ(back.spsearch.service_pwd, "p-s3cret");
  EXPECT_EQ(back.spsearch.cnt_db_pwd, "");
  EXPECT_EQ(back.spsearch.cnt_db_user, "HA\\crawl");
  // In turn: a wrong root element, a mark that is no number, an element left open, and a password
  // that is not in sealed form. back still holds the good record before the first of them, so the
  // zero mark shows that a failed read resets it.
  for (const char* bad : {"<configuration/>", "<service role_mark=\"x\"/>", "<service>",
                          "<service><osearch service_pwd=\"not sealed\"/></service>"}) {
    EXPECT_FALSE(back.from_xml(bad)) << bad;
    EXPECT_EQ(back.role_mark, 0) << bad;
  }
}

}  // namespace
