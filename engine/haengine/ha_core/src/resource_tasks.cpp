// What the release and the recovery of a scenario's resources share: the
// command's values, the target host of their notifications and answer, the
// configuration; and the core's posts of both for the management side.
#include "ha_core/resource_tasks.h"

#include <memory>
#include <string>

#include "ha_core/ha_resources_request.h"
#include "ha_core/scenario_ops.h"
#include "ha_core/zkha.h"
#include "haengine_notifier/notifier.h"
#include "resource_helpers.h"
#include "mtk/sync.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/typed_list.h"

// Carries a release or recovery from the request to its answer. The core's posting methods build a
// task, give it the file, the shared values and the answer command, and queue it. When it runs,
// _work_answered marks the host state, calls the task's own _do_work and sends the answer, while
// the notification helpers pick the host that is told. The values object is shared between the
// command, the task and the reboot that may follow, and is how the result gets from one to the
// next.
ha_net_resources_i::~ha_net_resources_i() = default;

// Null and an empty name mean the same: _scenario then asks the core for the scenario by its id
// alone.
void ha_resource_task_c::set_scenario_file(const char* file) { _file = file ? file : ""; }

// Runs the item directly on the calling thread, so the result is there on return instead of after
// the queue's turn.
bool ha_resource_task_c::run_here() { return static_cast<task_queue_item_c&>(*this)._call(); }

// Needs _differs settled, which the release does only after reading the configuration. Before that
// _notify_here is the one to use, as it takes no configuration.
void ha_resource_task_c::_notify_target(scenario_conf_c& conf, const message_c& message) {
  _notify_msg(&conf, _scenario_id, _target_host(), message, _differs);
}

void ha_resource_task_c::_notify_target(scenario_conf_c& conf, const char* message_id) {
  _notify_target(conf, message_c(message_id));
}

void ha_resource_task_c::_notify_here(const message_c& message) { _core.notify(_scenario_id, _host_index, message); }

// Without a values object the result is dropped here; the return value of the task still carries
// it.
void ha_resource_task_c::_add_result(bool result) {
  if (_data) _data->add_generic_value("Result", result);
}

std::string ha_resource_task_c::_user_name() {
  if (!_data) return "";
  utl_stream_c user;
  apply_cmd_user_name(*_data, user);
  // The stream may hold no text at all, and a std::string must not be built from null.
  return user.c_str() ? user.c_str() : "";
}

std::unique_ptr<scenario_conf_c> ha_resource_task_c::_scenario() {
  return _core.get_scenario(_scenario_id, _file.empty() ? nullptr : _file.c_str());
}

void ha_resource_task_c::_scenario_missing() {
  message_c m("ER00293");
  // The name is left empty because there is no configuration to read it from.
  m << "";
  _notify_here(m);
}

// Keeps the order of state, work, state, answer. The host goes back to stable whether the work
// succeeded or not, and before the answer leaves, so whoever receives it does not meet the passing
// state. Missing statistics are only logged: the work and the answer do not depend on them.
bool ha_resource_task_c::_work_answered(uint32_t state, const char* missing) {
  ZKTR_ENTRY("ha_resource_task_c::_work_answered");
  ha_host_stats_c* host = ha_host_stats_c::get_host_stats(_scenario_id);
  if (host)
    host->set_state(state);
  else if (missing)
    ZKTR_PRINT(TR_DEBUG, "%s", missing);
  const bool result = _do_work();
  if (host) {
    host->set_state(ha_host_stats_c::st_stable);
    // Pairs with get_host_stats above and must stay after the last use of host.
    host->release();
  }
  _send_answer(result);
  return result;
}

bool ha_resource_task_c::_holds(scenario_op_lock_c& key, const char* command_message) {
  if (key.registered_by_me(nullptr)) return true;
  // A holder code without a display text is refused silently, so false does not imply that a
  // notice went out.
  if (const char* holder = scenario_op_lock_c::display_message(key.holder_code())) {
    message_c m("WM04500");
    m << message_c(command_message).text() << message_c(holder).text();
    _notify_here(m);
  }
  return false;
}

void ha_resource_task_c::_send_answer(bool result) {
  if (!_answer) return;
  ZKTR_ENTRY("ha_resource_task_c::_send_answer");
  _answer->data()->add_generic_value("Result", result);
  // With _differs set and a switch-over index of 3 the answer goes to host 3, otherwise to host 1.
  // If that fails, it is tried once more through this task's own instance, unless that was the one
  // just tried.
  const uint64_t to = _differs ? _switchover_index : 1;
  if (!_core.send_command(_scenario_id, *_answer, to) &&
      (to == _host_index || !_core.send_command(_scenario_id, *_answer, _host_index)))
    ZKTR_PRINT(TR_ERROR, "The answer of %s for scenario %u has no instance to go through\n", get_task_name(),
               _scenario_id);
  // The answer is dropped after the attempt even when it could not be sent, so a second call does
  // nothing.
  _answer.reset();
}


// ===== the core's posts for the management side

void zkha_c::release_resources(uint32_t scenario_id, uint64_t host_index, bool remove_spn, const char* file,
                               z_command_c* answer, std::shared_ptr<z_data_c> data) {
  // Everything is set before post_task, because the queue may start the task at once; from there
  // on the task is not touched here.
  auto* task = new task_release_net_res_c(*this, scenario_id, host_index, remove_spn);
  if (file) task->set_scenario_file(file);
  task->set_command_data(std::move(data));
  task->set_answer_command(answer, 1);
  post_task(scenario_id, task);
}

void zkha_c::recover_resources(uint32_t scenario_id, uint64_t host_index, const char* file, z_command_c* answer,
                               std::shared_ptr<z_data_c> data) {
  auto* task = new task_recover_resources_c(*this, scenario_id, host_index, true);
  if (file) task->set_scenario_file(file);
  task->set_command_data(std::move(data));
  task->set_answer_command(answer, 1);
  post_task(scenario_id, task);
}

void zkha_c::resources_on_request(const ha_resources_request_s& request, const char* file, bool add,
                                  z_command_c* answer, const char* command_name) {
  ZKTR_ENTRY("zkha_c::resources_on_request");
  bool translated = false;
  std::unique_ptr<scenario_conf_c> loaded(scenario_conf_c::load_scenario_from_file(file, &translated, true));
  // A configuration that does not load does not stop the request: the task is posted all the same,
  // so the requester's answer still goes out through it.
  if (loaded)
    notifier_c::_inst().add_scenario(*loaded, request.host_index);
  else
    ZKTR_PRINT(TR_ERROR, "The configuration %s of %s does not load\n", file, command_name ? command_name : "");
  auto values = std::make_shared<z_data_c>();
  // Overrides the host index the task is built with; a release takes 0 as not given and keeps its
  // own.
  values->add_generic_value("switchover_index", request.switchover_index);
  if (add)
    recover_resources(request.scenario_id, request.host_index, file, answer, values);
  else
    release_resources(request.scenario_id, request.host_index, false, file, answer, values);
  // The restart flag and the reboot are both decided from configuration values, so without them
  // neither is done.
  if (!loaded) return;
  // All three flags are needed: a computer-name switch, the reboot that goes with it and the
  // automatic switch-over. The flag is set before the save so that it is on disk when the host
  // restarts.
  if (add && ha_resource_n::scenario_flag(*loaded, scenario_row::switch_comp_name_status) &&
      ha_resource_n::scenario_flag(*loaded, scenario_row::switch_comp_name_with_reboot) &&
      ha_resource_n::scenario_flag(*loaded, scenario_row::switchover_automatic)) {
    set_task_on_restart(request.scenario_id, request.host_index, true);
    _save_state_on_disk(nullptr);
  }
  // The reboot task reads what the release or recovery wrote into the values.
  reboot_after_so(*loaded, request.host_index, values, file);
}

// The flag carries the decision out of the locked block. Where the checks are not active, no tasks
// are removed.
void zkha_c::suspend_is_alive_checks(uint32_t scenario_id, ha_stats_c& ha_stats) {
  bool suspended = false;
  {
    mtk_plain_lock_c l(_is_alive_lock);
    if (ha_stats.is_alive_active()) {
      ha_stats.suspend_is_alive(false);
      suspended = true;
    }
  }
  // The queue waits for its running task: never under the is-alive lock.
  if (suspended) remove_scenario_tasks(scenario_id, scenario_id);
}

bool zkha_c::send_ha_command(scenario_conf_c& conf, uint64_t to_host, z_command_c& command) {
  return _send_ha_command(conf, to_host, command);
}
