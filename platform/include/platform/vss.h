// The host's Volume Shadow Copy Service: the calls of IVssBackupComponents,
// IVssAsync, IVssEnumObject and the writer metadata that the engine's
// requestors make, and those of the shadow-storage associations. Texts are
// UTF-8; results are HRESULTs.
//
//   std::unique_ptr<plat::vss::backup_components_c> vss;
//   plat::vss::CreateVssBackupComponents(&vss);
//   vss->InitializeForBackup(); vss->SetContext(0x20019); vss->StartSnapshotSet(&set);
//   vss->AddToSnapshotSet("C:\\", plat::vss::software_provider, &id);
//   vss->DoSnapshotSet(&async); async->Wait(INFINITE);
//
// State under <host root>/vss/ (every file is optional):
//   copies.rec    the shadow copies, replaced atomically: a line "next <n>" and one
//                 line a copy of tab-separated key=value fields (see parse_copies)
//   copies/<n>/   copy n: tree/ the volume's directory at the commit, volume.img its
//                 raw image when it has one; "<n>.part" while it is being made
//   owners/<set>.lock  held by the process whose backup-context (0) object made the
//                 set; the set's copies go at the next commit or query once nobody
//                 holds it (the owner was killed before it could release them)
//   writers.cfg   the writers, one "writer" line each followed by its "component"
//                 lines, tab-separated key=value fields:
//                   writer  name=SqlServerWriter  class={...}  instance={...}  state=1  failure=0x0
//                   component  name=db1  path=Inst\db1  type=1  selectable=1  caption=..  depends={class}|path|name
//                              file=C:\db\db1.mdf (once per file descriptor)
//                              dbfile=C:\db\db1.mdf (a database file) rfile=C:\db\ (recursive)
//   script.cfg    scripted results, "<Method> <HRESULT> <count>" a line: the next count
//                 calls of Method answer HRESULT (counted down across processes); a
//                 failed call hands out no asynchronous operation, except for the
//                 method "DoSnapshotSet:async", whose failure comes with one
//   settings.cfg  "plain_copy = yes": a volume that cannot clone its files is copied
//                 plainly (else no provider supports it); "commit_pause_ms = <ms>":
//                 a commit waits that long after each copy (tests of a killed commit); "hold_limit_ms =
//                 <ms>": how long the capture daemon may hold a volume's writes while
//                 its copy is made (10000; beyond it the commit fails with
//                 VSS_E_HOLD_WRITES_TIMEOUT and no copy stays); "bookmark_provider =
//                 {GUID}": the id the consistency-bookmark provider is registered under
//   calls.log     when it exists, every call appends its method's name as a line (with
//                 the provider and volume, or the component's logical path|name)
//   storage.cfg   the shadow-storage associations (diff areas), replaced atomically:
//                 one line each, tab-separated key=value fields:
//                   storage  volume=C:\  diff=D:\  max=<bytes>  allocated=<bytes>  used=<bytes>
//                 max all bits set is unlimited; allocated and used are what the
//                 file says (0 when absent), the stand-in does not count them
// A volume's providers are the fact "vss=software" (the system's software provider
// and the default one), "vss=default" (only the default provider) or "vss=none" of
// volume_facts.cfg; without it, both when the volume can clone (or plain_copy is set;
// beneath the capture daemon's mount, the file system the mount covers decides).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"
#include "platform/win_wait.h"

namespace plat::vss {

using HRESULT = com::HRESULT;
using plat::INFINITE_WAIT;

inline constexpr HRESULT VSS_OK = com::S_OK;
inline constexpr HRESULT VSS_S_FALSE = com::S_FALSE;
inline constexpr HRESULT VSS_S_ASYNC_PENDING = 0x00042309;
inline constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;
inline constexpr HRESULT VSS_S_ASYNC_CANCELLED = 0x0004230B;
inline constexpr HRESULT VSS_E_INVALIDARG = com::E_INVALIDARG;
inline constexpr HRESULT VSS_E_OUTOFMEMORY = com::E_OUTOFMEMORY;
inline constexpr HRESULT VSS_E_ACCESSDENIED = com::E_ACCESSDENIED;
inline constexpr HRESULT VSS_E_BAD_STATE = int32_t(0x80042301);
inline constexpr HRESULT VSS_E_PROVIDER_VETO = int32_t(0x80042306);
inline constexpr HRESULT VSS_E_PROVIDER_IN_USE = int32_t(0x80042307);
inline constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = int32_t(0x80042308);
inline constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = int32_t(0x8004230C);
inline constexpr HRESULT VSS_E_OBJECT_ALREADY_EXISTS = int32_t(0x8004230D);
inline constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER = int32_t(0x8004230E);
inline constexpr HRESULT VSS_E_UNEXPECTED_PROVIDER_ERROR = int32_t(0x8004230F);
inline constexpr HRESULT VSS_E_CORRUPT_XML_DOCUMENT = int32_t(0x80042310);
inline constexpr HRESULT VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED = int32_t(0x80042312);
inline constexpr HRESULT VSS_E_FLUSH_WRITES_TIMEOUT = int32_t(0x80042313);
inline constexpr HRESULT VSS_E_HOLD_WRITES_TIMEOUT = int32_t(0x80042314);
inline constexpr HRESULT VSS_E_UNEXPECTED_WRITER_ERROR = int32_t(0x80042315);
inline constexpr HRESULT VSS_E_SNAPSHOT_SET_IN_PROGRESS = int32_t(0x80042316);
inline constexpr HRESULT VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED = int32_t(0x80042317);
inline constexpr HRESULT VSS_E_WRITER_INFRASTRUCTURE = int32_t(0x80042318);
inline constexpr HRESULT VSS_E_WRITER_NOT_RESPONDING = int32_t(0x80042319);
inline constexpr HRESULT VSS_E_VOLUME_IN_USE = int32_t(0x8004231D);
inline constexpr HRESULT VSS_E_INSUFFICIENT_STORAGE = int32_t(0x8004231F);
inline constexpr HRESULT VSS_E_WRITERERROR_OUTOFRESOURCES = int32_t(0x800423F1);
inline constexpr HRESULT VSS_E_WRITERERROR_TIMEOUT = int32_t(0x800423F2);
inline constexpr HRESULT VSS_E_WRITERERROR_RETRYABLE = int32_t(0x800423F3);

// VSS_OBJECT_TYPE
inline constexpr int32_t VSS_OBJECT_NONE = 1;
inline constexpr int32_t VSS_OBJECT_SNAPSHOT_SET = 2;
inline constexpr int32_t VSS_OBJECT_SNAPSHOT = 3;

// VSS_VOLSNAP_ATTR_*
inline constexpr uint32_t ATTR_PERSISTENT = 0x1;
inline constexpr uint32_t ATTR_NO_AUTORECOVERY = 0x2;
inline constexpr uint32_t ATTR_CLIENT_ACCESSIBLE = 0x4;
inline constexpr uint32_t ATTR_NO_AUTO_RELEASE = 0x8;
inline constexpr uint32_t ATTR_NO_WRITERS = 0x10;
inline constexpr uint32_t ATTR_TRANSPORTABLE = 0x20;
inline constexpr uint32_t ATTR_HARDWARE_ASSISTED = 0x10000;
inline constexpr uint32_t ATTR_DIFFERENTIAL = 0x20000;
inline constexpr uint32_t ATTR_PLEX = 0x40000;
inline constexpr uint32_t ATTR_IMPORTED = 0x80000;
inline constexpr uint32_t ATTR_EXPOSED_LOCALLY = 0x100000;
inline constexpr uint32_t ATTR_EXPOSED_REMOTELY = 0x200000;
inline constexpr uint32_t VSS_CTX_ALL = 0xFFFFFFFF;

// A GUID in the Windows layout.
struct id_s {
  uint32_t d1 = 0;
  uint16_t d2 = 0;
  uint16_t d3 = 0;
  uint8_t d4[8] = {};
  bool operator==(const id_s& o) const;
  bool operator!=(const id_s& o) const { return !(*this == o); }
  bool is_null() const { return *this == id_s(); }
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
  std::string text() const;
  // The braced form only, either case.
  static bool parse(std::string_view text, id_s* out);
  static id_s fresh();
};

// The system's software shadow-copy provider.
inline constexpr id_s software_provider = {0xb5946137, 0x7b9f, 0x4925, {0xaf, 0x80, 0x51, 0xab, 0xd6, 0x0b, 0x20, 0xd5}};

// VSS_SNAPSHOT_PROP
struct snapshot_prop_s {
  id_s snapshot_id;
  id_s set_id;
  int32_t snapshot_count = 0;
  std::string device;            // \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<n>
  std::string original_volume;   // "\\?\Volume{...}\"
  std::string volume;            // the volume as it was added ("C:\")
  std::string originating_machine;
  std::string service_machine;
  std::string exposed_name;
  std::string exposed_path;
  id_s provider;
  uint32_t attributes = 0;
  int64_t created = 0;           // VSS_TIMESTAMP: 100 ns since 1601
  int32_t status = 12;           // VSS_SS_CREATED
  uint64_t number = 0;           // n of the device name
};

struct dependency_s {
  id_s writer_class;
  std::string logical_path;
  std::string component_name;
};
struct component_s {
  std::string name;
  std::string logical_path;
  std::string caption;
  int32_t type = 1;  // VSS_CT_DATABASE 1, VSS_CT_FILEGROUP 2
  bool selectable = true;
  std::vector<dependency_s> dependencies;
  std::vector<std::string> files;  // the paths of its file descriptors ("C:\db\x.mdf")
  // Its database files ("dbfile=") and the folders of its recursive file
  // descriptors ("rfile=": everything beneath).
  std::vector<std::string> database_files;
  std::vector<std::string> recursive_files;
};
struct writer_s {
  std::string name;
  id_s class_id;
  id_s instance_id;
  int32_t state = 1;  // VSS_WS_STABLE
  HRESULT failure = 0;
  std::vector<component_s> components;
};

// The readers of the state files, for the stand-in and its fuzz targets. A line
// that cannot be read is left out with its reason in why.
struct copies_record_s {
  uint64_t next = 1;
  std::vector<snapshot_prop_s> copies;
};
copies_record_s parse_copies(std::string_view text, std::string* why = nullptr);
std::string format_copies(const copies_record_s& rec);
std::vector<writer_s> parse_writers(std::string_view text, std::string* why = nullptr);
struct scripted_s {
  std::string method;
  HRESULT result = 0;
  uint32_t count = 0;
};
std::vector<scripted_s> parse_script(std::string_view text, std::string* why = nullptr);

inline constexpr uint64_t unlimited_space = UINT64_MAX;
// Where the software provider keeps the differences of one volume's copies.
struct storage_association_s {
  std::string volume;       // "C:\" or "\\?\Volume{...}\"
  std::string diff_volume;  // the volume holding the storage, the same forms
  uint64_t max_space = unlimited_space;
  uint64_t allocated_space = 0;
  uint64_t used_space = 0;
};
std::vector<storage_association_s> parse_storage(std::string_view text, std::string* why = nullptr);
std::string format_storage(const std::vector<storage_association_s>& list);

// The associations, as IVssDifferentialSoftwareSnapshotMgmt and the WMI class over
// it see them. Two names are one volume when the drive table puts them on one
// directory. Each call can be scripted under its own name (script.cfg).
// AddDiffArea: VSS_E_INVALIDARG for a name that is no volume root,
// VSS_E_OBJECT_NOT_FOUND for one outside the drive table, VSS_E_OBJECT_ALREADY_EXISTS
// when the volume has an association, VSS_E_VOLUME_NOT_SUPPORTED when the software
// provider does not support the volume or the storage volume is read-only.
HRESULT AddDiffArea(std::string_view volume, std::string_view diff_volume, uint64_t max_space);
// VSS_E_OBJECT_NOT_FOUND unless the volume's association is on diff_volume.
HRESULT ChangeDiffAreaMaximumSize(std::string_view volume, std::string_view diff_volume, uint64_t max_space);
// Every association, in the order they were added.
HRESULT QueryDiffAreas(std::vector<storage_association_s>* out);
// VSS_E_OBJECT_NOT_FOUND without an association; VSS_E_VOLUME_IN_USE while the
// volume has shadow copies, whose differences the storage holds.
HRESULT DeleteDiffArea(std::string_view volume);

class async_c {
 public:
  explicit async_c(HRESULT status, const char* method) : _status(status), _method(method) {}
  HRESULT Wait(uint32_t ms);
  HRESULT QueryStatus(HRESULT* status);
  HRESULT Cancel() { return VSS_S_ASYNC_FINISHED; }

 private:
  HRESULT _status;
  const char* _method;
};

class enum_object_c {
 public:
  explicit enum_object_c(std::vector<snapshot_prop_s> items) : _items(std::move(items)) {}
  // One object a call: S_OK with fetched 1, S_FALSE with 0 at the end.
  HRESULT Next(snapshot_prop_s* out, uint32_t* fetched);

 private:
  std::vector<snapshot_prop_s> _items;
  size_t _at = 0;
};

class backup_components_c;
HRESULT CreateVssBackupComponents(std::unique_ptr<backup_components_c>* out);

class backup_components_c {
 public:
  // Copies of the backup context 0 go with the object that made them.
  ~backup_components_c();
  backup_components_c(const backup_components_c&) = delete;
  backup_components_c& operator=(const backup_components_c&) = delete;

  HRESULT InitializeForBackup();
  HRESULT SetContext(uint32_t context);
  HRESULT SetBackupState(bool select_components, bool bootable_state, int32_t backup_type, bool partial_files);
  HRESULT IsVolumeSupported(const id_s& provider, std::string_view volume, bool* supported);
  HRESULT StartSnapshotSet(id_s* set_id);
  HRESULT AddToSnapshotSet(std::string_view volume, const id_s& provider, id_s* snapshot_id);
  HRESULT PrepareForBackup(std::unique_ptr<async_c>* async);
  HRESULT DoSnapshotSet(std::unique_ptr<async_c>* async);
  HRESULT BackupComplete(std::unique_ptr<async_c>* async);
  HRESULT AbortBackup();
  HRESULT GatherWriterMetadata(std::unique_ptr<async_c>* async);
  HRESULT GatherWriterStatus(std::unique_ptr<async_c>* async);
  HRESULT GetWriterStatusCount(uint32_t* count);
  HRESULT GetWriterStatus(uint32_t index, id_s* instance, id_s* writer_class, std::string* name, int32_t* state,
                          HRESULT* failure);
  HRESULT GetWriterMetadataCount(uint32_t* count);
  // The metadata stays valid as long as this object.
  HRESULT GetWriterMetadata(uint32_t index, id_s* instance, const writer_s** metadata);
  HRESULT AddComponent(const id_s& instance, const id_s& writer_class, int32_t type, std::string_view logical_path,
                       std::string_view name);
  HRESULT SetBackupSucceeded(const id_s& instance, const id_s& writer_class, int32_t type,
                             std::string_view logical_path, std::string_view name, bool succeeded);
  HRESULT Query(const id_s& query_id, int32_t query_type, int32_t object_type, std::unique_ptr<enum_object_c>* out);
  HRESULT GetSnapshotProperties(const id_s& snapshot_id, snapshot_prop_s* out);
  HRESULT DeleteSnapshots(const id_s& id, int32_t object_type, bool force, int32_t* deleted, id_s* non_deleted);
  HRESULT ExposeSnapshot(const id_s& snapshot_id, std::string_view path_from_root, uint32_t attributes,
                         std::string_view expose, std::string* exposed_name);

  // What this object was told, for its owner's checks.
  struct added_component_s {
    id_s instance;
    std::string logical_path;
    std::string name;
    bool backed_up = false;
  };
  const std::vector<added_component_s>& added_components() const { return _added; }

 private:
  friend HRESULT CreateVssBackupComponents(std::unique_ptr<backup_components_c>* out);
  backup_components_c() = default;
  HRESULT _gathered(bool& flag, const char* method, std::unique_ptr<async_c>* async);

  bool _initialized = false;
  uint32_t _context = 0;
  bool _metadata = false;
  bool _status = false;
  id_s _set;
  struct member_s {
    std::string volume;
    id_s provider;
    id_s snapshot;
  };
  std::vector<member_s> _members;
  std::vector<writer_s> _writers;
  std::vector<added_component_s> _added;
  std::vector<id_s> _made;  // copies of this object's context-0 sets
  // Each of those sets' owner lock (vss/owners/<set>.lock), held while this
  // object lives: a set whose lock nobody holds lost its owner to a kill.
  std::vector<int> _owner_locks;
};

// A provider of another stand-in, called with the set and its volumes while a set
// is committed; its failure fails the commit. Registered for the process's life.
using provider_hook_fn = std::function<HRESULT(const id_s& set_id, const std::vector<std::string>& volumes)>;
// Called as each volume is added to a set with the provider; its failure fails the add.
using provider_add_fn = std::function<HRESULT(const id_s& set_id, std::string_view volume)>;
void register_provider(const id_s& provider, provider_hook_fn hook, provider_add_fn on_add = {});
void unregister_provider(const id_s& provider);

// The id of the provider that takes consistency bookmarks: the setting
// "bookmark_provider" of settings.cfg, else this default.
inline constexpr id_s default_bookmark_provider = {0x6c1a3e52, 0x0b4f, 0x4d7a, {0x9e, 0x21, 0x5f, 0x3c, 0x84, 0x1d, 0xa0, 0x67}};
id_s bookmark_provider_id();

// The host directory holding a shadow copy's device path
// ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3\x" -> <root>/vss/copies/3/tree)
// with the rest of the path in rest ("x"); empty when no such copy exists.
std::string copy_dir_of_device(std::string_view device_path, std::string* rest);

}  // namespace plat::vss
