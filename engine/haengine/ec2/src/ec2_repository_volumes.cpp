// The repository's EBS volumes: created by the scenario's rules, attached at
// the book's free devices and confirmed among the instance's block devices,
// detached (three tries, then one forced), removed.
#include <strings.h>

#include <charconv>

#include "ec2/ec2_repository.h"
#include "ec2_repository_helpers.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

using namespace ec2_repository_n;

namespace ec2_repository_volumes_n {

constexpr uint32_t min_iops = 100, max_iops = 20000, iops_of_size_0 = 3000;
constexpr uint32_t max_ratio = 30;

uint32_t leading_number(const char* text) {
  uint32_t n = 0;
  if (text) std::from_chars(text, text + std::strlen(text), n);
  return n;
}

std::string volume_request(const std::string& id, bool force = false) {
  xml_tree_c tree(new xml_item_c("volume"));
  tree.root()->set_attribute("id", id.c_str());
  if (force) tree.root()->set_attribute("force", "true");
  return repo_rendered(tree);
}

}  // namespace ec2_repository_volumes_n

using namespace ec2_repository_volumes_n;

bool ec2_read_volume_state(const std::string& reply, const std::string& volume_id, std::string* state,
                           std::string* instance) {
  xml_tree_c tree;
  if (!load_reply(reply, &tree)) return false;
  for (xml_item_c* e = tree.root(); e; e = tree.next_in_subtree(e, false)) {
    if (!repo_named(e, "volumes")) continue;
    for (xml_item_c* v = e->first_child_item(); v; v = v->next_sibling_item()) {
      if (!repo_named(v, "volume")) continue;
      const char* id = v->attribute_text("id");
      if (id && strcasecmp(id, volume_id.c_str()) != 0) continue;
      if (const char* s = v->attribute_text("status")) *state = s;
      if (const char* i = v->attribute_text("instance_id"); i && instance) *instance = i;
      return true;
    }
    return false;
  }
  return false;
}

bool ec2_read_snapshot_state(const std::string& reply, const std::string& snapshot_id, std::string* state,
                             uint32_t* size_gib) {
  xml_tree_c tree;
  if (!load_reply(reply, &tree)) return false;
  for (xml_item_c* e = tree.root(); e; e = tree.next_in_subtree(e, false)) {
    if (!repo_named(e, "snapshots")) continue;
    for (xml_item_c* s = e->first_child_item(); s; s = s->next_sibling_item()) {
      const char* id = s->attribute_text("id");
      if (!repo_named(s, "snapshot") || !id || strcasecmp(id, snapshot_id.c_str()) != 0) continue;
      if (size_gib && s->attribute_text("volume_size")) *size_gib = leading_number(s->attribute_text("volume_size"));
      if (const char* st = s->attribute_text("status")) {
        *state = st;
        return true;
      }
    }
    return false;
  }
  return false;
}

bool ec2_repository_c::_get_volume_state(const std::string& volume_id, std::string* state, std::string* instance) {
  ZKTR_ENTRY("ec2_repository_c::_get_volume_state");
  last_error.clear();
  ec2_rest_result_s r;
  if (_provider->describe_volumes(volume_request(volume_id).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to get volume, %s\n", r.error_message.c_str());
    last_error = r.error_message;
    return false;
  }
  if (ec2_read_volume_state(r.output, volume_id, state, instance)) return true;
  ZKTR_PRINT(TR_ERROR, "Fail to get volume %s\n", volume_id.c_str());
  return false;
}

bool ec2_repository_c::_get_snapshot_state(const std::string& snapshot_id, std::string* state, std::string* error,
                                           uint32_t* size_gib) {
  ZKTR_ENTRY("ec2_repository_c::_get_snapshot_state");
  xml_tree_c query(new xml_item_c("snapshot"));
  query.root()->set_attribute("id", snapshot_id.c_str());
  ec2_rest_result_s r;
  if (_provider->describe_snapshots(repo_rendered(query).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to get snapshot, %s\n", r.error_message.c_str());
    if (error) *error = r.error_message;
    return false;
  }
  if (ec2_read_snapshot_state(r.output, snapshot_id, state, size_gib)) return true;
  ZKTR_PRINT(TR_ERROR, "Fail to get snapshot\n");
  return false;
}

std::string ec2_repository_c::create_volume(uint32_t size, const std::string* snapshot_id, bool no_encryption) {
  ZKTR_ENTRY("ec2_repository_c::create_volume");
  ZKTR_PRINT(TR_DEBUG, "Create EBS volume, cloud account %s, volume size is %d\n", account_name.c_str(),
             static_cast<int>(size));
  last_error.clear();
  if (size > largest_volume_gib) {
    ZKTR_PRINT(TR_ERROR, "Fail to create volume because it exceeds limit size of EBS volume (16 TB).\n");
    return std::string();
  }
  if (!host_props) {
    host_props = _create_host_inst_props(own_instance_id);
    if (!host_props) {
      ZKTR_PRINT(TR_ERROR, "Fail to get the state of the instance %s\n", own_instance_id.c_str());
      return std::string();
    }
  }
  xml_tree_c tree(new xml_item_c("volume"));
  xml_item_c* v = tree.root();
  if (size != 0) v->set_attribute("volume_size", std::to_string(size).c_str());
  v->set_attribute("zone", host_props->zone.c_str());
  const bool encrypted = !snapshot_id && !no_encryption && encryption;
  if (snapshot_id) v->set_attribute("snapshot_id", snapshot_id->c_str());
  else if (encrypted) v->set_attribute("volume_encrypted", "true");
  std::string type = repo_same(volume_type, "standard") ? "standard" : repo_same(volume_type, "io1") ? "io1" : "gp2";
  if (size == 0 && snapshot_id && type == "io1") {
    std::string state;
    uint32_t from_snapshot = 0;
    if (_get_snapshot_state(*snapshot_id, &state, nullptr, &from_snapshot)) size = from_snapshot;
  }
  if (type == "io1" && size >= 1 && size <= 3) {
    ZKTR_PRINT(TR_DEBUG, "Change volume type from io1 to gp2 as it's less than 4G min size.\n");
    type = "gp2";
  }
  v->set_attribute("volume_type", type.c_str());
  if (type == "io1") {
    uint32_t ratio = static_cast<uint32_t>(iops_ratio);
    ratio = ratio == 0 ? 1 : ratio > max_ratio ? max_ratio : ratio;
    iops_ratio = static_cast<int32_t>(ratio);
    uint64_t iops = size == 0 ? iops_of_size_0 : uint64_t(size) * ratio;
    iops = iops < min_iops ? min_iops : iops > max_iops ? max_iops : iops;
    v->set_attribute("volume_iops", std::to_string(iops).c_str());
  }
  ZKTR_PRINT(TR_DEBUG, "Creating EBS volume, type %s, encrypted %d, size %d, snapshot id %s\n", type.c_str(),
             encrypted ? 1 : 0, static_cast<int>(size), snapshot_id ? snapshot_id->c_str() : "NULL");
  ec2_rest_result_s r;
  if (_provider->create_volume(repo_rendered(tree).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to create volume, %s\n", r.error_message.c_str());
    last_error = r.error_message;
    return std::string();
  }
  xml_tree_c answer;
  if (!load_reply(r.output, &answer)) return std::string();
  const xml_item_c* first = answer.root()->first_child_item();
  const char* id = first ? first->attribute_text("id") : nullptr;
  if (!id || !*id) {
    ZKTR_PRINT(TR_ERROR, "Fail to get volume ID from string %s\n", r.output.c_str());
    return std::string();
  }
  const std::string made = id;
  ZKTR_PRINT(TR_DEBUG, "Ok to create the EBS volume, ID is %s\n", made.c_str());
  if (!object_name.empty() && !rename(made, object_name))
    ZKTR_PRINT(TR_DEBUG, "Fail to set the name of the EBS volumeID %s to be %s\n", made.c_str(), object_name.c_str());
  return made;
}

bool ec2_repository_c::remove_volume(const std::string& volume_id) {
  ZKTR_ENTRY("ec2_repository_c::remove_volume");
  ZKTR_PRINT(TR_DEBUG, "Delete EBS volume, cloud account %s, volume id %s\n", account_name.c_str(), volume_id.c_str());
  last_error.clear();
  // A wrong name from a caller must not take the engine's own system disk.
  const std::unique_ptr<ec2_instance_props_s> own = _create_host_inst_props(own_instance_id);
  // Its root as EC2 reports it ("/dev/xvda" on newer images), and "/dev/sda1".
  auto root = [&](const std::string& device) {
    return repo_same(device, "/dev/sda1") ||
           (!own->root_device_name.empty() && repo_same(device, own->root_device_name.c_str()));
  };
  if (own)
    for (const block_device_s& d : own->block_devices)
      if (strcasecmp(d.volume_id.c_str(), volume_id.c_str()) == 0 && root(d.device)) {
        ZKTR_PRINT(TR_ERROR, "The volume %s is the root volume of the appliance %s; it is not deleted\n",
                   volume_id.c_str(), own_instance_id.c_str());
        return false;
      }
  last_error.clear();
  ec2_rest_result_s r;
  if (_provider->delete_volume(volume_request(volume_id).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to delete volume, %s\n", r.error_message.c_str());
    last_error = r.error_message;
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "OK to delete EBS volume\n");
  return true;
}

bool ec2_repository_c::attach_volume(const std::string& instance_id, const std::string& volume_id) {
  ZKTR_ENTRY("ec2_repository_c::attach_volume");
  ZKTR_PRINT(TR_DEBUG, "Attaching volume %s to instance %s.\n", volume_id.c_str(), instance_id.c_str());
  for (int attempt = 1;; ++attempt) {
    if (_attach_volume(instance_id, volume_id)) break;
    plat::clock().sleep_for(1000);
    ZKTR_PRINT(TR_DEBUG, "Give another chance to attach the EBS volume.\n");
    if (attempt == attach_attempts) {
      ZKTR_PRINT(TR_ERROR, "Fail to attach the EBS volume in %d times.\n", attach_attempts);
      return false;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Attach volume %s to instance %s successfully.\n", volume_id.c_str(), instance_id.c_str());
  return true;
}

bool ec2_repository_c::_attach_volume(const std::string& instance_id, const std::string& volume_id) {
  ZKTR_ENTRY("ec2_repository_c::_attach_volume");
  std::string state, attached;
  if (!_get_volume_state(volume_id, &state, &attached)) return false;
  if (repo_same(state, "in-use") && strcasecmp(attached.c_str(), instance_id.c_str()) == 0) {
    ZKTR_PRINT(TR_DEBUG, "The EBS volume %s has already been attached to the instance %s\n", volume_id.c_str(),
               instance_id.c_str());
    return _check_volume_status_from_instance(instance_id, volume_id);
  }
  if (!repo_same(state, "available") && !attached.empty()) {
    ZKTR_PRINT(TR_DEBUG, "The EBS volume %s is attached to the instance %s; detach it first\n", volume_id.c_str(),
               attached.c_str());
    detach_volume(attached, volume_id);
  }
  std::string code;
  return _attach_volume(instance_id, volume_id, &code) && _check_volume_status_from_instance(instance_id, volume_id);
}

bool ec2_repository_c::_attach_volume(const std::string& instance_id, const std::string& volume_id,
                                      std::string* error_code) {
  ZKTR_ENTRY("ec2_repository_c::_attach_volume");
  ZKTR_PRINT(TR_DEBUG, "Attach EBS volume, cloud account %s, instance id %s, volume id %s\n", account_name.c_str(),
             instance_id.c_str(), volume_id.c_str());
  last_error.clear();
  {
    const std::unique_ptr<ec2_instance_props_s> p = _create_host_inst_props(instance_id);
    if (!p) {
      ZKTR_PRINT(TR_ERROR, "Fail to get the state of the instance %s\n", instance_id.c_str());
      return false;
    }
    _book.update_instance_devices(p.get());
  }
  std::string device;
  if (!_book.get_available_attachment_point(instance_id, volume_id, &device)) {
    ZKTR_PRINT(TR_ERROR, "The instance %s has no empty device for attaching the volume %s\n", instance_id.c_str(),
               volume_id.c_str());
    message_c m("ER04910");
    m << instance_id.c_str();
    last_error = m.text();
    return false;
  }
  xml_tree_c tree(new xml_item_c("volume"));
  tree.root()->set_attribute("id", volume_id.c_str());
  tree.root()->set_attribute("instance_id", instance_id.c_str());
  tree.root()->set_attribute("device", device.c_str());
  ec2_rest_result_s r;
  // Without the book's lock: the request waits on EC2.
  if (_provider->attach_volume(repo_rendered(tree).c_str(), &r) != 0) {
    if (error_code) *error_code = r.error_code;
    ZKTR_PRINT(TR_ERROR, "Fail to attach volume, %s\n", r.error_message.c_str());
    last_error = r.error_message;
    return false;
  }
  _book.occupy_attachment_point(instance_id, volume_id, device);
  return true;
}

bool ec2_repository_c::_check_volume_status_from_instance(const std::string& instance_id,
                                                          const std::string& volume_id) {
  ZKTR_ENTRY("ec2_repository_c::_check_volume_status_from_instance");
  ZKTR_PRINT(TR_DEBUG, "Check the block devices of the instance %s if the volume %s is attached.\n",
             instance_id.c_str(), volume_id.c_str());
  const int64_t start = mono_s();
  for (;;) {
    const std::unique_ptr<ec2_instance_props_s> p = _create_host_inst_props(instance_id);
    if (!p) {
      ZKTR_PRINT(TR_ERROR, "Fail to get the state of the instance %s\n", instance_id.c_str());
      return false;
    }
    for (const block_device_s& d : p->block_devices)
      if (strcasecmp(d.volume_id.c_str(), volume_id.c_str()) == 0) {
        ZKTR_PRINT(TR_DEBUG, "Found the volume from the block devices of the instance.\n");
        return true;
      }
    if (mono_s() - start > confirm_limit_s) break;
    plat::clock().sleep_for(2000);
  }
  ZKTR_PRINT(TR_DEBUG, "Fail to get the volume from the block devices of the instance in %d seconds.\n",
             static_cast<int>(confirm_limit_s));
  return false;
}

bool ec2_repository_c::detach_volume(const std::string& instance_id, const std::string& volume_id) {
  ZKTR_ENTRY("ec2_repository_c::detach_volume");
  ZKTR_PRINT(TR_DEBUG, "Detaching volume %s from instance %s.\n", volume_id.c_str(), instance_id.c_str());
  for (int attempt = 0; attempt < detach_attempts; ++attempt) {
    std::string state;
    if (_get_volume_state(volume_id, &state) && repo_same(state, "available")) return true;
    if (_detach_volume(instance_id, volume_id, false)) {
      ZKTR_PRINT(TR_DEBUG, "Detach volume %s from instance %s successfully.\n", volume_id.c_str(), instance_id.c_str());
      return true;
    }
    plat::clock().sleep_for(1000);
    ZKTR_PRINT(TR_DEBUG, "Give another chance to detach the EBS volume.\n");
  }
  ZKTR_PRINT(TR_ERROR, "Fail to detach the EBS volume in %d times.\n", detach_attempts);
  ZKTR_PRINT(TR_DEBUG, "The status of the volume %s is still not available, make a force detachment\n",
             volume_id.c_str());
  if (_detach_volume(instance_id, volume_id, true)) return true;
  plat::clock().sleep_for(2000);
  std::string state;
  if (!_get_volume_state(volume_id, &state) || !repo_same(state, "available")) return false;
  ZKTR_PRINT(TR_DEBUG, "Detach volume %s from instance %s successfully.\n", volume_id.c_str(), instance_id.c_str());
  return true;
}

bool ec2_repository_c::_detach_volume(const std::string& instance_id, const std::string& volume_id, bool forced) {
  ZKTR_ENTRY("ec2_repository_c::_detach_volume");
  last_error.clear();
  if (forced)
    // The guest's unflushed writes to the volume may be lost.
    ZKTR_PRINT(TR_ERROR, "Forcefully detach EBS volume, cloud account %s, instance id %s, volume id %s\n",
               account_name.c_str(), instance_id.c_str(), volume_id.c_str());
  else
    ZKTR_PRINT(TR_DEBUG, "Detach EBS volume, cloud account %s, instance id %s, volume id %s\n", account_name.c_str(),
               instance_id.c_str(), volume_id.c_str());
  ec2_rest_result_s r;
  if (_provider->detach_volume(volume_request(volume_id, forced).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to detach volume, %s\n", r.error_message.c_str());
    last_error = r.error_message;
    return false;
  }
  return true;
}

std::vector<std::u16string> ec2_repository_c::disk_images(const std::string& instance_id) {
  ZKTR_ENTRY("ec2_repository_c::disk_images");
  ZKTR_PRINT(TR_DEBUG, "Get disk_images, cloud account %s, instance id %s\n", account_name.c_str(),
             instance_id.c_str());
  std::vector<std::u16string> out;
  const std::unique_ptr<ec2_instance_props_s> p = _create_host_inst_props(instance_id);
  if (!p) {
    ZKTR_PRINT(TR_ERROR, "Fail to get the state of the instance %s\n", instance_id.c_str());
    return out;
  }
  std::string listed;
  for (const block_device_s& d : p->block_devices) {
    if (!repo_same(d.status, "attached")) {
      ZKTR_PRINT(TR_DEBUG, "The volume %s is not at [attached] state, but at [%s] state, ignore it\n",
                 d.volume_id.c_str(), d.status.c_str());
      continue;
    }
    out.push_back(plat::utf8_to_utf16(d.volume_id));
    listed += d.volume_id + " ";
  }
  ZKTR_PRINT(TR_DEBUG, "OK to get disk_images %s\n", listed.c_str());
  return out;
}

bool ec2_repository_c::is_disk_attached(const std::string& instance_id, const std::string& volume_id) {
  ZKTR_ENTRY("ec2_repository_c::is_disk_attached");
  ZKTR_PRINT(TR_DEBUG, "Is_disk_attached, cloud account %s, instance id %s, volume id %s\n", account_name.c_str(),
             instance_id.c_str(), volume_id.c_str());
  const std::unique_ptr<ec2_instance_props_s> p = _create_host_inst_props(instance_id);
  if (!p) {
    ZKTR_PRINT(TR_ERROR, "Fail to get the state of the instance %s\n", instance_id.c_str());
    return false;
  }
  for (const block_device_s& d : p->block_devices) {
    if (strcasecmp(d.volume_id.c_str(), volume_id.c_str()) != 0) continue;
    if (repo_same(d.status, "attached")) return true;
    ZKTR_PRINT(TR_DEBUG, "The volume %s is not at [attached] state, but at [%s] state\n", volume_id.c_str(),
               d.status.c_str());
    return false;
  }
  return false;
}

bool ec2_repository_c::_poll_volume_state(const std::string& volume_id, const std::string& state, int64_t seconds,
                                          bool* changed, std::string* new_state) {
  ZKTR_ENTRY("ec2_repository_c::_poll_volume_state");
  *changed = false;
  ZKTR_PRINT(TR_DEBUG, "poll the status of the volume %s in %d seconds, expected state %s.\n", volume_id.c_str(),
             static_cast<int>(seconds), state.c_str());
  const int64_t start = mono_s();
  bool read = false;
  while (mono_s() - start <= seconds) {
    std::string current;
    read = _get_volume_state(volume_id, &current);
    if (read && strcasecmp(current.c_str(), state.c_str()) != 0) {
      ZKTR_PRINT(TR_DEBUG, "The status of the volume %s is changed to %s.\n", volume_id.c_str(), current.c_str());
      *changed = true;
      if (new_state) *new_state = current;
      return true;
    }
    plat::clock().sleep_for(2000);
  }
  if (!read) return false;
  ZKTR_PRINT(TR_DEBUG, "The status of the volume %s is %s in %d seconds\n", volume_id.c_str(), state.c_str(),
             static_cast<int>(seconds));
  return true;
}

bool ec2_repository_c::destroy_instance(const std::string& instance_id) {
  ZKTR_ENTRY("ec2_repository_c::destroy_instance");
  ZKTR_PRINT(TR_DEBUG, "Delete EC2 instance, the cloud account %s, instance id %s\n", account_name.c_str(),
             instance_id.c_str());
  std::string state;
  std::vector<block_device_s> devices;
  if (_get_instance_state(instance_id, &state, true, &devices)) {
    if (repo_same(state, "shutting-down") || repo_same(state, "terminated")) {
      ZKTR_PRINT(TR_DEBUG, "Instance %s is already in the state of %s\n", instance_id.c_str(), state.c_str());
      return true;
    }
    if (!repo_same(state, "stopped")) stop_instance(instance_id, true, true);
    for (const block_device_s& d : devices) detach_volume(instance_id, d.volume_id);
  }
  return _delete_instance(instance_id);
}

bool ec2_repository_c::if_instance_exist(const std::string& instance_id) {
  ZKTR_ENTRY("ec2_repository_c::if_instance_exist");
  ZKTR_PRINT(TR_DEBUG, "if_instance_exist, cloud account %s, instance id %s\n", account_name.c_str(),
             instance_id.c_str());
  return _if_instance_exist(instance_id);
}

bool ec2_repository_c::_if_instance_exist(const std::string& instance_id) {
  ZKTR_ENTRY("ec2_repository_c::_if_instance_exist");
  std::string state;
  std::vector<block_device_s> devices;
  if (!_get_instance_state(instance_id, &state, true, &devices)) return false;
  if (repo_same(state, "shutting-down")) {
    plat::clock().sleep_for(2000);
    if (_poll_instance_state(instance_id, "terminated"))
      for (const block_device_s& d : devices) detach_volume(instance_id, d.volume_id);
    return false;
  }
  if (repo_same(state, "terminated")) return false;
  ZKTR_PRINT(TR_DEBUG, "Instance exists and is in %s state\n", state.c_str());
  const char* settles_to = repo_same(state, "stopping") ? "stopped" : repo_same(state, "pending") ? "running" : nullptr;
  if (settles_to) {
    plat::clock().sleep_for(2000);
    _poll_instance_state(instance_id, settles_to);
  }
  return true;
}

bool ec2_repository_c::_poll_instance_state(const std::string& instance_id, const std::string& expected) {
  ZKTR_ENTRY("ec2_repository_c::_poll_instance_state");
  const int64_t start = mono_s();
  for (;;) {
    std::string state;
    if (!_get_instance_state(instance_id, &state, true)) return false;
    if (strcasecmp(state.c_str(), expected.c_str()) == 0) return true;
    if (mono_s() > start + instance_poll_limit_s) return false;
    plat::clock().sleep_for(2000);
  }
}
