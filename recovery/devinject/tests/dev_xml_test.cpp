#include "devinject/dev_xml.h"
#include "devinject/sys_utils.h"
#include "devinject_fixture.h"

using namespace devinject;
using namespace devinject_test;

namespace {

struct dev_xml_c {
  IDevXml* x = nullptr;
  explicit dev_xml_c(CDRLog* log) { EXPECT_EQ(CreateIDevXml(log, &x), 0u); }
  ~dev_xml_c() { x->Release(); }
  IDevXml* operator->() const { return x; }
};

_DR_DEVICE_INFO one_device() {
  _DR_DEVICE_INFO d;
  d.Flag = 2;
  d.ClassGuid.Data1 = 0x4D36E97B;
  d.ClassGuid.Data2 = 0xE325;
  d.ClassGuid.Data3 = 0x11CE;
  const uint8_t tail[8] = {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18};
  std::copy(tail, tail + 8, d.ClassGuid.Data4);
  d.Manufacture = u"Maker & Co";
  d.Desc = u"RAID <controller>";
  d.InstanceId = u"PCI\\VEN_1000&DEV_0054\\4&1F";
  d.Service = u"lsi_sas";
  d.HardwareIds = {u"PCI\\VEN_1000&DEV_0054&SUBSYS_197615AD", u"PCI\\VEN_1000&DEV_0054"};
  _DR_DRIVER_INFO r;
  r.Flag = 1;
  r.Cpu = 9;
  r.SupportOs = {{6, 1, 1}, {6, 1, 3}};
  r.Service = u"lsi_sas";
  r.Sys = u"lsi_sas.sys";
  r.Dir = u"X:\\drivers\\lsi";
  r.InfOri = u"X:\\drivers\\lsi\\lsi_sas.inf";
  r.InfTar = u"C:\\Windows\\INF\\oem3.inf";
  r.Files = {{u"lsi_sas.sys", u"C:\\Windows\\System32\\drivers\\lsi_sas.sys"}};
  r.Version = u"06/21/2006,6.1.7600.16385";
  d.Drivers.push_back(r);
  return d;
}

}  // namespace

TEST(devinject_dev_xml, OneDeviceIsWrittenInTheFileOrderAndReadsBack) {
  normal_host();
  CDRLog log(u"", u"devxml.Log");
  dev_xml_c x(&log);
  const _DR_DEVICE_INFO d = one_device();
  ASSERT_EQ(x->WriteDeviceInfoXml(u"C:\\Device.xml", {const_cast<_DR_DEVICE_INFO*>(&d)}), 0u);
  EXPECT_EQ(file_bytes(host_c("Device.xml")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\r\n"
            "<BMRInjectDriver Version=\"1\">\r\r\n"
            "\t<Device ClassGuid=\"4d36e97b-e325-11ce-bfc1-08002be10318\" CompatibleId=\"\" "
            "Desc=\"RAID &lt;controller&gt;\" Flag=\"2\" "
            "HardwareId=\"PCI\\VEN_1000&amp;DEV_0054;PCI\\VEN_1000&amp;DEV_0054&amp;SUBSYS_197615AD;\" "
            "InstanceId=\"PCI\\VEN_1000&amp;DEV_0054\\4&amp;1F\" Manufacture=\"Maker &amp; Co\">\r\r\n"
            "\t\t<Driver Dir=\"X:\\drivers\\lsi\" Flag=\"1\" InfOri=\"X:\\drivers\\lsi\\lsi_sas.inf\" "
            "InfTar=\"C:\\Windows\\INF\\oem3.inf\" Service=\"lsi_sas\" SupportOs=\"6-1-1;6-1-3;\" "
            "Sys=\"lsi_sas.sys\">\r\r\n"
            "\t\t\t<File Ori=\"lsi_sas.sys\" Tar=\"C:\\Windows\\System32\\drivers\\lsi_sas.sys\"/>\r\r\n"
            "\t\t</Driver>\r\r\n"
            "\t</Device>\r\r\n"
            "</BMRInjectDriver>");
  std::vector<_DEVXML_DEVICE> read;
  ASSERT_EQ(x->ReadXml(u"C:\\Device.xml", read), 0u);
  ASSERT_EQ(read.size(), 1u);
  _DR_DEVICE_INFO back;
  XmlNode2DeviceInfo(read[0], back);
  EXPECT_EQ(back.Flag, d.Flag);
  EXPECT_EQ(back.ClassGuid, d.ClassGuid);
  EXPECT_EQ(back.Manufacture, d.Manufacture);
  EXPECT_EQ(back.Desc, d.Desc);
  EXPECT_EQ(back.InstanceId, d.InstanceId);
  EXPECT_EQ(back.Service, u"");
  EXPECT_EQ(back.HardwareIds, d.HardwareIds);
  EXPECT_TRUE(back.CompatibleIds.empty());
  ASSERT_EQ(back.Drivers.size(), 1u);
  const _DR_DRIVER_INFO& r = back.Drivers.front();
  const _DR_DRIVER_INFO& o = d.Drivers.front();
  EXPECT_EQ(r.Flag, 1);
  EXPECT_EQ(r.Cpu, 0u);
  EXPECT_EQ(r.Version, u"");
  EXPECT_EQ(r.Files, o.Files);
  EXPECT_EQ(r.Sys, o.Sys);
  EXPECT_EQ(r.Dir, o.Dir);
  EXPECT_EQ(r.InfOri, o.InfOri);
  EXPECT_EQ(r.InfTar, o.InfTar);
  EXPECT_EQ(r.Service, o.Service);
  ASSERT_EQ(r.SupportOs.size(), 2u);
  EXPECT_EQ(r.SupportOs[1].product_type, 3u);
}

TEST(devinject_dev_xml, SupportedSystemTextsAndLists) {
  struct case_s {
    const char16_t* text;
    int major, minor, product;
  } cases[] = {{u"10-0-1", 10, 0, 1}, {u"-1--1-0", 0, 1, -1}, {u"6", 6, 0, 0}, {u"", 0, 0, 0}, {u"6-x-3", 6, 0, 3}};
  for (const auto& c : cases) {
    const DR_OS_VERSION v = parse_support_os(c.text);
    EXPECT_EQ(static_cast<int>(v.major), c.major) << u8(c.text);
    EXPECT_EQ(static_cast<int>(v.minor), c.minor) << u8(c.text);
    EXPECT_EQ(static_cast<int>(v.product_type), c.product) << u8(c.text);
  }
  EXPECT_EQ(split_xml_list(u"A;B;"), (std::vector<std::u16string>{u"A", u"B"}));
  EXPECT_EQ(split_xml_list(u"A;;B"), (std::vector<std::u16string>{u"A", u"", u"B"}));
  EXPECT_TRUE(split_xml_list(u"").empty());
}

TEST(devinject_dev_xml, ReadingKeepsWhatTheVectorHeldAndReadsAnyElementName) {
  normal_host();
  CDRLog log(u"", u"devxml.Log");
  dev_xml_c x(&log);
  std::ofstream(host_c("empty.xml")) << "<BMRInjectDriver Version=\"1\"/>";
  std::ofstream(host_c("odd.xml")) << "<Root><Devcie flag=\"4294967297\" HardwareId=\"A;B\"><Drv><F ori=\"o\"/></Drv>"
                                      "</Devcie></Root>";
  std::vector<_DEVXML_DEVICE> v;
  ASSERT_EQ(x->ReadXml(u"C:\\empty.xml", v), 0u);
  EXPECT_TRUE(v.empty());
  v.emplace_back();
  v[0].Desc = u"kept";
  ASSERT_EQ(x->ReadXml(u"C:\\odd.xml", v), 0u);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Desc, u"kept");
  EXPECT_EQ(v[1].Flag, 1u);  // the low 32 bits
  EXPECT_EQ(v[1].HardwareIds, (std::vector<std::u16string>{u"A", u"B"}));
  ASSERT_EQ(v[1].Drivers.size(), 1u);
  ASSERT_EQ(v[1].Drivers[0].Files.size(), 1u);
  EXPECT_EQ(v[1].Drivers[0].Files[0], file_pair_t(u"o", u""));
  // A missing or broken file: 10, the line, the vector as it was.
  EXPECT_EQ(x->ReadXml(u"C:\\missing.xml", v), ERR_GEN_FAILURE);
  std::ofstream(host_c("broken.xml")) << "<BMRInjectDriver><Device";
  EXPECT_EQ(x->ReadXml(u"C:\\broken.xml", v), ERR_GEN_FAILURE);
  EXPECT_EQ(v.size(), 2u);
  const auto path = static_cast<CFileOutput*>(log.output())->current_path();
  std::string host;
  ASSERT_TRUE(host_path_of(path, &host));
  bool found = false;
  for (const auto& l : log_lines(host))
    found = found || text_of(l) == u"DevXml::ReadXml: Fail to get root node from[C:\\missing.xml]   ERRORCODE : [10], "
                                   u"LEVEL : [0]";
  EXPECT_TRUE(found);
}

TEST(devinject_dev_xml, WriteFailureIsLoggedAndReturned) {
  normal_host();
  CDRLog log(u"", u"devxml.Log");
  dev_xml_c x(&log);
  EXPECT_EQ(x->WriteXml(u"", {}), ERR_INVALID_PARAMETER);
  EXPECT_EQ(x->WriteXml(u"C:\\none\\a.xml", {}), ERR_INVALID_PARAMETER);
  ASSERT_EQ(x->WriteXml(u"C:\\empty.xml", {}), 0u);
  EXPECT_EQ(file_bytes(host_c("empty.xml")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\r\n<BMRInjectDriver Version=\"1\"/>");
}
