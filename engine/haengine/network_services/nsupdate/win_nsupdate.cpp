// The nsupdate program of the record updater: "win_nsupdate.exe -d [-k key]
// input" runs the system's nsupdate with exactly those arguments; its exit
// status and error output are the caller's (the process image is replaced).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const bool with_key = argc == 5 && std::strcmp(argv[2], "-k") == 0;
  if (!(argc == 3 || with_key) || std::strcmp(argv[1], "-d") != 0 || !*argv[argc - 1]) {
    std::fprintf(stderr, "usage: win_nsupdate.exe -d [-k keyfile] inputfile\n");
    return 2;
  }
  std::vector<char*> args = {const_cast<char*>("nsupdate")};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv("/usr/bin/nsupdate", args.data());
  std::fprintf(stderr, "cannot run /usr/bin/nsupdate: %s\n", std::strerror(errno));
  return 127;
}
