// The server implementations' host, datastore and network queries.
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "vmware/server_impl.h"

namespace esx_n {

namespace {

// The objects a per-datacenter query gives for each datacenter, the later
// datacenters' in front; false with the line when there is no datacenter.
template <class Query>
bool gather(zktr_entry_c& zktr, vim_c* vim, const char* none, const char* empty, Query query,
            std::vector<managed_object_s>& gathered) {
  std::vector<managed_object_s> datacenters;
  if (!vim || !vim->get_datacenters(datacenters) || datacenters.empty()) {
    ZKTR_PRINT(TR_ERROR, "%s\n", none);
    return false;
  }
  for (const managed_object_s& dc : datacenters) {
    std::vector<managed_object_s> found;
    if (!query(dc.id, found) || found.empty()) {
      ZKTR_PRINT(TR_DEBUG, empty, wstring_to_utf8(dc.name).c_str());
      continue;
    }
    gathered.insert(gathered.begin(), found.begin(), found.end());
  }
  return true;
}

}  // namespace

bool server_impl_c::get_host_systems(std::vector<host_system_s>& hosts) {
  ZKTR_ENTRY("server_impl_c::get_host_systems");
  std::vector<managed_object_s> gathered;
  if (!gather(zktr, _vim, "Get host systems failed due to no datacenter found.", "No host found on datacenter %s\n",
              [&](const std::u16string& dc, std::vector<managed_object_s>& out) { return _vim->get_dc_hosts(dc, out); },
              gathered))
    return false;
  for (const managed_object_s& m : gathered) hosts.push_back({m.name, m.type, m.id, m.has_child});
  ZKTR_PRINT(TR_DEBUG, "Total %d host system found.\n", static_cast<int>(hosts.size()));
  return true;
}

bool server_impl_c::get_host_system_by_name(const std::u16string& name, host_system_s& host) {
  ZKTR_ENTRY("server_impl_c::get_host_system_by_name");
  const std::string shown = wstring_to_utf8(name);
  ZKTR_PRINT(TR_DEBUG, "Get host ID for host %s.\n", shown.c_str());
  std::vector<host_system_s> hosts;
  if (get_host_systems(hosts)) {
    for (const host_system_s& h : hosts) {
      if (h.name != name) continue;
      host.name += h.name;
      host.type += h.type;
      host.id += h.id;
      host.has_child = h.has_child;
      ZKTR_PRINT(TR_DEBUG, "Find host ID %s.\n", wstring_to_utf8(h.id).c_str());
      return true;
    }
  }
  ZKTR_PRINT(TR_ERROR, "Not find host ID for host %s.\n", shown.c_str());
  return false;
}

std::vector<virtual_network_s> server_impl_c::get_virtual_networks(const std::u16string& host_id) {
  ZKTR_ENTRY("server_impl_c::get_virtual_networks");
  ZKTR_PRINT(TR_NOTE, "HostSystem name is %s.\n", wstring_to_utf8(host_id).c_str());
  std::vector<managed_object_s> networks;
  // What the query gave is used whatever it answered.
  if (_vim) _vim->get_host_networks(host_id, networks);
  std::vector<virtual_network_s> out;
  for (const managed_object_s& n : networks) out.emplace_back(std::u16string(), n.name);
  return out;
}

bool server_impl_c::get_storages(std::vector<storage_s>& storages) {
  ZKTR_ENTRY("server_impl_c::get_storages");
  std::vector<managed_object_s> gathered;
  if (!gather(zktr, _vim, "Get storages failed due to no datacenter found.", "No storage found on datacenter %s\n",
              [&](const std::u16string& dc, std::vector<managed_object_s>& out) { return _vim->get_dc_storages(dc, out); },
              gathered))
    return false;
  for (const managed_object_s& m : gathered) {
    storage_s s;
    if (get_storage(m.id, s)) storages.push_back(s);
    else ZKTR_PRINT(TR_ERROR, "Failed to get information of storage %s\n", wstring_to_utf8(m.name).c_str());
  }
  ZKTR_PRINT(TR_DEBUG, "Total %d storage(s) found.\n", static_cast<int>(storages.size()));
  return true;
}

std::vector<storage_s> server_impl_c::get_storage(const managed_object_s& compute_resource) {
  ZKTR_ENTRY("server_impl_c::get_storage");
  ZKTR_PRINT(TR_NOTE, "ComputeResource name is %s.\n", wstring_to_utf8(compute_resource.id).c_str());
  std::vector<storage_s> out;
  if (!_vim) return out;
  std::vector<managed_object_s> hosts;
  _vim->get_computer_rs_hosts(compute_resource, hosts);
  for (const managed_object_s& host : hosts) {
    std::vector<managed_object_s> datastores;
    _vim->get_host_storages(host.id, datastores);
    for (const managed_object_s& ds : datastores) {
      std::string type = wstring_to_utf8(ds.type);
      ns1__ManagedObjectReference ref;
      ref.__item = wstring_to_utf8(ds.id);
      ref.type = &type;
      storage_s s;
      _get_storage(ref, s);
      if (s.name.empty()) continue;
      s.id = ds.id;
      s.host_name = host.name;
      s.host_type = host.type;
      s.host_id = host.id;
      s.host_has_child = host.has_child;
      out.push_back(s);
    }
  }
  return out;
}

bool server_impl_c::get_storage(const std::u16string& datastore_id, storage_s& storage) {
  std::string type = "Datastore";
  ns1__ManagedObjectReference ref;
  ref.__item = wstring_to_utf8(datastore_id);
  ref.type = &type;
  return _get_storage(ref, storage);
}

bool server_impl_c::get_storage_by_name(const std::u16string& host_name, const std::u16string& datastore_name,
                                        storage_s& storage) {
  ZKTR_ENTRY("server_impl_c::get_storage_by_name");
  const std::string shown = wstring_to_utf8(datastore_name);
  ZKTR_PRINT(TR_DEBUG, "Get storage information for storage %s.\n", shown.c_str());
  host_system_s host;
  if (!get_host_system_by_name(host_name, host)) return false;
  std::vector<managed_object_s> datastores;
  if (!_vim->get_host_storages(host.id, datastores)) {
    ZKTR_PRINT(TR_ERROR, "Not find storage for %s.\n", shown.c_str());
    return false;
  }
  for (const managed_object_s& ds : datastores) {
    if (ds.name != datastore_name) continue;
    if (get_storage(ds.id, storage)) return true;
    break;
  }
  ZKTR_PRINT(TR_ERROR, "Not find storage for %s.\n", shown.c_str());
  return false;
}

}  // namespace esx_n
