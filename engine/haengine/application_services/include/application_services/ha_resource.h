// An application family as high availability moves it, the way a cluster
// manager's resource agents work: the HA core's tasks order the steps (start,
// stop, manual start type, the start after a failover, the is-alive check)
// and the family that knows the application carries them out. The registry
// chooses the family by the scenario's application type; the program fills
// it at its start (add_ha_resources), the HA core asks it and knows none of
// the families. A type without a family is refused by its caller.
//
//   ha_resources_c resources;
//   add_ha_resources(resources);
//   std::shared_ptr<ha_resource_i> family = resources.find(app.app_type);
//   if (family && family->carries_steps()) family->start(app, "10.0.0.1", false);
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scenario_conf/service_entry.h"

class db_conf_c;
class scenario_conf_c;

// What a step looks at: one scenario's application on one host.
struct ha_app_s {
  uint32_t scenario_id = 0;
  uint64_t host_index = 0;
  int32_t app_type = 13;  // the application types: FileServer 0 to CustomApp 12; 13: none
  uint32_t address = 0;  // the checked host's IPv4 address
  db_conf_c* db_tree = nullptr;  // not owned; null: none
  std::string name;
  std::vector<service_entry_s> services;
};

class ha_resource_i {
 public:
  virtual ~ha_resource_i();
  // ----- what the family is: the core's tasks choose their roads and
  // messages by it, the order of their steps staying theirs
  // Whether this host carries the steps below out; false: the caller refuses
  // them, and the is-alive check is the service entries' alone.
  virtual bool carries_steps() const = 0;
  // The scenario's services are an application's own, started and stopped
  // with the application's messages (not a file server's, a whole machine's
  // or none).
  virtual bool own_services() const = 0;
  // The switch-over names a virtual machine of the host (Hyper-V): its names
  // and addresses stand for the master's.
  virtual bool virtual_machine() const = 0;
  // The replica is a virtual copy of the master's whole machine (full
  // system): its platform, its addresses, its registration.
  virtual bool whole_machine() const = 0;
  // The services are the host's own file sharing, which moves with the
  // computer's name (file server).
  virtual bool file_shares() const = 0;
  // An application the engine knows by name (Exchange to Dynamics CRM): the
  // switch-over's start names it in its messages and does its start again
  // at the engine's restart when the engine's end cut it short; false for a
  // custom application's services, a file server, a whole machine and none.
  virtual bool known_application() const = 0;
  // The is-alive check after the scenario's script runs without a database
  // tree too (a custom application: its services).
  virtual bool checked_without_tree() const = 0;
  // The run permission's own check of the application (Exchange): true when
  // the scenario's DNS redirection is off, so that the run waits until the
  // peer's names agree (the caller's check).
  virtual bool run_checks_peer_names(scenario_conf_c& conf) const = 0;
  // The principal names the release removes with the application's stop
  // (Exchange): traced when they stay.
  virtual void release_principal_names(uint32_t scenario_id) const = 0;
  // The split-brain index that the switch-over's start counts in the
  // registry (the control service).
  virtual bool counts_split_brain() const = 0;
  // After a switch-over that reboots the host under an alias: the
  // application starts as after a failover (IIS), or at the engine's restart
  // (SharePoint, Dynamics CRM).
  virtual bool starts_as_after_failover_on_reboot() const = 0;
  virtual bool starts_at_restart_on_reboot() const = 0;
  // The notice the switch-over's start raises before the application's start
  // (SharePoint: "SR00500"); null: none.
  virtual const char* start_notice() const = 0;
  // ----- the steps
  // The entries are app.services, started in order; with_mount: the
  // application's storage is mounted first. address: the host's, dotted.
  virtual bool start(const ha_app_s& app, const char* address, bool with_mount) = 0;
  // Stopped in the reverse order of the entries.
  virtual bool stop(const ha_app_s& app, const char* address, bool flag) = 0;
  // Their start type to manual.
  virtual bool switch_to_manual(const ha_app_s& app, const char* address) = 0;
  // The application up on the host that took the scenario over.
  virtual bool start_after_failover(scenario_conf_c& conf, bool& out, bool app_flag, bool management,
                                    bool option) = 0;
  // Whether the application runs on the host at address; flag: the host
  // under test is not this one. Why not into out.
  virtual bool is_alive(const ha_app_s& app, const char* address, bool flag, std::string* out) = 0;
};

// The families by application type. Filled at the program's start, read by
// the HA tasks on their threads.
class ha_resources_c {
 public:
  // A later family of the same type takes the earlier one's place.
  void add(int32_t app_type, std::shared_ptr<ha_resource_i> family);
  // Null when no family serves the type.
  std::shared_ptr<ha_resource_i> find(int32_t app_type) const;

 private:
  mutable std::mutex _lock;
  std::map<int32_t, std::shared_ptr<ha_resource_i>> _families;
};

// Whether the application's service entries run: one starting means on its
// way up; one not running (and not disabled) is down (SF00151). Only the
// services: an application's own check is its family's, and without one the
// application is never read as alive (ER09902), save a custom application
// without a database tree.
bool ha_service_entries_alive(const ha_app_s& app, std::string* out);

// A family for every application type (FileServer 0 to none 13): the file
// server's carries its steps out on the host's service manager, the others
// only say what they are until the program adds what carries their steps out.
void add_ha_resource_kinds(ha_resources_c& resources);
// Every family of this program: the kinds, and over them the applications
// whose services are kept in their records (Exchange, Oracle, DB2, SQL Server, IIS,
// the control service, Hyper-V, SharePoint, vCenter, Dynamics CRM and custom
// applications, application_services/rep_db_services.h). The full system's
// slot (type 11) stays empty until its virtual machines are resources.
void add_ha_resources(ha_resources_c& resources);
