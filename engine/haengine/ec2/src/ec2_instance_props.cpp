// The instance record from a describe-instances element.
#include "ec2/ec2_instance_props.h"

#include "utl/xml_item.h"

std::vector<block_device_s> parse_block_devices(const std::string& text) {
  std::vector<block_device_s> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    at = end + 1;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::vector<std::string> parts;
    for (size_t p = eq + 1;;) {
      const size_t colon = entry.find(':', p);
      parts.push_back(entry.substr(p, colon == std::string::npos ? std::string::npos : colon - p));
      if (colon == std::string::npos) break;
      p = colon + 1;
    }
    if (parts.size() <= 2) continue;
    out.push_back({entry.substr(0, eq), parts[0], parts[1], parts[2]});
  }
  return out;
}

ec2_instance_props_s ec2_instance_props_s::from_element(const xml_item_c* e) {
  ec2_instance_props_s p;
  if (!e) return p;
  auto text = [&](const char* name) {
    const char* t = e->attribute_text(name);
    return std::string(t ? t : "");
  };
  p.id = text("id");
  p.ami_id = text("ami_id");
  p.zone = text("zone");
  p.vpc_id = text("vpc_id");
  p.subnet_id = text("subnet_id");
  p.block_devices_text = text("block_devices");
  p.ip = text("ip");
  p.state = text("state");
  p.type = text("type");
  p.state_reason = text("state_reason");
  p.security_group = text("security_group_id");
  p.root_device_name = text("root_device_name");
  p.block_devices = parse_block_devices(p.block_devices_text);
  return p;
}
