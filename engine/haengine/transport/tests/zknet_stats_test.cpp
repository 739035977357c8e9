/*
 * Checks the ZkNet byte counters, their XML form, the abort flags and the bandwidth limiter
 * against figures worked out by hand. Tests that depend on time install a test clock first, so
 * speeds, start times and sleeps come out exact and no real time passes in them. The XML tests
 * write a filled sample, read it back, and then read elements with one part damaged to see which
 * fields change. The remaining tests cover who owns a statistics object, how long an abort lasts,
 * and two threads copying a pair of objects in opposite directions.
 */
#include "transport/zknet_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "trace_capture.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"
#include "utl/xml_item.h"

namespace {

// Both clocks at ms; each sleep is recorded and passes at once, moving the
// clock on by its length.
class test_clock_c : public plat::test_clock_c {
 public:
  explicit test_clock_c(int64_t ms) : plat::test_clock_c(ms, ms) {}
  // The length is worked out before advance() moves mono_ms(). A deadline already past would be
  // recorded as a negative length, so an empty list proves that the limiter did not call this at
  // all.
  void sleep_until(int64_t deadline_ms) override {
    sleeps.push_back(deadline_ms - mono_ms());
    advance(deadline_ms - mono_ms());
  }
  // Both clocks on to ms, never back.
  void at(int64_t ms) { advance(ms - mono_ms()); }
  // Lengths in milliseconds, not deadlines, in the order of the calls.
  std::vector<int64_t> sleeps;
};

// A missing item or attribute becomes "(none)", so a string comparison fails with readable text
// instead of working on a null pointer.
const char* attr(xml_item_c* item, const char* name) {
  const char* t = item ? item->attribute_text(name) : nullptr;
  return t ? t : "(none)";
}

// Joins the labels in their stored order, so one comparison checks the set of attributes as well
// as their sequence.
std::string attribute_names(xml_item_c* item) {
  std::string out;
  for (size_t i = 0; i < item->attribute_count(); ++i) {
    if (!out.empty()) out += ",";
    out += item->attribute_at(i)->get_label();
  }
  return out;
}

// Each number differs from the others, so two fields swapped in writing or reading show up. The
// negative start time and the largest 64-bit size test the signed and unsigned ends of the number
// conversion. The window fields keep their defaults.
zknet_stats_c sample_stats() {
  zknet_stats_c s;
  s.connected = true;
  s.nickname << "/data/a.txt";
  s.start_time = -5;
  s.size = 0xFFFFFFFFFFFFFFFFull;
  s.offset = 4096;
  s.sent_length = 8192;
  s.sent_file_bytes = 100;
  s.sent_command_bytes = 200;
  s.recv_file_bytes = 300;
  s.recv_command_bytes = 400;
  s.sent_speed = 10;
  s.average_sent_speed = 11;
  s.max_sent_speed = 12;
  return s;
}

}  // namespace

TEST(ZknetStats, CountsBySideAndKind) {
  test_clock_c clock(1'000'000);
  plat::clock_scope_c installed(clock);
  zknet_stats_c s;
  // The second argument chooses commands over files, the third sent over received. The four calls
  // cover each combination once, with sizes that cannot be confused.
  s.update_traffic_data(10, true, true);
  s.update_traffic_data(20, false, true);
  s.update_traffic_data(30, true, false);
  s.update_traffic_data(40, false, false);
  EXPECT_EQ(10u, s.sent_command_bytes);
  EXPECT_EQ(20u, s.sent_file_bytes);
  EXPECT_EQ(30u, s.recv_command_bytes);
  EXPECT_EQ(40u, s.recv_file_bytes);
  // 10 command bytes and 20 file bytes sent; the 70 received bytes are in neither this total nor
  // the measured one.
  EXPECT_EQ(30u, s.total_sent_bytes());
  EXPECT_EQ(30u, s.measured_bytes);  // only sends are measured

  s.reset_current_file(nullptr, 500, 100);
  EXPECT_STREQ("Unknown", s.nickname.c_str());
  // The start time is in seconds: 1'000'000 ms on the clock gives 1000.
  EXPECT_EQ(1000, s.start_time);
  // The first argument adds to the sent length, while the second replaces the offset. Two calls
  // give 64 + 64 = 128 sent, and the offset goes from 100 to 164 to 228.
  s.update_current_file(64, 164);
  s.update_current_file(64, 228);
  EXPECT_EQ(128u, s.sent_length);
  EXPECT_EQ(228u, s.offset);
  s.clean_traffic_data();
  EXPECT_STREQ("", s.nickname.c_str());
  EXPECT_EQ(0, s.start_time);
  EXPECT_EQ(0u, s.size + s.offset + s.sent_length);
  EXPECT_EQ(20u, s.sent_file_bytes);  // totals stay
}

// A speed is worked out only when a send arrives more than 1000 ms after the window's start; that
// send's bytes still count in the window it closes. The average instead covers everything since
// the first call.
TEST(ZknetStats, SpeedWindows) {
  test_clock_c clock(10'000);
  plat::clock_scope_c installed(clock);
  zknet_stats_c s;
  // The rows build on each other, so their order matters. At 12'000 the window holds 1000 + 1000 +
  // 2000 bytes over 2000 ms, which is 2000 a second; the average also counts the first 500, so
  // 4500 over 2 s is 2250. At 16'000 the window gives 4000 over 4 s, and the average 8500 over 6
  // s, cut down to 1416.
  struct {
    int64_t at_ms;
    uint64_t bytes;
    uint64_t speed, max_speed, average, window_bytes;
  } steps[] = {
      {10'000, 500, 0, 0, 0, 0},         // first call: starts the windows only
      {10'400, 1000, 0, 0, 0, 1000},     // inside the window
      {11'000, 1000, 0, 0, 0, 2000},     // exactly 1000 ms: still inside
      {12'000, 2000, 2000, 2000, 2250, 0},  // 4000 bytes over 2000 ms; 4500 measured
      {16'000, 4000, 1000, 2000, 1416, 0},  // slower window keeps the maximum
  };
  for (const auto& st : steps) {
    clock.at(st.at_ms);
    s.update_traffic_data(st.bytes, false, true);
    EXPECT_EQ(st.speed, s.sent_speed) << st.at_ms;
    EXPECT_EQ(st.max_speed, s.max_sent_speed) << st.at_ms;
    EXPECT_EQ(st.average, s.average_sent_speed) << st.at_ms;
    EXPECT_EQ(st.window_bytes, s.window_bytes) << st.at_ms;
  }
  // The start of the measurement stays at the first call, while the window's start moves to the
  // time of the send that closed the last window.
  EXPECT_EQ(10'000, s.measurement_start);
  EXPECT_EQ(16'000, s.window_start);
}

TEST(ZknetStats, XmlLayout) {
  // Both values are written out, since the flag is stored as the words "True" and "False".
  for (bool connected : {true, false}) {
    zknet_stats_c s = sample_stats();
    s.connected = connected;
    xml_item_c parent("Stats");
    ASSERT_TRUE(s.to_xml(&parent));
    xml_item_c* z = parent.first_child_item();
    ASSERT_NE(nullptr, z);
    EXPECT_STREQ("ZknetStats", z->name());
    EXPECT_STREQ(connected ? "True" : "False", attr(z, "Connected"));
    xml_item_c* file = z->first_child_item();
    ASSERT_NE(nullptr, file);
    // The two children are reached by position, so their order under the element is checked along
    // with their names.
    xml_item_c* total = file->next_sibling_item();
    ASSERT_NE(nullptr, total);
    EXPECT_STREQ("CurrentFile", file->name());
    EXPECT_STREQ("Total", total->name());
    EXPECT_EQ("Nickname,StartTime,Size,Offset,SentLength", attribute_names(file));
    EXPECT_EQ("SentFiles,SentCommands,RecvFiles,RecvCommands,SentSpeed,SentAverageSpeed,SentMaxSpeed",
              attribute_names(total));
    EXPECT_STREQ("/data/a.txt", attr(file, "Nickname"));
    EXPECT_STREQ("-5", attr(file, "StartTime"));
    EXPECT_STREQ("18446744073709551615", attr(file, "Size"));
    EXPECT_STREQ("4096", attr(file, "Offset"));
    EXPECT_STREQ("8192", attr(file, "SentLength"));
    EXPECT_STREQ("100", attr(total, "SentFiles"));
    EXPECT_STREQ("200", attr(total, "SentCommands"));
    EXPECT_STREQ("300", attr(total, "RecvFiles"));
    EXPECT_STREQ("400", attr(total, "RecvCommands"));
    EXPECT_STREQ("10", attr(total, "SentSpeed"));
    EXPECT_STREQ("11", attr(total, "SentAverageSpeed"));
    EXPECT_STREQ("12", attr(total, "SentMaxSpeed"));
  }
  // Without a parent there is nowhere to hang the element, and the call reports this by its
  // result.
  EXPECT_FALSE(zknet_stats_c().to_xml(nullptr));
}

TEST(ZknetStats, XmlRoundTrip) {
  zknet_stats_c s = sample_stats();
  xml_item_c parent("Stats");
  ASSERT_TRUE(s.to_xml(&parent));
  zknet_stats_c back;
  // Reading takes the parent, as writing does, and finds the statistics element beneath it.
  ASSERT_TRUE(back.from_xml(&parent));
  EXPECT_TRUE(back.is_equal(&s, false));
  // is_equal() leaves the speeds out, so they need checks of their own.
  EXPECT_EQ(10u, back.sent_speed);
  EXPECT_EQ(11u, back.average_sent_speed);
  EXPECT_EQ(12u, back.max_sent_speed);
}

// A "ZknetStats" element under parent with one attribute (or item) changed:
// text null removes it.
static void build_stats_xml(xml_item_c* parent, const char* item, const char* attribute, const char* text) {
  // A complete, readable element. Attribute names are unique across the three items, which lets
  // the loop below pick the one to change by its name alone.
  struct {
    const char* item;
    const char* attribute;
    const char* value;
  } layout[] = {
      {"ZknetStats", "Connected", "True"},  {"CurrentFile", "Nickname", "/data/a.txt"},
      {"CurrentFile", "StartTime", "-5"},   {"CurrentFile", "Size", "123"},
      {"CurrentFile", "Offset", "4096"},    {"CurrentFile", "SentLength", "8192"},
      {"Total", "SentFiles", "100"},        {"Total", "SentCommands", "200"},
      {"Total", "RecvFiles", "300"},        {"Total", "RecvCommands", "400"},
      {"Total", "SentSpeed", "10"},         {"Total", "SentAverageSpeed", "11"},
      {"Total", "SentMaxSpeed", "12"},
  };
  auto add = [](xml_item_c* to, const char* name) {
    xml_item_c* i = new xml_item_c(name);
    generic_links_n::link_before(i, to, nullptr);
    return i;
  };
  // An item named without an attribute is to be missing as a whole. It is built under the name
  // "Other", so a search by name does not find it. This works for "ZknetStats" and "CurrentFile";
  // "Total" keeps its name.
  bool drop_item = item && !attribute;
  xml_item_c* z = add(parent, drop_item && strcmp(item, "ZknetStats") == 0 ? "Other" : "ZknetStats");
  xml_item_c* file = add(z, drop_item && strcmp(item, "CurrentFile") == 0 ? "Other" : "CurrentFile");
  xml_item_c* total = add(z, "Total");
  for (const auto& l : layout) {
    xml_item_c* to = strcmp(l.item, "ZknetStats") == 0 ? z : strcmp(l.item, "Total") == 0 ? total : file;
    const char* value = l.value;
    if (attribute && strcmp(attribute, l.attribute) == 0) {
      // Skipping the row leaves the attribute out entirely, which differs from setting it to an
      // empty text.
      if (!text) continue;
      value = text;
    }
    to->set_attribute(l.attribute, value);
  }
}

// Separates three outcomes: optional attributes that are missing or unreadable do not fail the
// reading, a missing required part refuses it before anything is stored, and an unreadable
// required number refuses it after the values were stored.
TEST(ZknetStats, XmlReadingOfDamagedElements) {
  const char* corrupted = "XML data of ZKNET statistics is corrupted";
  struct {
    const char* item;
    const char* attribute;
    const char* text;  // null: the attribute (or item) is missing
    bool ok;
    // Whether the corruption message is expected. An absent "ZknetStats" element fails without it,
    // unlike damage inside the element.
    bool traced;
  } cases[] = {
      {nullptr, nullptr, nullptr, true, false},
      {"Total", "SentSpeed", nullptr, true, false},    // optional: kept
      {"ZknetStats", "Connected", nullptr, true, false},
      {"Total", "SentMaxSpeed", "fast", true, false},  // optional, unreadable: kept
      {"CurrentFile", "Size", "big", false, true},     // stored, then refused
      {"CurrentFile", "Nickname", nullptr, false, true},
      {"Total", "RecvFiles", nullptr, false, true},
      {"CurrentFile", nullptr, nullptr, false, true},
      {"ZknetStats", nullptr, nullptr, false, false},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.item ? c.item : "-") + " " + (c.attribute ? c.attribute : "-");
    xml_item_c parent("Stats");
    build_stats_xml(&parent, c.item, c.attribute, c.text);
    zknet_stats_c back;
    // Starting values that the XML does not contain, so a field that was kept can be told from one
    // that was read: 77 against 10, 78 against 12, 5 against 123.
    back.sent_speed = 77;
    back.max_sent_speed = 78;
    back.connected = true;
    back.size = 5;
    // The lambda's result is lost to the trace capture, so the outcome comes out through this
    // variable.
    bool ok = true;
    std::string trace = captured_trace_all_levels([&] { ok = back.from_xml(&parent); });
    EXPECT_EQ(c.ok, ok) << what;
    EXPECT_EQ(c.traced, trace.find(corrupted) != std::string::npos) << what;
    if (!c.item) {
      EXPECT_EQ(10u, back.sent_speed);
      EXPECT_EQ(123u, back.size);
      EXPECT_TRUE(back.connected);
      EXPECT_STREQ("/data/a.txt", back.nickname.c_str());
    }
    if (!c.attribute) continue;
    if (strcmp(c.attribute, "SentSpeed") == 0) {
      EXPECT_EQ(77u, back.sent_speed);
    }
    if (strcmp(c.attribute, "SentMaxSpeed") == 0) {
      EXPECT_EQ(78u, back.max_sent_speed);
    }
    if (strcmp(c.attribute, "Connected") == 0) {
      // Unlike the speeds, a missing "Connected" does not keep the old value: the flag started as
      // true and ends as false.
      EXPECT_FALSE(back.connected);
    }
    if (strcmp(c.attribute, "Size") == 0) {
      EXPECT_EQ(4096u, back.offset);  // the values were stored
      // The unreadable text "big" replaced the starting 5 with 0, so a caller that gets false here
      // must not count on its old values.
      EXPECT_EQ(0u, back.size);
    }
    if (strcmp(c.attribute, "RecvFiles") == 0) {
      EXPECT_EQ(5u, back.size);  // nothing stored
    }
  }
  zknet_stats_c s;
  EXPECT_FALSE(s.from_xml(nullptr));
}

TEST(ZknetStats, CopyAndComparison) {
  // Another kind of statistics, there only to be passed where a zknet_stats_c is expected.
  struct other_stats_c : base_stats_c {
    bool to_xml(xml_item_c*) override { return false; }
    bool from_xml(xml_item_c*) override { return false; }
    bool copy(base_stats_c*) override { return false; }
    bool is_equal(base_stats_c*, bool) override { return false; }
  } other;

  zknet_stats_c a = sample_stats();
  a.window_bytes = 9;
  a.window_start = 99;
  a.measurement_start = 999;
  zknet_stats_c b;
  ASSERT_TRUE(b.copy(&a));
  EXPECT_TRUE(b.is_equal(&a, false));
  EXPECT_EQ(0u, b.window_bytes);  // the running window is not copied
  EXPECT_EQ(0, b.window_start);
  // The start of the measurement is copied although the window's start is not.
  EXPECT_EQ(999, b.measurement_start);

  // With true as second argument the comparison ignores command bytes, so these two changes count
  // only when it is false. The file bytes changed further down count even with true.
  b.sent_command_bytes += 1;
  b.recv_command_bytes += 1;
  b.sent_speed = 1;  // speeds are not compared
  EXPECT_TRUE(b.is_equal(&a, true));
  EXPECT_FALSE(b.is_equal(&a, false));
  b.recv_file_bytes += 1;
  EXPECT_FALSE(b.is_equal(&a, true));
  EXPECT_TRUE(a.is_equal(&a, false));

  std::string trace = captured_trace_all_levels([&] {
    EXPECT_FALSE(b.copy(&other));
    EXPECT_FALSE(b.is_equal(&other, true));
  });
  EXPECT_NE(std::string::npos, trace.find("pointer of wrong type passed to zknet_stats_c::copy"));
  EXPECT_FALSE(b.copy(nullptr));
  EXPECT_FALSE(b.is_equal(nullptr, true));
}

TEST(ZknetTrafficData, StatisticsHandler) {
  zknet_traffic_data_c t;
  EXPECT_TRUE(t.owns_statistics());
  zknet_stats_c mine;
  // An object handed in is used but not owned, so it must live as long as it is in use here.
  t.set_statistics_handler(&mine);
  EXPECT_EQ(&mine, t.statistics());
  EXPECT_FALSE(t.owns_statistics());
  // Null in place of a foreign object makes the data create statistics of its own again.
  t.set_statistics_handler(nullptr);
  zknet_stats_c* made = t.statistics();
  EXPECT_NE(&mine, made);
  EXPECT_TRUE(t.owns_statistics());
  t.set_statistics_handler(nullptr);  // owned ones stay
  EXPECT_EQ(made, t.statistics());
  // From here on the pointer in made is dead and must not be used.
  t.set_statistics_handler(&mine);  // the owned ones are deleted (the sanitizer watches)
  t.statistics()->update_traffic_data(5, true, false);
  EXPECT_EQ(5u, mine.recv_command_bytes);
}

// No file is being sent in this test, so aborting every file from this same thread returns at once
// instead of blocking.
TEST(ZknetTrafficData, AbortStates) {
  zknet_traffic_data_c t;
  struct {
    // The number -1 means every file and 0 cancels an abort of every file; another number names
    // one file, and its code is what later queries for that file return.
    int32_t h_id, code;
    int32_t asked_all, asked_7, asked_8;  // is_file_sending_aborted(-1), (7), (8) afterwards
  } steps[] = {
      {7, 15, 0, 15, 0},   // one file
      {0, 0, 0, 15, 0},    // cancel does not touch a single-file abort
      {8, 16, 0, 0, 16},   // another file replaces it
      {-1, 15, 21, 21, 21},  // every file, always with 21
      {9, 17, 21, 21, 21},   // single aborts are ignored meanwhile
      {0, 0, 0, 0, 0},       // cancelled
  };
  // Each row starts from the state the row before it left, so the rows cannot be reordered.
  for (const auto& st : steps) {
    t.set_abort_file_sending(st.h_id, st.code);
    EXPECT_EQ(st.asked_all, t.is_file_sending_aborted(-1)) << st.h_id;
    EXPECT_EQ(st.asked_7, t.is_file_sending_aborted(7)) << st.h_id;
    EXPECT_EQ(st.asked_8, t.is_file_sending_aborted(8)) << st.h_id;
  }
  // A single-file abort lasts until the end of the file being sent ...
  t.set_abort_file_sending(7, 15);
  t.clean_traffic_data();
  EXPECT_EQ(0, t.is_file_sending_aborted(7));
  // ... an abort of every file until it is cancelled.
  t.set_abort_file_sending(-1, 0);
  // The code passed with -1 is not used: even 0 leaves an abort in force, and it holds for a file
  // number not named before.
  t.clean_traffic_data();
  EXPECT_EQ(zknet_file_sending_aborted, t.is_file_sending_aborted(3));
}

TEST(ZknetTrafficData, AbortOfEveryFileWaitsForTheCurrentSend) {
  zknet_traffic_data_c t;
  // Marks a send as under way; this is what the abort below has to wait for.
  t.reset_current_file("/x/f.bin", 10, 0);
  EXPECT_STREQ("/x/f.bin", t.current_file().c_str());
  EXPECT_STREQ("/x/f.bin", t.statistics()->nickname.c_str());
  std::atomic<bool> returned{false};
  std::thread aborter([&] {
    t.set_abort_file_sending(-1, 0);
    returned = true;
  });
  // The abort is visible at once, but its caller waits for the send to end.
  while (t.is_file_sending_aborted(-1) == 0) std::this_thread::yield();
  // Gives the other thread time to return too early. On a slow machine the pause can miss such a
  // mistake but cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned.load());
  // Ends the send and releases the waiting thread, so it has to come before the join, which would
  // otherwise not return.
  t.clean_traffic_data();
  aborter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_STREQ("", t.statistics()->nickname.c_str());
  t.reset_current_file(nullptr, 0, 0);
  EXPECT_STREQ("Unknown", t.current_file().c_str());
}

// After each chunk the limiter sleeps until the moment the window's bytes would have taken at the
// allowed rate, counted from the window's start. The steps share one clock and one limiter, so
// each depends on the times before it.
TEST(ZknetBandwidthLimit, Arithmetic) {
  test_clock_c clock(0);
  plat::clock_scope_c installed(clock);
  zknet_bandwidth_limit_s b;

  // No limit: nothing sleeps, nothing changes.
  clock.at(1000);
  clock.sleeps.clear();
  b.reset(0);
  // The clock moves on so that a window restarted by the unlimited calls would show 5000 instead
  // of 1000.
  clock.at(5000);
  b.before_send_chunk();
  b.after_send_chunk(1 << 30);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(1000, b.window_start);
  EXPECT_EQ(1000, b.last_activity);
  EXPECT_EQ(0u, b.window_bytes);

  // 1024 KBits per second: 131072 bytes a second.
  clock.at(10'000);
  b.reset(1024);
  b.before_send_chunk();
  // Half of the 131072 bytes allowed in a second, hence a sleep of 500 ms from 10'000.
  b.after_send_chunk(65536);  // due at 10'500
  EXPECT_EQ((std::vector<int64_t>{500}), clock.sleeps);
  EXPECT_EQ(10'500, b.last_activity);
  b.before_send_chunk();
  // Time spent sending counts towards the limit: at 10'600 only 400 ms are left until 11'000.
  clock.advance(100);  // sending took 100 ms
  b.after_send_chunk(65536);  // due at 11'000
  EXPECT_EQ((std::vector<int64_t>{500, 400}), clock.sleeps);
  b.after_send_chunk(0);  // nothing sent: no change
  EXPECT_EQ(131072u, b.window_bytes);

  // A pause of more than 500 ms starts a new window: no idle credit.
  clock.sleeps.clear();
  // The last activity was at 11'000 and the clock now shows 11'600, just over the limit for a
  // pause.
  clock.advance(600);
  b.before_send_chunk();
  EXPECT_EQ(clock.mono_ms(), b.window_start);
  EXPECT_EQ(0u, b.window_bytes);
  // The exact result is 99.998 ms; the division drops the fraction.
  b.after_send_chunk(13107);  // 13107 * 8000 / 1048576 = 99 ms
  EXPECT_EQ((std::vector<int64_t>{99}), clock.sleeps);

  // A pause of 500 ms exactly keeps the window.
  int64_t start = b.window_start;
  clock.advance(500);
  b.before_send_chunk();
  EXPECT_EQ(start, b.window_start);

  // Slower than the limit: no sleep.
  clock.sleeps.clear();
  // Without a call before the chunk the old window stays. Its 13207 bytes were due about 100 ms
  // after its start, long past by now.
  clock.advance(10'000);
  b.after_send_chunk(100);
  EXPECT_TRUE(clock.sleeps.empty());
}

// The threads use the same two objects in opposite order, so locking them in argument order could
// leave each waiting for the other; that would show as a join that does not return. Both objects
// hold default values throughout, so the final comparison is expected to hold.
TEST(ZknetStatsLocking, CopyingAPairBothWaysDoesNotDeadlock) {
  zknet_stats_c a, b;
  std::thread t1([&] { for (int i = 0; i < 2000; ++i) a = b; });
  std::thread t2([&] { for (int i = 0; i < 2000; ++i) { b = a; (void)b.is_equal(&a, false); } });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.is_equal(&b, false));
}
