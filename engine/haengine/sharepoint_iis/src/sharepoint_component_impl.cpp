// SharePoint's service commands for versions 12.0 and 14.0. Tools run from
// their argument vectors through the configuration's run (both pipes read
// while the tool runs, a tool past its limit stopped with its group); each
// run has a runner of its own, so no lock is held across one.
#include "sharepoint_iis/sharepoint_component_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "authentication/net_names.h"
#include "network_services/service_mng.h"
#include "platform/volumes.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/exec.h"

namespace {

// The trailing backslash lets a version text be joined on directly: with "14.0" the key ends in
// "Extensions\14.0". Both spci_key_exists and _get_webserver_reg rely on that.
constexpr const char* spci_ext_key = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\";
// Thirty minutes in milliseconds (1800000 / 1000 / 60), the limit _stop_if_up hands to the service
// manager.
constexpr uint32_t spci_stop_ms = 1800000;

// The key is opened for query and closed at once; only its presence counts. Any open error reads
// as absent, so a key that exists but cannot be opened gives false too.
bool spci_key_exists(const char* version) {
  const std::u16string sub = plat::utf8_to_utf16(std::string(spci_ext_key) + version);
  plat::hkey_t k = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_QUERY_VALUE, &k) != 0) return false;
  plat::reg_close_key(k);
  return true;
}

// Accepts only a path with a drive letter form, such as "C:\x", maps it to the host's path and
// asks for a regular file there. A directory of the same name, or a path that cannot be mapped,
// gives false.
bool spci_file_exists(const std::string& engine_path) {
  std::string host;
  struct stat st{};
  return engine_path.size() > 2 && engine_path[1] == ':' && plat::map_engine_path(engine_path, &host, false) &&
         ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// This host's name as the sockets layer gives it, at most 99 bytes.
std::string spci_local_hostname() {
  // The buffer starts zeroed and gethostname is told of one byte less, so a name that fills it
  // still ends in a null byte. On failure the caller gets an empty string.
  char buf[100] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return buf;
}

const char* spci_ok(bool ok) { return ok ? "OK" : "Failed"; }

// These assembly-qualified type names hold spaces and commas, yet each one goes to _run as a
// single argument. The version inside the text must fit the SharePoint version whose class uses
// it.
constexpr const char* spci_launcher_12 =
    "Microsoft.Office.Server.Conversions.LauncherService, Microsoft.Office.Server.Conversions, Version=12.0.0.0, "
    "Culture=neutral, PublicKeyToken=71e9bce111e9429c";
constexpr const char* spci_balancer_12 =
    "Microsoft.Office.Server.Conversions.LoadBalancerService, Microsoft.Office.Server.Conversions, "
    "Version=12.0.0.0, Culture=neutral, PublicKeyToken=71e9bce111e9429c";
constexpr const char* spci_launcher_14 =
    "Microsoft.Office.Server.Conversions.LauncherService, Microsoft.Office.Server.Conversions, Version=14.0.0.0, "
    "Culture=neutral, PublicKeyToken=71e9bce111e9429c";
constexpr const char* spci_balancer_14 =
    "Microsoft.Office.Server.Conversions.LoadBalancerService, Microsoft.Office.Server.Conversions, "
    "Version=14.0.0.0, Culture=neutral, PublicKeyToken=71e9bce111e9429c";
constexpr const char* spci_usercode_14 =
    "Microsoft.SharePoint.Administration.SPUserCodeService, Microsoft.SharePoint, Version=14.0.0.0, "
    "Culture=neutral, PublicKeyToken=71e9bce111e9429c";

}  // namespace

// Probes 14.0 before 12.0, so a host with both keys counts as 2. The numbers 2, 1 and 0 (none) are
// what get_impl chooses by.
int32_t sharepoint_component_impl_c::_get_sp_install_ver() {
  if (spci_key_exists("14.0")) return 2;
  if (spci_key_exists("12.0")) return 1;
  return 0;
}

namespace {

// The process's choice: the version seen first and its object.
struct spci_process_s {
  // Guards the version and both pointers. It is held while an object is chosen or dropped, not
  // while a command runs on it.
  std::mutex lock;
  // -1 means not looked up yet; 0 is a finished lookup that found nothing.
  int32_t version = -1;
  std::unique_ptr<sharepoint_component_impl_c> v12, v14;
};

// A function-local static is built at first use, and the language makes that first use safe when
// several threads arrive together.
spci_process_s& spci_process() {
  static spci_process_s p;
  return p;
}

}  // namespace

// Makes the next get_impl probe the registry again. It destroys the objects that get_impl handed
// out, so no caller may still hold such a pointer or be inside a command when this runs.
void sharepoint_component_impl_c::forget_process_state() {
  spci_process_s& p = spci_process();
  std::lock_guard<std::mutex> hold(p.lock);
  p.version = -1;
  p.v12.reset();
  p.v14.reset();
}

// The returned pointer is borrowed: the process state owns the object, and it lives until
// forget_process_state or the end of the process. Null means no supported version, with the reason
// already written to error.
sharepoint_component_impl_c* sharepoint_component_impl_c::get_impl(utl_stream_c& error) {
  ZKTR_ENTRY("sharepoint_component_impl_c::get_impl");
  spci_process_s& p = spci_process();
  std::lock_guard<std::mutex> hold(p.lock);
  int32_t& version = p.version;
  std::unique_ptr<sharepoint_component_impl_c>& v12 = p.v12;
  std::unique_ptr<sharepoint_component_impl_c>& v14 = p.v14;
  // The lookup runs once, and a result of 0 is kept as well. A SharePoint installed later is
  // therefore not seen until forget_process_state puts -1 back.
  if (version < 0) version = _get_sp_install_ver();
  if (version == 1) {
    // The object is built on first demand, and its constructor looks for the tools. Missing tools
    // are only traced there, so a pointer from here does not promise that stsadm or psconfig
    // exist.
    if (!v12) v12 = std::make_unique<sharepoint_compnt_2k7_impl_c>(1);
    return v12.get();
  }
  if (version == 2) {
    if (!v14) v14 = std::make_unique<sharepoint_compnt_2k10_impl_c>(2);
    return v14.get();
  }
  error << no_impl_text;
  ZKTR_PRINT(TR_ERROR, "%s\n", no_impl_text);
  return nullptr;
}

// Asks the version's class for its registry key, so it has to be called from the derived
// constructors: while the base is being constructed, the derived _get_webserver_reg is not in
// effect yet.
bool sharepoint_component_impl_c::_find_utility_path() {
  std::string key, location;
  _get_webserver_reg(key);
  if (!sps_registry_text(key, "Location", location) || location.empty()) return false;
  // The registry value may come with or without its final backslash. Both "C:\W" and "C:\W\" lead
  // to "C:\W\Bin\stsadm.exe".
  if (location.back() != '\\') location += "\\";
  // Both paths are stored before they are tested, so they stay set even when the result is false.
  _stsadm_path = location + "Bin\\stsadm.exe";
  _psconfig_path = location + "Bin\\psconfig.exe";
  return spci_file_exists(_stsadm_path) && spci_file_exists(_psconfig_path);
}

// Builds the command line argument by argument and runs the tool under the _wait_seconds limit.
// Nothing is started unless every argument was accepted.
bool sharepoint_component_impl_c::_run(bool psconfig, std::initializer_list<const char*> args, utl_stream_c& error) {
  ZKTR_ENTRY("sharepoint_component_impl_c::_run");
  const std::string& path = psconfig ? _psconfig_path : _stsadm_path;
  exec_c run(path.c_str());
  exec_c::quoted_args_c line(path.c_str());
  for (const char* a : args) {
    // A refused argument is reported in the trace only; error keeps whatever it held.
    if (!line.add_argument(a, false)) {
      ZKTR_PRINT(TR_ERROR, "The command line of %s is too long\n", path.c_str());
      return false;
    }
  }
  sps_config_c runner;
  return runner._execute_and_wait(run, line, _wait_seconds, &error);
}

// The failure flag and the message of the query are dropped, so callers see only the answer itself
// and their own error stream stays untouched.
bool sharepoint_component_impl_c::_is_up(const char* service) {
  service_mng_c scm;
  utl_stream_c scratch;
  bool failed = false;
  return scm.is_started(service, &failed, scratch);
}

bool sharepoint_component_impl_c::_set_manual(const char* service, utl_stream_c& error) {
  service_mng_c scm;
  return scm.set_autostart(service, false, error);
}

bool sharepoint_component_impl_c::_start_service(const char* service, utl_stream_c& error) {
  service_mng_c scm;
  return scm.start_service(service, error);
}

// False has two meanings here: the service was not up, in which case nothing is done and error
// gets no text, or the stop itself failed. Callers that need to tell them apart must look at the
// service state.
bool sharepoint_component_impl_c::_stop_if_up(const char* service, utl_stream_c& error) {
  if (!_is_up(service)) return false;
  service_mng_c scm;
  return scm.stop_service(service, error, true, spci_stop_ms);
}

// Packs this host's name and the type into the parameters that _cmd_general_start looks up. The
// call is dispatched to the version's class: the 14.0 one provisions through the farm link, the
// base one simply answers true.
bool sharepoint_component_impl_c::_provision_type(const char* type_name, utl_stream_c& error) {
  const std::string host = spci_local_hostname();
  component_params_c params;
  params.append("hostname", host.c_str());
  params.append("typename", type_name);
  return _cmd_general_start(params, error);
}

// Autostart is switched off only after the tool has succeeded; when provisioning fails, the
// service's start setting is left alone. Success needs both steps.
bool sharepoint_component_impl_c::_start_conversion(const char* type, const char* service, utl_stream_c& error) {
  // The leading false selects stsadm; true would select psconfig.
  if (!_run(false, {"-o", "provisionservice", "-action", "start", "-servicetype", type, "-servicename", service},
            error))
    return false;
  return _set_manual(service, error);
}

// Only the tool runs here; the start setting made by _start_conversion is not changed back.
bool sharepoint_component_impl_c::_stop_conversion(const char* type, const char* service, utl_stream_c& error) {
  return _run(false, {"-o", "provisionservice", "-action", "stop", "-servicetype", type, "-servicename", service},
              error);
}

// Carries the commands without parameters that both versions know. The calls are virtual in
// effect, so case 2, for example, stops "osearch" on 12.0 and "osearchv4" on 14.0.
bool sharepoint_component_impl_c::_invoke_common(int32_t command, utl_stream_c& error) {
  switch (command) {
    case 0:
      return _cmd_stop_spsearch(error);
    case 2:
      return _cmd_stop_osearch(error);
    case 6:
      return _cmd_stop_websrvc(error);
    case 7:
      return _cmd_start_websrvc(error);
    case 8:
      return _cmd_provision_central_admin(error);
    case 10:
      return _cmd_provision_securitytoken(error);
    case 19:
      return _cmd_start_doclauncher(error);
    case 21:
      return _cmd_start_docbalancer(error);
    // A number with no case here counts as done, not as an error. A version that gives such a
    // number a meaning must catch it before coming here, as the 14.0 class does with 18.
    default:
      return true;
  }
}

// The 12.0 class replaces this with a real stop of "spsearch".
bool sharepoint_component_impl_c::_cmd_stop_spsearch(utl_stream_c&) { return true; }
// The shared tail of both versions' spsearch start: they provision their service instances first
// and then call this by its qualified name. The parameters are not read.
bool sharepoint_component_impl_c::_cmd_start_spsearch(component_params_c&, utl_stream_c& error) {
  return _run(false, {"-o", "spsearch", "-action", "start"}, error);
}
// Both versions have their own; the base touches nothing.
bool sharepoint_component_impl_c::_cmd_stop_osearch(utl_stream_c&) { return true; }
bool sharepoint_component_impl_c::_cmd_start_osearch(component_params_c&, utl_stream_c&) { return true; }
bool sharepoint_component_impl_c::_cmd_stop_sndbxusrcd(utl_stream_c&) { return true; }
bool sharepoint_component_impl_c::_cmd_start_sndbxusrcd(utl_stream_c&) { return true; }
// The base holds the 12.0 type and service names for the conversion services, and the 14.0 class
// overrides all four methods. A change of these names therefore concerns 12.0 alone.
bool sharepoint_component_impl_c::_cmd_start_doclauncher(utl_stream_c& error) {
  return _start_conversion(spci_launcher_12, "DCLauncher", error);
}
bool sharepoint_component_impl_c::_cmd_stop_doclauncher(utl_stream_c& error) {
  return _stop_conversion(spci_launcher_12, "DCLauncher", error);
}
bool sharepoint_component_impl_c::_cmd_start_docbalancer(utl_stream_c& error) {
  return _start_conversion(spci_balancer_12, "DCLoadBalancer", error);
}
bool sharepoint_component_impl_c::_cmd_stop_docbalancer(utl_stream_c& error) {
  return _stop_conversion(spci_balancer_12, "DCLoadBalancer", error);
}
// The web service is addressed by its type alone, with no -servicename, and its start setting is
// not touched. One command line serves both versions.
bool sharepoint_component_impl_c::_cmd_stop_websrvc(utl_stream_c& error) {
  return _run(false, {"-o", "provisionservice", "-action", "stop", "-servicetype", "SPWebService"}, error);
}
bool sharepoint_component_impl_c::_cmd_start_websrvc(utl_stream_c& error) {
  return _run(false, {"-o", "provisionservice", "-action", "start", "-servicetype", "SPWebService"}, error);
}
// The one command that goes to psconfig instead of stsadm.
bool sharepoint_component_impl_c::_cmd_provision_central_admin(utl_stream_c& error) {
  return _run(true, {"-cmd", "adminvs", "-provision"}, error);
}
bool sharepoint_component_impl_c::_cmd_provision_securitytoken(utl_stream_c&) { return true; }
// The 12.0 class keeps this answer, so on that version _provision_type succeeds without
// provisioning anything.
bool sharepoint_component_impl_c::_cmd_general_start(component_params_c&, utl_stream_c&) { return true; }

// ---- 12.0 ----

sharepoint_compnt_2k7_impl_c::sharepoint_compnt_2k7_impl_c(int32_t version) : sharepoint_component_impl_c(version) {
  ZKTR_ENTRY("sharepoint_compnt_2k7_impl_c::sharepoint_compnt_2k7_impl_c");
  // Missing tools do not stop construction: commands that go through the service manager do not
  // need them.
  if (!_find_utility_path()) ZKTR_PRINT(TR_ERROR, "SharePoint tools were not found\n");
}

// The key is appended to, so the caller must pass in an empty string.
void sharepoint_compnt_2k7_impl_c::_get_webserver_reg(std::string& key) const {
  key += std::string(spci_ext_key) + "12.0";
}

// Numbers outside this list succeed without any work. Command 5, for instance, returns true here,
// while the 14.0 class sends it to _cmd_general_start.
bool sharepoint_compnt_2k7_impl_c::invoke(int32_t command, component_params_c& params, utl_stream_c& error) {
  if (command == 1) return _cmd_start_spsearch(params, error);
  if (command == 3) return _cmd_start_osearch(params, error);
  if ((command >= 11 && command <= 17) || command == 23) return _cmd_general_start(params, error);
  return true;
}

bool sharepoint_compnt_2k7_impl_c::invoke(int32_t command, utl_stream_c& error) {
  return _invoke_common(command, error);
}

bool sharepoint_compnt_2k7_impl_c::_cmd_stop_spsearch(utl_stream_c& error) { return _stop_if_up("spsearch", error); }

// The results of the two provisioning steps are only traced; what decides the outcome is the tool
// run and the final switch to manual start.
bool sharepoint_compnt_2k7_impl_c::_cmd_start_spsearch(component_params_c& params, utl_stream_c& error) {
  ZKTR_ENTRY("sharepoint_compnt_2k7_impl_c::_cmd_start_spsearch");
  for (const char* type : {"Microsoft.SharePoint.Search.Administration.SPSearchServiceInstance",
                           "Microsoft.SharePoint.Search.Administration.SPSearchDataAccessServiceInstance"})
    ZKTR_PRINT(TR_DEBUG, "Provision service instance [%s] for SPSearch is [%s].\n", type,
               spci_ok(_provision_type(type, error)));
  // Done before the tool runs and once more afterwards. This first result is ignored; the second
  // call settles the start setting whatever the tool did to it, and its result is returned.
  _set_manual("spsearch", error);
  // The qualified name is needed: an unqualified call would be dispatched back to this same method
  // and recurse without end.
  if (!sharepoint_component_impl_c::_cmd_start_spsearch(params, error)) return false;
  return _set_manual("spsearch", error);
}

bool sharepoint_compnt_2k7_impl_c::_cmd_stop_osearch(utl_stream_c& error) { return _stop_if_up("osearch", error); }

bool sharepoint_compnt_2k7_impl_c::_cmd_start_osearch(component_params_c&, utl_stream_c& error) {
  ZKTR_ENTRY("sharepoint_compnt_2k7_impl_c::_cmd_start_osearch");
  for (const char* type : {"Microsoft.Office.Server.Search.Administration.SearchServiceInstance",
                           "Microsoft.Office.Server.Search.Administration.SearchDataAccessServiceInstance"})
    ZKTR_PRINT(TR_DEBUG, "Provision service instance [%s] for Osearch is [%s].\n", type,
               spci_ok(_provision_type(type, error)));
  _set_manual("osearch", error);
  // A service that is already up gives false with no start attempted, so true means that this call
  // started it.
  if (_is_up("osearch")) return false;
  return _start_service("osearch", error);
}

// ---- 14.0 ----

sharepoint_compnt_2k10_impl_c::sharepoint_compnt_2k10_impl_c(int32_t version) : sharepoint_component_impl_c(version) {
  ZKTR_ENTRY("sharepoint_compnt_2k10_impl_c::sharepoint_compnt_2k10_impl_c");
  if (!_find_utility_path()) ZKTR_PRINT(TR_ERROR, "SharePoint tools were not found\n");
}

void sharepoint_compnt_2k10_impl_c::_get_webserver_reg(std::string& key) const {
  key += std::string(spci_ext_key) + "14.0";
}

// 19 and 21 exist in both invoke overloads. With parameters they reach _cmd_general_start and the
// farm link; without, they pass through _invoke_common to stsadm.
bool sharepoint_compnt_2k10_impl_c::invoke(int32_t command, component_params_c& params, utl_stream_c& error) {
  if (command == 1) return _cmd_start_spsearch(params, error);
  if (command == 3) return _cmd_start_osearch(params, error);
  if (command == 5 || (command >= 11 && command <= 17) || command == 19 || command == 21 || command == 23 ||
      command == 25)
    return _cmd_general_start(params, error);
  return true;
}

// 18 must be caught first, since _invoke_common has no case for it and would report success
// without starting anything.
bool sharepoint_compnt_2k10_impl_c::invoke(int32_t command, utl_stream_c& error) {
  if (command == 18) return _cmd_start_sndbxusrcd(error);
  return _invoke_common(command, error);
}

// Unlike on 12.0, the switch to manual start is a side step: it is done once, its messages go to a
// scratch stream, and the tool's result alone is returned.
bool sharepoint_compnt_2k10_impl_c::_cmd_start_spsearch(component_params_c& params, utl_stream_c& error) {
  ZKTR_ENTRY("sharepoint_compnt_2k10_impl_c::_cmd_start_spsearch");
  for (const char* type : {"Microsoft.SharePoint.Search.Administration.SPSearchServiceInstance",
                           "Microsoft.SharePoint.Search.Administration.SPSearchDataAccessServiceInstance"})
    ZKTR_PRINT(TR_DEBUG, "Provision service instance [%s] for SPSearch is [%s].\n", type,
               spci_ok(_provision_type(type, error)));
  utl_stream_c scratch;
  _set_manual("spsearch4", scratch);
  return sharepoint_component_impl_c::_cmd_start_spsearch(params, error);
}

// The service manager's messages stay in the scratch stream, so the caller learns only true or
// false. As in _stop_if_up, false also covers a service that was not up.
bool sharepoint_compnt_2k10_impl_c::_cmd_stop_osearch(utl_stream_c&) {
  utl_stream_c scratch;
  return _stop_if_up("osearchv4", scratch);
}

bool sharepoint_compnt_2k10_impl_c::_cmd_start_osearch(component_params_c&, utl_stream_c& error) {
  ZKTR_ENTRY("sharepoint_compnt_2k10_impl_c::_cmd_start_osearch");
  // One call with "*" takes the place of the list of types used on 12.0. The star travels as the
  // type name through _cmd_general_start to the farm library unchanged.
  ZKTR_PRINT(TR_DEBUG, "Provision ALL online service instances for Osearch is [%s].\n",
             spci_ok(_provision_type("*", error)));
  utl_stream_c scratch;
  _set_manual("osearchv4", scratch);
  if (_is_up("osearchv4")) return false;
  return _start_service("osearchv4", scratch);
}

bool sharepoint_compnt_2k10_impl_c::_cmd_stop_sndbxusrcd(utl_stream_c& error) {
  return _run(false,
              {"-o", "provisionservice", "-action", "stop", "-servicetype", spci_usercode_14, "-servicename",
               "SPUserCodeV4"},
              error);
}

// Only the tool's result can make this fail. The start setting and the service start after it are
// extra steps whose results and messages are dropped.
bool sharepoint_compnt_2k10_impl_c::_cmd_start_sndbxusrcd(utl_stream_c& error) {
  if (!_run(false,
            {"-o", "provisionservice", "-action", "start", "-servicetype", spci_usercode_14, "-servicename",
             "SPUserCodeV4"},
            error))
    return false;
  utl_stream_c scratch;
  _set_manual("SPUserCodeV4", scratch);
  // The tool may already have brought the service up, so a start is issued only when it is still
  // down.
  if (!_is_up("SPUserCodeV4")) _start_service("SPUserCodeV4", scratch);
  return true;
}

bool sharepoint_compnt_2k10_impl_c::_cmd_start_doclauncher(utl_stream_c& error) {
  return _start_conversion(spci_launcher_14, "DCLauncher14", error);
}
bool sharepoint_compnt_2k10_impl_c::_cmd_stop_doclauncher(utl_stream_c& error) {
  return _stop_conversion(spci_launcher_14, "DCLauncher14", error);
}
bool sharepoint_compnt_2k10_impl_c::_cmd_start_docbalancer(utl_stream_c& error) {
  return _start_conversion(spci_balancer_14, "DCLoadBalancer14", error);
}
bool sharepoint_compnt_2k10_impl_c::_cmd_stop_docbalancer(utl_stream_c& error) {
  return _stop_conversion(spci_balancer_14, "DCLoadBalancer14", error);
}

// An unready browse manager ends the command, with its reason passed to the caller. After that the
// result is true whatever the provisioning answers; its outcome is found in the browse manager's
// trace.
bool sharepoint_compnt_2k10_impl_c::_cmd_provision_securitytoken(utl_stream_c& error) {
  sps_browse_manager_c browse;
  std::string reason;
  if (!browse.init_manager(reason)) {
    error << reason.c_str();
    return false;
  }
  utl_stream_c name;
  // The farm is addressed here by the NetBIOS computer name, not by the sockets name that
  // _provision_type uses.
  net_names_c::get_computer_name(plat::ComputerNameNetBIOS, name);
  browse.provision_securitytoken_instance(name.c_str());
  return true;
}

// Both entries must be stored as plain char pointers, because find gives back an untyped pointer
// that is cast here. _provision_type and the components' _typed_command fill them that way.
bool sharepoint_compnt_2k10_impl_c::_cmd_general_start(component_params_c& params, utl_stream_c& error) {
  const char* host = static_cast<const char*>(params.find("hostname"));
  const char* type = static_cast<const char*>(params.find("typename"));
  if (!host || !type) {
    error << "Input invalid!";
    return false;
  }
  // Drops text left by earlier steps, so when several types are provisioned in a row, messages
  // from before the latest one do not remain in error.
  error.truncate(0);
  sps_browse_manager_c browse;
  std::string reason;
  // A failure here is not fatal at once: provision_service_instance makes its own check of the
  // link and returns false if it still needs one that is not there.
  browse.init_manager(reason);
  return browse.provision_service_instance(host, type);
}
