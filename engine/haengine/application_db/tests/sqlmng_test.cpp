// Instance designations, the two registry views and the TCP port of an
// instance, over the host's registry.
#include "application_db/sqlmng.h"

#include <gtest/gtest.h>

#include <string>

#include "reg_value_fixture.h"

namespace {

TEST(sql_instance_designation, only_the_first_backslash_splits) {
  struct case_s {
    const char* designation;
    bool named;
    const char* instance;
    const char* key;
  } cases[] = {
      {"SRV1\\SALES", true, "SALES", "SOFTWARE\\Microsoft\\Microsoft SQL Server\\SALES\\MSSQLServer\\SuperSocketNetLib\\Tcp"},
      {"SRV1\\A\\B", true, "A\\B", "SOFTWARE\\Microsoft\\Microsoft SQL Server\\A\\B\\MSSQLServer\\SuperSocketNetLib\\Tcp"},
      {"SRV1", false, "", "SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\SuperSocketNetLib\\TCP"},
      {"MSSQLServer", false, "", "SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\SuperSocketNetLib\\TCP"},
      {"", false, "", "SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\SuperSocketNetLib\\TCP"},
      {nullptr, false, "", "SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\SuperSocketNetLib\\TCP"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.designation ? c.designation : "(none)");
    utl_stream_c instance, key;
    EXPECT_EQ(sql_mng_c::_get_instance_name(c.designation, instance), c.named);
    EXPECT_STREQ(instance.c_str(), c.instance);
    sql_mng_c::_get_port_key_path(c.designation, key);
    EXPECT_STREQ(key.c_str(), c.key);
  }
}

void put_port(const std::u16string& key, const std::u16string& value) {
  ASSERT_TRUE(ha_test::reg_put(key.c_str(), u"TcpPort", plat::REG_SZ, value.c_str(),
                               uint32_t((value.size() + 1) * 2)));
}

TEST(sql_instance_port, registry_values_and_the_default) {
  // Each case on an instance of its own; "missing" writes nothing.
  struct case_s {
    const char* instance;
    const char16_t* value;
    const char* port;
  } cases[] = {
      {"P1500", u"1500", "1500"}, {"PLIST", u"1433,1500", "1433"}, {"PEMPTY", u"", "1433"},
      {"PLONG", u"1234567890123", "1433"}, {"PTEXT", u"14;33", "1433"}, {"PMISSING", nullptr, "1433"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.instance);
    const std::string designation = std::string("SRV1\\") + c.instance;
    if (c.value) {
      std::u16string key = u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\";
      for (const char* p = c.instance; *p; ++p) key += char16_t(*p);
      put_port(key + u"\\MSSQLServer\\SuperSocketNetLib\\Tcp", c.value);
    }
    utl_stream_c port;
    EXPECT_TRUE(sql_mng_c::get_instance_port(designation.c_str(), port));
    EXPECT_STREQ(port.c_str(), c.port);
  }
}

TEST(sql_instance_port, a_key_of_the_32_bit_view_alone_is_found_by_the_second_open) {
  put_port(u"SOFTWARE\\WOW6432Node\\Microsoft\\MSSQLServer\\MSSQLServer\\SuperSocketNetLib\\TCP", u"2433");
  plat::hkey_t key = nullptr;
  const char* path = "SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\SuperSocketNetLib\\TCP";
  ASSERT_EQ(sql_mng_c::_reg_open_key_ex(plat::HKEY_LOCAL_MACHINE, path, 0, plat::KEY_QUERY_VALUE, &key), 0u);
  plat::reg_close_key(key);
  utl_stream_c port;
  EXPECT_TRUE(sql_mng_c::get_instance_port("SRV1", port));
  EXPECT_STREQ(port.c_str(), "2433");

  // A 32-bit system has one view: the key is not there.
  plat::reg_set_64bit_system(false);
  EXPECT_NE(sql_mng_c::_reg_open_key_ex(plat::HKEY_LOCAL_MACHINE, path, 0, plat::KEY_QUERY_VALUE, &key), 0u);
  plat::reg_set_64bit_system(true);
}

}  // namespace
