// The EC2 REST client's two translations, pure functions over texts: the
// engine's small request documents into the ordered parameter list of one
// EC2 or CloudWatch query-API "Action", and the services' answers into the
// engine's response documents ("instances", "volumes", "snapshots", ...).
//
//   <instances><instance id="i-1"/></instances>  -> Action=DescribeInstances, InstanceId.1=i-1
//   <DescribeVolumesResponse><volumeSet><item>...  -> <volumes count="1"><volume id="vol-1" .../></volumes>
//
// A conversion returns 0, or -1 for a request that cannot be sent (unreadable,
// a value over max_value bytes, a list over max_entries). A transformation
// writes the whole output text and returns 0; the acknowledgement checks
// return 0 only for a "return" of "true" and write nothing.
#pragma once
#include <cstddef>
#include <string>

#include "ec2/ec2_rest_core.h"

class xml_tree_c;

struct ec2_rest_result_s {
  std::string output;         // the response document
  std::string error_message;
  std::string error_code;     // EC2's code of a refused request
};

// One client for one operation of the provider, on the caller's thread: it
// converts, has the request core sign and send, repeats within the settings'
// retry window (a read also after an empty answer, four times a second apart)
// and transforms. 0 or a transformation's result, -1 with the reason in the
// result record.
//
//   ec2_rest_client_c client(settings);
//   ec2_rest_result_s r;
//   if (client.describe_volumes("<volume id=\"vol-1\"/>", &r) == 0) use(r.output);
class ec2_rest_client_c {
 public:
  explicit ec2_rest_client_c(const ec2_rest_context_s& settings) : _settings(settings) {}

  int describe_instances(const char* request, ec2_rest_result_s* result);
  int describe_instance_status(const char* request, ec2_rest_result_s* result);
  int describe_images(const char* request, ec2_rest_result_s* result);
  int describe_snapshots(const char* request, ec2_rest_result_s* result);
  int describe_volumes(const char* request, ec2_rest_result_s* result);
  int describe_load_balancers(const char* request, ec2_rest_result_s* result);
  int describe_tags(const char* request, ec2_rest_result_s* result);
  int get_metric_statistics(const char* request, ec2_rest_result_s* result);
  int launch_instance(const char* request, ec2_rest_result_s* result);
  int start_instance(const char* request, ec2_rest_result_s* result);
  int reboot_instance(const char* request, ec2_rest_result_s* result);
  int stop_instance(const char* request, ec2_rest_result_s* result);
  int terminate_instance(const char* request, ec2_rest_result_s* result);
  int monitor_instance(const char* request, ec2_rest_result_s* result);
  int create_tag(const char* request, ec2_rest_result_s* result);
  int change_instance_attr(const char* request, ec2_rest_result_s* result);
  int describe_subnets(const char* request, ec2_rest_result_s* result);
  int get_password_data(const char* request, ec2_rest_result_s* result);
  int create_keypair(const char* request, ec2_rest_result_s* result);
  int create_volume(const char* request, ec2_rest_result_s* result);
  int delete_volume(const char* request, ec2_rest_result_s* result);
  int attach_volume(const char* request, ec2_rest_result_s* result);
  int detach_volume(const char* request, ec2_rest_result_s* result);
  int create_snapshot(const char* request, ec2_rest_result_s* result);
  int delete_snapshot(const char* request, ec2_rest_result_s* result);
  int modify_snapshot_attribute(const char* request, ec2_rest_result_s* result);
  int describe_snapshot_attribute(const char* request, ec2_rest_result_s* result);
  int describe_keypairs(ec2_rest_result_s* result);
  int describe_security_groups(ec2_rest_result_s* result);
  int describe_availability_zones(ec2_rest_result_s* result);
  int describe_placement_groups(ec2_rest_result_s* result);
  int describe_elastic_IPs(ec2_rest_result_s* result);
  int describe_regions(ec2_rest_result_s* result);
  int list_metrics(ec2_rest_result_s* result);
  int describe_vpc(ec2_rest_result_s* result);
  int get_owner_id(ec2_rest_result_s* result);

  static constexpr size_t max_value = 64 * 1024;      // bytes of one request value
  static constexpr size_t max_entries = 1000;         // entries of one request list
  static constexpr size_t max_answer = 16u << 20;     // bytes of one answer

 private:
  friend class ec2_rest_api_access;  // the tests and fuzz targets

  using convert_f = int (*)(const char* text, ec2_parameters_t* list);
  using transform_f = int (*)(std::string* output, xml_tree_c& answer);
  struct operation_s {
    const char* name;  // "describe_instances"
    convert_f convert;
    transform_f transform;  // none for describe_tags
    bool read;              // an empty answer is asked again
  };
  static const operation_s _operations[36];
  static const operation_s* _operation(const char* name);

  int _call(const char* name, const char* request, ec2_rest_result_s* result);
  // 0 with the answer in reply; the request core's failure 1 to 5; -1 for a
  // refused request, an empty body (the empty-response flag set) or an
  // unreadable answer.
  int _handle_requests(const ec2_parameters_t& list, xml_tree_c* reply, std::string* error_code,
                       std::string* error_message);
  // The error document's codes and messages; the last code, "" for none.
  std::string _handle_errors(const std::string& body, std::string* error_code, std::string* error_message);

  const ec2_rest_context_s& _settings;
  bool _empty_response = false;

  // The answer body into answer, with the declaration put in front when the
  // body names none; false (traced without its secrets) when it cannot be read.
  static bool _load_answer(const std::string& body, xml_tree_c* answer);

  static int _convert_parameters_describe_instances(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_instance_status(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_keypairs(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_security_groups(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_get_owner_id(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_availability_zones(const char* text, ec2_parameters_t* list);
  static int _convert_describe_images_parameters(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_snapshots(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_volumes(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_placement_groups(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_elastic_IPs(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_load_balancers(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_regions(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_tags(const char* text, ec2_parameters_t* list);
  static int _convert_get_metric_statistics(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_list_metrics(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_launch_instance(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_start_instance(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_reboot_instance(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_stop_instance(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_terminate_instance(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_monitor_instance(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_create_tag(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_change_instance_attr(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_vpc(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_subnets(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_get_password_data(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_create_keypair(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_create_volume(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_delete_volume(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_attach_volume(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_detach_volume(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_create_snapshot(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_delete_snapshot(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_modify_snapshot_attribute(const char* text, ec2_parameters_t* list);
  static int _convert_parameters_describe_snapshot_attribute(const char* text, ec2_parameters_t* list);

  static int _transform_parameters_describe_instances(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_launch_instance(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_instance_status(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_instance_state_change(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_monitor_instance(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_images(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_keypairs(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_create_keypair(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_security_groups(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_get_owner_id(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_get_password_data(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_reboot_instance(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_create_tag(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_change_instance_attr(std::string* output, xml_tree_c& answer);

  static int _transform_parameters_describe_volumes(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_create_volume(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_delete_volume(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_attach_volume(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_snapshots(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_create_snapshot(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_delete_snapshot(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_modify_snapshot_attribute(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_snapshot_attribute(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_availability_zones(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_regions(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_placement_groups(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_elastic_IPs(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_load_balancers(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_vpc(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_describe_subnets(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_get_metric_statistics(std::string* output, xml_tree_c& answer);
  static int _transform_parameters_list_metrics(std::string* output, xml_tree_c& answer);
};
