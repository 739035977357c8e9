// Patches of a chosen folder staged for the launcher: the applied names'
// numbering, the description's sections, the copies and unpacked cabinets
// in the staging folder, the questions and the exit with -1000.
#include "recoverywizard/patches.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cab_fixture.h"
#include "log_capture.h"
#include "platform/utf.h"
#include "recoverywizard/context.h"
#include "recoverywizard/frame.h"
#include "recoverywizard/routines.h"
#include "wizard_fixture.h"
#include "wizard_ui/message_box.h"

namespace {

using wizard_test::root;

struct Patches : ::testing::Test {
  std::string c = root() + "/drives/C/";
  std::string stage = c + "Windows/system32/DR/Patch/";
  ui_test::captured_log_s log;
  Patches() {
    wizard_test::drives({{"C", "fixed"}});
    plat::make_dirs(stage);
    plat::make_dirs(c + "p/one");
    plat::make_dirs(c + "p/two");
  }
  std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(Patches, AppliedNamesUpToTheFirstGapAndTheNextFreeNumber) {
  std::ofstream(stage + "AppliedPatch.BMR") << "[Patches]\nPatch_0=KB1\nPatch_2=KB3\n";
  std::vector<std::u16string> names;
  wizard::ReadAppliedPatches(names);
  EXPECT_EQ(names, std::vector<std::u16string>{u"KB1"});
  wizard::AddAppliedPatch(log.log, u"KB2");
  names.clear();
  wizard::ReadAppliedPatches(names);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"KB1", u"KB2", u"KB3"}));
  EXPECT_NE(content(stage + "AppliedPatch.BMR").find("Patch_1=KB2"), std::string::npos);
}

TEST_F(Patches, PatchFolderBySectionAndValue) {
  std::ofstream(c + "p/Patch.BMR") << "[Patch.X86]\nA=\\one\n[Patch.AMD64]\nA=\\two\nB=two\nC=\nD=\\..\n"
                                   << "E=\\one\\..\\..\nF=\\C:\n";
  const struct {
    const char16_t* name;
    uint16_t arch;
    const char16_t* folder;
  } cases[] = {{u"A", 0, u"C:\\p\\one"}, {u"A", 9, u"C:\\p\\two"}, {u"A", 6, u"C:\\p\\one"},
               // Without the leading backslash the value is glued to the folder's name.
               {u"B", 9, u""},           {u"C", 9, u""},            {u"missing", 9, u""},
               // One folder below the description's, nothing else.
               {u"D", 9, u""},           {u"E", 9, u""},            {u"F", 9, u""}};
  for (const auto& k : cases)
    EXPECT_EQ(wizard::GetPatchFolder(u"C:\\p\\Patch.BMR", k.name, k.arch), k.folder) << plat::utf16_to_utf8(k.name);
  EXPECT_EQ(wizard::GetPatchFolder(u"Patch.BMR", u"A", 9), u"");
  EXPECT_EQ(wizard::GetPatchFolder(u"\\Patch.BMR", u"A", 9), u"");
  EXPECT_TRUE(wizard::HasPatchFile(u"C:\\p"));
  EXPECT_TRUE(wizard::HasPatchFile(u"C:\\p\\"));
  EXPECT_FALSE(wizard::HasPatchFile(u"C:\\p\\one"));
  EXPECT_FALSE(wizard::HasPatchFile(u""));
  EXPECT_STREQ(reinterpret_cast<const char*>(wizard::patch_section(9)),
               reinterpret_cast<const char*>(u"Patch.AMD64"));
}

// ApplyPatches over the frame with scripted boxes and folder dialog.
struct ApplyRun {
  wizard_test::english_s en;
  ui::message_queue_c q;
  wizard::CDRContextImp ctx{&q, nullptr};
  wizard::context_scope_c scope{ctx};
  ui::scripted_message_box_c boxes;
  ui::message_box_scope_c box_scope{boxes};
  wizard::CBDRWizard frame{q, 800, 600};
  ApplyRun() { frame.OnInitDialog(); }
  void run(devinject::CDRLog& log, const std::u16string& folder, uint16_t arch = 9) {
    wizard::patch_dialogs_s d;
    d.architecture = arch;
    d.choose_folder = [folder](const std::function<bool(const std::u16string&)>& check, std::u16string* chosen) {
      if (!check(folder)) return false;
      *chosen = folder;
      return true;
    };
    wizard::ApplyPatches(frame, q, log, d);
  }
};

TEST_F(Patches, StagedCopiesAndCabinetsThenTheRestart) {
  std::ofstream(c + "p/Patch.BMR") << "[Patch.AMD64]\nKB10=\\one\nKB11=\\two\n[Patch.X86]\nKB9=\\one\n";
  wizard_test::write("drives/C/p/one/tool.dll", "tool v2");
  wizard_test::write("drives/C/p/one/same.txt", "first");
  plat::make_dirs(c + "src");
  wizard_test::write("drives/C/src/hal.dll", "hal v2");
  ASSERT_TRUE(ha_test::make_cab(c + "p/two/hal.dl_", c + "src", {"hal.dll"}));
  wizard_test::write("drives/C/p/two/.hidden", "no");
  ApplyRun r;
  r.boxes.answer(ui::IDYES);  // the restart
  r.run(log.log, u"C:\\p\\");
  EXPECT_EQ(content(stage + "tool.dll"), "tool v2");
  EXPECT_EQ(content(stage + "same.txt"), "first");
  // A cabinet under the name of the file it holds.
  EXPECT_EQ(content(stage + "hal.dll"), "hal v2");
  EXPECT_TRUE(content(stage + "hal.dl_").empty());
  EXPECT_TRUE(content(stage + ".hidden").empty());
  std::vector<std::u16string> names;
  wizard::ReadAppliedPatches(names);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"KB10", u"KB11"}));
  ASSERT_EQ(r.boxes.shown().size(), 1u);
  EXPECT_EQ(r.boxes.shown()[0].text, wizard::LoadResString(wizard::text_patch_restart));
  EXPECT_TRUE(r.frame.ended());
  EXPECT_EQ(r.frame.exit_code(), wizard::exit_patched);
  EXPECT_TRUE(log.has(2, u"Find patches [Patch.AMD64] in file [C:\\p\\Patch.BMR]"));
}

TEST_F(Patches, EmptySectionMissingFolderAndStagedOnes) {
  std::ofstream(c + "p/Patch.BMR") << "[Patch.X86]\nKB9=\\one\n[Patch.AMD64]\n";
  wizard_test::write("drives/C/p/one/tool.dll", "tool v2");
  {
    // Nothing for x64: text 421 with the folder, nothing copied, no exit.
    ApplyRun r;
    r.run(log.log, u"C:\\p");
    ASSERT_EQ(r.boxes.shown().size(), 1u);
    EXPECT_EQ(r.boxes.shown()[0].text, u"The folder C:\\p holds no patch for this processor.");
    EXPECT_FALSE(r.frame.ended());
    EXPECT_TRUE(content(stage + "tool.dll").empty());
  }
  {
    // A patch whose folder is missing: No stops before any copy.
    std::ofstream(c + "p/Patch.BMR") << "[Patch.AMD64]\nKB1=\\gone\nKB2=\\one\n";
    ApplyRun r;
    r.boxes.answer(ui::IDNO);
    r.run(log.log, u"C:\\p");
    ASSERT_EQ(r.boxes.shown().size(), 1u);
    EXPECT_EQ(r.boxes.shown()[0].text,
              u"The folder C:\\p\\gone of patch KB1 cannot be read. Skip this patch and go on?");
    EXPECT_TRUE(content(stage + "tool.dll").empty());
  }
  {
    // Yes skips it; the other is staged, the restart declined.
    ApplyRun r;
    r.boxes.answer(ui::IDYES);
    r.boxes.answer(ui::IDNO);
    r.run(log.log, u"C:\\p");
    EXPECT_EQ(content(stage + "tool.dll"), "tool v2");
    EXPECT_FALSE(r.frame.ended());
    EXPECT_TRUE(log.has(2, u"Skip patch KB1"));
  }
  {
    // Staged ones: the offer to restart with them, and only that.
    ApplyRun r;
    bool asked = false;
    r.boxes.answer(ui::IDYES);
    wizard::patch_dialogs_s d;
    d.choose_folder = [&](const auto&, std::u16string*) { return asked = true; };
    wizard::ApplyPatches(r.frame, r.q, log.log, d);
    ASSERT_EQ(r.boxes.shown().size(), 1u);
    EXPECT_EQ(r.boxes.shown()[0].text,
              u"These patches are staged already: KB2. Restart the wizard to apply them now?");
    EXPECT_FALSE(asked);
    EXPECT_EQ(r.frame.exit_code(), wizard::exit_patched);
  }
}

TEST_F(Patches, FailedFilesAreListedAndNothingRecorded) {
  std::ofstream(c + "p/Patch.BMR") << "[Patch.AMD64]\nKB1=\\one\n";
  // A cabinet that names its file with a folder part fails, not written outside.
  std::ifstream in(std::string(WIZARD_SRC_DIR) + "/fuzz/corpus/wizard_cab_file/folder_name", std::ios::binary);
  std::ofstream(c + "p/one/bad.cab", std::ios::binary) << in.rdbuf();
  ApplyRun r;
  r.run(log.log, u"C:\\p");
  ASSERT_EQ(r.boxes.shown().size(), 1u);
  EXPECT_EQ(r.boxes.shown()[0].text,
            wizard::LoadResString(wizard::text_patch_failed) + u"\nC:\\p\\one\\bad.cab");
  std::vector<std::u16string> names;
  wizard::ReadAppliedPatches(names);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(r.frame.ended());
}

}  // namespace
