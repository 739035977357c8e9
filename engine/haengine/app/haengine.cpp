// The engine program.
#include <cstdio>
#include <cstring>

#include "application_discovery/moss_farm_info.h"
#include "application_services/auto_configuration.h"
#include "application_services/hyperv_switchover_impl.h"
#include "application_services/rep_db_services.h"
#include "ec2/cloud_accounts_face.h"
#include "ec2/ec2_attachment.h"
#include "ec2/ec2_ha_platform.h"
#include "ec2/ec2_platform_impl.h"
#include "executor/mng_receivers.h"
#include "full_system/hyperv_p2v_hooks.h"
#include "full_system_ops/bmr_sync_hooks.h"
#include "hyperv_platform/hyperv_platform_impl.h"
#include "ms_cluster/ms_cluster.h"
#include "named_event/vss_bookmark_provider.h"
#include "platform/crypto_at_exit.h"
#include "platform/malloc_arenas.h"
#include "scenario_conf_runtime/changed_sce_prop_utl.h"
#include "service/engine_env.h"
#include "service/engine_ha_module.h"
#include "service/engine_subsystems.h"
#include "service/replicators_repository.h"
#include "service/snapshot_subsystems.h"
#include "service/vds_service.h"
#include "service/vq_main.h"
#include "system_wrappers/vds.h"
#include "vmware/esx_impl.h"
#include "xen/xen_platform_impl.h"

namespace {

// The wrapper library's cached Virtual Disk Service: the shut-down releases
// it once the stop thread has ended.
class cached_vds_service_c final : public vds_service_c {
 public:
  void release() override { release_vds_service(); }
};

}  // namespace

int main(int argc, char** argv) {
  // The long form of the help is the engine's -h; a mistyped long option starts nothing
  // (no host root, no port).
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) {
      static char help[] = "-h";
      argv[i] = help;
    } else if (!std::strncmp(argv[i], "--", 2)) {
      std::fprintf(stderr, "haengine: unknown argument %s (haengine --help lists them)\n", argv[i]);
      return 2;
    }
  }
  plat::set_up_malloc();
  plat::keep_crypto_until_exit();
  // The units this program has; the rest stay absent.
  engine_env_c env;
  // The program keeps its scenarios; tests of the start-up run without them.
  env.repository_factory = []() -> replicators_repository_c* { return new replicators_repository_c; };
  // Commands 103 and 104 change a running scenario's configuration, its
  // notification settings among them.
  env.runtime_update = &changed_sce_prop_handler_c::instance();
  // General and loose management connections, and general commands along a scenario's tree.
  mng_executor_c management;
  env.management = &management;
  // Change capture (the file-system monitor) and synchronisation.
  engine_subsystems_c subsystems;
  env.subsystems = &subsystems;
  // Shadow copies for synchronisations and consistency bookmarks, where the
  // volume's provider supports them.
  host_bookmark_subsystems_c bookmarks;
  env.bookmarks = &bookmarks;
  // The maker's VSS provider that consistency bookmarks go through.
  plat::register_vss_bookmark_provider();
  // The HA core over the scenario repository; start-up makes it.
  engine_ha_module_c ha;
  env.ha_module = &ha;
  // The full-system controller behind the synchronisation's hooks.
  bmr_sync_hooks_c p2v_hooks;
  env.p2v_sync_hooks = &p2v_hooks;
  // The controller's auto-mount switch and network mapping file for the
  // Hyper-V switch-over's helper injection.
  hyperv_p2v_hooks_c hyperv_hooks;
  hyperv_mng_n::hyperv_p2v_env_s hyperv_env;
  hyperv_env.hyperv_p2v_hooks = &hyperv_hooks;
  const hyperv_mng_n::hyperv_p2v_env_scope_c hyperv_installed(hyperv_env);
  // The application services' Hyper-V machine start after a fail-over.
  hyperv_switchover_c hyperv_switchover;
  rep_db_mng_n::set_services_hyperv(&hyperv_switchover);
  cached_vds_service_c vds;
  env.vds = &vds;
  // The host's cluster: a node when "ClusSvc" starts automatically.
  ms_cluster_c cluster;
  env.cluster = &cluster;
  // The SharePoint farm's information, browsed on first need.
  moss_farm_info_manager_c sharepoint_farm_info;
  env.sharepoint_farm_info = &sharepoint_farm_info;
  // The cloud accounts: loaded at start-up, merged from received files, sent to EC2 children.
  cloud_accounts_face_c cloud_accounts(cloud_account_mng_c::get_instance());
  env.cloud_accounts = &cloud_accounts;
  // A recovered EC2 instance's address for the HA core, asked with those accounts.
  ec2_ha_platform_c ec2_ha(cloud_account_mng_c::get_instance());
  env.ec2_platform = &ec2_ha;
  // The virtual platforms this program links: the local Hyper-V host, ESX
  // hosts and vCenter Servers, Xen hosts and pools, EC2 (each platform's
  // repository over the cloud accounts and the one attachment book).
  virtual_platform_makers_c platforms;
  add_hyperv_platform(platforms);
  add_vmware_platform(platforms);
  add_xen_platform(platforms);
  ec2_instance_attachment_mng_c ec2_book;
  ec2_platform_env_s ec2_env{&cloud_account_mng_c::get_instance(), &ec2_book};
  ec2_platform_env_scope_c ec2_installed(ec2_env);
  add_ec2_platform(platforms);
  env.makers = &platforms;
  // An IIS configuration the engine was stopped in goes back to where it
  // started, before anything reads the metabase.
  auto_configuration_iis_c::restore_interrupted_apply();
  const int rc = vq_main_n::main(argc, argv, env);
  rep_db_mng_n::set_services_hyperv(nullptr);
  return rc;
}
