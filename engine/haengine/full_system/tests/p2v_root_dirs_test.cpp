// A master's root directories in the replica's working folder, and the
// forms a package may not use to aim elsewhere.
#include <gtest/gtest.h>

#include "full_system/p2v_root_dirs.h"

namespace {

TEST(p2v_root_dirs, RootsLandBeneathTheWorkingFolder) {
  const std::string guid = "{0123abcd-89ab-cdef-0123-456789abcdef}";
  struct case_s {
    const char* root;
    std::string to;
  } cases[] = {
      {"C:\\", "/wd/C/"},
      {"c:\\data\\x", "/wd/c/data/x/"},
      {"D:", "/wd/D/"},
      {"E:/a//b/", "/wd/E/a/b/"},
      {"\\\\?\\Volume{0123abcd-89ab-cdef-0123-456789abcdef}\\", "/wd/" + guid + "/"},
      {"\\\\?\\Volume{0123abcd-89ab-cdef-0123-456789abcdef}", "/wd/" + guid + "/"},
      // Refused: leaving the folder, other drive forms, a GUID not of its form.
      {"C:\\..\\etc", ""},
      {"C:\\a\\.\\b", ""},
      {"CC:\\", ""},
      {"1:\\", ""},
      {"C:data", ""},
      {"C:\\a:b", ""},
      {"/etc", ""},
      {"\\\\server\\share", ""},
      {"\\\\?\\Volume{0123abcd-89ab-cdef-0123-456789abcdeg}\\", ""},
      {"\\\\?\\Volume{0123abcd-89ab-cdef-0123-456789abcdef}\\..\\x", ""},
      {"", ""},
  };
  for (const case_s& c : cases) EXPECT_EQ(p2v::working_root_path("\\wd", c.root), c.to) << c.root;
  EXPECT_EQ(p2v::working_root_path("/wd/", std::string("C:\\a\0b", 7)), "");
  EXPECT_EQ(p2v::working_root_path("", "C:\\"), "");
}

}  // namespace
