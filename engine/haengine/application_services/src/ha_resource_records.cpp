// The HA resource families of the applications whose services are kept in
// their records (rep_db_services.h): each type's steps go to its records.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application_services/ha_resource.h"
#include "application_services/rep_db_services.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_enums.h"
#include "utl/stream.h"
#include "utl/typed_list.h"

namespace {

// The check's service entries as the records' walks take them.
struct entries_c {
  explicit entries_c(const ha_app_s& app) : copies(app.services) {
    for (service_entry_s& e : copies) list.append(&e);
  }
  ~entries_c() { list.clear(); }
  entries_c(const entries_c&) = delete;
  entries_c& operator=(const entries_c&) = delete;
  std::vector<service_entry_s> copies;
  ptr_list_ct<service_entry_s> list;
};

// Over the family of its type, which says what it is.
class record_resource_c : public ha_resource_i {
 public:
  explicit record_resource_c(std::shared_ptr<ha_resource_i> kind) : _kind(std::move(kind)) {}
  bool carries_steps() const override { return true; }
  bool own_services() const override { return _kind->own_services(); }
  bool virtual_machine() const override { return _kind->virtual_machine(); }
  bool whole_machine() const override { return _kind->whole_machine(); }
  bool file_shares() const override { return _kind->file_shares(); }
  bool known_application() const override { return _kind->known_application(); }
  bool checked_without_tree() const override { return _kind->checked_without_tree(); }
  bool run_checks_peer_names(scenario_conf_c& conf) const override { return _kind->run_checks_peer_names(conf); }
  void release_principal_names(uint32_t scenario_id) const override { _kind->release_principal_names(scenario_id); }
  bool counts_split_brain() const override { return _kind->counts_split_brain(); }
  bool starts_as_after_failover_on_reboot() const override { return _kind->starts_as_after_failover_on_reboot(); }
  bool starts_at_restart_on_reboot() const override { return _kind->starts_at_restart_on_reboot(); }
  const char* start_notice() const override { return _kind->start_notice(); }
  bool start(const ha_app_s& app, const char* address, bool with_mount) override {
    entries_c custom(app);
    const uint32_t type = uint32_t(app.app_type);
    return with_mount ? rep_db_mng_n::start_service_with_mount(type, int32_t(app.scenario_id), app.host_index,
                                                               app.db_tree, custom.list, address, true)
                      : rep_db_mng_n::start_service(type, int32_t(app.scenario_id), app.host_index, app.db_tree,
                                                    custom.list, address);
  }
  bool stop(const ha_app_s& app, const char* address, bool flag) override {
    entries_c custom(app);
    return rep_db_mng_n::stop_services(uint32_t(app.app_type), int32_t(app.scenario_id), app.host_index,
                                       app.db_tree, custom.list, address, flag);
  }
  bool switch_to_manual(const ha_app_s& app, const char* address) override {
    entries_c custom(app);
    rep_db_mng_n::initialize_service_list(uint32_t(app.app_type), app.db_tree);
    rep_db_mng_n::switch_to_manual(uint32_t(app.app_type), int32_t(app.scenario_id), app.host_index, app.db_tree,
                                   custom.list, address, false);
    return true;
  }
  bool start_after_failover(scenario_conf_c& conf, bool& out, bool app_flag, bool, bool option) override {
    return rep_db_mng_n::start_db_after_failover(conf, &out, app_flag, option);
  }
  bool is_alive(const ha_app_s& app, const char* address, bool flag, std::string* out) override {
    entries_c custom(app);
    utl_stream_c reason;
    const bool alive = rep_db_mng_n::is_alive(uint32_t(app.app_type), app.db_tree, custom.list, address,
                                              flag ? 1 : 0, &reason, false);
    if (!alive && out) *out = reason.length() ? reason.c_str() : "";
    return alive;
  }

 private:
  std::shared_ptr<ha_resource_i> _kind;
};

}  // namespace

void add_ha_resources(ha_resources_c& resources) {
  add_ha_resource_kinds(resources);
  for (const int32_t type : {VKF_APP_EXCHANGE, VKF_APP_ORACLE, VKF_APP_DB2, VKF_APP_SQL, VKF_APP_IIS,
                             VKF_APP_CONTROL_SERVICE, VKF_APP_HYPER_V, VKF_APP_SHAREPOINT, VKF_APP_VCENTER,
                             VKF_APP_CRM, VKF_APP_CUSTOM})
    resources.add(type, std::make_shared<record_resource_c>(resources.find(type)));
}
