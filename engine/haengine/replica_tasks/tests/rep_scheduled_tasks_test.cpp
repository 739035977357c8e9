// The scheduled replica tasks: which tasks a host gets from the scenario's
// settings, their registration with the weekly runner, the commands their
// callbacks hand to the router and what a finished task hands on.
#include "replica_tasks/rep_scheduled_tasks.h"
#include "replica_tasks/scenario_replica_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "notification_trace.h"
#include "replica_task_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "replication/scenario_stats.h"
#include "scenario_context_double.h"
#include "sched_test_support.h"
#include "task_test_fixture.h"
#include "trace_capture_scope.h"
#include "tlog/zktr_api.h"
#include "transport/z_command.h"
#include "utl/stream.h"
#include "wait_for.h"

namespace {

// A schedule object of one point ("Mon", "8:00").
std::string schedule(const char* label, const char* day, const char* time, bool on = true) {
  // The object's own status switches the schedule on or off; the time point is present either way,
  // so a schedule that is off still has its day and time.
  return std::string("<object label=\"") + label + "\" id=\"400\" status=\"" + (on ? "True" : "False") +
         "\"><title label=\"WeekDays\"><data label=\"" + day + "\" val=\"" + time +
         "\" type=\"Text\"/></title><data label=\"ExcludeDates\" val=\"Date\" type=\"MultiEntry\"/></object>";
}

// The value goes in unescaped, so callers must pass text that is already valid inside an XML
// attribute.
std::string data(const char* label, const char* val, const char* type = "Bool") {
  return std::string("<data label=\"") + label + "\" val=\"" + val + "\" type=\"" + type + "\"/>";
}

// Replica 2's scheduled tasks: assured recovery and suspend on or off, each
// with its schedule on or off.
std::string replica_tasks(bool ar, bool ar_schedule, bool suspend, bool suspend_schedule) {
  // Each task has two switches, its own and its schedule's, and the tests below expect a task only
  // when both are on. The two points differ, Tuesday 6:30 and Monday 8:00, so the schedules cannot
  // be confused.
  return "<object label=\"ReplicaScheduledTask\" id=\"4300\">"
         "<object label=\"AssuredRecoveryObj\" id=\"4310\" status=\"" + std::string(ar ? "True" : "False") + "\">" +
         schedule("SchedulerAR", "Tue", "6:30", ar_schedule) + "</object>"
         "<object label=\"Suspend\" id=\"4400\" status=\"" + (suspend ? "True" : "False") + "\">" +
         schedule("SuspendScheduler", "Mon", "8:00", suspend_schedule) + "</object></object>";
}

// Scenario 12: master 1, replica 2 with the given scenario and replica
// properties, header as given.
class tasks_conf_c : public task_conf_c {
 public:
  // The defaults make a plain forward scenario, and a test passes only the header value it is
  // about. Scenario properties and replica properties land in different places: the latter are
  // wrapped in SpecificReplicaProps.
  tasks_conf_c(const std::string& scenario_props, const std::string& replica_props, uint32_t mode = 1,
               uint32_t product = 0, uint32_t application = 0)
      : task_conf_c({}, "", scenario_props,
                    "<object label=\"SpecificReplicaProps\" id=\"150\">" + replica_props + "</object>") {
    get()->set_header(mode, product, application, false);
  }
};

// What the router received: "<type> <route> <recipient> from <host>" and the
// values present, in a fixed order.
std::string describe(z_command_c& c) {
  // A type without a name prints as "?" instead of building a string from null.
  const char* name = z_command_c::name_by_type(c.get_type());
  std::string out = std::string(name ? name : "?") + " " + static_cast<char>(c.route()) + " " +
                    std::to_string(c.recipient_id()) + " from " + std::to_string(c.from_id());
  // The order is that of this list, not the order in which values were added. A key missing from
  // the list is not shown, so a new value has to be added here before a test can see it.
  for (const char* key : {"Type", "Auto", "Message", "SuspendMode", "ForceResyc", "ID", "notify_AR_finished_on_kid",
                          "require_resync_after_AR_finished"}) {
    utl_stream_c v;
    // An absent value is skipped, while one that is present but empty prints as "key=".
    if (c.data()->get_generic_value(key, v)) out += std::string(" ") + key + "=" + (v.c_str() ? v.c_str() : "");
  }
  return out;
}

// Takes the router's place: hand_to_router keeps each command both as text and as a copy, and can
// hold its caller at a gate. The runner may call it on its own thread while the test reads, so the
// lists and the gate are guarded by one mutex.
class recording_tasks_c : public rep_scheduled_tasks_c {
 public:
  recording_tasks_c(scenario_conf_c* conf, week_scheduler_runner_c* runner, uint64_t host = 2)
      : rep_scheduled_tasks_c(conf, host, runner) {}
  // The shutdown has to happen here, while the mutex, the gate and this class's hand_to_router
  // still exist. Left to the base's destructor, a late callback would meet members that are
  // already destroyed.
  ~recording_tasks_c() override { shut_down(); }
  // Answers are dropped; the tests using this class look only at what goes to the router.
  void send_answer(z_command_c*) override {}
  // Returns a copy made under the lock, so a callback may add commands while the test compares.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> l(m);
    return seen;
  }
  std::vector<z_command_c> commands() {
    std::lock_guard<std::mutex> l(m);
    return kept;
  }
  // While closed, a command handed on waits in hand_to_router.
  void close_gate() {
    std::lock_guard<std::mutex> l(m);
    gate_open = false;
  }
  void open_gate() {
    // The flag changes under the lock, so a callback that has just found the gate closed cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> l(m);
    gate_open = true;
    cv.notify_all();
  }
  // Atomic because the test thread polls them without the lock. The first means a command has been
  // recorded, the second that the gate has let it through.
  std::atomic<bool> in_callback{false}, callback_done{false};

 protected:
  void hand_to_router(z_command_c& command) override {
    std::unique_lock<std::mutex> l(m);
    // Recorded before in_callback is set, so a test that sees the flag also finds the command in
    // received().
    seen.push_back(describe(command));
    kept.push_back(command);
    in_callback = true;
    // Waiting releases the mutex, which lets received() and open_gate() in meanwhile. With the
    // gate open this returns at once.
    cv.wait(l, [&] { return gate_open; });
    callback_done = true;
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  // Open from the start: tests that call the callbacks on their own thread would otherwise block
  // for good.
  bool gate_open = true;
  std::vector<std::string> seen;
  std::vector<z_command_c> kept;
};

// Keeps the order of the list, so comparing the result checks the order of the tasks as well.
std::vector<int32_t> kinds(const rep_scheduled_tasks_c& t) {
  std::vector<int32_t> out;
  for (const auto& task : t.tasks()) out.push_back(task->kind);
  return out;
}

// Turns on the debug and note traces of the scheduling code for each test, because several tests
// recognise a decision by its trace text.
class scheduled_tasks_test : public task_test_fixture {
 protected:
  void SetUp() override {
    task_test_fixture::SetUp();
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File rep_scheduled_tasks.cpp +debug +note")) << buf;
  }
};
constexpr int32_t S = rep_scheduled_tasks_c::kind_suspend, AR = rep_scheduled_tasks_c::kind_ar,
                  CDP = rep_scheduled_tasks_c::kind_cdp;
// A CDP task needs the scenario's flag and a run timeout other than 0. The timeout becomes the
// task's period, 60 here.
const std::string cdp_on = data("IsCDPScenario", "True") + data("CDPRunTimeout", "60", "Number");

}  // namespace

// Builds a tasks object for each row and checks the list its constructor made. The list follows a
// fixed order, CDP, assured recovery, suspend, with tasks that do not apply left out.
TEST_F(scheduled_tasks_test, task_list_from_the_scenario_settings) {
  // A scenario of application 9 gets its assured-recovery task only if this database entry says
  // is_local "True"; the argument is that value.
  auto vc_db = [](const char* local) {
    return std::string("<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
                       "<data type=\"db_root\" name=\"r\"><data type=\"vc_db_root\" is_local=\"") +
           local + "\"/></data></object></object>";
  };
  // Everything is on for this replica, so a row that uses it loses a task only for the reason the
  // row names.
  const std::string all = data("CDPHost", "True") + replica_tasks(true, true, true, true);
  const std::string backward_master = data("FailoverHost", "True") + all;
  const struct {
    const char* name;
    std::string scenario, replica;
    uint32_t mode, product, application;
    std::vector<int32_t> kinds;
    const char* trace;  // null: none of the CDP traces
    bool timeout_error;
  } cases[] = {
      {"all three, in order", cdp_on + data("IsForward", "True"), all, 1, 0, 0, {CDP, AR, S},
       "CDP params are cdp_on True and local_cdp_on True", false},
      {"not the CDP host", cdp_on, data("CDPHost", "False") + replica_tasks(true, true, true, true), 1, 0, 0,
       {AR, S}, "CDP params are cdp_on True and local_cdp_on False", false},
      {"not a CDP scenario", data("IsCDPScenario", "False"), all, 1, 0, 0, {AR, S}, nullptr, false},
      {"derived: backward", cdp_on, all, 6, 0, 0, {AR, S}, "CDP is not allowed, it is not forward scenario", false},
      {"derived: rewind", cdp_on, all, 7, 0, 0, {AR, S}, "CDP is not allowed, it is not forward scenario", false},
      {"former master of a backward HA scenario", cdp_on + data("IsForward", "False"), backward_master, 1, 1, 0,
       {AR, S}, "CDP is not allowed since host 2 is failover replica (id 2) in backward scenario (former master).",
       false},
      {"forward HA failover replica", cdp_on + data("IsForward", "True"), backward_master, 1, 1, 0, {CDP, AR, S},
       "CDP params are cdp_on True", false},
      {"CDPRunTimeout 0", data("IsCDPScenario", "True") + data("CDPRunTimeout", "0", "Number"), all, 1, 0, 0,
       {AR, S}, "CDP params are cdp_on True and local_cdp_on True", true},
      {"vCenter without a local database", "", all, 1, 0, 9, {S}, nullptr, false},
      {"vCenter with a local database", vc_db("True"), all, 1, 0, 9, {AR, S}, nullptr, false},
      {"vCenter database not local", vc_db("False"), all, 1, 0, 9, {S}, nullptr, false},
      {"assured recovery without its schedule on", "", replica_tasks(true, false, true, true), 1, 0, 0, {S}, nullptr,
       false},
      {"suspend off", "", replica_tasks(true, true, false, true), 1, 0, 0, {AR}, nullptr, false},
      {"suspend schedule off", "", replica_tasks(false, true, true, false), 1, 0, 0, {}, nullptr, false},
  };
  // One runner serves all rows: nothing is resumed here, so no row leaves a registration behind.
  week_scheduler_runner_c runner("TasksTest");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row with no filed messages; otherwise the error of the "CDPRunTimeout 0" row
    // would be counted again in the rows after it.
    restart_notifier();
    tasks_conf_c conf(c.scenario, c.replica, c.mode, c.product, c.application);
    // Must exist before the tasks object, since the decisions are traced while that is being
    // constructed.
    trace_capture_c trace;
    recording_tasks_c tasks(conf.get(), &runner);
    trace.text();
    EXPECT_EQ(kinds(tasks), c.kinds);
    // Checks that the other decision was not traced too. For a row expecting "CDP params are" only
    // "CDP is not allowed" must be absent; for a row with null both must be.
    for (const char* t : {"CDP params are", "CDP is not allowed"})
      if (!c.trace || std::string(c.trace).find(t) != 0) {
        EXPECT_FALSE(trace.holds(t)) << trace.text();
      }
    if (c.trace) {
      EXPECT_TRUE(trace.holds(c.trace)) << trace.text();
    }
    // CDP comes first whenever it is in the list, so the first kind is enough. The test for an
    // empty list guards the index.
    EXPECT_EQ(trace.holds("Added CDP task to rep_backup_task_obs_c"), !c.kinds.empty() && c.kinds[0] == CDP);
    const auto errors = filed("ER00126");
    // An ASSERT, because errors[0] is read below.
    ASSERT_EQ(errors.size(), c.timeout_error ? 1u : 0u);
    if (c.timeout_error) {
      EXPECT_EQ(errors[0].text, ha_test::message_text("ER00126", {"0", "CDPRunTimeout"}));
      EXPECT_EQ(errors[0].host_index, 2u);
    }
    for (const auto& task : tasks.tasks()) {
      // The id is already given at construction, before any registration at the runner.
      EXPECT_NE(task->scheduler_id, 0u);
      // A task is driven either by a period or by a time table: CDP has the 60 from its timeout
      // and no table, the others have a table and period 0.
      EXPECT_EQ(task->period, task->kind == CDP ? 60u : 0u);
      EXPECT_EQ(task->schedule.has_time_table(), task->kind != CDP);
    }
  }
}

// resume_tasks and suspend_tasks: the notifications only with tasks, one
// registration per task at the runner until the next suspend.
TEST_F(scheduled_tasks_test, resume_and_suspend_register_at_the_runner) {
  week_scheduler_runner_c runner("TasksTest");
  {
    // No settings, so no tasks: even when asked to notify, both calls file nothing.
    tasks_conf_c conf("", "");
    recording_tasks_c none(conf.get(), &runner);
    none.resume_tasks(true);
    none.suspend_tasks(true);
    EXPECT_TRUE(filed("IR00593").empty());
    EXPECT_TRUE(filed("IR00571").empty());
  }
  // One task of each sort, CDP by its period and suspend by its time table.
  tasks_conf_c conf(cdp_on, data("CDPHost", "True") + replica_tasks(false, false, true, true));
  recording_tasks_c tasks(conf.get(), &runner);
  ASSERT_EQ(kinds(tasks), (std::vector<int32_t>{CDP, S}));
  {
    trace_capture_c trace;
    tasks.resume_tasks(true);
    tasks.resume_tasks(false);  // already registered: nothing more
    EXPECT_TRUE(trace.holds("Start CDP scheduler by tmout 60")) << trace.text();
    EXPECT_TRUE(trace.holds("Start Suspend scheduler")) << trace.text();
    // Suspend follows its time table, so its trace must not name a timeout as the CDP one does.
    EXPECT_FALSE(trace.holds("Start Suspend scheduler by")) << trace.text();
  }
  ASSERT_EQ(filed("IR00593").size(), 1u);
  EXPECT_EQ(filed("IR00593")[0].host_index, 2u);
  EXPECT_TRUE(filed("IR00571").empty());
  // The runner reports a time table for the CDP task as well, although the task's own schedule has
  // none.
  for (const auto& task : tasks.tasks()) EXPECT_TRUE(runner.scheduler_has_time_table(task->scheduler_id));

  tasks.suspend_tasks(true);
  EXPECT_EQ(filed("IR00571").size(), 1u);
  // remove_scheduler answers false for an id it does not hold, which shows that the suspend had
  // already removed it.
  for (const auto& task : tasks.tasks()) EXPECT_FALSE(runner.remove_scheduler(task->scheduler_id));
  EXPECT_EQ(kinds(tasks), (std::vector<int32_t>{CDP, S}));  // the tasks stay

  // Registered again once, and gone again with the object.
  tasks.resume_tasks(false);
  tasks.resume_tasks(false);
  tasks.suspend_tasks(false);
  for (const auto& task : tasks.tasks()) EXPECT_FALSE(runner.remove_scheduler(task->scheduler_id));
  EXPECT_EQ(filed("IR00593").size(), 1u);
  EXPECT_EQ(filed("IR00571").size(), 1u);
}

// Calls the callbacks directly, as the runner would, with the tasks object as their untyped
// argument. For application 11 assured recovery is asked for differently: a user event goes to
// recipient 1 by route R, in place of RunAr by route P.
TEST_F(scheduled_tasks_test, callbacks_hand_their_commands_to_the_router) {
  const struct {
    const char* name;
    uint32_t application;
    void (*callback)(void*);
    const char* command;
  } cases[] = {
      {"CDP", 0, rep_scheduled_tasks_c::_run_cdp_job, "RunCdp P 0 from 2"},
      {"suspend", 0, rep_scheduled_tasks_c::_run_scheduled_suspend, "Suspend P 0 from 2 Auto=True"},
      {"assured recovery", 0, rep_scheduled_tasks_c::_run_scheduled_ar, "RunAr P 0 from 2 Auto=True"},
      {"full-system assured recovery", 11, rep_scheduled_tasks_c::_run_scheduled_ar,
       "AddUserEvent R 1 from 2 Type=6 Auto=True Message=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tasks_conf_c conf("", "", 1, 0, c.application);
    // No runner is needed, since nothing is registered and the callbacks run on this thread.
    recording_tasks_c tasks(conf.get(), nullptr);
    trace_capture_c trace;
    c.callback(&tasks);
    // The second call shows that a run builds a new command with its own id instead of sending the
    // first one again.
    c.callback(&tasks);
    EXPECT_EQ(trace.holds("CDP command send by scheduler."), c.callback == rep_scheduled_tasks_c::_run_cdp_job);
    const auto received = tasks.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], c.command);
    auto commands = tasks.commands();
    EXPECT_NE(commands[0].id(), commands[1].id());
    EXPECT_FALSE(commands[0].is_answer());
    // The timeout is the one that belongs to the command's type, not a value of the scheduler's.
    EXPECT_EQ(commands[0].timeout(), static_cast<uint32_t>(z_command_c::timeout_by_type(commands[0].get_type())));
  }
}

// On the runner's clock: the suspend fires at its point, and suspend_tasks
// returns only after a callback that is running has ended.
TEST_F(scheduled_tasks_test, suspend_point_fires_and_suspend_waits_for_the_callback) {
  // The schedule's points are local times, so the zone is fixed for the test.
  time_zone_keeper_c keep;
  pin_time_zone("UTC");
  // Ten seconds before the suspend's point, Monday 8:00, so that advance(10) lands exactly on it.
  sched_clock_c clock(local_time(2024, 1, 8, 7, 59, 50), "TasksTest");  // Monday
  week_scheduler_runner_c runner("TasksTest");
  tasks_conf_c conf("", replica_tasks(false, false, true, true));
  recording_tasks_c tasks(conf.get(), &runner);
  // Closed before anything is registered, so the callback is sure to be held when the point comes.
  tasks.close_gate();
  tasks.resume_tasks(false);
  // Waiting for the runner to be idle makes the empty list mean "not due yet" and not "not looked
  // at yet".
  clock.await_idle();
  EXPECT_TRUE(tasks.received().empty());
  clock.advance(10);
  // The callback is now held at the gate on another thread, while this one goes on.
  ASSERT_TRUE(ha_test::wait_for([&] { return tasks.in_callback.load(); }));
  EXPECT_EQ(tasks.received(), (std::vector<std::string>{"Suspend P 0 from 2 Auto=True"}));

  std::atomic<bool> entered{false}, done_at_return{false};
  std::thread suspender([&] {
    entered = true;
    tasks.suspend_tasks(false);
    done_at_return = tasks.callback_done.load();
  });
  // The flag is set just before the call, so the gate may open before suspend_tasks starts or
  // while it waits. On return callback_done must be true either way.
  ASSERT_TRUE(ha_test::wait_for([&] { return entered.load(); }));
  tasks.open_gate();
  // Joined before done_at_return is read; the thread also uses tasks, which must outlive it.
  suspender.join();
  EXPECT_TRUE(done_at_return);
  // One week, 604800 seconds, reaches the next Monday 8:00, where a schedule still registered
  // would fire again.
  clock.advance(7 * 86400);  // removed: no second run
  clock.await_idle();
  EXPECT_EQ(tasks.received().size(), 1u);
}

TEST_F(scheduled_tasks_test, finished_tasks_resume_and_tell_the_parent) {
  // Resume goes by route P as the host's own command, while AutoSync goes by route R to recipient
  // 1 and names the replica in ID.
  const std::string resume_suspend = "Resume P 0 from 2 SuspendMode=True";
  const std::string resume_ar = "Resume P 0 from 2 Auto=True SuspendMode=False";
  const std::string sync = "AutoSync R 1 from 2 ForceResyc=False ID=2";
  const std::string ar_sync = sync + " notify_AR_finished_on_kid=True require_resync_after_AR_finished=";
  // A suspend is resumed if it was automatic or failed, and AutoSync follows if a resync is
  // needed. Assured recovery resumes by the same rule but hands on AutoSync in each row; its last
  // value is True only if the task was resumed and a resync is needed. So a manual success with
  // resync gives only AutoSync with False.
  const struct {
    const char* name;
    int32_t type;
    int automatic;  // -1: no "Auto"
    bool resync, succeeded;
    std::vector<std::string> handed;
  } cases[] = {
      {"automatic suspend", z_cmd::suspend, 1, false, true, {resume_suspend}},
      {"manual suspend", z_cmd::suspend, 0, false, true, {}},
      {"suspend without Auto", z_cmd::suspend, -1, false, true, {}},
      {"failed manual suspend", z_cmd::suspend, 0, false, false, {resume_suspend}},
      {"suspend that needs a resync", z_cmd::suspend, 0, true, true, {sync}},
      {"automatic AR that succeeded", z_cmd::run_ar, 1, true, true, {resume_ar, ar_sync + "True"}},
      {"automatic AR that failed", z_cmd::run_ar, 1, true, false, {resume_ar, ar_sync + "True"}},
      {"manual AR that failed", z_cmd::run_ar, 0, true, false, {resume_ar, ar_sync + "True"}},
      {"manual AR that failed, no resync", z_cmd::run_ar, 0, false, false, {resume_ar, ar_sync + "False"}},
      {"manual AR that succeeded", z_cmd::run_ar, 0, true, true, {ar_sync + "False"}},
      {"other command", z_cmd::run_cdp, -1, false, true, {}},
  };
  tasks_conf_c conf("", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, so received() holds only what this row handed on.
    recording_tasks_c tasks(conf.get(), nullptr);
    z_command_c done(c.type, 'R', 2);
    // With -1 the value is left out altogether; the row "suspend without Auto" expects the same as
    // for a manual one.
    if (c.automatic >= 0) done.data()->add_generic_value("Auto", c.automatic == 1);
    tasks.on_finished_task(&done, c.resync, c.succeeded);
    EXPECT_EQ(tasks.received(), c.handed);
  }
}

// The scenario's replica tasks: a task's answer leaves through the scenario's
// context, what a finished task hands on reaches the scenario object's
// router through the delegate, both for the context's host.
TEST_F(scheduled_tasks_test, a_scenarios_tasks_answer_through_its_context_and_hand_on_through_its_delegate) {
  struct scenario_d : scenario_context_d {
    using scenario_context_d::scenario_context_d;
    void send_command(z_command_c& command) override { sent.push_back(describe(command)); }
    std::vector<std::string> sent;
  };
  struct delegate_d : replica_tasks_delegate_i {
    explicit delegate_d(std::vector<std::string>& handed) : handed(handed) {}
    scenario_stats_c* statistics() override { return &stats; }
    ar_stats_c* ar_stats() override { return nullptr; }
    void hand_to_router(z_command_c& command) override { handed.push_back(describe(command)); }
    scenario_stats_c stats{12, 2};
    // A reference to the test's own list: the delegate is moved into the tasks object and dies
    // with it, but the list is read afterwards.
    std::vector<std::string>& handed;
  };
  tasks_conf_c conf("", "");
  scenario_d scenario(12, 2, conf.get());
  std::vector<std::string> handed;
  auto delegate = std::make_unique<delegate_d>(handed);
  // Taken before the move, which leaves delegate empty. The pointer stays good while the tasks
  // object holds the delegate.
  scenario_stats_c* stats = &delegate->stats;
  {
    // The inner block ends the tasks object first; the context, the configuration and the list it
    // uses are declared outside and outlive it.
    scenario_replica_tasks_c tasks(scenario, std::move(delegate), *conf.get(), nullptr);
    EXPECT_EQ(tasks.host_index(), 2u);
    EXPECT_EQ(tasks.statistics(), stats);
    z_command_c answer(z_cmd::suspend, 'R', 1);
    answer.set_from_id(2);
    tasks.send_answer(&answer);
    // A null answer is ignored, so the context's list below has just one entry.
    tasks.send_answer(nullptr);
    z_command_c suspend(z_cmd::suspend, 'P', 2);
    suspend.data()->add_generic_value("Auto", true);
    // Automatic and in need of a resync, so both commands are handed on: Resume first, then
    // AutoSync.
    tasks.on_finished_task(&suspend, true, true);
  }
  EXPECT_EQ(scenario.sent, (std::vector<std::string>{"Suspend R 1 from 2"}));
  ASSERT_EQ(handed.size(), 2u);
  // Only the beginnings are compared here, as this test is about the way the commands take and not
  // their values.
  EXPECT_EQ(handed[0].rfind("Resume P 0 from 2", 0), 0u) << handed[0];
  EXPECT_EQ(handed[1].rfind("AutoSync R 1 from 2", 0), 0u) << handed[1];
}
