// SharePoint's numbered service commands carried out for the installed
// version (12.0 or 14.0): the Windows services switched, started or
// stopped, stsadm and psconfig run from their argument vectors, and the farm
// asked through the browse manager to provision service instances here.
//
//   utl_stream_c error;
//   if (sharepoint_component_impl_c* impl = sharepoint_component_impl_c::get_impl(error))
//     impl->invoke(10, error);
#pragma once
#include <cstdint>
#include <string>

#include "sharepoint_iis/service_component.h"
#include "utl/stream.h"

class exec_c;

class sharepoint_component_impl_c : public service_component_impl_c {
 public:
  static constexpr const char* no_impl_text = "Couldn't get object for implementing SharePoint operations.";
  // How long one tool run may take, in seconds.
  static constexpr int tool_wait_seconds = 1800;

  // The process's object for the installed version, chosen on the first call
  // and kept until the process ends; null (reason in error) without SharePoint.
  static sharepoint_component_impl_c* get_impl(utl_stream_c& error);
  // Forgets that choice: for a process that runs independent jobs one after
  // another (a test program), between two; no command may be running.
  static void forget_process_state();
  // 0 none, 1 version 12.0, 2 version 14.0 (14.0 wins when both are there).
  static int32_t _get_sp_install_ver();

  bool invoke(int32_t command, component_params_c& params, utl_stream_c& error) override = 0;
  bool invoke(int32_t command, utl_stream_c& error) override = 0;

  int32_t version() const { return _version; }
  const std::string& stsadm_path() const { return _stsadm_path; }
  const std::string& psconfig_path() const { return _psconfig_path; }
  // Tests shorten the limit of a tool run.
  void set_tool_wait_seconds(int seconds) { _wait_seconds = seconds; }

  // Both tool paths from the version key's "Location"; true when both exist.
  bool _find_utility_path();

  virtual void _get_webserver_reg(std::string& key) const = 0;
  virtual bool _cmd_stop_spsearch(utl_stream_c& error);
  virtual bool _cmd_start_spsearch(component_params_c& params, utl_stream_c& error);
  virtual bool _cmd_stop_osearch(utl_stream_c& error);
  virtual bool _cmd_start_osearch(component_params_c& params, utl_stream_c& error);
  virtual bool _cmd_stop_sndbxusrcd(utl_stream_c& error);
  virtual bool _cmd_start_sndbxusrcd(utl_stream_c& error);
  virtual bool _cmd_start_doclauncher(utl_stream_c& error);
  virtual bool _cmd_stop_doclauncher(utl_stream_c& error);
  virtual bool _cmd_start_docbalancer(utl_stream_c& error);
  virtual bool _cmd_stop_docbalancer(utl_stream_c& error);
  virtual bool _cmd_stop_websrvc(utl_stream_c& error);
  virtual bool _cmd_start_websrvc(utl_stream_c& error);
  virtual bool _cmd_provision_central_admin(utl_stream_c& error);
  virtual bool _cmd_provision_securitytoken(utl_stream_c& error);
  virtual bool _cmd_general_start(component_params_c& params, utl_stream_c& error);

  // One run of stsadm (psconfig when asked) from its arguments; false with
  // the tool's output, or "EG00346"'s text, in error.
  bool _run(bool psconfig, std::initializer_list<const char*> args, utl_stream_c& error);

 protected:
  explicit sharepoint_component_impl_c(int32_t version) : _version(version) {}
  // The dispatch both versions share for commands without parameters.
  bool _invoke_common(int32_t command, utl_stream_c& error);
  // A provisioning of type_name on this host through _cmd_general_start.
  bool _provision_type(const char* type_name, utl_stream_c& error);
  // Start type manual, then started unless it runs; "osearch" false when it runs.
  static bool _set_manual(const char* service, utl_stream_c& error);
  static bool _is_up(const char* service);
  static bool _start_service(const char* service, utl_stream_c& error);
  // Stopped when it runs; false when it did not run or would not stop.
  static bool _stop_if_up(const char* service, utl_stream_c& error);
  bool _start_conversion(const char* type, const char* service, utl_stream_c& error);
  bool _stop_conversion(const char* type, const char* service, utl_stream_c& error);

  int32_t _version;
  std::string _stsadm_path, _psconfig_path;
  int _wait_seconds = tool_wait_seconds;
};

// SharePoint 2007.
class sharepoint_compnt_2k7_impl_c : public sharepoint_component_impl_c {
 public:
  explicit sharepoint_compnt_2k7_impl_c(int32_t version = 1);
  bool invoke(int32_t command, component_params_c& params, utl_stream_c& error) override;
  bool invoke(int32_t command, utl_stream_c& error) override;
  void _get_webserver_reg(std::string& key) const override;
  bool _cmd_stop_spsearch(utl_stream_c& error) override;
  bool _cmd_start_spsearch(component_params_c& params, utl_stream_c& error) override;
  bool _cmd_stop_osearch(utl_stream_c& error) override;
  bool _cmd_start_osearch(component_params_c& params, utl_stream_c& error) override;
};

// SharePoint 2010.
class sharepoint_compnt_2k10_impl_c : public sharepoint_component_impl_c {
 public:
  explicit sharepoint_compnt_2k10_impl_c(int32_t version = 2);
  bool invoke(int32_t command, component_params_c& params, utl_stream_c& error) override;
  bool invoke(int32_t command, utl_stream_c& error) override;
  void _get_webserver_reg(std::string& key) const override;
  bool _cmd_start_spsearch(component_params_c& params, utl_stream_c& error) override;
  bool _cmd_stop_osearch(utl_stream_c& error) override;
  bool _cmd_start_osearch(component_params_c& params, utl_stream_c& error) override;
  bool _cmd_stop_sndbxusrcd(utl_stream_c& error) override;
  bool _cmd_start_sndbxusrcd(utl_stream_c& error) override;
  bool _cmd_start_doclauncher(utl_stream_c& error) override;
  bool _cmd_stop_doclauncher(utl_stream_c& error) override;
  bool _cmd_start_docbalancer(utl_stream_c& error) override;
  bool _cmd_stop_docbalancer(utl_stream_c& error) override;
  bool _cmd_provision_securitytoken(utl_stream_c& error) override;
  bool _cmd_general_start(component_params_c& params, utl_stream_c& error) override;
};
