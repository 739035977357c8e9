// The vCenter Server's implementation: inventory children, pools, and disks
// through the appliance machine.
#include "vmware/vc_server.h"

#include <algorithm>
#include <cctype>

#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace esx_n {

namespace {

bool equal_no_case(const std::u16string& a, const char* b) {
  const std::string s = wstring_to_utf8(a);
  if (s.size() != std::char_traits<char>::length(b)) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::u16string inventory_path_name(const std::u16string& name) {
  std::u16string out;
  for (char16_t c : name) {
    if (c == u'/') out += u"%2f";
    else out += c;
  }
  return out;
}

std::vector<managed_object_s> child_records(const std::vector<ns1__ObjectContent*>& reply,
                                            const ns1__ManagedObjectReference& root) {
  ZKTR_ENTRY("vc_server_impl_c::_get_object");
  const std::string root_type = root.type ? *root.type : std::string();
  std::vector<managed_object_s> named;
  for (ns1__ObjectContent* c : reply) {
    if (named.size() >= max_children) {
      ZKTR_PRINT(TR_ERROR, "More than %zu children; the rest are left out.\n", max_children);
      break;
    }
    if (!c || !c->obj || c->propSet.empty()) continue;
    const std::string type = c->obj->type ? *c->obj->type : std::string();
    if (c->obj->__item == root.__item && type == root_type) continue;
    managed_object_s m;
    for (ns1__DynamicProperty* p : c->propSet) {
      if (!p) continue;
      if (p->name == "name") {
        if (auto* s = dynamic_cast<xsd__string_*>(p->val)) m.name = reply_text(s->__item, "object name");
      } else if (p->name == "childEntity") {
        if (auto* a = dynamic_cast<ns1__ArrayOfManagedObjectReference*>(p->val))
          m.has_child = m.has_child || !a->ManagedObjectReference.empty();
      } else if (p->name == "hostFolder") {
        m.has_child = m.has_child || dynamic_cast<ns1__ManagedObjectReference*>(p->val) != nullptr;
      } else if (p->name == "host" && type == "ClusterComputeResource") {
        if (auto* a = dynamic_cast<ns1__ArrayOfManagedObjectReference*>(p->val))
          m.has_child = m.has_child || !a->ManagedObjectReference.empty();
      }
    }
    if (!m.name.empty()) named.push_back(m);
  }
  return named;
}

bool vc_server_impl_c::get_child_objects(const managed_object_s& parent, std::vector<managed_object_s>& result) {
  for (const char16_t* wanted : {u"Folder", u"Datacenter", u"ClusterComputeResource", u"ComputeResource"})
    if (!_get_object(parent, wanted, result)) return false;
  return true;
}

bool vc_server_impl_c::_get_object(const managed_object_s& parent, const std::u16string& wanted,
                                   std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vc_server_impl_c::_get_object");
  if (!_vim) return false;
  const std::u16string parent_path = parent.name + u"/";
  ns1__ManagedObjectReference root;
  if (!_vim->find_by_inventory_path(parent_path, root)) {
    ZKTR_PRINT(TR_ERROR, "find_by_inventory_path failed!\n");
    return false;
  }
  std::string root_type = root.type ? *root.type : std::string();
  if (root_type == "ComputeResource" || root_type == "HostSystem") return true;
  root.type = &root_type;
  ns1__TraversalSpec traverse;
  std::string traverse_name = "traverseChild";
  traverse.name = &traverse_name;
  traverse.type = root_type;
  if (root_type == "Folder") traverse.path = "childEntity";
  else if (root_type == "Datacenter") traverse.path = "hostFolder";
  else if (root_type == "ClusterComputeResource") traverse.path = "host";
  ns1__ObjectSpec os;
  os.obj = &root;
  os.selectSet.push_back(&traverse);
  ns1__PropertySpec prop;
  prop.type = root_type == "ClusterComputeResource" ? std::string("HostSystem") : wstring_to_utf8(wanted);
  bool all = true;
  prop.all = &all;
  ns1__PropertyFilterSpec filter;
  filter.propSet.push_back(&prop);
  filter.objectSet.push_back(&os);
  ns1__ServiceContent* content = _vim->service_content();
  if (!content) return false;
  ns1__RetrievePropertiesRequestType req;
  req._USCOREthis = content->propertyCollector;
  req.filters.push_back(&filter);
  _ns1__RetrievePropertiesResponse resp;
  _vim->note_invoke(zktr, "RetrieveProperties");
  _vim->prepare_call();
  const int status = _vim->client().RetrieveProperties(&req, resp);
  if (status != SOAP_OK) return _vim->called(zktr, "RetrieveProperties", status);
  // The reply's names, read before the next request clears the reply.
  std::vector<managed_object_s> named = child_records(resp.returnval, root);
  _vim->end_call();
  for (managed_object_s& m : named) {
    ns1__ManagedObjectReference child;
    if (!_vim->find_by_inventory_path(parent_path + inventory_path_name(m.name), child)) continue;
    m.id = reply_text(child.__item, "object id");
    m.type = reply_text(child.type ? *child.type : std::string(), "object type");
    if (!m.id.empty()) result.push_back(m);
  }
  return true;
}

std::vector<resource_pool_s> vc_server_impl_c::get_resource_pool(const std::u16string& id, const std::u16string& type) {
  ZKTR_ENTRY("vc_server_impl_c::get_resource_pool");
  std::u16string pool_id = id;
  const bool cluster = type == u"ClusterComputeResource";
  if (_vim && (cluster || type == u"ComputeResource")) {
    std::vector<managed_object_s> pools;
    if (_vim->get_computer_rs_resource_pools(id, cluster, pools) && !pools.empty()) pool_id = pools.front().id;
  }
  std::vector<resource_pool_s> result;
  _get_resource_pools(pool_id, result);
  return result;
}

std::u16string vc_server_impl_c::create_vmdk(const std::u16string& dc_id, const std::u16string& appliance_ip,
                                             const std::u16string& datastore_id, const std::u16string& path,
                                             uint64_t size_mb, bool thin) {
  ZKTR_ENTRY("vc_server_impl_c::create_vmdk");
  const std::u16string cfg_path = get_appliance_by_ip(appliance_ip, true);
  if (cfg_path.empty()) return {};
  storage_s storage;
  if (!get_storage(datastore_id, storage)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get storage %s.\n", wstring_to_utf8(datastore_id).c_str());
    return {};
  }
  const std::u16string full = u"[" + storage.name + u"] " + path;
  const std::u16string made = _create_vs_delete_vmdk_for_vc(cfg_path, full, true, size_mb, thin);
  if (made.empty() || !equal_no_case(storage.type, "vsan")) return made;
  const std::string cfg = wstring_to_utf8(cfg_path);
  std::u16string answer = made;
  ZKTR_PRINT(TR_DEBUG, "Relocate the vmdk file name %s on vsan datastore.\n", wstring_to_utf8(answer).c_str());
  const size_t slash = answer.rfind(u'/');
  if (slash == std::u16string::npos) return answer;
  const std::u16string file_name = answer.substr(slash + 1);
  virtual_machine_c vm = get_virtual_machine(cfg_path, change_attempts);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Virtual machine is not valid!\n");
  } else {
    std::vector<std::u16string> before, after;
    vm.get_disk_files(before);
    ZKTR_PRINT(TR_DEBUG, "Attach disk file %s to VM %s.\n", wstring_to_utf8(answer).c_str(), cfg.c_str());
    if (!add_vmdk_to_vm(dc_id, cfg_path, answer)) {
      ZKTR_PRINT(TR_ERROR, "Failed to attach disk file %s to VM %s.\n", wstring_to_utf8(answer).c_str(), cfg.c_str());
    } else {
      vm.get_disk_files(after);
      for (const std::u16string& b : before)
        if (auto f = std::find(after.begin(), after.end(), b); f != after.end()) after.erase(f);
      for (auto e = after.rbegin(); e != after.rend(); ++e) {
        const size_t s = e->rfind(u'/');
        if (s == std::u16string::npos) break;
        if (e->substr(s + 1) == file_name) {
          answer = *e;
          ZKTR_PRINT(TR_DEBUG, "Find the new disk file %s.\n", wstring_to_utf8(answer).c_str());
          break;
        }
      }
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Detach disk file %s from VM %s.\n", wstring_to_utf8(answer).c_str(), cfg.c_str());
  if (!remove_vmdk_from_vm(dc_id, cfg_path, answer))
    ZKTR_PRINT(TR_ERROR, "Failed to detach disk file %s from VM %s.\n", wstring_to_utf8(answer).c_str(), cfg.c_str());
  return answer;
}

bool vc_server_impl_c::remove_vmdk(const std::u16string& dc_id, const std::u16string& appliance_ip,
                                   const std::u16string& disk_path) {
  ZKTR_ENTRY("vc_server_impl_c::remove_vmdk");
  if (server_impl_c::remove_vmdk(dc_id, appliance_ip, disk_path)) return true;
  const std::u16string cfg_path = get_appliance_by_ip(appliance_ip, true);
  if (cfg_path.empty()) return false;
  return !_create_vs_delete_vmdk_for_vc(cfg_path, disk_path, false, 0, false).empty();
}

std::u16string vc_server_impl_c::get_appliance_by_ip(const std::u16string& ip, bool want_path) {
  ZKTR_ENTRY("vc_server_impl_c::get_appliance_by_ip");
  ZKTR_PRINT(TR_NOTE, "Get appliance, IP %s.\n", wstring_to_utf8(ip).c_str());
  const std::u16string answer = cached_appliance(_vim ? _vim->url() : std::string(), ip, want_path,
                                                 [&] { return server_impl_c::get_appliance_by_ip(ip, want_path); });
  if (want_path) ZKTR_PRINT(TR_NOTE, "Appliance config path %s.\n", wstring_to_utf8(answer).c_str());
  else ZKTR_PRINT(TR_NOTE, "Appliance object id %s.\n", wstring_to_utf8(answer).c_str());
  return answer;
}

}  // namespace esx_n
