// The application-service layer as the HA tasks reach it: start, stop,
// re-configure and check the services of one scenario's application on this
// host. The program installs the application-database layer; without it the
// core's layer does what the file-server type needs (the scenario's own
// service entries on the host's service manager, platform/scm) and every
// other type fails with the absent layer's message.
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
  // Whether the application of type 1 to 10 or 12 runs on the host at
  // address (dotted): its service entries, then its own check; flag: the
  // host under test is not this one. Why not into out.
  virtual bool is_alive(const zkha_c::app_check_s& app, const char* address, bool flag, std::string* out) = 0;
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
  // The service entries only; an application's own check is not here.
  bool is_alive(const zkha_c::app_check_s& app, const char* address, bool flag, std::string* out) override;

 private:
  // The absent layer's answer for an application type it does not serve.
  bool _absent(const zkha_c::app_check_s& app, const char* what);
  zkha_c& _core;
};
