/*
 * Feeds configuration text and files to the parser and compares the resulting masks, dumps and
 * error texts. A parser keeps its rules between parse calls, so later steps in a test build on
 * earlier ones, while cases that need the defaults take a new object. The expected masks combine
 * rank bits: trace 1, fatal 2, error 4, warning 8, log 16, note 32, var 64, debug 128 and qa 512.
 */
#include <gtest/gtest.h>

#include <string>

#include "config_parser.h"
#include "test_support.h"

namespace {

// The two members are independent: err can hold a message while ok is true, because some faulty
// lines are reported without being counted as errors.
struct parsed_s {
  bool ok;
  std::string err;
};

parsed_s parse(config_parser_c& c, const char* text) {
  tr_stream_c err;
  bool ok = c.read_text(text, err);
  // The text is copied into the std::string member before the local stream is destroyed.
  return {ok, err.c_str()};
}

std::string names(config_parser_c& c, unsigned mask) {
  tr_stream_c out;
  c.write_names(out, mask, 0);
  return out.c_str();
}

}  // namespace

TEST(ConfigParser, DefaultsAndDump) {
  config_parser_c c;
  // 14 is fatal, error and warning together (2 + 4 + 8), the mask of a site that no rule touches.
  EXPECT_EQ(c.site_mask("main", "x.cpp"), 14u);
  EXPECT_EQ(c.verbose_mask(), 0u);
  EXPECT_EQ(c.debugger_mask(), 0xFFFFFFFFu);
  tr_stream_c dump;
  c.dump(dump);
  // The whole dump is compared, so the keyword spelling, the order of the sections and the blank
  // lines are all part of the expected format.
  EXPECT_EQ(std::string(dump.c_str()),
            "\n# Config filename \"None\"\n\n"
            "#AditionalRanks Absent\n\n"
            "PrintTime True\nLogFileSize 5242880\nLogNumberOfFilesToKeep 5\nLogDirectoryName \n"
            "AddPIDtoLogFilename False\nPrintFile False\nPrintFunction True\nPrintLine False\n"
            "KeepStack False\nDoIndentation False\n"
            "PrintOnScreen False\nPrintToDebugVew True\n"
            "\nDefaultLoggingRank fatal +error +warning \n"
            "\n#ModuleContent Absent\n\n#File Absent\n\n#Class Absent\n\n#Function Absent\n"
            "\n# Threads Configuration is Absent\n");
}

TEST(ConfigParser, RulePrecedence) {
  config_parser_c c;
  // A rank with a sign is relative and adjusts the mask it meets; one without a sign is absolute
  // and replaces it. The rules are chosen so that both kinds meet at several levels.
  parsed_s p = parse(c,
                     "File *.cpp +debug\n"
                     "File util.cpp -debug\n"
                     "Function main debug\n"
                     "Class ns +note\n"
                     "Class abs var\n"
                     "Function abs::g +trace\n"
                     "ModuleContent mod m*.c\n"
                     "ModuleRank mod log\n"
                     "File mx.c +qa\n");
  ASSERT_TRUE(p.ok) << p.err;
  ASSERT_EQ(p.err, "");
  // The results can be read as module, file, class and function applied in that order. For
  // "abs::g" in x.cpp, 14 gains 128 from the file pattern, the class replaces that with 64, and
  // the function adds 1, which makes 65.
  struct {
    const char* function;
    const char* file;
    unsigned mask;
  } cases[] = {
      {"f", "util.cpp", 14},                 // the plain name is tried before the pattern
      {"f", "x.cpp", 14 | 128},              // the pattern adds debug
      {"main", "util.cpp", 128},             // an absolute function rule decides alone
      {"main", "x.cpp", 128},
      {"ns::f", "y.h", 14 | 32},             // class part of "ns::f" and of "ns:f" is "ns"
      {"ns:f", "y.h", 14 | 32},
      {"a:f", "y.h", 14},                    // last colon at position 1: no class part
      {"nsf", "y.h", 14},
      {"abs::g", "x.cpp", 64 | 1},           // absolute class, then the relative function rule
      {"abs::h", "util.cpp", 64},            // the class outranks the file rules
      {"f", "mz.c", 16},                     // absolute module
      {"f", "mx.c", 16 | 512},               // relative file rule on top of the module
      {nullptr, nullptr, 14},
  };
  // Null names match no rule and keep the default mask; the message prints "-" for them because a
  // null string must not be streamed.
  for (auto& k : cases)
    EXPECT_EQ(c.site_mask(k.function, k.file), k.mask)
        << (k.function ? k.function : "-") << " " << (k.file ? k.file : "-");
}

TEST(ConfigParser, RankMerging) {
  config_parser_c c;
  // Both lines name the same file, so the second is merged into the first rule: its +note cancels
  // the earlier -note, while +debug stays in force.
  ASSERT_TRUE(parse(c, "File a.cpp +debug -note\nFile a.cpp +note -warning\n").ok);
  // 14 with 128 and 32 added is 174; taking out warning (8) leaves 166.
  EXPECT_EQ(c.site_mask("f", "a.cpp"), (14u | 128 | 32) & ~8u);
  // An absolute new rank replaces a relative one.
  ASSERT_TRUE(parse(c, "File a.cpp log\n").ok);
  EXPECT_EQ(c.site_mask("f", "a.cpp"), 16u);
  // A relative rank on an absolute rule changes only its plus mask.
  ASSERT_TRUE(parse(c, "File a.cpp +qa -log\n").ok);
  // The rule holds 16 at this point. Adding 512 and taking away 16 leaves 512, and the rule stays
  // absolute, so the default 14 does not come back.
  EXPECT_EQ(c.site_mask("f", "a.cpp"), 512u);
}

TEST(ConfigParser, UserRanks) {
  config_parser_c c;
  ASSERT_TRUE(parse(c, "AditionalRanks alpha beta\nFunction f +beta\n").ok);
  // User ranks take bits from 14 upwards in the order they are listed, and an unknown name yields
  // 0 rather than an error.
  EXPECT_EQ(c.user_rank_bit("alpha"), 1u << 14);
  EXPECT_EQ(c.user_rank_bit("beta"), 1u << 15);
  EXPECT_EQ(c.user_rank_bit("gamma"), 0u);
  EXPECT_EQ(c.site_mask("f", "x.cpp"), 14u | (1u << 15));
  // The first name is written without a sign and the following ones with "+", each followed by a
  // blank.
  EXPECT_EQ(names(c, 14u | (1u << 15)), "fatal +error +warning +beta ");

  // Removing a rank moves the bits of the ranks after it.
  ASSERT_TRUE(parse(c, "AditionalRanks -alpha +beta gamma\n").ok);
  // alpha is gone, so beta drops from bit 15 to bit 14 and gamma takes the freed bit 15.
  EXPECT_EQ(c.user_rank_bit("alpha"), 0u);
  EXPECT_EQ(c.user_rank_bit("beta"), 1u << 14);
  EXPECT_EQ(c.user_rank_bit("gamma"), 1u << 15);

  // At most 18; the rest of the line is not read.
  std::string many = "AditionalRanks";
  // beta and gamma are still registered, so r0 to r15 fill the table at 18 and r16 is the first
  // one refused. r15 therefore lands on bit 31, the highest in the mask.
  for (int i = 0; i < 17; ++i) many += " r" + std::to_string(i);
  many += " last after\n";
  parsed_s p = parse(c, many.c_str());
  // A full table is reported in the error text but does not make the read fail.
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(c.user_ranks().num(), 18u);
  EXPECT_EQ(c.user_rank_bit("r15"), 1u << 31);
  EXPECT_EQ(c.user_rank_bit("after"), 0u);
  EXPECT_NE(p.err.find("\t Unable to add RegistredRank \"r16\", maximum=18 has been reached\n"),
            std::string::npos)
      << p.err;
}

TEST(ConfigParser, DefaultRankVerboseAndWarnings) {
  config_parser_c c;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(parse(c, "DefaultLoggingRank debug -trace\n").ok);
  std::string warn = testing::internal::GetCapturedStderr();
  // The unsigned debug replaces the old default, and the -trace part draws only a warning. That
  // warning goes to stderr, which is why it is captured there and not looked for in the parser's
  // error stream.
  EXPECT_EQ(c.default_rank(), 128u);
  EXPECT_EQ(warn,
            "Warning! Entries for removal are meaningless in the line:\n"
            "\"DefaultLoggingRank debug -trace\"\n");

  testing::internal::CaptureStderr();
  ASSERT_TRUE(parse(c, "DefaultDebugLevel +note -note\n").ok);
  warn = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warn,
            "Warning! Inconsistent logging rank line, the same ranks are found for addition and "
            "removal\n");
  // With the same rank on both sides the addition wins: note (32) joins the 128 left by the
  // previous line.
  EXPECT_EQ(c.default_rank(), 128u | 32u);

  // On and True start from all ones, Off and False from 0, and the signed ranks then adjust that
  // start: "Verbose On -debug" clears only bit 128. A rank without a sign stands alone, and a
  // trailing caret and M are ignored.
  struct {
    const char* line;
    unsigned verbose;
  } cases[] = {{"Verbose On -debug", ~128u},  {"PrintOnScreen off", 0u},
               {"Verbose True", ~0u},         {"Verbose False +error", 4u},
               {"Verbose warning^M", 8u},     {"Verbose ON", ~0u}};
  for (auto& k : cases) {
    // The parser is shared by all cases, so each line must replace the mask left by the one before
    // instead of adding to it.
    ASSERT_TRUE(parse(c, k.line).ok) << k.line;
    EXPECT_EQ(c.verbose_mask(), k.verbose) << k.line;
  }
  ASSERT_TRUE(parse(c, "PrintToDebugVew Off +fatal").ok);
  EXPECT_EQ(c.debugger_mask(), 2u);
}

TEST(ConfigParser, ThreadRules) {
  config_parser_c c;
  ASSERT_TRUE(parse(c, "ThreadByName A True\nThreadByName A on\nThreadByName W* True\n").ok);
  // Three lines give two rules, because the second line for A repeats the first; "on" and "True"
  // mean the same.
  EXPECT_EQ(c.thread_rules().num(), 2u);
  // The other include flag replaces every earlier rule.
  ASSERT_TRUE(parse(c, "ThreadByName B False\n").ok);
  // This has to stop the test on failure, since the next lines dereference the first rule.
  ASSERT_EQ(c.thread_rules().num(), 1u);
  auto* only = static_cast<const config_parser_c::thread_rank_c*>(c.thread_rules().first());
  EXPECT_STREQ(only->name, "B");
  EXPECT_FALSE(only->relative);

  ASSERT_TRUE(parse(c, "ThreadResume\nThreadBySysID 1234 True\nThreadByApplID 7 True\n").ok);
  tr_stream_c dump;
  c.dump(dump);
  std::string d = dump.c_str();
  // The dump lists the application id before the system id, although the lines were read the other
  // way round.
  EXPECT_NE(d.find("\nThreadByApplID 7 Include\nThreadBySysID 1234 Include\n"), std::string::npos)
      << d;
  ASSERT_TRUE(parse(c, "ThreadResumeAll\n").ok);
  EXPECT_EQ(c.thread_rules().num(), 0u);
}

TEST(ConfigParser, LineErrors) {
  // Only counted errors make the read return false and add the closing summary; for the others the
  // text reports the line and reading still succeeds.
  struct {
    const char* line;
    const char* text;  // appended after the quoted line
    bool counted;
  } cases[] = {
      {"Bogus 1", " bad keyword \"Bogus\" is provided\n", false},
      {"PrintTime maybe", "\t valid Boolean key must be provided\n", false},
      {"KeepStack", "\t valid Boolean key must be provided\n", false},
      {"LogDirectoryName", "\t valid Boolean key must be provided\n", false},
      {"LogFileSize big", "\t no valid log_file_size is provided\n", true},
      {"LogFileSize 99999999999", "\t no valid log_file_size is provided\n", true},
      {"LogNumberOfFilesToKeep x", "\t no valid numver of log_files_to_keep is provided\n", true},
      {"ModuleContent", "\t empty module content line is provided\n", false},
      {"ModuleContent m", "\t empty module \"m\" is provided\n", false},
      {"File", "\t empty File content line is provide\n", false},
      {"Function", "\t empty Function content line is provide\n", false},
      {"ThreadByName", "\t valid thread name must be provided\n", false},
      {"ThreadByName A", "\t valid Boolean key must be provided\n", false},
      {"ThreadBySysID 0 True", "\t valid ID value must be provided\n", false},
      {"ThreadByApplID x True", "\t valid ID value must be provided\n", false},
      {"File a.cpp +nolevel", "", true},
      {"DefaultLoggingRank debug bogus", "", true},
      {"Verbose", "", true},
      {"PrintToDebugVew +bogus", "", true},
      {"ClenAll", "", true},
  };
  for (auto& k : cases) {
    // A new parser for each case keeps the error count and the rules of one line out of the next.
    config_parser_c c;
    parsed_s p = parse(c, k.line);
    std::string expected = std::string("Error in config data line \"") + k.line + "\"\n" + k.text;
    // The summary ends with CR LF, unlike the lines before it, which end with a bare LF.
    if (k.counted)
      expected += std::string("Incomplete result. 1 error is found during parsing of output string \"") +
                  k.line + "\"\r\n";
    EXPECT_EQ(p.err, expected) << k.line;
    EXPECT_EQ(p.ok, !k.counted) << k.line;
  }
  // A line in error changes nothing.
  config_parser_c c;
  parse(c, "File a.cpp +debug +bogus\nDefaultLoggingRank all +bogus\n");
  // The mask would be 142 if the valid +debug had been kept; one unknown rank discards the whole
  // line.
  EXPECT_EQ(c.site_mask("f", "a.cpp"), 14u);
}

TEST(ConfigParser, FileLoading) {
  std::string dir = tlog_test::make_temp_dir();
  std::string path = dir + "/p.tlog";
  const char text[] =
      "# comment\r\n   \r\nLogFileSize lots\r\nLogNumberOfFilesToKeep 3\n"
      "PrintLine on\nRefreshTime 10\nFile a.cpp +debug\0Function f debug\n";
  // The explicit length keeps the embedded NUL and what follows it, and drops only the literal's
  // own terminator. Building the string from the pointer alone would cut it at the NUL and leave
  // nothing to test.
  tlog_test::write_file(path, std::string(text, sizeof(text) - 1));
  config_parser_c c;
  tr_stream_c err;
  bool opened = false;
  // The result is false because of one counted error, while opened is true, so a caller can tell a
  // faulty file from one that could not be read.
  EXPECT_FALSE(c.read_file(path.c_str(), err, &opened));
  EXPECT_TRUE(opened);
  EXPECT_EQ(std::string(err.c_str()),
            "Error in config data line \"LogFileSize lots\"\n\t no valid log_file_size is provided\n"
            "Incomplete result. 1 error is found during parsing of zktrace config file " + path +
                "\r\n");
  // The lines after the faulty one are still applied, and the log size keeps its default of
  // 5242880.
  EXPECT_EQ(c.files_to_keep(), 3u);
  EXPECT_TRUE(c.print_line());
  EXPECT_EQ(c.log_file_size(), 5242880u);
  EXPECT_EQ(c.site_mask("g", "a.cpp"), 142u);
  EXPECT_EQ(c.site_mask("f", "a.cpp"), 142u);  // reading stopped at the NUL
  EXPECT_STREQ(c.file_name(), path.c_str());

  tlog_test::write_file(path, "Unknown thing\n");
  config_parser_c u;
  err.clear();
  EXPECT_TRUE(u.read_file(path.c_str(), err, &opened));
  EXPECT_EQ(std::string(err.c_str()),
            "Error in config data line \"Unknown thing\"\n bad keyword \"Unknown\" is provided\n");

  // An empty file is reported just like a missing one; the null entry stands for a file that is
  // never created.
  for (const char* content : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    std::string name = dir + (content ? "/empty.tlog" : "/missing.tlog");
    if (content) tlog_test::write_file(name, content);
    config_parser_c m;
    err.clear();
    EXPECT_FALSE(m.read_file(name.c_str(), err, &opened));
    // opened was set to true by an earlier read, so the failing read has to write false itself.
    EXPECT_FALSE(opened);
    EXPECT_EQ(std::string(err.c_str()), "Unable to open zktrace configuration file " + name + "\r\n");
  }
  tlog_test::remove_tree(dir);
}

TEST(ConfigParser, TwoCountedErrorsInText) {
  config_parser_c c;
  // The second line has no line end, which shows that the last line is read without one, and two
  // errors switch the summary to its plural wording.
  parsed_s p = parse(c, "ClenAll\nLogFileSize -1");
  EXPECT_FALSE(p.ok);
  EXPECT_NE(p.err.find("Incomplete result. 2 errors are found during parsing of output string "
                       "\"ClenAll\nLogFileSize -1\"\r\n"),
            std::string::npos);
}

TEST(ConfigParser, DumpOfRules) {
  config_parser_c c;
  // A.CPP repeats a.cpp in another case and is missing from the expected dump, so module file
  // names are compared without regard to case.
  ASSERT_TRUE(parse(c,
                    "AditionalRanks alpha\nModuleContent net a.cpp *.h A.CPP\nModuleRank net +alpha\n"
                    "File b.cpp debug\nClass k_c +note -trace\nVerbose error\n")
                  .ok);
  tr_stream_c dump;
  c.dump(dump);
  std::string d = dump.c_str();
  // Added and removed ranks form two lists, each followed by a blank, which explains the double
  // blanks in the fragments.
  for (const char* fragment :
       {"AditionalRanks alpha\n", "\nPrintOnScreen error \n",
        "\nModuleContent net  a.cpp *.h\nModuleRank net +alpha  \n", "\nFile b.cpp debug  \n",
        "\nClass k_c +note  -trace \n", "\n#Function Absent\n"})
    EXPECT_NE(d.find(fragment), std::string::npos) << fragment << "\n---\n" << d;
}

TEST(ConfigParser, PatternNames) {
  // A plain word, alone or with a source extension such as .cpp or .H, is a literal name. Other
  // characters make it a pattern even without a wildcard, as "ns::f" and "a.txt" show.
  struct {
    const char* name;
    bool pattern;
  } cases[] = {{"util.cpp", false}, {"x.H", false},  {"main", false}, {"a_b1", false},
               {"*.cpp", true},     {"ns::f", true}, {"a.txt", true}, {"a.cpp.bak", true}};
  for (auto& k : cases) EXPECT_EQ(config_parser_c::is_pattern(k.name), k.pattern) << k.name;
  // The lookup expects a single rank bit; 3 has two bits set and so has no name.
  EXPECT_STREQ(config_parser_c::level_name(256), "development");
  EXPECT_STREQ(config_parser_c::level_name(1024), "user1");
  EXPECT_STREQ(config_parser_c::level_name(3), "UNKNOWN");
}
