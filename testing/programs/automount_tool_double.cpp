// Test-only: diskpart.exe, and icacls.exe of the Hyper-V registration. Each
// run appends one line to "<its own file>.log":
// its arguments separated by '|', then '|' and the script named after "/s"
// with its line ends as "\n" texts; it exits with the number in
// "<its own file>.exit" (missing: 0). It runs from a host root's drive
// directory, so a drive path maps through that root's "drives/<letter>".
#include <unistd.h>

#include <cctype>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  const std::string me(self, size_t(n));
  std::string line, script;
  for (int i = 1; i < argc; ++i) {
    line += (i > 1 ? "|" : "") + std::string(argv[i]);
    if (std::string(argv[i - 1]) == "/s") script = argv[i];
  }
  const size_t drives = me.find("/drives/");
  if (script.size() > 2 && script[1] == ':' && drives != std::string::npos) {
    std::string rest = script.substr(2);
    for (char& c : rest)
      if (c == '\\') c = '/';
    script = me.substr(0, drives) + "/drives/" + char(std::toupper(static_cast<unsigned char>(script[0]))) + rest;
  }
  std::ifstream in(script, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string shown;
  for (char c : text.str()) shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  std::ofstream(me + ".log", std::ios::app) << line << "|" << shown << "\n";
  std::ifstream exit_file(me + ".exit");
  int code = 0;
  if (!(exit_file >> code)) code = 0;
  return code;
}
