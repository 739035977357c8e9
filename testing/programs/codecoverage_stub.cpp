// Test-only: the outside code-coverage tool the shell starts for a coverage
// run. Arguments: its configuration file and the measured process's id. It
// opens the pipe "<host root>/run/codecoverage.<pid>", and once "STOPDEBUG"
// (UTF-16LE) arrives writes a report into the current directory and ends.
// A run nobody stops ends after a minute.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/host_root.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string pid = argv[2];
  const std::string dir = plat::host_root() + "/run", pipe = dir + "/codecoverage." + pid;
  plat::make_dirs(dir);
  ::unlink(pipe.c_str());
  if (::mkfifo(pipe.c_str(), 0600) != 0) return 3;
  const int in = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  // A writer of its own: the pipe never reads as ended between the shell's writes.
  const int keep = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
  if (in < 0 || keep < 0) return 4;
  std::string got;
  const std::string stop("S\0T\0O\0P\0D\0E\0B\0U\0G\0", 18);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (got.find(stop) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  ::unlink(pipe.c_str());
  if (got.find(stop) == std::string::npos) return 5;
  const std::string report = "CodeCoverageReport_" + pid + ".xml";
  if (FILE* f = std::fopen(report.c_str(), "w")) {
    std::fputs("<?xml version=\"1.0\"?><debugres><entry name=\"shell_c::go\"><line num=\"1\" hit=\"true\"/>"
               "<line num=\"2\" hit=\"false\"/></entry></debugres>", f);
    std::fclose(f);
  }
  return 0;
}
