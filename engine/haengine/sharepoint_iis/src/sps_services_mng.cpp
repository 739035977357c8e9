// The SharePoint services part of a configuration package: the services
// record of this server written on the master, and on the replica after a
// switch-over its providers, query-component rights, cache, roles and IIS.
#include <strings.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "authentication/acl_based.h"
#include "authentication/net_names.h"
#include "network_services/shares.h"
#include "platform/host_facts.h"
#include "platform/utf.h"
#include "sharepoint_iis/config_managers.h"
#include "sharepoint_iis/sharepoint_service_component.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/exec.h"
#include "utl/stream.h"
#include "utl/xml_document.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr int32_t sps_svc_osearch_bits = sps_config_c::service_osearch_index | sps_config_c::service_osearch_query;

const char* sps_svc_on_off(int32_t mark, int32_t bits) { return (mark & bits) ? "ON" : "OFF"; }

std::string sps_svc_file(const utl_stream_c& folder, const utl_stream_c& base) {
  return std::string(folder.c_str() ? folder.c_str() : "") + "/" + (base.c_str() ? base.c_str() : "") + ".xml";
}

// The file read whole when it is a regular file within the bound.
bool sps_svc_read_bounded(const std::string& path, size_t max, std::string* text) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) || ec) return false;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > max) return false;
  std::ifstream in(path, std::ios::binary);
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::string sps_svc_host_name() {
  utl_stream_c host;
  if (!net_names_c::get_host_name(nullptr, host) || !host.c_str()) return std::string();
  return host.c_str();
}

}  // namespace

bool sps_services_mng_c::backup_config() {
  ZKTR_ENTRY("sps_services_mng_c::backup_config");
  const bool ok = _backup_sps_services_config(sps_svc_file(working_folder, file_base_name));
  if (ok)
    ZKTR_PRINT(TR_DEBUG, "Backup the SP service configurations successfully.\n");
  else
    ZKTR_PRINT(TR_ERROR, "Failed to backup the SP service configurations.\n");
  return ok;
}

bool sps_services_mng_c::restore_config(std::vector<std::string>* errors) {
  ZKTR_ENTRY("sps_services_mng_c::restore_config");
  std::vector<std::string> none;
  const bool ok = _restore_sps_services_config(sps_svc_file(working_folder, file_base_name), errors ? *errors : none);
  if (ok)
    ZKTR_PRINT(TR_DEBUG, "Restore the SP service configurations successfully.\n");
  else
    ZKTR_PRINT(TR_ERROR, "Failed to restore the SP service configurations.\n");
  return ok;
}

bool sps_services_mng_c::_backup_sps_services_config(const std::string& path) {
  ZKTR_ENTRY("sps_services_mng_c::_backup_sps_services_config");
  sps_browse_manager_c browse;
  std::string error;
  if (!browse.init_manager(error)) return false;
  sps_config_c config;
  if (!config.initialize()) {
    ZKTR_PRINT(TR_ERROR, "SharePoint is not installed on target server.\n");
    return false;
  }
  sps_services_config_s services;
  if (!config.query_farm_service(&browse, services)) {
    ZKTR_PRINT(TR_ERROR, "Failed to query farm services configured on local server.\n");
    return false;
  }
  if (get_sharepoint_version() == 1) {
    const std::string host = sps_svc_host_name();
    std::vector<std::string> ssps;
    config.change_ssp_index_server(host, ssps);
    ZKTR_PRINT(TR_DEBUG, "Totally server [%s] associates [%d] SSPs.\n", host.c_str(), int(ssps.size()));
    services.osearch.ssps.clear();
    for (const std::string& s : ssps) {
      ZKTR_PRINT(TR_DEBUG, "SSP [%s] is assciated with server [%s].\n", s.c_str(), host.c_str());
      services.osearch.ssps.push_back(s);
    }
  }
  const int32_t m = services.role_mark;
  ZKTR_PRINT(TR_DEBUG, "SharePoint Service Configurations: OSearch[%s] SPSearch[%s] Excel[%s] LoadBalancer[%s] Launcher[%s]\n",
             sps_svc_on_off(m, sps_svc_osearch_bits), sps_svc_on_off(m, sps_config_c::service_spsearch), sps_svc_on_off(m, sps_config_c::service_excel),
             sps_svc_on_off(m, sps_config_c::service_doc_loadbalancer), sps_svc_on_off(m, sps_config_c::service_doc_launcher));
  // The element form the component set reads; its passwords sealed before
  // they reach the file.
  xml_item_c* root = services.to_xml(nullptr, "service");
  if (!root) return false;
  xml_tree_c tree;
  if (!tree.add_child(root, nullptr, 1)) {
    delete root;
    return false;
  }
  utl_stream_c text;
  tree.save_to_stream(text, true);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << (text.c_str() ? text.c_str() : "");
  out.close();
  ::chmod(path.c_str(), 0600);
  return bool(out);
}

bool sps_services_mng_c::_restore_sps_services_config(const std::string& path, std::vector<std::string>& errors) {
  ZKTR_ENTRY("sps_services_mng_c::_restore_sps_services_config");
  std::string text;
  xml_tree_c tree;
  if (!sps_svc_read_bounded(path, max_file_bytes, &text) || !tree.load_from_str(text.c_str(), xml_declared(text.c_str()), true)) {
    ZKTR_PRINT(TR_ERROR, "Failed to load SP service configurations from xml file [%s].\n", path.c_str());
    return false;
  }
  const xml_item_c* root = tree.root();
  if (!root || !root->name() || strcasecmp(root->name(), "service") != 0) {
    ZKTR_PRINT(TR_ERROR, "Invalid xml content of SP service configurations.\n");
    return false;
  }
  sps_services_config_s services;
  if (!services.from_xml(root)) {
    ZKTR_PRINT(TR_ERROR, "Failed to parse the SP service configurations.\n");
    return false;
  }
  const int32_t m = services.role_mark;
  ZKTR_PRINT(TR_DEBUG,
             "SharePoint Service Configurations: OSearch[%s] SPSearch[%s] Excel[%s] LoadBalancer[%s] Launcher[%s] "
             "SPWebService[%s] CentralAdmin[%s]\n",
             sps_svc_on_off(m, sps_svc_osearch_bits), sps_svc_on_off(m, sps_config_c::service_spsearch), sps_svc_on_off(m, sps_config_c::service_excel),
             sps_svc_on_off(m, sps_config_c::service_doc_loadbalancer), sps_svc_on_off(m, sps_config_c::service_doc_launcher),
             sps_svc_on_off(m, sps_config_c::service_web), sps_svc_on_off(m, 0x4));
  sps_config_c config;
  if (!config.initialize()) {
    ZKTR_PRINT(TR_ERROR, "SharePoint is not installed on target server\n");
    return false;
  }
  if ((m & sps_svc_osearch_bits) && !services.osearch.ssps.empty()) {
    const std::string host = sps_svc_host_name();
    for (const std::string& ssp : services.osearch.ssps) {
      utl_stream_c err;
      if (config._change_ssp_index_server(ssp, host, err)) {
        ZKTR_PRINT(TR_DEBUG, "Associate SSP [%s] with standy index [%s] successfully.\n", ssp.c_str(), host.c_str());
      } else {
        ZKTR_PRINT(TR_DEBUG, "Associate SSP [%s] with standby index [%s] failed: %s.\n", ssp.c_str(), host.c_str(),
                   err.c_str() ? err.c_str() : "");
        errors.push_back(err.c_str() && *err.c_str() ? err.c_str() : "SSP " + ssp + " not associated with " + host);
      }
    }
  }
  if (m & sps_svc_osearch_bits) {
    const auto& components = services.osearch.query_components;
    if (!components.empty())
      ZKTR_PRINT(TR_DEBUG, "SharePoint Osearch contains [%d] Query Components on server.\n", int(components.size()));
    for (const sps_query_component_s& c : components) {
      if (c.index_location.empty()) break;
      utl_stream_c e1, e2, e3;
      const bool a1 = acl_based_c::set_access_to_fileordir("WSS_WPG", c.index_location.c_str(), e1);
      const bool a2 = acl_based_c::set_access_to_fileordir("WSS_ADMIN_WPG", c.index_location.c_str(), e2);
      const bool a3 = acl_based_c::set_access_to_fileordir("administrators", c.index_location.c_str(), e3);
      ZKTR_PRINT(TR_DEBUG,
                 "Set Access\tto Shared Folder [%s] : WSS_WPG[%s](%s), WSS_ADMIN_WPG[%s](%s), Administrators[%s](%s)",
                 c.index_location.c_str(), a1 ? "OK" : "Failed", e1.c_str() ? e1.c_str() : "", a2 ? "OK" : "Failed",
                 e2.c_str() ? e2.c_str() : "", a3 ? "OK" : "Failed", e3.c_str() ? e3.c_str() : "");
      std::u16string share = plat::utf8_to_utf16(c.name);
      if (share.size() > 4096) share.resize(4096);
      shared_folder_c folder;
      utl_stream_c msg;
      const bool s = folder.set_share_permission(share.c_str(), msg);
      ZKTR_PRINT(TR_DEBUG, "Set Shared Permission to Shared Folder [%s] : WSS_WPG[%s](%s)", c.index_location.c_str(),
                 s ? "OK" : "Failed", msg.c_str() ? msg.c_str() : "");
    }
  }
  if (!config.remove_sps_config_cache()) {
    ZKTR_PRINT(TR_ERROR, "Remove SharePoint Cache failed!\n");
    return false;
  }
  bool roles = true;
  if (strcasecmp(config.server_role().c_str(), "SINGLESERVER") != 0) {
    service_component_manager_c components(&tree, root, std::string(server_name.c_str() ? server_name.c_str() : ""), 0);
    utl_stream_c err;
    roles = components.start_after_failover(err);
  }
  const std::string iisreset = plat::system_directory() + "\\iisreset.exe";
  exec_c run(iisreset.c_str());
  exec_c::quoted_args_c line(iisreset.c_str());
  bool reset = line.add_argument("/noforce", false) && config._execute_and_wait(run, line, 1800, nullptr);
  ZKTR_PRINT(TR_DEBUG, "Reset IIS[%s] after processing server roles is [%s].\n", iisreset.c_str(),
             reset ? "OK" : "Failed");
  return reset && roles;
}
