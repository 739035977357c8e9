// The catalogue reader: what it takes, what it refuses whole, and a number
// the catalogue lacks.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "wizard_ui/resources.h"

namespace {

// Feeds catalogue texts to resources_c::parse and reads the entries back by number. A refused
// parse returns false, gives its reason through the second argument and leaves earlier entries in
// place. A lookup of a number that is not there gives an empty string or null and a log line.
TEST(Catalogue, StringsDialogsAndImagesByNumber) {
  ui::resources_c r;
  std::string why;
  // One text holds the tolerated forms: a byte order mark, both line endings, comments, indented
  // entries, escapes and a number given twice.
  ASSERT_TRUE(r.parse("\xEF\xBB\xBF# c\r\nSTRINGTABLE\n31 \"Wizard \\\"one\\\"\"\n  212 \"a\\nb\" # tail\n31 \"second\"\nEND\n"
                      "DIALOG 30015 \"Wait\"\nstatic 20075\nprogress 20081\nbutton 20090 \"Cancel\"\nEND\n"
                      "BITMAP 342 \"list.bmp\"\nICON 12 \"i.ico\"\n",
                      &why))
      << why;
  EXPECT_EQ(r.string(31), u"Wizard \"one\"");  // the first entry of a number stays
  EXPECT_EQ(r.string(212), u"a\nb");
  const ui::dialog_layout_s* d = r.dialog(30015);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->caption, u"Wait");
  ASSERT_EQ(d->items.size(), 3u);
  EXPECT_EQ(d->items[2].kind, ui::control_kind_e::button);
  EXPECT_EQ(d->items[2].text, u"Cancel");
  // The model keeps the layout's order, so index 1 is the progress control.
  const ui::control_model_c m = r.dialog_model(30015);
  EXPECT_EQ(m.controls()[1].id, 20081);
  EXPECT_EQ(r.bitmap(342), u"list.bmp");
  EXPECT_EQ(r.icon(12), u"i.ico");
}

TEST(Catalogue, AMissingNumberIsEmptyWithALevelZeroLine) {
  ui_test::captured_log_s log;
  ui::resources_c r;
  r.set_log(&log.log);
  ASSERT_TRUE(r.parse("STRINGTABLE\n1 \"x\"\nEND\n", nullptr));
  EXPECT_EQ(r.string(77), u"");
  EXPECT_TRUE(log.has(0, u"string 77"));
  EXPECT_EQ(r.dialog(5), nullptr);
  EXPECT_TRUE(log.has(0, u"dialog 5"));
  EXPECT_EQ(r.string(1), u"x");
}

TEST(Catalogue, ARefusedFileLeavesTheCatalogueAsItWas) {
  const struct {
    const char* text;
    // Only a part of the message, so its other words may change.
    const char* reason;
  } cases[] = {
      {"STRINGTABLE\n1 \"open\nEND\n", "quoted"},
      {"STRINGTABLE\n70000 \"big\"\nEND\n", "number"},
      {"STRINGTABLE\n1 \"x\"\n", "without END"},
      {"DIALOG 5\nwidget 1\nEND\n", "control kind"},
      {"MENU 5\n", "unknown keyword"},
      {"BITMAP 5\n", "quoted name"},
      {"STRINGTABLE\n1 \"\\q\"\nEND\n", "quoted"},
  };
  for (const auto& c : cases) {
    ui::resources_c r;
    // Entry 9 goes in first, to show that a refusal removes nothing.
    ASSERT_TRUE(r.parse("STRINGTABLE\n9 \"kept\"\nEND\n", nullptr));
    std::string why;
    EXPECT_FALSE(r.parse(c.text, &why)) << c.text;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << ": " << why;
    EXPECT_EQ(r.string(9), u"kept");
  }
  ui::resources_c r;
  std::string why;
  // Each text is one character over a limit; only the refusal is checked, not its reason.
  EXPECT_FALSE(r.parse(std::string(ui::max_line_chars + 1, 'x'), &why));
  EXPECT_FALSE(r.parse(std::string(ui::max_catalogue_bytes + 1, '#'), &why));
}

TEST(Catalogue, LibraryNamesStandForTheirCatalogueFiles) {
  EXPECT_EQ(ui::catalogue_file_name("recoverywizardRes.ENU.dll"), "recoverywizardRes.ENU.res");
  // The ending is replaced whatever its case; a name without it just gains .res.
  EXPECT_EQ(ui::catalogue_file_name("x.DLL"), "x.res");
  EXPECT_EQ(ui::catalogue_file_name("plain"), "plain.res");
}

}  // namespace
