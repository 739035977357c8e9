/*
 * Checks how a scenario configuration handles the objects kept under "External", the weekly
 * schedules and the bandwidth throttlers. The helpers assemble a scenario as XML text, the fixture
 * loads it, and the tests change it through the configuration and look at the result through its
 * getters or in the text it writes back. Generic objects are cached inside the configuration, so
 * the order of look-up, replacement, removal and copying within a test matters. Schedules are
 * addressed by table row and host, where host 0 means the scenario itself, while throttlers are
 * addressed by host alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/week_scheduler.h"
#include "scenario_test_support.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"

namespace {

using namespace scenario_test;
using day_s = week_scheduler_c::day_s;


// The object rows of the schedules on top of the shared ones.
class schedule_tables_c : public tables_double_c {
 public:
  // The labels returned here are the ones the schedule tests expect in the XML and in the trace
  // messages. A row that is not listed falls through to the shared tables, so the rest of the
  // fixture keeps working.
  const char* object_label(uint32_t row) const override {
    switch (row) {
      case 22: return "SchedulerReplMode";
      case 43: return "SuspendScheduler";
      case 47: return "SchedulerAR";
      case 53: return "SchedulerSysState";
      case 54: return "SchedulerDBBM";
      default: return tables_double_c::object_label(row);
    }
  }
};

// The day becomes the label and the time the value of one entry under "WeekDays"; "ExcludeDates"
// is a list without entries. With "Tue" and "6:30" the schedule is read back as day_s(0, 30, 6,
// 2): minute 30, hour 6, weekday 2, with Monday as 1.
std::string schedule(const char* label, const char* id, const char* day, const char* time) {
  return std::string("<object label=\"") + label + "\" id=\"" + id + "\"><title label=\"WeekDays\">" +
         "<data label=\"" + day + "\" val=\"" + time + "\" type=\"Text\"/></title>"
         "<data label=\"ExcludeDates\" val=\"Date\" type=\"MultiEntry\"/></object>";
}

// The id 6799 has to agree with db_conf_c::object_id, by which the tests look the object up. The
// inner data element becomes the root of the object's own tree, which is where db_name() finds the
// name.
std::string db_item(const char* name) {
  return std::string("<object label=\"db\" id=\"6799\"><data type=\"db_root\" name=\"") + name + "\"/></object>";
}

std::string document(const std::string& body) { return "<?xml version=\"1.0\"?>" + body; }

std::string external(const std::string& children) {
  return "<object label=\"External\" id=\"6000\" external=\"True\">" + children + "</object>";
}

// The scenario of the shared fixture with a scenario-level schedule, the
// master's "IOThrottler" (100 from 8:00 every day), replica 2's throttler and
// a schedule object that is not one ("id" 401), and the given extra objects.
std::string generic_scenario(const std::string& extra) {
  // The nodes are built from the innermost outwards, because a replica's XML is nested inside the
  // node of its parent: 3 inside 2, and 2 inside the master.
  const std::string r3 = host_node(3, "r3", root_dir("C:/r3/a", "7"), "");
  // The label is right but the id is not 400, so a look-up of this schedule on host 2 has to fail.
  // The throttler has no entries, yet it exists and can therefore be written.
  const std::string r2 = host_node(2, "r2", root_dir("C:/r2/a", "7"),
                                   schedule("SchedulerAR", "401", "Mon", "8:00") +
                                       "<object label=\"BandwidthThrottler\" id=\"350\"/>" + r3);
  const std::string master =
      host_node(1, "m", root_dir("C:/m/a", "7"),
                "<object label=\"IOThrottler\" id=\"350\"><data label=\"8\" val=\"100\" type=\"Number\"/></object>" +
                    schedule("SchedulerAR", "400", "Tue", "6:30") + r2);
  std::string text = scenario_text(master);
  // Inserting in front of "ReplicationTree" makes the schedule and the extra objects children of
  // the scenario and not of a host. If that title were missing, find() would give npos and
  // insert() would throw.
  text.insert(text.find("<title label=\"ReplicationTree\">"),
              schedule("SchedulerReplMode", "400", "Mon", "8:00") + extra);
  return text;
}

class scenario_generic_test : public scenario_fixture_c {
 protected:
  void SetUp() override {
    scenario_fixture_c::SetUp();
    // The environment is pointed at these tables ahead of the load, so the scenario is read and
    // queried with the schedule rows known. It keeps only the address, hence the tables are a
    // member that lives as long as the test.
    scenario_conf_env().index_tables = &schedule_tables;
    load(generic_scenario(external("<object label=\"a\" id=\"1\"/>" + db_item("first") +
                                   "<object label=\"b\" id=\"2\"/>")));
  }
  // The "id" attributes of the children of "External", in order.
  std::string external_ids() {
    const std::string t = text();
    const size_t begin = t.find("label=\"External\"");
    // Object "b" has no children and is written as a self-closing tag. The first closing tag after
    // it is then that of "External", or that of an item appended behind "b", whose start still
    // lies before this end.
    const size_t end = t.find("</object>", t.find("label=\"b\""));
    std::string ids;
    // The search starts inside the start tag of "External", so the first hit is its first child
    // and the parent's own id is not collected.
    for (size_t at = t.find("<object", begin + 1); at != std::string::npos && at < end; at = t.find("<object", at + 1)) {
      const size_t id = t.find("id=\"", at) + 4;
      ids += (ids.empty() ? "" : " ") + t.substr(id, t.find('"', id) - id);
    }
    return ids;
  }
  // Gives "-" for an object of another class or one with an empty tree, and an empty string for a
  // root without a name, so the two cases stay apart in a failed comparison.
  static std::string db_name(conf_c* object) {
    auto* db = dynamic_cast<db_conf_c*>(object);
    if (!db || !db->tree().root()) return "-";
    const char* name = db->tree().root()->attribute_text("name");
    return name ? name : "";
  }

  schedule_tables_c schedule_tables;
};

TEST_F(scenario_generic_test, GenericObjectIsMadeOnceAndCached) {
  conf_c* first = conf->get_generic_object(db_conf_c::object_id);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(db_name(first), "first");
  // The same pointer is expected, not just equal content: the configuration keeps the object, and
  // the caller must not delete it.
  EXPECT_EQ(conf->get_generic_object(db_conf_c::object_id), first);

  // A new object is the caller's and leaves the cache alone.
  std::unique_ptr<conf_c> fresh(conf->create_new_generic_object(db_conf_c::object_id));
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh.get(), first);
  EXPECT_EQ(db_name(fresh.get()), "first");
  // With false the cache is only looked at and nothing is made; the copy test gets null this way
  // from an empty cache.
  EXPECT_EQ(conf->_find_generic_object(db_conf_c::object_id, false), first);

  // Made from an item: the cached object of the item's id.
  auto parsed = std::make_unique<mixed_vkf_xml_tree_c>();
  ASSERT_TRUE(parsed->load_from_text(document(db_item("other")).c_str()));
  // The parsed item is named "other" but has the cached object's id, so the object made from
  // "first" comes back and the content of the item is not used.
  EXPECT_EQ(conf->_get_generic_object(parsed->root()), first);
  // A missing id, a zero id and an id with trailing letters are all refused; "7a" must not be
  // taken as 7.
  for (const char* bad : {"<object label=\"x\"/>", "<object label=\"x\" id=\"0\"/>", "<object label=\"x\" id=\"7a\"/>"}) {
    mixed_vkf_xml_tree_c t;
    ASSERT_TRUE(t.load_from_text(document(bad).c_str()));
    EXPECT_EQ(conf->_get_generic_object(t.root()), nullptr) << bad;
  }
}

TEST_F(scenario_generic_test, ReadersRacingForTheObjectShareOne) {
  // The slots exist before the threads start and each thread writes only its own, so the vector
  // needs no lock. Nothing is cached yet, so the readers compete to make the object.
  std::vector<conf_c*> got(4, nullptr);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < got.size(); ++i)
    readers.emplace_back([&, i] { got[i] = conf->get_generic_object(db_conf_c::object_id); });
  for (auto& r : readers) r.join();
  for (conf_c* g : got) EXPECT_EQ(g, got[0]);
  // Four null results would be equal too, so the comparison above proves something only together
  // with this check.
  ASSERT_NE(got[0], nullptr);
}

TEST_F(scenario_generic_test, WithoutExternalNothingIsMade) {
  load(generic_scenario(""));
  // The missing "External" is only a note.
  char buf[512];
  size_t size = sizeof(buf);
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File scenario_generic.cpp +note")) << buf;
  // Each call gets its own capture, which shows that the failed look-up is traced again the second
  // time and not remembered silently.
  for (int call = 0; call < 2; ++call) {
    trace_capture_c trace;
    EXPECT_EQ(conf->get_generic_object(db_conf_c::object_id), nullptr);
    EXPECT_TRUE(trace.holds("Unable to find object External with ID=6799 in \"Alpha\"")) << trace.text();
  }
  EXPECT_EQ(conf->create_new_generic_object(db_conf_c::object_id), nullptr);
  // Setting an object does not create the missing "External". The refused object stays with its
  // unique_ptr.
  std::unique_ptr<db_conf_c> db(new db_conf_c());
  EXPECT_FALSE(conf->set_generic_object(db.get()));
  EXPECT_FALSE(conf->remove_generic_object(db_conf_c::object_id));
}

TEST_F(scenario_generic_test, UnknownIdIsTraced) {
  trace_capture_c trace;
  // "External" exists here, so the look-up gets one step further and fails because no object can
  // be made for the id. That gives another message than a missing "External".
  EXPECT_EQ(conf->get_generic_object(4242), nullptr);
  EXPECT_TRUE(trace.holds("Fabric returned zero for object with id=4242 in \"External\", Scenario name Alpha"))
      << trace.text();
}

TEST_F(scenario_generic_test, SetReplacesInPlace) {
  conf_c* cached = conf->get_generic_object(db_conf_c::object_id);
  ASSERT_NE(cached, nullptr);
  // The cached object itself would be destroyed by its own replacement.
  EXPECT_FALSE(conf->set_generic_object(cached));
  EXPECT_EQ(conf->_find_generic_object(db_conf_c::object_id, false), cached);

  auto parsed = std::make_unique<mixed_vkf_xml_tree_c>();
  ASSERT_TRUE(parsed->load_from_text(document(db_item("second")).c_str()));
  std::unique_ptr<db_conf_c> db(new db_conf_c(parsed->root()));
  // The unique_ptr still owns the object after the call, so the configuration must take over its
  // content and not the pointer.
  ASSERT_TRUE(conf->set_generic_object(db.get()));
  // The new item takes the old one's place between 1 and 2. Removing and appending would give "1 2
  // 6799".
  EXPECT_EQ(external_ids(), "1 6799 2");
  EXPECT_NE(text().find("name=\"second\""), std::string::npos);
  EXPECT_EQ(text().find("name=\"first\""), std::string::npos);
  // The stale object is gone; the next look-up reads the new item.
  EXPECT_EQ(db_name(conf->get_generic_object(db_conf_c::object_id)), "second");
}

TEST_F(scenario_generic_test, SetAppendsAndRemoveDrops) {
  load(generic_scenario(external("<object label=\"a\" id=\"1\"/><object label=\"b\" id=\"2\"/>")));
  // Made from no item: empty, then written as the last child.
  std::unique_ptr<conf_c> made(conf->create_new_generic_object(db_conf_c::object_id));
  ASSERT_NE(made, nullptr);
  auto* db = dynamic_cast<db_conf_c*>(made.get());
  ASSERT_NE(db, nullptr);
  utl_stream_c body;
  body << "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"added\"/>";
  // This text has the data element as its root, with no object around it. The enclosing object
  // with id 6799 is supplied when the configuration writes it under "External".
  ASSERT_TRUE(db->load_from_text(body));
  ASSERT_TRUE(conf->set_generic_object(made.get()));
  EXPECT_EQ(external_ids(), "1 2 6799");
  EXPECT_EQ(db_name(conf->get_generic_object(db_conf_c::object_id)), "added");

  // Removal drops the cached object together with its item, since a cached leftover would go on
  // answering look-ups. A second removal finds nothing and returns false.
  EXPECT_TRUE(conf->remove_generic_object(db_conf_c::object_id));
  EXPECT_EQ(conf->_find_generic_object(db_conf_c::object_id, false), nullptr);
  // The whole scenario text is searched, so this number must not occur elsewhere in the fixture.
  EXPECT_EQ(text().find("6799"), std::string::npos);
  EXPECT_FALSE(conf->remove_generic_object(db_conf_c::object_id));
}

TEST_F(scenario_generic_test, CopyMakesItsOwnCachedObjects) {
  {
    // Nothing has been looked up in the source yet, and copying does not make the object either.
    scenario_conf_c empty_cache(*conf);
    EXPECT_EQ(empty_cache._find_generic_object(db_conf_c::object_id, false), nullptr);
  }
  conf_c* original = conf->get_generic_object(db_conf_c::object_id);
  ASSERT_NE(original, nullptr);
  // This copy is made after the look-up, so it gets a cached object at once. It has to be a
  // separate one, as both configurations would otherwise hold the same pointer.
  scenario_conf_c copy(*conf);
  conf_c* copied = copy._find_generic_object(db_conf_c::object_id, false);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, original);
  EXPECT_EQ(db_name(copied), "first");
  EXPECT_EQ(copy.get_generic_object(db_conf_c::object_id), copied);
}

TEST_F(scenario_generic_test, SchedulesAreReadByRowAndHost) {
  week_scheduler_c s;
  ASSERT_TRUE(conf->get_scheduler(s, object_row::scheduler_repl_mode, 0));
  EXPECT_TRUE(s.has_time(day_s(0, 0, 8, 1)));
  ASSERT_TRUE(conf->get_scheduler(s, object_row::scheduler_ar, 1));
  EXPECT_TRUE(s.has_time(day_s(0, 30, 6, 2)));
  // The same variable held Monday 8:00 from the first read, so reading a schedule must replace the
  // old times and not add to them.
  EXPECT_FALSE(s.has_time(day_s(0, 0, 8, 1)));

  // The three cases fail at different points: the object on host 2 has the wrong id, the master
  // has no such object, and host 9 does not exist. Writing fails like reading, so set_scheduler()
  // does not create a missing object.
  struct failure_s {
    uint32_t row;
    uint64_t host;
    const char* message;
  } failures[] = {
      {object_row::scheduler_ar, 2, "Unable to find xml node for sheduler SchedulerAR"},
      {object_row::suspend_scheduler, 1, "Unable to find xml node for sheduler SuspendScheduler"},
      {object_row::scheduler_ar, 9, "Unable to find host node with index 9"},
  };
  for (const auto& f : failures) {
    trace_capture_c trace;
    EXPECT_FALSE(conf->get_scheduler(s, f.row, f.host)) << f.message;
    EXPECT_FALSE(conf->set_scheduler(s, f.row, f.host)) << f.message;
    EXPECT_TRUE(trace.holds(f.message)) << trace.text();
  }
}

TEST_F(scenario_generic_test, ScheduleRoundTrip) {
  week_scheduler_c written;
  // The times are Friday 22:15 and 3:00 on weekday 0, the lowest weekday number used here.
  written.add_time(day_s(0, 15, 22, 5));
  written.add_time(day_s(0, 0, 3, 0));
  week_scheduler_c::date_c christmas;
  ASSERT_TRUE(christmas.set(25, 12, 2027));
  written.add_exclude_date(christmas);
  ASSERT_TRUE(conf->set_scheduler(written, object_row::scheduler_ar, 1));
  week_scheduler_c read;
  ASSERT_TRUE(conf->get_scheduler(read, object_row::scheduler_ar, 1));
  EXPECT_TRUE(read == written);
  // The scenario-level schedule is another object.
  ASSERT_TRUE(conf->get_scheduler(read, object_row::scheduler_repl_mode, 0));
  EXPECT_FALSE(read == written);
}

TEST_F(scenario_generic_test, ThrottlersOfMasterAndReplica) {
  bandwidth_throttler_c limits;
  ASSERT_TRUE(conf->get_bandwidth_throttler(limits, 1));
  // The single entry for hour 8 stays in force to the end of the day, so hour 23 still gives 100,
  // while hour 7 lies before it and gives 0. The entry names no day, so day 3 serves as well as
  // another.
  EXPECT_EQ(limits.get_bandwidth_for_hour(3, 8), 100);
  EXPECT_EQ(limits.get_bandwidth_for_hour(3, 23), 100);
  EXPECT_EQ(limits.get_bandwidth_for_hour(3, 7), 0);

  // Host 0 is refused here, although for schedules it stands for the scenario.
  for (uint64_t host : {uint64_t{0}, uint64_t{9}}) {
    trace_capture_c trace;
    EXPECT_FALSE(conf->get_bandwidth_throttler(limits, host));
    EXPECT_FALSE(conf->set_bandwidth_throttler(limits, host));
    EXPECT_TRUE(trace.holds("Unable to find host node #" + std::to_string(host))) << trace.text();
  }
  // Replica 3 has no throttler object.
  EXPECT_FALSE(conf->get_bandwidth_throttler(limits, 3));
}

TEST_F(scenario_generic_test, ThrottlerRoundTrip) {
  bandwidth_throttler_c written;
  // The arguments are the day, the first and last hour and the limit: 50 on day 2 from 1 to 3,
  // then 7 on day 6 from 0 to 23.
  ASSERT_TRUE(written.set_bandwidth_for_time_segment(2, 1, 3, 50));
  ASSERT_TRUE(written.set_bandwidth_for_time_segment(6, 0, 23, 7));
  // The master's object is labelled "IOThrottler" and already has an entry, while the replica's is
  // labelled "BandwidthThrottler" and is empty. Both must give back what was written.
  for (uint64_t host : {uint64_t{1}, uint64_t{2}}) {
    ASSERT_TRUE(conf->set_bandwidth_throttler(written, host));
    bandwidth_throttler_c read;
    ASSERT_TRUE(conf->get_bandwidth_throttler(read, host));
    EXPECT_TRUE(read == written) << host;
  }
  // The old entries were replaced, not merged.
  bandwidth_throttler_c master;
  ASSERT_TRUE(conf->get_bandwidth_throttler(master, 1));
  EXPECT_EQ(master.get_bandwidth_for_hour(3, 8), 0);
}

}  // namespace
