// The engine's interface to volume shadow copies, and its VSS implementation.
// Every operation of vss_snapshot_c works through a requestor of its own
// (init with the object's context, one call, the requestor's description of
// a failed VSS result kept as the last error); only the last error, the
// writers-involved flag and the backup type outlive a call.
//
//   volume_snapshot_man_c man(new vss_snapshot_c);   // the manager owns it
//   if (!man.create_snapshot(vols, "Suspend", 2, &ids))
//     report(man.implementation()->get_last_error());
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "storage_utilities/vss_requestor.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/typed_list.h"

class volume_snapshot_c {
 public:
  virtual ~volume_snapshot_c() = default;
  virtual bool is_available() = 0;
  // Whether a provider supports every one of the volumes, so that a set of
  // them can be taken (a volume no provider supports is left out of a set).
  virtual bool supports_volumes(string_list_c* volumes) { return volumes != nullptr; }
  // size_mb 0xFFFFFFFF: no limit; storage "?": none.
  virtual bool set_storage_association(string_list_c* volumes, const char* storage, uint32_t size_mb) = 0;
  // set_id: 1,024 bytes. snapshots gets one entry per volume (name: the volume,
  // data: a malloc'ed copy of the snapshot id the caller frees,
  // free_snapshot_list).
  virtual bool create_snapshot_set(string_list_c* volumes, char* set_id, ptr_string_list_c* snapshots,
                                   ptr_list_ct<vss_n::vsm_writer_info_c>* writers) = 0;
  virtual bool mount_snapshot(const char* id, const char* directory) = 0;
  virtual bool unmount_snapshot(const char* id) = 0;
  virtual bool delete_snapshot(const char* id) = 0;
  virtual bool get_snapshot_properties(const char* id, vss_snapshot_props_s* props) = 0;
  virtual bool get_snapshot_device(const char* id, char* buffer, uint32_t size) = 0;
  virtual bool select_writers(ptr_list_ct<vss_n::vsm_writer_info_c>* list, bool listed_only, bool dir_snapshot) = 0;
  // Never null; empty when there is none.
  virtual const char* get_last_error() = 0;
  virtual void set_backup_type(int32_t type) = 0;
  virtual bool list_all_snapshots(std::vector<shadow_copy_summary_s>* list) = 0;
};

// Frees the id copies of a snapshot list and empties it.
void free_snapshot_list(ptr_string_list_c* list);

class vss_snapshot_c : public volume_snapshot_c {
 public:
  // Differential, app rollback.
  static constexpr uint32_t context_writers =
      plat::vss::ATTR_DIFFERENTIAL | plat::vss::ATTR_NO_AUTO_RELEASE | plat::vss::ATTR_PERSISTENT;
  // Differential, NAS rollback (no writers).
  static constexpr uint32_t context_plain = context_writers | plat::vss::ATTR_NO_WRITERS;
  static constexpr uint32_t context_all = plat::vss::VSS_CTX_ALL;

  vss_snapshot_c() = default;
  bool is_available() override { return true; }
  bool supports_volumes(string_list_c* volumes) override;
  bool set_storage_association(string_list_c* volumes, const char* storage, uint32_t size_mb) override;
  bool create_snapshot_set(string_list_c* volumes, char* set_id, ptr_string_list_c* snapshots,
                           ptr_list_ct<vss_n::vsm_writer_info_c>* writers) override;
  bool mount_snapshot(const char* id, const char* directory) override;
  bool unmount_snapshot(const char* id) override;
  bool delete_snapshot(const char* id) override;
  bool get_snapshot_properties(const char* id, vss_snapshot_props_s* props) override;
  bool get_snapshot_device(const char* id, char* buffer, uint32_t size) override;
  bool select_writers(ptr_list_ct<vss_n::vsm_writer_info_c>* list, bool listed_only, bool dir_snapshot) override;
  const char* get_last_error() override { return _last_error.c_str(); }
  void set_backup_type(int32_t type) override { _backup_type = type; }
  bool list_all_snapshots(std::vector<shadow_copy_summary_s>* list) override;

 protected:
  // Each operation's requestor (tests give one that answers otherwise).
  virtual std::unique_ptr<vss_requestor_c> new_requestor() const { return std::make_unique<vss_requestor_c>(); }

 private:
  // Backup type set and VSS initialised with this object's context.
  bool _init(vss_requestor_c& req, bool for_delete = false);
  void _keep_error(const vss_requestor_c& req);
  // call on a requestor of its own, made ready with _init; false when it
  // cannot be. _kept_call keeps the requestor's error text after the call.
  template <class Call>
  bool _with_requestor(bool for_delete, Call&& call);
  template <class Call>
  bool _kept_call(bool for_delete, Call&& call);

  utl_stream_c _last_error;
  bool _writers_involved = false;
  int32_t _backup_type = 1;
};
