// A Hyper-V host's machines in the CIM repository stand-in under a host root:
// root\virtualization\v2's machine, job and key-value exchange classes, one
// Msvm_ComputerSystem per machine with its EnabledState (2 running, 3 off),
// its guest's shut-down component unless it has none, and for a machine
// with a guest name its exchange component.
#pragma once
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "platform/host_root.h"

namespace ha_test {

struct vm_row_s {
  const char* uuid;
  const char* name;
  int enabled_state;
  const char* guest_name = nullptr;  // the guest's FullyQualifiedDomainName, when it tells one
  bool shutdown_component = true;     // its integration services take a shut-down request
};

inline std::string hyperv_ns_dir(const std::string& root) { return root + "/cim/root/virtualization/v2"; }

inline void write_hyperv_machines(const std::string& root, std::initializer_list<vm_row_s> vms) {
  const std::string key = "<QUALIFIER NAME=\"key\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>";
  const std::string in = "<QUALIFIER NAME=\"In\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>";
  const std::string classes =
      "<CIM><CLASS NAME=\"Msvm_ComputerSystem\"><PROPERTY NAME=\"Name\" TYPE=\"string\">" + key +
      "</PROPERTY><PROPERTY NAME=\"ElementName\" TYPE=\"string\"/><PROPERTY NAME=\"EnabledState\" TYPE=\"uint16\"/>"
      "<METHOD NAME=\"RequestStateChange\" TYPE=\"uint32\"><PARAMETER NAME=\"RequestedState\" TYPE=\"uint16\">" +
      in + "</PARAMETER></METHOD></CLASS>"
           "<CLASS NAME=\"Msvm_ConcreteJob\"><PROPERTY NAME=\"InstanceID\" TYPE=\"string\">" + key +
      "</PROPERTY><PROPERTY NAME=\"JobState\" TYPE=\"uint16\"/><PROPERTY NAME=\"ErrorCode\" TYPE=\"uint16\"/>"
      "<PROPERTY NAME=\"ErrorDescription\" TYPE=\"string\"/></CLASS>"
      "<CLASS NAME=\"Msvm_KvpExchangeComponent\"><PROPERTY NAME=\"SystemName\" TYPE=\"string\">" + key +
      "</PROPERTY><PROPERTY.ARRAY NAME=\"GuestIntrinsicExchangeItems\" TYPE=\"string\"/></CLASS></CIM>";
  auto text = [](const char* name, const std::string& v) {
    return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + v + "</VALUE></PROPERTY>";
  };
  // An exchange item is an embedded instance's CIM-XML text, escaped inside the
  // value; its properties in Hyper-V's order, "Data" before "Name".
  auto item = [&](const char* name, const std::string& data) {
    std::string x = "<INSTANCE CLASSNAME=\"Msvm_KvpExchangeDataItem\">" + text("Data", data) + text("Name", name) +
                    "</INSTANCE>";
    std::string escaped;
    for (char c : x) escaped += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : std::string(1, c);
    return "<VALUE>" + escaped + "</VALUE>";
  };
  std::string instances = "<CIM>";
  for (const vm_row_s& vm : vms) {
    instances += "<INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">" + text("Name", vm.uuid) + text("ElementName", vm.name) +
                 "<PROPERTY NAME=\"EnabledState\" TYPE=\"uint16\"><VALUE>" + std::to_string(vm.enabled_state) +
                 "</VALUE></PROPERTY></INSTANCE>";
    if (vm.shutdown_component)
      instances += "<INSTANCE CLASSNAME=\"Msvm_ShutdownComponent\">" + text("Name", std::string("SD-") + vm.uuid) +
                   text("SystemName", vm.uuid) + "</INSTANCE>";
    if (vm.guest_name)
      instances += "<INSTANCE CLASSNAME=\"Msvm_KvpExchangeComponent\">" + text("SystemName", vm.uuid) +
                   "<PROPERTY.ARRAY NAME=\"GuestIntrinsicExchangeItems\" TYPE=\"string\"><VALUE.ARRAY>" +
                   item("OSName", "Windows Server") + item("FullyQualifiedDomainName", vm.guest_name) +
                   "</VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE>";
  }
  instances += "</CIM>";
  const std::string dir = hyperv_ns_dir(root);
  plat::make_dirs(dir);
  std::ofstream(dir + "/classes.xml") << classes;
  std::ofstream(dir + "/instances.xml") << instances;
}

// One exchange item's CIM-XML text as a guest publishes it; data_first
// false puts "Name" before "Data".
inline std::string hyperv_kvp_item(const std::string& name, const std::string& data, bool data_first = true) {
  auto prop = [](const char* n, const std::string& v) {
    return std::string("<PROPERTY NAME=\"") + n + "\" TYPE=\"string\"><VALUE>" + v + "</VALUE></PROPERTY>";
  };
  return "<INSTANCE CLASSNAME=\"Msvm_KvpExchangeDataItem\">" +
         (data_first ? prop("Data", data) + prop("Name", name) : prop("Name", name) + prop("Data", data)) +
         "</INSTANCE>";
}

// A key-value component of the machine publishing these item texts as they
// stand, added to the repository write_hyperv_machines wrote.
inline void add_hyperv_exchange(const std::string& root, const char* uuid, const std::vector<std::string>& items) {
  std::string values;
  for (const std::string& item : items) {
    std::string escaped;
    for (char c : item)
      escaped += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : c == '&' ? std::string("&amp;")
                                                                                         : std::string(1, c);
    values += "<VALUE>" + escaped + "</VALUE>";
  }
  const std::string path = hyperv_ns_dir(root) + "/instances.xml";
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.insert(text.rfind("</CIM>"), "<INSTANCE CLASSNAME=\"Msvm_KvpExchangeComponent\"><PROPERTY NAME=\"SystemName\" "
                                    "TYPE=\"string\"><VALUE>" + std::string(uuid) +
                                        "</VALUE></PROPERTY><PROPERTY.ARRAY NAME=\"GuestIntrinsicExchangeItems\" "
                                        "TYPE=\"string\"><VALUE.ARRAY>" + values +
                                        "</VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE>");
  std::ofstream(path) << text;
}

// The machine's EnabledState as the repository answers it; -1 when it has none.
inline int hyperv_vm_state(const char* uuid) {
  std::shared_ptr<cim::services> wmi;
  if (cim::services::connect(".", nullptr, nullptr, "\\root\\virtualization\\v2", &wmi) != cim::S_OK) return -1;
  std::shared_ptr<cim::object> vm;
  if (wmi->get_object(std::string("Msvm_ComputerSystem.Name=\"") + uuid + "\"", &vm) != cim::S_OK) return -1;
  cim::value v;
  return vm->get("EnabledState", &v) && !v.null ? int(v.i) : -1;
}

}  // namespace ha_test
