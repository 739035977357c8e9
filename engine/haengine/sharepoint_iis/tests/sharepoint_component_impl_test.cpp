// SharePoint's numbered service commands for 12.0 and 14.0: which tool
// line (or farm provisioning) each command gives, the runs' error texts,
// and the version and tool paths from the registry. The tools are real
// child processes (sp_tool) whose arguments are read back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sp_component_world.h"
#include "utl/message.h"
#include "wait_for.h"

namespace {

TEST_F(sp_component_impl, version_and_tool_paths_from_the_registry) {
  EXPECT_EQ(sharepoint_component_impl_c::_get_sp_install_ver(), 0);
  installed("12.0", "C:\\SP\\");
  EXPECT_EQ(sharepoint_component_impl_c::_get_sp_install_ver(), 1);
  sharepoint_compnt_2k7_impl_c v12;
  EXPECT_TRUE(v12._find_utility_path());
  EXPECT_EQ(v12.stsadm_path(), "C:\\SP\\Bin\\stsadm.exe");
  EXPECT_EQ(v12.psconfig_path(), "C:\\SP\\Bin\\psconfig.exe");
  // Both installed: 14.0; "Location" without its trailing '\' gives the same paths.
  installed("14.0", "C:\\SP");
  EXPECT_EQ(sharepoint_component_impl_c::_get_sp_install_ver(), 2);
  sharepoint_compnt_2k10_impl_c v14;
  EXPECT_TRUE(v14._find_utility_path());
  EXPECT_EQ(v14.stsadm_path(), "C:\\SP\\Bin\\stsadm.exe");
  std::filesystem::remove(host("SP/Bin/psconfig.exe"));
  EXPECT_FALSE(v14._find_utility_path());
}

// Each command as the dispatch sends it: the tool lines logged, the farm's
// provisionings, and the answer.
TEST_F(sp_component_impl, dispatch_by_version_and_command) {
  const struct {
    int32_t version, command;
    bool with_params;
    bool result;
    std::string stsadm, psconfig, farm;
  } cases[] = {
      {1, 4, false, true, "", "", ""},
      {2, 9, false, true, "", "", ""},
      {2, 20, false, true, "", "", ""},
      {1, 22, false, true, "", "", ""},
      {2, 24, false, true, "", "", ""},
      {2, 26, true, true, "", "", ""},
      {1, 5, true, true, "", "", ""},
      {1, 25, true, true, "", "", ""},
      {2, 5, true, true, "", "", "ProvisionServiceInstance web01 Microsoft.Excel\n"},
      {2, 25, true, true, "", "", "ProvisionServiceInstance web01 Microsoft.Excel\n"},
      {1, 7, false, true, "-o\tprovisionservice\t-action\tstart\t-servicetype\tSPWebService\n", "", ""},
      {2, 6, false, true, "-o\tprovisionservice\t-action\tstop\t-servicetype\tSPWebService\n", "", ""},
      {1, 8, false, true, "", "-cmd\tadminvs\t-provision\n", ""},
      {1, 10, false, true, "", "", ""},
      {2, 10, false, true, "", "", "ConfigSecurityTokenInstance WEB01\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " command " << c.command);
    for (const char* f : {"SP/Bin/stsadm.exe.argv", "SP/Bin/psconfig.exe.argv"}) std::filesystem::remove(host(f));
    std::filesystem::remove(plat::host_path("spfarm/complus.log"));
    auto i = impl(c.version);
    utl_stream_c error;
    component_params_c params;
    const std::string host_name = "web01";
    params.append("hostname", host_name.c_str());
    params.append("typename", "Microsoft.Excel");
    EXPECT_EQ(c.with_params ? i->invoke(c.command, params, error) : i->invoke(c.command, error), c.result)
        << error.c_str();
    EXPECT_EQ(argv("stsadm.exe"), c.stsadm);
    EXPECT_EQ(argv("psconfig.exe"), c.psconfig);
    EXPECT_EQ(farm_provisions(), c.farm);
    sps_browse_manager_c::forget_process_state();
  }
}

// The Windows services behind the search and conversion commands (12.0).
TEST_F(sp_component_impl, office_search_and_launcher_services) {
  const struct {
    int32_t command;
    const char* service;
    bool exists, running, result, running_after;
    uint32_t start_type_after;
  } cases[] = {
      {2, "osearch", true, false, false, false, plat::scm::SERVICE_AUTO_START},
      {2, "osearch", true, true, true, false, plat::scm::SERVICE_AUTO_START},
      {3, "osearch", true, true, false, true, plat::scm::SERVICE_DEMAND_START},
      {3, "osearch", true, false, true, true, plat::scm::SERVICE_DEMAND_START},
      {19, "DCLauncher", true, false, true, false, plat::scm::SERVICE_DEMAND_START},
      {19, "DCLauncher", false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.command << " " << c.service << " running " << c.running);
    plat::scm::delete_service(c.service);
    if (c.exists) {
      plat::scm::service_config_s svc;
      svc.name = c.service;
      svc.command_line = "\"C:\\SP\\svc.exe\"";
      ASSERT_TRUE(plat::scm::create_service(svc));
      if (c.running) ASSERT_TRUE(plat::scm::start_service(c.service, {}));
    }
    auto i = impl(1);
    utl_stream_c error;
    component_params_c params;
    EXPECT_EQ(c.command == 3 ? i->invoke(3, params, error) : i->invoke(c.command, error), c.result) << error.c_str();
    if (!c.exists) continue;
    plat::scm::service_status_s st;
    ASSERT_TRUE(plat::scm::query_service_status(c.service, &st));
    // The stand-in leaves a started service start pending: up, as the commands see it.
    EXPECT_EQ(st.current_state != plat::scm::SERVICE_STOPPED, c.running_after);
    plat::scm::service_config_s cfg;
    ASSERT_TRUE(plat::scm::query_service_config(c.service, &cfg));
    EXPECT_EQ(cfg.start_type, c.start_type_after);
  }
}

TEST_F(sp_component_impl, general_start_without_a_host_is_refused) {
  auto i = impl(2);
  component_params_c params;
  params.append("typename", "Microsoft.Excel");
  utl_stream_c error;
  EXPECT_FALSE(i->_cmd_general_start(params, error));
  EXPECT_STREQ(error.c_str(), "Input invalid!");
}

// A run's outcome and the error text it leaves.
TEST_F(sp_component_impl, runs_and_their_error_texts) {
  const std::string unknown = message_c("EG00346").text();
  const struct {
    const char* script;
    bool result;
    std::string error;
  } cases[] = {
      {"out line1\nout line2\nexit 1\n", false, "line1\nline2"},
      {"err only\nexit 2\n", false, "only"},
      {"", true, ""},
      {"exit 1\n", false, unknown},
      {"kill\n", false, unknown},
      // More than the pipes hold, then a clean end: read while it runs.
      {"fill 1048576\n", true, ""},
  };
  auto i = impl(1);
  i->set_tool_wait_seconds(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    script("stsadm.exe", c.script);
    utl_stream_c error;
    EXPECT_EQ(i->invoke(7, error), c.result);
    EXPECT_EQ(error.c_str(), c.error);
  }
}

// A tool past its limit is stopped with what it started and reported failed.
TEST_F(sp_component_impl, a_tool_past_its_limit_is_stopped_with_its_group) {
  auto i = impl(1);
  i->set_tool_wait_seconds(1);
  script("psconfig.exe", "child\ndelay_ms 60000\n");
  utl_stream_c error;
  EXPECT_FALSE(i->invoke(8, error));
  EXPECT_STREQ(error.c_str(), message_c("EG00346").text());
  const pid_t child = std::stoi(content("SP/Bin/psconfig.exe.child"));
  EXPECT_TRUE(ha_test::wait_for([&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  })) << "the tool's child still runs";
  ::kill(child, SIGKILL);
}

}  // namespace
