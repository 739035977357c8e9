#include "sleep_recorder.h"
#include "system_wrappers/hive_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "host_root_fixture.h"
#include "platform/win_error.h"
#include "regf_fixture.h"
#include "system_wrappers/utf8.h"
#include "trace_capture_scope.h"

namespace {

using win32::hive_loader;

// Hive files on drive C: (the copied system's config folder), the host's
// Windows version in host_facts.cfg; the unload's pauses recorded, not slept.
class hive_loading : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    sleep_ = std::make_unique<sleep_recorder_c>([this](uint32_t ms) { pauses.push_back(ms); });
    plat::make_dirs(host("config/RegBack"));
    facts("version = 6.2\n");  // Windows Server 2012
  }
  void facts(const std::string& text) { std::ofstream(_root + "/host_facts.cfg") << text; }
  // A hive whose top key holds the value "From" = what.
  void hive(const std::string& rel, const std::string& what, uint32_t secondary = 1) {
    ASSERT_TRUE(ha_test::write_empty_regf(host(rel)));
    ASSERT_TRUE(ha_test::hivex_merge(host(rel), "HKEY_LOCAL_MACHINE\\X",
                                     "[HKEY_LOCAL_MACHINE\\X]\n\"From\"=\"" + what + "\"\n"));
    if (secondary != 1) patch(rel, 8, secondary);
  }
  void patch(const std::string& rel, size_t at, uint32_t v) {
    std::fstream f(host(rel), std::ios::in | std::ios::out | std::ios::binary);
    for (int i = 0; i < 4; ++i) {
      f.seekp(std::streamoff(at + i));
      f.put(char(v >> (8 * i)));
    }
  }
  static std::string from(const std::u16string& key) {
    plat::hkey_t k = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ, &k) != 0) return "<not loaded>";
    char16_t text[64] = {};
    uint32_t size = sizeof text - 2;
    plat::reg_query_value(k, u"From", nullptr, text, &size);
    plat::reg_close_key(k);
    return wstring_to_utf8(text);
  }
  static std::u16string c(const std::string& rel) { return utf8_to_wstring("C:\\" + rel); }
  void TearDown() override {
    sleep_.reset();
    host_root_fixture::TearDown();
  }
  std::vector<uint32_t> pauses;
  std::unique_ptr<sleep_recorder_c> sleep_;
};

TEST_F(hive_loading, LoadsAtOnceAndUnloadsAtTheEnd) {
  hive("config/SOFTWARE", "main");
  {
    hive_loader none(u"{N}", std::nullopt);
    EXPECT_EQ(none.status(), 1);
  }
  {
    hive_loader h(u"{G}", c("config\\SOFTWARE"));
    ASSERT_EQ(h.status(), 0);
    EXPECT_FALSE(h.is_bad_db());
    EXPECT_EQ(from(u"{G}"), "main");
  }
  EXPECT_EQ(from(u"{G}"), "<not loaded>");
}

TEST_F(hive_loading, BadHeadersAreRepairedOrRestoredFromRegBack) {
  struct row {
    const char* what;
    const char* facts;
    const char* file;        // below config/
    bool regback;            // a RegBack copy beside it
    int32_t status;
    const char* loaded;      // the value the mount shows
    bool kept_original;      // <file>.original holds the old hive
  } rows[] = {
      {"repaired in place on 2012", "version = 6.2\n", "SOFTWARE", true, 0, "main", false},
      {"no repair on 2008: RegBack", "version = 6.0\n", "SOFTWARE", true, 0, "regback", true},
      {"no repair on 2008, no RegBack", "version = 6.0\n", "SOFTWARE", false, 1009, "<not loaded>", false},
      {"lower-case system from RegBack", "version = 6.0\n", "system", true, 0, "regback", true},
      {"SAM is never replaced", "version = 6.0\n", "SAM", true, 1009, "<not loaded>", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    facts(r.facts);
    const std::string rel = std::string("config/") + r.file;
    hive(rel, "main", 5);
    std::remove(host("config/RegBack/" + std::string(r.file)).c_str());
    if (r.regback) hive("config/RegBack/" + std::string(r.file), "regback");
    put(rel + ".original", "an older one");
    {
      hive_loader h(u"{G}", c("config\\" + std::string(r.file)));
      EXPECT_EQ(h.status(), r.status);
      EXPECT_EQ(h.is_bad_db(), r.status == 1009);
      EXPECT_EQ(from(u"{G}"), r.loaded);
    }
    if (r.kept_original) {
      hive_loader was(u"{O}", c("config\\" + std::string(r.file) + ".original"));
      EXPECT_EQ(was.status(), 1009);  // the old, unrepaired file
      EXPECT_EQ(content(rel + ".original").substr(0, 4), "regf");
    } else {
      EXPECT_EQ(content(rel + ".original"), "an older one");
    }
  }
}

TEST_F(hive_loading, HeaderRepairRewritesOnlyAHiveWithDifferingNumbers) {
  hive("config/SYSTEM", "main", 5);
  patch("config/SYSTEM", 4, 7);
  {
    trace_capture_c trace;
    ASSERT_TRUE(hive_loader::try_fix_hive_checksum(c("config\\SYSTEM")));
    EXPECT_TRUE(trace.holds("Succeed to fix the check sum of hive file C:\\config\\SYSTEM."));
  }
  const std::string fixed = content("config/SYSTEM");
  std::vector<unsigned char> head(fixed.begin(), fixed.begin() + 512);
  EXPECT_EQ(head[8], 7);
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= uint32_t(head[508 + i]) << (8 * i);
  EXPECT_EQ(stored, ha_test::regf_checksum(head));
  {
    trace_capture_c trace;
    EXPECT_FALSE(hive_loader::try_fix_hive_checksum(c("config\\SYSTEM")));
    EXPECT_TRUE(trace.holds("The check sum of hive file C:\\config\\SYSTEM is ok."));
  }
  EXPECT_EQ(content("config/SYSTEM"), fixed);
  // Files that are no hive are left as they are.
  const std::string short_text(100, 'x');
  std::string no_signature = fixed;
  no_signature[0] = 'X';
  no_signature[8] = 1;
  for (const std::string& body : {short_text, no_signature}) {
    put("config/other", body);
    EXPECT_FALSE(hive_loader::try_fix_hive_checksum(c("config\\other")));
    EXPECT_EQ(content("config/other"), body);
  }
  trace_capture_c trace;
  EXPECT_FALSE(hive_loader::try_fix_hive_checksum(c("config\\missing")));
  EXPECT_TRUE(trace.holds("Unable to open hive file C:\\config\\missing. Error Code 2."));
}

TEST_F(hive_loading, StaticPairAndUnloadsThatKeepFailing) {
  hive("config/BCD", "bcd");
  ASSERT_TRUE(hive_loader::load_key(c("config\\BCD"), u"BCD00000000"));
  EXPECT_EQ(from(u"BCD00000000"), "bcd");
  pauses.clear();
  ASSERT_TRUE(hive_loader::unload_key(u"BCD00000000"));
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(from(u"BCD00000000"), "<not loaded>");
  {
    trace_capture_c trace;
    put("config/junk", std::string(600, 'j'));
    EXPECT_FALSE(hive_loader::load_key(c("config\\junk"), u"BCD00000000"));
    EXPECT_TRUE(trace.holds("Unable to load the key BCD00000000. Error Code 1009."));
  }

  // A key left open keeps the hive mounted: 20 tries, 19 pauses of 1 s.
  ASSERT_TRUE(hive_loader::load_key(c("config\\BCD"), u"BCD00000000"));
  plat::hkey_t open = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"BCD00000000", plat::KEY_READ, &open), 0u);
  {
    trace_capture_c trace;
    EXPECT_FALSE(hive_loader::unload_key(u"BCD00000000"));
    EXPECT_TRUE(trace.holds("Unable to unload the key BCD00000000. Error Code 5."));
  }
  EXPECT_EQ(pauses, std::vector<uint32_t>(19, 1000));
  pauses.clear();
  { hive_loader h(u"{G}", c("config\\BCD")); }  // the same file: refused, then the unload finds nothing at once
  EXPECT_TRUE(pauses.empty());
  {
    trace_capture_c trace;
    EXPECT_FALSE(hive_loader::unload_key(u"{G}"));
    EXPECT_TRUE(trace.holds("Unable to unload the key {G}. Error Code 2."));
  }
  EXPECT_TRUE(pauses.empty());
  plat::reg_close_key(open);
  EXPECT_TRUE(hive_loader::unload_key(u"BCD00000000"));
}

}  // namespace
