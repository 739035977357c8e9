// The helper program's reading of the engine's command lines: every request
// as the engine writes it, and the lines it refuses before acting.
#include <gtest/gtest.h>

#include <string>

#include "exstore/helper.h"

using exstore::helper::command_s;
using exstore::helper::parse_command;
using exstore::helper::verb_e;

TEST(helper_command, requests_as_the_engine_writes_them) {
  command_s c;
  std::string why;
  ASSERT_TRUE(parse_command("-save_xml_info \"/h/tmp/vq_ex2k7ex_info.xml\"-s EX1 -autoconfig -foreign_fqn "
                            "ex1.corp.example -exclude_public",
                            &c, &why))
      << why;
  EXPECT_EQ(c.verb, verb_e::save_info);
  EXPECT_EQ(c.file, "/h/tmp/vq_ex2k7ex_info.xml");  // no blank before -s
  EXPECT_EQ(c.source, "EX1");
  EXPECT_EQ(c.foreign_fqn, "ex1.corp.example");
  EXPECT_TRUE(c.autoconfig && c.exclude_public);

  ASSERT_TRUE(parse_command("-c pub -num 12 -s EX1 -sn \"Public DB\" -t EX2 -tn \"PF 2\"", &c, &why)) << why;
  EXPECT_EQ(c.verb, verb_e::adjust_db);
  EXPECT_TRUE(c.public_store);
  EXPECT_EQ(c.number, 12u);
  EXPECT_EQ(c.source_name, "Public DB");
  EXPECT_EQ(c.target_name, "PF 2");

  ASSERT_TRUE(parse_command("-m unmount -t EX1 -g \"First Storage Group\" -exclude_public ", &c, &why)) << why;
  EXPECT_EQ(c.verb, verb_e::mount);
  EXPECT_FALSE(c.mount);
  EXPECT_TRUE(c.has_group);
  EXPECT_EQ(c.group, "First Storage Group");
  EXPECT_TRUE(c.exclude_public);

  ASSERT_TRUE(parse_command("-z  -s SRC -t TRG -S ", &c, &why)) << why;  // two blanks after -z
  EXPECT_EQ(c.verb, verb_e::fix_pf);
  EXPECT_TRUE(c.store_only);
  EXPECT_EQ(c.source, "SRC");
  EXPECT_EQ(c.target, "TRG");

  // A quoted value may look like a switch.
  ASSERT_TRUE(parse_command("-m mount -t EX1 -g \"-S\"", &c, &why)) << why;
  EXPECT_EQ(c.group, "-S");
  EXPECT_FALSE(c.store_only);
}

TEST(helper_command, lines_refused_before_anything_is_done) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"", "no request"},
      {"-s EX1 -t EX2", "no request"},
      {"-m mount -t EX1 -g \"SG", "unended quote"},
      {"-m mount -t EX1\n-z -s A -t B", "control character in the command"},
      {"-m mount -t \"EX1\x01\"", "control character in the command"},
      {"-m mount -z -s A -t B", "a second request in one command"},
      {"-m remount -t EX1", "unknown mount request remount"},
      {"-c both -num 1 -s A -sn \"a\" -t B -tn \"b\"", "unknown store kind both"},
      {"-c mail -num 1x -s A -sn \"a\" -t B -tn \"b\"", "bad number 1x"},
      {"-c mail -num 99999999999 -s A -sn \"a\" -t B -tn \"b\"", "bad number 99999999999"},
      {"-m mount -t", "no value for -t"},
      {"-m mount -t -exclude_public", "no value for -t"},
      {"-m mount -t EX1 -delete_all", "unknown switch -delete_all"},
      {"-save_xml_info /h/tmp/info.xml -s EX1", "no quoted path for -save_xml_info"},
      {"-save_xml_info \"\"-s EX1", "no quoted path for -save_xml_info"},
      {"-m mount -g \"SG\"", "no server for -m"},
      {"-is_switch_dns \"/h/tmp/f\" -t EX2", "no server for -is_switch_dns"},
      {"-m mount -t EX1 \"stray\"", "unexpected quoted word"},
  };
  for (const auto& c : cases) {
    command_s cmd;
    std::string why;
    EXPECT_FALSE(parse_command(c.line, &cmd, &why)) << c.line;
    EXPECT_EQ(why, c.why) << c.line;
  }
  command_s cmd;
  std::string why;
  EXPECT_FALSE(parse_command("-m mount -t " + std::string(exstore::helper::max_command_bytes, 'x'), &cmd, &why));
  EXPECT_EQ(why, "command too long");
}
