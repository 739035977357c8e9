#include "journal_svc/jour_trigger_file.h"

#include "journal/journal_event.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/path.h"
#include "utl/utl_n.h"

namespace {

// Rows of the scenario definition read here.
constexpr uint32_t scenario_row_scenario_id = 0;
constexpr uint32_t host_row_trigger_status = 57;
constexpr uint32_t host_row_trigger_target = 58;
constexpr uint32_t host_row_trigger_script_path = 60;
constexpr uint32_t host_row_trigger_script_args = 61;

// Event types that give a file its name.
constexpr uint8_t event_create = 0;
constexpr uint8_t event_rename = 6;

void read_host_text(scenario_conf_c* conf, uint32_t row, uint64_t host, utl_stream_c& out) {
  out.truncate(0);
  vkf_value_c v;
  conf->get_host_data(row, host, v);
  const char* text = v.lookup_failed() ? nullptr : v.as_text();
  if (text) out << text;
}

}  // namespace

jour_trigger_file_c::jour_trigger_file_c(scenario_conf_c* conf, uint64_t host_index, notify_fn notify)
    : _host_index(host_index), _conf(conf), _notify(std::move(notify)) {
  if (_conf) {
    vkf_value_c v;
    _conf->get_scenario_data(scenario_row_scenario_id, v);
    if (!v.lookup_failed()) _scenario_id = v.as_uint();
  }
}

jour_trigger_file_c::~jour_trigger_file_c() = default;

void jour_trigger_file_c::update_on_success(journal_event_c* event, uint64_t) {
  if (!event || !_conf || _host_index == 0) return;
  {
    vkf_value_c on;
    _conf->get_host_data(host_row_trigger_status, _host_index, on);
    if (on.lookup_failed() || !on.as_bool()) return;
  }
  if (event->type != event_create && event->type != event_rename) return;
  if (event->is_dir()) return;
  ZKTR_ENTRY("jour_trigger_file_c::update_on_success");
  read_host_text(_conf, host_row_trigger_target, _host_index, _pattern);
  read_host_text(_conf, host_row_trigger_script_path, _host_index, _script_path);
  read_host_text(_conf, host_row_trigger_script_args, _host_index, _script_args);
  const char* path = event->type == event_rename ? event->get_second_name() : event->get_name();
  if (!path || !*path || !_pattern.is_not_empty()) return;
  if (!utl_n::utf8_regcmp(_pattern.c_str(), path_n::file_from_path(path), false)) return;

  if (_notify) _notify(_scenario_id, _host_index, "IR00094", {path, _script_path.c_str()});
  const bool with_credential = _host_index != scenario_conf_c::master_index && cfg_get_bool("EnableAuth", true);
  exec_c exec(_script_path.c_str());
  exec_c::quoted_args_c args(_script_path.c_str());
  if (_script_args.is_not_empty()) args.add_space_separated_arguments(_script_args.c_str());
  bool ran;
  if (with_credential) {
    credential_s credential;
    _conf->get_user_credential(_host_index, credential.domain, credential.user, credential.password);
    ran = _execute(exec, args, &credential);
    credential.password << char(1);  // not kept beyond the run
  } else {
    ran = _execute(exec, args, nullptr);
  }
  if (!ran && _notify) _notify(_scenario_id, _host_index, "ER00095", {_script_path.c_str()});
}

bool jour_trigger_file_c::_execute(exec_c& exec, exec_c::quoted_args_c& args, const credential_s* credential) {
  if (credential)
    return exec.execute_script(credential->domain.c_str(), credential->user.c_str(), credential->password.c_str(),
                               &args, false);
  return exec.execute_script(&args, false, false, false, true);
}
