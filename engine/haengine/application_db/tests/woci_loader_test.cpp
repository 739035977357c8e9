// The Oracle home search (registry keys of both views, the environment,
// password files, the configured base) and the loading of the home's client
// library with its twenty entry points.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "env_scope.h"
#include "utl/config.h"
#include "woci_world.h"

namespace {

using woci_loader = woci_world;

struct woci_search_s {
  bool ok = false;
  bool found = false;
  std::string home, base;
};

woci_search_s woci_search(const char* database) {
  woci_search_s r;
  utl_stream_c home, base;
  r.ok = woci_wrapper_c::_get_oci_path(database, home, &base, r.found);
  r.home = home.c_str();
  r.base = base.c_str();
  return r;
}

TEST_F(woci_loader, the_first_home_holding_the_password_file_is_loaded) {
  inst_loc();
  // Created (and enumerated) first, and it holds the database: had it been
  // examined, its home would have won.
  home_key("KEY_OraClient11g_home1", "oraclient");
  home_files("oraclient", "orcl");
  home_key("KEY_OraDb11g_home1", "ora_a");
  home_files("ora_a");
  home_key("KEY_OraDb11g_home2", "ora_b");
  home_files("ora_b", "orcl");
  bool found = false;
  utl_stream_c home, base;
  // Only the name before the first '.' names the password file.
  ASSERT_TRUE(woci_wrapper_c::load_wocilib("orcl.world", found, home, base));
  EXPECT_TRUE(found);
  EXPECT_STREQ(home.c_str(), "C:/ora_b");
  EXPECT_STREQ(base.c_str(), "C:/ora_b/base");
  EXPECT_TRUE(woci_wrapper_c::is_loaded());
  EXPECT_GE(ocisim::live_handles(host("ora_b")), 0);
  EXPECT_EQ(ocisim::live_handles(host("ora_a")), -1);
  EXPECT_EQ(ocisim::live_handles(host("oraclient")), -1);
  utl_stream_c h2, b2, library;
  bool f2 = false;
  ASSERT_TRUE(woci_wrapper_c::get_oci_dll_path("orcl", h2, &b2, &library, &f2));
  EXPECT_STREQ(library.c_str(), "C:/ora_b/BIN/oci.dll");
}

TEST_F(woci_loader, found_tells_an_installation_without_the_database_from_none) {
  struct case_s {
    const char* what;
    bool inst_loc, home_key;
    const char* home;  // the key's ORACLE_HOME
    bool found;
  } cases[] = {
      {"no Oracle key at all", false, false, "C:\\ora11", false},
      {"a key without inst_loc gives no home", false, true, "C:\\ora11", false},
      {"a home without the database", true, true, "C:\\ora11", true},
      {"a drive not in the volume table", true, true, "Q:\\ora11", false},
      {"a host path", true, true, "/tmp", false},
      {"a relative path", true, true, "ora11", false},
      {"a share", true, true, "\\\\server\\ora11", false},
      {"a home climbing above its drive stays on it", true, true, "C:\\..\\..\\ora11", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.inst_loc) inst_loc();
    if (c.home_key) reg_text("SOFTWARE\\ORACLE\\KEY_OraDb11g_home1", "ORACLE_HOME", c.home);
    home_files("ora11", "other");
    bool found = !c.found;
    utl_stream_c home, base;
    EXPECT_FALSE(woci_wrapper_c::load_wocilib("orcl", found, home, base));
    EXPECT_EQ(found, c.found);
    EXPECT_FALSE(woci_wrapper_c::is_loaded());
  }
  for (const char* hostile : {"", "../orcl", "or cl", "orcl/x", "a23456789012345678901234567890123456789012345678901234567890123456"}) {
    SCOPED_TRACE(hostile);
    const woci_search_s r = woci_search(hostile);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.found);
  }
}

TEST_F(woci_loader, the_32_bit_view_is_scanned_when_the_64_bit_one_gives_nothing) {
  inst_loc();
  home_key("KEY_OraDb11g_home1", "ora64");
  home_files("ora64");
  inst_loc("SOFTWARE\\WOW6432NODE\\ORACLE", false);
  home_key("KEY_OraDb10g_home1", "ora32", "SOFTWARE\\WOW6432NODE\\ORACLE", false);
  home_files("ora32", "orcl");
  woci_search_s r = woci_search("orcl");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.home, "C:/ora32");
  // A 32-bit host has one view: the WOW6432NODE key is not looked at.
  plat::reg_set_64bit_system(false);
  r = woci_search("orcl");
  EXPECT_FALSE(r.ok);
}

TEST_F(woci_loader, the_environment_names_the_home_of_every_key_and_the_base) {
  inst_loc();
  reg_text("SOFTWARE\\ORACLE\\KEY_A", "ORACLE_HOME", "C:\\ora_a");
  reg_text("SOFTWARE\\ORACLE\\KEY_B", "ORACLE_HOME", "C:\\ora_b");
  reg_text("SOFTWARE\\ORACLE\\KEY_B", "ORACLE_BASE", "C:\\ora_b\\base");
  home_files("ora_env", "orcl");
  home_files("ora_b", "orcl");
  {
    env_scope_c e("ORACLE_HOME", "C:\\ora_env");
    const woci_search_s r = woci_search("orcl");
    EXPECT_TRUE(r.ok);
    // The first key examined wins: KEY_A, whose own value has no base.
    EXPECT_EQ(r.home, "C:/ora_env");
    EXPECT_EQ(r.base, "");
    env_scope_c b("ORACLE_BASE", "C:\\envbase\\");
    EXPECT_EQ(woci_search("orcl").base, "C:/envbase");
  }
  // Without the environment KEY_A's home lacks the file; KEY_B gives both.
  woci_search_s r = woci_search("orcl");
  EXPECT_EQ(r.home, "C:/ora_b");
  EXPECT_EQ(r.base, "C:/ora_b/base");
  // A key without a base: the configured "OracleBase", else the base as it was.
  home_files("ora_a", "orcl");
  r = woci_search("orcl");
  EXPECT_EQ(r.home, "C:/ora_a");
  EXPECT_EQ(r.base, "");
  cfg_file_c cfg;
  cfg.add_value("OracleBase", "C:\\orabase\\");
  EXPECT_EQ(woci_search("orcl").base, "C:/orabase");
}

TEST_F(woci_loader, a_home_without_its_library_loads_oci_dll_by_name) {
  inst_loc();
  home_key("KEY_OraDb11g_home1", "ora11");
  plat::make_dirs(host("ora11/database"));
  put("ora11/database/PWDorcl.ora", "pwd");
  bool found = false;
  utl_stream_c home, base;
  // Nothing on the search path either: the library cannot be found.
  EXPECT_FALSE(woci_wrapper_c::load_wocilib("orcl", found, home, base));
  EXPECT_FALSE(found);
  // Once the process has a client known as oci.dll, the bare name finds it.
  void* held = dlopen(ocisim::client_file(), RTLD_NOW);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(woci_wrapper_c::load_wocilib("orcl", found, home, base));
  EXPECT_TRUE(found);
  EXPECT_TRUE(woci_wrapper_c::is_loaded());
  woci_wrapper_c::unload_wocilib();
  EXPECT_FALSE(woci_wrapper_c::is_loaded());
  dlclose(held);
}

TEST_F(woci_loader, a_library_lacking_an_entry_point_binds_nothing) {
  inst_loc();
  home_key("KEY_OraDb11g_home1", "ora11");
  home_files("ora11", "orcl", ocisim::partial_client_file());
  bool found = false;
  utl_stream_c home, base;
  EXPECT_FALSE(woci_wrapper_c::load_wocilib("orcl", found, home, base));
  EXPECT_FALSE(found);
  EXPECT_FALSE(woci_wrapper_c::is_loaded());
  EXPECT_FALSE(woci_wrapper_c::load_wocilib("orcl", "C:/ora11/BIN/oci.dll"));
  EXPECT_FALSE(woci_wrapper_c::is_loaded());
  void* partial = dlopen(ocisim::partial_client_file(), RTLD_NOW);
  void* whole = dlopen(ocisim::client_file(), RTLD_NOW);
  EXPECT_FALSE(woci_wrapper_c::_load_oci_functions(partial));
  EXPECT_TRUE(woci_wrapper_c::_load_oci_functions(whole));
  dlclose(partial);
  dlclose(whole);
  // Calls through the unbound table are refused, never made.
  woci_connection_c c("system", "pw", "orcl");
  EXPECT_FALSE(c.initiate());
  EXPECT_STREQ(c.get_last_error(), "Unable to initialize environment.");
}

}  // namespace
