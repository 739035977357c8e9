// The application-service layer as the HA tasks reach it: start, stop and
// re-configure the services of one scenario's application on this host. The
// application-database layer is not on this host yet; what it does for the
// file-server type (the scenario's own service entries on the host's service
// manager, platform/scm) the core's layer does, and every other type fails
// with the absent layer's message.
//
//   app_services_i& layer = core._app_services();
//   if (!layer.start_service(app, "10.50.0.1", false)) report();
#pragma once
#include <cstdint>
#include <string>

#include "ha_core/zkha.h"

class app_services_i {
 public:
  virtual ~app_services_i();
  // The entries are app.services, started in order; with_mount: the
  // application's storage is mounted first.
  virtual bool start_service(const zkha_c::app_check_s& app, const char* address, bool with_mount) = 0;
  // Stopped in the reverse order of the entries.
  virtual bool stop_services(const zkha_c::app_check_s& app, const char* address, bool flag) = 0;
  // Their start type to manual.
  virtual bool switch_to_manual(const zkha_c::app_check_s& app, const char* address) = 0;
  // The application up on the host that took the scenario over.
  virtual bool start_db_after_failover(scenario_conf_c& conf, bool& out, bool app_flag, bool management,
                                       bool option) = 0;
};

// The core's layer: file servers on the service manager, the rest refused.
class ha_app_services_c : public app_services_i {
 public:
  // Made for this host's index in the scenario of start_db_after_failover.
  explicit ha_app_services_c(zkha_c& core) : _core(core) {}
  bool start_service(const zkha_c::app_check_s& app, const char* address, bool with_mount) override;
  bool stop_services(const zkha_c::app_check_s& app, const char* address, bool flag) override;
  bool switch_to_manual(const zkha_c::app_check_s& app, const char* address) override;
  bool start_db_after_failover(scenario_conf_c& conf, bool& out, bool app_flag, bool management,
                               bool option) override;

 private:
  // The absent layer's answer for an application type it does not serve.
  bool _absent(const zkha_c::app_check_s& app, const char* what);
  zkha_c& _core;
};
