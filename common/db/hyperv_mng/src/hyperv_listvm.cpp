#include <strings.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cim/cim.h"
#include "hyperv_mng/hyperv_mng.h"
#include "hyperv_mng/hyperv_vss_req.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "platform/vss.h"
#include "platform/xml_text.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// The Hyper-V writer of the shadow copy service.
// Texts read from the repository are bounded before they reach the document.
constexpr size_t hyperv_max_text = 4096;

struct hyperv_vm_info_s {
  std::string uuid, name, definition_path, snapshot_root, fqn_name;
  std::vector<std::string> vhd_files, snapshot_files;
  std::vector<hyperv_vm_network_s> networks;
};

std::string hyperv_bounded(std::string text) {
  if (text.size() > hyperv_max_text) text.resize(hyperv_max_text);
  return text;
}

// A machine's identifier as it goes into a query: a GUID and nothing else.
bool hyperv_is_guid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool hyperv_text(const cim::object& o, const char* name, std::string* out) {
  cim::value v;
  if (!o.get(name, &v) || v.null) return false;
  *out = hyperv_bounded(v.items.empty() ? v.s : v.items.front().s);
  return true;
}

std::string hyperv_message(const char* id) {
  utl_stream_c t;
  message_store_c::message(id, t);
  return t.c_str() ? t.c_str() : "";
}

bool hyperv_ends_with(const std::string& s, const char* ext) {
  const size_t dot = s.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string e = s.substr(dot);
  std::string want(ext);
  if (e.size() != want.size()) return false;
  for (size_t i = 0; i < e.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(e[i])) != want[i]) return false;
  return true;
}

// "<snapshot root>\Snapshots" with "/" as "\" and the first "\\" made one.
std::string hyperv_snapshot_folder(const std::string& root) {
  std::string f = root + "\\Snapshots";
  for (char& c : f)
    if (c == '/') c = '\\';
  const size_t twice = f.find("\\\\");
  if (twice != std::string::npos) f.erase(twice, 1);
  return f;
}

void hyperv_classify(hyperv_vm_info_s& vm, xml_item_c* list) {
  ZKTR_ENTRY("hyperv_mng_n::listvm");
  xml_item_c* mine = nullptr;
  for (xml_item_c* c = list ? list->first_child_item() : nullptr; c && !mine; c = c->next_sibling_item()) {
    const char* uuid = c->attribute_text("uuid");
    if (uuid && strcasecmp(uuid, vm.uuid.c_str()) == 0) mine = c;
  }
  if (!mine) return;
  const std::string folder = hyperv_snapshot_folder(vm.snapshot_root);
  ZKTR_PRINT(TR_DEBUG, "snapshotRoot %s\n", folder.c_str());
  size_t n = 0;
  for (xml_item_c* f = mine->first_child_item(); f && n < hyperv_mng_n::max_vm_files; f = f->next_sibling_item(), ++n) {
    const std::string path = hyperv_bounded(f->text() ? f->text() : "");
    if (path.find('.') == std::string::npos) continue;
    for (const char* e : {".vhd", ".avhd", ".vhdx", ".avhdx"})
      if (hyperv_ends_with(path, e)) vm.vhd_files.push_back(path);
    ZKTR_PRINT(TR_DEBUG, "handle file %s\n", path.c_str());
    if (hyperv_ends_with(path, ".xml") ? path.compare(0, folder.size(), folder) == 0
                                       : hyperv_ends_with(path, ".vmrs") || hyperv_ends_with(path, ".vmcx"))
      vm.snapshot_files.push_back(path);
  }
}

// The settings of one machine; false when it is to be left out.
bool hyperv_settings(cim::services& wmi, bool second, hyperv_vm_info_s& vm) {
  ZKTR_ENTRY("hyperv_mng_n::listvm");
  if (!hyperv_is_guid(vm.uuid)) return false;
  const std::string q = second ? "select * from Msvm_VirtualSystemSettingData where VirtualSystemIdentifier = '" +
                                     vm.uuid + "'"
                               : "select * from Msvm_VirtualSystemGlobalSettingData where InstanceID like '%" +
                                     vm.uuid + "%'";
  std::unique_ptr<cim::enumerator> e;
  if (const cim::HRESULT hr = wmi.exec_query(q, &e); hr != cim::S_OK) {
    ZKTR_PRINT(TR_ERROR, "Exec Query %s Error rc = 0x%x\n", q.c_str(), unsigned(hr));
    return false;
  }
  std::shared_ptr<cim::object> s;
  bool found = false;
  while (!found && e->next(&s) == cim::S_OK) {
    if (second) {
      std::string file, root;
      if (!hyperv_text(*s, "ConfigurationFile", &file) || !hyperv_text(*s, "ConfigurationDataRoot", &root)) continue;
      vm.definition_path = root + "\\" + file;
    } else {
      std::string root;
      if (hyperv_text(*s, "ExternalDataRoot", &root))
        vm.definition_path = root + "\\Virtual Machines\\" + vm.uuid + ".XML";
      else
        ZKTR_PRINT(TR_ERROR, "vmglobal_query: Unable to get ExternalDataRoot property\n");
    }
    if (!hyperv_text(*s, "SnapshotDataRoot", &vm.snapshot_root))
      ZKTR_PRINT(TR_ERROR, "vmglobal_query: Unable to get SnapshotDataRoot property\n");
    found = true;
  }
  return found || !second;
}

xml_item_c* hyperv_data(xml_item_c* parent, std::initializer_list<std::pair<const char*, std::string>> attributes) {
  auto* item = new xml_item_c("data");
  for (const auto& [name, value] : attributes) item->set_attribute(name, value.c_str());
  xml_tree_attach(item, parent);
  return item;
}

std::u16string hyperv_switch_text(const win32::wmi::obj_handle& sw, const char16_t* name) {
  win32::wmi::VARIANT v;
  return sw.get(name, v) && v.vt == win32::wmi::VT_BSTR ? v.bstrVal : std::u16string();
}

bool hyperv_make_folder(const std::string& engine_path) {
  std::string host;
  if (!plat::map_engine_path(engine_path, &host, true)) return false;
  struct stat st{};
  if (::stat(host.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  return ::mkdir(host.c_str(), 0755) == 0;
}

bool hyperv_document(const std::vector<hyperv_vm_info_s>& vms, bool ha, utl_stream_c& out) {
  ZKTR_ENTRY("hyperv_mng_n::_createXMLStream");
  const std::string c = ha ? "False" : "True";
  auto* root = new xml_item_c("HYPERV");
  root->set_attribute("name", "Hyper-V");
  xml_tree_c doc(root);
  doc.set_version("1.0");
  xml_item_c* instance = hyperv_data(root, {{"type", "dbinstance"},
                                            {"name", "Microsoft Hyper-V Server"},
                                            {"checked", "True"},
                                            {"change_state", "True"}});
  for (const hyperv_vm_info_s& vm : vms) {
    xml_item_c* item = hyperv_data(instance, {{"type", "VirtualMachine"},
                                              {"name", vm.name},
                                              {"fqn_name", vm.fqn_name},
                                              {"UUID", vm.uuid},
                                              {"checked", "True"},
                                              {"change_state", "True"}});
    hyperv_data(item, {{"type", "vm_definition_path"},
                       {"name", hyperv_message("IG00601")},
                       {"path", vm.definition_path},
                       {"checked", "True"},
                       {"path_type", "file"},
                       {"change_state", c}});
    const std::string folder = hyperv_snapshot_folder(vm.snapshot_root);
    xml_item_c* snapshots = hyperv_data(item, {{"type", "vm_snapshot_path"},
                                               {"name", hyperv_message("IG00603")},
                                               {"path", folder},
                                               {"checked", "True"},
                                               {"change_state", c}});
    for (const std::string& f : vm.snapshot_files)
      hyperv_data(snapshots, {{"type", "vm_snapshot_file"},
                              {"name", hyperv_message("IG00603")},
                              {"path", f},
                              {"path_type", "file"},
                              {"checked", "True"},
                              {"change_state", c}});
    if (!hyperv_make_folder(folder)) {
      ZKTR_PRINT(TR_ERROR, "Can't create directory %s\n", folder.c_str());
      return false;
    }
    xml_item_c* disks = hyperv_data(
        item, {{"type", "vm_VHD"}, {"name", hyperv_message("IG00604")}, {"checked", "True"}, {"change_state", c}});
    for (const std::string& f : vm.vhd_files)
      hyperv_data(disks, {{"type", "vm_VHD_path"},
                          {"name", hyperv_message("IG00605")},
                          {"path", f},
                          {"checked", "True"},
                          {"path_type", "file"},
                          {"change_state", c}});
    xml_item_c* networks = hyperv_data(item, {{"type", "vm_network_list"},
                                              {"name", hyperv_message("IG00606")},
                                              {"checked", "True"},
                                              {"visible", "False"},
                                              {"change_state", c}});
    for (const hyperv_vm_network_s& n : vm.networks)
      hyperv_data(networks, {{"type", "vm_network"},
                             {"UUID", n.id},
                             {"name", n.name},
                             {"checked", "True"},
                             {"visible", "False"},
                             {"change_state", c}});
  }
  out.truncate(0);
  doc.save_to_stream(out, true);
  return out.length() > 0;
}

}  // namespace

namespace hyperv_mng_n {

int32_t get_vm_file_list(const char* vm, utl_stream_c& out) { return hyperv_vss_req_c::GetVMFileList(vm, out); }

bool listvm(utl_stream_c& out, bool ha) {
  ZKTR_ENTRY("hyperv_mng_n::listvm");
  ZKTR_PRINT(TR_DEBUG, "Entering hyperv_mng_n::listvm : HA value is %d.\n", ha ? 1 : 0);
  const int32_t os = int32_t(win32::get_os_version());
  const bool second = hyperv::is_v2(os);
  // The generation's utility lists the machines' networks.
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
  std::shared_ptr<cim::services> wmi;
  const cim::HRESULT hr =
      cim::services::connect(".", nullptr, nullptr, second ? "\\root\\virtualization\\V2" : "\\root\\virtualization", &wmi);
  if (hr != cim::S_OK) {
    ZKTR_PRINT(TR_ERROR, "Init WMI Error rc = rc = 0x%x\n", unsigned(hr));
    return false;
  }
  utl_stream_c list_text;
  if (const int32_t rc = get_vm_file_list(nullptr, list_text); rc < 0)
    ZKTR_PRINT(TR_ERROR, "Unable to get VM file list hr = 0x%x\n", unsigned(rc));
  xml_tree_c list;
  if (list_text.length() == 0 || !list.load_from_str(list_text.c_str(), false, false)) {
    ZKTR_PRINT(TR_ERROR, "Unable to load XML string returned from VSS requestor \n");
    return false;
  }
  xml_item_c* files = list.root() && list.root()->name_equals("vm_filelist") ? list.root() : nullptr;

  const std::string q = "select * from Msvm_ComputerSystem";
  std::unique_ptr<cim::enumerator> e;
  if (const cim::HRESULT qhr = wmi->exec_query(q, &e); qhr != cim::S_OK) {
    ZKTR_PRINT(TR_ERROR, "Exec Query %s Error rc = 0x%x\n", q.c_str(), unsigned(qhr));
    return false;
  }
  std::vector<hyperv_vm_info_s> vms;
  std::shared_ptr<cim::object> o;
  while (e->next(&o) == cim::S_OK) {
    hyperv_vm_info_s vm;
    if (!hyperv_text(*o, "Name", &vm.uuid)) {
      ZKTR_PRINT(TR_ERROR, "vmlist_query: Unable to get Name property\n");
      continue;
    }
    if (!hyperv_text(*o, "ElementName", &vm.name)) {
      ZKTR_PRINT(TR_ERROR, "vmlist_query: Unable to get ElementName property\n");
      vm.name.clear();
    }
    // The host's own system: the same name twice, or no GUID for a name.
    if (vm.uuid == vm.name || (second && !hyperv_is_guid(vm.uuid))) continue;
    if (vms.size() >= max_vms) {
      ZKTR_PRINT(TR_ERROR, "More than %u machines: the rest is left out\n", unsigned(max_vms));
      break;
    }
    if (!hyperv_settings(*wmi, second, vm)) continue;
    vm_host_s guest;
    if (get_vm_host(vm.uuid.c_str(), &guest)) vm.fqn_name = hyperv_bounded(guest.host_name);
    hyperv_classify(vm, files);
    util.getNetworks(utf8_to_wstring(vm.uuid), util.server, vm.networks);
    if (vm.networks.size() > max_vm_networks) vm.networks.resize(max_vm_networks);
    vms.push_back(std::move(vm));
  }
  ZKTR_PRINT(TR_DEBUG, "End of query %s. \n", q.c_str());
  utl_stream_c text;
  if (!hyperv_document(vms, ha, text)) return false;
  out.truncate(0);
  out << text.c_str();
  return true;
}

bool list_virtual_networks(utl_stream_c& out) {
  ZKTR_ENTRY("hyperv_mng_n::list_virtual_networks");
  const int32_t os = int32_t(win32::get_os_version());
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
  hyperv_server c;
  if (util._initWMI(c) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to initialize WMI Connection\n");
    return false;
  }
  hyperv::wmi::virtual_switch q(c, os);
  q.execute();
  if (!q.cursor() || q.cursor()->status < 0) {
    ZKTR_PRINT(TR_ERROR, "Exec Qeury %s Error rc = 0x%x\n", wstring_to_utf8(q.query_text()).c_str(),
               unsigned(q.cursor() ? q.cursor()->status : -1));
    return false;
  }
  auto* root = new xml_item_c("virtual_networks");
  xml_tree_c doc(root);
  doc.set_version("1.0");
  size_t count = 0;
  for (win32::wmi::obj_handle sw = q.next(); !sw.empty() && count < max_vms; sw = q.next(), ++count) {
    auto* item = new xml_item_c("data");
    item->set_attribute("name", hyperv_bounded(wstring_to_utf8(hyperv_switch_text(sw, u"ElementName"))).c_str());
    item->set_attribute("UUID", hyperv_bounded(wstring_to_utf8(hyperv_switch_text(sw, u"Name"))).c_str());
    xml_tree_attach(item, root);
  }
  ZKTR_PRINT(TR_DEBUG, "End of query %s\n", wstring_to_utf8(q.query_text()).c_str());
  utl_stream_c text;
  doc.save_to_stream(text, true);
  if (text.length() == 0) return false;
  out << text.c_str();
  ZKTR_PRINT(TR_DEBUG, "Virtual Network list %s\n", text.c_str());
  return true;
}

}  // namespace hyperv_mng_n
