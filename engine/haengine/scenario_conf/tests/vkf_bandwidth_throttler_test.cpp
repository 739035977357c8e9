#include "scenario_conf/vkf_bandwidth_throttler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sched_test_support.h"
#include "utl/stream.h"

namespace {

// Hours of the week whose limit is not 0, as "day:first-last=limit" runs.
std::vector<std::string> limited_runs(const bandwidth_throttler_c& t) {
  std::vector<std::string> out;
  for (uint32_t d = 0; d < 7; ++d) {
    uint32_t h = 0;
    while (h < 24) {
      const int32_t v = t.get_bandwidth_for_hour(d, h);
      uint32_t e = h;
      while (e + 1 < 24 && t.get_bandwidth_for_hour(d, e + 1) == v) ++e;
      if (v != 0)
        out.push_back(std::to_string(d) + ":" + std::to_string(h) + "-" + std::to_string(e) + "=" +
                      std::to_string(v));
      h = e + 1;
    }
  }
  return out;
}

// A throttler object holding the given children, inside a host.
class throttler_tree_c {
 public:
  explicit throttler_tree_c(const std::string& children) : _tree(new mixed_vkf_xml_tree_c()) {
    const std::string xml = "<?xml version=\"1.0\"?><object label=\"ReplNode\" id=\"5000\">"
                            "<object label=\"IOThrottler\" id=\"350\">" +
                            children + "</object></object>";
    EXPECT_TRUE(_tree->load_from_text(xml.c_str())) << xml;
  }
  vkf_item_c* object() const { return vkf_item_c::from(_tree->root()->first_child_item()); }
  mixed_vkf_xml_tree_c* tree() const { return _tree.get(); }

 private:
  std::unique_ptr<mixed_vkf_xml_tree_c> _tree;
};

std::string entry(const char* hour, const char* limit) {
  return std::string("<data label=\"") + hour + "\" val=\"" + limit + "\" type=\"Number\"/>";
}

std::string day(const char* label, const std::string& entries) {
  return std::string("<title label=\"") + label + "\">" + entries + "</title>";
}

TEST(vkf_bandwidth_throttler_test, reads_both_forms) {
  struct case_s {
    const char* name;
    std::string children;
    std::vector<std::string> expected;
    const char* trace;  // expected in the trace, or null
  };
  const case_s cases[] = {
      {"per day", day("0", entry("0", "100") + entry("12", "0")), {"0:0-11=100"}, nullptr},
      {"later days and overrides",
       day("2", entry("6", "50") + entry("20", "7")) + day("6", entry("23", "1")) + day("2", entry("22", "9")),
       {"2:6-19=50", "2:20-21=7", "2:22-23=9", "6:23-23=1"}, nullptr},
      {"day 7", day("7", entry("3", "5")), {}, "Unable to set bandwidth 5, for time segment [3, 23]"},
      {"hour 24", day("1", entry("24", "5")), {}, "Unable to set bandwidth 5, for time segment [24, 23]"},
      // An hour beyond 32 bits is refused, not taken as a low hour.
      {"huge hour", day("1", entry("4294967297", "5")), {}, "Unable to set bandwidth 5"},
      {"negative day", day("-1", entry("3", "5")), {}, "Unable to set bandwidth 5"},
      {"all days", entry("8", "512") + entry("18", "0"),
       {"0:8-17=512", "1:8-17=512", "2:8-17=512", "3:8-17=512", "4:8-17=512", "5:8-17=512", "6:8-17=512"},
       nullptr},
      {"entries without label or val are skipped",
       day("3", "<data val=\"5\"/><data label=\"4\"/>" + entry("5", "x") + entry("6", "-3")), {"3:6-23=-3"},
       nullptr},
      {"default object", entry("23", "0"), {}, nullptr},
      // These two are only noted at the debug level.
      {"no children", "", {}, nullptr},
      {"first child an object", "<object label=\"X\" id=\"1\"/>" + entry("1", "5"), {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    throttler_tree_c t(c.children);
    trace_capture_c trace;
    vkf_bandwidth_throttler_c b(t.object());
    trace.text();  // ends the capture before the checks report
    EXPECT_EQ(limited_runs(b), c.expected);
    if (c.trace) {
      EXPECT_TRUE(trace.holds(c.trace)) << trace.text();
    } else {
      EXPECT_FALSE(trace.holds("Unable to set bandwidth")) << trace.text();
    }
  }
  vkf_bandwidth_throttler_c none(nullptr);
  EXPECT_TRUE(limited_runs(none).empty());
}

TEST(vkf_bandwidth_throttler_test, written_table_reads_back_the_same) {
  bandwidth_throttler_c table;
  ASSERT_TRUE(table.set_bandwidth_for_time_segment(0, 0, 11, 100));
  ASSERT_TRUE(table.set_bandwidth_for_time_segment(3, 8, 17, 512));
  ASSERT_TRUE(table.set_bandwidth_for_time_segment(6, 23, 23, 2147483647));
  ASSERT_TRUE(table.set_bandwidth_for_time_segment(5, 1, 1, -1));

  throttler_tree_c t("");
  ASSERT_TRUE(vkf_bandwidth_throttler_c::write_bandwidth_table(table, t.object(), t.tree()));

  // Seven titles of 24 entries each, labelled by number, limits unsigned.
  uint32_t d = 0;
  for (const xml_item_c* title = t.object()->first_child_item(); title; title = title->next_sibling_item(), ++d) {
    SCOPED_TRACE(d);
    EXPECT_STREQ(title->name(), "title");
    EXPECT_EQ(title->attribute_text("label"), std::to_string(d));
    uint32_t h = 0;
    for (const xml_item_c* e = title->first_child_item(); e; e = e->next_sibling_item(), ++h) {
      EXPECT_STREQ(e->name(), "data");
      EXPECT_EQ(e->attribute_text("label"), std::to_string(h));
      EXPECT_STREQ(e->attribute_text("type"), "Number");
      EXPECT_EQ(e->attribute_text("val"), std::to_string(static_cast<uint32_t>(table.get_bandwidth_for_hour(d, h))));
    }
    EXPECT_EQ(h, 24u);
  }
  EXPECT_EQ(d, 7u);

  vkf_bandwidth_throttler_c back(t.object());
  EXPECT_TRUE(back == table) << testing::PrintToString(limited_runs(back));

  // The same through the text of the tree.
  utl_stream_c text;
  t.tree()->save_to_stream(text, true);
  mixed_vkf_xml_tree_c reloaded;
  ASSERT_TRUE(reloaded.load_from_text(text.c_str())) << text.c_str();
  vkf_bandwidth_throttler_c from_text(vkf_item_c::from(reloaded.root()->first_child_item()));
  EXPECT_TRUE(from_text == table);
}

TEST(vkf_bandwidth_throttler_test, writing_needs_an_item_and_a_tree) {
  bandwidth_throttler_c table;
  throttler_tree_c t("");
  EXPECT_FALSE(vkf_bandwidth_throttler_c::write_bandwidth_table(table, nullptr, t.tree()));
  EXPECT_FALSE(vkf_bandwidth_throttler_c::write_bandwidth_table(table, t.object(), nullptr));
  EXPECT_EQ(t.object()->first_child_item(), nullptr);
}

}  // namespace
