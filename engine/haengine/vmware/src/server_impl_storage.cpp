// The server implementations' appliance look-up, NAS datastores, disk and DVD
// requests by datacenter, datastores and the files on them.
#include <arpa/inet.h>

#include "network_services/net_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "vmware/server_impl.h"

namespace esx_n {

namespace {

// Request references keep their type texts beside them.
struct request_ref_s {
  std::string type;
  ns1__ManagedObjectReference ref;
  request_ref_s(const char* t, const std::string& id) : type(t) {
    ref.__item = id;
    ref.type = &type;
  }
};

// The task a call answered with, copied before the call's context is cleared.
struct task_ref_s : request_ref_s {
  task_ref_s() : request_ref_s("Task", std::string()) {}
  void take(int status, const ns1__ManagedObjectReference* r) {
    if (status == SOAP_OK && r) ref.__item = r->__item;
  }
};

bool checked(zktr_entry_c& zktr, const std::u16string& path, const char* what) {
  std::u16string datastore, inside;
  if (parse_datastore_path(path, datastore, inside)) return true;
  ZKTR_PRINT(TR_ERROR, "The %s \"%s\" is not a datastore path \"[datastore] folder/file\"; refused.\n", what,
             wstring_to_utf8(path).c_str());
  return false;
}

// A literal IPv4 or IPv6 address, nothing the server would resolve.
bool is_ip_literal(const std::string& ip) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// A datastore's new name must still name datastore paths.
bool is_datastore_name(const std::u16string& name) {
  return !name.empty() && name != u"." && name != u".." &&
         name.find_first_of(std::u16string(u"/\\[]\0", 5)) == std::u16string::npos;
}

}  // namespace

int64_t max_file_size_less_reserve(int64_t reported) {
  constexpr int64_t gib = int64_t(1) << 30;
  const int64_t reserve = reported <= 256 * gib ? 2 * gib : reported <= 512 * gib ? 4 * gib
                          : reported <= 1024 * gib                               ? 8 * gib
                                                                                 : 16 * gib;
  // A size below its reserve (a negative one too) leaves no room at all.
  return reported < reserve ? 0 : reported - reserve;
}

bool x64_from_cpu_features(const std::vector<ns1__HostCpuIdInfo*>& features, bool current) {
  constexpr int extended_leaf = static_cast<int>(0x80000001u);
  for (const ns1__HostCpuIdInfo* f : features) {
    if (!f || f->level != extended_leaf || !f->edx) continue;
    current = f->edx->size() >= 3 && (*f->edx)[2] == '1';
  }
  return current;
}

std::vector<std::u16string> search_result_names(const ns1__HostDatastoreBrowserSearchResults& result) {
  std::vector<std::u16string> names;
  for (const ns1__FileInfo* f : result.file)
    if (f) names.push_back(reply_text(f->path, "file name"));
  return names;
}

// The appliance.

std::u16string server_impl_c::get_appliance_by_ip(const std::u16string& ip, bool want_path) {
  ZKTR_ENTRY("server_impl_c::get_appliance_by_ip");
  const std::string address = wstring_to_utf8(ip);
  ZKTR_PRINT(TR_NOTE, "Get appliance, IP %s.\n", address.c_str());
  ZKTR_PRINT(TR_DEBUG, "Search appliance by using IP %s.\n", address.c_str());
  ns1__ServiceContent* content = _vim ? _vim->service_content() : nullptr;
  if (!content || !content->searchIndex) return std::u16string();
  if (!is_ip_literal(address)) {
    ZKTR_PRINT(TR_ERROR, "\"%s\" is not an IP address; refused.\n", address.c_str());
    return std::u16string();
  }
  ns1__FindAllByIpRequestType req;
  req._USCOREthis = content->searchIndex;
  req.ip = address;
  req.vmSearch = true;
  _ns1__FindAllByIpResponse resp;
  _vim->note_invoke(zktr, "FindAllByIp");
  _vim->prepare_call();
  const int status = _vim->client().FindAllByIp(&req, resp);
  std::vector<std::u16string> ids;
  if (status == SOAP_OK)
    for (const ns1__ManagedObjectReference* r : resp.returnval)
      if (r) ids.push_back(reply_text(r->__item, "machine id"));
  if (status != SOAP_OK) ZKTR_PRINT(TR_ERROR, "Get appliance failed. IP %s.\n", address.c_str());
  if (!_vim->called(zktr, "FindAllByIp", status)) return std::u16string();
  utl_stream_c local;
  if (!net_info_c::get_computer_name(plat::ComputerNameDnsFullyQualified, local))
    ZKTR_PRINT(TR_DEBUG, "Unable to get local full computer name.\n");
  const std::u16string local_name = local.length() ? utf8_to_wstring(local.c_str()) : std::u16string();
  const std::string shown_local = wstring_to_utf8(local_name);
  for (const std::u16string& id : ids) {
    if (id.empty()) continue;
    virtual_machine_c vm(id, _vim);
    const std::string guest_ip = wstring_to_utf8(vm.get_guest_ip_address());
    const int32_t state = vm.get_power_state();
    const std::u16string guest_name = vm.get_guest_host_name();
    if (state != 0 || (!guest_name.empty() && guest_name != local_name)) {
      ZKTR_PRINT(TR_DEBUG,
                 "Found Another VM. GuestIP: %s, RegisterName: %s, HostNameInVirtualServer: %s, State: %d, "
                 "LocalHostName: %s.\n",
                 guest_ip.c_str(), wstring_to_utf8(vm.get_name()).c_str(), wstring_to_utf8(guest_name).c_str(), state,
                 shown_local.c_str());
      continue;
    }
    const std::u16string path = vm.get_vm_path_name();
    ZKTR_PRINT(TR_DEBUG,
               "Found expected VM. GuestIP: %s, RegisterName: %s, HostNameInVirtualServer: %s, State: %d, "
               "LocalHostName: %s.\n",
               guest_ip.c_str(), wstring_to_utf8(vm.get_name()).c_str(), wstring_to_utf8(guest_name).c_str(), 0,
               shown_local.c_str());
    ZKTR_PRINT(TR_DEBUG, "Appliance Config Path: %s.\n", wstring_to_utf8(path).c_str());
    return want_path ? path : id;
  }
  ZKTR_PRINT(TR_ERROR, "Appliance with IP %s is not found!\n", address.c_str());
  return std::u16string();
}

bool server_impl_c::_create_nas_datastore(const std::u16string& host_name, const nas_settings_s& nas) {
  ZKTR_ENTRY("server_impl_c::_create_nas_datastore");
  ZKTR_PRINT(TR_DEBUG, "Access Mode %s, Local Path %s, Remote Host %s, Remote Path %s, Type %s, User Name %s.\n",
             wstring_to_utf8(nas.access_mode).c_str(), wstring_to_utf8(nas.local_path).c_str(),
             wstring_to_utf8(nas.remote_host).c_str(), wstring_to_utf8(nas.remote_path).c_str(),
             wstring_to_utf8(nas.type).c_str(), wstring_to_utf8(nas.user_name).c_str());
  host_system_s host;
  if (!get_host_system_by_name(host_name, host)) return false;
  ns1__HostConfigManager* manager = _vim->get_host_config_manager(host.id);
  if (!manager || !manager->datastoreSystem) {
    ZKTR_PRINT(TR_ERROR, "Cannot get config manager for host %s.\n", wstring_to_utf8(host_name).c_str());
    return false;
  }
  request_ref_s system("HostDatastoreSystem", manager->datastoreSystem->__item);
  if (manager->datastoreSystem->type) system.type = *manager->datastoreSystem->type;
  ns1__HostNasVolumeSpec volume;
  volume.remoteHost = wstring_to_utf8(nas.remote_host);
  volume.remotePath = wstring_to_utf8(nas.remote_path);
  volume.localPath = wstring_to_utf8(nas.local_path);
  volume.accessMode = wstring_to_utf8(nas.access_mode);
  std::string type = wstring_to_utf8(nas.type), user = wstring_to_utf8(nas.user_name),
              password = wstring_to_utf8(nas.password);
  volume.type = &type;
  volume.userName = &user;
  volume.password = &password;
  ns1__CreateNasDatastoreRequestType req;
  req._USCOREthis = &system.ref;
  req.settings = &volume;
  _ns1__CreateNasDatastoreResponse resp;
  _vim->note_invoke(zktr, "CreateNasDatastore");
  _vim->prepare_call();
  const int status = _vim->client().CreateNasDatastore(&req, resp);
  // The request's copy of the password goes once it is sent.
  password.assign(password.size(), '\0');
  return _vim->called(zktr, "CreateNasDatastore", status);
}

// Disk and DVD requests.

bool server_impl_c::add_vmdk_to_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                                   const std::u16string& disk_path) {
  ZKTR_ENTRY("server_impl_c::add_vmdk_to_vm");
  ZKTR_PRINT(TR_NOTE, "Data center is %s\n", wstring_to_utf8(dc_id).c_str());
  return _add_vs_remove_vmdk(cfg_path, disk_path, true);
}

bool server_impl_c::add_multi_vmdks_to_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                                          const std::vector<std::u16string>& disk_paths) {
  ZKTR_ENTRY("server_impl_c::add_multi_vmdks_to_vm");
  ZKTR_PRINT(TR_NOTE, "Data center is %s\n", wstring_to_utf8(dc_id).c_str());
  return _add_vs_remove_multi_vmdks(cfg_path, disk_paths, true);
}

bool server_impl_c::remove_vmdk_from_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                                        const std::u16string& disk_path) {
  ZKTR_ENTRY("server_impl_c::remove_vmdk_from_vm");
  ZKTR_PRINT(TR_NOTE, "Data center is %s\n", wstring_to_utf8(dc_id).c_str());
  return _add_vs_remove_vmdk(cfg_path, disk_path, false);
}

bool server_impl_c::remove_multi_vmdks_from_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                                               const std::vector<std::u16string>& disk_paths) {
  ZKTR_ENTRY("server_impl_c::remove_multi_vmdks_from_vm");
  ZKTR_PRINT(TR_NOTE, "Data center is %s\n", wstring_to_utf8(dc_id).c_str());
  return _add_vs_remove_multi_vmdks(cfg_path, disk_paths, false);
}

bool server_impl_c::add_dvd_disk(const std::u16string& cfg_path, bool first_controller, bool first_unit,
                                 const std::u16string& iso_path) {
  ZKTR_ENTRY("server_impl_c::add_dvd_disk");
  const std::string path = wstring_to_utf8(cfg_path);
  ZKTR_PRINT(TR_DEBUG, "Add DVD to Virtual machine %s:!\n", path.c_str());
  virtual_machine_c vm = get_virtual_machine(cfg_path, change_attempts);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Virtual machine %s is not valid!\n", path.c_str());
    return false;
  }
  return vm.add_dvd_disk(first_controller, first_unit, iso_path);
}

bool server_impl_c::remove_vmdk(const std::u16string& dc_id, const std::u16string&, const std::u16string& disk_path) {
  ZKTR_ENTRY("esx_server_impl_c::remove_vmdk");
  ns1__ServiceContent* content = _vim ? _vim->service_content() : nullptr;
  if (!content || !content->virtualDiskManager) {
    ZKTR_PRINT(TR_ERROR, "The session has no virtual disk manager.\n");
    return false;
  }
  if (!checked(zktr, disk_path, "disk path")) return false;
  request_ref_s datacenter("Datacenter", wstring_to_utf8(dc_id));
  ns1__DeleteVirtualDisk_USCORETaskRequestType req;
  req._USCOREthis = content->virtualDiskManager;
  req.name = wstring_to_utf8(disk_path);
  req.datacenter = &datacenter.ref;
  _ns1__DeleteVirtualDisk_USCORETaskResponse resp;
  _vim->note_invoke(zktr, "DeleteVirtualDisk_USCORETask");
  _vim->prepare_call();
  const int status = _vim->client().DeleteVirtualDisk_USCORETask(&req, resp);
  task_ref_s task;
  task.take(status, resp.returnval);
  if (!_vim->called(zktr, "DeleteVirtualDisk_USCORETask", status)) return false;
  ns1__TaskInfo* info = nullptr;
  if (_vim->wait_task_finish(task.ref, info)) return true;
  ZKTR_PRINT(TR_ERROR, "wait DeleteVirtualDisk_USCORETask task failed!\n");
  return false;
}

// Datastores.

bool server_impl_c::create_datastore(const std::u16string& host_name, int32_t type, const nas_settings_s& nas) {
  ZKTR_ENTRY("server_impl_c::create_datastore");
  ZKTR_PRINT(TR_DEBUG, "Creating Datastore. Host name : %s, type : %d.\n", wstring_to_utf8(host_name).c_str(), type);
  if (type == 0 || type == 1) {
    ZKTR_PRINT(TR_DEBUG, "Creating VMFS and Local Datastore is not implemented.\n");
    return false;
  }
  if (type != datastore_type_nas) {
    ZKTR_PRINT(TR_DEBUG, "Unknown Datastore type.\n");
    return false;
  }
  return _create_nas_datastore(host_name, nas);
}

template <class Send>
bool server_impl_c::_change_datastore(zktr_entry_c& zktr, const std::u16string& host_name,
                                      const std::u16string& datastore_name, const char* op, Send send) {
  storage_s storage;
  if (!get_storage_by_name(host_name, datastore_name, storage)) return false;
  request_ref_s datastore("Datastore", wstring_to_utf8(storage.id));
  _vim->note_invoke(zktr, op);
  _vim->prepare_call();
  return _vim->called(zktr, op, send(&datastore.ref));
}

bool server_impl_c::destroy_datastore(const std::u16string& host_name, const std::u16string& datastore_name) {
  ZKTR_ENTRY("server_impl_c::destroy_datastore");
  ZKTR_PRINT(TR_DEBUG, "Destroying Datastore : %s on host : %s.\n", wstring_to_utf8(datastore_name).c_str(),
             wstring_to_utf8(host_name).c_str());
  return _change_datastore(zktr, host_name, datastore_name, "DestroyDatastore", [&](ns1__ManagedObjectReference* r) {
    ns1__DestroyDatastoreRequestType req;
    req._USCOREthis = r;
    _ns1__DestroyDatastoreResponse resp;
    return _vim->client().DestroyDatastore(&req, resp);
  });
}

bool server_impl_c::rename_datastore(const std::u16string& host_name, const std::u16string& datastore_name,
                                     const std::u16string& new_name) {
  ZKTR_ENTRY("server_impl_c::rename_datastore");
  const std::string shown_new = wstring_to_utf8(new_name);
  ZKTR_PRINT(TR_DEBUG, "Rename Datastore : %s to %s on host : %s.\n", wstring_to_utf8(datastore_name).c_str(),
             shown_new.c_str(), wstring_to_utf8(host_name).c_str());
  if (!is_datastore_name(new_name)) {
    ZKTR_PRINT(TR_ERROR, "\"%s\" cannot name a datastore; refused.\n", shown_new.c_str());
    return false;
  }
  return _change_datastore(zktr, host_name, datastore_name, "RenameDatastore", [&](ns1__ManagedObjectReference* r) {
    ns1__RenameDatastoreRequestType req;
    req._USCOREthis = r;
    req.newName = shown_new;
    _ns1__RenameDatastoreResponse resp;
    return _vim->client().RenameDatastore(&req, resp);
  });
}

bool server_impl_c::refresh_datastore_storage_info(const std::u16string& host_name,
                                                   const std::u16string& datastore_name) {
  ZKTR_ENTRY("server_impl_c::refresh_datastore_storage_info");
  ZKTR_PRINT(TR_DEBUG, "Refreshing Datastore : %s on host : %s.\n", wstring_to_utf8(datastore_name).c_str(),
             wstring_to_utf8(host_name).c_str());
  return _change_datastore(zktr, host_name, datastore_name, "RefreshDatastoreStorageInfo",
                           [&](ns1__ManagedObjectReference* r) {
                             ns1__RefreshDatastoreStorageInfoRequestType req;
                             req._USCOREthis = r;
                             _ns1__RefreshDatastoreStorageInfoResponse resp;
                             return _vim->client().RefreshDatastoreStorageInfo(&req, resp);
                           });
}

// Files on datastores.

bool server_impl_c::_get_files(const std::u16string& datastore_id, const std::u16string& folder,
                               const std::vector<std::string>& patterns, std::vector<std::u16string>& names) {
  ZKTR_ENTRY("server_impl_c::_get_files");
  const std::string id = wstring_to_utf8(datastore_id);
  request_ref_s datastore("Datastore", id);
  std::vector<ns1__ObjectContent*> contents;
  const ns1__ManagedObjectReference* browser = nullptr;
  if (_vim && _vim->get_object_content(datastore.ref, {"browser"}, contents) && !contents.empty() && contents[0] &&
      !contents[0]->propSet.empty() && contents[0]->propSet[0])
    browser = dynamic_cast<const ns1__ManagedObjectReference*>(contents[0]->propSet[0]->val);
  if (!browser) {
    ZKTR_PRINT(TR_ERROR, "Get the host datastore browser failed. Datastore %s\n", id.c_str());
    return false;
  }
  request_ref_s browser_ref("HostDatastoreBrowser", browser->__item);
  ns1__FileQueryFlags details;
  details.fileType = details.fileSize = details.modification = true;
  bool owner = true;
  details.fileOwner = &owner;
  ns1__HostDatastoreBrowserSearchSpec search;
  search.details = &details;
  search.matchPattern = patterns;
  ns1__SearchDatastore_USCORETaskRequestType req;
  req._USCOREthis = &browser_ref.ref;
  const std::string shown_folder = wstring_to_utf8(folder);
  req.datastorePath = shown_folder;
  req.searchSpec = &search;
  _ns1__SearchDatastore_USCORETaskResponse resp;
  _vim->note_invoke(zktr, "SearchDatastore_USCORETask");
  _vim->prepare_call();
  const int status = _vim->client().SearchDatastore_USCORETask(&req, resp);
  task_ref_s task;
  task.take(status, resp.returnval);
  if (!_vim->called(zktr, "SearchDatastore_USCORETask", status)) return false;
  ns1__TaskInfo* info = nullptr;
  const bool done = _vim->wait_task_finish(task.ref, info);
  if (!info) {
    ZKTR_PRINT(TR_ERROR, "Could not get the object task info of SearchDatastore_USCORETask.\n");
    return false;
  }
  if (done) {
    auto* result = dynamic_cast<const ns1__HostDatastoreBrowserSearchResults*>(info->result);
    if (!result) {
      ZKTR_PRINT(TR_ERROR, "The search of folder %s gave no result.\n", shown_folder.c_str());
      return false;
    }
    names = search_result_names(*result);
    return true;
  }
  if (info->state == ns1__TaskInfoState__error) {
    const std::string* message = info->error ? info->error->localizedMessage : nullptr;
    ZKTR_PRINT(TR_ERROR, "Search folder %s failed. error is %s\n", shown_folder.c_str(),
               message ? message->c_str() : "");
  }
  return false;
}

file_state_e server_impl_c::file_state(const std::u16string& datastore_id, const std::u16string& path) {
  ZKTR_ENTRY("server_impl_c::is_file_existed");
  const std::string shown = wstring_to_utf8(path);
  ZKTR_PRINT(TR_NOTE, "Does file %s exist.\n", shown.c_str());
  // The whole path is checked once; its parents are then parts of it.
  std::u16string datastore, inside;
  if (!parse_datastore_path(path, datastore, inside)) {
    ZKTR_PRINT(TR_ERROR, "The path \"%s\" is not a datastore path \"[datastore] folder/file\"; refused.\n",
               shown.c_str());
    return file_state_e::error;
  }
  // The folders from the root down: "[ds] ", "[ds] a/", "[ds] a/b/".
  const std::u16string root = path.substr(0, path.size() - inside.size());
  std::u16string folder = root;
  for (size_t start = 0;;) {
    const size_t slash = inside.find(u'/', start);
    const std::u16string name = inside.substr(start, slash == std::u16string::npos ? slash : slash - start);
    std::vector<std::u16string> names;
    if (!_get_files(datastore_id, folder, {wstring_to_utf8(name)}, names)) return file_state_e::error;
    bool found = false;
    for (const std::u16string& n : names) found = found || n == name;
    const std::u16string here = folder + name;
    if (!found) {
      ZKTR_PRINT(TR_DEBUG, "File %s does not exist.\n", wstring_to_utf8(here).c_str());
      return file_state_e::absent;
    }
    ZKTR_PRINT(TR_NOTE, "File %s exists.\n", wstring_to_utf8(here).c_str());
    if (slash == std::u16string::npos) return file_state_e::exists;
    folder = here + u"/";
    start = slash + 1;
  }
}

template <class Send>
bool server_impl_c::_file_task(zktr_entry_c& zktr, const char* op, Send send, const char* wait_line) {
  ns1__ServiceContent* content = _vim ? _vim->service_content() : nullptr;
  if (!content || !content->fileManager) {
    ZKTR_PRINT(TR_ERROR, "The session has no file manager.\n");
    return false;
  }
  task_ref_s task;
  _vim->note_invoke(zktr, op);
  _vim->prepare_call();
  const int status = send(content->fileManager, task);
  if (!_vim->called(zktr, op, status)) return false;
  ns1__TaskInfo* info = nullptr;
  if (_vim->wait_task_finish(task.ref, info)) return true;
  if (wait_line) ZKTR_PRINT(TR_ERROR, "%s\n", wait_line);
  return false;
}

bool server_impl_c::delete_datastore_file(const std::u16string& path, const std::u16string& datastore_id) {
  ZKTR_ENTRY("server_impl_c::delete_datastore_file");
  if (!checked(zktr, path, "file path")) return false;
  if (!datastore_id.empty()) {
    const file_state_e state = file_state(datastore_id, path);
    if (state == file_state_e::absent) {
      ZKTR_PRINT(TR_DEBUG, "File %s doesn't exist on storage %s.\n", wstring_to_utf8(path).c_str(),
                 wstring_to_utf8(datastore_id).c_str());
      return true;
    }
    if (state == file_state_e::error) {
      ZKTR_PRINT(TR_ERROR, "Whether file %s is on storage %s cannot be told; it is not deleted.\n",
                 wstring_to_utf8(path).c_str(), wstring_to_utf8(datastore_id).c_str());
      return false;
    }
  }
  return _file_task(
      zktr, "DeleteDatastoreFile_USCORETask",
      [&](ns1__ManagedObjectReference* manager, task_ref_s& task) {
        ns1__DeleteDatastoreFile_USCORETaskRequestType req;
        req._USCOREthis = manager;
        req.name = wstring_to_utf8(path);
        _ns1__DeleteDatastoreFile_USCORETaskResponse resp;
        const int status = _vim->client().DeleteDatastoreFile_USCORETask(&req, resp);
        task.take(status, resp.returnval);
        return status;
      },
      "wait ns1__DeleteDatastoreFile_USCORETaskResponse delete file task failed!");
}

bool server_impl_c::copy_file_to_datastore(const std::u16string& source, const std::u16string& destination) {
  ZKTR_ENTRY("server_impl_c::copy_file_to_datastore");
  if (!checked(zktr, source, "source path") || !checked(zktr, destination, "destination path")) return false;
  return _file_task(
      zktr, "CopyDatastoreFile_USCORETask",
      [&](ns1__ManagedObjectReference* manager, task_ref_s& task) {
        bool force = true;
        ns1__CopyDatastoreFile_USCORETaskRequestType req;
        req._USCOREthis = manager;
        req.sourceName = wstring_to_utf8(source);
        req.destinationName = wstring_to_utf8(destination);
        req.force = &force;
        _ns1__CopyDatastoreFile_USCORETaskResponse resp;
        const int status = _vim->client().CopyDatastoreFile_USCORETask(&req, resp);
        task.take(status, resp.returnval);
        return status;
      },
      nullptr);
}

}  // namespace esx_n
