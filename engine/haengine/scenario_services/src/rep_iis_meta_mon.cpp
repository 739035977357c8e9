#include "scenario_services/rep_iis_meta_mon.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "application_discovery/iis_meta_stat.h"
#include "iis/metabase.h"
#include "journal/journal_event.h"
#include "journal/journal_event_types.h"
#include "journal/journal_neighbours.h"
#include "mtk/thread.h"
#include "platform/atomic_file.h"
#include "platform/volumes.h"
#include "replication/scenario_context.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_services/iis_meta_delete.h"
#include "sharepoint_iis/iis_support.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr uint32_t mode_recovery = 5;
constexpr uint32_t mode_backward = 6;
constexpr uint32_t product_dr = 0;

// A document key's path without its trailing "/", as the state names sites.
std::string iis_meta_bare_path(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool take(std::vector<std::string>& list, const std::string& id) {
  auto it = std::find(list.begin(), list.end(), id);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// The file's bytes up to limit without following a link; false for a larger file.
bool read_bounded(const std::string& path, size_t limit, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > limit) {
      ok = false;
      break;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

void collect_sites(const xml_item_c* item, std::vector<std::string>& checked, std::vector<std::string>& unchecked) {
  for (const xml_item_c* i = item ? item->first_child_item() : nullptr; i; i = i->next_sibling_item()) {
    if (db_obj_type_by_name(i->attribute_text("type")) == DB_OBJ_DATABASE) {
      const char* id = db_obj_iis_site_id(i);
      if (id && *id) (db_obj_is_checked(i) ? checked : unchecked).emplace_back(id);
    }
    collect_sites(i, checked, unchecked);
  }
}

}  // namespace

// ===== the monitor

rep_iis_meta_mon_c::rep_iis_meta_mon_c(scenario_context_i* scenario, iis_meta_delegate_i* delegate,
                                       uint64_t host_index)
    : _scenario(scenario), _delegate(delegate), _host_index(host_index) {}

rep_iis_meta_mon_c::rep_iis_meta_mon_c(const std::string& host_folder)
    : _scenario(nullptr), _delegate(nullptr), _host_index(1), _folder(host_folder), _host_folder(host_folder) {}

rep_iis_meta_mon_c::~rep_iis_meta_mon_c() { delete _thread; }

scenario_conf_c* rep_iis_meta_mon_c::_conf() const { return _scenario ? _scenario->conf() : nullptr; }

std::shared_ptr<rep_iis_meta_mon_c> rep_iis_meta_mon_c::start_iis_meta_mon(scenario_context_i& scenario,
                                                                          iis_meta_delegate_i& delegate) {
  ZKTR_ENTRY("rep_iis_meta_mon_c::start_iis_meta_mon");
  scenario_conf_c* conf = scenario.conf();
  const uint64_t host_index = scenario.host_index();
  std::shared_ptr<rep_iis_meta_mon_c> monitor;
  if (host_index != 1 || (conf && conf->config_mode() == mode_recovery))
    monitor = std::make_shared<rep_iis_meta_app_c>(&scenario, &delegate, host_index);
  else
    monitor = std::make_shared<rep_iis_meta_dump_c>(&scenario, &delegate, host_index);
  if (!monitor->init()) return nullptr;
  if (auto* app = dynamic_cast<rep_iis_meta_app_c*>(monitor.get())) delegate.add_iis_meta_observer(app->new_file_observer());
  monitor->run();
  return monitor;
}

void rep_iis_meta_mon_c::stop_iis_meta_mon(std::shared_ptr<rep_iis_meta_mon_c>& monitor) {
  if (!monitor) return;
  monitor->free();
  monitor.reset();
}

bool rep_iis_meta_mon_c::replicates_iis_configuration(scenario_conf_c* conf) {
  return conf && conf->application() == VKF_APP_IIS;
}

bool rep_iis_meta_mon_c::init() {
  ZKTR_ENTRY("rep_iis_meta_mon_c::init");
  {
    mtk_lock_c l(&_lock);
    _last.reset();
  }
  scenario_conf_c* conf = _conf();
  if (!conf) {
    ZKTR_PRINT(TR_ERROR, "Scenario configuration is null.\n");
    return false;
  }
  if (!init_meta_file_folder()) return false;
  set_protection_info({}, {}, false);
  auto* db = dynamic_cast<db_conf_c*>(conf->get_generic_object(db_conf_c::object_id));
  if (!db) {
    ZKTR_PRINT(TR_ERROR, "scenario db_tree is null.\n");
    return false;
  }
  std::vector<std::string> checked, unchecked;
  if (const xml_item_c* root = db->tree().root()) {
    if (db_obj_type_by_name(root->attribute_text("type")) == DB_OBJ_DATABASE) {
      const char* id = db_obj_iis_site_id(root);
      if (id && *id) (db_obj_is_checked(root) ? checked : unchecked).emplace_back(id);
    }
    collect_sites(root, checked, unchecked);
  }
  set_protection_info(checked, unchecked, db->include_new_sql_dbs());
  return on_init();
}

bool rep_iis_meta_mon_c::init_meta_file_folder() {
  ZKTR_ENTRY("rep_iis_meta_mon_c::init_meta_file_folder");
  scenario_conf_c* conf = _conf();
  if (!conf) return false;
  const uint32_t mode = conf->config_mode();
  const uint32_t row = mode == mode_backward   ? scenario_row::descendant_id
                       : mode == mode_recovery ? scenario_row::original_id
                                               : scenario_row::scenario_id;
  vkf_value_c id;
  conf->get_scenario_data(row, id);
  const unsigned value = id.lookup_failed() ? 0 : id.as_uint();
  if (id.lookup_failed() || id.is_error()) {
    ZKTR_PRINT(TR_ERROR, "Get scenario ID error: %s.\n", id.error_text());
    return false;
  }
  _scenario_id = value;
  _folder.clear();
  _root_dir_index = 0xFFFF;
  for (uint64_t i = 0, n = conf->master_root_dir_count(); i < n && i < 0xFFFF; ++i) {
    root_dir_c* dir = conf->get_root_dir(i, _host_index);
    if (dir && dir->path() && dir->is_install_tmp_dir()) {
      _folder = dir->path();
      _root_dir_index = static_cast<uint16_t>(i);
      break;
    }
  }
  const std::string last = _folder + "_last";
  for (const std::string& dir : {_folder, last}) {
    if (_folder.empty() || !file_manipulation_n::create_directory(dir.c_str(), false, true)) {
      ZKTR_PRINT(TR_ERROR, "Failed to create directory %s.\n", dir.c_str());
      return false;
    }
  }
  if (!plat::map_engine_path(_folder, &_host_folder, false)) {
    ZKTR_PRINT(TR_ERROR, "Failed to create directory %s.\n", _folder.c_str());
    return false;
  }
  return true;
}

void rep_iis_meta_mon_c::_thread_entry_function(void* self) { static_cast<rep_iis_meta_mon_c*>(self)->_on_run(); }

void rep_iis_meta_mon_c::run() {
  if (_thread) return;
  const std::string name = "IIS_MONITOR [" + std::to_string(_scenario_id) + "]";
  _thread = new mtk_thread_c(_thread_entry_function, this, name.c_str(), 0);
}

void rep_iis_meta_mon_c::free() {
  on_free();
  if (_thread) {
    _thread->wait(static_cast<uint32_t>(mtk_event_c::Infinite));
    delete _thread;
    _thread = nullptr;
  }
  mtk_lock_c l(&_lock);
  _last.reset();
}

bool rep_iis_meta_mon_c::get_sites_and_apppools(std::vector<std::string>& sites, std::vector<std::string>& pools) {
  ZKTR_ENTRY("rep_iis_meta_mon_c::get_sites_and_apppools");
  return rep_iis_meta_mng_c::get_cur_all_sites(sites, pools);
}

void rep_iis_meta_mon_c::set_protection_info(const std::vector<std::string>& protected_sites,
                                             const std::vector<std::string>& excluded_sites, bool include_new) {
  mtk_lock_c l(&_lock);
  _protected = protected_sites;
  _excluded = excluded_sites;
  _include_new = include_new;
}

iis_meta_stat_c* rep_iis_meta_mon_c::get_meta_stat_copy() {
  mtk_lock_c l(&_lock);
  return _last ? _last->clone() : nullptr;
}

// ===== the master's dump

rep_iis_meta_dump_c::rep_iis_meta_dump_c(scenario_context_i* scenario, iis_meta_delegate_i* delegate,
                                         uint64_t host_index)
    : rep_iis_meta_mon_c(scenario, delegate, host_index) {}

rep_iis_meta_dump_c::rep_iis_meta_dump_c(const std::string& host_folder) : rep_iis_meta_mon_c(host_folder) {}

rep_iis_meta_dump_c::~rep_iis_meta_dump_c() { free(); }

bool rep_iis_meta_dump_c::on_init() {
  _interval_s = default_interval_s;
  if (cfg_value_c* v = cfg_find_value("IISConfigMonitorInterval", nullptr)) {
    const unsigned n = v->as_uint();
    if (v->error().length() == 0 && n != 0) _interval_s = n;
  }
  return true;
}

void rep_iis_meta_dump_c::on_free() {
  _stop.set();
  _wake.set();
}

void rep_iis_meta_dump_c::_on_run() {
  ZKTR_ENTRY("rep_iis_meta_dump_c::_on_run");
  ZKTR_PRINT(TR_DEBUG, "Time interval of scheduler period for IIS REPLICATION is [%d] seconds.\n",
             static_cast<int>(_interval_s));
  while (!_stop.signaled()) {
    if (_wake.wait(static_cast<int64_t>(_interval_s) * 1000) == mtk_event_timeout) {
      mtk_lock_c l(&_lock);
      _pass();
    } else {
      _stop.wait(100);
    }
  }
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
  if (!config.to_xml(state.get_meta_node(), dumped, &used)) {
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

// ===== the replica's apply

namespace {

// Whether a journal name's last component is "meta.xml"; an event without a
// name counts when `unnamed` says so.
bool names_meta_file(const char* name, bool unnamed) {
  if (!name || !*name) return unnamed;
  const char* last = name;
  for (const char* c = name; *c; ++c)
    if (*c == '/' || *c == '\\') last = c + 1;
  return ::strcasecmp(last, "meta.xml") == 0;
}

}  // namespace

class rep_iis_meta_app_c::file_observer_c : public journal_observer_c {
 public:
  explicit file_observer_c(std::weak_ptr<rep_iis_meta_mon_c> monitor) : _monitor(std::move(monitor)) {}
  void update_on_success(journal_event_c* event, uint64_t) override {
    if (!event) return;
    // The master replaces the file whole (a temporary renamed over it): the
    // temporary's close comes before the file is there, its rename after.
    if (event->type == jtype::close) {
      if (!names_meta_file(event->get_name(), true)) return;
    } else if (event->type != jtype::rename || !names_meta_file(event->get_second_name(), false)) {
      return;
    }
    std::shared_ptr<rep_iis_meta_mon_c> held = _monitor.lock();
    auto* app = static_cast<rep_iis_meta_app_c*>(held.get());
    if (app && !app->_freed.load()) app->_on_close(event->root_index);
  }

 private:
  std::weak_ptr<rep_iis_meta_mon_c> _monitor;
};

rep_iis_meta_app_c::rep_iis_meta_app_c(scenario_context_i* scenario, iis_meta_delegate_i* delegate,
                                       uint64_t host_index)
    : rep_iis_meta_mon_c(scenario, delegate, host_index) {}

rep_iis_meta_app_c::~rep_iis_meta_app_c() { free(); }

journal_observer_c* rep_iis_meta_app_c::new_file_observer() {
  std::weak_ptr<rep_iis_meta_mon_c> self = weak_from_this();
  return self.expired() ? nullptr : new file_observer_c(std::move(self));
}

bool rep_iis_meta_app_c::on_init() {
  scenario_conf_c* conf = _conf();
  _apply_needed = true;
  if (conf && conf->product() == product_dr)
    _apply_needed = conf->assured_recovery() || (conf->config_mode() == mode_recovery && _host_index != 1);
  return true;
}

void rep_iis_meta_app_c::on_free() {
  _freed.store(true);
  _stop.set();
  _wake.set();
}

void rep_iis_meta_app_c::_on_run() {
  ZKTR_ENTRY("rep_iis_meta_app_c::_on_run");
  while (!_stop.signaled()) {
    if (_wake.wait(mtk_event_c::Infinite, true) == mtk_event_signaled && !_stop.signaled())
      do_apply_iis_meta();
    else
      _stop.wait(100);
  }
}

void rep_iis_meta_app_c::_on_close(uint16_t root_index) {
  ZKTR_ENTRY("rep_iis_meta_app_c::_on_close");
  if (root_index != _root_dir_index) return;
  if (make_copy())
    apply_iis_meta(false);
  else
    ZKTR_PRINT(TR_ERROR, "Failed to backup the meta file.\n");
}

bool rep_iis_meta_app_c::make_copy() {
  ZKTR_ENTRY("rep_iis_meta_app_c::make_copy");
  mtk_lock_c l(&_copy_lock);
  std::string text;
  if (!read_bounded(meta_file(), iis_meta_stat_c::max_file_bytes, &text)) {
    ZKTR_PRINT(TR_ERROR, "Cannot read %s\n", meta_file().c_str());
    return false;
  }
  return plat::write_file_atomic(copy_file(), text, 0600);
}

bool rep_iis_meta_app_c::apply_iis_meta(bool at_once) {
  if (at_once) return do_apply_iis_meta();
  _wake.set();
  return true;
}

std::vector<iis_conflict_s> rep_iis_meta_app_c::find_conflicts(
    iis_meta_stat_c& new_state, std::vector<iis_meta_delegate_i::other_state_s>& others) {
  std::vector<iis_conflict_s> conflicts;
  auto check = [&](std::vector<iis_meta_stat_c::record_s>& mine, std::vector<iis_meta_stat_c::record_s>& theirs,
                   uint32_t other, bool pool) {
    for (auto& r : mine) {
      if (!r.checked) continue;
      const bool both = std::any_of(theirs.begin(), theirs.end(), [&](const iis_meta_stat_c::record_s& t) {
        return t.checked && t.id == r.id;
      });
      if (!both) continue;
      r.checked = false;
      conflicts.push_back({r.id, other, pool});
    }
  };
  for (auto& o : others) {
    if (!o.state) continue;
    check(new_state.get_sites_status(), o.state->get_sites_status(), o.scenario_id, false);
    check(new_state.get_app_pools_status(), o.state->get_app_pools_status(), o.scenario_id, true);
  }
  return conflicts;
}

bool rep_iis_meta_app_c::do_apply_iis_meta() {
  ZKTR_ENTRY("rep_iis_meta_app_c::do_apply_iis_meta");
  if (!_apply_needed) {
    ZKTR_PRINT(TR_DEBUG, "Do not need to apply metadata.\n");
    return true;
  }
  // Taken before this monitor's lock: two scenarios' applies never wait on each other.
  std::vector<iis_meta_delegate_i::other_state_s> others;
  if (_delegate) others = _delegate->other_meta_states();
  mtk_lock_c l(&_lock);
  return _apply(others);
}

// The protected sites of the state go into the metabase stopped: they run on
// a replica only after a switch-over, not between the import and their stop.
void rep_iis_meta_app_c::import_stopped(iis_meta_stat_c& state, xml_item_c* root) {
  const auto& sites = state.get_sites_status();
  auto checked = [&](const std::string& id) {
    return std::any_of(sites.begin(), sites.end(), [&](const auto& r) { return r.checked && r.id == id; });
  };
  for (xml_item_c* n = root->first_child_item(); n; n = n->next_sibling_item()) {
    if (n->name_equals("node")) {  // the older form
      const char* path = n->attribute_text("path");
      if (!path || !checked(path)) continue;
      for (xml_item_c* k = n->first_child_item(); k; k = k->next_sibling_item()) {
        const char* name = k->name_equals("key") ? k->attribute_text("name") : nullptr;
        if (name && std::string(name) == "ServerState") k->set_attribute("value", iis::state_stopped);
      }
      continue;
    }
    const char* md_path = n->name_equals("MDKey") ? n->attribute_text("MDPath") : nullptr;
    if (!md_path || !checked(iis_meta_bare_path(md_path))) continue;
    // In clear, whatever the master wrote, and the key's first item: the key
    // is written item by item, so nothing of the site is there before its
    // stop, and a site whose state the master left out arrives stopped too.
    const std::string state_id = std::to_string(iis::md_server_state);
    auto* stopped = new xml_item_c("Data");
    stopped->set_attribute("MDIdentifier", state_id.c_str());
    stopped->set_attribute("MDAttributes", "0");
    stopped->set_attribute("MDUserType", "0");
    for (xml_item_c* d = n->first_child_item(); d;) {
      xml_item_c* next = d->next_sibling_item();
      const char* id = d->name_equals("Data") ? d->attribute_text("MDIdentifier") : nullptr;
      if (id && id == state_id) {
        for (const char* name : {"MDAttributes", "MDUserType"})
          if (d->attribute_text(name)) stopped->set_attribute(name, d->attribute_text(name));
        xml_tree_remove(d);
      }
      d = next;
    }
    stopped->set_attribute("MDDataType", iis::md_dword);
    stopped->set_attribute("MDDataLen", "4");
    stopped->set_attribute("MDData", "BAAAAA==");  // 4, stopped
    xml_item_c* first = n->first_child_item();
    if (!(first ? xml_tree_insert_sibling(stopped, first, false) : xml_tree_attach(stopped, n))) delete stopped;
  }
}

// Only what the state protects goes into the local metabase: a key that is
// neither at nor below one of its checked sites and pools (a site of this
// host's own, or one another scenario protects) is dropped from the master's
// file, whatever it holds, and so are the IIS 7 parts of sites it does not
// protect. The number dropped.
size_t rep_iis_meta_app_c::drop_unprotected(iis_meta_stat_c& state, xml_item_c* root) {
  std::set<std::string> ids;
  for (const auto& r : state.get_sites_status())
    if (r.checked) ids.insert(r.id);
  for (const auto& r : state.get_app_pools_status())
    if (r.checked) ids.insert(r.id);
  auto protected_path = [&](const std::string& path) {
    // Longer paths are no metabase's; the bound keeps the prefix walk short.
    if (path.size() > 1024) return false;
    for (size_t end = path.size(); end != std::string::npos && end > 0; end = path.rfind('/', end - 1))
      if (ids.count(path.substr(0, end))) return true;
    return false;
  };
  size_t dropped = 0;
  auto drop = [&](xml_item_c* n) {
    xml_tree_remove(n);
    ++dropped;
  };
  for (xml_item_c* n = root->first_child_item(); n;) {
    xml_item_c* next = n->next_sibling_item();
    if (n->name_equals("node")) {
      const char* path = n->attribute_text("path");
      if (path && !protected_path(path)) drop(n);
    } else if (n->name_equals("MDKey")) {
      const char* path = n->attribute_text("MDPath");
      if (!path || !protected_path(iis_meta_bare_path(path))) drop(n);
    } else if (n->name_equals("Extend")) {
      // Its "ftpServer" and "section" keys name web sites by their ids.
      for (xml_item_c* part = n->first_child_item(); part; part = part->next_sibling_item())
        for (xml_item_c* k = part->first_child_item(); k;) {
          xml_item_c* after = k->next_sibling_item();
          const char* id = k->attribute_text("MDPath");
          if (!id || !*id || std::string(id).find_first_not_of("0123456789") != std::string::npos ||
              !ids.count(std::string("/LM/W3SVC/") + id))
            drop(k);
          k = after;
        }
    }
    n = next;
  }
  return dropped;
}

bool rep_iis_meta_app_c::_apply(std::vector<iis_meta_delegate_i::other_state_s>& others) {
  ZKTR_ENTRY("rep_iis_meta_app_c::do_apply_iis_meta");
  if (!_last) {
    rep_iis_meta_dump_c baseline(_scenario, _delegate, _host_index);
    if (!baseline.init()) {
      ZKTR_PRINT(TR_ERROR, "Failed to init dump IIS site and application pools.\n");
      return false;
    }
    auto state = std::make_unique<iis_meta_stat_c>();
    if (!baseline.dump_iis_meta(*state)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get IIS site and application pools.\n");
      return false;
    }
    _last = std::move(state);
  }
  auto fresh = std::make_unique<iis_meta_stat_c>();
  {
    mtk_lock_c c(&_copy_lock);
    if (!fresh->load_from_file(copy_file().c_str())) {
      ZKTR_PRINT(TR_ERROR, "Failed to load metadata from file.\n");
      return false;
    }
  }
  const std::vector<iis_conflict_s> conflicts = find_conflicts(*fresh, others);
  std::vector<std::string> skip;
  if (!conflicts.empty()) ZKTR_PRINT(TR_DEBUG, "Conflicts detected when apply IIS metadata!\n");
  for (const iis_conflict_s& c : conflicts) {
    if (_scenario) _scenario->notify(c.pool ? "WR02033" : "ER01504", {c.id, std::to_string(c.other_scenario)});
    skip.push_back(c.id);
  }
  std::vector<std::string> sites, pools;
  iis_meta_n::get_objects_to_be_deleted(*_last, *fresh, sites, pools, skip);
  iis_meta_n::delete_sites(sites);
  iis_meta_n::delete_pools(pools);

  iis_auto_config_c config;
  if (!config.init(nullptr, "localhost")) return false;
  xml_item_c* node = fresh->get_meta_node();
  if (node) {
    if (const size_t dropped = drop_unprotected(*fresh, node))
      ZKTR_PRINT(TR_WARNING, "%u nodes of the metadata lie outside the protected sites and pools: not applied\n",
                 static_cast<unsigned>(dropped));
    import_stopped(*fresh, node);
  }
  if (!node || config._set_all_keys(node, skip) != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to apply metafile to IIS.\n");
    return false;
  }
  _last = std::move(fresh);
  for (const auto& r : _last->get_sites_status()) {
    if (!r.checked) continue;
    utl_stream_c error;
    if (!iis_mng_c::is_iis_site_running(r.id, error)) continue;
    error.truncate(0);
    if (!iis_mng_c::iis_site_stop(r.id, error))
      ZKTR_PRINT(TR_ERROR, "Cannot stop site '%s'. %s\n", r.id.c_str(), error.c_str() ? error.c_str() : "");
  }
  return true;
}
