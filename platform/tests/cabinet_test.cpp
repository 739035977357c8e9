// Cabinets made by gcab, listed and extracted one entry at a time.
#include "platform/cabinet.h"

#include <sys/stat.h>
#include <unistd.h>

#include "cab_fixture.h"
#include "host_root_fixture.h"
#include "platform/host_root.h"

namespace {

class cabinet : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("src"));
    plat::make_dirs(host("out"));
    put("src/atapi.sys", "atapi");
    std::string noise;
    for (int i = 0; i < 70000; ++i) noise += char((i * 7919) % 251);
    put("src/Noise.Bin", noise);
  }
};

TEST_F(cabinet, lists_and_extracts_an_entry_by_name) {
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "MSZIP" : "stored");
    ASSERT_TRUE(ha_test::make_cab(host("d.cab"), host("src"), {"atapi.sys", "Noise.Bin"}, compressed));
    std::vector<plat::cab_entry_s> entries;
    std::string why;
    ASSERT_TRUE(plat::cab_list(host("d.cab"), &entries, &why)) << why;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "atapi.sys");
    EXPECT_EQ(entries[1].size, 70000u);
    // The name is matched without regard to case; the file takes the caller's name.
    ASSERT_TRUE(plat::cab_extract(host("d.cab"), "noise.bin", host("out"), "n.bin", &why)) << why;
    EXPECT_EQ(content("out/n.bin"), content("src/Noise.Bin"));
    EXPECT_FALSE(plat::cab_extract(host("d.cab"), "gone.sys", host("out"), "gone.sys", &why));
    EXPECT_EQ(why, "no entry gone.sys");
  }
}

TEST_F(cabinet, refuses_names_links_and_what_is_no_cabinet) {
  ASSERT_TRUE(ha_test::make_cab(host("d.cab"), host("src"), {"atapi.sys"}));
  std::string why;
  for (const char* bad : {"", ".", "..", "../atapi.sys", "a/b", "a\\b", "C:atapi.sys"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(plat::cab_plain_name(bad));
    EXPECT_FALSE(plat::cab_extract(host("d.cab"), "atapi.sys", host("out"), bad, &why));
  }
  EXPECT_FALSE(plat::cab_plain_name(std::string_view("a\0b", 3)));
  // A link at the destination is replaced, the file it points to left alone.
  put("victim", "keep");
  ASSERT_EQ(::symlink(host("victim").c_str(), host("out/atapi.sys").c_str()), 0);
  ASSERT_TRUE(plat::cab_extract(host("d.cab"), "atapi.sys", host("out"), "atapi.sys", &why)) << why;
  EXPECT_EQ(content("victim"), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat(host("out/atapi.sys").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(content("out/atapi.sys"), "atapi");
  // A folder that is a link is not written through.
  ASSERT_EQ(::symlink(host("src").c_str(), host("via").c_str()), 0);
  EXPECT_FALSE(plat::cab_extract(host("d.cab"), "atapi.sys", host("via"), "x.sys", &why));
  EXPECT_FALSE(exists(host("src/x.sys")));
  put("plain.cab", "MSCF but not really a cabinet");
  std::vector<plat::cab_entry_s> entries;
  EXPECT_FALSE(plat::cab_list(host("plain.cab"), &entries, &why));
  EXPECT_FALSE(plat::cab_list(host("none.cab"), &entries, &why));
}

}  // namespace
