// The inventory as the management side browses it, level by level, narrowed
// to what the appliance reaches when the caller names it.
#include <algorithm>

#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "vmware/esx_impl.h"

using virtualization::object_property_tree;
using virtualization::property_value;

namespace {

property_value text(const std::u16string& t) { return property_value(t); }

// The cast picks the assignment of value_c, since the assignment operator that a derived class
// declares hides the one of its base.
property_value flag(bool on) {
  property_value v;
  static_cast<value_c&>(v) = on;
  return v;
}

// Folds only A to Z, so the result doesn't depend on a locale; any other character comes back as
// it is.
char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The length test comes first because the loop indexes s by the positions of prefix. An empty
// prefix matches any text.
bool starts_with_nocase(const std::u16string& s, const std::u16string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

}  // namespace

// Tells the kind of a pool's parent from the start of its id alone, without asking the server:
// "domain-c7" gives ClusterComputeResource, "resgroup-8" gives ResourcePool. An id with none of
// the three prefixes gives nullptr, which _get_resource_pool turns into a failure.
const char16_t* esx_pool_parent_type(const std::u16string& parent) {
  if (starts_with_nocase(parent, u"domain-s")) return u"ComputeResource";
  if (starts_with_nocase(parent, u"domain-c")) return u"ClusterComputeResource";
  if (starts_with_nocase(parent, u"resgroup")) return u"ResourcePool";
  return nullptr;
}

// The meaning of parent changes with the level: a start object's name at 1, the id of a compute
// resource or pool at 2, a compute resource's id at 3. Entries are added to the tree without
// clearing it, and another level returns false with the tree untouched.
bool esx_platform_impl_c::get_obj_list(int32_t level, const std::u16string& parent, object_property_tree& tree,
                                       const std::u16string& appliance_ip) {
  ZKTR_ENTRY("esx_platform_impl_c::get_obj_list");
  switch (level) {
    case 1: return _get_datacenter(parent, tree, appliance_ip);
    case 2: return _get_resource_pool(parent, tree, appliance_ip);
    case 3: return _get_storage(parent, tree, appliance_ip);
    default: return false;
  }
}

// Two steps: the address gives the machine's object id (the false asks for the id, not the
// configuration path), then the id gives the handle. An address nobody answers to gives a default
// handle, so the helpers below test is_valid() before they use it.
virtual_machine_c esx_platform_impl_c::_appliance(const std::u16string& appliance_ip) {
  const std::u16string id = server().get_appliance_by_ip(appliance_ip, false);
  return id.empty() ? virtual_machine_c() : server().get_virtual_machine_by_id(id);
}

std::u16string esx_platform_impl_c::_get_vm_storage(const std::u16string& appliance_ip) {
  ZKTR_ENTRY("esx_platform_impl_c::_get_vm_storage");
  virtual_machine_c vm = _appliance(appliance_ip);
  return vm.is_valid() ? vm.get_storage() : std::u16string();
}

bool esx_platform_impl_c::_get_vm_accessible_storages(const std::u16string& appliance_ip,
                                                      std::vector<std::u16string>& storages) {
  ZKTR_ENTRY("esx_platform_impl_c::_get_vm_accessible_storages");
  virtual_machine_c vm = _appliance(appliance_ip);
  return vm.is_valid() && vm.get_accessible_storages(storages);
}

std::u16string esx_platform_impl_c::_get_vm_computer_resource(const std::u16string& appliance_ip) {
  ZKTR_ENTRY("esx_platform_impl_c::_get_vm_computer_resource");
  virtual_machine_c vm = _appliance(appliance_ip);
  return vm.is_valid() ? vm.get_computer_resource(std::u16string(), std::u16string()) : std::u16string();
}

std::u16string esx_platform_impl_c::_get_vm_datacenter(const std::u16string& appliance_ip) {
  ZKTR_ENTRY("esx_platform_impl_c::_get_vm_datacenter");
  virtual_machine_c vm = _appliance(appliance_ip);
  return vm.is_valid() ? vm.get_datacenter(std::u16string(), std::u16string()) : std::u16string();
}

// A single ESX host has no levels to walk, so it answers with itself as the one entry, its name
// serving as id too, whatever parent and appliance_ip say. A vCenter Server lists the children of
// parent.
bool esx_platform_impl_c::_get_datacenter(const std::u16string& parent, object_property_tree& tree,
                                          const std::u16string& appliance_ip) {
  ZKTR_ENTRY("esx_platform_impl_c::_get_datacenter");
  if (server().is_esx()) {
    const std::u16string host = server().get_host_name();
    tree[host] = {{u"name", text(host)}, {u"type", text(u"Host")}, {u"id", text(host)}};
    return true;
  }
  if (!server().is_vc()) return false;
  managed_object_s start;
  start.name = parent;
  std::vector<managed_object_s> children;
  server().get_child_objects(start, children);
  std::u16string dc, compute;
  // Looked up once before the loop, not once per child. If the appliance isn't found both stay
  // empty, and then no datacenter or compute resource with an id passes the filter.
  if (!appliance_ip.empty()) {
    dc = _get_vm_datacenter(appliance_ip);
    compute = _get_vm_computer_resource(appliance_ip);
  }
  for (const managed_object_s& child : children) {
    // Only datacenters and compute resources are held against the appliance. Children of other
    // types pass, so the caller can still browse down through them.
    if (!appliance_ip.empty()) {
      if (child.type == u"Datacenter" && child.id != dc) continue;
      if ((child.type == u"ClusterComputeResource" || child.type == u"ComputeResource") && child.id != compute) continue;
    }
    // The display name is the key, so of two children with one name the later replaces the
    // earlier.
    tree[child.name] = {{u"name", text(child.name)},
                        {u"type", text(child.type)},
                        {u"id", text(child.id)},
                        {u"has_child", flag(child.has_child)}};
  }
  return true;
}

bool esx_platform_impl_c::_get_resource_pool(const std::u16string& parent, object_property_tree& tree,
                                             const std::u16string& appliance_ip) {
  ZKTR_ENTRY("esx_platform_impl_c::_get_resource_pool");
  std::u16string type;
  if (server().is_esx()) {
    type = u"ResourcePool";
  } else if (server().is_vc()) {
    const char16_t* kind = esx_pool_parent_type(parent);
    if (!kind) return false;
    type = kind;
    // A compute resource other than the appliance's own is an empty level, not an error: true,
    // with nothing added. A parent that is itself a pool skips this test, as its id could never
    // equal a compute resource's id.
    if (!appliance_ip.empty() && type != u"ResourcePool" && _get_vm_computer_resource(appliance_ip) != parent)
      return true;
  } else {
    return false;
  }
  // Keyed by id, unlike the other levels, so pools that share a name under different ids keep an
  // entry each.
  for (const esx_n::resource_pool_s& pool : server().get_resource_pool(parent, type))
    tree[pool.id] = {{u"name", text(pool.name)},
                     {u"id", text(pool.id)},
                     {u"type", text(u"ResourcePool")},
                     {u"has_child", flag(pool.has_child)}};
  return true;
}

bool esx_platform_impl_c::_get_storage(const std::u16string& compute_id, object_property_tree& tree,
                                       const std::u16string& appliance_ip) {
  ZKTR_ENTRY("esx_platform_impl_c::_get_storage");
  managed_object_s compute;
  compute.id = compute_id;
  const std::vector<esx_n::storage_s> storages = server().get_storage(compute);
  std::vector<std::u16string> reachable;
  if (!appliance_ip.empty()) _get_vm_accessible_storages(appliance_ip, reachable);
  for (const esx_n::storage_s& s : storages) {
    // An empty list means no filter at all. With ids in it, a storage stays only if its id is
    // among them.
    if (!reachable.empty() && std::find(reachable.begin(), reachable.end(), s.id) == reachable.end()) continue;
    // The shown name gets brackets, "ds1" becoming "[ds1]", while the key stays bare.
    // esx_datastore_name_of takes such brackets off again.
    tree[s.name] = {{u"Name", text(u"[" + s.name + u"]")},
                    {u"Type", text(s.type)},
                    {u"Capacity", text(format_size_mb(s.capacity_mb))},
                    {u"Free", text(format_size_mb(s.free_mb))},
                    {u"id", text(s.id)},
                    {u"host_system_id", text(s.host_id)}};
  }
  return true;
}
