// The requestor of the Hyper-V VSS writer: the file list of one or every
// machine, and a copy backup of one machine's component through the maker's
// own provider (a journal bookmark's snapshot).
//
//   hyperv_vss_req_c req;
//   utl_stream_c set;
//   if (req.GetSnapshotSetID(vm, set) >= 0 && req.TriggerSnapshot(vm) == 0) ...;
//
// One backup a requestor, on the caller's thread; not shared between threads.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vss.h"
#include "utl/stream.h"

namespace hyperv_mng_n {

// The Hyper-V writer, and the maker's provider whose snapshot sets carry a
// bookmark; the event tells that provider the set is this engine's.
inline constexpr plat::vss::id_s hyperv_writer_id = {
    0x66841cd4, 0x6ded, 0x4f4b, {0x8f, 0x17, 0xfd, 0x23, 0xf8, 0xdd, 0xc3, 0xde}};
inline constexpr plat::vss::id_s maker_provider_id = {
    0x564f2dcc, 0x1817, 0x4292, {0xb4, 0xfc, 0x09, 0x88, 0xb2, 0x9f, 0xc8, 0x40}};
inline constexpr const char* maker_requestor_event = "Global\\UL_ZicqpbwnBsnclqumz_Gktdn";
// Volumes one backup takes at most (the service's own limit).
inline constexpr size_t max_snapshot_volumes = 64;

}  // namespace hyperv_mng_n

class hyperv_vss_req_c {
 public:
  hyperv_vss_req_c() = default;
  hyperv_vss_req_c(const hyperv_vss_req_c&) = delete;
  hyperv_vss_req_c& operator=(const hyperv_vss_req_c&) = delete;

  // The backup components made, the machine's components selected and a set
  // started; set_id gets "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper
  // case). A negative HRESULT on failure.
  int32_t GetSnapshotSetID(const char* vm_id, utl_stream_c& set_id);
  // The volumes added for the maker's provider and the copy backup run to
  // its end; 0, or the failing call's result or E_FAIL (the backup aborted).
  int32_t TriggerSnapshot(const char* vm_id);
  // "<vm_filelist><vm uuid=..><vm_file>..</vm_file></vm></vm_filelist>" of
  // every machine (vm_id null or empty) or of one, replacing out's text;
  // E_FAIL without a Hyper-V writer or for a machine no component has.
  static int32_t GetVMFileList(const char* vm_id, utl_stream_c& out);

  // The volumes to snapshot, unique names in the order found.
  const std::vector<std::string>& volumes() const { return _volumes; }

 private:
  bool _select_writer_and_vm();
  void _volumes_for_component(const plat::vss::component_s& c);
  bool _add_unique_volume(const std::string& volume);
  void _add_mounted_path(const std::string& volume, const std::string& path);
  bool _add_volumes_to_snapshot();
  int32_t _fail(int32_t hr);

  std::vector<std::string> _volumes;
  std::string _vm_id;
  std::unique_ptr<plat::vss::backup_components_c> _backup;
};
