// The HA task base, the task classes' shells and the per-pair queues.
#include "ha_core/ha_task.h"

#include <string>

#include "ha_core/zkha.h"
#include "haengine_notifier/notifier.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/message.h"
#include "utl/utl_n.h"

// ===== the task base

ha_task_c::~ha_task_c() = default;

void ha_task_c::set_answer_command(z_command_c* answer, uint64_t host_index) {
  _answer.reset(answer);
  _answer_host = host_index;
}

bool ha_task_c::_call() {
  const bool result = _work();
  if (_answer) {
    _answer->data()->add_generic_value("Result", result);
    _core.send_command(_scenario_id, *_answer, _answer_host);
    _answer.reset();
  }
  return result;
}

bool ha_task_c::_absent(const char* what) {
  ZKTR_ENTRY("ha_task_c::_absent");
  ZKTR_PRINT(TR_ERROR, "%s is not available on this host (scenario %u)\n", what, _scenario_id);
  // Ended, not repeated: the answer says false.
  if (_answer) {
    _answer->data()->add_generic_value("Result", false);
    _core.send_command(_scenario_id, *_answer, _answer_host);
    _answer.reset();
  }
  return true;
}

void ha_task_c::_notify_msg(scenario_conf_c* conf, uint32_t scenario_id, uint64_t host_index,
                            const char* message_id, bool through_control_service) {
  _notify_msg(conf, scenario_id, host_index, message_c(message_id ? message_id : ""), through_control_service);
}

void ha_task_c::_notify_msg(scenario_conf_c* conf, uint32_t scenario_id, uint64_t host_index,
                            const message_c& message, bool through_control_service) {
  if (through_control_service)
    notifier_c::_inst().notify(conf, static_cast<int32_t>(scenario_id), host_index, message, true);
  else
    _core.notify(scenario_id, host_index, message);
}

// ===== the task classes


// ===== the queues

ha_task_sc_queue_s::ha_task_sc_queue_s(uint32_t id)
    : scenario_id(id), thread(std::make_unique<task_queue_thread_c>(("HA task queue - " + std::to_string(id)).c_str(),
                                                                    true)) {}

ha_task_sc_queue_s::~ha_task_sc_queue_s() {
  if (thread) thread->terminate(false);
}

ha_task_queue_thread_mgr::~ha_task_queue_thread_mgr() {
  std::map<uint32_t, std::unique_ptr<ha_task_sc_queue_s>> queues;
  {
    mtk_plain_lock_c l(_lock);
    _terminated = true;
    queues.swap(_queues);
  }
  // Each thread ends after its running task; a task may post meanwhile.
  for (auto& [key, queue] : queues) queue->thread->terminate(false);
  queues.clear();
}

void ha_task_queue_thread_mgr::terminate() {
  mtk_plain_lock_c l(_lock);
  _terminated = true;
  for (auto& [key, queue] : _queues) queue->thread->terminate(false);
}

ha_task_sc_queue_s* ha_task_queue_thread_mgr::_find_task_queue(uint32_t key) {
  auto it = _queues.find(key);
  return it == _queues.end() ? nullptr : it->second.get();
}

void ha_task_queue_thread_mgr::post_task(uint32_t scenario_id, ha_task_c* task) {
  ZKTR_ENTRY("ha_task_queue_thread_mgr::post_task");
  std::unique_ptr<ha_task_c> owned(task);
  if (!owned) return;
  const uint32_t key = _core.queue_key(scenario_id);
  mtk_plain_lock_c l(_lock);
  if (_terminated) {
    ZKTR_PRINT(TR_ERROR, "The HA queues have ended: [%s] for sc_id %u is not run\n", owned->get_task_name(),
               scenario_id);
    return;
  }
  ha_task_sc_queue_s* queue = _find_task_queue(key);
  if (!queue) {
    auto made = std::make_unique<ha_task_sc_queue_s>(key);
    queue = made.get();
    _queues.emplace(key, std::move(made));
    ZKTR_PRINT(TR_DEBUG, "A new ha task queue thread for scenario %u is created\n", key);
  }
  ZKTR_PRINT(TR_DEBUG, "Post [%s] for sc_id %u\n", owned->get_task_name(), scenario_id);
  if (!queue->thread->post_task(owned.get())) {
    ZKTR_PRINT(TR_ERROR, "The HA queue of %u has ended: [%s] is not run\n", key, owned->get_task_name());
    return;
  }
  owned.release();
  // A repeated task waiting for its next run goes behind this one.
  _core.queues_called();
}

void ha_task_queue_thread_mgr::remove_scenario_tasks(uint32_t scenario_id, uint32_t key_value) {
  ZKTR_ENTRY("ha_task_queue_thread_mgr::remove_scenario_tasks");
  const uint32_t key = _core.queue_key(scenario_id);
  task_queue_thread_c* thread;
  {
    mtk_plain_lock_c l(_lock);
    ha_task_sc_queue_s* queue = _find_task_queue(key);
    if (!queue) return;
    // Queues stay until the manager goes.
    thread = queue->thread.get();
  }
  const bool own = mtk_thread_c::is_same_thread(thread->thread_id());
  // Held first, so that a repeated task woken from its wait is not run again,
  // then until the running task has ended.
  if (!own) thread->suspend_temporary(false);
  _core.queues_called();
  if (!own) thread->wait_idle();
  thread->throw_removed_items(&key_value);
  if (!own) thread->resume();
}

// ===== the core's posts

ha_task_queue_thread_mgr* zkha_c::_manager() {
  mtk_plain_lock_c l(_manager_lock);
  if (!_queues) _queues = std::make_unique<ha_task_queue_thread_mgr>(*this);
  if (_shutting_down.load()) _queues->terminate();
  return _queues.get();
}

uint32_t zkha_c::queue_key(uint32_t scenario_id) {
  {
    mtk_plain_lock_c l(_list_lock);
    if (ha_scenario_s* r = _find(scenario_id); r && r->forward_id != -1) return static_cast<uint32_t>(r->forward_id);
  }
  ZKTR_ENTRY("zkha_c::queue_key");
  ZKTR_PRINT(TR_DEBUG, "Fail to find the forward scenario from sc_id %u\n", scenario_id);
  return scenario_id;
}

void zkha_c::post_task(uint32_t scenario_id, ha_task_c* task) { _manager()->post_task(scenario_id, task); }

void zkha_c::remove_scenario_tasks(uint32_t scenario_id, uint32_t key) {
  ha_task_queue_thread_mgr* queues;
  {
    mtk_plain_lock_c l(_manager_lock);
    queues = _queues.get();
  }
  if (queues) queues->remove_scenario_tasks(scenario_id, key);
}

void zkha_c::schedule_dns_scavenging_task(uint32_t scenario_id, uint64_t host_index, const char* dns_server,
                                          const char* record_name) {
  post_task(scenario_id, new task_dns_scavenging_c(*this, scenario_id, host_index, dns_server, record_name));
}

void zkha_c::schedule_dns_scavenging_task(uint32_t scenario_id, uint64_t host_index, uint32_t dns_server,
                                          const char* host_name) {
  char text[utl_n::ip_text_size];
  schedule_dns_scavenging_task(scenario_id, host_index, utl_n::ip_to_string(dns_server, text),
                               host_name ? host_name : "");
}

void zkha_c::start_move_resources(scenario_conf_c& conf) {
  vkf_value_c v;
  const uint32_t id = conf.get_scenario_data(scenario_row::scenario_id, v).as_uint();
  post_task(id, new task_start_move_resources_c(*this, id, 1));
}

void zkha_c::start_immediate_switchover(uint32_t scenario_id, uint64_t from_host) {
  ha_task_c::remove_run_reverse_scenario(scenario_id);
  ha_task_c::set_run_reverse_scenario(scenario_id, false);
  ha_task_c::set_switchover_host_index(scenario_id, from_host);
  post_task(scenario_id, new task_stop_scenario_c(*this, scenario_id, 1, true));
}
