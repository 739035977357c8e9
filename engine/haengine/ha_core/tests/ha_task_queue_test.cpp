#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "ha_core/resource_tasks.h"
#include "ha_core_fixture.h"
#include "transport/z_command_types.h"
#include "wait_for.h"

using namespace ha_core_test;

namespace {

class ha_task_queues : public fixture_c {
 protected:
  // Pair 7 / 8 (forward 7).
  void add_pair_7() {
    std::string text = pair_text(false);
    for (auto [from, to] : {std::pair<std::string, std::string>{"\"10\"", "\"7\""}, {"\"11\"", "\"8\""}})
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) text.replace(at, from.size(), to);
    auto conf = load_conf(text);
    ASSERT_NE(conf, nullptr);
    the_core().add_running_scenario(*conf, 1, 1);
    ASSERT_EQ(the_core().queue_key(8), 7u);
  }
  run_log_c log;
};

// A task of the backward scenario runs on the pair's one queue, named by the forward id.
TEST_F(ha_task_queues, TheBackwardIdsTaskRunsOnTheForwardIdsQueue) {
  add_pair_7();
  recording_core_c& core = the_core();
  core.post_task(8, new probe_task_c(core, 8, log, "probe"));
  ASSERT_TRUE(ha_test::wait_for([&] { return log.size() == 1; }));
  EXPECT_EQ(log.threads()[0], "HA task queue - 7");
  // An id in no record is its own queue's key.
  core.post_task(40, new probe_task_c(core, 40, log, "other"));
  ASSERT_TRUE(ha_test::wait_for([&] { return log.size() == 2; }));
  EXPECT_EQ(log.threads()[1], "HA task queue - 40");
}

// One pair's tasks one at a time in posting order, while another pair's queue runs beside.
TEST_F(ha_task_queues, APairsTasksRunInOrderBesideAnotherPairs) {
  add_pair_7();
  recording_core_c& core = the_core();
  gate_c other_ran;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto one_at_a_time = [&] {
    most = std::max(most.load(), ++running);
    std::this_thread::yield();
    --running;
    return true;
  };
  // The first task of 7 waits for the task of 50: only a queue beside it can run that.
  core.post_task(7, new probe_task_c(core, 7, log, "7a", [&] {
                   one_at_a_time();
                   other_ran.pass();
                   return true;
                 }));
  core.post_task(8, new probe_task_c(core, 8, log, "7b", one_at_a_time));
  core.post_task(7, new probe_task_c(core, 7, log, "7c", one_at_a_time));
  core.post_task(50, new probe_task_c(core, 50, log, "50", [&] {
                   other_ran.open();
                   return true;
                 }));
  ASSERT_TRUE(ha_test::wait_for([&] { return log.size() == 4; }));
  std::vector<std::string> pair;
  for (const std::string& e : log.entries())
    if (e != "50") pair.push_back(e);
  EXPECT_EQ(pair, (std::vector<std::string>{"7a", "7b", "7c"}));
  EXPECT_EQ(most.load(), 1);
}

// The is-alive task of the scenario goes; the reboot and start tasks stay,
// and the running task runs to its end.
TEST_F(ha_task_queues, RemovingTakesOnlyTheWaitingIsAliveTask) {
  struct logged_ping_c : task_ping_master_c {
    logged_ping_c(zkha_c& c, run_log_c& l) : task_ping_master_c(c, 7, 2), log(l) {}
    bool _work() override { return log.add("ping"), true; }
    run_log_c& log;
  };
  struct logged_reboot_c : task_reboot_c {
    logged_reboot_c(zkha_c& c, run_log_c& l) : task_reboot_c(c, 7, 2), log(l) {}
    bool _work() override { return log.add("reboot"), true; }
    run_log_c& log;
  };
  struct logged_start_c : task_start_scenario_c {
    logged_start_c(zkha_c& c, run_log_c& l) : task_start_scenario_c(c, 7, 0, false, 2), log(l) {}
    bool _work() override { return log.add("start"), true; }
    run_log_c& log;
  };
  recording_core_c& core = the_core();
  // Before any post there is no queue: nothing happens.
  core.remove_scenario_tasks(7, 7);
  gate_c release, started;
  // From the queue's own task: the queue does not wait for itself.
  core.post_task(7, new probe_task_c(core, 7, log, "running", [&] {
                   started.open();
                   release.pass();
                   core.remove_scenario_tasks(7, 7);
                   return true;
                 }));
  core.post_task(7, new logged_ping_c(core, log));
  core.post_task(7, new logged_reboot_c(core, log));
  core.post_task(7, new logged_start_c(core, log));
  started.pass();
  release.open();
  ASSERT_TRUE(ha_test::wait_for([&] { return log.size() == 3; }));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"running", "reboot", "start"}));

  // From another thread (the backward id of pair 7 / 8 reaches the same
  // queue): the running task runs to its end.
  gate_c second;
  core.post_task(7, new probe_task_c(core, 7, log, "second", [&] { return second.pass(), true; }));
  std::thread remover([&] { core.remove_scenario_tasks(8, 8); });
  second.open();
  remover.join();
  ASSERT_TRUE(ha_test::wait_for([&] { return log.size() == 4; }));
  EXPECT_EQ(log.entries().back(), "second");
}

// A failing is-alive task runs again behind the tasks queued after it.
TEST_F(ha_task_queues, AFailingIsAliveTaskGoesBehindTheQueue) {
  struct failing_ping_c : task_ping_master_c {
    failing_ping_c(zkha_c& c, run_log_c& l) : task_ping_master_c(c, 7, 2), log(l) {}
    bool _work() override { return log.add("ping"), ++runs > 1; }
    run_log_c& log;
    int runs = 0;
  };
  recording_core_c& core = the_core();
  gate_c release;
  core.post_task(7, new probe_task_c(core, 7, log, "first", [&] { return release.pass(), true; }));
  core.post_task(7, new failing_ping_c(core, log));
  core.post_task(7, new probe_task_c(core, 7, log, "a"));
  core.post_task(7, new probe_task_c(core, 7, log, "b"));
  release.open();
  ASSERT_TRUE(ha_test::wait_for([&] { return log.size() == 5; }));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"first", "ping", "a", "b", "ping"}));
}

// The answer goes back with "Result" once the work is done; a task whose work
// is not on this host answers false.
TEST_F(ha_task_queues, TheAnswerCarriesTheResult) {
  recording_core_c& core = the_core();
  auto* task = new probe_task_c(core, 7, log, "answered", [] { return false; });
  task->set_answer_command(new z_command_c(z_cmd::ha_changes_replicated, 'P', 2), 2);
  core.post_task(7, task);
  struct absent_work_c : ha_host_task_c {
    using ha_host_task_c::ha_host_task_c;
    const char* get_task_name() override { return "HA task absent here"; }
  };
  auto* absent = new absent_work_c(core, 7, 2);
  absent->set_answer_command(new z_command_c(z_cmd::ha_reboot, 'P', 2), 2);
  core.post_task(7, absent);
  ASSERT_TRUE(ha_test::wait_for([&] {
    std::lock_guard<std::mutex> l(core.m);
    return core.sent.size() == 2;
  }));
  std::lock_guard<std::mutex> l(core.m);
  for (const auto& s : core.sent) {
    EXPECT_EQ(s.scenario_id, 7u);
    EXPECT_EQ(s.host_index, 2u);
    EXPECT_TRUE(s.has_result);
    EXPECT_FALSE(s.result);
  }
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"answered"}));
}

// The engine's stop ends the queues: a later post is refused, not run.
TEST_F(ha_task_queues, AfterShutDownNothingRuns) {
  recording_core_c& core = the_core();
  core.post_task(7, new probe_task_c(core, 7, log, "before"));
  ASSERT_TRUE(ha_test::wait_for([&] { return log.size() == 1; }));
  core.shut_down();
  core.post_task(7, new probe_task_c(core, 7, log, "after"));
  core.post_task(9, new probe_task_c(core, 9, log, "new queue"));
  fixture_c::core.reset();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"before"}));
}

TEST_F(ha_task_queues, TheTaskNames) {
  recording_core_c& core = the_core();
  auto conf = pair_conf(false);
  ASSERT_NE(conf, nullptr);
  std::unique_ptr<ha_task_c> tasks[] = {
      std::make_unique<task_reboot_c>(core, 1, 2),
      std::make_unique<task_dns_scavenging_c>(core, 1, 2, "10.0.0.1", "www"),
      std::make_unique<task_recover_resources_c>(core, 1, 2, false),
      std::make_unique<task_release_net_res_c>(core, 1, 2, false),
      std::make_unique<task_start_scenario_c>(core, 1, 0, false, 2),
      std::make_unique<task_stop_scenario_c>(core, 1, 2, true),
      std::make_unique<task_check_net_res_c>(core, 1, 2),
      std::make_unique<task_modify_DNS_flag_c>(core, 1, 2),
      std::make_unique<task_start_move_resources_c>(core, 1, 2),
      std::make_unique<task_ping_master_c>(core, 1, 2),
      std::make_unique<task_grab_resources_c>(core, 1, 2, *conf)};
  std::vector<std::string> names;
  for (auto& t : tasks) names.push_back(t->get_task_name());
  EXPECT_EQ(names, (std::vector<std::string>{"HA task reboot", "HA task DNS scavenging", "HA task recover net res",
                                             "HA task release net res", "HA task start scenario",
                                             "HA task stop scenario", "HA task check net res",
                                             "HA task modify DNS flag", "HA task start move resources",
                                             "HA task alive-ping", "HA task grab resources"}));
  // Only the is-alive task repeats and is removed by its scenario's id.
  const uint32_t one = 1, two = 2;
  for (size_t i = 0; i < std::size(tasks); ++i) {
    EXPECT_EQ(tasks[i]->_repeat_on_failure(), i == 9) << names[i];
    EXPECT_EQ(tasks[i]->_to_be_removed(&one), i == 9) << names[i];
    EXPECT_FALSE(tasks[i]->_to_be_removed(&two)) << names[i];
  }
}

}  // namespace
