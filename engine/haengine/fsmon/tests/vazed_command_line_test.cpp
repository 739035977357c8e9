// What the capture daemon says before it captures anything: its usage and
// version, an unknown argument, and a host root it cannot use, each with its
// exit status. None of these mounts or serves anything.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "run_program.h"

namespace {

class vazed_command_line : public host_root_fixture {
 protected:
  // The daemon's exit status and what it wrote, run with env's arguments before it.
  int run(const std::vector<std::string>& env, const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(VAZED_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    const int status = ha_test::run_output(argv, &out, &err);
    *output = out + err;
    return status;
  }
};

}  // namespace

TEST_F(vazed_command_line, SaysWhatItIsAndRefusesWhatItCannotUse) {
  {
    std::ofstream file(_root + "/a_file");
    file << "x";
  }
  const std::string root = "HA_HOST_ROOT=" + _root;
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {"usage", {root}, {"-h"}, 0, "usage: vazed"},
      {"usage, long form", {root}, {"--help"}, 0, "HA_HOST_ROOT must name the engine's host root"},
      {"version", {root}, {"-v"}, 0, "vazed 16.5.7.4795\n"},
      {"unknown argument", {root}, {"--bogus"}, 2, "unknown argument --bogus (vazed -h tells the others)"},
      {"no host root named", {"-u", "HA_HOST_ROOT"}, {}, 3, "refusing to start: HA_HOST_ROOT is not set"},
      {"a host root below a file", {root + "/a_file/root"}, {}, 3,
       "refusing to start: " + _root + "/a_file/root cannot be created: " + _root + "/a_file is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    EXPECT_EQ(run(c.env, c.args, &output), c.status) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
  }
}
