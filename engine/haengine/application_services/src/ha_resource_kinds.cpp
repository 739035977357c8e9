// What each application family is to the HA core: an application with its
// own services (custom applications known by no name; Exchange, with its own run check and principal names; the
// control service, which counts the split brain; IIS, SharePoint and Dynamics
// CRM, with their starts after a rebooting switch-over; Hyper-V, whose virtual
// machine stands for the master), the whole machine's empty slot, and no
// application.
#include <cstdint>
#include <memory>

#include "application_services/ha_resource.h"
#include "ha_resource_kind.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "tlog/zktr.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"

namespace {

class application_kind_c : public ha_resource_kind_c {
 public:
  bool own_services() const override { return true; }
  bool known_application() const override { return true; }
};

// Services the user listed, known by no name of the engine's.
class custom_kind_c : public application_kind_c {
 public:
  bool known_application() const override { return false; }
  bool checked_without_tree() const override { return true; }
};

class exchange_kind_c : public application_kind_c {
 public:
  bool run_checks_peer_names(scenario_conf_c& conf) const override {
    ZKTR_ENTRY("exchange_kind_c::run_checks_peer_names");
    auto* tree = dynamic_cast<db_conf_c*>(conf.get_generic_object(db_conf_c::object_id));
    xml_item_c* root = tree ? tree->tree().root() : nullptr;
    if (!root) return false;
    const char* disabled = root->attribute_text("disable_redirect_dns");
    if (disabled && utl_n::utf8_stricmp(disabled, "True") == 0) {
      ZKTR_PRINT(TR_WARNING, "HA checker has checked the scenario is disabled-dns-redirection scenario.\n");
      return true;
    }
    if (tree->get_exchange_version() == 4) {
      ZKTR_PRINT(TR_DEBUG, "exchange2013 disabled setting of redirecDNS.\n");
      return true;
    }
    return false;
  }
  void release_principal_names(uint32_t scenario_id) const override {
    ZKTR_ENTRY("exchange_kind_c::release_principal_names");
    // The Exchange support that finds the server's principal names is not
    // on this host: they stay in the directory.
    ZKTR_PRINT(TR_WARNING, "No Exchange support on this host: the principal names of scenario %u stay\n",
               scenario_id);
  }
};

// The management service itself.
class control_service_kind_c : public application_kind_c {
 public:
  bool counts_split_brain() const override { return true; }
};

class iis_kind_c : public application_kind_c {
 public:
  bool starts_as_after_failover_on_reboot() const override { return true; }
};

class sharepoint_kind_c : public application_kind_c {
 public:
  bool starts_at_restart_on_reboot() const override { return true; }
  const char* start_notice() const override { return "SR00500"; }
};

class crm_kind_c : public application_kind_c {
 public:
  bool starts_at_restart_on_reboot() const override { return true; }
};

class hyper_v_kind_c : public application_kind_c {
 public:
  bool virtual_machine() const override { return true; }
};

// The whole machine's slot: its virtual machines are not resources yet.
class full_system_kind_c : public ha_resource_kind_c {
 public:
  bool whole_machine() const override { return true; }
};

}  // namespace

void add_ha_resource_kinds(ha_resources_c& resources) {
  resources.add(VKF_APP_FILE_SERVER, make_file_server_ha_resource());
  resources.add(VKF_APP_EXCHANGE, std::make_shared<exchange_kind_c>());
  for (const int32_t type : {VKF_APP_ORACLE, VKF_APP_DB2, VKF_APP_SQL, VKF_APP_VCENTER})
    resources.add(type, std::make_shared<application_kind_c>());
  resources.add(VKF_APP_CUSTOM, std::make_shared<custom_kind_c>());
  resources.add(VKF_APP_IIS, std::make_shared<iis_kind_c>());
  resources.add(VKF_APP_CONTROL_SERVICE, std::make_shared<control_service_kind_c>());
  resources.add(VKF_APP_SHAREPOINT, std::make_shared<sharepoint_kind_c>());
  resources.add(VKF_APP_CRM, std::make_shared<crm_kind_c>());
  resources.add(VKF_APP_HYPER_V, std::make_shared<hyper_v_kind_c>());
  resources.add(VKF_APP_FULL_SYSTEM, std::make_shared<full_system_kind_c>());
  resources.add(VKF_APP_NONE, std::make_shared<ha_resource_kind_c>());
}
