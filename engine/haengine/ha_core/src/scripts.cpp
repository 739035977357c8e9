// The user's scripts of an HA scenario: started from an argument vector in
// a process group of their own, waited for up to the script time-out, and
// killed with everything they started when they run past it.
#include <unistd.h>

#include <memory>
#include <string>

#include "ha_core/zkha.h"
#include "haengine_notifier/notifier.h"
#include "scenario_conf/scenario_conf.h"
#include "tlog/zktr.h"
#include "utl/exec.h"
#include "utl/message.h"
#include "utl/stream.h"

namespace {

void scenario_notify(uint32_t scenario_id, uint64_t host_index, const message_c& m) {
  notifier_c::_inst().notify(static_cast<int32_t>(scenario_id), host_index, m);
}

}  // namespace

int32_t zkha_c::execute_script(uint32_t scenario_id, uint64_t host_index, const char* path, const char* args,
                               bool verbose, std::string* out, scenario_conf_c* conf) {
  ZKTR_ENTRY("zkha_c::execute_script");
  const char* program = path ? path : "";
  if (verbose) scenario_notify(scenario_id, host_index, message_c("IR00158") << program);
  std::unique_ptr<scenario_conf_c> running;
  if (!conf) {
    running = get_scenario(scenario_id);
    conf = running.get();
  }
  if (!conf) {
    ZKTR_PRINT(TR_ERROR, "No scenario %u for script %s\n", scenario_id, program);
    return script_failed;
  }
  // A replica's script runs under the scenario's credential; the master's in
  // the engine's own account.
  utl_stream_c domain, user, password;
  const bool as_user = host_index != 1 && conf->get_user_credential(host_index, domain, user, password) &&
                       user.is_not_empty();
  auto not_started = [&](const char* why) {
    message_c m("ER00159");
    m << program;
    ZKTR_PRINT(TR_ERROR, "Script %s cannot be started: %s\n", program, why);
    scenario_notify(scenario_id, host_index, m);
    if (out) *out = std::string(m.text()) + (why && *why ? std::string(": ") + why : std::string());
    return script_not_started;
  };
  if (as_user && ::geteuid() != 0) {
    password << char(1);
    return not_started("the engine does not run as root and cannot run it in another account");
  }
  exec_c run(program);
  exec_c::quoted_args_c argv(program);
  if (args && *args && !argv.add_space_separated_arguments(args)) return not_started("its arguments are too long");
  const bool started = as_user ? run.execute_script(domain.c_str(), user.c_str(), password.c_str(), &argv, false)
                               : run.execute_script(&argv, false, false, false, true);
  password << char(1);
  if (!started) return not_started("");
  const int32_t timeout_s = script_timeout_s();
  uint32_t code = 0;
  // The failure's text: only into out for a silent run that has one, else notified too.
  auto report = [&](const message_c& m) {
    if (verbose || !out) scenario_notify(scenario_id, host_index, m);
    if (out) *out = m.text();
  };
  if (!run.wait(timeout_s, &code, nullptr)) {
    message_c m("ER00160");
    m << program << std::to_string(timeout_s).c_str();
    report(m);
    if (!run.terminate_now()) {
      if (verbose)
        scenario_notify(scenario_id, host_index, message_c("ER00161") << program << std::to_string(timeout_s).c_str());
      else
        ZKTR_PRINT(TR_ERROR, "Unable to terminate script %s execution", program);
    }
    return script_timed_out;
  }
  if (code == 0) {
    if (verbose) scenario_notify(scenario_id, host_index, message_c("IR00163") << program);
    return script_ok;
  }
  message_c m("ER00162");
  m << program << std::to_string(static_cast<int32_t>(code)).c_str();
  report(m);
  return script_failed;
}
