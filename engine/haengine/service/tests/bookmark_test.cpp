// Application bookmarks of a scenario: the user event in the journal stream,
// the consistency snapshot around it, the assured-recovery marker of a full
// system, scheduled database bookmarks and UnlockVssSnapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "generic_conf_fixture.h"
#include "scenario_conf/vkf_rows.h"
#include "sched_test_support.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/volumes.h"
#include "named_event/vss_bookmark_provider.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/week_scheduler.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "service/engine_env.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/snapshot_subsystems.h"
#include "stats/sync_stats.h"
#include "subsystem_doubles.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/registry.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"
#include "recorded_copy.h"
#include "scenario_file.h"
#include "pausing_clock.h"
#include "standing_clock.h"
#include "test_process.h"
#include "wait_for.h"

namespace {

// Application codes as make_conf hands them to set_header. load_conf takes the application's name
// instead, as in "SQL" or "HyperV".
constexpr uint32_t app_exchange = 1;
constexpr uint32_t app_sql = 4;
constexpr uint32_t app_hyper_v = 7;
constexpr uint32_t app_full_system = 11;
// Operating-system codes: one with VSS, one without.
constexpr int32_t os_with_vss = 10;
// Setting this version is enough to turn a bookmark into a plain user event, even with
// EnableVSSForBookmark left alone.
constexpr int32_t os_without_vss = 5;

// A snapshot service that records what it is asked.
constexpr const char* copy_1 = "{00000000-0000-0000-0000-0000000000a1}";
// create_snapshot_set returns both copies even when a single volume was asked for, so a test can
// see that each copy of the set is deleted, not just the first.
constexpr const char* copy_2 = "{00000000-0000-0000-0000-0000000000a2}";
// The log is held by reference and lives in bookmark_doubles_c. A fresh object is made for each
// request, so what it was asked must outlast it.
struct vss_double_c : volume_snapshot_c {
  struct writer_s {
    std::string id;
    std::vector<std::string> components;
  };
  // can and create_ok are set by a test to steer the answers; the other fields are filled by the
  // calls. calls keeps the order of the main steps, while volumes and writers describe the latest
  // create request.
  struct log_s {
    bool can = true;
    bool create_ok = true;
    std::vector<std::string> calls;
    std::vector<std::string> volumes;
    int32_t backup_type = 0;
    std::vector<writer_s> writers;
    std::vector<std::string> deleted;
    std::vector<std::string> records;  // reason and type of each deleted copy
    bool named_only = false;
  };
  explicit vss_double_c(log_s& log) : log(log) {}
  bool is_available() override {
    log.calls.push_back("can");
    return log.can;
  }
  // Adds one recognisable writer. A request whose first writer is "{SYSTEM}" therefore got its
  // list from here, while another id means the caller supplied the writer itself.
  bool select_writers(ptr_list_ct<vss_n::vsm_writer_info_c>* writers, bool named_only, bool) override {
    log.calls.push_back("writers");
    log.named_only = named_only;
    writers->append(new vss_n::vsm_writer_info_c("{SYSTEM}"));
    return true;
  }
  // Copies the volumes and writers out of the caller's lists, because the test looks at them after
  // the bookmark is finished. Both logs are cleared first, so a second request replaces the first.
  // The set id and the two copies are filled in whatever create_ok says.
  bool create_snapshot_set(string_list_c* volumes, char* set_id, ptr_string_list_c* ids,
                           ptr_list_ct<vss_n::vsm_writer_info_c>* writers) override {
    log.calls.push_back("create");
    log.volumes.clear();
    for (const char* v = volumes->first_string(); v; v = volumes->next_string()) log.volumes.push_back(v);
    log.writers.clear();
    for (vss_n::vsm_writer_info_c* w = writers->first(); w; w = writers->next(w)) {
      writer_s copy{w->id, {}};
      for (const char* c = w->components.first_string(); c; c = w->components.next_string())
        copy.components.push_back(c);
      log.writers.push_back(copy);
    }
    // The caller's buffer must hold 39 bytes: 38 characters of braced id and the terminating zero.
    std::strcpy(set_id, "{AAAAAAAA-0000-0000-0000-000000000001}");
    // Each id is a heap copy, since the list is given a writable pointer and copy_1 is a constant.
    ids->append("C:\\", ::strdup(copy_1));
    ids->append("D:\\", ::strdup(copy_2));
    return log.create_ok;
  }
  // Logs the id, then reads the copy's record from the snapshot database before answering. This
  // shows that the record is removed after the copy and not before it.
  bool delete_snapshot(const char* id) override {
    log.calls.push_back("delete");
    log.deleted.push_back(id);
    // Its record is still there while the copy goes.
    snapshot_info_s rec;
    // The record is the file named by the id plus ".xml". If it cannot be loaded nothing is added,
    // so two entries in records prove that both records were still there.
    if (rec.load(volume_snapshot_man_c(nullptr).database_dir().c_str(), (std::string(id) + ".xml").c_str()))
      log.records.push_back(rec.reason + " " + std::to_string(rec.type));
    return true;
  }
  // Gives the same set id as create_snapshot_set, so the properties agree with the set that was
  // just made.
  bool get_snapshot_properties(const char*, vss_snapshot_props_s* p) override {
    p->snapshot_set_id = "{AAAAAAAA-0000-0000-0000-000000000001}";
    return true;
  }
  // This call and the other refusals below are not logged, so a test cannot tell from calls
  // whether they were used.
  bool set_storage_association(string_list_c*, const char*, uint32_t) override { return false; }
  bool mount_snapshot(const char*, const char*) override { return false; }
  bool unmount_snapshot(const char*) override { return false; }
  bool get_snapshot_device(const char*, char*, uint32_t) override { return false; }
  const char* get_last_error() override { return ""; }
  void set_backup_type(int32_t type) override { log.backup_type = type; }
  bool list_all_snapshots(std::vector<shadow_copy_summary_s>*) override { return false; }
  log_s& log;
};

// The VSS bookmark requestor's answers, in order; the last one repeats.
struct requestor_double_c : CVssBookmarkRequestor {
  // One reply of CheckWriterExisted: its return value and the two flags it writes.
  struct answer_s {
    bool ok, registered, no_volume;
  };
  std::vector<answer_s> answers;
  std::vector<std::string> asked;
  bool CheckWriterExisted(const std::string& writer, bool* registered, bool* no_volume) override {
    asked.push_back(writer);
    // asked has already grown, so its size is the 1-based number of this call. With two answers,
    // calls 1, 2 and 3 use indexes 0, 1 and 1. The answers must not be empty, or the index would
    // wrap below zero; vss_bookmark_requestor returns null in that case.
    const answer_s a = answers[std::min(asked.size(), answers.size()) - 1];
    *registered = a.registered;
    *no_volume = a.no_volume;
    return a.ok;
  }
};

// Counts writer registrations in the provider's counter, which outlives this object.
struct sps_double_c : sps_bookmark_config_i {
  explicit sps_double_c(int& registrations) : registrations(registrations) {}
  bool initialize() override { return true; }
  bool register_vss_writer() override {
    ++registrations;
    return true;
  }
  int& registrations;
};

// Installs itself in engine_env for its lifetime, so declaring one in a test or a loop pass is
// enough. The destructor sets the pointer to null and does not restore an earlier one, so two must
// not overlap.
struct bookmark_doubles_c : bookmark_subsystems_c {
  bookmark_doubles_c() { engine_env().bookmarks = this; }
  ~bookmark_doubles_c() override { engine_env().bookmarks = nullptr; }
  // Each call makes a new object, but all of them write to the one log. With with_vss off there is
  // no snapshot service at all.
  volume_snapshot_c* new_vss_snapshot() override { return with_vss ? new vss_double_c(log) : nullptr; }
  // Without scripted answers this returns null, and the bookmark then uses the host's own
  // requestor. The last SharePoint case relies on that.
  CVssBookmarkRequestor* vss_bookmark_requestor() override { return requestor.answers.empty() ? nullptr : &requestor; }
  sps_bookmark_config_i* new_sps_config() override { return with_sps ? new sps_double_c(registrations) : nullptr; }
  bool with_vss = true;
  bool with_sps = true;
  int registrations = 0;
  requestor_double_c requestor;
  vss_double_c::log_s log;
};

// A registry link with no peers: the list of kids is empty, and sending a file or command returns
// 1 at once without doing anything.
struct no_wait_link_c : replicator_c::registry_link_i {
  std::vector<uint64_t> kids() override { return {}; }
  bool is_connected(uint64_t) override { return false; }
  int32_t kid_state(uint64_t) override { return 12; }
  int32_t send_file(uint64_t, z_file_c&, std::string*) override { return 1; }
  int32_t send_command(uint64_t, z_command_c&, z_c*, std::string*) override { return 1; }
};

class bookmark_fixture : public generic_conf_fixture_c {
 protected:
  // The base fixture comes first, as the test root and its environment are its work. The messages
  // are loaded before any test compares a notification's text with message_text.
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
    // The version is shared by the whole process, so the old one is kept here and put back in
    // TearDown. A test may then change it freely.
    _os = sys_info_n::os_ver();
    sys_info_n::set_os_ver(os_with_vss);
  }
  void TearDown() override {
    sys_info_n::set_os_ver(_os);
    notifier_c::done();
    generic_conf_fixture_c::TearDown();
  }
  // Builds a scenario in memory. The header's mode and product are read back and kept, so only the
  // application changes. Its one root, C:/data, is why the snapshot tests expect the single volume
  // "C:\".
  static std::unique_ptr<scenario_conf_c> make_conf(uint32_t application) {
    auto conf = std::make_unique<scenario_conf_c>();
    conf->set_header(conf->config_mode(), conf->product(), application, false);
    // Walks the host indexes until next_host_index gives 0. Host 1 is named "m", the master, and
    // each further host "r".
    for (uint64_t h = 1; h; h = conf->next_host_index(h))
      EXPECT_TRUE(conf->set_host_data(host_row::host, h, vkf_value_c(h == 1 ? "m" : "r")));
    conf->add_root_dir("C:/data");
    return conf;
  }
  // A scenario read from its file: master h1 on C:/data with props, replica h2.
  std::unique_ptr<scenario_conf_c> load_conf(const char* application, const std::string& master_props,
                                             const std::string& body = "") {
    // Host 2 is nested inside host 1, and that nesting makes it the master's replica.
    const std::string hosts = ha_test::repl_node(1, ha_test::root_dir("C:/data") + master_props,
                                                 ha_test::repl_node(2, ha_test::root_dir("C:/copy")));
    const std::string path = _root + "/scenario.vkf";
    // The temporary stream is closed at the end of this statement, so the loader below reads a
    // complete file. Each call overwrites the same scenario.vkf.
    std::ofstream(path) << ha_test::scenario_file({.application = application}, body, hosts);
    bool translated = false;
    std::unique_ptr<scenario_conf_c> conf(scenario_conf_c::load_scenario_from_file(path.c_str(), &translated, false));
    // A failed load is recorded but does not stop the test here; the caller gets null.
    EXPECT_NE(conf, nullptr);
    return conf;
  }
  // The argument sets only the switch. The Monday schedule is present with "False" too, so a test
  // of the switched-off scenario shows that the switch decides and not a lack of hours.
  static std::string db_bookmarks(const char* on) {
    return std::string("<data label=\"CommonDBScheduledBookmarks\" val=\"") + on +
           "\" type=\"Bool\"><object label=\"SchedulerDBBM\" id=\"400\" status=\"True\"><title label=\"WeekDays\">"
           "<data label=\"Mon\" val=\"0:00,2:00\" type=\"Text\"/></title></object></data>";
  }
  // Brings a replicator to the state a bookmark expects: configured, router up, running, and
  // synchronisation finished. The caller keeps its conf, as the replicator gets its own copy, so
  // one conf can serve several replicators.
  replicator_c* running(uint32_t id, uint64_t host, scenario_conf_c& conf) {
    replicator_c* r = repository.create_replicator(id, host);
    // Takes the replicator's queue away from the pool's threads. Queued commands then stay put
    // until the test calls execute_task, which makes counting them reliable.
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->set_conf(new scenario_conf_c(conf));
    // As the object's load does: its entry files what it raises.
    ha_test::register_entries(id, {host});
    EXPECT_TRUE(r->init_router());
    r->stats.set_state(scenario_stats_c::st_running, false);
    // A finished synchronisation matters for the assured-recovery marker, which is refused while
    // one is running.
    r->stats.set_sync_stats(sync_stats_in(sync_stats_c::st_sync_finished));
    r->registry_link = &link;
    return r;
  }
  // Returns the notifications with this id in the order listed() gives them. They add up over the
  // whole test, so later checks expect totals and not just the latest one.
  static std::vector<ha_test::filed_notification_s> notes(const std::string& id) {
    std::vector<ha_test::filed_notification_s> out;
    for (auto& n : ha_test::listed())
      if (n.id == id) out.push_back(n);
    return out;
  }
  // AddUserEvent as a user sends it; the answer's "Result", -1 when absent.
  static int user_event(replicator_c* r, uint32_t type, const char* text, const bool* automatic = nullptr,
                        const char* user = nullptr) {
    // The command goes straight to the handler without any transport. Auto and the user name are
    // added only when given, so a test can tell a missing Auto from a false one.
    z_command_c command(39, 'P', 0);
    command.data()->add_generic_value("Type", type);
    command.data()->add_generic_value("Message", text);
    if (automatic) command.data()->add_generic_value("Auto", *automatic);
    if (user) command.data()->add_generic_value("cmd_user_name_ex", user);
    z_command_c answer(39, 'P', 0);
    answer.set_answer(true);
    r->_on_command_user_event(*command.data(), &answer);
    bool result = false;
    if (!answer.data()->get_generic_value("Result", result)) return -1;
    return result ? 1 : 0;
  }
  void standin_services() { std::ofstream(_root + "/services/backend") << "standin\n"; }

  subsystem_doubles_c doubles;
  replicators_repository_c repository;
  no_wait_link_c link;
  int32_t _os = 0;
};

}  // namespace

// VSS bookmarks are off either by setting or by the operating system, and each case uses one
// reason alone. The event then keeps its own kind, 2 here, and its text goes to the capture
// unchanged.
TEST_F(bookmark_fixture, WithoutVssTheBookmarkIsTheCommandsUserEvent) {
  auto conf = make_conf(app_sql);
  replicator_c* r = running(81, 1, *conf);
  const struct {
    bool setting_off;
    int32_t os;
  } cases[] = {{true, os_with_vss}, {false, os_without_vss}};
  for (const auto& c : cases) {
    doubles.clear_calls();
    cfg_file_c cfg;
    if (c.setting_off) cfg.add_value("EnableVSSForBookmark", "False");
    sys_info_n::set_os_ver(c.os);
    bookmark_doubles_c provider;
    const std::string text = "<bookmark name=\"nightly\" at=\"1\"/>";
    EXPECT_EQ(user_event(r, 2, text.c_str()), 1);
    EXPECT_EQ(doubles.calls(), std::vector<std::string>{"fsmon.add_user_event 2 " + text});
    // The notification carries just "nightly", the name attribute of the bookmark text, and not
    // the whole element.
    auto set = notes("IR04010");
    // The notes of earlier passes remain, so the first pass expects 1 and the second 2.
    ASSERT_EQ(set.size(), static_cast<size_t>(&c - cases + 1));
    EXPECT_EQ(set.back().text, ha_test::message_text(set.back().id, {"nightly"}));
    // The provider is installed and able to snapshot, so an empty log means it was passed over and
    // not that it was absent.
    EXPECT_TRUE(provider.log.calls.empty());
  }
}

// No provider is installed for the first event. Kind 0 reaches the capture as 4, the consistency
// marker, which is written before the snapshot is tried and stays in the journal when that fails.
TEST_F(bookmark_fixture, VssBookmarkWithoutSnapshotServiceLeavesTheMarkerAndFails) {
  auto conf = make_conf(app_sql);
  replicator_c* r = running(82, 1, *conf);
  EXPECT_EQ(user_event(r, 0, "plain"), 0);
  EXPECT_EQ(doubles.calls(), std::vector<std::string>{"fsmon.add_user_event 4 plain"});
  auto failed = notes("ER00213");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text, ha_test::message_text(failed[0].id, {"plain"}));
  EXPECT_TRUE(notes("IR04010").empty());

  // A marker that cannot be written takes no snapshot.
  bookmark_doubles_c provider;
  // The provider would work now, but the marker comes first: once it fails, not even is_available
  // is called.
  doubles.fsmon_user_event_ok = false;
  EXPECT_EQ(user_event(r, 0, "again"), 0);
  EXPECT_TRUE(provider.log.calls.empty());
  EXPECT_EQ(notes("ER00213").size(), 2u);
}

// Runs the same bookmark for three applications. SQL and Exchange ask the service for the host's
// writers, while Hyper-V brings its own writer id and skips that query. Exchange also differs in
// its backup type, 5 instead of 1.
TEST_F(bookmark_fixture, ConsistencySnapshotCoversTheVolumesWithTheApplicationsWriters) {
  const struct {
    uint32_t id;
    uint32_t application;
    int32_t backup_type;
    const char* writer;  // the first writer of the request
    bool named_only;
    bool queried;  // the host's writers were asked for
  } cases[] = {
      {83, app_sql, 1, "{SYSTEM}", true, true},
      {84, app_exchange, 5, "{SYSTEM}", true, true},
      {85, app_hyper_v, 1, "{66841CD4-6DED-4F4B-8F17-FD23F8DDC3DE}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    bookmark_doubles_c provider;
    auto conf = make_conf(c.application);
    replicator_c* r = running(c.id, 1, *conf);
    doubles.clear_calls();
    EXPECT_EQ(user_event(r, 0, "b"), 1);
    EXPECT_EQ(doubles.calls(), std::vector<std::string>{"fsmon.add_user_event 4 b"});
    const auto& log = provider.log;
    ASSERT_FALSE(log.writers.empty());
    EXPECT_EQ(log.writers[0].id, c.writer);
    EXPECT_EQ(log.backup_type, c.backup_type);
    // The volume comes from the scenario's root: C:/data gives "C:\".
    EXPECT_EQ(log.volumes, std::vector<std::string>{"C:\\"});
    if (c.queried) {
      EXPECT_EQ(log.named_only, c.named_only);
    } else {
      EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "writers"), 0);
    }
    // Taken and deleted at once.
    EXPECT_EQ(log.deleted, (std::vector<std::string>{copy_1, copy_2}));
    // 128 is 0x80, the type that a master's start later clears away if such a copy is left behind.
    EXPECT_EQ(log.records, (std::vector<std::string>{"ConsistencyBookmark 128", "ConsistencyBookmark 128"}));
    EXPECT_EQ(log.calls.back(), "delete");
  }
  // One success from each of the three replicators, since notes does not separate them by
  // scenario.
  EXPECT_EQ(notes("IR04010").size(), 3u);

  // A service that cannot snapshot now: the marker stays, the bookmark fails.
  bookmark_doubles_c provider;
  // The service exists but answers no to is_available, so the bookmark stops before create.
  provider.log.can = false;
  auto conf = make_conf(app_sql);
  replicator_c* r = running(86, 1, *conf);
  EXPECT_EQ(user_event(r, 0, "late"), 0);
  EXPECT_EQ(std::count(provider.log.calls.begin(), provider.log.calls.end(), "create"), 0);
  EXPECT_EQ(notes("ER00213").size(), 1u);
}

// The list covers three cases: WriterA is stopped, WriterB is already starting and Missing does
// not exist. Only a service that the bookmark had to start may be stopped again afterwards.
TEST_F(bookmark_fixture, FullSystemStartsOnlyTheStoppedWriterServicesAndStopsThemAfterwards) {
  standin_services();
  for (const char* name : {"WriterA", "WriterB"}) {
    plat::scm::service_config_s s;
    s.name = name;
    s.command_line = "\"/opt/w\"";
    ASSERT_TRUE(plat::scm::create_service(s));
  }
  // WriterB is on its way up already; "Missing" is not installed.
  ASSERT_TRUE(plat::scm::start_service("WriterB", {}));
  cfg_file_c cfg;
  cfg.add_value("StartWriterServicesList", "WriterA");
  // add_value stores the first name; the others are appended to the same value to make it a list.
  cfg_value_c* list = cfg.find_value("StartWriterServicesList", nullptr);
  ASSERT_NE(list, nullptr);
  list->add_string("WriterB");
  list->add_string("Missing");

  bookmark_doubles_c provider;
  auto conf = make_conf(app_full_system);
  replicator_c* r = running(87, 1, *conf);
  std::vector<std::string> names;
  // Checks the choice of services directly, before the whole bookmark runs. WriterB is left out
  // because it is not stopped, and Missing because there is no such service.
  r->_start_writer_services_list(names);
  EXPECT_EQ(names, std::vector<std::string>{"WriterA"});

  // The waits for a writer service's start pass at once, on the one clock.
  std::vector<uint32_t> pauses;
  {
    // The standing clock records each pause instead of sleeping. The pauses are copied out before
    // the block ends, because they go with the clock.
    ha_test::standing_clock_ct<pausing_clock_c> standing;
    EXPECT_EQ(user_event(r, 0, "fs"), 1);
    pauses = standing.clock.pauses;
  }
  // The full-system writers of the host: every one, not only the named.
  EXPECT_FALSE(provider.log.named_only);
  plat::scm::service_status_s a, b;
  ASSERT_TRUE(plat::scm::query_service_status("WriterA", &a));
  ASSERT_TRUE(plat::scm::query_service_status("WriterB", &b));
  EXPECT_EQ(a.current_state, plat::scm::SERVICE_STOPPED);
  // Still start-pending, as it was before the bookmark: the service was neither waited for nor
  // stopped.
  EXPECT_EQ(b.current_state, plat::scm::SERVICE_START_PENDING);
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses.front(), 1000u);
  // A full system reports nothing on success.
  EXPECT_TRUE(notes("IR04010").empty());
  EXPECT_TRUE(notes("ER00213").empty());
}

// Kind 6 goes to the capture as it is, with the value of Auto added to the text after a backslash.
// Auto is required, and without it the command fails before any marker is written.
TEST_F(bookmark_fixture, AssuredRecoveryMarkerOfAFullSystem) {
  auto conf = make_conf(app_full_system);
  replicator_c* r = running(88, 1, *conf);
  const bool yes = true, no = false;

  EXPECT_EQ(user_event(r, 6, "ar", nullptr), 0);
  auto missing = notes("ER00091");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].text, ha_test::message_text(missing[0].id, {"AddUserEvent", "Auto"}));

  // The user name sent with the command appears in the success notification.
  EXPECT_EQ(user_event(r, 6, "ar", &yes, "ops"), 1);
  EXPECT_EQ(doubles.count("fsmon.add_user_event 6 ar\\True"), 1);
  auto set = notes("IR00346");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].text, ha_test::message_text(set[0].id, {"ops"}));

  doubles.fsmon_user_event_ok = false;
  // Auto is false this time, so the text ends in "\False" and the call is counted apart from the
  // earlier one.
  EXPECT_EQ(user_event(r, 6, "ar", &no), 0);
  EXPECT_EQ(doubles.count("fsmon.add_user_event 6 ar\\False"), 1);
  ASSERT_EQ(notes("ER04006").size(), 1u);
  EXPECT_EQ(notes("ER04006")[0].text, ha_test::message_text("ER04006", {}));

  // Without change capture.
  doubles.with_fsmon = false;
  // With no capture at all the result and the message are the same as for a marker that could not
  // be written, so the total rises to 2.
  EXPECT_EQ(user_event(r, 6, "ar", &yes), 0);
  EXPECT_EQ(notes("ER04006").size(), 2u);
}

// Calls the bookmark step directly, with no answer object, while the replicator is synchronising.
// The refusal gives a different reason for an automatic marker than for one set by a user.
TEST_F(bookmark_fixture, AssuredRecoveryMarkerIsRefusedDuringSynchronisation) {
  auto conf = make_conf(app_full_system);
  replicator_c* r = running(89, 1, *conf);
  r->stats.set_sync_stats(sync_stats_in(sync_stats_c::st_sync_with_kids));
  for (bool automatic : {true, false}) {
    std::string text = "ar";
    z_command_c command(39, 'P', 0);
    command.data()->add_generic_value("Auto", automatic);
    EXPECT_FALSE(r->_user_event_bookmark(6, text, *command.data(), nullptr));
  }
  auto refused = notes("ER00430");
  ASSERT_EQ(refused.size(), 2u);
  // The loop sends true first, so entry 0 holds the automatic reason and entry 1 the user's.
  EXPECT_EQ(refused[0].text, ha_test::message_text(refused[0].id, {message_c("IG00391").text(), "", "", ""}));
  EXPECT_EQ(refused[1].text, ha_test::message_text(refused[1].id, {message_c("IG00191").text(), "", "", ""}));
  EXPECT_EQ(doubles.calls().size(), 0u);
}

// Follows one scheduled bookmark from the timer to the capture, then goes through the scenarios
// that must not get a schedule. Time is moved by hand, and the zone is pinned so that 2:00 means
// the same on every machine.
TEST_F(bookmark_fixture, DatabaseBookmarkScheduleOfSqlMastersOnly) {
  time_zone_keeper_c zone;
  pin_time_zone("UTC");
  // Monday 2026-12-14 01:59:59.
  sched_clock_c clock(local_time(2026, 12, 14, 1, 59, 59), "RepPeriodicTasksRunner");
  week_scheduler_runner_c runner("RepPeriodicTasksRunner");
  // The environment points to a local runner, so the pointer is cleared at the end of the test
  // before the runner is destroyed.
  scenario_conf_env().periodic_tasks = &runner;

  auto sql = load_conf("SQL", db_bookmarks("True"));
  ASSERT_NE(sql, nullptr);
  replicator_c* master = running(90, 1, *sql);
  master->_start_db_scheduler_bookmarks();
  ASSERT_NE(master->_db_bookmark_scheduler_id, 0u);
  // Starting only registers the schedule; nothing is queued before its time comes.
  EXPECT_EQ(master->thread_provider()->queued_commands(), 0u);
  // The runner must be waiting on the clock before time moves, otherwise the step could come
  // before it has worked out when to wake.
  clock.await_idle();
  // One second takes 1:59:59 to 2:00:00, the end of the "0:00,2:00" entry.
  clock.advance(1);
  // The default schedule fires at 2:00: one AddUserEvent queued.
  ASSERT_TRUE(ha_test::wait_for([&] { return master->thread_provider()->queued_commands() != 0; }));
  ASSERT_EQ(master->thread_provider()->queued_commands(), 1u);
  doubles.clear_calls();
  {
    cfg_file_c cfg;
    // With VSS off the event reaches the capture with its own kind, 0. With VSS on it would arrive
    // as the consistency marker, kind 4.
    cfg.add_value("EnableVSSForBookmark", "False");
    master->thread_provider()->execute_task();
  }
  ASSERT_EQ(doubles.calls().size(), 1u);
  const std::string call = doubles.calls()[0];
  // The text contains the time of firing as year, month, day, hour, minute and second:
  // 20261214020000.
  const std::string expected = std::string("fsmon.add_user_event 0 ") + (message_c("IG03300") << "20261214020000").text();
  EXPECT_EQ(call, expected);

  // Switched off, replicas, file servers, recovery and scheduling modes register none.
  auto off = load_conf("SQL", db_bookmarks("False"));
  replicator_c* switched_off = running(97, 1, *off);
  switched_off->_start_db_scheduler_bookmarks();
  EXPECT_EQ(switched_off->_db_bookmark_scheduler_id, 0u);
  // The same scenario and id as the master but host 2, so only the role differs.
  replicator_c* replica = running(90, 2, *sql);
  replica->_start_db_scheduler_bookmarks();
  EXPECT_EQ(replica->_db_bookmark_scheduler_id, 0u);
  auto fs = load_conf("FileServer", db_bookmarks("True"));
  replicator_c* file_server = running(91, 1, *fs);
  file_server->_start_db_scheduler_bookmarks();
  EXPECT_EQ(file_server->_db_bookmark_scheduler_id, 0u);
  for (const char* mode : {"Scheduling", "Scheduled"}) {
    auto s = load_conf("SQL", db_bookmarks("True"),
                       ha_test::xml_data("ReplicationMode", mode, "ReplicationMode"));
    // Index 9 is the "g" of "Scheduling" but the terminating zero of "Scheduled", which gives the
    // replicators ids 92 and 93.
    replicator_c* m = running(mode[9] ? 92 : 93, 1, *s);
    m->_start_db_scheduler_bookmarks();
    EXPECT_EQ(m->_db_bookmark_scheduler_id, 0u) << mode;
  }
  for (uint32_t mode : {4u, 5u}) {
    auto s = load_conf("SQL", db_bookmarks("True"));
    s->set_header(mode, s->product(), app_sql, false);
    // Modes 4 and 5 give ids 98 and 100, which are not used by the other replicators here.
    replicator_c* m = running(90 + mode * 2, 1, *s);
    m->_start_db_scheduler_bookmarks();
    EXPECT_EQ(m->_db_bookmark_scheduler_id, 0u) << mode;
  }

  // The stop removes it.
  const uint32_t id = master->_db_bookmark_scheduler_id;
  master->_stop_db_scheduler_bookmarks();
  EXPECT_EQ(master->_db_bookmark_scheduler_id, 0u);
  // A false answer means the runner no longer knows the id, so the stop removed the schedule
  // itself and not just the stored number.
  EXPECT_FALSE(runner.remove_scheduler(id));
  scenario_conf_env().periodic_tasks = nullptr;
}

// The list and the ID have separate effects: Result is true when a list was sent, and the ID is
// echoed only when the command had one. The three cases are ID alone, list alone and both.
TEST_F(bookmark_fixture, UnlockVssSnapshotAnswersFromItsValues) {
  auto conf = make_conf(app_sql);
  replicator_c* r = running(99, 1, *conf);
  const struct {
    std::vector<std::string> ids;  // empty: no list
    unsigned long long id;
    bool result;
  } cases[] = {{{}, 7, false}, {{"{a}", "{b}"}, 0, true}, {{"{a}"}, 12, true}};
  for (const auto& c : cases) {
    z_command_c command(53, 'P', 0);
    if (!c.ids.empty()) {
      ptr_string_list_c list;
      for (const auto& s : c.ids) list.append(s.c_str(), string_list_c::marker);
      command.data()->add_generic_value("IdLst", list);
    }
    if (c.id) command.data()->add_generic_value("ID", c.id);
    z_command_c answer(53, 'P', 0);
    r->_on_command_unlock_vss_snapshots(*command.data(), &answer);
    // Starts as the opposite of the expected value, so an answer that leaves Result out cannot
    // pass by chance.
    bool result = !c.result;
    EXPECT_TRUE(answer.data()->get_generic_value("Result", result));
    EXPECT_EQ(result, c.result);
    unsigned long long echoed = 0;
    EXPECT_EQ(answer.data()->get_generic_value("ID", echoed), c.id != 0);
    EXPECT_EQ(echoed, c.id);
  }
  EXPECT_EQ(doubles.calls().size(), 0u);
}

// Each pass uses a new replicator, so the second start is not affected by the first. The wait flag
// must reach the capture unchanged, along with the full number of journal observers.
TEST_F(bookmark_fixture, CaptureStartsWithTheScenariosObserversAndVssWait) {
  auto conf = make_conf(app_sql);
  for (bool wait : {true, false}) {
    replicator_c* r = running(wait ? 100 : 101, 1, *conf);
    r->wait_for_vss_event = wait;
    EXPECT_TRUE(r->_init_fsmon(nullptr));
    EXPECT_EQ(doubles.fsmon_run_waits.load(), wait);
    EXPECT_EQ(doubles.fsmon_run_observers.load(), r->journal_observers().size());
  }
}

// SharePoint's bookmark goes through the maker's VSS provider with the writer
// of the installed version; without a writer it is a plain user event.
TEST_F(bookmark_fixture, SharePointBookmarkGoesThroughTheProviderWithTheInstalledVersionsWriter) {
  constexpr uint32_t app_sharepoint = 8;
  constexpr uint32_t hklm64 = 8;
  const char* v14 = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0";
  const char* v12 = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\12.0";
  // Both writers on the host, told apart by their components.
  std::ofstream(_root + "/" + plat::volumes_file_name) << "C: = drives/C\n";
  ASSERT_TRUE(plat::make_dirs(_root + "/drives/C/data"));
  ASSERT_TRUE(plat::make_dirs(_root + "/vss"));
  std::ofstream(_root + "/vss/writers.cfg")
      << "writer\tname=SharePoint 14\tclass={C2F52614-5E53-4858-A589-38EEB25C6184}"
         "\tinstance={11111111-2222-3333-4444-555555555555}\n"
      << "component\tname=Farm14\tfile=C:\\data\\farm14.mdf\n"
      << "writer\tname=SharePoint V4\tclass={DA452614-4858-5E53-A512-38AAB25C61AD}"
         "\tinstance={11111111-2222-3333-4444-666666666666}\n"
      << "component\tname=FarmV4\tfile=C:\\data\\farmv4.mdf\n";
  // Registered for the whole test and shared by all cases; the matching unregister is the last
  // statement.
  plat::register_vss_bookmark_provider(60000);
  auto conf = make_conf(app_sharepoint);
  replicator_c* r = running(110, 1, *conf);
  using answer_s = requestor_double_c::answer_s;
  // Each case combines the installed versions with the requestor's answers. When both keys exist
  // the 12.0 writer is used, so case two expects FarmV4 and not Farm14.
  const struct {
    bool key14, key12;
    std::vector<answer_s> answers;
    const char* component;  // null: no writer, a plain user event
    int registrations;
  } cases[] = {
      {true, false, {{true, true, false}}, "|Farm14", 0},
      {true, true, {{true, true, false}}, "|FarmV4", 0},
      // Not registered: registered through the SharePoint configuration.
      {true, false, {{true, false, false}, {true, true, false}}, "|Farm14", 1},
      // Registered without a volume for the snapshot: no writer.
      {true, false, {{true, true, true}}, nullptr, 1},
      {true, false, {{false, false, false}}, nullptr, 0},
      // The host's own requestor: the writer of 14.0 is installed.
      {true, false, {}, "|Farm14", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    // Keys written by one case stay for the next, so both are removed before the wanted ones are
    // created.
    registry_key_c::delete_key(v14, hklm64);
    registry_key_c::delete_key(v12, hklm64);
    if (c.key14) {
      ASSERT_EQ(registry_key_c::create_key(v14, hklm64, true), 0u);
    }
    if (c.key12) {
      ASSERT_EQ(registry_key_c::create_key(v12, hklm64, true), 0u);
    }
    // Empties the call log, so the searches below see this case's calls only.
    std::ofstream(_root + "/vss/calls.log", std::ios::trunc);
    doubles.clear_calls();
    bookmark_doubles_c provider;
    provider.requestor.answers = c.answers;
    // This succeeds in every case. With a writer, kind 3 becomes the marker 4 inside a snapshot;
    // without one, it is written as kind 3 and no snapshot is made.
    EXPECT_EQ(user_event(r, 3, "sp"), 1);
    std::ifstream in(_root + "/vss/calls.log");
    const std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.component) {
      // The consistency marker, queued while the provider held the commit.
      EXPECT_EQ(doubles.calls(), std::vector<std::string>{"fsmon.add_user_event 4 sp"});
      EXPECT_NE(calls.find(std::string("AddComponent ") + c.component + "\n"), std::string::npos) << calls;
      // The other version's component must not be in the set: with the 12.0 key that is Farm14,
      // without it FarmV4.
      EXPECT_EQ(calls.find(std::string("AddComponent ") + (c.key12 ? "|Farm14" : "|FarmV4")), std::string::npos);
      EXPECT_NE(calls.find("DoSnapshotSet"), std::string::npos);
    } else {
      EXPECT_EQ(doubles.calls(), std::vector<std::string>{"fsmon.add_user_event 3 sp"});
      EXPECT_EQ(calls.find("DoSnapshotSet"), std::string::npos);
    }
    // The case without a volume also expects one registration, even though its writer is reported
    // as registered. Its single answer repeats, so asking again changes nothing.
    EXPECT_EQ(provider.registrations, c.registrations);
    // The scenario's snapshot service is not asked.
    EXPECT_TRUE(provider.log.calls.empty());
  }
  EXPECT_EQ(notes("IR04010").size(), std::size(cases));
  plat::unregister_vss_bookmark_provider();
}

// The machine is read from the scenario's file and becomes the component of the Hyper-V writer.
// The host's writers are not added, so the request has exactly one writer.
TEST_F(bookmark_fixture, HyperVWriterCarriesTheScenariosMachine) {
  const std::string machines =
      "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
      "<data type=\"db_root\" name=\"r\"><data type=\"VirtualMachine\" name=\"VM-7\" UUID=\"VM-7\" checked=\"True\"/>"
      "</data></object></object>";
  auto conf = load_conf("HyperV", "", machines);
  ASSERT_NE(conf, nullptr);
  bookmark_doubles_c provider;
  replicator_c* r = running(111, 1, *conf);
  EXPECT_EQ(user_event(r, 0, "vm"), 1);
  ASSERT_EQ(provider.log.writers.size(), 1u);
  EXPECT_EQ(provider.log.writers[0].id, "{66841CD4-6DED-4F4B-8F17-FD23F8DDC3DE}");
  EXPECT_EQ(provider.log.writers[0].components, std::vector<std::string>{"VM-7"});
}

// On a host whose bookmarks the maker's provider takes, a Hyper-V scenario's
// bookmark is its machine's copy backup through that provider: the user event
// (kind 0, the bookmark's text) goes in while the provider holds the
// snapshot, and the scenario's own snapshot service is not asked.
TEST_F(bookmark_fixture, HyperVBookmarkIsTheMachinesBackupThroughTheMakersProvider) {
  std::ofstream(_root + "/" + plat::volumes_file_name)
      << "C: = drives/C\nVolume{0c0c0c0c-0000-0000-0000-00000000000c} = drives/C\n";
  ASSERT_TRUE(plat::make_dirs(_root + "/drives/C/VMs"));
  ASSERT_TRUE(plat::make_dirs(_root + "/vss"));
  std::ofstream(_root + "/drives/C/VMs/a.vhdx") << "disk";
  // This setting is what sends the bookmark through the registered provider. The previous test has
  // no such setting, and there the scenario's own snapshot service is used.
  std::ofstream(_root + "/vss/settings.cfg") << "bookmark_provider = {564f2dcc-1817-4292-b4fc-0988b29fc840}\n";
  std::ofstream(_root + "/vss/writers.cfg")
      << "writer\tname=Microsoft Hyper-V VSS Writer\tclass={66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}"
         "\tinstance={11111111-2222-3333-4444-555555555555}\ncomponent\tname=VM-7\tfile=C:\\VMs\\a.vhdx\n";
  std::ofstream(_root + "/vss/calls.log");
  plat::register_vss_bookmark_provider(60000);
  const std::string machines =
      "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
      "<data type=\"db_root\" name=\"r\"><data type=\"VirtualMachine\" name=\"VM-7\" UUID=\"VM-7\" checked=\"True\"/>"
      "</data></object></object>";
  auto conf = load_conf("HyperV", "", machines);
  ASSERT_NE(conf, nullptr);
  bookmark_doubles_c provider;
  replicator_c* r = running(111, 1, *conf);
  doubles.clear_calls();
  EXPECT_EQ(user_event(r, 0, "vm"), 1);
  // The kind stays 0 on this path, while the scenario's own consistency snapshot would write 4.
  EXPECT_EQ(doubles.calls(), std::vector<std::string>{"fsmon.add_user_event 0 vm"});
  std::ifstream in(_root + "/vss/calls.log");
  const std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(calls.find("AddComponent |VM-7\n"), std::string::npos) << calls;
  // The backup is completed, so it went past the snapshot to its regular end.
  EXPECT_NE(calls.find("BackupComplete"), std::string::npos) << calls;
  EXPECT_TRUE(provider.log.calls.empty());
  EXPECT_TRUE(provider.log.writers.empty());
  EXPECT_EQ(notes("IR04010").size(), 1u);
  plat::unregister_vss_bookmark_provider();
}

// A master's start deletes the automatic shadow copies its scenario left
// recorded and keeps the rest.
TEST_F(bookmark_fixture, AMastersStartDeletesItsScenariosAutomaticCopies) {
  // Replaces the version set by the fixture; TearDown still restores the one saved before that.
  sys_info_n::set_os_ver(1001);  // a host whose VSS requestor works
  std::ofstream(plat::host_path("volume_facts.cfg")) << "C: vss=software\n";
  plat::make_dirs(plat::host_path("drives/C/data"));
  plat::make_dirs(plat::host_path("vss"));
  auto take = [](uint32_t scenario, uint32_t type) { return ha_test::recorded_copy(scenario, type); };
  // Four copies that differ in scenario or type. Types 0x10 and 0x80 of scenario 91 are to go, its
  // type 0x2 is to stay, and so is the 0x10 copy of scenario 92. Neither the scenario nor the type
  // alone decides.
  const std::string sync = take(91, 0x10), bookmark = take(91, 0x80), suspend = take(91, 0x2), other = take(92, 0x10);
  const std::string db = volume_snapshot_man_c(nullptr).database_dir();
  auto recorded = [&](const std::string& id) { return std::ifstream(db + "/" + id + ".xml").good(); };
  auto conf = make_conf(app_sql);
  // The replicator is not needed afterwards; bringing it up inside running is the step under test.
  running(91, 1, *conf);
  EXPECT_FALSE(recorded(sync));
  EXPECT_FALSE(recorded(bookmark));
  EXPECT_TRUE(recorded(suspend));
  EXPECT_TRUE(recorded(other));
  std::vector<shadow_copy_summary_s> copies;
  ASSERT_TRUE(vss_requestor_c::query_all_snapshots(&copies));
  // Four copies less two deleted leaves two. This asks the host itself, so the copies are really
  // gone and not just their records.
  EXPECT_EQ(copies.size(), 2u);
}
