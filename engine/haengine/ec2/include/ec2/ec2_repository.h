// The repository of one full-system scenario's EC2 objects: its cloud
// account, region, appliance instance and volume options, the provider every
// EC2 call goes through, and the life cycle of instances (launch, start,
// stop, terminate, waits for a stable state, names). Driven by one thread at a
// time; every wait is on the platform clock and every retry is counted.
//
//   ec2_repository_c repo(conn, {accounts, book});
//   const std::string id = repo.create_instance(launch_document);   // left stopped
//   if (id.empty()) report(repo.last_error);
//   repo.start_instance(id);
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ec2/ec2_attachment.h"
#include "ec2/ec2_instance_props.h"
#include "ec2/ec2_provider.h"
#include "virtual_platform/unified_virtual.h"
#include "virtual_platform/virtual_platform_factory.h"

class cloud_account_mng_c;
struct p2v_platform_info_s;
namespace p2v {
struct host_ha_info_s;
struct adapter_info;
}  // namespace p2v

// The provider's volume and snapshot documents as the repository reads them:
// the volume (the first without an id or with that id, case ignored) and the
// snapshot of that id with a status; false when there is none.
bool ec2_read_volume_state(const std::string& reply, const std::string& volume_id, std::string* state,
                           std::string* instance);
bool ec2_read_snapshot_state(const std::string& reply, const std::string& snapshot_id, std::string* state,
                             uint32_t* size_gib);

struct ec2_repository_env_s {
  cloud_account_mng_c& accounts;
  ec2_instance_attachment_mng_c& book;
  // Null: an ec2_vm_provider_c over the accounts.
  std::unique_ptr<cloud_provider_c> provider;
};

class ec2_repository_c {
 public:
  static constexpr const char* default_region = "us-east-1";
  static constexpr const char* internal_error = "Server.InternalError: Internal error on launch";
  static constexpr uint64_t retry_window_s = 60;
  static constexpr int launch_attempts = 2;
  static constexpr int start_attempts = 3;
  static constexpr int64_t poll_ms = 3000;
  static constexpr int64_t wait_limit_s = 1800;
  static constexpr int64_t report_every_s = 120;
  static constexpr int state_read_retries = 5;

  ec2_repository_c(const virtual_platform_conn_s& conn, ec2_repository_env_s env);
  virtual ~ec2_repository_c();
  ec2_repository_c(const ec2_repository_c&) = delete;
  ec2_repository_c& operator=(const ec2_repository_c&) = delete;

  // The new instance's id, left stopped; empty with last_error on failure.
  std::string create_instance(const std::string& launch_document);
  bool start_instance(const std::string& instance_id);
  bool stop_instance(const std::string& instance_id, bool wait, bool force = false);
  bool _delete_instance(const std::string& instance_id);
  bool _monitor_instance_status(const std::string& instance_id, std::string* state, std::string* reason);
  bool _get_instance_state(const std::string& instance_id, std::string* state, bool trace,
                           std::vector<block_device_s>* devices = nullptr, std::string* reason = nullptr);
  bool is_instance_running(const std::string& instance_id);
  bool is_instance_stopped(const std::string& instance_id);
  bool get_live_instance_state(const std::string& instance_id, std::u16string* state);
  // Null on failure (error out: the provider's message).
  std::unique_ptr<ec2_instance_props_s> _create_host_inst_props(const std::string& instance_id,
                                                                std::string* error = nullptr);
  bool rename(const std::string& object_id, const std::string& name);
  bool create_tag(const std::string& object_id, const std::string& key, const std::string& value);
  // How many more volumes the appliance instance can take.
  uint32_t get_free_volume_num();

  // EBS volumes (src/ec2_repository_volumes.cpp). The new volume's id, or
  // empty with last_error.
  std::string create_volume(uint32_t size_gib, const std::string* snapshot_id, bool no_encryption);
  // Never the appliance's root volume.
  bool remove_volume(const std::string& volume_id);
  bool attach_volume(const std::string& instance_id, const std::string& volume_id);
  bool _attach_volume(const std::string& instance_id, const std::string& volume_id);
  bool _attach_volume(const std::string& instance_id, const std::string& volume_id, std::string* error_code);
  bool _check_volume_status_from_instance(const std::string& instance_id, const std::string& volume_id);
  bool detach_volume(const std::string& instance_id, const std::string& volume_id);
  bool _detach_volume(const std::string& instance_id, const std::string& volume_id, bool forced);
  bool _get_volume_state(const std::string& volume_id, std::string* state, std::string* instance = nullptr);
  std::vector<std::u16string> disk_images(const std::string& instance_id);
  bool is_disk_attached(const std::string& instance_id, const std::string& volume_id);
  bool _poll_volume_state(const std::string& volume_id, const std::string& state, int64_t seconds, bool* changed,
                          std::string* new_state = nullptr);
  bool _get_snapshot_state(const std::string& snapshot_id, std::string* state, std::string* error = nullptr,
                           uint32_t* size_gib = nullptr);

  // Removal (src/ec2_repository_volumes.cpp): stopped (forced), its volumes
  // detached, terminated; an ended instance needs nothing.
  bool destroy_instance(const std::string& instance_id);
  bool if_instance_exist(const std::string& instance_id);
  bool _if_instance_exist(const std::string& instance_id);
  bool _poll_instance_state(const std::string& instance_id, const std::string& expected);
  static constexpr int64_t instance_poll_limit_s = 300;

  // EBS snapshots (src/ec2_repository_snapshots.cpp). The id is delivered
  // whenever EC2 made the snapshot, also when it then fails.
  bool create_snapshot(const std::string& volume_id, const std::string& description, std::string* snapshot_id);
  bool _poll_snapshot_state(const std::string& snapshot_id);
  bool delete_snapshot(const std::string& snapshot_id);
  // Ids joined by ","; false when any deletion failed (all are tried).
  bool destroy_snapshot(const std::string& snapshot_ids, bool keep_volumes);
  bool if_p2v_disk_exist(const std::string& disk_name);
  bool validate_snapshot(const std::u16string& snapshot_ids, std::u16string* error, bool* completed = nullptr);
  static constexpr int64_t snapshot_brief_wait_s = 10;

  static constexpr uint32_t largest_volume_gib = 16384;
  static constexpr int attach_attempts = 3;
  static constexpr int detach_attempts = 3;
  static constexpr int64_t confirm_limit_s = 300;

  // The replica's drivers (src/ec2_repository_replica.cpp): saved from the
  // mounted initial disks of a new instance, injected into the replica's
  // offline system (IR00608).
  bool save_driver_info(const virtualization::vm_init_info_s& info);
  bool ec2_driver_inject(const virtualization::vm_update_request_s& request);
  // 32-bit systems from Vista on fall back to 2008, desktops take their server.
  static int32_t _adjust_os_type(int32_t os, bool is_x86);

  // Launch parameters and checks of a replica instance.
  bool get_instance_params(const virtualization::vm_create_params_s& params, std::string* document);
  bool _get_recovery_instance_ami(const virtualization::vm_create_params_s& params, std::string* ami);
  bool _is_ami_validate(const std::string& ami, const std::string& in_region);
  // Codes 1 to 3: the full check (which may terminate or repair the instance).
  bool is_vm_validate(const std::string& instance_id, int32_t func);
  bool _change_instance_type(const std::string& instance_id, const std::string& type);
  bool _change_instance_security_group(const std::string& instance_id, const std::string& group);
  // stop: the caller should not ask again.
  bool is_vm_alive(const std::string& instance_id, bool* stop);
  // Subnet id -> CIDR block; with the zone filter only the appliance's zone.
  bool get_virtual_network_list(std::map<std::string, std::string>* subnets, bool zone_filter, std::string* error);
  // Untouched (true) with skip or without a host.
  bool host_ha_info(p2v::host_ha_info_s& info, std::string* error, const p2v_platform_info_s* host, bool skip);
  bool _get_host_network_list(std::vector<p2v::adapter_info>* list, std::string* error);

  // "instances" / "instance" with "id" (and "force" = "true" when forced).
  static std::string build_instance_request(const std::string& instance_id, bool force = false);
  static bool _get_instance_id(const std::string& reply, std::string* id);

  std::string own_instance_id, account_name, region, instance_type, subnet_id, dns_redirect_ip, object_name,
      volume_type;
  int32_t iops_ratio = 0;
  bool encryption = false;
  std::string security_group, private_ip;
  uint32_t scenario_number = 0;
  std::unique_ptr<ec2_instance_props_s> host_props;
  std::string data_folder;  // a host directory, home of the snapshot-volume mapping
  std::string last_error;

  cloud_provider_c& provider() { return *_provider; }
  ec2_instance_attachment_mng_c& book() { return _book; }

 private:
  void _notify(const char* id, const std::vector<std::string>& params);
  // The state after the pause, or false with the trace.
  bool _wait_after(const std::string& instance_id, int64_t pause_ms, std::string* state, std::string* reason);

  cloud_account_mng_c& _accounts;
  ec2_instance_attachment_mng_c& _book;
  std::unique_ptr<cloud_provider_c> _provider;
};
