#include <gtest/gtest.h>

#include "platform/dynlib.h"

TEST(DynLib, SoNameForDll) {
  struct {
    const char* dll;
    const char* so;
  } cases[] = {
      {"x.dll", "libx.so"},
      {"PerfCounters.DLL", "libperfcounters.so"},
      {"C:\\Prog\\Plug\\Sys.dll", "C:/Prog/Plug/libsys.so"},
      {"/opt/Ha/libZk.dll", "/opt/Ha/libzk.so"},
      {"KERNEL32.dll", "libc.so.6"},
      {"C:/Windows/System32/kernel32.dll", "libc.so.6"},
      {"libm.so.6", "libm.so.6"},
      {"dir\\name", "dir/name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::so_name_for_dll(c.dll), c.so) << c.dll;
}
