/*
 * Turns a replica's CDP, suspend and AR settings into scheduler entries, and each firing of such
 * an entry into a command. The task list is built once in the constructor; resume_tasks registers
 * it with the runner and suspend_tasks takes it off again. The callbacks do no replica work
 * themselves but hand a command to the router. When a task is done, on_finished_task hands out the
 * commands that follow it, such as resume and resynchronisation. The runner holds a raw pointer to
 * this object, so the entries must be gone before the object is.
 */
#include "replica_tasks/rep_scheduled_tasks.h"

#include "haengine_notifier/notifier.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/digest.h"
#include "utl/message.h"

namespace {

// A command without data or without "Auto" counts as manual.
bool value_auto(const z_command_c& command) {
  bool automatic = false;
  if (command.data()) command.data()->get_generic_value("Auto", automatic);
  return automatic;
}

}  // namespace

rep_scheduled_tasks_c::rep_scheduled_tasks_c(scenario_conf_c* conf, uint64_t host_index,
                                             week_scheduler_runner_c* runner, volume_snapshot_c* snapshot)
    : rep_backup_man_c(conf, host_index, snapshot),
      _runner(runner ? runner : scenario_conf_env().periodic_tasks.load()) {
  if (conf) _init_tasks(conf, host_index);
}

// Takes the entries off while _tasks still holds their ids; a callback that fired later would use
// a destroyed object.
rep_scheduled_tasks_c::~rep_scheduled_tasks_c() { suspend_tasks(false); }

// Collects what is to be scheduled without starting anything. A CDP task has a period in
// task->period, while AR and suspend tasks have a weekly schedule, and resume_tasks tells them
// apart by that period.
void rep_scheduled_tasks_c::_init_tasks(scenario_conf_c* conf, uint64_t host) {
  ZKTR_ENTRY("rep_scheduled_tasks_c::_init_tasks");
  const bool forward = conf->scenario_flag(scenario_row::is_forward);
  const uint32_t mode = conf->config_mode();
  const bool derived = mode == VKF_MODE_RECOVERY || mode == VKF_MODE_BACKWARD || mode == VKF_MODE_REWIND;
  // Only an HA scenario running backward excludes a host here. With failover replica 2, host 2
  // gets no CDP task while host 3 still may.
  const uint64_t failover = conf->get_failover_replica_index();
  // In a backward HA scenario the failover replica is the former master.
  const bool may_cdp = !(conf->product() == VKF_PRODUCT_HA && !forward && host == failover);

  if (conf->scenario_flag(scenario_row::is_cdp_scenario)) {
    const bool cdp_host = conf->host_flag(host_row::cdp_host, host);
    if (derived)
      ZKTR_PRINT(TR_DEBUG, "CDP is not allowed, it is not forward scenario\n");
    else if (may_cdp)
      ZKTR_PRINT(TR_DEBUG, "CDP params are cdp_on %s and local_cdp_on %s\n", "True", cdp_host ? "True" : "False");
    else
      ZKTR_PRINT(TR_DEBUG, "CDP is not allowed since host %d is failover replica (id %d) in backward scenario (former master).\n",
                 static_cast<int>(host), static_cast<int>(failover));
    // All three must hold: CDP is on for this host, the mode is not a derived one, and the host is
    // not the former master. The branches above only trace the reason.
    if (cdp_host && !derived && may_cdp) {
      vkf_value_c v;
      conf->get_scenario_data(scenario_row::cdp_run_timeout, v);
      const uint32_t period = v.lookup_failed() ? 0 : static_cast<uint32_t>(v.as_uint());
      // A period of 0 cannot be scheduled, and resume_tasks would take it for a weekly task. It is
      // reported with the name of the setting instead of being added.
      if (period) {
        auto task = std::make_unique<task_params_s>();
        task->kind = kind_cdp;
        // This id is the only handle for taking the entry off the runner later, so each task needs
        // its own.
        task->scheduler_id = utl_n::generate_unique_id32();
        task->period = period;
        _tasks.push_back(std::move(task));
        ZKTR_PRINT(TR_DEBUG, "Added CDP task to rep_backup_task_obs_c\n");
      } else {
        vkf_value_c id;
        conf->get_scenario_data(scenario_row::scenario_id, id);
        notifier_c::_inst().notify(static_cast<int32_t>(id.as_uint()), host,
                                   message_c("ER00126") << 0u << "CDPRunTimeout");
      }
    }
  }

  // Each row names two host flags that must both be on, the place of the schedule and an extra
  // condition. A new weekly task needs a row here and a case in resume_tasks, which skips kinds it
  // does not know.
  const struct {
    int32_t kind;
    uint32_t status_a, status_b, schedule_row;
    bool wanted;
  } weekly[] = {
      {kind_ar, host_row::assured_recovery_obj_status, host_row::scheduler_ar_status, object_row::scheduler_ar,
       _is_vc_db_local(conf)},
      {kind_suspend, host_row::suspend_scheduler_status, host_row::suspend_status, object_row::suspend_scheduler, true},
  };
  for (const auto& w : weekly) {
    if (!w.wanted || !conf->host_flag(w.status_a, host) || !conf->host_flag(w.status_b, host)) continue;
    auto task = std::make_unique<task_params_s>();
    task->kind = w.kind;
    task->scheduler_id = utl_n::generate_unique_id32();
    // If no schedule can be read the task is dropped here, so the list holds only tasks that can
    // be registered.
    if (conf->get_scheduler(task->schedule, w.schedule_row, host)) _tasks.push_back(std::move(task));
  }
}

// The question matters only for vCenter; for other applications the answer is true.
bool rep_scheduled_tasks_c::_is_vc_db_local(scenario_conf_c* conf) {
  return conf->application() != VKF_APP_VCENTER || conf->is_vc_db_local();
}

// Registers all collected tasks. A repeated call may post the message again but adds no second set
// of entries.
void rep_scheduled_tasks_c::resume_tasks(bool notify) {
  ZKTR_ENTRY("rep_scheduled_tasks_c::resume_tasks");
  if (notify && !_tasks.empty())
    notifier_c::_inst().notify(static_cast<int32_t>(scenario_id()), host_index(), "IR00593");
  // The exchange lets only one of several callers register. The runner is tested first, so that
  // without one the flag stays false.
  if (!_runner || _registered.exchange(true)) return;
  for (const auto& task : _tasks) {
    const char* name;
    week_scheduler_runner_c::callback_t callback;
    switch (task->kind) {
      case kind_suspend: name = "Suspend", callback = _run_scheduled_suspend; break;
      case kind_ar: name = "AR", callback = _run_scheduled_ar; break;
      case kind_cdp: name = "CDP", callback = _run_cdp_job; break;
      default: continue;
    }
    // With a done event each: suspend_tasks and the destructor wait for a
    // callback that is running.
    if (task->period) {
      // The runner gets the raw this pointer, which the static callbacks cast back to this class.
      _runner->add_periodic_scheduler(task->period, task->scheduler_id, callback, this, true);
      ZKTR_PRINT(TR_NOTE, "Start %s scheduler by tmout %d\n", name, static_cast<int>(task->period));
    } else {
      _runner->add_scheduler(task->schedule, task->scheduler_id, callback, this, true);
      ZKTR_PRINT(TR_NOTE, "Start %s scheduler\n", name);
    }
  }
}

void rep_scheduled_tasks_c::suspend_tasks(bool notify) {
  ZKTR_ENTRY("rep_scheduled_tasks_c::suspend_tasks");
  // Entries are removed only if they were registered, so suspending twice or before the first
  // resume_tasks is harmless. The task list is kept, and a later resume_tasks registers the same
  // ids again.
  if (_runner && _registered.exchange(false))
    for (const auto& task : _tasks) _runner->remove_scheduler(task->scheduler_id);
  if (notify && !_tasks.empty())
    notifier_c::_inst().notify(static_cast<int32_t>(scenario_id()), host_index(), "IR00571");
}

// Builds a command sent in this host's name and hands it over. fill adds the parameters and may be
// null. It is a plain function pointer, so a lambda passed here cannot capture anything; the host
// index is therefore given to it as an argument.
void rep_scheduled_tasks_c::_hand_new(int32_t type, int32_t route, uint64_t recipient,
                                      void (*fill)(z_command_c&, uint64_t)) {
  z_command_c command(type, route, recipient);  // a new id and the type's time-out
  command.set_from_id(host_index());
  if (fill) fill(command, host_index());
  hand_to_router(command);
}

void rep_scheduled_tasks_c::_run_cdp_job(void* self) {
  ZKTR_ENTRY("rep_scheduled_tasks_c::_run_cdp_job");
  ZKTR_PRINT(TR_NOTE, "CDP command send by scheduler.\n");
  static_cast<rep_scheduled_tasks_c*>(self)->_hand_new(z_cmd::run_cdp, 'P', 0, nullptr);
}

void rep_scheduled_tasks_c::_run_scheduled_suspend(void* self) {
  ZKTR_ENTRY("rep_scheduled_tasks_c::_run_scheduled_suspend");
  static_cast<rep_scheduled_tasks_c*>(self)->_hand_new(z_cmd::suspend, 'P', 0, [](z_command_c& c, uint64_t) {
    // Marks the suspend as automatic. Without it rep_suspend_c::run would wait for a manual
    // resume.
    c.data()->add_generic_value("Auto", true);
  });
}

// Goes two ways: a full-system scenario sends a user event to host 1, the master, and others hand
// out run_ar for this host.
void rep_scheduled_tasks_c::_run_scheduled_ar(void* self) {
  ZKTR_ENTRY("rep_scheduled_tasks_c::_run_scheduled_ar");
  auto* me = static_cast<rep_scheduled_tasks_c*>(self);
  if (me->conf() && me->conf()->application() == VKF_APP_FULL_SYSTEM) {
    // A full-system test runs from the master.
    me->_hand_new(z_cmd::add_user_event, 'R', 1, [](z_command_c& c, uint64_t host) {
      c.data()->add_generic_value("Type", 6);
      c.data()->add_generic_value("Auto", true);
      // The message carries the index of the replica to be tested, since the command itself is
      // addressed to the master. For replica 3 it is 3.
      c.data()->add_generic_value("Message", static_cast<unsigned long long>(host));
    });
  } else {
    me->_hand_new(z_cmd::run_ar, 'P', 0, [](z_command_c& c, uint64_t) { c.data()->add_generic_value("Auto", true); });
  }
}

// Hands out what must follow a finished task: first the resume that ends the suspended state,
// then, if needed, a request to the parent to synchronise. A null command has no follow-up.
void rep_scheduled_tasks_c::on_finished_task(z_command_c* command, bool require_resync, bool test_succeeded) {
  ZKTR_ENTRY("rep_scheduled_tasks_c::on_finished_task");
  if (!command) return;
  const bool automatic = value_auto(*command);
  const bool ar = command->get_type() == z_cmd::run_ar;
  // A manual task that succeeded stays as it is until the user resumes it. An automatic one, or
  // one that failed, has nobody waiting to do so and is resumed here.
  if (command->get_type() == z_cmd::suspend && (automatic || !test_succeeded))
    _hand_new(z_cmd::resume, 'P', 0, [](z_command_c& c, uint64_t) { c.data()->add_generic_value("SuspendMode", true); });
  if (ar && (automatic || !test_succeeded))
    _hand_new(z_cmd::resume, 'P', 0, [](z_command_c& c, uint64_t) {
      c.data()->add_generic_value("SuspendMode", false);
      c.data()->add_generic_value("Auto", true);
    });
  // An AR always goes on to the parent, even with nothing to resynchronise, because the parent is
  // also told that the test has finished.
  if (!require_resync && !ar) return;
  // To the parent: only it can resynchronise this host.
  z_command_c sync(z_cmd::auto_sync, 'R', conf() ? conf()->parent_host_index(host_index()) : 0);
  sync.set_from_id(host_index());
  z_data_c& d = *sync.data();
  d.add_generic_value("ForceResyc", false);
  d.add_generic_value("ID", static_cast<unsigned long long>(host_index()));
  if (ar) {
    d.add_generic_value("notify_AR_finished_on_kid", true);
    // A manual test that succeeded asks for no resynchronisation here, even with require_resync
    // set. With require_resync true, automatic and succeeded gives true, manual and failed gives
    // true, manual and succeeded gives false.
    d.add_generic_value("require_resync_after_AR_finished", require_resync && !(!automatic && test_succeeded));
  }
  hand_to_router(sync);
}
