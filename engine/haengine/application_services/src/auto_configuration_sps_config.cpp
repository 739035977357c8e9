// SharePoint: the replica's configuration from the relation map. The map's
// farm record and services become this host's; numbered steps then make the
// replica a server of the master's farm, or a copy of a single-server
// deployment, each step's number published before it runs. The farm
// administrator's password and the farm passphrase never reach a trace or
// the message text.
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "application_services/auto_configuration.h"
#include "application_services/sps_ha_info.h"
#include "network_services/service_mng.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// This host has no SharePoint farm tools: every operation fails.
class autocfg_sps_absent_c final : public sps_replica_config_i {
 public:
  // This false makes _prepare_to_config stop with ES00125, so _autoconfig_replica does not get as
  // far as a step on such a host.
  bool initialize(int32_t*, std::string*) override { return false; }
  bool disconnect_farm() override { return false; }
  bool configure_standalone(int32_t, const sps_farm_config_s&) override { return false; }
  bool remove_central_admin_site(int32_t) override { return false; }
  bool connect_to_farm(const sps_farm_config_s&, bool) override { return false; }
  bool install_com_plus(const std::string&, const std::string&) override { return false; }
  bool install_services() override { return false; }
  bool secure_resources() override { return false; }
  bool install_features() override { return false; }
  bool create_central_admin(const sps_farm_config_s&) override { return false; }
  bool configure_service(const sps_services_record_s&) override { return false; }
  bool add_replica_url(const std::string&, const std::string&) override { return false; }
  bool rename_server(const std::string&, const sps_farm_config_s&) override { return false; }
  bool sync_iis(const sps_farm_config_s&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  bool install_helpcollections() override { return false; }
  bool provision_service() override { return false; }
  bool install_appcontent() override { return false; }
  bool complete_config(const sps_farm_config_s&, bool) override { return false; }
};

// The message of a fatal step's failure; null for a step that is not fatal.
const char* autocfg_sps_fatal_message(int32_t step) {
  // Decides in one place both whether a step is fatal and what is reported. _execute_config_step
  // derives its fatal flag from a non-null result, so _autoconfig_replica can build the message
  // without a null check.
  switch (step) {
    case 1: return "ES00126";
    case 2: return "ER00621";
    case 3: return "ES00127";
    case 4: return "ES00128";
    case 7: return "ER00625";
    case 8: return "ES00129";
    case 10: return "ER00622";
    default: return nullptr;
  }
}

bool autocfg_sps_iequal(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

// Both records exist from the start, which lets _prepare_to_config dereference them unchecked and
// fill them in place.
auto_configuration_sps_c::auto_configuration_sps_c()
    : farm(std::make_unique<sps_farm_config_s>()), services(std::make_unique<sps_services_record_s>()) {}

// Deleting through the unique_ptr members needs the complete record types, which are known here.
auto_configuration_sps_c::~auto_configuration_sps_c() = default;

sps_replica_config_i* auto_configuration_sps_c::_sps() {
  static autocfg_sps_absent_c absent;
  return _env.sharepoint ? _env.sharepoint : &absent;
}

// Takes the status and server type from the data element and the farm and services from the
// master's half; the replica's half is not read. Credentials on the root override the farm
// record's own.
bool auto_configuration_sps_c::_read_configs_from_relation_map(const utl_stream_c& text, std::string& server_type,
                                                               std::string& status, sps_farm_config_s& farm_out,
                                                               sps_services_record_s& services_out) {
  ZKTR_ENTRY("auto_configuration_sps_c::_read_configs_from_relation_map");
  server_type.clear();
  status.clear();
  xml_tree_c tree;
  if (!_parse_text(text.c_str(), tree)) return false;
  xml_item_c* root = tree.root();
  xml_item_c* source = nullptr;
  // A walk in document order without recursion: first child, then next sibling, then the nearest
  // ancestor that has a sibling. The data element encloses the source half, so its attributes are
  // read before the walk stops there.
  for (xml_item_c* item = root->first_child_item(); item && !source;) {
    if (item->name() && strcasecmp(item->name(), "migration_data_root") == 0) {
      if (const char* v = item->attribute_text("config_status")) status = v;
      if (const char* v = item->attribute_text("server_type")) server_type = v;
    }
    if (item->name() && strcasecmp(item->name(), "migration_source_root") == 0) {
      source = item;
      break;
    }
    if (xml_item_c* child = item->first_child_item()) {
      item = child;
      continue;
    }
    while (item && item != root && !item->next_sibling_item()) item = item->parent_item();
    // Having climbed back to the root, the walk ends: the root's own siblings do not belong to the
    // map.
    item = item && item != root ? item->next_sibling_item() : nullptr;
  }
  // Both values steer the run: the status decides whether step 1 is needed, the server type which
  // list of steps follows.
  if (status.empty() || server_type.empty()) {
    ZKTR_PRINT(TR_ERROR, "Missed 'config_status' or 'server_type' attribute in relation map.\n");
    return false;
  }
  // farm_out is a member that outlives the call, so it is emptied first and nothing of an earlier
  // map can remain in it.
  farm_out = sps_farm_config_s{};
  if (!source || !sps_ha_info_c::farm_from_xml(source, farm_out)) {
    ZKTR_PRINT(TR_ERROR, "Failed to parse Master config info from relation map.\n");
    return false;
  }
  // Cleared for the same reason. A map without a service element is still valid and leaves the
  // record empty.
  services_out.clear();
  for (xml_item_c* c = source->first_child_item(); c; c = c->next_sibling_item()) {
    if (!c->name_equals("service")) continue;
    if (!services_out.from_xml(c)) {
      ZKTR_PRINT(TR_ERROR, "Failed to parse Master service info from relation map.\n");
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Replica Auto-config service mask: %d\n", static_cast<int>(services_out.role_mark));
    // Only the first service element counts.
    break;
  }
  // Must follow farm_from_xml, which would otherwise write over these values. An attribute that is
  // absent leaves the farm record's value in place.
  if (const char* v = root->attribute_text("username")) farm_out.farm_user = v;
  if (const char* v = root->attribute_text("password")) farm_out.farm_pwd = v;
  if (const char* v = root->attribute_text("farm_passphrase")) farm_out.passphrase = v;
  return true;
}

// Sets everything the steps depend on: farm, services, version, host, connected and single_server.
// It then fits the database names to this host and checks the databases, so a run that cannot
// succeed ends before the first step.
bool auto_configuration_sps_c::_prepare_to_config(const utl_stream_c& tree, utl_stream_c& message) {
  ZKTR_ENTRY("auto_configuration_sps_c::_prepare_to_config");
  std::string server_type, status;
  if (!_read_configs_from_relation_map(tree, server_type, status, *farm, *services)) {
    ZKTR_PRINT(TR_ERROR, "There is not any SharePoint farm configuration information.\n");
    message << message_c("ES00124").text();
    return false;
  }
  // Fills version and host, which the instance name, the step list and several steps use later.
  if (!_sps()->initialize(&version, &host)) {
    ZKTR_PRINT(TR_ERROR, "SharePoint is not installed on Replica host.\n");
    message_c m("ES00125");
    m << host.c_str();
    message << m.text();
    return false;
  }
  // Both "identical" and "different" mean that this host already belongs to a farm and has to
  // leave it in step 1.
  connected = !autocfg_sps_iequal(status, "none");
  single_server = autocfg_sps_iequal(server_type, "SINGLESERVER");
  // The search service's database, when the master runs it.
  xml_item_c* search = nullptr;
  // search points into services->settings and owns nothing. Changes made through it below are
  // therefore part of the record that the steps read.
  if ((services->role_mark & sps_config_c::service_spsearch) && services->settings)
    search = xml_tree_find(services->settings.get(), "spsearch", true);
  // Gives an empty text both when there is no search element and when the attribute is missing.
  auto search_text = [&](const char* name) {
    const char* v = search ? search->attribute_text(name) : nullptr;
    return std::string(v ? v : "");
  };
  if (single_server) {
    // The master's own database instance becomes this host's.
    const size_t slash = farm->db_inst.find('\\');
    // With host SRV2, "SRV1\SP" becomes "SRV2\SP", and a plain "SRV1" becomes "SRV2".
    const std::string instance = slash == std::string::npos ? std::string() : farm->db_inst.substr(slash + 1);
    farm->db_inst = instance.empty() ? host : host + "\\" + instance;
    // Has to follow the change of db_inst: the search database is deleted below on the server
    // named here, which must be this host and not the master.
    if (search) search->set_attribute("db_server", farm->db_inst.c_str());
  } else if (search) {
    // A search database of its own beside the master's.
    static std::atomic<uint32_t> autocfg_sps_search_number{1};
    // The counter starts at 1 in each process, so a search database "Search" becomes "Search_1"
    // and the next one prepared gets the suffix "_2". Suffixes do not pile up, since the record is
    // read from the map again each time.
    const std::string renamed = search_text("search_db") + "_" + std::to_string(autocfg_sps_search_number++);
    search->set_attribute("search_db", renamed.c_str());
    ZKTR_PRINT(TR_DEBUG, "SPSearch DB is updated [%s].\n", renamed.c_str());
  }
  // A farm's databases are shared with the master, so this branch only tests that they can be
  // reached and deletes nothing.
  if (!single_server) {
    // With sql_auth set, the configuration database is not tested here.
    if (!farm->sql_auth && !_check_sp_db_connection(farm->db_inst, farm->config_db, message)) {
      ZKTR_PRINT(TR_ERROR, "Unable to connect to SharePoint Configuration DB server [%s].\n", farm->db_inst.c_str());
      return false;
    }
    // An empty database name makes the check connect to "master", as the search database was just
    // given a new name.
    if (search && !_check_sp_db_connection(search_text("db_server"), "", message)) {
      ZKTR_PRINT(TR_ERROR, "Unable to connect to SharePoint Search DB server [%s].\n", search_text("db_server").c_str());
      return false;
    }
    return true;
  }
  // The order matters: the instance must be running before its databases can be looked up and
  // deleted. The first failure stops the chain with its message already written.
  return _check_config_db_status(farm->db_inst, message) &&
         _delete_sp_db_if_exist(farm->db_inst, farm->config_db, message) &&
         (!search || _delete_sp_db_if_exist(search_text("db_server"), search_text("search_db"), message));
}

// Depends on connected, single_server and version, so _prepare_to_config must have succeeded. The
// list is in running order, which is not always numeric: a connected farm server runs 1, 3, 4, 5,
// 6, 9, 12, 16, while a single server of version 2 runs 13 before 5 and 5 before 4.
std::vector<int32_t> auto_configuration_sps_c::_step_list() const {
  std::vector<int32_t> steps;
  if (connected) steps.push_back(1);
  std::vector<int32_t> rest;
  if (!single_server)
    rest = {3, 4, 5, 6, 9, 12, 16};
  else if (version == 1)
    rest = {2, 4, 5, 6, 7, 8, 10, 12, 16};
  else if (version == 2)
    rest = {2, 13, 5, 4, 14, 6, 7, 15, 16};
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

bool auto_configuration_sps_c::_execute_config_step(int32_t step, bool& fatal) {
  ZKTR_ENTRY("auto_configuration_sps_c::_execute_config_step");
  sps_replica_config_i* sps = _sps();
  // Set before the step runs, so the caller can rely on it whatever the outcome.
  fatal = autocfg_sps_fatal_message(step) != nullptr;
  switch (step) {
    case 1: return sps->disconnect_farm();
    case 2: return (version == 1 || version == 2) && sps->configure_standalone(version, *farm);
    case 3:
      // A site that cannot be removed is only warned about; joining the farm goes on.
      if (!sps->remove_central_admin_site(version))
        ZKTR_PRINT(TR_WARNING, "Auto-configuration failed to remove existed Central Administration web site. "
                               "user can retry manually.\n");
      // The second call is made only if the first fails, and the step fails only if both do.
      if (!sps->connect_to_farm(*farm, true) && !sps->connect_to_farm(*farm, false)) return false;
      // Comes after the join, so a failure here has to leave the farm again before the step
      // reports it.
      if (!sps->install_com_plus(farm->farm_user, farm->farm_pwd)) {
        ZKTR_PRINT(TR_ERROR, "COM+ component installation is failed. Try to disconnect the server from farm.\n");
        sps->disconnect_farm();
        return false;
      }
      ZKTR_PRINT(TR_DEBUG, "COM+ component is installed succesfully and configured with account %s\n",
                 farm->farm_user.c_str());
      {
        // A service whose account could not be changed is traced by update_account but does not
        // fail the step, so the text is dropped.
        std::string discarded;
        update_account(farm->farm_user, farm->farm_pwd, discarded);
      }
      return true;
    case 4: return sps->install_services();
    case 5: return sps->secure_resources();
    case 6: return sps->install_features();
    case 7: return sps->create_central_admin(*farm);
    // Works on a copy, so the bits cleared below stay set in the services member.
    case 8: {
      // The search services of a single server are set up by the steps, not copied.
      sps_services_record_s copy;
      copy.role_mark = services->role_mark;
      // The record holds its settings in a unique_ptr, so the copy needs an item of its own.
      if (services->settings) copy.settings = std::make_unique<xml_item_c>(*services->settings, true);
      const xml_item_c* osearch = copy.settings ? xml_tree_find(copy.settings.get(), "osearch", true) : nullptr;
      const char* role = osearch ? osearch->attribute_text("role") : nullptr;
      // With role "1" and either bit of 0x30 set, bit 0x20 goes. A mask of 0x38 becomes 0x18 here
      // and 0x10 after the next line; with another role it ends as 0x30.
      if ((copy.role_mark & 0x30) && role && std::string(role) == "1") copy.role_mark &= ~0x20u;
      copy.role_mark &= ~0x8u;
      return sps->configure_service(copy);
    }
    case 9: return sps->add_replica_url(farm->server, host);
    case 10: return sps->rename_server(host, *farm);
    case 12: return sps->sync_iis(*farm, host, farm->farm_user, farm->farm_pwd);
    case 13: return sps->install_helpcollections();
    case 14: return sps->provision_service();
    case 15: return sps->install_appcontent();
    case 16: return sps->complete_config(*farm, single_server);
    // A number without a case, such as 11, counts as a failed step that is not fatal.
    default: return false;
  }
}

// Tries every service of the version even after a failure, and adds one line to text for each that
// could not be changed.
void auto_configuration_sps_c::update_account(const std::string& user, const std::string& password,
                                              std::string& text) const {
  ZKTR_ENTRY("auto_configuration_sps_c::update_account");
  static const char* const v2007[] = {"SPTimerV3", "OSearch", "SPSearch"};
  static const char* const later[] = {"SPTimerV4", "OSearch14", "SPSearch4", "SPUserCodeV4"};
  service_mng_c manager;
  auto one = [&](const char* name) {
    if (!manager.set_service_account(name, user.c_str(), password.c_str())) {
      ZKTR_PRINT(TR_ERROR, "service \"[%s]\" account was not modified as expected.\n", name);
      text += std::string("\nservice \"") + name + "\" account was not modified as expected.\n";
    }
    ZKTR_PRINT(TR_DEBUG, "Service [%s] account is modified as [%s]\n", name, user.c_str());
  };
  // Version 1 takes the three older service names; any other value takes the four later ones.
  if (version == 1)
    for (const char* name : v2007) one(name);
  else
    for (const char* name : later) one(name);
}

// Prepares, then runs the steps in list order. Only a fatal failure ends the run; other failed
// steps are traced, and the closing message is still IG00580.
bool auto_configuration_sps_c::_autoconfig_replica(const utl_stream_c& tree, utl_stream_c& message) {
  ZKTR_ENTRY("auto_configuration_sps_c::_autoconfig_replica");
  ZKTR_PRINT(TR_DEBUG, "Start SharePoint auto-configuration ...\n");
  if (!_prepare_to_config(tree, message)) return false;
  for (int32_t step : _step_list()) {
    // Called before the step, so an observer also learns the number of a step that then fails. The
    // callback may be unset.
    if (_env.sharepoint_step) _env.sharepoint_step(step);
    bool fatal = false;
    if (_execute_config_step(step, fatal)) continue;
    ZKTR_PRINT(TR_ERROR, "Failed to execute configuration step [%d].\n", static_cast<int>(step));
    if (!fatal) continue;
    message << message_c(autocfg_sps_fatal_message(step)).text();
    ZKTR_PRINT(TR_ERROR, "Fatal error [%s]. Configuration is aborted.\n", message.c_str());
    // A fatal failure may leave the host partly joined, so it is taken out of the farm. Step 1 is
    // that very operation and is not repeated.
    if (step != 1) _sps()->disconnect_farm();
    return false;
  }
  message << message_c("IG00580").text();
  ZKTR_PRINT(TR_DEBUG, "SharePoint auto-configuration is successful.\n");
  return true;
}
