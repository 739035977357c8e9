// This host's SharePoint installation as the configuration steps use it: its
// role and tools, the tool runs and their judgement, farm membership, and the
// configuration cache's reset.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "authentication/net_names.h"
#include "network_services/service_mng.h"
#include "platform/host_facts.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "sharepoint_iis/iis_mng.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/path.h"

namespace {

constexpr const char* sps_cfg_ext_key = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\";

// The Web Server Extensions key: "14.0" for version 2, "12.0" otherwise.
std::string sps_cfg_spkey(int32_t version) { return std::string(sps_cfg_ext_key) + (version == 2 ? "14.0" : "12.0"); }
// The Office Server key: "12.0" for version 1, "14.0" otherwise.
std::string sps_cfg_oskey(int32_t version) {
  return std::string("SOFTWARE\\Microsoft\\Office Server\\") + (version == 1 ? "12.0" : "14.0");
}

bool sps_cfg_file_exists(const std::string& engine_path) {
  std::string host;
  struct stat st{};
  return engine_path.size() > 2 && engine_path[1] == ':' && plat::map_engine_path(engine_path, &host, false) &&
         ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool sps_cfg_known_role(const std::string& role) {
  return strcasecmp(role.c_str(), "SINGLESERVER") == 0 || strcasecmp(role.c_str(), "APPLICATION") == 0 ||
         strcasecmp(role.c_str(), "WFE") == 0;
}

void sps_cfg_set(utl_stream_c* err, const char* text) {
  if (!err) return;
  err->truncate(0);
  *err << text;
}

}  // namespace

bool get_system_dir_path(utl_stream_c& out) {
  const std::string dir = plat::system_directory();
  if (dir.empty()) return false;
  char path[path_n::max_path];
  path_n::standard_dir_path(dir.c_str(), path, sizeof path, true);
  out << path;
  return true;
}

std::string sps_config_c::output_text(ptr_list_ct<utl_stream_c>& lines, const std::vector<std::string>& secrets) {
  std::string text;
  for (utl_stream_c* l = lines.first(); l; l = lines.next(l)) {
    const std::string line = l->c_str();
    bool secret = false;
    for (const std::string& s : secrets) secret = secret || (!s.empty() && line.find(s) != std::string::npos);
    if (secret || line.empty()) continue;
    if (!text.empty()) text += "\n";
    text += line;
  }
  lines.remove_all();
  return text;
}

bool sps_config_c::is_single_server(const char* role) { return role && strcasecmp(role, "SINGLESERVER") == 0; }
bool sps_config_c::is_wfe(const char* role) { return role && strcasecmp(role, "WFE") == 0; }

utl_stream_c* sps_config_c::get_server_role_display_name(const char* role) {
  const char* id = is_wfe(role) ? "IG03138" : is_single_server(role) ? "IG03139" : "IG03137";
  auto* name = new utl_stream_c;
  *name << message_c(id).text();
  return name;
}

bool sps_config_c::initialize() {
  ZKTR_ENTRY("sps_config_c::initialize");
  _version = get_sharepoint_version();
  if (_version == 0) {
    ZKTR_PRINT(TR_DEBUG, "Cannot get sharepoint version.\n");
    return false;
  }
  _host.clear();
  utl_stream_c host;
  if (net_names_c::get_host_name(nullptr, host))
    _host = host.c_str();
  else
    ZKTR_PRINT(TR_ERROR, "sps_config_c::initialize() - Unable to get host name.\n");
  const std::string wss = sps_cfg_spkey(_version) + "\\WSS";
  plat::hkey_t k = nullptr;
  const std::u16string sub = plat::utf8_to_utf16(wss);
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_QUERY_VALUE, &k) != 0) {
    ZKTR_PRINT(TR_ERROR, "sps_config_c::initialize() - SharePoint Reg [%s] doesn't exist.\n", wss.c_str());
    return false;
  }
  plat::reg_close_key(k);
  if (!sps_registry_text(wss, "ServerRole", _server_role) || !sps_cfg_known_role(_server_role)) {
    ZKTR_PRINT(TR_ERROR, "sps_config_c::initialize() - Invalid SharePoint server type [%s].\n", _server_role.c_str());
    return false;
  }
  if (!_locate_utilities()) {
    ZKTR_PRINT(TR_ERROR, "sps_config_c::initialize() - SharePoint utility doesn't exist.\n");
    return false;
  }
  return true;
}

bool sps_config_c::_locate_utilities() {
  std::string location;
  if (!sps_registry_text(sps_cfg_spkey(_version), "Location", location) || location.empty()) return false;
  if (location.back() != '\\') location += "\\";
  _stsadm_path = location + "Bin\\stsadm.exe";
  _psconfig_path = location + "Bin\\psconfig.exe";
  return sps_cfg_file_exists(_stsadm_path) && sps_cfg_file_exists(_psconfig_path);
}

bool sps_config_c::is_farm_configured() {
  std::string dsn;
  return sps_registry_text(sps_cfg_spkey(_version) + "\\Secure\\ConfigDB", "dsn", dsn) && !dsn.empty();
}

bool sps_config_c::query_office_server_premium(bool& premium) {
  std::string value;
  if (!sps_registry_text(sps_cfg_oskey(_version), "OfficeServerPremium", value)) return false;
  if (value == "1") {
    premium = true;
    return true;
  }
  if (value == "0") return false;
  premium = false;
  return true;
}

bool sps_config_c::_execute_and_wait(exec_c& run, exec_c::quoted_args_c& args, int wait_seconds, utl_stream_c* err) {
  ZKTR_ENTRY("sps_config_c::_execute_and_wait");
  run.set_pipe_size(tool_pipe_bytes);
  if (!run.execute_script(&args, true, true, false, true)) {
    print_error_info(run, err);
    return false;
  }
  uint32_t code = exec_c::still_active;
  bool terminated = false;
  if (!run.wait(wait_seconds, &code, &terminated)) {
    // Left running it would hold the farm's configuration for its own.
    ZKTR_PRINT(TR_ERROR, "%s did not end within %d s: stopped\n", run.program(), wait_seconds);
    run.terminate_now();
    print_error_info(run, err);
    return false;
  }
  if (code == 0 && !terminated) return true;
  print_error_info(run, err);
  return false;
}

void sps_config_c::print_error_info(exec_c& run, utl_stream_c* err) {
  ZKTR_ENTRY("sps_config_c::print_error_info");
  ptr_list_ct<utl_stream_c> out_lines, err_lines;
  if (run.get_output(&out_lines, &err_lines)) {
    const std::string out = output_text(out_lines, _secrets), error = output_text(err_lines, _secrets);
    if (!out.empty()) {
      sps_cfg_set(err, out.c_str());
      ZKTR_PRINT(TR_ERROR, "Configuration is failed. Output info: \n%s\n", out.c_str());
      return;
    }
    if (!error.empty()) {
      sps_cfg_set(err, error.c_str());
      ZKTR_PRINT(TR_ERROR, "Configuration is failed. Error info: \n%s\n", error.c_str());
      return;
    }
  }
  out_lines.remove_all();
  err_lines.remove_all();
  sps_cfg_set(err, message_c("EG00346").text());
  ZKTR_PRINT(TR_ERROR, "Configuration is failed. Unknown error.\n");
}

bool sps_config_c::_run_tool(const std::string& program, const std::vector<const char*>& args, bool secrets) {
  ZKTR_ENTRY("sps_config_c::_run_tool");
  exec_c run(program.c_str());
  exec_c::quoted_args_c line(program.c_str());
  for (const char* a : args) {
    // A command missing one of its arguments is another command.
    if (!line.add_argument(a, false)) {
      ZKTR_PRINT(TR_ERROR, "The command line of %s is too long\n", program.c_str());
      _secrets.clear();
      return false;
    }
  }
  run.set_trace_args(!secrets);
  const bool ok = _execute_and_wait(run, line, tool_wait_seconds, nullptr);
  _secrets.clear();
  return ok;
}

namespace {

// A database server's name as the tools take it: with '\', never '/'.
std::string sps_cfg_server_arg(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

}  // namespace

bool sps_config_c::_configure_standalone(const sps_farm_config_s& farm) {
  const std::string server = sps_cfg_server_arg(farm.db_inst);
  std::vector<const char*> a = {"-cmd", "configdb", "-create", "-server", server.c_str(), "-database",
                                farm.config_db.c_str()};
  if (!farm.admin_db.empty()) a.insert(a.end(), {"-admincontentdatabase", farm.admin_db.c_str()});
  return _run_tool(_psconfig_path, a, false);
}

bool sps_config_c::_configure_standalone_2(const sps_farm_config_s& farm) {
  if (!_configure_standalone(farm)) return false;
  const std::string server = sps_cfg_server_arg(farm.db_inst);
  return _run_tool(_psconfig_path,
                   {"-cmd", "configdb", "-connect", "-server", server.c_str(), "-database", farm.config_db.c_str()},
                   false);
}

bool sps_config_c::configure_standalone(const sps_farm_config_s& farm) {
  if (_version == 1) return _configure_standalone_2(farm);
  if (_version == 2) return _configure_standalone(farm);
  return false;
}

namespace {

void sps_cfg_connect_args(int32_t version, const sps_farm_config_s& farm, const std::string& server,
                          std::vector<const char*>& a, std::vector<std::string>& secrets) {
  a = {"-cmd", "configdb", "-connect", "-server", server.c_str(), "-database", farm.config_db.c_str()};
  if (version == 1) {
    a.insert(a.end(), {"-user", farm.farm_user.c_str(), "-password", farm.farm_pwd.c_str()});
    secrets.push_back(farm.farm_pwd);
  } else if (version == 2) {
    a.insert(a.end(), {"-passphrase", farm.passphrase.c_str()});
    secrets.push_back(farm.passphrase);
  }
  if (farm.sql_auth == 1) {
    a.insert(a.end(), {"-dbuser", farm.db_user.c_str(), "-dbpassword", farm.db_pwd.c_str()});
    secrets.push_back(farm.db_pwd);
  }
}

}  // namespace

bool sps_config_c::_connect_to_farm(const sps_farm_config_s& farm) {
  ZKTR_ENTRY("sps_config_c::_connect_to_farm");
  if (_version == 1)
    ZKTR_PRINT(TR_DEBUG, "Connect to farm CONFIG DB [%s] on DB server [%s] with user [%s]...\n",
               farm.config_db.c_str(), farm.db_inst.c_str(), farm.farm_user.c_str());
  else
    ZKTR_PRINT(TR_DEBUG, "Connect to farm CONFIG DB [%s] on DB server [%s]\n", farm.config_db.c_str(),
               farm.db_inst.c_str());
  const std::string server = sps_cfg_server_arg(farm.db_inst);
  std::vector<const char*> a;
  sps_cfg_connect_args(_version, farm, server, a, _secrets);
  return _run_tool(_psconfig_path, a, true);
}

bool sps_config_c::_connect_to_farm_noinstallcheck(const sps_farm_config_s& farm) {
  ZKTR_ENTRY("sps_config_c::_connect_to_farm_noinstallcheck");
  if (_version == 1)
    ZKTR_PRINT(TR_DEBUG, "Connect to farm CONFIG DB [%s] on DB server [%s] with user [%s]...\n",
               farm.config_db.c_str(), farm.db_inst.c_str(), farm.farm_user.c_str());
  else
    ZKTR_PRINT(TR_DEBUG, "Connect to farm CONFIG DB [%s] on DB server [%s]\n", farm.config_db.c_str(),
               farm.db_inst.c_str());
  const std::string server = sps_cfg_server_arg(farm.db_inst);
  std::vector<const char*> a;
  sps_cfg_connect_args(_version, farm, server, a, _secrets);
  a.insert(a.end(), {"-cmd", "installcheck", "-noinstallcheck"});
  return _run_tool(_psconfig_path, a, true);
}

bool sps_config_c::connect_to_farm(const sps_farm_config_s& farm) {
  return _connect_to_farm(farm) || _connect_to_farm_noinstallcheck(farm);
}

bool sps_config_c::_create_new_farm(const sps_farm_config_s& farm) {
  ZKTR_ENTRY("sps_config_c::_create_new_farm");
  ZKTR_PRINT(TR_DEBUG, "Create a farm CONFIG DB [%s] on DB server [%s] with user [%s]...\n", farm.config_db.c_str(),
             farm.db_inst.c_str(), farm.farm_user.c_str());
  const std::string server = sps_cfg_server_arg(farm.db_inst);
  std::vector<const char*> a = {"-cmd",     "configdb", "-create", "-server", server.c_str(), "-database",
                                farm.config_db.c_str(), "-user",   farm.farm_user.c_str(), "-password",
                                farm.farm_pwd.c_str()};
  _secrets.push_back(farm.farm_pwd);
  if (farm.sql_auth == 1) {
    a.insert(a.end(), {"-dbuser", farm.db_user.c_str(), "-dbpassword", farm.db_pwd.c_str()});
    _secrets.push_back(farm.db_pwd);
  }
  if (!farm.admin_db.empty()) a.insert(a.end(), {"-admincontentdatabase", farm.admin_db.c_str()});
  return _run_tool(_psconfig_path, a, true);
}

bool sps_config_c::disconnect_farm() {
  ZKTR_ENTRY("sps_config_c::disconnect_farm");
  if (!_run_tool(_psconfig_path, {"-cmd", "configdb", "-disconnect"}, false)) return false;
  service_mng_c scm;
  utl_stream_c err;
  if (!scm.restart_service(farm_link_service, err, 1800000, 50))
    ZKTR_PRINT(TR_WARNING, "Cannot restart %s: %s\n", farm_link_service, err.c_str());
  return true;
}

bool sps_config_c::_create_central_admin() { return _run_tool(_psconfig_path, {"-cmd", "adminvs", "-provision"}, false); }

bool sps_config_c::_create_central_admin(const sps_farm_config_s& farm) {
  const std::string port = std::to_string(farm.admin_port);
  return _run_tool(_psconfig_path,
                   {"-cmd", "adminvs", "-provision", "-port", port.c_str(), "-windowsauthprovider",
                    farm.use_kerberos ? "EnableKerberos" : "OnlyUseNtlm"},
                   false);
}

bool sps_config_c::install_appcontent() {
  return _run_tool(_psconfig_path, {"-cmd", "applicationcontent", "-install"}, false);
}
bool sps_config_c::install_helpcollections() {
  return _run_tool(_psconfig_path, {"-cmd", "helpcollections", "-installall"}, false);
}
bool sps_config_c::_provision_service() { return _run_tool(_psconfig_path, {"-cmd", "services", "-provision"}, false); }
bool sps_config_c::_install_services() { return _run_tool(_psconfig_path, {"-cmd", "services", "-install"}, false); }
bool sps_config_c::_secure_resources() { return _run_tool(_psconfig_path, {"-cmd", "secureresources"}, false); }
bool sps_config_c::_install_features() { return _run_tool(_psconfig_path, {"-cmd", "installfeatures"}, false); }
bool sps_config_c::register_wss_writer() { return _run_tool(_stsadm_path, {"-o", "registerwsswriter"}, false); }

bool sps_config_c::remove_central_admin_site(int32_t version) {
  utl_stream_c err;
  const char* site = version == 1 ? "SharePoint Central Administration v3" : "SharePoint Central Administration v4";
  return iis_mng_c::iis_site_remove_by_name(site, err);
}

bool sps_config_c::_remove_central_admin_site() {
  ZKTR_ENTRY("sps_config_c::_remove_central_admin_site");
  utl_stream_c sys;
  if (!get_system_dir_path(sys)) return false;
  if (_version != 1 && _version != 2) return false;
  ZKTR_PRINT(TR_DEBUG, "Remove site - \"Sharepoint Central Admin v3\"\n");
  const std::string dir = sys.c_str();
  const std::string program = dir + (_version == 1 ? "/cscript.exe" : "/inetsrv/appcmd.exe");
  const std::string script = dir + "/iisweb.vbs";
  if (_version == 1)
    return _run_tool(program, {"//B", script.c_str(), "/delete", "SharePoint Central Administration v3"}, true);
  return _run_tool(program, {"delete", "site", "SharePoint Central Administration v4"}, true);
}

namespace {

// The folder below dir named name, opened without following a link.
int sps_cfg_open_dir(int dir, const char* name) {
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool sps_config_c::_remove_sps_config_cache() {
  ZKTR_ENTRY("sps_config_c::_remove_sps_config_cache");
  std::string app_data;
  if (!sps_registry_text("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Common AppData",
                         app_data) ||
      app_data.empty())
    return false;
  while (!app_data.empty() && (app_data.back() == '\\' || app_data.back() == '/')) app_data.pop_back();
  const std::string config = app_data + "/Microsoft/SharePoint/Config";
  std::string host;
  // The application-data folder is the volume table's; below it no link is followed.
  plat::unique_fd root;
  if (app_data.size() >= 2 && app_data[1] == ':' && plat::map_engine_path(app_data, &host, false))
    root.reset(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  plat::unique_fd ms(root.get() < 0 ? -1 : sps_cfg_open_dir(root.get(), "Microsoft"));
  plat::unique_fd sp(ms.get() < 0 ? -1 : sps_cfg_open_dir(ms.get(), "SharePoint"));
  plat::unique_fd cfg(sp.get() < 0 ? -1 : sps_cfg_open_dir(sp.get(), "Config"));
  if (cfg.get() < 0) {
    ZKTR_PRINT(TR_ERROR, "SharePoint cache folder '%s' does not exist\n", config.c_str());
    return false;
  }
  std::string newest;
  {
    DIR* d = ::fdopendir(::dup(cfg.get()));
    if (!d) {
      ZKTR_PRINT(TR_ERROR, "Unable to initialize the SharePoint cache folder '%s'\n", config.c_str());
      return false;
    }
    struct timespec latest{};
    bool any = false;
    while (dirent* e = ::readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      struct stat st{};
      if (::fstatat(cfg.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (!any || st.st_mtim.tv_sec > latest.tv_sec ||
          (st.st_mtim.tv_sec == latest.tv_sec && st.st_mtim.tv_nsec > latest.tv_nsec)) {
        latest = st.st_mtim;
        newest = e->d_name;
        any = true;
      }
    }
    ::closedir(d);
  }
  if (newest.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unexpected! Can not find a GUID folder for the SharePoint Cache folder.\n");
    return false;
  }
  const std::string cache = config + "/" + newest;
  ZKTR_PRINT(TR_DEBUG, "SharePoint cache folder is '%s'\n", cache.c_str());
  plat::unique_fd dir(sps_cfg_open_dir(cfg.get(), newest.c_str()));
  DIR* d = dir.get() < 0 ? nullptr : ::fdopendir(::dup(dir.get()));
  if (!d) {
    ZKTR_PRINT(TR_ERROR, "Unable to initialize the SharePoint cache folder '%s'\n", cache.c_str());
    return false;
  }
  // Only the folder's own regular files go; what else lies there is not the cache's.
  std::string ini = "Cache.ini";
  while (dirent* e = ::readdir(d)) {
    struct stat st{};
    if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (strcasecmp(e->d_name, "Cache.ini") == 0) {
      ini = e->d_name;
      continue;
    }
    if (::unlinkat(dir.get(), e->d_name, 0) != 0)
      ZKTR_PRINT(TR_WARNING, "Cannot delete %s/%s (%d)\n", cache.c_str(), e->d_name, errno);
  }
  ::closedir(d);
  const std::string path = cache + "/" + ini;
  plat::unique_fd f(::openat(dir.get(), ini.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (f.get() < 0 || ::write(f.get(), "1", 1) != 1) {
    ZKTR_PRINT(TR_ERROR, "Unable to open SharePoint cache file '%s'\n", path.c_str());
    return false;
  }
  return f.close();
}

bool sps_config_c::remove_sps_config_cache() {
  ZKTR_ENTRY("sps_config_c::remove_sps_config_cache");
  const char* timer = get_sharepoint_version() == 1 ? "SPTimerV3" : "SPTimerV4";
  service_mng_c scm;
  utl_stream_c err;
  int state = 0;
  bool stopped = false;
  if (scm.get_service_state(timer, &state, err) && (state == 2 || state == 4)) {
    if (!scm.stop_service(timer, err, true, 1800000)) {
      ZKTR_PRINT(TR_ERROR, "Cancel removing SharePoint config cache due failure of stopping Timer service.\n");
      return false;
    }
    stopped = true;
  }
  const bool reset = _remove_sps_config_cache();
  if (stopped && !scm.start_service(timer, err)) {
    ZKTR_PRINT(TR_ERROR, "Failed to restart Timer service after remove SharePoint config cache.\n");
    return false;
  }
  if (reset) ZKTR_PRINT(TR_DEBUG, "SharePoint config cache files are removed successfully.\n");
  return reset;
}
