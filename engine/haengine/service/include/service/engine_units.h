// The engine's units that later parts of the program provide: the HA module,
// the scenario repository, the cloud account manager, the VDS service, the
// cluster, the network information and the file-system monitor. Each is a
// narrow interface with one process-wide slot; start-up and shut-down call
// what is installed and trace what is absent, then go on.
//
//   rep_zkha_c::set_instance(&my_ha_module);   // before _main
#pragma once
#include <cstdint>
#include <string>

class utl_stream_c;

// The engine's HA module.
class rep_zkha_c {
 public:
  virtual ~rep_zkha_c() = default;
  virtual bool init() = 0;
  static rep_zkha_c* get_instance();
  static void set_instance(rep_zkha_c* instance);
};

// All scenario objects of the host.
#include "service/replicators_repository.h"

class cloud_account_mng_c {
 public:
  virtual ~cloud_account_mng_c() = default;
  virtual bool load_cloud_config(const char* config_dir) = 0;
  static cloud_account_mng_c* get_instance();
  static void set_instance(cloud_account_mng_c* instance);
};

// The process-wide VDS service interface.
class vds_service_c {
 public:
  virtual ~vds_service_c() = default;
  virtual void release() = 0;
  static vds_service_c* get_instance();
  static void set_instance(vds_service_c* instance);
};

class ms_cluster_c {
 public:
  virtual ~ms_cluster_c() = default;
  virtual bool is_cluster() = 0;
  static ms_cluster_c* get_instance();
  static void set_instance(ms_cluster_c* instance);
};

// The host's network description for "syst_stats.log".
class net_info_printer_c {
 public:
  virtual ~net_info_printer_c() = default;
  virtual bool print(utl_stream_c& out) = 0;
  static net_info_printer_c* get_instance();
  static void set_instance(net_info_printer_c* instance);
};

// The change-capture filter's monitor.
#include "service/scenario_subsystems.h"
