#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host_root_fixture.h"
#include "platform/version_info.h"
#include "system_wrappers/file_version.h"
#include "system_wrappers/utf8.h"
#include "trace_capture_scope.h"

namespace {

using win32::file_version;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(HA_PE_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class file_versions : public host_root_fixture {
 protected:
  // The fixture as C:\<name>; its engine path.
  std::u16string place(const std::string& name, const std::string& as) {
    put(as, fixture(name));
    return utf8_to_wstring("C:\\" + as);
  }
};

TEST_F(file_versions, StringsTranslationsAndFixedPart) {
  const std::u16string path = place("hal_macpi.dll", "hal.dll");
  file_version v(path.c_str());
  ASSERT_EQ(v.translations(), std::vector<uint32_t>{file_version::default_translation});
  const uint32_t t = file_version::default_translation;  // the table 040904b0
  EXPECT_EQ(wstring_to_utf8(v.internal_name(t)), "HALMACPI.DLL");
  EXPECT_EQ(wstring_to_utf8(v.product_version(t)), "6.3.9600.16384");
  EXPECT_EQ(wstring_to_utf8(v.company_name(t)), "Microsoft Corporation");
  EXPECT_EQ(wstring_to_utf8(v.file_description(t)), "Hardware Abstraction Layer DLL");
  EXPECT_EQ(wstring_to_utf8(v.query_string(u"internalname", t)), "HALMACPI.DLL");  // names without case
  EXPECT_TRUE(v.comments(t).empty());
  EXPECT_TRUE(v.product_name(t).empty());
  EXPECT_TRUE(v.internal_name(0x04E40407).empty());  // no such table
  EXPECT_TRUE(v.query_string(std::u16string(40, u'x'), t).empty());  // past the query's 64 units
  EXPECT_EQ(wstring_to_utf8(v.product_version_ex()), "6.3.9600.16384\n");
  EXPECT_EQ(wstring_to_utf8(v.file_version_ex()), "6.3.9600.16384\n");
}

TEST_F(file_versions, NoResourceAnswersEmptyWithoutTrace) {
  const std::u16string none = place("no_version.dll", "none.dll");
  const std::u16string text = utf8_to_wstring("C:\\text.dll");
  put("text.dll", "MZ not a program");
  for (const std::u16string& p : {none, text, std::u16string(u"C:\\missing.dll")}) {
    trace_capture_c trace;
    file_version v(p.c_str());
    EXPECT_FALSE(v.load_verinfo());
    EXPECT_TRUE(v.translations().empty());
    EXPECT_TRUE(v.internal_name(file_version::default_translation).empty());
    EXPECT_TRUE(v.product_version_ex().empty());
    EXPECT_EQ(trace.text(), "");
  }
}

// Every offset is checked: a cut or damaged image reads as no block or as the
// whole block, never past its end.
TEST_F(file_versions, DamagedImagesReadAsNoneOrWhole) {
  const std::string image = fixture("vmms.exe");
  std::string whole;
  ASSERT_TRUE(plat::find_version_resource(image, &whole));
  for (size_t n = 0; n < image.size(); ++n) {
    std::string block;
    if (plat::find_version_resource(std::string_view(image).substr(0, n), &block)) {
      EXPECT_EQ(block, whole) << n;
    }
  }
  // Each 32-bit word of the headers and the resource tree set to all ones.
  for (size_t at = 0; at + 4 <= image.size(); at += 4) {
    std::string bad = image;
    bad.replace(at, 4, "\xff\xff\xff\xff");
    std::string block;
    if (!plat::find_version_resource(bad, &block)) continue;
    const void* value = nullptr;
    uint32_t length = 0;
    if (plat::ver_query_value(block.data(), uint32_t(block.size()), u"\\StringFileInfo\\040904b0\\ProductVersion",
                              &value, &length)) {
      const char* p = static_cast<const char*>(value);
      EXPECT_GE(p, block.data());
      EXPECT_LE(p + length * 2, block.data() + block.size()) << at;
    }
  }
}

}  // namespace
