// The Xen platform: the unified platform's slots over the connection, the
// pool, host and storage lists the management side browses, and its maker.
#include "xen/xen_platform_impl.h"

#include <cstdio>

#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "tlog/zktr.h"
#include "xen/xmlrpc.h"

namespace virtualization::unified_virtual {

namespace {

property_value text_property(std::u16string text) { return property_value(std::move(text)); }

property_value flag_property(bool on) {
  property_value v;
  static_cast<value_c&>(v) = on;
  return v;
}

}  // namespace

std::u16string xen_list_entry_c::get_id() {
  const auto it = _properties.find(u"id");
  return it == _properties.end() ? std::u16string() : it->second.wide;
}

xen_platform_impl_c::xen_platform_impl_c(const std::u16string& host, const std::u16string& user_name,
                                         std::u16string password, int32_t port, bool tls)
    : _conn(std::make_shared<xen_server_c>(host, user_name, std::move(password), port, tls)) {}

xen_platform_impl_c::~xen_platform_impl_c() {
  // Objects still holding the connection answer their failure from now on.
  _conn->release();
}

void xen_platform_impl_c::set_platform_info(const p2v_platform_info_s& info) {
  _info = std::make_unique<p2v_platform_info_s>(info);
  // The record's credentials are not this platform's to keep.
  _info->password.clear();
}

std::string xen_platform_impl_c::get_version() { return _info ? _conn->get_product_version(*_info) : std::string(); }

void xen_platform_impl_c::get_virtual_networks(const std::u16string&, std::vector<virtual_object_impl_c*>& out) {
  ZKTR_ENTRY("xen_platform_impl_c::get_virtual_networks");
  out.clear();
  std::map<std::u16string, std::u16string> networks;
  if (!_conn->get_virtual_networks(networks)) return;
  for (const auto& [uuid, name] : networks) out.push_back(new xen_virt_network_impl_c(uuid, name));
}

virtual_object_impl_c* xen_platform_impl_c::create_internal_virtual_network(const std::u16string& name,
                                                                            const std::u16string&) {
  ZKTR_ENTRY("xen_platform_impl_c::create_internal_virtual_network");
  std::u16string uuid = _conn->create_inner_virtual_network(name);
  return uuid.size() < 2 ? nullptr : new xen_virt_network_impl_c(std::move(uuid), u"");
}

bool xen_platform_impl_c::delete_internal_virtual_network(virtual_object_impl_c* network) {
  return network && _conn->delete_inner_virtual_network(network->get_id());
}

virtual_machine_impl_c* xen_platform_impl_c::create_vm(const vm_create_params_s& params) {
  ZKTR_ENTRY("xen_platform_impl_c::create_vm");
  std::u16string uuid = _conn->create_vm(params.name, params.host_system);
  return uuid.size() < 2 ? nullptr : new xen_vm_impl_c(std::move(uuid), _conn);
}

virtual_machine_impl_c* xen_platform_impl_c::get_vm(const std::u16string& uuid) {
  return _conn->is_vm_registered(uuid) ? new xen_vm_impl_c(uuid, _conn) : nullptr;
}

virtual_machine_impl_c* xen_platform_impl_c::register_vm(const std::u16string& uuid, const vm_register_params_s&) {
  return _conn->register_vm(uuid) ? new xen_vm_impl_c(uuid, _conn) : nullptr;
}

bool xen_platform_impl_c::unregister_vm(virtual_machine_impl_c* vm) { return vm && _conn->unregister_vm(vm->get_id()); }

virtual_machine_impl_c* xen_platform_impl_c::get_appliance_by_ip(const std::u16string& address) {
  std::u16string uuid = _conn->get_vm_by_ip(address);
  return uuid.size() < 2 ? nullptr : new xen_vm_impl_c(std::move(uuid), _conn);
}

bool xen_platform_impl_c::is_vm_registered(const std::u16string& uuid) { return _conn->is_vm_registered(uuid); }

bool xen_platform_impl_c::is_file_existed(const std::u16string& uuid, const std::u16string&, bool) {
  return _conn->is_vm_existed(uuid);
}

virtual_object_impl_c* xen_platform_impl_c::create_disk(const vdisk_create_params_s& params) {
  ZKTR_ENTRY("xen_platform_impl_c::create_disk");
  std::u16string uuid =
      _conn->create_disk(params.disk_name, static_cast<int64_t>(params.size_mb), params.storage);
  return uuid.size() < 2 ? nullptr : new xen_vd_object_impl_c(std::move(uuid));
}

virtual_object_impl_c* xen_platform_impl_c::get_disk(const std::u16string& uuid) {
  return new xen_vd_object_impl_c(uuid);
}

bool xen_platform_impl_c::destroy_disk(virtual_object_impl_c* disk, const vdisk_create_params_s&) {
  return disk && _conn->destroy_disk(disk->get_id());
}

bool xen_platform_impl_c::_get_resource_pool(const std::u16string& parent, object_property_tree& tree) {
  if (parent.empty()) {
    utl_stream_c pools;
    if (!_conn->get_pool_refs(pools)) return false;
    const std::u16string name = _conn->get_pool_name(pools.c_str());
    if (!name.empty()) {
      tree[name] = {{u"name", text_property(name)},
                    {u"type", text_property(u"xen_pool")},
                    {u"id", text_property(u" ")},
                    {u"has_child", flag_property(true)}};
      return true;
    }
  }
  std::vector<xen_host_entry_s> hosts;
  _conn->get_hosts(hosts);
  for (const xen_host_entry_s& h : hosts)
    tree[h.name_label] = {{u"name", text_property(h.name_label)},
                          {u"type", text_property(u"xen_host")},
                          {u"id", text_property(h.uuid)},
                          {u"has_child", flag_property(false)}};
  return true;
}

void xen_platform_impl_c::_get_storage(object_property_tree& tree) {
  std::vector<xen_sr_entry_s> srs;
  _conn->get_storage_repositories(srs);
  for (const xen_sr_entry_s& sr : srs) {
    // A repository of less than a MiB has no percentage: 0 is shown.
    const int64_t percent = sr.physical_size > 0 ? sr.physical_utilisation * 100 / sr.physical_size : 0;
    const std::string digits = std::to_string(percent);
    const std::u16string usage =
        std::u16string(digits.begin(), digits.end()) + u"%(" + format_size_mb(sr.physical_utilisation) + u")";
    tree[sr.name_label] = {{u"Name", text_property(sr.name_label)},
                           {u"id", text_property(sr.uuid)},
                           {u"Description", text_property(sr.description)},
                           {u"Type", text_property(sr.type)},
                           {u"Shared", flag_property(sr.shared)},
                           {u"Usage", text_property(usage)},
                           {u"Size", text_property(format_size_mb(sr.physical_size))},
                           {u"Virtual_allocation", text_property(format_size_mb(sr.virtual_allocation))}};
  }
}

bool xen_platform_impl_c::get_obj_list(int32_t kind, std::u16string parent, object_property_tree& tree) {
  ZKTR_ENTRY("xen_platform_impl_c::get_obj_list");
  switch (kind) {
    case 2:
      return _get_resource_pool(parent, tree);
    case 3:
      _get_storage(tree);
      return true;
    default:
      return false;
  }
}

int32_t xen_platform_impl_c::get_obj_list(int32_t kind, const std::u16string& parent,
                                          std::vector<virtual_object_impl_c*>& out, const std::u16string&) {
  out.clear();
  object_property_tree tree;
  if (!get_obj_list(kind, parent, tree)) return -1;
  for (auto& [key, properties] : tree) out.push_back(new xen_list_entry_c(key, std::move(properties), kind));
  return static_cast<int32_t>(out.size());
}

int32_t xen_platform_impl_c::get_error_code() {
  if (_conn->logged_in()) return 0;
  const int32_t kind = _conn->get_connection_error();
  return kind == 1 || kind == 2 ? kind : 0;
}

bool xen_platform_impl_c::is_existed(p2v_object_impl_c* descriptor) {
  return descriptor && _conn->is_existed(*descriptor);
}

bool xen_platform_impl_c::host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s& settings) {
  return _conn->host_ha_info(info, &settings, false);
}

const std::u16string& xen_platform_impl_c::get_last_error() {
  _last_error = _conn->get_last_error_text();
  return _last_error;
}

}  // namespace virtualization::unified_virtual

virtualization::virtual_platform_impl_c* make_xen_platform(const virtual_platform_conn_s& conn) {
  ZKTR_ENTRY("make_xen_platform");
  return new (std::nothrow) virtualization::unified_virtual::xen_platform_impl_c(
      conn.server, conn.user, conn.password, static_cast<int32_t>(conn.port), conn.ssl);
}

void add_xen_platform(virtual_platform_makers_c& makers) { makers.add(virtualization::platform_xen, make_xen_platform); }
