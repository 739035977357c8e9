// The driver finder over INF trees in C:\drv: which section of which INF is
// the best for a device's ids on a target, and a search stopped from its log.
#include "devinject/driverfind.h"

#include <functional>
#include <memory>

#include "host_root_fixture.h"
#include "platform/utf.h"

namespace {

using devinject::_DriverInfo;
using devinject::CDriverFind;
using devinject::DWORD;
using strings = std::vector<std::u16string>;

// Keeps the lines and shows each to a hook.
class finder_log_s final : public devinject::ILogOutput {
 public:
  finder_log_s(strings* out, std::function<void(const std::u16string&)>* hook) : out_(out), hook_(hook) {}
  void Release() override { delete this; }
  void OutputA(int, DWORD, const char* text) override { OutputW(0, 0, plat::utf8_to_utf16(text).c_str()); }
  void OutputW(int, DWORD, const char16_t* text) override {
    out_->push_back(text);
    if (*hook_) (*hook_)(text);
  }

 private:
  strings* out_;
  std::function<void(const std::u16string&)>* hook_;
};

const char16_t* const hw0 = u"PCI\\VEN_8086&DEV_1234&SUBSYS_00011234";
const char16_t* const hw1 = u"PCI\\VEN_8086&DEV_1234";

class devinject_driverfind : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("drv"));
    f_.SetHardwareIds({hw0, hw1, u"PCI\\VEN_8086&CC_0200", u"PCI\\CC_0200"});
  }
  // An INF of model section Mfg (decorations as given) with its DriverVer.
  void inf(const std::string& rel, const std::string& driver_ver, const std::string& models,
           const std::string& sections) {
    std::string text = "[Version]\nSignature=\"$Windows NT$\"\n";
    if (!driver_ver.empty()) text += "DriverVer=" + driver_ver + "\n";
    text += "[Manufacturer]\nV = Mfg" + models + "\n" + sections;
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) plat::make_dirs(host("drv/" + rel.substr(0, slash)));
    put("drv/" + rel, text);
  }
  std::unique_ptr<_DriverInfo> find(const char16_t* folder = u"C:\\drv", int recursive = 1) {
    return std::unique_ptr<_DriverInfo>(f_.FindBestDriverUnderDirectory(folder, recursive));
  }
  bool logged(const std::u16string& text) const { return std::find(log_.begin(), log_.end(), text) != log_.end(); }

  strings log_;
  std::function<void(const std::u16string&)> hook_;
  CDriverFind f_{9, 6, 1, new finder_log_s(&log_, &hook_)};
};

TEST_F(devinject_driverfind, BestSectionOfAnInf) {
  struct row {
    const char* name;
    std::string models, sections;
    const char16_t* section;
    int rank;
    DWORD major, minor;
  } rows[] = {
      // The first line naming any id wins within a section.
      {"compatible_first", "", "[Mfg]\nd = i, PCI\\CC_0200\nd = i, PCI\\VEN_8086&DEV_1234&SUBSYS_00011234\n", u"Mfg",
       3, 5, 0},
      {"better_section", ", NTamd64",
       "[Mfg]\nd = i, PCI\\CC_0200\nd = i, PCI\\VEN_8086&DEV_1234&SUBSYS_00011234\n"
       "[Mfg.NTamd64]\nd = i, pci\\ven_8086&dev_1234&subsys_00011234\n",
       u"Mfg.NTamd64", 0, 5, 0},
      {"exact_short_id", "", "[Mfg]\nd = i, PCI\\VEN_8086&DEV_1234\n", u"Mfg", 1, 5, 0},
      {"prefix_pass", "", "[Mfg]\nd = i, PCI\\VEN_8086&DEV_1234&SUBSYS_0001\n", u"Mfg", 0, 5, 0},
      // Of equal ranks the newer OS version wins; sections newer than 6.1 do not fit.
      {"os_version", ", NTamd64.5.2, NTamd64.6.2",
       "[Mfg]\nd = i, PCI\\CC_0200\n[Mfg.NTamd64.5.2]\nd = i, PCI\\CC_0200\n[Mfg.NTamd64.6.2]\nd = i, " +
           std::string("PCI\\VEN_8086&DEV_1234\n"),
       u"Mfg.NTamd64.5.2", 3, 5, 2},
      {"x86_only", ", NTx86", "[Mfg.NTx86]\nd = i, PCI\\CC_0200\n", nullptr, 0, 0, 0},
  };
  for (const row& r : rows) {
    inf(std::string(r.name) + ".inf", "01/01/2010,1.0", r.models, r.sections);
    std::unique_ptr<_DriverInfo> d(f_.GetDriverInfo(u"C:\\drv\\" + plat::utf8_to_utf16(r.name) + u".inf"));
    if (!r.section) {
      EXPECT_EQ(d, nullptr) << r.name;
      continue;
    }
    ASSERT_NE(d, nullptr) << r.name;
    EXPECT_EQ(d->Section, r.section) << r.name;
    EXPECT_EQ(d->Rank, r.rank) << r.name;
    EXPECT_EQ(d->HardwareId, f_.GetHardwareIds()[size_t(r.rank)]) << r.name;
    EXPECT_EQ(std::vector<DWORD>({d->MajorVersion, d->MinorVersion}), std::vector<DWORD>({r.major, r.minor}))
        << r.name;
    EXPECT_EQ(d->Date, u"01/01/2010") << r.name;
    EXPECT_EQ(d->Version, u"1.0") << r.name;
  }
  EXPECT_TRUE(logged(u"CDriverFind::GetDriverInfo : The INF file did not match the specific hardware"));
  EXPECT_EQ(f_.GetDriverInfo(u"C:\\drv\\absent.inf"), nullptr);
  EXPECT_TRUE(logged(u"CDriverFind::GetDriverInfo : INF file is inaccessible"));
}

TEST_F(devinject_driverfind, SectionsThatFitTheTarget) {
  struct row {
    DWORD arch;
    const char16_t* section;
    int fits;
  } rows[] = {
      {9, u"Mfg", 1},           {9, u"mfg.nt", 1},           {9, u"Mfg.NTamd64", 1},   {9, u"Mfg.NTamd64.5.2", 1},
      {9, u"Mfg.NTamd64.6", 1}, {9, u"Mfg.NTamd64.6.1", 1},  {9, u"Mfg.NTamd64.6.2", 0}, {9, u"Mfg.NTamd64.10.0", 0},
      {9, u"Mfg.NTx86", 0},     {9, u"Other", 0},            {0, u"Mfg.NTx86.5.1", 1}, {6, u"Mfg.NTia64", 1},
      {5, u"Mfg", 1},           {5, u"Mfg.NT", 1},           {5, u"Mfg.NTamd64", 0},   {5, u"Mfg.NTx86", 0},
  };
  for (const row& r : rows) {
    CDriverFind f(r.arch, 6, 1, nullptr);
    EXPECT_EQ(f.is_inf_mode_section_matched(r.section, u"Mfg"), r.fits) << plat::utf16_to_utf8(r.section) << r.arch;
  }
  DWORD major = 0, minor = 9;
  f_.get_match_os_version(u" Mfg.NTamd64.6 ", major, minor);
  EXPECT_EQ(std::vector<DWORD>({major, minor}), std::vector<DWORD>({6, 0}));
}

TEST_F(devinject_driverfind, Ranking) {
  auto rec = [](int rank, DWORD major, DWORD minor, const char16_t* date, const char16_t* version) {
    _DriverInfo d;
    d.Rank = rank;
    d.MajorVersion = major;
    d.MinorVersion = minor;
    d.Date = date;
    d.Version = version;
    return d;
  };
  struct row {
    const char* name;
    _DriverInfo a, b;
    int a_wins;
  } rows[] = {
      {"lower rank", rec(1, 5, 0, u"", u""), rec(2, 6, 1, u"01/01/2012", u"9"), 1},
      {"newer major", rec(1, 5, 0, u"01/01/2012", u""), rec(1, 6, 0, u"", u""), 0},
      {"newer minor", rec(1, 6, 1, u"", u""), rec(1, 6, 0, u"01/01/2012", u""), 1},
      {"later year", rec(0, 5, 0, u"12/01/2009", u"2"), rec(0, 5, 0, u"01/15/2010", u"1"), 0},
      {"later month", rec(0, 5, 0, u"02/01/2010", u"1"), rec(0, 5, 0, u"01/20/2010", u"2"), 1},
      {"later day", rec(0, 5, 0, u"02/01/2010", u"1"), rec(0, 5, 0, u"02/02/2010", u"1"), 0},
      {"versions as text", rec(0, 5, 0, u"02/01/2010", u"6.1.0.9"), rec(0, 5, 0, u"02/01/2010", u"6.1.0.10"), 1},
      {"date beats none", rec(0, 5, 0, u"", u"9"), rec(0, 5, 0, u"02/01/2010", u"1"), 0},
      {"none loses", rec(0, 5, 0, u"02/01/2010", u"1"), rec(0, 5, 0, u"", u"9"), 1},
      {"two pieces lose", rec(0, 5, 0, u"02/2010", u"9"), rec(0, 5, 0, u"02/01/2010", u"1"), 0},
      {"three beat two", rec(0, 5, 0, u"02/01/2010", u"1"), rec(0, 5, 0, u"02/2010", u"9"), 1},
      {"full tie", rec(0, 5, 0, u"02/01/2010", u"V1"), rec(0, 5, 0, u"02/01/2010", u"v1"), 1},
  };
  for (const row& r : rows) EXPECT_EQ(CDriverFind::BetterMatch(&r.a, &r.b), r.a_wins) << r.name;
  _DriverInfo any;
  EXPECT_EQ(CDriverFind::BetterMatch(nullptr, &any), 0);
  EXPECT_EQ(CDriverFind::BetterMatch(&any, nullptr), 1);
}

TEST_F(devinject_driverfind, FolderTreeAndTies) {
  const std::string plain = "[Mfg]\nd = i, PCI\\VEN_8086&DEV_1234\n";
  inf("B.inf", "01/01/2010,1.0", "", plain);
  inf("a.INF", "01/01/2010,1.0", "", plain);
  inf("notes.txt", "01/01/2010,1.0", "", plain);
  inf("sub/newer.inf", "01/02/2010,1.0", "", plain);
  std::unique_ptr<_DriverInfo> d = find(u"C:\\drv\\", 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->InfFile, u"C:\\drv\\a.INF");  // a tie: the first listed
  d = find();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->InfFile, u"C:\\drv\\sub\\newer.inf");
  EXPECT_TRUE(logged(u" Date:          01/02/2010"));
  EXPECT_TRUE(logged(u" Major Version: 5"));
  EXPECT_EQ(find(u""), nullptr);
  EXPECT_EQ(find(u"C:\\absent"), nullptr);
}

TEST_F(devinject_driverfind, DriverVerPieces) {
  struct row {
    const char* driver_ver;
    const char16_t *date, *version;
    bool failed_line;
  } rows[] = {
      {"01/15/2010", u"01/15/2010", u"", false},
      {"  01/15/2010 , 6.1.0.9 ", u"01/15/2010 ", u" 6.1.0.9", false},
      {",  ,01/15/2010", u"01/15/2010", u"", false},
      {"", u"", u"", true},
  };
  for (const row& r : rows) {
    log_.clear();
    inf("v.inf", r.driver_ver, "", "[Mfg]\nd = i, PCI\\CC_0200\n");
    std::unique_ptr<_DriverInfo> d(f_.GetDriverInfo(u"C:\\drv\\v.inf"));
    ASSERT_NE(d, nullptr) << r.driver_ver;
    EXPECT_EQ(d->Date, r.date) << r.driver_ver;
    EXPECT_EQ(d->Version, r.version) << r.driver_ver;
    EXPECT_EQ(logged(u"CDriverFind::GetDriverInfo : Failed to get driver version"), r.failed_line) << r.driver_ver;
  }
}

TEST_F(devinject_driverfind, StopDuringARecursiveSearch) {
  const std::string plain = "[Mfg]\nd = i, PCI\\CC_0200\n";
  const std::string best = "[Mfg]\nd = i, PCI\\VEN_8086&DEV_1234\n";
  inf("a.inf", "", "", plain);
  inf("s1/stop.inf", "", "", plain);
  inf("s2/best.inf", "", "", best);
  auto stop_at = [&](const std::u16string& inf) {
    hook_ = [this, inf](const std::u16string& line) {
      if (line == u"CDriverFind::GetDriverInfo : file name [" + inf + u"]") f_.StopFind();
    };
  };
  // Seen after the top folder's files: nothing.
  stop_at(u"C:\\drv\\a.inf");
  EXPECT_EQ(find(), nullptr);
  EXPECT_TRUE(f_.IsStopped());
  EXPECT_EQ(find(), nullptr);  // stopped: at once
  // Seen inside the subfolder loop: the best so far.
  f_.Reset();
  stop_at(u"C:\\drv\\s1\\stop.inf");
  std::unique_ptr<_DriverInfo> d = find();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->InfFile, u"C:\\drv\\a.inf");
  EXPECT_FALSE(logged(u"CDriverFind::GetDriverInfo : file name [C:\\drv\\s2\\best.inf]"));
  f_.Reset();
  hook_ = nullptr;
  d = find();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->InfFile, u"C:\\drv\\s2\\best.inf");
}

TEST(devinject_driverfind_text, MultiStringsAndPieces) {
  CDriverFind f(9, 6, 1, nullptr);
  const char16_t multi[] = u"A\0\0B\0C\0\0\0";
  f.SetHardwareIds(multi, 9);
  EXPECT_EQ(f.GetHardwareIds(), strings({u"A", u"B", u"C"}));
  f.AppendCompatibleHardwareIds(u"D\0E", 2);  // the length bounds the walk
  EXPECT_EQ(f.GetHardwareIds(), strings({u"A", u"B", u"C", u"D"}));
  f.SetHardwareIds(u"\0A\0", 3);  // an empty first text: nothing
  EXPECT_TRUE(f.GetHardwareIds().empty());
  f.SetHardwareIds(nullptr, 4);
  EXPECT_TRUE(f.GetHardwareIds().empty());
  strings pieces;
  CDriverFind::split_string(u",a,,b,", u",", pieces);
  CDriverFind::split_string(u"", u",", pieces);
  EXPECT_EQ(pieces, strings({u"a", u"b"}));
  std::u16string t = u"   ";
  f.trim_text(t, u" ");
  EXPECT_EQ(t, u"");
}

}  // namespace
