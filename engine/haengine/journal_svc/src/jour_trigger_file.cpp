/*
 * Runs the host's configured script when a journal event has created or renamed a file whose name
 * matches the configured pattern. Each event reads the settings afresh through _with_conf, which
 * lends the configuration only for the length of a callback. The texts are copied into members
 * there, so the matching, the notifications and the script run do not hold the configuration.
 */
#include "journal_svc/jour_trigger_file.h"

#include "journal/journal_event.h"
#include "journal/journal_event_types.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/path.h"
#include "utl/utl_n.h"

namespace {

// Rows of the scenario definition read here.

void read_host_text(scenario_conf_c* conf, uint32_t row, uint64_t host, utl_stream_c& out) {
  // The stream is a member reused for each event and << appends, so the previous event's text has
  // to go first.
  out.truncate(0);
  out << conf->host_text(row, host).c_str();
}

// Gives 0 without a configuration or when the row cannot be read.
uint32_t scenario_id_of(scenario_conf_c* conf) {
  vkf_value_c v;
  if (conf) conf->get_scenario_data(scenario_row::scenario_id, v);
  return conf && !v.lookup_failed() ? v.as_uint() : 0;
}

}  // namespace

// Wraps one fixed configuration as the access function. Only the pointer is kept, so the
// configuration must outlive this object; a null one triggers nothing.
jour_trigger_file_c::jour_trigger_file_c(scenario_conf_c* conf, uint64_t host_index, notify_fn notify)
    : jour_trigger_file_c([conf](const std::function<void(scenario_conf_c*)>& f) { f(conf); }, host_index,
                          std::move(notify)) {}

jour_trigger_file_c::jour_trigger_file_c(conf_access_fn with_conf, uint64_t host_index, notify_fn notify)
    : _host_index(host_index), _with_conf(std::move(with_conf)), _notify(std::move(notify)) {
  _with_conf([this](scenario_conf_c* conf) { _scenario_id = scenario_id_of(conf); });
}

jour_trigger_file_c::~jour_trigger_file_c() = default;

void jour_trigger_file_c::update_on_success(journal_event_c* event, uint64_t) {
  if (!event || _host_index == 0) return;
  if (event->type != jtype::create && event->type != jtype::rename) return;
  if (event->is_dir()) return;
  // What the event needs is read at once, while the configuration in force is
  // held; none of the configuration is kept beyond the event.
  bool on = false;
  _with_conf([&](scenario_conf_c* conf) {
    if (!conf) return;
    on = conf->host_flag(host_row::trigger_file_status, _host_index);
    if (!on) return;
    _scenario_id = scenario_id_of(conf);
    read_host_text(conf, host_row::trigger_file_target_file, _host_index, _pattern);
    read_host_text(conf, host_row::trig_file_script_path, _host_index, _script_path);
    read_host_text(conf, host_row::trig_file_script_args, _host_index, _script_args);
  });
  if (!on) return;
  ZKTR_ENTRY("jour_trigger_file_c::update_on_success");
  // A rename is judged by its second name, a creation by its only one. An empty pattern matches no
  // file.
  const char* path = event->type == jtype::rename ? event->get_second_name() : event->get_name();
  if (!path || !*path || !_pattern.is_not_empty()) return;
  if (!utl_n::utf8_regcmp(_pattern.c_str(), path_n::file_from_path(path), false)) return;

  const uint32_t scenario = _scenario_id;
  if (_notify) _notify(scenario, _host_index, "IR00094", {path, _script_path.c_str()});
  // The master's script, and any script while EnableAuth is off, runs without a stored user
  // credential.
  const bool with_credential = _host_index != scenario_conf_c::master_index && cfg_get_bool("EnableAuth", true);
  exec_c exec(_script_path.c_str());
  exec_c::quoted_args_c args(_script_path.c_str());
  if (_script_args.is_not_empty()) args.add_space_separated_arguments(_script_args.c_str());
  bool ran;
  if (with_credential) {
    credential_s credential;
    // A second, separate access: if the configuration has gone since the first, the credential
    // fields stay empty.
    _with_conf([&](scenario_conf_c* conf) {
      if (conf) conf->get_user_credential(_host_index, credential.domain, credential.user, credential.password);
    });
    ran = _execute(exec, args, &credential);
    credential.password << char(1);  // not kept beyond the run
  } else {
    ran = _execute(exec, args, nullptr);
  }
  // Sent in addition to IR00094, which went out before the run and so does not tell that the
  // script succeeded.
  if (!ran && _notify) _notify(scenario, _host_index, "ER00095", {_script_path.c_str()});
}

bool jour_trigger_file_c::_execute(exec_c& exec, exec_c::quoted_args_c& args, const credential_s* credential) {
  if (credential)
    return exec.execute_script(credential->domain.c_str(), credential->user.c_str(), credential->password.c_str(),
                               &args, false);
  return exec.execute_script(&args, false, false, false, true);
}
