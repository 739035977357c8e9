// The fake endpoint's operations on machines as wholes and on a host's
// network: the datastore-path search, creation and registration, switches and
// port groups.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "sim_service.h"

namespace vsphere_sim {

namespace {

// A ".vmx" value: quotes, bars and control characters written as "|xx".
std::string vmx_value(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '"' || c == '|' || c < 0x20) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "|%02X", c);
      o += hex;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o;
}

const char* vmx_controller(const std::string& kind) {
  if (kind == "VirtualLsiLogicSASController") return "lsisas1068";
  if (kind == "ParaVirtualSCSIController") return "pvscsi";
  if (kind == "VirtualBusLogicController") return "buslogic";
  return "lsilogic";
}

std::string controller_of_vmx(const std::string& dev) {
  if (dev == "lsisas1068") return "VirtualLsiLogicSASController";
  if (dev == "pvscsi") return "ParaVirtualSCSIController";
  if (dev == "buslogic") return "VirtualBusLogicController";
  return "VirtualLsiLogicController";
}

// The "key = value" lines of a ".vmx" of at most 64 KiB; false when it cannot be read.
bool read_vmx(const std::string& file, std::map<std::string, std::string>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  size_t total = 0;
  for (std::string line; std::getline(in, line);) {
    total += line.size() + 1;
    if (total > 65536) return false;
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 3);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    out[line.substr(0, eq)] = v;
  }
  return true;
}

// The configuration path of a machine, as its configuration records it.
std::string vm_path_of(const object_s& o) {
  auto c = o.xml.find("config");
  return o.type == "VirtualMachine" && c != o.xml.end() ? element(c->second.body, "vmPathName") : std::string();
}

}  // namespace

int service_c::FindByDatastorePath(ns1__FindByDatastorePathRequestType* req, _ns1__FindByDatastorePathResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("FindByDatastorePath _this=" + show(req->_USCOREthis) + " datacenter=" + show(req->datacenter) +
          " path=" + req->path);
  if (int f = check("FindByDatastorePath", true)) return f;
  const std::string dc = req->datacenter ? req->datacenter->__item : std::string();
  auto d = ep->objects.find(dc);
  if (d == ep->objects.end() || d->second.type != "Datacenter") return fault("InvalidArgument");
  // The datacenter's own search index: machines anywhere below it.
  const std::string want = xml_escape(req->path);
  std::vector<std::string> todo{dc};
  for (size_t i = 0; i < todo.size() && i <= ep->objects.size(); ++i) {
    const object_s& o = ep->objects[todo[i]];
    if (vm_path_of(o) == want) {
      resp.returnval = ref("VirtualMachine", o.id);
      return SOAP_OK;
    }
    todo.insert(todo.end(), o.children.begin(), o.children.end());
  }
  return SOAP_OK;
}

std::string service_c::add_machine(const std::string& folder, const std::string& name, const std::string& vm_path,
                                   const std::string& guest, const std::string& controller_kind, long long video_kb,
                                   const std::string& pool) {
  object_s vm;
  vm.type = "VirtualMachine";
  vm.id = "vm-" + std::to_string(ep->next_id++);
  vm.name = name;
  vm.parent = folder;
  const std::string dir = xml_escape(vm_path.substr(0, vm_path.rfind('/') + 1));
  vm.xml["config"] = {"VirtualMachineConfigInfo",
                      "<name>" + xml_escape(name) + "</name><guestId>" + xml_escape(guest) + "</guestId><version>vmx-10"
                      "</version><uuid>4201-" + vm.id + "</uuid><template>false</template><guestFullName>" +
                      xml_escape(guest) + "</guestFullName><hardware><numCPU>1</numCPU><memoryMB>1024</memoryMB>" +
                      controller_body(controller_kind, 1000, 0, "noSharing") +
                      "<device xsi:type=\"VirtualMachineVideoCard\"><key>500</key><controllerKey>100</controllerKey>"
                      "<unitNumber>0</unitNumber><videoRamSizeInKB>" + std::to_string(video_kb > 0 ? video_kb : 4096) +
                      "</videoRamSizeInKB><numDisplays>1</numDisplays></device></hardware><files><vmPathName>" +
                      xml_escape(vm_path) + "</vmPathName><snapshotDirectory>" + dir + "</snapshotDirectory>"
                      "<suspendDirectory>" + dir + "</suspendDirectory><logDirectory>" + dir + "</logDirectory></files>"};
  vm.xml["runtime"] = {"VirtualMachineRuntimeInfo",
                       "<connectionState>connected</connectionState><powerState>poweredOff</powerState>"
                       "<faultToleranceState>notConfigured</faultToleranceState><toolsInstallerMounted>false"
                       "</toolsInstallerMounted>"};
  vm.refs["resourcePool"] = {"ResourcePool:" + pool};
  const std::string ds = vm_path.size() > 1 ? vm_path.substr(1, vm_path.find(']') - 1) : std::string();
  for (const auto& [id, o] : ep->objects)
    if (o.type == "Datastore" && o.name == ds) vm.refs["datastore"] = {"Datastore:" + id};
  ep->objects[folder].children.push_back(vm.id);
  ep->objects[vm.id] = vm;
  return vm.id;
}

int service_c::CreateVM_USCORETask(ns1__CreateVM_USCORETaskRequestType* req, _ns1__CreateVM_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  const ns1__VirtualMachineConfigSpec* c = req->config;
  std::string line = "CreateVM_Task _this=" + show(req->_USCOREthis) + " pool=" + show(req->pool) +
                     (req->host ? " host=" + show(req->host) : std::string());
  std::string controller = "VirtualLsiLogicController";
  long long video_kb = -1;
  if (c) {
    line += " name=" + (c->name ? *c->name : std::string("-")) + " guestId=" + (c->guestId ? *c->guestId : "-") +
            " vmPathName=" + (c->files && c->files->vmPathName ? "[" + *c->files->vmPathName + "]" : std::string("-"));
    for (const ns1__VirtualDeviceConfigSpec* d : c->deviceChange) {
      if (!d || !d->device) continue;
      line += std::string(" deviceChange=") +
              (d->operation ? soap_ns1__VirtualDeviceConfigSpecOperation2s(soap, *d->operation) : "-") + ":" +
              device_kind(d->device) + ":key=" + std::to_string(d->device->key);
      if (auto* sc = dynamic_cast<const ns1__VirtualSCSIController*>(d->device)) {
        line += ":bus=" + std::to_string(sc->busNumber) + ":sharedBus=" + soap_ns1__VirtualSCSISharing2s(soap, sc->sharedBus);
        controller = device_kind(sc);
      }
      if (auto* v = dynamic_cast<const ns1__VirtualMachineVideoCard*>(d->device)) {
        line += ":videoRamSizeInKB=" + (v->videoRamSizeInKB ? std::to_string(*v->videoRamSizeInKB) : std::string("-")) +
                ":numDisplays=" + (v->numDisplays ? std::to_string(*v->numDisplays) : std::string("-"));
        if (v->videoRamSizeInKB) video_kb = *v->videoRamSizeInKB;
      }
    }
  }
  ep->log(line);
  if (int f = check("CreateVM_Task", true)) return f;
  const std::string folder = req->_USCOREthis ? req->_USCOREthis->__item : std::string();
  const std::string pool = req->pool ? req->pool->__item : std::string();
  if (!ep->objects.count(folder) || ep->objects[folder].type != "Folder" || !ep->objects.count(pool) ||
      !is_kind(ep->objects[pool].type, "ResourcePool") || !c || !c->name || !c->files || !c->files->vmPathName)
    return fault("InvalidArgument");
  const std::string vm_path = *c->files->vmPathName;
  const std::string file = datastore_file(*ep, vm_path);
  if (file.empty()) return fault("InvalidDatastorePath");
  if (exists(file)) return fault("FileAlreadyExists");
  if (!new_task("CreateVM_Task", folder, &resp.returnval)) return SOAP_OK;
  const std::string guest = c->guestId ? *c->guestId : std::string("otherGuest");
  std::string vmx = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"10\"\ndisplayName = \"" +
                    vmx_value(*c->name) + "\"\nguestOS = \"" + vmx_value(guest) + "\"\nmemSize = \"1024\"\n"
                    "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"" + vmx_controller(controller) +
                    "\"\nscsi0.sharedBus = \"none\"\n";
  if (video_kb > 0) vmx += "svga.vramSize = \"" + std::to_string(video_kb * 1024) + "\"\n";
  plat::make_dirs(file.substr(0, file.rfind('/')));
  plat::write_file_atomic(file, vmx, 0600);
  task_s& t = ep->tasks[resp.returnval->__item];
  t.result = add_machine(folder, *c->name, vm_path, guest, controller, video_kb, pool);
  t.result_type = "VirtualMachine";
  ep->save();
  return SOAP_OK;
}

int service_c::RegisterVM_USCORETask(ns1__RegisterVM_USCORETaskRequestType* req,
                                     _ns1__RegisterVM_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("RegisterVM_Task _this=" + show(req->_USCOREthis) + " path=" + req->path + " name=" +
          (req->name ? *req->name : std::string("-")) + " asTemplate=" + (req->asTemplate ? "true" : "false") +
          " pool=" + show(req->pool) + (req->host ? " host=" + show(req->host) : std::string()));
  if (int f = check("RegisterVM_Task", true)) return f;
  const std::string folder = req->_USCOREthis ? req->_USCOREthis->__item : std::string();
  const std::string pool = req->pool ? req->pool->__item : std::string();
  if (!ep->objects.count(folder) || ep->objects[folder].type != "Folder" || !ep->objects.count(pool) ||
      !is_kind(ep->objects[pool].type, "ResourcePool"))
    return fault("InvalidArgument");
  const std::string file = datastore_file(*ep, req->path);
  if (file.empty()) return fault("InvalidDatastorePath");
  // A path registered already, or a file that is not there: the task says so.
  const std::string want = xml_escape(req->path);
  const bool registered = std::any_of(ep->objects.begin(), ep->objects.end(),
                                      [&](const auto& o) { return vm_path_of(o.second) == want; });
  std::map<std::string, std::string> vmx;
  if (registered || !read_vmx(file, vmx)) {
    task_s t;
    t.id = "task-" + std::to_string(ep->next_id++);
    t.entity = folder;
    t.error = registered ? "The specified key, name, or identifier already exists." : "File " + req->path + " was not found";
    t.fault = registered ? "AlreadyExists" : "NotFound";
    ep->tasks[t.id] = t;
    resp.returnval = ref("Task", t.id);
    return SOAP_OK;
  }
  if (!new_task("RegisterVM_Task", folder, &resp.returnval)) return SOAP_OK;
  const long long vram = std::atoll(vmx["svga.vramSize"].substr(0, 18).c_str());
  task_s& t = ep->tasks[resp.returnval->__item];
  t.result = add_machine(folder, req->name ? *req->name : vmx["displayName"], req->path, vmx["guestOS"],
                         controller_of_vmx(vmx["scsi0.virtualDev"]), vram > 0 ? vram / 1024 : -1, pool);
  t.result_type = "VirtualMachine";
  ep->save();
  return SOAP_OK;
}

// A host's switches and port groups: its configuration's <network>, edited as
// the API writes it (switches before port groups).
namespace {

struct network_at_s {
  size_t from = std::string::npos, to = std::string::npos;  // the element's content
};

network_at_s network_of(const std::string& config) {
  network_at_s n;
  const size_t open = config.find("<network>"), close = config.find("</network>");
  if (open != std::string::npos && close != std::string::npos && close > open) n = {open + 9, close};
  return n;
}

// The <vswitch> element of that name within the network, as [from, to).
std::pair<size_t, size_t> switch_at(const std::string& config, const network_at_s& n, const std::string& name) {
  for (size_t at = config.find("<vswitch>", n.from); at != std::string::npos && at < n.to;
       at = config.find("<vswitch>", at + 1)) {
    const size_t end = config.find("</vswitch>", at);
    if (end == std::string::npos || end > n.to) break;
    if (element(config.substr(at, end - at), "name") == name) return {at, end + 10};
  }
  return {std::string::npos, std::string::npos};
}

}  // namespace

object_s* service_c::network_host(const ns1__ManagedObjectReference* r) {
  if (!r) return nullptr;
  const std::string want = ">" + xml_escape(r->__item) + "</networkSystem>";
  for (auto& [id, o] : ep->objects) {
    auto m = o.xml.find("configManager");
    if (o.type == "HostSystem" && m != o.xml.end() && m->second.body.find(want) != std::string::npos &&
        o.xml.count("config") && network_of(o.xml["config"].body).from != std::string::npos)
      return &o;
  }
  return nullptr;
}

int service_c::AddVirtualSwitch(ns1__AddVirtualSwitchRequestType* req, _ns1__AddVirtualSwitchResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("AddVirtualSwitch _this=" + show(req->_USCOREthis) + " vswitchName=" + req->vswitchName +
          (req->settings ? " numPorts=" + std::to_string(req->settings->numPorts) +
                           (req->settings->mtu ? " mtu=" + std::to_string(*req->settings->mtu) : std::string())
                     : std::string(" settings=-")));
  if (int f = check("AddVirtualSwitch", true)) return f;
  object_s* host = network_host(req->_USCOREthis);
  if (!host) return fault("NotFound");
  std::string& config = host->xml["config"].body;
  const network_at_s n = network_of(config);
  const std::string name = xml_escape(req->vswitchName);
  if (switch_at(config, n, name).first != std::string::npos) return fault("AlreadyExists");
  const std::string ports = std::to_string(req->settings ? req->settings->numPorts : 128);
  const size_t groups = config.find("<portgroup><key>", n.from);
  config.insert(groups != std::string::npos && groups < n.to ? groups : n.to,
                "<vswitch><name>" + name + "</name><key>key-vim.host.VirtualSwitch-" + name + "</key><numPorts>" +
                    ports + "</numPorts><numPortsAvailable>" + ports + "</numPortsAvailable></vswitch>");
  ep->save();
  return SOAP_OK;
}

int service_c::RemoveVirtualSwitch(ns1__RemoveVirtualSwitchRequestType* req, _ns1__RemoveVirtualSwitchResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("RemoveVirtualSwitch _this=" + show(req->_USCOREthis) + " vswitchName=" + req->vswitchName);
  if (int f = check("RemoveVirtualSwitch", true)) return f;
  object_s* host = network_host(req->_USCOREthis);
  if (!host) return fault("NotFound");
  std::string& config = host->xml["config"].body;
  const std::string name = xml_escape(req->vswitchName);
  const auto sw = switch_at(config, network_of(config), name);
  if (sw.first == std::string::npos) return fault("NotFound");
  config.erase(sw.first, sw.second - sw.first);
  // Its port groups go with it.
  const std::string of = "<vswitch>key-vim.host.VirtualSwitch-" + name + "</vswitch>";
  for (size_t at = config.find("<portgroup><key>"); at != std::string::npos;) {
    const size_t end = config.find("</portgroup>", at);
    if (end == std::string::npos) break;
    if (config.substr(at, end - at).find(of) != std::string::npos) config.erase(at, end + 12 - at);
    else at = end;
    at = config.find("<portgroup><key>", at);
  }
  ep->save();
  return SOAP_OK;
}

int service_c::AddPortGroup(ns1__AddPortGroupRequestType* req, _ns1__AddPortGroupResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  const ns1__HostPortGroupSpec* group = req->portgrp;
  ep->log("AddPortGroup _this=" + show(req->_USCOREthis) +
          (group ? " name=" + group->name + " vlanId=" + std::to_string(group->vlanId) + " vswitchName=" +
                      group->vswitchName + " policy=" + (group->policy ? "empty" : "-")
                : std::string(" portgrp=-")));
  if (int f = check("AddPortGroup", true)) return f;
  object_s* host = network_host(req->_USCOREthis);
  if (!host || !group) return fault("NotFound");
  std::string& config = host->xml["config"].body;
  const std::string name = xml_escape(group->name), sw_name = xml_escape(group->vswitchName);
  const std::string key = "key-vim.host.PortGroup-" + name;
  if (config.find("<key>" + key + "</key>") != std::string::npos) return fault("AlreadyExists");
  const auto sw = switch_at(config, network_of(config), sw_name);
  if (sw.first == std::string::npos) return fault("NotFound");
  const size_t pnic = config.find("<pnic>", sw.first);
  config.insert(pnic != std::string::npos && pnic < sw.second ? pnic : sw.second - 10, "<portgroup>" + key + "</portgroup>");
  config.insert(network_of(config).to, "<portgroup><key>" + key + "</key><vswitch>key-vim.host.VirtualSwitch-" + sw_name +
                                           "</vswitch><spec><name>" + name + "</name><vlanId>" +
                                           std::to_string(group->vlanId) + "</vlanId><vswitchName>" + sw_name +
                                           "</vswitchName><policy/></spec></portgroup>");
  ep->save();
  return SOAP_OK;
}

// The endpoint reads the machine's files again; the fake's inventory is what they say.
int service_c::Reload(ns1__ReloadRequestType* req, _ns1__ReloadResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("Reload _this=" + show(req->_USCOREthis));
  if (int f = check("Reload", true)) return f;
  return machine(req->_USCOREthis) ? SOAP_OK : fault("NotFound");
}

int service_c::MountToolsInstaller(ns1__MountToolsInstallerRequestType* req, _ns1__MountToolsInstallerResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("MountToolsInstaller _this=" + show(req->_USCOREthis));
  if (int f = check("MountToolsInstaller", true)) return f;
  object_s* vm = machine(req->_USCOREthis);
  if (!vm) return fault("NotFound");
  auto runtime = vm->xml.find("runtime");
  // As a real endpoint: the installer goes into a running guest's drive.
  if (runtime == vm->xml.end() || element(runtime->second.body, "powerState") != "poweredOn")
    return fault("InvalidPowerState");
  std::string& body = runtime->second.body;
  const std::string open = "<toolsInstallerMounted>", close = "</toolsInstallerMounted>";
  const size_t a = body.find(open), b = body.find(close);
  if (a != std::string::npos && b != std::string::npos && b > a) body.replace(a + open.size(), b - a - open.size(), "true");
  else body += open + "true" + close;
  ep->save();
  return SOAP_OK;
}

}  // namespace vsphere_sim
