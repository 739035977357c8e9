#include "utl/exchange.h"

#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "utl/file_manipulation.h"
#include "utl/file_mode.h"

TEST(exchange_test, log_and_database_names) {
  struct {
    const char* path;
    bool name_only;
    bool log;
    bool temporary;
  } logs[] = {
      {"D:/exch/sg1/E01.log", true, true, false}, {"D:/exch/sg1/E01tmp.log", true, true, true},
      {"D:/exch/sg1/E0A.log", true, false, false}, {"D:/exch/sg1/E1.log", true, false, false},
      {"E00.log", false, true, false},            {"E49.log", true, true, false},
      {"e13TMP.LOG", true, true, true},           {"E50.log", true, false, false},
      {"E0000000001.log", true, false, false},    {"D:\\x\\E02.LOG", true, true, false},
      {"D:/exch/E01.log", false, false, false},   {"E01.log.bak", true, false, false},
  };
  for (const auto& c : logs) {
    bool tmp = !c.temporary;
    EXPECT_EQ(exchange_n::is_log_file(c.path, &tmp, c.name_only), c.log) << c.path;
    EXPECT_EQ(tmp, c.temporary) << c.path;
  }
  bool tmp = true;
  EXPECT_FALSE(exchange_n::is_log_file(nullptr, &tmp, true));
  EXPECT_FALSE(tmp);

  struct {
    const char* path;
    bool edb;
  } edbs[] = {{"priv1.EDB", true}, {"priv1.edb.bak", false}, {"D:/x/pub.edb", true}, {"edb", false}, {nullptr, false}};
  for (const auto& c : edbs) EXPECT_EQ(exchange_n::is_edb_file(c.path, true), c.edb) << (c.path ? c.path : "null");
}

class exchange_file_test : public host_root_fixture {};

TEST_F(exchange_file_test, properties_round_trip) {
  file_prop_data_s in;
  in.mtime = -1234567890123LL;
  in.uid = 1001;
  in.gid = -7;
  in.mode.set_zkmode(file_mode_c::s_file | file_mode_c::s_uread);
  in.size = 0x123456789ABCull;
  ASSERT_TRUE(exchange_n::write_prop_to_file("C:/spool", "E00.log", in));
  EXPECT_EQ(content("spool/exchange_properties/E00.log.ex_prop").size(), 28u);

  file_prop_data_s out;
  ASSERT_TRUE(exchange_n::read_prop_from_file("C:/spool", "E00.log", out));
  EXPECT_EQ(out.mtime, in.mtime);
  EXPECT_EQ(out.uid, in.uid);
  EXPECT_EQ(out.gid, in.gid);
  EXPECT_EQ(out.mode.mode(), in.mode.mode());
  EXPECT_EQ(out.mode.hostmode(), in.mode.hostmode());
  EXPECT_EQ(out.size, in.size);

  // A short file gives 0 for the fields it lacks.
  put("spool/exchange_properties/E01.log.ex_prop", std::string("\0\0\0\0\0\0\0\x05", 8));
  file_prop_data_s shortp;
  ASSERT_TRUE(exchange_n::read_prop_from_file("C:/spool", "E01.log", shortp));
  EXPECT_EQ(shortp.mtime, 5);
  EXPECT_EQ(shortp.uid, 0);
  EXPECT_EQ(shortp.size, 0u);

  EXPECT_FALSE(exchange_n::read_prop_from_file("C:/spool", "E02.log", out));
  EXPECT_FALSE(exchange_n::write_prop_to_file("C:/spool", "../E00.log", in));
  EXPECT_FALSE(exchange_n::read_prop_from_file("C:/spool", "../spool/exchange_properties/E00.log", out));

  EXPECT_TRUE(exchange_n::delete_spool_dir("C:/spool"));
  EXPECT_FALSE(exists(host("spool/exchange_properties")));
  EXPECT_TRUE(exists(host("spool")));
  // A missing folder counts as removed, as for remove_path.
  EXPECT_EQ(exchange_n::delete_spool_dir("C:/nothing"), file_manipulation_n::remove_path("C:/nothing/exchange_properties"));
}
