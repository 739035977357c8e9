// The command line's pairing and check, and the rich-text control.
#include <algorithm>
#include <fstream>

#include "mediabuilder/cmd_line.h"
#include "mediabuilder/rich_text.h"
#include "mediabuilder_fixture.h"

namespace {

using namespace mediabuilder_test;
using mediabuilder::CMBLDCmdLine;

// Lets the tables hold plain UTF-8 literals, while the parser takes UTF-16 arguments.
std::vector<std::u16string> args_of(std::initializer_list<const char*> a) {
  std::vector<std::u16string> out;
  for (const char* s : a) out.push_back(plat::utf8_to_utf16(s));
  return out;
}

struct parse_case_s {
  const char* name;
  std::initializer_list<const char*> args;
  // The values expected after Parse. A kit of 2 is the ADK and also the result when no /a is
  // given; 1 is the AIK.
  int help, platform, language, kit;
  const char* full_path;
};

// The first switch goes with the first value, the second with the second, wherever they stand: in
// "/pf /d 3 path" the platform is 3 and /d gets the path. With two switches and one value nothing
// is taken. Help is left out of the pairing, but an unknown switch uses up its value, so "/zz 1
// /pf 2" gives platform 2.
TEST(BuilderCmdLine, PairsSwitchesAndValuesByPosition) {
  const parse_case_s cases[] = {
      {"both platforms, E and J", {"/pf", "3", "/d", "D:\\iso\\pe.iso", "/l", "EJ"}, 0, 3, 65, 2, "D:\\iso\\pe.iso"},
      {"interleaved", {"/pf", "/d", "3", "D:\\iso\\pe.iso"}, 0, 3, 0, 2, "D:\\iso\\pe.iso"},
      {"two switches, one value", {"/pf", "3", "/d"}, 0, 0, 0, 2, ""},
      {"help among the rest", {"/pf", "3", "-?", "/d", "x\\y"}, 1, 3, 0, 2, "x\\y"},
      {"help alone", {"/?"}, 1, 0, 0, 2, ""},
      {"AIK", {"/a", "I", "/pf", "1"}, 0, 1, 0, 1, ""},
      {"AIK lower case", {"-A", "i"}, 0, 0, 0, 1, ""},
      {"ADK by any other text", {"/a", "adk"}, 0, 0, 0, 2, ""},
      {"platform 4 is 0", {"/pf", "4"}, 0, 0, 0, 2, ""},
      {"no known letter", {"/l", "xyz"}, 0, 0, 0, 2, ""},
      {"letters add up", {"/l", "e", "/l", "s", "/L", "Cq"}, 0, 0, 1 + 256 + 2, 2, ""},
      {"later value replaces", {"/pf", "1", "/pf", "2"}, 0, 2, 0, 2, ""},
      {"values only", {"3", "4"}, 0, 0, 0, 2, ""},
      {"unknown switch ignored", {"/zz", "1", "/pf", "2"}, 0, 2, 0, 2, ""},
  };
  for (const parse_case_s& c : cases) {
    SCOPED_TRACE(c.name);
    CMBLDCmdLine cl;
    cl.Parse(args_of(c.args));
    EXPECT_EQ(cl.bShowHelp, c.help);
    EXPECT_EQ(cl.Platform, c.platform);
    // Languages are bits that add up over repeated switches: "EJ" is 1 + 64 = 65, and "e", "s" and
    // "Cq" together give 1 + 256 + 2 = 259, the q adding nothing.
    EXPECT_EQ(cl.Language, c.language);
    EXPECT_EQ(cl.UseADKAIKVersion, c.kit);
    EXPECT_EQ(plat::utf16_to_utf8(cl.strImgFullPath), c.full_path);
    // No row has a switch that would set it, so it must stay at 0.
    EXPECT_EQ(cl.bUSBStick, 0);
  }
}

TEST(BuilderCmdLine, TooManyOrTooLongArgumentsTakeNoEffect) {
  std::vector<std::u16string> many;
  // 80 arguments, every pair valid by itself: the whole line is refused, not cut to the part that
  // fits.
  for (int i = 0; i < 40; ++i) many.insert(many.end(), {u"/pf", u"3"});
  CMBLDCmdLine a;
  a.Parse(many);
  EXPECT_EQ(a.Platform, 0);
  CMBLDCmdLine b;
  // One argument that is too long also undoes the valid pair before it, so the platform stays 0.
  b.Parse({u"/pf", u"3", u"/d", std::u16string(2000, u'x')});
  EXPECT_EQ(b.Platform, 0);
  EXPECT_TRUE(b.strImgFullPath.empty());
}

// Compares whole lines; a message that merely contains the text does not count.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct check_case_s {
  const char* name;
  std::initializer_list<const char*> args;
  int result;
  const char* line;  // the last line logged
};

// Each rejected row passes the checks before the one it is named for, so the last logged line
// tells which check stopped it. In the first row the unpaired /d makes Parse drop everything,
// which the check then reports as platform 0.
TEST(BuilderCmdLine, CheckRejectsWithItsLineAndCompletesTheRest) {
  const std::string log = use_test_log();
  plat::make_dirs(host_c("have"));
  // The file for the "existing file" row. Its folder also serves the rows that need a destination
  // folder already there.
  std::ofstream(host_c("have/old.iso")) << "x";
  const check_case_s cases[] = {
      {"platform 0", {"/pf", "3", "/d"}, 0, "CmdLineCheck -- Input Platform is 0, invalid one!! Exit..."},
      {"no destination", {"/pf", "2"}, 0, "CmdLineCheck -- Image destination path is empty, Exit..."},
      {"existing file",
       {"/pf", "1", "/d", "C:\\have\\old.iso"},
       0,
       "CmdLineCheck -- Image destination image has existed(C:\\have\\old.iso), should remove manually, Exit..."},
      {"no backslash", {"/pf", "1", "/d", "pe.iso"}, 0, "CmdLineCheck -- Image destination full path invalid (pe.iso), exit..."},
      {"a folder without a name", {"/pf", "1", "/d", "C:\\gone\\"}, 0,
       "CmdLineCheck -- Image destination full path invalid (C:\\gone\\), exit..."},
      {"two levels missing",
       {"/pf", "1", "/d", "C:\\no\\such\\pe.iso"},
       0,
       "CmdLineCheck -- Try to create Image destination path fail(C:\\no\\such), Exit..."},
      {"missing configuration file",
       {"/pf", "1", "/d", "C:\\have\\new.iso", "/c", "C:\\none.cfg"},
       0,
       "CmdLineCheck -- input BMR automatic file do not exist(C:\\none.cfg), Exit..."},
      {"ADK", {"/pf", "3", "/d", "C:\\made\\pe.iso", "/l", "EJ"}, 1, "CmdLineCheck -- Input using Windows ADK for Windows 8."},
      {"AIK", {"/pf", "3", "/d", "C:\\have\\pe.iso", "/a", "I", "/b", "C:\\q5q"}, 1,
       "CmdLineCheck -- Input using Windows AIK for Windows 7."},
  };
  mediabuilder::CInstallInfo install;
  for (const check_case_s& c : cases) {
    SCOPED_TRACE(c.name);
    ::truncate(log.c_str(), 0);
    // A new object for each row, so that no value is left over from the row before.
    CMBLDCmdLine cl;
    cl.Parse(args_of(c.args));
    EXPECT_EQ(cl.CmdLineCheck(install), c.result);
    const std::vector<std::string> m = messages(log);
    // Stops here on an empty log, since back() on an empty vector is undefined.
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), c.line);
    // The opening line and the row of 61 plus signs are expected from accepted and rejected
    // command lines alike.
    EXPECT_TRUE(has(m, "CmdLineCheck -- Begin..."));
    EXPECT_TRUE(has(m, std::string(61, '+')));
  }
  struct stat st {};
  EXPECT_EQ(::stat(host_c("made").c_str(), &st), 0) << "one missing level is made";
  // For C:\no\such two levels are missing, and not even the first may be left behind.
  EXPECT_NE(::stat(host_c("no").c_str(), &st), 0);
  EXPECT_NE(::stat(host_c("have/old.iso").c_str(), &st), -1) << "never overwritten";
}

TEST(BuilderCmdLine, CheckSplitsThePathAndAddsEnglishAndTheLocalLanguage) {
  const std::string log = use_test_log();
  // Sets the locale for this test and puts the old value back in the destructor, which also runs
  // when an ASSERT leaves the test early.
  struct env_s {
    std::string old;
    bool had = std::getenv("LC_ALL") != nullptr;
    env_s() {
      // Copied into a string because setenv may invalidate the pointer that getenv returned.
      if (had) old = std::getenv("LC_ALL");
      ::setenv("LC_ALL", "ja_JP.UTF-8", 1);
    }
    ~env_s() { had ? (void)::setenv("LC_ALL", old.c_str(), 1) : (void)::unsetenv("LC_ALL"); }
  } env;
  CMBLDCmdLine cl;
  cl.Parse(args_of({"/pf", "3", "/d", "C:\\iso\\pe.iso", "/l", "q"}));
  mediabuilder::CInstallInfo install;
  ASSERT_EQ(cl.CmdLineCheck(install), 1);
  // The path is split at its last backslash, which itself belongs to neither part.
  EXPECT_EQ(plat::utf16_to_utf8(cl.strImgName), "pe.iso");
  EXPECT_EQ(plat::utf16_to_utf8(cl.strImgDstPath), "C:\\iso");
  // "q" is no known letter, so nothing was chosen by the user: 1 is the English that is added and
  // 64 the Japanese of the locale set above.
  EXPECT_EQ(cl.Language, 1 + 64);
  EXPECT_TRUE(has(messages(log), "CmdLineCheck -- Integrate current system Japan language(0x0411)..."));
}

// The rich-text control.
using mediabuilder::TextSection;

// The start value 0x77 shows a refusal, which leaves the colour untouched. Red is the lowest byte,
// so "1,2,3" is 0x030201. Each part keeps its low eight bits: 300 becomes 0x2C, -1 becomes 0xFF,
// and "x" counts as 0. The last two rows mark the length limit: 5 + 123 = 128 characters are
// refused, 5 + 122 = 127 are taken.
TEST(BuilderRichText, TextColorAndItsRefusals) {
  struct {
    std::u16string text;
    uint32_t want;
  } cases[] = {
      {u"300,0,0", 0x2C},
      {u"1,2", 0x77},
      {u"", 0x77},
      {u"1,2,3", 0x030201},
      {u" 255 , -1,x", 0x00FFFF},
      {std::u16string(u"1,2,3") + std::u16string(123, u' '), 0x77},
      {std::u16string(u"1,2,3") + std::u16string(122, u' '), 0x030201},
  };
  for (const auto& c : cases) {
    uint32_t colour = 0x77;
    mediabuilder::ParseTextColor(c.text, &colour);
    EXPECT_EQ(colour, c.want) << plat::utf16_to_utf8(c.text);
  }
}

TEST(BuilderRichText, MarkupSections) {
  std::vector<TextSection> s;
  mediabuilder::ParseStringToRichText(
      u"<doc><TXTSEC Bold=\"TRUE\" x:italic=\"true\" xmlns:x=\"u\" cmd=\"5\" txtclr=\"0,0,255\" weight=\"700\" "
      u"height=\" 240\">one</TXTSEC><p>lost</p><txtsec bold=\"yes\" link=\"true\">a<b>b</b></txtsec>"
      u"<txtsec>\n</txtsec><txtsec/><txtsec cmd=\"x\">"
      u"<![CDATA[c]]></txtsec><txtsec>open",
      &s);
  // Six sections are opened, but the self-closing one and the one without an end tag give no
  // entry. Text outside a section, as in the p element, is dropped.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].text, u"one");
  EXPECT_EQ(s[0].bold, 1);
  // Tag and attribute names match in either case, and the x: prefix is ignored.
  EXPECT_EQ(s[0].italic, 1);
  EXPECT_EQ(s[0].command, 5);
  // "0,0,255" is pure blue, which lands in the highest of the three bytes.
  EXPECT_EQ(s[0].colour, 0xFF0000u);
  EXPECT_EQ(s[0].weight, 700);
  EXPECT_EQ(s[0].height, 240);
  EXPECT_EQ(s[1].text, u"b") << "the last text node before the end tag";
  // Only the word true, in either case, switches a flag on; "yes" does not.
  EXPECT_EQ(s[1].bold, 0);
  EXPECT_EQ(s[1].link, 1);
  EXPECT_EQ(s[1].command, 5) << "carried from the section before";
  // Unlike the command, the weight is not carried over from the first section; -1 means that none
  // was given.
  EXPECT_EQ(s[1].weight, -1);
  EXPECT_EQ(s[2].text, u"") << "white space does not count";
  EXPECT_EQ(s[3].text, u"") << "nor CDATA";
  // cmd="x" is present but not a number, so it gives 0 and ends the carrying over of 5.
  EXPECT_EQ(s[3].command, 0);
}

TEST(BuilderRichText, LinkHitTestSendsTheSectionsCommand) {
  ui::message_queue_c q;
  std::vector<uint64_t> got;
  // The handler writes to got by reference, so the window is destroyed at the end of the test
  // while got still exists.
  const ui::window_t owner = q.create_window([&](const ui::message_s& m) {
    if (m.msg == mediabuilder::WM_RICHTEXT_CMD) got.push_back(m.wparam);
    return 0;
  });
  ui::control_model_c model;
  mediabuilder::CDRRichEdit edit(model, 2002);
  edit.SetOwner(&q, owner);
  TextSection plain, link, after;
  plain.text = u"abc";
  plain.command = 1001;
  link.text = u"link";
  link.link = 1;
  link.command = 1002;
  after.text = u"zz";
  edit.SetTextSections({plain, link, after});
  EXPECT_EQ(model.text(2002), u"abclinkzz");
  // The sections lie end to end: plain covers 0 to 3, link 3 to 7 and after 7 to 9.
  ASSERT_EQ(edit.Sections()[1].start, 3);
  ASSERT_EQ(edit.Sections()[1].end, 7);
  // A position belongs to a section when it is greater than the start and at most the end, so 7 is
  // still the link and 3 is still the plain text.
  EXPECT_EQ(edit.OnClick(7), 1002) << "the character after the link still belongs to it";
  EXPECT_EQ(edit.OnClick(3), 1001) << "the link's first character goes to the section before";
  // Position 8 lies in the last section, which has no command, and 99 lies behind the text. Both
  // give 0 and send nothing.
  EXPECT_EQ(edit.OnClick(8), 0);
  EXPECT_EQ(edit.OnClick(99), 0);
  // The plain section's command is sent too, although it is no link: the command number decides,
  // not the link flag.
  EXPECT_EQ(got, (std::vector<uint64_t>{1002, 1001}));

  mediabuilder::char_format_s blue;
  blue.colour = 0xFF0000;
  edit.SetDefaultFormat(blue);
  TextSection heavy;
  heavy.text = u"h";
  heavy.weight = 700;
  heavy.height = 240;
  edit.SetTextSections({heavy, TextSection{}});
  const auto& f = edit.Formats();
  // One format for each section, even for the second one, whose text is empty.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].format.weight, 700);
  EXPECT_EQ(f[0].format.height, 240);
  EXPECT_EQ(f[0].format.colour, 0u) << "colour 0 is black, not the default blue";
  EXPECT_EQ(f[0].format.effects & mediabuilder::CFE_AUTOCOLOR, 0u);
  EXPECT_EQ(f[1].format.weight, 400);

  edit.SetTextSections({});
  EXPECT_EQ(model.text(2002), u"");
  EXPECT_EQ(edit.OnClick(0), 0);
  // Still the two messages from before: a click into an empty control sends none.
  EXPECT_EQ(got.size(), 2u);
  q.destroy_window(owner);
}

}  // namespace
