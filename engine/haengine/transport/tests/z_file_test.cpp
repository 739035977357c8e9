/*
 * Tests the file message: its table of kinds, its three possible sources (path, content map, file
 * object), its written form and its copying. A message is written as a record of four length
 * bytes, XML text and a final NUL. The helpers take that frame off or put it on, so a test can
 * compare the text, cut an attribute out of it and pass it to _unserialize. Between them the tests
 * settle which fields travel, which may be absent and which a copy leaves alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/z_file.h"
#include "utl/basic_file.h"
#include "utl/content_map.h"
#include "plain_content_map.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

namespace {

// Takes off the four length bytes and the final NUL, so a record of n bytes gives n - 5
// characters. Shorter records give "", which also keeps the subtraction from wrapping.
std::string file_record_text(const base_serial_data_c& record) {
  const unsigned char* p = record.get_data();
  const size_t n = record.get_size();
  if (n < 5) return "";
  return std::string(reinterpret_cast<const char*>(p + 4), n - 5);
}

base_serial_data_c file_framed(const std::string& text) {
  // The length counts the text and its NUL but not itself, highest byte first: 300 characters give
  // 301, written as 0, 0, 1, 45.
  const uint32_t n = static_cast<uint32_t>(text.size() + 1);
  std::string bytes{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  bytes += text;
  bytes += '\0';
  base_serial_data_c in(bytes.data(), bytes.size());
  // Puts the read position at the start of the record, where _unserialize has to begin.
  in.rewind();
  return in;
}

// The text without the attribute name="...".
std::string without(std::string text, const std::string& name) {
  // The leading space ties the match to the start of an attribute name, so a longer name with the
  // same ending is not hit.
  const size_t at = text.find(" " + name + "=\"");
  if (at == std::string::npos) return text;
  // Skips the space, the name, the equals sign and the opening quote, three characters more than
  // the name, so the search finds the closing quote. For "Ack" that is 6 past the match.
  const size_t end = text.find('"', at + name.size() + 3);
  return text.erase(at, end + 1 - at);
}

std::string serialised(z_file_c& f) {
  base_serial_data_c out;
  EXPECT_TRUE(f._serialize(out));
  return file_record_text(out);
}

}  // namespace

TEST(ZFile, KindTable) {
  // The type number is what goes into a record, so the order is fixed. An extension cannot be
  // worked out from the number: 14 has "12", and 11 and 12 share "11".
  struct kind_s {
    int32_t type;
    const char* name;
    const char* extension;
  } kinds[] = {
      {0, "Config", "vkf"},
      {1, "Journal", "1"},
      {2, "JourMap", "2"},
      {3, "ReplState", "3"},
      {4, "Report", "xml"},
      {5, "DirSnapshot", "5"},
      {6, "SyncJob", "6"},
      {7, "SyncFile", "7"},
      {8, "jourBookmark", "8"},
      {9, "SyncBinDiff", "9"},
      {10, "ShareSnapshot", "10"},
      {11, "SystemState", "11"},
      {12, "SysStateRest", "11"},
      {13, "DrInfo", "13"},
      {14, "RewindByList", "12"},
      {15, "SpsIisConifg", "zkgz"},
      {16, "JourConsolidateMap", "14"},
      {17, "JourEventItems", "15"},
      {18, "IisMetabaseConfig", "zkgz"},
      {19, "RegistrySync", "zkgz"},
      {20, "SyncJobData", "60"},
      {21, "Hardlinkinfo", "hlink"},
      {22, "GroupConfig", "vkf"},
      {23, "P2VMetadata", "pac"},
      {24, "CloudConfig", "xml"},
      {25, "UpdatedConfig", "vkf"},
      {26, "Misc", "misc"},
      {27, "CBTBitmapFile", "unknown extension"},
  };
  // Ties the list to the enumeration, so a kind added there fails here until it has a row.
  ASSERT_EQ(sizeof kinds / sizeof kinds[0], size_t(zft_count));
  for (const auto& k : kinds) {
    ASSERT_NE(z_file_c::name_by_file_type(k.type), nullptr) << k.type;
    EXPECT_STREQ(z_file_c::name_by_file_type(k.type), k.name) << k.type;
    EXPECT_STREQ(z_file_c::file_extension(k.type), k.extension) << k.type;
    EXPECT_LE(std::strlen(k.name), 63u);
  }
  EXPECT_EQ(zft_sync_file, 7);
  EXPECT_EQ(zft_rewind_by_list, 14);
  EXPECT_EQ(zft_cbt_bitmap_file, 27);
  // 28 is the type of a default-built message and counts as outside the table. For such types the
  // name is null, which callers must check, while the extension is still a text. Kind 27 gives
  // that same text, so it does not prove a type invalid.
  for (int32_t outside : {-1, 28, 29, 1000}) {
    EXPECT_EQ(z_file_c::name_by_file_type(outside), nullptr) << outside;
    EXPECT_STREQ(z_file_c::file_extension(outside), "unknown extension") << outside;
  }
}

TEST(ZFile, ConstructorsSetOneSource) {
  plain_map_c map;
  basic_file_c file;
  z_file_c empty;
  EXPECT_EQ(empty.route(), '?');
  EXPECT_EQ(empty.recipient_id(), 0u);
  EXPECT_EQ(empty.type(), 28);
  EXPECT_EQ(empty.file_name(), nullptr);

  z_file_c by_path(zft_journal, "C:/data/j.1", 'R', 3);
  EXPECT_STREQ(by_path.file_name(), "C:/data/j.1");
  EXPECT_EQ(by_path.map(), nullptr);
  EXPECT_EQ(by_path.file(), nullptr);
  EXPECT_EQ(by_path.route(), 'R');
  EXPECT_EQ(by_path.recipient_id(), 3u);
  EXPECT_EQ(by_path.type(), zft_journal);
  EXPECT_EQ(by_path.compr(), 0);
  EXPECT_EQ(by_path.ack(), 0);
  EXPECT_EQ(by_path.usr_flg(), 0);

  // A map or file object without a name gives "", not null.
  z_file_c by_map(zft_sync_file, &map, 'P', 0);
  EXPECT_EQ(by_map.map(), &map);
  ASSERT_NE(by_map.file_name(), nullptr);
  EXPECT_STREQ(by_map.file_name(), "");
  map.source_name() << "C:/data/mapped.db";
  // The name set after construction shows up, so file_name asks the map on each call instead of
  // keeping a copy.
  EXPECT_STREQ(by_map.file_name(), "C:/data/mapped.db");

  z_file_c by_file(zft_sync_file, &file, 'P', 0);
  EXPECT_EQ(by_file.file(), &file);
  ASSERT_NE(by_file.file_name(), nullptr);
  EXPECT_STREQ(by_file.file_name(), "");

  // The name wins over the other sources.
  by_map.name() << "C:/named";
  EXPECT_STREQ(by_map.file_name(), "C:/named");
}

TEST(ZFile, SerialisationRoundTrips) {
  z_file_c f(zft_registry_sync, "C:/reg/x.zkgz", 'R', 9);
  f.set_from_id(4);
  f.set_compr(z_file_c::compr_package);
  f.set_ack(-16);  // written unsigned
  f.set_usr_flg(int32_t(0x80000001u));
  f.data()->add_generic_value("Name", "S1");
  const std::string text = serialised(f);
  // The route is written as its character code, 82 for 'R'. Signed fields go out as unsigned
  // 32-bit numbers: -16 becomes 4294967296 - 16 = 4294967280, and the reader has to bring the sign
  // back.
  EXPECT_NE(text.find("<Inf Route=\"82\" RecipId=\"9\" FromId=\"4\" Timeout=\"0\" Type=\"19\" Compr=\"2\" "
                      "Ack=\"4294967280\" UsrFlg=\"2147483649\"/>"),
            std::string::npos)
      << text;

  base_serial_data_c in = file_framed(text);
  z_file_c back;
  ASSERT_TRUE(back._unserialize(in));
  EXPECT_EQ(back.route(), 'R');
  EXPECT_EQ(back.recipient_id(), 9u);
  EXPECT_EQ(back.from_id(), 4u);
  EXPECT_EQ(back.type(), zft_registry_sync);
  EXPECT_EQ(back.compr(), z_file_c::compr_package);
  EXPECT_EQ(back.ack(), -16);
  EXPECT_EQ(back.usr_flg(), int32_t(0x80000001u));
  utl_stream_c name;
  EXPECT_TRUE(back.data()->get_generic_value("Name", name));
  EXPECT_STREQ(name.c_str(), "S1");
  // The path does not travel; the receiving side names the file itself.
  EXPECT_EQ(back.file_name(), nullptr);
  // Serialising again gives the same record.
  EXPECT_EQ(serialised(back), text);
}

TEST(ZFile, MissingAttributes) {
  z_file_c f(zft_sync_file, "C:/a", 'R', 2);
  f.set_compr(1);
  f.set_ack(5);
  const std::string text = serialised(f);
  struct case_s {
    const char* removed;
    bool accepted;
  } cases[] = {{"UsrFlg", true}, {"Ack", false}, {"Type", false}, {"Compr", false}, {"Route", false}};
  for (const auto& c : cases) {
    const std::string cut = without(text, c.removed);
    // If a name did not occur, the text would stay whole and the case would test nothing.
    ASSERT_NE(cut, text) << c.removed;
    base_serial_data_c in = file_framed(cut);
    z_file_c back;
    back.set_usr_flg(0);
    // The check on UsrFlg holds for refused records too. A refusal does not mean an untouched
    // object: with Ack cut out, Type and Compr have already been taken.
    EXPECT_EQ(back._unserialize(in), c.accepted) << c.removed;
    EXPECT_EQ(back.usr_flg(), 0) << c.removed;
    if (std::string(c.removed) == "Ack") {
      // What was present is still read.
      EXPECT_EQ(back.type(), zft_sync_file);
      EXPECT_EQ(back.compr(), 1);
    }
  }
  // An absent UsrFlg leaves the receiver's value as it was.
  base_serial_data_c in = file_framed(without(text, "UsrFlg"));
  z_file_c back;
  back.set_usr_flg(77);
  ASSERT_TRUE(back._unserialize(in));
  EXPECT_EQ(back.usr_flg(), 77);
}

TEST(ZFile, CopyLeavesAckAndFlags) {
  plain_map_c map;
  z_file_c src(zft_jour_map, &map, 'A', 6);
  src.set_compr(1);
  src.set_ack(5);
  src.set_usr_flg(3);
  src.data()->add_generic_value("K", 1);

  // Copy construction takes the acknowledgement and the flags along, unlike copy() below, which
  // keeps the 9 and 8 of its target.
  z_file_c constructed(src);
  EXPECT_EQ(constructed.ack(), 5);
  EXPECT_EQ(constructed.usr_flg(), 3);
  EXPECT_EQ(constructed.map(), &map);
  EXPECT_EQ(constructed.type(), zft_jour_map);
  EXPECT_EQ(constructed.compr(), 1);

  z_file_c copied(zft_config, "C:/old", 'R', 1);
  copied.set_ack(9);
  copied.set_usr_flg(8);
  ASSERT_TRUE(copied.copy(src));
  EXPECT_EQ(copied.ack(), 9);
  EXPECT_EQ(copied.usr_flg(), 8);
  EXPECT_EQ(copied.type(), zft_jour_map);
  EXPECT_EQ(copied.compr(), 1);
  EXPECT_EQ(copied.map(), &map);
  EXPECT_EQ(copied.file(), nullptr);
  // The old path has to be cleared along with the change of source. A name wins over a map, so
  // "C:/old" would otherwise hide the copied one. Both messages now point to the same map.
  EXPECT_STREQ(copied.name().c_str(), "");
  EXPECT_EQ(copied.route(), 'A');
  EXPECT_EQ(copied.recipient_id(), 6u);
  int k = 0;
  EXPECT_TRUE(copied.data()->get_generic_value("K", k));
  EXPECT_EQ(k, 1);

  // Through a plain message reference only the header and values are copied.
  z_file_c other(zft_misc, "C:/keep", 'R', 1);
  // Seen as z_c on both sides, the call copies only the base part: the route changes, while type
  // and path stay those of the target.
  z_c& as_message = other;
  ASSERT_TRUE(as_message.copy(static_cast<const z_c&>(src)));
  EXPECT_EQ(other.type(), zft_misc);
  EXPECT_STREQ(other.file_name(), "C:/keep");
  EXPECT_EQ(other.route(), 'A');
}
