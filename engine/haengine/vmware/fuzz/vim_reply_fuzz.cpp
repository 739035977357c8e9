// A vSphere endpoint's replies are hostile: any body decodes through the
// client's receive path, within the context's bounds, into data the session
// can copy and walk, or into a fault. The first byte picks the reply's
// operation; the rest is the HTTP reply as it comes off the wire.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "system_wrappers/utf8.h"
#include "vim25/vim25.h"
#include "vmware/esx_basic.h"
#include "vmware/server_impl.h"
#include "vmware/vc_server.h"
#include "vmware/virtual_machine.h"

namespace {

void walk(const xsd__anyType* v, int depth);

void walk_fault(const ns1__LocalizedMethodFault* f, int depth) {
  if (!f || depth > 80) return;
  if (f->localizedMessage) (void)f->localizedMessage->size();
  if (f->fault) {
    // How a registration's task tells that the machine is there already.
    (void)dynamic_cast<const ns1__AlreadyExists*>(f->fault);
    for (const ns1__LocalizableMessage* m : f->fault->faultMessage)
      if (m && m->message) (void)m->message->size();
    walk_fault(f->fault->faultCause, depth + 1);
  }
}

void walk(const xsd__anyType* v, int depth) {
  if (!v || depth > 80) return;
  if (auto* a = dynamic_cast<const ns1__ArrayOfManagedObjectReference*>(v)) {
    for (const ns1__ManagedObjectReference* r : a->ManagedObjectReference)
      if (r && r->type) (void)r->type->size();
  } else if (auto* t = dynamic_cast<const ns1__TaskInfo*>(v)) {
    walk_fault(t->error, depth + 1);
    walk(t->result, depth + 1);
    // A creation's result: the new machine's reference.
    if (auto* made = dynamic_cast<const ns1__ManagedObjectReference*>(t->result))
      (void)reply_text(made->__item, "machine id");
  } else if (auto* ds = dynamic_cast<const ns1__DatastoreSummary*>(v)) {
    // What a datastore's figures read; any 64-bit value divides.
    (void)(ds->capacity / 1024 / 1024 + ds->freeSpace / 1024 / 1024);
    (void)reply_text(ds->name, "datastore name");
  } else if (auto* di = dynamic_cast<const ns1__DatastoreInfo*>(v)) {
    // Any reported size leaves a room of its own size or less, never below none.
    const int64_t room = esx_n::max_file_size_less_reserve(di->maxFileSize);
    if (room < 0 || (di->maxFileSize >= 0 && room > di->maxFileSize)) std::abort();
  } else if (auto* sr = dynamic_cast<const ns1__HostDatastoreBrowserSearchResults*>(v)) {
    // A search's file names as the existence test compares them.
    for (const std::u16string& n : esx_n::search_result_names(*sr))
      if (n.size() > max_reply_text) std::abort();
  } else if (auto* s = dynamic_cast<const xsd__string_*>(v)) {
    (void)s->__item.size();
  } else if (auto* h = dynamic_cast<const ns1__HostConfigInfo*>(v)) {
    // What the host information reads.
    if (h->product) (void)h->product->version.size();
    if (h->network)
      for (const ns1__HostVirtualSwitch* sw : h->network->vswitch)
        if (sw)
          for (const std::string& k : sw->portgroup) (void)port_group_name(utf8_to_wstring(k));
  } else if (auto* hw = dynamic_cast<const ns1__HostHardwareInfo*>(v)) {
    if (hw->systemInfo) (void)hw->systemInfo->model.size();
    for (const ns1__HostCpuPackage* p : hw->cpuPkg)
      if (p) (void)p->description.size();
    for (const ns1__HostCpuIdInfo* f : hw->cpuFeature)
      if (f && f->edx) (void)f->edx->size();
    (void)esx_n::x64_from_cpu_features(hw->cpuFeature, false);
  } else if (auto* c = dynamic_cast<const ns1__VirtualMachineConfigInfo*>(v)) {
    // What the machine's hardware and disk lists read.
    if (c->files && c->files->logDirectory) (void)c->files->logDirectory->size();
    if (c->hardware) {
      std::multimap<int32_t, int32_t> ports;
      int32_t controllers = 0;
      scsi_free_ports(c->hardware->device, ports, controllers);
      if (ports.size() > size_t(16) * size_t(controllers)) std::abort();
      // Every port the finder offers is a unit a disk can take.
      for (const auto& entry : ports)
        if (entry.second < 0 || entry.second > 15) std::abort();
    }
    if (c->hardware)
      for (const ns1__VirtualDevice* d : c->hardware->device) {
        if (!d) continue;
        if (d->controllerKey && d->unitNumber) (void)(*d->controllerKey + *d->unitNumber);
        if (d->backing && d->backing->soap_type() == SOAP_TYPE_ns1__VirtualDiskFlatVer2BackingInfo)
          (void)static_cast<const ns1__VirtualDiskFlatVer2BackingInfo*>(d->backing)->fileName.size();
      }
  } else if (auto* m = dynamic_cast<const ns1__ArrayOfDatastoreHostMount*>(v)) {
    for (const ns1__DatastoreHostMount* h2 : m->DatastoreHostMount)
      if (h2 && h2->key && h2->mountInfo && h2->mountInfo->accessible) (void)h2->mountInfo->accessMode.size();
  } else if (auto* t = dynamic_cast<const ns1__ArrayOfTag*>(v)) {
    for (const ns1__Tag* tag : t->Tag)
      if (tag) (void)tag->key.size();
  } else if (auto* roots = dynamic_cast<const ns1__ArrayOfVirtualMachineSnapshotTree*>(v)) {
    // The snapshot tree as the machine's snapshots read it, and its lookups.
    csnapshot_tree top;
    if (snapshot_tree_from(roots->VirtualMachineSnapshotTree, top)) {
      std::u16string id;
      (void)find_snapshot_id(top, "snapshot-1", id);
      (void)find_snapshot_reference(top, u"1");
    } else if (!top.children.empty()) {
      std::abort();
    }
  } else if (auto* pg = dynamic_cast<const ns1__DVPortgroupConfigInfo*>(v)) {
    // What the distributed port-group look-up reads.
    (void)pg->key.size();
    if (pg->distributedVirtualSwitch && pg->distributedVirtualSwitch->type)
      (void)pg->distributedVirtualSwitch->type->size();
  } else if (auto* g = dynamic_cast<const ns1__GuestInfo*>(v)) {
    if (g->toolsRunningStatus) (void)(*g->toolsRunningStatus == "guestToolsRunning");
  } else if (auto* r = dynamic_cast<const ns1__VirtualMachineRuntimeInfo*>(v)) {
    if (r->host) (void)r->host->__item.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  VimBindingProxy proxy;
  vim25::limit_context(proxy.soap);
  proxy.soap->is = &in;
  struct soap* keep = soap_new();
  switch (data[0] % 6) {
    case 0: {
      _ns1__RetrieveServiceContentResponse r;
      if (proxy.recv_RetrieveServiceContent(r) == SOAP_OK && r.returnval) {
        ns1__ServiceContent* c = soap_dup_ns1__ServiceContent(keep, nullptr, r.returnval);
        if (!c) std::abort();
        if (c->about && c->about->localeVersion) (void)c->about->localeVersion->size();
      }
      break;
    }
    case 1: {
      _ns1__RetrievePropertiesResponse r;
      if (proxy.recv_RetrieveProperties(r) == SOAP_OK) {
        for (const ns1__ObjectContent* o : r.returnval) {
          if (!o) continue;
          ns1__ObjectContent* c = soap_dup_ns1__ObjectContent(keep, nullptr, o);
          if (!c) std::abort();
          for (const ns1__DynamicProperty* p : c->propSet)
            if (p) walk(p->val, 0);
        }
      }
      break;
    }
    case 2: {
      _ns1__FindByInventoryPathResponse r;
      if (proxy.recv_FindByInventoryPath(r) == SOAP_OK && r.returnval) (void)r.returnval->__item.size();
      break;
    }
    case 4: {
      // The machine search by datastore path.
      _ns1__FindByDatastorePathResponse r;
      if (proxy.recv_FindByDatastorePath(r) == SOAP_OK && r.returnval) (void)reply_text(r.returnval->__item, "id");
      break;
    }
    case 5: {
      // One level of the inventory below a host folder: the children's names
      // become one part of a path each, never two.
      _ns1__RetrievePropertiesResponse r;
      if (proxy.recv_RetrieveProperties(r) == SOAP_OK) {
        std::string root_type = "Folder";
        ns1__ManagedObjectReference root;
        root.__item = "group-h4";
        root.type = &root_type;
        const std::vector<managed_object_s> children = esx_n::child_records(r.returnval, root);
        if (children.size() > esx_n::max_children) std::abort();
        for (const managed_object_s& m : children) {
          if (m.name.empty() || m.name.size() > max_reply_text) std::abort();
          if (esx_n::inventory_path_name(m.name).find(u'/') != std::u16string::npos) std::abort();
        }
      }
      break;
    }
    default: {
      _ns1__LoginResponse r;
      proxy.recv_Login(r);
      break;
    }
  }
  // A fault's text and detail, as the call convention reads them.
  if (proxy.soap->fault) {
    if (proxy.soap->fault->faultstring) (void)std::string(proxy.soap->fault->faultstring);
    if (proxy.soap->fault->detail && proxy.soap->fault->detail->ns1__NotFoundFault)
      (void)proxy.soap->fault->detail->ns1__NotFoundFault->faultMessage.size();
  }
  soap_destroy(keep);
  soap_end(keep);
  soap_free(keep);
  soap_destroy(proxy.soap);
  soap_end(proxy.soap);
  return 0;
}
