// vq_helper [//hostroot:<dir>] [-tmp <dir>] [-svcrun] (exstore/helper.h): serves the
// engine's Exchange requests until SIGTERM or SIGINT. The temporary directory
// is the engine's default one, "tmp" below the host root, unless given.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "exstore/helper.h"
#include "platform/host_root.h"
#include "platform/scm.h"

namespace {
std::atomic<bool> vq_helper_stop{false};
void vq_helper_on_signal(int) { vq_helper_stop.store(true); }
}  // namespace

int main(int argc, char** argv) {
  std::string tmp;
  for (int i = 1; i < argc; ++i) {
    if (!std::strncmp(argv[i], "//hostroot:", 11)) {
      plat::set_host_root(argv[i] + 11);  // the host it serves
    } else if (!std::strcmp(argv[i], "-tmp") && i + 1 < argc) {
      tmp = argv[++i];
    } else if (std::strcmp(argv[i], "-svcrun") != 0) {
      std::fprintf(stderr, "vq_helper: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (tmp.empty()) tmp = plat::host_path("tmp");
  struct sigaction sa {};
  sa.sa_handler = vq_helper_on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Told to the service manager (the tests' too) once the running mutex is held.
  if (!exstore::helper::serve(tmp, vq_helper_stop, [] { plat::scm::notify_systemd("READY=1"); })) {
    std::fprintf(stderr, "vq_helper: unable to open the engine's named objects\n");
    return 1;
  }
  return 0;
}
