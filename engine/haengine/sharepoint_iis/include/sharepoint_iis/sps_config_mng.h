// The SharePoint configuration of one backup or one restore: the parts the
// mask selects (1 IIS, 2 SharePoint services, 8 search registry, 16 worker
// group members) gathered in one work folder under "<program dir>/SpsConfig"
// and packed into "<scenario>_<stamp>.zkgz"; on the other host the newest
// package of the scenario in "SpsConfig/RestoreDir" unpacked and restored in
// the order IIS, search registry, services, group members.
//
//   sps_config_mng_c m(12, true, sps_config_mng_c::all_parts);
//   std::string package;
//   if (m.initialize() && m.backup_config(errors) && m.compress(&package)) send(package, m.time_stamp());
//   // the work folder goes with m; the package stays for the caller
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sharepoint_iis/config_managers.h"

class sps_config_mng_c {
 public:
  static constexpr uint32_t part_iis = 1, part_services = 2, part_search_registry = 8, part_group_members = 16;
  static constexpr uint32_t all_parts = 27, single_server_parts = 18;

  sps_config_mng_c(uint32_t scenario_id, bool backup_mode, uint32_t parts_mask);
  ~sps_config_mng_c();
  sps_config_mng_c(const sps_config_mng_c&) = delete;
  sps_config_mng_c& operator=(const sps_config_mng_c&) = delete;

  // "<program dir>/SpsConfig" and its "RestoreDir", made (0700) when missing.
  static bool get_backup_path(std::string* path);
  static bool get_restore_path(std::string* path);
  // The newest package of the scenario in dir (0: none); every other file
  // named "<scenario>_*.zkgz" there is removed, also one whose stamp is not
  // digits only. Always true.
  static bool initialize_last_timestamp(uint32_t scenario_id, const std::string& dir, uint64_t* stamp);
  // The stamp of "<scenario>_<digits>.zkgz"; false for any other name.
  static bool parse_package_name(uint32_t scenario_id, const char* name, uint64_t* stamp);

  // The farm's sites reachable under the replica host's name too.
  static bool add_alternate_access_mappings(const std::string& server, const std::string& replica);

  bool initialize();
  bool backup_config(std::vector<std::string>& errors);
  // Packs the work folder into *path, the package path when *path is empty.
  bool compress(std::string* path);
  bool set_restore_info(const char* text);
  bool restore_config(std::vector<std::string>& errors);

  uint64_t time_stamp() const { return _time_stamp; }
  const std::string& work_dir() const { return _work_dir; }
  const std::string& package_path() const { return _package_path; }

 private:
  void _remove_work_files();

  bool _initialized = false;  // the work folder is ours to remove
  bool _ready = false;        // initialize went through
  bool _succeeded = false;
  const uint32_t _scenario_id;
  const bool _backup_mode;
  uint64_t _time_stamp = 0;
  const uint32_t _parts_mask;
  std::string _base_name, _work_dir, _package_path;
  std::unique_ptr<iis_configuration_mng_c> _iis;
  sps_services_mng_c _services{0, 0};
  sps_registry_mng_c _registry;
  sps_group_members_mng_c _groups;
};
