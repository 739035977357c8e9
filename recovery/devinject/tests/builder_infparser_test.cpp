// The boot-media builder's INF parser over INFs the tests write to C:\pkg,
// on a host that is Windows 7 x64 (6.1, architecture 9).
#include "devinject/builder_infparser.h"

#include <type_traits>

#include "devinject/sys_utils.h"
#include "host_root_fixture.h"
#include "platform/host_facts.h"
#include "platform/utf.h"
#include "devinject_fixture.h"

namespace builder_infparser_tests {

using devinject::DWORD;
using devinject::builder::CInfParser;
using strings = std::vector<std::u16string>;
constexpr DWORD none = 0xFFFFFFFF;
constexpr const char* sig = "[Version]\nSignature=\"$Windows NT$\"\n";

static_assert(!std::is_copy_constructible_v<CInfParser> && !std::is_copy_assignable_v<CInfParser>);

class builder_infparser : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    put("../../host_facts.cfg", "version = 6.1.7601\narchitecture = 9\n");
  }
  // An INF in C:\pkg; the [Version] lines come first.
  std::u16string inf(const std::string& name, const std::string& version, const std::string& body) {
    plat::make_dirs(host("pkg"));
    put("pkg/" + name, sig + version + body);
    return u"C:\\pkg\\" + plat::utf8_to_utf16(name);
  }
  static devinject::OSVERSIONINFOW os(DWORD major, DWORD minor) {
    devinject::OSVERSIONINFOW v;
    v.dwMajorVersion = major;
    v.dwMinorVersion = minor;
    return v;
  }
  // Paths, with the catalog name as the INF gives it in <>; the records freed.
  static strings paths(std::vector<devinject::_DRIVERFILE*>& files) {
    strings out;
    for (auto* f : files) out.push_back(f->FilePath + (f->PackageFile.empty() ? u"" : u" <" + f->PackageFile + u">"));
    CInfParser(nullptr).ReleaseFileList(files);
    return out;
  }
  std::u16string sys32_ = plat::utf8_to_utf16(plat::system_root()) + u"\\System32";
  CInfParser p_{nullptr};
};

TEST_F(builder_infparser, DecoratedNamesVersionsAndSupport) {
  strings names;
  EXPECT_EQ(p_.SetSectionExtFromTargetOs(u"Inst", names, os(6, 1), 9), 0u);
  EXPECT_EQ(names, (strings{u"Inst", u"Inst.CoInstallers", u"Inst.NT", u"Inst.NT.CoInstallers", u"Inst.NT.6.1",
                            u"Inst.NTAMD64", u"Inst.NTAMD64.CoInstallers", u"Inst.NTAMD64.6",
                            u"Inst.NTAMD64.6.CoInstallers", u"Inst.NTAMD64.6.1", u"Inst.NTAMD64.6.1.CoInstallers"}));
  // A name past the 127-character buffer is refused, not cut.
  names.clear();
  const std::u16string long_section(110, u'S');
  p_.SetSectionExtFromTargetOs(long_section, names, os(6, 1), 9);
  EXPECT_EQ(names.size(), 8u);
  for (const auto& n : names) EXPECT_LE(n.size(), CInfParser::max_decorated);

  struct version_row {
    const char16_t* model;
    DWORD major, minor, type;
  };
  for (const version_row& r : {version_row{u"Models.NTamd64.6.1", 6, 1, 0}, version_row{u"Models.NTamd64", none, none, 0},
                               version_row{u"Models.nt.6", 6, none, 0}, version_row{u"Models.NTx86.5.1.3", 5, 1, 3},
                               version_row{u"Models", none, none, 0}}) {
    DWORD major = 1, minor = 1, type = 1;
    p_.GetTargetOsVersion(r.model, major, minor, type);
    EXPECT_EQ((std::vector<DWORD>{major, minor, type}), (std::vector<DWORD>{r.major, r.minor, r.type}))
        << plat::utf16_to_utf8(r.model);
  }

  const std::u16string one = inf("m.inf", "", "[Manufacturer]\nV = Models, NTamd64.6.1\n[Models.NTamd64.6.1]\nd = Inst, PCI\\VEN_1\n");
  ASSERT_EQ(p_.OpenInfFile(one.c_str(), devinject::TRUE), 0u);
  struct support_row {
    DWORD major, minor, result;
    int supported;
  };
  for (const support_row& r : {support_row{5, 2, 0, 1}, support_row{6, 0, 0, 1}, support_row{6, 1, 0, 1},
                               support_row{6, 2, none, 0}, support_row{10, 0, none, 0}}) {
    int supported = 7;
    EXPECT_EQ(p_.IsSupportOnTargetOs(9, r.major, r.minor, supported), r.result) << r.major << "." << r.minor;
    EXPECT_EQ(supported, r.supported) << r.major << "." << r.minor;
  }
  p_.CloseInfFile();
  // Models without a version support every target (the added {5, 0, 0} aside).
  const std::u16string plain = inf("p.inf", "", "[Manufacturer]\nV = Models, NTamd64\n[Models.NTamd64]\nd = Inst, ID\n");
  ASSERT_EQ(p_.OpenInfFile(plain.c_str(), devinject::TRUE), 0u);
  std::vector<CInfParser::OS_VERSION> v;
  EXPECT_EQ(p_.GetSupportOsVersion(9, v), 0u);
  EXPECT_EQ(v, (std::vector<CInfParser::OS_VERSION>{{none, none, 0}, {5, 0, 0}}));
  int supported = 0;
  EXPECT_EQ(p_.IsSupportOnTargetOs(9, 10, 0, supported), 0u);
  EXPECT_EQ(supported, 1);
}

TEST_F(builder_infparser, ModelsAndSectionNamesForHardwareIds) {
  const std::u16string f = inf("s.inf", "",
                               "[Manufacturer]\nV = Models, NTx86, NTamd64\n[Models]\nd = Inst, PCI\\VEN_1\n"
                               "[Models.NTamd64]\nd = Inst, pci\\ven_1, PCI\\CC_02\ne = Other, USB\\X\n");
  ASSERT_EQ(p_.OpenInfFile(f.c_str(), devinject::TRUE), 0u);
  strings target;
  EXPECT_EQ(p_.GetModelSections(target, os(6, 1), 9), 0u);
  EXPECT_EQ(target, strings{u"Models.NTamd64"});
  devinject::inf_id_map map;
  strings all;
  EXPECT_EQ(p_.GetModelSectionName(all), 0u);
  EXPECT_EQ(all, (strings{u"Models", u"Models.NTamd64"}));
  EXPECT_EQ(p_.GetInstallSections(all, map), 0u);
  EXPECT_EQ(map[u"Inst"], (std::set<std::u16string>{u"PCI\\VEN_1", u"PCI\\CC_02"}));

  struct row {
    const char* name;
    strings ids;
    DWORD result;
    strings names;
  };
  const row rows[] = {
      {"one install section",
       {u"Pci\\Ven_1"},
       0,
       {u"Inst.ntamd64.6.1", u"Inst.ntamd64.6", u"Inst.ntamd64", u"Inst.nt", u"Inst", u"DefaultInstall.ntamd64.6.1",
        u"DefaultInstall.ntamd64.6", u"DefaultInstall.ntamd64", u"DefaultInstall.nt", u"DefaultInstall"}},
      {"an id no section lists", {u"PCI\\VEN_2"}, none, {}},
      {"an id past 259 characters matches nothing", {std::u16string(300, u'P')}, none, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    strings names;
    EXPECT_EQ(p_.GetSectionName(9, 6, 1, r.ids, nullptr, names), r.result);
    EXPECT_EQ(names, r.names);
  }
  // The class-GUID form refuses an INF of another class and leaves it closed.
  p_.CloseInfFile();
  const std::u16string net = inf("n.inf", "Class=Net\nClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}\n",
                                 "[Manufacturer]\nV = Models\n[Models]\nd = Inst, ID\n");
  devinject::inf_id_map ids;
  EXPECT_EQ(p_.GetHardwareIds(net.c_str(), devinject::StringToGuid(u"{4d36e96a-e325-11ce-bfc1-08002be10318}"), ids),
            none);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(p_.GetHardwareIds(net.c_str(), ids), 0u);
  EXPECT_EQ(ids.size(), 1u);
}

TEST_F(builder_infparser, CatalogsInBothForms) {
  const std::string version = "CatalogFile=drv.cat\nCatalogFile.ntamd64=drv64.cat\n";
  const std::string body =
      "[DestinationDirs]\nDefaultDestDir=12\nFiles.Copy=11\n"
      "[Manufacturer]\nV = Models, NTamd64\n[Models.NTamd64]\nd = Inst, PCI\\VEN_1\n"
      "[Inst.NTAMD64]\nCopyFiles=@a.sys, Files.Copy\n[Files.Copy]\nb.dll\nc.dll\nb.dll\nd.dll\n";
  const std::u16string drv = inf("drv.inf", version, body);
  std::vector<devinject::_DRIVERFILE*> files;
  ASSERT_EQ(p_.GetDriverFiles(drv.c_str(), files), 0u);
  // The INF, its catalog named after it, the plain key's catalog; every file
  // from beside the INF whatever [DestinationDirs] says; b.dll once and what
  // follows its second mention not collected.
  EXPECT_EQ(paths(files), (strings{u"C:\\pkg\\drv.inf", u"C:\\pkg\\drv.cat <drv.cat>", u"C:\\pkg\\drv.cat <drv.cat>",
                                   u"C:\\pkg\\a.sys", u"C:\\pkg\\b.dll", u"C:\\pkg\\c.dll"}));
  ASSERT_EQ(p_.GetDriverFiles(devinject::_OSVERSION{6, 1, 9}, strings{u"PCI\\VEN_1"}, drv, files), 0u);
  EXPECT_EQ(paths(files), (strings{u"C:\\pkg\\drv.cat", u"C:\\pkg\\drv.inf", u"C:\\pkg\\a.sys", u"C:\\pkg\\b.dll",
                                   u"C:\\pkg\\c.dll"}));
  // Without any CatalogFile key: the INF alone, then the install sections' files.
  const std::u16string bare = inf("bare", "", body);
  ASSERT_EQ(p_.GetDriverFiles(bare.c_str(), files), 0u);
  EXPECT_EQ(paths(files), (strings{u"C:\\pkg\\bare", u"C:\\pkg\\a.sys", u"C:\\pkg\\b.dll", u"C:\\pkg\\c.dll"}));
  // A path without '.' gives its whole name to the catalog record; without
  // '\' the folder is the caller's current one.
  ASSERT_EQ(p_.OpenInfFile(inf("nodot", version, "").c_str(), devinject::TRUE), 0u);
  EXPECT_EQ(p_.AddInfFileToFileList(u"nodot", 9, files), 0u);
  EXPECT_EQ(paths(files), (strings{u"nodot", u"nodot.cat <drv.cat>", u"drv.cat <drv.cat>"}));
}

TEST_F(builder_infparser, CopyFilesIncludesAndServices) {
  inf("inc.inf", "CatalogFile=inc.cat\n", "[Inc.Install]\nCopyFiles=@inc.sys\n[Inc.Other]\nCopyFiles=@other.sys\n");
  const std::u16string main = inf("main.inf", "CatalogFile=main.cat\n",
                                  "[Inst]\nInclude=inc.inf\nNeeds=Inc.Install, Inc.Other\n"
                                  "[Reg]\nAddReg=x\n"
                                  "[Svc.Services]\nAddReg=y\nAddService = drv, 0x00000002, Drv_Inst\n"
                                  "[Drv_Inst]\nServiceType=1\nServiceBinary=%12%\\drv.sys\n"
                                  "[Manufacturer]\nV = Models\n[Models]\nd = Svc, PCI\\VEN_1\n");
  ASSERT_EQ(p_.OpenInfFile(main.c_str(), devinject::TRUE), 0u);
  p_.GetFileFullPath(main);
  std::vector<devinject::_DRIVERFILE*> files;
  // The included INF, its catalogs and the first Needs section that gives 0.
  EXPECT_EQ(p_.GetCopyFiles(u"Inst", 9, files), 0u);
  EXPECT_EQ(paths(files), (strings{u"C:\\pkg\\inc.inf", u"inc.cat <inc.cat>", u"inc.cat <inc.cat>",
                                   u"C:\\pkg\\inc.sys"}));
  // Closing the included INF empties the table and the names, the main INF
  // stays open.
  std::u16string dir = u"kept";
  EXPECT_EQ(p_.GetDefaultDir(dir), 0);
  std::u16string cat;
  EXPECT_EQ(p_.GetOriCataLogFileEx(9, cat), 0u);
  EXPECT_EQ(cat, u"main.cat");
  EXPECT_EQ(p_.GetCopyFiles(u"Reg", 9, files), 259u);
  EXPECT_EQ(p_.GetCopyFiles(u"Missing", 9, files), 0u);
  EXPECT_TRUE(files.empty());
  devinject::_DEV_SERVICE_INFO s;
  EXPECT_EQ(p_.GetServiceInfo(u"Svc.Services", s), 0u);
  EXPECT_EQ(s.ServiceName, u"drv");
  EXPECT_EQ(s.BinaryName, u"drv.sys");
  p_.CloseInfFile();
  devinject::_DEV_SERVICE_INFO d;
  EXPECT_EQ(p_.GetDeviceServiceInfo(main, 9, 6, 1, {u"pci\\ven_1"}, d), 0u);
  EXPECT_EQ(d.ServiceName, u"drv");
  EXPECT_EQ(p_.GetDeviceServiceInfo(main, 9, 6, 1, {u"PCI\\VEN_9"}, d), none);
}

using text_lines_s = devinject_test::log_lines_s;

// Names an INF gives become destinations only as one path component.
TEST_F(builder_infparser, HostileNamesAndFieldsAreRefused) {
  strings lines;
  devinject::CDRLog log(new text_lines_s(&lines));
  CInfParser p_(&log);
  const std::string long_name(600, 'x');
  const std::u16string f =
      inf("h.inf", "CatalogFile=..\\evil.cat\n",
          "[Inst]\nCopyFiles=@..\\up.sys, @C:x.sys, @ok.sys, Files\n[Files]\n..\\a.dll\nsub/b.dll\n\\\\srv\\c.dll\n"
          "fine.dll\n[Long]\nCopyFiles=@" + long_name + ".sys\n[Inc]\nInclude=..\\other.inf\n"
          "[S]\nAddService=svc, 2, S_Inst\n[S_Inst]\nServiceBinary=..\\/x.sys\n");
  ASSERT_EQ(p_.OpenInfFile(f.c_str(), devinject::TRUE), 0u);
  p_.GetFileFullPath(f);
  std::vector<devinject::_DRIVERFILE*> files;
  EXPECT_EQ(p_.GetCopyFiles(u"Inst", 9, files), 0u);
  EXPECT_EQ(paths(files), (strings{u"C:\\pkg\\ok.sys", u"C:\\pkg\\fine.dll"}));
  const auto skipped = std::count_if(lines.begin(), lines.end(), [](const std::u16string& l) {
    return l.find(u"not a plain file name") != std::u16string::npos;
  });
  EXPECT_EQ(skipped, 5);
  // A field over 511 characters is a read failure.
  EXPECT_EQ(p_.GetCopyFiles(u"Long", 9, files), 122u);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(p_.GetCopyFiles(u"Inc", 9, files), 0u);
  EXPECT_TRUE(files.empty());
  std::u16string cat;
  EXPECT_EQ(p_.GetOriCataLogFileEx(9, cat), 13u);
  EXPECT_TRUE(cat.empty());
  devinject::_DEV_SERVICE_INFO s;
  EXPECT_EQ(p_.GetServiceInfo(u"S", s), 0u);
  EXPECT_EQ(s.ServiceName, u"svc");
  EXPECT_TRUE(s.BinaryName.empty());
  // An INF that includes itself ends.
  const std::u16string self = inf("self.inf", "", "[Inst]\nInclude=self.inf\nNeeds=Inst\n");
  ASSERT_EQ(p_.OpenInfFile(self.c_str(), devinject::TRUE), 0u);
  EXPECT_EQ(p_.GetCopyFiles(u"Inst", 9, files), 0u);
  paths(files);
}

TEST_F(builder_infparser, SetDrvPathPointsAtTheSystemFolders) {
  std::vector<devinject::_DRIVERFILE*> files;
  for (const char16_t* p : {u"C:\\pkg\\a.inf", u"C:\\pkg\\a.sys", u"C:\\pkg\\a.cat", u"C:\\pkg\\a.Sys", u"C:\\pkg\\a.dll"}) {
    files.push_back(new devinject::_DRIVERFILE);
    files.back()->FilePath = p;
  }
  p_.SetDrvPath(files);
  EXPECT_EQ(paths(files),
            (strings{u"C:\\pkg\\a.inf", sys32_ + u"\\drivers\\a.sys",
                     sys32_ + u"\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\a.cat", sys32_ + u"\\a.Sys",
                     sys32_ + u"\\a.dll"}));
}

}  // namespace builder_infparser_tests

namespace builder_infparser_tests {

TEST_F(builder_infparser, TargetAndInstalledForms) {
  const std::u16string drv = inf("net.inf",
                                 "Class=Net\nClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}\nCatalogFile.nt=net.cat\n",
                                 "[DestinationDirs]\nDefaultDestDir=11\nSys.Copy=12\n"
                                 "[Manufacturer]\nV = Models, NTx86, NTamd64.6.1\n[Models.NTamd64.6.1]\nd = Inst, PCI\\VEN_1\n"
                                 "[Inst.NTAMD64.6.1]\nCopyFiles=Sys.Copy, @net.dll\n[Sys.Copy]\nnet.sys\n"
                                 "[Inst]\nCopyFiles=@plain.dll\n");
  std::vector<devinject::_DRIVERFILE*> files;
  // For a target: the models section matched to it, its decorated names.
  ASSERT_EQ(p_.GetDriverFiles(os(6, 1), 9, drv.c_str(), files), 0u);
  EXPECT_EQ(paths(files), (strings{u"C:\\pkg\\net.inf", u"C:\\pkg\\net.cat <net.cat>", u"C:\\pkg\\net.cat <net.cat>",
                                   u"C:\\pkg\\plain.dll", u"C:\\pkg\\net.sys", u"C:\\pkg\\net.dll"}));
  // Installed: where [DestinationDirs] put the files, the catalogs in CatRoot.
  devinject::_DRIVERINFO info;
  info.Section = u"Inst";
  info.Files.push_back(new devinject::_DRIVERFILE);
  info.Files.back()->FilePath = drv;
  const devinject::GUID net = devinject::StringToGuid(u"{4d36e972-e325-11ce-bfc1-08002be10318}");
  ASSERT_EQ(p_.GetDriverFiles(&info, &net), 0u);
  const std::u16string cat = sys32_ + u"\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\";
  EXPECT_EQ(paths(info.Files), (strings{drv, drv, cat + u"net.cat <net.cat>", cat + u"net.cat <net.cat>",
                                        sys32_ + u"\\plain.dll", sys32_ + u"\\drivers\\net.sys", sys32_ + u"\\net.dll"}));
  EXPECT_EQ(p_.GetDriverFiles(nullptr, &net), 87u);
}

}  // namespace builder_infparser_tests
