/*
 * Delivers messages by running a configured script. init reads the script's path, arguments and
 * account; notify looks at the front of the queue to learn its kind, then either runs the script
 * once per report, with the report's file and type name as arguments, or writes the pending
 * notifications to one text file and runs the script once on that. A message is marked only after
 * a script has started or, for a report, after too many failed starts; the script's exit code
 * plays no part. Both ways end in _execute_script.
 */
#include <ctime>
#include <fstream>

#include "haengine_notifier/notify_policy.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/exec.h"
#include "utl/file_manipulation.h"
#include "utl/utl_n.h"

namespace {

int script_delay_s() {
  cfg_value_c* v = cfg_find_value("NotifyScriptExecDelay", nullptr);
  return v ? v->as_int() : 60;
}

}  // namespace

bool script_notifier_c::_read_settings(scenario_conf_c& conf, bool group, bool is_report, uint64_t host) {
  using notif_policy_n::host_value;
  const uint32_t status = is_report ? host_row::report_script_status : host_row::event_notif_script_status;
  // A script that is switched off is no error: the result is true and no path is read, which init
  // recognises by an empty _path.
  if (!notif_policy_n::host_flag(conf, status, host, group)) return true;
  const uint32_t path = is_report ? host_row::report_script_path : host_row::event_notif_script_path;
  const uint32_t args = is_report ? host_row::report_script_args : host_row::event_notif_script_args;
  const uint32_t defaults = is_report ? host_row::report_script_default_args : host_row::event_notif_script_default_args;
  return host_value(conf, path, host, group, &_path) && host_value(conf, args, host, group, &_args) &&
         host_value(conf, defaults, host, group, &_default_args);
}

bool script_notifier_c::init(int32_t scenario_id, scenario_conf_c& conf, uint64_t host_index, bool is_report) {
  ZKTR_ENTRY("script_notifier_c::init");
  _is_group = false;
  _host_index = host_index;
  if (!_read_settings(conf, false, is_report, host_index)) return false;
  if (_path.empty()) return true;
  _scenario_id = scenario_id;
  // The name of the application type, never the setting's raw text: it
  // begins the argument file's name.
  vkf_value_c application;
  conf.get_scenario_data(scenario_row::application, application);
  _application = application.lookup_failed()
                     ? ""
                     : vkf_enum_value_name(VKF_ENUM_APPLICATION, application.as_application());
  // The group index and host 1 run the script without a separate account, so no credentials are
  // looked up for them. _execute_script tests the same two indexes and also needs a user name;
  // keep the two conditions in step.
  if (host_index != notif_group_host_index && host_index != 1) {
    utl_stream_c domain, user, password;
    if (conf.get_user_credential(host_index, domain, user, password)) {
      _domain = domain.c_str() ? domain.c_str() : "";
      _user = user.c_str() ? user.c_str() : "";
      _password = password.c_str() ? password.c_str() : "";
    }
  }
  return !_path.empty();
}

bool script_notifier_c::init_group(int32_t group_id, scenario_conf_c&, bool) {
  // The configuration has no group rows for scripts: a group runs none.
  _set_group(group_id);
  return false;
}

bool script_notifier_c::differ(const notify_policy_base_c& other) const {
  const auto* o = dynamic_cast<const script_notifier_c*>(&other);
  return !o || o->_path != _path || o->_args != _args;
}

void script_notifier_c::clear() {
  _path.clear();
  _default_args.clear();
  _args.clear();
  _application.clear();
}

bool script_notifier_c::notify(notif_queue_s& queue) {
  ZKTR_ENTRY("script_notifier_c::notify");
  bool report = false;
  // The kind of the first item stands for the whole queue, so a queue must hold either reports or
  // notifications, not both.
  if (!notif_front(queue, &report)) return true;
  if (file_manipulation_n::if_exists(_path.c_str())) {
    _missing.succeeded();
    return report ? _process_reports(queue) : _process_notifications(queue);
  }
  // The trace and the notice are given only when failed() answers true; the pass itself returns
  // false either way, and the messages stay pending.
  if (_missing.failed()) {
    ZKTR_PRINT(TR_ERROR, "Script %s does not exist\n", _path.c_str());
    _return_notice("ER00569", _path);
  }
  return false;
}

bool script_notifier_c::_process_reports(notif_queue_s& queue) {
  ZKTR_ENTRY("script_notifier_c::_process_reports");
  for (notif_message_base_c* base : notif_pending(queue, _bit)) {
    if (_cancelled()) return true;
    auto* m = dynamic_cast<report_message_c*>(base);
    if (!m) continue;
    // A report that cannot start stays unmarked and is run again next pass,
    // a bounded number of times, so that it does not stay queued for ever.
    if (m->script_attempts() >= max_attempts) {
      ZKTR_PRINT(TR_ERROR, "Script %s gave up on report %s after %u failed starts\n", _path.c_str(),
                 m->file().c_str(), static_cast<unsigned>(max_attempts));
      m->add_processed_policy(_bit);
      continue;
    }
    bool started;
    {
      // The inner block ends the busy state as soon as the script has been started and waited for,
      // so a cancel is not held up by the bookkeeping after it.
      busy_scope_c b(*this);
      const std::string type = m->type_name();
      started = _execute_script(m->file(), &type);
    }
    if (started)
      m->add_processed_policy(_bit);
    else
      m->add_script_attempt();
  }
  // Failed starts do not make the pass fail; they live on only in each report's attempt count.
  return true;
}

std::string script_notifier_c::_compose_arg_file_name() const {
  std::string dir = notif_policy_n::program_dir() + "/notifier_spool";
  // Without the spool directory the file goes straight into the program directory, so the pass can
  // still go on.
  if (!file_manipulation_n::create_directory(dir.c_str(), false, false)) dir = notif_policy_n::program_dir();
  const time_t now = plat::wall_now();
  tm local{};
  char stamp[32] = "";
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  // The sequence number separates files written within the same second, which share a stamp.
  return dir + "/" + _application + "_notification_" + stamp + "_" + std::to_string(utl_n::sequential_number()) +
         ".txt";
}

bool script_notifier_c::_process_notifications(notif_queue_s& queue) {
  ZKTR_ENTRY("script_notifier_c::_process_notifications");
  const std::string path = _compose_arg_file_name();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    ZKTR_PRINT(TR_ERROR, "Failed to create temp file for script args %s\n", path.c_str());
    return false;
  }
  // The texts are taken under the queue's lock, the file is written without it.
  std::vector<notif_message_base_c*> written;
  std::string blocks;
  {
    std::lock_guard<std::mutex> l(queue.lock);
    std::string text;
    for (auto& m : queue.items) {
      if (m->processed_policies() & _bit) continue;
      m->to_string(text);
      blocks += "\n" + text;
      // The items written are remembered because others can be appended while the script runs;
      // marking the whole queue afterwards would lose those.
      written.push_back(m.get());
    }
  }
  out << blocks;
  out.close();
  auto remove = [&](const char* failure) {
    if (!file_manipulation_n::remove_path(path.c_str())) ZKTR_PRINT(TR_ERROR, failure, path.c_str());
  };
  if (written.empty()) {
    remove("Unable to delete temp file for script args %s\n");
    return true;
  }
  // The file goes, but the messages are left unmarked and so remain pending.
  if (_cancelled()) {
    remove("Unable to deletee temp file for script args %s\n");
    return true;
  }
  bool started;
  {
    busy_scope_c b(*this);
    started = _execute_script(path, nullptr);
  }
  remove("Unable to deletee temp file for script args %s\n");
  // A script that could not start delivered nothing: the messages wait for the next pass.
  if (!started) return false;
  // Only this worker removes messages of the queue, so the ones written are still there.
  for (notif_message_base_c* m : written) m->add_processed_policy(_bit);
  return true;
}

// Composes the same argument vector as _execute_script, in the same order: script path, first, the
// optional second, then the configured arguments split at spaces. The two are written out
// separately, so a change to one belongs in the other as well.
std::vector<std::string> script_notifier_c::command_of(const std::string& first, const std::string* second) const {
  exec_c::quoted_args_c args(_path.c_str());
  args.add_argument(first.c_str(), false);
  if (second) args.add_argument(second->c_str(), false);
  if (!_args.empty()) args.add_space_separated_arguments(_args.c_str());
  return args.argv();
}

// False means that the script did not start, or that first was empty. True means only that it
// started, even if it is still running after the delay or ended with an error.
bool script_notifier_c::_execute_script(const std::string& first, const std::string* second) {
  ZKTR_ENTRY("script_notify_c::_execute_script");
  const int delay = script_delay_s();
  if (first.empty()) return false;
  // An argument vector, never a shell: each argument reaches the script as given.
  exec_c::quoted_args_c args(_path.c_str());
  args.add_argument(first.c_str(), false);
  if (second) args.add_argument(second->c_str(), false);
  if (!_args.empty()) args.add_space_separated_arguments(_args.c_str());
  exec_c run(_path.c_str());
  run.set_trace_args(false);
  const bool other_account = _host_index != notif_group_host_index && _host_index != 1 && !_user.empty();
  const bool started = other_account
                           ? run.execute_script(_domain.c_str(), _user.c_str(), _password.c_str(), &args, false)
                           : run.execute_script(&args, false, false, false, true);
  if (!started) {
    ZKTR_PRINT(TR_ERROR, "Failed to execute script file %s\n", _path.c_str());
    return false;
  }
  uint32_t code = 0;
  bool terminated = false;
  // Past the delay the script goes on running; the pass does not wait for it.
  run.wait(delay, &code, &terminated);
  return true;
}
