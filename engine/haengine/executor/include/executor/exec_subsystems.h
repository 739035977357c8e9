// What the general-command handlers call in subsystems this engine does not
// carry yet, or carries through one maker: network information, HA
// information (the host's own, application_services/ha_info.h) and its
// is-alive check, the full-system controllers, the application-service
// manager, the automatic configuration of a replica's application and the
// undo journal of a replica. Each is a narrow interface with only the calls
// the handlers make.
//
// They are reached through one provider, the engine environment's
// "executor_subsystems" (service/engine_env.h). The program sets none: the
// network and HA information are then the host's own (network_services,
// application_services), every other look-up gives null and the handler takes
// its own failure road; tests set doubles.
//
//   if (rep_comm_exec_n::p2v_controller* p2v = rep_comm_exec_n::subsystems().p2v()) ...
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "application_services/ha_info.h"

class sps_replica_config_i;
class xml_item_c;
class z_command_c;
struct db_app_info_s;

namespace rep_comm_exec_n {

// ----- network information of the host
class net_info_c {
 public:
  virtual ~net_info_c() = default;
  // Fills item with the parts the flags select.
  virtual bool partial_info(const char* address, uint32_t flags, xml_item_c* item) = 0;
  // Gathers the parts of selection (15: all) for the address.
  virtual bool _init(const char* address, uint32_t selection) = 0;
  virtual bool to_xml(xml_item_c* item) = 0;
};

// The HA core's is-alive check of an application through its check script.
class zkha_c {
 public:
  virtual ~zkha_c() = default;
  // The script runs from an argument vector, never through a shell; 5 means alive.
  virtual int32_t is_alive_with_script(const db_app_info_s& application, const std::string& script,
                                       const std::vector<std::string>& args, std::string* message) = 0;
};

// ----- full-system controllers
// One fixed volume of the host as the full-system controller sees it (texts UTF-8).
struct fixed_volume_s {
  std::string name;
  std::string mount_to;
  std::string guid;
  std::string dos_device_name;
  bool is_system = false;
  bool is_boot = false;
  bool is_dynamic = false;
  std::string label;
  uint64_t total_size = 0;
  uint64_t used_size = 0;
  int32_t fs_type = 0;  // 4 NTFS, 9 ReFS
  bool supported = false;
  uint64_t cluster_size = 0;
  bool is_lvm = false;
  std::vector<std::string> mount_points;
  std::vector<std::string> exclude_mount_points;
};

class p2v_controller {
 public:
  virtual ~p2v_controller() = default;
  virtual bool host_fixed_volume_info(std::vector<fixed_volume_s>* volumes, int32_t* dynamic_disks) = 0;
};

// A restore point of a full-system replica, browsed like a disk.
class p2v_dr_controller {
 public:
  struct entry_s {
    std::string name;
    bool is_dir = false;
  };
  virtual ~p2v_dr_controller() = default;
  virtual bool is_ready() = 0;
  virtual bool is_metadata_version_support() = 0;
  // folder empty: the drives.
  virtual bool get_file_list(const std::string& snapshot, const std::string& folder, std::vector<entry_s>* entries,
                             std::string* error) = 0;
};

// ----- application services
class db_service_mng_c {
 public:
  struct app_service_s {
    std::string name;
    uint32_t value = 0;  // 255: critical
  };
  virtual ~db_service_mng_c() = default;
  // db_tree: the application database tree's XML text, empty for none.
  virtual void collect_managed_services(int32_t application, const std::string& db_tree,
                                        std::vector<std::string>* managed) = 0;
  virtual void get_application_services(int32_t application, const std::string& db_tree,
                                        std::vector<app_service_s>* services) = 0;
};

// ----- automatic configuration of a replica's application
class auto_configuration_c {
 public:
  virtual ~auto_configuration_c() = default;
  // Configures this host's application after the master's discovery tree
  // (XML text, empty for none); what it did or why it failed goes to messages.
  virtual bool autoconfig_replica(const std::string& tree, std::string* messages) = 0;
};
// This host's, publishing each SharePoint step in the process-status record;
// sharepoint: the farm operations it drives (null: the host has none).
std::unique_ptr<auto_configuration_c> new_host_auto_configuration(sps_replica_config_i* sharepoint = nullptr);

// ----- the provider
// Every member gives null by default: a provider overrides what it has.
// Objects made by the new_ members belong to the caller.
class executor_subsystems_c {
 public:
  virtual ~executor_subsystems_c() = default;
  virtual std::unique_ptr<net_info_c> new_net_info() { return nullptr; }
  virtual std::unique_ptr<::ha_info_c> new_ha_info() { return nullptr; }
  virtual zkha_c* zkha() { return nullptr; }
  virtual p2v_controller* p2v() { return nullptr; }
  virtual std::unique_ptr<p2v_dr_controller> new_dr_controller(const std::string& scenario_id, uint64_t host_index,
                                                               z_command_c& request) {
    (void)scenario_id, (void)host_index, (void)request;
    return nullptr;
  }
  virtual db_service_mng_c* db_services() { return nullptr; }
  virtual std::unique_ptr<auto_configuration_c> new_auto_configuration() { return nullptr; }
};

// The installed provider, else one that has nothing.
executor_subsystems_c& subsystems();

}  // namespace rep_comm_exec_n
