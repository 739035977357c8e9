// A host's maintenance reboot, as the management side drives it: the
// prepare that brings the host's running scenarios into SuspendOnReboot
// (HostPrepareToReboot), the Server service around the reboot, and the
// shutdown of a cloud instance whose last file-server replica stopped. No
// request ever acts on the machine: shutdowns go to platform/reboot.h.
//
//   host_reboot_prepare_c prepare(request, answer);
//   {  // the repository lock: choosing and sending only
//     for (auto& s : table) if (prepare.choose(s) == host_reboot_prepare_c::refused) return;
//     prepare.send();
//   }
//   prepare.poll();   // holds the prepared scenarios, not the lock; waits on their changes
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ms_cluster_c;
class notify_sink_i;
class scenario_conf_c;
class z_command_c;
class zkha_c;

// One scenario object of the host as the prepare sees it.
class maintenance_scenario_i {
 public:
  virtual ~maintenance_scenario_i();
  struct facts_s {
    uint32_t scenario_id = 0;
    uint64_t host_index = 0;
    bool assessment = false;
    bool syncing = false;
    std::string address;  // this host's data address, else its address
    std::string scenario_name;
    std::string host_name;  // this host's name in the configuration
  };
  // The scenario state (scenario_stats_c).
  virtual int32_t state() = 0;
  // How many of its preparations for a reboot have ended (each ReplicatorReboot
  // handled to its end: services stopped, journals applied, state saved).
  virtual uint64_t reboots_prepared() = 0;
  // A count that moves on with every change of the two above; the wait
  // returns once it moves on from seen or the one clock's monotonic
  // deadline_ms passes.
  virtual uint64_t changes() = 0;
  virtual void wait_change(uint64_t seen, int64_t deadline_ms) = 0;
  // Read under the scenario's lock; false without a configuration.
  virtual bool facts(facts_s* out) = 0;
  // Whether file transactions are open on the replica's volumes (no wait).
  virtual bool open_transactions() = 0;
  // Hands the command to the scenario as received from its own host index.
  virtual void send(z_command_c& command) = 0;
  // Whether the repository still has this object.
  virtual bool in_repository() = 0;
};

class host_reboot_prepare_c {
 public:
  enum choice_e { skipped, prepared, refused };

  // Reads "HostName", "IpLst", "Cnt" and the user; the answer is written by
  // choose (a refusal) and poll.
  host_reboot_prepare_c(z_command_c& request, z_command_c& answer);
  ~host_reboot_prepare_c();
  host_reboot_prepare_c(const host_reboot_prepare_c&) = delete;
  host_reboot_prepare_c& operator=(const host_reboot_prepare_c&) = delete;

  // For each scenario in table order, under the repository lock. A prepared
  // one is kept (shared) until the prepare ends. refused: the answer says
  // why, nothing is to be sent.
  choice_e choose(const std::shared_ptr<maintenance_scenario_i>& scenario);
  // The ReplicatorReboot to each prepared scenario.
  void send();
  // Until every prepared scenario has ended the preparation sent to it in
  // SuspendOnReboot, waiting on their changes for at most
  // "HostMaintenanceTimeout" seconds of the one clock; a scenario that left
  // the repository counts as not prepared. True when all are.
  bool poll();
  size_t prepared_count() const { return _prepared.size(); }

 private:
  z_command_c& _answer;
  std::unique_ptr<z_command_c> _reboot;
  bool _by_host_name = false;
  std::vector<std::string> _addresses;
  bool _has_count = false;
  unsigned long long _count = 0;
  std::vector<std::shared_ptr<maintenance_scenario_i>> _prepared;
  // Each prepared scenario's ended preparations before it was sent the reboot.
  std::vector<uint64_t> _ended_before;
};

namespace host_maintenance_n {

// The largest "IpLst" read; the rest is left out (traced).
inline constexpr size_t max_addresses = 1024;

// An application's services before the reboot: to manual start, stopped.
// The caller holds the configuration for the call.
void application_services_down(zkha_c& core, scenario_conf_c& conf, uint32_t scenario_id, uint64_t host_index);

// A master's application before its host's maintenance reboot, as the
// application type's family says: the services' stop told (IR00308; IR00314
// for a virtual machine's; nothing for a whole machine's), an application's
// own services down (application_services_down, when conf is given), a file
// server's Server service down (server_service_down). False: the Server
// service stays start pending, the scenario is not ready to reboot.
bool master_services_down(notify_sink_i& to, zkha_c& core, scenario_conf_c* conf, uint32_t application,
                          uint32_t scenario_id, uint64_t host_index, const std::string& scenario_name);
// Whether the application type's services are the host's file sharing.
bool serves_file_shares(zkha_c& core, uint32_t application);
// A cluster node's ReplicatorReboot: the groups move with the cluster, so
// the rest of the address's group is brought online here first. False, the
// cluster's errors traced and into why ("; " between them): the scenario is
// left as it was.
bool cluster_rest_taken_over(ms_cluster_c& cluster, const std::string& address, std::string* why);
// CancelHostMaintenance on a file-server master: "lanmanserver" to automatic
// start (ER00355) and started (ER00359), under the Server service's lock.
void server_service_back(notify_sink_i& to);
// A file-server master before the reboot: "lanmanserver" to manual start
// (ER00356) and stopped (ER00358) unless it is; start pending is looked at
// every 3 s for 180 s under the same lock. False: still start pending.
bool server_service_down(notify_sink_i& to, zkha_c& core);

// The host's shutdown, or its reboot, asked attempts times 3 s apart: a
// graceful one waited for soft_timeout_s, then forceful ones. out: whether
// one started (or was in progress) and whether the last asked was forceful.
// False: the engine stops (the core's pause ended early).
struct shutdown_tries_s {
  bool started = false;
  bool forced = false;
};
bool try_shutdown(zkha_c& core, bool reboot, int attempts, int32_t soft_timeout_s, shutdown_tries_s& out);

// The cloud instance's shutdown (IG00288, the privilege kept under its own
// lock, a 30 s wait, then a hundred requests 3 s apart; ER00290, ER00286
// or ER00287 when the host is still up). Waits on the core's pause.
void shutdown_cloud_instance(zkha_c& core, uint32_t scenario_id, uint64_t host_index, const std::string& instance);
// Tests: the privilege's kept outcome forgotten.
void forget_shutdown_privilege();

}  // namespace host_maintenance_n
