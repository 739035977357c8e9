#include "sharepoint_iis/sps_com_plus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mtk/mix.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "spfarm/spfarm.h"

namespace {

void cp_write(const std::string& rel, const std::string& text) {
  const std::string path = plat::host_path(rel);
  plat::make_dirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << text;
}

bool cp_exists(const std::string& rel) {
  struct stat st{};
  return ::lstat(plat::host_path(rel).c_str(), &st) == 0;
}

std::string cp_read(const std::string& rel) {
  std::ifstream in(plat::host_path(rel), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

spfarm::catalogue_s cp_catalogue() {
  spfarm::catalogue_s c;
  std::string error;
  EXPECT_TRUE(spfarm::load_catalogue(&c, &error)) << error;
  return c;
}

// A SharePoint 14.0 host whose program directory (the host root) holds the
// farm link library and the component's files, with the engine's service.
class sps_com_plus : public ::testing::Test {
 protected:
  void SetUp() override {
    mix_n::forget_exe_dir();
    cp_write("services/backend", "standin\n");
    const std::u16string key = u"SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0";
    const std::u16string v = u"14.0.4762.1000";
    ASSERT_TRUE(ha_test::reg_put(key.c_str(), u"Version", plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))));
    cp_write("farmlink.dll", "");
    cp_write("spfarm/farm.xml", "<farm id=\"F1\" version=\"14.0.0.0\"><node type=\"1\" name=\"Farm\"/></farm>");
    cp_write("harbel_o14.dll", "component");
    cp_write("harbel_o14.tlb", "type library");
    engine_account("LocalSystem");
  }
  void TearDown() override { mix_n::forget_exe_dir(); }

  static void engine_account(const std::string& account) {
    plat::scm::delete_service(sps_com_plus_n::engine_service);
    plat::scm::service_config_s c{sps_com_plus_n::engine_service, "Engine", "\"/opt/engine\""};
    c.account = account;
    ASSERT_TRUE(plat::scm::create_service(c));
  }
  static std::vector<std::string> members() {
    for (const spfarm::complus_app_s& a : cp_catalogue().apps)
      for (const auto& r : a.roles)
        if (r.name == sps_com_plus_n::role) return r.members;
    return {};
  }
};

TEST_F(sps_com_plus, loader_exports_each_work_or_answer_not_implemented) {
  const struct {
    const char* library;  // null: no library in the program's directory
    bool all;
    bool wrapper, admin;
  } cases[] = {
      {"", true, true, true},
      {"CreateSPSCOMWrapperInterface\nReleaseSPSCOMWrapperInterface\nReleaseCOMPlusAdminInterface\n", false, true,
       false},
      {"CreateCOMPlusAdminInterface\nReleaseCOMPlusAdminInterface\n", false, false, true},
      {nullptr, false, false, false},
  };
  for (const auto& c : cases) {
    if (c.library)
      cp_write("farmlink.dll", c.library);
    else
      ::unlink(plat::host_path("farmlink.dll").c_str());
    FarmlinkLoader loader;
    EXPECT_EQ(loader.Load() == 0, c.all) << (c.library ? c.library : "none");
    ISPSCOMWrapper* wrapper = reinterpret_cast<ISPSCOMWrapper*>(1);
    const int32_t hr = loader.CreateSPSCOMWrapperInterface(14, &wrapper);
    EXPECT_EQ(wrapper != nullptr, c.wrapper);
    if (wrapper)
      EXPECT_EQ(loader.ReleaseSPSCOMWrapperInterface(wrapper), 0);
    else
      EXPECT_EQ(hr, sps_com_plus_n::e_call_not_implemented);
    ICOMPlusAdmin* admin = reinterpret_cast<ICOMPlusAdmin*>(1);
    const int32_t ahr = loader.CreateCOMPlusAdminInterface(&admin);
    EXPECT_EQ(admin != nullptr, c.admin);
    if (admin)
      EXPECT_EQ(loader.ReleaseCOMPlusAdminInterface(admin), 0);
    else
      EXPECT_EQ(ahr, sps_com_plus_n::e_call_not_implemented);
  }
  // Without the administration export every step fails; nothing is written.
  cp_write("farmlink.dll", "CreateSPSCOMWrapperInterface\nReleaseSPSCOMWrapperInterface\n");
  sps_com_plus_admin_c admin;
  EXPECT_FALSE(admin.install_sps_com_plus_application());
  EXPECT_FALSE(admin.is_sps_com_plus_application_existed());
  EXPECT_FALSE(admin.uninstall_sps_com_plus_application());
  EXPECT_FALSE(cp_exists("spfarm/complus.xml"));
}

TEST_F(sps_com_plus, library_found_only_in_the_program_directory) {
  ::unlink(plat::host_path("farmlink.dll").c_str());
  cp_write("elsewhere/farmlink.dll", "");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(plat::host_path("elsewhere").c_str()), 0);
  FarmlinkLoader loader;
  const int32_t hr = loader.Load();
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(hr, static_cast<int32_t>(0x8007007E));
}

TEST_F(sps_com_plus, component_registered_by_init_answer_and_type_library) {
  const struct {
    const char* fault;  // InitSPSCOMPlus's scripted answer; null: none
    bool installed, tlb, registered;
  } cases[] = {
      {nullptr, true, true, true},
      {"0x80040154", true, true, false},
      {"0x80029C4A", true, true, false},
      {"0x80004005", true, true, true},
      {"0x80004005", true, false, false},
      {nullptr, false, true, false},  // not in the catalogue: class not registered
  };
  for (const auto& c : cases) {
    std::string text = "<complus>";
    if (c.installed)
      text += "<application name=\"Keldrane TDX SharePoint COM+\" dll=\"" + plat::host_path("harbel_o14.dll") +
              "\" service=\"QVKeldraneTDXSPSCOMApp\"/>";
    if (c.fault) text += std::string("<fault call=\"InitSPSCOMPlus\" hr=\"") + c.fault + "\"/>";
    cp_write("spfarm/complus.xml", text + "</complus>");
    plat::scm::delete_service(sps_com_plus_n::service);
    plat::scm::service_config_s svc{sps_com_plus_n::service, "x", "\"dllhost.exe\""};
    ASSERT_TRUE(plat::scm::create_service(svc));
    if (c.tlb)
      cp_write("harbel_o14.tlb", "type library");
    else
      ::unlink(plat::host_path("harbel_o14.tlb").c_str());
    sps_com_plus_admin_c admin;
    EXPECT_EQ(admin.is_sps_com_plus_app_component_registered(), c.registered)
        << (c.fault ? c.fault : "none") << " tlb " << c.tlb;
  }
}

TEST_F(sps_com_plus, engine_account_joins_the_role_once_in_upper_case) {
  sps_com_plus_admin_c admin;
  ASSERT_TRUE(admin.install_sps_com_plus_application());
  const struct {
    const char* account;
    std::vector<std::string> members;
  } cases[] = {
      {"LocalSystem", {"NT AUTHORITY\\SYSTEM"}},
      {"localsystem", {"NT AUTHORITY\\SYSTEM"}},
      {"corp\\engine", {"NT AUTHORITY\\SYSTEM", "CORP\\ENGINE"}},
  };
  for (const auto& c : cases) {
    engine_account(c.account);
    EXPECT_TRUE(admin.add_sps_com_plus_app_user_for_QVDorvikEngine()) << c.account;
    EXPECT_EQ(members(), c.members) << c.account;
  }
  // The application's own account goes in as given.
  EXPECT_TRUE(admin.set_sps_com_plus_app_account("corp\\farmadmin", "secret"));
  EXPECT_TRUE(admin.set_sps_com_plus_app_account("corp\\farmadmin", "secret"));
  EXPECT_EQ(members().back(), "corp\\farmadmin");
  EXPECT_EQ(members().size(), 3u);
  EXPECT_EQ(cp_catalogue().apps.at(0).user, "corp\\farmadmin");
  EXPECT_EQ(cp_read("spfarm/complus.xml").find("secret"), std::string::npos);
  // Without the engine's service nothing is added.
  plat::scm::delete_service(sps_com_plus_n::engine_service);
  EXPECT_FALSE(admin.add_sps_com_plus_app_user_for_QVDorvikEngine());
}

TEST_F(sps_com_plus, install_then_uninstall_leaves_catalogue_and_services_as_before) {
  const std::string before = cp_read("spfarm/complus.xml");
  std::vector<plat::scm::service_entry_info_s> services_before, services_after;
  ASSERT_TRUE(plat::scm::enum_services(&services_before));
  {
    sps_com_plus_admin_c admin;
    EXPECT_FALSE(admin.is_sps_com_plus_application_existed());
    ASSERT_TRUE(admin.install_sps_com_plus_application());
    EXPECT_TRUE(admin.is_sps_com_plus_application_existed());
    ASSERT_TRUE(admin.set_sps_com_plus_app_idle_time());
    ASSERT_TRUE(admin.register_sps_com_plus_as_service("LOCALSYSTEM", ""));
    ASSERT_TRUE(admin.add_sps_com_plus_app_user_for_QVDorvikEngine());
    EXPECT_TRUE(is_sps_com_plus_service_active());
    EXPECT_TRUE(admin.is_sps_com_plus_app_component_registered());
    EXPECT_TRUE(admin.shutdown_sps_com_plus_application());
  }
  const spfarm::complus_app_s app = cp_catalogue().apps.at(0);
  EXPECT_EQ(app.name, "Keldrane TDX SharePoint COM+");
  EXPECT_EQ(app.dll, plat::host_path("harbel_o14.dll"));
  EXPECT_EQ(app.tlb, plat::host_path("harbel_o14.tlb"));
  EXPECT_EQ(app.idle, -1);
  plat::scm::service_config_s svc;
  ASSERT_TRUE(plat::scm::query_service_config(sps_com_plus_n::service, &svc));
  EXPECT_EQ(svc.display_name, "Keldrane TDX SharePoint COM+ Application");
  EXPECT_EQ(svc.description, sps_com_plus_n::service_description);
  EXPECT_EQ(svc.account, "LOCALSYSTEM");
  EXPECT_NE(cp_read("spfarm/complus.log").find("ShutdownCOMPlusApplication Keldrane TDX SharePoint COM+ 3000"),
            std::string::npos);
  {
    sps_com_plus_admin_c admin;
    EXPECT_TRUE(admin.delete_sps_com_plus_service());
    EXPECT_TRUE(admin.uninstall_sps_com_plus_application());
    EXPECT_FALSE(is_sps_com_plus_service_active());
    EXPECT_FALSE(cp_exists("harbel_o14.tlb"));
    // Installed again and uninstalled with the type library already gone.
    ASSERT_TRUE(admin.install_sps_com_plus_application());
    EXPECT_TRUE(cp_exists("harbel_o14.tlb"));  // registering the component writes it
    ::unlink(plat::host_path("harbel_o14.tlb").c_str());
    EXPECT_TRUE(admin.uninstall_sps_com_plus_application());
    EXPECT_FALSE(admin.uninstall_sps_com_plus_application());
  }
  EXPECT_TRUE(cp_catalogue().apps.empty());
  ASSERT_TRUE(plat::scm::enum_services(&services_after));
  ASSERT_EQ(services_after.size(), services_before.size());
  for (size_t i = 0; i < services_after.size(); ++i)
    EXPECT_EQ(services_after[i].config.name, services_before[i].config.name);
  (void)before;
}

TEST_F(sps_com_plus, scripted_faults_fail_their_step_only) {
  sps_com_plus_admin_c admin;
  cp_write("spfarm/complus.xml", "<complus><fault call=\"InstallCOMPlusApplication\" hr=\"0x80004005\"/></complus>");
  EXPECT_FALSE(admin.install_sps_com_plus_application());
  cp_write("spfarm/complus.xml", "<complus><fault call=\"OpenCOMPlusService\" hr=\"0x80004005\"/></complus>");
  EXPECT_FALSE(admin.is_sps_com_plus_application_existed());
  cp_write("spfarm/complus.xml", "<complus/>");
  ::unlink(plat::host_path("harbel_o14.dll").c_str());
  EXPECT_FALSE(admin.install_sps_com_plus_application());
  EXPECT_TRUE(cp_catalogue().apps.empty());
}

TEST(sps_com_plus_catalogue, reader_refuses_what_is_out_of_bounds) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"<complus><application name=\"a\" idle=\"-1\"><role name=\"r\"><member name=\"m\"/></role></application>"
       "</complus>",
       true},
      {"<other/>", false},
      {"<complus><application idle=\"x\"/></complus>", false},
      {"<complus><fault call=\"c\" hr=\"0x1FFFFFFFF\"/></complus>", false},
      {"<complus><application name=\"" + std::string(spfarm::max_text + 1, 'a') + "\"/></complus>", false},
      {"not xml", false},
  };
  for (const auto& c : cases) {
    spfarm::catalogue_s out;
    std::string error;
    EXPECT_EQ(spfarm::parse_catalogue(c.text, &out, &error), c.ok) << c.text.substr(0, 80);
    if (c.ok) {
      spfarm::catalogue_s again;
      EXPECT_TRUE(spfarm::parse_catalogue(spfarm::catalogue_text(out), &again, &error));
      EXPECT_EQ(spfarm::catalogue_text(again), spfarm::catalogue_text(out));
    }
  }
}

}  // namespace
