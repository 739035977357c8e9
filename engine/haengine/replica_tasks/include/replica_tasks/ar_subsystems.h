// What an assured-recovery test needs of subsystems this host does not have:
// the application's database services, Exchange's directory, SharePoint's
// configuration, the full-system and Hyper-V controllers and the hosts file
// of a cluster node. Each call of the base class answers as the subsystem's
// absence makes it (a failed start, a failed check, no folder, no
// controller); a task manager hands a derived one to its tasks when a
// subsystem exists (tests: doubles).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class ex2k_ad_info_c;
class mtk_event_c;
class scenario_conf_c;

// The SharePoint installation of this host (absent: no object at all).
class sps_config_i {
 public:
  virtual ~sps_config_i() = default;
  virtual bool initialize() = 0;
  virtual bool is_farm_configured() = 0;
  virtual std::string local_host() = 0;
  // The administration tool's path, a host path the process runner starts.
  virtual std::string admin_tool() = 0;
  // Logs what a failed tool printed.
  virtual void print_error_info(const std::string& output) = 0;
};

// One virtual machine of a full-system test (absent: never built); the host HA
// record's controller is application_services' p2v_controller_i.
class p2v_ar_controller_i {
 public:
  virtual ~p2v_ar_controller_i() = default;
  // kind 1: assured recovery; snapshot: what the clean-up needs, kept by the
  // caller. A set stop event ends an automatic test with its clean-up.
  virtual bool do_operation(uint16_t cpus, uint64_t memory, const std::string& vm_name, bool automatic,
                            mtk_event_c* stop, std::string* snapshot) = 0;
  virtual bool check_vm_is_alive(const std::string& vm_name, mtk_event_c* stop) = 0;
  virtual bool do_ar_cleanup(const std::string& snapshot) = 0;
  virtual std::string last_error_message() = 0;
};

class ar_subsystems_c {
 public:
  virtual ~ar_subsystems_c() = default;

  // Application database services. Types 1-10 and 12 are checked.
  virtual bool is_alive(uint32_t application, scenario_conf_c* conf, const std::string& data_address,
                        std::string& reason);
  virtual bool start_service_with_mount(uint32_t application, scenario_conf_c* conf, uint64_t host_index,
                                        const std::string& data_address);
  virtual bool stop_services(uint32_t application, scenario_conf_c* conf, uint64_t host_index,
                             const std::string& data_address);
  // The checked database instances of the scenario's application object.
  virtual size_t checked_db_instances(scenario_conf_c*) { return 0; }
  virtual bool post_db_start_on_repl(scenario_conf_c*, uint64_t) { return false; }
  virtual bool post_db_stop_on_repl(scenario_conf_c*, uint64_t) { return false; }

  // Exchange: a server's entries read from the directory (null when they cannot
  // be), then the move of the Exchange names from the source's computer account
  // to the target's.
  virtual std::unique_ptr<ex2k_ad_info_c> ex2k_ad_info(const std::string& server);
  virtual bool switch_exch_spn(const ex2k_ad_info_c& source, const ex2k_ad_info_c& target);

  virtual std::unique_ptr<sps_config_i> new_sps_config() { return nullptr; }

  // Full system: the scenario's virtual-machine folder, then the controller.
  virtual bool get_p2v_vm_folder(scenario_conf_c*, std::string&) { return false; }
  virtual std::unique_ptr<p2v_ar_controller_i> new_p2v_controller(const std::string&, uint64_t, const std::string&) {
    return nullptr;
  }

  // Hyper-V: prepares the test machine and checks it; vm keeps what the clean-up needs.
  virtual bool hyperv_do_ar(scenario_conf_c*, bool, std::string*, uint64_t) { return false; }
  virtual bool hyperv_do_ar_cleanup(const std::string&) { return false; }

  // A node of a running failover cluster (the host's cluster list).
  virtual bool is_cluster();
  // The host's hosts file ("<host root>/hosts"), with a copy kept for the restore.
  virtual bool update_hosts_file(const std::string& name, const std::string& address);
  virtual bool restore_hosts_file();
};
