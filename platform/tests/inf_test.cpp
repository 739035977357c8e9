#include <gtest/gtest.h>

#include "platform/inf.h"
#include "platform/utf.h"

namespace {

std::vector<std::u16string> models(const std::string& text) {
  plat::inf::inf_s inf;
  EXPECT_TRUE(plat::inf::read_inf_text(text, &inf));
  std::vector<std::u16string> out;
  for (const auto& m : inf.models) {
    std::u16string s = m.manufacturer + u"|" + m.description + u"|" + m.section;
    for (const auto& id : m.ids) s += u"|" + id;
    out.push_back(s);
  }
  return out;
}

}  // namespace

TEST(inf_reader, ModelLinesOfTheModelSectionsForThisProcessor) {
  const std::string text =
      "; a driver package\r\n[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\n"
      "ClassGuid={4D36E972-E325-11CE-BFC1-08002BE10318}\r\nProvider=%Intel%\r\nDriverVer=06/21/2006,6.1.7600.16385\r\n"
      "[Manufacturer]\r\n%Intel% = Intel, NTamd64.6.1, NTx86\r\n"
      "[Intel]\r\n%E100E% = E100E.ndi, PCI\\VEN_8086&DEV_100E ; plain\r\n"
      "[Intel.NTamd64.6.1]\r\n%E100E% = E100E.ndi.x64, \\\r\n    PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086, PCI\\CC_0200\r\n"
      "[Intel.NTx86]\r\n%E100E% = E100E.ndi.x86, PCI\\VEN_8086&DEV_100E\r\n"
      "[Strings]\r\nIntel = \"Intel\"\r\nE100E = \"Intel(R) PRO/1000 MT \"\"Desktop\"\"\"\r\n";
  plat::inf::inf_s inf;
  ASSERT_TRUE(plat::inf::read_inf_text(text, &inf));
  EXPECT_EQ(inf.class_guid, u"{4D36E972-E325-11CE-BFC1-08002BE10318}");
  EXPECT_EQ(inf.class_name, u"Net");
  EXPECT_EQ(inf.provider, u"Intel");
  EXPECT_EQ(inf.driver_ver, u"06/21/2006,6.1.7600.16385");
  EXPECT_EQ(models(text), (std::vector<std::u16string>{
                              u"Intel|Intel(R) PRO/1000 MT \"Desktop\"|E100E.ndi|PCI\\VEN_8086&DEV_100E",
                              u"Intel|Intel(R) PRO/1000 MT \"Desktop\"|E100E.ndi.x64|"
                              u"PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086|PCI\\CC_0200"}));
}

TEST(inf_reader, Encodings) {
  const std::string body = "[Manufacturer]\nM=S\n[S]\nd = i, ID\\\xc3\xa9\n";
  std::string wide = "\xFF\xFE";
  plat::append_utf16le(wide, plat::utf8_to_utf16(body));
  for (const std::string& t : {body, "\xEF\xBB\xBF" + body, wide})
    EXPECT_EQ(models(t), std::vector<std::u16string>{u"M|d|i|ID\\\u00e9"});
  plat::inf::inf_s inf;
  EXPECT_FALSE(plat::inf::read_inf_text("no sections here", &inf));
  EXPECT_FALSE(plat::inf::read_inf_file("/nonexistent/x.inf", &inf));
  // A model line without ids, or without a section, is no model.
  EXPECT_TRUE(models("[Manufacturer]\nM=S\n[S]\nd = i\ne = , ID\n").empty());
}

// The SetupAPI calls over the same reader, and where INI files and INF files
// are read alike (sections, keys, comments), one table over both readers.
#include "host_root_fixture.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/profile.h"

namespace {

class setup_inf : public host_root_fixture {
 protected:
  plat::HINF open(const std::string& body, const char16_t* cls = nullptr) {
    put("t.inf", body);
    return plat::SetupOpenInfFileW(u"C:\\t.inf", cls, plat::INF_STYLE_WIN4, nullptr);
  }
  static std::vector<std::u16string> fields(plat::HINF h, const char16_t* section, const char16_t* key) {
    plat::INFCONTEXT c;
    std::vector<std::u16string> out;
    if (!plat::SetupFindFirstLineW(h, section, key, &c)) return {u"<no line>"};
    std::u16string f;
    for (uint32_t i = 0; plat::SetupGetStringFieldW(&c, i, &f); ++i) out.push_back(f);
    return out;
  }
  static constexpr const char* sig = "[Version]\nSignature=\"$Windows NT$\"\n";
};

TEST_F(setup_inf, SectionsKeysAndCommentsReadAsTheProfileCallsReadThem) {
  struct row {
    const char* text;
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
    const char16_t* profile_value = nullptr;  // where an INI differs
  };
  const row rows[] = {
      {"[Sec]\nKey=v\n", u"sec", u"KEY", u"v"},
      {"[ Sec ]\n  Key  =  v w  \n", u"Sec", u"Key", u"v w"},
      {"[Sec]\n; Key=no\nKey=yes\n", u"Sec", u"Key", u"yes"},
      // An INI value keeps what follows it, as Windows reads it.
      {"[Sec]\nKey=v ; note\n", u"Sec", u"Key", u"v", u"v ; note"},
      {"[Sec]\nKey=\"quoted\"\n", u"Sec", u"Key", u"quoted"},
      {"[Sec]\nOther=1\n[Next]\nKey=2\n", u"Next", u"Key", u"2"},
      {"[Sec]\nOther=1\n", u"Sec", u"Key", u"<none>"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    put("t.ini", r.text);
    char16_t buf[128] = {};
    const uint32_t n = plat::get_private_profile_string(r.section, r.key, u"<none>", buf, 128, u"C:\\t.ini");
    EXPECT_EQ(std::u16string(buf, n), r.profile_value ? r.profile_value : r.value);
    plat::HINF h = open(std::string(sig) + r.text);
    ASSERT_NE(h, nullptr);
    const auto f = fields(h, r.section, r.key);
    EXPECT_EQ(f.size() >= 2 ? f[1] : u"<none>", r.value);
    plat::SetupCloseInfFile(h);
  }
}

TEST_F(setup_inf, FieldsQuotesStringsContinuationAndEncodings) {
  struct row {
    const char* name;
    std::string body;
    std::vector<std::u16string> want;  // key, then fields
  };
  const row rows[] = {
      {"quoted comma and doubled quote", "[S]\nK = \"a, \"\"b\"\"\", c\n", {u"K", u"a, \"b\"", u"c"}},
      {"string keys, an unknown one kept", "[S]\nK = %Str%, %Nope%, 100%%\n[Strings]\nstr = \"Text\"\n",
       {u"K", u"Text", u"%Nope%", u"100%"}},
      {"[Strings.0409]", "[S]\nK = %Str%\n[Strings.0409]\nStr = Local\n", {u"K", u"Local"}},
      {"comment after a quoted ';'", "[S]\nK = \"a;b\" ; gone\n", {u"K", u"a;b"}},
      {"continuation", "[S]\nK = a, \\\n   b, \\ ; note\n   c\n", {u"K", u"a", u"b", u"c"}},
      {"a lone value is its own key", "[S]\nfile.sys\n", {u"file.sys", u"file.sys"}},
      {"duplicate sections merged", "[S]\nA=1\n[T]\n[s]\nK=2\n", {u"K", u"2"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    plat::HINF h = open(sig + r.body);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fields(h, u"S", u"K").front() == u"<no line>" ? fields(h, u"S", nullptr) : fields(h, u"S", u"K"), r.want);
    plat::SetupCloseInfFile(h);
  }
  // UTF-16 with its mark.
  std::string wide = "\xFF\xFE";
  plat::append_utf16le(wide, plat::utf8_to_utf16(std::string(sig) + "[S]\nK = caf\xc3\xa9\n"));
  plat::HINF h = open(wide);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fields(h, u"S", u"K"), (std::vector<std::u16string>{u"K", u"caf\u00e9"}));
  EXPECT_EQ(plat::SetupGetLineCountW(h, u"S"), 1);
  EXPECT_EQ(plat::SetupGetLineCountW(h, u"Missing"), -1);
  plat::SetupCloseInfFile(h);
}

TEST_F(setup_inf, OpenRefusesWhatIsNoWin4Inf) {
  struct row {
    const char* name;
    std::string body;
    const char16_t* cls;
    uint32_t error;  // 0: opens
  };
  const row rows[] = {
      {"no Signature", "[Version]\nClass=Net\n", nullptr, plat::ERROR_WRONG_INF_STYLE},
      {"another Signature", "[Version]\nSignature=\"$Windows 95$\"\n", nullptr, plat::ERROR_WRONG_INF_STYLE},
      {"$Chicago$ in any case", "[version]\nsignature=$CHICAGO$\n", nullptr, 0},
      {"another class", "[Version]\nSignature=\"$Windows NT$\"\nClass=Net\n", u"SCSIAdapter", plat::ERROR_CLASS_MISMATCH},
      {"the class in any case", "[Version]\nSignature=\"$Windows NT$\"\nClass=Net\n", u"NET", 0},
      {"a line past the bound", std::string(sig) + "[S]\nK=" + std::string(plat::inf::max_inf_line_chars, 'x') + "\n",
       nullptr, plat::ERROR_INVALID_DATA},
      {"strings growing a field past the bound",
       std::string(sig) + "[S]\nK=" + std::string(10 * 3, '\0').replace(0, 30, "%X%%X%%X%%X%%X%%X%%X%%X%%X%%X%") +
           "\n[Strings]\nX=" + std::string(2000, 'x') + "\n",
       nullptr, plat::ERROR_INVALID_DATA},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    plat::HINF h = open(r.body, r.cls);
    EXPECT_EQ(h != nullptr, r.error == 0);
    if (h) plat::SetupCloseInfFile(h);
    else EXPECT_EQ(plat::last_error(), r.error);
  }
  EXPECT_EQ(plat::SetupOpenInfFileW(u"C:\\none.inf", nullptr, plat::INF_STYLE_WIN4, nullptr), nullptr);
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
}

TEST_F(setup_inf, TargetPathsOfDirectoryIds) {
  const std::u16string win = plat::utf8_to_utf16(plat::system_root());
  plat::HINF h = open(std::string(sig) +
                      "[DestinationDirs]\nDefaultDestDir=12\nA=10\nB=11,sub\\dir\nC=-1,D:\\Abs\\Path\nE=17\n"
                      "Up=10,..\\out\nAbsSub=11,C:\\x\nBadAbs=-1,rel\\x\nOdd=77\n");
  ASSERT_NE(h, nullptr);
  struct row {
    const char16_t* section;
    std::u16string want;  // empty: refused
  };
  const row rows[] = {{u"A", win},
                      {u"B", win + u"\\System32\\sub\\dir"},
                      {u"C", u"D:\\Abs\\Path"},
                      {u"E", win + u"\\INF"},
                      {u"NotListed", win + u"\\System32\\drivers"},
                      {u"Up", u""},
                      {u"AbsSub", u""},
                      {u"BadAbs", u""},
                      {u"Odd", u""}};
  for (const row& r : rows) {
    SCOPED_TRACE(plat::utf16_to_utf8(r.section));
    std::u16string out;
    EXPECT_EQ(plat::SetupGetTargetPathW(h, nullptr, r.section, &out), !r.want.empty());
    if (!r.want.empty()) EXPECT_EQ(out, r.want);
  }
  plat::SetupCloseInfFile(h);
  std::u16string guid, name;
  put("c.inf", std::string(sig) + "Class=Net\nClassGUID={4D36E972-E325-11CE-BFC1-08002BE10318}\n");
  ASSERT_TRUE(plat::SetupDiGetINFClassW(u"C:\\c.inf", &guid, &name));
  EXPECT_EQ(name, u"Net");
  ASSERT_TRUE(plat::SetupDiClassNameFromGuidW(u"4d36e972-e325-11ce-bfc1-08002be10318", &name));
  EXPECT_EQ(name, u"Net");
  EXPECT_FALSE(plat::SetupDiClassNameFromGuidW(u"{00000000-0000-0000-0000-000000000001}", &name));
}

}  // namespace
