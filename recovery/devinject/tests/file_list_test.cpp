#include <unistd.h>

#include "devinject/file_list.h"
#include "devinject_fixture.h"

using namespace devinject;
using namespace devinject_test;

namespace {

struct list_lines_s final : IFileListLogger {
  std::vector<std::pair<DWORD, std::u16string>> got;
  void Print(DWORD code, int, const char16_t* text) override { got.emplace_back(code, text); }
  bool has(DWORD code, std::u16string_view part) const {
    for (const auto& [c, t] : got)
      if (c == code && t.find(part) != std::u16string::npos) return true;
    return false;
  }
};

// ModuleFiles.dr in C:\Med\DrProgram: the mark (or other bytes) and the text.
void write_module_list(const std::u16string& text, const std::string& mark = "\xFF\xFE") {
  plat::make_dirs(host_c("Med/DrProgram"));
  std::string b = mark;
  plat::append_utf16le(b, text);
  std::ofstream(host_c("Med/DrProgram/ModuleFiles.dr"), std::ios::binary) << b;
}

void touch_med(const std::string& rel) {
  const std::string p = host_c("Med/DrProgram/" + rel);
  plat::make_dirs(p.substr(0, p.rfind('/')));
  std::ofstream(p) << "x";
}

constexpr char16_t med_dir[] = u"C:\\Med\\DrProgram";

}  // namespace

TEST(devinject_file_list, MarksAndEmptyFiles) {
  two_drives();
  struct case_s {
    std::string mark;
    std::u16string text;
    DWORD result;
  } cases[] = {
      {"\xFE\xFF", u"H=;", 10},  // big-endian mark
      {"", u"H=;", 10},          // no mark: "H" and "=" are no mark
      {"\xFF", u"", 10},         // one byte
      {"\xFF\xFE", u"", 0},      // no element at all
      {"\xFF\xFE", u"no separator here", 0},
      {"\xFF\xFE", u"orphan;H=;", 0},  // a value before the first element is dropped
  };
  for (const auto& c : cases) {
    write_module_list(c.text, c.mark);
    list_lines_s log;
    DRFileList list(&log);
    EXPECT_EQ(list.Open(med_dir), c.result) << u8(c.text);
    EXPECT_TRUE(list.entries().empty());
    if (c.result == 10) EXPECT_TRUE(log.has(10, u"The file is not unicode version"));
  }
  list_lines_s log;
  DRFileList list(&log);
  EXPECT_EQ(list.Open(u"C:\\Nowhere"), 2u);
  EXPECT_TRUE(log.has(2, u"Cannot open[C:\\Nowhere\\ModuleFiles.dr] to read"));
}

TEST(devinject_file_list, TokensAcrossReadsBreaksSpacesAndTheLimit) {
  two_drives();
  // The first piece holds 1023 characters after the mark; "split.dll" straddles it.
  const std::u16string head = u"H=;\\=" + std::u16string(1023 - 5 - 5, u' ') + u"split.dll;";
  write_module_list(head + u"a.d\r\nll; \r\n  ?SYS = C:\\x;?SYS=C:\\y;");
  DRFileList list;
  ASSERT_EQ(list.Open(u"C:\\Med\\DrProgram\\"), 0u);
  ASSERT_EQ(list.elements().size(), 4u);
  EXPECT_EQ(list.entries().at(0).Values, (std::vector<std::u16string>{u"split.dll", u"a.dll"}));
  ASSERT_EQ(list.variables().size(), 2u);  // "?SYS " and "?SYS" differ
  EXPECT_EQ(list.variables().at(u"?SYS "), u"C:\\x");  // leading spaces go, trailing ones stay
  EXPECT_EQ(list.variables().at(u"?SYS"), u"C:\\y");

  // Exactly the mark plus 2048 bytes is read whole.
  write_module_list(u"H=;\\=" + std::u16string(1024 - 5 - 2, u'b') + u";;");
  ASSERT_EQ(list.Open(med_dir), 0u);
  EXPECT_EQ(list.entries().at(0).Values.size(), 2u);

  // A token of 2048 characters or more refuses the file, within a piece and across pieces.
  for (const std::u16string& t : {u"H=" + std::u16string(2048, u'z') + u";", u"H=" + std::u16string(5000, u'z')}) {
    write_module_list(t);
    list_lines_s log;
    DRFileList big(&log);
    EXPECT_EQ(big.Open(med_dir), 13u);
    EXPECT_TRUE(log.has(13, u"Fail to get elements from"));
  }
}

TEST(devinject_file_list, EntryTextsSplitIntoSourceDestinationAndTarget) {
  two_drives();
  write_module_list(u"H=;?DRV=D:\\drv;");
  list_lines_s log;
  DRFileList list(&log);
  ASSERT_EQ(list.Open(med_dir), 0u);
  struct case_s {
    std::u16string text, source, dest, target;
  } cases[] = {
      {u"a.sys", u"a.sys", dr_default_folder, u"a.sys"},
      {u"a.sys[", u"a.sys[", dr_default_folder, u"a.sys["},
      {u"a.sys[C:\\t]", u"a.sys", u"C:\\t", u"a.sys"},
      {u"a.sys[C:\\t,]", u"a.sys", u"C:\\t,", u"a.sys"},
      {u"a.sys[C:\\t,b.sys]x]", u"a.sys", u"C:\\t", u"b.sys]x"},
      {u"a.sys[?DRV,b.sys]", u"a.sys", u"D:\\drv", u"b.sys"},
      {u"x.sys[?NONE,y.sys]", u"x.sys", dr_default_folder, u"y.sys"},
  };
  for (const auto& c : cases) {
    std::u16string s, t, d;
    list.GetFilePathInfo(c.text, s, t, d);
    EXPECT_EQ(s, c.source) << u8(c.text);
    EXPECT_EQ(d, c.dest) << u8(c.text);
    EXPECT_EQ(t, c.target) << u8(c.text);
  }
  EXPECT_TRUE(log.has(2, u"destination path[?NONE] for file[x.sys, y.sys] is not specified, use the default path"));
  std::u16string s = u"keep", t = u"keep", d = u"keep";
  list.GetFilePathInfo(u"", s, t, d);
  EXPECT_EQ(s + t + d, u"keepkeepkeep");
}

TEST(devinject_file_list, CopyOrdersStayBeneathTheirFolders) {
  two_drives();
  touch_med("top.exe");
  touch_med("drv/x.sys");
  touch_med("drv/a.inf");
  touch_med("drv/b.INF");
  touch_med("java/bin/j.dll");
  write_module_list(
      u"Header=v;?DRV=X:\\drivers;"
      u"\\=top.exe;*.exe;;"
      u"drv[?DRV]=x.sys[?UNSET,y.sys];*.inf;..\\up.sys;z.sys[X:\\t,..\\..\\w];"
      u"java[X:\\j,jre]=bin\\j.dll;"
      u"missing=q.sys;"
      u"..\\out=o.sys;"
      u"C:\\abs=o.sys;"
      u"<VDDK>=vixDiskLib.dll;vddk.dll[X:\\v];");
  list_lines_s log;
  DRFileList list(&log);
  ASSERT_EQ(list.Open(med_dir), 0u);
  std::vector<CopyFilePair> pairs;
  ASSERT_EQ(list.GetCopyFileList(pairs), 0u);
  const std::u16string b = u"C:\\Med\\DrProgram\\";
  const std::vector<std::pair<std::u16string, std::u16string>> want = {
      {b + u"top.exe", u"X:\\windows\\system32\\DR\\top.exe"},
      {b + u"drv\\x.sys", u"X:\\windows\\system32\\DR\\y.sys"},
      {b + u"drv\\a.inf", u"X:\\drivers\\drv\\a.inf"},
      {b + u"drv\\b.INF", u"X:\\drivers\\drv\\b.INF"},
      {b + u"java\\bin\\j.dll", u"X:\\windows\\system32\\DR\\bin\\j.dll"},
  };
  ASSERT_EQ(pairs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(pairs[i].Source, want[i].first) << i;
    EXPECT_EQ(pairs[i].Destination, want[i].second) << i;
  }
  EXPECT_TRUE(log.has(2, u"destination path[?UNSET] for file[x.sys, y.sys] is not specified, use the default path"));
  EXPECT_TRUE(log.has(13, u"A wildcard[*.exe] under the base folder, skip it"));
  EXPECT_TRUE(log.has(13, u"An empty file name under"));
  EXPECT_TRUE(log.has(13, u"The file[..\\up.sys] is not beneath its folder"));
  EXPECT_TRUE(log.has(13, u"The file[z.sys[X:\\t,..\\..\\w]] is not beneath its folder"));
  EXPECT_TRUE(log.has(13, u"The folder[..\\out] is not beneath its base"));
  EXPECT_TRUE(log.has(13, u"The folder[C:\\abs] is not beneath its base"));
  EXPECT_TRUE(log.has(2, u"The folder[" + b + u"missing\\] doesn't exist, just skip files under this folder"));

  // The wizard's query answers the group the launcher skips.
  std::vector<std::u16string> names;
  EXPECT_EQ(list.GetCopyFileNames(u"<vddk>", names), 0u);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"vixDiskLib.dll", u"vddk.dll"}));
  names.clear();
  EXPECT_EQ(list.GetCopyFileNames(u"<none>", names), 0u);
  EXPECT_TRUE(names.empty());
}

TEST(devinject_file_list, WildcardsWithoutMatchesAndEmptyLists) {
  two_drives();
  touch_med("drv/x.sys");
  ::symlink("/etc/passwd", host_c("Med/DrProgram/drv/link.sys").c_str());
  write_module_list(u"H=;drv=*.cat;*.sys;");
  list_lines_s log;
  DRFileList list(&log);
  ASSERT_EQ(list.Open(med_dir), 0u);
  std::vector<CopyFilePair> pairs;
  EXPECT_EQ(list.GetCopyFileList(pairs), 0u);
  ASSERT_EQ(pairs.size(), 1u);  // the link is no match
  EXPECT_EQ(pairs[0].Destination, u"X:\\windows\\system32\\DR\\drv\\x.sys");
  EXPECT_TRUE(log.has(1168, u"Cannot find any match files from"));
  EXPECT_TRUE(log.has(1168, u"Error when GetFilesFromFolder"));

  write_module_list(u"H=;");
  ASSERT_EQ(list.Open(med_dir), 0u);
  EXPECT_EQ(list.GetCopyFileList(pairs), 10u);
  std::vector<std::u16string> names;
  EXPECT_EQ(list.GetCopyFileNames(u"<VDDK>", names), 10u);
}
