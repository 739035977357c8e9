// The replica's hosts file is the host's own, edited by anyone: whatever it
// holds, redirecting the master's name leaves one line naming it (the new one,
// last), and the restore puts the file back byte for byte.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "fuzz_host_root.h"
#include "replica_tasks/ar_subsystems.h"

namespace {

std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("replica_hosts_fuzz");
  const std::string hosts = root + "/hosts";
  std::remove((root + "/hosts.zkar").c_str());
  const std::string before(reinterpret_cast<const char*>(data), size);
  std::ofstream(hosts, std::ios::binary | std::ios::trunc) << before;
  ar_subsystems_c ar;
  if (!ar.update_hosts_file("master.example.org", "10.0.0.9")) std::abort();
  const std::string after = text_of(hosts);
  const std::string last = "10.0.0.9\tmaster.example.org\n";
  if (after.size() < last.size() || after.compare(after.size() - last.size(), last.size(), last) != 0) std::abort();
  // No other line names the master as the resolver reads it: a line ends at
  // "#" or NUL, wherever they stand.
  std::istringstream lines(after.substr(0, after.size() - last.size()));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line.substr(0, line.find_first_of(std::string("#\0", 2))));
    std::string address, word;
    if (!(words >> address)) continue;
    while (words >> word)
      if (strcasecmp(word.c_str(), "master.example.org") == 0) std::abort();
  }
  if (!ar.restore_hosts_file() || text_of(hosts) != before) std::abort();
  return 0;
}
