#include "executor/mng_receivers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "authentication/auth_server.h"
#include "executor/rep_comm_exec.h"
#include "ha_core/group_mng.h"
#include "ha_core/group_recv.h"
#include "ha_core/zkha.h"
#include "mtk/mix.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "replication/rep_router.h"
#include "replication/scenario_stats.h"
#include "replication/cloud_accounts.h"
#include "service/engine_env.h"
#include "haengine_notifier/notifier.h"
#include "service/rep_conn_man.h"
#include "service/replicators_repository.h"
#include "service/repository_receivers.h"
#include "service/scenario_subsystems.h"
#include "tlog/zktr.h"
#include "transport/file_transfer.h"
#include "transport/transport_env.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/exec.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/message.h"
#include "utl/program_dirs.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// The kept values of the backup-information road: a read that finds the key
// replaces them, a read that does not keeps the last one.
std::atomic<bool> stop_if_utility_failed{true};
std::atomic<unsigned> wait_before_stop_s{2};

constexpr size_t path_limit = 4096;
constexpr const char* backup_info_name = "BackupInfoDB.xml";

bool read_stop_if_failed() {
  if (cfg_value_c* v = cfg_find_value("StopSCIfMRVUtilityFailed", nullptr)) stop_if_utility_failed = v->as_bool();
  return stop_if_utility_failed;
}

unsigned read_wait_before_stop() {
  if (cfg_value_c* v = cfg_find_value("WaitSecsToStopSCIfMRVUtilityFailed", nullptr)) {
    const unsigned s = v->as_uint();
    wait_before_stop_s = s > 60 ? 60 : s;
  }
  return wait_before_stop_s;
}

unsigned read_script_timeout() {
  cfg_value_c* v = cfg_find_value("SyncScriptTimeout", nullptr);
  return v ? v->as_uint() : 300;
}

std::string text_value(z_data_c& values, const char* name, bool* present = nullptr) {
  utl_stream_c t;
  const bool got = values.get_generic_value(name, t);
  if (present) *present = got;
  return got ? std::string(t.c_str(), t.length()) : std::string();
}

std::string exe_dir() {
  const char* d = mix_n::get_exe_dir();
  return d ? d : "";
}

rep_conn_man_n::scenario_receivers_c& scenarios_or_repository(rep_conn_man_n::scenario_receivers_c* s) {
  return s ? *s : repository_receivers_n::instance();
}

// Places the received file below misc by descriptor, creating the folders of
// rel on the way and following no symbolic link; the folder is synced.
bool place_below(const std::string& misc, const std::string& rel, const char* received) {
  int dir = ::open(misc.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  size_t start = 0;
  bool ok = true;
  for (;;) {
    const size_t slash = rel.find('/', start);
    if (slash == std::string::npos) break;
    const std::string part = rel.substr(start, slash - start);
    start = slash + 1;
    if (::mkdirat(dir, part.c_str(), 0700) != 0 && errno != EEXIST) {
      ok = false;
      break;
    }
    const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
    if (dir < 0) return false;
  }
  if (ok) ok = plat::fs().rename_durable(AT_FDCWD, received, dir, rel.c_str() + start) == 0;
  ::close(dir);
  return ok;
}

}  // namespace

namespace mng_receivers_n {

const char* runtime_update_refusal(z_receiver_c& receiver, z_data_c& values) {
  ZKTR_ENTRY("runtime_update_refusal");
  unsigned int scenario = 0;
  unsigned long long host = 0;
  values.get_generic_value("ScenarioID", scenario);
  values.get_generic_value("HostIndex", host);
  const char* peer = receiver.duplex() ? receiver.duplex()->remote_address_text() : "";
  if (host == rep_router_c::master_index) {
    if (receiver.permission_level() >= perm_super_user) return nullptr;
    ZKTR_PRINT(TR_ERROR, "Configuration change of scenario %u refused from %s: the connection's level is %d\n",
               scenario, peer, static_cast<int>(receiver.permission_level()));
    return "The command needs a logon with full rights";
  }
  // The parent is an engine: it proved it belongs to the deployment, and it
  // comes from its own address in the scenario.
  const bool proven = receiver.duplex() && receiver.duplex()->socket().proven();
  replicators_repository_c* repository = engine_env().repository.load();
  if (proven && repository && repository->is_runtime_update_peer(scenario, host, peer)) return nullptr;
  ZKTR_PRINT(TR_ERROR, "Configuration change of scenario %u host %llu refused from %s%s\n", scenario, host, peer,
             proven ? "" : ", which has not proved it belongs to this deployment");
  return "The command is accepted only from the scenario's parent host";
}

bool misc_relative_path(const char* directory, const char* name, std::string& out) {
  out.clear();
  std::vector<std::string> parts;
  // Each component stands alone: no empty one (so nothing absolute), no "." or
  // "..", no drive form, no NUL.
  auto split = [&parts](const std::string& text, bool is_name) {
    if (text.empty()) return !is_name;
    size_t start = 0;
    for (;;) {
      const size_t sep = text.find_first_of("/\\", start);
      const std::string part = text.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
      if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos ||
          part.find('\0') != std::string::npos)
        return false;
      parts.push_back(part);
      if (sep == std::string::npos) return true;
      start = sep + 1;
    }
  };
  if (!name || !split(directory ? directory : "", false) || !split(name, true)) return false;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out.size() < path_limit;
}

}  // namespace mng_receivers_n

// ---------------------------------------------------------------- mng_owned_receiver_c

mng_owned_receiver_c::mng_owned_receiver_c(int32_t kind, rep_conn_man_n::scenario_receivers_c* scenarios,
                                           mng_executor_c* owner)
    : z_receiver_c(0, kind, 0, true), _scenarios(scenarios), _owner(owner) {}

void mng_owned_receiver_c::_on_reset_connection(bool& delete_this) { delete_this = true; }

bool mng_owned_receiver_c::_refuse_runtime_update(z_command_c& command, z_command_c** answer) {
  const char* refusal = mng_receivers_n::runtime_update_refusal(*this, *command.data());
  if (!refusal) return false;
  std::unique_ptr<z_command_c> a(rep_conn_man_n::make_answer(command));
  a->data()->add_generic_value("Result", false);
  a->data()->add_generic_value("Reason", refusal);
  if (answer) *answer = a.release();
  return true;
}

void mng_owned_receiver_c::_leave() {
  if (_owner) _owner->forget(this);
  shutdown();
}

// ---------------------------------------------------------------- basic_receiver_c

namespace {
// This host carries no HA core: the command it cannot run.
constexpr const char* unavailable_group_message = "ER09901";
}  // namespace

basic_receiver_c::basic_receiver_c(rep_conn_man_n::scenario_receivers_c* scenarios, mng_executor_c* owner)
    : mng_owned_receiver_c(z_connect_data_c::prod_management, scenarios, owner) {}

basic_receiver_c::~basic_receiver_c() { _leave(); }

bool basic_receiver_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("basic_receiver_c::_on_receive_z_command");
  if (answer) *answer = nullptr;
  const int32_t type = command.get_type();
  if (type == z_cmd::group_start_switchover && !command.is_answer()) return _group_switchover(command, answer);
  if (z_command_c::exec_by_type(type) != z_exec::basic) {
    const char* name = z_command_c::name_by_type(type);
    ZKTR_PRINT(TR_ERROR, "Received command %s in basic executor\n", name ? name : "");
    return false;
  }
  if (!command.data()) return false;
  if (type == z_cmd::verify_runtime_updated_conf || type == z_cmd::apply_runtime_updated_conf) {
    if (_refuse_runtime_update(command, answer)) return false;
    rep_conn_man_n::scenario_receivers_c& s = scenarios_or_repository(_scenarios);
    if (s.available()) return s.on_runtime_update_command(command, answer);
  }
  return rep_comm_exec_n::execute(command, answer, this);
}

bool basic_receiver_c::_group_switchover(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("basic_receiver_c::_group_switchover");
  std::unique_ptr<z_command_c> a(command.create_answer(command.from_id()));
  if (!a || !command.data()) return false;
  zkha_c* core = environment_ha_core();
  // The connection gate lets no command below full rights through; the
  // whole group's switch-over asks for them again where it starts.
  if (permission_level() < perm_super_user || !core) {
    message_c m(core ? "EP00112" : unavailable_group_message);
    if (!core) m << "GroupStartSwitchover";
    ZKTR_PRINT(TR_WARNING, "%s\n", m.text());
    a->data()->add_generic_value("Result", false);
    a->data()->add_generic_value("Reason", m.text());
    if (answer) *answer = a.release();
    return false;
  }
  const bool result = group_recv_c::executor_switchover(core->groups(), command, *a);
  if (answer) *answer = a.release();
  return result;
}

bool basic_receiver_c::_on_receive_z_file(z_file_c& file, z_data_c* reply) {
  ZKTR_ENTRY("basic_receiver_c::_on_receive_z_file");
  bool result = false;
  const char* received = file.file_name();
  const std::string name = received ? received : "";
  if (!file.data()) {
    result = false;
  } else if (file.type() == zft_cloud_config) {
    cloud_accounts_i* cloud = engine_env().cloud_accounts.load();
    const bool merged = cloud && !name.empty() && cloud->update_from_xml(name);
    if (!merged) ZKTR_PRINT(TR_ERROR, "Fail to combine cloud accounts from %s!\n", name.c_str());
    // The file is taken either way; the sender learns whether it was merged.
    if (reply) reply->add_generic_value("Result", merged);
    result = true;
  } else if (file.type() == zft_updated_config) {
    result = _receive_updated_file(file);
  } else if (file.type() == zft_misc) {
    result = _receive_misc_file(file, reply);
  } else {
    ZKTR_PRINT(TR_ERROR, "Received file %s type %s in basic receiver\n", name.c_str(),
               z_file_c::name_by_file_type(file.type()));
  }
  // A file moved to its place is no longer there.
  if (!name.empty()) file_manipulation_n::remove_path(name.c_str());
  // A sender that wants a reply learns from it whether the file was kept; a
  // false result would leave it waiting for an acknowledgement that never comes.
  if (reply) {
    if (!reply->get_generic_value("Result")) reply->add_generic_value("Result", result);
    return true;
  }
  return result;
}

bool basic_receiver_c::_receive_updated_file(z_file_c& file) {
  ZKTR_ENTRY("basic_receiver_c::_receive_updated_file");
  unsigned int scenario = 0, host = 0;
  if (!file.data()->get_generic_value("ScenarioID", scenario) || !file.data()->get_generic_value("HostIndex", host))
    return false;
  replicators_repository_c* repository = engine_env().repository.load();
  if (!repository || !repository->hold_replicator(scenario, host)) {
    ZKTR_PRINT(TR_ERROR, "Can't find the replicator, scenario id=%u,host index=%u", scenario, host);
    return false;
  }
  if (mng_receivers_n::runtime_update_refusal(*this, *file.data())) return false;
  const std::string dir = replicators_repository_c::config_dir(rep_conn_man_n::port());
  char target[path_limit];
  snprintf(target, sizeof target, "%s/%u_%u_updated.%s", dir.c_str(), scenario, host,
           z_file_c::file_extension(zft_updated_config));
  // The configuration directory is an engine path ("C:/..."), mapped to the host's.
  bool result = file.file_name() && file_manipulation_n::rename_file(file.file_name(), target);
  if (!result) ZKTR_PRINT(TR_ERROR, "Can't store the updated scenario file as %s\n", target);
  // Acknowledged, the sender goes on to 103 and 104: the file must be on disk
  // under its new name (a move across file systems is a copy).
  if (result && !make_received_file_durable(target)) {
    ZKTR_PRINT(TR_ERROR, "The updated scenario file %s cannot be flushed (%s)\n", target, std::strerror(errno));
    file_manipulation_n::remove_path(target);
    result = false;
  }
  return result;
}

bool basic_receiver_c::_receive_misc_file(z_file_c& file, z_data_c* reply) {
  ZKTR_ENTRY("basic_receiver_c::_receive_misc_file");
  // Without a logon only the scenario's parent engine, proven, sends a misc
  // file: its product's backup information. The sender reads "Result" as a code.
  if (permission_level() < perm_super_user &&
      (text_value(*file.data(), "MiscFileType") != "Q5Q" ||
       mng_receivers_n::runtime_update_refusal(*this, *file.data()))) {
    ZKTR_PRINT(TR_ERROR, "Misc file from %s refused: no logon and not the product's file of a scenario's parent\n",
               duplex() ? duplex()->remote_address_text() : "");
    if (reply) reply->add_generic_value("Result", 5);
    return false;
  }
  bool has_name = false, has_dir = false;
  const std::string name = text_value(*file.data(), "name", &has_name);
  if (!has_name) return false;
  const std::string directory = text_value(*file.data(), "Directory", &has_dir);
  char tmp[path_limit] = "";
  utl_n::get_tmp_dir(tmp);
  const std::string misc = std::string(tmp) + "/misc";
  std::string rel;
  const bool named = name.find('\0') == std::string::npos && directory.find('\0') == std::string::npos &&
                     mng_receivers_n::misc_relative_path(has_dir ? directory.c_str() : "", name.c_str(), rel);
  const std::string target = misc + "/" + (named ? rel : (has_dir ? directory + "/" : std::string()) + name);
  if (!named || target.size() >= path_limit || !file.file_name() ||
      !file_manipulation_n::create_directory(misc.c_str(), false, false) ||
      !place_below(misc, rel, file.file_name())) {
    ZKTR_PRINT(TR_ERROR, "Fail to rename the received misc file to %s .", target.c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Received the misc file %s .", target.c_str());
  if (text_value(*file.data(), "MiscFileType") == "Q5Q") return _receive_q5q_info_file(target.c_str(), file, reply);
  return true;
}

bool basic_receiver_c::_receive_q5q_info_file(const char* path, z_file_c& file, z_data_c* reply) {
  ZKTR_ENTRY("basic_receiver_c::_receive_q5q_info_file");
  unsigned int scenario = 0;
  unsigned long long host = 0;
  file.data()->get_generic_value("ScenarioID", scenario);
  file.data()->get_generic_value("HostIndex", host);
  const std::string root = text_value(*file.data(), "RootDirPath");
  const std::string replica_info = root + "/" + backup_info_name;
  if (root.empty() || !file_manipulation_n::if_exists(replica_info.c_str())) return true;
  ZKTR_PRINT(TR_DEBUG, "Execute the script to reconstruct the Q5Q backup folder structure on Replica.");
  int32_t exit_code = -1;
  if (_execute_q5q_script(path, root.c_str(), exit_code)) return true;

  const std::string log = exe_dir() + "/log";
  file_manipulation_n::create_directory(log.c_str(), false, false);
  if (_save_q5q_backupinfo_files(path, replica_info.c_str(), log.c_str()))
    ZKTR_PRINT(TR_DEBUG, "Successfully saved BackupInfoDB.xml from both master & replica to log folder");
  else
    ZKTR_PRINT(TR_ERROR, "Failed to saved BackupInfoDB.xml from both master & replica to log folder");
  if (exit_code < 0) {
    notifier_c::notify(scenario, host, "ER00802", {});
  } else {
    utl_stream_c text;
    text.add_system_error_text(true, exit_code);
    notifier_c::notify(scenario, host, "ER09403", {text.c_str()});
  }
  if (read_stop_if_failed()) {
    plat::sleep_for_ms(int64_t(read_wait_before_stop()) * 1000);
    z_command_c stop(z_cmd::stop, 'P', 0);
    stop.set_from_id(0);
    stop.set_id(utl_n::sequential_number());
    stop.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(scenario_stats_c::sr_by_error));
    stop.data()->add_generic_value("SelfCmd", true);
    replicators_repository_c* repository = engine_env().repository.load();
    if (!repository || !repository->send_command_to_replicator(stop, scenario, host))
      ZKTR_PRINT(TR_ERROR, "Fail to send the stop command to scenario id=%u,host index=%d.", scenario,
                 static_cast<int>(host));
  }
  if (reply) reply->add_generic_value("Result", static_cast<int>(exit_code));
  return true;
}

bool basic_receiver_c::_execute_q5q_script(const char* received, const char* root_dir, int32_t& exit_code) {
  ZKTR_ENTRY("basic_receiver_c::_execute_q5q_script");
  exit_code = -1;
  if (!file_manipulation_n::if_exists(root_dir)) {
    ZKTR_PRINT(TR_DEBUG, "No need to executed the q5q script, for the root dir %s does not exist.", root_dir);
    return true;
  }
  const std::string dir = exe_dir();
  const std::string script = dir + "/vq_q5q/mrvutility.bat";
  const std::string log = dir + "/log";
  // Each value is one element of the program's argument vector: nothing of
  // the message reaches a command processor.
  exec_c::quoted_args_c args(script.c_str());
  if (args.uses_cmd() || !args.add_argument(log.c_str(), false) || !args.add_argument(received, false) ||
      !args.add_argument(root_dir, false)) {
    ZKTR_PRINT(TR_ERROR, "Unable to execute script %s.", script.c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Executing script %s.", script.c_str());
  exec_c run(script.c_str());
  if (!run.execute_script(&args, false, false, false, true)) {
    ZKTR_PRINT(TR_ERROR, "Unable to execute script %s.", script.c_str());
    return false;
  }
  const unsigned timeout = read_script_timeout();
  uint32_t code = 0;
  if (run.wait(static_cast<int>(timeout), &code, nullptr)) {
    if (code == 0) {
      ZKTR_PRINT(TR_DEBUG, "Script %s executed successfully.", script.c_str());
      return true;
    }
    exit_code = static_cast<int32_t>(code);
    ZKTR_PRINT(TR_ERROR, "Script %s executed; return code is %d.", script.c_str(), exit_code);
    return false;
  }
  ZKTR_PRINT(TR_ERROR, "Script %s did not finish execution in %d seconds", script.c_str(), static_cast<int>(timeout));
  ZKTR_PRINT(TR_ERROR, "Terminate script %s execution", script.c_str());
  run.terminate_now();
  run.wait(-1, &code, nullptr);
  return false;
}

bool basic_receiver_c::_save_q5q_backupinfo_files(const char* master, const char* replica, const char* folder) {
  ZKTR_ENTRY("basic_receiver_c::_save_q5q_backupinfo_files");
  if (!master || !replica || !folder) return false;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm t{};
  localtime_r(&seconds, &t);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04u%02u%02u_%02u%02u%02u_%03u", static_cast<unsigned>(t.tm_year + 1900),
           static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
           static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec), static_cast<unsigned>(ms));
  bool ok = true;
  for (const auto& [source, role] : {std::pair{master, "_master_"}, std::pair{replica, "_replica_"}}) {
    const std::string target = std::string(folder) + "/" + stamp + role + backup_info_name;
    if (!file_manipulation_n::if_exists(target.c_str()) && !file_manipulation_n::copy_file(source, target.c_str()))
      ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------- loose_mng_receiver_c

loose_mng_receiver_c::loose_mng_receiver_c(rep_conn_man_n::scenario_receivers_c* scenarios, mng_executor_c* owner)
    : mng_owned_receiver_c(z_connect_data_c::prod_loose_management, scenarios, owner) {}

loose_mng_receiver_c::~loose_mng_receiver_c() { _leave(); }

z_receiver_c* loose_mng_receiver_c::_find_target_receiver(z_data_c& values, bool may_create) {
  ZKTR_ENTRY("loose_mng_receiver_c::_find_target_receiver");
  bool to_executor = false;
  if (values.get_generic_value("is_comm_exec_cmd", to_executor) && to_executor) return nullptr;
  unsigned int scenario = 0;
  unsigned long long host = 0;
  if (!values.get_generic_value("ScenarioID", scenario) || !values.get_generic_value("HostIndex", host))
    return nullptr;
  bool to_master = false;
  if ((values.get_generic_value("ToMasterRep", to_master) && to_master) || host == 0) host = rep_router_c::master_index;
  rep_conn_man_n::scenario_receivers_c& s = scenarios_or_repository(_scenarios);
  if (!s.available()) return nullptr;
  return may_create ? s.get_receiver(scenario, host) : s.find_receiver(scenario, host);
}

bool loose_mng_receiver_c::_on_receive_z_command(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("loose_mng_receiver_c::_on_receive_z_command");
  if (answer) *answer = nullptr;
  if (!command.data()) return false;
  const int32_t type = command.get_type();
  // These pass the logon gate: the level they need is checked here, before a
  // scenario's receiver (which runs them as the parent's) is given them.
  if (type == z_cmd::verify_runtime_updated_conf || type == z_cmd::apply_runtime_updated_conf) {
    if (_refuse_runtime_update(command, answer)) return false;
  }
  // A logon step is this connection's own, whatever scenario it names: handed
  // to a scenario it would run without the connection, its relay unchecked
  // and another engine's grant taken as this one's.
  if (type == z_cmd::authentication) return rep_comm_exec_n::execute(command, answer, this);
  // Only a "Run" gives this host a scenario it does not have; anything else
  // naming an unknown scenario makes nothing.
  if (z_receiver_c* target = _find_target_receiver(*command.data(), type == z_cmd::run))
    return z_loose_mng_c(target)._on_receive_z_command(command, answer);
  return rep_comm_exec_n::execute(command, answer, this);
}

bool loose_mng_receiver_c::_on_receive_z_file(z_file_c& file, z_data_c* reply) {
  ZKTR_ENTRY("loose_mng_receiver_c::_on_receive_z_file");
  const char* name = file.file_name() ? file.file_name() : "";
  ZKTR_PRINT(TR_DEBUG, "[loose_mng]Got %s file %s\n", z_file_c::name_by_file_type(file.type()), name);
  if (z_receiver_c* target = file.data() ? _find_target_receiver(*file.data(), false) : nullptr)
    return z_loose_mng_c(target)._on_receive_z_file(file, reply);
  ZKTR_PRINT(TR_ERROR, "[loose_mng]Unknown file type %d.\n", static_cast<int>(file.type()));
  if (*name) file_manipulation_n::remove_path(name);
  return false;
}

bool loose_mng_receiver_c::_on_to_be_received_file(int32_t kind, z_file_c& file, tobe_received_file_data_c& record) {
  ZKTR_ENTRY("loose_mng_receiver_c::_on_to_be_received_file");
  bool result = false;
  z_receiver_c* target = file.data() ? _find_target_receiver(*file.data(), false) : nullptr;
  // A changed configuration lands in the scenario's spool only from whom the
  // general receiver takes it.
  if (target && kind == zft_updated_config && mng_receivers_n::runtime_update_refusal(*this, *file.data())) {
    ZKTR_PRINT(TR_ERROR, "[loose_mng]Updated scenario file from %s refused\n",
               duplex() ? duplex()->remote_address_text() : "");
  } else if (target) {
    result = z_loose_mng_c(target)._on_to_be_received_file(kind, file, record);
  } else {
    ZKTR_PRINT(TR_ERROR, "[loose_mng]Unknown file type [to be received] %d.\n", static_cast<int>(kind));
  }
  ZKTR_PRINT(TR_DEBUG, "[loose_mng]to be received %d file %s\n", static_cast<int>(kind),
             record.destination_name ? record.destination_name : "");
  return result;
}

// ---------------------------------------------------------------- mng_executor_c

z_receiver_c* mng_executor_c::new_receiver(int32_t kind, rep_conn_man_n::scenario_receivers_c* scenarios) {
  z_receiver_c* receiver = nullptr;
  if (kind == z_connect_data_c::prod_management) receiver = new basic_receiver_c(scenarios, this);
  if (kind == z_connect_data_c::prod_loose_management) receiver = new loose_mng_receiver_c(scenarios, this);
  if (receiver) {
    std::lock_guard<std::mutex> l(_lock);
    _live.insert(receiver);
  }
  return receiver;
}

void mng_executor_c::forget(z_receiver_c* receiver) {
  std::lock_guard<std::mutex> l(_lock);
  _live.erase(receiver);
  _gone.notify_all();
}

void mng_executor_c::end_connections(uint32_t limit_ms) {
  ZKTR_ENTRY("mng_executor_c::end_connections");
  std::unique_lock<std::mutex> l(_lock);
  // A receiver being deleted waits in forget() for this lock, so each one
  // listed is whole; closing only marks its connection, which never waits.
  for (z_receiver_c* receiver : _live)
    if (receiver->duplex()) receiver->duplex()->close_soon();
  if (!_gone.wait_for(l, std::chrono::milliseconds(limit_ms), [&] { return _live.empty(); }))
    ZKTR_PRINT(TR_WARNING, "%zu management connections did not end within %u ms\n", _live.size(),
               static_cast<unsigned>(limit_ms));
}

bool mng_executor_c::execute(z_command_c& command, z_command_c** answer) {
  return rep_comm_exec_n::execute(command, answer, nullptr);
}
