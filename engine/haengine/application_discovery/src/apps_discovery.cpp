#include "application_discovery/apps_discovery.h"

#include "application_discovery/oracle_discovery.h"
#include "scenario_conf/vkf_enums.h"

apps_discovery_c* create_apps_discovery(int32_t application) {
  // The discoverers of FileServer, DB2, FullSystem and CustomApp will never
  // exist; the others join this switch as they are built.
  switch (application) {
    case 2: return new Oracle_discovery_c;
    default:
      return nullptr;
  }
}

const char* apps_discovery_application_name(int32_t application) {
  if (application < 0 || application >= int32_t(VKF_APP_NONE)) return "";
  return vkf_enum_value_name(VKF_ENUM_APPLICATION, uint64_t(application));
}
