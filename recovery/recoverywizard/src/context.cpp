#include "recoverywizard/context.h"

#include "devinject/dr_log.h"
#include "devinject/sys_utils.h"
#include "platform/clock.h"
#include "recoverywizard/res_ids.h"
#include "recoverywizard/routines.h"

namespace wizard {

long CEvtCommon::Release() {
  const long left = --_refs;
  if (left <= 0) delete this;
  return left;
}

uint32_t language_id_of(std::u16string_view name) {
  static constexpr struct {
    const char16_t* name;
    uint32_t id;
  } table[] = {{u"ja-JP", 1041}, {u"de-DE", 1031}, {u"fr-FR", 1036}, {u"es-ES", 3082},
               {u"pt-PT", 2070}, {u"zh-CN", 2052}, {u"zh-TW", 1028}};
  for (const auto& t : table)
    if (devinject::iequals(name, t.name)) return t.id;
  return 1033;
}

CDRContextImp::CDRContextImp(ui::message_queue_c* queue, devinject::CDRLog* log) : _queue(queue) {
  const std::u16string file = find_unattended_file(log);
  if (!file.empty()) _unattended = read_unattended_file(file);
}

void CDRContextImp::PostEvent(IDREventData* e) {
  if (!e) return;
  {
    std::lock_guard<std::mutex> l(_lock);
    for (const observer_s& o : _observers) {
      if (o.event != e->GetId() || !_queue || !_queue->is_window(o.window)) continue;
      e->AddRef();
      if (!_queue->post(o.window, WM_DR_EVENT, 0, reinterpret_cast<int64_t>(e))) e->Release();
    }
  }
  e->Release();
}

void CDRContextImp::SendEvent(IDREventData* e) {
  if (!e) return;
  std::vector<ui::window_t> to;
  {
    std::lock_guard<std::mutex> l(_lock);
    for (const observer_s& o : _observers)
      if (o.event == e->GetId() && _queue && _queue->is_window(o.window)) to.push_back(o.window);
  }
  for (ui::window_t w : to) {
    e->AddRef();
    // A window gone since (or while the send waited): its handler never ran,
    // so the reference it would have released is ours to drop.
    bool handled = false;
    _queue->send(w, WM_DR_EVENT, 0, reinterpret_cast<int64_t>(e), &handled);
    if (!handled) e->Release();
  }
  e->Release();
}

void CDRContextImp::Subscribe(const observer_s& o) {
  std::lock_guard<std::mutex> l(_lock);
  for (const observer_s& x : _observers)
    if (x == o) return;
  _observers.push_back(o);
}

void CDRContextImp::Unsubscribe(const observer_s& o) {
  std::lock_guard<std::mutex> l(_lock);
  for (auto it = _observers.begin(); it != _observers.end(); ++it)
    if (*it == o) {
      _observers.erase(it);
      return;
    }
}

std::vector<observer_s> CDRContextImp::observers() const {
  std::lock_guard<std::mutex> l(_lock);
  return _observers;
}

void CDRContextImp::PostActivityLog(int severity, std::u16string text, std::u16string detail) {
  activity_entry_s e{severity, std::move(text), std::move(detail), plat::clock().wall_ms()};
  PostEvent(new CEvtActLog(std::move(e)));
}

void CDRContextImp::SetStatusFlag(int v) {
  PostActivityLog(2, LoadResString(v != 0 ? text_status_on : text_status_off), u"");
  _status = v;
}

uint32_t CDRContextImp::GetLanguageId() const { return language_id_of(_language); }

CDRContextImp::~CDRContextImp() {
  if (_a) _a->Release();
  if (_b) _b->Release();
}

void CDRContextImp::PutKeyedEntry(const keyed_entry_s& e) {
  using devinject::iequals;
  for (auto& k : _keyed)
    if (iequals(k.a, e.a) && iequals(k.b, e.b) && iequals(k.key, e.key) && iequals(k.d, e.d)) {
      k.value = e.value;
      return;
    }
  _keyed.push_back(e);
}

int CDRContextImp::HasKeyedEntry(const std::u16string& key) const {
  for (const auto& k : _keyed)
    if (devinject::iequals(k.key, key)) return 1;
  return 0;
}

int CDRContextImp::GetKeyedValue(const std::u16string& key) const {
  for (const auto& k : _keyed)
    if (devinject::iequals(k.key, key)) return k.value;
  return 0;
}

void CDRContextImp::CollectKeyedEntries(const std::u16string& key, std::vector<std::u16string>& out) const {
  for (const auto& k : _keyed)
    if (devinject::iequals(k.key, key)) out.push_back(k.a);
}

IDRHeld* CDRContextImp::GetInterfaceA() {
  if (_a) _a->AddRef();
  return _a;
}

void CDRContextImp::SetInterfaceA(IDRHeld* p) {
  if (_a) _a->Release();
  _a = p;
}

IDRHeld* CDRContextImp::GetInterfaceB() {
  if (_b) _b->AddRef();
  return _b;
}

void CDRContextImp::SetInterfaceB(IDRHeld* p) {
  if (_b) _b->Release();
  _b = p;
}

CRestoreSettingsImpl& CDRContextImp::GetRestoreSettings() {
  if (!_restore) _restore = std::make_unique<CRestoreSettingsImpl>();
  return *_restore;
}

void CRestoreSettingsImpl::ClearMappings() {
  _disks.clear();
  _volumes.clear();
}

void CRestoreSettingsImpl::AddDiskMapping(const disk_mapping_s& m) {
  for (const auto& d : _disks)
    if (d.source == m.source && d.target == m.target) return;
  _disks.push_back(m);
}

void CRestoreSettingsImpl::AddVolumeMapping(const volume_mapping_s& m) {
  for (const auto& v : _volumes)
    if (devinject::iequals(v.s1, m.s1) && devinject::iequals(v.s3, m.s3)) return;
  _volumes.push_back(m);
}

void CRestoreSettingsImpl::SetDiskMappingFlag(const disk_mapping_s& m) {
  for (auto& d : _disks)
    if (d.source == m.source && d.target == m.target) d.flag = m.flag;
}

void CRestoreSettingsImpl::SetVolumeMappingFlag(const volume_mapping_s& m) {
  for (auto& v : _volumes)
    if (devinject::iequals(v.s1, m.s1) && devinject::iequals(v.s3, m.s3)) v.flag = m.flag;
}

void CRestoreSettingsImpl::RenameVolumeMapping(const std::u16string& from, const std::u16string& to) {
  for (auto& v : _volumes)
    if (devinject::iequals(v.s3, from)) {
      v.s3 = to;
      return;
    }
}

void CRestoreSettingsImpl::LogSummary(devinject::CDRLog& log) const {
  log.Write(2, 0, u"===== Summary of Restore settings===");
  for (const auto& v : _volumes)
    log.Write(2, 0, u"Volume[%s][%s][%d] ==> [%s][%s][%d] Selected?[%d]", v.s2, v.s1, v.source, v.s4, v.s3, v.target,
              v.selected);
  for (const auto& d : _disks)
    log.Write(2, 0, u"Disk [%d] ==> Disk [%d] Selected?[%d]", d.source, d.target, d.selected);
  log.Write(2, 0, u"=============== END ==============");
}

namespace {
std::atomic<CDRContextImp*> g_installed{nullptr};
}

CDRContextImp& GetDRContext() {
  if (CDRContextImp* c = g_installed.load()) return *c;
  static devinject::CDRLog log(u"RECOVERYWIZARD.EXE", u"");
  static CDRContextImp context(nullptr, &log);
  return context;
}

context_scope_c::context_scope_c(CDRContextImp& c) : seam_scope_ct(g_installed, c) {}

}  // namespace wizard
