// The security cells of a hive file read and written raw: a file spoiled
// anywhere an offset or a size is followed is refused, never read past; a
// changed key keeps the cells' list and counts right.
#include "platform/regf_cells.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "regf_fixture.h"

namespace {

class RegfCells : public ::testing::Test {
 public:
  void SetUp() override {
    sds_ = {std::vector<unsigned char>(44, 1), std::vector<unsigned char>(52, 2)};
    bytes_ = ha_test::regf_with_keys({{"ROOT", -1, 0}, {"Own", 0, 1}, {"Kid", 1, 1}, {"Plain", 0, 0}}, sds_);
    view_ = ha_test::read_regf_security(bytes_);
    ASSERT_EQ(view_.inconsistency(), "");
  }
  uint64_t nk(const char* path) const { return 0x1000 + uint64_t(view_.key(path)->nk); }
  uint64_t sk(const char* path) const { return 0x1000 + uint64_t(view_.key(path)->sk); }
  std::string text() const { return std::string(bytes_.begin(), bytes_.end()); }
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<unsigned char>(v >> (8 * i));
  }
  std::vector<std::vector<unsigned char>> sds_;
  std::vector<unsigned char> bytes_;
  ha_test::regf_security_view view_;
};

TEST_F(RegfCells, SpoiledFilesAreRefused) {
  const struct {
    const char* what;
    std::function<void(RegfCells&)> spoil;
    bool opens;  // refused at open, or only the key's security
  } cases[] = {
      {"not a hive", [](RegfCells& t) { t.bytes_[0] = 'x'; }, false},
      {"bins past the end", [](RegfCells& t) { t.put32(40, 0x10000); }, false},
      {"bins not whole pages", [](RegfCells& t) { t.put32(40, 0x1008); }, false},
      {"no bin header", [](RegfCells& t) { t.bytes_[0x1000] = 'x'; }, false},
      {"a bin past the bins", [](RegfCells& t) { t.put32(0x1008, 0x2000); }, false},
      {"a cell of no size", [](RegfCells& t) { t.put32(0x1020, 0); }, false},
      {"a cell past its bin", [](RegfCells& t) { t.put32(0x1020, 0x80000000u); }, false},
      {"a cell size not of eights", [](RegfCells& t) { t.put32(0x1020, uint32_t(-0x5C)); }, false},
      {"the key's cell free",
       [](RegfCells& t) {
         const size_t at = size_t(t.nk("\\Own"));
         t.put32(at, uint32_t(-int32_t(ha_test::regf_detail::get32(t.bytes_, at))));
       },
       true},
      {"its security past the bins", [](RegfCells& t) { t.put32(size_t(t.nk("\\Own")) + 48, 0x7FFFFFF0); }, true},
      {"its security inside a cell",
       [](RegfCells& t) { t.put32(size_t(t.nk("\\Own")) + 48, t.view_.key("\\Own")->sk + 8); }, true},
      {"its security an nk cell", [](RegfCells& t) { t.put32(size_t(t.nk("\\Own")) + 48, t.view_.key("\\Own\\Kid")->nk); },
       true},
      {"a descriptor longer than its cell", [](RegfCells& t) { t.put32(size_t(t.sk("\\Own")) + 20, 1000); }, true},
      {"no security", [](RegfCells& t) { t.put32(size_t(t.nk("\\Own")) + 48, 0xFFFFFFFF); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.spoil(*this);
    plat::regf_image_c img;
    ASSERT_EQ(img.open(text()), c.opens);
    if (!c.opens) continue;
    std::string sd;
    EXPECT_FALSE(img.key_security(nk("\\Own"), &sd));
    EXPECT_FALSE(img.set_key_security(nk("\\Own"), "new"));
    EXPECT_TRUE(img.key_security(nk("\\Plain"), &sd));
  }
  // Offsets that are no cell's start.
  plat::regf_image_c img;
  ASSERT_TRUE(img.open(text()));
  std::string sd;
  for (uint64_t at : {uint64_t{0}, uint64_t{0x1000}, nk("\\Own") + 8, uint64_t{0xFFFFFFFFFFFFull}})
    EXPECT_FALSE(img.key_security(at, &sd)) << at;
}

// A list of cells that loops without coming back to the key's cell is
// refused, not walked for ever.
TEST_F(RegfCells, AListThatLoopsElsewhereIsRefused) {
  const uint32_t own_sk = view_.key("\\Own")->sk, top_sk = view_.key("\\")->sk;
  put32(0x1000 + own_sk + 8, top_sk);
  put32(0x1000 + top_sk + 8, top_sk);
  plat::regf_image_c img;
  ASSERT_TRUE(img.open(text()));
  EXPECT_FALSE(img.set_key_security(nk("\\Own"), "new"));
}

// New cells fill an added bin while they fit, then a bin of their own; a
// key moved off a shared cell leaves it counting the rest, the last one gone
// it leaves the list (a key given those bytes again gets a new cell).
TEST_F(RegfCells, ChangesKeepTheListAndCounts) {
  plat::regf_image_c img;
  ASSERT_TRUE(img.open(text()));
  const std::string a(40, 'a'), b(3000, 'b');
  const std::string own(sds_[1].begin(), sds_[1].end());
  const struct {
    const char* key;
    std::string sd;
    size_t cells, file;
  } steps[] = {{"\\Own", a, 3, 0x3000},       // a new cell in a new bin
               {"\\Own\\Kid", a, 2, 0x3000},  // Own's new one shared, the old left
               {"\\Plain", b, 3, 0x3000},     // in the added bin's rest
               {"\\", b + b, 3, 0x5000},      // a bin of two pages; the top key's old cell left
               {"\\Own\\Kid", own, 4, 0x5000}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " " + std::to_string(s.sd.size()));
    ASSERT_TRUE(img.set_key_security(nk(s.key), s.sd));
    const std::vector<unsigned char> now(img.bytes().begin(), img.bytes().end());
    const ha_test::regf_security_view v = ha_test::read_regf_security(now);
    EXPECT_EQ(v.inconsistency(), "");
    EXPECT_EQ(v.cells.size(), s.cells);
    EXPECT_EQ(now.size(), s.file);
    EXPECT_EQ(ha_test::regf_checksum(now), ha_test::regf_detail::get32(now, 508));
    std::string sd;
    ASSERT_TRUE(img.key_security(nk(s.key), &sd));
    EXPECT_EQ(sd, s.sd);
    plat::regf_image_c again;
    EXPECT_TRUE(again.open(img.bytes()));
  }
  const ha_test::regf_security_view v =
      ha_test::read_regf_security(std::vector<unsigned char>(img.bytes().begin(), img.bytes().end()));
  EXPECT_NE(v.key("\\Own\\Kid")->sk, view_.key("\\Own")->sk);
  EXPECT_EQ(v.cells.count(view_.key("\\Own")->sk), 0u);
}

// A count the file gets wrong (too low, too high) is not trusted: a cell
// other keys still name stays, and a changed key's cells count their keys.
TEST_F(RegfCells, CountsComeFromTheKeys) {
  for (uint32_t wrong : {0u, 1u, 7u}) {
    SCOPED_TRACE(wrong);
    SetUp();
    put32(size_t(sk("\\")) + 16, wrong);  // the top key's cell, named by it and Plain
    plat::regf_image_c img;
    ASSERT_TRUE(img.open(text()));
    ASSERT_TRUE(img.set_key_security(nk("\\"), "new"));
    const ha_test::regf_security_view v =
        ha_test::read_regf_security(std::vector<unsigned char>(img.bytes().begin(), img.bytes().end()));
    EXPECT_EQ(v.inconsistency(), "");
    std::string sd;
    ASSERT_TRUE(img.key_security(nk("\\Plain"), &sd));
    EXPECT_EQ(sd, std::string(sds_[0].begin(), sds_[0].end()));
  }
}

}  // namespace
