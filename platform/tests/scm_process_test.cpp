// Stand-in services that are real processes: the start runs the command line,
// the stop ends the process with SIGTERM or, past the stopping caller's
// time-out, with SIGKILL; another process sees and stops what one started.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/scm.h"

namespace scm = plat::scm;

namespace {

class scm_real_process : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
  }
  // A service running /bin/sh with the script as its one argument.
  void install(const std::string& name, const std::string& script) {
    scm::service_config_s c{name, name, "\"/bin/sh\" -c \"" + script + "\""};
    c.run_process = true;
    ASSERT_TRUE(scm::create_service(c));
  }
  std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Polls the service's status until it is `state` or ten seconds passed.
  bool reaches(const std::string& name, uint32_t state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    scm::service_status_s s;
    while (std::chrono::steady_clock::now() < end) {
      if (scm::query_service_status(name, &s) && s.current_state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until the text file at path is not empty.
  std::string wait_for_file(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      const std::string text = file_text(path);
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
};

bool pid_exists(pid_t pid) {
  char state = 0;
  uint64_t start = 0;
  return plat::process_stat(pid, &state, &start) && state != 'Z';
}

}  // namespace

TEST(scm_command_line, SplitsAsCommandLineToArgvW) {
  struct row_s {
    const char* line;
    std::vector<std::string> words;
  } rows[] = {
      {"", {}},
      {"   ", {}},
      {"\"/opt/db server/bin/db\" -p 1433", {"/opt/db server/bin/db", "-p", "1433"}},
      {"a\tb  c", {"a", "b", "c"}},
      {"\"\"", {""}},
      {"x \"two words\" y", {"x", "two words", "y"}},
      {"a\\\\b", {"a\\\\b"}},          // backslashes not before a quote are themselves
      {"\"a\\\\\" b", {"a\\", "b"}},   // 2n before a quote: n, and the quote groups
      {"a\\\"b c", {"a\"b", "c"}},     // 2n+1: n and a literal quote
      {"\"unclosed words", {"unclosed words"}},
      {"in\"side quotes\"too", {"inside quotestoo"}},
  };
  for (const row_s& r : rows) EXPECT_EQ(scm::split_command_line(r.line), r.words) << r.line;
}

// The start runs the program with HA_SCM_SERVICE naming the service and none
// of this process's blocked signals; SIGTERM ends it; a program that ends by
// itself leaves a stopped service that starts again.
TEST_F(scm_real_process, StartRunsTheProgramAndStopEndsIt) {
  const std::string env_file = _root + "/env";
  install("Db", "printf '%s\\n' \\\"$HA_SCM_SERVICE\\\" > " + env_file + "; exec sleep 60");
  // The engine blocks its stop signals; the service must not inherit that.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  const bool started = scm::start_service("Db", {});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started) << plat::last_error();
  EXPECT_EQ(wait_for_file(env_file), "Db\n");
  const scm::service_record_s r = scm::parse_service_record(file_text(_root + "/services/Db.svc"));
  ASSERT_GT(r.pid, 0);
  EXPECT_TRUE(pid_exists(static_cast<pid_t>(r.pid)));
  scm::service_status_s s;
  ASSERT_TRUE(scm::query_service_status("Db", &s));
  EXPECT_EQ(s.current_state, scm::SERVICE_START_PENDING) << "the program reports running itself";
  EXPECT_FALSE(scm::start_service("Db", {}));
  EXPECT_EQ(plat::last_error(), scm::ERROR_SERVICE_ALREADY_RUNNING);

  ASSERT_TRUE(scm::control_service("Db", scm::SERVICE_CONTROL_STOP, &s, 60000));
  EXPECT_EQ(s.current_state, scm::SERVICE_STOP_PENDING);
  EXPECT_TRUE(reaches("Db", scm::SERVICE_STOPPED));
  EXPECT_FALSE(pid_exists(static_cast<pid_t>(r.pid)));

  install("Once", "exit 3");
  ASSERT_TRUE(scm::start_service("Once", {}));
  EXPECT_TRUE(reaches("Once", scm::SERVICE_STOPPED));
  EXPECT_TRUE(scm::start_service("Once", {})) << "an ended process leaves the service stopped";
  EXPECT_TRUE(reaches("Once", scm::SERVICE_STOPPED));
}

// A program that ignores SIGTERM stays stop-pending until the caller's
// time-out, then it and what it started are killed; the stop comes from
// another process than the one that started it (a restarted engine).
TEST_F(scm_real_process, APastTimeOutKillsTheProcessGroupFromAnotherProcess) {
  const std::string child_file = _root + "/child";
  install("Stubborn", "trap '' TERM; sleep 60 & echo $! > " + child_file + "; wait");
  ASSERT_TRUE(scm::start_service("Stubborn", {}));
  const std::string child_text = wait_for_file(child_file);
  ASSERT_FALSE(child_text.empty());
  const pid_t grandchild = static_cast<pid_t>(std::stol(child_text));
  const scm::service_record_s r = scm::parse_service_record(file_text(_root + "/services/Stubborn.svc"));

  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    scm::service_status_s s;
    if (!scm::query_service_status("Stubborn", &s) || s.current_state != scm::SERVICE_START_PENDING) ::_exit(1);
    if (!scm::control_service("Stubborn", scm::SERVICE_CONTROL_STOP, &s, 300)) ::_exit(2);
    if (!scm::query_service_status("Stubborn", &s) || s.current_state != scm::SERVICE_STOP_PENDING) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(pid_exists(static_cast<pid_t>(r.pid))) << "SIGTERM is ignored";
  EXPECT_TRUE(reaches("Stubborn", scm::SERVICE_STOPPED));
  EXPECT_FALSE(pid_exists(static_cast<pid_t>(r.pid)));
  for (int i = 0; i < 200 && pid_exists(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(pid_exists(grandchild)) << "the process group is killed";
}

// A program that cannot run fails the start with its error and leaves the
// service stopped.
TEST_F(scm_real_process, AMissingProgramFailsTheStart) {
  scm::service_config_s c{"Gone", "Gone", "\"/nonexistent/db\" -x"};
  c.run_process = true;
  ASSERT_TRUE(scm::create_service(c));
  EXPECT_FALSE(scm::start_service("Gone", {}));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  scm::service_status_s s;
  ASSERT_TRUE(scm::query_service_status("Gone", &s));
  EXPECT_EQ(s.current_state, scm::SERVICE_STOPPED);
  scm::config_change_s boot;
  boot.start_type = scm::SERVICE_SYSTEM_START;
  EXPECT_FALSE(scm::change_service_config("Gone", boot)) << "boot and system starts are drivers'";
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
}

// The database service program as a stand-in service: it reports running once
// it listens, answers its port, and reports stopped after the stop.
TEST_F(scm_real_process, TheDatabaseServiceProgramRunsAsAService) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  ::close(probe);
  const std::string pid_file = _root + "/db.pid";
  scm::service_config_s c{"MSSQLSERVER", "SQL Server",
                          "\"" DB_SERVICE_PATH "\" MSSQLSERVER " + std::to_string(port) + " \"" + pid_file + "\""};
  c.run_process = true;
  ASSERT_TRUE(scm::create_service(c));
  ASSERT_TRUE(scm::start_service("MSSQLSERVER", {}));
  ASSERT_TRUE(reaches("MSSQLSERVER", scm::SERVICE_RUNNING));
  const scm::service_record_s r = scm::parse_service_record(file_text(_root + "/services/MSSQLSERVER.svc"));
  EXPECT_EQ(file_text(pid_file), std::to_string(r.pid) + "\n");
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(s, "ping\n", 5, MSG_NOSIGNAL), 5);
  char buf[64] = {};
  ASSERT_GT(::recv(s, buf, sizeof buf - 1, MSG_WAITALL), 0);
  ::close(s);
  EXPECT_STREQ(buf, "pong MSSQLSERVER\n");
  ASSERT_TRUE(scm::control_service("MSSQLSERVER", scm::SERVICE_CONTROL_STOP, nullptr, 60000));
  EXPECT_TRUE(reaches("MSSQLSERVER", scm::SERVICE_STOPPED));
  // It reports stopped, then ends.
  for (int i = 0; i < 1000 && pid_exists(static_cast<pid_t>(r.pid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(pid_exists(static_cast<pid_t>(r.pid)));
}
