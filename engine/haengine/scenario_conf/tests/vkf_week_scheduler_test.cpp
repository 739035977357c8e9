/*
 * Checks a week schedule that is bound to an object in an XML tree: constructing it reads weekday
 * points and excluded dates from the object's children, and assigning to it writes them back. The
 * tests build small trees from text, bind a schedule to the root's first child, and compare either
 * the points read or the child elements left after an assignment. Bad input is expected to be
 * skipped with a trace message while the good entries around it are kept. The tree owns the items,
 * so it has to outlive the schedule bound to them.
 */
#include "scenario_conf/vkf_week_scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sched_test_support.h"
#include "utl/stream.h"
#include "week_test_support.h"

namespace {

using namespace week_test;

// A host's schedule object with the given weekday entries and excluded-date
// entries (each a list of attributes such as label="Mon" val="8:00").
std::string schedule_xml(const std::string& days, const std::string& dates) {
  // Positions matter: the schedule object is the root's first child, with the weekdays as its
  // first child and the excluded dates as its second, and the tests walk to them in that way. The
  // "After" element lets a test see that rewriting the object leaves its neighbour alone.
  return "<?xml version=\"1.0\"?>"
         "<object label=\"ReplNode\" id=\"5000\">"
         "<object label=\"SchedulerAR\" id=\"400\">"
         "<title label=\"WeekDays\">" +
         days +
         "</title>"
         "<data label=\"ExcludeDates\" val=\"Date\" type=\"MultiEntry\">" +
         dates +
         "</data>"
         "</object>"
         "<data label=\"After\" val=\"1\" type=\"Number\"/>"
         "</object>";
}

std::string day_entry(const char* label, const char* val) {
  return std::string("<data label=\"") + label + "\" val=\"" + val + "\" type=\"Text\"/>";
}

class vkf_schedule_tree_c {
 public:
  explicit vkf_schedule_tree_c(const std::string& xml) : _tree(new mixed_vkf_xml_tree_c()) {
    // EXPECT is used because the ASSERT macros return from the function and can't be used in a
    // constructor. A failed load is reported with the XML, but the test goes on.
    EXPECT_TRUE(_tree->load_from_text(xml.c_str())) << xml;
  }
  // The first child of the root: the schedule object.
  vkf_item_c* object() const { return vkf_item_c::from(_tree->root()->first_child_item()); }
  // Both accessors give borrowed pointers, valid only while this holder lives.
  mixed_vkf_xml_tree_c* tree() const { return _tree.get(); }

 private:
  std::unique_ptr<mixed_vkf_xml_tree_c> _tree;
};

// The points of a schedule as "Mon:8:00", in order.
std::vector<std::string> points(const week_scheduler_c& s) {
  std::vector<std::string> out;
  // The argument 7 asks for the points of the whole week, so the count can serve as the limit for
  // get_time.
  for (uint64_t i = 0; i < s.time_count(7); ++i) out.push_back(s.get_time(i).as_string());
  return out;
}

// "label=val type" of each child of an element.
std::vector<std::string> entries(const xml_item_c* holder) {
  std::vector<std::string> out;
  for (const xml_item_c* c = holder->first_child_item(); c; c = c->next_sibling_item()) {
    auto text = [&](const char* name) {
      const char* t = c->attribute_text(name);
      return std::string(t ? t : "<none>");
    };
    out.push_back(text("label") + "=" + text("val") + " " + text("type"));
  }
  return out;
}

TEST(vkf_week_scheduler_test, reads_weekday_points_and_traces_bad_tokens) {
  struct case_s {
    const char* label;
    const char* val;
    std::vector<std::string> expected;
    const char* trace;  // expected in the trace, or null for no trace
  };
  // A bad token costs only itself: the first row drops 25:00, keeps the other three and sorts
  // them, so 7:5:9 comes first. 4294967304 is 2^32 + 8 and would pass as hour 8 if it were cut to
  // 32 bits. Blank tokens are skipped without a trace. Day names match in any case, but "monday"
  // is not accepted for "Mon".
  const case_s cases[] = {
      {"Mon", "8:00, 12:30,25:00,7:5:9", {"Mon:7:05:09", "Mon:8:00", "Mon:12:30"},
       "Invalid token \"25:00\" is found under WeekDays node for Scheduler"},
      {"Mon", "8:00x", {}, "Invalid token \"8:00x\" is found under WeekDays node for Scheduler"},
      {"Mon", "8", {}, "Invalid token \"8\" is found under WeekDays node for Scheduler"},
      {"Mon", "7:60", {}, "Invalid token \"7:60\""},
      {"Mon", "7:05:60", {}, "Invalid token \"7:05:60\""},
      {"Mon", "-1:00", {}, "Invalid token \"-1:00\""},
      {"Mon", "4294967304:00", {}, "Invalid token \"4294967304:00\""},
      {"Mon", "1:2:3:4", {}, "Invalid token \"1:2:3:4\""},
      {"Mon", "", {}, nullptr},
      {"Mon", " , ,23:59:59 ,", {"Mon:23:59:59"}, nullptr},
      {"Sat", "23:59:59", {"Sat:23:59:59"}, nullptr},
      {"MON", "9:00", {"Mon:9:00"}, nullptr},
      {"monday", "9:00", {}, "Inconsistent field \"monday\" is found under WeekDays node for Scheduler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " = " + c.val);
    vkf_schedule_tree_c t(schedule_xml(day_entry(c.label, c.val), ""));
    trace_capture_c trace;
    vkf_week_scheduler_c s(t.object());
    trace.text();  // ends the capture before the checks report
    EXPECT_EQ(points(s), c.expected);
    EXPECT_EQ(s.exclude_date_count(), 0u);
    if (c.trace) {
      EXPECT_TRUE(trace.holds(c.trace)) << trace.text();
    } else {
      // Looks for the scheduler's own messages instead of an empty trace, so output from elsewhere
      // doesn't fail the row.
      EXPECT_EQ(trace.text().find("Scheduler"), std::string::npos) << trace.text();
    }
  }
}

TEST(vkf_week_scheduler_test, reads_excluded_dates_and_skips_bad_entries) {
  // Holds one good point beside a weekday entry without a value, then four dates: two good ones in
  // reverse order, one without a value, and 29 Feb 2011, which doesn't exist because 2011 is not a
  // leap year.
  vkf_schedule_tree_c t(schedule_xml(day_entry("Sun", "0:00") + "<data label=\"Mon\" type=\"Text\"/>",
                                     "<data label=\"ExcludeDate\" val=\"24 Dec ANY\" type=\"Date\"/>"
                                     "<data label=\"ExcludeDate\" val=\"29 Feb 2011\" type=\"Date\"/>"
                                     "<data label=\"ExcludeDate\" type=\"Date\"/>"
                                     "<data label=\"ExcludeDate\" val=\"1 Jan 2030\" type=\"Date\"/>"));
  trace_capture_c trace;
  vkf_week_scheduler_c s(t.object());
  trace.text();
  EXPECT_EQ(points(s), std::vector<std::string>{"Sun:0:00"});
  // Kept in date order, ANY after every year.
  ASSERT_EQ(s.exclude_date_count(), 2u);
  EXPECT_EQ(s.get_exclude_date(0).as_string(), "1 Jan 2030");
  EXPECT_EQ(s.get_exclude_date(1).as_string(), "24 Dec ANY");
  // The same wording is used for both holders, so the node name in the message is what tells the
  // two bad entries apart.
  EXPECT_TRUE(trace.holds("Bad entry is found under WeekDays node for Scheduler")) << trace.text();
  EXPECT_TRUE(trace.holds("Invalid field \"29 Feb 2011\" is found under ExcludeDates node for Scheduler"));
  EXPECT_TRUE(trace.holds("Bad entry is found under ExcludeDates node for Scheduler"));
}

TEST(vkf_week_scheduler_test, missing_and_superfluous_children) {
  struct case_s {
    const char* object;
    std::vector<std::string> expected;
    std::vector<const char*> traced;
    std::vector<const char*> not_traced;
  };
  // Without WeekDays the reading stops there, so the absent ExcludeDates is not reported as well.
  // Without ExcludeDates, or with a third child, the weekday points are still kept and one message
  // is traced.
  const case_s cases[] = {
      {"<object label=\"S\" id=\"400\"/>", {}, {"Unable to find \"WeekDays\" entry for Scheduler"},
       {"ExcludeDates", "superfluous"}},
      {"<object label=\"S\" id=\"400\"><title label=\"WeekDays\"><data label=\"Tue\" val=\"1:00\"/></title></object>",
       {"Tue:1:00"}, {"Unable to find \"ExcludeDates\" entry for Scheduler"}, {"WeekDays\" entry", "superfluous"}},
      {"<object label=\"S\" id=\"400\"><title label=\"WeekDays\"><data label=\"Tue\" val=\"1:00\"/></title>"
       "<data label=\"ExcludeDates\" val=\"Date\"/><data label=\"Extra\"/></object>",
       {"Tue:1:00"}, {"Found superfluous \"data\" entry of Scheduler"}, {"Unable to find"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    vkf_schedule_tree_c t(std::string("<?xml version=\"1.0\"?><object label=\"R\">") + c.object + "</object>");
    trace_capture_c trace;
    vkf_week_scheduler_c s(t.object());
    trace.text();
    EXPECT_EQ(points(s), c.expected);
    EXPECT_EQ(s.exclude_date_count(), 0u);
    for (const char* m : c.traced) EXPECT_TRUE(trace.holds(m)) << m << "\n" << trace.text();
    for (const char* m : c.not_traced) EXPECT_FALSE(trace.holds(m)) << m << "\n" << trace.text();
  }
  // A null object is allowed and gives a schedule without points.
  vkf_week_scheduler_c none(nullptr);
  EXPECT_FALSE(none.has_time_table());
}

TEST(vkf_week_scheduler_test, assignment_rewrites_the_object) {
  // Old entries (including one for a day that is no longer scheduled) go.
  vkf_schedule_tree_c t(schedule_xml(day_entry("Sun", "1:00") + day_entry("Mon", "2:00"),
                                     "<data label=\"ExcludeDate\" val=\"1 Jan ANY\" type=\"Date\"/>"));
  week_scheduler_c wanted;
  // The arguments run second, minute, hour, day. The later time is added first, so the output must
  // show that points are sorted: 7:05:09 before 8:00.
  wanted.add_time(day_s(0, 0, 8, Mon));
  wanted.add_time(day_s(9, 5, 7, Mon));
  wanted.add_exclude_date(date("24 Dec ANY"));
  {
    // The inner scope destroys the schedule before the tree is examined, which proves that the
    // assignment itself wrote the entries.
    vkf_week_scheduler_c s(t.object());
    s = wanted;
    EXPECT_TRUE(s == wanted);
  }
  // The binding is gone; the tree keeps what it wrote.
  vkf_item_c* object = t.object();
  // All seven days are written, Sunday first, with an empty value for a day without points. That
  // is how the old 1:00 on Sunday disappears. Points of one day are joined by a comma without a
  // blank.
  EXPECT_EQ(entries(object->first_child_item()),
            (std::vector<std::string>{"Sun= Text", "Mon=7:05:09,8:00 Text", "Tue= Text", "Wed= Text",
                                      "Thu= Text", "Fri= Text", "Sat= Text"}));
  EXPECT_EQ(entries(object->first_child_item()->next_sibling_item()),
            std::vector<std::string>{"ExcludeDate=24 Dec ANY Date"});
  // What follows the object in the tree is untouched.
  EXPECT_STREQ(object->next_sibling_item()->attribute_text("label"), "After");

  // Reading the written form back must give an equal schedule, so the writer may only produce what
  // the reader accepts.
  vkf_week_scheduler_c again(object);
  EXPECT_TRUE(again == wanted);
  EXPECT_EQ(points(again), (std::vector<std::string>{"Mon:7:05:09", "Mon:8:00"}));
}

TEST(vkf_week_scheduler_test, excluded_date_labels) {
  struct case_s {
    const char* holder;  // attributes of the excluded-dates item
    const char* expected;
  };
  // The entry label comes from the holder's label: a final "s" is cut, so "Holidays" gives
  // "Holiday", and "Skip" is taken as it is. An empty or missing label gives "ExclDate".
  const case_s cases[] = {
      {"label=\"ExcludeDates\" val=\"Date\"", "ExcludeDate=25 Dec 2010 Date"},
      {"label=\"Holidays\" val=\"Date\"", "Holiday=25 Dec 2010 Date"},
      {"label=\"Skip\" val=\"Date\"", "Skip=25 Dec 2010 Date"},
      {"label=\"\" val=\"Date\"", "ExclDate=25 Dec 2010 Date"},
      {"val=\"Date\"", "ExclDate=25 Dec 2010 Date"},
  };
  week_scheduler_c wanted;
  wanted.add_exclude_date(date("25 Dec 2010"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    vkf_schedule_tree_c t(std::string("<?xml version=\"1.0\"?><object label=\"R\"><object label=\"S\" id=\"400\">"
                                      "<title label=\"WeekDays\"/><data ") +
                          c.holder + "/></object></object>");
    vkf_week_scheduler_c s(t.object());
    s = wanted;
    // The whole list is compared, so exactly one entry may have been written for the one date.
    EXPECT_EQ(entries(t.object()->first_child_item()->next_sibling_item()), std::vector<std::string>{c.expected});
  }
}

TEST(vkf_week_scheduler_test, assignment_without_children_changes_only_the_schedule) {
  vkf_schedule_tree_c t("<?xml version=\"1.0\"?><object label=\"R\"><object label=\"S\" id=\"400\"/></object>");
  week_scheduler_c wanted;
  wanted.add_time(day_s(0, 30, 8, Mon));
  vkf_week_scheduler_c s(t.object());
  // Assignment fills existing holders but doesn't create them: the schedule in memory takes the
  // new point while the object stays without children.
  s = wanted;
  EXPECT_TRUE(s == wanted);
  EXPECT_EQ(t.object()->first_child_item(), nullptr);
}

}  // namespace
