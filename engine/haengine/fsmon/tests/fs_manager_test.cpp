/*
 * Drives fs_manager_c against a scripted driver port and a scripted filter manager, and checks the
 * bytes it sends, the state it keeps and what it traces. A test queues answers on the port, calls
 * the manager or lets its threads run, then compares the recorded requests or the callbacks
 * gathered by a recording subclass. The fixture lays out volumes and directories under a temporary
 * root before a manager exists, because paths are resolved against them. Tests that need exact
 * request order switch the manager to general events only, and tests of pauses install a clock of
 * their own before they create the manager.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "fsmon/fs_manager.h"
#include "fsmon/fs_observer.h"
#include "fsmon/fs_revival.h"
#include "host_root_fixture.h"
#include "named_event/named_event.h"
#include "platform/utf.h"
#include "platform/wintoken.h"
#include "request_bytes.h"
#include "pausing_clock.h"
#include "scripted_port.h"
#include "sleep_recorder.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/message.h"
#include "wait_for.h"

namespace {

// SetUp maps this name and C: to the same directory, so a path given by drive and one given by
// volume name lead to the same volume.
const std::string manager_guid = "Volume{01234567-89ab-cdef-0123-456789abcdef}";

// A general event: kind, 0, group, length, the texts.
std::string general(uint8_t kind, uint16_t group, const std::string& data) {
  // The length counts the data alone, including the zeros the callers append: "j1.jrn" with its
  // terminator gives 7. The zeros are added as chars, since appending the literal "\0" would add
  // nothing.
  return std::string(1, char(kind)) + '\0' + u16(group) + u32(uint32_t(data.size())) + data;
}
// Used as a prefix to pick the general event fetches out of the recorded requests.
const std::string fetch_general = u32(0);
// The flag is a single byte between two 32-bit fields. A switch travels in the flag with value 0,
// a number travels in the value with flag 1.
std::string parameter(uint32_t kind, uint8_t flag, uint32_t value) {
  return u32(3) + u32(0) + u32(kind) + std::string(1, char(flag)) + u32(value);
}

// Records what the driver's output makes of the manager.
class recording_manager_c : public fs_manager_c {
 public:
  // The threads call the overrides below and use this class's mutex and lists, so they must end
  // here. By the time the base destructor runs, those members are gone.
  ~recording_manager_c() override { _stop_threads(); }
  struct error_s {
    std::string id, text;
    uint16_t observer;
  };
  std::vector<std::pair<std::string, uint16_t>> journals() {
    // Returns a copy made under the lock, so a test can compare it while a manager thread goes on
    // appending.
    std::lock_guard<std::mutex> g(_mu);
    return _journals;
  }
  std::vector<error_s> errors() {
    std::lock_guard<std::mutex> g(_mu);
    return _errors;
  }
  int driver_errors = 0;
  uint8_t set_state = 0;  // the state byte the handler leaves in a notification
  int notified = 0;

 protected:
  void _on_new_journal(const char* path, uint16_t observer_id) override {
    std::lock_guard<std::mutex> g(_mu);
    _journals.emplace_back(path, observer_id);
  }
  void _on_error(const message_c& message, uint16_t observer_id) override {
    std::lock_guard<std::mutex> g(_mu);
    // Only the id and the finished text are kept, so nothing here depends on how long the message
    // itself lives.
    _errors.push_back({message.id(), message.text(), observer_id});
  }
  void _on_notify_event(unsigned char* record) override {
    ++notified;
    // The manager reads this byte back after the call: left at 0 the notification is approved, set
    // to 1 no approval is sent.
    record[9] = set_state;
  }
  void _on_driver_error() override { ++driver_errors; }
  void _on_changes_lost(uint16_t observer_id, const std::string& text, const std::vector<std::string>& names) override {
    std::lock_guard<std::mutex> g(_mu);
    // Both lists grow together under one lock, so the same index in lost and lost_names describes
    // the same event.
    lost.emplace_back(text, observer_id);
    lost_names.push_back(names);
  }

 public:
  std::vector<std::pair<std::string, uint16_t>> lost;
  std::vector<std::vector<std::string>> lost_names;

 private:
  std::mutex _mu;
  std::vector<std::pair<std::string, uint16_t>> _journals;
  std::vector<error_s> _errors;
};

// Gives each test a fresh root, port and filter manager. Managers are locals of the test bodies,
// so they are destroyed before TearDown takes the port and the filters away.
class fs_manager_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // manager looks up a volume. Q: is left out on purpose by the tests that need an unknown
    // drive.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n" << manager_guid << " = drives/C\n";
    plat::make_dirs(_root + "/drives/C/data");
    port = std::make_unique<scripted_port_c>();
    filters = std::make_unique<scripted_filter_manager_c>();
    // Several tests look for trace lines of fs_manager.cpp, which need both levels switched on. On
    // a failed parse the buffer is printed as the reason.
    for (const char* file : {"File fs_manager.cpp +log", "File fs_manager.cpp +debug"}) {
      char buf[512];
      size_t size = sizeof buf;
      ASSERT_TRUE(zktr_parse_buffer(buf, size, file)) << buf;
    }
  }
  void TearDown() override {
    // This switch is static and outlives the test, so it is put back here for the tests that
    // expect no restart state in use.
    fs_revival_c::set_in_use(false);
    filters.reset();
    port.reset();
    host_root_fixture::TearDown();
  }
  // Matches by leading bytes, in the order sent. A head that ends before the group number finds
  // the requests of every group, one that includes it only those of that group. A request shorter
  // than the head never matches.
  std::vector<std::string> requests_like(const std::string& head) {
    std::vector<std::string> out;
    for (const auto& r : port->requests())
      if (r.compare(0, head.size(), head) == 0) out.push_back(r);
    return out;
  }
  // Gives an empty string when nothing was sent yet. The result is only meaningful while no other
  // thread is sending, which is why callers turn the rotation thread off.
  std::string last() {
    auto r = port->requests();
    return r.empty() ? std::string() : r.back();
  }

  std::unique_ptr<scripted_port_c> port;
  std::unique_ptr<scripted_filter_manager_c> filters;
};

}  // namespace

TEST_F(fs_manager_test, a_filter_already_running_is_unloaded_once_and_loaded_again) {
  // Only the first load gets this code. The manager answers it with an unload and a second load,
  // which has no scripted result and succeeds.
  filters->script(static_cast<int32_t>(0x80070420));
  recording_manager_c m;
  ASSERT_TRUE(m.load_driver());
  EXPECT_EQ(filters->ops(), (std::vector<std::string>{"load", "unload", "load"}));
  for (const auto& c : filters->calls()) EXPECT_EQ(c.name, "vaze");
  // A load that fails for good starts nothing.
  filters->script(static_cast<int32_t>(0x80070005));
  // The first manager is still alive here, so its destructor has not yet added an unload of its
  // own.
  recording_manager_c other;
  trace_capture_c trace;
  EXPECT_FALSE(other.load_driver());
  // Null pointers are accepted for the three flags when only the overall answer matters.
  EXPECT_FALSE(other.threads_exist(nullptr, nullptr, nullptr));
  EXPECT_TRUE(trace.holds("Unable to load driver, error: ")) << trace.text();
}

TEST_F(fs_manager_test, a_process_without_the_driver_privilege_loads_nothing) {
  plat::make_dirs(_root + "/security");
  std::ofstream(_root + "/security/process_token.conf") << "user S-1-5-18\nprivilege SeBackupPrivilege 0\n";
  // The token has to be read again for the file just written to count, so this comes after the
  // write and before the manager is made.
  plat::reset_process_token();
  {
    // The inner scope destroys the manager before the operations are compared, so the list holds
    // what its destructor did as well.
    recording_manager_c m;
    trace_capture_c trace;
    EXPECT_FALSE(m.load_driver());
    EXPECT_TRUE(trace.holds("Unable to set privilege.\r\n")) << trace.text();
  }
  EXPECT_EQ(filters->ops(), std::vector<std::string>{"unload"}) << "only the destructor's unload";
  // Drops the restricted token again, so that it does not carry over into the next test.
  plat::reset_process_token();
}

TEST_F(fs_manager_test, threads_are_created_paused_and_resumed_by_the_load) {
  recording_manager_c m;
  // Threads exist from here on but stay paused. Loading the driver resumes them, unloading pauses
  // them again, and only _stop_threads ends them.
  m._start_threads();
  bool g = false, n = false, r = false;
  ASSERT_TRUE(m.threads_exist(&g, &n, &r));
  EXPECT_TRUE(g && n && r);
  m.threads_paused(&g, &n, &r);
  EXPECT_TRUE(g && n && r);
  ASSERT_TRUE(m.load_driver());
  m.threads_paused(&g, &n, &r);
  // Negating the "or" demands that all three run. The checks for the paused state use "and" to
  // demand that all three are paused.
  EXPECT_FALSE(g || n || r);
  ASSERT_TRUE(m.unload_driver());
  m.threads_paused(&g, &n, &r);
  EXPECT_TRUE(g && n && r);
  m._stop_threads();
  EXPECT_FALSE(m.threads_exist(nullptr, nullptr, nullptr));

  recording_manager_c general_only;
  // Has to be set before the threads are started, because the start decides which of them to
  // create. Here only the first of the three flags comes back true.
  general_only.set_general_events_only(true);
  general_only._start_threads();
  general_only.threads_exist(&g, &n, &r);
  EXPECT_TRUE(g);
  EXPECT_FALSE(n || r);
}

TEST_F(fs_manager_test, vaze_keys_become_parameter_requests) {
  struct case_s {
    std::vector<std::pair<const char*, const char*>> keys;
    std::vector<std::string> sent;
  };
  // "64K" is expanded to 65536 bytes, and "True" and "False" become the flag with value 0. Two
  // keys give two requests in the order listed, and an unknown key sends nothing.
  const std::vector<case_s> cases = {
      {{{"VazeQueueSize", "64K"}}, {parameter(0, 1, 65536)}},
      {{{"VazeSharingControl", "True"}}, {parameter(1, 1, 0)}},
      {{{"VazeZeroUninitializedData", "False"}, {"VazeAccountCacheExpiredTime", "90"}},
       {parameter(2, 0, 0), parameter(5, 1, 90)}},
      {{{"SomethingElse", "1"}}, {}},
  };
  for (const auto& c : cases) {
    // The configuration lives for one pass of the loop. The exact comparison below would fail if
    // keys of an earlier case were still in force.
    cfg_file_c cfg;
    for (const auto& [k, v] : c.keys) cfg.add_value(k, v);
    recording_manager_c m;
    // The port is shared by all cases and keeps every request, so only those after this count
    // belong to the current manager.
    const size_t before = port->requests().size();
    ASSERT_TRUE(m.connect_driver());
    auto r = port->requests();
    std::vector<std::string> sent(r.begin() + long(before), r.end());
    EXPECT_EQ(sent, c.sent) << c.keys.size();
  }
}

TEST_F(fs_manager_test, the_rotation_period_comes_from_its_key) {
  struct case_s {
    const char* value;
    uint32_t period_ms;
    const char* trace;
  };
  // A negative value falls back to 3000 ms, while 90 is traced as too big and still used. 5000000
  // seconds would be 5000000000 ms, more than 32 bits hold: wrapping would give 705032704, so the
  // period is held at the maximum instead.
  const std::vector<case_s> cases = {
      {"-1", 3000, "Invalid VazeRotateJournalTimeout parameter.\r\n"},
      {"0", 0, nullptr},
      {"90", 90000, "VazeRotateJournalTimeout parameter is too big.\r\n"},
      {"5", 5000, nullptr},
      {"5000000", UINT32_MAX, "VazeRotateJournalTimeout parameter is too big.\r\n"},  // not wrapped to a short period
  };
  for (const auto& c : cases) {
    cfg_file_c cfg;
    cfg.add_value("VazeRotateJournalTimeout", c.value);
    recording_manager_c m;
    // The period is worked out and its complaint traced inside _start_threads, so the capture has
    // to be open before that call.
    trace_capture_c trace;
    m._start_threads();
    EXPECT_EQ(m.rotation_period_ms(), c.period_ms) << c.value;
    // A null trace means that the case makes no claim about trace output, not that there must be
    // none.
    if (c.trace) {
      EXPECT_TRUE(trace.holds(c.trace)) << c.value << trace.text();
    }
  }
}

TEST_F(fs_manager_test, general_events_by_kind) {
  recording_manager_c m;
  const uint16_t obs = m.create_observer();
  // Journal events carry bare file names, and the manager puts this directory in front of them
  // before it reports a journal.
  ASSERT_TRUE(m.set_collector_dir(obs, "C:/spool/VAZE/collector1/"));
  ASSERT_TRUE(m.connect_driver());
  using t = std::string;
  port->script(0, general(0, obs, t("j1.jrn") + '\0'));
  // No observer has this number. The event still counts as handled, but the name only reaches the
  // trace and no journal is reported.
  port->script(0, general(0, 999, t("lost.jrn") + '\0'));
  // The journal named here still belongs to the old directory, and the second text replaces the
  // directory for what follows. So j2 is reported under collector1 and j3 under collector2.
  port->script(0, general(1, obs, t("j2.jrn") + '\0' + "C:/spool/VAZE/collector2/" + '\0'));
  port->script(0, general(0, obs, t("j3.jrn") + '\0'));
  // A journal event without a name is handled and reports nothing.
  port->script(0, general(0, obs, ""));
  // A name that holds a path, or is just "..", must not lead out of the collector directory, so it
  // is dropped. The event itself still counts as handled.
  port->script(0, general(0, obs, t("../../etc/passwd") + '\0'));
  port->script(0, general(0, obs, t("..") + '\0'));
  // The first text is the message id and the rest are its arguments. The empty text between "a"
  // and "b" is skipped, so "b" becomes the second argument, not the third.
  port->script(0, general(2, obs, t("ER00032") + '\0' + "a" + '\0' + '\0' + "b" + '\0'));
  // The driver ends its lines with "\n" alone, while the trace is expected to show "\r\n" with a
  // prefix for the kind of line.
  port->script(0, general(3, obs, t("a driver line\n") + '\0'));
  port->script(0, general(4, obs, t("a driver error\n") + '\0'));
  port->script(0, general(5, obs, t("a change not recorded") + '\0'));
  port->script(0, general(5, obs, t("the host stopped") + '\0' + "/data/a" + '\0' + '\0' + "/data/b" + '\0'));
  port->script(0, general(9, obs, ""));
  port->script(static_cast<int32_t>(0x80070103));
  trace_capture_c trace;
  // The twelve answers up to the unknown kind return true, including those that were dropped.
  // False is kept for an unknown kind and for a fetch that failed.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(m._handle_next_general_event()) << i;
  EXPECT_FALSE(m._handle_next_general_event()) << "an unknown kind";
  EXPECT_FALSE(m._handle_next_general_event()) << "a failed fetch";
  EXPECT_EQ(m.journals(), (std::vector<std::pair<std::string, uint16_t>>{
                              {"C:/spool/VAZE/collector1/j1.jrn", obs},
                              {"C:/spool/VAZE/collector1/j2.jrn", obs},
                              {"C:/spool/VAZE/collector2/j3.jrn", obs}}));
  EXPECT_EQ(m.get_collector_dir(obs), "C:/spool/VAZE/collector2/");
  const auto errors = m.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].id, "ER00032");
  EXPECT_EQ(errors[0].observer, obs);
  // Builds the expected text through message_c itself, so the check holds whatever wording the
  // message has.
  message_c want("ER00032");
  want << "a" << "b";
  EXPECT_EQ(errors[0].text, want.text());
  EXPECT_TRUE(trace.holds("[VAZE]a driver line\r\n")) << trace.text();
  EXPECT_TRUE(trace.holds("[VAZE-err]a driver error\r\n")) << trace.text();
  EXPECT_TRUE(trace.holds("lost.jrn")) << trace.text();
  EXPECT_TRUE(trace.holds("Journal name ../../etc/passwd is not a file name; dropped.")) << trace.text();
  EXPECT_EQ(m.driver_errors, 1);
  EXPECT_TRUE(trace.holds("[VAZE-lost]a change not recorded")) << trace.text();
  EXPECT_EQ(m.lost, (std::vector<std::pair<std::string, uint16_t>>{{"a change not recorded", obs},
                                                                    {"the host stopped", obs}}));
  // The files named after the text, empty texts left out.
  EXPECT_EQ(m.lost_names, (std::vector<std::vector<std::string>>{{}, {"/data/a", "/data/b"}}));
}

// A failed fetch (the daemon gone, its queue emptied meanwhile) is tried again
// after a short pause that doubles with each failure in a row, up to the idle
// pause, and starts short again after a fetch that works: a first failure used
// to cost the whole idle pause before the next event was looked at.
TEST_F(fs_manager_test, failed_fetches_pause_shortly_then_longer_up_to_the_idle_pause) {
  // The clock callback runs on the manager's thread while the test thread reads the list.
  std::mutex mu;
  std::vector<size_t> fetches_at_sleep;  // general fetches by each sleep
  // The callback stands for the wait itself. The real millisecond keeps the thread from spinning
  // while the scripted time passes at once.
  waits_passing_clock_c clock([&](uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Not a pause: the thread, started paused, waits for its resume.
    if (ms == fs_manager_c::idle_ms) return;
    EXPECT_EQ(ms, 100u) << "sleeps in slices";
    std::lock_guard<std::mutex> g(mu);
    // Stores how many fetches had been sent when this slice began. The number of entries equal to
    // n is therefore the length, in slices, of the pause after fetch n.
    fetches_at_sleep.push_back(requests_like(fetch_general).size());
  });
  // Installed before the manager is created and, being declared earlier, removed after it is
  // destroyed, so no wait of its thread falls outside this clock.
  plat::clock_scope_c installed(clock);
  recording_manager_c m;
  m.set_general_events_only(true);
  constexpr int32_t failed = static_cast<int32_t>(0x80070103);
  struct fetch_s {
    bool fails;
    size_t slices_after;
  };
  // Each failure in a row doubles the pause: 1, 2, 4, 8, 16 slices, then 30 where doubling would
  // give 32. The cap is 30 slices of 100 ms, or 3000 ms. A success adds no slice and brings the
  // next failure back to 1.
  const std::vector<fetch_s> fetches{{true, 1},  {true, 2},  {true, 4}, {false, 0}, {true, 1},
                                     {true, 2},  {true, 4},  {true, 8}, {true, 16}, {true, 30},
                                     {true, 30}, {false, 0}};
  // Configure sends nothing: the first answer goes to the first fetch.
  for (const fetch_s& f : fetches)
    f.fails ? port->script(failed) : port->script(0, general(3, 1, std::string("a driver line\n") + '\0'));
  plat::named_event_c queued;
  ASSERT_TRUE(queued.open(plat::capture::general_event_name));
  // The answers and the event must be in place first, since the fetching thread may run as soon as
  // the driver is connected.
  ASSERT_TRUE(m.connect_driver());
  ASSERT_TRUE(queued.set());  // left set: every fetch fails or finds the queue empty
  // Waits for one fetch more than was scripted. That fetch is sent only after the pause before it
  // has ended, so the slices of the last scripted fetch are complete by then.
  ASSERT_TRUE(ha_test::wait_for([&] { return requests_like(fetch_general).size() > fetches.size(); }));
  queued.reset();
  m._stop_threads();
  std::lock_guard<std::mutex> g(mu);
  // Fetches are counted from 1 and the table from 0, hence i + 1.
  for (size_t i = 0; i < fetches.size(); ++i)
    EXPECT_EQ(size_t(std::count(fetches_at_sleep.begin(), fetches_at_sleep.end(), i + 1)), fetches[i].slices_after)
        << "after fetch " << i + 1;
}

TEST_F(fs_manager_test, a_notification_the_handler_decided_is_not_approved) {
  recording_manager_c m;
  ASSERT_TRUE(m.connect_driver());
  std::string record(plat::capture::notification_size, '\0');
  // The first eight bytes identify the notification, and the approval further down must carry the
  // same number back.
  std::memcpy(record.data(), u64(0x1234).data(), 8);
  port->script(0, record);
  port->script(0, record);
  // The same record is handled twice, so the state byte is the only difference between a run
  // without approval and one with it.
  m.set_state = 1;
  ASSERT_TRUE(m._handle_next_notify_event());
  EXPECT_TRUE(requests_like(u32(1) + u32(3)).empty());
  m.set_state = 0;
  ASSERT_TRUE(m._handle_next_notify_event());
  EXPECT_EQ(requests_like(u32(1) + u32(3)), std::vector<std::string>{u32(1) + u32(3) + u64(0x1234)});
  EXPECT_EQ(m.notified, 2);
  port->script(static_cast<int32_t>(0x80070103));
  EXPECT_FALSE(m._handle_next_notify_event());
}

TEST_F(fs_manager_test, a_volume_belongs_to_one_observer_until_released) {
  recording_manager_c m;
  const uint16_t a = m.create_observer(), b = m.create_observer();
  ASSERT_NE(a, b);
  // Returns the volume's id, with 0 for a refusal: a volume already owned by another observer, an
  // unknown observer, or a drive that does not exist.
  const uint16_t vid = m.add_volume_to_observer(a, "C:/");
  ASSERT_NE(vid, 0);
  EXPECT_EQ(m.add_volume_to_observer(b, "C:/"), 0);
  EXPECT_EQ(m.get_volume_observer_id("C:/"), a);
  // Any path on the volume resolves to its id, not just the root.
  EXPECT_EQ(m.get_volume_id("C:/data"), vid);
  std::vector<std::string> volumes;
  m.list_observer_volumes(a, &volumes);
  // Volumes are listed by their volume name with prefix and closing backslash, even when they were
  // added by drive letter.
  EXPECT_EQ(volumes, std::vector<std::string>{"\\\\?\\" + manager_guid + "\\"});
  ASSERT_TRUE(m.remove_volume(a, "C:/", 0));
  EXPECT_EQ(m.get_volume_observer_id("C:/"), 0);
  // The id belongs to the volume and not to its owner, so it survives the release and is the same
  // for the next observer.
  EXPECT_EQ(m.add_volume_to_observer(b, "C:/"), vid);
  EXPECT_EQ(m.add_volume_to_observer(77, "C:/"), 0) << "no such observer";
  // The refused call just before must leave the present owner in place.
  EXPECT_EQ(m.get_volume_observer_id("C:/"), b);
  // Deleting an observer releases its volumes, so the volume has no owner afterwards.
  EXPECT_TRUE(m.delete_observer(b));
  EXPECT_EQ(m.get_volume_observer_id("C:/"), 0);
  EXPECT_EQ(m.add_volume_to_observer(a, "Q:/"), 0);
}

TEST_F(fs_manager_test, roots_load_the_driver_and_a_lost_instance_is_reported_once) {
  recording_manager_c m;
  m.set_general_events_only(true);  // no rotation thread to interleave its requests
  const uint16_t obs = m.create_observer();
  ASSERT_TRUE(m.set_collector_dir(obs, "C:/spool/VAZE/collector1/"));
  const uint16_t vid = m.add_volume_to_observer(obs, "C:/");
  root_dir_c root("C:/data");
  // Nothing has loaded the driver so far. Registering the first root does it, and ties scenario 40
  // to the observer that owns the volume.
  ASSERT_TRUE(m.add_root_dirs({{vid, &root, nullptr}}, 0, 40, 1));
  EXPECT_EQ(filters->ops(), (std::vector<std::string>{"load", "instances"})) << "load and FilterCreate";
  EXPECT_EQ(m._get_observer_id(40, true), obs);
  EXPECT_FALSE(m.add_root_dirs({{vid, &root, nullptr}}, 0, 41, 2)) << "a group serves one mode";
  m._check_driver_resident();
  EXPECT_TRUE(m.errors().empty());
  // From here the driver has no instance. Two checks in a row must give one error, reported under
  // observer 0 because it concerns no single observer.
  filters->set_instances(0);
  m._check_driver_resident();
  m._check_driver_resident();
  const auto errors = m.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].id, "ER03003");
  EXPECT_EQ(errors[0].observer, 0);
  // The next registration finds the driver detached and loads it again.
  const size_t loads = filters->ops().size();
  // Sets the lasting count to 1 again, while the scripted answer that follows makes just the next
  // query find none. The manager sees a detached driver once and a working one after the reload.
  filters->set_instances(1);
  filters->script(0, 0);  // the detach check sees no instance
  root_dir_c other("C:/other");
  ASSERT_TRUE(m.add_root_dirs({{vid, &other, nullptr}}, 0, 42, 1));
  auto ops = filters->ops();
  EXPECT_EQ(std::vector<std::string>(ops.begin() + long(loads), ops.end()),
            (std::vector<std::string>{"instances", "load"}))
      << "the filter handle is kept";
  EXPECT_TRUE(m.remove_scenario(40));
  // The first removal forgot the scenario, so the second finds nothing and returns false.
  EXPECT_FALSE(m.remove_scenario(40));
}

TEST_F(fs_manager_test, file_handles_sync_entries_and_injected_files) {
  recording_manager_c m;
  m.set_general_events_only(true);  // no rotation thread to interleave its requests
  const uint16_t obs = m.create_observer();
  ASSERT_TRUE(m.set_collector_dir(obs, "C:/spool/VAZE/collector1/"));
  const uint16_t vid = m.add_volume_to_observer(obs, "C:/");
  root_dir_c root("C:/data");
  ASSERT_TRUE(m.add_root_dirs({{vid, &root, nullptr}}, 0, 40, 1));
  // File handles: C:'s volume and the path behind the drive.
  port->script(0, u64(0x55));
  uint64_t handle = 0;
  ASSERT_TRUE(m.get_file_handle("C:/data/f", &handle));
  // The drive is cut off and sent as the volume id, leaving "/data/f" as the path. The group comes
  // from the observer that owns the volume.
  EXPECT_EQ(last(), u32(3) + u32(9) + u16(obs) + u16(vid) + sized("/data/f"));
  EXPECT_EQ(handle, 0x55u);
  // The root of a volume has no path behind the drive to ask for, and Q: is no known volume, so
  // both are refused.
  EXPECT_FALSE(m.get_file_handle("C:/", &handle));
  EXPECT_FALSE(m.get_file_handle("Q:/data/f", &handle));
  EXPECT_FALSE(m.del_file_handle(UINT64_MAX, 1));
  // Sync entries: ids of volume, root and the driver's index.
  EXPECT_EQ(make_sync_entry_id(2, 3, 5), (uint64_t(2) << 48) | (uint64_t(3) << 32) | 5);
  // The id starts at 0 and is filled in by the call. The backslashes reach the driver and the
  // trace as forward slashes.
  std::vector<fs_sync_table_entry_base_s> entries = {{"C:\\data\\a", vid, 0}};
  port->script(0, u32(7));
  {
    // Each accepted entry is traced, not printed on the standard output (the
    // capture reads both there: a trace line comes after its time and function).
    trace_capture_c trace;
    ASSERT_TRUE(m.add_sync_table_entries(40, entries));
    const std::string line = "sync entry: C:/data/a, " + std::to_string(entries[0].id);
    EXPECT_TRUE(trace.holds("fs_manager_c::add_sync_table_entries:" + line)) << trace.text();
    EXPECT_FALSE(trace.text().rfind(line, 0) == 0 || trace.holds("\n" + line)) << trace.text();
  }
  uint16_t v = 0, r = 0;
  uint32_t index = 0;
  // An id holds the volume in its top 16 bits, the root in the next 16 and the driver's index in
  // the low 32. Volume 2, root 3, index 5 make 0x0002000300000005.
  split_sync_entry_id(entries[0].id, &v, &r, &index);
  EXPECT_EQ(v, vid);
  EXPECT_NE(r, 0);
  EXPECT_EQ(index, 7u);
  EXPECT_EQ(last(), u32(3) + u32(12) + u16(obs) + u16(vid) + u16(r) + u32(1) + sized("C:/data/a"));
  // Opened files: each with its process, then the total.
  port->script(0, std::string("C:/data/f") + '\0' + u32(77) + "C:/data/g" + '\0' + u32(78));
  // The files found are checked through the trace alone, so the capture must be open before the
  // call.
  trace_capture_c trace;
  ASSERT_TRUE(m.inject(40));
  EXPECT_EQ(last(), u32(3) + u32(7) + u32(40) + u16(0));
  EXPECT_TRUE(trace.holds("Injected files for scenario id: 40")) << trace.text();
  EXPECT_TRUE(trace.holds("Injected file: C:/data/f PID: 77")) << trace.text();
  EXPECT_TRUE(trace.holds("Injected file: C:/data/g PID: 78")) << trace.text();
  EXPECT_TRUE(trace.holds("Total number of injected files: 2")) << trace.text();
}

// The driver answers announced files with an index each, in order: an answer
// that lacks some would leave a file with another's index (or none), so the
// announcement fails; one with each index gives each file its own.
TEST_F(fs_manager_test, announced_sync_entries_take_an_index_each_or_fail) {
  recording_manager_c m;
  m.set_general_events_only(true);  // no rotation thread to interleave its requests
  const uint16_t obs = m.create_observer();
  ASSERT_TRUE(m.set_collector_dir(obs, "C:/spool/VAZE/collector1/"));
  const uint16_t vid = m.add_volume_to_observer(obs, "C:/");
  root_dir_c root("C:/data");
  ASSERT_TRUE(m.add_root_dirs({{vid, &root, nullptr}}, 0, 40, 1));
  struct case_s {
    const char* what;
    std::string answer;
    bool ok;
  };
  // Two files need exactly eight bytes of answer. Four and six are too few, and twelve is refused
  // as well, since a surplus index means the answer does not fit the request.
  const std::vector<case_s> cases = {
      {"none", "", false},
      {"one of two", u32(7), false},
      {"one and a half", u32(7) + std::string(2, char(8)), false},
      {"three for two", u32(7) + u32(8) + u32(9), false},
      {"both", u32(7) + u32(8), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so ids assigned in one case cannot pass for the result of the
    // next.
    std::vector<fs_sync_table_entry_base_s> entries = {{"C:\\data\\a", vid, 0}, {"C:\\data\\b", vid, 0}};
    port->script(0, c.answer);
    EXPECT_EQ(m.add_sync_table_entries(40, entries), c.ok);
    // After a failure nothing is claimed about the ids, so only the accepted answer is looked at.
    if (!c.ok) continue;
    std::vector<uint32_t> indexes;
    for (const auto& e : entries) {
      uint16_t v = 0, r = 0;
      uint32_t index = 0;
      split_sync_entry_id(e.id, &v, &r, &index);
      indexes.push_back(index);
    }
    EXPECT_EQ(indexes, (std::vector<uint32_t>{7, 8}));
  }
}

TEST_F(fs_manager_test, recollect_revives_the_recorded_groups) {
  // The restart state has to be in use, and its records stored, before the manager that is to
  // revive them does its work.
  fs_revival_c::set_in_use(true);
  ASSERT_TRUE(fs_revival_c::ensure_keys());
  const std::string kernel_dir = "\\??\\" + manager_guid + "\\spool/";
  // A group is recorded as the bytes of the request that created it: head, group number,
  // directory, then a 64-bit field and the flags.
  const std::string five = u32(3) + u32(2) + u16(5) + sized(kernel_dir) + u64(0) + u32(0x40);
  const std::string broken = u32(3) + u32(2) + u16(6) + sized(kernel_dir) + u64(0) + u32(0);  // lacks 0x40
  ASSERT_TRUE(fs_revival_c::store_group(5, five.data(), five.size()));
  ASSERT_TRUE(fs_revival_c::store_group(6, broken.data(), broken.size()));
  recording_manager_c m;
  trace_capture_c trace;
  // One bad record makes the whole result false but does not stop the rest: group 5 is revived all
  // the same, and group 6 is left without a directory.
  EXPECT_FALSE(m.recollect()) << "the record of group 6 cannot be revived";
  EXPECT_TRUE(trace.holds("failed to recollect group @6.")) << trace.text();
  EXPECT_TRUE(fs_revival_c::recollecting());
  EXPECT_TRUE(m.is_driver_connected());
  EXPECT_EQ(m.first_observer_id(), 5);
  EXPECT_EQ(m.get_collector_dir(5), "\\\\?\\" + manager_guid + "\\spool/");
  EXPECT_EQ(m.get_observer_flags(5), 0x40u);
  EXPECT_EQ(m.get_collector_dir(6), "");
  // Revived, group 5 rotates on its own port without being created again.
  const size_t before = port->requests().size();
  uint64_t value = 0;
  // Takes over the waits of the rotation on this thread, so the call does not spend them in real
  // time.
  sleep_recorder_c skipped(nullptr);
  ASSERT_TRUE(m.rotate_now(5, &value));
  EXPECT_GT(port->requests().size(), before);
  EXPECT_TRUE(requests_like(u32(3) + u32(2)).empty());
  // The mark is static and still set after the recollection, so the test clears it for those that
  // follow.
  fs_revival_c::set_recollecting(false);
}

TEST_F(fs_manager_test, scenario_requests_name_the_scenarios_group) {
  recording_manager_c m;
  m.set_general_events_only(true);  // no rotation thread to interleave its requests
  const uint16_t obs = m.create_observer();
  ASSERT_TRUE(m.set_collector_dir(obs, "C:/spool/VAZE/collector1/"));
  const uint16_t vid = m.add_volume_to_observer(obs, "C:/");
  root_dir_c root("C:/data");
  ASSERT_TRUE(m.add_root_dirs({{vid, &root, nullptr}}, 0, 40, 1));
  uint64_t answer = 0;
  struct case_s {
    const char* what;
    // The calls run later, inside the loop, so that each one's request is the latest when its
    // bytes are compared.
    std::function<bool()> call;
    std::string bytes;
  };
  // States 1 and 2 are sent as 0 and 1, and the unknown 9 is sent as 3. The group is looked up
  // from the scenario, or for a sync offset from the volume in the entry id. The offset -1 keeps
  // its 64 bits and appears as UINT64_MAX.
  const std::vector<case_s> cases = {
      {"suspend", [&] { return m.change_scenario_state(40, 1, true); },
       u32(3) + u32(1) + u32(0) + u16(obs) + u16(0) + u32(40) + std::string(1, '\1')},
      {"freeze", [&] { return m.change_scenario_state(40, 2, false); },
       u32(3) + u32(1) + u32(1) + u16(obs) + u16(0) + u32(40) + std::string(1, '\0')},
      {"other kind stops", [&] { return m.change_scenario_state(40, 9, true); },
       u32(3) + u32(1) + u32(3) + u16(obs) + u16(0) + u32(40) + std::string(1, '\1')},
      {"user event", [&] { return m.write_user_event(obs, "mark", 40, 2, &answer); },
       u32(3) + u32(11) + u16(obs) + u32(9) + sized("mark") + u32(40) + u32(2)},
      {"application event", [&] { return m.write_application_event(obs, "a", "b", 40, 3, 7, &answer); },
       u32(3) + u32(11) + u16(obs) + u32(10) + sized("a") + sized("b") + u32(40) + u32(3) + u64(7)},
      {"drop sync", [&] { return m.drop_sync_tables(40); }, u32(3) + u32(13) + u16(obs) + u32(40)},
      {"sync offset", [&] { return m.set_sync_entry_offset(make_sync_entry_id(vid, 3, 5), -1); },
       u32(3) + u32(14) + u16(obs) + u16(vid) + u16(3) + u32(5) + u64(UINT64_MAX)},
      {"extra parameter", [&] { return m.set_extra_parameter(1); }, parameter(7, 1, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(last(), c.bytes) << c.what;
  }
  port->script(0, u64(0x99));
  ASSERT_TRUE(m.write_user_event(obs, "mark", 40, 2, &answer));
  EXPECT_EQ(answer, 0x99u);
  // Scenario 41 was never added. Its calls must fail before anything is sent, so the last request
  // stays the same.
  const std::string before = last();
  EXPECT_FALSE(m.change_scenario_state(41, 1, true)) << "not captured";
  EXPECT_FALSE(m.drop_sync_tables(41));
  EXPECT_EQ(last(), before);
}

TEST_F(fs_manager_test, filter_handles_answer_their_information_and_dos_names) {
  plat::filter_handle_t filter = nullptr;
  ASSERT_EQ(plat::FilterCreate(plat::capture::filter_name16, &filter), 0);
  ASSERT_NE(filter, nullptr);
  filters->set_instances(3);
  struct case_s {
    const char* what;
    uint32_t information_class, size;
    int32_t hr;
    uint32_t returned;
  };
  // "vaze": 14 bytes of header and 8 of name.
  const std::vector<case_s> cases = {
      {"full", plat::FilterFullInformation, 32, 0, 22},
      {"too small", plat::FilterFullInformation, 8, static_cast<int32_t>(0x8007007A), 22},
      {"another class", 1, 32, static_cast<int32_t>(0x80070057), 0},
  };
  for (const auto& c : cases) {
    unsigned char info[32] = {};
    // Starts at a value no case expects, so a call that leaves it untouched is noticed.
    uint32_t returned = 99;
    EXPECT_EQ(plat::FilterGetInformation(filter, c.information_class, info, c.size, &returned), c.hr) << c.what;
    EXPECT_EQ(returned, c.returned) << c.what;
    if (c.hr == 0) {
      EXPECT_EQ(info[plat::filter_full_information_instances_at], 3) << c.what;
    }
  }
  // Being loaded takes only a valid handle, while the stricter check also wants at least one
  // instance. A null handle fails both.
  fs_driver_resident_check_c check;
  EXPECT_TRUE(check.loaded(filter));
  EXPECT_TRUE(check.loaded_with_instances(filter));
  filters->set_instances(0);
  EXPECT_TRUE(check.loaded(filter));
  EXPECT_FALSE(check.loaded_with_instances(filter));
  EXPECT_FALSE(check.loaded(nullptr));
  EXPECT_FALSE(check.loaded_with_instances(nullptr));
  EXPECT_EQ(plat::FilterClose(filter), 0);
  EXPECT_EQ(plat::FilterClose(nullptr), static_cast<int32_t>(0x80070006));

  struct dos_s {
    std::u16string volume;
    uint32_t size;
    int32_t hr;
    std::u16string dos;
  };
  // Sizes count characters, and "C:" needs three with its closing zero, so a size of 2 is too
  // small. The drive letter comes back in upper case, and a volume name is translated to its
  // drive.
  const std::vector<dos_s> names = {
      {u"C:\\data", 8, 0, u"C:"},
      {u"c:/", 8, 0, u"C:"},
      {u"\\\\?\\" + plat::utf8_to_utf16(manager_guid) + u"\\", 8, 0, u"C:"},
      {u"Q:\\", 8, static_cast<int32_t>(0x80070002), u""},
      {u"C:\\", 2, static_cast<int32_t>(0x8007007A), u""},
      {u"relative", 8, static_cast<int32_t>(0x8007007B), u""},
  };
  for (const auto& n : names) {
    // Zeroed first, so a failing call that writes nothing compares equal to the empty name in the
    // table.
    char16_t dos[8] = {};
    EXPECT_EQ(plat::FilterGetDosName(n.volume.c_str(), dos, n.size), n.hr) << plat::utf16_to_utf8(n.volume);
    EXPECT_EQ(std::u16string(dos), n.dos) << plat::utf16_to_utf8(n.volume);
  }
}

TEST_F(fs_manager_test, observer_queries_and_deletion) {
  recording_manager_c m;
  m.set_general_events_only(true);  // no rotation thread to interleave its requests
  const uint16_t obs = m.create_observer();
  ASSERT_TRUE(m.set_collector_dir(obs, "C:/spool/VAZE/collector1/"));
  const uint16_t vid = m.add_volume_to_observer(obs, "C:/");
  root_dir_c root("C:/data");
  ASSERT_TRUE(m.add_root_dirs({{vid, &root, nullptr}}, 0, 40, 1));
  std::vector<std::string> roots;
  ASSERT_TRUE(m.list_volume_root_dirs(vid, &roots));
  // Roots are listed as paths on their volume, without the drive.
  EXPECT_EQ(roots, std::vector<std::string>{"/data"});
  EXPECT_FALSE(m.list_volume_root_dirs(uint16_t(vid + 1), &roots));
  ASSERT_TRUE(m.set_observer_journal_directory(obs, "C:/spool/VAZE/collector2/"));
  // Compares only the two 32-bit codes and the 16-bit group, ten bytes in all. The directory that
  // follows is not checked here.
  EXPECT_EQ(last().substr(0, 10), u32(3) + u32(15) + u16(obs));
  EXPECT_FALSE(m.set_observer_journal_directory(uint16_t(obs + 100), "C:/spool/"));
  EXPECT_EQ(m.first_observer_id(), 0) << "only with the restart state in use";
  // A refused deletion must change nothing, so the observer still owns its volume afterwards.
  EXPECT_FALSE(m.delete_observer(obs)) << "it holds a root";
  EXPECT_EQ(m.get_volume_observer_id("C:/"), obs);
  // Removing the only scenario takes the last root with it and empties the group, which is what
  // lets the deletion below succeed.
  ASSERT_TRUE(m.remove_scenario(40));
  EXPECT_EQ(last(), u32(3) + u32(3) + u16(obs)) << "the empty group is deleted";
  ASSERT_TRUE(m.delete_observer(obs));
  EXPECT_EQ(m.get_volume_observer_id("C:/"), 0);
  EXPECT_EQ(m.get_volume_id("C:/"), vid) << "the volume stays known";
  EXPECT_FALSE(m.delete_observer(obs));
}

TEST_F(fs_manager_test, a_recorded_volume_keeps_its_id) {
  // Appends, because SetUp has already written the entries for C: that this test needs too.
  std::ofstream(_root + "/volumes.cfg", std::ios::app) << "D: = drives/D\n"
                                                       << "Volume{fedcba98-7654-3210-fedc-ba9876543210} = drives/D\n";
  plat::make_dirs(_root + "/drives/D");
  fs_revival_c::set_in_use(true);
  // The record names the volume by the same volume name that C: resolves to. That is how the
  // manager finds the id 900 again instead of handing out a new one.
  fs_volume_info_s stored{900, "\\\\?\\" + manager_guid + "\\", "C:/", true, 0};
  fs_root_dirs_on_volume_c v(&stored);
  ASSERT_NE(v.add_root_dir(root_dir_c("C:/data"), 40, 0, nullptr, 12), 0);
  ASSERT_TRUE(fs_revival_c::save_dirs(6, 40, 1, &v));
  recording_manager_c m;
  const uint16_t obs = m.create_observer();
  EXPECT_EQ(m.add_volume_to_observer(obs, "C:/"), 900);
  // A new volume must get an id beyond the recorded one, or the two could end up sharing a number.
  EXPECT_GT(m.add_volume_to_observer(obs, "D:/"), 900) << "the counter moved past the stored id";
}

// "VazeRotateJournalTimeout = 0": rotations go on, each after the shortest
// pause (they ran back to back and spun a core); the stop still ends them.
TEST_F(fs_manager_test, a_zero_period_rotates_without_spinning_and_stops_while_it_rotates) {
  cfg_file_c cfg;
  cfg.add_value("VazeRotateJournalTimeout", "0");
  std::mutex mu;
  std::vector<uint32_t> sleeps;
  const std::string rotate_head = u32(3) + u32(8);
  {
    waits_passing_clock_c clock([&](uint32_t ms) {
      {
        // The lock covers only the list, and the real sleep below runs without it, so the test
        // thread can read the list in the meantime.
        std::lock_guard<std::mutex> g(mu);
        sleeps.push_back(ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    plat::clock_scope_c installed(clock);
    // The plain manager: its own destructor stops the threads it starts.
    fs_manager_c m;
    const uint16_t obs = m.create_observer();
    ASSERT_TRUE(m.set_collector_dir(obs, "C:/spool/VAZE/collector1/"));
    const uint16_t vid = m.add_volume_to_observer(obs, "C:/");
    root_dir_c root("C:/data");
    ASSERT_TRUE(m.add_root_dirs({{vid, &root, nullptr}}, 0, 40, 1));
    // Three rotations have at least two pauses between them, which the next wait then looks for.
    ASSERT_TRUE(ha_test::wait_for([&] { return requests_like(rotate_head + u16(obs)).size() >= 3; }));
    EXPECT_EQ(m.rotation_period_ms(), 0u);
    ASSERT_TRUE(ha_test::wait_for([&] {
      std::lock_guard<std::mutex> g(mu);
      return std::count(sleeps.begin(), sleeps.end(), fs_manager_c::min_rotation_pause_ms) >= 2;
    }));
    // Declared after the manager, so it is released before the manager's destructor runs. That
    // destructor waits for the rotation thread, which may need this same lock in the clock
    // callback.
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 0u), 0) << "no pause between rotations";
  }
  // Reaching here shows the destructor stopped the rotation thread, which
  // takes the observer lock, before it took that lock to delete the observers.
}

TEST_F(fs_manager_test, the_tracking_filter_unload_forgets_observers_and_volumes) {
  recording_manager_c m;
  m.set_general_events_only(true);  // no rotation thread to interleave its requests
  const uint16_t obs = m.create_observer();
  ASSERT_TRUE(m.set_collector_dir(obs, "C:/spool/VAZE/collector1/"));
  const uint16_t vid = m.add_volume_to_observer(obs, "C:/");
  root_dir_c root("C:/data");
  ASSERT_TRUE(m.add_root_dirs({{vid, &root, nullptr}}, 0, 40, 1));
  // Unlike removing a scenario, this clears the manager's whole memory: the collector directory
  // reads empty, the volume id is 0 and the scenario can no longer be addressed.
  ASSERT_TRUE(m.unload_cbt_driver());
  EXPECT_EQ(filters->ops().back(), "unload");
  EXPECT_FALSE(m.is_driver_connected());
  EXPECT_EQ(m.get_collector_dir(obs), "");
  EXPECT_EQ(m.get_volume_id("C:/"), 0);
  EXPECT_FALSE(m.change_scenario_state(40, 1, true));
}

// The driver answers a rotation once the journal it closed is on disk, which
// a slow disk holds up. Meanwhile the observers stay free to change: a
// scenario starting on another volume (under the monitor's lock, which its
// notifications wait for) does not wait for that disk, whether the rotation
// is the periodic one or one asked for.
TEST_F(fs_manager_test, a_rotation_the_driver_holds_keeps_no_scenario_start_waiting) {
  std::ofstream(_root + "/volumes.cfg", std::ios::app) << "D: = drives/D\n"
                                                       << "Volume{fedcba98-7654-3210-fedc-ba9876543210} = drives/D\n";
  plat::make_dirs(_root + "/drives/D/data");
  cfg_file_c cfg;
  cfg.add_value("VazeRotateJournalTimeout", "0");
  const std::string rotate_head = u32(3) + u32(8);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  // Runs on the thread that sent the request and blocks it there, as a slow disk would. Requests
  // other than rotations pass at once, so a scenario can start in the meantime.
  port->on_request([&](const std::string& r) {
    if (r.compare(0, rotate_head.size(), rotate_head) != 0) return;
    std::unique_lock<std::mutex> l(mu);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  // Counts on through both passes, so that every start uses a scenario number of its own, from 40
  // to 43.
  uint32_t scenario = 40;
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked for" : "periodic");
    {
      std::lock_guard<std::mutex> l(mu);
      held = release = false;
    }
    waits_passing_clock_c clock([](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    plat::clock_scope_c installed(clock);
    recording_manager_c m;
    // The periodic pass relies on the rotation thread with period 0. The other pass has no such
    // thread, so the only rotation that can be held is the one asked for.
    m.set_general_events_only(asked);
    const uint16_t first = m.create_observer();
    ASSERT_TRUE(m.set_collector_dir(first, "C:/spool/VAZE/collector1/"));
    const uint16_t c = m.add_volume_to_observer(first, "C:/");
    root_dir_c root("C:/data");
    ASSERT_TRUE(m.add_root_dirs({{c, &root, nullptr}}, 0, scenario++, 1));
    // Started in both passes so that it can be joined in both; in the periodic pass it asks for
    // nothing.
    std::thread rotation([&] {
      uint64_t stamp = 0;
      sleep_recorder_c skipped(nullptr);  // the rotation's pauses
      if (asked) m.rotate_now(first, &stamp);
    });
    // The result is kept rather than asserted: leaving the test here would destroy a thread that
    // has not been joined, which ends the program.
    const bool was_held = ha_test::wait_for([&] {
      std::lock_guard<std::mutex> l(mu);
      return held;
    });
    EXPECT_TRUE(was_held);
    std::atomic<bool> started{false};
    // The number is taken while the lambda is created, on the test thread, so the counter itself
    // is not shared between threads.
    std::thread other([&, id = scenario++] {
      const uint16_t second = m.create_observer();
      root_dir_c data("D:/data");
      started = second && m.set_collector_dir(second, "D:/spool/VAZE/collector2/") &&
                m.add_root_dirs({{m.add_volume_to_observer(second, "D:/"), &data, nullptr}}, 0, id, 1);
    });
    // Checked before the release, since only a start that finishes while the rotation is still
    // held proves that it did not wait.
    if (was_held) EXPECT_TRUE(ha_test::wait_for([&] { return started.load(); }, std::chrono::seconds(20)));
    {
      std::lock_guard<std::mutex> l(mu);
      // Done even if a wait above failed, or the joins would never return. It stays true until the
      // next pass, so later periodic rotations go through and the manager can stop its threads.
      release = true;
      cv.notify_all();
    }
    other.join();
    rotation.join();
    EXPECT_TRUE(started);
  }
  // The hook refers to locals of this test, so it is taken off before they go out of scope.
  port->on_request(nullptr);
}
