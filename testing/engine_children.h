// Child engines for the service tests, on the shared fixture (testing/engine_process.h):
// each runs with its own host root; a console or stand-in service engine says READY=1
// on its notify socket once it listens.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "engine_process.h"
#include "text_files.h"
#include "wait_for.h"

namespace engine_test {

using child_s = ha_test::process_c;
using ha_test::free_port;
using ha_test::held_port_s;
using ha_test::port_is_free;

inline std::string read_file(const std::string& path) { return ha_test::read_text(path); }
inline void write_file(const std::string& path, const std::string& text) { ha_test::write_text(path, text); }

inline bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// A root an engine can run in: the project's message texts (unless told
// otherwise), a trace configuration writing to <root>/log, the stand-in
// service manager.
inline void seed_root(const std::string& root, bool with_messages = true) {
  ::mkdir((root + "/services").c_str(), 0755);
  write_file(root + "/services/backend", "standin\n");
  write_file(root + "/haengine.tlog", "LogDirectoryName " + root + "/log\n");
  if (with_messages) write_file(root + "/mess.txt", read_file(PROJECT_MESS_TXT));
}

inline ha_test::launch_s launch(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& root, const std::vector<std::string>& extra_env = {},
                                    const std::string& stdin_text = "") {
  ha_test::launch_s s;
  s.program = program;
  s.args = args;
  s.root = root;
  s.env = extra_env;
  s.stdin_text = stdin_text;
  return s;
}

// Starts program with args under root without waiting for it; stdin from
// stdin_text, stdout and stderr to <root>/child_out.txt. extra_env: "NAME=value".
inline child_s spawn(const std::string& program, const std::vector<std::string>& args, const std::string& root,
                     const std::vector<std::string>& extra_env = {}, const std::string& stdin_text = "") {
  return ha_test::spawn(launch(program, args, root, extra_env, stdin_text));
}

inline child_s spawn_engine(const std::vector<std::string>& args, const std::string& root,
                            const std::vector<std::string>& extra_env = {}, const std::string& stdin_text = "") {
  return spawn(HAENGINE_PATH, args, root, extra_env, stdin_text);
}

// Starts haengine and waits until it listens; check ready() on the result.
inline child_s start_engine(const std::vector<std::string>& args, const std::string& root,
                            const std::vector<std::string>& extra_env = {}) {
  return ha_test::start_engine(launch(HAENGINE_PATH, args, root, extra_env));
}

inline int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

}  // namespace engine_test
