#include "service/vq_main.h"

#include <strings.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authentication/interactive_desktop.h"
#include "fsmon/fsmon.h"
#include "mtk/mix.h"
#include "mtk/thread.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "service/crash_record.h"
#include "service/engine_env.h"
#include "service/engine_main.h"
#include "service/rep_conn_man.h"
#include "service/replicators_repository.h"
#include "service/scenario_subsystems.h"
#include "tlog/zktr.h"
#include "utl/cmd_line.h"
#include "utl/config.h"
#include "utl/dll_load.h"
#include "utl/event_log.h"
#include "utl/registry.h"
#include "utl/utl_n.h"

namespace vq_main_n {
namespace {

namespace scm = plat::scm;

bool (*service_routine)(bool) = _main;

std::mutex status_lock;
scm::service_status_s status;
void* status_handle = nullptr;

std::vector<std::string>* service_args = nullptr;

std::mutex stop_thread_lock;
mtk_thread_c* stop_thread = nullptr;

dll_load_c& perfcnt() {
  static dll_load_c loader("vq_perfcnt.dll");
  return loader;
}

void report_event(const char* text) {
  sys_logger_c logger;
  logger.report(1, text, nullptr);
}

// Changes the record and reports it in one step.
void report_status(uint32_t state, const char* failure) {
  std::lock_guard<std::mutex> l(status_lock);
  status.current_state = state;
  status.check_point = 0;
  status.wait_hint = 0;
  if (!scm::set_service_status(status_handle, status) && failure) report_event(failure);
}

void call_perfcnt(const char* export_name) {
  dll_load_c& lib = perfcnt();
  if (!lib.is_loaded()) return;
  if (auto fn = reinterpret_cast<void (*)()>(lib.get_proc_address(export_name))) fn();
}

// Starts the stop work once, on its own thread.
void start_stop_thread() {
  std::lock_guard<std::mutex> l(stop_thread_lock);
  if (stop_thread) return;
  stop_thread = new mtk_thread_c(stop_scenario_function, nullptr, "stop_scenario_function", 0);
}

bool console_mode = false;

const char* const usage_lines[] = {
    "usage: haengine [-p port] [-c cfg] [-t tlog]   runs the engine in this console (Ctrl+C stops it)\n",
    "       haengine -s install | -s uninstall | -s run\n",
    "       haengine -h | --help | -v\n",
    "The replication engine of one host: it runs the scenarios of its configuration folder\n",
    "(<host root>/config_<port>/<scenario id>_<host index>.vkf) and answers its peers on one TCP port.\n",
    "  -p port       the port it listens on (else \"Port\" of haengine.cfg, else 25000); the scenario's\n",
    "                \"Port\" of this host and the folder config_<port> name the same port\n",
    "  -c cfg        reads the configuration file cfg instead of <host root>/haengine.cfg\n",
    "  -t tlog       reads the trace configuration tlog instead of <host root>/haengine.tlog\n",
    "  -s install    installs the engine as the system service \"QVKeldraneTDXEngine\" and starts it\n",
    "  -s uninstall  stops and removes the service\n",
    "  -s run        runs as the service (what the service manager starts)\n",
    "  -v            prints the version, then waits for Enter\n",
    "  -h, --help    this text; nothing is started\n",
    "Environment:\n",
    "  HA_HOST_ROOT  the host root: every file of this engine lives below it (default: the program's\n",
    "                directory); see docs/host-root.md\n",
    "  ZKTMPDIR      temporary files (default <host root>/tmp)\n",
    "  HA_SCM_SERVICE the program the per-host service stand-in runs as its service\n",
    "  NOTIFY_SOCKET systemd's: the service reports its start and stop there\n",
    "  MALLOC_ARENA_MAX (or GLIBC_TUNABLES' glibc.malloc.arena_max) overrides the engine's 4 arenas;\n",
    "  MALLOC_TRIM_THRESHOLD_ or MALLOC_MMAP_THRESHOLD_ (or their tunables) its fixed 128 KiB ones\n",
    "  HA_PASSWORD_HASH_ITERATIONS  rounds of a new account password hash (default 100000)\n",
    "Settings a first deployment meets (haengine.cfg in the host root, one \"Name = value\" a line):\n",
    "  Port = 25000               the port, when -p does not give it\n",
    "  ConfigDir = \"C:/cfg\"       where config_<port> lies (default: the host root)\n",
    "  SpoolDirectory = \"C:/spool\" the master's spool; on a captured volume, where capture writes\n",
    "  EnableMasterAuth = False   a Run does not check the scenario's master account\n",
    "  EnableAuth = False         a replica does not check its master's logon\n",
    "  EngineAuthentication = True  engines prove they share <host root>/secrets/deployment.key\n",
    "                             (made at the first start; copy it to every host of the deployment)\n",
    "Exit status: 0 stopped normally (and -h, -v), 2 the engine failed (no usable host root, port\n",
    "already bound, listening failed), 3 the service's start tasks failed, 4 install, uninstall or\n",
    "the service dispatcher failed.\n",
};

int status_of_exit_code(uint32_t code) {
  if (code == 0) return status_ok;
  if (code == exit_main_failed) return status_main_failed;
  return status_start_failed;
}

int process_status = status_ok;

}  // namespace

const char* dump_prefix() { return crash_record_n::prefix(); }

bool _build_service_command_line(std::string& out) {
  const std::string dir = plat::program_file_dir(), name = plat::program_file_name();
  if (name.empty()) return false;
  std::string path = dir + "/" + name;
  // The path is quoted in the registered command line: a quote or a control
  // character in it could not be told apart from the line's own.
  if (path.size() > 4096) return false;
  for (unsigned char c : path)
    if (c == '"' || c < 0x20) return false;
  out = "\"" + path + "\" -s run";
  return true;
}

bool _install_and_start_service() {
  ZKTR_ENTRY("_install_and_start_service");
  std::string command;
  if (!mix_n::get_exe_dir() || !_build_service_command_line(command)) return false;
  scm::service_config_s config;
  config.name = service_name;
  config.display_name = display_name;
  config.command_line = command;
  config.service_type = scm::SERVICE_WIN32_OWN_PROCESS;
  config.start_type = scm::SERVICE_AUTO_START;
  config.error_control = scm::SERVICE_ERROR_NORMAL;
  if (!scm::create_service(config)) {
    const uint32_t e = plat::last_error();
    ZKTR_PRINT(TR_ERROR, "Unable to install service %s, error %u\n", service_name, e);
    if (e == scm::ERROR_ACCESS_DENIED && scm::backend() == scm::backend_systemd)
      fprintf(stderr, "Installing the service needs root (it writes %s).\n",
              scm::systemd_unit_path(service_name).c_str());
    return false;
  }
  ZKTR_PRINT(TR_LOG, "Service %s installed\n", service_name);
  if (!scm::start_service(service_name, {})) {
    ZKTR_PRINT(TR_ERROR, "Unable to start service %s, error %u\n", service_name, plat::last_error());
    return false;
  }
  ZKTR_PRINT(TR_LOG, "Service %s started\n", service_name);
  return true;
}

bool _remove_service(bool report_missing) {
  ZKTR_ENTRY("_remove_service");
  scm::service_status_s s;
  if (!scm::query_service_status(service_name, &s)) {
    const uint32_t e = plat::last_error();
    if (e != scm::ERROR_SERVICE_DOES_NOT_EXIST || report_missing)
      ZKTR_PRINT(TR_ERROR, "Unable to open service %s, error %u\n", service_name, e);
    if (e == scm::ERROR_SERVICE_DOES_NOT_EXIST) return !report_missing;
    return false;
  }
  if (s.current_state != scm::SERVICE_STOPPED && scm::control_service(service_name, scm::SERVICE_CONTROL_STOP, &s)) {
    // A service that never leaves stop-pending would hold us forever.
    for (int i = 0; i < 600 && s.current_state == scm::SERVICE_STOP_PENDING; ++i) {
      plat::sleep_for_ms(1000);
      if (!scm::query_service_status(service_name, &s)) break;
    }
  }
  if (!scm::delete_service(service_name)) {
    const uint32_t e = plat::last_error();
    ZKTR_PRINT(TR_ERROR, "Unable to delete service %s, error %u\n", service_name, e);
    if (e == scm::ERROR_ACCESS_DENIED && scm::backend() == scm::backend_systemd)
      fprintf(stderr, "Removing the service needs root.\n");
    return false;
  }
  ZKTR_PRINT(TR_LOG, "Service %s deleted\n", service_name);
  return true;
}

bool _convert_service_arguments(uint32_t argc, char16_t** argv) {
  if (argc == 0 || !argv) return true;
  _free_service_arguments();
  auto* copy = new std::vector<std::string>;
  for (uint32_t i = 0; i < argc; ++i) {
    if (!argv[i]) {
      delete copy;
      return false;
    }
    copy->push_back(plat::utf16_to_utf8(argv[i]));
  }
  service_args = copy;
  return true;
}

void _free_service_arguments() {
  delete service_args;
  service_args = nullptr;
}

bool _service_start_tasks() {
  ZKTR_ENTRY("_service_start_tasks");
  if (service_args && service_args->size() > 1) {
    std::vector<const char*> extra;
    for (size_t i = 1; i < service_args->size(); ++i) extra.push_back((*service_args)[i].c_str());
    if (cmdl_count() == 0 || !cmdl_add_arguments(extra.size(), extra.data())) {
      report_event("Unable to extend command line");
      return false;
    }
  }
  interactive_desktop_c::make_me_interactive_process();
  if (perfcnt().load()) call_perfcnt("install_perfcnt");
  const char* dir = mix_n::get_exe_dir();
  const std::string config_25000 = std::string(dir ? dir : "") + "/config_25000";
  struct stat st{};
  if (::stat(config_25000.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  registry_key_c key("SYSTEM\\CurrentControlSet\\Control\\CrashControl", 3);
  uint32_t value = 0;
  if (uint32_t e = key.get_value("CrashDumpEnabled", &value); e != 0) {
    char text[512];
    report_event(utl_n::get_last_error_string(text, static_cast<int>(e)));
  } else if (value == 0 || value == 3) {
    if (uint32_t w = key.set_value("CrashDumpEnabled", uint32_t{2}); w != 0)
    {
      char text[512];
      report_event(utl_n::get_last_error_string(text, static_cast<int>(w)));
    }
  }
  return true;
}

void _service_stop_tasks() {
  interactive_desktop_c::clean_up();
  call_perfcnt("uninstall_perfcnt");
  _free_service_arguments();
}

void stop_scenario_function(void*) {
  ZKTR_ENTRY("stop_scenario_function");
  if (replicators_repository_c* r = engine_env().repository.load()) r->stop_for_service();
  rep_conn_man_n::interrupt_accept();
  if (!console_mode) _service_stop_tasks();
  if (fsmon_c* fs = fsmon_c::get_instance()) fs->unload_driver();
}

void wait_for_stop_thread() {
  mtk_thread_c* t;
  {
    std::lock_guard<std::mutex> l(stop_thread_lock);
    t = stop_thread;
  }
  if (!t) return;
  t->wait(4294967295u);
  std::lock_guard<std::mutex> l(stop_thread_lock);
  delete stop_thread;
  stop_thread = nullptr;
}

void console_stop(int) { start_stop_thread(); }

void ControlHandler(uint32_t control) {
  ZKTR_ENTRY("ControlHandler");
  if (control == scm::SERVICE_CONTROL_STOP) {
    {
      std::lock_guard<std::mutex> l(status_lock);
      status.current_state = scm::SERVICE_STOP_PENDING;
      status.win32_exit_code = 0;
      status.check_point = status.wait_hint = 0;
      if (!scm::set_service_status(status_handle, status)) report_event("ControlHandler: SetServiceStatus");
    }
    start_stop_thread();
  } else if (control != scm::SERVICE_CONTROL_INTERROGATE) {
    report_event("ControlHandler: unrecognized opcode");
  }
  std::lock_guard<std::mutex> l(status_lock);
  if (!scm::set_service_status(status_handle, status)) report_event("ControlHandler: SetServiceStatus");
}

void ServiceMain(uint32_t argc, char16_t** argv) {
  ZKTR_ENTRY("ServiceMain");
  {
    std::lock_guard<std::mutex> l(status_lock);
    status = scm::service_status_s{};
    status.service_type = 0x30;
    status.current_state = scm::SERVICE_START_PENDING;
    status.controls_accepted = scm::SERVICE_ACCEPT_STOP;
    status_handle = scm::register_service_ctrl_handler(service_name, ControlHandler);
    if (!status_handle) {
      report_event("ServiceMain: RegisterServiceCtrlHandle");
      process_status = status_verb_failed;
      return;
    }
    scm::set_service_status(status_handle, status);
  }
  uint32_t code;
  if (_convert_service_arguments(argc, argv) && _service_start_tasks()) {
    report_status(scm::SERVICE_RUNNING, "ServiceMain: SetServiceStatus");
    const bool ok = service_routine ? service_routine(true) : false;
    code = ok ? 0 : exit_main_failed;
  } else {
    report_event("Unable to perform service's initialization tasks");
    code = exit_start_failed;
  }
  std::lock_guard<std::mutex> l(status_lock);
  status.win32_exit_code = status.service_specific_exit_code = code;
  status.current_state = scm::SERVICE_STOPPED;
  status.check_point = status.wait_hint = 0;
  scm::set_service_status(status_handle, status);
  process_status = status_of_exit_code(code);
}

bool _dispatch_service_verb() {
  ZKTR_ENTRY("_dispatch_service_verb");
  service_routine = _main;
  std::string verb;
  if (cfg_value_c* s = cmdl_find_option('s'); s && s->value_count() && s->current_string())
    verb = s->current_string();
  std::string command;
  if (!_build_service_command_line(command)) {
    report_event("Unable to retrieve module file name");
    process_status = status_verb_failed;
    return false;
  }
  if (strcasecmp(verb.c_str(), "install") == 0) {
    _remove_service(false);
    plat::sleep_for_ms(1000);
    if (!_install_and_start_service()) process_status = status_verb_failed;
    return true;
  }
  if (strcasecmp(verb.c_str(), "uninstall") == 0) {
    if (!_remove_service(true)) process_status = status_verb_failed;
    return true;
  }
  if (strcasecmp(verb.c_str(), "run") == 0) {
    printf("\nReplicator service being started.\n");
    printf("This may take several seconds.  Please wait.\n");
    fflush(stdout);
    if (!scm::start_service_ctrl_dispatcher(service_name, ServiceMain)) {
      report_event("Main: StartServiceCtrlDispatcher");
      process_status = status_verb_failed;
    }
    return true;
  }
  console_mode = true;
  scm::start_stop_signal_watcher(console_stop);
  const bool ok = _main(false);
  scm::end_stop_signal_watcher();
  // A stop that came after _main's own wait.
  wait_for_stop_thread();
  if (!ok) process_status = status_main_failed;
  return false;
}

int main(int argc, char** argv, engine_env_c& env) {
  // Every thread of the run reads this environment; it goes when main returns.
  engine_env_scope_c installed(env);
  setlocale(LC_ALL, "");
  // Before any thread: SIGTERM and Ctrl+C are taken by the watcher only.
  scm::block_stop_signals();
  if (const char* dir = mix_n::get_exe_dir(); dir && *dir)
    crash_record_n::install((std::string(dir) + "/log/haengine_except").c_str());
  cmdl_init(static_cast<uint64_t>(argc), argv);
  if (cmdl_has_option('h')) {
    for (const char* line : usage_lines) fputs(line, stdout);
    fflush(stdout);
    return status_ok;
  }
  if (cmdl_has_option('W')) plat::sleep_for_ms(60'000);
  _dispatch_service_verb();
  return process_status;
}

}  // namespace vq_main_n
