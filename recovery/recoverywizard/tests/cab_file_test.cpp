// The patch copier's cabinet helper over gcab's cabinets on a drive below
// the host root: what counts as a cabinet, the name inside, the unpacking,
// and the names and links it refuses.
#include "recoverywizard/cab_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cab_fixture.h"
#include "log_capture.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "wizard_fixture.h"

namespace {

struct CabFileTest : ::testing::Test {
  std::vector<ui_test::logged_s> lines;
  wizard::CabFile cab{new ui_test::capture_output_c(&lines)};
  std::string x = wizard_test::root() + "/drives/X/";
  CabFileTest() {
    wizard_test::drives({{"X", "fixed"}});
    plat::make_dirs(x + "src");
    plat::make_dirs(x + "stage");
    wizard_test::write("drives/X/src/hal.dll", "new hal");
    wizard_test::write("drives/X/plain.dll", "not packed");
    EXPECT_TRUE(ha_test::make_cab(x + "hal.cab", x + "src", {"hal.dll"}));
    // Made by gcab from "sub/hal.dll": the name inside has a folder part.
    std::ifstream in(std::string(WIZARD_SRC_DIR) + "/fuzz/corpus/wizard_cab_file/folder_name", std::ios::binary);
    std::ofstream(x + "folder.cab", std::ios::binary) << in.rdbuf();
  }
  std::string content(const std::string& rel) {
    std::ifstream in(x + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool logged(int level, std::u16string_view part) const {
    for (const auto& l : lines)
      if (l.level == level && l.text.find(part) != std::u16string::npos) return true;
    return false;
  }
};

TEST_F(CabFileTest, CabinetsTheirFirstNameAndWhatIsNone) {
  EXPECT_TRUE(cab.isCabFile(u"X:\\hal.cab"));
  EXPECT_FALSE(cab.isCabFile(u"X:\\plain.dll"));
  EXPECT_FALSE(logged(0, u"isCabFile"));
  EXPECT_FALSE(cab.isCabFile(u"X:\\gone.cab"));
  EXPECT_TRUE(logged(0, u"CabFile::isCabFile()-> SetupGetFileCompressionInfoW failed, [X:\\gone.cab]"));

  ASSERT_TRUE(cab.getOriginalFileName(u"X:\\hal.cab"));
  EXPECT_EQ(cab.OriginalFileName(), u"hal.dll");
  // A name with a folder part would leave the staging folder: refused.
  EXPECT_FALSE(cab.getOriginalFileName(u"X:\\folder.cab"));
  EXPECT_EQ(cab.OriginalFileName(), u"");
  EXPECT_TRUE(logged(0, u"CabFile::getOriginalFileName()-> SetupIterateCabinet failed, [X:\\folder.cab]"));
  EXPECT_FALSE(cab.getOriginalFileName(u"X:\\plain.dll"));
}

TEST_F(CabFileTest, UnpacksOrCopiesToTheTarget) {
  EXPECT_EQ(cab.extractCabFile(u"X:\\hal.cab", u"X:\\stage\\hal.dll"), 0u);
  EXPECT_EQ(content("stage/hal.dll"), "new hal");
  EXPECT_TRUE(logged(2, u"CabFile::extractCabFile-> From [X:\\hal.cab] to [X:\\stage\\hal.dll]"));
  EXPECT_TRUE(logged(2, u"CabFile::extractCabFile returned 0"));
  EXPECT_EQ(cab.extractCabFile(u"X:\\plain.dll", u"X:\\stage\\plain.dll"), 0u);
  EXPECT_EQ(content("stage/plain.dll"), "not packed");
}

TEST_F(CabFileTest, RefusedNamesAndLinks) {
  wizard_test::write("drives/X/victim", "keep");
  ASSERT_EQ(::symlink((x + "victim").c_str(), (x + "stage/hal.dll").c_str()), 0);
  ASSERT_EQ(::symlink((x + "hal.cab").c_str(), (x + "linked.cab").c_str()), 0);
  ASSERT_EQ(::symlink((x + "src").c_str(), (x + "via").c_str()), 0);
  // A link at the target is replaced, never written through.
  for (const char* source : {"X:\\hal.cab", "X:\\plain.dll"}) {
    SCOPED_TRACE(source);
    ASSERT_EQ(::unlink((x + "stage/hal.dll").c_str()) == 0 || errno == ENOENT, true);
    ASSERT_EQ(::symlink((x + "victim").c_str(), (x + "stage/hal.dll").c_str()), 0);
    EXPECT_EQ(cab.extractCabFile(plat::utf8_to_utf16(source), u"X:\\stage\\hal.dll"), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat((x + "stage/hal.dll").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(content("victim"), "keep");
  }
  const struct {
    const char16_t *source, *target;
    uint32_t rc;
  } cases[] = {
      {u"X:\\gone.cab", u"X:\\stage\\a.dll", plat::ERROR_FILE_NOT_FOUND},
      {u"X:\\linked.cab", u"X:\\stage\\a.dll", plat::ERROR_ACCESS_DENIED},
      {u"X:\\hal.cab", u"X:\\nowhere\\a.dll", plat::ERROR_PATH_NOT_FOUND},
      {u"X:\\hal.cab", u"X:\\via\\a.dll", plat::ERROR_PATH_NOT_FOUND},
      {u"X:\\hal.cab", u"X:\\stage\\..", plat::ERROR_INVALID_NAME},
      {u"X:\\folder.cab", u"X:\\stage\\a.dll", plat::ERROR_INVALID_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::utf16_to_utf8(std::u16string(c.source) + u" -> " + c.target));
    EXPECT_EQ(cab.extractCabFile(c.source, c.target), c.rc);
  }
  EXPECT_FALSE(::access((x + "src/a.dll").c_str(), F_OK) == 0);
  EXPECT_FALSE(::access((x + "stage/a.dll").c_str(), F_OK) == 0);
  EXPECT_TRUE(logged(2, u"CabFile::extractCabFile returned 13"));
}

}  // namespace
