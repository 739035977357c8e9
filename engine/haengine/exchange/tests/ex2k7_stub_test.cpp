// The requests to the Exchange 2007 helper against the helper program on the
// same named objects and files: it answers, fails with an error file, or
// stays silent, as the test scripts it, and logs what it was asked.
#include "exchange/ex2k7_stub.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"
#include "host_root_fixture.h"
#include "platform/clock.h"
#include "platform/scm.h"
#include "platform/win_wait.h"
#include "utl/config.h"
#include "wait_for.h"

namespace {

// Sleeps move the clock on after a moment of real time, which paces the
// polls of a service's stop; the answer's wait polls the clock.
class ex2k7_test_clock_c : public plat::test_clock_c {
 public:
  void sleep_until(int64_t deadline_ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int64_t now = mono_ms();
    if (deadline_ms > now) advance(deadline_ms - now);
  }
};

std::string ex2k7_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void ex2k7_put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The helper program itself (platform/exstore's vq_helper) as the "vq_helper"
// service of the stand-in service manager: a real process on the test's host
// root and temporary directory. What it answers is scripted in its file,
// what it was asked read from its log.
class helper_service_c {
 public:
  explicit helper_service_c(const std::string& root) : _root(root) {
    ex2k7_put(_root + "/exstore/helper.log", "");
    _started = plat::scm::start_service("vq_helper", {}) && reaches(plat::scm::SERVICE_RUNNING);
  }
  ~helper_service_c() { stop(); }
  bool started() const { return _started; }
  static bool reaches(uint32_t state) {
    return ha_test::wait_for(
        [&] {
          plat::scm::service_status_s s;
          return plat::scm::query_service_status("vq_helper", &s) && s.current_state == state;
        },
        std::chrono::seconds(20));
  }
  static void stop() {
    plat::scm::service_status_s s;
    if (plat::scm::query_service_status("vq_helper", &s) && s.current_state != plat::scm::SERVICE_STOPPED &&
        plat::scm::control_service("vq_helper", plat::scm::SERVICE_CONTROL_STOP, &s))
      EXPECT_TRUE(reaches(plat::scm::SERVICE_STOPPED));
  }
  int64_t pid() const {
    return plat::scm::parse_service_record(ex2k7_read(_root + "/services/vq_helper.svc")).pid;
  }
  // "reply ..." lines (exstore/helper.h), in order.
  void script(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    ex2k7_put(_root + "/exstore/helper", text);
  }
  std::vector<std::string> lines() const { return _entries("request "); }
  bool await_requests(size_t n) const {
    return ha_test::wait_for([&] { return lines().size() >= n; }, std::chrono::seconds(20));
  }
  // Requests that came while the engine did not own the call mutex.
  size_t unguarded() const { return _entries("unguarded").size(); }

 private:
  std::vector<std::string> _entries(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(ex2k7_read(_root + "/exstore/helper.log"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
  }

  std::string _root;
  bool _started = false;
};

class ex2k7_stub_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    ex2k7_put(_root + "/services/backend", "standin\n");
    _channel = std::make_unique<ex2k7_stub_c::ex2k7_comm_c>();
    _stub = std::make_unique<ex2k7_stub_c>();
    _tmp = _stub->command_file();
    _tmp.resize(_tmp.rfind('/'));
    plat::scm::service_config_s helper{"vq_helper", "Exchange helper",
                                       std::string("\"") + VQ_HELPER_PATH + "\" //hostroot:" + _root + " -tmp \"" +
                                           _tmp + "\" -svcrun"};
    helper.run_process = true;
    ASSERT_TRUE(plat::scm::create_service(helper));
  }
  void TearDown() override {
    _helper.reset();
    _stub.reset();
    _channel.reset();
    host_root_fixture::TearDown();
  }
  // Answers every request at once unless a test scripts otherwise.
  helper_service_c& helper() {
    if (!_helper) {
      plat::make_dirs(_root + "/exstore");
      _helper = std::make_unique<helper_service_c>(_root);
      EXPECT_TRUE(_helper->started());
      _helper->script({"reply * answer"});
      ex2k7_put(_root + "/services/journal", "");  // what the requests do to it
    }
    return *_helper;
  }
  std::string journal() { return ex2k7_read(_root + "/services/journal"); }

  ex2k7_test_clock_c _clock;
  plat::clock_scope_c _installed{_clock};
  std::unique_ptr<ex2k7_stub_c::ex2k7_comm_c> _channel;
  std::unique_ptr<ex2k7_stub_c> _stub;
  std::unique_ptr<helper_service_c> _helper;
  std::string _tmp;
  utl_stream_c err;
};

}  // namespace

// Each request's command line, piece by piece as the helper reads it, and
// what the caller gets back.
TEST_F(ex2k7_stub_test, command_lines_as_the_helper_reads_them) {
  helper();
  cfg_file_c cfg;
  cfg.add_value("CheckPFonRun", "False");
  const std::string cmd = _stub->command_file();
  utl_stream_c out;
  ASSERT_TRUE(_stub->init_info("EX1", true, "ex1.corp.example", false, out, err));
  EXPECT_EQ(out.c_str(), _tmp + "/vq_ex2k7ex_info.xml");
  ASSERT_TRUE(_stub->init_info("EX1", false, nullptr, false, out, err));
  utl_stream_c config;
  ASSERT_TRUE(_stub->config_exchange("EX2", "<migration_doc_root/>", config, err));
  EXPECT_EQ(ex2k7_read(config.c_str()), "<migration_doc_root/>");
  ASSERT_TRUE(_stub->adjust_db_name("EX1", "Mailbox DB", "EX2", "Mailbox DB 2", 7, false, err));
  ASSERT_TRUE(_stub->adjust_db_name("EX1", "PF", "EX2", "PF2", 12, true, err));
  ASSERT_TRUE(_stub->mount_unmount_dbs("EX1", true, "SG", true, err));
  ASSERT_TRUE(_stub->mount_unmount_dbs("EX1", false, nullptr, false, err));
  ASSERT_TRUE(_stub->redirection_url("EX1", "EX2", err));
  EXPECT_FALSE(exists(cmd));  // dropped after each request
  ASSERT_TRUE(_stub->fix_PF_replicas_list("SRC", "TRG", err, false, true));
  EXPECT_EQ(ex2k7_read(cmd), "-z  -s SRC -t TRG -S ");  // left in place
  ASSERT_TRUE(_stub->fix_PF_replicas_list("SRC", "TRG", err, true, true));
  EXPECT_STREQ(err.c_str(), "");
  const std::string info = _tmp + "/vq_ex2k7ex_info.xml", conf = _tmp + "/vq_ex2k7ex_config.xml";
  EXPECT_EQ(helper().lines(),
            (std::vector<std::string>{
                "-save_xml_info \"" + info + "\"-s EX1 -autoconfig -foreign_fqn ex1.corp.example -exclude_public",
                "-save_xml_info \"" + info + "\"-s EX1 -exclude_public",
                "-exch_autoconfig \"" + conf + "\"-s EX2",
                "-c mail -num 7 -s EX1 -sn \"Mailbox DB\" -t EX2 -tn \"Mailbox DB 2\"",
                "-c pub -num 12 -s EX1 -sn \"PF\" -t EX2 -tn \"PF2\"",
                "-m mount -t EX1 -g \"SG\" -exclude_public ",
                "-m unmount -t EX1",
                "-redirect_url \"" + cmd + "\" -s EX1 -t EX2",
                "-z  -s SRC -t TRG -S ",
                "-z  -s SRC -t TRG",
            }));
  // The tmp directory and what the engine writes into it are the engine's alone.
  struct stat st{};
  ASSERT_EQ(::stat(_tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // So are the named objects shared with the helper.
  for (const char* folder : {"/named_events", "/named_mutexes"}) {
    ASSERT_EQ(::stat((_root + folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_EQ(::stat(plat::named_event_c::state_file(ex2k7_stub_c::request_event_name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ex2k7_stub_test, checking_pf_on_run_by_default_excludes_nothing) {
  helper();
  utl_stream_c out;
  ASSERT_TRUE(_stub->init_info("EX1", false, nullptr, false, out, err));
  {
    cfg_file_c cfg;
    cfg.add_value("CheckPFonRun", "True");
    ASSERT_TRUE(_stub->init_info("EX1", false, nullptr, false, out, err));
  }
  for (const std::string& line : helper().lines()) EXPECT_EQ(line.find("exclude_public"), std::string::npos) << line;
  EXPECT_EQ(helper().lines().size(), 2u);
}

// What the helper answers: an error file's first line past its three
// leading bytes, or the command file's answer to a question.
TEST_F(ex2k7_stub_test, answers_and_errors_read_past_three_leading_bytes) {
  struct case_s {
    const char* what;
    const char* reply;
    bool mount_status;  // else the DNS question
    bool result;
    const char* out;
    const char* err;
  } cases[] = {
      {"mounted", "reply 1 answer ok", true, true, "", ""},
      {"mounted, told late", "reply 1 slow 300 ok", true, true, "", ""},
      {"dismounted", "reply 1 answer FAILED\\nDB1 dismounted", true, false, "DB1 dismounted", ""},
      {"an error", "reply 1 error Database not found\\nmore", true, false, "", "Database not found"},
      {"no answer written", "reply 1 answer", true, false, "", ""},
      {"switch", "reply 1 answer yes", false, true, "", ""},
      {"no switch", "reply 1 answer NO\\nCAS not found", false, false, "CAS not found", ""},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    helper().script({c.reply});
    utl_stream_c out, e;
    const bool r = c.mount_status ? _stub->is_ex2k7_dbs_mount("EX1", "SG", false, out, e)
                                  : _stub->is_switch_DNS("EX1", "EX2", out, e);
    // With nothing written the command line itself is the answer: not "OK".
    EXPECT_EQ(r, c.result);
    EXPECT_STREQ(out.c_str(), c.out);
    EXPECT_STREQ(e.c_str(), c.err);
    EXPECT_FALSE(exists(_stub->error_file()));
    EXPECT_FALSE(exists(_stub->command_file()));
  }
  EXPECT_EQ(helper().lines()[0], "-mount_status \"" + std::string(_stub->command_file()) + "\" -t EX1 -g \"SG\"");
  EXPECT_EQ(helper().lines()[5], "-is_switch_dns \"" + std::string(_stub->command_file()) + "\" -s EX1 -t EX2");
  EXPECT_EQ(journal(), "");  // no restart for an answer
  // Lines too short to hold the lead, and no file at all.
  const struct {
    const char* text;  // null: no file
    const char* error;
    bool answer;
    const char* second;
  } files[] = {{"xx\n", "", false, ""},
               {"\xEF\xBB\xBFOK", "OK", true, ""},
               {"abcyes\nignored", "yes", false, "ignored"},
               {nullptr, "Unknown error from Exchange 2007 API", true, ""}};
  const std::string path = _tmp + "/answer_probe";
  for (const auto& f : files) {
    SCOPED_TRACE(f.text ? f.text : "(none)");
    ::unlink(path.c_str());
    if (f.text) ex2k7_put(path, f.text);
    utl_stream_c text, second;
    ex2k7_stub_c::read_error_file(path.c_str(), text);
    EXPECT_STREQ(text.c_str(), f.error);
    EXPECT_EQ(ex2k7_stub_c::read_answer_file(path.c_str(), "OK", second), f.answer);
    EXPECT_STREQ(second.c_str(), f.second);
  }
}

TEST_F(ex2k7_stub_test, a_silent_helper_times_out_on_the_clock_and_is_restarted) {
  cfg_file_c cfg;
  cfg.add_value("EX2k7OperationTimeout", "2");
  ex2k7_stub_c stub;
  EXPECT_EQ(stub.timeout_ms(), 120'000u);
  helper().script({"reply 1 silent", "reply * answer"});
  const int64_t first_pid = helper().pid();
  auto mounted = std::async(std::launch::async, [&] { return stub.mount_unmount_dbs("EX1", true, "SG", false, err); });
  ASSERT_TRUE(helper().await_requests(1));
  const int64_t asked = _clock.mono_ms();
  // The stub takes its deadline after its pause behind the request, which may
  // come after the helper saw it: the clock moves on until the wait gives up.
  for (int i = 0; i < 600 && mounted.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i)
    _clock.advance(1'000);
  ASSERT_EQ(mounted.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(mounted.get());
  EXPECT_GE(_clock.mono_ms() - asked, 120'000);
  EXPECT_STREQ(err.c_str(), "Unable to mount Exchange 2007 databases in 2 min");
  EXPECT_EQ(journal(), "stop vq_helper\nstart vq_helper\n");
  // A new helper process serves the next request.
  EXPECT_TRUE(helper_service_c::reaches(plat::scm::SERVICE_RUNNING));
  EXPECT_NE(helper().pid(), first_pid);
  utl_stream_c again;
  EXPECT_TRUE(stub.mount_unmount_dbs("EX1", true, "SG", false, again)) << again.c_str();
}

TEST_F(ex2k7_stub_test, a_second_chance_after_a_restart_reports_the_second_error) {
  helper().script({"reply 1 error first failure", "reply 1 error second failure"});
  EXPECT_FALSE(_stub->fix_PF_replicas_list("SRC", "TRG", err, true, true));
  EXPECT_STREQ(err.c_str(), "second failure");
  EXPECT_EQ(journal(), "stop vq_helper\nstart vq_helper\n");
  EXPECT_EQ(helper().lines().size(), 2u);
  // Without the second chance: one attempt, no restart.
  utl_stream_c e;
  helper().script({"reply 1 error only"});
  EXPECT_FALSE(_stub->fix_PF_replicas_list("SRC", "TRG", e, true, false));
  EXPECT_STREQ(e.c_str(), "only");
  EXPECT_EQ(journal(), "stop vq_helper\nstart vq_helper\n");
}

TEST_F(ex2k7_stub_test, requests_of_two_threads_take_turns_on_the_call_mutex) {
  helper();
  auto run = [&](const char* target) {
    ex2k7_stub_c stub;
    utl_stream_c e;
    int ok = 0;
    for (int i = 0; i < 4; ++i) ok += stub.mount_unmount_dbs(target, true, nullptr, false, e);
    return ok;
  };
  auto a = std::async(std::launch::async, run, "EXA");
  auto b = std::async(std::launch::async, run, "EXB");
  EXPECT_EQ(a.get() + b.get(), 8);
  EXPECT_EQ(helper().unguarded(), 0u);
  int of_a = 0, of_b = 0;
  for (const std::string& line : helper().lines()) {
    of_a += line == "-m mount -t EXA";
    of_b += line == "-m mount -t EXB";
  }
  EXPECT_EQ(of_a, 4);
  EXPECT_EQ(of_b, 4);  // every line whole: none written over another
}

// What never reaches the helper: names that would break its command line,
// and a helper that cannot be brought up.
TEST_F(ex2k7_stub_test, refused_names_and_an_unreachable_helper) {
  helper();
  EXPECT_FALSE(_stub->mount_unmount_dbs("EX1", true, "SG\" -x \"", false, err));
  EXPECT_FALSE(_stub->fix_PF_replicas_list("SRC\n-x", "TRG", err, true, true));
  EXPECT_FALSE(_stub->adjust_db_name("EX1", "a\tb", "EX2", "c", 1, false, err));
  // Servers go unquoted: a second word or a leading dash would be a switch.
  for (const char* server : {"EX1 -m mount", "-exclude_public", "EX1\"", "EX1;x"}) {
    SCOPED_TRACE(server);
    EXPECT_FALSE(_stub->mount_unmount_dbs(server, true, "SG", false, err));
    EXPECT_FALSE(_stub->redirection_url("EX1", server, err));
    EXPECT_FALSE(_stub->init_info(server, false, nullptr, false, err, err));
  }
  EXPECT_FALSE(_stub->init_info("EX1", true, "ex1.corp.example -S", false, err, err));
  EXPECT_TRUE(helper().lines().empty());
  _helper.reset();
  // Not running, its service not installed: at once, without a wait.
  ASSERT_TRUE(plat::scm::delete_service("vq_helper"));
  utl_stream_c e;
  const int64_t before = _clock.mono_ms();
  EXPECT_FALSE(_stub->mount_unmount_dbs("EX1", true, nullptr, false, e));
  EXPECT_STREQ(e.c_str(), "Unable to establish connection with DARiziri");
  EXPECT_EQ(_clock.mono_ms(), before);
  utl_stream_c quiet;
  EXPECT_FALSE(_stub->redirection_url("EX1", "EX2", quiet));
  EXPECT_STREQ(quiet.c_str(), "");  // traced only
  // Installed but never coming up: nine waits of 30 s.
  plat::scm::service_config_s helper{"vq_helper", "Exchange helper", "\"/opt/vq_helper.exe\" -svcrun"};
  ASSERT_TRUE(plat::scm::create_service(helper));
  ASSERT_TRUE(plat::scm::set_start_script("vq_helper", {}));
  utl_stream_c late;
  EXPECT_FALSE(_stub->init_info("EX1", false, nullptr, false, quiet, late));
  EXPECT_GE(_clock.mono_ms() - before, 9 * 30'000);
  EXPECT_STREQ(late.c_str(), "Unable to establish connection with DARiziri");
  EXPECT_NE(journal().find("start vq_helper"), std::string::npos);
  // Without the process's channel nothing is asked either.
  _channel.reset();
  utl_stream_c none;
  EXPECT_FALSE(_stub->mount_unmount_dbs("EX1", true, nullptr, false, none));
  EXPECT_STREQ(none.c_str(), "Unable to establish connection with DARiziri");
}
