// The engine's copy of the SharePoint farm information: the tree of the last
// successful full discovery (run as for an HA scenario), which the
// configuration replication refreshes and the application services read. The
// engine's environment owns one; the lock guards only the replacement and
// the walks of the tree, never a discovery.
//
//   moss_farm_info_manager_c& farm = *engine_env().sharepoint_farm_info;
//   std::vector<std::string> sites;
//   if (farm.query_sites(sites, true)) ...;     // "/LM/W3SVC/<n>" of each portal
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class apps_discovery_c;
class xml_tree_c;

class moss_farm_info_manager_c {
 public:
  // Makes the discoverer of a browse; the SharePoint discoverer by default.
  using discoverer_factory_t = std::function<std::unique_ptr<apps_discovery_c>()>;

  moss_farm_info_manager_c();
  explicit moss_farm_info_manager_c(discoverer_factory_t factory);
  ~moss_farm_info_manager_c();
  moss_farm_info_manager_c(const moss_farm_info_manager_c&) = delete;
  moss_farm_info_manager_c& operator=(const moss_farm_info_manager_c&) = delete;

  // Discovers the farm and replaces the copy; false (the copy kept) when the
  // discovery or the reading of its tree fails.
  bool browse_farm_info();
  // The "instance_id" of every "sp_portal" node of the copy, in depth-first
  // order; browses first when there is no copy and browse_if_needed is set.
  // False without a copy.
  bool query_sites(std::vector<std::string>& out, bool browse_if_needed);
  // Runs fn on the copy's root (null without one) under the lock.
  void with_farm_info(const std::function<void(const xml_tree_c*)>& fn);

 private:
  discoverer_factory_t _factory;
  std::mutex _farm_info_lock;
  std::unique_ptr<xml_tree_c> _farm_info;
};
