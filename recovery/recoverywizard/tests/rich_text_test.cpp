// The mark-up of the wizard's formatted texts and clicks on its sections.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "recoverywizard/rich_text.h"

namespace {

using wizard::TextSection;

std::vector<TextSection> parse(const std::u16string& m, devinject::CDRLog* log = nullptr) {
  std::vector<TextSection> s;
  wizard::ParseStringToRichText(m, s, log);
  return s;
}

TEST(RichText, AttributesOfASection) {
  const auto s = parse(u"<t><TxtSec Bold=\"TRUE\" italic=\"yes\" link=\"true\" txtclr=\"0,128,255\" weight=\"700\" "
                       u"height=\"240\" cmd=\"50001\">Devices</TxtSec><other cmd=\"3\">x</other></t>");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Text, u"Devices");
  EXPECT_EQ(s[0].Bold, 1);
  EXPECT_EQ(s[0].Italic, 0);  // only "true"
  EXPECT_EQ(s[0].Link, 1);
  EXPECT_EQ(s[0].Color, 0xFF8000u);
  EXPECT_EQ(s[0].Weight, 700);
  EXPECT_EQ(s[0].Height, 240);
  EXPECT_EQ(s[0].Command, 50001);
}

TEST(RichText, ColourValues) {
  const struct {
    const char16_t* value;
    uint32_t colour;
  } cases[] = {{u"0,128,255", 0xFF8000}, {u"1,2", 0}, {u"300,x,1", 0x01002C}, {u"", 0}, {u"5", 0}};
  for (const auto& c : cases) {
    const auto s = parse(std::u16string(u"<t><txtsec txtclr=\"") + c.value + u"\">a</txtsec></t>");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Color, c.colour) << std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value));
  }
}

TEST(RichText, ALongColourIsIgnoredWithALine) {
  ui_test::captured_log_s log;
  const std::u16string value = u"0,128,255" + std::u16string(200, u' ');
  const auto s = parse(u"<t><txtsec txtclr=\"" + value + u"\">a</txtsec></t>", &log.log);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Color, 0u);
  EXPECT_TRUE(log.has(2, u"colour"));
}

TEST(RichText, TheCommandCarriesOverAndTheRestIsReset) {
  const auto s = parse(u"<t><txtsec link=\"true\" cmd=\"50000\" bold=\"true\">Log</txtsec><txtsec>plain</txtsec>"
                       u"<txtsec cmd=\"0\">none</txtsec></t>");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].Command, 50000);
  EXPECT_EQ(s[1].Link, 0);
  EXPECT_EQ(s[1].Bold, 0);
  EXPECT_EQ(s[2].Command, 0);
}

TEST(RichText, BrokenMarkUp) {
  // An unclosed section: its text, without its effects.
  auto s = parse(u"<t><txtsec bold=\"true\" cmd=\"7\">unclosed");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Text, u"unclosed");
  EXPECT_EQ(s[0], ([] {
              TextSection p;
              p.Text = u"unclosed";
              return p;
            })());
  EXPECT_TRUE(parse(u"").empty());
  EXPECT_TRUE(parse(u"no mark-up at all").empty());
  // A document type is not read: nothing of an entity reaches a section.
  EXPECT_TRUE(parse(u"<!DOCTYPE t [<!ENTITY e \"boom\">]><t><txtsec>&e;</txtsec></t>").empty());
  // Sections before a break stay.
  s = parse(u"<t><txtsec>one</txtsec><txtsec>two</t>");
  ASSERT_GE(s.size(), 1u);
  EXPECT_EQ(s[0].Text, u"one");
}

TEST(RichEdit, PositionsAndClicks) {
  ui::message_queue_c q;
  std::vector<uint64_t> commands;
  const ui::window_t owner = q.create_window([&](const ui::message_s& m) -> int64_t {
    if (m.msg == wizard::WM_RICHTEXT_COMMAND) commands.push_back(m.wparam);
    return 0;
  });
  ui::control_model_c model;
  wizard::CDRRichEdit edit(model, 30050, q, owner);
  edit.SetRichText(u"<t><txtsec cmd=\"50000\">ab</txtsec><txtsec cmd=\"50002\">cd</txtsec></t>");
  ASSERT_EQ(edit.sections().size(), 2u);
  EXPECT_EQ(edit.sections()[0].Start, 0);
  EXPECT_EQ(edit.sections()[0].End, 2);
  EXPECT_EQ(edit.sections()[1].Start, 2);
  EXPECT_EQ(edit.sections()[1].End, 4);
  EXPECT_EQ(model.text(30050), u"abcd");
  edit.OnClick(2);  // the boundary: the first section's
  edit.OnClick(3);
  edit.OnClick(99);
  EXPECT_EQ(commands, (std::vector<uint64_t>{50000, 50002}));
  // A section without a command that holds the position stops the search.
  std::vector<TextSection> s(2);
  s[0].Text = u"xy";
  s[1].Text = u"";
  s[1].Command = 50001;
  edit.SetSections(s);
  edit.OnClick(2);
  EXPECT_EQ(commands.size(), 2u);
  edit.SetRichText(nullptr);
  EXPECT_TRUE(edit.sections().empty());
  EXPECT_EQ(model.text(30050), u"");
  std::vector<TextSection> lb;
  wizard::AppendLineBreak(lb);
  ASSERT_EQ(lb.size(), 1u);
  EXPECT_EQ(lb[0].Text, u"\n");
  EXPECT_EQ(lb[0].Weight, -1);
}

}  // namespace
