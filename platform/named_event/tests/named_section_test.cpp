#include "named_event/named_section.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "remove_tree.h"

namespace {

class named_section_test : public host_root_fixture {};

// A section lives while a handle holds it, in this process or another; the
// first creator's bytes start zero and its size binds.
TEST_F(named_section_test, lives_while_held_and_starts_zeroed) {
  plat::named_section_c a, b, c;
  EXPECT_FALSE(a.open_existing("Global\\S", 528));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(a.create("Global\\S", 528));
  struct stat st {};
  ASSERT_EQ(::stat(plat::named_section_c::section_file("Global\\S").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<unsigned char*>(a.data())[527], 0);
  std::memcpy(a.data(), "hello", 5);
  ASSERT_TRUE(b.open_existing("Local\\S", 528));
  EXPECT_EQ(std::memcmp(b.data(), "hello", 5), 0);
  EXPECT_FALSE(c.open_existing("Global\\S", 512));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
  // Another process sees the same bytes and writes back.
  const pid_t child = ::fork();
  if (child == 0) {
    plat::named_section_c s;
    if (!s.open_existing("Global\\S", 528) || std::memcmp(s.data(), "hello", 5) != 0) ::_exit(1);
    std::memcpy(s.data(), "HELLO", 5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::memcmp(a.data(), "HELLO", 5), 0);
  a.close();
  b.close();
  // No handle left: gone, and made anew zeroed.
  EXPECT_FALSE(c.open_existing("Global\\S", 528));
  ASSERT_TRUE(c.create("Global\\S", 64));
  EXPECT_EQ(static_cast<unsigned char*>(c.data())[0], 0);
  for (const char* bad : {"", "Global\\", "a/b", "Global\\..", "Global\\.lock"}) {
    plat::named_section_c s;
    EXPECT_FALSE(s.create(bad, 16)) << bad;
  }
  plat::named_section_c huge;
  EXPECT_FALSE(huge.create("Global\\Huge", (1u << 20) + 1));
  EXPECT_FALSE(huge.create("Global\\Zero", 0));
}

// Two hosts (two host roots) share nothing.
TEST_F(named_section_test, hosts_share_nothing) {
  plat::named_section_c a;
  ASSERT_TRUE(a.create("Global\\S", 16));
  const std::string mine = _root;
  char tmpl[] = "/tmp/host_root_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  plat::set_host_root(tmpl);
  plat::named_section_c b;
  EXPECT_FALSE(b.open_existing("Global\\S", 16));
  plat::set_host_root(mine);
  ha_test::remove_tree(tmpl);
}

}  // namespace
