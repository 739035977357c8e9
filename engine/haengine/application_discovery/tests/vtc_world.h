// One host with vCenter Server installed as its installer leaves it: the key
// in the registry (64-bit view unless asked), its "DB" subkey and ODBC data
// source, vpxd.exe (the stub program) and the profile directory that holds
// vpxd.cfg; each test changes what it shows.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "application_discovery/vtc_mng.h"
#include "authentication/net_names.h"
#include "env_scope.h"
#include "host_root_fixture.h"
#include "mtk/mix.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "utl/message_store.h"
#include "utl/registry.h"

class vtc_world : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reg_set_64bit_system(true);
    _profile = std::make_unique<env_scope_c>("ALLUSERSPROFILE", "C:\\ProgramData");
    install(vtc_mng_c::key_64);
  }
  void TearDown() override {
    _profile.reset();
    plat::reg_set_64bit_system(true);
    host_root_fixture::TearDown();
  }

  static constexpr const char* install_dir = "C:\\Program Files\\VMware\\VirtualCenter Server\\";
  static constexpr const char* odbc = "SOFTWARE\\ODBC\\ODBC.INI\\VCDB";

  void put_file(const std::string& rel, const std::string& text) {
    plat::make_dirs(host(rel.substr(0, rel.rfind('/'))));
    put(rel, text);
  }
  static void reg(const std::string& key, const std::string& name, const std::string& value) {
    const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name);
    const std::u16string v = plat::utf8_to_utf16(value);
    ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2)))
        << key << " " << name;
  }
  static void unreg(const std::string& key, const std::string& name) {
    registry_key_c k(key.c_str(), 8);
    k.remove_value(name.c_str());
  }
  // The value's text, "(absent)" when it cannot be read.
  static std::string reg_text(const std::string& key, const std::string& name) {
    registry_key_c k(key.c_str(), 8);
    utl_stream_c value;
    return k.get_value(name.c_str(), value) == 0 ? value.c_str() : "(absent)";
  }
  // vCenter's key with a SQL Server data source on this host and the stub
  // as vpxd.exe answering its version.
  void install(const std::string& key) {
    reg(key, "InstalledVersion", " 5.0.0 ");
    reg(key, "InstallPath", install_dir);
    reg(key, "heartbeatPort", "902");
    reg(key, "HttpProxyPort", "80");
    reg(key, "HttpsProxyPort", "443");
    reg(key, "LicensePath", "27000@lic1");
    reg(key, "managedIP", "10.0.0.9");
    reg(key + "\\DB", "1", "VCDB");
    reg(key + "\\DB", "2", "vpxuser");
    reg(key + "\\DB", "3", "stored-secret");
    reg(key + "\\DB", "4", "SQL Native Client");
    reg(odbc, "Driver", "C:\\Windows\\system32\\sqlncli.dll");
    reg(odbc, "Server", "localhost\\VIM_SQLEXP");
    reg(odbc, "Database", "VIM_VCDB");
    reg(odbc, "Trusted_Connection", "Yes");
    vpxd("print VMware VirtualCenter 5.0.0 build-455964");
  }
  // The stub in place as vpxd.exe with its mode.
  void vpxd(const std::string& mode) {
    const std::string rel = "Program Files/VMware/VirtualCenter Server/vpxd.exe";
    plat::make_dirs(host("Program Files/VMware/VirtualCenter Server"));
    if (!exists(host(rel))) {
      std::filesystem::copy_file(VPXD_STUB_PATH, host(rel));
      ::chmod(host(rel).c_str(), 0755);
    }
    put(rel + ".mode", mode + "\n");
  }
  static std::string netbios() {
    utl_stream_c name;
    net_names_c::get_computer_name(plat::ComputerNameNetBIOS, name);
    return name.c_str();
  }
  std::unique_ptr<env_scope_c> _profile;
};
