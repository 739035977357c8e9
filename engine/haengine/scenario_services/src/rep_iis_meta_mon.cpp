#include "scenario_services/rep_iis_meta_mon.h"

#include <algorithm>

#include "application_discovery/iis_meta_stat.h"
#include "sharepoint_iis/iis_support.h"
#include "tlog/zktr.h"

namespace {

bool take(std::vector<std::string>& list, const std::string& id) {
  auto it = std::find(list.begin(), list.end(), id);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

rep_iis_meta_dump_c::rep_iis_meta_dump_c(const std::string& folder) : _folder(folder) {}

rep_iis_meta_dump_c::~rep_iis_meta_dump_c() = default;

void rep_iis_meta_dump_c::set_protection_info(const std::vector<std::string>& protected_sites,
                                              const std::vector<std::string>& excluded_sites, bool include_new) {
  mtk_lock_c l(&_lock);
  _protected = protected_sites;
  _excluded = excluded_sites;
  _include_new = include_new;
}

bool rep_iis_meta_dump_c::get_sites_and_apppools(std::vector<std::string>& sites, std::vector<std::string>& pools) {
  ZKTR_ENTRY("rep_iis_meta_mon_c::get_sites_and_apppools");
  sites.clear();
  pools.clear();
  iis_info_c info(false);
  if (!info.init()) {
    ZKTR_PRINT(TR_ERROR, "%s\n", info.error_text().c_str());
    return false;
  }
  sites = info.sites();
  pools = info.app_pools();
  return true;
}

bool rep_iis_meta_dump_c::dump_iis_meta(iis_meta_stat_c& state) {
  ZKTR_ENTRY("rep_iis_meta_dump_c::dump_iis_meta");
  mtk_lock_c l(&_lock);
  std::vector<std::string> sites, pools;
  if (!get_sites_and_apppools(sites, pools)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get IIS sites and application pools.\n");
    return false;
  }
  std::vector<std::string> protected_copy = _protected, excluded_copy = _excluded, dumped;
  auto& site_records = state.get_sites_status();
  site_records.clear();
  for (const std::string& s : sites) {
    bool checked = take(protected_copy, s);
    if (!checked && _include_new) checked = !take(excluded_copy, s);
    site_records.push_back({s, checked});
    if (checked) dumped.push_back(s);
  }
  iis_auto_config_c config;
  if (!config.init("localhost", nullptr)) return false;
  std::vector<std::string> used;
  if (!config.to_xml(state.get_meta_node(), dumped, used)) {
    ZKTR_PRINT(TR_ERROR, "Failed to dump IIS metadata.\n");
    return false;
  }
  auto& pool_records = state.get_app_pools_status();
  pool_records.clear();
  for (const std::string& p : pools) pool_records.push_back({p, std::find(used.begin(), used.end(), p) != used.end()});
  return true;
}

bool rep_iis_meta_dump_c::_pass() {
  ZKTR_ENTRY("rep_iis_meta_dump_c::_pass");
  auto fresh = std::make_unique<iis_meta_stat_c>();
  if (!dump_iis_meta(*fresh)) return false;
  if (_last && _last->equal_to(*fresh)) return true;
  if (!fresh->save_to_file(meta_file().c_str())) {
    ZKTR_PRINT(TR_ERROR, "Failed to save metadata to file.\n");
    return false;
  }
  _last = std::move(fresh);
  return true;
}

bool rep_iis_meta_dump_c::dump_iis_meta(bool use_last) {
  ZKTR_ENTRY("rep_iis_meta_dump_c::dump_iis_meta");
  mtk_lock_c l(&_lock);
  if (use_last && _last) {
    if (_last->save_to_file(meta_file().c_str())) return true;
    ZKTR_PRINT(TR_ERROR, "Failed to save metadata to file.\n");
    return false;
  }
  return _pass();
}

iis_meta_stat_c* rep_iis_meta_dump_c::get_meta_stat_copy() {
  mtk_lock_c l(&_lock);
  return _last ? _last->save_to_stream() : nullptr;
}
