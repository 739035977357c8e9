#include "system_wrappers/pack_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/byte_order.h"
#include "platform/fs.h"

namespace {

namespace fs = win32::file_system;

std::string utf16(const std::u16string& s) {
  std::string out;
  fs::write_wstring(out, s);
  return out;
}

// An entry as the format lays it out.
std::string entry(const std::u16string& name, const std::string& data, uint64_t size_field) {
  std::string out = utf16(name);
  fs::write_raw_u64(out, size_field);
  return out + data;
}

std::string header(uint64_t count, const std::u16string& magic = u"VELKTAR") {
  std::string out = utf16(magic);
  fs::write_raw_u32(out, 0);
  fs::write_raw_u64(out, 0);
  fs::write_raw_u64(out, count);
  return out;
}

class pack_file_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("out"));
  }
  std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 % 251);
    return s;
  }
  std::vector<std::u16string> unpack(const std::string& pack_bytes) {
    put("p.pak", pack_bytes);
    fs::pack_reader r(u"C:\\p.pak");
    r.unpack(u"C:\\out");
    return r.files;
  }
};

TEST_F(pack_file_test, files_of_several_sizes_round_trip_with_their_names) {
  plat::make_dirs(host("a"));
  plat::make_dirs(host("b"));
  put("a/empty.bin", "");
  put("a/hello", "hello world");
  const std::string big = pattern(3000000, 'x');  // three chunks of at most 1 MiB
  put("a/big.dat", big);
  put("a/dup.txt", "first");
  put("b/dup.txt", "second copy");
  plat::make_dirs(host("a/folder"));
  const std::vector<std::u16string> list = {u"C:\\a\\empty.bin", u"C:\\a\\hello",   u"C:/a/big.dat",
                                            u"C:\\a\\dup.txt",   u"C:\\b\\dup.txt", u"C:\\a\\folder\\",
                                            u"C:\\a\\missing"};
  const int64_t before = int64_t(std::time(nullptr));
  fs::pack_files(list, u"C:\\packs.pak");
  const std::string pack = content("packs.pak");
  const std::string expected = header(7) + entry(u"empty.bin", "", 0) + entry(u"hello", "hello world", 11) +
                               entry(u"big.dat", big, big.size()) + entry(u"dup.txt", "first", 5) +
                               entry(u"dup.txt", "second copy", 11) + entry(u"folder", "", 0) +
                               entry(u"missing", "", 0);
  ASSERT_EQ(pack.size(), expected.size());
  EXPECT_TRUE(pack.substr(0, 22) == expected.substr(0, 22));
  EXPECT_TRUE(pack.substr(30) == expected.substr(30));
  const int64_t time = int64_t(le_n::get64(reinterpret_cast<const unsigned char*>(pack.data() + 22)));
  EXPECT_GE(time, before);
  EXPECT_LE(time, int64_t(std::time(nullptr)));

  fs::pack_reader r(u"C:\\packs.pak");
  r.unpack(u"C:\\out");  // no trailing backslash: still inside the folder
  const std::vector<std::u16string> written = {u"C:\\out\\empty.bin", u"C:\\out\\hello",   u"C:\\out\\big.dat",
                                               u"C:\\out\\dup.txt",   u"C:\\out\\dup.txt", u"C:\\out\\folder",
                                               u"C:\\out\\missing"};
  EXPECT_EQ(r.files, written);
  EXPECT_EQ(content("out/hello"), "hello world");
  EXPECT_TRUE(content("out/big.dat") == big);
  EXPECT_EQ(content("out/dup.txt"), "second copy") << "the second of a name writes over the first";
  EXPECT_TRUE(exists(host("out/missing")));
  EXPECT_EQ(content("out/folder"), "");
}

TEST_F(pack_file_test, an_empty_list_is_the_header_alone_and_a_wrong_magic_unpacks_nothing) {
  fs::pack_files({}, u"C:\\empty.pak");
  const std::string pack = content("empty.pak");
  ASSERT_EQ(pack.size(), 38u);
  EXPECT_TRUE(pack.substr(0, 22) == header(0).substr(0, 22));
  EXPECT_TRUE(pack.substr(30) == std::string(8, '\0'));
  const std::string one = entry(u"a.txt", "abc", 3);
  EXPECT_TRUE(unpack(header(1, u"velktar") + one).empty()) << "case matters";
  std::string long_magic = header(1, u"VELKTARS") + one;
  EXPECT_TRUE(unpack(long_magic).empty());
  EXPECT_TRUE(unpack("").empty());
  EXPECT_FALSE(exists(host("out/a.txt")));
  EXPECT_EQ(unpack(header(1) + one), std::vector<std::u16string>{u"C:\\out\\a.txt"});
}

TEST_F(pack_file_test, hostile_entries_never_write_outside_or_beyond_what_was_read) {
  plat::make_dirs(host("out/taken"));
  const std::string good = entry(u"ok.txt", "fine", 4);
  const struct {
    const char* what;
    std::string pack;
    std::vector<std::u16string> files;
  } cases[] = {
      {"names that are not bare file names are passed over",
       header(6) + entry(u"..\\up.txt", "evil", 4) + entry(u"a/b", "x", 1) + entry(u"C:x", "y", 1) +
           entry(u"..", "z", 1) + entry(u".", "", 0) + good,
       {u"C:\\out\\ok.txt"}},
      {"an output that cannot be created is passed over from its true start",
       header(2) + entry(u"taken", "data", 4) + good,
       {u"C:\\out\\ok.txt"}},
      {"an entry cut short ends the unpacking",
       header(2) + good + entry(u"cut.txt", "abc", 1000),
       {u"C:\\out\\ok.txt"}},
      {"a name longer than the pack ends it",
       header(2) + good + std::string("\xF0\xFF\xFF\x7F", 4) + "xx",
       {u"C:\\out\\ok.txt"}},
      {"a count the pack cannot hold", header(~uint64_t(0) >> 1) + good, {u"C:\\out\\ok.txt"}},
      {"a count that reads as negative means none", header(~uint64_t(0)) + good, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unpack(c.pack), c.files) << c.what;
    EXPECT_EQ(content("out/ok.txt"), c.files.empty() ? "" : "fine") << c.what;
    ::unlink(host("out/ok.txt").c_str());
  }
  EXPECT_FALSE(exists(host("up.txt")));
  EXPECT_FALSE(exists(host("out/cut.txt")));
  EXPECT_FALSE(exists(host("out/b")));
}

TEST(pack_text_test, texts_and_raw_fields_read_back_as_the_format_says) {
  EXPECT_EQ(utf16(u""), std::string(4, '\0'));
  EXPECT_EQ(utf16(u"abcde").size(), 14u);
  EXPECT_EQ(utf16(u"abcde")[0], 10);
  const struct {
    std::string bytes;
    std::u16string text;
    size_t consumed;
  } cases[] = {
      {utf16(u"hello") + "rest", u"hello", 14},
      {std::string("\x01\0\0\0x", 5), u"", 5},           // 1: empty, its byte consumed
      {std::string("\x03\0\0\0ab c", 8), u"\u6261", 7},  // odd: one character, 3 bytes
      {std::string("\x0A\0\0\0ab", 6), u"\u6261", 6},    // cut short: what is there
      {std::string("\x02\0", 2), u"", 2},                // the length itself cut short
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(fs::read_wstring(c.bytes, pos), c.text) << c.consumed;
    EXPECT_EQ(pos, c.consumed);
  }
  std::string raw;
  fs::write_raw_u32(raw, 0x01020304);
  fs::write_raw_u64(raw, 0x1122334455667788ull);
  EXPECT_EQ(raw.substr(0, 4), std::string("\x04\x03\x02\x01", 4));
  size_t pos = 0;
  EXPECT_EQ(fs::read_raw_u32(raw, pos), 0x01020304u);
  EXPECT_EQ(fs::read_raw_u64(raw, pos), 0x1122334455667788ull);
  const std::string short_field = "\x05\x06";
  pos = 0;
  EXPECT_EQ(fs::read_raw_u64(short_field, pos), 0x0605u) << "missing bytes are 0";
}

}  // namespace
