// The recovery context: the wizard's one process-wide state (working
// folders, driver stores, language, recovery type, start options, the
// unattended settings, the restore settings) and its event hub: a window
// subscribes to an event number, and any thread posts or sends events, which
// reach every subscribed window that still exists as message 11023 with a
// reference-counted event in lparam; the receiver releases it once.
#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/seam_scope.h"
#include "recoverywizard/unattended.h"
#include "wizard_ui/message_queue.h"

namespace devinject {
class CDRLog;
}

namespace wizard {

inline constexpr uint32_t WM_DR_EVENT = 11023;
inline constexpr uint32_t WM_WAIT_DONE = 11026;
inline constexpr int evt_activity_log = 0, evt_ip_changed = 4, evt_patch = 6, evt_trace = 7, evt_disk_info = 8;

class IDREventData {
 public:
  virtual long AddRef() = 0;
  virtual long Release() = 0;
  virtual int GetId() = 0;
  virtual void* GetData() = 0;
  virtual ~IDREventData() = default;
};

class CEvtCommon : public IDREventData {
 public:
  explicit CEvtCommon(int id) : _id(id) {}
  long AddRef() override { return ++_refs; }
  long Release() override;
  int GetId() override { return _id; }
  void* GetData() override { return nullptr; }
  long references() const { return _refs.load(); }

 private:
  std::atomic<long> _refs{1};
  int _id;
};

struct activity_entry_s {
  int severity = 0;
  std::u16string text, detail;
  int64_t time_ms = 0;  // local wall time of the entry
};

class CEvtActLog final : public CEvtCommon {
 public:
  explicit CEvtActLog(activity_entry_s e) : CEvtCommon(evt_activity_log), _entry(std::move(e)) {}
  void* GetData() override { return &_entry; }

 private:
  activity_entry_s _entry;
};

struct observer_s {
  int event;
  ui::window_t window;
  bool operator==(const observer_s&) const = default;
};

// The records of the restore choices. Every copy is deep: a copy shares no
// text and no entry with its source, which may go at once.
struct volume_mapping_s {
  std::u16string s1, s2, s3, s4;
  int source = 0, target = 0, selected = 0, flag = 0, extra = 0;
  std::array<int, 5> values{};
  uint64_t first64 = 0, second64 = 0;
};
// One element of a disk mapping's entry lists; its values carried along.
struct disk_entry_s {
  std::array<uint32_t, 8> head{};
  uint64_t first64 = 0, second64 = 0;
  uint32_t mid1 = 0, mid2 = 0;
  uint16_t short_value = 0;
  std::array<std::u16string, 5> texts;
  std::array<uint32_t, 4> tail{};
};
struct disk_mapping_s {
  int source = 0, target = 0, a = 0, b = 0, selected = 0, flag = 0;
  uint64_t first_size = 0, second_size = 0;
  // Owned by value: an assignment leaves exactly the source's entries.
  std::vector<disk_entry_s> first_entries, second_entries;
};
struct restore_result_s {
  std::u16string text;
  int number = 0, flag = 0;
};

class CRestoreSettingsImpl {
 public:
  void ClearMappings();
  void AddDiskMapping(const disk_mapping_s& m);
  void AddVolumeMapping(const volume_mapping_s& m);
  void SetDiskMappingFlag(const disk_mapping_s& m);
  void SetVolumeMappingFlag(const volume_mapping_s& m);
  void GetDiskMappings(std::vector<disk_mapping_s>& out) const { out = _disks; }
  void GetVolumeMappings(std::vector<volume_mapping_s>& out) const { out = _volumes; }
  void RenameVolumeMapping(const std::u16string& from, const std::u16string& to);
  int IsEmpty() const { return _disks.empty() && _volumes.empty() ? 1 : 0; }
  void SetRestoreResult(const restore_result_s& r) { _first = r; }
  restore_result_s GetRestoreResult() const { return _first; }
  void SetSecondResult(const restore_result_s& r) { _second = r; }
  restore_result_s GetSecondResult() const { return _second; }
  void LogSummary(devinject::CDRLog& log) const;

 private:
  std::vector<volume_mapping_s> _volumes;
  std::vector<disk_mapping_s> _disks;
  restore_result_s _first, _second;
};

struct keyed_entry_s {
  std::u16string a, b, key, d;
  int value = 0;
};

// The two held interfaces: reference counted, first operation AddRef, second Release.
class IDRHeld {
 public:
  virtual long AddRef() = 0;
  virtual long Release() = 0;
  // Interface A's folder (the restored system's): false when it has none.
  // Nothing here registers an interface A; its other operations are unknown.
  virtual bool GetFolderPath(std::u16string* path) {
    (void)path;
    return false;
  }

 protected:
  ~IDRHeld() = default;
};

class CDRContextImp {
 public:
  // Looks for the unattended file (on log) and reads it when found.
  CDRContextImp(ui::message_queue_c* queue, devinject::CDRLog* log);
  CDRContextImp(const CDRContextImp&) = delete;
  CDRContextImp& operator=(const CDRContextImp&) = delete;

  // The queue the subscribed windows live on (the window thread's).
  void SetQueue(ui::message_queue_c* q) { _queue = q; }

  // Both consume the caller's reference; a null event is ignored.
  void PostEvent(IDREventData* e);
  void SendEvent(IDREventData* e);
  void PostEventId(int id) { PostEvent(new CEvtCommon(id)); }
  void SendEventId(int id) { SendEvent(new CEvtCommon(id)); }
  void Subscribe(const observer_s& o);
  void Unsubscribe(const observer_s& o);
  std::vector<observer_s> observers() const;
  void PostActivityLog(int severity, std::u16string text, std::u16string detail);
  // The same operations under the names the wizard's dialogs use.
  void RegisterWindow(int event, ui::window_t w) { Subscribe({event, w}); }
  void PostCommonEvent(int id) { PostEventId(id); }
  void LogActivity(int severity, std::u16string text, std::u16string detail) {
    PostActivityLog(severity, std::move(text), std::move(detail));
  }

  UnattendedSettings* GetUnattendedSettings() const { return _unattended.get(); }
  void SetStartOptions(std::array<int, 3> o) { _start = o; }
  std::array<int, 3> GetStartOptions() const { return _start; }
  void SetCmdLineOptions(int migonly, int auto_reboot, int language) { SetStartOptions({migonly, auto_reboot, language}); }
  std::u16string drif_folder, dr_folder, dr_log_folder, collect_config_path, temp_folder;
  void AddDriverStore(std::u16string s) { _stores.push_back(std::move(s)); }
  const std::vector<std::u16string>& GetDriverStores() const { return _stores; }
  // Posts an activity-log entry (text 38 for non-zero, 39 for 0), then keeps it.
  void SetStatusFlag(int v);
  int GetStatusFlag() const { return _status; }
  void SetRecoveryType(int t) { _type = t; }
  int GetRecoveryType() const { return _type; }
  // 3 once the initialisation step has finished.
  int GetState() const { return GetRecoveryType(); }
  void SetLanguageName(std::u16string n) { _language = std::move(n); }
  std::u16string GetLanguageName() const { return _language; }
  uint32_t GetLanguageId() const;
  CRestoreSettingsImpl& GetRestoreSettings();

  // Values nothing on this floor reads; kept as the context offers them.
  void SetIntOption(int v) { _int_option = v; }
  int GetIntOption() const { return _int_option; }
  // An entry with the same four texts (without case) takes the new value.
  void PutKeyedEntry(const keyed_entry_s& e);
  int HasKeyedEntry(const std::u16string& key) const;
  int GetKeyedValue(const std::u16string& key) const;
  void CollectKeyedEntries(const std::u16string& key, std::vector<std::u16string>& out) const;
  // The getters add a reference; the setters release the held one and keep
  // the caller's.
  IDRHeld* GetInterfaceA();
  void SetInterfaceA(IDRHeld* p);
  IDRHeld* GetInterfaceB();
  void SetInterfaceB(IDRHeld* p);
  void SetIntA(int v) { _int_a = v; }
  int GetIntA() const { return _int_a; }
  void SetIntB(int v) { _int_b = v; }
  int GetIntB() const { return _int_b; }
  void* GetPointerValue() const { return _pointer; }
  void SetPointerValue(void* p) { _pointer = p; }
  void SetTextValue(std::u16string t) { _text = std::move(t); }
  void GetTextValue(std::u16string& out) const { out = _text; }
  ~CDRContextImp();

 private:
  int _int_option = 0, _int_a = 0, _int_b = 0;
  std::vector<keyed_entry_s> _keyed;
  IDRHeld* _a = nullptr;
  IDRHeld* _b = nullptr;
  void* _pointer = nullptr;
  std::u16string _text;
  ui::message_queue_c* _queue;
  mutable std::mutex _lock;  // the observer list
  std::vector<observer_s> _observers;
  std::vector<std::u16string> _stores;
  int _status = 1, _type = 0;
  std::array<int, 3> _start{0, 1, 0};
  std::u16string _language;
  std::unique_ptr<UnattendedSettings> _unattended;
  std::unique_ptr<CRestoreSettingsImpl> _restore;
};

// The language id of a locale name (1033 for any not among the wizard's).
uint32_t language_id_of(std::u16string_view name);

// The installed context, else the program's, made on first use (on the main
// thread, before others start).
CDRContextImp& GetDRContext();
class context_scope_c : public plat::seam_scope_ct<CDRContextImp> {
 public:
  explicit context_scope_c(CDRContextImp& c);
};

}  // namespace wizard
