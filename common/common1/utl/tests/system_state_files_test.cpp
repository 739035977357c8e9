/*
 * Checks, on real files under a temporary host root, how a scenario's files of one kind are
 * removed, how a snapshot file is announced and how the system state logs are trimmed. The fixture
 * fills one task with ids, a snapshot path and a recorder that stands in for the scenario
 * services. Each removal or announcement test passes that task to a free function, then compares
 * the disk and the recorder's lists with what it expects. Paths in the task have the "C:/" form,
 * while the tests reach the same files through host(). The log test works on global path buffers
 * instead, so it has to fill them before it trims.
 */
#include "utl/system_state_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "host_root_fixture.h"
#include "immutable_file.h"
#include "mtk/mix.h"
#include "utl/message.h"

namespace {

// The scenario services as a recorder.
class services_d : public system_state_services_i, public notifier_i {
 public:
  // The pointer refers to the member string, so it holds only until the next call. Kind 13 gives
  // "13", which is why the files below are named like 7_1.13.
  const char* file_extension(int32_t kind) override {
    extension = std::to_string(kind);
    return extension.c_str();
  }
  notifier_i& notifier() override { return *this; }
  void post(int64_t scenario_id, uint64_t host_index, const message_c& m) override {
    // Id first, numbers last: the tests match the start of a note for the message id and its end
    // for the scenario and host.
    notes.push_back(std::string(m.id()) + " " + m.text() + " " + std::to_string(scenario_id) + " " +
                    std::to_string(host_index));
  }
  // A message sent through this overload is recorded with a prefix that fails the check for the
  // message id.
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>&) override {
    notes.push_back(std::string("unexpected ") + id);
  }
  bool send_file_to_replicator(const system_state_announcement_s& file, uint32_t scenario_id) override {
    sent.push_back(file);
    sent_to.push_back(scenario_id);
    return true;
  }
  std::string cmnd_answer_text() override { return "<SaveSysState Result=\"0\"/>"; }

  std::string extension;
  std::vector<std::string> notes;
  std::vector<system_state_announcement_s> sent;
  std::vector<uint32_t> sent_to;
};

class system_state_files : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    task.scenario_id = 7;
    task.session_id = 3;
    // Wider than 32 bits, so a field that kept only the low half would show 2 instead.
    task.host_index = 0x100000002ULL;
    task.snapshot_file_path = "C:/spool/7_3.11";
    task.services = &services;
  }
  // An immutable file cannot be unlinked, so the flags are cleared before the base class tears
  // down.
  void TearDown() override {
    for (const auto& p : immutable) ha_test::set_immutable(p, false);
    host_root_fixture::TearDown();
  }
  bool exists(const std::string& rel) { return ::access(host(rel).c_str(), F_OK) == 0; }
  // The path needs a slash: without one rfind gives npos, and the whole name would be created as a
  // directory.
  void put(const std::string& rel, const std::string& content) {
    plat::make_dirs(host(rel.substr(0, rel.rfind('/'))));
    host_root_fixture::put(rel, content);
  }
  services_d services;
  system_state_task_s task;
  std::vector<std::string> immutable;
};

TEST_F(system_state_files, RemovesOnlyTheScenariosFilesOfTheKind) {
  // Each file that must stay differs in one respect: 17_1.13 merely ends like a match, 7_1.11 is
  // of another kind, and other/ is not the snapshot's directory.
  for (const char* f : {"spool/7_1.13", "spool/7_2.13", "spool/17_1.13", "spool/7_1.11", "other/7_9.13"}) put(f, "x");
  // A directory whose name matches must stay as well.
  plat::make_dirs(host("spool/7_dir.13"));
  delete_scenario_files_of_kind(task, 13);
  EXPECT_FALSE(exists("spool/7_1.13"));
  EXPECT_FALSE(exists("spool/7_2.13"));
  for (const char* f : {"spool/17_1.13", "spool/7_1.11", "other/7_9.13", "spool/7_dir.13"}) EXPECT_TRUE(exists(f)) << f;
  EXPECT_TRUE(services.notes.empty());
}

TEST_F(system_state_files, StopsAtTheFirstFileThatStays) {
  for (const char* f : {"spool/7_1.13", "spool/7_2.13", "spool/7_3.13", "spool/7_4.13"}) put(f, "x");
  ASSERT_TRUE(ha_test::set_immutable(host("spool/7_2.13"), true));
  immutable.push_back(host("spool/7_2.13"));
  // The listing's order is the directory's own.
  std::vector<std::string> order;
  DIR* d = ::opendir(host("spool").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] == '7') order.push_back(e->d_name);
  ::closedir(d);
  delete_scenario_files_of_kind(task, 13);
  ASSERT_EQ(services.notes.size(), 1u);
  EXPECT_EQ(services.notes[0].rfind("ER00592 ", 0), 0u);
  EXPECT_NE(services.notes[0].find("C:/spool/7_2.13"), std::string::npos) << services.notes[0];
  // The task's index is 0x100000002, and the note carries its upper 32 bits, which are 1.
  EXPECT_EQ(services.notes[0].substr(services.notes[0].size() - 4), " 7 1");  // scenario 7, host index 1
  // Turns true at the file that cannot be removed and stays true. With a listing of 7_3, 7_2, 7_1,
  // 7_4 only 7_3 may be gone.
  bool after = false;
  for (const auto& name : order) {
    after = after || name == "7_2.13";
    EXPECT_EQ(exists("spool/" + name), after) << name;
  }
}

TEST_F(system_state_files, NothingToRemove) {
  struct case_s {
    const char* snapshot;
    bool services;
  } cases[] = {
      {"C:/missing/7_3.11", true},  // no such directory
      {"7_3.11", true},             // no directory at all
      {"", true},
      {"C:/spool/7_3.11", false},   // no scenario services
  };
  // Would match the scenario and kind, so it shows that none of the cases falls back to another
  // directory.
  put("spool/7_1.13", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snapshot);
    task.snapshot_file_path = c.snapshot;
    task.services = c.services ? &services : nullptr;
    delete_scenario_files_of_kind(task, 13);
    EXPECT_TRUE(exists("spool/7_1.13"));
    EXPECT_TRUE(services.notes.empty());
  }
}

TEST_F(system_state_files, AnnouncesTheSnapshotFile) {
  put("spool/7_3.11", std::string(5000, 's'));
  announce_system_state_file(task, 1700000000);
  // The second announcement names a file that does not exist; it must still go out, with length 0.
  task.snapshot_file_path = "C:/spool/missing.11";
  announce_system_state_file(task, 1700000001);
  ASSERT_EQ(services.sent.size(), 2u);
  const auto& a = services.sent[0];
  EXPECT_EQ(a.file_kind, 11);
  EXPECT_EQ(a.path, "C:/spool/7_3.11");
  EXPECT_EQ(a.route, 'A');
  // Unlike the note about a failed removal, the announcement carries the whole 64-bit index.
  EXPECT_EQ(a.recipient_id, 0x100000002ULL);
  EXPECT_EQ(a.sender_id, 0x100000002ULL);
  EXPECT_EQ(a.scenario_id, 7u);
  EXPECT_EQ(a.session_id, 3u);
  EXPECT_EQ(a.timestamp, 1700000000);
  EXPECT_EQ(a.snapshot_length, 5000);
  EXPECT_EQ(a.save_sys_state, "<SaveSysState Result=\"0\"/>");
  EXPECT_EQ(services.sent[1].snapshot_length, 0);  // sent all the same
  EXPECT_EQ(services.sent_to, (std::vector<uint32_t>{7, 7}));
}

TEST_F(system_state_files, LogPathsAndTrimming) {
  ASSERT_TRUE(init_system_state_log_paths());
  const std::string exe = mix_n::get_exe_dir();
  EXPECT_EQ(system_state_agent_log_path, exe + "/rezevev.log");
  EXPECT_EQ(system_state_detail_log_path, exe + "/log/SystemState_detail.log");
  EXPECT_EQ(system_state_log_path, exe + "/log/SystemState.log");

  // The logs of this test, in its own folder.
  struct case_s {
    const char* name;
    // The limit is 0x1400000 bytes, 20 MiB, and reaching it is enough. The size past 4 GiB would
    // be 16 if cut to 32 bits, and the logs would then wrongly stay.
    off_t detail;  // -1: no detailed log
    bool removed;
  } cases[] = {
      {"just below the limit", 0x1400000 - 1, false},
      {"at the limit", 0x1400000, true},
      {"past 4 GiB", 0x100000010LL, true},
      {"no detailed log", -1, false},
  };
  const std::string dir = _root + "/logs";
  plat::make_dirs(dir);
  // From here the global paths point into the test's own folder, so trimming cannot touch the logs
  // beside the executable.
  snprintf(system_state_detail_log_path, system_state_path_size, "%s/detail.log", dir.c_str());
  snprintf(system_state_log_path, system_state_path_size, "%s/summary.log", dir.c_str());
  snprintf(system_state_agent_log_path, system_state_path_size, "%s/agent.log", dir.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(system_state_detail_log_path);
    if (c.detail >= 0) {
      const int fd = ::open(system_state_detail_log_path, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      // Extending by ftruncate leaves a hole, so even the case past 4 GiB needs hardly any disk
      // space on a file system with sparse files.
      ASSERT_EQ(::ftruncate(fd, c.detail), 0);
      ::close(fd);
    }
    for (const char* p : {system_state_log_path, system_state_agent_log_path}) {
      const int fd = ::open(p, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 0x2000000), 0);  // large themselves: only the detailed one counts
      ::close(fd);
    }
    EXPECT_TRUE(trim_system_state_logs());
    // The three logs go or stay together; a detailed log that was never created is simply absent.
    for (const char* p : {system_state_detail_log_path, system_state_log_path, system_state_agent_log_path})
      EXPECT_EQ(::access(p, F_OK) != 0, c.removed || (p == system_state_detail_log_path && c.detail < 0)) << p;
  }
  system_state_detail_log_path[0] = system_state_log_path[0] = system_state_agent_log_path[0] = '\0';
  EXPECT_TRUE(trim_system_state_logs());  // before the paths are known: nothing
}

}  // namespace
