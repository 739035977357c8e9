// The root-directory rules of a scenario's validity check: every replica
// mirrors the master's list (count, IDs, DBdir flags), no UNC path where the
// data path cannot watch it, no root directory inside another on one host,
// and no two hosts of one machine replicating overlapping paths.
#include <cstring>
#include <string>

#include <strings.h>

#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_validity.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/path.h"
#include "utl/utl_n.h"

namespace {

// Error codes of the report.
constexpr int32_t code_missing = 3;
constexpr int32_t code_overlap_hosts = 13;
constexpr int32_t code_count = 14;
constexpr int32_t code_id = 15;
constexpr int32_t code_same_id = 16;
constexpr int32_t code_db_dir = 17;
constexpr int32_t code_nested = 18;
constexpr int32_t code_unc = 33;

bool is_slash(char c) { return c == '/' || c == '\\'; }

// "\\?\Volume{...}" and "\\.\Volume{...}" name a local volume, not a share.
bool is_volume_path(const char* p) {
  return std::strlen(p) > 47 && is_slash(p[0]) && is_slash(p[1]) && (p[2] == '?' || p[2] == '.') &&
         is_slash(p[3]) && strncasecmp(p + 4, "Volume", 6) == 0;
}

bool is_unc_path(const char* p) { return p && is_slash(p[0]) && is_slash(p[1]) && !is_volume_path(p); }

const char* path_of(const root_dir_c* dir) { return dir && dir->path() ? dir->path() : ""; }

// One path is the other or lies below it, ignoring case.
bool paths_overlap(const char* a, const char* b) {
  const bool a_shorter = std::strlen(a) <= std::strlen(b);
  std::string shorter = a_shorter ? a : b;
  const char* longer = a_shorter ? b : a;
  while (!shorter.empty() && is_slash(shorter.back())) shorter.pop_back();
  if (utl_n::utf8_prefix_strnicmp(shorter.c_str(), longer) != 0) return false;
  const char next = longer[shorter.size()];
  return next == '\0' || is_slash(next);
}

}  // namespace

bool scenario_conf_c::_check_array_root_dirs(vkf_validity_c* report, bool check_paths) {
  ZKTR_ENTRY("scenario_conf_c::_check_array_root_dirs");
  vkf_validity_c local;
  if (!report) report = &local;
  const uint64_t before = report->count();
  array_ct<root_dir_c>* master = _hosts->host_root_dirs(master_index);
  const size_t master_count = master ? master->count() : 0;

  if (!master_count) {
    report->add(master_index, 0, "RootDir", code_missing);
  } else {
    for (size_t i = 0; check_paths && i < master_count; ++i)
      if (!*path_of(master->at(i))) report->add(master_index, static_cast<int64_t>(i), "RootDir", code_missing);
    for (uint64_t h = _hosts->next_host_index(master_index); h; h = _hosts->next_host_index(h)) {
      array_ct<root_dir_c>* dirs = _hosts->host_root_dirs(h);
      const size_t count = dirs ? dirs->count() : 0;
      if (!count) {
        report->add(h, 0, "RootDir", code_missing);
        continue;
      }
      if (count != master_count) {
        report->add(h, 0, "ReplNode", code_count);
        continue;
      }
      for (size_t i = 0; i < count; ++i) {
        const root_dir_c* m = master->at(i);
        const root_dir_c* r = dirs->at(i);
        const auto at = static_cast<int64_t>(i);
        if (!m || !r) continue;
        if (m->id() != r->id())
          report->add(h, at, "RootDir", code_id);
        else if (m->is_auto_created() != r->is_auto_created())
          report->add(h, at, "RootDir", code_db_dir);
        else if (check_paths && !*path_of(r))
          report->add(h, at, "RootDir", code_missing);
      }
    }

    // UNC paths: the master's only where replication is not scheduled; any
    // host with assured recovery, whatever the mode.
    vkf_value_c mode;
    _get_scenario_data(scenario_row::replication_mode, mode);
    if (mode.as_replication_mode() != VKF_REPL_SCHEDULING) {
      for (size_t i = 0; i < master_count; ++i) {
        if (!is_unc_path(path_of(master->at(i)))) continue;
        report->add(master_index, static_cast<int64_t>(i), "RootDir", code_unc);
        break;
      }
    }
  }
  for (uint64_t h = master_index; h; h = _hosts->next_host_index(h)) {
    vkf_value_c status;
    if (!_get_host_data(host_row::assured_recovery_obj_status, h, status).as_bool()) continue;
    array_ct<root_dir_c>* dirs = _hosts->host_root_dirs(h);
    for (size_t i = 0; dirs && i < dirs->count(); ++i) {
      if (!is_unc_path(path_of(dirs->at(i)))) continue;
      report->add(h, static_cast<int64_t>(i), "RootDir", code_unc);
      break;
    }
  }

  // One host: no root directory inside another, no repeated ID.
  for (uint64_t h = master_index; h; h = _hosts->next_host_index(h)) {
    array_ct<root_dir_c>* dirs = _hosts->host_root_dirs(h);
    if (!dirs || dirs->count() < 2) continue;
    for (size_t i = 0; i < dirs->count(); ++i) {
      const char* a = path_of(dirs->at(i));
      if (!*a) continue;
      char drive[path_n::max_path];
      const bool case_sensitive = !path_n::drive_name_from_path(a, drive);
      if (case_sensitive) ZKTR_PRINT(TR_TRACE, "root dir %s is case sensitive \n", a);
      for (size_t j = i + 1; j < dirs->count(); ++j) {
        const char* b = path_of(dirs->at(j));
        if (!*b) continue;
        if (path_n::is_file_in_dir(a, b, case_sensitive, true) || path_n::is_file_in_dir(b, a, case_sensitive, true))
          report->add(h, static_cast<int64_t>(j), "RootDir", code_nested);
        else if (dirs->at(i)->id() == dirs->at(j)->id())
          report->add(h, static_cast<int64_t>(j), "RootDir", code_same_id);
      }
    }
  }

  // Hosts on one machine (same address; none counts as the same): no
  // overlapping paths between them.
  for (uint64_t d = master_index; d; d = _hosts->next_host_index(d)) {
    vkf_value_c d_ip;
    const uint32_t d_address = utl_n::string_to_ip(_get_host_data(host_row::ip, d, d_ip).as_text());
    array_ct<root_dir_c>* d_dirs = _hosts->host_root_dirs(d);
    if (!d_dirs) continue;
    for (uint64_t h = _hosts->next_host_index(d); h; h = _hosts->next_host_index(h)) {
      vkf_value_c h_ip;
      if (utl_n::string_to_ip(_get_host_data(host_row::ip, h, h_ip).as_text()) != d_address) continue;
      array_ct<root_dir_c>* h_dirs = _hosts->host_root_dirs(h);
      for (size_t i = 0; h_dirs && i < d_dirs->count(); ++i) {
        const char* a = path_of(d_dirs->at(i));
        if (!*a) continue;
        for (size_t j = 0; j < h_dirs->count(); ++j) {
          const char* b = path_of(h_dirs->at(j));
          if (*b && paths_overlap(a, b)) report->add(h, static_cast<int64_t>(j), "RootDir", code_overlap_hosts);
        }
      }
    }
  }
  return report->count() == before;
}
