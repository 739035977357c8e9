// A single ESX host's implementation: its host read at construction, disks
// made with the virtual-disk manager.
#include "vmware/esx_server.h"

#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "vmware/appliance_cache.h"

namespace esx_n {

namespace {

// Request references keep their type texts beside them.
struct typed_ref_s {
  std::string type;
  ns1__ManagedObjectReference ref;
  // ref.type points at the type string of the same object. A copied typed_ref_s would point into
  // the one it was copied from, so make each in place and keep it alive until its call has
  // returned.
  typed_ref_s(const char* t, const std::u16string& id) : type(t) {
    ref.__item = wstring_to_utf8(id);
    ref.type = &type;
  }
};

// The status codes with which gSOAP reports a fault. Others, such as a broken connection, carry no
// fault from the server to read.
bool server_fault(int status) { return status == SOAP_FAULT || status == SOAP_CLI_FAULT || status == SOAP_SVR_FAULT; }

}  // namespace

esx_server_impl_c::esx_server_impl_c(vim_c* vim) {
  _vim = vim;
  // How it went is not kept: an object without its host stays usable.
  if (_vim) _init();
}

// Walks from the first datacenter to its first host and reads that host, which is enough for a
// server that manages just itself. _host is assigned only after all three reads have succeeded, so
// a failure can't leave it half filled.
bool esx_server_impl_c::_init() {
  ZKTR_ENTRY("esx_server_impl_c::_init");
  std::vector<managed_object_s> datacenters;
  if (!_vim->get_datacenters(datacenters) || datacenters.empty()) {
    ZKTR_PRINT(TR_ERROR, "no datacenter found\n");
    return false;
  }
  std::vector<managed_object_s> hosts;
  if (!_vim->get_dc_hosts(datacenters.front().id, hosts) || hosts.empty()) {
    ZKTR_PRINT(TR_ERROR, "no host found of datacenter %s\n", wstring_to_utf8(datacenters.front().id).c_str());
    return false;
  }
  host_system_info_s info;
  if (!_vim->get_host_system_info(hosts.front().id, info)) {
    ZKTR_PRINT(TR_DEBUG, "Get host system info failed!\n");
    return false;
  }
  _host = info;
  return true;
}

// Makes sure a folder exists, given in full form such as "[ds1] vm1". True means it is there,
// whether it was found, made now or made by another in the meantime. After prepare_call every way
// out goes through end_call.
bool esx_server_impl_c::_make_folder(zktr_entry_c& zktr, const std::u16string& datastore_id,
                                     const std::u16string& folder, ns1__ManagedObjectReference& datacenter) {
  if (is_file_existed(datastore_id, folder)) return true;
  ns1__ServiceContent* content = _vim ? _vim->service_content() : nullptr;
  if (!content) return false;
  ns1__MakeDirectoryRequestType req;
  req._USCOREthis = content->fileManager;
  req.name = wstring_to_utf8(folder);
  req.datacenter = &datacenter;
  // The optional field is a pointer, so the flag needs a variable that lives until the call is
  // over. With it set, missing folders higher up in the path are made too.
  bool parents = true;
  req.createParentDirectories = &parents;
  _ns1__MakeDirectoryResponse resp;
  _vim->note_invoke(zktr, "MakeDirectory");
  _vim->prepare_call();
  const int status = _vim->client().MakeDirectory(&req, resp);
  if (status == SOAP_OK) {
    _vim->end_call();
    return true;
  }
  const struct soap* soap = _vim->client().soap;
  // Without a fault structure there is nothing to look into, so only the status is logged. This
  // test also guards the reads of soap->fault below.
  if (!server_fault(status) || !soap->fault) {
    ZKTR_PRINT(TR_ERROR, "Make directory failed. unknown error %d!\n", status);
    _vim->end_call();
    return false;
  }
  // Made by someone else in between: as good as made here.
  if (soap->fault->detail && soap->fault->detail->ns1__FileAlreadyExistsFault) {
    _vim->end_call();
    return true;
  }
  // Copied into a string of its own while the call's context still holds the fault, as end_call
  // comes after the log line. A missing text, or one for which reply_text gives nothing, is logged
  // as "unknown error!".
  const std::string text = soap->fault->faultstring && *soap->fault->faultstring
                               ? reply_text(soap->fault->faultstring, "fault string").empty()
                                     ? std::string("unknown error!")
                                     : std::string(soap->fault->faultstring)
                               : std::string("unknown error!");
  ZKTR_PRINT(TR_ERROR, "%s\n", text.c_str());
  _vim->end_call();
  return false;
}

// Turns a path inside a datastore into a full one, makes its folder, starts the creation task and
// waits for it. The answer is the full path, "[ds1] vm1/d.vmdk" for "vm1/d.vmdk" on ds1; an empty
// string means failure. A folder already made stays when a later step fails.
std::u16string esx_server_impl_c::create_vmdk(const std::u16string& dc_id, const std::u16string&,
                                              const std::u16string& datastore_id, const std::u16string& path,
                                              uint64_t size_mb, bool thin) {
  ZKTR_ENTRY("esx_server_impl_c::create_vmdk");
  if (!is_datastore_relative_path(path)) {
    ZKTR_PRINT(TR_ERROR, "The disk path \"%s\" is not a path inside a datastore; refused.\n",
               wstring_to_utf8(path).c_str());
    return {};
  }
  // Past this a capacity in kilobytes would not fit the request's number.
  if (size_mb == 0 || size_mb > uint64_t(INT64_MAX) / 1024) {
    ZKTR_PRINT(TR_ERROR, "A disk of %llu MB cannot be made.\n", static_cast<unsigned long long>(size_mb));
    return {};
  }
  typed_ref_s datacenter("Datacenter", dc_id), datastore("Datastore", datastore_id);
  std::vector<ns1__ObjectContent*> contents;
  std::u16string name;
  // The caller gives the datastore's id but a disk path needs its name, so the name is read from
  // the server. A failed read, a missing property and a value of another type all leave name empty
  // and end in the one error below.
  if (_vim && _vim->get_object_content(datastore.ref, {"name"}, contents) && !contents.empty() && contents[0])
    for (ns1__DynamicProperty* p : contents[0]->propSet)
      if (p && p->name == "name")
        if (auto* s = dynamic_cast<xsd__string_*>(p->val)) name = reply_text(s->__item, "datastore name");
  if (name.empty()) {
    ZKTR_PRINT(TR_ERROR, "Get storage content failed!\n");
    return {};
  }
  const std::u16string full = u"[" + name + u"] " + path;
  std::u16string ds, inside;
  // The name came from the server and is now part of the path, so the joined text is checked again
  // as a whole. The two parts it yields aren't used.
  if (!parse_datastore_path(full, ds, inside)) {
    ZKTR_PRINT(TR_ERROR, "The disk path \"%s\" is not a datastore path; refused.\n", wstring_to_utf8(full).c_str());
    return {};
  }
  // Cuts off the file and leaves the folder with its datastore, "[ds1] vm1". A disk directly at
  // the top of the datastore has no slash and needs no folder.
  if (const size_t slash = full.rfind(u'/'); slash != std::u16string::npos)
    if (!_make_folder(zktr, datastore_id, full.substr(0, slash), datacenter.ref)) return {};
  // _vim can't be null here: name is only ever filled through it, and an empty name has already
  // returned.
  ns1__ServiceContent* content = _vim->get_service_content();
  if (!content) return {};
  ns1__FileBackedVirtualDiskSpec disk;
  disk.diskType = thin ? "thin" : "preallocated";
  disk.adapterType = "lsiLogic";
  // 10240 MB become 10485760 KB. The size check at the top keeps the product within a signed
  // 64-bit number.
  disk.capacityKb = static_cast<LONG64>(size_mb * 1024);
  ns1__CreateVirtualDisk_USCORETaskRequestType req;
  req._USCOREthis = content->virtualDiskManager;
  req.name = wstring_to_utf8(full);
  req.datacenter = &datacenter.ref;
  req.settings = &disk;
  _ns1__CreateVirtualDisk_USCORETaskResponse resp;
  _vim->note_invoke(zktr, "CreateVirtualDisk_USCORETask");
  _vim->prepare_call();
  const int status = _vim->client().CreateVirtualDisk_USCORETask(&req, resp);
  // The task's reference is copied before the call's context is cleared.
  typed_ref_s task("Task", u"");
  if (status == SOAP_OK && resp.returnval) task.ref.__item = resp.returnval->__item;
  // Success here means only that the task was accepted. The disk is there once the wait below has
  // succeeded, so the path isn't returned before that.
  if (!_vim->called(zktr, "CreateVirtualDisk_USCORETask", status)) return {};
  ns1__TaskInfo* info = nullptr;
  // An accepted call without a task reference counts as a failure, as there would be nothing to
  // wait for.
  if (task.ref.__item.empty() || !_vim->wait_task_finish(task.ref, info)) {
    ZKTR_PRINT(TR_ERROR, "wait CreateVirtualDisk_USCORETask task failed!\n");
    return {};
  }
  return full;
}

std::vector<resource_pool_s> esx_server_impl_c::get_resource_pool(const std::u16string& id, const std::u16string&) {
  ZKTR_ENTRY("esx_server_impl_c::get_resource_pool");
  std::vector<resource_pool_s> result;
  // An empty id starts at the root pool. The type that the caller passes along isn't needed here.
  _get_resource_pools(id.empty() ? std::u16string(root_pool) : id, result);
  return result;
}

std::u16string esx_server_impl_c::get_appliance_by_ip(const std::u16string& ip, bool want_path) {
  ZKTR_ENTRY("esx_server_impl_c::get_appliance_by_ip");
  ZKTR_PRINT(TR_NOTE, "Get appliance, IP %s.\n", wstring_to_utf8(ip).c_str());
  // The lookup is handed to the cache as a function, together with the server's URL, the address
  // and the kind of answer wanted, since a path and an id for one address are different answers.
  // The call names server_impl_c outright; a plain call would come back to this override and never
  // end.
  const std::u16string answer = cached_appliance(_vim ? _vim->url() : std::string(), ip, want_path,
                                                 [&] { return server_impl_c::get_appliance_by_ip(ip, want_path); });
  if (want_path) ZKTR_PRINT(TR_NOTE, "Appliance config path %s.\n", wstring_to_utf8(answer).c_str());
  else ZKTR_PRINT(TR_NOTE, "Appliance object id %s.\n", wstring_to_utf8(answer).c_str());
  return answer;
}

}  // namespace esx_n
