// The Hyper-V record of the host HA information: whether this host has the
// Hyper-V role and its version, the protected virtual machines (the checked
// "VirtualMachine" items of the scenario's tree) with their run state,
// integration services, liveness and guest name, the host's virtual
// networks, the Hyper-V services and the data folder. What only Hyper-V can
// answer comes through hyperv_vm_host_i; this host has none, so the machines
// are listed as not running and the networks stay empty (traced once).
//
//   hyperv_ha_info hv;
//   hv.init(&tree);
//   hv.save_to_xml(root);   // "HyperV"
#pragma once
#include <string>
#include <vector>

#include "application_services/app_services_list.h"

class db_conf_c;
class xml_item_c;

// Hyper-V's answers about the machines of this host.
class hyperv_vm_host_i {
 public:
  virtual ~hyperv_vm_host_i() = default;
  virtual bool is_vm_running(const char* uuid) = 0;
  virtual bool is_vm_starting(const char* uuid) = 0;
  virtual bool is_integration_services_installed(const char* uuid) = 0;
  virtual bool is_vm_alive(const char* uuid) = 0;
  // The guest's fully qualified host name; false when it cannot be had.
  virtual bool get_vm_host(const char* uuid, std::string& fqdn) = 0;
  // An XML text whose "virtual_networks" holds one child per network with
  // "name" and "UUID"; false when it cannot be had.
  virtual bool list_virtual_networks(std::string& text) = 0;
};

struct hyperv_vm_state {
  std::string name, uuid;
  bool running = false;
  bool integration_services_installed = false;
  bool is_alive = false;
  std::string fqdn;
};

class hyperv_ha_info {
 public:
  static constexpr const char* default_program_data = "C:\\ProgramData\\Microsoft\\Windows\\Hyper-V\\";

  // host: Hyper-V's answers (none on this host).
  void init(db_conf_c* conf, hyperv_vm_host_i* host = nullptr);
  bool save_to_xml(xml_item_c* parent) const;
  // False when "HyperV", its "services_list" or its "virtual_networks" is missing.
  bool read_from_xml(xml_item_c* start);
  std::string status_text() const;

  std::vector<app_service_s> services;
  std::string virtual_networks;  // an XML text
  std::string program_data;      // ends with a back slash
  bool is_hyperv = false;
  std::string version;
  std::vector<hyperv_vm_state> vms;
};
