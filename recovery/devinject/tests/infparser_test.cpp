// The INF parser over the driver packages of tests/data, copied to C:\drv.
#include "devinject/infparser.h"

#include <fstream>
#include <sstream>

#include "host_root_fixture.h"
#include "platform/host_facts.h"
#include "platform/utf.h"

namespace {

using devinject::CInfParser;
using devinject::DWORD;
using strings = std::vector<std::u16string>;
constexpr DWORD none = 0xFFFFFFFF;

class devinject_infparser : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    for (const char* f : {"nic.inf", "storage.inf", "kscam.inf", "ks.inf", "continued.inf", "utf16.inf"}) {
      std::ifstream in(std::string(DEVINJECT_TEST_DATA) + "/" + f, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      put_file(std::string("drv/") + f, s.str());
    }
  }
  void put_file(const std::string& rel, const std::string& text) {
    plat::make_dirs(host("drv"));
    std::ofstream(host(rel), std::ios::binary) << text;
  }
  // An INF of its own in C:\drv.
  std::u16string inf(const std::string& name, const std::string& body) {
    put_file("drv/" + name, "[Version]\nSignature=\"$Windows NT$\"\n" + body);
    return u"C:\\drv\\" + plat::utf8_to_utf16(name);
  }
  static std::u16string drv(const char* name) { return u"C:\\drv\\" + plat::utf8_to_utf16(name); }
  static devinject::OSVERSIONINFOW os(DWORD major, DWORD minor) {
    devinject::OSVERSIONINFOW v;
    v.dwMajorVersion = major;
    v.dwMinorVersion = minor;
    return v;
  }
  static strings paths(std::vector<devinject::_DRIVERFILE*>& files) {
    strings out;
    for (auto* f : files) out.push_back(f->FilePath + (f->PackageFile.empty() ? u"" : u" <" + f->PackageFile + u">"));
    devinject::CDevice::ClearDriverFileList(files);
    return out;
  }
  std::u16string win_ = plat::utf8_to_utf16(plat::system_root());
  CInfParser p_{nullptr};
};

TEST_F(devinject_infparser, ModelSectionsForATarget) {
  const std::string three = "[Manufacturer]\nV = Mfg, NTx86, NTamd64\n[Mfg]\nd = i, ID1\n[Mfg.NTamd64]\nd = i, ID1\n";
  const std::string plain = "[Manufacturer]\nV = Mfg\n[Mfg]\nd = i, ID1\n";
  const std::string upper = "[Manufacturer]\nV = Mfg, NTAMD64.6.1\n[Mfg.NTAMD64.6.1]\nd = i, ID1\n";
  struct row {
    const char* name;
    const std::string* body;
    strings all;
    DWORD arch;
    strings target;
  };
  const row rows[] = {
      {"existing decorations, the last for a target", &three, {u"Mfg", u"Mfg.NTamd64"}, 9, {u"Mfg.NTamd64"}},
      {"through \"NT\" also for x86", &three, {u"Mfg", u"Mfg.NTamd64"}, 0, {u"Mfg.NTamd64"}},
      {"an undecorated model only", &plain, {u"Mfg"}, 9, {}},
      {"an upper-case decoration", &upper, {u"Mfg.NTAMD64.6.1"}, 9, {u"Mfg.NTAMD64.6.1"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(p_.OpenInfFile(inf("m.inf", *r.body).c_str(), 1), 0u);
    strings all, target;
    EXPECT_EQ(p_.GetModelSectionName(all), 0u);
    EXPECT_EQ(all, r.all);
    EXPECT_EQ(p_.GetModelSections(target, os(6, 1), static_cast<uint16_t>(r.arch)), 0u);
    EXPECT_EQ(target, r.target);
    p_.CloseInfFile();
  }
  strings none_open;
  EXPECT_EQ(p_.GetModelSectionName(none_open), 87u);
}

TEST_F(devinject_infparser, InstallSectionsMergeTheirIdsOnce) {
  devinject::inf_id_map map;
  ASSERT_EQ(p_.GetHardwareIds(drv("nic.inf").c_str(), map), 0u);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map[u"drv"], (std::set<std::u16string>{u"PCI\\VEN_8086&DEV_100E", u"PCI\\CC_0200", u"PCI\\VEN_8086&DEV_100F"}));
  devinject::GUID storage{};
  ASSERT_TRUE(devinject::parse_guid36(u"4d36e97b-e325-11ce-bfc1-08002be10318", &storage));
  devinject::inf_id_map other;
  EXPECT_EQ(p_.GetHardwareIds(drv("nic.inf").c_str(), storage, other), none);
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(p_.GetHardwareIds(drv("storage.inf").c_str(), storage, other), 0u);
  EXPECT_EQ(other.count(u"stor"), 1u);
}

TEST_F(devinject_infparser, DecoratedSectionNames) {
  ASSERT_EQ(p_.OpenInfFile(inf("one.inf", "[Manufacturer]\nV=M\n[M]\nd = inst, PCI\\ID1\n").c_str(), 1), 0u);
  strings out;
  EXPECT_EQ(p_.GetSectionName(9, 6, 1, {u"pci\\id2"}, u"Services", out), none);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(p_.GetSectionName(9, 6, 1, {u"pci\\id1"}, u"Services", out), 0u);
  EXPECT_EQ(out, (strings{u"inst.ntamd64.6.1.Services", u"inst.ntamd64.6.Services", u"inst.ntamd64.Services",
                          u"inst.nt.Services", u"inst.Services", u"DefaultInstall.ntamd64.6.1.Services",
                          u"DefaultInstall.ntamd64.6.Services", u"DefaultInstall.ntamd64.Services",
                          u"DefaultInstall.nt.Services", u"DefaultInstall.Services"}));
  strings ext;
  EXPECT_EQ(p_.SetSectionExtFromTargetOs(u"inst", ext, os(6, 1), 9), 0u);
  EXPECT_EQ(ext, (strings{u"inst", u"inst.CoInstallers", u"inst.NT", u"inst.NT.CoInstallers", u"inst.NT.6.1",
                          u"inst.NTAMD64", u"inst.NTAMD64.CoInstallers", u"inst.NTAMD64.6", u"inst.NTAMD64.6.CoInstallers",
                          u"inst.NTAMD64.6.1", u"inst.NTAMD64.6.1.CoInstallers"}));
}

TEST_F(devinject_infparser, OsVersionsAndSupport) {
  struct version_row {
    const char16_t* model;
    DWORD major, minor, product;
  };
  for (const version_row& r : {version_row{u"mfg.ntamd64.6", 6, none, 0}, version_row{u"mfg.ntamd64.6.1", 6, 1, 0},
                               version_row{u"Mfg.NTamd64.6.1.3", 6, 1, 3}, version_row{u"mfg.ntamd64", none, none, 0},
                               version_row{u"mfg", none, none, 0}}) {
    DWORD a = 1, b = 1, c = 1;
    p_.GetTargetOsVersion(r.model, a, b, c);
    EXPECT_EQ((std::vector<DWORD>{a, b, c}), (std::vector<DWORD>{r.major, r.minor, r.product})) << plat::utf16_to_utf8(r.model);
  }
  ASSERT_EQ(p_.OpenInfFile(drv("storage.inf").c_str(), 1), 0u);
  using V = CInfParser::OS_VERSION;
  std::vector<V> x64, x86;
  EXPECT_EQ(p_.GetSupportOsVersion(9, x64), 0u);
  EXPECT_EQ(x64, (std::vector<V>{{6, 1, 0}}));
  EXPECT_EQ(p_.GetSupportOsVersion(0, x86), 0u);
  EXPECT_EQ(x86, (std::vector<V>{{none, none, 0}, {5, 0, 0}}));
  struct support_row {
    DWORD major, minor;
    DWORD result;
    int supported;
  };
  for (const support_row& r : {support_row{6, 1, 0, 1}, support_row{6, 0, 0, 1}, support_row{5, 2, 0, 1},
                               support_row{6, 2, none, 0}, support_row{10, 0, none, 0}}) {
    int supported = -1;
    EXPECT_EQ(p_.IsSupportOnTargetOs(9, r.major, r.minor, supported), r.result) << r.major << "." << r.minor;
    EXPECT_EQ(supported, r.supported) << r.major << "." << r.minor;
  }
}

TEST_F(devinject_infparser, ClassGuidAndDriverVersion) {
  struct row {
    const char* file;
    DWORD result;
    const char16_t* guid;
  };
  const row rows[] = {{"nic.inf", 0, u"4d36e972-e325-11ce-bfc1-08002be10318"},
                      {"utf16.inf", 0, u"4d36e972-e325-11ce-bfc1-08002be10318"},
                      {"storage.inf", none, nullptr}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    ASSERT_EQ(p_.OpenInfFile(drv(r.file).c_str(), 1), 0u);
    devinject::GUID g;
    EXPECT_EQ(p_.GetClassGuid(g), r.result);
    if (r.guid) EXPECT_EQ(devinject::guid36(g), r.guid);
  }
  p_.CloseInfFile();
  devinject::GUID g;
  EXPECT_EQ(p_.GetClassGuid(g), 87u);
  std::u16string ver;
  EXPECT_EQ(p_.GetDriverFileVersion(drv("nic.inf").c_str(), ver), 0u);
  EXPECT_EQ(ver, u"06/21/2006,6.1.7600.16385");
}

TEST_F(devinject_infparser, ReaderFixtures) {
  ASSERT_EQ(p_.OpenInfFile(drv("continued.inf").c_str(), 1), 0u);
  devinject::inf_id_map map;
  strings models;
  ASSERT_EQ(p_.GetModelSectionName(models), 0u);
  ASSERT_EQ(p_.GetInstallSections(models, map), 0u);
  EXPECT_EQ(map[u"inst"], (std::set<std::u16string>{u"PCI\\VEN_10EC&DEV_8139", u"PCI\\VEN_10EC&DEV_8136"}));
  // Only the plain name is listed; the unknown string key names no section.
  std::vector<devinject::_DRIVERFILE*> files;
  p_.GetFileFullPath(drv("continued.inf"));
  p_.GetCopyFiles(u"inst", 9, files);
  EXPECT_EQ(paths(files), strings{u"C:\\drv\\a.sys"});
  ASSERT_EQ(p_.OpenInfFile(drv("utf16.inf").c_str(), 1), 0u);
  p_.GetFileFullPath(drv("utf16.inf"));
  p_.GetCopyFiles(u"inst", 9, files);
  EXPECT_EQ(paths(files), strings{u"C:\\drv\\netv\u00e9.sys"});
}

TEST_F(devinject_infparser, FilesOfInstallSections) {
  ASSERT_EQ(p_.OpenInfFile(drv("nic.inf").c_str(), 1), 0u);
  std::vector<devinject::_DRIVERFILE*> files;
  // @file to the default (12), Drv.Files to 11 once, Co.Files up to the name listed already.
  EXPECT_EQ(p_.GetCopyFiles(u"drv.ntamd64", 9, files), 0u);
  const std::u16string drivers = win_ + u"\\System32\\drivers\\", sys = win_ + u"\\System32\\";
  EXPECT_EQ(paths(files), (strings{drivers + u"mydrv.sys", sys + u"mydrvmsg.dll", sys + u"mydrvcpl.dll",
                                   drivers + u"mydrvco.dll"}));
  EXPECT_EQ(p_.GetCopyFiles(u"regonly", 9, files), 259u);
  EXPECT_EQ(p_.GetCopyFiles(u"missing", 9, files), 0u);
  EXPECT_TRUE(files.empty());
  for (DWORD arch : {0u, 6u, 9u}) {
    std::u16string cat;
    EXPECT_EQ(p_.GetOriCataLogFileEx(arch, cat), 0u);
    EXPECT_EQ(cat, u"a.cat");
  }
}

TEST_F(devinject_infparser, IncludedInfFiles) {
  ASSERT_EQ(p_.OpenInfFile(drv("kscam.inf").c_str(), 1), 0u);
  p_.SetCatalogFilePath(u"C:\\drv\\");
  std::vector<devinject::_DRIVERFILE*> files;
  // ks.inf from the folder with its catalogs, KS.Registration's file; the
  // climbing name and the INF itself are not followed.
  EXPECT_EQ(p_.GetCopyFiles(u"cam", 9, files), 0u);
  EXPECT_EQ(paths(files), (strings{u"C:\\drv\\ks.inf", u"C:\\drv\\ks.cat <ks.cat>", u"C:\\drv\\ks.cat <ks.cat>",
                                   win_ + u"\\System32\\ks.sys"}));
  // The saved INF is back.
  std::u16string cat;
  EXPECT_EQ(p_.GetOriCataLogFileEx(9, cat), 0u);
  EXPECT_EQ(cat, u"kscam.cat");
  // Other.Sec only when KS.Registration fails.
  put_file("drv/ks.inf", "[Version]\nSignature=\"$Windows NT$\"\nCatalogFile=ks.cat\n[DestinationDirs]\nDefaultDestDir=11\n"
                         "[KS.Registration]\nAddReg=r\n"
                         "[Other.Sec]\nCopyFiles=@other.sys\n");
  ASSERT_EQ(p_.OpenInfFile(drv("kscam.inf").c_str(), 1), 0u);
  EXPECT_EQ(p_.GetCopyFiles(u"cam", 9, files), 0u);
  const strings got = paths(files);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), win_ + u"\\System32\\other.sys");
}

TEST_F(devinject_infparser, DriverFilesForADevicesIds) {
  std::vector<devinject::_DRIVERFILE*> files;
  devinject::_OSVERSION v{6, 1, 9};
  EXPECT_EQ(p_.GetDriverFiles(v, {u"PCI\\VEN_8086&DEV_100F"}, drv("nic.inf").c_str(), files), 0u);
  EXPECT_EQ(paths(files), (strings{u"C:\\drv\\a.cat", u"C:\\drv\\nic.inf", u"C:\\drv\\mydrv.sys", u"C:\\drv\\mydrvmsg.dll",
                                   u"C:\\drv\\mydrvcpl.dll", u"C:\\drv\\mydrvco.dll"}));
  EXPECT_EQ(p_.GetDriverFiles(v, {u"PCI\\NOBODY"}, drv("nic.inf").c_str(), files), none);
  EXPECT_EQ(p_.GetDriverFiles(v, {}, drv("nic.inf").c_str(), files), 87u);
  // The target form: the INF and its catalogs in its folder, the x64 model's files.
  EXPECT_EQ(p_.GetDriverFiles(os(6, 1), 9, drv("nic.inf").c_str(), files), 0u);
  const strings all = paths(files);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ((strings{all[0], all[1], all[2], all[3]}),
            (strings{u"C:\\drv\\nic.inf", u"C:\\drv\\nic.cat <a.cat>", u"C:\\drv\\a.cat <a.cat>", u"C:\\drv\\mydrv.sys"}));
}

TEST_F(devinject_infparser, ServiceOfADevice) {
  devinject::_DEV_SERVICE_INFO s;
  EXPECT_EQ(p_.GetDeviceServiceInfo(drv("nic.inf").c_str(), 9, 6, 1, {u"PCI\\VEN_8086&DEV_100E"}, s), 0u);
  EXPECT_EQ(s.ServiceName, u"mydrv");
  EXPECT_EQ(s.BinaryName, u"mydrv.sys");
  devinject::_DEV_SERVICE_INFO x86;
  EXPECT_EQ(p_.GetDeviceServiceInfo(drv("nic.inf").c_str(), 0, 6, 1, {u"PCI\\VEN_8086&DEV_100E"}, x86), 0u);
  EXPECT_EQ(x86.ServiceName, u"plaindrv");
  EXPECT_EQ(x86.BinaryName, u"plaindrv.sys");
  // A binary with a climbing path is not taken.
  const std::u16string bad = inf("svc.inf", "[S]\nAddService = bad, 0x2, bad_inst\n[bad_inst]\nServiceBinary = %12%\\..\\\n");
  ASSERT_EQ(p_.OpenInfFile(bad.c_str(), 1), 0u);
  devinject::_DEV_SERVICE_INFO b;
  EXPECT_EQ(p_.GetServiceInfo(u"S", b), 0u);
  EXPECT_EQ(b.ServiceName, u"bad");
  EXPECT_EQ(b.BinaryName, u"");
  EXPECT_EQ(p_.GetServiceInfo(u"Missing", b), 259u);
}

TEST_F(devinject_infparser, OpenFormsAndCopies) {
  devinject::GUID net{}, storage{};
  ASSERT_TRUE(devinject::parse_guid36(u"4d36e972-e325-11ce-bfc1-08002be10318", &net));
  ASSERT_TRUE(devinject::parse_guid36(u"4d36e97b-e325-11ce-bfc1-08002be10318", &storage));
  EXPECT_EQ(p_.OpenInfFile(drv("nic.inf").c_str(), &storage), plat::ERROR_CLASS_MISMATCH);
  devinject::GUID unknown{};
  unknown.Data1 = 7;
  EXPECT_EQ(p_.OpenInfFile(drv("nic.inf").c_str(), &unknown), plat::ERROR_INVALID_CLASS);
  ASSERT_EQ(p_.OpenInfFile(drv("nic.inf").c_str(), &net), 0u);
  // A copy keeps reading the INF the first one closes.
  CInfParser copy = p_;
  p_.CloseInfFile();
  devinject::GUID g;
  EXPECT_EQ(copy.GetClassGuid(g), 0u);
  EXPECT_EQ(p_.GetClassGuid(g), 87u);
  // The running system's form: the INF and its catalogs in the package first.
  std::vector<devinject::_DRIVERFILE*> files;
  EXPECT_EQ(p_.GetDriverFiles(drv("nic.inf").c_str(), files), 0u);
  const strings all = paths(files);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ((strings{all[0], all[1], all[2]}),
            (strings{u"C:\\drv\\nic.inf", u"C:\\drv\\nic.cat <a.cat>", u"C:\\drv\\a.cat <a.cat>"}));
  EXPECT_EQ(p_.GetDriverFiles(static_cast<const char16_t*>(nullptr), files), 87u);
}

TEST_F(devinject_infparser, FilesOfAnInstalledDriver) {
  devinject::_DRIVERINFO d;
  d.Files.push_back(new devinject::_DRIVERFILE{drv("nic.inf"), u"", u""});
  d.Section = u"drv";
  devinject::GUID net{};
  ASSERT_TRUE(devinject::parse_guid36(u"4d36e972-e325-11ce-bfc1-08002be10318", &net));
  EXPECT_EQ(p_.GetDriverFiles(&d, &net), 0u);
  const std::u16string cats = win_ + u"\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\";
  const strings all = paths(d.Files);
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ((strings{all[1], all[2], all[3], all[4]}),
            (strings{u"C:\\drv\\nic.inf", cats + u"nic.cat <a.cat>", cats + u"a.cat <a.cat>",
                     win_ + u"\\System32\\drivers\\mydrv.sys"}));
  EXPECT_EQ(p_.GetDriverFiles(static_cast<devinject::_DRIVERINFO*>(nullptr), &net), 87u);
  // An installed INF's catalog.
  ASSERT_EQ(p_.OpenInfFile(drv("nic.inf").c_str(), 1), 0u);
  std::u16string oem;
  EXPECT_EQ(p_.GetOemCataLogFile(oem), 0u);
  EXPECT_EQ(oem, cats + u"nic.cat");
}

}  // namespace
