#include "platform/host_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* code_bs = "\xEF\x81\x9C";     // U+F05C
constexpr const char* code_colon = "\xEF\x80\xBA";  // U+F03A

struct name_case_s {
  const char* what;
  std::string host;    // as the host names it
  std::string engine;  // as the engine carries it
};

// Host names and paths: each maps to its engine form and back unchanged.
TEST(host_names_test, host_names_and_paths_round_trip) {
  const name_case_s cases[] = {
      {"plain", "file.txt", "file.txt"},
      {"empty", "", ""},
      {"UTF-8 and control characters", "d\xc3\xaer\n\t", "d\xc3\xaer\n\t"},
      {"not UTF-8", "latin\xe9", "latin\xe9"},
      {"a backslash", "a\\b.txt", std::string("a") + code_bs + "b.txt"},
      {"a colon", "12:30.log", std::string("12") + code_colon + "30.log"},
      {"both, repeated, at the ends", "\\:a\\\\b::", std::string(code_bs) + code_colon + "a" + code_bs + code_bs + "b" + code_colon + code_colon},
      {"a host path's components", "/srv/x:y/a\\b", std::string("/srv/x") + code_colon + "y/a" + code_bs + "b"},
      {"a lone lead byte stays", "\xEF\x80", "\xEF\x80"},
  };
  for (const name_case_s& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plat::engine_name(c.host), c.engine);
    EXPECT_EQ(plat::host_name(c.engine), c.host);
    EXPECT_EQ(plat::needs_engine_name(c.host), c.host != c.engine);
    EXPECT_EQ(plat::needs_host_name(c.engine), c.host != c.engine);
  }
}

// Engine paths: only the names below the root change; the drive, the
// separators and a real stream's ':' stay.
TEST(host_names_test, engine_paths_keep_drive_separators_and_streams) {
  const name_case_s cases[] = {
      {"a drive path", "C:\\data\\a\\b.txt", std::string("C:\\data\\a") + code_bs + "b.txt"},
      {"'/' separated", "C:/x:y/12:30.log", std::string("C:/x") + code_colon + "y/12" + code_colon + "30.log"},
      {"a stream of a name with a colon", "C:\\d\\12:30.log:s1:$DATA",
       std::string("C:\\d\\12") + code_colon + "30.log:s1:$DATA"},
      {"a volume GUID path", "\\\\?\\Volume{0}\\a\\b", std::string("\\\\?\\Volume{0}\\a") + code_bs + "b"},
      {"the drive alone", "C:", "C:"},
  };
  for (const name_case_s& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plat::host_name(c.engine), c.host);
  }
  // A code point already in the engine's form is taken for the character: a
  // host name holding it does not come back as it was.
  EXPECT_EQ(plat::host_name(plat::engine_name(std::string("x") + code_colon)), "x:");
}

}  // namespace
