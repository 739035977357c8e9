/*
 * Feeds hand-built journal events to the trigger-file observer and checks whether it runs the
 * configured script, with which arguments and credential, and what it notes. The fixture writes a
 * shell script that logs its arguments and environment, and loads a scenario in which hosts 1 and
 * 2 both watch for *.trg. Each test calls make, then observer for one host, then
 * update_on_success. The results are read from the observer's run count and credentials, the
 * fixture's notes and the record file.
 */
#include "journal_svc/jour_trigger_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "builtin_scenario_support.h"
#include "journal/journal_event.h"
#include "trace_capture_scope.h"

using namespace builtin_scenario;

namespace {

// Runs the script through the landed process runner and waits for it, so
// that its record is complete; a credential is recorded and kept from the
// runner's log-on (no such account here).
class trigger_t : public jour_trigger_file_c {
 public:
  using jour_trigger_file_c::jour_trigger_file_c;
  // Counts the attempt before calling the base, so a script that cannot be started still counts as
  // a run. A failed wait or a non-zero exit code returns false, just like a failed start.
  bool _execute(exec_c& exec, exec_c::quoted_args_c& args, const credential_s* credential) override {
    ++runs;
    if (credential) {
      credentials.push_back(std::string(credential->domain.c_str()) + "\\" + credential->user.c_str() + ":" +
                            credential->password.c_str());
    }
    if (!jour_trigger_file_c::_execute(exec, args, nullptr)) return false;
    uint32_t code = 0;
    return exec.wait(60, &code, nullptr) && code == 0;
  }
  int runs = 0;
  std::vector<std::string> credentials;
};

class trigger_fixture : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    plat::make_dirs(_root + "/drives/C/scripts");
    // The script appends to this file, so the runs of one test add up in it.
    _record = _root + "/record.txt";
    // Records each argument and the environment, one line each.
    put("scripts/trig.sh", "#!/bin/sh\n{ for a in \"$@\"; do echo \"arg:$a\"; done; env | sed 's/^/env:/'; } >> '" +
                               _record + "'\n");
    ::chmod(host("scripts/trig.sh").c_str(), 0755);
  }
  // Host 1 and replica 2, each with the trigger pattern and the script.
  void make(const std::string& script = "C:/scripts/trig.sh", const char* status = "True") {
    // The two blanks in Args tell splitting from passing through: split, the record shows arg:one
    // and arg:two; unsplit, it would show one line with both words. The status argument switches
    // only the outer trigger object; the script object stays True.
    const std::string trigger =
        std::string("<object label=\"TriggerFile\" id=\"4200\" status=\"") + status + "\">" +
        data("TargetFile", "*.trg", "String") + "<object label=\"TrigFileScript\" id=\"300\" status=\"True\">" +
        data("Path", script, "FullPath") + data("Args", "one  two", "Text") + "</object></object>";
    // Only the nested node 2 gets a UserCredential, stored in protected form.
    load(builtin_scenario::scenario(data("ScenarioID", "12", "Number"),
                                    node(1, trigger, node(2, trigger + data("UserCredential", "CORP\\svc:" + protect("Pa55word!"), "Text")))),
         2);
  }
  std::unique_ptr<trigger_t> observer(uint64_t host) {
    return std::make_unique<trigger_t>(conf.get(), host,
                                       [this](uint32_t id, uint64_t h, const char* msg, const std::vector<std::string>& p) {
                                         // Flattens a note to one comparable string, such as "12/1
                                         // IR00094 [path] [script]", where 12 is the ScenarioID
                                         // and 1 the host.
                                         std::string line = std::to_string(id) + "/" + std::to_string(h) + " " + msg;
                                         for (const auto& s : p) line += " [" + s + "]";
                                         notes.push_back(line);
                                       });
  }
  // Returns an empty string when no script has run, as the file does not exist then.
  std::string record() {
    std::ifstream in(_record);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string _record;
  std::vector<std::string> notes;
};

TEST_F(trigger_fixture, ACreatedOrRenamedTriggerFileRunsTheScriptOnceWithIR00094) {
  make();
  auto t = observer(1);
  struct case_s {
    const char* what;
    uint8_t type;
    bool dir;
    const char* name;
    const char* new_name;
    bool runs;
  } cases[] = {
      {"created go.trg", 0, false, "C:\\data\\go.trg", nullptr, true},
      {"renamed to go.trg", 6, false, "C:/data/go.tmp", "C:/data/go.trg", true},
      {"renamed away from a.trg", 6, false, "C:/data/a.trg", "C:/data/a.txt", false},
      {"directory x.trg", 0, true, "C:/data/x.trg", nullptr, false},
      {"written go.trg", 2, false, "C:/data/go.trg", nullptr, false},
      {"created go.txt", 0, false, "C:/data/go.txt", nullptr, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // One observer serves all the cases, so its count and the notes start afresh for each.
    notes.clear();
    t->runs = 0;
    std::unique_ptr<journal_event_c> e;
    if (c.type == 6) {
      auto* r = new rename_event_c;
      r->directory = c.dir ? 1 : 0;
      r->_set_second_name(c.new_name);
      e.reset(r);
    } else {
      auto* cr = new create_event_c;
      cr->mode = c.dir ? 1 : 0;
      e.reset(cr);
    }
    // Overrides the event's type: the "written" case is a create_event_c with type 2, so it
    // differs from a creation in its type alone.
    e->type = c.type;
    ASSERT_TRUE(e->set_name(c.name));
    t->update_on_success(e.get(), 0);
    EXPECT_EQ(t->runs, c.runs ? 1 : 0);
    if (c.runs) {
      // A rename is reported under its new name, and a path keeps its separators: the first case
      // expects its backslashes back.
      const std::string path = c.new_name ? c.new_name : c.name;
      EXPECT_EQ(notes, std::vector<std::string>{"12/1 IR00094 [" + path + "] [C:/scripts/trig.sh]"});
    } else {
      EXPECT_TRUE(notes.empty());
    }
  }
  // The script's argument vector: the Args split at blanks, no shell between.
  const std::string r = record();
  EXPECT_NE(r.find("arg:one\narg:two\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("arg:one  two"), std::string::npos) << r;
  // On the master the script runs without the stored credential.
  EXPECT_TRUE(t->credentials.empty());
}

TEST_F(trigger_fixture, OffWhenHostIndexIsZeroOrTheTriggerIsOff) {
  for (const char* status : {"True", "False"}) {
    make("C:/scripts/trig.sh", status);
    // Each pass has a single reason to stay off: "True" goes with host 0, "False" with the valid
    // host 1.
    auto t = observer(std::string(status) == "True" ? 0 : 1);
    create_event_c e;
    e.type = 0;
    ASSERT_TRUE(e.set_name("C:/data/go.trg"));
    t->update_on_success(&e, 0);
    EXPECT_EQ(t->runs, 0) << status;
    EXPECT_TRUE(notes.empty()) << status;
  }
}

TEST_F(trigger_fixture, AMissingScriptGivesER00095) {
  make("C:/scripts/missing.sh");
  auto t = observer(1);
  create_event_c e;
  e.type = 0;
  ASSERT_TRUE(e.set_name("C:/data/go.trg"));
  t->update_on_success(&e, 0);
  // The run is noted before it is tried, so a missing script leaves both notes, in this order.
  EXPECT_EQ(notes, (std::vector<std::string>{"12/1 IR00094 [C:/data/go.trg] [C:/scripts/missing.sh]",
                                             "12/1 ER00095 [C:/scripts/missing.sh]"}));
}

TEST_F(trigger_fixture, OnAReplicaTheStoredPasswordReachesTheProcessRunnerOnly) {
  make();
  auto t = observer(2);
  create_event_c e;
  e.type = 0;
  ASSERT_TRUE(e.set_name("C:/data/go.trg"));
  std::string trace;
  {
    trace_capture_c capture;
    t->update_on_success(&e, 0);
    trace = capture.text();
  }
  // The credential arrives here already unprotected, which makes the absence checks below
  // meaningful.
  EXPECT_EQ(t->credentials, std::vector<std::string>{"CORP\\svc:Pa55word!"});
  const std::string r = record();
  // Proves that the script ran and wrote its record; in an empty record the password would be
  // absent anyway.
  ASSERT_NE(r.find("arg:one"), std::string::npos) << r;
  EXPECT_EQ(r.find("Pa55word!"), std::string::npos);
  EXPECT_EQ(trace.find("Pa55word!"), std::string::npos);
  EXPECT_EQ(notes, std::vector<std::string>{"12/2 IR00094 [C:/data/go.trg] [C:/scripts/trig.sh]"});
}

}  // namespace
