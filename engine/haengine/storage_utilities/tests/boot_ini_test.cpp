// boot.ini of a copy rewritten from its SYSTEM hive (a real hive file).
#include "sleep_recorder.h"
#include "storage_utilities/boot_ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "host_root_fixture.h"
#include "platform/registry.h"
#include "regf_fixture.h"
#include "system_wrappers/utf8.h"
#include "trace_capture_scope.h"

namespace {

const char* const old_arc = "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS";

class boot_ini : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    sleep_ = std::make_unique<sleep_recorder_c>([](uint32_t) {});
    plat::make_dirs(host("WINDOWS/system32/config"));
    ASSERT_TRUE(ha_test::write_empty_regf(host("WINDOWS/system32/config/system"), "SYSTEM"));
    ASSERT_TRUE(ha_test::hivex_merge(host("WINDOWS/system32/config/system"), "HKEY_LOCAL_MACHINE\\SYSTEM",
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000002\n\n"
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n\n"
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control]\n"
                                     "\"SystemBootDevice\"=\"multi(0)disk(0)rdisk(7)partition(7)\"\n\n"
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002]\n\n"
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Control]\n"
                                     "\"SystemBootDevice\"=\"multi(0)disk(0)rdisk(0)partition(1)\"\n"));
  }
  void TearDown() override {
    sleep_.reset();
    host_root_fixture::TearDown();
  }
  bool update(uint32_t signature, uint32_t index, uint32_t partition, bool same) {
    return boot_ini_c::update_entry_in_registry(u"C:\\WINDOWS\\system32\\config\\system", u"C:\\boot.ini",
                                                u"D:\\WINDOWS\\", signature, index, partition, same);
  }
  static std::string ini(const std::string& default_entry, const std::string& os_lines) {
    return "[boot loader]\r\ntimeout=30\r\ndefault=" + default_entry + "\r\n[operating systems]\r\n" + os_lines;
  }
  // Nothing of the hive stays mounted: it loads again.
  void expect_unloaded() {
    const std::u16string f = utf8_to_wstring(host("WINDOWS/system32/config/system"));
    EXPECT_EQ(plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"Check", f.c_str()), 0u);
    EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Check"), 0u);
  }
  std::unique_ptr<sleep_recorder_c> sleep_;
};

TEST_F(boot_ini, DefaultEntryMovedToTheNewArcPath) {
  const std::string os = std::string(old_arc) + "=\"Windows Server 2003\" /fastdetect\r\n";
  struct row {
    const char* what;
    uint32_t signature, index, partition;
    bool same;
    std::string before, after;
  } rows[] = {
      {"same disk", 0x1A2B3C4D, 0, 2, true, ini(old_arc, os),
       ini("multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS",
           "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Windows Server 2003\" /fastdetect /BOOTLOG\r\n")},
      {"another disk", 0x1A2B3C4D, 1, 1, false, ini(old_arc, os),
       ini("multi(0)disk(0)rdisk(1)partition(1)\\WINDOWS",
           "multi(0)disk(0)rdisk(1)partition(1)\\WINDOWS=\"Windows Server 2003\" /fastdetect /BOOTLOG\r\n")},
      {"disk index 16", 0x1A2B3C4D, 16, 1, false, ini(old_arc, os),
       ini("Signature(1a2b3c4d)disk(16)rdisk(0)partition(1)\\WINDOWS",
           "Signature(1a2b3c4d)disk(16)rdisk(0)partition(1)\\WINDOWS=\"Windows Server 2003\" /fastdetect /BOOTLOG\r\n")},
      {"boot log already on", 0, 1, 1, false, ini(old_arc, std::string(old_arc) + "=\"W\" /bootlog\r\n"),
       ini("multi(0)disk(0)rdisk(1)partition(1)\\WINDOWS", "multi(0)disk(0)rdisk(1)partition(1)\\WINDOWS=\"W\" /bootlog\r\n")},
      {"no entry for the old path", 0, 1, 1, false, ini(old_arc, "other=\"O\"\r\n"),
       ini("multi(0)disk(0)rdisk(1)partition(1)\\WINDOWS",
           "other=\"O\"\r\nmulti(0)disk(0)rdisk(1)partition(1)\\WINDOWS=\"Windows Restored by Keldrane TDX\" "
           "/noexecute=optout /BOOTLOG\r\n")},
      {"the default names another entry", 0, 1, 1, false, ini("other", os + "other=\"O\"\r\n"),
       ini("multi(0)disk(0)rdisk(1)partition(1)\\WINDOWS",
           "other=\"O\"\r\nmulti(0)disk(0)rdisk(1)partition(1)\\WINDOWS=\"Windows Server 2003\" /fastdetect /BOOTLOG\r\n")},
      {"a new path equal to the old", 0, 0, 1, true, ini(old_arc, os),
       ini(old_arc, std::string(old_arc) + "=\"Windows Server 2003\" /fastdetect /BOOTLOG\r\n")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    put("boot.ini", r.before);
    EXPECT_TRUE(update(r.signature, r.index, r.partition, r.same));
    EXPECT_EQ(content("boot.ini"), r.after);
    expect_unloaded();
  }
}

TEST_F(boot_ini, ReadOnlyFileStaysReadOnlyAndFailuresAreReported) {
  auto mode = [&] {
    struct stat st{};
    ::stat(host("boot.ini").c_str(), &st);
    return st.st_mode & 0777;
  };
  put("boot.ini", ini(old_arc, std::string(old_arc) + "=\"W\"\r\n"));
  ASSERT_EQ(::chmod(host("boot.ini").c_str(), 0444), 0);
  EXPECT_TRUE(update(0, 1, 1, false));
  EXPECT_EQ(mode(), 0444u);
  EXPECT_NE(content("boot.ini").find("default=multi(0)disk(0)rdisk(1)partition(1)\\WINDOWS"), std::string::npos);
  {
    // No "boot loader" section: the default cannot be pointed.
    ASSERT_EQ(::chmod(host("boot.ini").c_str(), 0644), 0);
    put("boot.ini", "[operating systems]\r\n" + std::string(old_arc) + "=\"W\"\r\n");
    ASSERT_EQ(::chmod(host("boot.ini").c_str(), 0444), 0);
    trace_capture_c trace;
    EXPECT_FALSE(update(0, 1, 1, false));
    EXPECT_TRUE(trace.holds("Read operation system boot entry failed."));
    EXPECT_TRUE(trace.holds("Failed to update the boot entry in file C:\\boot.ini"));
    EXPECT_EQ(mode(), 0444u);
  }
  {
    trace_capture_c trace;
    EXPECT_FALSE(boot_ini_c::update_entry_in_registry(u"C:\\WINDOWS\\system32\\config\\system", u"C:\\none.ini",
                                                      u"D:\\WINDOWS\\", 0, 1, 1, false));
    EXPECT_TRUE(trace.holds("File C:\\none.ini does not exist."));
  }
  {
    // A hive without "Select".
    ASSERT_TRUE(ha_test::write_empty_regf(host("WINDOWS/system32/config/system"), "SYSTEM"));
    trace_capture_c trace;
    EXPECT_FALSE(update(0, 1, 1, false));
    EXPECT_TRUE(trace.holds("Failed to get old boot entry from file C:\\WINDOWS\\system32\\config\\system."));
  }
  expect_unloaded();
}

}  // namespace
