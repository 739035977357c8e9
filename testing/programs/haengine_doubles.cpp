// A test-only build of the engine program: the subsystems a running scenario
// needs and this engine does not carry yet are the test doubles, so that the
// end-to-end tests can run, stop, change and restore scenarios in real processes.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <unistd.h>

#include "ec2/cloud_accounts_face.h"
#include "ec2/ec2_attachment.h"
#include "ec2/ec2_ha_platform.h"
#include "ec2/ec2_platform_impl.h"
#include "executor/mng_receivers.h"
#include "ha_core/ha_module.h"
#include "platform/clock.h"
#include "platform/crypto_at_exit.h"
#include "platform/fault_fs.h"
#include "platform/host_root.h"
#include "platform/malloc_arenas.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf_runtime/changed_sce_prop_utl.h"
#include "full_system_ops/bmr_sync_hooks.h"
#include "ha_family_double.h"
#include "service/engine_env.h"
#include "service/engine_ha_module.h"
#include "service/replicators_repository.h"
#include "service/snapshot_subsystems.h"
#include "service/vq_main.h"
#include "subsystem_doubles.h"
#include "virtual_platform/virtual_platform_factory.h"
#include "vplat_platform.h"
#include "vmware/esx_impl.h"
#include "xen/xen_platform_impl.h"
#include "storage_utilities/volume_snapshot_man.h"

namespace {

// The one clock running `speed` times as fast as the system's from the
// program's start, wall and monotonic time alike, its sleeps and waits as
// much shorter, so that a test sees cycles of minutes (the periodic tasks')
// in seconds.
class fast_clock_c final : public plat::clock_c {
 public:
  explicit fast_clock_c(int64_t speed)
      : _speed(speed), _wall0(plat::real_clock().wall_ms()), _mono0(plat::real_clock().mono_ms()) {}
  int64_t wall_ms() override { return _wall0 + _passed(); }
  int64_t mono_ms() override { return _mono0 + _passed(); }
  void sleep_until(int64_t deadline_ms) override { plat::real_clock().sleep_until(_real(deadline_ms)); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms) override {
    return plat::real_clock().wait_until(cv, lock, _real(deadline_ms));
  }
  int wait_fd(int fd, short events, int64_t deadline_ms) override {
    return plat::real_clock().wait_fd(fd, events, _real(deadline_ms));
  }

 private:
  int64_t _passed() { return (plat::real_clock().mono_ms() - _mono0) * _speed; }
  // The system's monotonic time at which this clock reaches ms (not before).
  int64_t _real(int64_t ms) {
    const int64_t ahead = ms - _mono0;
    return _mono0 + (ahead > 0 ? (ahead + _speed - 1) / _speed : 0);
  }
  const int64_t _speed;
  const int64_t _wall0;
  const int64_t _mono0;
};

// "<host root>/clock_speed" holds the speed; absent or below 2: the system's
// clock. Installed before any thread starts, and never deleted: threads may
// still read it while the process exits.
void install_clock_of_host_root() {
  int64_t speed = 0;
  std::ifstream(plat::host_path("clock_speed")) >> speed;
  if (speed >= 2 && speed <= 3600) plat::install_clock(new fast_clock_c(speed));
}

// "HA_DOUBLES_VSS=1": shadow copies that are the live volumes themselves (a
// copy's device is the volume's own), so that a volume synchronisation,
// which needs shadow copies, runs on a host without a snapshot service.
// A copy's id carries its drive letter's code in the last digits.
class live_vss_c : public volume_snapshot_c {
 public:
  bool is_available() override { return true; }
  bool create_snapshot_set(string_list_c* volumes, char* set_id, ptr_string_list_c* ids,
                           ptr_list_ct<vss_n::vsm_writer_info_c>*) override {
    std::strcpy(set_id, "{00000000-0000-0000-0000-000000000000}");
    for (const char* v = volumes->first_string(); v; v = volumes->next_string()) {
      char id[64];
      std::snprintf(id, sizeof id, "{00000000-0000-0000-0000-0000000000%02x}", static_cast<unsigned char>(v[0]));
      ids->append(v, ::strdup(id));
    }
    return true;
  }
  bool delete_snapshot(const char*) override { return true; }
  bool get_snapshot_device(const char* id, char* out, uint32_t size) override {
    const unsigned code = std::strlen(id) == 38 ? unsigned(std::strtoul(id + 35, nullptr, 16)) : 0;
    if (!std::isalpha(int(code))) return false;
    std::snprintf(out, size, "\\\\?\\%c:", char(code));
    return true;
  }
  bool get_snapshot_properties(const char*, vss_snapshot_props_s* p) override {
    p->snapshot_set_id = "{00000000-0000-0000-0000-000000000000}";
    return true;
  }
  bool set_storage_association(string_list_c*, const char*, uint32_t) override { return true; }
  bool mount_snapshot(const char*, const char*) override { return false; }
  bool unmount_snapshot(const char*) override { return false; }
  bool select_writers(ptr_list_ct<vss_n::vsm_writer_info_c>*, bool, bool) override { return false; }
  const char* get_last_error() override { return ""; }
  void set_backup_type(int32_t) override {}
  bool list_all_snapshots(std::vector<shadow_copy_summary_s>*) override { return false; }
};

class live_bookmarks_c : public bookmark_subsystems_c {
 public:
  volume_snapshot_c* new_vss_snapshot() override { return new live_vss_c; }
};

// "HA_DOUBLES_REAL_HA=1": the program's HA core over the scenario repository
// (what start-up makes of the HA module) instead of the double, so that the
// HA receiver and the scenarios' runs share the core's records.
class doubles_with_core_c : public subsystem_doubles_c {
 public:
  zkha_c* zkha() override { return real_ha ? rep_zkha_c::get_instance() : subsystem_doubles_c::zkha(); }
  bool real_ha = false;
};

// "HA_DOUBLES_FAMILY=1": custom applications are a family only this program
// registers, over the one the program's start puts there: its is-alive
// check answers down while "<host root>/family_down" lies there, its other
// steps succeed, and each step it takes is a line of "<host root>/family.log".
class file_family_c : public ha_family_double_c {
 public:
  // As custom applications are.
  bool known_application() const override { return false; }
  bool checked_without_tree() const override { return true; }
  bool start(const ha_app_s& app, const char*, bool) override { return _note("start", app.app_type); }
  bool stop(const ha_app_s& app, const char*, bool) override { return _note("stop", app.app_type); }
  bool switch_to_manual(const ha_app_s& app, const char*) override { return _note("manual", app.app_type); }
  bool start_after_failover(scenario_conf_c&, bool& out, bool, bool, bool) override {
    out = true;
    return _note("after failover", VKF_APP_CUSTOM);
  }
  bool is_alive(const ha_app_s& app, const char*, bool, std::string* out) override {
    _note("alive", app.app_type);
    if (!std::ifstream(plat::host_path("family_down"))) return true;
    if (out) *out = "The test family is down";
    return false;
  }

 private:
  bool _note(const char* step, int32_t type) {
    std::lock_guard<std::mutex> l(_lock);
    std::ofstream(plat::host_path("family.log"), std::ios::app) << step << " " << type << "\n";
    return true;
  }
  std::mutex _lock;
};

class doubles_ha_module_c : public engine_ha_module_c {
 public:
  bool init() override {
    if (!engine_ha_module_c::init()) return false;
    if (family) rep_zkha_c::get_instance()->ha_resources().add(VKF_APP_CUSTOM, family);
    return true;
  }
  std::shared_ptr<ha_resource_i> family;
};

}  // namespace

int main(int argc, char** argv) {
  plat::set_up_malloc();
  plat::keep_crypto_until_exit();
  install_clock_of_host_root();
  engine_env_c env;
  env.repository_factory = []() -> replicators_repository_c* { return new replicators_repository_c; };
  env.runtime_update = &changed_sce_prop_handler_c::instance();
  mng_executor_c management;
  env.management = &management;
  live_bookmarks_c live_vss;
  if (const char* v = std::getenv("HA_DOUBLES_VSS"); v && *v == '1') env.bookmarks = &live_vss;
  // "HA_DOUBLES_HOST_VSS=1": the program's shadow copies, through the host's
  // VSS (copies only of volumes whose file system clones files).
  host_bookmark_subsystems_c host_vss;
  if (const char* v = std::getenv("HA_DOUBLES_HOST_VSS"); v && *v == '1') env.bookmarks = &host_vss;
  // The program's full-system controller behind the synchronisation's hooks.
  bmr_sync_hooks_c p2v_hooks;
  env.p2v_sync_hooks = &p2v_hooks;
  // Full-system replicas' platforms: the simulated servers (platform/vplat_sim);
  // Xen hosts through the program's own Xen library (a test's xenapi_sim).
  virtual_platform_makers_c platforms;
  ha_test::add_vplat_makers(platforms);
  add_xen_platform(platforms);
  // "HA_DOUBLES_VMWARE=1": ESX hosts and vCenter Servers through the program's
  // VMware library (a test's vsphere_sim) instead of the simulated servers.
  if (const char* v = std::getenv("HA_DOUBLES_VMWARE"); v && *v == '1') add_vmware_platform(platforms);
  // "HA_DOUBLES_EC2=1": EC2 replicas through the program's EC2 library (a
  // test's ec2_sim, named as "ec2_api" in the engine's accounts file).
  ec2_instance_attachment_mng_c ec2_book;
  ec2_platform_env_s ec2_env{&cloud_account_mng_c::get_instance(), &ec2_book};
  ec2_platform_env_scope_c ec2_installed(ec2_env);
  if (const char* v = std::getenv("HA_DOUBLES_EC2"); v && *v == '1') add_ec2_platform(platforms);
  env.makers = &platforms;
  // "HA_DOUBLES_CLOUD=1": the program's cloud accounts, loaded at start-up,
  // merged from received files and sent to EC2 children, and the HA core's
  // EC2 look-ups over them.
  std::optional<cloud_accounts_face_c> cloud_accounts;
  ec2_ha_platform_c ec2_ha(cloud_account_mng_c::get_instance());
  if (const char* v = std::getenv("HA_DOUBLES_CLOUD"); v && *v == '1') {
    env.cloud_accounts = &cloud_accounts.emplace(cloud_account_mng_c::get_instance());
    env.ec2_platform = &ec2_ha;
  }
  doubles_ha_module_c ha;
  if (const char* v = std::getenv("HA_DOUBLES_FAMILY"); v && *v == '1') ha.family = std::make_shared<file_family_c>();
  const char* real_ha = std::getenv("HA_DOUBLES_REAL_HA");
  if (real_ha && *real_ha == '1') env.ha_module = &ha;
  engine_env_scope_c installed(env);
  doubles_with_core_c doubles;  // sets itself as env's subsystems
  doubles.real_ha = env.ha_module.load() != nullptr;
  // The capture tests run the real monitor with the receiver's double.
  if (const char* v = std::getenv("HA_DOUBLES_REAL_CAPTURE"); v && *v == '1') doubles.real_capture = true;
  // "HA_DOUBLES_REAL_RECEIVER=1" beside it: the program's receiver, whose
  // journals go to the replicas (the full-system tests' live changes).
  if (const char* v = std::getenv("HA_DOUBLES_REAL_RECEIVER"); v && *v == '1') doubles.real_receiver = true;
  // The synchronisation tests run the real driver, and the real executor that
  // takes the journal bookmark ending a synchronisation on a replica.
  if (const char* v = std::getenv("HA_DOUBLES_REAL_SYNC"); v && *v == '1') doubles.real_sync = doubles.real_executor = true;
  // "HA_DOUBLES_REAL_TASKS=1": the program's replica tasks (a full-system
  // replica's assured-recovery test).
  if (const char* v = std::getenv("HA_DOUBLES_REAL_TASKS"); v && *v == '1') doubles.real_tasks = true;
  // The data-path tests: journals spooled from "<host root>/outbox", and the
  // journals a replica takes listed in "<host root>/journals.txt".
  if (const char* v = std::getenv("HA_DOUBLES_DATA_PATH"); v && *v == '1')
    doubles.spool_outbox = doubles.journal_log = true;
  // "HA_DOUBLES_FAULTS=1": the disk fails, or the process ends, where the
  // rules in "<host root>/faults" say (platform/fault_fs.h), while the test
  // changes them.
  // Never deleted: threads may still write while the process exits.
  if (const char* v = std::getenv("HA_DOUBLES_FAULTS"); v && *v == '1') {
    auto* faults = new plat::fault_fs_c;
    faults->watch_file(plat::host_path("faults"));
    plat::install_fs(faults);
  }
  return vq_main_n::main(argc, argv, env);
}
