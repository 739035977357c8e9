// The request documents into query parameters, and the table of operations.
#include "ec2/ec2_rest_api.h"

#include <cctype>
#include <cstring>

#include "ec2/ec2_rest_common.h"
#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/value.h"
#include "utl/xml_document.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace ec2_request_n {

using client_c = ec2_rest_client_c;

void trace_unreadable(const char* text) {
  ZKTR_ENTRY("ec2_rest_client_c::load_request");
  ZKTR_PRINT(TR_ERROR, "Fail to load XML data from string %s\n", ec2_redact_secrets(text ? text : "").c_str());
}

bool is_element(const xml_item_c* e, const char* name) { return std::strcmp(e->name() ? e->name() : "", name) == 0; }

// Every attribute of the subtree within the value bound (iteratively: the
// reader's depth bound is deep enough to matter for a stack).
bool values_bounded(xml_tree_c& tree) {
  for (xml_item_c* e = tree.root(); e; e = tree.next_in_subtree(e, false))
    for (size_t i = 0; i < e->attribute_count(); ++i) {
      const char* t = e->attribute_at(i)->as_text();
      if (t && std::strlen(t) > client_c::max_value) return false;
    }
  return true;
}

// The request text as a tree with a root; false (traced) when it is none.
bool load_request(const char* text, xml_tree_c* tree) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  xml_document_c* document = xml_tree_n::new_document();
  xml_tree_n::set_quote_on_failure(*document, false);  // a request may carry a private key
  const bool ok = xml_tree_n::load_document(*document, text, false, std::strncmp(p, "<?xml", 5) == 0, true);
  if (ok) tree->from_document(*document);
  xml_tree_n::delete_document(document);
  if (!ok || !tree->root()) {
    trace_unreadable(text);
    return false;
  }
  if (!values_bounded(*tree)) {
    ZKTR_ENTRY("ec2_rest_client_c::load_request");
    ZKTR_PRINT(TR_ERROR, "A value of the EC2 request is longer than %zu bytes.\n", client_c::max_value);
    return false;
  }
  return true;
}

bool empty(const char* text) { return !text || !*text; }

// The first element of that name depth-first from the root, the root included.
xml_item_c* find_element(xml_tree_c& tree, const char* name) {
  for (xml_item_c* e = tree.root(); e; e = tree.next_in_subtree(e, false))
    if (is_element(e, name)) return e;
  return nullptr;
}

const char* request_attr(const xml_item_c* e, const char* name) { return e ? e->attribute_text(name) : nullptr; }

bool lower_equals(const char* text, const char* lower) {
  if (!text) return false;
  for (; *text && *lower; ++text, ++lower)
    if (std::tolower(static_cast<unsigned char>(*text)) != *lower) return false;
  return !*text && !*lower;
}

// Numbered parameters "base.1", "base.2", ... without gaps, at most max_entries.
class numbered_c {
 public:
  numbered_c(const char* base, ec2_parameters_t* list) : _base(base), _list(list) {}
  bool add(const char* value) {
    if (_count == client_c::max_entries) {
      ZKTR_ENTRY("ec2_rest_client_c::numbered");
      ZKTR_PRINT(TR_ERROR, "The EC2 request lists more than %zu %s values.\n", client_c::max_entries, _base);
      return false;
    }
    _list->emplace_back(std::string(_base) + "." + std::to_string(++_count), value);
    return true;
  }

 private:
  const char* _base;
  ec2_parameters_t* _list;
  size_t _count = 0;
};

void append_pair(ec2_parameters_t* list, const char* name, const char* value) { list->emplace_back(name, value); }

// The instance-list family, with "Force" after each instance for stop.
int instance_list(const char* action, bool with_force, const char* text, ec2_parameters_t* list) {
  append_pair(list, "Action", action);
  if (empty(text)) return 0;
  xml_tree_c tree;
  if (!load_request(text, &tree)) return -1;
  xml_item_c* instances = find_element(tree, "instances");
  numbered_c ids("InstanceId", list);
  size_t forces = 0;
  for (xml_item_c* c = instances ? instances->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
    if (!is_element(c, "instance")) continue;
    if (const char* id = request_attr(c, "id"); id && !ids.add(id)) return -1;
    if (const char* force = request_attr(c, "force"); with_force && force) {
      if (++forces > client_c::max_entries) return -1;
      append_pair(list, "Force", force);
    }
  }
  return 0;
}

int action_only(const char* action, ec2_parameters_t* list) {
  append_pair(list, "Action", action);
  return 0;
}

struct root_attr_s {
  const char* attribute;
  const char* parameter;
  bool non_empty_only = false;
};

// The root-attribute family: each attribute present, in the table's order.
template <size_t N>
int root_attributes(const char* action, const root_attr_s (&table)[N], const char* text, ec2_parameters_t* list) {
  append_pair(list, "Action", action);
  if (empty(text)) return 0;
  xml_tree_c tree;
  if (!load_request(text, &tree)) return -1;
  for (const root_attr_s& row : table) {
    const char* v = request_attr(tree.root(), row.attribute);
    if (v && (!row.non_empty_only || *v)) append_pair(list, row.parameter, v);
  }
  return 0;
}

}  // namespace ec2_request_n

using namespace ec2_request_n;

int client_c::_convert_parameters_describe_instances(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_describe_instances");
  return instance_list("DescribeInstances", false, text, list);
}
int client_c::_convert_parameters_describe_instance_status(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_describe_instance_status");
  return instance_list("DescribeInstanceStatus", false, text, list);
}
int client_c::_convert_parameters_start_instance(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_start_instance");
  return instance_list("StartInstances", false, text, list);
}
int client_c::_convert_parameters_reboot_instance(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_reboot_instance");
  return instance_list("RebootInstances", false, text, list);
}
int client_c::_convert_parameters_stop_instance(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_stop_instance");
  return instance_list("StopInstances", true, text, list);
}
int client_c::_convert_parameters_terminate_instance(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_terminate_instance");
  return instance_list("TerminateInstances", false, text, list);
}

int client_c::_convert_parameters_describe_keypairs(const char*, ec2_parameters_t* list) {
  return action_only("DescribeKeyPairs", list);
}
int client_c::_convert_parameters_describe_security_groups(const char*, ec2_parameters_t* list) {
  return action_only("DescribeSecurityGroups", list);
}
int client_c::_convert_parameters_get_owner_id(const char* text, ec2_parameters_t* list) {
  return _convert_parameters_describe_security_groups(text, list);
}
int client_c::_convert_parameters_describe_availability_zones(const char*, ec2_parameters_t* list) {
  return action_only("DescribeAvailabilityZones", list);
}
int client_c::_convert_parameters_describe_placement_groups(const char*, ec2_parameters_t* list) {
  return action_only("DescribePlacementGroups", list);
}
int client_c::_convert_parameters_describe_elastic_IPs(const char*, ec2_parameters_t* list) {
  return action_only("DescribeAddresses", list);
}
int client_c::_convert_parameters_describe_load_balancers(const char*, ec2_parameters_t* list) {
  return action_only("DescribeLoadBalancers", list);
}
int client_c::_convert_parameters_describe_regions(const char*, ec2_parameters_t* list) {
  return action_only("DescribeRegions", list);
}
int client_c::_convert_parameters_describe_tags(const char*, ec2_parameters_t* list) {
  return action_only("DescribeTags", list);
}
int client_c::_convert_parameters_list_metrics(const char*, ec2_parameters_t* list) {
  return action_only("ListMetrics", list);
}
int client_c::_convert_parameters_describe_vpc(const char*, ec2_parameters_t* list) {
  return action_only("DescribeVpcs", list);
}

int client_c::_convert_parameters_describe_volumes(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_describe_volumes");
  static const root_attr_s table[] = {{"id", "VolumeId.1"}};
  return root_attributes("DescribeVolumes", table, text, list);
}
int client_c::_convert_parameters_delete_volume(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_delete_volume");
  static const root_attr_s table[] = {{"id", "VolumeId"}};
  return root_attributes("DeleteVolume", table, text, list);
}
int client_c::_convert_parameters_create_volume(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_create_volume");
  static const root_attr_s table[] = {{"volume_size", "Size"},   {"snapshot_id", "SnapshotId"},
                                      {"zone", "AvailabilityZone"}, {"volume_type", "VolumeType"},
                                      {"volume_iops", "Iops"},   {"volume_encrypted", "Encrypted"}};
  return root_attributes("CreateVolume", table, text, list);
}
int client_c::_convert_parameters_attach_volume(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_attach_volume");
  static const root_attr_s table[] = {{"id", "VolumeId"}, {"instance_id", "InstanceId"}, {"device", "Device"}};
  return root_attributes("AttachVolume", table, text, list);
}
int client_c::_convert_parameters_detach_volume(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_detach_volume");
  static const root_attr_s table[] = {
      {"id", "VolumeId"}, {"instance_id", "InstanceId"}, {"device", "Device"}, {"force", "Force"}};
  return root_attributes("DetachVolume", table, text, list);
}
int client_c::_convert_parameters_describe_snapshots(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_describe_snapshots");
  append_pair(list, "Action", "DescribeSnapshots");
  append_pair(list, "Owner", "self");
  if (empty(text)) return 0;
  xml_tree_c tree;
  if (!load_request(text, &tree)) return -1;
  if (const char* id = request_attr(tree.root(), "id")) append_pair(list, "SnapshotId.1", id);
  return 0;
}
int client_c::_convert_parameters_delete_snapshot(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_delete_snapshot");
  static const root_attr_s table[] = {{"id", "SnapshotId"}};
  return root_attributes("DeleteSnapshot", table, text, list);
}
int client_c::_convert_parameters_create_snapshot(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_create_snapshot");
  static const root_attr_s table[] = {{"volume_id", "VolumeId"}, {"description", "Description", true}};
  return root_attributes("CreateSnapshot", table, text, list);
}
int client_c::_convert_parameters_modify_snapshot_attribute(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_modify_snapshot_attribute");
  static const root_attr_s table[] = {
      {"id", "SnapshotId"}, {"attribute", "Attribute"}, {"operation_type", "OperationType"}};
  return root_attributes("ModifySnapshotAttribute", table, text, list);
}
int client_c::_convert_parameters_describe_snapshot_attribute(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_describe_snapshot_attribute");
  static const root_attr_s table[] = {{"id", "SnapshotId"}, {"attribute", "Attribute"}};
  return root_attributes("DescribeSnapshotAttribute", table, text, list);
}
int client_c::_convert_parameters_create_keypair(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_create_keypair");
  static const root_attr_s table[] = {{"name", "KeyName"}};
  return root_attributes("CreateKeyPair", table, text, list);
}

int client_c::_convert_get_metric_statistics(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_get_metric_statistics");
  append_pair(list, "Action", "GetMetricStatistics");
  if (empty(text)) return 0;
  xml_tree_c tree;
  if (!load_request(text, &tree)) return -1;
  const xml_item_c* root = tree.root();
  if (const char* v = request_attr(root, "period")) append_pair(list, "Period", v);
  if (const char* v = request_attr(root, "statistic")) append_pair(list, "Statistics.member.1", v);
  uint32_t hours = 0;
  if (root->read_attribute("time_range", hours, &value_c::as_ulong)) {
    // One reading of the clock: both ends fall in the same second.
    const int64_t now = plat::clock().wall_ms();
    append_pair(list, "StartTime", ec2_iso8601_at(now - int64_t(hours) * 3'600'000).c_str());
    append_pair(list, "EndTime", ec2_iso8601_at(now).c_str());
  }
  if (const char* v = request_attr(root, "measure_name")) append_pair(list, "MetricName", v);
  if (const char* v = request_attr(root, "name_space")) append_pair(list, "Namespace", v);
  if (const char* v = request_attr(root, "instance_id")) {
    append_pair(list, "Dimensions.member.1.Name", "InstanceId");
    append_pair(list, "Dimensions.member.1.Value", v);
  }
  return 0;
}

int client_c::_convert_parameters_launch_instance(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_launch_instance");
  ZKTR_PRINT(TR_DEBUG, "Launch instance input string %s\n", ec2_redact_secrets(text ? text : "").c_str());
  append_pair(list, "Action", "RunInstances");
  append_pair(list, "MinCount", "1");
  if (empty(text)) return 0;
  xml_tree_c tree;
  if (!load_request(text, &tree)) return -1;
  xml_item_c* instances = find_element(tree, "instances");
  xml_item_c* first = instances ? instances->first_child_item() : nullptr;
  while (first && !is_element(first, "instance")) first = first->next_sibling_item();
  if (!first) return 0;
  const char* ami = request_attr(first, "ami_id");
  if (!ami) return -1;
  append_pair(list, "ImageId", ami);
  const char* count = request_attr(first, "launch_count");
  append_pair(list, "MaxCount", count ? count : "1");
  struct row_s {
    const char* attribute;
    const char* parameter;
    bool non_empty_only;
  };
  static const row_s before[] = {{"subnet_id", "SubnetId", true},
                                 {"type", "InstanceType", false},
                                 {"zone", "Placement.AvailabilityZone", false},
                                 {"key_pair", "KeyName", true},
                                 {"private_ip", "PrivateIpAddress", true},
                                 {"security_group", "SecurityGroupId.1", true}};
  static const row_s after[] = {{"kernel_id", "KernelId", true}, {"ram_disk_id", "RamdiskId", true}};
  auto rows = [&](const auto& table) {
    for (const row_s& row : table) {
      const char* v = request_attr(first, row.attribute);
      if (v && (!row.non_empty_only || *v)) append_pair(list, row.parameter, v);
    }
  };
  rows(before);
  if (lower_equals(request_attr(first, "monitoring"), "true")) append_pair(list, "Monitoring.Enabled", "true");
  rows(after);
  return 0;
}

int client_c::_convert_parameters_monitor_instance(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_monitor_instance");
  if (empty(text)) return 0;
  xml_tree_c tree;
  if (!load_request(text, &tree)) return -1;
  xml_item_c* instances = find_element(tree, "instances");
  std::string id;
  bool on = false;
  for (xml_item_c* c = instances ? instances->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
    if (!is_element(c, "instance")) continue;
    const char* v = request_attr(c, "id");
    if (!v) return -1;
    id = v;
    on = lower_equals(request_attr(c, "monitoring"), "true");
    break;
  }
  append_pair(list, "Action", on ? "MonitorInstances" : "UnmonitorInstances");
  append_pair(list, "InstanceId.1", id.c_str());
  return 0;
}

int client_c::_convert_describe_images_parameters(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_describe_images_parameters");
  append_pair(list, "Action", "DescribeImages");
  if (empty(text)) return 0;
  xml_tree_c tree;
  if (!load_request(text, &tree)) return -1;
  xml_item_c* images = find_element(tree, "images");
  numbered_c ids("ImageId", list);
  size_t owners = 0;
  for (xml_item_c* c = images ? images->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
    if (!is_element(c, "image")) continue;
    if (const char* ami = request_attr(c, "ami_id")) {
      if (!ids.add(ami)) return -1;
    } else if (const char* owner = request_attr(c, "owner")) {
      if (++owners > max_entries) return -1;
      append_pair(list, "Owner", owner);
    }
  }
  return 0;
}

int client_c::_convert_parameters_get_password_data(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_get_password_data");
  append_pair(list, "Action", "GetPasswordData");
  if (empty(text)) return 0;
  xml_tree_c tree;
  if (!load_request(text, &tree)) return -1;
  xml_item_c* resource = find_element(tree, "password_resource");
  for (xml_item_c* c = resource ? resource->first_child_item() : nullptr; c; c = c->next_sibling_item())
    if (const char* id = request_attr(c, "id")) {
      append_pair(list, "InstanceId", id);
      break;
    }
  return 0;
}

int client_c::_convert_parameters_describe_subnets(const char* text, ec2_parameters_t* list) {
  append_pair(list, "Action", "DescribeSubnets");
  if (empty(text)) return 0;
  if (std::strlen(text) > max_value) {
    ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_describe_subnets");
    ZKTR_PRINT(TR_ERROR, "A value of the EC2 request is longer than %zu bytes.\n", max_value);
    return -1;
  }
  append_pair(list, "Filter.1.Name", "vpcId");
  append_pair(list, "Filter.1.Value.1", text);
  return 0;
}

int client_c::_convert_parameters_create_tag(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_create_tag");
  append_pair(list, "Action", "CreateTags");
  if (empty(text)) {
    ZKTR_PRINT(TR_ERROR, "Tag key and value is not provided in request message %s\n", text ? text : "");
    return -1;
  }
  xml_tree_c tree;
  if (!load_request(text, &tree)) return -1;
  static const root_attr_s table[] = {{"id", "ResourceId.1"}, {"tag_key", "Tag.1.Key"}, {"tag_value", "Tag.1.Value"}};
  for (const root_attr_s& row : table) {
    const char* v = request_attr(tree.root(), row.attribute);
    if (!v) return -1;
    append_pair(list, row.parameter, v);
  }
  return 0;
}

int client_c::_convert_parameters_change_instance_attr(const char* text, ec2_parameters_t* list) {
  ZKTR_ENTRY("ec2_rest_client_c::_convert_parameters_change_instance_attr");
  append_pair(list, "Action", "ModifyInstanceAttribute");
  if (empty(text)) {
    ZKTR_PRINT(TR_ERROR, "Instance ID is not provided in request message %s\n", text ? text : "");
    return -1;
  }
  xml_tree_c tree;
  if (!load_request(text, &tree)) return -1;
  const xml_item_c* root = tree.root();
  const char* id = request_attr(root, "instance_id");
  if (!id) return -1;
  append_pair(list, "InstanceId", id);
  if (const char* v = request_attr(root, "type")) append_pair(list, "InstanceType.Value", v);
  if (const char* v = request_attr(root, "security_group")) append_pair(list, "GroupId.1", v);
  return 0;
}

const client_c::operation_s client_c::_operations[36] = {
    {"describe_instances", _convert_parameters_describe_instances, _transform_parameters_describe_instances, true},
    {"describe_instance_status", _convert_parameters_describe_instance_status,
     _transform_parameters_describe_instance_status, true},
    {"describe_keypairs", _convert_parameters_describe_keypairs, _transform_parameters_describe_keypairs, true},
    {"describe_security_groups", _convert_parameters_describe_security_groups,
     _transform_parameters_describe_security_groups, true},
    {"describe_availability_zones", _convert_parameters_describe_availability_zones,
     _transform_parameters_describe_availability_zones, true},
    {"describe_images", _convert_describe_images_parameters, _transform_parameters_describe_images, true},
    {"describe_snapshots", _convert_parameters_describe_snapshots, _transform_parameters_describe_snapshots, true},
    {"describe_volumes", _convert_parameters_describe_volumes, _transform_parameters_describe_volumes, true},
    {"describe_placement_groups", _convert_parameters_describe_placement_groups,
     _transform_parameters_describe_placement_groups, true},
    {"describe_elastic_IPs", _convert_parameters_describe_elastic_IPs, _transform_parameters_describe_elastic_IPs,
     true},
    {"describe_load_balancers", _convert_parameters_describe_load_balancers,
     _transform_parameters_describe_load_balancers, true},
    {"describe_regions", _convert_parameters_describe_regions, _transform_parameters_describe_regions, true},
    {"describe_tags", _convert_parameters_describe_tags, nullptr, true},
    {"get_metric_statistics", _convert_get_metric_statistics, _transform_parameters_get_metric_statistics, true},
    {"list_metrics", _convert_parameters_list_metrics, _transform_parameters_list_metrics, true},
    {"launch_instance", _convert_parameters_launch_instance, _transform_parameters_launch_instance, false},
    {"start_instance", _convert_parameters_start_instance, _transform_parameters_instance_state_change, false},
    {"reboot_instance", _convert_parameters_reboot_instance, _transform_parameters_reboot_instance, false},
    {"stop_instance", _convert_parameters_stop_instance, _transform_parameters_instance_state_change, false},
    {"terminate_instance", _convert_parameters_terminate_instance, _transform_parameters_instance_state_change,
     false},
    {"monitor_instance", _convert_parameters_monitor_instance, _transform_parameters_monitor_instance, false},
    {"create_tag", _convert_parameters_create_tag, _transform_parameters_create_tag, false},
    {"change_instance_attr", _convert_parameters_change_instance_attr, _transform_parameters_change_instance_attr,
     false},
    {"describe_vpc", _convert_parameters_describe_vpc, _transform_parameters_describe_vpc, true},
    {"describe_subnets", _convert_parameters_describe_subnets, _transform_parameters_describe_subnets, true},
    {"get_password_data", _convert_parameters_get_password_data, _transform_parameters_get_password_data, true},
    {"get_owner_id", _convert_parameters_get_owner_id, _transform_parameters_get_owner_id, true},
    {"create_keypair", _convert_parameters_create_keypair, _transform_parameters_create_keypair, true},
    {"create_volume", _convert_parameters_create_volume, _transform_parameters_create_volume, false},
    {"delete_volume", _convert_parameters_delete_volume, _transform_parameters_delete_volume, false},
    {"attach_volume", _convert_parameters_attach_volume, _transform_parameters_attach_volume, false},
    {"detach_volume", _convert_parameters_detach_volume, _transform_parameters_attach_volume, false},
    {"create_snapshot", _convert_parameters_create_snapshot, _transform_parameters_create_snapshot, false},
    {"delete_snapshot", _convert_parameters_delete_snapshot, _transform_parameters_delete_snapshot, false},
    {"modify_snapshot_attribute", _convert_parameters_modify_snapshot_attribute,
     _transform_parameters_modify_snapshot_attribute, false},
    {"describe_snapshot_attribute", _convert_parameters_describe_snapshot_attribute,
     _transform_parameters_describe_snapshot_attribute, true},
};

const client_c::operation_s* client_c::_operation(const char* name) {
  for (const operation_s& o : _operations)
    if (name && std::strcmp(o.name, name) == 0) return &o;
  return nullptr;
}
