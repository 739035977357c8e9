#include "utl/dll_load.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr_api.h"

namespace {
std::u16string wide_path(const char* name) {
  char16_t out[dll_load_c::wide_path_units];
  dll_load_c::path_to_wide_char_path(name, out);
  return out;
}
}  // namespace

TEST(DllLoad, IsDllName) {
  struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"a.DLL", true},       {"a.dll", true},     {"C:/x/y/Sys.Dll", true}, {".dll", true},
      {"a.dll.bak", false},  {"a.dl", false},     {"a.dllx", false},        {"adll", false},
      {"", false},           {"a.exe", false},    {"a.b.dll", true},
  };
  for (const auto& c : cases) EXPECT_EQ(dll_load_c::is_dll_name(c.name), c.ok) << c.name;
  EXPECT_FALSE(dll_load_c::is_dll_name(nullptr));
}

TEST(DllLoad, WidePathHasBackslashes) {
  EXPECT_EQ(wide_path("C:/Prog/Plug/x.dll"), u"C:\\Prog\\Plug\\x.dll");
  EXPECT_EQ(wide_path("d\xc3\xa9j\xc3\xa0/x.dll"), u"d\u00e9j\u00e0\\x.dll");
  EXPECT_EQ(wide_path(nullptr), u"");
  // A name that does not fit the 4096-byte copy is refused, not cut.
  std::string fits(dll_load_c::wide_path_units - 5, 'a');
  fits += ".dll";
  EXPECT_EQ(wide_path(fits.c_str()).size(), fits.size());
  std::string too_long(dll_load_c::wide_path_units - 4, 'a');
  too_long += ".dll";
  EXPECT_EQ(wide_path(too_long.c_str()), u"");
}

namespace {
// Directory of the trace library this program is linked with.
std::string tlog_dir() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&zktr_reset_thread_trace_name), &info) || !info.dli_fname)
    return "";
  std::string path = info.dli_fname;
  return path.substr(0, path.rfind('/'));
}
}  // namespace

TEST(DllLoad, LoadsLooksUpAndUnloads) {
  dll_load_c dll("TLOG.DLL");  // the shared object libtlog.so
  EXPECT_FALSE(dll.is_loaded());
  EXPECT_EQ(dll.get_proc_address("zktr_change_pid"), nullptr);
  ASSERT_TRUE(dll.load());
  EXPECT_TRUE(dll.is_loaded());
  EXPECT_NE(dll.get_proc_address("zktr_change_pid"), nullptr);
  plat::set_last_error(0);
  EXPECT_EQ(dll.get_proc_address("GetSystemFileCacheSize"), nullptr);
  EXPECT_EQ(plat::last_error(), plat::ERROR_PROC_NOT_FOUND);
  // Null reloads the stored name.
  ASSERT_TRUE(dll.load(nullptr));
  EXPECT_STREQ(dll.name(), "TLOG.DLL");
  dll.unload();
  EXPECT_FALSE(dll.is_loaded());
  EXPECT_EQ(dll.get_proc_address("zktr_change_pid"), nullptr);
}

TEST(DllLoad, NamesWithADirectoryLoadFromThere) {
  std::string dir = tlog_dir();
  ASSERT_FALSE(dir.empty());
  std::string windows_form = dir + "/Tlog.dll";
  for (char& c : windows_form)
    if (c == '/') c = '\\';
  for (const std::string& name : {dir + "/Tlog.dll", windows_form}) {
    dll_load_c dll(name.c_str());
    ASSERT_TRUE(dll.load()) << name;
    EXPECT_NE(dll.get_proc_address("zktr_change_pid"), nullptr);
  }
  dll_load_c elsewhere;
  EXPECT_FALSE(elsewhere.load((dir + "/no/such/Tlog.dll").c_str()));
}

TEST(DllLoad, RefusedNamesLeaveTheLibraryUnloaded) {
  dll_load_c empty;
  EXPECT_FALSE(empty.load());  // no name at all
  EXPECT_EQ(empty.get_proc_address("zktr_change_pid"), nullptr);

  dll_load_c dll;
  for (const char* refused : {"libtlog.so", "x.dl", "x.dllx", "/no/such/dir/x.dll"}) {
    ASSERT_TRUE(dll.load("tlog.dll"));
    EXPECT_FALSE(dll.load(refused)) << refused;
    EXPECT_FALSE(dll.is_loaded()) << refused;
    EXPECT_STREQ(dll.name(), refused);  // the new name is kept
  }
  // A system library without a peer here is not loaded.
  plat::set_last_error(0);
  EXPECT_FALSE(dll.load("kernel32.dll"));
  EXPECT_EQ(plat::last_error(), plat::ERROR_MOD_NOT_FOUND);
}
