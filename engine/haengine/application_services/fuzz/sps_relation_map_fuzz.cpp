// A SharePoint relation map from the management side: whatever it holds, the
// reader gives a farm record and services or refuses, and the configuration
// over a farm that accepts every step ends, its SQL Server checks on the fuzz
// host's own stand-ins.
#include <cstdint>
#include <string>

#include "application_services/auto_configuration.h"
#include "application_services/sps_ha_info.h"
#include "fuzz_host_root.h"
#include "sharepoint_iis/sps_support.h"
#include "utl/stream.h"

namespace {

// Each step reports success and does nothing, so no farm refusal cuts the configuration short and
// the later steps can be reached. A step that returned false here could hide the code behind it.
class sps_map_fuzz_farm_c final : public sps_replica_config_i {
 public:
  // The one method with results to hand back: version 2 stands for SharePoint 2010, so the step
  // list is the one for that version whatever the input says. Both outputs are written before
  // success is reported.
  bool initialize(int32_t* v, std::string* h) override {
    *v = 2;
    *h = "SP2";
    return true;
  }
  bool disconnect_farm() override { return true; }
  bool configure_standalone(int32_t, const sps_farm_config_s&) override { return true; }
  bool remove_central_admin_site(int32_t) override { return true; }
  bool connect_to_farm(const sps_farm_config_s&, bool) override { return true; }
  bool install_com_plus(const std::string&, const std::string&) override { return true; }
  bool install_services() override { return true; }
  bool secure_resources() override { return true; }
  bool install_features() override { return true; }
  bool create_central_admin(const sps_farm_config_s&) override { return true; }
  bool configure_service(const sps_services_record_s&) override { return true; }
  bool add_replica_url(const std::string&, const std::string&) override { return true; }
  bool rename_server(const std::string&, const sps_farm_config_s&) override { return true; }
  bool sync_iis(const sps_farm_config_s&, const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  bool install_helpcollections() override { return true; }
  bool provision_service() override { return true; }
  bool install_appcontent() override { return true; }
  bool complete_config(const sps_farm_config_s&, bool) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fuzz host's root is made once, before any code that could touch the host runs.
  static const std::string& root = fuzz_host_root("sps_relation_map_fuzz");
  (void)root;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The length goes with the pointer, so bytes behind a zero byte are handed over as well.
  const utl_stream_c tree(text.c_str(), text.size());
  std::string type, status;
  sps_farm_config_s farm;
  sps_services_record_s services;
  // The result is dropped because a refusal is a valid answer. What is read here goes no further:
  // the configurator below gets the tree and reads it for itself.
  auto_configuration_sps_c::_read_configs_from_relation_map(tree, type, status, farm, services);
  sps_map_fuzz_farm_c accepting;
  auto_configuration_sps_c sps;
  auto_configuration_env_s env;
  // The environment does not own the farm. It is declared before the configurator, so it is
  // destroyed after it and the pointer stays valid throughout; without it there would be no farm
  // and each step would fail.
  env.sharepoint = &accepting;
  sps.set_env(env);
  utl_stream_c message;
  // Called on the configurator itself, so the tree needs no "application" flag to get here.
  // Success and failure are both accepted, and the message is not looked at: the run only has to
  // end without a crash.
  sps._autoconfig_replica(tree, message);
  return 0;
}
