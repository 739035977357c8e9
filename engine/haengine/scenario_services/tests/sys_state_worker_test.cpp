// The system-state worker over the stand-in library: backups one after the
// other, aborts, a job that does not start or never ends, restores to each
// kind of location, the log limit, a library without its abort entry, the
// restart and the answer texts.
#include "scenario_services/sys_state_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sys_state_test_support.h"
#include "mtk/mix.h"
#include "platform/host_root.h"
#include "platform/reboot.h"
#include "platform/wintoken.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "wait_for.h"

namespace {

using sys_state_test::answer_of;
using sys_state_test::text_of;
using worker_test = sys_state_test::stub_fixture;

// Both tasks are accepted at once but run in order, as the calls, the announced files and the
// queue clearings show.
TEST_F(worker_test, two_backups_of_one_scenario_run_one_after_the_other) {
  // The library writes these five characters as the snapshot, hence the length of 5 expected in
  // the announcement.
  script("bytes=state\n");
  system_state_c w(&runtime, settings());
  ASSERT_TRUE(add_backup(w, 1));
  ASSERT_TRUE(add_backup(w, 2));
  ASSERT_TRUE(ended(w));
  const std::vector<std::string> c = calls();
  ASSERT_EQ(c.size(), 2u);
  // Compared as a prefix, so anything the log adds after the arguments does not matter. The path
  // given is the host's, not the C: form the task was added with.
  EXPECT_EQ(c[0].rfind("backup path=" + host("spool/12_1.11") + " detail=" + _root + "/log/SystemState_detail.log log=" +
                          _root + "/log/SystemState.log args=0,0,1,1,1,0,0,0",
                      0),
            0u)
      << c[0];
  EXPECT_EQ(c[1].rfind("backup path=" + host("spool/12_2.11"), 0), 0u) << c[1];
  ASSERT_EQ(runtime.files.size(), 2u);
  EXPECT_EQ(runtime.files[0].session_id, 1u);
  EXPECT_EQ(runtime.files[1].session_id, 2u);
  EXPECT_EQ(runtime.files[1].snapshot_length, 5);
  EXPECT_EQ(runtime.files[1].recipient_id, 2u);
  EXPECT_EQ(runtime.files[1].save_sys_state.rfind("<?xml", 0), 0u);
  EXPECT_NE(runtime.files[1].save_sys_state.find("<SaveSysState"), std::string::npos);
  // Each backup first drops what still waits to be sent, DrInfo first.
  EXPECT_EQ(runtime.cleared, (std::vector<int32_t>{zft_dr_info, zft_system_state, zft_dr_info, zft_system_state}));
  // The second backup's clean-up took the first one's files.
  EXPECT_FALSE(exists(host("spool/12_1.11")));
  EXPECT_TRUE(exists(host("spool/12_2.11")));
  EXPECT_TRUE(runtime.commands.empty());
  EXPECT_EQ(runtime.ids(), (std::vector<std::string>{"SR00495", "SR00495"}));
}

TEST_F(worker_test, an_abort_during_the_first_backup) {
  const struct {
    const char* name;
    const char* abort_status;
    bool files_stay;
    std::vector<std::string> ids;
  } cases[] = {
      {"status 0 after the abort: ended as aborted", "0", false, {"SR00495"}},
      {"a failure status after the abort: the failure path", "5", true, {"SR00495", "ER00610"}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // The log is used below to tell when the library has been called, so entries of the previous
    // case would end that wait too early.
    std::filesystem::remove(_root + "/sysstate/calls.log");
    std::filesystem::remove_all(host("spool"));
    runtime.notices.clear();
    // Ten minutes is far longer than the test waits, so the first backup can end only through the
    // abort. The abort status then decides which way the worker takes.
    script(std::string("bytes=state\ndelay_ms=600000\nabort_status=") + t.abort_status + "\n");
    system_state_c w(&runtime, settings());
    ASSERT_TRUE(add_backup(w, 1));
    ASSERT_TRUE(add_backup(w, 2));
    // The abort must meet a running job. Without this wait it could arrive before the library was
    // called, and the call count below would differ.
    ASSERT_TRUE(ha_test::wait_for([&] { return calls().size() == 1; }));
    place("spool/12_1.13");  // the DrInfo file of the running backup
    // Works on the whole scenario: it stops the running backup and drops the waiting one. That is
    // why the log ends with two entries, one backup and one abort, and 12_2.11 never appears.
    w.abort_system_state_task(12);
    ASSERT_TRUE(ended(w));
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls().back(), "abort");
    // With status 0 both files of the running backup are removed; with status 5 both stay. In
    // neither case is anything announced or answered.
    EXPECT_EQ(exists(host("spool/12_1.11")), t.files_stay);
    EXPECT_EQ(exists(host("spool/12_1.13")), t.files_stay);
    EXPECT_FALSE(exists(host("spool/12_2.11")));
    EXPECT_TRUE(runtime.commands.empty());
    EXPECT_TRUE(runtime.files.empty());
    EXPECT_EQ(runtime.ids(), t.ids);
  }
}

TEST_F(worker_test, a_backup_that_does_not_start_answers_state_10_at_once) {
  // The start itself fails with 7 and no callback follows, so the worker must finish from the
  // start's result alone. Waiting for a callback here would hold it until the time-out.
  script("start=7\ncallback=never\n");
  system_state_c w(&runtime, settings());
  // Put there beforehand to show that the clean-up takes the DrInfo file together with the
  // snapshot.
  place("spool/12_1.13");
  ASSERT_TRUE(add_backup(w, 1));
  ASSERT_TRUE(ended(w));
  EXPECT_FALSE(exists(host("spool/12_1.11")));
  EXPECT_FALSE(exists(host("spool/12_1.13")));
  ASSERT_EQ(runtime.notices.size(), 2u);
  // The message names the snapshot in its C: form, as given in the task, followed by the status
  // the start returned.
  EXPECT_EQ(runtime.notices[1], "ER00424 " + text_of("ER00424", {"C:/spool/12_1.11", "7"}));
  ASSERT_EQ(runtime.commands.size(), 1u);
  EXPECT_EQ(runtime.commands[0].type, z_cmd::save_system_state);
  // The answer goes to host 1, the master of the scenario, while the announcement of a finished
  // backup names replica 2 as recipient.
  EXPECT_EQ(runtime.commands[0].host_index, 1u);
  EXPECT_NE(runtime.commands[0].values.find("State"), std::string::npos) << runtime.commands[0].values;
  EXPECT_TRUE(runtime.files.empty());
}

TEST_F(worker_test, a_job_that_never_calls_back_is_aborted_after_the_time_out) {
  // The callback comes only in reply to an abort, so nothing but the time-out of one second can
  // bring this job to an end.
  script("bytes=state\ncallback=on_abort\n");
  system_state_settings_s s = settings();
  s.task_timeout_s = 1;
  system_state_c w(&runtime, s);
  ASSERT_TRUE(add_backup(w, 1));
  ASSERT_TRUE(ended(w));
  EXPECT_EQ(calls().back(), "abort");
  EXPECT_EQ(runtime.ids(), (std::vector<std::string>{"SR00495", "ER00610"}));
  EXPECT_FALSE(exists(host("spool/12_1.11")));
  EXPECT_FALSE(exists(host("spool/12_1.13")));
  EXPECT_TRUE(runtime.files.empty());
}

TEST_F(worker_test, a_replica_connection_that_cannot_drop_its_queue_drops_the_backup) {
  // Set before the worker exists. The task is still accepted, because the queue is cleared only
  // when the backup's turn comes; the refusal then ends it with no library call and no answer.
  runtime.can_clear = false;
  system_state_c w(&runtime, settings());
  ASSERT_TRUE(add_backup(w, 1));
  ASSERT_TRUE(ended(w));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(runtime.commands.empty());
}

// A target of a single blank stands for the default location and reaches the library as a null
// location. A full path is mapped below the host root and created. A relative one is turned down
// before the library is called, with ER00131 as the reason in the result.
TEST_F(worker_test, restores_by_recovery_location) {
  const struct {
    const char* name;
    const char* target;
    std::string location;  // in the library call; empty: no call
    bool result;
  } cases[] = {
      {"the default location", " ", "(null)", true},
      {"a full path, created", "C:/recovered/here", "drives/C/recovered/here", true},
      {"a relative path: no call", "relative\\dir", "", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::filesystem::remove(_root + "/sysstate/calls.log");
    runtime.commands.clear();
    script("");
    system_state_c w(&runtime, settings());
    ASSERT_TRUE(add_restore(w, t.target));
    ASSERT_TRUE(ended(w));
    const std::vector<std::string> c = calls();
    if (t.location.empty()) {
      EXPECT_TRUE(c.empty());
    } else {
      // Fatal, because the next lines index the first call; with an empty list they would read
      // past its end.
      ASSERT_EQ(c.size(), 1u);
      const std::string want = t.location == "(null)" ? t.location : _root + "/" + t.location;
      // The blanks on both sides make the whole value match, so a longer path that merely begins
      // the same way is not accepted.
      EXPECT_NE(c[0].find(" location=" + want + " "), std::string::npos) << c[0];
      EXPECT_NE(c[0].find(" args=0,0,1,1,1,0,0,0"), std::string::npos) << c[0];
      if (t.location != "(null)") {
        EXPECT_TRUE(exists(_root + "/" + t.location));
      }
    }
    // The snapshot is removed in all three cases, including the one where no restore was carried
    // out.
    EXPECT_FALSE(exists(host("spool/12_260101000000.0.11")));
    // Each restore sends two commands: first the answer, to replica 2, then the result, which
    // carries True or False and the reason for a failure.
    ASSERT_EQ(runtime.commands.size(), 2u);
    EXPECT_EQ(runtime.commands[0].type, z_cmd::restore_system_state);
    EXPECT_EQ(runtime.commands[0].host_index, 2u);
    EXPECT_EQ(runtime.commands[1].type, z_cmd::restore_system_state_result);
    const std::string& v = runtime.commands[1].values;
    EXPECT_NE(v.find(t.result ? "True" : "False"), std::string::npos) << v;
    if (!t.result) {
      EXPECT_NE(v.find(text_of("ER00131", {t.target})), std::string::npos) << v;
    }
  }
}

TEST_F(worker_test, a_failed_restore_gives_its_reason) {
  script("status=3\n");
  system_state_c w(&runtime, settings());
  // Asks for a restart as well, so that the absence of a shutdown request at the end means
  // something.
  ASSERT_TRUE(add_restore(w, " ", true));
  ASSERT_TRUE(ended(w));
  ASSERT_EQ(runtime.commands.size(), 2u);
  // The reason names the two logs without their directory, so the text does not depend on where
  // the program is installed.
  EXPECT_NE(runtime.commands[1].values.find(text_of("ER00611", {"SystemState_detail.log", "SystemState.log"})),
            std::string::npos)
      << runtime.commands[1].values;
  // Without success no restart, though asked for.
  EXPECT_TRUE(shutdown_requests().empty());
}

TEST_F(worker_test, the_detail_log_is_trimmed_at_20_mib) {
  const struct {
    uint64_t size;
    bool stays;
  } cases[] = {{20971519, true}, {20971520, false}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.size);
    std::ofstream(_root + "/log/SystemState.log") << "log";
    std::ofstream(_root + "/rezevev.log") << "agent";
    std::ofstream(_root + "/log/SystemState_detail.log") << "d";
    ASSERT_EQ(::truncate((_root + "/log/SystemState_detail.log").c_str(), off_t(t.size)), 0);
    script("");
    system_state_c w(&runtime, settings());
    // A task has to run for the size to be looked at. The detail log alone decides, but the other
    // two logs go or stay with it.
    ASSERT_TRUE(add_backup(w, 1));
    ASSERT_TRUE(ended(w));
    EXPECT_EQ(exists(_root + "/log/SystemState_detail.log"), t.stays);
    EXPECT_EQ(exists(_root + "/log/SystemState.log"), t.stays);
    EXPECT_EQ(exists(_root + "/rezevev.log"), t.stays);
  }
}

TEST_F(worker_test, a_library_without_its_abort_entry_takes_no_task) {
  // The first library exists but lacks the entry, the second cannot be found at all. Both must be
  // refused when a task is added: without an abort, a job that hangs could not be ended.
  for (const char* library : {SYS_STATE_STUB_NO_ABORT_PATH, "absent-sysstate.dll"}) {
    SCOPED_TRACE(library);
    system_state_c w(&runtime, settings(library));
    EXPECT_FALSE(add_backup(w, 1));
    EXPECT_FALSE(add_restore(w, " "));
    EXPECT_FALSE(w.running());
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(worker_test, a_restore_with_restart_asks_for_it_once) {
  script("");
  system_state_c w(&runtime, settings());
  ASSERT_TRUE(add_restore(w, " ", true));
  ASSERT_TRUE(ended(w));
  EXPECT_EQ(runtime.ids(), (std::vector<std::string>{"IG00286"}));
  // The notice names the replica as passed to the restore, and it is filed for host 2.
  EXPECT_EQ(runtime.notices[0], "IG00286 " + text_of("IG00286", {"replica-2"}));
  EXPECT_EQ(runtime.notice_hosts[0], 2u);
  // The soft request, then after SoftRebootTimeout the forced one.
  EXPECT_EQ(shutdown_requests(),
            (std::vector<std::string>{"InitiateSystemShutdown machine=. timeout=0 force=0 reboot=1 message=",
                                      "InitiateSystemShutdown machine=. timeout=0 force=1 reboot=1 message="}));
}

TEST_F(worker_test, restart_requests_by_answer) {
  const std::string soft = "InitiateSystemShutdown machine=. timeout=0 force=0 reboot=1 message=",
                    forced = "InitiateSystemShutdown machine=. timeout=0 force=1 reboot=1 message=";
  std::string hundred;
  // Exactly as many answers as the worker makes forced requests before giving up: after the
  // hundredth refusal it files ER00290 and reports failure.
  for (int i = 0; i < 100; ++i) hundred += "21\n";
  // Once the listed answers are used up, a request succeeds. Thus two lines of 21 give three soft
  // requests, the third being accepted, and then one forced request. A 5 in answer to the soft
  // request ends the restart before a forced one is made; 1271 followed by 1115 gives one soft and
  // two forced.
  const struct {
    const char* name;
    std::string answers;  // one Windows error a line
    size_t soft_requests, forced_requests;
    bool result;
    std::vector<std::string> ids;
  } cases[] = {
      {"a locked machine goes to the forced request at once", "1271\n", 1, 1, true, {}},
      {"a bad logon session likewise", "1365\n", 1, 1, true, {}},
      {"not ready is asked again", "21\n21\n", 3, 1, true, {}},
      {"a soft request failing otherwise", "5\n", 1, 0, false, {"ER00288"}},
      {"a forced request failing otherwise", "1271\n5\n", 1, 1, false, {"ER00289"}},
      {"a shutdown in progress is asked again", "1271\n1115\n", 1, 2, true, {}},
      {"a hundred forced requests not ready", "1271\n" + hundred, 1, 100, false, {"ER00290"}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Removed so that the requests counted below belong to this case alone.
    std::filesystem::remove(plat::shutdown_requests_file());
    std::filesystem::create_directories(_root + "/reboot");
    // The first answer is the shutdown priority's.
    std::ofstream(plat::shutdown_script_file()) << "0\n" << t.answers;
    runtime.notices.clear();
    system_state_c w(&runtime, settings());
    EXPECT_EQ(w.reboot(12), t.result);
    const std::vector<std::string> r = shutdown_requests();
    // Whole lines are counted, so soft and forced requests, which differ only in the force field,
    // stay apart. The cast turns the signed result of std::count into the type of the table.
    EXPECT_EQ(size_t(std::count(r.begin(), r.end(), soft)), t.soft_requests);
    EXPECT_EQ(size_t(std::count(r.begin(), r.end(), forced)), t.forced_requests);
    EXPECT_EQ(runtime.ids(), t.ids);
    if (t.ids == std::vector<std::string>{"ER00290"}) {
      EXPECT_EQ(runtime.notices[0], "ER00290 " + text_of("ER00290", {"200"}));
    }
  }
}

TEST_F(worker_test, a_token_without_the_shutdown_privilege_restarts_nothing) {
  std::filesystem::create_directories(_root + "/security");
  // The token lists a single privilege, and it is not the shutdown one. The worker must notice
  // this before asking for a restart, so no request is recorded.
  std::ofstream(_root + "/security/process_token.conf") << "user S-1-5-18\nprivilege SeBackupPrivilege 0\n";
  // The token is held for the process, so the new file takes effect only after a reset.
  plat::reset_process_token();
  system_state_c w(&runtime, settings());
  EXPECT_FALSE(w.reboot(12));
  EXPECT_EQ(runtime.ids(), (std::vector<std::string>{"WS00287"}));
  EXPECT_TRUE(shutdown_requests().empty());
  // The file is removed before the second reset; in the other order the restricted token could be
  // read once more and reach later tests.
  std::filesystem::remove(_root + "/security/process_token.conf");
  plat::reset_process_token();
}

TEST(sys_state_answer_text, round_trip_and_roots) {
  // The command's own XML form: its header, which the other host completes.
  z_command_c save = answer_of(z_cmd::save_system_state);
  const std::string text = system_state_c::cmnd_answer_to_stream(save);
  EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
  EXPECT_NE(text.find("<SaveSysState"), std::string::npos) << text;
  // Built with another id, 7, so that finding 41 afterwards proves the value came from the text.
  z_command_c read(z_cmd::save_system_state, 'A', 7);
  ASSERT_TRUE(system_state_c::from_stream_cmnd_answer(text.c_str(), text.size(), read));
  EXPECT_EQ(read.id(), 41u);
  EXPECT_TRUE(read.is_answer());
  EXPECT_EQ(read.recipient_id(), save.recipient_id());

  z_command_c rest = answer_of(z_cmd::restore_system_state);
  const std::string rest_text = system_state_c::cmnd_answer_to_stream(rest);
  EXPECT_NE(rest_text.find("<RestSysState"), std::string::npos) << rest_text;
  z_command_c other(z_cmd::restore_system_state_result, 'R', 1);
  // A type that has no text form gives an empty string, not an error.
  EXPECT_EQ(system_state_c::cmnd_answer_to_stream(other), "");
  // The text of the request itself: rebuilt as an "answer", it would be run again where it is sent.
  z_command_c request(z_cmd::restore_system_state, 'R', 1);
  const std::string request_text = system_state_c::cmnd_answer_to_stream(request);
  // An empty text would be refused for that reason alone, and the request's row in the table below
  // would prove nothing.
  ASSERT_NE(request_text, "");

  // A text is accepted only if its root name, the type inside it and the type of the receiving
  // command agree and it is marked as an answer. The last row has the right root and is an answer,
  // so its type of 77 is the sole reason for refusal.
  const struct {
    const char* name;
    std::string text;
    int32_t type;
  } refused[] = {
      {"a restore answer read as a backup answer", rest_text, z_cmd::save_system_state},
      {"a backup answer read as a restore answer", text, z_cmd::restore_system_state},
      {"a command of another type", text, z_cmd::restore_system_state_result},
      {"no root", "<?xml version=\"1.0\"?>", z_cmd::save_system_state},
      {"not XML", "SaveSysState", z_cmd::save_system_state},
      {"a request, not an answer", request_text, z_cmd::restore_system_state},
      {"a root of the right name naming another type",
       "<?xml version=\"1.0\"?><SaveSysState Id=\"1\" Type=\"77\" Ans=\"True\"/>", z_cmd::save_system_state},
  };
  for (const auto& t : refused) {
    // A fresh command for each row, created with the type the text is to be read as.
    z_command_c c(t.type, 'R', 1);
    EXPECT_FALSE(system_state_c::from_stream_cmnd_answer(t.text.c_str(), t.text.size(), c)) << t.name;
  }
  std::string huge = text;
  // Blanks after the root are legal XML, so the text remains well formed and only its length, one
  // character over the limit, can cause the refusal.
  huge.resize(system_state_c::max_answer_text + 1, ' ');
  EXPECT_FALSE(system_state_c::from_stream_cmnd_answer(huge.c_str(), huge.size(), read));
}

}  // namespace
