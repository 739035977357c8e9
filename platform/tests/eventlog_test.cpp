/*
 * Tests the event log, which keeps its records in files under the host root. The fixture gives
 * each test a fresh root, so a log starts empty and record numbers can be predicted. Writers come
 * from evlog_register_source and readers from evlog_open; a reader keeps its own position and can
 * carry a change callback. The tests write through report, read through read_forward or count the
 * records. The callback tests rest on timing rules: a callback runs before the report in the same
 * process returns, and closing a handle waits for a callback under way in another thread.
 */
#include "platform/eventlog.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "remove_tree.h"

namespace {

class EventLogStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, as mkdtemp puts the name it has made in place of the X characters.
    char tmpl[] = "/tmp/plat_evt_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat::set_host_root(root_);
  }
  void TearDown() override {
    // The host root is taken off the directory before the directory is removed.
    plat::set_host_root("");
    ha_test::remove_tree(root_);
  }
  std::string root_;
};

uint32_t report(plat::hevlog_t w, uint32_t id, const char16_t* text) {
  const char16_t* strings[] = {text};
  return plat::evlog_report(w, plat::EVENTLOG_WARNING_TYPE, 3, id, 1, strings, nullptr, 0);
}

// Reads forward one record at a time; the event ids read.
std::vector<uint32_t> read_forward(plat::hevlog_t r, uint32_t* last_error) {
  // Returns at the first error, and reaching the end of the log is one too, so last_error is set
  // on every return and the caller must check which code it holds.
  std::vector<uint32_t> ids;
  std::vector<char> buf;
  while (true) {
    uint32_t got = 0, need = 0;
    // No buffer is given, so the call fails and puts the size of the next record in need. The
    // second call then reads just that record.
    uint32_t e = plat::evlog_read(r, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_FORWARDS_READ, 0, nullptr, 0, &got,
                                  &need);
    if (e == plat::ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(need);
      e = plat::evlog_read(r, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_FORWARDS_READ, 0, buf.data(), need, &got,
                           &need);
    }
    if (e) {
      *last_error = e;
      return ids;
    }
    // Records lie one behind the other, each giving its own length. A length of 0 would keep this
    // loop going for ever.
    for (uint32_t off = 0; off < got;) {
      plat::eventlog_record_s rec;
      // Copied out, since a record in a char buffer need not be aligned for the struct.
      std::memcpy(&rec, buf.data() + off, sizeof rec);
      ids.push_back(rec.event_id);
      off += rec.length;
    }
  }
}

TEST_F(EventLogStandIn, RecordsReadInBothDirections) {
  plat::hevlog_t w = nullptr, r = nullptr;
  ASSERT_EQ(plat::evlog_register_source(u"Src", &w), 0u);
  ASSERT_EQ(report(w, 1, u"one"), 0u);
  ASSERT_EQ(report(w, 2, u"two"), 0u);
  ASSERT_EQ(plat::evlog_open(u"Application", &r), 0u);

  // The layout of a record.
  std::vector<char> buf(4096);
  uint32_t got = 0, need = 0;
  ASSERT_EQ(plat::evlog_read(r, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_BACKWARDS_READ, 0, buf.data(), 4096,
                             &got, &need), 0u);
  plat::eventlog_record_s rec;
  std::memcpy(&rec, buf.data(), sizeof rec);
  EXPECT_EQ(rec.event_id, 2u);  // the newest first
  EXPECT_EQ(rec.record_number, 2u);
  EXPECT_EQ(rec.event_type, plat::EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(rec.event_category, 3u);
  EXPECT_EQ(rec.num_strings, 1u);
  // The source name stands at byte 56 of the record; string_offset also counts from the record's
  // start, which here is the start of the buffer.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf.data() + 56)), u"Src");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf.data() + rec.string_offset)), u"two");
  // "one" and "two" are equally long and have the same source, so both records have the same
  // length.
  EXPECT_EQ(got, rec.length * 2);  // both fit

  // One backward and one forward read leave the position at the end.
  plat::hevlog_t r2 = nullptr;
  ASSERT_EQ(plat::evlog_open(u"Application", &r2), 0u);
  // Ten bytes more than one record can't hold the second, so only record 2 is returned.
  EXPECT_EQ(plat::evlog_read(r2, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_BACKWARDS_READ, 0, buf.data(),
                             rec.length + 10, &got, &need), 0u);
  EXPECT_EQ(got, rec.length);
  uint32_t err = 0;
  // The backward read left the position in front of record 2, so reading forward gives it once
  // more before the end.
  EXPECT_EQ(read_forward(r2, &err), std::vector<uint32_t>{2});
  EXPECT_EQ(err, uint32_t(plat::ERROR_HANDLE_EOF));
  ASSERT_EQ(report(w, 3, u"three"), 0u);
  // Having met the end doesn't finish a reader: the same handle goes on with what is added later.
  EXPECT_EQ(read_forward(r2, &err), std::vector<uint32_t>{3});

  plat::hevlog_t r3 = nullptr;
  ASSERT_EQ(plat::evlog_open(u"Application", &r3), 0u);
  EXPECT_EQ(read_forward(r3, &err), (std::vector<uint32_t>{1, 2, 3}));
  uint32_t n = 0;
  EXPECT_EQ(plat::evlog_record_count(r3, &n), 0u);
  EXPECT_EQ(n, 3u);

  // Clearing: the old readers are told, a new one starts empty.
  ASSERT_EQ(plat::evlog_clear(r3), 0u);
  // The position of r2 belongs to the cleared content, so it gets an error and no records.
  EXPECT_EQ(read_forward(r2, &err), std::vector<uint32_t>{});
  EXPECT_EQ(err, uint32_t(plat::ERROR_EVENTLOG_FILE_CHANGED));
  // The writer was registered before the clearing and can still be used after it.
  ASSERT_EQ(report(w, 4, u"four"), 0u);
  plat::hevlog_t r4 = nullptr;
  ASSERT_EQ(plat::evlog_open(u"Application", &r4), 0u);
  EXPECT_EQ(read_forward(r4, &err), std::vector<uint32_t>{4});
  plat::hevlog_t bad = nullptr;
  // A log name becomes part of a file path, so one that would lead out of the directory is
  // refused.
  EXPECT_EQ(plat::evlog_open(u"../x", &bad), uint32_t(plat::ERROR_INVALID_PARAMETER));
  for (auto h : {w, r, r2, r3, r4}) plat::evlog_close(h);
}

TEST_F(EventLogStandIn, SourceGoesToTheLogItIsRegisteredIn) {
  plat::hkey_t k = nullptr;
  // The key's place decides the log: a source with a key below System writes there, while one
  // without a key, such as "Src" above, writes to Application. The key needs no values.
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Drv",
                                 plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  plat::reg_close_key(k);
  plat::hevlog_t w = nullptr, sys = nullptr, app = nullptr;
  ASSERT_EQ(plat::evlog_register_source(u"Drv", &w), 0u);
  ASSERT_EQ(report(w, 9, u"x"), 0u);
  ASSERT_EQ(plat::evlog_open(u"System", &sys), 0u);
  ASSERT_EQ(plat::evlog_open(u"Application", &app), 0u);
  uint32_t a = 0, s = 0;
  plat::evlog_record_count(sys, &s);
  plat::evlog_record_count(app, &a);
  // One record in System and none in Application shows that the report was not put in both.
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(a, 0u);
  for (auto h : {w, sys, app}) plat::evlog_close(h);
}

TEST_F(EventLogStandIn, ChangeNotificationInProcessAndFromOtherProcesses) {
  // The writing process is forked before the notification thread exists: a child
  // forked from a threaded process may find a lock held for ever. It waits for
  // the go byte, then writes from its own single-threaded copy.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    char c = 0;
    // The child has closed its copy of the write end. If the parent ends without sending the byte,
    // the read returns 0 and the child leaves with 2 instead of waiting for ever.
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    plat::hevlog_t cw = nullptr;
    bool ok = plat::evlog_register_source(u"Child", &cw) == 0 && report(cw, 2, u"b") == 0;
    ::_exit(ok ? 0 : 1);
  }
  ::close(go[0]);

  plat::hevlog_t r = nullptr, w = nullptr;
  ASSERT_EQ(plat::evlog_open(u"Application", &r), 0u);
  ASSERT_EQ(plat::evlog_register_source(u"N", &w), 0u);
  std::atomic<int> signals{0};
  ASSERT_EQ(plat::evlog_notify_change(r, [](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &signals), 0u);
  ASSERT_EQ(report(w, 1, u"a"), 0u);
  // Checked without waiting, as a report from this process has called the callback by the time it
  // returns.
  EXPECT_GE(signals.load(), 1);

  // Taken before the go byte is sent, so the child's signal can't be counted into it.
  int before = signals.load();
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // News from another process comes with a delay, so this waits in steps of 10 ms, up to 10
  // seconds.
  for (int i = 0; i < 1000 && signals.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(signals.load(), before);
  plat::evlog_close(r);  // ends the notification before returning
  // The count may be read once and compared later only because no callback can run after the close
  // has returned.
  int after_close = signals.load();
  ASSERT_EQ(report(w, 3, u"c"), 0u);
  EXPECT_EQ(signals.load(), after_close);
  plat::evlog_close(w);
}

// A callback may use the event log itself: write, close its own handle.
TEST_F(EventLogStandIn, CallbacksMayCallBackIntoTheEventLog) {
  struct ctx_s {
    plat::hevlog_t writer = nullptr, reader = nullptr;
    int calls = 0;
    // Starts as a failure, so a callback that never ran can't look like a successful report.
    uint32_t nested = 1;
  } c;
  ASSERT_EQ(plat::evlog_register_source(u"Re", &c.writer), 0u);
  ASSERT_EQ(plat::evlog_open(u"Application", &c.reader), 0u);
  ASSERT_EQ(plat::evlog_notify_change(c.reader, [](void* p) {
    auto* x = static_cast<ctx_s*>(p);
    // Needs the event log to hold no lock of its own while it calls back, or this report would
    // wait for itself.
    if (++x->calls == 1) x->nested = report(x->writer, 2, u"from the callback");
    else plat::evlog_close(x->reader);  // the second call ends its own registration
  }, &c), 0u);
  // Record 1 makes call 1, which writes record 2. That makes call 2, which closes the reader, and
  // such a close must not wait for the callback it is made from. So two calls are counted, and
  // record 3 adds none.
  ASSERT_EQ(report(c.writer, 1, u"first"), 0u);
  EXPECT_EQ(c.nested, 0u);
  EXPECT_EQ(c.calls, 2);
  ASSERT_EQ(report(c.writer, 3, u"after the close"), 0u);
  EXPECT_EQ(c.calls, 2);
  plat::hevlog_t r = nullptr;
  ASSERT_EQ(plat::evlog_open(u"Application", &r), 0u);
  uint32_t n = 0;
  EXPECT_EQ(plat::evlog_record_count(r, &n), 0u);
  EXPECT_EQ(n, 3u);
  // The reader is left out, as the callback has closed it.
  for (auto h : {c.writer, r}) plat::evlog_close(h);
}

// A callback that takes its time holds up neither the other logs' writers and
// callbacks nor a new registration; closing its handle waits for it.
TEST_F(EventLogStandIn, ASlowCallbackStallsNoOtherAndItsCloseWaitsForIt) {
  struct slow_s {
    // The callback sets entered and waits for release. The closer sets closed when its close has
    // returned, and the callback sets late if it finds closed set while still running.
    std::atomic<bool> entered{false}, release{false}, closed{false}, late{false};
  } slow;
  std::atomic<int> fast{0};
  plat::hevlog_t app_w = nullptr, app_r = nullptr, sys_w = nullptr, sys_r = nullptr, other = nullptr;
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Sys",
                                 plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  plat::reg_close_key(k);
  ASSERT_EQ(plat::evlog_register_source(u"App", &app_w), 0u);
  ASSERT_EQ(plat::evlog_register_source(u"Sys", &sys_w), 0u);
  ASSERT_EQ(plat::evlog_open(u"Application", &app_r), 0u);
  ASSERT_EQ(plat::evlog_open(u"System", &sys_r), 0u);
  ASSERT_EQ(plat::evlog_open(u"System", &other), 0u);
  ASSERT_EQ(plat::evlog_notify_change(app_r, [](void* p) {
    auto* s = static_cast<slow_s*>(p);
    s->entered = true;
    // Ends after about 60 seconds even without a release, so a fault shows as a failed test and
    // not as one that hangs.
    for (int i = 0; i < 60000 && !s->release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (s->closed) s->late = true;  // the close returned while the call was under way
  }, &slow), 0u);
  ASSERT_EQ(plat::evlog_notify_change(sys_r, [](void* p) { ++*static_cast<std::atomic<int>*>(p); }, &fast), 0u);

  // On a thread of its own, since this report doesn't return until the slow callback does.
  std::thread app_writer([&] { EXPECT_EQ(report(app_w, 1, u"slow"), 0u); });
  for (int i = 0; i < 60000 && !slow.entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(slow.entered);
  // Made while the Application callback is still held, so it returns only if the logs don't wait
  // for each other.
  EXPECT_EQ(report(sys_w, 2, u"fast"), 0u);
  EXPECT_GE(fast.load(), 1);
  // Registering has to work during a callback too, even on a log that has a registration already.
  EXPECT_EQ(plat::evlog_notify_change(other, [](void*) {}, nullptr), 0u);

  std::thread closer([&] {
    plat::evlog_close(app_r);
    slow.closed = true;
  });
  // Gives a close that fails to wait about 100 ms to return and set closed before the callback is
  // let go. A close that does wait uses up the whole time.
  for (int i = 0; i < 100 && !slow.closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  slow.release = true;
  closer.join();
  app_writer.join();
  EXPECT_FALSE(slow.late);
  // app_r is missing here because the closer thread has closed it.
  for (auto h : {app_w, sys_w, sys_r, other}) plat::evlog_close(h);
}

// Opening a log makes its file through a temporary name; one that is the
// live log already (another thread's, linked and not yet removed) is not
// reused: the records stay.
TEST_F(EventLogStandIn, OpeningNeverEmptiesTheLiveLogThroughATemporaryName) {
  plat::hevlog_t w = nullptr, r = nullptr;
  ASSERT_EQ(plat::evlog_register_source(u"Tmp", &w), 0u);
  ASSERT_EQ(report(w, 1, u"kept"), 0u);
  const std::string log = root_ + "/eventlog/Application.evt";
  const std::string leftover = log + ".tmp." + std::to_string(::getpid());
  // A hard link is a second name for the same file, so emptying the file through the temporary
  // name would empty the live log.
  ASSERT_EQ(::link(log.c_str(), leftover.c_str()), 0);
  ASSERT_EQ(plat::evlog_open(u"Application", &r), 0u);
  uint32_t n = 0;
  EXPECT_EQ(plat::evlog_record_count(r, &n), 0u);
  EXPECT_EQ(n, 1u);
  ::unlink(leftover.c_str());
  for (auto h : {w, r}) plat::evlog_close(h);
}

// The system's bounds on a report; a refused one adds nothing to the log.
TEST_F(EventLogStandIn, ReportsOverTheSystemsBoundsAreRefused) {
  plat::hevlog_t w = nullptr, r = nullptr;
  ASSERT_EQ(plat::evlog_register_source(u"Big", &w), 0u);
  ASSERT_EQ(plat::evlog_open(u"Application", &r), 0u);
  // The longest string accepted has 31839 characters, not counting the closing NUL, and the most
  // raw data is 0x3FF67 = 261991 bytes. The second value of each pair is one more.
  const std::u16string longest(31839, u'x'), too_long(31840, u'x');
  const std::vector<char> most_data(0x3FF67, 'd'), too_much_data(0x3FF68, 'd');
  struct case_s {
    const char* what;
    // Holds pointers only, so the strings they point to are declared first and outlive the cases.
    std::vector<const char16_t*> strings;
    const std::vector<char>* data;
    uint32_t result;
  };
  // In the last case each of the 40 strings is allowed by itself, but together they hold 40 *
  // 31839 = 1273560 characters, more than a record may have.
  const case_s cases[] = {
      {"the longest string", {longest.c_str()}, nullptr, 0},
      {"a string one too long", {u"ok", too_long.c_str()}, nullptr, plat::ERROR_INVALID_PARAMETER},
      {"the most raw data", {u"ok"}, &most_data, 0},
      {"raw data one byte too many", {u"ok"}, &too_much_data, plat::ERROR_INVALID_PARAMETER},
      {"strings over the record's bound", std::vector<const char16_t*>(40, longest.c_str()), nullptr,
       plat::ERROR_INVALID_PARAMETER},
  };
  uint32_t expected = 0;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plat::evlog_report(w, plat::EVENTLOG_ERROR_TYPE, 1, 5, uint16_t(c.strings.size()), c.strings.data(),
                                 c.data ? c.data->data() : nullptr, c.data ? uint32_t(c.data->size()) : 0),
              c.result);
    // Counting after each case shows which one added a record it shouldn't have, or failed to add
    // one. Two are accepted in the end.
    if (c.result == 0) ++expected;
    uint32_t n = 0;
    EXPECT_EQ(plat::evlog_record_count(r, &n), 0u);
    EXPECT_EQ(n, expected);
  }
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/eventlog/Application.evt").c_str(), &st), 0);
  // The two accepted records need about 63680 bytes for the long string and 261991 for the raw
  // data. The bound leaves some room above that, but not enough for a second block of raw data.
  EXPECT_LT(st.st_size, 2 * 31840 * 2 + 0x3FF67 + 4096);
  for (auto h : {w, r}) plat::evlog_close(h);
}

TEST_F(EventLogStandIn, MessageLibraries) {
  std::string path = root_ + "/msgs.txt";
  // Each line gives an id, in hex or decimal, and then the text. In the text %1 and %2 take
  // arguments, %n makes a line break and %% a percent sign.
  std::ofstream(path) << "# comment\n0xC0050002 Error: %1 (%2)%n100%% done\n7 Replicator\n";
  std::u16string p16(path.begin(), path.end());
  plat::hmsglib_t lib = nullptr;
  EXPECT_EQ(plat::msglib_load(u"/no/such/file", &lib), uint32_t(plat::ERROR_MOD_NOT_FOUND));
  ASSERT_EQ(plat::msglib_load(p16.c_str(), &lib), 0u);
  char16_t out[1024];
  uint32_t n = 0;
  // A null argument leaves its placeholder standing, so "(%2)" appears unchanged in the result.
  const char16_t* args[] = {u"disk", nullptr};
  ASSERT_EQ(plat::msglib_format(lib, 0xC0050002u, args, 2, out, 1024, &n), 0u);
  EXPECT_EQ(std::u16string(out), u"Error: disk (%2)\r\n100% done");
  ASSERT_EQ(plat::msglib_format(lib, 7, nullptr, 0, out, 1024, &n), 0u);
  EXPECT_EQ(std::u16string(out), u"Replicator");
  EXPECT_EQ(plat::msglib_format(lib, 8, nullptr, 0, out, 1024, &n), uint32_t(plat::ERROR_MR_MID_NOT_FOUND));
  // "Replicator" has 10 characters, so room for 5 gives an error and not a shortened text.
  EXPECT_EQ(plat::msglib_format(lib, 7, nullptr, 0, out, 5, &n), uint32_t(plat::ERROR_INSUFFICIENT_BUFFER));
  plat::msglib_free(lib);
}

}  // namespace
