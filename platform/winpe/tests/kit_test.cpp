// The kit tools' script and call log, and the tools as the program runs them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "cab_fixture.h"
#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "winpe/kit.h"

namespace {

// A good script first: names are matched in any case (DISM.exe lands under dism.exe), only the
// first '=' divides a line, so "stdout = a = b" keeps "a = b", and blanks and the carriage return
// at the ends fall away. A repeated stdout adds a line, and an empty one adds an empty line.
TEST(WinpeToolsCfg, ScriptsAndRefusals) {
  std::map<std::string, winpe::tool_script_s> s;
  std::string why;
  ASSERT_TRUE(winpe::parse_tools_cfg("# c\nDISM.exe exit = 5\n dism.exe stdout = a = b \r\n"
                                     "dism.exe stdout =\noscdimg.exe sleep_ms = 3600000\n"
                                     "dism.exe commit_loses_image = yes\n",
                                     &s, &why))
      << why;
  EXPECT_EQ(s["dism.exe"].exit_code, 5u);
  EXPECT_EQ(s["dism.exe"].stdout_lines, (std::vector<std::string>{"a = b", ""}));
  // 3600000 is the largest sleep_ms taken; 3600001 is refused below.
  EXPECT_EQ(s["oscdimg.exe"].sleep_ms, 3600000u);
  EXPECT_TRUE(s["dism.exe"].commit_loses_image);
  const struct {
    const char* text;
    const char* why;
  } bad[] = {
      {"dism.exe exit 5\n", "line 1: no '='"},
      {"\nformat.com exit = 1\n", "line 2: unknown tool format.com"},
      {"dism.exe = 1\n", "line 1: no setting"},
      {"dism.exe exit = -1\n", "line 1: bad exit code"},
      {"dism.exe exit = 4294967296\n", "line 1: bad exit code"},
      {"dism.exe sleep_ms = 3600001\n", "line 1: bad sleep_ms"},
      {"dism.exe stderr = x\n", "line 1: unknown setting stderr"},
      {"dism.exe commit_loses_image = 1\n", "line 1: bad commit_loses_image"},
      {"oscdimg.exe commit_loses_image = yes\n", "line 1: bad commit_loses_image"},
  };
  // The map still holds the good script on the first round, so the empty check proves that a
  // refusal clears it. The exit code 4294967296 is one past what 32 bits hold, and the case that
  // begins with an empty line shows that such lines are counted.
  for (const auto& b : bad) {
    EXPECT_FALSE(winpe::parse_tools_cfg(b.text, &s, &why)) << b.text;
    EXPECT_EQ(why, b.why);
    EXPECT_TRUE(s.empty());
  }
  // One byte over the size limit is refused, though the text is nothing but a comment.
  EXPECT_FALSE(winpe::parse_tools_cfg(std::string(winpe::max_tools_cfg_bytes + 1, '#'), &s, &why));
}

TEST(WinpeTools, ArgumentChecksScriptAndCallLog) {
  // The folder must be there before the script is written, as ofstream makes none.
  plat::make_dirs(plat::host_path("winpe"));
  // The unnamed stream closes at the end of the statement, so the script is on disk before the
  // first tool starts.
  std::ofstream(plat::host_path(winpe::tools_cfg_rel)) << "dism.exe exit = 3\ndism.exe stdout = one\n";
  const std::string dir = plat::host_path("bin");
  plat::make_dirs(dir);
  // The script speaks for dism.exe alone. Its well-formed /unmount-wim gives the scripted 3 and
  // "one"; "unmount" without the slash gives 87 and no output, so bad arguments win over the
  // script.
  const struct {
    std::vector<std::string> argv;
    uint32_t code;
    const char* out;
  } cases[] = {
      {{"copype.cmd", "amd64", "C:\\winpe"}, 0, ""},
      {{"copype.cmd", "ia64", "C:\\winpe"}, 1, ""},
      {{"dism.exe", "/unmount-wim", "/mountdir:C:\\w\\mount", "/discard"}, 3, "one\r\n"},
      {{"dism.exe", "unmount"}, 87, ""},
      {{"oscdimg.exe", "-n", "C:\\w\\ISO"}, 1, ""},
      {{"expand.exe", "a.cab", "-F:*", "C:\\x"}, 0, ""},
      // -r expands beside the source: the destination may be left out.
      {{"expand.exe", "-r", "C:\\x\\a.dl_"}, 0, ""},
      {{"expand.exe", "C:\\x\\a.dl_"}, 1, ""},
      // oscdimg takes only a label of A-Z, 0-9 and _, and needs its boot sector.
      {{"oscdimg.exe", "-lbmr cd", "-bC:\\w\\etfsboot.com", "C:\\w\\ISO", "C:\\w\\x.iso"}, 1, ""},
      {{"oscdimg.exe", "-lBMR", "-bC:\\none\\etfsboot.com", "C:\\w\\ISO", "C:\\w\\x.iso"}, 1, ""},
  };
  for (const auto& c : cases) {
    const std::string link = dir + "/" + c.argv[0];
    // The program learns which tool it is from the last part of argv[0], hence a link by that
    // name. Several cases share a tool, and symlink fails on a name that exists, so the link is
    // made once.
    if (::access(link.c_str(), F_OK) != 0) ASSERT_EQ(::symlink(WINPE_TOOL_PATH, link.c_str()), 0);
    std::vector<std::string> argv = c.argv;
    argv[0] = link;
    plat::process_c p;
    plat::process_options_s o;
    o.capture = true;
    ASSERT_TRUE(p.start(argv, o));
    ASSERT_TRUE(p.wait(plat::process_c::infinite));
    uint32_t code = 0;
    ASSERT_TRUE(p.exit_code(&code));
    std::string out, err;
    p.take_output(&out, &err);
    EXPECT_EQ(code, c.code) << c.argv[0] << " " << err;
    EXPECT_EQ(out, c.out);
  }
  // The log holds refused calls too, in the order they ran, and with the bare tool name although
  // argv[0] was the link's full path.
  const std::vector<winpe::tool_call_t> calls = winpe::read_argv_log();
  // The sizes must agree before the loop uses one index for both lists.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], cases[i].argv);
}

class WinpeExpand : public host_root_fixture {};

// expand <cab> -F:<name> <folder> takes that entry out; -F:* every entry.
TEST_F(WinpeExpand, TakesEntriesOutOfACabinetIntoTheFolder) {
  plat::make_dirs(host("src"));
  plat::make_dirs(host("out"));
  put("src/atapi.sys", "atapi");
  put("src/disk.sys", "disk");
  ASSERT_TRUE(ha_test::make_cab(host("sp2.cab"), host("src"), {"atapi.sys", "disk.sys"}));
  std::string out, err;
  // run_tool works inside the test's own process here. The entry is found whatever its case, and
  // the file written takes the name as it was asked for, ATAPI.SYS.
  EXPECT_EQ(winpe::run_tool("expand.exe", {"C:\\sp2.cab", "-F:ATAPI.SYS", "C:\\out"}, &out, &err), 0) << err;
  EXPECT_EQ(content("out/ATAPI.SYS"), "atapi");
  EXPECT_FALSE(exists(host("out/disk.sys")));
  // A name that is more than one path component writes nothing.
  EXPECT_EQ(winpe::run_tool("expand.exe", {"C:\\sp2.cab", "-F:../src/x.sys", "C:\\out"}, &out, &err), 0);
  // The refused name shows only in the error text, as the exit status stays 0; a plain name the
  // cabinet lacks gives 1.
  EXPECT_NE(err.find("not one path component"), std::string::npos);
  EXPECT_EQ(winpe::run_tool("expand.exe", {"C:\\sp2.cab", "-F:gone.sys", "C:\\out"}, &out, &err), 1);
  EXPECT_EQ(winpe::run_tool("expand.exe", {"C:\\sp2.cab", "-F:*", "C:\\out"}, &out, &err), 0) << err;
  EXPECT_EQ(content("out/disk.sys"), "disk");
  // run_tool logs its own calls, with the tool's name put before the arguments.
  EXPECT_EQ(winpe::read_argv_log().front(),
            (winpe::tool_call_t{"expand.exe", "C:\\sp2.cab", "-F:ATAPI.SYS", "C:\\out"}));
}

}  // namespace
