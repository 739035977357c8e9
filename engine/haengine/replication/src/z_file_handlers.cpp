/*
 * Decides whether an incoming system-state or DR-info file is accepted, and under which name it is
 * stored. The factory picks a handler by file kind; the handler reads the scenario and timestamp
 * from the file's values, builds the final path, and checks the host's retention setting. On
 * acceptance it fills in the receive record and enters the file in the shared snapshot version
 * list. The record is marked refused at the start and cleared only at the end, so each early
 * return leaves a refusal behind.
 */
#include "replication/z_file_handlers.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "mtk/mix.h"
#include "replication/rep_router.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/file_transfer.h"
#include "transport/z_file.h"
#include "utl/digest.h"
#include "utl/file_manipulation.h"
#include "utl/path.h"

namespace {

// The configuration is read under the router's lock, which is released on return. The answer can
// therefore be outdated by the time the caller acts on it.
bool retain_system_state(rep_router_c* router) {
  mtk_lock_c l(&router->conf_lock());
  return scenario_context_i::conf_host_flag(router->conf(), host_row::retain_system_state, router->host_index());
}

std::string sys_state_spool_directory(rep_router_c* router) {
  mtk_lock_c l(&router->conf_lock());
  // Without a configuration the result is empty, which make_sys_state_name treats like a directory
  // that isn't set. The text is returned by value, so it stays usable after the lock is released.
  if (!router->conf()) return {};
  return router->conf()->host_text(host_row::sys_state_spool_directory, router->host_index());
}

// Both handlers name their files alike.
bool make_sys_state_name(rep_router_c* router, int32_t kind, uint32_t scenario_id, uint32_t timestamp,
                         char* path) {
  // The caller's buffer must hold path_n::max_path characters, as both branches below print up to
  // that size.
  if (!router || !path) return false;
  const char* ext = z_file_c::file_extension(kind);
  // On the master the raw timestamp goes into the name: scenario 12 with timestamp 1700000000
  // gives "12_1700000000." and the extension, in the spool directory.
  if (router->is_master()) {
    const std::string spool = router->spool_dir();
    snprintf(path, path_n::max_path, "%s/%u_%u.%s", spool.c_str(), scenario_id, timestamp, ext);
    return true;
  }
  const bool retain = retain_system_state(router);
  std::string dir = retain ? sys_state_spool_directory(router) : std::string();
  // This is reached when the host doesn't retain system state, and also when it does but names no
  // directory. Only the first case gets the ".temp" ending below.
  if (dir.empty()) {
    const char* exe = mix_n::get_exe_dir();
    dir = std::string(exe ? exe : "") + "/system_state";
  }
  const time_t t = static_cast<time_t>(timestamp);
  struct tm local {};
  // The digits are in this host's local time, so the same timestamp gives different names in
  // different time zones.
  localtime_r(&t, &local);
  char digits[32];
  // A local time of 5 January 2026, 09:30:00 gives "260105093000", since tm_year is 126 and 126 +
  // 1900 - 2000 is 26. For scenario 12 the name is then "12_260105093000.0." and the extension.
  snprintf(digits, sizeof digits, "%02d%02d%02d%02d%02d%02d", local.tm_year + 1900 - 2000, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  snprintf(path, path_n::max_path, retain ? "%s/%u_%s.0.%s" : "%s/%u_%s.0.%s.temp", dir.c_str(), scenario_id,
           digits, ext);
  return true;
}

// The file arrives under a name of its own beside path and takes path once
// whole and synced (the transport renames it before the acknowledgement).
bool receive_as(tobe_received_file_data_c& record, const char* path) {
  ZKTR_ENTRY("z_file_handlers::receive_as");
  char partial[path_n::max_path];
  const int n = snprintf(partial, sizeof partial, "%s.%08x%s", path, utl_n::generate_unique_id32(),
                         partial_snapshot_suffix);
  // snprintf returns the length it needed, so a value of at least the buffer size means the name
  // was cut. A cut name could lose its unique part or its suffix, so the file is refused before
  // the record is touched.
  if (n < 0 || static_cast<size_t>(n) >= sizeof partial) {
    ZKTR_PRINT(TR_ERROR, "No room for a temporary name beside %s\n", path);
    return false;
  }
  record.set_destination_file_name(partial);
  record.final_name = path;
  // Nothing resumes it once its record is gone.
  record.remove_if_incomplete = true;
  return true;
}

}  // namespace

// By default a handler accepts no file and makes no name; a kind that can be received must
// override both.
bool z_file_handler_base_c::on_to_be_received(int32_t, z_file_c&, tobe_received_file_data_c&) { return false; }

bool z_file_handler_base_c::make_file_name(int32_t, uint32_t, uint32_t, char*, bool) { return false; }

bool system_state_file_handler_c::make_file_name(int32_t kind, uint32_t scenario_id, uint32_t timestamp, char* path,
                                                 bool) {
  return make_sys_state_name(_router, kind, scenario_id, timestamp, path);
}

bool dr_info_file_handler_c::make_file_name(int32_t kind, uint32_t scenario_id, uint32_t timestamp, char* path,
                                            bool) {
  return make_sys_state_name(_router, kind, scenario_id, timestamp, path);
}

bool system_state_file_handler_c::on_to_be_received(int32_t kind, z_file_c& file, tobe_received_file_data_c& record) {
  ZKTR_ENTRY("system_state_file_handler_c::on_to_be_received");
  // Set before the first check, so that the returns below need not do it themselves.
  record.refused = true;
  if (!_router) return false;
  unsigned int scenario_id = 0, timestamp = 0;
  long long length = 0;
  z_data_c* values = file.data();
  // The chain stops at the first absent value and leaves the others at 0. A name is still built
  // from those zeros, but have_all keeps it from being used.
  const bool have_all = values && values->get_generic_value("ScenarioID", scenario_id) &&
                        values->get_generic_value("SystemStateSnapshotLength", length) &&
                        values->get_generic_value("Timestamp", timestamp);
  const bool retain = retain_system_state(_router);
  // The queue is cleared before the other conditions are judged, so this attempt is made even for
  // a file that ends up refused.
  const bool emptied = _router->try_clear_files_queue(_router->host_index(), kind, false);
  // The shared pointer is held for the whole call, so the management object can't go away between
  // the space check and the insertion.
  const std::shared_ptr<system_state_snapshot_management_c> snapshots = _router->_sys_state_snapshots();
  if (!snapshots) {
    ZKTR_PRINT(TR_ERROR, "No system-state snapshot management: %s file refused\n", z_file_c::name_by_file_type(kind));
    return false;
  }
  char path[path_n::max_path] = "";
  const bool named = make_file_name(kind, scenario_id, timestamp, path, false);
  // The order matters: space is asked for only when the cheaper conditions hold, and receive_as
  // comes last because it changes the record.
  if (have_all && retain && emptied && named && snapshots->can_allocate_space_for_new_snapshot(length, kind) &&
      receive_as(record, path)) {
    snapshots->insert_new_into_version_list(length, kind);
    record.refused = false;
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "%s file refused (values %s, RetainSystemState %s)\n", z_file_c::name_by_file_type(kind),
             have_all ? "present" : "missing", retain ? "True" : "False");
  // A refusal still versions the DR-info files, whereas the accepting branch above returns without
  // doing so.
  snapshots->_version_dr_info_files();
  return false;
}

bool dr_info_file_handler_c::on_to_be_received(int32_t kind, z_file_c& file, tobe_received_file_data_c& record) {
  ZKTR_ENTRY("dr_info_file_handler_c::on_to_be_received");
  record.refused = true;
  if (!_router) return false;
  unsigned int scenario_id = 0, timestamp = 0;
  z_data_c* values = file.data();
  // Unlike the system-state handler, this one needs no length and returns without a log line when
  // a value is absent.
  if (!values || !values->get_generic_value("ScenarioID", scenario_id) ||
      !values->get_generic_value("Timestamp", timestamp))
    return false;
  char path[path_n::max_path] = "";
  if (!make_file_name(kind, scenario_id, timestamp, path, false)) return false;
  if (!retain_system_state(_router)) return false;
  // Comes after the checks of values, name and retention, so a file refused by those creates no
  // directory.
  if (!file_manipulation_n::create_directory(path, true, true)) return false;
  const std::shared_ptr<system_state_snapshot_management_c> snapshots = _router->_sys_state_snapshots();
  if (!snapshots) {
    ZKTR_PRINT(TR_ERROR, "No system-state snapshot management: %s file refused\n", z_file_c::name_by_file_type(kind));
    return false;
  }
  if (!receive_as(record, path)) return false;
  // The length is entered as 0, because none is read for this kind. The insertion comes before the
  // versioning call, which then works on a list that already holds the new entry.
  snapshots->insert_new_into_version_list(0, kind);
  snapshots->_version_dr_info_files();
  record.refused = false;
  return true;
}

// Each call makes a new object and hands its raw pointer to the caller. A null router gives null,
// which the caller must check for; an unknown kind gets the default handler.
z_file_handler_base_c* z_file_handler_factory_n::create(int32_t kind, rep_router_c* router) {
  if (!router) return nullptr;
  switch (kind) {
    case zft_system_state:
      return new system_state_file_handler_c(router);
    case zft_dr_info:
      return new dr_info_file_handler_c(router);
    default:
      return new default_file_handler_c(router);
  }
}
