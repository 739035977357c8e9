#include <gtest/gtest.h>

#include "platform/dynlib.h"
#include "platform/last_error.h"

TEST(Dynlib, WindowsNamesMapToSharedObjects) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"KtmW32.dll", ""},           {"Kernel32.dll", ""},
               {"Oci.DLL", "liboci.so"},     {"libz.so.1", "libz.so.1"},
               {"x.dll", "libx.so"}};
  for (auto& c : cases) EXPECT_EQ(plat::shared_object_name(c.in), c.out) << c.in;
}

TEST(Dynlib, LoadAndLookUp) {
  plat::set_last_error(0);
  EXPECT_EQ(plat::load_library("KtmW32.dll"), nullptr);
  EXPECT_EQ(plat::last_error(), 126u);
  void* libc = plat::load_library("libc.so.6");
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(plat::get_proc_address(libc, "strlen"), nullptr);
  plat::set_last_error(0);
  EXPECT_EQ(plat::get_proc_address(libc, "CreateFileTransactedW"), nullptr);
  EXPECT_EQ(plat::last_error(), 127u);
}
