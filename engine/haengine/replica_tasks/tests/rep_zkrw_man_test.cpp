// A task's overlay mounts over the process's filter control, against the
// in-process stand-ins of the filter manager and the filter's port: records,
// overlay directories and what is notified when the filter fails.
#include "replica_tasks/rep_zkrw_man.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host_root_fixture.h"
#include "named_event/named_event.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "platform/wintoken.h"
#include "replica_tasks/rep_assured_recovery.h"
#include "replica_tasks/rep_backup_task.h"
#include "replica_tasks/zkrw_manager.h"
#include "replica_task_conf.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "scripted_port.h"
#include "utl/message_store.h"
#include "wait_for.h"

namespace {

constexpr uint64_t task_host = 2;

std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class rep_zkrw_man_test : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
    plat::make_dirs(_root + "/drives/C/data");
    plat::make_dirs(_root + "/drives/C/other");
    plat::make_dirs(_root + "/drives/D");
    plat::reset_process_token();
    notifier_c::init(true, false, nullptr);
    conf = std::make_unique<task_conf_c>();
    ASSERT_TRUE(notifier_c::_inst().add_scenario(*conf->get(), task_host));
    filters = std::make_unique<scripted_filter_manager_c>(zkrw_wire::filter_name);
    port = std::make_unique<scripted_port_c>(zkrw_wire::port_name);
  }
  void TearDown() override {
    // A subject whose stop failed stays with the process's control.
    zkrw_manager_c& z = zkrw_manager_c::instance();
    for (uint32_t id : z.subject_ids()) z.rw_subject_destroy(id);
    port.reset();
    filters.reset();
    notifier_c::done();
    conf.reset();
    host_root_fixture::TearDown();
  }
  // The ids and parameters filed so far, "<id> <text>".
  std::vector<std::string> filed() {
    std::vector<std::string> out;
    for (const auto& n : ha_test::listed()) {
      EXPECT_EQ(n.scenario_id, 12u);
      EXPECT_EQ(n.host_index, task_host);
      out.push_back(n.id + " " + n.text);
    }
    return out;
  }
  std::string text(const char* id, const char* param) { return (message_c(id) << param).text(); }
  std::string host_dir(const std::string& engine_dir) {
    std::string h = _root + "/drives/" + engine_dir.substr(0, 1) + "/" + engine_dir.substr(3);
    for (char& c : h)
      if (c == '\\') c = '/';
    return h;
  }
  std::unique_ptr<task_conf_c> conf;  // scenario 12
  std::unique_ptr<scripted_filter_manager_c> filters;
  std::unique_ptr<scripted_port_c> port;
};

TEST_F(rep_zkrw_man_test, a_second_mount_of_a_source_replaces_the_first_and_unmounting_removes_all) {
  rep_zkrw_man_c mounts(conf->get(), task_host);
  EXPECT_TRUE(mounts.unmount_all()) << "nothing mounted";
  ASSERT_TRUE(mounts.mount("C:\\data", "D:\\spool"));
  const std::string first = mounts.overlay_of("C:\\data");
  ASSERT_EQ(first.rfind("D:\\spool/ZKRW/", 0), 0u) << first;
  EXPECT_TRUE(exists(host_dir(first) + "/data"));
  EXPECT_TRUE(exists(host_dir(first) + "/cm"));
  const std::vector<uint32_t> first_ids = zkrw_manager_c::instance().subject_ids();
  ASSERT_EQ(first_ids.size(), 1u);

  ASSERT_TRUE(mounts.mount("C:\\data", "D:\\spool"));
  EXPECT_EQ(mounts.mount_count(), 1u);
  const std::string second = mounts.overlay_of("C:\\data");
  EXPECT_NE(second, first) << "every mount gets a new directory";
  EXPECT_FALSE(exists(host_dir(first))) << "the first overlay directory is deleted";
  const std::vector<uint32_t> second_ids = zkrw_manager_c::instance().subject_ids();
  ASSERT_EQ(second_ids.size(), 1u);
  EXPECT_NE(second_ids[0], first_ids[0]);
  const std::vector<std::string> requests = port->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], le32(2) + le32(first_ids[0])) << "the first subject is stopped";

  ASSERT_TRUE(mounts.mount("C:\\other", "D:\\spool"));
  EXPECT_TRUE(mounts.unmount_all());
  EXPECT_EQ(mounts.mount_count(), 0u);
  EXPECT_FALSE(exists(host_dir(second)));
  EXPECT_TRUE(zkrw_manager_c::instance().subject_ids().empty());
  EXPECT_EQ(filters->ops().back(), "unload") << "the last subject unloads the filter";
  EXPECT_TRUE(filed().empty());
}

TEST_F(rep_zkrw_man_test, each_failure_of_the_filter_control_is_notified) {
  rep_zkrw_man_c mounts(conf->get(), task_host);
  // A start that does not go out: ER00138, no record, no subject.
  port->script(static_cast<int32_t>(0x80070005));
  EXPECT_FALSE(mounts.mount("C:\\data", "D:\\spool"));
  EXPECT_EQ(mounts.mount_count(), 0u);
  EXPECT_TRUE(zkrw_manager_c::instance().subject_ids().empty());
  EXPECT_EQ(filed(), std::vector<std::string>{"ER00138 " + text("ER00138", "8")});

  // A source inside another task's: ER00137 with the code.
  rep_zkrw_man_c other(conf->get(), task_host);
  ASSERT_TRUE(other.mount("C:\\data", "D:\\spool"));
  EXPECT_FALSE(mounts.mount("C:\\data\\inner", "D:\\spool"));
  EXPECT_EQ(filed().back(), "ER00137 " + text("ER00137", "1"));
  EXPECT_FALSE(mounts.mount(nullptr, "D:\\spool"));
  EXPECT_FALSE(mounts.mount("C:\\other", nullptr));

  // A stop that fails: ER00135, the record goes all the same; the overlay's
  // directory stays, as the root still shows it.
  const std::string kept = other.overlay_of("C:\\data");
  port->script(static_cast<int32_t>(0x80070005));
  EXPECT_FALSE(other.unmount_all());
  EXPECT_EQ(other.mount_count(), 0u);
  EXPECT_TRUE(exists(host_dir(kept) + "/data"));
  EXPECT_EQ(filed().back(), "ER00135 " + text("ER00135", "8"));
  EXPECT_EQ(filed().size(), 3u);
}

TEST_F(rep_zkrw_man_test, the_filters_own_messages_are_notified_for_the_task) {
  plat::named_event_c event;
  ASSERT_TRUE(event.open(zkrw_wire::message_event));
  port->on_request([&](const std::string& r) {
    if (r.size() >= 4 && r[0] == 3) event.reset();
  });
  rep_zkrw_man_c mounts(conf->get(), task_host);
  ASSERT_TRUE(mounts.mount("C:\\data", "D:\\spool"));
  const std::string data("ER00136\0" "42\0", 11);
  port->script(0, le32(4) + le32(5) + le32(static_cast<uint32_t>(data.size())) + data);
  event.set();
  ASSERT_TRUE(ha_test::wait_for([&] { return !filed().empty(); }));
  EXPECT_EQ(filed(), std::vector<std::string>{"ER00136 " + text("ER00136", "42")});
  EXPECT_TRUE(mounts.unmount_all());
}

TEST_F(rep_zkrw_man_test, a_task_that_is_gone_is_not_handed_messages) {
  plat::named_event_c event;
  ASSERT_TRUE(event.open(zkrw_wire::message_event));
  port->on_request([&](const std::string& r) {
    if (r.size() >= 4 && r[0] == 3) event.reset();
  });
  rep_zkrw_man_c staying(conf->get(), task_host);
  ASSERT_TRUE(staying.mount("C:\\data", "D:\\spool"));
  {
    // The last mount's task owns the process's one callback, until it goes.
    rep_zkrw_man_c leaving(conf->get(), task_host);
    ASSERT_TRUE(leaving.mount("C:\\other", "D:\\spool"));
  }
  const std::string data("ER00136\0" "42\0", 11);
  port->script(0, le32(4) + le32(5) + le32(static_cast<uint32_t>(data.size())) + data);
  const size_t before = port->requests().size();
  event.set();
  ASSERT_TRUE(ha_test::wait_for([&] { return port->requests().size() > before && !event.is_set(); }));
  // The last subject's end stops the message thread: whatever it fetched is handled.
  EXPECT_TRUE(staying.unmount_all());
  EXPECT_TRUE(filed().empty());
}

// A task's own overlay of its scenario's roots, over the same filter control.
class overlay_task_c : public rep_backup_task_c {
 public:
  explicit overlay_task_c(scenario_conf_c* conf) : rep_backup_task_c(conf, task_host, type_ar, nullptr) {}
  bool run(z_command_c*) override { return false; }
  bool stop(bool) override { return true; }
  using rep_backup_task_c::_mount_zkrw;
  using rep_backup_task_c::_overlay_left;
  using rep_backup_task_c::_unmount_zkrw;
};

constexpr int32_t denied = static_cast<int32_t>(0x80070005);

// A root the overlay cannot cover would take the test's writes into the
// replica's own data: the task's mount holds only when every root is covered,
// and otherwise takes back the mounts it made; one it cannot take back stays
// known.
TEST_F(rep_zkrw_man_test, a_task_covers_all_of_its_roots_or_none) {
  cfg_file_c cfg;
  cfg.add_value("SpoolDirectory", "D:\\spool");
  const struct {
    const char* name;
    int32_t first_start, second_start, take_back;
    bool mounted, left;
  } cases[] = {
      {"both roots", 0, 0, 0, true, false},
      {"the first root fails", denied, 0, 0, false, false},
      {"the second root fails", 0, denied, 0, false, false},
      {"the first root cannot be taken back", 0, denied, denied, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task_conf_c two_roots({"C:\\data", "C:\\other"});
    overlay_task_c task(two_roots.get());
    port->script(0);  // the configuration value
    port->script(c.first_start);
    port->script(c.second_start);
    port->script(c.take_back);
    EXPECT_EQ(task._mount_zkrw(), c.mounted);
    EXPECT_EQ(task._overlay_left, c.left);
    EXPECT_EQ(zkrw_manager_c::instance().subject_ids().size(), c.mounted ? 2u : c.left ? 1u : 0u);
    EXPECT_TRUE(task._unmount_zkrw());
    EXPECT_EQ(zkrw_manager_c::instance().subject_ids().size(), c.left ? 1u : 0u);
    for (uint32_t id : zkrw_manager_c::instance().subject_ids()) zkrw_manager_c::instance().rw_subject_destroy(id);
  }
}

// An assured recovery whose overlay could neither cover every root nor be
// taken back fails and tells that the overlay stays (the replica needs a
// resynchronisation); one taken back whole is a plain failed mount.
TEST_F(rep_zkrw_man_test, an_assured_recovery_whose_partial_overlay_stays_fails) {
  cfg_file_c cfg;
  cfg.add_value("SpoolDirectory", "D:\\spool");
  for (const bool stays : {false, true}) {
    SCOPED_TRACE(stays);
    notifier_c::done();
    notifier_c::init(true, false, nullptr);
    task_conf_c two_roots({"C:\\data", "C:\\other"});
    ASSERT_TRUE(notifier_c::_inst().add_scenario(*two_roots.get(), task_host));
    rep_assured_recovery_c task(two_roots.get(), task_host, nullptr);
    for (int32_t hr : {0, 0, denied, stays ? denied : 0}) port->script(hr);
    z_command_c command(z_cmd::run_ar, 'R', task_host);
    command.data()->add_generic_value("Auto", true);
    EXPECT_EQ(task.run(&command), !stays);
    bool sr00159 = false;
    for (const auto& n : ha_test::listed()) sr00159 = sr00159 || n.id == "SR00159";
    EXPECT_EQ(sr00159, stays);
    for (uint32_t id : zkrw_manager_c::instance().subject_ids()) zkrw_manager_c::instance().rw_subject_destroy(id);
  }
}

// An overlay busy at the end of its task (its stop refused) stays mounted
// only until it is no longer busy or the next task begins, whichever comes
// first: then it is stopped, destroyed and its directory deleted, with no
// manager of the old task left to ask.
TEST_F(rep_zkrw_man_test, a_busy_overlay_is_taken_off_once_free_or_at_the_next_task) {
  for (const bool next_task : {true, false}) {
    SCOPED_TRACE(next_task ? "the next task" : "no longer busy");
    std::string overlay;
    {
      rep_zkrw_man_c mounts(conf->get(), task_host);
      ASSERT_TRUE(mounts.mount("C:\\data", "D:\\spool"));
      overlay = mounts.overlay_of("C:\\data");
      port->script(denied);  // the stop: busy
      EXPECT_FALSE(mounts.unmount_all());
      EXPECT_EQ(zkrw_manager_c::instance().subject_ids().size(), 1u);
    }
    if (next_task) {
      EXPECT_TRUE(exists(host_dir(overlay)));
      rep_zkrw_man_c next(conf->get(), task_host);
      EXPECT_TRUE(zkrw_manager_c::instance().subject_ids().empty());
    } else {
      // The control's own thread tries again while no task runs.
      EXPECT_TRUE(ha_test::wait_for([] { return zkrw_manager_c::instance().subject_ids().empty(); }));
      EXPECT_TRUE(ha_test::wait_for([] { return !zkrw_manager_c::instance().message_thread_running(); }));
    }
    EXPECT_FALSE(exists(host_dir(overlay)));
    EXPECT_EQ(zkrw_manager_c::instance().retry_stranded(), 0u);
  }
}

}  // namespace
