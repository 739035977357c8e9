#include "recoverywizard/vds_service.h"

#include <cstdio>

#include "platform/clock.h"
#include "vds_log.h"

namespace wizard {

namespace com = plat::com;

namespace {

// A walk stops here whatever the service goes on answering.
constexpr size_t max_objects = 4096;

}  // namespace

op_log_s::op_log_s(const CVdsService* owner)
    : log(owner ? owner->new_output() : new devinject::CFileOutput(u"RECOVERYWIZARD.EXE", u"")) {}

namespace {

template <class W>
const vds::IID& iid_of();
template <>
const vds::IID& iid_of<CSWProvider>() { return vds::IID_IVdsSwProvider; }
template <>
const vds::IID& iid_of<CVdsPack>() { return vds::IID_IVdsPack; }
template <>
const vds::IID& iid_of<CVdsDisk>() { return vds::IID_IVdsDisk; }

template <class W>
using iface_of = std::remove_pointer_t<decltype(std::declval<W>().iface.get())>;

}  // namespace

std::u16string GetErrorMessage(HRESULT hr) {
  // The host has no message tables beyond a few codes the layer meets.
  switch (hr) {
    case com::E_FAIL: return u"Unspecified error";
    case com::E_ACCESSDENIED: return u"Access is denied.";
    case com::E_INVALIDARG: return u"The parameter is incorrect.";
    case com::E_OUTOFMEMORY: return u"Not enough memory resources are available to complete this operation.";
    case com::CO_E_SERVER_EXEC_FAILURE: return u"Server execution failed";
    default: return u"";
  }
}

template <class W>
void EnumObjects(vds::IEnumVdsObject* e, std::vector<W*>& out) {
  if (!e) return;
  for (size_t n = 0; n < max_objects; ++n) {
    com::IUnknown* unk = nullptr;
    uint32_t fetched = 0;
    if (e->Next(1, &unk, &fetched) != com::S_OK || !unk) return;
    void* p = nullptr;
    if (com::succeeded(unk->QueryInterface(iid_of<W>(), &p)) && p)
      out.push_back(new W(nullptr, static_cast<iface_of<W>*>(p)));
    unk->Release();
  }
}
template void EnumObjects<CSWProvider>(vds::IEnumVdsObject*, std::vector<CSWProvider*>&);
template void EnumObjects<CVdsPack>(vds::IEnumVdsObject*, std::vector<CVdsPack*>&);
template void EnumObjects<CVdsDisk>(vds::IEnumVdsObject*, std::vector<CVdsDisk*>&);

devinject::ILogOutput* CVdsService::new_output() const {
  if (_outputs) return _outputs();
  return new devinject::CFileOutput(u"RECOVERYWIZARD.EXE", u"");
}

int CVdsService::Initialize2() {
  static constexpr const char16_t* fn = u"CVdsService::Initialize2";
  op_log_s l(this);
  l.log.Write(4, 0, u"Enter %s", fn);
  if (_connected) return 1;
  l.log.Write(4, 0, u"%s : Initialize com library", fn);
  const HRESULT init = com::CoInitialize(nullptr);
  if (com::failed(init)) {
    l.log.Write(0, 0, u"%s : Failed to call CoInitialize. Err[0x%08X], Msg[%s]", fn, code(init),
                GetErrorMessage(init));
    return 0;
  }
  _com = 1;
  if (init == com::S_FALSE) {
    l.log.Write(4, 0, u"%s : The COM library is already initialized on this thread.", fn);
    _com = 0;
  }
  const HRESULT sec = com::CoInitializeSecurity();
  if (com::failed(sec) && sec != com::RPC_E_TOO_LATE) {
    l.log.Write(0, 0, u"%s : CoInitializeSecurity failed. Err[0x%08X]", fn, code(sec));
    Uninitialize();
    return 0;
  }
  smart_ptr_com<vds::IVdsServiceLoader> loader;
  for (int attempt = 1;; ++attempt) {
    l.log.Write(4, 0, u"%s : Create VDS loader object", fn);
    vds::IVdsServiceLoader* raw = nullptr;
    const HRESULT hr = vds::create_vds_loader(&raw);
    if (com::succeeded(hr) && raw) {
      loader.reset(raw);
      break;
    }
    if (raw) raw->Release();
    l.log.Write(0, 0, u"%s : Failed to get interface IVdsServiceLoader. Err[0x%08X], Msg[%s]", fn, code(hr),
                GetErrorMessage(hr));
    if (hr != com::CO_E_SERVER_EXEC_FAILURE || attempt >= loader_attempts) {
      Uninitialize();
      return 0;
    }
    l.log.Write(2, 0, u"%s: try to get the loader interface again.", fn);
    plat::sleep_for_ms(loader_retry_ms);
  }
  l.log.Write(4, 0, u"%s : Load VDS service.", fn);
  vds::IVdsService* svc = nullptr;
  HRESULT hr = loader->LoadService(nullptr, &svc);
  _service.reset(com::succeeded(hr) ? svc : nullptr);
  if (com::failed(hr) && svc) svc->Release();
  if (com::failed(hr) || _service.is_null()) {
    if (com::succeeded(hr)) hr = com::E_POINTER;
    l.log.Write(0, 0, u"%s : Failed to load service. Err[0x%08X], Msg[%s]", fn, code(hr), GetErrorMessage(hr));
    Uninitialize();
    return 0;
  }
  hr = _service->WaitForServiceReady();
  if (com::failed(hr)) {
    l.log.Write(0, 0, u"%s : Service is not ready. Err[0x%08X], Msg[%s]", fn, code(hr), GetErrorMessage(hr));
    Uninitialize();
    return 0;
  }
  _connected = 1;
  return 1;
}

int CVdsService::Initialize() {
  static constexpr const char16_t* fn = u"CVdsService::Initialize";
  op_log_s l(this);
  l.log.Write(2, 0, u"Enter %s", fn);
  if (!Initialize2()) {
    l.log.Write(4, 0, u"%s : Initialize Vds service failed.", fn);
    return 0;
  }
  l.log.Write(4, 0, u"%s : Initialize all of the unallocated disks", fn);
  std::vector<CVdsDisk*> disks;
  GetUnallocatedDisks(disks);
  l.log.Write(2, 0, u"%s : Found %d uncallocated disks", fn, int(disks.size()));
  for (CVdsDisk* d : disks) {
    d->Initialize();
    delete d;
  }
  if (!disks.empty()) Reenumerate();
  l.log.Write(4, 0, u"%s: Import all of the foreign disks.", fn);
  disks.clear();
  GetAllDisks(disks);
  l.log.Write(2, 0, u"%s : Found total %d disks", fn, int(disks.size()));
  bool foreign = false;
  for (CVdsDisk* d : disks) {
    if (d->IsForeignDisk() == 1) {
      foreign = true;
      d->ImportDisk();
    }
    delete d;
  }
  if (foreign) Reenumerate();
  return 1;
}

int CVdsService::Reenumerate() {
  static constexpr const char16_t* fn = u"CVdsService::Reenumerate";
  op_log_s l(this);
  l.log.Write(4, 0, u"Enter %s", fn);
  if (_service.is_null()) return 0;
  const HRESULT hr = _service->Reenumerate();
  if (com::succeeded(hr)) return 1;
  l.log.Write(1, 0, u"%s : Failed to Reenumerate. Err[0x%08X] MSG[%s]", fn, code(hr), GetErrorMessage(hr));
  return 0;
}

void CVdsService::Uninitialize() {
  op_log_s l(this);
  l.log.Write(2, 0, u"Enter %s", u"CVdsService::Uninitialize");
  l.log.Write(4, 0, u"Delete Vds Service object");
  _service.free();
  if (_com && _connected) {
    l.log.Write(4, 0, u"Uninitialize com library");
    com::CoUninitialize();
    _com = 0;
    _connected = 0;
    plat::sleep_for_ms(uninitialize_pause_ms);
  }
  _connected = 0;
}

namespace {

// One listing: the query, its two failure lines, the walk, the owner set.
template <class W, class Query>
void list_into(const CVdsService* log_owner, CVdsService* owner, const char16_t* fn, const char16_t* failed_line,
               const char16_t* null_line, Query query, std::vector<W*>& out) {
  op_log_s l(log_owner);
  vds::IEnumVdsObject* e = nullptr;
  const HRESULT hr = query(&e);
  smart_ptr_com<vds::IEnumVdsObject> held(e);
  if (com::failed(hr)) {
    l.log.Write(0, 0, failed_line, fn, code(hr), GetErrorMessage(hr));
    return;
  }
  if (!e) {
    l.log.Write(0, 0, null_line, fn, code(hr), GetErrorMessage(hr));
    return;
  }
  const size_t from = out.size();
  EnumObjects<W>(e, out);
  for (size_t i = from; i < out.size(); ++i) out[i]->owner = owner;
}

}  // namespace

void CVdsService::GetSWProviders(std::vector<CSWProvider*>& out) {
  static constexpr const char16_t* fn = u"CVdsService::GetSWProviders";
  {
    op_log_s l(this);
    l.log.Write(4, 0, u"Enter %s", fn);
  }
  if (_service.is_null()) return;
  list_into<CSWProvider>(
      this, this, fn, u"%s : Failed to get software provider enumerator. Err[0x%08X], Msg[%s]",
      u"%s : Enumerator is NULL. Err[0x%08X], Msg[%s]",
      [&](vds::IEnumVdsObject** e) { return _service->QueryProviders(vds::VDS_QUERY_SOFTWARE_PROVIDERS, e); }, out);
}

void CVdsService::GetUnallocatedDisks(std::vector<CVdsDisk*>& out) {
  static constexpr const char16_t* fn = u"CVdsService::GetUnallocatedDisks";
  {
    op_log_s l(this);
    l.log.Write(4, 0, u"Enter %s", fn);
  }
  if (_service.is_null()) return;
  list_into<CVdsDisk>(
      this, this, fn, u"%s : Failed to get unallocated disks. Err[0x%08X],Msg[%s]",
      u"%s : Enumerator is NULL. Err[0x%08X],Msg[%s]",
      [&](vds::IEnumVdsObject** e) { return _service->QueryUnallocatedDisks(e); }, out);
}

void CSWProvider::GetPacks(std::vector<CVdsPack*>& out) {
  static constexpr const char16_t* fn = u"CSWProvider::GetPacks";
  {
    op_log_s l(owner);
    l.log.Write(4, 0, u"Enter %s.", fn);
  }
  if (iface.is_null()) return;
  list_into<CVdsPack>(
      owner, owner, fn, u"%s : Failed to get vds pack object enumerator. Err[0x%08X], Msg[%s]",
      u"%s : Enumerator is NULL. Err[0x%08X], Msg[%s]",
      [&](vds::IEnumVdsObject** e) { return iface->QueryPacks(e); }, out);
}

void CVdsPack::GetDisks(std::vector<CVdsDisk*>& out) {
  static constexpr const char16_t* fn = u"CVdsPack::GetDisks";
  {
    op_log_s l(owner);
    l.log.Write(4, 0, u"Enter %s.", fn);
  }
  if (iface.is_null()) return;
  list_into<CVdsDisk>(
      owner, owner, fn, u"%s : Failed to get vds disk object enumerator. Err[0x%08X],Msg[%s]",
      u"%s : Enumerator is NULL. Err[0x%08X],Msg[%s]",
      [&](vds::IEnumVdsObject** e) { return iface->QueryDisks(e); }, out);
}

void CVdsService::GetAllPacks(std::vector<CVdsPack*>& out) {
  {
    op_log_s l(this);
    l.log.Write(4, 0, u"Enter %s", u"CVdsService::GetAllPacks");
  }
  std::vector<CSWProvider*> providers;
  GetSWProviders(providers);
  for (CSWProvider* p : providers) {
    p->GetPacks(out);
    delete p;
  }
}

void CVdsService::GetAllDisks(std::vector<CVdsDisk*>& out) {
  {
    op_log_s l(this);
    l.log.Write(4, 0, u"Enter %s", u"CVdsService::GetAllDisks");
  }
  if (_service.is_null()) return;
  std::vector<CSWProvider*> providers;
  GetSWProviders(providers);
  for (CSWProvider* p : providers) {
    std::vector<CVdsPack*> packs;
    p->GetPacks(packs);
    for (CVdsPack* k : packs) {
      k->GetDisks(out);
      delete k;
    }
    delete p;
  }
}

}  // namespace wizard
