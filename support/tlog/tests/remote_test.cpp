/*
 * Sends requests to the remote command processor and compares the exact replies, with the trace
 * library set up through the fixture's load. Requests act on live trace settings, so within a test
 * their order matters and later replies show the effect of earlier commands. Further tests cover
 * the path limits, the local peer check and the request texts built for a sender.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "tlog/zktr.h"
#include "tlog/zktr_api.h"
#include "tlog/zktr_remote.h"
#include "trace_fixture.h"

namespace {

class Remote : public tlog_test::trace_fixture_c {
 protected:
  // Copies the reply into a string, because the next request overwrites the processor's buffer.
  std::string ask(const char* request) { return proc.process_received_string(request); }
  std::string bad(const std::string& request) {
    return "Badly formatted string \"" + request + "\" has been passed to zktrace procesor";
  }
  zktr_remote_proc_c proc;
};

}  // namespace

TEST_F(Remote, FixedReplies) {
  ASSERT_TRUE(load("Function main debug\n"));
  // The cases run in order: the File rule sent near the end is what adds note to the last reply.
  // The expected log file name is taken while the table is built, before any request is sent, so
  // "!$4 f" must leave that name unchanged.
  struct {
    const char* request;
    std::string reply;
  } cases[] = {
      {"!$", "Version = 16.5, Build Number = 7"},
      {"", "Empty string has been passed to zktrace procesor"},
      {nullptr, "Empty string has been passed to zktrace procesor"},
      {"hello", bad("hello")},
      {"!$12", bad("!$12")},
      {"!$99999999999999999999", bad("!$99999999999999999999")},
      {"!$2 x", bad("!$2 x")},
      {"!$2 tt", bad("!$2 tt")},
      {"!$3", bad("!$3")},
      {"!$4", bad("!$4")},
      {"!$1", bad("!$1")},
      {"!$5", bad("!$5")},
      {"!$7 main", bad("!$7 main")},
      {"!$7 main x.cpp", "debug "},
      {"!$7 f\tx.cpp", "fatal +error +warning "},
      {"!$10 abc", bad("!$10 abc")},
      {"!$10 4000000000", "Error, Appropriate thread (id=4000000000) is not found!"},
      {"!$2 t", "O.K. Operation has been completed"},
      {"!$2\tf", "O.K. Operation has been completed"},
      {"!$3 f", "O.K. Operation has been completed"},
      {"!$4 f", "OK. Log PID has been processed successfully"},
      {"!$6", log_file_name()},
      {"!$1 File x.cpp +note", "Parsing of config buffer has been succesfuly completed"},
      {"!$7 f x.cpp", "fatal +error +warning +note "},
  };
  // A null request is a valid case and is passed on as it is; only the message needs a substitute
  // for it.
  for (auto& k : cases) EXPECT_EQ(ask(k.request), k.reply) << (k.request ? k.request : "null");
}

TEST_F(Remote, VerboseSwitchAndContent) {
  ASSERT_TRUE(load(""));
  EXPECT_EQ(ask("!$2 t"), "O.K. Operation has been completed");
  std::string content = ask("!$8");
  EXPECT_NE(content.find("\r\nPrintOnScreen True\r\n"), std::string::npos) << content;
  // Bare line ends of the reply come back as CR LF.
  EXPECT_EQ(content.find("\n\n"), std::string::npos);
  // A refused flag must leave the mask alone, so the content that follows still shows True.
  EXPECT_EQ(ask("!$2 x"), bad("!$2 x"));
  EXPECT_NE(ask("!$8").find("\r\nPrintOnScreen True\r\n"), std::string::npos);
  EXPECT_EQ(ask("!$2 f"), "O.K. Operation has been completed");
  EXPECT_NE(ask("!$8").find("\r\nPrintOnScreen False\r\n"), std::string::npos);
}

TEST_F(Remote, ThreadsAndStacks) {
  ASSERT_TRUE(load("KeepStack on\n"));
  // Puts this test on the kept stack, so that the stack reply has a known frame to show.
  ZKTR_ENTRY("ThreadsAndStacks");
  ZKTR_IS_SET(TR_ERROR);
  // Finding the text at position 0 means that the reply begins with it; the thread id after it
  // differs from run to run.
  EXPECT_EQ(ask("!$9").find("Single thread is found: + ID="), 0u);
  std::string stacks = ask("!$10");
  EXPECT_EQ(stacks.find("Found 1 threads:\r\n#1 + ID="), 0u) << stacks;
  EXPECT_NE(stacks.find("\t#1 remote_test.cpp:ThreadsAndStacks"), std::string::npos) << stacks;
}

TEST_F(Remote, ReloadAndParseErrors) {
  ASSERT_TRUE(load(""));
  // Without an argument the command turns to the default configuration file, whose name is not
  // fixed here, so only the start and the end of the reply are compared.
  std::string reply = ask("!$0");
  // No default file beside the program in this test's host root.
  EXPECT_EQ(reply.find("Unable to open zktrace configuration file " + root + "/"), 0u) << reply;
  // Seven characters are ".tlog" with CR and LF.
  EXPECT_EQ(reply.substr(reply.size() - 7), ".tlog\r\n");
  // The parser ends its first line with a bare LF and the summary with CR LF. Both arrive as CR
  // LF, so existing pairs are not doubled.
  EXPECT_EQ(ask("!$1 ClenAll"),
            "Error in config data line \"ClenAll\"\r\n"
            "Incomplete result. 1 error is found during parsing of output string \"ClenAll\"\r\n");
}

TEST_F(Remote, PathsStayInsideTheLogDirectory) {
  ASSERT_TRUE(load(""));
  std::string inside_cfg = log_dir + "/remote.tlog";
  // The file names the directory already in use, so loading it keeps the log where the later
  // checks expect it.
  tlog_test::write_file(inside_cfg, "LogDirectoryName " + log_dir + "\nFunction g debug\n");
  EXPECT_EQ(ask(("!$0 " + inside_cfg).c_str()), "Parsing of config file has been succesfuly completed");
  EXPECT_EQ(ask("!$7 g x.cpp"), "debug ");

  // The second path begins with the log directory but climbs out through "..", and root is its
  // parent; both must be refused although they are closely related to it.
  struct {
    std::string request;
    std::string path;
  } refused[] = {
      {"!$0 /etc/passwd", "/etc/passwd"},
      {"!$0 " + log_dir + "/../test.tlog", log_dir + "/../test.tlog"},
      {"!$5 /tmp", "/tmp"},
      {"!$5 " + root, root},
  };
  for (auto& k : refused)
    EXPECT_EQ(ask(k.request.c_str()), "Error! \"" + k.path + "\" is outside the log directory")
        << k.request;
  // The directory line comes second, so every line of the buffer has to be checked, and the
  // refusal takes the place of the parser's reply.
  EXPECT_EQ(ask(("!$1 Verbose On\nLogDirectoryName " + root + "/elsewhere").c_str()),
            "Error! \"" + root + "/elsewhere\" is outside the log directory");
  EXPECT_FALSE(tlog_test::file_exists(root + "/elsewhere"));
  EXPECT_EQ(ask("!$5 relative"), "Error! \"relative\" is not full path");
  EXPECT_EQ(ask(("!$1 LogDirectoryName " + log_dir + "/inner").c_str()),
            "Parsing of config buffer has been succesfuly completed");
  EXPECT_EQ(log_file_name().rfind(log_dir + "/inner/", 0), 0u) << log_file_name();
  // The log now lives in inner, so this path is checked against inner and not against the
  // directory the test started with.
  EXPECT_EQ(ask(("!$5 " + log_dir + "/inner/sub").c_str()), "OK. Log directory has been set successfully");
  EXPECT_EQ(log_file_name().rfind(log_dir + "/inner/sub/", 0), 0u) << log_file_name();
}

TEST_F(Remote, OnlyTheLocalHostIsAnswered) {
  ASSERT_TRUE(load(""));
  // Loopback is accepted in IPv4, IPv6 and mapped form; a mapped address from elsewhere,
  // unreadable text and null are not.
  struct {
    const char* peer;
    bool local;
  } cases[] = {{"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true},
               {"::ffff:127.0.0.1", true}, {"10.0.0.1", false}, {"::ffff:10.0.0.1", false},
               {"fe80::1", false}, {"not an address", false}, {nullptr, false}};
  for (auto& k : cases) {
    EXPECT_EQ(zktr_remote_proc_c::is_local_peer(k.peer), k.local) << (k.peer ? k.peer : "null");
    // Even the version request, which changes nothing, is refused for a peer that is not local.
    std::string reply = proc.process_received_string("!$", k.peer);
    EXPECT_EQ(reply, k.local ? "Version = 16.5, Build Number = 7" : "Access is denied.")
        << (k.peer ? k.peer : "null");
  }
}

TEST(RemoteRequests, PreparedTexts) {
  zktr_remote_proc_c p;
  // Turns a null result into visible text, so that a refused command can be compared like any
  // other.
  auto text = [](const char* s) { return std::string(s ? s : "(null)"); };
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_log_filename_cmd)), "!$6");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_config_content_cmd)), "!$8");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_threads_cmd)), "!$9");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_version_cmd)), "!$");
  // The switch commands need a value, so the overload without one refuses them.
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_verbose_cmd)), "(null)");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_reparse_file_cmd, "")), "!$0");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_reparse_file_cmd, "/x.tlog")), "!$0 /x.tlog");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_parse_buffer_cmd, "Verbose On")), "!$1 Verbose On");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_log_directory_cmd, "")), "(null)");
  // The version request ignores an argument, while the stack command is refused here because its
  // thread id goes through the numeric overload.
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_version_cmd, "x")), "!$");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_stack_cmd, "x")), "(null)");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_log_rank_cmd, "f", "a.cpp")), "!$7 f a.cpp");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_log_rank_cmd, "f", "")), "(null)");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_threads_cmd, "f", "a.cpp")), "(null)");
  // The unsigned suffix selects the numeric overload. A plain 0 would convert equally well to a
  // null pointer and make the call ambiguous.
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_verbose_cmd, 1u)), "!$2 t");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_debug_view_cmd, 0u)), "!$3 f");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_stack_cmd, 42u)), "!$10 42");
  EXPECT_EQ(text(p.prepare_string_to_send(zktr_add_pid_cmd, 1u)), "(null)");
  EXPECT_STREQ(zktr_remote_proc_c::key_string, "!$");
  EXPECT_STREQ(zktr_remote_proc_c::greeting, "ZKTR_GREETING");
}
