#include "utl/event_log.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/eventlog.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "utl/event_log_monitor.h"
#include "env_scope.h"
#include "event_log_records.h"
#include "remove_tree.h"

namespace {

const char* const kEngineKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QVKeldraneTDXEngine";

class EventLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/utl_evt_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat::set_host_root(root_);
  }
  void TearDown() override {
    plat::set_host_root("");
    ha_test::remove_tree(root_);
  }
  std::string root_;
};

using ha_test::narrow16;
using ha_test::read_event_log;

TEST_F(EventLogFixture, FirstReportRegistersTheSourceThenWrites) {
  {
    sys_logger_c logger;
    ASSERT_TRUE(logger.report(2, "disk almost full", "WR00001"));
    registry_key_c key(kEngineKey, 3);
    uint32_t types = 0, count = 0;
    EXPECT_EQ(key.get_value("TypesSupported", &types), 0u);
    EXPECT_EQ(types, 7u);
    EXPECT_EQ(key.get_value("CategoryCount", &count), 0u);
    EXPECT_EQ(count, 12u);
    utl_stream_c events, categories;
    EXPECT_EQ(key.get_value("EventMessageFile", events), 0u);
    EXPECT_EQ(key.get_value("CategoryMessageFile", categories), 0u);
    EXPECT_EQ(events, plat::host_path(sys_logger_c::message_file_name).c_str());
    EXPECT_EQ(categories, events.c_str());
    EXPECT_EQ(::access(events.c_str(), R_OK), 0);

    // Later reports only write: a removed registration stays removed.
    ASSERT_EQ(registry_key_c::delete_key(kEngineKey, 3), 0u);
    struct { int kind; const char* id; uint32_t event; uint16_t type; uint16_t category; } cases[] = {
        {1, "ER00002", 0xC0050002u, plat::EVENTLOG_ERROR_TYPE, 4},
        {1, "WR00004", 0xC0050002u, plat::EVENTLOG_ERROR_TYPE, 4},
        {2, "wr00003", 0xC0050001u, plat::EVENTLOG_WARNING_TYPE, 4},
        {3, nullptr, 0x40050000u, plat::EVENTLOG_INFORMATION_TYPE, 11},
        {0, "IG00001", 0x40050000u, plat::EVENTLOG_INFORMATION_TYPE, 11},
        {1, "EZ00001", 0xC0050002u, plat::EVENTLOG_ERROR_TYPE, 0},
        {1, "E", 0xC0050002u, plat::EVENTLOG_ERROR_TYPE, 0},
        {1, "", 0xC0050002u, plat::EVENTLOG_ERROR_TYPE, 0},
        {2, "WC00001", 0xC0050001u, plat::EVENTLOG_WARNING_TYPE, 1},
    };
    for (auto& c : cases) EXPECT_TRUE(logger.report(c.kind, "text", c.id));
    EXPECT_EQ(registry_key_c::does_exist(kEngineKey, 3), 2u);
    std::vector<ha_test::event_record_s> log = read_event_log();
    ASSERT_EQ(log.size(), 1 + std::size(cases));
    EXPECT_EQ(log[0].id, 0xC0050001u);
    EXPECT_EQ(log[0].category, 4u);
    EXPECT_EQ(log[0].source, "QVKeldraneTDXEngine");
    EXPECT_EQ(log[0].text, "disk almost full");
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(log[i + 1].id, cases[i].event) << i;
      EXPECT_EQ(log[i + 1].type, cases[i].type) << i;
      EXPECT_EQ(log[i + 1].category, cases[i].category) << i;
    }
  }
  // Destroying the writer closes it: the next report registers again.
  sys_logger_c again;
  EXPECT_TRUE(again.report(3, "back", nullptr));
  EXPECT_EQ(registry_key_c::does_exist(kEngineKey, 3), 0u);
}

TEST_F(EventLogFixture, SourceRegistrationAndLibraries) {
  utl_stream_c path;
  EXPECT_FALSE(eventlog_source_c::_generate_event_source_reg_path("S", 2, path));
  EXPECT_FALSE(eventlog_source_c::_generate_event_source_reg_path("", 1, path));
  EXPECT_TRUE(eventlog_source_c::_generate_event_source_reg_path("S", 0, path));
  EXPECT_EQ(path, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\S");

  std::string lib = root_ + "/src_msgs.txt";
  std::ofstream(lib) << "0x40000005 Value %1\n3 Cat\n";
  // File values written as expandable texts are expanded when read.
  env_scope_c evt_root("EVT_TEST_ROOT", root_.c_str());
  {
    eventlog_source_c src;
    ASSERT_TRUE(src.create_event_source("Mine"));
    ASSERT_TRUE(src.set_event_message_file(lib.c_str()));
    ASSERT_TRUE(src.set_category_message_file(lib.c_str()));
    EXPECT_FALSE(src.set_event_message_file(""));
    std::string ex = "%EVT_TEST_ROOT%/src_msgs.txt";
    std::u16string ex16(ex.begin(), ex.end());
    ASSERT_EQ(src._open(1), 0u);
    ASSERT_EQ(plat::reg_set_value(src.handle(), u"EventMessageFile", plat::REG_EXPAND_SZ, ex16.c_str(),
                                  uint32_t(ex16.size() * 2 + 2)), 0u);
  }
  eventlog_source_c info;
  ASSERT_TRUE(info.get_info_from_registry("Mine", 1));
  ASSERT_NE(info.event_message_file(), nullptr);
  EXPECT_EQ(narrow16(info.event_message_file()), lib);
  EXPECT_NE(info.load_event_dll(), nullptr);
  EXPECT_NE(info.load_category_dll(), nullptr);
  info.free_libraries();

  eventlog_source_c none;
  EXPECT_TRUE(none.get_info_from_registry("NotThere", 1));  // the path could be formed
  EXPECT_EQ(none.event_message_file(), nullptr);
  EXPECT_EQ(none.load_event_dll(), nullptr);
  EXPECT_FALSE(none.get_info_from_registry("X", 5));
}

TEST_F(EventLogFixture, ReportsFailWhileTheLogCannotBeOpened) {
  std::ofstream(root_ + "/eventlog") << "not a directory";
  sys_logger_c logger;
  EXPECT_FALSE(logger.report(1, "first", nullptr));
  EXPECT_FALSE(logger.report(1, "second", nullptr));
  EXPECT_EQ(registry_key_c::does_exist(kEngineKey, 3), 0u);  // the registration was made
  std::remove((root_ + "/eventlog").c_str());
  EXPECT_TRUE(logger.report(1, "third", nullptr));
  EXPECT_EQ(read_event_log().size(), 1u);
}

// ---- the monitor ----

class recording_monitor_c : public eventlog_monitor_c {
 public:
  struct event_s {
    std::string source, message, category;
    uint16_t code;
    uint32_t type;
  };
  void set_log_type(int t) { _log_type = t; }
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> g(_m);
    return _cv.wait_for(g, std::chrono::seconds(60), [&] { return events.size() >= n; });
  }
  std::vector<event_s> taken() {
    std::lock_guard<std::mutex> g(_m);
    return events;
  }

 protected:
  void _on_new_event(const eventlog_record_info_s* info) override {
    std::lock_guard<std::mutex> g(_m);
    events.push_back({info->source, info->message, info->category ? info->category : "(none)", info->event_code,
                      info->event_type});
    _cv.notify_all();
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  std::vector<event_s> events;
};

// Registers a source whose events are rendered from the given templates.
void register_source(const std::string& root, const char* name, const std::string& templates, bool with_file = true) {
  std::string lib = root + "/" + name + ".txt";
  if (with_file) std::ofstream(lib) << templates;
  eventlog_source_c src;
  ASSERT_TRUE(src.create_event_source(name));
  ASSERT_TRUE(src.set_event_message_file(lib.c_str()));
  ASSERT_TRUE(src.set_category_message_file(lib.c_str()));
}

void write_event(const char16_t* source, uint16_t type, uint16_t category, uint32_t id,
                 const std::vector<std::u16string>& strings) {
  plat::hevlog_t w = nullptr;
  ASSERT_EQ(plat::evlog_register_source(source, &w), 0u);
  std::vector<const char16_t*> p;
  for (auto& s : strings) p.push_back(s.c_str());
  ASSERT_EQ(plat::evlog_report(w, type, category, id, uint16_t(p.size()), p.data(), nullptr, 0), 0u);
  plat::evlog_close(w);
}

TEST_F(EventLogFixture, MonitorSeesNewRecordsOfWatchedSources) {
  sys_logger_c logger;
  ASSERT_TRUE(logger.report(1, "before the start", "ER00001"));
  register_source(root_, "Other", "0x00000010 Other says %1%n(second line)\n2 OtherCat\n");
  register_source(root_, "NoLib", "", false);

  recording_monitor_c mon;
  EXPECT_TRUE(mon.add_monitor_filter("QVKeldraneTDXEngine"));
  EXPECT_TRUE(mon.add_monitor_filter("NoLib"));
  ASSERT_TRUE(mon.start_monitoring());

  write_event(u"Unwatched", plat::EVENTLOG_ERROR_TYPE, 0, 1, {u"x"});
  write_event(u"NoLib", plat::EVENTLOG_ERROR_TYPE, 0, 1, {u"x"});
  ASSERT_TRUE(logger.report(2, "watched one", "WR00009"));
  ASSERT_TRUE(mon.wait_for(1));
  auto ev = mon.taken();
  ASSERT_EQ(ev.size(), 1u);  // earlier records and the skipped ones did not reach the hook
  EXPECT_EQ(ev[0].source, "QVKeldraneTDXEngine");
  EXPECT_EQ(ev[0].message, "watched one");
  EXPECT_EQ(ev[0].category, "Replicator");
  EXPECT_EQ(ev[0].code, 0x0001u);
  EXPECT_EQ(ev[0].type, 2u);

  // A source added while running; line ends become two spaces.
  EXPECT_TRUE(mon.add_monitor_filter("other"));
  write_event(u"Other", plat::EVENTLOG_AUDIT_SUCCESS, 2, 0x10, {u"hi"});
  ASSERT_TRUE(mon.wait_for(2));
  ev = mon.taken();
  EXPECT_EQ(ev[1].message, "Other says hi  (second line)");
  EXPECT_EQ(ev[1].category, "OtherCat");
  EXPECT_EQ(ev[1].type, 4u);

  // Clearing the log: the monitor re-attaches and reads the new log from its start.
  plat::hevlog_t h = nullptr;
  ASSERT_EQ(plat::evlog_open(u"Application", &h), 0u);
  ASSERT_EQ(plat::evlog_clear(h), 0u);
  plat::evlog_close(h);
  ASSERT_TRUE(logger.report(3, "after the clear", nullptr));
  ASSERT_TRUE(mon.wait_for(3));
  ASSERT_TRUE(logger.report(1, "and one more", "EG00001"));
  ASSERT_TRUE(mon.wait_for(4));
  ev = mon.taken();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2].message, "after the clear");
  EXPECT_EQ(ev[2].category, "General");
  EXPECT_EQ(ev[3].message, "and one more");

  EXPECT_TRUE(mon.stop_monitoring());
  EXPECT_TRUE(mon.stop_monitoring());
  ASSERT_TRUE(logger.report(1, "not seen", nullptr));
  EXPECT_EQ(mon.taken().size(), 4u);
}

TEST_F(EventLogFixture, MonitorTakesRecordsWithManyArguments) {
  register_source(root_, "Many", "0x00000020 %1|%99|%100\n");  // inserts go up to %99
  recording_monitor_c mon;
  ASSERT_TRUE(mon.add_monitor_filter("Many"));
  ASSERT_TRUE(mon.start_monitoring());
  std::vector<std::u16string> strings;
  for (int i = 1; i <= 130; ++i) {
    std::string s = "s" + std::to_string(i);
    strings.emplace_back(s.begin(), s.end());
  }
  write_event(u"Many", plat::EVENTLOG_INFORMATION_TYPE, 0, 0x20, strings);
  ASSERT_TRUE(mon.wait_for(1));
  auto ev = mon.taken();
  EXPECT_EQ(ev[0].message, "s1|s99|s100");
  EXPECT_EQ(ev[0].category, "(none)");
  mon.stop_monitoring();
}

TEST_F(EventLogFixture, SourceListStaysSortedAndUnique) {
  recording_monitor_c mon;
  for (const char* s : {"c", "A", "b", "B"}) EXPECT_TRUE(mon.add_monitor_filter(s));
  EXPECT_FALSE(mon.add_monitor_filter(""));
  EXPECT_FALSE(mon.add_monitor_filter(nullptr));
  ASSERT_EQ(mon.num_sources(), 3u);
  EXPECT_STREQ(mon.source_at(0), "A");
  EXPECT_STREQ(mon.source_at(1), "b");
  EXPECT_STREQ(mon.source_at(2), "c");
  mon.remove_monitor_filter("B");
  EXPECT_EQ(mon.num_sources(), 2u);
  EXPECT_STREQ(mon.source_at(1), "c");

  // A log type without a name does not start.
  mon.set_log_type(7);
  EXPECT_FALSE(mon.start_monitoring());
  mon.set_log_type(0);
  EXPECT_TRUE(mon.start_monitoring());
  EXPECT_TRUE(mon.stop_monitoring());
}

}  // namespace
