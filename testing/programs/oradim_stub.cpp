// Test-only: Oracle's Oradim.exe. Each run appends its arguments (after the
// program, separated by '|') as one line to "<its own file>.args" and exits
// with the number in "<its own file>.exit" (missing: 0). The file is found
// through /proc, since it runs under the name of an engine path.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  const std::string me(self, size_t(n));
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);
  std::ofstream(me + ".args", std::ios::app) << line << "\n";
  std::ifstream in(me + ".exit");
  int code = 0;
  if (!(in >> code)) code = 0;
  return code;
}
