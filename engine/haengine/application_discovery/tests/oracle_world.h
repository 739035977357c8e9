// An Oracle installation on the test's host: the Oracle home "c:/oracle/ora10"
// with the simulated OCI client as "BIN/oci.dll", the registry keys an
// installation writes (both views), "OracleService<sid>" services on the
// service stand-in, and one database file per SID filled by the test.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "application_db/woci_wrapper.h"
#include "host_root_fixture.h"
#include "oci_sim/oci_catalogue.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "utl/message_store.h"

class oracle_world : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    plat::reg_set_64bit_system(true);
    plat::make_dirs(home_host());
    ASSERT_TRUE(ocisim::install_client(home_host()));
  }
  void TearDown() override {
    while (woci_wrapper_c::users() > 0) woci_wrapper_c::release_wocilib();
    woci_wrapper_c::unload_wocilib();
    plat::reg_set_64bit_system(true);
    host_root_fixture::TearDown();
  }

  static constexpr const char* home = "c:/oracle/ora10";
  std::string home_host() const { return host("oracle/ora10"); }

  // A value of HKLM\<path> (created) in the 64-bit or the default view.
  void reg_text(const std::string& path, const std::string& name, uint32_t type, const std::string& value,
                bool view_64 = true) {
    plat::hkey_t h = nullptr;
    bool created = false;
    const std::u16string p = plat::utf8_to_utf16(path);
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, p.c_str(),
                                   plat::KEY_ALL_ACCESS | (view_64 ? plat::KEY_WOW64_64KEY : 0), &h, &created),
              0u);
    const std::u16string n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
    ASSERT_EQ(plat::reg_set_value(h, n.c_str(), type, v.c_str(), uint32_t((v.size() + 1) * 2)), 0u);
    plat::reg_close_key(h);
  }
  // The installation's keys: inst_loc, the home key with its home and base.
  void installed(const std::string& root = "SOFTWARE\\ORACLE", bool view_64 = true) {
    reg_text(root, "inst_loc", plat::REG_SZ, "C:\\Program Files\\Oracle\\Inventory", view_64);
    reg_text(root + "\\KEY_OraDb10g_home1", "ORACLE_HOME", plat::REG_SZ, "C:\\oracle\\ora10", view_64);
    reg_text(root + "\\KEY_OraDb10g_home1", "ORACLE_BASE", plat::REG_SZ, "C:\\oracle", view_64);
  }
  void autostart(const std::string& value_name, uint32_t type = plat::REG_EXPAND_SZ,
                 const std::string& root = "SOFTWARE\\ORACLE", bool view_64 = true) {
    reg_text(root + "\\KEY_OraDb10g_home1", value_name, type, "TRUE", view_64);
  }
  void service(const std::string& sid, const std::string& command_line, bool running) {
    ASSERT_TRUE(plat::scm::create_service({"OracleService" + sid, "Oracle " + sid, command_line}));
    if (running) ASSERT_TRUE(plat::scm::start_service("OracleService" + sid, {}));
  }

  // A database of the home with the rows most tests use; password file
  // beside it unless told otherwise.
  std::unique_ptr<ocisim::database_c> database(const std::string& sid, const std::string& password,
                                               bool with_password_file = true) {
    auto db = std::make_unique<ocisim::database_c>(home_host(), sid);
    EXPECT_TRUE(db->ok());
    EXPECT_TRUE(db->add_user("system", password, true));
    EXPECT_TRUE(db->exec(
        "insert into v_instance values('" + sid + "', '10.2.0.1.0');"
        "insert into v_parameter values('db_block_size', '8192');"
        "insert into v_parameter values('control_files', 'C:\\oradata\\" + sid + "\\control01.ctl, "
        "C:\\oradata\\" + sid + "\\control02.ctl');"
        "insert into v_parameter values('compatible', '10.2.0.1.0');"
        "insert into v_tablespace values(0, 'SYSTEM'), (1, 'UNDOTBS2'), (2, 'Users'), (3, 'TEMP'), (4, 'APPDATA');"
        "insert into dba_tablespaces values('SYSTEM', 8192, 'PERMANENT'), ('UNDOTBS2', 8192, 'UNDO'),"
        " ('Users', 8192, 'PERMANENT'), ('TEMP', 8192, 'TEMPORARY'), ('APPDATA', 16384, 'PERMANENT');"
        "insert into v_datafile values(1, 'C:\\oradata\\" + sid + "\\system01.dbf', 0),"
        " (2, 'C:\\oradata\\" + sid + "\\undotbs02.dbf', 1), (4, 'C:\\oradata\\" + sid + "\\users01.dbf', 2),"
        " (5, 'C:\\oradata\\" + sid + "\\app01.dbf', 4), (6, 'C:\\oradata\\" + sid + "\\app02.dbf', 4);"
        "insert into v_tempfile values(1, 'C:\\oradata\\" + sid + "\\temp01.dbf', 3);"
        "insert into v_logfile values(1, 'C:\\oradata\\" + sid + "\\redo01.log'), (2, 'C:\\oradata\\" + sid +
        "\\redo02.log');"
        "insert into v_database values('NOARCHIVELOG', 'NO');"));
    if (with_password_file) put("oracle/ora10/database/PWD" + sid + ".ora", "pwd");
    return db;
  }
};
