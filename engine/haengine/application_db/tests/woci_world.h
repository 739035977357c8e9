// An Oracle installation for the client's tests: homes under the test's own
// host root with the simulated client as "BIN/oci.dll", the registry keys an
// installation writes, password files, and one database file per SID.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "application_db/woci_wrapper.h"
#include "host_root_fixture.h"
#include "oci_sim/oci_catalogue.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "utl/message_store.h"

class woci_world : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reg_set_64bit_system(true);
    ::unsetenv("ORACLE_HOME");
    ::unsetenv("ORACLE_BASE");
  }
  void TearDown() override {
    while (woci_wrapper_c::users() > 0) woci_wrapper_c::release_wocilib();
    woci_wrapper_c::unload_wocilib();
    plat::reg_set_64bit_system(true);
    host_root_fixture::TearDown();
  }

  // A value of HKLM\<path> (created) in the 64-bit or the default view.
  void reg_text(const std::string& path, const std::string& name, const std::string& value, bool view_64 = true) {
    plat::hkey_t h = nullptr;
    bool created = false;
    const std::u16string p = plat::utf8_to_utf16(path);
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, p.c_str(),
                                   plat::KEY_ALL_ACCESS | (view_64 ? plat::KEY_WOW64_64KEY : 0), &h, &created),
              0u);
    const std::u16string n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
    ASSERT_EQ(plat::reg_set_value(h, n.c_str(), plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2)), 0u);
    plat::reg_close_key(h);
  }
  void inst_loc(const std::string& root = "SOFTWARE\\ORACLE", bool view_64 = true) {
    reg_text(root, "inst_loc", "C:\\Program Files\\Oracle\\Inventory", view_64);
  }
  // A home key naming "C:\<dir>" (with its base "C:\<dir>\base").
  void home_key(const std::string& key, const std::string& dir, const std::string& root = "SOFTWARE\\ORACLE",
                bool view_64 = true) {
    reg_text(root + "\\" + key, "ORACLE_HOME", "C:\\" + dir, view_64);
    reg_text(root + "\\" + key, "ORACLE_BASE", "C:\\" + dir + "\\base", view_64);
  }
  // The home's client library and, when sid is given, its password file.
  void home_files(const std::string& dir, const std::string& sid = "", const char* library = nullptr) {
    plat::make_dirs(host(dir + "/BIN"));
    plat::make_dirs(host(dir + "/database"));
    ASSERT_TRUE(ocisim::install_client(host(dir), library));
    if (!sid.empty()) put(dir + "/database/PWD" + sid + ".ora", "pwd");
  }
  // The usual installation: home "C:\ora11" of key "KEY_OraDb11g_home1"
  // with database sid, user "system" (SYSDBA) with the password given,
  // the client loaded.
  std::unique_ptr<ocisim::database_c> installed(const std::string& sid = "orcl",
                                                const std::string& password = "Secr3t-pw") {
    inst_loc();
    home_key("KEY_OraDb11g_home1", "ora11");
    home_files("ora11", sid);
    auto db = std::make_unique<ocisim::database_c>(host("ora11"), sid);
    EXPECT_TRUE(db->ok());
    EXPECT_TRUE(db->add_user("system", password, true));
    bool found = false;
    utl_stream_c home, base;
    EXPECT_TRUE(woci_wrapper_c::load_wocilib(sid.c_str(), found, home, base));
    return db;
  }
  std::string home_host() const { return host("ora11"); }
  std::vector<std::string> calls() const { return ocisim::client_calls(home_host()); }
  long live_handles() const { return ocisim::live_handles(home_host()); }
};
