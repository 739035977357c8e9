// The fake endpoint's service over one connection, shared by the files of
// its operations, and the helpers they share over the inventory's recorded
// data objects.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "vim25/vim25.h"
#include "vsphere_sim/vsphere_sim.h"

namespace vsphere_sim {

// The per-connection service: the endpoint, the cookie of the request read.
class service_c : public VimBindingService {
 public:
  service_c(struct soap* s, endpoint_c* e) : VimBindingService(s), ep(e) { soap->user = this; }
  endpoint_c* ep;
  std::string cookie;  // the session cookie's value the request carried
  std::string set_cookie;
  int (*default_parse_header)(struct soap*, const char*, const char*) = nullptr;
  // The recorded values of the reply being built; gone after each request.
  std::vector<std::unique_ptr<xsd__anyType>> raws;
  template <class T>
  T* keep() {
    raws.push_back(std::make_unique<T>());
    return static_cast<T*>(raws.back().get());
  }

#define HA_SIM_OP(name) int name(ns1__##name##RequestType* req, _ns1__##name##Response& resp) override;
  HA_SIM_OP(RetrieveServiceContent)
  HA_SIM_OP(Login)
  HA_SIM_OP(Logout)
  HA_SIM_OP(RetrieveProperties)
  HA_SIM_OP(FindByInventoryPath)
  HA_SIM_OP(FindByDatastorePath)
  HA_SIM_OP(CreateVM_USCORETask)
  HA_SIM_OP(RegisterVM_USCORETask)
  HA_SIM_OP(AddVirtualSwitch)
  HA_SIM_OP(RemoveVirtualSwitch)
  HA_SIM_OP(AddPortGroup)
  HA_SIM_OP(MountToolsInstaller)
  HA_SIM_OP(Reload)
  HA_SIM_OP(Destroy_USCORETask)
  HA_SIM_OP(PowerOnVM_USCORETask)
  HA_SIM_OP(PowerOffVM_USCORETask)
  HA_SIM_OP(SuspendVM_USCORETask)
  HA_SIM_OP(ResetVM_USCORETask)
  HA_SIM_OP(ReconfigVM_USCORETask)
  HA_SIM_OP(ShutdownGuest)
  HA_SIM_OP(UnregisterVM)
  HA_SIM_OP(CreateSnapshot_USCORETask)
  HA_SIM_OP(RemoveSnapshot_USCORETask)
  HA_SIM_OP(RemoveAllSnapshots_USCORETask)
  HA_SIM_OP(RenameSnapshot)
  HA_SIM_OP(RevertToSnapshot_USCORETask)
  HA_SIM_OP(RevertToCurrentSnapshot_USCORETask)
  HA_SIM_OP(FindAllByIp)
  HA_SIM_OP(CreateNasDatastore)
  HA_SIM_OP(DestroyDatastore)
  HA_SIM_OP(RenameDatastore)
  HA_SIM_OP(RefreshDatastoreStorageInfo)
  HA_SIM_OP(SearchDatastore_USCORETask)
  HA_SIM_OP(DeleteDatastoreFile_USCORETask)
  HA_SIM_OP(CopyDatastoreFile_USCORETask)
  HA_SIM_OP(DeleteVirtualDisk_USCORETask)
  HA_SIM_OP(CreateVirtualDisk_USCORETask)
  HA_SIM_OP(MakeDirectory)
#undef HA_SIM_OP
  // The snapshot tree below a machine or snapshot, as the API sends it.
  void snapshot_trees(const object_s& o, std::vector<ns1__VirtualMachineSnapshotTree*>& out, int depth);
  // The snapshot of a request and its machine, or null.
  object_s* snapshot(const ns1__ManagedObjectReference* r, object_s** vm);
  // A new task on entity, as faults.cfg scripts op's; false when the change is
  // not to be made (the task ends in error). A task that fails after its work
  // is true; *first, when given, is how many device changes are made (-1 all).
  bool new_task(const std::string& op, const std::string& entity, ns1__ManagedObjectReference** ref_out,
                int* first = nullptr);
  // Whether an adapter's backing names a network or distributed port group there is.
  bool network_known(const ns1__VirtualEthernetCard* nic);
  // The host whose configuration manager names this network system, or null.
  object_s* network_host(const ns1__ManagedObjectReference* r);
  // A machine made in folder from a configuration path, as CreateVM_Task and
  // RegisterVM_Task place it; its id.
  std::string add_machine(const std::string& folder, const std::string& name, const std::string& vm_path,
                          const std::string& guest, const std::string& controller_kind, long long video_kb,
                          const std::string& pool);
  // The datastore of a request's reference, or null.
  object_s* datastore(const ns1__ManagedObjectReference* r);
  // The machine of a request, or null.
  object_s* machine(const ns1__ManagedObjectReference* r);
  // A power change of a task operation: the states it may start from, the one it leaves.
  int power_task(const std::string& op, const ns1__ManagedObjectReference* r, const std::vector<std::string>& from,
                 const std::string& to, ns1__ManagedObjectReference** out);
  // The operations not overridden answer that no such method is served.

  // Faults as the API sends them: a fault string and the fault's element in the detail.
  int fault(const std::string& name) {
    const char* text = "A general system error occurred.";
    if (name == "NotFound") text = "The object has already been deleted or has not been completely created";
    else if (name == "InvalidLogin") text = "Cannot complete login due to an incorrect user name or password.";
    else if (name == "NotAuthenticated") text = "The session is not authenticated.";
    else if (name == "InvalidPowerState") text = "The attempted operation cannot be performed in the current state.";
    else if (name == "TaskInProgress") text = "The operation is not allowed in the current state.";
    else if (name == "FileAlreadyExists") text = "Cannot complete the operation because the file or folder already exists";
    else if (name == "AlreadyExists") text = "The specified key, name, or identifier already exists.";
    soap_sender_fault(soap, text, nullptr);
    // The API's own fault code.
    soap->fault->faultcode = soap_strdup(soap, "ServerFaultCode");
    SOAP_ENV__Detail* d = soap_new_SOAP_ENV__Detail(soap);
    if (name == "NotFound") d->ns1__NotFoundFault = soap_new_ns1__NotFound(soap);
    else if (name == "InvalidLogin") d->ns1__InvalidLoginFault = soap_new_ns1__InvalidLogin(soap);
    else if (name == "NotAuthenticated") d->ns1__NotAuthenticatedFault = soap_new_ns1__NotAuthenticated(soap);
    else if (name == "InvalidPowerState") d->ns1__InvalidPowerStateFault = soap_new_ns1__InvalidPowerState(soap);
    else if (name == "TaskInProgress") d->ns1__TaskInProgressFault = soap_new_ns1__TaskInProgress(soap);
    else if (name == "FileAlreadyExists") d->ns1__FileAlreadyExistsFault = soap_new_ns1__FileAlreadyExists(soap);
    else if (name == "AlreadyExists") d->ns1__AlreadyExistsFault = soap_new_ns1__AlreadyExists(soap);
    else d->ns1__RuntimeFaultFault = soap_new_ns1__RuntimeFault(soap);
    soap->fault->detail = d;
    return SOAP_FAULT;
  }
  // The scripted fault of op, or the missing session: a fault status, else 0.
  int check(const std::string& op, bool needs_session) {
    fault_rule_s r;
    if (ep->take_rule(op, "fault", &r)) {
      // A session the fake stops knowing is how a dropped cookie looks.
      if (r.arg == "NotAuthenticated") ep->sessions.erase(cookie);
      return fault(r.arg);
    }
    if (needs_session && !ep->sessions.count(cookie)) return fault("NotAuthenticated");
    return 0;
  }
  ns1__ManagedObjectReference* ref(const std::string& type, const std::string& id) {
    ns1__ManagedObjectReference* r = soap_new_ns1__ManagedObjectReference(soap);
    r->__item = id;
    r->type = soap_new_std__string(soap);
    *r->type = type;
    return r;
  }
  // "Type:id" of a reference for the log.
  static std::string show(const ns1__ManagedObjectReference* r) {
    if (!r) return "-";
    return (r->type ? *r->type : std::string("?")) + ":" + r->__item;
  }
  xsd__anyType* value(const object_s& o, const std::string& path);
  ns1__TaskInfo* task_info(task_s& t);
  void collect(ns1__ObjectSpec* wanted, std::vector<std::string>* ids, bool* missing);
};

// Whether an object of type has the target type (the API's subtypes counted).
bool is_kind(const std::string& type, const std::string& target);
// The text of the first <tag> element of a recorded body; empty when absent.
std::string element(const std::string& body, const std::string& tag);
std::string xml_escape(const std::string& s);
// The recorded form of a controller the engine adds.
std::string controller_body(const std::string& kind, int key, int bus, const std::string& sharing);
const char* device_kind(const ns1__VirtualDevice* d);
bool exists(const std::string& path);
// A vmdk of kb kilobytes made with qemu-img, its folder made first; a flat
// descriptor and extent unless thin.
bool make_disk(const std::string& file, int64_t kb, bool thin);
// The file of a datastore path "[ds] folder/file" under
// "<root>/vsphere/datastores/"; empty for one that would leave it.
std::string datastore_file(const endpoint_c& ep, const std::string& path);

}  // namespace vsphere_sim
