// ha_witness: the third vote of an HA pair. Keeps one lease per pair in
// memory and answers HAWitnessLease on the engines' port protocol (TLS and
// the deployment proof, as between engines); see transport/witness_lease.h.
//
//   HA_HOST_ROOT=/var/lib/ha_witness ha_witness -p 25100
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ha_witness/lease_table.h"
#include "ha_witness/witness_server.h"
#include "platform/clock.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "transport/ssl_cert_mng.h"
#include "transport/z_command.h"
#include "transport/zknet_thread_pool.h"
#include "utl/config.h"

namespace {

const char* const help_text =
    "usage: ha_witness -p <port>\n"
    "The witness of HA pairs: keeps each pair's lease, which the master renews every heartbeat and its\n"
    "replica takes over only once it has lapsed. Engines name it in haengine.cfg:\n"
    "  HAWitness = \"<address>:<port>\"\n"
    "Environment:\n"
    "  HA_HOST_ROOT   its host root: haengine.cfg (the transport's settings), secrets/deployment.key (a\n"
    "                 copy of the deployment's secret, without which it does not start) and its TLS pair\n"
    "  NOTIFY_SOCKET  systemd's: told READY=1 once the port is served\n"
    "SIGTERM or SIGINT stops it; its leases are forgotten, and a restarted witness grants no takeover\n"
    "before a lease's length has passed.\n";

std::mutex say_lock;
void say(const std::string& line) {
  std::lock_guard<std::mutex> l(say_lock);
  std::printf("ha_witness: %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
      std::fputs(help_text, stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "-p") && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (*end) port = 0;
    }
  }
  if (port == 0 || port > 65535) {
    std::fputs("usage: ha_witness -p <port> (ha_witness --help says more)\n", stderr);
    return 2;
  }
  // Only a member of the deployment can be a witness: no secret of its own.
  struct stat st{};
  std::string why;
  if (::stat(plat::deploy_secret_path().c_str(), &st) != 0 || !plat::ensure_deploy_secret(&why)) {
    std::fprintf(stderr, "ha_witness: no usable deployment secret at %s %s\n", plat::deploy_secret_path().c_str(),
                 why.c_str());
    return 2;
  }
  // The signals are this thread's alone; every other thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  cfg_file_c cfg;
  cfg.read_this(plat::host_path("haengine.cfg").c_str(), nullptr, true);
  z_command_c::init(&cfg);
  if (!ssl_cert_mng::instance().init()) say("the certificate store could not be loaded");
  // Both live as long as the process: a connection may still answer while the listening side stops.
  static lease_table_c* table = new lease_table_c(plat::clock().mono_ms());
  static witness_server_c* server = new witness_server_c(*table, say);
  std::thread stopper([&signals] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    say(std::string("stopping on ") + ::strsignal(sig));
    server->receiver_manager()->_interrupt();
  });
  const bool listened = server->receiver_manager()->start_accept(static_cast<uint16_t>(port), [](uint16_t p) {
    say("listening on port " + std::to_string(p));
    plat::scm::notify_systemd("READY=1");
  });
  if (!listened) {
    std::fprintf(stderr, "ha_witness: cannot listen on port %lu\n", port);
    std::_Exit(2);
  }
  stopper.join();
  zknet_thread_pool_c::shut_down();
  return 0;
}
