// The services' answers into the engine's response documents. Answers are
// read by element name only (their namespaces are attributes, never read);
// every count is counted here, never taken from the answer.
#include <strings.h>

#include <cstring>
#include <functional>

#include "ec2/ec2_rest_api.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_document.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace ec2_answer_n {

using client_c = ec2_rest_client_c;

bool named(const xml_item_c* e, const char* name) { return std::strcmp(e->name() ? e->name() : "", name) == 0; }

const char* value(const xml_item_c* e) { return e && e->text() ? e->text() : ""; }

xml_item_c* child(const xml_item_c* e, const char* name) {
  for (xml_item_c* c = e ? e->first_child_item() : nullptr; c; c = c->next_sibling_item())
    if (named(c, name)) return c;
  return nullptr;
}

// Calls f for each child of e named name (every child for none).
template <class F>
void each(const xml_item_c* e, const char* name, F&& f) {
  for (xml_item_c* c = e ? e->first_child_item() : nullptr; c; c = c->next_sibling_item())
    if (!name || named(c, name)) f(c);
}

xml_item_c* append(xml_item_c* parent, const char* name) {
  auto* e = new xml_item_c(name);
  xml_tree_attach(e, parent);
  return e;
}

// The document being written: a new root, rendered with its declaration.
class document_c {
 public:
  explicit document_c(const char* root) : tree(new xml_item_c(root)) {}
  xml_item_c* root() const { return tree.root(); }
  int write(std::string* output) {
    utl_stream_c text;
    tree.save_to_stream(text, true);
    *output = text.c_str() ? text.c_str() : "";
    return 0;
  }
  xml_tree_c tree;
};

struct field_s {
  const char* ec2;
  const char* attribute;
  const char* unit = nullptr;  // put after the value
};

void set_field(xml_item_c* out, const field_s& f, const xml_item_c* c) {
  if (!f.unit) out->set_attribute(f.attribute, value(c));
  else out->set_attribute(f.attribute, (std::string(value(c)) + f.unit).c_str());
}

// The fields of the table among e's children set on out (the last one repeated wins).
template <size_t N>
void copy_fields(const xml_item_c* e, xml_item_c* out, const field_s (&table)[N]) {
  each(e, nullptr, [&](const xml_item_c* c) {
    for (const field_s& f : table)
      if (named(c, f.ec2)) set_field(out, f, c);
  });
}

// For each root child named set, each of its "item" children as a record of
// the table; "count" after each set when counted.
template <size_t N>
int records(xml_tree_c& answer, std::string* output, const char* root, const char* set, const char* record,
            const field_s (&table)[N], bool counted,
            const std::function<void(const xml_item_c*, xml_item_c*)>& more = nullptr) {
  document_c doc(root);
  unsigned count = 0;
  each(answer.root(), set, [&](const xml_item_c* s) {
    each(s, "item", [&](const xml_item_c* item) {
      xml_item_c* r = new xml_item_c(record);
      copy_fields(item, r, table);
      if (more) more(item, r);
      xml_tree_attach(r, doc.root());
      ++count;
    });
    if (counted) doc.root()->set_attribute("count", count);
  });
  return doc.write(output);
}

// The root's own attributes from the answer root's children.
template <size_t N>
int single(xml_tree_c& answer, std::string* output, const char* root, const field_s (&table)[N]) {
  document_c doc(root);
  if (answer.root()) copy_fields(answer.root(), doc.root(), table);
  return doc.write(output);
}

bool equals_nocase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// One "instance" per "item" of an instancesSet; the counters when given.
void instances_set(xml_item_c* root, unsigned* count, unsigned* running, const xml_item_c* set,
                   const std::string& reservation, const std::string& owner) {
  static const field_s plain[] = {{"instanceId", "id"},
                                  {"imageId", "ami_id"},
                                  {"keyName", "key_pair"},
                                  {"instanceType", "type"},
                                  {"subnetId", "subnet_id"},
                                  {"vpcId", "vpc_id"},
                                  {"platform", "platform"},
                                  {"kernelId", "kernel_id"},
                                  {"ramdiskId", "ram_disk_id"},
                                  {"rootDeviceType", "root_device_type"},
                                  {"rootDeviceName", "root_device_name"},
                                  {"launchTime", "launch_time"},
                                  {"amiLaunchIndex", "ami_launch_index"},
                                  {"virtualizationType", "virtualization_type"}};
  each(set, "item", [&](const xml_item_c* item) {
    xml_item_c* e = new xml_item_c("instance");
    bool life_cycle_open = true, state_set = false;
    std::string state, public_ip, private_ip;
    each(item, nullptr, [&](const xml_item_c* c) {
      for (const field_s& f : plain)
        if (named(c, f.ec2)) e->set_attribute(f.attribute, value(c));
      if (named(c, "instanceState")) {
        if (const xml_item_c* n = child(c, "name")) {
          state = value(n);
          state_set = true;
          e->set_attribute("state", state.c_str());
        }
      } else if (named(c, "privateDnsName") || named(c, "dnsName")) {
        if (*value(c)) e->set_attribute(named(c, "dnsName") ? "public_dns" : "private_dns", value(c));
      } else if (named(c, "placement")) {
        if (const xml_item_c* z = child(c, "availabilityZone")) e->set_attribute("zone", value(z));
      } else if (named(c, "ipAddress")) {
        public_ip = value(c);
      } else if (named(c, "privateIpAddress")) {
        private_ip = value(c);
      } else if (named(c, "groupSet")) {
        // The names for the reader; the ids for the checks, which the
        // launch and ModifyInstanceAttribute speak in (a name is not an id).
        std::string groups, ids;
        each(c, nullptr, [&](const xml_item_c* g) {
          each(g, "groupName", [&](const xml_item_c* n) { groups += (groups.empty() ? "" : ",") + std::string(value(n)); });
          each(g, "groupId", [&](const xml_item_c* n) { ids += (ids.empty() ? "" : ",") + std::string(value(n)); });
        });
        e->set_attribute("security_group", groups.c_str());
        e->set_attribute("security_group_id", ids.c_str());
      } else if (named(c, "monitoring")) {
        if (const xml_item_c* s = child(c, "state"))
          e->set_attribute("monitoring", equals_nocase(value(s), "enabled") ? "detailed" : "basic");
      } else if (named(c, "instanceLifecycle")) {
        if (*value(c)) {
          e->set_attribute("life_cycle", value(c));
          life_cycle_open = false;
        }
      } else if (named(c, "stateReason")) {
        if (const xml_item_c* m = child(c, "message")) e->set_attribute("state_reason", value(m));
      } else if (named(c, "blockDeviceMapping")) {
        std::string devices;
        bool seen = false;
        each(c, "item", [&](const xml_item_c* d) {
          seen = true;
          std::string piece;
          each(d, nullptr, [&](const xml_item_c* f) {
            if (named(f, "deviceName")) piece = std::string(value(f)) + "=";
            if (!named(f, "ebs")) return;
            each(f, nullptr, [&](const xml_item_c* b) {
              if (named(b, "volumeId") || named(b, "status") || named(b, "attachTime")) piece += std::string(value(b)) + ":";
              else if (named(b, "deleteOnTermination")) piece += value(b);
            });
          });
          devices += piece + ",";
        });
        if (seen) {
          devices.pop_back();
          e->set_attribute("block_devices", devices.c_str());
        }
      } else if (named(c, "tagSet")) {
        for (const xml_item_c* t = c->first_child_item(); t; t = t->next_sibling_item()) {
          if (!named(t, "item")) continue;
          bool is_name = false;
          std::string kept;
          each(t, nullptr, [&](const xml_item_c* kv) {
            if (named(kv, "key") && std::strcmp(value(kv), "Name") == 0) is_name = true;
            if (named(kv, "value")) kept = value(kv);
          });
          if (is_name) {
            e->set_attribute("name", kept.c_str());
            break;
          }
        }
      }
    });
    // The state the instance ends with decides both counters.
    const bool ended = state_set && (equals_nocase(state.c_str(), "shutting-down") || equals_nocase(state.c_str(), "terminated"));
    if (running && state_set && !ended && state == "running") ++*running;
    if (count && !ended) ++*count;
    if (life_cycle_open) e->set_attribute("life_cycle", "normal");
    e->set_attribute("ip", (public_ip.empty() ? private_ip : public_ip).c_str());
    e->set_attribute("reservation", reservation.c_str());
    e->set_attribute("owner", owner.c_str());
    xml_tree_attach(e, root);
  });
}

// The acknowledgement of RebootInstances, CreateTags and ModifyInstanceAttribute.
int acknowledged(xml_tree_c& answer) {
  const xml_item_c* r = child(answer.root(), "return");
  return r && equals_nocase(value(r), "true") ? 0 : -1;
}

// A state change's or a monitoring answer's instances, the state from the
// named children of the named parents (the last one wins).
int state_items(xml_tree_c& answer, std::string* output, std::initializer_list<const char*> parents,
                const char* leaf) {
  document_c doc("instances");
  each(answer.root(), "instancesSet", [&](const xml_item_c* s) {
    each(s, "item", [&](const xml_item_c* item) {
      xml_item_c* e = append(doc.root(), "instance");
      each(item, nullptr, [&](const xml_item_c* c) {
        if (named(c, "instanceId")) e->set_attribute("id", value(c));
        for (const char* p : parents)
          if (named(c, p)) each(c, leaf, [&](const xml_item_c* n) { e->set_attribute("state", value(n)); });
      });
    });
  });
  return doc.write(output);
}

}  // namespace ec2_answer_n

using namespace ec2_answer_n;

bool client_c::_load_answer(const std::string& body, xml_tree_c* answer) {
  ZKTR_ENTRY("ec2_rest_client_c::_load_answer");
  std::string text = body;
  if (text.find("xml version=") == std::string::npos) text = "<?xml version=\"1.0\"?>\r\n" + text;
  bool ok = text.size() <= max_answer && std::strlen(text.c_str()) == text.size();
  if (ok) {
    xml_document_c* document = xml_tree_n::new_document();
    xml_tree_n::set_quote_on_failure(*document, false);  // an answer may carry key material
    const size_t at = text.find_first_not_of(" \t\r\n");
    const bool declared = at != std::string::npos && text.compare(at, 5, "<?xml") == 0;
    ok = xml_tree_n::load_document(*document, text.c_str(), false, declared, false);
    if (ok) answer->from_document(*document);
    xml_tree_n::delete_document(document);
  }
  if (!ok) {
    answer->clear();
    const std::string shown = ec2_redact_secrets(body.substr(0, 4096));
    ZKTR_PRINT(TR_ERROR, "Fail to load XML data from string %s\n", shown.c_str());
  }
  return ok;
}

int client_c::_transform_parameters_describe_instances(std::string* output, xml_tree_c& answer) {
  document_c doc("instances");
  unsigned count = 0, running = 0;
  each(answer.root(), "reservationSet", [&](const xml_item_c* s) {
    each(s, "item", [&](const xml_item_c* reservation) {
      std::string id, owner;
      each(reservation, nullptr, [&](const xml_item_c* c) {
        if (named(c, "reservationId")) id = value(c);
        if (named(c, "ownerId")) owner = value(c);
        if (named(c, "instancesSet")) instances_set(doc.root(), &count, &running, c, id, owner);
      });
    });
    doc.root()->set_attribute("count", count);
    doc.root()->set_attribute("running_count", running);
  });
  return doc.write(output);
}

int client_c::_transform_parameters_launch_instance(std::string* output, xml_tree_c& answer) {
  ZKTR_ENTRY("ec2_rest_client_c::_transform_parameters_launch_instance");
  ZKTR_PRINT(TR_DEBUG, "Parse launch instance respond\n");
  document_c doc("instances");
  std::string id, owner;
  each(answer.root(), nullptr, [&](const xml_item_c* c) {
    if (named(c, "reservationId")) id = value(c);
    if (named(c, "ownerId")) owner = value(c);
    if (named(c, "instancesSet")) instances_set(doc.root(), nullptr, nullptr, c, id, owner);
  });
  return doc.write(output);
}

int client_c::_transform_parameters_describe_instance_status(std::string* output, xml_tree_c& answer) {
  document_c doc("instances");
  each(answer.root(), "instanceStatusSet", [&](const xml_item_c* s) {
    each(s, "item", [&](const xml_item_c* item) {
      xml_item_c* e = append(doc.root(), "instance");
      each(item, nullptr, [&](const xml_item_c* c) {
        static const struct {
          const char* ec2;
          const char* attribute;
          const char* first;
        } rows[] = {{"instanceId", "id", nullptr},
                    {"availabilityZone", "zone", nullptr},
                    {"instanceState", "state", "name"},
                    {"systemStatus", "systemStatus", "status"},
                    {"instanceStatus", "instanceStatus", "status"}};
        for (const auto& r : rows) {
          if (!named(c, r.ec2)) continue;
          if (!r.first) e->set_attribute(r.attribute, value(c));
          else if (const xml_item_c* f = child(c, r.first)) e->set_attribute(r.attribute, value(f));
        }
      });
    });
  });
  return doc.write(output);
}

int client_c::_transform_parameters_instance_state_change(std::string* output, xml_tree_c& answer) {
  return state_items(answer, output, {"currentState", "shutdownState"}, "name");
}

int client_c::_transform_parameters_monitor_instance(std::string* output, xml_tree_c& answer) {
  return state_items(answer, output, {"monitoring"}, "state");
}

namespace {

// The "ebs" "volumeSize" of the mapping of the image's root device (of the
// first mapping that has one when none names it), "G" after it.
void root_volume_size(const xml_item_c* item, xml_item_c* out) {
  const char* root_device = out->attribute_text("root_device_name");
  std::string first, root;
  each(item, "blockDeviceMapping", [&](const xml_item_c* mapping) {
    each(mapping, "item", [&](const xml_item_c* device) {
      std::string name, size;
      each(device, nullptr, [&](const xml_item_c* c) {
        if (named(c, "deviceName")) name = value(c);
        if (named(c, "ebs"))
          each(c, "volumeSize", [&](const xml_item_c* v) { size = value(v); });
      });
      if (size.empty()) return;
      if (first.empty()) first = size;
      if (root.empty() && root_device && name == root_device) root = size;
    });
  });
  const std::string size = root.empty() ? first : root;
  if (!size.empty()) out->set_attribute("volume_size", (size + "G").c_str());
}

}  // namespace

int client_c::_transform_parameters_describe_images(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"imageId", "ami_id"},         {"imageLocation", "source"},
                                  {"imageState", "state"},       {"imageOwnerId", "owner"},
                                  {"isPublic", "public"},        {"architecture", "architecture"},
                                  {"imageType", "type"},         {"kernelId", "kernel_id"},
                                  {"ramdiskId", "ram_disk_id"},  {"name", "name"},
                                  {"description", "description"}, {"platform", "platform"},
                                  {"volumeSize", "volume_size", "G"},
                                  {"rootDeviceType", "root_device_type"}, {"rootDeviceName", "root_device_name"}};
  document_c doc("images");
  each(answer.root(), "imagesSet", [&](const xml_item_c* s) {
    each(s, "item", [&](const xml_item_c* item) {
      auto* e = new xml_item_c("image");
      bool windows = false, ebs = false;
      each(item, nullptr, [&](const xml_item_c* c) {
        for (const field_s& f : table)
          if (named(c, f.ec2)) set_field(e, f, c);
        if (named(c, "platform")) windows = equals_nocase(value(c), "windows");
        if (named(c, "rootDeviceType")) ebs = equals_nocase(value(c), "ebs");
      });
      // EC2 gives an image's size in its root device's mapping, not beside
      // its other fields: without this the size never came from a real answer.
      if (!e->attribute_text("volume_size")) root_volume_size(item, e);
      if (windows && ebs) xml_tree_attach(e, doc.root());
      else delete e;
    });
  });
  return doc.write(output);
}

int client_c::_transform_parameters_describe_keypairs(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"keyName", "name"}};
  return records(answer, output, "key_pairs", "keySet", "key_pair", table, true);
}

int client_c::_transform_parameters_create_keypair(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"keyName", "name"}, {"keyMaterial", "private_key"}};
  return single(answer, output, "key_pair", table);
}

int client_c::_transform_parameters_describe_security_groups(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"groupId", "id"}, {"groupDescription", "description"}, {"vpcId", "vpc_id"}};
  return records(answer, output, "security_groups", "securityGroupInfo", "security_group", table, true,
                 [](const xml_item_c* item, xml_item_c* e) {
                   std::string name, id;
                   each(item, nullptr, [&](const xml_item_c* c) {
                     if (named(c, "groupName")) name = value(c);
                     if (named(c, "groupId")) id = value(c);
                   });
                   e->set_attribute("name", (name + " (" + id + ")").c_str());
                 });
}

int client_c::_transform_parameters_get_owner_id(std::string* output, xml_tree_c& answer) {
  ZKTR_ENTRY("ec2_rest_client_c::_transform_parameters_get_owner_id");
  for (const xml_item_c* s = answer.root() ? answer.root()->first_child_item() : nullptr; s; s = s->next_sibling_item()) {
    if (!named(s, "securityGroupInfo")) continue;
    for (const xml_item_c* item = s->first_child_item(); item; item = item->next_sibling_item()) {
      if (!named(item, "item")) continue;
      if (const xml_item_c* owner = child(item, "ownerId")) {
        document_c doc("cloud_account");
        doc.root()->set_attribute("id", value(owner));
        return doc.write(output);
      }
    }
  }
  ZKTR_PRINT(TR_ERROR, "Fail to get EC2 account owner id from AWS response.\n");
  return 0;
}

int client_c::_transform_parameters_get_password_data(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"instanceId", "id"}, {"passwordData", "password"}};
  return single(answer, output, "password_data", table);
}

int client_c::_transform_parameters_reboot_instance(std::string*, xml_tree_c& answer) { return acknowledged(answer); }
int client_c::_transform_parameters_create_tag(std::string*, xml_tree_c& answer) { return acknowledged(answer); }
int client_c::_transform_parameters_change_instance_attr(std::string*, xml_tree_c& answer) {
  return acknowledged(answer);
}

int client_c::_transform_parameters_describe_volumes(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {
      {"volumeId", "id"}, {"snapshotId", "snapshot_id"}, {"status", "status"}, {"size", "volume_size"}};
  static const field_s attachment[] = {{"instanceId", "instance_id"}, {"device", "device"}, {"status", "state"}};
  // The attachment's attributes take their places among the volume's, in
  // the order of the answer's elements.
  document_c doc("volumes");
  unsigned count = 0;
  each(answer.root(), "volumeSet", [&](const xml_item_c* s) {
    each(s, "item", [&](const xml_item_c* item) {
      xml_item_c* e = append(doc.root(), "volume");
      each(item, nullptr, [&](const xml_item_c* c) {
        for (const field_s& f : table)
          if (named(c, f.ec2)) e->set_attribute(f.attribute, value(c));
        if (named(c, "attachmentSet")) each(c, "item", [&](const xml_item_c* a) { copy_fields(a, e, attachment); });
      });
      ++count;
    });
    doc.root()->set_attribute("count", count);
  });
  return doc.write(output);
}

int client_c::_transform_parameters_create_volume(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"volumeId", "id"},   {"size", "volume_size"},
                                  {"status", "status"}, {"createTime", "timestamp"},
                                  {"availabilityZone", "zone"}, {"snapshotId", "snapshot_id"}};
  return single(answer, output, "volume", table);
}

int client_c::_transform_parameters_delete_volume(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"return", "return"}};
  return single(answer, output, "volume", table);
}

int client_c::_transform_parameters_attach_volume(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"volumeId", "id"},
                                  {"instanceId", "instance_id"},
                                  {"device", "device"},
                                  {"status", "status"},
                                  {"attachTime", "attach_time"}};
  return single(answer, output, "volume", table);
}

int client_c::_transform_parameters_describe_snapshots(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"snapshotId", "id"},         {"volumeId", "volume_id"},
                                  {"status", "status"},         {"startTime", "start_time"},
                                  {"progress", "progress"},     {"ownerId", "owner"},
                                  {"volumeSize", "volume_size", "G"}, {"description", "description"}};
  return records(answer, output, "snapshots", "snapshotSet", "snapshot", table, true);
}

int client_c::_transform_parameters_create_snapshot(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"snapshotId", "id"},     {"volumeId", "volume_id"},   {"status", "status"},
                                  {"startTime", "timestamp"}, {"progress", "progress"}, {"ownerId", "owner"},
                                  {"volumeSize", "volume_size"}, {"description", "description"}};
  return single(answer, output, "snapshot", table);
}

int client_c::_transform_parameters_delete_snapshot(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"return", "return"}};
  return single(answer, output, "snapshot", table);
}

int client_c::_transform_parameters_modify_snapshot_attribute(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"return", "return"}};
  return single(answer, output, "snapshot", table);
}

int client_c::_transform_parameters_describe_snapshot_attribute(std::string* output, xml_tree_c& answer) {
  document_c doc("snapshot");
  each(answer.root(), nullptr, [&](const xml_item_c* c) {
    if (named(c, "snapshotId")) doc.root()->set_attribute("id", value(c));
    if (!named(c, "createVolumePermission")) return;
    auto* permission = new xml_item_c("createVolumePermission");
    each(c, "item", [&](const xml_item_c* item) {
      each(item, nullptr, [&](const xml_item_c* g) {
        xml_item_c* account = append(permission, "cloud_account");
        if (named(g, "userId")) account->set_attribute("user_id", value(g));
        if (named(g, "group")) account->set_attribute("group", value(g));
      });
    });
    xml_tree_attach(permission, doc.root());
  });
  return doc.write(output);
}

int client_c::_transform_parameters_describe_availability_zones(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"zoneName", "name"}, {"zoneState", "state"}, {"regionName", "region_name"}};
  return records(answer, output, "availability_zones", "availabilityZoneInfo", "availability_zone", table, false);
}

int client_c::_transform_parameters_describe_regions(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"regionName", "id"}};
  return records(answer, output, "regions", "regionInfo", "region", table, false);
}

int client_c::_transform_parameters_describe_placement_groups(std::string* output, xml_tree_c& answer) {
  document_c doc("placement_groups");
  unsigned count = 0;
  each(answer.root(), "placementGroupSet", [&](const xml_item_c* s) { count += unsigned(xml_tree_count_children(s)); });
  doc.root()->set_attribute("count", count);
  return doc.write(output);
}

int client_c::_transform_parameters_describe_elastic_IPs(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"instanceId", "id"}, {"publicIp", "ip"}};
  return records(answer, output, "elastic_ips", "addressesSet", "snapshot", table, true);
}

int client_c::_transform_parameters_describe_load_balancers(std::string* output, xml_tree_c& answer) {
  document_c doc("load_balancers");
  unsigned count = 0;
  each(answer.root(), "DescribeLoadBalancersResult", [&](const xml_item_c* r) {
    each(r, "LoadBalancerDescriptions", [&](const xml_item_c* d) {
      count += unsigned(xml_tree_count_children(d));
      doc.root()->set_attribute("count", count);
    });
  });
  return doc.write(output);
}

int client_c::_transform_parameters_describe_vpc(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {{"vpcId", "id"}, {"state", "state"}, {"cidrBlock", "cidr_block"}};
  return records(answer, output, "vpcs", "vpcSet", "vpc", table, false);
}

int client_c::_transform_parameters_describe_subnets(std::string* output, xml_tree_c& answer) {
  static const field_s table[] = {
      {"subnetId", "id"}, {"state", "state"}, {"cidrBlock", "cidr_block"}, {"availabilityZone", "zone"}};
  return records(answer, output, "subnets", "subnetSet", "subnet", table, false);
}

int client_c::_transform_parameters_get_metric_statistics(std::string* output, xml_tree_c& answer) {
  static const char* const labels[] = {"CPUUtilization", "NetworkIn", "NetworkOut", "DiskReadBytes", "DiskWriteBytes"};
  static const field_s sample[] = {{"Timestamp", "timestamp"}, {"Unit", "unit"},    {"Samples", "count"},
                                   {"Average", "value"},       {"Maximum", "value"}, {"Minimum", "value"},
                                   {"Sum", "value"}};
  document_c doc("metric_statistic");
  unsigned count = 0;
  each(answer.root(), "GetMetricStatisticsResult", [&](const xml_item_c* r) {
    each(r, nullptr, [&](const xml_item_c* c) {
      if (named(c, "Label")) {
        for (const char* l : labels)
          if (equals_nocase(value(c), l)) {
            doc.root()->set_attribute("name", l);
            break;
          }
      } else if (named(c, "Datapoints")) {
        each(c, "member", [&](const xml_item_c* m) {
          copy_fields(m, append(doc.root(), "sample"), sample);
          ++count;
        });
        doc.root()->set_attribute("count", count);
      }
    });
  });
  return doc.write(output);
}

int client_c::_transform_parameters_list_metrics(std::string* output, xml_tree_c& answer) {
  static const field_s dimensions[] = {{"InstanceId", "instance_id"},
                                       {"ImageId", "ami_id"},
                                       {"InstanceType", "instance_type"},
                                       {"AutoScalingGroupName", "auto_scaling_group_name"},
                                       {"LoadBalancerName", "load_balancer_name"},
                                       {"AvailabilityZone", "availability_zone"}};
  document_c doc("Metrics");
  unsigned count = 0;
  each(answer.root(), "ListMetricsResult", [&](const xml_item_c* r) {
    each(r, "Metrics", [&](const xml_item_c* metrics) {
      each(metrics, "member", [&](const xml_item_c* m) {
        xml_item_c* e = append(doc.root(), "Metric");
        ++count;
        each(m, nullptr, [&](const xml_item_c* c) {
          if (named(c, "MeasureName")) e->set_attribute("name", value(c));
          if (named(c, "Namespace")) e->set_attribute("namespace", value(c));
          if (!named(c, "Dimensions")) return;
          each(c, "member", [&](const xml_item_c* d) {
            const xml_item_c *name = nullptr, *v = nullptr;
            each(d, "Name", [&](const xml_item_c* n) { name = n; });
            each(d, "Value", [&](const xml_item_c* n) { v = n; });
            if (!name || !v) return;
            for (const field_s& f : dimensions)
              if (equals_nocase(value(name), f.ec2)) {
                e->set_attribute(f.attribute, value(v));
                break;
              }
          });
        });
      });
      doc.root()->set_attribute("count", count);
    });
  });
  return doc.write(output);
}
