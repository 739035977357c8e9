// Registry facts of SQL Server instances as an installation leaves them in
// the host's registry.
#include <gtest/gtest.h>

#include <string>

#include "application_db/sqlmng.h"
#include "reg_value_fixture.h"

namespace {

const std::u16string sqlmng_reg_instances = u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\";

void put_text(const std::u16string& key, const char16_t* name, const std::u16string& value,
              uint32_t type = plat::REG_SZ) {
  ASSERT_TRUE(ha_test::reg_put(key.c_str(), name, type, value.c_str(), uint32_t((value.size() + 1) * 2)));
}

void put_number(const std::u16string& key, const char16_t* name, uint32_t value) {
  ASSERT_TRUE(ha_test::reg_put(key.c_str(), name, plat::REG_DWORD, &value, 4));
}

void map_instance(const char16_t* name, const std::u16string& id) {
  put_text(sqlmng_reg_instances + u"Instance Names\\SQL", name, id);
}

TEST(sql_instance_registry, enabled_protocols) {
  put_text(u"SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\SuperSocketNetLib", u"ProtocolList",
           std::u16string(u"np\0TCP\0", 7), plat::REG_MULTI_SZ);
  put_text(sqlmng_reg_instances + u"NOTCP\\MSSQLServer\\SuperSocketNetLib", u"ProtocolList",
           std::u16string(u"np\0tcpip\0", 9), plat::REG_MULTI_SZ);
  struct case_s {
    const char* designation;
    bool enabled, failed;
  } cases[] = {{"SRV1", true, false}, {"SRV1\\NOTCP", false, false}, {"SRV1\\NOKEY", true, true}};
  for (const case_s& c : cases) {
    bool failed = !c.failed;
    EXPECT_EQ(sql_mng_c::is_tcp_enabled_for_instance(c.designation, &failed), c.enabled) << c.designation;
    EXPECT_EQ(failed, c.failed) << c.designation;
  }
}

TEST(sql_instance_registry, master_database_paths_from_start_up_parameters) {
  const std::u16string plain = u"SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\Parameters";
  put_text(plain, u"SQLArg0", u"-dC:\\data\\master.mdf");
  put_text(plain, u"SQLArg1", u"-eC:\\log\\ERRORLOG");
  put_text(plain, u"SQLArg2", u"-lC:\\data\\mastlog.ldf");
  // Six characters: too short to be a path.
  put_text(plain, u"SQLArg3", u"-dC:\\a");
  // A named instance found through the instance-name map, its flags in capitals.
  map_instance(u"SALES", u"MSSQL10.SALES");
  put_text(sqlmng_reg_instances + u"MSSQL10.SALES\\MSSQLServer\\Parameters", u"SQLArg0", u"-DC:\\s\\master.mdf");
  put_text(sqlmng_reg_instances + u"MSSQL10.SALES\\MSSQLServer\\Parameters", u"SQLArg1", u"-LC:\\s\\mastlog.ldf");
  struct case_s {
    const char* designation;
    const char* data;
    const char* log;
  } cases[] = {{"SRV1", "C:\\data\\master.mdf", "C:\\data\\mastlog.ldf"},
               {"SRV1\\SALES", "C:\\s\\master.mdf", "C:\\s\\mastlog.ldf"},
               {"SRV1\\NONE", "", ""}};
  for (const case_s& c : cases) {
    utl_stream_c data, log;
    data << "stale";
    EXPECT_TRUE(sql_mng_c::get_inst_master_db_path(c.designation, data, log));
    EXPECT_STREQ(data.c_str(), c.data) << c.designation;
    EXPECT_STREQ(log.c_str(), c.log) << c.designation;
  }
}

TEST(sql_instance_registry, versions_data_root_and_filestream) {
  struct case_s {
    const char16_t* name;
    const char* designation;
    const char16_t* version;  // null: no CurrentVersion
    uint8_t code;
    uint32_t level;  // 0xFFFFFFFF: no Filestream key
    uint16_t shown;
    bool failed;
  } cases[] = {
      {u"MSSQLSERVER", "SRV1", u"9.00.1399.06", 90, 2, 2, false},
      {u"A10", "SRV1\\A10", u"10.50.1600.1", 100, 4, 0, true},
      {u"A11", "SRV1\\A11", u"11.0.2100.60", 90, 65538, 2, false},
      {u"NOVER", "SRV1\\NOVER", nullptr, 80, 0xFFFFFFFF, 0, true},
  };
  for (const case_s& c : cases) {
    const std::u16string id = std::u16string(u"MSSQL.") + c.name;
    map_instance(c.name, id);
    if (c.version) put_text(sqlmng_reg_instances + id + u"\\MSSQLServer\\CurrentVersion", u"CurrentVersion", c.version);
    if (c.level != 0xFFFFFFFF) put_number(sqlmng_reg_instances + id + u"\\MSSQLServer\\Filestream", u"EnableLevel", c.level);
  }
  put_text(sqlmng_reg_instances + u"MSSQL.MSSQLSERVER\\Setup", u"SQLDataRoot", u"C:\\Program Files\\SQL");
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.designation);
    EXPECT_EQ(sql_mng_c::sql_inst_ver(c.designation), c.code);
    bool failed = !c.failed;
    EXPECT_EQ(sql_mng_c::file_stream_level_for_instance(c.designation, &failed), c.shown);
    EXPECT_EQ(failed, c.failed);
  }
  // Without a map entry: version 80, level 0 with failed clear.
  bool failed = true;
  EXPECT_EQ(sql_mng_c::sql_inst_ver("SRV1\\UNMAPPED"), 80);
  EXPECT_EQ(sql_mng_c::file_stream_level_for_instance("SRV1\\UNMAPPED", &failed), 0);
  EXPECT_FALSE(failed);

  utl_stream_c path;
  EXPECT_TRUE(sql_mng_c::get_inst_default_data_path("SRV1", path));
  EXPECT_STREQ(path.c_str(), "C:\\Program Files\\SQL\\data");
  EXPECT_FALSE(sql_mng_c::get_inst_default_data_path("SRV1\\A10", path));
}

TEST(sql_instance_registry, detailed_version_of_a_32_bit_installation) {
  put_text(u"SOFTWARE\\Wow6432Node\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL", u"W32", u"MSSQL.9");
  const std::u16string setup = u"SOFTWARE\\Wow6432Node\\Microsoft\\Microsoft SQL Server\\MSSQL.9\\Setup";
  put_text(setup, u"Version", u"9.00.1399.06");
  put_number(setup, u"SP", 2);
  put_text(setup, u"edition", u"Standard Edition");
  utl_stream_c version, sp, edition;
  sp << "old";
  ASSERT_TRUE(sql_mng_c::sql_detail_ver_info("SRV1\\W32", version, sp, edition));
  EXPECT_STREQ(version.c_str(), "9.00.1399.06");
  EXPECT_STREQ(sp.c_str(), "2");
  EXPECT_STREQ(edition.c_str(), "Standard Edition");
  EXPECT_FALSE(sql_mng_c::sql_detail_ver_info("SRV1\\NONE", version, sp, edition));
}

TEST(sql_instance_registry, service_names) {
  struct case_s {
    const char* designation;
    const char* service;
    const char* agent;
  } cases[] = {{"SRV1", "MSSQLServer", "SQLServerAgent"}, {"SRV1\\SALES", "MSSQL$SALES", "SQLAgent$SALES"}};
  for (const case_s& c : cases) {
    utl_stream_c service, agent;
    sql_mng_c::sql_instance_service_names(c.designation, service, agent);
    EXPECT_STREQ(service.c_str(), c.service);
    EXPECT_STREQ(agent.c_str(), c.agent);
  }
}

}  // namespace
