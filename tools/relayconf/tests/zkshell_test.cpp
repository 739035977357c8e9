// The command shell driven as a user drives it: console lines in, what the
// shell wrote, its history and its recorded results out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "relayconf/zkshell.h"
#include "shell_fixture.h"
#include "test_process.h"
#include "text_files.h"

// The capture file lies in the current directory, the program's in the host
// root: each test moves both.
HA_TEST_OWN_PROCESS(zkshell);

namespace {

class ok_c : public tdx_test_c {
 public:
  bool run(cmd_parser_c&, multi_ascii_write_c& out) override {
    out << "ok output\n";
    return true;
  }
  const char* group_name() const override { return "tst"; }
  const char* command_name() const override { return "ok"; }
  const char* full_name() const override { return "tst.ok"; }
  const char* help_text() const override { return "\"succeeds\""; }
};

class fail_c : public ok_c {
 public:
  bool run(cmd_parser_c&, multi_ascii_write_c&) override { return false; }
  const char* command_name() const override { return "fail"; }
  const char* full_name() const override { return "tst.fail"; }
};

tdx_test_registrar_ct<ok_c> register_ok;
tdx_test_registrar_ct<fail_c> register_fail;

class zkshell : public shell_fixture {};

}  // namespace

TEST_F(zkshell, QuitWithHelpShowsTheHelpAndEndsWithoutItsWork) {
  test_shell_c shell;
  const std::string out = run(shell, "q -h\ntst.ok\n");
  EXPECT_TRUE(has(out, "q - quit \n")) << out;
  EXPECT_EQ(shell.quit_work, 0);
  EXPECT_FALSE(has(out, "ok output")) << out;
  test_shell_c plain;
  run(plain, "q\n");
  EXPECT_EQ(plain.quit_work, 1);
}

TEST_F(zkshell, BuiltInsMatchExactlyRegisteredCommandsInAnyCase) {
  test_shell_c shell;
  const std::string out = run(shell, "Q\nTST.OK\ntst.fail -h\n!\nq\n");
  EXPECT_TRUE(has(out, "No such command: Q\n")) << out;
  EXPECT_TRUE(has(out, "ok output\n")) << out;
  EXPECT_TRUE(has(out, "tst.fail succeeds\n")) << out;
  EXPECT_TRUE(has(out, "No such command: !\n")) << out;
  ASSERT_EQ(shell.history().size(), 3u);  // neither Q nor ! is recorded
  EXPECT_EQ(shell.history()[0].text, "TST.OK");
}

TEST_F(zkshell, AnExclamationMarkListsTheHistoryByPrefix) {
  test_shell_c shell;
  const std::string out = run(shell, "tst.ok\ntst.fail\nh\n!tst.o\n!zz\nq\n");
  EXPECT_TRUE(has(out, "\tO.K. 1 command has been found, type in \"r command's number\" to repeat this one\n")) << out;
  EXPECT_TRUE(has(out, "No commands beginning on \"zz\" have been found, type in new one\n")) << out;
  const size_t listed = out.find("4 > 1 ");  // the entry's number and time, then its text
  ASSERT_NE(listed, std::string::npos) << out;
  EXPECT_EQ(out.find(" tst.ok\n\tO.K. 1", listed), out.find('\n', listed) - 7) << out;
  EXPECT_EQ(shell.history().size(), 4u);  // the searches are not recorded
}

TEST_F(zkshell, HistoryKeepsItsLimitAndNumbersCountOn) {
  test_shell_c shell;
  std::string out = run(shell, "h 3\ntst.ok\ntst.ok\ntst.ok\n");
  EXPECT_EQ(shell.history().size(), 3u);
  EXPECT_EQ(shell.history().front().number, 2u);
  EXPECT_TRUE(has(out, "5 > ")) << out;
  test_shell_c other;
  out = run(other, "h 0\nh x\ntst.ok\ntst.ok\ntst.ok\nh 2\n");
  const std::string bad = "Bad command line format, positive \"length of history list\" must be set\n";
  EXPECT_EQ(count_of(out, bad), 2u) << out;
  ASSERT_EQ(other.history().size(), 2u);
  EXPECT_EQ(other.history()[0].number, 5u);
  EXPECT_EQ(other.history()[1].text, "h 2");
}

TEST_F(zkshell, RepeatEchoesRunsAndRecordsBothButIsNeverInTheHistory) {
  test_shell_c shell;
  const std::string out = run(shell, "tst.ok\ntst.fail\nr 2\nr\nr 9\nr x\n");
  EXPECT_TRUE(has(out, "3 > tst.fail\n")) << out;  // the echo
  EXPECT_TRUE(has(out, "Can't repeat command #9\n")) << out;
  EXPECT_TRUE(has(out, "Invalid command line, command # must be set\n")) << out;
  ASSERT_EQ(shell.history().size(), 4u);
  for (const auto& e : shell.history()) EXPECT_NE(e.text[0], 'r');
  const auto& r = shell.results();
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[2].line, "tst.fail");
  EXPECT_EQ(r[3].line, "r 2");
  EXPECT_EQ(r[3].status, shell_c::st_true);
  EXPECT_EQ(r[6].status, shell_c::st_false);
}

TEST_F(zkshell, ExpectChecksTheLastResultAndItsCapturedOutput) {
  test_shell_c shell;
  const std::string out =
      run(shell, "tst.ok\nexpect -r 1\ntst.ok\nexpect -r 1 -o nowhere\ntst.ok\nexpect -o \"ok out\"\n"
                 "tst.fail\nexpect -r 1\ntst.ok\nexpect -r x\ntst.ok\nexpect -o\n");
  const auto& r = shell.results();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].status, shell_c::st_expected);
  EXPECT_EQ(r[1].case_number, 3u);  // the expect line counted too
  EXPECT_EQ(r[1].status, shell_c::st_false);
  EXPECT_EQ(r[2].status, shell_c::st_expected);
  EXPECT_EQ(r[3].status, shell_c::st_false);
  EXPECT_EQ(r[4].status, shell_c::st_false);
  EXPECT_EQ(r[5].status, shell_c::st_false);
  EXPECT_TRUE(has(out, "no match for string: nowhere\n")) << out;
  EXPECT_TRUE(has(out, "unexpected result. Last result: False Expected result: 1\n")) << out;
  EXPECT_TRUE(has(out, "wrong command format. -r should follow a number.\n")) << out;
  EXPECT_TRUE(has(out, "wrong command format. -o should follow a string.\n")) << out;
}

TEST_F(zkshell, SizeFormatsAndTheirChecks) {
  test_shell_c shell;
  const std::string out = run(shell, "sof U\nsof -c 1G153M384K722B\nsof c\nsof UU\nsof -d\nsof -c\nsof\n");
  EXPECT_TRUE(has(out, "decimal:\t1234567890\ncomma delm:\t1,234,567,890\nfloat unit:\t1.1494G\n"
                       "all units:\t1g153m384k722\n\n"))
      << out;
  EXPECT_TRUE(has(out, "Error! Bad format of flag -b data\n")) << out;
  EXPECT_TRUE(has(out, "Error! Bad format of data\n")) << out;
  EXPECT_TRUE(has(out, "File size/chunk output format is U, decimal numbers + all measure units\n")) << out;
  EXPECT_TRUE(has(out, "Error, input integer string is required with flag -c\n")) << out;
  EXPECT_TRUE(has(out, "No data is provided, standard decimal default is set\n")) << out;
  EXPECT_EQ(shell.size_format(), shell_c::fmt_decimal);
  struct row_s {
    uint64_t value;
    int32_t format;
    const char* text;
  } rows[] = {{0, 3, "0"}, {1024, 3, "1k"}, {1025, 3, "1k1"}, {0, 2, "0 "}, {512, 2, "512 "}, {1536, 2, "1.5K"},
              {999, 1, "999"}, {1000, 1, "1,000"}, {uint64_t(1) << 40, 3, "1t"}};
  for (const row_s& r : rows) EXPECT_EQ(shell.format_size(r.value, r.format), r.text) << r.value;
}

TEST_F(zkshell, TheSummaryListsTheFailures) {
  test_shell_c shell;
  const std::string out = run(shell, "l\ns x\nsummary\n");
  EXPECT_TRUE(has(out, "Bad command line format\n")) << out;
  EXPECT_TRUE(has(out, "Total cases: 2. Successful cases: 1. Failure cases: 1.\n\n b: 2 > s x -> False.\n")) << out;
  test_shell_c good;
  EXPECT_TRUE(has(run(good, "l\nsummary\n"), " b: All OK\nTotal cases: 1."));
}

TEST_F(zkshell, ASummaryFileGetsTheTimingAndTheConsoleNothing) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  test_shell_c shell;
  clock.advance(75'005);
  const std::string out = run(shell, "tst.fail\nsummary " + _root + "/sum.txt\n");
  EXPECT_EQ(ha_test::read_text(_root + "/sum.txt"),
            "Total cases: 1. Successful cases: 0. Failure cases: 1.\n\n b: 1 > tst.fail -> False.\nTime cost: 75.005\n\n");
  EXPECT_FALSE(has(out, "Total cases")) << out;
}

TEST_F(zkshell, FlagRulesOfDerivedCommands) {
  test_shell_c shell;
  shell.output().set_active(multi_ascii_write_c::console_name, false);
  const std::string out = _root + "/flags.txt";
  ASSERT_TRUE(shell.output().add_file_sink(out.c_str()));
  std::string bad;
  char flag = 'x';
  shell.parser().reader().set_text("cmd 1");
  ASSERT_TRUE(shell.parser().parse(bad));
  EXPECT_FALSE(shell.check_single_flag(flag, true, 'a', 'b', 'c'));
  EXPECT_TRUE(shell.check_single_flag(flag, false, 'a', 'b', 'c'));
  EXPECT_EQ(flag, 0);
  shell.parser().reader().set_text("cmd -a -c");
  ASSERT_TRUE(shell.parser().parse(bad));
  EXPECT_FALSE(shell.check_single_flag(flag, false, 'a', 'b', 'c'));
  EXPECT_FALSE(shell.check_either_flag(flag, true, 'a', 'c'));
  EXPECT_TRUE(shell.check_either_flag(flag, true, 'a', 'b'));
  EXPECT_EQ(flag, 'a');
  shell.output().find_sink(out.c_str());
  shell.output().remove_current_sink();
  EXPECT_EQ(ha_test::read_text(out),
            "Either flag a or b or c must be set\nOnly single flag a, b or c might be set\n"
            "Flags a and c unable to be set both\n");
}

TEST_F(zkshell, BatchFilesSkipCommentsAndBlankLinesAndQuitEnds) {
  ha_test::write_text(_root + "/b.txt", "# a comment\n\n   \n  # another\ntst.ok\nq\ntst.fail\n");
  ASSERT_EQ(::symlink((_root + "/b.txt").c_str(), (_root + "/link.txt").c_str()), 0);
  test_shell_c shell;
  const std::string out = run(shell, "b " + _root + "/link.txt\nb " + _root + "/b.txt\ntst.fail\n");
  EXPECT_TRUE(has(out, "Unable to open Batch file " + _root + "/link.txt\n")) << out;  // never through a link
  EXPECT_EQ(shell.quit_work, 1);
  ASSERT_EQ(shell.results().size(), 3u) << out;  // the batch's own line, then its commands
  EXPECT_EQ(shell.results()[1].line, "tst.ok");
  EXPECT_EQ(shell.results()[2].line, "q");
  EXPECT_FALSE(has(out, "a comment")) << out;
}
