/*
 * Exercises cfg_file_c from text to typed value: a test typically writes a small file into a
 * scratch program directory, reads it with read_this and checks entries, groups, error texts and
 * trace messages. Living cfg_file_c objects are also searched by cfg_find_value, cfg_get_int and
 * cfg_get_bool, in order of construction, so a file left alive would affect other lookups. The
 * program path, environment variables, the process-wide command line and the cached settings are
 * shared by the whole process, so the tests that change them restore or reset them.
 */
#include "utl/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mtk/mix.h"
#include "tlog/zktr_api.h"
#include "utl/cmd_line.h"
#include "trace_capture_scope.h"
#include "remove_tree.h"

namespace {
// A scratch program directory: the program is "prog" in it while the fixture lives.
class program_dir_c {
 public:
  // mkdtemp writes the final name over the Xs, so pattern is a local array and not a pointer to a
  // literal. The old program path is saved before set_program replaces it.
  program_dir_c() {
    char pattern[] = "/tmp/cfg_test_XXXXXX";
    dir = mkdtemp(pattern);
    std::string old_dir = mix_n::get_exe_dir() ? mix_n::get_exe_dir() : "";
    std::string old_name = mix_n::get_exe_name() ? mix_n::get_exe_name() : "";
    _old = old_dir + "/" + old_name;
    set_program(dir + "/prog");
  }
  ~program_dir_c() {
    // The old path goes back before the directory disappears. ASSERT macros cannot be used in a
    // destructor, so a failed removal is reported with ADD_FAILURE.
    set_program(_old);
    if (!ha_test::remove_tree(dir)) ADD_FAILURE() << dir;
  }
  std::string write(const std::string& name, const std::string& content) const {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string read(const std::string& name) const {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir;

 private:
  static void set_program(const std::string& path) {
    // Copies each char into one char16_t without decoding, which is right for ASCII paths such as
    // the scratch one.
    std::u16string wide(path.begin(), path.end());
    mix_n::reset_exe_dir(wide.c_str());
  }
  std::string _old;
};

// Collects the strings from the current one on and, by stepping past the last, leaves the entry
// back at its first. A null entry gives an empty list, so a missing key compares equal to {}.
std::vector<std::string> strings_of(cfg_value_c* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->current_string()) {
    do out.push_back(v->current_string());
    while (v->next_string());
  }
  return out;
}

typedef std::vector<std::string> strings_t;
}  // namespace

TEST(CfgFile, KeyLines) {
  struct case_s {
    const char* line;
    const char* key;
    // Empty means the line must leave no entry at all: E = has no value and NoSign 5 has no equals
    // sign, yet read_this still succeeds for both. In the Q row the bare (null) stays as text
    // while the quoted one becomes an empty string.
    strings_t strings;
  } cases[] = {
      {"Port=25000", "Port", {"25000"}},
      {"Port = 25000", "port", {"25000"}},
      {"Port  =  25000", "PORT", {"25000"}},
      {"a=b=c", "a", {"b=c"}},
      {"K = one two \"a b\"", "K", {"one", "two", "a b"}},
      {"Q = \"say \\\"hi\\\"\" (null) \"(null)\"", "Q", {"say \"hi\"", "(null)", ""}},
      {"  X = 1^M", "X", {"1"}},
      {"E =", "E", {}},
      {"NoSign 5", "NoSign", {}},
  };
  program_dir_c prog;
  for (const case_s& c : cases) {
    std::string path = prog.write("k.cfg", std::string(c.line) + "\n");
    cfg_file_c cfg;
    ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true)) << c.line;
    cfg_value_c* v = cfg.find_value(c.key, nullptr);
    if (c.strings.empty()) {
      EXPECT_EQ(v, nullptr) << c.line;
      EXPECT_EQ(cfg.first_value(), nullptr) << c.line;
    } else {
      EXPECT_EQ(strings_of(v), c.strings) << c.line;
    }
  }
}

TEST(CfgFile, FirstDefinitionCounts) {
  program_dir_c prog;
  std::string path = prog.write("a.cfg", "# comment\nA = 1\n\nA = 2\n");
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true));
  cfg_value_c* v = cfg.find_value("A", nullptr);
  // Both lines feed one entry: its strings are 1 and 2 in file order, and the number getter
  // converts the first.
  EXPECT_EQ(strings_of(v), (strings_t{"1", "2"}));
  EXPECT_EQ(v->as_int(), 1);
}

// A setting read once keeps its first value whatever the files do, until the
// settings are forgotten; then its next use reads the files of that moment.
TEST(CfgFile, ASettingIsReadOnceUntilTheSettingsAreForgotten) {
  static int reads = 0;
  // Both statics outlive one run of the test, so the counter is set to 0 and the settings are
  // forgotten before the first check.
  reads = 0;
  static cfg_setting_ct<int> limit([] {
    ++reads;
    return cfg_get_int("SettingLimit", 7);
  });
  cfg_forget_settings();
  EXPECT_EQ(limit.get(), 7);
  // The object joins the lookup while it lives, yet limit keeps the cached 7 until the settings
  // are forgotten.
  auto cfg = std::make_unique<cfg_file_c>();
  cfg->add_value("SettingLimit", 12);
  EXPECT_EQ(limit.get(), 7);
  cfg_forget_settings();
  EXPECT_EQ(limit.get(), 12);
  // Destroying the file takes its value out of the lookup, but the cached 12 stays. Only the first
  // get after a forget runs the lambda, which makes two reads so far.
  cfg.reset();
  EXPECT_EQ(limit.get(), 12);
  EXPECT_EQ(reads, 2);
  cfg_forget_settings();
  EXPECT_EQ(limit.get(), 7);
  EXPECT_EQ(reads, 3);
}

TEST(CfgFile, Getters) {
  struct case_s {
    const char* text;  // null: an entry without strings
    // Selects the as_ function in the switch below, from 0 for as_ushort to 9 for as_bool.
    int getter;
    // A double holds each of these results exactly, the largest being 4294967295. A failed
    // conversion gives 0, except that as_double keeps the part it could read: 2.5x gives 2.5
    // together with an error.
    double result;
    const char* error;
  } cases[] = {
      {"25000", 0, 25000, ""},
      {"70000", 0, 0, "Unable to convert \"70000\" to unsigned short, input value is too big"},
      {"-1", 0, 0, "Unable to convert \"-1\" to unsigned short, input value is too big"},
      {"abc", 0, 0, "Unable to convert \"abc\" to unsigned short"},
      {nullptr, 0, 0, "Unable to convert \"Undefined Value\" to unsigned short"},
      {"2147483647", 1, 2147483647.0, ""},
      {"2147483648", 1, 0, "Unable to convert \"2147483648\" to int, input value is too big"},
      {"1K", 1, 1024, ""},
      {"-1", 2, 0, "Unable to convert \"-1\" to unsigned int, input value is too big"},
      {"4294967295", 2, 4294967295.0, ""},
      {"-32768", 3, -32768, ""},
      {"32768", 3, 0, "Unable to convert \"32768\" to short, input value is too big"},
      {"-2147483649", 4, 0, "Unable to convert \"-2147483649\" to long, input value is too big"},
      {"4294967296", 5, 0,
       "Unable to convert \"4294967296\" to unsigned long, input value is too big"},
      {"-5", 6, -5, ""},
      {"x", 6, 0, "Unable to convert \"x\" to int64"},
      {"-1", 7, 0, "Unable to convert negative \"-1\" to uint64"},
      {"x", 7, 0, "Unable to convert \"x\" to uint64"},
      {"2.5", 8, 2.5, ""},
      {"2.5x", 8, 2.5, "Unable to convert double \"2.5x\""},
      {"x", 8, 0, "Unable to convert double \"x\""},
      {"TRUE", 9, 1, ""},
      {"false", 9, 0, ""},
      {"yes", 9, 0, "Unable to convert to bool \"yes\""},
      {nullptr, 9, 0, "Unable to convert to bool \"Undefined Value\""},
  };
  for (const case_s& c : cases) {
    cfg_value_c v("k");
    // A null text adds no string, and the getters then report Undefined Value.
    v.add_string(c.text);
    // Put there to show that a getter replaces the old error: a successful row expects an empty
    // text.
    v.error() << "stale";
    double r = 0;
    switch (c.getter) {
      case 0:
        r = v.as_ushort();
        break;
      case 1:
        r = v.as_int();
        break;
      case 2:
        r = v.as_uint();
        break;
      case 3:
        r = v.as_short();
        break;
      case 4:
        r = v.as_long();
        break;
      case 5:
        r = v.as_ulong();
        break;
      case 6:
        r = static_cast<double>(v.as_int64());
        break;
      case 7:
        r = static_cast<double>(v.as_uint64());
        break;
      case 8:
        r = v.as_double();
        break;
      case 9:
        r = v.as_bool();
        break;
    }
    const char* shown = c.text ? c.text : "(none)";
    EXPECT_EQ(r, c.result) << shown << " getter " << c.getter;
    EXPECT_STREQ(v.error().c_str(), c.error) << shown << " getter " << c.getter;
  }
}

TEST(CfgFile, ValueStringsAndTypedAdds) {
  cfg_file_c cfg;
  cfg.add_value("n", 5);
  cfg.add_value("n", -7L);
  cfg.add_value("n", 2.5);
  cfg.add_value("n", true);
  cfg.add_value("n", static_cast<unsigned short>(65535));
  // Written as a subtraction because 9223372036854775808 does not fit long long, so the minimum
  // has no literal of its own.
  cfg.add_value("n", -9223372036854775807LL - 1);
  cfg.add_value("n", 18446744073709551615ULL);
  // A null text adds nothing but still returns the entry, and N finds n because names ignore case.
  cfg_value_c* v = cfg.add_value("N", static_cast<const char*>(nullptr));
  EXPECT_EQ(v, cfg.find_value("n"));
  EXPECT_EQ(strings_of(v), (strings_t{"5", "-7", "2.5", "True", "65535", "-9223372036854775808",
                                      "18446744073709551615"}));
  // Stepping past the last string wraps to the first.
  EXPECT_STREQ(v->current_string(), "5");
  long long i = 0;
  EXPECT_TRUE(v->try_int64(i));
  EXPECT_EQ(i, 5);
  // An empty name is kept as no name, so name() gives null.
  cfg_value_c empty("");
  EXPECT_EQ(empty.name(), nullptr);
  EXPECT_FALSE(empty.next_string());
}

TEST(CfgFile, IncludesAtTheHeadOnly) {
  program_dir_c prog;
  prog.write("other.cfg", "Port = 1\nFrom = other\n");
  prog.write("self.cfg", "include self.cfg\nS = 1\n");
  // Includes count only before the first key line, and the word may be in capitals: other.cfg is
  // read, but the include after Port = 2 is parsed as a key line without an equals sign, so S is
  // not defined.
  std::string main_path =
      prog.write("main.cfg", "# head\nINCLUDE other.cfg\nPort = 2\ninclude self.cfg\n");
  cfg_file_c cfg;
  utl_stream_c errors;
  ASSERT_TRUE(cfg.read_this(main_path.c_str(), &errors, true));
  // The included file is read first, so its definition counts.
  EXPECT_EQ(strings_of(cfg.find_value("Port")), (strings_t{"1", "2"}));
  EXPECT_EQ(cfg.find_value("S"), nullptr);
  EXPECT_STREQ(errors.c_str(), "\nCFGError, sign \"=\" is missing in line \"include self.cfg\"");

  // A file that includes itself is read once; a missing path is reported.
  cfg_file_c self;
  // The stream keeps its text from one read to the next, so it is emptied before another exact
  // comparison.
  errors.truncate(0);
  // A bare name is looked up in the program directory.
  ASSERT_TRUE(self.read_this("self.cfg", &errors, true));
  EXPECT_EQ(strings_of(self.find_value("S")), strings_t{"1"});
  std::string bad = prog.write("bad.cfg", "include\nK = v\n");
  errors.truncate(0);
  // The bad include line is reported but does not fail the read, and K after it is still stored.
  ASSERT_TRUE(self.read_this(bad.c_str(), &errors, true));
  EXPECT_EQ(errors.c_str(), "\nInvalid line \"include\" in CFG file " + bad);
  EXPECT_EQ(strings_of(self.find_value("K")), strings_t{"v"});
}

TEST(CfgFile, Groups) {
  program_dir_c prog;
  std::string path = prog.write(
      "g.cfg", "Top = True\ngroup Net extra\nPort = 1\nFlag = True\ngroup net\nPort = 2\n");
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true));
  EXPECT_EQ(strings_of(cfg_find_value("Port", nullptr)), strings_t{"1"});  // the first group holding it
  EXPECT_EQ(strings_of(cfg_find_value("Port", "NET")), strings_t{"1"});
  // Group names match without regard to case and the lookup stops at the first match, so the 2 in
  // the second group is not reached.
  EXPECT_EQ(strings_of(cfg.find_value("port", "net")), strings_t{"1"});
  EXPECT_TRUE(cfg_get_bool("Top", false));
  EXPECT_TRUE(cfg_get_bool("Flag", false));  // in a group too
  EXPECT_TRUE(cfg_get_bool("Missing", true));
  std::vector<std::string> names;
  for (cfg_file_group_c* g = cfg.first_group(); g; g = cfg.next_group()) {
    names.push_back(g->name());
    EXPECT_EQ(g->parent(), &cfg);
  }
  // The word after the group name is dropped, and a repeated name opens a second group that keeps
  // its own spelling.
  EXPECT_EQ(names, (strings_t{"Net", "net"}));
}

TEST(CfgFile, AnyGroupLookupTakesTheFirstInFileOrder) {
  program_dir_c prog;
  std::string path = prog.write("any.cfg",
                                "Top = 1\nFlag = False\ngroup A\nInA = a\nShared = fromA\nFlag = True\n"
                                "group B\nshared = fromB\nInB = True\n");
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true));
  struct row_s {
    const char* key;
    strings_t want;
  } rows[] = {
      {"Top", {"1"}},         // top level
      {"ina", {"a"}},         // only in the first group, any case
      {"InB", {"True"}},      // only in the last group
      {"SHARED", {"fromA"}},  // in two groups: the earlier one
      {"Flag", {"False"}},    // top level before a group
      {"Missing", {}},
  };
  for (const row_s& r : rows) {
    // The member searches one file and the free function the living files in turn; with cfg the
    // only one here, both must agree.
    EXPECT_EQ(strings_of(cfg.find_value_in_any_group(r.key)), r.want) << r.key;
    EXPECT_EQ(strings_of(cfg_find_value(r.key, nullptr)), r.want) << r.key;
  }
  EXPECT_EQ(cfg_find_value("InB", "A"), nullptr);  // a named group is searched alone
  EXPECT_TRUE(cfg_get_bool("InB", false));
  EXPECT_FALSE(cfg_get_bool("Flag", true));
  EXPECT_TRUE(cfg_get_bool("Missing", true));
  EXPECT_EQ(cfg_find_value(nullptr, nullptr), nullptr);
  // Numbers: the first hit converted, the default only when no file has the key.
  EXPECT_EQ(cfg_get_int("Top", 7), 1);
  EXPECT_EQ(cfg_get_int("Missing", 7), 7);
  // The key exists, so the failed conversion gives 0 and not the default 7.
  EXPECT_EQ(cfg_get_int("ina", 7), 0);  // "a" is no number
}

TEST(CfgFile, BadGroupLineGoesBackToTheHead) {
  program_dir_c prog;
  prog.write("inc.cfg", "Inc = 1\n");
  std::string path = prog.write("bg.cfg", "group A\nK = 1\ngroup\ninclude inc.cfg\nT = 2\n");
  {
    cfg_file_c cfg;
    utl_stream_c errors;
    ASSERT_TRUE(cfg.read_this(path.c_str(), &errors, true));
    EXPECT_STREQ(errors.c_str(), "\nInvalid line \"group\" in CFG file");
    // With an error stream the bare group line closes A, so the include after it works again and T
    // lands at the top level.
    EXPECT_EQ(strings_of(cfg.find_value("K", "A")), strings_t{"1"});
    EXPECT_EQ(strings_of(cfg.find_value("Inc")), strings_t{"1"});
    EXPECT_EQ(strings_of(cfg.find_value("T")), strings_t{"2"});
  }
  {
    // Without an error stream the line is a bad key line: the group goes on.
    cfg_file_c cfg;
    ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true));
    // T has joined A, and the include line inside the group was parsed as a key line, so Inc is
    // missing.
    EXPECT_EQ(strings_of(cfg.find_value("T", "A")), strings_t{"2"});
    EXPECT_EQ(cfg.find_value("Inc"), nullptr);
  }
}

TEST(CfgFile, References) {
  program_dir_c prog;
  setenv("CFG_TEST_HOME", "/env/home", 1);
  unsetenv("CFG_TEST_NONE");
  std::string path = prog.write("r.cfg",
                                "M = a b\n"
                                "HOME_DIR = /opt\n"
                                "group G\n"
                                "A = ${home_dir}/bin\n"
                                "B = ${CFG_TEST_HOME}/bin\n"
                                "C = ${CFG_TEST_NONE}/bin\n"
                                "D = x${M}y\n"
                                "E = ${M}${M}\n");
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true));
  // The reference stands inside group G but finds the top-level key HOME_DIR, whatever the case.
  EXPECT_EQ(strings_of(cfg.find_value("A", "G")), strings_t{"/opt/bin"});
  EXPECT_EQ(strings_of(cfg.find_value("B", "G")), strings_t{"/env/home/bin"});
  // An unset variable expands to nothing and the rest of the text remains.
  EXPECT_EQ(strings_of(cfg.find_value("C", "G")), strings_t{"/bin"});
  // The reference is pasted in as text and split afterwards: x, then a b, then y reads xa by,
  // which is two strings. In E, a b twice reads a ba b, which is three.
  EXPECT_EQ(strings_of(cfg.find_value("D", "G")), (strings_t{"xa", "by"}));
  EXPECT_EQ(strings_of(cfg.find_value("E", "G")), (strings_t{"a", "ba", "b"}));
  unsetenv("CFG_TEST_HOME");
}

TEST(CfgFile, SelfReferenceEndsWithAnError) {
  // The first variable refers to itself directly, the other two through each other, so the check
  // has to follow the whole chain.
  setenv("CFG_TEST_LOOP", "x${CFG_TEST_LOOP}", 1);
  setenv("CFG_TEST_PING", "${CFG_TEST_PONG}", 1);
  setenv("CFG_TEST_PONG", "${CFG_TEST_PING}${CFG_TEST_PING}", 1);
  cfg_file_c cfg;
  for (const char* text : {"${CFG_TEST_LOOP}", "a${CFG_TEST_PING}b"}) {
    trace_capture_c trace;
    cfg_value_c* v = cfg.add_value("L", text);
    EXPECT_TRUE(trace.holds("refers to itself, value dropped")) << text;
    ASSERT_NE(v, nullptr) << text;
    // The entry exists, but the text was dropped as a whole, even the a and b around the
    // reference.
    EXPECT_EQ(v->value_count(), 0u) << text;
    EXPECT_NE(std::string(v->error().c_str()).find("refers to itself"), std::string::npos) << text;
  }
  // A value may still refer to the same variable more than once.
  setenv("CFG_TEST_LOOP", "v", 1);
  // Two references side by side are no loop, so both expand.
  EXPECT_EQ(strings_of(cfg.add_value("R", "${CFG_TEST_LOOP}-${CFG_TEST_LOOP}")), strings_t{"v-v"});
  unsetenv("CFG_TEST_LOOP");
  unsetenv("CFG_TEST_PING");
  unsetenv("CFG_TEST_PONG");
}

TEST(CfgFile, ExpansionIsBoundedInAll) {
  // Each line holds four times the strings of the line before: eight of them
  // would make 5462, past what one file may expand to.
  program_dir_c prog;
  std::string text;
  for (int i = 0; i < 8; ++i) text += "C = ${C}${C}\n";
  std::string path = prog.write("many.cfg", text + "After = 1\n");
  cfg_file_c cfg;
  trace_capture_c trace;
  ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true));
  EXPECT_TRUE(trace.holds("expands beyond 4096 strings or 1048576 bytes in all, expansion stopped"));
  cfg_value_c* c = cfg.find_value("C");
  ASSERT_NE(c, nullptr);
  // Strings stored before the limit may remain, and the error is kept on the entry itself.
  EXPECT_LE(c->value_count(), 4096u);
  EXPECT_NE(std::string(c->error().c_str()).find("expands beyond"), std::string::npos);
  // Only the expansion stops: the line after it is still read.
  EXPECT_EQ(strings_of(cfg.find_value("After")), strings_t{"1"});
}

TEST(CfgFile, LineLengthLimit) {
  program_dir_c prog;
  for (size_t length : {4041u, 4042u}) {
    // Short words fill the line because a single long one would meet the limit on string length
    // that the Limits test shows. From 3 characters, 403 words of 10 give 4033; a blank and 7 or 8
    // letters z then reach 4041 or 4042.
    std::string line = "K =";
    while (line.size() + 10 <= length) line += " 123456789";
    // The subtraction is unsigned, so at least one character must be left over; here it is 8 or 9.
    line += " " + std::string(length - line.size() - 1, 'z');
    ASSERT_EQ(line.size(), length);
    std::string path = prog.write("long.cfg", "A = 1\n" + line + "\nB = 2\n");
    cfg_file_c cfg;
    trace_capture_c trace;
    // The read succeeds even when the long line cuts the file short.
    ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true));
    EXPECT_EQ(trace.holds("line is too long"), length == 4042) << length;
    EXPECT_NE(cfg.find_value("A"), nullptr);
    // A line too long ends the file there, as if it ended.
    EXPECT_EQ(cfg.find_value("K") != nullptr, length == 4041) << length;
    EXPECT_EQ(cfg.find_value("B") != nullptr, length == 4041) << length;
  }
}

TEST(CfgFile, Limits) {
  program_dir_c prog;
  // One pair on each side of a limit: a key of 254 characters and a string of 1022 are the longest
  // accepted.
  std::string k255(255, 'k'), k254(254, 'k'), v1022(1022, 'v'), v1023(1023, 'v');
  std::string path = prog.write(
      "lim.cfg", k255 + " = 1\n" + k254 + " = 2\nV = " + v1022 + " " + v1023 + " after\n");
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true));
  EXPECT_EQ(cfg.find_value(k255.c_str()), nullptr);
  EXPECT_NE(cfg.find_value(k254.c_str()), nullptr);
  // The string of 1023 is dropped, and so is the word after it.
  EXPECT_EQ(strings_of(cfg.find_value("V")), strings_t{v1022});
}

TEST(CfgFile, DefaultPathAndMissingFiles) {
  program_dir_c prog;
  cfg_file_c cfg;
  cfg.add_value("Kept", "1");
  utl_stream_c errors;
  // A null path means prog.cfg in the program directory, which does not exist yet. Not finding the
  // default or a bare name is silent, whereas a full path is opened as given and its failure is
  // reported.
  EXPECT_FALSE(cfg.read_this(nullptr, &errors, true));
  EXPECT_NE(cfg.find_value("Kept"), nullptr);  // nothing found: nothing cleared
  EXPECT_FALSE(cfg.read_this("absent.cfg", &errors, true));
  EXPECT_STREQ(errors.c_str(), "");
  std::string missing = prog.dir + "/absent.cfg";
  EXPECT_FALSE(cfg.read_this(missing.c_str(), &errors, true));
  EXPECT_EQ(errors.c_str(), "Unable to open CFG file " + missing);
  // By now the old entries have been cleared, unlike after the two failed searches above.
  EXPECT_EQ(cfg.find_value("Kept"), nullptr);

  prog.write("prog.cfg", "Port = 7\n");
  ASSERT_TRUE(cfg.read_this(nullptr, nullptr, true));
  EXPECT_EQ(cfg.find_value("Port")->as_int(), 7);
  // Read once per object, until cleared.
  prog.write("prog.cfg", "Port = 8\n");
  // With false as the last argument a file already read is kept, so the new text with Port = 8 is
  // not seen.
  ASSERT_TRUE(cfg.read_this(nullptr, nullptr, false));
  EXPECT_EQ(strings_of(cfg.find_value("Port")), strings_t{"7"});

  // The command line's -c names the default file as it stands.
  char a0[] = "prog", a1[] = "-c", a2[] = "given.cfg";
  char* argv[] = {a0, a1, a2};
  cmdl_init(3, argv);
  utl_stream_c path;
  EXPECT_TRUE(cfg_file_c::default_path(nullptr, path));
  // The name is returned without the file having to exist: the program directory holds no
  // given.cfg.
  EXPECT_STREQ(path.c_str(), "given.cfg");
  // The parser is process-wide, so its -c would go on deciding the default path here and in later
  // tests.
  cmdl_done();
  EXPECT_TRUE(cfg_file_c::default_path(nullptr, path));
  EXPECT_EQ(path.c_str(), prog.dir + "/prog.cfg");
  EXPECT_FALSE(cfg_file_c::default_path("none.cfg", path));
}

TEST(CfgFile, WriteAndSaveReadBack) {
  program_dir_c prog;
  cfg_file_c cfg;
  cfg.add_value("Port", "25000");
  cfg.add_value("Name", "a b");
  cfg.add_value("Name", "say \"hi\"");
  cfg.add_group("Net")->add_value("Host", "h1");
  utl_stream_c text;
  EXPECT_TRUE(cfg.write(text, "Title"));
  std::string hashes(53, '#');
  // write puts the strings out bare, so blanks inside a string can no longer be told from those
  // between strings.
  EXPECT_EQ(text.c_str(),
            hashes + "\n#  Title\n" + hashes +
                "\nPort = 25000\nName = a b say \"hi\"\n\ngroup Net\n\tHost = h1\n\n");

  std::string path = prog.dir + "/saved.cfg";
  EXPECT_FALSE(cfg.save(nullptr, nullptr));
  EXPECT_FALSE(cfg.save((prog.dir + "/no/such/dir/x.cfg").c_str(), nullptr));
  ASSERT_TRUE(cfg.save(path.c_str(), "My settings"));
  // save quotes the strings with blanks and writes an inner quote as an entity, which read_this
  // turns back below, so both strings survive.
  EXPECT_EQ(
      prog.read("saved.cfg"),
      hashes + "\n#  My settings\n" + hashes +
          "\nPort = 25000\nName = \"a b\" \"say &quot;hi&quot;\"\n\ngroup Net\n\tHost = h1\n\n");
  cfg_file_c back;
  ASSERT_TRUE(back.read_this(path.c_str(), nullptr, true));
  EXPECT_EQ(strings_of(back.find_value("Name")), (strings_t{"a b", "say \"hi\""}));
  EXPECT_EQ(strings_of(back.find_value("Host", "Net")), strings_t{"h1"});
}

TEST(CfgFile, RegistrySearchesFilesInOrder) {
  // Also shows that earlier tests left no file behind that holds this key.
  EXPECT_EQ(cfg_find_value("RegKey", nullptr), nullptr);
  EXPECT_FALSE(cfg_get_bool("RegKey", false));
  cfg_file_c first;
  {
    cfg_file_c second;
    second.add_value("RegKey", "False");
    second.add_value("Only2", "x");
    // Added after the value in second, so a hit in first shows that the order of the files decides
    // and not the order of the adds.
    first.add_value("RegKey", "True");
    EXPECT_EQ(cfg_find_value("regkey", nullptr), first.find_value("RegKey"));
    EXPECT_EQ(cfg_find_value("Only2", nullptr), second.find_value("Only2"));
    EXPECT_TRUE(cfg_get_bool("RegKey", false));
    // Files in order first: a group of the earlier file beats the later file's top level.
    cfg_value_c* in_group = first.add_group("G")->add_value("Grouped", "1");
    second.add_value("Grouped", "2");
    EXPECT_EQ(cfg_find_value("grouped", nullptr), in_group);
  }
  // The destructor of second took it out of the search.
  EXPECT_EQ(cfg_find_value("Only2", nullptr), nullptr);
}
