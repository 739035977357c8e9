// Test-only: vCenter's vpxd.exe as the settings reader runs it ("-v"). What
// it does comes from "<its own path>.mode" beside it:
//   print <text>   writes the text as one line and exits 0
//   fail           writes a line and exits 1
//   silent         writes nothing and exits 0
//   hang           never ends
// A missing mode file counts as fail.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "-v") return 2;
  std::ifstream in(std::string(argv[0]) + ".mode");
  std::string mode;
  std::getline(in, mode);
  if (mode.rfind("print ", 0) == 0) {
    std::printf("%s\n", mode.substr(6).c_str());
    return 0;
  }
  if (mode == "silent") return 0;
  if (mode == "hang") {
    for (;;) ::pause();
  }
  std::printf("vpxd: cannot start\n");
  return 1;
}
