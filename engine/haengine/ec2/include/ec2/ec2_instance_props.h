// One EC2 instance as the provider's describe-instances document gives it:
// its texts (empty when absent) and its block devices parsed from
// "dev=vol:status:time:flag,...".
//
//   ec2_instance_props_s p = ec2_instance_props_s::from_element(instance);
//   for (const block_device_s& d : p.block_devices) use(d.device, d.volume_id);
#pragma once
#include <string>
#include <vector>

class xml_item_c;

struct block_device_s {
  std::string device, volume_id, status;
  std::string attach_time;  // the beginning of the attach time, to its first ":"
  bool operator==(const block_device_s&) const = default;
};

// Entries whose value has two parts or fewer are left out; text order kept.
std::vector<block_device_s> parse_block_devices(const std::string& text);

struct ec2_instance_props_s {
  std::string id, ami_id, zone, vpc_id, subnet_id, block_devices_text, ip, state, type, state_reason;
  std::string security_group;    // the group ids, "sg-1,sg-2" (not their names)
  std::string root_device_name;  // as EC2 reports it: "/dev/sda1", "/dev/xvda", ...
  std::vector<block_device_s> block_devices;

  static ec2_instance_props_s from_element(const xml_item_c* instance);
};
