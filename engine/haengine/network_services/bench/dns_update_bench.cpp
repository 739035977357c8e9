// A-record replacements per second: the record updater through the DNS API
// (unsigned, RFC 2136 from this process) and through its nsupdate program
// (signed with the key), each against the system's nsupdate run directly on
// the same input with the same key, in the same run against one named.
//
//   dns_update_bench            # HA_BENCH_DNS_UPDATES=200 replacements per road
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "named_fixture.h"
#include "network_services/ns_chat.h"
#include "platform/host_root.h"

namespace {

uint32_t address(int i) { return 0x0A070000u | uint32_t(1 + i % 200); }

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

// One replacement through the updater; false on any failure.
bool replace(ns_chat_c& dns, const std::string& host, int i) {
  return dns.replace_A_rec(host.c_str(), {address(i + 1)}, 300) == 0;
}

bool run_nsupdate(const std::string& key, const std::string& input) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl("/usr/bin/nsupdate", "nsupdate", "-d", "-k", key.c_str(), input.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  const int n = int(ha_bench::env_u64("HA_BENCH_DNS_UPDATES", 200));
  char tmpl[] = "/tmp/dns_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  plat::set_host_root(root);
  named_server_c server;
  if (!server.start()) {
    std::fprintf(stderr, "named did not start:\n%s\n", server.log().c_str());
    return 1;
  }
  plat::make_dirs(root + "/dns");
  std::ofstream(root + "/dns/resolver.cfg") << "nameserver 127.0.0.1:" << server.port() << "\n";
  auto seed = [&](const std::string& host) {
    ns_chat_c dns("127.0.0.1");
    return dns.proc_A_rec(host.c_str(), {address(0)}, 300) == 0;
  };
  // The API road.
  if (!seed("api.ha.test")) return 1;
  auto t0 = ha_bench::steady::now();
  for (int i = 0; i < n; ++i) {
    ns_chat_c dns("127.0.0.1");
    if (!replace(dns, "api.ha.test", i)) return 1;
  }
  const double api = ha_bench::seconds_since(t0, ha_bench::steady::now());
  // The nsupdate road with the key.
  if (!seed("bind.ha.test")) return 1;
  t0 = ha_bench::steady::now();
  for (int i = 0; i < n; ++i) {
    ns_chat_c dns("127.0.0.1");
    dns.set_UNIX_api(server.key_file().c_str());
    if (!replace(dns, "bind.ha.test", i)) return 1;
  }
  const double bind = ha_bench::seconds_since(t0, ha_bench::steady::now());
  // nsupdate directly, on the input the updater writes for the same replacement.
  if (!seed("direct.ha.test")) return 1;
  const std::string input = root + "/input.txt";
  t0 = ha_bench::steady::now();
  for (int i = 0; i < n; ++i) {
    std::ofstream(input) << "server 127.0.0.1 " << server.port() << "\nupdate add direct.ha.test 300 A "
                         << dotted(address(i + 1)) << "\nupdate delete direct.ha.test A " << dotted(address(i))
                         << "\nsend\n";
    if (!run_nsupdate(server.key_file(), input)) return 1;
  }
  const double direct = ha_bench::seconds_since(t0, ha_bench::steady::now());
  // Each road ends where the direct one does.
  if (server.dig("api.ha.test", "A") != dotted(address(n)) + "\n" ||
      server.dig("bind.ha.test", "A") != dotted(address(n)) + "\n" ||
      server.dig("direct.ha.test", "A") != dotted(address(n)) + "\n") {
    std::fprintf(stderr, "the records differ at the end\n");
    return 1;
  }
  std::printf("replacements %d\n", n);
  std::printf("api road      %8.1f /s  ratio %.2f\n", n / api, direct / api);
  std::printf("nsupdate road %8.1f /s  ratio %.2f\n", n / bind, direct / bind);
  std::printf("nsupdate      %8.1f /s\n", n / direct);
  server.stop();
  plat::set_host_root("");
  const std::string rm = "rm -rf '" + root + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
