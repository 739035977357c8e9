// The maintenance console over the storage stand-in's disk images: the
// commands as a table of lines and what their boxes say, the bytes copied
// out and in at 64-bit offsets, the events it posts and the programs it starts.
#include "recoverywizard/run_box.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/utf.h"
#include "recoverywizard/context.h"
#include "recoverywizard/frame.h"
#include "wait_for.h"
#include "wizard_fixture.h"
#include "wizard_ui/message_box.h"

namespace {

using wizard::CBDRWizard;
using wizard_test::root;

struct RunBox : ::testing::Test {
  std::string x = root() + "/drives/X/";
  std::string disk0 = root() + "/storage/disk0.img";
  wizard_test::english_s en;
  ui::message_queue_c q;
  wizard::CDRContextImp ctx{&q, nullptr};
  wizard::context_scope_c scope{ctx};
  RunBox() {
    wizard_test::drives({{"X", "fixed"}});
    plat::make_dirs(root() + "/storage");
    std::string image(1 << 20, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = char(i * 7 + i / 512);
    std::ofstream(disk0, std::ios::binary) << image;
  }
  static std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The line typed and run; the boxes it showed.
  std::vector<ui::box_s> run(const std::u16string& line, wizard::CDRRunDlg* dlg = nullptr) {
    ui::scripted_message_box_c boxes;
    ui::message_box_scope_c s(boxes);
    wizard::CDRRunDlg own;
    wizard::CDRRunDlg& d = dlg ? *dlg : own;
    d.OnInitDialog();
    d.model().set_text(wizard::ctl_run_command, line);
    d.on_command(ui::IDOK);
    EXPECT_TRUE(d.ended());
    EXPECT_EQ(d.result(), ui::IDOK);
    return boxes.shown();
  }
};

TEST_F(RunBox, CommandLines) {
  const std::u16string list_head = u"Invalid command. Only below commands are supported\n";
  const struct {
    const char16_t* line;
    const char16_t* box;  // the start of the one box shown; null: none
  } cases[] = {
      {u"!Export 0 0x00 0x200 X:\\mbr.bin", u"Succesfully read 512 Bytes from disk 0"},
      {u"!export 0 200 0x400000 X:\\big.bin", u"The range of 4194304 bytes from offset 512 lies past the end of disk 0"},
      {u"!Export 0 0x00 0x200", u"Invalid parameters. The '!Export' command should be: \n"},
      {u"!Export 0 0xZZ 0x200 X:\\mbr.bin", u"Invalid parameters. The '!Export' command should be: \n"},
      {u"!Import 0 0x00", u"Invalid parameters. The '!Import' command should be: \n"},
      {u"!Export 7 0x00 0x200 X:\\mbr.bin", u"Failed to open disk 7. EC=2"},
      {u"!Import 0 0x00 X:\\none.bin", u"Failed to open file EC=2"},
      {u"!Export 0 0x00 0x200 Q:\\mbr.bin", u"Failed to create file EC=3"},
      // Split on blanks, "!About " is one token and no exact command.
      {u"!About ", list_head.c_str()},
      {u"!what", list_head.c_str()},
      {u"!", list_head.c_str()},
      {u"!about", u"Platform:  "},
      {u"!Trace", u"The trace view is not available."},
      {u"!DiskInfo", u"The disk layout view is not available."},
      {u"", nullptr},
      {u"notthere.exe", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::utf16_to_utf8(c.line));
    const auto boxes = run(c.line);
    if (!c.box) {
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind(c.box, 0), 0u) << plat::utf16_to_utf8(boxes[0].text);
  }
  EXPECT_EQ(content(x + "mbr.bin"), content(disk0).substr(0, 512));
  EXPECT_EQ(content(x + "big.bin"), "");  // refused before the file was made
  // The loaded library and the catalogues the start-up names, with their versions.
  void* lib = ::dlopen(DEVINJECT_SHARED_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  wizard::CDRRunDlg d;
  const std::string res = std::string(WIZARD_RES_DIR) + "/recoverywizardRes.ENU.res";
  d.SetCatalogues({res});
  const auto about = run(u"!ABOUT", &d)[0].text;
  ::dlclose(lib);
  EXPECT_NE(about.find(u"\nWindows Version:   "), std::u16string::npos) << plat::utf16_to_utf8(about);
  EXPECT_NE(about.find(u"libdevinject.so : 0.0.0\n"), std::u16string::npos) << plat::utf16_to_utf8(about);
  EXPECT_NE(about.find(plat::utf8_to_utf16(res) + u" : 0.0.0\n"), std::u16string::npos);
}

TEST_F(RunBox, ExportInTwoReadsAndUnalignedRanges) {
  std::string image(5 << 20, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = char(i % 251);
  std::ofstream(disk0, std::ios::binary) << image;
  auto boxes = run(u"!Export 0 0x0 400000 X:\\four.bin");
  EXPECT_EQ(boxes[0].text, u"Succesfully read 4194304 Bytes from disk 0");
  EXPECT_EQ(content(x + "four.bin"), image.substr(0, 4 << 20));
  // The disk takes whole sectors: an odd range is cut from the sectors read.
  boxes = run(u"!Export 0 0x201 0x3 X:\\odd.bin");
  EXPECT_EQ(boxes[0].text, u"Succesfully read 3 Bytes from disk 0");
  EXPECT_EQ(content(x + "odd.bin"), image.substr(0x201, 3));
}

TEST_F(RunBox, ImportPastFourGibibytesOnASparseDisk) {
  const uint64_t size = 8ull << 30, offset = (4ull << 30) + 0x10000;
  ASSERT_EQ(::truncate(disk0.c_str(), off_t(size)), 0);
  std::string data((1 << 20) + 1, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 253 + 1);
  std::ofstream(x + "in.bin", std::ios::binary) << data;
  auto boxes = run(u"!Import 0 0x100010000 X:\\in.bin");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"Succesfully write 1048577 Bytes to disk 0");
  std::ifstream img(disk0, std::ios::binary);
  std::string back(data.size() + 2, '\0');
  img.seekg(std::streamoff(offset - 1));
  img.read(back.data(), std::streamsize(back.size()));
  EXPECT_EQ(back, std::string(1, '\0') + data + std::string(1, '\0'));
  // A range past the disk's end is refused whole.
  boxes = run(u"!Import 0 0x1FFFFFFFF X:\\in.bin");
  EXPECT_EQ(boxes[0].text.rfind(u"The range of 1048577 bytes from offset 8589934591 lies past the end", 0), 0u);
  boxes = run(u"!Import 0 0x300000000 X:\\in.bin");
  EXPECT_EQ(boxes[0].text.rfind(u"The range of 0 bytes from offset 12884901888", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(disk0.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), size);
  // A disk that refuses the writes: nothing written, the offline hint.
  std::ofstream(root() + "/storage/faults.cfg") << "disk0.write = 5\n";
  boxes = run(u"!Import 0 0x0 X:\\in.bin");
  EXPECT_EQ(boxes[0].text, u"Failed to write target disk 0, you need to offline this disk firstly.");
}

TEST_F(RunBox, PatchEventAndProgramStart) {
  // The frame runs its patch command on the console's event.
  CBDRWizard frame{q, 800, 600};
  int patches = 0;
  wizard::frame_tools_s tools;
  tools.apply_patches = [&] { ++patches; };
  frame.SetTools(tools);
  frame.OnInitDialog();
  EXPECT_TRUE(run(u"!PATCH").empty());
  q.pump();
  EXPECT_EQ(patches, 1);
  // A program with its arguments, as a vector: no shell takes the quotes apart.
  wizard_test::write("drives/X/tool", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.out\"\n");
  ASSERT_EQ(::chmod((x + "tool").c_str(), 0755), 0);
  wizard::CDRRunDlg d;
  EXPECT_TRUE(run(u"X:\\tool a \"b c\" ;rm", &d).empty());
  EXPECT_GT(d.started_pid(), 0);
  EXPECT_TRUE(ha_test::wait_for([&] { return content(x + "tool.out") == "a|b c|;rm|"; }));
}

TEST(RunBoxParse, Numbers) {
  uint64_t v = 0;
  EXPECT_TRUE(wizard::parse_hex64(u"0x100010000", &v));
  EXPECT_EQ(v, 0x100010000u);
  EXPECT_TRUE(wizard::parse_hex64(u"FFFFFFFFFFFFFFFF", &v));
  EXPECT_FALSE(wizard::parse_hex64(u"10000000000000000", &v));
  EXPECT_FALSE(wizard::parse_hex64(u"0x", &v));
  EXPECT_FALSE(wizard::parse_hex64(u"-1", &v));
  int d = 0;
  EXPECT_TRUE(wizard::parse_disk_number(u"12", &d));
  EXPECT_EQ(d, 12);
  EXPECT_FALSE(wizard::parse_disk_number(u"-1", &d));
  EXPECT_FALSE(wizard::parse_disk_number(u"9999999", &d));
}

}  // namespace
