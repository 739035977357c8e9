// The repository's work on the replica itself: its paravirtual drivers saved
// and injected, its launch document with the recovery image, the check of an
// existing replica instance against the settings, its liveness, and the
// subnets and host facts of an EC2 replica.
#include <strings.h>

#include <cstring>
#include <sstream>

#include "application_services/p2v_ha_info.h"
#include "ec2/cloud_account.h"
#include "ec2/ec2_inject.h"
#include "ec2/ec2_repository.h"
#include "ec2_repository_helpers.h"
#include "platform/utf.h"
#include "system_wrappers/os_info.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

using namespace ec2_repository_n;

namespace ec2_replica_n {

std::string wide_u8(const std::u16string& s) { return plat::utf16_to_utf8(s); }
// Used only for the text of traces; the choice of drivers and images works on the number itself.
std::string os_name(int32_t os) { return wide_u8(win32::os_version_name(static_cast<win32::os_version_t>(os))); }
bool present(const std::u16string& p) { return file_manipulation_n::if_exists(wide_u8(p).c_str(), nullptr, nullptr); }

// The recovery image's platform name for an adjusted OS type; null: none.
const char* recovery_platform(int32_t os, bool is_x86) {
  // The input is expected to have gone through _adjust_os_type first. An x64 type 9 arrives as 8
  // and gives "windows 2012", while an x86 type 9 arrives as 5 and gives "windows 2008". The
  // strings are compared with the platform field of the configured recovery images, so a changed
  // spelling here makes the lookup find nothing.
  switch (os) {
    case 2:
    case 3: return "windows 2003";
    case 4:
    case 5: return "windows 2008";
    case 6:
    case 7: return is_x86 ? "windows 2008" : "windows 2008 R2 C";
    case 8:
    case 9: return is_x86 ? "windows 2008" : "windows 2012";
    case 10:
    case 11: return is_x86 ? "windows 2008" : "windows 2012 R2";
    case 12:
    case 13: return is_x86 ? "windows 2008" : "windows 2016";
    default: return nullptr;
  }
}

// Keeps a missing attribute apart from one that is present but empty. The callers depend on it:
// is_vm_alive treats a missing status as no objection, and the subnet list skips elements without
// an id or a block.
const char* attr_or_null(const xml_item_c* e, const char* name) {
  return e->find_attribute(name) ? e->attribute_text(name) : nullptr;
}

// Builds the request of both change methods: an instance element with its id and exactly one
// attribute to alter, for example type set to "m4.large". Type and security group therefore travel
// in separate requests, and one can fail without the other.
std::string attribute_document(const std::string& instance_id, const char* name, const std::string& value) {
  xml_tree_c tree(new xml_item_c("instance"));
  tree.root()->set_attribute("instance_id", instance_id.c_str());
  tree.root()->set_attribute(name, value.c_str());
  return repo_rendered(tree);
}

}  // namespace ec2_replica_n

using namespace ec2_replica_n;

// Folds neighbouring OS types into one representative, so that drivers and recovery images are
// chosen from a smaller set. On x86 everything from 6 to 13 becomes 5; on x64, 7 becomes 6, 9
// becomes 8, 10 becomes 11 and 12 becomes 13. Values without a case, 2, 3 and 5 as well as unknown
// ones, pass through unchanged, so refusing an unsupported type is left to the callers.
int32_t ec2_repository_c::_adjust_os_type(int32_t os, bool is_x86) {
  ZKTR_ENTRY("ec2_repository_c::_adjust_os_type");
  int32_t adjusted = os;
  switch (os) {
    case 4: adjusted = 5; break;
    case 6:
    case 7: adjusted = is_x86 ? 5 : 6; break;
    case 8:
    case 9: adjusted = is_x86 ? 5 : 8; break;
    case 10:
    case 11: adjusted = is_x86 ? 5 : 11; break;
    case 12:
    case 13: adjusted = is_x86 ? 5 : 13; break;
    default: break;
  }
  ZKTR_PRINT(TR_DEBUG, "Original OS type is %d, adjusted OS type is %d, %s\n", os, adjusted, is_x86 ? "x86" : "x64");
  return adjusted;
}

// Finds the system volume among the mounted disks, clears the previous driver folder and hands
// both paths to ec2_inject_c, whose result is returned as it is.
bool ec2_repository_c::save_driver_info(const virtualization::vm_init_info_s& info) {
  ZKTR_ENTRY("ec2_repository_c::save_driver_info");
  const std::u16string* volume = nullptr;
  // The first mount point with a Windows folder wins, so the order of the list matters when
  // several volumes hold one. The pointer refers into info.mount_points and stays valid because
  // info is not changed here.
  for (const std::u16string& p : info.mount_points)
    if (present(p + u"\\Windows")) {
      volume = &p;
      break;
    }
  if (!volume) {
    ZKTR_PRINT(TR_ERROR, "Fail to find the sys root folder from the init disk mount point.\n");
    return false;
  }
  const std::u16string target = info.init_dir + u"\\ec2";
  // Leftovers of an earlier run are removed before saving. A failed removal is only traced and
  // does not end the call.
  if (present(target) && !file_manipulation_n::remove_path(wide_u8(target).c_str()))
    ZKTR_PRINT(TR_ERROR, "Fail to remove path %s.\n", wide_u8(target).c_str());
  // The accepted range, 2 to 13, is the same set of types for which recovery_platform has a case.
  // A type added there needs this bound moved too.
  if (info.os < 2 || info.os > 13) {
    ZKTR_PRINT(TR_ERROR, "The OS type %s is not supported for Rezururo2Zeruv yet.\n", os_name(info.os).c_str());
    return false;
  }
  return ec2_inject_c::save_PV_drv_and_cert_files(*volume, target, info.os);
}

// Picks the driver set for the adjusted OS type and injects it into the given Windows folder. The
// notification is sent only after a successful injection; the return value tells the caller of a
// failure.
bool ec2_repository_c::ec2_driver_inject(const virtualization::vm_update_request_s& request) {
  ZKTR_ENTRY("ec2_repository_c::ec2_driver_inject");
  const bool is_x86 = request.is_x86 != 0;
  const int32_t os = _adjust_os_type(request.os, is_x86);
  const int32_t code = ec2_inject_c::driver_set_code(os, is_x86);
  // Zero means that no driver set exists for this type. Leaving here comes before the flag file is
  // touched, so a refused request changes nothing on disk.
  if (code == 0) {
    ZKTR_PRINT(TR_ERROR, "The OS type %s is not supported for Rezururo2Zeruv yet.\n", os_name(os).c_str());
    return false;
  }
  // A flag file from an earlier run is deleted before the injection, so one found afterwards
  // cannot be a leftover, provided the removal worked. The trace appears only when a file was
  // there and was removed.
  const std::u16string flag = request.engine_dir + u"\\log\\reboot_flag.ec2";
  if (present(flag) && file_manipulation_n::remove_path(wide_u8(flag).c_str()))
    ZKTR_PRINT(TR_DEBUG, "Remove file %s\n", wide_u8(flag).c_str());
  // No separator is added here, unlike for engine_dir above, so driver_folder has to end with one
  // for "ec2" to name a folder inside it.
  const std::u16string source = request.driver_folder + u"ec2";
  ZKTR_PRINT(TR_DEBUG, "ec2_driver_inject, src %s, dst %s\n", wide_u8(source).c_str(),
             wide_u8(request.windows_dir).c_str());
  const bool ok = ec2_inject_c::inject_drivers(source, request.windows_dir, code);
  if (ok) _notify("IR00608", {});
  return ok;
}

// Builds the launch document from the recovery image and the repository's settings. The image is
// mandatory, and without one the call fails and leaves the output untouched. Type, subnet,
// security group and address are optional, and an empty setting leaves its attribute out.
bool ec2_repository_c::get_instance_params(const virtualization::vm_create_params_s& params, std::string* document) {
  ZKTR_ENTRY("ec2_repository_c::get_instance_params");
  std::string ami;
  if (!_get_recovery_instance_ami(params, &ami)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get the recovery instance AMI ID of OS type: %d\n", int(params.os_type));
    return false;
  }
  xml_tree_c tree(new xml_item_c("instances"));
  auto* instance = new xml_item_c("instance");
  instance->set_attribute("ami_id", ami.c_str());
  if (!instance_type.empty()) {
    const size_t at = instance_type.find("m2.");
    // In regions starting with "cn-" an m2 type is replaced by its m4 counterpart: "m2.xlarge"
    // becomes "m4.xlarge". The member itself is rewritten, not a copy, so a later is_vm_validate
    // on this object compares the instance with the m4 name.
    if (region.rfind("cn-", 0) == 0 && instance_type.rfind("m2.", 0) == 0 && at != std::string::npos) {
      const std::string old = instance_type;
      instance_type.replace(at, 3, "m4.");
      ZKTR_PRINT(TR_DEBUG, "Change instance type from %s to %s for china region.\n", old.c_str(),
                 instance_type.c_str());
    }
    instance->set_attribute("type", instance_type.c_str());
  }
  if (!subnet_id.empty()) instance->set_attribute("subnet_id", subnet_id.c_str());
  if (!security_group.empty()) instance->set_attribute("security_group", security_group.c_str());
  if (!private_ip.empty() && private_ip != "0.0.0.0") instance->set_attribute("private_ip", private_ip.c_str());
  tree.add_child(instance, tree.root(), true);
  ZKTR_PRINT(TR_DEBUG,
             "OK to get the ami id %s, the instance type %s, subnet id %s, security group %s, private ip %s\n",
             ami.c_str(), instance_type.c_str(), subnet_id.c_str(), security_group.c_str(), private_ip.c_str());
  *document = repo_rendered(tree);
  return true;
}

// Looks up the image by platform, architecture and region together; the first configured entry
// that matches all three is taken. The output is written only on a match.
bool ec2_repository_c::_get_recovery_instance_ami(const virtualization::vm_create_params_s& params, std::string* ami) {
  ZKTR_ENTRY("ec2_repository_c::_get_recovery_instance_ami");
  const int32_t os = _adjust_os_type(static_cast<int32_t>(params.os_type), params.is_x86);
  const char* platform = recovery_platform(os, params.is_x86);
  // Null covers the types outside 2 to 13, which _adjust_os_type lets through unchanged.
  if (!platform) {
    ZKTR_PRINT(TR_ERROR, "Do not support %s corresponding recovery instance AMI\n", os_name(os).c_str());
    return false;
  }
  const char* arch = params.is_x86 ? "i386" : "x86_64";
  std::vector<recovery_ami_s> amis;
  _accounts.copy_recovery_amis(&amis);
  for (const recovery_ami_s& r : amis)
    if (repo_same(r.platform, platform) && repo_same(r.arch, arch) && repo_same(r.region, region.c_str())) {
      *ami = r.ami_id;
      return true;
    }
  ZKTR_PRINT(TR_ERROR, "No recovery AMI of %s %s in the region %s\n", platform, arch, region.c_str());
  return false;
}

// Accepts an image when it is configured for the region, whatever its platform or architecture. It
// therefore tells that the instance was started from a known recovery image, not that the image
// fits the OS of the replica.
bool ec2_repository_c::_is_ami_validate(const std::string& ami, const std::string& in_region) {
  ZKTR_ENTRY("ec2_repository_c::_is_ami_validate");
  std::vector<recovery_ami_s> amis;
  _accounts.copy_recovery_amis(&amis);
  for (const recovery_ami_s& r : amis)
    if (repo_same(r.ami_id, ami.c_str()) && repo_same(r.region, in_region.c_str())) return true;
  ZKTR_PRINT(TR_ERROR, "Can't find the AMI %s on the region %s in cloud configration\n", ami.c_str(),
             in_region.c_str());
  return false;
}

// Decides whether an existing instance can be reused, and brings it in line where that is
// possible. A foreign image or a different subnet ends in termination of the instance and false; a
// different type or security group is changed in place. A caller must expect that false may mean
// the instance is being deleted.
bool ec2_repository_c::is_vm_validate(const std::string& instance_id, int32_t func) {
  ZKTR_ENTRY("ec2_repository_c::is_vm_validate");
  ZKTR_PRINT(TR_DEBUG, "is_vm_validate, cloud account %s, instance id %s, func %d.\n", account_name.c_str(),
             instance_id.c_str(), int(func));
  // Without the properties nothing can be compared, so the answer is false, but the instance is
  // left alone.
  const auto props = _create_host_inst_props(instance_id);
  if (!props) {
    ZKTR_PRINT(TR_ERROR, "Fail to get the state of the instance %s\n", instance_id.c_str());
    return false;
  }
  if (repo_same(props->state, "shutting-down") || repo_same(props->state, "terminated")) {
    ZKTR_PRINT(TR_ERROR, "Instance is in the state of shutting-down or terminated\n");
    return false;
  }
  // Only func values 1 to 3 lead to the comparison with the settings, with its possible
  // termination or changes. For any other value it is enough that the instance is not going away.
  if (func < 1 || func > 3) return true;
  // The image check comes first, so no setting is changed on an instance that is about to be
  // terminated.
  if (!_is_ami_validate(props->ami_id, region)) {
    ZKTR_PRINT(TR_ERROR, "As the AMI of instance %s is not validated, it will be terminated\n", instance_id.c_str());
    _delete_instance(instance_id);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Subnet %s is used for the instance.\n", subnet_id.c_str());
  // An empty subnet setting accepts whatever subnet the instance is in.
  if (!subnet_id.empty() && !repo_same(subnet_id, props->subnet_id.c_str())) {
    ZKTR_PRINT(TR_ERROR, "The subnet of the instance %s is [%s], but what required is [%s]\n", instance_id.c_str(),
               props->subnet_id.c_str(), subnet_id.c_str());
    ZKTR_PRINT(TR_ERROR, "The instance %s will be terminated because of changing subnet.\n", instance_id.c_str());
    _delete_instance(instance_id);
    return false;
  }
  // An empty setting asks for no change.
  if (!instance_type.empty() && !repo_same(instance_type, props->type.c_str())) {
    ZKTR_PRINT(TR_DEBUG, "Change the attribute of the instance %s from [%s] to [%s]\n", instance_id.c_str(),
               props->type.c_str(), instance_type.c_str());
    // A failed change is traced and the check goes on, so true does not promise that the instance
    // has the configured type. The same holds for the security group below.
    if (!_change_instance_type(instance_id, instance_type))
      ZKTR_PRINT(TR_ERROR, "Fail to change the type of the instance %s.\n", instance_id.c_str());
  }
  if (!security_group.empty()) {
    // One of the instance's ids, whole: "sg-12" is not associated by "sg-123".
    bool associated = false;
    // The property holds the ids separated by commas. For "sg-1,sg-12" the loop compares "sg-1"
    // and then "sg-12" with the setting. Spaces are not trimmed.
    std::istringstream ids(props->security_group);
    for (std::string id; std::getline(ids, id, ',');) associated = associated || repo_same(id, security_group.c_str());
    if (associated) {
      ZKTR_PRINT(TR_DEBUG, "Security group [%s] is associated to instance %s [%s]\n", security_group.c_str(),
                 instance_id.c_str(), props->security_group.c_str());
    } else {
      ZKTR_PRINT(TR_DEBUG, "Security group [%s] is not associated to instance %s [%s], need to update.\n",
                 security_group.c_str(), instance_id.c_str(), props->security_group.c_str());
      if (!_change_instance_security_group(instance_id, security_group))
        ZKTR_PRINT(TR_ERROR, "Fail to change the security group of the instance %s.\n", instance_id.c_str());
    }
  }
  ZKTR_PRINT(TR_DEBUG, "The EC2 instance %s exists and is validate\n", instance_id.c_str());
  return true;
}

// Sends the new type to the provider and keeps the provider's message in last_error when that
// fails.
bool ec2_repository_c::_change_instance_type(const std::string& instance_id, const std::string& type) {
  ZKTR_ENTRY("ec2_repository_c::_change_instance_type");
  ZKTR_PRINT(TR_DEBUG, "Change the attribute of EC2 instance, the cloud account %s, instance id %s\n",
             account_name.c_str(), instance_id.c_str());
  // An m2 type in a "cn-" region is skipped and reported as success without a request. This return
  // comes before last_error is cleared, so an earlier message stays there.
  if (region.rfind("cn-", 0) == 0 && type.rfind("m2.", 0) == 0) {
    ZKTR_PRINT(TR_DEBUG, "Not change instance type to %s for china region.\n", type.c_str());
    return true;
  }
  last_error.clear();
  ec2_rest_result_s r;
  if (_provider->change_instance_attr(attribute_document(instance_id, "type", type).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to change the attribute of EC2 instance, %s\n", r.error_message.c_str());
    last_error = r.error_message;
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "OK to change the attribute of EC2 instance\n");
  return true;
}

// Works like _change_instance_type but without a regional exception. The document carries the
// single configured group.
bool ec2_repository_c::_change_instance_security_group(const std::string& instance_id, const std::string& group) {
  ZKTR_ENTRY("ec2_repository_c::_change_instance_security_group");
  ZKTR_PRINT(TR_DEBUG, "Change the security group of EC2 instance, the cloud account %s, instance id %s\n",
             account_name.c_str(), instance_id.c_str());
  last_error.clear();
  ec2_rest_result_s r;
  if (_provider->change_instance_attr(attribute_document(instance_id, "security_group", group).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to change the security group of EC2 instance, %s\n", r.error_message.c_str());
    last_error = r.error_message;
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "OK to change the security group of EC2 instance\n");
  return true;
}

// Answers with two values. True means alive; false with stop unset means not yet or not known, so
// asking again makes sense; false with stop set means the state rules out waiting any longer.
// Failed queries and unreadable replies leave stop unset, so a passing error does not end the
// caller's checks.
bool ec2_repository_c::is_vm_alive(const std::string& instance_id, bool* stop) {
  ZKTR_ENTRY("ec2_repository_c::is_vm_alive");
  *stop = false;
  const auto props = _create_host_inst_props(instance_id);
  if (!props) {
    ZKTR_PRINT(TR_ERROR, "Fail to get the state of the instance %s\n", instance_id.c_str());
    return false;
  }
  // A pending instance goes on to the status query, since it may still be starting.
  if (!repo_same(props->state, "running") && !repo_same(props->state, "pending")) {
    ZKTR_PRINT(TR_ERROR, "Instance %s is not running, but at %s state, stop VM is-alive check\n", instance_id.c_str(),
               props->state.c_str());
    *stop = true;
    return false;
  }
  ec2_rest_result_s r;
  if (_provider->get_instance_status(build_instance_request(instance_id).c_str(), &r) != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to get_instance_status, %s\n", r.error_message.c_str());
    return false;
  }
  xml_tree_c tree;
  if (!load_reply(r.output, &tree)) return false;
  const xml_item_c* found = nullptr;
  // Walks the reply to its first "instances" element and searches only the direct children of that
  // one. The outer loop ends there whether or not a match was found.
  for (xml_item_c* e = tree.root(); e && !found; e = tree.next_in_subtree(e, false)) {
    if (!repo_named(e, "instances")) continue;
    for (xml_item_c* c = e->first_child_item(); c; c = c->next_sibling_item()) {
      if (!repo_named(c, "instance")) continue;
      const char* id = attr_or_null(c, "id");
      // An instance element without an id is accepted as the one asked for; one with a different
      // id is passed over.
      if (!id || strcasecmp(id, instance_id.c_str()) == 0) {
        found = c;
        break;
      }
    }
    break;
  }
  if (!found) {
    ZKTR_PRINT(TR_ERROR, "Fail to get the status of instance %s\n", instance_id.c_str());
    return false;
  }
  // The state is tested again because this reply comes from a later, separate request and the
  // instance may have stopped in between. A reply without a state passes.
  if (const char* state = attr_or_null(found, "state");
      state && strcasecmp(state, "running") != 0 && strcasecmp(state, "pending") != 0) {
    ZKTR_PRINT(TR_ERROR, "The instance is not in running state, stop VM is-alive check.\n");
    *stop = true;
    return false;
  }
  // The system status is judged before the instance status. "initializing" returns false without
  // stop, "ok" moves on, and anything else sets stop. With system "ok" and instance "initializing"
  // the result is false with stop unset.
  if (const char* s = attr_or_null(found, "systemStatus")) {
    if (strcasecmp(s, "initializing") == 0) return false;
    if (strcasecmp(s, "ok") != 0) {
      ZKTR_PRINT(TR_ERROR, "The system status of the instance is %s, stop VM is-alive check.\n", s);
      *stop = true;
      return false;
    }
  }
  if (const char* s = attr_or_null(found, "instanceStatus")) {
    if (strcasecmp(s, "ok") == 0) return true;
    if (strcasecmp(s, "initializing") == 0) return false;
    ZKTR_PRINT(TR_ERROR, "The status of the instance is %s, stop VM is-alive check.\n", s);
    *stop = true;
    return false;
  }
  // Reached when the reply has no instanceStatus and nothing before it objected; the instance then
  // counts as alive.
  return true;
}

// Adds the account's subnets to the map, from id to address block. The map is not cleared first,
// so entries already there stay unless the same id comes back. With zone_filter set, subnets
// outside the zone of the engine's own instance are left out.
bool ec2_repository_c::get_virtual_network_list(std::map<std::string, std::string>* subnets, bool zone_filter,
                                                std::string* error) {
  ZKTR_ENTRY("ec2_repository_c::get_virtual_network_list");
  ZKTR_PRINT(TR_DEBUG, "Get the virtual network list of the cloud account %s\n", account_name.c_str());
  ec2_rest_result_s r;
  if (_provider->describe_subnets(&r) != 0) {
    if (error) *error = r.error_message;
    ZKTR_PRINT(TR_ERROR, "Fail to get the virtual network list, %s\n", r.error_message.c_str());
    return false;
  }
  xml_tree_c tree;
  if (!load_reply(r.output, &tree)) return false;
  // The properties of the own instance are kept in host_props and reused while they are set. If
  // the lookup fails, the call goes on without filtering and returns the subnets of all zones, and
  // the next filtered call tries the lookup again.
  if (zone_filter && !host_props) {
    host_props = _create_host_inst_props(own_instance_id);
    if (!host_props) ZKTR_PRINT(TR_ERROR, "Fail to get the state of the instance %s\n", own_instance_id.c_str());
  }
  std::string summary;
  for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
    const char* id = attr_or_null(c, "id");
    const char* cidr = attr_or_null(c, "cidr_block");
    // An entry needs both values, because one is the key and the other the content of the map.
    if (!id || !cidr) continue;
    const char* zone = attr_or_null(c, "zone");
    // A subnet is dropped only when its zone is known and differs. One without a zone attribute
    // stays in the list.
    if (zone_filter && zone && host_props && strcasecmp(zone, host_props->zone.c_str()) != 0) {
      ZKTR_PRINT(TR_DEBUG, "The subnet %s is in zone %s, while the required zone is %s, skip it\n", cidr, zone,
                 host_props->zone.c_str());
      continue;
    }
    (*subnets)[id] = cidr;
    summary += std::string(id) + "::" + cidr + " ";
  }
  ZKTR_PRINT(TR_DEBUG, "OK to get the virtual network list %s\n", summary.c_str());
  return true;
}

// Presents each subnet in the host's zone as a network adapter, so that subnets can be shown where
// other platforms list adapters. The entries are appended in the order of their ids, as the map is
// sorted.
bool ec2_repository_c::_get_host_network_list(std::vector<p2v::adapter_info>* list, std::string* error) {
  ZKTR_ENTRY("ec2_repository_c::_get_host_network_list");
  std::map<std::string, std::string> subnets;
  if (!get_virtual_network_list(&subnets, true, error)) return false;
  for (const auto& [id, cidr] : subnets) {
    p2v::adapter_info a;
    a.use_dhcp = a.dns_use_dhcp = true;
    a.adapter_id = plat::utf8_to_utf16(id);
    a.adapter_name = plat::utf8_to_utf16(cidr + " (" + id + ")");
    list->push_back(std::move(a));
  }
  return true;
}

bool ec2_repository_c::host_ha_info(p2v::host_ha_info_s& info, std::string* error, const p2v_platform_info_s* host,
                                    bool skip) {
  ZKTR_ENTRY("ec2_repository_c::host_ha_info");
  // With skip set or no host given, the call succeeds and leaves info as it was.
  if (skip || !host) return true;
  info.platform = virtualization::platform_ec2;
  info.platform_version = "0.0.0";
  std::string why;
  if (!_get_host_network_list(&info.adapters, &why)) {
    // The error pointer may be null, so the message is collected in a local string first. By this
    // point platform and platform_version are already written, even though the call fails.
    if (error) *error = why;
    return false;
  }
  // These figures are constants and are not read from the instance, so they say nothing about the
  // real size of the host.
  info.cpu_number = 1;
  info.memory_size = 1024;
  info.total_memory_size = 0;
  info.free_storage_size = 0;
  return true;
}
