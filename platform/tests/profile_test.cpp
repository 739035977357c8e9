// INI files through the profile calls, as boot.ini editing uses them.
#include "platform/profile.h"

#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"

namespace {

// Names as a key list gives them: each followed by its NUL.
std::string names(std::initializer_list<const char*> list) {
  std::string r;
  // The NUL is pushed separately because append stops at the end of the C string: "a" and "b" give
  // four bytes, each letter with its NUL.
  for (const char* n : list) r.append(n).push_back('\0');
  return r;
}

// Gives each test its own boot.ini, which the profile calls reach as C:\boot.ini and the fixture's
// helpers by its bare name.
class profile_file : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    put("boot.ini", text_);
  }
  std::string get(const char16_t* section, const char16_t* key, const char16_t* def = u"<none>", uint32_t size = 256) {
    // The buffer is fixed at 256 and size is only what the call is told, so a test may pass less
    // but never more.
    char16_t buf[256] = {};
    const uint32_t n = plat::get_private_profile_string(section, key, def, buf, size, path_);
    // Built from the returned count, as a key list holds NULs that would otherwise end the text
    // early.
    return plat::utf16_to_utf8(std::u16string(buf, n));
  }
  const char16_t* path_ = u"C:\\boot.ini";
  // Holds the awkward shapes on purpose: spaces around a name and a value, quotes around all or
  // part of a value, a comment containing "=", and a line with no "=" at all.
  std::string text_ =
      "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n\r\n"
      "[operating systems]\r\n"
      "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows Server 2003\" /fastdetect\r\n"
      "  Quoted = \"whole value\"  \r\n; comment=no\r\nC:\\CMDCONS\\BOOTSECT.DAT\r\n";
};

TEST_F(profile_file, ReadsWithoutRegardToCase) {
  // Quotes go only when they enclose the whole value, so "whole value" loses them and the Windows
  // entry keeps its own. A line without "=" is a key with an empty value, not a missing one, and a
  // default loses its trailing spaces. A successful read sets the last error to 0.
  struct row {
    const char16_t *section, *key, *def;
    const char* want;
    uint32_t error;
  } rows[] = {
      {u"BOOT LOADER", u"TimeOut", u"", "30", 0},
      {u"operating systems", u"MULTI(0)DISK(0)RDISK(0)PARTITION(1)\\windows", u"", "\"Windows Server 2003\" /fastdetect", 0},
      {u"operating systems", u"quoted", u"", "whole value", 0},
      {u"operating systems", u"; comment", u"d", "d", plat::ERROR_FILE_NOT_FOUND},
      {u"operating systems", u"C:\\CMDCONS\\BOOTSECT.DAT", u"d", "", 0},
      {u"boot loader", u"missing", u"fallback  ", "fallback", plat::ERROR_FILE_NOT_FOUND},
      {u"no section", u"timeout", u"{9E63D794-E252-44f6-9286-E60E029DAFE4}", "{9E63D794-E252-44f6-9286-E60E029DAFE4}",
       plat::ERROR_FILE_NOT_FOUND},
  };
  for (const row& r : rows) {
    EXPECT_EQ(get(r.section, r.key, r.def), r.want) << plat::utf16_to_utf8(r.key);
    EXPECT_EQ(plat::last_error(), r.error) << plat::utf16_to_utf8(r.key);
  }
  // A null key lists the section's keys in file order and spelling; a null section, further down,
  // lists the sections.
  EXPECT_EQ(get(u"boot loader", nullptr), names({"timeout", "default"}));
  EXPECT_EQ(get(u"operating systems", nullptr),
            names({"multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS", "Quoted", "C:\\CMDCONS\\BOOTSECT.DAT"}));
  EXPECT_EQ(get(u"none", nullptr, u"tes"), "tes");
  EXPECT_EQ(get(nullptr, nullptr), names({"boot loader", "operating systems"}));
  // Short buffers: a value cut at size - 1, the names at size - 2.
  EXPECT_EQ(get(u"boot loader", u"timeout", u"", 2), "3");
  // Size 6 leaves four characters, "time", and room for the two NULs that end a list.
  EXPECT_EQ(get(u"boot loader", nullptr, u"", 6), std::string("time\0", 4));
  EXPECT_EQ(plat::get_private_profile_string(u"boot loader", u"timeout", u"x", nullptr, 0, u"C:\\none.ini"), 0u);
  EXPECT_EQ(get(u"boot loader", u"timeout", u"x", 256), "30");
}

TEST_F(profile_file, WritesRewriteTheWholeFile) {
  // Names match without regard to case, and the file's own spelling stays. A new key goes after
  // the section's last entry, before the blank line; a null value removes a key and succeeds even
  // if there is none; an unknown section is added at the end.
  ASSERT_TRUE(plat::write_private_profile_string(u"Boot Loader", u"DEFAULT", u"signature(1a)\\W", path_));
  ASSERT_TRUE(plat::write_private_profile_string(u"boot loader", u"new", u"n", path_));
  ASSERT_TRUE(plat::write_private_profile_string(u"operating systems", u"quoted", nullptr, path_));
  ASSERT_TRUE(plat::write_private_profile_string(u"operating systems", u"absent", nullptr, path_));
  ASSERT_TRUE(plat::write_private_profile_string(u"extra", u"k", u"v", path_));
  EXPECT_EQ(content("boot.ini"),
            "[boot loader]\r\ntimeout=30\r\ndefault=signature(1a)\\W\r\nnew=n\r\n\r\n"
            "[operating systems]\r\n"
            "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows Server 2003\" /fastdetect\r\n"
            "; comment=no\r\nC:\\CMDCONS\\BOOTSECT.DAT\r\n[extra]\r\nk=v\r\n");
  // A null key removes the whole section, leaving its neighbours.
  ASSERT_TRUE(plat::write_private_profile_string(u"operating systems", nullptr, nullptr, path_));
  EXPECT_EQ(get(u"operating systems", nullptr, u"tes"), "tes");
  EXPECT_EQ(get(u"extra", u"k"), "v");

  // A read-only file is refused and stays as it was.
  const std::string before = content("boot.ini");
  // The mode bits alone must cause the refusal: they would not stop root from writing, nor anyone
  // from renaming a new file over this one.
  ASSERT_EQ(::chmod(host("boot.ini").c_str(), 0444), 0);
  EXPECT_FALSE(plat::write_private_profile_string(u"extra", u"k", u"w", path_));
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
  EXPECT_EQ(content("boot.ini"), before);
  struct stat st{};
  ASSERT_EQ(::stat(host("boot.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // A new file; a UTF-16 one stays UTF-16.
  ASSERT_TRUE(plat::write_private_profile_string(u"s", u"k", u"\u00e9", u"C:\\new.ini"));
  EXPECT_EQ(content("new.ini"), "[s]\r\nk=\u00e9\r\n");
  // The length is given because the text is full of NULs: a two-byte mark and eight characters of
  // two bytes make 18.
  put("wide.ini", std::string("\xFF\xFE[\0s\0]\0\n\0k\0=\0v\0\n\0", 18));
  EXPECT_EQ(plat::get_private_profile_string(u"S", u"K", u"", nullptr, 0, u"C:\\wide.ini"), 0u);
  char16_t buf[8] = {};
  EXPECT_EQ(plat::get_private_profile_string(u"S", u"K", u"", buf, 8, u"C:\\wide.ini"), 1u);
  EXPECT_EQ(buf[0], u'v');
  ASSERT_TRUE(plat::write_private_profile_string(u"s", u"k", u"w", u"C:\\wide.ini"));
  // The bare line feeds stay too; the write does not turn them into CR LF.
  EXPECT_EQ(content("wide.ini"), std::string("\xFF\xFE[\0s\0]\0\n\0k\0=\0w\0\n\0", 18));
}

}  // namespace
