#include "utl/named_stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "platform/win_error.h"
#include "utl/file.h"

namespace {

class named_stream_test : public host_root_fixture {
 protected:
  void add_stream(const std::string& rel, const char* name, const std::string& data) {
    std::string path;
    ASSERT_TRUE(plat::named_stream_path(host(rel), name, true, &path));
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::vector<std::string> streams_of(FILE_c& f) {
    alternate_data_stream_c s;
    s.init(&f);
    std::vector<std::string> out;
    char name[alternate_data_stream_c::name_buffer_size];
    while (s.get_next_stream(name)) out.push_back(name);
    // The end stays the end.
    if (s.get_next_stream(name)) out.push_back("<again>");
    return out;
  }
};

TEST_F(named_stream_test, streams_come_in_turn_then_the_end) {
  put("two.txt", "main data");
  put("none.txt", "plain");
  add_stream("two.txt", "s1", "first");
  add_stream("two.txt", "s2", "");
  FILE_c f;
  ASSERT_TRUE(f.open("C:/two.txt", "r"));
  EXPECT_EQ(streams_of(f), (std::vector<std::string>{":s1", ":s2"}));
  FILE_c g;
  ASSERT_TRUE(g.open("C:/none.txt", "r"));
  EXPECT_EQ(streams_of(g), std::vector<std::string>{});

  alternate_data_stream_c s;
  char name[alternate_data_stream_c::name_buffer_size];
  EXPECT_FALSE(s.get_next_stream(name));  // no file
  FILE_c closed;
  s.init(&closed);
  EXPECT_FALSE(s.get_next_stream(name));
}

TEST_F(named_stream_test, has_named_stream_cases) {
  put("with.txt", "x");
  put("without.txt", "x");
  add_stream("with.txt", "meta", "m");
  EXPECT_TRUE(path_n::has_named_stream("C:/with.txt"));
  EXPECT_FALSE(path_n::has_named_stream("C:/without.txt"));
  EXPECT_FALSE(path_n::has_named_stream("C:/missing.txt"));
  EXPECT_FALSE(path_n::has_named_stream(nullptr));
  // A drive root has none, even with streams kept for its directory.
  add_stream("", "rootstream", "r");
  EXPECT_FALSE(path_n::has_named_stream("C:/"));
  EXPECT_FALSE(path_n::has_named_stream("C:"));
}

TEST_F(named_stream_test, update_name_cuts_the_stream_type) {
  char out[alternate_data_stream_c::name_buffer_size];
  EXPECT_TRUE(alternate_data_stream_c::_update_name(u":s1:$DATA", out));
  EXPECT_STREQ(out, ":s1");
  EXPECT_TRUE(alternate_data_stream_c::_update_name(u":n\u00e4me", out));
  EXPECT_STREQ(out, ":n\xc3\xa4me");
}

TEST_F(named_stream_test, store_keeps_streams_by_file) {
  put("a.txt", "a");
  put("b.txt", "b");
  std::string p1, p2;
  // Before the first stream there is no store: look-ups find nothing.
  std::vector<plat::named_stream_s> none(1);
  ASSERT_TRUE(plat::list_named_streams(host("a.txt"), &none));
  EXPECT_TRUE(none.empty());
  plat::set_last_error(0);
  EXPECT_FALSE(plat::named_stream_path(host("a.txt"), "Data", false, &p2));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(plat::named_stream_path(host("a.txt"), "Data", true, &p1));
  // Names compare without case; another spelling of the path finds the same.
  ASSERT_TRUE(plat::named_stream_path(_root + "/drives/./C/a.txt", "DATA", false, &p2));
  EXPECT_EQ(p1, p2);
  for (const char* bad : {"", "a/b", "a:b", "..", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(plat::named_stream_path(host("a.txt"), bad, true, &p2));
  }
  EXPECT_FALSE(plat::named_stream_path(host("missing.txt"), "s", true, &p2));
  EXPECT_FALSE(plat::named_stream_path(host("b.txt"), "Data", false, &p2));

  std::vector<plat::named_stream_s> list;
  std::ofstream(p1) << "12345";
  ASSERT_TRUE(plat::list_named_streams(host("a.txt"), &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Data");
  EXPECT_EQ(list[0].size, 5u);

  // A rename takes the streams along, replacing the target's.
  ASSERT_TRUE(plat::named_stream_path(host("b.txt"), "old", true, &p2));
  ASSERT_TRUE(plat::move_named_streams(host("a.txt"), host("b.txt")));
  ASSERT_TRUE(plat::list_named_streams(host("b.txt"), &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Data");
  ASSERT_TRUE(plat::list_named_streams(host("a.txt"), &list));
  EXPECT_TRUE(list.empty());

  ASSERT_TRUE(plat::remove_named_stream(host("b.txt"), "data"));
  EXPECT_FALSE(plat::remove_named_stream(host("b.txt"), "data"));
  ASSERT_TRUE(plat::list_named_streams(host("b.txt"), &list));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(plat::remove_named_streams(host("b.txt")));
}

}  // namespace
