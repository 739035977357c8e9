/*
 * Checks the Win32-style building blocks one at a time: the exception made from the last error,
 * module paths and COM start-up, the counted descriptor handle, and the symbolic link call
 * obtained through the loader. The descriptor and link tests also ask the operating system itself
 * (fcntl, readlink), so the wrappers' own answers are not the only evidence.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "system_wrappers/com_env.h"
#include "system_wrappers/dm_loader.h"
#include "system_wrappers/module_path.h"
#include "system_wrappers/shared_handle.h"
#include "system_wrappers/sys_exception.h"

namespace {

TEST(sys_exception, TextFromTheLastError) {
  plat::set_last_error(5);
  win32::sys_exception e("privilege", 564);
  // Cleared before what() runs, so the text can only come from the error taken at construction.
  plat::set_last_error(0);
  const std::string want = "0x5(" + plat::win_error_text(5) + ") @ privilege:564";
  EXPECT_EQ(e.what(), want);
  EXPECT_EQ(e.what(), e.what());  // built once, the same text afterwards
  EXPECT_EQ(e.code(), 5u);

  plat::set_last_error(0xABCDE);
  win32::sys_exception unknown("x", 1);
  EXPECT_STREQ(unknown.what(), "0xabcde(<UNKNOWN>) @ x:1");
}

TEST(win32_basics, ModulePathAndComStartUp) {
  const std::u16string path = get_module_file_name();
  ASSERT_FALSE(path.empty());
  const std::u16string folder = get_module_folder();
  // The folder is a prefix of the path without a trailing slash, and no other slash follows it, so
  // it is the direct parent.
  EXPECT_EQ(path.compare(0, folder.size(), folder), 0);
  EXPECT_EQ(path[folder.size()], u'/');
  EXPECT_EQ(path.find(u'/', folder.size() + 1), std::u16string::npos);
  EXPECT_TRUE(com_env_ready());
  EXPECT_TRUE(com_env_ready());
}

TEST(shared_handle, LastHolderCloses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[1]);
  {
    shared_handle a(fds[0]);
    {
      shared_handle b = a;
      shared_handle c;
      c = b;
      // Self-assignment must leave the count at three: a, b and c.
      c = c;
      EXPECT_EQ(a.holders(), 3);
      EXPECT_EQ(c.get(), fds[0]);
    }
    EXPECT_EQ(a.holders(), 1);
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    shared_handle other;
    a = other;  // a's old handle had one holder: closed now
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(other.holders(), 2);
  }
}

class dm_loader_test : public host_root_fixture {};

TEST_F(dm_loader_test, SymbolicLinkCall) {
  dm_loader loader;
  ASSERT_EQ(loader.failed(), 0);
  const create_symbolic_link_w_t create = loader.get_create_symbolic_link();
  ASSERT_NE(create, nullptr);
  put("target.txt", "x");
  ASSERT_EQ(create(u"C:\\link.txt", u"C:\\target.txt", 0), 1);
  char buf[4096] = {};
  ASSERT_GT(readlink(host("link.txt").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf), host("target.txt"));
  ASSERT_EQ(create(u"C:\\rel", u"sub\\x", 1), 1);
  // readlink() adds no terminator, and "sub/x" is shorter than the previous target, whose tail
  // would otherwise remain.
  memset(buf, 0, sizeof buf);
  ASSERT_GT(readlink(host("rel").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "sub/x");
  EXPECT_EQ(create(u"C:\\link.txt", u"C:\\target.txt", 0), 0);  // exists
  EXPECT_EQ(plat::last_error(), plat::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(create(u"Q:\\x", u"C:\\target.txt", 0), 0);  // no such drive
  // A path that climbs above the drive's root is refused.
  EXPECT_EQ(create(u"C:\\..\\..\\x", u"y", 0), 0);
}

}  // namespace
