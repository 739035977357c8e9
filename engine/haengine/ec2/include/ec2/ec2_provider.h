// The cloud provider: forty operations on one cloud account's instances,
// images, volumes, snapshots, tags, key pairs, networks and metrics. The EC2
// provider looks its account up afresh for every operation, builds the
// request settings, calls the REST client and adds its follow-ups (waits for
// a volume's state on the clock, ended instances dropped, a new instance
// named, subnets merged into their VPCs, a Windows password decrypted).
//
//   ec2_vm_provider_c p(cloud_account_mng_c::get_instance());
//   p.init({"acct", "", 30, true});
//   ec2_rest_result_s r;
//   if (p.get_instances("", &r) == 0) use(r.output);   // without ended instances
#pragma once
#include <cstdint>
#include <string>

#include "ec2/ec2_rest_api.h"

class cloud_account_mng_c;

struct cloud_provider_setup_s {
  std::string account_id;
  std::string region;         // overrides the account's; empty: the account's
  uint64_t retry_window = 0;  // seconds
  bool direct_first = false;
};

// 0 for "AmazonEC2" (exactly), 1 for any other name.
int get_cloud_provider_type(const char* name);
const char* get_cloud_provider_name();

class cloud_provider_c {
 public:
  virtual ~cloud_provider_c() = default;
  virtual void init(const cloud_provider_setup_s& setup) = 0;
  virtual int get_instances(const char* request, ec2_rest_result_s* result) = 0;
  virtual int get_instance_status(const char* request, ec2_rest_result_s* result) = 0;
  virtual int describe_keypairs(ec2_rest_result_s* result) = 0;
  virtual int describe_security_groups(ec2_rest_result_s* result) = 0;
  virtual int describe_availability_zones(ec2_rest_result_s* result) = 0;
  virtual int get_instance_types(std::string* output) = 0;
  virtual int describe_images(const char* request, ec2_rest_result_s* result) = 0;
  virtual int describe_snapshots(const char* request, ec2_rest_result_s* result) = 0;
  virtual int describe_volumes(const char* request, ec2_rest_result_s* result) = 0;
  virtual int describe_placement_groups(ec2_rest_result_s* result) = 0;
  virtual int describe_elastic_IPs(ec2_rest_result_s* result) = 0;
  virtual int describe_regions(ec2_rest_result_s* result) = 0;
  virtual int describe_tags(const char* request, ec2_rest_result_s* result) = 0;
  virtual int get_metric_statistics(const char* request, ec2_rest_result_s* result) = 0;
  virtual int list_metrics(ec2_rest_result_s* result) = 0;
  virtual int launch_instance(const char* request, ec2_rest_result_s* result) = 0;
  virtual int reboot_instance(const char* request, ec2_rest_result_s* result) = 0;
  virtual int start_instance(const char* request, ec2_rest_result_s* result) = 0;
  virtual int stop_instance(const char* request, ec2_rest_result_s* result) = 0;
  virtual int terminate_instance(const char* request, ec2_rest_result_s* result) = 0;
  virtual int monitor_instance(const char* request, ec2_rest_result_s* result) = 0;
  virtual int create_tag(const char* request, ec2_rest_result_s* result) = 0;
  virtual int change_instance_attr(const char* request, ec2_rest_result_s* result) = 0;
  virtual int get_vpc_and_subnets(ec2_rest_result_s* result) = 0;
  virtual int describe_vpc(ec2_rest_result_s* result) = 0;
  virtual int describe_subnets(ec2_rest_result_s* result) = 0;
  virtual int get_password_data(const char* request, ec2_rest_result_s* result) = 0;
  virtual int get_password(const char* request, ec2_rest_result_s* result) = 0;
  virtual int get_owner_id(ec2_rest_result_s* result) = 0;
  virtual int create_keypair(const char* request, ec2_rest_result_s* result) = 0;
  virtual int create_volume(const char* request, ec2_rest_result_s* result) = 0;
  virtual int delete_volume(const char* request, ec2_rest_result_s* result) = 0;
  virtual int attach_volume(const char* request, ec2_rest_result_s* result) = 0;
  virtual int detach_volume(const char* request, ec2_rest_result_s* result) = 0;
  virtual int create_snapshot(const char* request, ec2_rest_result_s* result) = 0;
  virtual int delete_snapshot(const char* request, ec2_rest_result_s* result) = 0;
  virtual int modify_snapshot_attribute(const char* request, ec2_rest_result_s* result) = 0;
  virtual int describe_snapshot_attribute(const char* request, ec2_rest_result_s* result) = 0;
};

class ec2_vm_provider_c : public cloud_provider_c {
 public:
  static constexpr int64_t volume_wait_s = 240;
  static constexpr int64_t snapshot_wait_s = 900;

  explicit ec2_vm_provider_c(cloud_account_mng_c& manager) : _manager(manager) {}
  // Over this account rather than the manager's of its id (an account being
  // checked before it is stored); the manager still gives proxy and endpoint.
  ec2_vm_provider_c(cloud_account_mng_c& manager, const cloud_account_s& account)
      : _manager(manager), _given(true), _account(account) {}
  void init(const cloud_provider_setup_s& setup) override;
  int get_instances(const char* request, ec2_rest_result_s* result) override;
  int get_instance_status(const char* request, ec2_rest_result_s* result) override;
  int describe_keypairs(ec2_rest_result_s* result) override;
  int describe_security_groups(ec2_rest_result_s* result) override;
  int describe_availability_zones(ec2_rest_result_s* result) override;
  int get_instance_types(std::string* output) override;
  int describe_images(const char* request, ec2_rest_result_s* result) override;
  int describe_snapshots(const char* request, ec2_rest_result_s* result) override;
  int describe_volumes(const char* request, ec2_rest_result_s* result) override;
  int describe_placement_groups(ec2_rest_result_s* result) override;
  int describe_elastic_IPs(ec2_rest_result_s* result) override;
  int describe_regions(ec2_rest_result_s* result) override;
  int describe_tags(const char* request, ec2_rest_result_s* result) override;
  int get_metric_statistics(const char* request, ec2_rest_result_s* result) override;
  int list_metrics(ec2_rest_result_s* result) override;
  int launch_instance(const char* request, ec2_rest_result_s* result) override;
  int reboot_instance(const char* request, ec2_rest_result_s* result) override;
  int start_instance(const char* request, ec2_rest_result_s* result) override;
  int stop_instance(const char* request, ec2_rest_result_s* result) override;
  int terminate_instance(const char* request, ec2_rest_result_s* result) override;
  int monitor_instance(const char* request, ec2_rest_result_s* result) override;
  int create_tag(const char* request, ec2_rest_result_s* result) override;
  int change_instance_attr(const char* request, ec2_rest_result_s* result) override;
  int get_vpc_and_subnets(ec2_rest_result_s* result) override;
  int describe_vpc(ec2_rest_result_s* result) override;
  int describe_subnets(ec2_rest_result_s* result) override;
  int get_password_data(const char* request, ec2_rest_result_s* result) override;
  int get_password(const char* request, ec2_rest_result_s* result) override;
  int get_owner_id(ec2_rest_result_s* result) override;
  int create_keypair(const char* request, ec2_rest_result_s* result) override;
  int create_volume(const char* request, ec2_rest_result_s* result) override;
  int delete_volume(const char* request, ec2_rest_result_s* result) override;
  int attach_volume(const char* request, ec2_rest_result_s* result) override;
  int detach_volume(const char* request, ec2_rest_result_s* result) override;
  int create_snapshot(const char* request, ec2_rest_result_s* result) override;
  int delete_snapshot(const char* request, ec2_rest_result_s* result) override;
  int modify_snapshot_attribute(const char* request, ec2_rest_result_s* result) override;
  int describe_snapshot_attribute(const char* request, ec2_rest_result_s* result) override;

 private:
  using call_f = int (*)(ec2_rest_client_c& client, const char* request, ec2_rest_result_s* result);
  // The account's settings adjusted, one client, f; -1 with ER04899 for no account.
  template <class F>
  int _with_client(int kind, ec2_rest_result_s* result, F&& f);
  bool _get_cloud_account(cloud_account_s* account, ec2_rest_result_s* result);
  void _setup_request(ec2_rest_context_s* settings);
  int _wait_volume_status(ec2_rest_client_c& client, const std::string& request, const char* state,
                          ec2_rest_result_s* result);
  int _wait_snapshot_status(ec2_rest_client_c& client, const std::string& request, const char* state,
                            ec2_rest_result_s* result);

  cloud_account_mng_c& _manager;
  bool _given = false;
  cloud_account_s _account;
  std::string _account_id;
  std::string _region;
  uint64_t _retry_window = 0;
  bool _direct_first = false;
};
