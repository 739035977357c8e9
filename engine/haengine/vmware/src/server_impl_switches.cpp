// The server implementations' isolated switch and port group on a host.
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "vmware/server_impl.h"

namespace esx_n {

bool server_impl_c::_network_system(const std::u16string& host_id, ns1__ManagedObjectReference& ref,
                                    std::string& type) {
  ZKTR_ENTRY("server_impl_c::_network_system");
  const ns1__HostConfigManager* manager = _vim ? _vim->get_host_config_manager(host_id) : nullptr;
  if (!manager) return false;
  if (!manager->networkSystem) {
    ZKTR_PRINT(TR_ERROR, "The host %s names no network system.\n", wstring_to_utf8(host_id).c_str());
    return false;
  }
  // The manager lives in the session's records until its next read.
  ref.__item = manager->networkSystem->__item;
  type = manager->networkSystem->type ? *manager->networkSystem->type : std::string("HostNetworkSystem");
  ref.type = &type;
  return true;
}

virtual_network_s server_impl_c::create_internal_switch(const std::u16string& host_id,
                                                        const std::u16string& port_group) {
  ZKTR_ENTRY("server_impl_c::create_internal_switch");
  ZKTR_PRINT(TR_DEBUG, "HostSystem name is %s, port group name is %s.\n", wstring_to_utf8(host_id).c_str(),
             wstring_to_utf8(port_group).c_str());
  virtual_network_s network;
  const std::u16string name = internal_switch_name;
  ns1__ManagedObjectReference system;
  std::string system_type;
  if (!is_virtual_switch_exist(host_id, name) && _network_system(host_id, system, system_type)) {
    ns1__HostVirtualSwitchSpec vswitch;
    vswitch.numPorts = 64;
    ns1__AddVirtualSwitchRequestType req;
    req._USCOREthis = &system;
    req.vswitchName = wstring_to_utf8(name);
    req.settings = &vswitch;
    _ns1__AddVirtualSwitchResponse resp;
    _vim->note_invoke(zktr, "AddVirtualSwitch");
    _vim->prepare_call();
    // A switch that could not be made still leaves the port group to try.
    _vim->called(zktr, "AddVirtualSwitch", _vim->client().AddVirtualSwitch(&req, resp));
  }
  _add_virtual_network_port(host_id, name, port_group, network);
  return network;
}

bool server_impl_c::is_virtual_switch_exist(const std::u16string& host_id, const std::u16string& switch_name) {
  ZKTR_ENTRY("server_impl_c::is_virtual_switch_exist");
  host_system_info_s info;
  if (_vim) _vim->get_host_system_info(host_id, info);
  for (const virtual_network_s& s : info.virtual_switches)
    if (s.name == switch_name) return true;
  ZKTR_PRINT(TR_DEBUG, "Virtual switch doesn't exist. HostSystem %s, switch name %s.\n",
             wstring_to_utf8(host_id).c_str(), wstring_to_utf8(switch_name).c_str());
  return false;
}

bool server_impl_c::delete_virtual_switch(const std::u16string& host_id, const std::u16string& switch_name) {
  ZKTR_ENTRY("server_impl_c::delete_virtual_switch");
  ZKTR_PRINT(TR_DEBUG, "Host name to delete virtual switch is %s!\n", wstring_to_utf8(host_id).c_str());
  ns1__ManagedObjectReference system;
  std::string system_type;
  if (!_network_system(host_id, system, system_type)) return false;
  ns1__RemoveVirtualSwitchRequestType req;
  req._USCOREthis = &system;
  req.vswitchName = wstring_to_utf8(switch_name);
  _ns1__RemoveVirtualSwitchResponse resp;
  _vim->note_invoke(zktr, "RemoveVirtualSwitch");
  _vim->prepare_call();
  return _vim->called(zktr, "RemoveVirtualSwitch", _vim->client().RemoveVirtualSwitch(&req, resp));
}

bool server_impl_c::_is_virtual_network_port_exsit(const std::u16string& host_id, const std::u16string& switch_name,
                                                   const std::u16string& port_group) {
  ZKTR_ENTRY("server_impl_c::_is_virtual_network_port_exsit");
  ZKTR_PRINT(TR_DEBUG, "Virtual network port. HostSystem %s, switch name %s, port group name %s.\n",
             wstring_to_utf8(host_id).c_str(), wstring_to_utf8(switch_name).c_str(),
             wstring_to_utf8(port_group).c_str());
  host_system_info_s info;
  if (_vim) _vim->get_host_system_info(host_id, info);
  for (const virtual_network_s& s : info.virtual_switches)
    if (s.name == switch_name)
      for (const std::u16string& pg : s.port_groups)
        if (pg == port_group) return true;
  ZKTR_PRINT(TR_DEBUG, "Virtual network port doesn't exist.\n");
  return false;
}

bool server_impl_c::_add_virtual_network_port(const std::u16string& host_id, const std::u16string& switch_name,
                                               const std::u16string& port_group, virtual_network_s& network) {
  ZKTR_ENTRY("server_impl_c::_add_virtual_network_port");
  if (!_is_virtual_network_port_exsit(host_id, switch_name, port_group)) {
    ZKTR_PRINT(TR_DEBUG, "Add virtual network. HostSystem %s, switch name %s, port group name %s.\n",
               wstring_to_utf8(host_id).c_str(), wstring_to_utf8(switch_name).c_str(),
               wstring_to_utf8(port_group).c_str());
    ns1__ManagedObjectReference system;
    std::string system_type;
    if (!_network_system(host_id, system, system_type)) return false;
    ns1__HostNetworkPolicy policy;
    ns1__HostPortGroupSpec group;
    group.name = wstring_to_utf8(port_group);
    group.vlanId = 0;
    group.vswitchName = wstring_to_utf8(switch_name);
    group.policy = &policy;
    ns1__AddPortGroupRequestType req;
    req._USCOREthis = &system;
    req.portgrp = &group;
    _ns1__AddPortGroupResponse resp;
    _vim->note_invoke(zktr, "AddPortGroup");
    _vim->prepare_call();
    const int status = _vim->client().AddPortGroup(&req, resp);
    if (status != SOAP_OK) {
      // Only a port group that is there already counts as made; any other
      // answer, decoded or not, leaves the network unusable.
      const struct soap* soap = _vim->client().soap;
      const bool there = (status == SOAP_FAULT || status == SOAP_CLI_FAULT || status == SOAP_SVR_FAULT) &&
                         soap->fault && soap->fault->detail && soap->fault->detail->ns1__AlreadyExistsFault;
      if (!there) return _vim->called(zktr, "AddPortGroup", status);
      ZKTR_PRINT(TR_DEBUG, "The port group %s is on the switch already.\n", wstring_to_utf8(port_group).c_str());
    }
    _vim->end_call();
  }
  network.port_groups.push_back(port_group);
  network.name = switch_name;
  return true;
}

}  // namespace esx_n
