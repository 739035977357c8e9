// The helper's public-folder readers and list rewrite: the lists it writes
// back and the answers it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exstore/helper.h"

namespace {

// Base64 of the NUL-ended names.
std::string hpft_list(const std::vector<std::string>& names) {
  static const char* b = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in, out;
  for (const std::string& n : names) in += n + '\0';
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (n > 1) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (n > 2) v |= static_cast<uint8_t>(in[i + 2]);
    out += b[(v >> 18) & 63];
    out += b[(v >> 12) & 63];
    out += n > 1 ? b[(v >> 6) & 63] : '=';
    out += n > 2 ? b[v & 63] : '=';
  }
  return out;
}

}  // namespace

TEST(helper_pf, replica_lists_rewritten_from_source_to_target) {
  const struct {
    const char* what;
    std::vector<std::string> list;
    bool changed;
    std::vector<std::string> result;
  } cases[] = {
      {"source and another", {"CN=SRC", "CN=OTHER"}, true, {"CN=TRG", "CN=OTHER"}},
      {"source and target", {"CN=SRC", "CN=TRG"}, true, {"CN=TRG"}},
      {"case of the source", {"cn=src"}, true, {"CN=TRG"}},
      {"no source", {"CN=OTHER", "CN=TRG"}, false, {}},
      {"one byte short of a triple", {"CN=SRC", "CN=OTHER1"}, true, {"CN=TRG", "CN=OTHER1"}},
  };
  for (const auto& c : cases) {
    std::string fixed;
    EXPECT_EQ(exstore::helper::fix_pf_list(hpft_list(c.list), "CN=SRC", "CN=TRG", &fixed), c.changed) << c.what;
    EXPECT_EQ(fixed, c.changed ? hpft_list(c.result) : "") << c.what;
  }
  std::string fixed;
  for (const char* bad : {"", "Q04=", "Q04=U1JD", "Q0@9", "Q04"})
    EXPECT_FALSE(exstore::helper::fix_pf_list(bad, "CN=SRC", "CN=TRG", &fixed)) << bad;
  EXPECT_FALSE(exstore::helper::fix_pf_list(hpft_list({"CN=SRC"}), "", "CN=TRG", &fixed));
}

TEST(helper_pf, multistatus_answers_read) {
  const std::string ms = "<?xml version=\"1.0\"?><a:multistatus xmlns:a=\"DAV:\">";
  std::vector<exstore::helper::pf_folder_s> folders;
  ASSERT_TRUE(exstore::helper::parse_pf_search(
      ms + "<a:response><a:href>x</a:href><a:propstat><a:prop><d:permanenturl>http://h/pub/A&amp;B</d:permanenturl>"
           "<e:0x360A000B>1</e:0x360A000B></a:prop></a:propstat></a:response>"
           "<a:response><a:prop><d:permanenturl>http://h/pub/C</d:permanenturl><e:0x360A000B>0</e:0x360A000B>"
           "</a:prop></a:response><a:response><a:prop><d:permanenturl/></a:prop></a:response></a:multistatus>",
      &folders));
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].url, "http://h/pub/A&B");
  EXPECT_TRUE(folders[0].has_subfolders);
  EXPECT_EQ(folders[1].url, "http://h/pub/C");
  EXPECT_FALSE(folders[1].has_subfolders);
  EXPECT_FALSE(exstore::helper::parse_pf_search("<html>busy</html>", &folders));
  EXPECT_TRUE(folders.empty());
  std::string list;
  ASSERT_TRUE(exstore::helper::parse_pf_replicas(
      ms + "<a:response><a:prop><d:0x66980102 b:dt=\"bin.base64\">Q049U1JDAA==</d:0x66980102></a:prop></a:response>"
           "</a:multistatus>",
      &list));
  EXPECT_EQ(list, "Q049U1JDAA==");
  EXPECT_FALSE(exstore::helper::parse_pf_replicas("not xml", &list));
}
