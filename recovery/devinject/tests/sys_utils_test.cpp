#include <sys/stat.h>
#include <unistd.h>

#include "devinject/sys_utils.h"
#include "devinject_fixture.h"
#include "env_scope.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/wintoken.h"
#include "regf_fixture.h"

using namespace devinject;
using namespace devinject_test;

TEST(devinject_sys_utils, RemoveTrailingSlash) {
  struct case_s {
    std::u16string in, out;
  } cases[] = {{u"C", u"C"}, {u"\\", u"\\"}, {u"C:\\dir\\", u"C:\\dir"}, {u"C:\\dir/", u"C:\\dir/"},
               {u"dir/", u"dir"}, {u"C:\\dir", u"C:\\dir"}};
  for (auto c : cases) {
    RemoveTrailingSlash(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(devinject_sys_utils, WindowsPeIsTheSetupShellInLowerCase) {
  two_drives();
  EXPECT_EQ(IsWinPE(), FALSE);  // no key
  struct case_s {
    const char16_t* cmd;
    BOOL pe;
  } cases[] = {{u"winpeshl.exe", TRUE}, {u"X:\\Windows\\System32\\winpeshl.exe -x", TRUE},
               {u"WINPESHL.EXE", FALSE}, {u"setup.exe", FALSE}};
  for (const auto& c : cases) {
    set_text(u"SYSTEM\\Setup", u"CmdLine", c.cmd);
    EXPECT_EQ(IsWinPE(), c.pe) << u8(c.cmd);
  }
}

TEST(devinject_sys_utils, LogFolderOutsideWindowsPeIsTheInstallPath) {
  two_drives();
  std::u16string folder;
  {
    env_scope_c env("TessunInstallPath", "D:\\Product\\");
    ASSERT_EQ(GetLogFolder(folder, u""), 0u);
    EXPECT_EQ(folder, u"D:\\Product\\Logs");
  }
  set_text(u"SOFTWARE\\QV\\Keldrane TDX\\InstallPath", u"Path", u"C:\\Prod/");
  ASSERT_EQ(GetLogFolder(folder, u""), 0u);
  EXPECT_EQ(folder, u"C:\\Prod\\Logs");
  // A path that would not fit the system's buffer is refused, not cut.
  set_text(u"SOFTWARE\\QV\\Keldrane TDX\\InstallPath", u"Path", u"C:\\" + std::u16string(254, u'p'));
  EXPECT_EQ(GetLogFolder(folder, u""), ERR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(folder, u"C:\\Prod\\Logs");
}

TEST(devinject_sys_utils, LogFolderInWindowsPeIsBesideTheProgram) {
  winpe_host();
  env_scope_c env("TessunInstallPath", "D:\\Product\\");  // not looked at in Windows PE
  const std::string dir = root() + "/drives/X/Windows/System32/DR";
  plat::make_dirs(dir);
  const std::string built = plat::program_file_dir() + "/devinject_log_writer";
  const std::string copy = dir + "/devinject_log_writer";
  if (::link(built.c_str(), copy.c_str()) != 0) {
    std::ifstream in(built, std::ios::binary);
    std::ofstream(copy, std::ios::binary) << in.rdbuf();
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  }
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  ASSERT_TRUE(p.start({copy, root(), "folder", ""}, o));
  ASSERT_TRUE(p.wait(plat::process_c::infinite));
  std::string out, err;
  p.take_output(&out, &err);
  EXPECT_EQ(out, "0 X:\\Windows\\System32\\DR\\Log\n") << err;
}

TEST(devinject_sys_utils, CopyFileNoOverwrite) {
  two_drives();
  std::ofstream(host_c("src.txt")) << "new";
  std::ofstream(host_c("locked.txt")) << "old";
  std::ofstream(host_c("open.txt")) << "old";
  ASSERT_EQ(::chmod(host_c("locked.txt").c_str(), 0444), 0);
  // A target that denies access counts as copied; a writable one is there already.
  EXPECT_EQ(CopyFileNoOverwrite(u"C:\\src.txt", u"C:\\locked.txt"), TRUE);
  EXPECT_EQ(CopyFileNoOverwrite(u"C:\\src.txt", u"C:\\open.txt"), FALSE);
  EXPECT_EQ(plat::last_error(), ERR_FILE_EXISTS);
  EXPECT_EQ(file_bytes(host_c("open.txt")), "old");
  EXPECT_EQ(CopyFileNoOverwrite(u"C:\\src.txt", u"C:\\fresh.txt"), TRUE);
  EXPECT_EQ(file_bytes(host_c("fresh.txt")), "new");
  EXPECT_EQ(CopyFileNoOverwrite(u"C:\\src.txt", u""), FALSE);
  EXPECT_EQ(plat::last_error(), ERR_INVALID_PARAMETER);
}

TEST(devinject_sys_utils, DeleteFolderWithoutRecursionKeepsSubfolders) {
  two_drives();
  plat::make_dirs(host_c("top/sub"));
  std::ofstream(host_c("top/a.txt")) << "a";
  std::ofstream(host_c("top/sub/b.txt")) << "b";
  ASSERT_EQ(::chmod(host_c("top/a.txt").c_str(), 0444), 0);
  EXPECT_EQ(DeleteFolder(u"C:\\top", FALSE), FALSE);
  EXPECT_FALSE(exists(host_c("top/a.txt")));
  EXPECT_TRUE(exists(host_c("top/sub/b.txt")));
  EXPECT_EQ(DeleteFolder(u"C:\\top", TRUE), TRUE);
  EXPECT_FALSE(exists(host_c("top")));
  EXPECT_EQ(DeleteFolder(u"C:\\top", TRUE), FALSE);
}

TEST(devinject_sys_utils, StringToGuid) {
  const GUID nic = StringToGuid(u"{4D36E972-E325-11CE-BFC1-08002BE10318}");
  EXPECT_EQ(nic.Data1, 0x4D36E972u);
  EXPECT_EQ(nic.Data4[7], 0x18);
  EXPECT_EQ(guid36(nic), u"4d36e972-e325-11ce-bfc1-08002be10318");
  EXPECT_EQ(StringToGuid(u"4d36e972-e325-11ce-bfc1-08002be10318"), nic);
  for (const char16_t* bad : {u"", u"{}", u"{4D36E972-E325-11CE-BFC1-08002BE1031}", u"not a guid",
                              u"{4D36E972+E325-11CE-BFC1-08002BE10318}", u"{4D36E972-E325-11CE-BFC1-08002BE1031G}"})
    EXPECT_TRUE(StringToGuid(bad).is_zero()) << u8(bad);
}

TEST(devinject_sys_utils, CopyKeyValues) {
  two_drives();
  set_text(u"SOFTWARE\\From\\Sub", u"Deep", u"x");
  plat::hkey_t to = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\To", plat::KEY_ALL_ACCESS, &to, nullptr), 0u);
  {
    CRegistry from;
    ASSERT_EQ(from.Open(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\From", plat::KEY_READ), 0u);
    EXPECT_EQ(from.CopyKeyValues(to), 0u);  // no values: nothing to do
    uint32_t values = 9;
    ASSERT_EQ(plat::reg_query_info_key(to, nullptr, nullptr, &values, nullptr, nullptr), 0u);
    EXPECT_EQ(values, 0u);
    set_text(u"SOFTWARE\\From", u"One", u"1");
    set_dword(u"SOFTWARE\\From", u"Two", 2);
    EXPECT_EQ(from.CopyKey(to), 0u);
  }
  CRegistry back;
  ASSERT_EQ(back.Open(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\To", plat::KEY_READ), 0u);
  std::u16string one, deep;
  DWORD two = 0;
  EXPECT_EQ(back.QueryString(u"One", one), 0u);
  EXPECT_EQ(one, u"1");
  EXPECT_EQ(back.QueryDword(u"Two", &two, nullptr), 0u);
  EXPECT_EQ(two, 2u);
  CRegistry sub;
  ASSERT_EQ(sub.Open(to, u"Sub", plat::KEY_READ), 0u);
  EXPECT_EQ(sub.QueryString(u"Deep", deep), 0u);
  EXPECT_EQ(deep, u"x");
  plat::reg_close_key(to);
}

TEST(devinject_sys_utils, HiveLoadedChangedAndWrittenBack) {
  two_drives();
  const std::string hive = host_c("SYSTEM");
  ASSERT_TRUE(ha_test::write_empty_regf(hive));
  ASSERT_TRUE(ha_test::hivex_merge(hive, "HKEY_LOCAL_MACHINE\\SYSTEM",
                                   "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000001\n"));
  EXPECT_EQ(LoadRegistryHive(u"TargetSys", u"C:\\missing"), ERR_FILE_NOT_FOUND);
  EXPECT_EQ(LoadRegistryHive(nullptr, u"C:\\SYSTEM"), ERR_INVALID_PARAMETER);
  ASSERT_EQ(LoadRegistryHive(u"TargetSys", u"C:\\SYSTEM"), 0u);
  {
    // The privileges the load needs are enabled.
    plat::token_t t = nullptr;
    ASSERT_TRUE(plat::open_process_token(plat::TOKEN_QUERY, &t));
    std::vector<plat::luid_and_attributes_s> privs;
    ASSERT_TRUE(plat::get_token_privileges(t, &privs));
    plat::close_token(t);
    plat::luid_t restore = 0;
    ASSERT_TRUE(plat::lookup_privilege_value(nullptr, u"SeRestorePrivilege", &restore));
    bool enabled = false;
    for (const auto& p : privs)
      if (p.luid == restore) enabled = p.attributes & plat::SE_PRIVILEGE_ENABLED;
    EXPECT_TRUE(enabled);
  }
  {
    CRegistry sel;
    ASSERT_EQ(sel.Open(plat::HKEY_LOCAL_MACHINE, u"TargetSys\\Select", plat::KEY_ALL_ACCESS), 0u);
    DWORD current = 0;
    ASSERT_EQ(sel.QueryDword(u"Current", &current, nullptr), 0u);
    EXPECT_EQ(current, 1u);
    ASSERT_EQ(sel.SetDword(u"Current", 2), 0u);
  }
  ASSERT_EQ(UnloadRegistryHive(u"TargetSys"), 0u);
  std::string out;
  ASSERT_TRUE(ha_test::hivexget(hive, "\\Select", "Current", &out));
  EXPECT_EQ(out, "2");
}

TEST(devinject_sys_utils, CommandLinesSplitByTheWindowsRules) {
  struct case_s {
    std::u16string line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"netsh interface ip", {u"netsh", u"interface", u"ip"}},
      {u"\"C:\\Program Files\\x.exe\" \"a b\" c", {u"C:\\Program Files\\x.exe", u"a b", u"c"}},
      {u"p a\\\\\"b c\" d", {u"p", u"a\\b c", u"d"}},
      {u"p \\\"q\\\" a\\b", {u"p", u"\"q\"", u"a\\b"}},
      {u"p \"\"", {u"p", u""}},
      {u"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << u8(c.line);
}

TEST(devinject_sys_utils, RunCmdCapturesOutputWithoutAShell) {
  two_drives();
  std::vector<std::u16string> lines{u"kept"};
  ASSERT_EQ(RunCmd(u"printf \"one\\ntwo;touch C_pwned\\n\\n\"", lines), TRUE);
  EXPECT_EQ(lines, (std::vector<std::u16string>{u"kept", u"one", u"two;touch C_pwned", u""}));
  EXPECT_FALSE(exists("C_pwned"));
  EXPECT_EQ(RunCmd(u"", lines), FALSE);
  EXPECT_EQ(RunCmd(u"no-such-program-here", lines), FALSE);
}

TEST(devinject_sys_utils, VersionStringsOfAWindowsFile) {
  two_drives();
  std::ofstream(host_c("v.rc")) << "1 VERSIONINFO\nFILEVERSION 6,1,7600,16385\nPRODUCTVERSION 6,1,7600,16385\n"
                                   "FILEOS 0x40004\nFILETYPE 2\nBEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n"
                                   "    BLOCK \"040904b0\"\n    BEGIN\n      VALUE \"CompanyName\", \"QV Inc.\"\n"
                                   "      VALUE \"FileVersion\", \"6.1.7600.16385\"\n    END\n  END\n"
                                   "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"/usr/bin/x86_64-w64-mingw32-windres", "--preprocessor=cpp", host_c("v.rc"), "-O",
                                 "coff", "-o", host_c("v.res.o")},
        std::vector<std::string>{"/usr/bin/x86_64-w64-mingw32-ld", "--dll", "--entry=0", "-o", host_c("v.dll"),
                                 host_c("v.res.o")}}) {
    plat::process_c p;
    plat::process_options_s o;
    o.capture = true;
    ASSERT_TRUE(p.start(argv, o)) << argv[0];
    ASSERT_TRUE(p.wait(plat::process_c::infinite));
    uint32_t code = 1;
    ASSERT_TRUE(p.exit_code(&code));
    std::string out, err;
    p.take_output(&out, &err);
    ASSERT_EQ(code, 0u) << err;
  }
  std::u16string v;
  ASSERT_EQ(GetFileVersionString(u"C:\\v.dll", u"FileVersion", v), TRUE);
  EXPECT_EQ(v, u"6.1.7600.16385");
  EXPECT_EQ(GetFileVersionString(u"C:\\v.dll", u"CompanyName", v), TRUE);
  EXPECT_EQ(v, u"QV Inc.");
  EXPECT_EQ(GetFileVersionString(u"C:\\v.dll", u"Nothing", v), FALSE);
  EXPECT_EQ(GetFileVersionString(u"C:\\v.rc", u"FileVersion", v), FALSE);
  EXPECT_EQ(v, u"QV Inc.");
  EXPECT_EQ(GetFileSizeByName(u"C:\\v.rc"), file_bytes(host_c("v.rc")).size());
  EXPECT_EQ(GetFileSizeByName(u"C:\\none"), 0u);
  EXPECT_EQ(IsFolder(u"C:\\"), TRUE);
  EXPECT_EQ(IsFolder(u"C:\\v.rc"), FALSE);
  EXPECT_EQ(CreateFolderTree(u"C:\\a\\b\\c"), TRUE);
  EXPECT_EQ(IsFolder(u"C:\\a\\b\\c\\"), TRUE);
}

TEST(devinject_sys_utils, SmallFacts) {
  uint32_t crc[256];
  BuildCrc32Table(crc);
  EXPECT_EQ(crc[0], 0u);
  EXPECT_EQ(crc[1], 0x77073096u);
  EXPECT_EQ(crc[255], 0x2D02EF8Du);
  const std::u16string t = FormatLocalTime();
  ASSERT_EQ(t.size(), 23u);
  EXPECT_EQ(t[4], u'/');
  EXPECT_EQ(t[19], u':');
  CSysInfo s;
  ASSERT_EQ(s.Load(), TRUE);
  EXPECT_NE(std::u16string(architecture_name(s.wProcessorArchitecture)), u"Unknown");
  CWinVer v;
  EXPECT_TRUE(v.ok());
}
