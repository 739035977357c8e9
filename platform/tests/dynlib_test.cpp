/*
 * Tests how Windows library names are mapped to shared objects, and how libraries and functions
 * are loaded and looked up. Failures give null, and the direct calls also set a last error.
 * library_on_demand_c joins both steps in one object that threads may share.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/dynlib.h"
#include "platform/last_error.h"

TEST(Dynlib, WindowsNamesMapToSharedObjects) {
  struct {
    // An empty result means that no shared object stands for the name. Otherwise "Oci.DLL" is put
    // in lower case and becomes "liboci.so", while a name already in shared object form passes
    // unchanged.
    const char* in;
    const char* out;
  } cases[] = {{"KtmW32.dll", ""},           {"Kernel32.dll", ""},
               {"Oci.DLL", "liboci.so"},     {"libz.so.1", "libz.so.1"},
               {"x.dll", "libx.so"},         {"DNSAPI.dll", plat::program_itself},
               {"LIBEAY32.dll", "libcrypto.so.3"}, {"ssleay32.dll", "libssl.so.3"},
               {"recoverylink.dll", "librecoverylink.so"}};
  for (auto& c : cases) EXPECT_EQ(plat::shared_object_name(c.in), c.out) << c.in;
}

TEST(Dynlib, LoadAndLookUp) {
  plat::set_last_error(0);
  EXPECT_EQ(plat::load_library("KtmW32.dll"), nullptr);
  // 126 tells of a missing library; a missing function in a loaded one gives 127 below.
  EXPECT_EQ(plat::last_error(), 126u);
  void* libc = plat::load_library("libc.so.6");
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(plat::get_proc_address(libc, "strlen"), nullptr);
  plat::set_last_error(0);
  EXPECT_EQ(plat::get_proc_address(libc, "CreateFileTransactedW"), nullptr);
  EXPECT_EQ(plat::last_error(), 127u);
}

// A stand-in's look-up: the library's own function, and null (never a crash)
// when the library or the function is missing, however often it is asked.
TEST(Dynlib, LibraryOnDemandFindsItsFunctionsOrNothing) {
  plat::library_on_demand_c libm("libm.so.6"), missing("libno-such-library.so.0");
  using cos_t = double(double);
  // The second pass asks again after both a hit and a miss, and must get the same answers.
  for (int pass = 0; pass < 2; ++pass) {
    cos_t* cos = libm.function<cos_t>("cos");
    ASSERT_NE(cos, nullptr);
    EXPECT_EQ(cos(0.0), 1.0);
    EXPECT_EQ(libm.function<cos_t>("CreateFileTransactedW"), nullptr);
    EXPECT_EQ(missing.function<cos_t>("cos"), nullptr);
  }
}

// The first look-ups may come from several threads at once: one load, one answer.
TEST(Dynlib, LibraryOnDemandLoadsOnceForConcurrentFirstCalls) {
  plat::library_on_demand_c libc("libc.so.6");
  using strlen_t = size_t(const char*);
  // Full size from the start, so that each thread writes its own slot and no reference is moved.
  std::vector<strlen_t*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&libc, &s] { s = libc.function<strlen_t>("strlen"); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, seen.front());
    EXPECT_EQ(s("four"), 4u);
  }
}
