/*
 * Turns an application index into a newly allocated discoverer, or into the application's name as
 * the enum tables spell it. Both functions accept any integer: an index with no discoverer gives
 * null, and one outside the enum gives an empty name.
 */
#include "application_discovery/apps_discovery.h"

#include "application_discovery/crm_discovery.h"
#include "application_discovery/exch_discovery.h"
#include "application_discovery/hyperv_discovery.h"
#include "application_discovery/moss_discovery.h"
#include "application_discovery/msiis_discovery.h"
#include "application_discovery/mssql_discovery.h"
#include "application_discovery/oracle_discovery.h"
#include "application_discovery/virtual_center.h"
#include "application_discovery/zk_cs_discovery.h"

#include "scenario_conf/vkf_enums.h"

// Each call allocates a new object that the caller must delete. Callers must test for null, as the
// CRM discoverer does before it uses the SQL Server one.
apps_discovery_c* create_apps_discovery(int32_t application) {
  // The discoverers of FileServer, DB2, FullSystem and CustomApp will never
  // exist; the others join this switch as they are built.
  switch (application) {
    case VKF_APP_EXCHANGE:
      return new Exch_discovery_c;
    case VKF_APP_IIS:
      return new msiis_discovery_c;
    case VKF_APP_HYPER_V:
      return new hyperv_discovery_c;
    case VKF_APP_CRM:
      return new crm_discovery_c;
    case VKF_APP_VCENTER:
      return new virtual_center_c();
    case VKF_APP_SHAREPOINT:
      return new moss_discovery_c;
    case VKF_APP_SQL:
      return new mssql_discovery_c();
    case VKF_APP_CONTROL_SERVICE:
      return new zk_cs_discovery_c();
    case VKF_APP_ORACLE:
      return new Oracle_discovery_c;
    default:
      return nullptr;
  }
}

const char* apps_discovery_application_name(int32_t application) {
  // VKF_APP_NONE itself is refused too, and no negative index reaches the unsigned cast below.
  if (application < 0 || application >= int32_t(VKF_APP_NONE)) return "";
  return vkf_enum_value_name(VKF_ENUM_APPLICATION, uint64_t(application));
}
