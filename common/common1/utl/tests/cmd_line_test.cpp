/*
 * Runs cmdl_parser_c over short argument lists and compares the letters, options, port and
 * messages it yields, then does the same for the process-wide parser behind the cmdl_ functions.
 * args_c holds the argument texts, and describe flattens the options into one string so that a
 * whole parse is compared at once. The process-wide parser is shared state: cmdl_init creates it,
 * cmdl_add_arguments extends it and cmdl_done drops it, so a test that starts it must also end it.
 */
#include "utl/cmd_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "utl/config.h"

namespace {
// Keeps the argument texts alive for a parser that reads the caller's vector.
class args_c {
 public:
  args_c(std::initializer_list<const char*> list) {
    for (const char* a : list) _texts.push_back(a);
    // Pointers are taken only after the last text is in: growing _texts moves its strings, and a
    // short string may keep its characters inside itself, so an earlier pointer could dangle.
    for (std::string& t : _texts) _argv.push_back(t.data());
  }
  uint64_t argc() const { return _argv.size(); }
  char** argv() { return _argv.data(); }

 private:
  std::vector<std::string> _texts;
  std::vector<char*> _argv;
};

std::string describe(cmdl_parser_c& p) {
  std::string out;
  ptr_list_iterator_c it(&p.options());
  for (const void* e = it.first(); e; e = it.next()) {
    cfg_value_c* v = const_cast<cfg_value_c*>(static_cast<const cfg_value_c*>(e));
    out += std::string(v->name()) + ":";
    if (v->current_string()) {
      // current_string already gives the first text, and next_string returns false once it has
      // passed the last, so the body must run before the step.
      do out += std::string(v->current_string()) + ",";
      while (v->next_string());
    }
    out += ";";
  }
  return out;
}
}  // namespace

TEST(CmdLine, ParseRules) {
  struct case_s {
    std::initializer_list<const char*> args;
    const char* letters;
    // Expected describe output. A repeated -p adds a string to one entry, and a flag with no
    // value, such as -h, has a letter but no entry.
    const char* options;
    // Taken from the first -p value: 1 for -p 1 -p 2, and 0 where the number does not fit, as with
    // -5 and 70000.
    unsigned short port;
  } cases[] = {
      {{"prog", "-p", "25000", "-c", "my.cfg"}, "pc", "p:25000,;c:my.cfg,;", 25000},
      {{"prog", "-h"}, "h", "", 0},
      {{"prog", "-p", "1", "-p", "2"}, "p", "p:1,2,;", 1},
      {{"prog", "value", "-x"}, "x", "", 0},
      {{"prog", "-xyz", "5"}, "", "", 0},
      {{"prog", "-xyz", "5", "-q", "6"}, "q", "q:6,;", 0},
      {{"prog", "-p", "-5"}, "p", "p:-5,;", 0},
      {{"prog", "-p", "70000"}, "p", "p:70000,;", 0},
      {{"prog", "-a", "1", "-", "7"}, "a", "a:1,;", 0},
      {{"prog", "-P", "1", "-p", "2"}, "Pp", "P:1,;p:2,;", 2},
      {{"prog", "--x", "1"}, "", "", 0},
      {{"prog"}, "", "", 0},
  };
  for (const case_s& c : cases) {
    args_c args(c.args);
    cmdl_parser_c p(args.argc(), args.argv());
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    EXPECT_STREQ(p.program_name().c_str(), "prog") << shown;
    EXPECT_STREQ(p.letters().c_str(), c.letters) << shown;
    EXPECT_EQ(describe(p), c.options) << shown;
    EXPECT_EQ(p.port(), c.port) << shown;
    // Letter 0 asks for any letter at all, so prog -xyz 5 gives false.
    EXPECT_EQ(p.has_option(0), *c.letters != 0) << shown;
  }
}

TEST(CmdLine, ReadyFieldsAndFlags) {
  args_c args{"prog", "-s", "install", "-m", "-d", "-h",   "-t",
              "T1",   "T2", "-r",      "R",  "-c", "a.cfg"};
  cmdl_parser_c p(args.argc(), args.argv());
  EXPECT_TRUE(p.flag_s() && p.flag_m() && p.flag_d() && p.flag_h());
  EXPECT_STREQ(p.t_text().c_str(), "T1");
  EXPECT_STREQ(p.r_text().c_str(), "R");
  EXPECT_STREQ(p.cfg_path().c_str(), "a.cfg");
  EXPECT_TRUE(p.has_option('m'));
  EXPECT_FALSE(p.has_option('x'));
  EXPECT_EQ(describe(p), "s:install,;t:T1,T2,;r:R,;c:a.cfg,;");
  // The set must cover each letter given: without t, r and c the result is 0.
  EXPECT_EQ(p.check_letters("smdhtrc"), 1);
  EXPECT_EQ(p.check_letters("smdh"), 0);
}

TEST(CmdLine, FullFormReportsAndKeepsRepeats) {
  args_c args{"prog", "stray", "-", "-long", "-p", "1", "-p", "2"};
  utl_stream_c errors;
  cmdl_parser_c p(args.argc(), args.argv(), &errors, true, true);
  EXPECT_STREQ(errors.c_str(),
               "\nBad CMD format, unnamed argv[1]: << stray"
               "\nBad CMD format argv[2]: << -"
               "\nBadly CMD formatted flag argv[3]: << -long");
  EXPECT_EQ(describe(p), "p:1,;p:2,;");
  EXPECT_EQ(p.port(), 2);  // the last entry's text is set last
}

TEST(CmdLine, ProcessWideParser) {
  EXPECT_EQ(cmdl_count(), 0u);
  EXPECT_EQ(cmdl_argument(0), nullptr);
  EXPECT_FALSE(cmdl_has_option(0));
  EXPECT_STREQ(cmdl_program_name(), "");
  EXPECT_EQ(cmdl_cfg_path(), nullptr);
  EXPECT_EQ(cmdl_port(), 0);
  EXPECT_FALSE(cmdl_flag_h());
  EXPECT_EQ(cmdl_option_count(), 0u);
  EXPECT_EQ(cmdl_find_option('p'), nullptr);
  const char* more[] = {"-c", "other.cfg"};
  EXPECT_FALSE(cmdl_add_arguments(2, more));

  args_c args{"prog", "-p", "25000", "-c", "my.cfg", "-h"};
  ASSERT_TRUE(cmdl_init(args.argc(), args.argv()));
  args_c ignored{"other", "-p", "1"};
  ASSERT_TRUE(cmdl_init(ignored.argc(), ignored.argv()));  // the first parser stays
  EXPECT_EQ(cmdl_port(), 25000);
  EXPECT_STREQ(cmdl_program_name(), "prog");
  EXPECT_STREQ(cmdl_cfg_path(), "my.cfg");
  EXPECT_EQ(cmdl_t_text(), nullptr);
  EXPECT_TRUE(cmdl_flag_h());
  EXPECT_EQ(cmdl_count(), 6u);
  EXPECT_STREQ(cmdl_argument(5), "-h");
  EXPECT_EQ(cmdl_argument(6), nullptr);
  EXPECT_EQ(cmdl_option_count(), 2u);
  EXPECT_STREQ(cmdl_option_at(1)->name(), "c");
  EXPECT_EQ(cmdl_option_at(2), nullptr);

  EXPECT_FALSE(cmdl_add_arguments(0, more));
  ASSERT_TRUE(cmdl_add_arguments(2, more));
  EXPECT_EQ(cmdl_count(), 8u);
  EXPECT_STREQ(cmdl_argument(7), "other.cfg");
  EXPECT_STREQ(cmdl_cfg_path(), "my.cfg");
  cfg_value_c* c = cmdl_find_option('c');
  ASSERT_NE(c, nullptr);
  // The added other.cfg joined the existing c entry, while cmdl_cfg_path above still gives the
  // first value.
  EXPECT_EQ(c->value_count(), 2u);
  ptr_list_c found;
  cmdl_collect_options('c', found);
  EXPECT_EQ(found.num(), 1u);
  EXPECT_EQ(found.first(), c);
  cmdl_done();
  EXPECT_EQ(cmdl_count(), 0u);
}

TEST(CmdLineDeathTest, VersionRequestEnds) {
  args_c args{"prog", "-v"};
  EXPECT_EXIT(
      {
        if (!freopen("/dev/null", "r", stdin)) _exit(3);
        cmdl_parser_c p(args.argc(), args.argv());
        _exit(2);
      },
      testing::ExitedWithCode(0), "");
  // With these arguments the parser records v and returns instead of ending the process.
  cmdl_parser_c quiet(args.argc(), args.argv(), nullptr, true, false);
  EXPECT_TRUE(quiet.has_option('v'));
}
