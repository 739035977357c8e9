// Step 105's driver copies into C:\pe\mount\QVOEMDrivers: a package of the
// user beside its INF, and a driver the machine has installed, whose files
// are in C:\Windows\System32\drivers and the catalog folder.
#include "mediabuilder/generator.h"
#include "mediabuilder_fixture.h"

namespace oem_drivers_tests {

using namespace mediabuilder_test;
using mediabuilder::CMediaBuilderGenerator;

// The version section is left open at the end, so a test can append a CatalogFile line to it. That
// line has to come before the models text, which opens the next section.
const std::string sig = "[Version]\nSignature=\"$Windows NT$\"\n";
const std::string models = "[Manufacturer]\nV = Models, NTamd64\n[Models]\nd = Inst, PCI\\VEN_1\n"
                           "[Models.NTamd64]\nd = Inst, PCI\\VEN_1\n";

// The parent folders are made first because an ofstream creates no folders and would fail silently
// without them. The stream is a temporary, so the file is written and closed by the end of the
// statement.
void put(const std::string& rel, const std::string& text) {
  const size_t s = rel.rfind('/');
  if (s != std::string::npos) plat::make_dirs(host_c(rel.substr(0, s)));
  std::ofstream(host_c(rel), std::ios::binary) << text;
}

struct drivers_c {
  std::string log = use_test_log();
  CMediaBuilderGenerator g;
  drivers_c() {
    // This path climbs from drives/C to the host root. It resolves because the log member,
    // initialized before the constructor's body, has already created drives/C/logs.
    put("../../host_facts.cfg", "version = 6.1.7601\narchitecture = 9\n");
    plat::make_dirs(host_c("pe/mount"));
  }
};

TEST(OemDrivers, PackageBesideItsInfIntoNumberedFolders) {
  drivers_c t;
  // The second CopyFiles name climbs out of the package folder, and the test writes no up.sys. The
  // copy is still expected to return 0, while the plain missing name in odd.inf below gives 2.
  put("drv/net/net.inf", sig + "CatalogFile=net.cat\n" + models + "[Inst]\nCopyFiles=@net.sys, @..\\up.sys\n");
  put("drv/net/net.sys", "sys");
  put("drv/net/net.cat", "cat");
  std::u16string moved;
  EXPECT_EQ(t.g.CopyOEMDrivers(u"C:\\pe", u"C:\\drv\\net\\net.inf", &moved), 0u);
  EXPECT_EQ(moved, u"C:\\pe\\mount\\QVOEMDrivers\\Driver000\\net.inf");
  for (const char* f : {"net.inf", "net.sys", "net.cat"})
    EXPECT_TRUE(file_bytes(host_c(std::string("pe/mount/QVOEMDrivers/Driver000/") + f)).size() > 0) << f;
  // The same INF again: a folder of its own.
  EXPECT_EQ(t.g.CopyOEMDrivers(u"C:\\pe\\", u"C:\\drv\\net\\net.inf", &moved), 0u);
  // The trailing backslash of the folder argument leaves no doubled separator in the returned
  // path.
  EXPECT_EQ(moved, u"C:\\pe\\mount\\QVOEMDrivers\\Driver001\\net.inf");
  // A missing file of another spelling than the four: still a common device.
  put("drv/odd/odd.inf", sig + models + "[Inst]\nCopyFiles=@odd.Sys\n");
  // A missing source file gives 2, yet the folder Driver002 is used up and the moved path is set
  // all the same, so a caller can't tell success from the path alone.
  EXPECT_EQ(t.g.CopyOEMDrivers(u"C:\\pe", u"C:\\drv\\odd\\odd.inf", &moved), 2u);
  EXPECT_EQ(moved, u"C:\\pe\\mount\\QVOEMDrivers\\Driver002\\odd.inf");
  const std::vector<std::string> m = messages(t.log);
  EXPECT_NE(std::find(m.begin(), m.end(),
                      "CMediaBuilderGenerator::CopyOEMDrivers -- Driver (C:\\drv\\odd\\odd.inf) is considered as common "
                      "device(NOT critical device), DO NOT need refine the driver path!"),
            m.end());
  // The string is seeded to show that an INF that does not exist gives 87 and leaves the output
  // argument untouched.
  moved = u"kept";
  EXPECT_EQ(t.g.CopyOEMDrivers(u"C:\\pe", u"C:\\drv\\none.inf", &moved), 87u);
  EXPECT_EQ(moved, u"kept");
}

TEST(OemDrivers, InstalledDriverFromTheSystemFolders) {
  drivers_c t;
  const std::string cat = "Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/";
  put("Windows/INF/oem3.inf", sig + "CatalogFile=stor.cat\n" + models + "[Inst]\nCopyFiles=@stor.sys\n");
  put("Windows/System32/drivers/stor.sys", "sys");
  put(cat + "oem3.cat", "cat");
  put(cat + "stor.cat", "cat");
  std::u16string moved;
  EXPECT_EQ(t.g.CopyOEMDrivers(u"C:\\pe", u"C:\\Windows\\INF\\oem3.inf", &moved), 0u);
  EXPECT_EQ(moved, u"C:\\pe\\mount\\QVOEMDrivers\\Driver000\\oem3.inf");
  // Neither stor.sys nor a catalog lies beside the INF, so their copies can only come from the
  // system folders. Both catalogs are expected: the one CatalogFile names and the one named after
  // the INF, oem3.cat.
  for (const char* f : {"oem3.inf", "stor.sys", "oem3.cat", "stor.cat"})
    EXPECT_FALSE(file_bytes(host_c(std::string("pe/mount/QVOEMDrivers/Driver000/") + f)).empty()) << f;
}

TEST(OemDrivers, AllFolderNamesTaken) {
  drivers_c t;
  put("drv/net/net.inf", sig + models);
  // The loop takes Driver000 to Driver998. With these 999 names gone the call returns 183 and sets
  // no path, so numbering does not go on to Driver999.
  for (int n = 0; n < 999; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "Driver%03d", n);
    plat::make_dirs(host_c(std::string("pe/mount/QVOEMDrivers/") + name));
  }
  std::u16string moved;
  EXPECT_EQ(t.g.CopyOEMDrivers(u"C:\\pe", u"C:\\drv\\net\\net.inf", &moved), 183u);
  EXPECT_TRUE(moved.empty());
}

}  // namespace oem_drivers_tests
