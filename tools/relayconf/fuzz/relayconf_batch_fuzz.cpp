// A batch file as the shell reads it: comments, blank lines, line ends of
// either kind, run line by line through the history, "r", "expect", "sof",
// "l" and "summary" (the built-ins that touch no other file, sleep or start
// a program), and the shell ends.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "relayconf/zkshell.h"

namespace {

class batch_shell_c : public shell_c {
 public:
  explicit batch_shell_c(const char* batch) : shell_c("fuzz", batch) {}
  const char* builtin_name(uint32_t i) const override { return shell_builtin_name(i); }
  const char* builtin_description(uint32_t i) const override { return shell_builtin_description(i); }
  bool run_builtin(uint32_t index) override {
    switch (index) {
      case 0: case 1: case 4: case 5: case 9: case 10: return shell_c::run_builtin(index);
      case 11: return parser().values_absent(0) && shell_c::run_builtin(index);
      default: return false;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("relayconf_batch_fuzz");
  static const bool moved = ::chdir(root.c_str()) == 0;
  if (!moved) std::abort();
  const std::string batch = root + "/batch.txt";
  std::ofstream(batch, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  // No registered command runs: they change settings and reach engines.
  auto registered = std::move(test_registry());
  test_registry().clear();
  {
    batch_shell_c shell(batch.c_str());
    FILE* console = std::fopen("/dev/null", "r");
    shell.set_console_input(console ? console : stdin);
    shell.output().set_active(multi_ascii_write_c::console_name, false);
    shell.go();
    if (console) std::fclose(console);
    if (shell.history().size() > shell.history_limit()) std::abort();
  }
  test_registry() = std::move(registered);
  return 0;
}
