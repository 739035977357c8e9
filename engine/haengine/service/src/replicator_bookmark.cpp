// Application bookmarks of a scenario: the user event in the journal stream,
// the consistency snapshot with the applications' VSS writers around it, the
// assured-recovery marker of a full system, scheduled database bookmarks and
// the answer to UnlockVssSnapshot.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fsmon/fsmon.h"
#include "hyperv_mng/hyperv_snapshot.h"
#include "journal/journal_neighbours.h"
#include "journal_svc/jour_trigger_file.h"
#include "mtk/sync.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/vss.h"
#include "platform/win_error.h"
#include "replica_tasks/rep_backup_task.h"
#include "replica_tasks/zk_vssbookmark_generator.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/week_scheduler.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "service/snapshot_subsystems.h"
#include "stats/sync_stats.h"
#include "sync/evlog_mon.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/message.h"
#include "utl/registry.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"
#include "utl/utl_n.h"

namespace {

// The marker of a consistency bookmark taken with VSS.
constexpr int32_t vss_marker_type = 4;
// Replica-task kind of a consistency bookmark.
constexpr int32_t consistency_bookmark_kind = rep_backup_task_c::type_consistency_bookmark;
constexpr const char* hyper_v_writer = "{66841CD4-6DED-4F4B-8F17-FD23F8DDC3DE}";
constexpr const char* sps_writer_14 = "{C2F52614-5E53-4858-A589-38EEB25C6184}";
constexpr const char* sps_writer_other = "{DA452614-4858-5E53-A512-38AAB25C61AD}";
constexpr uint32_t bad_bookmark = plat::ERROR_INVALID_PARAMETER;
// How long a writer service gets to start, in one-second looks.
constexpr uint32_t service_start_looks = 300;

void bookmark_set_result(z_command_c* answer, bool result) {
  if (answer) answer->data()->add_generic_value("Result", result);
}

// The bookmark's name in messages: "name" of an XML text, else the text.
std::string display_name(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || text[start] != '<') return text;
  for (const char* quote : {"\"", "'"}) {
    const std::string key = std::string("name=") + quote;
    size_t at = text.find(key);
    while (at != std::string::npos && at > 0 && !std::isspace(static_cast<unsigned char>(text[at - 1])))
      at = text.find(key, at + 1);
    if (at == std::string::npos) continue;
    const size_t from = at + key.size();
    const size_t end = text.find(quote, from);
    if (end != std::string::npos) return text.substr(from, end - from);
  }
  const size_t open = text.find("<name>");
  if (open != std::string::npos) {
    const size_t end = text.find("</name>", open);
    if (end != std::string::npos) return text.substr(open + 6, end - open - 6);
  }
  return text;
}

// Windows Server 2003 and later have VSS.
bool host_has_vss() {
  const int32_t os = sys_info_n::os_ver();
  return os >= 7 && ((os >= 3 && os <= 16) || (os >= 1000 && os <= 1099));
}

bool bookmark_same_prefix(const std::string& name, const std::string& prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// An installed service whose name begins with the name exists, and the one of
// exactly that name is neither starting nor running.
bool service_to_start(const std::string& name) {
  std::vector<plat::scm::service_entry_info_s> services;
  if (!plat::scm::enum_services(&services)) return false;
  const bool installed = std::any_of(services.begin(), services.end(),
                                     [&](const auto& s) { return bookmark_same_prefix(s.config.name, name); });
  if (!installed) return false;
  plat::scm::service_status_s status;
  if (!plat::scm::query_service_status(name, &status)) return true;
  return status.current_state != plat::scm::SERVICE_START_PENDING &&
         status.current_state != plat::scm::SERVICE_RUNNING;
}

// Change capture's stream of the scenario takes the application's events.
class capture_event_sink_c : public application_event_sink_i {
 public:
  bool add_application_event(uint32_t scenario_id, uint32_t type, uint32_t id, const char* data1,
                             const char* data2) override {
    fsmon_c* capture = fsmon_c::get_instance();
    if (!capture) return false;
    std::string data = std::string(data1 ? data1 : "") + '\0' + (data2 ? data2 : "");
    return capture->add_application_event(scenario_id, static_cast<int32_t>(type), id, data.data(), data.size());
  }
};
capture_event_sink_c& capture_event_sink() {
  static capture_event_sink_c* sink = new capture_event_sink_c;
  return *sink;
}

// The writer of the installed SharePoint: 14.0 alone has its own.
bool sharepoint_14_only() {
  const bool v14 = registry_key_c::does_exist("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0", 8) == 0;
  const bool v12 = registry_key_c::does_exist("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\12.0", 8) == 0;
  return v14 && !v12;
}

// The host's VSS requestor, where the provider gives none of its own.
class host_bookmark_requestor_c : public CVssBookmarkRequestor {
 public:
  bool CheckWriterExisted(const std::string& writer_id, bool* registered, bool* no_volume) override {
    plat::vss::id_s writer;
    if (!plat::vss::id_s::parse(writer_id, &writer)) return false;
    int exists = 0, none = 1;
    if (!zkvss::CVssBookmarkRequestor::CheckWriterExisted(writer, &exists, &none)) return false;
    *registered = exists != 0;
    *no_volume = none != 0;
    return true;
  }
};

// Runs while the provider holds the writer's data still: the consistency
// marker goes into the scenario's journal stream at that moment.
uint32_t queue_consistency_marker(zkvss::BookmarkInfo* info) {
  fsmon_c* capture = fsmon_c::get_instance();
  if (!info || info->name.empty() || !capture) return bad_bookmark;
  return capture->add_user_event(static_cast<uint32_t>(info->scenario_id), vss_marker_type, info->name.c_str())
             ? 0
             : bad_bookmark;
}

}  // namespace

// ===== bookmarks

bool replicator_c::_common_bookmark(int32_t type, const std::string& text, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_common_bookmark");
  fsmon_c* capture = fsmon_c::get_instance();
  const bool enable_vss = cfg_get_bool("EnableVSSForBookmark", true);
  std::string display = display_name(text);
  uint32_t application = 0;
  std::string name, vm_id;
  std::vector<std::string> volumes;
  bool scheduled = false;
  {
    mtk_lock_c l(&conf_lock());
    if (scenario_conf_c* c = conf()) {
      application = c->application();
      utl_stream_c uuid;
      if (application == VKF_APP_HYPER_V && c->get_hyper_v_vm_uuid(uuid) && uuid.length()) vm_id = uuid.c_str();
      name = c->scenario_text(scenario_row::scenario_name);
      scheduled = c->replication_mode() == VKF_REPL_SCHEDULED;
      // The volumes of this host's root directories, each once.
      for (uint64_t i = 0; i < c->root_dir_count(host_index()); ++i) {
        const char* path = c->get_root_dir_path(i, host_index());
        if (!path || std::strlen(path) < 2 || path[1] != ':') continue;
        std::string volume{static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))), ':', '\\'};
        if (std::find(volumes.begin(), volumes.end(), volume) == volumes.end()) volumes.push_back(volume);
      }
    }
  }
  const bool full_system = application == VKF_APP_FULL_SYSTEM;
  bool ok = false;
  if (capture) {
    if (!enable_vss || !host_has_vss()) {
      ok = capture->add_user_event(scenario_id(), type, text.c_str());
    } else if (application == VKF_APP_SHAREPOINT) {
      ok = _sharepoint_bookmark(type, text);
    } else if (!vm_id.empty() && plat::vss::bookmark_provider_id() == hyperv_mng_n::maker_provider_id) {
      // The maker's provider takes this host's bookmarks: the machine's own
      // backup through it, the bookmark written while it holds the snapshot.
      ok = _hyperv_bookmark(vm_id, text);
    } else if (capture->add_user_event(scenario_id(), vss_marker_type, text.c_str())) {
      std::vector<std::string> services;
      if (full_system) _start_writer_services_list(services);
      for (const std::string& s : services) {
        if (!plat::scm::start_service(s, {})) continue;
        plat::scm::service_status_s status;
        for (uint32_t look = 0; look < service_start_looks; ++look) {
          if (!plat::scm::query_service_status(s, &status) ||
              status.current_state != plat::scm::SERVICE_START_PENDING)
            break;
          plat::sleep_for_ms(1000);
        }
      }
      bookmark_subsystems_c* provider = engine_env().bookmarks;
      volume_snapshot_man_c request(provider ? provider->new_vss_snapshot() : nullptr, scenario_id(), name.c_str());
      _add_writer(request);
      bool can = false;
      {
        mtk_lock_c l(&volume_snapshot_man_c::lock());
        can = request.implementation() && request.implementation()->is_available();
      }
      ptr_string_list_c ids;
      if (can) {
        string_list_c names;
        for (const std::string& v : volumes) names.add_string(v.c_str());
        ok = request.create_snapshot(&names, rep_backup_task_c::name_by_task(consistency_bookmark_kind),
                                     consistency_bookmark_kind, &ids);
      }
      for (const void* id = ids.first(); id; id = ids.next())
        if (!request.delete_snapshot(static_cast<const char*>(id)))
          ZKTR_PRINT(TR_ERROR, "Failed to delete snapshot %s\n", static_cast<const char*>(id));
      free_snapshot_list(&ids);
      _stop_services(services);
      ZKTR_PRINT(TR_DEBUG, ok ? "Add consistency bookmark successfully for scenario %u, host index %u."
                              : "Fail to add consistency bookmark for scenario %u, host index %u.",
                 scenario_id(), static_cast<unsigned>(host_index()));
    }
  }
  if (scheduled)
    if (const std::shared_ptr<scheduled_replication_c> s = scheduled_now()) s->wake_up(1, true);
  if (ok) {
    if (!full_system) _notify("IR04010", {display});
    return true;
  }
  _notify("ER00213", {display});
  bookmark_set_result(answer, false);
  return false;
}

void replicator_c::_stop_services(const std::vector<std::string>& names) {
  ZKTR_ENTRY("replicator_c::_stop_services");
  for (const std::string& s : names) {
    plat::scm::service_status_s status;
    if (!plat::scm::control_service(s, plat::scm::SERVICE_CONTROL_STOP, &status))
      ZKTR_PRINT(TR_DEBUG, "Stop service %s failed: %u\n", s.c_str(), plat::last_error());
  }
}

void replicator_c::_add_writer(volume_snapshot_man_c& request) {
  ZKTR_ENTRY("replicator_c::_add_writer");
  uint32_t application = 0;
  std::string vm_id;
  {
    mtk_lock_c l(&conf_lock());
    scenario_conf_c* c = conf();
    if (!c) return;
    application = c->application();
    if (application == VKF_APP_HYPER_V) {
      utl_stream_c uuid;
      if (c->get_hyper_v_vm_uuid(uuid) && uuid.length()) vm_id = uuid.c_str();
    }
  }
  if (application == VKF_APP_HYPER_V) {
    auto* writer = new vss_n::vsm_writer_info_c(hyper_v_writer);
    if (!vm_id.empty()) writer->components.add_string(vm_id.c_str());
    request.writers.append(writer);
    return;
  }
  if (application == VKF_APP_SHAREPOINT) {
    bool use_vss = false;
    if (_check_sps_bookmark_prerequisites(&use_vss) && use_vss) {
      auto* writer = new vss_n::vsm_writer_info_c(sharepoint_14_only() ? sps_writer_14 : sps_writer_other);
      ZKTR_PRINT(TR_DEBUG, "The sps writer id is %s", writer->id.c_str());
      request.writers.append(writer);
    } else {
      ZKTR_PRINT(TR_DEBUG, "_check_sps_bookmark_prerequisites failed!");
    }
    return;
  }
  if (application == VKF_APP_EXCHANGE) request.set_copy_backup_type();
  request.select_writers(&request.writers, application != VKF_APP_FULL_SYSTEM, false);
}

bool replicator_c::_check_sps_bookmark_prerequisites(bool* use_vss) {
  ZKTR_ENTRY("replicator_c::_check_sps_bookmark_prerequisites");
  *use_vss = false;
  bookmark_subsystems_c* provider = engine_env().bookmarks;
  static host_bookmark_requestor_c* host_requestor = new host_bookmark_requestor_c;
  CVssBookmarkRequestor* requestor = provider ? provider->vss_bookmark_requestor() : nullptr;
  if (!requestor) requestor = host_requestor;
  const bool code1 = sharepoint_14_only();
  const std::string writer = code1 ? sps_writer_14 : sps_writer_other;
  const std::string service = code1 ? "SPWriter" : "SPWriterV4";
  bool registered = false, no_volume = false;
  if (!requestor || !requestor->CheckWriterExisted(writer, &registered, &no_volume)) {
    ZKTR_PRINT(TR_ERROR, "CVssBookmarkRequestor::CheckWriterExisted() call failed\n");
    return false;
  }
  if (!registered) {
    ZKTR_PRINT(TR_DEBUG, "SharePoint VSS Writer is not available in this system. Try to start it...\n");
    plat::scm::service_config_s config;
    if (plat::scm::query_service_config(service, &config) &&
        (config.start_type == plat::scm::SERVICE_AUTO_START || config.start_type == plat::scm::SERVICE_DEMAND_START)) {
      if (!plat::scm::start_service(service, {})) {
        ZKTR_PRINT(TR_ERROR, "Start service SPWriter failed, reason: '%u'\n", plat::last_error());
        return false;
      }
      if (!requestor->CheckWriterExisted(writer, &registered, &no_volume)) {
        ZKTR_PRINT(TR_ERROR, "CVssBookmarkRequestor::CheckWriterExisted() call failed for the second time\n");
        return false;
      }
    }
  }
  if (!registered || no_volume) {
    ZKTR_PRINT(TR_DEBUG, "SharePoint VSS Writer has not be registered yet in this system. Try to register it...\n");
    std::unique_ptr<sps_bookmark_config_i> sps(provider ? provider->new_sps_config() : nullptr);
    if (!sps || !sps->initialize()) {
      ZKTR_PRINT(TR_ERROR, "SharePoint is not installed in this server or it has not been joined into a farm.\n");
      return false;
    }
    if (!sps->register_vss_writer()) {
      ZKTR_PRINT(TR_ERROR, "Register SharePoint VSS Writer failed.\n");
      return false;
    }
    if (!requestor->CheckWriterExisted(writer, &registered, &no_volume)) {
      ZKTR_PRINT(TR_ERROR, "CVssBookmarkRequestor::CheckWriterExisted() call failed for the second time\n");
      return false;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "SharePoint VSS Writer status: [%s]. Volume for snapshot: [%s]\n",
             registered ? "Registered" : "Not Registered", no_volume ? "No" : "Yes");
  *use_vss = !no_volume;
  return registered;
}

bool replicator_c::_sharepoint_bookmark(int32_t type, const std::string& text) {
  ZKTR_ENTRY("replicator_c::_sharepoint_bookmark");
  fsmon_c* capture = fsmon_c::get_instance();
  if (!capture) return false;
  bool use_vss = false;
  if (!_check_sps_bookmark_prerequisites(&use_vss) || !use_vss) {
    ZKTR_PRINT(TR_DEBUG, "_check_sps_bookmark_prerequisites failed!");
    return capture->add_user_event(scenario_id(), type, text.c_str());
  }
  plat::vss::id_s writer;
  plat::vss::id_s::parse(sharepoint_14_only() ? sps_writer_14 : sps_writer_other, &writer);
  ZKTR_PRINT(TR_DEBUG, "The sps writer id is %s", writer.text().c_str());
  const zkvss::BookmarkInfo info{static_cast<int32_t>(scenario_id()), text, this};
  const bool ok = zkvss::GenerateVssBookmark(writer, info, &queue_consistency_marker);
  ZKTR_PRINT(TR_DEBUG, ok ? "Add consistency bookmark successfully for scenario %u, host index %u."
                          : "Fail to add consistency bookmark for scenario %u, host index %u.",
             scenario_id(), static_cast<unsigned>(host_index()));
  return ok;
}

bool replicator_c::_hyperv_bookmark(const std::string& vm_id, const std::string& text) {
  ZKTR_ENTRY("replicator_c::_hyperv_bookmark");
  hyperv_snapshot_c mark(vm_id.c_str(), scenario_id(), host_index(), text.c_str(),
                         [](uint32_t scenario, int32_t kind, const char* name) {
                           fsmon_c* capture = fsmon_c::get_instance();
                           return capture && capture->add_user_event(scenario, kind, name);
                         });
  const bool ok = mark.write_journal_bookmark();
  ZKTR_PRINT(TR_DEBUG, ok ? "Add consistency bookmark successfully for scenario %u, host index %u."
                          : "Fail to add consistency bookmark for scenario %u, host index %u.",
             scenario_id(), static_cast<unsigned>(host_index()));
  return ok;
}

void replicator_c::_start_writer_services_list(std::vector<std::string>& names) {
  ZKTR_ENTRY("replicator_c::_start_writer_services_list");
  std::vector<std::string> listed;
  if (cfg_value_c* value = cfg_find_value("StartWriterServicesList", nullptr)) {
    do {
      const char* s = value->current_string();
      if (s && *s) listed.push_back(s);
    } while (value->next_string());
  }
  for (const std::string& s : listed)
    if (service_to_start(s)) names.push_back(s);
}

bool replicator_c::_user_event_bookmark(int32_t type, std::string& text, z_data_c& values, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_user_event_bookmark");
  bool automatic = false;
  if (!values.get_generic_value("Auto", automatic)) {
    _notify("ER00091", {z_command_c::name_by_type(z_cmd::add_user_event), "Auto"});
    bookmark_set_result(answer, false);
    return false;
  }
  sync_stats_c* sync = stats.get_sync_stats();
  if (sync && sync->is_active()) {
    _notify("ER00430", {message_c(automatic ? "IG00391" : "IG00191").text(), "", "", ""});
    return false;
  }
  text += automatic ? "\\True" : "\\False";
  fsmon_c* capture = fsmon_c::get_instance();
  if (capture && capture->add_user_event(scenario_id(), type, text.c_str())) {
    utl_stream_c user;
    apply_cmd_user_name(values, user);
    _notify("IR00346", {user.c_str()});
    return true;
  }
  _notify("ER04006", {});
  bookmark_set_result(answer, false);
  return false;
}

// ===== scheduled database bookmarks

void replicator_c::_start_db_scheduler_bookmarks() {
  ZKTR_ENTRY("replicator_c::_start_db_scheduler_bookmarks");
  if (!is_master()) return;
  scenario_conf_c* c = conf();
  if (!c) return;
  if (!_evlog_monitor) {
    _evlog_monitor = std::make_unique<evlog_mon_c>(&capture_event_sink());
    _evlog_monitor->add_monitor(scenario_id(), c->application());
  }
  const uint32_t mode = c->config_mode();
  if (mode == VKF_MODE_RECOVERY || mode == VKF_MODE_ASSESSMENT || c->application() == VKF_APP_FILE_SERVER) return;
  const uint32_t repl = c->replication_mode();
  if (repl == VKF_REPL_SCHEDULING || repl == VKF_REPL_SCHEDULED) {
    ZKTR_PRINT(TR_DEBUG, "DB bookmark scheduler isn't installed for scenario replication mode %s.\n",
               c->scenario_text(scenario_row::replication_mode).c_str());
    return;
  }
  if (!c->host_flag(host_row::common_db_scheduled_bookmarks, host_index())) return;
  week_scheduler_c schedule;
  if (!c->get_scheduler(schedule, object_row::scheduler_dbbm, host_index()) || !schedule.has_time_table()) {
    ZKTR_PRINT(TR_DEBUG, "Fail to read DB Bookmark scheduler\n");
    return;
  }
  week_scheduler_runner_c* runner = scenario_conf_env().periodic_tasks;
  if (!runner) {
    ZKTR_PRINT(TR_ERROR, "No runner of periodic tasks: no DB bookmark scheduler for scenario %u\n", scenario_id());
    return;
  }
  const uint32_t id = utl_n::generate_unique_id32();
  if (!runner->add_scheduler(schedule, id, &replicator_c::schedule_db_bookmark, this, true)) {
    ZKTR_PRINT(TR_ERROR, "Fail to submit DB Bookmark scheduler\n");
    return;
  }
  _db_bookmark_scheduler_id = id;
  utl_stream_c text;
  schedule.dump(text);
  ZKTR_PRINT(TR_DEBUG, "DB Bookmark scheduler [%d] with schedule [%s] submitted\n", static_cast<int>(id), text.c_str());
}

void replicator_c::_stop_db_scheduler_bookmarks() {
  ZKTR_ENTRY("replicator_c::_stop_db_scheduler_bookmarks");
  if (_evlog_monitor) {
    _evlog_monitor->remove_monitor();
    _evlog_monitor.reset();
  }
  if (!_db_bookmark_scheduler_id) return;
  if (week_scheduler_runner_c* runner = scenario_conf_env().periodic_tasks)
    runner->remove_scheduler(_db_bookmark_scheduler_id);
  _db_bookmark_scheduler_id = 0;
}

void replicator_c::schedule_db_bookmark(void* scenario) {
  ZKTR_ENTRY("replicator_c::schedule_db_bookmark");
  auto* self = static_cast<replicator_c*>(scenario);
  if (!self) {
    ZKTR_PRINT(TR_ERROR, "NULL Context passed. Cannot add bookmark\n");
    return;
  }
  const time_t now = plat::wall_now();
  struct tm local{};
  localtime_r(&now, &local);
  char stamp[32] = "";
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  z_command_c command(z_cmd::add_user_event, 'R', self->host_index());
  command.set_id(utl_n::sequential_number());
  command.set_from_id(self->host_index());
  command.data()->add_generic_value("Type", 0u);
  command.data()->add_generic_value("Message", (message_c("IG03300") << stamp).text());
  self->_on_receive_command(command, self->host_index(), nullptr);
  ZKTR_PRINT(TR_DEBUG, "Send user event bookmark on schedule db bookmark.\n");
}

void replicator_c::_on_command_unlock_vss_snapshots(z_data_c& values, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_unlock_vss_snapshots");
  unsigned long long id = 0;
  if (!values.get_generic_value("ID", id) || id == 0)
    ZKTR_PRINT(TR_DEBUG, "Backup id is missing in command_unlock_vss_snapshots\n");
  ptr_string_list_c ids;
  const bool listed = values.get_generic_value("IdLst", ids) && ids.num() > 0;
  if (!listed) ZKTR_PRINT(TR_DEBUG, "Snapshot ids is missing in command_unlock_vss_snapshots\n");
  if (answer) {
    answer->data()->add_generic_value("Result", listed);
    if (id) answer->data()->add_generic_value("ID", id);
  }
}

// ===== journal observers of change capture

std::vector<journal_observer_c*> replicator_c::journal_observers() {
  std::vector<journal_observer_c*> out;
  // The journal statistics observe when they are an observer.
  if (auto* observer = dynamic_cast<journal_observer_c*>(stats.get_journal_stats())) out.push_back(observer);
  if (_trigger_file) out.push_back(_trigger_file.get());
  if (journal_observer_c* report = _report_observer()) out.push_back(report);
  return out;
}
