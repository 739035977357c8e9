#include "application_services/hyperv_ha_info.h"

#include <strings.h>

#include <cstdlib>

#include "network_services/service_mng.h"
#include "platform/host_facts.h"
#include "platform/utf.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "system_wrappers/file_version.h"
#include "system_wrappers/os_info.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

bool hyperv_record_true(const xml_item_c* item, const char* name) {
  const char* v = item->attribute_text(name);
  return v && strcasecmp(v, "True") == 0;
}

std::string hyperv_record_text(const xml_item_c* item, const char* name) {
  const char* v = item->attribute_text(name);
  return v ? v : "";
}

// The "virtual_networks" element of a parsed text: the root itself or the first below it.
xml_item_c* hyperv_record_networks(xml_tree_c& tree) {
  xml_item_c* root = tree.root();
  if (!root) return nullptr;
  return root->name_equals("virtual_networks") ? root : xml_tree_find(root, "virtual_networks", true);
}

void hyperv_record_add_network(xml_item_c* parent, const xml_item_c* from) {
  auto* n = new xml_item_c("network");
  n->set_attribute("name", hyperv_record_text(from, "name").c_str());
  n->set_attribute("UUID", hyperv_record_text(from, "UUID").c_str());
  if (!xml_tree_attach(n, parent)) delete n;
}

// Only Hyper-V answers these; this host has no Hyper-V.
class hyperv_record_absent_c : public hyperv_vm_host_i {
 public:
  bool is_vm_running(const char*) override { return _none(); }
  bool is_vm_starting(const char*) override { return false; }
  bool is_integration_services_installed(const char*) override { return false; }
  bool is_vm_alive(const char*) override { return false; }
  bool get_vm_host(const char*, std::string&) override { return false; }
  bool list_virtual_networks(std::string&) override { return _none(); }

 private:
  bool _none() {
    if (!_traced) {
      ZKTR_ENTRY("hyperv_ha_info::init");
      ZKTR_PRINT(TR_WARNING, "No Hyper-V on this host: machines not running, no virtual networks\n");
      _traced = true;
    }
    return false;
  }
  bool _traced = false;
};

}  // namespace

void hyperv_ha_info::init(db_conf_c* conf, hyperv_vm_host_i* host) {
  ZKTR_ENTRY("hyperv_ha_info::init");
  hyperv_record_absent_c absent;
  if (!host) host = &absent;
  is_hyperv = win32::is_hyperv_role_installed();
  if (!is_hyperv) return;
  const char* windir = std::getenv("windir");
  const std::string program = (windir && *windir ? std::string(windir) : plat::system_root()) + "\\system32\\vmms.exe";
  const std::u16string path = plat::utf8_to_utf16(program);
  win32::file_version resource(path.c_str());
  if (resource.load_verinfo()) {
    const std::vector<uint32_t> languages = resource.translations();
    if (!languages.empty()) version = plat::utf16_to_utf8(resource.product_version(languages.front()));
  }
  const xml_item_c* root = conf ? conf->tree().root() : nullptr;
  if (root && root->first_child_item()) {
    vms.clear();
    for (const xml_item_c* n = root->first_child_item(); n;) {
      if (db_obj_type(n) == DB_OBJ_VIRTUAL_MACHINE && db_obj_is_checked(n)) {
        hyperv_vm_state vm;
        vm.name = hyperv_record_text(n, "name");
        vm.uuid = hyperv_record_text(n, "UUID");
        vm.running = host->is_vm_running(vm.uuid.c_str()) || host->is_vm_starting(vm.uuid.c_str());
        vm.integration_services_installed = host->is_integration_services_installed(vm.uuid.c_str());
        vm.is_alive = host->is_vm_alive(vm.uuid.c_str());
        if (!host->get_vm_host(vm.uuid.c_str(), vm.fqdn)) vm.fqdn.clear();
        vms.push_back(std::move(vm));
      }
      if (const xml_item_c* c = n->first_child_item()) {
        n = c;
        continue;
      }
      while (n && n != root && !n->next_sibling_item()) n = n->parent_item();
      n = n && n != root ? n->next_sibling_item() : nullptr;
    }
  }
  service_mng_c scm;
  utl_stream_c err;
  int state = 0;
  services.clear();
  // The virtual machine management service; the rest of Hyper-V's services
  // come with the application-service manager.
  if (scm.get_service_state("vmms", &state, err))
    services.push_back({"vmms", app_service_list_n::gather_word(scm, "vmms")});
  const char* data = std::getenv("ProgramData");
  program_data = std::string(data && *data ? data : "C:\\ProgramData") + "\\Microsoft\\Windows\\Hyper-V\\";
  std::string networks;
  if (host->list_virtual_networks(networks)) virtual_networks = networks;
}

bool hyperv_ha_info::save_to_xml(xml_item_c* parent) const {
  if (!parent) return false;
  auto* item = new xml_item_c("HyperV");
  item->set_attribute("Hyperv_is_hyperv", is_hyperv ? "True" : "False");
  item->set_attribute("Hyperv_version", version.c_str());
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return false;
  }
  for (const hyperv_vm_state& vm : vms) {
    auto* v = new xml_item_c("Virtual_machine");
    v->set_attribute("name", vm.name.c_str());
    v->set_attribute("uuid", vm.uuid.c_str());
    v->set_attribute("running", vm.running ? "True" : "False");
    v->set_attribute("integration_services_installed", vm.integration_services_installed ? "True" : "False");
    v->set_attribute("is_alive", vm.is_alive ? "True" : "False");
    v->set_attribute("FQDName", vm.fqdn.c_str());
    if (!xml_tree_attach(v, item)) delete v;
  }
  auto* networks = new xml_item_c("virtual_networks");
  if (!xml_tree_attach(networks, item)) {
    delete networks;
    return false;
  }
  xml_tree_c parsed;
  const bool declared = virtual_networks.compare(virtual_networks.find_first_not_of(" \t\r\n") == std::string::npos
                                                     ? 0
                                                     : virtual_networks.find_first_not_of(" \t\r\n"),
                                                 5, "<?xml") == 0;
  if (!virtual_networks.empty() && parsed.load_from_str(virtual_networks.c_str(), declared, true))
    if (xml_item_c* from = hyperv_record_networks(parsed))
      for (const xml_item_c* c = from->first_child_item(); c; c = c->next_sibling_item())
        hyperv_record_add_network(networks, c);
  auto* list = new xml_item_c("services_list");
  if (!xml_tree_attach(list, item)) {
    delete list;
    return false;
  }
  app_service_list_n::write(list, services);
  auto* data = new xml_item_c("program_data");
  data->set_attribute("path", program_data.c_str());
  if (!xml_tree_attach(data, item)) delete data;
  return true;
}

bool hyperv_ha_info::read_from_xml(xml_item_c* start) {
  services.clear();
  xml_item_c* item = start ? xml_tree_find(start, "HyperV", true) : nullptr;
  if (!item) return false;
  vms.clear();
  is_hyperv = hyperv_record_true(item, "Hyperv_is_hyperv");
  if (const char* v = item->attribute_text("Hyperv_version")) version = v;
  for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    if (std::string(c->name() ? c->name() : "") != "Virtual_machine") continue;
    hyperv_vm_state vm;
    vm.running = hyperv_record_true(c, "running");
    vm.integration_services_installed = hyperv_record_true(c, "integration_services_installed");
    vm.is_alive = hyperv_record_true(c, "is_alive");
    vm.name = hyperv_record_text(c, "name");
    vm.uuid = hyperv_record_text(c, "uuid");
    vm.fqdn = hyperv_record_text(c, "FQDName");
    vms.push_back(std::move(vm));
  }
  xml_item_c* list = xml_tree_find(item, "services_list", true);
  if (!list) return false;
  app_service_list_n::read(list, services);
  xml_item_c* networks = xml_tree_find(item, "virtual_networks", true);
  if (!networks) return false;
  if (networks->first_child_item()) {
    xml_tree_c rebuilt;
    if (rebuilt.load_from_str("<?xml version=\"1.0\" encoding=\"UTF-8\"?><virtual_networks/>", true, true) &&
        rebuilt.root()) {
      for (const xml_item_c* c = networks->first_child_item(); c; c = c->next_sibling_item())
        hyperv_record_add_network(rebuilt.root(), c);
      utl_stream_c text;
      rebuilt.save_to_stream(text, true);
      virtual_networks = text.c_str();
    }
  }
  xml_item_c* data = xml_tree_find(item, "program_data", true);
  if (!data) return true;
  const char* path = data->attribute_text("path");
  program_data = path ? path : default_program_data;
  return true;
}

std::string hyperv_ha_info::status_text() const {
  std::string out = "Hyper-V status : \n";
  for (const hyperv_vm_state& vm : vms) out += "    VM name                    : \"" + vm.name + "\"\n";
  app_service_list_n::print(out, services, "        ");
  return out;
}
