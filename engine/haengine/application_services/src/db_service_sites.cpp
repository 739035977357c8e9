// The web sites brought up and down with their application: the IIS sites a
// tree protects (or every site of the host), and the SharePoint farm's sites.
// Each failure adds one finished text to the caller's messages.
#include <strings.h>

#include <string>
#include <vector>

#include "application_discovery/moss_farm_info.h"
#include "application_services/db_service_mng.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "sharepoint_iis/iis_info.h"
#include "sharepoint_iis/iis_mng.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"

namespace {

using svm = db_service_mng_c;

// iis_mng_c's requests and state queries.
constexpr int svst_start = 0, svst_stop = 1;
constexpr int svst_stopped = 1;

void svst_add(ptr_string_list_c& messages, const char* id, const std::string& site, const char* why) {
  message_c m(id);
  m << site.c_str() << (why ? why : "");
  messages.append(m.text(), svm::as_data(svm::no_value));
}

// Whether the tree holds a selected "database" item, without recursion.
bool svst_has_site_items(db_conf_c* tree) {
  const xml_item_c* root = tree ? tree->tree().root() : nullptr;
  for (const xml_item_c* n = root; n;) {
    const char* t = n->attribute_text("type");
    if (t && strcasecmp(t, "database") == 0 && db_obj_is_checked(n)) return true;
    if (const xml_item_c* c = n->first_child_item()) {
      n = c;
      continue;
    }
    while (n && n != root && !n->next_sibling_item()) n = n->parent_item();
    n = n && n != root ? n->next_sibling_item() : nullptr;
  }
  return false;
}

}  // namespace

bool db_service_mng_c::_start_stop_iis_sites(db_conf_c* tree, const char* ip, ptr_string_list_c& messages,
                                             bool start) {
  ZKTR_ENTRY("db_service_mng_c::_start_stop_iis_sites");
  ZKTR_PRINT(TR_DEBUG, start ? "Trying to start IIS Sites...\n" : "Trying to stop IIS Sites...\n");
  if (start) {
    ptr_string_list_c services;
    utl_stream_c err;
    _fill_service_list_iis(services, tree, err);
    err.truncate(0);
    if (!start_services(services, ip, err, false)) {
      messages.append(err.c_str() ? err.c_str() : "", as_data(no_value));
      return false;
    }
  }
  if (!svst_has_site_items(tree)) {
    // Nothing protected by name: every site of the host, and a failure is no failure.
    iis_mng_c all;
    utl_stream_c err;
    if (!all.init_min(err)) {
      messages.append(err.c_str() ? err.c_str() : "", as_data(no_value));
      return false;
    }
    if (!(start ? all.start_all_sites(err) : all.stop_all_sites(err)))
      ZKTR_PRINT(TR_DEBUG, start ? "Failed to start all IIS sites. Reason: \"%s\"\n"
                                 : "Failed to stop all IIS sites. Reason: \"%s\"\n",
                 err.c_str());
    return true;
  }
  iis_info_c info(false);
  std::vector<iis_site_info_c*> sites;
  utl_stream_c err;
  if (!_make_iis_sites_list_by_dbtree(info, tree, sites, err)) {
    ZKTR_PRINT(TR_ERROR, "%s\n", message_c("SF00171").text());
    return false;
  }
  for (iis_site_info_c* site : sites) {
    const std::string& path = site->md_path();
    const std::string name = site->get_name() ? site->get_name() : path;
    utl_stream_c why;
    if (!start) {
      if (iis_mng_c::is_iis_site_running(path.c_str(), why) &&
          !iis_mng_c::iis_site_state_update(svst_stop, path.c_str(), why)) {
        svst_add(messages, "SF00169", name, why.c_str());
        ZKTR_PRINT(TR_ERROR, " \"%s\" failed to stop.\n", name.c_str());
        return false;
      }
      ZKTR_PRINT(TR_DEBUG, " \"%s\" stopped successfully.\n", name.c_str());
      continue;
    }
    if (iis_mng_c::is_iis_site_state(svst_stopped, path.c_str(), why) &&
        !iis_mng_c::iis_site_state_update(svst_start, path.c_str(), why)) {
      svst_add(messages, "SF00163", name, why.c_str());
      ZKTR_PRINT(TR_ERROR, " \"%s\" failed to start.\n", name.c_str());
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, " \"%s\" started successfully.\n", name.c_str());
  }
  return true;
}

bool db_service_mng_c::_start_stop_sharepoint_sites(ptr_string_list_c& messages, bool start) {
  ZKTR_ENTRY("db_service_mng_c::_start_stop_sharepoint_sites");
  ZKTR_PRINT(TR_DEBUG, start ? "Trying to start SharePoint Sites...\n" : "Trying to stop SharePoint Sites...\n");
  std::vector<std::string> sites;
  if (!_farm || !_farm->query_sites(sites, start)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get SharePoint Sites list to start/stop. Just skip.\n");
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Total %d SharePoint Web Sites found\n", int(sites.size()));
  for (const std::string& site : sites) {
    if (site.empty()) continue;
    utl_stream_c why;
    if (!start) {
      if (!iis_mng_c::is_iis_site_running(site.c_str(), why)) continue;
      if (!iis_mng_c::iis_site_stop(site.c_str(), why)) {
        svst_add(messages, "SF00169", site, why.c_str());
        return false;
      }
      ZKTR_PRINT(TR_DEBUG, "Stop Site \"%s\" successfully.\n", site.c_str());
      // A site left stopped must come back by itself when its host is the active one again.
      if (!iis_mng_c::iis_site_auto(site.c_str(), why)) {
        svst_add(messages, "SF00170", site, why.c_str());
        return false;
      }
      ZKTR_PRINT(TR_DEBUG, "Set 'AutoStart' for Site \"%s\" successfully.\n", site.c_str());
      continue;
    }
    if (!iis_mng_c::is_iis_site_state(svst_stopped, site.c_str(), why)) continue;
    if (!iis_mng_c::iis_site_start(site.c_str(), why)) {
      svst_add(messages, "SF00168", site, why.c_str());
      ZKTR_PRINT(TR_ERROR, "%s\n", messages.last() ? messages.get_current_name() : "");
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Start Site \"%s\" successfully.\n", site.c_str());
  }
  return true;
}
