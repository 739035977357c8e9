// The basic executor and the receivers of management connections, in process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "authentication/auth_server.h"
#include "executor/mng_receivers.h"
#include "executor/rep_comm_exec.h"
#include "generic_conf_fixture.h"
#include "mtk/mix.h"
#include "replication/rep_router.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "replication/cloud_accounts.h"
#include "group_file.h"
#include "ha_core/group_mng.h"
#include "ha_core/zkha.h"
#include "service/engine_env.h"
#include "service/scenario_subsystems.h"
#include "service/management.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "service/rep_conn_man.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "test_process.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "transport/file_transfer.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/program_dirs.h"
#include "utl/stream.h"
#include "remove_tree.h"

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file. A comparison
// with a non-empty text such as "<master/>" therefore proves both that the file exists and what it
// holds, while absence needs its own check with exists() or access().
std::string exec_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the path
// can be handed to a receiver at once. Text already at the path is replaced.
void exec_write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Scenario receivers as a management connection finds them.
class scenarios_double_c : public rep_conn_man_n::scenario_receivers_c {
 public:
  // Every id and host gets the same target, and the pair is noted first. A test can then tell
  // which scenario and host the connection worked out, even where the message named none or gave
  // host index 0.
  z_receiver_c* get_receiver(uint32_t id, uint64_t host) override {
    asked.emplace_back(id, host);
    return &target;
  }
  bool on_runtime_update_command(z_command_c&, z_command_c**) override { return false; }

  // What reaches the scenario's receiver.
  class target_c : public z_receiver_c {
   public:
    target_c() : z_receiver_c(0, 1, 0, false) {}
    bool _on_receive_z_command(z_command_c& command, z_command_c**) override {
      commands.push_back(command.get_type());
      return true;
    }
    // Files that arrived and files merely announced go into the same list, in order of calls. A
    // test that uses both callbacks must count both kinds of entry.
    bool _on_receive_z_file(z_file_c& file, z_data_c*) override {
      files.push_back(file.type());
      return true;
    }
    bool _on_to_be_received_file(int32_t kind, z_file_c&, tobe_received_file_data_c&) override {
      files.push_back(kind);
      return true;
    }
    std::vector<int32_t> commands, files;
  } target;
  std::vector<std::pair<uint32_t, uint64_t>> asked;
};

class cloud_double_c : public cloud_accounts_i {
 public:
  bool load_cloud_config(const std::string&) override { return true; }
  bool create_default_cloud_config_file(const std::string&) override { return false; }
  bool save_for_older_engine(const std::string&) override { return false; }
  // The text is read during the call because the receiver removes the file before it returns. It
  // is recorded before ok is looked at, so a merge that reports failure still leaves an entry.
  bool update_from_xml(const std::string& path) override {
    merged.push_back(exec_read_file(path.c_str()));
    return ok;
  }
  bool ok = true;
  std::vector<std::string> merged;
};

class executor : public generic_conf_fixture_c {
 protected:
  // The base fixture comes first because it provides _root and generic, which the lines below use.
  // The environment is filled before it is installed, but tests still change members such as
  // cloud_accounts and management afterwards and count on the engine code seeing the change.
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
    env.repository = &repository;
    // The scenario configuration keeps the fixture's configurator.
    env.generic = generic;
    env.index_tables = &builtin_vkf_index_tables();
    installed = std::make_unique<engine_env_scope_c>(env);
    ::mkdir((_root + "/tmp").c_str(), 0700);
  }
  // Undoes SetUp in reverse: the environment goes first, then the notifier, and the base fixture
  // last. A test that pointed env at one of its own locals has to reset that pointer itself, since
  // the local is gone before this runs.
  void TearDown() override {
    installed.reset();
    notifier_c::done();
    generic_conf_fixture_c::TearDown();
  }
  // Notifications pile up over a whole test, so a caller either counts them before and after a
  // step or uses an id nothing else in the test files. Matches keep the order of listed(), and
  // callers take back() as the newest.
  static std::vector<ha_test::filed_notification_s> notes(const std::string& id) {
    std::vector<ha_test::filed_notification_s> out;
    for (auto& n : ha_test::listed())
      if (n.id == id) out.push_back(n);
    return out;
  }
  // A received file of that kind with its values.
  std::string received(const std::string& content = "<x/>") {
    // The counter gives each call a name of its own, received1.tmp, received2.tmp and so on.
    // Receivers remove the file they are given, so a later exists() on one path must not be
    // answered by another call's file.
    const std::string path = _root + "/received" + std::to_string(++_files) + ".tmp";
    exec_write_file(path, content);
    return path;
  }
  // The temporary folder as the engine computes it (<host root>/tmp).
  static std::string tmp_dir() {
    char tmp[4096] = "";
    utl_n::get_tmp_dir(tmp);
    return tmp;
  }
  // A running scenario object whose queue nobody runs.
  replicator_c* running(uint32_t id, uint64_t host, const char* replica_name = nullptr) {
    replicator_c* r = repository.create_replicator(id, host);
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    auto* conf = new scenario_conf_c;  // the definition's master and replica 2
    // The name is stored for host 2, the replica. Only a test that expects the name in a
    // notification's text passes one.
    if (replica_name) {
      EXPECT_TRUE(conf->set_host_data(uint32_t{0}, uint64_t{2}, vkf_value_c(replica_name)));
    }
    r->set_conf(conf);
    ha_test::register_entries(id, {host});
    EXPECT_TRUE(r->init_router());
    r->stats.set_state(scenario_stats_c::st_running, false);
    return r;
  }

  replicators_repository_c repository;
  engine_env_c env;
  // Declared after env and repository, so it is destroyed before them even when TearDown did not
  // reset it.
  std::unique_ptr<engine_env_scope_c> installed;
  int _files = 0;
};

// The sender's id and the command id are fixed at 5 and 4242 so that a test can look for them in
// the answer as its recipient and its id. Passing from as 0 builds a command without a sender to
// answer.
z_command_c request(int32_t type, uint64_t from = 5) {
  z_command_c c(type, 'R', 0);
  c.set_from_id(from);
  c.set_id(4242);
  return c;
}

// The return value says whether a bool "Result" is there at all, and the value comes back through
// the reference. Callers preset result to the opposite of what they expect, so a value that was
// never written fails the check.
bool result_of(z_command_c& answer, bool& result) { return answer.data()->get_generic_value("Result", result); }

}  // namespace

// The return of execute and the presence of an answer are separate things. Type 54 from host 5
// returns false and still yields an answer with "Result" false, type 6 from host 0 returns false
// and yields none, and type 64 is answered and returns true even with FromId 0.
TEST_F(executor, EveryRequestIsAnsweredByTheTableOrNotAtAll) {
  struct row_s {
    int32_t type;
    uint64_t from;
    bool answered;
    bool has_result;           // a bool "Result" false
    const char* unavailable;  // the not-available notification's parameter, or null
    bool executed = false;     // what execute returns
  } rows[] = {
      {6, 0, false, false, nullptr},                 // FromId 0: nothing runs, nothing answers
      {64, 0, true, false, nullptr, true},           // except GetAllStates
      {54, 5, true, true, "GetHostData"},            // not on this host
      {42, 5, true, true, nullptr},                  // no discoverer for its type
      {51, 5, true, true, nullptr},                  // passed over
      {69, 5, true, true, nullptr},
      {87, 5, true, false, nullptr},                 // an empty answer
      {1, 5, true, true, nullptr},                   // another category: passed over
      {93, 5, true, false, nullptr},                 // ExecuteAction without "action_name"
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.type << " from " << r.from);
    // Earlier rows may have filed ER09901 already, so each row is judged by the growth of the
    // list: one more for the row that names an unavailable command, none for the others.
    const size_t before = notes("ER09901").size();
    z_command_c c = request(r.type, r.from);
    z_command_c* answer = nullptr;
    EXPECT_EQ(rep_comm_exec_n::execute(c, &answer), r.executed);
    // ASSERT rather than EXPECT, because the block below dereferences the answer under the same
    // condition.
    ASSERT_EQ(answer != nullptr, r.answered);
    if (answer) {
      EXPECT_TRUE(answer->is_answer());
      EXPECT_EQ(answer->get_type(), r.type);
      EXPECT_EQ(answer->id(), 4242u);
      EXPECT_EQ(answer->recipient_id(), r.from);
      bool result = true;
      EXPECT_EQ(result_of(*answer, result), r.has_result);
      // Only rows with has_result say anything about the value. For the others result keeps its
      // preset true, and the second operand makes the check pass.
      EXPECT_FALSE(result && r.has_result);
    }
    const auto after = notes("ER09901");
    ASSERT_EQ(after.size(), before + (r.unavailable ? 1 : 0));
    if (r.unavailable) {
      EXPECT_EQ(after.back().text, ha_test::system_wide_text(after.back().id, {r.unavailable}));
    }
    delete answer;
  }
  // An answer is never executed.
  z_command_c answer_in = request(6);
  answer_in.set_answer(true);
  z_command_c* none = nullptr;
  EXPECT_FALSE(rep_comm_exec_n::execute(answer_in, &none));
  EXPECT_EQ(none, nullptr);
}

// One receiver goes through all the cases, so none of the refusals may leave it in a state that
// spoils the next one. The cases run from a command of another category, through a refused file
// kind and an unknown scenario, to the accepted cloud accounts.
TEST_F(executor, GeneralConnectionTakesOnlyGeneralCommandsAndItsThreeFileKinds) {
  auto* receiver = new basic_receiver_c;
  z_command_c scenario_command = request(1);
  z_command_c* answer = nullptr;
  EXPECT_FALSE(receiver->_on_receive_z_command(scenario_command, &answer));
  EXPECT_EQ(answer, nullptr);

  // Kind 27 has no business here; the file does not stay.
  const std::string other = received();
  z_file_c bitmap(zft_cbt_bitmap_file, other.c_str(), 'R', 0);
  {
    // The capture lives only in this block, so the text it holds comes from this one call.
    trace_capture_c trace;
    EXPECT_FALSE(receiver->_on_receive_z_file(bitmap, nullptr));
    EXPECT_TRUE(trace.holds("Received file " + other + " type")) << trace.text();
  }
  EXPECT_FALSE(exists(other));

  // An updated configuration for a scenario this host does not have.
  const std::string updated = received();
  z_file_c file(zft_updated_config, updated.c_str(), 'R', 0);
  // The scenario id and host index travel as values beside the file, not in its content. Nothing
  // in this test created scenario 77, so the lookup fails, the trace names both numbers, and the
  // received file is removed all the same.
  file.data()->add_generic_value("ScenarioID", 77u);
  file.data()->add_generic_value("HostIndex", 2u);
  {
    trace_capture_c trace;
    EXPECT_FALSE(receiver->_on_receive_z_file(file, nullptr));
    EXPECT_TRUE(trace.holds("Can't find the replicator, scenario id=77,host index=2")) << trace.text();
  }
  EXPECT_FALSE(exists(updated));

  // Cloud accounts: merged when there is a manager; acknowledged either way,
  // the reply says whether they were merged.
  cloud_double_c cloud;
  // Four combinations: without a manager ok plays no role and "Result" is false both times; with
  // one, "Result" follows ok. The receiver returns true in all four, so the sender learns the
  // outcome only from the reply.
  for (bool present : {false, true}) {
    for (bool ok : {true, false}) {
      SCOPED_TRACE(testing::Message() << present << ok);
      env.cloud_accounts = present ? &cloud : nullptr;
      cloud.ok = ok;
      const std::string accounts = received("<accounts/>");
      z_file_c f(zft_cloud_config, accounts.c_str(), 'R', 0);
      z_data_c reply;
      EXPECT_TRUE(receiver->_on_receive_z_file(f, &reply));
      // Starts as the opposite of the expected value, so a reply whose "Result" was not read into
      // it cannot pass.
      bool merged = !(present && ok);
      EXPECT_TRUE(reply.get_generic_value("Result", merged));
      EXPECT_EQ(merged, present && ok);
      EXPECT_FALSE(exists(accounts));
    }
  }
  // Two entries from four rounds: the two with a manager present, including the one where the
  // merge reported failure. The rounds without a manager never reach the double.
  EXPECT_EQ(cloud.merged, std::vector<std::string>(2, "<accounts/>"));
  // The double is a local of this test, while the environment stays installed until TearDown.
  env.cloud_accounts = nullptr;
  // The receiver is released by deleting what duplex() returns, never directly. It must not be
  // used after this line.
  delete receiver->duplex();
}

namespace {

// A management connection's receiver, logged on at a level.
class logged_on_c : public basic_receiver_c {
 public:
  // Writes the level straight into the receiver's own field, which stands in for a whole logon
  // exchange.
  explicit logged_on_c(int32_t level) { _permission_level.store(level); }
};

}  // namespace

// Both name and directory are sender's input, and either can be the reason for a refusal.
// Backslashes count as separators, as "three\four" landing in three/four shows, so "one\..\.." is
// the same climb as "one/../..": into one, back to misc, then out of it. Absolute paths, drive
// prefixes, empty components and an empty name are refused as well.
TEST_F(executor, MiscFilesLandBelowTheMiscFolderAndNowhereElse) {
  const std::string misc = tmp_dir() + "/misc";
  auto* receiver = new logged_on_c(perm_super_user);
  struct row_s {
    const char* name;
    const char* directory;  // null: none
    const char* lands;      // below misc; null: refused
  } rows[] = {
      {"a.txt", nullptr, "a.txt"},
      {"b.txt", "one/two", "one/two/b.txt"},
      {"c.txt", "three\\four", "three/four/c.txt"},
      {"", nullptr, nullptr},
      {"/etc/x", nullptr, nullptr},
      {"\\x", nullptr, nullptr},
      {"..", nullptr, nullptr},
      {"d.txt", "one\\..\\..", nullptr},
      {"d.txt", "one/../..", nullptr},
      {"C:x", nullptr, nullptr},
      {"e.txt", "C:", nullptr},
      {"f.txt", "/tmp", nullptr},
      {"g.txt", "one//two", nullptr},
      {"link/h.txt", nullptr, nullptr},  // a symbolic link on the way
  };
  // The folder may exist already, which is as good as having made it here. Any other error ends
  // the test.
  ASSERT_EQ(::mkdir(misc.c_str(), 0700) == 0 || errno == EEXIST, true);
  const std::string outside = _root + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  // The link lies inside misc and points outside it. "link/h.txt" has no ".." and no leading
  // slash, so a check of the text alone would let it through; the refusal has to come from looking
  // at the folders on disk.
  ASSERT_EQ(::symlink(outside.c_str(), (misc + "/link").c_str()), 0);
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << " in " << (r.directory ? r.directory : "-"));
    const std::string path = received("misc");
    z_file_c file(zft_misc, path.c_str(), 'R', 0);
    file.data()->add_generic_value("name", r.name);
    if (r.directory) file.data()->add_generic_value("Directory", r.directory);
    // Without a reply object the return value itself says whether the file was kept. The temporary
    // file is gone in both cases, since a kept one now lives below misc.
    EXPECT_EQ(receiver->_on_receive_z_file(file, nullptr), r.lands != nullptr);
    EXPECT_FALSE(exists(path));
    if (r.lands) {
      EXPECT_EQ(exec_read_file(misc + "/" + r.lands), "misc");
    }
  }
  // The return value alone would not show a file written through the link before the refusal, so
  // the link's target folder is looked at too.
  EXPECT_FALSE(exists(outside + "/h.txt"));
  // Too long a path and no name at all are refused too.
  {
    const std::string path = received();
    z_file_c file(zft_misc, path.c_str(), 'R', 0);
    // The name has no separators and no dots, so its 4100 characters are the only ground for
    // refusing it.
    file.data()->add_generic_value("name", std::string(4100, 'n').c_str());
    EXPECT_FALSE(receiver->_on_receive_z_file(file, nullptr));
    EXPECT_FALSE(exists(path));
  }
  const std::string nameless = received();
  z_file_c file(zft_misc, nameless.c_str(), 'R', 0);
  z_data_c reply;
  // With a reply object the same kind of refusal looks different: the call returns true and
  // "Result" carries false. Compare the rows above, which pass nullptr and get false as the return
  // value.
  EXPECT_TRUE(receiver->_on_receive_z_file(file, &reply));  // acknowledged, with the outcome
  bool kept = true;
  EXPECT_TRUE(reply.get_generic_value("Result", kept));
  EXPECT_FALSE(kept);
  delete receiver->duplex();
}

// Each row falls short of one condition for running the utility: the exact type "Q5Q", a root
// directory that is given, and a BackupInfoDB.xml in it. The file must still be stored in misc
// like any other, so a condition that fails here is no error for the sender.
TEST_F(executor, AMiscFileOfTheBackupProductRunsItsUtilityOnlyWithAnInformationFile) {
  const std::string misc = tmp_dir() + "/misc";
  const std::string root_dir = _root + "/protected";
  ASSERT_EQ(::mkdir(root_dir.c_str(), 0700), 0);
  auto* receiver = new logged_on_c(perm_super_user);
  struct row_s {
    const char* type;
    const char* root;
  } rows[] = {
      {"q5q", root_dir.c_str()},  // another case: an ordinary Misc file
      {"Q5Q", ""},
      {"Q5Q", root_dir.c_str()},  // no BackupInfoDB.xml there
  };
  int n = 0;
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.type << " " << r.root);
    // A new name for each row, info1.xml to info3.xml, so that reading the stored file back proves
    // this row's transfer and not an earlier one.
    const std::string name = "info" + std::to_string(++n) + ".xml";
    const std::string path = received("<master/>");
    z_file_c file(zft_misc, path.c_str(), 'R', 0);
    file.data()->add_generic_value("name", name.c_str());
    file.data()->add_generic_value("MiscFileType", r.type);
    file.data()->add_generic_value("RootDirPath", r.root);
    trace_capture_c trace;
    EXPECT_TRUE(receiver->_on_receive_z_file(file, nullptr));
    EXPECT_EQ(exec_read_file(misc + "/" + name), "<master/>");
    EXPECT_FALSE(trace.holds("Executing script")) << trace.text();
  }
  delete receiver->duplex();
}

namespace {

// The program's directory with the utility batch of the backup product.
class q5q_fixture : public executor {
 protected:
  // Lays out what the utility needs on top of the plain fixture. The executable's folder is moved
  // to _root/program, so both the batch in vq_q5q and the log folder are looked for there.
  // BackupInfoDB.xml exists from the start, which meets the condition the last row of the previous
  // test leaves open.
  void SetUp() override {
    executor::SetUp();
    program = _root + "/program";
    ASSERT_EQ(::mkdir(program.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((program + "/vq_q5q").c_str(), 0700), 0);
    // Copies the path character by character into UTF-16 units, which holds for a path of plain
    // ASCII characters.
    const std::u16string exe(u"" + std::u16string(program.begin(), program.end()) + u"/haengine");
    ASSERT_TRUE(mix_n::reset_exe_dir(exe.c_str()));
    root_dir = _root + "/protected";
    ASSERT_EQ(::mkdir(root_dir.c_str(), 0700), 0);
    exec_write_file(root_dir + "/BackupInfoDB.xml", "<replica/>");
  }
  // The stub records its arguments, then does what body says.
  void stub(const std::string& body) {
    const std::string path = program + "/vq_q5q/mrvutility.bat";
    exec_write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + _root + "/args'\n" + body + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  }
  void configure(const std::string& text) {
    exec_write_file(_root + "/haengine.cfg", text);
    // The configuration object is a member so that it lives on after this call, for as long as the
    // test runs the code that reads its settings.
    cfg = std::make_unique<cfg_file_c>();
    ASSERT_TRUE(cfg->read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
  }
  // Sends the backup-information file as a client logged on with full rights
  // (or none); the reply's "Result", or nothing.
  bool send(const std::string& name, z_data_c& reply, uint32_t scenario = 0, uint64_t host = 0,
            int32_t level = perm_super_user) {
    const std::string path = received("<master/>");
    z_file_c file(zft_misc, path.c_str(), 'R', 0);
    file.data()->add_generic_value("name", name.c_str());
    file.data()->add_generic_value("MiscFileType", "Q5Q");
    file.data()->add_generic_value("RootDirPath", root_dir.c_str());
    if (scenario) file.data()->add_generic_value("ScenarioID", scenario);
    if (host) file.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(host));
    // Each file gets a receiver of its own, so the level of one call does not carry over to the
    // next.
    auto* receiver = new logged_on_c(level);
    const bool r = receiver->_on_receive_z_file(file, &reply);
    delete receiver->duplex();
    return r;
  }
  // A log folder that does not exist yet gives an empty list, the same as an empty one. Sorting
  // makes the order predictable: with equal stamps in front, "_master_" comes before "_replica_".
  std::vector<std::string> saved() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir((program + "/log").c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string program, root_dir;
  std::unique_ptr<cfg_file_c> cfg;
};

}  // namespace

TEST_F(q5q_fixture, TheUtilityRunsWithItsThreeArgumentsAndItsFailureStopsTheScenario) {
  // Two seconds of time-out against the stub's sleep of 30 makes the slow case below end by the
  // time-out.
  configure("WaitSecsToStopSCIfMRVUtilityFailed = 1\nSyncScriptTimeout = 2\n");
  // Success: nothing saved, nothing notified.
  stub("exit 0");
  z_data_c ok;
  EXPECT_TRUE(send("s p a c e.xml", ok));
  int code = -5;
  EXPECT_TRUE(ok.get_generic_value("Result", code));  // the file message's own outcome
  // The three arguments in order: the log folder, the stored file in misc and the protected root.
  // The spaces in the file name check that it reaches the utility as a single argument.
  EXPECT_EQ(exec_read_file(_root + "/args"),
            program + "/log\n" + tmp_dir() + "/misc/s p a c e.xml\n" + root_dir + "\n");
  EXPECT_TRUE(saved().empty());

  // Exit code 7: both copies saved, ER09403 with the code's text, the scenario stopped by error.
  replicator_c* scenario = running(31, 2);
  stub("exit 7");
  z_data_c failed;
  EXPECT_TRUE(send("seven.xml", failed, 31, 2));
  EXPECT_TRUE(failed.get_generic_value("Result", code));
  EXPECT_EQ(code, 7);
  const auto files = saved();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0].find("_master_BackupInfoDB.xml"), std::string::npos);
  EXPECT_NE(files[1].find("_replica_BackupInfoDB.xml"), std::string::npos);
  // The first 19 characters of the names are the stamp. Both copies must share it, since it is
  // what ties the master's file to the replica's file of the same failure.
  EXPECT_EQ(files[0].substr(0, 19), files[1].substr(0, 19));  // one stamp
  EXPECT_EQ(exec_read_file(program + "/log/" + files[0]), "<master/>");
  EXPECT_EQ(exec_read_file(program + "/log/" + files[1]), "<replica/>");
  auto n = notes("ER09403");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].scenario_id, 31);
  EXPECT_EQ(n[0].host_index, 2u);
  // Builds the expected text the way the message needs it, from the system's own wording for error
  // 7, so the test does not depend on how the platform phrases it.
  utl_stream_c seven;
  seven.add_system_error_text(true, 7);
  EXPECT_EQ(n[0].text, ha_test::message_text(n[0].id, {seven.c_str()}));
  EXPECT_EQ(scenario->stats.get_state(), scenario_stats_c::st_stop);
  EXPECT_EQ(scenario->stats.get_stop_reason(), scenario_stats_c::sr_by_error);

  // A missing utility and one that outlives its time-out: ER00802 and -1.
  ha_test::register_entries(32, {2});
  // The order matters: the batch left by the previous step is deleted first, and the next round
  // writes a new one. Neither case has an exit code to report, so both give -1 and one ER00802
  // each, two in all.
  for (bool missing : {true, false}) {
    SCOPED_TRACE(missing);
    if (missing)
      ::unlink((program + "/vq_q5q/mrvutility.bat").c_str());
    else
      stub("sleep 30");
    z_data_c reply;
    EXPECT_TRUE(send(missing ? "missing.xml" : "slow.xml", reply, 32, 2));
    EXPECT_TRUE(reply.get_generic_value("Result", code));
    EXPECT_EQ(code, -1);
  }
  EXPECT_EQ(notes("ER00802").size(), 2u);
}

// Without a logon the file is taken only from the scenario's parent engine that
// proved itself; anyone else's is refused with a code the sender cannot read as
// success, runs nothing and leaves nothing.
TEST_F(q5q_fixture, WithoutALogonOnlyTheScenariosProvenParentIsHeard) {
  stub("exit 0");
  ha_test::register_entries(33, {2});
  z_data_c reply;
  // The last argument is the level, 0 here, which stands for a sender without a logon. The call
  // returns true because the message is answered, and the refusal is the code 5 in the reply.
  EXPECT_TRUE(send("stranger.xml", reply, 33, 2, 0));  // answered, with the refusal
  // Preset to 0, the value a sender would take for success, so a reply that sets nothing fails the
  // comparison with 5.
  int code = 0;
  EXPECT_TRUE(reply.get_generic_value("Result", code));
  EXPECT_EQ(code, 5);
  // No args file means that the utility did not run, and the next line shows that the file was not
  // stored either. The refusal therefore comes before both steps.
  EXPECT_NE(::access((_root + "/args").c_str(), F_OK), 0);
  EXPECT_NE(::access((tmp_dir() + "/misc/stranger.xml").c_str(), F_OK), 0);
}

TEST_F(q5q_fixture, WithoutStopOnFailureTheScenarioRunsOnAndCopiesAreNotOverwritten) {
  configure("StopSCIfMRVUtilityFailed = False\nWaitSecsToStopSCIfMRVUtilityFailed = 500\n");
  replicator_c* scenario = running(33, 2);
  stub("exit 3");
  z_data_c reply;
  EXPECT_TRUE(send("three.xml", reply, 33, 2));
  // The counterpart of exit code 7 in the test before: a failing utility again, but with
  // StopSCIfMRVUtilityFailed off the state stays as running() set it.
  EXPECT_EQ(scenario->stats.get_state(), scenario_stats_c::st_running);
  // A save never overwrites a copy already there (two saves in one millisecond).
  const std::string other = _root + "/other.xml";
  exec_write_file(other, "<other/>");
  // A folder apart from program/log, because the failed run above may have left its own copies
  // there.
  const std::string log = program + "/log2";
  ASSERT_EQ(::mkdir(log.c_str(), 0700), 0);
  auto listing = [&log] {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(log.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      ::closedir(d);
    }
    return out;
  };
  // Whether two saves fall into the same millisecond is a matter of chance, so the pair is
  // repeated 20 times to give the clash a fair opportunity to occur.
  for (int round = 0; round < 20; ++round) {
    const std::string replica = root_dir + "/BackupInfoDB.xml";
    // The same file is given as master and replica, so all copies of the first save read
    // "<replica/>". The second save uses "<other/>" for both, and any first copy that reads
    // otherwise afterwards was overwritten.
    ASSERT_TRUE(basic_receiver_c::_save_q5q_backupinfo_files(replica.c_str(), replica.c_str(), log.c_str()));
    const std::vector<std::string> first = listing();
    ASSERT_TRUE(basic_receiver_c::_save_q5q_backupinfo_files(other.c_str(), other.c_str(), log.c_str()));
    for (const std::string& f : first) EXPECT_EQ(exec_read_file(log + "/" + f), "<replica/>") << f;
    // Empties the folder so that the next round's first listing holds only copies of that round. A
    // leftover "<other/>" would fail the comparison with "<replica/>".
    ASSERT_TRUE(ha_test::remove_files(log));
  }
  EXPECT_FALSE(basic_receiver_c::_save_q5q_backupinfo_files(nullptr, other.c_str(), log.c_str()));
}

// The receiver decides between two ways for each message: on to the scenario's receiver or into
// the executor. The return value tells them apart here, because the target returns true and the
// executor returns false for type 42, and so does the answer, which the target never makes.
TEST_F(executor, LooseConnectionPassesScenarioMessagesOnAndTheRestToTheExecutor) {
  scenarios_double_c scenarios;
  auto* loose = new loose_mng_receiver_c(&scenarios);
  struct row_s {
    bool exec_flag;
    bool to_master;
    // Naming a scenario is not enough. With ScenarioID 12 in every row, the one without
    // "HostIndex" goes to the executor, while host index 0 and "ToMasterRep" are both turned into
    // host 1. "ToMasterRep" overrides the given index: 3 becomes 1.
    int host;  // -1: no "HostIndex"
    bool forwarded;
    uint64_t asked_host;
  } rows[] = {
      {true, false, 3, false, 0},  // "is_comm_exec_cmd" wins
      {false, true, 3, true, 1},   // "ToMasterRep" means the master
      {false, false, 0, true, 1},  // host index 0 means the master
      {false, false, 3, true, 3},
      {false, false, -1, false, 0},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.exec_flag << r.to_master << r.host);
    // The doubles serve all rows, so their records are emptied before each one.
    scenarios.asked.clear();
    scenarios.target.commands.clear();
    z_command_c c = request(42);
    c.data()->add_generic_value("ScenarioID", 12u);
    if (r.host >= 0) c.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(r.host));
    if (r.exec_flag) c.data()->add_generic_value("is_comm_exec_cmd", true);
    if (r.to_master) c.data()->add_generic_value("ToMasterRep", true);
    z_command_c* answer = nullptr;
    EXPECT_EQ(loose->_on_receive_z_command(c, &answer), r.forwarded);
    EXPECT_EQ(scenarios.target.commands.size(), r.forwarded ? 1u : 0u);
    EXPECT_EQ(answer != nullptr, !r.forwarded);  // the executor answered (not available)
    if (r.forwarded) {
      EXPECT_EQ(scenarios.asked, (std::vector<std::pair<uint32_t, uint64_t>>{{12, r.asked_host}}));
    }
    delete answer;
  }
  // A scenario command without a scenario is passed over by the executor.
  z_command_c run = request(1);
  z_command_c* answer = nullptr;
  EXPECT_FALSE(loose->_on_receive_z_command(run, &answer));
  ASSERT_NE(answer, nullptr);
  bool result = true;
  EXPECT_TRUE(result_of(*answer, result));
  EXPECT_FALSE(result);
  delete answer;

  // Files: with a scenario forwarded, without one refused and removed.
  const std::string named = received();
  z_file_c to_scenario(zft_config, named.c_str(), 'R', 0);
  to_scenario.data()->add_generic_value("ScenarioID", 12u);
  to_scenario.data()->add_generic_value("HostIndex", 2ull);
  EXPECT_TRUE(loose->_on_receive_z_file(to_scenario, nullptr));
  // The target double does not touch the file it gets, so removal is checked only for the file the
  // loose connection refuses itself.
  const std::string stray = received();
  z_file_c nameless(zft_config, stray.c_str(), 'R', 0);
  {
    trace_capture_c trace;
    EXPECT_FALSE(loose->_on_receive_z_file(nameless, nullptr));
    EXPECT_TRUE(trace.holds("[loose_mng]Unknown file type 0.")) << trace.text();
  }
  EXPECT_FALSE(exists(stray));
  // Every trace level, so that the closing line of a transfer shows.
  exec_write_file(_root + "/t.tlog", "LogDirectoryName " + _root + "/log\nDefaultLoggingRank all\n");
  char reply[4096];
  size_t size = sizeof reply;
  zktr_reparse_file(reply, size, (_root + "/t.tlog").c_str());
  zknet_header_c header;
  for (bool with_scenario : {true, false}) {
    tobe_received_file_data_c record(header);
    z_file_c f(zft_config, "", 'R', 0);
    if (with_scenario) {
      f.data()->add_generic_value("ScenarioID", 12u);
      f.data()->add_generic_value("HostIndex", 2ull);
    }
    trace_capture_c trace;
    EXPECT_EQ(loose->_on_to_be_received_file(zft_config, f, record), with_scenario);
    EXPECT_EQ(trace.holds("[loose_mng]Unknown file type [to be received] 0."), !with_scenario) << trace.text();
    EXPECT_TRUE(trace.holds("[loose_mng]to be received 0 file")) << trace.text();
  }
  // Two entries from two different callbacks: the file received with a scenario above and the
  // transfer announced with one in the loop. The two without a scenario added nothing.
  EXPECT_EQ(scenarios.target.files, (std::vector<int32_t>{zft_config, zft_config}));
  delete loose->duplex();
}

namespace {
// A loose connection that finished a logon exchange at a level.
class logged_on_loose_c : public loose_mng_receiver_c {
 public:
  logged_on_loose_c(rep_conn_man_n::scenario_receivers_c* scenarios, int32_t level) : loose_mng_receiver_c(scenarios) {
    _permission_level.store(level);
  }
};
}  // namespace

// A configuration change passes the logon gate; naming a scenario does not
// spare it the level the general receiver asks for.
TEST_F(executor, LooseConnectionForwardsAConfigurationChangeOnlyWithItsRights) {
  struct row_s {
    int32_t level;
    uint64_t host;  // whose copy is changed
    const char* reason;  // null: forwarded
  } rows[] = {
      {perm_not_permitted, 1, "The command needs a logon with full rights"},
      {perm_read_write, 1, "The command needs a logon with full rights"},
      {perm_super_user, 1, nullptr},
      // A replica's copy is its parent engine's to change, whatever the logon.
      {perm_super_user, 2, "The command is accepted only from the scenario's parent host"},
  };
  scenarios_double_c scenarios;
  for (const row_s& r : rows) {
    // Verifying and applying must be held to the same terms, so each row runs once for either
    // command.
    for (int32_t type : {z_cmd::verify_runtime_updated_conf, z_cmd::apply_runtime_updated_conf}) {
      SCOPED_TRACE(testing::Message() << type << " level " << r.level << " host " << r.host);
      scenarios.target.commands.clear();
      auto* loose = new logged_on_loose_c(&scenarios, r.level);
      z_command_c c = request(type);
      c.data()->add_generic_value("ScenarioID", 12u);
      c.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(r.host));
      z_command_c* answer = nullptr;
      EXPECT_EQ(loose->_on_receive_z_command(c, &answer), r.reason == nullptr);
      EXPECT_EQ(scenarios.target.commands.size(), r.reason ? 0u : 1u);
      if (r.reason) {
        ASSERT_NE(answer, nullptr);
        utl_stream_c reason;
        EXPECT_TRUE(answer->data()->get_generic_value("Reason", reason));
        EXPECT_STREQ(reason.c_str(), r.reason);
      }
      delete answer;
      delete loose->duplex();
    }
  }
}

// The changed configuration itself is taken on the same terms: a refused one
// never gets a place in the scenario's spool.
TEST_F(executor, LooseConnectionPlacesAnUpdatedScenarioFileOnlyWithItsRights) {
  struct row_s {
    int32_t level;
    uint64_t host;
    bool placed;
  } rows[] = {
      {perm_not_permitted, 1, false},
      {perm_super_user, 1, true},
      {perm_super_user, 2, false},  // not the replica's proven parent
  };
  scenarios_double_c scenarios;
  zknet_header_c header;
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << "level " << r.level << " host " << r.host);
    scenarios.target.files.clear();
    auto* loose = new logged_on_loose_c(&scenarios, r.level);
    z_file_c f(zft_updated_config, "", 'R', 0);
    f.data()->add_generic_value("ScenarioID", 12u);
    f.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(r.host));
    tobe_received_file_data_c record(header);
    EXPECT_EQ(loose->_on_to_be_received_file(zft_updated_config, f, record), r.placed);
    EXPECT_EQ(scenarios.target.files.size(), r.placed ? 1u : 0u);
    delete loose->duplex();
  }
}

// A logon step naming a scenario is still the connection's own: answered here,
// where a relay is held to the connection's rights.
TEST_F(executor, LooseConnectionAnswersALogonStepItselfWhateverScenarioItNames) {
  scenarios_double_c scenarios;
  for (bool routed : {false, true}) {
    SCOPED_TRACE(routed);
    scenarios.target.commands.clear();
    auto* loose = new loose_mng_receiver_c(&scenarios);
    z_command_c c = request(z_cmd::authentication);
    c.data()->add_generic_value("Type", 2);
    c.data()->add_generic_value("auth_id", 9ull);
    c.data()->add_generic_value("ScenarioID", 12u);
    c.data()->add_generic_value("HostIndex", 1ull);
    if (routed) {
      // Adds the routing tree below the message's generic node, with one next_host in it. That
      // makes the second round a request to relay the step to another host instead of answering
      // it.
      auto* tree = new xml_item_c("routing_tree");
      c.data()->add_child(tree, c.data()->_get_generic_node(), true);
      auto* next = new xml_item_c("next_host");
      next->set_attribute("host_ip", 0x7F000001u);
      next->set_attribute("host_port", 7u);
      c.data()->add_child(next, tree, true);
    }
    z_command_c* answer = nullptr;
    loose->_on_receive_z_command(c, &answer);
    EXPECT_TRUE(scenarios.target.commands.empty());
    ASSERT_NE(answer, nullptr);
    // The id from the request has to come back in the answer in both rounds, also when the relay
    // is refused with ret_code 5.
    unsigned long long id = 0;
    EXPECT_TRUE(answer->data()->get_generic_value("auth_id", id));
    EXPECT_EQ(id, 9u);
    if (routed) {
      // No logon here: nothing is relayed.
      unsigned int code = 0;
      EXPECT_TRUE(answer->data()->get_generic_value("ret_code", code));
      EXPECT_EQ(code, 5u);
    }
    delete answer;
    delete loose->duplex();
  }
}

// Only a "Run" gives this host a scenario it does not have: any other
// message naming an unknown scenario makes no scenario object.
TEST_F(executor, LooseConnectionCreatesOnlyTheScenarioARunGives) {
  struct row_s {
    int32_t type;
    uint32_t scenario;
    bool made;
  } rows[] = {
      {z_cmd::stop, 55, false},
      {z_cmd::get_scenario_state, 56, false},
      {z_cmd::run, 57, true},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.type);
    // Without the double, the receiver works on the repository in the installed environment, which
    // is why the objects can be looked up there afterwards.
    auto* loose = new loose_mng_receiver_c;  // the running repository's scenarios
    z_command_c c = request(r.type);
    c.data()->add_generic_value("ScenarioID", r.scenario);
    c.data()->add_generic_value("HostIndex", 2ull);
    EXPECT_EQ(repository.get_replicator(r.scenario, 2), nullptr);
    z_command_c* answer = nullptr;
    loose->_on_receive_z_command(c, &answer);
    delete answer;
    replicator_c* made = repository.get_replicator(r.scenario, 2);
    EXPECT_EQ(made != nullptr, r.made);
    // The scenario made by the Run entered the pool like any other. It is taken out, as running()
    // does, so that no pool thread goes on with it after the row.
    if (made) rep_router_c::remove_executor(rep_router_c::replicator_pool, made->thread_provider());
    delete loose->duplex();
  }
}

// For this action the return of execute carries the outcome while nothing was done: scenario 41 is
// stopped, so start_replica returns true, yet the answer has no "Result". Only the running master
// at the end gives both. Action names are compared with their case, but "Start_replica" is not an
// error for a scenario that exists.
TEST_F(executor, ExecuteActionGoesToTheNamedScenarioOrTheNatManager) {
  replicator_c* stopped = repository.create_replicator(41, 1);
  rep_router_c::remove_executor(rep_router_c::replicator_pool, stopped->thread_provider());
  struct row_s {
    const char* action;  // null: none
    uint32_t scenario;
    bool result;
  } rows[] = {
      {nullptr, 41, false},
      {"UPDATE_SETTING", 0, false},  // no NAT manager in this process
      {"start_replica", 99, false},  // no such scenario
      {"start_replica", 41, true},   // stopped: nothing done
      {"Start_replica", 41, true},   // not the action: nothing done
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.action ? r.action : "-") << " " << r.scenario);
    z_command_c c = request(z_cmd::execute_action);
    if (r.action) c.data()->add_generic_value("action_name", r.action);
    c.data()->add_generic_value("ScenarioID", r.scenario);
    c.data()->add_generic_value("HostIndex", 1ull);
    c.data()->add_generic_value("start_host_index", 2ull);
    z_command_c* answer = nullptr;
    EXPECT_EQ(rep_comm_exec_n::execute(c, &answer), r.result);
    ASSERT_NE(answer, nullptr);
    EXPECT_FALSE(answer->data()->get_generic_value("Result"));
    delete answer;
  }
  EXPECT_TRUE(notes("SR05002").empty());

  // A running master restarts its replica 2 and says so with the replica's name.
  replicator_c* master = running(81, 1, "kid-two");
  z_command_c c = request(z_cmd::execute_action);
  c.data()->add_generic_value("action_name", "start_replica");
  c.data()->add_generic_value("ScenarioID", 81u);
  c.data()->add_generic_value("HostIndex", 1ull);
  c.data()->add_generic_value("start_host_index", 2ull);
  z_command_c* answer = nullptr;
  EXPECT_TRUE(rep_comm_exec_n::execute(c, &answer));
  ASSERT_NE(answer, nullptr);
  bool result = false;
  EXPECT_TRUE(result_of(*answer, result));
  EXPECT_TRUE(result);
  delete answer;
  const auto started = notes("SR05002");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].text, ha_test::message_text(started[0].id, {"kid-two"}));
  EXPECT_EQ(started[0].scenario_id, 81);
  // Restarting a replica must leave the master's own state alone.
  EXPECT_EQ(master->stats.get_state(), scenario_stats_c::st_running);
}

namespace {

class management_double_c : public management_c {
 public:
  z_receiver_c* new_receiver(int32_t, rep_conn_man_n::scenario_receivers_c*) override { return nullptr; }
  // Notes the type and makes an answer without a "Result". That lets the test below tell an
  // executed command from a refused one by the answer as well as by the record.
  bool execute(z_command_c& command, z_command_c** answer) override {
    executed.push_back(command.get_type());
    *answer = command.create_answer(command.from_id());
    return true;
  }
  std::vector<int32_t> executed;
};

}  // namespace

// A command passed along the tree may only come down from above. Both the kid's index 3 and the
// replica's own index 2 are refused, so being part of the scenario is not enough.
TEST_F(executor, AGeneralCommandAlongTheTreeRunsOnlyWhenItCameFromTheParent) {
  management_double_c management;
  env.management = &management;
  replicator_c* replica = running(61, 2);  // its parent is the master, host 1
  const uint64_t parent = replica->papa()->peer_index();
  struct row_s {
    uint64_t source;
    bool runs;
  } rows[] = {{parent, true}, {3, false}, {2, false}};  // the parent, a kid, the host itself
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.source);
    management.executed.clear();
    z_command_c c = request(z_cmd::get_net_info);
    z_command_c* answer = nullptr;
    replica->_on_receive_command(c, r.source, &answer);
    EXPECT_EQ(management.executed.size(), r.runs ? 1u : 0u);
    // Refused, it is answered false at once: its sender does not wait out its time-out.
    ASSERT_NE(answer, nullptr);
    bool result = true;
    // The left side is true only if the answer holds a "Result" and it is false, which is how a
    // refusal looks. The double's answer has none, so the same expression is false for the
    // parent's command.
    EXPECT_EQ(answer->data()->get_generic_value("Result", result) && !result, !r.runs);
    delete answer;
  }
  // The double is a local and dies with this test, before TearDown removes the environment.
  env.management = nullptr;
}

namespace {

class group_core_c : public zkha_c {
 public:
  // The queues are ended here, while the overrides below still exist. Once this destructor is
  // done, a virtual call from a queue would no longer reach this class.
  ~group_core_c() override { end_queues(); }
  void _save_state_on_disk(const std::vector<service_entry_s>*) override {}
  void set_task_on_restart(uint32_t, uint64_t, bool) override {}
  bool mark_replication_end(uint32_t) override { return false; }
  bool prepare_switchover(uint32_t, uint64_t) override { return false; }
  bool stop_scenario(uint32_t, uint64_t, bool) override { return false; }
  bool start_scenario(uint32_t, uint32_t, bool) override { return false; }
  // Reports every send as failed and sends nothing, like the other operations here that return
  // false.
  bool send_command(uint32_t, z_command_c&, uint64_t) override { return false; }
  bool clear_txf(uint32_t, uint64_t) override { return false; }
};

class group_subsystems_c : public scenario_subsystems_c {
 public:
  explicit group_subsystems_c(zkha_c& core) : _core(core) {}
  zkha_c* zkha() override { return &_core; }

 private:
  // Only a reference is kept, so the core has to outlive this object. The test declares the core
  // first for that reason.
  zkha_c& _core;
};

}  // namespace

// The whole group's switch-over comes from a logged-on management connection
// with the switch-over permission, and is led from this engine.
TEST_F(executor, AWholeGroupSwitchoverRunsOnlyWithTheSwitchoverPermission) {
  group_core_c core;
  group_subsystems_c subsystems(core);
  env.subsystems = &subsystems;
  group_test::group_s g;
  // Nobody listens on the members' engines: each command fails at once.
  g.members = {{1, 101, "127.0.0.1", "127.0.0.1", {}, true}};
  plat::make_dirs(_root + "/drives/C/cfg");
  // The number 7 ties three things together: the file's name, the group that is started and the
  // "CfgId" of the command.
  put("cfg/7.vkf", group_test::group_text(g));
  core.groups().init("C:/cfg", nullptr);
  ASSERT_TRUE(core.groups().start_group(7));
  // Hides the request() used by the other tests. This one fills a command the caller has built and
  // sets no FromId.
  auto request = [](z_command_c& c) {
    c.set_id(3);
    c.data()->add_generic_value("CfgId", 7u);
    c.data()->add_generic_value("switch_to_backward", true);
    c.data()->add_generic_value("dest_scen_id", 1ull);
  };
  for (int32_t level : {perm_read_write, perm_super_user}) {
    SCOPED_TRACE(level);
    auto* receiver = new logged_on_c(level);
    z_command_c command(z_cmd::group_start_switchover, 'R', 0);
    request(command);
    z_command_c* made = nullptr;
    trace_capture_c trace;
    receiver->_on_receive_z_command(command, &made);
    std::unique_ptr<z_command_c> answer(made);
    ASSERT_NE(answer, nullptr);
    utl_stream_c reason;
    answer->data()->get_generic_value("Reason", reason);
    if (level == perm_super_user) {
      // The trace about sending to scenario 1 shows that the command passed the permission check
      // and failed only at the member's engine. At perm_read_write the reason is the text of
      // EP00112 and the trace has no word of the command, so nothing was attempted.
      EXPECT_TRUE(trace.holds("The command [GroupStartSwitchover] is failed when sending to scenario [1]"))
          << trace.text();
      EXPECT_STRNE(reason.c_str(), message_c("EP00112").text());
    } else {
      EXPECT_STREQ(reason.c_str(), message_c("EP00112").text());
      EXPECT_FALSE(trace.holds("GroupStartSwitchover"));
    }
    delete receiver->duplex();
  }
  env.subsystems = nullptr;
}

// StartP2VFailover: "Result" true only when the scenario here will take the
// failover it is handed; a stopped one refuses it, and so does the answer.
TEST_F(executor, AFullSystemFailoverIsAnsweredAsTheScenarioWillTakeIt) {
  replicator_c* stopped = repository.create_replicator(42, 2);
  rep_router_c::remove_executor(rep_router_c::replicator_pool, stopped->thread_provider());
  running(43, 2);
  for (const auto& [scenario, expected] : {std::pair<uint32_t, bool>{42, false}, {43, true}, {44, false}}) {
    SCOPED_TRACE(scenario);
    z_command_c c = request(z_cmd::start_p2v_failover);
    c.data()->add_generic_value("ScenarioID", scenario);
    c.data()->add_generic_value("HostIndex", 2ull);
    z_command_c* a = nullptr;
    EXPECT_EQ(rep_comm_exec_n::execute(c, &a), expected);
    std::unique_ptr<z_command_c> answer(a);
    // Preset to the wrong value, so that the comparison below passes only if the answer really
    // supplied it. The unknown scenario 44 must be answered as well.
    bool result = !expected;
    ASSERT_TRUE(answer && result_of(*answer, result));
    EXPECT_EQ(result, expected);
  }
}
