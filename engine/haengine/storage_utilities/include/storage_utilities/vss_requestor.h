// The engine's requestor of the Volume Shadow Copy Service: one object carries
// one operation (a shadow-copy set of some volumes, a look-up or deletion of
// existing copies, the list of writers) and is destroyed afterwards.
//
//   vss_requestor_c req;
//   if (req.init(0x20019) && req.create_snapshot_set(&volumes, nullptr, set_id) == 0)
//     req.snapshot_id("C:\\", id);
//   else report(req.error_text().c_str());
#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/vss.h"
#include "system_wrappers/guid_text.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/typed_list.h"

namespace vss_n {

// One requested writer: its class identifier text ("{...}", upper case), its
// name and the components asked for (none: every component).
class vsm_writer_info_c {
 public:
  explicit vsm_writer_info_c(const char* id_text) : id(id_text ? id_text : "") {}
  std::string id;
  std::string name;
  string_list_c components;
};

// The error text of a failed HRESULT: replaced by "<text> (0x%08lx)", the step
// traced; true for 0 only.
bool check_hresult(utl_stream_c& error_text, plat::vss::HRESULT hr, const char* step, const char* hr_text);
// A formatted plain error: replaces error_text and is traced at error level.
void on_error(utl_stream_c& error_text, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Every fixed pause of the requestors (the retry pause): a sleep on the one clock.
void pause_ms(uint32_t ms);

// The first path of a volume GUID name ("" when it has none); false when the
// volume is unknown.
bool get_drive_letter_from_volume_name(const char* volume_name, std::string* path);
// The volume GUID name of a drive root or mount folder.
bool get_volume_name_from_drive_letter(const char* path, std::string* volume_name);
// The volume GUID names of the machine ("\\?\Volume{...}\\").
bool enum_volumes(std::vector<std::string>* volumes);

}  // namespace vss_n

// One component added to the backup.
struct vss_writer_s {
  GUID instance_id;
  GUID writer_id;
  int32_t component_type = 0;
  bool selectable = false;
  std::u16string logical_path;    // at most 4095 characters
  std::u16string component_name;  // at most 4095 characters
};

// One shadow copy as the list modes of the query give it.
struct shadow_copy_summary_s {
  GUID snapshot_set_id;
  GUID snapshot_id;
  int64_t creation_time = 0;  // seconds since 1970
  int32_t attributes = 0;
  int32_t snapshot_count = 0;
  std::string volume_path;
  std::string device_object;
};

// The properties of one shadow copy as the snapshot records read them.
struct vss_snapshot_props_s {
  std::string snapshot_set_id;
  int32_t snapshot_count = 0;
  std::string volume_path;
  std::string exposed_name;
  int64_t creation_time = 0;
  std::string mount_path;
  bool mounted = false;
  bool exposed = false;
  void clear() { *this = vss_snapshot_props_s(); }
};

class vss_requestor_c {
 public:
  vss_requestor_c() = default;
  virtual ~vss_requestor_c();
  vss_requestor_c(const vss_requestor_c&) = delete;
  vss_requestor_c& operator=(const vss_requestor_c&) = delete;

  bool init(uint32_t context);
  // After init: whether a provider supports each named volume, checked as a
  // snapshot set checks them; the refused ones are in error_text. A volume whose file
  // system takes no copies is an answer here, traced as information, not an error.
  bool supports_volumes(string_list_c* volumes);
  // 0 on success, 3 on failure; set_id_out (256 bytes) may be null.
  virtual int create_snapshot_set(string_list_c* volumes, ptr_list_ct<vss_n::vsm_writer_info_c>* writers, char* set_id_out);
  // The shadow copy of a volume as passed to create_snapshot_set (any case),
  // "{xxxxxxxx-...}" in lower case into out (64 bytes or more).
  bool snapshot_id(const char* volume, char* out);
  static bool string_to_GUID(const char* text, GUID* out);
  // Upper case, in braces, into out (256 bytes); a null out is true.
  static bool GUID_to_string(const GUID& id, char* out);

  bool PrepareForBackup();
  bool GatherWriterMetadata();
  bool GatherWriterStatus();
  bool BackupComplete();

  // Writer selection.
  bool get_writer_list(ptr_list_ct<vss_n::vsm_writer_info_c>* out, bool listed_only, bool dir_snapshot);
  void SelectComponentsForBackup(ptr_list_ct<vss_n::vsm_writer_info_c>* writers);
  void SetBackupSucceeded();
  bool IsWriterSelected(const GUID& instance);
  bool CheckSelectedWriterStatus();

  // Existing shadow copies. Mode 0 prints, 1 lists, 2 lists sorted by time,
  // 3 lists the volumes (string_list_c), 4 the identifiers (string_list_c).
  void _query_snapshot_set(const GUID& set_id, int mode, void* list);
  static bool query_all_snapshots(std::vector<shadow_copy_summary_s>* list);
  void query_all_snapshoted_volumes(string_list_c* list) { if (list) _query_snapshot_set(GUID(), 3, list); }
  bool get_all_snapshots_GUID(string_list_c* list);
  bool get_snapshot_properties(const char* id, vss_snapshot_props_s* props);
  bool get_snapshot_properties(const GUID& id, vss_snapshot_props_s* props);
  // Standard output: every copy of a set in full, or the set's summary lines.
  void print_snapshot_set(const GUID& set_id, bool full);
  bool print_snapshot_properties(const GUID& id);
  // The copy's device object ("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy<n>").
  bool device_object_snapshot(const char* id, std::u16string* device);
  bool device_object_snapshot(const GUID& id, std::u16string* device);
  bool delete_snapshot(const char* id);
  bool delete_snapshot(const GUID& id);
  bool delete_snapshot_set(const char* id);
  bool delete_snapshot_set(const GUID& id, const char* label);
  bool delete_all_snapshots(bool keep_client_accessible);
  // Deletes the older sets of exactly this requestor's volumes (as made by
  // create_snapshot_set), keeping the newest; 0, or 2 when the walk ended first.
  int _delete_old_snapshots();
  // Exposes a copy at a free drive letter or an empty folder; mounts an exposed
  // copy at another one ("C:\\mnt" gets its backslash); dismounts it.
  bool expose_snapshot_locally(const char* id, const char* path);
  bool expose_snapshot_locally(const GUID& id, const char* path);
  bool mount_locally_exposed_snapshot(const char* id, const char* path);
  bool mount_locally_exposed_snapshot(const GUID& id, const char* path);
  bool dismount_locally_exposed_snapshot(const char* id);
  bool dismount_locally_exposed_snapshot(const GUID& id);
  bool _check_expose_path(const std::string& path);
  bool _find_exposed_volume_name(const std::string& device_object, std::string* volume_name);
  // The volume name of a locally exposed copy; unexposed_text (with the id) is the error otherwise.
  bool _exposed_volume(const GUID& id, const char* unexposed_text, std::string* volume);

  // Puts every volume's shadow copy storage on storage ("D:"; null or "?..." none)
  // with a maximum of size_mib MiB (0xFFFFFFFF unlimited, 0 leaves maxima alone),
  // leaving volumes that have copies where they are. Each problem goes to errors
  // (data: the time_t it happened); false when the associations could not be read.
  bool set_vss_storage_association(string_list_c* volumes, const char* storage, uint32_t size_mib,
                                   ptr_string_list_c* errors);

  const utl_stream_c& error_text() const { return _error_text; }
  const utl_stream_c& hresult_text() const { return _hresult_text; }
  void set_backup_type(int32_t type) { _backup_type = type; }
  // The components the backup holds, for the snapshot records.
  const std::vector<vss_writer_s>& selected_components() const { return _selected; }

 private:
  struct volume_s {
    std::string name;
    GUID snapshot;
  };
  // asking: only whether they are supported (supports_volumes), no copy wanted.
  bool _check_volume_list(string_list_c* volumes, bool asking = false);
  bool _add_to_snapshot_set();
  bool _do_snapshot_set();
  void _clear_vol_list();
  bool _retry_operation(plat::vss::HRESULT hr, uint32_t& counter, const char* operation);
  bool _wait_and_check_for_async_operation(plat::vss::async_c* async);
  // An asynchronous call: failure reported with step, else waited for.
  bool _async_call(plat::vss::HRESULT hr, std::unique_ptr<plat::vss::async_c>& async, const char* step);
  bool _check_hr(plat::vss::HRESULT hr, const char* step);
  struct writer_status_s {
    plat::vss::id_s instance, writer;
    std::string name;
    int32_t state = 0;
    plat::vss::HRESULT failure = 0;
  };
  // Writer i's status; false (the error taken) when it cannot be read.
  bool _writer_status(uint32_t i, writer_status_s* out);
  // An information line instead of an error when not error.
  void _message(const char* id, const char* volume, bool error = true);
  void _get_components(const plat::vss::writer_s& md, const GUID& instance, const GUID& writer,
                       std::vector<vss_writer_s>* out);
  void _select(ptr_list_ct<vss_n::vsm_writer_info_c>* writers, std::vector<std::string>& walked);
  static bool _is_component_requested(ptr_list_ct<vss_n::vsm_writer_info_c>* writers, const std::string& id_text,
                                      const std::string& name);
  static bool _is_covered_by_parent(const std::vector<vss_writer_s>& components, const plat::vss::component_s& c);
  void _print_snapshot_properties(const plat::vss::snapshot_prop_s& p);
  bool _read_properties(const GUID& id, plat::vss::snapshot_prop_s* p);

  bool _com_initialized = false;
  uint32_t _context = 0;
  std::unique_ptr<plat::vss::backup_components_c> _backup_components;
  std::vector<volume_s> _volume_list;
  GUID _snapshot_set_id;
  std::vector<vss_writer_s> _selected;
  utl_stream_c _error_text;
  utl_stream_c _hresult_text;
  int32_t _backup_type = 1;
};
