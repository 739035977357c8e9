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
