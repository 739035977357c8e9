// The stand-in service manager's enumeration and the texts it keeps per service.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/scm.h"

namespace scm = plat::scm;

class scm_standin : public host_root_fixture {
 protected:
  // The base SetUp has to run first because it provides _root, the directory that the paths below
  // are built on.
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    // The backend file's content picks the implementation. The temporary stream closes at the end
    // of the statement, so the text is on disk before the first scm call.
    std::ofstream(_root + "/services/backend") << "standin\n";
  }
};

TEST_F(scm_standin, EnumerationListsEveryServiceInNameOrderWithItsTexts) {
  // A host root with no records is a successful, empty enumeration and not an error.
  std::vector<scm::service_entry_info_s> none;
  ASSERT_TRUE(scm::enum_services(&none));
  EXPECT_TRUE(none.empty());
  // The rows are deliberately out of name order. "description" goes in and "kept" must come back,
  // and the two differ only for Alpha, whose text has a line break.
  struct row_s {
    const char* name;
    uint32_t start;
    const char* description;  // as given
    const char* account;
    const char* kept;  // the description read back
  } rows[] = {
      {"Zed", scm::SERVICE_DISABLED, "Last one", "", "Last one"},
      {"Alpha", scm::SERVICE_AUTO_START, "First\nstate 4", ".\\alice", "First"},  // one line only
      {"Mid", scm::SERVICE_DEMAND_START, "", "NT AUTHORITY\\LocalService", ""},
  };
  for (const row_s& r : rows) {
    scm::service_config_s c;
    c.name = r.name;
    c.display_name = std::string(r.name) + " service";
    c.command_line = "\"/opt/x\"";
    c.start_type = r.start;
    c.description = r.description;
    c.account = r.account;
    ASSERT_TRUE(scm::create_service(c)) << r.name;
  }
  // A stray file with the record suffix must not add a row: the listing below still has three
  // entries.
  std::ofstream(_root + "/services/not a service.svc") << "name x\n";
  std::vector<scm::service_entry_info_s> listed;
  ASSERT_TRUE(scm::enum_services(&listed));
  ASSERT_EQ(listed.size(), 3u);
  // Name order is Alpha, Mid, Zed, which are rows 1, 2 and 0.
  const row_s* in_order[] = {&rows[1], &rows[2], &rows[0]};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(in_order[i]->name);
    EXPECT_EQ(listed[i].config.name, in_order[i]->name);
    EXPECT_EQ(listed[i].config.start_type, in_order[i]->start);
    EXPECT_EQ(listed[i].config.description, in_order[i]->kept);
    EXPECT_EQ(listed[i].config.account, in_order[i]->account);
    // The services were created but not started, so they read as stopped. For Alpha this also
    // shows that the "state 4" in its description was not taken for a field.
    EXPECT_EQ(listed[i].current_state, scm::SERVICE_STOPPED);
  }
  // The description's second line did not become the state.
  scm::service_config_s alpha;
  ASSERT_TRUE(scm::query_service_config("Alpha", &alpha));
  EXPECT_EQ(alpha.description, "First");
}

// Opens services with different access masks and compares the outcome with what each record
// grants, then uses the same services to check start scripts and the type filter of the
// enumeration.
TEST_F(scm_standin, OpenServiceGrantsOnlyTheRightsTheServiceAllows) {
  scm::service_config_s c;
  c.name = "Guarded";
  c.display_name = "Guarded";
  c.command_line = "\"/opt/x\"";
  // Only the two query rights are granted, so asking for any right beyond them has to fail as a
  // whole, even when the request includes a granted one.
  c.granted_access = scm::SERVICE_QUERY_CONFIG | scm::SERVICE_QUERY_STATUS;
  ASSERT_TRUE(scm::create_service(c));
  c.name = "Open";
  // The same config object is reused, so "Open" differs from "Guarded" only in its name and mask.
  c.granted_access = scm::SERVICE_ALL_ACCESS;
  ASSERT_TRUE(scm::create_service(c));
  struct row_s {
    const char* name;
    uint32_t desired;
    uint32_t error;  // 0: opened
  } rows[] = {
      {"Guarded", scm::SERVICE_QUERY_CONFIG | scm::SERVICE_QUERY_STATUS, 0},
      {"Guarded", scm::SERVICE_START, scm::ERROR_ACCESS_DENIED},
      {"Guarded", scm::GENERIC_READ, scm::ERROR_ACCESS_DENIED},  // read control and more
      {"Guarded", scm::GENERIC_READ | scm::GENERIC_WRITE | scm::GENERIC_EXECUTE, scm::ERROR_ACCESS_DENIED},
      {"Open", scm::GENERIC_READ | scm::GENERIC_WRITE | scm::GENERIC_EXECUTE, 0},
      {"Open", scm::SERVICE_ALL_ACCESS, 0},
      {"Missing", scm::SERVICE_QUERY_STATUS, scm::ERROR_SERVICE_DOES_NOT_EXIST},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.desired));
    // Clearing the error keeps a value left by the row before from satisfying this row's check.
    plat::set_last_error(0);
    EXPECT_EQ(scm::open_service(r.name, r.desired), r.error == 0);
    if (r.error) {
      EXPECT_EQ(plat::last_error(), r.error);
    }
  }
  // The mask and a start script survive the record's round trip.
  ASSERT_TRUE(scm::set_start_script("Guarded", {2, 0}));
  scm::service_config_s back;
  ASSERT_TRUE(scm::query_service_config("Guarded", &back));
  EXPECT_EQ(back.granted_access, scm::SERVICE_QUERY_CONFIG | scm::SERVICE_QUERY_STATUS);
  ASSERT_TRUE(scm::start_service("Guarded", {}));
  std::vector<uint32_t> states;
  // The script {2, 0} makes the first two queries answer start pending. The third and fourth then
  // report running, which shows that the settled state stays.
  for (int i = 0; i < 4; ++i) {
    scm::service_status_s s;
    ASSERT_TRUE(scm::query_service_status("Guarded", &s));
    states.push_back(s.current_state);
  }
  EXPECT_EQ(states, (std::vector<uint32_t>{scm::SERVICE_START_PENDING, scm::SERVICE_START_PENDING,
                                          scm::SERVICE_RUNNING, scm::SERVICE_RUNNING}));
  // Drivers are listed only when their type is asked for.
  c.name = "Drv";
  // The object still carries the settings of "Open", so the service type is what sets this record
  // apart in the two lists below.
  c.service_type = scm::SERVICE_KERNEL_DRIVER;
  ASSERT_TRUE(scm::create_service(c));
  std::vector<scm::service_entry_info_s> win32, drivers;
  ASSERT_TRUE(scm::enum_services(&win32, scm::SERVICE_WIN32));
  ASSERT_TRUE(scm::enum_services(&drivers, scm::SERVICE_DRIVER));
  // Guarded and Open are the two Win32 services; Drv must not be counted among them.
  EXPECT_EQ(win32.size(), 2u);
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].config.name, "Drv");
}

// Dependencies: a start brings up what a service needs, a stop waits for what
// needs it, the list of dependents comes in stopping order, a cycle is refused.
TEST_F(scm_standin, DependenciesOrderStartsAndStops) {
  // A failed ASSERT inside a lambda returns from the lambda only, so the test body would go on
  // after it.
  auto make = [](const char* name, std::vector<std::string> deps) {
    scm::service_config_s c{name, name, "\"/opt/x\""};
    c.dependencies = std::move(deps);
    ASSERT_TRUE(scm::create_service(c)) << name;
  };
  make("Dhcp", {});
  make("Tcpip", {});
  make("lanmanserver", {"Tcpip"});
  make("browser", {"lanmanserver", "Tcpip"});
  make("WinHttpAutoProxySvc", {"Dhcp"});
  // Creation accepts a dependency on a service that does not exist. The missing one matters only
  // when Orphan is started.
  make("Orphan", {"Gone"});
  // A failed query gives 0, which is not a Windows service state and so differs from any state a
  // service can report.
  auto state = [](const char* name) {
    scm::service_status_s s;
    return scm::query_service_status(name, &s) ? s.current_state : 0;
  };
  scm::service_config_s back;
  ASSERT_TRUE(scm::query_service_config("browser", &back));
  EXPECT_EQ(back.dependencies, (std::vector<std::string>{"lanmanserver", "Tcpip"}));

  // Creates the journal empty just before the start, so what is read back below comes from this
  // start alone.
  std::ofstream(_root + "/services/journal").flush();
  ASSERT_TRUE(scm::start_service("browser", {}));
  EXPECT_NE(state("lanmanserver"), scm::SERVICE_STOPPED);
  EXPECT_NE(state("Tcpip"), scm::SERVICE_STOPPED);
  std::ifstream in(_root + "/services/journal");
  // Tcpip is needed twice, by browser directly and through lanmanserver, yet it is started once
  // and ahead of both.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "start Tcpip\nstart lanmanserver\nstart browser\n");
  EXPECT_FALSE(scm::start_service("Orphan", {}));
  EXPECT_EQ(plat::last_error(), plat::ERROR_SERVICE_DEPENDENCY_DELETED);

  std::vector<scm::service_entry_info_s> deps;
  // Dependents are found through the chain as well as directly, and browser, which is reached both
  // ways, is listed once.
  ASSERT_TRUE(scm::enum_dependent_services("Tcpip", scm::SERVICE_STATE_ALL, &deps));
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0].config.name, "browser");  // before lanmanserver, which it needs
  EXPECT_EQ(deps[1].config.name, "lanmanserver");
  // WinHttpAutoProxySvc is the only dependent of Dhcp and was never started, so the active filter
  // finds nothing and the inactive one finds it. The two entries left in the vector from the call
  // before must be gone.
  ASSERT_TRUE(scm::enum_dependent_services("Dhcp", scm::SERVICE_ACTIVE, &deps));
  EXPECT_TRUE(deps.empty());
  ASSERT_TRUE(scm::enum_dependent_services("Dhcp", scm::SERVICE_INACTIVE, &deps));
  EXPECT_EQ(deps.size(), 1u);

  scm::service_status_s s;
  // browser is still up and needs lanmanserver, so this stop is refused. The same call succeeds
  // once browser has been stopped.
  EXPECT_FALSE(scm::control_service("lanmanserver", scm::SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(plat::last_error(), plat::ERROR_DEPENDENT_SERVICES_RUNNING);
  ASSERT_TRUE(scm::control_service("browser", scm::SERVICE_CONTROL_STOP, &s));
  EXPECT_TRUE(scm::control_service("lanmanserver", scm::SERVICE_CONTROL_STOP, &s));

  // In the first row Tcpip would need browser, which needs lanmanserver, which needs Tcpip again.
  // The last two rows show that a list can be emptied and then filled anew.
  struct cycle_s {
    const char* name;
    std::vector<std::string> deps;
    uint32_t error;  // 0: accepted
  } cycles[] = {
      {"Tcpip", {"browser"}, plat::ERROR_CIRCULAR_DEPENDENCY},
      {"Tcpip", {"Tcpip"}, plat::ERROR_CIRCULAR_DEPENDENCY},
      {"Tcpip", {"bad name"}, plat::ERROR_INVALID_PARAMETER},
      {"WinHttpAutoProxySvc", {}, 0},
      {"WinHttpAutoProxySvc", {"Tcpip", "Dhcp"}, 0},
  };
  for (const cycle_s& c : cycles) {
    SCOPED_TRACE(c.name + (c.deps.empty() ? std::string() : " " + c.deps[0]));
    EXPECT_EQ(scm::change_service_dependencies(c.name, c.deps), c.error == 0);
    if (c.error) {
      EXPECT_EQ(plat::last_error(), c.error);
    }
    // The record is read after refused changes too, because a refusal must leave it readable.
    ASSERT_TRUE(scm::query_service_config(c.name, &back));
    if (!c.error) {
      EXPECT_EQ(back.dependencies, c.deps);
    }
  }
  // Three changes to Tcpip were refused, and none of them may have left a dependency behind.
  ASSERT_TRUE(scm::query_service_config("Tcpip", &back));
  EXPECT_TRUE(back.dependencies.empty());
}

// What the record keeps one field a line: a dependency or a start argument
// that could not come back as given is refused, not stored half or as more fields.
TEST_F(scm_standin, ALineBreakOrBadNameCannotRewriteTheRecord) {
  scm::service_config_s good{"Target", "Target", "\"/opt/x\""};
  ASSERT_TRUE(scm::create_service(good));
  // A row fills either deps or args, and the loop picks the call to make by whether deps is empty.
  struct row_s {
    const char* what;
    std::vector<std::string> deps;  // for a new service "Other"
    std::vector<std::string> args;  // for starting "Target"
  } rows[] = {
      {"dependency with a field after it", {"Tcpip\ncommand /bin/evil"}, {}},
      {"dependency the record drops", {"bad name"}, {}},
      {"argument with a field after it", {}, {"-x\ncommand /bin/evil"}},
      {"argument with a carriage return", {}, {"ok", "-x\rstate 4"}},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    plat::set_last_error(0);
    if (!r.deps.empty()) {
      scm::service_config_s c{"Other", "Other", "\"/opt/x\""};
      c.dependencies = r.deps;
      EXPECT_FALSE(scm::create_service(c));
      EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
      scm::service_config_s none;
      // The refused creation must leave no record at all, not one that merely lacks the bad
      // dependency.
      EXPECT_FALSE(scm::query_service_config("Other", &none));
    } else {
      EXPECT_FALSE(scm::start_service("Target", r.args));
      EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
      scm::service_status_s s;
      ASSERT_TRUE(scm::query_service_status("Target", &s));
      // The arguments are refused before the start takes effect, so the service has not moved from
      // stopped.
      EXPECT_EQ(s.current_state, scm::SERVICE_STOPPED);
    }
    scm::service_config_s back;
    ASSERT_TRUE(scm::query_service_config("Target", &back));
    // Had the line break been written raw, the text after it would stand as a command line of its
    // own in Target's record. The original command has to survive each row.
    EXPECT_EQ(back.command_line, "\"/opt/x\"");
  }
  // Arguments without line breaks still start it.
  EXPECT_TRUE(scm::start_service("Target", {"-a", "two words"}));
}

// Two processes answering status queries of one scripted start each count
// its pending answers down: no count is lost to the other's write, so after
// exactly as many queries as the script had, the service runs.
TEST_F(scm_standin, TwoProcessesChangingOneRecordLoseNoUpdate) {
  constexpr uint32_t per_process = 150;
  ASSERT_TRUE(scm::create_service({"Counted", "Counted", "\"/opt/x\""}));
  // The script holds 300 pending answers, 150 for each process if neither overwrites the other's
  // countdown.
  ASSERT_TRUE(scm::set_start_script("Counted", {2 * per_process, 0}));
  ASSERT_TRUE(scm::start_service("Counted", {}));
  auto query = [](uint32_t times) {
    scm::service_status_s s;
    for (uint32_t i = 0; i < times; ++i)
      if (!scm::query_service_status("Counted", &s)) return false;
    return true;
  };
  // The pipe is a starting gate: the child blocks in read until the parent writes one byte, so
  // that the two query loops overlap instead of running one after the other.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    // The child has closed its own write end, so if the parent goes away without writing, read
    // returns 0 and the child exits with 2 instead of blocking for ever.
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    ::_exit(query(per_process) ? 0 : 1);
  }
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  // The parent takes 149 answers and the child 150, which uses up 299 of the 300 and leaves
  // exactly one to check below.
  EXPECT_TRUE(query(per_process - 1));
  int status = 0;
  // Only after the child has ended is the count settled. Exit code 1 would mean a failed query and
  // 2 a missing start byte.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  scm::service_status_s s;
  ASSERT_TRUE(scm::query_service_status("Counted", &s));
  // This is the 300th answer, the last pending one, and the 301st must be running. A lost update
  // would leave more pending answers and make the second check fail.
  EXPECT_EQ(s.current_state, scm::SERVICE_START_PENDING) << "one answer is still pending";
  ASSERT_TRUE(scm::query_service_status("Counted", &s));
  EXPECT_EQ(s.current_state, scm::SERVICE_RUNNING);
}

namespace {

// Returns the current state, or 0 when the query fails. Each call uses up one scripted answer, so
// tests must count their calls. Pass s to see the check point and wait hint as well.
uint32_t query_state(const char* name, scm::service_status_s* s = nullptr) {
  scm::service_status_s local;
  if (!s) s = &local;
  return scm::query_service_status(name, s) ? s->current_state : 0;
}

}  // namespace

// Stop, pause and continue answer pending for their scripted counts, each
// answer with a higher check point, then settle; controls sent while a state
// is pending are refused as Windows refuses them.
TEST_F(scm_standin, ControlsPassThroughTheirScriptedPendingStates) {
  ASSERT_TRUE(scm::create_service({"Svc", "Svc", "\"/bin/true\""}));
  ASSERT_TRUE(scm::set_start_script("Svc", {0, 0}));
  // As the steps below show, the values are the pending answers for stop, pause and continue, then
  // the wait hint: 2, 1 and 3 answers, with a hint of 5000.
  ASSERT_TRUE(scm::set_pending_script("Svc", {2, 1, 3, 5000}));
  ASSERT_TRUE(scm::start_service("Svc", {}));
  scm::service_status_s s;
  // Answers are raw Windows state numbers: 1 stopped, 3 stop pending, 4 running, 5 continue
  // pending, 6 pause pending, 7 paused. Pause has one pending answer and so gives 6, 7. The steps
  // build on each other: continue needs the paused state that the first one leaves.
  struct step_s {
    uint32_t control;
    std::vector<uint32_t> answers;  // the states of the queries after the control
  } steps[] = {
      {scm::SERVICE_CONTROL_PAUSE, {6, 7}},
      {scm::SERVICE_CONTROL_CONTINUE, {5, 5, 5, 4}},
      {scm::SERVICE_CONTROL_STOP, {3, 3, 1}},
  };
  for (const step_s& step : steps) {
    SCOPED_TRACE(step.control);
    ASSERT_TRUE(scm::control_service("Svc", step.control, &s));
    // Pending: no other control is taken now.
    EXPECT_FALSE(scm::control_service("Svc", scm::SERVICE_CONTROL_PAUSE, nullptr));
    // Neither the accepted control nor this refused one uses up a pending answer, since the
    // queries below still see the full count.
    EXPECT_EQ(plat::last_error(), scm::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    // The count restarts for each control, so the first pending answer must have a check point of
    // at least 1 and later ones must rise above it.
    uint32_t check_point = 0;
    for (uint32_t want : step.answers) {
      ASSERT_EQ(query_state("Svc", &s), want);
      if (want == 3 || want == 5 || want == 6) {
        EXPECT_GT(s.check_point, check_point);
        EXPECT_EQ(s.wait_hint, 5000u);
        check_point = s.check_point;
      }
    }
  }
  // The last step left the service stopped, and a stopped service refuses controls with a
  // different error from one that is pending.
  EXPECT_FALSE(scm::control_service("Svc", scm::SERVICE_CONTROL_PAUSE, nullptr));
  EXPECT_EQ(plat::last_error(), scm::ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_FALSE(scm::control_service("Svc", scm::SERVICE_CONTROL_STOP, nullptr));
  EXPECT_EQ(plat::last_error(), scm::ERROR_SERVICE_NOT_ACTIVE);
}

// "services/script" fails the named call of the named service as often as it
// says, then lets it through; other calls and services are untouched.
TEST_F(scm_standin, TheCallScriptFailsCallsAsOftenAsItSays) {
  ASSERT_TRUE(scm::create_service({"Svc", "Svc", "\"/bin/true\""}));
  ASSERT_TRUE(scm::create_service({"Other", "Other", "\"/bin/true\""}));
  // A line holds call:service, the error to report and how many times. Here two starts of Svc fail
  // with 3, path not found, and one query fails with 1060. The last two lines are malformed.
  std::ofstream(_root + "/services/script") << "start:Svc 3 2\nquery:Svc 1060 1\nnot a line\nstop:Svc x 1\n";
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(scm::start_service("Svc", {}));
    EXPECT_EQ(plat::last_error(), plat::ERROR_PATH_NOT_FOUND);
  }
  EXPECT_TRUE(scm::start_service("Other", {}));
  // The scripted query failure shows up as 0 from the helper, and the next query gets through to
  // the real state.
  EXPECT_EQ(query_state("Svc"), 0u);
  EXPECT_EQ(plat::last_error(), scm::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(query_state("Svc"), scm::SERVICE_STOPPED);
  EXPECT_TRUE(scm::start_service("Svc", {}));
  std::ifstream in(_root + "/services/script");
  // Used entries stay in the file with their count at 0, while the two malformed lines are gone
  // after the rewrite.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "start:Svc 3 0\nquery:Svc 1060 0\n");
}

// A second lock attempt fails at once, even from the same process, and unlocking with the first
// handle makes the lock available again.
TEST_F(scm_standin, TheDatabaseLockHasOneHolder) {
  void* first = scm::lock_service_database();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(scm::lock_service_database(), nullptr);
  EXPECT_EQ(plat::last_error(), scm::ERROR_SERVICE_DATABASE_LOCKED);
  EXPECT_TRUE(scm::unlock_service_database(first));
  void* again = scm::lock_service_database();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(scm::unlock_service_database(again));
}

// A configuration change sets what it names and keeps the rest; names that
// are no names are refused before anything is read.
TEST_F(scm_standin, ConfigurationChangesKeepWhatTheyDoNotName) {
  scm::service_config_s c{"Svc", "Svc", "\"/opt/a\" -s"};
  c.account = "CORP\\old";
  ASSERT_TRUE(scm::create_service(c));
  ASSERT_TRUE(scm::create_service({"Base", "Base", "\"/bin/true\""}));
  const std::string path = "\"/opt/b\"", account = "CORP\\svc", password = "secret-pw";
  const std::vector<std::string> deps{"Base"};
  // Text fields are given by pointer, and one left unset means "keep". The strings pointed to must
  // outlive the call.
  scm::config_change_s change;
  change.start_type = scm::SERVICE_DISABLED;
  change.account = &account;
  change.password = &password;
  ASSERT_TRUE(scm::change_service_config("Svc", change));
  // The second change names neither the start type nor the account, so the checks below prove that
  // the values from the first change survive it.
  scm::config_change_s more;
  more.command_line = &path;
  more.dependencies = &deps;
  ASSERT_TRUE(scm::change_service_config("Svc", more));
  ASSERT_TRUE(scm::query_service_config("Svc", &c));
  EXPECT_EQ(c.start_type, scm::SERVICE_DISABLED);
  EXPECT_EQ(c.account, account);
  EXPECT_EQ(c.command_line, path);
  EXPECT_EQ(c.dependencies, deps);
  std::ifstream in(_root + "/services/Svc.svc");
  // The password handed over above must not appear as plain text in the record file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).find(password), std::string::npos);
  scm::config_change_s bad;
  // Windows start types run from 0 (boot) to 4 (disabled), so 5 is the first value past the range.
  bad.start_type = 5;
  EXPECT_FALSE(scm::change_service_config("Svc", bad));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
  for (const char* name : {"a/b", "tab\there", "..\\x"}) {
    EXPECT_FALSE(scm::query_service_status(name, nullptr)) << name;
    EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_NAME) << name;
  }
  // A name with a space is well formed here, so the answer is that the service does not exist and
  // not that the name is invalid.
  EXPECT_FALSE(scm::query_service_status("no such", nullptr));
  EXPECT_EQ(plat::last_error(), scm::ERROR_SERVICE_DOES_NOT_EXIST);
}

// What a test or a crash leaves in the script reads back alike.
TEST(scm_call_script, MalformedLinesReadAsNothingAndTheRestRoundTrips) {
  // Three entries survive: the first despite its carriage return, the second split at its first
  // colon so that the service is "B:x", and the last without a final line break. The others lack a
  // call, a service or a count, or have a negative number, one too large for 32 bits, or a
  // trailing word.
  const auto lines = scm::parse_call_script(
      "start:A 3 2\r\nstop:B:x 1051 1\n:A 1 1\nstart: 1 1\nstart:A 1\nstart:A -1 1\nstart:A 1 99999999999\n"
      "start:A 1 1 extra\nenum:* 0 4");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].service, "B:x");
  EXPECT_EQ(lines[1].error, 1051u);
  EXPECT_EQ(scm::format_call_script(lines), "start:A 3 2\nstop:B:x 1051 1\nenum:* 0 4\n");
}

// What systemd has no counterpart for is refused before systemd is asked.
TEST_F(scm_standin, TheSystemdBackendRefusesPauseContinueAndAccounts) {
  // Replaces the fixture's choice of backend before this test makes its first scm call.
  std::ofstream(_root + "/services/backend", std::ios::trunc) << "systemd\n";
  for (uint32_t control : {scm::SERVICE_CONTROL_PAUSE, scm::SERVICE_CONTROL_CONTINUE}) {
    EXPECT_FALSE(scm::control_service("haengine", control, nullptr));
    EXPECT_EQ(plat::last_error(), plat::ERROR_NOT_SUPPORTED);
  }
  const std::string account = "CORP\\svc";
  scm::config_change_s change;
  change.account = &account;
  EXPECT_FALSE(scm::change_service_config("haengine", change));
  EXPECT_EQ(plat::last_error(), plat::ERROR_NOT_SUPPORTED);
  scm::config_change_s boot;
  boot.start_type = scm::SERVICE_BOOT_START;
  EXPECT_FALSE(scm::change_service_config("haengine", boot));
  EXPECT_EQ(plat::last_error(), plat::ERROR_NOT_SUPPORTED);
  // The name is checked on this backend as well, and stop is a control it supports, so the invalid
  // name is what decides the error.
  EXPECT_FALSE(scm::control_service("bad/name", scm::SERVICE_CONTROL_STOP, nullptr));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_NAME);
}
