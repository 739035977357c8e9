/*
 * Files reports away on disk: each pending report is moved into a directory built from the
 * configured root, the report's type and the host's name. init derives the root and the retention
 * time, and notify then works report by report: create the directory, delete expired files there,
 * copy the helper files in, move the report. A saved report gets the policy's bit and its new
 * path, so whoever asks the report for its file later is led to the new place. Messages that are
 * not reports are passed over unmarked.
 */
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>

#include "haengine_notifier/notify_policy.h"
#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/path.h"
#include "utl/utl_n.h"

namespace {

bool is_helper_file(const std::string& name) {
  for (const char* h : save_notifier_c::helper_files)
    if (strcasecmp(h, name.c_str()) == 0) return true;
  return false;
}

}  // namespace

bool save_notifier_c::init(int32_t scenario_id, scenario_conf_c& conf, uint64_t host_index, bool) {
  _root.clear();
  _scenario_id = scenario_id;
  _host_index = host_index;
  notif_policy_n::host_value(conf, scenario_row::scenario_name, 0, true, &_scenario_name);
  notif_policy_n::host_value(conf, host_row::host, host_index, false, &_host_name);
  _host_name = notif_policy_n::plain_component(_host_name, "host" + std::to_string(host_index));
  std::string days;
  // Zero, the value when the row is absent, turns expiry off in _delete_old_files. A setting of
  // "30" gives 30 * 86400 = 2592000 seconds.
  _retention_s = 0;
  if (notif_policy_n::host_value(conf, host_row::report_report_retention, host_index, false, &days))
    _retention_s = std::strtoll(days.c_str(), nullptr, 10) * 86400;
  // A recovery scenario's reports belong to the scenario it recovers.
  uint32_t report_id = static_cast<uint32_t>(scenario_id);
  std::string mode, original;
  // For scenario 12 in mode "Recovery" with an original id of "7", the directory name ends in
  // "(7)" instead of "(12)".
  if (notif_policy_n::host_value(conf, scenario_row::config_mode, 0, true, &mode) && mode == "Recovery" &&
      notif_policy_n::host_value(conf, scenario_row::original_id, 0, true, &original))
    report_id = static_cast<uint32_t>(std::strtoul(original.c_str(), nullptr, 10));
  // The scenario's name becomes one directory of the tree.
  const std::string id = "(" + std::to_string(report_id) + ")";
  // The id takes its share of the one-directory limit first: "(12)" uses 4 bytes and leaves
  // name_max - 4 for the name. A longer name becomes "scenario" as a whole, and the id still tells
  // two such scenarios apart.
  const std::string name = notif_policy_n::plain_component(_scenario_name, "scenario", notif_policy_n::name_max - id.size());
  const std::string tail = "/reports/" + name + id;
  std::string dir;
  notif_policy_n::host_value(conf, host_row::report_on_this_host_report_dir, host_index, false, &dir);
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  // A directory of "/data/" and a scenario "Nightly" with id 12 give "/data/reports/Nightly(12)";
  // the trailing slash was taken off above.
  _root = (dir.empty() ? notif_policy_n::program_dir() : dir) + tail;
  return true;
}

bool save_notifier_c::differ(const notify_policy_base_c& other) const {
  const auto* o = dynamic_cast<const save_notifier_c*>(&other);
  return !o || o->_root != _root || o->_retention_s != _retention_s;
}

std::string save_notifier_c::save_directory(const report_message_c& report) const {
  // The host name comes from the wire: one plain component, else this entry's own host's name.
  const std::string host = notif_policy_n::plain_component(report.host_name(), _host_name);
  return _root + "/" + report.type_name() + "/" + host;
}

// Joins type, host index, time stamp and the report's own file name with underscores. The stamp is
// the report's timestamp in local time, not the time of saving, and is empty if the conversion
// fails. A given name that is too long or no plain component is replaced by "report_" and a
// sequence number.
std::string save_notifier_c::compose_file_name(const report_message_c& report) const {
  const time_t t = static_cast<time_t>(report.timestamp());
  tm local{};
  char stamp[32] = "";
  if (localtime_r(&t, &local)) strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  const std::string given = path_n::file_from_path(report.file().c_str());
  const std::string prefix = std::string(report.type_name()) + "_" + std::to_string(report.host_index()) + "_" + stamp + "_";
  const char* ext = report.report_type() == 4 && notif_policy_n::ar_reports_as_html() ? ".html" : ".xml";
  // The whole name, extension included, fits one directory entry.
  const size_t used = prefix.size() + std::strlen(ext);
  const std::string file = notif_policy_n::plain_component(given, "report_" + std::to_string(utl_n::sequential_number()),
                                                           used < notif_policy_n::name_max ? notif_policy_n::name_max - used : 0);
  std::string name = prefix + file;
  if (name.find(ext) == std::string::npos) name += ext;
  return name;
}

bool save_notifier_c::_create_save_directory(const std::string& dir) {
  ZKTR_ENTRY("save_notifier_c::_create_save_directory");
  if (file_manipulation_n::create_directory(dir.c_str(), false, false)) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to create save directory %s, error: %s\n", dir.c_str(), std::strerror(errno));
  return false;
}

void save_notifier_c::_delete_old_files(const std::string& dir) {
  ZKTR_ENTRY("save_notifier_c::_delete_old_files");
  if (_cancel.load() || _retention_s == 0) return;
  std::string host;
  // dir is an engine path: the iteration and lstat need the mapped host path, while remove_path
  // below is given the engine path again.
  if (!plat::map_engine_path(dir, &host, false)) return;
  std::error_code ec;
  const int64_t now = plat::wall_time_s();
  for (const auto& entry : std::filesystem::directory_iterator(host, ec)) {
    if (_cancel.load()) return;
    struct stat st{};
    // lstat does not follow links, so a symbolic link is no regular file here and is left alone,
    // as are directories.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (is_helper_file(entry.path().filename().string())) continue;
    // With a retention of 86400 and a file time of 1000, the file stays up to and including time
    // 87400 and goes at 87401.
    if (static_cast<int64_t>(st.st_mtime) + _retention_s >= now) continue;
    const std::string path = dir + "/" + entry.path().filename().string();
    if (file_manipulation_n::remove_path(path.c_str()))
      ZKTR_PRINT(TR_NOTE, "Deleted report file %s, retention time elapsed\n", path.c_str());
    else
      ZKTR_PRINT(TR_ERROR, "Failed to delete report file %s, error: %s\n", path.c_str(), std::strerror(errno));
  }
}

// A helper that is already there is not refreshed, and a failed copy is only traced: the report is
// saved without it.
void save_notifier_c::_save_helper_files(const std::string& dir) {
  ZKTR_ENTRY("save_notifier_c::_save_helper_files");
  for (const char* name : helper_files) {
    const std::string target = dir + "/" + name;
    if (file_manipulation_n::if_exists(target.c_str())) continue;
    const std::string source = notif_policy_n::program_dir() + "/xml/" + name;
    if (!file_manipulation_n::copy_file(source.c_str(), target.c_str()))
      ZKTR_PRINT(TR_ERROR, "Failed to copy file %s to %s\n", source.c_str(), dir.c_str());
  }
}

bool save_notifier_c::_save_report_file(const std::string& dir, report_message_c& report) {
  ZKTR_ENTRY("save_notifier_c::_save_report_file");
  // A cancelled save returns true yet leaves the report unmarked, so it stays pending.
  if (_cancel.load()) return true;
  const std::string target = dir + "/" + compose_file_name(report);
  if (!file_manipulation_n::rename_file(report.file().c_str(), target.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Failed to move file %s to %s ; error: %s\n", report.file().c_str(), target.c_str(),
               std::strerror(errno));
    return false;
  }
  // Both steps wait for the move to succeed; on failure the report keeps its old path and is still
  // pending in the next pass.
  report.add_processed_policy(_bit);
  report.set_file(target);
  return true;
}

bool save_notifier_c::notify(notif_queue_s& queue) {
  ZKTR_ENTRY("save_notifier_c::notify");
  if (_cancel.load()) return true;
  const std::vector<notif_message_base_c*> pending = notif_pending(queue, _bit);
  if (pending.empty()) return true;
  ZKTR_PRINT(TR_DEBUG, "retention time is %d\n", static_cast<int>(_retention_s));
  busy_scope_c b(*this);
  // True only when every report of the pass was saved.
  bool result = true;
  for (notif_message_base_c* m : pending) {
    auto* r = dynamic_cast<report_message_c*>(m);
    if (!r) continue;
    const std::string dir = save_directory(*r);
    // A directory that cannot be created ends the pass at once, whereas a failed move only spoils
    // the result and the loop goes on.
    if (!_create_save_directory(dir)) return false;
    _delete_old_files(dir);
    _save_helper_files(dir);
    if (!_save_report_file(dir, *r)) result = false;
  }
  return result;
}
