// The requests to the Exchange 2007 helper against a helper of the test's own
// on the same named objects and files: it answers, fails with an error file,
// or stays silent, and logs what it was asked.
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

#include "host_root_fixture.h"
#include "platform/clock.h"
#include "platform/scm.h"
#include "platform/win_wait.h"
#include "utl/config.h"

namespace {

// Sleeps pass at once and move the clock on; the answer's wait polls it.
class ex2k7_test_clock_c : public plat::test_clock_c {
 public:
  void sleep_until(int64_t deadline_ms) override {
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

// The helper program's side of the channel, on a thread of its own.
class helper_double_c {
 public:
  enum mode_e { answer, error, silent };
  struct reply_s {
    mode_e mode = answer;
    std::string text;  // the error file's or the command file's answer
  };

  explicit helper_double_c(std::string tmp_dir) : _tmp(std::move(tmp_dir)) {
    _thread = std::thread([this] { _serve(); });
    std::unique_lock<std::mutex> l(_m);
    _cv.wait(l, [this] { return _up; });
  }
  ~helper_double_c() {
    _stop = true;
    _thread.join();
  }
  // The replies of the next requests, in order; then plain answers.
  void script(std::vector<reply_s> replies) {
    std::lock_guard<std::mutex> l(_m);
    _replies = std::move(replies);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(_m);
    return _lines;
  }
  bool await_requests(size_t n) {
    std::unique_lock<std::mutex> l(_m);
    return _cv.wait_for(l, std::chrono::seconds(20), [&] { return _lines.size() >= n; });
  }
  // Requests that came while the engine did not own the call mutex.
  int unguarded() const { return _unguarded.load(); }

 private:
  void _serve() {
    plat::named_mutex_c running, call;
    plat::named_event_c request, answered;
    const bool opened = running.open(ex2k7_stub_c::running_mutex_name) && running.wait(0) == plat::WAIT_OBJECT_0 &&
                        call.open(ex2k7_stub_c::call_mutex_name) &&
                        request.open(ex2k7_stub_c::request_event_name, plat::event_reset_e::manual) &&
                        answered.open(ex2k7_stub_c::answer_event_name, plat::event_reset_e::automatic);
    {
      std::lock_guard<std::mutex> l(_m);
      _up = true;
    }
    _cv.notify_all();
    if (!opened) return;
    const std::string command = _tmp + ex2k7_stub_c::command_file_name;
    while (!_stop) {
      if (request.wait(20) != plat::WAIT_OBJECT_0) continue;
      request.reset();
      if (call.wait(0) != plat::WAIT_TIMEOUT) {
        ++_unguarded;
        call.release();
      }
      reply_s reply;
      {
        std::lock_guard<std::mutex> l(_m);
        _lines.push_back(ex2k7_read(command));
        if (!_replies.empty()) {
          reply = _replies.front();
          _replies.erase(_replies.begin());
        }
      }
      _cv.notify_all();
      if (reply.mode == silent) continue;
      if (reply.mode == error) ex2k7_put(_tmp + ex2k7_stub_c::error_file_name, reply.text);
      if (reply.mode == answer && !reply.text.empty()) ex2k7_put(command, reply.text);
      answered.set();
    }
  }

  std::string _tmp;
  std::mutex _m;
  std::condition_variable _cv;
  bool _up = false;
  std::atomic<bool> _stop{false};
  std::atomic<int> _unguarded{0};
  std::vector<reply_s> _replies;
  std::vector<std::string> _lines;
  std::thread _thread;
};

class ex2k7_stub_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    ex2k7_put(_root + "/services/backend", "standin\n");
    plat::scm::service_config_s helper{"vq_helper", "Exchange helper", "\"/opt/vq_helper.exe\" -svcrun"};
    ASSERT_TRUE(plat::scm::create_service(helper));
    ASSERT_TRUE(plat::scm::set_start_script("vq_helper", {}));
    ASSERT_TRUE(plat::scm::start_service("vq_helper", {}));
    ex2k7_put(_root + "/services/journal", "");
    _channel = std::make_unique<ex2k7_stub_c::ex2k7_comm_c>();
    _stub = std::make_unique<ex2k7_stub_c>();
    _tmp = _stub->command_file();
    _tmp.resize(_tmp.rfind('/'));
  }
  void TearDown() override {
    _helper.reset();
    _stub.reset();
    _channel.reset();
    host_root_fixture::TearDown();
  }
  helper_double_c& helper() {
    if (!_helper) _helper = std::make_unique<helper_double_c>(_tmp);
    return *_helper;
  }
  std::string journal() { return ex2k7_read(_root + "/services/journal"); }

  ex2k7_test_clock_c _clock;
  plat::clock_scope_c _installed{_clock};
  std::unique_ptr<ex2k7_stub_c::ex2k7_comm_c> _channel;
  std::unique_ptr<ex2k7_stub_c> _stub;
  std::unique_ptr<helper_double_c> _helper;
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
  using reply = helper_double_c::reply_s;
  const std::string bom = "\xEF\xBB\xBF";
  struct case_s {
    const char* what;
    reply helper;
    bool mount_status;  // else the DNS question
    bool result;
    const char* out;
    const char* err;
  } cases[] = {
      {"mounted", {helper_double_c::answer, bom + "ok\n"}, true, true, "", ""},
      {"dismounted", {helper_double_c::answer, bom + "FAILED\nDB1 dismounted\n"}, true, false, "DB1 dismounted", ""},
      {"an error", {helper_double_c::error, "xxxDatabase not found\nmore\n"}, true, false, "", "Database not found"},
      {"a short error", {helper_double_c::error, "xx\n"}, true, false, "", ""},
      {"no answer written", {helper_double_c::answer, ""}, true, false, "", ""},
      {"switch", {helper_double_c::answer, bom + "yes"}, false, true, "", ""},
      {"no switch", {helper_double_c::answer, bom + "NO\nCAS not found"}, false, false, "CAS not found", ""},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    helper().script({c.helper});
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
}

TEST_F(ex2k7_stub_test, a_silent_helper_times_out_on_the_clock_and_is_restarted) {
  cfg_file_c cfg;
  cfg.add_value("EX2k7OperationTimeout", "2");
  ex2k7_stub_c stub;
  EXPECT_EQ(stub.timeout_ms(), 120'000u);
  helper().script({{helper_double_c::silent, ""}});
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
}

TEST_F(ex2k7_stub_test, a_second_chance_after_a_restart_reports_the_second_error) {
  helper().script({{helper_double_c::error, "xxxfirst failure"}, {helper_double_c::error, "xxxsecond failure"}});
  EXPECT_FALSE(_stub->fix_PF_replicas_list("SRC", "TRG", err, true, true));
  EXPECT_STREQ(err.c_str(), "second failure");
  EXPECT_EQ(journal(), "stop vq_helper\nstart vq_helper\n");
  EXPECT_EQ(helper().lines().size(), 2u);
  // Without the second chance: one attempt, no restart.
  utl_stream_c e;
  helper().script({{helper_double_c::error, "xxxonly"}});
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
  EXPECT_EQ(helper().unguarded(), 0);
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
