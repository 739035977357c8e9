// Rewind views: read from the journal's rewind-view items, written back as
// the undo list's event items.
#include "history/event_rewind_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Keeps the parsed tree alive as long as the view built from it; members are destroyed in reverse
// order, so the view goes first.
struct loaded_s {
  xml_tree_ct<xml_item_c> tree;
  std::unique_ptr<event_rewind_view_c> view;
  bool read = false;
};

// The view of one "<ev .../>" item, typed by its "e".
void load(loaded_s& l, const std::string& xml) {
  // A failed assertion leaves this helper but not the test that called it; read then stays false,
  // which is why the tests check it themselves.
  ASSERT_TRUE(l.tree.load_from_str(xml.c_str(), false, true)) << xml;
  const xml_item_c* item = l.tree.root();
  // The attribute is dereferenced unchecked, so an item used here must carry an "e".
  value_c e(*item->get_attribute("e"));
  l.view = event_rewind_view_c::create(e.as_uint());
  ASSERT_TRUE(l.view) << xml;
  l.read = l.view->init_from_xml(item);
}

std::string saved(const event_rewind_view_c& v) {
  xml_item_c out("event");
  EXPECT_TRUE(v.save_to_xml(&out));
  utl_stream_c s;
  return out.write_start_tag(s);
}

// The short input keys come back under long names, i as ID, n as Name, r as RDirID and t as Time,
// followed by the type's own keys.
TEST(RewindView, EveryTypeIsWrittenBackWithItsKeysInOrder) {
  const std::string common = R"(<event ID="5" Name="d/a.doc" AggrData="" Type=")";
  // AggrType 59 is the character code of ';', the value a view has when no aggregation was set.
  const std::string tail = R"(" RDirID="1" AggrType="59" Flags="2" Time="100")";
  struct case_s {
    const char* own_in;
    unsigned type;
    const char* own_out;
  };
  // Types 6 and 10 are given their keys in another order than they are written, which shows that
  // the output order is fixed. 4294967306 is 2^32 + 10, so offsets need 64 bits; type 22 also
  // takes a "w" beyond 32 bits, which type 2 refuses in the next test.
  const std::vector<case_s> cases = {
      {"", 0, ""},
      {"", 1, ""},
      {R"(o="4294967306" w="4096")", 2, R"( o="4294967306" w="4096")"},
      {R"(o="77")", 3, R"( o="77")"},
      {"", 4, ""},
      {"", 5, ""},
      {R"(s="d/b.doc" sr="3")", 6, R"( sr="3" s="d/b.doc")"},
      {R"(a="32")", 7, R"( a="32")"},
      {R"(f="4")", 8, R"( f="4")"},
      {R"(j="7" y="4")", 9, R"( j="7" y="4")"},
      {R"(s="cat" y="2" j="1")", 10, R"( j="1" y="2" s="cat")"},
      {R"(o="12")", 16, R"( o="12")"},
      {R"(o="13")", 17, R"( o="13")"},
      {R"(o="4294967296" w="8589934592")", 22, R"( o="4294967296" w="8589934592")"},
      {R"(s="d/link" sr="0")", 26, R"( sr="0" s="d/link")"},
  };
  for (const auto& c : cases) {
    loaded_s l;
    load(l, "<ev e=\"" + std::to_string(c.type) + R"(" i="5" t="100" r="1" n="d/a.doc" )" + c.own_in + "/>");
    ASSERT_TRUE(l.read) << c.type;
    EXPECT_EQ(l.view->type(), c.type);
    EXPECT_EQ(saved(*l.view), common + std::to_string(c.type) + tail + c.own_out + " />") << c.type;
  }
}

TEST(RewindView, MissingKeysGiveNoView) {
  // The first four items drop i, t, r and n in turn. The numeric ones sit one past the limit: 256
  // for a root that ends at 255, 4294967296 for a length that ends at 4294967295. A view is still
  // created for each item, and it is init_from_xml() that says no.
  const std::vector<std::string> items = {
      R"(<ev e="0" t="1" r="1" n="a"/>)",       R"(<ev e="0" i="1" r="1" n="a"/>)",
      R"(<ev e="0" i="1" t="1" n="a"/>)",       R"(<ev e="0" i="1" t="1" r="1"/>)",
      R"(<ev e="2" i="1" t="1" r="1" n="a" o="1"/>)",  // no length
      R"(<ev e="6" i="1" t="1" r="1" n="a" s="b"/>)",  // no second root
      R"(<ev e="0" i="1" t="1" r="256" n="a"/>)",      // root beyond 8 bits
      R"(<ev e="2" i="1" t="1" r="1" n="a" o="1" w="4294967296"/>)",  // length beyond 32 bits
      R"(<ev e="0" i="-1" t="1" r="1" n="a"/>)",
  };
  for (const auto& xml : items) {
    loaded_s l;
    load(l, xml);
    EXPECT_FALSE(l.read) << xml;
  }
}

TEST(RewindView, DirectoryFlagAndWideValues) {
  struct case_s {
    const char* d;
    bool dir;
  };
  for (const case_s c : {case_s{R"(d="True")", true}, {R"(d="true")", true}, {R"(d="False")", false}, {"", false}}) {
    loaded_s l;
    // Id, time and root are at their largest accepted values here, so a narrower type or a signed
    // conversion would show up.
    load(l, std::string(R"(<ev e="5" i="18446744073709551615" t="4294967295" r="255" n="/abs" )") + c.d + "/>");
    ASSERT_TRUE(l.read) << c.d;
    EXPECT_EQ(l.view->is_dir(), c.dir) << c.d;
    // A directory adds 0x10 to the 0x02 that a fresh view of this type has: 0x12.
    EXPECT_EQ(l.view->flags(), c.dir ? 0x12 : 0x02);
    EXPECT_EQ(l.view->id(), 18446744073709551615ull);
    EXPECT_NE(saved(*l.view).find(R"(ID="18446744073709551615")"), std::string::npos);
    EXPECT_NE(saved(*l.view).find(R"(Time="4294967295")"), std::string::npos);
  }
}

TEST(RewindView, AggregationAndFlags) {
  loaded_s l;
  load(l, R"(<ev e="6" i="1" t="1" r="1" n="a" sr="2" s="b"/>)");
  ASSERT_TRUE(l.read);
  EXPECT_STREQ(l.view->second_name(), "b");
  EXPECT_EQ(l.view->aggr_data(), nullptr);
  l.view->clear_aggr_info();
  EXPECT_EQ(l.view->aggr_type(), ';');
  l.view->set_aggr_type('+');
  l.view->set_aggr_data("Storage Group 01 (E01)");
  // The delimiter x is needed because the text itself contains )" and would end a plain raw string
  // early.
  EXPECT_NE(saved(*l.view).find(R"x(AggrData="Storage Group 01 (E01)")x"), std::string::npos);
  l.view->clear_aggr_info();
  EXPECT_EQ(l.view->aggr_data(), nullptr);
  EXPECT_EQ(l.view->aggr_type(), ';');
  l.view->set_flags(0xFF);
  l.view->reset_filter_flags();
  // Out of 0xFF the reset keeps 0x80, 0x10 and 0x02, together 0x92; clearing 0x10 afterwards
  // leaves 0x82.
  EXPECT_EQ(l.view->flags(), 0x92);
  l.view->clear_flags(0x10);
  EXPECT_EQ(l.view->flags(), 0x82);
  // Numbers without a view class give null, so callers of create() have to test the result.
  for (unsigned t : {11u, 12u, 18u, 27u, 30u, 255u}) EXPECT_FALSE(event_rewind_view_c::create(t)) << t;
}

}  // namespace
