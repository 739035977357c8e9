// The services of each application on one host, as the application service
// manager lists them: the candidates of each type and version in start order,
// the reported list and the autorun list with the configured start types.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "application_discovery/vtc_mng.h"
#include "db_service_world.h"
#include "trace_capture_scope.h"

namespace {

using db_service_lists = db_service_world;
using svm = db_service_mng_c;
// Value that a candidate entry carries when no start type or mark has been put on it. The builders
// only choose and order names, so the first test expects this value on each entry they return.
constexpr uint64_t none = svm::no_value;

// SQL Server with a default instance and the named instance SALES, each with
// its agent, analysis, full-text and launcher services.
void install_sql() {
  // Called from a free function through the class name, so install has to stay a static member.
  // The services are deliberately not in name order: the rows without an instance expect
  // MSSQL$SALES before MSSQLServer, which can only come from sorting by name. Only the full-text
  // and launcher services lack a default-instance twin, which is why the $SALES ones also turn up
  // in the lists for H1.
  db_service_world::install({{"MSSQLServer", db_service_world::auto_start},
                             {"SQLServerAgent", db_service_world::demand},
                             {"MSSQLServerOLAPService", db_service_world::auto_start},
                             {"MSSQLServerADHelper", db_service_world::demand},
                             {"MSSQL$SALES", db_service_world::auto_start},
                             {"SQLAgent$SALES", db_service_world::demand},
                             {"MSOLAP$SALES", db_service_world::auto_start},
                             {"msftesql$SALES", db_service_world::auto_start},
                             {"MSSQLFDLauncher$SALES", db_service_world::demand}});
}

// The order matters: it is the start order the IIS builder is expected to return when it has no
// tree to narrow the choice.
const char* const iis_six[] = {"IISADMIN", "HTTPFilter", "MSFTPSVC", "SMTPSVC", "NNTPSVC", "W3SVC"};

}  // namespace

// Each builder's list for one installation, in the order the services start.
TEST_F(db_service_lists, candidates_per_application_in_start_order) {
  // Install calls add to the same host, so the rows below see all the services together, and each
  // builder has to pick its own out of the mixture.
  install_sql();
  // The three job schedulers differ in start type to separate two rules. With a SID, one that
  // isn't disabled is kept, so DEV (on demand) is listed and ORCL (disabled) is not. Without a SID
  // only an automatic one is kept, so TEST is listed and DEV is not.
  install({{"OracleServiceORCL", auto_start},
           {"OracleDBConsoleORCL", demand},
           {"OracleJobSchedulerORCL", disabled},
           {"OracleServiceTEST", auto_start},
           {"OracleJobSchedulerTEST", auto_start},
           {"OracleJobSchedulerDEV", demand}});
  for (const char* n : iis_six) install({{n, auto_start}});
  // The same three services are present for both Hyper-V rows, so the shorter list on 2012 can
  // come only from the system version and not from what is installed.
  install({{"vmms", auto_start}, {"nvspwmi", auto_start}, {"vhdsvc", demand}});
  // The default name is also the beginning of the named one. Asking for mssqlserver therefore
  // returns both services, while asking for SALES returns only ReportServer$SALES.
  install({{"ReportServer", auto_start}, {"ReportServer$SALES", auto_start}});

  // In web_only the second site is unchecked and adds nothing, which leaves W3SVC beside the two
  // common services. In no_known_site the only checked database has bs 7; the bs 1 entries are
  // either unchecked or not of type database. Nothing is selected that maps to a service, so even
  // IISADMIN stays out and an error is reported.
  db_conf_c web_only, no_known_site;
  ASSERT_TRUE(load(web_only,
                   "<data type=\"db_root\" name=\"IIS\"><data type=\"database\" name=\"Default\" bs=\"1\"/>"
                   "<data type=\"database\" name=\"ftp\" bs=\"2\" checked=\"False\"/></data>"));
  ASSERT_TRUE(load(no_known_site,
                   "<data type=\"db_root\" name=\"IIS\"><data type=\"database\" name=\"x\" bs=\"7\"/>"
                   "<data type=\"database\" name=\"w\" bs=\"1\" checked=\"False\"/><data type=\"node\" bs=\"1\"/></data>"));

  // The lambdas in the table capture this object and both trees by reference, so all three have to
  // be declared before the table and live as long as it does.
  svm m;
  const struct {
    const char* label;
    std::function<void(ptr_string_list_c&, utl_stream_c&)> fill;
    std::vector<std::string> expected;
    // Rows that leave this out get null, and then the error text isn't compared at all.
    const char* error_id = nullptr;
  } cases[] = {
      {"SQL default instance",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_mssql("H1", l, e); },
       {"MSSQLServer", "SQLServerAgent", "MSSQLServerOLAPService", "msftesql$SALES", "MSSQLFDLauncher$SALES"}},
      {"SQL named instance",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_mssql("H1\\SALES", l, e); },
       {"MSSQL$SALES", "SQLAgent$SALES", "MSOLAP$SALES", "msftesql$SALES", "MSSQLFDLauncher$SALES"}},
      // Prefixes in the host's name order, a service matching two of them twice, the helper dropped.
      {"SQL without an instance",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_mssql(nullptr, l, e); },
       {"MSSQL$SALES", "MSSQLFDLauncher$SALES", "MSSQLServer", "MSSQLServerOLAPService", "SQLServerAgent",
        "SQLAgent$SALES", "MSOLAP$SALES", "MSSQLServerOLAPService", "msftesql$SALES", "MSSQLFDLauncher$SALES"}},
      {"SQL instance naming no service",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_mssql("H1\\GONE", l, e); },
       {}},
      {"Oracle SID with a disabled job scheduler",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_oracle("ORCL", l, e); },
       {"OracleServiceORCL", "OracleDBConsoleORCL"}},
      {"Oracle without a SID: automatic job schedulers only",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_oracle(nullptr, l, e); },
       {"OracleServiceORCL", "OracleServiceTEST", "OracleDBConsoleORCL", "OracleJobSchedulerTEST"}},
      {"Oracle SID of a demand-start job scheduler",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_oracle("DEV", l, e); },
       {"OracleJobSchedulerDEV"}},
      {"IIS without a tree",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_iis(l, nullptr, e); },
       {"IISADMIN", "HTTPFilter", "MSFTPSVC", "SMTPSVC", "NNTPSVC", "W3SVC"}},
      {"IIS tree selecting a web site",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_iis(l, &web_only, e); },
       {"IISADMIN", "HTTPFilter", "W3SVC"}},
      {"IIS tree whose selected sites have no known kind",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_iis(l, &no_known_site, e); },
       {},
       "SF00126"},
      {"Reporting Services named instance",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_ssrs("SALES", l, e); },
       {"ReportServer$SALES"}},
      {"Reporting Services default instance",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_ssrs("mssqlserver", l, e); },
       {"ReportServer", "ReportServer$SALES"}},
      {"Hyper-V on 2012",
       [&](ptr_string_list_c& l, utl_stream_c& e) {
         // Set inside the lambda so that it takes effect just before this row's builder runs. Set
         // while the table was being built, the later of the two versions would apply to both
         // rows.
         sys_info_n::set_os_ver(sys_info_c::os_2012);
         m._fill_service_list_HyperV(l, e);
       },
       {"vmms"}},
      {"Hyper-V on 2008 R2",
       [&](ptr_string_list_c& l, utl_stream_c& e) {
         sys_info_n::set_os_ver(sys_info_c::os_2008_x64_r2);
         m._fill_service_list_HyperV(l, e);
       },
       {"vmms", "nvspwmi", "vhdsvc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh list and error stream for each row, since the builders append and a leftover entry
    // would spoil the next comparison.
    ptr_string_list_c list;
    utl_stream_c err;
    c.fill(list, err);
    EXPECT_EQ(names(list), c.expected);
    // first and next hand back the entry's data and not its name, and a null ends the walk. The
    // value is packed into that pointer, so it has to be unpacked with value_of before comparing.
    for (const void* d = list.first(); d; d = list.next()) EXPECT_EQ(svm::value_of(d), none);
    if (c.error_id)
      EXPECT_EQ(std::string(err.c_str()), text_of(c.error_id));
  }
}

// The reported list keeps what is installed automatic or on demand, marked
// listed or required; a type without services reports nothing.
TEST_F(db_service_lists, reported_list_per_application_type) {
  install_sql();
  // One service of each start type: the disabled MSExchangeRepl must be missing from the reported
  // list, while the on-demand MSExchangeSearch must stay.
  install({{"MSExchangeIS", auto_start}, {"MSExchangeSearch", demand}, {"MSExchangeRepl", disabled},
           {"MSExchangeSA", auto_start}, {"W3SVC", auto_start}});
  // None of the lists expected below holds this service, so a type that picked it up would fail
  // its row.
  install({{"QVKeldraneTDXManager", auto_start}});
  // The trees differ only in the val of exch_ver: 0 leads to an empty service table, 2 to the one
  // with 22 entries.
  db_conf_c ex2000, ex2007;
  ASSERT_TRUE(load(ex2000, "<data type=\"dbinstance\" name=\"Microsoft Exchange Server\">"
                           "<data type=\"db_exch_ver\" name=\"exch_ver\" val=\"0\"/></data>"));
  ASSERT_TRUE(load(ex2007, "<data type=\"dbinstance\" name=\"Microsoft Exchange Server\">"
                           "<data type=\"db_exch_ver\" name=\"exch_ver\" val=\"2\"/></data>"));
  svm m;
  {
    // The table is taken before it is matched against the host. MSExchangeADTopology heads it
    // although it isn't installed here, and it is gone from the reported list further down.
    ptr_string_list_c table;
    m._get_app_services_exchange(&ex2007, table);
    ASSERT_EQ(table.num(), 22u);
    EXPECT_EQ(entries(table).front(), entry_t("MSExchangeADTopology", svm::svc_listed));
    ptr_string_list_c none_2000;
    m._get_app_services_exchange(&ex2000, none_2000);
    EXPECT_EQ(none_2000.num(), 0u);
  }
  // The SQL row has no tree and so no instance, which gives the same prefix search as the
  // builder's list without an instance. Duplicates survive into the report: MSSQLServerOLAPService
  // and MSSQLFDLauncher$SALES each appear twice, once for each prefix they match.
  const struct {
    const char* label;
    int32_t type;
    db_conf_c* tree;
    std::vector<entry_t> expected;
  } cases[] = {
      {"Exchange 2007", svm::app_exchange, &ex2007,
       {{"MSExchangeIS", 255}, {"MSExchangeSearch", 255}, {"MSExchangeSA", 254}, {"W3SVC", 254}}},
      {"Exchange 2000", svm::app_exchange, &ex2000, {}},
      // The Exchange version is unreadable on this host: class 5, nothing.
      {"Exchange without a tree", svm::app_exchange, nullptr, {}},
      {"SQL", svm::app_sql, nullptr,
       {{"MSSQL$SALES", 254}, {"MSSQLFDLauncher$SALES", 254}, {"MSSQLServer", 254}, {"MSSQLServerOLAPService", 254},
        {"SQLServerAgent", 254}, {"SQLAgent$SALES", 254}, {"MSOLAP$SALES", 254}, {"MSSQLServerOLAPService", 254},
        {"msftesql$SALES", 254}, {"MSSQLFDLauncher$SALES", 254}}},
      {"ControlService", svm::app_control_service, nullptr, {}},
      {"FileServer", svm::app_file_server, nullptr, {}},
      {"DB2", svm::app_db2, nullptr, {}},
      {"FullSystem", svm::app_full_system, nullptr, {}},
      {"CustomApp", svm::app_custom, nullptr, {}},
      {"outside the enumeration", 40, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ptr_string_list_c list;
    // A type that has no services, or a number such as 40 that is no type, has to leave the list
    // empty.
    m.get_application_services(c.type, c.tree, list);
    EXPECT_EQ(entries(list), c.expected);
  }
}

// SharePoint 2010 with and without a tree root: the IIS and SQL Server
// services first, then the SharePoint ones active or critical (the
// administration, timer and trace services are critical whatever the roles).
TEST_F(db_service_lists, sharepoint_lists_with_and_without_a_tree_root) {
  // This registry value makes the manager use the 2010 service names, so it has to be in place
  // before any list is built.
  reg("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0", "Location", "C:\\sp");
  install_sql();
  // Two disabled services show the difference that being critical makes. SPTraceV4 is critical
  // whatever the roles and stays in the candidate list; OSearch14 isn't critical in these rows and
  // drops out. IISADMIN isn't installed at all, yet the lists below still expect it.
  install({{"W3SVC", auto_start}, {"SPTimerV4", auto_start}, {"SPAdminV4", demand}, {"SPTraceV4", disabled},
           {"OSearch14", disabled}, {"SPSearch4", demand}, {"SPWriterV4", auto_start}});
  db_conf_c farm;
  // The root names H1\SALES as its only SQL Server instance. The last row passes H1 as well and
  // still expects the SALES services, so the tree wins over the argument.
  ASSERT_TRUE(load(farm, "<data type=\"db_root\" name=\"farm\" server_role=\"web_role|db_role\" "
                         "db_inst_list=\"H1\\SALES\"/>"));
  const std::vector<std::string> sharepoint = {"SPTimerV4", "SPAdminV4", "SPTraceV4", "SPSearch4", "SPWriterV4"};
  // Takes the first list by value, so it can append to its own copy and return that without
  // touching the shared tail.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  svm m;
  // Without an instance and without a tree no SQL Server service is listed. This is unlike the SQL
  // Server builder itself, where a null instance means the services of every instance.
  const struct {
    const char* label;
    const char* instance;
    db_conf_c* tree;
    std::vector<std::string> expected;
  } cases[] = {
      {"no tree, default instance", "H1", nullptr,
       with({"IISADMIN", "W3SVC", "MSSQLServer", "SQLServerAgent", "MSSQLServerOLAPService", "msftesql$SALES",
             "MSSQLFDLauncher$SALES"},
            sharepoint)},
      {"no tree, no instance", nullptr, nullptr, with({"IISADMIN", "W3SVC"}, sharepoint)},
      {"tree root: its instances, not the one given", "H1", &farm,
       with({"IISADMIN", "W3SVC", "MSSQL$SALES", "SQLAgent$SALES", "MSOLAP$SALES", "msftesql$SALES",
             "MSSQLFDLauncher$SALES"},
            sharepoint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ptr_string_list_c list;
    utl_stream_c err;
    m._fill_service_list_sharepoint(c.instance, c.tree, list, err);
    EXPECT_EQ(names(list), c.expected);
  }
  // Nine names come back although only six SharePoint services are installed, so this list is the
  // full set of names and not what the host has.
  ptr_string_list_c all;
  m._fill_service_list_sharepoint_sps_all(all);
  EXPECT_EQ(all.num(), 9u);
  // The report is narrower than the candidate list: the IIS and SQL Server services are left out,
  // and so is SPTraceV4, because being critical doesn't keep a disabled service in the report.
  ptr_string_list_c reported;
  m.get_application_services(svm::app_sharepoint, &farm, reported);
  EXPECT_EQ(names(reported), (std::vector<std::string>{"SPTimerV4", "SPAdminV4", "SPSearch4", "SPWriterV4"}));
}

// The roles are a bit mask, and one matching bit is enough: OSearch is critical with 0x20 or 0x10,
// but not with 0x8, which belongs to SPSearch. Names match in any case, as sptimerv3 shows.
// SPWriter isn't critical even with all bits set.
TEST_F(db_service_lists, critical_sharepoint_services_by_role) {
  // No SharePoint 2010 installed: the 2007 names.
  const struct {
    const char* name;
    uint32_t roles;
    bool critical;
  } cases[] = {
      {"SPAdmin", 0, true},          {"sptimerv3", 0, true},         {"SPTrace", 0, true},
      {"DCLauncher", 0, false},      {"DCLauncher", 0x100, true},    {"DCLoadBalancer", 0x80, true},
      {"OSearch", 0x20, true},       {"OSearch", 0x10, true},        {"OSearch", 0x8, false},
      {"SPSearch", 0x8, true},       {"SPWriter", 0xFFFFFFFF, false}, {"SPAdminV4", 0, false},
      {"SPUserCodeV4", 0x40000, false},
  };
  // This loop has to run before the registry value below is written, because that value switches
  // the function to the other set of names. A failing row prints its roles in decimal, so 0x100
  // shows as 256.
  for (const auto& c : cases)
    EXPECT_EQ(db_service_mng_c::_is_critical_sharepoint_service(c.name, c.roles), c.critical)
        << c.name << " " << c.roles;
  // The same static function must now answer differently, so it can't keep the installed version
  // from its earlier calls.
  reg("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0", "Location", "C:\\sp");
  // The sets don't mix: SPAdmin, critical above, no longer is, and SPAdminV4 now is. The role bits
  // are also specific to a service: 0x100 makes DCLauncher14 critical but not DCLoadBalancer14,
  // and 0x40000 counts for SPUserCodeV4 while 0x20000 doesn't.
  const struct {
    const char* name;
    uint32_t roles;
    bool critical;
  } cases_2010[] = {
      {"SPAdminV4", 0, true},         {"SPTimerV4", 0, true},        {"SPTraceV4", 0, true},
      {"SPAdmin", 0, false},          {"DCLauncher14", 0x100, true}, {"DCLoadBalancer14", 0x100, false},
      {"OSearch14", 0x10, true},      {"SPSearch4", 0x8, true},      {"SPUserCodeV4", 0x40000, true},
      {"SPUserCodeV4", 0x20000, false},
  };
  for (const auto& c : cases_2010)
    EXPECT_EQ(db_service_mng_c::_is_critical_sharepoint_service(c.name, c.roles), c.critical)
        << c.name << " " << c.roles;
}

// vCenter 5.0: its directory, server and web services by prefix; the query
// service only when active, else traced.
TEST_F(db_service_lists, vcenter_versions_and_an_inactive_query_service) {
  // All five are installed for every version, so the differences between the rows come from the
  // version alone. webAccess, for example, is automatic but expected only for 2.5.0.
  install({{"ADAM_VMwareVCMSDS", auto_start}, {"vpxd", auto_start}, {"vctomcat", auto_start},
           {"vimQueryService", disabled}, {"webAccess", auto_start}});
  const struct {
    const char* version;
    std::vector<std::string> expected;
    // Only whether this is null matters to the check; the text that is searched for is the one
    // written in the loop.
    const char* trace;
  } cases[] = {
      {"5.0.0", {"ADAM_VMwareVCMSDS", "vpxd", "vctomcat"}, "[vCenter]: vimQueryService isn't active."},
      {"4.1", {"ADAM_VMwareVCMSDS", "vpxd", "vctomcat"}, nullptr},
      {"2.5.0", {"vpxd", "webAccess"}, nullptr},
  };
  svm m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Overwrites the version of the previous row, and the builder has to read it anew on each
    // call.
    reg(vtc_mng_c::key_64, "InstalledVersion", c.version);
    ptr_string_list_c list;
    utl_stream_c err;
    // Has to exist before the builder is called, or the trace line would be missed. Being local to
    // the loop, it keeps one row's output from counting for the next.
    trace_capture_c trace;
    m._fill_service_list_vcenter(list, nullptr, err, true);
    const bool traced = trace.holds("[vCenter]: vimQueryService isn't active.");
    EXPECT_EQ(names(list), c.expected);
    EXPECT_EQ(traced, c.trace != nullptr);
  }
}

// Dynamics CRM: the selected instances' SQL Server and Reporting Services
// services, the asynchronous service by role, IIS for the web sites, the
// e-mail router; reordered so the database engines start first.
TEST_F(db_service_lists, crm_list_and_its_start_order) {
  install_sql();
  install({{"ReportServer$SALES", auto_start}, {"MSCRMAsyncService", auto_start}, {"W3SVC", auto_start},
           {"MSCRMEmail", auto_start}});
  // The asynchronous service is listed with role value 0x4 and not with 0x2, which the end of this
  // test sets.
  reg_dword("SOFTWARE\\Microsoft\\MSCRM", "roles", 0x4);
  reg("SOFTWARE\\Microsoft\\MSCRM Email", "CRM_Exchange_InstallDir", "C:\\crm");
  // The instance H1 is unchecked, so MSSQLServer and its companions must not appear although they
  // are installed. The single web site brings in IISADMIN and W3SVC, and the Reporting Services
  // instance SALES brings in ReportServer$SALES.
  db_conf_c crm;
  ASSERT_TRUE(load(crm, "<data type=\"db_root\" name=\"crm\"><data type=\"dbinstance\" name=\"H1\\SALES\"/>"
                        "<data type=\"dbinstance\" name=\"H1\" checked=\"False\"/>"
                        "<data type=\"crm_core_root\"><data type=\"crm_web_sites\">"
                        "<data type=\"crm_web_site\" name=\"/LM/W3SVC/1\"/></data></data>"
                        "<data type=\"crm_rs_instances\"><data type=\"crm_rs_instance\" rs_instance_name=\"SALES\"/>"
                        "</data></data>"));
  svm m;
  ptr_string_list_c list;
  utl_stream_c err;
  m._fill_service_list_crm(list, &crm, err);
  EXPECT_EQ(names(list), (std::vector<std::string>{"MSSQL$SALES", "SQLAgent$SALES", "MSOLAP$SALES", "msftesql$SALES",
                                                   "MSSQLFDLauncher$SALES", "ReportServer$SALES", "MSCRMAsyncService",
                                                   "IISADMIN", "W3SVC", "MSCRMEmail"}));
  // Reorders the list in place. The engine is already first, so the one visible change is
  // MSCRMAsyncService moving from seventh place to last; the rest keep their relative order.
  db_service_mng_c::_order_crm_service_list(list);
  EXPECT_EQ(names(list), (std::vector<std::string>{"MSSQL$SALES", "SQLAgent$SALES", "MSOLAP$SALES", "msftesql$SALES",
                                                   "MSSQLFDLauncher$SALES", "ReportServer$SALES", "IISADMIN", "W3SVC",
                                                   "MSCRMEmail", "MSCRMAsyncService"}));
  // Another role: no asynchronous service.
  reg_dword("SOFTWARE\\Microsoft\\MSCRM", "roles", 0x2);
  ptr_string_list_c other;
  m._fill_service_list_crm(other, &crm, err);
  for (const std::string& n : names(other)) EXPECT_NE(n, "MSCRMAsyncService");
}

// Uses no fixture, because both functions are static and work only on the name or list they are
// given.
TEST(db_service_rules, optional_sql_services_and_the_crm_order) {
  // The similar names are the point here. MSSQLServerOLAPService is optional although it begins
  // with the name of the engine, which is not. SQLAgent$X is optional, while the default
  // instance's SQLServerAgent isn't. Case is ignored, and an empty name is not optional.
  const struct {
    const char* name;
    bool optional;
  } names[] = {{"SQLAgent$X", true},  {"MSOLAP$X", true},          {"MSSQL$X", false},
               {"sqlagent$x", true},  {"MSSQLServerOLAPService", true}, {"msftesql$X", true},
               {"MSSQLFDLauncher$X", true}, {"MSSQLServer", false}, {"SQLServerAgent", false},
               {"", false}};
  for (const auto& n : names) EXPECT_EQ(db_service_mng_c::_is_optional_sql_service(n.name), n.optional) << n.name;

  // The default engine goes ahead of a named one, and both go ahead of the rest. Only the first
  // asynchronous service moves to the end: with two spellings in the list, the lower-case one in
  // front moves and the second stays where it was. Matching ignores case, and an empty list stays
  // empty.
  const struct {
    std::vector<std::string> in, out;
  } orders[] = {
      {{"MSCRMAsyncService", "W3SVC", "MSSQL$A", "MSSQLSERVER"}, {"MSSQLSERVER", "MSSQL$A", "W3SVC", "MSCRMAsyncService"}},
      {{"mscrmasyncservice", "MSCRMAsyncService", "W3SVC"}, {"MSCRMAsyncService", "W3SVC", "mscrmasyncservice"}},
      {{"W3SVC", "mssql$b"}, {"mssql$b", "W3SVC"}},
      {{}, {}},
  };
  for (const auto& o : orders) {
    ptr_string_list_c list;
    // Each entry gets its own number, 2 to 5 in the longest row, so a value that ends up under
    // another name is noticed.
    uint64_t v = 2;
    for (const std::string& n : o.in) list.append(n.c_str(), db_service_mng_c::as_data(v++));
    // Pairs are recorded first because the reordering changes the list itself. get_current_name
    // follows the position set by first and next, so it has to be read inside the walk.
    std::vector<std::pair<std::string, uint64_t>> before;
    for (const void* d = list.first(); d; d = list.next())
      before.emplace_back(list.get_current_name(), db_service_mng_c::value_of(d));
    db_service_mng_c::_order_crm_service_list(list);
    std::vector<std::string> got;
    for (const void* d = list.first(); d; d = list.next()) {
      got.push_back(list.get_current_name());
      // Each entry keeps its value.
      bool same = false;
      // The names are compared exactly here. That tells mscrmasyncservice with value 2 from
      // MSCRMAsyncService with value 3, which the reordering itself treats as alike.
      for (const auto& b : before) same = same || (b.first == got.back() && b.second == db_service_mng_c::value_of(d));
      EXPECT_TRUE(same) << got.back();
    }
    EXPECT_EQ(got, o.out);
  }
}

// The autorun list: automatic services with their start type, the
// configured type (exact name) overriding the host's, IIS whatever its type.
TEST_F(db_service_lists, autorun_list_with_configured_start_types) {
  install_sql();
  // IISADMIN is left uninstalled so that its start type can't be read. NNTPSVC is disabled and
  // must be missing from the IIS rows; the other four start on demand, which shows as 3.
  for (const char* n : iis_six)
    if (std::string(n) != "IISADMIN") install({{n, std::string(n) == "NNTPSVC" ? disabled : demand}});
  svm m;
  // The numbers are Windows start types: 2 automatic, 3 on demand, 4 disabled. For SQL Server only
  // an effective 2 gets a service in, so a configured 3 removes MSSQLServerOLAPService and a
  // configured 2 adds SQLServerAgent. For IIS a configured 4 keeps W3SVC in the list with that
  // value, while NNTPSVC, disabled on the host, is left out.
  const struct {
    const char* label;
    int32_t type;
    const char* instance;
    std::vector<rep_db_mng_n::custom_service_s> custom;
    std::vector<entry_t> expected;
  } cases[] = {
      {"host's start types", svm::app_sql, "H1", {},
       {{"MSSQLServer", 2}, {"MSSQLServerOLAPService", 2}, {"msftesql$SALES", 2}}},
      {"configured 3 keeps an automatic one out, 2 puts a demand-start one in", svm::app_sql, "H1",
       {{"MSSQLServerOLAPService", 3}, {"SQLServerAgent", 2}},
       {{"MSSQLServer", 2}, {"SQLServerAgent", 2}, {"msftesql$SALES", 2}}},
      {"a name configured in another case overrides nothing", svm::app_sql, "H1", {{"mssqlserver", 3}},
       {{"MSSQLServer", 2}, {"MSSQLServerOLAPService", 2}, {"msftesql$SALES", 2}}},
      {"IIS: every candidate, unreadable IISADMIN as 5", svm::app_iis, nullptr, {},
       {{"IISADMIN", 5}, {"HTTPFilter", 3}, {"MSFTPSVC", 3}, {"SMTPSVC", 3}, {"W3SVC", 3}}},
      {"IIS with a configured type", svm::app_iis, nullptr, {{"W3SVC", 4}},
       {{"IISADMIN", 5}, {"HTTPFilter", 3}, {"MSFTPSVC", 3}, {"SMTPSVC", 3}, {"W3SVC", 4}}},
      {"CustomApp: nothing", svm::app_custom, nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The configured list is shared state outside the manager, so every row sets it, even to
    // empty; otherwise a row would inherit the types of the one before.
    rep_db_mng_n::set_custom_service_list(c.custom);
    ptr_string_list_c list;
    utl_stream_c err;
    EXPECT_TRUE(m._fill_autorun_service_list(c.instance, c.type, nullptr, list, err));
    EXPECT_EQ(entries(list), c.expected);
  }
  // A disabled candidate stays out and says why; the list still succeeds.
  rep_db_mng_n::set_custom_service_list({});
  install({{"OracleServiceORCL", disabled}});
  ptr_string_list_c oracle;
  utl_stream_c why;
  EXPECT_TRUE(m._fill_autorun_service_list("ORCL", svm::app_oracle, nullptr, oracle, why));
  EXPECT_EQ(oracle.num(), 0u);
  // The expected text is built from the same message and service name, so the check doesn't depend
  // on the wording. It only has to occur somewhere in the output.
  message_c disabled_text("SF00123");
  disabled_text << "OracleServiceORCL";
  EXPECT_NE(std::string(why.c_str()).find(disabled_text.text()), std::string::npos) << why.c_str();
  // These types are refused with false and an error, unlike CustomApp above, which succeeds with
  // an empty list. The casts give all the elements one type, without which the braced list
  // wouldn't compile in this loop.
  for (int32_t type : {int32_t(svm::app_file_server), int32_t(svm::app_db2), int32_t(svm::app_full_system), 13, -1}) {
    ptr_string_list_c none_list;
    utl_stream_c err;
    EXPECT_FALSE(m._fill_autorun_service_list(nullptr, type, nullptr, none_list, err)) << type;
    EXPECT_EQ(std::string(err.c_str()), text_of("SF00125")) << type;
    EXPECT_EQ(none_list.num(), 0u);
  }
}

// Names from trees reach the service manager only when they could name a
// service: no separators, no control characters, at most 256 bytes; an
// empty prefix never stands for every service.
TEST_F(db_service_lists, hostile_names_from_trees_reach_no_service_call) {
  install_sql();
  install({{"OracleServiceORCL", auto_start}, {"ReportServer", auto_start}});
  // Every enumeration that reaches the service manager fails and says so.
  std::ofstream(_root + "/services/script") << "enum:* 5 1000\n";
  // The stream that wrote the script was a temporary and closed at the end of its statement, so
  // the file is complete before the first call below.
  svm m;
  {
    // A well-formed SID has to run into the scripted failure first. This proves that an
    // enumeration leaves a trace in the error stream; without it, the empty streams expected below
    // would prove nothing, so the test stops here if it fails.
    ptr_string_list_c list;
    utl_stream_c err;
    m._fill_service_list_oracle("ORCL", list, err);
    ASSERT_NE(std::string(err.c_str()).find("EnumServicesStatus"), std::string::npos) << err.c_str();
  }
  // Longer than the limit of 256 bytes, though each character on its own is acceptable, so only
  // the length can cause the refusal.
  const std::string long_sid(300, 'A');
  // Some names are close to installed ones: the SID with the newline is ORCL plus one character.
  // If the name were trimmed or cut instead of refused, the search would go ahead and hit the
  // scripted failure.
  const struct {
    const char* label;
    std::function<void(ptr_string_list_c&, utl_stream_c&)> fill;
  } cases[] = {
      {"SID with a slash", [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_oracle("OR/CL", l, e); }},
      {"SID with a backslash", [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_oracle("..\\x", l, e); }},
      {"SID with a newline", [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_oracle("ORCL\n", l, e); }},
      {"SID too long", [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_oracle(long_sid.c_str(), l, e); }},
      {"instance with a second backslash",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_mssql("H1\\SALES\\x", l, e); }},
      {"Reporting Services instance with a tab",
       [&](ptr_string_list_c& l, utl_stream_c& e) { m._fill_service_list_ssrs("A\tB", l, e); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ptr_string_list_c list;
    utl_stream_c err;
    c.fill(list, err);
    // An empty list alone wouldn't be enough, since a failed enumeration could leave it empty too.
    // The empty error text is what shows that the service manager wasn't asked.
    EXPECT_EQ(list.num(), 0u);
    EXPECT_STREQ(err.c_str(), "");
  }
}
