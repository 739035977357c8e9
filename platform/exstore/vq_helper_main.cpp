// vq_helper [//hostroot:<dir>] [-tmp <dir>] [-svcrun] (exstore/helper.h): serves the
// engine's Exchange requests. Started by the service manager (HA_SCM_SERVICE
// names the service) it reports its states to it and ends on its stop; run by
// hand it ends on SIGTERM or SIGINT. The temporary directory is the engine's
// default one, "tmp" below the host root, unless given.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "exstore/helper.h"
#include "platform/host_root.h"
#include "platform/scm.h"

namespace {

namespace scm = plat::scm;

std::atomic<bool> vq_helper_stop{false};
std::string vq_helper_tmp;
std::string vq_helper_service;
std::mutex vq_helper_status_lock;
void* vq_helper_handle = nullptr;
scm::service_status_s vq_helper_status;

void vq_helper_on_signal(int) { vq_helper_stop.store(true); }

void vq_helper_report(uint32_t state, uint32_t exit_code = 0) {
  std::lock_guard<std::mutex> l(vq_helper_status_lock);
  vq_helper_status.current_state = state;
  vq_helper_status.controls_accepted = state == scm::SERVICE_RUNNING ? scm::SERVICE_ACCEPT_STOP : 0;
  vq_helper_status.win32_exit_code = exit_code;
  scm::set_service_status(vq_helper_handle, vq_helper_status);
}

void vq_helper_control(uint32_t control) {
  if (control == scm::SERVICE_CONTROL_STOP) {
    vq_helper_report(scm::SERVICE_STOP_PENDING);
    vq_helper_stop.store(true);
  }
}

void vq_helper_service_main(uint32_t, char16_t**) {
  vq_helper_status.service_type = 0x10;  // its own process
  vq_helper_handle = scm::register_service_ctrl_handler(vq_helper_service, vq_helper_control);
  if (!vq_helper_handle) return;
  vq_helper_report(scm::SERVICE_START_PENDING);
  const bool served = exstore::helper::serve(vq_helper_tmp, vq_helper_stop,
                                             [] { vq_helper_report(scm::SERVICE_RUNNING); });
  vq_helper_report(scm::SERVICE_STOPPED, served ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strncmp(argv[i], "//hostroot:", 11)) {
      plat::set_host_root(argv[i] + 11);  // the host it serves
    } else if (!std::strcmp(argv[i], "-tmp") && i + 1 < argc) {
      vq_helper_tmp = argv[++i];
    } else if (std::strcmp(argv[i], "-svcrun") != 0) {
      std::fprintf(stderr, "vq_helper: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (vq_helper_tmp.empty()) vq_helper_tmp = plat::host_path("tmp");
  if (const char* service = std::getenv(scm::service_env); service && *service) {
    vq_helper_service = service;
    scm::block_stop_signals();
    if (!scm::start_service_ctrl_dispatcher(vq_helper_service, vq_helper_service_main)) {
      std::fprintf(stderr, "vq_helper: not started by the service manager as %s\n", service);
      return 1;
    }
    return 0;
  }
  struct sigaction sa {};
  sa.sa_handler = vq_helper_on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Told to a watching parent (the tests') once the running mutex is held.
  if (!exstore::helper::serve(vq_helper_tmp, vq_helper_stop, [] { scm::notify_systemd("READY=1"); })) {
    std::fprintf(stderr, "vq_helper: unable to open the engine's named objects\n");
    return 1;
  }
  return 0;
}
