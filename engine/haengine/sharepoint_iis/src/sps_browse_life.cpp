// The SharePoint COM+ application's life cycle: a browse manager made ready,
// the application installed, repaired, registered as a service and shut
// down, and the one walk of the farm at engine start.
#include <strings.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "mtk/thread.h"
#include "platform/accounts.h"
#include "network_services/service_mng.h"
#include "sharepoint_iis/sps_com_plus.h"
#include "sharepoint_iis/sps_support.h"
#include "sps_farm_walk.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {

// One pre-browse walk: its thread and the request that it end.
struct sps_prebrowse_run_s {
  std::atomic<bool> stop{false};
  std::unique_ptr<mtk_joined_thread_c> thread;
};

// What the process keeps of the application; every member under lock but
// single_server and last_nodes.
struct sps_browse_state_s {
  std::recursive_mutex lock;
  std::string cached_farm_id;
  std::atomic<bool> single_server{false};
  std::unique_ptr<sps_prebrowse_run_s> prebrowse;
  // Walks stopped while the lock was held: joined once it is free.
  std::vector<std::unique_ptr<sps_prebrowse_run_s>> retired;
  std::atomic<int64_t> last_nodes{-1};
  // Walks asked to stop and not joined yet.
  std::atomic<int> stopping{0};
  // The last whole walk; under walk_lock alone, which no call of the link is
  // made under.
  std::mutex walk_lock;
  std::shared_ptr<const sps_farm_walk_s> walk;
};

sps_browse_state_s& sps_state() {
  static sps_browse_state_s state;
  return state;
}

// How deep this thread holds the lock: a thread that holds it never joins.
thread_local int sps_lock_depth = 0;
// The walk this thread runs, when it is the pre-browse thread.
thread_local const sps_prebrowse_run_s* sps_current_run = nullptr;

class sps_browse_hold_c {
 public:
  sps_browse_hold_c() {
    sps_state().lock.lock();
    ++sps_lock_depth;
  }
  ~sps_browse_hold_c() {
    --sps_lock_depth;
    sps_state().lock.unlock();
  }
  sps_browse_hold_c(const sps_browse_hold_c&) = delete;
  sps_browse_hold_c& operator=(const sps_browse_hold_c&) = delete;
};

bool sps_walk_stopped() { return sps_current_run && sps_current_run->stop.load(); }

// The farm's id as the installed version's registry gives it.
std::string sps_registry_farm_id() {
  sps_config_c config;
  sps_farm_config_s farm;
  config.is_farm_configured(farm);  // takes the installed version
  std::string id;
  config.query_farm_id(id);
  return id;
}

// Joins the retired walks when this thread holds no lock; each ends after the
// farm call it is in.
void sps_join_retired() {
  ZKTR_ENTRY("sps_browse_manager_c::stop_prebrowse_sps_farm_data_thread");
  if (sps_lock_depth > 0) return;
  std::vector<std::unique_ptr<sps_prebrowse_run_s>> done;
  {
    sps_browse_hold_c hold;
    done.swap(sps_state().retired);
  }
  for (auto& run : done) {
    if (!run->thread->wait(0))
      ZKTR_PRINT(TR_DEBUG, "SharePoint pre-browsing thread is still in progress, try to terminate it...\n");
    else
      ZKTR_PRINT(TR_DEBUG, "SharePoint pre-browsing thread has already exited.\n");
    run->thread->join();
    --sps_state().stopping;
  }
}

bool sps_service_present() { return is_sps_com_plus_service_active(); }

bool sps_start_service() {
  service_mng_c scm;
  utl_stream_c err;
  return scm.start_service(sps_com_plus_n::service, err);
}

// Installs or repairs without the lock (the installer's form and the body of
// the locked one).
bool sps_install_or_repair(std::string& error) {
  ZKTR_ENTRY("sps_browse_manager_c::install_sps_com_plus_application");
  bool registered_already = false;
  {
    sps_com_plus_admin_c admin;
    if (admin.is_sps_com_plus_application_existed()) {
      ZKTR_PRINT(TR_DEBUG, "SPS COM+ application has been registered.\n");
      const bool component = admin.is_sps_com_plus_app_component_registered();
      if (component && sps_service_present()) {
        ZKTR_PRINT(TR_DEBUG, "SPS COM+ application's component has been registered too.\n");
        registered_already = true;
      } else {
        if (component)
          ZKTR_PRINT(TR_DEBUG, "SPS COM+ application's service doesn't exist. Try to uninstall it first\n");
        else
          ZKTR_PRINT(TR_DEBUG,
                     "SPS COM+ application's component has not been registered yet or corruped. Try to uninstall it "
                     "first\n");
      }
    } else {
      ZKTR_PRINT(TR_ERROR, "[SPSERR0001]: SPS COM+ application has not been registered yet.\n");
    }
  }
  if (!registered_already) {
    sps_com_plus_admin_c probe;
    if (probe.is_sps_com_plus_application_existed() && !sps_browse_manager_c::shutdown_sps_com_plus_application(true)) {
      ZKTR_PRINT(TR_ERROR, "Shutdown SPS COM+ application failed.\n");
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "SPS COM+ application will be registered.\n");
    sps_com_plus_admin_c admin;
    if (!admin.install_sps_com_plus_application()) {
      error = "[SPSERR0003]: Register SPS COM+ application failed.";
      ZKTR_PRINT(TR_ERROR, "%s\n", error.c_str());
      return false;
    }
  }
  sps_com_plus_admin_c admin;
  if (admin.set_sps_com_plus_app_idle_time()) {
    ZKTR_PRINT(TR_DEBUG, "Set idle time for SPS COM+ application OK.\n");
  } else {
    error = "[SPSERR0004]: Set idle time for SPS COM+ application failed.";
    ZKTR_PRINT(TR_ERROR, "%s\n", error.c_str());
  }
  if (!admin.add_sps_com_plus_app_user_for_QVDorvikEngine()) {
    error = "[SPSERR0005]: Add Keldrane TDX Engine account for SPS COM+ application failed.";
    ZKTR_PRINT(TR_ERROR, "%s\n", error.c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Add QV DorvikEngine account for SPS COM+ application OK.\n");
  return true;
}

bool sps_register_service(const std::string& user, const std::string& password) {
  ZKTR_ENTRY("sps_browse_manager_c::_register_com_plus_as_service");
  sps_com_plus_admin_c admin;
  if (!admin.register_sps_com_plus_as_service(user, password)) {
    ZKTR_PRINT(TR_ERROR, "[SPSERR0003]: Create service for SPS COM+ application failed.\n");
    return false;
  }
  return sps_start_service();
}

bool sps_set_account(const std::string& user, const std::string& password) {
  ZKTR_ENTRY("sps_browse_manager_c::update_sps_com_plus_startup_account");
  sps_com_plus_admin_c admin;
  if (admin.set_sps_com_plus_app_account(user, password)) return true;
  ZKTR_PRINT(TR_ERROR, "Set SharePoint Farm Admin '%s' as SPS COM+ application startup account failed.\n",
             user.c_str());
  return false;
}

void sps_prebrowse_entry(void* arg) {
  ZKTR_ENTRY("sps_prebrowse_entry");
  // A host without SharePoint has no farm to walk: no library to load, nothing to report.
  if (get_sharepoint_version() == 0) {
    ZKTR_PRINT(TR_DEBUG, "SharePoint is not installed on this host: no farm to pre-browse\n");
    return;
  }
  sps_current_run = static_cast<const sps_prebrowse_run_s*>(arg);
  {
    sps_browse_manager_c manager;
    manager._prebrowse_sps_farm_data_thread_func();
  }
  sps_current_run = nullptr;
}

}  // namespace

std::shared_ptr<const sps_farm_walk_s> sps_kept_farm_walk(const std::string& farm_id) {
  sps_browse_state_s& st = sps_state();
  std::lock_guard<std::mutex> hold(st.walk_lock);
  if (farm_id.empty() || !st.walk || strcasecmp(st.walk->farm_id.c_str(), farm_id.c_str()) != 0) return nullptr;
  return st.walk;
}

void sps_keep_farm_walk(std::shared_ptr<const sps_farm_walk_s> walk) {
  sps_browse_state_s& st = sps_state();
  std::shared_ptr<const sps_farm_walk_s> old;
  {
    std::lock_guard<std::mutex> hold(st.walk_lock);
    old = std::move(st.walk);
    st.walk = std::move(walk);
  }
  // The old walk (a tree of the farm) is freed past the lock.
}

bool sps_browse_manager_c::has_kept_farm_walk() {
  std::lock_guard<std::mutex> hold(sps_state().walk_lock);
  return sps_state().walk != nullptr;
}

void sps_browse_manager_c::_forget_walk() {
  // Also when this manager asks the link: the kept walk is the process's.
  _walk.reset();
  sps_keep_farm_walk(nullptr);
}

bool sps_browse_manager_c::install_sps_com_plus_application(std::string& error) {
  sps_browse_hold_c hold;
  return sps_install_or_repair(error);
}

bool sps_browse_manager_c::shutdown_sps_com_plus_application(bool uninstall) {
  ZKTR_ENTRY("sps_browse_manager_c::shutdown_sps_com_plus_application");
  sps_browse_hold_c hold;
  ZKTR_PRINT(TR_DEBUG, "Shutdown the SharePoint COM+ application...\n");
  stop_prebrowse_sps_farm_data_thread();
  // The application's cached farm goes, and the walk made through it.
  sps_keep_farm_walk(nullptr);
  sps_com_plus_admin_c admin;
  // An application never installed has nothing cached to drop.
  if (!uninstall && !admin.is_sps_com_plus_application_existed()) {
    ZKTR_PRINT(TR_DEBUG, "Shutdown the SharePoint COM+ application OK\n");
    return true;
  }
  if (!admin.shutdown_sps_com_plus_application()) {
    ZKTR_PRINT(TR_ERROR, "Shutdown SPS COM+ application failed.\n");
    return false;
  }
  if (uninstall) {
    if (sps_service_present() && !admin.delete_sps_com_plus_service()) {
      ZKTR_PRINT(TR_ERROR, "Delete service for SPS COM+ application failed\n");
      return false;
    }
    if (!admin.uninstall_sps_com_plus_application()) {
      ZKTR_PRINT(TR_ERROR, "[SPSERR0002]: Uninstallation SPS COM+ application failed.\n");
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Uninstallation SPS COM+ application OK\n");
  }
  ZKTR_PRINT(TR_DEBUG, "Shutdown the SharePoint COM+ application OK\n");
  return true;
}

bool sps_browse_manager_c::update_sps_com_plus_startup_account(const std::string& user, const std::string& password) {
  return sps_set_account(user, password);
}

bool sps_browse_manager_c::_is_farm_data_changed(std::string& farm_id) {
  farm_id = sps_registry_farm_id();
  sps_browse_hold_c hold;
  // Nothing cached yet (no walk at start): the id is taken, not a change that
  // would shut down an application this process never used.
  std::string& cached = sps_state().cached_farm_id;
  if (cached.empty()) {
    cached = farm_id;
    return false;
  }
  return strcasecmp(farm_id.c_str(), cached.c_str()) != 0;
}

std::string sps_browse_manager_c::cached_farm_id() {
  sps_browse_hold_c hold;
  return sps_state().cached_farm_id;
}

void sps_browse_manager_c::forget_process_state() {
  stop_prebrowse_sps_farm_data_thread();
  sps_browse_hold_c hold;
  sps_state().cached_farm_id.clear();
  sps_state().single_server = false;
  sps_state().last_nodes = -1;
  sps_keep_farm_walk(nullptr);
}

bool sps_browse_manager_c::wait_prebrowse(uint32_t timeout_ms) {
  mtk_joined_thread_c* thread = nullptr;
  {
    sps_browse_hold_c hold;
    if (sps_state().prebrowse) thread = sps_state().prebrowse->thread.get();
  }
  // Only the start and the stop replace the walk; a caller does not race them.
  return !thread || thread->wait(timeout_ms);
}

bool sps_browse_manager_c::prebrowse_stop_requested() { return sps_state().stopping.load() > 0; }

int64_t sps_browse_manager_c::last_prebrowse_node_count() { return sps_state().last_nodes.load(); }

bool sps_browse_manager_c::_register_com_plus_as_service() {
  ZKTR_ENTRY("sps_browse_manager_c::_register_com_plus_as_service");
  std::string user, password;
  if (_com_plus_initialised && !get_farm_admin(user, password)) {
    ZKTR_PRINT(TR_ERROR, "Query SharePoint farm administrative account failed.\n");
    user.clear();
  }
  if (user.empty()) {
    user = "LOCALSYSTEM";
    password.clear();
  }
  return sps_register_service(user, password);
}

bool sps_browse_manager_c::_update_sps_com_plus_startup_account() {
  ZKTR_ENTRY("sps_browse_manager_c::_update_sps_com_plus_startup_account");
  if (sps_state().single_server.load()) return true;
  if (!is_farm_joined()) {
    ZKTR_PRINT(TR_ERROR,
               "This server has not been joined a farm (the most possible reason is that the connection to the "
               "database server failed), skip the rest browsing operation.\n");
    return false;
  }
  std::string user, password;
  if (!get_farm_admin(user, password)) {
    ZKTR_PRINT(TR_ERROR, "Query SharePoint farm administrative account failed.\n");
    return false;
  }
  return user.empty() || sps_set_account(user, password);
}

bool sps_browse_manager_c::init_manager(std::string& error) {
  ZKTR_ENTRY("sps_browse_manager_c::init_manager");
  {
    sps_browse_hold_c hold;
    ZKTR_PRINT(TR_DEBUG, "Get ownership of browser manager, try to check the pre-browsing status.\n");
    if (!_wrapper) {
      ZKTR_PRINT(TR_ERROR, "CreateSPSCOMWrapperInterface() call failed, It is probably because of out of memory\n");
      error = "CreateSPSCOMWrapperInterface() call failed";
      return false;
    }
    std::string farm_id;
    if (_is_farm_data_changed(farm_id)) {
      ZKTR_PRINT(TR_DEBUG, "SharePoint farm has been changed, new farm id: %s.\n", farm_id.c_str());
      _walk.reset();
      if (!shutdown_sps_com_plus_application(false)) {
        ZKTR_PRINT(TR_ERROR, "Failed to shut down SPS COM+ application for releasing cached farm data.\n");
        return false;
      }
      sps_state().cached_farm_id = farm_id;
    }
    if (_com_plus_initialised) return true;
    // The walk at start of this farm answers what it holds.
    _walk = sps_kept_farm_walk(farm_id);
    if (_walk) {
      ZKTR_PRINT(TR_DEBUG, "The SharePoint farm walked at start answers the browse requests.\n");
      return true;
    }
    if (!_init_link(error)) return false;
  }
  sps_join_retired();
  return true;
}

bool sps_browse_manager_c::_init_link(std::string& error) {
  ZKTR_ENTRY("sps_browse_manager_c::init_manager");
  {
    sps_browse_hold_c hold;
    _link_tried = true;
    if (_com_plus_initialised) return true;
    _com_plus_initialised = init_com_plus(true);
    if (!_com_plus_initialised) {
      ZKTR_PRINT(TR_ERROR, "Initialize SPS COM+ failed for the first time. Try to install/re-install it.\n");
      if (!sps_install_or_repair(error)) {
        ZKTR_PRINT(TR_ERROR, "Try to install/re-install SPS COM+ failed.\n");
        return false;
      }
      if (!sps_service_present() && !_register_com_plus_as_service()) return false;
      _com_plus_initialised = init_com_plus(true);
      if (!_com_plus_initialised) {
        error = "[SPSERR0007]: Initialize SPS COM+ interfaces failed. Please check the SPS COM+ Service";
        ZKTR_PRINT(TR_ERROR, "%s\n", error.c_str());
        return false;
      }
    }
    if (get_sharepoint_version() == 1 && !_update_sps_com_plus_startup_account())
      ZKTR_PRINT(TR_ERROR, "Update SPS COM+ startup account failed in init manager.\n");
    if (!sps_service_present() && !_register_com_plus_as_service()) return false;
  }
  sps_join_retired();
  return true;
}

// ---- the pre-browse thread ----------------------------------------------------

bool sps_browse_manager_c::start_prebrowse_sps_farm_data_thread() {
  ZKTR_ENTRY("sps_browse_manager_c::start_prebrowse_sps_farm_data_thread");
  ZKTR_PRINT(TR_DEBUG, "Start SharePoint pre-browsing thread...\n");
  {
    sps_browse_hold_c hold;
    stop_prebrowse_sps_farm_data_thread();
  }
  sps_join_retired();
  sps_browse_hold_c hold;
  auto run = std::make_unique<sps_prebrowse_run_s>();
  run->thread = std::make_unique<mtk_joined_thread_c>(sps_prebrowse_entry, run.get(), "SharePoint_PreBrowse_Thread", 0);
  sps_state().prebrowse = std::move(run);
  ZKTR_PRINT(TR_DEBUG, "Start SharePoint pre-browsing thread OK.\n");
  return true;
}

bool sps_browse_manager_c::stop_prebrowse_sps_farm_data_thread() {
  ZKTR_ENTRY("sps_browse_manager_c::stop_prebrowse_sps_farm_data_thread");
  ZKTR_PRINT(TR_DEBUG, "Stop SharePoint pre-browsing thread...\n");
  {
    sps_browse_hold_c hold;
    sps_browse_state_s& st = sps_state();
    // The walk itself asks (a shutdown from its own install): it ends on its own.
    if (st.prebrowse && st.prebrowse.get() != sps_current_run) {
      st.prebrowse->stop = true;
      ++st.stopping;
      st.retired.push_back(std::move(st.prebrowse));
    }
  }
  sps_join_retired();
  return true;
}

void sps_browse_manager_c::_prebrowse_sps_farm_data_thread_func() {
  ZKTR_ENTRY("sps_browse_manager_c::_prebrowse_sps_farm_data_thread_func");
  ZKTR_PRINT(TR_DEBUG, "Enter the SharePoint pre-browsing thread.\n");
  sps_config_c config;
  sps_farm_config_s farm;
  if (sps_walk_stopped() || !config.initialize(farm) || !config.is_farm_configured(farm)) return;
  sps_state().single_server = sps_config_c::is_single_server(farm.server_type.c_str());
  {
    sps_browse_hold_c hold;
    std::string id;
    if (config.query_farm_id(id)) {
      sps_state().cached_farm_id = id;
      ZKTR_PRINT(TR_DEBUG, "Query SharePoint farm id: %s.\n", id.c_str());
      // A farm with an id is kept once walked whole.
      if (!id.empty()) {
        _recording = std::make_unique<sps_farm_walk_s>();
        _recording->farm_id = id;
      }
    } else {
      ZKTR_PRINT(TR_ERROR, "Query SharePoint farm id failed.\n");
    }
  }
  std::string error;
  if (sps_walk_stopped() || !install_sps_com_plus_application(error)) {
    ZKTR_PRINT(TR_ERROR, "Install SharePoint COM+ application failed.\n");
    return;
  }
  _com_plus_initialised = init_com_plus(true);
  if (!_com_plus_initialised) {
    ZKTR_PRINT(TR_DEBUG, "Register the COM+ service to re-init the com plus.\n");
    {
      sps_browse_hold_c hold;
      if (!sps_service_present() && !_register_com_plus_as_service()) return;
    }
    _com_plus_initialised = init_com_plus(true);
    if (!_com_plus_initialised) {
      ZKTR_PRINT(TR_ERROR, "UNEXPECTED ERROR: Initialize SharePoint COM+ interfaces failed.\n");
      return;
    }
  }
  if (config.version() == 1 && !_update_sps_com_plus_startup_account()) {
    ZKTR_PRINT(TR_ERROR, "Update SPS COM+ startup account failed.\n");
    return;
  }
  bool service = false;
  {
    sps_browse_hold_c hold;
    service = sps_service_present() || _register_com_plus_as_service();
  }
  if (!service || sps_walk_stopped()) return;
  _prebrowse_farm_config();
  _prebrowse_farm_data();
  if (_recording) {
    // Under the lock a stop is asked under: a walk stopped by a farm change
    // or a shut-down is never kept after the drop.
    sps_browse_hold_c hold;
    if (!sps_walk_stopped()) {
      ZKTR_PRINT(TR_DEBUG, "The SharePoint farm walk is kept for the browse requests.\n");
      sps_keep_farm_walk(std::shared_ptr<const sps_farm_walk_s>(std::move(_recording)));
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Exited the SharePoint pre-browsing thread.\n");
}

bool sps_browse_manager_c::_prebrowse_farm_config() {
  ZKTR_ENTRY("sps_browse_manager_c::_prebrowse_farm_config");
  uint32_t v[4] = {};
  if (get_farm_version(v))
    ZKTR_PRINT(TR_DEBUG, "Query SharePoint farm version: %d.%d.%d.%d.\n", int(v[0]), int(v[1]), int(v[2]), int(v[3]));
  else
    ZKTR_PRINT(TR_ERROR, "Query SharePoint farm version failed.\n");
  uint32_t count = 0;
  if (query_farm_server_count(count))
    ZKTR_PRINT(TR_DEBUG, "Query SharePoint farm server count: %d.\n", int(count));
  else
    ZKTR_PRINT(TR_ERROR, "Query SharePoint farm server count failed.\n");
  std::string host;
  plat::get_computer_name_ex(plat::ComputerNameNetBIOS, &host);
  uint32_t role = 0;
  if (query_server_role(host, role))
    ZKTR_PRINT(TR_DEBUG, "Query SharePoint farm server role for '%s': %d.\n", host.c_str(), int(role));
  else
    ZKTR_PRINT(TR_ERROR, "Query SharePoint farm server role for '%s' failed.\n", host.c_str());
  if (_recording && !_record_farm(host)) _recording.reset();
  return true;
}

bool sps_browse_manager_c::_record_farm(const std::string& host) {
  sps_farm_walk_s& walk = *_recording;
  if (!get_farm_version(walk.version) || !_farm_entries(walk.entries, true) || sps_walk_stopped()) return false;
  std::vector<std::string> servers;
  if (!query_farm_servers(servers)) return false;
  servers.push_back(host);
  for (const std::string& server : servers) {
    int32_t type = 0;
    if (server.empty()) continue;
    const bool known = query_farm_server_install_type(server, type);
    walk.install_types.push_back({server, known ? type : 0, known});
  }
  return !sps_walk_stopped();
}

bool sps_browse_manager_c::_prebrowse_farm_data() {
  ZKTR_ENTRY("sps_browse_manager_c::_prebrowse_farm_data");
  sps_browse_node_c top;
  if (!browse_farm(top)) {
    ZKTR_PRINT(TR_ERROR, "Query SharePoint farm top node failed.\n");
    _recording.reset();
    return true;
  }
  if (_recording) _recording->top = top;
  sps_browse_list_t nodes;
  const bool whole = _prebrowse_farm_nodes(&top, nodes);
  ZKTR_PRINT(TR_DEBUG, "Query SharePoint farm data node list: %d.\n", int(nodes.size()));
  if (whole && !sps_walk_stopped())
    sps_state().last_nodes = int64_t(nodes.size());
  else
    _recording.reset();
  return true;
}

bool sps_browse_manager_c::_prebrowse_farm_nodes(const sps_browse_node_c* node, sps_browse_list_t& list,
                                                 uint32_t depth) {
  if (!node || sps_walk_stopped()) return false;
  // The farm's answers bound the walk: a node that names itself or an
  // ancestor as its path would otherwise be walked without end.
  constexpr uint32_t depth_limit = 64;
  constexpr size_t node_limit = 100000;
  if (depth > depth_limit || list.size() > node_limit) {
    ZKTR_ENTRY("sps_browse_manager_c::_prebrowse_farm_nodes");
    ZKTR_PRINT(TR_ERROR, "The SharePoint farm's node tree goes deeper than %u levels or past %zu nodes: its walk stops.\n",
               unsigned(depth_limit), node_limit);
    return false;
  }
  // Depth first over a list that only grows: a child's place stays valid.
  const size_t first = list.size();
  if (!browse_children(*node, list)) return false;
  const size_t end = list.size();
  if (_recording) {
    // The same path answers the same children: a second visit keeps one copy.
    std::vector<sps_browse_node_c>& kept = _recording->children[node->path];
    kept.clear();
    for (size_t i = first; i < end; ++i) {
      kept.push_back(*list[i]);
      kept.back().parent = nullptr;
    }
  }
  for (size_t i = first; i < end; ++i)
    if (!_prebrowse_farm_nodes(list[i].get(), list, depth + 1)) return false;
  return true;
}

// ---- the installer and the configuration's queries -----------------------------

bool sps_com_plus_installer_c::install_sps_com_plus_application(std::string& error) {
  return sps_install_or_repair(error);
}

bool sps_com_plus_installer_c::_register_com_plus_as_service(const std::string& user, const std::string& password) {
  return sps_register_service(user, password);
}

bool sps_com_plus_installer_c::_update_sps_com_plus_startup_account(const std::string& user,
                                                                    const std::string& password) {
  return user.empty() || sps_set_account(user, password);
}

bool sps_com_plus_installer_c::perform_install(const std::string& user, const std::string& password) {
  ZKTR_ENTRY("sps_com_plus_installer_c::perform_install");
  std::string error;
  if (!install_sps_com_plus_application(error)) {
    ZKTR_PRINT(TR_ERROR, "Try to install/re-install SPS COM+ failed.\n");
    return false;
  }
  if (!sps_service_present() && !_register_com_plus_as_service(user, password)) return false;
  if (!_update_sps_com_plus_startup_account(user, password))
    ZKTR_PRINT(TR_ERROR, "Update SPS COM+ startup account failed in init manager.\n");
  return true;
}

bool sps_config_c::query_server_role(uint32_t* mask) {
  ZKTR_ENTRY("sps_config_c::query_server_role");
  if (!mask) return false;
  *mask = 0;
  sps_farm_config_s farm;
  if (!initialize(farm) || !is_farm_configured(farm)) {
    ZKTR_PRINT(TR_ERROR, "SharePoint is not installed in this server or this server has not joined to any Farm.\n.");
    return false;
  }
  sps_browse_manager_c browse;
  std::string error;
  if (!browse.init_manager(error)) {
    ZKTR_PRINT(TR_ERROR, "Init browser manage failed. Error: %s\n.", error.c_str());
    return false;
  }
  if (!browse.query_server_role(host_name(), *mask)) {
    ZKTR_PRINT(TR_ERROR, "Failed to query server role for '%s'.\n.", host_name().c_str());
    return false;
  }
  return true;
}

bool sps_config_c::update_sps_com_plus_startup_account(const sps_farm_config_s& farm) {
  ZKTR_ENTRY("sps_config_c::update_sps_com_plus_startup_account");
  {
    sps_browse_manager_c browse;
    std::string error;
    if (!browse.init_manager(error)) {
      ZKTR_PRINT(TR_ERROR, "Init browser manage failed when update com+ account after connect farm. Error: %s\n.",
                 error.c_str());
      return false;
    }
    if (!sps_browse_manager_c::update_sps_com_plus_startup_account(farm.farm_user, farm.farm_pwd)) {
      ZKTR_PRINT(TR_ERROR, "update SharePoint Com+ startup account failed.\n.");
      return false;
    }
  }
  service_mng_c scm;
  utl_stream_c err;
  return scm.restart_service(sps_com_plus_n::service, err, 1800000, 50);
}

bool sps_config_c::add_replica_url(const std::string& server, const std::string& replica) {
  sps_browse_manager_c browse;
  std::string error;
  return browse.init_manager(error) && browse.add_replica_url(server, replica);
}
