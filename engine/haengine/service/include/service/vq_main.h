// The front door of the program: command line, service verbs, the service's
// main function, control handler and stop thread, and the console run.
//
//   int main(int argc, char** argv) {
//     engine_env_c env;                  // the units this program has
//     return vq_main_n::main(argc, argv, env);
//   }
#pragma once
#include <cstdint>
#include <string>

class engine_env_c;

namespace vq_main_n {

inline constexpr const char* service_name = "QVKeldraneTDXEngine";
inline constexpr const char* display_name = "Keldrane TDX Engine";

// Exit codes of the service (and, mapped, statuses of the console).
inline constexpr uint32_t exit_main_failed = 10048;
inline constexpr uint32_t exit_start_failed = 31;

// Process exit statuses: a status is 8 bits, so the service codes map.
enum console_status_t : int {
  status_ok = 0,
  status_main_failed = 2,    // service exit code 10048
  status_start_failed = 3,   // service exit code 31
  status_verb_failed = 4,    // install, uninstall or the dispatcher failed
};

// The program entry: runs with env installed (engine_env.h).
int main(int argc, char** argv, engine_env_c& env);

// Steps, for tests.
bool _dispatch_service_verb();
// "\"<program path>\" -s run"; false when the program's path cannot be read.
bool _build_service_command_line(std::string& out);
bool _install_and_start_service();
bool _remove_service(bool report_missing);
void ServiceMain(uint32_t argc, char16_t** argv);
void ControlHandler(uint32_t control);
bool _convert_service_arguments(uint32_t argc, char16_t** argv);
void _free_service_arguments();
bool _service_start_tasks();
void _service_stop_tasks();
void stop_scenario_function(void*);

// The stop thread, waited for and deleted by _main's shut-down.
void wait_for_stop_thread();
// Console: the stop that SIGTERM and Ctrl+C run.
void console_stop(int signal);
// The dump prefix "<program dir>/log/haengine_except".
const char* dump_prefix();

}  // namespace vq_main_n
