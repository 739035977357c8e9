// A SharePoint host for the service commands: version keys with their
// tools (sp_tool as stsadm and psconfig), the farm link component placed,
// a farm of one web server, and the message store loaded.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "env_scope.h"
#include "iis_world.h"
#include "mtk/mix.h"
#include "platform/accounts.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "sharepoint_iis/sharepoint_component_impl.h"
#include "sharepoint_iis/sps_support.h"
#include "sps_component.h"
#include "spfarm/spfarm.h"
#include "utl/message_store.h"

inline const std::string spci_key = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\";

class sp_component_impl : public iis_world {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    iis_world::SetUp();
    _env.emplace(plat::host_root_env, _root.c_str());
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    ha_test::place_sps_component();
    plat::domain_config_s c;
    c.computer = "WEB01";
    c.dns_host = "web01";
    ASSERT_TRUE(plat::set_domain_config(c));
    plat::make_dirs(host("SP/Bin"));
    for (const char* tool : {"psconfig.exe", "stsadm.exe"})
      std::filesystem::copy_file(SP_TOOL_PATH, host(std::string("SP/Bin/") + tool),
                                 std::filesystem::copy_options::overwrite_existing);
    spfarm::farm_s f;
    f.id = "{farm-1}";
    f.version[0] = 14;
    f.services = {{"web01", 0x2}};
    plat::make_dirs(plat::host_path("spfarm"));
    std::ofstream(plat::host_path("spfarm/farm.xml"), std::ios::binary) << spfarm::farm_text(f);
  }
  void TearDown() override {
    sharepoint_component_impl_c::forget_process_state();
    sps_browse_manager_c::forget_process_state();
    mix_n::forget_exe_dir();
    _env.reset();
    iis_world::TearDown();
  }
  static void reg(const std::string& key, const std::string& name, const std::string& value) {
    const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
    ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))));
  }
  static void installed(const char* version, const char* location = "C:\\SP") {
    reg(spci_key + version, "Location", location);
    reg(spci_key + version + "\\Secure\\ConfigDB", "dsn", "Data Source=SQL1;Initial Catalog=Cfg");
    reg(spci_key + version + "\\Secure\\ConfigDB", "Id", "{farm-1}");
  }
  std::unique_ptr<sharepoint_component_impl_c> impl(int32_t version) {
    installed(version == 1 ? "12.0" : "14.0");
    if (version == 1) return std::make_unique<sharepoint_compnt_2k7_impl_c>();
    return std::make_unique<sharepoint_compnt_2k10_impl_c>();
  }
  void script(const char* tool, const std::string& text) {
    std::ofstream(host(std::string("SP/Bin/") + tool + ".script")) << text;
  }
  std::string argv(const char* tool) { return content(std::string("SP/Bin/") + tool + ".argv"); }
  // The farm's provisionings, without the application's own calls.
  std::string farm_provisions() {
    std::ifstream in(plat::host_path("spfarm/complus.log"), std::ios::binary);
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Provision", 0) == 0 || line.rfind("ConfigSecurityToken", 0) == 0) out += line + "\n";
    return out;
  }
  std::optional<env_scope_c> _env;
};

