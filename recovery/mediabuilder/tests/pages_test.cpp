// The wizard's pages between the kit page and the driver page over the
// window model: the folder dialog's result, the platform page's checks
// against the host's drives, the language page's AIK CD decision, the
// welcome page's localised links and the AIK CD page's drives and folders.
#include "mediabuilder/pages.h"

#include <filesystem>

#include "mediabuilder_fixture.h"
#include "wizard_ui/message_box.h"

namespace pages_tests {

using namespace mediabuilder_test;
using namespace mediabuilder;
using strings = std::vector<std::u16string>;

// Page tests compare whole box texts with these words, so rewording a string here means changing
// the expectations too. 1118 has no blank before its %s: with no drive chosen the box must read
// exactly "No stick".
const char* const catalogue =
    "STRINGTABLE\n56 \"Media\"\n108 \"Question\"\n109 \"here\"\n110 \"ADK\"\n111 \"AIK\"\n200 \"Builder\"\n"
    "210 \"Error\"\n212 \"Choose a folder\"\n230 \"No folder\"\n1000 \"adk\"\n1002 \"get adk\"\n1003 \"install\"\n"
    "1004 \"ADK not ready\"\n1005 \"ADK bold\"\n1006 \"aik\"\n1007 \"AIK bold\"\n1008 \"get aik\"\n"
    "1009 \"AIK not ready\"\n2048 \"get 8.1\"\n1102 \"No platform\"\n1103 \"No folder\"\n1104 \"Bad folder\"\n"
    "1105 \"No name\"\n1106 \"CD folder\"\n1107 \"Create %s?\"\n1108 \"Replace %s?\"\n1110 \"%s files missing for %s\"\n"
    "1113 \"Read-only %s\"\n1114 \"Not removable %s\"\n1115 \"Stick too small %s\"\n1116 \"Stick not empty\"\n"
    "1117 \"File system of %s\"\n1118 \"No stick%s\"\n1122 \"Too little space\"\n1124 \"Cannot create %s\"\n"
    "1125 \"Too little temporary space\"\n1301 \"No language\"\n1900 \"Not an AIK DVD: %s\"\n1901 \"No path%s\"\n"
    "END\n";

std::u16string u(const std::string& s) { return plat::utf8_to_utf16(s); }

// Needs a path with a slash, since everything before the last one becomes the folder. The
// temporary stream closes at the end of its statement, so the text is on disk before a page looks
// for the file.
void put(const std::string& host_file, const std::string& text) {
  plat::make_dirs(host_file.substr(0, host_file.rfind('/')));
  std::ofstream(host_file, std::ios::binary) << text;
}

// A page with its settings, catalogue and scripted boxes.
struct env_c {
  // Members are built in this order: the log is set up before anything that could write to it, and
  // the box scope comes after the boxes it refers to, so it is also destroyed before them.
  std::string log = use_test_log();
  ui::resources_c res;
  WizardSettings settings;
  CInstallInfo install;
  int usb = 0;
  ui::scripted_message_box_c boxes;
  ui::message_box_scope_c scope{boxes};
  strings browsed;  // what the folder dialog answers, in order; past them: cancelled
  env_c() {
    std::string why;
    EXPECT_TRUE(res.parse(catalogue, &why)) << why;
  }
  // The result points into this object and its two browse functions capture it, so the object must
  // outlive each page built from it. The pointers also let a test change settings or usb after the
  // page was made. The default 1033 is US English.
  page_env_s env(uint16_t langid = 1033) {
    page_env_s e;
    e.settings = &settings;
    e.res = &res;
    e.install = &install;
    e.usb_stick = &usb;
    e.version = u"16.5 (100)";
    e.langid = langid;
    e.browse_folder = [this](const std::u16string&, std::u16string* chosen) {
      // Each browse uses up one answer. An empty list returns false and leaves *chosen untouched,
      // which is how a cancelled dialog looks to the page.
      if (browsed.empty()) return false;
      *chosen = browsed.front();
      browsed.erase(browsed.begin());
      return true;
    };
    e.browse_usb = [this](std::u16string* chosen) {
      if (browsed.empty()) return false;
      *chosen = browsed.front();
      browsed.erase(browsed.begin());
      return true;
    };
    return e;
  }
  // The boxes come back in the order they were shown, so comparing the whole list also proves that
  // no further box appeared.
  strings box_texts() const {
    strings out;
    for (const ui::box_s& b : boxes.shown()) out.push_back(b.text);
    return out;
  }
  // A substring is enough here, so a test can name just the telling part of a long line.
  bool logged(const std::string& line) const {
    for (const std::string& m : messages(log))
      if (m.find(line) != std::string::npos) return true;
    return false;
  }
};

// The blocks share one env_c but each has its own dialog. Only the last one may show a box, which
// is why its check of the full box list also covers the blocks before it.
TEST(FolderDialog, TheSelectedItemWinsOverATypedPath) {
  env_c t;
  {
    CFolderDialog d(&t.res, u"C:\\data");
    d.OnInitDone();
    EXPECT_EQ(d.InitialFileName(), u"*..*");
    EXPECT_EQ(d.model().text(CFolderDialog::IDC_PATH), u"C:\\data");
    EXPECT_FALSE(d.model().find(CFolderDialog::IDC_FILE_TYPE)->visible);
    d.OnFolderChange(u"C:\\data", {u"iso", u"old"});
    d.model().select(CFolderDialog::IDC_LIST, 0);
    d.on_changed(CFolderDialog::IDC_LIST);
    EXPECT_EQ(d.model().text(CFolderDialog::IDC_PATH), u"C:\\data\\iso");
    // The path is typed after the item was selected, and the two results then differ:
    // GetSelectedFolder keeps the item, while AcceptedPath takes the edit text and ends it with a
    // backslash, D:\typed becoming D:\typed\.
    d.model().set_text(CFolderDialog::IDC_PATH, u"D:\\typed");
    d.on_command(CFolderDialog::IDOK);
    EXPECT_EQ(d.Result(), CFolderDialog::IDOK);
    EXPECT_EQ(d.GetSelectedFolder(), u"C:\\data\\iso");  // the item, without a backslash
    EXPECT_EQ(d.AcceptedPath(), u"D:\\typed\\");
  }
  {
    CFolderDialog d(&t.res, u"C:\\data");
    d.OnInitDone();
    d.model().set_text(CFolderDialog::IDC_PATH, u"D:\\typed\\\\");
    EXPECT_TRUE(d.OnOK());
    EXPECT_EQ(d.GetSelectedFolder(), u"D:\\typed\\\\");  // one backslash dropped, one added
  }
  {
    CFolderDialog d(&t.res, u"C:\\data");
    d.OnInitDone();
    d.model().set_text(CFolderDialog::IDC_PATH, u"D:\\typed");
    EXPECT_TRUE(d.OnOK());
    // With no backslash at the end there is nothing to drop, so one is simply added. In the block
    // before, two at the end stay two.
    EXPECT_EQ(d.GetSelectedFolder(), u"D:\\typed\\");
  }
  {
    // Computer: a drive by its label gives the drive; a share of the server in view its UNC path.
    CFolderDialog d(&t.res, {});
    d.OnInitDone();
    // No folder is in view, so the names are not joined to a path as iso was to C:\data. The form
    // of the name and the server given as third argument decide the result.
    d.OnFolderChange({}, {u"System (C:)", u"public"}, u"server");
    d.OnFileNameChange(0);
    EXPECT_EQ(d.GetSelectedFolder(), u"C:");
    d.OnFileNameChange(1);
    EXPECT_EQ(d.GetSelectedFolder(), u"\\\\server\\public");
  }
  {
    // Nothing typed, no folder in view: string 230 and the dialog stays.
    CFolderDialog d(&t.res, {});
    d.OnInitDone();
    d.OnFolderChange({}, {});
    EXPECT_FALSE(d.OnOK());
    EXPECT_FALSE(d.ended());
    EXPECT_EQ(t.box_texts(), strings{u"No folder"});
  }
}

// The second argument of DefaultImageName is not the platform value of the settings: here 0 is
// x86, 1 is x64, 2 is both and 3 is none, whereas the settings hold 1, 2, 3 and 0 for the same
// choices. The kit gives w8 for the ADK and w7 for the AIK.
TEST(PlatformPage, DefaultNamesFollowTheChecksAndTheKit) {
  EXPECT_EQ(DefaultImageName(PRODUCT_Q5Q, 0, KIT_ADK, u"16.5 (1)"), u"Q5Q_BMR_x86_w8_16.5 (1).ISO");
  EXPECT_EQ(DefaultImageName(PRODUCT_TDX, 1, KIT_AIK, u"2"), u"TDX_BMR_x64_w7_2.ISO");
  EXPECT_EQ(DefaultImageName(PRODUCT_TDX, 2, KIT_ADK, u"2"), u"TDX_BMR_x86x64_w8_2.ISO");
  EXPECT_EQ(DefaultImageName(PRODUCT_TDX, 3, KIT_ADK, u"2"), u"TDX_BMR_none_w8_2.ISO");
  const std::pair<const char*, const char*> names[] = {
      {"abcd", "abcd.ISO"}, {".iso", ".iso.ISO"}, {"rec.iso", "rec.iso"}, {"rec.ISO", "rec.ISO"}, {"rec.isx", "rec.isx.ISO"}};
  // An ending counts only with a name before it, so .iso alone becomes .iso.ISO. Another extension
  // is kept and .ISO is added after it, and a lower-case .iso stays as it is.
  for (const auto& [in, out] : names) EXPECT_EQ(IsoFileName(u(in)), u(out)) << in;

  env_c t;
  t.settings.SetProduct(PRODUCT_TDX);
  CPagePlatform p(t.env());
  p.OnInitDialog();
  p.OnSetActive();
  ui::control_model_c& m = p.model();
  // Both platforms are checked when the page opens, and the version in the name is the one from
  // env().
  EXPECT_EQ(m.text(CPagePlatform::IDC_NAME), u"TDX_BMR_x86x64_w8_16.5 (100).ISO");
  m.set_check(CPagePlatform::IDC_AMD64, 0);
  p.on_changed(CPagePlatform::IDC_AMD64);
  EXPECT_EQ(m.text(CPagePlatform::IDC_NAME), u"TDX_BMR_x86_w8_16.5 (100).ISO");
  m.set_check(CPagePlatform::IDC_X86, 0);
  p.on_changed(CPagePlatform::IDC_X86);
  EXPECT_EQ(m.text(CPagePlatform::IDC_NAME), u"TDX_BMR_none_w8_16.5 (100).ISO");
  // No on_changed is sent for the name itself. The page still has to tell this text from a default
  // name when the next platform check changes.
  m.set_text(CPagePlatform::IDC_NAME, u"mine");
  m.set_check(CPagePlatform::IDC_X86, 1);
  p.on_changed(CPagePlatform::IDC_X86);
  EXPECT_EQ(m.text(CPagePlatform::IDC_NAME), u"mine");  // typed: left alone
  // Another kit on the kit page resets even a typed name.
  EXPECT_EQ(p.OnWizardBack(), 2014);
  // The kit changes between leaving the page and entering it again, as it would on the kit page.
  // X86 is still the only platform checked, so the new default has x86 and w7.
  t.settings.SetUseADKAIKVersion(KIT_AIK);
  p.OnSetActive();
  EXPECT_EQ(m.text(CPagePlatform::IDC_NAME), u"TDX_BMR_x86_w7_16.5 (100).ISO");
  // The USB target shows its own controls.
  t.usb = 1;
  // The page holds a pointer to usb, so the new value counts from this activation without a new
  // page.
  p.OnSetActive();
  EXPECT_FALSE(m.find(CPagePlatform::IDC_DEST)->visible);
  EXPECT_TRUE(m.find(CPagePlatform::IDC_USB)->visible);
}

TEST(PlatformPage, ChecksOfBothTargets) {
  // The sizes lie well on either side of the limits: C: has 10 GiB free, R: and S: have 4 GiB, D:
  // and T: only 1 MiB. T: is NTFS as well as small, and its row expects the size box alone.
  const std::string facts =
      "C: free=10737418240\nD: free=1048576\nE: type=cdrom\nR: type=removable media=yes fs=exFAT free=4294967296\n"
      "S: type=removable media=yes fs=FAT32 free=4294967296\nT: type=removable media=yes fs=NTFS free=1048576\n";
  // next is the page id that OnWizardNext returns, or -1 when the page stays. platform is the
  // value in the settings afterwards, and it is stored even when a later check refuses the page: a
  // bad folder with both boxes checked still leaves 3.
  struct row_s {
    const char* name;
    int usb;
    bool x86, amd64;
    const char* dest;  // the folder, or the USB drive
    const char* file;
    // Only the rows that ask whether to create a folder need a scripted button; a plain error box
    // runs without one.
    std::vector<int> answers;
    int next;
    strings boxes;
    int platform;
  };
  const row_s rows[] = {
      {"no platform", 0, false, false, "C:\\out", "rec", {}, -1, {u"No platform"}, 0},
      {"iso name gains .ISO", 0, true, true, "C:\\out", "abcd", {}, 2010, {}, 3},
      {"one letter", 0, true, false, "C", "rec", {}, 2010, {}, 1},
      {"digit first", 0, true, true, "1abc", "rec", {}, -1, {u"Bad folder"}, 3},
      {"relative", 0, true, true, "folder", "rec", {}, -1, {u"Bad folder"}, 3},
      // Hardened: only drives of the host's table (no UNC, no unknown drive).
      {"unc", 0, true, true, "\\\\server\\share", "rec", {}, -1, {u"Bad folder"}, 3},
      {"unknown drive", 0, true, true, "Q:\\out", "rec", {}, -1, {u"Bad folder"}, 3},
      {"cd-rom", 0, false, true, "E:\\", "rec", {}, -1, {u"CD folder"}, 2},
      {"below 1 GiB", 0, true, true, "D:\\", "rec", {}, -1, {u"Too little space"}, 3},
      {"created", 0, true, true, "C:\\new", "rec", {ui::IDOK}, 2010, {u"Create C:\\new?"}, 3},
      {"not created", 0, true, true, "C:\\other", "rec", {ui::IDCANCEL}, -1, {u"Create C:\\other?"}, 3},
      {"usb exfat", 1, true, true, "R:", "", {}, -1, {u"File system of R:\\"}, 3},
      {"usb fat32", 1, true, true, "S:", "", {}, 2010, {}, 3},
      {"usb small", 1, true, true, "T:", "", {}, -1, {u"Stick too small T:\\"}, 3},
      {"usb fixed", 1, true, true, "C:", "", {}, -1, {u"Not removable C:\\"}, 3},
      {"usb none", 1, true, true, "", "", {}, -1, {u"No stick"}, 3},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    // Both tables are written before the page is built, because its drive checks depend on them.
    // The rows run on one host tree, so a folder made by one row can still be there for the next;
    // the two rows about creating a folder therefore use different names.
    std::ofstream(plat::host_root() + "/volumes.cfg")
        << "C: = drives/C\nD: = drives/D\nE: = drives/E\nR: = drives/R\nS: = drives/S\nT: = drives/T\n";
    std::ofstream(plat::host_root() + "/volume_facts.cfg") << facts;
    // C: is left out because making C:\out below creates its folder too.
    for (const char* d : {"D", "E", "R", "S", "T"}) plat::make_dirs(plat::host_root() + "/drives/" + d);
    plat::make_dirs(host_c("out"));
    // A kit with both platforms keeps the check for kit files from refusing rows that should pass
    // or fail for another reason.
    install(winpe::kit_fixture_s{});
    env_c t;
    t.usb = r.usb;
    for (int a : r.answers) t.boxes.answer(a);
    CPagePlatform p(t.env());
    p.OnInitDialog();
    p.OnSetActive();
    // These values go into the model after the activation and without on_changed, so OnWizardNext
    // has to read the controls itself.
    p.model().set_check(CPagePlatform::IDC_X86, r.x86);
    p.model().set_check(CPagePlatform::IDC_AMD64, r.amd64);
    p.model().set_text(r.usb ? CPagePlatform::IDC_USB : CPagePlatform::IDC_DEST, u(r.dest));
    p.model().set_text(CPagePlatform::IDC_NAME, u(r.file));
    EXPECT_EQ(p.OnWizardNext(), r.next);
    EXPECT_EQ(t.box_texts(), r.boxes);
    EXPECT_EQ(t.settings.GetPlatform(), r.platform);
    // The extra checks hang on the row's name. Renaming a row without changing the text here would
    // drop its check without a failure.
    if (std::string(r.name) == "iso name gains .ISO") {
      EXPECT_EQ(t.settings.GetImgName(), u"abcd.ISO");
      EXPECT_EQ(t.settings.GetImgFullPath(), u"C:\\out\\abcd.ISO");
    }
    // A single letter is completed to the root of that drive, so C becomes C:\.
    if (std::string(r.name) == "one letter") EXPECT_EQ(t.settings.GetImgDstPath(), u"C:\\");
    if (std::string(r.name) == "created") EXPECT_TRUE(IsDirectoryExist(u"C:\\new"));
    if (std::string(r.name) == "usb fat32") EXPECT_EQ(t.settings.GetUSBDrive(), u"S:\\");
  }
}

TEST(PlatformPage, AnExistingIsoAndTheKitFilesOfBothPlatforms) {
  std::ofstream(plat::host_root() + "/volume_facts.cfg") << "C: free=10737418240\n";
  // The kit lacks the AMD64 files, so the kit check has something to refuse after the folder and
  // space checks have passed.
  winpe::kit_fixture_s x86_only;
  x86_only.platforms = {"X86"};
  install(x86_only);
  put(host_c("out/rec.ISO"), "old");
  env_c t;
  t.boxes.answer(ui::IDOK);
  CPagePlatform p(t.env());
  p.OnInitDialog();
  p.model().set_check(CPagePlatform::IDC_AMD64, 0);
  // The folder ends with a backslash here, and the full path must still have just one before the
  // name, as the question shows.
  p.model().set_text(CPagePlatform::IDC_DEST, u"C:\\out\\");
  p.model().set_text(CPagePlatform::IDC_NAME, u"rec.ISO");
  // An X86 medium still needs the AMD64 files; the old ISO is gone already.
  EXPECT_EQ(p.OnWizardNext(), -1);
  // The order of the boxes matters: the question about the old file comes before the kit check.
  // Its OK has already deleted the ISO when the missing kit files stop the page.
  EXPECT_EQ(t.box_texts(), (strings{u"Replace C:\\out\\rec.ISO?", u"ADK files missing for AMD64"}));
  EXPECT_FALSE(file_exists(u"C:\\out\\rec.ISO"));
}

TEST(LanguagePage, LocalLanguageAndTheAikCdDecision) {
  {
    env_c t;
    // 1041 is 0x0411, Japanese. It checks the seventh box, IDC_FIRST + 6, whose bit is 1 << 6 =
    // 64. The first box is checked as well, so Next stores 1 + 64 = 65.
    CPageLanguage p(t.env(1041));
    p.OnInitDialog();
    EXPECT_EQ(p.model().check(CPageLanguage::IDC_FIRST), 1);
    EXPECT_EQ(p.model().check(CPageLanguage::IDC_FIRST + 6), 1);
    EXPECT_EQ(p.LocalLanguage(), u"ja-JP");
    EXPECT_EQ(p.LocalBit(), 64u);
    EXPECT_TRUE(t.logged("CPageLanguage -- Init -- Current system is Japan language(0x0411), so matching option selected."));
    EXPECT_EQ(p.OnWizardNext(), 2007);  // the ADK
    EXPECT_EQ(t.settings.GetLanguage(), 65);
    EXPECT_EQ(t.settings.GetUseLocalAIKPackagePath(), 0);
    // Unchecking "all" clears every box: Next is refused.
    p.model().set_check(CPageLanguage::IDC_ALL, 1);
    p.on_changed(CPageLanguage::IDC_ALL);
    p.model().set_check(CPageLanguage::IDC_ALL, 0);
    p.on_changed(CPageLanguage::IDC_ALL);
    EXPECT_EQ(p.OnWizardNext(), -1);
    EXPECT_EQ(t.box_texts(), strings{u"No language"});
  }
  // next and local belong together: 2007 goes with 1, the kit's own packages, and 2009 with 0. Bit
  // i of mask stands for the box IDC_FIRST + i. folder tells whether the ja-JP package folder
  // exists in the kit.
  struct row_s {
    const char* name;
    const char* ssshim;  // "" none
    uint16_t langid;
    uint32_t mask;
    bool folder;
    int next, local;
  };
  // With SP1 the local packages are used whatever is checked. Without it they are used only if the
  // system's language is the one language checked and its folder is there: mask 65 has two
  // languages and gives 2009, mask 64 with the folder gives 2007. An SP1 state that cannot be read
  // is handled like no SP1.
  const row_s rows[] = {
      {"sp1", "ssshim_sp1.dll", 1041, 1 | 64 | 256, false, 2007, 1},
      {"no sp1, two languages", "ssshim_rtm.dll", 1041, 1 | 64, true, 2009, 0},
      {"no sp1, only local, folder there", "ssshim_rtm.dll", 1041, 64, true, 2007, 1},
      {"no sp1, only local, no folder", "ssshim_rtm.dll", 1041, 64, false, 2009, 0},
      {"korean", "ssshim_rtm.dll", 1042, 1, true, 2009, 0},
      {"sp1 unknown", "", 1041, 64, true, 2007, 1},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    winpe::kit_fixture_s aik;
    aik.kind = winpe::kit_fixture_s::aik;
    aik.major = 2;
    aik.minor = 0;
    if (*r.ssshim) aik.ssshim_dll = std::string(HA_PE_FIXTURES) + "/" + r.ssshim;
    install(aik);
    // Removed after install, so the file is missing whether the fixture or an earlier row put one
    // there. A failed unlink does not matter, as the aim is only that no file is left.
    if (!*r.ssshim) ::unlink(host_c("Program Files/Windows AIK/Tools/PETools/ssshim.dll").c_str());
    const std::string fps = host_c("Program Files/Windows AIK/Tools/PETools/AMD64/WinPE_FPs/ja-JP");
    // The folder has to be set up both ways: the third row creates it and the fourth, on the same
    // tree, needs it gone.
    if (r.folder) plat::make_dirs(fps);
    else std::filesystem::remove_all(fps);
    env_c t;
    t.settings.SetUseADKAIKVersion(KIT_AIK);
    // A path left from an earlier choice. Next must clear it in each row, which the check for an
    // empty path below would not show without a value here.
    t.settings.SetAIKCDPath(u"D:");
    CPageLanguage p(t.env(r.langid));
    p.OnInitDialog();
    // All nine boxes are set from the mask, which also overrides what OnInitDialog checked for the
    // system's language.
    for (int i = 0; i < 9; ++i) p.model().set_check(CPageLanguage::IDC_FIRST + i, (r.mask >> i) & 1);
    EXPECT_EQ(p.OnWizardNext(), r.next);
    EXPECT_EQ(t.settings.GetUseLocalAIKPackagePath(), r.local);
    EXPECT_EQ(t.settings.GetAIKCDPath(), u"");
    if (!*r.ssshim) EXPECT_TRUE(t.logged("take the AIK as without SP1"));
  }
}

// Both choices lead to the same page 2005. The difference is only in usb, which Next writes
// through the pointer from env(): 0 for an image, 1 once the image radio is off.
TEST(EntryPage, ImageOrStick) {
  env_c t;
  CPageEntry p(t.env());
  p.OnInitDialog();
  EXPECT_EQ(p.OnWizardNext(), 2005);
  EXPECT_EQ(t.usb, 0);
  p.model().set_check(CPageEntry::IDC_IMAGE, 0);
  EXPECT_EQ(p.OnWizardNext(), 2005);
  EXPECT_EQ(t.usb, 1);
  EXPECT_EQ(p.OnWizardBack(), 2006);
}

// Takes the place of the real opener while a link_opener_scope_c is alive and reports success, so
// a test sees what would have been opened and nothing is started.
struct recorder_c final : link_opener_i {
  strings opened;
  bool open(const std::u16string& l) override {
    opened.push_back(l);
    return true;
  }
};

TEST(WelcomePage, LinksLocalisedAndOnlyWebPagesOpened) {
  EXPECT_EQ(LocaliseKitLink(u"http://x/en-US/y", 1031), u"http://x/de-de/y");
  EXPECT_EQ(LocaliseKitLink(u"http://x/en-US/y", 1042), u"http://x/en-us/y");  // Korean: outside the table
  // The whole link is put in lower case and only the first en-us is replaced; the second one in
  // the path stays. A link without en-us is just lower-cased.
  EXPECT_EQ(LocaliseKitLink(u"http://X/en-us/a/en-us/b", 1041), u"http://x/ja-jp/a/en-us/b");
  EXPECT_EQ(LocaliseKitLink(u"HTTP://X/Y", 1031), u"http://x/y");
  EXPECT_TRUE(KitLinkOpenable(u"https://x/y"));
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "http://x/a b", "", "--help", "ftp://x"})
    EXPECT_FALSE(KitLinkOpenable(u(bad))) << bad;

  env_c t;
  // Two of the four links are web pages and two are not, so the test can tell a link that is shown
  // and logged from one that is opened.
  put(host_c("MBLDFileList.ini"),
      "[WADKAIKINFO]\nADKDownloadLink=http://x/en-US/adk\nADK81DownloadLink=file:///etc/passwd\n"
      "ADKInstallLink=javascript:alert(1)\nAIKDownloadLink=https://x/EN-us/aik\n");
  recorder_c rec;
  // The scope refers to rec, so rec is declared first and outlives it.
  link_opener_scope_c scope(rec);
  page_env_s e = t.env(1031);
  e.cfg_file = u"C:\\MBLDFileList.ini";
  CPageWelcome p(e);
  p.OnInitDialog();
  p.OnSetActive();
  std::vector<int> commands;
  for (const TextSection& s : p.Text().Sections())
    if (s.command) commands.push_back(s.command);
  EXPECT_EQ(commands, (std::vector<int>{1000, 1004, 1001}));
  // Five commands are sent, among them 1003 and 1002, which the ADK text does not show. Only two
  // links open, with en-US and EN-us both turned into de-de for 1031.
  for (int c : {1000, 1004, 1001, 1003, 1002}) p.OnRichTextCmd(c);
  EXPECT_EQ(rec.opened, (strings{u"http://x/de-de/adk", u"https://x/de-de/aik"}));
  EXPECT_TRUE(t.logged("CPageWelcome -- ADK DOWNLOAD URL: [file:///etc/passwd]."));
  // The AIK's text after the kit changed: one link.
  t.settings.SetUseADKAIKVersion(KIT_AIK);
  // The text is made anew on activation, so the sections are read again after this call and not
  // kept from before.
  p.OnSetActive();
  commands.clear();
  for (const TextSection& s : p.Text().Sections())
    if (s.command) commands.push_back(s.command);
  EXPECT_EQ(commands, std::vector<int>{1003});
  // No kit: the page stays with its box.
  EXPECT_EQ(p.OnWizardNext(), -1);
  EXPECT_EQ(t.box_texts(), strings{u"AIK not ready"});
  // The kit is looked for when Next is pressed: installing it and choosing the ADK is enough,
  // without another activation.
  install(winpe::kit_fixture_s{});
  t.settings.SetUseADKAIKVersion(KIT_ADK);
  EXPECT_EQ(p.OnWizardNext(), 2014);
}

// The files the page asks for before it takes a folder as the DVD. One byte each will do, since
// only their presence counts.
void aik_dvd(const std::string& root) {
  for (const char* p : {"WinPE_LangPacks/x86/en-us/lp.cab", "WinPE_LangPacks/x86/ja-jp/lp.cab",
                        "WinPE_LangPacks/amd64/en-us/lp.cab", "WinPE_LangPacks/amd64/ja-jp/lp.cab", "startcd.exe"})
    put(root + "/" + p, "x");
}

TEST(AikCdPage, DrivesFoldersAndTheirChecks) {
  std::ofstream(plat::host_root() + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\nF: = drives/F\n";
  std::ofstream(plat::host_root() + "/volume_facts.cfg") << "D: type=cdrom media=yes label=AIKDVD\nF: type=cdrom\n";
  plat::make_dirs(plat::host_root() + "/drives/F");
  aik_dvd(plat::host_root() + "/drives/D");
  env_c t;
  CPageAIKCD p(t.env());
  p.OnInitDialog();
  // Only the two CD drives are listed, C: is not. F: has no disc and so no label, and its text is
  // the bare drive.
  ASSERT_EQ(p.Items().size(), 2u);
  EXPECT_EQ(p.Items()[0].text, u"AIKDVD (D:)");
  EXPECT_EQ(p.Items()[1].text, u"F:");
  EXPECT_EQ(p.AIKCDPath(), u"D:");
  // Browsing to the listed drive's root selects its item.
  t.browsed = {u"D:\\"};
  // The other item is selected first, so that the return to item 0 can only come from browsing.
  p.model().select(CPageAIKCD::IDC_ROOTS, 1);
  p.on_changed(CPageAIKCD::IDC_ROOTS);
  p.on_command(CPageAIKCD::IDC_BROWSE);
  EXPECT_EQ(p.model().selection(CPageAIKCD::IDC_ROOTS), 0);
  EXPECT_EQ(p.Items().size(), 2u);
  // A folder that lacks a language pack: the box, no item.
  put(host_c("half/startcd.exe"), "x");
  // This folder has startcd.exe but no language packs. The box names it without the backslash the
  // dialog returned.
  t.browsed = {u"C:\\half\\"};
  p.on_command(CPageAIKCD::IDC_BROWSE);
  EXPECT_EQ(t.box_texts(), strings{u"Not an AIK DVD: C:\\half"});
  EXPECT_EQ(p.Items().size(), 2u);
  // A copy of the DVD is added, selected and stored by Next.
  aik_dvd(host_c("copy"));
  t.browsed = {u"C:\\copy\\"};
  p.on_command(CPageAIKCD::IDC_BROWSE);
  ASSERT_EQ(p.Items().size(), 3u);
  EXPECT_EQ(p.Items()[2].data, CPageAIKCD::ITEM_FOLDER);
  EXPECT_EQ(p.AIKCDPath(), u"C:\\copy");
  EXPECT_EQ(p.OnWizardNext(), 2007);
  EXPECT_EQ(t.settings.GetAIKCDPath(), u"C:\\copy");
  // A disc arriving in F: rebuilds the list: the browsed folder goes, D: is selected.
  EXPECT_EQ(p.OnDeviceChange(CPageAIKCD::DBT_DEVICEARRIVAL, CPageAIKCD::DBT_DEVTYP_VOLUME, 1u << 5, 1), 0);
  // The unit mask in the call above has bit 5 set, which is F: when A: is bit 0.
  EXPECT_EQ(p.Items().size(), 2u);
  EXPECT_EQ(p.AIKCDPath(), u"D:");
  // The empty drive is refused by Next.
  p.model().select(CPageAIKCD::IDC_ROOTS, 1);
  p.on_changed(CPageAIKCD::IDC_ROOTS);
  EXPECT_EQ(p.OnWizardNext(), -1);
  // The box about the half folder is still in the list, so only the last one is compared.
  EXPECT_EQ(t.box_texts().back(), u"Not an AIK DVD: F:");
}

}  // namespace pages_tests
